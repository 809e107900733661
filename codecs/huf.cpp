// HUF codec: counting, ranking, unary coding and decoding.
#include "codecs/huf.h"
#include "codecs/bits.h"
#include "codecs/huf_decoders.h"
#include "codecs/processor.h"

#if defined(DC_WIDE_BUILD)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

namespace dc {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;  // input bytes per read while encoding
constexpr std::size_t kTick = 1024;            // units between progress updates and yields
constexpr int kLongestCode = 256;              // bits of the code of rank 255
// Bytes one input byte can add to the encoder's output, plus the overrun of the word stores.
constexpr std::size_t kOutPerTick = kTick * (kLongestCode / 8) + 32;
constexpr std::size_t kOutBuffer = 256 * 1024;
// Room behind the seam's bytes: 8 zero bytes that let the last bits be read as a whole word.
constexpr std::size_t kBodySlack = 8;
// Codes up to this many bits fit in the accumulator beside the fewer than 8 bits left over from
// the codes before; longer ones have their 1-bits stored as whole words.
constexpr unsigned kOnesPiece = 56;
// Bytes the wide decoder stores per word, of which the codes that end in the word are valid.
constexpr std::size_t kWideStore = 64;
// 64 body bytes with at most this many 0-bits are decoded code by code instead.
constexpr unsigned kFewCodes = 4;
// The vector decoders take the body in stretches of this many words (1024 bytes).
constexpr std::size_t kStretchWords = kTick / 8;
constexpr unsigned kStretchBits = kStretchWords * 64;
constexpr std::size_t kStretchBytes = kStretchWords * 8;
// Body bytes borrowed from the input at a time, at most.
constexpr std::size_t kPieceMax = 1 << 20;
// Room in the seam between two pieces: what a piece leaves (fewer than a stretch and 32 bytes),
// then up to two more stretches and the word loop's last bytes.
constexpr std::size_t kSeamWord = 16;
constexpr std::size_t kSeamRoom = 3 * kStretchBytes + kSeamWord;
// The output's memory asked for at a time, and the room behind the bytes decoded that the
// stores past them take.
constexpr std::size_t kOutSlack = 2 * kWideStore;
constexpr std::size_t kOutRoom = 8 * kStretchBytes + kOutSlack;
// Which decoder the Vector256 build takes for each stretch (see HufChooseStretches).
std::atomic<HufStretchChoice> gStretchChoice{HufStretchChoice::Auto};

// MSB-first bit writer: the low `pending` bits of `acc` are not yet written (fewer than 8
// between codes). Each Put stores a whole word and moves on by the complete bytes in it.
struct BitWriter {
  std::uint64_t acc = 0;
  unsigned pending = 0;
  std::uint8_t* at = nullptr;

  // Appends `width` bits (1..56), given in the low bits of `bits`.
  void Put(std::uint64_t bits, unsigned width) { PutBitsMsbFirst(acc, pending, at, bits, width); }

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

// Counts the occurrences of each value in the bytes given, in eight tables side by side that
// keep repeated values (such as the runs of zero bytes in executables) from waiting on each
// other's increments; they are added up into 64-bit counts before they could overflow, and at
// the end.
struct ValueCounts {
  [[gnu::always_inline]] void Add(const std::uint8_t* p, std::size_t n) {
    if (n > kMerge - pending) Merge();
    pending += n;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 16
      for (std::size_t k = 0; k < 16; ++k) ++part[k % kParts][p[i + k]];
    }
    for (; i + 4 <= n; i += 4) {
      ++part[0][p[i]];
      ++part[1][p[i + 1]];
      ++part[2][p[i + 2]];
      ++part[3][p[i + 3]];
    }
    for (; i < n; ++i) ++part[0][p[i]];
  }
  void Merge() {
    for (int v = 0; v < 256; ++v) {
      for (auto& counts : part) {
        total[v] += counts[v];
        counts[v] = 0;
      }
    }
    pending = 0;
  }
  static constexpr std::size_t kMerge = std::size_t{1} << 31;  // counts below 2^32 each
  static constexpr std::size_t kParts = 8;
  std::uint32_t part[kParts][256] = {};
  std::size_t pending = 0;
  std::array<std::uint64_t, 256> total{};
};

}  // namespace

CodecResult HufCompress(ByteStream& in, ByteStream& out) {
  in.SeekEnd();
  const std::int64_t length = in.Tell();
  in.Seek(0);
  out.Seek(0);
  out.Write(kHufHeader, sizeof kHufHeader);

  std::vector<std::uint8_t> block(kReadBlock);

  // Counting pass.
  ValueCounts tally;
  std::int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kReadBlock, length - done));
    const std::size_t got = in.Read(block.data(), want);
    if (got == 0) break;  // the input ended early or failed; the pipeline sees the stream error
    for (std::size_t s = 0; s < got; s += kTick) {
      const std::size_t end = std::min(got, s + kTick);
      tally.Add(block.data() + s, end - s);
      done += static_cast<std::int64_t>(end - s);
      ProgressStep(done, static_cast<std::int64_t>(end - s));
    }
  }
  tally.Merge();
  const std::array<std::uint64_t, 256>& counts = tally.total;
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

// Decodes the body's whole words that the bytes at `buf` hold, from bit `bitPos` on, with `run`
// 1-bits counted before it; moves `bitPos`, `run` and the output `o` on. The decoder below runs
// it first on each part of the body and finishes the rest word by word. NoWideWords decodes
// nothing there; DecodeWideWords (further down) decodes 64-byte pieces with vector instructions.
struct WordCursor {
  const std::uint8_t* buf;  // the block's buffer
  std::size_t have;         // its valid bytes
  std::int64_t dropped;     // the body offset of buf[0]
  std::uint64_t& bitPos;
  std::uint64_t& run;
  std::uint8_t*& o;
  std::int64_t& reported;  // body bytes counted in ProgressDone
};

struct NoWideWords {
  void operator()(const WordCursor&, const std::array<std::uint8_t, 256>&, std::size_t) const {}
};

// The decoder, compiled three times: for any processor, for those with the bit-counting and
// shift instructions of recent ones, and for those with wide vector instructions as well (see
// HufDecompress).
template <typename WideWords>
[[gnu::always_inline]] inline CodecResult DecompressBody(ByteStream& in, ByteStream& out,
                                                         WideWords wideWords) {
  in.SeekEnd();
  const std::int64_t size = in.Tell();
  in.Seek(0);
  if (size < kHufCountOffset) {
    return CodecResult::Damaged("cut short: the container ends inside its header");
  }
  std::uint8_t header[kHufTableOffset];
  in.Read(header, sizeof header);
  // Byte 4 is 0 in every container; a wrong one is reported once the body is decoded, since
  // the body does not depend on it.
  const bool headerByteWrong = header[kHufCountOffset - 1] != 0;
  if (size == kHufCountOffset) {  // the container of an empty input
    return headerByteWrong ? CodecResult::Damaged("header byte 4 is not 0") : CodecResult::Fine();
  }

  const std::size_t n = header[kHufCountOffset] + std::size_t{1};
  std::array<std::uint8_t, 256> symbols{};
  if (size < kHufTableOffset + static_cast<std::int64_t>(n) || in.Read(symbols.data(), n) != n) {
    return CodecResult::Damaged("cut short: the container ends inside its symbol table");
  }
  std::array<bool, 256> listed{};
  for (std::size_t r = 0; r < n; ++r) {
    if (listed[symbols[r]]) {
      return CodecResult::Damaged("the symbol table lists the value " + std::to_string(symbols[r]) +
                                  " twice");
    }
    listed[symbols[r]] = true;
  }
  const std::int64_t body = size - kHufTableOffset - static_cast<std::int64_t>(n);
  // A table means at least one byte was coded.
  if (body == 0) return CodecResult::Damaged("cut short: the body is missing");

  // The body is decoded where it lies: each piece that the input lends, in the stream's own
  // memory. Codes run on over the ends of pieces, so the last bytes of a piece (a stretch and
  // a word at most) are joined in `seam` with the first bytes of the next, up to a whole number
  // of stretches and a word, and the codes across the border are decoded there; the last bits
  // of the body are decoded there too, with zero bytes behind them for their word loads. The
  // bytes decoded go straight into the output's memory.
  std::vector<std::uint8_t> seam(kSeamRoom + kBodySlack);
  std::size_t seamHave = 0;                          // valid bytes in seam
  std::size_t seamWant = kStretchBytes + kSeamWord;  // the bytes it decodes at once
  std::int64_t seamStart = 0;                        // the body offset of seam[0]
  std::int64_t fetched = 0;                          // body bytes taken from the input so far
  std::uint64_t bitPos = 0;   // next bit to decode, counted from the start of its bytes
  std::uint64_t run = 0;      // 1-bits since the last 0-bit
  std::int64_t reported = 0;  // body bytes already counted in ProgressDone
  bool damaged = false;
  ValueCounts counted;  // of each value decoded, to check the table's order

  // Decodes the `have` bytes at `data` (body offset `start`) from bitPos on: everything up to
  // the last word that they hold whole, and with `final` the last bits as well; a piece leaves
  // its last stretch and word (`keep`) to the seam instead. The output's memory is taken in
  // parts; each part decodes a whole number of stretches of input at most, of which every byte
  // can make up to 8.
  const auto decodeBytes = [&](const std::uint8_t* data, std::size_t have, std::int64_t start,
                               bool final, std::size_t keep) {
    for (;;) {
      const auto room = out.Room(kOutRoom);
      std::uint8_t* o = room.data();
      const std::size_t fits = (room.size() - kOutSlack) / 8 / kStretchBytes * kStretchBytes;
      const std::size_t limit = std::min(have, static_cast<std::size_t>(bitPos >> 3) + fits);
      const bool whole = limit == have;
      wideWords(WordCursor{data, limit, start, bitPos, run, o, reported}, symbols, n);
      // Whole words: `bits` holds `avail` undecoded bits at its top; below them are zeros or
      // the bits that follow, so refilling ORs in the same bits again. Every word read lies
      // inside the valid bytes, so a 0-bit found there is a real one.
      const std::uint8_t* p = data + (bitPos >> 3);
      const std::uint8_t* const wordEnd = data + (whole ? std::max(limit, keep) - keep : limit);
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
          // (Past a seam the words can start a little before the last count.)
          const std::int64_t now = start + (p - data);
          if (now > reported) {
            ProgressStep(now, now - reported);
            reported = now;
          }
        }
        bitPos = static_cast<std::uint64_t>(p - data) * 8 - avail;
      }

      if (whole && final && !damaged) {
        // The last bits: each word is cut at the end of the body.
        const std::uint64_t endBit = std::uint64_t{have} * 8;
        while (bitPos < endBit) {
          const unsigned shift = bitPos & 7;
          const std::uint64_t word = LoadBigEndian64(data + (bitPos >> 3)) << shift;
          const auto limitBits =
              static_cast<unsigned>(std::min<std::uint64_t>(64 - shift, endBit - bitPos));
          const unsigned ones = std::min(static_cast<unsigned>(std::countl_one(word)), limitBits);
          if (ones == limitBits) {  // no 0-bit in reach: fill bits, or a code the body cut off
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
      const auto made = static_cast<std::size_t>(o - room.data());
      counted.Add(room.data(), made);
      out.Wrote(made);
      if (whole || damaged) return;
    }
  };

  while (!damaged) {
    // At the end of the body, or of what the input holds: the last bits, in the seam.
    std::span<const std::uint8_t> piece;
    if (fetched < body) {
      piece = in.Borrow(static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kPieceMax), body - fetched)));
    }
    fetched += static_cast<std::int64_t>(piece.size());
    if (piece.empty()) {
      std::memset(seam.data() + seamHave, 0, 8);
      decodeBytes(seam.data(), seamHave, seamStart, true, 0);
      break;
    }
    // The leftover bytes and the piece's first ones, or all of a short piece.
    const std::size_t joined = std::min(piece.size(), seamWant - seamHave);
    std::memcpy(seam.data() + seamHave, piece.data(), joined);
    seamHave += joined;
    const bool inSeam = joined == piece.size();
    if (inSeam && seamHave < seamWant && fetched < body) continue;  // join more first
    const bool final = inSeam && fetched == body;
    if (final) std::memset(seam.data() + seamHave, 0, 8);
    decodeBytes(seam.data(), seamHave, seamStart, final, 0);
    if (damaged || final) break;
    const auto* from = seam.data();
    std::size_t have = seamHave;
    std::int64_t start = seamStart;
    if (!inSeam) {
      // On in the piece itself, from where the seam left off (in the bytes it took from it).
      const std::size_t before = seamHave - joined;
      bitPos -= std::uint64_t{before} * 8;
      start += static_cast<std::int64_t>(before);
      decodeBytes(piece.data(), piece.size(), start, false, kStretchBytes + kSeamWord);
      if (damaged) break;
      from = piece.data();
      have = piece.size();
    }
    // What is left moves to the front of the seam.
    const auto used = static_cast<std::size_t>(bitPos >> 3);
    std::memmove(seam.data(), from + used, have - used);
    seamHave = have - used;
    seamStart = start + static_cast<std::int64_t>(used);
    bitPos &= 7;
    // A whole number of stretches beyond them, so that the word loop has a word or so left.
    seamWant = (seamHave / kStretchBytes + 2) * kStretchBytes + kSeamWord;
  }
  if (damaged) return CodecResult::Damaged("a code's rank lies beyond the symbol table");
  // After the last code only the fill bits of the last byte may follow: at most seven 1-bits.
  if (run > 7) {
    return CodecResult::Damaged(std::to_string(run) +
                                " 1-bits end the body, more than the fill of one byte: the body is "
                                "cut short or damaged");
  }
  // The table ranks the values by how often the body codes them, the lower value first among
  // equal counts, and lists only values that occur.
  counted.Merge();
  const std::array<std::uint64_t, 256>& counts = counted.total;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t c = counts[symbols[r]];
    if (c == 0) {
      return CodecResult::Damaged("the symbol table lists the value " + std::to_string(symbols[r]) +
                                  ", which the body never codes");
    }
    const std::uint64_t before = r > 0 ? counts[symbols[r - 1]] : c;
    if (before < c || (r > 0 && before == c && symbols[r - 1] > symbols[r])) {
      return CodecResult::Damaged(
          "the symbol table's order does not match how often the body codes its values");
    }
  }
  if (headerByteWrong) return CodecResult::Damaged("header byte 4 is not 0");
  return CodecResult::Fine();
}

#if defined(DC_WIDE_BUILD)
// Stretches of kStretchWords body words (1024 bytes, 8192 bits), in two passes. The first lists
// where each code ends: the position of every 0-bit in the stretch, in stream order. It takes the
// words from the last back, and each word's 0-bits from its last back by the lowest set bit of
// the inverted word, so that finding the next one waits on a single instruction; kSteps of
// them are stored without a branch at the places just below the word's own (steps past its
// 0-bits store into room that the words before it fill afterwards), and only a word of more
// 0-bits loops for the rest. The second pass maps the distances between neighbouring ends to
// the bytes of the table: one subtraction and one lookup for each code, none waiting on the one
// before. Only the first code of a stretch can be longer than the stretch, so only its rank
// comes from `carry`. A stretch that holds a rank beyond the table is left to the decoder that
// follows, which stops at the damaged code.
// Room below the list for the stores of steps past a word's 0-bits, and above it for the
// stores of eight positions at a time and the loads of up to 32 codes at a time that the bytes
// are mapped in.
constexpr std::size_t kEndsRoom = 32;

// The ends of the codes in the word at p, whose first bit is at stream position `last` - 63,
// stored below e; returns the new bottom of the list.
template <int kSteps>
[[gnu::always_inline]] __attribute__((target("bmi,bmi2,lzcnt,popcnt"))) inline std::uint16_t*
ListWordEnds(std::uint64_t m, unsigned last, std::uint16_t* e) {
  const auto count = static_cast<unsigned>(_mm_popcnt_u64(m));
#pragma GCC unroll 8
  for (int j = 0; j < kSteps; ++j) {
    e[-1 - j] = static_cast<std::uint16_t>(last - _tzcnt_u64(m));
    m = _blsr_u64(m);
  }
  if (count > kSteps) [[unlikely]] {
    for (int j = kSteps; m != 0; ++j) {
      e[-1 - j] = static_cast<std::uint16_t>(last - _tzcnt_u64(m));
      m = _blsr_u64(m);
    }
  }
  return e - count;
}

template <int kSteps>
__attribute__((target("bmi,bmi2,lzcnt,popcnt"))) std::uint16_t* ListCodeEnds(const std::uint8_t* p,
                                                                             std::uint64_t force,
                                                                             std::uint16_t* e) {
  for (std::size_t w = kStretchWords - 1; w > 0; --w) {
    e = ListWordEnds<kSteps>(~LoadBigEndian64(p + 8 * w), static_cast<unsigned>(64 * w + 63), e);
  }
  return ListWordEnds<kSteps>(~(LoadBigEndian64(p) | force), 63, e);
}

// The bytes of codes 1 to count - 1 of the list, from the distances between their ends, to
// `o` on (eight bytes a time: the stores may run up to seven bytes past the last code).
// `beyond` is set when a rank lies beyond the table.
[[gnu::always_inline]] inline void MapCodeEnds(const std::uint16_t* ends, std::size_t count,
                                               const std::uint8_t* symbols, std::uint8_t* o,
                                               bool& beyond, std::size_t n) {
  unsigned highest = 0;
  std::size_t i = 1;
  for (; i < count; i += 8) {
    std::uint64_t bytes = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const unsigned rank = ends[i + k] - ends[i + k - 1] - 1u;
      highest = std::max(highest, (i + k < count) ? rank : 0u);
      bytes |= std::uint64_t{symbols[rank & 255]} << (8 * k);
    }
    StoreLittleEndian64(o + i - 1, bytes);
  }
  beyond |= highest >= n;
}

// Where a stretch decoder stands: the stretch at p, the output at o and the 1-bits carried in.
// It starts at the byte that holds bitPos, whose bits before bitPos are decoded already: they
// read as 1-bits (`force`, for the first stretch only) and are taken off the run, which the
// first code's 1-bits after them then complete (the carry is taken modulo 2^64; the sums it
// enters are exact).
struct StretchCursor {
  explicit StretchCursor(const WordCursor& c)
      : p(c.buf + (c.bitPos >> 3)),
        end(c.buf + c.have),
        start(p),
        force(static_cast<std::uint8_t>(0xFF00u >> (c.bitPos & 7))),
        carry(c.run - (c.bitPos & 7)),
        o(c.o) {}
  // Whether a whole stretch is left.
  bool More() const { return end - p >= static_cast<std::ptrdiff_t>(kStretchBytes); }
  // On past a stretch decoded, which counts in ProgressDone.
  void Next(const WordCursor& c) {
    force = 0;
    p += kStretchBytes;
    const std::int64_t now = c.dropped + (p - c.buf);
    ProgressStep(now, now - c.reported);
    c.reported = now;
  }
  // Hands the position, the run and the output on; with nothing decoded they stay.
  void Finish(const WordCursor& c) const {
    if (p == start) return;
    c.bitPos = static_cast<std::uint64_t>(p - c.buf) * 8;
    c.run = carry;
    c.o = o;
  }

  const std::uint8_t* p;
  const std::uint8_t* const end;
  const std::uint8_t* const start;
  std::uint8_t force;
  std::uint64_t carry;
  std::uint8_t* o;
};

// The stretch decoder around a way to list the code ends of a stretch (`Ops::List`, which
// returns the list's first entry and sets `count`) and to map them to bytes (`Ops::Map`).
template <typename Ops>
[[gnu::always_inline]] inline void DecodeStretches(const WordCursor& c,
                                                   const std::array<std::uint8_t, 256>& symbols,
                                                   std::size_t n) {
  StretchCursor s(c);
  if (!s.More()) return;
  std::array<std::uint16_t, kEndsRoom + kStretchBits + kEndsRoom> list{};
  typename Ops::State state(symbols);
  while (s.More()) {
    std::size_t count = 0;
    const std::uint16_t* const ends =
        Ops::List(s.p, s.force, list.data() + kEndsRoom, count, state);
    if (count == 0) {
      s.carry += kStretchBits;
    } else {
      const std::uint64_t first = s.carry + ends[0];
      bool beyond = first >= n;
      s.o[0] = symbols[first & 255];
      Ops::Map(ends, count, symbols.data(), s.o + 1, beyond, n, state);
      if (beyond) [[unlikely]]
        break;
      s.o += count;
      s.carry = kStretchBits - 1 - ends[count - 1];
    }
    s.Next(c);
  }
  s.Finish(c);
}

struct BitStretchOps {
  struct State {
    explicit State(const std::array<std::uint8_t, 256>&) {}
    bool many = true;  // the stretch before held more than three codes a word
  };
  __attribute__((target("bmi,bmi2,lzcnt,popcnt"))) static const std::uint16_t* List(
      const std::uint8_t* p, std::uint8_t force, std::uint16_t* bottom, std::size_t& count,
      State& state) {
    std::uint16_t* const top = bottom + kStretchBits;
    const std::uint64_t wordForce = std::uint64_t{force} << 56;
    const std::uint16_t* const ends =
        state.many ? ListCodeEnds<8>(p, wordForce, top) : ListCodeEnds<4>(p, wordForce, top);
    count = static_cast<std::size_t>(top - ends);
    state.many = count > 3 * kStretchWords;
    return ends;
  }
  __attribute__((target("bmi,bmi2,lzcnt,popcnt"))) static void Map(const std::uint16_t* ends,
                                                                   std::size_t count,
                                                                   const std::uint8_t* symbols,
                                                                   std::uint8_t* o, bool& beyond,
                                                                   std::size_t n, State&) {
    MapCodeEnds(ends, count, symbols, o, beyond, n);
  }
};

__attribute__((target("bmi,bmi2,lzcnt,popcnt"))) void DecodeBitStretches(
    const WordCursor& c, const std::array<std::uint8_t, 256>& symbols, std::size_t n) {
  DecodeStretches<BitStretchOps>(c, symbols, n);
}

#define DC_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2,lzcnt,popcnt")))

// For each byte value, the positions of its 0-bits from the byte's first bit (bit 7) on.
struct ByteEnds {
  alignas(16) std::uint16_t at[256][8];
};
constexpr ByteEnds kByteEnds = [] {
  ByteEnds t{};
  for (int v = 0; v < 256; ++v) {
    int k = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((v & (0x80 >> bit)) == 0) t.at[v][k++] = static_cast<std::uint16_t>(bit);
    }
  }
  return t;
}();

// With 512-bit vector instructions on bytes and words. Listing: the bytes of the stretch that
// hold a 0-bit (most of a body of long codes is 0xFF) are packed side by side with their
// positions, a quarter of 64 bytes at a time, and each then adds the positions of its 0-bits
// from a table, eight at once. Mapping: 32 codes at a time, their bytes looked up in the
// table (as 16-bit entries) by four permutations of 64 entries each.
struct VectorStretchOps {
  // The table as 16-bit entries, for the permutations.
  struct State {
    explicit State(const std::array<std::uint8_t, 256>& symbols) {
      for (int i = 0; i < 256; ++i) wide[i] = symbols[i];
    }
    alignas(64) std::uint16_t wide[256];
  };
  DC_VECTOR_TARGET static const std::uint16_t* List(const std::uint8_t* p, std::uint8_t force,
                                                    std::uint16_t* bottom, std::size_t& count,
                                                    State&) {
    // Each listed byte: its first bit's position in the high 16 bits, and its value times 16
    // (where its row of the table starts) in the low ones.
    alignas(64) std::uint32_t bytes[kStretchWords * 8 + 16];
    std::size_t listed = 0;
    const __m512i ones = _mm512_set1_epi8(-1);
    const __m512i steps = _mm512_setr_epi32(0 << 19, 1 << 19, 2 << 19, 3 << 19, 4 << 19, 5 << 19,
                                            6 << 19, 7 << 19, 8 << 19, 9 << 19, 10 << 19, 11 << 19,
                                            12 << 19, 13 << 19, 14 << 19, 15 << 19);
    for (std::size_t b = 0; b < kStretchWords / 8; ++b) {
      __m512i raw = _mm512_loadu_si512(p + 64 * b);
      if (b == 0) raw = _mm512_or_si512(raw, _mm512_zextsi128_si512(_mm_cvtsi32_si128(force)));
      const std::uint64_t held = _mm512_cmpneq_epi8_mask(raw, ones);
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        const auto k = static_cast<__mmask16>(held >> (16 * q));
        // The quarter's 16 bytes, loaded again rather than taken out of `raw`: the lane to
        // take must be a constant, and q is one only once the loop is unrolled.
        __m128i quarter = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64 * b + 16 * q));
        if (b == 0 && q == 0) quarter = _mm_or_si128(quarter, _mm_cvtsi32_si128(force));
        const __m512i values =
            _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, quarter), 4);
        const __m512i at =
            _mm512_add_epi32(steps, _mm512_set1_epi32(static_cast<int>((64 * b + 16 * q) << 19)));
        _mm512_storeu_si512(bytes + listed,
                            _mm512_maskz_compress_epi32(k, _mm512_or_si512(values, at)));
        listed += static_cast<std::size_t>(_mm_popcnt_u32(k));
      }
    }
    // Each byte's row of positions plus its first bit's position, stored whole; the list moves
    // on by the byte's 0-bits.
    const auto* const rows = reinterpret_cast<const std::uint8_t*>(kByteEnds.at);
    std::uint16_t* e = bottom;
    for (std::size_t i = 0; i < listed; ++i) {
      std::uint16_t row;
      std::memcpy(&row, reinterpret_cast<const std::uint8_t*>(bytes + i), sizeof row);
      std::uint16_t first;
      std::memcpy(&first, reinterpret_cast<const std::uint8_t*>(bytes + i) + 2, sizeof first);
      const __m128i at = _mm_add_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(rows + row)),
                                       _mm_set1_epi16(static_cast<short>(first)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(e), at);
      e += _mm_popcnt_u32(~row & 0xFF0u);
    }
    count = static_cast<std::size_t>(e - bottom);
    return bottom;
  }

  DC_VECTOR_TARGET static void Map(const std::uint16_t* ends, std::size_t count,
                                   const std::uint8_t*, std::uint8_t* o, bool& beyond,
                                   std::size_t n, const State& state) {
    const std::uint16_t* const wide = state.wide;
    const __m512i t0 = _mm512_load_si512(wide), t1 = _mm512_load_si512(wide + 32);
    const __m512i t2 = _mm512_load_si512(wide + 64), t3 = _mm512_load_si512(wide + 96);
    const __m512i t4 = _mm512_load_si512(wide + 128), t5 = _mm512_load_si512(wide + 160);
    const __m512i t6 = _mm512_load_si512(wide + 192), t7 = _mm512_load_si512(wide + 224);
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i limit = _mm512_set1_epi16(static_cast<short>(n));
    const __m512i bit6 = _mm512_set1_epi16(64), bit7 = _mm512_set1_epi16(128);
    __mmask32 over = 0;
    for (std::size_t i = 1; i < count; i += 32) {
      const __m512i at = _mm512_loadu_si512(ends + i);
      const __m512i before = _mm512_loadu_si512(ends + i - 1);
      const __m512i ranks = _mm512_sub_epi16(_mm512_sub_epi16(at, before), one);
      const __mmask32 valid =
          _bzhi_u32(~0u, static_cast<unsigned>(std::min<std::size_t>(count - i, 32)));
      over |= _mm512_mask_cmpge_epu16_mask(valid, ranks, limit);
      const __m512i q0 = _mm512_permutex2var_epi16(t0, ranks, t1);
      const __m512i q1 = _mm512_permutex2var_epi16(t2, ranks, t3);
      const __m512i q2 = _mm512_permutex2var_epi16(t4, ranks, t5);
      const __m512i q3 = _mm512_permutex2var_epi16(t6, ranks, t7);
      const __mmask32 high = _mm512_test_epi16_mask(ranks, bit6);
      const __m512i low = _mm512_mask_blend_epi16(high, q0, q1);
      const __m512i upper = _mm512_mask_blend_epi16(high, q2, q3);
      const __m512i words =
          _mm512_mask_blend_epi16(_mm512_test_epi16_mask(ranks, bit7), low, upper);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i - 1),
                          _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, words));
    }
    beyond |= over != 0;
  }
};

DC_VECTOR_TARGET void DecodeVectorStretches(const WordCursor& c,
                                            const std::array<std::uint8_t, 256>& symbols,
                                            std::size_t n) {
  DecodeStretches<VectorStretchOps>(c, symbols, n);
}

// 64 body bytes at a time, as eight words of 64 bits. In each word a mask marks its 0-bits,
// bit i for the word's i-th bit in stream order: every 0-bit ends a code, so the positions of
// the set bits, packed side by side, give the codes' ends, and the distances between them less
// one give the ranks of all but the first code. Only the first code can be longer than the
// word (its 1-bits begin before it), so only its rank comes from `carry`, by a table lookup;
// the others are below 64 and are mapped to their bytes by a permutation of the table's first
// 64 entries, all at once. A word in which a rank lies beyond the table is left to the decoder
// that follows, which stops at the damaged code.
DC_WIDE_TARGET void DecodeWideWords(const WordCursor& c,
                                    const std::array<std::uint8_t, 256>& symbols, std::size_t n) {
  const std::uint8_t* p = c.buf + (c.bitPos >> 3);
  const std::uint8_t* const end = c.buf + c.have;
  if (end - p < 64) return;

  // Position + 1 of each bit: the distance between two code ends is then rank + 1 for every
  // code but the first, whose lane gets the position of its end + 1 (fixed afterwards).
  alignas(64) std::uint8_t iota[64];
  for (int i = 0; i < 64; ++i) iota[i] = static_cast<std::uint8_t>(i + 1);
  const __m512i positions = _mm512_load_si512(iota);
  // Lane j takes lane j - 1 (lane 0 is cleared by the mask).
  for (int i = 0; i < 64; ++i) iota[i] = static_cast<std::uint8_t>(i == 0 ? 0 : i - 1);
  const __m512i previous = _mm512_load_si512(iota);
  // Rank + 1 (taken modulo 64) to byte: the table's first 64 entries, turned by one.
  alignas(64) std::uint8_t turned[64];
  for (int i = 0; i < 64; ++i) turned[i] = symbols[(i + 63) & 63];
  const __m512i table = _mm512_load_si512(turned);
  // Ranks below 63 can fail; rank + 1 > n marks them.
  const __m512i limit = _mm512_set1_epi8(static_cast<char>(std::min<std::size_t>(n, 255)));
  // Reverses the bits of each byte (the affine map's matrix) and inverts them (its constant).
  const __m512i reverse = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ULL));

  std::uint8_t* o = c.o;
  // The first word's bits before bitPos are decoded already: they are left out of the mask and
  // taken off the run, which the first code's 1-bits after them then complete.
  const unsigned skip = c.bitPos & 7;
  std::uint64_t keep = ~std::uint64_t{0} << skip;
  std::uint64_t carry = c.run - skip;  // modulo 2^64; the sums it enters are exact
  const std::uint8_t* const start = p;
  bool damaged = false;
  std::uint64_t zeros[8];
  while (end - p >= 64 && !damaged) {
    const std::uint8_t* const stop = p + std::min<std::ptrdiff_t>(end - p - 64, kTick);
    while (p <= stop) {
      const __m512i raw = _mm512_loadu_si512(p);
      const __m512i marks = _mm512_gf2p8affine_epi64_epi8(raw, reverse, 0xFF);
      // 64 bytes of 1-bits (the middle of long codes) only lengthen the run.
      if (_mm512_test_epi64_mask(marks, marks) == 0 && keep == ~std::uint64_t{0}) {
        carry += 512;
        p += 64;
        continue;
      }
      _mm512_storeu_si512(zeros, marks);
      zeros[0] &= keep;
      keep = ~std::uint64_t{0};
      int w = 0;
      unsigned codes = 0;
      for (const std::uint64_t mask : zeros) codes += static_cast<unsigned>(_mm_popcnt_u64(mask));
      if (codes <= kFewCodes) {
        // Few codes, mostly long ones: each found by its 0-bit alone costs less than the
        // vector steps for every word.
        for (; w < 8; ++w) {
          std::uint64_t mask = zeros[w];
          if (mask == 0) {
            carry += 64;
            continue;
          }
          std::uint8_t* const from = o;
          std::uint64_t at = _tzcnt_u64(mask);
          bool beyond = carry + at >= n;
          *o++ = symbols[(carry + at) & 255];
          for (mask = _blsr_u64(mask); mask != 0; mask = _blsr_u64(mask)) {
            const std::uint64_t next = _tzcnt_u64(mask);
            beyond |= next - at - 1 >= n;
            *o++ = symbols[(next - at - 1) & 255];
            at = next;
          }
          if (beyond) [[unlikely]] {
            o = from;
            damaged = true;
            break;
          }
          carry = _lzcnt_u64(zeros[w]);
        }
        if (damaged) {
          p += 8 * w;
          break;
        }
        p += 64;
        continue;
      }
      for (; w < 8; ++w) {
        const std::uint64_t mask = zeros[w];
        const auto count = static_cast<unsigned>(_mm_popcnt_u64(mask));
        const std::uint64_t first = carry + _tzcnt_u64(mask);
        const __m512i ends = _mm512_maskz_compress_epi8(mask, positions);
        const __m512i before = _mm512_maskz_permutexvar_epi8(~std::uint64_t{1}, previous, ends);
        const __m512i ranks = _mm512_sub_epi8(ends, before);  // rank + 1
        const __mmask64 later = _bzhi_u64(~std::uint64_t{1}, count);
        const bool beyond = _mm512_mask_cmpgt_epu8_mask(later, ranks, limit) != 0;
        // (Bitwise: a branch on whether the word has a 0-bit would often be mispredicted.)
        if (((first >= n) & (mask != 0)) | beyond) [[unlikely]] {
          damaged = true;
          break;
        }
        // (The zero-masking form with every lane kept: GCC warns of the plain one's undefined
        // fill value.)
        _mm512_storeu_si512(o, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, ranks, table));
        o[0] = symbols[first & 255];  // a word without a 0-bit stores nothing that counts
        o += count;
        carry = mask != 0 ? _lzcnt_u64(mask) : carry + 64;
      }
      if (damaged) {
        p += 8 * w;
        break;
      }
      p += 64;
    }
    const std::int64_t now = c.dropped + (p - c.buf);
    ProgressStep(now, now - c.reported);
    c.reported = now;
  }
  if (p == start) return;  // nothing decoded: bitPos and run stay
  c.bitPos = static_cast<std::uint64_t>(p - c.buf) * 8;
  c.run = carry;
  c.o = o;
}

// With 256-bit vector instructions: stretches of 128 body words, each code decoded straight
// from its end to its byte, without a list of ends in between. The stretch's bytes are first
// turned, 32 at a time, into words whose bit 63 - i is set where the word's i-th bit (in stream
// order) is a 0-bit, and the words that hold one are marked; only those are visited. In such a
// word the count of leading zeros is the rank of the code that ends at its first set bit, and
// shifting the word left past that bit leaves the next code at the top: a chain of two
// instructions per code. The first code of a word takes its rank from the end before it (in an
// earlier word, or `carry` 1-bits before the stretch), as it can be longer than the word; every
// later one is shorter than 64 bits and takes its byte, and whether its rank lies beyond the
// table, from one table entry (with 64 entries or more in the table none can lie beyond it,
// and the byte comes from the table itself). kSteps of them are taken without a branch and stored
// one after the other from the word's first code on; steps past the word's last end read an empty
// word (rank 64, an entry that is never beyond) and store bytes that the next word overwrites. A
// word of more ends loops for the rest, or is listed for a second pass over the stretch that takes
// more steps without a branch (see DecodeTurnedWords); a stretch in which nearly every word holds
// an end takes all its words in turn instead of the list of those that do. A stretch that holds a
// rank beyond the table is left to the decoder that follows, which stops at the damaged code.
struct TurnedStretchTables {
  explicit TurnedStretchTables(const std::array<std::uint8_t, 256>& table, std::size_t n) {
    for (unsigned rank = 0; rank < 64; ++rank) {
      step[rank] = static_cast<std::uint16_t>(table[rank] | (rank >= n ? kBeyond : 0u));
    }
    step[64] = 0;
    std::copy(table.begin(), table.end(), symbols);
  }
  static constexpr std::uint16_t kBeyond = 0x100;
  // Rank (0..63) to its byte, and kBeyond when it lies beyond the table; 64 (no code) to 0.
  std::uint16_t step[65];
  std::uint8_t symbols[256];  // rank to byte
};

// Word w of `turned`: the inverted bits of the 8 bytes at p + 8 * w, the first byte's at the
// top. `force` marks the first byte's bits that are decoded already: they count as 1-bits.
// Returns the words that hold a 0-bit, bit w for word w.
DC_VECTOR256_TARGET inline std::array<std::uint64_t, 2> TurnStretch(const std::uint8_t* p,
                                                                    std::uint8_t force,
                                                                    std::uint64_t* turned) {
  const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                        5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  const __m256i ones = _mm256_set1_epi8(-1);
  std::array<std::uint64_t, 2> held{};
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t empty = 0;  // the words without a 0-bit, kept in a register
    for (std::size_t j = 0; j < 16; ++j) {
      const std::size_t i = 512 * half + 32 * j;
      __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      if (i == 0) raw = _mm256_or_si256(raw, _mm256_zextsi128_si256(_mm_cvtsi32_si128(force)));
      const __m256i out = _mm256_xor_si256(_mm256_shuffle_epi8(raw, swap), ones);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(reinterpret_cast<std::uint8_t*>(turned) + i),
                          out);
      const auto four = static_cast<unsigned>(
          _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(out, _mm256_setzero_si256()))));
      empty |= std::uint64_t{four} << (4 * j);
    }
    held[half] = ~empty;
  }
  return held;
}

// The leading zeros of x (64 for 0) as a plain instruction: the compiler's own form clears the
// result register first, an extra instruction per step that this processor does not need. For
// the 256-bit decoder only, which runs where lzcnt is known (elsewhere it reads as bsr).
[[gnu::always_inline]] inline std::uint64_t LeadingZeros(std::uint64_t x) {
  std::uint64_t zeros;
  asm("lzcnt %1, %0" : "=r"(zeros) : "r"(x));
  return zeros;
}
[[gnu::always_inline]] inline std::uint64_t TrailingZeros(std::uint64_t x) {
  std::uint64_t zeros;
  asm("tzcnt %1, %0" : "=r"(zeros) : "r"(x));
  return zeros;
}
[[gnu::always_inline]] inline std::uint64_t SetBits(std::uint64_t x) {
  std::uint64_t set;
  asm("popcnt %1, %0" : "=r"(set) : "r"(x));
  return set;
}

// The next code of a word after its first, from the turned bits in r (its end is r's first
// 1-bit): its byte to *to, and r moved past it. Without kAllShort, the table's entry also
// carries the mark of a rank beyond the table, which goes into flags.
template <bool kAllShort>
[[gnu::always_inline]] DC_VECTOR256_TARGET inline void TurnedStep(std::uint64_t& r,
                                                                  std::uint8_t* to, unsigned& flags,
                                                                  const TurnedStretchTables& t) {
  const std::uint64_t rank = LeadingZeros(r);
  if constexpr (kAllShort) {
    *to = t.symbols[rank];
  } else {
    const unsigned e = t.step[rank];
    flags |= e;
    *to = static_cast<std::uint8_t>(e);
  }
  r = (r << 1) << (rank & 63);
}

// counter += value > kBelow, in two instructions (a compare and a subtraction with borrow),
// where the compiler's own form takes four.
template <int kBelow>
[[gnu::always_inline]] inline void CountIfAbove(std::uint64_t value, std::size_t& counter) {
  asm("cmpq %2, %1\n\tsbbq $-1, %0" : "+r"(counter) : "r"(value), "i"(kBelow + 1) : "cc");
}

#if defined(__GNUC__) && !defined(__clang__)
// (GCC would gather a word's byte stores into one, at two instructions a byte.)
#define DC_SEPARATE_STORES __attribute__((optimize("no-store-merging")))
#else
#define DC_SEPARATE_STORES
#endif

// Decodes the words of the stretch at w that `held` marks to `o` on; returns the codes
// decoded, moves `carry` on and sets `beyond` when a rank lies beyond the table. Each word's
// first code ends at its first end; the end before it lies in the last word marked before it,
// or before the stretch (`carry` 1-bits before its start). A word takes kSteps codes without
// a branch; one of more ends takes kMore further steps without a branch, and loops only for
// the codes past those. The words' first codes are checked against the table once a stretch:
// by the highest rank, or with a table of all 256 values (kFullTable) by whether any rank has
// a bit above the lowest 8 (their bits ORed together, one instruction a word).
template <int kSteps, int kMore, bool kAllShort, bool kFullTable = false>
DC_VECTOR256_TARGET DC_SEPARATE_STORES std::size_t DecodeTurnedWords(
    const std::uint64_t* w, std::array<std::uint64_t, 2> held, std::uint64_t& carry,
    std::uint8_t* const o, const TurnedStretchTables& t, std::size_t n, bool& beyond) {
  std::uint8_t* at = o;
  unsigned flags = 0;  // kBeyond once a rank lies beyond the table
  // Of the words' first codes' ranks plus 256: the highest, or with kFullTable all ORed.
  std::uint64_t longest = 0;
  // 64 less the position after the last end, counted from the start of the half of the
  // stretch that is decoded (modulo 2^64); a word's first code then has its rank plus 256
  // from it, which gives its byte modulo 256 and leaves the check the bits above.
  std::uint64_t back = carry + 64;
  // With kMore: the words of more than kSteps ends, decoded after the others. laterR stands
  // at the word's code kSteps - 1 (its end at the top), whose byte is at laterAt[] + kSteps - 1.
  constexpr std::size_t kLater = kMore > 0 ? kStretchWords : 1;
  std::uint64_t laterR[kLater];
  std::uint8_t* laterAt[kLater];
  std::size_t listed = 0;
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t* words = w + 64 * half;
    asm("" : "+r"(words));  // (else the compiler adds the half's offset to every index)
    for (std::uint64_t marked = held[half]; marked != 0; marked = _blsr_u64(marked)) {
      const std::uint64_t i = TrailingZeros(marked);
      const std::uint64_t m = words[i];
      const std::uint64_t lead = LeadingZeros(m);
      const std::uint64_t count = SetBits(m);
      const std::uint64_t first = i * 64;
      const std::uint64_t late = (first + lead + 192) + back;
      if constexpr (kFullTable) {
        longest |= late;
      } else {
        longest = std::max(longest, late);
      }
      at[0] = t.symbols[late & 255];
      std::uint64_t r = (m << 1) << lead;  // lead < 64: the word holds an end
      if constexpr (kMore > 0) {
#pragma GCC unroll 8
        for (int k = 1; k < kSteps - 1; ++k) TurnedStep<kAllShort>(r, at + k, flags, t);
        // The last fixed step, which leaves r at that code for the list.
        std::uint64_t last = r;
        TurnedStep<kAllShort>(last, at + kSteps - 1, flags, t);
        laterR[listed] = r;
        laterAt[listed] = at;
        CountIfAbove<kSteps>(count, listed);
      } else {
#pragma GCC unroll 8
        for (int k = 1; k < kSteps; ++k) TurnedStep<kAllShort>(r, at + k, flags, t);
        if (count > static_cast<unsigned>(kSteps)) [[unlikely]] {
          for (unsigned k = kSteps; k < count; ++k) TurnedStep<kAllShort>(r, at + k, flags, t);
        }
      }
      at += count;
      back = TrailingZeros(m) - first;
    }
    back += 64 * 64;  // counted from the next half
  }
  if constexpr (kMore > 0) {
    // The words of more ends: kMore steps more without a branch, and a loop for the codes
    // past those. Their steps past the word's last end store over the first bytes of the
    // words after it, which are decoded already: those bytes are kept aside and put back.
    // (They cover the kMore - 1 stores past the last end at most; and with no more of them
    // than kSteps + 1, the next word's lie wholly behind them, so that its load does not wait
    // for their store.)
    using Kept = std::conditional_t<(kMore <= 5), std::uint32_t, std::uint64_t>;
    static_assert(kMore <= 9 && kSteps + 1 >= static_cast<int>(sizeof(Kept)));
    for (std::size_t j = 0; j < listed; ++j) {
      std::uint64_t r = laterR[j];
      std::uint8_t* const to = laterAt[j];
      const std::uint64_t left = SetBits(r) - 1;  // the codes after the one at r's top
      std::uint8_t* const end = to + kSteps + left;
      Kept kept;
      std::memcpy(&kept, end, sizeof kept);
      r = (r << 1) << LeadingZeros(r);
#pragma GCC unroll 8
      for (int k = kSteps; k < kSteps + kMore; ++k) TurnedStep<kAllShort>(r, to + k, flags, t);
      if (left > static_cast<unsigned>(kMore)) [[unlikely]] {
        for (unsigned k = kSteps + kMore; k < kSteps + left; ++k) {
          TurnedStep<kAllShort>(r, to + k, flags, t);
        }
      }
      std::memcpy(end, &kept, sizeof kept);
    }
  }
  carry = back - 64;
  if constexpr (kFullTable) {
    beyond = (flags & TurnedStretchTables::kBeyond) != 0 || longest >= 512;
  } else {
    beyond = (flags & TurnedStretchTables::kBeyond) != 0 || longest >= n + 256;
  }
  return static_cast<std::size_t>(at - o);
}

// Stretches of few codes a word (a body of long codes: many words hold no end and many hold
// one) go to DecodeTurnedWords<3, 5>: 3 steps a word without a branch, and 5 more in the
// second pass for the words of more ends (on exe 23% of the words that hold an end), where a
// branch on them would be mispredicted at every turn. It is taken for a stretch after one of
// fewer than 4.5 codes a word that holds an end, and for the first stretch of a call if fewer
// than kSparseMarked words hold one.
constexpr std::size_t kSparseMarked = kStretchWords * 7 / 8;

// Decodes every word of the stretch at w to `o` on, for a table of 64 entries or more and a
// stretch in which nearly every word holds an end; returns the codes decoded, moves `carry`
// (the 1-bits since the last end) on and sets `beyond` when a first code's rank lies beyond the
// table. The words are taken in turn, without the list of those that hold an end: each one's
// first code takes its rank from the run before it and its first end, and leaves the run after
// its last end (or, without an end, the run grown by 64) to the next. A word without an end
// takes the same steps, which store nothing that counts.
template <int kSteps>
DC_VECTOR256_TARGET DC_SEPARATE_STORES std::size_t DecodeDenseWords(const std::uint64_t* w,
                                                                    std::uint64_t& carry,
                                                                    std::uint8_t* const o,
                                                                    const TurnedStretchTables& t,
                                                                    std::size_t n, bool& beyond) {
  std::uint8_t* at = o;
  std::uint64_t run = carry;
  // Of the first codes' ranks, and of the runs after the words without an end: those are
  // below the next first code's rank, so only after the stretch's last end can they exceed the
  // ranks, which is then checked word by word.
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < kStretchWords; ++i) {
    const std::uint64_t m = w[i];
    const std::uint64_t lead = LeadingZeros(m);
    const std::uint64_t count = SetBits(m);
    const std::uint64_t first = run + lead;  // without an end: the run after the word
    highest = std::max(highest, first);
    at[0] = t.symbols[first & 255];
    // The 1-bits after the word's last end, or without one (64 leading and trailing zeros)
    // the run before it and 64 (arithmetic: a branch on it would often be mispredicted).
    run = TrailingZeros(m) + _bzhi_u64(run, static_cast<unsigned>(lead & 64));
    std::uint64_t r = (m << 1) << (lead & 63);
    unsigned flags = 0;
#pragma GCC unroll 8
    for (int k = 1; k < kSteps; ++k) TurnedStep<true>(r, at + k, flags, t);
    if (count > static_cast<unsigned>(kSteps)) [[unlikely]] {
      for (unsigned k = kSteps; k < count; ++k) TurnedStep<true>(r, at + k, flags, t);
    }
    at += count;
  }
  beyond = false;
  if (highest >= n) [[unlikely]] {
    std::uint64_t before = carry;
    for (std::size_t i = 0; i < kStretchWords && !beyond; ++i) {
      if (w[i] == 0) {
        before += 64;
      } else {
        beyond = before + LeadingZeros(w[i]) >= n;
        before = TrailingZeros(w[i]);
      }
    }
  }
  carry = run;
  return static_cast<std::size_t>(at - o);
}

// A stretch with at least this many words that hold an end is decoded by DecodeDenseWords.
constexpr std::size_t kDenseWords = 112;

DC_VECTOR256_TARGET void DecodeTurnedStretches(const WordCursor& c,
                                               const std::array<std::uint8_t, 256>& symbols,
                                               std::size_t n) {
  StretchCursor s(c);
  if (!s.More()) return;
  const TurnedStretchTables tables(symbols, n);
  alignas(32) std::uint64_t turned[kStretchWords];
  bool many = true;  // the stretch before held more than three codes a word with any
  const HufStretchChoice choice = gStretchChoice.load(std::memory_order_relaxed);
  bool sparse = choice == HufStretchChoice::Sparse;
  while (s.More()) {
    const std::array<std::uint64_t, 2> held = TurnStretch(s.p, s.force, turned);
    const auto words = static_cast<std::size_t>(_mm_popcnt_u64(held[0]) + _mm_popcnt_u64(held[1]));
    std::uint64_t next = s.carry;
    std::uint8_t* const o = s.o;
    bool beyond = false;
    std::size_t codes;
    if (choice == HufStretchChoice::Auto && s.p == s.start) {
      sparse = words < kSparseMarked;  // the first stretch: by its words without an end
    }
    if (n >= 64 && words >= kDenseWords && choice != HufStretchChoice::Sparse) {
      codes = DecodeDenseWords<8>(turned, next, o, tables, n, beyond);
    } else if (sparse) {
      codes = n == 256
                  ? DecodeTurnedWords<3, 5, true, true>(turned, held, next, o, tables, n, beyond)
              : n >= 64 ? DecodeTurnedWords<3, 5, true>(turned, held, next, o, tables, n, beyond)
                        : DecodeTurnedWords<3, 5, false>(turned, held, next, o, tables, n, beyond);
    } else if (n >= 64) {
      // Every code after a word's first is shorter than 64 bits: none is beyond.
      codes = !many ? DecodeTurnedWords<4, 0, true>(turned, held, next, o, tables, n, beyond)
              : n < 256
                  ? DecodeTurnedWords<8, 0, true>(turned, held, next, o, tables, n, beyond)
                  : DecodeTurnedWords<8, 8, true, true>(turned, held, next, o, tables, n, beyond);
    } else {
      codes = many ? DecodeTurnedWords<8, 0, false>(turned, held, next, o, tables, n, beyond)
                   : DecodeTurnedWords<4, 0, false>(turned, held, next, o, tables, n, beyond);
    }
    if (beyond) [[unlikely]]
      break;
    many = codes > 3 * words;
    sparse = choice == HufStretchChoice::Auto ? 2 * codes < 9 * words
                                              : choice == HufStretchChoice::Sparse;
    s.carry = next;
    s.o += codes;
    s.Next(c);
  }
  s.Finish(c);
}

DC_VECTOR256_TARGET CodecResult DecompressVector256(ByteStream& in, ByteStream& out) {
  return DecompressBody(
      in, out, [](const WordCursor& c, const std::array<std::uint8_t, 256>& s, std::size_t n) {
        DecodeTurnedStretches(c, s, n);
      });
}

DC_WIDE_TARGET CodecResult DecompressWide(ByteStream& in, ByteStream& out) {
  return DecompressBody(
      in, out, [](const WordCursor& c, const std::array<std::uint8_t, 256>& s, std::size_t n) {
        DecodeWideWords(c, s, n);
      });
}

DC_VECTOR_TARGET CodecResult DecompressVector(ByteStream& in, ByteStream& out) {
  return DecompressBody(
      in, out, [](const WordCursor& c, const std::array<std::uint8_t, 256>& s, std::size_t n) {
        DecodeVectorStretches(c, s, n);
      });
}

__attribute__((target("bmi,bmi2,lzcnt,popcnt"))) CodecResult DecompressBmi(ByteStream& in,
                                                                           ByteStream& out) {
  return DecompressBody(
      in, out, [](const WordCursor& c, const std::array<std::uint8_t, 256>& s, std::size_t n) {
        DecodeBitStretches(c, s, n);
      });
}

#endif

}  // namespace

void HufChooseStretches(HufStretchChoice choice) {
  gStretchChoice.store(choice, std::memory_order_relaxed);
}

bool HufDecoderAvailable(HufDecoder decoder) {
  switch (decoder) {
    case HufDecoder::Generic:
      return true;
    case HufDecoder::Bit:
      return HasBitInstructions();
    case HufDecoder::Vector256:
      return HasVectorInstructions();
    case HufDecoder::Vector:
      return HasByteVectorInstructions();
    case HufDecoder::Wide:
      return HasWideInstructions();
  }
  return false;
}

CodecResult HufDecompressWith(HufDecoder decoder, ByteStream& in, ByteStream& out) {
#if defined(DC_WIDE_BUILD)
  if (decoder == HufDecoder::Wide && HasWideInstructions()) return DecompressWide(in, out);
  if ((decoder == HufDecoder::Wide || decoder == HufDecoder::Vector) &&
      HasByteVectorInstructions()) {
    return DecompressVector(in, out);
  }
  if (decoder != HufDecoder::Generic && decoder != HufDecoder::Bit && HasVectorInstructions()) {
    return DecompressVector256(in, out);
  }
  if (decoder != HufDecoder::Generic && HasBitInstructions()) return DecompressBmi(in, out);
#endif
  (void)decoder;
  return DecompressBody(in, out, NoWideWords{});
}

CodecResult HufDecompress(ByteStream& in, ByteStream& out) {
  return HufDecompressWith(HufDecoder::Wide, in, out);
}

}  // namespace dc
