// A path as text for messages. A path's native string is bytes on this system and wide text on
// others, so messages never join it with text themselves: they take its display text here.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The path as it is shown to the user.
inline std::string PathText(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::u8string text = path.u8string();  // the native wide text as UTF-8
  return std::string(text.begin(), text.end());
#else
  return path.native();  // the bytes as they are: a name need not be valid text
#endif
}

// A name in single quotes, as every message gives a file: 'NAME'.
inline std::string Quote(const std::string& name) {
  return "'" + name + "'";
}
inline std::string Quote(const char* name) {
  return Quote(std::string(name));
}
inline std::string Quote(const std::filesystem::path& path) {
  return Quote(PathText(path));
}

}  // namespace platform
