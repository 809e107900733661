// LZW codec: table allocation, hash probe, code packing, encoder and decoder.
#include "codecs/lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace dc {

LzwDictionaryArrays LzwDictionary;
std::uint8_t* LzwDecodeStack = nullptr;

namespace {

// The encoder's direct index of the dictionary's strings: Child[prefix * 256 + byte] is the
// string's code, 0 when it has none. It spares the encoder a hash probe for every input byte;
// entries still go into the hash table through FindSlot.
constexpr std::size_t kChildEntries = std::size_t{kLzwLastCode + 1} * 256;

// A workspace with the arrays that it owns.
struct OwnedWorkspace : LzwWorkspace {
  OwnedWorkspace()
      : codeValue(std::make_unique<std::int32_t[]>(kLzwTableSize)),
        prefixCode(std::make_unique<std::uint32_t[]>(kLzwTableSize)),
        appendByte(std::make_unique<std::uint8_t[]>(kLzwTableSize)),
        decodeStack(std::make_unique<std::uint8_t[]>(kLzwStackSize)),
        child(std::make_unique<std::uint16_t[]>(kChildEntries)) {
    Dictionary = {codeValue.get(), prefixCode.get(), appendByte.get()};
    DecodeStack = decodeStack.get();
    Child = child.get();
  }
  std::unique_ptr<std::int32_t[]> codeValue;
  std::unique_ptr<std::uint32_t[]> prefixCode;
  std::unique_ptr<std::uint8_t[]> appendByte;
  std::unique_ptr<std::uint8_t[]> decodeStack;
  std::unique_ptr<std::uint16_t[]> child;
};

// The process context's workspace lives here rather than in the context, so that it may be
// allocated before the context itself is constructed (a static initialiser in another unit).
std::unique_ptr<LzwWorkspace, LzwWorkspaceDeleter> gProcessWorkspace;
std::once_flag gProcessAllocated;

constexpr std::uint32_t kCodeMask = (1u << kLzwCodeBits) - 1;
constexpr int kFreeSlot = -1;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteChunk = 16 * 1024;

const char* const kCodeAboveNext = "a code lies above the next dictionary code";
const char* const kStringTooLong = "a string does not fit the decode stack";

// Clears the dictionary and the decode stack at the start of a call.
void ClearTables(LzwWorkspace& w) {
  std::memset(w.Dictionary.CodeValue, 0, kLzwTableSize * sizeof(std::int32_t));
  std::memset(w.Dictionary.PrefixCode, 0, kLzwTableSize * sizeof(std::uint32_t));
  std::memset(w.Dictionary.AppendByte, 0, kLzwTableSize);
  std::memset(w.DecodeStack, 0, kLzwStackSize);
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

void LzwWorkspaceDeleter::operator()(LzwWorkspace* workspace) const {
  delete static_cast<OwnedWorkspace*>(workspace);
}

LzwWorkspace& LzwWorkspaceOf(CodecContext& context) {
  if (&context == &ProcessCodecContext) {
    LzwAllocateTables();
    return *gProcessWorkspace;
  }
  if (!context.Lzw) {
    context.Lzw.reset(new OwnedWorkspace);
  }
  return *context.Lzw;
}

void LzwAllocateTables() {
  std::call_once(gProcessAllocated, [] {
    std::unique_ptr<LzwWorkspace, LzwWorkspaceDeleter> made(new OwnedWorkspace);
    LzwDictionary = made->Dictionary;
    LzwDecodeStack = made->DecodeStack;
    gProcessWorkspace = std::move(made);
  });
}

int LzwFindSlot(int prefix, int byte) {
  const LzwDictionaryArrays& d = LzwWorkspaceOf(CurrentCodecContext()).Dictionary;
  return FindSlot(d.CodeValue, d.PrefixCode, d.AppendByte, prefix, byte);
}

void LzwPutCode(ByteStream& out, int code) {
  PutBits(LzwWorkspaceOf(CurrentCodecContext()).Writer, out, static_cast<std::uint32_t>(code));
}

int LzwGetCode(LzwBitState& state, ByteStream& in) {
  return GetBits(state, in);
}

int LzwDecodeString(int pos, int code) {
  LzwWorkspace& w = LzwWorkspaceOf(CurrentCodecContext());
  return Expand(w.Dictionary.PrefixCode, w.Dictionary.AppendByte, w.DecodeStack, pos, code);
}

CodecResult LzwCompress(LzwContext& /*ctx*/, ByteStream& in, ByteStream& out) {
  CodecContext& context = CurrentCodecContext();
  LzwWorkspace& w = LzwWorkspaceOf(context);
  ClearTables(w);
  std::int32_t* const codeValue = w.Dictionary.CodeValue;
  std::uint32_t* const prefixCode = w.Dictionary.PrefixCode;
  std::uint8_t* const appendByte = w.Dictionary.AppendByte;
  std::fill(codeValue, codeValue + kLzwTableSize, kFreeSlot);
  std::uint16_t* const child = w.Child;
  std::memset(child, 0, kChildEntries * sizeof(std::uint16_t));
  int nextCode = kLzwFirstCode;
  w.Writer = {};
  LzwBitState writer{};  // worked on in registers, stored back into the workspace at the end

  // An empty input leaves s at -1, whose ten low bits write as the end code.
  int s = in.ReadByte();

  std::array<std::uint8_t, 5>& header = context.Header;
  header[0] = 'l';
  header[1] = 'z';
  header[2] = 'w';
  header[3] = 0x1A;
  out.Write(header.data(), header.size());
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
          const int slot = FindSlot(codeValue, prefixCode, appendByte, s, x);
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
  w.Writer = writer;
  return CodecResult::Fine();
}

CodecResult LzwDecompress(LzwContext& ctx, ByteStream& in, ByteStream& out) {
  LzwWorkspace& w = LzwWorkspaceOf(CurrentCodecContext());
  ClearTables(w);
  std::uint32_t* const prefixCode = w.Dictionary.PrefixCode;
  std::uint8_t* const appendByte = w.Dictionary.AppendByte;
  std::uint8_t* const stack = w.DecodeStack;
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
  // (Its length is asked for only there, so that a body still being written streams.)
  const std::int64_t bodyStart = in.Tell();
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
      if (code > nextCode && codeEnd <= 8 * std::max<std::int64_t>(0, in.Size() - bodyStart)) {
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
