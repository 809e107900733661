// LZW codec: worked examples, dictionary growth and freezing, long strings, cut and damaged
// bodies, and chains that mix LZW with RLE.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <random>

#include "codecs/lzw.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

const Bytes kTag = Hex("6C 7A 77 1A");

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A container around `body`, with 00 in the uninterpreted header byte.
Bytes Container(const Bytes& body) {
  return Concat(Concat(kTag, Hex("00")), body);
}

// Packs codes ten bits each, most significant bit first; bits that do not fill a byte are
// dropped, as the encoder drops them.
Bytes PackCodes(const std::vector<int>& codes) {
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc = (acc << 10) | static_cast<std::uint64_t>(c & 0x3FF);
    bits += 10;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The body's codes up to and including the end code (or until the body runs out).
std::vector<int> ReadCodes(const Bytes& container) {
  ByteStream in = ByteStream::FromBytes(Bytes(container.begin() + 5, container.end()));
  LzwBitState reader;
  std::vector<int> codes;
  const std::size_t most = (container.size() - 5) * 8 / 10 + 1;
  while (codes.size() < most) {
    codes.push_back(LzwGetCode(reader, in));
    if (codes.back() == kLzwEndCode) break;
  }
  return codes;
}

struct Example {
  const char* name;
  Bytes input;
  Bytes container;
};

// Inputs shorter than five bytes leave 00 in header byte 4; longer ones their fifth byte.
const Example kExamples[] = {
    {"empty", {}, Container(Hex("FF FF F0"))},
    {"one byte, 3 codes", Hex("41"), Container(Hex("10 7F F0"))},
    {"abc", Hex("61 62 63"), Container(Hex("18 46 21 8F FF 00"))},
    {"next code arrives", Hex("41 42 41 42 41 42 41"), Hex("6C 7A 77 1A 41 10 44 24 01 02 FF C0")},
    {"HELLO, 7 codes", Hex("48 45 4C 4C 4F"), Hex("6C 7A 77 1A 4F 12 04 51 30 4C 13 FF F0")},
};

void CheckExamples() {
  for (const auto& e : kExamples) {
    SCOPED_TRACE(e.name);
    const Bytes container = Compress(ContainerKind::Lzw, e.input);
    EXPECT_EQ(ToHex(container), ToHex(e.container));
    CodecResult result;
    EXPECT_EQ(ToHex(Decompress(ContainerKind::Lzw, e.container, &result)), ToHex(e.input));
    EXPECT_TRUE(result.IsOk());
  }
}

TEST(Lzw, WorkedExamples) {
  CheckExamples();
}

TEST(Lzw, LaterRunsGiveTheBytesOfAFreshProcess) {
  // A full, frozen dictionary in both directions and writer bits left over must not leak into
  // the next run.
  const Bytes random = RandomBytes(50000, 9);
  const Bytes packed = Compress(ContainerKind::Lzw, random);
  EXPECT_EQ(Decompress(ContainerKind::Lzw, packed), random);
  CheckExamples();
  Compress(ContainerKind::Lzw, Hex("41"));  // leaves six bits in the writer
  CheckExamples();
  EXPECT_EQ(Compress(ContainerKind::Lzw, random), packed);
}

TEST(Lzw, HeaderByteFourIsLeftAsItWas) {
  HeaderBuffer = {0, 0, 0, 0, 0x99};
  ByteStream in = ByteStream::FromBytes(Hex("41"));
  ByteStream out = ByteStream::MemorySink();
  LzwContext ctx;
  ASSERT_TRUE(LzwCompress(ctx, in, out).IsOk());
  out.Close();
  EXPECT_EQ(ToHex(out.Bytes()), "6C 7A 77 1A 99 10 7F F0");
}

TEST(Lzw, ReaderFeedsOneBitsPastTheEnd) {
  ByteStream in = ByteStream::FromBytes(Hex("12 34"));
  LzwBitState reader;
  EXPECT_EQ(LzwGetCode(reader, in), 0x048);  // 00010010 00
  EXPECT_EQ(LzwGetCode(reader, in), 0x34F);  // 110100 then four one-bits
  EXPECT_EQ(LzwGetCode(reader, in), kLzwEndCode);
  EXPECT_EQ(LzwGetCode(reader, in), kLzwEndCode);
}

TEST(Lzw, RoundTrips) {
  Bytes text;
  for (const char* w : {"the ", "lazy ", "dog ", "jumps ", "over ", "a ", "fox "}) {
    const Bytes word = ToBytes(w);
    for (int i = 0; i < 2000; ++i) text.insert(text.end(), word.begin(), word.end());
  }
  std::shuffle(text.begin(), text.end(), std::mt19937(5));
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"random", RandomBytes(100000, 1)},
      {"skewed", SkewedBytes(100000, 16, 2)},
      {"letters", text},
      {"400000 equal bytes: strings up to the longest, 768", Bytes(400000, 0x5A)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = Compress(ContainerKind::Lzw, c.input);
    EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(c.input.size()) - 1);
    CodecResult result;
    EXPECT_EQ(Decompress(ContainerKind::Lzw, packed, &result), c.input);
    EXPECT_TRUE(result.IsOk());
  }
}

// The body that coding one byte at a time through a plain map of the strings gives.
Bytes OneByteAtATimeBody(const Bytes& input) {
  std::vector<int> codes;
  if (input.empty()) {
    codes = {kLzwEndCode};
  } else {
    std::map<std::pair<int, int>, int> strings;
    int nextCode = kLzwFirstCode;
    int s = input[0];
    for (std::size_t i = 1; i < input.size(); ++i) {
      const auto known = strings.find({s, input[i]});
      if (known != strings.end()) {
        s = known->second;
        continue;
      }
      if (nextCode <= kLzwLastCode) strings[{s, input[i]}] = nextCode++;
      codes.push_back(s);
      s = input[i];
    }
    codes.push_back(s);
  }
  codes.push_back(kLzwEndCode);
  codes.push_back(0);
  return PackCodes(codes);
}

TEST(Lzw, CodesAreThoseOfCodingOneByteAtATime) {
  // Once the dictionary is full the encoder parses stretches of about 2.7 KiB side by side and
  // joins them; equal bytes and a long period keep the joins from meeting early or at all.
  Bytes period;
  for (int i = 0; i < 200000; ++i) period.push_back(static_cast<std::uint8_t>(i % 4093 % 251));
  Bytes mixed = SkewedBytes(70000, 24, 7);
  const Bytes noise = RandomBytes(30000, 8);
  mixed.insert(mixed.begin() + 33000, noise.begin(), noise.end());
  mixed.insert(mixed.end(), 50000, 0x00);
  // Random bytes first fill the dictionary within the first chunk; bytes met nowhere else end
  // each chunk, so that the state after a chunk's last byte differs from what other steps leave.
  const auto frozenEarly = [](std::size_t size, std::uint32_t seed) {
    Bytes b = RandomBytes(2048, seed);
    const Bytes rest = SkewedBytes(size - b.size(), 40, seed);
    b.insert(b.end(), rest.begin(), rest.end());
    for (std::size_t last = 16 * 1024; last < b.size(); last += 16 * 1024) {
      b[last] = static_cast<std::uint8_t>(0xF0 + last / (16 * 1024));
    }
    b.back() = 0xFF;
    return b;
  };
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"400000 equal bytes", Bytes(400000, 0x5A)},
      {"a period of 4093", period},
      {"skewed, random and equal bytes", mixed},
      {"random", RandomBytes(70001, 9)},
      {"one stretch and one byte", SkewedBytes(16 * 1024 + 1, 4, 10)},
      // The chunks follow the first byte: the second one is one whole stretch; then one that
      // ends a byte short of a stretch.
      {"two whole chunks", frozenEarly(1 + 2 * 16 * 1024, 11)},
      {"three chunks less one byte", frozenEarly(3 * 16 * 1024, 12)},
  };
  // Back to the vector packing however the loop ends, for the tests after this one.
  struct Restore {
    ~Restore() { LzwUseWidePacking(true); }
  } restore;
  for (const bool wide : {true, false}) {
    LzwUseWidePacking(wide);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (wide ? ", vector packing" : ", plain packing"));
      const Bytes packed = Compress(ContainerKind::Lzw, c.input);
      ASSERT_GE(packed.size(), 5u);
      EXPECT_EQ(ToHex(Bytes(packed.begin() + 5, packed.end())), ToHex(OneByteAtATimeBody(c.input)));
    }
  }
}

TEST(Lzw, TheEndCodeEndsTheDataWhereverItFallsAmongFourCodes) {
  // Once the dictionary is full, four codes fill five bytes and are decoded together: the end
  // code may be any of them, and the bytes after it are padding.
  for (std::size_t extra = 0; extra < 8; ++extra) {
    SCOPED_TRACE(extra);
    const Bytes input = SkewedBytes(20000 + extra * 3, 6, 14);
    const Bytes packed = Compress(ContainerKind::Lzw, input);
    CodecResult result;
    EXPECT_EQ(Decompress(ContainerKind::Lzw, packed, &result), input);
    EXPECT_TRUE(result.IsOk());
    EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(ReadCodes(packed).size()) - 2);
  }
}

TEST(Lzw, TheDictionaryFillsAndFreezesBelowTheEndCode) {
  const struct {
    const char* name;
    Bytes input;
    int lowestTop;  // the highest code sent is at least this
  } cases[] = {
      // Random strings rarely come back, so the last codes assigned may never be sent.
      {"random", RandomBytes(100000, 3), 1000},
      {"skewed", SkewedBytes(100000, 16, 3), kLzwLastCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = Compress(ContainerKind::Lzw, c.input);
    const std::vector<int> codes = ReadCodes(packed);
    ASSERT_EQ(codes.back(), kLzwEndCode);
    // The end code, then the closing 0 of which fewer than eight bits were written.
    EXPECT_EQ(packed.size() - 5, (codes.size() + 1) * 10 / 8);
    const int top = *std::max_element(codes.begin(), codes.end() - 1);
    EXPECT_LE(top, kLzwLastCode);
    EXPECT_GE(top, c.lowestTop);
    EXPECT_EQ(Decompress(ContainerKind::Lzw, packed), c.input);
    // One progress step per code after the first, up to the end code.
    EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(codes.size()) - 2);
  }
}

TEST(Lzw, EqualBytesGrowOneByteAStringAtATime) {
  // Strings of 1, 2, ..., 446 bytes cover 99681 bytes; a string of the last 319 follows.
  const Bytes input(100000, 0x00);
  const Bytes packed = Compress(ContainerKind::Lzw, input);
  const std::vector<int> codes = ReadCodes(packed);
  ASSERT_EQ(codes.size(), 447u + 1);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[445], 256 + 444);  // the 446-byte string, sent as it is defined
  EXPECT_EQ(codes[446], 256 + 317);  // 319 bytes
  EXPECT_EQ(Decompress(ContainerKind::Lzw, packed), input);
}

TEST(Lzw, CraftedBodies) {
  const struct {
    const char* name;
    Bytes body;
    const char* output;
    bool damaged;
  } cases[] = {
      {"no body", {}, "", true},
      {"empty input", Hex("FF FF F0"), "", false},
      {"end code first, cut", Hex("FF"), "", true},
      {"end code first, then a byte", PackCodes({1023, 65, 1023, 0}), "", true},
      {"no end code", PackCodes({65, 66, 67, 68}), "41 42 43 44", true},
      {"next code", PackCodes({65, 256, 1023, 0}), "41 41 41", false},
      {"closing code not 0", PackCodes({65, 1023, 512}), "41", true},
      {"closing code cut", PackCodes({65, 66, 1023}), "41 42", true},
      {"a byte after the end", PackCodes({65, 1023, 0, 66 << 2}), "41", true},
      {"first code above a byte", PackCodes({300, 65, 1023, 0}), "", true},
      {"above the next code", PackCodes({65, 66, 258, 67, 1023, 0}), "41 42", true},
      {"whole code 271 above next", PackCodes({65, 271, 1023, 0}), "41", true},
      // 65, then six bits 010000 and four one-bits: 271, cut short by the end of the body.
      {"cut code 271 above next", Hex("10 50"), "41 41 41", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecResult result;
    EXPECT_EQ(ToHex(Decompress(ContainerKind::Lzw, Container(c.body), &result)), c.output);
    EXPECT_EQ(!result.IsOk(), c.damaged);
  }
}

TEST(Lzw, StringExpansionStaysWithinTheStack) {
  const Bytes packed = Compress(ContainerKind::Lzw, ToBytes("abababab"));
  ASSERT_EQ(Decompress(ContainerKind::Lzw, packed), ToBytes("abababab"));
  // After that run code 256 is "ab" and 257 is "ba".
  EXPECT_EQ(LzwDecodeString(0, 257), 1);
  EXPECT_EQ(LzwDecodeStack[0], 'a');
  EXPECT_EQ(LzwDecodeStack[1], 'b');
  EXPECT_EQ(LzwDecodeString(kLzwStackSize - 2, 256), kLzwStackSize - 1);
  EXPECT_EQ(LzwDecodeString(kLzwStackSize - 1, 65), kLzwStackSize - 1);
  EXPECT_EQ(LzwDecodeString(kLzwStackSize - 1, 256), -1);
  EXPECT_EQ(LzwDecodeString(kLzwStackSize, 65), -1);
  // Prefix codes in a loop, and one that leaves the dictionary.
  LzwDictionary.PrefixCode[300] = 301;
  LzwDictionary.PrefixCode[301] = 300;
  EXPECT_EQ(LzwDecodeString(0, 300), -1);
  LzwDictionary.PrefixCode[302] = 0xFFFFFFFF;
  EXPECT_EQ(LzwDecodeString(0, 302), -1);
}

TEST(Lzw, CutBodiesDecodeTheirWholeCodesAndReportTheCut) {
  const Bytes input = SkewedBytes(3000, 24, 4);
  const Bytes packed = Compress(ContainerKind::Lzw, input);
  Bytes atBoundary;  // the output of the last cut after a whole number of codes
  for (std::size_t cut = 5; cut <= packed.size(); ++cut) {
    SCOPED_TRACE(cut);
    CodecResult result;
    const Bytes out =
        Decompress(ContainerKind::Lzw, Bytes(packed.begin(), packed.begin() + cut), &result);
    // Every cut is seen: the end code, or the closing code after it, is missing.
    EXPECT_EQ(result.IsOk(), cut == packed.size());
    if (cut < packed.size()) {
      EXPECT_EQ(result.Detail.rfind("cut short: ", 0), 0u) << result.Detail;
    }
    ASSERT_GE(out.size(), atBoundary.size());
    EXPECT_TRUE(std::equal(atBoundary.begin(), atBoundary.end(), out.begin()));
    if ((cut - 5) % 5 == 0) {  // four whole codes every five bytes: no code is cut
      ASSERT_LE(out.size(), input.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
      atBoundary = out;
    }
    if (cut == packed.size()) {
      EXPECT_EQ(out, input);
    }
  }
}

TEST(Lzw, RandomBodiesNeverRunAway) {
  std::mt19937 rng(11);
  int damaged = 0;
  for (int i = 0; i < 2000; ++i) {
    const Bytes body = RandomBytes(rng() % 400, rng());
    CodecResult result;
    const Bytes out = Decompress(ContainerKind::Lzw, Container(body), &result);
    if (!result.IsOk()) ++damaged;
    // Every code gives at most the longest string.
    EXPECT_LE(out.size(), (body.size() * 8 / 10 + 1) * 768);
  }
  EXPECT_GT(damaged, 0);
}

// What the decoder gave for one container: the bytes, the result and the progress.
struct Decoded {
  Bytes output;
  bool ok = false;
  std::string detail;
  std::int64_t progress = 0;
};

// Decodes `container` with the in-place reading and the steps of 16 and 8 codes, those with
// the bit instructions (where the processor has them) and without, and last without the steps.
// `skip` bytes of the file at `path` (when given) come before the container; it is then read
// through a file stream, whose buffer lends the body in pieces.
std::array<Decoded, 3> DecodeEachWay(const Bytes& container, const std::filesystem::path& path = {},
                                     std::size_t skip = 0) {
  struct Restore {
    ~Restore() {
      LzwUseWideDecoding(true);
      LzwUseBitDecoding(true);
    }
  } restore;
  std::array<Decoded, 3> got;
  for (std::size_t way = 0; way < got.size(); ++way) {
    LzwUseWideDecoding(way < 2);
    LzwUseBitDecoding(way == 0);
    Decoded& d = got[way];
    CodecResult result;
    if (path.empty()) {
      d.output = Decompress(ContainerKind::Lzw, container, &result);
    } else {
      ByteStream in;
      EXPECT_TRUE(in.OpenRead(path));
      Bytes head(skip + 5);
      EXPECT_EQ(in.Read(head.data(), head.size()), head.size());
      ByteStream out = ByteStream::MemorySink();
      LzwContext ctx;
      result = LzwDecompress(ctx, in, out);
      out.Close();
      d.output = out.Bytes();
    }
    d.ok = result.IsOk();
    d.detail = result.Detail;
    d.progress = ProgressDone.load();
  }
  return got;
}

void ExpectSameEachWay(const std::array<Decoded, 3>& got) {
  const Decoded& plain = got.back();
  for (std::size_t way = 0; way + 1 < got.size(); ++way) {
    SCOPED_TRACE(way == 0 ? "with the bit instructions" : "without the bit instructions");
    EXPECT_EQ(got[way].output, plain.output);
    EXPECT_EQ(got[way].ok, plain.ok);
    EXPECT_EQ(got[way].detail, plain.detail);
    EXPECT_EQ(got[way].progress, plain.progress);
  }
}

// Runs of 1 to 40 equal bytes, each followed by another byte: with a dictionary of runs, codes
// whose strings fit 8 bytes, 16 bytes or neither, in every mix; enough of them that the decoder
// turns to its 16-byte heads alone for what follows.
Bytes RunsAmongBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    out.insert(out.end(), rng() % 40 + 1, 0x00);
    out.push_back(static_cast<std::uint8_t>(rng() % 255 + 1));
  }
  return out;
}

// Equal bytes first, so that the dictionary holds long strings of them, then text-like bytes
// that fill it, noise, runs and equal bytes again once it is frozen.
Bytes FrozenMix() {
  Bytes input(20000, 0x00);
  for (const Bytes& part : {SkewedBytes(30000, 24, 21), RandomBytes(120000, 22), Bytes(3000, 0x00),
                            SkewedBytes(60000, 6, 23), RunsAmongBytes(200000, 25), Bytes(700, 0x00),
                            SkewedBytes(40000, 40, 24)}) {
    input.insert(input.end(), part.begin(), part.end());
  }
  return input;
}

TEST(Lzw, StepsOfCodesMatchOneCodeAtATime) {
  const Bytes input = FrozenMix();
  const Bytes packed = Compress(ContainerKind::Lzw, input);
  {
    SCOPED_TRACE("whole");
    const auto got = DecodeEachWay(packed);
    ExpectSameEachWay(got);
    EXPECT_EQ(got[0].output, input);
    EXPECT_TRUE(got[0].ok);
  }
  // The dictionary freezes once code 767 (bits 7670..7679) is read: cuts on either side, and
  // at every byte of the last steps.
  std::vector<std::size_t> cuts;
  for (std::size_t c = 5 + 930; c < 5 + 1000; ++c) cuts.push_back(c);
  for (std::size_t c = packed.size() - 40; c < packed.size(); ++c) cuts.push_back(c);
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    ExpectSameEachWay(DecodeEachWay(Bytes(packed.begin(), packed.begin() + cut)));
  }
  // An end code in each place of the first steps after the freeze, and among the last codes; the
  // bits after it are the next codes, seldom a closing code 0.
  std::vector<int> codes = ReadCodes(packed);
  ASSERT_EQ(codes.back(), kLzwEndCode);
  codes.push_back(0);
  std::vector<std::size_t> places;
  for (std::size_t i = 770; i < 810; ++i) places.push_back(i);
  for (std::size_t i = codes.size() - 20; i + 2 < codes.size(); ++i) places.push_back(i);
  for (const std::size_t i : places) {
    SCOPED_TRACE(i);
    std::vector<int> damaged = codes;
    damaged[i] = kLzwEndCode;
    const auto got = DecodeEachWay(Container(PackCodes(damaged)));
    ExpectSameEachWay(got);
    EXPECT_FALSE(got[0].ok && i + 2 < codes.size() - 1);
  }
}

TEST(Lzw, BodyLentInPiecesDecodesAsACopiedOne) {
  // A file stream lends its 64 KiB buffer at a time: the skipped bytes move the borders
  // between its pieces over every place among the codes, and the cuts end the body on either
  // side of the first border.
  const Bytes input = FrozenMix();
  const Bytes packed = Compress(ContainerKind::Lzw, input);
  ASSERT_GT(packed.size(), 3u * 64 * 1024);
  TempDir dir;
  for (std::size_t skip = 0; skip < 12; ++skip) {
    SCOPED_TRACE(skip);
    Bytes file(skip, 0xAA);
    file.insert(file.end(), packed.begin(), packed.end());
    WriteFile(dir / "whole", file);
    const auto got = DecodeEachWay(packed, dir / "whole", skip);
    ExpectSameEachWay(got);
    EXPECT_EQ(got[0].output, input);
    EXPECT_TRUE(got[0].ok);
    for (std::size_t end = 64 * 1024 - 20; end < 64 * 1024 + 4; end += 3) {
      SCOPED_TRACE(end);
      WriteFile(dir / "cut", Bytes(file.begin(), file.begin() + end));
      ExpectSameEachWay(DecodeEachWay({}, dir / "cut", skip));
    }
    // Bytes after the container are counted, those of the buffer's piece too.
    file.insert(file.end(), 70000, 0x00);
    WriteFile(dir / "after", file);
    const auto after = DecodeEachWay({}, dir / "after", skip);
    ExpectSameEachWay(after);
    EXPECT_EQ(after[0].detail, "70000 bytes follow the end of the container");
  }
  // The end a few bytes past a border, read from the bytes gathered there while the rest of
  // the piece is still lent.
  const std::size_t border = (packed.size() / (64 * 1024) + 1) * 64 * 1024;
  for (const std::size_t past : {1u, 2u, 9u, 30u, 60u}) {
    SCOPED_TRACE(past);
    const std::size_t skip = border + past - packed.size();
    Bytes file(skip, 0xAA);
    file.insert(file.end(), packed.begin(), packed.end());
    file.insert(file.end(), 70000, 0x00);
    WriteFile(dir / "after", file);
    const auto after = DecodeEachWay({}, dir / "after", skip);
    ExpectSameEachWay(after);
    EXPECT_EQ(after[0].output, input);
    EXPECT_EQ(after[0].detail, "70000 bytes follow the end of the container");
  }
}

TEST(Lzw, CorpusRoundTrips) {
  for (const auto& path : CorpusFiles("cantrbry.tar.gz")) {
    SCOPED_TRACE(path.filename().string());
    const Bytes input = ReadFile(path);
    EXPECT_EQ(Decompress(ContainerKind::Lzw, Compress(ContainerKind::Lzw, input)), input);
  }
}

class LzwPipeline : public ::testing::Test {
 protected:
  void SetUp() override { SourceFile.Marker = 0; }
  void TearDown() override {
    SourceFile.Input.reset();
    SourceFile.Marker = 0;
  }
  TempDir dir_;
};

TEST_F(LzwPipeline, ChainsWithRleCompressAndDecompressBack) {
  Bytes data = SkewedBytes(60000, 8, 6);
  data.insert(data.end(), 5000, 0x00);
  for (const std::string chain : {"2", "21", "12", "212", "22"}) {
    EXPECT_TRUE(ChainRoundTrip(dir_.Path(), data, chain)) << chain;
  }
}

TEST_F(LzwPipeline, DamagedContainerKeepsWhatCameBefore) {
  WriteFile(dir_ / "bad", Container(PackCodes({72, 73, 999, 65, 1023, 0})));
  const RunOutcome outcome = RunPipeline(dir_ / "bad", dir_ / "out", "");
  EXPECT_EQ(outcome.Status, RunStatus::Damaged);
  EXPECT_NE(outcome.Message.find("damaged container"), std::string::npos) << outcome.Message;
  EXPECT_EQ(ReadFile(dir_ / "out"), ToBytes("HI"));
}

}  // namespace
}  // namespace dc::test
