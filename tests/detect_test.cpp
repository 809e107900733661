// Container detection: every outcome of DetectContainer and the tag edge cases.
#include <gtest/gtest.h>

#include "pipeline/container.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

// Writes small files and runs DetectContainer on them, then checks what it leaves in the globals
// SourceFile, HeaderBuffer and ProgressTotal. SetUp clears only the input and the kind; the tests
// about leftover state first detect a real container to fill the rest.
class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    SourceFile.Input.reset();
    SourceFile.Kind = ContainerKind::Plain;
  }
  TempDir dir_;
};

TEST_F(Detect, EveryTagIsRecognisedAndLeavesTheStreamPastTheHeader) {
  for (const auto& tag : kContainerTags) {
    SCOPED_TRACE(tag.Name);
    // The file is 8 bytes: four of tag, 0x77 as header byte 4 and three of body. Detection should
    // stop at offset 5 and count 8 - 5 = 3 bytes of progress.
    Bytes file(tag.Tag, tag.Tag + 4);
    file.push_back(0x77);
    file.insert(file.end(), {1, 2, 3});
    WriteFile(dir_ / "c", file);
    ASSERT_TRUE(DetectContainer(SourceFile, dir_ / "c"));
    EXPECT_EQ(SourceFile.Kind, tag.Kind);
    ASSERT_TRUE(SourceFile.Input);
    EXPECT_EQ(SourceFile.Input->Tell(), 5);
    EXPECT_EQ(ProgressTotal.load(), 3);
    EXPECT_EQ(Bytes(HeaderBuffer.begin(), HeaderBuffer.end()),
              Bytes(file.begin(), file.begin() + 5));
    EXPECT_EQ(std::string(SourceFile.SignatureText), std::string(tag.Tag, tag.Tag + 4));
  }
}

TEST_F(Detect, PlainFilesStayAtTheStart) {
  // Near misses: a tag without the fifth header byte, a tag in the wrong case and one that differs
  // in a single byte.
  const struct {
    const char* name;
    Bytes content;
  } cases[] = {
      {"empty", {}},
      {"four bytes of a tag", ToBytes("rle\x1A")},
      {"upper case tag", ToBytes("RLE\x1A\x00xyz")},
      {"sw with another fourth byte", ToBytes("sw\x1A\x1B\x1A")},
      {"text", ToBytes("Hello, world")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "p", c.content);
    EXPECT_FALSE(DetectContainer(SourceFile, dir_ / "p"));
    EXPECT_EQ(SourceFile.Kind, ContainerKind::Plain);
    ASSERT_TRUE(SourceFile.Input);
    // The bytes read to look for a tag belong to a plain file's content, so the stream must be
    // back at 0 and the total must include them.
    EXPECT_EQ(SourceFile.Input->Tell(), 0);
    EXPECT_EQ(ProgressTotal.load(), static_cast<std::int64_t>(c.content.size()));
  }
}

// The fifth byte still belongs to the header, so 5 - 5 = 0 bytes remain and the first read is
// already at the end.
TEST_F(Detect, FiveByteRleHeaderIsAnEmptyContainer) {
  WriteFile(dir_ / "c", ToBytes("rle\x1A\x07"));
  ASSERT_TRUE(DetectContainer(SourceFile, dir_ / "c"));
  EXPECT_EQ(SourceFile.Kind, ContainerKind::Rle);
  EXPECT_EQ(ProgressTotal.load(), 0);
  EXPECT_EQ(SourceFile.Input->ReadByte(), ByteStream::kEndOfInput);
}

TEST_F(Detect, ShortFileAfterAContainerKeepsNoByteOfIt) {
  // Fills the header buffer with five nonzero bytes that a shorter read could leave behind.
  WriteFile(dir_ / "c", ToBytes("huf\x1A\x55rest"));
  ASSERT_TRUE(DetectContainer(SourceFile, dir_ / "c"));
  for (std::size_t length = 0; length < 5; ++length) {
    SCOPED_TRACE(length);
    WriteFile(dir_ / "short", Bytes(length, 0x61));
    EXPECT_FALSE(DetectContainer(SourceFile, dir_ / "short"));
    EXPECT_EQ(SourceFile.Kind, ContainerKind::Plain);
    // Bytes the short file does not supply must be zero: a length of 2 gives 61 61 00 00 00.
    Bytes expected(5, 0);
    std::fill(expected.begin(), expected.begin() + static_cast<long>(length), 0x61);
    EXPECT_EQ(Bytes(HeaderBuffer.begin(), HeaderBuffer.end()), expected);
  }
}

TEST_F(Detect, UnopenableFileChangesNothingButTheInput) {
  // Sets a kind, header and total that differ from a fresh state, so that a change by the failed
  // calls would show.
  WriteFile(dir_ / "c", ToBytes("vbc\x1A\x03\x00\xFF"));
  ASSERT_TRUE(DetectContainer(SourceFile, dir_ / "c"));
  const auto header = HeaderBuffer;
  const auto total = ProgressTotal.load();
  // A directory counts as unopenable too, just like a path that does not exist.
  for (const auto& path : {dir_ / "missing", dir_.Path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(DetectContainer(SourceFile, path));
    EXPECT_FALSE(SourceFile.Input);
    EXPECT_EQ(SourceFile.Kind, ContainerKind::Vbc);
    EXPECT_EQ(HeaderBuffer, header);
    EXPECT_EQ(ProgressTotal.load(), total);
  }
}

}  // namespace
}  // namespace dc::test
