// Files of the command line: default output names and the suffix of compressed files.
#pragma once

#include <filesystem>

namespace dc::cli {

namespace fs = std::filesystem;

inline constexpr const char* kSuffix = ".dc";

// The default output names: FILE -> FILE.dc, FILE.dc -> FILE ("" when FILE lacks the suffix).
fs::path CompressedName(const fs::path& input);
fs::path DecompressedName(const fs::path& input);

bool HasSuffix(const fs::path& p);

}  // namespace dc::cli
