// Run-time checks of the processor features that the codecs' fast paths use.
#include "codecs/processor.h"

#if defined(DC_WIDE_BUILD)
#include <cpuid.h>
#endif

namespace dc {

#if defined(DC_WIDE_BUILD)

bool HasBitInstructions() {
  static const bool has = [] {
    __builtin_cpu_init();
    // Leading-zero counting is told by the extended feature flags (ABM), which not every
    // compiler's feature names cover.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 5)) != 0;
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && lzcnt &&
           __builtin_cpu_supports("popcnt");
  }();
  return has;
}

bool HasVectorInstructions() {
  static const bool has = HasBitInstructions() && __builtin_cpu_supports("avx2");
  return has;
}

bool HasByteVectorInstructions() {
  static const bool has = HasBitInstructions() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw");
  return has;
}

bool HasWideInstructions() {
  static const bool has = HasBitInstructions() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("gfni");
  return has;
}

#else

bool HasBitInstructions() {
  return false;
}

bool HasVectorInstructions() {
  return false;
}

bool HasByteVectorInstructions() {
  return false;
}

bool HasWideInstructions() {
  return false;
}

#endif

}  // namespace dc
