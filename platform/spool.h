// Spool: a growing byte store between one writer thread and one reader thread, held in memory
// while a shared budget allows and in a private temporary file beyond it.
//
// The writer appends (and may rewrite bytes it wrote before, as long as the reader has not
// read them); the reader reads at any position, blocking at the frontier until the bytes are
// written or the writer seals the spool. A streaming spool lets go of what its reader has
// passed and holds its writer back once the reader trails by a window, so memory stays flat;
// a retaining spool keeps every byte for a reader that goes over its input more than once.
// Abort() ends both sides at once: every blocked or later call throws SpoolAborted. A cancel
// requested with platform::RequestCancel() ends a blocked call with platform::Cancelled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Thrown out of a spool call once the spool has been aborted.
struct SpoolAborted : std::exception {
  const char* what() const noexcept override { return "the run was stopped"; }
};

// Bytes of memory that the spools of one run may hold together. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : limit_(bytes) {}
  bool TryTake(std::uint64_t bytes);
  void Give(std::uint64_t bytes);
  std::uint64_t Limit() const { return limit_; }
  std::uint64_t InUse() const;
  std::uint64_t Peak() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
};

// Bytes that the spools of one run may take in all: a ceiling on what a run unpacks.
// Thread-safe; the count only grows.
class WriteCeiling {
 public:
  // `ask(limit)`, when given, is called once, on the writer's thread, when the count first
  // passes the limit: true lifts the ceiling for the rest of the run.
  // `raise()`, when given, tells a limit that may have grown since (for a container read as it
  // arrives, whose size is known only bit by bit); it is asked before the ceiling counts as
  // passed.
  explicit WriteCeiling(std::uint64_t limit, std::function<bool(std::uint64_t)> ask = {},
                        std::function<std::uint64_t()> raise = {})
      : limit_(limit), ask_(std::move(ask)), raise_(std::move(raise)) {}
  // Counts n more bytes; false once the count passes the limit.
  bool Take(std::uint64_t n) {
    if (taken_.fetch_add(n, std::memory_order_relaxed) + n <= limit_.load()) return true;
    return Passed();
  }
  std::uint64_t Limit() const { return limit_.load(); }

 private:
  bool Passed();
  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> taken_{0};
  std::mutex mutex_;  // one question at a time
  std::function<bool(std::uint64_t)> ask_;
  std::function<std::uint64_t()> raise_;
  bool refused_ = false;
};

// Thrown out of a spool's writer call that would pass the ceiling of its run.
struct SpoolCeilingReached : std::exception {
  const char* what() const noexcept override { return "the run reached its ceiling"; }
};

// "2G", "512M", "64k", "1048576", "1.5G": binary multiples (K, M, G, T, optional "iB" or "B").
std::optional<std::uint64_t> ParseByteSize(std::string_view text);
// The memory for intermediate results when nothing else is said: the environment variable
// DATACOMPRESSIE_MEMORY when it is set and valid, else half of MemAvailable from
// /proc/meminfo, else 256 MiB. `why` (optional) gets where the figure came from.
std::uint64_t DefaultMemoryBudget(std::string* why = nullptr);
inline constexpr const char* kMemoryVariable = "DATACOMPRESSIE_MEMORY";

// 64-bit fingerprint of a byte sequence, the same however the bytes are cut into pieces.
class Fingerprinter {
 public:
  void Add(const std::uint8_t* data, std::size_t n);
  std::uint64_t Finish() const;  // may be called more than once
  std::uint64_t Length() const { return length_; }
  // Whether fingerprints are taken with the vector instructions where the processor has them
  // (the default); off, as on a processor without them. The results are the same: for tests.
  static void UseVectors(bool on);

 private:
  // 32 lanes, each over one 64-bit word of every 256-byte block.
  static constexpr std::size_t kLanes = 32;
  static constexpr std::size_t kBlock = 8 * kLanes;
  // Takes the whole blocks of n bytes at p; returns how many bytes that was.
  std::size_t Blocks(const std::uint8_t* p, std::size_t n);
  static constexpr std::uint64_t StartLane(std::size_t i) {
    constexpr std::uint64_t kStart[8] = {
        0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull,
        0x85EBCA77C2B2AE63ull, 0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull, 0x2545F4914F6CDD1Dull};
    return kStart[i % 8] ^ (0xD6E8FEB86659FD93ull * (i / 8));
  }
  alignas(64) std::uint64_t lanes_[kLanes] = {
      StartLane(0),  StartLane(1),  StartLane(2),  StartLane(3),  StartLane(4),  StartLane(5),
      StartLane(6),  StartLane(7),  StartLane(8),  StartLane(9),  StartLane(10), StartLane(11),
      StartLane(12), StartLane(13), StartLane(14), StartLane(15), StartLane(16), StartLane(17),
      StartLane(18), StartLane(19), StartLane(20), StartLane(21), StartLane(22), StartLane(23),
      StartLane(24), StartLane(25), StartLane(26), StartLane(27), StartLane(28), StartLane(29),
      StartLane(30), StartLane(31)};
  std::uint8_t carry_[kBlock] = {};
  std::size_t carried_ = 0;
  std::uint64_t length_ = 0;
};

class Spool {
 public:
  static constexpr std::size_t kChunkSize = 1 << 20;
  static constexpr std::size_t kHeadSize = 256;  // bytes that Peek can always show

  struct Settings {
    MemoryBudget* Budget = nullptr;        // none: every chunk goes to the file
    std::filesystem::path SpillFolder;     // where the private temporary file is made
    std::filesystem::path FallbackFolder;  // tried when SpillFolder refuses it; may be empty
    bool Retain = false;                   // keep every byte (reader may go back)
    std::uint64_t Window = 64u << 20;      // streaming: most bytes the reader may trail by
    // The first bytes (at most kHeadSize) are settled only at the seal: the writer may rewrite
    // them after the reader has gone past them, and the reader gets them only once the spool
    // is sealed (a header that the writer completes at its end).
    std::size_t SettledHead = 0;
    // Called before each byte is spilled to the file with the number of bytes about to be
    // written there; may throw to stop the writer (a free-space reserve, say).
    std::function<void(std::uint64_t)> BeforeSpill;
    // Counts every byte appended; a write that passes its limit throws SpoolCeilingReached.
    WriteCeiling* Ceiling = nullptr;
  };

  explicit Spool(Settings settings);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Writer side. WriteAt below the frontier rewrites bytes; throws std::logic_error when the
  // reader already read them. A failed spill throws SpoolFileError.
  void WriteAt(std::int64_t position, const std::uint8_t* data, std::size_t n);
  void Seal();  // no more bytes; readers see the end
  void Abort();
  // Lends the writer the spool's own memory at the frontier, `position`, up to the end of its
  // chunk, so that it writes in place. Null when the bytes cannot go there (a rewrite, a chunk
  // in the file, a reader that is done); then WriteAt is the way. Holds the writer back like
  // WriteAt. Commit() then appends the first n bytes lent. While a fingerprint is taken, the
  // room is held to kFingerprintStep (or `want`, when more), so that the bytes are still in the
  // cache when Commit adds them to the fingerprint.
  std::uint8_t* Lend(std::int64_t position, std::size_t& room, std::size_t want = 0);
  static constexpr std::size_t kFingerprintStep = 128 << 10;
  void Commit(std::int64_t position, std::size_t n);

  // Reader side. Reads up to n bytes at `position`, blocking until all are written or the
  // spool is sealed; fewer only at the end and at the end of a settled head. Throws
  // std::runtime_error when a streaming spool already let the bytes go.
  std::size_t ReadAt(std::int64_t position, std::uint8_t* dst, std::size_t n);
  // The bytes at `position` in place: blocks until up to n of them (to the end of their chunk)
  // are written or the spool is sealed, and returns them without a copy; they stay valid until
  // the reader's next call. Empty at the end; nothing when they are not in memory (the settled
  // head, a chunk in the file): then ReadAt is the way.
  std::optional<std::span<const std::uint8_t>> View(std::int64_t position, std::size_t n);
  static constexpr std::size_t kViewSize = 256 << 10;  // what a stream reader asks for
  // Blocks until `n` bytes (at most kHeadSize) are written or the spool is sealed; returns the
  // bytes available at the front (at most n) without consuming them.
  std::size_t Peek(std::uint8_t* dst, std::size_t n);
  // The reader is done before the end: what the writer adds from now on is counted (and
  // fingerprinted) but not kept, and it is never held back again.
  void Discard();
  // Blocks until sealed, then the length. A streaming spool stops holding its writer back.
  std::int64_t WaitSealed();
  bool Sealed() const;
  std::int64_t Written() const;  // the frontier so far

  // Fingerprint of every byte written, from now on (bytes written so far included only when
  // none were written yet). Read it after sealing.
  void StartFingerprint();
  std::uint64_t Fingerprint() const;

  bool Spilled() const;  // some bytes went to the file
  std::uint64_t SpilledBytes() const;

 private:
  // Chunk memory straight from the system, its pages made present at once.
  struct ChunkFree {
    void operator()(std::uint8_t* p) const;
  };
  using ChunkMemory = std::unique_ptr<std::uint8_t, ChunkFree>;
  static ChunkMemory NewChunk();
  struct Chunk {
    ChunkMemory Memory;  // null: in the file (or released)
    bool Released = false;
  };
  void WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  // A streaming writer waits while its reader trails by more than the window.
  void WaitForWindow(std::unique_lock<std::mutex>& lock);
  void EnsureChunk(std::size_t index, std::unique_lock<std::mutex>& lock);
  void OpenFile();
  void ReleaseBefore(std::int64_t position);  // under the lock
  // Copies what of n bytes written at `position` falls in the first kHeadSize; under the lock.
  void KeepHead(std::int64_t position, const std::uint8_t* data, std::size_t n);
  void ThrowIfAborted() const;

  Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Chunk> chunks_;
  std::vector<ChunkMemory> spare_;  // chunks the reader passed, kept for the writer to reuse
  std::int64_t written_ = 0;        // frontier
  std::int64_t readMax_ = 0;        // furthest byte the reader asked for
  std::int64_t released_ = 0;       // bytes before this were let go
  bool sealed_ = false;
  bool aborted_ = false;
  bool readerWantsAll_ = false;
  bool discard_ = false;
  int fd_ = -1;
  std::uint64_t spilled_ = 0;
  std::uint64_t heldMemory_ = 0;
  std::unique_ptr<Fingerprinter> fingerprint_;
  std::uint8_t head_[kHeadSize] = {};  // the first bytes, kept after their chunk is let go
};

// A spill file could not be made or written.
struct SpoolFileError : std::exception {
  SpoolFileError(std::string message, int error) : Message(std::move(message)), Error(error) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
  int Error;
};

}  // namespace platform
