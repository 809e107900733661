// The subcommands of datacompressie-cli and their exit codes. Each subcommand has one entry
// function that takes the arguments after its word and returns the exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace dc::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;    // bad arguments or a refusal
inline constexpr int kExitIo = 3;       // open, create, rename, read or write failed
inline constexpr int kExitDamaged = 4;  // a container that no encoder could have written
inline constexpr int kExitSignalBase = 128;

// compress, decompress, test and info over files, folders and standard input. `command` is
// nothing when an option (-z, -d, -t, -l) picks it.
int FileCommand(std::optional<Command> command, const std::vector<std::string>& args);

// Why DATACOMPRESSIE_MEMORY cannot be used, quoting it; "" when it is unset or valid.
std::string MemoryVariableProblem();

// The text of --help.
std::string HelpText();

}  // namespace dc::cli
