// Signal handlers of the command line: record the first signal and request a cancel.
#include "cli/signals.h"

#include <csignal>
#include <initializer_list>

#include "platform/yield.h"

namespace dc::cli {

namespace {

volatile std::sig_atomic_t gSignal = 0;

extern "C" void OnSignal(int signal) {
  // Only the first signal counts; later ones find the clean-up already under way and leave it
  // to finish. Both actions are async-signal-safe: a sig_atomic_t store and a lock-free store.
  if (gSignal == 0) gSignal = signal;
  platform::RequestCancel();
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read from a pipe or a write to one returns at once with EINTR.
  action.sa_flags = 0;
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&action.sa_mask, s);
  }
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &action, nullptr);
}

int CaughtSignal() {
  return gSignal;
}

const char* SignalText(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupted";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hung up";
    case SIGPIPE:
      return "the output pipe was closed";
    default:
      return "stopped by a signal";
  }
}

}  // namespace dc::cli
