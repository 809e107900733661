// Safe file handling for runs: inputs that must be regular files, private temporaries in the
// target's folder, and the one rename that makes a finished temporary the target.
//
// A run never writes under a name the user gave until it has finished: every byte goes into a
// temporary that the run created itself (exclusively, mode 0600, a hidden name that says it
// belongs to this program: ".TARGETNAME.dc-XXXXXX"), and that temporary becomes the target by
// one rename in the target's own folder. A temporary that is not committed is removed when
// its object goes; after a crash or SIGKILL only such hidden temporaries can remain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace platform {

// Error codes beyond errno, for ByteStream::Error() and ErrorText(). They name what a path
// is when a regular file was needed (a directory gives EISDIR).
inline constexpr int kErrorIsFifo = 100001;
inline constexpr int kErrorIsSocket = 100002;
inline constexpr int kErrorIsCharDevice = 100003;
inline constexpr int kErrorIsBlockDevice = 100004;
inline constexpr int kErrorNotRegular = 100006;  // any other kind of file
// A write would leave less free space on the file system than the run keeps in reserve.
inline constexpr int kErrorReserve = 100007;

// strerror() for errno values; this program's own texts for the codes above.
std::string ErrorText(int error);

// The kind of thing that stands at a name: a regular file, a folder, a link, a pipe, ...
class FileKind {
 public:
  FileKind() = default;
  explicit FileKind(std::uint32_t mode) : mode_(mode) {}  // the system's mode bits
  bool IsRegular() const;
  bool IsDirectory() const;
  bool IsLink() const;
  // A named pipe or a socket: something to read as its bytes arrive.
  bool IsPipeOrSocket() const;
  // "a regular file", "a directory", "a named pipe (FIFO)", ...
  const char* Text() const;

 private:
  std::uint32_t mode_ = 0;
};

// The kind of thing at `path`, following links: 0, or the errno (ENOENT when nothing is there).
int KindAt(const std::filesystem::path& path, FileKind& kind);
// The same without following a link at `path`: a link is reported as a link.
int KindAtWithoutFollowing(const std::filesystem::path& path, FileKind& kind);

// Whether the two paths name the same file (both must exist).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the name `path` of a file that a run has read (never a folder): 0, or the errno.
int RemoveFileName(const std::filesystem::path& path);

// What identifies the contents of an opened file at one moment: when its size or modification
// time differs later, the file changed in between.
struct FileState {
  std::uint64_t Size = 0;
  std::int64_t MtimeSeconds = 0;
  std::int64_t MtimeNanoseconds = 0;
  std::uint32_t Mode = 0;  // the system's mode bits
  std::int64_t Uid = -1;   // -1: leave as it is
  std::int64_t Gid = -1;
  bool Known = false;

  bool SameContents(const FileState& other) const {
    return Size == other.Size && MtimeSeconds == other.MtimeSeconds &&
           MtimeNanoseconds == other.MtimeNanoseconds;
  }
};
// The state of the file open at descriptor `fd`, or of the file at `path`: 0, or the errno.
int StateOfOpenFile(int fd, FileState& state);
int StateAt(const std::filesystem::path& path, FileState& state);
// The state of a file that the shell would make now for this process: mode 0666 less the
// umask, modified now, owned by the process's user and group.
FileState NewFileStateNow();

// Opens `path` for reading without ever blocking: O_NONBLOCK for the open itself (a FIFO with
// no writer, a device that waits), then fstat; anything but a regular file is closed again
// and refused with one of the codes above. The descriptor is blocking again on return.
// Returns the descriptor and the file's size, or -1 with the code in `error`.
int OpenRegularForReading(const std::filesystem::path& path, std::uint64_t& size, int& error);

// The folder that a target lives in, held open so that every later step works on the same
// folder by name relative to it, whatever happens to the path meanwhile.
class TargetFolder {
 public:
  TargetFolder() = default;
  ~TargetFolder();
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;

  // Opens the folder of `target`. False with `error` set when it cannot be opened.
  bool Open(const std::filesystem::path& target, int& error);
  int Fd() const { return fd_; }
  const std::filesystem::path& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }  // the target's own name in the folder
  const std::filesystem::path& Target() const { return target_; }
  // Flushes the folder's entries to the disk (after a rename); quiet when it cannot.
  void Sync() const;
  // The kind of thing under the target's name, following a link there or not: 0, or the errno
  // (ENOENT when nothing is there, or when a link there leads nowhere).
  int KindAtTarget(FileKind& kind, bool followLink) const;

 private:
  int fd_ = -1;
  bool readable_ = false;  // opened O_RDONLY (fsync works), else O_PATH
  std::filesystem::path folder_;
  std::filesystem::path target_;
  std::string name_;
};

// A file that this process created exclusively (O_CREAT|O_EXCL, mode 0600) under a fresh name
// ".TARGETNAME.dc-XXXXXX" in a target's folder. Removed when the object goes unless committed.
// While it exists, its path is in the registry of platform/signals.h.
class PrivateTemporary {
 public:
  PrivateTemporary() = default;
  ~PrivateTemporary();
  PrivateTemporary(const PrivateTemporary&) = delete;
  PrivateTemporary& operator=(const PrivateTemporary&) = delete;

  // Creates a fresh temporary for `folder`'s target. False with `error` set when none can be
  // created.
  bool Create(const TargetFolder& folder, int& error);

  bool IsOpen() const { return fd_ >= 0; }
  const std::filesystem::path& Path() const { return path_; }
  const std::string& Name() const { return name_; }
  // Its current size in bytes.
  std::uint64_t Size() const;

  // A stream that writes into the temporary from its start.
  std::unique_ptr<ByteStream> Writer() const;
  // A stream that reads the temporary from its start.
  std::unique_ptr<ByteStream> Reader() const;

  // Gives the temporary the owner and group of `source` where this process may set them (as
  // root; else the group where the owner belongs to it), the permission bits (without
  // set-user and set-group ID) and the modification time of `source` (when known; where the file
  // system takes them) and flushes its contents to the disk. False with `error` set when the flush
  // fails.
  bool Finish(const FileState& source, int& error);

  // Makes the temporary the target of its folder by one rename. With `replace`, whatever stands
  // at the target's name is replaced as a name (never written through); without, an existing
  // name is left alone and the commit fails with EEXIST. After success the temporary is gone.
  bool CommitAs(bool replace, int& error);

  // Removes the temporary now; quiet when it is gone already.
  void Remove();

 private:
  // Lets go of the file: out of the registry, closed, nameless.
  void Forget();
  const TargetFolder* folder_ = nullptr;
  int fd_ = -1;
  int slot_ = -1;  // registry slot in platform/signals.h
  std::filesystem::path path_;
  std::string name_;
};

// The longest file name the folder takes (NAME_MAX when the folder does not say).
long MaxNameLength(const TargetFolder& folder);

// The start of every temporary name made for a target named `targetName`: "." + the name
// (cut to fit the longest file name) + ".dc-"; six random characters follow.
std::string TemporaryPrefix(const std::string& targetName);

}  // namespace platform
