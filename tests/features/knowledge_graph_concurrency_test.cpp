// Knowledge graph under threads: resolutions of one new name and type racing to add it, and
// searches, walks and statistics running while writers add, merge and remove entities.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "features/knowledge_graph.h"
#include "features/knowledge_graph_test_util.hpp"

namespace knowledge_graph_concurrency_test {

namespace {

using qz_test::Kg;

constexpr size_t kDim = 8;

// Every component is a whole number from -5 to 5 and depends only on the seed. Seeds that differ
// by 11 give the same vector, because 31 * 11 is a multiple of 11, so the 100 base entities below
// share 11 distinct embeddings.
std::vector<float> embedding(int seed) {
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i)
    v[i] = static_cast<float>((seed * 31 + static_cast<int>(i) * 7) % 11) - 5.0f;
  return v;
}

TEST(KnowledgeGraphConcurrency, RacingResolutionsAddOneEntity) {
  const QZ_KGConfig c = qz_test::kg_config(kDim);
  Kg g(kg_create(&c));
  constexpr int kNames = 200, kThreads = 4;
  // Each thread writes only its own row, so the results need no lock and are read after the joins.
  std::vector<std::vector<uint64_t>> got(kThreads, std::vector<uint64_t>(kNames));
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      // A starting gate: no thread goes on until all four have arrived, so they resolve the same
      // names at nearly the same time.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kNames; ++i) {
        const std::vector<float> v = embedding(i);
        // Embeddings of other dimensions keep the similarity step out: only the name decides.
        got[static_cast<size_t>(t)][static_cast<size_t>(i)] = kg_resolve_entity(
            g.get(), ("name" + std::to_string(i)).c_str(), "thing", v.data(), kDim - 1);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  for (int i = 0; i < kNames; ++i) {
    EXPECT_NE(got[0][static_cast<size_t>(i)], 0u);
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(got[static_cast<size_t>(t)][static_cast<size_t>(i)],
                got[0][static_cast<size_t>(i)]);
  }
  QZ_KGStats s;
  ASSERT_EQ(kg_get_stats(g.get(), &s), 0);
  // Equal ids alone would not show an extra entity that nobody was given; the total of 200 does.
  EXPECT_EQ(s.entity_count, static_cast<size_t>(kNames));
}

TEST(KnowledgeGraphConcurrency, ReadersBesideAddsMergesAndRemovals) {
  const QZ_KGConfig c = qz_test::kg_config(kDim, 64, 64);
  Kg g(kg_create(&c));
  std::vector<uint64_t> base;
  for (int i = 0; i < 100; ++i) {
    const std::vector<float> v = embedding(i);
    base.push_back(
        kg_add_entity(g.get(), ("b" + std::to_string(i)).c_str(), "base", v.data(), kDim));
  }
  // Links the base entities into one chain of 99 relations. The readers rely on it: the path from
  // base[0] to base[50] has 51 entities, and no writer adds a shortcut between two of them.
  for (int i = 0; i + 1 < 100; ++i)
    kg_add_relation(g.get(), base[static_cast<size_t>(i)], "next", base[static_cast<size_t>(i) + 1],
                    1);

  std::atomic<int> writers_left{2};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  // Adds pairs of joined entities, merges each pair and removes every other survivor.
  pool.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const std::vector<float> v = embedding(1000 + i);
      const uint64_t a = kg_add_entity(g.get(), "w", "work", v.data(), kDim);
      const uint64_t b =
          kg_resolve_entity(g.get(), ("r" + std::to_string(i)).c_str(), "work", nullptr, 0);
      // The order matters: both entities must exist before they are joined, and the merge comes
      // last because b is gone after it. A failed step skips the rest and counts once.
      if (a == 0 || b == 0 || kg_add_relation(g.get(), a, "pair", b, 1) == 0 ||
          kg_add_relation(g.get(), b, "to", base[static_cast<size_t>(i) % 100], 1) == 0 ||
          kg_merge_entities(g.get(), a, b) != 0)
        failures.fetch_add(1);
      // The first id passed to the merge survives, so a can still be removed. Even rounds do so,
      // which leaves 150 of the 300.
      if (i % 2 == 0 && kg_remove_entity(g.get(), a) != 0) failures.fetch_add(1);
    }
    writers_left.fetch_sub(1);
  });
  pool.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      // Exactly the embedding of base[i % 100], so the resolution should settle on a similar base
      // entity instead of adding one called "twin".
      const std::vector<float> v = embedding(i % 100);
      if (kg_resolve_entity(g.get(), "twin", "base", v.data(), kDim) == 0) failures.fetch_add(1);
      kg_set_entity_prop(g.get(), base[static_cast<size_t>(i) % 100], "k",
                         std::to_string(i).c_str());
    }
    writers_left.fetch_sub(1);
  });
  for (int r = 0; r < 3; ++r) {
    // Query vector and result buffers belong to one reader, so the graph is the only thing the
    // threads contend for, apart from the atomic counters.
    pool.emplace_back([&, r] {
      const std::vector<float> q = embedding(7 + r);
      std::vector<QZ_KGSearchResult> res(10);
      std::vector<uint64_t> ids(64);
      std::vector<QZ_KGLinkPrediction> links(8);
      std::vector<QZ_KGTriple> triples(16);
      // A bounded number of rounds: readers that loop until the writers end can starve them.
      for (int round = 0; round < 150 && writers_left.load() > 0; ++round) {
        std::this_thread::yield();
        int n = kg_search_similar(g.get(), q.data(), kDim, 10, res.data());
        if (n < 0) failures.fetch_add(1);
        // A negative result is passed on as 0, since -1 cast to size_t would ask for a huge number
        // of results to be freed.
        kg_free_search_results(res.data(), n > 0 ? static_cast<size_t>(n) : 0);
        n = kg_hybrid_search(g.get(), q.data(), kDim, "work", "pair", 10, res.data());
        if (n < 0) failures.fetch_add(1);
        kg_free_search_results(res.data(), n > 0 ? static_cast<size_t>(n) : 0);
        n = kg_search_by_text(g.get(), "r1", q.data(), kDim, 10, res.data());
        if (n < 0) failures.fetch_add(1);
        kg_free_search_results(res.data(), n > 0 ? static_cast<size_t>(n) : 0);
        // The start entity always exists and counts as visited, so fewer than one id is a failure.
        if (kg_traverse(g.get(), base[0], 200, ids.data(), ids.size()) < 1) failures.fetch_add(1);
        if (kg_shortest_path(g.get(), base[0], base[50], ids.data(), ids.size()) != 51)
          failures.fetch_add(1);
        QZ_KGSubgraph sg;
        if (kg_extract_subgraph(g.get(), base[10], 2, &sg) != 0) failures.fetch_add(1);
        kg_free_subgraph(&sg);
        n = kg_predict_links(g.get(), base[3], 8, links.data());
        // The predicate text of each prediction belongs to the caller. A negative n skips the
        // loop.
        for (int i = 0; i < n; ++i) std::free(links[static_cast<size_t>(i)].predicted_predicate);
        const uint64_t s = base[5];
        n = kg_query_triples(g.get(), nullptr, "pair", nullptr, triples.data(), triples.size());
        kg_free_triples(triples.data(), n > 0 ? static_cast<size_t>(n) : 0);
        n = kg_query_triples(g.get(), &s, nullptr, nullptr, triples.data(), triples.size());
        kg_free_triples(triples.data(), n > 0 ? static_cast<size_t>(n) : 0);
        // Both counts must come from one consistent state. If they were read while a writer was
        // halfway through adding or removing a relation, they could differ.
        QZ_KGStats st;
        if (kg_get_stats(g.get(), &st) != 0 || st.triple_count != st.relation_count)
          failures.fetch_add(1);
        if (kg_entity_centrality(g.get(), base[1]) < 0.0f) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  QZ_KGStats st;
  ASSERT_EQ(kg_get_stats(g.get(), &st), 0);
  EXPECT_EQ(st.entity_count, 100u + 150u);  // base, and the survivors of the odd rounds
  // No entity may carry the name "twin", which confirms that all 300 resolutions in the second
  // writer found an existing one.
  uint64_t out[4];
  EXPECT_EQ(kg_find_entities_by_name(g.get(), "twin", out, 4), 0);  // similar bases reused
}

}  // namespace

}  // namespace knowledge_graph_concurrency_test
