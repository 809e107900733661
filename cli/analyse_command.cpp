// The `analyse` command: measures every codec and short chain on a file and prints the table,
// sorted by size, with the suggested chain as a ready --chain value; or lists a container's
// layers. --json prints the same as one JSON object. Progress goes to standard error when it is
// a terminal.
#include "cli/analyse_command.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "pipeline/container.h"
#include "platform/descriptor.h"
#include "platform/signals.h"

namespace dc::cli {
namespace {

using namespace dc::analysis;

// 0 for a finished run, 2 for a bad command line or a refused file, 3 for failed reading or
// writing. 130 is the shell's convention for a program ended by an interrupt: 128 plus SIGINT's
// number, 2.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitIo = 3;
constexpr int kExitInterrupted = 130;

// Shared by the interrupt handling and the running analysis, which gets its address in
// options.Cancel. It has static storage, so the address stays valid whenever a signal arrives.
std::atomic<bool> gStop{false};
// A signal handler may touch an atomic only when it is lock-free, so a platform where it is not
// fails to build.
static_assert(std::atomic<bool>::is_always_lock_free);

// Goes to standard output for --help, and to standard error after the message when an option is
// unknown or the file is left out.
const char* kUsage =
    "Usage: datacompressie-cli analyse [--json] [--stages N] FILE\n"
    "\n"
    "Compresses FILE (or, for a file over 2 MiB, an evenly spread sample of 2 MiB) with every\n"
    "codec and with chains of up to N stages (1 to 3, default 3), checks that each result\n"
    "decodes back to its input, and prints a table sorted by size: the chain, its size as a\n"
    "percentage of the input, and compression and decompression speed in MB/s of the input.\n"
    "Chains that grow the data are marked. The last line gives the chain that makes FILE\n"
    "smallest as a --chain value for the compress command.\n"
    "For a compressed FILE it lists the layers instead: codec, stored size, decoded size.\n"
    "\n"
    "  --json       print the result as one JSON object\n"
    "  --stages N   try chains of at most N stages\n";

void PrintFailure(const std::string& text) {
  std::fprintf(stderr, "datacompressie-cli: %s\n", text.c_str());
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // Room for the six characters of one escape and the closing null.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Fixed notation without an exponent: Number(12.34, 1) gives 12.3. The decimal point follows the C
// locale, and the JSON output needs it to be a point.
std::string Number(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The progress line on standard error, redrawn at most ten times a second.
class ProgressLine {
 public:
  explicit ProgressLine(bool draw) : draw_(draw) {}
  // Can be called from several threads at once. draw_ is const and so is read without the lock;
  // the time check and the write are done under it, so two lines cannot mix.
  void Show(double fraction, const std::string& chain) {
    if (!draw_) return;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once, because shown_ is still false and last_ holds no time yet.
    // Later calls within 100 ms of the last drawing are dropped, not queued, so the last fraction
    // reported may not appear.
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    // The carriage return puts the new text over the old, and padding the chain to 16 columns
    // wipes the rest of a longer one. The percentage is cut, not rounded: 0.999 shows as 99%.
    std::fprintf(stderr, "\ranalyse: %3d%%  %-16s", static_cast<int>(fraction * 100),
                 chain.c_str());
    std::fflush(stderr);
  }
  // Writes nothing when no line was drawn, so redirected error output gets no stray blanks. The 40
  // spaces cover the 31 columns that Show fills with a chain of up to 16 characters. Resetting
  // shown_ lets a later Show draw at once.
  void Clear() {
    std::lock_guard lock(mutex_);
    if (!shown_) return;
    std::fprintf(stderr, "\r%40s\r", "");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  const bool draw_;
  std::mutex mutex_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Expects a report whose status is Done. Rows keep the order of r.Results; nothing is sorted here.
std::string TableText(const AnalysisReport& r, const std::string& file) {
  std::string out;
  out += "file:     " + file + "\n";
  out += "analysed: " + r.SampleText() + "\n";
  out += "searched: " + std::to_string(r.Results.size()) + " codecs and chains of up to " +
         std::to_string(r.MaxStages) + " stages; " + std::to_string(r.PrunedPrefixes) +
         " not extended (far behind the smallest, or not among the two smallest of their " +
         "length that end in the same codec); " + std::to_string(r.Threads) + " threads, " +
         Number(r.Seconds, 2) + " s\n\n";
  char line[160];
  std::snprintf(line, sizeof line, "%-16s %9s %14s %16s\n", "chain", "size %", "compress MB/s",
                "decompress MB/s");
  out += line;
  for (const ChainResult& c : r.Results) {
    std::string mark;
    // A failed round trip outranks growth: a chain that fails and also grows is marked only as
    // failed.
    if (!c.RoundTrip) {
      mark = "  FAILED: " + c.Failure;
    } else if (c.Grows()) {
      mark = "  grows";
    }
    // The widths match those of the heading above; change them together. The mark is added to the
    // string afterwards, so a long failure text is not cut at the size of this buffer.
    std::snprintf(line, sizeof line, "%-16s %9.2f %14.1f %16.1f", ChainValue(c.Digits).c_str(),
                  c.SizePercent(), c.CompressMBps(), c.DecompressMBps());
    out += line + mark + "\n";
  }
  out += "\n";
  // Best is an index, negative when there is none, so it is tested before it is used. A best chain
  // that still grows the data is not suggested.
  if (r.Best >= 0 && !r.Results[r.Best].Grows()) {
    const ChainResult& best = r.Results[r.Best];
    out += "smallest:             " + ChainValue(best.Digits) + " (" +
           Number(best.SizePercent(), 2) + " %)\n";
    // A separate index with its own negative value for none; the line is left out then.
    if (r.FastestShrinking >= 0) {
      const ChainResult& fast = r.Results[r.FastestShrinking];
      out += "fastest that shrinks: " + ChainValue(fast.Digits) + " (" +
             Number(fast.SizePercent(), 2) + " %, " + Number(fast.CompressMBps(), 1) + " MB/s)\n";
    }
    out += "suggested: --chain " + ChainValue(best.Digits) + "\n";
  } else {
    out += "every chain tried grows this file: leave it as it is\n";
    out += "suggested: none\n";
  }
  return out;
}

// The "failure" member is there only when "round_trip" is false, so a reader should test that
// first.
std::string JsonChain(const ChainResult& c) {
  return "{\"chain\": " + JsonString(ChainValue(c.Digits)) +
         ", \"stages\": " + std::to_string(c.Stages()) +
         ", \"size_bytes\": " + std::to_string(c.OutputSize) +
         ", \"size_percent\": " + Number(c.SizePercent(), 3) +
         ", \"compress_mb_per_s\": " + Number(c.CompressMBps(), 2) +
         ", \"decompress_mb_per_s\": " + Number(c.DecompressMBps(), 2) +
         ", \"grows\": " + (c.Grows() ? "true" : "false") +
         ", \"round_trip\": " + (c.RoundTrip ? "true" : "false") +
         (c.RoundTrip ? std::string() : ", \"failure\": " + JsonString(c.Failure)) + "}";
}

// "kind" is "plain" here and "container" in LayersJson, which tells a reader of the output which
// of the two sets of members follows.
std::string JsonText(const AnalysisReport& r, const std::string& file) {
  std::string out = "{\n  \"file\": " + JsonString(file) + ",\n  \"kind\": \"plain\"" +
                    ",\n  \"file_size\": " + std::to_string(r.FileSize) +
                    ",\n  \"analysed_bytes\": " + std::to_string(r.AnalysedSize) +
                    ",\n  \"sampled\": " + (r.Sampled ? "true" : "false") +
                    ",\n  \"sample\": " + JsonString(r.SampleText()) +
                    ",\n  \"not_extended\": " + std::to_string(r.PrunedPrefixes) +
                    ",\n  \"threads\": " + std::to_string(r.Threads) +
                    ",\n  \"seconds\": " + Number(r.Seconds, 3) + ",\n  \"results\": [";
  for (std::size_t i = 0; i < r.Results.size(); ++i) {
    // The comma goes before each element except the first, so no trailing comma is left and an
    // empty list is still valid JSON.
    out += (i ? ",\n    " : "\n    ") + JsonChain(r.Results[i]);
  }
  out += "\n  ]";
  // The same test as in TableText. It decides three members together: when "every_chain_grows" is
  // true, "best" and "suggested_chain" are both null. "fastest_shrinking" depends on its own
  // index.
  const bool shrinks = r.Best >= 0 && !r.Results[r.Best].Grows();
  out += ",\n  \"every_chain_grows\": ";
  out += shrinks ? "false" : "true";
  out += ",\n  \"best\": " + (shrinks ? JsonString(ChainValue(r.Results[r.Best].Digits)) : "null");
  out += ",\n  \"fastest_shrinking\": " +
         (r.FastestShrinking >= 0 ? JsonString(ChainValue(r.Results[r.FastestShrinking].Digits))
                                  : std::string("null"));
  out += ",\n  \"suggested_chain\": " +
         (shrinks ? JsonString(ChainValue(r.Results[r.Best].Digits)) : std::string("null"));
  return out + "\n}\n";
}

// When the listing did not reach the end, the count is only a lower bound: two layers then read "a
// container of at least 2 layers".
std::string LayersText(const LayerReport& r, const std::string& file) {
  std::string out = "file:   " + file + "\n";
  out += std::string("kind:   a container of ") + (r.Complete ? "" : "at least ") +
         std::to_string(r.Layers.size()) + " layer" + (r.Layers.size() == 1 ? "" : "s") +
         ", unpacked in memory\n\n";
  char line[128];
  std::snprintf(line, sizeof line, "%-6s %-6s %14s %14s\n", "layer", "codec", "stored bytes",
                "decoded bytes");
  out += line;
  for (std::size_t i = 0; i < r.Layers.size(); ++i) {
    const Layer& l = r.Layers[i];
    // The casts make the arguments fit %llu whatever integer type the sizes have. Layers are
    // numbered from 1, the index from 0.
    std::snprintf(line, sizeof line, "%-6zu %-6s %14llu %14llu\n", i + 1, CodecShortName(l.Digit),
                  static_cast<unsigned long long>(l.StoredSize),
                  static_cast<unsigned long long>(l.DecodedSize));
    out += line;
  }
  if (!r.Message.empty()) out += "\nnote:   " + r.Message + "\n";
  return out;
}

// "note" is written even when the message is empty, where the text form leaves the line out.
// Layers carry no number; their place in the array gives it.
std::string LayersJson(const LayerReport& r, const std::string& file) {
  std::string out = "{\n  \"file\": " + JsonString(file) + ",\n  \"kind\": \"container\"" +
                    ",\n  \"file_size\": " + std::to_string(r.FileSize) + ",\n  \"layers\": [";
  for (std::size_t i = 0; i < r.Layers.size(); ++i) {
    const Layer& l = r.Layers[i];
    out += std::string(i ? ",\n    " : "\n    ") +
           "{\"codec\": " + JsonString(CodecShortName(l.Digit)) +
           ", \"stored_bytes\": " + std::to_string(l.StoredSize) +
           ", \"decoded_bytes\": " + std::to_string(l.DecodedSize) + "}";
  }
  out += "\n  ],\n  \"damaged\": ";
  out += r.Damaged ? "true" : "false";
  out += ",\n  \"note\": " + JsonString(r.Message) + "\n}\n";
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a status is added. A value outside the listed ones ends as an input or output failure.
int ExitCode(AnalysisStatus status) {
  switch (status) {
    case AnalysisStatus::Done:
      return kExitOk;
    case AnalysisStatus::Refused:
      return kExitUsage;
    case AnalysisStatus::IoFailed:
      return kExitIo;
    case AnalysisStatus::Cancelled:
      return kExitInterrupted;
  }
  return kExitIo;
}

// fputs may only fill the buffer, so a full disk or closed output can first show at the flush.
// Both are tested, or the command could report success for output that was lost.
bool WriteOut(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    PrintFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// Options may stand before or after the file, and a repeated --stages takes the last value.
// Arguments are handled from left to right, so --help wins over what follows it but not over an
// error before it.
int RunAnalyseCommand(int argc, char** argv) {
  bool json = false;
  int stages = kMaxAnalysisStages;
  std::string file;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      return std::fputs(kUsage, stdout) >= 0 && std::fflush(stdout) == 0 ? kExitOk : kExitIo;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--stages") {
      // A missing value becomes an empty string, which the length test below refuses along with
      // "10" and "03".
      const std::string n = i + 1 < argc ? argv[++i] : "";
      // Reads one digit only, which works as long as kMaxAnalysisStages is at most 9.
      if (n.size() != 1 || n[0] < '1' || n[0] > '0' + kMaxAnalysisStages) {
        PrintFailure("--stages takes a number from 1 to " + std::to_string(kMaxAnalysisStages));
        return kExitUsage;
      }
      stages = n[0] - '0';
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      PrintFailure("analyse: unknown option '" + arg + "'\n" + kUsage);
      return kExitUsage;
    } else {
      // The argument after "--" is taken as the file even if it begins with a dash. Arguments
      // after that one are read as options again.
      if (arg == "--") {
        if (i + 1 >= argc) break;
        ++i;
      }
      if (!file.empty()) {
        PrintFailure("analyse takes one file");
        return kExitUsage;
      }
      // Taken from argv[i] and not from arg, because i may have moved past a "--".
      file = argv[i];
    }
  }
  if (file.empty()) {
    PrintFailure(std::string("analyse needs a file\n") + kUsage);
    return kExitUsage;
  }

  // Set up before any work starts, so that an interrupt during it can reach the analysis through
  // gStop and end as exit code 130.
  platform::SetFlagOnInterrupt(gStop);

  ProgressLine progress(platform::IsTerminal(platform::kStandardError));
  AnalysisOptions options;
  options.MaxStages = stages;
  options.Cancel = &gStop;
  // Captures progress by reference, so progress is declared before options and outlives it.
  options.Progress = [&progress](double fraction, const std::string& chain) {
    progress.Show(fraction, chain);
  };

  const std::filesystem::path path(file);
  if (PeekContainer(path) != ContainerKind::Plain) {
    const LayerReport layers = ListLayers(path, options);
    if (layers.Status != AnalysisStatus::Done) {
      PrintFailure(layers.Message);
      return ExitCode(layers.Status);
    }
    return WriteOut(json ? LayersJson(layers, file) : LayersText(layers, file)) ? kExitOk : kExitIo;
  }
  const AnalysisReport report = AnalyseFile(path, options);
  // Comes before either kind of output, so that an error message or the table does not start
  // behind the progress text.
  progress.Clear();
  if (report.Status != AnalysisStatus::Done) {
    PrintFailure(report.Message);
    return ExitCode(report.Status);
  }
  return WriteOut(json ? JsonText(report, file) : TableText(report, file)) ? kExitOk : kExitIo;
}

}  // namespace dc::cli
