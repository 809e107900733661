// HUF codec: counting, ranking, unary coding and decoding.
#include "codecs/huf.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif
#include "codecs/bits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <vector>

namespace dc {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;  // input bytes per read while encoding
constexpr std::size_t kTick = 1024;            // units between progress updates and yields
constexpr int kLongestCode = 256;              // bits of the code of rank 255
// Bytes one input byte can add to the encoder's output, plus the overrun of the word stores.
constexpr std::size_t kOutPerTick = kTick * (kLongestCode / 8) + 32;
constexpr std::size_t kOutBuffer = 256 * 1024;
constexpr std::size_t kBodyBlock = 32 * 1024;  // body bytes per read while decoding
// Room behind a body block: the bytes carried over from the block before (fewer than 16) and
// 8 zero bytes that let the last bits be read as a whole word.
constexpr std::size_t kBodySlack = 32;
// Codes up to this many bits fit in the accumulator beside the fewer than 8 bits left over from
// the codes before; longer ones have their 1-bits stored as whole words.
constexpr unsigned kOnesPiece = 56;

// MSB-first bit writer: the low `pending` bits of `acc` are not yet written (fewer than 8
// between codes). Each Put stores a whole word and moves on by the complete bytes in it.
struct BitWriter {
  std::uint64_t acc = 0;
  unsigned pending = 0;
  std::uint8_t* at = nullptr;

  // Appends `width` bits (1..56), given in the low bits of `bits`.
  void Put(std::uint64_t bits, unsigned width) {
    acc = (acc << width) | bits;
    pending += width;
    StoreBigEndian64(at, acc << (64 - pending));
    at += pending >> 3;
    pending &= 7;
  }

  // r 1-bits and a 0-bit.
  void PutCode(unsigned rank) {
    if (rank >= kOnesPiece) [[unlikely]] {
      PutOnes(rank);
      Put(0, 1);
      return;
    }
    Put(((std::uint64_t{1} << rank) - 1) << 1, rank + 1);
  }

  // `count` 1-bits (56..255) at once: the pending bits topped up with ones, then whole words of
  // ones. The run completes at most (7 + 255) / 8 = 32 bytes, four words; the bits it leaves
  // pending are ones again and stay in the accumulator.
  void PutOnes(unsigned count) {
    StoreBigEndian64(at, (acc << (63 - pending) << 1) | (~std::uint64_t{0} >> pending));
    for (int w = 1; w < 4; ++w) StoreBigEndian64(at + 8 * w, ~std::uint64_t{0});
    pending += count;
    at += pending >> 3;
    pending &= 7;
    acc = ~std::uint64_t{0};
  }
};

}  // namespace

CodecResult HufCompress(ByteStream& in, ByteStream& out) {
  in.SeekEnd();
  const std::int64_t length = in.Tell();
  in.Seek(0);
  out.Seek(0);
  out.Write(kHufHeader, sizeof kHufHeader);

  std::vector<std::uint8_t> block(kReadBlock);

  // Counting pass. Four tables side by side keep repeated values from waiting on each other.
  std::array<std::uint64_t, 256> counts{};
  std::int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kReadBlock, length - done));
    const std::size_t got = in.Read(block.data(), want);
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
    std::uint32_t part[4][256] = {};
    for (std::size_t s = 0; s < got; s += kTick) {
      const std::size_t end = std::min(got, s + kTick);
      std::size_t i = s;
      for (; i + 4 <= end; i += 4) {
        ++part[0][block[i]];
        ++part[1][block[i + 1]];
        ++part[2][block[i + 2]];
        ++part[3][block[i + 3]];
      }
      for (; i < end; ++i) ++part[0][block[i]];
      done += static_cast<std::int64_t>(end - s);
      ProgressStep(done, static_cast<std::int64_t>(end - s));
    }
    for (int v = 0; v < 256; ++v) counts[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
  }
  const std::int64_t coded = done;  // what the coding pass reads again
  in.Seek(0);

  // Ranking: most frequent first, the lower value first among equal counts.
  std::array<std::uint8_t, 256> symbols{};
  std::iota(symbols.begin(), symbols.end(), 0);
  std::stable_sort(symbols.begin(), symbols.end(),
                   [&](std::uint8_t a, std::uint8_t b) { return counts[a] > counts[b]; });
  const auto n = static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](std::uint64_t c) { return c > 0; }));
  if (n == 0) return CodecResult::Fine();
  std::array<std::uint8_t, 256> rankOf{};
  for (std::size_t r = 0; r < n; ++r) rankOf[symbols[r]] = static_cast<std::uint8_t>(r);

  out.WriteByte(static_cast<std::uint8_t>(n - 1));
  out.Write(symbols.data(), n);

  // Coding pass.
  std::vector<std::uint8_t> buffer(kOutBuffer + kOutPerTick);
  BitWriter bits;
  bits.at = buffer.data();
  done = 0;
  while (done < coded) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kReadBlock, coded - done));
    const std::size_t got = in.Read(block.data(), want);
    if (got == 0) break;
    for (std::size_t s = 0; s < got; s += kTick) {
      if (bits.at - buffer.data() > static_cast<std::ptrdiff_t>(kOutBuffer)) {
        out.Write(buffer.data(), static_cast<std::size_t>(bits.at - buffer.data()));
        bits.at = buffer.data();
      }
      const std::size_t end = std::min(got, s + kTick);
      for (std::size_t i = s; i < end; ++i) bits.PutCode(rankOf[block[i]]);
      done += static_cast<std::int64_t>(end - s);
      ProgressStep(done, static_cast<std::int64_t>(end - s));
    }
  }
  if (bits.pending > 0) {
    const unsigned fill = 8 - bits.pending;
    *bits.at++ = static_cast<std::uint8_t>((bits.acc << fill) | ((1u << fill) - 1));
  }
  out.Write(buffer.data(), static_cast<std::size_t>(bits.at - buffer.data()));
  return CodecResult::Fine();
}

namespace {

// The decoder, compiled twice: for any processor, and for those with the bit-counting and
// shift instructions of recent ones (see HufDecompress).
[[gnu::always_inline]] inline CodecResult DecompressBody(ByteStream& in, ByteStream& out) {
  in.SeekEnd();
  const std::int64_t size = in.Tell();
  in.Seek(0);
  if (size < kHufCountOffset) return CodecResult::Damaged("the container ends inside its header");
  if (size == kHufCountOffset) return CodecResult::Fine();  // the container of an empty input

  std::uint8_t header[kHufTableOffset];
  in.Read(header, sizeof header);
  const std::size_t n = header[kHufCountOffset] + std::size_t{1};
  std::array<std::uint8_t, 256> symbols{};
  if (size < kHufTableOffset + static_cast<std::int64_t>(n) || in.Read(symbols.data(), n) != n) {
    return CodecResult::Damaged("the container ends inside its symbol table");
  }
  const std::int64_t body = size - kHufTableOffset - static_cast<std::int64_t>(n);

  // Buffers for one block of the body, or for the whole body when it is shorter.
  const auto block =
      static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kBodyBlock), body));
  std::vector<std::uint8_t> buf(block + kBodySlack);
  std::vector<std::uint8_t> decoded((block + kBodySlack) * 8);
  std::int64_t fetched = 0;   // body bytes read into buf so far
  std::int64_t dropped = 0;   // body bytes consumed and dropped from the front of buf
  std::size_t have = 0;       // valid bytes in buf
  std::uint64_t bitPos = 0;   // next bit to decode, counted from the start of buf
  std::uint64_t run = 0;      // 1-bits since the last 0-bit
  std::int64_t reported = 0;  // body bytes already counted in ProgressDone
  bool damaged = false;

  for (bool last = false; !last && !damaged;) {
    last = RefillBody(in, body, block, buf, have, bitPos, fetched, dropped);

    std::uint8_t* o = decoded.data();
    // Whole words: `bits` holds `avail` undecoded bits at its top; below them are zeros or the
    // bits that follow, so refilling ORs in the same bits again. Every word read lies inside
    // the valid bytes, so a 0-bit found there is a real one.
    const std::uint8_t* p = buf.data() + (bitPos >> 3);
    const std::uint8_t* const wordEnd = buf.data() + have;
    if (p + 8 <= wordEnd) {
      std::uint64_t bits = LoadBigEndian64(p) << (bitPos & 7);
      unsigned avail = 56 - static_cast<unsigned>(bitPos & 7);
      p += 7;
      while (p + 8 <= wordEnd && !damaged) {
        const auto left = static_cast<std::size_t>(wordEnd - 8 - p);
        const std::uint8_t* const stop = p + std::min(left, kTick);
        while (p <= stop) {
          bits |= LoadBigEndian64(p) >> avail;
          p += (63 - avail) >> 3;
          avail |= 56;
          const auto ones = static_cast<unsigned>(std::countl_one(bits));
          if (ones < avail) {
            const std::uint64_t rank = run + ones;
            if (rank >= n) [[unlikely]] {
              damaged = true;
              break;
            }
            *o++ = symbols[rank];
            run = 0;
            bits <<= ones + 1;
            avail -= ones + 1;
          } else {
            run += avail;
            bits <<= avail;  // avail <= 63 here
            avail = 0;
          }
        }
        const std::int64_t now = dropped + (p - buf.data());
        ProgressStep(now, now - reported);
        reported = now;
      }
      bitPos = static_cast<std::uint64_t>(p - buf.data()) * 8 - avail;
    }

    if (last && !damaged) {
      // The last bits: each word is cut at the end of the body.
      const std::uint64_t endBit = std::uint64_t{have} * 8;
      while (bitPos < endBit) {
        const unsigned shift = bitPos & 7;
        const std::uint64_t word = LoadBigEndian64(buf.data() + (bitPos >> 3)) << shift;
        const auto limit =
            static_cast<unsigned>(std::min<std::uint64_t>(64 - shift, endBit - bitPos));
        const unsigned ones = std::min(static_cast<unsigned>(std::countl_one(word)), limit);
        if (ones == limit) {  // no 0-bit in reach: fill bits, or a code the body cut off
          run += ones;
          bitPos += ones;
          continue;
        }
        const std::uint64_t rank = run + ones;
        if (rank >= n) {
          damaged = true;
          break;
        }
        *o++ = symbols[rank];
        run = 0;
        bitPos += ones + 1;
      }
      ProgressStep(fetched, fetched - reported);
      reported = fetched;
    }
    out.Write(decoded.data(), static_cast<std::size_t>(o - decoded.data()));
  }
  if (damaged) return CodecResult::Damaged("a code's rank lies beyond the symbol table");
  return CodecResult::Fine();
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("bmi,bmi2,lzcnt,popcnt"))) CodecResult DecompressBmi(ByteStream& in,
                                                                           ByteStream& out) {
  return DecompressBody(in, out);
}

bool HasBitInstructions() {
  static const bool has = [] {
    __builtin_cpu_init();
    // Leading-zero counting is told by the extended feature flags (ABM), which not every
    // compiler's feature names cover.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 5)) != 0;
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && lzcnt &&
           __builtin_cpu_supports("popcnt");
  }();
  return has;
}
#endif

}  // namespace

CodecResult HufDecompress(ByteStream& in, ByteStream& out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasBitInstructions()) return DecompressBmi(in, out);
#endif
  return DecompressBody(in, out);
}

}  // namespace dc
