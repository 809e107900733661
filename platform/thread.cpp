// Threads and millisecond sleep over the standard library.
#include "platform/thread.h"

#include <chrono>

namespace platform {

void Thread::Start(std::function<void()> body) {
  Join();
  thread_ = std::thread(std::move(body));
}

void Thread::Join() {
  if (thread_.joinable()) thread_.join();
}

void SleepMs(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
