// HUF decoder variants: the processor-specific builds of the decoder, chosen by name, so that
// tests can run each one on the same containers.
#pragma once

#include "codecs/codec.h"

namespace dc {

enum class HufDecoder {
  Generic,    // any processor
  Bit,        // bit-counting and shift instructions
  Vector256,  // 256-bit vector instructions on integers as well
  Vector,     // 512-bit vector instructions on bytes and words
  Wide,       // 512-bit vector instructions with byte compression and permutation as well
};

// Whether this processor runs `decoder`.
bool HufDecoderAvailable(HufDecoder decoder);
// HufDecompress with `decoder`, or with the fastest of the ones before it in the list above
// that this processor runs. HufDecompress uses the fastest available.
CodecResult HufDecompressWith(HufDecoder decoder, ByteStream& in, ByteStream& out);

// How the Vector256 build picks the decoder of each stretch of the body: by how many codes the
// stretch before held (the default), or always the one for few codes a word, or never. The
// output is the same: for tests that compare them.
enum class HufStretchChoice { Auto, Sparse, Dense };
void HufChooseStretches(HufStretchChoice choice);

}  // namespace dc
