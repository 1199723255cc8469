// The flat index: every query scans all rows. Candidates are scored in batches by the bit-exact
// batch kernel; k-nearest search keeps a bounded heap ordered by (distance, row number).
#include "index/flat.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "index/batch_scan.hpp"
#include "index/hits.hpp"
#include "math/kernels.hpp"
#include "math/packed_scan.hpp"
#include "schema/vector.h"

namespace {

using qz::index_detail::copy_row_set_pairs;
using qz::index_detail::fill_hit;
using qz::index_detail::kPackedFrom;
using qz::index_detail::kScoreBatch;
using qz::index_detail::RowFilter;
using qz::index_detail::TopK;

// Visits the rows that pass the filter, in row order, in scored batches: fn(row, distance) for
// each, stopping as soon as fn returns false. A batch of rows that all pass (the usual case: no
// filter, no deletes) is scored straight from the contiguous rows; with the passing rows listed
// only those are visited, so the cost follows the number that pass; a bitmap is tested without
// touching the rows' metadata.
template <class Fn>
void flat_scan(const QZ_FlatIndex* index, size_t n, const float* q, QZ_DistanceType type,
               const RowFilter& f, Fn&& fn) {
  const QZ_SoAStorage* s = index->storage;
  const size_t dim = index->dimension;
  const bool filtered = f.active();
  size_t ids[kScoreBatch];
  float scores[kScoreBatch];
  if (filtered && f.ids) {
    size_t i = 0;
    while (i < f.nids) {
      size_t m = 0;
      for (; i < f.nids && m < kScoreBatch; ++i) {
        const size_t r = f.ids[i];
        if (r < n && !s->deleted[r]) ids[m++] = r;
      }
      if (m == 0) continue;
      qz::kernels::score_ids(type, q, s->data, ids, m, dim, scores);
      for (size_t j = 0; j < m; ++j)
        if (!fn(ids[j], scores[j])) return;
    }
    return;
  }
  const bool need_list = f.needs_list();
  size_t r = 0;
  while (r < n) {
    const size_t first = r;
    if (!filtered) {
      // Without a filter a batch passes whole when none of its rows is deleted.
      const size_t end = n - r < kScoreBatch ? n : r + kScoreBatch;
      int any = 0;
      for (size_t i = r; i < end; ++i) any |= s->deleted[i];
      if (!any) {
        qz::kernels::score_rows(type, q, s->data + first * dim, dim, end - first, dim, scores);
        for (size_t i = 0; i < end - first; ++i)
          if (!fn(first + i, scores[i])) return;
        r = end;
        continue;
      }
    }
    size_t m = 0;
    for (; r < n && m < kScoreBatch; ++r)
      if (!s->deleted[r] && (!filtered || f.admits(r, need_list ? s->metadata[r] : nullptr)))
        ids[m++] = r;
    if (m == 0) continue;
    qz::kernels::score_ids(type, q, s->data, ids, m, dim, scores);
    for (size_t i = 0; i < m; ++i)
      if (!fn(ids[i], scores[i])) return;
  }
}

QZ_Vector* flat_copy_hit(const QZ_FlatIndex* index, size_t row) noexcept {
  const QZ_SoAStorage* s = index->storage;
  return copy_row_set_pairs(index->dimension, s->data + row * index->dimension, s->metadata[row]);
}

// Reads one stored pair list: each pair linked in front of those read before it, so the list
// comes back in the reverse of its stored order (repeated keys included).
bool read_pairs_reversed(qz::Reader& r, QZ_Metadata** out) {
  *out = nullptr;
  uint32_t n;
  if (!r.u32(n) || !r.count(n, 8)) return false;
  std::string key, value;
  for (uint32_t i = 0; i < n; ++i) {
    if (!r.string(key) || !r.string(value)) {
      metadata_free(*out);
      *out = nullptr;
      return false;
    }
    auto* node = static_cast<QZ_Metadata*>(std::malloc(sizeof(QZ_Metadata)));
    if (!node) {
      metadata_free(*out);
      *out = nullptr;
      throw std::bad_alloc();
    }
    node->key = nullptr;
    node->value = nullptr;
    node->next = *out;
    *out = node;  // linked first, so the error path below releases it
    try {
      node->key = qz::dup_cstr(key.c_str());
      node->value = qz::dup_cstr(value.c_str());
    } catch (...) {
      metadata_free(*out);
      *out = nullptr;
      throw;
    }
  }
  return true;
}

}  // namespace

namespace qz::flat {

namespace {

constexpr uint32_t kMaxUnvouchedFlatDimension = 65536;

int load(void** index_ptr, FILE* in, size_t dimension) {
  if (!index_ptr || !in) return -1;
  qz::Reader r(in);
  uint32_t stored_dim, use_simd, n;
  if (!r.u32(stored_dim) || !r.u32(use_simd) || !r.u32(n)) return -1;
  if (stored_dim == 0 || (dimension != 0 && dimension != stored_dim)) return -1;
  // With no rows nothing in the input vouches for the stored dimension, yet the new store is
  // sized by it; when the caller does not vouch for it either, keep it to a sane width so a
  // damaged field cannot ask for gigabytes.
  if (n == 0 && dimension == 0 && stored_dim > kMaxUnvouchedFlatDimension) return -1;
  // Every row needs its flag, its floats and its pair count: the stored rows must fit in what
  // remains before any memory is sized from the dimension or the count.
  size_t row_bytes;
  if (!qz::checked_mul(size_t{stored_dim}, sizeof(float), &row_bytes) ||
      !qz::checked_add(row_bytes, size_t{8}, &row_bytes) || !r.count(n, row_bytes))
    return -1;

  // The store starts no larger than the rows stated (at most its usual 1024), so its size is
  // bounded by the bytes checked above.
  size_t capacity = n == 0 ? 1 : (n < 1024 ? n : 1024);
  QZ_SoAStorage* store = soa_storage_create(stored_dim, capacity);
  if (!store) return -1;
  QZ_FlatConfig config{static_cast<int>(use_simd)};
  QZ_FlatIndex* index = flat_create(stored_dim, &config, store);
  if (!index) {
    soa_storage_destroy(store);
    return -1;
  }
  index->owns_storage = 1;
  auto fail = [&] {
    flat_destroy(index);
    return -1;
  };
  try {
    std::vector<float> buf(stored_dim);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t flag;
      if (!r.u32(flag) || !r.floats(buf.data(), stored_dim)) return fail();
      QZ_Metadata* list = nullptr;
      if (!read_pairs_reversed(r, &list)) return fail();
      size_t row = soa_storage_add(store, buf.data(), list);
      if (row == SIZE_MAX) {
        metadata_free(list);
        return fail();
      }
      if (flag != 0) soa_storage_mark_deleted(store, row);
    }
  } catch (...) {
    flat_destroy(index);
    throw;
  }
  *index_ptr = index;
  return 0;
}

}  // namespace

}  // namespace qz::flat

namespace {

int flat_knn(const QZ_FlatIndex* index, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
             QZ_DistanceType distance_type, const RowFilter& f) {
  if (!index || !query || !results || k == 0 || !query->data ||
      query->dimension != index->dimension)
    return -1;
  const size_t n = index->storage->count;
  if (n == 0) return 0;
  TopK top(k, n);
  // Rows arrive in ascending order, so a row that ties the k-th distance loses to it: once the
  // heap is full only a strictly smaller distance enters, and the test against the k-th
  // distance, kept in a register, is all a losing row costs.
  bool full = false;
  float kth = 0.0f;
  flat_scan(index, n, query->data, distance_type, f, [&](size_t row, float d) {
    if (full ? d < kth : !std::isnan(d)) {  // NaN would block the k-th place for good
      top.offer({d, row, row});
      full = top.full();
      if (full) kth = top.worst().dist;
    }
    return true;
  });
  auto& hits = top.sorted();
  for (size_t i = 0; i < hits.size(); ++i)
    fill_hit(results[i], flat_copy_hit(index, hits[i].id), hits[i].dist, hits[i].id);
  return static_cast<int>(hits.size());
}

int flat_range(const QZ_FlatIndex* index, const QZ_Vector* query, float radius,
               QZ_SearchResult* results, size_t max_results, QZ_DistanceType distance_type,
               const RowFilter& f) {
  if (!index || !query || !results || max_results == 0 || radius < 0.0f || !query->data ||
      query->dimension != index->dimension)
    return -1;
  const size_t n = index->storage->count;
  if (n == 0) return 0;
  size_t count = 0;
  flat_scan(index, n, query->data, distance_type, f, [&](size_t row, float d) {
    if (d <= radius) {  // false for NaN
      fill_hit(results[count], flat_copy_hit(index, row), d, row);
      ++count;
    }
    return count < max_results;
  });
  return static_cast<int>(count);
}

// ---- The batch search ------------------------------------------------------------------------
// Each query keeps the heap flat_knn keeps, offered the same rows in the same order under the same
// rule, so it ends holding the same hits: only the scoring changes, a block of rows against many
// queries at once (their scores equal score_rows' bit for bit).

// flat_knn's admission of a scored row (see there).
inline bool keep_row(qz::index_detail::TopK& top, size_t row, float d) {
  if (!(top.full() ? d < top.worst().dist : !std::isnan(d))) return false;
  top.offer({d, row, row});
  return true;
}

int flat_batch(const QZ_FlatIndex* index, const float* queries, size_t nq, size_t k,
               QZ_SearchResult* results, QZ_DistanceType type) {
  const QZ_SoAStorage* s = index->storage;
  const size_t n = s->count, dim = index->dimension;
  if (n == 0 || nq == 0) return 0;
  const size_t slice = qz::index_detail::batch_slice(nq, k < n ? k : n);
  const bool packed = slice >= kPackedFrom;
  const size_t block = std::min(n, qz::kernels::packed_block_rows(slice));

  // Every buffer is had before any slot is written, so a failure leaves the slots untouched.
  std::vector<TopK> tops;
  tops.reserve(slice);
  for (size_t i = 0; i < slice; ++i) tops.emplace_back(k, n);
  std::vector<float> pack, scores, limits;
  std::vector<size_t> below;
  std::vector<uint32_t> written(nq, 0);  // hits written per query, released if a copy fails
  qz::kernels::TileBound bound;
  std::vector<qz::kernels::BoundPair> pairs;
  const bool bounded = packed && qz::kernels::tiles_bound(type) && qz::kernels::tiles_active() &&
                       qz::kernels::TileBound::fits(slice, dim, block);
  if (packed) {
    size_t floats;
    if (!qz::checked_mul(block, slice, &floats)) throw std::bad_alloc();
    pack.resize(qz::kernels::packed_queries_floats(slice, dim));
    scores.resize(floats);
    limits.resize(slice);
    below.resize(slice);
    if (bounded) {
      bound.reserve(slice, dim, block);
      pairs.resize(qz::kernels::bounded_pairs(block, slice));
    }
  }

  for (size_t q0 = 0; q0 < nq; q0 += slice) {
    const size_t m = std::min(slice, nq - q0);
    const float* qs = queries + q0 * dim;
    if (packed && m >= kPackedFrom) {
      qz::kernels::pack_queries(qs, dim, m, dim, pack.data());
      std::fill(limits.begin(), limits.begin() + m, std::nanf(""));
      auto visit = [&](size_t q, size_t row, float d) {
        if (s->deleted[row]) return;
        TopK& top = tops[q];
        if (keep_row(top, row, d) && top.full()) limits[q] = top.worst().dist;
      };
      if (bounded) {
        bound.prepare(qs, dim, m, type);
        qz::kernels::BoundBackoff backoff;
        qz::kernels::scan_bounded_rows(type, bound, backoff, qs, pack.data(), m, dim, s->data, dim,
                                       n, block, scores.data(), limits.data(), below.data(),
                                       pairs.data(), qz::kernels::bounded_pairs(block, m), visit);
      } else {
        qz::kernels::scan_packed_rows(type, pack.data(), m, dim, s->data, dim, n, block,
                                      scores.data(), limits.data(), below.data(), visit);
      }
    } else {
      for (size_t i = 0; i < m; ++i)
        flat_scan(index, n, qs + i * dim, type, qz::index_detail::no_filter(),
                  [&](size_t row, float d) {
                    keep_row(tops[i], row, d);
                    return true;
                  });
    }
    for (size_t i = 0; i < m; ++i) {
      auto& hits = tops[i].sorted();
      QZ_SearchResult* out = results + (q0 + i) * k;
      for (size_t h = 0; h < hits.size(); ++h) {
        QZ_Vector* v = flat_copy_hit(index, hits[h].id);
        if (!v) return qz::index_detail::release_batch_hits(results, k, written.data(), q0 + i + 1);
        fill_hit(out[h], v, hits[h].dist, hits[h].id);
        ++written[q0 + i];
      }
      tops[i].clear();
    }
  }
  return 0;
}

}  // namespace

namespace qz {

int flat_search_batch(const QZ_FlatIndex* index, const float* queries, size_t nq, size_t k,
                      QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type) || !index || !queries || !results || k == 0) return -1;
  try {
    return flat_batch(index, queries, nq, k, results, distance_type);
  } catch (...) {
    errno = ENOMEM;  // only the scratch allocations throw
    return -1;
  }
}

int flat_search_filtered(const QZ_FlatIndex* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType distance_type,
                         const index_detail::RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] { return flat_knn(index, query, k, results, distance_type, filter); });
}

int flat_range_filtered(const QZ_FlatIndex* index, const QZ_Vector* query, float radius,
                        QZ_SearchResult* results, size_t max_results, QZ_DistanceType distance_type,
                        const index_detail::RowFilter& filter) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return flat_range(index, query, radius, results, max_results, distance_type, filter);
  });
}

}  // namespace qz

extern "C" {

QZ_API int flat_search(const QZ_FlatIndex* index, const QZ_Vector* query, size_t k,
                       QZ_SearchResult* results, QZ_DistanceType distance_type,
                       const char* filter_key, const char* filter_value) {
  return qz::flat_search_filtered(index, query, k, results, distance_type,
                                  RowFilter::pair(filter_key, filter_value));
}

QZ_API int flat_range_search(const QZ_FlatIndex* index, const QZ_Vector* query, float radius,
                             QZ_SearchResult* results, size_t max_results,
                             QZ_DistanceType distance_type, const char* filter_key,
                             const char* filter_value) {
  return qz::flat_range_filtered(index, query, radius, results, max_results, distance_type,
                                 RowFilter::pair(filter_key, filter_value));
}

QZ_API QZ_FlatIndex* flat_create(size_t dimension, const QZ_FlatConfig* config,
                                 QZ_SoAStorage* soa_storage) {
  if (dimension == 0) return nullptr;
  // A borrowed store of another dimension would make every scan read past its rows.
  if (soa_storage && soa_storage->dimension != dimension) return nullptr;
  auto* index = static_cast<QZ_FlatIndex*>(std::malloc(sizeof(QZ_FlatIndex)));
  if (!index) return nullptr;
  index->dimension = dimension;
  index->config = config ? *config : QZ_FlatConfig{1};
  if (soa_storage) {
    index->storage = soa_storage;
    index->owns_storage = 0;
  } else {
    index->storage = soa_storage_create(dimension, 0);
    index->owns_storage = 1;
    if (!index->storage) {
      std::free(index);
      return nullptr;
    }
  }
  return index;
}

QZ_API int flat_insert(QZ_FlatIndex* index, QZ_Vector* vector) {
  if (!index || !vector || !vector->data || vector->dimension != index->dimension) return -1;
  if (soa_storage_add(index->storage, vector->data, vector->metadata) == SIZE_MAX) return -1;
  vector->metadata = nullptr;  // the list belongs to the row now
  vector_destroy(vector);
  return 0;
}

QZ_API int flat_delete(QZ_FlatIndex* index, size_t vector_index) {
  if (!index) return -1;
  return soa_storage_mark_deleted(index->storage, vector_index);
}

QZ_API int flat_update(QZ_FlatIndex* index, size_t vector_index, const float* new_data,
                       size_t dimension) {
  if (!index || !new_data || dimension != index->dimension) return -1;
  if (soa_storage_is_deleted(index->storage, vector_index) != 0) return -1;
  return soa_storage_update_data(index->storage, vector_index, new_data);
}

QZ_API size_t flat_count(const QZ_FlatIndex* index) {
  if (!index) return 0;
  const QZ_SoAStorage* s = index->storage;
  size_t live = 0;
  for (size_t i = 0; i < s->count; ++i) live += s->deleted[i] == 0;
  return live;
}

QZ_API int flat_save(const QZ_FlatIndex* index, FILE* out, uint32_t /*version*/) {
  return qz::guarded(-1, [&] {
    if (!index || !out) return -1;
    const QZ_SoAStorage* s = index->storage;
    if (index->dimension > UINT32_MAX || s->count > UINT32_MAX) return -1;
    qz::Writer w(out);
    w.u32(static_cast<uint32_t>(index->dimension));
    w.u32(static_cast<uint32_t>(index->config.use_simd));
    w.u32(static_cast<uint32_t>(s->count));
    for (size_t i = 0; i < s->count && w.ok(); ++i) {
      w.u32(s->deleted[i] ? 1u : 0u);
      w.floats(s->data + i * index->dimension, index->dimension);
      qz::write_metadata_pairs(w, s->metadata[i]);
    }
    return w.ok() ? 0 : -1;
  });
}

QZ_API int flat_load(void** index_ptr, FILE* in, size_t dimension, uint32_t /*version*/) {
  return qz::guarded(-1, [&] { return qz::flat::load(index_ptr, in, dimension); });
}

QZ_API void flat_destroy(QZ_FlatIndex* index) {
  if (!index) return;
  if (index->owns_storage) soa_storage_destroy(index->storage);
  std::free(index);
}

}  // extern "C"
