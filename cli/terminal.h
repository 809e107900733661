// The terminal's stand-in for the window: chain list, progress bar, result and failure lines.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/worker.h"

namespace dc::cli {

class Terminal {
 public:
  // `verb` names the run in the progress bar ("compress", "decompress"); `chain` holds the
  // chain entries, each beginning with its codec digit. The bar is drawn only when `drawBar`.
  Terminal(std::string verb, std::vector<std::string> chain, bool drawBar);

  // Window operations over this terminal; valid while the Terminal lives.
  WindowOperations Ops();

  // Removes the progress bar from the screen, if one is drawn.
  void ClearBar();

  bool ResultWritten() const { return resultWritten_; }

 private:
  void Draw();  // with mutex_ held

  mutable std::mutex mutex_;
  const std::string verb_;
  std::deque<std::string> chain_;
  const std::size_t stages_;
  const bool drawBar_;
  std::int64_t max_ = 0;
  bool maxKnown_ = false;  // nothing to draw before the first maximum arrives
  std::int64_t position_ = 0;
  std::string lastLine_;  // what the bar shows now; empty when nothing is drawn
  bool resultWritten_ = false;
};

// Writes one failure line, "datacompressie-cli: <text>", to standard error.
void PrintError(const std::string& text);

}  // namespace dc::cli
