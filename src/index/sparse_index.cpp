// The sparse inverted index: per-term posting lists, BM25 scoring, and the sparse section.
#include "index/sparse_index.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "core/per_thread.hpp"
#include "core/reserved.hpp"
#include "index/hits.hpp"
#include "math/bm25_score.hpp"
#include "schema/vector.h"
#include "storage/sparse_vector.h"

namespace {

// Ranked sparse search saturates term weights more slowly than the text indexes.
constexpr double kSparseK1 = 1.5;

struct TermPosting {
  uint32_t doc;
  float value;  // the entry's value, taken as the term frequency
};

struct Term {
  double df = 0.0;                    // postings ever added here; an update moves it
  std::vector<TermPosting> postings;  // oldest first; read newest first
};

}  // namespace

struct QZ_SparseIndex {
  size_t dimension = 0;                   // never 0
  std::vector<QZ_SparseVector*> vectors;  // one per document, owned
  std::vector<double> doc_len;            // sum of the indexed values, 0 when not positive
  std::vector<uint8_t> deleted;
  double avg_doc_len = 0.0;  // running mean over every document added
  // Only terms that occur take memory, so the dimension may be as wide as the vocabulary.
  std::unordered_map<uint32_t, Term> terms;

  QZ_SparseIndex() = default;
  QZ_SparseIndex(const QZ_SparseIndex&) = delete;
  QZ_SparseIndex& operator=(const QZ_SparseIndex&) = delete;
  ~QZ_SparseIndex() {
    for (QZ_SparseVector* v : vectors) sparse_vector_destroy(v);
  }

  size_t count() const noexcept { return vectors.size(); }
};

namespace qz::sparse_index {

namespace {

// Per-thread search scratch: a score and a stamp per document, grown once to the largest index
// this thread has searched, and the documents touched by the current search. A document's score
// is valid in this search only when its stamp equals the generation, so nothing is cleared or
// allocated per document per query.
struct Scratch {
  std::vector<float> score;
  std::vector<uint32_t> stamp;
  std::vector<uint32_t> touched;
  uint32_t generation = 0;

  void begin(size_t docs) {
    if (stamp.size() < docs) {
      stamp.resize(docs, 0);
      score.resize(docs, 0.0f);
    }
    touched.clear();
    if (++generation == 0) {
      std::fill(stamp.begin(), stamp.end(), 0u);
      generation = 1;
    }
  }
  void add(uint32_t doc, float contribution) {
    if (stamp[doc] != generation) {
      stamp[doc] = generation;
      score[doc] = 0.0f;
      touched.push_back(doc);
    }
    score[doc] += contribution;
  }
};

bool valid_vector(const QZ_SparseVector* v) noexcept { return v && (v->nnz == 0 || v->entries); }

int add(QZ_SparseIndex* index, QZ_SparseVector* vector) {
  if (!index || !valid_vector(vector) || vector->dimension != index->dimension) return -1;
  const size_t d = index->count();
  if (d >= UINT32_MAX) return -1;  // postings hold 32-bit document numbers
  if (index->vectors.size() == index->vectors.capacity()) {
    const size_t cap = d < 1024 ? 1024 : 2 * d;
    index->vectors.reserve(cap);
    index->doc_len.reserve(cap);
    index->deleted.reserve(cap);
  }
  index->doc_len.reserve(d + 1);
  index->deleted.reserve(d + 1);
  double len = 0.0;
  size_t linked = 0;
  try {
    for (; linked < vector->nnz; ++linked) {
      const QZ_SparseEntry& e = vector->entries[linked];
      if (e.index >= index->dimension) continue;
      Term& t = index->terms[e.index];
      t.postings.push_back({static_cast<uint32_t>(d), e.value});
      t.df += 1.0;
      len += e.value;
    }
  } catch (...) {
    // Take back the postings already linked for this document.
    for (size_t i = 0; i < linked; ++i) {
      const QZ_SparseEntry& e = vector->entries[i];
      if (e.index >= index->dimension) continue;
      Term& t = index->terms[e.index];
      t.postings.pop_back();
      t.df -= 1.0;
      if (t.postings.empty() && t.df == 0.0) index->terms.erase(e.index);
    }
    throw;
  }
  if (!(len > 0.0)) len = 0.0;
  index->vectors.push_back(vector);
  index->doc_len.push_back(len);
  index->deleted.push_back(0);
  index->avg_doc_len =
      d == 0 ? len
             : (static_cast<double>(d) * index->avg_doc_len + len) / static_cast<double>(d + 1);
  return 0;
}

int search(const QZ_SparseIndex* index, const QZ_SparseVector* query, size_t k,
           QZ_SearchResult* results, QZ_DistanceType type) {
  if (!index || !valid_vector(query) || !results || k == 0 || query->dimension != index->dimension)
    return -1;
  const size_t count = index->count();
  if (count == 0) return 0;
  const bool ranked = type == QZ_DISTANCE_COSINE || type == QZ_DISTANCE_DOT_PRODUCT;
  Scratch& sc = qz::PerThread<Scratch>::ref();
  if (ranked) {
    sc.begin(count);
    const double n = static_cast<double>(count);
    const double a = index->avg_doc_len > 0.0 ? index->avg_doc_len : 1.0;
    for (size_t qi = 0; qi < query->nnz; ++qi) {
      const QZ_SparseEntry& qe = query->entries[qi];
      if (qe.index >= index->dimension) continue;
      auto it = index->terms.find(qe.index);
      if (it == index->terms.end()) continue;
      const Term& term = it->second;
      if (!(term.df > 0.0)) continue;
      const double idf = qz::bm25::idf(n, term.df);
      const double q = qe.value;
      for (size_t pi = term.postings.size(); pi-- > 0;) {  // newest first
        const TermPosting& p = term.postings[pi];
        if (index->deleted[p.doc]) continue;
        const double tf = p.value;
        const double len = index->doc_len[p.doc];
        const double l = len > 0.0 ? len : a;
        const double denominator = qz::bm25::denominator(tf, l, a, kSparseK1, qz::bm25::kB,
                                                         qz::bm25::LengthScale::kBThenRatio);
        if (!(denominator > 0.0)) continue;
        sc.add(p.doc,
               static_cast<float>(q * qz::bm25::score_over(tf, denominator, idf, kSparseK1)));
      }
    }
  }
  const size_t kk = k < count ? k : count;
  for (size_t i = 0; i < kk; ++i) {
    results[i].vector = nullptr;
    results[i].sparse_vector = nullptr;
    results[i].is_sparse = 1;
    results[i].distance = -FLT_MAX;
  }
  if (!ranked) return 0;
  qz::index_detail::TopK top(kk, sc.touched.size());
  for (uint32_t doc : sc.touched) {
    const float dist = -sc.score[doc];
    if (std::isnan(dist)) continue;  // would block the k-th place for good
    if (top.admits({dist, doc, 0})) top.offer({dist, doc, doc});
  }
  auto& best = top.sorted();  // ascending distance, lower document first among equals
  for (size_t i = 0; i < best.size(); ++i) {
    QZ_SearchResult& r = results[i];
    r.vector = nullptr;
    r.sparse_vector = index->vectors[best[i].id];
    r.is_sparse = 1;
    r.distance = best[i].dist;
    r.id = best[i].id;
  }
  return static_cast<int>(best.size());
}

int update(QZ_SparseIndex* index, size_t doc, QZ_SparseVector* nv) {
  if (!index || !valid_vector(nv) || doc >= index->count() || index->deleted[doc] ||
      nv->dimension != index->dimension || !index->vectors[doc])
    return -1;
  // Room for every new posting first, so that nothing changes unless the update completes.
  std::unordered_map<uint32_t, size_t> need;
  for (size_t i = 0; i < nv->nnz; ++i)
    if (nv->entries[i].index < index->dimension) ++need[nv->entries[i].index];
  for (auto& [term, extra] : need) {
    auto& p = index->terms[term].postings;
    p.reserve(p.size() + extra);
  }
  QZ_SparseVector* old = index->vectors[doc];
  for (size_t i = 0; i < old->nnz; ++i) {
    const uint32_t t = old->entries[i].index;
    if (t >= index->dimension) continue;
    auto it = index->terms.find(t);
    if (it == index->terms.end()) continue;
    auto& p = it->second.postings;
    for (size_t pi = p.size(); pi-- > 0;)  // the newest posting of this document
      if (p[pi].doc == doc) {
        p.erase(p.begin() + static_cast<std::ptrdiff_t>(pi));
        break;
      }
    it->second.df -= 1.0;
  }
  double len = 0.0;
  for (size_t i = 0; i < nv->nnz; ++i) len += nv->entries[i].value;
  if (!(len > 0.0)) len = 0.0;
  const double n = static_cast<double>(index->count());
  index->avg_doc_len = (index->avg_doc_len * n - index->doc_len[doc] + len) / n;
  index->doc_len[doc] = len;
  for (size_t i = 0; i < nv->nnz; ++i) {
    const QZ_SparseEntry& e = nv->entries[i];
    if (e.index >= index->dimension) continue;
    Term& t = index->terms[e.index];  // present: reserved above
    t.postings.push_back({static_cast<uint32_t>(doc), e.value});
    t.df += 1.0;
  }
  sparse_vector_destroy(old);
  index->vectors[doc] = nv;
  return 0;
}

int save(const QZ_SparseIndex* index, FILE* out) {
  if (!index || !out) return -1;
  qz::Writer w(out);
  for (size_t d = 0; d < index->count() && w.ok(); ++d) {
    const QZ_SparseVector* v = index->vectors[d];
    if (index->deleted[d]) {
      // The section has no deleted flag: a deleted document keeps its place with no entries and
      // the reserved marker, which the loader strips.
      w.u64(0);
      w.u32(1);
      w.string(qz::kReservedDeletedKey);
      w.string("1");
      continue;
    }
    w.u64(v->nnz);
    for (size_t i = 0; i < v->nnz; ++i) {
      w.u32(v->entries[i].index);
      w.f32(v->entries[i].value);
    }
    qz::write_caller_pairs(w, v->metadata);
  }
  return w.ok() ? 0 : -1;
}

int load(QZ_SparseIndex** index_out, FILE* in, size_t dimension, size_t count) {
  if (!index_out || !in || dimension == 0) return -1;
  qz::Reader r(in);
  // Each document holds at least its entry count and its pair count.
  if (!r.count(count, 12)) return -1;
  std::unique_ptr<QZ_SparseIndex> index(new QZ_SparseIndex());
  index->dimension = dimension;
  std::vector<uint32_t> idx;
  std::vector<float> val;
  for (size_t d = 0; d < count; ++d) {
    uint64_t nnz;
    if (!r.u64(nnz) || !r.count(nnz, 8)) return -1;
    idx.resize(nnz);
    val.resize(nnz);
    for (uint64_t i = 0; i < nnz; ++i)
      if (!r.u32(idx[i]) || !r.f32(val[i])) return -1;
    std::unique_ptr<QZ_SparseVector, void (*)(QZ_SparseVector*)> v(
        sparse_vector_create(dimension, idx.data(), val.data(), nnz), sparse_vector_destroy);
    if (!v) throw std::bad_alloc();
    QZ_Metadata* reserved = nullptr;
    if (!qz::read_metadata_pairs(r, &v->metadata, &reserved)) return -1;
    const char* mark = qz::find_reserved_pair(reserved, qz::kReservedDeletedKey);
    const bool was_deleted = mark && std::strcmp(mark, "1") == 0;
    metadata_free(reserved);
    if (add(index.get(), v.get()) != 0) return -1;
    v.release();
    if (was_deleted) index->deleted[d] = 1;
  }
  *index_out = index.release();
  return 0;
}

}  // namespace

}  // namespace qz::sparse_index

extern "C" {

QZ_API QZ_SparseIndex* sparse_index_create(size_t dimension) {
  return qz::guarded(static_cast<QZ_SparseIndex*>(nullptr), [&]() -> QZ_SparseIndex* {
    if (dimension == 0) return nullptr;
    auto* index = new QZ_SparseIndex();
    index->dimension = dimension;
    return index;
  });
}

QZ_API int sparse_index_add(QZ_SparseIndex* index, QZ_SparseVector* vector) {
  return qz::guarded(-1, [&] { return qz::sparse_index::add(index, vector); });
}

QZ_API int sparse_index_search(const QZ_SparseIndex* index, const QZ_SparseVector* query, size_t k,
                               QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(
      -1, [&] { return qz::sparse_index::search(index, query, k, results, distance_type); });
}

QZ_API int sparse_index_delete(QZ_SparseIndex* index, size_t vector_index) {
  if (!index || vector_index >= index->count() || index->deleted[vector_index]) return -1;
  index->deleted[vector_index] = 1;
  return 0;
}

QZ_API int sparse_index_update(QZ_SparseIndex* index, size_t vector_index,
                               QZ_SparseVector* new_vector) {
  return qz::guarded(-1, [&] { return qz::sparse_index::update(index, vector_index, new_vector); });
}

QZ_API int sparse_index_save(const QZ_SparseIndex* index, FILE* out, uint32_t /*version*/) {
  return qz::guarded(-1, [&] { return qz::sparse_index::save(index, out); });
}

QZ_API int sparse_index_load(QZ_SparseIndex** index_out, FILE* in, size_t dimension, size_t count,
                             uint32_t /*version*/) {
  return qz::guarded(-1, [&] { return qz::sparse_index::load(index_out, in, dimension, count); });
}

QZ_API void sparse_index_destroy(QZ_SparseIndex* index) { delete index; }

}  // extern "C"
