// The command line's roads into the pipeline: a compression or decompression of one regular
// file into a target path, with the result put in place by one rename at the end, and a run
// over streams, each with a codec context of its own and the progress bar following it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/terminal.h"
#include "pipeline/stream_run.h"
#include "pipeline/worker.h"

namespace dc::cli {

struct RunRequest {
  bool Compress = true;
  std::filesystem::path Input;   // a regular file (for standard input: its spool)
  std::string InputName;         // how messages name the input
  std::filesystem::path Target;  // where the result goes
  std::string TargetName;        // how messages name the target
  bool ReplaceAllowed = false;   // an existing Target may be replaced
  std::vector<char> Chain;       // codec digits in stage order, when compressing
  int Layers = 0;                // when decompressing: layers to unpack at most, 0 for all
  std::uint64_t MaxOutput = 0;   // as dc::RunRequest::MaxOutput
};

struct RunReport {
  RunStatus Status = RunStatus::Done;
  std::string Message;  // the result line when Done, else what failed
  std::uint64_t OldSize = 0;
  std::uint64_t NewSize = 0;
};

// Runs the pipeline over request.Input into a private file beside the target and moves it to
// the target when the run succeeds; a failed run leaves the target as it was. A compression
// codes the input from its first byte even when it begins with a tag.
RunReport RunPipeline(const RunRequest& request, ProgressBar& bar);

// A request over streams whose input is the descriptor `fd` read as its bytes arrive, or (fd -1)
// the regular file at `path`; `name` is how messages name it.
StreamRunRequest StreamRequestFrom(int fd, const std::filesystem::path& path,
                                   const std::string& name);
// Runs `request` in a codec context of its own, the bar following it; the bar is cleared at
// the end.
StreamRunOutcome RunStreamsWithBar(StreamRunRequest request, ProgressBar& bar);

}  // namespace dc::cli
