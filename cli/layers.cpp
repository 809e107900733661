// Layer by layer decoding into private temporaries, in a codec context of its own.
#include "cli/layers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/files.h"
#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "pipeline/stages.h"
#include "platform/files.h"
#include "platform/free_space.h"
#include "platform/spool.h"
#include "platform/thread.h"
#include "platform/yield.h"

namespace dc::cli {

namespace {

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

// Length and fingerprint of a file's bytes.
std::pair<std::uint64_t, std::uint64_t> FingerprintOf(const fs::path& p) {
  ByteStream in;
  if (!in.OpenRead(p)) {
    throw StageFailure(RunStatus::IoFailed,
                       "cannot read " + Quote(p.string()) + ": " + std::strerror(in.Error()));
  }
  platform::Fingerprinter print;
  std::vector<std::uint8_t> block(1 << 16);
  for (std::size_t got; (got = in.Read(block.data(), block.size())) > 0;) {
    print.Add(block.data(), got);
    platform::SleepZero();
  }
  if (!in.Ok()) {
    throw StageFailure(RunStatus::IoFailed,
                       "cannot read " + Quote(p.string()) + ": " + std::strerror(in.Error()));
  }
  return {print.Length(), print.Finish()};
}

}  // namespace

LayerWalk WalkLayers(const fs::path& path, const std::string& name, ProgressBar& bar,
                     std::uint64_t maxOutput) {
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

  // What the layers may unpack together, as in a decompression.
  const std::uint64_t ceiling = maxOutput != 0 ? maxOutput : UnpackCeilingFor(walk.FileSize);
  std::uint64_t unpacked = 0;  // by the layers before the one in hand
  bool ceilingReached = false;
  // The layers that carry a tag, and the file itself: length and fingerprint.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> opened;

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
      if (folder.Fd() >= 0 && !guard.CheckNow()) {
        throw platform::StreamError(platform::kErrorReserve);
      }
      out.SetGrowthCheck(
          [&](std::int64_t end, std::int64_t newEnd) -> std::int64_t {
            const std::uint64_t left = ceiling > unpacked ? ceiling - unpacked : 0;
            if (static_cast<std::uint64_t>(newEnd) > left) {
              ceilingReached = true;
              return -1;
            }
            const std::int64_t allowed =
                folder.Fd() >= 0 ? guard.Allow(end, newEnd) : ByteStream::kUnbounded;
            if (allowed < 0) return allowed;
            return static_cast<std::int64_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(allowed), left));
          },
          platform::kErrorReserve);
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
      unpacked += layer.Decoded;
      previous = std::move(output);  // the layer before is no longer needed
      if (!DetectContainer(source, previous->Path()) && !source.Input) {
        walk.Status = RunStatus::IoFailed;
        walk.Message =
            "cannot open " + Quote(previous->Path().string()) + ": " + std::strerror(errno);
        break;
      }
      // A layer that carries a tag and repeats the file or an earlier layer would unpack for
      // ever: damaged, as a decompression says.
      if (source.Kind != ContainerKind::Plain) {
        const auto print = FingerprintOf(previous->Path());
        if (print.first == walk.FileSize && !opened) opened = FingerprintOf(path);
        if ((opened && *opened == print) ||
            std::find(seen.begin(), seen.end(), print) != seen.end()) {
          walk.Status = RunStatus::Damaged;
          walk.Message = "damaged container " + Quote(name) + ": layer " + std::to_string(index) +
                         " decodes to an earlier layer again";
          break;
        }
        seen.push_back(print);
      }
    }
  } catch (const platform::Cancelled&) {
    walk.Status = RunStatus::Cancelled;
    walk.Message = "cancelled";
  } catch (const platform::StreamError& e) {
    walk.Status = RunStatus::IoFailed;
    if (ceilingReached) {
      walk.Message = "stopped: " + Quote(name) + " would unpack to more than " +
                     platform::SizeText(ceiling) + ", the ceiling for a container of " +
                     std::to_string(walk.FileSize) +
                     " bytes; no file compressed by this program unpacks that far "
                     "(--max-output SIZE lifts the ceiling)";
    } else {
      walk.Message = e.Error == platform::kErrorReserve
                         ? reserveMessage()
                         : "cannot write a temporary file in " + Quote(TemporaryFolder().string()) +
                               ": " + std::strerror(e.Error);
    }
  } catch (const StageFailure& e) {
    walk.Status = e.Status;
    walk.Message = e.Message;
  }
  source.Input.reset();
  stop.store(true);
  poller.Join();
  bar.Clear();
  return walk;
}

}  // namespace dc::cli
