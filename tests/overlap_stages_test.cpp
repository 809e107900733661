// Tests of stages that run side by side: each codec keeps the promises of the stream table,
// chains and layers give the same bytes as one codec call after another (in memory and through
// spill files), failures and cancel stop every stage, and the progress follows the layers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "codecs/bac.h"
#include "pipeline/container.h"
#include "pipeline/stages.h"
#include "pipeline/stream_use.h"
#include "platform/spool.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

namespace fs = std::filesystem;
using platform::Spool;

std::shared_ptr<Spool> StreamingSpool(platform::MemoryBudget& budget, std::size_t settledHead = 0) {
  Spool::Settings s;
  s.Budget = &budget;
  s.SettledHead = settledHead;
  s.SpillFolder = fs::temp_directory_path();
  s.Window = 8 * Spool::kChunkSize;
  return std::make_shared<Spool>(std::move(s));
}

// Runs `code` over a reader of `in` and a writer of `out` on a thread and in a codec context of
// its own, as a stage runs its codec; then closes the writer and seals `out`.
std::future<CodecResult> StartStage(std::shared_ptr<Spool> in, std::shared_ptr<Spool> out,
                                    std::function<CodecResult(ByteStream&, ByteStream&)> code) {
  return std::async(std::launch::async, [in, out, code] {
    CodecContext context;
    CodecContextScope scope(context);
    ByteStream reader = ByteStream::SpoolReader(in);
    ByteStream writer = ByteStream::SpoolWriter(out);
    const CodecResult result = code(reader, writer);
    writer.Close();
    out->Seal();
    return result;
  });
}

// Every codec that the table says streams its input starts writing before its input is
// complete, and every codec that the table says writes front to back never rewrites a byte
// that a reader has taken; the bytes are those of one call over whole memory streams.
TEST(StreamUse, EveryCodecKeepsThePromisesOfTheTable) {
  const Bytes plain = SkewedBytes(3 << 20, 40, 11);
  for (const CodecEntry* codec = CodecTable(); codec->Digit; ++codec) {
    const CodecStreamUse& use = StreamUseOf(codec->Kind);
    for (const bool compress : {true, false}) {
      SCOPED_TRACE(std::string(codec->Name) + (compress ? " compress" : " decompress"));
      const StreamUse promise = compress ? use.Compress : use.Decompress;
      const Bytes input = compress ? plain : Compress(codec->Kind, plain);
      const Bytes want = compress ? Compress(codec->Kind, input) : plain;
      platform::MemoryBudget budget(1ull << 30);
      auto in = StreamingSpool(budget);
      auto out = StreamingSpool(budget);
      auto stage = StartStage(in, out, [&](ByteStream& reader, ByteStream& writer) {
        CodecContext& context = CurrentCodecContext();
        std::uint8_t header[5];
        in->Peek(header, 5);
        std::copy(header, header + 5, context.Header.begin());
        context.Total.store(ByteStream::kUnbounded);
        if (!compress) reader.Seek(kHeaderSize);
        return compress ? codec->Compress(reader, writer) : codec->Decompress(reader, writer);
      });
      // A reader that takes the output as it appears (after the end for a codec that
      // rewrites its output: the stage after it waits so too).
      auto take = [&] {
        ByteStream reader = ByteStream::SpoolReader(out);
        Bytes got;
        std::uint8_t block[4096];
        for (std::size_t n; (n = reader.Read(block, sizeof block)) > 0;) {
          got.insert(got.end(), block, block + n);
        }
        return got;
      };
      std::future<Bytes> taken;
      if (!promise.RewritesOutput) taken = std::async(std::launch::async, take);
      // All but the last bytes of the input; a streaming codec writes output meanwhile.
      const std::size_t early = input.size() - input.size() / 8;
      in->WriteAt(0, input.data(), early);
      bool wroteEarly = false;
      for (int i = 0; i < 300 && !wroteEarly; ++i) {
        wroteEarly = out->Written() > 0;
        if (!wroteEarly) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!promise.WholeInput) {
        EXPECT_TRUE(wroteEarly) << "no output before the input ended";
      }
      in->WriteAt(static_cast<std::int64_t>(early), input.data() + early, input.size() - early);
      in->Seal();
      CodecResult result;
      EXPECT_NO_THROW(result = stage.get());  // a rewrite of bytes taken would throw here
      EXPECT_TRUE(result.IsOk()) << result.Detail;
      const Bytes got = promise.RewritesOutput ? take() : taken.get();
      EXPECT_EQ(got, want);
    }
  }
}

// An early start knows the room of the first block's record unless the unsettled byte's value
// decides the index width.
TEST(StreamUse, TheFirstRecordsRoomIsKnownUnlessTheUnsettledByteDecidesIt) {
  const struct {
    int distinct;  // values among the 255 settled bytes
    std::optional<int> room;
  } cases[] = {{1, std::nullopt}, {3, 32 + 32 * 2},    {63, 32 + 32 * 6},  {64, std::nullopt},
               {65, 32 + 32 * 7}, {128, std::nullopt}, {129, 32 + 32 * 8}, {250, 32 + 32 * 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distinct);
    Bytes head(kEarlyStartHead);
    for (int i = 0; i < kEarlyStartHead; ++i) head[i] = static_cast<std::uint8_t>(i % c.distinct);
    head[kRewrittenHeaderByte] = 0xFF;  // never counted, whatever it holds now
    EXPECT_EQ(BacFirstRecordSize(head.data(), kRewrittenHeaderByte), c.room);
  }
}

// BAC started early codes the blocks after the first while its input streams in, and writes the
// container of one call over the settled input, whatever the stage before writes last into
// header byte 4.
TEST(StreamUse, BacStartedEarlyWritesTheContainerOfTheSettledInput) {
  for (const std::uint8_t settled : {0x00, 0x05, 0xF6}) {
    SCOPED_TRACE(int{settled});
    Bytes input = SkewedBytes((3 << 20) + 77, 150, 5);
    input[kRewrittenHeaderByte] = 0;
    const auto room = BacFirstRecordSize(input.data(), kRewrittenHeaderByte);
    ASSERT_TRUE(room.has_value());
    Bytes final = input;
    final[kRewrittenHeaderByte] = settled;
    const Bytes want = Compress(ContainerKind::Bac, final);

    platform::MemoryBudget budget(1ull << 30);
    auto in = StreamingSpool(budget, kEarlyStartHead);
    auto out = StreamingSpool(budget);
    auto stage = StartStage(in, out, [&](ByteStream& reader, ByteStream& writer) {
      return BacCompressWithUnsettledByte(reader, writer, *room);
    });
    const std::size_t early = input.size() - input.size() / 8;
    in->WriteAt(0, input.data(), early);
    bool wroteEarly = false;
    for (int i = 0; i < 300 && !wroteEarly; ++i) {
      wroteEarly = out->Written() > 1 << 20;
      if (!wroteEarly) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(wroteEarly) << "no output before the input ended";
    in->WriteAt(static_cast<std::int64_t>(early), input.data() + early, input.size() - early);
    in->WriteAt(kRewrittenHeaderByte, &settled, 1);  // after the reader went past it
    in->Seal();
    CodecResult result;
    EXPECT_NO_THROW(result = stage.get());
    EXPECT_TRUE(result.IsOk()) << result.Detail;
    ByteStream reader = ByteStream::SpoolReader(out);
    Bytes got(want.size() + 1);
    got.resize(reader.Read(got.data(), got.size()));
    EXPECT_EQ(got, want);
  }
}

class OverlappedRuns : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(platform::kMemoryVariable); }
  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  TempDir dir_;
};

// The container of a chain run side by side is the one that one codec call after another
// gives, and it unpacks to the input, whether the intermediates stay in memory or spill.
TEST_F(OverlappedRuns, ChainsGiveTheBytesOfOneCallAfterAnother) {
  const Bytes data = [] {
    Bytes d = SkewedBytes(600000, 30, 4);
    const Bytes r = RandomBytes(300000, 6);
    d.insert(d.end(), r.begin(), r.end());
    d.insert(d.end(), 200000, 'a');
    return d;
  }();
  const char* chains[] = {"147", "247", "35", "5", "6124", "7436", "111", "73", "477", "747"};
  for (const char* memory : {"", "0", "1M"}) {
    if (*memory) {
      ::setenv(platform::kMemoryVariable, memory, 1);
    } else {
      ::unsetenv(platform::kMemoryVariable);
    }
    for (const char* chain : chains) {
      SCOPED_TRACE(std::string("chain ") + chain + ", memory '" + memory + "'");
      Bytes want = data;
      for (const char* digit = chain; *digit; ++digit) {
        want = Compress(FindCodecByDigit(*digit)->Kind, want);
      }
      WriteFile(dir_ / "plain", data);
      const RunOutcome packed = RunPipeline(dir_ / "plain", dir_ / "packed", chain);
      ASSERT_EQ(packed.Status, RunStatus::Done) << packed.Message;
      EXPECT_EQ(ReadFile(dir_ / "packed"), want);
      const RunOutcome unpacked = RunPipeline(dir_ / "packed", dir_ / "back", "");
      ASSERT_EQ(unpacked.Status, RunStatus::Done) << unpacked.Message;
      EXPECT_EQ(ReadFile(dir_ / "back"), data);
      EXPECT_EQ(Left(), (std::set<std::string>{"plain", "packed", "back"}));
      fs::remove(dir_ / "packed");
      fs::remove(dir_ / "back");
    }
  }
}

// A failure in one stage stops the stages before and after it, with the message of that
// failure and nothing left; so does a cancel in the middle of a long run.
TEST_F(OverlappedRuns, AFailureOrACancelStopsEveryStage) {
  const Bytes data = SkewedBytes(8 << 20, 60, 2);
  WriteFile(dir_ / "plain", data);
  platform::testing::FailWritesAfter(100000);  // the file written: the last stage's output
  auto run = std::async(std::launch::async,
                        [&] { return RunPipeline(dir_ / "plain", dir_ / "out", "1247"); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const RunOutcome failed = run.get();
  platform::testing::ClearWriteFailure();
  EXPECT_EQ(failed.Status, RunStatus::IoFailed);
  EXPECT_NE(failed.Message.find("No space left on device"), std::string::npos) << failed.Message;
  EXPECT_EQ(Left(), std::set<std::string>{"plain"});

  for (const char* chain : {"1247", ""}) {
    SCOPED_TRACE(*chain ? "compression" : "decompression");
    if (!*chain) {
      ASSERT_EQ(RunPipeline(dir_ / "plain", dir_ / "packed", "2421").Status, RunStatus::Done);
    }
    const fs::path from = *chain ? dir_ / "plain" : dir_ / "packed";
    auto cancelled =
        std::async(std::launch::async, [&] { return RunPipeline(from, dir_ / "out", chain); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    platform::RequestCancel();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const RunOutcome outcome = cancelled.get();
    platform::ClearCancel();
    EXPECT_EQ(outcome.Status, RunStatus::Cancelled) << outcome.Message;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

// A damaged inner layer ends the run as damaged, naming that layer; the layers inside it
// unpack what it gave, and that is the result. The layer around it goes on to its end even when
// far more follows the damage than the memory for intermediate results holds.
TEST_F(OverlappedRuns, ADamagedInnerLayerIsNamed) {
  // LZW: code 65, then 1000 (above the next code): damaged after "A".
  const Bytes badLzw = Hex("6C 7A 77 1A 00  10 7E 8F FC");
  // SW: a literal "AB", then a match of 5 bytes at 0 in a window of 2; megabytes follow.
  Bytes badSw = Hex("73 77 1A 1A 00  2D 02 41 42  2B 00 05");
  const Bytes junk = RandomBytes(12 << 20, 5);
  badSw.insert(badSw.end(), junk.begin(), junk.end());
  ::setenv(platform::kMemoryVariable, "4M", 1);
  const struct {
    const Bytes& inner;
    const char* layer;
    const char* kept;
  } cases[] = {{badLzw, "(layer 3, LZW)", "A"}, {badSw, "(layer 3, SW)", "AB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    WriteFile(dir_ / "packed", Compress(ContainerKind::Bac, Compress(ContainerKind::Rle, c.inner)));
    auto run = std::async(std::launch::async,
                          [&] { return RunPipeline(dir_ / "packed", dir_ / "out", ""); });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the run was still going after a minute; cancelled";
      platform::RequestCancel();
    }
    const RunOutcome outcome = run.get();
    platform::ClearCancel();
    EXPECT_EQ(outcome.Status, RunStatus::Damaged);
    EXPECT_NE(outcome.Message.find(c.layer), std::string::npos) << outcome.Message;
    EXPECT_EQ(ReadFile(dir_ / "out"), ToBytes(c.kept));
  }
}

// The layers of a decompression become known one by one as their headers appear, and the bar
// only goes forward.
TEST_F(OverlappedRuns, ProgressCountsTheLayersAsTheyAppear) {
  WriteFile(dir_ / "plain", SkewedBytes(4 << 20, 50, 9));
  ASSERT_EQ(RunPipeline(dir_ / "plain", dir_ / "packed", "147").Status, RunStatus::Done);
  std::vector<RunProgress> seen;
  std::mutex mutex;
  FakeWindow window;
  WindowOperations ops = window.Ops();
  ops.ShowProgress = [&](const RunProgress& p) {
    std::lock_guard lock(mutex);
    seen.push_back(p);
  };
  SourceFile.Input.reset();
  DetectContainer(SourceFile, dir_ / "packed");
  TargetPath = dir_ / "back";
  const RunOutcome outcome = PipelineWorker(ops);
  ASSERT_EQ(outcome.Status, RunStatus::Done) << outcome.Message;
  ASSERT_FALSE(seen.empty());
  double last = 0;
  for (const RunProgress& p : seen) {
    if (p.Stage == 0) continue;  // a tick before the run began
    EXPECT_TRUE(p.Decompressing);
    EXPECT_GE(p.Fraction, last);
    last = p.Fraction;
    EXPECT_LE(p.Stage, p.Stages);
    EXPECT_LE(p.Stages, 3);
    if (p.StagesKnown) {
      EXPECT_EQ(p.Stages, 3);
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "back"), ReadFile(dir_ / "plain"));
}

}  // namespace
}  // namespace dc::test
