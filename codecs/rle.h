// RLE codec: runs of equal bytes become three-byte codes introduced by a marker byte.
//
// Container: "rle" 0x1A, the marker M, then body codes up to the end of the stream:
//   b (b != M)      one literal byte
//   M M             one byte of value M
//   M n v (n != M)  n copies of v
// The encoder writes n from 3 to 254, and 2 only for v == M; no count byte ever equals M.
#pragma once

#include "codecs/codec.h"

namespace dc {

inline constexpr int kRleNoByte = 500;  // "no previous byte": outside the byte range
inline constexpr int kRleMaxRun = 254;
inline constexpr std::size_t kRleChunk = 4096;

// The most bytes that a container of `containerSize` bytes can decode to: a run code of three
// body bytes gives at most 255 bytes, every other body byte at most one.
constexpr std::uint64_t RleMaxDecodedSize(std::uint64_t containerSize) {
  const std::uint64_t body = containerSize > 5 ? containerSize - 5 : 0;
  return body / 3 * 255 + body % 3;
}

// Codes every byte of source.Input from its position to its end into `out`, with the marker
// source.Marker. With no output stream it writes nothing.
CodecResult RleCompress(SourceFileRecord& source, ByteStream* out);
// Decodes the body bytes that follow the header, as many as the progress total says, taking
// the marker from byte 4 of the header buffer and keeping it in source.Marker (the progress
// total and header buffer of the thread's codec context).
CodecResult RleDecompress(SourceFileRecord& source, ByteStream* out);
// Writes the codes for `count` (0..254) copies of `value` (0..255, or kRleNoByte) to
// source.Output.
void RleEmitRun(SourceFileRecord& source, int value, int count);

// Whether the codec may take its 256-bit vector paths where the processor has them (the
// default); off, it codes as a processor without them would. For tests that compare the two.
void RleUseWideScans(bool on);

}  // namespace dc
