// Row store internals shared with the indexes that own one (the HNSW index grows its own store
// before a run of inserts and keeps its lists in the same kind of table).
#pragma once

#include <cstddef>

#include "storage/soa_storage.h"

namespace qz::soa {

// Grows the store to room for `rows` rows (never shrinks): new list heads and deleted flags are
// zeroed. On failure (false) the store keeps its rows, its capacity and its float table.
bool reserve_rows(QZ_SoAStorage* s, size_t rows) noexcept;

// Anonymous memory for a large table: whole huge pages on a huge-page boundary. With `huge` it
// asks for huge pages (advice only) from two huge pages on, which spares random reads most of
// their page-table walks (at the cost of the last huge page being resident whole). Null when it
// cannot be mapped. Released with unmap_table and the same byte count; the memory goes back to
// the system at once.
void* map_table(size_t bytes, bool huge = true) noexcept;
void unmap_table(void* p, size_t bytes) noexcept;
// The bytes a table of `bytes` spans (whole huge pages); 0 when that overflows.
size_t table_span(size_t bytes) noexcept;

}  // namespace qz::soa
