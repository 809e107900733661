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
#include "pipeline/io_threads.h"
#include "pipeline/limits.h"
#include "pipeline/stages.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/free_space.h"
#include "platform/path_text.h"
#include "platform/thread.h"
#include "platform/yield.h"

namespace dc {

std::filesystem::path TargetPath;
std::uint64_t OldFsize = 0;

namespace fs = std::filesystem;

namespace {

using platform::PrivateTemporary;

// A failure that ends the run; carries the status and the message for the user. It may be
// thrown on a stage's thread (by the check before a spill) and pass through code that catches
// only standard exceptions on its way.
struct RunFailure : std::exception {
  RunFailure(RunStatus status, std::string message) : Status(status), Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  RunStatus Status;
  std::string Message;
};

std::mutex gFaultMutex;
std::function<void(RunFaultPoint, int)> gFaultHook;
std::atomic<bool> gFaultHookSet{false};

using platform::Quote;

std::string ErrorText(int error) {
  return platform::ErrorText(error);
}

[[noreturn]] void FailIo(const std::string& what, const fs::path& p, int error) {
  throw RunFailure{RunStatus::IoFailed, what + " " + Quote(p) + ": " + ErrorText(error)};
}

[[noreturn]] void Refuse(const std::string& message) {
  throw RunFailure{RunStatus::Refused, message};
}

// The codec of one chain entry: a name in any case, a digit, or a list entry that begins with
// its digit.
const CodecEntry* CodecOfEntry(const std::string& entry) {
  if (entry.empty()) return nullptr;
  if (entry[0] >= '0' && entry[0] <= '9') return FindCodecByDigit(entry[0]);
  std::string name = entry;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return FindCodecByName(name.c_str());
}

// What the run is asked to do, whoever asked.
struct RunSettings {
  fs::path Target;
  bool Replace = true;
  bool WindowList = true;                // stages come one by one from the window's chain list
  std::vector<const CodecEntry*> Chain;  // the stages otherwise
  int Layers = 0;                        // decompression: layers to unpack, 0 for all
  std::uint64_t MaxOutput = 0;           // as RunRequest::MaxOutput
};

// One run. The stages of a chain, or the layers of a container, run side by side on threads of
// their own (pipeline/stages.h): the first reads the opened input, each later one what the one
// before it writes, through a spool, and only the last writes into the run's one output, a
// private temporary in the target's folder that becomes the target by one rename.
class Run {
 public:
  Run(const WindowOperations& window, CodecContext& context, RunSettings settings)
      : window_(window), context_(context), settings_(std::move(settings)) {}

  RunOutcome Execute();

 private:
  void CheckBeforeStart();
  void CheckTargetKind();
  void CompressionChain();
  void DecompressionLoop();
  void EndOfRun(RunOutcome& outcome);

  // The run's output: the temporary that the checks before the start made, or a fresh one.
  std::unique_ptr<PrivateTemporary> TakeOutput();
  // A writing stream into `output`, watched by the free-space guard.
  std::unique_ptr<ByteStream> WriterOf(const PrivateTemporary& output);
  // Closes the opened input and the output once the last stage is done; a failure of either
  // ends the run.
  void CloseStage(ByteStream& out);
  StageSettings Settings(platform::MemoryBudget& budget);
  // Ends the run when the opened file changed since the run began.
  void CheckInputUnchanged();
  // Makes `output` the target.
  void Commit(PrivateTemporary& output);
  [[noreturn]] void FailWrite(int error);

  const WindowOperations& window_;
  CodecContext& context_;
  RunSettings settings_;
  RunTracker tracker_;
  fs::path opened_;
  platform::TargetFolder folder_;
  std::unique_ptr<platform::SpaceGuard> guard_;  // shared by the stages' threads; locks itself
  // Set when the run must stop for a reason of its own (the poller failed): every thread of
  // the run has it bound as its cancel flag.
  std::atomic<bool> stop_{false};
  std::exception_ptr pollerFailure_;  // read only after the poller was joined
  std::unique_ptr<PrivateTemporary> firstOutput_;
  std::unique_ptr<ByteStream> openedAgain_;  // the opened file, for the checks after reading
  platform::FileState openedState_;
  int stages_ = 0;
  std::string stageLabel_;  // "stage 2, VBC", for messages
  std::uint64_t newSize_ = 0;
};

void Run::FailWrite(int error) {
  if (error == platform::kErrorReserve) {
    throw RunFailure{
        RunStatus::IoFailed,
        "stopped: writing " + Quote(settings_.Target) +
            (stageLabel_.empty() ? "" : " (" + stageLabel_ + ")") + " would leave less than " +
            platform::SizeText(guard_->Reserve()) + " free on " +
            Quote(platform::MountPointOf(folder_.Folder().empty() ? fs::path(".")
                                                                  : folder_.Folder())) +
            "; nothing was written"};
  }
  FailIo("cannot write", settings_.Target, error);
}

void Run::CheckTargetKind() {
  const fs::path& target = settings_.Target;
  platform::FileKind there;
  if (const int error = folder_.KindAtTarget(there, false); error != 0) {
    if (error == ENOENT) return;
    FailIo("cannot use", target, error);
  }
  if (there.IsLink()) {
    // A link is replaced as a name; one that leads to anything but a regular file (a device
    // such as /dev/stdout, a folder) says the user meant that thing, which a rename would not
    // reach: refused.
    platform::FileKind to;
    if (folder_.KindAtTarget(to, true) != 0) return;  // dangling
    if (!to.IsRegular()) {
      Refuse(Quote(target) + " is a symbolic link to " + to.Text() + "; nothing was written");
    }
  } else if (!there.IsRegular()) {
    Refuse(Quote(target) + " is " + there.Text() + "; nothing was written");
  }
  if (!settings_.Replace) Refuse(Quote(target) + " already exists; not overwritten");
}

void Run::CheckBeforeStart() {
  if (!context_.Source.Input || !context_.Source.Input->IsOpen()) {
    Refuse("no input file is open");
  }
  opened_ = context_.Source.Path;
  const bool plain = context_.Source.Kind == ContainerKind::Plain;
  if (plain) {
    stages_ = settings_.WindowList ? window_.ListCount() : static_cast<int>(settings_.Chain.size());
    if (stages_ <= 0) Refuse("no compression chosen for " + Quote(opened_));
    if (stages_ > kMaxStages) {
      Refuse("a chain of " + std::to_string(stages_) + " stages is longer than the " +
             std::to_string(kMaxStages) + " this program runs; nothing was written");
    }
  }
  // The opened file as it is now: its size is the old size, and it must not change while the
  // run reads it.
  const int inputFd = context_.Source.Input->FileDescriptor();
  if (const int error = platform::StateOfOpenFile(inputFd, openedState_); error != 0) {
    FailIo("cannot read", opened_, error);
  }
  context_.Source.Input->SetReadAhead(kReadAheadBuffers, kReadAheadBuffer);
  openedAgain_ = std::make_unique<ByteStream>();
  const int again = platform::DuplicateDescriptor(inputFd);
  if (again < 0) FailIo("cannot read", opened_, errno);
  openedAgain_->Attach(again, false);

  const fs::path& target = settings_.Target;
  if (const std::string why = CheckTarget(opened_, target); !why.empty()) Refuse(why);
  int error = 0;
  if (!folder_.Open(target, error)) FailIo("cannot create", target, error);
  if (static_cast<long>(folder_.Name().size()) > platform::MaxNameLength(folder_)) {
    FailIo("cannot create", target, ENAMETOOLONG);
  }
  CheckTargetKind();
  guard_ = std::make_unique<platform::SpaceGuard>(folder_.Fd());
  if (!guard_->CheckNow()) FailWrite(platform::kErrorReserve);
  firstOutput_ = std::make_unique<PrivateTemporary>();
  if (!firstOutput_->Create(folder_, error)) {
    throw RunFailure{RunStatus::IoFailed, "cannot create a temporary file in the folder of " +
                                              Quote(target) + ": " + ErrorText(error)};
  }
}

std::unique_ptr<PrivateTemporary> Run::TakeOutput() {
  if (firstOutput_) return std::move(firstOutput_);
  if (!guard_->CheckNow()) FailWrite(platform::kErrorReserve);
  auto output = std::make_unique<PrivateTemporary>();
  int error = 0;
  if (!output->Create(folder_, error)) {
    throw RunFailure{RunStatus::IoFailed, "cannot create a temporary file in the folder of " +
                                              Quote(settings_.Target) + ": " + ErrorText(error)};
  }
  return output;
}

std::unique_ptr<ByteStream> Run::WriterOf(const PrivateTemporary& output) {
  auto out = output.Writer();
  if (!out->IsOpen()) FailWrite(errno);
  out->SetFailFast(true);
  out->SetEarlyWriteBack(kWriteBackStep, kSyncStep);
  out->SetGrowthCheck(
      [guard = guard_.get()](std::int64_t end, std::int64_t newEnd) {
        RunFaultPointReached(RunFaultPoint::Growth, 0);
        return guard->Allow(end, newEnd);
      },
      platform::kErrorReserve);
  out->SetWriteBehind(kWriteBehindBuffers, kWriteBehindBuffer);
  return out;
}

void Run::CloseStage(ByteStream& out) {
  const bool inputOk = context_.Source.Input->Ok();
  const int inputError = context_.Source.Input->Error();
  const fs::path inputPath = context_.Source.Path;
  context_.Source.Input.reset();
  context_.Source.Output = nullptr;
  if (!out.Close()) FailWrite(out.Error());
  if (!inputOk) FailIo("cannot read", inputPath, inputError);
}

StageSettings Run::Settings(platform::MemoryBudget& budget) {
  StageSettings settings;
  settings.Budget = &budget;
  std::error_code ec;
  // Intermediate results beyond the budget go to files without a name in the target's folder
  // (the system's temporary folder when that refuses them), within the free-space reserve.
  settings.SpillFolder = folder_.Folder().empty() ? fs::current_path(ec) : folder_.Folder();
  settings.FallbackFolder = fs::temp_directory_path(ec);
  settings.BeforeSpill = [this](std::uint64_t bytes) {
    RunFaultPointReached(RunFaultPoint::Spill, 0);
    if (guard_->Allow(0, static_cast<std::int64_t>(bytes)) < 0) FailWrite(platform::kErrorReserve);
  };
  settings.InputName = opened_;
  settings.OutputName = settings_.Target;
  settings.MaxLayers = settings_.Layers > 0 ? std::min(settings_.Layers, kMaxStages) : kMaxStages;
  settings.Stop = &stop_;
  return settings;
}

void Run::CheckInputUnchanged() {
  platform::FileState now;
  if (const int error = platform::StateOfOpenFile(openedAgain_->FileDescriptor(), now);
      error != 0) {
    FailIo("cannot read", opened_, error);
  }
  if (!now.SameContents(openedState_)) {
    throw RunFailure{RunStatus::IoFailed,
                     Quote(opened_) + " changed while it was read; nothing was written"};
  }
}

void Run::Commit(PrivateTemporary& output) {
  newSize_ = output.Size();
  int error = 0;
  if (!output.Finish(openedState_, error)) FailWrite(error);
  platform::ThrowIfCancelled();
  if (!output.CommitAs(settings_.Replace, error)) {
    if (error == EEXIST && !settings_.Replace) {
      Refuse(Quote(settings_.Target) + " already exists; not overwritten");
    }
    throw RunFailure{RunStatus::IoFailed, "cannot rename " + Quote(output.Path()) + " to " +
                                              Quote(settings_.Target) + ": " + ErrorText(error)};
  }
}

void Run::CompressionChain() {
  // The whole chain is known before any stage starts: its stages run side by side.
  std::vector<const CodecEntry*> codecs;
  for (int i = 0; i < stages_; ++i) {
    const CodecEntry* codec = nullptr;
    if (settings_.WindowList) {
      const char digit = window_.EntryDigit ? window_.EntryDigit(i) : window_.FirstEntryDigit();
      codec = FindCodecByDigit(digit);
      if (codec == nullptr) {
        Refuse("cannot compress " + Quote(opened_) + ": compression '" + digit +
               "' is not available");
      }
      if (!window_.EntryDigit && window_.DeleteFirstEntry) window_.DeleteFirstEntry();
    } else {
      codec = settings_.Chain[static_cast<std::size_t>(i)];
    }
    codecs.push_back(codec);
  }
  platform::ThrowIfCancelled();
  window_.SetButton1Enabled(false);
  platform::MemoryBudget budget(RunMemoryBudget());
  std::unique_ptr<PrivateTemporary> output = TakeOutput();
  auto out = WriterOf(*output);
  RunChainStages(codecs, *context_.Source.Input, *out, tracker_, Settings(budget), [this](int) {
    if (window_.EntryDigit && window_.DeleteFirstEntry) window_.DeleteFirstEntry();
  });
  CloseStage(*out);
  CheckInputUnchanged();
  Commit(*output);
}

void Run::DecompressionLoop() {
  platform::ThrowIfCancelled();
  const ContainerKind kind = context_.Source.Kind;
  if (FindCodecByKind(kind) == nullptr) {
    Refuse("cannot decompress " + Quote(opened_) + ": the " + KindName(kind) +
           " codec is not available");
  }
  window_.SetButton1Enabled(false);
  platform::MemoryBudget budget(RunMemoryBudget());
  std::unique_ptr<PrivateTemporary> output = TakeOutput();
  auto out = WriterOf(*output);
  // What the layers may unpack: a crafted container that grows layer by layer stops here
  // instead of at the free-space reserve. The window asks before it goes past the ceiling.
  const std::uint64_t ceiling =
      settings_.MaxOutput != 0 ? settings_.MaxOutput : UnpackCeilingFor(openedState_.Size);
  std::function<bool(std::uint64_t)> ask;
  if (window_.AskQuestion) {
    ask = [this](std::uint64_t limit) {
      return window_.AskQuestion(
          Quote(opened_.filename()) + " pakt uit tot meer dan " + platform::SizeText(limit) +
              ", ver boven wat gewone bestanden opleveren.\nToch verder uitpakken?",
          kQuestionCaption);
    };
  }
  platform::WriteCeiling written(ceiling, std::move(ask));
  StageSettings settings = Settings(budget);
  settings.Ceiling = &written;
  settings.CeilingGiven = settings_.MaxOutput != 0;
  const LayersOutcome layers =
      RunLayerStages(kind, *context_.Source.Input, *out, tracker_, settings);
  CloseStage(*out);
  CheckInputUnchanged();
  // A damaged container, or one with more layers than this program unpacks, still hands over
  // what was decoded: through the same rename as a whole result.
  Commit(*output);
  if (layers.Damaged) {
    throw RunFailure{RunStatus::Damaged, "damaged container " + Quote(opened_) + " (layer " +
                                             std::to_string(layers.DamagedLayer) + ", " +
                                             KindName(layers.DamagedKind) + "): " + layers.Detail +
                                             "; the bytes decoded before the damage are in " +
                                             Quote(settings_.Target)};
  }
  if (layers.TooManyLayers && settings_.Layers == 0) {
    throw RunFailure{RunStatus::Damaged,
                     "damaged container " + Quote(opened_) + ": more than " +
                         std::to_string(kMaxStages) + " layers; the bytes of layer " +
                         std::to_string(layers.Layers) + " are in " + Quote(settings_.Target)};
  }
}

void Run::EndOfRun(RunOutcome& outcome) {
  window_.SetLabel1(kDoneText);
  window_.SetButton1Enabled(false);
  window_.SetProgressPosition(window_.ProgressMax());
  outcome.OldSize = openedState_.Size;
  outcome.NewSize = newSize_;
  outcome.Status = RunStatus::Done;
  outcome.Message = FormatResult(outcome.OldSize, outcome.NewSize);
  window_.ShowMessage(outcome.Message, kResultCaption);
}

RunOutcome Run::Execute() {
  RunOutcome outcome;
  CodecContextScope bind(context_);
  platform::CancelFlagScope stopHere(&stop_);
  std::atomic<bool> stopPoller{false};
  platform::Thread poller([this, &stopPoller] {
    pollerFailure_ = ProgressPoller(window_, stopPoller, tracker_, &stop_);
  });
  auto stopPolling = [&] {
    stopPoller.store(true);
    poller.Join();
  };
  try {
    CheckBeforeStart();
    if (&context_ == &ProcessCodecContext) OldFsize = openedState_.Size;
    const bool plain = context_.Source.Kind == ContainerKind::Plain;
    tracker_.Begin(!plain, plain ? stages_ : 0, plain, openedState_.Size);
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
  } catch (const platform::SpoolFileError& e) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = e.Message;
  } catch (const platform::StreamError& e) {
    try {
      FailWrite(e.Error);
    } catch (const RunFailure& failure) {
      outcome.Status = failure.Status;
      outcome.Message = failure.Message;
    }
  } catch (const platform::Cancelled&) {
    outcome.Status = RunStatus::Cancelled;
    outcome.Message = "cancelled";
  } catch (const std::bad_alloc&) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = "out of memory while writing " + Quote(settings_.Target);
  } catch (const std::exception& e) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message =
        std::string("failed while writing ") + Quote(settings_.Target) + ": " + e.what();
  } catch (...) {
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = "failed while writing " + Quote(settings_.Target) + ": an unknown failure";
  }
  // The outputs of the stages removed themselves on the way out; the opened input closes.
  firstOutput_.reset();
  context_.Source.Input.reset();
  context_.Source.Output = nullptr;
  outcome.OldSize = openedState_.Size;
  stopPolling();
  if (pollerFailure_) {
    // The run stopped because the progress display failed: that is what the user hears of.
    std::string why = "an unknown failure";
    try {
      std::rethrow_exception(pollerFailure_);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    outcome.Status = RunStatus::IoFailed;
    outcome.Message = "stopped: the progress display failed (" + why + "); nothing was written";
  }
  if (outcome.Status != RunStatus::Cancelled) {
    // The window may fail as well: the outcome is returned all the same.
    try {
      window_.SetLabel1(outcome.Message);
      window_.ShowError(outcome.Message, kErrorCaption);
    } catch (...) {
    }
  }
  return outcome;
}

// Opens the input of a run named by request into the context's record.
std::string OpenRequestInput(const RunRequest& request, CodecContext& context, RunStatus& status) {
  auto stream = std::make_unique<ByteStream>();
  context.Source.Input.reset();
  if (!stream->OpenRead(request.Input)) {
    status = RunStatus::IoFailed;
    return "cannot open " + Quote(request.Input) + ": " + ErrorText(stream->Error());
  }
  CodecContextScope bind(context);
  DetectContainer(context.Source, std::move(stream), request.Input);
  if (request.Mode == RunMode::Compress && context.Source.Kind != ContainerKind::Plain) {
    // Asked to compress: a file that begins with a known tag is compressed from its first byte.
    context.Source.Kind = ContainerKind::Plain;
    context.Source.Input->Seek(0);
    context.Total.store(context.Source.Input->Size());
  } else if (request.Mode == RunMode::Decompress && context.Source.Kind == ContainerKind::Plain) {
    context.Source.Input.reset();
    status = RunStatus::Refused;
    return Quote(request.Input) +
           " is not a compressed file (it begins with no known tag); nothing to decompress";
  }
  return "";
}

}  // namespace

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
  // A layer that has appeared is counted, even before the count of all is known.
  progress_.Stages = std::max(progress_.Stages, stage);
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
        p.LastStage = static_cast<int>(i) + 1;
      }
      done += within * s.Size;
      whole += s.Size;
    }
    const int known = static_cast<int>(overlapped_.size());
    const int toCome = p.StagesKnown ? std::max(0, p.Stages - known) : 1;
    whole += toCome * last;
    p.Stage = inHand > 0 ? inHand : known;
    p.LastStage = std::max(p.LastStage, p.Stage);
    if (inHand == 0 && known > 0) p.Codec = overlapped_[known - 1].Codec;
    p.Fraction = whole > 0 ? done / whole : 0.0;
  } else if (context_ != nullptr) {
    p.LastStage = p.Stage;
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

std::exception_ptr ProgressPoller(const WindowOperations& window, const std::atomic<bool>& stop,
                                  const RunTracker& tracker, std::atomic<bool>* failed) {
  try {
    window.SetProgressPosition(0);
    while (!stop.load()) {
      RunFaultPointReached(RunFaultPoint::Progress, 0);
      const RunProgress p = tracker.Snapshot();
      window.SetProgressMax(kProgressScale);
      window.SetProgressPosition(static_cast<std::int64_t>(p.Fraction * kProgressScale));
      if (window.ShowProgress) window.ShowProgress(p);
      for (int slept = 0; slept < 20 && !stop.load(); slept += 5) platform::SleepMs(5);
    }
  } catch (...) {
    if (failed) failed->store(true);
    return std::current_exception();
  }
  return nullptr;
}

void SetRunFaultHookForTesting(std::function<void(RunFaultPoint, int)> hook) {
  std::lock_guard lock(gFaultMutex);
  gFaultHookSet.store(static_cast<bool>(hook));
  gFaultHook = std::move(hook);
}

void RunFaultPointReached(RunFaultPoint point, int stage) {
  if (!gFaultHookSet.load(std::memory_order_relaxed)) return;
  std::function<void(RunFaultPoint, int)> hook;
  {
    std::lock_guard lock(gFaultMutex);
    hook = gFaultHook;
  }
  if (hook) hook(point, stage);
}

RunOutcome PipelineWorker(const WindowOperations& window) {
  RunSettings settings;
  settings.Target = TargetPath;
  settings.Replace = true;
  settings.WindowList = true;
  Run run(window, ProcessCodecContext, std::move(settings));
  return run.Execute();
}

RunOutcome PipelineWorker(const RunRequest& request, const WindowOperations& window) {
  CodecContext& context = request.Context ? *request.Context : CurrentCodecContext();
  RunSettings settings;
  settings.Target = request.Target;
  settings.Replace = request.ReplaceTarget;
  settings.WindowList = false;
  settings.Layers = request.Layers;
  settings.MaxOutput = request.MaxOutput;
  auto refuse = [&](RunStatus status, const std::string& message) {
    RunOutcome outcome;
    outcome.Status = status;
    outcome.Message = message;
    if (window.SetLabel1) window.SetLabel1(message);
    if (window.ShowError) window.ShowError(message, kErrorCaption);
    return outcome;
  };
  if (request.Mode != RunMode::Decompress) {
    for (const std::string& entry : request.Chain) {
      const CodecEntry* codec = CodecOfEntry(entry);
      if (codec == nullptr) {
        return refuse(RunStatus::Refused, "compression '" + entry + "' is not available");
      }
      settings.Chain.push_back(codec);
    }
    if (settings.Chain.size() > static_cast<std::size_t>(kMaxStages)) {
      return refuse(RunStatus::Refused, "a chain of " + std::to_string(settings.Chain.size()) +
                                            " stages is longer than the " +
                                            std::to_string(kMaxStages) +
                                            " this program runs; nothing was written");
    }
  }
  RunStatus status = RunStatus::Done;
  if (const std::string why = OpenRequestInput(request, context, status); !why.empty()) {
    return refuse(status, why);
  }
  Run run(window, context, std::move(settings));
  return run.Execute();
}

}  // namespace dc
