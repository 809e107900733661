// LZW codec: table allocation, hash probe, code packing, encoder and decoder.
#include "codecs/lzw.h"
#include "codecs/bits.h"

#include <algorithm>
#include <array>
#include <cstdint>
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
// The decoder copies strings sixteen bytes at a time, up to 15 bytes past their ends.
constexpr std::size_t kStringSlack = 32;
constexpr std::size_t kCopyStep = 16;

// A workspace with the arrays that it owns.
struct OwnedWorkspace : LzwWorkspace {
  OwnedWorkspace()
      : codeValue(std::make_unique<std::int32_t[]>(kLzwTableSize)),
        prefixCode(std::make_unique<std::uint32_t[]>(kLzwTableSize)),
        appendByte(std::make_unique<std::uint8_t[]>(kLzwTableSize)),
        decodeStack(std::make_unique<std::uint8_t[]>(kLzwStackSize)),
        child(std::make_unique<std::uint16_t[]>(kChildEntries)),
        strings(std::make_unique<std::uint8_t[]>(kLzwStringBytes + kStringSlack)),
        stringOf(std::make_unique<std::uint32_t[]>(kLzwEndCode + 1)) {
    Dictionary = {codeValue.get(), prefixCode.get(), appendByte.get()};
    DecodeStack = decodeStack.get();
    Child = child.get();
    Strings = strings.get();
    StringOf = stringOf.get();
  }
  std::unique_ptr<std::int32_t[]> codeValue;
  std::unique_ptr<std::uint32_t[]> prefixCode;
  std::unique_ptr<std::uint8_t[]> appendByte;
  std::unique_ptr<std::uint8_t[]> decodeStack;
  std::unique_ptr<std::uint16_t[]> child;
  std::unique_ptr<std::uint8_t[]> strings;
  std::unique_ptr<std::uint32_t[]> stringOf;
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

namespace {

// MSB-first packer of ten-bit codes into a byte buffer: the low `pending` bits of `acc` (fewer
// than 8 between codes) are not yet stored. Each step stores a whole word and moves on by the
// complete bytes in it, so the buffer needs 8 bytes of room past the last byte.
struct CodePacker {
  std::uint64_t acc = 0;
  unsigned pending = 0;
  std::uint8_t* at = nullptr;

  void Put(std::uint32_t code) {
    acc = (acc << kLzwCodeBits) | code;
    pending += kLzwCodeBits;
    StoreBigEndian64(at, acc << (64 - pending));
    at += pending >> 3;
    pending &= 7;
  }
  // Five codes at once: 50 bits beside at most 7 pending.
  void Put5(const std::uint16_t* c) {
    acc = (acc << 50) | std::uint64_t{c[0]} << 40 | std::uint64_t{c[1]} << 30 |
          std::uint64_t{c[2]} << 20 | std::uint64_t{c[3]} << 10 | c[4];
    pending += 50;
    StoreBigEndian64(at, acc << (64 - pending));
    at += pending >> 3;
    pending &= 7;
  }
};

// Copies n bytes (n >= 1) from `from` to `to` sixteen at a time: up to 15 bytes past the end
// are read and written. The bytes read never lie where the copy writes.
inline void CopyString(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  std::size_t k = 0;
  do {
    std::uint8_t piece[kCopyStep];
    std::memcpy(piece, from + k, kCopyStep);
    std::memcpy(to + k, piece, kCopyStep);
    k += kCopyStep;
  } while (k < n);
}

constexpr std::uint32_t kLengthBits = 10;  // StringOf: start << kLengthBits | length
constexpr std::uint32_t kLengthMask = (1u << kLengthBits) - 1;
static_assert(kLzwLastCode - 254 <= static_cast<int>(kLengthMask), "lengths fit ten bits");
static_assert(kLzwStringBytes + kStringSlack < (std::size_t{1} << (32 - kLengthBits)));

// One step of the frozen encoder at byte x: a miss sends the string matched so far and starts
// the next at x, without a branch. Returns whether it missed.
inline bool FrozenStep(const std::uint16_t* child, std::size_t& state, std::size_t x,
                       std::uint16_t* codes, std::size_t& n) {
  const std::size_t known = child[state << 8 | x];
  const bool miss = known == 0;
  codes[n] = static_cast<std::uint16_t>(state);
  n += miss;
  state = miss ? x : known;
  return miss;
}

// Codes c[begin, end) with a frozen dictionary from `state` (the string matched so far),
// appending the codes sent to codes[n...]; returns the new count and leaves `state` as the
// string matched at the end.
//
// Each step waits on the table read of the step before, so several parses run side by side:
// the stretch is cut into kParses segments, the first parsed from `state`, each later one as
// if a string started at its first byte. With the dictionary fixed, where the strings start
// depends only on where the one before started: once the true parse, carried on into a
// segment, starts a string where that segment's parse did, the two agree to its end, and the
// segment's codes from there are the true ones. Until then (or to the segment's end, when they
// never meet) the true parse goes on alone. spare and marks hold end - begin entries.
std::size_t FrozenParse(const std::uint16_t* child, const std::uint8_t* c, std::size_t begin,
                        std::size_t end, std::size_t& state, std::uint16_t* codes, std::size_t n,
                        std::uint16_t* spare, std::uint16_t* marks) {
  constexpr std::size_t kParses = 4;         // the loop below spells out parses 1 to 3
  constexpr std::size_t kSplitBelow = 1024;  // shorter stretches are not worth the extra parses
  if (end - begin < kSplitBelow) {
    for (std::size_t a = begin; a < end; ++a) FrozenStep(child, state, c[a], codes, n);
    return n;
  }
  // Segment k is c[start[k], start[k + 1]); its parse k sends its codes to spare from
  // start[k] - begin on, and marks[j - begin] is 1 + the number of codes it sent before a
  // string that it started at j (0 when it started none there).
  const std::size_t len = (end - begin) / kParses;
  std::size_t start[kParses + 1];
  std::size_t other[kParses];
  std::size_t sent[kParses];
  for (std::size_t k = 0; k < kParses; ++k) start[k] = begin + k * len;
  start[kParses] = end;
  for (std::size_t k = 1; k < kParses; ++k) {
    other[k] = c[start[k]];
    sent[k] = 0;
    marks[start[k] - begin] = 1;
  }
  // The parses' states live in locals, so that none of them waits on a store and a load.
  std::size_t s1 = other[1], s2 = other[2], s3 = other[3];
  std::size_t n1 = 0, n2 = 0, n3 = 0;
  std::uint16_t* const spare1 = spare + (start[1] - begin);
  std::uint16_t* const spare2 = spare + (start[2] - begin);
  std::uint16_t* const spare3 = spare + (start[3] - begin);
  std::uint16_t* const marks1 = marks + (start[1] - begin);
  std::uint16_t* const marks2 = marks + (start[2] - begin);
  std::uint16_t* const marks3 = marks + (start[3] - begin);
  const std::uint8_t* const c1 = c + start[1];
  const std::uint8_t* const c2 = c + start[2];
  const std::uint8_t* const c3 = c + start[3];
  const std::uint8_t* const c0 = c + begin;
  // Every segment has len bytes (the last one more): the first parse takes len steps, the
  // others len - 1 after their first byte.
  for (std::size_t i = 0; i + 1 < len; ++i) {
    FrozenStep(child, state, c0[i], codes, n);
    const bool m1 = FrozenStep(child, s1, c1[i + 1], spare1, n1);
    const bool m2 = FrozenStep(child, s2, c2[i + 1], spare2, n2);
    const bool m3 = FrozenStep(child, s3, c3[i + 1], spare3, n3);
    marks1[i + 1] = static_cast<std::uint16_t>(m1 ? n1 + 1 : 0);
    marks2[i + 1] = static_cast<std::uint16_t>(m2 ? n2 + 1 : 0);
    marks3[i + 1] = static_cast<std::uint16_t>(m3 ? n3 + 1 : 0);
  }
  FrozenStep(child, state, c0[len - 1], codes, n);
  for (std::size_t j = len; j < end - start[3]; ++j) {
    const bool m3 = FrozenStep(child, s3, c3[j], spare3, n3);
    marks3[j] = static_cast<std::uint16_t>(m3 ? n3 + 1 : 0);
  }
  other[1] = s1;
  other[2] = s2;
  other[3] = s3;
  sent[1] = n1;
  sent[2] = n2;
  sent[3] = n3;

  // The true parse carries on into each later segment until it meets that segment's parse.
  for (std::size_t k = 1; k < kParses; ++k) {
    for (std::size_t a = start[k]; a < start[k + 1]; ++a) {
      const bool miss = FrozenStep(child, state, c[a], codes, n);
      if (miss && marks[a - begin] != 0) {
        const std::uint16_t* theirs = spare + (start[k] - begin);
        const std::size_t from = marks[a - begin] - 1u;
        std::memcpy(codes + n, theirs + from, (sent[k] - from) * sizeof(std::uint16_t));
        n += sent[k] - from;
        state = other[k];
        break;
      }
    }
  }
  return n;
}

}  // namespace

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

  // An empty input leaves s at -1, whose ten low bits write as the end code.
  int s = in.ReadByte();

  std::array<std::uint8_t, 5>& header = context.Header;
  header[0] = 'l';
  header[1] = 'z';
  header[2] = 'w';
  header[3] = 0x1A;
  out.Write(header.data(), header.size());
  SetProgressDone(0);

  // The codes of one chunk (at most one per input byte, plus the three closing ones and room
  // for a group of five) and their packed bytes.
  std::uint8_t chunk[kReadChunk];
  std::uint16_t codes[kReadChunk + 8];
  std::uint8_t packed[kReadChunk * kLzwCodeBits / 8 + 32];
  std::uint16_t spareCodes[kReadChunk];  // the second parse's codes (see FrozenParse)
  std::uint16_t marks[kReadChunk];
  CodePacker packer;
  // Writes the complete bytes; the bits that do not complete one stay in the packer, and those
  // that the closing code leaves are never written.
  const auto pack = [&](std::size_t n) {
    packer.at = packed;
    std::size_t k = 0;
    for (; k + 5 <= n; k += 5) packer.Put5(codes + k);
    for (; k < n; ++k) packer.Put(codes[k]);
    out.Write(packed, static_cast<std::size_t>(packer.at - packed));
  };

  if (s >= 0) {
    std::int64_t done = 0;  // input bytes after the first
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
      }
      std::size_t state = static_cast<std::size_t>(s);
      n = FrozenParse(child, chunk, i, got, state, codes, n, spareCodes, marks);
      s = static_cast<int>(state);
      pack(n);
      done += static_cast<std::int64_t>(got);
      ProgressStep(done, static_cast<std::int64_t>(got));
    }
  }
  codes[0] = static_cast<std::uint16_t>(s & static_cast<int>(kCodeMask));
  codes[1] = kLzwEndCode;
  codes[2] = 0;  // the closing code: only the bits that complete a byte are written
  pack(3);
  w.Writer.BitCount = static_cast<std::int32_t>(packer.pending);
  w.Writer.BitBuffer =
      packer.pending == 0 ? 0 : static_cast<std::uint32_t>(packer.acc << (32 - packer.pending));
  return CodecResult::Fine();
}

CodecResult LzwDecompress(LzwContext& ctx, ByteStream& in, ByteStream& out) {
  LzwWorkspace& w = LzwWorkspaceOf(CurrentCodecContext());
  ClearTables(w);
  std::uint32_t* const prefixCode = w.Dictionary.PrefixCode;
  std::uint8_t* const appendByte = w.Dictionary.AppendByte;
  std::uint8_t* const strings = w.Strings;
  std::uint32_t* const stringOf = w.StringOf;
  ctx = {};

  // The single bytes lead the string table; every dictionary string follows them in the
  // order of its code, each as its prefix's bytes and its last byte.
  for (std::uint32_t b = 0; b < 256; ++b) {
    strings[b] = static_cast<std::uint8_t>(b);
    stringOf[b] = b << kLengthBits | 1;
  }
  std::size_t top = 256;  // end of the strings defined so far

  // Decoded strings collect here and go out in blocks; a string never exceeds 768 bytes.
  std::uint8_t pending[kWriteChunk + 1024];
  std::uint8_t* o = pending;
  std::uint8_t* const flushAt = pending + kWriteChunk;

  // The body, a block at a time. Once it has run out, 16 bytes of one-bits follow it: the
  // first code that starts at or past its end reads as the end code, and every word load
  // before it stays within them.
  // The body's length in bits is known once it has run out; until then every code in hand
  // lies within it. (Its length is not asked for up front, so a body still being written
  // streams.)
  std::int64_t bodyBits = INT64_MAX;
  std::uint8_t buf[kReadChunk + 32];
  std::size_t have = 0;      // valid bytes in buf (with the one-bits once the body has ended)
  std::uint64_t bit = 0;     // next bit to read, from the start of buf
  std::int64_t bufBase = 0;  // body bit offset of buf[0]
  bool ended = false;
  const auto refill = [&] {
    const std::size_t from = static_cast<std::size_t>(bit >> 3);
    std::memmove(buf, buf + from, have - from);
    have -= from;
    bufBase += static_cast<std::int64_t>(from) * 8;
    bit &= 7;
    const std::size_t want = kReadChunk - have;
    const std::size_t got = in.Read(buf + have, want);
    have += got;
    if (got < want) {
      bodyBits = bufBase + static_cast<std::int64_t>(have) * 8;
      std::memset(buf + have, 0xFF, 16);
      have += 16;
      ended = true;
    }
  };
  const auto nextCodeAt = [&] {
    const auto c = static_cast<std::uint32_t>((LoadBigEndian64(buf + (bit >> 3)) << (bit & 7)) >>
                                              (64 - kLzwCodeBits));
    bit += kLzwCodeBits;
    return c;
  };

  refill();
  std::uint32_t old = nextCodeAt();
  if (old == kLzwEndCode) return CodecResult::Fine();
  if (old >= kLzwFirstCode) return CodecResult::Damaged(kCodeAboveNext);
  *o++ = static_cast<std::uint8_t>(old);
  SetProgressDone(0);

  std::uint32_t nextCode = kLzwFirstCode;
  std::int64_t done = 0;      // codes decoded after the first
  std::int64_t reported = 0;  // of them, counted in ProgressDone
  const char* damage = nullptr;
  bool finished = false;
  while (!finished) {
    if ((bit >> 3) + 8 > have) {
      if (ended) break;  // not reached: the one-bits end the data first
      refill();
    }
    // While the dictionary grows: each code defines old's string followed by the first byte
    // of its own string, which for the code about to be defined is old's first byte.
    while (nextCode <= kLzwLastCode && (bit >> 3) + 8 <= have && o < flushAt) {
      std::uint32_t code = nextCodeAt();
      ++done;
      std::uint32_t firstFrom = code;
      if (code >= nextCode) {
        if (code == kLzwEndCode) {
          finished = true;
          break;
        }
        // A whole code beyond the next one no encoder writes; the one that the end of the
        // body cuts is decoded as the next code.
        if (code > nextCode && bufBase + static_cast<std::int64_t>(bit) <= bodyBits) {
          damage = kCodeAboveNext;
          finished = true;
          break;
        }
        firstFrom = old;
        code = nextCode;
      }
      const std::uint8_t first = strings[stringOf[firstFrom] >> kLengthBits];
      const std::uint32_t from = stringOf[old];
      const std::uint32_t length = (from & kLengthMask) + 1;
      if (top + length > kLzwStringBytes) {  // not reached: the lengths are bounded
        damage = kStringTooLong;
        finished = true;
        break;
      }
      CopyString(strings + top, strings + (from >> kLengthBits), length - 1);
      strings[top + length - 1] = first;
      stringOf[nextCode] = static_cast<std::uint32_t>(top) << kLengthBits | length;
      prefixCode[nextCode] = old;
      appendByte[nextCode] = first;
      top += length;
      ++nextCode;

      const std::uint32_t string = stringOf[code];
      const std::uint32_t n = string & kLengthMask;
      CopyString(o, strings + (string >> kLengthBits), n);
      o += n;
      old = code;
    }
    // Frozen: every code below the end code names a string.
    while (nextCode > kLzwLastCode && (bit >> 3) + 8 <= have && o < flushAt) {
      const std::uint32_t code = nextCodeAt();
      ++done;
      if (code == kLzwEndCode) {
        finished = true;
        break;
      }
      const std::uint32_t string = stringOf[code];
      const std::uint32_t n = string & kLengthMask;
      CopyString(o, strings + (string >> kLengthBits), n);
      o += n;
    }
    if (o >= flushAt || finished) {
      out.Write(pending, static_cast<std::size_t>(o - pending));
      o = pending;
    }
    // The end code and a damaged code do not count as decoded.
    const std::int64_t counted = done - (finished ? 1 : 0);
    if (counted > reported) {
      ProgressStep(counted, counted - reported);
      reported = counted;
    }
  }
  out.Write(pending, static_cast<std::size_t>(o - pending));
  return damage ? CodecResult::Damaged(damage) : CodecResult::Fine();
}

}  // namespace dc
