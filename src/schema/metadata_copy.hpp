// Copies of metadata lists made inside the library, from the same per-thread memory as the
// lists of vector_set_metadata, so a host's loop of searches and frees reuses what it frees.
#pragma once

#include "core/types.h"

namespace qz {

// A copy of `src` in the same order, null keys and values kept null; false, with nothing left
// allocated, when memory runs out.
bool copy_metadata_in_order(const QZ_Metadata* src, QZ_Metadata** out) noexcept;

}  // namespace qz
