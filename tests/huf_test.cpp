// HUF codec: worked examples, ranking ties, long codes, round trips, damaged containers and
// chains with the other codecs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "codecs/huf.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

const std::string kTag = "68 75 66 1A 00 ";

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Pack(const Bytes& input) {
  return Compress(ContainerKind::Huf, input);
}

Bytes Unpack(const Bytes& container, CodecResult* result = nullptr) {
  return Decompress(ContainerKind::Huf, container, result);
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(Huf, WorkedExamples) {
  const struct {
    const char* name;
    Bytes input;
    std::string container;  // after the five header bytes
  } cases[] = {
      {"empty", {}, ""},
      {"abracadabra, ends on a byte boundary", ToBytes("abracadabra"),
       "04 61 62 72 63 64 59 CF 2C"},
      {"three equal bytes, five fill bits", Bytes(3, 0x41), "00 41 1F"},
      {"eight equal bytes, no fill byte", Bytes(8, 0x41), "00 41 00"},
      {"nine equal bytes, seven fill bits", Bytes(9, 0x41), "00 41 00 7F"},
      {"tie, higher value first", Hex("62 61"), "01 61 62 9F"},
      {"tie, lower value first", Hex("61 62"), "01 61 62 5F"},
      {"all counts equal", Hex("33 11 22"), "02 11 22 33 CB"},
      {"one fill bit", Hex("01 00 00 00 01"), "01 00 01 85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecResult result;
    const Bytes container = Pack(c.input);
    EXPECT_EQ(ToHex(container), ToHex(Hex(kTag + c.container)));
    EXPECT_EQ(Unpack(container, &result), c.input);
    EXPECT_TRUE(result.IsOk());
  }
}

// Every value once and 0x00 once more: the table is 00..FF in order, and 0xFF, the highest of
// the values that share the lowest count, gets rank 255 and a 256-bit code.
TEST(Huf, AllValuesAndTheLongestCode) {
  Bytes rest = {0x00};
  for (int v = 0; v < 255; ++v) rest.push_back(static_cast<std::uint8_t>(v));
  const Bytes first = Concat({0xFF}, rest);  // the 256-bit code opens the body
  const Bytes last = Concat(rest, {0xFF});   // ... or closes it
  for (const Bytes& input : {first, last}) {
    const Bytes container = Pack(input);
    // S = sum of (rank + 1) = 256 + 1 + (1 + 2 + ... + 255) = 32 897 bits.
    ASSERT_EQ(container.size(), 5u + 1u + 256u + (32897u + 7u) / 8u);
    EXPECT_EQ(container[5], 0xFF);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(container[6 + v], v);
    EXPECT_EQ(Unpack(container), input);
  }
  const Bytes container = Pack(first);
  const Bytes body(container.begin() + 262, container.end());
  // 255 1-bits and the 0-bit, then 0x00 (0), 0x00 (0), 0x01 (10), 0x02 (110), ...
  EXPECT_EQ(ToHex(Bytes(body.begin(), body.begin() + 33)),
            ToHex(Concat(Bytes(31, 0xFF), Hex("FE 2D"))));
}

TEST(Huf, RoundTrips) {
  Bytes runs;
  for (int i = 0; i < 300; ++i) runs.insert(runs.end(), 200 + i, static_cast<std::uint8_t>(i));
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"random", RandomBytes(200000, 7)},
      {"skewed over 256 values", SkewedBytes(300000, 256, 3)},
      {"skewed over 12 values", SkewedBytes(300000, 12, 4)},
      {"one value", Bytes(100001, 0xA5)},
      {"runs", runs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unpack(Pack(c.input)), c.input);
  }
  for (const auto& file : CorpusFiles("cantrbry.tar.gz")) {
    SCOPED_TRACE(file.string());
    const Bytes input = ReadFile(file);
    EXPECT_EQ(Unpack(Pack(input)), input);
  }
}

TEST(Huf, ProgressCountsInputBytesThenBodyBytes) {
  const Bytes input = SkewedBytes(100000, 40, 9);
  const Bytes container = Pack(input);
  EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(input.size()));
  Unpack(container);
  EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(container.size() - 6 - 40));
}

TEST(Huf, CutContainers) {
  const Bytes input = ToBytes("abracadabra");
  const Bytes container = Pack(input);  // header 5, count 1, table 5, body 3
  for (std::size_t len = 0; len <= container.size(); ++len) {
    SCOPED_TRACE(len);
    CodecResult result;
    const Bytes cut(container.begin(), container.begin() + len);
    const Bytes decoded = Unpack(cut, &result);
    const bool damaged = len < 5 || (len > 5 && len < 11);  // inside header, count or table
    EXPECT_EQ(result.IsOk(), !damaged) << result.Detail;
    if (damaged || len == 5) {
      EXPECT_TRUE(decoded.empty());
    }
    EXPECT_TRUE(IsPrefix(decoded, input)) << ToHex(decoded);
  }
  // A cut body gives its whole codes: 59 = 0 10 110 0 1..., "abra" and a pending run.
  EXPECT_EQ(Unpack(Bytes(container.begin(), container.begin() + 12)), ToBytes("abra"));
}

TEST(Huf, RunsBeyondTheTableAreDamage) {
  const struct {
    const char* name;
    std::string container;  // after the five header bytes
    const char* decoded;
  } cases[] = {
      // n = 2: 0 (61), 10 (62), then 110: rank 2.
      {"rank n", "01 61 62 5B", "61 62"},
      {"a long run", "00 41 00 FF FF FF 7F", "41 41 41 41 41 41 41 41"},
      {"a run past the end of the table array",
       "00 41 FF FF FF FF FF FF FF FF FF FF FF FF "
       "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecResult result;
    EXPECT_EQ(ToHex(Unpack(Hex(kTag + c.container), &result)), c.decoded);
    EXPECT_FALSE(result.IsOk());
  }

  // The same deep inside a long body: everything before the damaged code comes out.
  const Bytes input = SkewedBytes(200000, 3, 5);
  Bytes container = Pack(input);
  const std::size_t at = container.size() / 2;
  std::fill(container.begin() + at, container.begin() + at + 2, 0xFF);
  CodecResult result;
  const Bytes decoded = Unpack(container, &result);
  EXPECT_FALSE(result.IsOk());
  EXPECT_TRUE(IsPrefix(decoded, input));
  EXPECT_GT(decoded.size(), input.size() / 3);
  EXPECT_LT(decoded.size(), input.size() * 2 / 3);
}

TEST(Huf, RandomBytesAfterTheTag) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const Bytes tail = RandomBytes(seed % 7 == 0 ? 5000 : seed % 300, seed);
    const Bytes container = Concat(Hex("68 75 66 1A"), tail);
    CodecResult result;
    const Bytes decoded = Unpack(container, &result);
    if (container.size() < 6) continue;
    // Every byte decoded is one of the n table entries, and every code took a bit at least.
    const std::size_t n = container[5] + 1u;
    const std::size_t table = std::min(n, container.size() - 6);
    const Bytes symbols(container.begin() + 6, container.begin() + 6 + table);
    for (std::uint8_t b : decoded) {
      ASSERT_NE(std::find(symbols.begin(), symbols.end(), b), symbols.end()) << seed;
    }
    if (container.size() >= 6 + n) {
      EXPECT_LE(decoded.size(), (container.size() - 6 - n) * 8) << seed;
    } else {
      EXPECT_FALSE(result.IsOk()) << seed;
    }
  }
}

class HufPipeline : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(HufPipeline, ChainsWithTheOtherCodecsCompressAndDecompressBack) {
  const Bytes data = Concat(ToBytes("#include <stdio.h>\nint main(void) { return 0; }\n"),
                            SkewedBytes(40000, 30, 11));
  for (const char* chain : {"3", "4", "34", "43", "33", "1342", "2413", "3214"}) {
    EXPECT_TRUE(ChainRoundTrip(dir_.Path(), data, chain)) << chain;
  }
}

TEST_F(HufPipeline, DamagedContainerKeepsWhatCameBefore) {
  WriteFile(dir_ / "bad", Hex(kTag + "01 61 62 5B"));
  const RunOutcome outcome = RunPipeline(dir_ / "bad", dir_ / "out", "");
  EXPECT_EQ(outcome.Status, RunStatus::Damaged);
  EXPECT_NE(outcome.Message.find("damaged container"), std::string::npos) << outcome.Message;
  EXPECT_EQ(ReadFile(dir_ / "out"), Hex("61 62"));
}

}  // namespace
}  // namespace dc::test
