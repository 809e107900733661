// The layers of a container, unpacked one after another in memory and listed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "analysis/analysis.h"
#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "pipeline/stages.h"
#include "platform/free_space.h"
#include "platform/spool.h"
#include "platform/stream.h"
#include "platform/yield.h"

namespace dc::analysis {
namespace {

// The codec whose tag `bytes` begins with, or null for plain bytes. Bytes shorter than a
// container header are plain.
const CodecEntry* CodecOfContainer(const std::vector<std::uint8_t>& bytes, ContainerKind& kind) {
  // Set before both null returns, so too few bytes or an unmatched tag come back as Plain. A null
  // codec does not by itself mean plain: a matched tag without a codec in the table also gives
  // null, with kind telling the two apart.
  kind = ContainerKind::Plain;
  if (bytes.size() < kHeaderSize) return nullptr;
  for (const ContainerTag& tag : kContainerTags) {
    if (std::memcmp(bytes.data(), tag.Tag, sizeof tag.Tag) == 0) {
      kind = tag.Kind;
      return FindCodecByKind(tag.Kind);
    }
  }
  return nullptr;
}

}  // namespace

// Reads at most one header and judges it by its tag alone, so a kind other than Plain does not
// promise that the container decodes.
ContainerKind PeekContainer(const std::filesystem::path& path) {
  platform::ByteStream in;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || !in.OpenRead(path)) {
    return ContainerKind::Plain;
  }
  std::vector<std::uint8_t> head(kHeaderSize);
  // Cut to the bytes really read; otherwise a short file would keep its zero padding, pass the
  // length test and be compared with the tags.
  head.resize(in.Read(head.data(), head.size()));
  ContainerKind kind;
  CodecOfContainer(head, kind);
  return kind;
}

LayerReport ListLayers(const std::filesystem::path& path, const AnalysisOptions& options) {
  LayerReport report;
  const std::uint64_t limit = options.LayerMemory ? options.LayerMemory : kLayerMemoryDefault;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Tested before anything is read, so an oversized file never fills memory. Status stays Done and
  // Complete stays false. When the size cannot be had, ReadSample below runs into the problem and
  // words the message.
  if (!ec && size > limit) {
    report.FileSize = size;
    report.Message = "not listed: the file is larger than the " + platform::SizeText(limit) +
                     " that a listing may hold in memory";
    return report;
  }
  std::vector<std::uint8_t> bytes;
  // The whole file is forced here, since a sample with gaps between its blocks could not be
  // decoded.
  const AnalysisReport read = ReadSample(path, options, bytes, true);
  report.FileSize = read.FileSize;
  if (read.Status != AnalysisStatus::Done) {
    report.Status = read.Status;
    report.Message = read.Message;
    return report;
  }

  CodecContext context;
  CodecContextScope bind(context);
  platform::CancelFlagScope cancel(options.Cancel);
  // Each entry is a size and a fingerprint, which spares keeping the bytes of earlier layers for
  // the comparison.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // the file and every layer
  {
    platform::Fingerprinter print;
    print.Add(bytes.data(), bytes.size());
    seen.emplace_back(bytes.size(), print.Finish());
  }
  try {
    for (;;) {
      ContainerKind kind;
      const CodecEntry* codec = CodecOfContainer(bytes, kind);
      // Must come before the null test on codec, because plain bytes give a null codec too.
      if (kind == ContainerKind::Plain) {
        report.Complete = true;
        break;
      }
      if (codec == nullptr) {
        report.Message = std::string("layer ") + std::to_string(report.Layers.size() + 1) +
                         " is a " + KindName(kind) + " container, which this program cannot decode";
        break;
      }
      // Reached only when the bytes still carry a known tag, so a container of exactly kMaxStages
      // layers around plain data ends as Complete above, not here.
      if (static_cast<int>(report.Layers.size()) == kMaxStages) {
        report.LayerLimitReached = true;
        report.Message = "stopped after " + std::to_string(kMaxStages) + " layers";
        break;
      }
      platform::ThrowIfCancelled();
      Layer layer;
      layer.Digit = codec->Digit;
      layer.StoredSize = bytes.size();
      // StoredSize has to be taken before this move; bytes is filled again from the sink further
      // down.
      ByteStream in = ByteStream::FromBytes(std::move(bytes));
      ByteStream out = ByteStream::MemorySink(limit);
      const CodecResult result = DecompressStream(*codec, in, out);
      out.Flush();
      // Looked at before the decoder's result, so that hitting the memory limit is not reported as
      // damage. The layer has not been pushed yet, hence the + 1 in its number, and it stays out
      // of Layers.
      if (out.Error() == EFBIG) {
        report.Message = "stopped: layer " + std::to_string(report.Layers.size() + 1) +
                         " decodes to more than the " + platform::SizeText(limit) +
                         " that a listing may hold in memory";
        break;
      }
      // For a damaged layer this is whatever was decoded before the failure, and DecodedSize
      // counts just that.
      bytes = out.Bytes();
      layer.DecodedSize = bytes.size();
      report.Layers.push_back(layer);
      // A layer with a tag that repeats the file or an earlier layer would list for ever.
      if (result.IsOk() && bytes.size() >= kHeaderSize) {
        platform::Fingerprinter print;
        print.Add(bytes.data(), bytes.size());
        const std::pair<std::uint64_t, std::uint64_t> mark{bytes.size(), print.Finish()};
        // The file itself is the first entry, so a container that decodes to itself stops here
        // with one layer listed.
        if (std::find(seen.begin(), seen.end(), mark) != seen.end()) {
          report.Damaged = true;
          report.Complete = true;
          report.Message = "layer " + std::to_string(report.Layers.size()) +
                           " decodes to an earlier layer again";
          break;
        }
        seen.push_back(mark);
      }
      if (!result.IsOk()) {
        report.Damaged = true;
        report.Complete = true;
        report.Message = std::string("layer ") + std::to_string(report.Layers.size()) +
                         " is damaged: " + result.Detail;
        break;
      }
    }
  } catch (const platform::Cancelled&) {
    // Layers listed before the stop stay in the report; one interrupted while decoding was never
    // pushed.
    report.Status = AnalysisStatus::Cancelled;
    report.Message = "the listing was stopped";
  }
  return report;
}

}  // namespace dc::analysis
