// End-to-end tests of datacompressie-cli on standard streams: pipes through every codec and a
// three-stage chain, filter mode, -c and -o -, FIFOs and /dev/stdin, stream runs that name
// nothing (kill -9 included), and no compressed data on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "pipeline/container.h"
#include "tests/support/cli_process.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

Bytes Sample() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + ": the quick brown fox\n";
  Bytes data = ToBytes(text);
  data.insert(data.end(), 3000, 'x');
  const Bytes noise = RandomBytes(5000, 3);
  data.insert(data.end(), noise.begin(), noise.end());
  const Bytes skewed = SkewedBytes(8000, 6, 5);
  data.insert(data.end(), skewed.begin(), skewed.end());
  return data;
}

// Files that this program leaves in a temporary folder.
std::vector<std::string> Leftovers(const fs::path& tmp) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename());
  return names;
}

TEST(CliStreams, ShellPipesRoundTripThroughEveryCodecAndAThreeStageChain) {
  TempDir dir;
  WriteFile(dir / "f", Sample());
  fs::create_directory(dir / "tmp");
  for (const std::string chain :
       {"rle", "lzw", "huf", "vbc", "ftt", "sw", "bac", "lzw,rle,huf", "bac,sw,ftt"}) {
    SCOPED_TRACE(chain);
    const CliResult r = RunShell("export TMPDIR=\"$PWD/tmp\"; cat f | $CLI compress -C " + chain +
                                     " | $CLI decompress | cmp - f && echo same",
                                 dir.Path());
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Out, "same\n") << r.Err;
    EXPECT_EQ(Leftovers(dir / "tmp"), std::vector<std::string>{}) << "a spool was left";
  }
}

TEST(CliStreams, FilterModeWritesTheSameBytesAsAFile) {
  TempDir dir;
  const Bytes data = Sample();
  WriteFile(dir / "f", data);
  const std::string container =
      Str(Compress(ContainerKind::Bac, Compress(ContainerKind::Lzw, data)));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool stdinGiven;
  };
  for (const Case& c : std::vector<Case>{
           {"no file named", {"compress", "--chain=lzw,bac"}, true},
           {"- as input", {"compress", "-Clzw,bac", "-"}, true},
           {"-c", {"compress", "-C", "lzw,bac", "-c", "f"}, false},
           {"--stdout", {"compress", "--chain", "2,7", "--stdout", "f"}, false},
           {"-o -", {"compress", "-C", "lzw,bac", "-o", "-", "f"}, false},
       }) {
    SCOPED_TRACE(c.what);
    const CliResult r = RunCli(c.args, dir.Path(),
                               c.stdinGiven ? std::optional<std::string>(Str(data)) : std::nullopt);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Out, container);
    // The result line goes to standard error when standard output carries the data.
    EXPECT_NE(r.Err.find("OldFsize=" + std::to_string(data.size())), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(dir / "-"));
    EXPECT_FALSE(fs::exists(dir / "f.dc"));
  }
  const CliResult back = RunCli({"decompress", "-q"}, dir.Path(), container);
  ASSERT_EQ(back.Exit, 0) << back.Err;
  EXPECT_EQ(back.Out, Str(data));
  EXPECT_EQ(back.Err, "");
}

// A pipe is read as it arrives: no false "not a compressed file", and the codecs that read
// their input twice get all of it.
TEST(CliStreams, FifosAndDevStdinAreReadAsTheyArrive) {
  TempDir dir;
  const Bytes data = Sample();
  WriteFile(dir / "f", data);
  const std::string container = Str(Compress(ContainerKind::Huf, data));
  WriteFile(dir / "f.dc", ToBytes(container));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread feeder([&] {
    const int fd = ::open((dir / "fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::size_t at = 0;
    while (at < container.size()) {
      const ssize_t put = ::write(fd, container.data() + at, container.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
  const CliResult fromFifo = RunCli({"decompress", "-c", "fifo"}, dir.Path());
  feeder.join();
  EXPECT_EQ(fromFifo.Exit, 0) << fromFifo.Err;
  EXPECT_EQ(fromFifo.Out, Str(data));

  const CliResult viaDevStdin = RunCli({"decompress", "-c", "/dev/stdin"}, dir.Path(), container);
  EXPECT_EQ(viaDevStdin.Exit, 0) << viaDevStdin.Err;
  EXPECT_EQ(viaDevStdin.Out, Str(data));

  const CliResult tested = RunCli({"test", "-"}, dir.Path(), container);
  EXPECT_EQ(tested.Exit, 0) << tested.Err;
  EXPECT_NE(tested.Out.find("stdin: ok, 1 layer"), std::string::npos) << tested.Out;

  const CliResult plain = RunCli({"decompress"}, dir.Path(), Str(data));
  EXPECT_EQ(plain.Exit, 2);
  EXPECT_NE(plain.Err.find("'stdin' is not a compressed file"), std::string::npos) << plain.Err;
}

// A stream run names nothing: not while it waits for its input, not when it must hold more
// than its memory budget, and nothing is left when it is killed outright at any moment.
TEST(CliStreams, StreamRunsNameNothingEvenWhenKilled) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  WriteFile(dir / "f", Sample());
  const CliResult waiting = RunShell(
      "export TMPDIR=\"$PWD/tmp\"; (head -c 1000 f; sleep 1; cat f) | $CLI > out & "
      "sleep 0.5; ls -A tmp | wc -l; wait; ls -A tmp | wc -l; $CLI -d < out > back; (head -c 1000 "
      "f; cat f) | cmp - back && echo same",
      dir.Path());
  EXPECT_EQ(waiting.Exit, 0) << waiting.Err;
  EXPECT_EQ(waiting.Out, "0\n0\nsame\n") << waiting.Err;

  Bytes big;
  for (int i = 0; i < 16; ++i) {
    const Bytes part = i % 2 ? RandomBytes(1u << 20, i) : SkewedBytes(2u << 20, 40, i);
    big.insert(big.end(), part.begin(), part.end());
  }
  WriteFile(dir / "big", big);
  // A budget of 4 MiB: HUF holds its whole input and BAC its whole output, beyond it in files.
  const CliResult killed = RunShell(
      "export TMPDIR=\"$PWD/tmp\" DATACOMPRESSIE_MEMORY=4M; "
      "$CLI -q -C lzw,vbc,bac < big > big.dc || exit 9; "
      "for form in '-C lzw,vbc,bac' '-C huf,rle' '-d' '-t'; do for i in 1 2 3 4 5; do "
      "  src=big; case $form in -d|-t) src=big.dc;; esac; "
      "  d=$(awk -v i=$i 'BEGIN { srand(); printf \"%.3f\", (rand() + i - 1) * 0.3 }'); "
      "  cat $src | $CLI $form > out 2>/dev/null & pid=$!; "
      "  sleep $d; kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; "
      "  echo \"$form $(ls -A tmp | wc -l) $(ls -A | grep -c -v -x -e big -e big.dc -e out "
      "-e tmp -e f -e back)\"; "
      "done; done",
      dir.Path());
  ASSERT_EQ(killed.Exit, 0) << killed.Err;
  std::istringstream lines(killed.Out);
  int rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) {
    EXPECT_EQ(line.substr(line.size() - 4), " 0 0") << line << " (files in $TMPDIR, beside)";
  }
  EXPECT_EQ(rows, 20) << killed.Out << killed.Err;
}

// The ceiling on what a decompression unpacks holds on standard input as on a file, and the
// message says what became of the bytes: nothing written, or exactly the bytes that went out.
// (The growing container is this program's own output and stays below its default ceiling, so
// it meets a limit that --max-output sets; its innermost zeros may go out before the limit.)
TEST(CliStreams, TheUnpackingCeilingHoldsOnStreamsAndTellsWhatWentOut) {
  TempDir dir;
  fs::copy_file(fs::path(DC_SOURCE_DIR) / "tests" / "fixtures" / "growing-sw.bin", dir / "g.dc");
  Bytes big;
  while (big.size() < (3u << 20)) {
    const Bytes part = Sample();
    big.insert(big.end(), part.begin(), part.end());
  }
  WriteFile(dir / "big.dc", Compress(ContainerKind::Rle, big));
  const std::string ceiling = "would unpack to more than 64.0 MiB, the limit set by --max-output";
  const std::string given = "would unpack to more than 1.0 MiB, the limit set by --max-output";
  const struct {
    const char* line;
    std::string said;  // after "datacompressie-cli: stopped: "; <N>: the bytes in out
  } cases[] = {
      {"$CLI -d --max-output 64M < g.dc > out",
       "'stdin' " + ceiling + "; the first <N> bytes went to 'stdout'"},
      {"cat g.dc | $CLI -d --max-output 64M > out",
       "'stdin' " + ceiling + "; the first <N> bytes went to 'stdout'"},
      {"$CLI -d --max-output 1M < g.dc > out", "'stdin' " + given + "; nothing was written"},
      {"$CLI -d --max-output 1M < big.dc > out",
       "'stdin' " + given + "; the first <N> bytes went to 'stdout'"},
      {"$CLI -d --max-output 1M -c big.dc > out",
       "'big.dc' " + given + "; the first <N> bytes went to 'stdout'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CliResult r = RunShell(c.line, dir.Path());
    EXPECT_EQ(r.Exit, 3) << r.Err;
    const auto sent = fs::file_size(dir / "out");
    std::string said = c.said;
    const auto n = said.find("<N>");
    if (n == std::string::npos) {
      EXPECT_EQ(sent, 0u);
    } else if (sent > 0) {
      said.replace(n, 3, std::to_string(sent));
    } else {  // the ceiling was passed before the first bytes went out
      said = said.substr(0, said.find("; the first")) + "; nothing was written";
    }
    EXPECT_EQ(r.Err, "datacompressie-cli: stopped: " + said + "\n");
    fs::remove(dir / "out");
    std::vector<std::string> left = Leftovers(dir.Path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.dc", "g.dc"})) << "a temporary was left";
  }
}

TEST(CliStreams, CompressedDataIsNotWrittenToATerminal) {
  TempDir dir;
  WriteFile(dir / "f", Sample());
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string tty = ttyname(slave);
  const CliResult refused = RunShell("$CLI compress -c f > " + tty + "; echo exit=$?", dir.Path());
  EXPECT_EQ(refused.Out, "exit=2\n");
  EXPECT_NE(refused.Err.find("refusing to write compressed data to a terminal"), std::string::npos)
      << refused.Err;
  // Decompressed data may go to a terminal.
  WriteFile(dir / "t.dc", Compress(ContainerKind::Rle, ToBytes("hello\n")));
  const CliResult shown =
      RunShell("$CLI decompress -q -c t.dc > " + tty + "; echo exit=$?", dir.Path());
  EXPECT_EQ(shown.Out, "exit=0\n") << shown.Err;
  close(slave);
  close(master);
}

}  // namespace
}  // namespace dc::test
