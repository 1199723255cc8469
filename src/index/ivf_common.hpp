// Machinery shared by the inverted-file indexes (IVF-Flat, IVF-SQ8, and the later IVF kinds):
// lane-blocked row storage with bit-exact batch scoring, k-means over coarse centroids, probe
// selection, the candidate heap whose tie rules fix which candidates survive, inverted lists
// with an id locator, hit copies, and the list part of the index sections.
//
// Nothing here locks or prints. Searches keep every scratch buffer to the call.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/io.hpp"
#include "core/types.h"
#include "index/hits.hpp"
#include "index/row_filter.hpp"
#include "math/topk.hpp"

namespace qz::ivf {

// Rows per block: one SIMD lane per row, so every row's sum runs in dimension order.
inline constexpr size_t kLanes = 16;

// Rows of `width` elements in blocks of kLanes: element (row r, column c) lives at
// (r / kLanes) * width * kLanes + c * kLanes + r % kLanes. Scoring a block reads one contiguous
// run per column, which is what lets a batch kernel keep per-row summation order without
// transposes. Padding lanes of the last block are zero.
template <class T>
class Blocked {
 public:
  Blocked() = default;
  explicit Blocked(size_t width) : width_(width) {}

  size_t size() const noexcept { return n_; }
  size_t width() const noexcept { return width_; }
  size_t blocks() const noexcept { return (n_ + kLanes - 1) / kLanes; }
  // Rows covered by whole blocks (what a batch kernel writes).
  size_t padded() const noexcept { return blocks() * kLanes; }
  const T* block(size_t b) const noexcept { return buf_.data() + b * width_ * kLanes; }

  void reserve(size_t n) { buf_.reserve(((n + kLanes - 1) / kLanes) * kLanes * width_); }
  // Appends one row (strong guarantee: on bad_alloc nothing changed).
  void push_back(const T* row) {
    if (n_ % kLanes == 0) buf_.resize(buf_.size() + width_ * kLanes, T{});
    ++n_;
    set(n_ - 1, row);
  }
  void get(size_t r, T* out) const noexcept {
    const T* p = at(r);
    for (size_t c = 0; c < width_; ++c) out[c] = p[c * kLanes];
  }
  T elem(size_t r, size_t c) const noexcept { return at(r)[c * kLanes]; }
  void set(size_t r, const T* row) noexcept {
    T* p = at(r);
    for (size_t c = 0; c < width_; ++c) p[c * kLanes] = row[c];
  }
  // Removes row r, shifting later rows down by one (order kept).
  void erase(size_t r) noexcept {
    for (size_t i = r; i + 1 < n_; ++i) move_row(i + 1, i);
    zero_row(n_ - 1);
    --n_;
    if (n_ % kLanes == 0) buf_.resize(blocks() * width_ * kLanes);
  }
  void clear() noexcept {
    buf_.clear();
    n_ = 0;
  }
  size_t bytes() const noexcept { return buf_.capacity() * sizeof(T); }

 private:
  T* at(size_t r) noexcept { return buf_.data() + (r / kLanes) * width_ * kLanes + r % kLanes; }
  const T* at(size_t r) const noexcept {
    return buf_.data() + (r / kLanes) * width_ * kLanes + r % kLanes;
  }
  void move_row(size_t from, size_t to) noexcept {
    const T* s = at(from);
    T* d = at(to);
    for (size_t c = 0; c < width_; ++c) d[c * kLanes] = s[c * kLanes];
  }
  void zero_row(size_t r) noexcept {
    T* p = at(r);
    for (size_t c = 0; c < width_; ++c) p[c * kLanes] = T{};
  }

  size_t width_ = 0;
  size_t n_ = 0;
  std::vector<T> buf_;
};

// ---- batch kernels over blocked rows (ivf_kernels.cpp) ----

// out[i] == kernels::ordered(type, q, row i) bit for bit, for every row; `out` holds
// rows.padded() floats (padding lanes get unspecified values).
void score_blocked(QZ_DistanceType type, const float* q, const Blocked<float>& rows,
                   float* out) noexcept;
// Sum over dimensions, in order, of (q - row)^2, single precision, no square root: the score
// that places vectors in lists. Same output shape as score_blocked.
void l2sq_blocked(const float* q, const Blocked<float>& rows, float* out) noexcept;
// The row i < n (n <= rows.size()) of the least squared sum, as a scan of l2sq_blocked's output
// in row order chooses it: from row 0, a row replaces the choice when its sum is strictly below
// (so the lowest number wins a tie, and NaN never wins). With finite_only the scan starts from
// +infinity and SIZE_MAX instead, so a row counts only when strictly below +infinity. `scratch`
// holds rows.padded() floats.
size_t nearest_l2sq_blocked(const float* q, const Blocked<float>& rows, size_t n, bool finite_only,
                            float* scratch) noexcept;

// What the batch pick needs of the centroids besides their blocks: each one's squared norm
// (summed in double, rounded once; zero for the padding lanes of the last block), the largest
// norm rounded up, and whether every component is finite with magnitude at most 2^40.
struct PickNorms {
  std::vector<float> sq;
  double max = 0.0;
  bool bounded = false;
};
// The norms of nlist row-major centroids of dim floats. Throws std::bad_alloc.
PickNorms pick_norms(const float* cent_rows, size_t nlist, size_t dim);
// Below this many rows a tile (which costs about six one-row scans, whatever it holds) is not
// worth it: such batches, and such a tail of a batch, are picked row by row.
inline constexpr size_t kPickFewest = 6;
// Floats of scratch nearest_l2sq_rows needs for these centroids.
size_t nearest_rows_scratch(const Blocked<float>& cents) noexcept;
// For each of n row-major rows, out[i] = nearest_l2sq_blocked(row i, cents, nlist, false), bit
// for bit the same choice, found in tiles of rows scored together: a bound on the rounding of a
// dot-product stand-in for the distance rules out every centroid but the few whose ordered sums
// could still be least, and those sums decide. `cent_rows` are the centroids row-major, `norms`
// from pick_norms. False, with nothing written, when this processor has no such path or the
// centroids are not bounded: the caller then picks row by row.
bool nearest_l2sq_rows(const float* rows, size_t n, const Blocked<float>& cents, size_t nlist,
                       const float* cent_rows, const PickNorms& norms, uint32_t* out,
                       float* scratch) noexcept;

// Decoding bounds of 8-bit codes: value(d, c) = (c / 255) * range[d] + lo[d], exactly as the
// scalar quantizer decodes (range = hi - lo in single precision); one pair when not per dim.
struct Sq8Bounds {
  std::vector<float> lo;
  std::vector<float> range;
  bool per_dim = false;
};
// out[i] == distance(q, decoded code i, type) bit for bit (the scalar quantizer's approximate
// distance), codes blocked with one byte per dimension.
void score_sq8_blocked(QZ_DistanceType type, const float* q, const Blocked<uint8_t>& codes,
                       const Sq8Bounds& bounds, float* out) noexcept;

// ---- scores, filter, hits ----

// The score, filter and copy rules are the other searches' own (index/hits.hpp).
using index_detail::fill_hit;
using index_detail::filter_active;
using index_detail::usable_score;
inline bool metadata_match(const QZ_Metadata* list, const char* key, const char* value) noexcept {
  return index_detail::metadata_matches(list, key, value);
}
inline QZ_Vector* copy_hit_vector(size_t dim, const float* data, const QZ_Metadata* list) noexcept {
  return index_detail::copy_row_set_pairs(dim, data, list);
}

// ---- bounded max-heap ----

struct HeapItem {
  float dist;
  size_t id;      // entry id, or list number in the centroid heap
  uint32_t list;  // where the entry lives (candidate heap only)
  uint32_t pos;
};

// The library's top-k on dist alone, compared as floats, with capacity `cap`: while not full a
// new item is appended and sifted up while strictly greater than its parent; when full it
// replaces the root only when the root is strictly greater, then sifts down (the larger child
// moves up when strictly greater, the left child compared first). These steps decide which of
// several equal candidates survive and in which order they pop (and where a NaN centroid score
// lands), so they are kept exactly.
using HeapOrder =
    topk::ByScore<HeapItem, &HeapItem::dist, topk::Better::kSmaller, topk::Nan::kCompared>;
class MaxHeap : public topk::TopK<HeapItem, HeapOrder> {
 public:
  // Memory is reserved for min(cap, reserve_hint) items (the candidates that can exist).
  explicit MaxHeap(size_t cap, size_t reserve_hint = SIZE_MAX) : TopK(cap, reserve_hint) {}
  // True when push(d) would change the heap; lets the caller skip work for the rest.
  bool admits(float d) const noexcept { return TopK::admits({d, 0, 0, 0}); }
  void push(const HeapItem& it) { offer(it); }
  // The largest item, removed.
  HeapItem pop() noexcept { return pop_worst(); }
};

// ---- coarse centroids ----

class Centroids {
 public:
  Centroids() = default;
  Centroids(size_t nlist, size_t dim) : nlist_(nlist), dim_(dim), blocked_(dim) {}

  size_t nlist() const noexcept { return nlist_; }
  size_t dim() const noexcept { return dim_; }
  // Row-major copy (nlist x dim), what the section stores.
  const std::vector<float>& rows() const noexcept { return rows_; }
  // Replaces every centroid (nlist x dim floats, row-major).
  void assign(std::vector<float> rows);

  // Nearest centroid by the ordered squared difference sum; the lowest number wins a tie.
  // `scratch` holds at least scratch_size() floats.
  size_t nearest(const float* v, float* scratch) const noexcept;
  // As nearest, but a centroid counts only when its distance is strictly below +infinity, so a
  // vector whose distances are all NaN or infinite has none: SIZE_MAX then.
  size_t nearest_finite(const float* v, float* scratch) const noexcept;
  // nearest() of each of n row-major rows into out[i], the rows scored in tiles (see
  // nearest_l2sq_rows). Throws std::bad_alloc.
  void nearest_rows(const float* rows, size_t n, uint32_t* out) const;
  size_t scratch_size() const noexcept { return blocked_.padded(); }
  // This thread's scratch of scratch_size() floats for nearest (kept between calls, so an
  // insert allocates nothing once it has grown); throws std::bad_alloc.
  float* thread_scratch() const;
  // The min(p, nlist) nearest lists, nearest first, chosen through a bounded max-heap so the
  // order of equal scores is fixed.
  void probes(const float* q, size_t p, std::vector<uint32_t>& out) const;

 private:
  size_t nlist_ = 0;
  size_t dim_ = 0;
  std::vector<float> rows_;
  Blocked<float> blocked_;
  PickNorms norms_;
};

// k-means over count x dim training floats into nlist row-major centroids: seeds are the first
// nlist vectors; each of `iters` rounds assigns every vector to its nearest centroid and moves
// each centroid to the mean of its vectors. A centroid that receives no vector keeps its
// position (moving it to the origin would strand its list away from the data). A run of the
// library's one k-means (index/kmeans.hpp) under these rules.
// Requires count >= nlist > 0. Throws std::bad_alloc.
std::vector<float> kmeans(const float* data, size_t count, size_t dim, size_t nlist, size_t iters);

// Variants of the k-means above, for the kinds whose training fixes them (IVF-PQ).
struct KmeansOptions {
  // Seed i is vector floor(i * count / nlist) instead of vector i, spreading the seeds over the
  // training order.
  bool strided_seeds = false;
  // A vector without a finite distance to any centroid (NaN or infinite components) joins no
  // cluster instead of the first one, so it cannot poison a mean.
  bool skip_unplaceable = false;
};
std::vector<float> kmeans(const float* data, size_t count, size_t dim, size_t nlist, size_t iters,
                          const KmeansOptions& opts);

// ---- inverted lists ----

// Encodes one entry's floats into `code` (the lists' code width); used when entries are
// re-placed after a retrain and by batch inserts.
using EncodeFn = void (*)(const void* ctx, const float* data, uint8_t* code);

struct Loc {
  uint32_t list;
  uint32_t pos;
};

// Entries of one list, oldest first in storage; searches walk them newest first.
struct InvList {
  Blocked<float> vecs;
  Blocked<uint8_t> codes;  // width 0 when the index keeps no codes
  std::vector<size_t> ids;
  std::vector<uint8_t> deleted;
  std::vector<QZ_Metadata*> meta;  // owned
  size_t ndeleted = 0;

  size_t size() const noexcept { return ids.size(); }
};

// All lists, the id locator and the live count. Owns every entry's metadata.
class InvLists {
 public:
  InvLists() = default;
  InvLists(size_t nlist, size_t dim, size_t code_bytes);
  ~InvLists();
  InvLists(const InvLists&) = delete;
  InvLists& operator=(const InvLists&) = delete;
  InvLists(InvLists&& o) noexcept;
  InvLists& operator=(InvLists&& o) noexcept;

  size_t nlist() const noexcept { return lists_.size(); }
  size_t dim() const noexcept { return dim_; }
  size_t code_bytes() const noexcept { return code_bytes_; }
  size_t live() const noexcept { return live_; }
  size_t total() const noexcept { return where_.size(); }
  const InvList& list(size_t l) const noexcept { return lists_[l]; }
  InvList& list(size_t l) noexcept { return lists_[l]; }

  bool contains(size_t id) const noexcept { return where_.count(id) != 0; }
  // Where the entry lives, or false.
  bool find(size_t id, Loc* out) const noexcept;

  // Appends an entry at the newest end of list l, taking over `meta` on success; the id must be
  // new. Throws std::bad_alloc with nothing changed (meta stays the caller's).
  void append(size_t l, size_t id, const float* data, const uint8_t* code, bool deleted,
              QZ_Metadata* meta);
  // Appends rows i = 0..n-1 (row-major floats) as live entries first_id + i without metadata,
  // row i to list list_of[i], leaving every list as n single appends in row order would (the
  // ids must be new). Room is made first and the rows are written list by list, so each list's
  // newest block is filled while it is in cache. `encode` (null without codes) makes each code.
  // Throws std::bad_alloc with nothing changed.
  void append_rows(const uint32_t* list_of, size_t first_id, const float* rows, size_t n,
                   EncodeFn encode, const void* ctx);
  // Marks a live entry deleted; false when already deleted.
  bool mark_deleted(const Loc& at) noexcept;
  // Moves an entry to the newest end of list `to` with new floats and code (metadata, id and
  // flag kept). Throws std::bad_alloc with nothing changed.
  void move_to(const Loc& at, size_t to, const float* data, const uint8_t* code);

  // Every entry, by ascending id: (list, pos) pairs. For rebuilding after a retrain.
  std::vector<Loc> by_id() const;
  // Adds an empty list at the end (loads grow the lists as the section delivers them).
  void add_list();
  // Forgets every metadata pointer without releasing it (after they were handed to other lists).
  void disown_metadata() noexcept;

  size_t memory_bytes() const noexcept;
  // What the entries held (deleted ones too, until a compaction) take, from their count alone so
  // that it is cheap on every insert: each entry's floats, code, id, flag and metadata pointer in
  // its list, and its locator entry.
  size_t entry_bytes() const noexcept {
    return total() * (dim_ * sizeof(float) + code_bytes_ + sizeof(size_t) + 1 +
                      sizeof(QZ_Metadata*) + kLocatorBytes);
  }
  // One entry of an id locator (an unordered_map<size_t, Loc>): its node as the allocator rounds
  // it (next pointer, key, value) and its share of the bucket array.
  static constexpr size_t kLocatorBytes = 32 + sizeof(void*);

 private:
  void release() noexcept;
  size_t dim_ = 0;
  size_t code_bytes_ = 0;
  size_t live_ = 0;
  std::vector<InvList> lists_;
  std::unordered_map<size_t, Loc> where_;
};

// ---- sections ----

// Writes every list: u32 entry count, then per entry (newest first) u32 id, u32 deleted, the
// floats, the code bytes (when the lists keep codes), the metadata pairs. False when an id does
// not fit 32 bits or a write fails.
// With `with_codes` false the code bytes are left out (for kinds that rebuild codes on load).
bool write_lists(Writer& w, const InvLists& lists, bool with_codes = true);

// Reads `nlist` lists written by write_lists into `out` (made with the index's dim and code
// width and no lists; the lists are added as they arrive). Counts are checked against the bytes
// that remain; ids must be below next_id and unique. False on any short read, damage or allocation
// failure. With `with_codes` false the section holds no code bytes and every entry's code starts
// zeroed, for the caller to recompute.
bool read_lists(Reader& r, InvLists& out, size_t nlist, size_t next_id, bool with_codes = true);

// Reads n floats growing the vector as bytes arrive, so a stream of unknown size cannot make
// the reader allocate more than it delivers.
bool read_floats_growing(Reader& r, size_t n, std::vector<float>& out);

// ---- the state every IVF kind shares, and its searches ----

struct IvfParams {
  size_t nlist = 0;
  size_t nprobe = 0;
  size_t train_iters = 0;
  int use_cosine = 0;
};

// A next id at this value has no id left to hand out.
inline constexpr size_t kIdsSpent = UINT32_MAX;

struct IvfCore {
  size_t dim = 0;
  IvfParams params;
  Centroids centroids;  // meaningful once trained
  InvLists lists;
  bool trained = false;
  size_t total_count = 0;  // entries ever inserted or loaded; kept, read by nothing
  // The next id to hand out, above every id held. Sections store it in 32 bits, so it stops at
  // kIdsSpent, which is never handed out: an index there refuses inserts and still saves.
  size_t next_id = 0;

  // nlist lists; load passes with_lists false and grows them from the section.
  IvfCore(size_t dimension, const IvfParams& p, size_t code_bytes, bool with_lists = true);

  // Lists one search probes: min(nprobe, nlist), with a per-call override when not 0.
  size_t probe_count(size_t nprobe_override) const noexcept {
    size_t p = nprobe_override ? nprobe_override : params.nprobe;
    return p < params.nlist ? p : params.nlist;
  }
  // A query the searches accept: data present and the index's dimension.
  bool query_ok(const QZ_Vector* q) const noexcept { return q && q->data && q->dimension == dim; }
  // The entry's floats, gathered from its list.
  void entry_floats(const Loc& at, float* out) const noexcept {
    lists.list(at.list).vecs.get(at.pos, out);
  }
  // A hit's caller-owned vector copy (null when it cannot be made).
  QZ_Vector* hit_vector(const Loc& at, float* scratch) const noexcept;
};

// Per-search scratch, owned by the call.
struct SearchScratch {
  std::vector<uint32_t> probes;
  std::vector<float> scores;
  std::vector<float> row;
};

// Visits the probed lists nearest first and each list newest first, skipping deleted entries,
// entries the filter refuses and unusable scores; `score_list(list, out)` fills one score per
// entry of the list (out holds list.vecs.padded() floats); `on_candidate(d, list, pos)` returns
// false to stop the walk.
template <class ScoreList, class OnCandidate>
void visit_lists(const IvfCore& c, SearchScratch& s, QZ_DistanceType type,
                 const index_detail::RowFilter& rf, ScoreList&& score_list,
                 OnCandidate&& on_candidate) {
  const bool filt = rf.active();
  const bool with_list = rf.needs_list();
  for (uint32_t l : s.probes) {
    const InvList& il = c.lists.list(l);
    const size_t n = il.size();
    if (n == 0 || il.ndeleted == n) continue;
    if (s.scores.size() < il.vecs.padded()) s.scores.resize(il.vecs.padded());
    score_list(il, s.scores.data());
    for (size_t p = n; p-- > 0;) {
      if (il.deleted[p]) continue;
      if (filt && !rf.admits(il.ids[p], with_list ? il.meta[p] : nullptr)) continue;
      const float d = s.scores[p];
      if (!usable_score(d, type)) continue;
      if (!on_candidate(d, l, static_cast<uint32_t>(p))) return;
    }
  }
}

// Exact k-nearest search over the probed lists (the IVF-Flat search). -1 for bad arguments.
int knn_exact(const IvfCore& c, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
              QZ_DistanceType type, const index_detail::RowFilter& rf, size_t nprobe);
// Exact range search over the probed lists, hits in visiting order.
int range_exact(const IvfCore& c, const QZ_Vector* query, float radius, QZ_SearchResult* results,
                size_t max_results, QZ_DistanceType type, const index_detail::RowFilter& rf,
                size_t nprobe);

// Puts candidates i = 0..m-1 in the order the selection rule gives: at each i the smallest score
// among positions i..n-1 (the earliest position on a tie) is swapped into position i. Runs in
// O(n + m log n) instead of the O(m n) of the plain selection.
void select_smallest(std::vector<HeapItem>& cand, size_t m);
// The same over the first n items of `cand` only; the items past n stay where they are.
void select_smallest(HeapItem* cand, size_t n, size_t m);

// The same selection on any candidate type (over the first n items, or a whole vector), comparing
// key(candidate) (any totally ordered arithmetic value; a candidate replaces the current best only
// when its key is strictly smaller).
template <class T, class Key>
void select_smallest_by(T* cand, size_t n, size_t m, Key&& key) {
  if (m > n) m = n;
  if (m == 0) return;
  size_t leaves = 1;
  while (leaves < n) leaves <<= 1;
  // tree[leaves + i] is position i (or -1 once taken); inner nodes hold the better child, the
  // left (earlier) one unless the right is strictly smaller.
  std::vector<int64_t> tree(2 * leaves, -1);
  auto better = [&](int64_t a, int64_t b) -> int64_t {
    if (a < 0) return b;
    if (b < 0) return a;
    return key(cand[static_cast<size_t>(b)]) < key(cand[static_cast<size_t>(a)]) ? b : a;
  };
  for (size_t i = 0; i < n; ++i) tree[leaves + i] = static_cast<int64_t>(i);
  for (size_t i = leaves; i-- > 1;) tree[i] = better(tree[2 * i], tree[2 * i + 1]);
  auto refresh = [&](size_t pos) {
    for (size_t i = (leaves + pos) / 2; i >= 1; i /= 2)
      tree[i] = better(tree[2 * i], tree[2 * i + 1]);
  };
  for (size_t i = 0; i < m; ++i) {
    const size_t best = static_cast<size_t>(tree[1]);  // smallest among positions i..n-1
    std::swap(cand[i], cand[best]);
    tree[leaves + i] = -1;
    refresh(i);
    if (best != i) refresh(best);  // position `best` now holds the old item i
  }
}

template <class T, class Key>
void select_smallest_by(std::vector<T>& cand, size_t m, Key&& key) {
  select_smallest_by(cand.data(), cand.size(), m, std::forward<Key>(key));
}

// Unit-length copies of count x dim floats: each vector whose squared norm (summed in order) is
// positive is scaled by 1 / sqrt of it; zero vectors stay as they are. Throws std::bad_alloc.
std::vector<float> unit_copy(const float* data, size_t count, size_t dim);

// After the centroids changed: every entry (deleted ones too) goes to its nearest list, in
// ascending id order, with its id, flag and metadata, and a new code when `encode` is given.
// Strong guarantee: on bad_alloc the lists are as before.
void replace_entries(IvfCore& c, EncodeFn encode, const void* ctx);

// Inserts n row-major rows as n single inserts in row order would: row i gets id next_id + i
// and the list Centroids::nearest picks for it, its code from `encode` (null without codes).
// The index must be trained with next_id + n <= kIdsSpent. All rows are assigned first
// (Centroids::nearest_rows, tiles of rows against each centroid block), then written list by
// list. Throws std::bad_alloc with nothing changed.
void insert_rows(IvfCore& c, const float* rows, size_t n, EncodeFn encode, const void* ctx);
// The batch insert of a kind: as many of the n rows as single inserts would take (the index
// trained, ids left), in one insert_rows; *taken is that count, the answer 0 when it is n.
int insert_rows_guarded(IvfCore& c, const float* rows, size_t n, size_t dimension, size_t* taken,
                        EncodeFn encode, const void* ctx) noexcept;

// Fills `dst` (same dimension, parameters and code width, with its lists) for compaction: the
// centroids and trained flag of `src`, and only its live entries, renumbered 0..n-1 in ascending
// id order, each in the list it was in with the list's order kept and a copy of its metadata;
// next_id becomes n. Throws std::bad_alloc (dst then holds a partial copy to be discarded).
void copy_live_entries(const IvfCore& src, IvfCore& dst);

// The row operations every IVF kind shares. delete_entry: 0, or -1 for a missing or already
// deleted entry. find_live: the place of a live entry. update_entry: the live entry at `at`
// takes `data` (and `code`, null without codes) and moves to the list nearest `data`, or stays
// in its list while the index is untrained; throws std::bad_alloc.
int delete_entry(IvfCore& c, size_t id) noexcept;
bool find_live(const IvfCore& c, size_t id, Loc* at) noexcept;
void update_entry(IvfCore& c, const Loc& at, const float* data, const uint8_t* code);

// Calls fn(ctx, id, list) with the borrowed metadata list of every live entry, in ascending id
// order: what a database needs to rebuild its metadata index after loading a section.
void for_each_live_metadata(const IvfCore& c, void (*fn)(void*, size_t, const QZ_Metadata*),
                            void* ctx);

// A caller-owned copy (floats and metadata) of the live entry `id`, or null when the entry is
// absent, deleted, or a copy cannot be made.
QZ_Vector* copy_live_entry(const IvfCore& c, size_t id) noexcept;

// A copy of a metadata list in the same order (null keys and values stay null). Throws.
QZ_Metadata* copy_metadata_list(const QZ_Metadata* list);

// Header fields beyond 32 bits cannot be saved.
inline bool fits_u32(size_t v) noexcept { return v <= UINT32_MAX; }

}  // namespace qz::ivf
