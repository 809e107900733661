// FTT codec: rank order, container layout, damaged containers, round trips and chains.
#include <gtest/gtest.h>

#include <algorithm>

#include "codecs/ftt.h"
#include "pipeline/worker.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

// The tag and a zero header byte 4. The tests build expected containers from this header, a
// 256-byte rank table and one rank per input byte, then compare them with the codec's output.
// Other tests check the parts the codec relies on, counting and substitution, and the last ones
// run whole files through the pipeline, which shares the global SourceFile.
const Bytes kHeader = Hex("66 74 74 1A 00");

// A full rank table: `leading` first, then every other value in ascending order.
Bytes RankTable(const Bytes& leading) {
  // The leading values must be distinct for the result to have 256 entries, since the loop adds
  // only those that are absent.
  Bytes table = leading;
  for (int v = 0; v < 256; ++v) {
    if (std::find(leading.begin(), leading.end(), v) == leading.end()) {
      table.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return table;
}

// Lays out header, table and body without calling the codec, so an expected container does not
// depend on the code under test.
Bytes Container(const Bytes& leading, const Bytes& body) {
  Bytes c = kHeader;
  const Bytes table = RankTable(leading);
  c.insert(c.end(), table.begin(), table.end());
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// In "abracadabra" a occurs 5 times, b and r twice, c and d once. Ties go to the lower value, so
// the ranks are a 0, b 1, r 2, c 3, d 4, and the body spells the text in those ranks. Unused
// values have count 0 and follow, even 0x00.
TEST(Ftt, ContainersOfSmallInputs) {
  const struct {
    const char* name;
    Bytes input;
    Bytes leading;  // the values ranked before the ascending rest
    Bytes body;
  } cases[] = {
      {"abracadabra", ToBytes("abracadabra"), Hex("61 62 72 63 64"),
       Hex("00 01 02 00 03 00 04 00 01 02 00")},
      {"empty", {}, {}, {}},
      {"one value", Hex("C3 C3 C3 C3"), Hex("C3"), Hex("00 00 00 00")},
      {"tie, higher value first in the input", Hex("90 90 10 10"), Hex("10 90"),
       Hex("01 01 00 00")},
      {"tie with 0x00 among the unused values", Hex("FF 01 FF 01 02"), Hex("01 FF 02"),
       Hex("01 00 01 00 02")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes container = Compress(ContainerKind::Ftt, c.input);
    EXPECT_EQ(ToHex(container), ToHex(Container(c.leading, c.body)));
    // The 261 extra bytes are 5 of header and 256 of table. The codec reorders values but does not
    // shrink the data.
    EXPECT_EQ(container.size(), c.input.size() + 261);
    CodecResult result;
    EXPECT_EQ(Decompress(ContainerKind::Ftt, container, &result), c.input);
    EXPECT_TRUE(result.IsOk());
  }
}

TEST(Ftt, EveryValueOnceInDescendingOrder) {
  // All counts equal: the table is the identity and the body keeps the input as it was.
  Bytes input;
  for (int v = 255; v >= 0; --v) input.push_back(static_cast<std::uint8_t>(v));
  EXPECT_EQ(ToHex(Compress(ContainerKind::Ftt, input)), ToHex(Container({}, input)));
}

TEST(Ftt, RankTableOrdersByCountThenValue) {
  std::array<std::uint64_t, 256> counts{};
  counts[7] = 5;
  counts[200] = 5;
  counts[3] = 1;
  // The low 32 bits of this count are zero, so a count cut to 32 bits would place 9 among the
  // unused values instead of first.
  counts[9] = std::uint64_t{1} << 33;  // more than 32 bits of count
  const auto table = FttRankTable(counts);
  // 7 and 200 (C8) tie at 5 and come in value order, then 3 with its single count.
  EXPECT_EQ(ToHex(Bytes(table.begin(), table.end())), ToHex(RankTable(Hex("09 07 C8 03"))));
}

TEST(Ftt, SubstitutionMatchesATableLookupAtEveryLengthAndAlignment) {
  const Bytes tableBytes = RandomBytes(256, 21);  // any table, also one that is no permutation
  std::array<std::uint8_t, 256> table{};
  std::copy(tableBytes.begin(), tableBytes.end(), table.begin());
  // Every byte value in the first 256 bytes, so that each vector step sees all of them.
  Bytes data;
  // 167 is odd, so multiplying by it modulo 256 gives each value once, in scattered order: 00, A7,
  // 4E and so on.
  for (int v = 0; v < 256; ++v) data.push_back(static_cast<std::uint8_t>((v * 167) & 0xFF));
  const Bytes tail = RandomBytes(300, 22);
  data.insert(data.end(), tail.begin(), tail.end());
  // The same checks run with vector substitution switched on and off, in place and into a second
  // buffer.
  for (const bool vector : {true, false}) {
    FttUseVectorSubstitute(vector);
    for (const bool inPlace : {true, false}) {
      for (std::size_t start = 0; start < 3; ++start) {
        // Steps of 7 reach every remainder modulo 16 and 32, so the bytes left over after whole
        // vectors vary in number. Together with the three starts this also covers unaligned data.
        for (std::size_t n = 0; n + start <= data.size(); n += 7) {
          Bytes bytes = data;
          // The filler 0xEE shows up writes outside the requested range.
          Bytes into(data.size(), 0xEE);
          Bytes& out = inPlace ? bytes : into;
          FttSubstitute(table, bytes.data() + start, out.data() + start, n);
          // Looks at the whole buffer, not just the n bytes, to catch writes before start or after
          // the end. The expected value comes from data, because an in-place run overwrites bytes.
          for (std::size_t i = 0; i < out.size(); ++i) {
            const bool inside = i >= start && i < start + n;
            ASSERT_EQ(out[i], inside    ? table[data[i]]
                              : inPlace ? data[i]
                                        : 0xEE)
                << vector << inPlace << " " << start << " " << n << " " << i;
          }
        }
      }
    }
  }
  // The switch outlasts this test, so it goes back to the vector path for those that follow.
  FttUseVectorSubstitute(true);
}

// The counts of the first n bytes, one by one.
std::array<std::uint64_t, 256> CountsOf(const Bytes& data, std::size_t n) {
  std::array<std::uint64_t, 256> counts{};
  for (std::size_t i = 0; i < n; ++i) ++counts[data[i]];
  return counts;
}

TEST(Ftt, FileCountsMatchOneByOneAtPieceBordersOnAnyNumberOfThreads) {
  TempDir dir;
  // A run of one value (the tables' worst case), skewed and random bytes, odd length.
  Bytes data(70001, 0x41);
  const Bytes skewed = SkewedBytes(90000, 60, 3);
  const Bytes random = RandomBytes(40003, 4);
  data.insert(data.end(), skewed.begin(), skewed.end());
  data.insert(data.end(), random.begin(), random.end());
  WriteFile(dir / "f", data);
  platform::ByteStream file;
  ASSERT_TRUE(file.OpenRead(dir / "f"));
  // The combinations include more threads than pieces: a piece of 1 << 20 bytes holds the whole
  // file, while 4099 splits it into dozens of pieces at odd offsets.
  for (const unsigned threads : {1u, 3u, 8u, 40u}) {
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{4099}}) {
      for (const std::size_t n : {data.size(), data.size() - 1, std::size_t{17}, std::size_t{0}}) {
        SCOPED_TRACE(::testing::Message() << threads << " " << piece << " " << n);
        std::array<std::uint64_t, 256> counts{};
        counts[7] = 5;  // added to, not replaced
        ASSERT_TRUE(FttCountFile(file, static_cast<std::int64_t>(n), threads, piece, counts));
        auto expected = CountsOf(data, n);
        expected[7] += 5;
        EXPECT_EQ(counts, expected);
      }
    }
  }
  // A file shorter than the length asked for gives false and leaves the counts alone.
  for (const unsigned threads : {1u, 4u}) {
    std::array<std::uint64_t, 256> counts{};
    counts[1] = 9;
    // Asking for one byte too many makes only the end of the file fall short. Pieces that were
    // read in full must still not reach counts.
    EXPECT_FALSE(
        FttCountFile(file, static_cast<std::int64_t>(data.size()) + 1, threads, 4096, counts));
    std::array<std::uint64_t, 256> expected{};
    expected[1] = 9;
    EXPECT_EQ(counts, expected);
  }
  file.Close();
  std::array<std::uint64_t, 256> counts{};
  EXPECT_FALSE(FttCountFile(file, 100, 2, 4096, counts));  // reads fail
}

// The inputs are long enough, and varied enough, to go beyond the hand-written containers above.
TEST(Ftt, RoundTripsAndKeepsTheLengthPlus261) {
  std::vector<Bytes> inputs = {RandomBytes(200001, 5), SkewedBytes(150000, 40, 6)};
  for (const auto& file : CorpusFiles("cantrbry.tar.gz")) inputs.push_back(ReadFile(file));
  for (const auto& input : inputs) {
    const Bytes container = Compress(ContainerKind::Ftt, input);
    ASSERT_EQ(container.size(), input.size() + 261);
    EXPECT_EQ(Decompress(ContainerKind::Ftt, container), input);
  }
}

TEST(Ftt, StreamsTooShortForTheTableAreDamagedAndGiveNothing) {
  const Bytes full = Compress(ContainerKind::Ftt, ToBytes("abracadabra"));
  // The cuts fall before and inside the header, right after it, inside the table and one byte
  // before its end at 261.
  for (std::size_t cut : {0, 4, 5, 6, 100, 260}) {
    SCOPED_TRACE(cut);
    CodecResult result;
    const Bytes out =
        Decompress(ContainerKind::Ftt, Bytes(full.begin(), full.begin() + cut), &result);
    EXPECT_FALSE(result.IsOk());
    EXPECT_TRUE(out.empty());
  }
  CodecResult result;
  // Header and table without a body form a sound container of an empty input, so 261 is the
  // shortest valid length.
  EXPECT_TRUE(
      Decompress(ContainerKind::Ftt, Bytes(full.begin(), full.begin() + 261), &result).empty());
  EXPECT_TRUE(result.IsOk());
}

// A pipeline run works through the global SourceFile. TearDown closes its input and resets the
// marker so that neither carries over into another test.
class FttPipeline : public ::testing::Test {
 protected:
  void TearDown() override {
    SourceFile.Input.reset();
    SourceFile.Marker = 0;
  }
  TempDir dir_;
};

TEST_F(FttPipeline, ChainsWithOtherCodecsDecompressBack) {
  Bytes data = SkewedBytes(70000, 30, 8);
  data.insert(data.end(), 3000, 0x20);
  // Each digit names a codec and 5 is this one, so "55" applies it to its own container. The mixed
  // chains place it before, after and between others.
  for (const std::string chain : {"5", "55", "15", "51", "525", "1512"}) {
    EXPECT_TRUE(ChainRoundTrip(dir_.Path(), data, chain)) << chain;
  }
}

TEST_F(FttPipeline, LongFileCountedOnThreadsGivesTheContainerOfTheStreamPath) {
  // Past the length from which a file is counted on several threads.
  Bytes data = SkewedBytes((std::size_t{16} << 20) + 12345, 200, 9);
  const Bytes random = RandomBytes(300000, 10);
  // Overwrites a stretch in the middle, so the length stays the same while the value counts differ
  // from one part of the file to another.
  std::copy(random.begin(), random.end(), data.begin() + 5000000);
  WriteFile(dir_ / "plain", data);
  const RunOutcome outcome = RunPipeline(dir_ / "plain", dir_ / "packed", "5");
  ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
  EXPECT_TRUE(ReadFile(dir_ / "packed") == Compress(ContainerKind::Ftt, data));
}

TEST_F(FttPipeline, ShortContainerEndsTheRunAsDamaged) {
  // The file ends after three of the 256 table entries. With an empty chain the run decompresses,
  // and it must write no output from a partial table.
  WriteFile(dir_ / "bad", Hex("66 74 74 1A 00 01 02 03"));
  const RunOutcome outcome = RunPipeline(dir_ / "bad", dir_ / "out", "");
  EXPECT_EQ(outcome.Status, RunStatus::Damaged);
  EXPECT_NE(outcome.Message.find("damaged container"), std::string::npos) << outcome.Message;
  EXPECT_TRUE(ReadFile(dir_ / "out").empty());
}

}  // namespace
}  // namespace dc::test
