// The exported qz_hnsw_* operations: argument checks and the C boundary.
#include "index/hnsw.h"

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "index/hnsw_index.hpp"

using qz::guarded;
using qz::hnsw::from_handle;
using qz::hnsw::Index;

extern "C" {

// Returns null when the configuration is refused or the given storage has another dimension;
// otherwise the caller owns the new index and ends it with qz_hnsw_destroy.
QZ_API void* qz_hnsw_create(size_t dimension, const QZ_HNSWConfig* config, QZ_SoAStorage* storage) {
  return guarded<void*>(nullptr, [&]() -> void* {
    if (!Index::config_ok(dimension, config)) return nullptr;
    // Storage is optional: null skips this check and goes on to the Index constructor as it is.
    if (storage && storage->dimension != dimension) return nullptr;
    return new Index(dimension, config, storage);
  });
}

QZ_API int qz_hnsw_reserve(void* index, size_t n) {
  // A null from from_handle answers -1 instead of being called through; the operations below keep
  // the same rule.
  return guarded(-1, [&] { return from_handle(index) ? from_handle(index)->reserve(n) : -1; });
}

QZ_API int qz_hnsw_insert(void* index, QZ_Vector* vector) {
  return guarded(
      -1, [&] { return from_handle(index) ? from_handle(index)->insert_vector(vector) : -1; });
}

QZ_API int qz_hnsw_insert_raw(void* index, const float* data, size_t dimension) {
  return guarded(-1, [&] {
    return from_handle(index) ? from_handle(index)->insert_raw(data, dimension) : -1;
  });
}

QZ_API int qz_hnsw_search(void* index, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                          QZ_DistanceType metric, const char* filter_key,
                          const char* filter_value) {
  // A C caller can pass any integer as the metric, so it is checked before the search sees it.
  if (!qz::valid_distance(metric)) return -1;
  // The closing 0 is the ef argument, which callers of this function have no way to set.
  return qz::hnsw::search_with_ef(index, query, k, results, metric, filter_key, filter_value, 0);
}

QZ_API int qz_hnsw_range_search(void* index, const QZ_Vector* query, float radius,
                                QZ_SearchResult* results, size_t max_results,
                                QZ_DistanceType metric, const char* filter_key,
                                const char* filter_value) {
  if (!qz::valid_distance(metric)) return -1;
  return guarded(-1, [&] {
    const Index* ix = from_handle(index);
    // As in qz_hnsw_search, the last argument is fixed at 0 and not offered to the caller.
    return ix ? ix->range_search(query, radius, results, max_results, metric, filter_key,
                                 filter_value, 0)
              : -1;
  });
}

QZ_API int qz_hnsw_delete(void* index, size_t node_index) {
  return guarded(-1,
                 [&] { return from_handle(index) ? from_handle(index)->remove(node_index) : -1; });
}

QZ_API int qz_hnsw_update(void* index, size_t node_index, const float* new_data, size_t dimension) {
  return guarded(-1, [&] {
    return from_handle(index) ? from_handle(index)->update(node_index, new_data, dimension) : -1;
  });
}

// A null index counts as 0, so the result alone does not tell it from an empty one.
QZ_API size_t qz_hnsw_count(const void* index) { return index ? from_handle(index)->count() : 0; }

// Frees the Index object itself, so the handle and any copy of it are invalid afterwards.
QZ_API void qz_hnsw_destroy(void* index) { delete from_handle(index); }

QZ_API int qz_hnsw_save(const void* index, FILE* file, uint32_t version) {
  return guarded(-1,
                 [&] { return from_handle(index) ? from_handle(index)->save(file, version) : -1; });
}

QZ_API int qz_hnsw_load(void** out, FILE* file, size_t dimension, uint32_t version) {
  return guarded(-1, [&] {
    // Tested before loading: without a place to store the handle, the loaded index could never be
    // destroyed, and the file would have been read for nothing.
    if (!out) return -1;
    Index* ix = Index::load(file, dimension, version);
    // A failed load leaves *out as the caller set it, so success must be judged by the return
    // value and not by the pointer.
    if (!ix) return -1;
    *out = ix;
    return 0;
  });
}

}  // extern "C"
