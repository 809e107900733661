// The free-space reserve: a run never fills the file system it writes to below a reserve.
//
// The reserve is 2% of the file system's size, at least 16 MiB and at most 1 GiB: a share,
// so that a small disk keeps room in proportion; a floor, so that the last megabytes that a
// system needs to keep working are never taken; a ceiling, so that a large disk is not held
// back by more than a user would miss. A run checks the space before each stage or layer
// and, while it writes, before the file grows past the space it last found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

inline constexpr std::uint64_t kReserveFloor = std::uint64_t{16} << 20;   // 16 MiB
inline constexpr std::uint64_t kReserveCeiling = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr int kReservePercent = 2;

// The reserve for a file system of `total` bytes.
std::uint64_t ReserveFor(std::uint64_t total);

struct SpaceFigures {
  std::uint64_t Total = 0;      // size of the file system
  std::uint64_t Available = 0;  // bytes that this process may still write
};

// The file system's figures for an open file or folder descriptor; false when unknown.
bool SpaceOf(int fd, SpaceFigures& figures);

// "16.0 MiB", "2.5 GiB", "812 bytes".
std::string SizeText(std::uint64_t bytes);

// The folder where the file system of `folder` is mounted (the furthest parent on the same
// device), for messages.
std::filesystem::path MountPointOf(const std::filesystem::path& folder);

// Watches the space of one file system for the writes of a run. Before a write that takes the
// file to `newEnd` bytes, Allow() checks the space when the file grows past what the last
// check allowed; it returns false when the write would leave less than the reserve. The stages
// of a run call it from their own threads: every call measures and decides under one lock.
class SpaceGuard {
 public:
  // `fd`: any descriptor on the file system written to.
  explicit SpaceGuard(int fd) : fd_(fd) {}

  // True when the file system has at least the reserve free now (before a stage starts). Also
  // resets the watch for a new file.
  bool CheckNow();
  // For ByteStream::SetGrowthCheck: the file grows from `end` to `newEnd`; returns the size up
  // to which the file may grow before the next check, or -1 when this write is refused.
  std::int64_t Allow(std::int64_t end, std::int64_t newEnd);

  // The reserve and the free space of the last measurement.
  std::uint64_t Reserve() const;
  std::uint64_t Available() const;

 private:
  // One measurement: false (and figures of 0) when the file system gives none.
  bool Measure(SpaceFigures& figures, std::uint64_t& reserve);

  const int fd_;
  mutable std::mutex mutex_;
  SpaceFigures figures_;  // the last measurement
  std::uint64_t reserve_ = 0;
};

namespace testing {
// Replaces the measuring of SpaceOf() for every thread until cleared (an empty function).
void SetSpaceProbe(std::function<bool(int fd, SpaceFigures&)> probe);
}  // namespace testing

}  // namespace platform
