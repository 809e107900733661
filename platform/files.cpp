// Regular-file inputs opened without blocking, the target's folder, private temporaries and
// the rename that commits them.
#include "platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/signals.h"

namespace platform {

namespace fs = std::filesystem;

std::string ErrorText(int error) {
  switch (error) {
    case kErrorIsFifo:
      return "it is a named pipe (FIFO), not a regular file";
    case kErrorIsSocket:
      return "it is a socket, not a regular file";
    case kErrorIsCharDevice:
      return "it is a character device, not a regular file";
    case kErrorIsBlockDevice:
      return "it is a block device, not a regular file";
    case kErrorNotRegular:
      return "it is not a regular file";
    case kErrorReserve:
      return "the file system would drop below its free-space reserve";
    default:
      return std::strerror(error ? error : EIO);
  }
}

namespace {

// The error code for a file of mode `mode` that is not a regular file, 0 for a regular file.
int NotRegularError(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  if (S_ISFIFO(mode)) return kErrorIsFifo;
  if (S_ISSOCK(mode)) return kErrorIsSocket;
  if (S_ISCHR(mode)) return kErrorIsCharDevice;
  if (S_ISBLK(mode)) return kErrorIsBlockDevice;
  if (S_ISDIR(mode)) return EISDIR;
  return kErrorNotRegular;
}

// "a directory", "a named pipe (FIFO)", ... for a mode that is not a regular file.
const char* KindText(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

FileState StateOf(const struct stat& st) {
  FileState state;
  state.Size = static_cast<std::uint64_t>(st.st_size);
  state.MtimeSeconds = st.st_mtim.tv_sec;
  state.MtimeNanoseconds = st.st_mtim.tv_nsec;
  state.Mode = st.st_mode;
  state.Uid = st.st_uid;
  state.Gid = st.st_gid;
  state.Known = true;
  return state;
}

}  // namespace

bool FileKind::IsRegular() const {
  return S_ISREG(mode_);
}

bool FileKind::IsDirectory() const {
  return S_ISDIR(mode_);
}

bool FileKind::IsLink() const {
  return S_ISLNK(mode_);
}

bool FileKind::IsPipeOrSocket() const {
  return S_ISFIFO(mode_) || S_ISSOCK(mode_);
}

const char* FileKind::Text() const {
  return KindText(mode_);
}

int KindAt(const fs::path& path, FileKind& kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  kind = FileKind(st.st_mode);
  return 0;
}

int KindAtWithoutFollowing(const fs::path& path, FileKind& kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  kind = FileKind(st.st_mode);
  return 0;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int RemoveFileName(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int StateOfOpenFile(int fd, FileState& state) {
  struct stat st {};
  if (fd < 0) return EBADF;
  if (::fstat(fd, &st) != 0) return errno;
  state = StateOf(st);
  return 0;
}

int StateAt(const fs::path& path, FileState& state) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  state = StateOf(st);
  return 0;
}

FileState NewFileStateNow() {
  FileState state;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  state.Mode = 0666 & ~mask;
  state.MtimeSeconds = now.tv_sec;
  state.MtimeNanoseconds = now.tv_nsec;
  state.Uid = ::geteuid();
  state.Gid = ::getegid();
  state.Known = true;
  return state;
}

int OpenRegularForReading(const fs::path& path, std::uint64_t& size, int& error) {
  struct stat st {};
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  if (const int kind = NotRegularError(st.st_mode); kind != 0) {
    error = kind;
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  error = 0;
  return fd;
}

// ---- TargetFolder ----

TargetFolder::~TargetFolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool TargetFolder::Open(const fs::path& target, int& error) {
  target_ = target;
  name_ = target.filename().native();
  folder_ = target.parent_path();
  if (name_.empty() || name_ == "." || name_ == "..") {
    error = EISDIR;
    return false;
  }
  const fs::path folder = folder_.empty() ? fs::path(".") : folder_;
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable_ = fd_ >= 0;
  if (fd_ < 0 && errno == EACCES) fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error = errno;
    return false;
  }
  error = 0;
  return true;
}

void TargetFolder::Sync() const {
  if (readable_) ::fsync(fd_);
}

int TargetFolder::KindAtTarget(FileKind& kind, bool followLink) const {
  struct stat st {};
  if (::fstatat(fd_, name_.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  kind = FileKind(st.st_mode);
  return 0;
}

long MaxNameLength(const TargetFolder& folder) {
  const long max = folder.Fd() >= 0 ? ::fpathconf(folder.Fd(), _PC_NAME_MAX) : -1;
  return max > 0 ? max : NAME_MAX;
}

// ---- PrivateTemporary ----

namespace {

// Six characters from a mix of the clock, the process and a counter; O_EXCL makes a clash
// harmless, it only costs another try.
std::string RandomSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32) ^
      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  std::string suffix(6, 'x');
  for (char& c : suffix) {
    c = kAlphabet[x % 62];
    x /= 62;
  }
  return suffix;
}

constexpr std::size_t kSuffixLength = 6;
constexpr const char* kMark = ".dc-";

}  // namespace

std::string TemporaryPrefix(const std::string& targetName) {
  // "." + name + ".dc-" + six characters must fit NAME_MAX (255 on every file system here).
  const std::size_t room = NAME_MAX - 1 - std::strlen(kMark) - kSuffixLength;
  std::string prefix;
  prefix.reserve(NAME_MAX);
  prefix += '.';
  prefix.append(targetName, 0, std::min(room, targetName.size()));
  prefix += kMark;
  return prefix;
}

PrivateTemporary::~PrivateTemporary() {
  Remove();
}

bool PrivateTemporary::Create(const TargetFolder& folder, int& error) {
  Remove();
  folder_ = &folder;
  const std::string prefix = TemporaryPrefix(folder.Name());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + RandomSuffix();
    const int fd = ::openat(folder.Fd(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      error = errno;
      return false;
    }
    fd_ = fd;
    name_ = std::move(name);
    path_ = folder.Folder() / name_;
    slot_ = RegisterTemporary(path_.c_str());
    error = 0;
    return true;
  }
  error = EEXIST;
  return false;
}

std::uint64_t PrivateTemporary::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::unique_ptr<ByteStream> PrivateTemporary::Writer() const {
  auto stream = std::make_unique<ByteStream>();
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) stream->Attach(fd, true);
  return stream;
}

std::unique_ptr<ByteStream> PrivateTemporary::Reader() const {
  auto stream = std::make_unique<ByteStream>();
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) stream->Attach(fd, false);
  return stream;
}

bool PrivateTemporary::Finish(const FileState& source, int& error) {
  if (source.Known) {
    // Best effort, as on file systems without Unix modes or settable times: the bytes are what
    // matters, and they are the run's whether the attributes took or not.
    // Owner first: a change of owner clears the mode's special bits, the mode comes after.
    // Where the owner may not be set, the group alone may still be (one the user belongs to).
    const auto uid = static_cast<uid_t>(source.Uid);  // -1 leaves it as it is
    const auto gid = static_cast<gid_t>(source.Gid);
    if (::fchown(fd_, uid, gid) != 0) {
      (void)::fchown(fd_, static_cast<uid_t>(-1), gid);
    }
    (void)::fchmod(fd_, source.Mode & 07777 & ~(S_ISUID | S_ISGID));
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(source.MtimeSeconds);
    times[1].tv_nsec = static_cast<long>(source.MtimeNanoseconds);
    (void)::futimens(fd_, times);
  }
  // A file system that cannot sync (EINVAL) has no stronger promise to give.
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    error = errno;
    return false;
  }
  error = 0;
  return true;
}

bool PrivateTemporary::CommitAs(bool replace, int& error) {
  const int dir = folder_->Fd();
  const char* target = folder_->Name().c_str();
  int rc;
  if (replace) {
    rc = ::renameat(dir, name_.c_str(), dir, target);
  } else {
    rc = static_cast<int>(
        ::syscall(SYS_renameat2, dir, name_.c_str(), dir, target, RENAME_NOREPLACE));
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: a hard link fails just as atomically when the
      // name exists; the temporary's own name then goes.
      rc = ::linkat(dir, name_.c_str(), dir, target, 0);
      if (rc == 0) ::unlinkat(dir, name_.c_str(), 0);
    }
  }
  if (rc != 0) {
    error = errno;
    return false;
  }
  Forget();
  folder_->Sync();
  error = 0;
  return true;
}

void PrivateTemporary::Remove() {
  if (fd_ < 0) return;
  ::unlinkat(folder_->Fd(), name_.c_str(), 0);
  Forget();
}

void PrivateTemporary::Forget() {
  UnregisterTemporary(slot_);
  slot_ = -1;
  ::close(fd_);
  fd_ = -1;
  name_.clear();
  path_.clear();
}

}  // namespace platform
