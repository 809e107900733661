// FTT codec: every byte is replaced by the rank of its value in the input's frequency order.
//
// Container: "ftt" 0x1A, 0x00, a 256-byte rank table (entry r holds the value of rank r), then
// one byte per input byte, in input order: its rank. Rank 0 is the most frequent value; equal
// counts rank the lower value first, so values that do not occur follow in ascending order.
// The table is a permutation of the 256 byte values and every container is the input length
// plus 261 bytes long.
//
// Both directions count ProgressDone in body bytes; the encoder's counting pass adds nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codecs/codec.h"

namespace dc {

// Format constants.
inline constexpr std::uint8_t kFttHeader[5] = {'f', 't', 't', 0x1A, 0x00};
inline constexpr std::int64_t kFttTableOffset = 5;
inline constexpr std::int64_t kFttBodyOffset = kFttTableOffset + 256;

// The most bytes that a container of `containerSize` bytes can decode to: one per body byte.
constexpr std::uint64_t FttMaxDecodedSize(std::uint64_t containerSize) {
  constexpr auto kBody = static_cast<std::uint64_t>(kFttBodyOffset);
  return containerSize > kBody ? containerSize - kBody : 0;
}

// The rank table of a count table: values by descending count, lower value first among equals.
std::array<std::uint8_t, 256> FttRankTable(const std::array<std::uint64_t, 256>& counts);

// Adds to `counts` the occurrences of each byte value among the first `length` bytes of the
// regular file under `file`, read where they lie (ByteStream::ReadAt) in pieces of `piece`
// bytes on up to `threads` threads, the caller's among them. False, with `counts` as it was, when a
// read fails or the file ends before `length`. The caller's thread calls platform::SleepZero as it
// counts; when that throws, the other threads stop before it leaves.
bool FttCountFile(const ByteStream& file, std::int64_t length, unsigned threads, std::size_t piece,
                  std::array<std::uint64_t, 256>& counts);

// Writes table[in[i]] to out[i] for each of the n bytes, whatever n, as the substitution of a
// long input does; `out` may be `in`, not otherwise overlap it.
void FttSubstitute(const std::array<std::uint8_t, 256>& table, const std::uint8_t* in,
                   std::uint8_t* out, std::size_t n);

// Whether the substitution may take a vector path where the processor has one (the default);
// off, it substitutes as a processor without one would. For tests that compare the two.
void FttUseVectorSubstitute(bool on);

// Codes the whole of `in` (from its start, whatever its position) into `out`, header first.
CodecResult FttCompress(ByteStream& in, ByteStream& out);
// Decodes the container in `in` (read again from its start) into `out`. A stream too short to
// hold the rank table is damaged and gives no output. The table itself is not checked: any 256
// bytes decode.
CodecResult FttDecompress(ByteStream& in, ByteStream& out);

}  // namespace dc
