// The flat index record, for the database, which takes over the row store of a loaded index.
#pragma once

#include <cstddef>

#include "index/flat.h"

struct QZ_FlatIndex {
  size_t dimension;       // never 0
  QZ_FlatConfig config;
  QZ_SoAStorage* storage;  // the rows
  int owns_storage;        // 1: created here and destroyed with the index; 0: borrowed
};

namespace qz {

// Hands the index's row store to the caller, who releases it from then on; the index keeps
// addressing it. Null for a null index.
inline QZ_SoAStorage* flat_take_storage(QZ_FlatIndex* index) noexcept {
  if (!index) return nullptr;
  index->owns_storage = 0;
  return index->storage;
}

}  // namespace qz
