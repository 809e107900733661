// The command line's use of the pipeline: one run of PipelineWorker into a private file, then
// one rename into place.
#include "cli/run.h"

#include <cerrno>
#include <cstring>
#include <deque>

#include "cli/files.h"
#include "pipeline/container.h"

namespace dc::cli {

namespace {

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

RunReport RunPipeline(const RunRequest& request, ProgressBar& bar) {
  RunReport report;
  auto fail = [&report](RunStatus status, std::string message) {
    report.Status = status;
    report.Message = std::move(message);
    return report;
  };

  PrivateFile work;
  const fs::path folder = request.Target.parent_path();
  if (!work.Create(folder, "." + request.Target.filename().string(), true)) {
    return fail(RunStatus::IoFailed, "cannot create a file in " +
                                         Quote(folder.empty() ? "." : folder.string()) + ": " +
                                         std::strerror(errno));
  }

  if (!DetectContainer(SourceFile, request.Input) && !SourceFile.Input) {
    return fail(RunStatus::IoFailed,
                "cannot open " + Quote(request.InputName) + ": " + std::strerror(errno));
  }
  if (request.Compress) {
    if (SourceFile.Kind != ContainerKind::Plain) {
      SourceFile.Kind = ContainerKind::Plain;
      SourceFile.Input->Seek(0);
      ProgressTotal.store(SourceFile.Input->Size());
    }
  } else if (SourceFile.Kind == ContainerKind::Plain) {
    SourceFile.Input.reset();
    return fail(RunStatus::Refused, Quote(request.InputName) + " is not a compressed file");
  }
  OldFsize = static_cast<std::uint64_t>(ProgressTotal.load());
  TargetPath = work.Path();

  // The chain list of the window, held here; only the worker thread uses it.
  std::deque<char> chain(request.Chain.begin(), request.Chain.end());
  WindowOperations ops;
  ops.ListCount = [&chain] { return static_cast<int>(chain.size()); };
  ops.FirstEntryDigit = [&chain] { return chain.empty() ? '\0' : chain.front(); };
  ops.DeleteFirstEntry = [&chain] {
    if (!chain.empty()) chain.pop_front();
  };
  ops.SetButton1Enabled = [](bool) {};
  ops.SetLabel1 = [](const std::string&) {};
  ops.SetProgressMax = [](std::int64_t) {};
  ops.SetProgressPosition = [](std::int64_t) {};
  ops.ProgressMax = [] { return kProgressScale; };
  ops.ShowMessage = [&bar](const std::string&, const std::string&) { bar.Clear(); };
  ops.ShowError = [&bar](const std::string&, const std::string&) { bar.Clear(); };
  ops.ShowProgress = [&bar](const RunProgress& p) { bar.Show(p); };

  const RunOutcome outcome = PipelineWorker(ops);
  bar.Clear();
  report.Status = outcome.Status;
  report.OldSize = outcome.OldSize;
  report.NewSize = outcome.NewSize;
  report.Message = outcome.Message;
  if (outcome.Status != RunStatus::Done) {
    // The private file is removed with `work`: nothing of a failed run stays behind.
    if (const auto cut = report.Message.find("; the bytes decoded before the damage");
        cut != std::string::npos) {
      report.Message.resize(cut);
    }
    ReplaceAll(report.Message, Quote(TemporaryPath(work.Path()).string()),
               Quote(request.TargetName));
    ReplaceAll(report.Message, Quote(work.Path().string()), Quote(request.TargetName));
    ReplaceAll(report.Message, Quote(request.Input.string()), Quote(request.InputName));
    return report;
  }
  if (const int e = MoveIntoPlace(work.Path(), request.Target, request.ReplaceAllowed)) {
    if (e == EEXIST) {
      return fail(RunStatus::Refused,
                  Quote(request.TargetName) + " already exists; not overwritten");
    }
    return fail(RunStatus::IoFailed,
                "cannot move the result to " + Quote(request.TargetName) + ": " + std::strerror(e));
  }
  work.Release();
  return report;
}

}  // namespace dc::cli
