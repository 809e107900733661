// Descriptors outside the byte streams, over the POSIX calls.
#include "platform/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then leave the object empty.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Descriptor OpenFolder(const std::filesystem::path& folder) {
  return Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Descriptor OpenForReading(const std::filesystem::path& path) {
  return Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Descriptor OpenDiscardingSink() {
  return Descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

int DuplicateDescriptor(int fd) {
  // The copy gets the lowest free number and, unlike one from plain dup(), is closed on exec.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool IsTerminal(int fd) {
  return ::isatty(fd) != 0;
}

bool IsNullDevice(int fd) {
  struct stat st {};
  // Linux gives the null device the number 1:3, so this recognises it under whatever name it was
  // opened.
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
         minor(st.st_rdev) == 3;
}

bool IsRegularFileAtStart(int fd) {
  struct stat st {};
  // Seeking by 0 from the current position only reports the offset and moves nothing.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0;
}

void WidenPipe(int fd, int bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  // Only ever grows the pipe: one that holds 65536 bytes stays so when 4096 are asked for.
  if (now >= 0 && now < bytes) (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
}

bool WaitForInput(int fd, int milliseconds) {
  pollfd ready{fd, POLLIN, 0};
  const int polled = ::poll(&ready, 1, milliseconds);
  // A hang-up also makes poll() return 1, so the end of the input counts as ready.
  return !(polled == 0 || (polled < 0 && errno == EINTR));
}

std::int64_t ReadAvailable(int fd, void* into, std::size_t n) {
  const ssize_t got = ::read(fd, into, n);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return kReadAgain;
  return got;
}

}  // namespace platform
