// Open files outside the byte streams: a descriptor closed when it goes, the standard streams,
// a second descriptor for an open file, and a pipe read as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// An open descriptor of this process's own, closed when the object goes. Fd() is -1, with the
// cause in errno, when the opening failed.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A folder held open, for the free space of its file system.
Descriptor OpenFolder(const std::filesystem::path& folder);
// A file opened for reading as it is: a named pipe waits here until it has a writer.
Descriptor OpenForReading(const std::filesystem::path& path);
// A descriptor that takes every byte written to it and keeps none.
Descriptor OpenDiscardingSink();

// A second descriptor for the file open at `fd` (with its own lifetime, sharing the position),
// or -1 with the cause in errno.
int DuplicateDescriptor(int fd);

// Whether `fd` is a terminal.
bool IsTerminal(int fd);
// Whether `fd` is the null device, which keeps nothing written to it.
bool IsNullDevice(int fd);
// Whether `fd` is a regular file whose offset stands at its start, so that bytes written to it
// front to back land at the offsets counted from there.
bool IsRegularFileAtStart(int fd);

// For a pipe: asks the system to hold up to `bytes` in it (as far as it allows), so that the
// programs at its two ends wake each other less often. Anything but a pipe is left alone, and
// a refusal is no failure: the pipe keeps the size it had.
void WidenPipe(int fd, int bytes);

// Waits up to `milliseconds` for bytes, or the end, on `fd`: false when none came in time or a
// signal interrupted the wait; true also when the wait itself fails, so that the read after it
// reports the cause.
bool WaitForInput(int fd, int milliseconds);
// What ReadAvailable returns when the read should simply be tried again (a signal came, or a
// non-blocking descriptor had nothing yet).
inline constexpr std::int64_t kReadAgain = -2;
// Reads up to `n` bytes that are there on `fd`: how many, 0 at the end of the input,
// kReadAgain, or -1 with the cause in errno.
std::int64_t ReadAvailable(int fd, void* into, std::size_t n);

}  // namespace platform
