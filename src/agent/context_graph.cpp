// The context graph's tables: adding and joining entities and relationships, similarity search,
// the breadth-first walk and deletes.
#include "agent/context_graph.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/embedding.h"
#include "agent/model_seams.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "core/hash.hpp"
#include "math/kernels.hpp"

namespace qz::graph {

// Stores a graph of named entities and directed relationships, with one mutex per graph guarding
// its tables. Entities are chained by name, so a repeated add can find its match; relationships
// are chained by source id, so the outgoing ones of an entity sit in one chain. The chain vectors
// own the nodes, while the id and destination maps hold raw pointers to them, so adds and deletes
// must change both together. Search and the breadth-first walk read these tables under the mutex
// and write their matches through Filler. Inserts and lookups must both hash with this function.
uint32_t chain_of(const char* s) noexcept { return qz::djb2(s, qz::Djb2Bytes::kSigned) % kChains; }

namespace {

using qz::model::dup_c;

std::optional<std::string> opt(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// A null `wanted` puts no limit on the search. A given one also rejects entities that have no
// value for that scope, unlike may_join.
bool same_scope(const char* wanted, const std::optional<std::string>& have) {
  return !wanted || (have && *have == wanted);
}

// Either side without a user id, or both with the same one.
bool may_join(const Entity& e, const char* user_id) {
  return !e.user_id || !user_id || *e.user_id == user_id;
}

// Lookup by id needs this map, since the chains are keyed by name. Callers must expect null,
// because a relationship may outlive the entities at its ends.
Entity* entity_with_id(QZ_ContextGraph& g, const std::string& id) {
  auto it = g.entity_by_id.find(id);
  return it == g.entity_by_id.end() ? nullptr : it->second;
}

// The embedding of a new entity named `name` from the service or the callback (the graph holds
// its mutex, which guards embedding_dimension).
std::vector<float> generated_embedding(QZ_ContextGraph& g, const char* name) {
  std::vector<float> out;
  float* v = nullptr;
  size_t dim = 0;
  // The service wins when both are set. Either call runs under the graph's mutex, which is not
  // recursive, so a callback must not call into the same graph.
  if (g.config.embedding_service) {
    if (embedding_generate(static_cast<QZ_EmbeddingService*>(g.config.embedding_service), name,
                           &dim, &v) != 0)
      v = nullptr;
  } else if (g.config.embedding_callback) {
    dim = g.config.embedding_dimension;
    v = g.config.embedding_callback(name, &dim, g.config.embedding_user_data);
  }
  std::unique_ptr<float, decltype(&std::free)> owned(v, &std::free);
  if (v && dim > 0) {
    out.assign(v, v + dim);
    if (g.config.embedding_dimension == 0) g.config.embedding_dimension = dim;
  }
  return out;
}

// Walks the name's chain from the newest node and joins the first entity that may take the record;
// a new one is made only when none does. Joining updates the mention count, the time and, if the
// record brings one, the embedding, while type and scopes stay as they were. Two adds of "Ann"
// without a user id leave one entity with mentions 2.
void add_entity(QZ_ContextGraph& g, const QZ_GraphEntity& rec, time_t now) {
  const uint32_t chain = chain_of(rec.name);
  auto& list = g.entities[chain];
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Entity& e = **it;
    if (e.name != rec.name || !may_join(e, rec.user_id)) continue;
    if (rec.embedding && rec.embedding_dim > 0)
      e.embedding.assign(rec.embedding, rec.embedding + rec.embedding_dim);
    ++e.mentions;
    e.updated = now;
    return;
  }
  auto e = std::make_unique<Entity>();
  e->id = "ent_" + std::to_string(g.next_entity_id++);
  e->name = rec.name;
  e->type = qz::raw_enum(rec.entity_type);
  e->user_id = opt(rec.user_id);
  e->agent_id = opt(rec.agent_id);
  e->run_id = opt(rec.run_id);
  e->created = e->updated = now;
  e->mentions = 1;
  if (rec.embedding && rec.embedding_dim > 0)
    e->embedding.assign(rec.embedding, rec.embedding + rec.embedding_dim);
  else
    e->embedding = generated_embedding(g, rec.name);
  // Room in the chain is made before the map entry, so push_back can't throw once the map points
  // to the node. If emplace throws, nothing is linked yet and the unique_ptr frees the entity.
  list.reserve(list.size() + 1);
  g.entity_by_id.reserve(g.entity_by_id.size() + 1);
  Entity* raw = e.get();
  g.entity_by_id.emplace(raw->id, raw);
  list.push_back(std::move(e));
}

// Joins only on equal source, destination and type, so the reverse direction is a separate
// relationship. The ends are stored without checking that such entities exist; readers skip ends
// they can't resolve.
void add_relationship(QZ_ContextGraph& g, const QZ_GraphRelationship& rec, time_t now) {
  const uint32_t chain = chain_of(rec.source_entity_id);
  auto& list = g.relationships[chain];
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Relationship& r = **it;
    if (r.source == rec.source_entity_id && r.destination == rec.destination_entity_id &&
        r.type == rec.relationship_type) {
      ++r.mentions;
      r.updated = now;
      return;
    }
  }
  auto r = std::make_unique<Relationship>();
  r->id = "rel_" + std::to_string(g.next_relationship_id++);
  r->source = rec.source_entity_id;
  r->destination = rec.destination_entity_id;
  r->type = rec.relationship_type;
  r->created = r->updated = now;
  r->mentions = 1;
  r->seq = g.next_seq++;
  r->chain = chain;
  // Make every room first, so a failure leaves no half-linked node.
  list.reserve(list.size() + 1);
  auto& incoming = g.by_destination[r->destination];
  incoming.reserve(incoming.size() + 1);
  g.relationship_by_id.reserve(g.relationship_by_id.size() + 1);
  Relationship* raw = r.get();
  // The last step that may throw; the two push_backs after it use the reserved room.
  g.relationship_by_id.emplace(raw->id, raw);
  incoming.push_back(raw);
  list.push_back(std::move(r));
}

// Results written into the caller's array; on failure the filled ones are released.
class Filler {
 public:
  // Writes at most `cap` results into the caller's memory. They belong to this object until
  // finish, after which the caller must release each with graph_query_result_free.
  Filler(QZ_GraphQueryResult* out, size_t cap) : out_(out), cap_(cap) {}
  ~Filler() {
    if (!done_)
      for (size_t i = 0; i < n_; ++i) graph_query_result_free(&out_[i]);
  }
  bool full() const { return n_ >= cap_; }
  // Requires full() to be false. A result is counted only once all three string copies exist, so
  // the destructor never meets a half-filled one.
  void add(const std::string& source, const std::string& type, const std::string& dest,
           float similarity) {
    QZ_GraphQueryResult r{dup_c(source.c_str()), dup_c(type.c_str()), dup_c(dest.c_str()),
                          similarity};
    if (!r.source_name || !r.relationship_type || !r.destination_name) {
      graph_query_result_free(&r);
      throw std::bad_alloc();
    }
    out_[n_++] = r;
  }
  int finish() {
    done_ = true;
    return static_cast<int>(std::min<size_t>(n_, INT32_MAX));
  }

 private:
  QZ_GraphQueryResult* out_;
  size_t cap_;
  size_t n_ = 0;
  bool done_ = false;
};

// Divides the inner product by both lengths: (3, 4) and (4, 3) give 24 / (5 * 5) = 0.96.
float cosine_similarity(const float* a, const float* b, size_t dim) {
  const float na = qz::kernels::inner_product(a, a, dim);
  const float nb = qz::kernels::inner_product(b, b, dim);
  // These are squared lengths, so a vector shorter than about 1e-6 counts as having no direction
  // and scores 0, which avoids dividing by almost nothing.
  if (na < 1e-12f || nb < 1e-12f) return 0.0f;
  return qz::kernels::inner_product(a, b, dim) / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace
}  // namespace qz::graph

using qz::graph::Entity;
using qz::graph::Relationship;

extern "C" {

// A dimension of 0 means not known yet; the first generated embedding sets it.
QZ_API QZ_ContextGraphConfig context_graph_config_default(void) {
  QZ_ContextGraphConfig c{};
  c.llm = nullptr;
  c.embedding_service = nullptr;
  c.similarity_threshold = 0.7;
  c.enable_entity_extraction = 1;
  c.enable_relationship_extraction = 1;
  c.max_traversal_depth = 3;
  c.max_results = 100;
  c.embedding_callback = nullptr;
  c.embedding_user_data = nullptr;
  c.embedding_dimension = 0;
  return c;
}

QZ_API QZ_ContextGraph* context_graph_create(const QZ_ContextGraphConfig* config) {
  return qz::guarded(static_cast<QZ_ContextGraph*>(nullptr), [&] {
    auto g = std::make_unique<QZ_ContextGraph>();
    g->config = config ? *config : context_graph_config_default();
    return g.release();
  });
}

QZ_API void context_graph_destroy(QZ_ContextGraph* graph) { delete graph; }

// Holds the mutex for the whole batch, embedding calls included, and gives its records one common
// time. The result is 0 even when records were skipped.
QZ_API int context_graph_add_entities(QZ_ContextGraph* graph, const QZ_GraphEntity* entities,
                                      size_t entity_count) {
  if (!graph || !entities) return -1;
  std::lock_guard<std::mutex> lock(graph->mutex);
  const time_t now = qz::wall_time_now();
  for (size_t i = 0; i < entity_count; ++i) {
    if (!entities[i].name) continue;
    // Out of memory skips this record only.
    qz::guarded_void([&] { qz::graph::add_entity(*graph, entities[i], now); });
  }
  return 0;
}

QZ_API int context_graph_add_relationships(QZ_ContextGraph* graph,
                                           const QZ_GraphRelationship* relationships,
                                           size_t relationship_count) {
  if (!graph || !relationships) return -1;
  std::lock_guard<std::mutex> lock(graph->mutex);
  const time_t now = qz::wall_time_now();
  for (size_t i = 0; i < relationship_count; ++i) {
    const QZ_GraphRelationship& r = relationships[i];
    if (!r.source_entity_id || !r.destination_entity_id || !r.relationship_type) continue;
    qz::guarded_void([&] { qz::graph::add_relationship(*graph, r, now); });
  }
  return 0;
}

// Writes one result per outgoing relationship of each entity that passes the scopes and the
// threshold, so a match without a resolvable relationship gives nothing. Results follow table
// order, newest first within a chain, until the array is full.
QZ_API int context_graph_search(QZ_ContextGraph* graph, const float* query_embedding,
                                size_t embedding_dim, const char* user_id, const char* agent_id,
                                const char* run_id, QZ_GraphQueryResult* results,
                                size_t max_results) {
  if (!graph || !query_embedding || !results) return -1;
  std::lock_guard<std::mutex> lock(graph->mutex);
  return qz::guarded(-1, [&] {
    qz::graph::Filler fill(results, max_results);
    for (const auto& chain : graph->entities) {
      for (auto it = chain.rbegin(); it != chain.rend() && !fill.full(); ++it) {
        const Entity& e = **it;
        if (!qz::graph::same_scope(user_id, e.user_id) ||
            !qz::graph::same_scope(agent_id, e.agent_id) ||
            !qz::graph::same_scope(run_id, e.run_id))
          continue;
        float sim = 0.0f;
        // An embedding of another size can't be compared and keeps the score 0, which passes only
        // if the threshold is 0 or less.
        if (embedding_dim > 0 && e.embedding.size() == embedding_dim)
          sim = qz::graph::cosine_similarity(query_embedding, e.embedding.data(), embedding_dim);
        // Written as a negated >= so that a NaN score is rejected as well.
        if (!(static_cast<double>(sim) >= graph->config.similarity_threshold)) continue;
        const auto& rels = graph->relationships[qz::graph::chain_of(e.id.c_str())];
        for (auto r = rels.rbegin(); r != rels.rend() && !fill.full(); ++r) {
          if ((*r)->source != e.id) continue;
          const Entity* dest = qz::graph::entity_with_id(*graph, (*r)->destination);
          if (dest) fill.add(e.name, (*r)->type, dest->name, sim);
        }
      }
      if (fill.full()) break;
    }
    return fill.finish();
  });
}

// Walks relationships in both directions from a start at depth 0; an unknown start gives 0
// results, not an error. With max_depth 2 the start's relationships score 1 / 1 = 1.0 and its
// neighbours' 1 / 2 = 0.5, while entities at depth 2 are not expanded.
QZ_API int context_graph_get_related(QZ_ContextGraph* graph, const char* entity_id,
                                     size_t max_depth, QZ_GraphQueryResult* results,
                                     size_t max_results) {
  if (!graph || !entity_id || !results) return -1;
  std::lock_guard<std::mutex> lock(graph->mutex);
  return qz::guarded(-1, [&] {
    using qz::graph::chain_of;
    using qz::graph::entity_with_id;
    qz::graph::Filler fill(results, max_results);
    const Entity* start = entity_with_id(*graph, entity_id);
    if (!start) return fill.finish();
    size_t queue_cap = 0;
    if (!qz::checked_mul(max_results, size_t{2}, &queue_cap)) queue_cap = SIZE_MAX;
    struct Entry {
      const Entity* e;
      size_t depth;
    };
    std::vector<Entry> queue;
    // Visited by hash chain of the id: entities sharing a chain count as one.
    std::bitset<qz::graph::kChains> visited;
    queue.push_back({start, 0});
    visited.set(chain_of(start->id.c_str()));
    constexpr size_t kMaxCollected = 100;
    std::vector<const Relationship*> collected;
    std::vector<const Relationship*> incoming;
    // Goes by index because push_back below may move the queue's storage; the entry is copied out
    // first for the same reason.
    for (size_t qi = 0; qi < queue.size() && !fill.full(); ++qi) {
      const Entity* cur = queue[qi].e;
      const size_t d = queue[qi].depth;
      if (d >= max_depth) continue;
      collected.clear();
      // Outgoing relationships come first and count against the limit: after 70 of them, at most
      // 30 incoming ones are taken.
      const auto& out = graph->relationships[chain_of(cur->id.c_str())];
      for (auto r = out.rbegin(); r != out.rend() && collected.size() < kMaxCollected; ++r)
        if ((*r)->source == cur->id) collected.push_back(r->get());
      if (collected.size() < kMaxCollected) {
        // Incoming ones in table order: by chain, newest first within a chain. Those whose
        // source is the entity itself were met in its own chain already.
        incoming.clear();
        auto it = graph->by_destination.find(cur->id);
        if (it != graph->by_destination.end())
          for (const Relationship* r : it->second)
            if (r->source != cur->id) incoming.push_back(r);
        std::sort(incoming.begin(), incoming.end(),
                  [](const Relationship* a, const Relationship* b) {
                    return a->chain != b->chain ? a->chain < b->chain : a->seq > b->seq;
                  });
        for (const Relationship* r : incoming) {
          if (collected.size() >= kMaxCollected) break;
          collected.push_back(r);
        }
      }
      const float similarity = 1.0f / static_cast<float>(d + 1);
      for (const Relationship* r : collected) {
        if (fill.full()) break;
        if (r->destination.empty()) continue;
        const std::string& other_id = r->source == cur->id ? r->destination : r->source;
        const Entity* other = entity_with_id(*graph, other_id);
        if (!other) continue;
        const Entity* src = entity_with_id(*graph, r->source);
        const Entity* dst = entity_with_id(*graph, r->destination);
        if (src && dst) fill.add(src->name, r->type, dst->name, similarity);
        const uint32_t oc = chain_of(other->id.c_str());
        // Marked when queued, not when expanded, so an entity reached twice at one level enters
        // the queue once.
        if (!visited.test(oc) && d + 1 < max_depth && queue.size() < queue_cap) {
          queue.push_back({other, d + 1});
          visited.set(oc);
        }
      }
    }
    return fill.finish();
  });
}

// Removes entities only; their relationships stay stored, and readers skip them while an end is
// missing. Unknown, null and repeated ids are ignored.
QZ_API int context_graph_delete_entities(QZ_ContextGraph* graph, const char** entity_ids,
                                         size_t entity_count) {
  if (!graph || !entity_ids) return -1;
  std::lock_guard<std::mutex> lock(graph->mutex);
  for (size_t i = 0; i < entity_count; ++i) {
    if (!entity_ids[i]) continue;
    auto it = graph->entity_by_id.find(entity_ids[i]);
    if (it == graph->entity_by_id.end()) continue;
    Entity* e = it->second;
    graph->entity_by_id.erase(it);
    // The chain is recomputed from the name, so a stored entity's name must not change. find_if
    // has to succeed, which holds because map and chain are changed together.
    auto& chain = graph->entities[qz::graph::chain_of(e->name.c_str())];
    chain.erase(std::find_if(chain.begin(), chain.end(),
                             [e](const std::unique_ptr<Entity>& p) { return p.get() == e; }));
  }
  return 0;
}

// Unlinks each node from both maps first and frees it last through its chain, the owner, since the
// raw pointer is needed until then.
QZ_API int context_graph_delete_relationships(QZ_ContextGraph* graph, const char** relationship_ids,
                                              size_t relationship_count) {
  if (!graph || !relationship_ids) return -1;
  std::lock_guard<std::mutex> lock(graph->mutex);
  for (size_t i = 0; i < relationship_count; ++i) {
    if (!relationship_ids[i]) continue;
    auto it = graph->relationship_by_id.find(relationship_ids[i]);
    if (it == graph->relationship_by_id.end()) continue;
    Relationship* r = it->second;
    graph->relationship_by_id.erase(it);
    auto in = graph->by_destination.find(r->destination);
    if (in != graph->by_destination.end()) {
      auto& v = in->second;
      v.erase(std::remove(v.begin(), v.end(), r), v.end());
      if (v.empty()) graph->by_destination.erase(in);
    }
    auto& chain = graph->relationships[r->chain];
    chain.erase(std::find_if(chain.begin(), chain.end(),
                             [r](const std::unique_ptr<Relationship>& p) { return p.get() == r; }));
  }
  return 0;
}

// Releases the fields but not the record itself, which may be an array element. Clearing it makes
// a second call do nothing, as free accepts null.
QZ_API void graph_entity_free(QZ_GraphEntity* entity) {
  if (!entity) return;
  std::free(entity->entity_id);
  std::free(entity->name);
  std::free(entity->embedding);
  std::free(entity->user_id);
  std::free(entity->agent_id);
  std::free(entity->run_id);
  *entity = QZ_GraphEntity{};
}

QZ_API void graph_relationship_free(QZ_GraphRelationship* relationship) {
  if (!relationship) return;
  std::free(relationship->relationship_id);
  std::free(relationship->source_entity_id);
  std::free(relationship->destination_entity_id);
  std::free(relationship->relationship_type);
  *relationship = QZ_GraphRelationship{};
}

QZ_API void graph_query_result_free(QZ_GraphQueryResult* result) {
  if (!result) return;
  std::free(result->source_name);
  std::free(result->relationship_type);
  std::free(result->destination_name);
  *result = QZ_GraphQueryResult{};
}

}  // extern "C"
