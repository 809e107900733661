// Writes of a file handed to a thread of their own: the writer fills one buffer while the
// thread delivers the ones before it, so the copies into the system's cache and the file
// system's bookkeeping run beside the work that makes the bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/thread.h"

namespace platform {

class WriteBehind {
 public:
  // Delivers n bytes at a file offset; returns 0, or the errno of the failure. Called on the
  // thread, one call at a time, in the order the buffers were handed over.
  using Deliver = std::function<int(std::int64_t offset, const std::uint8_t* data, std::size_t n)>;

  WriteBehind(std::size_t buffers, std::size_t bufferSize, Deliver deliver);
  ~WriteBehind();  // delivers what was handed over, then ends the thread
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The buffer to fill next: the one held since the last call, else a free one, waiting while
  // every buffer is still on its way. Its memory stays where it is until handed over.
  std::span<std::uint8_t> Take();
  // Hands the held buffer's first n bytes (n > 0) over, to land at `offset`.
  void Submit(std::int64_t offset, std::size_t n);
  // Waits until everything handed over was delivered. The errno of the first failure, 0 when
  // none; after a failure later buffers are dropped, not delivered.
  int Drain();
  // The first failure so far, without waiting.
  int Error();
  // Delivers through `deliver` from now on; only between a Drain() and the next Submit().
  void Retarget(Deliver deliver);

 private:
  struct Job {
    std::uint8_t* Data;
    std::int64_t Offset;
    std::size_t Size;
  };
  void Loop();

  std::size_t bufferSize_;
  std::vector<std::unique_ptr<std::uint8_t[]>> memory_;
  std::mutex mutex_;
  std::condition_variable wake_;   // the thread: a job or the end
  std::condition_variable freed_;  // the writer: a buffer came back, or all were delivered
  std::vector<std::uint8_t*> free_;
  std::deque<Job> jobs_;
  bool busy_ = false;  // the thread is delivering a job taken off the queue
  bool stopping_ = false;
  int error_ = 0;
  std::uint8_t* held_ = nullptr;
  Deliver deliver_;
  Thread thread_;
};

}  // namespace platform
