// Layer by layer decoding into private temporaries, in a codec context of its own.
#include "cli/layers.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/files.h"
#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "platform/files.h"
#include "platform/free_space.h"
#include "platform/thread.h"

namespace dc::cli {

namespace {

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

}  // namespace

LayerWalk WalkLayers(const fs::path& path, const std::string& name, ProgressBar& bar) {
  LayerWalk walk;
  CodecContext context;
  CodecContextScope scope(context);
  SourceFileRecord& source = context.Source;

  if (!DetectContainer(source, path) && !source.Input) {
    walk.Status = RunStatus::IoFailed;
    walk.Message = "cannot open " + Quote(name) + ": " + std::strerror(errno);
    return walk;
  }
  walk.FileSize = static_cast<std::uint64_t>(source.Input->Size());
  if (source.Kind == ContainerKind::Plain) return walk;

  RunTracker tracker;
  tracker.Begin(true, 0, false, walk.FileSize);
  WindowOperations ops;
  ops.SetProgressMax = [](std::int64_t) {};
  ops.SetProgressPosition = [](std::int64_t) {};
  ops.ShowProgress = [&bar](const RunProgress& p) { bar.Show(p); };
  std::atomic<bool> stop{false};
  platform::Thread poller([&] { ProgressPoller(ops, stop, tracker); });

  // The layers go to the temporary folder under the same free-space reserve as a run's result:
  // a container that grows with every layer stops there instead of filling the disk.
  const fs::path temporaries = TemporaryFolder();
  platform::TargetFolder folder;
  int folderError = 0;
  folder.Open(temporaries / "datacompressie-layer", folderError);
  platform::SpaceGuard guard(folder.Fd());
  const auto reserveMessage = [&] {
    return "stopped: the layers of " + Quote(name) + " would leave less than " +
           platform::SizeText(guard.Reserve()) + " free on " +
           Quote(platform::MountPointOf(temporaries).string());
  };

  std::unique_ptr<PrivateFile> previous;
  try {
    while (source.Kind != ContainerKind::Plain) {
      platform::ThrowIfCancelled();
      const int index = static_cast<int>(walk.Layers.size()) + 1;
      if (index > kMaxStages) {
        walk.Status = RunStatus::Damaged;
        walk.Message = "damaged container " + Quote(name) + ": more than " +
                       std::to_string(kMaxStages) + " layers";
        break;
      }
      const ContainerKind kind = source.Kind;
      const CodecEntry* codec = FindCodecByKind(kind);
      Layer layer;
      layer.Codec = KindName(kind);
      layer.Stored = static_cast<std::uint64_t>(source.Input->Size());
      if (codec == nullptr) {
        walk.Status = RunStatus::Refused;
        walk.Message = "cannot decode " + Quote(name) + ": the " + std::string(layer.Codec) +
                       " codec is not available";
        break;
      }
      auto output = std::make_unique<PrivateFile>();
      if (!output->Create(TemporaryFolder(), "datacompressie-layer")) {
        walk.Status = RunStatus::IoFailed;
        walk.Message = "cannot create a file in " + Quote(TemporaryFolder().string()) + ": " +
                       std::strerror(errno);
        break;
      }
      ByteStream out;
      if (!out.Create(output->Path())) {
        walk.Status = RunStatus::IoFailed;
        walk.Message =
            "cannot create " + Quote(output->Path().string()) + ": " + std::strerror(out.Error());
        break;
      }
      out.SetFailFast(true);
      if (folder.Fd() >= 0) {
        if (!guard.CheckNow()) throw platform::StreamError(platform::kErrorReserve);
        out.SetGrowthCheck(
            [&guard](std::int64_t end, std::int64_t newEnd) { return guard.Allow(end, newEnd); },
            platform::kErrorReserve);
      }
      tracker.StartStage(index, index, false, layer.Codec, layer.Stored, context);
      const CodecResult result = DecompressStream(*codec, *source.Input, out);
      const bool inputOk = source.Input->Ok();
      const int inputError = source.Input->Error();
      source.Input.reset();
      layer.Decoded = static_cast<std::uint64_t>(out.Size());
      if (!out.Close()) {
        if (out.Error() == platform::kErrorReserve) throw platform::StreamError(out.Error());
        walk.Status = RunStatus::IoFailed;
        walk.Message = "cannot write " + Quote(output->Path().string()) + ": " +
                       std::strerror(out.Error() ? out.Error() : EIO);
        break;
      }
      if (!inputOk) {
        walk.Status = RunStatus::IoFailed;
        walk.Message = "cannot read " +
                       Quote(index == 1 ? name : "layer " + std::to_string(index)) + ": " +
                       std::strerror(inputError ? inputError : EIO);
        break;
      }
      if (!result.IsOk()) {
        layer.Damaged = true;
        layer.Detail = result.Detail;
        walk.Layers.push_back(layer);
        walk.Status = RunStatus::Damaged;
        walk.Message = "damaged container " + Quote(name) + " (layer " + std::to_string(index) +
                       ", " + layer.Codec + "): " + result.Detail;
        break;
      }
      walk.Layers.push_back(layer);
      previous = std::move(output);  // the layer before is no longer needed
      if (!DetectContainer(source, previous->Path()) && !source.Input) {
        walk.Status = RunStatus::IoFailed;
        walk.Message =
            "cannot open " + Quote(previous->Path().string()) + ": " + std::strerror(errno);
        break;
      }
    }
  } catch (const platform::Cancelled&) {
    walk.Status = RunStatus::Cancelled;
    walk.Message = "cancelled";
  } catch (const platform::StreamError& e) {
    walk.Status = RunStatus::IoFailed;
    walk.Message = e.Error == platform::kErrorReserve
                       ? reserveMessage()
                       : "cannot write a temporary file in " + Quote(TemporaryFolder().string()) +
                             ": " + std::strerror(e.Error);
  }
  source.Input.reset();
  stop.store(true);
  poller.Join();
  bar.Clear();
  return walk;
}

}  // namespace dc::cli
