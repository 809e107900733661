// BAC codec: 256-byte blocks stored as the set of byte values they hold and one index per byte.
//
// Container: "bac" 0x1A, the short-block byte X, then one record per 256-byte input block (the
// last block may be shorter, n = 1..255 bytes):
//   32 bytes  presence bitmap: bit j of byte k is set when value 8k + j occurs in the block
//   B bytes   the block's indices, w bits each, packed least significant bit first; 0 fill bits
// A byte's index is its rank among the block's values in ascending order; w is the fewest bits
// that number the d values (0 for d = 1, 8 for d > 128), and B = ceil(n * w / 8).
// X is 256 - n for a short last block of a single value, and also for a short last block whose
// fill bits (8 * B - n * w) are w or more, where B alone cannot tell n; X is 0 otherwise.
// Reading: every block but the last holds 256 bytes. The last one (the record that reaches the
// end of the stream) holds 256 - X bytes when w = 0, 256 - X bytes when w >= 1, X != 0 and
// ceil((256 - X) * w / 8) = B, and floor(8 * B / w) bytes otherwise.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/codec.h"

namespace dc {

// Format constants.
inline constexpr std::uint8_t kBacTag[4] = {0x62, 0x61, 0x63, 0x1A};  // "bac" 0x1A
inline constexpr int kBacHeaderSize = 5;                              // tag and X
inline constexpr int kBacBlockSize = 256;                             // input bytes per block
inline constexpr int kBacBitmapSize = 32;                             // one bit per byte value
inline constexpr int kBacMaxIndexBytes = kBacBlockSize;               // a full block at w = 8

// The most bytes that a container of `containerSize` bytes can decode to: a block record gives
// at most 256 bytes and takes at least its 32-byte bitmap.
constexpr std::uint64_t BacMaxDecodedSize(std::uint64_t containerSize) {
  constexpr auto kHeader = static_cast<std::uint64_t>(kBacHeaderSize);
  const std::uint64_t body = containerSize > kHeader ? containerSize - kHeader : 0;
  return body / kBacBitmapSize * kBacBlockSize;
}

// Codes the whole of `in` (from its start, whatever its position) into `out`, header first.
CodecResult BacCompress(ByteStream& in, ByteStream& out);
// Coding while a stage before still writes the input and settles its byte `unsettled` (in the
// first block) only at its end, as a header completed last. Blocks are coded apart, so only the
// first block's record has to wait, in room kept for it at the start of the output.
//
// The size of the first block's record whatever value the unsettled byte takes, from the first
// 256 bytes as they stand; none when the value decides it.
std::optional<int> BacFirstRecordSize(const std::uint8_t* head, int unsettled);
// Codes `in`, which holds at least one whole block, into `out` (which must take a rewrite of its
// first bytes): the header and `recordSize` bytes of room first, the blocks from the second on
// as they come, then the first block's record, read again once `in` has ended, into its room.
// Writes the same container as BacCompress.
CodecResult BacCompressWithUnsettledByte(ByteStream& in, ByteStream& out, int recordSize);

// Decodes the container in `in` (read again from its start) into `out` from where it stands.
// Stops with Damaged, after writing every byte decoded before, on a stream shorter than its
// header, a body that ends inside a bitmap or right after one that needs index bytes, a bitmap
// with no value set, or an index beyond its block's values.
CodecResult BacDecompress(ByteStream& in, ByteStream& out);

// Whether the decoder may unpack indices with the processor's vector instructions when it has
// them (the default): 512-bit ones where there are, else 256-bit ones. Both ways decode the
// same bytes; the switch lets tests run each.
void BacUseVectorUnpack(bool on);
// The same for the encoder's vector paths for whole blocks: their presence bitmap and the
// packing of their indices.
void BacUseVectorPack(bool on);

}  // namespace dc
