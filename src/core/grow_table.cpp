#include "core/grow_table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace qz::grow_table {

namespace {

// A mapped table gains pages in steps of this many bytes, so a table grown row by row makes one
// system call per step. No huge pages: the first touch of one zeroes 2 MiB at once, a stall of
// milliseconds for the one insert that reaches it, where small pages spread that cost evenly.
constexpr size_t kCommitStep = size_t{2} << 20;
// Tables up to this size stay on the heap: copying them (and faulting in the pages of the copy)
// costs less than a mapping would, and a copy this small stalls no insert.
constexpr size_t kHeapUpTo = size_t{16} << 10;
// The least a mapped table reserves, and how many times its size it reserves beyond that: a
// table then moves twice at most on its way to hundreds of GiB. Address space is plentiful
// (128 TiB); where a limit makes it short, the reservation falls back to less.
constexpr size_t kMinReserve = size_t{1} << 30;
constexpr size_t kHeadroom = 16;
constexpr uint64_t kMagic = 0x71677274626c3031ULL;

// Just before the table. A heap table's block starts kHeapHead bytes before it; a mapped one's
// range starts one page before it, the header at that page's end.
struct Head {
  uint64_t magic;
  size_t capacity;  // bytes of the table
  size_t reserved;  // mapped: bytes of address space from the range's start; heap: 0
};
constexpr size_t kHeapHead = 64;
static_assert(sizeof(Head) <= kHeapHead, "the header fits before a heap table");

size_t page_size() noexcept {
  static const size_t p = [] {
    const long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : size_t{4096};
  }();
  return p;
}

Head* head_of(const void* p) noexcept {
  return reinterpret_cast<Head*>(const_cast<char*>(static_cast<const char*>(p)) - kHeapHead);
}

char* range_of(void* p) noexcept { return static_cast<char*>(p) - page_size(); }

// x rounded up to a multiple of `to` (a power of two); false when that overflows.
bool round_up(size_t x, size_t to, size_t* out) noexcept {
  if (x > SIZE_MAX - (to - 1)) return false;
  *out = (x + to - 1) & ~(to - 1);
  return true;
}

// An inaccessible range of `bytes`, or null. Inaccessible memory is not charged as committed: a
// commit charges it (and so fails, as an allocation would, when the system cannot back it).
char* reserve_range(size_t bytes) noexcept {
  void* raw = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return raw == MAP_FAILED ? nullptr : static_cast<char*>(raw);
}

bool commit(char* at, size_t bytes) noexcept {
  return bytes == 0 || mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void* fail(int e) noexcept {
  errno = e;
  return nullptr;
}

void* grow_heap(void* p, size_t bytes) noexcept {
  // At least doubled, so that a table grown a little at a time is copied a few times only.
  if (p) bytes = std::max(bytes, std::min(kHeapUpTo, 2 * head_of(p)->capacity));
  size_t cap;
  if (!round_up(bytes, kHeapHead, &cap)) return fail(EOVERFLOW);
  char* block = static_cast<char*>(std::aligned_alloc(kHeapHead, kHeapHead + cap));
  if (!block) return fail(ENOMEM);
  char* t = block + kHeapHead;
  size_t old = 0;
  if (p) {
    old = head_of(p)->capacity;
    std::memcpy(t, p, old);
    std::free(static_cast<char*>(p) - kHeapHead);
  }
  std::memset(t + old, 0, cap - old);
  *head_of(t) = Head{kMagic, cap, 0};
  return t;
}

// A mapped table of at least `bytes` in a new reservation, holding what `p` held; `p` is
// released. Null (p as it was) when the range cannot be had.
void* move_to_new_range(void* p, size_t bytes) noexcept {
  const size_t page = page_size();
  size_t need;  // the range's bytes in use: the header page and the table
  if (bytes > SIZE_MAX - page || !round_up(bytes + page, kCommitStep, &need))
    return fail(EOVERFLOW);
  // Copied: a move takes the header along.
  const Head old = p ? *head_of(p) : Head{};
  const bool mapped = p && old.reserved;
  // The range in use now (mapped): header page and table, whole pages.
  const size_t in_use = mapped ? page + old.capacity : 0;
  // Generous headroom first (moving pages costs about as much as copying them from a few MiB
  // on), then less where the address space is short. A step over the round figure: a table
  // doubled to a power of two still fits with its header page.
  size_t reserved = 0;
  char* range = nullptr;
  for (const size_t factor : {kHeadroom, size_t{2}, size_t{1}}) {
    if (need > (SIZE_MAX - kCommitStep) / factor) continue;
    reserved = factor == 1 ? need : std::max(kMinReserve, need * factor) + kCommitStep;
    range = reserve_range(reserved);
    if (range) break;
  }
  if (!range) return fail(ENOMEM);
  // The new pages first: should they fail, nothing has moved yet.
  if (!commit(range + in_use, need - in_use)) {
    munmap(range, reserved);
    return fail(ENOMEM);
  }
  char* t = range + page;
  if (mapped) {
    char* from = range_of(p);
    bool moved = false;
#ifdef MREMAP_FIXED
    // The pages themselves go over to the new range (their page tables move, not their bytes).
    moved = mremap(from, in_use, in_use, MREMAP_MAYMOVE | MREMAP_FIXED, range) != MAP_FAILED;
#endif
    if (moved) {
      if (old.reserved > in_use) munmap(from + in_use, old.reserved - in_use);
    } else {
      std::memcpy(range, from, in_use);
      munmap(from, old.reserved);
    }
  } else if (p) {
    std::memcpy(t, p, old.capacity);
    std::free(static_cast<char*>(p) - kHeapHead);
  }
  *head_of(t) = Head{kMagic, need - page, reserved};
  return t;
}

}  // namespace

namespace {

// The range's bytes in use for a mapped table of `bytes` (its header page, whole steps); 0 when
// that overflows.
size_t range_need(size_t bytes) noexcept {
  const size_t page = page_size();
  size_t need;
  if (bytes > SIZE_MAX - page || !round_up(bytes + page, kCommitStep, &need)) return 0;
  return need;
}

// Commits the pages a mapped table gains within its reservation to reach `need` range bytes.
bool gain_in_place(void* p, size_t need) noexcept {
  Head* h = head_of(p);
  const size_t page = page_size();
  if (!commit(range_of(p) + page + h->capacity, need - page - h->capacity)) return false;
  h->capacity = need - page;
  return true;
}

}  // namespace

void* grow(void* p, size_t bytes) noexcept {
  if (p && head_of(p)->capacity >= bytes) return p;
  if (bytes <= kHeapUpTo && (!p || !head_of(p)->reserved)) return grow_heap(p, bytes);
  if (!p || !head_of(p)->reserved) return move_to_new_range(p, bytes);
  const size_t need = range_need(bytes);
  if (need == 0) return fail(EOVERFLOW);
  if (need > head_of(p)->reserved) return move_to_new_range(p, bytes);
  // Within the reservation: the table stays where it is and only gains pages.
  if (!gain_in_place(p, need)) return fail(ENOMEM);
  return p;
}

bool grow_in_place(void* p, size_t bytes) noexcept {
  if (!p) return false;
  if (head_of(p)->capacity >= bytes) return true;
  if (!head_of(p)->reserved) return false;
  const size_t need = range_need(bytes);
  return need != 0 && need <= head_of(p)->reserved && gain_in_place(p, need);
}

size_t capacity(const void* p) noexcept { return p ? head_of(p)->capacity : 0; }

void populate(void* p, size_t from, size_t to) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (!p || !head_of(p)->reserved) return;
  to = std::min(to, head_of(p)->capacity);
  if (from >= to) return;
  const uintptr_t mask = ~(uintptr_t{page_size()} - 1);
  const uintptr_t a = reinterpret_cast<uintptr_t>(static_cast<char*>(p) + from) & mask;
  const uintptr_t b = reinterpret_cast<uintptr_t>(static_cast<char*>(p) + to);
  const int saved = errno;
  madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);  // only a head start
  errno = saved;
#else
  (void)p;
  (void)from;
  (void)to;
#endif
}

void release(void* p) noexcept {
  if (!p) return;
  const Head* h = head_of(p);
  if (h->reserved)
    munmap(range_of(p), h->reserved);
  else
    std::free(static_cast<char*>(p) - kHeapHead);
}

}  // namespace qz::grow_table
