// Thread start, millisecond sleep and wait for a thread's end.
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

}  // namespace platform
