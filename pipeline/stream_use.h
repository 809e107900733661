// How each codec meets its two streams, per direction: whether it can start before its input
// is complete, and whether it writes its output front to back only. The run overlaps a stage
// with the one before it where both allow it, and otherwise hands the later stage the earlier
// one's whole output once it is complete.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/codec.h"

namespace dc {

struct StreamUse {
  // Goes over its input more than once, or takes the input's length before it starts: it
  // begins only when the stage before it has finished.
  bool WholeInput = false;
  // Writes bytes again after later ones (a header byte settled at the end): the stage after
  // it begins only when it has finished.
  bool RewritesOutput = false;
};

// A codec that rewrites its output rewrites this header byte only (VBC's fill count, BAC's
// short-block byte).
inline constexpr int kRewrittenHeaderByte = 4;
// The first input bytes that an early start looks at.
inline constexpr int kEarlyStartHead = 256;

// Compression that starts before the stage before it has settled its header byte.
struct EarlyStart {
  // From the first kEarlyStartHead bytes as they stand, the room that the start of the output
  // needs whatever the unsettled byte becomes; none when the codec must wait for the input.
  std::optional<int> (*Room)(const std::uint8_t* head, int unsettled) = nullptr;
  // Codes an input of at least kEarlyStartHead bytes, writing exactly what Compress would.
  CodecResult (*Compress)(ByteStream& in, ByteStream& out, int room) = nullptr;
};

struct CodecStreamUse {
  ContainerKind Kind;
  StreamUse Compress;
  StreamUse Decompress;
  const char* Why;  // what in the codec decides it
  EarlyStart EarlyCompress = {};
};

// The row of a codec; every codec of the codec table has one.
const CodecStreamUse& StreamUseOf(ContainerKind kind);

// Whether the stage that runs `next` can consume the output of the stage that runs `previous`
// while it is being written.
bool CanOverlap(const StreamUse& previous, const StreamUse& next);

}  // namespace dc
