// The free-space reserve and the watch on a file system's space while a run writes.
#include "platform/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace platform {

namespace {

std::mutex gProbeMutex;
std::function<bool(int, SpaceFigures&)> gProbe;

// Between two checks a file grows by at most this much, so that space that other programs
// take meanwhile is noticed in time.
constexpr std::int64_t kMaxUncheckedGrowth = std::int64_t{64} << 20;

}  // namespace

namespace testing {
void SetSpaceProbe(std::function<bool(int fd, SpaceFigures&)> probe) {
  std::lock_guard lock(gProbeMutex);
  gProbe = std::move(probe);
}
}  // namespace testing

std::uint64_t ReserveFor(std::uint64_t total) {
  const std::uint64_t share = total / 100 * kReservePercent;
  return std::clamp(share, kReserveFloor, kReserveCeiling);
}

bool SpaceOf(int fd, SpaceFigures& figures) {
  {
    std::lock_guard lock(gProbeMutex);
    if (gProbe) return gProbe(fd, figures);
  }
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return false;
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  figures.Total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  figures.Available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  return true;
}

std::string SizeText(std::uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  }
  return text;
}

std::filesystem::path MountPointOf(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  struct stat st {};
  if (::stat(here.c_str(), &st) != 0) return folder;
  while (here.has_relative_path()) {
    const std::filesystem::path parent = here.parent_path();
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    here = parent;
  }
  return here;
}

bool SpaceGuard::Measure(SpaceFigures& figures, std::uint64_t& reserve) {
  SpaceFigures now;
  if (!SpaceOf(fd_, now) || now.Total == 0) {
    // A file system that gives no figures (or a size of 0, as some network and virtual file
    // systems do) is not watched.
    figures = {};
    reserve = 0;
    return false;
  }
  figures = now;
  reserve = ReserveFor(now.Total);
  return true;
}

bool SpaceGuard::CheckNow() {
  std::lock_guard lock(mutex_);
  if (!Measure(figures_, reserve_)) return true;
  return figures_.Available >= reserve_;
}

std::int64_t SpaceGuard::Allow(std::int64_t end, std::int64_t newEnd) {
  std::lock_guard lock(mutex_);
  // Every figure below comes from this one measurement, made under the lock: no other thread
  // can change them between the comparison and the subtraction.
  const bool watched = Measure(figures_, reserve_);
  const std::uint64_t available = figures_.Available;
  const std::uint64_t reserve = reserve_;
  const std::int64_t room = std::max<std::int64_t>(newEnd, 0);
  const auto ahead = [room](std::uint64_t more) {
    const auto most = static_cast<std::uint64_t>(INT64_MAX - room);
    return room + static_cast<std::int64_t>(std::min(more, most));
  };
  if (!watched) return ahead(static_cast<std::uint64_t>(kMaxUncheckedGrowth));
  const auto growth = static_cast<std::uint64_t>(std::max<std::int64_t>(newEnd - end, 0));
  if (available < reserve || available - reserve < growth) return -1;
  // Half of what is left above the reserve may be written before the next look.
  const std::uint64_t spare = (available - reserve - growth) / 2;
  return ahead(std::min<std::uint64_t>(spare, static_cast<std::uint64_t>(kMaxUncheckedGrowth)));
}

std::uint64_t SpaceGuard::Reserve() const {
  std::lock_guard lock(mutex_);
  return reserve_;
}

std::uint64_t SpaceGuard::Available() const {
  std::lock_guard lock(mutex_);
  return figures_.Available;
}

}  // namespace platform
