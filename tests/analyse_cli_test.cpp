// End-to-end tests of `datacompressie-cli analyse`: the table and its suggestion, --json, a
// container's layers, and the exit codes of bad use.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>

#include "tests/support/testing.h"

namespace dc::test {
namespace {

// Runs the built program through a shell and judges it by its standard output and exit code. Tests
// that need input write it to a temporary directory, then search the captured text for short
// pieces, so wording they do not name may change.
const char* const kProgram = DC_BINARY_DIR "/datacompressie-cli";

struct Output {
  // Stays -1, which no exit code can be, when the pipe cannot be opened.
  int Exit = -1;
  std::string Out;
};

// Runs the program with `args` (already quoted for the shell); standard error is dropped.
Output RunCli(const std::string& args) {
  Output result;
  const std::string command = std::string(kProgram) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Out.append(buffer, n);
  // The output was read to its end first, so the program cannot be stuck on a full pipe while
  // pclose waits.
  const int status = pclose(pipe);
  result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string LastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t start = text.rfind('\n', end);
  // Without an earlier newline start is npos, and end - start wraps to end + 1: "ab\n" gives 1 + 1
  // = 2 characters.
  return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// Runs of 60 to 209 equal bytes, the same on every call because the seed is fixed; the resize cuts
// the last run to reach exactly n.
Bytes Runs(std::size_t n) {
  Bytes out;
  std::mt19937 gen(8);
  while (out.size() < n) out.insert(out.end(), 60 + gen() % 150, static_cast<std::uint8_t>(gen()));
  out.resize(n);
  return out;
}

TEST(AnalyseCommand, TableEndsWithTheSuggestedChain) {
  TempDir dir;
  WriteFile(dir / "runs", Runs(30000));
  const Output table = RunCli("analyse '" + (dir / "runs").string() + "'");
  ASSERT_EQ(table.Exit, 0) << table.Out;
  // A match at position 0 tests for a prefix, so a longer chain that starts with rle passes too.
  EXPECT_EQ(LastLine(table.Out).rfind("suggested: --chain rle", 0), 0u) << table.Out;
  EXPECT_NE(table.Out.find("whole file, 30000 bytes"), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find("grows"), std::string::npos) << table.Out;  // HUF on runs, at least

  const Output json = RunCli("analyse --json '" + (dir / "runs").string() + "'");
  ASSERT_EQ(json.Exit, 0);
  EXPECT_EQ(json.Out.front(), '{');
  EXPECT_NE(json.Out.find("\"suggested_chain\": \"rle"), std::string::npos) << json.Out;
  EXPECT_NE(json.Out.find("\"every_chain_grows\": false"), std::string::npos);

  // Random bytes: nothing to suggest, and the command says so.
  WriteFile(dir / "random", RandomBytes(20000, 2));
  const Output random = RunCli("analyse --stages 2 '" + (dir / "random").string() + "'");
  ASSERT_EQ(random.Exit, 0);
  EXPECT_EQ(LastLine(random.Out), "suggested: none") << random.Out;
  EXPECT_NE(random.Out.find("every chain tried grows this file"), std::string::npos);
  EXPECT_NE(random.Out.find("chains of up to 2 stages"), std::string::npos);
}

TEST(AnalyseCommand, ContainerListsItsLayers) {
  TempDir dir;
  const Bytes input = Runs(10000);
  const Bytes rle = Compress(ContainerKind::Rle, input);
  WriteFile(dir / "packed", Compress(ContainerKind::Vbc, rle));
  const Output out = RunCli("analyse '" + (dir / "packed").string() + "'");
  ASSERT_EQ(out.Exit, 0);
  EXPECT_NE(out.Out.find("a container of 2 layers"), std::string::npos) << out.Out;
  // Pads the stored size to 14 columns: a size of 3 digits gets 11 spaces before it.
  EXPECT_NE(
      out.Out.find("2      rle    " + std::string(14 - std::to_string(rle.size()).size(), ' ') +
                   std::to_string(rle.size()) + "          10000"),
      std::string::npos)
      << out.Out;
}

// Exit code 2 covers bad arguments, a folder among them; a missing file gives 3.
TEST(AnalyseCommand, BadUse) {
  TempDir dir;
  EXPECT_EQ(RunCli("analyse").Exit, 2);
  EXPECT_EQ(RunCli("analyse --stages 4 x").Exit, 2);
  EXPECT_EQ(RunCli("analyse --bogus x").Exit, 2);
  EXPECT_EQ(RunCli("analyse '" + dir.Path().string() + "'").Exit, 2);  // a folder
  EXPECT_EQ(RunCli("analyse '" + (dir / "missing").string() + "'").Exit, 3);
}

}  // namespace
}  // namespace dc::test
