// Stages of a run side by side: every stage of a compression chain, and every layer of a
// decompression, on a thread of its own with a codec context of its own, each consuming what
// the one before produces through a spool. A stage that needs its input whole (or follows one
// that rewrites its output) starts when the spool before it is complete. Intermediate results
// live in memory within a budget and in private temporary files beyond it; only the run's own
// output stream and its input stream touch the user's files.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "pipeline/worker.h"
#include "platform/spool.h"

namespace dc {

// Memory that a run's intermediate results may hold: what SetRunMemoryBudget said last, else
// platform::DefaultMemoryBudget() (DATACOMPRESSIE_MEMORY, else half the available memory).
void SetRunMemoryBudget(std::optional<std::uint64_t> bytes);
std::uint64_t RunMemoryBudget(std::string* why = nullptr);

// What one layer of a decompression gave.
struct LayerFigures {
  ContainerKind Kind = ContainerKind::Plain;
  std::uint64_t Decoded = 0;  // bytes it decoded to (up to the damage, if damaged)
  bool Damaged = false;
  std::string Detail;  // what was wrong, for a damaged layer
};

struct StageSettings {
  platform::MemoryBudget* Budget = nullptr;        // memory for intermediate results
  std::filesystem::path SpillFolder;               // private temporary files beyond the budget
  std::filesystem::path FallbackFolder;            // when SpillFolder refuses one
  std::function<void(std::uint64_t)> BeforeSpill;  // may throw to stop the run
  std::filesystem::path InputName;                 // for messages: the file the run reads
  std::filesystem::path OutputName;                // for messages: where the result goes
  int MaxLayers = 64;                              // decompression: layers unpacked at most
  // Set when the input arrives as it is read (standard input): the bytes go into this spool,
  // the input stream is its reader, and the input's length is known once it is sealed. A
  // first stage that needs its input whole waits for the seal.
  std::shared_ptr<platform::Spool> InputSpool;
  // Set when the output takes its bytes front to back only (a pipe): a last stage that
  // rewrites its output writes into a spool, handed on once it is complete.
  bool OutputInOrder = false;
  // Set when the output goes nowhere: messages say nothing of what became of its bytes.
  bool OutputDiscarded = false;
  // Decompression: whether the input can be read again and the output taken back, so that a
  // damaged layer whose inner layers already began can have the whole unpacked once more, up
  // to it. Not so (standard input, a pipe that got bytes): the inner layers unpack what the
  // damaged layer gave, whenever the damage shows, so that the result does not depend on
  // which thread was first.
  bool CanUnpackAgain = true;
  // Decompression: called as each layer has unpacked, in no particular order, one call at a
  // time; so a run that fails later still knows what its layers gave.
  std::function<void(int layer, const LayerFigures& figures)> LayerFinished;
  // Bound as the cancel flag of every stage's thread: set, the stages stop as after a cancel.
  const std::atomic<bool>* Stop = nullptr;
  // Decompression: counts what every layer writes; passing it stops the run (StageFailure).
  platform::WriteCeiling* Ceiling = nullptr;
  bool CeilingGiven = false;  // the ceiling is the user's own (--max-output), not the default
};

// A failure of the run found by a stage; the first one stops every stage.
struct StageFailure : std::exception {
  StageFailure(RunStatus status, std::string message)
      : Status(status), Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  RunStatus Status;
  std::string Message;
};

// Compresses `input` (the opened file at position 0) through `codecs` in order into `output`
// (flushed, not closed). `stageDone(i)` is called on the calling thread as stage i (from 0)
// finishes, in order. Throws the first failure of any stage: StageFailure, platform::Cancelled,
// platform::StreamError (output write), std::bad_alloc, ...
void RunChainStages(const std::vector<const CodecEntry*>& codecs, ByteStream& input,
                    ByteStream& output, RunTracker& tracker, const StageSettings& settings,
                    const std::function<void(int)>& stageDone);

struct LayersOutcome {
  std::vector<LayerFigures> Figures;  // by layer, outermost first
  int Layers = 0;                     // layers unpacked
  bool Damaged = false;               // a layer met damage (the first one is described below)
  int DamagedLayer = 0;               // from 1
  ContainerKind DamagedKind = ContainerKind::Plain;
  std::string Detail;          // what was wrong
  bool TooManyLayers = false;  // the innermost layer unpacked still carried a tag
};

// Unpacks `input` (the opened container, just past its header, of kind `kind`) layer by layer
// into `output` (flushed, not closed) until a layer carries no tag. Detection looks at the
// first bytes of each layer as they appear. A damaged layer ends its output where the damage
// is, and ends the unpacking: its partial output is the result (when the next layer had
// already begun, the layers are unpacked once more up to the damaged one), and the outcome
// says so. Without settings.CanUnpackAgain, the inner layers unpack its partial output
// instead, and the outcome names the outermost damaged layer. A layer that decodes to an earlier
// one (or to the opened file) throws StageFailure (Damaged); so does passing settings.Ceiling
// (IoFailed). Other failures throw as in RunChainStages.
LayersOutcome RunLayerStages(ContainerKind kind, ByteStream& input, ByteStream& output,
                             RunTracker& tracker, const StageSettings& settings);

}  // namespace dc
