// The processing pipeline: compression chain, decompression loop, progress poller and the
// end of a run, with the cleanup that keeps a failed run from leaving anything behind.
#include "pipeline/worker.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "pipeline/container.h"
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

// Length and 64-bit hash of a file's contents, to notice layers that repeat.
std::pair<std::uint64_t, std::uint64_t> Fingerprint(const fs::path& p) {
  ByteStream s;
  if (!s.OpenRead(p)) FailIo("cannot open", p, s.Error());
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const std::size_t got = s.Read(buffer.data(), buffer.size());
    if (got == 0) break;
    std::size_t i = 0;
    for (; i + 8 <= got; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, buffer.data() + i, 8);
      h = (h ^ (w * 0xC2B2AE3D27D4EB4Full));
      h = ((h << 31) | (h >> 33)) * 0x9E3779B185EBCA87ull;
    }
    for (; i < got; ++i) h = (h ^ buffer[i]) * 0x100000001B3ull;
    length += got;
    platform::SleepZero();
  }
  if (!s.Ok()) FailIo("cannot read", p, s.Error());
  h ^= length;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return {length, h};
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
  void RenameTargetToTemporary();
  void Detect(const fs::path& p);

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

void Run::RenameTargetToTemporary() {
  std::error_code ec;
  fs::rename(target_, temporary_, ec);
  if (ec) {
    throw RunFailure{RunStatus::IoFailed, "cannot rename " + Quote(target_) + " to " +
                                              Quote(temporary_) + ": " + ec.message()};
  }
  targetWritten_ = false;
}

void Run::Detect(const fs::path& p) {
  DetectContainer(SourceFile, p);
  if (!SourceFile.Input) FailIo("cannot open", p, errno);
}

void Run::CompressionChain() {
  const int stages = window_.ListCount();
  if (stages <= 0) {
    throw RunFailure{RunStatus::Refused, "no compression chosen for " + Quote(opened_)};
  }
  for (int i = 0; i < stages; ++i) {
    platform::ThrowIfCancelled();
    SetProgressDone(0);
    const char digit = window_.FirstEntryDigit();
    const CodecEntry* codec = FindCodecByDigit(digit);
    if (codec == nullptr) {
      throw RunFailure{RunStatus::Refused, "cannot compress " + Quote(opened_) + ": compression '" +
                                               digit + "' is not available"};
    }
    window_.SetButton1Enabled(false);
    if (i > 0) {
      RenameTargetToTemporary();
      Detect(temporary_);
      SourceFile.Input->Seek(0);
    }
    tracker_.StartStage(i + 1, stages, true, KindName(codec->Kind),
                        static_cast<std::uint64_t>(SourceFile.Input->Size()), ProcessCodecContext);
    auto out = CreateTarget();
    codec->Compress(*SourceFile.Input, *out);
    CloseStage(*out);
    RemoveRegular(temporary_);
    window_.DeleteFirstEntry();
  }
}

void Run::DecompressionLoop() {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  int layer = 0;
  while (SourceFile.Kind != ContainerKind::Plain) {
    platform::ThrowIfCancelled();
    ++layer;
    const ContainerKind kind = SourceFile.Kind;
    const CodecEntry* codec = FindCodecByKind(kind);
    if (codec == nullptr) {
      throw RunFailure{RunStatus::Refused, "cannot decompress " + Quote(opened_) + ": the " +
                                               KindName(kind) + " codec is not available"};
    }
    tracker_.StartStage(layer, layer, false, KindName(kind),
                        static_cast<std::uint64_t>(SourceFile.Input->Size()), ProcessCodecContext);
    auto out = CreateTarget();
    window_.SetButton1Enabled(false);
    const CodecResult result = codec->Decompress(*SourceFile.Input, *out);
    CloseStage(*out);
    if (!result.IsOk()) {
      RemoveRegular(temporary_);
      throw RunFailure{RunStatus::Damaged,
                       "damaged container " + Quote(opened_) + " (layer " + std::to_string(layer) +
                           ", " + KindName(kind) + "): " + result.Detail +
                           "; the bytes decoded before the damage are in " + Quote(target_)};
    }
    Detect(target_);
    SourceFile.Input.reset();
    if (SourceFile.Kind == ContainerKind::Plain) break;
    // Another layer follows: make sure the layers do not come round again.
    if (seen.empty()) seen.insert(Fingerprint(opened_));
    if (!seen.insert(Fingerprint(target_)).second) {
      RemoveRegular(target_);
      targetWritten_ = false;
      throw RunFailure{RunStatus::Damaged, "damaged container " + Quote(opened_) + ": layer " +
                                               std::to_string(layer) +
                                               " decodes to an earlier layer again"};
    }
    RemoveRegular(temporary_);
    RenameTargetToTemporary();
    Detect(temporary_);
  }
  RemoveRegular(temporary_);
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
  if (outcome.Status == RunStatus::Damaged) targetWritten_ = false;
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
  doneBefore_ = 0;
  current_ = 0;
  shown_ = 0;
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
  if (context_ != nullptr) {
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
