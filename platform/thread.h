// Thread start, millisecond sleep, wait for a thread's end, and a thread's processor time.
#pragma once

#include <functional>
#include <thread>

namespace platform {

// A joinable thread that is waited for when it goes out of scope.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> body) { Start(std::move(body)); }
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start(std::function<void()> body);
  void Join();
  bool Running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

void SleepMs(unsigned milliseconds);

// Processor time that the calling thread has used, in seconds.
double ThreadCpuSeconds();

}  // namespace platform
