// One context graph shared by threads that add, join, search, walk, delete and extract at once:
// every name added by every thread ends up as exactly one entity with all its mentions, and
// results read while others write are whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/chat_fake.hpp"
#include "agent/context_graph.h"
#include "agent/context_graph.hpp"

namespace context_graph_concurrency_test {

using namespace qz_test;

namespace {

// Every name embedded here starts with 'n' or 'Z', which gives a second component of 0.05 (110 % 7
// = 5) or 0.06 (90 % 7 = 6). The readers' query {1, 0} therefore has a cosine near 0.998 with
// them, well over the 0.5 threshold.
float* unit_vector(const char* text, size_t* dim, void*) {
  auto* v = static_cast<float*>(std::malloc(2 * sizeof(float)));
  v[0] = 1.0f;
  v[1] = static_cast<float>(text[0] % 7) * 0.01f;
  *dim = 2;
  return v;
}

}  // namespace

TEST(ContextGraphConcurrency, WritersReadersAndExtractorsShareOneGraph) {
  auto fake = std::make_shared<ChatFake>();
  // The answer carries both lists, so the same text can serve the entity request and the
  // relationship request of an extraction.
  fake->answers({R"({"entities": [{"entity": "Zed", "entity_type": "person"}],
                     "relationships": [{"source": "Zed", "relationship": "knows",
                                        "destination": "Ann"}]})"});
  QZ_ContextGraphConfig c = context_graph_config_default();
  c.embedding_callback = unit_vector;
  c.similarity_threshold = 0.5;
  // The configuration holds a raw pointer to this client, so it has to stay in scope until the
  // graph is destroyed at the end.
  Llm shared_llm(chat_client(fake));
  c.llm = shared_llm.get();
  QZ_ContextGraph* g = context_graph_create(&c);
  ASSERT_NE(g, nullptr);

  constexpr int kWriters = 4, kNames = 30, kRounds = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kNames; ++i) {
          // The record borrows the characters of this string, so the string must live until the
          // add call returns.
          const std::string name = "n" + std::to_string(i);
          QZ_GraphEntity e{};
          e.name = const_cast<char*>(name.c_str());
          context_graph_add_entities(g, &e, 1);
          // The ids form a ring of ten: i = 0 gives ent_1 to ent_2 and i = 9 gives ent_10 to
          // ent_1. An endpoint may be named here before its entity exists.
          const std::string s = "ent_" + std::to_string(1 + i % 10);
          const std::string d = "ent_" + std::to_string(1 + (i + 1) % 10);
          QZ_GraphRelationship r{};
          r.source_entity_id = const_cast<char*>(s.c_str());
          r.destination_entity_id = const_cast<char*>(d.c_str());
          r.relationship_type = const_cast<char*>("next");
          context_graph_add_relationships(g, &r, 1);
        }
    });
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      const float q[2] = {1.0f, 0.0f};
      std::vector<QZ_GraphQueryResult> res(8);
      // The counter is shared by both readers. Asking for four rounds in total makes sure that
      // reads happen even when the writers finish first.
      while (!stop.load() || reads.load() < 4) {
        int n = context_graph_search(g, q, 2, nullptr, nullptr, nullptr, res.data(), res.size());
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; ++i) {
          // Extraction stores nothing in the graph, so the model's "knows" must not turn up among
          // the writers' relationships.
          EXPECT_STREQ(res[i].relationship_type, "next");
          graph_query_result_free(&res[i]);
        }
        n = context_graph_get_related(g, "ent_1", 3, res.data(), res.size());
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; ++i) graph_query_result_free(&res[i]);
        ++reads;
      }
    });
  threads.emplace_back([&] {
    // Deletes of ids nobody makes, and extraction with the model, beside the writers.
    const char* absent[] = {"ent_100000", "rel_100000"};
    // Twenty rounds take the delete and extraction paths repeatedly while names are still being
    // joined.
    for (int i = 0; i < 20; ++i) {
      context_graph_delete_entities(g, absent, 1);
      context_graph_delete_relationships(g, absent + 1, 1);
      QZ_GraphEntity* es = nullptr;
      QZ_GraphRelationship* rs = nullptr;
      size_t ne = 0, nr = 0;
      EXPECT_EQ(
          context_graph_extract(g, "Zed knows Ann.", nullptr, "a", nullptr, &es, &ne, &rs, &nr), 0);
      EXPECT_EQ(ne, 1u);
      EXPECT_EQ(nr, 1u);
      // The caller owns the results: first the contents of each record are released, then the
      // arrays that hold them.
      for (size_t j = 0; j < ne; ++j) graph_entity_free(&es[j]);
      for (size_t j = 0; j < nr; ++j) graph_relationship_free(&rs[j]);
      std::free(es);
      std::free(rs);
    }
  });
  // The writers are joined before the flag is raised, so the readers overlap with all of the
  // writing. The flag must be set before the second join loop, or the readers would never leave
  // theirs.
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  stop = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  std::set<std::string> names;
  // The maps are read directly, which is sound only because every thread has been joined. A failed
  // insert means that two threads created the same name; 4 writers times 3 rounds make 12
  // mentions.
  for (const auto& [id, e] : g->entity_by_id) {
    EXPECT_TRUE(names.insert(e->name).second) << e->name;
    EXPECT_EQ(e->mentions, static_cast<uint64_t>(kWriters * kRounds)) << e->name;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kNames));
  // The 360 relationship adds collapse into the ten edges of the ring.
  EXPECT_EQ(g->relationship_by_id.size(), 10u);
  context_graph_destroy(g);
}

}  // namespace context_graph_concurrency_test
