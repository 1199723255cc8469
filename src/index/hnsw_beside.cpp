// A planned insert committed while searches go on: the new node's lists and copies of the lists
// that link back to it are written beside the searches, the copies marked and published with
// the node, and written into place once no search can hold the older view (hnsw_index.hpp).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "core/checked.hpp"
#include "core/spin.hpp"
#include "index/hnsw_index.hpp"
#include "schema/soa_storage.hpp"

namespace qz::hnsw {

namespace {

inline void store_count(int32_t* lst, int32_t w) noexcept {
  std::atomic_ref<int32_t>(*lst).store(w, std::memory_order_release);
}

inline uint64_t key_of(uint32_t node, size_t l) noexcept { return uint64_t{node} << 8 | l; }

}  // namespace

Index::Reading::Reading(const Index& ix) noexcept : ix_(ix) {
  // Registered in the parity of an epoch that did not move meanwhile: a commit that waits for
  // that parity's counter then waits for this search too.
  for (;;) {
    epoch_ = ix.epoch_.load();
    ix.readers_[epoch_ & 1].n.fetch_add(1);
    if (ix.epoch_.load() == epoch_) break;
    ix.readers_[epoch_ & 1].n.fetch_sub(1);
  }
  const uint64_t v = ix.snap_.load(std::memory_order_acquire);
  count = static_cast<size_t>(v & UINT32_MAX);
  entry = (v >> 32) == UINT32_MAX ? kNoEntry : static_cast<size_t>(v >> 32);
}

Index::Reading::~Reading() { ix_.readers_[epoch_ & 1].n.fetch_sub(1, std::memory_order_release); }

void Index::publish() noexcept {
  norms_held_.store(norms_ok_ && norm_.size() == count_, std::memory_order_release);
  const uint64_t e = entry_ == kNoEntry ? UINT32_MAX : static_cast<uint64_t>(entry_);
  snap_.store(e << 32 | static_cast<uint64_t>(count_), std::memory_order_release);
}

void Index::wait_for_readers(uint64_t parity) const noexcept {
  // Searches take tens of microseconds: spin about that long, then give the core away. The
  // loads are sequentially consistent with the epoch's store before them, as the search's check
  // of the epoch is with its registration: one of the two sees the other.
  for (unsigned i = 0; readers_[parity & 1].n.load() != 0; ++i) {
    if (i < 4096)
      qz::spin_pause();
    else
      std::this_thread::yield();
  }
}

const int32_t* Index::shadowed(uint32_t node, size_t l, int32_t w, size_t view,
                               size_t* cnt) const noexcept {
  if (view >= shadows_.from) {
    const uint64_t key = key_of(node, l);
    const size_t stride = 1 + 2 * s_.M;
    for (size_t i = 0; i < shadows_.n; ++i) {
      if (shadows_.keys[i] != key) continue;
      const int32_t* copy = &shadows_.lists[i * stride];
      *cnt = static_cast<size_t>(copy[0]);
      return copy + 1;
    }
  }
  *cnt = static_cast<size_t>(w & ~kShadowed);
  return list(node, l) + 1;
}

bool Index::beside_allowed(const InsertPlan& p) const noexcept {
  // Quantized codes and row numbers are read by searches without a view, and a repair changes
  // lists in place.
  return p.version == version_ && !code_bytes_ && rows_follow_nodes_ && reverse_held_ &&
         unrepaired() == 0 && count_ < kMaxNodes && store_->count == count_;
}

bool Index::commit_fits_beside(const InsertPlan& p) const noexcept {
  // Searches read the node tables and the row store through pointers they took before the
  // commit: nothing may grow (and so maybe move).
  if (!beside_allowed(p) || store_->count >= store_->capacity) return false;
  if (shadows_.keys.size() < p.ids.size()) return false;  // room_beside
  const size_t n = count_ + 1;
  if (named_by0_.room() < n) return false;
  // The cosine norm table is not among them: at its room it is given up, not grown.
  if (level_.capacity() < n || deleted_.capacity() < n || has_code_.capacity() < n ||
      upper_off_.capacity() < n || links0_.capacity() < n * stride0_)
    return false;
  return p.level == 0 || upper_.size() + p.level * blockU() <= upper_.capacity();
}

void Index::grow_beside(const InsertPlan& p) noexcept {
  // Searches read none of the capacities written here, nor a table's address, which stays.
  // ensure_room takes room in level_ and links0_ for room everywhere: they grow last, once every
  // other table has its room, or a commit would find a table short without growing it.
  const int saved = errno;
  const size_t n = count_ + 1;
  const size_t cap = room_for(n);
  size_t bytes;
  if ((level_.capacity() < n || links0_.capacity() < n * stride0_) &&
      checked_mul(cap, stride0_, &bytes)) {
    bool room = true;
    try {
      named_by0_.reserve_nodes(cap);  // the writer's own: it may move
    } catch (...) {
      room = false;
    }
    room = room && deleted_.reserve_in_place(cap) && has_code_.reserve_in_place(cap) &&
           upper_off_.reserve_in_place(cap) && (!norms_ok_ || norm_.reserve_in_place(cap)) &&
           links0_.reserve_in_place(bytes) && level_.reserve_in_place(cap);
    (void)room;
  }
  const size_t up = upper_.size() + p.level * blockU();
  if (p.level > 0 && up > upper_.capacity())
    (void)upper_.reserve_in_place(std::max(up, 2 * upper_.capacity()));
  if (store_->count >= store_->capacity && store_->capacity <= SIZE_MAX / 2)
    (void)qz::soa::reserve_rows_in_place(store_, store_->capacity * 2);
  errno = saved;
}

void Index::room_beside(size_t lists) {
  // The last commit's copies may still be read by searches that met its marks: they registered
  // in the epoch before the one it left.
  wait_for_readers(epoch_.load(std::memory_order_relaxed) + 1);
  shadows_.n = 0;
  if (shadows_.keys.size() < lists) {
    shadows_.keys.resize(lists);
    shadows_.lists.resize(lists * (1 + 2 * s_.M));
  }
}

int32_t* Index::shadow_of(uint32_t node, size_t l) noexcept {
  const size_t stride = 1 + 2 * s_.M;
  const size_t i = shadows_.n++;
  shadows_.keys[i] = key_of(node, l);
  int32_t* copy = &shadows_.lists[i * stride];
  const int32_t* lst = list(node, l);
  std::copy(lst, lst + 1 + slots(l), copy);
  return copy;
}

void Index::link_beside(uint32_t n, const InsertPlan& p) {
  // link_planned's links, the back links made on copies in the room made with the plan
  // (room_beside). Searches that met the last commit's marks are done by now.
  wait_for_readers(epoch_.load(std::memory_order_relaxed) + 1);
  shadows_.n = 0;
  shadows_.from = count_;  // the views that hold node n
  try {
    link_planned(n, p, true);
  } catch (...) {
    shadows_.n = 0;  // no list was marked: searches see none of it
    throw;
  }
  const size_t stride = 1 + 2 * s_.M;
  for (size_t i = 0; i < shadows_.n; ++i) {
    int32_t* lst = list(static_cast<uint32_t>(shadows_.keys[i] >> 8), shadows_.keys[i] & 0xFF);
    store_count(lst, lst[0] | kShadowed);
  }
  // The new view, then the epoch: a search that registers in the new epoch holds the new view.
  publish();
  const uint64_t e = epoch_.load(std::memory_order_relaxed);
  epoch_.store(e + 1);
  wait_for_readers(e);
  for (size_t i = 0; i < shadows_.n; ++i) {
    const uint64_t key = shadows_.keys[i];
    const size_t l = key & 0xFF;
    int32_t* lst = list(static_cast<uint32_t>(key >> 8), l);
    const int32_t* copy = &shadows_.lists[i * stride];
    std::copy(copy + 1, copy + 1 + slots(l), lst + 1);
    store_count(lst, copy[0]);
  }
  // Searches that met a mark before it was cleared may still read the copies: the next commit
  // waits for this epoch's parity before it writes new ones.
  epoch_.store(e + 2);
}

}  // namespace qz::hnsw
