// Runs datacompressie-cli (or a shell line that uses it) as a child process for end-to-end
// tests: arguments, standard input through a real pipe, captured output and exit code.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dc::test {

extern const char* const kCliProgram;

struct CliResult {
  int Exit = -1;  // exit status, or minus the signal that ended the program
  std::string Out;
  std::string Err;
};

struct CliRun {
  std::vector<std::string> Args;
  std::filesystem::path Dir;         // working folder
  std::optional<std::string> Stdin;  // fed through a pipe; /dev/null when not given
  int StderrFd = -1;                 // standard error to this descriptor instead of captured
};

// A started program; Finish() waits for it and collects what it wrote.
class CliProcess {
 public:
  explicit CliProcess(const CliRun& run);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;
  pid_t Pid() const { return pid_; }
  CliResult Finish();

 private:
  pid_t pid_ = -1;
  std::filesystem::path capture_;
  int stdinWriter_ = -1;
  std::string stdin_;
  bool finished_ = false;
};

CliResult RunCli(const CliRun& run);
CliResult RunCli(const std::vector<std::string>& args, const std::filesystem::path& dir,
                 std::optional<std::string> input = std::nullopt);
// Runs `script` with /bin/sh in `dir`; $CLI names the program.
CliResult RunShell(const std::string& script, const std::filesystem::path& dir);

}  // namespace dc::test
