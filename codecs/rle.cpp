// RLE codec: encoder, decoder and run emission.
#include "codecs/rle.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dc {

namespace {

// Scans forward from `k` (the byte before it is pending as a run of one) while the byte before
// the scan position is no marker and differs from the byte at it; returns where that stops.
// Every byte passed over is a run of one that is not the marker: a literal. The literals,
// c[k - 1] up to the byte before the stop, are copied to `to` on the way, 16 bytes at a time:
// up to 16 bytes past them are written too.
std::size_t RleCopyLiterals(const std::uint8_t* c, std::size_t k, std::size_t end, std::uint8_t m,
                            std::uint8_t* to) {
  const std::size_t start = k;
#if defined(__SSE2__)
  const __m128i marker = _mm_set1_epi8(static_cast<char>(m));
  while (k + 16 <= end) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (k - start)), before);
    const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(here, before), _mm_cmpeq_epi8(before, marker));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    k += 16;
  }
#endif
  while (k < end && c[k] != c[k - 1] && c[k - 1] != m) {
    to[k - start] = c[k - 1];
    ++k;
  }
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

// Bytes that the codes of one chunk can take: two per input byte (a literal marker), and the
// run carried in from the chunk before.
constexpr std::size_t kCodedChunk = 2 * kRleChunk + 16;

// One code decodes to at most 255 bytes.
constexpr std::size_t kLongestRun = 256;

// Whether a writer gives a run code with this count for this value: counts 3 to 254, and 2
// for the marker's value; never the marker itself, which reads as a literal marker.
inline bool RleCountWritten(std::uint8_t count, std::uint8_t value, std::uint8_t m) {
  return count >= 3 ? count <= kRleMaxRun : count == 2 && value == m;
}

std::string BadCount(std::uint8_t count) {
  return "a run code has the count " + std::to_string(count) + ", which no writer gives";
}

}  // namespace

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
  int previous = kRleNoByte;
  int run = 0;
  while (done < total) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kRleChunk), total - done));
    // The input is read in place and the codes go straight into the output's memory.
    const auto piece = in.Borrow(want);
    const std::uint8_t* const chunk = piece.data();
    const std::size_t got = piece.size();
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
    const auto coded = out->Room(kCodedChunk + 16);
    std::uint8_t* o = coded.data();
    std::size_t i = 0;
    while (i < got) {
      const int x = chunk[i];
      if (x == previous) {
        // Extend the run over every following equal byte at once, up to the cap.
        std::size_t j = i;
        while (j < got && chunk[j] == x && run < kRleMaxRun) {
          ++run;
          ++j;
        }
        if (j < got && chunk[j] == x) {  // the run reached its cap: x starts a new run
          o = PutRun(o, previous, run, m);
          run = 1;
          ++j;
        }
        i = j;
        continue;
      }
      o = PutRun(o, previous, run, m);
      previous = x;
      run = 1;
      ++i;
      // Bytes that are neither the marker nor equal to the byte after them are literals; the
      // last byte scanned stays pending as a run of one.
      const std::size_t k = RleCopyLiterals(chunk, i, got, m, o);
      if (k > i) {
        o += k - i;
        previous = chunk[k - 1];
        i = k;
      }
    }
    out->Wrote(static_cast<std::size_t>(o - coded.data()));
    platform::SleepZero();
    done += static_cast<std::int64_t>(got);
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
