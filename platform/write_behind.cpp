// The thread that delivers a file's filled buffers in order, and the hand-over of buffers.
#include "platform/write_behind.h"

#include <algorithm>

namespace platform {

// Cycles a fixed set of buffers between the caller and one thread: Take lends a free one, Submit
// queues it with its offset, and Loop delivers it and puts it back. One mutex guards the lists,
// the lent buffer and the first error, which sticks. At least two buffers exist, so one can be
// filled while another is delivered.
WriteBehind::WriteBehind(std::size_t buffers, std::size_t bufferSize, Deliver deliver)
    : bufferSize_(bufferSize), deliver_(std::move(deliver)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(buffers, 2); ++i) {
    memory_.push_back(std::make_unique<std::uint8_t[]>(bufferSize));
    free_.push_back(memory_.back().get());
  }
  thread_.Start([this] { Loop(); });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.Join();
}

std::span<std::uint8_t> WriteBehind::Take() {
  std::unique_lock lock(mutex_);
  // A buffer lent but not yet submitted is lent again, contents intact.
  if (held_ == nullptr) {
    freed_.wait(lock, [this] { return !free_.empty(); });
    held_ = free_.back();
    free_.pop_back();
  }
  return {held_, bufferSize_};
}

void WriteBehind::Submit(std::int64_t offset, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    if (held_ == nullptr || n == 0) return;
    jobs_.push_back(Job{held_, offset, n});
    held_ = nullptr;
  }
  wake_.notify_one();
}

int WriteBehind::Drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: Loop pops a job before delivering it, and busy_ covers that gap.
  freed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  return error_;
}

int WriteBehind::Error() {
  std::lock_guard lock(mutex_);
  return error_;
}

// Call only after Drain() with nothing submitted since, as Loop runs deliver_ without the lock.
void WriteBehind::Retarget(Deliver deliver) {
  std::lock_guard lock(mutex_);
  deliver_ = std::move(deliver);
}

void WriteBehind::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and everything was delivered
    const Job job = jobs_.front();
    jobs_.pop_front();
    busy_ = true;
    // After an error, later jobs are dropped but their buffers still return, so Take cannot wait
    // forever.
    const bool deliver = error_ == 0;
    lock.unlock();
    const int error = deliver ? deliver_(job.Offset, job.Data, job.Size) : 0;
    lock.lock();
    if (error != 0 && error_ == 0) error_ = error;
    busy_ = false;
    free_.push_back(job.Data);
    // Take and Drain wait here on different conditions, so all are woken.
    freed_.notify_all();
  }
}

}  // namespace platform
