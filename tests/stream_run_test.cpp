// Runs over streams: input fed through a pipe as it arrives, the result read from a pipe, within
// a memory budget, with the temporary folder's file system made to look nearly full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "pipeline/stages.h"
#include "pipeline/stream_run.h"
#include "platform/descriptor.h"
#include "platform/free_space.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

struct PipeRun {
  StreamRunOutcome Outcome;
  Bytes Out;
};

// With `inputFile`, the input is that file instead of the bytes through a pipe.
PipeRun RunThroughPipes(const Bytes& input, bool compress, const std::string& chain = "",
                        const fs::path& inputFile = {}) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t put =
          ::write(in[1], input.data() + at, std::min<std::size_t>(65536, input.size() - at));
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(in[1]);
  });
  PipeRun run;
  std::thread reader([&] {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      run.Out.insert(run.Out.end(), buffer, buffer + got);
    }
  });
  StreamRunRequest request;
  request.InputFd = inputFile.empty() ? in[0] : -1;
  request.InputPath = inputFile;
  request.InputName = inputFile.empty() ? "stdin" : inputFile.filename().string();
  request.OutputFd = out[1];
  request.OutputName = "stdout";
  request.Compress = compress;
  for (const char c : chain) {
    if (c != ',') request.Chain.push_back(FindCodecByDigit(c));
  }
  CodecContext context;
  request.Context = &context;
  WindowOperations ops;
  ops.SetProgressMax = [](std::int64_t) {};
  ops.SetProgressPosition = [](std::int64_t) {};
  run.Outcome = RunStreams(request, ops);
  ::close(out[1]);
  ::close(in[0]);
  writer.join();
  reader.join();
  ::close(out[0]);
  return run;
}

// Text, noise and runs: every codec has something to do.
Bytes Mixed(std::size_t size) {
  Bytes data;
  std::string text;
  for (int i = 0; text.size() < size / 2; ++i) text += "line " + std::to_string(i) + " of it\n";
  data = ToBytes(text.substr(0, size / 2));
  const Bytes noise = RandomBytes(size / 4, 7);
  data.insert(data.end(), noise.begin(), noise.end());
  data.resize(size, 'z');
  return data;
}

// The temporary folder is a fresh one, and its file system says it has exactly its reserve
// left (64 MiB in all, 16 MiB free): any byte spilled there is refused.
class StreamRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    platform::testing::SetSpaceProbe({});
    SetRunMemoryBudget(std::nullopt);
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  void PretendFree(std::uint64_t available) {
    platform::testing::SetSpaceProbe([available](int, platform::SpaceFigures& f) {
      f.Total = std::uint64_t{64} << 20;
      f.Available = available;
      return true;
    });
  }
  bool TmpEmpty() const { return fs::is_empty(dir_ / "tmp"); }
  TempDir dir_;
  std::optional<std::string> oldTmp_;
};

TEST_F(StreamRun, ThreeStagesThroughPipesNeedNoRoomInTheTemporaryFolder) {
  const Bytes data = Mixed(24u << 20);
  PretendFree(std::uint64_t{16} << 20);
  // BAC settles its header at the end: its whole output is held, here within the budget.
  SetRunMemoryBudget(std::uint64_t{96} << 20);
  const PipeRun packed = RunThroughPipes(data, true, "2,4,7");
  ASSERT_EQ(packed.Outcome.Status, RunStatus::Done) << packed.Outcome.Message;
  EXPECT_EQ(packed.Out, Compress(ContainerKind::Bac,
                                 Compress(ContainerKind::Vbc, Compress(ContainerKind::Lzw, data))));
  EXPECT_LE(packed.Outcome.PeakMemory, std::uint64_t{96} << 20);
  EXPECT_EQ(packed.Outcome.OldSize, data.size());
  EXPECT_EQ(packed.Outcome.NewSize, packed.Out.size());
  EXPECT_TRUE(TmpEmpty());

  // The decoders stream: a budget of a few chunks for each of the four spools does.
  SetRunMemoryBudget(std::uint64_t{32} << 20);
  const PipeRun unpacked = RunThroughPipes(packed.Out, false);
  ASSERT_EQ(unpacked.Outcome.Status, RunStatus::Done) << unpacked.Outcome.Message;
  EXPECT_EQ(unpacked.Out, data);
  EXPECT_EQ(unpacked.Outcome.Layers, 3);
  EXPECT_LE(unpacked.Outcome.PeakMemory, std::uint64_t{32} << 20);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(StreamRun, WhatMustBeHeldBeyondTheBudgetSpillsWithoutANameOrStopsAtTheReserve) {
  const Bytes data = Mixed(12u << 20);
  // HUF counts its input first: standard input is held whole, beyond 2 MiB in an unnamed file.
  PretendFree(std::uint64_t{1} << 30);
  SetRunMemoryBudget(std::uint64_t{2} << 20);
  const PipeRun huf = RunThroughPipes(data, true, "3");
  ASSERT_EQ(huf.Outcome.Status, RunStatus::Done) << huf.Outcome.Message;
  EXPECT_EQ(huf.Out, Compress(ContainerKind::Huf, data));
  EXPECT_GT(huf.Outcome.SpilledBytes, 0u);
  EXPECT_TRUE(TmpEmpty());

  // With no room above the reserve, the run that must spill stops and says where: BAC's
  // output, held whole, is larger than the budget.
  PretendFree(std::uint64_t{16} << 20);
  SetRunMemoryBudget(std::uint64_t{4} << 20);
  const PipeRun full = RunThroughPipes(data, true, "2,4,7");
  EXPECT_EQ(full.Outcome.Status, RunStatus::IoFailed);
  EXPECT_NE(full.Outcome.Message.find("stopped: an intermediate result of 'stdin' would leave "
                                      "less than 16.0 MiB free on"),
            std::string::npos)
      << full.Outcome.Message;
  EXPECT_TRUE(TmpEmpty());
  // One that need not spill still runs.
  SetRunMemoryBudget(std::uint64_t{16} << 20);
  const PipeRun lzw = RunThroughPipes(data, true, "2");
  ASSERT_EQ(lzw.Outcome.Status, RunStatus::Done) << lzw.Outcome.Message;
  EXPECT_EQ(lzw.Out, Compress(ContainerKind::Lzw, data));
}

TEST_F(StreamRun, RefusesWhatIsNotCompressedAndReportsDamage) {
  const PipeRun plain = RunThroughPipes(ToBytes("plain text"), false);
  EXPECT_EQ(plain.Outcome.Status, RunStatus::Refused);
  EXPECT_EQ(plain.Outcome.Message,
            "'stdin' is not a compressed file (it begins with no known tag)");
  EXPECT_TRUE(plain.Out.empty());

  // Codes 65 ('A'), 1000, 1023 (end): 1000 lies above the next dictionary code, 256.
  const PipeRun damaged = RunThroughPipes(Hex("6C 7A 77 1A 00  10 7E 8F FC"), false);
  EXPECT_EQ(damaged.Outcome.Status, RunStatus::Damaged);
  EXPECT_NE(damaged.Outcome.Message.find("damaged container 'stdin' (layer 1, LZW)"),
            std::string::npos)
      << damaged.Outcome.Message;
  EXPECT_EQ(damaged.Out, ToBytes("A"));
}

// Damage in the outer layer of a stream: a stream can be neither read again nor taken back, so
// the inner layers unpack what came before the damage, whether it shows before they begin (a
// short cut) or after, and the run reports the damage, never a cancel or a failed write.
TEST_F(StreamRun, DamageInAnOuterLayerIsDamageOnStreamsAndTheStartOfTheOriginalGoesOut) {
  const Bytes data = Mixed(std::size_t{8} << 20);
  const PipeRun packed = RunThroughPipes(data, true, "1,4,7");  // rle, vbc, bac
  ASSERT_EQ(packed.Outcome.Status, RunStatus::Done) << packed.Outcome.Message;

  struct Cut {
    const char* Name;
    std::size_t Size;
    std::size_t LeastOut;  // bytes of the original that come through at least
  };
  const Cut cuts[] = {
      {"cut at three quarters", packed.Out.size() * 3 / 4, data.size() / 4},
      {"cut after 64 KiB", std::size_t{64} << 10, 1},
  };
  for (const Cut& c : cuts) {
    const Bytes cut(packed.Out.begin(), packed.Out.begin() + static_cast<std::ptrdiff_t>(c.Size));
    WriteFile(dir_ / "cut.dc", cut);
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) +
                   (fromFile ? ", file in, pipe out" : ", pipe in, pipe out"));
      const PipeRun run = RunThroughPipes(cut, false, "", fromFile ? dir_ / "cut.dc" : fs::path{});
      const std::string name = fromFile ? "'cut.dc'" : "'stdin'";
      EXPECT_EQ(run.Outcome.Status, RunStatus::Damaged) << run.Outcome.Message;
      EXPECT_EQ(run.Outcome.Message.rfind("damaged container " + name + " (layer 1, BAC): ", 0), 0u)
          << run.Outcome.Message;
      EXPECT_TRUE(
          run.Outcome.Message.ends_with("; the bytes decoded before the damage went to 'stdout'"))
          << run.Outcome.Message;
      // What went out is the start of the original, unpacked through every layer.
      EXPECT_GE(run.Out.size(), c.LeastOut);
      ASSERT_LE(run.Out.size(), data.size());
      EXPECT_TRUE(std::equal(run.Out.begin(), run.Out.end(), data.begin()));
    }
  }
}

// Standard output into a regular file: at its start the bytes also start for the disk as they
// go out (in steps of 8 MiB, so the result is made longer than that); after bytes someone else
// wrote, the result follows them. Either way the file holds exactly what went out.
TEST_F(StreamRun, StandardOutputIntoAFileHoldsTheResultWhereverItsOffsetStood) {
  const Bytes data = Mixed(std::size_t{20} << 20);
  const fs::path packed = dir_ / "packed";
  WriteFile(packed, Compress(ContainerKind::Rle, data));
  const Bytes before = ToBytes("written before the run\n");
  for (const bool atStart : {true, false}) {
    SCOPED_TRACE(atStart);
    const fs::path target = dir_ / "out";
    fs::remove(target);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (!atStart) {
      ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    }
    EXPECT_EQ(platform::IsRegularFileAtStart(fd), atStart);
    StreamRunRequest request;
    request.InputPath = packed;
    request.InputName = "packed";
    request.OutputFd = fd;
    request.OutputName = "stdout";
    request.Compress = false;
    CodecContext context;
    request.Context = &context;
    WindowOperations ops;
    ops.SetProgressMax = [](std::int64_t) {};
    ops.SetProgressPosition = [](std::int64_t) {};
    const StreamRunOutcome outcome = RunStreams(request, ops);
    ::close(fd);
    ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
    Bytes expected = atStart ? Bytes{} : before;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_TRUE(ReadFile(target) == expected);
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_FALSE(platform::IsRegularFileAtStart(ends[1]));
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace dc::test
