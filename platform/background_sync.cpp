// A thread that syncs a file whenever the writer asks, one sync at a time.
#include "platform/background_sync.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

BackgroundSync::BackgroundSync(int fd) : fd_(fd) {
  thread_.Start([this] { Loop(); });
}

BackgroundSync::~BackgroundSync() {
  Wait();
}

void BackgroundSync::Request() {
  {
    std::lock_guard lock(mutex_);
    if (asked_ || stopping_) return;
    asked_ = true;
  }
  wake_.notify_one();
}

int BackgroundSync::Wait() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.Join();
  std::lock_guard lock(mutex_);
  return error_;
}

void BackgroundSync::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return asked_ || stopping_; });
    if (!asked_) return;  // stopping, nothing asked
    lock.unlock();
    // A file system that cannot sync (EINVAL) has no stronger promise to give.
    const int error = ::fdatasync(fd_) != 0 && errno != EINVAL ? errno : 0;
    lock.lock();
    if (error != 0 && error_ == 0) error_ = error;
    asked_ = false;
  }
}

}  // namespace platform
