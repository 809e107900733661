// Layer by layer decoding for test, info and -v: a decompression run whose result goes nowhere.
#include "cli/layers.h"

#include <cerrno>
#include <cstring>

#include "cli/run.h"
#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "pipeline/stream_run.h"
#include "platform/descriptor.h"
#include "platform/path_text.h"

namespace dc::cli {

namespace {

using platform::Quote;

LayerWalk Walk(int fd, const std::filesystem::path& path, const std::string& name, ProgressBar& bar,
               std::uint64_t maxOutput) {
  LayerWalk walk;
  const platform::Descriptor sink = platform::OpenDiscardingSink();
  if (!sink.IsOpen()) {
    walk.Status = RunStatus::IoFailed;
    walk.Message = std::string("cannot open '/dev/null': ") + std::strerror(errno);
    return walk;
  }
  StreamRunRequest request = StreamRequestFrom(fd, path, name);
  request.OutputFd = sink.Fd();
  request.OutputName = "/dev/null";
  request.Compress = false;
  request.CountPlainInput = true;
  request.MaxOutput = maxOutput;
  request.OutputDiscarded = true;
  // The layers are kept within the temporary folder's free-space reserve, as if they were
  // written there: a container that grows with every layer stops.
  std::error_code ec;
  request.ReserveFolder = std::filesystem::temp_directory_path(ec);
  const StreamRunOutcome outcome = RunStreamsWithBar(std::move(request), bar);

  walk.FileSize = outcome.OldSize;
  std::uint64_t stored = walk.FileSize;
  for (const LayerFigures& f : outcome.Unpacked.Figures) {
    if (f.Kind == ContainerKind::Plain) break;  // a layer that did not finish, and those after
    Layer layer;
    layer.Codec = KindName(f.Kind);
    layer.Stored = stored;
    layer.Decoded = f.Decoded;
    layer.Damaged = f.Damaged;
    layer.Detail = f.Detail;
    walk.Layers.push_back(layer);
    if (f.Damaged) break;  // the layers inside a damaged one are not its file's
    stored = f.Decoded;
  }
  walk.Status = outcome.Status;
  const LayersOutcome& u = outcome.Unpacked;
  if (outcome.Status == RunStatus::Damaged && u.Damaged) {
    walk.Message = "damaged container " + Quote(name) + " (layer " +
                   std::to_string(u.DamagedLayer) + ", " + KindName(u.DamagedKind) +
                   "): " + u.Detail;
  } else if (outcome.Status == RunStatus::Damaged && u.TooManyLayers) {
    walk.Message = "damaged container " + Quote(name) + ": more than " +
                   std::to_string(kMaxStages) + " layers";
  } else if (outcome.Status != RunStatus::Done) {
    walk.Message = outcome.Message;
  }
  return walk;
}

}  // namespace

LayerWalk WalkLayers(const std::filesystem::path& path, const std::string& name, ProgressBar& bar,
                     std::uint64_t maxOutput) {
  return Walk(-1, path, name, bar, maxOutput);
}

LayerWalk WalkLayers(int fd, const std::string& name, ProgressBar& bar, std::uint64_t maxOutput) {
  return Walk(fd, {}, name, bar, maxOutput);
}

}  // namespace dc::cli
