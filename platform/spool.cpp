// Spool between two threads: memory chunks under a shared budget, a private spill file beyond
// it, blocking reads at the frontier, a window that holds a streaming writer back, the memory
// budget's default and its parser, and the fingerprint of what passes.
#include "platform/spool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/yield.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Memory budget.

bool MemoryBudget::TryTake(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // A request is granted whole or not at all. With a limit of 10 MiB and 8 MiB in use, a take of 4
  // MiB returns false and leaves 8 MiB in use.
  if (used_ + bytes > limit_) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

void MemoryBudget::Give(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The count stops at 0: giving back more than is in use would otherwise wrap the unsigned number
  // to a huge one, and each later take would fail.
  used_ -= std::min(used_, bytes);
}

std::uint64_t MemoryBudget::InUse() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t MemoryBudget::Peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

// Decides whether a writer that went past the limit may go on: first by raising the limit through
// raise_, then by asking through ask_. Both run under the lock, so a second writer waits for the
// first one's answer and then finds it in limit_ or refused_ instead of asking again.
bool WriteCeiling::Passed() {
  std::lock_guard lock(mutex_);
  if (limit_.load() == UINT64_MAX) return true;  // lifted while this writer waited
  if (raise_) {
    const std::uint64_t raised = raise_();
    // A raise moves the limit up, not down. With a limit of 100 and 150 taken, a raise to 120 is
    // stored but does not let the writer pass, so the question below still follows.
    if (raised > limit_.load()) limit_.store(raised);
    if (taken_.load() <= limit_.load()) return true;
  }
  if (refused_ || !ask_) return false;
  if (ask_(limit_.load())) {
    // UINT64_MAX stands for no limit; the first check of this method lets every later caller
    // through on it.
    limit_.store(UINT64_MAX);
    return true;
  }
  refused_ = true;
  return false;
}

// Reads a number with an optional unit in powers of 1024, in either case: "1.5GiB" gives 1.5 *
// 2^30 = 1610612736. Spaces around the text are dropped, but one between number and unit stays in
// the unit and makes the text invalid.
std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::size_t digits = 0;
  bool point = false;
  while (digits < text.size() &&
         ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !point))) {
    point = point || text[digits] == '.';
    ++digits;
  }
  // No leading digit, which also covers a sign as in "-5", or a lone point is not a number.
  if (digits == 0 || (digits == 1 && point)) return std::nullopt;
  const double number = std::strtod(std::string(text.substr(0, digits)).c_str(), nullptr);
  std::string unit(text.substr(digits));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The size checks keep a lone "b" as the unit for bytes. "gib" loses its "b", then its "i", and
  // "gb" loses its "b", so both end as "g".
  if (unit.size() > 1 && unit.back() == 'b') unit.pop_back();  // "GB", "GiB"
  if (unit.size() > 1 && unit.back() == 'i') unit.pop_back();
  double scale = 1;
  if (unit.empty() || unit == "b") {
    scale = 1;
  } else if (unit == "k") {
    scale = 1024.0;
  } else if (unit == "m") {
    scale = 1024.0 * 1024;
  } else if (unit == "g") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "t") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  const double bytes = std::floor(number * scale);
  // The negated comparison also turns away a NaN. The bound of 9.0e18 lies below 2^63 (about
  // 9.22e18), so the result also fits a signed 64-bit offset.
  if (!(bytes >= 0) || bytes > 9.0e18) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

// Tries the environment variable, then the system's figure for available memory, then a fixed
// amount; `why`, when given, receives the source that won. A variable that does not parse is
// passed over, while one that parses to 0 is taken as a budget of 0.
std::uint64_t DefaultMemoryBudget(std::string* why) {
  if (const char* set = std::getenv(kMemoryVariable); set != nullptr && *set != '\0') {
    if (const auto bytes = ParseByteSize(set)) {
      if (why) *why = std::string(kMemoryVariable) + "=" + set;
      return *bytes;
    }
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  // Each turn reads the first word of a line and skips the rest of it, until the wanted key turns
  // up. Without the file or the key, kib stays 0 and the fallback is used.
  while (meminfo >> key) {
    if (key == "MemAvailable:") {
      meminfo >> kib;
      break;
    }
    meminfo.ignore(1 << 12, '\n');
  }
  if (kib > 0) {
    if (why) *why = "half of the available memory";
    // The figure is in KiB: 8000000 gives 8000000 * 1024 / 2 = 4096000000 bytes.
    return kib * 1024 / 2;
  }
  if (why) *why = "the fallback of 256 MiB (available memory unknown)";
  return 256u << 20;
}

// ---------------------------------------------------------------------------------------------
// Fingerprint: 32 independent lanes over 256-byte blocks. Each lane takes one 64-bit word of
// a block: it adds the word and the product of the word's two halves after a keyed scramble,
// then turns by 27 bits, so that the order of a lane's words counts. The products are 32 by 32
// bits, which every vector unit multiplies two or four at a time.

namespace {

// Each lane's key, one odd multiple of a constant after the other.
struct LaneKeys {
  // VectorBlocks loads the keys with _mm_load_si128, which faults on an address that is not a
  // multiple of 16.
  alignas(16) std::uint64_t Key[32];
};
constexpr LaneKeys kLaneKeys = [] {
  LaneKeys keys{};
  // The products wrap modulo 2^64. The constant is odd, so 32 different odd factors give 32
  // different odd keys.
  for (std::uint64_t i = 0; i < 32; ++i) keys.Key[i] = 0xA0761D6478BD642Full * (2 * i + 1);
  return keys;
}();

// One step of one lane. VectorBlocks does the same arithmetic two lanes at a time, so a change
// here must be made there too, or the fingerprint would depend on the path taken.
inline std::uint64_t Lane(std::uint64_t lane, std::uint64_t w, std::uint64_t key) {
  const std::uint64_t k = w ^ key;
  const std::uint64_t l = lane + (k & 0xFFFF'FFFFu) * (k >> 32) + w;
  return (l << 27) | (l >> 37);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define DC_FINGERPRINT_VECTORS 1
// Takes whole 256-byte blocks and returns how many bytes it used; the caller keeps the rest. For n
// = 600 it returns 512. Each of the 16 registers holds two neighbouring lanes, and `lanes` must be
// aligned to 16 bytes like the keys.
std::size_t VectorBlocks(std::uint64_t* lanes, const std::uint64_t* keys, const std::uint8_t* p,
                         std::size_t n) {
  __m128i acc[16], key[16];
  for (int g = 0; g < 16; ++g) {
    acc[g] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 2 * g));
    key[g] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys + 2 * g));
  }
  std::size_t done = 0;
  for (; done + 256 <= n; done += 256) {
    for (int g = 0; g < 16; ++g) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 16 * g));
      const __m128i k = _mm_xor_si128(w, key[g]);
      const __m128i l =
          _mm_add_epi64(acc[g], _mm_add_epi64(_mm_mul_epu32(k, _mm_srli_epi64(k, 32)), w));
      acc[g] = _mm_or_si128(_mm_slli_epi64(l, 27), _mm_srli_epi64(l, 37));
    }
  }
  for (int g = 0; g < 16; ++g) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 2 * g), acc[g]);
  return done;
}
#endif

// Picks the vector or the plain path. Both leave the same lanes, so relaxed order is enough: a
// thread that sees a change late still gets the same fingerprint.
std::atomic<bool> gFingerprintVectors{true};

}  // namespace

void Fingerprinter::UseVectors(bool on) {
  gFingerprintVectors.store(on, std::memory_order_relaxed);
}

std::size_t Fingerprinter::Blocks(const std::uint8_t* p, std::size_t n) {
#if defined(DC_FINGERPRINT_VECTORS)
  if (gFingerprintVectors.load(std::memory_order_relaxed))
    return VectorBlocks(lanes_, kLaneKeys.Key, p, n);
#endif
  std::size_t done = 0;
  for (; done + kBlock <= n; done += kBlock) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      std::uint64_t w;
      // memcpy reads the word from any address; the caller's data need not be aligned to 8 bytes.
      std::memcpy(&w, p + done + 8 * k, 8);
      lanes_[k] = Lane(lanes_[k], w, kLaneKeys.Key[k]);
    }
  }
  return done;
}

// The result does not depend on how the bytes are split over calls, because an unfinished block
// waits in carry_. With 256-byte blocks, adding 100 and then 200 bytes carries 100, fills the
// block with 156 more, and carries the last 44.
void Fingerprinter::Add(const std::uint8_t* data, std::size_t n) {
  length_ += n;
  if (carried_ > 0) {
    const std::size_t take = std::min(n, sizeof carry_ - carried_);
    std::memcpy(carry_ + carried_, data, take);
    carried_ += take;
    data += take;
    n -= take;
    // Still no full block. Going on would reach the copy at the end, which starts carry_ afresh
    // and would lose what it holds.
    if (carried_ < sizeof carry_) return;
    Blocks(carry_, sizeof carry_);
    carried_ = 0;
  }
  const std::size_t done = Blocks(data, n);
  std::memcpy(carry_, data + done, n - done);
  carried_ = n - done;
}

// Folds the length, the lanes and the carried tail into one number without changing the state, so
// more bytes may be added afterwards. Starting from the length tells apart inputs whose lanes and
// tail would otherwise mix alike.
std::uint64_t Fingerprinter::Finish() const {
  std::uint64_t h = length_;
  for (const std::uint64_t lane : lanes_) h = (h ^ lane) * 0x100000001B3ull + (h >> 29);
  for (std::size_t i = 0; i < carried_; ++i) h = (h ^ carry_[i]) * 0x100000001B3ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// ---------------------------------------------------------------------------------------------
// Spool.

namespace {
constexpr std::size_t kSpareChunks = 8;  // passed chunks kept for reuse by a streaming spool

// Writes n bytes at `at` of the spill file; throws SpoolFileError, naming `folder`.
void WriteSpill(int fd, const std::uint8_t* from, std::size_t n, std::int64_t at,
                const std::filesystem::path& folder) {
  // pwrite may take fewer bytes than asked for, so the loop goes on from where it stopped.
  for (std::size_t done = 0; done < n;) {
    const ssize_t put = ::pwrite(fd, from + done, n - done, at + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of 0 bytes sets no errno; it is reported as a full disk, since repeating it could
      // loop without end.
      const int e = put < 0 ? errno : ENOSPC;
      throw SpoolFileError("cannot write an intermediate result to a temporary file in '" +
                               folder.string() + "': " + std::strerror(e),
                           e);
    }
    done += static_cast<std::size_t>(put);
  }
}

// Reads n bytes at `at` of the spill file back; throws SpoolFileError.
void ReadSpill(int fd, std::uint8_t* to, std::size_t n, std::int64_t at) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = ::pread(fd, to + done, n - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Reading 0 bytes means that the file ends before the bytes that were expected, which is
      // reported as an I/O error.
      const int e = got < 0 ? errno : EIO;
      throw SpoolFileError(std::string("cannot read an intermediate result back from its "
                                       "temporary file: ") +
                               std::strerror(e),
                           e);
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

void Spool::ChunkFree::operator()(std::uint8_t* p) const {
  ::munmap(p, kChunkSize);
}

Spool::ChunkMemory Spool::NewChunk() {
  // MAP_POPULATE brings the pages in during the call, which takes time for a whole chunk;
  // EnsureChunk therefore calls this without the lock.
  void* p = ::mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return ChunkMemory(static_cast<std::uint8_t*>(p));
}

Spool::Spool(Settings settings) : settings_(std::move(settings)) {}

Spool::~Spool() {
  std::unique_lock lock(mutex_);
  // The memory is unmapped before the budget gets it back, so that another spool cannot take the
  // same share while these chunks still exist.
  for (Chunk& c : chunks_) c.Memory.reset();
  spare_.clear();
  // heldMemory_ covers the chunks in use and the spare ones alike, so one call returns them all.
  if (settings_.Budget) settings_.Budget->Give(heldMemory_);
  heldMemory_ = 0;
  if (fd_ >= 0) ::close(fd_);
}

void Spool::ThrowIfAborted() const {
  if (aborted_) throw SpoolAborted{};
}

// Waits with the lock held on entry and on return; `ready` runs under it. An abort is checked
// after the wait as well, so a caller does not go on with an aborted spool just because its
// condition came true.
void Spool::WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  while (!ready()) {
    ThrowIfAborted();
    ThrowIfCancelled();  // the process's cancel, or the flag of the run on this thread
    // A cancel does not notify changed_, so the wait wakes every 20 ms to look for one.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  ThrowIfAborted();
}

void Spool::OpenFile() {
  // An unnamed file where the system offers one (nothing is left behind whatever happens);
  // else a fresh name made exclusively and removed at once.
  auto tryFolder = [this](const std::filesystem::path& folder, int& error) {
    // An empty folder leaves `error` as it was; when no folder gave an error number, the final
    // message uses EIO.
    if (folder.empty()) return false;
#ifdef O_TMPFILE
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      return true;
    }
#endif
    std::random_device device;
    std::mt19937_64 random(device());
    for (int attempt = 0; attempt < 16; ++attempt) {
      char name[40];
      std::snprintf(name, sizeof name, ".datacompressie-spool-%016llx",
                    static_cast<unsigned long long>(random()));
      const std::filesystem::path p = folder / name;
      fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        ::unlink(p.c_str());
        fd_ = fd;
        return true;
      }
      error = errno;
      // Another name helps only when this one exists already; other errors, such as a missing
      // folder or a lack of rights, would come back.
      if (errno != EEXIST) break;
    }
    return false;
  };
  int error = 0;
  if (tryFolder(settings_.SpillFolder, error)) return;
  // The first folder's error is kept, because the message below names that folder and the second
  // attempt may overwrite `error`.
  const int first = error;
  if (tryFolder(settings_.FallbackFolder, error)) return;
  throw SpoolFileError("cannot make a temporary file for an intermediate result in '" +
                           settings_.SpillFolder.string() +
                           "': " + std::strerror(first ? first : EIO),
                       first ? first : EIO);
}

// Makes sure chunk `index` exists: in memory when the budget allows, else in the file.
void Spool::EnsureChunk(std::size_t index, std::unique_lock<std::mutex>& lock) {
  // Chunks are made in order up to `index`, so that a position divided by kChunkSize finds its
  // chunk directly. An entry without Memory has its bytes in the spill file at the same position
  // as in the spool.
  while (chunks_.size() <= index) {
    Chunk chunk;
    if (!spare_.empty()) {  // already counted in the budget
      chunk.Memory = std::move(spare_.back());
      spare_.pop_back();
    } else if (settings_.Budget && settings_.Budget->TryTake(kChunkSize)) {
      // The budget is already charged here, so the reader can go on during the slow mapping. If
      // that fails, the charge is returned; heldMemory_ has not grown yet, so the destructor does
      // not return it a second time.
      lock.unlock();
      try {
        chunk.Memory = NewChunk();
      } catch (...) {
        settings_.Budget->Give(kChunkSize);
        throw;
      }
      lock.lock();
      heldMemory_ += kChunkSize;
    } else if (fd_ < 0) {
      lock.unlock();
      OpenFile();
      lock.lock();
    }
    chunks_.push_back(std::move(chunk));
  }
}

void Spool::WriteAt(std::int64_t position, const std::uint8_t* data, std::size_t n) {
  std::unique_lock lock(mutex_);
  ThrowIfAborted();
  if (sealed_) throw std::logic_error("write to a sealed spool");
  const auto settled = static_cast<std::int64_t>(std::min(settings_.SettledHead, kHeadSize));
  // Applies only to bytes already written once. With settled = 16 and written_ = 1000, 8 bytes at
  // 8 go to the head alone, while 8 bytes at 12 end at 20 and take the normal path.
  if (position + static_cast<std::int64_t>(n) <= std::min(settled, written_)) {
    // A rewrite of the settled head: the reader takes those bytes from the head, at the seal.
    std::memcpy(head_ + position, data, n);
    return;
  }
  // readMax_ counts what the reader has asked for, even if it is still waiting for it, so such
  // bytes count as read.
  if (position < written_ && position < readMax_) {
    throw std::logic_error("a stage rewrote bytes that the next stage had already read");
  }
  // The fingerprint takes bytes in order and cannot take one back, so a changed byte would leave
  // it wrong.
  if (position < written_ && fingerprint_) {
    throw std::logic_error("a stage rewrote bytes of a fingerprinted layer");
  }
  // Nobody reads the bytes any more: the length still grows and the fingerprint still gets what is
  // appended, but no chunk is made and nothing counts against the ceiling.
  if (discard_) {
    const std::int64_t before = written_;
    written_ = std::max(written_, position + static_cast<std::int64_t>(n));
    if (fingerprint_ && written_ > before && position <= before) {
      fingerprint_->Add(data + (before - position), static_cast<std::size_t>(written_ - before));
    }
    return;
  }
  if (position < released_) throw std::logic_error("write below the released part of a spool");
  WaitForWindow(lock);
  // The reader may have discarded the spool during the wait. The call starts over to take the
  // discard branch above, and must unlock first because the mutex cannot be locked twice by one
  // thread.
  if (discard_) {
    lock.unlock();
    WriteAt(position, data, n);
    return;
  }
  const std::int64_t end = position + static_cast<std::int64_t>(n);
  // Only growth counts against the ceiling: with written_ at 100, a write of 50 bytes at 80 ends
  // at 130 and takes 30.
  if (settings_.Ceiling && end > written_ &&
      !settings_.Ceiling->Take(static_cast<std::uint64_t>(end - written_))) {
    throw SpoolCeilingReached{};
  }
  // The last byte's chunk, not that of `end`: a write that stops exactly at a chunk's edge does
  // not create the next one. For n = 0 at position 0 this would be meaningless, hence the check
  // below.
  const auto lastChunk = static_cast<std::size_t>((end - 1) / kChunkSize);
  if (n > 0) EnsureChunk(lastChunk, lock);
  // Copy outside the lock: the reader touches only bytes below the frontier, these are above
  // it (or, for a rewrite, bytes it has not asked for), and chunks only go when it passed them.
  std::vector<std::pair<std::uint8_t*, std::size_t>> pieces;  // memory targets
  std::uint64_t toFile = 0;
  // Splits the write at chunk edges while the lock keeps chunks_ steady. A null target marks a
  // piece for the file.
  for (std::int64_t at = position; at < end;) {
    const auto index = static_cast<std::size_t>(at / kChunkSize);
    const std::size_t offset = static_cast<std::size_t>(at % kChunkSize);
    const std::size_t take =
        std::min<std::size_t>(kChunkSize - offset, static_cast<std::size_t>(end - at));
    if (chunks_[index].Memory) {
      pieces.emplace_back(chunks_[index].Memory.get() + offset, take);
    } else {
      pieces.emplace_back(nullptr, take);
      toFile += take;
    }
    at += static_cast<std::int64_t>(take);
  }
  lock.unlock();
  // Called without the lock and before the first byte goes to the file, with the number of bytes
  // this write will spill.
  if (toFile > 0 && settings_.BeforeSpill) settings_.BeforeSpill(toFile);
  std::int64_t at = position;
  const std::uint8_t* from = data;
  for (const auto& [target, take] : pieces) {
    if (target) {
      std::memcpy(target, from, take);
    } else {
      WriteSpill(fd_, from, take, at, settings_.SpillFolder);
    }
    from += take;
    at += static_cast<std::int64_t>(take);
  }
  lock.lock();
  // The head changes under the lock because Peek() and ReadAt() copy from it under the same lock.
  KeepHead(position, data, n);
  spilled_ += toFile;
  const bool appended = end > written_;
  const std::int64_t before = written_;
  // The frontier moves after the bytes are in place. Readers wait for written_ and then copy
  // without the lock, so moving it earlier would show them unfinished bytes.
  written_ = std::max(written_, end);
  Fingerprinter* hasher = fingerprint_.get();
  lock.unlock();
  changed_.notify_all();
  // Only the writer adds to the fingerprint once it runs; bytes it appends after the one that
  // turned it on are its own to add.
  if (hasher && appended) {
    const std::int64_t skip = before - position;
    hasher->Add(data + skip, n - static_cast<std::size_t>(skip));
  }
}

// Keeps a copy of the first kHeadSize bytes, so that Peek() and reads of the settled head work
// even when the first chunk is in the file or let go. Called with the lock held.
void Spool::KeepHead(std::int64_t position, const std::uint8_t* data, std::size_t n) {
  if (position >= static_cast<std::int64_t>(kHeadSize)) return;
  const auto take = std::min<std::size_t>(n, kHeadSize - static_cast<std::size_t>(position));
  std::memcpy(head_ + position, data, take);
}

void Spool::WaitForWindow(std::unique_lock<std::mutex>& lock) {
  if (settings_.Retain || settings_.Window == 0) return;
  WaitFor(lock, [&] {
    // The lead is measured before the write, so one write may overshoot the window. With a window
    // of 4 MiB, a frontier at 10 MiB and a reader that asked up to 6 MiB, the writer waits until
    // the reader asks for more.
    return readerWantsAll_ || discard_ ||
           written_ - readMax_ < static_cast<std::int64_t>(settings_.Window);
  });
}

// Lends the writer the chunk's own memory at the frontier, which saves the copy of WriteAt(); the
// bytes count once Commit() is called with the same position. A null result means that the caller
// must use WriteAt() instead.
std::uint8_t* Spool::Lend(std::int64_t position, std::size_t& room, std::size_t want) {
  std::unique_lock lock(mutex_);
  ThrowIfAborted();
  if (sealed_) throw std::logic_error("write to a sealed spool");
  if (position != written_ || discard_) return nullptr;
  WaitForWindow(lock);
  if (discard_) return nullptr;
  const auto index = static_cast<std::size_t>(position / kChunkSize);
  EnsureChunk(index, lock);
  // A chunk in the spill file has no memory to lend.
  if (!chunks_[index].Memory) return nullptr;
  const auto offset = static_cast<std::size_t>(position % kChunkSize);
  room = kChunkSize - offset;
  // With a fingerprint on, this bounds how many bytes one Commit() hands to it: the larger of
  // `want` and kFingerprintStep, or what the chunk has left.
  if (fingerprint_) room = std::min(room, std::max(want, kFingerprintStep));
  return chunks_[index].Memory.get() + offset;
}

void Spool::Commit(std::int64_t position, std::size_t n) {
  std::unique_lock lock(mutex_);
  ThrowIfAborted();
  if (position != written_) throw std::logic_error("a commit away from the frontier of a spool");
  if (n == 0) return;
  // Asked before the frontier moves, so a refused commit leaves its bytes unseen by the reader.
  if (settings_.Ceiling && !settings_.Ceiling->Take(n)) throw SpoolCeilingReached{};
  // The lent chunk stays: the reader lets a chunk go only once it has read past it, and it
  // cannot read past the frontier.
  const auto index = static_cast<std::size_t>(position / kChunkSize);
  const std::uint8_t* data =
      chunks_[index].Memory.get() + static_cast<std::size_t>(position % kChunkSize);
  KeepHead(position, data, n);
  written_ += static_cast<std::int64_t>(n);
  Fingerprinter* hasher = fingerprint_.get();
  lock.unlock();
  changed_.notify_all();
  if (hasher) hasher->Add(data, n);
}

// Makes written_ the final length. Readers waiting for more bytes wake and take a shorter result
// as the end; a later write throws.
void Spool::Seal() {
  {
    std::lock_guard lock(mutex_);
    sealed_ = true;
  }
  changed_.notify_all();
}

// Ends the spool for both sides: a thread waiting in WaitFor() wakes and throws SpoolAborted, and
// later reads and writes throw it on entry.
void Spool::Abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  changed_.notify_all();
}

// Lets go of whole chunks below `position`; the caller holds the lock. A position of two and a
// half chunks releases chunks 0 and 1 and keeps chunk 2.
void Spool::ReleaseBefore(std::int64_t position) {
  if (settings_.Retain || readerWantsAll_) return;
  const auto firstKept = static_cast<std::size_t>(position / kChunkSize);
  for (auto index = static_cast<std::size_t>(released_ / kChunkSize);
       index < firstKept && index < chunks_.size(); ++index) {
    Chunk& c = chunks_[index];
    if (c.Memory) {
      // A spare chunk stays charged to the budget, and EnsureChunk() reuses it without asking
      // again, so nothing is given back here.
      if (spare_.size() < kSpareChunks) {
        spare_.push_back(std::move(c.Memory));
      } else {
        c.Memory.reset();
        heldMemory_ -= kChunkSize;
        if (settings_.Budget) settings_.Budget->Give(kChunkSize);
      }
    } else if (!c.Released && fd_ >= 0) {
      // A chunk in the file: its blocks go back to the file system, so that a spill takes no
      // more disk than the reader trails by. A file system that cannot punch holes keeps them
      // until the spool ends.
      ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(index * kChunkSize), static_cast<off_t>(kChunkSize));
    }
    c.Released = true;
  }
  released_ = std::max<std::int64_t>(released_, static_cast<std::int64_t>(firstKept) * kChunkSize);
}

// Blocks until all n bytes are written or the spool is sealed. A result shorter than n means the
// end, except in the settled head, where a read stops at the head's edge: with settled = 16, 100
// bytes asked at 0 return 16, and the caller goes on at 16.
std::size_t Spool::ReadAt(std::int64_t position, std::uint8_t* dst, std::size_t n) {
  std::unique_lock lock(mutex_);
  ThrowIfAborted();
  const auto settled = static_cast<std::int64_t>(std::min(settings_.SettledHead, kHeadSize));
  if (position < settled) {
    if (!sealed_) {  // the writer must not wait on this reader meanwhile
      // This reader now waits for the seal, so a writer held by the window would wait for it in
      // turn. The flag stays set, and from then on no chunk is released either.
      readerWantsAll_ = true;
      changed_.notify_all();
    }
    WaitFor(lock, [&] { return sealed_; });
    const std::int64_t end = std::min({position + static_cast<std::int64_t>(n), settled, written_});
    if (end <= position) return 0;
    std::memcpy(dst, head_ + position, static_cast<std::size_t>(end - position));
    return static_cast<std::size_t>(end - position);
  }
  if (position < released_) {
    throw std::runtime_error("a stage went back to bytes of its input that were let go");
  }
  const std::int64_t want = position + static_cast<std::int64_t>(n);
  // Raised before the wait: a writer held back by the window goes by this number, and without it
  // the two threads would wait for each other.
  readMax_ = std::max(readMax_, want);
  changed_.notify_all();  // a writer held back by the window may go on
  WaitFor(lock, [&] { return sealed_ || written_ >= want; });
  const std::int64_t end = std::min(want, written_);
  if (end <= position) return 0;
  std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
  for (std::int64_t at = position; at < end;) {
    const auto index = static_cast<std::size_t>(at / kChunkSize);
    const std::size_t offset = static_cast<std::size_t>(at % kChunkSize);
    const std::size_t take =
        std::min<std::size_t>(kChunkSize - offset, static_cast<std::size_t>(end - at));
    const Chunk& c = chunks_[index];
    // The memory addresses are collected under the lock, because the writer may extend chunks_
    // during the copy and move its entries; the chunk memory itself stays where it is.
    pieces.emplace_back(c.Memory ? c.Memory.get() + offset : nullptr, take);
    at += static_cast<std::int64_t>(take);
  }
  lock.unlock();
  std::int64_t at = position;
  std::uint8_t* to = dst;
  for (const auto& [source, take] : pieces) {
    if (source) {
      std::memcpy(to, source, take);
    } else {
      ReadSpill(fd_, to, take, at);
    }
    to += take;
    at += static_cast<std::int64_t>(take);
  }
  lock.lock();
  // Releases up to the start of this read, not its end, so the reader may come back to `position`.
  ReleaseBefore(position);
  return static_cast<std::size_t>(end - position);
}

// Like ReadAt() but without a copy. No value means that the bytes must be fetched with ReadAt();
// an empty span means the end of the spool.
std::optional<std::span<const std::uint8_t>> Spool::View(std::int64_t position, std::size_t n) {
  std::unique_lock lock(mutex_);
  ThrowIfAborted();
  if (position < static_cast<std::int64_t>(std::min(settings_.SettledHead, kHeadSize))) {
    return std::nullopt;
  }
  if (position < released_) {
    throw std::runtime_error("a stage went back to bytes of its input that were let go");
  }
  const std::int64_t chunkEnd = (position / kChunkSize + 1) * kChunkSize;
  // A view stops at its chunk's edge, since chunks do not lie next to each other in memory: 10
  // bytes before the edge, a request for 100 yields at most 10.
  const std::int64_t want = std::min(position + static_cast<std::int64_t>(n), chunkEnd);
  readMax_ = std::max(readMax_, want);
  changed_.notify_all();  // a writer held back by the window may go on
  WaitFor(lock, [&] { return sealed_ || written_ >= want; });
  // The chunk that holds `position` is kept, so the span stays usable until a read or view that
  // starts in a later chunk.
  ReleaseBefore(position);
  const std::int64_t end = std::min(want, written_);
  if (end <= position) return std::span<const std::uint8_t>();
  const Chunk& c = chunks_[static_cast<std::size_t>(position / kChunkSize)];
  if (!c.Memory) return std::nullopt;
  return std::span<const std::uint8_t>(c.Memory.get() + position % kChunkSize,
                                       static_cast<std::size_t>(end - position));
}

// Copies the first bytes without consuming them: readMax_ stays as it is, so the writer may still
// rewrite them and no chunk is let go. It returns fewer than asked when n exceeds kHeadSize or the
// spool is sealed shorter.
std::size_t Spool::Peek(std::uint8_t* dst, std::size_t n) {
  n = std::min(n, kHeadSize);
  std::unique_lock lock(mutex_);
  WaitFor(lock, [&] { return sealed_ || written_ >= static_cast<std::int64_t>(n); });
  const std::size_t have = static_cast<std::size_t>(std::min<std::int64_t>(written_, n));
  std::memcpy(dst, head_, have);
  return have;
}

void Spool::Discard() {
  {
    std::lock_guard lock(mutex_);
    discard_ = true;
  }
  // Wakes a writer held back by the window, which then goes on without storing anything.
  changed_.notify_all();
}

std::int64_t Spool::WaitSealed() {
  std::unique_lock lock(mutex_);
  // No reads come while this waits, so the window must be lifted or the writer would stop at it
  // and the seal would not come.
  readerWantsAll_ = true;
  changed_.notify_all();
  WaitFor(lock, [&] { return sealed_; });
  return written_;
}

bool Spool::Sealed() const {
  std::lock_guard lock(mutex_);
  return sealed_;
}

std::int64_t Spool::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

// Holds the lock for the whole read-back, so the frontier cannot move between the last byte hashed
// here and the moment the writer finds the hasher.
void Spool::StartFingerprint() {
  std::unique_lock lock(mutex_);
  if (fingerprint_) return;
  // The fingerprint runs from byte 0, and released chunks can no longer be read.
  if (released_ > 0) throw std::logic_error("fingerprint of a spool whose front was let go");
  auto hasher = std::make_unique<Fingerprinter>();
  // What is written so far, read back here; later bytes the writer adds itself.
  std::vector<std::uint8_t> piece;
  for (std::int64_t at = 0; at < written_;) {
    const auto index = static_cast<std::size_t>(at / kChunkSize);
    const auto take = static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, written_ - at));
    if (chunks_[index].Memory) {
      hasher->Add(chunks_[index].Memory.get(), take);
    } else {
      piece.resize(take);
      ReadSpill(fd_, piece.data(), take, at);
      hasher->Add(piece.data(), take);
    }
    at += static_cast<std::int64_t>(take);
  }
  fingerprint_ = std::move(hasher);
}

std::uint64_t Spool::Fingerprint() const {
  std::lock_guard lock(mutex_);
  // 0 stands for a fingerprint that was not started.
  return fingerprint_ ? fingerprint_->Finish() : 0;
}

bool Spool::Spilled() const {
  std::lock_guard lock(mutex_);
  return spilled_ > 0;
}

std::uint64_t Spool::SpilledBytes() const {
  std::lock_guard lock(mutex_);
  // Counts the bytes sent to the file over time: a rewrite counts again, and released chunks are
  // not subtracted.
  return spilled_;
}

}  // namespace platform
