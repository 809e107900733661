// SW codec: window search, window update, encoder and decoder.
#include "codecs/sw.h"
#include "codecs/bits.h"
#include "codecs/processor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(DC_WIDE_BUILD)
#include <immintrin.h>
#endif

namespace dc {
namespace {

constexpr std::size_t kBodyBlock = 32 * 1024;  // body bytes per read while decoding
constexpr std::size_t kOutBlock = 32 * 1024;   // output bytes collected per write
constexpr std::size_t kLongestToken = 2 + kSwBlockSize;
// The encoder takes its input in pieces of at most this many bytes, read in place, and writes
// their tokens straight into the output's memory, which must have room for at least the tokens
// of this many input bytes.
constexpr std::size_t kPieceMax = 64 * 1024;
constexpr std::size_t kPieceMin = 8 * 1024;

// Every read of the search stays inside the window array: a scan step starts at an offset of at
// most 255 - n and reads 32 + (n - 1) bytes from there; a word compare reads 24 bytes from a
// candidate offset; the byte columns of the wide search read 64 bytes from 192 + (n - 1), and
// those of the 256-bit search 32 bytes from 224 + (n - 1).
static_assert(kSwWindowSize + kSwWindowSlack >= kSwWindowLimit + 31, "window slack");
static_assert(kSwWindowSize + kSwWindowSlack >= 192 + kSwBlockSize - 1 + 64, "window slack");

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// For each block length n, three words whose first n bytes are 0xFF and the rest 0.
constexpr auto kKeepMasks = [] {
  std::array<std::array<std::uint64_t, 3>, kSwBlockSize + 1> masks{};
  for (int n = 0; n <= kSwBlockSize; ++n) {
    for (int k = 0; k < 3; ++k) {
      std::array<std::uint8_t, 8> bytes{};
      for (int j = 0; j < 8; ++j) bytes[j] = 8 * k + j < n ? 0xFF : 0x00;
      masks[n][k] = std::bit_cast<std::uint64_t>(bytes);
    }
  }
  return masks;
}();

// The block as three words under masks that keep its n bytes, for comparing it with the window
// at any offset without a call.
struct BlockWords {
  std::uint64_t Word[3];
  const std::array<std::uint64_t, 3>& Mask;

  BlockWords(const std::uint8_t* block, int n) : Mask(kKeepMasks[n]) {
    if (n == kSwBlockSize) {
      for (int k = 0; k < 3; ++k) Word[k] = Load64(block + 8 * k);
    } else {
      std::uint8_t bytes[kSwBlockSize] = {};
      std::memcpy(bytes, block, static_cast<std::size_t>(n));
      for (int k = 0; k < 3; ++k) Word[k] = Load64(bytes + 8 * k);
    }
  }

  bool EqualAt(const std::uint8_t* w) const {
    return (((Load64(w) ^ Word[0]) & Mask[0]) | ((Load64(w + 8) ^ Word[1]) & Mask[1]) |
            ((Load64(w + 16) ^ Word[2]) & Mask[2])) == 0;
  }
};

}  // namespace

namespace {

#if defined(DC_WIDE_BUILD)
// The order in which the search compares the bytes of a whole block: the ends and the middle
// first, where neighbouring bytes (runs, text words) least often agree with each other.
constexpr int kWholeBlockOrder[kSwBlockSize] = {0,  23, 12, 6, 18, 3, 9,  15, 21, 1, 22, 11,
                                                13, 5,  17, 7, 19, 2, 10, 14, 20, 4, 8,  16};
constexpr int kFrontToBack[kSwBlockSize] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                            12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

// Bit k set for each offset base + k from 0 to last.
constexpr std::uint64_t OffsetsUpTo(int last, int base) {
  const int count = last - base + 1;
  return count <= 0 ? 0 : count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// Every offset 0..last at once, in four vectors of 64 offsets: one block byte after the other
// strikes out the offsets whose window byte at that place differs, until none is left or every
// byte agrees at those that remain. Exact, so the lowest offset left is the answer.
#define DC_SW_WIDE_TARGET __attribute__((target("avx512f,avx512bw,bmi")))
DC_SW_WIDE_TARGET inline int FindBlockBytes(const std::uint8_t* w, const std::uint8_t* block,
                                            int last, int n) {
  // The offsets 64g..64g+63 that may still match, those above `last` struck out from the start.
  __mmask64 m0 = OffsetsUpTo(last, 0), m1 = OffsetsUpTo(last, 64), m2 = OffsetsUpTo(last, 128),
            m3 = OffsetsUpTo(last, 192);
  const int* const order = n == kSwBlockSize ? kWholeBlockOrder : kFrontToBack;
#define DC_SW_STRIKE(j)                                                        \
  do {                                                                         \
    const int at = (j);                                                        \
    const __m512i b = _mm512_set1_epi8(static_cast<char>(block[at]));          \
    m0 = _mm512_mask_cmpeq_epi8_mask(m0, _mm512_loadu_si512(w + at), b);       \
    m1 = _mm512_mask_cmpeq_epi8_mask(m1, _mm512_loadu_si512(w + 64 + at), b);  \
    m2 = _mm512_mask_cmpeq_epi8_mask(m2, _mm512_loadu_si512(w + 128 + at), b); \
    m3 = _mm512_mask_cmpeq_epi8_mask(m3, _mm512_loadu_si512(w + 192 + at), b); \
  } while (false)
  // The first three bytes without a test between them: most blocks that match nowhere are
  // told by then.
  const int first = std::min(n, 3);
  for (int s = 0; s < first; ++s) DC_SW_STRIKE(order[s]);
  for (int s = first; s < n; ++s) {
    if ((m0 | m1 | m2 | m3) == 0) return -1;
    DC_SW_STRIKE(order[s]);
  }
#undef DC_SW_STRIKE
  if (m0 != 0) return static_cast<int>(_tzcnt_u64(m0));
  if (m1 != 0) return 64 + static_cast<int>(_tzcnt_u64(m1));
  if (m2 != 0) return 128 + static_cast<int>(_tzcnt_u64(m2));
  if (m3 != 0) return 192 + static_cast<int>(_tzcnt_u64(m3));
  return -1;
}

// The same, called from code compiled without the wide instructions.
DC_SW_WIDE_TARGET int FindBlockWide(const std::uint8_t* w, const std::uint8_t* block, int last,
                                    int n) {
  return FindBlockBytes(w, block, last, n);
}

// Read from byte 32 - v (0 <= v <= 32), 32 bytes of which the first v are 0xFF.
constexpr auto kLeadingLanes = [] {
  std::array<std::uint8_t, 64> lanes{};
  for (std::size_t k = 0; k < 32; ++k) lanes[k] = 0xFF;
  return lanes;
}();

DC_VECTOR256_TARGET inline __m256i Load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The offsets whose lanes are 0xFF in two vectors of 32 offsets, as bits.
DC_VECTOR256_TARGET inline std::uint64_t Bits64(__m256i low, __m256i high) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The search of FindBlockBytes with 256-bit vectors: the offsets that may still match as eight
// vectors of 32 byte lanes, 0xFF while the offset may match. Three bytes leave few offsets in
// most blocks (none in most that match nowhere); those up to `last` are compared in full,
// lowest first.
DC_VECTOR256_TARGET inline int FindBlockVectors(const std::uint8_t* w, const std::uint8_t* block,
                                                int last, int n) {
  if (last < 0) return -1;
  const int* const order = n == kSwBlockSize ? kWholeBlockOrder : kFrontToBack;
  // Every offset at first: the offsets past `last` are struck out below.
  const __m256i all = _mm256_set1_epi8(-1);
  __m256i m0 = all, m1 = all, m2 = all, m3 = all, m4 = all, m5 = all, m6 = all, m7 = all;
#define DC_SW_STRIKE(j)                                                 \
  do {                                                                  \
    const std::uint8_t* const at = w + (j);                             \
    const __m256i b = _mm256_set1_epi8(static_cast<char>(block[(j)]));  \
    m0 = _mm256_and_si256(m0, _mm256_cmpeq_epi8(Load256(at), b));       \
    m1 = _mm256_and_si256(m1, _mm256_cmpeq_epi8(Load256(at + 32), b));  \
    m2 = _mm256_and_si256(m2, _mm256_cmpeq_epi8(Load256(at + 64), b));  \
    m3 = _mm256_and_si256(m3, _mm256_cmpeq_epi8(Load256(at + 96), b));  \
    m4 = _mm256_and_si256(m4, _mm256_cmpeq_epi8(Load256(at + 128), b)); \
    m5 = _mm256_and_si256(m5, _mm256_cmpeq_epi8(Load256(at + 160), b)); \
    m6 = _mm256_and_si256(m6, _mm256_cmpeq_epi8(Load256(at + 192), b)); \
    m7 = _mm256_and_si256(m7, _mm256_cmpeq_epi8(Load256(at + 224), b)); \
  } while (false)
  const int first = std::min(n, 3);
  for (int s = 0; s < first; ++s) DC_SW_STRIKE(order[s]);
#undef DC_SW_STRIKE
  // The last vector holds the offsets above 231, past `last` for a whole block, where the
  // window is followed by other bytes (the block itself, in a streak of literals): struck out
  // before the test for none left.
  m7 = _mm256_and_si256(m7, Load256(kLeadingLanes.data() + 32 - std::clamp(last - 223, 0, 32)));
  const __m256i any =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3)),
                      _mm256_or_si256(_mm256_or_si256(m4, m5), _mm256_or_si256(m6, m7)));
  if (_mm256_testz_si256(any, any)) return -1;
  const std::uint64_t c[4] = {
      Bits64(m0, m1) & OffsetsUpTo(last, 0), Bits64(m2, m3) & OffsetsUpTo(last, 64),
      Bits64(m4, m5) & OffsetsUpTo(last, 128), Bits64(m6, m7) & OffsetsUpTo(last, 192)};
  const BlockWords words(block, n);
  for (int g = 0; g < 4; ++g) {
    for (std::uint64_t m = c[g]; m != 0; m &= m - 1) {
      const int i = 64 * g + static_cast<int>(_tzcnt_u64(m));
      if (words.EqualAt(w + i)) return i;
    }
  }
  return -1;
}

// The same, called from code compiled without the 256-bit instructions.
DC_VECTOR256_TARGET int FindBlock256(const std::uint8_t* w, const std::uint8_t* block, int last,
                                     int n) {
  return FindBlockVectors(w, block, last, n);
}
#endif

const bool gByteVectors = HasByteVectorInstructions();
std::atomic<bool> gVectorSearch{HasVectorInstructions()};

// FindBlock without the vector paths; 0 <= last = live - n.
int FindBlockPlain(const std::uint8_t* w, const std::uint8_t* block, int last, int n) {
  const BlockWords words(block, n);
#if defined(__SSE2__)
  // Thirty-two offsets at a time: those whose first and last byte agree with the block's are
  // compared in full, lowest first.
  const __m128i first = _mm_set1_epi8(static_cast<char>(block[0]));
  const __m128i lastByte = _mm_set1_epi8(static_cast<char>(block[n - 1]));
  const auto agree = [&](const std::uint8_t* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, lastByte))));
  };
  for (int base = 0; base <= last; base += 32) {
    std::uint32_t mask = agree(w + base) | agree(w + base + 16) << 16;
    if (last - base < 31) mask &= (std::uint32_t{2} << (last - base)) - 1;
    while (mask != 0) {
      const int i = base + std::countr_zero(mask);
      if (words.EqualAt(w + i)) return i;
      mask &= mask - 1;
    }
  }
#else
  for (int i = 0; i <= last; ++i) {
    const void* hit = std::memchr(w + i, block[0], static_cast<std::size_t>(last - i + 1));
    if (hit == nullptr) break;
    i = static_cast<int>(static_cast<const std::uint8_t*>(hit) - w);
    if (words.EqualAt(w + i)) return i;
  }
#endif
  return -1;
}

// SwFindBlock on the live bytes from w on, which may be read up to kSwWindowSize +
// kSwWindowSlack bytes from w.
int FindBlock(const std::uint8_t* w, const std::uint8_t* block, int live, int n) {
  const int last = live - n;  // the highest offset tried
  if (n < 1 || last < 0) return -1;
#if defined(DC_WIDE_BUILD)
  if (gByteVectors) return FindBlockWide(w, block, last, n);
  if (gVectorSearch.load(std::memory_order_relaxed)) return FindBlock256(w, block, last, n);
#endif
  return FindBlockPlain(w, block, last, n);
}

// The searches of whole blocks that the encoder's loop is made with: Find(w, block, last) as
// FindBlock(w, block, last + 24, 24), for last from -24 to 231.
struct PlainWholeSearch {
  static int Find(const std::uint8_t* w, const std::uint8_t* block, int last) {
    return last < 0 ? -1 : FindBlockPlain(w, block, last, kSwBlockSize);
  }
};
#if defined(DC_WIDE_BUILD)
struct WideWholeSearch {
  DC_SW_WIDE_TARGET static int Find(const std::uint8_t* w, const std::uint8_t* block, int last) {
    return FindBlockBytes(w, block, last, kSwBlockSize);
  }
};
struct VectorWholeSearch {
  DC_VECTOR256_TARGET static int Find(const std::uint8_t* w, const std::uint8_t* block, int last) {
    return FindBlockVectors(w, block, last, kSwBlockSize);
  }
};
#endif

// The encoder's window: the live bytes lie at `head` in a store much longer than the window,
// so that a literal only moves the start on; the bytes are moved back to the front once the
// store is full, every few thousand literals.
class EncoderWindow {
 public:
  EncoderWindow() : store_(kStore + kSwWindowSize + kSwWindowSlack) {}
  const std::uint8_t* Bytes() const { return store_.data() + head_; }
  int Live() const { return live_; }
  // As SwAppendLiteral.
  void Append(const std::uint8_t* bytes, int n) {
    const int drop = std::max(0, live_ + n - kSwWindowLimit);
    head_ += static_cast<std::size_t>(drop);
    live_ -= drop;
    if (head_ + static_cast<std::size_t>(live_ + n) > kStore) {
      std::memmove(store_.data(), store_.data() + head_, static_cast<std::size_t>(live_));
      head_ = 0;
    }
    std::memcpy(store_.data() + head_ + static_cast<std::size_t>(live_), bytes,
                static_cast<std::size_t>(n));
    live_ += n;
  }
  // Makes the window the 255 bytes at `bytes`.
  void Adopt(const std::uint8_t* bytes) {
    head_ = 0;
    live_ = kSwWindowLimit;
    std::memcpy(store_.data(), bytes, kSwWindowLimit);
  }

 private:
  static constexpr std::size_t kStore = 64 * 1024;
  std::vector<std::uint8_t> store_;
  std::size_t head_ = 0;
  int live_ = 0;
};

// Codes blocks one after the other into tokens.
//
// After a streak of literal blocks that covers a window, the window's bytes are the 255 input
// bytes just before the next block: the search reads them there, and the window's own copy is
// brought up to date only when the streak ends. This spares the copies, and a search does not
// have to wait for the bytes that the literal before it has just stored.
class SwBlockCoder {
 public:
  // Writes the tokens of the `count` whole blocks at p from o on; returns the end of the last.
  std::uint8_t* CodeWhole(const std::uint8_t* p, std::size_t count, std::uint8_t* o) {
#if defined(DC_WIDE_BUILD)
    if (gByteVectors) return CodeWholeWide(p, count, o);
    if (gVectorSearch.load(std::memory_order_relaxed)) return CodeWhole256(p, count, o);
#endif
    return CodeWholeWith<PlainWholeSearch>(p, count, o);
  }
  // The same for the last block of n (1 to 23) bytes.
  std::uint8_t* CodeShort(const std::uint8_t* block, int n, std::uint8_t* o) {
    const int i = FindBlock(window_.Bytes(), block, window_.Live(), n);
    if (i >= 0) {
      o[0] = kSwMatch;
      o[1] = static_cast<std::uint8_t>(i);
      o[2] = static_cast<std::uint8_t>(n);
      return o + 3;
    }
    o[0] = kSwLiteral;
    o[1] = static_cast<std::uint8_t>(n);
    std::memcpy(o + 2, block, static_cast<std::size_t>(n));
    window_.Append(block, n);
    return o + 2 + n;
  }

 private:
  // Literal blocks in a row that fill a window.
  static constexpr int kStreakBlocks = (kSwWindowLimit + kSwBlockSize - 1) / kSwBlockSize;

  // The whole-block loop with the search S; the wrappers below flatten it with their search,
  // which then runs without a call.
  template <class S>
  __attribute__((always_inline)) std::uint8_t* CodeWholeWith(const std::uint8_t* p,
                                                             std::size_t count, std::uint8_t* o) {
    int streak = 0;
    for (std::size_t k = 0; k < count; ++k, p += kSwBlockSize) {
      int i;
      if (streak >= kStreakBlocks) {
        i = S::Find(p - kSwWindowLimit, p, kSwWindowLimit - kSwBlockSize);
      } else {
        i = SameAsLastMatch(p) ? lastMatch_
                               : S::Find(window_.Bytes(), p, window_.Live() - kSwBlockSize);
      }
      o = Put(p, i, streak, o);
    }
    EndStreak(p, streak);
    return o;
  }
#if defined(DC_WIDE_BUILD)
  DC_SW_WIDE_TARGET __attribute__((flatten)) std::uint8_t* CodeWholeWide(const std::uint8_t* p,
                                                                         std::size_t count,
                                                                         std::uint8_t* o) {
    return CodeWholeWith<WideWholeSearch>(p, count, o);
  }
  DC_VECTOR256_TARGET __attribute__((flatten)) std::uint8_t* CodeWhole256(const std::uint8_t* p,
                                                                          std::size_t count,
                                                                          std::uint8_t* o) {
    return CodeWholeWith<VectorWholeSearch>(p, count, o);
  }
#endif

  // Writes the token of the whole block found at offset i (or not found, -1) at o. `streak`
  // counts the literal blocks in a row before this one, in the memory of the block.
  std::uint8_t* Put(const std::uint8_t* block, int i, int& streak, std::uint8_t* o) {
    if (i >= 0) {
      EndStreak(block, streak);
      o[0] = kSwMatch;
      o[1] = static_cast<std::uint8_t>(i);
      o[2] = static_cast<std::uint8_t>(kSwBlockSize);
      lastMatch_ = i;
      matched_[0] = Load64(block);
      matched_[1] = Load64(block + 8);
      matched_[2] = Load64(block + 16);
      return o + 3;
    }
    o[0] = kSwLiteral;
    o[1] = static_cast<std::uint8_t>(kSwBlockSize);
    std::memcpy(o + 2, block, kSwBlockSize);
    if (streak < kStreakBlocks) window_.Append(block, kSwBlockSize);
    ++streak;
    lastMatch_ = -1;
    return o + kLongestToken;
  }
  // Brings the window up to date when a streak that filled it ends before the block at p.
  void EndStreak(const std::uint8_t* p, int& streak) {
    if (streak > kStreakBlocks) window_.Adopt(p - kSwWindowLimit);
    streak = 0;
  }

  // A match leaves the window as it is: the same block again (a run of equal blocks) is found
  // at the same offset without a search.
  bool SameAsLastMatch(const std::uint8_t* block) const {
    return lastMatch_ >= 0 && ((Load64(block) ^ matched_[0]) | (Load64(block + 8) ^ matched_[1]) |
                               (Load64(block + 16) ^ matched_[2])) == 0;
  }

  EncoderWindow window_;
  int lastMatch_ = -1;  // the offset of the last block when it was a match, else -1
  std::uint64_t matched_[3] = {};
};

}  // namespace

int SwFindBlock(const SwWindow& window, const std::uint8_t* block, int live, int n) {
  return FindBlock(window.data(), block, live, n);
}

void SwUseVectorSearch(bool on) {
  gVectorSearch.store(on && HasVectorInstructions(), std::memory_order_relaxed);
}

int SwAppendLiteral(SwWindow& window, int live, const std::uint8_t* bytes, int n) {
  const int drop = std::max(0, live + n - kSwWindowLimit);
  if (drop > 0) {
    // The bytes moved down leave stale copies behind, but the new bytes cover all of them.
    std::memmove(window.data(), window.data() + drop, static_cast<std::size_t>(live - drop));
    live -= drop;
  }
  std::memcpy(window.data() + live, bytes, static_cast<std::size_t>(n));
  return live + n;
}

CodecResult SwCompress(ByteStream& in, ByteStream& out) {
  in.Seek(0);
  const std::int64_t length = in.Remaining();
  out.Seek(0);
  out.Write(kSwHeader, sizeof kSwHeader);

  SwBlockCoder coder;
  // A block split between two pieces is gathered here.
  std::uint8_t carry[kSwBlockSize];
  int carried = 0;
  std::int64_t taken = 0;  // input bytes taken from the stream
  while (taken < length) {
    // Room for the tokens of the piece and of the block carried in: at most 26 bytes for
    // every 24 input bytes.
    const auto room = out.Room(kPieceMin / kSwBlockSize * kLongestToken + 2 * kLongestToken);
    const std::size_t fits =
        (room.size() / kLongestToken - 2) * static_cast<std::size_t>(kSwBlockSize);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min(fits, kPieceMax)), length - taken));
    const auto piece = in.Borrow(want);
    if (piece.empty())
      break;  // the input ended early or failed; the pipeline sees the stream error
    const std::uint8_t* p = piece.data();
    std::size_t rest = piece.size();
    std::uint8_t* o = room.data();
    std::int64_t blocks = 0;
    if (carried > 0) {
      const std::size_t take = std::min(rest, static_cast<std::size_t>(kSwBlockSize - carried));
      std::memcpy(carry + carried, p, take);
      carried += static_cast<int>(take);
      p += take;
      rest -= take;
      if (carried == kSwBlockSize) {
        o = coder.CodeWhole(carry, 1, o);
        carried = 0;
        ++blocks;
      }
    }
    const std::size_t whole = rest / kSwBlockSize;
    o = coder.CodeWhole(p, whole, o);
    p += whole * kSwBlockSize;
    rest -= whole * kSwBlockSize;
    blocks += static_cast<std::int64_t>(whole);
    if (rest > 0) {
      std::memcpy(carry + carried, p, rest);
      carried += static_cast<int>(rest);
    }
    out.Wrote(static_cast<std::size_t>(o - room.data()));
    taken += static_cast<std::int64_t>(piece.size());
    ProgressStep(taken - carried, blocks);
  }
  if (carried > 0) {
    // The last block, shorter than 24 bytes.
    const auto room = out.Room(kLongestToken);
    out.Wrote(static_cast<std::size_t>(coder.CodeShort(carry, carried, room.data()) - room.data()));
    ProgressStep(taken, 1);
  }
  return CodecResult::Fine();
}

CodecResult SwDecompress(ByteStream& in, ByteStream& out) {
  in.Seek(0);
  std::uint8_t header[sizeof kSwHeader];  // the tag is not examined: detection matched it
  if (in.Read(header, sizeof header) != sizeof header) {
    return CodecResult::Damaged("cut short: the container ends inside its header");
  }
  out.Seek(0);
  const std::int64_t body = in.Remaining();

  SwWindow window{};
  int live = 0;
  std::uint8_t buf[kBodyBlock + kLongestToken];
  std::uint8_t decoded[kOutBlock + kSwBlockSize];
  std::size_t at = 0;    // next token in buf
  std::size_t have = 0;  // valid bytes in buf
  std::size_t used = 0;  // bytes in decoded
  std::int64_t fetched = 0;
  std::int64_t consumed = 0;
  std::string damage;
  int shortBlock = 0;  // the length of the last block when it was shorter than 24, else 0
  bool shortLiteral = false;

  while (consumed < body) {
    if (have - at < kLongestToken && fetched < body) {
      // Keep the bytes of the token in hand and append the next block behind them.
      std::memmove(buf, buf + at, have - at);
      have -= at;
      at = 0;
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kBodyBlock), body - fetched));
      const std::size_t got = in.Read(buf + have, want);
      if (got == 0 && have == at) break;  // the end, or a failure that the pipeline sees
      have += got;
      fetched += static_cast<std::int64_t>(got);
    }
    const std::uint8_t* t = buf + at;
    const std::size_t avail = have - at;
    if (shortBlock != 0) {
      // A writer cuts every block but the last to 24 bytes.
      damage = std::string(shortLiteral ? "a literal of " : "a match of ") +
               std::to_string(shortBlock) + (shortBlock == 1 ? " byte" : " bytes") +
               ", shorter than a block, is not the end of the body";
      break;
    }
    if (t[0] != kSwLiteral && t[0] != kSwMatch) {
      char text[80];
      std::snprintf(text, sizeof text,
                    "a token begins with 0x%02X, neither '-' (a literal) nor "
                    "'+' (a match)",
                    t[0]);
      damage = text;
      break;
    }
    if (avail < 2) {
      damage = "cut short: the last token is incomplete";
      break;
    }
    std::size_t tokenSize;
    int n;
    if (t[0] == kSwLiteral) {
      n = t[1];
      if (n > kSwBlockSize) {
        damage = "a literal is longer than a block";
        break;
      }
      if (n == 0) {
        damage = "a literal holds no bytes";
        break;
      }
      tokenSize = 2 + static_cast<std::size_t>(n);
      if (avail < tokenSize) {
        damage = "cut short: the last token is incomplete";
        break;
      }
      std::memcpy(decoded + used, t + 2, static_cast<std::size_t>(n));
      used += static_cast<std::size_t>(n);
      live = SwAppendLiteral(window, live, t + 2, n);
    } else {
      tokenSize = 3;
      if (avail < tokenSize) {
        damage = "cut short: the last token is incomplete";
        break;
      }
      const int i = t[1];
      n = t[2];
      if (n > kSwBlockSize) {
        damage = "a match is longer than a block";
        break;
      }
      if (n == 0) {
        damage = "a match holds no bytes";
        break;
      }
      if (i + n > live) {
        damage = "a match reaches past the window";
        break;
      }
      std::memcpy(decoded + used, window.data() + i, static_cast<std::size_t>(n));
      used += static_cast<std::size_t>(n);
    }
    if (n < kSwBlockSize) {
      shortBlock = n;
      shortLiteral = t[0] == kSwLiteral;
    }
    at += tokenSize;
    consumed += static_cast<std::int64_t>(tokenSize);
    if (used >= kOutBlock) {
      out.Write(decoded, used);
      used = 0;
    }
    SetProgressDone(consumed);
    platform::SleepZero();
  }
  out.Write(decoded, used);
  if (damage.empty() && header[4] != kSwHeader[4]) damage = "header byte 4 is not 0";
  return damage.empty() ? CodecResult::Fine() : CodecResult::Damaged(std::move(damage));
}

}  // namespace dc
