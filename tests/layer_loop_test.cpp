// Decompression of a container whose layers come round again: an SW container that decodes
// to itself must stop the run as damaged instead of unpacking it for ever.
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

// One token of a self-copying SW container: a literal of `length` bytes, or a match token
// whose first byte is `tag` (the decoder reads every token that does not begin with 0x2D as
// a match, so that byte is free).
struct Token {
  bool literal;
  std::uint8_t tag;
  std::uint8_t offset;
  std::uint8_t length;
};

// Builds an SW container from its tokens, filling every literal with the very bytes of the
// container that its output has to reproduce. The container always runs at least two bytes
// ahead of the output (the literal's own 0x2D and length), so each of those bytes has been
// written by the time it is copied. Whether the matches then reproduce the rest is up to
// the offsets and tags given; the tests check it with the decoder.
Bytes SelfCopyingSw(const std::vector<Token>& tokens) {
  Bytes file = Hex("73 77 1A 1A 00");
  std::size_t produced = 0;  // bytes of the decoded output so far
  for (const Token& t : tokens) {
    if (t.literal) {
      file.push_back(0x2D);
      file.push_back(t.length);
      for (std::size_t k = 0; k < t.length; ++k) {
        const std::uint8_t copy = file[produced + k];
        file.push_back(copy);
      }
    } else {
      file.insert(file.end(), {t.tag, t.offset, t.length});
    }
    produced += t.length;
  }
  EXPECT_EQ(produced, file.size()) << "the tokens decode to more or fewer bytes than they take";
  return file;
}

// 43 bytes:
//   73 77 1A 1A 00                  header
//   2D 10 + 16 bytes                file bytes 0..15: the header and 2D 10, period 7
//   10 09 06                        window 9..14 = 1A 1A 00 2D 10 73, file bytes 16..21
//   2D 0C + 12 bytes                file bytes 22..33: 77 10 09 06 2D 0C twice
//   77 10 09                        window 16..24 = file bytes 34..42, this token included
// The last match copies itself: the second literal repeats the last byte of the first one (a
// 'w' of the repeated header) and the first match's tag and offset, and at window 22..24
// those three bytes read back as the last match's tag 'w', offset 16 and length 9.
Bytes SwQuine() {
  return SelfCopyingSw({
      {true, 0, 0, 16},
      {false, 0x10, 9, 6},
      {true, 0, 0, 12},
      {false, 0x77, 16, 9},
  });
}

class LayerLoop : public RunFixture {
 protected:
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

TEST_F(LayerLoop, TheCraftedContainerDecodesToItself) {
  const Bytes quine = SwQuine();
  ASSERT_EQ(quine.size(), 43u);
  CodecResult result;
  EXPECT_EQ(Decompress(ContainerKind::Sw, quine, &result), quine);
  EXPECT_TRUE(result.IsOk()) << result.Detail;
}

// The repeat is caught whether it starts at the opened file or one layer in: an RLE
// container around the quine decodes to the quine, which then decodes to itself.
TEST_F(LayerLoop, RepeatingLayersStopTheRunAsDamaged) {
  const Bytes quine = SwQuine();
  const struct {
    const char* name;
    Bytes file;
    const char* layer;
  } cases[] = {
      {"the opened file itself", quine, "layer 1 "},
      {"a layer inside an RLE container", Compress(ContainerKind::Rle, quine), "layer 2 "},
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
