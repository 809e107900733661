// The processing pipeline: the background run that compresses a plain file through a chain of
// codecs or unpacks a container layer by layer, its progress poller and its result report.
//
// The pipeline reaches the window only through WindowOperations, a plain record of the
// operations it needs, so it runs without a window: the window program, the command-line
// companion and the tests each supply their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/codec.h"

namespace dc {

// Where a run stands: the stage or layer in hand and the share of the whole run that is done.
struct RunProgress {
  bool Decompressing = false;
  int Stage = 0;                // stage or layer in hand, from 1; 0 before the first starts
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
};

// The progress bar's maximum during a run: the bar shows the whole run in these steps.
inline constexpr std::int64_t kProgressScale = 1000;

// Output path of the run, chosen in the save dialog; the temporary path is this plus ".tmp".
extern std::filesystem::path TargetPath;
// Old size for the result report: ProgressTotal as detection left it when the file was opened.
extern std::uint64_t OldFsize;

inline constexpr const char* kDoneText = "KLAAR";
inline constexpr const char* kResultCaption = "Resultaat";
inline constexpr const char* kErrorCaption = "Fout";

enum class RunStatus {
  Done,       // result report shown
  Refused,    // nothing was started: no input, no chain, a target that would hit the input
  IoFailed,   // open, create, rename, read or write failed
  Damaged,    // a container that no encoder could have written
  Cancelled,  // platform::RequestCancel() during the run
};

struct RunOutcome {
  RunStatus Status = RunStatus::Done;
  std::string Message;  // the result text when Done, else what failed and where
  std::uint64_t OldSize = 0;
  std::uint64_t NewSize = 0;
};

// The temporary name of a target: the target followed by ".tmp".
std::filesystem::path TemporaryPath(const std::filesystem::path& target);

// Why `target` must not be used for a run over the file at `opened`, or "" when it may:
// the target, or its temporary name, is the opened file itself.
std::string CheckTarget(const std::filesystem::path& opened, const std::filesystem::path& target);

// "OldFsize=%i , NewFsize=%i , Ratio=%f%%"; the ratio reads "n.v.t." when the old size is 0.
std::string FormatResult(std::uint64_t oldSize, std::uint64_t newSize);

// One run over SourceFile to TargetPath: the compression chain when SourceFile.Kind is plain,
// else the decompression loop. Starts and stops the progress poller itself. On success it
// shows the result box; on failure it sets Label1 to the message and shows it in an error
// box, except after a cancel, when it touches no window operation. It always closes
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
// every 20 ms until `stop`.
void ProgressPoller(const WindowOperations& window, const std::atomic<bool>& stop,
                    const RunTracker& tracker);

}  // namespace dc
