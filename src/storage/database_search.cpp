// k-nearest, batch, filtered, filter-expression, sparse and range searches, and scrolling.
// Every search wraps the caller's floats in a borrowed query view, holds only the read lock and
// passes its overrides to the index per call, so searches of one database run in parallel.
// A query holding a NaN or an infinity is refused with the null arguments, before anything is
// counted: its distances would not be numbers, which no result can carry.
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/finite.hpp"
#include "index/hits.hpp"
#include "math/oversample.hpp"
#include "schema/vector.h"
#include "search/filter.h"
#include "storage/database.hpp"
#include "storage/sparse_vector.h"

using qz::db::RangeParams;
using qz::db::ReadGuard;
using qz::db::SearchParams;

namespace {

QZ_Vector query_view(const QZ_Database* db, const float* q) noexcept {
  return QZ_Vector{db->dimension, const_cast<float*>(q), nullptr};
}

bool clear_slots(QZ_SearchResult* results, size_t n) noexcept {
  size_t bytes;
  if (!qz::checked_mul(n, sizeof(QZ_SearchResult), &bytes)) return false;
  std::memset(results, 0, bytes);
  return true;
}

// The caller checked db and q.
bool finite_query(const QZ_Database* db, const float* q) noexcept {
  return qz::all_finite(q, db->dimension);
}

using qz::index_detail::filter_active;

// A hit holds the pair when its copy's first value for the key equals the value, byte for byte.
bool hit_matches(const QZ_SearchResult& r, const char* key, const char* value) noexcept {
  const char* got = r.vector ? vector_get_metadata(r.vector, key) : nullptr;
  return got && std::strcmp(got, value) == 0;
}

// Keeps, in order, the first n hits that hold the pair, moving them to the front; the copies of
// the others are released and the freed slots cleared. Returns the number kept.
int keep_matching(QZ_SearchResult* results, int n, const char* key, const char* value) noexcept {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (hit_matches(results[i], key, value)) {
      if (kept != i) results[kept] = results[i];
      ++kept;
    } else {
      vector_destroy(results[i].vector);
    }
  }
  for (int i = kept; i < n; ++i) results[i] = QZ_SearchResult{};
  return kept;
}

// Dense searches need an operation table of a dense type.
bool dense_searchable(const QZ_Database* db) noexcept {
  return db->ops && !(db->ops->flags & qz::db::kSparse);
}

// The index's k-nearest search, with the key/value filter applied by the index or, for indexes
// that take none, to its hits. Caller holds the read lock and checked the index exists.
int db_knn(const QZ_Database* db, const float* q, QZ_SearchResult* results, SearchParams p) {
  QZ_Vector view = query_view(db, q);
  if (!filter_active(p.filter_key, p.filter_value) || db->has_flag(qz::db::kFilterInSearch))
    return db->ops->search(db->index, &view, results, p);
  const char* key = p.filter_key;
  const char* value = p.filter_value;
  p.filter_key = p.filter_value = nullptr;
  int n = db->ops->search(db->index, &view, results, p);
  return n <= 0 ? n : keep_matching(results, n, key, value);
}

// The exhaustive-search switch of every k-nearest search: forced, or few enough vectors.
bool wants_exact(const QZ_Database* db, size_t count) noexcept {
  const size_t threshold = db->exact_search_threshold.load();
  return db->force_exact_search.load() != 0 || (threshold != 0 && count <= threshold);
}

// db_search and its per-call overrides.
int search_plain(const QZ_Database* db, const float* q, size_t k, QZ_SearchResult* results,
                 QZ_DistanceType type, const QZ_SearchParams* overrides) {
  if (!db || !q || !results || k == 0 || !finite_query(db, q)) return -1;
  const uint64_t t0 = qz::db::now_us();
  if (!clear_slots(results, k)) return -1;
  int rc;
  {
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) {
      rc = -1;
    } else if (!db->index) {
      rc = 0;
    } else {
      SearchParams p;
      p.k = k;
      p.distance = type;
      p.db_count = db->count.load();
      p.exact = wants_exact(db, p.db_count);
      if (overrides) {
        p.ef_search = overrides->ef_search;
        p.nprobe = overrides->nprobe;
        p.rerank_top = overrides->rerank_top;
      }
      rc = db_knn(db, q, results, p);
    }
  }
  db_record_latency(const_cast<QZ_Database*>(db), qz::db::now_us() - t0, 0);
  return rc;
}

}  // namespace

extern "C" {

QZ_API int db_search(const QZ_Database* db, const float* query_data, size_t k,
                     QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return search_plain(db, query_data, k, results, distance_type, nullptr);
  });
}

QZ_API int db_search_with_params(const QZ_Database* db, const float* query_data, size_t k,
                                 QZ_SearchResult* results, QZ_DistanceType distance_type,
                                 const QZ_SearchParams* params) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return search_plain(db, query_data, k, results, distance_type, params);
  });
}

QZ_API int db_search_ivfpq_opts(const QZ_Database* db, const float* query_data, size_t k,
                                QZ_SearchResult* results, QZ_DistanceType distance_type,
                                size_t nprobe_override, size_t rerank_top) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !query_data || !results || k == 0 || !finite_query(db, query_data)) return -1;
    if (db->index_type != QZ_INDEX_TYPE_IVFPQ || !db->index || !db->ops)
      return search_plain(db, query_data, k, results, distance_type, nullptr);
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    SearchParams p;
    p.k = k;
    p.distance = distance_type;
    p.nprobe = nprobe_override;
    p.rerank_top = rerank_top;
    p.db_count = db->count.load();
    p.exact = wants_exact(db, p.db_count);
    return db_knn(db, query_data, results, p);
  });
}

QZ_API int db_search_filtered(const QZ_Database* db, const float* query_data, size_t k,
                              QZ_SearchResult* results, QZ_DistanceType distance_type,
                              const char* filter_key, const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !query_data || !results || k == 0 || !finite_query(db, query_data)) return -1;
    if (!clear_slots(results, k)) return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) return -1;
    if (!db->index) return 0;
    SearchParams p;
    p.k = k;
    p.distance = distance_type;
    p.filter_key = filter_key;
    p.filter_value = filter_value;
    p.db_count = db->count.load();
    p.exact = wants_exact(db, p.db_count);
    return db_knn(db, query_data, results, p);
  });
}

QZ_API int db_search_with_filter_expr(const QZ_Database* db, const float* query_data, size_t k,
                                      QZ_SearchResult* results, QZ_DistanceType distance_type,
                                      const char* filter_expr) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !query_data || !results || !filter_expr || k == 0 || !finite_query(db, query_data))
      return -1;
    std::unique_ptr<QZ_Filter, void (*)(QZ_Filter*)> filter(filter_parse(filter_expr),
                                                            filter_destroy);
    if (!filter) return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) return -1;
    if (!db->index) return 0;
    const size_t count = db->count.load();
    SearchParams p;
    p.distance = distance_type;
    p.db_count = count;
    p.exact = wants_exact(db, count);
    return qz::search::oversampled_search(
        k, count, results,
        [&](QZ_SearchResult* slots, size_t m) {
          p.k = m;
          return db_knn(db, query_data, slots, p);
        },
        [&](const QZ_Vector* hit) { return filter_eval(filter.get(), hit); });
  });
}

QZ_API int db_search_batch(const QZ_Database* db, const float* queries, size_t qcount, size_t k,
                           QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !queries || !results || qcount == 0 || k == 0) return -1;
    size_t total, floats;
    if (!qz::checked_mul(qcount, k, &total) || total > static_cast<size_t>(INT_MAX) ||
        !qz::checked_mul(qcount, db->dimension, &floats) || !qz::all_finite(queries, floats))
      return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) return -1;
    if (!db->index) return 0;
    SearchParams p;
    p.k = k;
    p.distance = distance_type;
    p.db_count = db->count.load();
    p.exact = wants_exact(db, p.db_count);
    for (size_t i = 0; i < qcount; ++i)
      if (db_knn(db, queries + i * db->dimension, results + i * k, p) < 0) return -1;
    return static_cast<int>(total);
  });
}

QZ_API int db_search_sparse(const QZ_Database* db, const uint32_t* indices, const float* values,
                            size_t nnz, size_t k, QZ_SearchResult* results,
                            QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !db->has_flag(qz::db::kSparse) || !db->ops->search_sparse || !results || k == 0 ||
        (nnz > 0 && (!indices || !values)) || !qz::all_finite(values, nnz))
      return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!db->index) return -1;
    QZ_SparseVector* q = sparse_vector_create(db->dimension, indices, values, nnz);
    if (!q) return -1;
    int rc = db->ops->search_sparse(db->index, q, k, results, distance_type);
    sparse_vector_destroy(q);
    return rc;
  });
}

static int range_impl(const QZ_Database* db, const float* q, float radius,
                      QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                      const char* key, const char* value) {
  if (!db || !q || !results || max_results == 0 || radius < 0.0f || !finite_query(db, q))
    return -1;
  if (!clear_slots(results, max_results)) return -1;
  ReadGuard g(db->rwlock);
  db->total_range_queries.fetch_add(1);
  if (!dense_searchable(db)) return -1;
  if (!db->index) return 0;
  QZ_Vector view = query_view(db, q);
  RangeParams p;
  p.radius = radius;
  p.max_results = max_results;
  p.distance = type;
  const bool by_index = db->has_flag(qz::db::kFilterInRange);
  if (by_index) {
    p.filter_key = key;
    p.filter_value = value;
  }
  int n = db->ops->range_search(db->index, &view, results, p);
  if (n > 0 && !by_index && filter_active(key, value)) n = keep_matching(results, n, key, value);
  return n;
}

QZ_API int db_range_search(const QZ_Database* db, const float* query_data, float radius,
                           QZ_SearchResult* results, size_t max_results,
                           QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return range_impl(db, query_data, radius, results, max_results, distance_type, nullptr,
                      nullptr);
  });
}

QZ_API int db_range_search_filtered(const QZ_Database* db, const float* query_data, float radius,
                                    QZ_SearchResult* results, size_t max_results,
                                    QZ_DistanceType distance_type, const char* filter_key,
                                    const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return range_impl(db, query_data, radius, results, max_results, distance_type, filter_key,
                      filter_value);
  });
}

QZ_API int db_scroll(const QZ_Database* db, size_t offset, size_t limit, QZ_ScrollResult* results) {
  return qz::guarded(-1, [&] {
    if (!db || !results || limit == 0) return -1;
    ReadGuard g(db->rwlock);
    const QZ_SoAStorage* s = db->soa_storage;
    if (!s) return 0;
    if (limit > static_cast<size_t>(INT_MAX)) limit = static_cast<size_t>(INT_MAX);
    size_t skipped = 0, filled = 0;
    for (size_t r = 0; r < s->count && filled < limit; ++r) {
      if (s->deleted[r]) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      results[filled++] = QZ_ScrollResult{r, s->data + r * s->dimension, s->dimension,
                                          s->metadata[r]};
    }
    return static_cast<int>(filled);
  });
}

QZ_API void db_set_exact_search_threshold(QZ_Database* db, size_t threshold) {
  if (db) db->exact_search_threshold.store(threshold);
}

QZ_API void db_set_force_exact_search(QZ_Database* db, int enabled) {
  if (db) db->force_exact_search.store(enabled ? 1 : 0);
}

}  // extern "C"
