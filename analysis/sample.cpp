// The bytes an analysis works on: a whole small file, or an evenly spread sample of a large one.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "analysis/analysis.h"
#include "platform/path_text.h"
#include "platform/stream.h"
#include "platform/yield.h"

namespace dc::analysis {
namespace {

using platform::Quote;

// Picks the largest unit that divides the size exactly, so no rounding is hidden: 65536 gives 64
// KiB, 1572864 gives 1536 KiB and 1000 gives 1000 bytes.
std::string SizeText(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Opens `path` for reading after making sure it is a regular file. Fills `report` and returns
// false when it cannot.
bool OpenRegular(const std::filesystem::path& path, platform::ByteStream& in,
                 AnalysisStatus& status, std::string& message) {
  std::error_code error;
  const std::filesystem::file_status st = std::filesystem::status(path, error);
  if (error) {
    status = AnalysisStatus::IoFailed;
    message = "cannot open " + Quote(path) + ": " + error.message();
    return false;
  }
  // Decided before opening, since opening something like a named pipe can block until a writer
  // appears. A failed status query was handled above as IoFailed, which leaves Refused for paths
  // that exist as another type.
  if (!std::filesystem::is_regular_file(st)) {
    status = AnalysisStatus::Refused;
    message = Quote(path) + " is not a regular file";
    return false;
  }
  if (!in.OpenRead(path)) {
    status = AnalysisStatus::IoFailed;
    // EIO stands in when the stream recorded no error number, so the message does not end in the
    // text for success.
    message = "cannot open " + Quote(path) + ": " + std::strerror(in.Error() ? in.Error() : EIO);
    return false;
  }
  return true;
}

}  // namespace

std::string AnalysisReport::SampleText() const {
  if (!Sampled) return "whole file, " + std::to_string(AnalysedSize) + " bytes";
  return "sample of " + std::to_string(SampleBlocks) + " blocks of " + SizeText(SampleBlockSize) +
         " spread evenly over the file's " + std::to_string(FileSize) + " bytes (" +
         SizeText(AnalysedSize) + ")";
}

// Replaces the contents of sample; when the status is not Done, sample is left empty.
AnalysisReport ReadSample(const std::filesystem::path& path, const AnalysisOptions& options,
                          std::vector<std::uint8_t>& sample, bool whole) {
  AnalysisReport report;
  sample.clear();
  platform::ByteStream in;
  if (!OpenRegular(path, in, report.Status, report.Message)) return report;
  const auto size = static_cast<std::uint64_t>(in.Size());
  report.FileSize = size;
  const std::uint64_t block = std::max<std::uint32_t>(1, options.SampleBlockSize);
  // At least two blocks, because the offset formula below divides by blocks - 1.
  const auto blocks = static_cast<std::uint64_t>(std::max(2, options.SampleBlocks));
  // With the default options the threshold is 32 * 65536 = 2097152 bytes, and a file of exactly
  // that size is read whole. Past this branch size exceeds blocks * block, which puts block starts
  // at least block bytes apart, so the blocks never overlap.
  if (whole || size <= blocks * block) {
    sample.resize(size);
    // A short read counts as a failure too, for example when the file shrank after its size was
    // taken.
    if (in.Read(sample.data(), size) != size) {
      report.Status = AnalysisStatus::IoFailed;
      report.Message =
          "cannot read " + Quote(path) + ": " + std::strerror(in.Error() ? in.Error() : EIO);
      sample.clear();
    }
    report.AnalysedSize = sample.size();
    return report;
  }
  // Block i starts at i * (size - block) / (blocks - 1): the first at the start of the file,
  // the last ending at its end, the gaps between them equal to within a byte.
  report.Sampled = true;
  report.SampleBlocks = static_cast<int>(blocks);
  report.SampleBlockSize = static_cast<std::uint32_t>(block);
  sample.resize(blocks * block);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    // Polled once per block, so a stop takes effect before the next seek and discards the blocks
    // already read.
    if (options.Cancel != nullptr && options.Cancel->load(std::memory_order_relaxed)) {
      report.Status = AnalysisStatus::Cancelled;
      report.Message = "the analysis was stopped";
      sample.clear();
      return report;
    }
    // Multiplying before dividing keeps the last block at the very end. For size 101, 4 blocks of
    // 10 bytes start at 0, 30, 60 and 91; dividing first would give 30 * 3 = 90 and miss the last
    // byte.
    const std::uint64_t offset = i * (size - block) / (blocks - 1);
    if (!in.Seek(static_cast<std::int64_t>(offset)) ||
        in.Read(sample.data() + i * block, block) != block) {
      report.Status = AnalysisStatus::IoFailed;
      report.Message =
          "cannot read " + Quote(path) + ": " + std::strerror(in.Error() ? in.Error() : EIO);
      sample.clear();
      return report;
    }
  }
  report.AnalysedSize = sample.size();
  return report;
}

// A failed or cancelled read is returned as it is, with no results, and the search does not start.
AnalysisReport AnalyseFile(const std::filesystem::path& path, const AnalysisOptions& options) {
  std::vector<std::uint8_t> sample;
  AnalysisReport read = ReadSample(path, options, sample);
  if (read.Status != AnalysisStatus::Done) return read;
  AnalysisReport report = AnalyseBytes(std::move(sample), options);
  // AnalyseBytes knows only the bytes it was given and sets FileSize to their count, so the real
  // file size and the sampling details are copied over its report. AnalysedSize is already right.
  report.FileSize = read.FileSize;
  report.Sampled = read.Sampled;
  report.SampleBlocks = read.SampleBlocks;
  report.SampleBlockSize = read.SampleBlockSize;
  return report;
}

}  // namespace dc::analysis
