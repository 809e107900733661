// The command line's failure and warning lines and its progress bar.
#include "cli/terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dc::cli {

namespace {

constexpr int kBarWidth = 24;
constexpr std::size_t kNameWidth = 24;
constexpr const char* kClearLine = "\r\033[K";
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string Clock(double seconds) {
  const long s = static_cast<long>(std::lround(seconds));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

void PrintError(const std::string& text) {
  std::fprintf(stderr, "datacompressie-cli: %s\n", text.c_str());
  std::fflush(stderr);
}

void PrintWarning(const std::string& text) {
  PrintError("warning: " + text);
}

ProgressBar::ProgressBar(bool enabled, std::string name)
    : enabled_(enabled), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::Show(const RunProgress& p) {
  if (!enabled_ || p.Stage == 0) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A new stage shows at once; within a stage the line changes at most every kRedrawEvery.
  if (!lastLine_.empty() && p.Stage == lastStage_ && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  lastStage_ = p.Stage;

  std::string line =
      name_.size() > kNameWidth ? "..." + name_.substr(name_.size() - (kNameWidth - 3)) : name_;
  line += p.Decompressing ? "  layer " : "  stage ";
  line += std::to_string(p.Stage);
  if (p.StagesKnown) line += "/" + std::to_string(p.Stages);
  line += " ";
  line += p.Codec;
  const double fraction = std::clamp(p.Fraction, 0.0, 1.0);
  const int filled = static_cast<int>(fraction * kBarWidth);
  line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  line += percent;
  // Bytes of the input that the share of the run done stands for.
  const double done = fraction * static_cast<double>(p.InputSize);
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  line += "  " + HumanBytes(done) + "/" + HumanBytes(static_cast<double>(p.InputSize));
  if (elapsed > 0.25 && fraction > 0) {
    line += "  " + HumanBytes(done / elapsed) + "/s";
    line += "  " + Clock(elapsed * (1 - fraction) / fraction) + " left";
  }
  if (line == lastLine_) return;
  std::fprintf(stderr, "%s%s", kClearLine, line.c_str());
  std::fflush(stderr);
  lastLine_ = line;
}

void ProgressBar::Clear() {
  std::lock_guard lock(mutex_);
  if (lastLine_.empty()) return;
  std::fputs(kClearLine, stderr);
  std::fflush(stderr);
  lastLine_.clear();
}

}  // namespace dc::cli
