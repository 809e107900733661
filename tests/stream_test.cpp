// Buffered byte stream: reads and writes across buffer borders, seeks, sizes, sticky errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/stream.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

using platform::ByteStream;

TEST(Stream, WritesAndReadsBackAcrossBufferBordersWithByteAndBlockCalls) {
  TempDir dir;
  const Bytes data = RandomBytes(3 * ByteStream::kBufferSize + 123, 5);
  ByteStream out;
  ASSERT_TRUE(out.Create(dir / "f"));
  std::size_t i = 0;
  for (; i < 1000; ++i) out.WriteByte(data[i]);
  out.Write(data.data() + i, 2 * ByteStream::kBufferSize);  // larger than the buffer
  i += 2 * ByteStream::kBufferSize;
  out.Write(data.data() + i, data.size() - i);
  EXPECT_EQ(out.Size(), static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(out.Close());
  EXPECT_EQ(ReadFile(dir / "f"), data);

  ByteStream in;
  ASSERT_TRUE(in.OpenRead(dir / "f"));
  EXPECT_EQ(in.Size(), static_cast<std::int64_t>(data.size()));
  Bytes back(data.size());
  for (i = 0; i < 7; ++i) back[i] = static_cast<std::uint8_t>(in.ReadByte());
  EXPECT_EQ(in.Read(back.data() + 7, 2 * ByteStream::kBufferSize), 2 * ByteStream::kBufferSize);
  i = 7 + 2 * ByteStream::kBufferSize;
  EXPECT_EQ(in.Read(back.data() + i, data.size()), data.size() - i);  // short at the end
  EXPECT_EQ(back, data);
  EXPECT_EQ(in.ReadByte(), ByteStream::kEndOfInput);
  EXPECT_EQ(in.Tell(), static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(in.Ok());
}

// A file synced in the background many times while it is written, with an early byte written
// again at the end as the codecs do with their headers, holds every byte once it is closed.
TEST(Stream, SyncsInTheBackgroundWhileItIsWritten) {
  TempDir dir;
  Bytes data = RandomBytes(40 * ByteStream::kBufferSize + 77, 9);
  ByteStream out;
  ASSERT_TRUE(out.Create(dir / "f"));
  out.SetEarlyWriteBack(ByteStream::kBufferSize, 2 * ByteStream::kBufferSize);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1000 + at % 70000);
    out.Write(data.data() + at, n);
    at += n;
  }
  data[4] = static_cast<std::uint8_t>(~data[4]);
  ASSERT_TRUE(out.Seek(4));
  out.WriteByte(data[4]);
  ASSERT_TRUE(out.Close());
  EXPECT_EQ(ReadFile(dir / "f"), data);
}

// A sync that fails in the background is told when it is waited for.
TEST(Stream, BackgroundSyncReportsItsFailure) {
  platform::BackgroundSync sync(-1);
  sync.Request();
  EXPECT_EQ(sync.Wait(), EBADF);
}

// Memory to write into in place, also more than the buffer holds, and bytes read in place in
// pieces of uneven size.
TEST(Stream, RoomAndBorrowWorkInPlace) {
  TempDir dir;
  const Bytes data = RandomBytes(3 * ByteStream::kBufferSize + 77, 6);
  ByteStream out;
  ASSERT_TRUE(out.Create(dir / "f"));
  const std::size_t pieces[] = {10, 2 * ByteStream::kBufferSize,
                                data.size() - 10 - 2 * ByteStream::kBufferSize};
  std::size_t at = 0;
  for (const std::size_t n : pieces) {
    const auto room = out.Room(n);
    ASSERT_GE(room.size(), n);
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(at),
              data.begin() + static_cast<std::ptrdiff_t>(at + n), room.begin());
    out.Wrote(n);
    at += n;
  }
  ASSERT_TRUE(out.Close());
  EXPECT_EQ(ReadFile(dir / "f"), data);

  ByteStream in;
  ASSERT_TRUE(in.OpenRead(dir / "f"));
  Bytes back;
  for (std::size_t n = 1;; n = n * 3 % 100003 + 1) {
    const auto piece = in.Borrow(n);
    if (piece.empty()) break;
    EXPECT_LE(piece.size(), n);
    back.insert(back.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(back, data);
}

TEST(Stream, SeeksInBothDirections) {
  ByteStream out = ByteStream::MemorySink();
  out.Write("abcdef", 6);
  ASSERT_TRUE(out.Seek(2));
  out.WriteByte('X');  // a header byte filled in afterwards
  EXPECT_EQ(out.Tell(), 3);
  ASSERT_TRUE(out.SeekEnd());
  out.WriteByte('g');
  ASSERT_TRUE(out.Close());
  EXPECT_EQ(out.Bytes(), ToBytes("abXdefg"));

  ByteStream in = ByteStream::FromBytes(ToBytes("0123456789"));
  ASSERT_TRUE(in.Seek(7));
  EXPECT_EQ(in.ReadByte(), '7');
  ASSERT_TRUE(in.Seek(0));
  EXPECT_EQ(in.ReadByte(), '0');
  ASSERT_TRUE(in.SeekEnd());
  EXPECT_EQ(in.Tell(), 10);
  EXPECT_EQ(in.ReadByte(), ByteStream::kEndOfInput);
  EXPECT_FALSE(in.Seek(-1));
  EXPECT_FALSE(in.Ok());
  EXPECT_EQ(in.ReadByte(), ByteStream::kEndOfInput);  // the failure is sticky
}

TEST(Stream, WriteFailureIsStickyAndReportedByClose) {
  TempDir dir;
  ByteStream out;
  ASSERT_TRUE(out.Create(dir / "f"));
  platform::testing::FailWritesAfter(100);
  const Bytes data = RandomBytes(3 * ByteStream::kBufferSize, 1);
  out.Write(data.data(), data.size());
  out.WriteByte(1);
  // Memory to write into in place is still given, and what is written there goes nowhere.
  const auto room = out.Room(2 * ByteStream::kBufferSize);
  ASSERT_GE(room.size(), 2 * ByteStream::kBufferSize);
  std::fill(room.begin(), room.end(), std::uint8_t{7});
  out.Wrote(room.size());
  EXPECT_FALSE(out.Ok());
  EXPECT_EQ(out.Error(), ENOSPC);
  EXPECT_FALSE(out.Close());
  platform::testing::ClearWriteFailure();
  EXPECT_EQ(ReadFile(dir / "f").size(), 100u);
}

TEST(Stream, FailFastStreamThrowsAtTheFirstFailedWrite) {
  TempDir dir;
  ByteStream out;
  ASSERT_TRUE(out.Create(dir / "f"));
  out.SetFailFast(true);
  platform::testing::FailWritesAfter(10);
  const Bytes data = RandomBytes(ByteStream::kBufferSize + 1, 1);
  EXPECT_THROW(out.Write(data.data(), data.size()), platform::StreamError);
  platform::testing::ClearWriteFailure();
  EXPECT_FALSE(out.Close());  // Close reports, never throws
}

// Writes handed to a thread of their own land as written: bytes, blocks and room in place
// (also more than one of the thread's buffers), a header byte written again, the stream moved
// while buffers are on their way, and a rewind that drops what went before.
TEST(Stream, WritesBehindLandInOrder) {
  TempDir dir;
  constexpr std::size_t kSmall = 4096;  // many hand-overs
  Bytes data = RandomBytes(40 * kSmall + 77, 3);
  for (const bool rewind : {false, true}) {
    SCOPED_TRACE(rewind ? "rewound first" : "written once");
    ByteStream first;
    ASSERT_TRUE(first.Create(dir / "f"));
    first.SetWriteBehind(3, kSmall);
    std::vector<std::pair<std::int64_t, std::int64_t>> growth;
    first.SetGrowthCheck(
        [&](std::int64_t end, std::int64_t newEnd) {
          growth.emplace_back(end, newEnd);
          return newEnd;  // asked again at every growth
        },
        ENOSPC);
    if (rewind) {
      const Bytes junk = RandomBytes(9 * kSmall, 4);
      first.Write(junk.data(), junk.size());
      ASSERT_TRUE(first.Rewind());
    }
    std::size_t at = 0;
    for (; at < 500; ++at) first.WriteByte(data[at]);
    first.Write(data.data() + at, 5 * kSmall);
    at += 5 * kSmall;
    ByteStream out = std::move(first);
    for (const std::size_t n : {std::size_t{10}, 3 * kSmall, 2 * kSmall + 5}) {
      const auto room = out.Room(n);
      ASSERT_GE(room.size(), n);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      out.Wrote(n);
      at += n;
    }
    out.Write(data.data() + at, data.size() - at);
    data[4] = static_cast<std::uint8_t>(~data[4]);
    ASSERT_TRUE(out.Seek(4));
    out.WriteByte(data[4]);
    ASSERT_TRUE(out.Flush());
    EXPECT_EQ(ReadFile(dir / "f"), data);  // a flush waits for the bytes on their way
    ASSERT_TRUE(out.SeekEnd());
    out.WriteByte(1);
    ASSERT_TRUE(out.Close());
    data.push_back(1);
    EXPECT_EQ(ReadFile(dir / "f"), data);
    ASSERT_FALSE(growth.empty());
    EXPECT_EQ(growth.back().second, static_cast<std::int64_t>(data.size()));
    data.pop_back();
  }
}

// A file read ahead on a thread of its own reads as it is: bytes, blocks larger than a piece
// and pieces in place, seeks back and forward that start the reading anew, the stream moved
// with pieces on their way, and the end.
TEST(Stream, ReadAheadReadsTheFileAsItIs) {
  TempDir dir;
  constexpr std::size_t kSmall = 4096;
  const Bytes data = RandomBytes(30 * kSmall + 55, 8);
  WriteFile(dir / "f", data);
  ByteStream first;
  ASSERT_TRUE(first.OpenRead(dir / "f"));
  EXPECT_EQ(first.ReadByte(), data[0]);
  first.SetReadAhead(2, kSmall);  // from where the reading stands
  Bytes back(data.size());
  back[0] = data[0];
  for (std::size_t i = 1; i < 100; ++i) back[i] = static_cast<std::uint8_t>(first.ReadByte());
  ASSERT_EQ(first.Read(back.data() + 100, 3 * kSmall), 3 * kSmall);
  ByteStream in = std::move(first);
  std::size_t at = 100 + 3 * kSmall;
  for (std::size_t n = 1; at < data.size(); n = n * 7 % 9001 + 1) {
    const auto piece = in.Borrow(n);
    ASSERT_FALSE(piece.empty());
    std::copy(piece.begin(), piece.end(), back.begin() + static_cast<std::ptrdiff_t>(at));
    at += piece.size();
  }
  EXPECT_EQ(back, data);
  EXPECT_TRUE(in.Borrow(1).empty());
  EXPECT_EQ(in.ReadByte(), ByteStream::kEndOfInput);
  for (const std::size_t to : {std::size_t{5}, 20 * kSmall + 3, kSmall, data.size() - 1}) {
    ASSERT_TRUE(in.Seek(static_cast<std::int64_t>(to)));
    EXPECT_EQ(in.ReadByte(), data[to]) << "at " << to;
  }
  EXPECT_EQ(in.ReadByte(), ByteStream::kEndOfInput);
  EXPECT_TRUE(in.Ok());
  EXPECT_TRUE(in.Close());
}

// A write that fails on the writing thread shows at a later write of a fail-fast stream, and
// at Close() of any stream; nothing after the failure lands.
TEST(Stream, WriteBehindFailuresReachTheWriter) {
  TempDir dir;
  const Bytes data = RandomBytes(64 * 4096, 2);
  for (const bool failFast : {false, true}) {
    SCOPED_TRACE(failFast ? "fail-fast" : "sticky");
    ByteStream out;
    ASSERT_TRUE(out.Create(dir / "f"));
    out.SetWriteBehind(2, 4096);
    out.SetFailFast(failFast);
    platform::testing::FailWritesAfter(100);
    bool thrown = false;
    try {
      for (std::size_t at = 0; at < data.size(); at += 1000) {
        out.Write(data.data() + at, std::min<std::size_t>(1000, data.size() - at));
      }
    } catch (const platform::StreamError& e) {
      thrown = true;
      EXPECT_EQ(e.Error, ENOSPC);
    }
    EXPECT_EQ(thrown, failFast);
    EXPECT_FALSE(out.Close());
    EXPECT_EQ(out.Error(), ENOSPC);
    platform::testing::ClearWriteFailure();
    EXPECT_EQ(ReadFile(dir / "f").size(), 100u);
  }
}

TEST(Stream, OpenFailuresNameTheCause) {
  TempDir dir;
  ByteStream s;
  EXPECT_FALSE(s.OpenRead(dir / "missing"));
  EXPECT_EQ(s.Error(), ENOENT);
  EXPECT_FALSE(s.OpenRead(dir.Path()));
  EXPECT_EQ(s.Error(), EISDIR);
  EXPECT_FALSE(s.Create(dir / "no-such-folder" / "f"));
  EXPECT_EQ(s.Error(), ENOENT);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.ReadByte(), ByteStream::kEndOfInput);
}

}  // namespace
}  // namespace dc::test
