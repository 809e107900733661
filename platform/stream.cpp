// Buffered raw byte stream: file backend on POSIX descriptors with positioned I/O, memory
// backend on a byte vector, and the write-failure injection used by the tests.
#include "platform/stream.h"

#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/spool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {
// Bytes that file writes may still deliver before failing; negative means unlimited.
std::atomic<std::int64_t> gWriteBudget{-1};
}  // namespace

namespace testing {
// A negative count is clamped to 0, since a negative budget would mean unlimited. With 10 set, a
// file write of 16 bytes puts 10 in the file and then reports ENOSPC. The budget is shared by all
// file streams of the process; memory and spool streams do not draw on it.
void FailWritesAfter(std::int64_t bytes) {
  gWriteBudget.store(bytes < 0 ? 0 : bytes);
}
void ClearWriteFailure() {
  gWriteBudget.store(-1);
}
}  // namespace testing

ByteStream::~ByteStream() {
  Close();
}

ByteStream::ByteStream(ByteStream&& other) noexcept {
  MoveFrom(other);
}

ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
  if (this != &other) {
    // The old file's pending bytes and descriptor must be dealt with first, because MoveFrom
    // overwrites the fields without releasing anything.
    Close();
    MoveFrom(other);
  }
  return *this;
}

void ByteStream::MoveFrom(ByteStream& other) noexcept {
  // Writes on their way land first: they read the fields that move.
  if (other.behind_) (void)other.behind_->Drain();
  // Positions are kept as offsets, because the pointers are rebuilt below on whichever memory this
  // stream ends up using.
  const auto curOffset = other.cur_ - other.begin_;
  const auto endOffset = other.end_ - other.begin_;
  kind_ = other.kind_;
  writing_ = other.writing_;
  failFast_ = other.failFast_;
  sequential_ = other.sequential_;
  fd_ = other.fd_;
  growthCheck_ = std::move(other.growthCheck_);
  growthLimit_ = other.growthLimit_;
  growthRefusal_ = other.growthRefusal_;
  writeBackStep_ = other.writeBackStep_;
  writeBackWhen_ = std::move(other.writeBackWhen_);
  syncStep_ = other.syncStep_;
  syncedTo_ = other.syncedTo_;
  syncer_ = std::move(other.syncer_);
  behind_ = std::move(other.behind_);
  inBehind_ = other.inBehind_;
  ahead_ = std::move(other.ahead_);
  inAhead_ = other.inAhead_;
  if (behind_) {
    // The callback stored by SetWriteBehind holds the address of the old stream. Without a new one
    // the thread would deliver through a stream whose descriptor is already -1.
    behind_->Retarget([this](std::int64_t offset, const std::uint8_t* src, std::size_t n) {
      return Deliver(offset, src, n);
    });
  }
  writtenBack_ = other.writtenBack_;
  error_ = other.error_;
  buffer_ = std::move(other.buffer_);
  memory_ = std::move(other.memory_);
  spool_ = std::move(other.spool_);
  base_ = other.base_;
  size_ = other.size_;
  inSpool_ = other.inSpool_;
  if (inSpool_ || inBehind_ || inAhead_) {  // memory of a spool or a thread does not move
    begin_ = other.begin_;
  } else {
    begin_ = buffer_.empty() ? nullptr : buffer_.data();
  }
  cur_ = begin_ ? begin_ + curOffset : nullptr;
  end_ = begin_ ? begin_ + endOffset : nullptr;
  other.inSpool_ = false;
  other.inBehind_ = false;
  other.inAhead_ = false;
  // Closed makes the old stream's destructor return at once, so the descriptor is closed by one
  // owner only.
  other.kind_ = Kind::Closed;
  other.fd_ = -1;
  other.begin_ = other.cur_ = other.end_ = nullptr;
}

// Starts with an empty window. A reader has end_ equal to begin_, so its first read goes to
// Refill; a file or memory writer gets the whole buffer as room.
void ByteStream::ResetBuffer() {
  buffer_.assign(kBufferSize, 0);
  inSpool_ = false;
  begin_ = cur_ = buffer_.data();
  // A spool writer asks for room at its first write.
  end_ = writing_ && kind_ != Kind::Spool ? begin_ + buffer_.size() : begin_;
}

bool ByteStream::OpenRead(const std::filesystem::path& path) {
  Close();
  error_ = 0;
  std::uint64_t size = 0;
  const int fd = OpenRegularForReading(path, size, error_);
  if (fd < 0) return false;
  kind_ = Kind::File;
  fd_ = fd;
  writing_ = false;
  base_ = 0;
  size_ = static_cast<std::int64_t>(size);
  ResetBuffer();
  return true;
}

bool ByteStream::Create(const std::filesystem::path& path) {
  Close();
  error_ = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  kind_ = Kind::File;
  fd_ = fd;
  writing_ = true;
  base_ = 0;
  size_ = 0;
  ResetBuffer();
  return true;
}

// Takes over the descriptor: Close() closes it. Positions count from 0 and, unless the stream is
// sequential, go to pread and pwrite as explicit offsets, so the descriptor's own file position
// plays no part.
void ByteStream::Attach(int fd, bool writing) {
  Close();
  writeBackStep_ = 0;
  writeBackWhen_ = nullptr;
  writtenBack_ = 0;
  syncStep_ = 0;
  syncedTo_ = 0;
  error_ = 0;
  kind_ = Kind::File;
  fd_ = fd;
  writing_ = writing;
  base_ = 0;
  size_ = 0;
  if (!writing) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) size_ = st.st_size;
  }
  ResetBuffer();
}

void ByteStream::AttachSequential(int fd) {
  Attach(fd, true);
  // Set after Attach, whose Close of an earlier file clears the flag.
  sequential_ = true;
}

void ByteStream::SetWriteBehind(std::size_t buffers, std::size_t bufferSize) {
  // Pending bytes are flushed before the window moves to the thread's buffers, or they would be
  // left behind in buffer_. On a stream that is not a file writer, or has a thread already, the
  // call does nothing.
  if (kind_ != Kind::File || !writing_ || behind_ || !FlushBuffer()) return;
  behind_ = std::make_unique<WriteBehind>(
      buffers, bufferSize, [this](std::int64_t offset, const std::uint8_t* src, std::size_t n) {
        return Deliver(offset, src, n);
      });
  const auto room = behind_->Take();
  inBehind_ = true;
  begin_ = cur_ = room.data();
  end_ = begin_ + room.size();
}

void ByteStream::SetReadAhead(std::size_t buffers, std::size_t bufferSize) {
  if (kind_ != Kind::File || writing_ || sequential_ || ahead_ || error_ != 0) return;
  // Reading resumes at the current position, not at the end of the window: bytes buffered but not
  // yet read are dropped here and fetched again by the thread.
  base_ = Tell();
  inAhead_ = false;
  begin_ = cur_ = end_ = buffer_.data();
  ahead_ = std::make_unique<ReadAhead>(fd_, base_, buffers, bufferSize);
}

// Waits for the writes on their way and turns the thread's error into the stream's own. False also
// for an error from before, even when the drain itself went well.
bool ByteStream::DrainBehind() {
  if (!behind_) return error_ == 0;
  if (const int error = behind_->Drain(); error != 0) {
    Fail(error);
    return false;
  }
  return error_ == 0;
}

void ByteStream::SetGrowthCheck(std::function<std::int64_t(std::int64_t, std::int64_t)> check,
                                int refusal) {
  growthCheck_ = std::move(check);
  // A limit of 0 makes the next write that adds bytes ask the new check.
  growthLimit_ = 0;
  growthRefusal_ = refusal;
}

ByteStream ByteStream::FromBytes(std::vector<std::uint8_t> bytes) {
  ByteStream s;
  s.kind_ = Kind::Memory;
  s.writing_ = false;
  s.memory_ = std::move(bytes);
  s.size_ = static_cast<std::int64_t>(s.memory_.size());
  s.ResetBuffer();
  return s;
}

ByteStream ByteStream::MemorySink() {
  ByteStream s;
  s.kind_ = Kind::Memory;
  s.writing_ = true;
  s.ResetBuffer();
  return s;
}

ByteStream ByteStream::MemorySink(std::uint64_t limit) {
  ByteStream s = MemorySink();
  s.memoryLimit_ = limit;
  return s;
}

// Closing a writer made here commits what is pending and drops its share of the spool, but does
// not seal it. Seal() has to be called on the spool itself, or a reader at the frontier keeps
// waiting.
ByteStream ByteStream::OverSpool(std::shared_ptr<Spool> spool, bool writing) {
  ByteStream s;
  s.kind_ = Kind::Spool;
  s.writing_ = writing;
  s.spool_ = std::move(spool);
  s.ResetBuffer();
  return s;
}

ByteStream ByteStream::SpoolWriter(std::shared_ptr<Spool> spool) {
  return OverSpool(std::move(spool), true);
}

ByteStream ByteStream::SpoolReader(std::shared_ptr<Spool> spool) {
  return OverSpool(std::move(spool), false);
}

// Records the first error and keeps it; later ones do not replace it. A caller that passes 0 gets
// EIO, so error_ is nonzero afterwards in every case.
void ByteStream::Fail(int error) {
  if (error_ == 0) error_ = error ? error : EIO;
  // Reads see the end from now on; writes land in the buffer's slow path and are dropped.
  if (begin_) {
    // The position moves on by what was used of the window before the window collapses, so it
    // stays the same across a failure. FlushBuffer relies on this.
    base_ += cur_ - begin_;
    cur_ = end_ = begin_;
  }
  // Thrown last, once the fields are consistent. With failFast_ set, the code after a Fail() in a
  // writer does not run.
  if (failFast_ && writing_) throw StreamError(error_);
}

std::size_t ByteStream::RawRead(std::int64_t offset, std::uint8_t* dst, std::size_t n) {
  if (kind_ == Kind::Spool) return spool_->ReadAt(offset, dst, n);
  if (kind_ == Kind::Memory) {
    if (offset >= static_cast<std::int64_t>(memory_.size())) return 0;
    const std::size_t avail = memory_.size() - static_cast<std::size_t>(offset);
    const std::size_t take = std::min(avail, n);
    std::memcpy(dst, memory_.data() + offset, take);
    return take;
  }
  std::size_t done = 0;
  while (done < n) {
    // pread may return less than asked, so the loop goes on until n bytes are there, the file ends
    // (0) or an error comes. Bytes read before an error still count in the result.
    const ssize_t got = ::pread(fd_, dst + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool ByteStream::RawWrite(std::int64_t offset, const std::uint8_t* src, std::size_t n) {
  if (kind_ == Kind::Spool) {
    spool_->WriteAt(offset, src, n);
    return true;
  }
  if (kind_ == Kind::Memory) {
    const std::size_t end = static_cast<std::size_t>(offset) + n;
    // A write that would pass the limit is refused whole; no part of it is stored.
    if (end > memoryLimit_) {
      Fail(EFBIG);
      return false;
    }
    // A write beyond the end fills the gap with zeros: 4 bytes at offset 100 of an empty sink give
    // 104 bytes, the first 100 of them zero.
    if (memory_.size() < end) memory_.resize(end);
    std::memcpy(memory_.data() + offset, src, n);
    return true;
  }
  // Admit and Fail change the stream's own fields and so stay on the caller's thread; Deliver only
  // returns its errno, because it may also run on the writing thread.
  return Admit(offset, n) && [&] {
    const int error = Deliver(offset, src, n);
    if (error != 0) Fail(error);
    return error == 0;
  }();
}

// Whether a file may take n more bytes at `offset`: its growth check and, written front to
// back, the position.
bool ByteStream::Admit(std::int64_t offset, std::size_t n) {
  if (growthCheck_) {
    const std::int64_t newEnd = offset + static_cast<std::int64_t>(n);
    // The check is asked only when a write ends past the limit it last granted. With size_ 100, 50
    // bytes at offset 90 give check(100, 140); if it answers 1000, no write is asked about until
    // one ends past 1000. A negative answer refuses the write.
    if (newEnd > growthLimit_) {
      const std::int64_t limit = growthCheck_(std::max(size_, offset), newEnd);
      if (limit < 0) {
        Fail(growthRefusal_);
        return false;
      }
      growthLimit_ = limit;
    }
  }
  // size_ already counts bytes handed to the writing thread, so this holds for queued writes too.
  // After a Seek to any other place, the next write with bytes in it fails here.
  if (sequential_ && offset != size_) {
    Fail(ESPIPE);
    return false;
  }
  return true;
}

// Puts n bytes into the file at `offset` and hands them to the disk as set; 0, or the errno of
// the failure. Touches nothing but the file and the write-back fields, so that it can run on
// the writing thread.
int ByteStream::Deliver(std::int64_t offset, const std::uint8_t* src, std::size_t n) {
  std::size_t allowed = n;
  std::int64_t budget = gWriteBudget.load();
  // Several threads may draw on the budget, so the share is taken by compare-and-exchange, which
  // reloads `budget` when another thread got in between. With 10 left and n = 16, 10 are taken and
  // the next write gets 0.
  while (budget >= 0) {
    const auto take = std::min<std::int64_t>(budget, static_cast<std::int64_t>(n));
    if (gWriteBudget.compare_exchange_weak(budget, budget - take)) {
      allowed = static_cast<std::size_t>(take);
      break;
    }
  }
  std::size_t done = 0;
  while (done < allowed) {
    const ssize_t put =
        sequential_ ? ::write(fd_, src + done, allowed - done)
                    : ::pwrite(fd_, src + done, allowed - done, offset + static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && sequential_) {  // a descriptor left non-blocking by another program
        pollfd wait{fd_, POLLOUT, 0};
        ::poll(&wait, 1, 100);
        continue;
      }
      return errno;
    }
    // Nothing accepted and no errno: leaving the loop makes the short count below report ENOSPC
    // instead of spinning.
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  // Covers a used-up budget as well as a write that stopped short. The bytes already put stay in
  // the file.
  if (done < n) return ENOSPC;
  // Asked once, with the first piece written at offset 0, so the choice can depend on how the
  // content begins. False turns write-back off.
  if (writeBackWhen_ && offset == 0) {
    if (!writeBackWhen_(src, n)) writeBackStep_ = 0;
    writeBackWhen_ = nullptr;
  }
  if (writeBackStep_ > 0) {
    const std::int64_t end = offset + static_cast<std::int64_t>(n);
    // With a step of 8 MiB and pieces of 4 MiB, every second piece starts write-out of the 8 MiB
    // behind it. A rewrite further up the file has a smaller `end` and starts nothing.
    if (end - writtenBack_ >= writeBackStep_) {
      ::sync_file_range(fd_, writtenBack_, end - writtenBack_, SYNC_FILE_RANGE_WRITE);
      writtenBack_ = end;
      // Looked at only when a write-back has just been started, so syncStep_ has no effect while
      // writeBackStep_ is 0.
      if (syncStep_ > 0 && end - syncedTo_ >= syncStep_) {
        if (!syncer_) syncer_ = std::make_unique<BackgroundSync>(fd_);
        syncer_->Request();
        syncedTo_ = end;
      }
    }
  }
  return 0;
}

bool ByteStream::OverRegularFile() const {
  struct stat st {};
  return kind_ == Kind::File && fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads beside the stream: its position, window and error stay untouched. Gives -1 for anything
// but a regular file or when a read fails, as it does on the write-only descriptor from Create;
// fewer than n bytes mean the end of the file. Bytes a writer still has pending are not seen.
std::int64_t ByteStream::ReadAt(std::int64_t offset, std::uint8_t* to, std::size_t n) const {
  if (!OverRegularFile()) return -1;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, to + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

bool ByteStream::Refill() {
  if (kind_ == Kind::Closed || writing_ || error_ != 0) return false;
  // Steps over the whole window, so callers come here only once all of it has been read; unread
  // bytes would be skipped.
  base_ += end_ - begin_;
  if (kind_ == Kind::Spool) {
    // An empty view means the end. No view at all means the bytes are not in memory, and they are
    // then copied through buffer_ below.
    if (const auto view = spool_->View(base_, Spool::kViewSize)) {
      inSpool_ = true;
      // Only read through: a reading stream never writes at begin_.
      begin_ = cur_ = const_cast<std::uint8_t*>(view->data());
      end_ = begin_ + view->size();
      return !view->empty();
    }
    inSpool_ = false;
    // begin_ may still point into the spool's memory from the last view, and RawRead is about to
    // write at begin_.
    begin_ = buffer_.data();
  }
  if (ahead_) {
    int error = 0;
    const auto piece = ahead_->At(base_, error);
    inAhead_ = !piece.empty();
    // Only read through: a reading stream never writes at begin_.
    begin_ = cur_ = inAhead_ ? const_cast<std::uint8_t*>(piece.data()) : buffer_.data();
    end_ = begin_ + piece.size();
    if (error != 0) Fail(error);
    return !piece.empty();
  }
  // Emptied before the read, because a Fail() inside RawRead adds cur_ - begin_ to base_.
  cur_ = end_ = begin_;
  const std::size_t got = RawRead(base_, begin_, buffer_.size());
  end_ = begin_ + got;
  return got > 0;
}

int ByteStream::ReadByteSlow() {
  if (!Refill()) return kEndOfInput;
  return *cur_++;
}

std::size_t ByteStream::Read(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  if (kind_ == Kind::Closed || writing_) return 0;
  std::size_t done = 0;
  while (done < n && error_ == 0) {
    const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (avail > 0) {
      const std::size_t take = std::min(avail, n - done);
      std::memcpy(out + done, cur_, take);
      cur_ += take;
      done += take;
      continue;
    }
    // With read-ahead the next bytes come from the thread's buffers, so even large requests go
    // through Refill.
    if (n - done >= buffer_.size() && !ahead_) {
      // Large request: read straight into the caller's memory.
      base_ += end_ - begin_;
      cur_ = end_ = begin_;
      const std::size_t got = RawRead(base_, out + done, n - done);
      base_ += static_cast<std::int64_t>(got);
      done += got;
      // RawRead has already tried for the full count, so a short result goes to the caller as it
      // is.
      break;
    }
    if (!Refill()) break;
  }
  return done;
}

// Hands out bytes of the window without a copy, and may give fewer than n although more follow:
// with 10 left, Borrow(50) returns 10 and the next call refills. Empty means the end, an error or
// n = 0. The span holds only until the window is next replaced.
std::span<const std::uint8_t> ByteStream::Borrow(std::size_t n) {
  if (kind_ == Kind::Closed || writing_) return {};
  if (cur_ == end_ && !Refill()) return {};
  const std::size_t take = std::min(n, static_cast<std::size_t>(end_ - cur_));
  cur_ += take;
  return {cur_ - take, take};
}

// Sends the pending bytes to where they belong and opens an empty window at the new base_. A spool
// writer is left with no room, so TakeRoom must follow before anything is stored.
bool ByteStream::FlushBuffer() {
  if (!writing_ || kind_ == Kind::Closed) return error_ == 0;
  // Taken before any write, since a Fail() on the way resets cur_ to begin_.
  const std::size_t pending = static_cast<std::size_t>(cur_ - begin_);
  if (behind_) {
    if (pending > 0 && error_ == 0) {
      if (!inBehind_) {
        // Bytes in the stream's own buffer (room asked beyond the thread's buffers) go after
        // those on their way, from here.
        if (DrainBehind() && RawWrite(base_, begin_, pending)) {
          size_ = std::max(size_, base_ + static_cast<std::int64_t>(pending));
        }
      } else if (const int error = behind_->Error(); error != 0) {
        Fail(error);
      } else if (Admit(base_, pending)) {
        behind_->Submit(base_, pending);
        size_ = std::max(size_, base_ + static_cast<std::int64_t>(pending));
      }
    }
    if (error_ != 0) return false;
    base_ += static_cast<std::int64_t>(pending);
    const auto room = behind_->Take();
    inBehind_ = true;
    begin_ = cur_ = room.data();
    end_ = begin_ + room.size();
    return true;
  }
  if (pending > 0 && error_ == 0) {
    if (inSpool_) {
      // The bytes are already in the spool's memory; Commit only moves its frontier over them.
      spool_->Commit(base_, pending);
      size_ = std::max(size_, base_ + static_cast<std::int64_t>(pending));
    } else if (RawWrite(base_, begin_, pending)) {
      size_ = std::max(size_, base_ + static_cast<std::int64_t>(pending));
    }
  }
  // After a failed write Fail() has moved base_ over the pending bytes already; adding them here
  // would count them twice.
  if (error_ == 0) base_ += static_cast<std::int64_t>(pending);
  if (kind_ == Kind::Spool) {
    // What was lent and not written goes back; the next write asks for room again.
    inSpool_ = false;
    begin_ = cur_ = end_ = buffer_.data();
    return error_ == 0;
  }
  cur_ = begin_;
  // Without room after an error, every later write takes the slow path, where it is dropped.
  end_ = error_ == 0 ? begin_ + buffer_.size() : begin_;
  return error_ == 0;
}

std::span<std::uint8_t> ByteStream::RoomSlow(std::size_t min) {
  if (writing_ && kind_ != Kind::Closed && error_ == 0 && FlushBuffer()) {
    TakeRoom(min);
    // With 40 bytes left in a chunk and min = 100, the lent memory is given up and the bytes
    // gather in buffer_. Clearing the flags makes the next flush send them through RawWrite, which
    // can cross the chunk's end.
    if (static_cast<std::size_t>(end_ - cur_) < min) {
      // Lent memory short of `min` at the end of a chunk, or a buffer too small: the buffer,
      // grown to `min`.
      inSpool_ = inBehind_ = false;
      if (buffer_.size() < min) buffer_.resize(min);
      begin_ = cur_ = buffer_.data();
      end_ = begin_ + buffer_.size();
    }
    return {cur_, static_cast<std::size_t>(end_ - cur_)};
  }
  // A failed stream: memory to write into whose bytes go nowhere, as other writes do.
  if (buffer_.size() < min) buffer_.resize(min);
  inSpool_ = inBehind_ = false;
  begin_ = cur_ = end_ = buffer_.data();
  return {buffer_.data(), buffer_.size()};
}

// A spool writer's room: the spool's memory at its frontier when it lends it, else the buffer.
void ByteStream::TakeRoom(std::size_t want) {
  // File and memory writers already got their room from FlushBuffer.
  if (kind_ == Kind::Spool && error_ == 0) {
    std::size_t room = 0;
    if (std::uint8_t* lent = spool_->Lend(base_, room, want)) {
      inSpool_ = true;
      begin_ = cur_ = lent;
      end_ = lent + room;
      return;
    }
    // Nothing was lent. FlushBuffer left begin_ at buffer_, so opening its end is enough, and the
    // next flush goes through WriteAt.
    end_ = begin_ + buffer_.size();
  }
}

void ByteStream::WriteByteSlow(std::uint8_t b) {
  if (kind_ == Kind::Closed) {
    Fail(EBADF);
    return;
  }
  // A write to a reading stream is dropped without an error, unlike one to a closed stream, which
  // sets EBADF.
  if (!writing_ || error_ != 0) return;
  if (!FlushBuffer()) return;
  TakeRoom();
  *cur_++ = b;
}

void ByteStream::Write(const void* src, std::size_t n) {
  const auto* in = static_cast<const std::uint8_t*>(src);
  if (kind_ == Kind::Closed) {
    if (n) Fail(EBADF);
    return;
  }
  if (!writing_ || error_ != 0) return;
  if (n >= buffer_.size()) {
    // Large block: what is pending goes first, also what is on its way, then the block
    // straight from the caller's memory, without a copy through the buffer.
    if (!FlushBuffer() || !DrainBehind()) return;
    if (RawWrite(base_, in, n)) {
      base_ += static_cast<std::int64_t>(n);
      size_ = std::max(size_, base_);
    }
    return;
  }
  // Fills the window piece by piece: with room for 10 and n = 25, 10 bytes are copied, the window
  // is flushed and renewed, and the other 15 follow.
  while (n > 0) {
    const std::size_t room = static_cast<std::size_t>(end_ - cur_);
    if (room == 0) {
      if (!FlushBuffer()) return;
      TakeRoom();
      continue;
    }
    const std::size_t take = std::min(room, n);
    std::memcpy(cur_, in, take);
    cur_ += take;
    in += take;
    n -= take;
  }
}

// True means that the bytes were handed over to the file, memory or spool, not that they have
// reached the disk.
bool ByteStream::Flush() {
  if (writing_) return FlushBuffer() && DrainBehind();
  return error_ == 0;
}

bool ByteStream::Rewind() {
  if (!writing_ || kind_ != Kind::File) {
    Fail(EINVAL);
    return false;
  }
  if (error_ != 0) return false;
  if (sequential_) {
    // What went out front to back cannot be taken back, except where nothing went out yet or
    // nothing is kept (the null device).
    cur_ = begin_;
    if (!DrainBehind()) return false;
    if (size_ != 0 && !IsNullDevice(fd_)) {
      Fail(ESPIPE);
      return false;
    }
    cur_ = begin_;
    base_ = 0;
    size_ = 0;
    growthLimit_ = 0;
    return true;
  }
  // Pending bytes are thrown away, but those already queued must land before the truncation, or
  // they would lengthen the file again afterwards.
  cur_ = begin_;
  if (!DrainBehind()) return false;
  if (::ftruncate(fd_, 0) != 0) {
    Fail(errno);
    return false;
  }
  base_ = 0;
  size_ = 0;
  growthLimit_ = 0;
  // Left at their old values, these marks would hold back write-back until the new content outgrew
  // the old.
  writtenBack_ = 0;
  syncedTo_ = 0;
  return true;
}

bool ByteStream::Seek(std::int64_t position) {
  if (kind_ == Kind::Closed || position < 0) {
    Fail(EINVAL);
    return false;
  }
  if (error_ != 0) return false;
  if (writing_) {
    // Pending bytes belong at the old base_ and must leave before it changes.
    if (!FlushBuffer()) return false;
    base_ = position;
    return true;
  }
  // The end of the window counts as inside: with base_ 1000 and 200 bytes held, Seek(1200) only
  // moves cur_, and the next read refills from 1200.
  if (position >= base_ && position <= base_ + (end_ - begin_)) {
    cur_ = begin_ + (position - base_);
    return true;
  }
  base_ = position;
  cur_ = end_ = begin_;
  return true;
}

bool ByteStream::SeekEnd() {
  return Seek(Size());
}

std::int64_t ByteStream::Size() const {
  // Pending bytes count, and a seek back does not shrink the size: with size_ 100 and a position
  // of 15 the answer is 100.
  if (writing_) return std::max(size_, Tell());
  if (kind_ == Kind::File) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) return st.st_size;
  }
  // Blocks until the writer seals. A streaming spool then stops holding its writer back, so it may
  // grow well past its window; Remaining() asks Sealed() first to avoid this.
  if (kind_ == Kind::Spool) return spool_->WaitSealed();
  return size_;
}

std::int64_t ByteStream::Remaining() const {
  if (kind_ == Kind::Spool && !writing_ && !spool_->Sealed()) return kUnbounded;
  return std::max<std::int64_t>(0, Size() - Tell());
}

bool ByteStream::Close() {
  // A second Close returns true even when the first one failed; error_ still holds the reason.
  if (kind_ == Kind::Closed) return true;
  // From here errors go into the return value; Fail() must not throw out of a destructor or a
  // move.
  failFast_ = false;
  bool ok;
  try {
    ok = FlushBuffer() && error_ == 0;
  } catch (...) {  // a spool that was stopped or could not spill; never out of a destructor
    if (error_ == 0) error_ = ECANCELED;
    ok = false;
  }
  // The writing thread goes first: its Deliver uses fd_ and may still create or call syncer_. The
  // syncer is waited for next, and only then is the descriptor closed.
  if (behind_) {
    const int error = behind_->Drain();
    behind_.reset();
    inBehind_ = false;
    if (error != 0 && ok) {
      if (error_ == 0) error_ = error;
      ok = false;
    }
  }
  if (syncer_) {
    const int error = syncer_->Wait();
    syncer_.reset();
    if (error != 0 && ok) {
      if (error_ == 0) error_ = error;
      ok = false;
    }
  }
  ahead_.reset();  // its thread reads fd_
  inAhead_ = false;
  if (kind_ == Kind::File) {
    // The descriptor is given up whatever happened before, but an error from close counts only
    // when nothing failed earlier.
    if (::close(fd_) != 0 && ok) {
      error_ = errno;
      ok = false;
    }
    fd_ = -1;
  }
  growthCheck_ = nullptr;
  sequential_ = false;
  kind_ = Kind::Closed;
  spool_.reset();
  begin_ = cur_ = end_ = nullptr;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return ok;
}

}  // namespace platform
