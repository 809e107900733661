// A run never loses a user's file: names beside the target, what stands at the target, failing
// and cancelled runs, concurrent runs, signals and SIGKILL, inputs that are not regular files or
// change while read, the result's attributes, and what is checked before a codec runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/container.h"
#include "tests/support/fake_window.h"
#include "tests/support/process.h"
#include "tests/support/run_fixture.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names in `folder` that the user did not put there and that are not the run's hidden
// temporaries for the target `targetName` (".NAME.dc-XXXXXX").
std::set<std::string> Strays(const fs::path& folder, const std::set<std::string>& expected,
                             const std::string& targetName) {
  std::set<std::string> strays;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (expected.count(name)) continue;
    const std::string prefix = "." + targetName + ".dc-";
    if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6) continue;
    strays.insert(name);
  }
  return strays;
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

// Mixed data that every codec of a chain has work with: text, runs, noise and skewed bytes.
Bytes MixedData(std::size_t size, std::uint32_t seed) {
  Bytes data;
  data.reserve(size);
  std::uint32_t part = 0;
  while (data.size() < size) {
    Bytes piece;
    switch (part++ % 4) {
      case 0:
        for (int i = 0; i < 2000; ++i) {
          const std::string line = "regel " + std::to_string(i * seed) + " van de tekst\n";
          piece.insert(piece.end(), line.begin(), line.end());
        }
        break;
      case 1:
        piece.assign(30000, static_cast<std::uint8_t>(seed));
        break;
      case 2:
        piece = RandomBytes(40000, seed + part);
        break;
      default:
        piece = SkewedBytes(60000, 12, seed + part);
        break;
    }
    piece.resize(std::min(piece.size(), size - data.size()));
    data.insert(data.end(), piece.begin(), piece.end());
  }
  return data;
}

// Decompresses `packed` with the pipeline; the restored bytes, or nothing when the run failed.
std::optional<Bytes> Unpack(const fs::path& packed, const fs::path& folder) {
  const fs::path restored = folder / "unpacked-check";
  const RunOutcome outcome = RunPipeline(packed, restored, "");
  if (outcome.Status != RunStatus::Done) return std::nullopt;
  Bytes bytes = ReadFile(restored);
  fs::remove(restored);
  return bytes;
}

class SafeRun : public RunFixture {
 protected:
  TempDir logs_;
};

// A file that happens to bear the name "OUTPUT.tmp" is the user's: no run touches it.
TEST_F(SafeRun, AFileNamedLikeTheOldTemporaryIsLeftAlone) {
  const Bytes data = MixedData(50000, 3);
  WriteFile(P("plain"), data);
  const Bytes mine = ToBytes("the user's own file");
  const struct {
    const char* name;
    const char* input;
    std::string chain;
  } cases[] = {
      {"one stage", "plain", "1"},
      {"three stages", "plain", "143"},
      {"one layer", "one-layer", ""},
      {"three layers", "three-layers", ""},
  };
  ASSERT_EQ(RunPipeline(P("plain"), P("one-layer"), "4").Status, RunStatus::Done);
  ASSERT_EQ(RunPipeline(P("plain"), P("three-layers"), "721").Status, RunStatus::Done);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("out.tmp"), mine);
    const RunOutcome outcome = RunPipeline(P(c.input), P("out"), c.chain);
    ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
    EXPECT_EQ(ReadFile(P("out.tmp")), mine);
    if (c.chain.empty()) {
      EXPECT_EQ(ReadFile(P("out")), data);
    }
    EXPECT_EQ(Strays(dir_.Path(), {"plain", "one-layer", "three-layers", "out", "out.tmp"}, "out"),
              std::set<std::string>{});
    EXPECT_EQ(Names(dir_.Path()).size(), 5u) << "a temporary was left";
    fs::remove(P("out"));
  }
}

// Links at the target are replaced as names; what they lead to is never written.
TEST_F(SafeRun, LinksAtTheTargetAreReplacedNotWrittenThrough) {
  const Bytes data = MixedData(60000, 5);
  WriteFile(P("in"), data);
  const Bytes other = ToBytes("another file that the link leads to");
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"symbolic link to a file",
       [&] {
         WriteFile(P("other"), other);
         fs::create_symlink(P("other"), P("out"));
       }},
      {"dangling symbolic link", [&] { fs::create_symlink(P("other"), P("out")); }},
      {"hard link",
       [&] {
         WriteFile(P("other"), other);
         fs::create_hard_link(P("other"), P("out"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const bool hadOther = fs::exists(P("other"));
    const RunOutcome outcome = RunPipeline(P("in"), P("out"), "14");
    ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
    EXPECT_FALSE(fs::is_symlink(P("out")));
    EXPECT_EQ(Unpack(P("out"), logs_.Path()), data);
    if (hadOther) {
      EXPECT_EQ(ReadFile(P("other")), other);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(P("other"))));
    }
    std::set<std::string> expected{"in", "out"};
    if (hadOther) expected.insert("other");
    EXPECT_EQ(Names(dir_.Path()), expected);
    fs::remove(P("out"));
    fs::remove(P("other"));
  }
}

// What is not a regular file (or a link to one) at the target is refused before anything is
// written, with a message naming it, and stays as it was.
TEST_F(SafeRun, TargetsThatAreNotFilesAreRefusedUntouched) {
  WriteFile(P("in"), MixedData(20000, 7));
  const bool canMknod = ::mknod(P("probe-node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (canMknod) fs::remove(P("probe-node"));
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here
    fs::file_type kind;          // what must still stand at the target afterwards
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a directory", [&] { return fs::create_directory(P("out")); }, fs::file_type::directory,
       "is a directory"},
      {"a named pipe", [&] { return ::mkfifo(P("out").c_str(), 0600) == 0; }, fs::file_type::fifo,
       "named pipe"},
      {"a socket",
       [&] {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = P("out").string();
         if (path.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(s);
         return bound;
       },
       fs::file_type::socket, "socket"},
      {"a device node",
       [&] { return canMknod && ::mknod(P("out").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       fs::file_type::character, "character device"},
      {"a symbolic link to a device",
       [&] {
         fs::create_symlink("/dev/null", P("out"));
         return true;
       },
       fs::file_type::symlink, "symbolic link to a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) {
      std::printf("[ SKIPPED  ] target that is %s: cannot make one here (mknod needs root)\n",
                  c.name);
      continue;
    }
    FakeWindow window({"1_RLE", "4_VBC"});
    const RunOutcome outcome = RunPipeline(P("in"), P("out"), "", &window);
    EXPECT_EQ(outcome.Status, RunStatus::Refused) << outcome.Message;
    EXPECT_NE(outcome.Message.find("'" + P("out").string() + "'"), std::string::npos)
        << outcome.Message;
    EXPECT_NE(outcome.Message.find(c.why), std::string::npos) << outcome.Message;
    EXPECT_EQ(fs::symlink_status(P("out")).type(), c.kind);
    EXPECT_EQ(window.Chain().size(), 2u) << "a stage ran";
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"in", "out"}));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    fs::remove_all(P("out"));
  }
}

// A run that fails or is cancelled leaves an existing target exactly as it was; a damaged
// container hands over what was decoded before the damage, and says so.
TEST_F(SafeRun, AnExistingTargetSurvivesFailureAndCancel) {
  const Bytes data = RandomBytes(300000, 9);
  WriteFile(P("in"), data);
  const Bytes old = ToBytes("the earlier result, which must survive");
  const struct {
    const char* name;
    std::int64_t writeBudget;  // -1: none
    int cancelAtStage;         // 0: none
    RunStatus status;
  } cases[] = {
      {"disk full while the result is written", 1000, 0, RunStatus::IoFailed},
      {"cancelled while the stages run", -1, 1, RunStatus::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("out"), old);
    FakeWindow window({"1_RLE", "1_RLE", "4_VBC"});
    WindowOperations ops = window.Ops();
    int stage = 0;
    ops.SetButton1Enabled = [&](bool) {
      if (++stage == c.cancelAtStage) platform::RequestCancel();
    };
    SourceFile.Input.reset();
    DetectContainer(SourceFile, P("in"));
    TargetPath = P("out");
    if (c.writeBudget >= 0) platform::testing::FailWritesAfter(c.writeBudget);
    const RunOutcome outcome = PipelineWorker(ops);
    platform::testing::ClearWriteFailure();
    platform::ClearCancel();
    EXPECT_EQ(outcome.Status, c.status) << outcome.Message;
    EXPECT_EQ(ReadFile(P("out")), old);
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"in", "out"}));
  }

  // LZW codes 65 ('A'), 1000, 1023: 1000 lies above the next dictionary code.
  const Bytes damaged = Hex("6C 7A 77 1A 00  10 7E 8F FC");
  const struct {
    const char* name;
    Bytes file;
  } damagedCases[] = {
      {"damaged outer layer", damaged},
      {"damaged inner layer", Compress(ContainerKind::Rle, damaged)},
  };
  for (const auto& c : damagedCases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("bad"), c.file);
    WriteFile(P("out"), old);
    const RunOutcome outcome = RunPipeline(P("bad"), P("out"), "");
    EXPECT_EQ(outcome.Status, RunStatus::Damaged) << outcome.Message;
    EXPECT_NE(outcome.Message.find("the bytes decoded before the damage are in '" +
                                   P("out").string() + "'"),
              std::string::npos)
        << outcome.Message;
    EXPECT_EQ(ReadFile(P("out")), ToBytes("A"));
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"in", "bad", "out"}));
  }
}

// Two runs at once to one target: whichever ends last, the target is one whole result.
TEST_F(SafeRun, ConcurrentRunsToOneTargetLeaveOneWholeResult) {
  const Bytes first = MixedData(3 << 20, 11);
  const Bytes second = MixedData(3 << 20, 12);
  WriteFile(P("first"), first);
  WriteFile(P("second"), second);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t a = StartCli(
        {"compress", "-f", "--chain", "rle,vbc,bac", "-o", P("out"), P("first")}, logs_.Path());
    const pid_t b = StartCli(
        {"compress", "-f", "--chain", "rle,vbc,bac", "-o", P("out"), P("second")}, logs_.Path());
    const ProcessResult ra = FinishCli(a, logs_.Path());
    const ProcessResult rb = FinishCli(b, logs_.Path());
    EXPECT_EQ(ra.Exit, 0) << ra.Err;
    EXPECT_EQ(rb.Exit, 0) << rb.Err;
    const std::optional<Bytes> back = Unpack(P("out"), logs_.Path());
    ASSERT_TRUE(back.has_value()) << "the target does not decompress";
    EXPECT_TRUE(*back == first || *back == second) << "the target is neither input";
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"first", "second", "out"}));
    fs::remove(P("out"));
  }
}

// Signals that end a run on the command line: the run cancels, cleans up and exits; a second
// signal during the clean-up does not stop it.
TEST_F(SafeRun, SignalsCancelTheCommandLineRunCleanly) {
  WriteFile(P("in"), MixedData(24 << 20, 13));
  const Bytes old = ToBytes("earlier output");
  const struct {
    const char* name;
    std::vector<int> signals;
  } cases[] = {
      {"SIGHUP", {SIGHUP}},
      {"SIGTERM", {SIGTERM}},
      {"SIGPIPE", {SIGPIPE}},
      {"SIGINT twice", {SIGINT, SIGINT}},
      {"SIGTERM then SIGINT", {SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("out"), old);
    const std::set<std::string> before = Names(dir_.Path());
    const pid_t pid = StartCli(
        {"compress", "-f", "--chain", "rle,vbc,bac", "-o", P("out"), P("in")}, logs_.Path());
    // Wait until the run writes something, then signal it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Names(dir_.Path()) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(30ms);
    for (int s : c.signals) ::kill(pid, s);
    const ProcessResult r = FinishCli(pid, logs_.Path(), 60);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_GT(r.Exit, 0) << "ended by a signal instead of cleaning up: " << -r.Exit;
    EXPECT_EQ(ReadFile(P("out")), old);
    EXPECT_EQ(Names(dir_.Path()), before);
  }
}

// SIGKILL can stop the program anywhere: what may be left is its hidden temporaries, never a
// partial file under the target's name.
TEST_F(SafeRun, SigkillLeavesNoPartialTarget) {
  const Bytes data = MixedData(32 << 20, 17);
  WriteFile(P("in"), data);
  const std::vector<std::string> compress = {"compress", "-f",     "--chain", "rle,vbc,bac",
                                             "-o",       P("out"), P("in")};
  const std::vector<std::string> decompress = {"decompress", "-f", "-o", P("out"), P("packed")};
  // How long a whole run of each kind takes here, to spread the kills over it: the faster of
  // two, so that a slow first run on a busy machine does not put every kill after the end.
  const auto timed = [&](const std::vector<std::string>& args) {
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 2; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const ProcessResult whole = RunCli(args, logs_.Path());
      fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
      EXPECT_EQ(whole.Exit, 0) << whole.Err;
    }
    return fastest;
  };
  const auto packing = timed(compress);
  fs::rename(P("out"), P("packed"));
  const auto unpacking = timed(decompress);
  fs::remove(P("out"));
  ASSERT_FALSE(HasFailure());
  const Bytes old = ToBytes("the earlier result");
  int temporariesLeft = 0;
  for (int moment = 0; moment < 8; ++moment) {
    for (const bool earlier : {false, true}) {
      const bool unpack = moment % 2 == 1;
      SCOPED_TRACE("kill at " + std::to_string(moment) + "/8 of a " +
                   (unpack ? "decompression" : "compression") +
                   (earlier ? ", earlier file at the target" : ""));
      if (earlier) WriteFile(P("out"), old);
      const pid_t pid = StartCli(unpack ? decompress : compress, logs_.Path());
      const auto took = unpack ? unpacking : packing;
      std::this_thread::sleep_for(took * moment / 8 + std::chrono::milliseconds(3 * moment));
      ::kill(pid, SIGKILL);
      FinishCli(pid, logs_.Path());
      // The target is absent or the earlier file, or, when the run got to its end before the
      // kill, the whole result.
      if (fs::exists(fs::symlink_status(P("out"))) && !(earlier && ReadFile(P("out")) == old)) {
        EXPECT_EQ(
            unpack ? std::optional<Bytes>(ReadFile(P("out"))) : Unpack(P("out"), logs_.Path()),
            data);
      }
      EXPECT_EQ(Strays(dir_.Path(), {"in", "packed", "out"}, "out"), std::set<std::string>{});
      for (const auto& e : fs::directory_iterator(dir_.Path())) {
        const std::string name = e.path().filename();
        if (name == "in" || name == "packed") continue;
        if (name != "out") ++temporariesLeft;
        fs::remove(e.path());
      }
    }
  }
  EXPECT_GT(temporariesLeft, 0) << "no kill came while a run was writing";
}

// Inputs that are not regular files are refused at once; opening one never blocks.
TEST_F(SafeRun, InputsThatAreNotFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  fs::create_directory(P("folder"));
  const struct {
    const char* name;
    fs::path path;
    const char* why;
  } cases[] = {
      {"a named pipe with no writer", P("fifo"), "named pipe"},
      {"a character device", "/dev/zero", "character device"},
      {"a directory", P("folder"), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Detection, as File > Open does it, on a thread of its own; if it blocks, a writer that
    // opens the pipe sets it free and the test fails.
    SourceFileRecord record;
    auto detect = std::async(std::launch::async, [&] { return DetectContainer(record, c.path); });
    if (detect.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "opening " << c.path << " blocked";
      const int unblock = ::open(P("fifo").c_str(), O_WRONLY | O_NONBLOCK);
      detect.wait();
      if (unblock >= 0) ::close(unblock);
    }
    EXPECT_FALSE(detect.get());
    EXPECT_FALSE(record.Input);

    // The command line reads a named pipe as a stream, as it reads its standard input (it waits
    // for a writer like any reader of a pipe); a device or a folder it refuses at once.
    if (c.path == P("fifo")) continue;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", c.path},
          {"decompress", "-f", "-o", P("out"), c.path},
          {"compress", "-f", "--chain", "rle", "-o", P("out"), c.path}}) {
      const ProcessResult r = RunCli(args, logs_.Path(), 10);
      EXPECT_FALSE(r.TimedOut) << args[0] << " blocked";
      EXPECT_TRUE(r.Exit == 2 || r.Exit == 3) << args[0] << ": " << r.Err;
      EXPECT_NE(r.Err.find("'" + c.path.string() + "'"), std::string::npos) << r.Err;
    }
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"fifo", "folder"}));
  }
}

// An input that changes while the run reads it ends the run as failed, with nothing left.
TEST_F(SafeRun, AnInputThatChangesWhileReadFailsTheRun) {
  const Bytes data = MixedData(400000, 19);
  const Bytes old = ToBytes("earlier output");
  auto shrink = [&](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  auto grow = [&](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 1000); };
  auto rewrite = [&](const fs::path& p) {
    Bytes same = ReadFile(p);
    same[same.size() / 2] ^= 0xFF;
    WriteFile(p, same);
    const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), later, 0);
  };
  const struct {
    const char* name;
    bool container;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"plain file shrinks", false, shrink},
      {"plain file grows", false, grow},
      {"plain file rewritten, same size", false, rewrite},
      {"container shrinks", true, shrink},
  };
  WriteFile(P("plain"), data);
  ASSERT_EQ(RunPipeline(P("plain"), P("packed"), "14").Status, RunStatus::Done);
  const Bytes packed = ReadFile(P("packed"));
  fs::remove(P("plain"));
  fs::remove(P("packed"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("in"), c.container ? packed : data);
    WriteFile(P("out"), old);
    FakeWindow window({"1_RLE", "4_VBC"});
    WindowOperations ops = window.Ops();
    bool changed = false;
    ops.SetButton1Enabled = [&](bool) {
      if (!changed) c.change(P("in"));
      changed = true;
    };
    SourceFile.Input.reset();
    DetectContainer(SourceFile, P("in"));
    TargetPath = P("out");
    const RunOutcome outcome = PipelineWorker(ops);
    EXPECT_EQ(outcome.Status, RunStatus::IoFailed) << outcome.Message;
    EXPECT_NE(outcome.Message.find("'" + P("in").string() + "' changed while it was read"),
              std::string::npos)
        << outcome.Message;
    EXPECT_EQ(ReadFile(P("out")), old);
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"in", "out"}));
  }
}

// The result carries the input's permission bits and modification time, both ways.
TEST_F(SafeRun, TheResultTakesTheInputsModeAndTime) {
  const mode_t saved = ::umask(022);
  const Bytes data = MixedData(30000, 23);
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    WriteFile(P("in"), data);
    fs::permissions(P("in"), static_cast<fs::perms>(mode));
    const timespec when[2] = {{0, UTIME_OMIT}, {1500000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("in").c_str(), when, 0), 0);
    ASSERT_EQ(RunPipeline(P("in"), P("packed"), "12").Status, RunStatus::Done);
    // The unpacked file takes the container's mode and time, which are the original's.
    ASSERT_EQ(RunPipeline(P("packed"), P("back"), "").Status, RunStatus::Done);
    for (const char* name : {"packed", "back"}) {
      struct stat st {};
      ASSERT_EQ(::stat(P(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
      EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << name;
      EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << name;
    }
    for (const char* name : {"in", "packed", "back"}) fs::remove(P(name));
  }
  ::umask(saved);
}

// The old size of a decompression is the size of the opened container.
TEST_F(SafeRun, TheOldSizeIsTheOpenedFilesSize) {
  WriteFile(P("in"), Hex("72 6C 65 1A 00"));  // an RLE container of nothing
  FakeWindow window;
  const RunOutcome outcome = RunPipeline(P("in"), P("out"), "", &window);
  ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
  EXPECT_EQ(window.Messages(),
            std::vector<std::string>{"Resultaat: OldFsize=5 , NewFsize=0 , Ratio=0.000000%"});
  EXPECT_EQ(OldFsize, 5u);
}

// Whatever can be known before the first stage is checked before it; names of any length that
// the folder takes work, the old temporary's name plays no part.
TEST_F(SafeRun, TargetNamesAndFoldersAreCheckedBeforeAnyStage) {
  const Bytes data = MixedData(100000, 29);
  WriteFile(P("in"), data);
  const long nameMax = ::pathconf(dir_.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 10);
  const std::string longest(static_cast<std::size_t>(nameMax), 'n');
  const struct {
    const char* name;
    std::string target;
    std::function<void()> prepare;
    bool succeeds;
    const char* why;
  } cases[] = {
      {"the longest name the folder takes", longest, [] {}, true, ""},
      {"a folder at the old temporary's name", "out",
       [&] {
         fs::create_directory(P("out.tmp"));
         WriteFile(P("out.tmp") / "keep", {});
       },
       true, ""},
      {"a name one longer than the folder takes", longest + "n", [] {}, false,
       "File name too long"},
      {"a folder that does not exist", "missing/out", [] {}, false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::set<std::string> before = Names(dir_.Path());
    FakeWindow window({"1_RLE", "4_VBC"});
    const RunOutcome outcome = RunPipeline(P("in"), P(c.target), "", &window);
    if (c.succeeds) {
      ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
      EXPECT_EQ(Unpack(P(c.target), logs_.Path()), data);
      fs::remove(P(c.target));
    } else {
      EXPECT_NE(outcome.Status, RunStatus::Done);
      EXPECT_NE(outcome.Message.find(c.why), std::string::npos) << outcome.Message;
      EXPECT_EQ(window.Button1Changes(), 0) << "a stage started before the failure";
    }
    EXPECT_EQ(Names(dir_.Path()), before);
    fs::remove_all(P("out.tmp"));
  }
}

// A folder where this user cannot create files is found before the first stage. As root, the
// run takes place in a child process that gives up root first.
TEST_F(SafeRun, AFolderWithoutWriteAccessIsFoundBeforeAnyStage) {
  fs::permissions(dir_.Path(), static_cast<fs::perms>(0755));
  WriteFile(P("in"), MixedData(100000, 31));
  fs::permissions(P("in"), static_cast<fs::perms>(0644));
  fs::create_directory(P("locked"));
  fs::permissions(P("locked"), static_cast<fs::perms>(0555));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    FakeWindow window({"1_RLE", "4_VBC"});
    const RunOutcome outcome = RunPipeline(P("in"), P("locked") / "out", "", &window);
    const int stages = window.Button1Changes();
    const bool ok = outcome.Status == RunStatus::IoFailed && stages == 0 &&
                    outcome.Message.find("Permission denied") != std::string::npos;
    if (!ok) std::fprintf(stderr, "stages %d: %s\n", stages, outcome.Message.c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(P("locked")));
}

}  // namespace
}  // namespace dc::test
