// Terminal front end for the pipeline: progress bar, result line and failure lines.
#include "cli/terminal.h"

#include <algorithm>
#include <cstdio>

namespace dc::cli {

namespace {

constexpr int kBarWidth = 30;
// Returns to column 0 and erases to the end of the line, so a shorter bar leaves no tail of a
// longer one.
constexpr const char* kClearLine = "\r\033[K";

}  // namespace

void PrintError(const std::string& text) {
  std::fprintf(stderr, "datacompressie-cli: %s\n", text.c_str());
  std::fflush(stderr);
}

// stages_ keeps the full chain length while chain_ loses entries as stages finish; Draw needs both
// to number the stage.
Terminal::Terminal(std::string verb, std::vector<std::string> chain, bool drawBar)
    : verb_(std::move(verb)),
      chain_(chain.begin(), chain.end()),
      stages_(chain.size()),
      drawBar_(drawBar) {}

// Takes no lock itself: SetProgressPosition calls it with mutex_ held. Nothing is drawn until a
// maximum has been set.
void Terminal::Draw() {
  if (!drawBar_ || !maxKnown_) return;
  // The position may pass the maximum a little: codecs count their own units.
  const std::int64_t shown =
      std::clamp<std::int64_t>(position_, 0, std::max<std::int64_t>(max_, 0));
  // A maximum of 0 shows as 100% and avoids dividing by zero. With max_ 200 and position 50,
  // percent is 25 and filled is 7 of 30.
  const int percent = max_ > 0 ? static_cast<int>(shown * 100 / max_) : 100;
  const int filled = percent * kBarWidth / 100;
  std::string line = verb_;
  if (!chain_.empty()) {
    const std::string& entry = chain_.front();
    // With 3 stages and 2 entries left this gives "2/3". The first two characters of the entry are
    // dropped; the min keeps substr from throwing on a shorter one.
    line += " " + std::to_string(stages_ - chain_.size() + 1) + "/" + std::to_string(stages_) +
            " " + entry.substr(std::min<std::size_t>(entry.size(), 2));
  }
  line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
          std::to_string(percent) + "%";
  if (line == lastLine_) return;
  std::fprintf(stderr, "%s%s", kClearLine, line.c_str());
  std::fflush(stderr);
  lastLine_ = line;
}

void Terminal::ClearBar() {
  std::lock_guard lock(mutex_);
  if (lastLine_.empty()) return;
  std::fputs(kClearLine, stderr);
  std::fflush(stderr);
  // An empty lastLine_ means no bar is on screen, and lets Draw show the same text again.
  lastLine_.clear();
}

// The callbacks capture this, so the Terminal must outlive the returned operations.
WindowOperations Terminal::Ops() {
  WindowOperations ops;
  ops.ListCount = [this] {
    std::lock_guard lock(mutex_);
    return static_cast<int>(chain_.size());
  };
  ops.FirstEntryDigit = [this] {
    std::lock_guard lock(mutex_);
    return chain_.empty() || chain_.front().empty() ? '\0' : chain_.front()[0];
  };
  ops.EntryDigit = [this](int i) {
    std::lock_guard lock(mutex_);
    // A negative i becomes a huge index here and so yields '\0'.
    const auto at = static_cast<std::size_t>(i);
    return at >= chain_.size() || chain_[at].empty() ? '\0' : chain_[at][0];
  };
  ops.DeleteFirstEntry = [this] {
    std::lock_guard lock(mutex_);
    if (!chain_.empty()) chain_.pop_front();
  };
  ops.SetButton1Enabled = [](bool) {};
  // The status line of the window: the result or failure is printed by the boxes below.
  ops.SetLabel1 = [](const std::string&) {};
  ops.SetProgressMax = [this](std::int64_t v) {
    std::lock_guard lock(mutex_);
    max_ = v;
    maxKnown_ = true;
  };
  ops.SetProgressPosition = [this](std::int64_t v) {
    std::lock_guard lock(mutex_);
    position_ = v;
    Draw();
  };
  ops.ProgressMax = [this] {
    std::lock_guard lock(mutex_);
    return max_;
  };
  ops.ShowMessage = [this](const std::string& text, const std::string&) {
    // ClearBar locks mutex_ itself, so it is called without the lock held.
    ClearBar();
    // Output may be buffered, so a failed write may show only at the flush; both results count.
    resultWritten_ = std::printf("%s\n", text.c_str()) >= 0 && std::fflush(stdout) == 0;
  };
  ops.ShowError = [this](const std::string& text, const std::string&) {
    ClearBar();
    PrintError(text);
  };
  return ops;
}

}  // namespace dc::cli
