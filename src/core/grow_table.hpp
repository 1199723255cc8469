// Tables that grow without copying what they hold, for the row store and the indexes' per-node
// tables, whose growth runs under a database's write lock while every reader waits.
//
// A small table lives on the heap and is copied when it grows (16 KiB at most). A
// larger one reserves address space ahead of its size (inaccessible and backed by nothing) and
// makes more of it readable and writable as it grows: a growth is one system call, whatever the
// table holds, and the table stays where it is. Past its reservation it reserves a range sixteen
// times larger and moves its pages there (the kernel moves page tables, not bytes), so only then
// does its address change. Only the pages written are resident, so a table's memory is what it
// holds, never an old copy beside a new one. Where the address space cannot be had for the
// headroom (a limit on it, a sanitizer's shadow), the reservation is only what is asked.
//
// A table is known by its address alone: its size and reservation sit in a header just before
// it, so a plain record (the row store's) can hold it as a pointer. Plain structures: no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace qz::grow_table {

// The table `p` (null: a new one) with room for at least `bytes` bytes, keeping its contents;
// the bytes it gains read 0. Returns the table's address (the same unless the table had to
// move), or null with errno ENOMEM (or EOVERFLOW for a size past the address space) when the
// memory or the address space cannot be had: `p` then is as it was.
void* grow(void* p, size_t bytes) noexcept;
// grow() where it keeps the table where it is, for tables read beside the growth: true when `p`
// has room for `bytes`, or gained it within its reservation; false (the table as it was) when
// that would take a move, a heap copy, or memory that cannot be had.
bool grow_in_place(void* p, size_t bytes) noexcept;
// The bytes the table has room for; 0 for null.
size_t capacity(const void* p) noexcept;
// Makes the bytes [from, to) of the table (within its room) resident for writing, as a write
// there would, without changing them, so that the write itself does not wait for the kernel to
// find and clear its pages (microseconds a page, which a row's first bytes on a new step pay
// many times over): a writer pays that beside its readers, before it holds them off. Nothing for a
// heap table, or where the system cannot do it.
void populate(void* p, size_t from, size_t to) noexcept;
// Releases the table; null is ignored. The memory goes back to the system at once.
void release(void* p) noexcept;

}  // namespace qz::grow_table

namespace qz {

// An owned table of bytes (grow_table above).
class GrowTable {
 public:
  GrowTable() noexcept = default;
  ~GrowTable() { grow_table::release(p_); }
  GrowTable(const GrowTable&) = delete;
  GrowTable& operator=(const GrowTable&) = delete;
  // Room for `bytes`, keeping the contents; false (errno set, the table as it was) when the
  // memory cannot be had.
  bool reserve(size_t bytes) noexcept {
    if (bytes <= cap_) return true;
    void* p = grow_table::grow(p_, bytes);
    if (!p) return false;
    p_ = static_cast<char*>(p);
    cap_ = grow_table::capacity(p_);
    return true;
  }
  // reserve() only where the table stays where it is (grow_table::grow_in_place); its address
  // is not even written, so readers of the table may go on beside it.
  bool reserve_in_place(size_t bytes) noexcept {
    if (bytes <= cap_) return true;
    if (!p_ || !grow_table::grow_in_place(p_, bytes)) return false;
    cap_ = grow_table::capacity(p_);
    return true;
  }
  char* data() noexcept { return p_; }
  const char* data() const noexcept { return p_; }
  size_t capacity() const noexcept { return cap_; }
  void swap(GrowTable& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(cap_, o.cap_);
  }

 private:
  char* p_ = nullptr;
  size_t cap_ = 0;
};

// A growable array of a trivially copyable T in a GrowTable, with the part of std::vector's
// interface the per-node tables use. capacity() is the room asked for (reserve, or doubling on
// a full push_back), as a vector's would be, so that memory figures read the same; the table
// under it may hold more. Growing throws std::bad_alloc, and then nothing changed.
template <class T>
class GrowArray {
  static_assert(std::is_trivially_copyable_v<T>, "rows are moved as bytes");

 public:
  GrowArray() noexcept = default;
  GrowArray(const GrowArray&) = delete;
  GrowArray& operator=(const GrowArray&) = delete;

  size_t size() const noexcept { return n_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return n_ == 0; }
  T* data() noexcept { return reinterpret_cast<T*>(t_.data()); }
  const T* data() const noexcept { return reinterpret_cast<const T*>(t_.data()); }
  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + n_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + n_; }
  T& back() noexcept { return data()[n_ - 1]; }

  void reserve(size_t n) {
    if (n <= cap_) return;
    if (n > SIZE_MAX / sizeof(T) || !t_.reserve(n * sizeof(T))) throw std::bad_alloc();
    cap_ = n;
  }
  // reserve() where the table stays where it is (GrowTable::reserve_in_place); false otherwise.
  bool reserve_in_place(size_t n) noexcept {
    if (n <= cap_) return true;
    if (n > SIZE_MAX / sizeof(T) || !t_.reserve_in_place(n * sizeof(T))) return false;
    cap_ = n;
    return true;
  }
  void push_back(const T& v) {
    if (n_ == cap_) reserve(cap_ ? (cap_ > SIZE_MAX / 2 ? cap_ + 1 : cap_ * 2) : 1);
    data()[n_++] = v;
  }
  void pop_back() noexcept { --n_; }
  // Grows to n elements, the new ones `fill`; shrinking keeps the room.
  void resize(size_t n, const T& fill = T()) {
    if (n > cap_) reserve(cap_ && cap_ <= SIZE_MAX / 2 && n < cap_ * 2 ? cap_ * 2 : n);
    for (size_t i = n_; i < n; ++i) data()[i] = fill;
    n_ = n;
  }
  void clear() noexcept { n_ = 0; }
  void swap(GrowArray& o) noexcept {
    t_.swap(o.t_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
  }

 private:
  GrowTable t_;
  size_t n_ = 0;
  size_t cap_ = 0;
};

}  // namespace qz
