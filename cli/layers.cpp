// Layer by layer decoding for test, info and -v: a decompression run whose result goes nowhere.
#include "cli/layers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "pipeline/stream_run.h"

namespace dc::cli {

namespace {

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

LayerWalk Walk(int fd, const std::filesystem::path& path, const std::string& name,
               ProgressBar& bar) {
  LayerWalk walk;
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) {
    walk.Status = RunStatus::IoFailed;
    walk.Message = std::string("cannot open '/dev/null': ") + std::strerror(errno);
    return walk;
  }
  CodecContext context;
  StreamRunRequest request;
  request.InputFd = fd;
  request.InputPath = path;
  request.InputName = name;
  request.OutputFd = sink;
  request.OutputName = "/dev/null";
  request.Compress = false;
  request.CountPlainInput = true;
  request.Context = &context;
  WindowOperations ops;
  ops.SetProgressMax = [](std::int64_t) {};
  ops.SetProgressPosition = [](std::int64_t) {};
  ops.ShowProgress = [&bar](const RunProgress& p) { bar.Show(p); };
  const StreamRunOutcome outcome = RunStreams(request, ops);
  ::close(sink);
  bar.Clear();

  walk.FileSize = outcome.OldSize;
  std::uint64_t stored = walk.FileSize;
  for (const LayerFigures& f : outcome.Unpacked.Figures) {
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
  if (outcome.Status == RunStatus::Damaged) {
    const LayersOutcome& u = outcome.Unpacked;
    walk.Message = u.Damaged ? "damaged container " + Quote(name) + " (layer " +
                                   std::to_string(u.DamagedLayer) + ", " + KindName(u.DamagedKind) +
                                   "): " + u.Detail
                             : "damaged container " + Quote(name) + ": more than " +
                                   std::to_string(kMaxStages) + " layers";
  } else if (outcome.Status != RunStatus::Done) {
    walk.Message = outcome.Message;
  }
  return walk;
}

}  // namespace

LayerWalk WalkLayers(const std::filesystem::path& path, const std::string& name, ProgressBar& bar) {
  return Walk(-1, path, name, bar);
}

LayerWalk WalkLayers(int fd, const std::string& name, ProgressBar& bar) {
  return Walk(fd, {}, name, bar);
}

}  // namespace dc::cli
