// Internals of the DiskANN index shared by its source files (and reachable from tests).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/diskann.h"

namespace qz::diskann {

// The positioned-I/O calls the data file goes through. Tests swap them to inject short
// transfers and interruptions; by default they are the file interface's (core/file_io.hpp).
using PreadFn = ssize_t (*)(int fd, void* buf, size_t n, off_t offset);
using PwriteFn = ssize_t (*)(int fd, const void* buf, size_t n, off_t offset);
extern PreadFn g_pread;
extern PwriteFn g_pwrite;

// True while g_pread is a plain positioned read of the real file.
bool default_pread() noexcept;

// One slot read of a batch: `got` is set as read_full(fd, buf, len, offset) would return it.
struct ReadOp {
  void* buf;
  size_t len;
  off_t offset;
  ssize_t got;
};
// Reads every op, several at once where the kernel allows (see diskann_ring.cpp).
void read_batch(int fd, ReadOp* ops, size_t n) noexcept;
// Batches may use the kernel's submission ring (default); tests turn it off to compare.
extern bool g_read_ring;

// Threads of a build; 0 (the default) takes one per core for large builds. Tests set it to
// check that the graph does not depend on it.
extern size_t g_build_threads;

// Reads up to n bytes at `offset`, continuing after partial reads and retrying after EINTR.
// Stops early only at end of file. Returns the bytes read, or -1 on any other error.
ssize_t read_full(int fd, void* buf, size_t n, off_t offset) noexcept;
// Writes all n bytes at `offset` likewise; false on any error other than EINTR.
bool write_full(int fd, const void* buf, size_t n, off_t offset) noexcept;

constexpr size_t kDefaultMaxDegree = 64;
constexpr float kDefaultAlpha = 1.2f;
constexpr size_t kDefaultBuildBeam = 128;
constexpr size_t kDefaultSearchBeam = 64;
constexpr size_t kDefaultCacheMb = 256;
constexpr size_t kDefaultSectorSize = 4096;
constexpr const char* kDefaultDataPath = "diskann_data.bin";
constexpr size_t kMaxKsub = 256;

// LRU cache of vector pages. A slot is never smaller than a sector, so one page holds exactly
// one vector and the page number is the node number. Pages are looked up through a table
// indexed by page number, so neither a hit nor a miss walks a chain.
class PageCache {
 public:
  void init(size_t dimension, size_t max_pages);
  // The cached page (moved to the LRU head, a hit counted), or null (nothing counted).
  const float* lookup(size_t page) noexcept;
  // The cached page or null, touching neither the LRU order nor the counters (for prefetching).
  const float* peek(size_t page) const noexcept {
    return page < slot_of_.size() && slot_of_[page] != kNone ? data_[slot_of_[page]].get()
                                                             : nullptr;
  }
  // Caches a copy of `data` as `page`, evicting least recently used pages to stay in budget.
  void insert(size_t page, const float* data);
  // Keeps a cached page equal to what was just written to its slot.
  void refresh(size_t page, const float* data) noexcept;
  void invalidate(size_t page) noexcept;

  size_t pages() const noexcept { return used_; }
  size_t max_pages() const noexcept { return max_pages_; }
  size_t page_bytes() const noexcept { return dim_ * sizeof(float); }
  // Bookkeeping bytes per cached page besides its data.
  static constexpr size_t kRecordBytes =
      sizeof(size_t) + 2 * sizeof(uint32_t) + sizeof(std::unique_ptr<float[]>) + sizeof(uint32_t);

  size_t hits = 0;
  size_t misses = 0;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Page {
    size_t id = 0;
    uint32_t prev = kNone;  // towards the head (more recent)
    uint32_t next = kNone;  // towards the tail
  };
  void unlink(uint32_t s) noexcept;
  void push_head(uint32_t s) noexcept;

  size_t dim_ = 0;
  size_t max_pages_ = 1;
  size_t used_ = 0;
  std::vector<Page> meta_;
  std::vector<std::unique_ptr<float[]>> data_;
  std::vector<uint32_t> slot_of_;  // page number -> slot, kNone when not cached
  std::vector<uint32_t> free_;
  uint32_t head_ = kNone;
  uint32_t tail_ = kNone;
};

struct Node {
  std::vector<size_t> neighbors;
  bool deleted = false;
};

struct Quantizer {
  size_t m = 0;
  size_t dsub = 0;
  size_t ksub = kMaxKsub;
  std::vector<float> codebooks;  // m x ksub x dsub
  bool trained = false;
};

struct Candidate {
  size_t node;
  float distance;
  bool expanded;
};

// Scratch of one graph walk; reused across the walks of one build, kept per thread for searches.
struct WalkScratch {
  std::vector<uint32_t> mark;  // visited when equal to epoch
  uint32_t epoch = 0;
  std::vector<Candidate> list;
  std::vector<float> lut;  // m x ksub quantized distances of the query
  std::vector<float> vec;
  std::vector<size_t> expanded;
  std::vector<size_t> fresh;  // unseen neighbours of the node being expanded
  std::vector<float> fresh_dist;
  // Re-rank reads issued together: the slots the cache misses, read into `batch`.
  std::vector<ReadOp> reads;
  std::vector<float> batch;
  std::vector<uint32_t> read_of;  // per expanded entry: index into reads, or UINT32_MAX
};

struct PruneScratch {
  std::vector<uint32_t> order;
  std::vector<uint8_t> removed;
  std::vector<uint8_t> state;  // 0 not read, 1 read, 2 read failed
  std::vector<float> vecs;
  std::vector<size_t> selected;
  // reverse-edge re-prune inputs
  std::vector<size_t> cand;
  std::vector<float> dist;
  std::vector<float> base;
  std::vector<float> tmp;
};

// A new empty index with the effective settings of `config` (null for the defaults), its data
// file open; null for dimension 0 or when the data file cannot be opened.
std::unique_ptr<QZ_DiskANNIndex> make_index(size_t dimension, const QZ_DiskANNConfig* config);

size_t slot_bytes_for(size_t dimension, size_t sector_size) noexcept;  // 0 on overflow
// Largest divisor of the dimension not above a quarter of it (1 up to dimension 3).
size_t subspaces_for(size_t dimension) noexcept;

}  // namespace qz::diskann

struct QZ_DiskANNIndex {
  QZ_DiskANNIndex() = default;
  ~QZ_DiskANNIndex();
  QZ_DiskANNIndex(const QZ_DiskANNIndex&) = delete;
  QZ_DiskANNIndex& operator=(const QZ_DiskANNIndex&) = delete;

  size_t dimension = 0;
  size_t max_degree = qz::diskann::kDefaultMaxDegree;
  float alpha = qz::diskann::kDefaultAlpha;
  size_t build_beam_width = qz::diskann::kDefaultBuildBeam;
  size_t search_beam_width = qz::diskann::kDefaultSearchBeam;
  size_t sector_size = qz::diskann::kDefaultSectorSize;
  size_t slot_bytes = 0;

  std::vector<qz::diskann::Node> nodes;  // size() is the node count, deleted ones included
  size_t live = 0;
  size_t medoid = 0;
  qz::diskann::Quantizer pq;
  // Codes of m bytes, packed in the order they were made; code_at[node] is the offset of the
  // node's code, or kNoCode. Only nodes that have a code cost code space.
  static constexpr size_t kNoCode = SIZE_MAX;
  std::vector<uint8_t> codes;
  std::vector<size_t> code_at;
  bool has_code(size_t node) const noexcept { return code_at[node] != kNoCode; }

  std::string data_path;
  int data_fd = -1;

  // Searches are const for the caller but move cache pages and raise counters.
  mutable qz::diskann::PageCache cache;
  mutable size_t disk_reads = 0;
  mutable double total_search_latency_us = 0.0;
  mutable size_t total_searches = 0;

  size_t count() const noexcept { return nodes.size(); }

  // Data file.
  bool write_vector(size_t node, const float* v) noexcept;
  // Node's vector through the page cache: a pointer valid until the next read (into the cache
  // or into `buf`, dimension floats), or null when it cannot be read.
  const float* read_vector(size_t node, float* buf) const;
  // The rest of read_vector once the cache has missed and the slot was read into `buf` (`got`
  // as read_full returns it): counts the read, zero-fills past end of file, caches the page.
  const float* finish_read(size_t node, float* buf, ssize_t got) const;
  // Byte offset of node's slot; false when it does not fit a file offset.
  bool slot_offset(size_t node, off_t* out) const noexcept;

  // Quantizer.
  void build_lut(const float* query, float* lut) const noexcept;
  float pq_distance(const float* lut, size_t node) const noexcept;
  float pq_code_distance(const float* lut, const uint8_t* code) const noexcept;
  void encode(const float* v, uint8_t* code) const noexcept;

  // Best-first walk from the medoid; appends the nodes it expands to s.expanded (at most
  // max_visited). Leaves the query's quantized-distance table in s.lut when trained.
  void greedy_search(const float* query, size_t beam, size_t max_visited,
                     qz::diskann::WalkScratch& s) const;

  // Robust prune of the candidates with factor `a`, left in s.selected; node's list is not
  // touched. With `rows`, vector i is read at rows + i * dimension (a build's own input, and
  // then safe from several threads with a scratch each); otherwise through the page cache.
  void select_neighbors(size_t node, const size_t* cand, const float* dist, size_t n,
                        const float* rows, float a, qz::diskann::PruneScratch& s) const;
  // Replaces node's list by a robust prune of the candidates (factor `alpha`).
  void robust_prune(size_t node, const size_t* cand, const float* dist, size_t n, const float* rows,
                    qz::diskann::PruneScratch& s);
  // Links node i from each of its neighbours; a full neighbour list is pruned again with i.
  void add_reverse_edges(size_t i, const float* rows, qz::diskann::PruneScratch& s);
};
