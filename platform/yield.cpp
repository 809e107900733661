// Zero-length sleep with a cheap fast path, and the process-wide cancel flag.
#include "platform/yield.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

// Each thread counts down its own calls and enters the slow path at zero, where cancellation is
// tested before the clock is read. Countdown, handover time and bound flag belong to one thread;
// only gCancel is shared.
constinit thread_local std::uint32_t tSleepZeroCountdown = kCheckInterval;

namespace {
std::atomic<bool> gCancel{false};
constinit thread_local std::int64_t tLastHandover = 0;
constinit thread_local const std::atomic<bool>* tCancelFlag = nullptr;

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void SleepZeroSlow() {
  // Reset before the possible throw: a countdown left at 0 would wrap on the next decrement and
  // put off the next check by billions of calls.
  tSleepZeroCountdown = kCheckInterval;
  ThrowIfCancelled();
  const std::int64_t now = NowMicros();
  if (now - tLastHandover >= 1000) {
    std::this_thread::yield();
    // Read again after the yield, so time spent waiting does not count.
    tLastHandover = NowMicros();
  }
}

void RequestCancel() {
  gCancel.store(true, std::memory_order_relaxed);
}
void ClearCancel() {
  gCancel.store(false, std::memory_order_relaxed);
}
bool CancelRequested() {
  return gCancel.load(std::memory_order_relaxed);
}

void ThrowIfCancelled() {
  if (CancelRequested()) throw Cancelled{};
  if (tCancelFlag != nullptr && tCancelFlag->load(std::memory_order_relaxed)) throw Cancelled{};
}

CancelFlagScope::CancelFlagScope(const std::atomic<bool>* flag) : saved_(tCancelFlag) {
  tCancelFlag = flag;
}

CancelFlagScope::~CancelFlagScope() {
  tCancelFlag = saved_;
}

}  // namespace platform
