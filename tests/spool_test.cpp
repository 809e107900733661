// Tests of the spool between two threads: bytes in order in memory and through the spill file,
// blocking at the frontier, the window, rewrites, abort and cancel, the stream adapter, the
// budget's parser and the fingerprint.
#include "platform/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/stream.h"
#include "platform/yield.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

using platform::ByteStream;
using platform::MemoryBudget;
using platform::Spool;

std::shared_ptr<Spool> MakeSpool(MemoryBudget* budget, const std::filesystem::path& folder,
                                 bool retain = false,
                                 std::uint64_t window = 4 * Spool::kChunkSize) {
  Spool::Settings s;
  s.Budget = budget;
  s.SpillFolder = folder;
  s.Retain = retain;
  s.Window = window;
  return std::make_shared<Spool>(std::move(s));
}

std::size_t Entries(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// A writer thread in pieces of uneven size (small ones land in the spool's memory in place,
// large ones are copied) and a reader thread through the stream adapter, reading in one call,
// in place, or byte by byte: the reader gets every byte in order, whether the chunks stay in
// memory or go to the file, and the memory held never passes the budget. A retained spool's
// writer rewrites its front at the end, through the stream, while it is lent memory.
TEST(Spool, ReaderGetsEveryByteInMemoryAndThroughTheFile) {
  const Bytes data = RandomBytes(9 * Spool::kChunkSize + 12345, 5);
  enum class Reading { OneCall, InPlace, ByteByByte };
  const struct {
    const char* name;
    std::uint64_t budget;
    bool retain;
    bool spills;
  } cases[] = {
      {"all in memory, streaming", 1ull << 30, false, false},
      {"all in memory, retained", 1ull << 30, true, false},
      {"two chunks of memory, streaming", 2 * Spool::kChunkSize, false, true},
      {"no memory at all, retained", 0, true, true},
  };
  for (const auto& c : cases) {
    for (const Reading reading : {Reading::OneCall, Reading::InPlace, Reading::ByteByByte}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(reading));
      TempDir dir;
      MemoryBudget budget(c.budget);
      auto spool = MakeSpool(&budget, dir.Path(), c.retain, c.retain ? 0 : 3 * Spool::kChunkSize);
      Bytes want = data;
      if (c.retain) std::fill(want.begin() + 3, want.begin() + 7, std::uint8_t{0xEE});
      std::thread writer([&] {
        ByteStream out = ByteStream::SpoolWriter(spool);
        std::size_t at = 0, step = 1;
        while (at < data.size()) {
          const std::size_t take = std::min(data.size() - at, step);
          out.Write(data.data() + at, take);
          at += take;
          step = step * 7 % 300007 + 1;
        }
        if (c.retain) {  // the reader waits for the seal here: nothing was read yet
          ASSERT_TRUE(out.Seek(3));
          for (int i = 0; i < 4; ++i) out.WriteByte(0xEE);
          ASSERT_TRUE(out.SeekEnd());
        }
        ASSERT_TRUE(out.Close());
        spool->Seal();
      });
      ByteStream in = ByteStream::SpoolReader(spool);
      if (c.retain) spool->WaitSealed();
      Bytes got(data.size() + 10);
      std::size_t n = 0;
      switch (reading) {
        case Reading::OneCall:
          n = in.Read(got.data(), got.size());
          break;
        case Reading::InPlace:
          for (std::size_t size = 1;; size = size * 5 % 700001 + 1) {
            const auto piece = in.Borrow(size);
            if (piece.empty()) break;
            std::copy(piece.begin(), piece.end(), got.begin() + static_cast<std::ptrdiff_t>(n));
            n += piece.size();
          }
          break;
        case Reading::ByteByByte:
          for (int b; (b = in.ReadByte()) != ByteStream::kEndOfInput;) {
            got[n++] = static_cast<std::uint8_t>(b);
          }
          break;
      }
      writer.join();
      got.resize(n);
      EXPECT_EQ(got, want);
      EXPECT_EQ(in.Size(), static_cast<std::int64_t>(data.size()));
      EXPECT_EQ(spool->Spilled(), c.spills);
      EXPECT_LE(budget.Peak(), c.budget);
      // The spill file has no name in the folder at any time after it is made.
      EXPECT_EQ(Entries(dir.Path()), 0u);
      if (c.retain) {  // a retained spool reads again from the start
        ASSERT_TRUE(in.Seek(0));
        Bytes again(data.size());
        EXPECT_EQ(in.Read(again.data(), again.size()), data.size());
        EXPECT_EQ(again, want);
      }
      in.Close();
      spool.reset();
      EXPECT_EQ(budget.InUse(), 0u);
    }
  }
}

TEST(Spool, ReadsWaitAtTheFrontierAndSeeTheEndWhenSealed) {
  TempDir dir;
  MemoryBudget budget(64 << 20);
  auto spool = MakeSpool(&budget, dir.Path());
  const Bytes head = ToBytes("0123456789");
  spool->WriteAt(0, head.data(), head.size());
  EXPECT_EQ(ByteStream::SpoolReader(spool).Remaining(), ByteStream::kUnbounded);

  std::uint8_t buffer[32] = {};
  auto pending = std::async(std::launch::async, [&] { return spool->ReadAt(4, buffer, 20); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  std::uint8_t front[5];
  EXPECT_EQ(spool->Peek(front, 5), 5u);  // the front shows without waiting for more
  EXPECT_EQ(Bytes(front, front + 5), ToBytes("01234"));
  const Bytes tail = ToBytes("abcdefghij");
  spool->WriteAt(10, tail.data(), tail.size());  // 20 bytes now: 4..19 is 16 of the 20 asked
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  spool->Seal();
  ASSERT_EQ(pending.get(), 16u);
  EXPECT_EQ(Bytes(buffer, buffer + 16), ToBytes("456789abcdefghij"));
  EXPECT_EQ(spool->ReadAt(20, buffer, 8), 0u);
  ByteStream reader = ByteStream::SpoolReader(spool);
  EXPECT_EQ(reader.Remaining(), 20);
}

// A streaming writer waits once its reader trails by the window; the reader's progress, or a
// reader that asks for everything, lets it go on.
TEST(Spool, TheWindowHoldsAStreamingWriterBack) {
  TempDir dir;
  MemoryBudget budget(1ull << 30);
  auto spool = MakeSpool(&budget, dir.Path(), false, 2 * Spool::kChunkSize);
  const Bytes piece(Spool::kChunkSize, 7);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 6; ++i) {
      spool->WriteAt(static_cast<std::int64_t>(i) * Spool::kChunkSize, piece.data(), piece.size());
      ++written;
    }
    spool->Seal();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(written.load(), 2);  // the third piece waits
  Bytes got(Spool::kChunkSize);
  EXPECT_EQ(spool->ReadAt(0, got.data(), got.size()), got.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(written.load(), 3);
  EXPECT_EQ(spool->WaitSealed(), 6 * static_cast<std::int64_t>(Spool::kChunkSize));
  writer.join();
  EXPECT_EQ(written.load(), 6);
}

TEST(Spool, RewritesAreRefusedOnceReadAndBytesLetGoCannotBeReadAgain) {
  TempDir dir;
  MemoryBudget budget(1ull << 30);
  auto spool = MakeSpool(&budget, dir.Path());
  const Bytes data = RandomBytes(3 * Spool::kChunkSize, 3);
  spool->WriteAt(0, data.data(), data.size());
  const std::uint8_t patch = 0x55;
  spool->WriteAt(4, &patch, 1);  // not read yet: allowed
  std::uint8_t front[5];
  ASSERT_EQ(spool->Peek(front, 5), 5u);
  EXPECT_EQ(front[4], 0x55);
  Bytes got(2 * Spool::kChunkSize);
  EXPECT_EQ(spool->ReadAt(0, got.data(), got.size()), got.size());
  EXPECT_EQ(got[4], 0x55);
  EXPECT_THROW(spool->WriteAt(4, &patch, 1), std::logic_error);
  // The chunks before a read are let go in a streaming spool.
  EXPECT_EQ(spool->ReadAt(2 * Spool::kChunkSize, got.data(), 10), 10u);
  EXPECT_THROW(spool->ReadAt(0, got.data(), 10), std::runtime_error);
  EXPECT_EQ(spool->Peek(front, 5), 5u);  // the front stays visible
}

// A settled head may be rewritten after the reader has gone past it and its chunk was let go;
// the reader gets the head only at the seal, with the last bytes written there, and a reader
// that asks for it early does not hold the writer back by the window.
TEST(Spool, ASettledHeadIsRewrittenAfterTheReaderPassedItAndReadAtTheSeal) {
  TempDir dir;
  MemoryBudget budget(1ull << 30);
  const Bytes data = RandomBytes(6 * Spool::kChunkSize, 4);
  const std::uint8_t settled = 0x5A;
  Spool::Settings settings;
  settings.Budget = &budget;
  settings.SpillFolder = dir.Path();
  settings.Window = 2 * Spool::kChunkSize;
  settings.SettledHead = Spool::kHeadSize;
  for (const bool headFirst : {false, true}) {
    SCOPED_TRACE(headFirst ? "the head asked for first" : "the head read last");
    auto spool = std::make_shared<Spool>(settings);
    auto reader = std::async(std::launch::async, [&] {
      Bytes got(data.size());
      std::size_t head = 0;
      if (headFirst) head = spool->ReadAt(0, got.data(), got.size());
      for (std::size_t at = Spool::kHeadSize; at < got.size();) {
        const std::size_t n = spool->ReadAt(static_cast<std::int64_t>(at), got.data() + at,
                                            std::min<std::size_t>(65536, got.size() - at));
        if (n == 0) break;
        at += n;
      }
      if (!headFirst) head = spool->ReadAt(0, got.data(), got.size());
      EXPECT_EQ(head, Spool::kHeadSize) << "the head is read up to its end";
      return got;
    });
    for (std::size_t at = 0; at < data.size(); at += Spool::kChunkSize) {
      spool->WriteAt(static_cast<std::int64_t>(at), data.data() + at, Spool::kChunkSize);
    }
    spool->WriteAt(4, &settled, 1);
    spool->Seal();
    Bytes want = data;
    want[4] = settled;
    EXPECT_EQ(reader.get(), want);
  }
}

// Abort ends a blocked reader and a blocked writer at once; a cancel ends a blocked wait.
TEST(Spool, AbortAndCancelEndBlockedCalls) {
  TempDir dir;
  MemoryBudget budget(1ull << 30);
  {
    auto spool = MakeSpool(&budget, dir.Path(), false, 2 * Spool::kChunkSize);
    const Bytes piece(3 * Spool::kChunkSize, 1);
    auto writer = std::async(std::launch::async, [&] {
      spool->WriteAt(0, piece.data(), piece.size());
      spool->WriteAt(static_cast<std::int64_t>(piece.size()), piece.data(), piece.size());
    });
    auto other = MakeSpool(&budget, dir.Path());  // a reader's request would let the writer go
    std::uint8_t b[8];
    auto reader = std::async(std::launch::async, [&] { return other->ReadAt(0, b, sizeof b); });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    spool->Abort();
    other->Abort();
    EXPECT_THROW(writer.get(), platform::SpoolAborted);
    EXPECT_THROW(reader.get(), platform::SpoolAborted);
    EXPECT_THROW(spool->Peek(b, 4), platform::SpoolAborted);
  }
  {
    auto spool = MakeSpool(&budget, dir.Path());
    auto waiting = std::async(std::launch::async, [&] { return spool->WaitSealed(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    platform::RequestCancel();
    EXPECT_THROW(waiting.get(), platform::Cancelled);
    platform::ClearCancel();
  }
}

TEST(Spool, SpillFailureNamesTheFolder) {
  MemoryBudget none(0);
  auto spool = MakeSpool(&none, "/nonexistent-folder-for-a-spool");
  const Bytes data(100, 1);
  try {
    spool->WriteAt(0, data.data(), data.size());
    FAIL() << "the write went through";
  } catch (const platform::SpoolFileError& e) {
    EXPECT_NE(e.Message.find("'/nonexistent-folder-for-a-spool'"), std::string::npos) << e.Message;
  }
}

TEST(MemoryBudgetSize, ParsesSizesWithUnits) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"2G", 2ull << 30},   {"512M", 512ull << 20}, {"64k", 64ull << 10},    {"1048576", 1048576},
      {"1.5G", 3ull << 29}, {"3GiB", 3ull << 30},   {" 10MB ", 10ull << 20}, {"0", 0},
      {"", std::nullopt},   {"G", std::nullopt},    {"12X", std::nullopt},   {"-1G", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ParseByteSize(c.text), c.bytes) << c.text;
  }
}

TEST(MemoryBudgetSize, TheEnvironmentSetsTheDefault) {
  ::setenv(platform::kMemoryVariable, "3M", 1);
  std::string why;
  EXPECT_EQ(platform::DefaultMemoryBudget(&why), 3ull << 20);
  EXPECT_NE(why.find(platform::kMemoryVariable), std::string::npos);
  ::setenv(platform::kMemoryVariable, "lots", 1);  // not a size: the machine's share instead
  EXPECT_GT(platform::DefaultMemoryBudget(&why), 0u);
  EXPECT_EQ(why.find(platform::kMemoryVariable), std::string::npos);
  ::unsetenv(platform::kMemoryVariable);
}

TEST(Fingerprint, TheSameHoweverTheBytesAreCut) {
  const Bytes data = RandomBytes(100003, 8);
  platform::Fingerprinter whole;
  whole.Add(data.data(), data.size());
  for (const std::size_t step : {1u, 3u, 31u, 32u, 33u, 4096u}) {
    platform::Fingerprinter cut;
    for (std::size_t at = 0; at < data.size(); at += step) {
      cut.Add(data.data() + at, std::min(step, data.size() - at));
    }
    EXPECT_EQ(cut.Finish(), whole.Finish()) << step;
  }
  Bytes changed = data;
  changed[50000] ^= 1;
  platform::Fingerprinter other;
  other.Add(changed.data(), changed.size());
  EXPECT_NE(other.Finish(), whole.Finish());
  platform::Fingerprinter shorter;
  shorter.Add(data.data(), data.size() - 1);
  EXPECT_NE(shorter.Finish(), whole.Finish());
}

// The vector and the plain lanes give the same prints; words that trade places, within a lane
// or between lanes, change the print.
TEST(Fingerprint, VectorsAndPlainLanesAgreeAndOrderCounts) {
  const Bytes data = RandomBytes(3 * 256 + 77, 9);
  const auto print = [](const Bytes& bytes, bool vectors) {
    platform::Fingerprinter::UseVectors(vectors);
    platform::Fingerprinter f;
    f.Add(bytes.data(), bytes.size());
    platform::Fingerprinter::UseVectors(true);
    return f.Finish();
  };
  const std::uint64_t whole = print(data, true);
  EXPECT_EQ(print(data, false), whole);
  for (const std::size_t other : {std::size_t{256}, std::size_t{8}, std::size_t{512 + 16}}) {
    Bytes swapped = data;
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + other);
    EXPECT_NE(print(swapped, true), whole) << other;
    EXPECT_EQ(print(swapped, false), print(swapped, true)) << other;
  }
}

}  // namespace
}  // namespace dc::test
