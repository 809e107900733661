// Shared pieces of the codecs' hot loops: 64-bit word loads and stores in a fixed byte order
// for the bit packers, and the progress step for loops that finish many units at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/codec.h"

namespace dc {

// The eight bytes at p as one word, the first byte most significant.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void StoreBigEndian64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// The step of a most-significant-bit-first packer whose low `pending` bits of `acc` are not yet
// written (fewer than 8 between steps): appends `width` bits (the low bits of `bits`; pending +
// width at most 64), stores the pending bits as one word at `at` and moves `at` on by the
// complete bytes in it. `at` needs 8 bytes of room.
inline void PutBitsMsbFirst(std::uint64_t& acc, unsigned& pending, std::uint8_t*& at,
                            std::uint64_t bits, unsigned width) {
  acc = (acc << width) | bits;
  pending += width;
  StoreBigEndian64(at, acc << (64 - pending));
  at += pending >> 3;
  pending &= 7;
}

// The eight bytes at p as one word, the first byte least significant.
inline std::uint64_t LoadLittleEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void StoreLittleEndian64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// Sets ProgressDone to `done` and makes the zero-length sleeps of the `units` units of work
// finished since the last step.
inline void ProgressStep(std::int64_t done, std::int64_t units) {
  SetProgressDone(done);
  platform::SleepZero(static_cast<std::uint32_t>(units));
}

// Reads the body of a container block by block for a most-significant-bit-first decoder. The
// bytes of `buf` before bit `bitPos` are decoded: they are dropped (counted in `dropped`), the
// rest moves to the front, and up to `block` more body bytes are appended behind it, followed
// by eight zero bytes so that word loads never leave the buffer (`buf` holds block + 8 bytes
// or more). `have` is the number of valid bytes, `fetched` the body bytes read so far. Returns
// true when this was the last block of the body.
inline bool RefillBody(ByteStream& in, std::int64_t body, std::size_t block,
                       std::vector<std::uint8_t>& buf, std::size_t& have, std::uint64_t& bitPos,
                       std::int64_t& fetched, std::int64_t& dropped) {
  const std::size_t keep = have - static_cast<std::size_t>(bitPos >> 3);
  std::memmove(buf.data(), buf.data() + (bitPos >> 3), keep);
  dropped += static_cast<std::int64_t>(have - keep);
  have = keep;
  bitPos &= 7;
  const auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(block), body - fetched));
  const std::size_t got = in.Read(buf.data() + have, want);
  have += got;
  fetched += static_cast<std::int64_t>(got);
  std::memset(buf.data() + have, 0, 8);
  return got < want || fetched == body;
}

}  // namespace dc
