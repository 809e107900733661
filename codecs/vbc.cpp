// VBC codec: class lookup, encoder and decoder.
#include "codecs/vbc.h"
#include "codecs/bits.h"
#include "codecs/processor.h"

#if defined(DC_WIDE_BUILD)
#include <immintrin.h>
// The vector paths need the 512-bit instructions on bytes and words, no more.
#define VBC_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2,lzcnt,popcnt")))
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace dc {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;  // input bytes per read while encoding
constexpr std::size_t kTick = 1024;            // units between progress updates and yields
constexpr unsigned kLongestCode = 10;          // class 7: 3 + 7 bits
constexpr std::size_t kBodyBlock = 32 * 1024;  // body bytes per read while decoding
// Room behind a body block: the bytes carried over from the block before (fewer than 16) and
// 8 zero bytes that let the last bits be read as a whole word.
constexpr std::size_t kBodySlack = 32;
// Codes decoded per refill of the bit window, which leaves at least 56 bits: two pairs and one.
constexpr int kPairsPerRefill = 2;
static_assert((2 * kPairsPerRefill + 1) * kLongestCode <= 56);
// Codes the encoder appends between two word stores: they must fit beside 7 pending bits.
constexpr std::size_t kCodesPerWord = (64 - 7) / kLongestCode;

// A code as the encoder emits it and the decoder's view of one: the bits, right-aligned, and
// their number.
struct VbcCode {
  std::uint16_t Bits;
  std::uint8_t Length;
};

constexpr VbcCode kRepeatCode = {kVbcRepeatClass, kVbcClassBits};

// Decoder table, indexed by the next 10 bits: the byte that the code they begin with stands
// for, or kRepeatFlag for class 0.
constexpr std::uint16_t kRepeatFlag = 1u << 8;

// Code length of every class, four bits each with class 0 lowest.
constexpr std::uint32_t kLengthOfClass = [] {
  std::uint32_t packed = 0;
  for (unsigned c = 0; c < 8; ++c) packed |= (kVbcClassBits + VbcValueWidths[c]) << (4 * c);
  return packed;
}();

// Length of the code that begins at the top of `bits`, found from its class alone.
constexpr unsigned CodeLength(std::uint64_t bits) {
  return static_cast<unsigned>(kLengthOfClass >> ((bits >> (64 - kVbcClassBits)) * 4) & 15);
}

// Combined length of the two codes that the next 13 bits begin with (the longest first code
// and the second one's class): one lookup finds where the third code starts, so the decoder
// waits on one table read per two codes.
constexpr unsigned kPairBits = kLongestCode + kVbcClassBits;
constexpr std::array<std::uint8_t, 1u << kPairBits> kPairLength = [] {
  std::array<std::uint8_t, 1u << kPairBits> lengths{};
  for (unsigned next = 0; next < lengths.size(); ++next) {
    const unsigned first = CodeLength(std::uint64_t{next} << (64 - kPairBits));
    const unsigned second = CodeLength(std::uint64_t{next} << (64 - kPairBits + first));
    lengths[next] = static_cast<std::uint8_t>(first + second);
  }
  return lengths;
}();

}  // namespace

int VbcClassOf(std::uint8_t value) {
  for (int c = 1; c < 8; ++c) {
    if (VbcClassBounds[c].Lower <= value && value <= VbcClassBounds[c].Upper) return c;
  }
  return 7;  // not reached: classes 1 to 7 cover every byte
}

namespace {

// The code of every byte value that differs from the byte before it.
constexpr std::array<VbcCode, 256> kCodeOf = [] {
  std::array<VbcCode, 256> codes{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned c = 1;
    while (VbcClassBounds[c].Upper < v) ++c;
    const unsigned width = VbcValueWidths[c];
    codes[v] = {static_cast<std::uint16_t>((c << width) | (v - VbcClassBounds[c].Lower)),
                static_cast<std::uint8_t>(kVbcClassBits + width)};
  }
  return codes;
}();

// Every byte value's code is the value plus an offset that depends on its top five bits, with a
// length that does too: the classes begin at multiples of eight.
struct GroupCodes {
  alignas(64) std::uint16_t Offset[32];
  alignas(64) std::uint16_t Length[32];
};

constexpr GroupCodes kGroups = [] {
  GroupCodes groups{};
  for (unsigned g = 0; g < 32; ++g) {
    groups.Offset[g] = static_cast<std::uint16_t>(kCodeOf[8 * g].Bits - 8 * g);
    groups.Length[g] = kCodeOf[8 * g].Length;
  }
  return groups;
}();

static_assert(
    [] {
      for (unsigned v = 0; v < 256; ++v) {
        if (kCodeOf[v].Bits != v + kGroups.Offset[v >> 3] ||
            kCodeOf[v].Length != kGroups.Length[v >> 3]) {
          return false;
        }
      }
      return true;
    }(),
    "every byte's code follows from its group of eight");

#if defined(DC_WIDE_BUILD)
// GCC 12 takes the undefined vectors behind some unmasked shifts for uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Codes n bytes (a multiple of 32) of x, where x[-1] is the byte before x[0], 32 at a time:
// each byte's code and length come from its group, a repeat's are replaced by class 0, and the
// codes are joined in pairs and then fours (at most 40 bits) before they go into the
// accumulator as in the plain coder.
VBC_VECTOR_TARGET std::uint8_t* CodeWide(const GroupCodes& groups, const std::uint8_t* x,
                                         std::size_t n, std::uint64_t& accOut, unsigned& pendingOut,
                                         std::uint8_t* at) {
  // Kept in registers: the stores through `at` may alias anything.
  std::uint64_t acc = accOut;
  unsigned pending = pendingOut;
  const __m512i offsets = _mm512_load_si512(groups.Offset);
  const __m512i lengths = _mm512_load_si512(groups.Length);
  const __m512i repeatLength = _mm512_set1_epi16(kVbcClassBits);
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  alignas(64) std::uint64_t fours[8];
  alignas(64) std::uint64_t widths[8];
  for (std::size_t i = 0; i < n; i += 32) {
    const __m512i b =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
    const __m512i before =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i - 1)));
    const __mmask32 repeat = _mm512_cmpeq_epi16_mask(b, before);
    const __m512i group = _mm512_srli_epi16(b, 3);
    const __m512i code = _mm512_maskz_add_epi16(static_cast<__mmask32>(~repeat), b,
                                                _mm512_permutexvar_epi16(group, offsets));
    const __m512i length =
        _mm512_mask_blend_epi16(repeat, _mm512_permutexvar_epi16(group, lengths), repeatLength);
    // Pairs: the first byte of each is in the low half of a 32-bit lane.
    const __m512i secondLength = _mm512_srli_epi32(length, 16);
    const __m512i pair =
        _mm512_or_si512(_mm512_sllv_epi32(_mm512_and_si512(code, low16), secondLength),
                        _mm512_srli_epi32(code, 16));
    const __m512i pairLength = _mm512_add_epi32(_mm512_and_si512(length, low16), secondLength);
    // Fours, the same way in 64-bit lanes.
    const __m512i secondPairLength = _mm512_srli_epi64(pairLength, 32);
    const __m512i four =
        _mm512_or_si512(_mm512_sllv_epi64(_mm512_and_si512(pair, low32), secondPairLength),
                        _mm512_srli_epi64(pair, 32));
    _mm512_store_si512(fours, four);
    _mm512_store_si512(widths,
                       _mm512_add_epi64(_mm512_and_si512(pairLength, low32), secondPairLength));
    for (int k = 0; k < 8; ++k) {
      PutBitsMsbFirst(acc, pending, at, fours[k], static_cast<unsigned>(widths[k]));
    }
  }
  accOut = acc;
  pendingOut = pending;
  return at;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Every byte's code offset and length also follow from its top four bits alone (classes 1 and 2
// share an offset, and so do 3 to 5 and 6 and 7 each their own): sixteen entries, as one byte
// shuffle looks them up. The offset's low byte never carries out of the byte when added.
struct NibbleCodes {
  std::uint8_t OffsetLow[16];
  std::uint8_t OffsetHigh[16];
  std::uint8_t Length[16];
};

constexpr NibbleCodes kNibbles = [] {
  NibbleCodes nibbles{};
  for (unsigned h = 0; h < 16; ++h) {
    const unsigned offset = kGroups.Offset[2 * h];
    nibbles.OffsetLow[h] = static_cast<std::uint8_t>(offset & 0xFF);
    nibbles.OffsetHigh[h] = static_cast<std::uint8_t>(offset >> 8);
    nibbles.Length[h] = static_cast<std::uint8_t>(kGroups.Length[2 * h]);
  }
  return nibbles;
}();

static_assert(
    [] {
      for (unsigned v = 0; v < 256; ++v) {
        const unsigned h = v >> 4;
        if (kNibbles.Length[h] != kCodeOf[v].Length || v + kNibbles.OffsetLow[h] > 0xFF ||
            v + kNibbles.OffsetLow[h] + 256u * kNibbles.OffsetHigh[h] != kCodeOf[v].Bits) {
          return false;
        }
      }
      return true;
    }(),
    "every byte's code follows from its top four bits");

// The 16 bytes' codes and lengths in 16-bit lanes, joined in pairs and then fours (at most 40
// bits) in 64-bit lanes; the fours go to `fours` and their lengths to `widths`, in order.
[[gnu::always_inline]] DC_VECTOR256_TARGET inline void JoinFours(__m256i code, __m256i length,
                                                                 std::uint64_t* fours,
                                                                 std::uint64_t* widths) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i secondLength = _mm256_srli_epi32(length, 16);
  const __m256i pair = _mm256_or_si256(
      _mm256_sllv_epi32(_mm256_and_si256(code, low16), secondLength), _mm256_srli_epi32(code, 16));
  const __m256i pairLength = _mm256_add_epi32(_mm256_and_si256(length, low16), secondLength);
  const __m256i secondPairLength = _mm256_srli_epi64(pairLength, 32);
  const __m256i four =
      _mm256_or_si256(_mm256_sllv_epi64(_mm256_and_si256(pair, low32), secondPairLength),
                      _mm256_srli_epi64(pair, 32));
  _mm256_store_si256(reinterpret_cast<__m256i*>(fours), four);
  _mm256_store_si256(reinterpret_cast<__m256i*>(widths),
                     _mm256_add_epi64(_mm256_and_si256(pairLength, low32), secondPairLength));
}

// A table of sixteen bytes in both 128-bit lanes.
[[gnu::always_inline]] DC_VECTOR256_TARGET inline __m256i NibbleTable(const std::uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// Codes n bytes (a multiple of 32) of x, where x[-1] is the byte before x[0], 32 at a time with
// 256-bit registers: each byte's code and length come from its top four bits, a repeat's are
// replaced by class 0, and the codes go into the accumulator four at a time as in CodeWide.
DC_VECTOR256_TARGET std::uint8_t* CodeVector(const std::uint8_t* x, std::size_t n,
                                             std::uint64_t& accOut, unsigned& pendingOut,
                                             std::uint8_t* at) {
  // Kept in registers: the stores through `at` may alias anything.
  std::uint64_t acc = accOut;
  unsigned pending = pendingOut;
  const __m256i offsetLow = NibbleTable(kNibbles.OffsetLow);
  const __m256i offsetHigh = NibbleTable(kNibbles.OffsetHigh);
  const __m256i lengths = NibbleTable(kNibbles.Length);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i repeatLength = _mm256_set1_epi8(kVbcClassBits);
  const __m256i zero = _mm256_setzero_si256();
  alignas(32) std::uint64_t fours[8];
  alignas(32) std::uint64_t widths[8];
  for (std::size_t i = 0; i < n; i += 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i - 1));
    const __m256i repeat = _mm256_cmpeq_epi8(b, before);
    const __m256i top = _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble);
    const __m256i low =
        _mm256_andnot_si256(repeat, _mm256_add_epi8(b, _mm256_shuffle_epi8(offsetLow, top)));
    const __m256i high = _mm256_andnot_si256(repeat, _mm256_shuffle_epi8(offsetHigh, top));
    const __m256i length =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(lengths, top), repeatLength, repeat);
    JoinFours(_mm256_unpacklo_epi8(low, high), _mm256_unpacklo_epi8(length, zero), fours, widths);
    JoinFours(_mm256_unpackhi_epi8(low, high), _mm256_unpackhi_epi8(length, zero), fours + 4,
              widths + 4);
    // The low halves of the 128-bit lanes gave the fours of bytes 0..7 and 16..23, the high
    // halves those of 8..15 and 24..31.
    for (const int k : {0, 1, 4, 5, 2, 3, 6, 7}) {
      PutBitsMsbFirst(acc, pending, at, fours[k], static_cast<unsigned>(widths[k]));
    }
  }
  accOut = acc;
  pendingOut = pending;
  return at;
}

#endif

std::atomic<bool> gWideEncoder{true};

}  // namespace

CodecResult VbcCompress(ByteStream& in, ByteStream& out) {
  in.Seek(0);
  const std::int64_t length = in.Remaining();
  out.Seek(0);
  out.Write(kVbcHeader, sizeof kVbcHeader);

  const bool allowed = gWideEncoder.load(std::memory_order_relaxed);
  [[maybe_unused]] const bool wide = allowed && HasByteVectorInstructions();
  [[maybe_unused]] const bool vector = allowed && HasVectorInstructions();

  // The input is coded where it lies, in the pieces the stream lends. The vector coders read
  // the byte before their bytes (for the repeats): a piece's first bytes go from a copy that
  // has the byte before them in front.
  constexpr std::size_t kLead = 32;
  std::uint8_t leadStore[kLead + 1];
  std::uint8_t* const lead = leadStore + 1;
  // A piece of input bytes gives at most 10 bits each, plus the 8-byte store overrun; they are
  // coded straight into the output's memory.
  constexpr std::size_t kCodedRoom = kReadBlock * kLongestCode / 8 + 16;
  std::uint64_t acc = 0;  // the low `pending` bits are not yet written (fewer than 8 between words)
  unsigned pending = 0;
  std::uint8_t previous = 0x00;
  const auto append = [&](std::uint8_t b) {
    const VbcCode code = b == previous ? kRepeatCode : kCodeOf[b];
    previous = b;
    acc = (acc << code.Length) | code.Bits;
    pending += code.Length;
  };
  // Writes the pending bits as one word and moves on by the complete bytes in it.
  const auto flush = [&](std::uint8_t*& at) {
    StoreBigEndian64(at, acc << (64 - pending));
    at += pending >> 3;
    pending &= 7;
  };
  // Codes p[0..n), where p[-1] is the byte before them.
  const auto code = [&](const std::uint8_t* p, std::size_t n, std::uint8_t*& at) {
    std::size_t i = 0;
#if defined(DC_WIDE_BUILD)
    if (wide || vector) {
      const std::size_t whole = n / 32 * 32;
      at = wide ? CodeWide(kGroups, p, whole, acc, pending, at)
                : CodeVector(p, whole, acc, pending, at);
      i += whole;
      if (whole > 0) previous = p[i - 1];
    }
#endif
    for (; i + kCodesPerWord <= n; i += kCodesPerWord) {
      for (std::size_t k = 0; k < kCodesPerWord; ++k) append(p[i + k]);
      flush(at);
    }
    for (; i < n; ++i) {
      append(p[i]);
      flush(at);
    }
  };
  std::int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kReadBlock, length - done));
    const auto piece = in.Borrow(want);
    const std::size_t got = piece.size();
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
    const std::size_t led = std::min(got, kLead);
    lead[-1] = previous;
    std::memcpy(lead, piece.data(), led);
    const auto buffer = out.Room(kCodedRoom);
    std::uint8_t* at = buffer.data();
    for (std::size_t s = 0; s < got; s += kTick) {
      const std::size_t end = std::min(got, s + kTick);
      if (s < led) code(lead + s, std::min(end, led) - s, at);
      if (end > led) {
        const std::size_t from = std::max(s, led);
        code(piece.data() + from, end - from, at);
      }
      done += static_cast<std::int64_t>(end - s);
      ProgressStep(done, static_cast<std::int64_t>(end - s));
    }
    out.Wrote(static_cast<std::size_t>(at - buffer.data()));
  }
  if (pending > 0) {
    const unsigned fill = 8 - pending;
    out.WriteByte(static_cast<std::uint8_t>((acc << fill) | ((1u << fill) - 1)));
    out.Seek(kVbcFillOffset);
    out.WriteByte(static_cast<std::uint8_t>(fill));
  }
  return CodecResult::Fine();
}

namespace {

// The body's codes are cut into stretches of bits, decoded side by side (see SplitDecoder); a
// region shorter than kSplitBelow bits is decoded by one decoder alone.
constexpr std::uint64_t kSplitBelow = 4 * 4096;
// Body bytes of one region that the split decoders take at a time from a longer stretch (see
// DecodeRegions), and the most that one call of theirs can be handed: a whole block of a short
// body, or up to two regions.
constexpr std::size_t kRegionBytes = 64 * 1024;
constexpr std::size_t kRegionLimit = std::max(kBodyBlock, 2 * kRegionBytes) + kBodySlack;

// Decodes the code at bit q of buf to *o++ through the decoder table, moving q past it;
// returns whether it repeats the byte before.
bool DecodeOne(const std::uint8_t* buf, const std::uint16_t* table, std::uint64_t& q,
               std::uint8_t& prev, std::uint8_t*& o) {
  const std::uint64_t w = LoadBigEndian64(buf + (q >> 3)) << (q & 7);
  const std::uint16_t e = table[w >> (64 - kLongestCode)];
  const bool repeat = (e & kRepeatFlag) != 0;
  prev = repeat ? prev : static_cast<std::uint8_t>(e);
  *o++ = prev;
  q += CodeLength(w);
  return repeat;
}

// The repeats at bit t, as many as the next 57 bits hold and at most `most`: their bytes go to
// o, and t moves past them. Returns how many; 0 when the code at t is no repeat.
std::size_t DecodeRepeats(const std::uint8_t* buf, std::uint64_t& t, std::uint64_t most,
                          std::uint8_t prev, std::uint8_t*& o) {
  const std::uint64_t w = LoadBigEndian64(buf + (t >> 3)) << (t & 7);
  if ((w >> (64 - kVbcClassBits)) != kVbcRepeatClass) return 0;
  constexpr unsigned kSure = 57;  // bits of w that come from the buffer
  const unsigned zeros = w == 0 ? kSure : std::min<unsigned>(std::countl_zero(w), kSure);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros / kVbcClassBits, most));
  std::memset(o, prev, n);
  o += n;
  t += n * kVbcClassBits;
  return n;
}

// Where the split decoders' lanes stopped: lane k began at First[k] as if a code began there
// and ran until it reached End[k] (the next lane's First); Stop[k] is where it stopped, Last[k]
// its last byte and Count[k] its number of codes.
struct LaneEnds {
  const std::uint64_t* First;
  const std::uint64_t* End;
  const std::uint64_t* Stop;
  const std::uint64_t* Last;
  const std::uint64_t* Count;
};

// Puts the lanes' codes together into the true decoding, from lane 0 (which began at the true
// position, with the true byte before) on. The true decoding carries on from a lane's stop into
// the next stretch, one code at a time, until it starts a code where that stretch's lane
// started one: from there on both see the same codes. Their starts are not kept but followed
// again from the lane's first, which costs a few codes where the two meet soon. The codes that
// repeat the byte before (class 0) are the only ones whose bytes can still differ, so the true
// decoding also takes the codes up to the first one that is no repeat; every byte after it is
// the lane's, which take(k, from, to, o) appends. When the two never meet in a stretch, the
// true decoding goes through it alone. Returns the new end of o; bitPos and previous move on
// past the last code.
template <typename TakeLane>
[[gnu::always_inline]] inline std::uint8_t* JoinLanes(const std::uint8_t* buf,
                                                      const std::uint16_t* table, std::size_t lanes,
                                                      const LaneEnds& e, std::uint64_t& bitPos,
                                                      std::uint8_t& previous, std::uint8_t* o,
                                                      TakeLane take) {
  o = take(0, 0, e.Count[0], o);
  std::uint64_t t = e.Stop[0];
  auto prev = static_cast<std::uint8_t>(e.Last[0]);
  for (std::size_t k = 1; k < lanes; ++k) {
    const std::size_t known = e.Count[k];
    // Their first code that starts at or after t, found by following their codes again from
    // their first: where they meet the true decoding, that is only a few codes in.
    std::size_t at = 0;
    std::uint64_t u = e.First[k];
    while (t < e.End[k]) {
      while (at < known && u < t) {
        const std::uint64_t w = LoadBigEndian64(buf + (u >> 3)) << (u & 7);
        if ((w >> (64 - kVbcClassBits)) != kVbcRepeatClass) {
          u += CodeLength(w);
          ++at;
          continue;
        }
        // A run of repeats: as many as the 57 bits of w that come from the buffer hold, up to
        // the first that starts at or after t.
        const unsigned zeros = w == 0 ? 57 : std::min(std::countl_zero(w), 57);
        const std::uint64_t n = std::min<std::uint64_t>(
            {zeros / kVbcClassBits, (t - u + kVbcClassBits - 1) / kVbcClassBits, known - at});
        u += n * kVbcClassBits;
        at += n;
      }
      if (at == known || u != t) {
        // Not met (yet): the codes that start before the stretch's end, a run of repeats at
        // a time.
        if (!DecodeRepeats(buf, t, (e.End[k] - t + kVbcClassBits - 1) / kVbcClassBits, prev, o)) {
          DecodeOne(buf, table, t, prev, o);
        }
        continue;
      }
      // Met at their code `at`: take the codes up to the first that is no repeat, then theirs.
      for (std::size_t c = at; c < known;) {
        if (const std::size_t n = DecodeRepeats(buf, t, known - c, prev, o)) {
          c += n;
          continue;
        }
        const bool repeat = DecodeOne(buf, table, t, prev, o);
        ++c;
        if (!repeat) {
          o = take(k, c, known, o);
          t = e.Stop[k];
          prev = static_cast<std::uint8_t>(e.Last[k]);
          break;
        }
      }
      break;  // t is now past their last code, which lies past the stretch's end
    }
  }
  bitPos = t;
  previous = prev;
  return o;
}

// Decoder entry of the next 10 bits for the split decoders' lanes: the byte of the code that
// they begin with and the code's length. A repeat, the only code of 3 bits, has no byte.
struct LaneEntry {
  std::uint8_t Byte;
  std::uint8_t Length;
};

constexpr std::array<LaneEntry, 1u << kLongestCode> kLaneEntries = [] {
  std::array<LaneEntry, 1u << kLongestCode> entries{};
  for (unsigned next = 0; next < entries.size(); ++next) {
    const unsigned c = next >> (kLongestCode - kVbcClassBits);
    const unsigned width = VbcValueWidths[c];
    const unsigned value = (next >> (kLongestCode - kVbcClassBits - width)) & ((1u << width) - 1);
    entries[next] = {static_cast<std::uint8_t>(VbcClassBounds[c].Lower + value),
                     static_cast<std::uint8_t>(kVbcClassBits + width)};
  }
  return entries;
}();
static_assert(kVbcClassBits + VbcValueWidths[1] > kVbcClassBits,
              "only a repeat's code is as short as a class");

// Codes per group of one lane: two pairs and one more fit in the 57 bits that one word load
// gives.
constexpr std::size_t kGroupCodes = 2 * 2 + 1;
constexpr unsigned kGroupBits = kGroupCodes * kLongestCode;
static_assert(kGroupBits <= 57);

// One lane's next group of codes, from bit pos of buf: their bytes go to out[0..4], pos moves
// past them.
[[gnu::always_inline]] inline void LaneGroup(const std::uint8_t* buf, std::uint64_t& pos,
                                             std::uint8_t& prev, std::uint8_t* out) {
  std::uint64_t bits = LoadBigEndian64(buf + (pos >> 3)) << (pos & 7);
  for (int p = 0; p < 2; ++p) {
    const LaneEntry a = kLaneEntries[bits >> (64 - kLongestCode)];
    const LaneEntry b = kLaneEntries[(bits << a.Length) >> (64 - kLongestCode)];
    prev = a.Length == kVbcClassBits ? prev : a.Byte;
    out[2 * p] = prev;
    prev = b.Length == kVbcClassBits ? prev : b.Byte;
    out[2 * p + 1] = prev;
    const unsigned both = kPairLength[bits >> (64 - kPairBits)];
    bits <<= both;
    pos += both;
  }
  const LaneEntry c = kLaneEntries[bits >> (64 - kLongestCode)];
  prev = c.Length == kVbcClassBits ? prev : c.Byte;
  out[4] = prev;
  pos += c.Length;
}

// One code of one lane, the same way.
[[gnu::always_inline]] inline void LaneOne(const std::uint8_t* buf, std::uint64_t& pos,
                                           std::uint8_t& prev, std::uint8_t* out) {
  const std::uint64_t bits = LoadBigEndian64(buf + (pos >> 3)) << (pos & 7);
  const LaneEntry a = kLaneEntries[bits >> (64 - kLongestCode)];
  prev = a.Length == kVbcClassBits ? prev : a.Byte;
  *out = prev;
  pos += a.Length;
}

// The body's codes in one region of a block, decoded by kLanes lanes side by side.
//
// Each code waits on the length of the code before it, so one decoder spends most of its time
// waiting. The region is cut into kLanes stretches: lane 0 starts at the true position, each
// other one at the start of its stretch as if a code began there, with any byte as the one
// before. All lanes run at once, a group of five codes a step, as long as none can reach the
// end of its stretch; then each goes on one code at a time until it has. JoinLanes puts their
// codes together.
class SplitDecoder {
 public:
  static constexpr std::size_t kLanes = 4;
  // Codes that one lane can meet in its stretch of a block: 3 bits or more each, one past the
  // end.
  static constexpr std::size_t kLaneCodes = kRegionLimit * 8 / kLanes / 3 + 8;

  // Decodes the codes that start in [bitPos, endBit) of buf (and perhaps one past it),
  // appending their bytes at o; returns the new end and moves bitPos past the last code. Word
  // loads reach 8 bytes past the byte of endBit + 10 bits.
  std::uint8_t* Decode(const std::uint8_t* buf, const std::uint16_t* table, std::uint64_t& bitPos,
                       std::uint64_t endBit, std::uint8_t& previous, std::uint8_t* o) {
    // Made on first use: a short body never gets this far, so it does not pay for them.
    if (!bytes_) bytes_.reset(new std::uint8_t[kLanes * kLaneCodes]);
    const std::uint64_t stretch = (endBit - bitPos) / kLanes;
    std::uint64_t first[kLanes], end[kLanes], stop[kLanes], last[kLanes], count[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      first[k] = bitPos + k * stretch;
      end[k] = k + 1 == kLanes ? endBit : bitPos + (k + 1) * stretch;
    }
    Run(buf, first, end, previous, bytes_.get(), stop, last, count);
    const std::uint8_t* const bytes = bytes_.get();
    return JoinLanes(buf, table, kLanes, {first, end, stop, last, count}, bitPos, previous, o,
                     [bytes](std::size_t k, std::size_t from, std::size_t to, std::uint8_t* at) {
                       if (from >= to) return at;
                       std::memcpy(at, bytes + k * kLaneCodes + from, to - from);
                       return at + (to - from);
                     });
  }

 private:
  // Runs the lanes from `first` until each has reached its `end`; lane k's bytes go to
  // bytes + k * kLaneCodes.
  static void Run(const std::uint8_t* buf, const std::uint64_t* first, const std::uint64_t* end,
                  std::uint8_t previous, std::uint8_t* bytes, std::uint64_t* stop,
                  std::uint64_t* last, std::uint64_t* count) {
    std::uint64_t pos[kLanes];
    std::uint8_t prev[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      pos[k] = first[k];
      prev[k] = 0;
    }
    prev[0] = previous;
    std::size_t j = 0;  // codes of each lane so far
    for (;;) {
      // Groups that no lane can reach its end in: each takes at most kGroupBits bits.
      std::uint64_t room = ~std::uint64_t{0};
      for (std::size_t k = 0; k < kLanes; ++k) {
        room = std::min(room, pos[k] < end[k] ? end[k] - pos[k] : 0);
      }
      const std::uint64_t groups = room / kGroupBits;
      if (groups == 0) break;
      for (std::uint64_t g = 0; g < groups; ++g, j += kGroupCodes) {
        std::uint8_t* const at = bytes + j;
        [&]<std::size_t... k>(std::index_sequence<k...>) __attribute__((always_inline)) {
          (LaneGroup(buf, pos[k], prev[k], at + k * kLaneCodes), ...);
        }
        (std::make_index_sequence<kLanes>{});
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      std::size_t n = j;
      for (; pos[k] < end[k]; ++n) LaneOne(buf, pos[k], prev[k], bytes + k * kLaneCodes + n);
      stop[k] = pos[k];
      last[k] = prev[k];
      count[k] = n;
    }
  }

  std::unique_ptr<std::uint8_t[]> bytes_;  // each lane's bytes, kLaneCodes apart
};

#if defined(DC_WIDE_BUILD)
// Appends lane k's bytes [from, to) at o, from rows of `lanes` words in which each lane keeps
// its bytes a Word at a time (word r of lane k holds its bytes r * sizeof(Word) onwards), a
// Word at a time: the last store may write up to sizeof(Word) - 1 bytes more.
template <class Word>
std::uint8_t* TakeLane(const Word* rows, std::size_t lanes, std::size_t k, std::size_t from,
                       std::size_t to, std::uint8_t* o) {
  constexpr std::size_t kWord = sizeof(Word);
  if (from >= to) return o;
  const std::size_t rowBytes = lanes * kWord;
  const std::uint8_t* word =
      reinterpret_cast<const std::uint8_t*>(rows) + (from / kWord) * rowBytes + k * kWord;
  // The rest of the first word, then whole words, then the start of the last.
  Word head;
  std::memcpy(&head, word, kWord);
  head >>= 8 * (from % kWord);
  std::memcpy(o, &head, kWord);
  const std::size_t first = std::min(to, (from | (kWord - 1)) + 1) - from;
  o += first;
  word += rowBytes;
  std::size_t c = from + first;
  for (; c + kWord <= to; c += kWord, word += rowBytes, o += kWord) std::memcpy(o, word, kWord);
  if (c < to) {
    std::memcpy(o, word, kWord);
    o += to - c;
  }
  return o;
}
#endif

#if defined(DC_WIDE_BUILD)
// The split of a region into stretches, sixteen of them, decoded in the 32-bit lanes of two
// 256-bit registers, one code per lane a step. Each lane keeps a window of at least 25 bits,
// loaded again from the buffer every two steps (for both codes of a live lane); a lane stops
// once it has reached the end of its stretch, at most one code past it. Each lane's bytes go
// four steps at a time into a 32-bit word of a row; every four rows are turned around, so that
// each lane's bytes lie one after the other, kPitch bytes from the next lane's. JoinLanes puts
// the lanes' codes together.
class VectorSplitDecoder {
 public:
  static constexpr std::size_t kLanes = 16;
  // Steps one lane can take in a region of a block: 3 bits or more each, the rest of the last
  // stretch, one past the end, and up to four whole rows more (rows go four at a time).
  static constexpr std::size_t kRows =
      (kRegionLimit * 8 / kLanes / kVbcClassBits + 8 + 16) / 16 * 4 + 4;
  static constexpr std::size_t kPitch = kRows * 4;  // bytes of one lane
  static_assert(kRows % 4 == 0);

  // As SplitDecoder::Decode; its word loads reach 4 bytes past the byte of endBit + 20 bits.
  std::uint8_t* Decode(const std::uint8_t* buf, const std::uint16_t* table, std::uint64_t& bitPos,
                       std::uint64_t endBit, std::uint8_t& previous, std::uint8_t* o) {
    if (!lanes_) lanes_.reset(new std::uint8_t[kPitch * kLanes]);
    const std::uint64_t stretch = (endBit - bitPos) / kLanes;
    alignas(32) std::uint32_t firstBit[kLanes], endAt[kLanes], stopAt[kLanes], lastByte[kLanes],
        codes[kLanes];
    std::uint64_t first[kLanes], end[kLanes], stop[kLanes], last[kLanes], count[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      first[k] = bitPos + k * stretch;
      end[k] = k + 1 == kLanes ? endBit : bitPos + (k + 1) * stretch;
      // Bit positions inside a block buffer fit in 31 bits.
      firstBit[k] = static_cast<std::uint32_t>(first[k]);
      endAt[k] = static_cast<std::uint32_t>(end[k]);
    }
    Run(buf, firstBit, endAt, previous, stopAt, lastByte, codes);
    for (std::size_t k = 0; k < kLanes; ++k) {
      stop[k] = stopAt[k];
      last[k] = lastByte[k];
      count[k] = codes[k];
    }
    return JoinLanes(buf, table, kLanes, {first, end, stop, last, count}, bitPos, previous, o,
                     [this](std::size_t k, std::size_t from, std::size_t to, std::uint8_t* at) {
                       return Take(k, from, to, at);
                     });
  }

 private:
  static_assert(kRegionLimit * 8 < (std::size_t{1} << 31));

  // Appends lane k's codes [from, to) at o.
  std::uint8_t* Take(std::size_t k, std::size_t from, std::size_t to, std::uint8_t* o) const {
    if (from >= to) return o;
    std::memcpy(o, lanes_.get() + k * kPitch + from, to - from);
    return o + (to - from);
  }

  // Four rows of eight lanes' words, turned around: lane k's four words go, one after the
  // other, to lane k's bytes at `at`.
  [[gnu::always_inline]] DC_VECTOR256_TARGET static void StoreLanes(std::uint8_t* at,
                                                                    const __m256i* rows) {
    const __m256i t0 = _mm256_unpacklo_epi32(rows[0], rows[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(rows[0], rows[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(rows[2], rows[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(rows[2], rows[3]);
    // Lanes k and k + 4 in each.
    const __m256i lane[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                             _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k * kPitch),
                       _mm256_castsi256_si128(lane[k]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + (k + 4) * kPitch),
                       _mm256_extracti128_si256(lane[k], 1));
    }
  }

  // Byte tables by class: the code length, two to the power of the value field's width, and the
  // class's lower bound.
  struct Tables {
    __m256i LengthOf, ScaleOf, LowerOf;
    __m256i Index;  // turns a class in the low byte of a word into byte lookups of that word
  };

  [[gnu::always_inline]] DC_VECTOR256_TARGET static __m256i Load32(const std::uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  [[gnu::always_inline]] DC_VECTOR256_TARGET static void Store32(std::uint32_t* p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }

  // Fills every lane's window with the 32 bits from its position on (finished lanes too: a
  // lane stops at most one code past its stretch's end, well inside the buffer). Eight plain
  // loads: a vector gather takes several times as long on some processors.
  [[gnu::always_inline]] DC_VECTOR256_TARGET static __m256i Load(const std::uint8_t* buf,
                                                                 __m256i reverse, __m256i pos) {
    alignas(32) std::uint32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_srli_epi32(pos, 3));
    // The offsets are read back from memory: taken out of the vector one by one instead, as
    // the compiler would, they reach the loads later and cost more instructions.
    asm("" : "+m"(at));
    std::uint32_t got[8];
    for (int k = 0; k < 8; ++k) std::memcpy(&got[k], buf + at[k], 4);
    const __m256i words = _mm256_setr_epi32(static_cast<int>(got[0]), static_cast<int>(got[1]),
                                            static_cast<int>(got[2]), static_cast<int>(got[3]),
                                            static_cast<int>(got[4]), static_cast<int>(got[5]),
                                            static_cast<int>(got[6]), static_cast<int>(got[7]));
    return _mm256_sllv_epi32(_mm256_shuffle_epi8(words, reverse),
                             _mm256_and_si256(pos, _mm256_set1_epi32(7)));
  }

  // One code in each lane (each live lane where kMasked): the third byte of prev takes its byte
  // unless it repeats the byte before, its bits leave the window. The value field is found
  // without a variable shift (those are slow on some processors): the window's top half less
  // its class bits, times two to the power of the field's width, has the field in its top half.
  template <bool kMasked>
  [[gnu::always_inline]] DC_VECTOR256_TARGET static void Step(const Tables& t, __m256i& pos,
                                                              __m256i& bits, __m256i& prev,
                                                              __m256i live) {
    const __m256i c = _mm256_srli_epi32(bits, 32 - kVbcClassBits);
    // Byte lookups: the class picks the low byte of each word, the three above are zero.
    const __m256i index = _mm256_or_si256(c, t.Index);
    const __m256i length = _mm256_shuffle_epi8(t.LengthOf, index);
    // The same with the class in the third byte: the first two read entry 0, the top one none.
    const __m256i third = _mm256_slli_epi32(index, 16);
    const __m256i field = _mm256_mulhi_epu16(_mm256_slli_epi16(bits, kVbcClassBits),
                                             _mm256_shuffle_epi8(t.ScaleOf, third));
    const __m256i byte = _mm256_add_epi16(field, _mm256_shuffle_epi8(t.LowerOf, third));
    const __m256i repeat = _mm256_cmpeq_epi32(c, _mm256_setzero_si256());
    if constexpr (kMasked) {
      prev = _mm256_blendv_epi8(prev, byte, _mm256_andnot_si256(repeat, live));
      const __m256i taken = _mm256_and_si256(length, live);
      bits = _mm256_sllv_epi32(bits, taken);
      pos = _mm256_add_epi32(pos, taken);
    } else {
      prev = _mm256_blendv_epi8(byte, prev, repeat);
      bits = _mm256_sllv_epi32(bits, length);
      pos = _mm256_add_epi32(pos, length);
    }
  }

  // The third bytes of four steps' prev, the first lowest, in each lane's word. `spread` copies
  // the third byte of each word to all four.
  [[gnu::always_inline]] DC_VECTOR256_TARGET static __m256i Row(const __m256i* p, __m256i spread,
                                                                __m256i odd) {
    const __m256i even = _mm256_blend_epi16(_mm256_shuffle_epi8(p[0], spread), p[2], 0xAA);
    const __m256i odds = _mm256_blend_epi16(_mm256_shuffle_epi8(p[1], spread),
                                            _mm256_shuffle_epi8(p[3], spread), 0xAA);
    return _mm256_blendv_epi8(even, odds, odd);
  }

  // Sixteen steps of every lane (of the live ones where kMasked), four rows of both halves'
  // words, stored at row r.
  template <bool kMasked>
  [[gnu::always_inline]] DC_VECTOR256_TARGET void Rows(
      const Tables& t, const std::uint8_t* buf, __m256i reverse, __m256i spread, __m256i odd,
      std::size_t r, __m256i& posA, __m256i& posB, __m256i& prevA, __m256i& prevB, __m256i& countA,
      __m256i& countB, __m256i& liveA, __m256i& liveB, __m256i endA, __m256i endB) {
    __m256i rowsA[4], rowsB[4];
    for (int row = 0; row < 4; ++row) {
      __m256i stepsA[4], stepsB[4];
      for (int half = 0; half < 2; ++half) {
        __m256i bitsA = Load(buf, reverse, posA);
        __m256i bitsB = Load(buf, reverse, posB);
        if constexpr (kMasked) {
          const __m256i two = _mm256_set1_epi32(2);
          countA = _mm256_add_epi32(countA, _mm256_and_si256(liveA, two));
          countB = _mm256_add_epi32(countB, _mm256_and_si256(liveB, two));
        }
        for (int s = 0; s < 2; ++s) {
          Step<kMasked>(t, posA, bitsA, prevA, liveA);
          Step<kMasked>(t, posB, bitsB, prevB, liveB);
          stepsA[2 * half + s] = prevA;
          stepsB[2 * half + s] = prevB;
        }
        if constexpr (kMasked) {
          liveA = _mm256_and_si256(liveA, _mm256_cmpgt_epi32(endA, posA));
          liveB = _mm256_and_si256(liveB, _mm256_cmpgt_epi32(endB, posB));
        }
      }
      rowsA[row] = Row(stepsA, spread, odd);
      rowsB[row] = Row(stepsB, spread, odd);
    }
    StoreLanes(lanes_.get() + r * 4, rowsA);
    StoreLanes(lanes_.get() + 8 * kPitch + r * 4, rowsB);
  }

  // Runs the sixteen lanes from `first` until each has reached its `end`: q gets where each
  // stopped, last its last byte, count its number of codes. While every lane is far enough
  // from its end for the steps ahead, they all run without checks; then each live lane goes
  // on until it has reached its end.
  DC_VECTOR256_TARGET void Run(const std::uint8_t* buf, const std::uint32_t* first,
                               const std::uint32_t* end, std::uint8_t previous, std::uint32_t* q,
                               std::uint32_t* last, std::uint32_t* count) {
    // Byte tables of the classes, the same in both halves of the register.
    alignas(32) std::uint8_t lengths[32] = {}, scales[32] = {}, lowers[32] = {};
    for (unsigned c = 0; c < 8; ++c) {
      for (unsigned half = 0; half < 32; half += 16) {
        lengths[half + c] = static_cast<std::uint8_t>(kVbcClassBits + VbcValueWidths[c]);
        scales[half + c] = static_cast<std::uint8_t>(1u << VbcValueWidths[c]);
        lowers[half + c] = VbcClassBounds[c].Lower;
      }
    }
    const Tables tables = {_mm256_load_si256(reinterpret_cast<const __m256i*>(lengths)),
                           _mm256_load_si256(reinterpret_cast<const __m256i*>(scales)),
                           _mm256_load_si256(reinterpret_cast<const __m256i*>(lowers)),
                           _mm256_set1_epi32(static_cast<int>(0x80808000u))};
    // Reverses the bytes of each 32-bit word: the body is most significant bit first.
    const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // Picks the second and fourth byte of each word.
    const __m256i odd = _mm256_set1_epi32(static_cast<int>(0xFF00FF00u));
    const __m256i spread = _mm256_setr_epi8(2, 2, 2, 2, 6, 6, 6, 6, 10, 10, 10, 10, 14, 14, 14, 14,
                                            2, 2, 2, 2, 6, 6, 6, 6, 10, 10, 10, 10, 14, 14, 14, 14);
    const __m256i endA = Load32(end);
    const __m256i endB = Load32(end + 8);
    __m256i posA = Load32(first);
    __m256i posB = Load32(first + 8);
    __m256i prevA = _mm256_setr_epi32(previous << 16, 0, 0, 0, 0, 0, 0, 0);
    __m256i prevB = _mm256_setzero_si256();
    __m256i countA = _mm256_setzero_si256();
    __m256i countB = countA;
    __m256i liveA = _mm256_set1_epi32(-1);
    __m256i liveB = liveA;
    std::size_t r = 0;
    // Sixteen steps take at most this many bits of a lane.
    constexpr std::uint32_t kRowsBits = 16 * kLongestCode;
    for (;;) {
      // The fewest bits that a lane has left before its end (none where it is past it).
      const __m256i leftA =
          _mm256_andnot_si256(_mm256_cmpgt_epi32(posA, endA), _mm256_sub_epi32(endA, posA));
      const __m256i leftB =
          _mm256_andnot_si256(_mm256_cmpgt_epi32(posB, endB), _mm256_sub_epi32(endB, posB));
      __m128i least = _mm_min_epu32(
          _mm_min_epu32(_mm256_castsi256_si128(leftA), _mm256_extracti128_si256(leftA, 1)),
          _mm_min_epu32(_mm256_castsi256_si128(leftB), _mm256_extracti128_si256(leftB, 1)));
      least = _mm_min_epu32(least, _mm_shuffle_epi32(least, 0x4E));
      least = _mm_min_epu32(least, _mm_shuffle_epi32(least, 0xB1));
      const std::size_t batch = static_cast<std::uint32_t>(_mm_cvtsi128_si32(least)) / kRowsBits;
      if (batch == 0 || r + 4 * batch > kRows) break;
      for (std::size_t i = 0; i < batch; ++i, r += 4) {
        Rows<false>(tables, buf, reverse, spread, odd, r, posA, posB, prevA, prevB, countA, countB,
                    liveA, liveB, endA, endB);
      }
    }
    // Four steps a row.
    countA = _mm256_set1_epi32(static_cast<int>(4 * r));
    countB = countA;
    // Signed compares: the positions fit in 31 bits.
    liveA = _mm256_cmpgt_epi32(endA, posA);
    liveB = _mm256_cmpgt_epi32(endB, posB);
    for (; !_mm256_testz_si256(liveA, liveA) || !_mm256_testz_si256(liveB, liveB); r += 4) {
      if (r == kRows) break;  // not reached: kRows holds every lane's codes
      Rows<true>(tables, buf, reverse, spread, odd, r, posA, posB, prevA, prevB, countA, countB,
                 liveA, liveB, endA, endB);
    }
    Store32(q, posA);
    Store32(q + 8, posB);
    Store32(last, _mm256_and_si256(_mm256_srli_epi32(prevA, 16), _mm256_set1_epi32(0xFF)));
    Store32(last + 8, _mm256_and_si256(_mm256_srli_epi32(prevB, 16), _mm256_set1_epi32(0xFF)));
    Store32(count, countA);
    Store32(count + 8, countB);
  }

  std::unique_ptr<std::uint8_t[]> lanes_;  // each lane's bytes, kPitch apart
};
#endif

std::atomic<bool> gWideDecoder{true};

#if defined(DC_WIDE_BUILD)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same split of a region into stretches, but sixteen of them, decoded in the lanes of two
// vector registers, one code per lane a step. Each lane keeps a window of at least 57 bits,
// loaded again from the buffer every four steps; a lane stops once it has passed the end of
// its stretch. Each lane's bytes go eight steps at a time into a word of a row, so that lane
// k's code c is byte c % 8 of word k of row c / 8. JoinLanes puts the lanes' codes together, as
// for SplitDecoder.
class WideSplitDecoder {
 public:
  static constexpr std::size_t kLanes = 16;
  // Steps one lane can take in a region of a block: 3 bits or more each, one past the end,
  // and up to a whole row more (rows are filled whole).
  static constexpr std::size_t kRows = (kRegionLimit * 8 / kLanes / kVbcClassBits + 1 + 8) / 8 + 1;

  // As SplitDecoder::Decode; also reaches 7 bytes past the bytes it returns the end of.
  VBC_VECTOR_TARGET std::uint8_t* Decode(const std::uint8_t* buf, const std::uint16_t* table,
                                         std::uint64_t& bitPos, std::uint64_t endBit,
                                         std::uint8_t& previous, std::uint8_t* o) {
    if (!rows_) {
      rows_.reset(new std::uint64_t[kRows * kLanes]);
    }
    const std::uint64_t stretch = (endBit - bitPos) / kLanes;
    alignas(64) std::uint64_t first[kLanes];
    alignas(64) std::uint64_t end[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      first[k] = bitPos + k * stretch;
      end[k] = k + 1 == kLanes ? endBit : bitPos + (k + 1) * stretch;
    }
    alignas(64) std::uint64_t q[kLanes];
    alignas(64) std::uint64_t last[kLanes];
    alignas(64) std::uint64_t count[kLanes];
    Run(buf, first, end, previous, q, last, count);

    return JoinLanes(buf, table, kLanes, {first, end, q, last, count}, bitPos, previous, o,
                     [this](std::size_t k, std::size_t from, std::size_t to, std::uint8_t* at) {
                       return Take(k, from, to, at);
                     });
  }

 private:
  // Appends lane k's codes [from, to) at o (the last store may write up to 7 bytes more).
  std::uint8_t* Take(std::size_t k, std::size_t from, std::size_t to, std::uint8_t* o) const {
    return TakeLane(rows_.get(), kLanes, k, from, to, o);
  }

  // Each class's code length, the right shift that leaves its class and value field, and the
  // offset that turns those into the byte.
  struct Tables {
    __m512i LengthOf, ShiftOf, OffsetOf;
  };

  // Fills the live lanes' windows with the 64 bits from their positions on. Eight plain loads,
  // for finished lanes too (a lane stops at most one code past its stretch's end, well inside
  // the buffer): a vector gather takes several times as long on some processors.
  [[gnu::always_inline]] VBC_VECTOR_TARGET static __m512i Gather(const std::uint8_t* buf,
                                                                 __m512i reverse, __m512i pos,
                                                                 __m512i bits, __mmask8 live) {
    alignas(64) std::uint64_t at[8], got[8];
    _mm512_store_si512(at, _mm512_srli_epi64(pos, 3));
    for (int k = 0; k < 8; ++k) std::memcpy(&got[k], buf + at[k], 8);
    const __m512i words = _mm512_load_si512(got);
    return _mm512_mask_sllv_epi64(bits, live, _mm512_shuffle_epi8(words, reverse),
                                  _mm512_and_si512(pos, _mm512_set1_epi64(7)));
  }

  // One code in each live lane: its byte goes into byte `slot` of the lane's word of the row,
  // its bits out of the window. The class and value, read as one number, plus the class's
  // offset give the byte.
  [[gnu::always_inline]] VBC_VECTOR_TARGET static void Step(const Tables& t, int slot, __m512i& pos,
                                                            __m512i& bits, __m512i& prev,
                                                            __m512i& counted, __m512i& row,
                                                            __mmask8& live, __m512i endAt) {
    const __m512i c = _mm512_srli_epi64(bits, 64 - kVbcClassBits);
    const __m512i length = _mm512_permutexvar_epi64(c, t.LengthOf);
    const __m512i byte =
        _mm512_add_epi64(_mm512_srlv_epi64(bits, _mm512_permutexvar_epi64(c, t.ShiftOf)),
                         _mm512_permutexvar_epi64(c, t.OffsetOf));
    prev = _mm512_mask_mov_epi64(prev, _mm512_mask_test_epi64_mask(live, c, c), byte);
    row = _mm512_mask_blend_epi8(__mmask64{0x0101010101010101} << slot, row,
                                 _mm512_slli_epi64(prev, 8 * slot));
    bits = _mm512_mask_sllv_epi64(bits, live, bits, length);
    pos = _mm512_mask_add_epi64(pos, live, pos, length);
    counted = _mm512_mask_add_epi64(counted, live, counted, _mm512_set1_epi64(1));
    live = _mm512_mask_cmplt_epu64_mask(live, pos, endAt);
  }

  // Runs the sixteen lanes from `first` until each has passed its `end`: q gets where each
  // stopped, last its last byte, count its number of codes.
  VBC_VECTOR_TARGET void Run(const std::uint8_t* buf, const std::uint64_t* first,
                             const std::uint64_t* end, std::uint8_t previous, std::uint64_t* q,
                             std::uint64_t* last, std::uint64_t* count) {
    alignas(64) std::uint64_t lengths[8], shifts[8], offsets[8];
    for (unsigned c = 0; c < 8; ++c) {
      lengths[c] = kVbcClassBits + VbcValueWidths[c];
      shifts[c] = 64 - lengths[c];
      // Class and value read as one number are (c << width) + value: this turns them into
      // the lower bound + value (modulo 2^64). A repeat's byte is not used.
      offsets[c] = VbcClassBounds[c].Lower - (std::uint64_t{c} << VbcValueWidths[c]);
    }
    const Tables tables = {_mm512_load_si512(lengths), _mm512_load_si512(shifts),
                           _mm512_load_si512(offsets)};
    // Reverses the bytes of each word: the body is most significant bit first.
    const __m512i reverse = _mm512_set_epi8(
        56, 57, 58, 59, 60, 61, 62, 63, 48, 49, 50, 51, 52, 53, 54, 55, 40, 41, 42, 43, 44, 45, 46,
        47, 32, 33, 34, 35, 36, 37, 38, 39, 24, 25, 26, 27, 28, 29, 30, 31, 16, 17, 18, 19, 20, 21,
        22, 23, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);

    const __m512i endA = _mm512_load_si512(end);
    const __m512i endB = _mm512_load_si512(end + 8);
    __m512i posA = _mm512_load_si512(first);
    __m512i posB = _mm512_load_si512(first + 8);
    __m512i prevA = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, previous);
    __m512i prevB = _mm512_setzero_si512();
    __m512i countA = _mm512_setzero_si512();
    __m512i countB = _mm512_setzero_si512();
    __m512i rowA = _mm512_setzero_si512();
    __m512i rowB = _mm512_setzero_si512();
    __m512i bitsA = _mm512_setzero_si512();
    __m512i bitsB = _mm512_setzero_si512();
    __mmask8 liveA = _mm512_cmplt_epu64_mask(posA, endA);
    __mmask8 liveB = _mm512_cmplt_epu64_mask(posB, endB);

    for (std::size_t r = 0; (liveA | liveB) != 0 && r < kRows; ++r) {
      for (int half = 0; half < 2; ++half) {
        bitsA = Gather(buf, reverse, posA, bitsA, liveA);
        bitsB = Gather(buf, reverse, posB, bitsB, liveB);
        for (int s = 0; s < 4; ++s) {
          Step(tables, half * 4 + s, posA, bitsA, prevA, countA, rowA, liveA, endA);
          Step(tables, half * 4 + s, posB, bitsB, prevB, countB, rowB, liveB, endB);
        }
      }
      _mm512_storeu_si512(rows_.get() + r * kLanes, rowA);
      _mm512_storeu_si512(rows_.get() + r * kLanes + 8, rowB);
    }
    _mm512_store_si512(q, posA);
    _mm512_store_si512(q + 8, posB);
    _mm512_store_si512(last, _mm512_and_si512(prevA, _mm512_set1_epi64(0xFF)));
    _mm512_store_si512(last + 8, _mm512_and_si512(prevB, _mm512_set1_epi64(0xFF)));
    _mm512_store_si512(count, countA);
    _mm512_store_si512(count + 8, countB);
  }

  std::unique_ptr<std::uint64_t[]> rows_;  // kRows rows of kLanes words
};

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// One of the split decoders above, behind one face, so that the two threads below can each
// hold their own of whichever the processor takes.
class RegionDecoder {
 public:
  virtual ~RegionDecoder() = default;
  // As SplitDecoder::Decode, for a region of at most kRegionLimit bytes.
  virtual std::uint8_t* Decode(const std::uint8_t* buf, const std::uint16_t* table,
                               std::uint64_t& bitPos, std::uint64_t endBit, std::uint8_t& previous,
                               std::uint8_t* o) = 0;
};

template <class Decoder>
class RegionDecoderOf final : public RegionDecoder {
 public:
  std::uint8_t* Decode(const std::uint8_t* buf, const std::uint16_t* table, std::uint64_t& bitPos,
                       std::uint64_t endBit, std::uint8_t& previous, std::uint8_t* o) override {
    return decoder_.Decode(buf, table, bitPos, endBit, previous, o);
  }

 private:
  Decoder decoder_;
};

enum class DecoderKind { Plain, Vector, Wide };

std::unique_ptr<RegionDecoder> MakeRegionDecoder(DecoderKind kind) {
#if defined(DC_WIDE_BUILD)
  if (kind == DecoderKind::Wide) return std::make_unique<RegionDecoderOf<WideSplitDecoder>>();
  if (kind == DecoderKind::Vector) return std::make_unique<RegionDecoderOf<VectorSplitDecoder>>();
#endif
  (void)kind;
  return std::make_unique<RegionDecoderOf<SplitDecoder>>();
}

// Output room that a piece of a long block asks for at least (it takes more where it is lent
// more).
constexpr std::size_t kPieceRoom = 16 * 1024;
// Output room that makes a piece long enough for two threads.
constexpr std::size_t kPieceWant = 256 * 1024;

// Bits of one region that the split decoders take at a time from a longer stretch.
constexpr std::uint64_t kRegionBits = kRegionBytes * 8;
// Bits that each half of a piece for two threads takes at least.
constexpr std::uint64_t kShortestHalf = 16 * 1024 * 8;

// Decodes the codes that start in [bitPos, endBit) (and perhaps one past it) region by region,
// calling step(n) with the n bytes of each; leaves bitPos at or past endBit unless the stretch is
// no longer than kSplitBelow bits, which it leaves alone.
template <class Step>
std::uint8_t* DecodeRegions(RegionDecoder& decoder, const std::uint8_t* buf,
                            const std::uint16_t* table, std::uint64_t& bitPos, std::uint64_t endBit,
                            std::uint8_t& previous, std::uint8_t* o, Step step) {
  while (endBit > bitPos + kSplitBelow) {
    // The last region takes the rest: from kRegionBits to twice as many bits.
    const std::uint64_t regionEnd =
        endBit - bitPos >= 2 * kRegionBits ? bitPos + kRegionBits : endBit;
    std::uint8_t* const from = o;
    o = decoder.Decode(buf, table, bitPos, regionEnd, previous, o);
    step(o - from);
  }
  return o;
}

// A long stretch of the body cut in two halves: a worker thread decodes the first, from the
// true position straight into the output, while this thread decodes the second from its first
// bit on as if a code began there, into bytes of its own; then the true decoding carries on
// into the second half until it meets this thread's codes, as the split decoders' lanes are
// joined, and takes their bytes from there on. Should they not meet soon, this thread decodes
// the rest again. Only the calling thread reports progress and yields.
class TwoThreadSplit {
 public:
  // Body bytes per stretch unless a test asks for others.
  static constexpr std::size_t kStretch = 1 << 20;
  // Bits past the second half's first in which the true decoding looks for its codes.
  static constexpr std::uint64_t kMeetWithin = 4096;
  // The worker's share of a piece, in 64ths.
  static constexpr std::uint64_t kWorkerShare = 37;

  TwoThreadSplit(DecoderKind kind, std::size_t stretch)
      : own_(MakeRegionDecoder(kind)),
        theirs_(MakeRegionDecoder(kind)),
        bytes_(stretch * 8 / kVbcClassBits + 64) {
    try {
      worker_.Start([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: this one decodes both halves.
    }
  }

  ~TwoThreadSplit() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    worker_.Join();
  }

  TwoThreadSplit(const TwoThreadSplit&) = delete;
  TwoThreadSplit& operator=(const TwoThreadSplit&) = delete;

  // Decodes a piece of the codes that start in [bitPos, endBit) onto `out`, as long as the
  // room that `out` lends can take whatever its first half's codes are, and leaves bitPos past
  // its last code; a caller goes on until bitPos is within kSplitBelow bits of endBit. step(n)
  // is called on this thread only, with bitPos left where the piece begins until the halves
  // are joined.
  template <class Step>
  void DecodePiece(ByteStream& out, const std::uint8_t* buf, const std::uint16_t* table,
                   std::uint64_t& bitPos, std::uint64_t endBit, std::uint8_t& previous, Step step) {
    // One byte per 3 bits or more, one code past the end and up to 7 bytes stored past the
    // last.
    const auto worstCase = [](std::uint64_t bits) { return bits / kVbcClassBits + 16; };
    // A room too short for two threads is filled by this one (at the end of memory that a
    // stream lends); the next piece asks for one that is long enough.
    auto room = out.Room(shortRoom_ ? kPieceWant : kPieceRoom);
    shortRoom_ = room.size() < kPieceWant;
    const std::uint64_t fits = std::uint64_t{room.size() - 16} * kVbcClassBits;
    // The worker's half is the longer one: this thread also joins the two and copies its own.
    const std::uint64_t theirs = std::min((endBit - bitPos) / 64 * kWorkerShare, fits);
    const std::uint64_t half = theirs / kWorkerShare * (64 - kWorkerShare);
    // Halves of 16 KiB or more each: a stream that lends 64 KiB at a time still gets two.
    if (!worker_.Running() || half < kShortestHalf) {
      std::uint8_t* const o = DecodeRegions(
          *own_, buf, table, bitPos, std::min(endBit, bitPos + fits), previous, room.data(), step);
      out.Wrote(static_cast<std::size_t>(o - room.data()));
      return;
    }
    const std::uint64_t start = bitPos;
    const std::uint64_t mid = bitPos + theirs;
    std::uint8_t* const firstOut = room.data();
    const std::uint64_t pieceEnd = std::min(endBit, mid + half);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = {buf, table, start, mid, previous, firstOut};
      posted_ = true;
      done_ = false;
    }
    wake_.notify_all();
    std::uint64_t pos = mid;
    std::uint8_t prev = 0;
    std::uint8_t* const bytes = bytes_.data();
    std::uint8_t* const ours = DecodeRegions(*own_, buf, table, pos, pieceEnd, prev, bytes, step);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      finished_.wait(lock, [this] { return done_; });
    }
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    // The join's bytes: the codes before the meeting, which lies within kMeetWithin bits,
    // and this thread's bytes after it. Where the room is short of them, the worker's go out
    // first and a new room takes them.
    const auto count = static_cast<std::uint64_t>(ours - bytes);
    std::uint8_t* o = end_;
    if (static_cast<std::uint64_t>(room.data() + room.size() - o) <
        worstCase(kMeetWithin + kLongestCode) + count) {
      out.Wrote(static_cast<std::size_t>(o - room.data()));
      room = out.Room(worstCase(kMeetWithin + kLongestCode) + count);
      o = room.data();
    }
    const std::uint64_t first[2] = {start, mid};
    const std::uint64_t end[2] = {mid, std::min(pieceEnd, mid + kMeetWithin)};
    const std::uint64_t stop[2] = {stop_, pos};
    const std::uint64_t last[2] = {last_, prev};
    const std::uint64_t counts[2] = {0, count};
    std::uint8_t* const joined = o;
    o = JoinLanes(buf, table, 2, {first, end, stop, last, counts}, bitPos, previous, o,
                  [bytes](std::size_t k, std::size_t from, std::size_t to, std::uint8_t* at) {
                    if (k == 0 || from >= to) return at;
                    std::memcpy(at, bytes + from, to - from);
                    return at + (to - from);
                  });
    // This thread's own bytes have had their step; where the halves did not meet, the next
    // piece begins where the true decoding stopped looking.
    step(std::max<std::ptrdiff_t>(
        0, (end_ - firstOut) + (o - joined) - static_cast<std::ptrdiff_t>(count)));
    out.Wrote(static_cast<std::size_t>(o - room.data()));
  }

 private:
  struct Job {
    const std::uint8_t* Buf = nullptr;
    const std::uint16_t* Table = nullptr;
    std::uint64_t First = 0;
    std::uint64_t End = 0;
    std::uint8_t Previous = 0;
    std::uint8_t* Out = nullptr;
  };

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return posted_ || quit_; });
        if (quit_) return;
        posted_ = false;
        job = job_;
      }
      std::uint64_t pos = job.First;
      std::uint8_t prev = job.Previous;
      std::exception_ptr failure;
      std::uint8_t* o = job.Out;
      try {
        o = DecodeRegions(*theirs_, job.Buf, job.Table, pos, job.End, prev, o,
                          [](std::ptrdiff_t) {});
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = pos;
        last_ = prev;
        end_ = o;
        failure_ = failure;
        done_ = true;
      }
      finished_.notify_all();
    }
  }

  std::unique_ptr<RegionDecoder> own_;
  std::unique_ptr<RegionDecoder> theirs_;  // the worker's
  std::vector<std::uint8_t> bytes_;        // this thread's bytes of the second half
  std::mutex mutex_;
  std::condition_variable wake_;      // a job is posted, or the worker is to quit
  std::condition_variable finished_;  // the job is done
  Job job_;
  bool posted_ = false;
  bool done_ = false;
  bool quit_ = false;
  bool shortRoom_ = false;  // the last piece's room was short of kPieceWant
  // Where the worker's half ended: its stop, its last byte and the end of its bytes.
  std::uint64_t stop_ = 0, last_ = 0;
  std::uint8_t* end_ = nullptr;
  std::exception_ptr failure_;
  platform::Thread worker_;  // last: joined before the rest goes
};

std::atomic<bool> gDecoderThread{true};

// The input's views are decoded in place; a view shorter than kSeamTake bytes joins the bytes
// carried over from the view before (at most kSeamBytes), and of a longer one kSeamTake bytes
// are copied behind them to decode the codes that begin there.
constexpr std::size_t kSeamBytes = 32;
constexpr std::size_t kSeamTake = 128;
std::atomic<std::size_t> gThreadStretch{TwoThreadSplit::kStretch};

}  // namespace

CodecResult VbcDecompress(ByteStream& in, ByteStream& out) {
  in.Seek(0);
  std::uint8_t header[sizeof kVbcHeader];  // the fill count, checked once the body has ended
  if (in.Read(header, sizeof header) != sizeof header) {
    return CodecResult::Damaged("cut short: the container ends inside its header");
  }
  const std::int64_t body = in.Remaining();

  std::array<std::uint16_t, 1u << kLongestCode> table{};
  for (unsigned next = 0; next < table.size(); ++next) {
    const unsigned c = next >> (kLongestCode - kVbcClassBits);
    const unsigned width = VbcValueWidths[c];
    const unsigned value = (next >> (kLongestCode - kVbcClassBits - width)) & ((1u << width) - 1);
    table[next] = static_cast<std::uint16_t>(
        c == kVbcRepeatClass ? kRepeatFlag : VbcClassBounds[c].Lower + value);
  }

  // A long body goes in long stretches, each cut in two halves for two threads.
  const std::size_t stretch = gThreadStretch.load(std::memory_order_relaxed);
  const bool threaded = gDecoderThread.load(std::memory_order_relaxed) &&
                        body >= 2 * static_cast<std::int64_t>(stretch);
  const std::size_t block = threaded ? stretch : kBodyBlock;
  // The body is decoded where the input stream keeps it, a view at a time. The few bytes at
  // the end of a view whose codes may run into the next one are carried over into `seam`,
  // with the first bytes of the next view behind them (or zeros at the end of the body).
  std::uint8_t seam[kSeamBytes + kSeamTake + kBodySlack] = {};
  std::int64_t fetched = 0;  // body bytes borrowed so far
  std::int64_t dropped = 0;  // body offset of the first byte of the seam or of the view
  std::size_t have = 0;      // bytes carried over in the seam
  std::uint64_t bitPos = 0;  // next bit to decode, counted from the seam's or the view's first
  std::uint8_t previous = 0x00;
  SplitDecoder split;
  // The 256-bit split decoder, where the processor has it.
  [[maybe_unused]] const bool fast =
      HasVectorInstructions() && gWideDecoder.load(std::memory_order_relaxed);
#if defined(DC_WIDE_BUILD)
  const bool wide = HasByteVectorInstructions() && gWideDecoder.load(std::memory_order_relaxed);
  WideSplitDecoder wideSplit;
  VectorSplitDecoder vectorSplit;
#else
  const bool wide = false;
#endif
  std::unique_ptr<TwoThreadSplit> pair;
  if (threaded) {
    pair = std::make_unique<TwoThreadSplit>(wide   ? DecoderKind::Wide
                                            : fast ? DecoderKind::Vector
                                                   : DecoderKind::Plain,
                                            block);
  }

  // Whole words of buf[0..size): `bits` holds `avail` undecoded bits at its top; below them
  // are zeros or the bits that follow, so refilling ORs in the same bits again. Every word read
  // lies inside the valid bytes, and each refill leaves room for five whole codes. Leaves
  // bitPos inside the last 15 bytes when there are 8 bytes or more.
  const auto decodeWords = [&](const std::uint8_t* buf, std::size_t size, std::uint8_t* o) {
    const std::uint8_t* p = buf + (bitPos >> 3);
    const std::uint8_t* const wordEnd = buf + size;
    if (p + 8 > wordEnd) return o;
    // In locals: a byte stored through `o` could be any byte of memory whose address has been
    // handed out, so the compiler would reload `previous` and `o` after every byte.
    std::uint8_t* at = o;
    std::uint8_t prev = previous;
    const auto put = [&](std::uint16_t e) {
      prev = (e & kRepeatFlag) ? prev : static_cast<std::uint8_t>(e);
      *at++ = prev;
    };
    std::uint64_t bits = LoadBigEndian64(p) << (bitPos & 7);
    unsigned avail = 56 - static_cast<unsigned>(bitPos & 7);
    p += 7;
    while (p + 8 <= wordEnd) {
      const auto left = static_cast<std::size_t>(wordEnd - 8 - p);
      const std::uint8_t* const stop = p + std::min(left, kTick);
      const std::uint8_t* const segment = at;
      while (p <= stop) {
        bits |= LoadBigEndian64(p) >> avail;
        p += (63 - avail) >> 3;
        avail |= 56;
        for (int k = 0; k < kPairsPerRefill; ++k) {
          const unsigned first = CodeLength(bits);
          const unsigned both = kPairLength[bits >> (64 - kPairBits)];
          put(table[bits >> (64 - kLongestCode)]);
          put(table[(bits << first) >> (64 - kLongestCode)]);
          bits <<= both;
          avail -= both;
        }
        const unsigned length = CodeLength(bits);
        put(table[bits >> (64 - kLongestCode)]);
        bits <<= length;
        avail -= length;
      }
      ProgressStep(dropped + (p - buf), at - segment);
    }
    bitPos = static_cast<std::uint64_t>(p - buf) * 8 - avail;
    previous = prev;
    return at;
  };
  // Drops the seam's bytes before bitPos.
  const auto dropDecoded = [&] {
    const std::size_t done = static_cast<std::size_t>(bitPos >> 3);
    std::memmove(seam, seam + done, have - done);
    have -= done;
    dropped += static_cast<std::int64_t>(done);
    bitPos &= 7;
  };

  for (;;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block), body - fetched));
    const auto view = want > 0 ? in.Borrow(want) : std::span<const std::uint8_t>{};
    if (view.empty()) break;
    fetched += static_cast<std::int64_t>(view.size());

    if (view.size() < kSeamTake) {
      // A short view joins the seam.
      std::memcpy(seam + have, view.data(), view.size());
      have += view.size();
      std::memset(seam + have, 0, 8);
      const auto room = out.Room(have * 8 / kVbcClassBits + 8);
      out.Wrote(static_cast<std::size_t>(decodeWords(seam, have, room.data()) - room.data()));
      dropDecoded();
      continue;
    }
    if (have > 0) {
      // The codes that begin in the seam, with the view's first bytes behind them.
      std::memcpy(seam + have, view.data(), kSeamTake);
      const auto room = out.Room(have * 8 / kVbcClassBits + 8);
      std::uint8_t* o = room.data();
      while (bitPos < std::uint64_t{have} * 8) DecodeOne(seam, table.data(), bitPos, previous, o);
      out.Wrote(static_cast<std::size_t>(o - room.data()));
      bitPos -= std::uint64_t{have} * 8;
      dropped += static_cast<std::int64_t>(have);
      have = 0;
    }

    // The view in place.
    const std::uint8_t* const buf = view.data();
    const std::size_t size = view.size();
    // Most of a long view by two threads, leaving 16 bytes and what follows to the rest, a
    // piece at a time.
    if (pair) {
      const std::uint64_t endBit = std::uint64_t{size - 16} * 8;
      while (endBit > bitPos + kSplitBelow) {
        pair->DecodePiece(out, buf, table.data(), bitPos, endBit, previous,
                          [&](std::ptrdiff_t units) {
                            ProgressStep(dropped + static_cast<std::int64_t>(bitPos >> 3), units);
                          });
      }
    }
    const auto decoded = out.Room((size - (bitPos >> 3)) * 8 / kVbcClassBits + 8);
    std::uint8_t* o = decoded.data();
    // Most of the view by the split decoders, leaving 16 bytes and what follows to the rest.
    if (!pair) {
      const std::uint64_t endBit = std::uint64_t{size - 16} * 8;
      if (endBit > bitPos + kSplitBelow) {
#if defined(DC_WIDE_BUILD)
        if (wide) {
          o = wideSplit.Decode(buf, table.data(), bitPos, endBit, previous, o);
        } else if (fast) {
          o = vectorSplit.Decode(buf, table.data(), bitPos, endBit, previous, o);
        } else {
          o = split.Decode(buf, table.data(), bitPos, endBit, previous, o);
        }
#else
        o = split.Decode(buf, table.data(), bitPos, endBit, previous, o);
#endif
        ProgressStep(dropped + static_cast<std::int64_t>(bitPos >> 3), o - decoded.data());
      }
    }
    o = decodeWords(buf, size, o);
    out.Wrote(static_cast<std::size_t>(o - decoded.data()));
    // The rest goes over into the seam.
    const std::size_t done = static_cast<std::size_t>(bitPos >> 3);
    have = size - done;
    std::memcpy(seam, buf + done, have);
    dropped += static_cast<std::int64_t>(done);
    bitPos &= 7;
  }

  {
    // The last codes, one at a time: stop at the first one the remaining bits cannot hold.
    // Bits past the end read as zeros: a code that reaches past the end is longer than what
    // remains, whatever they hold.
    std::memset(seam + have, 0, 8);
    const auto room = out.Room(have * 8 / kVbcClassBits + 8);
    std::uint8_t* o = room.data();
    const std::uint64_t endBit = std::uint64_t{have} * 8;
    while (bitPos < endBit) {
      const std::uint64_t word = LoadBigEndian64(seam + (bitPos >> 3)) << (bitPos & 7);
      const unsigned length = CodeLength(word);
      if (length > endBit - bitPos) break;
      DecodeOne(seam, table.data(), bitPos, previous, o);
    }
    ProgressStep(dropped + static_cast<std::int64_t>((bitPos + 7) >> 3), o - room.data());
    out.Wrote(static_cast<std::size_t>(o - room.data()));
  }
  // A writer's body ends with the f one-bits that header byte 4 counts, right after the last
  // whole code.
  const unsigned fill = header[kVbcFillOffset];
  const std::uint64_t left = std::uint64_t{have} * 8 - bitPos;
  if (fill > 7) {
    return CodecResult::Damaged("the fill count in header byte 4 is " + std::to_string(fill) +
                                ", above 7");
  }
  if (left != fill) {
    return CodecResult::Damaged(
        std::to_string(left) + (left == 1 ? " bit follows" : " bits follow") +
        " the last whole code where header byte 4 counts " + std::to_string(fill) +
        " fill bits: the body is cut short or damaged");
  }
  if (fill > 0 && (seam[have - 1] & ((1u << fill) - 1)) != (1u << fill) - 1) {
    return CodecResult::Damaged("the fill bits at the end of the body are not all 1");
  }
  if (header[5] != kVbcHeader[5]) return CodecResult::Damaged("header byte 5 is not 0");
  return CodecResult::Fine();
}

void VbcUseWideEncoder(bool on) {
  gWideEncoder.store(on, std::memory_order_relaxed);
}

void VbcUseWideDecoder(bool on) {
  gWideDecoder.store(on, std::memory_order_relaxed);
}

void VbcUseDecoderThread(bool on, std::size_t stretch) {
  gDecoderThread.store(on, std::memory_order_relaxed);
  // Bit positions in a block fit in 31 bits.
  gThreadStretch.store(
      stretch > 0 ? std::min<std::size_t>(stretch, 64u << 20) : TwoThreadSplit::kStretch,
      std::memory_order_relaxed);
}

}  // namespace dc
