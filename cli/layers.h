// Walks the layers of a compressed file or stream: decodes them side by side as a run does,
// keeping no result, and records each layer's codec and sizes, for `test`, `info` and -v.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/terminal.h"
#include "pipeline/worker.h"

namespace dc::cli {

struct Layer {
  const char* Codec = "";     // "RLE", "LZW", ...
  std::uint64_t Stored = 0;   // size of the container, header included
  std::uint64_t Decoded = 0;  // size of what it decodes to (up to the damage, if damaged)
  bool Damaged = false;
  std::string Detail;  // what was wrong, for a damaged layer
};

struct LayerWalk {
  RunStatus Status = RunStatus::Done;  // Done, Damaged, IoFailed, Refused or Cancelled
  std::string Message;                 // what failed, when not Done
  std::uint64_t FileSize = 0;
  std::vector<Layer> Layers;  // outermost first; empty for a plain file
  std::uint64_t Original() const { return Layers.empty() ? FileSize : Layers.back().Decoded; }
};

// Decodes every layer of the file at `path` (named `name` in messages) without writing any
// result; the bar follows the layers. What passes between layers stays in memory within the
// run's budget, and beyond it in temporary files without a name. As a decompression does, the
// walk stops at a damaged layer, at a layer that decodes to an earlier one again, and when the
// layers together would unpack more than `maxOutput` (0: the ceiling for the file's size).
LayerWalk WalkLayers(const std::filesystem::path& path, const std::string& name, ProgressBar& bar,
                     std::uint64_t maxOutput = 0);
// The same for the bytes that arrive on `fd` (standard input, a pipe), read once.
LayerWalk WalkLayers(int fd, const std::string& name, ProgressBar& bar,
                     std::uint64_t maxOutput = 0);

}  // namespace dc::cli
