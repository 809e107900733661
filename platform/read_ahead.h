// Reads of a file on a thread of their own, a few buffers ahead of the reader, so that the
// copies out of the system's cache run beside the work that uses the bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/thread.h"

namespace platform {

class ReadAhead {
 public:
  // Reads `fd` (which stays the caller's and must stay open while this lives) front to back
  // from `offset`, in pieces of `bufferSize` bytes, at most `buffers` of them ahead.
  ReadAhead(int fd, std::int64_t offset, std::size_t buffers, std::size_t bufferSize);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The bytes from `offset` on, up to one piece; valid until the next call. Empty at the end of
  // the file, or after a failed read with its errno in `error`. An offset other than where the
  // last piece ended starts the reading anew from there.
  std::span<const std::uint8_t> At(std::int64_t offset, int& error);

 private:
  struct Piece {
    std::uint8_t* Data;
    std::int64_t Offset;
    std::size_t Size;
    int Error;
  };
  void Loop();

  int fd_;
  std::size_t bufferSize_;
  std::vector<std::unique_ptr<std::uint8_t[]>> memory_;
  std::mutex mutex_;
  std::condition_variable wake_;   // the thread: a free buffer, a new start, or the end
  std::condition_variable ready_;  // the reader: a piece arrived
  std::vector<std::uint8_t*> free_;
  std::deque<Piece> pieces_;
  std::int64_t next_ = 0;         // where the thread reads next
  std::uint64_t generation_ = 0;  // counts new starts: a read begun before one is dropped
  bool ended_ = false;            // the thread met the end of the file or a failure
  bool stopping_ = false;
  std::uint8_t* held_ = nullptr;
  Thread thread_;
};

}  // namespace platform
