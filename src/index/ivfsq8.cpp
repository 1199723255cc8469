/*
 * Runs a nearest-neighbour index that codes each dimension of a vector as one byte and groups
 * entries into lists by centroid. Training must come first, because inserts and k-nearest searches
 * need both the centroids and the template of bounds it produces. A k-nearest search scores the
 * codes in the probed lists, keeps the best candidates in a heap and rescores the leading ones
 * from floats, while a range search works from the core alone. Entries live in the core's lists,
 * and the template gives their codes meaning, so replacing the template means coding the stored
 * entries again. Save and load share one fixed field order.
 */
#include "index/ivfsq8.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "index/ivf_common.hpp"
#include "index/ivfsq8.hpp"
#include "math/kernels.hpp"
#include "quant/scalar_quant.hpp"
#include "schema/vector.h"
#include "storage/scalar_quant.h"

namespace {

// The trained range entries are coded against: bounds of one pair or one per dimension.
struct Sq8Template {
  std::vector<float> lo, hi;
  uint32_t per_dimension = 0;  // as stored (training writes 0 or 1)
  qz::ivf::Sq8Bounds decode;   // lo and hi - lo, what the approximate scores decode with

  // Must run after lo, hi and per_dimension are set, since decode holds derived copies that later
  // changes to those fields would not reach. A pair lo = -1, hi = 3 gives a range of 4.
  void finish() {
    decode.lo = lo;
    decode.range.resize(lo.size());
    for (size_t i = 0; i < lo.size(); ++i) decode.range[i] = hi[i] - lo[i];
    decode.per_dim = per_dimension != 0;
  }
};

}  // namespace

// Training and loading set core.trained and tmpl together. The lengths of tmpl's lo and hi must
// agree with config.per_dimension: one value each when it is 0, core.dim values otherwise.
struct QZ_IVFSQ8Index {
  QZ_IVFSQ8Config config;
  qz::ivf::IvfCore core;
  std::unique_ptr<Sq8Template> tmpl;  // null until trained

  // The second dim is the code size, one byte per dimension. Loading passes with_lists = false
  // because it reads the lists from the file.
  QZ_IVFSQ8Index(size_t dim, const QZ_IVFSQ8Config& c, bool with_lists)
      : config(c), core(dim, {c.nlist, c.nprobe, c.train_iters, c.use_cosine}, dim, with_lists) {
    // Takes the core's value back, so a saved file carries the nprobe the core works with.
    config.nprobe = core.params.nprobe;
  }

  // One byte per dimension against the template's bounds (8 bits whatever the template says).
  void encode(const float* x, uint8_t* out) const noexcept {
    // Dereferences tmpl, so callers check for a template first. The flag comes from config, not
    // from the template, which is why loading refuses a file where the two disagree.
    qz::sq::encode_into(x, core.dim, 8, config.per_dimension != 0, tmpl->lo.data(), tmpl->hi.data(),
                        out);
  }
  // Plain function pointer form of encode for the shared insert and re-placement code, which gets
  // the index as self.
  static void encode_cb(const void* self, const float* x, uint8_t* out) {
    static_cast<const QZ_IVFSQ8Index*>(self)->encode(x, out);
  }
};

namespace {

// Positional: nlist, nprobe, train_iters, use_cosine, per_dimension, default_rerank.
constexpr QZ_IVFSQ8Config kIvfSq8Defaults = {64, 4, 15, 0, 0, 200};

QZ_IVFSQ8Index* make_ivfsq8(size_t dim, const QZ_IVFSQ8Config& c, bool with_lists) {
  if (dim == 0) return nullptr;
  return new QZ_IVFSQ8Index(dim, c, with_lists);
}

// Keeps max(k, rerank) candidates by approximate score, rescores the first rerank of them and
// returns the best k. With k = 10 and rerank = 200, up to 200 are kept and rescored for 10 hits;
// with k = 500, up to 500 are kept and those after the first 200 compete on their approximate
// scores. Returns -1 for bad arguments or an untrained index, and 0 when nothing is found; results
// past the returned count are left untouched.
int knn_sq8(const QZ_IVFSQ8Index& idx, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
            QZ_DistanceType type, const qz::index_detail::RowFilter& rf, size_t nprobe) {
  const qz::ivf::IvfCore& c = idx.core;
  if (!results || k == 0 || !c.trained || !idx.tmpl || !c.query_ok(query)) return -1;
  const size_t p = c.probe_count(nprobe);
  if (c.params.nlist == 0 || p == 0) return 0;
  const float* q = query->data;
  qz::ivf::SearchScratch s;
  c.centroids.probes(q, p, s.probes);
  s.row.resize(c.dim);
  const size_t rerank = idx.config.default_rerank;
  qz::ivf::MaxHeap heap(std::max(k, rerank), c.lists.live());
  const qz::ivf::Sq8Bounds& bounds = idx.tmpl->decode;
  qz::ivf::visit_lists(
      c, s, type, rf,
      [&](const qz::ivf::InvList& il, float* out) {
        score_sq8_blocked(type, q, il.codes, bounds, out);
      },
      [&](float d, uint32_t l, uint32_t pos) {
        // Testing the score first spares the id lookup for entries the heap would turn away.
        if (heap.admits(d)) heap.push({d, c.lists.list(l).ids[pos], l, pos});
        return true;
      });
  const size_t n = heap.size();
  std::vector<qz::ivf::HeapItem> cand(n);
  // The heap gives up its largest score first, so filling from the back puts the best candidates
  // in front, where the rescoring below expects them.
  for (size_t i = n; i-- > 0;) cand[i] = heap.pop();  // ascending approximate score
  const size_t rr = std::min(n, rerank);
  for (size_t i = 0; i < rr; ++i) {
    c.entry_floats({cand[i].list, cand[i].pos}, s.row.data());
    const float exact = qz::kernels::ordered(type, q, s.row.data(), c.dim);
    // An unusable exact score leaves the approximate one in place, so the candidate stays in the
    // running.
    if (qz::ivf::usable_score(exact, type)) cand[i].dist = exact;
  }
  const size_t m = std::min(n, k);
  // Rescoring can change the order, so the m smallest are picked again from all n candidates, not
  // just the rescored ones.
  qz::ivf::select_smallest(cand, m);
  for (size_t i = 0; i < m; ++i)
    qz::ivf::fill_hit(results[i], c.hit_vector({cand[i].list, cand[i].pos}, s.row.data()),
                      cand[i].dist, cand[i].id);
  return static_cast<int>(m);
}

}  // namespace

namespace qz::ivf {

int ivfsq8_search_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType type,
                         const qz::index_detail::RowFilter& rf, size_t nprobe) noexcept {
  if (!index) return -1;
  return qz::guarded(-1, [&] { return knn_sq8(*index, query, k, results, type, rf, nprobe); });
}

// Only the core is passed on. The bounds that decode the codes stay behind in tmpl, so hits do not
// depend on approximate scores.
int ivfsq8_range_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, float radius,
                        QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                        const qz::index_detail::RowFilter& rf, size_t nprobe) noexcept {
  if (!index) return -1;
  return qz::guarded(-1, [&] {
    return range_exact(index->core, query, radius, results, max_results, type, rf, nprobe);
  });
}

// The temporary filter lives until the full call expression ends, so the search may hold a
// reference to it.
int ivfsq8_search_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType type, const char* fkey,
                         const char* fval, size_t nprobe) noexcept {
  return ivfsq8_search_nprobe(index, query, k, results, type,
                              index_detail::RowFilter::pair(fkey, fval), nprobe);
}

int ivfsq8_range_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, float radius,
                        QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                        const char* fkey, const char* fval, size_t nprobe) noexcept {
  return ivfsq8_range_nprobe(index, query, radius, results, max_results, type,
                             index_detail::RowFilter::pair(fkey, fval), nprobe);
}

// Uses the same probe_count as knn_sq8, so it reports the number of lists that a search with this
// nprobe would visit.
size_t ivfsq8_probes(const QZ_IVFSQ8Index* index, size_t nprobe) noexcept {
  return index ? index->core.probe_count(nprobe) : 0;
}

size_t ivfsq8_lists(const QZ_IVFSQ8Index* index) noexcept {
  return index ? index->core.params.nlist : 0;
}

// Builds a second index with the same config and its own copy of the template, then copies the
// live entries over. Equal bounds keep the existing codes meaningful. The source is not changed,
// and the caller owns the result.
QZ_IVFSQ8Index* ivfsq8_compacted(const QZ_IVFSQ8Index* index) noexcept {
  if (!index) return nullptr;
  return qz::guarded(static_cast<QZ_IVFSQ8Index*>(nullptr), [&] {
    // Held by a unique_ptr until release, so an exception during the copy frees the half-built
    // index.
    std::unique_ptr<QZ_IVFSQ8Index> out(make_ivfsq8(index->core.dim, index->config, true));
    if (index->tmpl) out->tmpl = std::make_unique<Sq8Template>(*index->tmpl);
    copy_live_entries(index->core, out->core);
    return out.release();
  });
}

int ivfsq8_insert_rows(QZ_IVFSQ8Index* index, const float* rows, size_t n, size_t dimension,
                       size_t* taken) noexcept {
  // Without a template encode_cb would dereference null, so the call is refused here and taken is
  // still set.
  if (!index || !index->tmpl) {
    if (taken) *taken = 0;
    return -1;
  }
  return insert_rows_guarded(index->core, rows, n, dimension, taken, &QZ_IVFSQ8Index::encode_cb,
                             index);
}

// The id that the next successful insert will give its vector.
size_t ivfsq8_next_id(const QZ_IVFSQ8Index* index) noexcept {
  return index ? index->core.next_id : 0;
}

size_t ivfsq8_entry_bytes(const QZ_IVFSQ8Index* index) noexcept {
  return index ? index->core.lists.entry_bytes() : 0;
}

QZ_Vector* ivfsq8_copy_entry(const QZ_IVFSQ8Index* index, size_t id) noexcept {
  return index ? copy_live_entry(index->core, id) : nullptr;
}

void ivfsq8_for_each_metadata(const QZ_IVFSQ8Index* index,
                              void (*fn)(void*, size_t, const QZ_Metadata*), void* ctx) {
  if (index) for_each_live_metadata(index->core, fn, ctx);
}

}  // namespace qz::ivf

extern "C" {

// A null config selects the defaults; a given one is copied, so the caller may discard it
// afterwards.
QZ_API QZ_IVFSQ8Index* ivfsq8_create(size_t dimension, const QZ_IVFSQ8Config* config) {
  return qz::guarded(static_cast<QZ_IVFSQ8Index*>(nullptr), [&] {
    return make_ivfsq8(dimension, config ? *config : kIvfSq8Defaults, true);
  });
}

// Needs at least nlist vectors: 63 vectors for 64 lists return -1 with nothing changed. Centroids
// and template are built aside and then swapped in. Training again is allowed and re-places the
// entries already stored.
QZ_API int ivfsq8_train(QZ_IVFSQ8Index* index, const float* data, size_t count) {
  if (!index || !data || count == 0) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (c.params.nlist == 0 || count < c.params.nlist) return -1;
  return qz::guarded(-1, [&] {
    size_t total;
    if (!qz::checked_mul(count, c.dim, &total)) return -1;
    qz::ivf::Centroids fresh(c.params.nlist, c.dim);
    // In cosine mode the centroids are learned from unit-length copies, leaving the caller's data
    // as it was.
    if (c.params.use_cosine) {
      std::vector<float> unit = qz::ivf::unit_copy(data, count, c.dim);
      fresh.assign(
          qz::ivf::kmeans(unit.data(), count, c.dim, c.params.nlist, c.params.train_iters));
    } else {
      fresh.assign(qz::ivf::kmeans(data, count, c.dim, c.params.nlist, c.params.train_iters));
    }
    // The template comes from the vectors as given: inserted vectors are stored and coded
    // unscaled, so their codes and the bounds must share that space.
    const QZ_ScalarQuantConfig sqc{8, index->config.per_dimension ? 1 : 0};
    // The deleter frees the trained range on every way out, including the early return and
    // exceptions.
    std::unique_ptr<QZ_ScalarQuantVector, void (*)(QZ_ScalarQuantVector*)> range(
        scalar_quantize_train(data, count, c.dim, &sqc), scalar_quant_vector_destroy);
    if (!range) return -1;
    auto t = std::make_unique<Sq8Template>();
    // Number of bound pairs to copy: one per dimension, or a single shared pair.
    const size_t b = sqc.per_dimension ? c.dim : 1;
    t->lo.assign(range->min_vals, range->min_vals + b);
    t->hi.assign(range->max_vals, range->max_vals + b);
    t->per_dimension = static_cast<uint32_t>(sqc.per_dimension);
    t->finish();

    // The old centroids and template are kept until the stored entries have been re-placed, so a
    // failure can put them back.
    qz::ivf::Centroids old_c = std::move(c.centroids);
    std::unique_ptr<Sq8Template> old_t = std::move(index->tmpl);
    c.centroids = std::move(fresh);
    // Has to be installed before replace_entries, because encode_cb reads the bounds through
    // index->tmpl.
    index->tmpl = std::move(t);
    try {
      if (c.lists.total() > 0) qz::ivf::replace_entries(c, &QZ_IVFSQ8Index::encode_cb, index);
    } catch (...) {
      // Old codes decode correctly only against the old bounds. This restores the centroids and
      // template; the lists are not touched here.
      c.centroids = std::move(old_c);
      index->tmpl = std::move(old_t);
      throw;
    }
    // Set last, so a failed first training leaves the index untrained.
    c.trained = true;
    return 0;
  });
}

QZ_API int ivfsq8_is_trained(const QZ_IVFSQ8Index* index) {
  return index && index->core.trained ? 1 : 0;
}

// On success the index takes over the metadata and destroys the vector, so the caller must not use
// it again. On -1 from the checks above the append, the caller still owns it.
QZ_API int ivfsq8_insert(QZ_IVFSQ8Index* index, QZ_Vector* vector) {
  if (!index || !vector || !vector->data) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (!c.trained || !index->tmpl || vector->dimension != c.dim || c.params.nlist == 0) return -1;
  if (c.next_id >= qz::ivf::kIdsSpent) return -1;  // ids are never reused
  return qz::guarded(-1, [&] {
    const size_t l = c.centroids.nearest(vector->data, c.centroids.thread_scratch());
    std::vector<uint8_t> code(c.dim);
    index->encode(vector->data, code.data());
    // Comes before the counters move, so an exception here uses up no id.
    c.lists.append(l, c.next_id, vector->data, code.data(), false, vector->metadata);
    ++c.next_id;
    ++c.total_count;
    // The list now holds the metadata; without this, vector_destroy would free it from under the
    // entry.
    vector->metadata = nullptr;
    vector_destroy(vector);
    return 0;
  });
}

// The distance type is checked here because the qz::ivf functions pass it on as given.
QZ_API int ivfsq8_search(const QZ_IVFSQ8Index* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType distance_type,
                         const char* filter_key, const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::ivf::ivfsq8_search_nprobe(index, query, k, results, distance_type, filter_key,
                                       filter_value, 0);
}

QZ_API int ivfsq8_range_search(const QZ_IVFSQ8Index* index, const QZ_Vector* query, float radius,
                               QZ_SearchResult* results, size_t max_results,
                               QZ_DistanceType distance_type, const char* filter_key,
                               const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::ivf::ivfsq8_range_nprobe(index, query, radius, results, max_results, distance_type,
                                      filter_key, filter_value, 0);
}

QZ_API int ivfsq8_delete(QZ_IVFSQ8Index* index, size_t entry_index) {
  return index ? delete_entry(index->core, entry_index) : -1;
}

// Replaces the floats and code of a live entry; an id that is unknown or deleted returns -1.
QZ_API int ivfsq8_update(QZ_IVFSQ8Index* index, size_t entry_index, const float* new_data,
                         size_t dimension) {
  if (!index || !new_data) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (dimension != c.dim) return -1;
  qz::ivf::Loc at;
  if (!qz::ivf::find_live(c, entry_index, &at)) return -1;
  return qz::guarded(-1, [&] {
    std::vector<uint8_t> code(c.dim);
    // With no template there is nothing to code against, so the entry's present code is read back
    // and handed on unchanged.
    if (index->tmpl)
      index->encode(new_data, code.data());
    else
      c.lists.list(at.list).codes.get(at.pos, code.data());
    qz::ivf::update_entry(c, at, new_data, code.data());
    return 0;
  });
}

QZ_API size_t ivfsq8_count(const QZ_IVFSQ8Index* index) {
  return index ? index->core.lists.live() : 0;
}

// Writes nine header words, then for a trained index the centroids and template, then the list
// count and the lists. Loading reads in exactly this order, so a change here needs the same change
// there.
QZ_API int ivfsq8_save(const QZ_IVFSQ8Index* index, FILE* out, uint32_t /*version*/) {
  if (!index || !out) return -1;
  return qz::guarded(-1, [&] {
    const qz::ivf::IvfCore& c = index->core;
    const QZ_IVFSQ8Config& cf = index->config;
    // Every size is checked before the first write, so an index too large for the 32-bit fields
    // leaves the stream untouched.
    if (!qz::ivf::fits_u32(c.dim) || !qz::ivf::fits_u32(cf.nlist) ||
        !qz::ivf::fits_u32(cf.nprobe) || !qz::ivf::fits_u32(cf.train_iters) ||
        !qz::ivf::fits_u32(cf.default_rerank) || !qz::ivf::fits_u32(c.next_id))
      return -1;
    // The trained branch below dereferences the template.
    if (c.trained && !index->tmpl) return -1;
    qz::Writer w(out);
    w.u32(static_cast<uint32_t>(c.dim));
    w.u32(static_cast<uint32_t>(cf.nlist));
    w.u32(static_cast<uint32_t>(cf.nprobe));
    w.u32(static_cast<uint32_t>(cf.train_iters));
    w.u32(static_cast<uint32_t>(cf.use_cosine));
    w.u32(static_cast<uint32_t>(cf.per_dimension));
    w.u32(static_cast<uint32_t>(cf.default_rerank));
    w.u32(c.trained ? 1u : 0u);
    w.u32(static_cast<uint32_t>(c.next_id));
    if (c.trained) {
      const Sq8Template& t = *index->tmpl;
      w.floats(c.centroids.rows().data(), c.centroids.rows().size());
      w.u32(static_cast<uint32_t>(c.dim));
      w.u32(8);
      w.u32(t.per_dimension);
      w.u32(static_cast<uint32_t>(c.dim));  // bytes per vector at 8 bits
      w.floats(t.lo.data(), t.lo.size());
      w.floats(t.hi.data(), t.hi.size());
    }
    w.u32(static_cast<uint32_t>(cf.nlist));
    if (!qz::ivf::write_lists(w, c.lists)) return -1;
    // Single writes are not checked as they happen; this is where their failure shows.
    return w.ok() ? 0 : -1;
  });
}

// Passing dimension 0 accepts whatever the file holds; otherwise it must match. The caller's
// pointer is written only after everything has been read and checked.
QZ_API int ivfsq8_load(void** index_ptr, FILE* in, size_t dimension, uint32_t /*version*/) {
  if (!index_ptr || !in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    // dimension, nlist, nprobe, train_iters, use_cosine, per_dimension, default_rerank,
    // trained, next_id
    uint32_t f[9];
    for (uint32_t& v : f)
      if (!r.u32(v)) return -1;
    if (f[0] == 0 || (dimension != 0 && dimension != f[0])) return -1;
    const size_t dim = f[0], nlist = f[1];
    // Comes before anything is sized by nlist, which is still just a number from the file.
    if (!r.count(nlist, sizeof(uint32_t))) return -1;
    QZ_IVFSQ8Config cfg{nlist, f[2], f[3], static_cast<int>(f[4]), static_cast<int>(f[5]), f[6]};
    std::unique_ptr<QZ_IVFSQ8Index> idx(make_ivfsq8(dim, cfg, false));
    qz::ivf::IvfCore& c = idx->core;
    c.trained = f[7] != 0;
    c.next_id = f[8];
    if (c.trained) {
      size_t n;
      if (!qz::checked_mul(nlist, dim, &n)) return -1;
      std::vector<float> cent;
      if (!qz::ivf::read_floats_growing(r, n, cent)) return -1;
      c.centroids.assign(std::move(cent));
      uint32_t tdim, tbits, tper, tbytes;
      if (!r.u32(tdim) || !r.u32(tbits) || !r.u32(tper) || !r.u32(tbytes)) return -1;
      // Entry codes are one byte per dimension against these bounds: anything else would decode
      // past the codes or with the wrong pairs.
      if (tdim != dim || tbits != 8 || tbytes != dim || (tper != 0) != (cfg.per_dimension != 0))
        return -1;
      auto t = std::make_unique<Sq8Template>();
      t->per_dimension = tper;
      // Must equal the lengths that saving wrote for lo and hi, or the reads after it would fall
      // out of step.
      const size_t b = tper ? dim : 1;
      if (!qz::ivf::read_floats_growing(r, b, t->lo) || !qz::ivf::read_floats_growing(r, b, t->hi))
        return -1;
      t->finish();
      idx->tmpl = std::move(t);
    }
    uint32_t list_count;
    // The list count repeats the header's nlist, so a mismatch shows that the stream and the
    // header disagree.
    if (!r.u32(list_count) || list_count != nlist) return -1;
    if (!qz::ivf::read_lists(r, c.lists, nlist, c.next_id)) return -1;
    if (!idx->tmpl && c.lists.total() > 0) return -1;  // entries need a template for their codes
    // Not stored in the file, so it is rebuilt from the lists.
    c.total_count = c.lists.total();
    *index_ptr = idx.release();
    return 0;
  });
}

// Null is accepted, since delete ignores it.
QZ_API void ivfsq8_destroy(QZ_IVFSQ8Index* index) { delete index; }

}  // extern "C"
