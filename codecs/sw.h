// SW codec: 24-byte blocks matched against a sliding window of recent literal bytes.
//
// Container: "sw" 0x1A 0x1A, 0x00, then one token per input block of 24 bytes (the last block
// holds the 1 to 23 bytes that remain when the length is not a multiple of 24):
//   0x2D n b1..bn   literal: the n block bytes
//   0x2B i n        match: the block equals the n window bytes from offset i
// The window holds the last L <= 255 bytes of literal blocks, oldest first; match tokens leave
// it as it is. A literal that would take it past 255 bytes first drops the oldest bytes. The
// encoder takes the lowest offset at which the block stands in the window, and writes a literal
// when there is none.
//
// The encoder counts ProgressDone in input bytes, the decoder in body bytes.
#pragma once

#include <array>
#include <cstdint>

#include "codecs/codec.h"

namespace dc {

// Format constants.
inline constexpr std::uint8_t kSwHeader[5] = {'s', 'w', 0x1A, 0x1A, 0x00};
inline constexpr int kSwBlockSize = 24;
inline constexpr int kSwWindowLimit = 255;  // live window bytes at most
inline constexpr std::uint8_t kSwLiteral = 0x2D;
inline constexpr std::uint8_t kSwMatch = 0x2B;

// The most bytes that a container of `containerSize` bytes can decode to: a token gives at most
// one block, and the shortest token that does (a match) takes three body bytes.
constexpr std::uint64_t SwMaxDecodedSize(std::uint64_t containerSize) {
  const std::uint64_t body =
      containerSize > sizeof kSwHeader ? containerSize - sizeof kSwHeader : 0;
  return body / 3 * kSwBlockSize;
}

// The window: 256 bytes of which the first L are live and the rest zero, followed by zero
// bytes that let the search read whole vectors past the live bytes.
inline constexpr std::size_t kSwWindowSize = 256;
inline constexpr std::size_t kSwWindowSlack = 32;
using SwWindow = std::array<std::uint8_t, kSwWindowSize + kSwWindowSlack>;

// The lowest offset i, 0 <= i <= live - n, at which the n window bytes from i equal the n
// block bytes; -1 when n > live or no offset matches. n is 1..24, live at most 255.
int SwFindBlock(const SwWindow& window, const std::uint8_t* block, int live, int n);
// Whether the search (and the encoder's) may use the 256-bit vector path when the processor has
// it (the default); off, they take the plain path. The 512-bit path goes first either way.
void SwUseVectorSearch(bool on);
// Appends n literal bytes (1..24) to the window of `live` bytes, dropping the oldest bytes
// first when it would pass 255; returns the new live length.
int SwAppendLiteral(SwWindow& window, int live, const std::uint8_t* bytes, int n);

// Codes the whole of `in` (from its start, whatever its position) into `out`, header first.
CodecResult SwCompress(ByteStream& in, ByteStream& out);
// Decodes the container in `in` (read again from its start) into `out`. Stops with Damaged,
// after writing every byte decoded before, on a stream shorter than its header, a token that
// begins with neither 0x2D nor 0x2B, a token that runs past the end, a length of 0 or above 24,
// a block shorter than 24 that is not the last, or a match that reaches past the live window.
CodecResult SwDecompress(ByteStream& in, ByteStream& out);

}  // namespace dc
