// LZW codec: dictionary coding with fixed 10-bit codes and a dictionary that freezes when full.
//
// Container: "lzw" 0x1A, one byte that no reader interprets (the encoder leaves there the fifth
// byte of its own input), then the body: 10-bit codes packed most significant bit first, bytes
// filled from their top bit. Codes 0..255 are single bytes, 256..1022 strings assigned in the
// order in which they are met (never reset: after 1022 the dictionary stays frozen), 1023 ends
// the data. The encoder closes with a code 0 of which only the bits that complete the last
// byte are written, so k codes take 10k/8 bytes, rounded down. Past the end of the body the
// reader sees one-bits, so a code that lies wholly past the end reads as 1023.
//
// The dictionary arrays, the decode stack and the encoder's direct string index (512 KiB) are
// allocated once per process and cleared by every run; one run at a time may use them.
#pragma once

#include <cstdint>

#include "pipeline/codec.h"

namespace dc {

// Format constants.
inline constexpr int kLzwCodeBits = 10;
inline constexpr int kLzwFirstCode = 256;   // first dictionary code
inline constexpr int kLzwLastCode = 1022;   // last dictionary code; the dictionary then freezes
inline constexpr int kLzwEndCode = 1023;    // end of data; also what one-bits past the end read as
inline constexpr int kLzwTableSize = 5021;  // encoder hash slots (a prime)
inline constexpr int kLzwStackSize = 4000;  // decode stack; a valid string is at most 768 bytes

// The most bytes that a container of `containerSize` bytes can decode to. Its body holds at
// most ceil(8 * body / 10) codes, the one that the end cuts included. Code k (counted from 0)
// names at most k + 1 bytes: each dictionary entry is one byte longer than a string sent
// before it. No entry is longer than 768 bytes, the string of the last one.
constexpr std::uint64_t LzwMaxDecodedSize(std::uint64_t containerSize) {
  const std::uint64_t body = containerSize > 5 ? containerSize - 5 : 0;
  const std::uint64_t codes = (8 * body + kLzwCodeBits - 1) / kLzwCodeBits;
  constexpr std::uint64_t kLongest = kLzwLastCode - kLzwFirstCode + 2;
  if (codes <= kLongest) return codes * (codes + 1) / 2;
  return kLongest * (kLongest + 1) / 2 + (codes - kLongest) * kLongest;
}

// Bit accumulator: BitCount pending bits held in the top bits of BitBuffer, zeros below them.
struct LzwBitState {
  std::int32_t BitCount = 0;
  std::uint32_t BitBuffer = 0;
};

// The context that the pipeline passes to both codec functions: the reader's bit state.
using LzwContext = LzwBitState;

// The three parallel dictionary arrays, kLzwTableSize entries each. The encoder indexes them by
// hash slot, the decoder by code.
struct LzwDictionaryArrays {
  std::int32_t* CodeValue = nullptr;    // encoder: code held by the slot, -1 when free
  std::uint32_t* PrefixCode = nullptr;  // code of the string without its last byte
  std::uint8_t* AppendByte = nullptr;   // last byte of the string
};

// Process-wide tables; null until LzwAllocateTables() has run.
extern LzwDictionaryArrays LzwDictionary;
extern std::uint8_t* LzwDecodeStack;  // kLzwStackSize bytes

// Allocates the process-wide tables; only the first call does anything, and it is safe to call
// from several threads. Throws std::bad_alloc (leaving the tables unallocated) when memory runs
// out. LzwCompress and LzwDecompress call it themselves, so a program that never did still
// works; the helpers below need the tables allocated.
void LzwAllocateTables();

// Writes the header (HeaderBuffer with the tag in bytes 0..3) and the codes of `in` from its
// position to its end. `ctx` is the reader's state, which compression leaves alone.
CodecResult LzwCompress(LzwContext& ctx, ByteStream& in, ByteStream& out);
// Decodes the codes that follow the header up to the end code, with `ctx` as the reader.
// A body that ends early decodes its whole codes and the one that the end cuts, completed with
// one-bits. Returns Damaged, after writing what came before, at a code that no encoder sends:
// a first code above 255, or a later whole code above the next dictionary code.
CodecResult LzwDecompress(LzwContext& ctx, ByteStream& in, ByteStream& out);

// Slot of the string (prefix 0..1022, byte 0..255) in the encoder's hash table, or the free
// slot for it.
int LzwFindSlot(int prefix, int byte);
// Appends a code's ten bits to the writer's accumulator and writes every whole byte. The
// writer's state is process-wide and cleared by every LzwCompress.
void LzwPutCode(ByteStream& out, int code);
// Returns the next ten-bit code; past the end of the stream the reader sees one-bits.
int LzwGetCode(LzwBitState& state, ByteStream& in);
// Expands `code` into LzwDecodeStack from `pos` upwards, last byte first, and returns the
// position of the string's first byte; -1 when the string would pass the end of the stack
// (a damaged dictionary whose prefix codes loop), when `pos` is outside the stack or when a
// prefix code lies outside the dictionary.
int LzwDecodeString(int pos, int code);

}  // namespace dc
