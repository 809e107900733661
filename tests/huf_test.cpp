// HUF codec: worked examples, ranking ties, long codes, round trips, damaged containers and
// chains with the other codecs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "codecs/huf.h"
#include "codecs/huf_decoders.h"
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

// A container with table size n (the table holds r ^ 0x5A at rank r) whose body codes `ranks`
// (any values, also n and beyond), followed by `ones` 1-bits and then 1-bits up to a whole byte.
Bytes Container(std::size_t n, const std::vector<int>& ranks, std::size_t ones = 0) {
  Bytes out = Concat(Hex(kTag), {static_cast<std::uint8_t>(n - 1)});
  for (std::size_t r = 0; r < n; ++r) out.push_back(static_cast<std::uint8_t>(r ^ 0x5A));
  std::vector<bool> bits;
  for (int r : ranks) {
    bits.insert(bits.end(), static_cast<std::size_t>(r), true);
    bits.push_back(false);
  }
  bits.insert(bits.end(), ones, true);
  while (bits.size() % 8 != 0) bits.push_back(true);
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t k = 0; k < 8; ++k) byte = static_cast<std::uint8_t>(byte << 1 | bits[i + k]);
    out.push_back(byte);
  }
  return out;
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The bytes, whether the result is Ok, its detail and the progress of one decoder build.
std::tuple<Bytes, bool, std::string, std::int64_t> DecodeWith(HufDecoder decoder,
                                                              const Bytes& container) {
  ByteStream in = ByteStream::FromBytes(container);
  ByteStream out = ByteStream::MemorySink();
  ProgressDone = 0;
  const CodecResult result = HufDecompressWith(decoder, in, out);
  out.Close();
  return std::make_tuple(out.Bytes(), result.IsOk(), std::string(result.Detail),
                         ProgressDone.load());
}

// Each decoder build to compare with the generic one; the Vector256 build with each way of
// picking its stretch decoders.
constexpr std::pair<HufDecoder, HufStretchChoice> kBuilds[] = {
    {HufDecoder::Bit, HufStretchChoice::Auto},
    {HufDecoder::Vector256, HufStretchChoice::Auto},
    {HufDecoder::Vector256, HufStretchChoice::Sparse},
    {HufDecoder::Vector256, HufStretchChoice::Dense},
    {HufDecoder::Vector, HufStretchChoice::Auto},
    {HufDecoder::Wide, HufStretchChoice::Auto},
};

// Sets how the stretch decoders are picked while it lives.
struct StretchChoice {
  explicit StretchChoice(HufStretchChoice choice) { HufChooseStretches(choice); }
  ~StretchChoice() { HufChooseStretches(HufStretchChoice::Auto); }
  StretchChoice(const StretchChoice&) = delete;
  StretchChoice& operator=(const StretchChoice&) = delete;
};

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
    // Only the header alone passes, which is the container of an empty input; every other
    // cut loses a value that the table lists.
    const bool damaged = len != 5 && len != container.size();
    EXPECT_EQ(result.IsOk(), !damaged) << result.Detail;
    if (len < 12) {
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

// Every decoder build that this processor runs gives the same bytes and result as the one for
// any processor, and the same progress for a whole body.
TEST(Huf, DecoderBuildsAgree) {
  std::mt19937 rng(11);
  const auto randomRanks = [&](std::size_t count, int below) {
    std::vector<int> ranks(count);
    for (int& r : ranks) r = static_cast<int>(rng() % static_cast<unsigned>(below));
    return ranks;
  };
  std::vector<int> every;  // each rank up, down and shuffled
  for (int r = 0; r < 256; ++r) every.push_back(r);
  for (int r = 255; r >= 0; --r) every.push_back(r);
  for (int i = 0; i < 20; ++i) {
    std::vector<int> round(every.begin(), every.begin() + 256);
    std::shuffle(round.begin(), round.end(), rng);
    every.insert(every.end(), round.begin(), round.end());
  }
  // Runs of the longest code over many words and a few 32 KiB blocks, shifted against the
  // byte grid by short codes now and then.
  std::vector<int> longest;
  for (int i = 0; i < 4000; ++i) {
    longest.push_back(255);
    if (i % 37 == 0) longest.push_back(i % 5);
  }

  struct Case {
    std::string name;
    Bytes container;
  };
  std::vector<Case> cases = {
      {"empty input", Hex(kTag)},
      {"empty body", Hex(kTag + "00 41")},
      {"every rank, n = 256", Container(256, every)},
      {"every rank with trailing 1-bits", Container(256, every, 200)},
      {"n = 1", Container(1, std::vector<int>(100003, 0))},
      {"n = 1 and a long trailing run", Container(1, std::vector<int>(5000, 0), 3000)},
      {"runs of rank 255", Container(256, longest)},
      {"runs of rank 255 and a cut code", Container(256, longest, 254)},
      {"random ranks below 64", Container(64, randomRanks(50000, 64))},
      {"random ranks below 256", Container(256, randomRanks(30000, 256))},
      {"a damaged code at the end of a long run", Container(20, {1, 2, 3, 40000, 0})},
      {"a damaged code among long ones",
       [&] {
         std::vector<int> ranks(300, 150);
         ranks.push_back(230);
         ranks.insert(ranks.end(), 300, 150);
         return Container(200, ranks);
       }()},
      {"compressed skewed bytes", Pack(SkewedBytes(200000, 256, 21))},
      {"compressed random bytes", Pack(RandomBytes(100000, 22))},
  };
  // A rank of n among valid codes, its end moved over every bit of a few words, deep enough
  // into the body for whole 64-byte pieces on both sides; with runs before it that start in
  // the word before or in the same word.
  for (std::size_t n : {1u, 3u, 17u, 40u, 62u, 63u, 64u, 100u}) {
    for (int shift = 0; shift < 140; shift += (n < 40 ? 1 : 3)) {
      std::vector<int> ranks = randomRanks(800, static_cast<int>(n));
      ranks.insert(ranks.end(), static_cast<std::size_t>(shift), 0);
      ranks.push_back(static_cast<int>(n));
      const std::vector<int> after = randomRanks(800, static_cast<int>(n));
      ranks.insert(ranks.end(), after.begin(), after.end());
      cases.push_back({"rank n = " + std::to_string(n) + " after " + std::to_string(shift),
                       Container(n, ranks)});
    }
  }
  // A damaged first code of a word among short codes, where nearly every word holds an end,
  // with tables of more than 128 entries: ranks of n and more, up to beyond 255.
  for (std::size_t n : {130u, 256u}) {
    for (int shift = 0; shift < 200; shift += 7) {
      std::vector<int> ranks = randomRanks(3000, 12);
      ranks.insert(ranks.end(), static_cast<std::size_t>(shift % 64), 0);
      ranks.push_back(static_cast<int>(n) + shift);
      const std::vector<int> after = randomRanks(3000, 12);
      ranks.insert(ranks.end(), after.begin(), after.end());
      cases.push_back({"rank " + std::to_string(n + static_cast<std::size_t>(shift)) + " of " +
                           std::to_string(n) + " among short codes",
                       Container(n, ranks)});
    }
  }
  // A short damaged code behind a valid one, both just before a long run, so that few codes
  // end in the 64 bytes that hold them: moved over every bit of a piece.
  for (int shift = 0; shift < 512; ++shift) {
    std::vector<int> ranks(800, 2);
    ranks.insert(ranks.end(), static_cast<std::size_t>(shift), 0);
    for (const int r : {0, 10, 700}) ranks.push_back(r);
    const std::vector<int> after = randomRanks(200, 3);
    ranks.insert(ranks.end(), after.begin(), after.end());
    cases.push_back(
        {"rank 10 of 3 before a long run, after " + std::to_string(shift), Container(3, ranks)});
  }
  // Bursts of 0 to 24 short codes between long ones, so that words of every count of ends
  // up to 24 follow one another: the sparse decoder takes a word's codes past its fourth (or
  // eighth) in a second pass and keeps the bytes behind the word. Tables of each kind of
  // decoder; some bodies with a rank of n placed in a burst.
  for (std::size_t n : {40u, 100u, 256u}) {
    for (int damage = -1; damage < 24; damage += 5) {
      std::vector<int> ranks;
      for (int group = 0; group < 2500; ++group) {
        ranks.push_back(static_cast<int>(n / 2 + rng() % (n / 2)));
        const auto burst = static_cast<int>(rng() % 25);
        for (int k = 0; k < burst; ++k) ranks.push_back(static_cast<int>(rng() % 3));
        if (group == 2000 && damage >= 0) {
          ranks.insert(ranks.end(), static_cast<std::size_t>(damage), 1);
          ranks.push_back(static_cast<int>(n));
          ranks.push_back(0);
        }
      }
      cases.push_back({"bursts of short codes, n = " + std::to_string(n) + ", rank n after " +
                           std::to_string(damage),
                       Container(n, ranks)});
    }
  }
  // A few bodies cut at every length near a block's end and elsewhere.
  const Bytes whole = Container(256, every);
  for (std::size_t len : {std::size_t{6}, std::size_t{262}, std::size_t{300}, whole.size() - 1}) {
    cases.push_back({"cut to " + std::to_string(len), Bytes(whole.begin(), whole.begin() + len)});
  }
  // (The decoder reads the body 128 KiB at a time.)
  std::vector<int> longer = longest;
  longer.insert(longer.end(), longest.begin(), longest.end());
  const Bytes runs = Container(256, longer);
  for (std::size_t len = 262 + 128 * 1024 - 70; len < 262 + 128 * 1024 + 70; ++len) {
    cases.push_back(
        {"runs cut to " + std::to_string(len), Bytes(runs.begin(), runs.begin() + len)});
  }
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    const Bytes tail = RandomBytes(seed % 6 == 0 ? 70000 : seed * 37, seed);
    cases.push_back({"random bytes " + std::to_string(seed), Concat(Hex("68 75 66 1A 00"), tail)});
  }

  const auto decode = DecodeWith;
  // The generic decoder itself on the hand-made bodies: the damaged codes stop it, and the
  // others decode to their table entries.
  // (Their tables are not in the order of the counts, which is reported once they are decoded.)
  const auto [bytes, ok, detail, progress] = decode(HufDecoder::Generic, cases[2].container);
  ASSERT_EQ(detail, "the symbol table's order does not match how often the body codes its values");
  ASSERT_EQ(bytes.size(), every.size());
  for (std::size_t i = 0; i < every.size(); ++i) ASSERT_EQ(bytes[i], every[i] ^ 0x5A) << i;
  const auto damaged = decode(HufDecoder::Generic, cases[10].container);
  EXPECT_EQ(ToHex(std::get<0>(damaged)), "5B 58 59");
  EXPECT_EQ(std::get<2>(damaged), "a code's rank lies beyond the symbol table");

  int compared = 0;
  for (const auto& [decoder, choice] : kBuilds) {
    if (!HufDecoderAvailable(decoder)) continue;
    const StretchChoice chosen(choice);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", decoder " + std::to_string(static_cast<int>(decoder)) + "." +
                   std::to_string(static_cast<int>(choice)));
      const auto expected = decode(HufDecoder::Generic, c.container);
      const auto got = decode(decoder, c.container);
      ASSERT_EQ(std::get<0>(got), std::get<0>(expected));
      EXPECT_EQ(std::get<1>(got), std::get<1>(expected));
      EXPECT_EQ(std::get<2>(got), std::get<2>(expected));
      // Damage stops the count wherever the build had read up to; a whole body counts alike.
      if (std::get<1>(expected)) {
        EXPECT_EQ(std::get<3>(got), std::get<3>(expected));
      }
      ++compared;
    }
  }
  if (compared == 0) GTEST_SKIP() << "this processor runs only the generic decoder";
}

// The decoder reads the body in place, piece by piece as the input lends it (64 KiB pieces of a
// memory stream, the first one short by the header and table), and decodes the codes across
// two pieces from a copy of their bytes there: damage and cuts on both sides of a border, and
// over the copy's stretches, come out as the generic decoder's, which stops at the exact code.
TEST(Huf, PieceBordersAgree) {
  constexpr std::size_t n = 40;
  constexpr std::size_t border = 64 * 1024 - 6 - n;  // the first border, in body bytes
  std::mt19937 rng(5);
  // Random valid codes up to bit `at` of the body, exactly; there a rank-n code, if `damage`;
  // then more valid codes up to about 72 KiB of body.
  const auto body = [&](std::size_t at, bool damage, std::vector<int>& before) {
    before.clear();
    std::size_t bits = 0;
    while (bits + 2 * n < at) {
      before.push_back(static_cast<int>(rng() % n));
      bits += static_cast<std::size_t>(before.back()) + 1;
    }
    for (; bits < at; ++bits) before.push_back(0);
    std::vector<int> ranks = before;
    if (damage) ranks.push_back(static_cast<int>(n));
    while (bits < 8 * (border + 8 * 1024)) {
      ranks.push_back(static_cast<int>(rng() % n));
      bits += static_cast<std::size_t>(ranks.back()) + 1;
    }
    return Container(n, ranks);
  };
  const auto compare = [](const Bytes& container, const std::string& name) {
    SCOPED_TRACE(name);
    const auto expected = DecodeWith(HufDecoder::Generic, container);
    for (const auto& [decoder, choice] : kBuilds) {
      if (!HufDecoderAvailable(decoder)) continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(decoder)) + "." +
                   std::to_string(static_cast<int>(choice)));
      const StretchChoice chosen(choice);
      const auto got = DecodeWith(decoder, container);
      ASSERT_EQ(std::get<0>(got), std::get<0>(expected));
      ASSERT_EQ(std::get<2>(got), std::get<2>(expected));
    }
  };
  std::vector<std::size_t> ends;  // bits where the damaged code starts
  for (std::size_t bit = 8 * border - 80; bit < 8 * border + 80; ++bit) ends.push_back(bit);
  for (std::size_t bit = 8 * (border - 1100); bit < 8 * (border + 3300); bit += 61) {
    ends.push_back(bit);
  }
  std::vector<int> before;
  for (const std::size_t at : ends) {
    const Bytes container = body(at, true, before);
    const auto [bytes, ok, detail, progress] = DecodeWith(HufDecoder::Generic, container);
    ASSERT_EQ(detail, "a code's rank lies beyond the symbol table") << at;
    ASSERT_EQ(bytes.size(), before.size()) << at;
    for (std::size_t i = 0; i < before.size(); ++i) {
      ASSERT_EQ(bytes[i], before[i] ^ 0x5A) << at << " " << i;
    }
    compare(container, "damage at bit " + std::to_string(at));
  }
  // Cut at every length near the border and near the ends of the copy's stretches.
  const Bytes whole = body(0, false, before);
  for (const std::size_t from : {border, border + 1040, border + 2064, border + 3088}) {
    for (std::size_t len = from + 6 + n - 24; len < from + 6 + n + 24; ++len) {
      compare(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len)),
              "cut to " + std::to_string(len));
    }
  }
  compare(whole, "whole");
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
