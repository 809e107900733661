// RLE codec: encoder, decoder and run emission.
#include "codecs/rle.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/processor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(DC_WIDE_BUILD)
#include <immintrin.h>
#endif

namespace dc {

namespace {

// The codec's scans, 16 bytes at a time.
//
// A byte of a literal span is written as it stands: it is not the marker, and its run of equal
// bytes is one or two long. The scan below finds where such a span ends: at the first byte that
// is the marker or lies in a run of three or more (its run then starts there), judged with the
// two bytes before and the two after each byte.

// Whether c[k] is no literal byte: the marker, or part of a run of three or more. Reads
// c[k - 2] to c[k + 2].
inline bool RleBreaksSpan(const std::uint8_t* c, std::size_t k, std::uint8_t m) {
  const bool e0 = c[k - 1] == c[k - 2];
  const bool e1 = c[k] == c[k - 1];
  const bool e2 = c[k + 1] == c[k];
  const bool e3 = c[k + 2] == c[k + 1];
  return c[k] == m || (e0 && e1) || (e1 && e2) || (e2 && e3);
}

// Scans c[k..limit) for the first byte that breaks a literal span and copies the bytes before
// it to `to` (up to 16 bytes past them may be written too); returns where it stopped. Reads
// c[k - 2] to c[limit + 1] at most; the caller keeps k >= 2 and limit + 2 <= the bytes at c.
std::size_t RleScanSpan(const std::uint8_t* c, std::size_t k, std::size_t limit, std::uint8_t m,
                        std::uint8_t* to) {
  std::size_t at = k;
#if defined(__SSE2__)
  const __m128i marker = _mm_set1_epi8(static_cast<char>(m));
  while (at + 16 <= limit) {
    const auto load = [&](std::ptrdiff_t d) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at + d));
    };
    const __m128i b2 = load(-2), b1 = load(-1), here = load(0), a1 = load(1), a2 = load(2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (at - k)), here);
    const __m128i e0 = _mm_cmpeq_epi8(b1, b2);
    const __m128i e1 = _mm_cmpeq_epi8(here, b1);
    const __m128i e2 = _mm_cmpeq_epi8(a1, here);
    const __m128i e3 = _mm_cmpeq_epi8(a2, a1);
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(here, marker), _mm_and_si128(e1, _mm_or_si128(e0, e2))),
        _mm_and_si128(e2, e3));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    at += 16;
  }
#endif
  for (; at < limit && !RleBreaksSpan(c, at, m); ++at) to[at - k] = c[at];
  return at;
}

// The number of bytes equal to x at the start of c[0..n).
std::size_t RleEqualPrefix(const std::uint8_t* c, std::size_t n, std::uint8_t x) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi8(static_cast<char>(x));
  while (k + 16 <= n) {
    const __m128i same =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k)), v);
    const auto differ = ~static_cast<unsigned>(_mm_movemask_epi8(same));  // bit 16 up set
    if ((differ & 0xFFFFu) != 0) return k + static_cast<std::size_t>(__builtin_ctz(differ));
    k += 16;
  }
#endif
  while (k < n && c[k] == x) ++k;
  return k;
}

// Copies the bytes of c[0..n) up to the first marker to `to` and returns their number (n when
// there is none). Up to 16 bytes past them may be written too.
std::size_t RleCopyToMarker(const std::uint8_t* c, std::size_t n, std::uint8_t m,
                            std::uint8_t* to) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i marker = _mm_set1_epi8(static_cast<char>(m));
  while (k + 16 <= n) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), here);
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(here, marker));
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    k += 16;
  }
#endif
  for (; k < n && c[k] != m; ++k) to[k] = c[k];
  return k;
}

// Writes `count` copies of `value` at o; up to 16 bytes past them may be written too.
void RleFill(std::uint8_t* o, std::uint8_t value, std::size_t count) {
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  for (std::size_t k = 0; k < count; k += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), v);
#else
  std::memset(o, value, count);
#endif
}

}  // namespace

namespace {

std::atomic<bool> gWideScans{true};

// Appends the codes for `count` (0..254) copies of `value` (0..255, or kRleNoByte) with marker
// m at o; returns the end. At most five bytes (a run split around the marker's count).
std::uint8_t* PutRun(std::uint8_t* o, int value, int count, std::uint8_t m) {
  if (count <= 0 || value == kRleNoByte) return o;
  const bool countByteWritten = count >= 3 || (count == 2 && value == m);
  if (countByteWritten && count == m) {
    // A count byte equal to the marker would read back as a literal marker: split the run.
    o = PutRun(o, value, count - 1, m);
    return PutRun(o, value, 1, m);
  }
  const auto v = static_cast<std::uint8_t>(value);
  if (value == m) {
    if (count == 1) {
      o[0] = m;
      o[1] = m;
      return o + 2;
    }
    o[0] = m;
    o[1] = static_cast<std::uint8_t>(count);
    o[2] = m;
    return o + 3;
  }
  if (count >= 3) {
    o[0] = m;
    o[1] = static_cast<std::uint8_t>(count);
    o[2] = v;
    return o + 3;
  }
  o[0] = v;
  o[1] = v;
  return o + count;
}

// The encoder's span loop: 32 bytes judged a window at a time, and every literal span and run
// that starts in the window coded from its masks, the runs on the spot.
constexpr std::size_t kRleWindow = 32;

// Codes what starts in the window c[at..at + 32): `stop` has bit k when c[at + k] breaks a
// literal span, `differs` bit k when c[at + k + 1] != c[at + k]. Literals are copied 32 bytes
// at a time (reading up to c[at + 63], writing up to 32 bytes past o). Returns true with at
// moved on by the window and o past its codes; false when a run goes on past the window, with
// at pointing at its start (and o past the codes before it), for the caller to take.
[[gnu::always_inline]] inline bool RleCodeWindow(const std::uint8_t* c, std::size_t& at,
                                                 std::uint8_t*& o, std::uint32_t stop,
                                                 std::uint32_t differs, std::uint8_t m) {
  const std::uint8_t* const w = c + at;
  const std::uint64_t breaks = stop;  // 64 bits: shifted by up to 32
  unsigned from = 0;                  // where the literals start
  for (;;) {
    std::memcpy(o, w + from, kRleWindow);
    const std::uint64_t rest = breaks >> from;
    if (rest == 0) {
      o += kRleWindow - from;
      at += kRleWindow;
      return true;
    }
    const unsigned t = from + static_cast<unsigned>(__builtin_ctzll(rest));
    o += t - from;
    const std::uint32_t ends = differs >> t;
    if (ends == 0) {
      at += t;
      return false;
    }
    const auto length = static_cast<unsigned>(__builtin_ctz(ends)) + 1;
    const std::uint8_t x = w[t];
    from = t + length;
    // (Bitwise, not ||: whether x is the marker follows the data and would be guessed wrong.)
    if ((length == m) | ((x != m) & (length < 3))) [[unlikely]] {
      o = PutRun(o, x, static_cast<int>(length), m);
      continue;
    }
    // A run of three or more, or of the marker: m n x, and a lone marker m m.
    const unsigned lone = length == 1;
    o[0] = m;
    o[1] = static_cast<std::uint8_t>(lone != 0 ? m : length);
    o[2] = x;
    o += 3 - lone;
  }
}

#if defined(__SSE2__)
// The span loop in two 16-byte halves a window. Codes from c[at] while two windows fit below
// limit (it reads c[at - 2] to c[at + 63]); returns where it stopped, at a run that goes on
// past its window or where the next window would not fit. Writes up to 32 bytes past o.
std::size_t RleCodeSpans128(const std::uint8_t* c, std::size_t at, std::size_t limit,
                            std::uint8_t m, std::uint8_t*& out) {
  std::uint8_t* o = out;  // kept in a register: stores through o could alias out
  const __m128i marker = _mm_set1_epi8(static_cast<char>(m));
  while (at + 2 * kRleWindow <= limit) {
    std::uint32_t stop = 0;
    std::uint32_t same = 0;
    for (std::size_t half = 0; half < kRleWindow; half += 16) {
      const auto load = [&](std::ptrdiff_t d) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at + half + d));
      };
      const __m128i b2 = load(-2), b1 = load(-1), here = load(0), a1 = load(1), a2 = load(2);
      const __m128i e0 = _mm_cmpeq_epi8(b1, b2);
      const __m128i e1 = _mm_cmpeq_epi8(here, b1);
      const __m128i e2 = _mm_cmpeq_epi8(a1, here);
      const __m128i e3 = _mm_cmpeq_epi8(a2, a1);
      const __m128i breaks = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(here, marker), _mm_and_si128(e1, _mm_or_si128(e0, e2))),
          _mm_and_si128(e2, e3));
      stop |= static_cast<std::uint32_t>(_mm_movemask_epi8(breaks)) << half;
      same |= static_cast<std::uint32_t>(_mm_movemask_epi8(e2)) << half;
    }
    if (!RleCodeWindow(c, at, o, stop, ~same, m)) break;
  }
  out = o;
  return at;
}
#endif

#if defined(DC_WIDE_BUILD)
// The same loop with one 32-byte vector a window.
DC_VECTOR256_TARGET std::size_t RleCodeSpans256(const std::uint8_t* c, std::size_t at,
                                                std::size_t limit, std::uint8_t m,
                                                std::uint8_t*& out) {
  std::uint8_t* o = out;  // kept in a register: stores through o could alias out
  const __m256i marker = _mm256_set1_epi8(static_cast<char>(m));
  while (at + 2 * kRleWindow <= limit) {
    // (No lambda for the loads: it would not take this function's target.)
    const auto* p = reinterpret_cast<const __m256i*>(c + at);
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + at - 2));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + at - 1));
    const __m256i here = _mm256_loadu_si256(p);
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + at + 1));
    const __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + at + 2));
    const __m256i e0 = _mm256_cmpeq_epi8(b1, b2);
    const __m256i e1 = _mm256_cmpeq_epi8(here, b1);
    const __m256i e2 = _mm256_cmpeq_epi8(a1, here);
    const __m256i e3 = _mm256_cmpeq_epi8(a2, a1);
    const __m256i breaks =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(here, marker),
                                        _mm256_and_si256(e1, _mm256_or_si256(e0, e2))),
                        _mm256_and_si256(e2, e3));
    const auto stop = static_cast<std::uint32_t>(_mm256_movemask_epi8(breaks));
    const auto same = static_cast<std::uint32_t>(_mm256_movemask_epi8(e2));
    if (stop == 0) {  // all literals
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), here);
      o += kRleWindow;
      at += kRleWindow;
      continue;
    }
    if (!RleCodeWindow(c, at, o, stop, ~same, m)) break;
  }
  out = o;
  return at;
}
#endif

// Whether c[0..8) are all one byte.
inline bool RleEightSame(const std::uint8_t* c) {
  std::uint64_t w;
  std::memcpy(&w, c, sizeof w);
  return w == c[0] * 0x0101010101010101ull;
}

// Which span loop the encoder takes: 0 none (the byte scans alone), 1 the 16-byte one, 2 the
// 32-byte one.
int RleSpanLoop() {
#if defined(DC_WIDE_BUILD)
  if (gWideScans.load(std::memory_order_relaxed) && HasVectorInstructions()) return 2;
#endif
#if defined(__SSE2__)
  return 1;
#else
  return 0;
#endif
}

// The encoder reads pieces of up to this many bytes, as the output's memory has room for their
// codes: two bytes per input byte (a literal marker), the codes of the run carried in (at most
// five) and the 32 bytes that a scan may write past its end.
constexpr std::size_t kRlePieceMax = 64 * 1024;
constexpr std::size_t kCodedSlack = 128;
constexpr std::size_t kCodedRoomMin = 2 * 16 * 1024 + kCodedSlack;

// One code decodes to at most 255 bytes.
constexpr std::size_t kLongestRun = 256;

// Whether a writer gives a run code with this count for this value: counts 3 to 254, and 2
// for the marker's value; never the marker itself, which reads as a literal marker.
inline bool RleCountWritten(std::uint8_t count, std::uint8_t value, std::uint8_t m) {
  return count >= 3 ? count <= kRleMaxRun : count == 2 && value == m;
}

// The decoder's span loop: literals copied a window at a time up to the next marker, and the
// code that the marker starts taken without a branch on its kind.
struct RleCode {
  std::uint8_t Value;  // the byte written
  unsigned Count;      // how many
  unsigned Length;     // body bytes of the code
  bool Valid;          // a count that a writer gives
};

// Reads the code at c[0] (the marker), c[1] and c[2], with masks in place of branches on its
// kind: a code's kind follows the data and would be guessed wrong often.
[[gnu::always_inline]] inline RleCode RleReadCode(const std::uint8_t* c, std::uint8_t m) {
  const unsigned next = c[1];
  const unsigned value = c[2];
  const unsigned literal = 0u - static_cast<unsigned>(next == m);  // all ones for m m
  const bool counted = (next >= 3) & (next <= kRleMaxRun);
  const bool pair = (next == 2) & (value == m);
  return {static_cast<std::uint8_t>((value & ~literal) | (m & literal)),
          (next & ~literal) | (1u & literal), 3u - (literal & 1u),
          static_cast<bool>((literal & 1u) | counted | pair)};
}

#if defined(__SSE2__)
// The vector steps of the decoder's span loop: 16 bytes, and 32 where the processor has them.
// Only bytes and masks pass between them and the loop.
struct RleBytes16 {
  static constexpr unsigned kWidth = 16;
  // Copies kWidth bytes from c to o; bit k set where c[k] is the marker.
  static unsigned CopyMarkers(const std::uint8_t* c, std::uint8_t* o, std::uint8_t m) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), here);
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(here, _mm_set1_epi8(static_cast<char>(m)))));
  }
  // Writes `count` copies of v at o in whole vectors (at least one).
  static void Fill(std::uint8_t* o, std::uint8_t v, unsigned count) {
    const __m128i fill = _mm_set1_epi8(static_cast<char>(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), fill);
    for (unsigned k = kWidth; k < count; k += kWidth)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), fill);
  }
};
#endif
#if defined(DC_WIDE_BUILD)
struct RleBytes32 {
  static constexpr unsigned kWidth = 32;
  DC_VECTOR256_TARGET static unsigned CopyMarkers(const std::uint8_t* c, std::uint8_t* o,
                                                  std::uint8_t m) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), here);
    return static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(here, _mm256_set1_epi8(static_cast<char>(m)))));
  }
  DC_VECTOR256_TARGET static void Fill(std::uint8_t* o, std::uint8_t v, unsigned count) {
    const __m256i fill = _mm256_set1_epi8(static_cast<char>(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), fill);
    for (unsigned k = kWidth; k < count; k += kWidth)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), fill);
  }
};
#endif

#if defined(__SSE2__)
// Decodes from c[at] while a window of V's width and the code of a marker in it fit below
// `got` and o is below flushAt; a copy or a fill writes at most 256 bytes from o. Returns where
// it stopped: also at the marker of a code with a bad count. The wrappers below flatten it with
// their vector steps.
template <class V>
[[gnu::always_inline]] inline std::size_t RleDecodeSpans(const std::uint8_t* c, std::size_t at,
                                                         std::size_t got, std::uint8_t m,
                                                         std::uint8_t*& out,
                                                         const std::uint8_t* flushAt) {
  std::uint8_t* o = out;  // kept in a register: stores through o could alias out
  while (at + V::kWidth + 2 <= got && o < flushAt) {
    const unsigned mask = V::CopyMarkers(c + at, o, m);
    if (mask == 0) {
      at += V::kWidth;
      o += V::kWidth;
      continue;
    }
    const auto t = static_cast<unsigned>(__builtin_ctz(mask));
    at += t;
    o += t;
    const RleCode code = RleReadCode(c + at, m);
    if (!code.Valid) break;
    V::Fill(o, code.Value, code.Count);
    o += code.Count;
    at += code.Length;
  }
  out = o;
  return at;
}

__attribute__((flatten)) std::size_t RleDecodeSpans128(const std::uint8_t* c, std::size_t at,
                                                       std::size_t got, std::uint8_t m,
                                                       std::uint8_t*& out,
                                                       const std::uint8_t* flushAt) {
  return RleDecodeSpans<RleBytes16>(c, at, got, m, out, flushAt);
}
#endif

#if defined(DC_WIDE_BUILD)
DC_VECTOR256_TARGET __attribute__((flatten)) std::size_t RleDecodeSpans256(
    const std::uint8_t* c, std::size_t at, std::size_t got, std::uint8_t m, std::uint8_t*& out,
    const std::uint8_t* flushAt) {
  return RleDecodeSpans<RleBytes32>(c, at, got, m, out, flushAt);
}
#endif

std::string BadCount(std::uint8_t count) {
  return "a run code has the count " + std::to_string(count) + ", which no writer gives";
}

}  // namespace

void RleUseWideScans(bool on) {
  gWideScans.store(on, std::memory_order_relaxed);
}

void RleEmitRun(SourceFileRecord& source, int value, int count) {
  std::uint8_t code[8];
  const std::uint8_t* end = PutRun(code, value, count, source.Marker);
  source.Output->Write(code, static_cast<std::size_t>(end - code));
}

CodecResult RleCompress(SourceFileRecord& source, ByteStream* out) {
  source.Output = out;
  if (out == nullptr || !source.Input) return CodecResult::Fine();
  ByteStream& in = *source.Input;

  std::array<std::uint8_t, 5>& header = CurrentCodecContext().Header;
  const std::uint8_t m = source.Marker;
  header = {'r', 'l', 'e', 0x1A, m};
  out->Write(header.data(), header.size());
  SetProgressDone(0);

  const std::int64_t total = in.Remaining();
  std::int64_t done = 0;
  const int spanLoop = RleSpanLoop();
  // The run in hand, carried from piece to piece: pieces never change the codes.
  int previous = kRleNoByte;
  int run = 0;
  while (done < total) {
    // The codes go straight into the output's memory: at most two per input byte, the run
    // carried in, and what the scans write past their end.
    const auto coded = out->Room(kCodedRoomMin);
    const std::size_t fits = (coded.size() - kCodedSlack) / 2;
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min(fits, kRlePieceMax)), total - done));
    // The input is read in place.
    const auto piece = in.Borrow(want);
    const std::uint8_t* const c = piece.data();
    const std::size_t got = piece.size();
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
    std::uint8_t* o = coded.data();
    // The literal scans look two bytes behind and two ahead of each byte they judge.
    const std::size_t scanLimit = got >= 2 ? got - 2 : 0;
    std::size_t i = 0;
    while (i < got) {
      const std::uint8_t x = c[i];
      if (x == previous) {
        // The run goes on over every following equal byte; every 254 bytes make one code.
        const std::size_t same = RleEqualPrefix(c + i, got - i, x);
        std::size_t length = static_cast<std::size_t>(run) + same;
        for (; length > kRleMaxRun; length -= kRleMaxRun) o = PutRun(o, x, kRleMaxRun, m);
        run = static_cast<int>(length);
        i += same;
        continue;
      }
      o = PutRun(o, previous, run, m);
      previous = kRleNoByte;
      run = 0;
      // Away from the piece's ends, the span loop codes whole windows; a run of eight or more
      // is left to the run path above.
      if (spanLoop != 0 && i >= 2 && i + 2 * kRleWindow <= scanLimit && !RleEightSame(c + i)) {
#if defined(DC_WIDE_BUILD)
        if (spanLoop == 2) {
          i = RleCodeSpans256(c, i, scanLimit, m, o);
        } else
#endif
        {
#if defined(__SSE2__)
          i = RleCodeSpans128(c, i, scanLimit, m, o);
#endif
        }
        if (i + 2 * kRleWindow <= scanLimit) {
          // It stopped at a run that goes on past its window: the run starts at c[i].
          previous = c[i];
          run = 1;
          ++i;
        }
        continue;
      }
      // x starts a run. When it begins a literal span, the span is written as it stands, and
      // it ends where a run starts.
      // (A marker, or a run of three or more, is no span: seen here without a scan.)
      if (i >= 2 && i < scanLimit && x != m && (c[i + 1] != x || c[i + 2] != x)) {
        std::size_t end = RleScanSpan(c, i, scanLimit, m, o);
        if (end == scanLimit && c[end - 1] == c[end]) --end;  // a pair that may go on
        if (end > i) {
          o += end - i;
          i = end;
          previous = kRleNoByte;
          run = 0;
          continue;
        }
      }
      previous = x;
      run = 1;
      ++i;
    }
    out->Wrote(static_cast<std::size_t>(o - coded.data()));
    done += static_cast<std::int64_t>(got);
    platform::SleepZero(static_cast<std::uint32_t>((got + kRleChunk - 1) / kRleChunk));
    SetProgressDone(done);
  }
  RleEmitRun(source, previous, run);
  return CodecResult::Fine();
}

CodecResult RleDecompress(SourceFileRecord& source, ByteStream* out) {
  source.Output = out;
  if (out == nullptr || !source.Input) return CodecResult::Fine();
  ByteStream& in = *source.Input;

  CodecContext& context = CurrentCodecContext();
  const std::uint8_t m = context.Header[4];
  source.Marker = m;
  SetProgressDone(0);

  const int spanLoop = RleSpanLoop();
  enum class State { Plain, AfterMarker, AfterCount };
  State state = State::Plain;
  std::uint8_t count = 0;
  std::string damage;

  const std::int64_t total = std::max<std::int64_t>(0, context.Total.load());
  std::int64_t done = 0;
  // Decoded bytes go straight into the output's memory: room for a chunk's literals and a
  // run beyond the point where it is handed on, and for the 16 bytes that a copy or a run may
  // write past its end.
  constexpr std::size_t kPast = 16;
  constexpr std::size_t kRoom = kRleChunk + 2 * (kLongestRun + kPast);
  std::uint8_t* start = nullptr;
  std::uint8_t* o = nullptr;
  std::uint8_t* flushAt = nullptr;
  std::uint8_t* roomEnd = nullptr;
  const auto flush = [&] {
    if (start) out->Wrote(static_cast<std::size_t>(o - start));
    const auto room = out->Room(kRoom);
    start = o = room.data();
    roomEnd = start + room.size();
    flushAt = roomEnd - (kLongestRun + kPast);
  };
  flush();
  while (done < total) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kRleChunk), total - done));
    const auto piece = in.Borrow(want);  // read in place
    const std::uint8_t* const chunk = piece.data();
    const std::size_t got = piece.size();
    if (got == 0) break;
    std::size_t i = 0;
    while (i < got) {
      if (o >= flushAt) flush();
      const std::uint8_t b = chunk[i];
      switch (state) {
        case State::Plain: {
          // Away from the chunk's end, the span loop decodes window by window.
          if (spanLoop != 0) {
            const std::size_t from = i;
#if defined(DC_WIDE_BUILD)
            if (spanLoop == 2) {
              i = RleDecodeSpans256(chunk, i, got, m, o, flushAt);
            } else
#endif
            {
#if defined(__SSE2__)
              i = RleDecodeSpans128(chunk, i, got, m, o, flushAt);
#endif
            }
            if (i != from) continue;
          }
          // The literal span up to the next marker, copied while it is looked for.
          if (o + (got - i) + kPast > roomEnd) flush();
          const std::size_t span = RleCopyToMarker(chunk + i, got - i, m, o);
          o += span;
          i += span;
          if (i == got) continue;
          // A marker and what follows it, when the chunk holds both bytes.
          if (i + 2 < got) {
            if (o >= flushAt) flush();
            const std::uint8_t next = chunk[i + 1];
            if (next == m) {
              *o++ = m;
              i += 2;
            } else {
              if (!RleCountWritten(next, chunk[i + 2], m)) {
                damage = BadCount(next);
                break;
              }
              RleFill(o, chunk[i + 2], next);
              o += next;
              i += 3;
            }
            continue;
          }
          state = State::AfterMarker;
          break;
        }
        case State::AfterMarker:
          if (b == m) {
            *o++ = m;
            state = State::Plain;
          } else {
            count = b;
            state = State::AfterCount;
          }
          break;
        case State::AfterCount:
          if (!RleCountWritten(count, b, m)) {
            damage = BadCount(count);
            break;
          }
          RleFill(o, b, count);
          o += count;
          state = State::Plain;
          break;
      }
      if (!damage.empty()) break;
      ++i;
    }
    if (!damage.empty()) break;
    platform::SleepZero();
    done += static_cast<std::int64_t>(got);
    SetProgressDone(done);
  }
  out->Wrote(static_cast<std::size_t>(o - start));
  if (damage.empty() && state != State::Plain) {
    damage = state == State::AfterMarker ? "cut short: the body ends right after a marker byte"
                                         : "cut short: the body ends inside a run code";
  }
  return damage.empty() ? CodecResult::Fine() : CodecResult::Damaged(std::move(damage));
}

}  // namespace dc
