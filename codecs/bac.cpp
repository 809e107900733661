// BAC codec: block encoder and decoder, with index packing tailored to each index width.
#include "codecs/bac.h"
#include "codecs/bits.h"
#include "codecs/processor.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DC_BAC_VECTOR_UNPACK 1
#endif

namespace dc {
namespace {

// Room past the end of the index and block buffers for the 8-byte loads and stores of the last
// group of eight indices.
constexpr int kSlack = 8;
// Room past the end of the decoder's input window for the 256-bit loads of the last indices.
constexpr int kReadSlack = 32;
// The largest block record: a bitmap and 256 indices of 8 bits.
constexpr std::size_t kMaxRecord = kBacBitmapSize + kBacMaxIndexBytes;
// What the decoder asks its input stream to lend at a time.
constexpr std::size_t kPieceSize = 1 << 20;
// Bytes that the decoder wants in hand at a record: the largest record and the slack of the
// vector loads after it, so that a record decoded in place never reads past its piece.
constexpr std::size_t kHand = kMaxRecord + kReadSlack;

// The fewest bits that number `distinct` values: 0 for one value, 8 for 129 to 256.
int BacIndexWidth(int distinct) {
  return distinct <= 1 ? 0 : std::bit_width(static_cast<unsigned>(distinct - 1));
}

// Index bytes of `count` indices of `width` bits.
int BacIndexBytes(int count, int width) {
  return (count * width + 7) / 8;
}

// Per value of one bitmap byte: the positions of its set bits in ascending order, one per byte
// lane from the lowest (unused lanes 0); for every bit j, the number of set bits below j, in
// lane j; and the number of set bits.
struct BacByteTables {
  std::uint64_t Positions[256];
  std::uint64_t Below[256];
  std::uint8_t Count[256];
};

constexpr BacByteTables MakeByteTables() {
  BacByteTables t{};
  for (int b = 0; b < 256; ++b) {
    int count = 0;
    for (int j = 0; j < 8; ++j) {
      t.Below[b] |= static_cast<std::uint64_t>(count) << (8 * j);
      if (b >> j & 1) t.Positions[b] |= static_cast<std::uint64_t>(j) << (8 * count++);
    }
    t.Count[b] = static_cast<std::uint8_t>(count);
  }
  return t;
}

constexpr BacByteTables kByteTables = MakeByteTables();
constexpr std::uint64_t kEveryLane = 0x0101010101010101ull;

// Writes the values that a bitmap lists, in ascending order, to alphabet[0..d) (with up to 7
// bytes of scratch after them) and returns d. Each bitmap byte's values go where the counts
// of the bytes before it say; those counts come from a bit count per byte lane of 8 bitmap
// bytes at a time, so the stores do not wait on one another.
int BacAlphabet(const std::uint8_t* bitmap, std::uint8_t* alphabet) {
  std::uint8_t before[kBacBitmapSize];  // per bitmap byte, the values in the bytes before it
  int distinct = 0;
  for (int q = 0; q < kBacBitmapSize / 8; ++q) {
    const std::uint64_t word = LoadLittleEndian64(bitmap + 8 * q);
    std::uint64_t counts = word - (word >> 1 & 0x5555555555555555ull);
    counts = (counts & 0x3333333333333333ull) + (counts >> 2 & 0x3333333333333333ull);
    counts = (counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    // Lane j: the values in bytes 0 to j of the word (at most 64), and those before the word
    // (at most 192) added to the lanes below it; no lane overflows.
    const std::uint64_t upTo = counts * kEveryLane;
    StoreLittleEndian64(before + 8 * q,
                        (upTo << 8) + static_cast<std::uint64_t>(distinct) * kEveryLane);
    distinct += static_cast<int>(upTo >> 56);
  }
  for (int k = 0; k < kBacBitmapSize; ++k) {
    StoreLittleEndian64(alphabet + before[k], kByteTables.Positions[bitmap[k]] +
                                                  8 * static_cast<std::uint64_t>(k) * kEveryLane);
  }
  return distinct;
}

// Packs the indices of block[0..groups*8) (rank[] maps a value to its index) least significant
// bit first, eight indices (W bytes) at a time. Writes groups * W bytes plus up to 8 - W zeros.
template <int W>
void BacPackGroups(const std::uint8_t* block, int groups, const std::uint8_t* rank,
                   std::uint8_t* dst) {
  for (int g = 0; g < groups; ++g, block += 8, dst += W) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(rank[block[k]]) << (k * W);
    StoreLittleEndian64(dst, v);
  }
}

// Unpacks groups * 8 indices of W bits from src (reading up to 8 - W bytes past the last group)
// and writes the alphabet entry of each to dst.
template <int W>
void BacUnpackGroups(const std::uint8_t* src, int groups, const std::uint8_t* alphabet,
                     std::uint8_t* dst) {
  constexpr std::uint64_t kMask = (1u << W) - 1;
  for (int g = 0; g < groups; ++g, src += W, dst += 8) {
    const std::uint64_t v = LoadLittleEndian64(src);
    for (int k = 0; k < 8; ++k) dst[k] = alphabet[(v >> (k * W)) & kMask];
  }
}

#ifdef DC_WIDE_BUILD

// GCC's vector intrinsics pass an undefined vector as the unused merge source, which its
// uninitialised-value analysis reports.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// The vector form of BacPackGroups for a whole block of 256 values: 64 values at a time, each
// replaced by its rank, the eight of every 64-bit lane joined into its low W bytes (pairs, then
// fours, then eights), and those bytes closed up. Writes 32 * W bytes.
template <int W>
DC_WIDE_TARGET void BacPackBlockWide(const std::uint8_t* block, const std::uint8_t* rank,
                                     std::uint8_t* dst) {
  const __m512i r0 = _mm512_loadu_si512(rank);
  const __m512i r1 = _mm512_loadu_si512(rank + 64);
  const __m512i r2 = _mm512_loadu_si512(rank + 128);
  const __m512i r3 = _mm512_loadu_si512(rank + 192);
  const __m512i high8 = _mm512_set1_epi16(static_cast<short>(0xFF00));
  const __m512i high16 = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m512i high32 = _mm512_set1_epi64(static_cast<long long>(0xFFFFFFFF00000000ull));
  constexpr __mmask64 kLowBytes = kEveryLane * ((1u << W) - 1);
  constexpr __mmask64 kPacked = (8 * W == 64) ? ~0ull : (1ull << (8 * W)) - 1;
  for (int s = 0; s < kBacBlockSize / 64; ++s) {
    const __m512i v = _mm512_loadu_si512(block + 64 * s);
    const __m512i low = _mm512_permutex2var_epi8(r0, v, r1);
    const __m512i high = _mm512_permutex2var_epi8(r2, v, r3);
    __m512i x = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
    if constexpr (W == 8) {
      _mm512_storeu_si512(dst + 64 * s, x);
      continue;
    }
    // Each step keeps the lower half of a lane and moves the upper half down beside it.
    x = _mm512_or_si512(_mm512_andnot_si512(high8, x),
                        _mm512_srli_epi16(_mm512_and_si512(x, high8), 8 - W));
    x = _mm512_or_si512(_mm512_andnot_si512(high16, x),
                        _mm512_srli_epi32(_mm512_and_si512(x, high16), 16 - 2 * W));
    x = _mm512_or_si512(_mm512_andnot_si512(high32, x),
                        _mm512_srli_epi64(_mm512_and_si512(x, high32), 32 - 4 * W));
    _mm512_mask_storeu_epi8(dst + 8 * W * s, kPacked, _mm512_maskz_compress_epi8(kLowBytes, x));
  }
}

// The presence bitmap of a whole block: every value v sets bit v % 64 of word v / 64, each
// word gathered in a vector of eight lanes. A lane shift by v - 64q gives 0 for a value outside
// word q (the count wraps or passes 63), so each word needs no compare. Needs only avx512f.
__attribute__((target("avx512f"))) void BacPresenceWide(const std::uint8_t* block,
                                                        std::uint8_t* bitmap) {
  const __m512i one = _mm512_set1_epi64(1);
  __m512i w0 = _mm512_setzero_si512(), w1 = w0, w2 = w0, w3 = w0;
  for (int i = 0; i < kBacBlockSize; i += 8) {
    const __m512i v =
        _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + i)));
    w0 = _mm512_or_si512(w0, _mm512_sllv_epi64(one, v));
    w1 = _mm512_or_si512(w1, _mm512_sllv_epi64(one, _mm512_sub_epi64(v, _mm512_set1_epi64(64))));
    w2 = _mm512_or_si512(w2, _mm512_sllv_epi64(one, _mm512_sub_epi64(v, _mm512_set1_epi64(128))));
    w3 = _mm512_or_si512(w3, _mm512_sllv_epi64(one, _mm512_sub_epi64(v, _mm512_set1_epi64(192))));
  }
  StoreLittleEndian64(bitmap, static_cast<std::uint64_t>(_mm512_reduce_or_epi64(w0)));
  StoreLittleEndian64(bitmap + 8, static_cast<std::uint64_t>(_mm512_reduce_or_epi64(w1)));
  StoreLittleEndian64(bitmap + 16, static_cast<std::uint64_t>(_mm512_reduce_or_epi64(w2)));
  StoreLittleEndian64(bitmap + 24, static_cast<std::uint64_t>(_mm512_reduce_or_epi64(w3)));
}

#pragma GCC diagnostic pop

using BlockPackFunction = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
constexpr BlockPackFunction kPackBlockWide[9] = {
    nullptr,
    BacPackBlockWide<1>,
    BacPackBlockWide<2>,
    BacPackBlockWide<3>,
    BacPackBlockWide<4>,
    BacPackBlockWide<5>,
    BacPackBlockWide<6>,
    BacPackBlockWide<7>,
    BacPackBlockWide<8>,
};

// The 256-bit path for a whole block, from its bitmap: each value's rank is the number of
// values present in the bitmap bytes before its own plus those present below it in its own,
// found with shuffles over 16-byte tables; then the ranks of every eight values are joined
// into W bytes (pairs, fours, then eights) and those bytes closed up. Writes 32 * W bytes and
// up to 16 - 2W bytes of zeros after them.
struct BacPackTables {
  alignas(16) std::uint8_t Close[9][16];  // the low W bytes of both 64-bit lanes, side by side
};

constexpr BacPackTables MakePackTables() {
  BacPackTables t{};
  for (int w = 1; w <= 8; ++w) {
    for (int i = 0; i < 16; ++i) {
      t.Close[w][i] = i < w       ? static_cast<std::uint8_t>(i)
                      : i < 2 * w ? static_cast<std::uint8_t>(8 + i - w)
                                  : 0x80;
    }
  }
  return t;
}

constexpr BacPackTables kPackTables = MakePackTables();

// The number of set bits of each byte.
DC_VECTOR256_TARGET inline __m256i BacCountBits256(__m256i x) {
  const __m256i counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                          2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_add_epi8(
      _mm256_shuffle_epi8(counts, _mm256_and_si256(x, nibble)),
      _mm256_shuffle_epi8(counts, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

// Joins the ranks (each below 1 << W) of every eight values into W bytes and stores the
// 4W bytes of all 32 at dst, with 16 - 2W bytes of zeros after them.
template <int W>
DC_VECTOR256_TARGET inline void BacJoinRanks256(__m256i rank, __m256i close, std::uint8_t* dst) {
  __m256i pairs;
  if constexpr (W == 7) {
    pairs = _mm256_sub_epi16(
        rank, _mm256_srli_epi16(
                  _mm256_and_si256(rank, _mm256_set1_epi16(static_cast<short>(0xFF00))), 1));
  } else {
    pairs = _mm256_maddubs_epi16(rank, _mm256_set1_epi16(static_cast<short>(1 | 1 << (8 + W))));
  }
  const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(1 | 1 << (16 + 2 * W)));
  const __m256i eights = _mm256_or_si256(_mm256_blend_epi32(fours, _mm256_setzero_si256(), 0xAA),
                                         _mm256_slli_epi64(_mm256_srli_epi64(fours, 32), 4 * W));
  const __m256i closed = _mm256_shuffle_epi8(eights, close);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(closed));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * W), _mm256_extracti128_si256(closed, 1));
}

// The number of values that a bitmap lists, with the processor's bit count.
DC_VECTOR256_TARGET int BacCountValues256(const std::uint8_t* bitmap) {
  int count = 0;
  for (int q = 0; q < kBacBitmapSize / 8; ++q) {
    count += static_cast<int>(_mm_popcnt_u64(LoadLittleEndian64(bitmap + 8 * q)));
  }
  return count;
}

template <int W>
DC_VECTOR256_TARGET void BacPackBlock256(const std::uint8_t* block, const std::uint8_t* bitmap,
                                         std::uint8_t* dst) {
  const __m256i present = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bitmap));
  // Values present before each bitmap byte: the sum of the counts before it, within each half
  // and then the lower half's total added to the upper one.
  const __m256i counts = BacCountBits256(present);
  __m256i sums = counts;
  sums = _mm256_add_epi8(sums, _mm256_slli_si256(sums, 1));
  sums = _mm256_add_epi8(sums, _mm256_slli_si256(sums, 2));
  sums = _mm256_add_epi8(sums, _mm256_slli_si256(sums, 4));
  sums = _mm256_add_epi8(sums, _mm256_slli_si256(sums, 8));
  sums = _mm256_add_epi8(
      sums, _mm256_shuffle_epi8(_mm256_permute2x128_si256(sums, sums, 0x08), _mm256_set1_epi8(15)));
  const __m256i before = _mm256_sub_epi8(sums, counts);
  const __m256i bitmapLow = _mm256_permute2x128_si256(present, present, 0x00);
  const __m256i bitmapHigh = _mm256_permute2x128_si256(present, present, 0x11);
  const __m256i beforeLow = _mm256_permute2x128_si256(before, before, 0x00);
  const __m256i beforeHigh = _mm256_permute2x128_si256(before, before, 0x11);
  // Per bit j of a bitmap byte, the bits below it.
  const __m256i below = _mm256_setr_epi8(0, 1, 3, 7, 15, 31, 63, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                         3, 7, 15, 31, 63, 127, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i seven = _mm256_set1_epi8(7);
  const __m256i byteOfValue = _mm256_set1_epi8(0x1F);
  const __m256i close = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kPackTables.Close[W])));
  for (int s = 0; s < kBacBlockSize / 32; ++s) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * s));
    // Bitmap byte v / 8: bits 0 to 3 shuffle, bit 7 of v picks the half.
    const __m256i k = _mm256_and_si256(_mm256_srli_epi16(v, 3), byteOfValue);
    const __m256i bits = _mm256_blendv_epi8(_mm256_shuffle_epi8(bitmapLow, k),
                                            _mm256_shuffle_epi8(bitmapHigh, k), v);
    const __m256i base = _mm256_blendv_epi8(_mm256_shuffle_epi8(beforeLow, k),
                                            _mm256_shuffle_epi8(beforeHigh, k), v);
    const __m256i lower =
        _mm256_and_si256(bits, _mm256_shuffle_epi8(below, _mm256_and_si256(v, seven)));
    const __m256i rank = _mm256_add_epi8(base, BacCountBits256(lower));
    if constexpr (W == 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * s), rank);
    } else {
      BacJoinRanks256<W>(rank, close, dst + 4 * W * s);
    }
  }
}

using BlockPack256Function = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
constexpr BlockPack256Function kPackBlock256[9] = {
    nullptr,
    BacPackBlock256<1>,
    BacPackBlock256<2>,
    BacPackBlock256<3>,
    BacPackBlock256<4>,
    BacPackBlock256<5>,
    BacPackBlock256<6>,
    BacPackBlock256<7>,
    BacPackBlock256<8>,
};

#else

// Never called: without the wide build, HasWideInstructions() and HasByteVectorInstructions()
// say no.
void BacPresenceWide(const std::uint8_t*, std::uint8_t*) {}
constexpr void (*kPackBlockWide[9])(const std::uint8_t*, const std::uint8_t*, std::uint8_t*) = {};
constexpr void (*kPackBlock256[9])(const std::uint8_t*, const std::uint8_t*, std::uint8_t*) = {};
int BacCountValues256(const std::uint8_t*) {
  return 0;
}

#endif

using PackFunction = void (*)(const std::uint8_t*, int, const std::uint8_t*, std::uint8_t*);
using UnpackFunction = void (*)(const std::uint8_t*, int, const std::uint8_t*, std::uint8_t*);

constexpr PackFunction kPack[9] = {
    nullptr,          BacPackGroups<1>, BacPackGroups<2>, BacPackGroups<3>, BacPackGroups<4>,
    BacPackGroups<5>, BacPackGroups<6>, BacPackGroups<7>, BacPackGroups<8>,
};
constexpr UnpackFunction kUnpack[9] = {
    nullptr,
    BacUnpackGroups<1>,
    BacUnpackGroups<2>,
    BacUnpackGroups<3>,
    BacUnpackGroups<4>,
    BacUnpackGroups<5>,
    BacUnpackGroups<6>,
    BacUnpackGroups<7>,
    BacUnpackGroups<8>,
};

std::atomic<bool> gVectorUnpack{true};
std::atomic<bool> gVectorPack{true};

#ifdef DC_BAC_VECTOR_UNPACK

// Byte shuffle and bit offsets that turn the 8w bytes of 64 indices of w bits into one index
// per byte: lane 8g + k takes the eight bytes from g * w on, then the eight bits from bit k * w.
struct BacVectorTables {
  alignas(64) std::uint8_t Gather[8][64];
  alignas(64) std::uint8_t Shift[8][64];
};

constexpr BacVectorTables MakeVectorTables() {
  BacVectorTables t{};
  for (int w = 1; w < 8; ++w) {
    for (int lane = 0; lane < 64; ++lane) {
      t.Gather[w][lane] = static_cast<std::uint8_t>(lane / 8 * w + lane % 8);
      t.Shift[w][lane] = static_cast<std::uint8_t>(lane % 8 * w);
    }
  }
  return t;
}

constexpr BacVectorTables kVectorTables = MakeVectorTables();

bool BacVectorUnpackSupported() {
  return HasWideInstructions();
}

// GCC's vector intrinsics pass an undefined vector as the unused merge source, which its
// uninitialised-value analysis reports.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// The vector form of BacUnpackGroups: writes the alphabet entries of the first `count` indices
// of w bits held in src[0..bytes), 64 at a time (so up to the next multiple of 64 bytes of dst),
// and reads nothing outside src[0..bytes). Returns where the first index from `distinct` up
// lies (an index that names no value); a place from `count` on, the fill bits after the last
// index, means that none does.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int BacUnpackVector(
    const std::uint8_t* src, int bytes, int w, int count, int distinct,
    const std::uint8_t* alphabet, std::uint8_t* dst) {
  const int steps = (count + 63) / 64;
  const __m512i a0 = _mm512_loadu_si512(alphabet);
  const __m512i a1 = _mm512_loadu_si512(alphabet + 64);
  // With every index naming a value, no lane is compared.
  const bool check = distinct < (1 << w);
  const __m512i names = _mm512_set1_epi8(static_cast<char>(check ? distinct : 0));
  const auto firstBad = [](__mmask64 bad, int s) {
    return 64 * s + static_cast<int>(__builtin_ctzll(bad));
  };
  if (w == 8) {
    const __m512i a2 = _mm512_loadu_si512(alphabet + 128);
    const __m512i a3 = _mm512_loadu_si512(alphabet + 192);
    for (int s = 0; s < steps; ++s) {
      const int left = bytes - 64 * s;
      const __mmask64 m = left >= 64 ? ~0ull : (1ull << left) - 1;
      const __m512i index = _mm512_maskz_loadu_epi8(m, src + 64 * s);
      const __m512i low = _mm512_permutex2var_epi8(a0, index, a1);
      const __m512i high = _mm512_permutex2var_epi8(a2, index, a3);
      _mm512_storeu_si512(dst + 64 * s,
                          _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high));
      const __mmask64 bad = check ? _mm512_cmpge_epu8_mask(index, names) : __mmask64{0};
      if (bad != 0) return firstBad(bad, s);
    }
    return count;
  }
  const __m512i gather = _mm512_load_si512(kVectorTables.Gather[w]);
  const __m512i shift = _mm512_load_si512(kVectorTables.Shift[w]);
  const __m512i mask = _mm512_set1_epi8(static_cast<char>((1 << w) - 1));
  for (int s = 0; s < steps; ++s) {
    const int take = std::min(bytes - 8 * w * s, 8 * w);
    const __mmask64 m = (1ull << take) - 1;
    const __m512i packed = _mm512_maskz_loadu_epi8(m, src + 8 * w * s);
    const __m512i fields =
        _mm512_multishift_epi64_epi8(shift, _mm512_permutexvar_epi8(gather, packed));
    const __m512i index = _mm512_and_si512(fields, mask);
    _mm512_storeu_si512(dst + 64 * s, _mm512_permutex2var_epi8(a0, index, a1));
    const __mmask64 bad = check ? _mm512_cmpge_epu8_mask(index, names) : __mmask64{0};
    if (bad != 0) return firstBad(bad, s);
  }
  return count;
}

#pragma GCC diagnostic pop

// Byte shuffles and multipliers that turn the 2w bytes of 16 indices of w bits (1 to 7) into
// one index per byte, in each 128-bit half: 16-bit word j takes the two bytes that hold index
// 2j (Even) or 2j + 1 (Odd), and its multiplier moves that index to bits 8 to 8 + w.
struct BacHalfTables {
  alignas(16) std::uint8_t EvenBytes[8][16];
  alignas(16) std::uint8_t OddBytes[8][16];
  alignas(16) std::uint16_t EvenScale[8][8];
  alignas(16) std::uint16_t OddScale[8][8];
};

constexpr BacHalfTables MakeHalfTables() {
  BacHalfTables t{};
  for (int w = 1; w < 8; ++w) {
    for (int j = 0; j < 8; ++j) {
      const int even = 2 * j * w;
      const int odd = (2 * j + 1) * w;
      t.EvenBytes[w][2 * j] = static_cast<std::uint8_t>(even / 8);
      t.EvenBytes[w][2 * j + 1] = static_cast<std::uint8_t>(even / 8 + 1);
      t.OddBytes[w][2 * j] = static_cast<std::uint8_t>(odd / 8);
      t.OddBytes[w][2 * j + 1] = static_cast<std::uint8_t>(odd / 8 + 1);
      t.EvenScale[w][j] = static_cast<std::uint16_t>(1u << (8 - even % 8));
      t.OddScale[w][j] = static_cast<std::uint16_t>(1u << (8 - odd % 8));
    }
  }
  return t;
}

constexpr BacHalfTables kHalfTables = MakeHalfTables();

// The entries of a table of 16 * N bytes at each byte's index (below 16 * N, where index bit
// 4 + k weighs 16 << k): one shuffle per 16 entries, by `lanes` (the index with bit 7 clear),
// then a blend per index bit from bit 4 up, over the slices [Lo, Lo + Count) of the table
// that lie below N. An index from 16 * N up gives some entry of the table.
template <int Lo, int Count, int N>
DC_VECTOR256_TARGET inline __m256i BacLookup256(const __m256i* slices, __m256i lanes,
                                                __m256i index) {
  if constexpr (Count == 1) {
    return _mm256_shuffle_epi8(slices[Lo], lanes);
  } else if constexpr (Lo + Count / 2 >= N) {
    return BacLookup256<Lo, Count / 2, N>(slices, lanes, index);
  } else {
    // The index bit that picks the upper half of these slices, moved to bit 7 for the blend.
    constexpr int kBit = 3 + std::bit_width(static_cast<unsigned>(Count / 2));
    const __m256i pick = kBit == 7 ? index : _mm256_slli_epi16(index, 7 - kBit);
    const __m256i low = BacLookup256<Lo, Count / 2, N>(slices, lanes, index);
    const __m256i high = BacLookup256<Lo + Count / 2, Count / 2, N>(slices, lanes, index);
    return _mm256_blendv_epi8(low, high, pick);
  }
}

// The first place from 0 to count - 1 whose index of w bits in src names no value (is
// `distinct` or more), or count.
int BacFirstBadIndex(const std::uint8_t* src, int w, int count, int distinct) {
  for (int i = 0; i < count; ++i) {
    const int bit = i * w;
    const unsigned pair = src[bit / 8] | (bit % 8 + w > 8 ? src[bit / 8 + 1] << 8 : 0u);
    if (static_cast<int>(pair >> (bit % 8) & ((1u << w) - 1)) >= distinct) return i;
  }
  return count;
}

// The 256-bit form of BacUnpackVector, with the same result: writes the alphabet entries of
// the first `count` indices of w bits held in src[0..bytes), 32 at a time (so up to the next
// multiple of 32 bytes of dst). Reads up to 32 bytes past src + bytes, which the caller keeps
// readable; the indices made from them lie from `count` on.
//
// N is the number of 16-byte slices of the alphabet that hold its values, so that a block of
// fewer values takes fewer shuffles.
template <int W, int N>
DC_VECTOR256_TARGET int BacUnpack256(const std::uint8_t* src, int bytes, int count, int distinct,
                                     const std::uint8_t* alphabet, std::uint8_t* dst) {
  constexpr int kSlices = W <= 4 ? 1 : 1 << (W - 4);
  static_assert(N >= 1 && N <= kSlices && 2 * N > kSlices);
  __m256i slices[N];
  for (int k = 0; k < N; ++k) {
    slices[k] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(alphabet + 16 * k)));
  }
  const int steps = (count + 31) / 32;
  __m256i highest = _mm256_setzero_si256();  // the largest index seen
  if constexpr (W == 8) {
    const __m256i lowBits = _mm256_set1_epi8(0x7F);
    for (int s = 0; s < steps; ++s) {
      const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * s));
      highest = _mm256_max_epu8(highest, index);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * s),
                          BacLookup256<0, 16, N>(slices, _mm256_and_si256(index, lowBits), index));
    }
  } else {
    const __m256i evenBytes = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(kHalfTables.EvenBytes[W])));
    const __m256i oddBytes = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(kHalfTables.OddBytes[W])));
    const __m256i evenScale = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(kHalfTables.EvenScale[W])));
    const __m256i oddScale = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(kHalfTables.OddScale[W])));
    const __m256i oddLanes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i mask = _mm256_set1_epi8(static_cast<char>((1 << W) - 1));
    for (int s = 0; s < steps; ++s) {
      // Indices 32s to 32s + 15 in the lower half, the next 16 (2w bytes on) in the upper.
      const std::uint8_t* at = src + 4 * W * s;
      const __m256i packed = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(at + 2 * W),
                                                 reinterpret_cast<const __m128i*>(at));
      const __m256i even = _mm256_srli_epi16(
          _mm256_mullo_epi16(_mm256_shuffle_epi8(packed, evenBytes), evenScale), 8);
      const __m256i odd = _mm256_mullo_epi16(_mm256_shuffle_epi8(packed, oddBytes), oddScale);
      const __m256i index = _mm256_and_si256(_mm256_blendv_epi8(even, odd, oddLanes), mask);
      highest = _mm256_max_epu8(highest, index);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * s),
                          BacLookup256<0, kSlices, N>(slices, index, index));
    }
  }
  if (distinct < (1 << W)) {
    const __m256i names = _mm256_set1_epi8(static_cast<char>(distinct));
    const __m256i bad = _mm256_cmpeq_epi8(_mm256_max_epu8(highest, names), highest);
    // Some index names no value, or one made from the bytes after the last index does.
    if (_mm256_movemask_epi8(bad) != 0) return BacFirstBadIndex(src, W, count, distinct);
  }
  (void)bytes;
  return count;
}

using Unpack256Function = int (*)(const std::uint8_t*, int, int, int, const std::uint8_t*,
                                  std::uint8_t*);
// By the number of alphabet slices, (d + 15) / 16, for d from 17 up (which gives w); by w below.
constexpr Unpack256Function kUnpack256BySlices[17] = {
    nullptr,
    nullptr,
    BacUnpack256<5, 2>,
    BacUnpack256<6, 3>,
    BacUnpack256<6, 4>,
    BacUnpack256<7, 5>,
    BacUnpack256<7, 6>,
    BacUnpack256<7, 7>,
    BacUnpack256<7, 8>,
    BacUnpack256<8, 9>,
    BacUnpack256<8, 10>,
    BacUnpack256<8, 11>,
    BacUnpack256<8, 12>,
    BacUnpack256<8, 13>,
    BacUnpack256<8, 14>,
    BacUnpack256<8, 15>,
    BacUnpack256<8, 16>,
};
constexpr Unpack256Function kUnpack256ByWidth[5] = {
    nullptr, BacUnpack256<1, 1>, BacUnpack256<2, 1>, BacUnpack256<3, 1>, BacUnpack256<4, 1>,
};

Unpack256Function BacUnpack256For(int distinct, int w) {
  return w <= 4 ? kUnpack256ByWidth[w] : kUnpack256BySlices[(distinct + 15) / 16];
}

#else

bool BacVectorUnpackSupported() {
  return false;
}

int BacUnpackVector(const std::uint8_t*, int, int, int count, int, const std::uint8_t*,
                    std::uint8_t*) {
  return count;
}

// Never called: without the wide build, HasVectorInstructions() says no.
using Unpack256Function = int (*)(const std::uint8_t*, int, int, int, const std::uint8_t*,
                                  std::uint8_t*);
Unpack256Function BacUnpack256For(int, int) {
  return nullptr;
}

#endif

// The lowest value whose bitmap bit is `bit` (0 or 1), or -1 when there is none.
int BacLowestValue(const std::uint8_t* bitmap, int bit) {
  for (int q = 0; q < kBacBitmapSize / 8; ++q) {
    const std::uint64_t word =
        bit ? LoadLittleEndian64(bitmap + 8 * q) : ~LoadLittleEndian64(bitmap + 8 * q);
    if (word != 0) return 64 * q + std::countr_zero(word);
  }
  return -1;
}

// Hands the decoder the body a record at a time: in place in the pieces that the input stream
// lends, and from a copy where a piece ends within kHand bytes, which joins that end to the
// start of the next piece; the copy is left for the piece again once the place passes the end
// of the previous piece.
class BacBodyReader {
 public:
  // `body` may be ByteStream::kUnbounded: then it is known once the stream ends.
  BacBodyReader(ByteStream& in, std::int64_t body) : in_(in), body_(body) {}

  std::int64_t Body() const { return body_; }

  // The bytes in hand at the place: at least kHand of them, or every byte to the end of the
  // body, which is then known. kReadSlack bytes after them may be read.
  std::span<const std::uint8_t> Hand() {
    if (inCopy_ && first_ >= joinAt_) {
      used_ = joinFrom_ + (first_ - joinAt_);
      inCopy_ = false;
    }
    std::size_t hand = inCopy_ ? last_ - first_ : piece_.size() - used_;
    if (hand < kHand) {
      Gather(hand);
      hand = last_ - first_;
    }
    return {inCopy_ ? copy_.data() + first_ : piece_.data() + used_, hand};
  }
  // Moves the place on by n bytes of those in hand.
  void Consume(std::size_t n) { (inCopy_ ? first_ : used_) += n; }

 private:
  // Moves the `hand` bytes in hand to the start of the copy and appends bytes of the pieces
  // after them until kHand bytes are in hand or the body ends.
  void Gather(std::size_t hand) {
    if (inCopy_) {
      std::memmove(copy_.data(), copy_.data() + first_, hand);
    } else {
      if (hand > 0) std::memcpy(copy_.data(), piece_.data() + used_, hand);
      used_ = piece_.size();
      inCopy_ = true;
    }
    first_ = 0;
    last_ = hand;
    joinAt_ = SIZE_MAX;
    while (last_ < kHand && fetched_ < body_) {
      if (used_ == piece_.size()) {
        piece_ = in_.Borrow(
            static_cast<std::size_t>(std::min<std::int64_t>(kPieceSize, body_ - fetched_)));
        used_ = 0;
        fetched_ += static_cast<std::int64_t>(piece_.size());
        if (piece_.empty()) {  // the end of the stream (early, for a file): take what it gave
          if (body_ == ByteStream::kUnbounded) body_ = fetched_;
          fetched_ = body_;
          break;
        }
      }
      const std::size_t take = std::min(piece_.size() - used_, kHand);
      std::memcpy(copy_.data() + last_, piece_.data() + used_, take);
      joinAt_ = last_;
      joinFrom_ = used_;
      last_ += take;
      used_ += take;
    }
  }

  ByteStream& in_;
  std::int64_t body_;
  std::int64_t fetched_ = 0;  // body bytes lent so far
  std::span<const std::uint8_t> piece_;
  std::size_t used_ = 0;  // piece_[used_..) is neither decoded nor in the copy
  // The copy: copy_[first_, last_) in hand while inCopy_; copy_[joinAt_, last_) came from
  // piece_[joinFrom_, used_).
  std::vector<std::uint8_t> copy_ = std::vector<std::uint8_t>(2 * kHand + kReadSlack);
  bool inCopy_ = false;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  std::size_t joinAt_ = SIZE_MAX;
  std::size_t joinFrom_ = 0;
};

// Codes blocks one after the other into records.
class BacBlockCoder {
 public:
  // Codes the n (1 to 256) bytes at block into the record at `to` (kMaxRecord bytes and
  // kSlack more of room), by default the coder's own; returns the record's size. A block
  // shorter than 256 bytes that needs its length in the header sets X.
  int Code(const std::uint8_t* block, int n, std::uint8_t* to = nullptr) {
    std::uint8_t* const record = to ? to : record_;
    std::uint8_t* bitmap = record;
    // A whole block goes through the vector paths where the processor has them.
    const bool wide = n == kBacBlockSize && wide_;
    if (n == kBacBlockSize && vector256_) {
      MarkPresence(block, n, bitmap);
      const int w = BacIndexWidth(BacCountValues256(bitmap));
      if (w == 0) return kBacBitmapSize;
      kPackBlock256[w](block, bitmap, record + kBacBitmapSize);
      return kBacBitmapSize + BacIndexBytes(n, w);
    }
    if (n == kBacBlockSize && widePresence_) {
      BacPresenceWide(block, bitmap);
    } else {
      MarkPresence(block, n, bitmap);
    }
    // The rank of every value present among the values present.
    int distinct = 0;
    for (int k = 0; k < kBacBitmapSize; ++k) {
      const std::uint8_t b = bitmap[k];
      StoreLittleEndian64(rank_ + 8 * k,
                          kByteTables.Below[b] + static_cast<std::uint64_t>(distinct) * kEveryLane);
      distinct += kByteTables.Count[b];
    }
    const int w = BacIndexWidth(distinct);
    if (w == 0) {
      if (n < kBacBlockSize) X = static_cast<std::uint8_t>(kBacBlockSize - n);
      return kBacBitmapSize;
    }
    if (wide) {
      kPackBlockWide[w](block, rank_, record + kBacBitmapSize);
      return kBacBitmapSize + BacIndexBytes(n, w);
    }
    // The lowest value has index 0: padding the last group with it keeps the fill bits 0.
    const int groups = (n + 7) / 8;
    if (n % 8 != 0) {
      std::memcpy(padded_, block, static_cast<std::size_t>(n));
      std::memset(padded_ + n, BacLowestValue(bitmap, 1), static_cast<std::size_t>(groups * 8 - n));
      block = padded_;
    }
    kPack[w](block, groups, rank_, record + kBacBitmapSize);
    const int bytes = BacIndexBytes(n, w);
    // A short last block whose fill bits could hold another index carries its length in X.
    if (n < kBacBlockSize && 8 * bytes - n * w >= w) {
      X = static_cast<std::uint8_t>(kBacBlockSize - n);
    }
    return kBacBitmapSize + bytes;
  }
  const std::uint8_t* Record() const { return record_; }

  std::uint8_t X = 0;  // the header's short-block byte, settled by the last block

 private:
  // A value is present when its flag holds this block's mark; the marks run 1 to 255, so the
  // flags are cleared only once every 255 blocks.
  void MarkPresence(const std::uint8_t* block, int n, std::uint8_t* bitmap) {
    if (++mark_ == 0) {
      std::memset(flags_, 0, sizeof flags_);
      mark_ = 1;
    }
    // Eight bytes a load (measured about twice as fast here as a load per byte).
    const std::uint8_t now = mark_;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t eight = LoadLittleEndian64(block + i);
      for (int k = 0; k < 8; ++k) flags_[static_cast<std::uint8_t>(eight >> (8 * k))] = now;
    }
    for (; i < n; ++i) flags_[block[i]] = now;
#if defined(__SSE2__)
    const __m128i mark = _mm_set1_epi8(static_cast<char>(mark_));
    for (int k = 0; k < kBacBitmapSize; k += 2) {
      const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags_ + 8 * k));
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, mark)));
      bitmap[k] = static_cast<std::uint8_t>(bits);
      bitmap[k + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
#else
    for (int k = 0; k < kBacBitmapSize; ++k) {
      unsigned bits = 0;
      for (int j = 0; j < 8; ++j) bits |= unsigned{flags_[8 * k + j] == mark_} << j;
      bitmap[k] = static_cast<std::uint8_t>(bits);
    }
#endif
  }

  bool wide_ = HasWideInstructions() && gVectorPack.load(std::memory_order_relaxed);
  bool widePresence_ = HasByteVectorInstructions() && gVectorPack.load(std::memory_order_relaxed);
  // Whole blocks go through the 256-bit path where the processor has it and not the wide one.
  bool vector256_ =
      !wide_ && HasVectorInstructions() && gVectorPack.load(std::memory_order_relaxed);
  std::uint8_t flags_[kBacBlockSize] = {};
  std::uint8_t mark_ = 0;
  std::uint8_t rank_[kBacBlockSize] = {};
  std::uint8_t record_[kMaxRecord + kSlack];
  std::uint8_t padded_[kBacBlockSize];  // a short block, its last group filled up
};

// Codes the blocks of `in` from its position to its end into `out`; `done` counts the input
// bytes coded, for the progress.
void BacCodeBlocks(ByteStream& in, std::int64_t total, ByteStream& out, BacBlockCoder& coder,
                   std::int64_t& done) {
  // Blocks are taken a batch at a time, in place in the pieces that `in` lends (a block that a
  // piece's end cuts is joined in `joined`), and their records written straight into the
  // output's memory.
  constexpr int kBatchBlocks = 64;
  std::uint8_t joined[kBacBlockSize];
  while (done < total) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(kBatchBlocks * kBacBlockSize, total - done));
    auto piece = in.Borrow(want);
    if (piece.empty())
      break;  // the input ended early or failed; the pipeline sees the stream error
    const auto room = out.Room(kBatchBlocks * kMaxRecord + kSlack);
    std::uint8_t* o = room.data();
    std::size_t got = 0;
    std::size_t have = 0;  // bytes of a block in `joined`
    int blocks = 0;
    for (;;) {
      got += piece.size();
      std::size_t at = 0;
      if (have > 0) {
        at = std::min(kBacBlockSize - have, piece.size());
        std::memcpy(joined + have, piece.data(), at);
        have += at;
        if (have == kBacBlockSize) {
          o += coder.Code(joined, kBacBlockSize, o);
          ++blocks;
          have = 0;
        }
      }
      for (; piece.size() - at >= kBacBlockSize; at += kBacBlockSize, ++blocks) {
        o += coder.Code(piece.data() + at, kBacBlockSize, o);
      }
      if (at < piece.size()) {
        have = piece.size() - at;
        std::memcpy(joined, piece.data() + at, have);
      }
      if (got == want) break;
      piece = in.Borrow(want - got);
      if (piece.empty()) break;  // the end of the input: a short last block
    }
    if (have > 0) {
      o += coder.Code(joined, static_cast<int>(have), o);
      ++blocks;
    }
    out.Wrote(static_cast<std::size_t>(o - room.data()));
    done += static_cast<std::int64_t>(got);
    platform::SleepZero(static_cast<std::uint32_t>(blocks));
    SetProgressDone(done);
  }
}

void BacWriteHeader(ByteStream& out, std::uint8_t x) {
  const std::uint8_t header[kBacHeaderSize] = {kBacTag[0], kBacTag[1], kBacTag[2], kBacTag[3], x};
  out.Write(header, sizeof header);
}

}  // namespace

CodecResult BacCompress(ByteStream& in, ByteStream& out) {
  in.Seek(0);
  const std::int64_t total = in.Remaining();
  out.Seek(0);
  BacWriteHeader(out, 0);
  BacBlockCoder coder;
  std::int64_t done = 0;
  BacCodeBlocks(in, total, out, coder, done);
  if (coder.X != 0) {
    out.Seek(0);
    BacWriteHeader(out, coder.X);
    out.SeekEnd();
  }
  return CodecResult::Fine();
}

std::optional<int> BacFirstRecordSize(const std::uint8_t* head, int unsettled) {
  bool present[256] = {};
  int distinct = 0;
  for (int i = 0; i < kBacBlockSize; ++i) {
    if (i == unsettled || present[head[i]]) continue;
    present[head[i]] = true;
    ++distinct;
  }
  const int w = BacIndexWidth(distinct);
  if (BacIndexWidth(distinct + 1) != w) return std::nullopt;
  return kBacBitmapSize + kBacBlockSize / 8 * w;
}

CodecResult BacCompressWithUnsettledByte(ByteStream& in, ByteStream& out, int recordSize) {
  // The header and room for the first block's record; the blocks after it as they come.
  out.Seek(0);
  BacWriteHeader(out, 0);
  const std::uint8_t zeros[kMaxRecord] = {};
  out.Write(zeros, static_cast<std::size_t>(recordSize));
  BacBlockCoder coder;
  in.Seek(kBacBlockSize);
  std::int64_t done = kBacBlockSize;
  BacCodeBlocks(in, ByteStream::kUnbounded, out, coder, done);

  // The first block, now settled, into its room.
  std::uint8_t first[kBacBlockSize + kSlack] = {};
  in.Seek(0);
  if (in.Read(first, kBacBlockSize) != static_cast<std::size_t>(kBacBlockSize)) {
    return CodecResult::Fine();  // the input failed; the pipeline sees the stream error
  }
  const std::uint8_t x = coder.X;  // the last block's, which the first one is not
  if (coder.Code(first, kBacBlockSize) != recordSize) {
    throw std::logic_error("the first BAC block changed in more than its unsettled byte");
  }
  out.Seek(0);
  BacWriteHeader(out, x);
  out.Write(coder.Record(), static_cast<std::size_t>(recordSize));
  out.SeekEnd();
  SetProgressDone(done);
  return CodecResult::Fine();
}

CodecResult BacDecompress(ByteStream& in, ByteStream& out) {
  in.Seek(0);
  std::uint8_t header[kBacHeaderSize];
  if (in.Read(header, sizeof header) != sizeof header) {
    return CodecResult::Damaged("cut short: the container ends inside its header");
  }
  // Unbounded while the body is still being written: its length is known at its end.
  BacBodyReader reader(in, in.Remaining());
  const int x = header[4];

  std::uint8_t alphabet[kBacBlockSize + kSlack] = {};

  const bool vector = gVectorUnpack.load(std::memory_order_relaxed) && BacVectorUnpackSupported();
  const bool vector256 =
      gVectorUnpack.load(std::memory_order_relaxed) && !vector && HasVectorInstructions();
  std::int64_t consumed = 0;
  const char* endDamage = nullptr;  // found in the last block, reported once it is written
  while (consumed < reader.Body()) {
    // More than a whole record in hand, or the end known: a record that reaches the end of
    // what is in hand is then the last one.
    const auto hand = reader.Hand();
    const std::int64_t body = reader.Body();
    if (consumed >= body) break;  // an empty body, found empty at its end
    const std::uint8_t* record = hand.data();
    const std::int64_t remaining =
        std::min<std::int64_t>(body - consumed, static_cast<std::int64_t>(hand.size()));
    if (remaining < kBacBitmapSize) {
      return CodecResult::Damaged("cut short: the body ends inside a block bitmap");
    }

    // The alphabet: the values present, in ascending order.
    const int distinct = BacAlphabet(record, alphabet);
    if (distinct == 0) return CodecResult::Damaged("a block bitmap has no value set");
    const int w = BacIndexWidth(distinct);

    // The block is decoded straight into the output's memory.
    std::uint8_t* const block = out.Room(kBacBlockSize).data();
    int count = kBacBlockSize;
    int bytes = 0;
    bool lastRecord = false;
    if (w == 0) {
      lastRecord = remaining == kBacBitmapSize;
      if (lastRecord) count = kBacBlockSize - x;
      std::memset(block, alphabet[0], static_cast<std::size_t>(count));
    } else {
      const int full = kBacBlockSize / 8 * w;
      bytes = static_cast<int>(std::min<std::int64_t>(full, remaining - kBacBitmapSize));
      if (bytes == 0) {
        return CodecResult::Damaged("cut short: the body ends before the index bytes of a block");
      }
      lastRecord = remaining - kBacBitmapSize <= full;
      if (lastRecord) {
        if (x != 0) {
          // A writer sets X for a short last block of several values only when its index bytes
          // alone cannot tell its length: when they leave w fill bits or more.
          // (The block is decoded by its index bytes all the same.)
          const int n = kBacBlockSize - x;
          if (BacIndexBytes(n, w) != bytes || 8 * bytes - n * w < w) {
            count = 8 * bytes / w;
            endDamage =
                "header byte 4 (the short block's length) does not fit the last block: the body "
                "is cut short or damaged";
          } else {
            count = n;
          }
        } else {
          count = 8 * bytes / w;
          // The fill bits above the last index are 0.
          const int fill = 8 * bytes - count * w;
          if (fill > 0 && record[kBacBitmapSize + bytes - 1] >> (8 - fill) != 0) {
            endDamage =
                "the fill bits after the last index are not 0: the body is cut short or damaged";
          }
        }
      }
      // Indices from `distinct` up name no value. The vector unpacking finds the first as it
      // decodes; for the plain one they decode to a value absent from the block, which then
      // marks where the damage starts.
      const bool everyIndexNamesAValue = distinct == 1 << w;
      int good = count;  // the indices before the first that names no value
      if (vector) {
        good = std::min(count, BacUnpackVector(record + kBacBitmapSize, bytes, w, count, distinct,
                                               alphabet, block));
      } else if (vector256) {
        good = std::min(count, BacUnpack256For(distinct, w)(record + kBacBitmapSize, bytes, count,
                                                            distinct, alphabet, block));
      } else {
        if (!everyIndexNamesAValue) {
          std::memset(alphabet + distinct, BacLowestValue(record, 0),
                      static_cast<std::size_t>((1 << w) - distinct));
        }
        kUnpack[w](record + kBacBitmapSize, (count + 7) / 8, alphabet, block);
        if (!everyIndexNamesAValue) {
          const void* bad = std::memchr(block, alphabet[distinct], static_cast<std::size_t>(count));
          if (bad != nullptr)
            good = static_cast<int>(static_cast<const std::uint8_t*>(bad) - block);
        }
      }
      if (good < count) {
        out.Wrote(static_cast<std::size_t>(good));
        return CodecResult::Damaged("an index lies beyond the values of its block");
      }
    }
    if (lastRecord && w > 0 && endDamage == nullptr) {
      // Every value of the bitmap occurs in the block: a cut that drops one shows here.
      bool present[kBacBlockSize] = {};
      for (int i = 0; i < count; ++i) present[block[i]] = true;
      int found = 0;
      for (const bool p : present) found += p;
      if (found != distinct) {
        endDamage =
            "the last block lacks a value that its bitmap lists: the body is cut short or damaged";
      }
    }
    out.Wrote(static_cast<std::size_t>(count));
    reader.Consume(static_cast<std::size_t>(kBacBitmapSize + bytes));
    consumed += kBacBitmapSize + bytes;

    platform::SleepZero();
    SetProgressDone(consumed);
  }
  if (endDamage != nullptr) return CodecResult::Damaged(endDamage);
  if (consumed == 0 && x != 0) {
    return CodecResult::Damaged("header byte 4 gives a short block, but the body holds none");
  }
  return CodecResult::Fine();
}

void BacUseVectorUnpack(bool on) {
  gVectorUnpack.store(on, std::memory_order_relaxed);
}

void BacUseVectorPack(bool on) {
  gVectorPack.store(on, std::memory_order_relaxed);
}

}  // namespace dc
