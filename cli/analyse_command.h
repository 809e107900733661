// The `analyse` command of datacompressie-cli: which codec and chain suit a file, or the layers
// of a container.
#pragma once

namespace dc::cli {

// Runs `datacompressie-cli analyse ...`; `argc` and `argv` are the arguments after "analyse".
// Returns the program's exit code.
int RunAnalyseCommand(int argc, char** argv);

}  // namespace dc::cli
