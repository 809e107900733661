// How the command line names the signal that ended a run.
#include "cli/signals.h"

#include <csignal>

namespace dc::cli {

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
