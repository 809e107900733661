// Pipeline runs over files: chains, layers, temporary files, failures and the result report.
#include <gtest/gtest.h>

#include "pipeline/container.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

TEST(Pipeline, ThreeRleStagesAndBack) {
  TempDir dir;
  const Bytes data = SkewedBytes(50000, 4, 7);
  WriteFile(dir / "plain", data);
  FakeWindow window({"1_RLE", "1_RLE", "1_RLE"});
  const RunOutcome packed = RunPipeline(dir / "plain", dir / "packed", "", &window);
  ASSERT_EQ(packed.Status, RunStatus::Done) << packed.Message;
  EXPECT_TRUE(window.Chain().empty());
  EXPECT_EQ(window.Label1(), "KLAAR");
  EXPECT_FALSE(window.Button1Enabled());
  EXPECT_FALSE(std::filesystem::exists(dir / "packed.tmp"));
  ASSERT_EQ(window.Messages().size(), 1u);
  EXPECT_EQ(window.Messages()[0], "Resultaat: " + FormatResult(data.size(), packed.NewSize));

  const RunOutcome unpacked = RunPipeline(dir / "packed", dir / "restored", "");
  ASSERT_EQ(unpacked.Status, RunStatus::Done) << unpacked.Message;
  EXPECT_EQ(ReadFile(dir / "restored"), data);
  EXPECT_EQ(unpacked.OldSize, packed.NewSize - 5);
}

}  // namespace
}  // namespace dc::test
