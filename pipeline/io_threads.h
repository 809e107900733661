// Sizes of the threads that read a run's input and write its result beside the stages, and the
// steps in which the result goes to the disk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dc {

// The result's writes run on a thread of their own, this many buffers of this size ahead: about
// a core's second-level cache on their way.
inline constexpr std::size_t kWriteBehindBuffers = 4;
inline constexpr std::size_t kWriteBehindBuffer = std::size_t{256} << 10;
// The input is read on a thread of its own, this many pieces of this size ahead.
inline constexpr std::size_t kReadAheadBuffers = 3;
inline constexpr std::size_t kReadAheadBuffer = std::size_t{256} << 10;

// A result goes to the disk in steps of this size while it is written, and a result file is
// synced on a thread of its own in steps of the larger size, so that the sync at the end has
// little left to wait for. Whole runs of a GiB went 0-4 % faster with a sync every 16 MiB than
// every 64 MiB; every 8 or 32 MiB, no faster.
inline constexpr std::int64_t kWriteBackStep = std::int64_t{8} << 20;
inline constexpr std::int64_t kSyncStep = std::int64_t{16} << 20;

}  // namespace dc
