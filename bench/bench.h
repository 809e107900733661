// Benchmark internals shared by its sources: the data sets, the contenders and the child
// process measurement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dc::bench {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

// One data set: one or more inputs, each compressed on its own; a set's speed is its total
// size over the total time of one pass over all its inputs.
struct DataSet {
  std::string Name;         // short, for the table
  std::string Description;  // where the bytes come from
  std::vector<std::string> FileNames;
  std::vector<Bytes> Files;
  std::uint64_t TotalSize() const;
};

// Generated and collected sets of `size` bytes, written once into `dataDir` and loaded from
// there. Each returns false with `why` set when the set cannot be made.
bool PrepareText(const fs::path& dataDir, std::uint64_t size, DataSet& set, std::string& why);
bool PrepareExecutables(const fs::path& dataDir, std::uint64_t size, DataSet& set,
                        std::string& why);
bool PrepareRandom(const fs::path& dataDir, std::uint64_t size, DataSet& set, std::string& why);
bool PrepareRuns(const fs::path& dataDir, std::uint64_t size, DataSet& set, std::string& why);
// Every regular file of an unpacked corpus folder, in name order.
bool LoadCorpus(const fs::path& corpusDir, DataSet& set, std::string& why);

// A file of `size` bytes that cycles through blocks of the given sets (fresh random bytes for
// the random set's turns). Kept when it already exists with that size.
bool PrepareMixedFile(const fs::path& path, std::uint64_t size,
                      const std::vector<const DataSet*>& sets, std::string& why);

bool ReadWholeFile(const fs::path& path, Bytes& out, std::string& why);
// Reads a file through once so that its pages are in the page cache.
bool TouchFile(const fs::path& path, std::string& why);
// Bytes available to this user on the file system that holds `dir`.
std::uint64_t FreeBytes(const fs::path& dir);

// The clock of the timed regions: this process's CPU time by default (every thread's, so that
// the worker threads a codec starts count too), so that other work on a shared machine does
// not count against a codec; or the wall clock.
enum class ClockKind { ProcessCpu, Wall };
void UseClock(ClockKind kind);
double ClockSeconds();

// A compressor pair under test. Each call does its own set-up (streams, buffers) before it
// starts the clock and reports the seconds between start and stop; Output stays valid until
// the next call on the same contender.
struct Timed {
  double Seconds = 0;
  ByteView Output;
  std::string Error;  // non-empty when the call itself failed
};

class Contender {
 public:
  virtual ~Contender() = default;
  virtual std::string Name() const = 0;
  // `expected` is the output of an earlier verified run (empty on the first run); a contender
  // may use it to size its output before the clock starts.
  virtual Timed Compress(ByteView input, ByteView expected) = 0;
  virtual Timed Decompress(ByteView packed, ByteView original) = 0;
};

std::unique_ptr<Contender> MakeMemcpy();
std::unique_ptr<Contender> MakeZlib(int level);
std::unique_ptr<Contender> MakeZstd(int level);
std::unique_ptr<Contender> MakeLz4();
// Library versions, for the header of the report.
std::string LibraryVersions();

// Our codecs, one contender per row of the codec table.
std::vector<std::unique_ptr<Contender>> MakeTableCodecs();

// A program run with its standard output and error collected, its exit, its peak resident
// memory (from wait4) and its wall time.
struct ChildRun {
  bool Started = false;
  std::string Error;  // why it could not be started
  int ExitCode = -1;  // -1 when it ended by a signal
  int Signal = 0;
  long MaxRssKiB = 0;
  double Seconds = 0;     // wall time
  double CpuSeconds = 0;  // user and system time of the child
  std::string Output;     // standard output and standard error, interleaved
};

ChildRun RunChild(const std::vector<std::string>& argv);

// The whole-run section: the command-line program timed as a process on large generated files.
struct WholeRunOptions {
  fs::path DataDir;
  fs::path Cli;
  std::vector<std::uint64_t> Sizes;
  std::vector<std::string> Chains;
  int Repeat = 1;
  std::string Memory;  // DATACOMPRESSIE_MEMORY for the runs; empty: the program's default
};
int WholeRunMain(const WholeRunOptions& options);

}  // namespace dc::bench
