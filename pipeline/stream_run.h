// A run over a stream: the input is read as it arrives (standard input, a pipe) or from a
// regular file, and the result is written as it is made to a descriptor (standard output) or
// put in place at a target path by one rename. The stages meet through spools as in any run;
// nothing with a name is made for the input or for a result on a descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "pipeline/stages.h"
#include "pipeline/worker.h"

namespace dc {

struct StreamRunRequest {
  // The input: a descriptor read front to back as its bytes arrive, or (InputFd -1) a regular
  // file, read in place.
  int InputFd = -1;
  std::filesystem::path InputPath;
  std::string InputName;  // how messages name the input: "stdin", a path
  // The output: a descriptor written front to back, or (OutputFd -1) a target path that gets
  // the result by one rename once the run has succeeded, replacing a file there only with
  // ReplaceTarget.
  int OutputFd = -1;
  std::filesystem::path Target;
  bool ReplaceTarget = false;
  std::string OutputName;  // how messages name the output: "stdout", a path

  bool Compress = true;
  std::vector<const CodecEntry*> Chain;  // compression stages, first first
  int Layers = 0;                        // decompression: layers to unpack, 0 for all
  // Decompression: the most that the layers together may unpack; 0: the ceiling for the size of
  // an input file (none for an input whose size is not known before its end); UINT64_MAX: none.
  std::uint64_t MaxOutput = 0;
  // Called with the kind that the input begins with, as soon as its first bytes are known and
  // before any stage starts; a text that is not empty refuses the run with that text.
  std::function<std::string(ContainerKind)> CheckInput;
  // Decompression: an input that begins with no tag is read to its end and counted (OldSize)
  // instead of refused; the run then has no layers.
  bool CountPlainInput = false;
  // With an output descriptor: the output is kept within the free-space reserve of this
  // folder's file system as if it were written there. For a result that goes nowhere (test,
  // info), so that a container that grows with every layer stops.
  std::filesystem::path ReserveFolder;
  // The output goes nowhere (test, info): messages say nothing of what was written, and a run
  // stopped by the reserve names the layers of the input instead of the output.
  bool OutputDiscarded = false;
  CodecContext* Context = nullptr;  // the codec context to run in; null: the calling thread's
};

struct StreamRunOutcome : RunOutcome {
  ContainerKind InputKind = ContainerKind::Plain;
  int Layers = 0;                  // layers unpacked, or stages of the chain
  LayersOutcome Unpacked;          // decompression: what each layer gave, also after a failure
  std::uint64_t SpilledBytes = 0;  // intermediate bytes that went to temporary files
  std::uint64_t PeakMemory = 0;    // the most that the spools held in memory at once
};

// Runs the request. Window operations report progress (ShowProgress, the bar) as in
// PipelineWorker; ShowMessage and ShowError are not called.
StreamRunOutcome RunStreams(const StreamRunRequest& request, const WindowOperations& window);

}  // namespace dc
