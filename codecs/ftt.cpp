// FTT codec: counting, ranking and the byte substitution of both directions.
#include "codecs/ftt.h"
#include "codecs/bits.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#define DC_FTT_VBMI 1
#endif

namespace dc {
namespace {

constexpr std::size_t kBlock = 32 * 1024;  // bytes per read and write
constexpr std::size_t kTick = 1024;        // bytes between progress updates and yields

using Block = std::array<std::uint8_t, kBlock>;

// Reads `length` bytes of `in` from where it stands, substitutes them through `table` and
// writes them to `out`, advancing ProgressDone by byte.
void SubstituteStream(const std::array<std::uint8_t, 256>& table, std::int64_t length,
                      ByteStream& in, ByteStream& out, Block& block) {
  std::int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kBlock), length - done));
    const std::size_t got = in.Read(block.data(), want);
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
    for (std::size_t s = 0; s < got; s += kTick) {
      const std::size_t end = std::min(got, s + kTick);
      FttSubstitute(table, block.data() + s, end - s);
      done += static_cast<std::int64_t>(end - s);
      ProgressStep(done, static_cast<std::int64_t>(end - s));  // one unit per byte substituted
    }
    out.Write(block.data(), got);
  }
}

#if DC_FTT_VBMI
// 64 bytes per step: two 128-entry byte permutes, one for each half of the table, and the top
// bit of every byte picks between them.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t SubstituteVbmi(
    const std::array<std::uint8_t, 256>& table, std::uint8_t* buf, std::size_t n) {
  const __m512i t0 = _mm512_loadu_si512(table.data());
  const __m512i t1 = _mm512_loadu_si512(table.data() + 64);
  const __m512i t2 = _mm512_loadu_si512(table.data() + 128);
  const __m512i t3 = _mm512_loadu_si512(table.data() + 192);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_loadu_si512(buf + i);
    const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
    _mm512_storeu_si512(buf + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
  }
  return i;
}

bool HasVbmi() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
  }();
  return has;
}
#endif

}  // namespace

void FttSubstitute(const std::array<std::uint8_t, 256>& table, std::uint8_t* bytes, std::size_t n) {
  std::size_t i = 0;
#if DC_FTT_VBMI
  if (HasVbmi()) i = SubstituteVbmi(table, bytes, n);
#endif
  for (; i < n; ++i) bytes[i] = table[bytes[i]];
}

std::array<std::uint8_t, 256> FttRankTable(const std::array<std::uint64_t, 256>& counts) {
  std::array<std::uint8_t, 256> ranks{};
  std::iota(ranks.begin(), ranks.end(), 0);
  std::stable_sort(ranks.begin(), ranks.end(),
                   [&](std::uint8_t a, std::uint8_t b) { return counts[a] > counts[b]; });
  return ranks;
}

CodecResult FttCompress(ByteStream& in, ByteStream& out) {
  in.SeekEnd();
  const std::int64_t length = in.Tell();
  in.Seek(0);
  out.Seek(0);
  out.Write(kFttHeader, sizeof kFttHeader);

  // Counting pass; four tables side by side keep repeated values from waiting on each other.
  Block block;
  std::array<std::uint64_t, 256> counts{};
  std::int64_t counted = 0;
  while (counted < length) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kBlock), length - counted));
    const std::size_t got = in.Read(block.data(), want);
    if (got == 0) break;
    std::uint32_t part[4][256] = {};
    std::size_t i = 0;
    for (; i + 4 <= got; i += 4) {
      ++part[0][block[i]];
      ++part[1][block[i + 1]];
      ++part[2][block[i + 2]];
      ++part[3][block[i + 3]];
    }
    for (; i < got; ++i) ++part[0][block[i]];
    for (int v = 0; v < 256; ++v) counts[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
    counted += static_cast<std::int64_t>(got);
  }

  const std::array<std::uint8_t, 256> ranks = FttRankTable(counts);
  std::array<std::uint8_t, 256> rankOf{};
  for (int r = 0; r < 256; ++r) rankOf[ranks[r]] = static_cast<std::uint8_t>(r);
  out.Write(ranks.data(), ranks.size());

  in.Seek(0);
  SubstituteStream(rankOf, counted, in, out, block);
  return CodecResult::Fine();
}

CodecResult FttDecompress(ByteStream& in, ByteStream& out) {
  std::array<std::uint8_t, 256> ranks{};
  std::uint8_t header[kFttTableOffset];  // the tag is not examined: detection matched it
  in.Seek(0);
  if (in.Read(header, sizeof header) != sizeof header ||
      in.Read(ranks.data(), ranks.size()) != ranks.size()) {
    return CodecResult::Damaged("cut short: the container ends inside its rank table");
  }
  // A writer's table ranks every byte value once.
  std::array<bool, 256> seen{};
  for (const std::uint8_t v : ranks) {
    if (seen[v]) {
      return CodecResult::Damaged("the rank table names the value " + std::to_string(v) + " twice");
    }
    seen[v] = true;
  }
  out.Seek(0);
  Block block;
  SubstituteStream(ranks, in.Remaining(), in, out, block);
  // Byte 4, which a writer leaves 0, is reported last: the body does not depend on it.
  if (header[4] != kFttHeader[4]) return CodecResult::Damaged("header byte 4 is not 0");
  return CodecResult::Fine();
}

}  // namespace dc
