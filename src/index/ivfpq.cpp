// IVF-PQ: configuration, creation, training, insertion, delete, update, count and destroy.
#include "index/ivfpq.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/per_thread.hpp"
#include "quant/scalar_quant.hpp"
#include "schema/vector.h"

namespace qz::ivfpq {

// ---- lists ----

List::~List() {
  // The list owns the metadata pointers it holds, so lists that share a pointer must not both be
  // destroyed with it; disown nulls one side's copies first.
  for (QZ_Metadata* p : meta) metadata_free(p);
}

// Frees the metadata this list still holds, then steals the contents of `o`. When both lists hold
// the same pointers, as at the end of train, this list must be disowned beforehand or the stolen
// pointers would already be freed.
void List::take(List& o) noexcept {
  for (QZ_Metadata* p : meta) metadata_free(p);
  vecs = std::move(o.vecs);
  codes = std::move(o.codes);
  ids = std::move(o.ids);
  deleted = std::move(o.deleted);
  meta = std::move(o.meta);
  norms = std::move(o.norms);
  code_inv = std::move(o.code_inv);
  sq = std::move(o.sq);
  ndeleted = o.ndeleted;
  // The standard does not promise that a moved-from vector is empty after assignment, so each is
  // cleared to keep `o` consistent with its zero ndeleted and to leave its destructor no metadata.
  o.vecs.clear();
  o.codes.clear();
  o.ids.clear();
  o.deleted.clear();
  o.meta.clear();
  o.norms.clear();
  o.code_inv.clear();
  o.sq.clear();
  o.ndeleted = 0;
}

namespace {

// Forgets the metadata pointers of `l` without releasing them (they belong to another list).
void disown(List& l) noexcept {
  // Nulled rather than cleared, so the parallel arrays keep equal lengths.
  for (QZ_Metadata*& p : l.meta) p = nullptr;
}

// Removes entry `pos`, shifting later entries down; its metadata pointer is not released.
void erase_entry(Index& idx, List& l, size_t pos) noexcept {
  // Later entries move down one place, so the caller must correct their positions in idx.where.
  // update does that; insert only removes the last entry, where nothing shifts.
  const auto at = static_cast<std::ptrdiff_t>(pos);
  const size_t dim = idx.dim;
  // The flag has to be read before its own array is erased below.
  if (l.deleted[pos]) --l.ndeleted;
  l.vecs.erase(l.vecs.begin() + at * static_cast<std::ptrdiff_t>(dim),
               l.vecs.begin() + (at + 1) * static_cast<std::ptrdiff_t>(dim));
  l.codes.erase(pos);
  l.ids.erase(l.ids.begin() + at);
  l.deleted.erase(l.deleted.begin() + at);
  l.meta.erase(l.meta.begin() + at);
  l.norms.erase(l.norms.begin() + at);
  l.code_inv.erase(l.code_inv.begin() + at);
  // The length test skips the erase when this list holds no quantized bytes for the entry.
  if (idx.sq_bytes && l.sq.size() >= (pos + 1) * idx.sq_bytes)
    l.sq.erase(l.sq.begin() + at * static_cast<std::ptrdiff_t>(idx.sq_bytes),
               l.sq.begin() + (at + 1) * static_cast<std::ptrdiff_t>(idx.sq_bytes));
}

// Whether entries carry scalar-quantized copies.
void encode_sq(const Index& idx, const float* v, uint8_t* out) noexcept {
  // The template is dereferenced unchecked, so callers test keeps_sq first.
  const QZ_ScalarQuantVector& t = *idx.sq_template;
  qz::sq::encode_into(v, idx.dim, t.bits, t.per_dimension != 0, t.min_vals, t.max_vals, out);
}

// Room for `want` elements, growing geometrically: reserving exactly one more per append moved
// the whole list on every insert, copying quadratically and leaving the heap full of the blocks
// given up (six times the entries' own bytes resident at 100,000 rows of 128 floats).
template <class V>
void room_for(V& v, size_t want) {
  // With capacity 100, asking for 101 reserves 200; with capacity 0, asking for 128 reserves
  // exactly 128.
  if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
}

}  // namespace

// Appends one entry to every parallel array of `l`. `list` must be the number of the centroid the
// codes were made against, since code_inverse_norm adds that centroid back. `meta` is stored as a
// pointer, not copied, and stays the caller's if this throws. Recording the entry in idx.where is
// also left to the caller.
void append_entry(Index& idx, size_t list, List& l, size_t id, const float* v, const uint8_t* codes,
                  bool deleted, QZ_Metadata* meta) {
  const size_t n = l.size(), dim = idx.dim;
  const bool sq = keeps_sq(idx);
  // Room first, so the appends below cannot fail half way.
  room_for(l.vecs, (n + 1) * dim);
  room_for(l.ids, n + 1);
  room_for(l.deleted, n + 1);
  room_for(l.meta, n + 1);
  room_for(l.norms, n + 1);
  room_for(l.code_inv, n + 1);
  if (sq) room_for(l.sq, (n + 1) * idx.sq_bytes);
  l.codes.push_back(codes);  // the only growth that may still throw, with nothing else changed
  l.vecs.insert(l.vecs.end(), v, v + dim);
  l.ids.push_back(id);
  l.deleted.push_back(deleted ? 1 : 0);
  l.meta.push_back(meta);
  // This is the squared length: (3, 4) stores 25.
  l.norms.push_back(dot(v, v, dim));
  l.code_inv.push_back(idx.code_inverse_norm(list, codes));
  if (sq) {
    // Capacity was reserved above, so this resize does not reallocate. The new entry's bytes start
    // at n * sq_bytes.
    l.sq.resize((n + 1) * idx.sq_bytes);
    encode_sq(idx, v, l.sq.data() + n * idx.sq_bytes);
  }
  if (deleted) ++l.ndeleted;
}

// ---- configuration and creation ----

bool normalize_config(size_t dimension, const QZ_IVFPQConfig* in, QZ_IVFPQConfig* out) noexcept {
  // Replaces zero fields by defaults and then checks the result. `out` is written only on success,
  // and a null `in` gives the defaults throughout.
  if (dimension == 0) return false;
  QZ_IVFPQConfig c{};
  if (in) c = *in;
  if (c.nlist == 0) c.nlist = 64;
  // The default must still divide the dimension: 128 gets 8, 48 gets 4 and 16 gets 2, while 70
  // gets 8 and is refused below because 70 % 8 is 6.
  if (c.m == 0) c.m = dimension >= 64 ? 8 : dimension >= 32 ? 4 : 2;
  if (c.nbits == 0) c.nbits = 8;
  if (c.nprobe == 0) c.nprobe = 4;
  if (c.train_iters == 0) c.train_iters = 25;
  if (c.default_rerank == 0) c.default_rerank = 200;
  // Written as a negated comparison so that NaN, as well as zero and negative values, falls back
  // to the default.
  if (!(c.oversampling_factor > 0.0f)) c.oversampling_factor = 3.0f;
  c.use_scalar_quant = c.use_scalar_quant ? 1 : 0;
  if (c.use_scalar_quant) {
    // A zeroed sub-configuration means the quantizer's usual 8 bits, so the index can train.
    if (c.scalar_quant_config.bits == 0) c.scalar_quant_config.bits = 8;
  } else {
    c.scalar_quant_config = QZ_ScalarQuantConfig{0, 0};
  }
  // Runs after both defaults are filled in: nlist 2 with nprobe 0 first becomes 4 probes, then 2.
  if (c.nprobe > c.nlist) c.nprobe = c.nlist;
  // A code is stored in one byte and encode's table has room for 256 codewords, hence the limit of
  // 8 bits. `m` must divide the dimension so that the subvectors have equal width.
  if (c.nbits > 8 || dimension % c.m != 0) return false;
  *out = c;
  return true;
}

// Builds an untrained, empty index. `cfg` must have passed normalize_config, because a zero `m`
// would divide by zero here. Throws when memory runs out.
std::unique_ptr<Index> make_index(size_t dimension, const QZ_IVFPQConfig& cfg) {
  auto idx = std::make_unique<Index>();
  idx->config = cfg;
  idx->dim = dimension;
  idx->nlist = cfg.nlist;
  idx->m = cfg.m;
  idx->subdim = dimension / cfg.m;
  idx->nbits = cfg.nbits;
  idx->ksub = size_t{1} << cfg.nbits;
  // Rounds ksub up to a multiple of kLanes. If kLanes were 8, 4 codewords would be padded to 8 and
  // 256 would stay 256.
  idx->kpad = (idx->ksub + ivf::kLanes - 1) / ivf::kLanes * ivf::kLanes;
  idx->nprobe = cfg.nprobe;
  idx->train_iters = cfg.train_iters;
  idx->default_rerank = cfg.default_rerank;
  idx->use_cosine = cfg.use_cosine;
  idx->use_scalar_quant = cfg.use_scalar_quant;
  idx->sq_config = cfg.scalar_quant_config;
  idx->oversampling = cfg.oversampling_factor;
  idx->coarse = ivf::Centroids(cfg.nlist, dimension);
  size_t pq_floats;
  // m codebooks of ksub words with dim / m floats each come to ksub * dim floats. An overflowing
  // product is reported like a failed allocation.
  if (!checked_mul(idx->ksub, dimension, &pq_floats)) throw std::bad_alloc();
  idx->pq.assign(pq_floats, 0.0f);
  idx->refresh_codebook_tables();
  idx->lists.reserve(cfg.nlist);
  // Lists sit behind pointers because each contains a shared_mutex, which cannot be moved.
  for (size_t l = 0; l < cfg.nlist; ++l) idx->lists.push_back(std::make_unique<List>(cfg.m));
  return idx;
}

// Rebuilds pq_t, the transposed copy of pq that encode reads, and must run after each change to
// pq. Within a subquantizer, the values of one dimension for successive codewords lie side by
// side. With subdim 3, ksub 4 and kpad 8, dimension 0 of word 2 in codebook 1 moves from pq[18] to
// pq_t[26]. Padding slots stay 0.
void Index::refresh_codebook_tables() {
  std::vector<float> t(m * subdim * kpad, 0.0f);
  for (size_t j = 0; j < m; ++j) {
    float* tj = t.data() + j * subdim * kpad;
    for (size_t c = 0; c < ksub; ++c) {
      const float* w = pq.data() + (j * ksub + c) * subdim;
      for (size_t d = 0; d < subdim; ++d) tj[d * kpad + c] = w[d];
    }
  }
  pq_t = std::move(t);
}

// Returns SIZE_MAX when no centroid qualifies, which callers must check before using it as a list
// number. `scratch` only grows, so one buffer can serve many calls.
size_t Index::nearest_list(const float* v, std::vector<float>& scratch) const {
  if (scratch.size() < coarse.scratch_size()) scratch.resize(coarse.scratch_size());
  return coarse.nearest_finite(v, scratch.data());
}

// Subtracts the centroid of `list` from `v` and picks, for each subvector of that residual, the
// closest codeword. `codes` needs room for m bytes and `resid` for dim floats.
void Index::encode(const float* v, size_t list, uint8_t* codes, float* resid) const noexcept {
  const float* c = coarse.rows().data() + list * dim;
  for (size_t d = 0; d < dim; ++d) resid[d] = v[d] - c[d];
  // Large enough because ksub is at most 256, and padding adds fewer than kLanes entries.
  float table[256 + ivf::kLanes];
  for (size_t j = 0; j < m; ++j) {
    lut_l2(resid + j * subdim, pq_t.data() + j * subdim * kpad, subdim, kpad, table);
    size_t best = 0;
    float best_d = INFINITY;
    // Only the ksub real entries are scanned, so the zero-filled padding can never be chosen. Ties
    // keep the lowest index, and if every distance is NaN the code stays 0.
    for (size_t k = 0; k < ksub; ++k)
      if (table[k] < best_d) {
        best_d = table[k];
        best = k;
      }
    codes[j] = static_cast<uint8_t>(best);
  }
}

// Rebuilds the vector the codes stand for, centroid plus codewords, and returns one over its
// length: a rebuilt (3, 4) gives 1 / 5 = 0.2. A zero length gives 0 instead of a division by zero.
float Index::code_inverse_norm(size_t list, const uint8_t* codes) const noexcept {
  const float* c = coarse.rows().data() + list * dim;
  float ss = 0.0f;
  for (size_t j = 0; j < m; ++j) {
    const float* w = pq.data() + (j * ksub + codes[j]) * subdim;
    for (size_t d = 0; d < subdim; ++d) {
      const float x = c[j * subdim + d] + w[d];
      ss += x * x;
    }
  }
  return ss > 0.0f ? 1.0f / std::sqrt(ss) : 0.0f;
}

// Scales in place to length 1: (3, 4) becomes about (0.6, 0.8).
void scale_unit(float* v, size_t dim) noexcept {
  float ss = 0.0f;
  for (size_t d = 0; d < dim; ++d) ss += v[d] * v[d];
  // A zero vector has no direction and is left unchanged, as is one whose sum is NaN.
  if (!(ss > 0.0f)) return;
  const float inv = 1.0f / std::sqrt(ss);
  for (size_t d = 0; d < dim; ++d) v[d] *= inv;
}

namespace {

Index* cast(void* p) { return static_cast<Index*>(p); }
const Index* cast(const void* p) { return static_cast<const Index*>(p); }

// Learns centroids, codebooks and the optional scalar quantizer, then re-encodes the entries
// already stored. The exclusive lock is held throughout, and new state is built on the side so
// that a refusal or exception leaves the old index in place.
int train(Index& idx, const float* data, size_t count) {
  std::unique_lock<std::shared_mutex> lock(idx.rw);
  // There must be at least as many rows as clusters in each k-means run: with 64 lists and 8 bits,
  // 256 rows are the minimum.
  if (count < idx.nlist || count < idx.ksub || count < idx.m) return -1;
  size_t total;
  if (!checked_mul(count, idx.dim, &total)) return -1;
  const size_t dim = idx.dim, m = idx.m, subdim = idx.subdim, ksub = idx.ksub;
  // Works on a copy, so cosine scaling does not alter the caller's rows.
  std::vector<float> rows(data, data + total);
  if (idx.use_cosine)
    for (size_t i = 0; i < count; ++i) scale_unit(rows.data() + i * dim, dim);

  const ivf::KmeansOptions opts{true, true};
  ivf::Centroids coarse(idx.nlist, dim);
  coarse.assign(ivf::kmeans(rows.data(), count, dim, idx.nlist, idx.train_iters, opts));

  // Residuals against the nearest centroid; a row without one takes part in no codebook.
  std::vector<float> resid(total);
  {
    std::vector<float> scratch(coarse.scratch_size());
    for (size_t i = 0; i < count; ++i) {
      const float* x = rows.data() + i * dim;
      float* r = resid.data() + i * dim;
      const size_t a = coarse.nearest_finite(x, scratch.data());
      if (a == SIZE_MAX) {
        std::fill(r, r + dim, NAN);
        continue;
      }
      const float* c = coarse.rows().data() + a * dim;
      for (size_t d = 0; d < dim; ++d) r[d] = x[d] - c[d];
    }
  }
  std::vector<float> pq(ksub * dim);
  {
    std::vector<float> sub(count * subdim);
    // Codebook j is trained on its own slice of the residuals: with dim 8 and m 2, j = 1 uses
    // columns 4 to 7.
    for (size_t j = 0; j < m; ++j) {
      for (size_t i = 0; i < count; ++i)
        std::memcpy(sub.data() + i * subdim, resid.data() + i * dim + j * subdim,
                    subdim * sizeof(float));
      std::vector<float> cb = ivf::kmeans(sub.data(), count, subdim, ksub, idx.train_iters, opts);
      std::copy(cb.begin(), cb.end(), pq.begin() + static_cast<std::ptrdiff_t>(j * ksub * subdim));
    }
  }
  SqPtr tmpl(nullptr, scalar_quant_vector_destroy);
  if (idx.use_scalar_quant) {
    // Trained on the rows themselves, not the residuals, because encode_sq later quantizes whole
    // vectors.
    tmpl.reset(scalar_quantize_train(rows.data(), count, dim, &idx.sq_config));
    if (!tmpl) return -1;
  }

  // Everything new is built; now a staged copy of the index state, then the stored entries
  // re-encoded and re-placed against it, so a failure leaves the index as it was.
  Index staged;
  // Only what placing and encoding entries needs is filled in. A further field that nearest_list,
  // encode or append_entry comes to read must be set here too.
  staged.dim = dim;
  staged.nlist = idx.nlist;
  staged.m = m;
  staged.subdim = subdim;
  staged.nbits = idx.nbits;
  staged.ksub = ksub;
  staged.kpad = idx.kpad;
  staged.use_scalar_quant = idx.use_scalar_quant;
  staged.coarse = std::move(coarse);
  staged.pq = std::move(pq);
  staged.refresh_codebook_tables();
  staged.sq_template = std::move(tmpl);
  staged.sq_bytes = staged.sq_template ? staged.sq_template->bytes_per_vector : 0;

  std::vector<std::unique_ptr<List>> fresh;
  std::unordered_map<size_t, Loc> where;
  // The fresh lists borrow metadata pointers that idx.lists still own, so they must be disowned
  // before unwinding destroys them.
  auto drop_fresh = [&] {
    for (auto& l : fresh) disown(*l);
  };
  try {
    fresh.reserve(idx.nlist);
    for (size_t l = 0; l < idx.nlist; ++l) fresh.push_back(std::make_unique<List>(m));
    if (!idx.where.empty()) {
      // The map has no useful order; sorting by number makes the entries of each new list ascend
      // by number.
      std::vector<std::pair<size_t, Loc>> order(idx.where.begin(), idx.where.end());
      std::sort(order.begin(), order.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      where.reserve(order.size());
      std::vector<float> scratch, res(dim);
      std::vector<uint8_t> codes(m);
      for (const auto& [id, at] : order) {
        const List& src = *idx.lists[at.list];
        // Stored floats were already scaled on insertion when cosine is on, so they are not scaled
        // again.
        const float* v = src.vecs.data() + size_t{at.pos} * dim;
        size_t to = staged.nearest_list(v, scratch);
        // An entry with no nearest centroid stays in its present list instead of being dropped.
        // Deleted entries are carried over too, with their flag.
        if (to == SIZE_MAX) to = at.list;
        staged.encode(v, to, codes.data(), res.data());
        List& dst = *fresh[to];
        append_entry(staged, to, dst, id, v, codes.data(), src.deleted[at.pos] != 0,
                     src.meta[at.pos]);
        where.emplace(id, Loc{static_cast<uint32_t>(to), static_cast<uint32_t>(dst.size() - 1)});
      }
    }
  } catch (...) {
    drop_fresh();
    throw;
  }
  // Commit (nothing below throws).
  for (auto& l : idx.lists) disown(*l);
  // The List objects stay where they are and only their contents are replaced, so their mutexes
  // are not touched.
  for (size_t l = 0; l < idx.nlist; ++l) idx.lists[l]->take(*fresh[l]);
  idx.where.swap(where);
  idx.coarse = std::move(staged.coarse);
  idx.pq.swap(staged.pq);
  idx.pq_t.swap(staged.pq_t);
  idx.sq_template = std::move(staged.sq_template);
  idx.sq_bytes = staged.sq_bytes;
  // Set last because qz_ivfpq_is_trained reads it without taking the lock.
  idx.trained.store(1);
  return 0;
}

// Encodes `v` (already scaled) for insertion: its list, or false when it has none.
struct PlaceScratch {
  std::vector<float> scratch, resid;
};

// Returns false for a vector with a non-finite value or without a nearest centroid; `*list` is set
// only on success. Cosine scaling must already have been done.
bool place(const Index& idx, const float* v, size_t* list, uint8_t* codes) {
  // Several inserts can be here at once under the shared index lock, so the buffers are kept per
  // thread.
  PlaceScratch& own = qz::PerThread<PlaceScratch>::ref();
  std::vector<float>& scratch = own.scratch;
  std::vector<float>& resid = own.resid;
  if (!qz::all_finite(v, idx.dim)) return false;
  const size_t a = idx.nearest_list(v, scratch);
  if (a == SIZE_MAX) return false;
  if (resid.size() < idx.dim) resid.resize(idx.dim);
  idx.encode(v, a, codes, resid.data());
  *list = a;
  return true;
}

// Holds the index lock shared and the lock of one list exclusively, so inserts into different
// lists can run side by side. On success the vector is consumed and destroyed. On failure it
// remains the caller's, though cosine mode may already have scaled its floats.
int insert(Index& idx, QZ_Vector* v, size_t* id_out) {
  if (!v || !v->data || v->dimension != idx.dim) return -1;
  std::shared_lock<std::shared_mutex> lock(idx.rw);
  if (!idx.trained.load()) return -1;
  if (idx.use_cosine) scale_unit(v->data, idx.dim);
  // Up to 64 codes fit on the stack, which spares the usual insert a heap allocation.
  uint8_t codes_small[64];
  std::vector<uint8_t> codes_big;
  uint8_t* codes = codes_small;
  if (idx.m > sizeof(codes_small)) {
    codes_big.resize(idx.m);
    codes = codes_big.data();
  }
  size_t a;
  if (!place(idx, v->data, &a, codes)) return -1;
  List& l = *idx.lists[a];
  std::unique_lock<std::shared_mutex> ll(l.lock);
  // Read only once the list lock is held, since another insert could otherwise take the same
  // position.
  const size_t pos = l.size();
  // Positions are stored in 32 bits in the locator.
  if (pos >= UINT32_MAX) return -1;
  // Room in the list and in the locator before the number is taken, so that from here on
  // nothing can fail.
  append_entry(idx, a, l, 0, v->data, codes, false, nullptr);
  // Numbers are never reused: a spent counter has none left to give, so the entry comes out.
  size_t id = idx.count.load();
  // A failed exchange reloads `id`, so the spent test is repeated on the current value. If two
  // inserts both read 7, one takes 7 and the other retries with 8.
  do {
    if (id == kNumbersSpent) {
      erase_entry(idx, l, pos);
      return -1;
    }
  } while (!idx.count.compare_exchange_weak(id, id + 1));
  // If the locator cannot be stored, the entry is removed again, but the number stays used and
  // leaves a gap.
  try {
    // Inserts into different lists share this one map, so the list lock alone does not protect it.
    std::lock_guard<std::mutex> wl(idx.where_mutex);
    idx.where.emplace(id, Loc{static_cast<uint32_t>(a), static_cast<uint32_t>(pos)});
  } catch (...) {
    erase_entry(idx, l, pos);
    throw;
  }
  // Number and metadata are filled in only now, so the erasures above never drop a metadata
  // pointer taken from the caller.
  l.ids[pos] = id;
  l.meta[pos] = v->metadata;
  // The list owns the metadata from here on, so the vector must let go of it before being
  // destroyed.
  v->metadata = nullptr;
  vector_destroy(v);
  if (id_out) *id_out = id;
  return 0;
}

// Only marks the entry. It keeps its place in the list and the locator, so no positions change,
// and a second delete of the same number returns -1.
int del(Index& idx, size_t number) {
  std::unique_lock<std::shared_mutex> lock(idx.rw);
  auto it = idx.where.find(number);
  if (it == idx.where.end()) return -1;
  List& l = *idx.lists[it->second.list];
  const size_t pos = it->second.pos;
  if (l.deleted[pos]) return -1;
  l.deleted[pos] = 1;
  ++l.ndeleted;
  return 0;
}

// Replaces the floats of a live entry under the same number, keeping its metadata. Unknown or
// deleted numbers, a wrong dimension and vectors that place refuses return -1 before anything is
// changed.
int update(Index& idx, size_t number, const float* data, size_t dimension) {
  if (!data || dimension != idx.dim) return -1;
  std::unique_lock<std::shared_mutex> lock(idx.rw);
  if (!idx.trained.load()) return -1;
  auto it = idx.where.find(number);
  if (it == idx.where.end()) return -1;
  // Copied because the locator is overwritten below while the old position is still needed.
  const Loc at = it->second;
  List& src = *idx.lists[at.list];
  if (src.deleted[at.pos]) return -1;
  std::vector<float> v(data, data + dimension);
  if (idx.use_cosine) scale_unit(v.data(), dimension);
  std::vector<uint8_t> codes(idx.m);
  size_t to;
  if (!place(idx, v.data(), &to, codes.data())) return -1;
  const size_t dim = idx.dim;
  // When the nearest list is unchanged, the entry is overwritten in place, and each value derived
  // from its floats must be renewed with it.
  if (to == at.list) {
    std::copy(v.begin(), v.end(),
              src.vecs.begin() + static_cast<std::ptrdiff_t>(size_t{at.pos} * dim));
    src.codes.set(at.pos, codes.data());
    src.norms[at.pos] = dot(v.data(), v.data(), dim);
    src.code_inv[at.pos] = idx.code_inverse_norm(to, codes.data());
    if (keeps_sq(idx) && src.sq.size() >= (size_t{at.pos} + 1) * idx.sq_bytes)
      encode_sq(idx, v.data(), src.sq.data() + size_t{at.pos} * idx.sq_bytes);
    return 0;
  }
  // The entry moves, with its number and metadata, to the list of its nearest centroid.
  List& dst = *idx.lists[to];
  if (dst.size() >= UINT32_MAX) return -1;
  // Appending comes before erasing, so an exception here leaves the old entry whole. Both lists
  // hold the metadata pointer for a moment; erase_entry does not free it.
  append_entry(idx, to, dst, number, v.data(), codes.data(), false, src.meta[at.pos]);
  it->second = Loc{static_cast<uint32_t>(to), static_cast<uint32_t>(dst.size() - 1)};
  erase_entry(idx, src, at.pos);
  // Entries behind the gap moved down one: after position 2 of 5 is erased, the former 3 and 4 are
  // found at 2 and 3.
  for (size_t p = at.pos; p < src.size(); ++p) idx.where[src.ids[p]].pos = static_cast<uint32_t>(p);
  return 0;
}

}  // namespace

// `id` may be null when the caller does not need the number; it is written only on success.
int insert_numbered(void* index, QZ_Vector* vector, size_t* id) noexcept {
  if (!index) return -1;
  return qz::guarded(-1, [&] { return insert(*cast(index), vector, id); });
}

// Raises the next number to at least n and never lowers it: from 5, n = 9 gives 9 and n = 3 leaves
// 5. A failed exchange reloads `cur`, so the loop also ends once another thread has gone past n.
void raise_count(void* index, size_t n) noexcept {
  if (!index) return;
  Index& idx = *cast(index);
  size_t cur = idx.count.load();
  while (cur < n && !idx.count.compare_exchange_weak(cur, n)) {
  }
}

// Builds a separate index from the live entries, with the same configuration and training. Codes
// are copied rather than recomputed, which is valid because centroids and codebooks are identical.
void* compacted(const void* index) noexcept {
  if (!index) return nullptr;
  return qz::guarded(static_cast<void*>(nullptr), [&]() -> void* {
    const Index& src = *cast(index);
    std::shared_lock<std::shared_mutex> lock(src.rw);
    std::unique_ptr<Index> out = make_index(src.dim, src.config);
    out->coarse = src.coarse;
    out->pq = src.pq;
    out->refresh_codebook_tables();
    if (src.sq_template) {
      const QZ_ScalarQuantVector& t = *src.sq_template;
      // Bounds are held either per dimension or as one shared pair: for 128 dimensions, 128 floats
      // or 1 in each array.
      const size_t b = t.per_dimension ? src.dim : 1;
      auto* copy = static_cast<QZ_ScalarQuantVector*>(std::calloc(1, sizeof(QZ_ScalarQuantVector)));
      if (!copy) throw std::bad_alloc();
      // Handed to the owning pointer before the arrays are allocated, so a throw below still
      // releases it.
      out->sq_template.reset(copy);
      *copy = t;
      copy->quantized = nullptr;
      copy->min_vals = nullptr;  // the source's arrays are not ours to release
      copy->max_vals = nullptr;
      copy->min_vals = static_cast<float*>(std::malloc(b * sizeof(float)));
      copy->max_vals = static_cast<float*>(std::malloc(b * sizeof(float)));
      if (!copy->min_vals || !copy->max_vals) throw std::bad_alloc();
      std::memcpy(copy->min_vals, t.min_vals, b * sizeof(float));
      std::memcpy(copy->max_vals, t.max_vals, b * sizeof(float));
      out->sq_bytes = src.sq_bytes;
    }
    out->trained.store(src.trained.load());
    // New numbers: ranks of the live entries' numbers.
    std::vector<size_t> live;
    for (const auto& [id, at] : src.where)
      if (!src.lists[at.list]->deleted[at.pos]) live.push_back(id);
    std::sort(live.begin(), live.end());
    std::unordered_map<size_t, size_t> renumber;
    renumber.reserve(live.size());
    // Live numbers 2, 5 and 9 become 0, 1 and 2, and the count stored at the end makes the next
    // insert 3.
    for (size_t i = 0; i < live.size(); ++i) renumber.emplace(live[i], i);
    std::vector<uint8_t> codes(src.m);
    for (size_t l = 0; l < src.nlist; ++l) {
      const List& sl = *src.lists[l];
      List& dl = *out->lists[l];
      for (size_t p = 0; p < sl.size(); ++p) {
        if (sl.deleted[p]) continue;
        const size_t id = renumber.at(sl.ids[p]);
        sl.codes.get(p, codes.data());
        // The source keeps its own metadata. The copy belongs to the new list only once
        // append_entry succeeds, so it is freed here on a throw.
        QZ_Metadata* meta = ivf::copy_metadata_list(sl.meta[p]);
        try {
          append_entry(*out, l, dl, id, sl.vecs.data() + p * src.dim, codes.data(), false, meta);
        } catch (...) {
          metadata_free(meta);
          throw;
        }
        out->where.emplace(id, Loc{static_cast<uint32_t>(l), static_cast<uint32_t>(dl.size() - 1)});
      }
    }
    out->count.store(live.size());
    return out.release();
  });
}

// One byte per code, the full floats and any quantized bytes: 128 dimensions with m = 8 and no
// scalar quantization take 8 + 512 = 520.
size_t bytes_per_entry(const void* index) noexcept {
  if (!index) return 0;
  const Index& idx = *cast(index);
  return idx.m + idx.dim * sizeof(float) + idx.sq_bytes;
}

// Deleted entries count too, since they stay in the locator. The contents of metadata lists are
// not included.
size_t entry_bytes(const void* index) noexcept {
  if (!index) return 0;
  const Index& idx = *cast(index);
  size_t held;
  {
    std::lock_guard<std::mutex> wl(idx.where_mutex);
    held = idx.where.size();
  }
  // An unordered_map node (next pointer, key, value) as the allocator rounds it, and its bucket.
  constexpr size_t kLocator = 32 + sizeof(void*);
  // Adds the number, the deleted flag, the metadata pointer, the two stored norms and the locator.
  // On a 64-bit platform, 520 bytes per entry become 520 + 8 + 1 + 8 + 8 + 40 = 585.
  return held * (bytes_per_entry(index) + sizeof(size_t) + 1 + sizeof(QZ_Metadata*) +
                 2 * sizeof(float) + kLocator);
}

// Returns null for an unknown or deleted number.
QZ_Vector* copy_entry(const void* index, size_t number) noexcept {
  if (!index) return nullptr;
  const Index& idx = *static_cast<const Index*>(index);
  std::shared_lock<std::shared_mutex> lock(idx.rw);
  auto it = idx.where.find(number);
  if (it == idx.where.end()) return nullptr;
  const List& l = *idx.lists[it->second.list];
  const size_t pos = it->second.pos;
  if (l.deleted[pos]) return nullptr;
  return ivf::copy_hit_vector(idx.dim, l.vecs.data() + pos * idx.dim, l.meta[pos]);
}

// `fn` runs with the index lock held shared, so it must not call train, delete or update on the
// same index, which need that lock exclusively.
void for_each_metadata(const void* index, void (*fn)(void*, size_t, const QZ_Metadata*),
                       void* ctx) {
  if (!index) return;
  const Index& idx = *static_cast<const Index*>(index);
  std::shared_lock<std::shared_mutex> lock(idx.rw);
  std::vector<std::pair<size_t, Loc>> order(idx.where.begin(), idx.where.end());
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, at] : order) {
    const List& l = *idx.lists[at.list];
    if (!l.deleted[at.pos]) fn(ctx, number, l.meta[at.pos]);
  }
}

}  // namespace qz::ivfpq

using IvfpqIndex = qz::ivfpq::Index;

extern "C" {

QZ_API void* qz_ivfpq_create(size_t dimension, const QZ_IVFPQConfig* config) {
  return qz::guarded(static_cast<void*>(nullptr), [&]() -> void* {
    QZ_IVFPQConfig cfg;
    if (!qz::ivfpq::normalize_config(dimension, config, &cfg)) return nullptr;
    return qz::ivfpq::make_index(dimension, cfg).release();
  });
}

QZ_API int qz_ivfpq_train(void* index, const float* data, size_t count) {
  if (!index || !data) return -1;
  return qz::guarded(
      -1, [&] { return qz::ivfpq::train(*static_cast<IvfpqIndex*>(index), data, count); });
}

QZ_API int qz_ivfpq_insert(void* index, QZ_Vector* vector) {
  return qz::ivfpq::insert_numbered(index, vector, nullptr);
}

QZ_API int qz_ivfpq_delete(void* index, size_t entry_index) {
  if (!index) return -1;
  return qz::guarded(-1,
                     [&] { return qz::ivfpq::del(*static_cast<IvfpqIndex*>(index), entry_index); });
}

QZ_API int qz_ivfpq_update(void* index, size_t entry_index, const float* new_data,
                           size_t dimension) {
  if (!index) return -1;
  return qz::guarded(-1, [&] {
    return qz::ivfpq::update(*static_cast<IvfpqIndex*>(index), entry_index, new_data, dimension);
  });
}

// This is the next number to be given, not the number of live entries: deletions do not lower it,
// and raise_count can move it ahead.
QZ_API size_t qz_ivfpq_count(const void* index) {
  return index ? static_cast<const IvfpqIndex*>(index)->count.load() : 0;
}

QZ_API int qz_ivfpq_is_trained(const void* index) {
  return index && static_cast<const IvfpqIndex*>(index)->trained.load() ? 1 : 0;
}

QZ_API void qz_ivfpq_destroy(void* index) {
  if (!index) return;
  // Taking the exclusive lock waits for calls already holding it. It is released before the delete
  // because a mutex must not be destroyed while locked, so the caller must see to it that no new
  // call begins.
  auto* idx = static_cast<IvfpqIndex*>(index);
  { std::unique_lock<std::shared_mutex> wait_for_users(idx->rw); }
  delete idx;
}

}  // extern "C"
