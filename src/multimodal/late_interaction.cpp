/*
 * Keeps documents as sets of token vectors and ranks them against a query by summing, over the
 * query's tokens, the best dot product each finds in the document. Tokens of all documents lie in
 * one flat pool, and a parallel list of records says where each document starts and holds its mean
 * vector. A search may first narrow the field by comparing means, then scores the remaining
 * documents in full. The C functions check arguments and take the lock, while the index's own
 * methods assume it is held. Loading replays the saved documents through the same add path that
 * callers use.
 */
#include "multimodal/late_interaction.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "math/kernels.hpp"
#include "math/topk.hpp"

namespace {

constexpr size_t kInitialPoolTokens = 8192;
constexpr size_t kInitialDocSlots = 64;
constexpr qz::FileHeader kLateInteractionHeader{qz::Magic("QZ_LINT"), 1};

// A record's position in the docs vector is the document number that searches return, so records
// are flagged as deleted rather than erased. token_offset counts tokens, not floats, and must be
// multiplied by the dimension before indexing the pool.
struct LIDocMeta {
  size_t token_offset = 0;
  size_t num_tokens = 0;
  int deleted = 0;
  std::unique_ptr<float[]> avg_embedding;
};

// The plain dot product, summed in component order (the kernel returns it negated, exactly).
inline float li_dot(const float* a, const float* b, size_t dim) {
  return -qz::kernels::dot_product(a, b, dim);
}

// Component-wise sum of the tokens, then scaled by 1/n, in floats.
void li_compute_avg(const float* tokens, size_t n, size_t dim, float* out) {
  std::fill(out, out + dim, 0.0f);
  for (size_t t = 0; t < n; ++t)
    for (size_t j = 0; j < dim; ++j) out[j] += tokens[t * dim + j];
  // n must not be zero. add() refuses empty documents and the C search function refuses empty
  // queries before either reaches this division.
  const float inv = 1.0f / static_cast<float>(n);
  for (size_t j = 0; j < dim; ++j) out[j] *= inv;
}

// For query tokens (1,0) and (0,1) against document tokens (0.5,0.2) and (0.1,0.9), the best
// matches are 0.5 and 0.9, so the score is 1.4. The sum is not divided by nq, so scores of queries
// with different token counts are not on one scale.
float li_maxsim(const float* query, size_t nq, const float* doc, size_t nd, size_t dim) {
  float score = 0.0f;
  for (size_t q = 0; q < nq; ++q) {
    // Starting below zero lets a negative dot product still count as the best match. A NaN product
    // fails the comparison and is passed over.
    float best = -FLT_MAX;
    for (size_t t = 0; t < nd; ++t) {
      const float d = li_dot(query + q * dim, doc + t * dim, dim);
      if (d > best) best = d;
    }
    score += best;
  }
  return score;
}

struct LIHeapItem {
  float dist;
  size_t doc_idx;
};

// Larger value first, NaN after every number, then the lower document number.
using LITopK =
    qz::topk::TopK<LIHeapItem,
                   qz::topk::ByScore<LIHeapItem, &LIHeapItem::dist, qz::topk::Better::kLarger,
                                     qz::topk::Nan::kLast, &LIHeapItem::doc_idx>>;

}  // namespace

struct QZ_LateInteractionIndex {
  QZ_LateInteractionConfig config{};
  // Tokens one after another. Its storage grows as tokens arrive; pool_capacity is the
  // accounted capacity in tokens, which the memory estimate reports.
  std::vector<float> token_pool;
  // Counted in tokens and including those of deleted documents, so it is also the offset at which
  // the next document starts.
  size_t pool_used = 0;
  size_t pool_capacity = kInitialPoolTokens;
  std::vector<LIDocMeta> docs;
  size_t doc_capacity = kInitialDocSlots;
  // These two totals cover live documents only; a delete lowers them but leaves pool_used alone.
  size_t active_docs = 0;
  size_t active_tokens = 0;
  mutable std::shared_mutex rwlock;

  int add(const float* tokens, size_t n);
  int search(const float* query, size_t nq, size_t k, QZ_LateInteractionResult* results) const;
  size_t memory_bytes() const;
};

// The caller holds the lock exclusively. Sizes are computed into locals and members are updated
// last, so a refused or failed add leaves the documents and counters as they were.
int QZ_LateInteractionIndex::add(const float* tokens, size_t n) {
  const size_t dim = config.token_dimension;
  if (n == 0 || n > config.max_doc_tokens) return -1;
  size_t need, floats, new_used;
  if (!qz::checked_add(pool_used, n, &need) || !qz::checked_mul(n, dim, &floats) ||
      !qz::checked_mul(need, dim, &new_used))
    return -1;
  size_t cap = pool_capacity;
  // The accounted capacity grows by half until the tokens fit: needing 13000 from 8192 gives
  // 12288, then 18432.
  while (cap < need) {
    size_t grown;
    if (!qz::checked_add(cap, cap >= 1024 ? cap / 2 : cap, &grown)) return -1;
    cap = grown;
  }
  size_t cap_floats;
  if (!qz::checked_mul(cap, dim, &cap_floats)) return -1;
  size_t slots = doc_capacity;
  if (docs.size() == slots && !qz::checked_mul(slots, size_t{2}, &slots)) return -1;

  LIDocMeta meta;
  meta.token_offset = pool_used;
  meta.num_tokens = n;
  meta.avg_embedding = std::make_unique<float[]>(dim);
  li_compute_avg(tokens, n, dim, meta.avg_embedding.get());
  // Room for the record is made before the pool changes. Otherwise a failed allocation in
  // push_back would leave tokens in the pool that pool_used does not count, and later offsets
  // would point at the wrong data.
  docs.reserve(docs.size() + 1);
  token_pool.insert(token_pool.end(), tokens, tokens + floats);  // strong guarantee at the end
  docs.push_back(std::move(meta));
  pool_used = need;
  pool_capacity = cap;
  doc_capacity = slots;
  ++active_docs;
  active_tokens += n;
  return 0;
}

// Returns the number of hits written, at most min(k, live documents), so results needs room for
// that many.
int QZ_LateInteractionIndex::search(const float* query, size_t nq, size_t k,
                                    QZ_LateInteractionResult* results) const {
  if (active_docs == 0) return 0;
  const size_t dim = config.token_dimension;
  const size_t pool = config.candidate_pool;
  std::vector<size_t> candidates;
  // The mean pass runs only if it would drop documents and still leave more than k. With a pool of
  // 1000 and 5000 live documents, k = 10 scores 1000 in full, but k = 1000 scores all 5000. The
  // narrowing is approximate: a document with one excellent token but a poor mean can be lost
  // here.
  if (pool < active_docs && k < pool) {
    std::vector<float> mean(dim);
    li_compute_avg(query, nq, dim, mean.data());
    LITopK first(pool);
    // Deleted documents must be skipped before the dot product, because their mean has been freed.
    for (size_t i = 0; i < docs.size(); ++i)
      if (!docs[i].deleted) first.offer({li_dot(mean.data(), docs[i].avg_embedding.get(), dim), i});
    candidates.reserve(first.items().size());
    for (const LIHeapItem& it : first.items()) candidates.push_back(it.doc_idx);
    // Offsets rise with document number, so this order reads the token pool from front to back.
    std::sort(candidates.begin(), candidates.end());
  } else {
    candidates.reserve(active_docs);
    for (size_t i = 0; i < docs.size(); ++i)
      if (!docs[i].deleted) candidates.push_back(i);
  }
  const size_t f = std::min(k, candidates.size());
  LITopK second(f);
  for (size_t i : candidates) {
    const LIDocMeta& d = docs[i];
    second.offer(
        {li_maxsim(query, nq, token_pool.data() + d.token_offset * dim, d.num_tokens, dim), i});
  }
  const std::vector<LIHeapItem>& best = second.sorted();
  for (size_t i = 0; i < best.size(); ++i) results[i] = {best[i].doc_idx, best[i].dist};
  return static_cast<int>(best.size());
}

// An estimate built from the accounted capacities, not from what the vectors really reserve. At
// dimension 128 a new index already reports 8192 * 128 * 4 = 4194304 bytes for the pool. Means are
// charged per live document since a delete frees them.
size_t QZ_LateInteractionIndex::memory_bytes() const {
  const size_t dim = config.token_dimension;
  size_t total = qz::saturating_mul(doc_capacity, sizeof(LIDocMeta));
  total = qz::saturating_add(
      total, qz::saturating_mul(qz::saturating_mul(pool_capacity, dim), sizeof(float)));
  total = qz::saturating_add(total, sizeof(QZ_LateInteractionIndex));
  return qz::saturating_add(
      total, qz::saturating_mul(qz::saturating_mul(dim, sizeof(float)), active_docs));
}

namespace qz::late_interaction {

namespace {

QZ_LateInteractionIndex* create(const QZ_LateInteractionConfig* config) {
  QZ_LateInteractionConfig c;
  late_interaction_config_init(&c);
  // A zero field means "use the default", so a caller can set only the fields it cares about.
  if (config) {
    if (config->token_dimension) c.token_dimension = config->token_dimension;
    if (config->max_doc_tokens) c.max_doc_tokens = config->max_doc_tokens;
    if (config->max_query_tokens) c.max_query_tokens = config->max_query_tokens;
    if (config->candidate_pool) c.candidate_pool = config->candidate_pool;
  }
  // The pool's first 8192 tokens and one mean must be sizeable in bytes.
  size_t bytes;
  // Only the overflow results matter; bytes is overwritten by the second product and not read.
  if (!qz::checked_mul3(kInitialPoolTokens, c.token_dimension, sizeof(float), &bytes) ||
      !qz::checked_mul(c.max_doc_tokens, c.token_dimension, &bytes))
    return nullptr;
  auto ix = std::make_unique<QZ_LateInteractionIndex>();
  ix->config = c;
  ix->docs.reserve(kInitialDocSlots);
  return ix.release();
}

}  // namespace

}  // namespace qz::late_interaction

extern "C" {

QZ_API void late_interaction_config_init(QZ_LateInteractionConfig* config) {
  if (!config) return;
  config->token_dimension = 128;
  config->max_doc_tokens = 512;
  config->max_query_tokens = 32;
  config->candidate_pool = 1000;
}

QZ_API QZ_LateInteractionIndex* late_interaction_create(const QZ_LateInteractionConfig* config) {
  return qz::guarded<QZ_LateInteractionIndex*>(
      nullptr, [&] { return qz::late_interaction::create(config); });
}

QZ_API void late_interaction_destroy(QZ_LateInteractionIndex* index) { delete index; }

QZ_API int late_interaction_add_doc(QZ_LateInteractionIndex* index, const float* token_embeddings,
                                    size_t num_tokens) {
  if (!index || !token_embeddings) return -1;
  return qz::guarded(-1, [&] {
    // Exclusive, because growing the pool or the records can move storage that a running search is
    // reading.
    std::unique_lock lock(index->rwlock);
    return index->add(token_embeddings, num_tokens);
  });
}

// Frees the mean but keeps the tokens in the pool and the record in place, so other document
// numbers stay valid. Deleting the same document twice returns -1.
QZ_API int late_interaction_delete(QZ_LateInteractionIndex* index, size_t doc_index) {
  if (!index) return -1;
  std::unique_lock lock(index->rwlock);
  if (doc_index >= index->docs.size() || index->docs[doc_index].deleted) return -1;
  LIDocMeta& d = index->docs[doc_index];
  d.deleted = 1;
  d.avg_embedding.reset();
  --index->active_docs;
  index->active_tokens -= d.num_tokens;
  return 0;
}

QZ_API int late_interaction_search(QZ_LateInteractionIndex* index, const float* query_tokens,
                                   size_t num_query_tokens, size_t k,
                                   QZ_LateInteractionResult* results) {
  // Invalid arguments give -1, whereas a search of an index without live documents gives 0.
  if (!index || !query_tokens || num_query_tokens == 0 || k == 0 || !results) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(index->rwlock);
    return index->search(query_tokens, num_query_tokens, k, results);
  });
}

QZ_API int late_interaction_get_stats(QZ_LateInteractionIndex* index,
                                      QZ_LateInteractionStats* stats) {
  if (!index || !stats) return -1;
  std::shared_lock lock(index->rwlock);
  stats->total_documents = index->active_docs;
  stats->total_tokens_stored = index->active_tokens;
  stats->memory_bytes = index->memory_bytes();
  return 0;
}

QZ_API size_t late_interaction_count(QZ_LateInteractionIndex* index) {
  if (!index) return 0;
  std::shared_lock lock(index->rwlock);
  return index->active_docs;
}

// Only live documents are written, so numbers close up on loading: if 1 of documents 0, 1 and 2
// was deleted, 2 comes back as 1.
QZ_API int late_interaction_save(QZ_LateInteractionIndex* index, const char* path) {
  if (!index || !path) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(index->rwlock);
    constexpr size_t kU32 = std::numeric_limits<uint32_t>::max();
    // Counts that do not fit their u32 fields would be written truncated.
    if (index->active_docs > kU32) return -1;
    qz::AtomicFile out(path);
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    const QZ_LateInteractionConfig& c = index->config;
    kLateInteractionHeader.write(w);
    w.u64(c.token_dimension);
    w.u64(c.max_doc_tokens);
    w.u64(c.max_query_tokens);
    w.u64(c.candidate_pool);
    w.u32(static_cast<uint32_t>(index->active_docs));
    for (const LIDocMeta& d : index->docs) {
      if (d.deleted) continue;
      // Returning here skips commit(), so the partly written output is not put in place.
      if (d.num_tokens > kU32) return -1;
      w.u32(static_cast<uint32_t>(d.num_tokens));
      w.floats(index->token_pool.data() + d.token_offset * c.token_dimension,
               d.num_tokens * c.token_dimension);
    }
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_LateInteractionIndex* late_interaction_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_LateInteractionIndex*>(nullptr, [&]() -> QZ_LateInteractionIndex* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    uint32_t n;
    QZ_LateInteractionConfig c{};
    uint64_t v[4];
    if (!kLateInteractionHeader.read(r)) return nullptr;
    for (uint64_t& x : v)
      if (!r.u64(x)) return nullptr;
    if (!r.u32(n)) return nullptr;
    // Matters where size_t is narrower than 64 bits, as the assignments below would cut the value.
    for (uint64_t x : v)
      if (x > std::numeric_limits<size_t>::max()) return nullptr;
    c.token_dimension = v[0];
    c.max_doc_tokens = v[1];
    c.max_query_tokens = v[2];
    c.candidate_pool = v[3];
    // create() replaces zero fields with defaults, so the code below reads ix->config rather than
    // c.
    std::unique_ptr<QZ_LateInteractionIndex> ix(qz::late_interaction::create(&c));
    if (!ix) return nullptr;
    const size_t dim = ix->config.token_dimension;
    // Each document holds at least its count and one token.
    size_t token_bytes;
    // Checks the document count against the file before looping. At dimension 128 each document
    // needs at least 4 + 512 = 516 bytes.
    if (!qz::checked_mul(dim, sizeof(float), &token_bytes) || !r.count(n, 4 + token_bytes))
      return nullptr;
    std::vector<float> tokens;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t t;
      size_t floats;
      // The token count is checked against the limit and the file before the buffer is resized, so
      // a corrupt count cannot demand a huge allocation.
      if (!r.u32(t) || t == 0 || t > ix->config.max_doc_tokens ||
          !qz::checked_mul(size_t{t}, dim, &floats) || !r.count(floats, sizeof(float)))
        return nullptr;
      tokens.resize(floats);
      // add() recomputes the mean, which the file does not hold. No lock is needed, as no other
      // thread can see the index yet.
      if (!r.floats(tokens.data(), floats) || ix->add(tokens.data(), t) != 0) return nullptr;
    }
    return ix.release();
  });
}

}  // extern "C"
