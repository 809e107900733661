// Recording window stand-in and the pipeline runner for tests.
#include "tests/support/fake_window.h"

#include <cstring>

#include "pipeline/container.h"

namespace dc::test {

// Stands in for the window during pipeline runs and checks complete compress and decompress round
// trips. Ops hands the pipeline a set of callbacks that read and change this object's fields, and
// the getters return copies of those fields, all under one mutex, so a test may look while a run
// is still working. RunPipeline prepares the process-wide input and target before it calls the
// worker with such callbacks, and ChainRoundTrip builds on two of those runs.
FakeWindow::FakeWindow(std::vector<std::string> chain) : chain_(std::move(chain)) {}

WindowOperations FakeWindow::Ops() {
  WindowOperations ops;
  // The callbacks hold a plain pointer to this object, so it must outlive every copy of the
  // returned operations.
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
    const auto at = static_cast<std::size_t>(i);
    // A negative index turns into a huge unsigned value, so -1 fails the range test just like an
    // index past the end and yields the null character.
    return at >= chain_.size() || chain_[at].empty() ? '\0' : chain_[at][0];
  };
  ops.DeleteFirstEntry = [this] {
    std::lock_guard lock(mutex_);
    // Erasing from an empty vector is undefined, so an empty chain is left as it is.
    if (!chain_.empty()) chain_.erase(chain_.begin());
  };
  ops.SetButton1Enabled = [this](bool on) {
    std::lock_guard lock(mutex_);
    button1Enabled_ = on;
    ++button1Changes_;
  };
  ops.SetLabel1 = [this](const std::string& text) {
    std::lock_guard lock(mutex_);
    label1_ = text;
  };
  ops.SetProgressMax = [this](std::int64_t v) {
    std::lock_guard lock(mutex_);
    progressMax_ = v;
  };
  ops.SetProgressPosition = [this](std::int64_t v) {
    std::lock_guard lock(mutex_);
    progressPosition_ = v;
  };
  ops.ProgressMax = [this] {
    std::lock_guard lock(mutex_);
    return progressMax_;
  };
  ops.ShowMessage = [this](const std::string& text, const std::string& caption) {
    std::lock_guard lock(mutex_);
    messages_.push_back(caption + ": " + text);
  };
  ops.ShowError = [this](const std::string& text, const std::string& caption) {
    std::lock_guard lock(mutex_);
    errors_.push_back(caption + ": " + text);
  };
  return ops;
}

std::vector<std::string> FakeWindow::Chain() const {
  std::lock_guard lock(mutex_);
  return chain_;
}
std::string FakeWindow::Label1() const {
  std::lock_guard lock(mutex_);
  return label1_;
}
bool FakeWindow::Button1Enabled() const {
  std::lock_guard lock(mutex_);
  return button1Enabled_;
}

int FakeWindow::Button1Changes() const {
  std::lock_guard lock(mutex_);
  return button1Changes_;
}
std::int64_t FakeWindow::ProgressMax() const {
  std::lock_guard lock(mutex_);
  return progressMax_;
}
std::int64_t FakeWindow::ProgressPosition() const {
  std::lock_guard lock(mutex_);
  return progressPosition_;
}
std::vector<std::string> FakeWindow::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
std::vector<std::string> FakeWindow::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

RunOutcome RunPipeline(const std::filesystem::path& input, const std::filesystem::path& target,
                       const std::string& chain, FakeWindow* window) {
  std::vector<std::string> entries;
  // Chain "12" becomes the entries "1_codec" and "2_codec"; the digit callbacks look only at the
  // first character.
  for (char digit : chain) entries.push_back(std::string(1, digit) + "_codec");
  FakeWindow local(entries);
  FakeWindow& w = window ? *window : local;
  // The source, the old size and the target are shared by the whole process, so they are set
  // before the worker starts and two runs must not overlap.
  SourceFile.Input.reset();
  DetectContainer(SourceFile, input);
  OldFsize = static_cast<std::uint64_t>(ProgressTotal.load());
  TargetPath = target;
  return PipelineWorker(w.Ops());
}

::testing::AssertionResult ChainRoundTrip(const std::filesystem::path& folder, const Bytes& data,
                                          const std::string& chain) {
  WriteFile(folder / "plain", data);
  const RunOutcome packed = RunPipeline(folder / "plain", folder / "packed", chain);
  if (packed.Status != RunStatus::Done) {
    return ::testing::AssertionFailure() << "compressing: " << packed.Message;
  }
  // The last codec produces the outermost container, so for "12" the digit looked up is '2'. The
  // empty test comes first because back() on an empty string is undefined.
  const CodecEntry* last = chain.empty() ? nullptr : FindCodecByDigit(chain.back());
  if (last == nullptr) return ::testing::AssertionFailure() << "no codec ends the chain";
  const Bytes container = ReadFile(folder / "packed");
  // The size test guards the comparison, which reads four bytes.
  if (container.size() < 4 || std::memcmp(container.data(), FindTag(last->Kind)->Tag, 4) != 0) {
    return ::testing::AssertionFailure() << "the outer container is not " << last->Name;
  }
  // The empty chain offers no codecs to the second run, so a pass shows that it did not need the
  // list to unpack.
  const RunOutcome unpacked = RunPipeline(folder / "packed", folder / "restored", "");
  if (unpacked.Status != RunStatus::Done) {
    return ::testing::AssertionFailure() << "decompressing: " << unpacked.Message;
  }
  if (ReadFile(folder / "restored") != data) {
    return ::testing::AssertionFailure() << "the restored bytes differ from the original";
  }
  if (std::filesystem::exists(folder / "restored.tmp")) {
    return ::testing::AssertionFailure() << "a temporary file is left";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace dc::test
