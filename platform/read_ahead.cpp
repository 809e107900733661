// The thread that reads a file's pieces ahead, and the hand-over of pieces to the reader.
#include "platform/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

ReadAhead::ReadAhead(int fd, std::int64_t offset, std::size_t buffers, std::size_t bufferSize)
    : fd_(fd), bufferSize_(bufferSize), next_(offset) {
  // One buffer more than may be ahead: the reader holds one while the others fill.
  for (std::size_t i = 0; i < std::max<std::size_t>(buffers, 1) + 1; ++i) {
    memory_.push_back(std::make_unique<std::uint8_t[]>(bufferSize));
    free_.push_back(memory_.back().get());
  }
  thread_.Start([this] { Loop(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.Join();
}

std::span<const std::uint8_t> ReadAhead::At(std::int64_t offset, int& error) {
  error = 0;
  std::unique_lock lock(mutex_);
  if (held_ != nullptr) {
    free_.push_back(held_);
    held_ = nullptr;
  }
  const bool onTrack = !pieces_.empty() ? pieces_.front().Offset == offset : next_ == offset;
  if (!onTrack) {
    for (const Piece& p : pieces_) free_.push_back(p.Data);
    pieces_.clear();
    next_ = offset;
    ended_ = false;
    ++generation_;
  }
  wake_.notify_one();
  ready_.wait(lock, [this] { return !pieces_.empty() || ended_; });
  if (pieces_.empty()) return {};  // the end, met right where asked
  const Piece piece = pieces_.front();
  pieces_.pop_front();
  held_ = piece.Data;
  wake_.notify_one();
  error = piece.Error;
  return {piece.Data, piece.Size};
}

void ReadAhead::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (!ended_ && !free_.empty()); });
    if (stopping_) return;
    std::uint8_t* const data = free_.back();
    free_.pop_back();
    const std::int64_t offset = next_;
    const std::uint64_t generation = generation_;
    lock.unlock();
    std::size_t done = 0;
    int error = 0;
    while (done < bufferSize_) {
      const ssize_t got =
          ::pread(fd_, data + done, bufferSize_ - done, offset + static_cast<off_t>(done));
      if (got < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    lock.lock();
    if (generation != generation_) {  // started anew meanwhile: this piece is not wanted
      free_.push_back(data);
      continue;
    }
    // The end of the file or a failure ends the reading; an empty piece is not handed over.
    if (done < bufferSize_ || error != 0) ended_ = true;
    if (error != 0) {  // what came before the failure is not handed over
      pieces_.push_back(Piece{data, offset, 0, error});
    } else if (done > 0) {
      pieces_.push_back(Piece{data, offset, done, 0});
      next_ = offset + static_cast<std::int64_t>(done);
    } else {
      free_.push_back(data);
    }
    ready_.notify_one();
  }
}

}  // namespace platform
