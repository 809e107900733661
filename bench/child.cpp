// Runs a program as a child process and measures its peak resident memory and wall time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bench/bench.h"

namespace dc::bench {

// Runs a program to its end and fills a ChildRun with its output, times, peak memory and exit
// state. The pipe is drained before wait4, because a child facing a full pipe would block and
// never exit. Errors before the reap return early, with Error set. A failed exec still counts as
// started and shows as exit code 127.
ChildRun RunChild(const std::vector<std::string>& argv) {
  ChildRun run;
  if (argv.empty()) {
    run.Error = "no program given";
    return run;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs the closing null. The pointers borrow from argv, which outlives the call.
  args.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec drops both original descriptors at exec. The dup2 copies do not inherit the
  // flag, so the program keeps its output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.Error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.Error = std::string("fork: ") + std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return run;
  }
  if (pid == 0) {
    // Child: standard output and error both go into the pipe; 127 when exec fails.
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got > 0) {
      run.Output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  pid_t waited;
  do {
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  // Covers fork, exec, all reading and the reap.
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (waited < 0) {
    run.Error = std::string("wait4: ") + std::strerror(errno);
    return run;
  }
  run.Started = true;
  run.MaxRssKiB = usage.ru_maxrss;  // kibibytes on Linux
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  run.CpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
  return run;
}

}  // namespace dc::bench
