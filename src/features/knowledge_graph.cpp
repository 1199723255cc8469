// Knowledge graph store: chained hash tables of entities and relations, three relation indexes,
// one embedding matrix, and the "QZKG" file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/file_header.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"
#include "features/knowledge_graph_internal.hpp"
#include "features/prop_list.hpp"

using qz::kg::EntityNode;
using qz::kg::IndexEntry;
using qz::kg::RelationNode;

namespace qz::kg {

// Returns a slot, not the full hash. buckets must not be zero; the graph's constructor sees to
// that by replacing zero counts.
uint64_t hash_uint64(uint64_t x, size_t buckets) noexcept { return mix64(x) % buckets; }

// Null hashes like an empty text. The result is the full 64-bit hash, which the index functions
// reduce to a slot themselves.
uint64_t hash_string(const char* s) noexcept { return qz::fnv1a_64(s ? s : ""); }

namespace {

// Strings and the vector come from malloc-style calls and the node from new, so each needs its
// matching release. Also used on partly filled nodes, where fields not yet set must be null. It
// does not unlink: the node must already be out of the table and name_index.
void free_entity(EntityNode* n) noexcept {
  std::free(n->e.name);
  std::free(n->e.type);
  std::free(n->e.embedding);
  qz::free_prop_list(n->e.properties);
  delete n;
}

void free_relation(RelationNode* n) noexcept {
  std::free(n->r.predicate);
  qz::free_prop_list(n->r.properties);
  delete n;
}

// head is a reference to the slot, so each slot ends up null once its chain is freed.
void free_index(std::vector<IndexEntry*>& index) noexcept {
  for (IndexEntry*& head : index) {
    while (head) {
      IndexEntry* next = head->next;
      delete head;
      head = next;
    }
  }
}

}  // namespace

// Subject and object entries sit in slot id mod slots, predicate entries in hash mod slots.
void index_append(std::vector<IndexEntry*>& index, uint64_t key, uint64_t id) {
  // Different keys can share a slot: with 8192 slots, ids 5 and 8197 both land in slot 5. That is
  // why the chain is searched by key and each key has an entry of its own.
  const size_t slot = key % index.size();
  IndexEntry* e = index[slot];
  while (e && e->key != key) e = e->next;
  if (!e) {
    e = new IndexEntry;
    e->key = key;
    e->list.reserve(64);
    e->next = index[slot];
    index[slot] = e;
  }
  e->list.push_back(id);
}

// A missing key or id is ignored, which matters because link_relation may have failed to record
// the id in this index. An entry whose list becomes empty stays in its chain for later use.
void index_remove(std::vector<IndexEntry*>& index, uint64_t key, uint64_t id) noexcept {
  for (IndexEntry* e = index[key % index.size()]; e; e = e->next) {
    if (e->key != key) continue;
    // The last id takes the place of the removed one, so nothing else moves but the order changes:
    // removing 4 from 4, 7, 9 leaves 9, 7.
    auto it = std::find(e->list.begin(), e->list.end(), id);
    if (it != e->list.end()) {
      *it = e->list.back();
      e->list.pop_back();
    }
    return;
  }
}

}  // namespace qz::kg

// Zero bucket counts are replaced by the defaults, since slots are computed modulo these counts.
// Other fields are taken as given: a max_entities of 0 allows no additions, and an
// embedding_dimension of 0 turns embeddings off.
QZ_KnowledgeGraph::QZ_KnowledgeGraph(const QZ_KGConfig& c) : config(c) {
  QZ_KGConfig d;
  kg_config_init(&d);
  if (config.entity_bucket_count == 0) config.entity_bucket_count = d.entity_bucket_count;
  if (config.relation_bucket_count == 0) config.relation_bucket_count = d.relation_bucket_count;
  entity_buckets.assign(config.entity_bucket_count, nullptr);
  relation_buckets.assign(config.relation_bucket_count, nullptr);
  subject_index.assign(config.relation_bucket_count, nullptr);
  object_index.assign(config.relation_bucket_count, nullptr);
  predicate_index.assign(config.relation_bucket_count, nullptr);
}

// next is read before the node is freed. The relation indexes hold ids rather than node pointers,
// so they can be released after the relations.
QZ_KnowledgeGraph::~QZ_KnowledgeGraph() {
  for (EntityNode*& head : entity_buckets) {
    while (head) {
      EntityNode* next = head->next;
      qz::kg::free_entity(head);
      head = next;
    }
  }
  for (RelationNode*& head : relation_buckets) {
    while (head) {
      RelationNode* next = head->next;
      qz::kg::free_relation(head);
      head = next;
    }
  }
  qz::kg::free_index(subject_index);
  qz::kg::free_index(object_index);
  qz::kg::free_index(predicate_index);
}

// The caller must keep the table from changing during the walk. The pointer refers to the node
// itself and is valid until that entity is removed.
QZ_KGEntity* QZ_KnowledgeGraph::find_entity(uint64_t id) const noexcept {
  for (EntityNode* n = entity_buckets[qz::kg::hash_uint64(id, entity_buckets.size())]; n;
       n = n->next)
    if (n->e.entity_id == id) return &n->e;
  return nullptr;
}

QZ_KGRelation* QZ_KnowledgeGraph::find_relation(uint64_t id) const noexcept {
  for (RelationNode* n = relation_buckets[qz::kg::hash_uint64(id, relation_buckets.size())]; n;
       n = n->next)
    if (n->r.relation_id == id) return &n->r;
  return nullptr;
}

// The key is compared because a slot can hold entries of several keys. Null means that no relation
// was recorded under this key.
const IndexEntry* QZ_KnowledgeGraph::index_entry(const std::vector<IndexEntry*>& index,
                                                 uint64_t key) const noexcept {
  for (const IndexEntry* e = index[key % index.size()]; e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

// Entries are matched by the 64-bit hash, not by the text. Two predicates with the same hash would
// share one list, so a caller that needs the exact text must compare it on the relations.
const IndexEntry* QZ_KnowledgeGraph::predicate_entry(const char* predicate) const noexcept {
  return index_entry(predicate_index, qz::kg::hash_string(predicate));
}

// Adds one row to the matrix. Row i is dim floats starting at i * dim in all_embeddings, with its
// norm and id at position i of the other two arrays, and embedding_row maps the id back to i.
// These four must stay in step.
void QZ_KnowledgeGraph::embedding_add(uint64_t id, const float* v) {
  const size_t dim = config.embedding_dimension;
  try {
    // Room is made for the three arrays together, 256 rows at first and then double. The ids are
    // reserved last, so if an earlier reserve throws, their capacity is still used up and the next
    // call tries again.
    if (embedding_entity_ids.size() == embedding_entity_ids.capacity()) {
      const size_t cap = embedding_entity_ids.empty() ? 256 : embedding_entity_ids.size() * 2;
      all_embeddings.reserve(cap * dim);
      embedding_norms.reserve(cap);
      embedding_entity_ids.reserve(cap);
    }
    // This is the squared length, without a square root: the vector (3, 4) gives 25.
    float norm = 0.0f;
    for (size_t i = 0; i < dim; ++i) norm += v[i] * v[i];
    // The row number is the current number of ids, so this has to run before the id is appended.
    embedding_row.emplace(id, embedding_entity_ids.size());
    all_embeddings.insert(all_embeddings.end(), v, v + dim);
    embedding_norms.push_back(norm);
    embedding_entity_ids.push_back(id);
  } catch (const std::bad_alloc&) {
    // The entity stays out of the matrix; keep its parts in step.
    embedding_row.erase(id);
    // The id is appended last, so the number of ids counts complete rows only. Cutting the other
    // arrays to that number drops whatever the failed call had added.
    all_embeddings.resize(embedding_entity_ids.size() * dim);
    embedding_norms.resize(embedding_entity_ids.size());
  }
}

// Closes the gap with the last row, so removal moves one row at most but changes the row order. An
// id without a row is normal and is ignored.
void QZ_KnowledgeGraph::embedding_remove(uint64_t id) noexcept {
  auto row = embedding_row.find(id);
  if (row == embedding_row.end()) return;
  const size_t i = row->second, last = embedding_entity_ids.size() - 1;
  const size_t dim = config.embedding_dimension;
  embedding_row.erase(row);
  // Removing row 0 of three copies row 2 into row 0 and remaps its id from 2 to 0. When the
  // removed row is itself the last, this must be skipped: its map entry is already erased, so the
  // find below would return end().
  if (i != last) {
    std::copy_n(all_embeddings.begin() + static_cast<std::ptrdiff_t>(last * dim), dim,
                all_embeddings.begin() + static_cast<std::ptrdiff_t>(i * dim));
    embedding_entity_ids[i] = embedding_entity_ids[last];
    embedding_norms[i] = embedding_norms[last];
    embedding_row.find(embedding_entity_ids[i])->second = i;
  }
  embedding_entity_ids.pop_back();
  embedding_norms.pop_back();
  all_embeddings.resize(last * dim);
}

// Puts a filled node into the name index, its bucket and, where it fits, the embedding matrix. The
// caller must make sure the id is not in use and, once the graph is shared, hold the lock
// exclusively.
void QZ_KnowledgeGraph::link_entity(EntityNode* n) {
  // Goes first because it may run out of memory. If it throws, the table and the count are
  // unchanged and the caller still owns the node.
  name_index.emplace(n->e.name, &n->e);
  const size_t slot = qz::kg::hash_uint64(n->e.entity_id, entity_buckets.size());
  // New nodes go to the head of the chain, so within a slot the latest one linked is found first.
  n->next = entity_buckets[slot];
  entity_buckets[slot] = n;
  ++entity_count;
  // A vector of another length stays on the entity but gets no row, since rows have a fixed width.
  if (n->e.embedding && n->e.dimension == config.embedding_dimension)
    embedding_add(n->e.entity_id, n->e.embedding);
}

// Takes over the node. The caller must rule out a duplicate relation_id, because the bucket chain
// is not searched here.
void QZ_KnowledgeGraph::link_relation(RelationNode* n) {
  const QZ_KGRelation& r = n->r;
  const size_t slot = qz::kg::hash_uint64(r.relation_id, relation_buckets.size());
  n->next = relation_buckets[slot];
  relation_buckets[slot] = n;
  ++relation_count;
  // An index that cannot grow only misses this id; the relation stays added.
  const uint64_t ph = qz::kg::hash_string(r.predicate);
  // Each index is guarded separately, so a failure in one still lets the others record the id.
  // index_remove later tolerates the gap.
  qz::guarded_void([&] { qz::kg::index_append(subject_index, r.subject_id, r.relation_id); });
  qz::guarded_void([&] { qz::kg::index_append(object_index, r.object_id, r.relation_id); });
  qz::guarded_void([&] { qz::kg::index_append(predicate_index, ph, r.relation_id); });
}

// The caller holds the lock exclusively. Returns the new id, or 0 when the graph is full, the ids
// are used up or memory for the node or its strings runs out; 0 is therefore not a usable id.
uint64_t QZ_KnowledgeGraph::add_entity_locked(const char* name, const char* type,
                                              const float* embedding, size_t dimension) {
  // The counter stops at kIdsSpent, where adding is refused, so it cannot run on into ids already
  // given out.
  if (entity_count >= config.max_entities || next_entity_id == qz::kg::kIdsSpent) return 0;
  // The id is taken before the allocations. If one of them fails the id is skipped, which leaves a
  // gap but no reuse.
  const uint64_t id = next_entity_id++;
  auto* n = new (std::nothrow) EntityNode;
  if (!n) return 0;
  n->e.entity_id = id;
  n->e.name = strdup(name);
  n->e.type = strdup(type);
  if (!n->e.name || !n->e.type) {
    qz::kg::free_entity(n);
    return 0;
  }
  n->e.confidence = 1.0f;
  n->e.created_at = qz::wall_seconds_now();
  // An embedding is optional: if it is unusable or cannot be allocated, the entity is added
  // without one. The length need not match the graph's dimension here; link_entity decides whether
  // it gets a row. The last test keeps the byte count from wrapping.
  if (embedding && dimension != 0 && config.embedding_dimension != 0 &&
      dimension <= SIZE_MAX / sizeof(float)) {
    n->e.embedding = static_cast<float*>(std::malloc(dimension * sizeof(float)));
    if (n->e.embedding) {
      std::memcpy(n->e.embedding, embedding, dimension * sizeof(float));
      n->e.dimension = dimension;
    }
  }
  try {
    // unused
    link_entity(n);
  } catch (...) {
    qz::kg::free_entity(n);
    throw;
  }
  return id;
}

// Same-name entities come from name_index in no order to rely on, so the winner is chosen by its
// place in the table. The result is the first match a scan over the buckets would meet.
const QZ_KGEntity* QZ_KnowledgeGraph::find_by_name_and_type(const char* name,
                                                            const char* type) const {
  // Table order: the lowest slot, then the nearest the head of its chain.
  const QZ_KGEntity* best = nullptr;
  // Larger than any slot, so the first match is taken. With no match tied stays false and null is
  // returned before best_slot could serve as an index.
  size_t best_slot = SIZE_MAX;
  bool tied = false;
  auto [from, to] = name_index.equal_range(name);
  for (auto it = from; it != to; ++it) {
    const QZ_KGEntity* e = it->second;
    if (std::strcmp(e->type, type) != 0) continue;
    const size_t slot = qz::kg::hash_uint64(e->entity_id, entity_buckets.size());
    // For matches in slots 9, 4 and 4, best moves to slot 4 and the third one sets tied. A match
    // in a lower slot clears the flag again, as the earlier tie no longer matters.
    if (slot < best_slot) {
      best = e;
      best_slot = slot;
      tied = false;
    } else if (slot == best_slot) {
      tied = true;
    }
  }
  if (!tied) return best;
  // Two matches in one slot cannot be ranked from the nodes alone, so the chain is walked to find
  // the one nearer its head.
  for (const EntityNode* n = entity_buckets[best_slot]; n; n = n->next)
    if (std::strcmp(n->e.name, name) == 0 && std::strcmp(n->e.type, type) == 0) return &n->e;
  return best;
}

// link points at the pointer that leads to the node, so the head of a chain and a later node are
// unlinked the same way. Returns -1 for an unknown id. Callers hold the lock exclusively.
int QZ_KnowledgeGraph::remove_relation_internal(uint64_t id) {
  RelationNode** link = &relation_buckets[qz::kg::hash_uint64(id, relation_buckets.size())];
  while (*link && (*link)->r.relation_id != id) link = &(*link)->next;
  if (!*link) return -1;
  RelationNode* n = *link;
  // The indexes are cleaned while the node still exists, as its subject, object and predicate are
  // the keys to look under.
  const uint64_t ph = qz::kg::hash_string(n->r.predicate);
  qz::kg::index_remove(subject_index, n->r.subject_id, id);
  qz::kg::index_remove(object_index, n->r.object_id, id);
  qz::kg::index_remove(predicate_index, ph, id);
  *link = n->next;
  qz::kg::free_relation(n);
  --relation_count;
  return 0;
}

// Returns a copy of the ids, so the caller may remove relations while going through it.
std::vector<uint64_t> QZ_KnowledgeGraph::collect_relations_for_entity(uint64_t id) const {
  std::vector<uint64_t> out;
  if (const IndexEntry* s = index_entry(subject_index, id)) out = s->list;
  if (const IndexEntry* o = index_entry(object_index, id)) {
    // A relation from an entity to itself is in both lists and must appear once. Subject ids 1, 2
    // and object ids 2, 5 give 1, 2, 5. Just the part taken from the subject list is searched, so
    // the cost grows with the product of the two lengths.
    const size_t from_subject = out.size();
    for (uint64_t r : o->list)
      if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from_subject), r) ==
          out.begin() + static_cast<std::ptrdiff_t>(from_subject))
        out.push_back(r);
  }
  return out;
}

// Removes the entity together with the relations that start or end at it. The loop runs over the
// collected copy because remove_relation_internal edits the very lists the ids came from. The
// caller holds the lock exclusively.
int QZ_KnowledgeGraph::remove_entity_locked(uint64_t id) {
  for (uint64_t r : collect_relations_for_entity(id)) remove_relation_internal(r);
  embedding_remove(id);
  EntityNode** link = &entity_buckets[qz::kg::hash_uint64(id, entity_buckets.size())];
  while (*link && (*link)->e.entity_id != id) link = &(*link)->next;
  if (!*link) return -1;
  EntityNode* n = *link;
  *link = n->next;
  // Several entities may share the name, so the entry is recognised by the node's address. This
  // has to happen before free_entity releases the name, and the loop must stop after the erase,
  // which invalidates the iterator.
  for (auto [it, to] = name_index.equal_range(n->e.name); it != to; ++it) {
    if (it->second == &n->e) {
      name_index.erase(it);
      break;
    }
  }
  qz::kg::free_entity(n);
  --entity_count;
  return 0;
}

extern "C" {

// These values apply when kg_create gets no config. The bucket counts also replace zeros in the
// constructor, and kg_load starts from this set because its format does not store bucket counts or
// max_entities.
void kg_config_init(QZ_KGConfig* config) {
  if (!config) return;
  config->entity_bucket_count = 4096;
  config->relation_bucket_count = 8192;
  config->embedding_dimension = 128;
  config->similarity_threshold = 0.7f;
  config->link_prediction_threshold = 0.8f;
  config->max_entities = 1000000;
}

// A given config replaces the defaults as a whole, so callers who want to change one field should
// start from kg_config_init. Just the zero bucket counts are filled in later.
QZ_KnowledgeGraph* kg_create(const QZ_KGConfig* config) {
  return qz::guarded<QZ_KnowledgeGraph*>(nullptr, [&] {
    QZ_KGConfig c;
    kg_config_init(&c);
    if (config) c = *config;
    return new QZ_KnowledgeGraph(c);
  });
}

// No lock is taken, so other calls on the graph must have ended. Null is ignored by delete.
void kg_destroy(QZ_KnowledgeGraph* kg) { delete kg; }

uint64_t kg_add_entity(QZ_KnowledgeGraph* kg, const char* name, const char* type,
                       const float* embedding, size_t dimension) {
  if (!kg || !name || !type) return 0;
  return qz::guarded<uint64_t>(0, [&] {
    std::unique_lock lock(kg->rwlock);
    return kg->add_entity_locked(name, type, embedding, dimension);
  });
}

int kg_remove_entity(QZ_KnowledgeGraph* kg, uint64_t entity_id) {
  if (!kg) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(kg->rwlock);
    return kg->remove_entity_locked(entity_id);
  });
}

// The lock ends with this call, but the pointer leads into the graph. It stays valid until the
// entity is removed or the graph destroyed, so callers must keep such changes away while they use
// it.
const QZ_KGEntity* kg_get_entity(const QZ_KnowledgeGraph* kg, uint64_t entity_id) {
  if (!kg) return nullptr;
  std::shared_lock lock(kg->rwlock);
  return kg->find_entity(entity_id);
}

int kg_set_entity_prop(QZ_KnowledgeGraph* kg, uint64_t entity_id, const char* key,
                       const char* value) {
  if (!kg || !key || !value) return -1;
  std::unique_lock lock(kg->rwlock);
  QZ_KGEntity* e = kg->find_entity(entity_id);
  return e ? qz::set_prop_value(&e->properties, &e->prop_count, key, value) : -1;
}

// Null stands for bad arguments and for an unknown entity. A non-null result belongs to the graph
// and must not be freed by the caller.
const char* kg_get_entity_prop(const QZ_KnowledgeGraph* kg, uint64_t entity_id, const char* key) {
  if (!kg || !key) return nullptr;
  std::shared_lock lock(kg->rwlock);
  const QZ_KGEntity* e = kg->find_entity(entity_id);
  if (!e) return nullptr;
  return qz::find_prop_value(e->properties, key);
}

}  // extern "C"

namespace {

// Scans the whole table, for names too, so the results come in bucket order and the cost grows
// with the number of entities. Returns -1 for bad arguments and 0 for no match.
int find_entities(const QZ_KnowledgeGraph* kg, const char* text, uint64_t* out, size_t max_count,
                  bool by_type) {
  if (!kg || !text || !out || max_count == 0) return -1;
  std::shared_lock lock(kg->rwlock);
  size_t n = 0;
  for (const EntityNode* head : kg->entity_buckets) {
    for (const EntityNode* e = head; e; e = e->next) {
      if (std::strcmp(by_type ? e->e.type : e->e.name, text) != 0) continue;
      out[n++] = e->e.entity_id;
      // Stops when the caller's array is full, or at INT32_MAX so that the count fits the int
      // result.
      if (n == max_count || n == static_cast<size_t>(INT32_MAX)) return static_cast<int>(n);
    }
  }
  return static_cast<int>(n);
}

}  // namespace

extern "C" {

int kg_find_entities_by_type(const QZ_KnowledgeGraph* kg, const char* type, uint64_t* out_ids,
                             size_t max_count) {
  return find_entities(kg, type, out_ids, max_count, true);
}

int kg_find_entities_by_name(const QZ_KnowledgeGraph* kg, const char* name, uint64_t* out_ids,
                             size_t max_count) {
  return find_entities(kg, name, out_ids, max_count, false);
}

// Returns the new relation's id, or 0 on failure. Existing relations are not compared, so adding
// the same triple twice gives two relations with different ids.
uint64_t kg_add_relation(QZ_KnowledgeGraph* kg, uint64_t subject, const char* predicate,
                         uint64_t object, float weight) {
  if (!kg || !predicate) return 0;
  return qz::guarded<uint64_t>(0, [&]() -> uint64_t {
    std::unique_lock lock(kg->rwlock);
    // Both ends must exist, and the lock is held until the relation is linked, so neither can be
    // removed in between. Subject and object may be the same entity.
    if (!kg->find_entity(subject) || !kg->find_entity(object)) return 0;
    if (kg->next_relation_id == qz::kg::kIdsSpent) return 0;
    const uint64_t id = kg->next_relation_id++;
    auto* n = new (std::nothrow) RelationNode;
    if (!n) return 0;
    n->r.relation_id = id;
    n->r.subject_id = subject;
    n->r.object_id = object;
    n->r.predicate = strdup(predicate);
    // The predicate is the only separate allocation so far, so deleting the node is enough.
    if (!n->r.predicate) {
      delete n;
      return 0;
    }
    n->r.weight = weight;
    n->r.created_at = qz::wall_seconds_now();
    kg->link_relation(n);
    return id;
  });
}

int kg_remove_relation(QZ_KnowledgeGraph* kg, uint64_t relation_id) {
  if (!kg) return -1;
  std::unique_lock lock(kg->rwlock);
  return kg->remove_relation_internal(relation_id);
}

// As with kg_get_entity, the pointer outlives the lock and is valid until the relation is removed.
const QZ_KGRelation* kg_get_relation(const QZ_KnowledgeGraph* kg, uint64_t relation_id) {
  if (!kg) return nullptr;
  std::shared_lock lock(kg->rwlock);
  return kg->find_relation(relation_id);
}

int kg_set_relation_prop(QZ_KnowledgeGraph* kg, uint64_t relation_id, const char* key,
                         const char* value) {
  if (!kg || !key || !value) return -1;
  std::unique_lock lock(kg->rwlock);
  QZ_KGRelation* r = kg->find_relation(relation_id);
  // Relations have no counter to keep up to date here, so null is passed where entities pass their
  // prop_count.
  return r ? qz::set_prop_value(&r->properties, nullptr, key, value) : -1;
}

}  // extern "C"

namespace {

constexpr qz::FileHeader kKnowledgeGraphHeader{qz::Magic("QZKG"), 1};
// Least bytes of an entity record (id, two empty strings, flag, confidence, time, count) and
// of a relation record (three ids, empty predicate, weight, time, count).
constexpr size_t kMinEntityBytes = 8 + 4 + 4 + 1 + 4 + 8 + 4;
// Comes to 44 bytes. Both minimums must follow the record layout in kg_save: a value that is too
// large would turn away valid files.
constexpr size_t kMinRelationBytes = 8 + 8 + 8 + 4 + 4 + 8 + 4;
// A pair of empty strings still takes two 4-byte lengths.
constexpr size_t kKgMinPropBytes = 8;

// Reads `count` pairs into a list in file order.
bool read_kg_props(qz::Reader& r, uint32_t count, QZ_KGProp** head) {
  if (!r.count(count, kKgMinPropBytes)) return false;
  // tail points at the link to fill next, so pairs are appended without walking the list and keep
  // their order.
  QZ_KGProp** tail = head;
  std::string k, v;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.string(k) || !r.string(v)) return false;
    auto* n = static_cast<QZ_KGProp*>(std::calloc(1, sizeof(QZ_KGProp)));
    if (!n) throw std::bad_alloc();
    *tail = n;
    // The node is already in the list before its strings are copied, so if a copy throws, the
    // owner of the list frees the node too. calloc left its unset fields null.
    tail = &n->next;
    n->key = qz::dup_cstr(k.c_str());
    n->value = qz::dup_cstr(v.c_str());
  }
  return true;
}

// Frees a node that has not been linked when reading fails.
struct EntityGuard {
  EntityNode* n;
  ~EntityGuard() {
    if (n) qz::kg::free_entity(n);
  }
};
// The relation loader clears n before link_relation, which handles its own allocation failures and
// takes the node over. The entity loader clears it after link_entity, which can throw and leave
// the node unlinked.
struct RelationGuard {
  RelationNode* n;
  ~RelationGuard() {
    if (n) qz::kg::free_relation(n);
  }
};

// Reads in the order kg_save writes: header, settings, counts and counters, then entities and
// relations. The graph is built in a local pointer, so out is set on success only. Failed reads
// return false and failed allocations throw.
bool load_kg_from(qz::Reader& r, std::unique_ptr<QZ_KnowledgeGraph>& out) {
  uint32_t dim;
  QZ_KGConfig c;
  kg_config_init(&c);
  uint64_t entities, relations, next_entity, next_relation;
  if (!kKnowledgeGraphHeader.read(r)) return false;
  if (!r.u32(dim) || !r.f32(c.similarity_threshold) || !r.f32(c.link_prediction_threshold))
    return false;
  if (!r.u64(entities) || !r.u64(relations) || !r.u64(next_entity) || !r.u64(next_relation))
    return false;
  // The counts come from the file, so they are checked against the least record sizes before the
  // loops use them.
  if (!r.count(entities, kMinEntityBytes) || !r.count(relations, kMinRelationBytes)) return false;
  c.embedding_dimension = dim;
  auto kg = std::make_unique<QZ_KnowledgeGraph>(c);
  uint64_t max_entity = 0, max_relation = 0;
  std::string s1, s2;
  for (uint64_t i = 0; i < entities; ++i) {
    EntityGuard g{new EntityNode};
    QZ_KGEntity& e = g.n->e;
    uint8_t flag;
    uint32_t props;
    if (!r.u64(e.entity_id) || !r.string(s1) || !r.string(s2) || !r.u8(flag)) return false;
    e.name = qz::dup_cstr(s1.c_str());
    e.type = qz::dup_cstr(s2.c_str());
    // A set flag with dimension 0 is followed by no floats, so nothing is read for it.
    if (flag != 0 && dim != 0) {
      // Checked before the allocation, so that dim is not turned into a buffer size unexamined.
      if (!r.count(dim, sizeof(float))) return false;
      e.embedding = static_cast<float*>(std::malloc(size_t{dim} * sizeof(float)));
      if (!e.embedding) throw std::bad_alloc();
      if (!r.floats(e.embedding, dim)) return false;
      e.dimension = dim;
    }
    if (!r.f32(e.confidence) || !r.u64(e.created_at) || !r.u32(props)) return false;
    if (!read_kg_props(r, props, &e.properties)) return false;
    e.prop_count = props;
    // Id 0 is what the add functions return on failure, so no record may carry it. A repeated id
    // is refused because lookups stop at the first match in a chain.
    if (e.entity_id == 0 || kg->find_entity(e.entity_id)) return false;
    max_entity = std::max(max_entity, e.entity_id);
    kg->link_entity(g.n);  // links nothing when it throws: the guard frees the node
    g.n = nullptr;
  }
  for (uint64_t i = 0; i < relations; ++i) {
    RelationGuard g{new RelationNode};
    QZ_KGRelation& rel = g.n->r;
    uint32_t props;
    if (!r.u64(rel.relation_id) || !r.u64(rel.subject_id) || !r.u64(rel.object_id) || !r.string(s1))
      return false;
    rel.predicate = qz::dup_cstr(s1.c_str());
    if (!r.f32(rel.weight) || !r.u64(rel.created_at) || !r.u32(props)) return false;
    if (!read_kg_props(r, props, &rel.properties)) return false;
    // The same two rules as for entity ids; link_relation itself does not look for duplicates.
    if (rel.relation_id == 0 || kg->find_relation(rel.relation_id)) return false;
    max_relation = std::max(max_relation, rel.relation_id);
    RelationNode* n = g.n;
    g.n = nullptr;
    kg->link_relation(n);
  }
  // Ids are never reused, even when the header's counters lag behind the records: a counter
  // starts above every id held, or spent when the largest id is held.
  const auto above = [](uint64_t max_id) {
    return max_id == qz::kg::kIdsSpent ? qz::kg::kIdsSpent : max_id + 1;
  };
  // With a stored counter of 5 and 9 as the largest id, the counter becomes 10. Without entities
  // the maximum is 0, so it is at least 1 and id 0 is not given out.
  kg->next_entity_id = std::max(next_entity, above(max_entity));
  kg->next_relation_id = std::max(next_relation, above(max_relation));
  out = std::move(kg);
  return true;
}

}  // namespace

extern "C" {

// The shared lock is held for the whole write: other readers go on, while changes wait, so the
// counts written first agree with the records after them.
int kg_save(const QZ_KnowledgeGraph* kg, const char* path) {
  if (!kg || !path) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(kg->rwlock);
    qz::AtomicFile file(path);
    if (!file.file()) return -1;
    qz::Writer w(file.file());
    const uint32_t dim = static_cast<uint32_t>(kg->config.embedding_dimension);
    kKnowledgeGraphHeader.write(w);
    w.u32(dim);
    w.f32(kg->config.similarity_threshold);
    w.f32(kg->config.link_prediction_threshold);
    w.u64(kg->entity_count);
    w.u64(kg->relation_count);
    w.u64(kg->next_entity_id);
    w.u64(kg->next_relation_id);
    for (const EntityNode* head : kg->entity_buckets) {
      for (const EntityNode* n = head; n; n = n->next) {
        const QZ_KGEntity& e = n->e;
        w.u64(e.entity_id);
        w.string(e.name);
        w.string(e.type);
        // The record has no length of its own for the vector, so just one with the graph's
        // dimension can be written. An entity with a vector of another length is saved with flag 0
        // and loads without it.
        const bool has = e.embedding && dim != 0 && e.dimension == kg->config.embedding_dimension;
        w.u8(has ? 1 : 0);
        if (has) w.floats(e.embedding, dim);
        w.f32(e.confidence);
        w.u64(e.created_at);
        qz::write_pairs(w, e.properties);
      }
    }
    for (const RelationNode* head : kg->relation_buckets) {
      for (const RelationNode* n = head; n; n = n->next) {
        const QZ_KGRelation& rel = n->r;
        w.u64(rel.relation_id);
        w.u64(rel.subject_id);
        w.u64(rel.object_id);
        w.string(rel.predicate);
        w.f32(rel.weight);
        w.u64(rel.created_at);
        qz::write_pairs(w, rel.properties);
      }
    }
    // A failed write skips the commit, and either failure is reported as -1.
    return w.ok() && file.commit() ? 0 : -1;
  });
}

// Returns a new graph that the caller releases with kg_destroy, or null if the file cannot be
// opened or read in full.
QZ_KnowledgeGraph* kg_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_KnowledgeGraph*>(nullptr, [&]() -> QZ_KnowledgeGraph* {
    FILE* f = qz::open_stream(path, "rb");
    if (!f) return nullptr;
    qz::FilePtr closer(f);
    qz::Reader r(f);
    std::unique_ptr<QZ_KnowledgeGraph> kg;
    if (!load_kg_from(r, kg)) return nullptr;
    return kg.release();
  });
}

}  // extern "C"
