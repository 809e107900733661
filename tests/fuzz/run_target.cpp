// Fuzz target for the whole decompression run: the input is written to a file in a folder of
// its own and unpacked layer after layer by the pipeline, as the window does it. The run ends,
// never touches the input, and leaves nothing in the folder but the input and its result.
//
// Containers can grow from layer to layer without ever repeating one. The pipeline stops such
// a run after its layer limit; to keep every execution short this target also bounds the bytes
// in flight: intermediate results may hold kMemoryLimit bytes of memory before they spill to
// files, and every file is capped at kFileLimit bytes (a write beyond fails with EFBIG and the
// run ends as a write failure).
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pipeline/container.h"
#include "pipeline/stages.h"
#include "pipeline/worker.h"
#include "tests/fuzz/check.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileLimit = 1 << 20;
constexpr std::uint64_t kMemoryLimit = 1 << 20;

// A folder for this process's runs, removed at exit.
class Folder {
 public:
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dc-fuzz-run-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot create a folder from %s",
               pattern.c_str());
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Caps the size of every file this process writes while it lives.
class FileSizeCap {
 public:
  explicit FileSizeCap(std::uint64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit capped = saved_;
    if (capped.rlim_max == RLIM_INFINITY || capped.rlim_max > bytes) capped.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() { setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
};

struct Decompression {
  bool IsContainer = false;  // false: the input carries no tag and nothing ran
  dc::RunOutcome Outcome;
};

// The one place that drives the pipeline: opens `input` as the window does and unpacks it into
// `target`.
Decompression Decompress(const fs::path& input, const fs::path& target) {
  Decompression run;
  dc::WindowOperations ops;
  ops.ListCount = [] { return 0; };
  ops.FirstEntryDigit = [] { return '\0'; };
  ops.DeleteFirstEntry = [] {};
  ops.SetButton1Enabled = [](bool) {};
  ops.SetLabel1 = [](const std::string&) {};
  ops.SetProgressMax = [](std::int64_t) {};
  ops.SetProgressPosition = [](std::int64_t) {};
  ops.ProgressMax = [] { return std::int64_t{0}; };
  ops.ShowMessage = [](const std::string&, const std::string&) {};
  ops.ShowError = [](const std::string&, const std::string&) {};

  dc::SourceFile.Input.reset();
  run.IsContainer = dc::DetectContainer(dc::SourceFile, input);
  if (!run.IsContainer) {
    dc::SourceFile.Input.reset();
    return run;
  }
  dc::OldFsize = static_cast<std::uint64_t>(dc::ProgressTotal.load());
  dc::TargetPath = target;
  run.Outcome = dc::PipelineWorker(ops);
  return run;
}

std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

bool IsPlain(const fs::path& p) {
  dc::SourceFileRecord record;
  const bool tagged = dc::DetectContainer(record, p);
  return record.Input != nullptr && !tagged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder folder;
  static const bool bounded = (dc::SetRunMemoryBudget(kMemoryLimit), true);
  (void)bounded;
  static const bool ignoreSignal = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  FUZZ_CHECK(ignoreSignal, "cannot ignore SIGXFSZ");

  const fs::path input = folder.Path() / "input";
  const fs::path target = folder.Path() / "result";
  for (const auto& entry : fs::directory_iterator(folder.Path())) fs::remove_all(entry.path());
  {
    std::ofstream file(input, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(file.good(), "cannot write %s", input.c_str());
  }

  Decompression run;
  {
    const FileSizeCap cap(kFileLimit);
    run = Decompress(input, target);
  }
  const std::set<std::string> files = FilesIn(folder.Path());
  FUZZ_CHECK(files.count("input") == 1 && fs::file_size(input) == size, "the input changed");
  if (!run.IsContainer) {
    FUZZ_CHECK(files.size() == 1, "a plain input left a file behind");
    return 0;
  }

  const dc::RunOutcome& outcome = run.Outcome;
  const char* message = outcome.Message.c_str();
  switch (outcome.Status) {
    case dc::RunStatus::Done:
      FUZZ_CHECK(files == (std::set<std::string>{"input", "result"}), "%s: %zu files left", message,
                 files.size());
      FUZZ_CHECK(IsPlain(target), "the run ended on a result that carries a tag");
      FUZZ_CHECK(fs::file_size(target) == outcome.NewSize, "the reported size is not the result's");
      break;
    case dc::RunStatus::Damaged:
      // The bytes decoded before the damage stay in the result.
      FUZZ_CHECK(files.size() == 1 || (files.size() == 2 && files.count("result") == 1),
                 "%s: %zu files left", message, files.size());
      break;
    case dc::RunStatus::IoFailed:
      FUZZ_CHECK(outcome.Message.find(std::strerror(EFBIG)) != std::string::npos,
                 "a write failed other than at the file size cap: %s", message);
      FUZZ_CHECK(files.size() == 1, "%s: %zu files left", message, files.size());
      break;
    case dc::RunStatus::Cancelled:
      FUZZ_CHECK(false, "cancelled without a cancel: %s", message);
      break;
    case dc::RunStatus::Refused:
      FUZZ_CHECK(false, "a container was refused: %s", message);
      break;
  }
  return 0;
}
