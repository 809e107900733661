// SW codec: window search, token layout, the window's limit, damaged containers, round trips
// and chains.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codecs/sw.h"
#include "pipeline/worker.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

// Every token list below follows these five bytes; an empty input gives them alone, with no token
// after.
const Bytes kHeader = Hex("73 77 1A 1A 00");

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A literal token is the marker 2D, a length byte and the bytes themselves. The length is cast to
// one byte, so a block must stay under 256 bytes; the callers here pass at most 24.
Bytes Literal(const Bytes& block) {
  return Concat({{0x2D, static_cast<std::uint8_t>(block.size())}, block});
}

// A match token has a fixed three bytes. The offset counts forward from the oldest live window
// byte, not back from the newest, so Match(0, 24) copies the 24 oldest bytes.
Bytes Match(int offset, int n) {
  return {0x2B, static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(n)};
}

// A 24-byte block of bytes that occur in no other block made by this function.
Bytes Distinct(int k) {
  // The cast keeps the low eight bits: k = 1 gives 24 to 47, k = 10 gives 240 to 255 and then 0 to
  // 7, and k = 24 gives 64 to 87. Whole blocks differ from each other for k from 0 to 31.
  Bytes b(24);
  for (int j = 0; j < 24; ++j) b[j] = static_cast<std::uint8_t>(k * 24 + j);
  return b;
}

// The lowest matching offset by plain comparison, for checking the search.
int PlainFind(const SwWindow& w, const std::uint8_t* block, int live, int n) {
  // The whole block has to end inside the live bytes: with 255 live and n = 24 the last offset
  // tried is 231. When n exceeds live the loop body never runs and the answer is -1.
  for (int i = 0; i + n <= live; ++i) {
    if (std::memcmp(w.data() + i, block, static_cast<std::size_t>(n)) == 0) return i;
  }
  return -1;
}

// Runs the test body with the 256-bit search on (where the processor has it) and off, and
// leaves it on.
class SwSearchPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SwUseVectorSearch(GetParam()); }
  // The switch outlives a single test, and TearDown also runs after a failed ASSERT, so a failure
  // on the plain path does not leave later tests on it.
  void TearDown() override { SwUseVectorSearch(true); }
};

INSTANTIATE_TEST_SUITE_P(Paths, SwSearchPaths, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Vector" : "Plain"; });

TEST_P(SwSearchPaths, SearchFindsTheLowestOffsetInsideTheLiveBytes) {
  // The fixed seed makes each run draw the same rounds, so the round number in a failure message
  // is enough to find the case again.
  std::mt19937 rng(11);
  for (int round = 0; round < 50000; ++round) {
    // Every fourth round a whole block in a full window, as most of the encoder's searches.
    const bool full = round % 4 == 0;
    const int live = full ? kSwWindowLimit : static_cast<int>(rng() % 256);
    const int n = full ? kSwBlockSize : 1 + static_cast<int>(rng() % 24);
    // With an alphabet of 1 the window and the block are all zeros: the answer is then 0 when the
    // block fits in the live bytes and -1 when it does not.
    const int alphabet = 1 + static_cast<int>(rng() % 3);  // few values: many near misses
    SwWindow w{};
    for (int i = 0; i < live; ++i) w[i] = static_cast<std::uint8_t>(rng() % alphabet);
    std::uint8_t block[24];
    // About half of the rounds that have room copy the block out of the window, so a match surely
    // exists. The test live >= n keeps the divisor at 1 or more, and the + 1 lets the last
    // possible offset be drawn.
    if (live >= n && rng() % 2) {
      std::memcpy(block, w.data() + rng() % (live - n + 1), static_cast<std::size_t>(n));
    } else {
      // Also blocks of zeros, which the zero bytes past the live ones must not match.
      for (int j = 0; j < n; ++j) block[j] = static_cast<std::uint8_t>(rng() % alphabet);
    }
    ASSERT_EQ(SwFindBlock(w, block, live, n), PlainFind(w, block, live, n))
        << "live " << live << " n " << n << " round " << round;
  }
}

TEST_P(SwSearchPaths, OnlyMatchAtEachOffsetOfAFullWindowIsFound) {
  // Distinct window bytes, the block copied from one offset: every offset of each group of 32
  // and 64, and the last one, is the answer once; with one byte set to the value that the
  // window lacks, it is found nowhere.
  SwWindow w{};
  // Since 7 is odd, 255 consecutive values of i give 255 different bytes. The one value left out
  // is that of i = 255: 255 * 7 + 3 = 1788, which is 252 in a byte.
  for (int i = 0; i < kSwWindowLimit; ++i) w[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (int n : {1, 3, 4, 23, 24}) {
    for (int at = 0; at + n <= kSwWindowLimit; ++at) {
      std::uint8_t block[24];
      std::memcpy(block, w.data() + at, static_cast<std::size_t>(n));
      ASSERT_EQ(SwFindBlock(w, block, kSwWindowLimit, n), at) << "n " << n;
      // One live byte fewer cuts off the end of the only match. The bytes are still there in the
      // window, so a search that looks past the live count would wrongly return at.
      ASSERT_EQ(SwFindBlock(w, block, at + n - 1, n), -1) << "n " << n << " at " << at;
      block[n / 2] = static_cast<std::uint8_t>(kSwWindowLimit * 7 + 3);
      ASSERT_EQ(SwFindBlock(w, block, kSwWindowLimit, n), -1) << "n " << n << " at " << at;
    }
  }
}

TEST(Sw, EncoderPathsWriteTheSameContainer) {
  // Literal streaks that fill the window, matches after them, runs, near misses and a last
  // short block, over several of the encoder's input pieces.
  std::mt19937 rng(5);
  Bytes input;
  while (input.size() < 300000) {
    const int kind = static_cast<int>(rng() % 4);
    // Lengths run from 24 to 983 and are mostly no multiple of 24, so later pieces start at
    // shifting places within the encoder's blocks.
    const std::size_t length = 24 * (1 + rng() % 40) + rng() % 24;
    if (kind == 0) {
      const Bytes r = RandomBytes(length, static_cast<std::uint32_t>(rng()));
      input.insert(input.end(), r.begin(), r.end());
    } else if (kind == 1) {
      const Bytes r =
          SkewedBytes(length, 2 + static_cast<int>(rng() % 3), static_cast<std::uint32_t>(rng()));
      input.insert(input.end(), r.begin(), r.end());
    } else if (kind == 2) {
      input.insert(input.end(), length, static_cast<std::uint8_t>(rng() % 3));
    } else if (input.size() > 300) {
      // Bytes seen a little earlier, some with one byte changed.
      const std::size_t from = input.size() - 24 - rng() % 250;
      // The copy is needed because a vector may not insert a range of its own elements: growing it
      // would invalidate the iterators.
      const Bytes again(input.begin() + static_cast<std::ptrdiff_t>(from),
                        input.begin() + static_cast<std::ptrdiff_t>(from + 24));
      input.insert(input.end(), again.begin(), again.end());
      if (rng() % 2) input.back() ^= 1;
    }
  }
  // Leaves a last block of 13 bytes whatever the size was. 300000 is a multiple of 24 and would
  // grow by 13 zeros; a remainder of 20 would lose 7 bytes.
  input.resize(input.size() - input.size() % 24 + 13);
  SwUseVectorSearch(false);
  const Bytes plain = Compress(ContainerKind::Sw, input);
  SwUseVectorSearch(true);
  const Bytes vector = Compress(ContainerKind::Sw, input);
  EXPECT_TRUE(plain == vector);
  EXPECT_EQ(Decompress(ContainerKind::Sw, vector), input);
  EXPECT_LT(vector.size(), input.size());  // the matches were found
}

TEST(Sw, ContainersOfSmallInputs) {
  const Bytes a = Distinct(0);
  const Bytes b = Distinct(1);
  // The last 14 bytes of a and the first 10 of b make one block of 24. In the window a and b lie
  // next to each other, so it is found at offset 10, across the border of the two tokens.
  Bytes spanning(a.begin() + 10, a.end());
  spanning.insert(spanning.end(), b.begin(), b.begin() + 10);
  const struct {
    const char* name;
    Bytes input;
    Bytes tokens;
  } cases[] = {
      {"empty", {}, {}},
      {"one short block", Hex("41 42 43"), Hex("2D 03 41 42 43")},
      {"1000 bytes of one value", Bytes(1000, 0x55),
       [] {
         // 1000 = 41 * 24 + 16: one literal block, 40 whole matches and a match of 16. The offset
         // stays 0 because only the literal put bytes into the window.
         Bytes t = Literal(Bytes(24, 0x55));
         for (int k = 0; k < 40; ++k) t = Concat({t, Match(0, 24)});
         return Concat({t, Match(0, 16)});
       }()},
      {"match spanning two literal blocks", Concat({a, b, spanning}),
       Concat({Literal(a), Literal(b), Match(10, 24)})},
      {"lowest of two offsets", Concat({a, a, b, a}),
       Concat({Literal(a), Match(0, 24), Literal(b), Match(0, 24)})},
      {"short last block found", Concat({a, Bytes(a.begin() + 3, a.begin() + 9)}),
       Concat({Literal(a), Match(3, 6)})},
      {"short last block not found", Concat({a, Hex("41 42")}),
       Concat({Literal(a), Literal(Hex("41 42"))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes container = Compress(ContainerKind::Sw, c.input);
    EXPECT_EQ(ToHex(container), ToHex(Concat({kHeader, c.tokens})));
    CodecResult result;
    EXPECT_EQ(Decompress(ContainerKind::Sw, container, &result), c.input);
    EXPECT_TRUE(result.IsOk());
  }
  // 5 header bytes, 26 for the literal token and 41 matches of 3 bytes: 5 + 26 + 123 = 154.
  EXPECT_EQ(Compress(ContainerKind::Sw, Bytes(1000, 0x55)).size(), 154u);
}

TEST(Sw, OnlyTheLast255LiteralBytesAreSearched) {
  // Eleven distinct literal blocks fill 264 bytes: the window keeps the last 255, so the first
  // 9 bytes have dropped out and the live bytes start at byte 9 of the first block.
  Bytes eleven;
  for (int k = 0; k < 11; ++k) eleven = Concat({eleven, Distinct(k)});
  const Bytes a = Distinct(0);
  // Ten blocks make 240 bytes, still under the limit of 255, so a lies whole at offset 0 when it
  // comes again.
  const Bytes blocks9 = Bytes(eleven.begin(), eleven.begin() + 10 * 24);  // a and 9 others
  // After all eleven blocks the newest one starts at 255 - 24 = 231 and the last five bytes at
  // 250. Those five are the values 3 to 7, which the first block also had, but there they are
  // among the nine dropped bytes. In the refresh case the second a is a match and adds nothing, so
  // the ten blocks after it push out the start of the first a.
  const struct {
    const char* name;
    Bytes input;
    Bytes lastToken;
  } cases[] = {
      {"first block still whole in the window", Concat({blocks9, a}), Match(0, 24)},
      {"first block partly dropped", Concat({eleven, a}), Literal(a)},
      {"a match token does not refresh the window",
       Concat({a, a, Bytes(eleven.begin() + 24, eleven.end()), a}), Literal(a)},
      {"oldest bytes still live", Concat({eleven, Bytes(eleven.begin() + 9, eleven.begin() + 33)}),
       Match(0, 24)},
      {"one byte older has dropped",
       Concat({eleven, Bytes(eleven.begin() + 8, eleven.begin() + 32)}),
       Literal(Bytes(eleven.begin() + 8, eleven.begin() + 32))},
      {"newest bytes at the window's end", Concat({eleven, Distinct(10)}), Match(231, 24)},
      {"short block ending at the last live byte",
       Concat({eleven, Bytes(eleven.end() - 5, eleven.end())}), Match(250, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes container = Compress(ContainerKind::Sw, c.input);
    // Without this check a container shorter than the token would put the iterator below before
    // its beginning.
    ASSERT_GE(container.size(), c.lastToken.size());
    EXPECT_EQ(ToHex(Bytes(container.end() - static_cast<std::ptrdiff_t>(c.lastToken.size()),
                          container.end())),
              ToHex(c.lastToken));
    EXPECT_EQ(Decompress(ContainerKind::Sw, container), c.input);
  }
}

TEST(Sw, RoundTrips) {
  // 100003 leaves a last block of 19 bytes, while 120000 divides evenly by 24.
  std::vector<Bytes> inputs = {RandomBytes(100003, 3), SkewedBytes(120000, 3, 4)};
  Bytes repetitive;
  const Bytes unit = RandomBytes(100, 9);
  for (int k = 0; k < 2000; ++k) {
    // Takes 50 to 100 bytes, never more than the unit has; the changing length moves each repeat
    // to another place within the blocks.
    repetitive.insert(repetitive.end(), unit.begin(), unit.begin() + 50 + k % 51);
  }
  inputs.push_back(repetitive);
  // Without the archive this adds nothing, and the test runs on the three generated inputs alone.
  for (const auto& file : CorpusFiles("cantrbry.tar.gz")) inputs.push_back(ReadFile(file));
  for (const auto& input : inputs) {
    const Bytes container = Compress(ContainerKind::Sw, input);
    EXPECT_EQ(Decompress(ContainerKind::Sw, container), input);
  }
}

TEST(Sw, DamagedContainersKeepWhatWasDecodedBefore) {
  Bytes fullWindow;  // eleven literal tokens leave 255 live window bytes
  Bytes fullWindowOut;
  for (int k = 0; k < 11; ++k) {
    fullWindow = Concat({fullWindow, Literal(Distinct(k))});
    fullWindowOut = Concat({fullWindowOut, Distinct(k)});
  }
  // These are window offsets 239 to 254. A match of 16 at 239 ends exactly at 255 and is valid;
  // the same match at 240 would need a byte 255, which is not live.
  const Bytes last16(fullWindowOut.end() - 16, fullWindowOut.end());
  // A bad token adds nothing to the output, not even the part that is there: the literal cut to 41
  // 42 decodes to no bytes. Only the last token may hold fewer than 24 bytes, so any token after a
  // shorter one is damage.
  const struct {
    const char* name;
    Bytes container;
    Bytes decoded;
    bool damaged;
  } cases[] = {
      {"no stream at all", {}, {}, true},
      {"cut inside the header", Hex("73 77 1A 1A"), {}, true},
      {"a lone marker", Hex("73 77 1A 1A 00 2D"), {}, true},
      {"literal cut short", Hex("73 77 1A 1A 00 2D 03 41 42"), {}, true},
      {"literal longer than a block", Concat({kHeader, Hex("2D 19"), Bytes(25, 0x41)}), {}, true},
      {"match cut short", Hex("73 77 1A 1A 00 2D 02 41 42 2B 00"), Hex("41 42"), true},
      {"match past the live bytes", Hex("73 77 1A 1A 00 2D 02 41 42 2B 00 03"), Hex("41 42"), true},
      {"match on an empty window", Hex("73 77 1A 1A 00 2B 00 01"), {}, true},
      {"match longer than a block", Hex("73 77 1A 1A 00 2D 02 41 42 2B 00 19"), Hex("41 42"), true},
      {"match at the last live byte", Concat({kHeader, Literal(Distinct(24)), Match(23, 1)}),
       Concat({Distinct(24), Bytes{Distinct(24)[23]}}), false},
      {"a short block before the last", Hex("73 77 1A 1A 00 2D 02 41 42 2B 01 01"), Hex("41 42"),
       true},
      {"a token with neither marker", Hex("73 77 1A 1A 00 2D 02 41 42 07 00 02"), Hex("41 42"),
       true},
      {"an empty match", Hex("73 77 1A 1A 00 2D 02 41 42 2B 00 00"), Hex("41 42"), true},
      {"an empty literal", Hex("73 77 1A 1A 00 2D 00"), {}, true},
      {"match at the end of a full window", Concat({kHeader, fullWindow, Match(239, 16)}),
       Concat({fullWindowOut, last16}), false},
      {"match one past a full window", Concat({kHeader, fullWindow, Match(240, 16)}), fullWindowOut,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecResult result;
    EXPECT_EQ(ToHex(Decompress(ContainerKind::Sw, c.container, &result)), ToHex(c.decoded));
    EXPECT_EQ(result.IsOk(), !c.damaged);
  }
}

TEST(Sw, EveryCutOfAContainerDecodesAPrefix) {
  Bytes input;
  const Bytes unit = SkewedBytes(60, 4, 5);
  // Takes 20 to 59 of the unit's 60 bytes, so the repeats fall at changing places within the
  // blocks.
  for (int k = 0; k < 40; ++k) input.insert(input.end(), unit.begin(), unit.begin() + 20 + k % 40);
  input.insert(input.end(), {1, 2, 3, 4, 5});
  const Bytes container = Compress(ContainerKind::Sw, input);
  for (std::size_t cut = 0; cut < container.size(); ++cut) {
    SCOPED_TRACE(cut);
    CodecResult result;
    const Bytes out =
        Decompress(ContainerKind::Sw, Bytes(container.begin(), container.begin() + cut), &result);
    // Has to stop the test before the comparison below, which reads as many bytes of the input as
    // were decoded.
    ASSERT_LE(out.size(), input.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
    // A cut inside the header is always an error. From 5 on a cut may fall between two tokens and
    // look like a complete container, so the result is not checked there.
    if (cut < 5) {
      EXPECT_FALSE(result.IsOk());
    }
  }
}

class SwPipeline : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pipeline's shared state outlives the test. TearDown runs before the fixture's members
    // are destroyed, so whatever Input still holds is released before dir_ removes its folder.
    SourceFile.Input.reset();
    SourceFile.Marker = 0;
  }
  TempDir dir_;
};

TEST_F(SwPipeline, ChainsWithOtherCodecsDecompressBack) {
  Bytes data;
  const Bytes unit = SkewedBytes(200, 20, 2);
  for (int k = 0; k < 400; ++k) data.insert(data.end(), unit.begin(), unit.begin() + 90 + k % 7);
  const Bytes noise = RandomBytes(20000, 12);
  data.insert(data.end(), noise.begin(), noise.end());
  for (const std::string chain : {"6", "66", "16", "61", "56", "65", "6526", "1652"}) {
    EXPECT_TRUE(ChainRoundTrip(dir_.Path(), data, chain)) << chain;
  }
}

TEST_F(SwPipeline, DamagedContainerEndsTheRunAndKeepsTheDecodedBytes) {
  // The first match is valid but adds nothing to the window, which stays at 24 live bytes. The
  // second needs 1 + 24 = 25 and is the damage; the literal and the first match have by then given
  // 48 bytes.
  WriteFile(dir_ / "bad", Concat({kHeader, Literal(Distinct(3)), Match(0, 24), Match(1, 24)}));
  const RunOutcome outcome = RunPipeline(dir_ / "bad", dir_ / "out", "");
  EXPECT_EQ(outcome.Status, RunStatus::Damaged);
  EXPECT_NE(outcome.Message.find("damaged container"), std::string::npos) << outcome.Message;
  EXPECT_EQ(ReadFile(dir_ / "out"), Concat({Distinct(3), Distinct(3)}));
}

}  // namespace
}  // namespace dc::test
