// datacompressie-bench: speed and ratio of every codec in the table beside memcpy, zlib, zstd
// and lz4 on fixed data sets, and the peak memory of the command-line program on a large file.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "bench/bench.h"
#include "platform/spool.h"

namespace dc::bench {
namespace {

#ifndef DC_BENCH_CLI
// The build can define this as the path of the command-line program. Left empty and without --cli,
// the peak run is reported as not measured.
#define DC_BENCH_CLI ""
#endif

constexpr int kMinRuns = 5;             // timed runs per row and direction, at least
constexpr int kMaxRuns = 15;            // and at most
constexpr double kTargetSeconds = 1.0;  // fast rows repeat until about this much timed work
// The peak must lie strictly below this, 16 MiB in the unit of ru_maxrss.
constexpr std::uint64_t kPeakLimitKiB = 16 * 1024;
const char* const kPeakChain = "rle,rle,rle";
// The memory for intermediate results in the peak run: short, so that the run must keep its
// memory flat by holding stages back and spilling, and the limit above says whether it does.
const char* const kPeakMemory = "8M";
// Rows are found by this text, so it has to equal what the zstd contender of level 1 returns from
// Name(). If the two drift apart, the comparison columns show "-".
const char* const kReference = "zstd -1";  // the speed columns' point of comparison

// Sizes are in bytes here, although --size and --big-size are given in MiB. Sizes, Chains, Repeat
// and Memory matter just for --whole-run, which in turn ignores the peak, clock, Only and Sets
// settings.
struct Options {
  fs::path DataDir = "bench-data";
  fs::path CorpusDir;  // default: DataDir/cantrbry
  fs::path Cli = DC_BENCH_CLI;
  std::uint64_t SetSize = 16 * kMiB;
  std::uint64_t BigSize = kGiB;
  bool Peak = true;
  bool Wall = false;
  std::string Only;  // comma-separated codec names to measure; empty: every codec
  std::string Sets;  // comma-separated data set names to measure; empty: every set
  bool WholeRun = false;
  std::string Sizes = "1G,5G";
  std::string Chains = "rle,lzw,huf,vbc,ftt,sw,bac,rle:vbc:bac,lzw:vbc:bac";
  int Repeat = 1;
  std::string Memory;
};

// True when `name` is one of the comma-separated names in `list` (case-insensitive).
bool Listed(const std::string& list, std::string name) {
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t start = 0;
  // With "rle,lzw" the items end at 3 and 7, and start then becomes 8, past the size of 7, which
  // ends the loop. Clamping find's result to the size handles the last item, which has no comma
  // after it. Spaces are not trimmed, so "rle, lzw" does not list lzw.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    std::string item = list.substr(start, end - start);
    for (auto& ch : item) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (item == name) return true;
    start = end + 1;
  }
  return false;
}

// Prints twice: once to learn the length, once into a string of that length. The attribute lets
// the compiler check arguments against the format as it does for printf.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second needs a copy of its own.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A formatting error gives a negative length, and the result is then an empty string.
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The extra byte is the string's own terminator, where vsnprintf writes its zero.
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: datacompressie-bench [--data DIR] [--corpus DIR] [--cli PATH]\n"
               "                            [--size MIB] [--big-size MIB] [--no-peak] [--wall]\n"
               "                            [--only CODECS] [--sets SETS]\n"
               "  --data DIR      folder for the generated data sets (default bench-data)\n"
               "  --corpus DIR    unpacked Canterbury corpus (default DIR/cantrbry)\n"
               "  --cli PATH      datacompressie-cli for the peak memory run\n"
               "  --size MIB      size of each generated data set (default 16)\n"
               "  --big-size MIB  size of the mixed file for the peak memory run (default 1024)\n"
               "  --no-peak       skip the peak memory run\n"
               "  --wall          time with the wall clock instead of the process's CPU time\n"
               "  --only CODECS   measure only these of our codecs, e.g. rle,lzw (the reference\n"
               "                  rows are always measured)\n"
               "  --sets SETS     measure only these data sets, e.g. text,exe\n"
               "  --whole-run     time whole runs of datacompressie-cli instead, beside zstd -1\n"
               "                  -T2, lz4 -1, gzip -1 and cp on generated mixed files, and\n"
               "                  the first chain of several stages through pipes\n"
               "  --sizes LIST    whole-run file sizes (default 1G,5G), e.g. --sizes 1G or 256M\n"
               "  --chains LIST   whole-run chains, stages joined by ':' (default every codec\n"
               "                  alone, then rle:vbc:bac,lzw:vbc:bac)\n"
               "  --repeat N      whole-run: rounds of the tools and every chain (default 1),\n"
               "                  then the median of each\n"
               "  --memory SIZE   whole-run: DATACOMPRESSIE_MEMORY for the program's runs\n");
}

// Returns no options on an unknown argument, a missing value or a bad size, and Main then prints
// the usage and returns 2. When an option is repeated, the last value wins.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value it returns. At the end of the line it returns null, the branch that
    // asked fails its test, and the argument falls through to the final else.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--no-peak") {
      o.Peak = false;
    } else if (a == "--wall") {
      o.Wall = true;
    } else if (a == "--whole-run") {
      o.WholeRun = true;
    } else if ((a == "--sizes" || a == "--chains" || a == "--memory") && (v = value()) != nullptr) {
      (a == "--sizes" ? o.Sizes : a == "--chains" ? o.Chains : o.Memory) = v;
    } else if (a == "--repeat" && (v = value()) != nullptr) {
      // Text that is not a number reads as 0 and becomes one round.
      o.Repeat = std::max(1, std::atoi(v));
    } else if ((a == "--only" || a == "--sets") && (v = value()) != nullptr) {
      (a == "--only" ? o.Only : o.Sets) = v;
    } else if ((a == "--data" || a == "--corpus" || a == "--cli" || a == "--size" ||
                a == "--big-size") &&
               (v = value()) != nullptr) {
      if (a == "--data") o.DataDir = v;
      if (a == "--corpus") o.CorpusDir = v;
      if (a == "--cli") o.Cli = v;
      if (a == "--size" || a == "--big-size") {
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(v, &end, 10);
        // The text has to be a number to its last character, so "16M" is refused, as is 0.
        if (!end || *end || mib == 0) return std::nullopt;
        (a == "--size" ? o.SetSize : o.BigSize) = mib * kMiB;
      }
    } else {
      return std::nullopt;
    }
  }
  // Done after the loop, so that the default follows --data wherever it stands on the command
  // line.
  if (o.CorpusDir.empty()) o.CorpusDir = o.DataDir / "cantrbry";
  return o;
}

std::string MiBText(double bytes) {
  return Format("%.1f MiB", bytes / static_cast<double>(kMiB));
}

std::string FirstLine(const std::string& text) {
  const auto end = text.find('\n');
  // Without a newline, end is npos and the whole text is returned.
  return text.substr(0, end);
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      // Skips the colon and the blank after it. The first match is enough, as the file repeats the
      // line for each processor.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Resident anonymous memory of this process now, from /proc/self/status.
double ResidentAnonymousBytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  double kib = 0;
  while (in >> key) {
    if (key == "RssAnon:") {
      in >> kib;
      break;
    }
    // Drops the rest of the line, so the next read starts at the next key. If RssAnon is not
    // found, the result stays 0.
    in.ignore(1 << 16, '\n');
  }
  return kib * 1024;
}

// ---------------------------------------------------------------------------------------------
// Data files.

fs::path MixedPath(const Options& o) {
  // PrepareDataFiles writes this file and MeasurePeak reads it. The size in its name keeps files
  // for different --big-size values apart.
  return o.DataDir / ("mixed-" + std::to_string(o.BigSize) + ".bin");
}

// Room that the peak memory run needs: its output and the temporary file of the stage before
// it may both be there at once, each a little larger than the input; plus a margin.
std::uint64_t PeakRunSpace(const Options& o) {
  // For 1 GiB this is 2 * (1024 + 16) + 256 = 2336 MiB.
  return 2 * (o.BigSize + o.BigSize / 64) + 256 * kMiB;
}

// Goes on after a failure, so one missing set does not cost the others. It runs twice: quietly in
// the child that makes the files, and later in this process to load them, where loud prints what
// was left out.
bool PrepareSets(const Options& o, std::vector<DataSet>& sets, bool loud) {
  bool ok = true;
  using Prepare = bool (*)(const fs::path&, std::uint64_t, DataSet&, std::string&);
  // This order is also the order of the blocks in the mixed file.
  for (Prepare prepare : {Prepare{PrepareText}, Prepare{PrepareExecutables}, Prepare{PrepareRandom},
                          Prepare{PrepareRuns}}) {
    DataSet set;
    std::string why;
    if (prepare(o.DataDir, o.SetSize, set, why)) {
      sets.push_back(std::move(set));
    } else {
      if (loud) std::printf("Data set %s left out: %s\n", set.Name.c_str(), why.c_str());
      ok = false;
    }
  }
  return ok;
}

// Writes every data file that is missing. Runs in a child process so that the buffers it
// needs never enlarge this process, whose resident size at the fork of the peak memory run
// becomes the floor of that measurement. Returns the message for the peak run when the
// mixed file could not be made.
std::string PrepareDataFiles(const Options& o) {
  // The child gets a copy of any text still buffered, which could then be printed by both
  // processes.
  std::fflush(stdout);
  std::fflush(stderr);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "cannot make a pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::vector<DataSet> sets;
    const bool allSets = PrepareSets(o, sets, false);
    std::string why;
    // The mixed file is built from all four sets. Without the peak run a failed set is no error
    // here, because the later loading reports it.
    if (o.Peak && !allSets) {
      why = "a data set for the mixed file could not be made";
    } else if (o.Peak) {
      const fs::path mixed = MixedPath(o);
      std::error_code ec;
      const bool made = fs::is_regular_file(mixed, ec) && fs::file_size(mixed, ec) == o.BigSize;
      // An existing mixed file already takes up its space, so it is not counted again. For 1 GiB
      // the need is 3360 MiB when the file must be made and 2336 MiB when it is there.
      const std::uint64_t need = (made ? 0 : o.BigSize) + PeakRunSpace(o);
      std::vector<const DataSet*> parts;
      for (const DataSet& s : sets) parts.push_back(&s);
      // PrepareMixedFile does not check the free space, so it has to be done before the call.
      if (FreeBytes(o.DataDir) < need) {
        why = "not enough free space in " + o.DataDir.string() + " (" +
              MiBText(static_cast<double>(FreeBytes(o.DataDir))) + " free, " +
              MiBText(static_cast<double>(need)) + " needed)";
      } else if (!PrepareMixedFile(mixed, o.BigSize, parts, why)) {
        why = "cannot make " + mixed.string() + ": " + why;
      }
    }
    // The text in the pipe is the child's whole answer, and an empty one means success.
    const ssize_t n = ::write(pipeFds[1], why.data(), why.size());
    (void)n;
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string why;
  char buffer[512];
  ssize_t got;
  // The read returns 0 once no write end is open. The parent therefore has to close its own copy
  // first, or this loop would wait for ever.
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    why.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that crashed may have sent nothing, which would look like success, so the exit status
  // is checked before the text is believed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the data preparation failed";
  return why;
}

// ---------------------------------------------------------------------------------------------
// Peak memory of the command-line program.

struct PeakReport {
  std::vector<std::string> Lines;
};

// Runs the program once on the mixed file and returns the report as lines of text. The command
// line is put in first, and each obstacle then adds one "Not measured" line and returns. No
// obstacle here stops the rest of the benchmark.
PeakReport MeasurePeak(const Options& o, const std::string& prepareFailure) {
  PeakReport r;
  const fs::path input = MixedPath(o);
  const std::string inputText =
      input.string() + " (" + MiBText(static_cast<double>(o.BigSize)) +
      ": blocks of text, exe, random and runs in turn, fresh random bytes each time)";
  r.Lines.push_back(
      Format("Command: DATACOMPRESSIE_MEMORY=%s datacompressie-cli compress "
             "--chain %s -o OUT IN, IN = %s",
             kPeakMemory, kPeakChain, inputText.c_str()));
  std::error_code ec;
  if (!o.Peak) {
    r.Lines.push_back("Not measured: --no-peak.");
    return r;
  }
  if (o.Cli.empty() || !fs::is_regular_file(o.Cli, ec) || ::access(o.Cli.c_str(), X_OK) != 0) {
    r.Lines.push_back("Not measured: datacompressie-cli is not built (looked for \"" +
                      o.Cli.string() + "\").");
    return r;
  }
  if (!prepareFailure.empty()) {
    r.Lines.push_back("Not measured: " + prepareFailure + ".");
    return r;
  }
  const fs::path output = o.DataDir / "mixed-out.bin";
  const fs::path temporary = output.string() + ".tmp";
  // Leftovers of a stopped run are deleted before the space check, so their room counts as free
  // and an old output cannot be taken for the new one.
  fs::remove(output, ec);
  fs::remove(temporary, ec);
  if (FreeBytes(o.DataDir) < PeakRunSpace(o)) {
    r.Lines.push_back("Not measured: not enough free space in " + o.DataDir.string() + ".");
    return r;
  }
  std::string why;
  // Reads the input through beforehand, so that the measured wall time depends less on the speed
  // of the disk.
  if (!TouchFile(input, why)) {
    r.Lines.push_back("Not measured: " + why + ".");
    return r;
  }
  // Taken just before the fork, because the pages held at that moment are what the child's peak
  // starts from.
  const double floorBytes = ResidentAnonymousBytes();
  ::setenv("DATACOMPRESSIE_MEMORY", kPeakMemory, 1);
  // The child inherits the environment through execv. The variable is set just around this call,
  // so later work in this process does not see it.
  const ChildRun run = RunChild(
      {o.Cli.string(), "compress", "--chain", kPeakChain, "-o", output.string(), input.string()});
  ::unsetenv("DATACOMPRESSIE_MEMORY");
  // The size has to be read before the file is deleted. A missing output gives 0.
  std::uint64_t outSize = fs::file_size(output, ec);
  if (ec) outSize = 0;
  fs::remove(output, ec);
  fs::remove(temporary, ec);
  if (!run.Started) {
    r.Lines.push_back("Not measured: " + run.Error + ".");
    return r;
  }
  const bool exitOk = run.ExitCode == 0;
  const bool withinLimit = run.MaxRssKiB < static_cast<long>(kPeakLimitKiB);
  // Speed uses 10^6 bytes, unlike the MiB figures beside it: 1 GiB in 2 seconds is 1073.7 / 2,
  // about 537 MB/s. MaxRssKiB is turned into bytes because MiBText expects them.
  r.Lines.push_back(Format(
      "Peak resident memory (wait4 ru_maxrss): %s; limit %s: %s. Wall time %.2f s (%.0f MB/s of "
      "input), CPU time %.2f s. Output %llu bytes (deleted).",
      MiBText(static_cast<double>(run.MaxRssKiB) * 1024).c_str(),
      MiBText(static_cast<double>(kPeakLimitKiB) * 1024).c_str(), withinLimit ? "met" : "NOT MET",
      run.Seconds, static_cast<double>(o.BigSize) / 1e6 / run.Seconds, run.CpuSeconds,
      static_cast<unsigned long long>(outSize)));
  if (exitOk) {
    // Output holds standard output and error together, so this is the first line of either.
    r.Lines.push_back("It printed: " + FirstLine(run.Output));
  } else {
    r.Lines.push_back(
        Format("*** The run FAILED (exit %d, signal %d): ", run.ExitCode, run.Signal) +
        FirstLine(run.Output));
  }
  r.Lines.push_back(
      Format("(Measured before the data sets are loaded: Linux counts the parent's anonymous "
             "pages in the child's peak until exec, and this process held %s of them at the "
             "fork.)",
             MiBText(floorBytes).c_str()));
  return r;
}

// ---------------------------------------------------------------------------------------------
// Speed and ratio.

struct Row {
  std::string Set;
  std::string Codec;
  std::uint64_t InBytes = 0;
  std::uint64_t OutBytes = 0;
  std::vector<double> CompressSeconds;  // one total per timed pass over the set
  std::vector<double> DecompressSeconds;
  std::string Failure;  // empty when every run round-tripped
};

// Takes a copy because it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2 gives
// 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Divides the original size by the median pass, in both directions. A 16 MiB set with a median of
// 0.02 s gives 16.78 / 0.02, about 839 MB/s. A row cut short by a failure has too few passes and
// gets no speed, so no figure rests on a handful of runs.
std::optional<double> Speed(const Row& row, bool compress) {
  const auto& seconds = compress ? row.CompressSeconds : row.DecompressSeconds;
  if (seconds.size() < static_cast<std::size_t>(kMinRuns)) return std::nullopt;
  const double median = Median(seconds);
  if (median <= 0) return std::nullopt;
  return static_cast<double>(row.InBytes) / 1e6 / median;
}

// Picks enough passes to fill kTargetSeconds, within the limits. A warm-up of 0.1 s gives 10
// passes, 0.03 s gives 34 cut to 15, and 2 s gives 1 raised to 5. A warm-up too short for the
// clock gets the maximum.
int RunsFor(double warmUpSeconds) {
  if (warmUpSeconds <= 0) return kMaxRuns;
  const double runs = std::ceil(kTargetSeconds / warmUpSeconds);
  return static_cast<int>(std::clamp(runs, double{kMinRuns}, double{kMaxRuns}));
}

// Index of the first byte where the two differ, or -1 when they are equal.
long long FirstDifference(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  // With equal beginnings the lengths decide: "abc" against "abcd" gives 3, the first place that
  // one of them lacks.
  if (std::memcmp(a.data(), b.data(), n) == 0) {
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
  }
  // Needs no bound, since memcmp has shown that a difference lies before n.
  std::size_t i = 0;
  while (a[i] == b[i]) ++i;
  return static_cast<long long>(i);
}

// Works in three steps: a warm-up that proves the round trip, then timed compressions, then timed
// decompressions. The first failure ends the row. The warm-up's packed bytes serve as the
// yardstick for the compressions and as input for the decompressions.
Row Measure(Contender& c, const DataSet& set) {
  Row row;
  row.Set = set.Name;
  row.Codec = c.Name();
  row.InBytes = set.TotalSize();
  // Reports to stderr at once and returns the row as filled so far, which the callers below hand
  // straight back. The text is kept in Failure for the table and the closing list.
  auto fail = [&](std::size_t file, const std::string& what) {
    row.Failure = set.FileNames[file] + ": " + what;
    std::fprintf(stderr, "\n*** ROUND TRIP FAILED: %s on %s, %s\n", row.Codec.c_str(),
                 set.Name.c_str(), row.Failure.c_str());
    return row;
  };
  const std::size_t files = set.Files.size();

  // Warm-up: compress, keep the output, decode it and compare with the input.
  std::vector<Bytes> packed(files);
  double warmCompress = 0, warmDecompress = 0;
  for (std::size_t i = 0; i < files; ++i) {
    // The packed size is not known yet, so the expected output is passed empty.
    const Timed t = c.Compress(set.Files[i], {});
    if (!t.Error.empty()) return fail(i, "compress: " + t.Error);
    // Copied because a contender reuses its output buffer, and the next call would write over the
    // bytes.
    packed[i].assign(t.Output.begin(), t.Output.end());
    row.OutBytes += packed[i].size();
    warmCompress += t.Seconds;
  }
  for (std::size_t i = 0; i < files; ++i) {
    // The original is passed along so that the contender can size its output before its clock
    // starts.
    const Timed t = c.Decompress(packed[i], set.Files[i]);
    if (!t.Error.empty()) return fail(i, "decompress: " + t.Error);
    const long long at = FirstDifference(t.Output, set.Files[i]);
    if (at >= 0) {
      return fail(i, Format("decoded %zu bytes of %zu, differing from the input at byte %lld",
                            t.Output.size(), set.Files[i].size(), at));
    }
    warmDecompress += t.Seconds;
  }

  // Timed passes, each one verified: a compression must give the warm-up's verified output
  // again, a decompression the input.
  const int compressRuns = RunsFor(warmCompress);
  for (int r = 0; r < compressRuns; ++r) {
    double total = 0;
    for (std::size_t i = 0; i < files; ++i) {
      // Passing the known output lets the contender prepare its buffer untimed. It also means that
      // compression has to be deterministic, since any change from the warm-up's bytes fails the
      // row.
      const Timed t = c.Compress(set.Files[i], packed[i]);
      if (!t.Error.empty()) return fail(i, "compress: " + t.Error);
      const long long at = FirstDifference(t.Output, packed[i]);
      if (at >= 0) {
        return fail(i, Format("timed compression %d gave %zu bytes, differing from the "
                              "verified %zu at byte %lld",
                              r + 1, t.Output.size(), packed[i].size(), at));
      }
      total += t.Seconds;
    }
    // Stores one sum per pass, so the median compares whole passes even when the set has many
    // small files.
    row.CompressSeconds.push_back(total);
  }
  const int decompressRuns = RunsFor(warmDecompress);
  for (int r = 0; r < decompressRuns; ++r) {
    double total = 0;
    for (std::size_t i = 0; i < files; ++i) {
      const Timed t = c.Decompress(packed[i], set.Files[i]);
      if (!t.Error.empty()) return fail(i, "decompress: " + t.Error);
      const long long at = FirstDifference(t.Output, set.Files[i]);
      if (at >= 0) {
        return fail(i, Format("timed decompression %d gave %zu bytes of %zu, differing from "
                              "the input at byte %lld",
                              r + 1, t.Output.size(), set.Files[i].size(), at));
      }
      total += t.Seconds;
    }
    row.DecompressSeconds.push_back(total);
  }
  return row;
}

// Matches both names exactly and returns null when there is no such row. The pointer leads into
// rows and would dangle if rows grew, so it is called after the measuring is over.
const Row* FindRow(const std::vector<Row>& rows, const std::string& set, const std::string& codec) {
  for (const Row& r : rows) {
    if (r.Set == set && r.Codec == codec) return &r;
  }
  return nullptr;
}

std::string SpeedText(std::optional<double> speed) {
  return speed ? Format("%.1f", *speed) : "-";
}

// Shows how many times the reference's speed this is: 250 against 200 MB/s gives "1.25x". A
// missing speed on either side gives "-".
std::string VersusText(std::optional<double> speed, std::optional<double> reference) {
  if (!speed || !reference || *reference <= 0) return "-";
  return Format("%.2fx", *speed / *reference);
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf(
      "| Data | Codec | Compress MB/s | vs %s | Decompress MB/s | vs %s | Out/In | Out bytes "
      "| In bytes | Runs C/D | Round trip |\n",
      kReference, kReference);
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const Row& row : rows) {
    // The reference is looked up in the same data set as the row. The reference's own row
    // therefore shows 1.00x in both directions.
    const Row* ref = FindRow(rows, row.Set, kReference);
    const auto c = Speed(row, true), d = Speed(row, false);
    const auto refC = ref ? Speed(*ref, true) : std::nullopt;
    const auto refD = ref ? Speed(*ref, false) : std::nullopt;
    // Compressed size over original size, so 4 MiB from 16 MiB is 25.00% and lower is better. A
    // row that failed before any output shows "-".
    const std::string ratio = row.OutBytes > 0 && row.InBytes > 0
                                  ? Format("%.2f%%", 100.0 * static_cast<double>(row.OutBytes) /
                                                         static_cast<double>(row.InBytes))
                                  : "-";
    // The strings built in this call live until it returns, which is what keeps their c_str
    // pointers valid. A row without a failure prints "ok".
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %llu | %llu | %zu/%zu | %s |\n",
                row.Set.c_str(), row.Codec.c_str(), SpeedText(c).c_str(),
                VersusText(c, refC).c_str(), SpeedText(d).c_str(), VersusText(d, refD).c_str(),
                ratio.c_str(), static_cast<unsigned long long>(row.OutBytes),
                static_cast<unsigned long long>(row.InBytes), row.CompressSeconds.size(),
                row.DecompressSeconds.size(),
                row.Failure.empty() ? "ok" : ("**FAILED**: " + row.Failure).c_str());
  }
}

// The floor for RLE: both of its directions at least as fast as zstd -1 compresses.
void PrintRleFloor(const std::vector<Row>& rows) {
  bool any = false;
  for (const char* set : {"text", "exe"}) {
    // Codec names from the table are put in upper case by Name(), so the search has to use that
    // form.
    const Row* rle = FindRow(rows, set, "RLE");
    const Row* ref = FindRow(rows, set, kReference);
    if (!rle || !ref) continue;
    // The heading waits for the first set that has both rows. With --only or --sets there may be
    // none, and then nothing is printed.
    if (!any) std::printf("\nRLE beside %s compression on the same input:\n", kReference);
    any = true;
    const auto c = Speed(*rle, true), d = Speed(*rle, false), z = Speed(*ref, true);
    // Decompression is also held against the reference's compression speed. A speed that is
    // missing counts as not met.
    const bool met = c && d && z && *c >= *z && *d >= *z;
    std::printf("- %s: RLE compress %s MB/s, decompress %s MB/s; %s compress %s MB/s: %s\n", set,
                SpeedText(c).c_str(), SpeedText(d).c_str(), kReference, SpeedText(z).c_str(),
                met ? "both at least as fast" : "NOT both as fast");
  }
}

// Returns 0 when every row round-tripped, 1 when one failed, 2 for bad arguments and 3 when the
// data folder cannot be made. The --whole-run mode branches off early and returns the result of
// WholeRunMain.
int Main(int argc, char** argv) {
  const auto options = ParseOptions(argc, argv);
  if (!options) {
    Usage(stderr);
    return 2;
  }
  const Options& o = *options;
  if (o.WholeRun) {
    WholeRunOptions w;
    w.DataDir = o.DataDir;
    w.Cli = o.Cli;
    w.Repeat = o.Repeat;
    w.Memory = o.Memory;
    std::size_t start = 0;
    // Steps through the list as Listed does, but stops at the end of the text, so a trailing comma
    // adds no empty item.
    while (start < o.Sizes.size()) {
      const std::size_t end = std::min(o.Sizes.find(',', start), o.Sizes.size());
      const auto bytes = platform::ParseByteSize(o.Sizes.substr(start, end - start));
      // One bad entry refuses the whole list, and the message shows the list as it was given.
      if (!bytes || *bytes == 0) {
        std::fprintf(stderr, "datacompressie-bench: not a size: %s\n", o.Sizes.c_str());
        return 2;
      }
      w.Sizes.push_back(*bytes);
      start = end + 1;
    }
    start = 0;
    while (start < o.Chains.size()) {
      const std::size_t end = std::min(o.Chains.find(',', start), o.Chains.size());
      std::string chain = o.Chains.substr(start, end - start);
      // Commas already separate the chains in the list, so stages are joined by colons there. Here
      // "rle:vbc:bac" becomes "rle,vbc,bac", the form that --chain takes.
      std::replace(chain.begin(), chain.end(), ':', ',');
      w.Chains.push_back(chain);
      start = end + 1;
    }
    std::error_code ec;
    fs::create_directories(o.DataDir, ec);
    return WholeRunMain(w);
  }
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::create_directories(o.DataDir, ec);
  if (ec) {
    std::fprintf(stderr, "datacompressie-bench: cannot make %s: %s\n", o.DataDir.c_str(),
                 ec.message().c_str());
    return 3;
  }
  // Line buffering sends each line out as it is finished, even into a file or a pipe. It has to be
  // set before the first print to stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Both ends of a timing must come from the same clock, so the choice is made before anything is
  // measured.
  UseClock(o.Wall ? ClockKind::Wall : ClockKind::ProcessCpu);

  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::printf("# datacompressie benchmark, %s\n\n", date);
  std::printf("- Machine: %s, %ld cores online, load average at start %s\n", CpuModel().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  std::printf("- Built with g++ %s%s; %s\n", __VERSION__,
#ifdef NDEBUG
              ", optimised without assertions",
#else
              ", WITH ASSERTIONS (not a release build)",
#endif
              LibraryVersions().c_str());

  // Data files first, and the peak memory run while this process is still small.
  std::fprintf(stderr, "preparing the data files in %s ...\n", o.DataDir.c_str());
  const std::string prepareFailure = PrepareDataFiles(o);
  if (o.Peak) std::fprintf(stderr, "running datacompressie-cli for its peak memory ...\n");
  // The report is kept and printed after the tables, although the run itself has to come first.
  const PeakReport peak = MeasurePeak(o, prepareFailure);

  std::vector<DataSet> sets;
  {
    DataSet corpus;
    std::string why;
    // A missing corpus costs its own rows and nothing else. When it loads, it comes first in the
    // tables.
    if (LoadCorpus(o.CorpusDir, corpus, why)) {
      sets.push_back(std::move(corpus));
    } else {
      std::printf("- Data set canterbury left out: %s\n", why.c_str());
    }
  }
  // The files now exist unless their making failed, so this call mostly reads them into memory. A
  // set that could not be made is tried once more here, and a second failure is printed.
  PrepareSets(o, sets, true);

  std::printf(
      "- Speeds are MB/s (10^6 bytes per second) of the ORIGINAL size in both directions: the "
      "median of %d to %d timed passes over a data set after one untimed warm-up pass (fast "
      "rows get more passes). Clock: %s.\n",
      kMinRuns, kMaxRuns,
      o.Wall ? "wall time"
             : "the benchmark process's CPU time (user and system, of all its threads: a "
               "codec's own worker threads count), so that other work on the machine does not "
               "count; --wall for the wall clock");
  std::printf(
      "- Our codecs (upper-case names) run through CompressStream/DecompressStream between "
      "in-memory byte streams, as the pipeline runs them. Not timed: loading the files into "
      "memory, building the input stream from the bytes, sizing the output stream. Timed: the "
      "codec call with its reads and writes through the streams' 64 KiB buffers and the final "
      "flush.\n");
  std::printf(
      "- memcpy, zlib -1 (compress2/uncompress), zstd -1 (ZSTD_compressCCtx/"
      "ZSTD_decompressDCtx, contexts made once) and lz4 (LZ4_compress_default/"
      "LZ4_decompress_safe): one call between buffers sized before the clock starts.\n");
  std::printf(
      "- Every timed pass is verified outside the clock: a compression must reproduce the "
      "warm-up's output, which was decoded back to the input; a decompression must reproduce "
      "the input. Out/In = compressed size / original size.\n");
  std::printf("- Data sets:\n");
  for (const DataSet& s : sets) {
    std::printf("  - %s: %s\n", s.Name.c_str(), s.Description.c_str());
  }
  std::printf("\n");

  // This order is the order of the rows within each data set. The four library contenders are
  // added whatever --only says, which keeps the reference row available.
  std::vector<std::unique_ptr<Contender>> contenders;
  contenders.push_back(MakeMemcpy());
  contenders.push_back(MakeZstd(1));
  contenders.push_back(MakeZlib(1));
  contenders.push_back(MakeLz4());
  for (auto& c : MakeTableCodecs()) {
    if (options->Only.empty() || Listed(options->Only, c->Name()))
      contenders.push_back(std::move(c));
  }

  std::vector<Row> rows;
  for (const DataSet& set : sets) {
    // The filter works here and not at the preparation, because the mixed file needs all four
    // generated sets. A name that matches no set simply selects nothing.
    if (!options->Sets.empty() && !Listed(options->Sets, set.Name)) continue;
    for (auto& c : contenders) {
      std::fprintf(stderr, "measuring %-8s on %-10s ...", c->Name().c_str(), set.Name.c_str());
      const auto t0 = std::chrono::steady_clock::now();
      // The same contender object serves one set after another and keeps its buffers, so Measure
      // warms it up anew for each set.
      rows.push_back(Measure(*c, set));
      std::fprintf(stderr, " %.1f s\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }

  PrintTable(rows);
  PrintRleFloor(rows);

  std::printf("\nPeak memory of the command-line program:\n");
  for (const std::string& line : peak.Lines) std::printf("- %s\n", line.c_str());

  // The exit code depends on round trips alone. A peak above the limit or a failed peak run shows
  // in the report but does not change it.
  int failures = 0;
  for (const Row& row : rows) failures += row.Failure.empty() ? 0 : 1;
  std::printf("\n");
  if (failures) {
    std::printf("*** %d row(s) FAILED their round trip:\n", failures);
    for (const Row& row : rows) {
      if (!row.Failure.empty()) {
        std::printf("***   %s on %s: %s\n", row.Codec.c_str(), row.Set.c_str(),
                    row.Failure.c_str());
      }
    }
  } else {
    std::printf("Every timed run round-tripped.\n");
  }
  std::printf("Benchmark time %.0f s; load average at the end %s.\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              LoadAverage().c_str());
  return failures ? 1 : 0;
}

}  // namespace
}  // namespace dc::bench

int main(int argc, char** argv) {
  return dc::bench::Main(argc, argv);
}
