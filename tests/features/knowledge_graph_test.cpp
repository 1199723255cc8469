// Knowledge graph store: id counters, limits, the three relation indexes against a brute-force
// model, the embedding matrix, properties, the file's round trip and its hostile-input loads.
#include "features/knowledge_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "features/knowledge_graph_internal.hpp"
#include "features/knowledge_graph_test_util.hpp"
#include "storage/database_file_util.hpp"

namespace knowledge_graph_test {

namespace {

using qz_test::TempDir;

using qz_test::Kg;

// These tests drive the store through its C calls and then read its internals directly: bucket
// chains, index lists, matrix rows and id counters. Order-free checks go through sorted and
// index_list, which turn lists into ascending ids. The file tests save a small graph, patch or cut
// the saved bytes with read_bytes and write_bytes, and load the result. A damaged file may be
// refused, but whatever does load has to pass expect_sound. The byte offsets used there rest on a
// 52-byte header followed by the entity records and then the relation records.
QZ_KGConfig config(size_t dim, size_t entity_buckets = 0, size_t relation_buckets = 0) {
  return qz_test::kg_config(dim, entity_buckets, relation_buckets);
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A key with no entry gives an empty list, so an id or predicate without relations compares equal
// to the model's empty vector whether its entry is absent or merely drained.
std::vector<uint64_t> index_list(const QZ_KnowledgeGraph* g,
                                 const std::vector<qz::kg::IndexEntry*>& index, uint64_t key) {
  const qz::kg::IndexEntry* e = g->index_entry(index, key);
  return e ? sorted(e->list) : std::vector<uint64_t>{};
}

// A file that cannot be opened gives the same empty vector as an empty file.
std::vector<char> read_bytes(const std::string& path) {
  std::vector<char> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

// Writes only the first n bytes of b, so n must not exceed b.size(). The ASSERT macros need a void
// function and return from this helper alone; the calling test runs on with a failure recorded.
void write_bytes(const std::string& path, const std::vector<char>& b, size_t n) {
  // Mode "wb" empties the old file first, so a short write leaves no tail from the case before it.
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (n) {
    ASSERT_EQ(std::fwrite(b.data(), 1, n, f), n);
  }
  std::fclose(f);
}

// Whatever a damaged file loads as must be a sound graph: ids unique, counts matching the
// tables, matrix rows naming entities with embeddings.
void expect_sound(const QZ_KnowledgeGraph* g) {
  // Collected over all chains, so an id repeated in two different buckets is caught as well as one
  // repeated within a chain.
  std::set<uint64_t> ids;
  size_t n = 0;
  for (const qz::kg::EntityNode* head : g->entity_buckets)
    for (const qz::kg::EntityNode* e = head; e; e = e->next, ++n) {
      EXPECT_TRUE(ids.insert(e->e.entity_id).second);
      // A spent counter may sit on the largest id, which is then held.
      EXPECT_TRUE(e->e.entity_id < g->next_entity_id || g->next_entity_id == qz::kg::kIdsSpent);
    }
  // The walk counts nodes itself; a node linked but not counted, or counted but not linked, shows
  // up here.
  EXPECT_EQ(n, g->entity_count);
  std::set<uint64_t> rids;
  n = 0;
  for (const qz::kg::RelationNode* head : g->relation_buckets)
    for (const qz::kg::RelationNode* r = head; r; r = r->next, ++n) {
      EXPECT_TRUE(rids.insert(r->r.relation_id).second);
      EXPECT_TRUE(r->r.relation_id < g->next_relation_id ||
                  g->next_relation_id == qz::kg::kIdsSpent);
    }
  EXPECT_EQ(n, g->relation_count);
  // Checked one way only: each matrix row needs a held entity, while an entity need not have a
  // row.
  for (uint64_t id : g->embedding_entity_ids) EXPECT_TRUE(ids.count(id));
}

TEST(KnowledgeGraph, IdsLimitsAndRefusals) {
  QZ_KGConfig c = config(0);
  // The limit applies to entities held at one time, not to ids handed out: below, ids reach 4
  // while three entities are held.
  c.max_entities = 3;
  Kg g(kg_create(&c));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->entity_buckets.size(), 4096u);  // zero counts take the defaults
  EXPECT_EQ(g->relation_buckets.size(), 8192u);
  EXPECT_EQ(kg_add_entity(g.get(), "a", "t", nullptr, 0), 1u);
  EXPECT_EQ(kg_add_entity(g.get(), "b", "t", nullptr, 0), 2u);
  EXPECT_EQ(kg_remove_entity(g.get(), 2), 0);
  EXPECT_EQ(kg_remove_entity(g.get(), 2), -1);
  // Removing entity 2 frees a place but not its id, so the next add gets 3.
  EXPECT_EQ(kg_add_entity(g.get(), "c", "t", nullptr, 0), 3u);
  // Entities 1, 3 and 4 are now held, which reaches the limit of 3 and makes the next add return
  // 0.
  EXPECT_EQ(kg_add_entity(g.get(), "d", "t", nullptr, 0), 4u);
  EXPECT_EQ(kg_add_entity(g.get(), "e", "t", nullptr, 0), 0u);  // full
  EXPECT_EQ(g->entity_count, 3u);

  EXPECT_EQ(kg_add_relation(g.get(), 1, "p", 99, 1.0f), 0u);  // unknown object uses no id
  EXPECT_EQ(kg_add_relation(g.get(), 99, "p", 1, 1.0f), 0u);
  // Gets id 1 although two adds came before it: a refused relation must leave the counter alone.
  EXPECT_EQ(kg_add_relation(g.get(), 1, "p", 3, 0.5f), 1u);
  // Both ends may be the same entity.
  EXPECT_EQ(kg_add_relation(g.get(), 1, "p", 1, 0.5f), 2u);

  EXPECT_EQ(kg_add_entity(nullptr, "a", "t", nullptr, 0), 0u);
  EXPECT_EQ(kg_add_entity(g.get(), nullptr, "t", nullptr, 0), 0u);
  EXPECT_EQ(kg_add_entity(g.get(), "a", nullptr, nullptr, 0), 0u);
  EXPECT_EQ(kg_add_relation(g.get(), 1, nullptr, 3, 0), 0u);
  uint64_t out[4];
  // Zero capacity is an error, not an empty result.
  EXPECT_EQ(kg_find_entities_by_type(g.get(), "t", out, 0), -1);
  EXPECT_EQ(kg_find_entities_by_type(g.get(), nullptr, out, 4), -1);
  EXPECT_EQ(kg_find_entities_by_name(g.get(), "a", nullptr, 4), -1);
  // Three entities have type "t", but the result is capped at the capacity of 2, so a caller
  // cannot tell from it that more exist.
  EXPECT_EQ(kg_find_entities_by_type(g.get(), "t", out, 2), 2);
  EXPECT_EQ(kg_set_entity_prop(g.get(), 42, "k", "v"), -1);
  EXPECT_EQ(kg_set_entity_prop(g.get(), 1, nullptr, "v"), -1);
  EXPECT_EQ(kg_set_relation_prop(g.get(), 42, "k", "v"), -1);
  // Id 0 is what a failed add returns, so it must never name an entity.
  EXPECT_EQ(kg_get_entity(g.get(), 0), nullptr);
  EXPECT_EQ(kg_get_relation(g.get(), 42), nullptr);
  EXPECT_EQ(kg_remove_relation(g.get(), 42), -1);
  EXPECT_EQ(kg_remove_relation(nullptr, 1), -1);
  EXPECT_EQ(kg_save(nullptr, "/tmp/x"), -1);
  EXPECT_EQ(kg_save(g.get(), nullptr), -1);
  EXPECT_EQ(kg_load(nullptr), nullptr);
  EXPECT_EQ(kg_load("/nonexistent/dir/file"), nullptr);
  // These two calls have no result to check; they pass by returning at all with a null argument.
  kg_config_init(nullptr);
  kg_destroy(nullptr);
}

TEST(KnowledgeGraph, PropertiesReplaceAndPrepend) {
  Kg g(kg_create(nullptr));
  const uint64_t e = kg_add_entity(g.get(), "a", "t", nullptr, 0);
  const uint64_t e2 = kg_add_entity(g.get(), "b", "t", nullptr, 0);
  const uint64_t r = kg_add_relation(g.get(), e, "knows", e2, 2.5f);
  EXPECT_EQ(kg_set_entity_prop(g.get(), e, "k1", "v1"), 0);
  EXPECT_EQ(kg_set_entity_prop(g.get(), e, "k2", "v2"), 0);
  // Replaces the value in place: the count stays 2 and k1 keeps its position behind k2.
  EXPECT_EQ(kg_set_entity_prop(g.get(), e, "k1", "v3"), 0);
  const QZ_KGEntity* ent = kg_get_entity(g.get(), e);
  EXPECT_EQ(ent->prop_count, 2u);
  EXPECT_STREQ(ent->properties->key, "k2");  // new keys at the head
  EXPECT_STREQ(kg_get_entity_prop(g.get(), e, "k1"), "v3");
  EXPECT_EQ(kg_get_entity_prop(g.get(), e, "zz"), nullptr);
  EXPECT_FLOAT_EQ(ent->confidence, 1.0f);
  EXPECT_EQ(kg_set_relation_prop(g.get(), r, "since", "2001"), 0);
  EXPECT_EQ(kg_set_relation_prop(g.get(), r, "since", "2002"), 0);
  const QZ_KGRelation* rel = kg_get_relation(g.get(), r);
  EXPECT_STREQ(rel->properties->value, "2002");
  // A null next shows that the second set replaced "2001" and did not put another node in front of
  // it.
  EXPECT_EQ(rel->properties->next, nullptr);
  EXPECT_FLOAT_EQ(rel->weight, 2.5f);
}

// Random adds and removals; the three indexes and the tables must equal a brute-force model.
TEST(KnowledgeGraph, IndexesMatchModel) {
  Kg g(kg_create(nullptr));
  // A fixed seed repeats the same 3000 steps on each run, so a failing step can be reproduced.
  std::mt19937_64 rng(7);
  std::set<uint64_t> entities;
  struct Rel {
    uint64_t s, o;
    std::string p;
  };
  std::map<uint64_t, Rel> rels;
  const char* preds[] = {"a", "b", "c", "likes"};
  for (int step = 0; step < 3000; ++step) {
    // Values 0 to 2 add an entity, 3 to 7 add a relation, 8 removes a relation and 9 removes an
    // entity. An 8 with no relations left falls through to removing an entity.
    const int op = static_cast<int>(rng() % 10);
    // Fewer than two entities forces an add, which also keeps the modulo by entities.size() in the
    // later branches from dividing by zero.
    if (op < 3 || entities.size() < 2) {
      const uint64_t id = kg_add_entity(g.get(), "n", "t", nullptr, 0);
      ASSERT_NE(id, 0u);
      entities.insert(id);
    } else if (op < 8) {
      auto pick = [&] {
        auto it = entities.begin();
        std::advance(it, static_cast<long>(rng() % entities.size()));
        return *it;
      };
      // Roughly one relation in five is made a self-loop on purpose; with many entities, two
      // random picks would seldom meet.
      const uint64_t s = pick(), o = rng() % 5 == 0 ? s : pick();
      const char* p = preds[rng() % 4];
      const uint64_t id = kg_add_relation(g.get(), s, p, o, 1.0f);
      ASSERT_NE(id, 0u);
      rels[id] = {s, o, p};
    } else if (op == 8 && !rels.empty()) {
      auto it = rels.begin();
      std::advance(it, static_cast<long>(rng() % rels.size()));
      ASSERT_EQ(kg_remove_relation(g.get(), it->first), 0);
      rels.erase(it);
    } else {
      auto it = entities.begin();
      std::advance(it, static_cast<long>(rng() % entities.size()));
      // Copied out because erasing the iterator below would leave nothing to compare the relations
      // with.
      const uint64_t victim = *it;
      ASSERT_EQ(kg_remove_entity(g.get(), victim), 0);
      entities.erase(it);
      // Mirrors the cascade expected from the store: removing an entity also removes each relation
      // that has it at either end. The iterator moves on through erase or std::next, since an
      // erased one cannot be advanced.
      for (auto r = rels.begin(); r != rels.end();)
        r = (r->second.s == victim || r->second.o == victim) ? rels.erase(r) : std::next(r);
    }
  }
  EXPECT_EQ(g->entity_count, entities.size());
  EXPECT_EQ(g->relation_count, rels.size());
  // Walks each id ever handed out, removed ones included; their lists must have become empty.
  for (uint64_t e = 1; e < g->next_entity_id; ++e) {
    // The map iterates by ascending id, so these three come out sorted and can be compared with
    // sorted lists directly.
    std::vector<uint64_t> subj, obj, all;
    for (const auto& [id, r] : rels) {
      if (r.s == e) subj.push_back(id);
      if (r.o == e) obj.push_back(id);
      // A self-loop goes into both subj and obj but only once into all, so the collected list must
      // drop the duplicate that joining the two indexes would give.
      if (r.s == e || r.o == e) all.push_back(id);
    }
    EXPECT_EQ(index_list(g.get(), g->subject_index, e), subj);
    EXPECT_EQ(index_list(g.get(), g->object_index, e), obj);
    EXPECT_EQ(sorted(g->collect_relations_for_entity(e)), all);  // a self-loop once
  }
  for (const char* p : preds) {
    std::vector<uint64_t> want;
    for (const auto& [id, r] : rels)
      if (r.p == p) want.push_back(id);
    // The predicate index is keyed by the string's hash alone, so this comparison relies on the
    // four names hashing to different keys.
    EXPECT_EQ(index_list(g.get(), g->predicate_index, qz::kg::hash_string(p)), want);
  }
  // The indexes hold only ids; this confirms that the records behind them still carry the right
  // ends and predicate.
  for (const auto& [id, r] : rels) {
    const QZ_KGRelation* rel = kg_get_relation(g.get(), id);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->subject_id, r.s);
    EXPECT_STREQ(rel->predicate, r.p.c_str());
  }
}

TEST(KnowledgeGraph, EmbeddingMatrix) {
  QZ_KGConfig c = config(4);
  Kg g(kg_create(&c));
  const float v[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  uint64_t id[3];
  for (int i = 0; i < 3; ++i) id[i] = kg_add_entity(g.get(), "e", "t", v[i], 4);
  // Two floats against a configured dimension of 4.
  const float small[2] = {5, 6};
  const uint64_t odd = kg_add_entity(g.get(), "odd", "t", small, 2);
  ASSERT_EQ(g->embedding_count(), 3u);
  const QZ_KGEntity* e = kg_get_entity(g.get(), odd);
  ASSERT_EQ(e->dimension, 2u);  // kept by the entity, out of the matrix
  EXPECT_EQ(e->embedding[1], 6.0f);
  ASSERT_EQ(kg_remove_entity(g.get(), id[0]), 0);  // row 2 moves into row 0
  ASSERT_EQ(g->embedding_count(), 2u);
  EXPECT_EQ(g->embedding_entity_ids[0], id[2]);
  // Row 0, column 2 of the flat array. The row now holds v[2], whose 1 is in column 2; the removed
  // v[0] had its 1 in column 0.
  EXPECT_EQ(g->all_embeddings[2], 1.0f);
  // The row that was neither removed nor last must stay where it was.
  EXPECT_EQ(g->embedding_entity_ids[1], id[1]);

  QZ_KGConfig off = config(0);
  Kg none(kg_create(&off));
  const uint64_t n = kg_add_entity(none.get(), "e", "t", v[0], 4);
  // With dimension 0 the vector is dropped altogether, unlike the mismatched one above, which its
  // entity keeps.
  EXPECT_EQ(kg_get_entity(none.get(), n)->embedding, nullptr);
  EXPECT_EQ(none->embedding_count(), 0u);
}

// Few buckets so that chains hold several records and their reversal on load shows.
Kg sample_graph() {
  QZ_KGConfig c = config(128, 2, 3);
  c.similarity_threshold = 0.6f;
  c.link_prediction_threshold = 0.9f;
  Kg g(kg_create(&c));
  // The second vector has half the configured dimension, so it stays out of the matrix and the
  // file.
  std::vector<float> v(128), w(64, 2.0f);
  // Each float differs from its neighbours, so shifted or swapped values show. Multiples of 0.5
  // are exact in binary.
  for (size_t i = 0; i < 128; ++i) v[i] = static_cast<float>(i) * 0.5f;
  for (int i = 0; i < 6; ++i)
    kg_add_entity(g.get(), ("e" + std::to_string(i)).c_str(), "person", v.data(), 128);
  // The loop above took ids 1 to 6, so this one gets 7.
  const uint64_t small = kg_add_entity(g.get(), "small", "person", w.data(), 64);
  kg_set_entity_prop(g.get(), 1, "a", "1");
  kg_set_entity_prop(g.get(), 1, "b", "2");
  kg_set_entity_prop(g.get(), small, "", "");
  // Relation i links entity i to i + 1, with weights from 0.25 to 1.25.
  for (uint64_t i = 1; i < 6; ++i)
    kg_add_relation(g.get(), i, "knows", i + 1, static_cast<float>(i) / 4);
  kg_set_relation_prop(g.get(), 2, "since", "1999");
  // Takes relations 3 (3 to 4) and 4 (4 to 5) with it. Entities 1, 2, 3, 5, 6, 7 and relations 1,
  // 2, 5 remain. The highest ids, 7 and 5, must survive: the header test expects counters rebuilt
  // from the records to equal this graph's 8 and 6.
  kg_remove_entity(g.get(), 4);
  return g;
}

TEST(KnowledgeGraph, SaveLoadRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("g.qzkg");
  Kg g = sample_graph();
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  Kg h(kg_load(path.c_str()));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->config.embedding_dimension, 128u);
  EXPECT_FLOAT_EQ(h->config.similarity_threshold, 0.6f);
  EXPECT_FLOAT_EQ(h->config.link_prediction_threshold, 0.9f);
  // The sample used 2 buckets; a loaded graph uses the default count, so bucket counts do not
  // survive a save.
  EXPECT_EQ(h->entity_buckets.size(), 4096u);
  EXPECT_EQ(h->next_entity_id, g->next_entity_id);
  EXPECT_EQ(h->next_relation_id, g->next_relation_id);
  EXPECT_EQ(h->entity_count, g->entity_count);
  EXPECT_EQ(h->relation_count, g->relation_count);
  // Six entities remain, and the one with 64 floats has no row.
  EXPECT_EQ(h->embedding_count(), 5u);
  for (uint64_t id = 1; id < g->next_entity_id; ++id) {
    const QZ_KGEntity* a = kg_get_entity(g.get(), id);
    const QZ_KGEntity* b = kg_get_entity(h.get(), id);
    // Covers the removed id 4, which must be absent from both graphs, and makes b usable once a is
    // known to be non-null.
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a) continue;
    EXPECT_STREQ(a->name, b->name);
    EXPECT_EQ(a->created_at, b->created_at);
    EXPECT_EQ(a->confidence, b->confidence);
    EXPECT_EQ(a->prop_count, b->prop_count);
    // Runs while either list has a node, and the assert stops before a null is followed, so lists
    // of unequal length fail cleanly. Property order has to survive the round trip too.
    for (const QZ_KGProp *p = a->properties, *q = b->properties; p || q; p = p->next, q = q->next) {
      ASSERT_TRUE(p && q);
      EXPECT_STREQ(p->key, q->key);
      EXPECT_STREQ(p->value, q->value);
    }
    if (a->dimension == 128) {
      ASSERT_EQ(b->dimension, 128u);
      // Compares bits, so not even a rounding change passes.
      EXPECT_EQ(std::memcmp(a->embedding, b->embedding, 128 * sizeof(float)), 0);
    } else {
      EXPECT_EQ(b->embedding, nullptr);  // the 64-float embedding is not stored
      EXPECT_EQ(b->dimension, 0u);
    }
  }
  for (uint64_t id = 1; id < g->next_relation_id; ++id) {
    const QZ_KGRelation* a = kg_get_relation(g.get(), id);
    const QZ_KGRelation* b = kg_get_relation(h.get(), id);
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a) continue;
    EXPECT_EQ(a->subject_id, b->subject_id);
    EXPECT_EQ(a->object_id, b->object_id);
    EXPECT_EQ(a->weight, b->weight);
    EXPECT_EQ(a->created_at, b->created_at);
    EXPECT_EQ(a->properties == nullptr, b->properties == nullptr);
  }
  // A loaded graph saves and loads again with the same records.
  uint64_t before[16], after[16];
  const int n1 = kg_find_entities_by_type(g.get(), "person", before, 16);
  ASSERT_EQ(kg_save(h.get(), path.c_str()), 0);
  Kg again(kg_load(path.c_str()));
  ASSERT_TRUE(again);
  const int n2 = kg_find_entities_by_type(again.get(), "person", after, 16);
  ASSERT_EQ(n1, n2);
  // Walk order depends on bucket count and chain direction, both of which differ here, so only the
  // sets of ids are compared.
  EXPECT_EQ(sorted({before, before + n1}), sorted({after, after + n2}));
}

TEST(KnowledgeGraph, ChainReversalOnLoad) {
  TempDir dir;
  const std::string path = dir.file("g.qzkg");
  Kg g(kg_create(nullptr));
  // Ids sharing one slot of the 4096 a loaded graph uses.
  std::vector<uint64_t> same;
  for (uint64_t id = 1; same.size() < 3; ++id)
    if (qz::kg::hash_uint64(id, 4096) == qz::kg::hash_uint64(1, 4096)) same.push_back(id);
  for (uint64_t id = 1; id <= same.back(); ++id)
    kg_add_entity(g.get(), "x", std::find(same.begin(), same.end(), id) != same.end() ? "t" : "u",
                  nullptr, 0);
  uint64_t a[3], b[3];
  ASSERT_EQ(kg_find_entities_by_type(g.get(), "t", a, 3), 3);
  // Entities are put at the head of their chain, so the search meets the newest, highest id first.
  EXPECT_EQ(std::vector<uint64_t>(a, a + 3), std::vector<uint64_t>(same.rbegin(), same.rend()));
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  Kg h(kg_load(path.c_str()));
  ASSERT_TRUE(h);
  ASSERT_EQ(kg_find_entities_by_type(h.get(), "t", b, 3), 3);
  // After one save and load the same chain walks the other way, lowest id first.
  EXPECT_EQ(std::vector<uint64_t>(b, b + 3), same);
}

TEST(KnowledgeGraph, FailedSaveKeepsOldFile) {
  TempDir dir;
  Kg g = sample_graph();
  const std::string path = dir.file("g.qzkg");
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  const auto old = read_bytes(path);
  // The parent directory does not exist, so the save cannot create its file.
  EXPECT_EQ(kg_save(g.get(), dir.file("missing/g.qzkg").c_str()), -1);
  EXPECT_EQ(read_bytes(path), old);
}

// Header fields patched one at a time: each gives null or a sound graph.
TEST(KnowledgeGraphFile, DamagedHeaders) {
  TempDir dir;
  Kg g = sample_graph();
  const std::string path = dir.file("g.qzkg");
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  const auto good = read_bytes(path);
  // The width lowest bytes of value replace the bytes at offset. The last two cases patch the
  // next-id counters at 36 and 44, the final 16 bytes of the header.
  struct Case {
    size_t offset;
    uint64_t value;
    size_t width;
    bool loads;
  } cases[] = {
      {0, 'X', 1, false},          // magic
      {4, 2, 4, false},            // version
      {8, 0xFFFFFFFFu, 4, false},  // dimension beyond the file
      {8, 0, 4, false},            // dimension 0 misreads the flagged floats
      {20, UINT64_MAX, 8, false},  // entity count
      {20, 1u << 30, 8, false},   {28, UINT64_MAX / 2, 8, false},  // relation count
      {36, 1, 8, true},  // next ids lag behind: lifted above the records
      {44, 0, 8, true},
  };
  for (const Case& c : cases) {
    auto b = good;
    // Stores the lowest byte first: version 2 with width 4 becomes the bytes 2, 0, 0, 0.
    for (size_t i = 0; i < c.width; ++i) b[c.offset + i] = static_cast<char>(c.value >> (8 * i));
    write_bytes(path, b, b.size());
    Kg h(kg_load(path.c_str()));
    EXPECT_EQ(static_cast<bool>(h), c.loads) << c.offset;
    if (h) {
      expect_sound(h.get());
      // The loader must lift a lagging counter to one above the highest id held: entity 7 gives 8
      // and relation 5 gives 6.
      EXPECT_EQ(h->next_entity_id, g->next_entity_id);
      EXPECT_EQ(h->next_relation_id, g->next_relation_id);
    }
  }
}

TEST(KnowledgeGraphFile, EveryTruncationAndRandomFlips) {
  TempDir dir;
  Kg g = sample_graph();
  const std::string path = dir.file("g.qzkg");
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  const auto good = read_bytes(path);
  // No proper prefix may load, so even a file that lacks only its last byte is refused.
  for (size_t n = 0; n < good.size(); ++n) {
    write_bytes(path, good, n);
    EXPECT_EQ(kg_load(path.c_str()), nullptr) << n;
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    auto b = good;
    // The mask runs from 1 to 255 and is never 0, so each flip changes its byte, though a later
    // flip may hit the same byte again.
    for (int k = 0; k < 3; ++k) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
    write_bytes(path, b, b.size());
    Kg h(kg_load(path.c_str()));
    // Either outcome is accepted here, as a flip inside a name or a float can leave a well-formed
    // file.
    if (h) expect_sound(h.get());
  }
}

TEST(KnowledgeGraphFile, RepeatedIdsAreRefused) {
  TempDir dir;
  const std::string path = dir.file("g.qzkg");
  Kg g(kg_create(nullptr));
  kg_add_entity(g.get(), "a", "t", nullptr, 0);
  kg_add_entity(g.get(), "b", "t", nullptr, 0);
  kg_add_relation(g.get(), 1, "p", 2, 1);
  kg_add_relation(g.get(), 2, "p", 1, 1);
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  const auto good = read_bytes(path);
  // Entity records start after the 52-byte header; each is 8+4+1+4+1+1+4+8+4 = 35 bytes here.
  auto b = good;
  std::memcpy(&b[52 + 35], &b[52], 8);  // second entity takes the first's id
  write_bytes(path, b, b.size());
  EXPECT_EQ(kg_load(path.c_str()), nullptr);
  b = good;
  // The two entities end at 52 + 70 = 122, and each relation takes 45 bytes, so the second
  // relation's id sits at 167.
  const size_t rel0 = 52 + 2 * 35, rel_size = 8 * 3 + 4 + 1 + 4 + 8 + 4;
  std::memcpy(&b[rel0 + rel_size], &b[rel0], 8);
  write_bytes(path, b, b.size());
  EXPECT_EQ(kg_load(path.c_str()), nullptr);
  // Relations naming missing entities load; removing such an entity id removes them.
  b = good;
  const uint64_t missing = 77;
  // Overwrites the 8 bytes after the first relation's own id, which name one of its ends.
  std::memcpy(&b[rel0 + 8], &missing, 8);
  write_bytes(path, b, b.size());
  Kg h(kg_load(path.c_str()));
  ASSERT_TRUE(h);
  // Returns -1 because no entity 77 is held, yet the relation naming it goes, leaving one of two.
  EXPECT_EQ(kg_remove_entity(h.get(), missing), -1);
  EXPECT_EQ(h->relation_count, 1u);
}

// A file holding the largest id, or a counter just below it: adds hand out only unused ids and
// then refuse, and the graph still saves and loads whole.
TEST(KnowledgeGraphFile, IdsRunOutWithoutRepeats) {
  TempDir dir;
  const std::string path = dir.file("g.qzkg");
  Kg g(kg_create(nullptr));
  kg_add_entity(g.get(), "a", "t", nullptr, 0);
  kg_add_entity(g.get(), "b", "t", nullptr, 0);
  kg_add_relation(g.get(), 1, "p", 2, 1);
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  const auto good = read_bytes(path);
  const size_t rel0 = 52 + 2 * 35;  // header, then two 35-byte entity records
  constexpr uint64_t kMax = UINT64_MAX;
  // A held id of 2^64-1 leaves no higher value for the counter, so each add returns 0. A counter
  // at 2^64-2 can hand out that one id and is then spent, and one already at 2^64-1 hands out
  // nothing.
  struct Case {
    const char* what;
    size_t offset;
    uint64_t value;
    bool relations;                // which counter the adds below exercise
    std::vector<uint64_t> handed;  // ids of three adds in a row
  } cases[] = {
      {"entity id 2^64-1", 52, kMax, false, {0, 0, 0}},
      {"entity counter 2^64-2", 36, kMax - 1, false, {kMax - 1, 0, 0}},
      {"entity counter 2^64-1", 36, kMax, false, {0, 0, 0}},
      {"relation id 2^64-1", rel0, kMax, true, {0, 0, 0}},
      {"relation counter 2^64-2", 44, kMax - 1, true, {kMax - 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = good;
    std::memcpy(&b[c.offset], &c.value, 8);
    write_bytes(path, b, b.size());
    Kg h(kg_load(path.c_str()));
    ASSERT_TRUE(h);
    // Read back from the graph because the first case renames entity 1, so ids 1 and 2 cannot be
    // assumed.
    uint64_t ents[2];
    ASSERT_EQ(kg_find_entities_by_type(h.get(), "t", ents, 2), 2);
    std::vector<uint64_t> handed;
    for (int i = 0; i < 3; ++i)
      handed.push_back(c.relations ? kg_add_relation(h.get(), ents[0], "q", ents[1], 1)
                                   : kg_add_entity(h.get(), "n", "u", nullptr, 0));
    EXPECT_EQ(handed, c.handed);
    expect_sound(h.get());
    const std::string again = dir.file("again.qzkg");
    ASSERT_EQ(kg_save(h.get(), again.c_str()), 0);
    Kg back(kg_load(again.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entity_count, h->entity_count);
    EXPECT_EQ(back->relation_count, h->relation_count);
    // Spent entity ids must stay spent after another save and load. In the relation cases only the
    // relation counter ran out, so adding an entity must still work.
    EXPECT_EQ(kg_add_entity(back.get(), "n", "u", nullptr, 0) == 0, !c.relations);
  }
}

}  // namespace

}  // namespace knowledge_graph_test
