// The chain search: every codec on the input, then each surviving chain extended by every codec,
// one stage at a time, the candidates of a stage spread over a small pool of worker threads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "analysis/analysis.h"
#include "pipeline/container.h"
#include "platform/thread.h"
#include "platform/yield.h"

namespace dc::analysis {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the calling thread, in seconds. Codec speeds are measured in it rather than
// in wall time: the workers share the cores with each other and with whatever else runs, and a
// codec's own work is what the table compares.
double ThreadSeconds() {
  return platform::ThreadCpuSeconds();
}

// A measured chain whose output may be extended by one more stage.
struct Prefix {
  std::vector<char> Digits;
  std::shared_ptr<const Bytes> Output;
  double CompressSeconds = 0;
  double DecompressSeconds = 0;
};

// One candidate of a stage: a prefix extended by one codec.
struct Task {
  const Prefix* From;
  const CodecEntry* Codec;
};

bool Cancelled(const AnalysisOptions& options) {
  return platform::CancelRequested() ||
         (options.Cancel != nullptr && options.Cancel->load(std::memory_order_relaxed));
}

// Compresses the prefix's output with the task's codec and decodes the result again, in the
// codec context bound to this thread. Returns the measured chain and, in `output`, the
// container.
ChainResult Measure(const Task& task, std::uint64_t inputSize, std::uint8_t rleMarker,
                    std::shared_ptr<const Bytes>& output) {
  CodecContext& context = CurrentCodecContext();
  ChainResult result;
  result.Digits = task.From->Digits;
  result.Digits.push_back(task.Codec->Digit);
  result.InputSize = inputSize;

  // Every compression starts from the same marker, as a fresh run would, whatever the
  // decompressions before it on this thread left in the context.
  context.Source.Marker = rleMarker;
  ByteStream in = ByteStream::FromBytes(*task.From->Output);
  ByteStream out = ByteStream::MemorySink();
  double start = ThreadSeconds();
  const CodecResult packed = CompressStream(*task.Codec, in, out);
  out.Flush();
  result.CompressSeconds = task.From->CompressSeconds + (ThreadSeconds() - start);
  auto container = std::make_shared<const Bytes>(out.Bytes());
  out = ByteStream();
  result.OutputSize = container->size();
  if (!packed.IsOk()) {
    result.Failure = packed.Detail;
    return result;
  }

  ByteStream packedIn = ByteStream::FromBytes(*container);
  ByteStream decoded = ByteStream::MemorySink();
  start = ThreadSeconds();
  const CodecResult unpacked = DecompressStream(*task.Codec, packedIn, decoded);
  decoded.Flush();
  result.DecompressSeconds = task.From->DecompressSeconds + (ThreadSeconds() - start);
  // The prefix's output was itself checked to decode to the input, so a stage that gives back
  // exactly its input proves the whole chain.
  if (!unpacked.IsOk()) {
    result.Failure = std::string("its container reads as damaged: ") + unpacked.Detail;
  } else if (decoded.Bytes() != *task.From->Output) {
    result.Failure = "it does not decode to its input";
  } else {
    result.RoundTrip = true;
    output = std::move(container);
  }
  return result;
}

// Runs every task on `threads` workers, each with a codec context of its own bound for all its
// calls and the caller's cancel flag bound beside the process-wide one. `done` receives each
// task's index and result, one call at a time. Rethrows the first failure of a worker.
void RunStage(
    const std::vector<Task>& tasks, int threads, const AnalysisOptions& options,
    std::uint64_t inputSize,
    const std::function<void(std::size_t, ChainResult, std::shared_ptr<const Bytes>)>& done) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr firstFailure;
  auto work = [&] {
    CodecContext context;
    CodecContextScope bind(context);
    platform::CancelFlagScope cancel(options.Cancel);
    try {
      for (;;) {
        if (failed.load() || Cancelled(options)) {
          if (Cancelled(options)) throw platform::Cancelled{};
          return;
        }
        const std::size_t i = next.fetch_add(1);
        if (i >= tasks.size()) return;
        std::shared_ptr<const Bytes> output;
        ChainResult result = Measure(tasks[i], inputSize, options.RleMarker, output);
        std::lock_guard lock(mutex);
        done(i, std::move(result), std::move(output));
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!firstFailure) firstFailure = std::current_exception();
      failed.store(true);
    }
  };
  const int workers = std::max(1, std::min<int>(threads, static_cast<int>(tasks.size())));
  {
    std::vector<platform::Thread> pool(static_cast<std::size_t>(workers - 1));
    for (platform::Thread& t : pool) t.Start(work);
    work();
  }  // the pool's threads are joined here
  if (firstFailure) std::rethrow_exception(firstFailure);
}

bool Smaller(const ChainResult& a, const ChainResult& b) {
  if (a.RoundTrip != b.RoundTrip) return a.RoundTrip;
  if (a.OutputSize != b.OutputSize) return a.OutputSize < b.OutputSize;
  if (a.Digits.size() != b.Digits.size()) return a.Digits.size() < b.Digits.size();
  if (a.CompressSeconds != b.CompressSeconds) return a.CompressSeconds < b.CompressSeconds;
  return a.Digits < b.Digits;
}

}  // namespace

double ChainResult::SizePercent() const {
  return InputSize == 0 ? 0.0 : 100.0 * static_cast<double>(OutputSize) / InputSize;
}

double ChainResult::CompressMBps() const {
  return CompressSeconds <= 0 ? 0.0 : InputSize / 1e6 / CompressSeconds;
}

double ChainResult::DecompressMBps() const {
  return DecompressSeconds <= 0 ? 0.0 : InputSize / 1e6 / DecompressSeconds;
}

const char* CodecShortName(char digit) {
  const CodecEntry* codec = FindCodecByDigit(digit);
  return codec == nullptr ? "?" : codec->Name;
}

std::string ChainValue(const std::vector<char>& digits) {
  std::string out;
  for (char d : digits) {
    if (!out.empty()) out += ',';
    out += CodecShortName(d);
  }
  return out;
}

AnalysisReport AnalyseBytes(std::vector<std::uint8_t> input, const AnalysisOptions& options) {
  const Clock::time_point start = Clock::now();
  AnalysisReport report;
  report.FileSize = report.AnalysedSize = input.size();
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  report.Threads = options.Threads > 0 ? options.Threads : std::max(1, hardware);
  const int maxStages = std::clamp(options.MaxStages, 1, kMaxAnalysisStages);
  report.MaxStages = maxStages;
  const int perCodec = std::max(1, options.PrefixesPerCodec);

  std::vector<const CodecEntry*> codecs;
  for (const CodecEntry* c = CodecTable(); c->Digit; ++c) codecs.push_back(c);
  const auto codecCount = static_cast<int>(codecs.size());

  Prefix root;
  root.Output = std::make_shared<const Bytes>(std::move(input));
  std::vector<Prefix> frontier;
  std::vector<const Prefix*> from{&root};

  // The progress total: the candidates of every stage, of the later stages as many as can be
  // kept (PrefixesPerCodec per last codec), corrected as each stage's real number becomes known.
  std::vector<int> stageTasks(static_cast<std::size_t>(maxStages) + 1, 0);
  auto plan = [&](int stage, int tasks) {
    stageTasks[static_cast<std::size_t>(stage)] = tasks;
    for (int s = stage + 1; s <= maxStages; ++s) {
      stageTasks[static_cast<std::size_t>(s)] =
          std::min(codecCount * perCodec, stageTasks[static_cast<std::size_t>(s) - 1]) * codecCount;
    }
  };
  plan(1, codecCount);
  auto planned = [&] {
    int sum = 0;
    for (int t : stageTasks) sum += t;
    return std::max(1, sum);
  };
  int finished = 0;
  std::uint64_t smallest = report.AnalysedSize;  // the smallest result so far, or the input

  try {
    for (int stage = 1; stage <= maxStages && !from.empty(); ++stage) {
      std::vector<Task> tasks;
      for (const Prefix* p : from) {
        for (const CodecEntry* c : codecs) tasks.push_back({p, c});
      }
      const bool extendable = stage < maxStages;
      // For each last codec, the stage's smallest round-tripping chains that end in it: the
      // prefixes that may be extended. What a stage does depends mostly on the codec before it,
      // so a few prefixes per last codec keep the search wide (a size-neutral stage such as a
      // reordering one survives beside the smallest results) while bounding it.
      std::vector<std::vector<Prefix>> kept(static_cast<std::size_t>(codecCount));
      RunStage(tasks, report.Threads, options, report.AnalysedSize,
               [&](std::size_t i, ChainResult result, std::shared_ptr<const Bytes> output) {
                 ++finished;
                 if (options.Progress) {
                   options.Progress(std::min(1.0, static_cast<double>(finished) / planned()),
                                    ChainValue(result.Digits));
                 }
                 if (result.RoundTrip) smallest = std::min(smallest, result.OutputSize);
                 std::vector<Prefix>& slot = kept[i % static_cast<std::size_t>(codecCount)];
                 if (extendable && output) {
                   slot.push_back(Prefix{result.Digits, std::move(output), result.CompressSeconds,
                                         result.DecompressSeconds});
                   std::sort(slot.begin(), slot.end(), [](const Prefix& a, const Prefix& b) {
                     return a.Output->size() < b.Output->size();
                   });
                   if (static_cast<int>(slot.size()) > perCodec) slot.pop_back();  // frees it
                 }
                 report.Results.push_back(std::move(result));
               });
      if (!extendable) break;
      // Chains already far behind the smallest result are not extended.
      const double limit = options.FarBehind * static_cast<double>(smallest);
      std::vector<Prefix> next;
      for (std::vector<Prefix>& slot : kept) {
        for (Prefix& p : slot) {
          if (static_cast<double>(p.Output->size()) <= limit) next.push_back(std::move(p));
        }
      }
      kept.clear();
      // Every measured chain of this stage that is not extended counts as pruned.
      report.PrunedPrefixes += static_cast<int>(tasks.size()) - static_cast<int>(next.size());
      plan(stage + 1, static_cast<int>(next.size()) * codecCount);
      frontier = std::move(next);
      from.clear();
      for (const Prefix& p : frontier) from.push_back(&p);
      // The input of the first stage is needed no longer once it has been extended.
      if (stage == 1) root.Output.reset();
    }
  } catch (const platform::Cancelled&) {
    report.Status = AnalysisStatus::Cancelled;
    report.Message = "the analysis was stopped";
  }

  std::sort(report.Results.begin(), report.Results.end(), Smaller);
  report.Best = !report.Results.empty() && report.Results[0].RoundTrip ? 0 : -1;
  for (std::size_t i = 0; i < report.Results.size(); ++i) {
    const ChainResult& r = report.Results[i];
    if (!r.RoundTrip || r.Grows()) continue;
    if (report.FastestShrinking < 0 ||
        r.CompressSeconds < report.Results[report.FastestShrinking].CompressSeconds) {
      report.FastestShrinking = static_cast<int>(i);
    }
  }
  report.Seconds = SecondsSince(start);
  return report;
}

}  // namespace dc::analysis
