// What the command line says on the terminal: failure and warning lines, and the progress bar
// drawn on standard error while a run lasts.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "pipeline/worker.h"

namespace dc::cli {

// One bar over a whole run: the stage or layer in hand, the bytes of the input done, the
// speed and the time left. Draws only when enabled (standard error is a terminal and the user
// did not ask for quiet).
class ProgressBar {
 public:
  ProgressBar(bool enabled, std::string name);
  ~ProgressBar() { Clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Called from the poller thread every tick.
  void Show(const RunProgress& progress);
  // Removes the bar from the screen, if one is drawn.
  void Clear();

 private:
  std::mutex mutex_;
  const bool enabled_;
  const std::string name_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
  int lastStage_ = 0;
  std::string lastLine_;  // empty when nothing is drawn
};

// "datacompressie-cli: <text>" on standard error.
void PrintError(const std::string& text);
// "datacompressie-cli: warning: <text>" on standard error.
void PrintWarning(const std::string& text);

// "12.3 MiB" and the like.
std::string HumanBytes(double bytes);

}  // namespace dc::cli
