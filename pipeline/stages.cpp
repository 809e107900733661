// Stages side by side: one thread and one codec context per stage or layer, spools between
// them, detection of each inner layer from its first bytes, and the first failure stopping all.
#include "pipeline/stages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "pipeline/container.h"
#include "pipeline/stream_use.h"
#include "platform/free_space.h"
#include "platform/path_text.h"
#include "platform/thread.h"
#include "platform/yield.h"

namespace dc {

namespace fs = std::filesystem;
using platform::Spool;

namespace {

using platform::Quote;

// The first failure of any stage, and the spools that it stops.
class Stopper {
 public:
  void Watch(const std::shared_ptr<Spool>& spool) {
    std::lock_guard lock(mutex_);
    spools_.push_back(spool);
    if (first_) spool->Abort();
  }
  void Fail(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_ = std::move(failure);
    for (const auto& s : spools_) s->Abort();
  }
  // Runs `body`, recording what it throws.
  void Guard(const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      Fail(std::current_exception());
    }
  }
  bool Failed() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(first_);
  }
  void RethrowFirst() {
    std::lock_guard lock(mutex_);
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
  std::vector<std::shared_ptr<Spool>> spools_;
};

// Marks every stage that the tracker follows finished when the stages (and their contexts)
// go, so that the poller never reads a context that is gone.
struct FinishAll {
  RunTracker& Tracker;
  const int& Count;
  ~FinishAll() {
    for (int i = 1; i <= Count; ++i) Tracker.FinishStage(i);
  }
};

// A stage's codec context on cache lines of its own: a codec updates its progress counter
// often, and the stage beside it must not pay for that.
struct alignas(64) StageContext {
  CodecContext Context;
};

// The most a streaming writer leads its reader by.
constexpr std::uint64_t kStreamWindow = 4 * Spool::kChunkSize;

std::shared_ptr<Spool> MakeSpool(const StageSettings& settings, int spools,
                                 std::size_t settledHead = 0) {
  Spool::Settings s;
  s.SettledHead = settledHead;
  s.Budget = settings.Budget;
  s.SpillFolder = settings.SpillFolder;
  s.FallbackFolder = settings.FallbackFolder;
  s.BeforeSpill = settings.BeforeSpill;
  s.Ceiling = settings.Ceiling;
  // A streaming writer may lead its reader by a share of the budget, little enough that the
  // spools together stay within it, and never by more than a few chunks: enough to ride out
  // uneven speeds, while what the reader takes is still in the processor's cache and the
  // chunks it passes come back to the writer instead of fresh memory.
  const std::uint64_t budget = settings.Budget ? settings.Budget->Limit() : 0;
  const std::uint64_t share = budget / (2 * static_cast<std::uint64_t>(std::max(spools, 1)));
  s.Window = std::clamp<std::uint64_t>(share, 2 * Spool::kChunkSize, kStreamWindow);
  return std::make_shared<Spool>(std::move(s));
}

// Readies a stage's codec context for its call (the header it sees, the input bytes it is to
// go through, none done) and lists the stage with the tracker, under `lock`. `total` is
// unbounded while the stage before still writes; the tracker then counts `fallback` bytes.
void BeginStage(CodecContext& context, const std::array<std::uint8_t, 5>& header,
                std::int64_t total, RunTracker& tracker, std::mutex& lock, int stage,
                ContainerKind kind, std::uint64_t fallback, int& added) {
  context.Header = header;
  context.Total.store(total);
  context.Done.store(0);
  std::lock_guard guard(lock);
  tracker.AddStage(stage, KindName(kind), context,
                   total < ByteStream::kUnbounded ? static_cast<std::uint64_t>(total) : fallback);
  added = std::max(added, stage);
}

void CheckRead(const ByteStream& in, const fs::path& name) {
  if (!in.Ok()) {
    throw StageFailure(RunStatus::IoFailed,
                       "cannot read " + Quote(name) + ": " + std::strerror(in.Error()));
  }
}

// Hands on what was written: throws the output's failure.
void FlushOutput(ByteStream& out) {
  if (!out.Flush()) throw platform::StreamError(out.Error());
}

const ContainerTag* TagOf(const std::uint8_t* header, std::size_t got) {
  if (got < kHeaderSize) return nullptr;
  for (const auto& tag : kContainerTags) {
    if (std::memcmp(header, tag.Tag, 4) == 0) return &tag;
  }
  return nullptr;
}

std::pair<std::uint64_t, std::uint64_t> FileFingerprint(const fs::path& p) {
  ByteStream s;
  if (!s.OpenRead(p)) {
    throw StageFailure(RunStatus::IoFailed,
                       "cannot open " + Quote(p) + ": " + std::strerror(s.Error()));
  }
  platform::Fingerprinter f;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const std::size_t got = s.Read(buffer.data(), buffer.size());
    if (got == 0) break;
    f.Add(buffer.data(), got);
    platform::SleepZero();
  }
  CheckRead(s, p);
  return {f.Length(), f.Finish()};
}

std::optional<std::uint64_t> gBudgetOverride;
std::mutex gBudgetMutex;

}  // namespace

void SetRunMemoryBudget(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(gBudgetMutex);
  gBudgetOverride = bytes;
}

std::uint64_t RunMemoryBudget(std::string* why) {
  {
    std::lock_guard lock(gBudgetMutex);
    if (gBudgetOverride) {
      if (why) *why = "the --memory option";
      return *gBudgetOverride;
    }
  }
  return platform::DefaultMemoryBudget(why);
}

void RunChainStages(const std::vector<const CodecEntry*>& codecs, ByteStream& input,
                    ByteStream& output, RunTracker& tracker, const StageSettings& settings,
                    const std::function<void(int)>& stageDone) {
  const int n = static_cast<int>(codecs.size());
  if (n == 0) return;
  const std::uint8_t marker = CurrentCodecContext().Source.Marker;
  const std::uint64_t inputSize =
      settings.InputSpool ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(0, input.Size()));
  // A last stage that rewrites its output cannot write into an output that takes its bytes in
  // order: it writes into one more spool, handed on when it is complete.
  const bool heldOutput =
      settings.OutputInOrder && StreamUseOf(codecs.back()->Kind).Compress.RewritesOutput;

  // A stage may start early, before the stage before it settles its header byte, when its
  // codec can and that stage rewrites nothing else; a stage that started early rewrites the
  // start of its own output, so the one after it waits.
  std::vector<bool> early(static_cast<std::size_t>(n), false);
  for (int i = 1; i < n; ++i) {
    early[static_cast<std::size_t>(i)] =
        StreamUseOf(codecs[static_cast<std::size_t>(i)]->Kind).EarlyCompress.Compress &&
        StreamUseOf(codecs[static_cast<std::size_t>(i - 1)]->Kind).Compress.RewritesOutput &&
        !early[static_cast<std::size_t>(i - 1)];
  }

  Stopper stopper;
  std::vector<std::shared_ptr<Spool>> spools;
  // The spools that share the budget: those between the stages, and the input's when it is
  // one (a held output keeps what it must, whatever its share).
  const int sharing = n - 1 + (settings.InputSpool ? 1 : 0);
  for (int i = 0; i + 1 < n; ++i) {
    spools.push_back(
        MakeSpool(settings, sharing, early[static_cast<std::size_t>(i + 1)] ? kEarlyStartHead : 0));
    stopper.Watch(spools.back());
  }
  if (heldOutput) {
    spools.push_back(MakeSpool(settings, sharing + 1, kRewrittenHeaderByte + 1));
    stopper.Watch(spools.back());
  }
  if (settings.InputSpool) stopper.Watch(settings.InputSpool);
  std::deque<StageContext> contexts(static_cast<std::size_t>(n));
  int added = 0;
  FinishAll finishAll{tracker, added};
  std::mutex addMutex;

  auto stage = [&](int i) {
    CodecContext& context = contexts[static_cast<std::size_t>(i)].Context;
    context.Source.Marker = marker;
    CodecContextScope scope(context);
    const CodecEntry& codec = *codecs[static_cast<std::size_t>(i)];
    const CodecStreamUse& row = StreamUseOf(codec.Kind);
    const StreamUse use = row.Compress;
    std::optional<int> room;  // set when the stage starts early

    ByteStream spoolIn;
    ByteStream* in = &input;
    std::array<std::uint8_t, 5> header{};
    std::int64_t size = ByteStream::kUnbounded;
    if (i == 0 && settings.InputSpool) {
      // Input that is still arriving: streamed, unless the codec needs all of it first.
      if (use.WholeInput) size = settings.InputSpool->WaitSealed();
      settings.InputSpool->Peek(header.data(), header.size());
    } else if (i == 0) {
      input.Seek(0);
      input.Read(header.data(), header.size());
      input.Seek(0);
      size = static_cast<std::int64_t>(inputSize);
    } else {
      const auto& from = spools[static_cast<std::size_t>(i - 1)];
      const StreamUse before = StreamUseOf(codecs[static_cast<std::size_t>(i - 1)]->Kind).Compress;
      if (early[static_cast<std::size_t>(i)]) {
        std::uint8_t head[kEarlyStartHead];
        if (from->Peek(head, sizeof head) == sizeof head) {
          room = row.EarlyCompress.Room(head, kRewrittenHeaderByte);
        }
      }
      if (!room && !CanOverlap(before, use)) size = from->WaitSealed();
      from->Peek(header.data(), header.size());
      spoolIn = ByteStream::SpoolReader(from);
      in = &spoolIn;
    }
    BeginStage(context, header, size, tracker, addMutex, i + 1, codec.Kind, inputSize, added);

    ByteStream spoolOut;
    ByteStream* out = &output;
    const bool toSpool = i + 1 < n || heldOutput;
    if (toSpool) {
      spoolOut = ByteStream::SpoolWriter(spools[static_cast<std::size_t>(i)]);
      out = &spoolOut;
    }
    if (room) {
      row.EarlyCompress.Compress(*in, *out, *room);
    } else {
      codec.Compress(*in, *out);
    }
    RunFaultPointReached(RunFaultPoint::Codec, i + 1);
    if (i > 0) spools[static_cast<std::size_t>(i - 1)]->Discard();
    if (i == 0 && settings.InputSpool) settings.InputSpool->Discard();
    if (i == 0) CheckRead(input, settings.InputName);
    FlushOutput(*out);
    if (toSpool) spools[static_cast<std::size_t>(i)]->Seal();
    if (i + 1 < n) {
      std::lock_guard lock(addMutex);
      tracker.SetInputSize(i + 2, static_cast<std::uint64_t>(spoolOut.Size()));
    }
    tracker.FinishStage(i + 1);
  };

  // The held output goes on once the last stage has settled its header.
  auto handOn = [&] {
    const auto& from = spools.back();
    from->WaitSealed();
    ByteStream held = ByteStream::SpoolReader(from);
    for (;;) {
      const auto piece = held.Borrow(Spool::kChunkSize);
      if (piece.empty()) break;
      output.Write(piece.data(), piece.size());
    }
    FlushOutput(output);
  };

  {
    std::list<platform::Thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        platform::CancelFlagScope stop(settings.Stop);
        stopper.Guard([&] { stage(i); });
      });
    }
    if (heldOutput) threads.emplace_back([&] { stopper.Guard(handOn); });
    int i = 0;
    for (auto& t : threads) {
      t.Join();
      stopper.RethrowFirst();
      if (stageDone && i < n) stageDone(i);
      ++i;
    }
  }
  stopper.RethrowFirst();
  platform::ThrowIfCancelled();  // asked for while the last stages ended: the run still stops
}

namespace {

// Thrown by a damaged layer whose output the next layer already began to unpack: the
// unpacking goes again up to that layer, whose partial output is then the result.
struct DamagedBeforeInnerLayers {
  int Layer;
};

// One pass over the layers, unpacking at most `lastLayer` of them.
LayersOutcome UnpackLayers(ContainerKind kind, ByteStream& input, ByteStream& output,
                           RunTracker& tracker, const StageSettings& settings, int lastLayer) {
  LayersOutcome outcome;
  CodecContext& caller = CurrentCodecContext();
  const std::uint64_t inputSize =
      settings.InputSpool ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(0, input.Size()));

  Stopper stopper;
  // spools[k - 1]: the output of layer k. Room for every layer is made at once, so that adding
  // one never moves the others while the layers' threads read them.
  std::vector<std::shared_ptr<Spool>> spools;
  spools.reserve(static_cast<std::size_t>(std::max(lastLayer, 1)) + 1);
  std::deque<StageContext> contexts;
  std::list<platform::Thread> threads;
  int added = 0;
  FinishAll finishAll{tracker, added};
  std::mutex mutex;  // outcome, the fingerprints, the tracker's stage list
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // layers with a tag: length, print
  std::optional<std::pair<std::uint64_t, std::uint64_t>> opened;
  int lastRle = 0;  // the innermost RLE layer, whose marker the caller's context keeps
  int checked = 0;  // layers whose repeat check is over: the checks go in layer order
  int started = 1;  // layers started so far
  int damaged = 0;  // the outermost layer known to be damaged
  std::condition_variable checkedChanged;

  // A layer that carries a tag and repeats the opened file or an earlier layer would unpack
  // for ever.
  auto checkRepeat = [&](int layer, Spool& spool) {
    std::uint8_t header[kHeaderSize];
    if (TagOf(header, spool.Peek(header, sizeof header)) == nullptr) return;
    spool.StartFingerprint();
    const std::pair<std::uint64_t, std::uint64_t> print{static_cast<std::uint64_t>(spool.Written()),
                                                        spool.Fingerprint()};
    if (settings.InputSpool) {
      // Input read as it arrived: its fingerprint was taken on the way in.
      const std::int64_t length = settings.InputSpool->WaitSealed();
      std::lock_guard lock(mutex);
      if (!opened)
        opened = {static_cast<std::uint64_t>(length), settings.InputSpool->Fingerprint()};
    }
    std::lock_guard lock(mutex);
    if (print.first == inputSize && !opened) opened = FileFingerprint(settings.InputName);
    const bool again =
        (opened && *opened == print) || std::find(seen.begin(), seen.end(), print) != seen.end();
    if (again) {
      throw StageFailure(RunStatus::Damaged, "damaged container " + Quote(settings.InputName) +
                                                 ": layer " + std::to_string(layer) +
                                                 " decodes to an earlier layer again");
    }
    seen.push_back(print);
  };

  auto layer = [&](int k, ContainerKind layerKind, std::array<std::uint8_t, 5> header,
                   CodecContext& context) {
    context.Source.Marker = caller.Source.Marker;
    CodecContextScope scope(context);
    const CodecEntry* codec = FindCodecByKind(layerKind);
    if (codec == nullptr) {
      throw StageFailure(RunStatus::Refused, "cannot decompress " + Quote(settings.InputName) +
                                                 ": the " + KindName(layerKind) +
                                                 " codec is not available");
    }
    ByteStream spoolIn;
    ByteStream* in = &input;
    std::int64_t total = ByteStream::kUnbounded;
    if (k == 1) {
      input.Seek(0);
      input.Read(header.data(), header.size());
      input.Seek(kHeaderSize);
      if (!settings.InputSpool) {
        total = static_cast<std::int64_t>(inputSize) - kHeaderSize;
      } else if (StreamUseOf(layerKind).Decompress.WholeInput) {
        total = settings.InputSpool->WaitSealed() - kHeaderSize;
      }
    } else {
      const auto& from = spools[static_cast<std::size_t>(k - 2)];
      if (StreamUseOf(layerKind).Decompress.WholeInput) total = from->WaitSealed() - kHeaderSize;
      spoolIn = ByteStream::SpoolReader(from);
      spoolIn.Seek(kHeaderSize);
      in = &spoolIn;
    }
    BeginStage(context, header, total, tracker, mutex, k, layerKind, inputSize, added);
    Spool& to = *spools[static_cast<std::size_t>(k - 1)];
    ByteStream out = ByteStream::SpoolWriter(spools[static_cast<std::size_t>(k - 1)]);
    const CodecResult result = codec->Decompress(*in, out);
    RunFaultPointReached(RunFaultPoint::Codec, k);
    if (k > 1) spools[static_cast<std::size_t>(k - 2)]->Discard();  // the layer before goes on
    if (k == 1 && settings.InputSpool) settings.InputSpool->Discard();
    if (k == 1) CheckRead(input, settings.InputName);
    FlushOutput(out);
    to.Seal();
    {
      std::lock_guard lock(mutex);
      if (!result.IsOk() && (!outcome.Damaged || k < outcome.DamagedLayer)) {
        outcome.Damaged = true;
        outcome.DamagedLayer = k;
        outcome.DamagedKind = layerKind;
        outcome.Detail = result.Detail;
        damaged = k;
        // The unpacking ends at a damaged layer: the layers inside it are not unpacked from
        // what it gave. When the next one already began, the whole goes again to here (where
        // the input and the output allow it; otherwise the inner layers go on).
        if (started > k && settings.CanUnpackAgain) throw DamagedBeforeInnerLayers{k};
      }
      if (outcome.Figures.size() < static_cast<std::size_t>(k)) outcome.Figures.resize(k);
      outcome.Figures[static_cast<std::size_t>(k - 1)] = {
          layerKind, static_cast<std::uint64_t>(to.Written()), !result.IsOk(), result.Detail};
      if (settings.LayerFinished) {
        settings.LayerFinished(k, outcome.Figures[static_cast<std::size_t>(k - 1)]);
      }
      if (layerKind == ContainerKind::Rle) lastRle = std::max(lastRle, k);
      tracker.SetInputSize(k + 1, static_cast<std::uint64_t>(to.Written()));
      tracker.FinishStage(k);
    }
    // The layers' checks go in order, so that a repeat is reported at the first layer
    // that repeats.
    {
      std::unique_lock lock(mutex);
      while (checked < k - 1) {
        if (stopper.Failed()) throw platform::SpoolAborted{};
        checkedChanged.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    if (result.IsOk() && k < lastLayer) checkRepeat(k, to);
    {
      std::lock_guard lock(mutex);
      checked = k;
    }
    checkedChanged.notify_all();
  };

  auto sink = [&](int k) {
    ByteStream from = ByteStream::SpoolReader(spools[static_cast<std::size_t>(k - 1)]);
    for (;;) {
      const auto piece = from.Borrow(Spool::kChunkSize);  // the spool's memory, no copy
      if (piece.empty()) break;
      output.Write(piece.data(), piece.size());
    }
    FlushOutput(output);
  };

  auto startLayer = [&](int k, ContainerKind layerKind, const std::array<std::uint8_t, 5>& header) {
    spools.push_back(MakeSpool(settings, settings.InputSpool ? 3 : 2));
    stopper.Watch(spools.back());
    CodecContext& context = contexts.emplace_back().Context;
    threads.emplace_back([&, k, layerKind, header] {
      platform::CancelFlagScope stop(settings.Stop);
      stopper.Guard([&] { layer(k, layerKind, header, context); });
    });
  };

  // The director: starts each layer as soon as the one before shows a tag, and the copy into
  // the output when one shows none.
  if (settings.InputSpool) stopper.Watch(settings.InputSpool);
  stopper.Guard([&] {
    startLayer(1, kind, {});
    for (int k = 1;; ++k) {
      std::array<std::uint8_t, 5> header{};
      const std::size_t got = spools[static_cast<std::size_t>(k - 1)]->Peek(header.data(), 5);
      const ContainerTag* tag = TagOf(header.data(), got);
      if (tag != nullptr && k < lastLayer) {
        spools[static_cast<std::size_t>(k - 1)]->StartFingerprint();
        bool next = false;
        {
          std::lock_guard lock(mutex);
          // A layer known to be damaged is the last one, where the whole can go again.
          if (damaged != k || !settings.CanUnpackAgain) {
            started = k + 1;
            next = true;
            tracker.SetStageCount(k + 1, false);
          }
        }
        if (next) {
          startLayer(k + 1, tag->Kind, header);
          continue;
        }
      }
      {
        std::lock_guard lock(mutex);
        outcome.Layers = k;
        outcome.TooManyLayers = tag != nullptr && k >= settings.MaxLayers;
        tracker.SetStageCount(k, true);
      }
      threads.emplace_back([&, k] {
        platform::CancelFlagScope stop(settings.Stop);
        stopper.Guard([&] { sink(k); });
      });
      break;
    }
  });
  for (auto& t : threads) t.Join();
  stopper.RethrowFirst();
  platform::ThrowIfCancelled();
  if (lastRle > 0) {
    caller.Source.Marker = contexts[static_cast<std::size_t>(lastRle - 1)].Context.Source.Marker;
  }
  return outcome;
}

// Why the run stopped at the ceiling, and what became of the bytes unpacked until then. Asks
// nothing that waits: the stages, the input's spool among them, have stopped.
std::string CeilingMessage(ByteStream& input, ByteStream& output, const StageSettings& settings) {
  const std::uint64_t ceiling = settings.Ceiling ? settings.Ceiling->Limit() : 0;
  std::string message = "stopped: " + Quote(settings.InputName) + " would unpack to more than " +
                        platform::SizeText(ceiling);
  if (settings.CeilingGiven) {
    message += ", the limit set by --max-output";
  } else {
    const Spool* arriving = settings.InputSpool.get();
    const std::int64_t size = arriving ? arriving->Written() : input.Size();
    message += ", the ceiling for " +
               std::string(arriving && !arriving->Sealed() ? "the first " : "a container of ") +
               std::to_string(std::max<std::int64_t>(0, size)) + " bytes" +
               (arriving && !arriving->Sealed() ? " of a container" : "") +
               "; ordinary data compressed by this program stays far below it (--max-output SIZE "
               "lifts the ceiling)";
  }
  if (settings.OutputDiscarded) return message;
  // A file being written is removed by the caller; a stream keeps what already went out.
  const std::int64_t sent = settings.OutputInOrder ? output.Size() : 0;
  if (sent > 0) {
    message +=
        "; the first " + std::to_string(sent) + " bytes went to " + Quote(settings.OutputName);
  } else {
    message += "; nothing was written";
  }
  return message;
}

}  // namespace

LayersOutcome RunLayerStages(ContainerKind kind, ByteStream& input, ByteStream& output,
                             RunTracker& tracker, const StageSettings& settings) {
  int lastLayer = settings.MaxLayers;
  for (;;) {
    try {
      return UnpackLayers(kind, input, output, tracker, settings, lastLayer);
    } catch (const DamagedBeforeInnerLayers& damaged) {
      // Once more, up to the damaged layer: the result is what it decoded before the damage.
      lastLayer = damaged.Layer;
      if (!output.Rewind()) throw platform::StreamError(output.Error());
    } catch (const platform::SpoolCeilingReached&) {
      throw StageFailure(RunStatus::IoFailed, CeilingMessage(input, output, settings));
    }
  }
}

}  // namespace dc
