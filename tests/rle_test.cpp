// RLE codec: worked examples, marker handling, chunk borders, round trips.
#include <gtest/gtest.h>

#include "codecs/rle.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

const Bytes kHeader00 = Hex("72 6C 65 1A 00");

Bytes Repeat(std::uint8_t v, std::size_t n) {
  return Bytes(n, v);
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compresses with a given marker in SourceFile.Marker; restores the marker afterwards.
Bytes CompressWithMarker(std::uint8_t marker, const Bytes& input) {
  const std::uint8_t saved = SourceFile.Marker;
  SourceFile.Marker = marker;
  Bytes out = Compress(ContainerKind::Rle, input);
  SourceFile.Marker = saved;
  return out;
}

// Decoding sets the process-wide marker; every test starts from the fresh-process value.
class Rle : public ::testing::Test {
 protected:
  void SetUp() override { SourceFile.Marker = 0x00; }
  void TearDown() override { SourceFile.Marker = 0x00; }
};

struct Example {
  const char* name;
  Bytes input;
  Bytes body;
};

TEST_F(Rle, WorkedExamplesWithMarkerZero) {
  const Example examples[] = {
      {"empty", {}, {}},
      {"one", Hex("41"), Hex("41")},
      {"two", Hex("41 41"), Hex("41 41")},
      {"three", Hex("41 41 41"), Hex("00 03 41")},
      {"four then other", Hex("41 41 41 41 42"), Hex("00 04 41 42")},
      {"one marker", Hex("00"), Hex("00 00")},
      {"two markers", Hex("00 00"), Hex("00 02 00")},
      {"three markers", Hex("00 00 00"), Hex("00 03 00")},
      {"254", Repeat(0x41, 254), Hex("00 FE 41")},
      {"255", Repeat(0x41, 255), Hex("00 FE 41 41")},
      {"256", Repeat(0x41, 256), Hex("00 FE 41 41 41")},
      {"257", Repeat(0x41, 257), Hex("00 FE 41 00 03 41")},
      {"255 markers", Repeat(0x00, 255), Hex("00 FE 00 00 00")},
      {"256 markers", Repeat(0x00, 256), Hex("00 FE 00 00 02 00")},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.name);
    const Bytes container = CompressWithMarker(0x00, e.input);
    EXPECT_EQ(ToHex(container), ToHex(Concat(kHeader00, e.body)));
    EXPECT_EQ(Decompress(ContainerKind::Rle, container), e.input);
  }
}

TEST_F(Rle, MarkerFFExample) {
  EXPECT_EQ(ToHex(CompressWithMarker(0xFF, Hex("FF FF 41"))), "72 6C 65 1A FF FF 02 FF 41");
}

TEST_F(Rle, DecodingSetsTheMarkerForLaterCompressions) {
  const std::uint8_t saved = SourceFile.Marker;
  Decompress(ContainerKind::Rle, Hex("72 6C 65 1A FF 41"));
  EXPECT_EQ(SourceFile.Marker, 0xFF);
  EXPECT_EQ(ToHex(Compress(ContainerKind::Rle, Hex("FF FF 41"))), "72 6C 65 1A FF FF 02 FF 41");
  SourceFile.Marker = saved;
}

TEST_F(Rle, EveryMarkerRoundTripsAndNoCountEqualsTheMarker) {
  // Runs of every length up to 300 of the marker and of another byte.
  Bytes input;
  for (int n = 1; n <= 300; ++n) {
    input.insert(input.end(), n, static_cast<std::uint8_t>(n & 1 ? 7 : 9));
  }
  for (int m = 0; m < 256; ++m) {
    SCOPED_TRACE(m);
    Bytes data = input;
    for (int n = 1; n <= 300; ++n) data.insert(data.end(), n, static_cast<std::uint8_t>(m));
    const Bytes container = CompressWithMarker(static_cast<std::uint8_t>(m), data);
    ASSERT_EQ(container[4], m);
    // Walk the codes: after a marker, the next byte is either the marker (a literal marker) or
    // a count; a count must never equal the marker, or the decoder would misread it.
    for (std::size_t i = 5; i < container.size(); ++i) {
      if (container[i] != m) continue;
      ASSERT_LT(i + 1, container.size());
      if (container[i + 1] == m) {
        ++i;
      } else {
        i += 2;
      }
    }
    EXPECT_EQ(Decompress(ContainerKind::Rle, container), data);
  }
}

TEST_F(Rle, RunAcrossTheChunkBorderIsOneCode) {
  Bytes input = RandomBytes(4090, 3);
  for (auto& b : input) b = static_cast<std::uint8_t>(b | 1);  // no 0x00, no runs of 0x10
  for (std::size_t i = 1; i < input.size(); ++i) {
    if (input[i] == input[i - 1]) input[i] ^= 2;
  }
  input[input.size() - 1] = 0x11;
  input.insert(input.end(), 10, 0x10);  // bytes 4090..4099 span the 4096 border
  input.push_back(0x11);
  const Bytes container = Compress(ContainerKind::Rle, input);
  const Bytes tail(container.end() - 4, container.end());
  EXPECT_EQ(ToHex(tail), "00 0A 10 11");
  EXPECT_EQ(Decompress(ContainerKind::Rle, container), input);
}

TEST_F(Rle, RoundTripsRandomAndRunHeavyData) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const Bytes random = RandomBytes(100000, seed);
    EXPECT_EQ(Decompress(ContainerKind::Rle, Compress(ContainerKind::Rle, random)), random);
    Bytes runs;
    const Bytes lengths = RandomBytes(2000, seed + 10);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      runs.insert(runs.end(), lengths[i] + 1u, static_cast<std::uint8_t>(i % 3));
    }
    EXPECT_EQ(Decompress(ContainerKind::Rle, Compress(ContainerKind::Rle, runs)), runs);
  }
}

// The codes written byte by byte, as the format describes them: the model that the encoder's
// scans must agree with.
Bytes ModelCompress(const Bytes& input, std::uint8_t m) {
  Bytes out = {0x72, 0x6C, 0x65, 0x1A, m};
  const auto emit = [&](auto& self, int value, int count) -> void {
    if (count == 0 || value == kRleNoByte) return;
    if ((count >= 3 || (count == 2 && value == m)) && count == m) {
      self(self, value, count - 1);
      self(self, value, 1);
      return;
    }
    const auto v = static_cast<std::uint8_t>(value);
    if (count == 1 && v == m) {
      out.insert(out.end(), {m, m});
    } else if (count >= 3 || v == m) {
      out.insert(out.end(), {m, static_cast<std::uint8_t>(count), v});
    } else {
      out.insert(out.end(), static_cast<std::size_t>(count), v);
    }
  };
  int previous = kRleNoByte;
  int run = 0;
  for (const std::uint8_t x : input) {
    if (x == previous && run < kRleMaxRun) {
      ++run;
    } else {
      emit(emit, previous, run);
      previous = x;
      run = 1;
    }
  }
  emit(emit, previous, run);
  return out;
}

// Spans of distinct bytes, pairs, markers and runs of every length from 3 to 600, mixed at
// random, with the marker and its neighbours frequent; long enough to cross many pieces.
Bytes MixedRuns(std::uint8_t m, std::uint32_t seed) {
  const Bytes r = RandomBytes(400000, seed);
  Bytes data;
  std::size_t k = 0;
  while (k + 8 < r.size() && data.size() < 300000) {
    const std::uint8_t kind = r[k++] % 8;
    const auto value = static_cast<std::uint8_t>(r[k] % 4 == 0 ? m + r[k + 1] % 3 : r[k + 1]);
    k += 2;
    std::size_t length = 1;
    if (kind == 0) length = 3 + (r[k] | r[k + 1] << 8) % 598;  // a long run
    if (kind == 1) length = 1 + r[k] % 6;                      // a short run or pair
    if (kind <= 1) {
      data.insert(data.end(), length, value);
      k += 2;
      continue;
    }
    // A literal span: bytes that may repeat once, rarely more.
    const std::size_t span = 1 + r[k++] % 150;
    for (std::size_t j = 0; j < span && k < r.size(); ++j) data.push_back(r[k++]);
  }
  return data;
}

TEST_F(Rle, EncoderAgreesWithTheByteByByteModel) {
  for (const int m : {0x00, 0xFF, 0x03, 0x41}) {
    SCOPED_TRACE(m);
    const Bytes data = MixedRuns(static_cast<std::uint8_t>(m), static_cast<std::uint32_t>(m));
    const Bytes container = CompressWithMarker(static_cast<std::uint8_t>(m), data);
    ASSERT_EQ(container, ModelCompress(data, static_cast<std::uint8_t>(m)));
    EXPECT_EQ(Decompress(ContainerKind::Rle, container), data);
  }
  // A run of 100000 bytes goes through several pieces in one count.
  Bytes run = RandomBytes(70000, 9);
  run.insert(run.begin() + 1000, 100000, 0x41);
  EXPECT_EQ(CompressWithMarker(0x00, run), ModelCompress(run, 0x00));
}

// Runs the body once with the 256-bit paths allowed and once without (on a processor without
// them both take the same paths).
template <class Body>
void WithAndWithoutWidePaths(Body body) {
  struct Restore {
    ~Restore() { RleUseWideScans(true); }
  } restore;
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    RleUseWideScans(wide);
    body();
  }
}

TEST_F(Rle, EveryPathAgreesWithTheModelAtWindowEdges) {
  // Literal spans of every length up to 70 before runs of every length up to 70 of the marker
  // and of another byte, so that runs and markers start and end at every place in a 16- and
  // 32-byte window; the markers include counts equal to the marker (5, 0x20) and the run cut
  // into 253 + 1 (0xFE).
  for (const int m : {0x00, 0x05, 0x20, 0xFE, 0xFF}) {
    SCOPED_TRACE(m);
    const auto marker = static_cast<std::uint8_t>(m);
    Bytes data;
    for (int span = 0; span <= 70; ++span) {
      for (int length = 1; length <= 70; length += span % 3 + 1) {
        for (int k = 0; k < span; ++k) {
          auto b = static_cast<std::uint8_t>(0x40 + (k * 7 + span) % 61);
          if (k % 5 == 4) b = static_cast<std::uint8_t>(data.back());  // a pair now and then
          data.push_back(b == marker ? static_cast<std::uint8_t>(b + 1) : b);
        }
        const auto value = static_cast<std::uint8_t>(length % 2 ? marker : 0x30 + length % 4);
        if (!data.empty() && data.back() == value) data.push_back(0x3F);
        data.insert(data.end(), static_cast<std::size_t>(length), value);
      }
    }
    // Long runs of each kind, cut at 254 and carried across the encoder's pieces.
    for (const std::size_t length : {253, 254, 255, 508, 509, 70000}) {
      data.push_back(0x3F);
      data.insert(data.end(), length, marker);
      data.push_back(0x3E);
      data.insert(data.end(), length, 0x3D);
    }
    const Bytes expected = ModelCompress(data, marker);
    WithAndWithoutWidePaths([&] {
      const Bytes container = CompressWithMarker(marker, data);
      ASSERT_EQ(container, expected);
      EXPECT_EQ(Decompress(ContainerKind::Rle, container), data);
    });
  }
}

TEST_F(Rle, EveryPathAgreesWithTheModelOnMixedData) {
  for (const int m : {0x00, 0xFF, 0x03}) {
    SCOPED_TRACE(m);
    const auto marker = static_cast<std::uint8_t>(m);
    const Bytes data = MixedRuns(marker, static_cast<std::uint32_t>(m) + 100);
    const Bytes expected = ModelCompress(data, marker);
    WithAndWithoutWidePaths([&] {
      const Bytes container = CompressWithMarker(marker, data);
      ASSERT_EQ(container, expected);
      EXPECT_EQ(Decompress(ContainerKind::Rle, container), data);
    });
  }
}

TEST_F(Rle, DamagedBodiesDecodeUpToTheDamageAndSayWhat) {
  const struct {
    const char* container;
    const char* decoded;
    const char* damage;  // "" for none
  } cases[] = {
      {"72 6C 65 1A 00 41 00", "41", "cut short: the body ends right after a marker byte"},
      {"72 6C 65 1A 00 41 00 05", "41", "cut short: the body ends inside a run code"},
      {"72 6C 65 1A 00 41 00 00 00", "41 00",
       "cut short: the body ends right after a marker byte"},  // literal marker, lone marker
      {"72 6C 65 1A FF 41 FF 00 41 42", "41", "a run code has the count 0, which no writer gives"},
      {"72 6C 65 1A FF 41 FF 01 41", "41", "a run code has the count 1, which no writer gives"},
      {"72 6C 65 1A 00 41 00 02 41", "41", "a run code has the count 2, which no writer gives"},
      {"72 6C 65 1A 00 00 FF 41", "", "a run code has the count 255, which no writer gives"},
      {"72 6C 65 1A 00 41 00 02 00 42", "41 00 00 42", ""},
      {"72 6C 65 1A 00", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    CodecResult result;
    EXPECT_EQ(ToHex(Decompress(ContainerKind::Rle, Hex(c.container), &result)), c.decoded);
    EXPECT_EQ(result.Detail, c.damage);
  }
  // A run code that a piece boundary splits goes through the decoder's other path: pieces end
  // at 4096-byte chunks or at the input buffer's end (the body starts after the header).
  for (const std::size_t lead : {kRleChunk - 2, ByteStream::kBufferSize - 7}) {
    SCOPED_TRACE(lead);
    Bytes split = Concat(Concat(Hex("72 6C 65 1A 00"), Bytes(lead, 0x41)), Hex("00 01 41"));
    CodecResult result;
    EXPECT_EQ(Decompress(ContainerKind::Rle, split, &result), Bytes(lead, 0x41));
    EXPECT_EQ(result.Detail, "a run code has the count 1, which no writer gives");
    split.pop_back();
    EXPECT_EQ(Decompress(ContainerKind::Rle, split, &result), Bytes(lead, 0x41));
    EXPECT_EQ(result.Detail, "cut short: the body ends inside a run code");
    split.pop_back();
    EXPECT_EQ(Decompress(ContainerKind::Rle, split, &result), Bytes(lead, 0x41));
    EXPECT_EQ(result.Detail, "cut short: the body ends right after a marker byte");
  }
}

TEST_F(Rle, DamageAmidLongBodiesIsFoundOnEveryPath) {
  // A bad code after literals and runs, with bytes after it, so that the decoder's span loops
  // meet it at several places in their windows.
  const struct {
    const char* code;
    const char* damage;
  } cases[] = {
      {"00 01 41", "a run code has the count 1, which no writer gives"},
      {"00 02 41", "a run code has the count 2, which no writer gives"},
      {"00 FF 41", "a run code has the count 255, which no writer gives"},
  };
  for (const auto& c : cases) {
    for (const std::size_t lead : {0, 1, 31, 32, 33, 100, 4000}) {
      SCOPED_TRACE(std::string(c.code) + " after " + std::to_string(lead));
      Bytes lit = RandomBytes(lead, static_cast<std::uint32_t>(lead));
      for (auto& b : lit) b = static_cast<std::uint8_t>(b | 1);  // no marker 0
      Bytes body = Concat(Concat(lit, Hex("00 00 00 05 42")), Hex(c.code));
      body.insert(body.end(), 200, 0x43);
      const Bytes decoded = Concat(lit, Concat(Hex("00"), Repeat(0x42, 5)));
      WithAndWithoutWidePaths([&] {
        CodecResult result;
        EXPECT_EQ(Decompress(ContainerKind::Rle, Concat(kHeader00, body), &result), decoded);
        EXPECT_EQ(result.Detail, c.damage);
      });
    }
  }
}

TEST_F(Rle, NoOutputStreamWritesNothing) {
  ByteStream in = ByteStream::FromBytes(Hex("41 41 41"));
  SourceFileRecord record;
  record.Input = std::make_unique<ByteStream>(std::move(in));
  EXPECT_TRUE(RleCompress(record, nullptr).IsOk());
  EXPECT_EQ(record.Input->Tell(), 0);
  EXPECT_EQ(record.Output, nullptr);
}

}  // namespace
}  // namespace dc::test
