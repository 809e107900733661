// Limits that keep every run finite.
#pragma once

namespace dc {

// The most stages a compression chain may have and the most layers a decompression unpacks.
// A chain that a person assembles has a handful of stages, and every stage past the first few
// only adds its header; 64 is far beyond any useful chain, yet small enough that a container
// crafted to unpack into ever larger containers stops after at most 64 layers.
inline constexpr int kMaxStages = 64;

}  // namespace dc
