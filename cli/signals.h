// How the command line names the signal that ended a run.
#pragma once

namespace dc::cli {

// "interrupted", "terminated", ...
const char* SignalText(int signal);

}  // namespace dc::cli
