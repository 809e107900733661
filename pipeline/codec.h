// The codec contract: what the pipeline hands a codec, what a codec may rely on and what it
// reports back, and the shared state both sides use (the opened input, the header buffer,
// the progress counters) plus the table that dispatches by chain digit and by container kind.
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

#include "platform/stream.h"
#include "platform/yield.h"

namespace dc {

using platform::ByteStream;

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
  std::uint8_t Marker = 0x00;  // RLE marker byte; set by RleDecompress, lives for the process
  ContainerKind Kind = ContainerKind::Plain;
  std::unique_ptr<ByteStream> Input;  // null when no input is open
  ByteStream* Output = nullptr;       // the RLE codec's output stream while it runs
  char SignatureText[6] = {};         // text of the last tag tried, NUL-terminated
  std::filesystem::path Path;         // the file that detection opened last
};

extern SourceFileRecord SourceFile;

// The first five bytes of the last file detected; the RLE and LZW encoders assemble their
// headers in it and the RLE decoder takes its marker from byte 4.
extern std::array<std::uint8_t, 5> HeaderBuffer;

// Progress bar maximum and position. 64-bit, each read and written whole.
extern std::atomic<std::int64_t> ProgressTotal;
extern std::atomic<std::int64_t> ProgressDone;

inline void SetProgressDone(std::int64_t value) {
  ProgressDone.store(value, std::memory_order_relaxed);
}

struct CodecResult {
  enum class Status { Ok, Damaged };
  Status State = Status::Ok;
  const char* Detail = "";  // for Damaged: what was wrong, a static text

  static CodecResult Fine() { return {}; }
  static CodecResult Damaged(const char* detail) { return {Status::Damaged, detail}; }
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

// Runs one codec over streams outside a pipeline run (tests, benchmark) with the entry state
// that the pipeline gives: both establish HeaderBuffer, ProgressTotal, ProgressDone and the
// input's position from `in` itself, and lend `in` to SourceFile for the RLE codec.
CodecResult CompressStream(const CodecEntry& codec, ByteStream& in, ByteStream& out);
CodecResult DecompressStream(const CodecEntry& codec, ByteStream& in, ByteStream& out);

}  // namespace dc
