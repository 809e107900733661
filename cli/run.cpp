// The command line's use of the pipeline: one run of PipelineWorker for a run request, which
// puts the result in place by one rename, and runs over streams.
#include "cli/run.h"

#include <cerrno>
#include <cstring>

#include "cli/files.h"
#include "pipeline/container.h"
#include "platform/path_text.h"

namespace dc::cli {

namespace {

using platform::Quote;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The window operations of a run on the command line: only the bar shows anything.
WindowOperations BarOperations(ProgressBar& bar) {
  WindowOperations ops;
  ops.SetProgressMax = [](std::int64_t) {};
  ops.SetProgressPosition = [](std::int64_t) {};
  ops.ShowProgress = [&bar](const RunProgress& p) { bar.Show(p); };
  return ops;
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

  WindowOperations ops = BarOperations(bar);
  ops.SetButton1Enabled = [](bool) {};
  ops.SetLabel1 = [](const std::string&) {};
  ops.ProgressMax = [] { return kProgressScale; };
  ops.ShowMessage = [&bar](const std::string&, const std::string&) { bar.Clear(); };
  ops.ShowError = [&bar](const std::string&, const std::string&) { bar.Clear(); };

  const RunOutcome outcome = PipelineWorker(run, ops);
  bar.Clear();
  RunReport report;
  report.Status = outcome.Status;
  report.OldSize = outcome.OldSize;
  report.NewSize = outcome.NewSize;
  report.Message = outcome.Message;
  if (outcome.Status != RunStatus::Done) {
    // Messages name the files as the user named them (standard input, standard output).
    ReplaceAll(report.Message, Quote(request.Target), Quote(request.TargetName));
    ReplaceAll(report.Message, Quote(request.Input), Quote(request.InputName));
    if (!request.Compress && outcome.Status == RunStatus::Refused &&
        report.Message.find("not a compressed") != std::string::npos) {
      report.Message = Quote(request.InputName) + " is not a compressed file";
    }
  }
  return report;
}

StreamRunRequest StreamRequestFrom(int fd, const std::filesystem::path& path,
                                   const std::string& name) {
  StreamRunRequest request;
  request.InputFd = fd;
  request.InputPath = path;
  request.InputName = name;
  return request;
}

StreamRunOutcome RunStreamsWithBar(StreamRunRequest request, ProgressBar& bar) {
  // As RunPipeline: every file of a call is coded as it would be on its own.
  CodecContext context;
  request.Context = &context;
  const StreamRunOutcome outcome = RunStreams(request, BarOperations(bar));
  bar.Clear();
  return outcome;
}

}  // namespace dc::cli
