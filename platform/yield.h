// The zero-length sleep that codecs call after every unit of work, and run cancellation.
//
// SleepZero() is a counter decrement on the fast path. Every kCheckInterval calls it looks at
// the clock and hands the processor over only when its thread has run for about a millisecond
// since it last did. It is also the one place where a run can be cancelled: after
// RequestCancel(), the next look at the clock throws Cancelled out of the codec.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace platform {

inline constexpr std::uint32_t kCheckInterval = 4096;

struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

extern constinit thread_local std::uint32_t tSleepZeroCountdown;
void SleepZeroSlow();

inline void SleepZero() {
  if (--tSleepZeroCountdown == 0) [[unlikely]]
    SleepZeroSlow();
}

// The zero-length sleeps of `units` units of work done in one step, for loops that handle
// many units at once: counts as that many SleepZero() calls.
inline void SleepZero(std::uint32_t units) {
  if (tSleepZeroCountdown > units) [[likely]] {
    tSleepZeroCountdown -= units;
    return;
  }
  SleepZeroSlow();
}

// Cancellation of the run in progress, for every thread that calls SleepZero.
void RequestCancel();
void ClearCancel();
bool CancelRequested();
// Throws Cancelled when a cancel was requested, for the whole process or through the flag
// bound to this thread; for loops that do not call SleepZero.
void ThrowIfCancelled();

// Binds a cancel flag of the caller's own to the calling thread for the scope's lifetime: work
// on this thread is cancelled when the flag is set, as by RequestCancel(), without stopping
// other work of the process. Scopes nest; the innermost flag counts beside the process-wide one.
class CancelFlagScope {
 public:
  explicit CancelFlagScope(const std::atomic<bool>* flag);
  ~CancelFlagScope();
  CancelFlagScope(const CancelFlagScope&) = delete;
  CancelFlagScope& operator=(const CancelFlagScope&) = delete;

 private:
  const std::atomic<bool>* saved_;
};

}  // namespace platform
