// One step of a spin-wait: tells the core it is waiting, so a sibling thread runs meanwhile and
// the loop does not flood the memory system with reads.
#pragma once

namespace qz {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace qz
