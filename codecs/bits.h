// Shared pieces of the codecs' hot loops: 64-bit word loads and stores in a fixed byte order
// for the bit packers, and the progress step for loops that finish many units at once.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "pipeline/codec.h"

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

}  // namespace dc
