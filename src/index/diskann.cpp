// DiskANN index: creation, the graph walk, search, delete, statistics and release.
#include "index/diskann.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/per_thread.hpp"
#include "index/diskann_internal.hpp"
#include "math/kernels.hpp"

namespace {

size_t sat_mul(size_t a, size_t b) noexcept {
  size_t r;
  return qz::checked_mul(a, b, &r) ? r : SIZE_MAX;
}

// Monotonic clock in microseconds.
double now_us() noexcept { return static_cast<double>(qz::monotonic_ns()) / 1000.0; }

bool by_distance(const qz::diskann::Candidate& a, const qz::diskann::Candidate& b) noexcept {
  return a.distance < b.distance;
}

// Position of the first entry whose distance is greater than d (std::upper_bound), found
// without branches: the walk inserts at unpredictable places, and a mispredicted step of a
// branching search costs more than the compare.
size_t insert_position(const std::vector<qz::diskann::Candidate>& list, float d) noexcept {
  size_t lo = 0, len = list.size();
  while (len > 0) {
    const size_t half = len / 2;
    const bool right = !(d < list[lo + half].distance);
    lo = right ? lo + half + 1 : lo;
    len = right ? len - half - 1 : half;
  }
  return lo;
}

constexpr uint32_t kNotRead = UINT32_MAX;

// Reads the slots of the expanded nodes that the page cache does not hold, all together (a
// batch costs about one system call; one read each cost one call each), before the re-rank
// walks the list in order. ws.read_of[e] tells where entry e's slot was read to. The batch's
// buffer is bounded; entries past it are read in order as before.
void read_uncached(const QZ_DiskANNIndex* index, qz::diskann::WalkScratch& ws) {
  constexpr size_t kBatchBytes = size_t{4} << 20;
  const size_t n = index->count(), dim = index->dimension, bytes = dim * sizeof(float);
  ws.reads.clear();
  ws.read_of.assign(ws.expanded.size(), kNotRead);
  if (index->data_fd < 0) return;
  const size_t room = std::max<size_t>(1, kBatchBytes / bytes);
  for (size_t e = 0; e < ws.expanded.size() && ws.reads.size() < room; ++e) {
    const size_t node = ws.expanded[e];
    off_t offset;
    if (node >= n || index->nodes[node].deleted || index->cache.peek(node) ||
        !index->slot_offset(node, &offset))
      continue;
    ws.read_of[e] = static_cast<uint32_t>(ws.reads.size());
    ws.reads.push_back({nullptr, bytes, offset, 0});
  }
  const size_t want = ws.reads.size();
  if (want < 2) {
    // A single miss is read in order like any other.
    ws.reads.clear();
    std::fill(ws.read_of.begin(), ws.read_of.end(), kNotRead);
    return;
  }
  if (ws.batch.size() < want * dim) ws.batch.resize(want * dim);
  for (size_t i = 0; i < want; ++i) ws.reads[i].buf = ws.batch.data() + i * dim;
  qz::diskann::read_batch(index->data_fd, ws.reads.data(), want);
}

}  // namespace

namespace qz::diskann {

std::unique_ptr<QZ_DiskANNIndex> make_index(size_t dimension, const QZ_DiskANNConfig* config) {
  if (dimension == 0) return nullptr;
  QZ_DiskANNConfig c;
  diskann_config_init(&c);
  if (config) {
    if (config->max_degree) c.max_degree = config->max_degree;
    if (config->alpha > 0.0f) c.alpha = config->alpha;
    if (config->build_beam_width) c.build_beam_width = config->build_beam_width;
    if (config->search_beam_width) c.search_beam_width = config->search_beam_width;
    if (config->sector_size) c.sector_size = config->sector_size;
    if (config->cache_size_mb) c.cache_size_mb = config->cache_size_mb;
    c.data_path = config->data_path;
  }
  auto idx = std::make_unique<QZ_DiskANNIndex>();
  idx->dimension = dimension;
  idx->max_degree = c.max_degree;
  idx->alpha = c.alpha;
  idx->build_beam_width = c.build_beam_width;
  idx->search_beam_width = c.search_beam_width;
  idx->sector_size = c.sector_size;
  idx->slot_bytes = slot_bytes_for(dimension, c.sector_size);
  if (idx->slot_bytes == 0) return nullptr;
  idx->data_path = c.data_path ? c.data_path : kDefaultDataPath;
  size_t page_bytes = dimension * sizeof(float);  // fits: the slot size did
  idx->cache.init(dimension, sat_mul(c.cache_size_mb, 1048576) / page_bytes);
  idx->nodes.reserve(1024);
  idx->data_fd = qz::open_retry(idx->data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (idx->data_fd < 0) return nullptr;
  return idx;
}

}  // namespace qz::diskann

// ---- quantizer helpers ----

void QZ_DiskANNIndex::build_lut(const float* query, float* lut) const noexcept {
  const size_t m = pq.m, ks = pq.ksub, ds = pq.dsub;
  for (size_t s = 0; s < m; ++s) {
    const float* q = query + s * ds;
    const float* cb = pq.codebooks.data() + s * ks * ds;
    float* out = lut + s * ks;
    // Dimension outside, centroid inside: each out[c] still adds its terms in dimension order,
    // and the inner loop runs across centroids, which vectorises.
    for (size_t c = 0; c < ks; ++c) out[c] = 0.0f;
    for (size_t d = 0; d < ds; ++d) {
      const float qd = q[d];
      for (size_t c = 0; c < ks; ++c) {
        float diff = qd - cb[c * ds + d];
        out[c] += diff * diff;
      }
    }
  }
}

float QZ_DiskANNIndex::pq_distance(const float* lut, size_t node) const noexcept {
  return pq_code_distance(lut, codes.data() + code_at[node]);
}

float QZ_DiskANNIndex::pq_code_distance(const float* lut, const uint8_t* code) const noexcept {
  // Four partial sums: the walk only ranks by this distance, and four chains of adds instead of
  // one let the table loads of consecutive subspaces overlap.
  const size_t ks = pq.ksub, m = pq.m;
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  size_t s = 0;
  for (; s + 4 <= m; s += 4) {
    a0 += lut[s * ks + code[s]];
    a1 += lut[(s + 1) * ks + code[s + 1]];
    a2 += lut[(s + 2) * ks + code[s + 2]];
    a3 += lut[(s + 3) * ks + code[s + 3]];
  }
  for (; s < m; ++s) a0 += lut[s * ks + code[s]];
  return (a0 + a1) + (a2 + a3);
}

// ---- graph walk ----

void QZ_DiskANNIndex::greedy_search(const float* query, size_t beam, size_t max_visited,
                                    qz::diskann::WalkScratch& s) const {
  const size_t n = count();
  if (n == 0) return;
  if (s.mark.size() < n) s.mark.resize(n, 0);
  if (++s.epoch == 0) {
    std::fill(s.mark.begin(), s.mark.end(), 0);
    s.epoch = 1;
  }
  const size_t cap = std::max<size_t>(1, std::min(sat_mul(2, beam), n));
  s.list.clear();
  s.list.reserve(cap);
  s.vec.resize(dimension);
  const bool quantized = pq.trained;
  if (quantized) {
    s.lut.resize(pq.m * pq.ksub);
    build_lut(query, s.lut.data());
  }
  // Codes are packed in node order, so when every node has one, node i's code is at i * m and
  // the offset table need not be read.
  const bool dense = quantized && codes.size() == sat_mul(n, pq.m);
  auto code_of = [&](size_t node) -> const uint8_t* {
    if (dense) return codes.data() + node * pq.m;
    return quantized && has_code(node) ? codes.data() + code_at[node] : nullptr;
  };
  // Distance of a node to the query; false when its vector cannot be read.
  auto dist = [&](size_t node, float& out) {
    if (const uint8_t* code = code_of(node)) {
      out = pq_code_distance(s.lut.data(), code);
      return true;
    }
    const float* v = read_vector(node, s.vec.data());
    if (!v) return false;
    out = qz::kernels::l2_squared(query, v, dimension);
    return true;
  };

  const size_t page_bytes = cache.page_bytes();
  // Without deletes no neighbour's flag needs reading (a load that misses the cache per node).
  const bool any_deleted = live != n;
  constexpr size_t kUnreadable = SIZE_MAX;
  size_t start = medoid < n ? medoid : 0;
  float d0;
  if (!dist(start, d0)) d0 = FLT_MAX;
  s.mark[start] = s.epoch;
  s.list.push_back({start, d0, false});

  // Best-first: always expand the nearest entry not yet expanded, until all are.
  size_t cursor = 0;
  for (;;) {
    while (cursor < s.list.size() && s.list[cursor].expanded) ++cursor;
    if (cursor == s.list.size()) break;
    s.list[cursor].expanded = true;
    const size_t node = s.list[cursor].node;
    // The entry after this one is the likely next to expand: start loading its record and its
    // neighbour list while this node's neighbours are scored.
    for (size_t k = cursor + 1; k < s.list.size(); ++k)
      if (!s.list[k].expanded) {
        const qz::diskann::Node& next = nodes[s.list[k].node];
        __builtin_prefetch(&next);
        __builtin_prefetch(next.neighbors.data());
        break;
      }
    const qz::diskann::Node& nd = nodes[node];
    if (nd.deleted) continue;
    if (s.expanded.size() < max_visited) {
      s.expanded.push_back(node);
      // A search re-ranks every expanded node by its exact distance: start bringing its cached
      // vector towards the core now, long before the re-rank reads it.
      if (const auto* page = reinterpret_cast<const char*>(cache.peek(node)))
        for (size_t off = 0; off < page_bytes; off += 64) __builtin_prefetch(page + off, 0, 2);
    }
    // Three sweeps over the neighbours instead of one: the first starts the loads of their
    // visit marks and code offsets, the second keeps the unseen ones and starts the loads of
    // their codes, the third scores them (independent sums that overlap) and inserts in list
    // order, exactly as one sweep would.
    const std::vector<size_t>& nbs = nd.neighbors;
    for (size_t nb : nbs)
      if (nb < n) {
        __builtin_prefetch(&s.mark[nb]);
        if (dense)
          __builtin_prefetch(codes.data() + nb * pq.m);
        else if (quantized)
          __builtin_prefetch(&code_at[nb]);
      }
    s.fresh.clear();
    for (size_t nb : nbs) {
      if (nb >= n || s.mark[nb] == s.epoch) continue;
      s.mark[nb] = s.epoch;
      if (any_deleted && nodes[nb].deleted) continue;
      s.fresh.push_back(nb);
      if (!dense && quantized && has_code(nb)) __builtin_prefetch(codes.data() + code_at[nb]);
    }
    s.fresh_dist.resize(s.fresh.size());
    for (size_t k = 0; k < s.fresh.size(); ++k)
      if (!dist(s.fresh[k], s.fresh_dist[k])) s.fresh[k] = kUnreadable;
    for (size_t k = 0; k < s.fresh.size(); ++k) {
      const size_t nb = s.fresh[k];
      if (nb == kUnreadable) continue;
      const float d = s.fresh_dist[k];
      if (s.list.size() == cap && !(d < s.list.back().distance)) continue;
      const size_t at = insert_position(s.list, d);
      if (s.list.size() == cap) s.list.pop_back();
      s.list.insert(s.list.begin() + static_cast<std::ptrdiff_t>(at),
                    qz::diskann::Candidate{nb, d, false});
      if (at < cursor) cursor = at;
      __builtin_prefetch(&nodes[nb]);  // a list entry is expanded later, its record read then
    }
  }
}

extern "C" {

QZ_API void diskann_config_init(QZ_DiskANNConfig* config) {
  if (!config) return;
  config->max_degree = qz::diskann::kDefaultMaxDegree;
  config->alpha = qz::diskann::kDefaultAlpha;
  config->build_beam_width = qz::diskann::kDefaultBuildBeam;
  config->search_beam_width = qz::diskann::kDefaultSearchBeam;
  config->pq_dim = 0;
  config->data_path = nullptr;
  config->cache_size_mb = qz::diskann::kDefaultCacheMb;
  config->sector_size = qz::diskann::kDefaultSectorSize;
}

QZ_API QZ_DiskANNIndex* diskann_create(size_t dimension, const QZ_DiskANNConfig* config) {
  return qz::guarded<QZ_DiskANNIndex*>(nullptr, [&]() -> QZ_DiskANNIndex* {
    return qz::diskann::make_index(dimension, config).release();
  });
}

QZ_API int diskann_search(const QZ_DiskANNIndex* index, const float* query, size_t dimension,
                          size_t k, QZ_DiskANNResult* results) {
  return qz::guarded(-1, [&]() -> int {
    if (!index || !query || !results || k == 0 || dimension != index->dimension) return -1;
    const size_t n = index->count();
    if (n == 0) return 0;
    const double t0 = now_us();
    size_t max_visited = std::min(n, sat_mul(4, index->search_beam_width));
    if (max_visited < k) max_visited = k;

    struct Scratch {
      qz::diskann::WalkScratch ws;
      std::vector<qz::diskann::Candidate> ranked;
    };
    Scratch& own = qz::PerThread<Scratch>::ref();
    qz::diskann::WalkScratch& ws = own.ws;
    std::vector<qz::diskann::Candidate>& ranked = own.ranked;
    ws.expanded.clear();
    ws.expanded.reserve(std::min(max_visited, n));
    index->greedy_search(query, index->search_beam_width, max_visited, ws);

    ranked.clear();
    ranked.reserve(ws.expanded.size());
    ws.vec.resize(index->dimension);
    // The pages a few entries ahead are prefetched: the re-rank reads scattered vectors, and
    // their loads otherwise stall one after the other.
    constexpr size_t kAhead = 16;
    const size_t page_lines = (index->dimension * sizeof(float) + 63) / 64;
    auto prefetch_page = [&](size_t e) {
      if (e >= ws.expanded.size()) return;
      const auto* p = reinterpret_cast<const char*>(index->cache.peek(ws.expanded[e]));
      if (p)
        for (size_t l = 0; l < page_lines; ++l) __builtin_prefetch(p + 64 * l);
    };
    read_uncached(index, ws);
    for (size_t e = 0; e < kAhead; ++e) prefetch_page(e);
    for (size_t e = 0; e < ws.expanded.size(); ++e) {
      prefetch_page(e + kAhead);
      const size_t node = ws.expanded[e];
      if (node >= n || index->nodes[node].deleted) continue;
      const float* v;
      if (ws.read_of[e] != kNotRead) {
        // Read ahead because the cache missed it then; nothing cached it since, but the lookup
        // keeps the order of cache operations that reading here would have had.
        v = index->cache.lookup(node);
        if (!v) {
          const qz::diskann::ReadOp& op = ws.reads[ws.read_of[e]];
          v = index->finish_read(node, static_cast<float*>(op.buf), op.got);
        }
      } else {
        v = index->read_vector(node, ws.vec.data());
      }
      if (!v) continue;
      ranked.push_back({node, qz::kernels::l2_squared(query, v, index->dimension), true});
    }
    std::stable_sort(ranked.begin(), ranked.end(), by_distance);
    const size_t hits = std::min(k, ranked.size());
    for (size_t i = 0; i < hits; ++i) {
      results[i].index = ranked[i].node;
      results[i].distance = ranked[i].distance;
    }
    index->total_search_latency_us += now_us() - t0;
    ++index->total_searches;
    return static_cast<int>(std::min<size_t>(hits, INT32_MAX));
  });
}

QZ_API int diskann_delete(QZ_DiskANNIndex* index, size_t vector_index) {
  return qz::guarded(-1, [&]() -> int {
    if (!index || vector_index >= index->count() || index->nodes[vector_index].deleted) return -1;
    index->nodes[vector_index].deleted = true;
    --index->live;
    if (vector_index == index->medoid) {
      for (size_t i = 0; i < index->count(); ++i)
        if (!index->nodes[i].deleted) {
          index->medoid = i;
          break;
        }
    }
    return 0;
  });
}

QZ_API size_t diskann_count(const QZ_DiskANNIndex* index) { return index ? index->live : 0; }

QZ_API int diskann_get_stats(const QZ_DiskANNIndex* index, QZ_DiskANNStats* stats) {
  return qz::guarded(-1, [&]() -> int {
    if (!index || !stats) return -1;
    std::memset(stats, 0, sizeof(*stats));
    size_t mem = index->count() * sizeof(qz::diskann::Node);
    for (size_t i = 0; i < index->count(); ++i) {
      const qz::diskann::Node& nd = index->nodes[i];
      if (!nd.deleted) {
        ++stats->total_vectors;
        stats->graph_edges += nd.neighbors.size();
      }
      mem += nd.neighbors.size() * 8;
      if (index->pq.trained && index->has_code(i)) mem += index->pq.m;
    }
    if (index->pq.trained) mem += index->pq.codebooks.size() * sizeof(float);
    mem +=
        index->cache.pages() * (index->cache.page_bytes() + qz::diskann::PageCache::kRecordBytes);
    stats->cache_hits = index->cache.hits;
    stats->cache_misses = index->cache.misses;
    stats->disk_reads = index->disk_reads;
    stats->avg_search_latency_us =
        index->total_searches
            ? index->total_search_latency_us / static_cast<double>(index->total_searches)
            : 0.0;
    stats->memory_usage_bytes = mem;
    stats->disk_usage_bytes = sat_mul(index->count(), index->slot_bytes);
    return 0;
  });
}

QZ_API void diskann_destroy(QZ_DiskANNIndex* index) { delete index; }

}  // extern "C"
