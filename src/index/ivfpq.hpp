// Internals of the IVF-PQ index: the index object behind the untyped handle, its lists, the
// distance kernels with their CPU dispatch, and the entry points the database adapter and the
// benchmark use (numbered inserts, searches with an explicit re-rank depth, compaction).
//
// Locks: `rw` over the whole index, then at most one list lock while changing a list (inserts),
// or shared locks on the probed lists (searches, which hold them until their hits are built).
// Writers of a list hold only that one list lock, so readers holding several cannot deadlock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/types.h"
#include "index/ivf_common.hpp"
#include "index/ivfpq.h"
#include "index/row_filter.hpp"
#include "storage/scalar_quant.h"

namespace qz::ivfpq {

// An entry number counter at this value has no number left to hand out.
inline constexpr size_t kNumbersSpent = SIZE_MAX;

// ---- kernels (ivfpq_kernels.cpp) ----

enum class Path { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The CPU feature word, fetched once and kept here.
uint32_t cpu_features() noexcept;
// AVX-512F, else AVX2, else the portable path; tests may force a path the CPU has (false when it
// lacks it) and reset with reset_path().
Path active_path() noexcept;
bool force_path(Path p) noexcept;
void reset_path() noexcept;
bool path_supported(Path p) noexcept;

// Squared Euclidean distance and dot product, terms added one by one in index order, so every
// path gives the portable loop's result bit for bit.
float l2sq(const float* a, const float* b, size_t dim) noexcept;
float dot(const float* a, const float* b, size_t dim) noexcept;
// out[i] = l2sq(q, rows[i], dim) (or dot), bit for bit, one SIMD lane per row.
void l2sq_rows(const float* q, const float* const* rows, size_t n, size_t dim, float* out) noexcept;
void dot_rows(const float* q, const float* const* rows, size_t n, size_t dim, float* out) noexcept;

// Codebook of one subspace transposed for the table kernels: element (codeword c, dim d) at
// d * kpad + c, kpad = ksub rounded up to 16 (padding codewords zero).
// Squared-distance table: out[c] = sum over d in order of (r[d] - w_c[d])^2, c < kpad.
void lut_l2(const float* r, const float* cbT, size_t subdim, size_t kpad, float* out) noexcept;
// Inner products: out[c] = sum over d in order of r[d] * w_c[d], c < kpad.
void lut_dot(const float* r, const float* cbT, size_t subdim, size_t kpad, float* out) noexcept;
// Approximate distances of every entry of a list: out[e] = sum over j in order of
// T[j * ksub + code_j(e)], codes blocked by ivf::kLanes (out holds codes.padded() floats).
void scan_codes(const float* T, size_t ksub, const ivf::Blocked<uint8_t>& codes,
                float* out) noexcept;

// ---- the index ----

// One inverted list. Entries stay in insertion order; an entry's data are at its position in
// every array.
struct List {
  std::vector<float> vecs;      // dim floats per entry, as stored (unit length in cosine mode)
  ivf::Blocked<uint8_t> codes;  // m codes per entry, lane-blocked for the scan
  std::vector<size_t> ids;      // entry numbers
  std::vector<uint8_t> deleted;
  std::vector<QZ_Metadata*> meta;  // owned
  std::vector<float> norms;        // dot(v, v) of the stored floats, for cosine re-ranking
  std::vector<float> code_inv;     // 1 / length of the entry's reconstruction (0 when zero)
  std::vector<uint8_t> sq;  // scalar-quantized copies, sq_bytes each (when the index keeps them)
  size_t ndeleted = 0;
  mutable std::shared_mutex lock;

  explicit List(size_t m) : codes(m) {}
  ~List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  size_t size() const noexcept { return ids.size(); }
  // Takes the contents of `o` (not its lock); `o` is left empty and owns nothing.
  void take(List& o) noexcept;
};

struct Loc {
  uint32_t list;
  uint32_t pos;
};

using SqPtr = std::unique_ptr<QZ_ScalarQuantVector, void (*)(QZ_ScalarQuantVector*)>;

struct Index {
  QZ_IVFPQConfig config{};  // as normalized at creation
  size_t dim = 0;
  size_t nlist = 0, m = 0, subdim = 0;
  uint8_t nbits = 8;
  size_t ksub = 0, kpad = 0;
  size_t nprobe = 0, train_iters = 0;
  std::atomic<int> trained{0};
  size_t default_rerank = 0;
  int use_cosine = 0;
  int use_scalar_quant = 0;
  QZ_ScalarQuantConfig sq_config{0, 0};
  SqPtr sq_template{nullptr, scalar_quant_vector_destroy};  // the trained range, or null
  size_t sq_bytes = 0;                                      // code bytes of one copy
  float oversampling = 3.0f;

  ivf::Centroids coarse;    // nlist x dim; meaningful once trained
  std::vector<float> pq;    // m x ksub x subdim, codeword c of subspace j at (j*ksub+c)*subdim
  std::vector<float> pq_t;  // per subspace the transposed codebook (subdim x kpad)
  std::vector<std::unique_ptr<List>> lists;

  mutable std::shared_mutex rw;
  // The next entry number, above every number held; it stops at kNumbersSpent, which is never
  // handed out (a loaded section may hold it), so a counter that would wrap refuses inserts.
  std::atomic<size_t> count{0};

  mutable std::mutex where_mutex;  // guards `where` while inserts run together
  std::unordered_map<size_t, Loc> where;

  Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Derived codebook tables after `pq` changed.
  void refresh_codebook_tables();
  // Nearest coarse centroid, or SIZE_MAX when no distance is finite.
  size_t nearest_list(const float* v, std::vector<float>& scratch) const;
  // m codes of `v` against centroid `list`; `resid` holds dim floats.
  void encode(const float* v, size_t list, uint8_t* codes, float* resid) const noexcept;
  // 1 / the length of centroid `list` plus the codewords of `codes` (squares summed in dimension
  // order), or 0 when that length is not above 0.
  float code_inverse_norm(size_t list, const uint8_t* codes) const noexcept;
};

// Whether the index keeps a scalar-quantized copy of each entry (trained template and size).
inline bool keeps_sq(const Index& idx) noexcept {
  return idx.use_scalar_quant && idx.sq_template && idx.sq_bytes;
}

// The configuration after defaults; false when create would refuse it.
bool normalize_config(size_t dimension, const QZ_IVFPQConfig* in, QZ_IVFPQConfig* out) noexcept;
// A new index for a normalized configuration. Throws std::bad_alloc.
std::unique_ptr<Index> make_index(size_t dimension, const QZ_IVFPQConfig& cfg);

// Scales v to unit length (squares summed in order, one float factor); unchanged when the
// squared norm is not above 0.
void scale_unit(float* v, size_t dim) noexcept;

// Appends an entry to `l`, the list of centroid `list` (strong guarantee: throws std::bad_alloc
// with the list unchanged). `meta` is taken over only when it returns.
void append_entry(Index& idx, size_t list, List& l, size_t id, const float* v, const uint8_t* codes,
                  bool deleted, QZ_Metadata* meta);

// ---- entry points for the adapter and the benchmark ----

// qz_ivfpq_insert that states the number given to the vector.
int insert_numbered(void* index, QZ_Vector* vector, size_t* id) noexcept;

struct SearchOptions {
  size_t nprobe = 0;       // 0: the index's
  size_t rerank = 0;       // 0: the index's default_rerank
  bool no_rerank = false;  // re-rank nothing (every hit keeps its approximate score)
  // Which entries, by number, may be hits (null or inactive: every live one); tested on the
  // entries of the probed lists, before they take a candidate's place.
  const index_detail::RowFilter* filter = nullptr;
};
int search(const Index& idx, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
           QZ_DistanceType type, const SearchOptions& opts);

// The k nearest of the live entries numbered in `ids` (ascending, n of them), scored exactly on
// their stored floats: 1 - cosine under the cosine distance, the squared Euclidean distance
// under every other, each sum in dimension order; equal scores go to the lower number. For
// filters that pass so few entries that scoring those beats probing lists.
int search_listed(const Index& idx, const QZ_Vector* query, size_t k, QZ_SearchResult* results,
                  QZ_DistanceType type, const size_t* ids, size_t n);

// The probes a search takes with `override` (0: the index's own), and the number of lists.
size_t probes(const Index& idx, size_t override) noexcept;
size_t lists(const Index& idx) noexcept;

// After a load: the next number becomes at least `n` (the database's own count, which covers
// numbers handed out and then deleted before the save).
void raise_count(void* index, size_t n) noexcept;

// Compaction: a new index with the configuration, centroids and codebooks of `index` and its
// live entries, renumbered 0..n-1 in ascending number order, each in its list with the list's
// order kept. Null when out of memory.
void* compacted(const void* index) noexcept;

// A caller-owned copy of the live entry `number` (stored floats and metadata), or null when it
// is absent, deleted or the copy cannot be made.
QZ_Vector* copy_entry(const void* index, size_t number) noexcept;
// fn(ctx, number, list) with the borrowed metadata list of every live entry, in ascending number
// order.
void for_each_metadata(const void* index, void (*fn)(void*, size_t, const QZ_Metadata*), void* ctx);
// Bytes of the stored codes and vectors per live entry (for the benchmark's report).
size_t bytes_per_entry(const void* index) noexcept;
// Bytes of the entries held (deleted ones too, until a compaction), from their count: per entry
// its floats, codes, scalar-quantized copy, id, flag, metadata pointer, the two floats kept for
// re-ranking, and its locator entry. Safe beside inserts; 0 for null.
size_t entry_bytes(const void* index) noexcept;

}  // namespace qz::ivfpq
