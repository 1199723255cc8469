// Helpers for the C boundary: no exception may cross an exported function.
#pragma once

#include <cerrno>
#include <new>
#include <utility>

namespace qz {

// Runs `body` and returns its value, or `on_failure` when it throws; out of memory
// (std::bad_alloc) also sets errno to ENOMEM, the cause a caller reads.
template <class R, class F>
R guarded(R on_failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return on_failure;
  } catch (...) {
    return on_failure;
  }
}

// As guarded, for bodies that return nothing.
template <class F>
void guarded_void(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
  }
}

// A C string argument that was given and is not empty.
inline bool is_set(const char* s) noexcept { return s != nullptr && *s != '\0'; }

}  // namespace qz
