// Knowledge graph queries: triple patterns, similarity, text and hybrid search, resolution,
// duplicates, merging, link prediction, walks, subgraphs and statistics.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "features/knowledge_graph_internal.hpp"
#include "features/prop_list.hpp"
#include "math/kernels.hpp"
#include "math/score_order.hpp"

using qz::kg::EntityNode;
using qz::kg::IndexEntry;
using qz::kg::RelationNode;

namespace qz::kg {
namespace {

constexpr size_t kIntMax = static_cast<size_t>(INT_MAX);
constexpr size_t kBlock = 256;  // rows scored per kernel call, on the stack

// `order` is the scan position: equal scores keep it, so results do not depend on the sort.
struct ScorePair {
  uint64_t id;
  float score;
  size_t order;
};

// Cosine from a dot product and two squared norms, each summed in index order.
float cosine_from(float dot, float norm_a, float norm_b) noexcept {
  if (norm_a < 1e-12 || norm_b < 1e-12) return 0.0f;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

float squared_norm(const float* v, size_t dim) noexcept {
  float s = 0.0f;
  for (size_t i = 0; i < dim; ++i) s += v[i] * v[i];
  return s;
}

float dot(const float* a, const float* b, size_t dim) noexcept {
  return -qz::kernels::dot_product(a, b, dim);  // negated, summed in index order
}

// Calls emit(row, similarity to q) for the rows from `from` on, in row order, until it answers
// false. The dot products come from the batch kernel (bit-exact to a plain loop); the row norms
// are kept with the matrix.
template <class Emit>
void scan_rows(const QZ_KnowledgeGraph& g, const float* q, float qn, size_t from, Emit emit) {
  const size_t dim = g.config.embedding_dimension, n = g.embedding_count();
  float out[kBlock];
  for (size_t b = from; b < n; b += kBlock) {
    const size_t m = std::min(kBlock, n - b);
    qz::kernels::score_rows(QZ_DISTANCE_DOT_PRODUCT, q, g.embedding_row_data(b), dim, m, dim, out);
    for (size_t j = 0; j < m; ++j)
      if (!emit(b + j, cosine_from(-out[j], qn, g.embedding_norms[b + j]))) return;
  }
}

// As scan_rows over the listed rows.
template <class Emit>
void scan_listed_rows(const QZ_KnowledgeGraph& g, const float* q, float qn,
                      const std::vector<size_t>& rows, Emit emit) {
  const size_t dim = g.config.embedding_dimension;
  float out[kBlock];
  for (size_t b = 0; b < rows.size(); b += kBlock) {
    const size_t m = std::min(kBlock, rows.size() - b);
    qz::kernels::score_ids(QZ_DISTANCE_DOT_PRODUCT, q, g.all_embeddings.data(), rows.data() + b, m,
                           dim, out);
    for (size_t j = 0; j < m; ++j)
      if (!emit(rows[b + j], cosine_from(-out[j], qn, g.embedding_norms[rows[b + j]]))) return;
  }
}

// push_back that answers false, rather than throwing, when the array cannot grow: the searches
// then go on with what they have gathered.
template <class T>
bool try_push(std::vector<T>& v, const T& x) noexcept {
  try {
    v.push_back(x);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Sorts the best min(k, size) candidates to the front (highest score first, NaN last, then scan
// order) and returns how many, bounded by what an int result can count.
size_t rank(std::vector<ScorePair>& c, size_t k) {
  const auto before = [](const ScorePair& a, const ScorePair& b) {
    if (qz::math::score_before(a.score, b.score)) return true;
    if (qz::math::score_before(b.score, a.score)) return false;
    return a.order < b.order;
  };
  const size_t m = std::min({k, c.size(), kIntMax});
  if (m < c.size())
    std::partial_sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(m), c.end(), before);
  else
    std::sort(c.begin(), c.end(), before);
  return m;
}

char* copy_or_null(const char* s) noexcept { return s ? strdup(s) : nullptr; }

int write_results(const QZ_KnowledgeGraph& g, std::vector<ScorePair>& c, size_t k,
                  QZ_KGSearchResult* out) {
  const size_t m = rank(c, k);
  for (size_t i = 0; i < m; ++i) {
    const QZ_KGEntity* e = g.find_entity(c[i].id);
    out[i].entity_id = c[i].id;
    out[i].name = e ? copy_or_null(e->name) : nullptr;
    out[i].type = e ? copy_or_null(e->type) : nullptr;
    out[i].similarity = c[i].score;
  }
  return static_cast<int>(m);
}

const std::vector<uint64_t>* list_of(const QZ_KnowledgeGraph& g,
                                     const std::vector<IndexEntry*>& index, uint64_t id) noexcept {
  const IndexEntry* e = g.index_entry(index, id);
  return e ? &e->list : nullptr;
}

// Calls f(relation) for each relation of the entity's subject list, then of its object list.
template <class F>
void for_each_relation(const QZ_KnowledgeGraph& g, uint64_t id, F f) {
  for (const auto* index : {&g.subject_index, &g.object_index})
    if (const auto* list = list_of(g, *index, id))
      for (uint64_t rid : *list)
        if (const QZ_KGRelation* r = g.find_relation(rid)) f(*r);
}

// The entity's neighbour list: one entry per relation collected for it (its subject relations,
// then its object relations not already collected, i.e. not from itself), the far end each time.
void neighbour_list(const QZ_KnowledgeGraph& g, uint64_t id, std::vector<uint64_t>& out) {
  out.clear();
  if (const auto* list = list_of(g, g.subject_index, id))
    for (uint64_t rid : *list)
      if (const QZ_KGRelation* r = g.find_relation(rid))
        if (!try_push(out, r->object_id)) return;
  if (const auto* list = list_of(g, g.object_index, id))
    for (uint64_t rid : *list)
      if (const QZ_KGRelation* r = g.find_relation(rid))
        if (r->subject_id != id && !try_push(out, r->subject_id)) return;
}

bool has_predicate(const QZ_KnowledgeGraph& g, uint64_t id, const char* predicate) {
  bool found = false;
  for_each_relation(g, id, [&](const QZ_KGRelation& r) {
    found = found || std::strcmp(r.predicate, predicate) == 0;
  });
  return found;
}

// A set of ids in one open-addressed array: the walks test every id they meet, and a node-based
// set would allocate for each one.
class IdSet {
 public:
  explicit IdSet(size_t room = 16) {
    size_t cap = 16;
    while (cap < room * 2) cap *= 2;
    slots_.assign(cap, kEmpty);
  }
  bool contains(uint64_t id) const noexcept {
    if (id == kEmpty) return has_empty_key_;
    for (size_t i = mix64(id) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == id) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // True when the id was not in the set. May throw when out of memory, the set then unchanged.
  bool insert(uint64_t id) {
    if (id == kEmpty) return !std::exchange(has_empty_key_, true);
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (!place(slots_, id)) return false;
    ++size_;
    return true;
  }

 private:
  static constexpr uint64_t kEmpty = 0;  // id 0 names no entity, but a loaded relation may use it
  static bool place(std::vector<uint64_t>& slots, uint64_t id) noexcept {
    for (size_t i = mix64(id) & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i] == id) return false;
      if (slots[i] == kEmpty) {
        slots[i] = id;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2, kEmpty);
    for (uint64_t id : slots_)
      if (id != kEmpty) place(bigger, id);
    slots_.swap(bigger);
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  bool has_empty_key_ = false;
};

// Breadth-first walk over relations in both directions. `parent` holds the visit position of
// the entity that reached each one (the start's is its own). `seen` makes the visited test
// constant time; the visit order stays that of a walk that searches its visit list.
template <class T>
void room_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.capacity() * 2));
}

struct BFSState {
  std::vector<uint64_t> visited;
  std::vector<size_t> depths;
  std::vector<size_t> parent;
  IdSet seen;

  // Room for `room` entities to begin with; the arrays grow from there.
  explicit BFSState(size_t room) : seen(room) {
    visited.reserve(room);
    depths.reserve(room);
    parent.reserve(room);
  }
  size_t count() const noexcept { return visited.size(); }

  // false when the arrays cannot grow: that id is not appended.
  bool append(uint64_t id, size_t depth, size_t from) noexcept {
    try {
      // The set first: once the id is in it, the pushes below are the last that can fail.
      room_for_one(visited);
      room_for_one(depths);
      room_for_one(parent);
      seen.insert(id);
    } catch (const std::bad_alloc&) {
      return false;
    }
    visited.push_back(id);
    depths.push_back(depth);
    parent.push_back(from);
    return true;
  }
};

// Walks from `start`, expanding entities of depth below max_depth, until the walk ends, `stop_at`
// (when not 0) is appended, or `limit` entities are visited. True when stop_at was reached.
bool bfs_run(const QZ_KnowledgeGraph& g, BFSState& s, uint64_t start, size_t max_depth,
             uint64_t stop_at, size_t limit) {
  s.append(start, 0, 0);
  if (s.count() == 0) throw std::bad_alloc();
  for (size_t front = 0; front < s.count() && s.count() < limit; ++front) {
    if (s.depths[front] >= max_depth) continue;
    const uint64_t cur = s.visited[front];
    const size_t depth = s.depths[front] + 1;
    bool done = false, found = false;
    const auto visit = [&](uint64_t id) {
      if (done || s.seen.contains(id)) return;
      if (!s.append(id, depth, front)) return;
      if (id == stop_at && stop_at != 0) done = found = true;
      if (s.count() >= limit) done = true;
    };
    if (const auto* list = list_of(g, g.subject_index, cur))
      for (uint64_t rid : *list)
        if (const QZ_KGRelation* r = g.find_relation(rid)) visit(r->object_id);
    if (const auto* list = list_of(g, g.object_index, cur))
      for (uint64_t rid : *list)
        if (const QZ_KGRelation* r = g.find_relation(rid)) visit(r->subject_id);
    if (found) return true;
    if (done) break;
  }
  return false;
}

// Room to start a walk with: no more than the entities of the graph plus one, so a huge
// max_count cannot overflow a size, and at most kMaxWalkRoom, so that a short walk on a large
// graph does not pay for room it never uses.
constexpr size_t kMaxWalkRoom = 1 << 16;
size_t walk_room(const QZ_KnowledgeGraph& g, size_t wanted) noexcept {
  return std::min({wanted, qz::saturating_add(g.entity_count, size_t{1}), kMaxWalkRoom});
}

// Distinct non-null strings in table order of first occurrence: counts them, and copies them
// into `out` (at most max_count) when it is given. A copy that cannot be allocated is not
// written, so no null entry is compared or returned.
template <class Node, class Get>
size_t distinct_strings(const std::vector<Node*>& table, Get get, char** out, size_t max_count) {
  std::unordered_set<std::string_view> seen;
  size_t n = 0;
  try {
    for (const Node* head : table) {
      for (const Node* node = head; node; node = node->next) {
        const char* s = get(node);
        if (!s || seen.count(s)) continue;
        if (out) {
          char* c = strdup(s);
          if (!c) continue;
          out[n] = c;
        }
        ++n;
        seen.insert(s);
        if (n == max_count) return n;
      }
    }
  } catch (const std::bad_alloc&) {
    // The list cannot grow: what was written stands.
  }
  return n;
}

void fill_triple(const QZ_KnowledgeGraph& g, const QZ_KGRelation& r, QZ_KGTriple& t) noexcept {
  const QZ_KGEntity* s = g.find_entity(r.subject_id);
  const QZ_KGEntity* o = g.find_entity(r.object_id);
  t.subject_id = r.subject_id;
  t.subject_name = copy_or_null(s ? s->name : "?");
  t.predicate = copy_or_null(r.predicate);
  t.object_id = r.object_id;
  t.object_name = copy_or_null(o ? o->name : "?");
  t.score = r.weight;
}

}  // namespace
}  // namespace qz::kg

extern "C" {

int kg_query_triples(const QZ_KnowledgeGraph* kg, const uint64_t* subject, const char* predicate,
                     const uint64_t* object, QZ_KGTriple* out, size_t max_count) {
  if (!kg || !out || max_count == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    const size_t cap = std::min(max_count, qz::kg::kIntMax);
    size_t n = 0;
    // Writes a matching relation; false once the output is full.
    const auto keep = [&](const QZ_KGRelation& r) {
      if (subject && r.subject_id != *subject) return true;
      if (object && r.object_id != *object) return true;
      if (predicate && std::strcmp(r.predicate, predicate) != 0) return true;
      qz::kg::fill_triple(*kg, r, out[n++]);
      return n < cap;
    };
    const std::vector<uint64_t>* list = nullptr;
    if (subject)
      list = qz::kg::list_of(*kg, kg->subject_index, *subject);
    else if (object)
      list = qz::kg::list_of(*kg, kg->object_index, *object);
    else if (predicate)
      list = qz::kg::list_of(*kg, kg->predicate_index, qz::kg::hash_string(predicate));
    if (subject || object || predicate) {
      if (!list) return 0;
      for (uint64_t rid : *list) {
        const QZ_KGRelation* r = kg->find_relation(rid);
        if (r && !keep(*r)) break;
      }
      return static_cast<int>(n);
    }
    for (const RelationNode* head : kg->relation_buckets)
      for (const RelationNode* r = head; r; r = r->next)
        if (!keep(r->r)) return static_cast<int>(n);
    return static_cast<int>(n);
  });
}

void kg_free_triples(QZ_KGTriple* triples, size_t count) {
  if (!triples) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(triples[i].subject_name);
    std::free(triples[i].predicate);
    std::free(triples[i].object_name);
    triples[i].subject_name = triples[i].predicate = triples[i].object_name = nullptr;
  }
}

int kg_search_similar(const QZ_KnowledgeGraph* kg, const float* query_embedding, size_t dimension,
                      size_t k, QZ_KGSearchResult* results) {
  return kg_hybrid_search(kg, query_embedding, dimension, nullptr, nullptr, k, results);
}

int kg_search_by_text(const QZ_KnowledgeGraph* kg, const char* text, const float* text_embedding,
                      size_t dimension, size_t k, QZ_KGSearchResult* results) {
  if (!kg || !text || !results || k == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    const size_t dim = kg->config.embedding_dimension;
    const bool embedded = dim != 0 && dimension == dim && text_embedding;
    const float qn = embedded ? qz::kg::squared_norm(text_embedding, dim) : 0.0f;
    std::vector<qz::kg::ScorePair> c;
    c.reserve(256);
    size_t order = 0;
    for (const EntityNode* head : kg->entity_buckets) {
      for (const EntityNode* n = head; n; n = n->next, ++order) {
        const QZ_KGEntity& e = n->e;
        float score = std::strcmp(e.name, text) == 0 ? 1.0f
                      : std::strstr(e.name, text)    ? 0.5f
                                                     : 0.0f;
        if (embedded) {
          const size_t row = kg->row_of(e.entity_id);
          if (row != SIZE_MAX)
            score +=
                qz::kg::cosine_from(qz::kg::dot(text_embedding, kg->embedding_row_data(row), dim),
                                    qn, kg->embedding_norms[row]);
        }
        if (score > 0.0f && !qz::kg::try_push(c, qz::kg::ScorePair{e.entity_id, score, order}))
          return qz::kg::write_results(*kg, c, k, results);
      }
    }
    return qz::kg::write_results(*kg, c, k, results);
  });
}

// Without filters every matrix row is a candidate, so the similarity search is this one.
int kg_hybrid_search(const QZ_KnowledgeGraph* kg, const float* query_embedding, size_t dimension,
                     const char* entity_type, const char* predicate_filter, size_t k,
                     QZ_KGSearchResult* results) {
  if (!kg || !query_embedding || !results || k == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    const size_t dim = kg->config.embedding_dimension;
    if (dim == 0) return 0;
    if (dimension != dim) return -1;
    if (kg->embedding_count() == 0) return 0;
    const float qn = qz::kg::squared_norm(query_embedding, dim);
    std::vector<qz::kg::ScorePair> c;
    const auto add = [&](size_t row, float sim) {
      return qz::kg::try_push(c, qz::kg::ScorePair{kg->embedding_entity_ids[row], sim, row});
    };
    if (!entity_type && !predicate_filter) {
      c.reserve(kg->embedding_count());
      qz::kg::scan_rows(*kg, query_embedding, qn, 0, add);
      return qz::kg::write_results(*kg, c, k, results);
    }
    c.reserve(256);
    // The rows that pass both filters, scored afterwards in batches.
    std::vector<size_t> rows;
    for (size_t row = 0; row < kg->embedding_count(); ++row) {
      const uint64_t id = kg->embedding_entity_ids[row];
      if (entity_type) {
        const QZ_KGEntity* e = kg->find_entity(id);
        if (!e || std::strcmp(e->type, entity_type) != 0) continue;
      }
      if (predicate_filter && !qz::kg::has_predicate(*kg, id, predicate_filter)) continue;
      if (!qz::kg::try_push(rows, row)) break;
    }
    qz::kg::scan_listed_rows(*kg, query_embedding, qn, rows, add);
    return qz::kg::write_results(*kg, c, k, results);
  });
}

void kg_free_search_results(QZ_KGSearchResult* results, size_t count) {
  if (!results) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(results[i].name);
    std::free(results[i].type);
    results[i].name = results[i].type = nullptr;
  }
}

uint64_t kg_resolve_entity(QZ_KnowledgeGraph* kg, const char* name, const char* type,
                           const float* embedding, size_t dimension) {
  if (!kg || !name || !type) return 0;
  return qz::guarded<uint64_t>(0, [&]() -> uint64_t {
    // One write lock from the first lookup to the add: two resolutions of one new entity
    // cannot both add it. Everything below is a lock-held inner operation.
    std::unique_lock lock(kg->rwlock);
    if (const QZ_KGEntity* e = kg->find_by_name_and_type(name, type)) return e->entity_id;
    const size_t dim = kg->config.embedding_dimension;
    if (embedding && dimension != 0 && dimension == dim && kg->embedding_count() > 0) {
      // The first row of greatest similarity among those of this type; only a positive one
      // can win. A row's type is looked up only when it would beat the best so far.
      float best = 0.0f;
      size_t best_row = SIZE_MAX;
      qz::kg::scan_rows(*kg, embedding, qz::kg::squared_norm(embedding, dim), 0,
                        [&](size_t row, float sim) {
                          if (sim > best) {
                            const QZ_KGEntity* e = kg->find_entity(kg->embedding_entity_ids[row]);
                            if (e && std::strcmp(e->type, type) == 0) {
                              best = sim;
                              best_row = row;
                            }
                          }
                          return true;
                        });
      if (best_row != SIZE_MAX && best >= kg->config.similarity_threshold)
        return kg->embedding_entity_ids[best_row];
    }
    return kg->add_entity_locked(name, type, embedding, dimension);
  });
}

int kg_find_duplicates(const QZ_KnowledgeGraph* kg, float threshold, QZ_KGLinkPrediction* out,
                       size_t max_count) {
  if (!kg || !out || max_count == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    const size_t dim = kg->config.embedding_dimension;
    if (dim == 0) return 0;
    const size_t cap = std::min(max_count, qz::kg::kIntMax), rows = kg->embedding_count();
    size_t n = 0;
    for (size_t i = 0; i + 1 < rows && n < cap; ++i) {
      qz::kg::scan_rows(*kg, kg->embedding_row_data(i), kg->embedding_norms[i], i + 1,
                        [&](size_t j, float sim) {
                          if (sim >= threshold) {
                            out[n].entity_a = kg->embedding_entity_ids[i];
                            out[n].entity_b = kg->embedding_entity_ids[j];
                            out[n].predicted_predicate = strdup("duplicate");
                            out[n].confidence = sim;
                            ++n;
                          }
                          return n < cap;
                        });
    }
    return static_cast<int>(n);
  });
}

int kg_merge_entities(QZ_KnowledgeGraph* kg, uint64_t keep_id, uint64_t merge_id) {
  if (!kg || keep_id == merge_id) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(kg->rwlock);
    QZ_KGEntity* keep = kg->find_entity(keep_id);
    const QZ_KGEntity* merged = kg->find_entity(merge_id);
    if (!keep || !merged) return -1;
    // Gathered before anything changes, so running out of memory here leaves the graph as it was.
    const std::vector<uint64_t> relations = kg->collect_relations_for_entity(merge_id);
    for (const QZ_KGProp* p = merged->properties; p; p = p->next) {
      bool has = false;
      for (const QZ_KGProp* q = keep->properties; q && !has; q = q->next)
        has = std::strcmp(q->key, p->key) == 0;
      if (!has) qz::set_prop_value(&keep->properties, &keep->prop_count, p->key, p->value);
    }
    for (uint64_t rid : relations) {
      QZ_KGRelation* r = kg->find_relation(rid);
      if (!r) continue;
      // A list that cannot grow misses the id, as on an add; the relation still moves.
      if (r->subject_id == merge_id) {
        index_remove(kg->subject_index, merge_id, rid);
        r->subject_id = keep_id;
        qz::guarded_void([&] { index_append(kg->subject_index, keep_id, rid); });
      }
      if (r->object_id == merge_id) {
        index_remove(kg->object_index, merge_id, rid);
        r->object_id = keep_id;
        qz::guarded_void([&] { index_append(kg->object_index, keep_id, rid); });
      }
    }
    // The merged entity now names no relation: this drops its matrix row and unlinks its node
    // from its chain before freeing it.
    return kg->remove_entity_locked(merge_id);
  });
}

int kg_predict_links(const QZ_KnowledgeGraph* kg, uint64_t entity_id, size_t k,
                     QZ_KGLinkPrediction* results) {
  if (!kg || !results || k == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    const size_t dim = kg->config.embedding_dimension;
    if (dim == 0 || kg->embedding_count() == 0) return 0;
    const size_t self = kg->row_of(entity_id);
    if (self == SIZE_MAX) return 0;
    std::vector<qz::kg::ScorePair> c;
    c.reserve(256);
    // Entities already joined to this one, in either direction.
    qz::kg::IdSet joined;
    qz::kg::for_each_relation(*kg, entity_id, [&](const QZ_KGRelation& r) {
      joined.insert(r.subject_id == entity_id ? r.object_id : r.subject_id);
    });
    std::vector<uint64_t> mine, theirs;
    qz::kg::neighbour_list(*kg, entity_id, mine);
    const float threshold = kg->config.link_prediction_threshold;
    qz::kg::scan_rows(*kg, kg->embedding_row_data(self), kg->embedding_norms[self], 0,
                      [&](size_t row, float sim) {
                        const uint64_t b = kg->embedding_entity_ids[row];
                        // A NaN similarity reaches no threshold.
                        if (row == self || joined.contains(b) || !(sim >= threshold)) return true;
                        qz::kg::neighbour_list(*kg, b, theirs);
                        std::sort(theirs.begin(), theirs.end());
                        size_t shared = 0;
                        for (uint64_t x : mine)
                          shared += std::binary_search(theirs.begin(), theirs.end(), x);
                        const float boost = std::min(0.2f, 0.1f * static_cast<float>(shared));
                        const float score = std::min(1.0f, sim + boost);
                        return qz::kg::try_push(c, qz::kg::ScorePair{b, score, row});
                      });
    const size_t m = qz::kg::rank(c, k);
    for (size_t i = 0; i < m; ++i) {
      results[i].entity_a = entity_id;
      results[i].entity_b = c[i].id;
      results[i].predicted_predicate = strdup("related_to");
      results[i].confidence = c[i].score;
    }
    return static_cast<int>(m);
  });
}

int kg_get_neighbors(const QZ_KnowledgeGraph* kg, uint64_t entity_id, uint64_t* out_ids,
                     size_t max_count) {
  if (!kg || !out_ids || max_count == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    if (!kg->find_entity(entity_id)) return -1;
    const size_t cap = std::min(max_count, qz::kg::kIntMax);
    qz::kg::IdSet written;
    size_t n = 0;
    qz::kg::for_each_relation(*kg, entity_id, [&](const QZ_KGRelation& r) {
      // Subject relations come first, so the far end is the object exactly while they last;
      // a relation to itself gives the entity's own id either way.
      const uint64_t other = r.subject_id == entity_id ? r.object_id : r.subject_id;
      if (n < cap && written.insert(other)) out_ids[n++] = other;
    });
    return static_cast<int>(n);
  });
}

int kg_traverse(const QZ_KnowledgeGraph* kg, uint64_t start, size_t max_depth, uint64_t* out_ids,
                size_t max_count) {
  if (!kg || !out_ids || max_count == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    if (!kg->find_entity(start)) return -1;
    const size_t cap = std::min(max_count, qz::kg::kIntMax);
    qz::kg::BFSState s(qz::kg::walk_room(*kg, cap));
    // Ids past the first max_count would not be written: the walk stops there.
    qz::kg::bfs_run(*kg, s, start, max_depth, 0, cap);
    std::copy(s.visited.begin(), s.visited.end(), out_ids);
    return static_cast<int>(s.count());
  });
}

int kg_shortest_path(const QZ_KnowledgeGraph* kg, uint64_t from, uint64_t to, uint64_t* path_ids,
                     size_t max_len) {
  if (!kg || !path_ids || max_len == 0) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    if (!kg->find_entity(from) || !kg->find_entity(to)) return -1;
    if (from == to) {
      path_ids[0] = from;
      return 1;
    }
    // A path of max_len entities has max_len - 1 hops; a longer one is not a path found.
    if (max_len == 1) return -1;
    qz::kg::BFSState s(qz::kg::walk_room(*kg, SIZE_MAX));
    if (!qz::kg::bfs_run(*kg, s, from, max_len - 1, to, SIZE_MAX)) return -1;
    const size_t len = s.depths.back() + 1;  // `to` is the last entity appended
    size_t at = s.count() - 1;
    for (size_t i = len; i-- > 0; at = s.parent[at]) path_ids[i] = s.visited[at];
    return static_cast<int>(len);
  });
}

int kg_extract_subgraph(const QZ_KnowledgeGraph* kg, uint64_t center, size_t radius,
                        QZ_KGSubgraph* subgraph) {
  if (!kg || !subgraph) return -1;
  *subgraph = QZ_KGSubgraph{};
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    if (!kg->find_entity(center)) return -1;
    qz::kg::BFSState s(qz::kg::walk_room(*kg, SIZE_MAX));
    qz::kg::bfs_run(*kg, s, center, radius, 0, SIZE_MAX);
    std::vector<uint64_t> rels;
    rels.reserve(256);
    // Each relation stands in exactly one subject list, so each is gathered once.
    for (uint64_t id : s.visited) {
      const auto* list = qz::kg::list_of(*kg, kg->subject_index, id);
      if (!list) continue;
      bool full = false;
      for (uint64_t rid : *list) {
        const QZ_KGRelation* r = kg->find_relation(rid);
        if (r && s.seen.contains(r->object_id) && !qz::kg::try_push(rels, rid)) {
          full = true;
          break;
        }
      }
      if (full) break;
    }
    size_t ebytes = 0, rbytes = 0;
    if (!qz::checked_mul(s.count(), sizeof(uint64_t), &ebytes) ||
        !qz::checked_mul(rels.size(), sizeof(uint64_t), &rbytes))
      return -1;
    auto* ids = static_cast<uint64_t*>(std::malloc(ebytes));
    auto* rids = rels.empty() ? nullptr : static_cast<uint64_t*>(std::malloc(rbytes));
    if (!ids || (!rels.empty() && !rids)) {
      std::free(ids);
      std::free(rids);
      return -1;
    }
    std::copy(s.visited.begin(), s.visited.end(), ids);
    std::copy(rels.begin(), rels.end(), rids);
    *subgraph = QZ_KGSubgraph{ids, s.count(), rids, rels.size()};
    return 0;
  });
}

void kg_free_subgraph(QZ_KGSubgraph* subgraph) {
  if (!subgraph) return;
  std::free(subgraph->entity_ids);
  std::free(subgraph->relation_ids);
  *subgraph = QZ_KGSubgraph{};
}

int kg_get_stats(const QZ_KnowledgeGraph* kg, QZ_KGStats* stats) {
  if (!kg || !stats) return -1;
  *stats = QZ_KGStats{};
  std::shared_lock lock(kg->rwlock);
  stats->entity_count = kg->entity_count;
  stats->relation_count = kg->relation_count;
  stats->triple_count = kg->relation_count;
  stats->embedding_count = kg->embedding_count();
  stats->type_count = qz::kg::distinct_strings(
      kg->entity_buckets, [](const EntityNode* n) { return n->e.type; }, nullptr, SIZE_MAX);
  stats->predicate_count = qz::kg::distinct_strings(
      kg->relation_buckets, [](const RelationNode* n) { return n->r.predicate; }, nullptr,
      SIZE_MAX);
  return 0;
}

float kg_entity_centrality(const QZ_KnowledgeGraph* kg, uint64_t entity_id) {
  if (!kg) return -1.0f;
  std::shared_lock lock(kg->rwlock);
  if (!kg->find_entity(entity_id)) return -1.0f;
  if (kg->entity_count < 2) return 0.0f;
  size_t degree = 0;
  for (const auto* index : {&kg->subject_index, &kg->object_index})
    if (const auto* list = qz::kg::list_of(*kg, *index, entity_id)) degree += list->size();
  return static_cast<float>(degree) / static_cast<float>(kg->entity_count - 1);
}

int kg_get_entity_types(const QZ_KnowledgeGraph* kg, char** out_types, size_t max_count) {
  if (!kg || !out_types || max_count == 0) return -1;
  std::shared_lock lock(kg->rwlock);
  return static_cast<int>(qz::kg::distinct_strings(
      kg->entity_buckets, [](const EntityNode* n) { return n->e.type; }, out_types,
      std::min(max_count, qz::kg::kIntMax)));
}

int kg_get_predicates(const QZ_KnowledgeGraph* kg, char** out_predicates, size_t max_count) {
  if (!kg || !out_predicates || max_count == 0) return -1;
  std::shared_lock lock(kg->rwlock);
  return static_cast<int>(qz::kg::distinct_strings(
      kg->relation_buckets, [](const RelationNode* n) { return n->r.predicate; }, out_predicates,
      std::min(max_count, qz::kg::kIntMax)));
}

}  // extern "C"
