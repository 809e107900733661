// Decompression of a container whose layers come round again: a layer that decodes to itself or
// to an earlier layer must stop the run as damaged instead of unpacking it for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_window.h"
#include "tests/support/run_fixture.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

// A 43-byte SW container that decoded to itself while the decoder read short blocks before the
// last and took every token that did not begin with '-' for a match: its literals hold the very
// bytes that its output has to reproduce, and its two matches begin with 0x10 and 'w'.
Bytes RuleBreakingSwQuine() {
  return Hex(
      "73 77 1A 1A 00 2D 10 73 77 1A 1A 00 2D 10 73 77 1A 1A 00 2D 10 73 77 10 09 06 2D 0C 77 10 "
      "09 06 2D 0C 77 10 09 06 2D 0C 77 10 09");
}

// No SW container that keeps the writer's rules (every token begins with '-' or '+', every
// block but the last holds 24 bytes) is known to decode to itself: a match copies only bytes of
// earlier literals, each literal puts the container two bytes further ahead of its output, and
// such a container can hold its first match no sooner than after 36 literals. A search of 23
// million token prefixes of whole blocks (up to 140 tokens, at most 120 bytes ahead) found
// none. The repeat check is therefore shown with a stand-in SW decoder that hands its
// container back unchanged.
CodecResult DecodeToItself(ByteStream& in, ByteStream& out) {
  in.Seek(0);
  out.Seek(0);
  std::uint8_t block[4096];
  for (std::size_t got; (got = in.Read(block, sizeof block)) > 0;) out.Write(block, got);
  return CodecResult::Fine();
}

class LayerLoop : public RunFixture {
 protected:
  void TearDown() override {
    testing::SetDecompressStandIn(ContainerKind::Sw, nullptr);
    RunFixture::TearDown();
  }
  // Decompresses `input` to `target` on a thread of its own. A run still going after a minute
  // is cancelled, so a loop that slips past the guard fails the test instead of hanging it.
  RunOutcome RunGuarded(const fs::path& input, const fs::path& target, FakeWindow& window) {
    auto run =
        std::async(std::launch::async, [&] { return RunPipeline(input, target, "", &window); });
    if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the run was still going after a minute; cancelled";
      platform::RequestCancel();
      const RunOutcome cancelled = run.get();
      platform::ClearCancel();
      return cancelled;
    }
    return run.get();
  }
};

// The rule-breaking container is damage at its first short block, before any repeat.
TEST_F(LayerLoop, TheRuleBreakingSelfCopyingContainerIsDamaged) {
  const Bytes quine = RuleBreakingSwQuine();
  CodecResult result;
  EXPECT_EQ(Decompress(ContainerKind::Sw, quine, &result),
            Bytes(quine.begin(), quine.begin() + 16));
  EXPECT_EQ(result.Detail,
            "a literal of 16 bytes, shorter than a block, is not the end of the body");

  WriteFile(dir_ / "crafted", quine);
  FakeWindow window;
  const RunOutcome outcome = RunGuarded(dir_ / "crafted", dir_ / "out", window);
  EXPECT_EQ(outcome.Status, RunStatus::Damaged) << outcome.Message;
  EXPECT_NE(outcome.Message.find("(layer 1, SW): " + result.Detail), std::string::npos)
      << outcome.Message;
}

// The repeat is caught whether it starts at the opened file or one layer in: an RLE container
// around an SW container decodes to it, which then decodes to itself.
TEST_F(LayerLoop, RepeatingLayersStopTheRunAsDamaged) {
  testing::SetDecompressStandIn(ContainerKind::Sw, DecodeToItself);
  const Bytes sw = Compress(ContainerKind::Sw, ToBytes("a layer that comes round again"));
  const struct {
    const char* name;
    Bytes file;
    const char* layer;
  } cases[] = {
      {"the opened file itself", sw, "layer 1 "},
      {"a layer inside an RLE container", Compress(ContainerKind::Rle, sw), "layer 2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "crafted", c.file);
    FakeWindow window;
    const RunOutcome outcome = RunGuarded(dir_ / "crafted", dir_ / "out", window);

    EXPECT_EQ(outcome.Status, RunStatus::Damaged) << outcome.Message;
    const std::string named = "'" + (dir_ / "crafted").string() + "'";
    EXPECT_NE(outcome.Message.find(named), std::string::npos) << outcome.Message;
    EXPECT_NE(outcome.Message.find(c.layer), std::string::npos) << outcome.Message;
    EXPECT_NE(outcome.Message.find("decodes to an earlier layer again"), std::string::npos)
        << outcome.Message;
    EXPECT_TRUE(window.Messages().empty());
    EXPECT_EQ(window.Errors(), std::vector<std::string>{"Fout: " + outcome.Message});
    EXPECT_EQ(window.Label1(), outcome.Message);
    // Neither the repeated layer nor a temporary file stays; the opened file is untouched.
    EXPECT_EQ(Left(), std::set<std::string>{"crafted"});
    EXPECT_EQ(ReadFile(dir_ / "crafted"), c.file);
    fs::remove(dir_ / "crafted");
  }
}

}  // namespace
}  // namespace dc::test
