// Wiping, constant-time comparison and the one random draw of the security subsystem.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "security/crypto_internal.hpp"

namespace qz {

void secure_wipe(void* p, size_t n) noexcept {
  // A zero length returns before memset, which must not be handed a null pointer even for no
  // bytes.
  if (n == 0) return;
  std::memset(p, 0, n);
  // The buffer counts as read afterwards, so the memset is not a dead store.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void secure_wipe_bytewise(void* p, size_t n) noexcept {
  secure_wipe(p, n);
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

unsigned constant_time_diff(const void* a, const void* b, size_t n) noexcept {
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t acc = 0;
  // Differences pile up in acc with no early exit, so the loop runs n times wherever the first
  // mismatch lies: 0x41 against 0x43 leaves 0x02 set, and later equal bytes cannot clear it.
  for (size_t i = 0; i < n; ++i) acc = static_cast<uint8_t>(acc | (x[i] ^ y[i]));
  return acc;
}

namespace {

bool from_kernel(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this, a call that makes no progress would be repeated forever.
    if (r == 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool from_urandom(uint8_t* out, size_t n) {
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (!f) return false;
  const bool ok = std::fread(out, 1, n, f) == n;
  std::fclose(f);
  return ok;
}

}  // namespace

bool random_bytes(void* out, size_t n) noexcept {
  uint8_t* p = static_cast<uint8_t*>(out);
  // from_urandom starts again at the first byte, overwriting whatever part from_kernel had filled.
  if (n == 0 || from_kernel(p, n) || from_urandom(p, n)) return true;
  secure_wipe(p, n);
  return false;
}

}  // namespace qz
