// Runs named by request (the command line's way in): the chain by names, the input mode, refusing
// an existing target without a race, runs side by side in their own codec contexts, a cancel at
// any moment, and the signals and temporary registry that a front end installs.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/container.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

RunRequest Request(const fs::path& input, const fs::path& target, std::vector<std::string> chain,
                   RunMode mode = RunMode::Auto) {
  RunRequest request;
  request.Input = input;
  request.Target = target;
  request.Chain = std::move(chain);
  request.Mode = mode;
  return request;
}

class RunByRequest : public ::testing::Test {
 protected:
  void SetUp() override { platform::ClearCancel(); }
  void TearDown() override { platform::ClearCancel(); }
  fs::path P(const std::string& name) const { return dir_ / name; }
  TempDir dir_;
};

TEST_F(RunByRequest, ChainsByNameAndModes) {
  const Bytes data = SkewedBytes(40000, 9, 4);
  WriteFile(P("plain"), data);
  CodecContext context;
  FakeWindow window;
  RunRequest pack = Request(P("plain"), P("packed"), {"rle", "LZW", "3", "6_SW"});
  pack.Context = &context;
  const RunOutcome packed = PipelineWorker(pack, window.Ops());
  ASSERT_EQ(packed.Status, RunStatus::Done) << packed.Message;
  const Bytes container = ReadFile(P("packed"));
  EXPECT_EQ(Bytes(container.begin(), container.begin() + 4), Hex("73 77 1A 1A"));
  EXPECT_EQ(window.Messages(),
            std::vector<std::string>{"Resultaat: " + FormatResult(data.size(), packed.NewSize)});

  RunRequest unpack = Request(P("packed"), P("back"), {});
  unpack.Context = &context;
  ASSERT_EQ(PipelineWorker(unpack, FakeWindow().Ops()).Status, RunStatus::Done);
  EXPECT_EQ(ReadFile(P("back")), data);

  // Compress takes a container as plain bytes; decompress refuses a plain file.
  RunRequest again = Request(P("packed"), P("twice"), {"bac"}, RunMode::Compress);
  again.Context = &context;
  ASSERT_EQ(PipelineWorker(again, FakeWindow().Ops()).Status, RunStatus::Done);
  EXPECT_EQ(Decompress(ContainerKind::Bac, ReadFile(P("twice"))), ReadFile(P("packed")));
  RunRequest notPacked = Request(P("plain"), P("none"), {}, RunMode::Decompress);
  notPacked.Context = &context;
  const RunOutcome refused = PipelineWorker(notPacked, FakeWindow().Ops());
  EXPECT_EQ(refused.Status, RunStatus::Refused);
  EXPECT_NE(refused.Message.find("is not a compressed file"), std::string::npos);

  RunRequest unknown = Request(P("plain"), P("none"), {"rle", "zip"});
  unknown.Context = &context;
  const RunOutcome noCodec = PipelineWorker(unknown, FakeWindow().Ops());
  EXPECT_EQ(noCodec.Status, RunStatus::Refused);
  EXPECT_EQ(noCodec.Message, "compression 'zip' is not available");
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"plain", "packed", "back", "twice"}));
}

// Without ReplaceTarget an existing target is refused before a stage runs; the refusal holds at
// the rename too, so of two runs racing to one new target exactly one wins.
TEST_F(RunByRequest, AnExistingTargetIsNotOverwrittenEvenInARace) {
  const Bytes a = SkewedBytes(1 << 20, 5, 1), b = SkewedBytes(1 << 20, 7, 2);
  WriteFile(P("a"), a);
  WriteFile(P("b"), b);
  WriteFile(P("out"), ToBytes("keep me"));
  FakeWindow window;
  int stages = 0;
  WindowOperations ops = window.Ops();
  ops.DeleteFirstEntry = [&] { ++stages; };
  const RunOutcome refused = PipelineWorker(Request(P("a"), P("out"), {"rle", "huf"}), ops);
  EXPECT_EQ(refused.Status, RunStatus::Refused);
  EXPECT_EQ(refused.Message, "'" + P("out").string() + "' already exists; not overwritten");
  EXPECT_EQ(stages, 0);
  EXPECT_EQ(ReadFile(P("out")), ToBytes("keep me"));
  fs::remove(P("out"));

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunOutcome outcomes[2];
    CodecContext contexts[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
      runs[i] = std::thread([&, i] {
        RunRequest request = Request(P(i ? "b" : "a"), P("out"), {"rle", "huf"});
        request.Context = &contexts[i];
        outcomes[i] = PipelineWorker(request, FakeWindow().Ops());
      });
    }
    for (auto& t : runs) t.join();
    const int done =
        (outcomes[0].Status == RunStatus::Done) + (outcomes[1].Status == RunStatus::Done);
    EXPECT_EQ(done, 1) << outcomes[0].Message << " / " << outcomes[1].Message;
    const int winner = outcomes[0].Status == RunStatus::Done ? 0 : 1;
    EXPECT_EQ(outcomes[1 - winner].Status, RunStatus::Refused);
    EXPECT_NE(outcomes[1 - winner].Message.find("already exists; not overwritten"),
              std::string::npos);
    CodecContext check;
    RunRequest unpack = Request(P("out"), P("back"), {});
    unpack.Context = &check;
    ASSERT_EQ(PipelineWorker(unpack, FakeWindow().Ops()).Status, RunStatus::Done);
    EXPECT_EQ(ReadFile(P("back")), winner ? b : a);
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"a", "b", "out", "back"}));
    fs::remove(P("out"));
    fs::remove(P("back"));
  }
}

// A cancel that comes at any moment leaves either the whole result or nothing new.
TEST_F(RunByRequest, ACancelAtAnyMomentLeavesTheResultOrNothing) {
  const Bytes data = SkewedBytes(6 << 20, 11, 8);
  WriteFile(P("in"), data);
  const Bytes old = ToBytes("the earlier file");
  int cancelled = 0;
  for (int moment = 0; moment < 12; ++moment) {
    SCOPED_TRACE("cancel after " + std::to_string(moment * 15) + " ms");
    WriteFile(P("out"), old);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment * 15));
      platform::RequestCancel();
    });
    RunRequest request = Request(P("in"), P("out"), {"rle", "vbc", "bac"});
    request.ReplaceTarget = true;
    const RunOutcome outcome = PipelineWorker(request, FakeWindow().Ops());
    canceller.join();
    platform::ClearCancel();
    if (outcome.Status == RunStatus::Cancelled) {
      ++cancelled;
      EXPECT_EQ(ReadFile(P("out")), old);
    } else {
      ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
      RunRequest unpack = Request(P("out"), P("back"), {});
      ASSERT_EQ(PipelineWorker(unpack, FakeWindow().Ops()).Status, RunStatus::Done);
      EXPECT_EQ(ReadFile(P("back")), data);
      fs::remove(P("back"));
    }
    EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"in", "out"}));
  }
  EXPECT_GT(cancelled, 0);
}

// The first signal of the set cancels the run; later ones are ignored and leave the process
// alive, so the clean-up can finish.
TEST(CancelSignals, TheFirstSignalCancelsAndLaterOnesAreIgnored) {
  platform::ClearCancel();
  platform::InstallCancelSignals();
  EXPECT_EQ(platform::CancelSignal(), 0);
  ::raise(SIGHUP);
  EXPECT_TRUE(platform::CancelRequested());
  EXPECT_EQ(platform::CancelSignal(), SIGHUP);
  ::raise(SIGINT);
  ::raise(SIGTERM);
  ::raise(SIGPIPE);
  EXPECT_EQ(platform::CancelSignal(), SIGHUP);
  platform::RestoreDefaultSignals();
  platform::ClearCancel();
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Every private temporary is in the registry while it exists, so that a fatal path can unlink
// it with nothing but unlink().
TEST(TemporaryRegistry, AFatalPathCanUnlinkTheRunsTemporaries) {
  TempDir dir;
  platform::TargetFolder folder;
  int error = 0;
  ASSERT_TRUE(folder.Open(dir / "target", error)) << error;
  platform::PrivateTemporary first, second;
  ASSERT_TRUE(first.Create(folder, error));
  ASSERT_TRUE(second.Create(folder, error));
  EXPECT_EQ(first.Name().rfind(".target.dc-", 0), 0u) << first.Name();
  struct stat st {};
  ASSERT_EQ(::stat(first.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir.Path()).size(), 2u);
  EXPECT_GE(platform::UnlinkRegisteredTemporaries(), 2);
  EXPECT_TRUE(fs::is_empty(dir.Path()));

  // Committed or removed, a temporary leaves the registry: nothing more to unlink.
  platform::PrivateTemporary third;
  ASSERT_TRUE(third.Create(folder, error));
  ASSERT_TRUE(third.CommitAs(false, error)) << error;
  first.Remove();
  second.Remove();
  EXPECT_EQ(platform::UnlinkRegisteredTemporaries(), 0);
  EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"target"});
}

}  // namespace
}  // namespace dc::test
