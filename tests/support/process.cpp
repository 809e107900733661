// Command-line program runs for tests: spawn, wait with a deadline, collect output.
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/testing.h"

// Runs the command-line program with a time limit and returns its exit code and printed text.
// StartCli spawns it with output going to log files named after its process id, and FinishCli
// finds those files again from the same id and folder, so both calls must get the same logs
// folder. FinishCli reaps the child and removes the logs, so it is called once for each start.
extern char** environ;

namespace dc::test {

namespace fs = std::filesystem;

namespace {
std::string Text(const fs::path& p) {
  std::error_code ec;
  // ReadFile throws on a file it cannot open, so a missing log is turned into empty text first.
  if (!fs::exists(p, ec)) return "";
  const Bytes b = ReadFile(p);
  return std::string(b.begin(), b.end());
}
std::string LogName(pid_t pid, const char* stream) {
  return "cli-" + std::to_string(pid) + "." + stream;
}
}  // namespace

pid_t StartCli(const std::vector<std::string>& args, const fs::path& logs) {
  static int serial = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  std::vector<std::string> argv0{kCliProgram};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's id is unknown until it is spawned, so its logs open under a temporary name that
  // the test process id and a serial number keep unique.
  const std::string out = (logs / ("pending-" + tag + ".out")).string();
  const std::string err = (logs / ("pending-" + tag + ".err")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kCliProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(kCliProgram));
  // Renaming does not disturb the child's open descriptors; it goes on writing to the same files
  // under names such as cli-1234.out.
  fs::rename(out, logs / LogName(pid, "out"));
  fs::rename(err, logs / LogName(pid, "err"));
  return pid;
}

namespace {
// Waits up to `seconds` for `pid` to end; false (and the program killed) when it did not.
bool WaitOrKill(pid_t pid, double seconds, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling without blocking lets the deadline be checked about every 2 ms; a limit of zero
    // skips the loop and kills at once.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  // The killed child must still be reaped, both to fill in status for the caller and to leave no
  // zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}
}  // namespace

ProcessResult FinishCli(pid_t pid, const fs::path& logs, double seconds) {
  int status = 0;
  ProcessResult r;
  r.TimedOut = !WaitOrKill(pid, seconds, status);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.Out = Text(logs / LogName(pid, "out"));
  r.Err = Text(logs / LogName(pid, "err"));
  std::error_code ec;
  fs::remove(logs / LogName(pid, "out"), ec);
  fs::remove(logs / LogName(pid, "err"), ec);
  return r;
}

ProcessResult RunCli(const std::vector<std::string>& args, const fs::path& logs, double seconds) {
  return FinishCli(StartCli(args, logs), logs, seconds);
}

}  // namespace dc::test
