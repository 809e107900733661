// VBC codec: worked examples, class boundaries, the fill count, round trips and cut bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "codecs/vbc.h"
#include "platform/stream.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Pack(const Bytes& input) {
  return Compress(ContainerKind::Vbc, input);
}

Bytes Unpack(const Bytes& container) {
  CodecResult result;
  Bytes decoded = Decompress(ContainerKind::Vbc, container, &result);
  EXPECT_TRUE(result.IsOk()) << result.Detail;
  return decoded;
}

// What the decoder makes of bytes that no writer gave, damage or not.
Bytes UnpackAnyway(const Bytes& container) {
  return Decompress(ContainerKind::Vbc, container);
}

const Bytes kBoundaries = Hex("07 08 0F 10 1F 20 2F 30 3F 40 7F 80 FF");

// Body bytes per stretch of the two-thread decoder short enough for small test bodies.
constexpr std::size_t kShortStretch = 96 * 1024;
// Long enough for each half of a stretch to be decoded in several regions.
constexpr std::size_t kLongStretch = 640 * 1024;

TEST(Vbc, WorkedExamples) {
  const struct {
    const char* name;
    Bytes input;
    const char* fill;
    const char* body;
  } cases[] = {
      {"empty", {}, "00", ""},
      {"repeats", Hex("41 41 41 42"), "00", "C0 81 82"},
      {"every class boundary", kBoundaries, "06", "3D 05 D8 3F 81 3E 85 FC 06 FF 80 FF FF"},
      {"a first 00 repeats the starting byte", Hex("00"), "05", "1F"},
      {"class 1", Hex("05"), "02", "37"},
      {"two 00", Hex("00 00"), "02", "03"},
      {"eight 00", Bytes(8, 0x00), "00", "00 00 00"},
      {"a repeat in the last three bits", Hex("80 80 80"), "00", "E0 00"},
      {"00 after another byte is class 1", Hex("41 00"), "01", "C0 91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes container = Pack(c.input);
    EXPECT_EQ(ToHex(container), ToHex(Hex(std::string("76 62 63 1A ") + c.fill + " 00 " + c.body)));
    EXPECT_EQ(Unpack(container), c.input);
  }
}

TEST(Vbc, ClassBoundaries) {
  const struct {
    std::uint8_t value;
    int cls;
  } cases[] = {{0x00, 1}, {0x07, 1}, {0x08, 2}, {0x0F, 2}, {0x10, 3}, {0x1F, 3}, {0x20, 4},
               {0x2F, 4}, {0x30, 5}, {0x3F, 5}, {0x40, 6}, {0x7F, 6}, {0x80, 7}, {0xFF, 7}};
  for (const auto& c : cases) EXPECT_EQ(VbcClassOf(c.value), c.cls) << int{c.value};
  // Each class's value field holds exactly its range.
  for (int c = 1; c < 8; ++c) {
    EXPECT_EQ(VbcClassBounds[c].Upper - VbcClassBounds[c].Lower + 1, 1 << VbcValueWidths[c]);
  }
}

TEST(Vbc, HighBytesWithoutRepeatsGrowByAQuarter) {
  Bytes input;
  for (int i = 0; i < 4000; ++i) input.push_back(static_cast<std::uint8_t>(0x80 + i % 128));
  const Bytes container = Pack(input);
  EXPECT_EQ(container.size(), 6 + input.size() * 10 / 8);
  EXPECT_EQ(container[4], 0x00);
}

TEST(Vbc, RoundTrips) {
  Bytes runs;
  for (int i = 0; i < 300; ++i)
    runs.insert(runs.end(), 1 + i % 17, static_cast<std::uint8_t>(i * 37));
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"random", RandomBytes(300000, 2)},
      {"skewed", SkewedBytes(300000, 100, 3)},
      {"zeros", Bytes(100003, 0x00)},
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

// The container that coding one byte at a time, bit by bit, gives.
Bytes OneByteAtATime(const Bytes& input) {
  Bytes body;
  std::uint32_t acc = 0;
  int pending = 0;
  const auto put = [&](std::uint32_t bits, int width) {
    for (int k = width - 1; k >= 0; --k) {
      acc = acc << 1 | ((bits >> k) & 1);
      if (++pending == 8) {
        body.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        pending = 0;
      }
    }
  };
  std::uint8_t previous = 0x00;
  for (const std::uint8_t b : input) {
    const int c = b == previous ? 0 : VbcClassOf(b);
    put(static_cast<std::uint32_t>(c), 3);
    if (c != 0) put(b - VbcClassBounds[c].Lower, VbcValueWidths[c]);
    previous = b;
  }
  const int fill = pending == 0 ? 0 : 8 - pending;
  if (fill > 0) put((1u << fill) - 1, fill);
  return Concat(Hex("76 62 63 1A"), Concat(Bytes{static_cast<std::uint8_t>(fill), 0x00}, body));
}

TEST(Vbc, CodesAreThoseOfCodingOneByteAtATime) {
  // Runs whose repeats cross every boundary that the coder works in: groups of 32 bytes, the
  // 1024 between progress steps and the 64 KiB of one read.
  Bytes runs;
  for (int i = 0; runs.size() < 300000; ++i) {
    runs.insert(runs.end(), static_cast<std::size_t>(1 + i * 7 % 61),
                static_cast<std::uint8_t>(i * 37));
  }
  Bytes straddles = SkewedBytes(200000, 256, 6);
  for (std::size_t at : {31u, 32u, 1023u, 1024u, 65535u, 65536u, 131071u}) {
    straddles[at - 1] = straddles[at] = straddles[at + 1] = 0x9C;
  }
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"runs", runs},
      {"repeats astride the boundaries", straddles},
      {"random, not a multiple of 32", RandomBytes(70001, 5)},
      {"every value twice",
       [] {
         Bytes b;
         for (int v = 0; v < 256; ++v) b.insert(b.end(), 2, static_cast<std::uint8_t>(v));
         return b;
       }()},
  };
  // Both ways the processor may take: the vector paths, where it has one, and the plain one.
  for (const bool wide : {true, false}) {
    VbcUseWideEncoder(wide);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (wide ? ", vector path" : ", plain path"));
      EXPECT_EQ(ToHex(Pack(c.input)), ToHex(OneByteAtATime(c.input)));
    }
    // Lengths about the vector coder's groups of 32 and the 1024 bytes between progress steps,
    // every class and repeats among them.
    const Bytes mixed = SkewedBytes(2100, 256, 7);
    for (const std::size_t n :
         {1u, 31u, 32u, 33u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 1056u, 2100u}) {
      SCOPED_TRACE(std::to_string(n) + " bytes" + (wide ? ", vector path" : ", plain path"));
      const Bytes input(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(ToHex(Pack(input)), ToHex(OneByteAtATime(input)));
    }
  }
  VbcUseWideEncoder(true);
}

// The coder takes its input where a stream lends it: repeats across a piece's end, at every
// offset from the vector coder's groups, code as from one piece.
TEST(Vbc, InputLentInPiecesCodesAsOne) {
  TempDir dir;
  Bytes input;
  for (int i = 0; input.size() < 20000; ++i) {
    input.insert(input.end(), static_cast<std::size_t>(1 + i * 5 % 41),
                 static_cast<std::uint8_t>(i * 37));
  }
  WriteFile(dir / "plain", input);
  const Bytes expected = OneByteAtATime(input);
  for (const bool wide : {true, false}) {
    VbcUseWideEncoder(wide);
    for (const std::size_t piece : {1u, 7u, 31u, 32u, 33u, 100u, 4097u}) {
      SCOPED_TRACE(std::to_string(piece) + (wide ? ", vector path" : ", plain path"));
      ByteStream in;
      ASSERT_TRUE(in.OpenRead(dir / "plain"));
      in.SetReadAhead(2, piece);
      ByteStream out = ByteStream::MemorySink();
      ASSERT_TRUE(VbcCompress(in, out).IsOk());
      out.Close();
      EXPECT_EQ(ToHex(out.Bytes()), ToHex(expected));
    }
  }
  VbcUseWideEncoder(true);
}

TEST(Vbc, ProgressCountsInputBytesThenBodyBytes) {
  const Bytes input = SkewedBytes(100000, 200, 4);
  const Bytes container = Pack(input);
  EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(input.size()));
  Unpack(container);
  EXPECT_EQ(ProgressDone.load(), static_cast<std::int64_t>(container.size() - 6));
}

// A cut body decodes every code that lies wholly inside it and stops at the first that does
// not, and reports the cut; a cut header leaves no body at all.
TEST(Vbc, CutContainersDecodeTheirWholeCodes) {
  const Bytes container = Pack(kBoundaries);
  // Where each code of the boundary example ends, in bits from the start of the body.
  const std::size_t ends[] = {6, 12, 18, 25, 32, 39, 46, 53, 60, 69, 78, 88, 98};
  for (std::size_t len = 0; len <= container.size(); ++len) {
    SCOPED_TRACE(len);
    const std::size_t bodyBits = len > 6 ? (len - 6) * 8 : 0;
    const auto whole = static_cast<std::size_t>(
        std::upper_bound(std::begin(ends), std::end(ends), bodyBits) - std::begin(ends));
    CodecResult result;
    EXPECT_EQ(
        Decompress(ContainerKind::Vbc, Bytes(container.begin(), container.begin() + len), &result),
        Bytes(kBoundaries.begin(), kBoundaries.begin() + whole));
    // The bits after the last whole code are never the six fill bits of the whole body.
    EXPECT_EQ(result.IsOk(), len == container.size()) << result.Detail;
  }
}

// The bytes that reading a container's body one bit at a time gives.
Bytes OneBitAtATime(const Bytes& container) {
  Bytes decoded;
  const std::size_t bits = container.size() > 6 ? (container.size() - 6) * 8 : 0;
  std::size_t at = 0;
  const auto take = [&](int width) {
    std::uint32_t v = 0;
    for (int k = 0; k < width; ++k, ++at)
      v = v << 1 | ((container[6 + at / 8] >> (7 - at % 8)) & 1);
    return v;
  };
  std::uint8_t previous = 0x00;
  while (at + 3 <= bits) {
    const auto c = static_cast<int>(take(3));
    if (c != 0) {
      if (at + VbcValueWidths[c] > bits) break;
      previous = static_cast<std::uint8_t>(VbcClassBounds[c].Lower + take(VbcValueWidths[c]));
    }
    decoded.push_back(previous);
  }
  return decoded;
}

TEST(Vbc, BodiesDecodeAsReadOneBitAtATime) {
  // Blocks of the body are decoded in stretches side by side: bodies where the stretches'
  // codes meet at once, late, never (equal 3-bit repeats seen from a shifted start), or meet
  // amid repeats whose byte comes from before the meeting; runs of repeats longer than one
  // word, which are taken a word at a time.
  Bytes repeats;
  for (int i = 0; repeats.size() < 400000; ++i) {
    repeats.insert(repeats.end(), static_cast<std::size_t>(1 + i * 13 % 97),
                   static_cast<std::uint8_t>(i * 41));
  }
  Bytes patches = RandomBytes(150000, 12);
  for (std::size_t at = 0; at + 3000 < patches.size(); at += 7919) {
    std::fill_n(patches.begin() + static_cast<std::ptrdiff_t>(at), 3000, 0x00);
  }
  // Codes of ten bits only: the lanes reach the ends of their stretches the soonest.
  Bytes high(200000);
  for (std::size_t i = 0; i < high.size(); ++i) {
    high[i] = static_cast<std::uint8_t>(0x80 | (i * 37 % 128));
  }
  const struct {
    const char* name;
    Bytes container;
  } cases[] = {
      {"random bits", Concat(Hex("76 62 63 1A 00 00"), RandomBytes(200003, 11))},
      {"zero bits: repeats", Concat(Hex("76 62 63 1A 00 00"), Bytes(150001, 0x00))},
      {"coded runs", Pack(repeats)},
      {"random bits with stretches of zeros", Concat(Hex("76 62 63 1A 00 00"), patches)},
      {"coded text", Pack(SkewedBytes(300000, 90, 13))},
      {"ten-bit codes", Pack(high)},
      {"long random bits", Concat(Hex("76 62 63 1A 00 00"), RandomBytes(1400001, 14))},
      {"long coded text", Pack(SkewedBytes(1800000, 90, 15))},
  };
  // Both ways the processor may take: the vector path, where it has one, and the plain one;
  // each on one thread and in stretches short enough that these bodies go by two threads.
  const struct {
    bool threads;
    std::size_t stretch;
  } modes[] = {{false, kShortStretch}, {true, kShortStretch}, {true, kLongStretch}};
  for (const bool wide : {true, false}) {
    for (const auto& mode : modes) {
      VbcUseWideDecoder(wide);
      VbcUseDecoderThread(mode.threads, mode.stretch);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (wide ? ", vector path" : ", plain path") +
                     (mode.threads ? ", two threads, stretch " + std::to_string(mode.stretch)
                                   : ", one thread"));
        const Bytes decoded = UnpackAnyway(c.container);
        EXPECT_TRUE(decoded == OneBitAtATime(c.container));
      }
    }
  }
  VbcUseWideDecoder(true);
  VbcUseDecoderThread(true);
}

// Bodies cut or damaged anywhere, and so ending or changing anywhere relative to the two
// threads' halves and the lanes and rows inside them, decode and report as on one thread.
TEST(Vbc, TwoThreadsDecodeAsOne) {
  const Bytes text = Pack(SkewedBytes(400000, 90, 21));
  const Bytes random = Concat(Hex("76 62 63 1A 00 00"), RandomBytes(2 * kShortStretch + 4000, 22));
  std::vector<std::pair<std::string, Bytes>> bodies;
  for (std::size_t len = 2 * kShortStretch + 6; len < random.size(); len += 97) {
    bodies.emplace_back("random, cut to " + std::to_string(len),
                        Bytes(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(len)));
  }
  for (std::size_t len = text.size() - 40; len <= text.size(); ++len) {
    bodies.emplace_back("text, cut to " + std::to_string(len),
                        Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(len)));
  }
  for (std::size_t at = 6; at < text.size(); at += 4099) {
    Bytes damaged = text;
    damaged[at] ^= 0x5A;
    damaged[at + 1] = 0x00;  // a few repeats where a half or a lane may begin
    bodies.emplace_back("text, damaged at " + std::to_string(at), damaged);
  }
  for (const bool wide : {true, false}) {
    VbcUseWideDecoder(wide);
    for (const auto& [name, container] : bodies) {
      SCOPED_TRACE(name + (wide ? ", vector path" : ", plain path"));
      CodecResult one, two;
      VbcUseDecoderThread(false);
      const Bytes alone = Decompress(ContainerKind::Vbc, container, &one);
      VbcUseDecoderThread(true, kShortStretch);
      const Bytes paired = Decompress(ContainerKind::Vbc, container, &two);
      EXPECT_TRUE(paired == alone);
      EXPECT_TRUE(alone == OneBitAtATime(container));
      EXPECT_EQ(two.IsOk(), one.IsOk());
      EXPECT_EQ(two.Detail, one.Detail);
    }
  }
  VbcUseWideDecoder(true);
  VbcUseDecoderThread(true);
}

// Bodies of one pattern over and over, a byte and then `repeats` copies of it (two bytes in
// turn), after prefixes of many lengths: wherever a half or a lane begins in the pattern, the
// true decoding meets its codes a different number of codes in (inside a run of repeats they
// never line up until the run ends), and takes its bytes from there on.
TEST(Vbc, HalvesMeetAnywhereInRunsOfRepeats) {
  for (const bool wide : {true, false}) {
    VbcUseWideDecoder(wide);
    VbcUseDecoderThread(true, kShortStretch);
    for (std::size_t repeats = 0; repeats <= 16; repeats += repeats < 8 ? 1 : 2) {
      const std::size_t periodBits = 2 * (10 + 3 * repeats);
      Bytes pattern;
      while (pattern.size() * periodBits < (2 * kShortStretch + 2000) * 8 * 2 * (repeats + 1)) {
        for (const std::uint8_t b : {0xA5, 0xC3}) pattern.insert(pattern.end(), repeats + 1, b);
      }
      for (std::size_t prefix = 0; prefix <= periodBits; prefix += 3) {
        SCOPED_TRACE(std::to_string(repeats) + " repeats after " + std::to_string(prefix) +
                     " bytes" + (wide ? ", vector path" : ", plain path"));
        Bytes input(prefix, 0x81);
        for (std::size_t i = 1; i < prefix; i += 2) input[i] = 0x82;
        input.insert(input.end(), pattern.begin(), pattern.end());
        EXPECT_TRUE(Unpack(Pack(input)) == input);
      }
    }
  }
  VbcUseWideDecoder(true);
  VbcUseDecoderThread(true);
}

// A stream that lends its bytes in views of any length (a file read ahead in pieces of that
// length): codes that run from one view into the next, views shorter than a code and views
// that end inside the fill bits decode and report as from one buffer.
TEST(Vbc, ViewsOfAnyLengthDecodeAsOne) {
  TempDir dir;
  const Bytes text = Pack(SkewedBytes(2 * kShortStretch + 30000, 90, 23));
  const Bytes cut(text.begin(), text.end() - 1);
  Bytes damaged = text;
  damaged[text.size() / 2] ^= 0x21;
  const Bytes shortText = Pack(SkewedBytes(3000, 200, 24));
  const Bytes random = Pack(RandomBytes(2 * kShortStretch + 5000, 25));
  const struct {
    const char* name;
    const Bytes& container;
    std::vector<std::size_t> views;
  } cases[] = {
      {"short text", shortText, {1, 2, 7, 9, 127, 128, 129, 300, 1001}},
      {"text", text, {127, 129, 4099, 40001, kShortStretch - 1, kShortStretch + 7}},
      {"text without its last byte", cut, {129, 40001, kShortStretch + 7}},
      {"damaged text", damaged, {131, 65537}},
      {"random", random, {128, 4099, 70001, 3 * kShortStretch}},
  };
  for (const bool wide : {true, false}) {
    for (const bool threads : {false, true}) {
      VbcUseWideDecoder(wide);
      VbcUseDecoderThread(threads, kShortStretch);
      for (const auto& c : cases) {
        CodecResult whole;
        const Bytes expected = Decompress(ContainerKind::Vbc, c.container, &whole);
        WriteFile(dir / "in", c.container);
        for (const std::size_t view : c.views) {
          SCOPED_TRACE(std::string(c.name) + " in views of " + std::to_string(view) +
                       (wide ? ", vector path" : ", plain path") +
                       (threads ? ", two threads" : ", one thread"));
          platform::ByteStream in;
          ASSERT_TRUE(in.OpenRead(dir / "in"));
          in.SetReadAhead(2, view);
          platform::ByteStream out = platform::ByteStream::MemorySink();
          const CodecResult got = VbcDecompress(in, out);
          out.Close();
          EXPECT_TRUE(out.Bytes() == expected);
          EXPECT_EQ(got.IsOk(), whole.IsOk());
          EXPECT_EQ(got.Detail, whole.Detail);
        }
      }
    }
  }
  VbcUseWideDecoder(true);
  VbcUseDecoderThread(true);
}

TEST(Vbc, RandomBytesAfterTheTag) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    const Bytes container =
        Concat(Hex("76 62 63 1A"), RandomBytes(seed % 11 == 0 ? 4000 : seed % 200, seed));
    const Bytes decoded = UnpackAnyway(container);
    const std::size_t bodyBits = container.size() > 6 ? (container.size() - 6) * 8 : 0;
    EXPECT_LE(decoded.size() * 3, bodyBits) << seed;
    // Re-encoding can only shorten repeats that were coded as classes 1..7, so the codes of
    // the decoded bytes never take more bits than the body had.
    const Bytes again = Pack(decoded);
    EXPECT_LE((again.size() - 6) * 8 - again[4], bodyBits) << seed;
  }
}

class VbcPipeline : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(VbcPipeline, FillCountReachesTheFile) {
  WriteFile(dir_ / "plain", Hex("05"));
  ASSERT_EQ(RunPipeline(dir_ / "plain", dir_ / "packed", "4").Status, RunStatus::Done);
  EXPECT_EQ(ToHex(ReadFile(dir_ / "packed")), "76 62 63 1A 02 00 37");
  ASSERT_EQ(RunPipeline(dir_ / "packed", dir_ / "restored", "").Status, RunStatus::Done);
  EXPECT_EQ(ReadFile(dir_ / "restored"), Hex("05"));
}

}  // namespace
}  // namespace dc::test
