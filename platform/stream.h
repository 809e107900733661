// Buffered raw byte stream over a file or an in-memory byte vector, with 64-bit positions.
//
// A stream is opened either for reading or for writing, never both. Every failure is sticky:
// once a read, write or seek fails, the stream remembers the first errno, reads give
// kEndOfInput and writes are dropped, so callers may check once at the end. Close() flushes
// and says whether every byte written reached its destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/background_sync.h"
#include "platform/read_ahead.h"
#include "platform/write_behind.h"

namespace platform {

class Spool;

// Thrown by a fail-fast stream at its first write failure (see ByteStream::SetFailFast).
struct StreamError : std::exception {
  explicit StreamError(int e) : Error(e) {}
  const char* what() const noexcept override { return "stream write failed"; }
  int Error;
};

class ByteStream {
 public:
  static constexpr int kEndOfInput = -1;
  static constexpr std::size_t kBufferSize = 64 * 1024;

  ByteStream() = default;
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ByteStream(ByteStream&& other) noexcept;
  ByteStream& operator=(ByteStream&& other) noexcept;

  // Opens an existing regular file for reading, without blocking on FIFOs or devices. False
  // (with Error() set; see platform/files.h for the codes beyond errno) when it cannot be
  // opened or is anything but a regular file.
  bool OpenRead(const std::filesystem::path& path);
  // Creates (or truncates) a file for writing.
  bool Create(const std::filesystem::path& path);
  // Takes over an open file descriptor, reading or writing from position 0.
  void Attach(int fd, bool writing);
  // Takes over an open descriptor for writing front to back with write(2): a pipe, a terminal
  // or a file that someone else opened (written from where its offset stands). A write
  // anywhere but after the last byte written fails with ESPIPE. Close() closes `fd`.
  void AttachSequential(int fd);
  // The file descriptor of a file stream, -1 otherwise.
  int FileDescriptor() const { return fd_; }
  // Whether the stream is over a regular file, whose bytes ReadAt can read where they lie.
  bool OverRegularFile() const;
  // For a stream over a regular file: reads up to n bytes at `offset` of the file into `to`,
  // whatever the stream's position, which stays as it is; several threads may read at once.
  // The bytes read, fewer than n only at the end of the file; -1 when a read fails or the
  // stream is over anything but a regular file.
  std::int64_t ReadAt(std::int64_t offset, std::uint8_t* to, std::size_t n) const;

  // For a writing file stream: start writing each `bytes` written to the disk at once, in the
  // background, so that a flush to the disk at the end has little left to wait for. 0: off.
  // With `syncStep`, also sync the file on a thread of its own each time that many more bytes
  // were written (see platform/background_sync.h); Close() waits for it and fails with its
  // error. With `when`, only if `when` says yes to the first bytes written at position 0.
  void SetEarlyWriteBack(std::int64_t bytes, std::int64_t syncStep = 0,
                         std::function<bool(const std::uint8_t* first, std::size_t n)> when = {}) {
    writeBackStep_ = bytes;
    syncStep_ = syncStep;
    writeBackWhen_ = std::move(when);
  }

  // For a writing file stream: hand the writes to a thread of their own, in buffers of
  // `bufferSize` bytes, `buffers` of them on their way at most. A failure shows at a later
  // write, a Flush() or Close(), which wait for the bytes on their way. Written front to back
  // (AttachSequential), bytes handed over count as gone out: Size() and a Rewind() see them.
  void SetWriteBehind(std::size_t buffers, std::size_t bufferSize);

  // For a reading file stream: read on a thread of its own, in pieces of `bufferSize` bytes,
  // up to `buffers` of them ahead of the reader, from the current position on.
  void SetReadAhead(std::size_t buffers, std::size_t bufferSize);

  // For a writing file stream: `check(end, newEnd)` is called before the file grows from `end`
  // past the size it last allowed, to `newEnd` bytes; it returns the size up to which the file
  // may grow before it is asked again, or a negative value to refuse the write, which then
  // fails with `refusal` as its error.
  void SetGrowthCheck(std::function<std::int64_t(std::int64_t end, std::int64_t newEnd)> check,
                      int refusal);
  // A read-only stream over a copy of the given bytes.
  static ByteStream FromBytes(std::vector<std::uint8_t> bytes);
  // A writable stream whose bytes collect in memory; see Bytes().
  static ByteStream MemorySink();
  // A memory sink that holds at most `limit` bytes: a write past them fails with EFBIG.
  static ByteStream MemorySink(std::uint64_t limit);
  // The writing or the reading end of a spool shared between two threads. The writer's
  // Close() flushes; the spool is sealed by its owner. The reader blocks at the frontier, and
  // its Size() waits until the spool is sealed.
  static ByteStream SpoolWriter(std::shared_ptr<Spool> spool);
  static ByteStream SpoolReader(std::shared_ptr<Spool> spool);

  // A fail-fast stream throws StreamError at its first write failure instead of only
  // remembering it, so that a long run stops at once. Close() never throws.
  void SetFailFast(bool on) { failFast_ = on; }

  bool IsOpen() const { return kind_ != Kind::Closed; }
  bool IsWritable() const { return writing_; }
  bool Ok() const { return error_ == 0; }
  int Error() const { return error_; }  // errno of the first failure, 0 when none

  // Flushes and closes. True when the stream was open, nothing failed while it was open and
  // every written byte reached the file. Closing a closed stream returns true.
  bool Close();
  bool Flush();
  // A writing file stream drops every byte written so far, pending ones included, and goes on
  // as an empty file from position 0. False when the file could not be cut.
  bool Rewind();

  // One byte, or kEndOfInput at the end of the input or after a failure.
  int ReadByte() {
    if (cur_ < end_) return *cur_++;
    return ReadByteSlow();
  }
  // Up to n bytes; returns how many were read (fewer only at the end or on a failure).
  std::size_t Read(void* dst, std::size_t n);
  // Up to n of the next bytes, in place (in the buffer, or in a spool's own memory) and valid
  // until the next call on the stream; empty at the end or after a failure.
  std::span<const std::uint8_t> Borrow(std::size_t n);

  void WriteByte(std::uint8_t b) {
    if (cur_ < end_) {
      *cur_++ = b;
      return;
    }
    WriteByteSlow(b);
  }
  void Write(const void* src, std::size_t n);
  // Memory at the current position to write at least `min` bytes into in place (the buffer, or
  // a spool's own memory), then Wrote(n) for the first n of them, no more than it offers.
  // After a failure the bytes go nowhere, as other writes do.
  std::span<std::uint8_t> Room(std::size_t min) {
    if (writing_ && static_cast<std::size_t>(end_ - cur_) >= min) {
      return {cur_, static_cast<std::size_t>(end_ - cur_)};
    }
    return RoomSlow(min);
  }
  void Wrote(std::size_t n) { cur_ += std::min(n, static_cast<std::size_t>(end_ - cur_)); }

  bool Seek(std::int64_t position);  // absolute; a negative position fails
  bool SeekEnd();
  std::int64_t Tell() const { return base_ + (cur_ - begin_); }
  // Current length: the file's size for reading, the furthest byte written for writing.
  // A spool reader's waits until its writer has finished.
  std::int64_t Size() const;

  // Bytes from the current position to the end of the input when the length is known, or
  // kUnbounded while another thread is still writing them: then read until a read comes back
  // short. Never waits.
  static constexpr std::int64_t kUnbounded = INT64_MAX / 4;
  std::int64_t Remaining() const;

  // Contents of a memory stream (a writer's bytes are complete after Flush or Close).
  const std::vector<std::uint8_t>& Bytes() const { return memory_; }

 private:
  enum class Kind { Closed, File, Memory, Spool };
  static ByteStream OverSpool(std::shared_ptr<Spool> spool, bool writing);

  int ReadByteSlow();
  void WriteByteSlow(std::uint8_t b);
  bool Refill();
  bool FlushBuffer();
  void TakeRoom(std::size_t want = 0);
  std::span<std::uint8_t> RoomSlow(std::size_t min);
  std::size_t RawRead(std::int64_t offset, std::uint8_t* dst, std::size_t n);
  bool RawWrite(std::int64_t offset, const std::uint8_t* src, std::size_t n);
  bool Admit(std::int64_t offset, std::size_t n);
  int Deliver(std::int64_t offset, const std::uint8_t* src, std::size_t n);
  bool DrainBehind();
  void Fail(int error);
  void ResetBuffer();
  void MoveFrom(ByteStream& other) noexcept;

  Kind kind_ = Kind::Closed;
  bool writing_ = false;
  bool failFast_ = false;
  bool sequential_ = false;  // a file stream written with write(2), front to back
  int fd_ = -1;
  std::function<std::int64_t(std::int64_t, std::int64_t)> growthCheck_;
  std::int64_t growthLimit_ = 0;
  int growthRefusal_ = 0;
  std::int64_t writeBackStep_ = 0;
  std::function<bool(const std::uint8_t*, std::size_t)> writeBackWhen_;
  std::int64_t writtenBack_ = 0;  // bytes from the start handed to the disk already
  std::int64_t syncStep_ = 0;
  std::int64_t syncedTo_ = 0;  // bytes from the start that a background sync was asked for
  std::unique_ptr<BackgroundSync> syncer_;
  // Set for a stream whose writes go through a thread of their own; inBehind_ while begin_
  // points into the buffer it lent.
  std::unique_ptr<WriteBehind> behind_;
  bool inBehind_ = false;
  // Set for a stream read ahead on a thread of its own; inAhead_ while begin_ points into the
  // piece it handed over.
  std::unique_ptr<ReadAhead> ahead_;
  bool inAhead_ = false;
  int error_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> memory_;
  std::uint64_t memoryLimit_ = UINT64_MAX;
  std::shared_ptr<Spool> spool_;
  std::int64_t base_ = 0;  // stream offset of begin_
  std::int64_t size_ = 0;  // reader: length at open; writer: furthest byte written
  // A spool stream works in the spool's own memory where it can: begin_ then points there
  // (a reader's view, or room lent to a writer) instead of into buffer_.
  bool inSpool_ = false;
  std::uint8_t* begin_ = nullptr;
  std::uint8_t* cur_ = nullptr;
  std::uint8_t* end_ = nullptr;  // reader: end of valid data; writer: end of the buffer
};

namespace testing {
// Lets the next `bytes` bytes reach files and makes every later file write fail with ENOSPC,
// in every thread, until ClearWriteFailure(). Memory streams are not affected.
void FailWritesAfter(std::int64_t bytes);
void ClearWriteFailure();
}  // namespace testing

}  // namespace platform
