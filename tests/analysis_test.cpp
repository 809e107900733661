// Tests of the analysis: its ranking on inputs whose best chain is known, that every measured
// chain really gives the reported size and decodes back, cancellation, the sample of a large
// file and the listing of a container's layers.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "analysis/analysis.h"
#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "platform/yield.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

using analysis::AnalyseBytes;
using analysis::AnalysisOptions;
using analysis::AnalysisReport;
using analysis::AnalysisStatus;
using analysis::ChainResult;
using analysis::ChainValue;

// Runs of 50 to 250 equal bytes, the value changing from run to run.
Bytes Runs(std::size_t n) {
  Bytes out;
  std::mt19937 gen(3);
  while (out.size() < n) {
    const auto value = static_cast<std::uint8_t>(gen());
    out.insert(out.end(), 50 + gen() % 200, value);
  }
  out.resize(n);
  return out;
}

// Every 256-byte block holds bytes drawn evenly from four values of its own, in no order: few
// distinct values in each block, but all 256 over the file, no runs and few repeated strings.
Bytes FewValues(std::size_t n) {
  Bytes out(n);
  std::mt19937 gen(5);
  std::uint8_t values[4] = {};
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 256 == 0) {
      for (auto& v : values) v = static_cast<std::uint8_t>(gen());
    }
    out[i] = values[gen() % 4];
  }
  return out;
}

const ChainResult& Best(const AnalysisReport& r) {
  EXPECT_GE(r.Best, 0);
  return r.Results.at(static_cast<std::size_t>(std::max(r.Best, 0)));
}

TEST(Analysis, RanksByConstruction) {
  struct Case {
    const char* Name;
    Bytes Input;
    // The first codec of the best chain must be one of these digits.
    std::string FirstCodec;
    double BestAtMost;  // percent
  };
  const Case cases[] = {
      {"runs of equal bytes", Runs(64 << 10), "1", 5.0},
      {"four distinct values per block", FewValues(64 << 10), "57", 40.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const AnalysisReport r = AnalyseBytes(c.Input, AnalysisOptions{});
    ASSERT_EQ(r.Status, AnalysisStatus::Done);
    const ChainResult& best = Best(r);
    EXPECT_NE(c.FirstCodec.find(best.Digits.at(0)), std::string::npos) << ChainValue(best.Digits);
    EXPECT_LE(best.SizePercent(), c.BestAtMost) << ChainValue(best.Digits);
    EXPECT_FALSE(best.Grows());
    // Sorted by size, and the best is the first.
    EXPECT_EQ(r.Best, 0);
    for (std::size_t i = 1; i < r.Results.size(); ++i) {
      EXPECT_LE(r.Results[i - 1].OutputSize, r.Results[i].OutputSize);
    }
    ASSERT_GE(r.FastestShrinking, 0);
    const ChainResult& fast = r.Results[static_cast<std::size_t>(r.FastestShrinking)];
    EXPECT_FALSE(fast.Grows());
    for (const ChainResult& other : r.Results) {
      if (!other.Grows()) {
        EXPECT_LE(fast.CompressSeconds, other.CompressSeconds);
      }
    }
  }
}

TEST(Analysis, RandomBytesGrowWithEveryChainAndNothingIsSuggested) {
  const AnalysisReport r = AnalyseBytes(RandomBytes(32 << 10, 9), AnalysisOptions{});
  ASSERT_EQ(r.Status, AnalysisStatus::Done);
  ASSERT_FALSE(r.Results.empty());
  for (const ChainResult& c : r.Results) {
    EXPECT_TRUE(c.Grows()) << ChainValue(c.Digits) << " " << c.SizePercent();
    EXPECT_TRUE(c.RoundTrip) << ChainValue(c.Digits);
  }
  EXPECT_TRUE(Best(r).Grows());
  EXPECT_EQ(r.FastestShrinking, -1);
}

// Each chain compressed again from scratch, stage by stage through the codec table, must give
// exactly the size the analysis reports (it reused its prefixes' outputs), and decode back.
TEST(Analysis, EveryMeasuredChainHasItsSizeAndRoundTrips) {
  Bytes input = ToBytes("Alice was beginning to get very tired of sitting by her sister.\n");
  for (int i = 0; i < 200; ++i) input.insert(input.end(), input.begin(), input.begin() + 64);
  const Bytes runs = Runs(8 << 10);
  input.insert(input.end(), runs.begin(), runs.end());
  const AnalysisReport r = AnalyseBytes(input, AnalysisOptions{});
  ASSERT_EQ(r.Status, AnalysisStatus::Done);
  EXPECT_EQ(r.MaxStages, 3);
  bool threeStages = false;
  for (const ChainResult& c : r.Results) {
    SCOPED_TRACE(ChainValue(c.Digits));
    EXPECT_TRUE(c.RoundTrip) << c.Failure;
    EXPECT_EQ(c.InputSize, input.size());
    EXPECT_GT(c.CompressSeconds, 0);
    EXPECT_GT(c.DecompressSeconds, 0);
    threeStages = threeStages || c.Stages() == 3;
    std::vector<Bytes> stages{input};
    for (char d : c.Digits) {
      ProcessCodecContext.Source.Marker = 0;
      stages.push_back(Compress(FindCodecByDigit(d)->Kind, stages.back()));
    }
    EXPECT_EQ(stages.back().size(), c.OutputSize);
    Bytes back = stages.back();
    for (auto d = c.Digits.rbegin(); d != c.Digits.rend(); ++d) {
      CodecResult result;
      back = Decompress(FindCodecByDigit(*d)->Kind, back, &result);
      ASSERT_TRUE(result.IsOk());
    }
    EXPECT_TRUE(back == input);
  }
  EXPECT_TRUE(threeStages);
  // Every codec alone is among the results.
  for (const CodecEntry* codec = CodecTable(); codec->Digit; ++codec) {
    EXPECT_TRUE(std::any_of(r.Results.begin(), r.Results.end(), [&](const ChainResult& c) {
      return c.Digits == std::vector<char>{codec->Digit};
    })) << codec->Name;
  }
}

TEST(Analysis, StagesLimitTheChains) {
  AnalysisOptions options;
  options.MaxStages = 1;
  const AnalysisReport r = AnalyseBytes(FewValues(4096), options);
  EXPECT_EQ(r.Results.size(), 7u);
  EXPECT_EQ(r.PrunedPrefixes, 0);
}

TEST(Analysis, CancelStopsTheSearch) {
  // The caller's flag, set once the first chain has been measured.
  {
    std::atomic<bool> stop{false};
    AnalysisOptions options;
    options.Cancel = &stop;
    options.Progress = [&](double, const std::string&) { stop.store(true); };
    const AnalysisReport r = AnalyseBytes(FewValues(1 << 20), options);
    EXPECT_EQ(r.Status, AnalysisStatus::Cancelled);
    EXPECT_LT(r.Results.size(), 7u);
  }
  // The process-wide cancel, requested while the codecs run.
  {
    AnalysisOptions options;
    options.Progress = [](double, const std::string&) { platform::RequestCancel(); };
    const AnalysisReport r = AnalyseBytes(FewValues(1 << 20), options);
    platform::ClearCancel();
    EXPECT_EQ(r.Status, AnalysisStatus::Cancelled);
  }
  // A flag set from the start: nothing is measured.
  {
    std::atomic<bool> stop{true};
    AnalysisOptions options;
    options.Cancel = &stop;
    const AnalysisReport r = AnalyseBytes(FewValues(4096), options);
    EXPECT_EQ(r.Status, AnalysisStatus::Cancelled);
    EXPECT_TRUE(r.Results.empty());
  }
  // The flag is bound only to the analysis's threads: this thread's codec calls still run.
  CodecResult result;
  EXPECT_FALSE(Compress(ContainerKind::Bac, FewValues(1 << 16), &result).empty());
  EXPECT_TRUE(result.IsOk());
}

TEST(Analysis, LargeFileIsSampledEvenly) {
  TempDir dir;
  const Bytes file = RandomBytes(100000, 4);
  WriteFile(dir / "big", file);
  AnalysisOptions options;
  options.SampleBlocks = 4;
  options.SampleBlockSize = 1000;
  Bytes sample;
  const AnalysisReport r = analysis::ReadSample(dir / "big", options, sample);
  ASSERT_EQ(r.Status, AnalysisStatus::Done);
  EXPECT_TRUE(r.Sampled);
  EXPECT_EQ(r.FileSize, file.size());
  ASSERT_EQ(sample.size(), 4000u);
  // Blocks at 0, 33000, 66000 and 99000: the first at the start, the last ending at the end.
  for (std::size_t block = 0; block < 4; ++block) {
    const std::size_t offset = block * 33000;
    EXPECT_TRUE(std::equal(sample.begin() + static_cast<long>(block * 1000),
                           sample.begin() + static_cast<long>(block * 1000 + 1000),
                           file.begin() + static_cast<long>(offset)))
        << block;
  }
  // A file no larger than the sample is taken whole.
  WriteFile(dir / "small", Bytes(file.begin(), file.begin() + 4000));
  const AnalysisReport whole = analysis::AnalyseFile(dir / "small", options);
  EXPECT_FALSE(whole.Sampled);
  EXPECT_EQ(whole.AnalysedSize, 4000u);
  EXPECT_EQ(whole.Results.at(0).InputSize, 4000u);

  const AnalysisReport sampled = analysis::AnalyseFile(dir / "big", options);
  ASSERT_EQ(sampled.Status, AnalysisStatus::Done);
  EXPECT_TRUE(sampled.Sampled);
  EXPECT_EQ(sampled.AnalysedSize, 4000u);
  EXPECT_NE(sampled.SampleText().find("4 blocks"), std::string::npos) << sampled.SampleText();
}

TEST(Analysis, FilesThatCannotBeAnalysed) {
  TempDir dir;
  EXPECT_EQ(analysis::AnalyseFile(dir.Path(), {}).Status, AnalysisStatus::Refused);
  const AnalysisReport missing = analysis::AnalyseFile(dir / "missing", {});
  EXPECT_EQ(missing.Status, AnalysisStatus::IoFailed);
  EXPECT_NE(missing.Message.find("missing"), std::string::npos) << missing.Message;
}

TEST(Analysis, ListsTheLayersOfAContainer) {
  TempDir dir;
  const Bytes input = Runs(20000);
  const Bytes rle = Compress(ContainerKind::Rle, input);
  const Bytes huf = Compress(ContainerKind::Huf, rle);
  WriteFile(dir / "two", huf);
  EXPECT_EQ(analysis::PeekContainer(dir / "two"), ContainerKind::Huf);
  const analysis::LayerReport r = analysis::ListLayers(dir / "two", {});
  ASSERT_EQ(r.Status, AnalysisStatus::Done);
  ASSERT_EQ(r.Layers.size(), 2u);
  EXPECT_EQ(r.Layers[0].Digit, '3');
  EXPECT_EQ(r.Layers[0].StoredSize, huf.size());
  EXPECT_EQ(r.Layers[0].DecodedSize, rle.size());
  EXPECT_EQ(r.Layers[1].Digit, '1');
  EXPECT_EQ(r.Layers[1].StoredSize, rle.size());
  EXPECT_EQ(r.Layers[1].DecodedSize, input.size());
  EXPECT_FALSE(r.Damaged);

  // A plain file has none; a damaged container ends the list with a report.
  WriteFile(dir / "plain", input);
  EXPECT_EQ(analysis::PeekContainer(dir / "plain"), ContainerKind::Plain);
  EXPECT_TRUE(analysis::ListLayers(dir / "plain", {}).Layers.empty());
  Bytes damaged = huf;
  damaged.resize(40);
  damaged[10] ^= 0xFF;
  WriteFile(dir / "damaged", damaged);
  const analysis::LayerReport d = analysis::ListLayers(dir / "damaged", {});
  ASSERT_EQ(d.Layers.size(), 1u);
  EXPECT_TRUE(d.Damaged);
  EXPECT_FALSE(d.Message.empty());
}

TEST(Analysis, LayersStopAtTheLimit) {
  // An FTT container holding an FTT container holding ... one layer more than the limit.
  Bytes bytes = ToBytes("x");
  for (int i = 0; i <= kMaxStages; ++i) bytes = Compress(ContainerKind::Ftt, bytes);
  TempDir dir;
  WriteFile(dir / "deep", bytes);
  const analysis::LayerReport r = analysis::ListLayers(dir / "deep", {});
  EXPECT_EQ(r.Layers.size(), static_cast<std::size_t>(kMaxStages));
  EXPECT_TRUE(r.LayerLimitReached);
}

// A container that grows with every layer, or a file too large, ends the listing at the memory
// it may hold, with a note, instead of taking all the machine's memory.
TEST(Analysis, LayersStopAtTheMemoryTheListingMayHold) {
  TempDir dir;
  const std::filesystem::path growing =
      std::filesystem::path(DC_SOURCE_DIR) / "tests" / "fixtures" / "growing-sw.bin";
  analysis::AnalysisOptions options;
  options.LayerMemory = 1 << 20;
  const analysis::LayerReport r = analysis::ListLayers(growing, options);
  EXPECT_EQ(r.Status, AnalysisStatus::Done);
  ASSERT_EQ(r.Layers.size(), 4u);  // layer 5 decodes to 2,097,318 bytes
  EXPECT_LE(r.Layers.back().DecodedSize, options.LayerMemory);
  EXPECT_EQ(r.Message, "stopped: layer " + std::to_string(r.Layers.size() + 1) +
                           " decodes to more than the 1.0 MiB that a listing may hold in memory");

  WriteFile(dir / "big", Compress(ContainerKind::Rle, RandomBytes(3 << 20, 2)));
  const analysis::LayerReport big = analysis::ListLayers(dir / "big", options);
  EXPECT_TRUE(big.Layers.empty());
  EXPECT_EQ(big.Message,
            "not listed: the file is larger than the 1.0 MiB that a listing may hold in memory");
}

TEST(Analysis, ChainValueIsTheCommandLinesList) {
  EXPECT_EQ(ChainValue({'1', '7'}), "rle,bac");
  EXPECT_EQ(ChainValue({'5', '3', '2'}), "ftt,huf,lzw");
}

}  // namespace
}  // namespace dc::test
