/*
 * Keeps vectors in inverted lists, each entry's floats beside a packed TurboQuant code, and
 * answers nearest-neighbour searches in two steps: the codes of the probed lists give estimates,
 * then the best candidates are scored exactly from their floats. The C functions check their
 * arguments and pass to the qz::ivf functions or straight to the shared IvfCore, which holds the
 * centroids, lists and counters. Training must come before insert and search, since both need
 * centroids. Inserts and updates encode with the index's one quantizer, so codes stay valid when
 * training is repeated.
 */
#include "index/ivfturboquant.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "index/ivf_common.hpp"
#include "index/ivfturboquant.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"

// Members are built in the order the class declares them, so layout is ready when core asks for
// layout.bytes(), the size of one entry's code. Declaring core above layout would read an unset
// value. The quantizer stays null here; ivfturboquant_make fills it in.
QZ_IVFTurboQuantIndex::QZ_IVFTurboQuantIndex(size_t dim, const QZ_IVFTurboQuantConfig& c,
                                             bool with_lists)
    : config(c),
      layout(layout_of(dim, c)),
      core(dim, {c.nlist, c.nprobe, c.train_iters, c.use_cosine}, layout.bytes(), with_lists) {
  // Copied back because saving and compaction read config while searches read core.params, and the
  // two must agree.
  config.nprobe = core.params.nprobe;  // lowered to nlist when greater
}

namespace {

// The projection count is a quarter of the dimension, rounded down: 128 gives 32 and 6 gives 1.
// Dimension 2 would give 0, so below 4 the count is set to 2.
QZ_IVFTurboQuantConfig defaults_for(size_t dim) {
  QZ_TurboQuantConfig t{8, dim < 4 ? size_t{2} : dim / 4, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO};
  return {64, 4, 15, 0, 200, t};
}

// A candidate with the key it is ranked by: under Euclidean an exact distance d ranks as d * d
// (in double, where the square of a float is exact, so distinct distances keep distinct keys)
// among squared estimates; every other score ranks as itself.
struct Ranked {
  // The caller receives item.dist; key serves for ordering alone.
  qz::ivf::HeapItem item;
  double key;
};

// Returns the number of hits written, 0 when nothing matched and -1 for a refused call. With k =
// 10 and a rerank depth of 200, the scan keeps the 200 lowest estimates, those are scored again
// from their floats, and the 10 lowest keys are reported.
int knn_tq(const QZ_IVFTurboQuantIndex& idx, const QZ_Vector* query, size_t k,
           QZ_SearchResult* results, QZ_DistanceType type, const qz::index_detail::RowFilter& rf,
           size_t nprobe) {
  const qz::ivf::IvfCore& c = idx.core;
  if (!results || k == 0 || !c.trained || !idx.quantizer || !c.query_ok(query)) return -1;
  // The estimator scores no other distance: an empty answer would pass for "nothing near".
  if (type != QZ_DISTANCE_EUCLIDEAN && type != QZ_DISTANCE_COSINE &&
      type != QZ_DISTANCE_DOT_PRODUCT)
    return -1;
  const QZ_TurboQuantizer& tq = *idx.quantizer;
  const float* q = query->data;
  // Has to outlive tables, whose rq and proj point at arrays held by this prepared query.
  qz::tq::PreparedQuery pq;
  if (pq.prepare(tq, q) != 0) return -1;
  const size_t p = c.probe_count(nprobe);
  if (c.params.nlist == 0 || p == 0) return 0;

  qz::ivf::TqQueryTables tables;
  qz::ivf::tq_query_tables(tq, pq, tables);
  qz::ivf::SearchScratch s;
  c.centroids.probes(q, p, s.probes);
  s.row.resize(c.dim);
  const size_t rerank = idx.config.default_rerank;
  // Sized by the larger of k and the rerank depth, so an entry whose estimate is a little too high
  // can still be kept and moved up by its exact score.
  qz::ivf::MaxHeap heap(std::max(k, rerank), c.lists.live());
  // The first callback scores all the codes of one list in a batch, the second offers a single
  // row's score to the heap. Neither looks at the row filter, which is left to visit_lists.
  qz::ivf::visit_lists(
      c, s, type, rf,
      [&](const qz::ivf::InvList& il, float* out) {
        tq_score_blocked(tq, idx.layout, tables, type, il.codes, out);
      },
      [&](float d, uint32_t l, uint32_t pos) {
        if (heap.admits(d)) heap.push({d, c.lists.list(l).ids[pos], l, pos});
        return true;
      });
  const size_t n = heap.size();
  if (n == 0) return 0;
  std::vector<Ranked> cand(n);
  // The heap gives up its largest item first, so the array is filled from the back: with n = 3 the
  // slots are written 2, 1, 0. Testing before the decrement keeps the unsigned i from wrapping.
  for (size_t i = n; i-- > 0;) {  // ascending estimate
    cand[i].item = heap.pop();
    cand[i].key = cand[i].item.dist;
  }
  // A depth of 0 skips exact scoring. When k exceeds the depth, say 500 against 200, candidates
  // 200 and up keep their estimates.
  const size_t rr = std::min(n, rerank);
  for (size_t i = 0; i < rr; ++i) {
    qz::ivf::HeapItem& it = cand[i].item;
    c.entry_floats({it.list, it.pos}, s.row.data());
    const float exact = qz::kernels::ordered(type, q, s.row.data(), c.dim);
    if (!qz::ivf::usable_score(exact, type)) continue;  // the estimate stays
    it.dist = exact;
    // An exact Euclidean distance of 3 gets the key 9, which compares correctly with a squared
    // estimate of 8.7, while the reported distance stays 3.
    cand[i].key = type == QZ_DISTANCE_EUCLIDEAN ? static_cast<double>(exact) * exact : exact;
  }
  const size_t m = std::min(n, k);
  // Exact scores can reorder the candidates, so the selection runs over all n of them, including
  // those that kept an estimate.
  qz::ivf::select_smallest_by(cand, m, [](const Ranked& r) { return r.key; });
  for (size_t i = 0; i < m; ++i) {
    const qz::ivf::HeapItem& it = cand[i].item;
    qz::ivf::fill_hit(results[i], c.hit_vector({it.list, it.pos}, s.row.data()), it.dist, it.id);
  }
  return static_cast<int>(m);
}

}  // namespace

namespace qz::ivf {

QZ_IVFTurboQuantIndex* ivfturboquant_make(size_t dim, const QZ_IVFTurboQuantConfig& c,
                                          bool with_lists) {
  // A code describes the vector as dim / 2 pairs, so an odd dimension would leave one component
  // without a partner.
  if (dim == 0 || dim % 2 != 0) return nullptr;
  // Made before the index, so refused settings return null without building any lists. If building
  // the index throws, the deleter frees the quantizer.
  std::unique_ptr<QZ_TurboQuantizer, TqDeleter> q(turboquant_create(dim, &c.turbo));
  if (!q) return nullptr;
  auto idx = std::make_unique<QZ_IVFTurboQuantIndex>(dim, c, with_lists);
  idx->quantizer = std::move(q);
  return idx.release();
}

int ivfturboquant_search_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                size_t k, QZ_SearchResult* results, QZ_DistanceType type,
                                const qz::index_detail::RowFilter& rf, size_t nprobe) noexcept {
  if (!index) return -1;
  // The function is noexcept, so an exception that got out would end the process; guarded returns
  // -1 instead.
  return qz::guarded(-1, [&] { return knn_tq(*index, query, k, results, type, rf, nprobe); });
}

int ivfturboquant_range_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                               float radius, QZ_SearchResult* results, size_t max_results,
                               QZ_DistanceType type, const qz::index_detail::RowFilter& rf,
                               size_t nprobe) noexcept {
  if (!index) return -1;
  return qz::guarded(-1, [&] {
    // Only the core is passed, so neither the quantizer nor its estimator takes part, and the
    // limit to three distance types in knn_tq is not applied here.
    return range_exact(index->core, query, radius, results, max_results, type, rf, nprobe);
  });
}

int ivfturboquant_search_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                size_t k, QZ_SearchResult* results, QZ_DistanceType type,
                                const char* fkey, const char* fval, size_t nprobe) noexcept {
  return ivfturboquant_search_nprobe(index, query, k, results, type,
                                     index_detail::RowFilter::pair(fkey, fval), nprobe);
}

int ivfturboquant_range_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                               float radius, QZ_SearchResult* results, size_t max_results,
                               QZ_DistanceType type, const char* fkey, const char* fval,
                               size_t nprobe) noexcept {
  return ivfturboquant_range_nprobe(index, query, radius, results, max_results, type,
                                    index_detail::RowFilter::pair(fkey, fval), nprobe);
}

size_t ivfturboquant_probes(const QZ_IVFTurboQuantIndex* index, size_t nprobe) noexcept {
  return index ? index->core.probe_count(nprobe) : 0;
}

size_t ivfturboquant_lists(const QZ_IVFTurboQuantIndex* index) noexcept {
  return index ? index->core.params.nlist : 0;
}

// Leaves the source index as it is. The copy is built from the same config, seed included, so its
// quantizer matches the source's and nothing has to be encoded again.
QZ_IVFTurboQuantIndex* ivfturboquant_compacted(const QZ_IVFTurboQuantIndex* index) noexcept {
  if (!index) return nullptr;
  return qz::guarded(static_cast<QZ_IVFTurboQuantIndex*>(nullptr), [&] {
    std::unique_ptr<QZ_IVFTurboQuantIndex> out(
        ivfturboquant_make(index->core.dim, index->config, true));
    // Both returns need the same pointer type, or the lambda's return type could not be deduced.
    if (!out) return static_cast<QZ_IVFTurboQuantIndex*>(nullptr);
    copy_live_entries(index->core, out->core);  // codes copied: same settings, same codes
    return out.release();
  });
}

// One past the highest id handed out, not a count of entries: after five inserts and two deletes
// it is still 5.
size_t ivfturboquant_next_id(const QZ_IVFTurboQuantIndex* index) noexcept {
  return index ? index->core.next_id : 0;
}

size_t ivfturboquant_entry_bytes(const QZ_IVFTurboQuantIndex* index) noexcept {
  return index ? index->core.lists.entry_bytes() : 0;
}

QZ_Vector* ivfturboquant_copy_entry(const QZ_IVFTurboQuantIndex* index, size_t id) noexcept {
  return index ? copy_live_entry(index->core, id) : nullptr;
}

void ivfturboquant_for_each_metadata(const QZ_IVFTurboQuantIndex* index,
                                     void (*fn)(void*, size_t, const QZ_Metadata*), void* ctx) {
  if (index) for_each_live_metadata(index->core, fn, ctx);
}

// For 128 dimensions and 32 projections this is 6 x 64 + 32 + 4 = 420 bytes, next to 512 bytes of
// floats.
size_t ivfturboquant_code_bytes(const QZ_IVFTurboQuantIndex* index) noexcept {
  return index ? index->layout.bytes() : 0;
}

}  // namespace qz::ivf

extern "C" {

QZ_API QZ_IVFTurboQuantIndex* ivfturboquant_create(size_t dimension,
                                                   const QZ_IVFTurboQuantConfig* config) {
  return qz::guarded(static_cast<QZ_IVFTurboQuantIndex*>(nullptr), [&] {
    return qz::ivf::ivfturboquant_make(dimension, config ? *config : defaults_for(dimension), true);
  });
}

// May be called again on a filled index: the entries are then placed anew under the new centroids.
// Fewer samples than lists are refused.
QZ_API int ivfturboquant_train(QZ_IVFTurboQuantIndex* index, const float* data, size_t count) {
  if (!index || !data || count == 0) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (c.params.nlist == 0 || count < c.params.nlist) return -1;
  return qz::guarded(-1, [&] {
    size_t total;
    // Rejects a sample size that would wrap, since total sets the end of the range copied from
    // data.
    if (!qz::checked_mul(count, c.dim, &total)) return -1;
    // Centroids are learned on a private copy (unit length in cosine mode); entries, queries and
    // codes always use the floats as given.
    std::vector<float> copy = c.params.use_cosine ? qz::ivf::unit_copy(data, count, c.dim)
                                                  : std::vector<float>(data, data + total);
    // Learned apart from the index, so running out of memory during k-means leaves the current
    // centroids in use.
    qz::ivf::Centroids fresh(c.params.nlist, c.dim);
    fresh.assign(qz::ivf::kmeans(copy.data(), count, c.dim, c.params.nlist, c.params.train_iters));
    copy = {};
    qz::ivf::Centroids old = std::move(c.centroids);
    // Installed before the entries are placed again, because replace_entries is handed just the
    // core and finds the centroids there. The old set is kept for the way back.
    c.centroids = std::move(fresh);
    try {
      // The quantizer never changes, so entries keep their codes.
      if (c.lists.total() > 0) qz::ivf::replace_entries(c, nullptr, nullptr);
    } catch (...) {
      // Lists and centroids must belong together, so a failed placement brings the old centroids
      // back before guarded reports -1.
      c.centroids = std::move(old);
      throw;
    }
    // Set last, so a first training that fails leaves the index untrained.
    c.trained = true;
    return 0;
  });
}

QZ_API int ivfturboquant_is_trained(const QZ_IVFTurboQuantIndex* index) {
  return index && index->core.trained ? 1 : 0;
}

// Takes over the vector only on success; after -1 it still belongs to the caller.
QZ_API int ivfturboquant_insert(QZ_IVFTurboQuantIndex* index, QZ_Vector* vector) {
  if (!index || !vector || !vector->data || !index->quantizer) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (!c.trained || vector->dimension != c.dim || c.params.nlist == 0) return -1;
  if (c.next_id >= qz::ivf::kIdsSpent) return -1;  // ids are never reused
  return qz::guarded(-1, [&] {
    std::vector<float> scratch(c.centroids.scratch_size());
    const size_t l = c.centroids.nearest(vector->data, scratch.data());
    std::vector<uint8_t> code(index->layout.bytes());
    index->encode(vector->data, code.data());
    // The last step that may throw. The counters move after it, so a failed insert uses up no id.
    c.lists.append(l, c.next_id, vector->data, code.data(), false, vector->metadata);
    ++c.next_id;
    ++c.total_count;
    // Cleared before vector_destroy, which would otherwise free the metadata the entry now holds.
    vector->metadata = nullptr;  // now the entry's
    vector_destroy(vector);
    return 0;
  });
}

QZ_API int ivfturboquant_search(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                size_t k, QZ_SearchResult* results, QZ_DistanceType distance_type,
                                const char* filter_key, const char* filter_value) {
  // C callers can pass any integer as the enum, so the value is checked before it is used.
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::ivf::ivfturboquant_search_nprobe(index, query, k, results, distance_type, filter_key,
                                              filter_value, 0);
}

QZ_API int ivfturboquant_range_search(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                      float radius, QZ_SearchResult* results, size_t max_results,
                                      QZ_DistanceType distance_type, const char* filter_key,
                                      const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::ivf::ivfturboquant_range_nprobe(index, query, radius, results, max_results,
                                             distance_type, filter_key, filter_value, 0);
}

QZ_API int ivfturboquant_delete(QZ_IVFTurboQuantIndex* index, size_t entry_index) {
  return index ? delete_entry(index->core, entry_index) : -1;
}

// Needs no test for training: an untrained index accepts no entries, so find_live has nothing to
// find and the call returns -1.
QZ_API int ivfturboquant_update(QZ_IVFTurboQuantIndex* index, size_t entry_index,
                                const float* new_data, size_t dimension) {
  if (!index || !new_data || !index->quantizer) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (dimension != c.dim) return -1;
  qz::ivf::Loc at;
  if (!qz::ivf::find_live(c, entry_index, &at)) return -1;
  return qz::guarded(-1, [&] {
    // The new code is made before anything changes, so a failure leaves the entry as it was.
    std::vector<uint8_t> code(index->layout.bytes());
    index->encode(new_data, code.data());
    // Floats and code go in together; estimates would be wrong for an entry holding a code of its
    // earlier floats.
    qz::ivf::update_entry(c, at, new_data, code.data());
    return 0;
  });
}

QZ_API size_t ivfturboquant_count(const QZ_IVFTurboQuantIndex* index) {
  return index ? index->core.lists.live() : 0;
}

// Null is allowed, as delete ignores it. The quantizer is released through TqDeleter.
QZ_API void ivfturboquant_destroy(QZ_IVFTurboQuantIndex* index) { delete index; }

}  // extern "C"
