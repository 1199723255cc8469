// Internal entry points of the BM25 index for other modules of the library.
#pragma once

#include <cstddef>

#include "multimodal/bm25.h"

namespace qz::bm25 {

// The number of documents, under the index's read lock; 0 for null. Unlike bm25_get_stats it
// does not walk the posting lists, so a search path can ask it every time.
size_t document_count(QZ_BM25Index* index) noexcept;

}  // namespace qz::bm25
