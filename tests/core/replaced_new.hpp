// The global operator new and delete of a test program that watches or refuses its allocations.
// Include it in one file of a program only, and define there, in namespace qz_replaced_new,
//   void* allocate(size_t n, size_t align) noexcept;  // null when refused; align 0: the default
// Every form of operator new asks it (the throwing forms throw std::bad_alloc on null), and every
// form of delete frees with std::free: allocate's memory comes from malloc and its kin.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qz_replaced_new {

void* allocate(size_t n, size_t align) noexcept;

inline void* allocate_or_throw(size_t n, size_t align) {
  void* p = allocate(n, align);
  if (!p) throw std::bad_alloc();
  return p;
}

// What an allocate that lets a request through returns: the C library's block for it.
inline void* system_allocate(size_t n, size_t align) noexcept {
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

}  // namespace qz_replaced_new

void* operator new(size_t n) { return qz_replaced_new::allocate_or_throw(n, 0); }
void* operator new[](size_t n) { return qz_replaced_new::allocate_or_throw(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return qz_replaced_new::allocate(n, 0);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return qz_replaced_new::allocate(n, 0);
}
void* operator new(size_t n, std::align_val_t a) {
  return qz_replaced_new::allocate_or_throw(n, size_t(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return qz_replaced_new::allocate_or_throw(n, size_t(a));
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return qz_replaced_new::allocate(n, size_t(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return qz_replaced_new::allocate(n, size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
