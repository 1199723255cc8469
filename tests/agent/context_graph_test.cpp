// Context graph: joins by name and user id, relationship mentions, threshold search with
// scopes, breadth-first walks by depth, deletes, embeddings from a callback, extraction through
// a fake chat service (prompts, scraping, failures) and the answer scrapers fuzzed.
#include "agent/context_graph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/chat_fake.hpp"
#include "agent/context_graph.hpp"
#include "agent/memory_layer.h"
#include "agent/memory_layer.hpp"
#include "agent/memory_test_util.hpp"

namespace context_graph_test {

using namespace qz_test;

namespace {

// Lets a unique_ptr own the graph. Locals are destroyed in reverse order, so a client or log the
// configuration points to is declared before the graph and outlives it.
struct GraphDel {
  void operator()(QZ_ContextGraph* g) const { context_graph_destroy(g); }
};
using Graph = std::unique_ptr<QZ_ContextGraph, GraphDel>;

// Builds a record that borrows everything: names, scopes and the embedding's floats stay with the
// caller and must outlive the call that gets the record. Fields not set here, such as entity_id,
// are zero.
QZ_GraphEntity entity(const char* name, std::vector<float>* emb = nullptr,
                      const char* user = nullptr, const char* agent = nullptr,
                      const char* run = nullptr) {
  QZ_GraphEntity e{};
  e.name = const_cast<char*>(name);
  e.entity_type = QZ_ENTITY_TYPE_PERSON;
  if (emb) {
    e.embedding = emb->data();
    e.embedding_dim = emb->size();
  }
  e.user_id = const_cast<char*>(user);
  e.agent_id = const_cast<char*>(agent);
  e.run_id = const_cast<char*>(run);
  return e;
}

// The endpoints are entity ids such as "ent_1", not names. Like the entity helper it only borrows
// its strings, and a null may be passed to build an incomplete record.
QZ_GraphRelationship rel(const char* s, const char* type, const char* d) {
  QZ_GraphRelationship r{};
  r.source_entity_id = const_cast<char*>(s);
  r.relationship_type = const_cast<char*>(type);
  r.destination_entity_id = const_cast<char*>(d);
  return r;
}

// A result copied into owned strings, so that it can be compared after the library's own memory is
// released. Similarity is compared exactly, which suits values such as 1, 1/2 and 1/3; computed
// cosines are checked with a tolerance instead.
struct Row {
  std::string source, type, dest;
  float similarity;
  bool operator==(const Row& o) const {
    return source == o.source && type == o.type && dest == o.dest && similarity == o.similarity;
  }
};

// Makes a failed comparison print readable edges, for example "A -r1-> B @0.5".
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.source << " -" << r.type << "-> " << r.dest << " @" << r.similarity;
}

// Takes the filled results over into rows.
std::vector<Row> rows(std::vector<QZ_GraphQueryResult>& r, int n) {
  // The strings must be copied before the free in the same round. A negative count from a failed
  // call skips the loop and gives an empty list.
  std::vector<Row> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(
        {r[i].source_name, r[i].relationship_type, r[i].destination_name, r[i].similarity});
    graph_query_result_free(&r[i]);
  }
  return out;
}

std::vector<Row> search(QZ_ContextGraph* g, const std::vector<float>& q, const char* user = nullptr,
                        const char* agent = nullptr, const char* run = nullptr, size_t max = 16) {
  // With max = 0 a plain vector could have a null data pointer, which the search refuses with -1.
  // The spare element avoids that, while the call is still told max.
  std::vector<QZ_GraphQueryResult> r(max + 1);  // never a null array
  const int n = context_graph_search(g, q.data(), q.size(), user, agent, run, r.data(), max);
  EXPECT_GE(n, 0);
  return rows(r, n);
}

std::vector<Row> related(QZ_ContextGraph* g, const char* id, size_t depth, size_t max = 16) {
  std::vector<QZ_GraphQueryResult> r(max + 1);  // never a null array
  const int n = context_graph_get_related(g, id, depth, r.data(), max);
  EXPECT_GE(n, 0);
  return rows(r, n);
}

// The stored entity with this name (the newest), or null.
const qz::graph::Entity* named(QZ_ContextGraph* g, const std::string& name) {
  // Looks through every chain, since the name alone does not tell which one holds the entity. New
  // entities sit at the back of a chain, so walking it backwards meets the newest of several equal
  // names first.
  for (const auto& chain : g->entities)
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if ((*it)->name == name) return it->get();
  return nullptr;
}

}  // namespace

TEST(ContextGraph, DefaultsAndNullArguments) {
  const QZ_ContextGraphConfig c = context_graph_config_default();
  EXPECT_EQ(c.llm, nullptr);
  EXPECT_EQ(c.embedding_service, nullptr);
  EXPECT_DOUBLE_EQ(c.similarity_threshold, 0.7);
  EXPECT_EQ(c.enable_entity_extraction, 1);
  EXPECT_EQ(c.enable_relationship_extraction, 1);
  EXPECT_EQ(c.max_traversal_depth, 3u);
  EXPECT_EQ(c.max_results, 100u);
  EXPECT_EQ(c.embedding_callback, nullptr);
  EXPECT_EQ(c.embedding_dimension, 0u);

  // A null configuration is accepted when creating a graph.
  Graph g(context_graph_create(nullptr));
  ASSERT_NE(g, nullptr);
  QZ_GraphEntity e = entity("a");
  QZ_GraphRelationship r = rel("a", "t", "b");
  QZ_GraphQueryResult out[1];
  float q[1] = {1};
  const char* ids[] = {"x"};
  // Each call below has one null argument and otherwise usable ones, so the -1 can be traced to
  // that argument.
  EXPECT_EQ(context_graph_add_entities(nullptr, &e, 1), -1);
  EXPECT_EQ(context_graph_add_entities(g.get(), nullptr, 1), -1);
  EXPECT_EQ(context_graph_add_relationships(nullptr, &r, 1), -1);
  EXPECT_EQ(context_graph_add_relationships(g.get(), nullptr, 1), -1);
  EXPECT_EQ(context_graph_search(nullptr, q, 1, nullptr, nullptr, nullptr, out, 1), -1);
  EXPECT_EQ(context_graph_search(g.get(), nullptr, 1, nullptr, nullptr, nullptr, out, 1), -1);
  EXPECT_EQ(context_graph_search(g.get(), q, 1, nullptr, nullptr, nullptr, nullptr, 1), -1);
  EXPECT_EQ(context_graph_get_related(nullptr, "ent_1", 1, out, 1), -1);
  EXPECT_EQ(context_graph_get_related(g.get(), nullptr, 1, out, 1), -1);
  EXPECT_EQ(context_graph_get_related(g.get(), "ent_1", 1, nullptr, 1), -1);
  EXPECT_EQ(context_graph_delete_entities(nullptr, ids, 1), -1);
  EXPECT_EQ(context_graph_delete_entities(g.get(), nullptr, 1), -1);
  EXPECT_EQ(context_graph_delete_relationships(nullptr, ids, 1), -1);
  EXPECT_EQ(context_graph_delete_relationships(g.get(), nullptr, 1), -1);
  // The release functions accept null, so cleanup code needs no checks of its own.
  graph_entity_free(nullptr);
  graph_relationship_free(nullptr);
  graph_query_result_free(nullptr);
  context_graph_destroy(nullptr);
}

TEST(ContextGraph, EntitiesJoinByNameAndUserId) {
  Graph g(context_graph_create(nullptr));
  QZ_GraphEntity first = entity("Alice");
  // The stored entity still gets the graph's own id, ent_1, as the lookup further down shows.
  first.entity_id = const_cast<char*>("my-own-id");  // ignored
  std::vector<float> v = {1, 0};
  QZ_GraphEntity batch[] = {
      first,
      entity("Alice"),               // no user on either side: joins
      entity("Bob", nullptr, "u1"),  // new
      entity("Bob", nullptr, "u2"),  // another user: a second Bob
      entity("Bob", &v, nullptr),    // no user: joins the newest Bob (u2), takes the embedding
      entity(nullptr),               // no name: passed over
  };
  // Six records leave three entities: Alice twice makes ent_1, Bob of u1 is ent_2, Bob of u2 is
  // ent_3 and is joined by the Bob without a user. The nameless record does not make the batch
  // fail.
  ASSERT_EQ(context_graph_add_entities(g.get(), batch, 6), 0);
  EXPECT_EQ(g->entity_by_id.size(), 3u);
  const auto* alice = g->entity_by_id.at("ent_1");
  EXPECT_EQ(alice->name, "Alice");
  EXPECT_EQ(alice->mentions, 2u);
  // Both times may fall on the same clock tick, so equality has to be allowed.
  EXPECT_GE(alice->updated, alice->created);
  const auto* bob1 = g->entity_by_id.at("ent_2");
  const auto* bob2 = g->entity_by_id.at("ent_3");
  EXPECT_EQ(*bob1->user_id, "u1");
  EXPECT_EQ(bob1->mentions, 1u);
  // The embedding went to the newest Bob alone; the older one must not receive it as well.
  EXPECT_TRUE(bob1->embedding.empty());
  EXPECT_EQ(*bob2->user_id, "u2");
  EXPECT_EQ(bob2->mentions, 2u);
  EXPECT_EQ(bob2->embedding, v);
  // Joins and skipped records use up no ids: after three creations the next number is 4.
  EXPECT_EQ(g->next_entity_id, 4u);
}

TEST(ContextGraph, RelationshipsGainMentions) {
  Graph g(context_graph_create(nullptr));
  // No entity has been added to this graph, which shows that endpoints are not looked up when a
  // relationship is stored. Source, type and destination together make its identity; a record
  // lacking one of the three is passed over.
  QZ_GraphRelationship batch[] = {
      rel("ent_1", "knows", "ent_2"), rel("ent_1", "knows", "ent_2"),
      rel("ent_1", "likes", "ent_2"), rel("ent_1", nullptr, "ent_2"),
      rel(nullptr, "knows", "ent_2"), rel("ent_1", "knows", nullptr),
  };
  ASSERT_EQ(context_graph_add_relationships(g.get(), batch, 6), 0);
  // Of the six records two are equal and join, one differs by type and three are incomplete, which
  // leaves rel_1 and rel_2.
  ASSERT_EQ(g->relationship_by_id.size(), 2u);
  EXPECT_EQ(g->relationship_by_id.at("rel_1")->mentions, 2u);
  EXPECT_EQ(g->relationship_by_id.at("rel_1")->type, "knows");
  EXPECT_EQ(g->relationship_by_id.at("rel_2")->type, "likes");
  EXPECT_EQ(g->relationship_by_id.at("rel_2")->mentions, 1u);
}

TEST(ContextGraph, SearchByThresholdAndScope) {
  Graph g(context_graph_create(nullptr));
  // The cosine of x and near is 1 / sqrt(1.01), about 0.995, and that of x and far is 0. With the
  // default threshold of 0.7 the first qualifies and the second does not.
  std::vector<float> x = {1, 0, 0}, near = {1, 0.1f, 0}, far = {0, 1, 0};
  QZ_GraphEntity es[] = {
      entity("Alice", &x, "u1", "a1", "r1"),  // ent_1
      entity("Paris", &far),                  // ent_2
      entity("Carol", &near, "u2"),           // ent_3
      entity("Dan"),                          // ent_4, no embedding
  };
  ASSERT_EQ(context_graph_add_entities(g.get(), es, 4), 0);
  QZ_GraphRelationship rs[] = {
      rel("ent_1", "lives_in", "ent_2"), rel("ent_1", "knows", "ent_3"),
      rel("ent_1", "met", "ent_9"),  // no such entity: passed over
      rel("ent_3", "visits", "ent_2"),   rel("ent_2", "hosts", "ent_1"),
  };
  ASSERT_EQ(context_graph_add_relationships(g.get(), rs, 5), 0);

  // Newest first within the entity's chain of relationships.
  std::vector<Row> hits = search(g.get(), x);
  std::vector<Row> alice = {{"Alice", "knows", "Carol", 1.0f},
                            {"Alice", "lives_in", "Paris", 1.0f}};
  std::vector<Row> from_alice;
  std::vector<Row> from_carol;
  // Order is checked within one source entity. The hits are split by source first, so the test
  // does not depend on which entity the search reaches first.
  for (const Row& r : hits) (r.source == "Alice" ? from_alice : from_carol).push_back(r);
  EXPECT_EQ(from_alice, alice);
  ASSERT_EQ(from_carol.size(), 1u);  // cos(x, near) ~ 0.995 >= 0.7; Paris (0) is below
  EXPECT_EQ(from_carol[0].dest, "Paris");
  EXPECT_NEAR(from_carol[0].similarity, 0.995f, 0.001f);

  // The scope applies to the matching source entity and not to the destination: Carol belongs to
  // u2, yet "Alice knows Carol" is still found for u1.
  EXPECT_EQ(search(g.get(), x, "u1"), alice);
  EXPECT_EQ(search(g.get(), x, "u1", "a1", "r1"), alice);
  // Every scope that is given must match, so the right user with the wrong agent finds nothing. A
  // null scope does not filter.
  EXPECT_TRUE(search(g.get(), x, "u1", "a2").empty());
  EXPECT_TRUE(search(g.get(), x, nullptr, nullptr, "r2").empty());
  EXPECT_TRUE(search(g.get(), x, "nobody").empty());
  EXPECT_TRUE(search(g.get(), {1, 0}).empty()) << "another dimension matches nothing";
  EXPECT_TRUE(search(g.get(), {0, 0, 0}).empty()) << "a zero query has similarity 0";
  // Three relationships qualify here, so the limit is what cuts the answer to one.
  EXPECT_EQ(search(g.get(), x, nullptr, nullptr, nullptr, 1).size(), 1u);

  // Threshold 0: entities without embedding (similarity 0) qualify too.
  QZ_ContextGraphConfig c = context_graph_config_default();
  // The comparison includes the threshold itself, so a similarity of exactly 0 passes. Eve passes
  // as well but has no outgoing relationship to report.
  c.similarity_threshold = 0.0;
  Graph open(context_graph_create(&c));
  QZ_GraphEntity two[] = {entity("Dan"), entity("Eve")};
  ASSERT_EQ(context_graph_add_entities(open.get(), two, 2), 0);
  QZ_GraphRelationship r = rel("ent_1", "knows", "ent_2");
  ASSERT_EQ(context_graph_add_relationships(open.get(), &r, 1), 0);
  EXPECT_EQ(search(open.get(), x), (std::vector<Row>{{"Dan", "knows", "Eve", 0.0f}}));
}

TEST(ContextGraph, WalkByDepth) {
  Graph g(context_graph_create(nullptr));
  QZ_GraphEntity es[] = {entity("A"), entity("B"), entity("C"), entity("D")};
  ASSERT_EQ(context_graph_add_entities(g.get(), es, 4), 0);
  // A -> B -> C, D -> A, and A -> ghost (no entity).
  QZ_GraphRelationship rs[] = {rel("ent_1", "r1", "ent_2"), rel("ent_2", "r2", "ent_3"),
                               rel("ent_4", "r3", "ent_1"), rel("ent_1", "r4", "ent_99")};
  ASSERT_EQ(context_graph_add_relationships(g.get(), rs, 4), 0);

  // Depth 0 and an unknown start are valid questions with an empty answer; the helper would report
  // a negative return as a failure.
  EXPECT_TRUE(related(g.get(), "ent_1", 0).empty());
  EXPECT_TRUE(related(g.get(), "ent_77", 3).empty());
  // Depth 1: the start's own relationships, outgoing then incoming, similarity 1.
  EXPECT_EQ(related(g.get(), "ent_1", 1),
            (std::vector<Row>{{"A", "r1", "B", 1.0f}, {"D", "r3", "A", 1.0f}}));
  // Depth 2: then B's and D's at 1/2; A -> B comes again from B's side.
  EXPECT_EQ(related(g.get(), "ent_1", 2), (std::vector<Row>{{"A", "r1", "B", 1.0f},
                                                            {"D", "r3", "A", 1.0f},
                                                            {"B", "r2", "C", 0.5f},
                                                            {"A", "r1", "B", 0.5f},
                                                            {"D", "r3", "A", 0.5f}}));
  // The similarity is 1 divided by the step at which the entity is walked. A is not walked again
  // when B and D lead back to it; otherwise its two edges would be added once more. The total is 2
  // edges from A, 3 from B and D, and 1 from C.
  EXPECT_EQ(related(g.get(), "ent_1", 3).size(), 6u);  // C adds B -> C at 1/3
  EXPECT_EQ(related(g.get(), "ent_1", 3).back(), (Row{"B", "r2", "C", 1.0f / 3.0f}));
  // The limit can fall in the middle of a step: two results of depth 1 and the first of depth 2
  // fill the three places.
  EXPECT_EQ(related(g.get(), "ent_1", 2, 3).size(), 3u);
  EXPECT_TRUE(related(g.get(), "ent_1", 2, 0).empty());
}

TEST(ContextGraph, DeletesPassOverAbsentIds) {
  Graph g(context_graph_create(nullptr));
  std::vector<float> x = {1, 0};
  QZ_GraphEntity es[] = {entity("A", &x), entity("B")};
  ASSERT_EQ(context_graph_add_entities(g.get(), es, 2), 0);
  QZ_GraphRelationship rs[] = {rel("ent_1", "r1", "ent_2"), rel("ent_1", "r2", "ent_2")};
  ASSERT_EQ(context_graph_add_relationships(g.get(), rs, 2), 0);

  // The same list goes to both delete functions, so each one meets unknown ids, a null and an id
  // of the other kind.
  const char* absent[] = {"ent_9", nullptr, "rel_9"};
  EXPECT_EQ(context_graph_delete_entities(g.get(), absent, 3), 0);
  EXPECT_EQ(context_graph_delete_relationships(g.get(), absent, 3), 0);
  // Both relationships are still there, so the deletes above touched nothing.
  EXPECT_EQ(search(g.get(), x).size(), 2u);

  const char* r2[] = {"rel_2"};
  EXPECT_EQ(context_graph_delete_relationships(g.get(), r2, 1), 0);
  // The search reads A's outgoing side and the walk below reads B's incoming side. Checking both
  // shows that rel_2 was removed from each.
  EXPECT_EQ(search(g.get(), x), (std::vector<Row>{{"A", "r1", "B", 1.0f}}));
  EXPECT_EQ(related(g.get(), "ent_2", 1), (std::vector<Row>{{"A", "r1", "B", 1.0f}}));

  // Deleting B keeps the relationship, which now reaches no entity.
  const char* b[] = {"ent_2"};
  EXPECT_EQ(context_graph_delete_entities(g.get(), b, 1), 0);
  EXPECT_EQ(g->relationship_by_id.size(), 1u);
  // A relationship is reported only while both its ends can be found, so the remaining one is
  // hidden from the search and the walk without being erased.
  EXPECT_TRUE(search(g.get(), x).empty());
  EXPECT_TRUE(related(g.get(), "ent_1", 2).empty());
  // A new B is a new entity.
  QZ_GraphEntity again = entity("B");
  ASSERT_EQ(context_graph_add_entities(g.get(), &again, 1), 0);
  // The id ent_2 is not given out again. If it were, the relationship kept above, which still ends
  // at ent_2, would attach itself to the new B.
  EXPECT_EQ(named(g.get(), "B")->id, "ent_3");
}

namespace {
// Handed to the callback as user data to record how it was called. The dimension starts at 99 so
// that a 0 seen later must have come from a call.
struct CallbackLog {
  size_t seen_dimension = 99;
  int calls = 0;
  bool empty = false;  // answer a vector of length 0
};
// The dimension argument works both ways: it brings in the length known so far and takes back the
// length of the answer, so it has to be read before it is overwritten. The first float is the
// length of the text, which lets tests tell which name was embedded.
float* name_vector(const char* text, size_t* dim, void* ud) {
  auto* log = static_cast<CallbackLog*>(ud);
  log->seen_dimension = *dim;
  ++log->calls;
  auto* v = static_cast<float*>(std::malloc(3 * sizeof(float)));
  v[0] = static_cast<float>(std::strlen(text));
  v[1] = 1;
  v[2] = 0;
  *dim = log->empty ? 0 : 3;
  return v;
}
}  // namespace

TEST(ContextGraph, CallbackEmbedsNewEntities) {
  CallbackLog log;
  QZ_ContextGraphConfig c = context_graph_config_default();
  c.embedding_callback = name_vector;
  c.embedding_user_data = &log;
  Graph g(context_graph_create(&c));
  std::vector<float> own = {5, 5};
  QZ_GraphEntity es[] = {entity("Ann"), entity("Ann"), entity("Bo", &own)};
  ASSERT_EQ(context_graph_add_entities(g.get(), es, 3), 0);
  // The first Ann is new and needs a vector, the second joins her and Bo brings his own.
  EXPECT_EQ(log.calls, 1) << "joined and embedded records need no callback";
  // No dimension was configured, so the first call is told 0. The length of its answer is then
  // kept in the graph's configuration and passed to the call for Cy further down.
  EXPECT_EQ(log.seen_dimension, 0u);
  EXPECT_EQ(g->config.embedding_dimension, 3u);
  EXPECT_EQ(named(g.get(), "Ann")->embedding, (std::vector<float>{3, 1, 0}));
  // Bo's two floats are kept as given, although the graph has already noted a dimension of 3.
  EXPECT_EQ(named(g.get(), "Bo")->embedding, own);

  log.empty = true;  // a vector of length 0 is released, not kept
  QZ_GraphEntity cy = entity("Cy");
  ASSERT_EQ(context_graph_add_entities(g.get(), &cy, 1), 0);
  EXPECT_EQ(log.seen_dimension, 3u);
  EXPECT_TRUE(named(g.get(), "Cy")->embedding.empty());
}

// ---- Extraction ----

namespace {

// Runs one extraction and releases what it handed out when it goes out of scope, also after a
// failed assertion.
struct Extracted {
  QZ_GraphEntity* ents = nullptr;
  QZ_GraphRelationship* rels = nullptr;
  size_t ne = 0, nr = 0;
  int rc = 0;
  Extracted(QZ_ContextGraph* g, const char* text, const char* user = nullptr,
            const char* agent = nullptr, const char* run = nullptr) {
    // The counts start out wrong on purpose, to show that the call resets them on failure too. The
    // destructor relies on this: with null arrays and a count left at 7 it would read through a
    // null pointer.
    ne = nr = 7;  // cleared by the call
    rc = context_graph_extract(g, text, user, agent, run, &ents, &ne, &rels, &nr);
  }
  ~Extracted() {
    for (size_t i = 0; i < ne; ++i) graph_entity_free(&ents[i]);
    for (size_t i = 0; i < nr; ++i) graph_relationship_free(&rels[i]);
    std::free(ents);
    std::free(rels);
  }
};

// Covers the seven type names the prompt offers, then a capitalised one and a record without a
// type. The last two are both expected to come out as person.
const char* kEntities =
    R"({"entities": [{"entity": "Alice", "entity_type": "person"},
                     {"entity": "Acme", "entity_type": "organization"},
                     {"entity": "Paris", "entity_type": "location"},
                     {"entity": "Launch", "entity_type": "event"},
                     {"entity": "Laptop", "entity_type": "object"},
                     {"entity": "Jazz", "entity_type": "concept"},
                     {"entity": "me", "entity_type": "user"},
                     {"entity": "Odd", "entity_type": "Person"},
                     {"entity": "Bare"}]})";

}  // namespace

TEST(ContextGraphExtract, WithoutModelOrSwitches) {
  Graph g(context_graph_create(nullptr));
  {
    Extracted x(g.get(), "Alice works at Acme.");
    // The default switches ask for extraction and there is no model to do it, so this is a
    // failure, not an empty result.
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.ne, 0u);
    EXPECT_EQ(x.nr, 0u);
    EXPECT_EQ(x.ents, nullptr);
  }
  QZ_ContextGraphConfig c = context_graph_config_default();
  // With nothing to extract no model is needed, so the same missing client now gives 0 and empty
  // counts.
  c.enable_entity_extraction = 0;
  c.enable_relationship_extraction = 0;
  Graph off(context_graph_create(&c));
  Extracted x(off.get(), "Alice works at Acme.");
  EXPECT_EQ(x.rc, 0);
  EXPECT_EQ(x.ne, 0u);
  QZ_GraphEntity* e;
  QZ_GraphRelationship* r;
  size_t ne, nr;
  EXPECT_EQ(context_graph_extract(nullptr, "t", nullptr, nullptr, nullptr, &e, &ne, &r, &nr), -1);
  EXPECT_EQ(context_graph_extract(g.get(), nullptr, nullptr, nullptr, nullptr, &e, &ne, &r, &nr),
            -1);
  // The output pointers are checked as well as the inputs: here the entity array is null, and in
  // the next call the relationship count.
  EXPECT_EQ(context_graph_extract(g.get(), "t", nullptr, nullptr, nullptr, nullptr, &ne, &r, &nr),
            -1);
  EXPECT_EQ(context_graph_extract(g.get(), "t", nullptr, nullptr, nullptr, &e, &ne, &r, nullptr),
            -1);
}

TEST(ContextGraphExtract, PromptsAndScrapedRecords) {
  auto fake = std::make_shared<ChatFake>();
  // Answers are listed in the order of the requests, entities first and relationships second. The
  // second relationship uses the key "relationship_type" where the first uses "relationship", and
  // both are read.
  fake->answers({kEntities,
                 R"({"relationships": [
                      {"source": "Alice", "relationship": "works_at", "destination": "Acme"},
                      {"source": "Alice", "relationship_type": "lives_in", "destination": "Paris"}]})"});
  Llm llm(chat_client(fake));
  CallbackLog log;
  QZ_ContextGraphConfig c = context_graph_config_default();
  c.llm = llm.get();
  c.embedding_callback = name_vector;
  c.embedding_user_data = &log;
  Graph g(context_graph_create(&c));

  // Agent and run are copied onto the extracted entities, while the user id takes effect in the
  // prompts, where it stands for 'I' and 'me'.
  Extracted x(g.get(), "I work at Acme with Alice.", "u7", "agent-1", "run-9");
  ASSERT_EQ(x.rc, 0);
  ASSERT_EQ(x.ne, 9u);
  const char* names[] = {"Alice", "Acme", "Paris", "Launch", "Laptop", "Jazz", "me", "Odd", "Bare"};
  const QZ_EntityType types[] = {
      QZ_ENTITY_TYPE_PERSON, QZ_ENTITY_TYPE_ORGANIZATION, QZ_ENTITY_TYPE_LOCATION,
      QZ_ENTITY_TYPE_EVENT,  QZ_ENTITY_TYPE_OBJECT,       QZ_ENTITY_TYPE_CONCEPT,
      QZ_ENTITY_TYPE_USER,   QZ_ENTITY_TYPE_PERSON,       QZ_ENTITY_TYPE_PERSON};
  for (size_t i = 0; i < x.ne; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(x.ents[i].name, names[i]);
    EXPECT_EQ(x.ents[i].entity_type, types[i]);
    EXPECT_STREQ(x.ents[i].agent_id, "agent-1");
    EXPECT_STREQ(x.ents[i].run_id, "run-9");
    EXPECT_EQ(x.ents[i].user_id, nullptr) << "the user id is not copied";
    ASSERT_EQ(x.ents[i].embedding_dim, 3u);
    // The first float equals the length of the name, 5 for Alice and 4 for Acme, so each entity
    // was embedded from its own name.
    EXPECT_EQ(x.ents[i].embedding[0], static_cast<float>(std::strlen(names[i])));
  }
  EXPECT_EQ(g->config.embedding_dimension, 3u);
  ASSERT_EQ(x.nr, 2u);
  // Endpoints are made by putting "ent_" before the name the model gave, with no lookup in the
  // graph.
  EXPECT_STREQ(x.rels[0].source_entity_id, "ent_Alice");
  EXPECT_STREQ(x.rels[0].relationship_type, "works_at");
  EXPECT_STREQ(x.rels[0].destination_entity_id, "ent_Acme");
  EXPECT_STREQ(x.rels[1].relationship_type, "lives_in");
  EXPECT_STREQ(x.rels[1].destination_entity_id, "ent_Paris");
  EXPECT_TRUE(g->entity_by_id.empty()) << "extraction adds nothing";

  const auto sent = fake->sent();
  // One request for the entities and one for the relationships; the embeddings come from the
  // callback and not from the chat service.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].system,
            "You are an expert at extracting entities from text. Return only valid JSON.");
  EXPECT_EQ(sent[0].format, R"({"type":"json_object"})");
  // The whole prompt is compared, so any change of wording or line breaks has to be made here too.
  EXPECT_EQ(sent[0].user,
            "You are an expert at extracting entities from text. Extract all entities mentioned "
            "in the following text.\n"
            "\n"
            "If the text contains self-references like 'I', 'me', 'my', use 'u7' as the entity "
            "name.\n"
            "\n"
            "For each entity, provide:\n"
            "- entity: the entity name\n"
            "- entity_type: one of (person, organization, location, event, object, concept, "
            "user)\n"
            "\n"
            "Text: I work at Acme with Alice.\n"
            "\n"
            "Return a JSON array of entities in this format:\n"
            "[{\"entity\": \"name\", \"entity_type\": \"type\"}, ...]");
  EXPECT_EQ(sent[1].system,
            "You are an expert at extracting relationships from text. Return only valid JSON.");
  // The second prompt depends on the first answer: the scraped names are listed in their order,
  // joined by a comma and a space.
  EXPECT_EQ(sent[1].user,
            "You are an expert at extracting relationships between entities from text.\n"
            "\n"
            "If the text contains self-references like 'I', 'me', 'my', use 'u7' as the source "
            "entity.\n"
            "\n"
            "Entities mentioned: Alice, Acme, Paris, Launch, Laptop, Jazz, me, Odd, Bare\n"
            "\n"
            "Text: I work at Acme with Alice.\n"
            "\n"
            "Extract relationships between entities. Return a JSON array in this format:\n"
            "[{\"source\": \"entity1\", \"relationship\": \"relationship_type\", "
            "\"destination\": \"entity2\"}, ...]\n"
            "\n"
            "Relationship types should be concise and timeless (e.g., 'knows', 'works_with', "
            "'located_in').");

  // Added unchanged, the extracted endpoints name no stored entity.
  ASSERT_EQ(context_graph_add_entities(g.get(), x.ents, x.ne), 0);
  ASSERT_EQ(context_graph_add_relationships(g.get(), x.rels, x.nr), 0);
  // Alice is stored as ent_1, but her relationship starts at ent_Alice, so a walk from ent_1 does
  // not meet it.
  EXPECT_TRUE(related(g.get(), "ent_1", 3).empty());
}

// A table of answers in request order with the expected return code, counts and number of
// requests. The last number shows where extraction stopped: 1 means that the relationship request
// was never sent.
TEST(ContextGraphExtract, FailuresHandOutNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int rc;
    size_t entities, relationships;
    size_t calls;
  } cases[] = {
      {"model fails", {ChatFake::kFail}, -1, 0, 0, 1},
      {"entity answer without a list", {R"({"entity": "A"})"}, -1, 0, 0, 1},
      {"no entity found", {R"({"entities": []})"}, 0, 0, 0, 1},
      {"relationship call fails", {R"([{"entity": "A"}])", ChatFake::kFail}, -1, 0, 0, 2},
      {"relationship without destination",
       {R"([{"entity": "A"}])",
        R"([{"source": "A", "relationship": "k", "destination": "B"},
            {"source": "A", "relationship": "k"}])"},
       -1,
       0,
       0,
       2},
      {"relationship answer without a list",
       {R"([{"entity": "A"}])", R"({"source": "A"})"},
       -1,
       0,
       0,
       2},
      {"no relationship found", {R"([{"entity": "A"}])", "[]"}, 0, 1, 0, 2},
      // The entities anchor comes first, so a relationship answer that names entities is read
      // from there.
      {"relationship anchor",
       {R"([{"entity": "A"}])",
        R"({"entities": ["A"], "relationships": [{"source": "A", "relationship": "k", "destination": "A"}]})"},
       0,
       1,
       1,
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto fake = std::make_shared<ChatFake>();
    fake->answers(k.answers);
    Llm llm(chat_client(fake));
    QZ_ContextGraphConfig c = context_graph_config_default();
    c.llm = llm.get();
    Graph g(context_graph_create(&c));
    Extracted x(g.get(), "A knows B.");
    EXPECT_EQ(x.rc, k.rc);
    EXPECT_EQ(x.ne, k.entities);
    EXPECT_EQ(x.nr, k.relationships);
    if (k.rc != 0) {
      EXPECT_EQ(x.ents, nullptr);
    }
    EXPECT_EQ(fake->sent().size(), k.calls);
    if (k.calls == 2) {
      // These extractions pass no user id, so the prompt falls back to the word 'user' for
      // self-references.
      EXPECT_NE(fake->sent()[1].user.find("use 'user' as the source"), std::string::npos);
    }
  }

  // Relationship extraction alone asks nothing.
  auto fake = std::make_shared<ChatFake>();
  Llm llm(chat_client(fake));
  QZ_ContextGraphConfig c = context_graph_config_default();
  c.llm = llm.get();
  // The relationship prompt is built from extracted entity names. With that step switched off
  // there are none, so the call succeeds without a request although a model is present.
  c.enable_entity_extraction = 0;
  Graph g(context_graph_create(&c));
  Extracted x(g.get(), "A knows B.");
  EXPECT_EQ(x.rc, 0);
  EXPECT_TRUE(fake->sent().empty());
}

TEST(ContextGraphExtract, ScrapersSurviveRandomAndCutAnswers) {
  const std::string good[] = {
      kEntities,
      R"({"relationships": [{"source": "Alice", "relationship": "works_at", "destination": "Acme"}]})",
  };
  // A fixed seed makes the sequence repeatable, so a failing round can be run again.
  std::mt19937 rng(45);
  const std::string alphabet = "[]{}\":, abcentity_typesourcedestinationrelationship";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Three kinds of input take turns: a valid answer cut short, one with four characters
    // overwritten, and random text. Since i % 2 alternates within each kind, both valid answers
    // get cut and damaged.
    if (i % 3 == 0) {
      const std::string& g = good[i % 2];
      // The added 1 lets the cut fall anywhere from the empty string to the complete answer.
      text = g.substr(0, rng() % (g.size() + 1));
    } else if (i % 3 == 1) {
      text = good[i % 2];
      // The alphabet mixes JSON punctuation with letters of the expected keys, so the damage is
      // likely to hit the structure the scrapers look for.
      for (int m = 0; m < 4; ++m) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    } else {
      const size_t n = rng() % 64;
      for (size_t j = 0; j < n; ++j) text += alphabet[rng() % alphabet.size()];
    }
    std::vector<qz::graph::ScrapedEntity> es;
    std::vector<qz::graph::ScrapedRelationship> rs;
    // Both scrapers read every text, so each is also given answers meant for the other.
    const int a = qz::graph::scrape_entities(text.c_str(), &es);
    const int b = qz::graph::scrape_relationships(text.c_str(), &rs);
    ASSERT_TRUE(a == 0 || a == -1);
    ASSERT_TRUE(b == 0 || b == -1);
    // A failed scrape must not leave half a list behind that a caller could take for a result.
    if (a != 0) {
      ASSERT_TRUE(es.empty());
    }
    // There are seven entity types, so 6 is the highest value a scraped type may have, whatever
    // the text says.
    for (const auto& e : es) ASSERT_LE(e.type, 6u);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    for (const auto& r : rs) ASSERT_EQ(r.source.rfind("ent_", 0), 0u);
  }
  // Long names are cut to fit the endpoint buffer; long type names fall back to person.
  const std::string long_name(300, 'n');
  std::vector<qz::graph::ScrapedRelationship> rs;
  ASSERT_EQ(qz::graph::scrape_relationships(("[{\"source\": \"" + long_name +
                                             "\", \"relationship\": \"k\", \"destination\": "
                                             "\"B\"}]")
                                                .c_str(),
                                            &rs),
            0);
  ASSERT_EQ(rs.size(), 1u);
  // The prefix takes 4 characters and 123 of the 300 remain, 127 in total, which with a terminator
  // fills 128 bytes. The overlong name is shortened and the record is kept.
  EXPECT_EQ(rs[0].source, "ent_" + std::string(123, 'n'));
  std::vector<qz::graph::ScrapedEntity> es;
  ASSERT_EQ(
      qz::graph::scrape_entities(
          ("[{\"entity\": \"A\", \"entity_type\": \"" + std::string(64, 'x') + "\"}]").c_str(),
          &es),
      0);
  ASSERT_EQ(es.size(), 1u);
  // An overlong type name costs the entity neither its place in the list nor the return code of 0.
  EXPECT_EQ(es[0].type, static_cast<uint32_t>(QZ_ENTITY_TYPE_PERSON));
}

TEST(ContextGraph, MemoryLayerOwnsItsGraph) {
  Db db = open_db(4, QZ_INDEX_TYPE_FLAT);
  QZ_ContextGraphConfig gc = context_graph_config_default();
  // Only the address of this variable matters: it is a recognisable non-null value that shows
  // whether the layer replaced the pointer.
  int marker;
  gc.llm = &marker;
  QZ_MemoryLayerConfig c = memory_layer_config_default();
  c.context_graph_config = &gc;
  {
    // A configuration alone does not switch the graph on, and as the flag is off the caller's
    // structure is left as it was.
    Layer plain(memory_layer_create(db.get(), &c));  // not enabled: no graph
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->context_graph, nullptr);
    EXPECT_EQ(gc.llm, &marker);
  }
  c.enable_context_graph = 1;
  Layer layer(memory_layer_create(db.get(), &c));
  ASSERT_NE(layer, nullptr);
  ASSERT_NE(layer->context_graph, nullptr);
  // Creating the layer writes to the caller's own graph configuration, so a client set there
  // beforehand does not survive the call.
  EXPECT_EQ(gc.llm, nullptr) << "the layer's (absent) client is stored into the configuration";
  c.context_graph_config = nullptr;
  Layer none(memory_layer_create(db.get(), &c));
  // Enabling the graph without a configuration still yields a usable layer, just one without a
  // graph.
  EXPECT_EQ(none->context_graph, nullptr);
}

}  // namespace context_graph_test
