/*
 * Stores documents as groups of float vectors and ranks them exhaustively: a search scores every
 * chunk of each live document, folds the chunk distances into one score and keeps the k smallest.
 * Documents sit in an append-only slot list beside a map from id to slot. Deletion marks the slot
 * and frees its floats, and later passes skip it. Save writes the live documents in slot order,
 * and load replays them through the same add routine, so both ways in obey the same limits.
 * Callers hold the index as an opaque pointer until they destroy it.
 */
#include "multimodal/multivec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "math/kernels.hpp"
#include "math/topk.hpp"

namespace {

constexpr size_t kDefaultMaxChunks = 256;

// The rows in chunks lie back to back, so row c starts at c * dimension. A deleted entry keeps its
// slot with num_chunks 0 and no floats.
struct DocEntry {
  uint64_t doc_id = 0;
  std::vector<float> chunks;
  size_t num_chunks = 0;
  bool deleted = false;
};

// The map holds exactly the slots not marked deleted, and total_chunks is the sum of their
// num_chunks. Adding and deleting must keep docs, live and total_chunks in step.
struct MultiVecIndex {
  size_t dimension = 0;
  size_t max_chunks_per_doc = kDefaultMaxChunks;
  uint32_t aggregation = QZ_DOC_AGG_MAX_SIM;  // raw: unknown values act as MAX_SIM
  std::vector<DocEntry> docs;                 // insertion order; slots are never reused
  std::unordered_map<uint64_t, size_t> live;  // id -> slot of its live document
  size_t total_chunks = 0;
};

MultiVecIndex* as_index(void* p) { return static_cast<MultiVecIndex*>(p); }
const MultiVecIndex* as_index(const void* p) { return static_cast<const MultiVecIndex*>(p); }

// Chunk distances of one document into `out` (num_chunks floats).
void chunk_distances(const MultiVecIndex& ix, const DocEntry& d, const float* query, uint32_t type,
                     float* out) {
  // A raw type outside the enum is never cast to it. Each chunk then gets -1, so a three-chunk
  // document scores -1 by maximum or average and -3 by sum.
  if (!qz::valid_distance_raw(type)) {
    std::fill(out, out + d.num_chunks, -1.0f);
    return;
  }
  qz::kernels::score_rows(static_cast<QZ_DistanceType>(type), query, d.chunks.data(), ix.dimension,
                          d.num_chunks, ix.dimension, out);
}

// Smaller scores rank better. n must be at least 1, because d[0] is read and the average divides
// by n; add_document guarantees this by refusing empty documents. Distances 0.2, 0.5 and 0.3 give
// a sum of 1.0, an average of about 0.33, and 0.2 for any other aggregation value.
float aggregate(uint32_t aggregation, const float* d, size_t n) {
  if (aggregation == QZ_DOC_AGG_AVG_SIM || aggregation == QZ_DOC_AGG_SUM_SIM) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += d[i];
    return aggregation == QZ_DOC_AGG_AVG_SIM ? sum / static_cast<float>(n) : sum;
  }
  float best = d[0];
  for (size_t i = 1; i < n; ++i)
    if (d[i] < best) best = d[i];
  return best;
}

struct HeapItem {
  float dist;
  size_t doc_idx;
};

// Ascending score, NaN after every number, then the earlier slot, so equal scores keep the
// earlier document.
using MultiVecTopK =
    qz::topk::TopK<HeapItem,
                   qz::topk::ByScore<HeapItem, &HeapItem::dist, qz::topk::Better::kSmaller,
                                     qz::topk::Nan::kLast, &HeapItem::doc_idx>>;

// Copies the chunks in, so the caller keeps its buffer. An id that is still live is refused, while
// a deleted id may return and takes a new slot at the end.
int add_document(MultiVecIndex& ix, uint64_t doc_id, const float* chunks, size_t num_chunks,
                 size_t dimension) {
  if (!chunks || num_chunks == 0 || num_chunks > ix.max_chunks_per_doc ||
      dimension != ix.dimension || ix.live.count(doc_id))
    return -1;
  size_t floats;
  if (!qz::checked_mul(num_chunks, dimension, &floats)) return -1;
  DocEntry d;
  d.doc_id = doc_id;
  d.chunks.assign(chunks, chunks + floats);
  d.num_chunks = num_chunks;
  // Room is made before the map changes, so the push_back below cannot fail on allocation and
  // leave live pointing at a slot that does not exist.
  ix.docs.reserve(ix.docs.size() + 1);
  ix.live.emplace(doc_id, ix.docs.size());
  ix.docs.push_back(std::move(d));
  ix.total_chunks += num_chunks;
  return 0;
}

}  // namespace

namespace qz::multivec {

namespace {

MultiVecIndex* create(size_t dimension, size_t max_chunks, uint32_t aggregation) {
  if (dimension == 0) return nullptr;
  auto ix = std::make_unique<MultiVecIndex>();
  ix->dimension = dimension;
  // A limit of 0 selects the default of 256; it does not mean unlimited.
  ix->max_chunks_per_doc = max_chunks ? max_chunks : kDefaultMaxChunks;
  ix->aggregation = aggregation;
  ix->docs.reserve(16);
  return ix.release();
}

}  // namespace

}  // namespace qz::multivec

extern "C" {

QZ_API void* multivec_create(size_t dimension, const QZ_MultiVecConfig* config) {
  return qz::guarded<void*>(nullptr, [&]() -> void* {
    if (!config) return qz::multivec::create(dimension, 0, QZ_DOC_AGG_MAX_SIM);
    return qz::multivec::create(dimension, config->max_chunks_per_doc,
                                qz::raw_enum(config->aggregation));
  });
}

QZ_API void multivec_destroy(void* index) { delete as_index(index); }

QZ_API int multivec_add_document(void* index, uint64_t doc_id, const float* chunks,
                                 size_t num_chunks, size_t dimension) {
  if (!index) return -1;
  return qz::guarded(
      -1, [&] { return add_document(*as_index(index), doc_id, chunks, num_chunks, dimension); });
}

// The entry stays in docs because erasing it would shift later slots and break the indices held in
// live. An id that is not live, including one already deleted, returns -1.
QZ_API int multivec_delete_document(void* index, uint64_t doc_id) {
  if (!index) return -1;
  MultiVecIndex& ix = *as_index(index);
  auto it = ix.live.find(doc_id);
  if (it == ix.live.end()) return -1;
  DocEntry& d = ix.docs[it->second];
  // Subtract before num_chunks is zeroed below, or the total would never shrink.
  ix.total_chunks -= d.num_chunks;
  d.deleted = true;
  d.num_chunks = 0;
  // Swapping with an empty vector releases the memory, where clear() would keep the capacity.
  std::vector<float>().swap(d.chunks);
  ix.live.erase(it);
  return 0;
}

// Returns the number of results written, best first, which is the smaller of k and the live
// document count. An empty index gives 0, not an error.
QZ_API int multivec_search(void* index, const float* query, size_t k, QZ_DocSearchResult* results,
                           QZ_DistanceType distance_type) {
  if (!index || !query || !results || k == 0) return -1;
  return qz::guarded(-1, [&] {
    const MultiVecIndex& ix = *as_index(index);
    const uint32_t type = qz::raw_enum(distance_type);
    const size_t f = std::min(k, ix.live.size());
    MultiVecTopK top(f);
    size_t longest = 0;
    // One scratch buffer, sized for the largest document, serves all of them. Deleted slots count
    // 0 chunks and do not enlarge it.
    for (const DocEntry& d : ix.docs) longest = std::max(longest, d.num_chunks);
    std::vector<float> dist(longest);
    for (size_t slot = 0; slot < ix.docs.size() && f > 0; ++slot) {
      const DocEntry& d = ix.docs[slot];
      if (d.deleted) continue;
      chunk_distances(ix, d, query, type, dist.data());
      top.offer({aggregate(ix.aggregation, dist.data(), d.num_chunks), slot});
    }
    const std::vector<HeapItem>& heap = top.sorted();
    for (size_t i = 0; i < heap.size(); ++i) {
      const DocEntry& d = ix.docs[heap[i].doc_idx];
      // The buffer was overwritten by later documents during the scan, so the winner's chunks are
      // scored again to find its closest one. Ties keep the lower chunk index, and the choice
      // ignores the aggregation mode.
      chunk_distances(ix, d, query, type, dist.data());
      size_t best = 0;
      for (size_t c = 1; c < d.num_chunks; ++c)
        if (dist[c] < dist[best]) best = c;
      results[i] = QZ_DocSearchResult{d.doc_id, heap[i].dist, d.num_chunks, best};
    }
    return static_cast<int>(heap.size());
  });
}

QZ_API size_t multivec_count_documents(const void* index) {
  return index ? as_index(index)->live.size() : 0;
}

QZ_API size_t multivec_count_chunks(const void* index) {
  return index ? as_index(index)->total_chunks : 0;
}

QZ_API int multivec_save(const void* index, FILE* out) {
  if (!index || !out) return -1;
  const MultiVecIndex& ix = *as_index(index);
  constexpr size_t kU32 = std::numeric_limits<uint32_t>::max();
  // A value that does not fit its field would be written truncated and read back wrong.
  if (ix.dimension > kU32 || ix.max_chunks_per_doc > kU32 || ix.live.size() > kU32) return -1;
  qz::Writer w(out);
  w.u32(static_cast<uint32_t>(ix.dimension));
  w.u32(static_cast<uint32_t>(ix.max_chunks_per_doc));
  w.u32(ix.aggregation);
  w.u32(static_cast<uint32_t>(ix.live.size()));
  // Skipping deleted slots compacts the index on reload, while the survivors keep their relative
  // order and so their tie-breaking.
  for (const DocEntry& d : ix.docs) {
    if (d.deleted) continue;
    w.u64(d.doc_id);
    w.u32(static_cast<uint32_t>(d.num_chunks));
    w.floats(d.chunks.data(), d.chunks.size());
  }
  return w.ok() ? 0 : -1;
}

// The field order must mirror multivec_save. *index is assigned only after every document has
// loaded; on failure it is untouched and the partial index is freed.
QZ_API int multivec_load(void** index, FILE* in, size_t expected_dimension) {
  if (!index || !in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    uint32_t dim, max_chunks, aggregation, n;
    if (!r.u32(dim) || !r.u32(max_chunks) || !r.u32(aggregation) || !r.u32(n)) return -1;
    // An expected dimension of 0 accepts whatever the file holds.
    if (expected_dimension != 0 && dim != expected_dimension) return -1;
    std::unique_ptr<MultiVecIndex> ix(qz::multivec::create(dim, max_chunks, aggregation));
    if (!ix) return -1;
    // Each document needs at least its id, its count and one chunk.
    size_t chunk_bytes;
    // With dimension 128 a chunk takes 512 bytes, so each document is counted as at least 524
    // before the reserve below trusts n.
    if (!qz::checked_mul(size_t{dim}, sizeof(float), &chunk_bytes) || !r.count(n, 12 + chunk_bytes))
      return -1;
    ix->docs.reserve(n);
    std::vector<float> chunks;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t id;
      uint32_t c;
      if (!r.u64(id) || !r.u32(c)) return -1;
      size_t floats;
      if (c == 0 || c > ix->max_chunks_per_doc ||
          !qz::checked_mul(size_t{c}, size_t{dim}, &floats) || !r.count(floats, sizeof(float)))
        return -1;
      chunks.resize(floats);
      if (!r.floats(chunks.data(), floats)) return -1;
      // Going through add_document also rejects a file that repeats an id.
      if (add_document(*ix, id, chunks.data(), c, dim) != 0) return -1;
    }
    *index = ix.release();
    return 0;
  });
}

}  // extern "C"
