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
// The dictionary arrays, the decode stack, the encoder's direct string index (512 KiB) and the
// decoder's string table (290 KiB) and string heads (24 KiB) form the LZW workspace of a codec
// context: allocated on a context's first LZW call (the process context's at start-up) and cleared
// by every call; one call at a time may use a workspace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/codec.h"

namespace dc {

// Format constants.
inline constexpr int kLzwCodeBits = 10;
inline constexpr int kLzwFirstCode = 256;   // first dictionary code
inline constexpr int kLzwLastCode = 1022;   // last dictionary code; the dictionary then freezes
inline constexpr int kLzwEndCode = 1023;    // end of data; also what one-bits past the end read as
inline constexpr int kLzwTableSize = 5021;  // encoder hash slots (a prime)
inline constexpr int kLzwStackSize = 4000;  // decode stack; a valid string is at most 768 bytes
// Bytes of every string of a full dictionary side by side: the 256 single bytes, then code c
// (256..1022), which is one byte longer than a string defined before it and so at most
// c - 254 bytes long.
inline constexpr std::size_t kLzwStringBytes =
    256 + std::size_t{kLzwLastCode - 253} * (kLzwLastCode - 254) / 2 - 1;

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

// The tables and bit states of one codec context.
struct LzwWorkspace {
  LzwDictionaryArrays Dictionary;
  std::uint8_t* DecodeStack = nullptr;  // kLzwStackSize bytes
  // Encoder: Next[prefix << 8 | byte] is the code of the string (prefix, byte), or the byte
  // itself when the dictionary has no such string.
  std::uint16_t* Next = nullptr;
  // Decoder: the bytes of every string (kLzwStringBytes and 32 bytes of slack), and per code
  // (0..1023) where its string starts there (times 1024) plus its length.
  std::uint8_t* Strings = nullptr;
  std::uint32_t* StringOf = nullptr;
  // Decoder, once the dictionary is frozen: 8 and then 16 bytes per code (0..1023), the first
  // bytes of its string and its length.
  std::uint8_t* Heads = nullptr;
  LzwBitState Writer;  // the writer's accumulator between LzwPutCode calls
  LzwContext Reader;   // the context that the codec table passes
};

// The workspace of `context`, allocated on first use. Throws std::bad_alloc when memory runs
// out. Only the process context's allocation may race with itself (it is guarded); any other
// context serves one thread at a time.
LzwWorkspace& LzwWorkspaceOf(CodecContext& context);

// The process context's tables; null until LzwAllocateTables() has run.
extern LzwDictionaryArrays LzwDictionary;
extern std::uint8_t* LzwDecodeStack;  // kLzwStackSize bytes

// Allocates the process context's tables; only the first call does anything, and it is safe
// to call from several threads. Throws std::bad_alloc (leaving the tables unallocated) when
// memory runs out. LzwCompress and LzwDecompress allocate what they need themselves; the
// helpers below need the tables of the thread's context allocated.
void LzwAllocateTables();

// The codec functions work on the workspace of the thread's codec context.
// Writes the header (the header buffer with the tag in bytes 0..3) and the codes of `in` from
// its position to its end. `ctx` is the reader's state, which compression leaves alone.
CodecResult LzwCompress(LzwContext& ctx, ByteStream& in, ByteStream& out);
// Decodes the codes that follow the header up to the end code; `ctx` is cleared (the decoder
// reads the body a block at a time).
// A body that ends early decodes its whole codes and the one that the end cuts, completed with
// one-bits. Returns Damaged, after writing what came before, at a code that no encoder sends:
// a first code above 255, or a later whole code above the next dictionary code.
CodecResult LzwDecompress(LzwContext& ctx, ByteStream& in, ByteStream& out);
// Whether the decoder reads the body in place where the input lends it and takes a frozen
// dictionary's codes sixteen at a time (the default); off, it copies the body a block at a time
// and takes one code at a time. The output is the same: for tests that compare the two.
void LzwUseWideDecoding(bool on);
// Whether those steps use the bit instructions where the processor has them (the default); off,
// they go as on a processor without them. The output is the same: for tests that compare the two.
void LzwUseBitDecoding(bool on);

// Slot of the string (prefix 0..1022, byte 0..255) in the encoder's hash table, or the free
// slot for it.
int LzwFindSlot(int prefix, int byte);
// Appends a code's ten bits to the writer's accumulator and writes every whole byte. The
// writer's state belongs to the workspace and is cleared by every LzwCompress.
void LzwPutCode(ByteStream& out, int code);
// Returns the next ten-bit code; past the end of the stream the reader sees one-bits.
int LzwGetCode(LzwBitState& state, ByteStream& in);
// Expands `code` into the decode stack from `pos` upwards, last byte first, and returns the
// position of the string's first byte; -1 when the string would pass the end of the stack
// (a damaged dictionary whose prefix codes loop), when `pos` is outside the stack or when a
// prefix code lies outside the dictionary.
int LzwDecodeString(int pos, int code);

// Whether the encoder may list and pack its codes with the vector instructions where the
// processor has them (the default); off, it does so as a processor without them would. For tests
// that compare the two.
void LzwUseWidePacking(bool on);

}  // namespace dc
