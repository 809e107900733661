// BAC codec: worked containers, block sizes, short last blocks, damaged containers, chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <numeric>

#include "codecs/bac.h"
#include "pipeline/container.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

Bytes Header(std::uint8_t x) {
  return {0x62, 0x61, 0x63, 0x1A, x};
}

// The 32-byte presence bitmap of a set of byte values.
Bytes Bitmap(std::initializer_list<int> values) {
  Bytes bitmap(32, 0);
  for (int v : values) bitmap[v / 8] |= static_cast<std::uint8_t>(1u << (v % 8));
  return bitmap;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n bytes that use exactly the values 0..distinct-1, every one of them when n >= distinct.
Bytes Cycle(int n, int distinct) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 % distinct);
  return out;
}

Bytes Ascending() {
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  return all;
}

// The decoding tests run once with the vector index unpacking (where the processor has it) and
// once with the plain one.
class BacDecode : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { BacUseVectorUnpack(GetParam()); }
  void TearDown() override { BacUseVectorUnpack(true); }
};

INSTANTIATE_TEST_SUITE_P(Unpacking, BacDecode, ::testing::Values(true, false),
                         [](const auto& unpacking) {
                           return unpacking.param ? "Vector" : "Plain";
                         });

TEST_P(BacDecode, WorkedContainers) {
  const struct {
    const char* name;
    Bytes input;
    Bytes container;
  } cases[] = {
      {"empty", {}, Header(0x00)},
      {"ten A", Bytes(10, 0x41), Cat({Header(0xF6), Bitmap({0x41})})},
      {"256 A", Bytes(256, 0x41), Cat({Header(0x00), Bitmap({0x41})})},
      {"266 A", Bytes(266, 0x41), Cat({Header(0xF6), Bitmap({0x41}), Bitmap({0x41})})},
      {"abca", ToBytes("abca"), Cat({Header(0x00), Bitmap({'a', 'b', 'c'}), Hex("24")})},
      {"ABBAABBA", ToBytes("ABBAABBA"), Cat({Header(0x00), Bitmap({'A', 'B'}), Hex("66")})},
      {"all values ascending", Ascending(), Cat({Header(0x00), Bytes(32, 0xFF), Ascending()})},
      // Three indices of two bits leave two fill bits, room for a fourth index: X = 256 - 3.
      {"abc", ToBytes("abc"), Cat({Header(0xFD), Bitmap({'a', 'b', 'c'}), Hex("24")})},
      {"AB", ToBytes("AB"), Cat({Header(0xFE), Bitmap({'A', 'B'}), Hex("02")})},
      // 256 bytes of two values, then a short block of one value.
      {"full two-value block then short run", Cat({ToBytes("AB"), Bytes(254, 'A'), Bytes(3, 'C')}),
       Cat({Header(0xFD), Bitmap({'A', 'B'}), Hex("02"), Bytes(31, 0x00), Bitmap({'C'})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes container = Compress(ContainerKind::Bac, c.input);
    EXPECT_EQ(ToHex(container), ToHex(c.container));
    CodecResult result;
    EXPECT_EQ(Decompress(ContainerKind::Bac, container, &result), c.input);
    EXPECT_TRUE(result.IsOk()) << result.Detail;
  }
}

TEST_P(BacDecode, FullBlockSizeFollowsTheNumberOfValues) {
  const struct {
    int distinct;
    std::size_t blockBytes;
  } cases[] = {{1, 32},   {2, 64},   {3, 96},   {4, 96},    {5, 128},   {9, 160},  {17, 192},
               {33, 224}, {64, 224}, {65, 256}, {128, 256}, {129, 288}, {256, 288}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distinct);
    const Bytes input = Cat({Cycle(256, c.distinct), Cycle(256, c.distinct)});
    const Bytes container = Compress(ContainerKind::Bac, input);
    EXPECT_EQ(container.size(), 5 + 2 * c.blockBytes);
    EXPECT_EQ(container[4], 0x00);
    EXPECT_EQ(Decompress(ContainerKind::Bac, container), input);
  }
}

// For every width and every length of a short last block, the container tells the length:
// through the number of index bytes when the fill bits cannot hold another index, else
// through X (and only then, so that containers that need no X keep X = 0).
TEST_P(BacDecode, ShortLastBlockOfEveryWidthAndLength) {
  for (int w = 1; w <= 8; ++w) {
    const int distinct = w == 1 ? 2 : (1 << (w - 1)) + 1;
    for (int n = distinct; n < 256; ++n) {
      SCOPED_TRACE(::testing::Message() << "w " << w << " n " << n);
      const Bytes input = Cat({Cycle(256, 3), Cycle(n, distinct)});
      const Bytes container = Compress(ContainerKind::Bac, input);
      const int indexBytes = static_cast<int>(container.size()) - 5 - 96 - 32;
      ASSERT_EQ(indexBytes, (n * w + 7) / 8);
      const bool countTellsLength = 8 * indexBytes / w == n;
      EXPECT_EQ(container[4], countTellsLength ? 0 : 256 - n);
      ASSERT_EQ(Decompress(ContainerKind::Bac, container), input);
    }
  }
}

TEST_P(BacDecode, ContainersWithoutTheLengthInXDecodeByTheirIndexBytes) {
  // "abc" written with X = 0 reads as four indices, the fill bits giving a trailing index 0.
  const Bytes body = Cat({Bitmap({'a', 'b', 'c'}), Hex("24")});
  EXPECT_EQ(Decompress(ContainerKind::Bac, Cat({Header(0x00), body})), ToBytes("abca"));
  // An X that does not fit the last block's index bytes is damage; the block is decoded by
  // its index bytes all the same.
  CodecResult result;
  EXPECT_EQ(Decompress(ContainerKind::Bac, Cat({Header(0xF0), body}), &result), ToBytes("abca"));
  EXPECT_EQ(result.Detail,
            "header byte 4 (the short block's length) does not fit the last block: the body is "
            "cut short or damaged");
  // 253 bytes of two values fill all 32 index bytes; without X they read as 256.
  const Bytes input = Cat({Bytes(252, 'A'), ToBytes("B")});
  Bytes container = Compress(ContainerKind::Bac, input);
  ASSERT_EQ(container[4], 3);
  EXPECT_EQ(Decompress(ContainerKind::Bac, container), input);
  container[4] = 0;
  EXPECT_EQ(Decompress(ContainerKind::Bac, container), Cat({input, Bytes(3, 'A')}));
  // Fill bits past the last index that X leaves are not an index, even where they would name
  // no value: "ab" of three values with X = 256 - 2 and the fill bits 10 11. (No writer
  // lists a value that the block lacks, which is reported.)
  EXPECT_EQ(Decompress(ContainerKind::Bac, Cat({Header(0xFE), Bitmap({'a', 'b', 'c'}), Hex("E4")}),
                       &result),
            ToBytes("ab"));
  EXPECT_EQ(result.Detail,
            "the last block lacks a value that its bitmap lists: the body is cut short or damaged");
}

TEST_P(BacDecode, DamagedContainersKeepWhatWasDecodedBefore) {
  const Bytes fullBlock = Bitmap({'A'});  // 256 bytes 'A'
  const struct {
    const char* name;
    Bytes container;
    Bytes decoded;
  } cases[] = {
      {"no stream", {}, {}},
      {"shorter than the header", Hex("62 61 63 1A"), {}},
      {"inside the first bitmap", Cat({Header(0), Bytes(31, 0xFF)}), {}},
      {"inside a later bitmap", Cat({Header(0), fullBlock, Bytes(10, 0x01)}), Bytes(256, 'A')},
      {"bitmap without values", Cat({Header(0), fullBlock, Bytes(32, 0x00), fullBlock}),
       Bytes(256, 'A')},
      {"no index bytes after a bitmap of two values",
       Cat({Header(0), fullBlock, Bitmap({'a', 'b'})}), Bytes(256, 'A')},
      {"index 3 of three values", Cat({Header(0), Bitmap({'a', 'b', 'c'}), Hex("C4")}),
       ToBytes("aba")},
      {"index 129 of 129 values in a full block",
       Cat({Header(0), Cat({Bytes(16, 0xFF), Hex("01"), Bytes(15, 0x00)}), Bytes(200, 0x05),
            Hex("81"), Bytes(55, 0x00)}),
       Bytes(200, 0x05)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecResult result;
    EXPECT_EQ(ToHex(Decompress(ContainerKind::Bac, c.container, &result)), ToHex(c.decoded));
    EXPECT_FALSE(result.IsOk());
  }
}

// An index that names no value, of every width that leaves room for one and at places on both
// sides of the unpacking's 32-index steps, in a whole block and in a short last one: the
// decoding stops there, with what comes before it written.
TEST_P(BacDecode, FirstIndexBeyondTheValuesEndsTheDecoding) {
  for (int w = 2; w <= 8; ++w) {
    const int distinct = (1 << (w - 1)) + 1;
    for (const int n : {256, 200}) {
      const Bytes input = Cycle(n, distinct);
      for (const int place : {0, 1, 31, 32, 63, 150, 199, 255}) {
        if (place >= n) continue;
        SCOPED_TRACE(::testing::Message() << "w " << w << " n " << n << " place " << place);
        Bytes container = Compress(ContainerKind::Bac, input);
        // All ones: index 2^w - 1, beyond the block's values.
        for (int bit = place * w; bit < (place + 1) * w; ++bit) {
          container[5 + 32 + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        CodecResult result;
        const Bytes decoded = Decompress(ContainerKind::Bac, container, &result);
        EXPECT_EQ(result.Detail, "an index lies beyond the values of its block");
        EXPECT_EQ(ToHex(decoded), ToHex(Bytes(input.begin(), input.begin() + place)));
      }
    }
  }
}

TEST_P(BacDecode, RoundTripsBlockBordersAndMixedData) {
  std::vector<Bytes> inputs;
  for (std::size_t n : {1u, 255u, 256u, 257u, 511u, 512u, 513u, 4099u}) {
    inputs.push_back(RandomBytes(n, static_cast<std::uint32_t>(n)));
    inputs.push_back(SkewedBytes(n, 40, static_cast<std::uint32_t>(n)));
  }
  inputs.push_back(SkewedBytes(300000, 12, 7));
  // Blocks of 1 to 129 values in a random order give records of every size, which meet the
  // decoder's input refills at varying offsets.
  const int kValueCounts[] = {1, 2, 3, 5, 9, 17, 33, 65, 129};
  const Bytes order = RandomBytes(6000, 11);
  Bytes mixedBlocks;
  for (std::uint8_t r : order) {
    const Bytes block = Cycle(256, kValueCounts[r % 9]);
    mixedBlocks.insert(mixedBlocks.end(), block.begin(), block.end());
  }
  inputs.push_back(mixedBlocks);
  inputs.push_back(Cat({RandomBytes(70000, 3), Bytes(9000, 0x20), SkewedBytes(50001, 100, 4)}));
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    const Bytes container = Compress(ContainerKind::Bac, input);
    EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(input.size()));
    CodecResult result;
    EXPECT_EQ(Decompress(ContainerKind::Bac, container, &result), input);
    EXPECT_TRUE(result.IsOk());
    EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(container.size()) - 5);
  }
}

// Full blocks of every number of values, spread over the byte range, and an index just beyond
// the values (where w bits can name one) inside such a block: the lookup of a block's values takes
// as many table slices as its values fill.
TEST_P(BacDecode, FullBlocksOfEveryNumberOfValues) {
  const auto block = [](int distinct) {
    Bytes out(256);
    for (int j = 0; j < 256; ++j) {
      const int pick = j < distinct ? j : j * 31 % distinct;
      out[j] = static_cast<std::uint8_t>(pick * 97 + 13);
    }
    return out;
  };
  Bytes input;
  for (int distinct = 1; distinct <= 256; ++distinct) {
    const Bytes b = block(distinct);
    input.insert(input.end(), b.begin(), b.end());
  }
  EXPECT_EQ(Decompress(ContainerKind::Bac, Compress(ContainerKind::Bac, input)), input);
  for (const int distinct : {17, 31, 33, 63, 65, 80, 81, 127, 129, 144, 145, 160, 161, 240, 241}) {
    SCOPED_TRACE(distinct);
    const int w = std::bit_width(static_cast<unsigned>(distinct - 1));
    const Bytes plain = block(distinct);
    Bytes container = Compress(ContainerKind::Bac, plain);
    const int place = 150;
    for (int bit = 0; bit < w; ++bit) {
      const int at = place * w + bit;
      std::uint8_t& byte = container[5 + 32 + at / 8];
      byte = static_cast<std::uint8_t>((byte & ~(1u << at % 8)) | (distinct >> bit & 1) << at % 8);
    }
    CodecResult result;
    const Bytes decoded = Decompress(ContainerKind::Bac, container, &result);
    EXPECT_EQ(result.Detail, "an index lies beyond the values of its block");
    EXPECT_EQ(ToHex(decoded), ToHex(Bytes(plain.begin(), plain.begin() + place)));
  }
}

// A file stream that lends its bytes in pieces of `piece` bytes.
ByteStream PieceReader(const fs::path& file, std::size_t piece) {
  ByteStream in;
  EXPECT_TRUE(in.OpenRead(file));
  in.SetReadAhead(2, piece);
  return in;
}

// The coder takes its input in place in the pieces that a stream lends: records and blocks
// that a piece's end cuts, at every offset, code as from one piece; so does a cut container.
TEST_P(BacDecode, InputInPiecesOfAnySize) {
  TempDir dir;
  const int kValueCounts[] = {1, 2, 3, 5, 9, 17, 33, 65, 129, 200};
  const Bytes order = RandomBytes(300, 5);
  Bytes input;
  for (std::uint8_t r : order) {
    const Bytes block = Cycle(256, kValueCounts[r % 10]);
    input.insert(input.end(), block.begin(), block.end());
  }
  input.erase(input.end() - 77, input.end());
  const Bytes container = Compress(ContainerKind::Bac, input);
  const Bytes cut(container.begin(), container.end() - 40);
  CodecResult cutResult;
  const Bytes cutDecoded = Decompress(ContainerKind::Bac, cut, &cutResult);
  ASSERT_FALSE(cutResult.IsOk());
  WriteFile(dir / "plain", input);
  WriteFile(dir / "packed", container);
  WriteFile(dir / "cut", cut);
  for (const std::size_t piece : {1u, 7u, 100u, 255u, 257u, 289u, 320u, 333u, 4096u}) {
    SCOPED_TRACE(piece);
    {
      ByteStream in = PieceReader(dir / "plain", piece);
      ByteStream out = ByteStream::MemorySink();
      ASSERT_TRUE(BacCompress(in, out).IsOk());
      out.Close();
      EXPECT_EQ(out.Bytes(), container);
    }
    {
      ByteStream in = PieceReader(dir / "packed", piece);
      ByteStream out = ByteStream::MemorySink();
      EXPECT_TRUE(BacDecompress(in, out).IsOk());
      out.Close();
      EXPECT_EQ(out.Bytes(), input);
    }
    {
      ByteStream in = PieceReader(dir / "cut", piece);
      ByteStream out = ByteStream::MemorySink();
      EXPECT_EQ(BacDecompress(in, out).Detail, cutResult.Detail);
      out.Close();
      EXPECT_EQ(out.Bytes(), cutDecoded);
    }
  }
}

TEST_P(BacDecode, RoundTripsTheCorpus) {
  const auto files = CorpusFiles("cantrbry.tar.gz");
  if (files.empty()) GTEST_SKIP() << "corpus not found";
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Bytes input = ReadFile(file);
    EXPECT_EQ(Decompress(ContainerKind::Bac, Compress(ContainerKind::Bac, input)), input);
  }
}

// Whole blocks of every index width, their values spread over the byte range, code to the
// same container whether their bitmaps and indices are made with vector instructions or one
// value at a time.
TEST(Bac, VectorCodingCodesWhatPlainCodingCodes) {
  Bytes input;
  const Bytes noise = RandomBytes(8 * 4 * 256, 9);
  std::size_t at = 0;
  for (int w = 1; w <= 8; ++w) {
    for (const int distinct : {(1 << (w - 1)) + 1, 1 << w}) {
      // `distinct` values picked from the noise, every one of them in each block.
      Bytes values;
      for (std::size_t k = 0; values.size() < static_cast<std::size_t>(distinct); ++k) {
        const std::uint8_t v = static_cast<std::uint8_t>(noise[k % noise.size()] + 37 * k);
        if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
      }
      for (int block = 0; block < 2; ++block) {
        for (int i = 0; i < 256; ++i) {
          input.push_back(values[i < distinct ? i : noise[at++ % noise.size()] % distinct]);
        }
      }
    }
  }
  // A short last block, which goes one value at a time either way.
  input.erase(input.end() - 5, input.end());
  BacUseVectorPack(false);
  const Bytes plain = Compress(ContainerKind::Bac, input);
  BacUseVectorPack(true);
  const Bytes vector = Compress(ContainerKind::Bac, input);
  EXPECT_EQ(ToHex(vector), ToHex(plain));
  EXPECT_EQ(Decompress(ContainerKind::Bac, vector), input);
}

TEST(Bac, EncoderCodesTheWholeInputWhereverItStands) {
  ByteStream in = ByteStream::FromBytes(ToBytes("abca"));
  in.Seek(3);
  ByteStream out = ByteStream::MemorySink();
  ASSERT_TRUE(BacCompress(in, out).IsOk());
  out.Close();
  EXPECT_EQ(ToHex(out.Bytes()), ToHex(Cat({Header(0), Bitmap({'a', 'b', 'c'}), Hex("24")})));
}

TEST(Bac, ChainsWithOtherCodecsRoundTrip) {
  TempDir dir;
  Bytes data = Cat({SkewedBytes(40000, 30, 5), Bytes(3000, 'x'), RandomBytes(777, 9)});
  for (const std::string chain : {"7", "17", "71", "727", "1772"}) {
    EXPECT_TRUE(ChainRoundTrip(dir.Path(), data, chain)) << chain;
  }
}

TEST(Bac, DamagedContainerStopsTheRun) {
  TempDir dir;
  WriteFile(dir / "packed", Cat({Header(0), Bitmap({'A'}), Bytes(20, 0x00)}));
  const RunOutcome outcome = RunPipeline(dir / "packed", dir / "restored", "");
  EXPECT_EQ(outcome.Status, RunStatus::Damaged);
  EXPECT_NE(outcome.Message.find("damaged container"), std::string::npos) << outcome.Message;
  EXPECT_EQ(ReadFile(dir / "restored"), Bytes(256, 'A'));
}

}  // namespace
}  // namespace dc::test
