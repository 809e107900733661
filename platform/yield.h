// The zero-length sleep that codecs call after every unit of work, and run cancellation.
//
// SleepZero() is a counter decrement on the fast path. Every kCheckInterval calls it looks at
// the clock and hands the processor over only when its thread has run for about a millisecond
// since it last did. It is also the one place where a run can be cancelled: after
// RequestCancel(), the next look at the clock throws Cancelled out of the codec.
#pragma once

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
// Throws Cancelled when a cancel was requested; for loops that do not call SleepZero.
void ThrowIfCancelled();

}  // namespace platform
