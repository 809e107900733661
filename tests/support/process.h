// Starting the command-line program from tests, waiting for it, and reading what it printed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dc::test {

// The command-line program of this build.
inline const char* const kCliProgram = DC_BINARY_DIR "/datacompressie-cli";

struct ProcessResult {
  int Exit = -1;          // exit status, or minus the signal that ended the program
  bool TimedOut = false;  // it did not end in time and was killed
  std::string Out;
  std::string Err;
};

// Starts the command-line program with `args`; standard input reads /dev/null, standard output
// and error go to files in `logs` (a folder apart from the files under test).
pid_t StartCli(const std::vector<std::string>& args, const std::filesystem::path& logs);
// Waits for a program that StartCli started, killing it after `seconds`, and collects its
// output.
ProcessResult FinishCli(pid_t pid, const std::filesystem::path& logs, double seconds = 300);
// Both in one.
ProcessResult RunCli(const std::vector<std::string>& args, const std::filesystem::path& logs,
                     double seconds = 300);

}  // namespace dc::test
