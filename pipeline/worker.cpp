// The processing pipeline: compression chain, decompression loop, progress poller and the
// end of a run, with the cleanup that keeps a failed run from leaving anything behind.
#include "pipeline/worker.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "pipeline/container.h"
#include "pipeline/limits.h"
#include "pipeline/stages.h"
#include "platform/thread.h"

namespace dc {

std::filesystem::path TargetPath;
std::uint64_t OldFsize = 0;

namespace fs = std::filesystem;

namespace {

// A failure that ends the run; carries the status and the message for the user.
struct RunFailure {
  RunStatus Status;
  std::string Message;
};

std::string Quote(const fs::path& p) {
  std::string quoted;
  quoted.reserve(p.native().size() + 2);
  quoted += '\'';
  quoted += p.native();
  quoted += '\'';
  return quoted;
}

std::string ErrorText(int error) {
  return std::strerror(error ? error : EIO);
}

[[noreturn]] void FailIo(const std::string& what, const fs::path& p, int error) {
  throw RunFailure{RunStatus::IoFailed, what + " " + Quote(p) + ": " + ErrorText(error)};
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Removes a regular file; quiet when there is none. Anything else at that name stays.
void RemoveRegular(const fs::path& p) {
  std::error_code ec;
  if (IsRegularFile(p)) fs::remove(p, ec);
}

class Run {
 public:
  explicit Run(const WindowOperations& window) : window_(window) {}

  RunOutcome Execute();

 private:
  void CompressionChain();
  void DecompressionLoop();
  void EndOfRun(RunOutcome& outcome);
  void Cleanup();

  std::unique_ptr<ByteStream> CreateTarget();
  void CloseStage(ByteStream& out);
  StageSettings Settings(platform::MemoryBudget& budget) const;

  const WindowOperations& window_;
  RunTracker tracker_;
  fs::path target_;
  fs::path temporary_;
  fs::path opened_;
  bool targetWritten_ = false;  // the run created (or truncated) the regular file at target_
  bool started_ = false;        // the checks passed: the temporary name belongs to the run
};

std::unique_ptr<ByteStream> Run::CreateTarget() {
  auto out = std::make_unique<ByteStream>();
  const bool wasAbsentOrRegular = !Exists(target_) || IsRegularFile(target_);
  if (!out->Create(target_)) FailIo("cannot create", target_, out->Error());
  out->SetFailFast(true);
  targetWritten_ = wasAbsentOrRegular;
  return out;
}

void Run::CloseStage(ByteStream& out) {
  const bool inputOk = SourceFile.Input->Ok();
  const int inputError = SourceFile.Input->Error();
  const fs::path inputPath = SourceFile.Path;
  SourceFile.Input.reset();
  SourceFile.Output = nullptr;
  if (!out.Close()) FailIo("cannot write", target_, out.Error());
  if (!inputOk) FailIo("cannot read", inputPath, inputError);
}

StageSettings Run::Settings(platform::MemoryBudget& budget) const {
  StageSettings settings;
  settings.Budget = &budget;
  std::error_code ec;
  const fs::path folder = target_.parent_path();
  settings.SpillFolder = folder.empty() ? fs::current_path(ec) : folder;
  settings.FallbackFolder = fs::temp_directory_path(ec);
  settings.InputName = opened_;
  settings.OutputName = target_;
  settings.MaxLayers = kMaxStages;
  return settings;
}

void Run::CompressionChain() {
  const int stages = window_.ListCount();
  if (stages <= 0) {
    throw RunFailure{RunStatus::Refused, "no compression chosen for " + Quote(opened_)};
  }
  if (stages > kMaxStages) {
    throw RunFailure{RunStatus::Refused, "cannot compress " + Quote(opened_) +
                                             ": a chain has at most " + std::to_string(kMaxStages) +
                                             " stages"};
  }
  // The whole chain is known before any stage starts: its stages run side by side.
  std::vector<const CodecEntry*> codecs;
  for (int i = 0; i < stages; ++i) {
    const char digit = window_.EntryDigit ? window_.EntryDigit(i) : window_.FirstEntryDigit();
    const CodecEntry* codec = FindCodecByDigit(digit);
    if (codec == nullptr) {
      throw RunFailure{RunStatus::Refused, "cannot compress " + Quote(opened_) + ": compression '" +
                                               digit + "' is not available"};
    }
    codecs.push_back(codec);
    if (!window_.EntryDigit) window_.DeleteFirstEntry();
  }
  platform::ThrowIfCancelled();
  window_.SetButton1Enabled(false);
  platform::MemoryBudget budget(RunMemoryBudget());
  auto out = CreateTarget();
  RunChainStages(codecs, *SourceFile.Input, *out, tracker_, Settings(budget), [this](int) {
    if (window_.EntryDigit) window_.DeleteFirstEntry();
  });
  CloseStage(*out);
}

void Run::DecompressionLoop() {
  platform::ThrowIfCancelled();
  const ContainerKind kind = SourceFile.Kind;
  if (FindCodecByKind(kind) == nullptr) {
    throw RunFailure{RunStatus::Refused, "cannot decompress " + Quote(opened_) + ": the " +
                                             KindName(kind) + " codec is not available"};
  }
  window_.SetButton1Enabled(false);
  platform::MemoryBudget budget(RunMemoryBudget());
  auto out = CreateTarget();
  const LayersOutcome layers =
      RunLayerStages(kind, *SourceFile.Input, *out, tracker_, Settings(budget));
  CloseStage(*out);
  if (layers.Damaged) {
    throw RunFailure{RunStatus::Damaged, "damaged container " + Quote(opened_) + " (layer " +
                                             std::to_string(layers.DamagedLayer) + ", " +
                                             KindName(layers.DamagedKind) + "): " + layers.Detail +
                                             "; the bytes decoded before the damage are in " +
                                             Quote(target_)};
  }
  if (layers.TooManyLayers) {
    throw RunFailure{RunStatus::Damaged, "damaged container " + Quote(opened_) + ": more than " +
                                             std::to_string(kMaxStages) +
                                             " layers; the last layer unpacked is in " +
                                             Quote(target_)};
  }
}

void Run::EndOfRun(RunOutcome& outcome) {
  window_.SetLabel1(kDoneText);
  window_.SetButton1Enabled(false);
  window_.SetProgressPosition(window_.ProgressMax());
  ByteStream result;
  if (!result.OpenRead(target_)) FailIo("cannot open", target_, result.Error());
  outcome.OldSize = OldFsize;
  outcome.NewSize = static_cast<std::uint64_t>(result.Size());
  result.Close();
  outcome.Status = RunStatus::Done;
  outcome.Message = FormatResult(outcome.OldSize, outcome.NewSize);
  window_.ShowMessage(outcome.Message, kResultCaption);
}

void Run::Cleanup() {
  SourceFile.Input.reset();
  SourceFile.Output = nullptr;
  if (started_) RemoveRegular(temporary_);
  if (targetWritten_) RemoveRegular(target_);
  targetWritten_ = false;
}

RunOutcome Run::Execute() {
  RunOutcome outcome;
  bool repeated = false;
  std::atomic<bool> stopPoller{false};
  platform::Thread poller([this, &stopPoller] { ProgressPoller(window_, stopPoller, tracker_); });
  auto stopPolling = [&] {
    stopPoller.store(true);
    poller.Join();
  };
  target_ = TargetPath;
  temporary_ = TemporaryPath(target_);
  opened_ = SourceFile.Path;
  try {
    if (!SourceFile.Input) {
      throw RunFailure{RunStatus::Refused, "no input file is open"};
    }
    if (const std::string why = CheckTarget(opened_, target_); !why.empty()) {
      throw RunFailure{RunStatus::Refused, why};
    }
    started_ = true;
    const bool plain = SourceFile.Kind == ContainerKind::Plain;
    tracker_.Begin(!plain, plain ? window_.ListCount() : 0, plain,
                   static_cast<std::uint64_t>(SourceFile.Input->Size()));
    if (plain) {
      CompressionChain();
    } else {
      DecompressionLoop();
    }
    stopPolling();
    EndOfRun(outcome);
    return outcome;
  } catch (const RunFailure& failure) {
    outcome.Status = failure.Status;
    outcome.Message = failure.Message;
  } catch (const StageFailure& failure) {
    outcome.Status = failure.Status;
    outcome.Message = failure.Message;
    repeated = failure.Status == RunStatus::Damaged;  // layers that repeat: nothing to keep
  } catch (const platform::SpoolFileError& e) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = e.Message;
  } catch (const platform::StreamError& e) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = "cannot write " + Quote(target_) + ": " + ErrorText(e.Error);
  } catch (const platform::Cancelled&) {
    outcome.Status = RunStatus::Cancelled;
    outcome.Message = "cancelled";
  } catch (const std::bad_alloc&) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = "out of memory while writing " + Quote(target_);
  } catch (const std::exception& e) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = std::string("failed while writing ") + Quote(target_) + ": " + e.what();
  }
  // A damaged container keeps what was decoded before the damage; every other failure
  // leaves neither target nor temporary file behind.
  if (outcome.Status == RunStatus::Damaged && !repeated) targetWritten_ = false;
  Cleanup();
  stopPolling();
  if (outcome.Status != RunStatus::Cancelled) {
    window_.SetLabel1(outcome.Message);
    window_.ShowError(outcome.Message, kErrorCaption);
  }
  return outcome;
}

}  // namespace

fs::path TemporaryPath(const fs::path& target) {
  return fs::path(target.native() + ".tmp");
}

std::string CheckTarget(const fs::path& opened, const fs::path& target) {
  if (target.empty()) return "no output file chosen";
  auto same = [](const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
  };
  if (opened.empty()) return "";
  if (same(opened, target)) {
    return "the output file " + Quote(target) + " is the opened file itself";
  }
  if (same(opened, TemporaryPath(target))) {
    return "the temporary file " + Quote(TemporaryPath(target)) + " of the output " +
           Quote(target) + " is the opened file";
  }
  return "";
}

std::string FormatResult(std::uint64_t oldSize, std::uint64_t newSize) {
  char text[160];
  if (oldSize == 0) {
    std::snprintf(text, sizeof text, "OldFsize=%" PRIu64 " , NewFsize=%" PRIu64 " , Ratio=n.v.t.",
                  oldSize, newSize);
  } else {
    const double ratio = static_cast<double>(newSize) / static_cast<double>(oldSize) * 100.0;
    std::snprintf(text, sizeof text, "OldFsize=%" PRIu64 " , NewFsize=%" PRIu64 " , Ratio=%f%%",
                  oldSize, newSize, ratio);
  }
  return text;
}

void RunTracker::Begin(bool decompressing, int stages, bool stagesKnown, std::uint64_t inputSize) {
  std::lock_guard lock(mutex_);
  progress_ = RunProgress{};
  progress_.Decompressing = decompressing;
  progress_.Stages = stages;
  progress_.StagesKnown = stagesKnown;
  progress_.InputSize = inputSize;
  context_ = nullptr;
  overlapped_.clear();
  doneBefore_ = 0;
  current_ = 0;
  shown_ = 0;
}

void RunTracker::AddStage(int stage, const char* codec, const CodecContext& context,
                          std::uint64_t inputSize) {
  std::lock_guard lock(mutex_);
  if (stage < 1) return;
  if (overlapped_.size() < static_cast<std::size_t>(stage)) overlapped_.resize(stage);
  Overlapped& s = overlapped_[stage - 1];
  s.Codec = codec;
  s.Context = &context;
  s.Size = static_cast<double>(std::max<std::uint64_t>(inputSize, 1));
  if (progress_.Stage == 0) progress_.Stage = 1;
}

void RunTracker::SetInputSize(int stage, std::uint64_t inputSize) {
  std::lock_guard lock(mutex_);
  if (stage < 1 || overlapped_.size() < static_cast<std::size_t>(stage)) return;
  overlapped_[stage - 1].Size = static_cast<double>(std::max<std::uint64_t>(inputSize, 1));
}

void RunTracker::SetStageCount(int stages, bool known) {
  std::lock_guard lock(mutex_);
  progress_.Stages = stages;
  progress_.StagesKnown = known;
}

void RunTracker::FinishStage(int stage) {
  std::lock_guard lock(mutex_);
  if (stage < 1 || overlapped_.size() < static_cast<std::size_t>(stage)) return;
  overlapped_[stage - 1].Finished = true;
}

void RunTracker::StartStage(int stage, int stages, bool stagesKnown, const char* codec,
                            std::uint64_t inputSize, const CodecContext& context) {
  std::lock_guard lock(mutex_);
  if (progress_.Stage > 0) doneBefore_ += current_;
  progress_.Stage = stage;
  progress_.Stages = stages;
  progress_.StagesKnown = stagesKnown;
  progress_.Codec = codec;
  current_ = static_cast<double>(std::max<std::uint64_t>(inputSize, 1));
  context_ = &context;
}

RunProgress RunTracker::Snapshot() const {
  std::lock_guard lock(mutex_);
  RunProgress p = progress_;
  if (!overlapped_.empty()) {
    // Every stage weighs by its input; stages still to come as much as the last one known.
    double done = 0, whole = 0, last = 1;
    int inHand = 0;
    for (std::size_t i = 0; i < overlapped_.size(); ++i) {
      const Overlapped& s = overlapped_[i];
      if (s.Context == nullptr) continue;
      last = s.Size;
      double within = 1;
      if (!s.Finished) {
        const auto total = s.Context->Total.load(std::memory_order_relaxed);
        const auto at = s.Context->Done.load(std::memory_order_relaxed);
        const double scale =
            total > 0 && total < ByteStream::kUnbounded ? static_cast<double>(total) : s.Size;
        within = std::clamp(static_cast<double>(at) / scale, 0.0, 1.0);
        if (inHand == 0) {
          inHand = static_cast<int>(i) + 1;
          p.Codec = s.Codec;
        }
      }
      done += within * s.Size;
      whole += s.Size;
    }
    const int known = static_cast<int>(overlapped_.size());
    const int toCome = p.StagesKnown ? std::max(0, p.Stages - known) : 1;
    whole += toCome * last;
    p.Stage = inHand > 0 ? inHand : known;
    if (inHand == 0 && known > 0) p.Codec = overlapped_[known - 1].Codec;
    p.Fraction = whole > 0 ? done / whole : 0.0;
  } else if (context_ != nullptr) {
    const auto total = context_->Total.load(std::memory_order_relaxed);
    const auto done = context_->Done.load(std::memory_order_relaxed);
    const double within =
        total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0)
                  : 0.0;
    // Stages to come after this one: as many as the chain says, or one more while the layers
    // are not all known.
    const int after = p.StagesKnown ? std::max(0, p.Stages - p.Stage) : 1;
    const double whole = doneBefore_ + current_ * (1 + after);
    p.Fraction = whole > 0 ? (doneBefore_ + within * current_) / whole : 0.0;
  }
  shown_ = std::max(shown_, std::min(p.Fraction, 1.0));
  p.Fraction = shown_;
  return p;
}

void ProgressPoller(const WindowOperations& window, const std::atomic<bool>& stop,
                    const RunTracker& tracker) {
  window.SetProgressPosition(0);
  while (!stop.load()) {
    const RunProgress p = tracker.Snapshot();
    window.SetProgressMax(kProgressScale);
    window.SetProgressPosition(static_cast<std::int64_t>(p.Fraction * kProgressScale));
    if (window.ShowProgress) window.ShowProgress(p);
    for (int slept = 0; slept < 20 && !stop.load(); slept += 5) platform::SleepMs(5);
  }
}

RunOutcome PipelineWorker(const WindowOperations& window) {
  Run run(window);
  return run.Execute();
}

}  // namespace dc
