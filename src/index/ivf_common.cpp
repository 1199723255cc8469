/*
 * Implements the storage and search core of an inverted-file vector index: vectors are grouped
 * into lists by nearest centroid, and a search ranks the centroids and scans the closest lists.
 * InvLists keeps parallel columns per list (id, deleted flag, metadata, vector, code) plus where_,
 * a map from id to list and position, and each change has to keep both sides in step. Inserts pick
 * lists through Centroids, append the rows and then advance the id counter. Lists own their
 * metadata pointers, so code that moves entries between two InvLists must disown one side.
 * Deletion just flags an entry; copy_live_entries is what leaves flagged entries behind.
 */
#include "index/ivf_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "core/checked.hpp"
#include "core/per_thread.hpp"
#include "index/kmeans.hpp"
#include "schema/metadata_copy.hpp"
#include "schema/vector.h"

namespace qz::ivf {

// ---- centroids ----

void Centroids::assign(std::vector<float> rows) {
  // Everything that can allocate is built in locals before the members are replaced, so a throw
  // leaves the old centroids whole. The norms are taken from rows before it is moved away. rows
  // must hold nlist_ * dim_ floats.
  Blocked<float> b(dim_);
  b.reserve(nlist_);
  for (size_t c = 0; c < nlist_; ++c) b.push_back(rows.data() + c * dim_);
  PickNorms norms = pick_norms(rows.data(), nlist_, dim_);
  blocked_ = std::move(b);
  norms_ = std::move(norms);
  rows_ = std::move(rows);
}

void Centroids::nearest_rows(const float* rows, size_t n, uint32_t* out) const {
  // Larger batches try the routine that handles many rows at once. If it returns false, the loop
  // below answers the whole batch one row at a time, so out is filled either way.
  if (n >= kPickFewest) {
    std::vector<float> scratch(nearest_rows_scratch(blocked_));
    if (nearest_l2sq_rows(rows, n, blocked_, nlist_, rows_.data(), norms_, out, scratch.data()))
      return;
  }
  float* scratch = thread_scratch();
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(nearest(rows + i * dim_, scratch));
}

size_t Centroids::nearest(const float* v, float* scratch) const noexcept {
  return nearest_l2sq_blocked(v, blocked_, nlist_, false, scratch);
}

// The buffer belongs to the calling thread and is shared by all Centroids objects used on it. It
// grows but does not shrink, and a later call that grows it invalidates pointers handed out
// earlier.
float* Centroids::thread_scratch() const {
  std::vector<float>& buf = qz::PerThread<std::vector<float>>::ref();
  if (buf.size() < scratch_size()) buf.resize(scratch_size());
  return buf.data();
}

// Same scan as nearest, but with the routine's boolean argument set to true instead of false.
size_t Centroids::nearest_finite(const float* v, float* scratch) const noexcept {
  return nearest_l2sq_blocked(v, blocked_, nlist_, true, scratch);
}

// Fills out with the p closest centroid numbers, nearest first; p is cut to nlist_, and zero gives
// an empty result.
void Centroids::probes(const float* q, size_t p, std::vector<uint32_t>& out) const {
  if (p > nlist_) p = nlist_;
  out.assign(p, 0);
  if (p == 0) return;
  // Sized to the padded count because scoring works on whole blocks; the loop below reads just the
  // first nlist_ scores.
  std::vector<float> scores(blocked_.padded());
  l2sq_blocked(q, blocked_, scores.data());
  MaxHeap heap(p);
  for (size_t c = 0; c < nlist_; ++c) heap.push({scores[c], c, 0, 0});
  // The heap gives up its farthest item first, so writing from the back leaves the nearest
  // centroid at out[0].
  for (size_t i = heap.size(); i > 0; --i) out[i - 1] = static_cast<uint32_t>(heap.pop().id);
}

std::vector<float> kmeans(const float* data, size_t count, size_t dim, size_t nlist, size_t iters) {
  return kmeans(data, count, dim, nlist, iters, KmeansOptions{});
}

std::vector<float> kmeans(const float* data, size_t count, size_t dim, size_t nlist, size_t iters,
                          const KmeansOptions& opts) {
  size_t total;
  // A product that overflows size_t is reported like a failed allocation, instead of wrapping to a
  // small buffer that training would overrun.
  if (!checked_mul(nlist, dim, &total)) throw std::bad_alloc();
  std::vector<float> cent(total);
  qz::kmeans::Rules rules;
  rules.seeding =
      opts.strided_seeds ? qz::kmeans::Seeding::kSpread : qz::kmeans::Seeding::kFirstRows;
  rules.placement = opts.skip_unplaceable ? qz::kmeans::Placement::kFiniteOnly
                                          : qz::kmeans::Placement::kFromFirst;
  rules.rounds = iters;
  qz::kmeans::Scratch scratch;
  qz::kmeans::train(data, count, dim, nlist, rules, cent.data(), scratch);
  return cent;
}

// ---- inverted lists ----

InvLists::InvLists(size_t nlist, size_t dim, size_t code_bytes)
    : dim_(dim), code_bytes_(code_bytes) {
  lists_.reserve(nlist);
  for (size_t l = 0; l < nlist; ++l) {
    InvList il;
    il.vecs = Blocked<float>(dim);
    il.codes = Blocked<uint8_t>(code_bytes);
    lists_.push_back(std::move(il));
  }
}

InvLists::~InvLists() { release(); }

// The source is emptied explicitly so that its destructor finds no metadata to free, and its live
// count agrees with its empty lists.
InvLists::InvLists(InvLists&& o) noexcept
    : dim_(o.dim_),
      code_bytes_(o.code_bytes_),
      live_(o.live_),
      lists_(std::move(o.lists_)),
      where_(std::move(o.where_)) {
  o.lists_.clear();
  o.where_.clear();
  o.live_ = 0;
}

InvLists& InvLists::operator=(InvLists&& o) noexcept {
  if (this != &o) {
    // The metadata held here must be freed before lists_ is overwritten, since the lists store
    // bare pointers and would leak them.
    release();
    dim_ = o.dim_;
    code_bytes_ = o.code_bytes_;
    live_ = o.live_;
    lists_ = std::move(o.lists_);
    where_ = std::move(o.where_);
    o.lists_.clear();
    o.where_.clear();
    o.live_ = 0;
  }
  return *this;
}

void InvLists::release() noexcept {
  for (InvList& l : lists_)
    for (QZ_Metadata* m : l.meta) metadata_free(m);
  lists_.clear();
  where_.clear();
  live_ = 0;
}

// Finds deleted entries too, as they keep their place in where_. *out is left untouched when the
// id is unknown.
bool InvLists::find(size_t id, Loc* out) const noexcept {
  auto it = where_.find(id);
  if (it == where_.end()) return false;
  *out = it->second;
  return true;
}

namespace {

// Appends the entry's fields to list `il`; on failure the list is as before and this throws.
void push_entry(InvList& il, size_t id, const float* data, const uint8_t* code, bool deleted,
                QZ_Metadata* meta, size_t code_bytes) {
  const size_t n = il.size();
  try {
    il.ids.push_back(id);
    il.deleted.push_back(deleted ? 1 : 0);
    il.meta.push_back(meta);
    il.vecs.push_back(data);
    if (code_bytes) il.codes.push_back(code);
  } catch (...) {
    // The throw may come from any of the pushes, so some columns have grown and others have not.
    // Taking the minimum means resize can shrink but not grow, and so cannot allocate here.
    il.ids.resize(std::min(il.ids.size(), n));
    il.deleted.resize(std::min(il.deleted.size(), n));
    il.meta.resize(std::min(il.meta.size(), n));
    if (il.vecs.size() > n) il.vecs.erase(n);
    if (il.codes.size() > n) il.codes.erase(n);
    throw;
  }
  if (deleted) ++il.ndeleted;
}

// Removes entry `pos` (its metadata pointer is not released: the caller moved it on).
void drop_entry(InvList& il, size_t pos, size_t code_bytes) noexcept {
  // The flag has to be read before the erases below shift the next entry into this position.
  if (il.deleted[pos]) --il.ndeleted;
  il.ids.erase(il.ids.begin() + static_cast<std::ptrdiff_t>(pos));
  il.deleted.erase(il.deleted.begin() + static_cast<std::ptrdiff_t>(pos));
  il.meta.erase(il.meta.begin() + static_cast<std::ptrdiff_t>(pos));
  il.vecs.erase(pos);
  if (code_bytes) il.codes.erase(pos);
}

}  // namespace

// Takes ownership of meta on success; if this throws, the caller still owns it and must free it.
// The id must be new across all lists, not just in list l.
void InvLists::append(size_t l, size_t id, const float* data, const uint8_t* code, bool deleted,
                      QZ_Metadata* meta) {
  InvList& il = lists_[l];
  const Loc loc{static_cast<uint32_t>(l), static_cast<uint32_t>(il.size())};
  auto ins = where_.emplace(id, loc);       // may throw: nothing changed yet
  if (!ins.second) throw std::bad_alloc();  // callers check for new ids first
  try {
    push_entry(il, id, data, code, deleted, meta, code_bytes_);
  } catch (...) {
    where_.erase(ins.first);
    throw;
  }
  if (!deleted) ++live_;
}

// Adds n rows with ids first_id + i, live and without metadata. Work is ordered so that allocation
// comes first, then the id map with rollback, then the pushes. Each list_of value must be below
// the list count.
void InvLists::append_rows(const uint32_t* list_of, size_t first_id, const float* rows, size_t n,
                           EncodeFn encode, const void* ctx) {
  if (n == 0) return;
  const size_t nl = lists_.size();
  // Rows grouped by list, ascending within each (a counting sort): start[l]..start[l + 1].
  std::vector<size_t> start(nl + 1, 0);
  // Counts go one slot to the right so the running sum turns them into start offsets. With three
  // lists and list_of = {2, 0, 2}, start becomes {0, 1, 0, 2}, then {0, 1, 1, 3}, and order ends
  // as {1, 0, 2}.
  for (size_t i = 0; i < n; ++i) ++start[list_of[i] + 1];
  for (size_t l = 0; l < nl; ++l) start[l + 1] += start[l];
  std::vector<uint32_t> order(n);
  {
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) order[fill[list_of[i]]++] = static_cast<uint32_t>(i);
  }
  std::vector<uint8_t> code(encode ? code_bytes_ : 0);
  // Capacity only: a throw here leaves every entry as it was.
  for (size_t l = 0; l < nl; ++l) {
    const size_t add = start[l + 1] - start[l];
    if (add == 0) continue;
    InvList& il = lists_[l];
    const size_t to = il.size() + add;
    il.ids.reserve(to);
    il.deleted.reserve(to);
    il.meta.reserve(to);
    il.vecs.reserve(to);
    if (code_bytes_) il.codes.reserve(to);
  }
  where_.reserve(where_.size() + n);
  size_t placed = 0;  // locator entries made, in `order`
  try {
    for (size_t l = 0; l < nl; ++l) {
      const size_t base = lists_[l].size();
      for (size_t k = start[l]; k < start[l + 1]; ++k, ++placed) {
        // k - start[l] is the row's rank within its list, added to the list's present size. If
        // list 2 holds 5 entries and start[2] is 1, k = 1 and k = 2 get positions 5 and 6.
        const Loc loc{static_cast<uint32_t>(l), static_cast<uint32_t>(base + k - start[l])};
        if (!where_.emplace(first_id + order[k], loc).second) throw std::bad_alloc();
      }
    }
  } catch (...) {
    // placed is raised only after a successful emplace, so a row that met an existing id is not
    // counted and the older entry's location is not erased.
    for (size_t k = 0; k < placed; ++k) where_.erase(first_id + order[k]);
    throw;
  }
  // Every push below fits the room made above, so none allocates.
  for (size_t l = 0; l < nl; ++l) {
    InvList& il = lists_[l];
    for (size_t k = start[l]; k < start[l + 1]; ++k) {
      const float* row = rows + size_t{order[k]} * dim_;
      if (encode) encode(ctx, row, code.data());
      il.ids.push_back(first_id + order[k]);
      il.deleted.push_back(0);
      il.meta.push_back(nullptr);
      il.vecs.push_back(row);
      if (code_bytes_) il.codes.push_back(code.data());
    }
  }
  live_ += n;
}

// The entry keeps its slot, so the positions of others stay valid. A second call for the same
// entry returns false and leaves both counters alone.
bool InvLists::mark_deleted(const Loc& at) noexcept {
  InvList& il = lists_[at.list];
  if (il.deleted[at.pos]) return false;
  il.deleted[at.pos] = 1;
  ++il.ndeleted;
  --live_;
  return true;
}

// Replaces an entry's vector and code and puts it in list to, keeping its id, deleted flag and
// metadata. live_ needs no change, because the flag travels with the entry and the two helpers
// adjust each list's ndeleted.
void InvLists::move_to(const Loc& at, size_t to, const float* data, const uint8_t* code) {
  InvList& src = lists_[at.list];
  if (to == at.list) {
    src.vecs.set(at.pos, data);
    if (code_bytes_) src.codes.set(at.pos, code);
    return;
  }
  InvList& dst = lists_[to];
  const size_t id = src.ids[at.pos];
  // Pushing to the target comes first because it can throw; until it succeeds the source list and
  // where_ are untouched. For a moment both lists hold the same metadata pointer, and drop_entry
  // then removes the old one without freeing it.
  push_entry(dst, id, data, code, src.deleted[at.pos] != 0, src.meta[at.pos], code_bytes_);
  drop_entry(src, at.pos, code_bytes_);
  // Erasing closed the gap, so later entries moved down by one. Taking position 1 out of ids {7,
  // 8, 9, 10} leaves 9 at position 1 and 10 at position 2, and where_ must say so.
  for (size_t p = at.pos; p < src.size(); ++p)
    where_[src.ids[p]] = Loc{at.list, static_cast<uint32_t>(p)};  // existing keys: no insert
  where_[id] = Loc{static_cast<uint32_t>(to), static_cast<uint32_t>(dst.size() - 1)};
}

// The map has no useful order of its own, so locations are sorted by id, giving callers a
// repeatable ascending walk. Deleted entries are included, and the result goes stale once entries
// move.
std::vector<Loc> InvLists::by_id() const {
  std::vector<std::pair<size_t, Loc>> all;
  all.reserve(where_.size());
  for (const auto& [id, loc] : where_) all.emplace_back(id, loc);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Loc> out;
  out.reserve(all.size());
  for (const auto& e : all) out.push_back(e.second);
  return out;
}

void InvLists::add_list() {
  InvList il;
  il.vecs = Blocked<float>(dim_);
  il.codes = Blocked<uint8_t>(code_bytes_);
  lists_.push_back(std::move(il));
}

// Used when another InvLists holds the same pointers: clearing them here keeps release from
// freeing metadata the other side owns.
void InvLists::disown_metadata() noexcept {
  for (InvList& l : lists_)
    for (QZ_Metadata*& m : l.meta) m = nullptr;
}

size_t InvLists::memory_bytes() const noexcept {
  size_t b = 0;
  for (const InvList& l : lists_)
    b += l.vecs.bytes() + l.codes.bytes() + l.ids.capacity() * sizeof(size_t) +
         l.deleted.capacity() + l.meta.capacity() * sizeof(void*);
  // The map's share is an estimate: key, location and two pointers per entry. Metadata contents
  // are not counted, just the pointer slots.
  return b + where_.size() * (sizeof(size_t) + sizeof(Loc) + 2 * sizeof(void*));
}

// ---- sections ----

bool write_lists(Writer& w, const InvLists& lists, bool with_codes) {
  const size_t dim = lists.dim(), cb = with_codes ? lists.code_bytes() : 0;
  std::vector<float> row(dim);
  std::vector<uint8_t> code(cb);
  for (size_t l = 0; l < lists.nlist(); ++l) {
    const InvList& il = lists.list(l);
    if (il.size() > UINT32_MAX) return false;
    w.u32(static_cast<uint32_t>(il.size()));
    for (size_t p = il.size(); p-- > 0;) {  // newest first
      if (il.ids[p] > UINT32_MAX) return false;
      w.u32(static_cast<uint32_t>(il.ids[p]));
      w.u32(il.deleted[p] ? 1u : 0u);
      il.vecs.get(p, row.data());
      w.floats(row.data(), dim);
      if (cb) {
        il.codes.get(p, code.data());
        w.bytes(code.data(), cb);
      }
      write_metadata_pairs(w, il.meta[p]);
    }
    if (!w.ok()) return false;
  }
  return w.ok();
}

bool read_floats_growing(Reader& r, size_t n, std::vector<float>& out) {
  out.clear();
  if (!r.count(n, sizeof(float))) return false;
  // Memory grows by at most 65536 floats ahead of what has been read, so input that ends early
  // fails before the full size is allocated. For n = 100000 the steps are 65536 and 34464.
  constexpr size_t kChunk = 1 << 16;
  for (size_t done = 0; done < n;) {
    size_t m = std::min(kChunk, n - done);
    out.resize(done + m);
    if (!r.floats(out.data() + done, m)) return false;
    done += m;
  }
  return true;
}

namespace {

// An entry read from the section but not yet in a list; until it is appended, its metadata has to
// be freed by release_pending. offset counts entries, so it is multiplied by dim for floats and by
// the code width for codes.
struct PendingEntry {
  size_t id;
  bool deleted;
  size_t offset;  // into the floats and codes buffers
  QZ_Metadata* meta;
};

}  // namespace

// out must arrive without lists, because add_list appends at the end while append addresses list
// l. On failure, lists and entries loaded so far remain in out, which owns their metadata.
bool read_lists(Reader& r, InvLists& out, size_t nlist, size_t next_id, bool with_codes) {
  const size_t dim = out.dim(), cb = with_codes ? out.code_bytes() : 0;
  const size_t stored_cb = out.code_bytes();  // the lists' width; zeroed when not in the section
  // Smallest possible entry: id, flag, floats, code, pair count.
  size_t min_entry;
  // The 12 is three 32-bit fields: id, flag and pair count. With dim 4 and no codes the minimum is
  // 16 + 12 = 28 bytes.
  if (!checked_mul(dim, sizeof(float), &min_entry) || !checked_add(min_entry, cb + 12, &min_entry))
    return false;
  const std::vector<uint8_t> zero_code(stored_cb);
  std::vector<PendingEntry> pending;
  std::vector<float> floats;
  std::vector<uint8_t> codes;
  auto release_pending = [&] {
    for (PendingEntry& e : pending) metadata_free(e.meta);
    pending.clear();
  };
  for (size_t l = 0; l < nlist; ++l) {
    uint32_t n;
    // The entry count is checked against the smallest entry size before any entry is read, so an
    // impossible count is refused early.
    if (!r.u32(n) || !r.count(n, min_entry)) return false;
    out.add_list();
    pending.clear();
    floats.clear();
    codes.clear();
    for (uint32_t j = 0; j < n; ++j) {
      uint32_t id, del;
      if (!r.u32(id) || !r.u32(del) || id >= next_id) {
        release_pending();
        return false;
      }
      const size_t off = pending.size();
      try {
        floats.resize((off + 1) * dim);
        codes.resize((off + 1) * cb);
        // The entry is queued with null metadata before its contents are read, so nothing can
        // throw between receiving the metadata and having a place to record it.
        pending.push_back({id, del != 0, off, nullptr});
      } catch (...) {
        release_pending();
        throw;
      }
      QZ_Metadata* meta = nullptr;
      bool ok = r.floats(floats.data() + off * dim, dim) &&
                (cb == 0 || r.bytes(codes.data() + off * cb, cb));
      ok = ok && read_metadata_pairs(r, &meta);
      // Stored before ok is tested, so whatever the reader handed back is freed by release_pending
      // on failure too.
      pending.back().meta = meta;
      if (!ok) {
        release_pending();
        return false;
      }
    }
    // The section lists entries newest first; storage keeps them oldest first.
    for (size_t j = pending.size(); j-- > 0;) {
      // Since each pass pops the back, e is the last pending entry. A failure at any point
      // therefore frees exactly those not yet handed to the lists.
      PendingEntry& e = pending[j];
      // Catches an id repeated in this list or in an earlier one, which append would otherwise
      // report by throwing.
      if (out.contains(e.id)) {
        release_pending();
        return false;
      }
      try {
        out.append(l, e.id, floats.data() + e.offset * dim,
                   cb ? codes.data() + e.offset * cb : zero_code.data(), e.deleted, e.meta);
      } catch (...) {
        release_pending();
        throw;
      }
      e.meta = nullptr;  // owned by the lists now
      pending.pop_back();
    }
  }
  return true;
}

// ---- compaction ----

QZ_Metadata* copy_metadata_list(const QZ_Metadata* list) {
  QZ_Metadata* out = nullptr;
  if (!copy_metadata_in_order(list, &out)) throw std::bad_alloc();
  return out;
}

// New rows take ids from next_id upward. The counters move only after append_rows succeeds, so a
// throw leaves the index as it was and the same ids are used next time.
void insert_rows(IvfCore& c, const float* rows, size_t n, EncodeFn encode, const void* ctx) {
  if (n == 0) return;
  std::vector<uint32_t> list_of(n);
  c.centroids.nearest_rows(rows, n, list_of.data());
  c.lists.append_rows(list_of.data(), c.next_id, rows, n, encode, ctx);
  c.next_id += n;
  c.total_count += n;
}

int insert_rows_guarded(IvfCore& c, const float* rows, size_t n, size_t dimension, size_t* taken,
                        EncodeFn encode, const void* ctx) noexcept {
  if (taken) *taken = 0;
  if (!rows || !taken || dimension != c.dim || !c.trained || c.params.nlist == 0) return -1;
  // Ids must stay below kIdsSpent. If 3 remain and n is 5, the first 3 rows are stored, *taken
  // becomes 3 and the result is -1; a caller has to read *taken to tell this from a call that
  // stored nothing.
  const size_t room = c.next_id < kIdsSpent ? kIdsSpent - c.next_id : 0;
  const size_t m = n < room ? n : room;
  try {
    insert_rows(c, rows, m, encode, ctx);
  } catch (...) {
    return -1;
  }
  *taken = m;
  return m == n ? 0 : -1;
}

// dst must be empty and have the same dimension, list count and code width. Entries stay in their
// lists in the same relative order, and metadata is copied so each index owns its own.
void copy_live_entries(const IvfCore& src, IvfCore& dst) {
  dst.centroids = src.centroids;
  dst.trained = src.trained;
  std::unordered_map<size_t, size_t> renumber;
  size_t n = 0;
  // Live ids are renumbered from zero in ascending order, closing the gaps. With ids 2, 5 and 9
  // where 5 is deleted, 2 becomes 0 and 9 becomes 1.
  for (const Loc& at : src.lists.by_id())
    if (!src.lists.list(at.list).deleted[at.pos])
      renumber.emplace(src.lists.list(at.list).ids[at.pos], n++);
  std::vector<float> row(src.dim);
  std::vector<uint8_t> code(src.lists.code_bytes());
  for (size_t l = 0; l < src.lists.nlist(); ++l) {
    const InvList& il = src.lists.list(l);
    for (size_t p = 0; p < il.size(); ++p) {
      if (il.deleted[p]) continue;
      il.vecs.get(p, row.data());
      if (!code.empty()) il.codes.get(p, code.data());
      QZ_Metadata* meta = copy_metadata_list(il.meta[p]);
      try {
        dst.lists.append(l, renumber.at(il.ids[p]), row.data(), code.data(), false, meta);
      } catch (...) {
        // append did not take ownership when it threw, so the copy is still ours to free.
        metadata_free(meta);
        throw;
      }
    }
  }
  dst.next_id = n;
  dst.total_count = n;
}

// ---- core and searches ----

IvfCore::IvfCore(size_t dimension, const IvfParams& p, size_t code_bytes, bool with_lists)
    : dim(dimension),
      params(p),
      centroids(p.nlist, dimension),
      lists(with_lists ? p.nlist : 0, dimension, code_bytes) {
  if (params.nprobe > params.nlist) params.nprobe = params.nlist;
}

// scratch must hold dim floats; the stored vector is unpacked there before being copied into the
// result.
QZ_Vector* IvfCore::hit_vector(const Loc& at, float* scratch) const noexcept {
  entry_floats(at, scratch);
  return copy_hit_vector(dim, scratch, lists.list(at.list).meta[at.pos]);
}

// Returns the number of hits, or -1 for bad arguments or an untrained index. Only the probed lists
// are scored, so a close vector in another list is not found.
int knn_exact(const IvfCore& c, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
              QZ_DistanceType type, const index_detail::RowFilter& rf, size_t nprobe) {
  if (!results || k == 0 || !c.trained || !c.query_ok(query)) return -1;
  const size_t p = c.probe_count(nprobe);
  if (c.params.nlist == 0 || p == 0) return 0;
  const float* q = query->data;
  SearchScratch s;
  c.centroids.probes(q, p, s.probes);
  s.row.resize(c.dim);
  MaxHeap heap(k, c.lists.live());
  visit_lists(
      c, s, type, rf, [&](const InvList& il, float* out) { score_blocked(type, q, il.vecs, out); },
      [&](float d, uint32_t l, uint32_t pos) {
        // The heap keeps list and position with each distance, so result vectors are built just
        // for the final hits and not for each candidate.
        if (heap.admits(d)) heap.push({d, c.lists.list(l).ids[pos], l, pos});
        return true;
      });
  const size_t m = heap.size();
  // Items come out farthest first, so results are filled from the end and finish nearest first.
  for (size_t i = m; i-- > 0;) {
    HeapItem it = heap.pop();
    fill_hit(results[i], c.hit_vector({it.list, it.pos}, s.row.data()), it.dist, it.id);
  }
  return static_cast<int>(m);
}

// Hits are stored in the order the lists are visited, not sorted by distance. When more than
// max_results entries qualify, the caller gets the first ones met.
int range_exact(const IvfCore& c, const QZ_Vector* query, float radius, QZ_SearchResult* results,
                size_t max_results, QZ_DistanceType type, const index_detail::RowFilter& rf,
                size_t nprobe) {
  if (!results || max_results == 0 || radius < 0.0f || !c.trained || !c.query_ok(query)) return -1;
  const size_t p = c.probe_count(nprobe);
  if (c.params.nlist == 0 || p == 0) return 0;
  const float* q = query->data;
  SearchScratch s;
  c.centroids.probes(q, p, s.probes);
  s.row.resize(c.dim);
  size_t n = 0;
  visit_lists(
      c, s, type, rf, [&](const InvList& il, float* out) { score_blocked(type, q, il.vecs, out); },
      [&](float d, uint32_t l, uint32_t pos) {
        // Written as a negated test so that a NaN distance is skipped as well.
        if (!(d <= radius)) return true;
        fill_hit(results[n], c.hit_vector({l, pos}, s.row.data()), d, c.lists.list(l).ids[pos]);
        // Returning false ends the visit, which happens as soon as the last result slot is filled.
        return ++n < max_results;
      });
  return static_cast<int>(n);
}

void select_smallest(std::vector<HeapItem>& cand, size_t m) {
  select_smallest(cand.data(), cand.size(), m);
}

void select_smallest(HeapItem* cand, size_t n, size_t m) {
  select_smallest_by(cand, n, m, [](const HeapItem& h) { return h.dist; });
}

std::vector<float> unit_copy(const float* data, size_t count, size_t dim) {
  std::vector<float> copy(data, data + count * dim);
  for (size_t i = 0; i < count; ++i) {
    float* v = copy.data() + i * dim;
    float ss = 0.0f;
    for (size_t d = 0; d < dim; ++d) ss += v[d] * v[d];
    // Rows with a zero or NaN sum are copied unscaled, avoiding a division by zero. A row (3, 4)
    // has sum 25 and factor 0.2, giving (0.6, 0.8).
    if (!(ss > 0.0f)) continue;
    const float s = 1.0f / std::sqrt(ss);
    for (size_t d = 0; d < dim; ++d) v[d] *= s;
  }
  return copy;
}

// Rebuilds the lists against the current centroids, keeping ids, deleted flags and metadata.
// Without an encoder the stored codes are carried over. Walking in id order leaves each new list
// in ascending id order.
void replace_entries(IvfCore& c, EncodeFn encode, const void* ctx) {
  const size_t dim = c.dim, cb = c.lists.code_bytes();
  InvLists fresh(c.params.nlist, dim, cb);
  const std::vector<Loc> order = c.lists.by_id();
  std::vector<float> row(dim), scratch(c.centroids.scratch_size());
  std::vector<uint8_t> code(cb);
  try {
    for (const Loc& at : order) {
      const InvList& il = c.lists.list(at.list);
      il.vecs.get(at.pos, row.data());
      const size_t l = c.centroids.nearest(row.data(), scratch.data());
      if (cb) {
        if (encode)
          encode(ctx, row.data(), code.data());
        else
          il.codes.get(at.pos, code.data());
      }
      fresh.append(l, il.ids[at.pos], row.data(), code.data(), il.deleted[at.pos] != 0,
                   il.meta[at.pos]);
    }
  } catch (...) {
    // fresh is destroyed as the exception leaves, and would otherwise free metadata that c.lists
    // still uses.
    fresh.disown_metadata();  // still owned by the old lists
    throw;
  }
  // Must come before the assignment, which releases the old lists and would free the metadata now
  // held by fresh.
  c.lists.disown_metadata();
  c.lists = std::move(fresh);
}

// Returns -1 both for an unknown id and for one already deleted. total_count and next_id do not
// change.
int delete_entry(IvfCore& c, size_t id) noexcept {
  Loc at;
  if (!c.lists.find(id, &at)) return -1;
  return c.lists.mark_deleted(at) ? 0 : -1;
}

// *at is also filled in when the id exists but is deleted, so callers must go by the return value.
bool find_live(const IvfCore& c, size_t id, Loc* at) noexcept {
  return c.lists.find(id, at) && !c.lists.list(at->list).deleted[at->pos];
}

// Picks the list nearest to the new vector, or keeps the present one when there are no trained
// centroids. Scratch is allocated before anything changes, so a throw there leaves the entry
// intact.
void update_entry(IvfCore& c, const Loc& at, const float* data, const uint8_t* code) {
  size_t to = at.list;
  if (c.trained && c.params.nlist > 0) {
    std::vector<float> scratch(c.centroids.scratch_size());
    to = c.centroids.nearest(data, scratch.data());
  }
  c.lists.move_to(at, to, data, code);
}

QZ_Vector* copy_live_entry(const IvfCore& c, size_t id) noexcept {
  Loc at;
  if (!find_live(c, id, &at)) return nullptr;
  std::vector<float> row;
  // The function is noexcept, so a failed allocation has to be caught here; it gives null, the
  // same answer as an unknown or deleted id.
  try {
    row.resize(c.dim);
  } catch (...) {
    return nullptr;
  }
  return c.hit_vector(at, row.data());
}

// Calls fn in ascending id order, with null metadata for entries that have none. Locations are
// collected up front, so fn must not add, move or remove entries.
void for_each_live_metadata(const IvfCore& c, void (*fn)(void*, size_t, const QZ_Metadata*),
                            void* ctx) {
  for (const Loc& at : c.lists.by_id()) {
    const InvList& il = c.lists.list(at.list);
    if (!il.deleted[at.pos]) fn(ctx, il.ids[at.pos], il.meta[at.pos]);
  }
}

}  // namespace qz::ivf
