// Internal entry points of IVF-Flat for the database's index adapter: searches with a per-call
// probe count (0 keeps the index's own), and the compacted copy compaction installs.
#pragma once

#include <cstddef>

#include "index/ivfflat.h"
#include "index/row_filter.hpp"

namespace qz::ivf {

int ivfflat_search_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType type,
                          const index_detail::RowFilter& rf, size_t nprobe) noexcept;
int ivfflat_range_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, float radius,
                         QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                         const index_detail::RowFilter& rf, size_t nprobe) noexcept;
// The same with the key/value pair as the filter (one pair of the entry's list equals both).
int ivfflat_search_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType type, const char* fkey,
                          const char* fval, size_t nprobe) noexcept;
int ivfflat_range_nprobe(const QZ_IVFFlatIndex* index, const QZ_Vector* query, float radius,
                         QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                         const char* fkey, const char* fval, size_t nprobe) noexcept;
// The probe count an override of `nprobe` gives (0: the index's own), and the number of lists.
size_t ivfflat_probes(const QZ_IVFFlatIndex* index, size_t nprobe) noexcept;
size_t ivfflat_lists(const QZ_IVFFlatIndex* index) noexcept;

// A new index with the same configuration, centroids and trained state holding only the live
// entries, renumbered 0..n-1 in ascending id order, each in the list it was in (list order
// kept); next_id is n. Null on allocation failure; `index` is never changed.
QZ_IVFFlatIndex* ivfflat_compacted(const QZ_IVFFlatIndex* index) noexcept;

// Inserts n row-major rows of the index's dimension as n ivfflat_insert calls in row order
// would (same lists, ids, stored floats), without metadata, assigning every row before writing
// any. Stops where an insert would be refused (untrained, ids spent, no memory: the rows before
// stay), stating the rows taken in *taken; 0 when all were.
int ivfflat_insert_rows(QZ_IVFFlatIndex* index, const float* rows, size_t n, size_t dimension,
                        size_t* taken) noexcept;

// The id the next insert gets.
size_t ivfflat_next_id(const QZ_IVFFlatIndex* index) noexcept;
// Bytes of the entries held (InvLists::entry_bytes); 0 for null.
size_t ivfflat_entry_bytes(const QZ_IVFFlatIndex* index) noexcept;

// A caller-owned copy of the live entry `id` (floats and metadata), or null.
QZ_Vector* ivfflat_copy_entry(const QZ_IVFFlatIndex* index, size_t id) noexcept;
// The borrowed metadata list of every live entry, in ascending id order (see
// for_each_live_metadata).
void ivfflat_for_each_metadata(const QZ_IVFFlatIndex* index,
                               void (*fn)(void*, size_t, const QZ_Metadata*), void* ctx);

}  // namespace qz::ivf
