// Row store internals shared with the indexes that own one (the HNSW index grows its own store
// before a run of inserts and keeps its lists in the same kind of table, core/grow_table.hpp).
#pragma once

#include <cstddef>

#include "storage/soa_storage.h"

namespace qz::soa {

// Grows the store to room for `rows` rows (never shrinks): new list heads and deleted flags are
// zeroed. The rows are not copied: the tables gain pages in place, or past their reserved
// address space move their pages (the arrays' addresses then change). On failure (false, errno
// ENOMEM) the store keeps its rows, its capacity and its float table.
bool reserve_rows(QZ_SoAStorage* s, size_t rows) noexcept;
// reserve_rows where no array moves (grow_table::grow_in_place) and no field but the capacity
// is written, so readers of the rows may go on beside it; false, the capacity as it was, when
// that cannot be.
bool reserve_rows_in_place(QZ_SoAStorage* s, size_t rows) noexcept;

}  // namespace qz::soa
