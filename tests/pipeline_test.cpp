// Pipeline runs over files: chains, layers, temporary files, failures and the result report.
#include <gtest/gtest.h>
#include <unistd.h>

#include "codecs/rle.h"
#include "pipeline/container.h"
#include "tests/support/fake_window.h"
#include "tests/support/run_fixture.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

// Drives whole runs over real files in a test folder and judges each by its outcome, by the bytes
// in the files and, in most tests, by the names left in the folder. Most tests call RunPipeline,
// with the chain given as digits or taken from a FakeWindow's list. Two instead fill the
// process-wide SourceFile and TargetPath and call PipelineWorker, so that they can replace a
// window callback and act in the middle of a run. Injected write failures and the source record
// outlive a single call, so tests clear or reset them around each run.
class Pipeline : public RunFixture {
 protected:
};

TEST_F(Pipeline, ThreeRleStagesNestContainersAndDecompressBack) {
  const Bytes data = SkewedBytes(50000, 4, 7);
  WriteFile(dir_ / "plain", data);
  FakeWindow window({"1_RLE", "1_RLE", "1_RLE"});
  const RunOutcome packed = RunPipeline(dir_ / "plain", dir_ / "packed", "", &window);
  ASSERT_EQ(packed.Status, RunStatus::Done) << packed.Message;
  // The run takes entries off the window's list as it goes, so an empty list shows that all three
  // were used.
  EXPECT_TRUE(window.Chain().empty());
  EXPECT_EQ(window.Label1(), "KLAAR");
  EXPECT_FALSE(window.Button1Enabled());
  EXPECT_EQ(window.ProgressPosition(), window.ProgressMax());
  EXPECT_EQ(window.Messages(),
            std::vector<std::string>{"Resultaat: " + FormatResult(data.size(), packed.NewSize)});
  EXPECT_TRUE(window.Errors().empty());
  EXPECT_EQ(Left(), (std::set<std::string>{"plain", "packed"}));

  // The result is RLE(RLE(RLE(data))): peel one layer by hand to see the nesting.
  const Bytes outer = ReadFile(dir_ / "packed");
  const Bytes middle = Decompress(ContainerKind::Rle, outer);
  // The first peeled layer starts with the RLE signature again, so the stages wrapped each other's
  // containers and not just the data.
  EXPECT_EQ(Bytes(middle.begin(), middle.begin() + 4), ToBytes("rle\x1A"));

  FakeWindow unpackWindow({"1_RLE"});
  // One run undoes all three layers. The direction comes from the source being a container, not
  // from the entry in the window's list.
  const RunOutcome unpacked = RunPipeline(dir_ / "packed", dir_ / "restored", "", &unpackWindow);
  ASSERT_EQ(unpacked.Status, RunStatus::Done) << unpacked.Message;
  EXPECT_EQ(ReadFile(dir_ / "restored"), data);
  EXPECT_EQ(unpacked.OldSize, packed.NewSize);
  EXPECT_EQ(unpacked.NewSize, data.size());
  EXPECT_EQ(unpackWindow.Chain().size(), 1u);  // decompression leaves the list alone
}

TEST_F(Pipeline, OneStageGivesTheCodecsOwnOutput) {
  const Bytes data = ToBytes("aaaaabbbbbbbbbbcd");
  WriteFile(dir_ / "plain", data);
  ASSERT_EQ(RunPipeline(dir_ / "plain", dir_ / "out", "1").Status, RunStatus::Done);
  // A single stage adds no wrapping of its own. With marker 00 the 17 bytes become 13: the 5-byte
  // header, 00 05 61, 00 0A 62 and the literals 63 64.
  EXPECT_EQ(ReadFile(dir_ / "out"), Compress(ContainerKind::Rle, data));
}

// Intermediate results never take a name next to the target: a file of the user's that is
// named like the target plus ".tmp" stays as it was, on both roads and with several stages.
TEST_F(Pipeline, AFileNamedLikeTheTemporaryIsLeftAlone) {
  WriteFile(dir_ / "plain", ToBytes("some text"));
  WriteFile(dir_ / "out.tmp", ToBytes("left over"));
  // Three stages, so that intermediate results exist both here and when the layers are undone
  // below.
  ASSERT_EQ(RunPipeline(dir_ / "plain", dir_ / "out", "111").Status, RunStatus::Done);
  EXPECT_EQ(ReadFile(dir_ / "out.tmp"), ToBytes("left over"));
  WriteFile(dir_ / "back.tmp", ToBytes("left over"));
  ASSERT_EQ(RunPipeline(dir_ / "out", dir_ / "back", "").Status, RunStatus::Done);
  EXPECT_EQ(ReadFile(dir_ / "back.tmp"), ToBytes("left over"));
  EXPECT_EQ(ReadFile(dir_ / "back"), ToBytes("some text"));
}

TEST_F(Pipeline, ResultText) {
  // The ratio is new size over old size: 100 / 400 gives 25%.
  EXPECT_EQ(FormatResult(400, 100), "OldFsize=400 , NewFsize=100 , Ratio=25.000000%");
  EXPECT_EQ(FormatResult(3, 1), "OldFsize=3 , NewFsize=1 , Ratio=33.333333%");
  // With an old size of 0 there is nothing to divide by, so a fixed text replaces the number.
  EXPECT_EQ(FormatResult(0, 5), "OldFsize=0 , NewFsize=5 , Ratio=n.v.t.");
  // Both the size and the ratio must survive values that do not fit in 32 bits.
  EXPECT_EQ(FormatResult(5000000000ull, 2500000000ull),
            "OldFsize=5000000000 , NewFsize=2500000000 , Ratio=50.000000%");

  // An empty input still yields the four signature bytes and the marker, hence the new size of 5.
  WriteFile(dir_ / "empty", {});
  FakeWindow window({"1_RLE"});
  ASSERT_EQ(RunPipeline(dir_ / "empty", dir_ / "out", "", &window).Status, RunStatus::Done);
  EXPECT_EQ(window.Messages(),
            std::vector<std::string>{"Resultaat: OldFsize=0 , NewFsize=5 , Ratio=n.v.t."});
}

// The target must be recognised as the opened file even when its path is spelled differently:
// comparing path text would miss the hard link and the dot folder.
TEST_F(Pipeline, TargetsThatWouldHitTheOpenedFileAreRefused) {
  const Bytes data = ToBytes("precious");
  const struct {
    const char* name;
    const char* opened;
    fs::path target;
  } cases[] = {
      {"the file itself", "in", dir_ / "in"},
      {"another name for it", "in", dir_ / "alias"},
      {"a path through a dot folder", "in", dir_ / "." / "in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / c.opened, data);
    fs::create_hard_link(dir_ / c.opened, dir_ / "alias");
    // Taken after the link is made, so the comparison below sees only what the run adds or
    // removes.
    const std::set<std::string> before = Left();
    FakeWindow window({"1_RLE", "1_RLE"});
    const RunOutcome outcome = RunPipeline(dir_ / c.opened, c.target, "", &window);
    EXPECT_EQ(outcome.Status, RunStatus::Refused);
    EXPECT_NE(outcome.Message.find("opened file"), std::string::npos) << outcome.Message;
    EXPECT_EQ(Left(), before);
    EXPECT_EQ(ReadFile(dir_ / c.opened), data);
    EXPECT_EQ(window.Errors().size(), 1u);
    EXPECT_NE(window.Label1(), "KLAAR");
    // Both names go before the next case, because create_hard_link throws when "alias" already
    // exists.
    fs::remove(dir_ / c.opened);
    fs::remove(dir_ / "alias");
  }
}

// Each failure stops the run with a message that names the file, and leaves nothing behind.
TEST_F(Pipeline, FailuresStopTheRunAndLeaveNothingBehind) {
  // Random bytes hold few runs, so RLE output stays near 300000 bytes, far beyond the 1000-byte
  // budget.
  const Bytes data = RandomBytes(300000, 9);
  WriteFile(dir_ / "in", data);
  // Measured beforehand so that the third case can allow as many bytes as the first stage
  // produces, plus 1000, before writes fail.
  const std::size_t firstStageSize = Compress(ContainerKind::Rle, data).size();
  const struct {
    const char* name;
    std::string chain;
    fs::path target;
    std::int64_t writeBudget;  // -1: no injected write failure
    const char* expected;
    const char* named;  // the file the message names
  } cases[] = {
      {"output folder missing", "1", dir_ / "nowhere" / "out", -1, "cannot create", "nowhere/out"},
      {"disk full in the first stage", "11", dir_ / "out", 1000, "cannot write", "out"},
      {"disk full in the second stage", "11", dir_ / "out",
       static_cast<std::int64_t>(firstStageSize) + 1000, "cannot write", "out"},
      {"unknown codec", "19", dir_ / "out", -1, "not available", "in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.writeBudget >= 0) platform::testing::FailWritesAfter(c.writeBudget);
    const RunOutcome outcome = RunPipeline(dir_ / "in", c.target, c.chain, nullptr);
    // Cleared before the next case, since a case with -1 sets no budget and would otherwise
    // inherit this one.
    platform::testing::ClearWriteFailure();
    EXPECT_NE(outcome.Status, RunStatus::Done);
    EXPECT_NE(outcome.Message.find(c.expected), std::string::npos) << outcome.Message;
    // The closing quote pins the end of the path, so a longer name that merely starts with the
    // expected one does not match.
    EXPECT_NE(outcome.Message.find((dir_ / c.named).string() + "'"), std::string::npos)
        << outcome.Message;
    EXPECT_EQ(ReadFile(dir_ / "in"), data);
    EXPECT_EQ(Left(), std::set<std::string>{"in"});
  }
}

TEST_F(Pipeline, FailureIsShownInsteadOfTheResult) {
  WriteFile(dir_ / "in", ToBytes("abc"));
  // The full output would be 8 bytes, 5 of header and 3 literals, so a budget of 2 must fail.
  platform::testing::FailWritesAfter(2);
  FakeWindow window({"1_RLE"});
  const RunOutcome outcome = RunPipeline(dir_ / "in", dir_ / "out", "", &window);
  platform::testing::ClearWriteFailure();
  EXPECT_EQ(outcome.Status, RunStatus::IoFailed);
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_EQ(window.Errors(), std::vector<std::string>{"Fout: " + outcome.Message});
  // The label gets the bare message, while the error above carries the "Fout: " prefix.
  EXPECT_EQ(window.Label1(), outcome.Message);
  EXPECT_NE(outcome.Message.find("No space left on device"), std::string::npos);
}

// The target exists before the run, so cleaning up after the failure must not delete it, unlike a
// file that the run made itself.
TEST_F(Pipeline, ExistingSpecialTargetIsNotRemovedAfterAFailure) {
  WriteFile(dir_ / "in", RandomBytes(1000, 2));
  WriteFile(dir_ / "real", ToBytes("old"));
  fs::create_symlink(dir_ / "real", dir_ / "link");
  platform::testing::FailWritesAfter(3);
  const RunOutcome outcome = RunPipeline(dir_ / "in", dir_ / "link", "1");
  platform::testing::ClearWriteFailure();
  EXPECT_EQ(outcome.Status, RunStatus::IoFailed);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(Pipeline, CancelBetweenStagesCleansUpSilently) {
  WriteFile(dir_ / "in", RandomBytes(5000, 3));
  FakeWindow window({"1_RLE", "1_RLE", "1_RLE"});
  WindowOperations ops = window.Ops();
  // Copied before the replacement, so that the wrapper still shortens the list instead of calling
  // itself.
  const auto deleteEntry = ops.DeleteFirstEntry;
  // Asking for the cancel from inside the list update ties it to a fixed step of the run, not to
  // timing.
  ops.DeleteFirstEntry = [&] {
    deleteEntry();
    platform::RequestCancel();
  };
  // PipelineWorker reads its source and target from process-wide state, so this drops any input
  // left by an earlier run and fills in the record by hand.
  SourceFile.Input.reset();
  DetectContainer(SourceFile, dir_ / "in");
  OldFsize = 5000;
  TargetPath = dir_ / "out";
  const RunOutcome outcome = PipelineWorker(ops);
  EXPECT_EQ(outcome.Status, RunStatus::Cancelled);
  EXPECT_EQ(Left(), std::set<std::string>{"in"});
  EXPECT_TRUE(window.Errors().empty());
  EXPECT_TRUE(window.Messages().empty());
  // The worker must release the input on a cancelled run too, or the record would keep it for the
  // next one.
  EXPECT_FALSE(SourceFile.Input);
}

// Another program removes the run's temporary while the layer is written: the run still
// reads what it wrote, but cannot make it the target, and says so.
TEST_F(Pipeline, ATemporaryRemovedByAnotherProgramFailsTheRun) {
  // The source is a container, so the run decompresses and the window needs no chain.
  WriteFile(dir_ / "in", Compress(ContainerKind::Rle, ToBytes("hello")));
  FakeWindow window;
  WindowOperations ops = window.Ops();
  // Serves only as a hook into the running worker; the argument is ignored, and each call removes
  // matching files.
  ops.SetButton1Enabled = [&](bool) {
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      // rfind with position 0 tests only the start of the name, so it works as a prefix check.
      if (e.path().filename().string().rfind(".out.dc-", 0) == 0) fs::remove(e.path());
    }
  };
  SourceFile.Input.reset();
  DetectContainer(SourceFile, dir_ / "in");
  TargetPath = dir_ / "out";
  const RunOutcome outcome = PipelineWorker(ops);
  EXPECT_EQ(outcome.Status, RunStatus::IoFailed);
  // Matches the target's path and the system's text for a missing file, leaving the temporary's
  // own name out of the comparison.
  EXPECT_NE(outcome.Message.find("to '" + (dir_ / "out").string() + "': No such file"),
            std::string::npos)
      << outcome.Message;
  EXPECT_EQ(Left(), std::set<std::string>{"in"});
}

// The source is no container to undo and the chain names no codec, so there is no work to do and
// no target may appear.
TEST_F(Pipeline, PlainFileWithNoChainIsRefused) {
  WriteFile(dir_ / "in", ToBytes("abc"));
  const RunOutcome outcome = RunPipeline(dir_ / "in", dir_ / "out", "");
  EXPECT_EQ(outcome.Status, RunStatus::Refused);
  EXPECT_EQ(Left(), std::set<std::string>{"in"});
}

}  // namespace
}  // namespace dc::test
