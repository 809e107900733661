// Whole runs: the command-line program itself timed as a process (wall time, CPU time, peak
// resident memory from wait4) on large generated files, one-stage and three-stage chains in
// both directions and one chain through pipes, beside zstd -1 -T2, lz4 -1, gzip -1 and cp of
// the same file in the same rounds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench/bench.h"

namespace dc::bench {
namespace {

std::string LoadNow() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string SizeName(std::uint64_t bytes) {
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  return std::to_string(bytes / kMiB) + " MiB";
}

// Compares two files; "" when equal, else where they differ.
std::string CompareFiles(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return "cannot open for the comparison";
  std::vector<char> p(1 << 20), q(1 << 20);
  std::uint64_t at = 0;
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    const auto gx = static_cast<std::size_t>(x.gcount()), gy = static_cast<std::size_t>(y.gcount());
    if (gx != gy || std::memcmp(p.data(), q.data(), gx) != 0) {
      return "differs near byte " + std::to_string(at);
    }
    if (gx == 0) return "";
    at += gx;
  }
}

// The names of the rows that the medians compare with.
const char* const kCpSynced = "cp, then sync of the copy";
const char* const kZstdCompressSynced = "zstd -1 -T2, then sync of the result";
const char* const kZstdDecompressSynced = "zstd -d, then sync of the result";
const char* const kPipePrefix = "through pipes, compress then decompress: ";

struct Row {
  std::string Run;
  ChildRun Child;
  std::uint64_t InBytes = 0;
  std::uint64_t OutBytes = 0;
  std::string Load;
  std::string Note;
};

// Runs argv with standard output into `stdoutTo` when given (through the shell's redirection,
// quoted), and records the figures.
Row Time(const std::string& name, std::vector<std::string> argv, const fs::path& in,
         const fs::path& out, const fs::path& stdoutTo = {}) {
  Row row;
  row.Run = name;
  std::error_code ec;
  fs::remove(out, ec);
  // What the row before left unwritten goes to the disk first, so that no row pays for the
  // write-back of another.
  ::sync();
  ::sleep(1);
  row.Load = LoadNow();
  if (!stdoutTo.empty()) {
    std::string command = "exec";
    for (const auto& a : argv) command += " '" + a + "'";
    command += " > '" + stdoutTo.string() + "'";
    argv = {"/bin/sh", "-c", command};
  }
  row.Child = RunChild(argv);
  row.InBytes = fs::file_size(in, ec);
  row.OutBytes = fs::file_size(out, ec);
  if (ec) row.OutBytes = 0;
  if (!row.Child.Started) {
    row.Note = "not started: " + row.Child.Error;
  } else if (row.Child.ExitCode != 0) {
    row.Note = "FAILED (exit " + std::to_string(row.Child.ExitCode) +
               "): " + row.Child.Output.substr(0, row.Child.Output.find('\n'));
  }
  return row;
}

// Whether the row of this name decompresses, so that it compares with zstd -d.
bool Decompresses(const std::string& run) {
  if (run.rfind(kPipePrefix, 0) == 0) return false;  // both directions: set beside the files
  return run.find("decompress") != std::string::npos || run.find(" -d") != std::string::npos;
}

void PrintRows(const std::vector<Row>& rows, const Row* reference, const Row* referenceD) {
  std::printf(
      "| Run | Wall s | CPU s | Peak RSS MiB | In MB/s | Wall vs first round's zstd (same "
      "direction) | "
      "Out bytes | Load (1/5/15 min) at start | Note |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---|---|\n");
  for (const Row& r : rows) {
    const Row* ref = r.Run.rfind(kPipePrefix, 0) == 0 ? nullptr
                     : Decompresses(r.Run)            ? referenceD
                                                      : reference;
    std::string versus = "-";
    if (ref && ref->Child.Seconds > 0 && r.Child.Started) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2fx", r.Child.Seconds / ref->Child.Seconds);
      versus = text;
    }
    std::printf("| %s | %.2f | %.2f | %.1f | %.0f | %s | %llu | %s | %s |\n", r.Run.c_str(),
                r.Child.Seconds, r.Child.CpuSeconds, static_cast<double>(r.Child.MaxRssKiB) / 1024,
                r.Child.Seconds > 0 ? static_cast<double>(r.InBytes) / 1e6 / r.Child.Seconds : 0.0,
                versus.c_str(), static_cast<unsigned long long>(r.OutBytes), r.Load.c_str(),
                r.Note.empty() ? "ok" : r.Note.c_str());
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The median wall time of every run over the rounds, beside the medians of the references
// that sync their result as the program does: zstd in the same direction and cp. A pipe row
// is set beside the file rows of its chain, compression and decompression together.
void PrintMedians(const std::vector<Row>& rows) {
  std::vector<std::string> order;
  const auto walls = [&](const std::string& run) {
    std::vector<double> w;
    for (const Row& r : rows) {
      if (r.Run == run && r.Child.Started && r.Note.empty()) w.push_back(r.Child.Seconds);
    }
    return w;
  };
  for (const Row& r : rows) {
    if (std::find(order.begin(), order.end(), r.Run) == order.end()) order.push_back(r.Run);
  }
  const double zstdC = Median(walls(kZstdCompressSynced));
  const double zstdD = Median(walls(kZstdDecompressSynced));
  const double cp = Median(walls(kCpSynced));
  std::printf(
      "Medians over the rounds (every row of a round runs once; a failed row is left out):\n\n");
  std::printf(
      "| Run | Rounds | Median wall s | vs zstd + sync (same direction) | vs cp + sync | "
      "pipe vs files |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const std::string& run : order) {
    const std::vector<double> w = walls(run);
    const double m = Median(w);
    const double z = Decompresses(run) ? zstdD : zstdC;
    char versusZstd[32] = "-", versusCp[32] = "-", versusFiles[32] = "-";
    const bool pipe = run.rfind(kPipePrefix, 0) == 0;
    if (m > 0 && z > 0 && !pipe) std::snprintf(versusZstd, sizeof versusZstd, "%.2fx", m / z);
    if (m > 0 && cp > 0) std::snprintf(versusCp, sizeof versusCp, "%.2fx", m / cp);
    if (pipe) {
      const std::string chain = run.substr(std::string(kPipePrefix).size());
      const double files =
          Median(walls("compress --chain " + chain)) + Median(walls("decompress (" + chain + ")"));
      if (m > 0 && files > 0) std::snprintf(versusFiles, sizeof versusFiles, "%.2fx", m / files);
    }
    std::printf("| %s | %zu | %.2f | %s | %s | %s |\n", run.c_str(), w.size(), m, versusZstd,
                versusCp, versusFiles);
  }
}

}  // namespace

int WholeRunMain(const WholeRunOptions& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("# datacompressie whole runs\n\n");
  std::printf(
      "- Each row is one process, timed from fork to wait4: wall time, user+system CPU time and "
      "peak resident memory (ru_maxrss). The input is read through once before the rows, so "
      "the page cache is warm; outputs go to %s and are removed after each row. The load "
      "average of this shared machine is printed beside every row.\n",
      o.DataDir.c_str());
  std::printf(
      "- Input: mixed-SIZE.bin, blocks of 16 MiB in turn from four generated sets: text "
      "(English-like words and lines), exe (the machine's own executables and libraries), "
      "random (incompressible bytes, as already-compressed data is; fresh for every turn) and "
      "runs; made once and kept in the data folder.\n");
  std::printf("- Memory for intermediate results: %s\n",
              o.Memory.empty() ? "the program's default (see README)"
                               : ("DATACOMPRESSIE_MEMORY=" + o.Memory).c_str());
  std::printf(
      "- References: cp, zstd -1 -T2 (both cores) and zstd -d, each alone and followed by a "
      "sync of its result; lz4 -1 and lz4 -d followed by a sync; gzip -1 and -d once, for "
      "scale. The program syncs its result before it names it, so the medians set it beside "
      "the synced references.\n");
  std::printf(
      "- The pipe row: cat IN | datacompressie-cli -C CHAIN | datacompressie-cli -d > OUT, then "
      "a sync of OUT, set beside the same chain's file compression and decompression "
      "together.\n");
  std::printf("- Program: %s\n\n", o.Cli.c_str());
  if (!o.Memory.empty()) ::setenv("DATACOMPRESSIE_MEMORY", o.Memory.c_str(), 1);

  // Mixes the input of one size from the four sets, which are gone again when it returns: a
  // child forked from this process would count them in its peak memory until it runs the
  // program it times.
  const auto makeInput = [&](const fs::path& input, std::uint64_t size, std::string& why) {
    std::vector<DataSet> sets;
    for (auto prepare : {PrepareText, PrepareExecutables, PrepareRandom, PrepareRuns}) {
      DataSet set;
      if (!prepare(o.DataDir, 16 * kMiB, set, why)) {
        why = "cannot make the data set " + set.Name + ": " + why;
        return false;
      }
      sets.push_back(std::move(set));
    }
    std::vector<const DataSet*> parts;
    for (const DataSet& set : sets) parts.push_back(&set);
    return PrepareMixedFile(input, size, parts, why);
  };

  int failures = 0;
  for (const std::uint64_t size : o.Sizes) {
    const fs::path input = o.DataDir / ("mixed-" + std::to_string(size) + ".bin");
    std::string why;
    std::error_code ec;
    const bool made = fs::is_regular_file(input, ec) && fs::file_size(input, ec) == size;
    // Room for the input, a compressed copy (at most about 1.3x for these chains) and a
    // decompressed one.
    const std::uint64_t need = (made ? 0 : size) + 2 * size + size / 2 + 512 * kMiB;
    if (FreeBytes(o.DataDir) < need) {
      std::printf("## %s: left out, not enough free space in %s\n\n", SizeName(size).c_str(),
                  o.DataDir.c_str());
      continue;
    }
    if (!made) std::fprintf(stderr, "making %s ...\n", input.c_str());
    if (!made && !makeInput(input, size, why)) {
      std::printf("## %s: cannot make the input: %s\n\n", SizeName(size).c_str(), why.c_str());
      continue;
    }
    TouchFile(input, why);
    const fs::path packed = o.DataDir / "whole-run.packed";
    const fs::path back = o.DataDir / "whole-run.back";
    std::vector<Row> rows;
    auto add = [&](Row row) {
      std::fprintf(stderr, "  %-40s %.2f s\n", row.Run.c_str(), row.Child.Seconds);
      if (!row.Note.empty()) ++failures;
      rows.push_back(std::move(row));
    };
    std::printf("## %s (%llu bytes)\n\n", SizeName(size).c_str(),
                static_cast<unsigned long long>(size));

    // The program makes its result durable (synced to the disk) before it gives it its name;
    // the tools beside it do not, so each also runs once followed by a sync of its result.
    const auto synced = [](const std::vector<std::string>& argv, const fs::path& result) {
      std::string command;
      for (const auto& a : argv) command += "'" + a + "' ";
      return std::vector<std::string>{"/bin/sh", "-c",
                                      command + "&& exec sync '" + result.string() + "'"};
    };
    const std::vector<std::string> cp{"/bin/cp", input.string(), packed.string()};
    const std::vector<std::string> zstdCompress{
        "/usr/bin/env", "zstd", "-q", "-f", "-1", "-T2", input.string(), "-o", packed.string()};
    const std::vector<std::string> zstdDecompress{"/usr/bin/env",  "zstd", "-q",         "-f", "-d",
                                                  packed.string(), "-o",   back.string()};
    const std::vector<std::string> lz4Compress{"/usr/bin/env", "lz4",          "-q",           "-f",
                                               "-1",           input.string(), packed.string()};
    const std::vector<std::string> lz4Decompress{"/usr/bin/env",  "lz4",        "-q", "-f", "-d",
                                                 packed.string(), back.string()};
    // gzip once: it is slow, and only for scale.
    add(Time("gzip -1", {"/usr/bin/env", "gzip", "-1", "-c", input.string()}, input, packed,
             packed));
    add(Time("gzip -d", {"/usr/bin/env", "gzip", "-d", "-c", packed.string()}, packed, back, back));
    fs::remove(packed, ec);
    fs::remove(back, ec);

    // The chain that also runs through pipes: the first of more than one stage, else the last.
    std::string pipeChain;
    for (const std::string& chain : o.Chains) {
      if (pipeChain.empty() || chain.find(',') != std::string::npos) pipeChain = chain;
      if (chain.find(',') != std::string::npos) break;
    }
    const auto quoted = [](const fs::path& p) {
      std::string q(1, '\'');
      q += p.string();
      q += '\'';
      return q;
    };

    // Rounds: the tools and then the program, so that a slow spell of this shared machine
    // falls on both sides alike.
    std::size_t zstdC = 0, zstdD = 0;
    for (int r = 0; r < o.Repeat; ++r) {
      add(Time("cp", cp, input, packed));
      add(Time(kCpSynced, synced(cp, packed), input, packed));
      fs::remove(packed, ec);
      add(Time("zstd -1 -T2", zstdCompress, input, packed));
      if (r == 0) zstdC = rows.size() - 1;
      add(Time(kZstdCompressSynced, synced(zstdCompress, packed), input, packed));
      add(Time("zstd -d", zstdDecompress, packed, back));
      if (r == 0) zstdD = rows.size() - 1;
      add(Time(kZstdDecompressSynced, synced(zstdDecompress, back), packed, back));
      fs::remove(packed, ec);
      fs::remove(back, ec);
      add(Time("lz4 -1, then sync of the result", synced(lz4Compress, packed), input, packed));
      add(Time("lz4 -d, then sync of the result", synced(lz4Decompress, back), packed, back));
      fs::remove(packed, ec);
      fs::remove(back, ec);

      // The first round checks that what came back is what went in.
      const auto checkRoundTrip = [&] {
        if (!rows.back().Note.empty()) return;
        const std::string differs = CompareFiles(input, back);
        if (!differs.empty()) {
          rows.back().Note = "ROUND TRIP FAILED: " + differs;
          ++failures;
        }
      };
      for (const std::string& chain : o.Chains) {
        add(Time(
            "compress --chain " + chain,
            {o.Cli.string(), "compress", "--chain", chain, "-o", packed.string(), input.string()},
            input, packed));
        add(Time("decompress (" + chain + ")",
                 {o.Cli.string(), "decompress", "-o", back.string(), packed.string()}, packed,
                 back));
        if (r == 0) checkRoundTrip();
        fs::remove(packed, ec);
        fs::remove(back, ec);
      }

      // Both directions through pipes, the result synced as a file run syncs its own.
      if (!pipeChain.empty()) {
        const std::string command = "cat " + quoted(input) + " | " + quoted(o.Cli) + " -C " +
                                    pipeChain + " | " + quoted(o.Cli) + " -d > " + quoted(back) +
                                    " && exec sync " + quoted(back);
        add(Time(kPipePrefix + pipeChain, {"/bin/bash", "-o", "pipefail", "-c", command}, input,
                 back));
        if (r == 0) checkRoundTrip();
        fs::remove(back, ec);
      }
    }
    PrintRows(rows, &rows[zstdC], &rows[zstdD]);
    std::printf("\n");
    PrintMedians(rows);
    std::printf("\n");
  }
  std::printf("Load average at the end: %s\n", LoadNow().c_str());
  return failures ? 1 : 0;
}

}  // namespace dc::bench
