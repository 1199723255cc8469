// Shared sizing of the exhaustive batch searches (flat, the KD-tree's exhaustive switch): a slice
// of queries is packed into SIMD lanes and shares one pass over the rows, each query keeping the
// heap its single search keeps.
#pragma once

#include <algorithm>
#include <cstddef>

#include "index/hits.hpp"
#include "math/kernels.hpp"

namespace qz::index_detail {

// The heaps of a slice together stay within this many bytes, so a k near the row count cannot ask
// for a full heap per query of a whole batch at once.
inline constexpr size_t kBatchHeapBytes = size_t{32} << 20;
inline constexpr size_t kMaxBatchSlice = 1024;
// Below this many queries a packed group would be mostly empty lanes: each query then scores its
// rows as its single search does. A group's pass costs about what five or six single scans cost
// (less at long rows), so from six queries on the packed pass is the cheaper.
inline constexpr size_t kPackedFrom = 6;

// Queries per slice of a batch of nq whose heaps keep `kept` hits each (kept >= 1): whole packed
// groups, between one group and kMaxBatchSlice, never more than nq.
inline size_t batch_slice(size_t nq, size_t kept) noexcept {
  constexpr size_t lanes = qz::kernels::kQueryLanes;
  size_t slice = kBatchHeapBytes / (kept * sizeof(Hit)) / lanes * lanes;
  slice = std::min(std::max(slice, lanes), kMaxBatchSlice);
  return std::min(slice, nq);
}

}  // namespace qz::index_detail
