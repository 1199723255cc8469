/*
 * Wraps a shared inverted-file core as an index that groups vectors into lists around k-means
 * centroids, and exposes it through a C API plus a few C++ helpers. An index is created first,
 * then trained to get centroids; single inserts are refused until that is done. Searches go from
 * the C entry points through the nprobe overloads into the exact scans of the core. Work that may
 * throw runs inside a guard that turns the exception into a failure value. Save and load must
 * agree on one field order.
 */
#include "index/ivfflat.h"

#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "index/ivf_common.hpp"
#include "index/ivfflat.hpp"
#include "schema/vector.h"

struct QZ_IVFFlatIndex {
  QZ_IVFFlatConfig config;
  qz::ivf::IvfCore core;

  // with_lists is true for a new or compacted index and false when loading, where read_lists fills
  // the list storage afterwards.
  QZ_IVFFlatIndex(size_t dim, const QZ_IVFFlatConfig& c, bool with_lists)
      : config(c), core(dim, params_of(c), 0, with_lists) {
    // Saving and compacting read config, so the lowered value has to be copied back here or the
    // two would disagree. With nlist 2 and nprobe 4, both end up holding 2.
    config.nprobe = core.params.nprobe;  // lowered to nlist when greater
  }
  // Static because it runs in the initializer list, before the core exists.
  static qz::ivf::IvfParams params_of(const QZ_IVFFlatConfig& c) {
    return {c.nlist, c.nprobe, c.train_iters, c.use_cosine};
  }
};

namespace {

// In field order: 64 lists, 4 probes, 15 training iterations, cosine off. With these, training
// needs at least 64 vectors.
constexpr QZ_IVFFlatConfig kIvfFlatDefaults = {64, 4, 15, 0};

// Returns null for a zero dimension; a failed allocation throws instead, so callers run this
// inside the guard.
QZ_IVFFlatIndex* make_ivfflat(size_t dim, const QZ_IVFFlatConfig& c, bool with_lists) {
  if (dim == 0) return nullptr;
  return new QZ_IVFFlatIndex(dim, c, with_lists);
}

}  // namespace

namespace qz::ivf {

// The RowFilter overloads do the work, and the string-pair overloads below only build a filter and
// forward. The distance type is not checked here; the C entry points do that before calling.
int ivfflat_search_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType type,
                          const qz::index_detail::RowFilter& rf, size_t nprobe) noexcept {
  if (!index) return -1;
  return qz::guarded(-1,
                     [&] { return knn_exact(index->core, query, k, results, type, rf, nprobe); });
}

int ivfflat_range_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, float radius,
                         QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                         const qz::index_detail::RowFilter& rf, size_t nprobe) noexcept {
  if (!index) return -1;
  return qz::guarded(-1, [&] {
    return range_exact(index->core, query, radius, results, max_results, type, rf, nprobe);
  });
}

int ivfflat_search_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType type, const char* fkey,
                          const char* fval, size_t nprobe) noexcept {
  return ivfflat_search_nprobe(index, query, k, results, type,
                               index_detail::RowFilter::pair(fkey, fval), nprobe);
}

int ivfflat_range_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, float radius,
                         QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                         const char* fkey, const char* fval, size_t nprobe) noexcept {
  return ivfflat_range_nprobe(index, query, radius, results, max_results, type,
                              index_detail::RowFilter::pair(fkey, fval), nprobe);
}

size_t ivfflat_probes(const QZ_IVFFlatIndex* index, size_t nprobe) noexcept {
  return index ? index->core.probe_count(nprobe) : 0;
}

size_t ivfflat_lists(const QZ_IVFFlatIndex* index) noexcept {
  return index ? index->core.params.nlist : 0;
}

// Builds a second index with the same dimension and settings and copies the live entries over,
// leaving the source untouched. The caller owns the result. The unique_ptr frees the partial copy
// if copying throws.
QZ_IVFFlatIndex* ivfflat_compacted(const QZ_IVFFlatIndex* index) noexcept {
  if (!index) return nullptr;
  return qz::guarded(static_cast<QZ_IVFFlatIndex*>(nullptr), [&] {
    std::unique_ptr<QZ_IVFFlatIndex> out(make_ivfflat(index->core.dim, index->config, true));
    copy_live_entries(index->core, out->core);
    return out.release();
  });
}

int ivfflat_insert_rows(QZ_IVFFlatIndex* index, const float* rows, size_t n, size_t dimension,
                        size_t* taken) noexcept {
  if (!index) {
    // The count is set even on this failure, so a caller that passed one never reads an unset
    // value.
    if (taken) *taken = 0;
    return -1;
  }
  return insert_rows_guarded(index->core, rows, n, dimension, taken, nullptr, nullptr);
}

size_t ivfflat_next_id(const QZ_IVFFlatIndex* index) noexcept {
  return index ? index->core.next_id : 0;
}

size_t ivfflat_entry_bytes(const QZ_IVFFlatIndex* index) noexcept {
  return index ? index->core.lists.entry_bytes() : 0;
}

QZ_Vector* ivfflat_copy_entry(const QZ_IVFFlatIndex* index, size_t id) noexcept {
  return index ? copy_live_entry(index->core, id) : nullptr;
}

// Not noexcept, unlike its neighbours: an exception thrown by the callback is not stopped here.
void ivfflat_for_each_metadata(const QZ_IVFFlatIndex* index,
                               void (*fn)(void*, size_t, const QZ_Metadata*), void* ctx) {
  if (index) for_each_live_metadata(index->core, fn, ctx);
}

}  // namespace qz::ivf

extern "C" {

// A null config selects the defaults. Returns null for dimension 0 or when construction throws.
QZ_API QZ_IVFFlatIndex* ivfflat_create(size_t dimension, const QZ_IVFFlatConfig* config) {
  return qz::guarded(static_cast<QZ_IVFFlatIndex*>(nullptr), [&] {
    return make_ivfflat(dimension, config ? *config : kIvfFlatDefaults, true);
  });
}

QZ_API int ivfflat_train(QZ_IVFFlatIndex* index, const float* data, size_t count) {
  if (!index || !data || count == 0) return -1;
  qz::ivf::IvfCore& c = index->core;
  // There must be at least as many training vectors as lists: with nlist 64, a count of 63 fails.
  if (c.params.nlist == 0 || count < c.params.nlist) return -1;
  return qz::guarded(-1, [&] {
    size_t total;
    // Only the overflow check matters here: count * dim floats must be expressible before k-means
    // walks the data.
    if (!qz::checked_mul(count, c.dim, &total)) return -1;
    qz::ivf::Centroids fresh(c.params.nlist, c.dim);
    // Clustering finishes in a separate object, so a throw here leaves the current centroids in
    // use.
    fresh.assign(qz::ivf::kmeans(data, count, c.dim, c.params.nlist, c.params.train_iters));
    qz::ivf::Centroids old = std::move(c.centroids);
    c.centroids = std::move(fresh);
    try {
      // Stored entries were assigned under the old centroids, so they must be placed again once
      // the new ones are installed. An empty index skips this.
      if (c.lists.total() > 0) qz::ivf::replace_entries(c, nullptr, nullptr);
    } catch (...) {
      // Puts the old centroids back before rethrowing, and the guard then returns -1. The trained
      // flag is set only after this point, so a failed first training does not mark the index as
      // trained.
      c.centroids = std::move(old);
      throw;
    }
    c.trained = true;
    return 0;
  });
}

QZ_API int ivfflat_is_trained(const QZ_IVFFlatIndex* index) {
  return index && index->core.trained ? 1 : 0;
}

// Takes ownership of the vector only when it returns 0; on -1 the caller still owns it and its
// metadata.
QZ_API int ivfflat_insert(QZ_IVFFlatIndex* index, QZ_Vector* vector) {
  if (!index || !vector || !vector->data) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (!c.trained || vector->dimension != c.dim || c.params.nlist == 0) return -1;
  if (c.next_id >= qz::ivf::kIdsSpent) return -1;  // ids are never reused
  return qz::guarded(-1, [&] {
    const size_t l = c.centroids.nearest(vector->data, c.centroids.thread_scratch());
    c.lists.append(l, c.next_id, vector->data, nullptr, false, vector->metadata);
    // The counters move only after the append succeeds, so a throwing append uses up no id.
    ++c.next_id;
    ++c.total_count;
    // Must be cleared before vector_destroy, which would otherwise free metadata the stored entry
    // still points to.
    vector->metadata = nullptr;  // now the entry's
    vector_destroy(vector);
    return 0;
  });
}

QZ_API int ivfflat_search(const QZ_IVFFlatIndex* index, const QZ_Vector* query, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType distance_type,
                          const char* filter_key, const char* filter_value) {
  // A C caller can pass any integer as the enum, so it is checked before use. The final 0 is the
  // nprobe argument, as this entry point takes no per-call value.
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::ivf::ivfflat_search_nprobe(index, query, k, results, distance_type, filter_key,
                                        filter_value, 0);
}

QZ_API int ivfflat_range_search(const QZ_IVFFlatIndex* index, const QZ_Vector* query, float radius,
                                QZ_SearchResult* results, size_t max_results,
                                QZ_DistanceType distance_type, const char* filter_key,
                                const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::ivf::ivfflat_range_nprobe(index, query, radius, results, max_results, distance_type,
                                       filter_key, filter_value, 0);
}

QZ_API int ivfflat_delete(QZ_IVFFlatIndex* index, size_t entry_index) {
  return index ? delete_entry(index->core, entry_index) : -1;
}

QZ_API int ivfflat_update(QZ_IVFFlatIndex* index, size_t entry_index, const float* new_data,
                          size_t dimension) {
  if (!index || !new_data) return -1;
  qz::ivf::IvfCore& c = index->core;
  if (dimension != c.dim) return -1;
  qz::ivf::Loc at;
  // Fails for an id with no live entry; otherwise it fills in the location that update_entry
  // needs.
  if (!qz::ivf::find_live(c, entry_index, &at)) return -1;
  return qz::guarded(-1, [&] {
    qz::ivf::update_entry(c, at, new_data, nullptr);
    return 0;
  });
}

// Counts live entries, not the total that load and train look at.
QZ_API size_t ivfflat_count(const QZ_IVFFlatIndex* index) {
  return index ? index->core.lists.live() : 0;
}

// Layout: seven u32 header fields, the centroids if trained, the list count, then the lists. For a
// trained index with dim 8 and nlist 4, the centroid block is 32 floats. Changing the order here
// means changing ivfflat_load too.
QZ_API int ivfflat_save(const QZ_IVFFlatIndex* index, FILE* out, uint32_t /*version*/) {
  if (!index || !out) return -1;
  return qz::guarded(-1, [&] {
    const qz::ivf::IvfCore& c = index->core;
    const QZ_IVFFlatConfig& cf = index->config;
    // The header stores these as u32, so a larger value would be cut off silently. Checking first
    // means nothing is written when one does not fit.
    if (!qz::ivf::fits_u32(c.dim) || !qz::ivf::fits_u32(cf.nlist) ||
        !qz::ivf::fits_u32(cf.nprobe) || !qz::ivf::fits_u32(cf.train_iters) ||
        !qz::ivf::fits_u32(c.next_id))
      return -1;
    qz::Writer w(out);
    w.u32(static_cast<uint32_t>(c.dim));
    w.u32(static_cast<uint32_t>(cf.nlist));
    w.u32(static_cast<uint32_t>(cf.nprobe));
    w.u32(static_cast<uint32_t>(cf.train_iters));
    w.u32(static_cast<uint32_t>(cf.use_cosine));
    w.u32(c.trained ? 1u : 0u);
    w.u32(static_cast<uint32_t>(c.next_id));
    if (c.trained) w.floats(c.centroids.rows().data(), c.centroids.rows().size());
    // nlist goes out a second time as the list count, and load rejects the file if the two differ.
    w.u32(static_cast<uint32_t>(cf.nlist));
    if (!qz::ivf::write_lists(w, c.lists)) return -1;
    // The writes above are not checked one by one, so their combined outcome is read here.
    return w.ok() ? 0 : -1;
  });
}

// Sets *index_ptr only on success, passing ownership to the caller. On failure it stays as it was
// and the partly built index is freed.
QZ_API int ivfflat_load(void** index_ptr, FILE* in, size_t dimension, uint32_t /*version*/) {
  if (!index_ptr || !in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    uint32_t f[7];  // dimension, nlist, nprobe, train_iters, use_cosine, trained, next_id
    for (uint32_t& v : f)
      if (!r.u32(v)) return -1;
    // A dimension argument of 0 accepts whatever the file holds. Otherwise they must match: asking
    // for 16 fails on a file that stores 8.
    if (f[0] == 0 || (dimension != 0 && dimension != f[0])) return -1;
    const size_t dim = f[0], nlist = f[1];
    // Every list costs at least its u32 count, so nlist is bounded by what remains.
    if (!r.count(nlist, sizeof(uint32_t))) return -1;
    QZ_IVFFlatConfig cfg{nlist, f[2], f[3], static_cast<int>(f[4])};
    // The constructor lowers nprobe again, so a stored value above nlist is still brought into
    // range.
    std::unique_ptr<QZ_IVFFlatIndex> idx(make_ivfflat(dim, cfg, false));
    qz::ivf::IvfCore& c = idx->core;
    c.trained = f[5] != 0;
    // Has to be set before read_lists, which receives it as an argument.
    c.next_id = f[6];
    if (c.trained) {
      size_t n;
      // On platforms with a 32-bit size_t, the product of two u32 values can overflow.
      if (!qz::checked_mul(nlist, dim, &n)) return -1;
      std::vector<float> cent;
      if (!qz::ivf::read_floats_growing(r, n, cent)) return -1;
      c.centroids.assign(std::move(cent));
    }
    uint32_t list_count;
    if (!r.u32(list_count) || list_count != nlist) return -1;
    if (!qz::ivf::read_lists(r, c.lists, nlist, c.next_id)) return -1;
    // Not stored in the file, so it is recomputed from the lists just read.
    c.total_count = c.lists.total();
    *index_ptr = idx.release();
    return 0;
  });
}

// Accepts null, since deleting a null pointer does nothing.
QZ_API void ivfflat_destroy(QZ_IVFFlatIndex* index) { delete index; }

}  // extern "C"
