// The thread setting of the calls that spread their work (core/threads.hpp).
#include "core/threads.hpp"

#include <cstdlib>
#include <thread>

namespace qz {

size_t call_threads() noexcept {
  // Parsed by hand: no locale, no exception, and a value with anything but digits is ignored.
  if (const char* s = std::getenv("QZ_THREADS"); s && *s) {
    size_t n = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + static_cast<size_t>(*p - '0');
      if (n > kMaxCallThreads) n = kMaxCallThreads + 1;  // saturate: no overflow on long input
    }
    if (*p == '\0' && n > 0) return n > kMaxCallThreads ? kMaxCallThreads : n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) return 1;
  return hw > kMaxCallThreads ? kMaxCallThreads : hw;
}

}  // namespace qz
