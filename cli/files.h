// Files of the command line: private temporaries, the standard-input spool, copying a result to
// standard output and default output names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace dc::cli {

namespace fs = std::filesystem;

inline constexpr const char* kSuffix = ".dc";

// A file that this process created exclusively and removes when the object goes away, unless
// Release() handed it on. Mode 0600 unless `shared`, in which case 0666 less the umask.
class PrivateFile {
 public:
  PrivateFile() = default;
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // Creates a new file in `folder` whose name begins with `stem`. False, with errno set, when
  // it cannot be created.
  bool Create(const fs::path& folder, const std::string& stem, bool shared = false);
  const fs::path& Path() const { return path_; }
  void Remove();
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

// The system's folder for temporary files ($TMPDIR, else /tmp).
fs::path TemporaryFolder();

// Copies everything that `fd` delivers into the file at `path`. Returns 0, or the errno of the
// failure; ECANCELED when a cancel was requested while waiting.
int CopyDescriptorToFile(int fd, const fs::path& path);
// Copies the file at `path` to `fd`; 0 or the errno of the failure (ECANCELED as above).
int CopyFileToDescriptor(const fs::path& path, int fd);

// The default output names: FILE -> FILE.dc, FILE.dc -> FILE ("" when FILE lacks the suffix).
fs::path CompressedName(const fs::path& input);
fs::path DecompressedName(const fs::path& input);

bool HasSuffix(const fs::path& p);

// Whether the two paths name the same file (both must exist).
bool SameFile(const fs::path& a, const fs::path& b);

}  // namespace dc::cli
