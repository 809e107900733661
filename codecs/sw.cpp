// SW codec: window search, window update, encoder and decoder.
#include "codecs/sw.h"
#include "codecs/processor.h"

#include <algorithm>
#include <array>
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

constexpr std::size_t kReadBlock = kSwBlockSize * 2048;  // input bytes per read while encoding
constexpr std::size_t kBodyBlock = 32 * 1024;            // body bytes per read while decoding
constexpr std::size_t kOutBlock = 32 * 1024;             // output bytes collected per write
constexpr std::size_t kLongestToken = 2 + kSwBlockSize;

static_assert(kReadBlock % kSwBlockSize == 0, "only the last block may be short");
// Every read of the search stays inside the window array: a scan step starts at an offset of at
// most 255 - n and reads 32 + (n - 1) bytes from there; a word compare reads 24 bytes from a
// candidate offset.
static_assert(kSwWindowSize + kSwWindowSlack >= kSwWindowLimit + 31, "window slack");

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
// Sixty-four offsets at a time: those whose first, middle and last byte agree with the block's
// are compared in full, lowest first.
__attribute__((target("avx512f,avx512bw,bmi"))) int FindBlockBytes(const std::uint8_t* w,
                                                                   const std::uint8_t* block,
                                                                   int last, int n,
                                                                   const BlockWords& words) {
  const int middle = n / 2;
  const __m512i first = _mm512_set1_epi8(static_cast<char>(block[0]));
  const __m512i inner = _mm512_set1_epi8(static_cast<char>(block[middle]));
  const __m512i lastByte = _mm512_set1_epi8(static_cast<char>(block[n - 1]));
  for (int base = 0; base <= last; base += 64) {
    std::uint64_t mask = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(w + base), first) &
                         _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(w + base + middle), inner) &
                         _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(w + base + n - 1), lastByte);
    if (last - base < 63) mask &= (std::uint64_t{2} << (last - base)) - 1;
    for (; mask != 0; mask = _blsr_u64(mask)) {
      const int i = base + static_cast<int>(_tzcnt_u64(mask));
      if (words.EqualAt(w + i)) return i;
    }
  }
  return -1;
}
#endif

const bool gByteVectors = HasByteVectorInstructions();

// SwFindBlock on the live bytes from w on, which may be read up to kSwWindowSize +
// kSwWindowSlack bytes from w.
int FindBlock(const std::uint8_t* w, const std::uint8_t* block, int live, int n) {
  const int last = live - n;  // the highest offset tried
  if (n < 1 || last < 0) return -1;
  const BlockWords words(block, n);
#if defined(DC_WIDE_BUILD)
  if (gByteVectors) return FindBlockBytes(w, block, last, n, words);
#endif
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

 private:
  static constexpr std::size_t kStore = 64 * 1024;
  std::vector<std::uint8_t> store_;
  std::size_t head_ = 0;
  int live_ = 0;
};

}  // namespace

int SwFindBlock(const SwWindow& window, const std::uint8_t* block, int live, int n) {
  return FindBlock(window.data(), block, live, n);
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

  EncoderWindow window;
  std::uint8_t input[kReadBlock];
  std::uint8_t tokens[kOutBlock + kLongestToken];
  std::size_t used = 0;
  std::int64_t pos = 0;
  while (pos < length) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kReadBlock), length - pos));
    const std::size_t got = in.Read(input, want);
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
    for (std::size_t s = 0; s < got;) {
      const int n = static_cast<int>(std::min<std::size_t>(kSwBlockSize, got - s));
      const std::uint8_t* block = input + s;
      std::uint8_t* t = tokens + used;
      const int i = FindBlock(window.Bytes(), block, window.Live(), n);
      if (i >= 0) {
        t[0] = kSwMatch;
        t[1] = static_cast<std::uint8_t>(i);
        t[2] = static_cast<std::uint8_t>(n);
        used += 3;
      } else {
        t[0] = kSwLiteral;
        t[1] = static_cast<std::uint8_t>(n);
        std::memcpy(t + 2, block, static_cast<std::size_t>(n));
        used += 2 + static_cast<std::size_t>(n);
        window.Append(block, n);
      }
      if (used >= kOutBlock) {
        out.Write(tokens, used);
        used = 0;
      }
      s += static_cast<std::size_t>(n);
      pos += n;
      SetProgressDone(pos);
      platform::SleepZero();
    }
  }
  out.Write(tokens, used);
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
