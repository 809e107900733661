// Threads and millisecond sleep over the standard library; a thread's processor time.
#include "platform/thread.h"

#include <time.h>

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

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace platform
