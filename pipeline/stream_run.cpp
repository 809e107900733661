// A run over streams: a feeder thread that reads the input descriptor into a spool as the
// bytes arrive, the stages side by side, and an output written in order or put in place.
#include "pipeline/stream_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "pipeline/container.h"
#include "pipeline/io_threads.h"
#include "pipeline/limits.h"
#include "pipeline/stages.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/free_space.h"
#include "platform/path_text.h"
#include "platform/spool.h"
#include "platform/thread.h"
#include "platform/yield.h"

namespace dc {

namespace fs = std::filesystem;
using platform::Spool;

namespace {

using platform::Quote;

// What a pipe at either end may hold: a spool chunk, so that a writer hands over one chunk per
// wake-up instead of a sixteenth of one.
constexpr int kPipeBytes = static_cast<int>(Spool::kChunkSize);

// Reads a descriptor into a spool as its bytes arrive and seals the spool at the end of the
// input. A failure (a read, a spill) is kept for the run and aborts the spool, so that the
// stage reading it stops.
class Feeder {
 public:
  Feeder(int fd, std::shared_ptr<Spool> spool, std::string name)
      : fd_(fd), spool_(std::move(spool)), name_(std::move(name)), thread_([this] {
          platform::WidenPipe(fd_, kPipeBytes);
          Loop();
        }) {}
  ~Feeder() { Stop(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Waits until the whole input was read (what the stages no longer want is counted and let
  // go), so that the program before in a pipe can finish its writing.
  void Finish() { thread_.Join(); }
  // Ends the reading now.
  void Stop() {
    stop_.store(true);
    spool_->Abort();
    thread_.Join();
  }
  std::exception_ptr Failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void Fail(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(failure);
    }
    spool_->Abort();
  }

  void Loop() {
    try {
      ByteStream to = ByteStream::SpoolWriter(spool_);
      for (;;) {
        if (stop_.load()) return;
        platform::ThrowIfCancelled();
        // Waits in short steps, so that a stop or a cancel is seen while no byte comes.
        if (!platform::WaitForInput(fd_, 50)) continue;
        const auto room = to.Room(1);
        const std::int64_t got = platform::ReadAvailable(fd_, room.data(), room.size());
        if (got == platform::kReadAgain) continue;
        if (got < 0) {
          throw StageFailure(RunStatus::IoFailed,
                             "cannot read " + Quote(name_) + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        to.Wrote(static_cast<std::size_t>(got));
        if (!to.Flush()) throw platform::StreamError(to.Error());
      }
      if (!to.Close()) throw platform::StreamError(to.Error());
      spool_->Seal();
    } catch (const platform::SpoolAborted&) {
      // Stopped by the run, which reports its own cause.
    } catch (const platform::Cancelled&) {
      spool_->Abort();
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  int fd_;
  std::shared_ptr<Spool> spool_;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::exception_ptr failure_;
  platform::Thread thread_;  // last: starts once the rest is ready
};

ContainerKind KindOfHeader(const std::uint8_t* header, std::size_t got) {
  if (got < kHeaderSize) return ContainerKind::Plain;
  for (const auto& tag : kContainerTags) {
    if (std::memcmp(header, tag.Tag, 4) == 0) return tag.Kind;
  }
  return ContainerKind::Plain;
}

struct Failure {
  RunStatus Status;
  std::string Message;
};

}  // namespace

StreamRunOutcome RunStreams(const StreamRunRequest& request, const WindowOperations& window) {
  StreamRunOutcome outcome;
  CodecContext& context = request.Context ? *request.Context : CurrentCodecContext();
  CodecContextScope bind(context);

  RunTracker tracker;
  std::atomic<bool> stopPoller{false};
  platform::Thread poller([&] { ProgressPoller(window, stopPoller, tracker); });
  struct PollerStop {
    std::atomic<bool>& Stop;
    platform::Thread& Poller;
    ~PollerStop() {
      Stop.store(true);
      Poller.Join();
    }
  } pollerStop{stopPoller, poller};

  platform::MemoryBudget budget(RunMemoryBudget());
  std::error_code ec;
  const fs::path temporaries = fs::temp_directory_path(ec);
  // Intermediate results beyond the budget go to files without a name in the temporary
  // folder, within the free-space reserve of its file system.
  const platform::Descriptor temporariesFd = platform::OpenFolder(temporaries);
  platform::SpaceGuard spillGuard(temporariesFd.Fd());
  std::mutex spillMutex;
  StageSettings settings;
  settings.Budget = &budget;
  settings.SpillFolder = temporaries;
  settings.BeforeSpill = [&](std::uint64_t bytes) {
    if (!temporariesFd.IsOpen()) return;
    std::lock_guard lock(spillMutex);
    if (spillGuard.Allow(0, static_cast<std::int64_t>(bytes)) < 0) {
      throw StageFailure(RunStatus::IoFailed,
                         "stopped: an intermediate result of " + Quote(request.InputName) +
                             " would leave less than " + platform::SizeText(spillGuard.Reserve()) +
                             " free on " + Quote(platform::MountPointOf(temporaries)));
    }
  };
  settings.InputName = request.InputName;
  settings.OutputName = request.OutputName;
  settings.MaxLayers = request.Layers > 0 ? std::min(request.Layers, kMaxStages) : kMaxStages;
  settings.OutputInOrder = request.OutputFd >= 0;
  settings.OutputDiscarded = request.OutputDiscarded;
  std::vector<LayerFigures> figures;
  settings.LayerFinished = [&figures](int layer, const LayerFigures& f) {
    if (figures.size() < static_cast<std::size_t>(layer)) figures.resize(layer);
    figures[static_cast<std::size_t>(layer - 1)] = f;
  };
  platform::Descriptor reserveFd;

  ByteStream input;
  std::shared_ptr<Spool> inputSpool;
  std::unique_ptr<Feeder> feeder;
  platform::FileState inputState;
  ByteStream orderedOut;
  platform::TargetFolder folder;
  platform::PrivateTemporary temporary;
  std::unique_ptr<platform::SpaceGuard> targetGuard;
  std::unique_ptr<ByteStream> fileOut;
  ByteStream* out = nullptr;

  auto failWrite = [&](int error) -> Failure {
    if (error == platform::kErrorReserve && targetGuard) {
      const std::string room =
          " would leave less than " + platform::SizeText(targetGuard->Reserve()) + " free on " +
          Quote(platform::MountPointOf(folder.Folder().empty() ? fs::path(".") : folder.Folder()));
      if (request.OutputDiscarded) {
        return {RunStatus::IoFailed, "stopped: the layers of " + Quote(request.InputName) + room};
      }
      return {RunStatus::IoFailed,
              "stopped: writing " + Quote(request.OutputName) + room + "; nothing was written"};
    }
    return {RunStatus::IoFailed,
            "cannot write " + Quote(request.OutputName) + ": " + platform::ErrorText(error)};
  };

  try {
    // The input, and the kind that it begins with.
    std::uint8_t header[kHeaderSize] = {};
    std::size_t got = 0;
    if (request.InputFd >= 0) {
      Spool::Settings s;
      s.Budget = &budget;
      s.SpillFolder = temporaries;
      s.BeforeSpill = settings.BeforeSpill;
      // The reader may trail by a share of the budget, as between stages, at most 4 MiB.
      s.Window = std::clamp<std::uint64_t>(budget.Limit() / 6, 2 * Spool::kChunkSize,
                                           4 * Spool::kChunkSize);
      inputSpool = std::make_shared<Spool>(std::move(s));
      inputSpool->StartFingerprint();  // a layer that repeats the input is found by it
      settings.InputSpool = inputSpool;
      input = ByteStream::SpoolReader(inputSpool);
      feeder = std::make_unique<Feeder>(request.InputFd, inputSpool, request.InputName);
      try {
        got = inputSpool->Peek(header, kHeaderSize);
      } catch (const platform::SpoolAborted&) {
        if (auto failure = feeder->Failure()) std::rethrow_exception(failure);
        throw;
      }
    } else {
      if (!input.OpenRead(request.InputPath)) {
        throw Failure{RunStatus::IoFailed, "cannot open " + Quote(request.InputName) + ": " +
                                               platform::ErrorText(input.Error())};
      }
      if (const int e = platform::StateOfOpenFile(input.FileDescriptor(), inputState); e != 0) {
        throw Failure{RunStatus::IoFailed,
                      "cannot read " + Quote(request.InputName) + ": " + std::strerror(e)};
      }
      outcome.OldSize = inputState.Size;
      got = input.Read(header, kHeaderSize);
      input.Seek(0);
    }
    const ContainerKind kind = KindOfHeader(header, got);
    outcome.InputKind = kind;
    if (request.CheckInput) {
      if (std::string why = request.CheckInput(kind); !why.empty()) {
        throw Failure{RunStatus::Refused, why};
      }
    }
    if (!request.Compress && kind == ContainerKind::Plain && request.CountPlainInput) {
      if (feeder) {
        inputSpool->Discard();
        feeder->Finish();
        if (auto failure = feeder->Failure()) std::rethrow_exception(failure);
        platform::ThrowIfCancelled();
        outcome.OldSize = static_cast<std::uint64_t>(inputSpool->Written());
      }
      outcome.Message = FormatResult(outcome.OldSize, 0);
      return outcome;
    }
    if (!request.Compress && kind == ContainerKind::Plain) {
      throw Failure{RunStatus::Refused, Quote(request.InputName) +
                                            " is not a compressed file (it begins with no "
                                            "known tag)"};
    }
    if (request.Compress && request.Chain.empty()) {
      throw Failure{RunStatus::Refused, "no compression chosen for " + Quote(request.InputName)};
    }
    if (request.Chain.size() > static_cast<std::size_t>(kMaxStages)) {
      throw Failure{RunStatus::Refused, "a chain of " + std::to_string(request.Chain.size()) +
                                            " stages is longer than the " +
                                            std::to_string(kMaxStages) +
                                            " this program runs; nothing was written"};
    }

    // The output.
    int error = 0;
    if (request.OutputFd >= 0) {
      const int fd = platform::DuplicateDescriptor(request.OutputFd);
      if (fd < 0) throw failWrite(errno);
      platform::WidenPipe(fd, kPipeBytes);
      orderedOut.AttachSequential(fd);
      // A pipe that is full or a disk that is slow holds up that thread, not the last stage.
      orderedOut.SetWriteBehind(kWriteBehindBuffers, kWriteBehindBuffer);
      // Standard output sent to a file: its bytes start for the disk as they go out, so that a
      // sync after the run finds little left (no sync here: that is the caller's to ask).
      if (platform::IsRegularFileAtStart(fd)) orderedOut.SetEarlyWriteBack(kWriteBackStep);
      out = &orderedOut;
      if (!request.ReserveFolder.empty()) {
        reserveFd = platform::OpenFolder(request.ReserveFolder);
        if (reserveFd.IsOpen()) {
          folder.Open(request.ReserveFolder / "reserve", error);
          targetGuard = std::make_unique<platform::SpaceGuard>(reserveFd.Fd());
          if (!targetGuard->CheckNow()) throw failWrite(platform::kErrorReserve);
          // Nothing lands there, so the space does not shrink as the output grows: the whole
          // output counts against what the file system has free.
          orderedOut.SetGrowthCheck(
              [guard = targetGuard.get()](std::int64_t, std::int64_t newEnd) {
                return guard->Allow(0, newEnd);
              },
              platform::kErrorReserve);
        }
      }
    } else {
      if (!folder.Open(request.Target, error)) {
        throw Failure{RunStatus::IoFailed, "cannot create " + Quote(request.OutputName) + ": " +
                                               platform::ErrorText(error)};
      }
      platform::FileKind there;
      if (folder.KindAtTarget(there, true) == 0) {
        if (!there.IsRegular()) {
          throw Failure{RunStatus::Refused, Quote(request.OutputName) + " is " + there.Text() +
                                                "; nothing was written"};
        }
        if (!request.ReplaceTarget) {
          throw Failure{RunStatus::Refused,
                        Quote(request.OutputName) + " already exists; not overwritten"};
        }
      }
      targetGuard = std::make_unique<platform::SpaceGuard>(folder.Fd());
      if (!targetGuard->CheckNow()) throw failWrite(platform::kErrorReserve);
      if (!temporary.Create(folder, error)) {
        throw Failure{RunStatus::IoFailed, "cannot create a temporary file in the folder of " +
                                               Quote(request.OutputName) + ": " +
                                               platform::ErrorText(error)};
      }
      fileOut = temporary.Writer();
      if (!fileOut->IsOpen()) throw failWrite(errno);
      fileOut->SetGrowthCheck(
          [guard = targetGuard.get()](std::int64_t end, std::int64_t newEnd) {
            return guard->Allow(end, newEnd);
          },
          platform::kErrorReserve);
      out = fileOut.get();
    }
    out->SetFailFast(true);
    settings.CanUnpackAgain =
        !settings.InputSpool && (request.OutputFd < 0 || platform::IsNullDevice(request.OutputFd));

    // The stages.
    const std::uint64_t knownSize = feeder ? 0 : inputState.Size;
    if (request.Compress) {
      tracker.Begin(false, static_cast<int>(request.Chain.size()), true, knownSize);
      RunChainStages(request.Chain, input, *out, tracker, settings, {});
      outcome.Layers = static_cast<int>(request.Chain.size());
    } else {
      tracker.Begin(true, 0, false, knownSize);
      // What the layers may unpack: a crafted container that grows layer by layer stops here.
      // An input read as it arrives is measured by what has arrived so far.
      std::uint64_t ceiling = request.MaxOutput;
      std::function<std::uint64_t()> raise;
      if (ceiling == 0 && feeder) {
        // Asked under a layer's spool lock; the input's spool counts no ceiling of its own,
        // so it never waits for the ceiling's lock while it holds its own.
        raise = [&inputSpool] {
          return UnpackCeilingFor(static_cast<std::uint64_t>(inputSpool->Written()));
        };
        ceiling = raise();
      } else if (ceiling == 0) {
        ceiling = UnpackCeilingFor(inputState.Size);
      }
      platform::WriteCeiling written(ceiling, {}, std::move(raise));
      if (ceiling != UINT64_MAX) settings.Ceiling = &written;
      settings.CeilingGiven = request.MaxOutput != 0;
      const LayersOutcome layers = RunLayerStages(kind, input, *out, tracker, settings);
      settings.Ceiling = nullptr;
      outcome.Layers = layers.Layers;
      outcome.Unpacked = layers;
      const std::string whereTheBytesAre = request.OutputFd >= 0
                                               ? "went to " + Quote(request.OutputName)
                                               : "are in " + Quote(request.OutputName);
      if (layers.Damaged) {
        outcome.Status = RunStatus::Damaged;
        outcome.Message = "damaged container " + Quote(request.InputName) + " (layer " +
                          std::to_string(layers.DamagedLayer) + ", " +
                          KindName(layers.DamagedKind) + "): " + layers.Detail +
                          "; the bytes decoded before the damage " + whereTheBytesAre;
      } else if (layers.TooManyLayers && request.Layers == 0) {
        outcome.Status = RunStatus::Damaged;
        outcome.Message = "damaged container " + Quote(request.InputName) + ": more than " +
                          std::to_string(kMaxStages) + " layers; the bytes of layer " +
                          std::to_string(layers.Layers) + " " + whereTheBytesAre;
      }
    }
    if (feeder) {
      feeder->Finish();
      if (auto failure = feeder->Failure()) std::rethrow_exception(failure);
      platform::ThrowIfCancelled();
    }
    outcome.NewSize = static_cast<std::uint64_t>(out->Size());
    if (!out->Close()) throw failWrite(out->Error());
    if (feeder) {
      outcome.OldSize = static_cast<std::uint64_t>(inputSpool->Written());
    } else {
      outcome.OldSize = inputState.Size;
      platform::FileState now;
      if (platform::StateAt(request.InputPath, now) == 0 && !now.SameContents(inputState)) {
        throw Failure{RunStatus::IoFailed, Quote(request.InputName) + " changed while it was read"};
      }
    }
    if (fileOut) {
      // Read from a stream: a new file as the shell would make it, made now.
      const platform::FileState state = inputState.Known ? inputState : platform::NewFileStateNow();
      if (!temporary.Finish(state, error)) throw failWrite(error);
      platform::ThrowIfCancelled();
      if (!temporary.CommitAs(request.ReplaceTarget, error)) {
        if (error == EEXIST && !request.ReplaceTarget) {
          throw Failure{RunStatus::Refused,
                        Quote(request.OutputName) + " already exists; not overwritten"};
        }
        throw Failure{RunStatus::IoFailed, "cannot rename " + Quote(temporary.Path()) + " to " +
                                               Quote(request.OutputName) + ": " +
                                               platform::ErrorText(error)};
      }
      folder.Sync();
    }
    if (outcome.Status == RunStatus::Done) {
      outcome.Message = FormatResult(outcome.OldSize, outcome.NewSize);
    }
  } catch (...) {
    // The feeder's own failure (a read, a spill of the input) is the cause when it has one.
    std::exception_ptr failure = std::current_exception();
    if (feeder) {
      feeder->Stop();
      // A feeder that stopped because the stages stopped has no cause of its own.
      if (auto first = feeder->Failure()) {
        try {
          std::rethrow_exception(first);
        } catch (const platform::Cancelled&) {
        } catch (const platform::SpoolAborted&) {
        } catch (...) {
          failure = first;
        }
      }
    }
    try {
      std::rethrow_exception(failure);
    } catch (const Failure& f) {
      outcome.Status = f.Status;
      outcome.Message = f.Message;
    } catch (const StageFailure& f) {
      outcome.Status = f.Status;
      outcome.Message = f.Message;
    } catch (const platform::SpoolFileError& e) {
      outcome.Status = RunStatus::IoFailed;
      outcome.Message = e.Message;
    } catch (const platform::StreamError& e) {
      const Failure f = failWrite(e.Error);
      outcome.Status = f.Status;
      outcome.Message = f.Message;
    } catch (const platform::Cancelled&) {
      outcome.Status = RunStatus::Cancelled;
      outcome.Message = "cancelled";
    } catch (const platform::SpoolAborted&) {
      outcome.Status = RunStatus::Cancelled;
      outcome.Message = "cancelled";
    } catch (const std::bad_alloc&) {
      outcome.Status = RunStatus::IoFailed;
      outcome.Message = "out of memory while writing " + Quote(request.OutputName);
    } catch (const std::exception& e) {
      outcome.Status = RunStatus::IoFailed;
      outcome.Message =
          "failed while writing " + Quote(request.OutputName) + ": " + std::string(e.what());
    }
    orderedOut.Close();
    if (fileOut) fileOut->Close();
    temporary.Remove();
  }
  outcome.Unpacked.Figures = std::move(figures);
  if (inputSpool) outcome.SpilledBytes = inputSpool->SpilledBytes();
  outcome.PeakMemory = budget.Peak();
  return outcome;
}

}  // namespace dc
