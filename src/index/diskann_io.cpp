// DiskANN data file (positioned reads and writes of sector-aligned slots) and its page cache.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/checked.hpp"
#include "core/file_io.hpp"
#include "index/diskann_internal.hpp"

namespace qz::diskann {

namespace {
// Slot reads and writes reach the descriptor through g_pread and g_pwrite, which start out as
// these two wrappers over qz::file_io(). read_full and write_full loop over those pointers,
// QZ_DiskANNIndex turns a node number into a slot offset, and PageCache keeps recently used
// vectors in memory. A read asks the cache first and stores what it fetched; a write goes to the
// file first and then brings the cache into line.
ssize_t io_pread(int fd, void* buf, size_t n, off_t offset) {
  return qz::file_io().pread(fd, buf, n, offset);
}
ssize_t io_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return qz::file_io().pwrite(fd, buf, n, offset);
}
}  // namespace

PreadFn g_pread = io_pread;
PwriteFn g_pwrite = io_pwrite;

bool default_pread() noexcept { return g_pread == io_pread || g_pread == ::pread; }

// An error after some bytes have arrived still returns -1, so the partial contents of buf must not
// be used. A result below n means the file ended.
ssize_t read_full(int fd, void* buf, size_t n, off_t offset) noexcept {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = g_pread(fd, p + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;  // end of file
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool write_full(int fd, const void* buf, size_t n, off_t offset) noexcept {
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = g_pwrite(fd, p + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;  // no progress: treat as a failed write rather than spin
    done += static_cast<size_t>(r);
  }
  return true;
}

// Rounds a vector's bytes up to whole sectors: 1025 floats are 4100 bytes, and with 4096-byte
// sectors (4100 + 4095) / 4096 * 4096 gives 8192. Returns 0 for a zero sector size or on overflow.
size_t slot_bytes_for(size_t dimension, size_t sector_size) noexcept {
  size_t bytes, rounded;
  if (sector_size == 0 || !checked_mul(dimension, sizeof(float), &bytes)) return 0;
  if (!checked_add(bytes, sector_size - 1, &rounded)) return 0;
  return rounded / sector_size * sector_size;
}

// Picks the largest divisor of the dimension that is at most a quarter of it: 30 starts at 7,
// which leaves a remainder, and settles on 6. A prime such as 13 ends at 1.
size_t subspaces_for(size_t dimension) noexcept {
  if (dimension <= 3) return 1;
  size_t m = dimension / 4;
  while (m > 1 && dimension % m != 0) --m;
  return m;
}

// ---- page cache ----

void PageCache::init(size_t dimension, size_t max_pages) {
  dim_ = dimension;
  // Slots are numbered in 32 bits; a budget beyond that is never reachable anyway.
  max_pages_ = max_pages == 0 ? 1 : std::min<size_t>(max_pages, kNone - 1);
}

// The slot must be in the list: a missing neighbour is taken to mean that it is the head or the
// tail, and that end is moved.
void PageCache::unlink(uint32_t s) noexcept {
  Page& p = meta_[s];
  if (p.prev != kNone)
    meta_[p.prev].next = p.next;
  else
    head_ = p.next;
  if (p.next != kNone)
    meta_[p.next].prev = p.prev;
  else
    tail_ = p.prev;
  p.prev = p.next = kNone;
}

void PageCache::push_head(uint32_t s) noexcept {
  Page& p = meta_[s];
  p.prev = kNone;
  p.next = head_;
  if (head_ != kNone) meta_[head_].prev = s;
  head_ = s;
  if (tail_ == kNone) tail_ = s;
}

// A hit moves to the head, so the tail is the least recently used page. The pointer leads into the
// cache and its contents last only until the slot is refreshed or reused.
const float* PageCache::lookup(size_t page) noexcept {
  if (page >= slot_of_.size() || slot_of_[page] == kNone) return nullptr;
  uint32_t s = slot_of_[page];
  if (head_ != s) {
    unlink(s);
    push_head(s);
  }
  ++hits;
  return data_[s].get();
}

void PageCache::insert(size_t page, const float* data) {
  if (page >= slot_of_.size()) slot_of_.resize(page + 1, kNone);
  if (slot_of_[page] != kNone) {  // already there: just refresh
    refresh(page, data);
    return;
  }
  uint32_t s;
  if (used_ >= max_pages_) {
    // At the budget, the tail page gives up its slot and buffer to the new one, so nothing is
    // allocated. Its old slot_of_ entry must be cleared, or that page would answer with the new
    // page's floats.
    s = tail_;
    unlink(s);
    slot_of_[meta_[s].id] = kNone;
    --used_;
  } else if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else {
    free_.reserve(meta_.size() + 1);  // so invalidate() never allocates
    meta_.emplace_back();
    try {
      data_.emplace_back(new float[dim_]);
    } catch (...) {
      // meta_ and data_ share slot numbers, so a failed page allocation must take back the new
      // meta_ entry to keep them equally long.
      meta_.pop_back();
      throw;
    }
    s = static_cast<uint32_t>(meta_.size() - 1);
  }
  std::memcpy(data_[s].get(), data, dim_ * sizeof(float));
  meta_[s].id = page;
  slot_of_[page] = s;
  push_head(s);
  ++used_;
}

void PageCache::refresh(size_t page, const float* data) noexcept {
  if (page >= slot_of_.size() || slot_of_[page] == kNone) return;
  std::memcpy(data_[slot_of_[page]].get(), data, dim_ * sizeof(float));
}

void PageCache::invalidate(size_t page) noexcept {
  if (page >= slot_of_.size() || slot_of_[page] == kNone) return;
  uint32_t s = slot_of_[page];
  unlink(s);
  slot_of_[page] = kNone;
  free_.push_back(s);  // capacity reserved below, so this cannot throw
  --used_;
}

}  // namespace qz::diskann

QZ_DiskANNIndex::~QZ_DiskANNIndex() {
  if (data_fd >= 0) qz::file_io().close(data_fd);
}

// A failed write may have replaced part of the slot, so the cached page is dropped and the next
// read goes to the file.
bool QZ_DiskANNIndex::write_vector(size_t node, const float* v) noexcept {
  if (data_fd < 0) return false;
  off_t offset;
  if (!slot_offset(node, &offset)) return false;
  bool ok = qz::diskann::write_full(data_fd, v, dimension * sizeof(float), offset);
  // The cache must never answer with bytes the slot no longer holds.
  if (ok)
    cache.refresh(node, v);
  else
    cache.invalidate(node);
  return ok;
}

bool QZ_DiskANNIndex::slot_offset(size_t node, off_t* out) const noexcept {
  size_t offset;
  if (!qz::checked_mul(node, slot_bytes, &offset) ||
      offset > static_cast<size_t>(std::numeric_limits<off_t>::max()))
    return false;
  *out = static_cast<off_t>(offset);
  return true;
}

// The result is either a cache page or buf, so callers must use the returned pointer and not
// assume that buf was filled.
const float* QZ_DiskANNIndex::read_vector(size_t node, float* buf) const {
  if (data_fd < 0) return nullptr;
  if (const float* hit = cache.lookup(node)) return hit;
  off_t offset;
  if (!slot_offset(node, &offset)) {
    ++cache.misses;
    ++disk_reads;
    return nullptr;
  }
  return finish_read(node, buf,
                     qz::diskann::read_full(data_fd, buf, dimension * sizeof(float), offset));
}

// Completes a read whose byte count is already known, with -1 for failure. With 4 dimensions and
// got = 6, bytes 6 to 15 are zeroed before the vector is cached.
const float* QZ_DiskANNIndex::finish_read(size_t node, float* buf, ssize_t got) const {
  ++cache.misses;
  ++disk_reads;
  if (got < 0) return nullptr;
  const size_t bytes = dimension * sizeof(float);
  // A slot past the end of the file reads as zeros.
  if (static_cast<size_t>(got) < bytes)
    std::memset(reinterpret_cast<unsigned char*>(buf) + got, 0, bytes - static_cast<size_t>(got));
  try {
    cache.insert(node, buf);
  } catch (...) {
    // Out of memory for a page: answer uncached.
  }
  return buf;
}
