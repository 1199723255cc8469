// The live rows of one metadata pair as a set a search can test by row number, for the
// database's filtered searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "multimodal/metadata_index.h"

namespace qz::meta {

struct RowSet {
  // Bit r (word r / 64, bit r % 64) set for each live row r; empty in sets built for one caller,
  // whose bitmap would cost more than their rows (it spans every row number below the last).
  std::vector<uint64_t> bits;
  std::vector<size_t> ids;  // the live rows, ascending
};

// Sets of at least this many rows are kept, with their bitmap, with their pair until its list
// changes; smaller ones are built for each caller, without a bitmap, which costs about what
// reading the list does.
inline constexpr size_t kCachedRows = 4096;

// The live rows of (key, value); null for a null argument or a pair without live rows. Readers may
// call it together (the kept set is shared under the index's own small lock); changes to the
// index must not run alongside, as for every other query. Throws std::bad_alloc.
std::shared_ptr<const RowSet> pair_rows(const QZ_MetadataIndex* index, const char* key,
                                        const char* value);

// Re-indexes `row` from the pairs of `old` to those of `fresh` (either may be null; the lists are
// read, not kept) as metadata_index_update does, all or nothing: false, with the index as it
// was, for a null index or out of memory.
bool replace_row(QZ_MetadataIndex* index, size_t row, const QZ_Metadata* old,
                 const QZ_Metadata* fresh) noexcept;

}  // namespace qz::meta
