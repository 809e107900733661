// FTT codec: counting, ranking and the byte substitution of both directions.
#include "codecs/ftt.h"
#include "codecs/bits.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define DC_FTT_VECTOR 1
#endif

namespace dc {
namespace {

// Bytes per piece: the most read in place and substituted into the output's memory at once,
// and the step of the progress updates and yields.
constexpr std::size_t kStep = 32 * 1024;

// Inputs at least this long, in a regular file, are counted on several threads.
constexpr std::int64_t kParallelCountMin = std::int64_t{16} << 20;
// The most threads that count one input, and the bytes that each of them reads at once.
constexpr unsigned kCountThreads = 8;
constexpr std::size_t kCountPiece = std::size_t{1} << 20;

// Inputs at least this long are substituted through the table of every byte pair: building it
// costs about what it saves on a few hundred KiB.
constexpr std::int64_t kPairsMin = std::int64_t{1} << 20;

std::atomic<bool> gVectorSubstitute{true};

// Counts of byte values in eight 32-bit tables side by side, so that neighbouring equal bytes do
// not wait on each other's increments; they are moved into 64-bit totals before any of them
// can overflow.
class ByteCounter {
 public:
  void Add(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min<std::size_t>(n, kFlushAfter);
      if (pending_ + take > kFlushAfter) Flush();
      AddSome(p, take);
      pending_ += take;
      p += take;
      n -= take;
    }
  }
  // Adds the counts so far to `counts`.
  void AddTo(std::array<std::uint64_t, 256>& counts) {
    Flush();
    for (int v = 0; v < 256; ++v) counts[v] += total_[v];
  }

 private:
  static constexpr std::size_t kFlushAfter = std::size_t{1} << 31;

  // Sixteen bytes per step from two word loads; byte k of each word goes to table k.
  void AddSome(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const std::uint64_t x = LoadLittleEndian64(p + i);
      const std::uint64_t y = LoadLittleEndian64(p + i + 8);
      for (int k = 0; k < 8; ++k) {
        ++part_[k][(x >> (8 * k)) & 0xFF];
        ++part_[k][(y >> (8 * k)) & 0xFF];
      }
    }
    for (; i < n; ++i) ++part_[0][p[i]];
  }
  void Flush() {
    for (int v = 0; v < 256; ++v) {
      std::uint64_t sum = 0;
      for (auto& table : part_) {
        sum += table[v];
        table[v] = 0;
      }
      total_[v] += sum;
    }
    pending_ = 0;
  }

  std::uint32_t part_[8][256] = {};
  std::size_t pending_ = 0;  // bytes in part_
  std::array<std::uint64_t, 256> total_{};
};

// Eight bytes per step: one word load and one word store around eight independent lookups.
void SubstitutePlain(const std::uint8_t* table, const std::uint8_t* in, std::uint8_t* out,
                     std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = LoadLittleEndian64(in + i);
    std::uint64_t y = 0;
    for (int k = 0; k < 8; ++k) y |= std::uint64_t{table[(x >> (8 * k)) & 0xFF]} << (8 * k);
    StoreLittleEndian64(out + i, y);
  }
  for (; i < n; ++i) out[i] = table[in[i]];
}

// Every pair of bytes at once: entry v of `pairs` holds the substitutes of v's low and high
// byte. Sixteen bytes per step: two word loads and stores around eight independent lookups.
void SubstitutePairs(const std::uint16_t* pairs, const std::uint8_t* table, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint64_t x = LoadLittleEndian64(in + i);
    const std::uint64_t y = LoadLittleEndian64(in + i + 8);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    for (int k = 0; k < 4; ++k) {
      a |= std::uint64_t{pairs[(x >> (16 * k)) & 0xFFFF]} << (16 * k);
      b |= std::uint64_t{pairs[(y >> (16 * k)) & 0xFFFF]} << (16 * k);
    }
    StoreLittleEndian64(out + i, a);
    StoreLittleEndian64(out + i + 8, b);
  }
  SubstitutePlain(table, in + i, out + i, n - i);
}

#if DC_FTT_VECTOR
// The table widened to 16-bit entries, eight registers of 32: each lookup of a 16-bit lane
// picks among 64 entries by the index's low six bits, and bits 6 and 7 choose the result.
struct WordTable {
  __m512i Part[8];
};

__attribute__((target("avx512f,avx512bw"))) inline __m512i LookUpWords(const WordTable& t,
                                                                       __m512i index) {
  const __m512i a = _mm512_permutex2var_epi16(t.Part[0], index, t.Part[1]);
  const __m512i b = _mm512_permutex2var_epi16(t.Part[2], index, t.Part[3]);
  const __m512i c = _mm512_permutex2var_epi16(t.Part[4], index, t.Part[5]);
  const __m512i d = _mm512_permutex2var_epi16(t.Part[6], index, t.Part[7]);
  const __mmask32 bit6 = _mm512_test_epi16_mask(index, _mm512_set1_epi16(0x40));
  const __mmask32 bit7 = _mm512_test_epi16_mask(index, _mm512_set1_epi16(0x80));
  return _mm512_mask_blend_epi16(bit7, _mm512_mask_blend_epi16(bit6, a, b),
                                 _mm512_mask_blend_epi16(bit6, c, d));
}

// 64 bytes per step as 32 16-bit lanes twice: the low byte of each lane is looked up as it
// stands (the lookups ignore the high byte), the high byte shifted down, and the two results
// merged back.
__attribute__((target("avx512f,avx512bw"))) std::size_t SubstituteWords(
    const std::array<std::uint8_t, 256>& table, const std::uint8_t* in, std::uint8_t* out,
    std::size_t n) {
  alignas(64) std::uint16_t wide[256];
  for (int v = 0; v < 256; ++v) wide[v] = table[v];
  WordTable t;
  for (int k = 0; k < 8; ++k) t.Part[k] = _mm512_load_si512(wide + 32 * k);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_loadu_si512(in + i);
    const __m512i low = LookUpWords(t, x);
    const __m512i high = LookUpWords(t, _mm512_srli_epi16(x, 8));
    _mm512_storeu_si512(out + i, _mm512_or_si512(low, _mm512_slli_epi16(high, 8)));
  }
  return i;
}

// 64 bytes per step: two 128-entry byte permutes, one for each half of the table, and the top
// bit of every byte picks between them.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t SubstituteVbmi(
    const std::array<std::uint8_t, 256>& table, const std::uint8_t* in, std::uint8_t* out,
    std::size_t n) {
  const __m512i t0 = _mm512_loadu_si512(table.data());
  const __m512i t1 = _mm512_loadu_si512(table.data() + 64);
  const __m512i t2 = _mm512_loadu_si512(table.data() + 128);
  const __m512i t3 = _mm512_loadu_si512(table.data() + 192);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_loadu_si512(in + i);
    const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
    _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
  }
  return i;
}

enum class VectorKind { None, Words, Vbmi };

VectorKind Vector() {
  static const VectorKind kind = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) {
      return VectorKind::None;
    }
    return __builtin_cpu_supports("avx512vbmi") ? VectorKind::Vbmi : VectorKind::Words;
  }();
  return kind;
}
#endif

// One table's substitution of `length` bytes, prepared for many pieces: the 512-bit paths
// where the processor has them (and FttUseVectorSubstitute allows them), otherwise the table of
// every byte pair, for inputs long enough to repay building it; eight lookups do the rest.
class Substitution {
 public:
  Substitution(const std::array<std::uint8_t, 256>& table, std::int64_t length) : table_(table) {
#if DC_FTT_VECTOR
    if (gVectorSubstitute.load(std::memory_order_relaxed)) kind_ = Vector();
    if (kind_ != VectorKind::None) return;  // only short tails are left
#endif
    if (length < kPairsMin) return;
    pairs_.resize(std::size_t{1} << 16);
    for (int high = 0; high < 256; ++high) {
      for (int low = 0; low < 256; ++low) {
        pairs_[(high << 8) | low] = static_cast<std::uint16_t>(table[low] | (table[high] << 8));
      }
    }
  }

  void Apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n) const {
    std::size_t i = 0;
#if DC_FTT_VECTOR
    if (n >= 64) {
      switch (kind_) {
        case VectorKind::Vbmi:
          i = SubstituteVbmi(table_, in, out, n);
          break;
        case VectorKind::Words:
          i = SubstituteWords(table_, in, out, n);
          break;
        case VectorKind::None:
          break;
      }
    }
#endif
    if (pairs_.empty()) {
      SubstitutePlain(table_.data(), in + i, out + i, n - i);
    } else {
      SubstitutePairs(pairs_.data(), table_.data(), in + i, out + i, n - i);
    }
  }

 private:
  const std::array<std::uint8_t, 256>& table_;
#if DC_FTT_VECTOR
  VectorKind kind_ = VectorKind::None;
#endif
  std::vector<std::uint16_t> pairs_;  // empty when a 512-bit path does the bulk
};

// Reads `length` bytes of `in` from where it stands and writes them, substituted through
// `table`, straight into the output's memory, advancing ProgressDone by byte. A regular file
// is read where it lies into that memory and substituted there, a piece at a time; from a
// failed or short read on, and for any other stream, the bytes are read in place through the
// stream. Either way `in` ends past the bytes read.
void SubstituteStream(const std::array<std::uint8_t, 256>& table, std::int64_t length,
                      ByteStream& in, ByteStream& out) {
  const Substitution substitution(table, length);
  const std::int64_t start = in.Tell();
  std::int64_t done = 0;
  if (in.OverRegularFile()) {
    while (done < length) {
      const auto room = out.Room(1);
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
          static_cast<std::int64_t>(std::min(room.size(), kStep)), length - done));
      const std::int64_t got = in.ReadAt(start + done, room.data(), want);
      if (got <= 0) break;  // the stream reads on from here and meets what stopped this
      const auto n = static_cast<std::size_t>(got);
      substitution.Apply(room.data(), room.data(), n);
      out.Wrote(n);
      done += got;
      ProgressStep(done, got);  // one unit per byte substituted
    }
    in.Seek(start + done);
  }
  while (done < length) {
    const auto room = out.Room(1);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min(room.size(), kStep)), length - done));
    const auto piece = in.Borrow(want);
    if (piece.empty())
      break;  // the input ended early or failed; the pipeline sees the stream error
    substitution.Apply(piece.data(), room.data(), piece.size());
    out.Wrote(piece.size());
    done += static_cast<std::int64_t>(piece.size());
    ProgressStep(done, static_cast<std::int64_t>(piece.size()));  // one unit per byte substituted
  }
}

// Threads for the counting pass: the processors there are, up to kCountThreads.
unsigned CountThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kCountThreads);
}

}  // namespace

bool FttCountFile(const ByteStream& file, std::int64_t length, unsigned threads, std::size_t piece,
                  std::array<std::uint64_t, 256>& counts) {
  piece = std::max<std::size_t>(piece, 1);
  const auto step = static_cast<std::int64_t>(piece);
  const std::int64_t pieces = length > 0 ? (length + step - 1) / step : 0;
  threads = static_cast<unsigned>(
      std::clamp<std::int64_t>(std::min<std::int64_t>(threads, pieces), 1, kCountThreads));
  std::vector<std::vector<std::uint8_t>> buffers(threads, std::vector<std::uint8_t>(piece));
  std::vector<std::array<std::uint64_t, 256>> found(threads);
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stop{false};    // set at a failed read and when the caller's thread throws
  std::atomic<bool> failed{false};  // a read failed or the file ended early

  // Each thread takes the next piece until none is left, reads it whole and counts it.
  const auto work = [&](unsigned t) {
    std::uint8_t* const buffer = buffers[t].data();
    ByteCounter counter;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::int64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces) break;
      const std::int64_t at = k * step;
      const auto want = static_cast<std::size_t>(std::min(step, length - at));
      if (file.ReadAt(at, buffer, want) != static_cast<std::int64_t>(want)) {
        failed.store(true);
        stop.store(true);
        break;
      }
      counter.Add(buffer, want);
      if (t == 0) platform::SleepZero(static_cast<std::uint32_t>(want));  // may throw Cancelled
    }
    counter.AddTo(found[t]);
  };

  std::vector<std::unique_ptr<platform::Thread>> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) {
      auto helper = std::make_unique<platform::Thread>();
      helper->Start([&work, t] { work(t); });
      helpers.push_back(std::move(helper));
    }
  } catch (const std::system_error&) {
    // No more threads to be had: those started and the caller's do the work.
  }
  try {
    work(0);
  } catch (...) {
    stop.store(true);
    helpers.clear();  // waits for them
    throw;
  }
  helpers.clear();
  if (failed.load()) return false;
  for (const auto& part : found) {
    for (int v = 0; v < 256; ++v) counts[v] += part[v];
  }
  return true;
}

void FttSubstitute(const std::array<std::uint8_t, 256>& table, const std::uint8_t* in,
                   std::uint8_t* out, std::size_t n) {
  Substitution(table, kPairsMin).Apply(in, out, n);
}

void FttUseVectorSubstitute(bool on) {
  gVectorSubstitute.store(on, std::memory_order_relaxed);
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

  // Counting pass: a long regular file on several threads, reading it where it lies; anything
  // else, or a file whose reads fail there, in place through the stream.
  std::array<std::uint64_t, 256> counts{};
  std::int64_t counted = 0;
  if (length >= kParallelCountMin && in.OverRegularFile() &&
      FttCountFile(in, length, CountThreads(), kCountPiece, counts)) {
    counted = length;
  } else {
    ByteCounter counter;
    while (counted < length) {
      const auto piece = in.Borrow(static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kStep), length - counted)));
      if (piece.empty()) break;
      counter.Add(piece.data(), piece.size());
      counted += static_cast<std::int64_t>(piece.size());
      platform::SleepZero(static_cast<std::uint32_t>(piece.size()));
    }
    counter.AddTo(counts);
  }

  const std::array<std::uint8_t, 256> ranks = FttRankTable(counts);
  std::array<std::uint8_t, 256> rankOf{};
  for (int r = 0; r < 256; ++r) rankOf[ranks[r]] = static_cast<std::uint8_t>(r);
  out.Write(ranks.data(), ranks.size());

  in.Seek(0);
  SubstituteStream(rankOf, counted, in, out);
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
  SubstituteStream(ranks, in.Remaining(), in, out);
  // Byte 4, which a writer leaves 0, is reported last: the body does not depend on it.
  if (header[4] != kFttHeader[4]) return CodecResult::Damaged("header byte 4 is not 0");
  return CodecResult::Fine();
}

}  // namespace dc
