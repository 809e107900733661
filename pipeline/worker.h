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
#include <string>

#include "pipeline/codec.h"

namespace dc {

// Window operations used by the worker and the poller, called on their own threads. The
// implementation makes each take effect on the UI thread. ShowMessage and ShowError return
// when the user has dismissed the box.
struct WindowOperations {
  std::function<int()> ListCount;         // entries in the chain list
  std::function<char()> FirstEntryDigit;  // first character of the first entry
  std::function<void()> DeleteFirstEntry;
  std::function<void(bool)> SetButton1Enabled;
  std::function<void(const std::string&)> SetLabel1;
  std::function<void(std::int64_t)> SetProgressMax;
  std::function<void(std::int64_t)> SetProgressPosition;
  std::function<std::int64_t()> ProgressMax;
  std::function<void(const std::string& text, const std::string& caption)> ShowMessage;
  std::function<void(const std::string& text, const std::string& caption)> ShowError;
};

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

// Mirrors ProgressTotal and ProgressDone into the progress bar every 20 ms until `stop`.
void ProgressPoller(const WindowOperations& window, const std::atomic<bool>& stop);

}  // namespace dc
