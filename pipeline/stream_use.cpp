// The table of how each codec reads and writes its streams.
#include "pipeline/stream_use.h"

#include <stdexcept>

#include "codecs/bac.h"

namespace dc {
namespace {

// The two values fill WholeInput, then RewritesOutput.
constexpr StreamUse kStreams{false, false};
constexpr StreamUse kWhole{true, false};
constexpr StreamUse kRewrites{false, true};

// Rows are found by Kind, so their order is free. A row that leaves out the last member keeps null
// EarlyCompress pointers; only Bac fills them.
constexpr CodecStreamUse kTable[] = {
    {ContainerKind::Rle, kStreams, kStreams,
     "one pass both ways; the decoder reads to the end of its input"},
    {ContainerKind::Lzw, kStreams, kStreams,
     "one pass both ways; the decoder asks for its input's length only at a code beyond the "
     "dictionary"},
    {ContainerKind::Huf, kWhole, kWhole,
     "the encoder counts the input before coding it; the decoder takes the body's length from "
     "the input's size"},
    {ContainerKind::Vbc, kRewrites, kStreams,
     "the encoder writes the fill count into the header after the body"},
    {ContainerKind::Ftt, kWhole, kStreams, "the encoder counts the input before substituting it"},
    {ContainerKind::Sw, kStreams, kStreams, "one pass both ways"},
    {ContainerKind::Bac,
     kRewrites,
     kStreams,
     "the encoder writes the short last block's length into the header after the body; blocks "
     "are coded apart, so it may start while only the first block waits for the stage before",
     {BacFirstRecordSize, BacCompressWithUnsettledByte}},
};

}  // namespace

// The reference points into the static table, so it stays valid for the whole run.
const CodecStreamUse& StreamUseOf(ContainerKind kind) {
  for (const CodecStreamUse& row : kTable) {
    if (row.Kind == kind) return row;
  }
  // A kind without a row, such as Plain, throws here instead of getting a default that might allow
  // a wrong overlap.
  throw std::logic_error("no stream use recorded for a codec");
}

// Order matters: compressing with Rle then Vbc may overlap, but Vbc then Rle may not, since Vbc
// rewrites its output.
bool CanOverlap(const StreamUse& previous, const StreamUse& next) {
  return !previous.RewritesOutput && !next.WholeInput;
}

}  // namespace dc
