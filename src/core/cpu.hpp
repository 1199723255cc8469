// Internal CPU features beyond the public feature word: instruction-set extensions that only the
// library's own kernels use (the cryptography, the matrix tiles), detected once per process like
// the public word.
#pragma once

#include <cstdint>

namespace qz {

enum : uint32_t {
  kCpuAesNi = 1,  // AES-NI (with SSE2): the AES round instructions
  kCpuShaNi = 2,  // SHA extensions with SSSE3 and SSE4.1: the SHA-256 round instructions
  kCpuSsse3 = 4,  // SSSE3: byte shuffles (pshufb), for the constant-time software AES
  // AMX tiles with bfloat16 products, with AVX-512 and the operating system's support for the
  // tile state (the process must still ask for it before use)
  kCpuAmxBf16 = 8,
};

// Bits of the kCpu* values the processor has; 0 on processors other than x86-64.
uint32_t cpu_extra_features();

}  // namespace qz
