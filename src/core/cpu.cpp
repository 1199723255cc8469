#include "core/cpu.h"

#include <atomic>

#include "core/cpu.hpp"
#include "core/enum_arg.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QZ_HAVE_CPUID 1
#endif

namespace {

// 0xFFFFFFFF: not detected yet. Two threads detecting at once store the same value.
std::atomic<uint32_t> s_features{0xFFFFFFFFu};

// Every bit a QZ_CPUFeature names; a value with any other bit is not a feature.
constexpr uint32_t kKnownFeatureBits = 0x1FF;

#ifdef QZ_HAVE_CPUID
uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}
#endif

uint32_t detect() {
  uint32_t word = 0;
#ifdef QZ_HAVE_CPUID
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return 0;
  if (edx & (1u << 25)) word |= QZ_CPU_FEATURE_SSE;
  if (edx & (1u << 26)) word |= QZ_CPU_FEATURE_SSE2;
  if (ecx & (1u << 0)) word |= QZ_CPU_FEATURE_SSE3;
  if (ecx & (1u << 19)) word |= QZ_CPU_FEATURE_SSE4_1;
  if (ecx & (1u << 20)) word |= QZ_CPU_FEATURE_SSE4_2;
  // The wide registers need the operating system's support, announced through OSXSAVE/XCR0.
  if (ecx & (1u << 27)) {
    uint64_t xcr0 = read_xcr0();
    if ((xcr0 & 0x6u) == 0x6u) {
      if (ecx & (1u << 28)) word |= QZ_CPU_FEATURE_AVX;
      if (ecx & (1u << 12)) word |= QZ_CPU_FEATURE_FMA;
      unsigned max_leaf = __get_cpuid_max(0, nullptr);
      if (max_leaf >= 7) {
        unsigned a7, b7, c7, d7;
        __cpuid_count(7, 0, a7, b7, c7, d7);
        if (b7 & (1u << 5)) word |= QZ_CPU_FEATURE_AVX2;
        if ((b7 & (1u << 16)) && (xcr0 & 0xE6u) == 0xE6u) word |= QZ_CPU_FEATURE_AVX512F;
      }
    }
  }
#endif
  return word;
}

// The instruction-set extensions that only the library's own kernels use; the public word has no
// bits for them.
std::atomic<uint32_t> s_extra{0xFFFFFFFFu};

uint32_t detect_extra() {
  uint32_t word = 0;
#ifdef QZ_HAVE_CPUID
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return 0;
  const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
  if ((edx & (1u << 26)) && (ecx & (1u << 25))) word |= qz::kCpuAesNi;
  if (ssse3) word |= qz::kCpuSsse3;
  if (ssse3 && sse41 && __get_cpuid_max(0, nullptr) >= 7) {
    unsigned a7, b7, c7, d7;
    __cpuid_count(7, 0, a7, b7, c7, d7);
    if (b7 & (1u << 29)) word |= qz::kCpuShaNi;
  }
  // Tiles: AMX-TILE and AMX-BF16 (leaf 7 EDX bits 24, 22), AVX-512 state and the tile state
  // (XCR0 bits 17-18) enabled by the operating system.
  if ((ecx & (1u << 27)) && __get_cpuid_max(0, nullptr) >= 7) {
    unsigned a7, b7, c7, d7;
    __cpuid_count(7, 0, a7, b7, c7, d7);
    const uint64_t xcr0 = read_xcr0();
    const uint64_t state = 0xE6u | (uint64_t{3} << 17);
    if ((d7 & (1u << 24)) && (d7 & (1u << 22)) && (b7 & (1u << 16)) && (xcr0 & state) == state)
      word |= qz::kCpuAmxBf16;
  }
#endif
  return word;
}

}  // namespace

namespace qz {

uint32_t cpu_extra_features() {
  uint32_t w = s_extra.load(std::memory_order_relaxed);
  if (w != 0xFFFFFFFFu) return w;
  w = detect_extra();
  s_extra.store(w, std::memory_order_relaxed);
  return w;
}

}  // namespace qz

extern "C" {

QZ_API uint32_t cpu_detect_features(void) {
  uint32_t w = s_features.load(std::memory_order_relaxed);
  if (w != 0xFFFFFFFFu) return w;
  w = detect();
  s_features.store(w, std::memory_order_relaxed);
  return w;
}

QZ_API int cpu_has_feature(QZ_CPUFeature feature) {
  const uint32_t bits = qz::raw_enum(feature);
  if (bits & ~kKnownFeatureBits) return 0;
  return (cpu_detect_features() & bits) != 0 ? 1 : 0;
}

}  // extern "C"
