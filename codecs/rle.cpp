// RLE codec: encoder, decoder and run emission.
#include "codecs/rle.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dc {

namespace {

// Scans forward from `k` (the byte before it is pending as a run of one) while the byte before
// the scan position is no marker and differs from the byte at it; returns where that stops.
// Every byte passed over is a run of one that is not the marker: a literal.
std::size_t RleLiteralEnd(const std::uint8_t* c, std::size_t k, std::size_t end, std::uint8_t m) {
#if defined(__SSE2__)
  const __m128i marker = _mm_set1_epi8(static_cast<char>(m));
  while (k + 16 <= end) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k - 1));
    const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(here, before), _mm_cmpeq_epi8(before, marker));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    k += 16;
  }
#endif
  while (k < end && c[k] != c[k - 1] && c[k - 1] != m) ++k;
  return k;
}

}  // namespace

void RleEmitRun(SourceFileRecord& source, int value, int count) {
  ByteStream& out = *source.Output;
  const int m = source.Marker;
  if (count <= 0 || value == kRleNoByte) return;
  const bool countByteWritten = count >= 3 || (count == 2 && value == m);
  if (countByteWritten && count == m) {
    // A count byte equal to the marker would read back as a literal marker: split the run.
    RleEmitRun(source, value, count - 1);
    RleEmitRun(source, value, 1);
    return;
  }
  const auto v = static_cast<std::uint8_t>(value);
  const auto mb = static_cast<std::uint8_t>(m);
  if (value == m) {
    if (count == 1) {
      out.WriteByte(mb);
      out.WriteByte(mb);
    } else {
      const std::uint8_t code[3] = {mb, static_cast<std::uint8_t>(count), mb};
      out.Write(code, 3);
    }
    return;
  }
  if (count >= 3) {
    const std::uint8_t code[3] = {mb, static_cast<std::uint8_t>(count), v};
    out.Write(code, 3);
    return;
  }
  out.WriteByte(v);
  if (count == 2) out.WriteByte(v);
}

CodecResult RleCompress(SourceFileRecord& source, ByteStream* out) {
  source.Output = out;
  if (out == nullptr || !source.Input) return CodecResult::Fine();
  ByteStream& in = *source.Input;

  std::array<std::uint8_t, 5>& header = CurrentCodecContext().Header;
  header = {'r', 'l', 'e', 0x1A, source.Marker};
  out->Write(header.data(), header.size());
  SetProgressDone(0);

  const std::int64_t total = in.Remaining();
  std::int64_t done = 0;
  int previous = kRleNoByte;
  int run = 0;
  std::uint8_t chunk[kRleChunk];
  while (done < total) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kRleChunk), total - done));
    const std::size_t got = in.Read(chunk, want);
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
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
          RleEmitRun(source, previous, run);
          run = 1;
          ++j;
        }
        i = j;
        continue;
      }
      RleEmitRun(source, previous, run);
      previous = x;
      run = 1;
      ++i;
      // Bytes that are neither the marker nor equal to the byte after them go out as literals
      // in one write; the last byte scanned stays pending as a run of one.
      const std::size_t k = RleLiteralEnd(chunk, i, got, source.Marker);
      if (k > i) {
        out->Write(chunk + i - 1, k - i);
        previous = chunk[k - 1];
        i = k;
      }
    }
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
  std::uint8_t fill[256];

  const std::int64_t total = std::max<std::int64_t>(0, context.Total.load());
  std::int64_t done = 0;
  std::uint8_t chunk[kRleChunk];
  while (done < total) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kRleChunk), total - done));
    const std::size_t got = in.Read(chunk, want);
    if (got == 0) break;
    std::size_t i = 0;
    while (i < got) {
      const std::uint8_t b = chunk[i];
      switch (state) {
        case State::Plain: {
          // Copy the literal span up to the next marker in one write.
          const void* hit = std::memchr(chunk + i, m, got - i);
          const std::size_t end =
              hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - chunk) : got;
          out->Write(chunk + i, end - i);
          i = end;
          if (hit) {
            state = State::AfterMarker;
            ++i;
          }
          continue;
        }
        case State::AfterMarker:
          if (b == m) {
            out->WriteByte(m);
            state = State::Plain;
          } else {
            count = b;
            state = State::AfterCount;
          }
          break;
        case State::AfterCount:
          std::memset(fill, b, count);
          out->Write(fill, count);
          state = State::Plain;
          break;
      }
      ++i;
    }
    platform::SleepZero();
    done += static_cast<std::int64_t>(got);
    SetProgressDone(done);
  }
  return CodecResult::Fine();
}

}  // namespace dc
