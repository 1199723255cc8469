// The quantized HNSW file: header, ranges, float copies, then per node its level, label, code
// and lists. Saves replace the file atomically; loads check every field before using it.
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "index/hnsw_inline.hpp"

namespace qz::hnsw_inline {

namespace {

// Streams an index to disk field by field and rebuilds one from such a stream, behind two C entry
// points that run under qz::guarded with -1 or null as the fallback. The fields carry no tags, so
// save and load must visit them in the same order and widths. Steps and M0 are not stored: load
// derives the steps from the ranges and takes M0 from make_index.
constexpr FileHeader kFileHeader{Magic::u32(0x484E5357u), 1};

// The shared lock is held for the whole write, so count, codes and lists come from one state. Each
// failure returns before commit, the step that puts the new file in place.
int save(const QZ_HNSWInlineIndex& ix, const char* path) {
  std::shared_lock lock(ix.rwlock);
  AtomicFile file(path);
  if (!file.file()) return -1;
  Writer w(file.file());
  kFileHeader.write(w);
  w.u64(ix.dimension);
  w.u64(ix.max_elements);
  w.u64(ix.M);
  w.u64(ix.ef_construction);
  w.u32(static_cast<uint32_t>(ix.quant_bits));
  w.u64(ix.count);
  w.u64(ix.entry_point);
  w.u64(ix.max_level_cur);
  w.floats(ix.min_vals.data(), ix.dimension);
  w.floats(ix.max_vals.data(), ix.dimension);
  w.floats(ix.vectors.data(), ix.count * ix.dimension);
  // Testing the writer here ends a long loop early once a write has failed; the check after the
  // loop turns that into -1.
  for (size_t n = 0; n < ix.count && w.ok(); ++n) {
    const Node& node = ix.nodes[n];
    w.u64(node.level);
    w.u64(node.label);
    w.bytes(ix.code(n), ix.bytes_per_vec);
    for (size_t layer = 0; layer <= node.level; ++layer) {
      const std::vector<uint32_t>& links = node.links(layer);
      w.u64(links.size());
      // Numbers widen to 64 bits in the file; load narrows them again after checking them against
      // count.
      for (uint32_t id : links) w.u64(id);
    }
  }
  if (!w.ok()) return -1;
  return file.commit() ? 0 : -1;
}

// The index stays in a unique_ptr until release, so an early return frees whatever was built. No
// lock is taken because no other thread can see it yet.
QZ_HNSWInlineIndex* load(const char* path) {
  qz::FilePtr file(qz::open_stream(path, "rb"));
  if (!file) return nullptr;
  Reader r(file.get());
  uint32_t bits;
  uint64_t dim, max_elements, M, ef_construction, count, entry, max_level;
  if (!kFileHeader.read(r)) return nullptr;
  if (!r.u64(dim) || !r.u64(max_elements) || !r.u64(M) || !r.u64(ef_construction) || !r.u32(bits) ||
      !r.u64(count) || !r.u64(entry) || !r.u64(max_level))
    return nullptr;
  if (bits != 4 && bits != 8) return nullptr;
  // Both range arrays must fit in the rest of the file before make_index sizes anything by dim:
  // 128 dimensions need 1024 bytes.
  if (dim == 0 || !r.count(dim, 2 * sizeof(float))) return nullptr;
  if (max_elements == 0 || count > max_elements || count > kMaxNodes) return nullptr;
  if (M == 0 || M > kMaxM || max_level > kMaxLevel) return nullptr;
  if (count == 0 ? entry != kNoEntry : entry >= count) return nullptr;

  // Reserves for 0 nodes because count has not yet been held against the file's size.
  std::unique_ptr<QZ_HNSWInlineIndex> ix(
      make_index(dim, max_elements, M, ef_construction, static_cast<int>(bits), 0));
  if (!ix) return nullptr;
  if (!r.floats(ix->min_vals.data(), dim) || !r.floats(ix->max_vals.data(), dim)) return nullptr;
  for (size_t i = 0; i < dim; ++i) {
    float range = ix->max_vals[i] - ix->min_vals[i];
    // Must match step_of, or the stored codes would decode to other values.
    ix->steps[i] = range > 0.0f ? range / static_cast<float>((1u << bits) - 1u) : 0.0f;
  }
  // Each node needs at least its floats, level, label, code and one list length.
  size_t per_node;
  // With 128 dimensions and 8-bit codes a node takes at least 512 + 24 + 128 = 664 bytes. Passing
  // this also bounds the count * dim products below.
  if (!checked_mul<size_t>(dim, sizeof(float), &per_node) ||
      !checked_add<size_t>(per_node, 3 * sizeof(uint64_t) + ix->bytes_per_vec, &per_node) ||
      !r.count(count, per_node))
    return nullptr;
  reserve_nodes(*ix, count);
  ix->vectors.resize(count * dim);
  ix->codes.resize(count * ix->bytes_per_vec);
  if (!r.floats(ix->vectors.data(), count * dim)) return nullptr;
  for (size_t n = 0; n < count; ++n) {
    uint64_t level, label;
    if (!r.u64(level) || level > kMaxLevel || !r.u64(label)) return nullptr;
    if (!r.bytes(ix->code(n), ix->bytes_per_vec)) return nullptr;
    Node node;
    node.label = label;
    node.level = static_cast<uint32_t>(level);
    node.upper.resize(level);
    for (size_t layer = 0; layer <= level; ++layer) {
      uint64_t stored;
      if (!r.u64(stored) || !r.count(stored, sizeof(uint64_t))) return nullptr;
      const size_t cap = layer == 0 ? ix->M0 : ix->M;
      // An overlong list keeps its first entries: with M = 16, 20 stored on layer 1 become 16, and
      // 32 bytes are skipped.
      const size_t keep = stored < cap ? stored : cap;
      std::vector<uint32_t>& links = node.links(layer);
      links.resize(keep);
      for (size_t j = 0; j < keep; ++j) {
        uint64_t id;
        if (!r.u64(id) || id >= count) return nullptr;
        links[j] = static_cast<uint32_t>(id);
      }
      // Leaves the reader at the next list length; the count check above keeps this product from
      // overflowing.
      if (!r.skip((stored - keep) * sizeof(uint64_t))) return nullptr;
    }
    ix->nodes.push_back(std::move(node));
  }
  ix->count = count;
  // The entry point is the node of the top level, as inserts leave it.
  if (count > 0 && ix->nodes[entry].level != max_level) return nullptr;
  ix->entry_point = count > 0 ? entry : kNoEntry;
  ix->max_level_cur = max_level;
  return ix.release();
}

}  // namespace

}  // namespace qz::hnsw_inline

extern "C" {

QZ_API int hnsw_inline_save(const QZ_HNSWInlineIndex* index, const char* path) {
  if (!index || !path) return -1;
  return qz::guarded(-1, [&] { return qz::hnsw_inline::save(*index, path); });
}

QZ_API QZ_HNSWInlineIndex* hnsw_inline_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_HNSWInlineIndex*>(nullptr, [&] { return qz::hnsw_inline::load(path); });
}

}  // extern "C"
