// The processor features that the codecs' fast paths use, asked once at run time. A fast path
// is compiled for its features with DC_WIDE_TARGET (or its own target attribute) and chosen
// only when the matching check says yes.
#pragma once

namespace dc {

// Bit counting and extraction: bmi, bmi2, lzcnt and popcnt.
bool HasBitInstructions();

// Those, and the 256-bit vector instructions on integers (avx2); the compiler's check also
// covers the operating system's support for the wide registers.
bool HasVectorInstructions();

// Those, and the 512-bit vector instructions on bytes and words (avx512 f and bw); the
// compiler's check also covers the operating system's support for the wide registers.
bool HasByteVectorInstructions();
// Those, and the 512-bit vector instructions on bytes and words with their permutes, compress
// and bit-matrix forms: avx512 f, bw, vl, vbmi and vbmi2, and gfni. The compiler's check also
// covers the operating system's support for the wide registers.
bool HasWideInstructions();

}  // namespace dc

#if defined(__x86_64__) && defined(__GNUC__)
#define DC_WIDE_BUILD 1
#define DC_WIDE_TARGET \
  __attribute__((      \
      target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,gfni,bmi,bmi2,lzcnt,popcnt")))
// The target of the 256-bit fast paths, chosen when HasVectorInstructions() says yes.
#define DC_VECTOR256_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#endif
