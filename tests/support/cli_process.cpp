// Child processes of datacompressie-cli for the end-to-end tests.
#include "tests/support/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/testing.h"

// Starts a child process with redirected standard streams, then collects its exit code and output.
// The constructor spawns at once, sending output to files in a private capture folder; Finish
// writes the stdin text, reaps the child, reads those files and deletes the folder. RunCli and
// RunShell do both steps in one call, while holding a CliProcess lets a test act on the running
// child in between.
extern char** environ;

namespace dc::test {

namespace fs = std::filesystem;

const char* const kCliProgram = DC_BINARY_DIR "/datacompressie-cli";

namespace {

// A file that was never created reads as an empty string, which is what Err becomes when StderrFd
// took the stream.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path CaptureFolder() {
  static int counter = 0;
  const fs::path dir = fs::temp_directory_path() / ("dc-cli-capture-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(counter++));
  fs::create_directories(dir);
  return dir;
}

}  // namespace

CliProcess::CliProcess(const CliRun& run) : capture_(CaptureFolder()) {
  std::vector<std::string> argv0{kCliProgram};
  // The first element is also the path to execute, so a run that begins with /bin/sh drops the CLI
  // path and starts the shell itself.
  if (!run.Args.empty() && run.Args[0] == "/bin/sh") argv0.clear();
  argv0.insert(argv0.end(), run.Args.begin(), run.Args.end());
  std::vector<char*> argv;
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (run.Stdin) {
    // Close-on-exec keeps the write end out of the child, which would otherwise never see end of
    // input; the duplicate on descriptor 0 stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  const std::string out = (capture_ / "stdout").string();
  const std::string err = (capture_ / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (run.StderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, run.StderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!run.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Finish ignores SIGPIPE for the whole test process and ignored signals survive exec, so later
  // children get the default action back here.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv0[0]);
  if (run.Stdin) {
    ::close(pipeFds[0]);
    stdinWriter_ = pipeFds[1];
    stdin_ = *run.Stdin;
  }
}

CliProcess::~CliProcess() {
  if (!finished_) Finish();
}

CliResult CliProcess::Finish() {
  finished_ = true;
  if (stdinWriter_ >= 0) {
    // The program may stop reading early; its pipe then reports EPIPE here, not a signal.
    signal(SIGPIPE, SIG_IGN);
    const char* p = stdin_.data();
    std::size_t left = stdin_.size();
    // Captured output goes to files, so the child cannot block on a full output pipe while this
    // loop still feeds it.
    while (left > 0) {
      const ssize_t put = ::write(stdinWriter_, p, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += put;
      left -= static_cast<std::size_t>(put);
    }
    ::close(stdinWriter_);
    stdinWriter_ = -1;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  CliResult r;
  // An exit with status 3 gives 3; an end by SIGKILL, signal 9, gives -9.
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.Out = Slurp(capture_ / "stdout");
  r.Err = Slurp(capture_ / "stderr");
  std::error_code ec;
  fs::remove_all(capture_, ec);
  return r;
}

CliResult RunCli(const CliRun& run) {
  CliProcess p(run);
  return p.Finish();
}

CliResult RunCli(const std::vector<std::string>& args, const fs::path& dir,
                 std::optional<std::string> input) {
  return RunCli(CliRun{args, dir, std::move(input), -1});
}

CliResult RunShell(const std::string& script, const fs::path& dir) {
  // The single quotes keep a program path with spaces in one piece.
  return RunCli(CliRun{{"/bin/sh", "-c", "CLI='" + std::string(kCliProgram) + "'; " + script},
                       dir,
                       std::nullopt,
                       -1});
}

}  // namespace dc::test
