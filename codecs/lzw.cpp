// LZW codec: table allocation, hash probe, code packing, encoder and decoder.
#include "codecs/lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace dc {

LzwDictionaryArrays LzwDictionary;
std::uint8_t* LzwDecodeStack = nullptr;

namespace {

// Owners of the process-wide tables; LzwDictionary and LzwDecodeStack point into them.
std::unique_ptr<std::int32_t[]> gCodeValue;
std::unique_ptr<std::uint32_t[]> gPrefixCode;
std::unique_ptr<std::uint8_t[]> gAppendByte;
std::unique_ptr<std::uint8_t[]> gDecodeStack;
// The encoder's direct index of the same strings: gChild[prefix * 256 + byte] is the string's
// code, 0 when it has none. It spares the encoder a hash probe for every input byte; entries
// still go into the hash table through LzwFindSlot.
std::unique_ptr<std::uint16_t[]> gChild;
constexpr std::size_t kChildEntries = std::size_t{kLzwLastCode + 1} * 256;
std::once_flag gAllocated;

// The writer's accumulator, kept between LzwPutCode calls.
LzwBitState gWriter;

constexpr std::uint32_t kCodeMask = (1u << kLzwCodeBits) - 1;
constexpr int kFreeSlot = -1;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteChunk = 16 * 1024;

const char* const kCodeAboveNext = "a code lies above the next dictionary code";
const char* const kStringTooLong = "a string does not fit the decode stack";

// Clears the dictionary and the decode stack at the start of a run.
void ClearTables() {
  std::memset(LzwDictionary.CodeValue, 0, kLzwTableSize * sizeof(std::int32_t));
  std::memset(LzwDictionary.PrefixCode, 0, kLzwTableSize * sizeof(std::uint32_t));
  std::memset(LzwDictionary.AppendByte, 0, kLzwTableSize);
  std::memset(LzwDecodeStack, 0, kLzwStackSize);
}

// Double hashing over a prime-sized table: the first slot is (byte << 2) ^ prefix, below 1024;
// every later one is the previous less a fixed step, which visits every slot in turn, so the
// probe ends at the string's slot or at a free one (the table is never more than 767 full).
inline int FindSlot(const std::int32_t* codeValue, const std::uint32_t* prefixCode,
                    const std::uint8_t* appendByte, int prefix, int byte) {
  int slot = (byte << 2) ^ prefix;
  const int step = slot == 0 ? 1 : kLzwTableSize - slot;
  for (;;) {
    if (codeValue[slot] == kFreeSlot) return slot;
    if (prefixCode[slot] == static_cast<std::uint32_t>(prefix) && appendByte[slot] == byte) {
      return slot;
    }
    slot -= step;
    if (slot < 0) slot += kLzwTableSize;
  }
}

// Appends ten bits (the low ten of `code`) and writes every whole byte; at most six bits stay.
inline void PutBits(LzwBitState& w, ByteStream& out, std::uint32_t code) {
  w.BitBuffer |= (code & kCodeMask) << (32 - kLzwCodeBits - w.BitCount);
  w.BitCount += kLzwCodeBits;
  while (w.BitCount >= 8) {
    out.WriteByte(static_cast<std::uint8_t>(w.BitBuffer >> 24));
    w.BitBuffer <<= 8;
    w.BitCount -= 8;
  }
}

// Tops the accumulator up to more than 24 bits (one-bits past the end) and takes ten.
inline int GetBits(LzwBitState& r, ByteStream& in) {
  while (r.BitCount <= 24) {
    int b = in.ReadByte();
    if (b < 0) b = 0xFF;
    r.BitBuffer |= static_cast<std::uint32_t>(b) << (24 - r.BitCount);
    r.BitCount += 8;
  }
  const int code = static_cast<int>(r.BitBuffer >> (32 - kLzwCodeBits));
  r.BitBuffer <<= kLzwCodeBits;
  r.BitCount -= kLzwCodeBits;
  return code;
}

// Expands `code` into stack[pos...], last byte first; the position of the first byte, or -1
// when the string would not fit or a prefix code leaves the dictionary.
inline int Expand(const std::uint32_t* prefixCode, const std::uint8_t* appendByte,
                  std::uint8_t* stack, int pos, int code) {
  if (pos < 0 || pos >= kLzwStackSize || code < 0) return -1;
  auto k = static_cast<std::uint32_t>(code);
  int q = pos;
  while (k > 0xFF) {
    // Room must stay for this byte and the string's first byte.
    if (q >= kLzwStackSize - 1 || k >= static_cast<std::uint32_t>(kLzwTableSize)) return -1;
    stack[q++] = appendByte[k];
    k = prefixCode[k];
  }
  stack[q] = static_cast<std::uint8_t>(k);
  return q;
}

}  // namespace

void LzwAllocateTables() {
  std::call_once(gAllocated, [] {
    gCodeValue = std::make_unique<std::int32_t[]>(kLzwTableSize);
    gPrefixCode = std::make_unique<std::uint32_t[]>(kLzwTableSize);
    gAppendByte = std::make_unique<std::uint8_t[]>(kLzwTableSize);
    gDecodeStack = std::make_unique<std::uint8_t[]>(kLzwStackSize);
    gChild = std::make_unique<std::uint16_t[]>(kChildEntries);
    LzwDictionary = {gCodeValue.get(), gPrefixCode.get(), gAppendByte.get()};
    LzwDecodeStack = gDecodeStack.get();
  });
}

int LzwFindSlot(int prefix, int byte) {
  return FindSlot(LzwDictionary.CodeValue, LzwDictionary.PrefixCode, LzwDictionary.AppendByte,
                  prefix, byte);
}

void LzwPutCode(ByteStream& out, int code) {
  PutBits(gWriter, out, static_cast<std::uint32_t>(code));
}

int LzwGetCode(LzwBitState& state, ByteStream& in) {
  return GetBits(state, in);
}

int LzwDecodeString(int pos, int code) {
  return Expand(LzwDictionary.PrefixCode, LzwDictionary.AppendByte, LzwDecodeStack, pos, code);
}

CodecResult LzwCompress(LzwContext& /*ctx*/, ByteStream& in, ByteStream& out) {
  LzwAllocateTables();
  ClearTables();
  std::int32_t* const codeValue = LzwDictionary.CodeValue;
  std::uint32_t* const prefixCode = LzwDictionary.PrefixCode;
  std::uint8_t* const appendByte = LzwDictionary.AppendByte;
  std::fill(codeValue, codeValue + kLzwTableSize, kFreeSlot);
  std::uint16_t* const child = gChild.get();
  std::memset(child, 0, kChildEntries * sizeof(std::uint16_t));
  int nextCode = kLzwFirstCode;
  gWriter = {};
  LzwBitState writer{};  // worked on in registers, stored back into gWriter at the end

  // An empty input leaves s at -1, whose ten low bits write as the end code.
  int s = in.ReadByte();

  HeaderBuffer[0] = 'l';
  HeaderBuffer[1] = 'z';
  HeaderBuffer[2] = 'w';
  HeaderBuffer[3] = 0x1A;
  out.Write(HeaderBuffer.data(), HeaderBuffer.size());
  SetProgressDone(0);

  if (s >= 0) {
    std::int64_t done = 0;
    std::uint8_t chunk[kReadChunk];
    std::uint16_t codes[kReadChunk];  // at most one code per input byte
    for (;;) {
      const std::size_t got = in.Read(chunk, sizeof chunk);
      if (got == 0) break;
      std::size_t n = 0;
      std::size_t i = 0;
      // While the dictionary grows, every miss adds the string.
      for (; i < got && nextCode <= kLzwLastCode; ++i) {
        const int x = chunk[i];
        std::uint16_t& known = child[static_cast<std::size_t>(s) << 8 | x];
        if (known != 0) {
          s = known;
        } else {
          const int slot = LzwFindSlot(s, x);
          codeValue[slot] = nextCode;
          prefixCode[slot] = static_cast<std::uint32_t>(s);
          appendByte[slot] = static_cast<std::uint8_t>(x);
          known = static_cast<std::uint16_t>(nextCode++);
          codes[n++] = static_cast<std::uint16_t>(s);
          s = x;
        }
        SetProgressDone(++done);
        platform::SleepZero();
      }
      // Frozen: a miss only sends the string matched so far, without a branch.
      for (; i < got; ++i) {
        const int x = chunk[i];
        const int known = child[static_cast<std::size_t>(s) << 8 | x];
        codes[n] = static_cast<std::uint16_t>(s);
        n += known == 0;
        s = known != 0 ? known : x;
        SetProgressDone(++done);
        platform::SleepZero();
      }
      for (std::size_t k = 0; k < n; ++k) PutBits(writer, out, codes[k]);
    }
  }
  PutBits(writer, out, static_cast<std::uint32_t>(s));
  PutBits(writer, out, kLzwEndCode);
  PutBits(writer, out, 0);  // the closing code: only the bits that complete a byte are written
  gWriter = writer;
  return CodecResult::Fine();
}

CodecResult LzwDecompress(LzwContext& ctx, ByteStream& in, ByteStream& out) {
  LzwAllocateTables();
  ClearTables();
  std::uint32_t* const prefixCode = LzwDictionary.PrefixCode;
  std::uint8_t* const appendByte = LzwDictionary.AppendByte;
  std::uint8_t* const stack = LzwDecodeStack;
  ctx = {};
  LzwBitState reader{};  // worked on in registers, stored back into ctx on return
  struct StoreBack {
    LzwContext& to;
    LzwBitState& from;
    ~StoreBack() { to = from; }
  } storeBack{ctx, reader};

  // Decoded strings collect here and go out in blocks; a string never exceeds the stack.
  std::uint8_t pending[kWriteChunk + kLzwStackSize];
  std::size_t used = 0;
  auto flush = [&] {
    out.Write(pending, used);
    used = 0;
  };

  // Codes that end within the body are whole; the one that straddles its end, if any, is
  // completed with one-bits and decoded like any other, as far as it makes sense.
  const std::int64_t bodyBits = 8 * std::max<std::int64_t>(0, in.Size() - in.Tell());
  std::int64_t codeEnd = kLzwCodeBits;  // bit offset just past the code in hand

  int old = GetBits(reader, in);
  if (old == kLzwEndCode) return CodecResult::Fine();
  if (old >= kLzwFirstCode) return CodecResult::Damaged(kCodeAboveNext);
  pending[used++] = static_cast<std::uint8_t>(old);
  std::uint8_t first = static_cast<std::uint8_t>(old);
  SetProgressDone(0);

  int nextCode = kLzwFirstCode;
  std::int64_t done = 0;
  const char* damage = nullptr;
  for (;;) {
    const int code = GetBits(reader, in);
    codeEnd += kLzwCodeBits;
    if (code == kLzwEndCode) break;
    int top;
    if (code >= nextCode) {
      // The string that the encoder defined in the step that sent it: old's string followed
      // by its own first byte. A whole code beyond that no encoder writes.
      if (code > nextCode && codeEnd <= bodyBits) {
        damage = kCodeAboveNext;
        break;
      }
      stack[0] = first;
      top = Expand(prefixCode, appendByte, stack, 1, old);
    } else {
      top = Expand(prefixCode, appendByte, stack, 0, code);
    }
    if (top < 0) {
      damage = kStringTooLong;
      break;
    }
    first = stack[top];
    for (int k = top; k >= 0; --k) pending[used++] = stack[k];
    if (used >= kWriteChunk) flush();
    if (nextCode <= kLzwLastCode) {
      prefixCode[nextCode] = static_cast<std::uint32_t>(old);
      appendByte[nextCode] = first;
      ++nextCode;
    }
    old = code;
    SetProgressDone(++done);
    platform::SleepZero();
  }
  flush();
  return damage ? CodecResult::Damaged(damage) : CodecResult::Fine();
}

}  // namespace dc
