// The command line's use of the pipeline: one run of PipelineWorker for a run request, which
// puts the result in place by one rename.
#include "cli/run.h"

#include <cerrno>
#include <cstring>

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
  // Each run in a codec context of its own: every file of a call is coded as it would be on
  // its own (the RLE marker starts at 0).
  CodecContext context;
  dc::RunRequest run;
  run.Input = request.Input;
  run.Target = request.Target;
  run.ReplaceTarget = request.ReplaceAllowed;
  run.Mode = request.Compress ? RunMode::Compress : RunMode::Decompress;
  for (const char digit : request.Chain) run.Chain.emplace_back(1, digit);
  run.Layers = request.Layers;
  run.Context = &context;
  run.MaxOutput = request.MaxOutput;

  WindowOperations ops;
  ops.SetButton1Enabled = [](bool) {};
  ops.SetLabel1 = [](const std::string&) {};
  ops.SetProgressMax = [](std::int64_t) {};
  ops.SetProgressPosition = [](std::int64_t) {};
  ops.ProgressMax = [] { return kProgressScale; };
  ops.ShowMessage = [&bar](const std::string&, const std::string&) { bar.Clear(); };
  ops.ShowError = [&bar](const std::string&, const std::string&) { bar.Clear(); };
  ops.ShowProgress = [&bar](const RunProgress& p) { bar.Show(p); };

  const RunOutcome outcome = PipelineWorker(run, ops);
  bar.Clear();
  RunReport report;
  report.Status = outcome.Status;
  report.OldSize = outcome.OldSize;
  report.NewSize = outcome.NewSize;
  report.Message = outcome.Message;
  if (outcome.Status != RunStatus::Done) {
    // Messages name the files as the user named them (standard input, standard output).
    ReplaceAll(report.Message, Quote(request.Target.string()), Quote(request.TargetName));
    ReplaceAll(report.Message, Quote(request.Input.string()), Quote(request.InputName));
    if (!request.Compress && outcome.Status == RunStatus::Refused &&
        report.Message.find("not a compressed") != std::string::npos) {
      report.Message = Quote(request.InputName) + " is not a compressed file";
    }
  }
  return report;
}

}  // namespace dc::cli
