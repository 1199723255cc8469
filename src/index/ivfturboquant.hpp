// Internals of IVF-TurboQuant: the index record, the packed layout in which each entry's code
// lives beside its floats in the lane-blocked lists, the batch estimator over those blocks, and
// the entry points the database's adapter uses (per-call probe count, compacted copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/ivf_common.hpp"
#include "index/ivfturboquant.h"
#include "index/row_filter.hpp"
#include "quant/turboquant.hpp"

namespace qz::ivf {

// One code as bytes in the lists' code columns: the pair radii (4 bytes each), the angle
// indices (2 bytes each), the QJL signs (1 byte each), then the residual norm (4 bytes). Only
// ever held in memory, never written, so the byte order is the machine's.
struct TqLayout {
  size_t pairs = 0;
  size_t m = 0;  // projections; 0 without QJL
  size_t angles_at() const noexcept { return 4 * pairs; }
  size_t signs_at() const noexcept { return 6 * pairs; }
  size_t norm_at() const noexcept { return 6 * pairs + m; }
  size_t bytes() const noexcept { return 6 * pairs + m + 4; }
};

struct TqDeleter {
  void operator()(QZ_TurboQuantizer* q) const noexcept { turboquant_destroy(q); }
};

// The query side of the batch estimator: the prepared query plus, when it fits, the per-pair
// table of cos(angle) x rq[2i] + sin(angle) x rq[2i+1] over every angle index, the exact term
// the estimator would compute per pair.
struct TqQueryTables {
  const float* rq = nullptr;    // rotated query
  const float* proj = nullptr;  // projections of the query; null without QJL
  float query_norm_sq = 0.0f;
  std::vector<float> pair_terms;  // pairs x 2^b, or empty when too large
};

// Prepares the tables for `pq` (a query prepared by `q`). Throws std::bad_alloc.
void tq_query_tables(const QZ_TurboQuantizer& q, const tq::PreparedQuery& pq, TqQueryTables& out);

// out[i] = turboquant_distance_prepared of code row i (blocked, TqLayout) bit for bit, for
// type Euclidean, cosine or dot product; `out` holds codes.padded() floats.
void tq_score_blocked(const QZ_TurboQuantizer& q, const TqLayout& lay, const TqQueryTables& t,
                      QZ_DistanceType type, const Blocked<uint8_t>& codes, float* out) noexcept;

// Packs the quantizer's code of `x` into `out` (lay.bytes()). Throws std::bad_alloc.
void tq_encode_packed(const QZ_TurboQuantizer& q, const TqLayout& lay, const float* x,
                      uint8_t* out);

// A new index with its quantizer (lists made when `with_lists`; a load grows them), or null for a
// dimension of 0 or odd or settings the quantizer refuses. Throws std::bad_alloc.
QZ_IVFTurboQuantIndex* ivfturboquant_make(size_t dim, const QZ_IVFTurboQuantConfig& c,
                                          bool with_lists);

int ivfturboquant_search_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                size_t k, QZ_SearchResult* results, QZ_DistanceType type,
                                const index_detail::RowFilter& rf, size_t nprobe) noexcept;
int ivfturboquant_range_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                               float radius, QZ_SearchResult* results, size_t max_results,
                               QZ_DistanceType type, const index_detail::RowFilter& rf,
                               size_t nprobe) noexcept;
// The same with the key/value pair as the filter (one pair of the entry's list equals both).
int ivfturboquant_search_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                                size_t k, QZ_SearchResult* results, QZ_DistanceType type,
                                const char* fkey, const char* fval, size_t nprobe) noexcept;
int ivfturboquant_range_nprobe(const QZ_IVFTurboQuantIndex* index, const QZ_Vector* query,
                               float radius, QZ_SearchResult* results, size_t max_results,
                               QZ_DistanceType type, const char* fkey, const char* fval,
                               size_t nprobe) noexcept;
// The probe count an override of `nprobe` gives (0: the index's own), and the number of lists.
size_t ivfturboquant_probes(const QZ_IVFTurboQuantIndex* index, size_t nprobe) noexcept;
size_t ivfturboquant_lists(const QZ_IVFTurboQuantIndex* index) noexcept;

// As ivfflat_compacted: live entries renumbered 0..n-1 with their codes, same quantizer settings.
QZ_IVFTurboQuantIndex* ivfturboquant_compacted(const QZ_IVFTurboQuantIndex* index) noexcept;

size_t ivfturboquant_next_id(const QZ_IVFTurboQuantIndex* index) noexcept;
// Bytes of the entries held, floats and codes (InvLists::entry_bytes); 0 for null.
size_t ivfturboquant_entry_bytes(const QZ_IVFTurboQuantIndex* index) noexcept;

// A caller-owned copy of the live entry `id` (floats and metadata), or null.
QZ_Vector* ivfturboquant_copy_entry(const QZ_IVFTurboQuantIndex* index, size_t id) noexcept;
// The borrowed metadata list of every live entry, in ascending id order (see
// for_each_live_metadata).
void ivfturboquant_for_each_metadata(const QZ_IVFTurboQuantIndex* index,
                                     void (*fn)(void*, size_t, const QZ_Metadata*), void* ctx);

// Bytes of one entry's code in memory (the packed layout).
size_t ivfturboquant_code_bytes(const QZ_IVFTurboQuantIndex* index) noexcept;

}  // namespace qz::ivf

struct QZ_IVFTurboQuantIndex {
  QZ_IVFTurboQuantConfig config;
  qz::ivf::TqLayout layout;
  qz::ivf::IvfCore core;
  std::unique_ptr<QZ_TurboQuantizer, qz::ivf::TqDeleter> quantizer;  // never replaced once set

  QZ_IVFTurboQuantIndex(size_t dim, const QZ_IVFTurboQuantConfig& c, bool with_lists);

  static qz::ivf::TqLayout layout_of(size_t dim, const QZ_IVFTurboQuantConfig& c) noexcept {
    return {dim / 2, c.turbo.use_qjl ? c.turbo.projections : 0};
  }
  void encode(const float* x, uint8_t* out) const {
    qz::ivf::tq_encode_packed(*quantizer, layout, x, out);
  }
};
