// Shared test fixtures.
#include "tests/support/testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include "codecs/lzw.h"
#include "pipeline/container.h"

namespace dc::test {

namespace fs = std::filesystem;

// The programs allocate the LZW tables at start-up; so does every test executable.
[[maybe_unused]] const bool kLzwTablesAllocated = (LzwAllocateTables(), true);

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Pairs up hex digits and skips every other character, so spacing is free. In "1A 2" the 1 waits
// in pending, A completes 1 * 16 + 10 = 26, and the lone 2 at the end is dropped.
Bytes Hex(const std::string& hex) {
  Bytes out;
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// Bytes 10 and 255 give "0A FF", which Hex turns back into the same bytes.
std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run; the cast keeps the low 8 bits.
Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes SkewedBytes(std::size_t n, int alphabet, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  // Value k gets weight 1 / (k + 1). With an alphabet of 3 the weights 1, 1/2 and 1/3 give shares
  // of about 55, 27 and 18 percent. An alphabet above 256 would wrap in the cast to a byte.
  for (int k = 0; k < alphabet; ++k) weights.push_back(1.0 / (k + 1));
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(pick(rng));
  return out;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "dc-test-XXXXXX").string();
  // mkdtemp writes the unique name over the X characters in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. When
  // there was none, saved_ stays empty and the destructor unsets the variable instead of leaving
  // it blank.
  if (const char* old = std::getenv(name)) saved_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_, saved_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

void WriteFile(const fs::path& p, const Bytes& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

namespace {
const CodecEntry& Entry(ContainerKind kind) {
  const CodecEntry* entry = FindCodecByKind(kind);
  if (entry == nullptr) throw std::runtime_error("codec not in the table");
  return *entry;
}
}  // namespace

// Returns whatever was written even when the codec reports a problem, so a caller that cares about
// the outcome must pass result; null is accepted.
Bytes Compress(ContainerKind kind, const Bytes& input, CodecResult* result) {
  ByteStream in = ByteStream::FromBytes(input);
  ByteStream out = ByteStream::MemorySink();
  const CodecResult r = CompressStream(Entry(kind), in, out);
  if (result) *result = r;
  out.Close();
  return out.Bytes();
}

Bytes Decompress(ContainerKind kind, const Bytes& container, CodecResult* result) {
  ByteStream in = ByteStream::FromBytes(container);
  ByteStream out = ByteStream::MemorySink();
  const CodecResult r = DecompressStream(Entry(kind), in, out);
  if (result) *result = r;
  out.Close();
  return out.Bytes();
}

// Returns an empty list when the archive is absent or cannot be unpacked, so callers must handle
// having no files. An existing folder is reused without unpacking again.
std::vector<fs::path> CorpusFiles(const std::string& archive) {
  const fs::path source = fs::path(DC_CORPUS_DIR) / archive;
  if (!fs::exists(source)) return {};
  // Two stem calls strip both extensions: a.tar.gz becomes a.tar, then a.
  const fs::path dir = fs::path(DC_BINARY_DIR) / "corpus" / fs::path(archive).stem().stem();
  if (!fs::exists(dir)) {
    // Unpack beside the final folder and rename, so that test processes running side by side
    // never see a half-unpacked corpus.
    const fs::path scratch = dir.string() + ".unpack-" + std::to_string(::getpid());
    fs::create_directories(scratch);
    const std::string command = "tar xzf '" + source.string() + "' -C '" + scratch.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::error_code ec;
    fs::rename(scratch, dir, ec);
    // The rename fails when another process has already put its filled folder there; that copy is
    // then used and this one discarded.
    if (ec) fs::remove_all(scratch, ec);
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration has no specified order, so sorting keeps the list stable between runs.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace dc::test
