// Private temporaries, the standard-input spool, copies to standard output and default names.
#include "cli/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/yield.h"

namespace dc::cli {

PrivateFile::~PrivateFile() {
  Remove();
}

bool PrivateFile::Create(const fs::path& folder, const std::string& stem, bool shared) {
  Remove();
  std::string name = (folder.empty() ? fs::path(".") : folder) / (stem + ".XXXXXX");
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return false;
  if (shared) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  close(fd);
  path_ = buffer.data();
  return true;
}

void PrivateFile::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

fs::path TemporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

namespace {

constexpr std::size_t kCopyBlock = 1 << 16;

// Writes all of `n` bytes; 0 or errno.
int WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno != EINTR) return errno;
      if (platform::CancelRequested()) return ECANCELED;
      continue;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return 0;
}

int CopyDescriptors(int from, int to) {
  std::vector<std::uint8_t> block(kCopyBlock);
  for (;;) {
    if (platform::CancelRequested()) return ECANCELED;
    const ssize_t got = ::read(from, block.data(), block.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int e = WriteAll(to, block.data(), static_cast<std::size_t>(got))) return e;
  }
}

}  // namespace

int CopyDescriptorToFile(int fd, const fs::path& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return errno;
  int e = CopyDescriptors(fd, out);
  if (::close(out) != 0 && e == 0) e = errno;
  return e;
}

int CopyFileToDescriptor(const fs::path& path, int fd) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int e = CopyDescriptors(in, fd);
  ::close(in);
  return e;
}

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
