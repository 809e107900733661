// The codec table: which codecs this program holds, the adapters that give RLE and LZW the
// common stream shape, and the entry points that run one codec over two streams.
#include <atomic>
#include <cstring>

#include "codecs/bac.h"
#include "codecs/codec.h"
#include "codecs/ftt.h"
#include "codecs/huf.h"
#include "codecs/lzw.h"
#include "codecs/rle.h"
#include "codecs/sw.h"
#include "codecs/vbc.h"

namespace dc {
namespace {

// Lends a stream that the caller owns to the opened-input record of the thread's context for
// one call, when it is not already the opened input.
class LendInput {
 public:
  explicit LendInput(ByteStream& in) : source_(CurrentCodecContext().Source) {
    if (source_.Input.get() == &in) return;
    saved_ = std::move(source_.Input);
    source_.Input.reset(&in);
    lent_ = true;
  }
  ~LendInput() {
    if (!lent_) return;
    (void)source_.Input.release();
    source_.Input = std::move(saved_);
  }
  LendInput(const LendInput&) = delete;
  LendInput& operator=(const LendInput&) = delete;

 private:
  SourceFileRecord& source_;
  std::unique_ptr<ByteStream> saved_;
  bool lent_ = false;
};

CodecResult RleCompressStage(ByteStream& in, ByteStream& out) {
  LendInput lend(in);
  return RleCompress(CurrentCodecContext().Source, &out);
}

CodecResult RleDecompressStage(ByteStream& in, ByteStream& out) {
  LendInput lend(in);
  return RleDecompress(CurrentCodecContext().Source, &out);
}

// The LZW context is the reader's bit state of the thread's codec context.
CodecResult LzwCompressStage(ByteStream& in, ByteStream& out) {
  return LzwCompress(LzwWorkspaceOf(CurrentCodecContext()).Reader, in, out);
}

CodecResult LzwDecompressStage(ByteStream& in, ByteStream& out) {
  return LzwDecompress(LzwWorkspaceOf(CurrentCodecContext()).Reader, in, out);
}

constexpr CodecEntry kCodecs[] = {
    {'1', "rle", ContainerKind::Rle, RleCompressStage, RleDecompressStage},
    {'2', "lzw", ContainerKind::Lzw, LzwCompressStage, LzwDecompressStage},
    {'3', "huf", ContainerKind::Huf, HufCompress, HufDecompress},
    {'4', "vbc", ContainerKind::Vbc, VbcCompress, VbcDecompress},
    {'5', "ftt", ContainerKind::Ftt, FttCompress, FttDecompress},
    {'6', "sw", ContainerKind::Sw, SwCompress, SwDecompress},
    {'7', "bac", ContainerKind::Bac, BacCompress, BacDecompress},
    {0, nullptr, ContainerKind::Plain, nullptr, nullptr},
};

constexpr std::size_t kCodecCount = sizeof kCodecs / sizeof kCodecs[0] - 1;
// Entries whose decoder a test replaced, and which of them are in force.
CodecEntry gStandIns[kCodecCount];
std::atomic<bool> gStandInSet[kCodecCount];

}  // namespace

namespace testing {
void SetDecompressStandIn(ContainerKind kind, CodecFunction decompress) {
  for (std::size_t k = 0; k < kCodecCount; ++k) {
    if (kCodecs[k].Kind != kind) continue;
    gStandInSet[k].store(false);
    gStandIns[k] = kCodecs[k];
    gStandIns[k].Decompress = decompress;
    gStandInSet[k].store(decompress != nullptr);
  }
}
}  // namespace testing

const CodecEntry* CodecTable() {
  return kCodecs;
}

const CodecEntry* FindCodecByDigit(char digit) {
  for (const CodecEntry* c = kCodecs; c->Digit; ++c) {
    if (c->Digit == digit) return c;
  }
  return nullptr;
}

const CodecEntry* FindCodecByKind(ContainerKind kind) {
  for (const CodecEntry* c = kCodecs; c->Digit; ++c) {
    if (c->Kind != kind) continue;
    const auto k = static_cast<std::size_t>(c - kCodecs);
    return gStandInSet[k].load() ? &gStandIns[k] : c;
  }
  return nullptr;
}

const CodecEntry* FindCodecByName(const char* name) {
  for (const CodecEntry* c = kCodecs; c->Digit; ++c) {
    if (std::strcmp(c->Name, name) == 0) return c;
  }
  return nullptr;
}

CodecResult CompressStream(const CodecEntry& codec, ByteStream& in, ByteStream& out) {
  std::array<std::uint8_t, 5> header{};
  in.Seek(0);
  in.Read(header.data(), header.size());
  in.Seek(0);
  CodecContext& context = CurrentCodecContext();
  context.Header = header;
  context.Total.store(in.Size());
  SetProgressDone(0);
  return codec.Compress(in, out);
}

CodecResult DecompressStream(const CodecEntry& codec, ByteStream& in, ByteStream& out) {
  std::array<std::uint8_t, 5> header{};
  in.Seek(0);
  in.Read(header.data(), header.size());
  CodecContext& context = CurrentCodecContext();
  context.Header = header;
  context.Total.store(in.Size() - kHeaderSize);
  SetProgressDone(0);
  return codec.Decompress(in, out);
}

}  // namespace dc
