// A recording stand-in for the window, and a one-call pipeline run over files for tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/worker.h"
#include "tests/support/testing.h"

namespace dc::test {

// Records every window operation the pipeline makes; the chain list is a vector of texts.
class FakeWindow {
 public:
  explicit FakeWindow(std::vector<std::string> chain = {});
  WindowOperations Ops();

  std::vector<std::string> Chain() const;
  std::string Label1() const;
  bool Button1Enabled() const;
  // How often the run set Button1's state: it does as every stage starts and at the end.
  int Button1Changes() const;
  std::int64_t ProgressMax() const;
  std::int64_t ProgressPosition() const;
  // Boxes shown, as "caption: text".
  std::vector<std::string> Messages() const;
  std::vector<std::string> Errors() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> chain_;
  std::string label1_ = "Open een bestand";
  bool button1Enabled_ = true;
  int button1Changes_ = 0;
  std::int64_t progressMax_ = 100;
  std::int64_t progressPosition_ = 0;
  std::vector<std::string> messages_;
  std::vector<std::string> errors_;
};

// Opens `input` as File > Open does (detection, OldFsize), then runs the pipeline to `target`
// with `chain` as the list entries (each entry's first character is its codec digit, so
// "12" is RLE then LZW), or with the chain of `window` when one is given. A container is
// decompressed instead, whatever the chain.
RunOutcome RunPipeline(const std::filesystem::path& input, const std::filesystem::path& target,
                       const std::string& chain, FakeWindow* window = nullptr);

// Writes `data` to folder/plain, compresses it through `chain` with the pipeline into
// folder/packed and decompresses that into folder/restored. Succeeds when both runs end
// well, the outermost container carries the tag of the chain's last codec, the restored bytes
// equal `data` and no temporary file is left.
::testing::AssertionResult ChainRoundTrip(const std::filesystem::path& folder, const Bytes& data,
                                          const std::string& chain);

}  // namespace dc::test
