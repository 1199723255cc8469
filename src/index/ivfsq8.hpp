// Internal entry points of IVF-SQ8 for the database's index adapter: searches with a per-call
// probe count (0 keeps the index's own), and the compacted copy compaction installs.
#pragma once

#include <cstddef>

#include "index/ivfsq8.h"
#include "index/row_filter.hpp"

namespace qz::ivf {

int ivfsq8_search_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType type,
                         const index_detail::RowFilter& rf, size_t nprobe) noexcept;
int ivfsq8_range_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, float radius,
                        QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                        const index_detail::RowFilter& rf, size_t nprobe) noexcept;
// The same with the key/value pair as the filter (one pair of the entry's list equals both).
int ivfsq8_search_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, size_t k,
                         QZ_SearchResult* results, QZ_DistanceType type, const char* fkey,
                         const char* fval, size_t nprobe) noexcept;
int ivfsq8_range_nprobe(const QZ_IVFSQ8Index* index, const QZ_Vector* query, float radius,
                        QZ_SearchResult* results, size_t max_results, QZ_DistanceType type,
                        const char* fkey, const char* fval, size_t nprobe) noexcept;
// The probe count an override of `nprobe` gives (0: the index's own), and the number of lists.
size_t ivfsq8_probes(const QZ_IVFSQ8Index* index, size_t nprobe) noexcept;
size_t ivfsq8_lists(const QZ_IVFSQ8Index* index) noexcept;

// As ivfflat_compacted: live entries renumbered 0..n-1 with their codes, template kept.
QZ_IVFSQ8Index* ivfsq8_compacted(const QZ_IVFSQ8Index* index) noexcept;

// As ivfflat_insert_rows, for IVF-SQ8 (codes as ivfsq8_insert makes them).
int ivfsq8_insert_rows(QZ_IVFSQ8Index* index, const float* rows, size_t n, size_t dimension,
                       size_t* taken) noexcept;
size_t ivfsq8_next_id(const QZ_IVFSQ8Index* index) noexcept;
// Bytes of the entries held, floats and codes (InvLists::entry_bytes); 0 for null.
size_t ivfsq8_entry_bytes(const QZ_IVFSQ8Index* index) noexcept;

// A caller-owned copy of the live entry `id` (floats and metadata), or null.
QZ_Vector* ivfsq8_copy_entry(const QZ_IVFSQ8Index* index, size_t id) noexcept;
// The borrowed metadata list of every live entry, in ascending id order (see
// for_each_live_metadata).
void ivfsq8_for_each_metadata(const QZ_IVFSQ8Index* index,
                              void (*fn)(void*, size_t, const QZ_Metadata*), void* ctx);

}  // namespace qz::ivf
