// Limits that keep every run finite.
#pragma once

#include <cstdint>

namespace dc {

// The most stages a compression chain may have and the most layers a decompression unpacks.
// A chain that a person assembles has a handful of stages, and every stage past the first few
// only adds its header; 64 is far beyond any useful chain, yet small enough that a container
// crafted to unpack into ever larger containers stops after at most 64 layers.
inline constexpr int kMaxStages = 64;

// What one decompression may unpack, every layer's output counted: kUnpackRatio times the
// size of the container, and at least kUnpackFloor. The highest ratios that the chains of this
// program reach on real data stay far below kUnpackRatio (the README lists them); a crafted
// container whose layers grow from a few bytes reaches it within a fraction of a second, long
// before it could fill a disk. The command line's --max-output lifts it; the window asks.
inline constexpr std::uint64_t kUnpackRatio = std::uint64_t{1} << 21;
inline constexpr std::uint64_t kUnpackFloor = std::uint64_t{64} << 20;

inline constexpr std::uint64_t UnpackCeilingFor(std::uint64_t containerSize) {
  if (containerSize > UINT64_MAX / kUnpackRatio) return UINT64_MAX;
  const std::uint64_t scaled = containerSize * kUnpackRatio;
  return scaled > kUnpackFloor ? scaled : kUnpackFloor;
}

}  // namespace dc
