// End-to-end tests of datacompressie-cli: exit codes, output streams and files left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "pipeline/container.h"
#include "tests/support/testing.h"

extern char** environ;

namespace dc::test {
namespace {

namespace fs = std::filesystem;

const char* const kProgram = DC_BINARY_DIR "/datacompressie-cli";

struct CliResult {
  int Exit = -1;  // exit status, or minus the signal that ended the program
  std::string Out;
  std::string Err;
};

std::string ReadText(const fs::path& p) {
  const Bytes b = ReadFile(p);
  return std::string(b.begin(), b.end());
}

int ExitOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Starts the program with standard output and error going to files in `dir` (or standard
// error to `stderrFd` when it is not -1).
pid_t Start(const std::vector<std::string>& args, const fs::path& dir, int stderrFd = -1) {
  std::vector<std::string> argv0{kProgram};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (dir / ".stdout").string();
  const std::string err = (dir / ".stderr").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(kProgram));
  return pid;
}

CliResult Finish(pid_t pid, const fs::path& dir) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CliResult r;
  r.Exit = ExitOf(status);
  r.Out = ReadText(dir / ".stdout");
  if (fs::exists(dir / ".stderr")) r.Err = ReadText(dir / ".stderr");
  fs::remove(dir / ".stdout");
  fs::remove(dir / ".stderr");
  return r;
}

CliResult Cli(const std::vector<std::string>& args, const fs::path& dir) {
  return Finish(Start(args, dir), dir);
}

std::string ResultLine(std::uint64_t oldSize, std::uint64_t newSize) {
  char text[128];
  std::snprintf(text, sizeof text, "OldFsize=%llu , NewFsize=%llu , Ratio=%f%%\n",
                static_cast<unsigned long long>(oldSize), static_cast<unsigned long long>(newSize),
                100.0 * static_cast<double>(newSize) / static_cast<double>(oldSize));
  return text;
}

// True when `err` is exactly one line from the program.
bool OneErrorLine(const std::string& err) {
  return err.rfind("datacompressie-cli: ", 0) == 0 && err.find('\n') == err.size() - 1;
}

// Name and contents of every file in a folder (folders as "<dir>").
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename()] = e.is_directory() ? "<dir>" : ReadText(e.path());
  }
  return files;
}

Bytes SampleData() {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + ": the quick brown fox\n";
  Bytes data = ToBytes(text);
  data.insert(data.end(), 5000, 'x');
  const Bytes noise = RandomBytes(20000, 3);
  data.insert(data.end(), noise.begin(), noise.end());
  const Bytes skewed = SkewedBytes(20000, 6, 5);
  data.insert(data.end(), skewed.begin(), skewed.end());
  return data;
}

Bytes TagOf(const std::string& codecName) {
  const CodecEntry* codec = FindCodecByName(codecName.c_str());
  const ContainerTag* tag = codec ? FindTag(codec->Kind) : nullptr;
  if (tag == nullptr) return {};
  return Bytes(tag->Tag, tag->Tag + 4);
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

TEST_F(CliTest, ChainsRoundTripWithResultLinesAndQuietStderr) {
  const Bytes data = SampleData();
  WriteFile(P("input"), data);
  struct Case {
    std::string chain;
    std::string lastCodec;
  };
  for (const Case& c : std::vector<Case>{{"rle,rle,rle", "rle"},
                                         {"1,2,3", "huf"},
                                         {"lzw,RLE,vbc", "vbc"},
                                         {"ftt,sw,bac", "bac"},
                                         {"7,6,5,4,3,2,1", "rle"}}) {
    SCOPED_TRACE(c.chain);
    const CliResult packed =
        Cli({"compress", "--chain", c.chain, "-o", P("packed"), P("input")}, dir_.Path());
    ASSERT_EQ(packed.Exit, 0) << packed.Err;
    EXPECT_EQ(packed.Err, "");
    const Bytes container = ReadFile(P("packed"));
    EXPECT_EQ(packed.Out, ResultLine(data.size(), container.size()));
    ASSERT_GE(container.size(), 5u);
    EXPECT_EQ(Bytes(container.begin(), container.begin() + 4), TagOf(c.lastCodec));

    const CliResult unpacked = Cli({"decompress", "-o", P("restored"), P("packed")}, dir_.Path());
    ASSERT_EQ(unpacked.Exit, 0) << unpacked.Err;
    EXPECT_EQ(unpacked.Err, "");
    EXPECT_EQ(unpacked.Out, ResultLine(container.size(), data.size()));
    EXPECT_EQ(ReadFile(P("restored")), data);
    EXPECT_EQ(Snapshot(dir_.Path()).size(), 3u) << "a temporary file was left";
  }
}

TEST_F(CliTest, EmptyInputReportsRatioAsText) {
  WriteFile(P("empty"), {});
  const CliResult packed =
      Cli({"compress", "--chain", "rle", "-o", P("packed"), P("empty")}, dir_.Path());
  ASSERT_EQ(packed.Exit, 0) << packed.Err;
  const auto newSize = fs::file_size(P("packed"));
  EXPECT_EQ(packed.Out, "OldFsize=0 , NewFsize=" + std::to_string(newSize) + " , Ratio=n.v.t.\n");
  const CliResult unpacked = Cli({"decompress", "-o", P("restored"), P("packed")}, dir_.Path());
  ASSERT_EQ(unpacked.Exit, 0) << unpacked.Err;
  EXPECT_EQ(ReadFile(P("restored")), Bytes{});
}

// The user asked to compress: a file that begins with a tag is compressed whole, not unpacked.
TEST_F(CliTest, CompressTakesATaggedFileAsPlain) {
  const Bytes data = ToBytes(std::string("lzw\x1A") + "not really a container, just text");
  WriteFile(P("tagged"), data);
  const CliResult r =
      Cli({"compress", "--chain", "rle", "-o", P("packed"), P("tagged")}, dir_.Path());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const Bytes container = ReadFile(P("packed"));
  EXPECT_EQ(r.Out, ResultLine(data.size(), container.size()));
  EXPECT_EQ(Decompress(ContainerKind::Rle, container), data);
}

TEST_F(CliTest, InfoNamesTheTagAndTheSizes) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::vector<std::string> expected;  // lines that must appear
    bool container;
  };
  const std::vector<Case> cases = {
      {"text",
       ToBytes("hello, world"),
       {"container: none, a plain file", "file size: 12 bytes"},
       false},
      {"empty",
       {},
       {"container: none, a plain file (shorter than a container header)", "file size: 0 bytes"},
       false},
      {"short tag",
       ToBytes("rle\x1A"),
       {"container: none, a plain file (shorter than a container header)", "file size: 4 bytes"},
       false},
      {"upper case", Hex("52 4C 45 1A 00 61 62 63"), {"container: none, a plain file"}, false},
      {"bare header",
       Hex("72 6C 65 1A 07"),
       {"container: RLE (tag 72 6C 65 1A)", "file size: 5 bytes", "body size: 0 bytes"},
       true},
      {"sw",
       Hex("73 77 1A 1A 00 01 02 03"),
       {"container: SW (tag 73 77 1A 1A)", "file size: 8 bytes", "body size: 3 bytes"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("file"), c.bytes);
    const CliResult r = Cli({"info", P("file")}, dir_.Path());
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_NE(r.Out.find("file:      " + P("file").string() + "\n"), std::string::npos) << r.Out;
    for (const std::string& line : c.expected) {
      EXPECT_NE(r.Out.find(line + "\n"), std::string::npos) << "missing '" << line << "' in\n"
                                                            << r.Out;
    }
    EXPECT_EQ(r.Out.find("body size") != std::string::npos, c.container) << r.Out;
  }
}

TEST_F(CliTest, UsageErrorsExitTwoAndWriteNothing) {
  WriteFile(P("in"), ToBytes("some plain text, some plain text"));
  WriteFile(P("packed"), Hex("72 6C 65 1A 00 41 42 43"));
  fs::create_directory(P("folder"));
  const std::string in = P("in"), packed = P("packed"), out = P("out");
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // part of the error line
  };
  std::vector<Case> cases = {
      {{}, "no command given"},
      {{"squash", in}, "unknown command 'squash'"},
      {{"compress", "-o", out, in}, "compress needs --chain"},
      {{"compress", "--chain", "rle", in}, "compress needs -o OUTPUT"},
      {{"decompress", packed}, "decompress needs -o OUTPUT"},
      {{"compress", "--chain", "rle", "-o", out}, "needs an INPUT"},
      {{"info"}, "info needs an INPUT"},
      {{"compress", "--chain", "rle", "-o", out, in, packed}, "takes one INPUT"},
      {{"compress", "--chain", "rle", "--level", "9", "-o", out, in}, "unknown option '--level'"},
      {{"compress", "--chain", "rle", in, "-o"}, "option --output needs a value"},
      {{"compress", "--chain", "rle", "-c", "lzw", "-o", out, in}, "--chain given twice"},
      {{"compress", "--chain", "zip", "-o", out, in}, "unknown codec 'zip'"},
      {{"compress", "--chain", "8", "-o", out, in}, "unknown codec '8'"},
      {{"compress", "--chain", "0", "-o", out, in}, "unknown codec '0'"},
      {{"compress", "--chain", "rle,,lzw", "-o", out, in}, "empty entry in --chain"},
      {{"compress", "--chain=", "-o", out, in}, "empty entry in --chain"},
      {{"decompress", "--chain", "rle", "-o", out, packed}, "decompress takes no --chain"},
      {{"info", "-o", out, in}, "info takes no --output"},
      {{"decompress", "-o", out, in}, "is not a compressed file"},
      {{"compress", "--chain", "rle", "-o", in, in}, "is the opened file itself"},
      {{"decompress", "-o", packed, packed}, "is the opened file itself"},
      {{"compress", "--chain", "rle", "-o", P("folder"), in}, "is a directory"},
  };
  // A codec that this program does not hold, when there is one.
  for (const char* name : {"rle", "lzw", "huf", "vbc", "ftt", "sw", "bac"}) {
    if (FindCodecByName(name) == nullptr) {
      cases.push_back({{"compress", "--chain", name, "-o", out, in}, "is not available"});
    }
  }
  const auto before = Snapshot(dir_.Path());
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CliResult r = Cli(c.args, dir_.Path());
    EXPECT_EQ(r.Exit, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.expected), std::string::npos) << r.Err;
    EXPECT_EQ(Snapshot(dir_.Path()), before);
  }
}

TEST_F(CliTest, IoFailuresExitThreeNamingTheFileAndLeaveNothing) {
  WriteFile(P("in"), SampleData());
  fs::create_directory(P("folder"));
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the file the error line must name
  };
  const std::vector<Case> cases = {
      {{"compress", "--chain", "rle", "-o", P("missing/out"), P("in")}, P("missing/out")},
      {{"compress", "--chain", "rle", "-o", P("out"), P("absent")}, P("absent")},
      {{"decompress", "-o", P("out"), P("folder")}, P("folder")},
      {{"info", P("absent")}, P("absent")},
  };
  const auto before = Snapshot(dir_.Path());
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CliResult r = Cli(c.args, dir_.Path());
    EXPECT_EQ(r.Exit, 3);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find("'" + c.named + "'"), std::string::npos) << r.Err;
    EXPECT_EQ(Snapshot(dir_.Path()), before);
  }
}

TEST_F(CliTest, DamagedContainerExitsFourKeepingWhatWasDecoded) {
  if (FindCodecByName("lzw") == nullptr) GTEST_SKIP() << "no LZW codec in this program";
  // Codes 65 ('A'), 1000, 1023 (end): 1000 lies above the next dictionary code, 256.
  WriteFile(P("bad"), Hex("6C 7A 77 1A 00  10 7E 8F FC"));
  const CliResult r = Cli({"decompress", "-o", P("out"), P("bad")}, dir_.Path());
  EXPECT_EQ(r.Exit, 4);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
  EXPECT_NE(r.Err.find("damaged"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("'" + P("bad").string() + "'"), std::string::npos) << r.Err;
  EXPECT_EQ(ReadFile(P("out")), ToBytes("A"));
  EXPECT_FALSE(fs::exists(P("out.tmp")));
}

TEST_F(CliTest, HelpAndVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"compress", "--chain", "zip", "--help"}}) {
    const CliResult r = Cli(args, dir_.Path());
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(r.Err, "");
    for (const char* part :
         {"compress --chain LIST -o OUTPUT INPUT", "decompress -o OUTPUT INPUT", "info INPUT",
          "rle", "bac", "\n  0 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  130 "}) {
      EXPECT_NE(r.Out.find(part), std::string::npos) << part;
    }
  }
  for (const char* flag : {"--version", "-V"}) {
    const CliResult r = Cli({flag}, dir_.Path());
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(r.Err, "");
    const std::string prefix = "datacompressie-cli ";
    ASSERT_EQ(r.Out.rfind(prefix, 0), 0u) << r.Out;
    const std::string version = r.Out.substr(prefix.size());
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << r.Out;
    EXPECT_EQ(version.find_first_not_of("0123456789."), version.size() - 1) << r.Out;
    EXPECT_EQ(version.back(), '\n');
  }
}

// True while a hidden temporary of the output "out" exists in `dir`.
bool RunIsWriting(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".out.dc-", 0) == 0) return true;
  }
  return false;
}

// Starts a compression of a large sparse file and waits until it writes its first stage.
pid_t StartLongRun(const fs::path& dir, int stderrFd = -1) {
  SparseFile(dir / "zeros", 1ull << 30);
  const pid_t pid = Start({"compress", "--chain", "rle,rle,rle", "-o", dir / "out", dir / "zeros"},
                          dir, stderrFd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!RunIsWriting(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pid;
}

TEST_F(CliTest, InterruptOrTerminationCancelsTheRunAndCleansUp) {
  struct Case {
    int signal;
    int exit;
    std::string said;
  };
  for (const Case& c :
       std::vector<Case>{{SIGINT, 130, "interrupted"}, {SIGTERM, 143, "terminated"}}) {
    SCOPED_TRACE(c.said);
    const pid_t pid = StartLongRun(dir_.Path());
    ASSERT_TRUE(RunIsWriting(dir_.Path()));
    kill(pid, c.signal);
    const CliResult r = Finish(pid, dir_.Path());
    EXPECT_EQ(r.Exit, c.exit);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(OneErrorLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find(c.said), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(P("out")));
    EXPECT_FALSE(RunIsWriting(dir_.Path()));
  }
}

// On a terminal the bar goes to standard error and is wiped before the result line.
TEST_F(CliTest, ProgressBarOnlyOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  SparseFile(P("zeros"), 256ull << 20);
  const pid_t pid =
      Start({"compress", "--chain", "rle", "-o", P("out"), P("zeros")}, dir_.Path(), slave);
  close(slave);
  std::string screen;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // the program has ended and closed the terminal
      screen.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(master);
  const CliResult r = Finish(pid, dir_.Path());
  ASSERT_EQ(r.Exit, 0) << screen;
  EXPECT_EQ(r.Out, ResultLine(256ull << 20, fs::file_size(P("out"))));
  EXPECT_NE(screen.find("compress 1/1 RLE ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("%"), std::string::npos) << screen;
  const std::string wipe = "\r\033[K";
  ASSERT_GE(screen.size(), wipe.size());
  EXPECT_EQ(screen.substr(screen.size() - wipe.size()), wipe) << "the bar was left on screen";
}

}  // namespace
}  // namespace dc::test
