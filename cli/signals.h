// Signals that end a command-line run: SIGINT, SIGTERM, SIGHUP and SIGPIPE cancel the run in
// hand, which then cleans up; a second signal does not cut the clean-up short.
#pragma once

namespace dc::cli {

void InstallSignalHandlers();
// The first of those signals that arrived, or 0.
int CaughtSignal();
// How the program says that signal ended it ("interrupted", "terminated", ...).
const char* SignalText(int signal);

}  // namespace dc::cli
