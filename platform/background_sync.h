// Syncs of a file while it is still being written, on a thread of their own: each asks the
// disk to make durable what was written so far, so that the sync at the end has little left
// to wait for and the disk's work overlaps the writing.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread.h"

namespace platform {

class BackgroundSync {
 public:
  // `fd` stays the caller's and must stay open until Wait() has returned.
  explicit BackgroundSync(int fd);
  ~BackgroundSync();  // waits for a sync still running
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Starts a sync of what is written so far, unless one is still running. Never waits.
  void Request();
  // Waits until no sync runs and ends the thread. Returns the errno of the first sync that
  // failed, 0 when none did: a failure seen here may not be seen again by a later sync of the
  // same file, so the caller must report it.
  int Wait();

 private:
  void Loop();

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;  // a sync is asked for or running
  bool stopping_ = false;
  int error_ = 0;
  Thread thread_;
};

}  // namespace platform
