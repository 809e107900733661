// Codec contexts: codec calls on several threads at once, each in its own context, give the
// same bytes as one call at a time in the process context, and leave that context alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codecs/codec.h"
#include "pipeline/worker.h"
#include "support/testing.h"

namespace dc {
namespace {

using test::Bytes;

TEST(CodecContext, CodecsRunSideBySideInTheirOwnContexts) {
  const Bytes input = test::SkewedBytes(200000, 40, 7);
  std::vector<Bytes> expected;
  std::vector<const CodecEntry*> codecs;
  for (const CodecEntry* c = CodecTable(); c->Digit; ++c) {
    codecs.push_back(c);
    expected.push_back(test::Compress(c->Kind, input));
  }
  SourceFile.Marker = 0x3C;  // the process's marker must neither leak in nor change
  const auto processHeader = HeaderBuffer;

  // Every codec twice at once, compressing and then decompressing in its own context.
  std::vector<Bytes> packed(2 * codecs.size()), unpacked(2 * codecs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    threads.emplace_back([&, i] {
      CodecContext context;
      CodecContextScope scope(context);
      const CodecEntry& codec = *codecs[i % codecs.size()];
      packed[i] = test::Compress(codec.Kind, input);
      unpacked[i] = test::Decompress(codec.Kind, packed[i]);
    });
  }
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < packed.size(); ++i) {
    SCOPED_TRACE(codecs[i % codecs.size()]->Name);
    EXPECT_EQ(packed[i], expected[i % codecs.size()]);
    EXPECT_EQ(unpacked[i], input);
  }
  EXPECT_EQ(SourceFile.Marker, 0x3C);
  EXPECT_EQ(HeaderBuffer, processHeader);
  SourceFile.Marker = 0;
}

TEST(RunTracker, TheWholeRunFractionWeighsStagesAndNeverGoesBack) {
  CodecContext context;
  RunTracker tracker;
  tracker.Begin(false, 2, true, 1000);
  tracker.StartStage(1, 2, true, "RLE", 1000, context);
  context.Total = 1000;
  context.Done = 500;
  RunProgress p = tracker.Snapshot();
  EXPECT_EQ(p.Stage, 1);
  EXPECT_STREQ(p.Codec, "RLE");
  EXPECT_DOUBLE_EQ(p.Fraction, 0.25);  // half of the first of two stages of equal size

  // The second stage's input is a quarter of the first's: it weighs a quarter as much.
  tracker.StartStage(2, 2, true, "HUF", 250, context);
  context.Total = 250;
  context.Done = 125;
  p = tracker.Snapshot();
  EXPECT_EQ(p.Stage, 2);
  EXPECT_DOUBLE_EQ(p.Fraction, 1125.0 / 1250.0);

  context.Done = 0;  // a codec that counts again from zero does not move the bar back
  EXPECT_DOUBLE_EQ(tracker.Snapshot().Fraction, 1125.0 / 1250.0);
  context.Done = 250;
  EXPECT_DOUBLE_EQ(tracker.Snapshot().Fraction, 1.0);
}

}  // namespace
}  // namespace dc
