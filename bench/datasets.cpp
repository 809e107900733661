// Benchmark data sets: C headers, executables, random bytes, long runs, a corpus folder and the
// large mixed file, written once into the benchmark's data folder.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "bench/bench.h"
#include "platform/stream.h"

namespace dc::bench {

namespace {

// Seeds of the generated sets, so that every run of the benchmark sees the same bytes.
constexpr std::uint64_t kRandomSeed = 0x5EED0001;
constexpr std::uint64_t kRunsSeed = 0x5EED0002;
// Differs from kRandomSeed, so the random blocks of the mixed file are not the bytes of the random
// set.
constexpr std::uint64_t kMixedSeed = 0x5EED0003;
// Raising this also raises the spare room PrepareRuns reserves and changes the text of its
// description.
constexpr int kLongestRun = 1000;  // runs are 1..kLongestRun bytes long

// The SplitMix64 generator: State steps by a fixed constant and each result is a scrambled copy of
// it. Equal seeds give equal sequences, which is what makes the generated files repeatable.
struct SplitMix {
  std::uint64_t State;
  std::uint64_t Next() {
    std::uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Takes one draw per eight bytes and one more for a shorter tail. For n = 20 that is two whole
// draws and the first 4 bytes of a third. The rest of that draw is dropped, so filling 20 bytes
// and then 4 differs from filling 24 at once.
void FillRandom(std::uint8_t* dst, std::size_t n, SplitMix& rng) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng.Next();
    std::memcpy(dst + i, &v, 8);
  }
  if (i < n) {
    const std::uint64_t v = rng.Next();
    std::memcpy(dst + i, &v, n - i);
  }
}

// Whole multiples of kMiB read as MiB, everything else as an exact byte count, so nothing is
// rounded: 3 * kMiB gives "3 MiB", one byte more gives the full number.
std::string SizeText(std::uint64_t size) {
  if (size % kMiB == 0) return std::to_string(size / kMiB) + " MiB";
  return std::to_string(size) + " bytes";
}

// A data set is written under PATH.part and renamed to PATH once whole, so that a stopped
// preparation never leaves a short file under the set's name.
bool CreatePart(const fs::path& part, platform::ByteStream& out, std::string& why) {
  if (out.Create(part)) return true;
  why = "cannot create " + part.string() + ": " + std::strerror(out.Error());
  return false;
}

bool PutInPlace(platform::ByteStream& out, const fs::path& part, const fs::path& path,
                std::string& why) {
  // The callers do not look at the result of their writes. This result decides whether the part
  // file gets the final name.
  const bool ok = out.Close();
  std::error_code ec;
  if (!ok) {
    why = "cannot write " + part.string() + ": " + std::strerror(out.Error());
    fs::remove(part, ec);
    return false;
  }
  fs::rename(part, path, ec);
  if (ec) {
    why = "cannot rename " + part.string() + ": " + ec.message();
    // The message above is built first, because this call overwrites ec.
    fs::remove(part, ec);
    return false;
  }
  return true;
}

bool WriteWholeFile(const fs::path& path, ByteView bytes, std::string& why) {
  const fs::path part = path.string() + ".part";
  platform::ByteStream out;
  if (!CreatePart(part, out, why)) return false;
  out.Write(bytes.data(), bytes.size());
  return PutInPlace(out, part, path, why);
}

// Size is the whole test for an existing file. After a change to a seed or a generator, files
// already in the data folder keep their old bytes until they are deleted. A missing file or a
// failed query counts as a mismatch.
bool HasSize(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == size && !ec;
}

// Loads the set's one file, first making it with `make` when it is missing or has another
// size.
template <typename Make>
bool PrepareOne(const fs::path& dataDir, const std::string& stem, std::uint64_t size, DataSet& set,
                std::string& why, Make make) {
  // The size is part of the name, so sets of different sizes lie side by side in the folder.
  const fs::path path = dataDir / (stem + "-" + std::to_string(size) + ".bin");
  if (!HasSize(path, size)) {
    // Asks for the file's size plus a margin of 256 MiB, and does so before the bytes are made in
    // memory.
    if (FreeBytes(dataDir) < size + 256 * kMiB) {
      why = "not enough free space in " + dataDir.string() + " for " + SizeText(size);
      return false;
    }
    Bytes bytes;
    if (!make(bytes, why)) return false;
    // A generator may overshoot, as the last run of PrepareRuns can. This cuts the set to its
    // exact size, without which HasSize would reject the file next time.
    bytes.resize(size);
    if (!WriteWholeFile(path, bytes, why)) return false;
  }
  set.FileNames = {path.filename().string()};
  set.Files.resize(1);
  // A file just made is read back like one found, so both cases hand on what is on disk.
  return ReadWholeFile(path, set.Files[0], why);
}

// Regular files (not links) under `root`, in path order, that `accept` takes.
template <typename Accept>
std::vector<fs::path> CollectFiles(const fs::path& root, bool recursive, Accept accept) {
  std::vector<fs::path> paths;
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  auto visit = [&](const fs::directory_entry& entry) {
    std::error_code e;
    // is_regular_file follows links, so links have to be ruled out first. Otherwise a program
    // reachable under two names would be taken twice.
    if (entry.is_symlink(e) || !entry.is_regular_file(e)) return;
    if (accept(entry.path())) paths.push_back(entry.path());
  };
  if (recursive) {
    // An error ends the walk, and the paths found up to then are kept.
    for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end;
         it.increment(ec)) {
      visit(*it);
    }
  } else {
    for (fs::directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) {
      visit(*it);
    }
  }
  // Directory order is unspecified. Sorting makes the concatenated bytes depend on the files
  // alone.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Concatenates the files until `size` bytes are there; repeats them when they are fewer.
bool Concatenate(const std::vector<fs::path>& paths, std::uint64_t size, Bytes& out,
                 std::string& why) {
  out.clear();
  out.reserve(size);
  // Each turn goes through the list once and the last file taken is cut to fit. Files of 3 and 4
  // bytes with size 9 give 3 + 4 bytes, then the first 2 bytes of the first file again.
  while (out.size() < size) {
    const std::size_t before = out.size();
    for (const fs::path& p : paths) {
      Bytes bytes;
      std::string ignored;
      if (!ReadWholeFile(p, bytes, ignored)) continue;
      const std::size_t take = std::min<std::size_t>(bytes.size(), size - out.size());
      out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      if (out.size() >= size) break;
    }
    // A whole turn that added nothing means that every file was unreadable or empty, or that there
    // were none. Without this check the outer loop would not end.
    if (out.size() == before) {
      why = "no readable input files";
      return false;
    }
  }
  return true;
}

bool IsElf(const fs::path& path) {
  platform::ByteStream in;
  if (!in.OpenRead(path)) return false;
  char magic[4] = {};
  // The literal is split because a hex escape takes every hex digit that follows it, and the E
  // would be read as part of the number.
  return in.Read(magic, 4) == 4 && std::memcmp(magic,
                                               "\x7f"
                                               "ELF",
                                               4) == 0;
}

std::uint64_t FilesSize(const std::vector<fs::path>& paths) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const fs::path& p : paths) total += fs::file_size(p, ec);
  return total;
}

}  // namespace

std::uint64_t DataSet::TotalSize() const {
  std::uint64_t total = 0;
  for (const Bytes& f : Files) total += f.size();
  return total;
}

// A failed query counts as no space, so callers refuse to write when the free space is unknown.
std::uint64_t FreeBytes(const fs::path& dir) {
  std::error_code ec;
  const fs::space_info info = fs::space(dir, ec);
  return ec ? 0 : info.available;
}

bool ReadWholeFile(const fs::path& path, Bytes& out, std::string& why) {
  platform::ByteStream in;
  if (!in.OpenRead(path)) {
    why = "cannot open " + path.string() + ": " + std::strerror(in.Error());
    return false;
  }
  out.resize(static_cast<std::size_t>(in.Size()));
  if (in.Read(out.data(), out.size()) != out.size() || !in.Ok()) {
    // A short read without a stream error, as when the file shrank after its size was taken, is
    // reported as EIO.
    why = "cannot read " + path.string() + ": " + std::strerror(in.Ok() ? EIO : in.Error());
    return false;
  }
  return true;
}

// Reads the file to its end and drops the bytes, which leaves its pages in the system's cache as
// far as memory allows.
bool TouchFile(const fs::path& path, std::string& why) {
  platform::ByteStream in;
  if (!in.OpenRead(path)) {
    why = "cannot open " + path.string() + ": " + std::strerror(in.Error());
    return false;
  }
  Bytes block(8 * kMiB);
  // A block that is not full means end of file or an error, and Ok tells them apart below. A file
  // that is an exact multiple of the block size costs one more, empty read.
  while (in.Read(block.data(), block.size()) == block.size()) {
  }
  if (!in.Ok()) {
    why = "cannot read " + path.string() + ": " + std::strerror(in.Error());
    return false;
  }
  return true;
}

bool PrepareText(const fs::path& dataDir, std::uint64_t size, DataSet& set, std::string& why) {
  const auto headers =
      CollectFiles("/usr/include", true, [](const fs::path& p) { return p.extension() == ".h"; });
  // Name is set before anything can fail, since PrepareSets prints it when a set is left out.
  set.Name = "text";
  set.Description = "C headers from /usr/include (" + std::to_string(headers.size()) +
                    " files in path order, concatenated" +
                    (FilesSize(headers) < size ? ", repeated" : "") + "), " + SizeText(size);
  return PrepareOne(dataDir, "text", size, set, why, [&](Bytes& bytes, std::string& w) {
    return Concatenate(headers, size, bytes, w);
  });
}

bool PrepareExecutables(const fs::path& dataDir, std::uint64_t size, DataSet& set,
                        std::string& why) {
  // IsElf opens each regular file in the folder, which keeps scripts out. The search does not go
  // into subfolders.
  const auto programs = CollectFiles("/usr/bin", false, IsElf);
  set.Name = "exe";
  set.Description = "ELF executables from /usr/bin (in name order, concatenated" +
                    std::string(FilesSize(programs) < size ? ", repeated" : "") + "), " +
                    SizeText(size);
  return PrepareOne(dataDir, "exe", size, set, why, [&](Bytes& bytes, std::string& w) {
    return Concatenate(programs, size, bytes, w);
  });
}

bool PrepareRandom(const fs::path& dataDir, std::uint64_t size, DataSet& set, std::string& why) {
  set.Name = "random";
  set.Description = "pseudo-random bytes (fixed seed), " + SizeText(size);
  return PrepareOne(dataDir, "random", size, set, why, [&](Bytes& bytes, std::string&) {
    SplitMix rng{kRandomSeed};
    bytes.resize(size);
    FillRandom(bytes.data(), bytes.size(), rng);
    return true;
  });
}

bool PrepareRuns(const fs::path& dataDir, std::uint64_t size, DataSet& set, std::string& why) {
  set.Name = "runs";
  set.Description = "runs of 1.." + std::to_string(kLongestRun) +
                    " equal bytes, random lengths and values (fixed seed), " + SizeText(size);
  return PrepareOne(dataDir, "runs", size, set, why, [&](Bytes& bytes, std::string&) {
    SplitMix rng{kRunsSeed};
    bytes.clear();
    // The loop overshoots by at most kLongestRun - 1 bytes, so this reserve spares any regrowth.
    bytes.reserve(size + kLongestRun);
    while (bytes.size() < size) {
      // One draw gives both parts: the low byte is the value, the bits above it the length. If r
      // >> 8 is 2500, the run is 1 + 500 = 501 bytes. Two neighbours may draw the same value and
      // join into a longer run.
      const std::uint64_t r = rng.Next();
      const auto value = static_cast<std::uint8_t>(r);
      const std::size_t length = 1 + static_cast<std::size_t>((r >> 8) % kLongestRun);
      bytes.insert(bytes.end(), length, value);
    }
    return true;
  });
}

// One unreadable file fails the whole set. On success FileNames[i] belongs to Files[i], a pairing
// that failure messages rely on.
bool LoadCorpus(const fs::path& corpusDir, DataSet& set, std::string& why) {
  const auto paths = CollectFiles(corpusDir, false, [](const fs::path&) { return true; });
  if (paths.empty()) {
    why = "no files in " + corpusDir.string();
    return false;
  }
  set.Name = "canterbury";
  set.Files.assign(paths.size(), {});
  set.FileNames.clear();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!ReadWholeFile(paths[i], set.Files[i], why)) return false;
    set.FileNames.push_back(paths[i].filename().string());
  }
  set.Description = "Canterbury corpus, " + std::to_string(paths.size()) +
                    " files, each compressed on its own, " + std::to_string(set.TotalSize()) +
                    " bytes in all";
  return true;
}

bool PrepareMixedFile(const fs::path& path, std::uint64_t size,
                      const std::vector<const DataSet*>& sets, std::string& why) {
  if (HasSize(path, size)) return true;
  // An empty block would add nothing to the file, and with nothing but such blocks the loop below
  // would not end.
  for (const DataSet* set : sets) {
    if (set->Files.empty() || set->Files[0].empty()) {
      why = "an empty data set cannot be mixed";
      return false;
    }
  }
  if (sets.empty()) {
    why = "no data sets to mix";
    return false;
  }
  const fs::path part = path.string() + ".part";
  platform::ByteStream out;
  if (!CreatePart(part, out, why)) return false;
  SplitMix rng{kMixedSeed};
  Bytes fresh;
  std::uint64_t written = 0;
  // Takes the sets in turn, one whole block each, and cuts the last block to fit. Four sets of 16
  // MiB fill 1 GiB in 64 turns. A stream error also ends the loop, and PutInPlace then decides
  // what becomes of the part file.
  for (std::size_t turn = 0; written < size && out.Ok(); ++turn) {
    const DataSet& set = *sets[turn % sets.size()];
    ByteView block = set.Files[0];
    // The generator lives across turns, so each turn gets new bytes. Repeating one random block
    // would let a codec with a long window find it again and shrink it.
    if (set.Name == "random") {
      fresh.resize(block.size());
      FillRandom(fresh.data(), fresh.size(), rng);
      block = fresh;
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    out.Write(block.data(), take);
    written += take;
  }
  return PutInPlace(out, part, path, why);
}

}  // namespace dc::bench
