// LZW codec: table allocation, hash probe, code packing, encoder and decoder.
#include "codecs/lzw.h"
#include "codecs/bits.h"
#include "codecs/processor.h"

#if defined(DC_WIDE_BUILD)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace dc {

LzwDictionaryArrays LzwDictionary;
std::uint8_t* LzwDecodeStack = nullptr;

namespace {

// The encoder's direct index of the dictionary's strings (LzwWorkspace::Next), one entry per
// byte and state. It spares the encoder a hash probe for every input byte; entries still go
// into the hash table through FindSlot.
constexpr std::size_t kNextEntries = std::size_t{256} << kLzwCodeBits;
// The decoder copies strings sixteen bytes at a time, up to 15 bytes past their ends.
constexpr std::size_t kStringSlack = 32;
constexpr std::size_t kCopyStep = 16;
// The frozen dictionary's heads: kShortHead and kCopyStep bytes per code.
constexpr std::size_t kShortHead = 8;

// A workspace with the arrays that it owns.
struct OwnedWorkspace : LzwWorkspace {
  OwnedWorkspace()
      : codeValue(std::make_unique<std::int32_t[]>(kLzwTableSize)),
        prefixCode(std::make_unique<std::uint32_t[]>(kLzwTableSize)),
        appendByte(std::make_unique<std::uint8_t[]>(kLzwTableSize)),
        decodeStack(std::make_unique<std::uint8_t[]>(kLzwStackSize)),
        next(std::make_unique<std::uint16_t[]>(kNextEntries)),
        strings(std::make_unique<std::uint8_t[]>(kLzwStringBytes + kStringSlack)),
        stringOf(std::make_unique<std::uint32_t[]>(kLzwEndCode + 1)),
        heads(std::make_unique<std::uint8_t[]>(std::size_t{kLzwEndCode + 1} *
                                               (kShortHead + kCopyStep))) {
    Dictionary = {codeValue.get(), prefixCode.get(), appendByte.get()};
    DecodeStack = decodeStack.get();
    Next = next.get();
    Strings = strings.get();
    StringOf = stringOf.get();
    Heads = heads.get();
  }
  std::unique_ptr<std::int32_t[]> codeValue;
  std::unique_ptr<std::uint32_t[]> prefixCode;
  std::unique_ptr<std::uint8_t[]> appendByte;
  std::unique_ptr<std::uint8_t[]> decodeStack;
  std::unique_ptr<std::uint16_t[]> next;
  std::unique_ptr<std::uint8_t[]> strings;
  std::unique_ptr<std::uint32_t[]> stringOf;
  std::unique_ptr<std::uint8_t[]> heads;
};

// The process context's workspace lives here rather than in the context, so that it may be
// allocated before the context itself is constructed (a static initialiser in another unit).
std::unique_ptr<LzwWorkspace, LzwWorkspaceDeleter> gProcessWorkspace;
std::once_flag gProcessAllocated;

constexpr std::uint32_t kCodeMask = (1u << kLzwCodeBits) - 1;
constexpr int kFreeSlot = -1;
constexpr std::size_t kReadChunk = 16 * 1024;

const char* const kCodeAboveNext = "a code lies above the next dictionary code";
const char* const kStringTooLong = "a string does not fit the decode stack";

// Clears the dictionary and the decode stack at the start of a call.
void ClearTables(LzwWorkspace& w) {
  std::memset(w.Dictionary.CodeValue, 0, kLzwTableSize * sizeof(std::int32_t));
  std::memset(w.Dictionary.PrefixCode, 0, kLzwTableSize * sizeof(std::uint32_t));
  std::memset(w.Dictionary.AppendByte, 0, kLzwTableSize);
  std::memset(w.DecodeStack, 0, kLzwStackSize);
}

// Double hashing over a prime-sized table: the first slot is (byte << 2) ^ prefix, below 1024;
// every later one is the previous less a fixed step, which visits every slot in turn, so the
// probe ends at the string's slot or at a free one (the table is never more than 767 full).
inline int FindSlot(const std::int32_t* codeValue, const std::uint32_t* prefixCode,
                    const std::uint8_t* appendByte, int prefix, int byte) {
  int slot = (byte << 2) ^ prefix;
  const int step = slot == 0 ? 1 : kLzwTableSize - slot;
  for (;;) {
    if (codeValue[slot] == kFreeSlot) return slot;
    if (prefixCode[slot] == static_cast<std::uint32_t>(prefix) && appendByte[slot] == byte) {
      return slot;
    }
    slot -= step;
    if (slot < 0) slot += kLzwTableSize;
  }
}

// Appends ten bits (the low ten of `code`) and writes every whole byte; at most six bits stay.
inline void PutBits(LzwBitState& w, ByteStream& out, std::uint32_t code) {
  w.BitBuffer |= (code & kCodeMask) << (32 - kLzwCodeBits - w.BitCount);
  w.BitCount += kLzwCodeBits;
  while (w.BitCount >= 8) {
    out.WriteByte(static_cast<std::uint8_t>(w.BitBuffer >> 24));
    w.BitBuffer <<= 8;
    w.BitCount -= 8;
  }
}

// Tops the accumulator up to more than 24 bits (one-bits past the end) and takes ten.
inline int GetBits(LzwBitState& r, ByteStream& in) {
  while (r.BitCount <= 24) {
    int b = in.ReadByte();
    if (b < 0) b = 0xFF;
    r.BitBuffer |= static_cast<std::uint32_t>(b) << (24 - r.BitCount);
    r.BitCount += 8;
  }
  const int code = static_cast<int>(r.BitBuffer >> (32 - kLzwCodeBits));
  r.BitBuffer <<= kLzwCodeBits;
  r.BitCount -= kLzwCodeBits;
  return code;
}

// Expands `code` into stack[pos...], last byte first; the position of the first byte, or -1
// when the string would not fit or a prefix code leaves the dictionary.
inline int Expand(const std::uint32_t* prefixCode, const std::uint8_t* appendByte,
                  std::uint8_t* stack, int pos, int code) {
  if (pos < 0 || pos >= kLzwStackSize || code < 0) return -1;
  auto k = static_cast<std::uint32_t>(code);
  int q = pos;
  while (k > 0xFF) {
    // Room must stay for this byte and the string's first byte.
    if (q >= kLzwStackSize - 1 || k >= static_cast<std::uint32_t>(kLzwTableSize)) return -1;
    stack[q++] = appendByte[k];
    k = prefixCode[k];
  }
  stack[q] = static_cast<std::uint8_t>(k);
  return q;
}

}  // namespace

void LzwWorkspaceDeleter::operator()(LzwWorkspace* workspace) const {
  delete static_cast<OwnedWorkspace*>(workspace);
}

LzwWorkspace& LzwWorkspaceOf(CodecContext& context) {
  if (&context == &ProcessCodecContext) {
    LzwAllocateTables();
    return *gProcessWorkspace;
  }
  if (!context.Lzw) {
    context.Lzw.reset(new OwnedWorkspace);
  }
  return *context.Lzw;
}

void LzwAllocateTables() {
  std::call_once(gProcessAllocated, [] {
    std::unique_ptr<LzwWorkspace, LzwWorkspaceDeleter> made(new OwnedWorkspace);
    LzwDictionary = made->Dictionary;
    LzwDecodeStack = made->DecodeStack;
    gProcessWorkspace = std::move(made);
  });
}

int LzwFindSlot(int prefix, int byte) {
  const LzwDictionaryArrays& d = LzwWorkspaceOf(CurrentCodecContext()).Dictionary;
  return FindSlot(d.CodeValue, d.PrefixCode, d.AppendByte, prefix, byte);
}

void LzwPutCode(ByteStream& out, int code) {
  PutBits(LzwWorkspaceOf(CurrentCodecContext()).Writer, out, static_cast<std::uint32_t>(code));
}

int LzwGetCode(LzwBitState& state, ByteStream& in) {
  return GetBits(state, in);
}

int LzwDecodeString(int pos, int code) {
  LzwWorkspace& w = LzwWorkspaceOf(CurrentCodecContext());
  return Expand(w.Dictionary.PrefixCode, w.Dictionary.AppendByte, w.DecodeStack, pos, code);
}

namespace {

// MSB-first packer of ten-bit codes into a byte buffer: the low `pending` bits of `acc` (fewer
// than 8 between codes) are not yet stored. Each step stores a whole word and moves on by the
// complete bytes in it, so the buffer needs 8 bytes of room past the last byte.
struct CodePacker {
  std::uint64_t acc = 0;
  unsigned pending = 0;
  std::uint8_t* at = nullptr;

  void Put(std::uint32_t code) {
    acc = (acc << kLzwCodeBits) | code;
    pending += kLzwCodeBits;
    StoreBigEndian64(at, acc << (64 - pending));
    at += pending >> 3;
    pending &= 7;
  }
  // Five codes at once: 50 bits beside at most 7 pending.
  void Put5(const std::uint16_t* c) {
    acc = (acc << 50) | std::uint64_t{c[0]} << 40 | std::uint64_t{c[1]} << 30 |
          std::uint64_t{c[2]} << 20 | std::uint64_t{c[3]} << 10 | c[4];
    pending += 50;
    StoreBigEndian64(at, acc << (64 - pending));
    at += pending >> 3;
    pending &= 7;
  }
};

std::atomic<bool> gWidePacking{true};

#if defined(DC_WIDE_BUILD)
// Where each output byte of 32 codes comes from once four codes, 40 bits, fill the low five
// bytes of each 64-bit lane: the lane's bytes high first.
struct PackOrder {
  alignas(64) std::uint8_t Byte[64];
};

constexpr PackOrder MakePackOrder() {
  PackOrder order{};
  for (int i = 0; i < 40; ++i) order.Byte[i] = static_cast<std::uint8_t>(8 * (i / 5) + 4 - i % 5);
  return order;
}

constexpr PackOrder kPackOrder = MakePackOrder();

// GCC's vector intrinsics pass an undefined vector as the unused merge source, which its
// uninitialised-value analysis reports.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// Packs codes from the start of `codes`, 32 (40 bytes) a step, while at least 32 are left, for
// a packer with no bits pending; returns how many it packed and moves `at` past their bytes.
DC_WIDE_TARGET std::size_t PackWide(const std::uint16_t* codes, std::size_t n, std::uint8_t*& at) {
  const __m512i pairWeights = _mm512_set1_epi32(0x0001'0400);  // the even code times 1024
  const __m512i low32 = _mm512_set1_epi64(0xFFFF'FFFF);
  const __m512i order = _mm512_load_si512(kPackOrder.Byte);
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m512i pairs = _mm512_madd_epi16(_mm512_loadu_si512(codes + k), pairWeights);
    const __m512i fours = _mm512_or_si512(_mm512_slli_epi64(_mm512_and_si512(pairs, low32), 20),
                                          _mm512_srli_epi64(pairs, 32));
    _mm512_mask_storeu_epi8(at, (std::uint64_t{1} << 40) - 1,
                            _mm512_permutexvar_epi8(order, fours));
    at += 40;
  }
  return k;
}

// The same for the first 512-bit processors, without the byte permute: each 128-bit quarter
// turns its two groups of four codes into ten bytes in place, and the four quarters are stored
// ten bytes apart, each store's six bytes of junk overwritten by the next (the last ones lie past
// the 40 bytes, within the room that the caller leaves).
__attribute__((target("avx512f,avx512bw"))) std::size_t PackHalfWide(const std::uint16_t* codes,
                                                                     std::size_t n,
                                                                     std::uint8_t*& at) {
  const __m512i pairWeights = _mm512_set1_epi32(0x0001'0400);
  const __m512i low32 = _mm512_set1_epi64(0xFFFF'FFFF);
  // Within each quarter: the five low bytes of each 64-bit half, high first.
  const __m512i order = _mm512_broadcast_i32x4(
      _mm_setr_epi8(4, 3, 2, 1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1));
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m512i pairs = _mm512_madd_epi16(_mm512_loadu_si512(codes + k), pairWeights);
    const __m512i fours = _mm512_or_si512(_mm512_slli_epi64(_mm512_and_si512(pairs, low32), 20),
                                          _mm512_srli_epi64(pairs, 32));
    const __m512i bytes = _mm512_shuffle_epi8(fours, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm512_castsi512_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 10), _mm512_extracti32x4_epi32(bytes, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 20), _mm512_extracti32x4_epi32(bytes, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 30), _mm512_extracti32x4_epi32(bytes, 3));
    at += 40;
  }
  return k;
}

#pragma GCC diagnostic pop

// The same with 256-bit vectors, 16 codes (20 bytes) a step: each 128-bit half turns its two
// groups of four codes into ten bytes in place, and the halves are stored ten bytes apart, the
// first store's six bytes of junk overwritten by the second (whose junk lies past the 20 bytes,
// within the room that the caller leaves).
DC_VECTOR256_TARGET std::size_t PackVector(const std::uint16_t* codes, std::size_t n,
                                           std::uint8_t*& at) {
  const __m256i pairWeights = _mm256_set1_epi32(0x0001'0400);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFF'FFFF);
  const __m256i order = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(4, 3, 2, 1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1));
  // A local pointer, which the byte stores cannot alias.
  std::uint8_t* to = at;
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256i pairs = _mm256_madd_epi16(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + k)), pairWeights);
    const __m256i fours = _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(pairs, low32), 20),
                                          _mm256_srli_epi64(pairs, 32));
    const __m256i bytes = _mm256_shuffle_epi8(fours, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 10), _mm256_extracti128_si256(bytes, 1));
    to += 20;
  }
  at = to;
  return k;
}

#else

// Never called: without the wide build, WidePacking() says no.
std::size_t PackWide(const std::uint16_t*, std::size_t, std::uint8_t*&) {
  return 0;
}
std::size_t PackHalfWide(const std::uint16_t*, std::size_t, std::uint8_t*&) {
  return 0;
}
std::size_t PackVector(const std::uint16_t*, std::size_t, std::uint8_t*&) {
  return 0;
}

#endif

// Copies n bytes (n >= 1) from `from` to `to` sixteen at a time: up to 15 bytes past the end
// are read and written. The bytes read never lie where the copy writes.
inline void CopyString(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  std::size_t k = 0;
  do {
    std::uint8_t piece[kCopyStep];
    std::memcpy(piece, from + k, kCopyStep);
    std::memcpy(to + k, piece, kCopyStep);
    k += kCopyStep;
  } while (k < n);
}

constexpr std::uint32_t kLengthBits = 10;  // StringOf: start << kLengthBits | length
constexpr std::uint32_t kLengthMask = (1u << kLengthBits) - 1;

// Appends the string that `string` (start << kLengthBits | length) names in `strings` at o and
// returns the end: one 16-byte copy for most, the loop only for longer ones.
[[gnu::always_inline]] inline std::uint8_t* PutString(std::uint8_t* o, const std::uint8_t* strings,
                                                      std::uint32_t string) {
  const std::uint32_t n = string & kLengthMask;
  const std::uint8_t* const from = strings + (string >> kLengthBits);
  std::uint8_t piece[kCopyStep];
  std::memcpy(piece, from, kCopyStep);
  std::memcpy(o, piece, kCopyStep);
  if (n > kCopyStep) [[unlikely]]
    CopyString(o + kCopyStep, from + kCopyStep, n - kCopyStep);
  return o + n;
}
static_assert(kLzwLastCode - 254 <= static_cast<int>(kLengthMask), "lengths fit ten bits");
static_assert(kLzwStringBytes + kStringSlack < (std::size_t{1} << (32 - kLengthBits)));

// The state after byte x from state s: the string s followed by x when the dictionary holds
// it (a code of 256 or more), otherwise x itself, the string that a miss starts. The index is
// state-major: the 256 entries of one state share its 512 bytes.
inline std::uint32_t Step(const std::uint16_t* next, std::uint64_t s, std::uint8_t x) {
  return next[s << 8 | x];
}

constexpr std::size_t kParses = 6;         // parses run side by side over one stretch
constexpr std::size_t kSplit = 16 * 1024;  // bytes of one stretch
// Where each parse's segment starts, k * kStride; the last segment runs on to the stretch's
// end. The stride is a multiple of four (each parse stores four states at a time) and no
// multiple of 4 KiB, so that the places that each step reads and writes fall into different
// sets of the first-level cache rather than all into one.
constexpr std::size_t kStride = (kSplit / kParses - 40) / 4 * 4;
static_assert(kStride % 4 == 0 && kStride > 8, "the segments' four-state stores fall on words");
// Where the first of four 16-bit entries lies within the 64-bit word that holds them in memory.
constexpr unsigned kFirstShift = std::endian::native == std::endian::little ? 0 : 48;
static_assert(kReadChunk % kSplit == 0, "whole chunks split into whole stretches");

// Parses c[0, kSplit) with a frozen dictionary. after[0] is the state before c[0]; after[1 + i]
// becomes the state after c[i].
//
// Each step waits on the table read of the step before, so the stretch is cut into kParses
// segments, the first parsed from after[0] and each later one as if a string started at its
// first byte; their steps interleave. With the dictionary fixed, the state after a byte
// depends only on the state before it: once the true parse, carried on into a segment, reaches
// the state that the segment's parse had after the same byte, the two agree to its end. Until
// then (or to the segment's end, when they never meet) the true parse goes on alone.
//
// Each parse stores the states of four steps in a row with one 64-bit store: the stores, one
// per byte otherwise, cost more than the table reads.
void ParseSplit(const std::uint16_t* next, const std::uint8_t* c, std::uint16_t* after) {
  std::uint64_t s[kParses];
  s[0] = after[0];
  for (std::size_t k = 1; k < kParses; ++k) {
    s[k] = c[k * kStride];
    after[1 + k * kStride] = c[k * kStride];
  }
  s[0] = Step(next, s[0], c[0]);
  after[1] = static_cast<std::uint16_t>(s[0]);
  // One step at a time up to the first four entries that fill a word (after[4] on: after
  // itself lies on a word), and for the last byte of each segment.
  const auto stepEach = [&](std::size_t i) {
    for (std::size_t k = 0; k < kParses; ++k) {
      s[k] = Step(next, s[k], c[k * kStride + i]);
      after[1 + k * kStride + i] = static_cast<std::uint16_t>(s[k]);
    }
  };
  stepEach(1);
  stepEach(2);
  for (std::size_t i = 3; i + 4 <= kStride; i += 4) {
    // Step by step across the parses, so that their table reads overlap within the
    // processor's window.
    std::uint64_t four[kParses];
#pragma GCC unroll 6
    for (std::size_t k = 0; k < kParses; ++k) {
      s[k] = Step(next, s[k], c[k * kStride + i]);
      four[k] = s[k] << kFirstShift;
    }
#pragma GCC unroll 6
    for (std::size_t k = 0; k < kParses; ++k) {
      s[k] = Step(next, s[k], c[k * kStride + i + 1]);
      four[k] |= s[k] << (kFirstShift ^ 16);
    }
#pragma GCC unroll 6
    for (std::size_t k = 0; k < kParses; ++k) {
      s[k] = Step(next, s[k], c[k * kStride + i + 2]);
      four[k] |= s[k] << (kFirstShift ^ 32);
    }
#pragma GCC unroll 6
    for (std::size_t k = 0; k < kParses; ++k) {
      s[k] = Step(next, s[k], c[k * kStride + i + 3]);
      four[k] |= s[k] << (kFirstShift ^ 48);
      std::memcpy(after + 1 + k * kStride + i, &four[k], sizeof four[k]);
    }
  }
  stepEach(kStride - 1);
  std::uint64_t last = s[kParses - 1];
  for (std::size_t a = kParses * kStride; a < kSplit; ++a) {
    last = Step(next, last, c[a]);
    after[1 + a] = static_cast<std::uint16_t>(last);
  }
  for (std::size_t k = 1; k < kParses; ++k) {
    std::uint64_t t = after[k * kStride];
    const std::size_t end = k + 1 < kParses ? (k + 1) * kStride : kSplit;
    for (std::size_t a = k * kStride; a < end; ++a) {
      t = Step(next, t, c[a]);
      if (t == after[1 + a]) break;
      after[1 + a] = static_cast<std::uint16_t>(t);
    }
  }
}

// Appends to codes[n...] the code that each miss among after[1..len] sent, the state before
// it; returns the new count. A miss is a state below 256, the byte that starts a new string.
inline std::size_t EmitCodesPlain(const std::uint16_t* after, std::size_t len, std::uint16_t* codes,
                                  std::size_t n) {
  for (std::size_t j = 1; j <= len; ++j) {
    codes[n] = after[j - 1];
    n += after[j] < 256;
  }
  return n;
}

#if defined(DC_WIDE_BUILD)
// The same, 32 states at a time with the vector compress of recent processors. codes needs
// room for 32 entries past the last code.
DC_WIDE_TARGET std::size_t EmitCodesWide(const std::uint16_t* after, std::size_t len,
                                         std::uint16_t* codes, std::size_t n) {
  const __m512i single = _mm512_set1_epi16(256);
  std::size_t j = 1;
  for (; j + 32 <= len + 1; j += 32) {
    const __m512i states = _mm512_loadu_si512(after + j);
    const __m512i before = _mm512_loadu_si512(after + j - 1);
    const __mmask32 miss = _mm512_cmplt_epu16_mask(states, single);
    _mm512_storeu_si512(codes + n, _mm512_maskz_compress_epi16(miss, before));
    n += static_cast<std::size_t>(__builtin_popcount(miss));
  }
  return n + EmitCodesPlain(after + j - 1, len + 1 - j, codes + n, 0);
}

// The same, 16 states at a time with the 32-bit vector compress of the first 512-bit
// processors, the states widened to 32 bits and the codes narrowed back. codes needs room for
// 16 entries past the last code. (GCC's widening and narrowing intrinsics pass an undefined
// vector as the unused merge source, which its uninitialised-value analysis reports.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,popcnt"))) std::size_t EmitCodesHalfWide(const std::uint16_t* after,
                                                                        std::size_t len,
                                                                        std::uint16_t* codes,
                                                                        std::size_t n) {
  const __m512i single = _mm512_set1_epi32(256);
  std::size_t j = 1;
  for (; j + 16 <= len + 1; j += 16) {
    const __m512i states =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(after + j)));
    const __m512i before =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(after + j - 1)));
    const __mmask16 miss = _mm512_cmplt_epu32_mask(states, single);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + n),
                        _mm512_cvtepi32_epi16(_mm512_maskz_compress_epi32(miss, before)));
    n += static_cast<std::size_t>(__builtin_popcount(miss));
  }
  return n + EmitCodesPlain(after + j - 1, len + 1 - j, codes + n, 0);
}
#pragma GCC diagnostic pop

// For each mask of eight 16-bit lanes, the byte shuffle that moves the lanes it picks, in
// order, to the front (the rest are junk).
struct EmitOrder {
  alignas(16) std::uint8_t Byte[256][16];
};

constexpr EmitOrder MakeEmitOrder() {
  EmitOrder order{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int i = 0; i < 8; ++i) {
      if ((m >> i & 1) == 0) continue;
      order.Byte[m][2 * k] = static_cast<std::uint8_t>(2 * i);
      order.Byte[m][2 * k + 1] = static_cast<std::uint8_t>(2 * i + 1);
      ++k;
    }
  }
  return order;
}

constexpr EmitOrder kEmitOrder = MakeEmitOrder();

// The same, 16 states at a time with 256-bit vectors: the misses of each eight pick a shuffle
// from kEmitOrder that moves their codes to the front of one 128-bit store. codes needs room for
// 8 entries past the last code.
DC_VECTOR256_TARGET std::size_t EmitCodesVector(const std::uint16_t* after, std::size_t len,
                                                std::uint16_t* codes, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t j = 1;
  for (; j + 16 <= len + 1; j += 16) {
    const __m256i states = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(after + j));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(after + j - 1));
    // A miss is a state whose high byte is zero; packing the lanes to bytes puts the first
    // eight's flags in mask bits 0..7 and the last eight's in bits 16..23.
    const __m256i miss = _mm256_cmpeq_epi16(_mm256_srli_epi16(states, 8), zero);
    const auto mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(miss, miss)));
    const std::uint32_t low = mask & 0xFF;
    const std::uint32_t high = mask >> 16 & 0xFF;
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(codes + n),
        _mm_shuffle_epi8(_mm256_castsi256_si128(before),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(kEmitOrder.Byte[low]))));
    n += static_cast<std::size_t>(__builtin_popcount(low));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(codes + n),
        _mm_shuffle_epi8(_mm256_extracti128_si256(before, 1),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(kEmitOrder.Byte[high]))));
    n += static_cast<std::size_t>(__builtin_popcount(high));
  }
  return n + EmitCodesPlain(after + j - 1, len + 1 - j, codes + n, 0);
}

#endif

// How the encoder lists and packs its codes: 0 plain, 1 with the first 512-bit processors'
// instructions, 2 with the recent ones', 3 with the 256-bit ones.
int WidePacking() {
#if defined(DC_WIDE_BUILD)
  if (!gWidePacking.load(std::memory_order_relaxed)) return 0;
  if (HasWideInstructions()) return 2;
  if (HasByteVectorInstructions()) return 1;
  if (HasVectorInstructions()) return 3;
#endif
  return 0;
}

inline std::size_t EmitCodes(int wide, const std::uint16_t* after, std::size_t len,
                             std::uint16_t* codes, std::size_t n) {
#if defined(DC_WIDE_BUILD)
  if (wide == 2) return EmitCodesWide(after, len, codes, n);
  if (wide == 1) return EmitCodesHalfWide(after, len, codes, n);
  if (wide == 3) return EmitCodesVector(after, len, codes, n);
#endif
  return EmitCodesPlain(after, len, codes, n);
}

// Codes c[0, len) with a frozen dictionary from state after[0], appending the codes sent to
// codes[n...]; returns the new count. after holds len + 1 entries; after[len] is the state at
// the end. A byte whose state is a single byte was a miss, which sent the state before it.
std::size_t FrozenParse(int wide, const std::uint16_t* next, const std::uint8_t* c, std::size_t len,
                        std::uint16_t* after, std::uint16_t* codes, std::size_t n) {
  std::size_t i = 0;
  for (; i + kSplit <= len; i += kSplit) ParseSplit(next, c + i, after + i);
  std::uint32_t s = after[i];
  for (; i < len; ++i) {
    s = Step(next, s, c[i]);
    after[1 + i] = static_cast<std::uint16_t>(s);
  }
  return EmitCodes(wide, after, len, codes, n);
}

}  // namespace

CodecResult LzwCompress(LzwContext& /*ctx*/, ByteStream& in, ByteStream& out) {
  CodecContext& context = CurrentCodecContext();
  LzwWorkspace& w = LzwWorkspaceOf(context);
  ClearTables(w);
  std::int32_t* const codeValue = w.Dictionary.CodeValue;
  std::uint32_t* const prefixCode = w.Dictionary.PrefixCode;
  std::uint8_t* const appendByte = w.Dictionary.AppendByte;
  std::fill(codeValue, codeValue + kLzwTableSize, kFreeSlot);
  // Every entry starts as its own byte: no string is known yet.
  std::uint16_t* const next = w.Next;
  for (std::size_t x = 0; x < 256; ++x) next[x] = static_cast<std::uint16_t>(x);
  for (std::size_t state = 1; state < std::size_t{1} << kLzwCodeBits; ++state) {
    std::memcpy(next + (state << 8), next, 256 * sizeof *next);
  }
  int nextCode = kLzwFirstCode;
  w.Writer = {};

  // An empty input leaves s at -1, whose ten low bits write as the end code.
  int s = in.ReadByte();

  std::array<std::uint8_t, 5>& header = context.Header;
  header[0] = 'l';
  header[1] = 'z';
  header[2] = 'w';
  header[3] = 0x1A;
  out.Write(header.data(), header.size());
  SetProgressDone(0);

  // The codes of one chunk (at most one per input byte, with room past them for the 32 that one
  // vector store writes), their packed bytes, and the parse's state after every byte.
  std::vector<std::uint8_t> chunk(kReadChunk);
  std::vector<std::uint16_t> codes(kReadChunk + 32);
  constexpr std::size_t kPackedRoom = kReadChunk * kLzwCodeBits / 8 + 32;
  std::vector<std::uint16_t> after(kReadChunk + 1);
  CodePacker packer;
  // Writes the complete bytes, straight into the output's memory; the bits that do not complete
  // one stay in the packer, and those that the closing code leaves are never written.
  const int widePacking = WidePacking();
  const auto pack = [&](std::size_t n) {
    const auto packed = out.Room(kPackedRoom);
    packer.at = packed.data();
    std::size_t k = 0;
    if (widePacking != 0) {
      // Up to three codes bring the pending bits to none; four codes then fill five bytes.
      for (; k < n && packer.pending != 0; ++k) packer.Put(codes[k]);
      if (packer.pending == 0) {
        k += widePacking == 2   ? PackWide(codes.data() + k, n - k, packer.at)
             : widePacking == 1 ? PackHalfWide(codes.data() + k, n - k, packer.at)
                                : PackVector(codes.data() + k, n - k, packer.at);
      }
    }
    for (; k + 5 <= n; k += 5) packer.Put5(codes.data() + k);
    for (; k < n; ++k) packer.Put(codes[k]);
    out.Wrote(static_cast<std::size_t>(packer.at - packed.data()));
  };

  if (s >= 0) {
    std::int64_t done = 0;  // input bytes after the first
    for (;;) {
      // Whole chunks where the input allows, so that the parses can split them: in place when
      // the input holds one whole, else gathered.
      const auto piece = in.Borrow(kReadChunk);
      const std::uint8_t* data = piece.data();
      std::size_t got = piece.size();
      if (got < kReadChunk) {
        if (got > 0) std::memcpy(chunk.data(), piece.data(), got);
        while (got < kReadChunk) {
          const std::size_t more = in.Read(chunk.data() + got, kReadChunk - got);
          if (more == 0) break;
          got += more;
        }
        data = chunk.data();
      }
      if (got == 0) break;
      std::size_t n = 0;
      std::size_t i = 0;
      // While the dictionary grows, every miss adds the string.
      for (; i < got && nextCode <= kLzwLastCode; ++i) {
        const std::uint8_t x = data[i];
        std::uint16_t& known = next[static_cast<std::size_t>(s) << 8 | x];
        if (known >= 256) {
          s = known;
        } else {
          const int slot = FindSlot(codeValue, prefixCode, appendByte, s, x);
          codeValue[slot] = nextCode;
          prefixCode[slot] = static_cast<std::uint32_t>(s);
          appendByte[slot] = x;
          known = static_cast<std::uint16_t>(nextCode++);
          codes[n++] = static_cast<std::uint16_t>(s);
          s = x;
        }
      }
      after[0] = static_cast<std::uint16_t>(s);
      n = FrozenParse(widePacking, next, data + i, got - i, after.data(), codes.data(), n);
      s = after[got - i];
      pack(n);
      done += static_cast<std::int64_t>(got);
      ProgressStep(done, static_cast<std::int64_t>(got));
    }
  }
  codes[0] = static_cast<std::uint16_t>(s & static_cast<int>(kCodeMask));
  codes[1] = kLzwEndCode;
  codes[2] = 0;  // the closing code: only the bits that complete a byte are written
  pack(3);
  w.Writer.BitCount = static_cast<std::int32_t>(packer.pending);
  w.Writer.BitBuffer =
      packer.pending == 0 ? 0 : static_cast<std::uint32_t>(packer.acc << (32 - packer.pending));
  return CodecResult::Fine();
}

namespace {

std::atomic<bool> gWideDecoding{true};
std::atomic<bool> gBitDecoding{true};

// The frozen dictionary's tables of heads, one entry per code (0..1023): the first bytes of
// the code's string, and in the entry's last byte its length when the string fits before it. A
// zero there marks the end code and the longer strings. The short heads (kShortHead bytes)
// come first, most strings of most data fitting them; a string that does not goes through its
// long head (kCopyStep bytes) and, when it does not fit that either, one code at a time.
constexpr std::size_t kHeadFits = kCopyStep - 1;
constexpr std::size_t kShortFits = kShortHead - 1;
constexpr std::size_t kShortHeadBytes = std::size_t{kLzwEndCode + 1} * kShortHead;

void MakeHeads(std::uint8_t* heads, const std::uint8_t* strings, const std::uint32_t* stringOf) {
  std::uint8_t* const longHeads = heads + kShortHeadBytes;
  for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(kLzwEndCode); ++c) {
    std::uint8_t* const h = longHeads + std::size_t{c} * kCopyStep;
    std::uint8_t* const s = heads + std::size_t{c} * kShortHead;
    std::memcpy(h, strings + (stringOf[c] >> kLengthBits), kCopyStep);
    std::memcpy(s, h, kShortHead);
    const std::uint32_t n = stringOf[c] & kLengthMask;
    h[kHeadFits] = n <= kHeadFits ? static_cast<std::uint8_t>(n) : 0;
    s[kShortFits] = n <= kShortFits ? static_cast<std::uint8_t>(n) : 0;
  }
  std::memset(longHeads + std::size_t{kLzwEndCode} * kCopyStep, 0, kCopyStep);
  std::memset(heads + std::size_t{kLzwEndCode} * kShortHead, 0, kShortHead);
}

// Copies the long head of `code` to `at` whole and returns the length that it marks (0: the
// string does not fit it).
[[gnu::always_inline]] inline std::size_t PutLongHead(std::uint8_t* at,
                                                      const std::uint8_t* longHeads,
                                                      std::size_t code) {
  const std::uint8_t* const h = longHeads + code * kCopyStep;
  const std::size_t n = h[kHeadFits];  // read before the store, which may alias it
  std::uint8_t piece[kCopyStep];
  std::memcpy(piece, h, kCopyStep);
  std::memcpy(at, piece, kCopyStep);
  return n;
}

// Writes the strings of the kCodes codes (four to a word) in the bits that begin `skew` bits
// into p, the words five bytes apart, at *o through the heads, and moves *o on. Returns kCodes,
// or how many came before the first code that neither of its heads fits (that one and those
// after it are not taken). Each head goes with one copy of its whole size, even a marked one
// (its bytes lie past *o and are overwritten later), so that the mark is the only test. kExtract,
// only for a function built for the bit instructions: each code is one field extraction from its
// word as loaded, the skew taken into the field's start. kLong: every code through its long head,
// for data whose strings often pass the short heads; otherwise `longs` counts the codes that went
// through their long heads.
template <unsigned kCodes, bool kExtract = false, bool kLong = false>
[[gnu::always_inline]] inline unsigned PutCodes(std::uint8_t*& o, const std::uint8_t* heads,
                                                const std::uint8_t* p, unsigned skew,
                                                unsigned& longs) {
  static_assert(kShortHead == 8 && kCopyStep == 16 && kCodes % 4 == 0);
  const std::uint8_t* const longHeads = heads + kShortHeadBytes;
  // Loaded before the first store, which the compiler cannot tell apart from the input.
  std::uint64_t words[kCodes / 4];
  for (unsigned j = 0; j < kCodes / 4; ++j) {
    words[j] = LoadBigEndian64(p + 5 * j);
    if constexpr (!kExtract) words[j] <<= skew;
  }
  std::uint8_t* at = o;
  unsigned k = 0;
#pragma GCC unroll 16
  for (; k < kCodes; ++k) {
    const unsigned shift = 64 - kLzwCodeBits * (k % 4 + 1);
    std::size_t code;
#if defined(DC_WIDE_BUILD)
    if constexpr (kExtract) {
      // The field's start and length in one operand, the same from step to step. Written as
      // the instruction itself: its intrinsic cannot be inlined here, in a function without
      // the target of its caller.
      const std::uint64_t control = (shift - skew) | kLzwCodeBits << 8;
      asm("bextr %2, %1, %0" : "=r"(code) : "r"(words[k / 4]), "r"(control));
    } else
#endif
    {
      code = (words[k / 4] >> shift) & kCodeMask;
    }
    if constexpr (kLong) {
      const std::size_t n = PutLongHead(at, longHeads, code);
      if (n == 0) [[unlikely]]
        break;
      at += n;
    } else {
      std::size_t n = heads[code * kShortHead + kShortFits];
      std::uint64_t piece;
      std::memcpy(&piece, heads + code * kShortHead, kShortHead);
      std::memcpy(at, &piece, kShortHead);
      if (n == 0) [[unlikely]] {
        n = PutLongHead(at, longHeads, code);
        if (n == 0) break;
        ++longs;
      }
      at += n;
    }
  }
  o = at;
  return k;
}

// Where a run of sixteen-code steps stopped: the output's end, the next bit to read, whether
// it stopped at the end code (which then goes one code at a time), and how many codes the
// short heads did not fit when they came first.
struct SixteenRun {
  std::uint8_t* o;
  std::uint64_t bit;
  bool marked;
  unsigned longs;
};

// Takes sixteen codes a step from bit `bit` of `buf` (`have` bytes) while a step's bytes lie
// within them and the output is below `flushAt`; a string longer than the long heads goes from
// `strings` between two steps.
constexpr std::size_t kSixteenReach = 23;  // the bytes from the next code on that a step reads

template <bool kExtract, bool kLong>
[[gnu::always_inline]] inline SixteenRun SixteenSteps(std::uint8_t* o, const std::uint8_t* heads,
                                                      const std::uint8_t* strings,
                                                      const std::uint32_t* stringOf,
                                                      const std::uint8_t* buf, std::uint64_t bit,
                                                      std::size_t have,
                                                      const std::uint8_t* flushAt) {
  // A step takes 160 bits, whole bytes: the bits before the first code within its first byte
  // stay as many until a step stops early.
  constexpr std::size_t kStepBytes = 16 * kLzwCodeBits / 8;
  unsigned longs = 0;
  for (;;) {
    const auto skew = static_cast<unsigned>(bit & 7);
    std::size_t byte = bit >> 3;
    unsigned taken = 16;
    while (byte + kSixteenReach <= have && o < flushAt) {
      taken = PutCodes<16, kExtract, kLong>(o, heads, buf + byte, skew, longs);
      if (taken != 16) break;
      byte += kStepBytes;
    }
    bit = byte * 8 + skew + kLzwCodeBits * taken;
    if (taken == 16) return {o, byte * 8 + skew, false, longs};
    // The code that stopped the step, read again from the three bytes from its first one on
    // (within the step's reach): keeping it from the step would cost a copy of every code.
    const std::uint8_t* const at = buf + (bit >> 3);
    const std::uint32_t bytes = std::uint32_t{at[0]} << 16 | std::uint32_t{at[1]} << 8 | at[2];
    const std::uint32_t marked = (bytes >> (24 - kLzwCodeBits - (bit & 7))) & kCodeMask;
    if (marked == kLzwEndCode) return {o, bit, true, longs};
    // A string longer than the long heads, straight from the string table; the steps go on
    // after it (it ended the last one within the reach and the room that it had).
    o = PutString(o, strings, stringOf[marked]);
    bit += kLzwCodeBits;
    ++longs;
  }
}

template <bool kLong>
SixteenRun SixteenStepsPlain(std::uint8_t* o, const std::uint8_t* heads,
                             const std::uint8_t* strings, const std::uint32_t* stringOf,
                             const std::uint8_t* buf, std::uint64_t bit, std::size_t have,
                             const std::uint8_t* flushAt) {
  return SixteenSteps<false, kLong>(o, heads, strings, stringOf, buf, bit, have, flushAt);
}

#if defined(DC_WIDE_BUILD)
// The same with the bit instructions: each code from one field extraction.
template <bool kLong>
__attribute__((target("bmi,bmi2,lzcnt,popcnt"))) SixteenRun SixteenStepsBits(
    std::uint8_t* o, const std::uint8_t* heads, const std::uint8_t* strings,
    const std::uint32_t* stringOf, const std::uint8_t* buf, std::uint64_t bit, std::size_t have,
    const std::uint8_t* flushAt) {
  return SixteenSteps<true, kLong>(o, heads, strings, stringOf, buf, bit, have, flushAt);
}
#else
// Never called: without the wide build, HasBitInstructions() says no.
template <bool kLong>
SixteenRun SixteenStepsBits(std::uint8_t* o, const std::uint8_t* heads, const std::uint8_t* strings,
                            const std::uint32_t* stringOf, const std::uint8_t* buf,
                            std::uint64_t bit, std::size_t have, const std::uint8_t* flushAt) {
  return SixteenSteps<false, kLong>(o, heads, strings, stringOf, buf, bit, have, flushAt);
}
#endif

}  // namespace

CodecResult LzwDecompress(LzwContext& ctx, ByteStream& in, ByteStream& out) {
  LzwWorkspace& w = LzwWorkspaceOf(CurrentCodecContext());
  ClearTables(w);
  std::uint32_t* const prefixCode = w.Dictionary.PrefixCode;
  std::uint8_t* const appendByte = w.Dictionary.AppendByte;
  std::uint8_t* const strings = w.Strings;
  std::uint32_t* const stringOf = w.StringOf;
  ctx = {};
  // Fast: the body read in place where the input lends it, and a frozen dictionary's codes
  // taken sixteen (near the body's end eight) at a time through the heads. Plain: the body copied a
  // block at a time, and one code at a time.
  const bool fast = gWideDecoding.load(std::memory_order_relaxed);
  const bool bitSteps = gBitDecoding.load(std::memory_order_relaxed);

  // The single bytes lead the string table; every dictionary string follows them in the
  // order of its code, each as its prefix's bytes and its last byte.
  for (std::uint32_t b = 0; b < 256; ++b) {
    strings[b] = static_cast<std::uint8_t>(b);
    stringOf[b] = b << kLengthBits | 1;
  }
  std::size_t top = 256;  // end of the strings defined so far

  // Decoded strings go straight into the output's memory, handed on when fewer than 8 KiB of
  // room are left: a string never exceeds 768 bytes, one step decodes at most eight, and a
  // copy may write 16 bytes past its end.
  constexpr std::size_t kStepRoom = 8 * 1024;
  static_assert(8 * (kLzwLastCode - 254) + kCopyStep <= kStepRoom);
  std::span<std::uint8_t> room = out.Room(2 * kStepRoom);
  std::uint8_t* o = room.data();
  std::uint8_t* flushAt = room.data() + room.size() - kStepRoom;

  // The body, a block at a time. Once it has run out, 16 bytes of one-bits follow it: the
  // first code that starts at or past its end reads as the end code, and every word load
  // before it stays within them.
  // The body's length in bits is known once it has run out; until then every code in hand
  // lies within it. (Its length is not asked for up front, so a body still being written
  // streams.)
  //
  // Read fast, buf is either a piece that the input lends, read where it lies, or the block
  // `area`, which then holds what was left of the last piece and the first bytes of the next
  // (`lent`, still lent, whose byte 0 is area[lentAt]) until the reading passes into it.
  std::int64_t bodyBits = INT64_MAX;
  std::uint8_t area[kReadChunk + 32];
  const std::uint8_t* buf = area;
  std::size_t have = 0;      // valid bytes in buf (with the one-bits once the body has ended)
  std::uint64_t bit = 0;     // next bit to read, from the start of buf
  std::int64_t bufBase = 0;  // body bit offset of buf[0]
  bool ended = false;
  std::span<const std::uint8_t> lent;
  std::size_t lentAt = 0;
  // What a fast refill gathers into `area` at least, and the most that it copies there of a
  // piece that it leaves lent: more than a step reads, so that the reading always passes into
  // the piece at the next refill.
  constexpr std::size_t kGather = 64;
  constexpr std::size_t kBorrowMost = std::size_t{1} << 20;
  const auto endBody = [&] {
    bodyBits = bufBase + static_cast<std::int64_t>(have) * 8;
    std::memset(area + have, 0xFF, 16);
    have += 16;
    ended = true;
  };
  const auto refill = [&] {
    if (!fast) {
      const std::size_t from = static_cast<std::size_t>(bit >> 3);
      std::memmove(area, area + from, have - from);
      have -= from;
      bufBase += static_cast<std::int64_t>(from) * 8;
      bit &= 7;
      const std::size_t want = kReadChunk - have;
      const std::size_t got = in.Read(area + have, want);
      have += got;
      if (got < want) endBody();
      return;
    }
    if (!lent.empty()) {
      // Into the lent piece: the bytes before area[lentAt] are all read.
      buf = lent.data();
      have = lent.size();
      bufBase += static_cast<std::int64_t>(lentAt) * 8;
      bit -= std::uint64_t{lentAt} * 8;
      lent = {};
      if ((bit >> 3) + kGather <= have) return;
    }
    const std::size_t from = static_cast<std::size_t>(bit >> 3);
    std::memmove(area, buf + from, have - from);
    buf = area;
    have -= from;
    bufBase += static_cast<std::int64_t>(from) * 8;
    bit &= 7;
    while (have < kGather) {
      const auto piece = in.Borrow(kBorrowMost);
      if (piece.empty()) {
        endBody();
        return;
      }
      const std::size_t take = std::min(piece.size(), 2 * kGather - have);
      std::memcpy(area + have, piece.data(), take);
      if (take < piece.size()) {
        lent = piece;
        lentAt = have;
      }
      have += take;
    }
  };
  // The eight bytes from byte `at` of buf, high first, those past its end read as zero.
  const auto wordAt = [&](std::size_t at) {
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, buf + at, std::min<std::size_t>(8, have - at));
    return LoadBigEndian64(bytes);
  };
  const auto nextCodeAt = [&] {
    const auto c = static_cast<std::uint32_t>((LoadBigEndian64(buf + (bit >> 3)) << (bit & 7)) >>
                                              (64 - kLzwCodeBits));
    bit += kLzwCodeBits;
    return c;
  };

  // After the end code a writer leaves the closing code 0 up to the next byte boundary and
  // nothing more: the body must end there. Reads on to the end of the stream to tell how many
  // bytes follow.
  const auto checkEnd = [&]() -> std::string {
    const std::int64_t endAt = bufBase + static_cast<std::int64_t>(bit);
    const std::int64_t closeAt = (endAt + kLzwCodeBits) / 8 * 8;
    if (!ended && bufBase + static_cast<std::int64_t>(have) * 8 < closeAt + 8) refill();
    if (ended && endAt > bodyBits) return "cut short: the end code is missing";
    if (ended && closeAt > bodyBits)
      return "cut short: the closing code after the end code is missing";
    const auto closing = static_cast<unsigned>(closeAt - endAt);
    if ((wordAt(static_cast<std::size_t>(bit >> 3)) << (bit & 7)) >> (64 - closing) != 0) {
      return "the end code is not followed by the closing code 0";
    }
    std::int64_t after = 0;
    if (ended) {
      after = (bodyBits - closeAt) / 8;
    } else {
      after = (bufBase + static_cast<std::int64_t>(have) * 8 - closeAt) / 8;
      if (!lent.empty()) after += static_cast<std::int64_t>(lent.size() - (have - lentAt));
      for (;;) {
        const std::size_t got = in.Read(area, kReadChunk);
        if (got == 0) break;
        after += static_cast<std::int64_t>(got);
      }
    }
    if (after == 0) return {};
    return std::to_string(after) + (after == 1 ? " byte follows" : " bytes follow") +
           " the end of the container";
  };

  refill();
  std::uint32_t old = nextCodeAt();
  if (old == kLzwEndCode) {
    // An empty input's body: the end code twice, then the closing code.
    if (nextCodeAt() != kLzwEndCode) {
      const std::int64_t at = bufBase + static_cast<std::int64_t>(bit);
      if (ended && at > bodyBits) return CodecResult::Damaged("cut short: the end code is missing");
      return CodecResult::Damaged("the body begins with the end code but is not an empty body");
    }
    std::string end = checkEnd();
    return end.empty() ? CodecResult::Fine() : CodecResult::Damaged(std::move(end));
  }
  if (old >= kLzwFirstCode) return CodecResult::Damaged(kCodeAboveNext);
  *o++ = static_cast<std::uint8_t>(old);
  SetProgressDone(0);

  std::uint32_t nextCode = kLzwFirstCode;
  std::int64_t done = 0;      // codes decoded after the first
  std::int64_t reported = 0;  // of them, counted in ProgressDone
  const char* damage = nullptr;
  bool finished = false;
  bool headsMade = false;  // whether w.Heads holds the frozen dictionary's heads
  // The bytes from the next code on that a step of eight codes reads; a refill leaves at least
  // as many, so that every step can go on.
  constexpr std::size_t kEightReach = 13;
  static_assert(kEightReach < kGather);
  // The same for a step of sixteen codes, which the last bytes of the body leave to the
  // eight-code steps.
  static_assert(kSixteenReach < kGather);
  const bool bits = bitSteps && HasBitInstructions();
  const auto shortSteps = bits ? SixteenStepsBits<false> : SixteenStepsPlain<false>;
  const auto longSteps = bits ? SixteenStepsBits<true> : SixteenStepsPlain<true>;
  // Where the short heads often do not fit, their fallback (to the long heads, or past them one
  // code at a time) costs more than they save: the codes go through the long heads alone for a
  // while when a probe of kProbeCodes codes found more than one in 16 that the short heads did
  // not fit, then the short heads are tried again.
  constexpr std::int64_t kProbeCodes = 8192;
  constexpr std::int64_t kLongCodes = 16 * kProbeCodes;
  constexpr std::size_t kProbeBytes = kProbeCodes * kLzwCodeBits / 8;
  static_assert(kProbeBytes > kSixteenReach);
  std::int64_t probed = 0;     // codes of the current probe
  std::int64_t fellBack = 0;   // of them, those that the short heads did not fit
  std::int64_t longUntil = 0;  // the long heads alone until `done` reaches this
  while (!finished) {
    if ((bit >> 3) + kEightReach > have) {
      if (ended) break;  // not reached: the one-bits end the data first
      refill();
    }
    // While the dictionary grows: each code defines old's string followed by the first byte
    // of its own string, which for the code about to be defined is old's first byte.
    while (nextCode <= kLzwLastCode && (bit >> 3) + 8 <= have && o < flushAt) {
      std::uint32_t code = nextCodeAt();
      ++done;
      std::uint32_t firstFrom = code;
      if (code >= nextCode) {
        if (code == kLzwEndCode) {
          finished = true;
          break;
        }
        // A whole code beyond the next one no encoder writes; the one that the end of the
        // body cuts is decoded as the next code.
        if (code > nextCode && bufBase + static_cast<std::int64_t>(bit) <= bodyBits) {
          damage = kCodeAboveNext;
          finished = true;
          break;
        }
        firstFrom = old;
        code = nextCode;
      }
      const std::uint8_t first = strings[stringOf[firstFrom] >> kLengthBits];
      const std::uint32_t from = stringOf[old];
      const std::uint32_t length = (from & kLengthMask) + 1;
      if (top + length > kLzwStringBytes) {  // not reached: the lengths are bounded
        damage = kStringTooLong;
        finished = true;
        break;
      }
      CopyString(strings + top, strings + (from >> kLengthBits), length - 1);
      strings[top + length - 1] = first;
      stringOf[nextCode] = static_cast<std::uint32_t>(top) << kLengthBits | length;
      prefixCode[nextCode] = old;
      appendByte[nextCode] = first;
      top += length;
      ++nextCode;

      o = PutString(o, strings, stringOf[code]);
      old = code;
    }
    if (fast && nextCode > kLzwLastCode && !headsMade) {
      MakeHeads(w.Heads, strings, stringOf);
      headsMade = true;
    }
    const std::uint8_t* const heads = w.Heads;
    // Frozen: every code below the end code names a string. Four codes fill five bytes, so
    // four word loads five bytes apart give sixteen codes (two give eight, where fewer bytes
    // are left), which go through the heads until one that they mark; that one (the end code
    // or a longer string) goes one code at a time.
    while (nextCode > kLzwLastCode && (bit >> 3) + kEightReach <= have && o < flushAt) {
      if (fast && (bit >> 3) + kSixteenReach <= have) {
        const bool longOnly = done < longUntil;
        // At most a probe's codes a run, however much room the output offers.
        const std::size_t runHave =
            std::min(have, static_cast<std::size_t>(bit >> 3) + kProbeBytes);
        const SixteenRun run = (longOnly ? longSteps : shortSteps)(o, heads, strings, stringOf, buf,
                                                                   bit, runHave, flushAt);
        const auto codes = static_cast<std::int64_t>((run.bit - bit) / kLzwCodeBits);
        done += codes;
        if (!longOnly) {
          probed += codes;
          fellBack += run.longs;
          if (probed >= kProbeCodes) {
            if (fellBack * 16 > probed) longUntil = done + kLongCodes;
            probed = 0;
            fellBack = 0;
          }
        }
        o = run.o;
        bit = run.bit;
        if (!run.marked) continue;  // the loop's test tells whether the room or the body ran out
      } else if (fast) {
        unsigned longs = 0;
        const unsigned taken =
            PutCodes<8>(o, heads, buf + (bit >> 3), static_cast<unsigned>(bit & 7), longs);
        bit += kLzwCodeBits * taken;
        done += taken;
        if (taken == 8) continue;
      }
      const std::uint32_t code = nextCodeAt();
      ++done;
      if (code == kLzwEndCode) {
        finished = true;
        break;
      }
      o = PutString(o, strings, stringOf[code]);
    }
    if (o >= flushAt) {
      out.Wrote(static_cast<std::size_t>(o - room.data()));
      room = out.Room(2 * kStepRoom);
      o = room.data();
      flushAt = room.data() + room.size() - kStepRoom;
    }
    // The end code and a damaged code do not count as decoded.
    const std::int64_t counted = done - (finished ? 1 : 0);
    if (counted > reported) {
      ProgressStep(counted, counted - reported);
      reported = counted;
    }
  }
  out.Wrote(static_cast<std::size_t>(o - room.data()));
  if (damage) return CodecResult::Damaged(damage);
  if (!finished) return CodecResult::Damaged("cut short: the end code is missing");
  std::string end = checkEnd();
  return end.empty() ? CodecResult::Fine() : CodecResult::Damaged(std::move(end));
}

void LzwUseWideDecoding(bool on) {
  gWideDecoding.store(on, std::memory_order_relaxed);
}

void LzwUseBitDecoding(bool on) {
  gBitDecoding.store(on, std::memory_order_relaxed);
}

void LzwUseWidePacking(bool on) {
  gWidePacking.store(on, std::memory_order_relaxed);
}

}  // namespace dc
