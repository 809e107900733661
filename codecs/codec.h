// The codec contract: what a codec is handed, what it may rely on and what it reports back,
// the shared state that the codecs and their callers use (the opened input, the header buffer,
// the progress counters), the table that dispatches by chain digit and by container kind, and
// the entry points that run one codec over two streams. It depends on platform/ alone.
//
// Entry state of a compression stage: `out` is freshly created and empty at position 0; `in`
// is at position 0; ProgressDone is 0; HeaderBuffer holds the first five bytes of the input.
// Entry state of a decompression layer: `out` as above; `in` stands just past the five header
// bytes; ProgressTotal is the input's length less 5; HeaderBuffer holds the header.
// A compressor writes its whole container, header first. A decompressor writes only decoded
// bytes. Either may reposition both streams; neither closes them. Every codec calls
// platform::SleepZero() and advances ProgressDone after each unit of its work.
// Read and write failures are not the codec's business: the streams keep a sticky error that
// the pipeline checks after the call. A decoder that meets a container which no encoder could
// have written stops, keeps what it decoded up to there, and returns CodecResult::Damaged.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/stream.h"
#include "platform/yield.h"

namespace dc {

using platform::ByteStream;

// Every container begins with five header bytes: a four-byte tag and one byte of its codec's.
inline constexpr std::uint8_t kHeaderSize = 5;

// Code of a recognised container; 0 for a plain file. In memory only.
enum class ContainerKind : std::int32_t {
  Plain = 0,
  Rle = 0x2300,
  Huf = 0x2301,
  Lzw = 0x2302,
  Vbc = 0x2304,
  Ftt = 0x2305,
  Sw = 0x2306,
  Bac = 0x2307,
};

// The opened input. The RLE codec works on this record instead of on an input stream.
struct SourceFileRecord {
  std::uint8_t Marker = 0x00;  // RLE marker byte; set by RleDecompress, lives with its context
  ContainerKind Kind = ContainerKind::Plain;
  std::unique_ptr<ByteStream> Input;  // null when no input is open
  ByteStream* Output = nullptr;       // the RLE codec's output stream while it runs
  char SignatureText[6] = {};         // text of the last tag tried, NUL-terminated
  std::filesystem::path Path;         // the file that detection opened last
};

// The LZW codec's dictionary, decode stack and bit states (codecs/lzw.h).
struct LzwWorkspace;
struct LzwWorkspaceDeleter {
  void operator()(LzwWorkspace* workspace) const;
};

// Everything that codec calls share beyond their two streams: the record of the opened input
// with the RLE marker, the header buffer, the progress counters and the LZW workspace.
//
// The process has one context, which the names below (SourceFile, HeaderBuffer, ProgressTotal,
// ProgressDone) refer to: the window's runs use it, so the RLE marker that a decompression
// meets lives on for the next compression. Work that runs codecs side by side (overlapped
// stages, the analysis) gives each codec call a context of its own and binds it with
// CodecContextScope on the thread that makes the call; codecs and detection always work on
// the context bound to their thread, which is the process's one unless a scope says otherwise.
struct CodecContext {
  CodecContext() = default;
  CodecContext(const CodecContext&) = delete;
  CodecContext& operator=(const CodecContext&) = delete;

  SourceFileRecord Source;
  std::array<std::uint8_t, 5> Header{};  // first five bytes of the last file detected
  std::atomic<std::int64_t> Total{0};    // progress maximum, read and written whole
  std::atomic<std::int64_t> Done{0};     // progress position
  // Made on first use; the process context's workspace is kept by the LZW codec itself.
  std::unique_ptr<LzwWorkspace, LzwWorkspaceDeleter> Lzw;
};

extern CodecContext ProcessCodecContext;
extern constinit thread_local CodecContext* tCurrentCodecContext;

// The context that codec calls on this thread work on.
inline CodecContext& CurrentCodecContext() {
  return *tCurrentCodecContext;
}

// Binds a context to the calling thread for the scope's lifetime.
class CodecContextScope {
 public:
  explicit CodecContextScope(CodecContext& context) : saved_(tCurrentCodecContext) {
    tCurrentCodecContext = &context;
  }
  ~CodecContextScope() { tCurrentCodecContext = saved_; }
  CodecContextScope(const CodecContextScope&) = delete;
  CodecContextScope& operator=(const CodecContextScope&) = delete;

 private:
  CodecContext* saved_;
};

// The process context's parts under the names that the codec contract gives them.
inline SourceFileRecord& SourceFile = ProcessCodecContext.Source;
// The first five bytes of the last file detected; the RLE and LZW encoders assemble their
// headers in it and the RLE decoder takes its marker from byte 4.
inline std::array<std::uint8_t, 5>& HeaderBuffer = ProcessCodecContext.Header;
// Progress bar maximum and position. 64-bit, each read and written whole.
inline std::atomic<std::int64_t>& ProgressTotal = ProcessCodecContext.Total;
inline std::atomic<std::int64_t>& ProgressDone = ProcessCodecContext.Done;

inline void SetProgressDone(std::int64_t value) {
  CurrentCodecContext().Done.store(value, std::memory_order_relaxed);
}

struct CodecResult {
  enum class Status { Ok, Damaged };
  Status State = Status::Ok;
  std::string Detail;  // for Damaged: what was wrong, e.g. "cut short: the end code is missing"

  static CodecResult Fine() { return {}; }
  static CodecResult Damaged(std::string detail) { return {Status::Damaged, std::move(detail)}; }
  bool IsOk() const { return State == Status::Ok; }
};

using CodecFunction = CodecResult (*)(ByteStream& in, ByteStream& out);

// One row of the codec table.
struct CodecEntry {
  char Digit;        // '1'..'7', the first character of a chain entry
  const char* Name;  // "rle", "lzw", ...
  ContainerKind Kind;
  CodecFunction Compress;  // for RLE and LZW: adapters over SourceFile and the LZW context
  CodecFunction Decompress;
};

// Codecs built into this program; a codec that is not here is refused by the pipeline.
const CodecEntry* FindCodecByDigit(char digit);
const CodecEntry* FindCodecByKind(ContainerKind kind);
const CodecEntry* FindCodecByName(const char* name);  // "rle" .. "bac"
// Every built-in codec, in digit order; ends with an entry whose Digit is 0.
const CodecEntry* CodecTable();

// Runs one codec over streams outside a pipeline run (tests, benchmark, analysis) with the
// entry state that the pipeline gives: both establish the header buffer, the progress counters
// and the input's position from `in` itself, and lend `in` to the record of the opened input
// for the RLE codec, all in the context bound to the calling thread.
CodecResult CompressStream(const CodecEntry& codec, ByteStream& in, ByteStream& out);
CodecResult DecompressStream(const CodecEntry& codec, ByteStream& in, ByteStream& out);

namespace testing {
// Makes FindCodecByKind give `decompress` as the decoder of `kind` until it is given nullptr:
// a stand-in for inputs that no container of the real format can produce, such as a layer
// that decodes to itself. Set it before a run starts.
void SetDecompressStandIn(ContainerKind kind, CodecFunction decompress);
}  // namespace testing

}  // namespace dc
