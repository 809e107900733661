// Signals that cancel a run, and the registry of the run's temporary files.
//
// Everything here that a signal handler may reach is async-signal-safe: the handlers only set
// flags and the registry keeps its paths in fixed storage, so that a fatal path (a handler, a
// terminate handler) can unlink the temporaries with nothing but unlink().
#pragma once

#include <atomic>
#include <initializer_list>

namespace platform {

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE (or the signals given). The first
// of them calls RequestCancel() and is remembered (CancelSignal()); the run then stops at its
// next check and removes its temporaries itself. Every later signal of the set is ignored, so
// a second Ctrl-C cannot interrupt the clean-up. A call blocked on a pipe or a terminal
// returns at once with EINTR (no SA_RESTART), so that a run waiting for input sees the cancel.
// SIGXFSZ is ignored as well: a write past the file size limit then fails with EFBIG and is
// reported, and the run removes its temporaries, instead of the process dying in the middle.
// The handlers stay until RestoreDefaultSignals().
void InstallCancelSignals();
void InstallCancelSignals(std::initializer_list<int> signals);
// Puts back the default action for the signals InstallCancelSignals() took.
void RestoreDefaultSignals();
// The first signal that arrived since the handlers were installed, 0 when none.
int CancelSignal();

// For work that leaves nothing behind (an analysis): sets `flag` at the first SIGINT or
// SIGTERM, after which those signals have their default action again, so that a second Ctrl-C
// ends the process. Calls that the signal interrupts are restarted.
void SetFlagOnInterrupt(std::atomic<bool>& flag);

// Registry of temporary files in existence. PrivateTemporary (platform/files.h) registers each
// one it creates and unregisters it when it is committed or removed. Paths longer than
// kMaxRegisteredPath bytes, or more than kRegistrySlots at once, are not registered; the run
// still removes them itself.
inline constexpr int kRegistrySlots = 64;
inline constexpr int kMaxRegisteredPath = 4095;

// Returns the slot, or -1 when the path was not registered.
int RegisterTemporary(const char* path);
void UnregisterTemporary(int slot);
// Unlinks every registered temporary; async-signal-safe. Returns how many it unlinked.
int UnlinkRegisteredTemporaries();

}  // namespace platform
