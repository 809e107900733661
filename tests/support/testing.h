// Shared test fixtures: temporary folders, file helpers, deterministic data and codec calls
// over memory streams with the pipeline's entry state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codec.h"

namespace dc::test {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& text);
// Bytes from hex text such as "72 6C 65 1A 00"; blanks are ignored.
Bytes Hex(const std::string& hex);
std::string ToHex(const Bytes& bytes);

// Deterministic pseudo-random bytes.
Bytes RandomBytes(std::size_t n, std::uint32_t seed = 1);
// Bytes drawn from a skewed distribution over `alphabet` values (value k with weight 1/(k+1)).
Bytes SkewedBytes(std::size_t n, int alphabet, std::uint32_t seed = 1);

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for as long as the object lives, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

void WriteFile(const std::filesystem::path& p, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& p);

// Runs a codec of the table over memory streams, as the pipeline would; the output bytes.
// `result` (when given) receives the codec's result.
Bytes Compress(ContainerKind kind, const Bytes& input, CodecResult* result = nullptr);
Bytes Decompress(ContainerKind kind, const Bytes& container, CodecResult* result = nullptr);

// Files of a corpus archive (cantrbry.tar.gz or calgary.tar.gz), unpacked once per process
// into the build folder; empty when the archive is not there.
std::vector<std::filesystem::path> CorpusFiles(const std::string& archive);

}  // namespace dc::test
