// Files past 2 GiB: true sizes through a compression and a decompression.
#include <gtest/gtest.h>
#include <fstream>

#include "pipeline/container.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;

// Builds a file just over 2 GiB, packs it with one RLE stage, unpacks the result and compares the
// restored bytes block by block, so neither file is held in memory whole.
TEST(LargeFile, PastTwoGibibytesKeepsItsTrueSizes) {
  TempDir dir;
  // 2147495993 bytes, which is above 2147483647, so a size kept in a signed 32-bit integer would
  // not survive.
  const std::uint64_t size = (std::uint64_t{1} << 31) + 12345;  // 2 GiB and a bit
  const Bytes tail = RandomBytes(4000, 11);
  {
    // A sparse file: zeros, then random bytes at the end.
    WriteFile(dir / "big", {});
    fs::resize_file(dir / "big", size - tail.size());
    // Append mode puts the tail after the zeros; leaving the scope closes the stream, so the size
    // check below sees every byte.
    std::ofstream append(dir / "big", std::ios::binary | std::ios::app);
    append.write(reinterpret_cast<const char*>(tail.data()),
                 static_cast<std::streamsize>(tail.size()));
  }
  ASSERT_EQ(fs::file_size(dir / "big"), size);

  FakeWindow window({"1_RLE"});
  const RunOutcome packed = RunPipeline(dir / "big", dir / "packed", "", &window);
  ASSERT_EQ(packed.Status, RunStatus::Done) << packed.Message;
  EXPECT_EQ(packed.OldSize, size);
  // The trailing space makes the number match in full, not as the start of a longer one.
  EXPECT_NE(window.Messages().at(0).find("OldFsize=" + std::to_string(size) + " "),
            std::string::npos);
  fs::remove(dir / "big");

  const RunOutcome unpacked = RunPipeline(dir / "packed", dir / "restored", "");
  ASSERT_EQ(unpacked.Status, RunStatus::Done) << unpacked.Message;
  EXPECT_EQ(unpacked.NewSize, size);
  ASSERT_EQ(fs::file_size(dir / "restored"), size);

  ByteStream back;
  ASSERT_TRUE(back.OpenRead(dir / "restored"));
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t zeros = 0;
  const std::uint64_t zeroLength = size - tail.size();
  // Takes 2048 full blocks, then a last one of 8345 bytes, which stops exactly where the random
  // tail begins.
  while (zeros < zeroLength) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), zeroLength - zeros));
    ASSERT_EQ(back.Read(block.data(), want), want);
    // ASSERT ends the test at the first wrong byte, where EXPECT could report billions.
    for (std::size_t i = 0; i < want; ++i) ASSERT_EQ(block[i], 0) << "at " << zeros + i;
    zeros += want;
  }
  Bytes backTail(tail.size());
  ASSERT_EQ(back.Read(backTail.data(), backTail.size()), tail.size());
  EXPECT_EQ(backTail, tail);
  EXPECT_EQ(back.ReadByte(), ByteStream::kEndOfInput);
}

}  // namespace
}  // namespace dc::test
