// Row store internals shared with the indexes that own one (the HNSW index grows its own store
// before a run of inserts).
#pragma once

#include <cstddef>

#include "storage/soa_storage.h"

namespace qz::soa {

// Grows the store to room for `rows` rows (never shrinks): new list heads and deleted flags are
// zeroed. Every array is attempted; those that grew are kept (contents intact) even when another
// failed, and then the capacity stays as it was and false is returned.
bool reserve_rows(QZ_SoAStorage* s, size_t rows) noexcept;

}  // namespace qz::soa
