// Decompression always ends: the limit on stages and layers, and the free-space reserve that
// stops a run before the target's file system runs full.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/layers.h"
#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "platform/free_space.h"
#include "platform/spool.h"
#include "tests/support/fake_window.h"
#include "tests/support/process.h"
#include "tests/support/run_fixture.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 624-byte SW container whose every layer decodes to a larger SW container, eight layers
// deep, the last to 1 GiB of zeros. It is this program's own output (tools/make_growing_sw.sh
// writes it), so no structural check can stop it: only the ceiling and the reserves do.
Bytes GrowingSw() {
  return ReadFile(fs::path(DC_SOURCE_DIR) / "tests" / "fixtures" / "growing-sw.bin");
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

std::uint64_t BytesIn(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

class LayerLimit : public RunFixture {
 protected:
  // A file system of `total` bytes that holds nothing but the test folder, with `free` bytes
  // left beside what the folder holds when the test starts.
  void PretendFileSystem(std::uint64_t total, std::uint64_t free) {
    const std::uint64_t capacity = BytesIn(dir_.Path()) + free;
    platform::testing::SetSpaceProbe([this, total, capacity](int, platform::SpaceFigures& f) {
      const std::uint64_t used = BytesIn(dir_.Path());
      f.Total = total;
      f.Available = capacity > used ? capacity - used : 0;
      return true;
    });
  }
  // A run on a thread of its own, cancelled (and failed) when it takes over a minute.
  RunOutcome RunGuarded(const fs::path& input, const fs::path& target, const std::string& chain,
                        FakeWindow& window) {
    auto run =
        std::async(std::launch::async, [&] { return RunPipeline(input, target, chain, &window); });
    if (run.wait_for(1min) != std::future_status::ready) {
      ADD_FAILURE() << "the run was still going after a minute; cancelled";
      platform::RequestCancel();
    }
    return run.get();
  }
  TempDir logs_;
};

// Each layer is what the SW encoder makes of the next one: a container a writer produces.
TEST_F(LayerLimit, TheFixtureGrowsLayerByLayer) {
  Bytes layer = GrowingSw();
  std::vector<std::size_t> sizes{layer.size()};
  for (int k = 0; k < 6; ++k) {
    CodecResult result;
    Bytes inner = Decompress(ContainerKind::Sw, layer, &result);
    ASSERT_TRUE(result.IsOk()) << result.Detail;
    ASSERT_EQ(Bytes(inner.begin(), inner.begin() + 4), Hex("73 77 1A 1A"));
    EXPECT_TRUE(Compress(ContainerKind::Sw, inner) == layer) << "layer " << k + 1;
    sizes.push_back(inner.size());
    layer = std::move(inner);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{624, 974, 4461, 33072, 262384, 2097318, 16777307}));
}

// The growing container stops at the reserve, quickly, with nothing left behind and an earlier
// file at the target untouched.
TEST_F(LayerLimit, TheGrowingContainerStopsAtTheReserve) {
  WriteFile(P("grows"), GrowingSw());
  const Bytes old = ToBytes("earlier output");
  WriteFile(P("out"), old);
  const std::uint64_t total = std::uint64_t{1} << 30;  // reserve: 2% of it, 20.5 MiB
  PretendFileSystem(total, platform::ReserveFor(total) + (24 << 20));
  FakeWindow window;
  RunRequest request;  // without the ceiling on what a decompression unpacks
  request.Input = P("grows");
  request.Target = P("out");
  request.ReplaceTarget = true;
  request.Mode = RunMode::Decompress;
  request.MaxOutput = UINT64_MAX;
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return PipelineWorker(request, window.Ops()); });
  if (run.wait_for(1min) != std::future_status::ready) {
    ADD_FAILURE() << "the run was still going after a minute; cancelled";
    platform::RequestCancel();
  }
  const RunOutcome outcome = run.get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.Status, RunStatus::IoFailed) << outcome.Message;
  EXPECT_EQ(outcome.Message.rfind("stopped: writing '" + P("out").string() + "'", 0), 0u)
      << outcome.Message;
  EXPECT_NE(outcome.Message.find(" would leave less than 20.5 MiB free on '"), std::string::npos)
      << outcome.Message;
  EXPECT_EQ(window.Errors(), std::vector<std::string>{"Fout: " + outcome.Message});
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"grows", "out"}));
  EXPECT_EQ(ReadFile(P("out")), old);
  std::printf("stopped after %.2f s: %s\n", std::chrono::duration<double>(took).count(),
              outcome.Message.c_str());
}

// Listing or testing the layers (the command line's info and test) counts them against the
// temporary folder's reserve, so even with the ceiling lifted the growing container cannot fill
// that disk.
TEST_F(LayerLimit, WalkingTheLayersOfTheGrowingContainerStopsAtTheReserve) {
  WriteFile(P("grows"), GrowingSw());
  const ScopedEnv tmpdir("TMPDIR", dir_.Path().string());
  const std::uint64_t total = std::uint64_t{1} << 30;
  PretendFileSystem(total, platform::ReserveFor(total) + (24 << 20));
  cli::ProgressBar none(false, "");
  auto walking = std::async(std::launch::async,
                            [&] { return cli::WalkLayers(P("grows"), "grows", none, UINT64_MAX); });
  if (walking.wait_for(1min) != std::future_status::ready) {
    ADD_FAILURE() << "the walk was still going after a minute; cancelled";
    platform::RequestCancel();
  }
  const cli::LayerWalk walk = walking.get();
  EXPECT_EQ(walk.Status, RunStatus::IoFailed) << walk.Message;
  EXPECT_EQ(walk.Message.rfind(
                "stopped: the layers of 'grows' would leave less than 20.5 MiB free on '", 0),
            0u)
      << walk.Message;
  EXPECT_GE(walk.Layers.size(), 5u);  // layer 7 decodes to 128 MiB
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"grows"}));
}

// Bytes that this process has handed to write calls so far (the wchar of /proc/self/io).
std::uint64_t BytesWrittenByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Under a ceiling of 64 MiB, the growing container, the same with one byte appended (damaged at
// layer 1) and a crafted container that grows only by breaking the SW rules (short blocks
// before the last, tokens that begin with neither marker) end at once on a file system far
// larger than they could fill: by the ceiling and by the damage; test and info (the walk over
// the layers) agree with the decompression. (The growing container is a writer's output: its
// layers together, 1.14 GiB, stay below the default ceiling of its 624 bytes, 1.22 GiB.)
TEST_F(LayerLimit, CraftedContainersEndAtOnceOnALargeFileSystem) {
  const Bytes grows = GrowingSw();
  Bytes damaged = grows;
  damaged.push_back(0);
  // Each layer decoded to a container a few bytes larger, until 3 GiB, before the decoder
  // checked the rules that these tokens break.
  const Bytes ruleBreaking = Hex(
      "73 77 1A 1A 00 2D 15 73 77 1A 1A 00 2D 15 73 77 1A 1A 00 2D 15 73 77 1A 1A 00 2D 15 19 00 "
      "02 2D 18 1A 1A 00 2D 15 19 00 02 2D 18 1A 1A 00 2D 15 19 00 02 2D 18 1A 1A 00 2D 15 19 0C "
      "2D 06 0C 2D 06 0C 2D 06 0C 2D 06 0C 2D 06");
  CodecResult damage;
  const Bytes damagedLayer = Decompress(ContainerKind::Sw, damaged, &damage);
  ASSERT_FALSE(damage.IsOk());
  CodecResult broken;
  const Bytes brokenLayer = Decompress(ContainerKind::Sw, ruleBreaking, &broken);
  EXPECT_EQ(broken.Detail,
            "a literal of 21 bytes, shorter than a block, is not the end of the body");
  platform::testing::SetSpaceProbe([](int, platform::SpaceFigures& f) {
    f.Total = std::uint64_t{4} << 40;
    f.Available = std::uint64_t{3} << 40;
    return true;
  });
  const ScopedEnv tmpdir("TMPDIR", dir_.Path().string());
  const ScopedEnv memory(platform::kMemoryVariable, "1M");  // the layers spill: writes to count
  const std::uint64_t ceiling = std::uint64_t{64} << 20;
  const std::string stopped =
      "stopped: 'in' would unpack to more than 64.0 MiB, the limit set by --max-output";
  const struct {
    const char* name;
    const Bytes& file;
    RunStatus status;
    std::string message;  // what the decompression says after "'<input>'"
    std::string walk;     // what test and info say
    const Bytes* result;  // handed over, or nothing
  } cases[] = {
      {"growing", grows, RunStatus::IoFailed, stopped + "; nothing was written", stopped, nullptr},
      {"damaged", damaged, RunStatus::Damaged,
       std::string("damaged container 'in' (layer 1, SW): ") + damage.Detail +
           "; the bytes decoded before the damage are in 'out'",
       std::string("damaged container 'in' (layer 1, SW): ") + damage.Detail, &damagedLayer},
      {"breaking the rules", ruleBreaking, RunStatus::Damaged,
       std::string("damaged container 'in' (layer 1, SW): ") + broken.Detail +
           "; the bytes decoded before the damage are in 'out'",
       std::string("damaged container 'in' (layer 1, SW): ") + broken.Detail, &brokenLayer},
  };
  const fs::path here = fs::current_path();
  fs::current_path(dir_.Path());  // the messages name the files as given
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("in"), c.file);
    const std::uint64_t before = BytesWrittenByProcess();
    FakeWindow window;
    RunRequest request;
    request.Input = "in";
    request.Target = "out";
    request.Mode = RunMode::Decompress;
    request.MaxOutput = ceiling;
    auto run =
        std::async(std::launch::async, [&] { return PipelineWorker(request, window.Ops()); });
    if (run.wait_for(1min) != std::future_status::ready) {
      ADD_FAILURE() << "the run was still going after a minute; cancelled";
      platform::RequestCancel();
    }
    const RunOutcome outcome = run.get();
    const std::uint64_t written = BytesWrittenByProcess() - before;
    EXPECT_EQ(outcome.Status, c.status) << outcome.Message;
    EXPECT_EQ(outcome.Message, c.message);
    EXPECT_LT(written, std::uint64_t{256} << 20);
    if (c.result) {
      EXPECT_EQ(ReadFile(P("out")), *c.result);
      EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"in", "out"}));
    } else {
      EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"in"});
    }
    fs::remove(P("out"));

    cli::ProgressBar none(false, "");
    const cli::LayerWalk walk = cli::WalkLayers("in", "in", none, ceiling);
    EXPECT_EQ(walk.Status, c.status);
    EXPECT_EQ(walk.Message, c.walk);
    EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"in"});
    std::printf("%s: %.1f MiB written; %s\n", c.name, static_cast<double>(written) / (1 << 20),
                outcome.Message.c_str());
  }
  fs::current_path(here);

  // The window asks before it goes past the ceiling; no stops the run as the ceiling does.
  WriteFile(P("in"), grows);
  FakeWindow asking;
  WindowOperations ops = asking.Ops();
  std::vector<std::string> asked;
  ops.AskQuestion = [&](const std::string& text, const std::string& caption) {
    asked.push_back(caption + ": " + text);
    return false;
  };
  RunRequest request;
  request.Input = P("in");
  request.Target = P("out");
  request.Mode = RunMode::Decompress;
  request.MaxOutput = ceiling;
  const RunOutcome refused = PipelineWorker(request, ops);
  EXPECT_EQ(refused.Status, RunStatus::IoFailed) << refused.Message;
  EXPECT_EQ(asked, std::vector<std::string>{"Vraag: 'in' pakt uit tot meer dan 64.0 MiB, ver "
                                            "boven wat gewone bestanden opleveren.\nToch verder "
                                            "uitpakken?"});
  EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"in"});

  // On the command line: exit 3 for the ceiling, which --max-output sets.
  WriteFile(P("in"), grows);
  const ProcessResult stoppedCli =
      RunCli({"decompress", "--max-output", "64M", "-o", P("out"), P("in")}, logs_.Path());
  EXPECT_EQ(stoppedCli.Exit, 3) << stoppedCli.Err;
  EXPECT_NE(stoppedCli.Err.find("would unpack to more than 64.0 MiB"), std::string::npos)
      << stoppedCli.Err;
  const ProcessResult lower = RunCli({"test", "--max-output", "1M", P("in")}, logs_.Path());
  EXPECT_EQ(lower.Exit, 3) << lower.Err;
  EXPECT_NE(lower.Err.find("would unpack to more than 1.0 MiB"), std::string::npos) << lower.Err;
  EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"in"});
}

// The listing of the analysis holds a few tens of MiB of a layer: on the growing container it
// stops there and says that the container has at least the layers it listed.
TEST_F(LayerLimit, TheAnalysisListsTheGrowingContainerWithinItsMemory) {
  WriteFile(P("grows"), GrowingSw());
  const analysis::LayerReport report = analysis::ListLayers(P("grows"), {});
  EXPECT_EQ(report.Status, analysis::AnalysisStatus::Done) << report.Message;
  EXPECT_FALSE(report.Complete);
  EXPECT_EQ(report.Layers.size(), 6u);  // layer 7 decodes to 128 MiB
  EXPECT_LE(report.Layers.back().DecodedSize, analysis::kLayerMemoryDefault);
  EXPECT_NE(report.Message.find("32.0 MiB"), std::string::npos) << report.Message;
  const ProcessResult cli = RunCli({"analyse", P("grows")}, logs_.Path());
  EXPECT_EQ(cli.Exit, 0) << cli.Err;
  EXPECT_NE(
      cli.Out.find("a container of at least " + std::to_string(report.Layers.size()) + " layers"),
      std::string::npos)
      << cli.Out;
}

// The reserve is checked before the first stage and while a stage writes.
TEST_F(LayerLimit, TheReserveStopsACompressionBeforeAndWhileItWrites) {
  const Bytes data = RandomBytes(6 << 20, 5);
  WriteFile(P("in"), data);
  const std::uint64_t total = std::uint64_t{64} << 30;  // reserve: the 1 GiB ceiling
  const struct {
    const char* name;
    std::uint64_t free;
    bool stageStarts;
  } cases[] = {
      {"less than the reserve free from the start", platform::ReserveFor(total) - 1, false},
      {"the first stage would cross the reserve", platform::ReserveFor(total) + (2 << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PretendFileSystem(total, c.free);
    FakeWindow window({"1_RLE", "4_VBC"});
    const RunOutcome outcome = RunPipeline(P("in"), P("out"), "", &window);
    EXPECT_EQ(outcome.Status, RunStatus::IoFailed);
    EXPECT_NE(outcome.Message.find("would leave less than 1.0 GiB free on '"), std::string::npos)
        << outcome.Message;
    EXPECT_EQ(window.Button1Changes() > 0, c.stageStarts);
    EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"in"});
  }
}

// Nested layers multiply their ratios legitimately: 6,562 bytes of LZW over RLE over zeros
// unpack to 100 MiB with the real reserve in force.
TEST_F(LayerLimit, AHighRatioIsNoReasonToStop) {
  const std::uint64_t size = std::uint64_t{100} << 20;
  WriteFile(P("zeros"), {});
  fs::resize_file(P("zeros"), size);
  ASSERT_EQ(RunPipeline(P("zeros"), P("packed"), "12").Status, RunStatus::Done);
  EXPECT_EQ(fs::file_size(P("packed")), 6562u);
  fs::remove(P("zeros"));
  const RunOutcome outcome = RunPipeline(P("packed"), P("back"), "");
  ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
  EXPECT_EQ(outcome.NewSize, size);
  ByteStream back;
  ASSERT_TRUE(back.OpenRead(P("back")));
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t nonZero = 0;
  for (std::size_t got; (got = back.Read(block.data(), block.size())) > 0;) {
    for (std::size_t i = 0; i < got; ++i) nonZero += block[i] != 0;
  }
  EXPECT_EQ(nonZero, 0u);
}

// A chain of exactly the limit round-trips; one stage more is refused before any file is
// touched, in the window's run, a run by request and on the command line.
TEST_F(LayerLimit, AChainOfTheLimitRunsAndOneMoreIsRefused) {
  // Every codec once, then BAC, which grows a container slowly. (Most codecs run over their
  // own containers again and again grow them geometrically: RLE doubles them.)
  std::string chain = "1234567";
  chain.resize(kMaxStages, '7');
  EXPECT_TRUE(ChainRoundTrip(dir_.Path(), SkewedBytes(2000, 6, 3), chain));
  for (const char* name : {"plain", "packed", "restored"}) fs::remove(P(name));

  WriteFile(P("in"), ToBytes("a short text to compress"));
  const std::string tooLong = chain + "1";
  const RunOutcome byWindow = RunPipeline(P("in"), P("out"), tooLong);
  EXPECT_EQ(byWindow.Status, RunStatus::Refused);
  EXPECT_NE(byWindow.Message.find("a chain of 65 stages is longer than the 64"), std::string::npos)
      << byWindow.Message;

  RunRequest request;
  request.Input = P("in");
  request.Target = P("out");
  request.Mode = RunMode::Compress;
  for (char digit : tooLong) request.Chain.push_back(std::string(1, digit));
  FakeWindow requestWindow;
  const RunOutcome byRequest = PipelineWorker(request, requestWindow.Ops());
  EXPECT_EQ(byRequest.Status, RunStatus::Refused);
  EXPECT_EQ(byRequest.Message, byWindow.Message);

  std::string list;
  for (char digit : tooLong) list += std::string(list.empty() ? "" : ",") + digit;
  const ProcessResult cli =
      RunCli({"compress", "-f", "--chain", list, "-o", P("out"), P("in")}, logs_.Path());
  EXPECT_EQ(cli.Exit, 2) << cli.Err;
  EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"in"});
}

// A container of one layer more than the limit stops as damaged and hands over the last whole
// layer, in the window's run and on the command line (exit 4).
TEST_F(LayerLimit, MoreLayersThanTheLimitStopAsDamaged) {
  const Bytes data = ToBytes("the innermost content");
  Bytes file = data;
  for (int i = 0; i <= kMaxStages; ++i)
    file = Compress(i % 2 ? ContainerKind::Rle : ContainerKind::Huf, file);
  WriteFile(P("deep"), file);
  const Bytes lastWholeLayer = Compress(ContainerKind::Huf, data);

  FakeWindow window;
  const RunOutcome outcome = RunGuarded(P("deep"), P("out"), "", window);
  EXPECT_EQ(outcome.Status, RunStatus::Damaged) << outcome.Message;
  EXPECT_EQ(outcome.Message, "damaged container '" + P("deep").string() +
                                 "': more than 64 layers; the bytes of layer 64 are in '" +
                                 P("out").string() + "'");
  EXPECT_EQ(window.Errors(), std::vector<std::string>{"Fout: " + outcome.Message});
  EXPECT_EQ(ReadFile(P("out")), lastWholeLayer);
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"deep", "out"}));
  fs::remove(P("out"));

  const ProcessResult cli = RunCli({"decompress", "-f", "-o", P("out"), P("deep")}, logs_.Path());
  EXPECT_EQ(cli.Exit, 4) << cli.Err;
  EXPECT_NE(cli.Err.find("more than 64 layers"), std::string::npos) << cli.Err;
  EXPECT_EQ(ReadFile(P("out")), lastWholeLayer);
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"deep", "out"}));
}

TEST(Reserve, AShareOfTheFileSystemBetweenAFloorAndACeiling) {
  const std::uint64_t MiB = 1 << 20, GiB = std::uint64_t{1} << 30;
  EXPECT_EQ(platform::ReserveFor(0), 16 * MiB);
  EXPECT_EQ(platform::ReserveFor(100 * MiB), 16 * MiB);
  EXPECT_EQ(platform::ReserveFor(10 * GiB), 10 * GiB / 100 * 2);
  EXPECT_EQ(platform::ReserveFor(4096 * GiB), 1 * GiB);
}

}  // namespace
}  // namespace dc::test
