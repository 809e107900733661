// Default output names.
#include "cli/files.h"

#include <cstring>
#include <string>

namespace dc::cli {

// Builds the default output paths by appending the suffix or cutting it off, with the suffix test
// guarding the cut.
bool HasSuffix(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::string suffix = kSuffix;
  // Strictly longer, because a file named just ".dc" would have no name left after the cut.
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0;
}

fs::path CompressedName(const fs::path& input) {
  fs::path name = input;
  name += kSuffix;
  return name;
}

fs::path DecompressedName(const fs::path& input) {
  if (!HasSuffix(input)) return {};
  const fs::path::string_type& s = input.native();
  return fs::path(s.substr(0, s.size() - std::strlen(kSuffix)));
}

}  // namespace dc::cli
