// VBC codec: every byte becomes a 3-bit class and a value field of 0 to 7 bits.
//
// Container: "vbc" 0x1A, the fill count f, 0x00, then the body. Class 0 repeats the byte
// before (0x00 before the first byte) and has no value field; classes 1 to 7 cover 0x00..0xFF
// and carry the byte minus the class's lower bound in a field of the class's width. Codes are
// packed most significant bit first with no alignment; a last byte that is not full is filled
// up with f 1-bits (1..7), and f goes back into header byte 4 once the body is complete
// (0 when the body ends on a byte boundary). The fill bits never form a whole code: one or two
// cannot hold a class, three to seven read as class 7 with too few bits for its value.
//
// The decoder stops at the first code that the remaining bits cannot hold, so a cut body
// decodes up to its last whole code. ProgressDone counts input bytes while encoding and body
// bytes fetched while decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codecs/codec.h"

namespace dc {

// Format constants.
inline constexpr std::uint8_t kVbcHeader[6] = {'v', 'b', 'c', 0x1A, 0x00, 0x00};
inline constexpr std::int64_t kVbcFillOffset = 4;  // header byte that holds the fill count
inline constexpr unsigned kVbcClassBits = 3;
inline constexpr int kVbcRepeatClass = 0;

struct VbcRange {
  std::uint8_t Lower;
  std::uint8_t Upper;
};

// Byte range of each class; class 0 (a repeat) has none and is never looked up.
inline constexpr std::array<VbcRange, 8> VbcClassBounds = {{
    {0x00, 0x00},
    {0x00, 0x07},
    {0x08, 0x0F},
    {0x10, 0x1F},
    {0x20, 0x2F},
    {0x30, 0x3F},
    {0x40, 0x7F},
    {0x80, 0xFF},
}};
// Width in bits of each class's value field: exactly wide enough for its range.
inline constexpr std::array<std::uint8_t, 8> VbcValueWidths = {0, 3, 3, 4, 4, 4, 6, 7};

// The most bytes that a container of `containerSize` bytes can decode to: one per whole code,
// and the shortest code (a repeat) takes three bits.
constexpr std::uint64_t VbcMaxDecodedSize(std::uint64_t containerSize) {
  const std::uint64_t body =
      containerSize > sizeof kVbcHeader ? containerSize - sizeof kVbcHeader : 0;
  return 8 * body / kVbcClassBits;
}

// The class, 1 to 7, whose range holds `value`.
int VbcClassOf(std::uint8_t value);

// Codes the whole input stream, from offset 0, into a VBC container on `out`; goes back to
// header byte 4 for the fill count at the end.
CodecResult VbcCompress(ByteStream& in, ByteStream& out);
// Decodes the VBC container on `in` (read from offset 0) into `out`. Never reports damage.
CodecResult VbcDecompress(ByteStream& in, ByteStream& out);

// Whether the encoder may take its vector paths where the processor has one (the default);
// off, it codes as a processor without them would. For tests that compare the two.
void VbcUseWideEncoder(bool on);
// Whether the decoder may take its vector path where the processor has one (the default); off,
// it decodes as a processor without it would. For tests that compare the two.
void VbcUseWideDecoder(bool on);
// Whether the decoder cuts a long body into stretches of `stretch` body bytes (0: its own
// choice) whose halves two threads decode side by side (the default); off, one thread decodes
// all. A body shorter than two stretches is decoded by one thread either way.
void VbcUseDecoderThread(bool on, std::size_t stretch = 0);

}  // namespace dc
