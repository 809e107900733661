// The processing pipeline: the background run that compresses a plain file through a chain of
// codecs or unpacks a container layer by layer, its progress poller and its result report.
//
// The pipeline reaches the window only through WindowOperations, a plain record of the
// operations it needs, so it runs without a window: the window program, the command-line
// companion and the tests each supply their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec.h"

namespace dc {

// Where a run stands: the stage or layer in hand and the share of the whole run that is done.
struct RunProgress {
  bool Decompressing = false;
  int Stage = 0;                // stage or layer in hand, from 1; 0 before the first starts
  int LastStage = 0;            // the last one at work: Stage to LastStage run side by side
  int Stages = 0;               // stages of the chain, or layers known so far when decompressing
  bool StagesKnown = true;      // false while more layers may follow
  const char* Codec = "";       // name of the codec in hand: "RLE", "LZW", ...
  double Fraction = 0;          // share of the whole run done, 0 to 1, never decreasing
  std::uint64_t InputSize = 0;  // size of the opened file
};

// Window operations used by the worker and the poller, called on their own threads. The
// implementation makes each take effect on the UI thread. ShowMessage and ShowError return
// when the user has dismissed the box. ShowProgress may be left empty.
struct WindowOperations {
  std::function<int()> ListCount;         // entries in the chain list
  std::function<char()> FirstEntryDigit;  // first character of the first entry
  std::function<char(int)> EntryDigit;    // first character of entry i (optional)
  std::function<void()> DeleteFirstEntry;
  std::function<void(bool)> SetButton1Enabled;
  std::function<void(const std::string&)> SetLabel1;
  std::function<void(std::int64_t)> SetProgressMax;
  std::function<void(std::int64_t)> SetProgressPosition;
  std::function<std::int64_t()> ProgressMax;
  std::function<void(const std::string& text, const std::string& caption)> ShowMessage;
  std::function<void(const std::string& text, const std::string& caption)> ShowError;
  std::function<void(const RunProgress&)> ShowProgress;  // every poller tick, after the bar
  // A yes-or-no question; true for yes. Optional: without it the run takes the answer no.
  std::function<bool(const std::string& text, const std::string& caption)> AskQuestion;
};

// The progress bar's maximum during a run: the bar shows the whole run in these steps.
inline constexpr std::int64_t kProgressScale = 1000;

// Output path of the window's run, chosen in the save dialog.
extern std::filesystem::path TargetPath;
// Old size of the last run's result report: the size of the opened file, container or not. The
// window copies ProgressTotal here when it opens a file; the run sets the true size.
extern std::uint64_t OldFsize;

inline constexpr const char* kDoneText = "KLAAR";
inline constexpr const char* kResultCaption = "Resultaat";
inline constexpr const char* kErrorCaption = "Fout";
inline constexpr const char* kQuestionCaption = "Vraag";

enum class RunStatus {
  Done,       // result report shown
  Refused,    // nothing was started: no input, no chain or too long a one, a target that would
              // hit the input, is not a file, or exists and may not be replaced
  IoFailed,   // open, create, rename, read or write failed; the input changed while it was
              // read; the file system would drop below its free-space reserve
  Damaged,    // a container that no encoder could have written, or more than kMaxStages layers
  Cancelled,  // platform::RequestCancel() during the run
};

struct RunOutcome {
  RunStatus Status = RunStatus::Done;
  std::string Message;  // the result text when Done, else what failed and where
  std::uint64_t OldSize = 0;
  std::uint64_t NewSize = 0;
};

// Why `target` must not be used for a run over the file at `opened`, or "" when it may: the
// target is the opened file itself (under any of its names).
std::string CheckTarget(const std::filesystem::path& opened, const std::filesystem::path& target);

// "OldFsize=%i , NewFsize=%i , Ratio=%f%%"; the ratio reads "n.v.t." when the old size is 0.
std::string FormatResult(std::uint64_t oldSize, std::uint64_t newSize);

// What a run guarantees about the user's files, whoever starts it:
//  - Nothing is written under the target's name until the run has succeeded: the stages or
//    layers pass their bytes on through spools (in memory within the run's budget, beyond it in
//    files without a name), and only the last writes, into a private temporary
//    (platform/files.h) in the target's folder that becomes the target by one rename after all
//    its bytes reached the disk. A damaged container hands over what was decoded before the
//    damage through the same rename. Any other failure, and a cancel, removes the temporary
//    and leaves an existing target exactly as it was.
//  - The target may be absent or a regular file, or a symbolic link to one (or a dangling
//    one), which is replaced as a name and never written through. Anything else there is
//    refused before a codec runs, as is a target folder where no temporary can be made.
//  - The input must be a regular file (opened without blocking). When its size or
//    modification time changes while it is read, the run fails and leaves nothing.
//  - The result gets the input's permission bits and modification time.
//  - A chain longer than kMaxStages is refused; a decompression that meets more layers stops as
//    damaged. Before and while it writes, the run stops when the target's file system would
//    drop below its free-space reserve (platform/free_space.h), and a decompression stops when
//    its layers together would unpack more than a ceiling (pipeline/limits.h).
//  - Whatever is thrown on any thread of the run ends the run through the same way out as any
//    failure: the stages stop, the temporary and the spools go, and the message and status are
//    returned.

// How a run started by name treats its input.
enum class RunMode {
  Auto,        // decompress a file that begins with a known tag, else compress
  Compress,    // compress, even a file that begins with a known tag
  Decompress,  // unpack; a file without a known tag is refused
};

// A run named by its files, for front ends that keep no window state (the command line).
struct RunRequest {
  std::filesystem::path Input;
  std::filesystem::path Target;
  // False: an existing target is refused with "already exists; not overwritten", checked
  // before the run and again, without a race, by the final rename.
  bool ReplaceTarget = false;
  RunMode Mode = RunMode::Auto;
  // The chain for compression, first stage first: codec names ("rle", any case), digits
  // ("2") or list entries that begin with the digit ("2_LZW ..."). Checked before any file is
  // touched. Ignored when decompressing.
  std::vector<std::string> Chain;
  // Decompression: unpack this many layers at most (1 to kMaxStages) and hand over what the
  // last one gives, tag or not; 0 unpacks until no known tag is left.
  int Layers = 0;
  // Decompression: the most that the layers together may unpack; 0: the ceiling for the
  // container's size (UnpackCeilingFor in pipeline/limits.h); UINT64_MAX: none.
  std::uint64_t MaxOutput = 0;
  // The codec context to run in; null: the one bound to the calling thread. Runs side by side
  // in one process each need their own.
  CodecContext* Context = nullptr;
};

// One run of `request`. The window operations report as for the window's run; the chain list
// operations (ListCount, FirstEntryDigit) are not used, and DeleteFirstEntry, when set, is
// called after each compression stage. Sets OldFsize only when the run uses the process's
// codec context.
RunOutcome PipelineWorker(const RunRequest& request, const WindowOperations& window);

// The window's run: SourceFile (opened by the window) to TargetPath, replacing an existing
// target; the compression chain when SourceFile.Kind is plain, taken stage by stage from the
// chain list, else the decompression loop. Starts and stops the progress poller itself. On
// success it shows the result box; on failure it sets Label1 to the message and shows it in
// an error box, except after a cancel, when it touches no window operation. It always closes
// SourceFile.Input.
RunOutcome PipelineWorker(const WindowOperations& window);

// Follows a run for the poller: the worker says which stage starts and how large its input is;
// the counters of the stage's codec context give the progress within it. The share of the
// whole run weighs each stage by its input size; stages still to come are taken to be as large
// as the one in hand.
class RunTracker {
 public:
  void Begin(bool decompressing, int stages, bool stagesKnown, std::uint64_t inputSize);
  // Stage `stage` (from 1) starts with a codec named `codec` on `inputSize` bytes, counting
  // its progress in `context`. Stages and layers start in order.
  void StartStage(int stage, int stages, bool stagesKnown, const char* codec,
                  std::uint64_t inputSize, const CodecContext& context);
  RunProgress Snapshot() const;

  // Stages that run side by side. Each is added when its thread starts, with the context
  // whose counters show its progress and the size of its input: exact, or an estimate while
  // the stage before is still writing it. The stage in hand is the first one not finished.
  void AddStage(int stage, const char* codec, const CodecContext& context, std::uint64_t inputSize);
  void SetInputSize(int stage, std::uint64_t inputSize);
  void SetStageCount(int stages, bool known);
  void FinishStage(int stage);

 private:
  struct Overlapped {
    const char* Codec = "";
    const CodecContext* Context = nullptr;
    double Size = 1;
    bool Finished = false;
  };
  mutable std::mutex mutex_;
  std::vector<Overlapped> overlapped_;  // by stage, from 0
  RunProgress progress_;
  const CodecContext* context_ = nullptr;
  double doneBefore_ = 0;     // input bytes of the finished stages
  double current_ = 0;        // input bytes of the stage in hand
  mutable double shown_ = 0;  // the largest fraction reported, so the bar never goes back
};

// Mirrors the run's progress into the progress bar (maximum kProgressScale) and ShowProgress
// every 20 ms until `stop`. A window operation that throws ends the polling: the poller sets
// `failed` (when given) and returns what was thrown, which never leaves its thread.
std::exception_ptr ProgressPoller(const WindowOperations& window, const std::atomic<bool>& stop,
                                  const RunTracker& tracker, std::atomic<bool>* failed = nullptr);

// Places where a run calls code on the threads of its stages, for tests that make each of them
// fail: before an intermediate result spills to a file, before the result file grows, at each
// tick of the progress poller, and as a stage's codec ends (stage or layer from 1).
enum class RunFaultPoint { Spill, Growth, Progress, Codec };
// Installs `hook` for every run until it is cleared (an empty function); it may throw anything.
void SetRunFaultHookForTesting(std::function<void(RunFaultPoint, int stage)> hook);
// Calls the hook, when one is installed.
void RunFaultPointReached(RunFaultPoint point, int stage);

}  // namespace dc
