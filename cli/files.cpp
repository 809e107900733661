// Default output names.
#include "cli/files.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace dc::cli {

bool HasSuffix(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::string suffix = kSuffix;
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0;
}

fs::path CompressedName(const fs::path& input) {
  return fs::path(input.native() + kSuffix);
}

fs::path DecompressedName(const fs::path& input) {
  if (!HasSuffix(input)) return {};
  const std::string& s = input.native();
  return fs::path(s.substr(0, s.size() - std::strlen(kSuffix)));
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace dc::cli
