// Failures on the threads of a run: whatever is thrown where a run calls code on a stage's
// thread (the check before a spill, the check before the result grows, the progress poller, a
// codec at any position of a chain or a container) ends the run with a message and leaves
// nothing behind, in both directions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "pipeline/worker.h"
#include "platform/free_space.h"
#include "platform/spool.h"
#include "tests/support/fake_window.h"
#include "tests/support/run_fixture.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A thrown object that is no standard exception.
struct Strange {};

class RunFaults : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    ::setenv(platform::kMemoryVariable, "64K", 1);  // every intermediate spills
  }
  void TearDown() override {
    SetRunFaultHookForTesting(nullptr);
    ::unsetenv(platform::kMemoryVariable);
    RunFixture::TearDown();
  }
  // A run on a thread of its own, cancelled (and failed) when it takes over a minute.
  RunOutcome RunGuarded(const fs::path& input, const fs::path& target, const std::string& chain,
                        FakeWindow* window = nullptr) {
    auto run =
        std::async(std::launch::async, [&] { return RunPipeline(input, target, chain, window); });
    if (run.wait_for(1min) != std::future_status::ready) {
      ADD_FAILURE() << "the run was still going after a minute; cancelled";
      platform::RequestCancel();
    }
    return run.get();
  }
};

const char* NameOf(RunFaultPoint point) {
  switch (point) {
    case RunFaultPoint::Spill:
      return "spill";
    case RunFaultPoint::Growth:
      return "growth";
    case RunFaultPoint::Progress:
      return "progress";
    case RunFaultPoint::Codec:
      return "codec";
  }
  return "?";
}

TEST_F(RunFaults, EveryThrowOnAThreadOfTheRunEndsItWithAMessage) {
  WriteFile(P("plain"), SkewedBytes(6 << 20, 40, 3));
  ::unsetenv(platform::kMemoryVariable);
  ASSERT_EQ(RunPipeline(P("plain"), P("packed"), "124").Status, RunStatus::Done);
  ::setenv(platform::kMemoryVariable, "64K", 1);
  const struct {
    RunFaultPoint point;
    int stage;  // 0: any
  } cases[] = {
      {RunFaultPoint::Spill, 0}, {RunFaultPoint::Growth, 0}, {RunFaultPoint::Progress, 0},
      {RunFaultPoint::Codec, 1}, {RunFaultPoint::Codec, 2},  {RunFaultPoint::Codec, 3},
  };
  for (const bool standard : {true, false}) {
    for (const bool decompress : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(NameOf(c.point)) + " at stage " + std::to_string(c.stage) +
                     (decompress ? ", decompressing" : ", compressing") +
                     (standard ? ", a standard exception" : ", something else"));
        std::atomic<int> thrown{0};
        SetRunFaultHookForTesting([&](RunFaultPoint point, int stage) {
          if (point != c.point || (c.stage != 0 && stage != c.stage)) return;
          // Every time: also where a stage that stops flushes what it holds, in a destructor.
          thrown.fetch_add(1);
          if (standard) throw std::runtime_error("injected failure");
          throw Strange{};
        });
        FakeWindow window(decompress ? std::vector<std::string>{}
                                     : std::vector<std::string>{"1_RLE", "2_LZW", "4_VBC"});
        const RunOutcome outcome =
            RunGuarded(P(decompress ? "packed" : "plain"), P("out"), "", &window);
        SetRunFaultHookForTesting(nullptr);
        EXPECT_GE(thrown.load(), 1) << "the run never reached the point";
        EXPECT_EQ(outcome.Status, RunStatus::IoFailed) << outcome.Message;
        const std::string why = standard ? "injected failure" : "an unknown failure";
        const std::string expected =
            c.point == RunFaultPoint::Progress
                ? "stopped: the progress display failed (" + why + "); nothing was written"
                : "failed while writing '" + P("out").string() + "': " + why;
        EXPECT_EQ(outcome.Message, expected);
        EXPECT_EQ(window.Errors(), std::vector<std::string>{"Fout: " + outcome.Message});
        EXPECT_EQ(Left(), (std::set<std::string>{"packed", "plain"}));
      }
    }
  }
}

// A spilled intermediate that would cut into the free-space reserve stops the run with the
// reserve's message (the check runs on the thread of the stage that spills).
TEST_F(RunFaults, ASpillIntoTheReserveStopsTheRun) {
  WriteFile(P("plain"), SkewedBytes(6 << 20, 40, 5));
  static constexpr std::uint64_t total = std::uint64_t{1} << 30;
  // Room for less than one buffer above the reserve: the first spill is refused. HUF needs its
  // input whole, so the result is not written before the intermediates spill.
  platform::testing::SetSpaceProbe([](int, platform::SpaceFigures& f) {
    f.Total = total;
    f.Available = platform::ReserveFor(total) + (32 << 10);
    return true;
  });
  const RunOutcome outcome = RunGuarded(P("plain"), P("out"), "123");
  EXPECT_EQ(outcome.Status, RunStatus::IoFailed) << outcome.Message;
  EXPECT_EQ(outcome.Message.rfind("stopped: writing '" + P("out").string() +
                                      "' would leave less than 20.5 MiB free on '",
                                  0),
            0u)
      << outcome.Message;
  EXPECT_EQ(Left(), std::set<std::string>{"plain"});
}

}  // namespace
}  // namespace dc::test
