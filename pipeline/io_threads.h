// Sizes of the threads that read a run's input and write its result beside the stages.
#pragma once

#include <cstddef>

namespace dc {

// The result's writes run on a thread of their own, this many buffers of this size ahead: about
// a core's second-level cache on their way.
inline constexpr std::size_t kWriteBehindBuffers = 4;
inline constexpr std::size_t kWriteBehindBuffer = std::size_t{256} << 10;
// The input is read on a thread of its own, this many pieces of this size ahead.
inline constexpr std::size_t kReadAheadBuffers = 3;
inline constexpr std::size_t kReadAheadBuffer = std::size_t{256} << 10;

}  // namespace dc
