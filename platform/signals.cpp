// Cancel-on-signal handlers and the fixed-storage registry of temporary files.
#include "platform/signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/yield.h"

namespace platform {

namespace {

std::atomic<int> gCancelSignal{0};
// The signals that InstallCancelSignals took, as a bit set by signal number.
std::atomic<unsigned long long> gInstalled{0};

extern "C" void OnCancelSignal(int signal) {
  int none = 0;
  // Only the first signal counts; later ones find the slot taken and do nothing.
  if (gCancelSignal.compare_exchange_strong(none, signal)) RequestCancel();
}

std::atomic<std::atomic<bool>*> gInterruptFlag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
  if (std::atomic<bool>* flag = gInterruptFlag.load()) flag->store(true);
}

// One registered path. State: 0 free, 1 being written or cleared, 2 holds a path.
struct Slot {
  std::atomic<int> State{0};
  char Path[kMaxRegisteredPath + 1];
};
Slot gSlots[kRegistrySlots];

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

}  // namespace

void InstallCancelSignals() {
  InstallCancelSignals({SIGINT, SIGTERM, SIGHUP, SIGPIPE});
}

void InstallCancelSignals(std::initializer_list<int> signals) {
  gCancelSignal.store(0);
  struct sigaction action {};
  action.sa_handler = OnCancelSignal;
  sigemptyset(&action.sa_mask);
  for (int s : signals) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;
  for (int s : signals) {
    if (s <= 0 || s >= 64) continue;
    if (sigaction(s, &action, nullptr) == 0) gInstalled.fetch_or(1ull << s);
  }
  if (std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR) gInstalled.fetch_or(1ull << SIGXFSZ);
}

void RestoreDefaultSignals() {
  const unsigned long long installed = gInstalled.exchange(0);
  for (int s = 1; s < 64; ++s) {
    if (installed & (1ull << s)) std::signal(s, SIG_DFL);
  }
}

void SetFlagOnInterrupt(std::atomic<bool>& flag) {
  gInterruptFlag.store(&flag);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int CancelSignal() {
  return gCancelSignal.load();
}

int RegisterTemporary(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length > static_cast<std::size_t>(kMaxRegisteredPath)) return -1;
  for (int i = 0; i < kRegistrySlots; ++i) {
    int expected = 0;
    if (!gSlots[i].State.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(gSlots[i].Path, path, length + 1);
    gSlots[i].State.store(2);
    return i;
  }
  return -1;
}

void UnregisterTemporary(int slot) {
  if (slot < 0 || slot >= kRegistrySlots) return;
  gSlots[slot].State.store(0);
}

int UnlinkRegisteredTemporaries() {
  int unlinked = 0;
  // The slots stay registered: their owners unregister them as usual.
  for (Slot& slot : gSlots) {
    if (slot.State.load() != 2) continue;
    if (::unlink(slot.Path) == 0) ++unlinked;
  }
  return unlinked;
}

}  // namespace platform
