// Analysis of one input: what every codec and every short chain of codecs does to it (size,
// speed, growth), which chain makes it smallest and which is fastest while still shrinking it;
// and for a container, the layers it is made of. Everything runs in memory; nothing is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codecs/codec.h"

namespace dc::analysis {

// The longest chain the analysis tries.
inline constexpr int kMaxAnalysisStages = 3;

// The listing of a container's layers is a glance, not a run: unless told otherwise it holds at
// most this much of a layer in memory (and as much again of what the layer decodes to),
// whatever the machine has, so that a container crafted to grow layer by layer is listed in
// seconds.
inline constexpr std::uint64_t kLayerMemoryDefault = std::uint64_t{32} << 20;

struct AnalysisOptions {
  // Files up to SampleBlocks * SampleBlockSize bytes are analysed whole; larger files through
  // an evenly spread sample of SampleBlocks blocks of SampleBlockSize bytes each.
  int SampleBlocks = 32;
  std::uint32_t SampleBlockSize = 64u << 10;
  int MaxStages = kMaxAnalysisStages;  // 1 to kMaxAnalysisStages
  // A chain is extended by one more stage only when it is among the PrefixesPerCodec smallest
  // of its length that end in its last codec, and its result is at most FarBehind times the
  // smallest result found so far (or the input, when that is smaller).
  int PrefixesPerCodec = 2;
  double FarBehind = 1.5;
  int Threads = 0;  // worker threads; 0 for one per core
  // The RLE marker byte the compressions start from (a fresh run of the program uses 0; the
  // window's runs use the marker that its last decompression left).
  std::uint8_t RleMarker = 0;
  // Set by the caller to stop the analysis; the codec calls in flight throw at their next yield.
  const std::atomic<bool>* Cancel = nullptr;
  // The most bytes that the listing of a container's layers may hold for one layer, and for
  // what it decodes to; 0 for kLayerMemoryDefault.
  std::uint64_t LayerMemory = 0;
  // Called after every measured chain, from the worker threads one call at a time.
  std::function<void(double fraction, const std::string& chain)> Progress;
};

// One codec or chain, measured on the analysed bytes.
struct ChainResult {
  std::vector<char> Digits;      // the codecs in stage order, by chain digit
  std::uint64_t InputSize = 0;   // bytes analysed
  std::uint64_t OutputSize = 0;  // size of the last stage's container
  // Processor time of all stages' compressions, and of their decompressions, last to first.
  double CompressSeconds = 0;
  double DecompressSeconds = 0;
  bool RoundTrip = false;  // decoded back to its input through the whole chain
  std::string Failure;     // why it did not round-trip, when it did not

  double SizePercent() const;   // OutputSize as a percentage of InputSize
  double CompressMBps() const;  // MB (10^6 bytes) of the input per second
  double DecompressMBps() const;
  bool Grows() const { return OutputSize >= InputSize; }
  int Stages() const { return static_cast<int>(Digits.size()); }
};

enum class AnalysisStatus {
  Done,
  Refused,    // not a regular file
  IoFailed,   // the file could not be opened or read
  Cancelled,  // the caller's flag or platform::RequestCancel()
};

struct AnalysisReport {
  AnalysisStatus Status = AnalysisStatus::Done;
  std::string Message;  // what failed and where, when not Done
  std::uint64_t FileSize = 0;
  std::uint64_t AnalysedSize = 0;  // bytes compressed by every chain
  bool Sampled = false;            // a sample of the file, not the whole file
  int SampleBlocks = 0;
  std::uint32_t SampleBlockSize = 0;
  std::vector<ChainResult> Results;  // smallest first
  int Best = -1;                     // index of the smallest round-tripping result
  int FastestShrinking = -1;         // fastest compressing result that shrinks; -1 when none
  int PrunedPrefixes = 0;            // chains measured but not extended by another stage
  int MaxStages = 0;                 // the longest chain tried
  int Threads = 0;
  double Seconds = 0;  // wall time of the search
  // How the bytes were chosen, in words: "whole file" or "sample of 48 blocks of 64 KiB ...".
  std::string SampleText() const;
};

// The bytes the analysis works on: the whole file, or for a larger file than the sample,
// options.SampleBlocks blocks spread evenly from its first byte to its last (the first block at
// offset 0, the last ending at the end of the file), one after another. `whole` reads the whole
// file whatever its size.
AnalysisReport ReadSample(const std::filesystem::path& path, const AnalysisOptions& options,
                          std::vector<std::uint8_t>& sample, bool whole = false);

// Compresses `input` with every codec and with the chains up to options.MaxStages stages that
// the pruning leaves, on every core. Each stage's candidates run in parallel, each codec call in
// a codec context of its own; a chain reuses its prefix's output.
AnalysisReport AnalyseBytes(std::vector<std::uint8_t> input, const AnalysisOptions& options);

// ReadSample and AnalyseBytes.
AnalysisReport AnalyseFile(const std::filesystem::path& path, const AnalysisOptions& options);

// One layer of a container: the codec whose container it is, its size and its decoded size.
struct Layer {
  char Digit = 0;  // the codec's chain digit
  std::uint64_t StoredSize = 0;
  std::uint64_t DecodedSize = 0;
};

struct LayerReport {
  AnalysisStatus Status = AnalysisStatus::Done;
  std::string Message;  // what failed, or why the listing stopped early
  std::uint64_t FileSize = 0;
  std::vector<Layer> Layers;       // outermost first
  bool Damaged = false;            // the last layer listed is damaged
  bool LayerLimitReached = false;  // stopped after kMaxStages layers
  // The listing reached a layer without a tag, or a damaged one: Layers are all there are.
  // False when it stopped early (memory, the layer limit, a codec this program lacks, a layer
  // that decodes to an earlier one again): the container has at least that many.
  bool Complete = false;
};

// The kind of container the file at `path` begins with; Plain for a plain file, a file shorter
// than a container header and a file that cannot be read (which the analysis then reports).
ContainerKind PeekContainer(const std::filesystem::path& path);

// Unpacks the container at `path` layer by layer in memory, at most kMaxStages layers, and
// lists them. A file or a layer that decodes to more than options.LayerMemory bytes ends the
// listing with a note. A plain file has no layers. Options: Cancel.
LayerReport ListLayers(const std::filesystem::path& path, const AnalysisOptions& options);

// The short name of a codec digit ("rle"), and a chain as the command line's --chain value
// ("rle,bac").
const char* CodecShortName(char digit);
std::string ChainValue(const std::vector<char>& digits);

}  // namespace dc::analysis
