// End-to-end tests of datacompressie-cli: usage errors, I/O failures, damaged containers,
// --help against the manual page, signals and the progress bar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pipeline/container.h"
#include "tests/support/cli_process.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  const Bytes b = ReadFile(p);
  return std::string(b.begin(), b.end());
}

// True when `err` is exactly one line from the program.
bool OneErrorLine(const std::string& err) {
  return err.rfind("datacompressie-cli: ", 0) == 0 && err.find('\n') == err.size() - 1;
}

std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename()] = e.is_directory()      ? "<dir>"
                                 : e.is_regular_file() ? ReadText(e.path())
                                                       : "<other>";
  }
  return files;
}

// A file of `size` zero bytes that takes no room on disk.
void SparseFile(const fs::path& p, std::uintmax_t size) {
  WriteFile(p, {});
  fs::resize_file(p, size);
}

class CliTest : public ::testing::Test {
 protected:
  fs::path P(const std::string& name) const { return dir_ / name; }
  TempDir dir_;
};

TEST_F(CliTest, UsageErrorsExitTwoAndWriteNothing) {
  WriteFile(P("in"), ToBytes("some plain text, some plain text"));
  WriteFile(P("packed.dc"), Hex("72 6C 65 1A 00 41 42 43"));
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // part of the error line
  };
  const std::vector<Case> cases = {
      {{"compress", "--level", "9", "in"}, "unknown option '--level'"},
      {{"compress", "-x", "in"}, "unknown option '-x'"},
      {{"compress", "in", "-o"}, "option -o/--output needs a value"},
      {{"compress", "--chain", "rle", "-C", "lzw", "in"}, "--chain given twice"},
      {{"compress", "--chain", "zip", "in"}, "unknown codec 'zip'"},
      {{"compress", "--chain", "8", "in"}, "unknown codec '8'"},
      {{"compress", "--chain", "rle,,lzw", "in"}, "empty entry in --chain"},
      {{"compress", "--chain=", "in"}, "empty entry in --chain"},
      {{"compress", "--stdout=yes", "in"}, "--stdout takes no value"},
      {{"decompress", "--chain", "zip", "packed.dc"}, "unknown codec 'zip'"},
      {{"--best", "--chain", "lzw", "in"}, "options --best and --chain both choose the chain"},
      {{"test", "-o", "x", "packed.dc"}, "test takes no --output"},
      {{"info", "-c", "packed.dc"}, "info takes no --stdout"},
      {{"info", "--rm", "packed.dc"}, "info takes no --rm"},
      {{"test", "--json", "packed.dc"}, "--json goes with info only"},
      {{"compress", "-o", "x", "-c", "in"}, "do not go together"},
      {{"compress", "-r", "-o", "x", "in"}, "single input"},
      {{"compress", "-d", "in"}, "-d/--decompress does not go with compress"},
      {{"-t", "-l", "packed.dc"}, "does not go with test"},
      {{"compress", "-o", "", "in"}, "the --output path is empty"},
      {{"compress", ""}, "an input path is empty"},
      {{"decompress", "in"}, "'in' is not a compressed file"},
      {{"decompress", "-o", "in", "packed.dc"}, "'in' already exists; not overwritten"},
      {{"decompress", "-f", "-o", "packed.dc", "packed.dc"}, "is the input itself"},
      // Never a system path as an output: a fault here must stay inside the test folder.
      {{"compress", "-c", "/dev/null"}, "'/dev/null' is not a regular file"},
      {{"decompress", "-f", "-o", "fifo", "packed.dc"},
       "'fifo' is not a regular file; not overwritten"},
  };
  const auto before = Snapshot(dir_.Path());
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CliResult r = RunCli(c.args, dir_.Path());
    EXPECT_EQ(r.Exit, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.expected), std::string::npos) << r.Err;
    EXPECT_EQ(Snapshot(dir_.Path()), before);
  }
}

TEST_F(CliTest, IoFailuresExitThreeNamingTheFileAndLeaveNothing) {
  WriteFile(P("in"), ToBytes(std::string(5000, 'a') + "tail"));
  fs::create_directory(P("ro"));
  WriteFile(P("ro/in"), ToBytes("plain text in a folder that cannot be written"));
  fs::permissions(P("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the file the error line must name
    std::string hint = "";
  };
  std::vector<Case> cases = {
      {{"compress", "-o", "missing/out", "in"}, "missing/out"},
      {{"compress", "absent"}, "absent"},
      {{"info", "absent"}, "absent"},
      {{"compress", "-c", "rle,lzw"}, "rle,lzw", "(a chain is given with -C LIST"},
  };
  if (geteuid() != 0) cases.push_back({{"compress", "ro/in"}, "ro"});  // root writes anyway
  const auto before = Snapshot(dir_.Path());
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CliResult r = RunCli(c.args, dir_.Path());
    EXPECT_EQ(r.Exit, 3);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find("'" + c.named + "'"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.hint), std::string::npos) << r.Err;
    EXPECT_EQ(Snapshot(dir_.Path()), before);
  }
  fs::permissions(P("ro"), fs::perms::owner_all);
}

// A damaged container ends with exit 4; what was decoded before the damage is handed over under
// the output's name, and the message says so.
TEST_F(CliTest, DamagedContainerExitsFourAndKeepsWhatCameBefore) {
  // Codes 65 ('A'), 1000, 1023 (end): 1000 lies above the next dictionary code, 256.
  WriteFile(P("bad.dc"), Hex("6C 7A 77 1A 00  10 7E 8F FC"));
  const CliResult r = RunCli({"decompress", "bad.dc"}, dir_.Path());
  EXPECT_EQ(r.Exit, 4);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
  EXPECT_NE(r.Err.find("damaged container 'bad.dc' (layer 1, LZW)"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("the bytes decoded before the damage are in 'bad'"), std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadFile(P("bad")), ToBytes("A"));
  EXPECT_EQ(Snapshot(dir_.Path()).size(), 2u);
}

// Every option and exit code of the manual page is in --help, and the other way round.
TEST_F(CliTest, HelpMatchesTheManualPage) {
  const CliResult r = RunCli({"--help"}, dir_.Path());
  ASSERT_EQ(r.Exit, 0);
  EXPECT_EQ(r.Err, "");
  const std::string man = ReadText(fs::path(DC_SOURCE_DIR) / "cli/datacompressie-cli.1");
  auto options = [](const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
      std::string o = (*it)[1];
      o.erase(std::remove(o.begin(), o.end(), '\\'), o.end());
      found.insert(o);
    }
    return found;
  };
  const std::set<std::string> inHelp =
      options(r.Out, std::regex(R"((?:^|[\s(,])(--?[A-Za-z][a-z]*))"));
  const std::set<std::string> inMan =
      options(man, std::regex(R"((?:^|[\s("]|\\fB)(\\-(?:\\-)?[A-Za-z][a-z]*))"));
  EXPECT_GE(inHelp.size(), 20u);
  for (const std::string& o : inHelp) EXPECT_TRUE(inMan.count(o)) << o << " not in the manual";
  for (const std::string& o : inMan) {
    EXPECT_NE(r.Out.find(o), std::string::npos) << o << " not in --help";
  }
  for (const char* word : {"compress", "decompress", "test", "info"}) {
    EXPECT_NE(r.Out.find("\n  " + std::string(word) + " "), std::string::npos) << word;
    EXPECT_NE(man.find(".B " + std::string(word) + "\n"), std::string::npos) << word;
  }
  for (const char* code : {"0", "2", "3", "4", "128+N"}) {
    EXPECT_NE(r.Out.find("\n  " + std::string(code) + " "), std::string::npos) << code;
    EXPECT_NE(man.find(".B " + std::string(code) + "\n"), std::string::npos) << code;
  }
  EXPECT_NE(r.Out.find("(default: lzw"), std::string::npos);
  EXPECT_NE(man.find("The default is lzw"), std::string::npos);

  const CliResult v = RunCli({"compress", "--chain", "zip", "-V"}, dir_.Path());
  EXPECT_EQ(v.Exit, 0);
  EXPECT_TRUE(std::regex_match(v.Out, std::regex("datacompressie-cli [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << v.Out;
}

// Starts a long compression of a large sparse file and waits until its private output exists.
CliProcess* StartLongRun(const fs::path& dir, int stderrFd = -1) {
  SparseFile(dir / "zeros", 1ull << 30);
  auto* p = new CliProcess(CliRun{{"compress", "-C", "rle,rle,rle", "zeros"}, dir, {}, stderrFd});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto started = [&dir] {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(".zeros.dc.", 0) == 0) return true;
    }
    return false;
  };
  while (!started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p;
}

TEST_F(CliTest, SignalsCancelTheRunAndCleanUp) {
  struct Case {
    int signal;
    std::string said;
    bool twice;  // a second signal during the clean-up
  };
  for (const Case& c : std::vector<Case>{{SIGINT, "interrupted", false},
                                         {SIGTERM, "terminated", true},
                                         {SIGHUP, "hung up", false},
                                         {SIGINT, "interrupted", true}}) {
    SCOPED_TRACE(c.said);
    std::unique_ptr<CliProcess> p(StartLongRun(dir_.Path()));
    kill(p->Pid(), c.signal);
    if (c.twice) kill(p->Pid(), c.signal);
    const CliResult r = p->Finish();
    EXPECT_EQ(r.Exit, 128 + c.signal);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.said), std::string::npos) << r.Err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1)
        << "the run left a file behind";
  }
}

TEST_F(CliTest, AClosedOutputPipeEndsTheRunWith141) {
  SparseFile(P("zeros"), 64ull << 20);
  const CliResult r2 = RunShell(
      "export TMPDIR=\"$PWD\"; mkfifo p; (head -c 10 p > /dev/null) & "
      "$CLI compress -C rle -c zeros > p; echo exit=$?; wait; rm p; ls",
      dir_.Path());
  EXPECT_EQ(r2.Out, "exit=141\nzeros\n") << r2.Err;
}

// On a terminal the bar goes to standard error and is wiped before the result line.
TEST_F(CliTest, ProgressBarOnlyOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // Noise: RLE leaves it as large as it was, so the LZW stage has as much to do. Large enough
  // that the run lasts well past the quarter second after which the bar shows the speed.
  WriteFile(P("noise"), RandomBytes(256u << 20, 9));
  CliProcess p(CliRun{{"compress", "-C", "rle,lzw", "noise"}, dir_.Path(), {}, slave});
  close(slave);
  std::string screen;
  char buffer[4096];
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // the program has ended and closed the terminal
      screen.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(master);
  const CliResult r = p.Finish();
  ASSERT_EQ(r.Exit, 0) << screen;
  EXPECT_NE(r.Out.find("noise: OldFsize=268435456"), std::string::npos) << r.Out;
  EXPECT_TRUE(
      std::regex_search(screen, std::regex(R"(noise  stage [12]/2 (RLE|LZW) \[[#.]{24}\] +\d+%)")))
      << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(stage 2/2 LZW \[)"))) << screen;
  EXPECT_TRUE(std::regex_search(
      screen, std::regex(R"(\d+\.\d MiB/256\.0 MiB  \d+\.\d [KMG]iB/s  \d+:\d\d left)")))
      << screen;
  // The bar is wiped before the warning (noise grows) is written below it.
  const std::string wipe = "\r\033[K";
  const std::size_t lastWipe = screen.rfind(wipe);
  ASSERT_NE(lastWipe, std::string::npos) << screen;
  EXPECT_EQ(screen.substr(lastWipe + wipe.size()).rfind("datacompressie-cli: warning: 'noise'", 0),
            0u)
      << "the bar was left on screen: " << screen;

  // Not on a pipe: standard error holds only what was said.
  const CliResult piped = RunCli({"compress", "-q", "-f", "-C", "rle", "noise"}, dir_.Path());
  EXPECT_EQ(piped.Exit, 0);
  EXPECT_EQ(piped.Err, "");
}

}  // namespace
}  // namespace dc::test
