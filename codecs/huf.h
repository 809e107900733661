// HUF codec: every byte becomes a unary code of its frequency rank.
//
// Container: "huf" 0x1A, 0x00, then (unless the input was empty) one byte n - 1, where n is
// the number of distinct byte values in the input, the n values in rank order, and the body.
// Rank 0 is the most frequent value; equal counts rank the lower value first. A byte of rank r
// is coded as r 1-bits followed by one 0-bit. Codes are packed most significant bit first with
// no alignment; a last byte that is not full is filled up with 1-bits, which no 0-bit follows
// and so decode to nothing. An empty input gives the five header bytes alone.
//
// The encoder reads its input twice (count, then code) and counts ProgressDone in input bytes
// in each pass; the decoder counts it in body bytes.
#pragma once

#include <cstdint>

#include "codecs/codec.h"

namespace dc {

// Format constants.
inline constexpr std::uint8_t kHufHeader[5] = {'h', 'u', 'f', 0x1A, 0x00};
inline constexpr std::int64_t kHufCountOffset = 5;  // the byte n - 1
inline constexpr std::int64_t kHufTableOffset = 6;  // the n values in rank order

// The most bytes that a container of `containerSize` bytes can decode to: the count byte and at
// least one table entry come first, and every code after them takes one bit or more.
constexpr std::uint64_t HufMaxDecodedSize(std::uint64_t containerSize) {
  constexpr auto kFirstCode = static_cast<std::uint64_t>(kHufTableOffset) + 1;
  return containerSize > kFirstCode ? 8 * (containerSize - kFirstCode) : 0;
}

// Codes the whole input stream, from offset 0, into a HUF container on `out`.
CodecResult HufCompress(ByteStream& in, ByteStream& out);
// Decodes the HUF container on `in` (read from offset 0) into `out`. A container cut inside
// its header, count byte or symbol table, or a code whose rank lies beyond the symbol table,
// is damaged: the bytes decoded before the damage are written and Damaged is returned.
CodecResult HufDecompress(ByteStream& in, ByteStream& out);

}  // namespace dc
