// Property graph store: id counters and referential integrity, adjacency arrays against a model
// under random changes (swap removal, self-edges, missing ends), properties, the label finder,
// and the "QZGR" file: its bytes, round trip, failed saves and hostile loads.
#include "features/property_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"
#include "features/property_graph_internal.hpp"
#include "features/property_graph_test_util.hpp"

namespace property_graph_test {

namespace {

using qz_test::read_file;
using qz_test::write_file;

using qz_test::TempDir;

using qz_test::Graph;

Graph make(int integrity = 1) { return qz_test::make_graph(integrity); }

std::vector<uint64_t> out_ids(const QZ_GraphDB* g, uint64_t n) {
  std::vector<uint64_t> v(64);
  const int k = graph_get_edges_out(g, n, v.data(), v.size());
  v.resize(k < 0 ? 0 : static_cast<size_t>(k));
  return v;
}

std::vector<uint64_t> in_ids(const QZ_GraphDB* g, uint64_t n) {
  std::vector<uint64_t> v(64);
  const int k = graph_get_edges_in(g, n, v.data(), v.size());
  v.resize(k < 0 ? 0 : static_cast<size_t>(k));
  return v;
}

std::vector<std::pair<std::string, std::string>> props(const QZ_GraphProp* p) {
  std::vector<std::pair<std::string, std::string>> v;
  for (; p; p = p->next) v.emplace_back(p->key, p->value);
  return v;
}

// Whatever a damaged file loads as must be a sound graph: unique ids below the counters, counts
// matching the tables, and every adjacency entry naming an edge with that end.
void expect_sound(const QZ_GraphDB* g) {
  std::set<uint64_t> nodes, edges;
  // A spent counter may sit on the largest id, which is then held.
  g->for_each_node([&](const QZ_GraphNode& n) {
    EXPECT_TRUE(nodes.insert(n.node_id).second);
    EXPECT_TRUE(n.node_id < g->next_node_id || g->next_node_id == qz::pg::kIdsSpent);
    EXPECT_NE(n.node_id, 0u);
  });
  g->for_each_edge([&](const QZ_GraphEdge& e) {
    EXPECT_TRUE(edges.insert(e.edge_id).second);
    EXPECT_TRUE(e.edge_id < g->next_edge_id || g->next_edge_id == qz::pg::kIdsSpent);
  });
  EXPECT_EQ(nodes.size(), g->node_count);
  EXPECT_EQ(edges.size(), g->edge_count);
  g->for_each_node([&](const QZ_GraphNode& n) {
    for (size_t i = 0; i < n.out_count; ++i) {
      const QZ_GraphEdge* e = g->find_edge(n.out_edges[i].edge_id);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->source_id, n.node_id);
      EXPECT_EQ(e->target_id, n.out_edges[i].neighbor_id);
    }
    for (size_t i = 0; i < n.in_count; ++i) {
      const QZ_GraphEdge* e = g->find_edge(n.in_edges[i].edge_id);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->target_id, n.node_id);
    }
  });
}

TEST(PropertyGraph, ConfigDefaultsAndRefusals) {
  QZ_GraphDBConfig c;
  graph_config_init(&c);
  EXPECT_EQ(c.node_bucket_count, 4096u);
  EXPECT_EQ(c.edge_bucket_count, 8192u);
  EXPECT_EQ(c.enforce_referential_integrity, 1);
  c.node_bucket_count = 0;
  c.edge_bucket_count = 0;
  Graph g(graph_create(&c));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->node_buckets.size(), 4096u);
  EXPECT_EQ(g->edge_buckets.size(), 8192u);
  c.node_bucket_count = 3;
  c.edge_bucket_count = 5;
  Graph small(graph_create(&c));
  EXPECT_EQ(small->node_buckets.size(), 3u);

  const uint64_t a = graph_add_node(g.get(), "a");
  uint64_t out[4];
  EXPECT_EQ(graph_add_node(nullptr, "a"), 0u);
  EXPECT_EQ(graph_add_node(g.get(), nullptr), 0u);
  EXPECT_EQ(graph_add_edge(g.get(), a, a, nullptr, 1), 0u);
  EXPECT_EQ(graph_add_edge(nullptr, a, a, "e", 1), 0u);
  EXPECT_EQ(graph_remove_node(nullptr, a), -1);
  EXPECT_EQ(graph_remove_node(g.get(), 99), -1);
  EXPECT_EQ(graph_remove_edge(g.get(), 99), -1);
  EXPECT_EQ(graph_remove_edge(nullptr, 1), -1);
  EXPECT_EQ(graph_get_node(g.get(), 0), nullptr);
  EXPECT_EQ(graph_get_node(nullptr, a), nullptr);
  EXPECT_EQ(graph_get_edge(g.get(), 1), nullptr);
  EXPECT_EQ(graph_set_node_prop(g.get(), 99, "k", "v"), -1);
  EXPECT_EQ(graph_set_node_prop(g.get(), a, nullptr, "v"), -1);
  EXPECT_EQ(graph_set_node_prop(g.get(), a, "k", nullptr), -1);
  EXPECT_EQ(graph_set_edge_prop(g.get(), 1, "k", "v"), -1);
  EXPECT_EQ(graph_get_node_prop(g.get(), a, nullptr), nullptr);
  EXPECT_EQ(graph_get_edge_prop(g.get(), 1, "k"), nullptr);
  EXPECT_EQ(graph_find_nodes_by_label(g.get(), nullptr, out, 4), -1);
  EXPECT_EQ(graph_find_nodes_by_label(g.get(), "a", nullptr, 4), -1);
  EXPECT_EQ(graph_find_nodes_by_label(nullptr, "a", out, 4), -1);
  EXPECT_EQ(graph_find_nodes_by_label(g.get(), "a", out, 0), 0);
  EXPECT_EQ(graph_get_edges_out(g.get(), 99, out, 4), -1);
  EXPECT_EQ(graph_get_edges_in(g.get(), a, nullptr, 4), -1);
  EXPECT_EQ(graph_get_edges_out(g.get(), a, out, 4), 0);
  EXPECT_EQ(graph_node_count(nullptr), 0u);
  EXPECT_EQ(graph_edge_count(nullptr), 0u);
  EXPECT_EQ(graph_save(nullptr, "/tmp/x"), -1);
  EXPECT_EQ(graph_save(g.get(), nullptr), -1);
  EXPECT_EQ(graph_load(nullptr), nullptr);
  EXPECT_EQ(graph_load("/nonexistent/dir/g.qzgr"), nullptr);
  EXPECT_EQ(graph_node_count(g.get()), 1u);
  EXPECT_EQ(graph_edge_count(g.get()), 0u);
  graph_config_init(nullptr);
  graph_destroy(nullptr);
}

// Ids start at 1, are never reused, and a refused edge uses none; with integrity off an edge
// may name a missing node and then has no entry at that end.
TEST(PropertyGraph, IdsAndReferentialIntegrity) {
  for (int integrity : {1, 0}) {
    SCOPED_TRACE(integrity);
    Graph g = make(integrity);
    const uint64_t a = graph_add_node(g.get(), "n"), b = graph_add_node(g.get(), "n");
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(graph_remove_node(g.get(), b), 0);
    EXPECT_EQ(graph_add_node(g.get(), "n"), 3u);
    EXPECT_EQ(graph_add_edge(g.get(), a, a, "e", 1), 1u);
    const uint64_t to_missing = graph_add_edge(g.get(), a, 77, "e", 1);
    const uint64_t from_missing = graph_add_edge(g.get(), 78, 3, "e", 1);
    const uint64_t next = graph_add_edge(g.get(), a, 3, "e", 1);
    if (integrity) {
      EXPECT_EQ(to_missing, 0u);
      EXPECT_EQ(from_missing, 0u);
      EXPECT_EQ(next, 2u);  // the refused edges used no id
      EXPECT_EQ(graph_edge_count(g.get()), 2u);
      continue;
    }
    EXPECT_EQ(to_missing, 2u);
    EXPECT_EQ(from_missing, 3u);
    EXPECT_EQ(next, 4u);
    EXPECT_EQ(out_ids(g.get(), a), (std::vector<uint64_t>{1, 2, 4}));
    EXPECT_EQ(in_ids(g.get(), 3), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(graph_get_node(g.get(), 77), nullptr);
    // Removing such an edge, or its existing end, touches only that end.
    EXPECT_EQ(graph_remove_edge(g.get(), to_missing), 0);
    EXPECT_EQ(out_ids(g.get(), a), (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(graph_remove_node(g.get(), 3), 0);
    EXPECT_EQ(graph_get_edge(g.get(), from_missing), nullptr);
    EXPECT_EQ(out_ids(g.get(), a), (std::vector<uint64_t>{1}));
    EXPECT_EQ(graph_edge_count(g.get()), 1u);
    EXPECT_EQ(graph_add_edge(g.get(), a, a, "e", 1), 5u);
  }
}

TEST(PropertyGraph, SelfEdgesSwapRemovalAndArrayGrowth) {
  Graph g = make();
  const uint64_t a = graph_add_node(g.get(), "a"), b = graph_add_node(g.get(), "b");
  const uint64_t self = graph_add_edge(g.get(), a, a, "loop", 0.5f);
  EXPECT_EQ(out_ids(g.get(), a), std::vector<uint64_t>{self});
  EXPECT_EQ(in_ids(g.get(), a), std::vector<uint64_t>{self});

  // Removing the first of three out-edges moves the third into its place.
  const uint64_t e1 = graph_add_edge(g.get(), b, a, "x", 1);
  const uint64_t e2 = graph_add_edge(g.get(), b, a, "x", 2);
  const uint64_t e3 = graph_add_edge(g.get(), b, a, "x", 3);
  EXPECT_EQ(in_ids(g.get(), a), (std::vector<uint64_t>{self, e1, e2, e3}));
  EXPECT_EQ(graph_remove_edge(g.get(), e1), 0);
  EXPECT_EQ(out_ids(g.get(), b), (std::vector<uint64_t>{e3, e2}));
  EXPECT_EQ(in_ids(g.get(), a), (std::vector<uint64_t>{self, e3, e2}));

  // An array gets room for 4 on its first append, then doubles.
  const QZ_GraphNode* nb = graph_get_node(g.get(), b);
  EXPECT_EQ(nb->out_cap, 4u);
  for (int i = 0; i < 3; ++i) graph_add_edge(g.get(), b, b, "y", 0);
  EXPECT_EQ(nb->out_count, 5u);
  EXPECT_EQ(nb->out_cap, 8u);
  EXPECT_EQ(graph_get_node(g.get(), a)->in_cap, 4u);

  // The self-edge goes once when its node goes; so do b's edges into a.
  const size_t edges = graph_edge_count(g.get());
  EXPECT_EQ(graph_remove_node(g.get(), a), 0);
  EXPECT_EQ(graph_edge_count(g.get()), edges - 3);
  EXPECT_EQ(graph_get_edge(g.get(), self), nullptr);
  EXPECT_EQ(nb->out_count, 3u);
  EXPECT_EQ(nb->in_count, 3u);
  EXPECT_EQ(graph_remove_node(g.get(), b), 0);
  EXPECT_EQ(graph_edge_count(g.get()), 0u);
  EXPECT_EQ(graph_node_count(g.get()), 0u);
}

TEST(PropertyGraph, PropertiesAndLabelFinder) {
  Graph g = make();
  const uint64_t a = graph_add_node(g.get(), "person");
  const uint64_t e = graph_add_edge(g.get(), a, a, "knows", -2.5f);
  EXPECT_EQ(graph_set_node_prop(g.get(), a, "k1", "v1"), 0);
  EXPECT_EQ(graph_set_node_prop(g.get(), a, "k2", "v2"), 0);
  EXPECT_EQ(graph_set_node_prop(g.get(), a, "k1", "v3"), 0);
  const QZ_GraphNode* n = graph_get_node(g.get(), a);
  EXPECT_EQ(n->prop_count, 2u);  // replacing keeps the count
  EXPECT_EQ(props(n->properties),
            (std::vector<std::pair<std::string, std::string>>{{"k2", "v2"}, {"k1", "v3"}}));
  EXPECT_STREQ(graph_get_node_prop(g.get(), a, "k1"), "v3");
  EXPECT_EQ(graph_get_node_prop(g.get(), a, "zz"), nullptr);
  EXPECT_EQ(graph_set_edge_prop(g.get(), e, "since", "2001"), 0);
  EXPECT_EQ(graph_set_edge_prop(g.get(), e, "since", "2002"), 0);
  const QZ_GraphEdge* ed = graph_get_edge(g.get(), e);
  EXPECT_EQ(ed->prop_count, 1u);
  EXPECT_STREQ(graph_get_edge_prop(g.get(), e, "since"), "2002");
  EXPECT_STREQ(ed->label, "knows");
  EXPECT_EQ(ed->weight, -2.5f);

  // The finder walks the node table in order and stops at max_count.
  for (int i = 0; i < 4; ++i) graph_add_node(g.get(), "person");
  graph_add_node(g.get(), "place");
  std::vector<uint64_t> all;
  g->for_each_node([&](const QZ_GraphNode& x) {
    if (std::strcmp(x.label, "person") == 0) all.push_back(x.node_id);
  });
  ASSERT_EQ(all.size(), 5u);
  uint64_t out[8];
  EXPECT_EQ(graph_find_nodes_by_label(g.get(), "person", out, 2), 2);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 2),
            std::vector<uint64_t>(all.begin(), all.begin() + 2));
  EXPECT_EQ(graph_find_nodes_by_label(g.get(), "person", out, 8), 5);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 5), all);
  EXPECT_EQ(graph_find_nodes_by_label(g.get(), "nobody", out, 8), 0);
}

// Random adds and removals with integrity off; every node's two arrays must equal a model that
// appends and swap-removes the same way, and every edge must be findable.
TEST(PropertyGraph, AdjacencyMatchesModel) {
  Graph g = make(0);
  std::mt19937_64 rng(11);
  struct Edge {
    uint64_t s, t;
  };
  std::map<uint64_t, Edge> edges;
  std::map<uint64_t, std::vector<uint64_t>> out, in;  // node -> edge ids in array order
  auto drop = [](std::vector<uint64_t>& v, uint64_t id) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == id) {
        v[i] = v.back();
        v.pop_back();
        return;
      }
  };
  auto model_remove_edge = [&](uint64_t id) {
    const Edge e = edges.at(id);
    if (out.count(e.s)) drop(out[e.s], id);
    if (in.count(e.t)) drop(in[e.t], id);
    edges.erase(id);
  };
  auto pick = [&](const auto& m) {
    auto it = m.begin();
    std::advance(it, static_cast<long>(rng() % m.size()));
    return it->first;
  };
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 2 || out.size() < 2) {
      const uint64_t id = graph_add_node(g.get(), "n");
      ASSERT_NE(id, 0u);
      out[id];
      in[id];
    } else if (op < 7) {
      // Mostly existing ends; sometimes a self-edge or a missing end.
      const uint64_t s = rng() % 20 == 0 ? 100000 + rng() % 5 : pick(out);
      const uint64_t t = rng() % 6 == 0 ? s : rng() % 20 == 0 ? 200000 : pick(out);
      const uint64_t id = graph_add_edge(g.get(), s, t, "e", 1.0f);
      ASSERT_NE(id, 0u);
      edges[id] = {s, t};
      if (out.count(s)) out[s].push_back(id);
      if (in.count(t)) in[t].push_back(id);
    } else if (op < 9 && !edges.empty()) {
      const uint64_t id = pick(edges);
      ASSERT_EQ(graph_remove_edge(g.get(), id), 0);
      model_remove_edge(id);
    } else {
      const uint64_t victim = pick(out);
      ASSERT_EQ(graph_remove_node(g.get(), victim), 0);
      while (!out[victim].empty()) model_remove_edge(out[victim].front());
      while (!in[victim].empty()) model_remove_edge(in[victim].front());
      out.erase(victim);
      in.erase(victim);
    }
  }
  ASSERT_EQ(graph_node_count(g.get()), out.size());
  ASSERT_EQ(graph_edge_count(g.get()), edges.size());
  for (const auto& [id, list] : out) {
    EXPECT_EQ(out_ids(g.get(), id).size(), std::min<size_t>(list.size(), 64));
    const QZ_GraphNode* n = graph_get_node(g.get(), id);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->out_count, list.size());
    ASSERT_EQ(n->in_count, in[id].size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(n->out_edges[i].edge_id, list[i]);
      EXPECT_EQ(n->out_edges[i].neighbor_id, edges.at(list[i]).t);
    }
    for (size_t i = 0; i < in[id].size(); ++i) {
      EXPECT_EQ(n->in_edges[i].edge_id, in[id][i]);
      EXPECT_EQ(n->in_edges[i].neighbor_id, edges.at(in[id][i]).s);
    }
  }
  for (const auto& [id, e] : edges) {
    const QZ_GraphEdge* r = graph_get_edge(g.get(), id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->source_id, e.s);
    EXPECT_EQ(r->target_id, e.t);
  }
  expect_sound(g.get());
}

// The id index under the orders ids arrive in: handed out in order, a loaded file's table
// order, sparse and huge ids that stay in the table, and far ids first that the array later
// grows over (and so takes from the table). Each step is checked against a map.
TEST(PropertyGraph, RecordIndexFindsEveryIdInAnyOrder) {
  std::mt19937_64 rng(3);
  auto shuffled = [&](uint64_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = i + 1;
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  };
  std::vector<uint64_t> far_first = {3000, 2500, 6000, 90000, 1};
  for (uint64_t i = 2; i <= 7000; ++i)
    if (i != 2500 && i != 3000 && i != 6000) far_first.push_back(i);
  std::vector<uint64_t> ascending(5000), descending(5000), sparse(3000), huge;
  for (uint64_t i = 0; i < 5000; ++i) ascending[i] = i + 1, descending[i] = 5000 - i;
  for (uint64_t i = 0; i < 3000; ++i) sparse[i] = (i + 1) * 1000;
  for (uint64_t i = 0; i < 50; ++i) huge.push_back(UINT64_MAX - i * 7);
  huge.push_back(0);
  const struct {
    const char* name;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"ascending", ascending}, {"descending", descending}, {"shuffled", shuffled(20000)},
      {"sparse", sparse},       {"huge and zero", huge},    {"far ids first", far_first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz::pg::RecordIndex<int> index;
    ASSERT_TRUE(index.init());
    std::vector<int> values(c.ids.size());
    std::map<uint64_t, int*> model;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      const uint64_t id = c.ids[i];
      ASSERT_EQ(index.find(id), nullptr);
      ASSERT_TRUE(index.reserve(id));
      index.insert(id, &values[i]);
      model[id] = &values[i];
      if (i % 5 == 4) {  // drop an earlier id now and then
        const uint64_t gone = c.ids[rng() % (i + 1)];
        index.erase(gone);
        model.erase(gone);
      }
      if (i % 997 == 0 || i + 1 == c.ids.size()) {
        ASSERT_EQ(index.size(), model.size());
        for (uint64_t probe : c.ids) {
          auto it = model.find(probe);
          ASSERT_EQ(index.find(probe), it == model.end() ? nullptr : it->second) << probe;
        }
        for (uint64_t probe : {uint64_t{0}, uint64_t{2}, uint64_t{7001}, uint64_t{1} << 40}) {
          auto it = model.find(probe);
          EXPECT_EQ(index.find(probe), it == model.end() ? nullptr : it->second) << probe;
        }
      }
    }
  }
}

// ---- The file ---------------------------------------------------------------------------------

TEST(PropertyGraphFile, BytesOfASmallGraph) {
  TempDir dir("pgraph");
  Graph g = make();
  const uint64_t a = graph_add_node(g.get(), "a");
  graph_set_node_prop(g.get(), a, "k", "v");
  graph_add_edge(g.get(), a, a, "e", 1.5f);
  const std::string path = dir.file("g.qzgr");
  ASSERT_EQ(graph_save(g.get(), path.c_str()), 0);
  const std::string expected = std::string(
      "QZGR"                              // magic
      "\x01\x00\x00\x00"                  // version 1
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // node count
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // edge count
      "\x02\x00\x00\x00\x00\x00\x00\x00"  // next node id
      "\x02\x00\x00\x00\x00\x00\x00\x00"  // next edge id
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // node 1
      "\x01\x00\x00\x00"
      "a"                 // label
      "\x01\x00\x00\x00"  // one property
      "\x01\x00\x00\x00"
      "k"
      "\x01\x00\x00\x00"
      "v"
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // edge 1
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // source
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // target
      "\x01\x00\x00\x00"
      "e"                  // label
      "\x00\x00\xc0\x3f"   // weight 1.5
      "\x00\x00\x00\x00",  // no properties
      40 + 8 + 5 + 4 + 10 + 24 + 5 + 4 + 4);
  EXPECT_EQ(read_file(path), expected);
}

// Ids, counters, labels, weights and properties survive; property lists and chains come back
// reversed, adjacency in file order, and integrity is on whatever the saved graph had.
TEST(PropertyGraphFile, RoundTrip) {
  TempDir dir("pgraph");
  const std::string path = dir.file("g.qzgr");
  Graph g = make(0);
  // Three nodes sharing one slot of the 4096 a loaded graph has.
  std::vector<uint64_t> same;
  for (uint64_t id = 1; same.size() < 3; ++id)
    if (qz::pg::hash_u64(id, 4096) == qz::pg::hash_u64(1, 4096)) same.push_back(id);
  for (uint64_t id = 1; id <= same.back() + 2; ++id) {
    const bool shared = std::find(same.begin(), same.end(), id) != same.end();
    ASSERT_EQ(graph_add_node(g.get(), shared ? "s" : "o"), id);
  }
  const uint64_t hub = same[0];
  graph_set_node_prop(g.get(), hub, "p1", "x");
  graph_set_node_prop(g.get(), hub, "p2", "y");
  graph_set_node_prop(g.get(), hub, "p3", "");
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    const uint64_t t = 1 + rng() % (same.back() + 2);
    const uint64_t e = graph_add_edge(g.get(), hub, t, i % 2 ? "odd" : "even", 0.25f * i - 3);
    if (i % 7 == 0) graph_set_edge_prop(g.get(), e, "i", std::to_string(i).c_str());
    if (i % 5 == 0) graph_set_edge_prop(g.get(), e, "j", "z");
  }
  graph_add_edge(g.get(), hub, 999999, "dangling", 1);  // names no node
  for (uint64_t e = 3; e < 40; e += 6) graph_remove_edge(g.get(), e);
  graph_remove_node(g.get(), same.back() + 2);  // its id stays used
  graph_add_node(g.get(), "late");
  ASSERT_EQ(graph_save(g.get(), path.c_str()), 0);

  Graph h(graph_load(path.c_str()));
  ASSERT_TRUE(h);
  expect_sound(h.get());
  EXPECT_EQ(h->node_buckets.size(), 4096u);
  EXPECT_EQ(h->edge_buckets.size(), 8192u);
  EXPECT_EQ(h->next_node_id, g->next_node_id);
  EXPECT_EQ(h->next_edge_id, g->next_edge_id);
  EXPECT_EQ(graph_node_count(h.get()), graph_node_count(g.get()));
  EXPECT_EQ(graph_edge_count(h.get()), graph_edge_count(g.get()));
  g->for_each_node([&](const QZ_GraphNode& a) {
    const QZ_GraphNode* b = graph_get_node(h.get(), a.node_id);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a.label, b->label);
    EXPECT_EQ(a.prop_count, b->prop_count);
    auto pa = props(a.properties);
    std::reverse(pa.begin(), pa.end());
    EXPECT_EQ(props(b->properties), pa);
  });
  std::vector<uint64_t> file_order;  // edges leave the hub in the order they were written
  g->for_each_edge([&](const QZ_GraphEdge& a) {
    const QZ_GraphEdge* b = graph_get_edge(h.get(), a.edge_id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a.source_id, b->source_id);
    EXPECT_EQ(a.target_id, b->target_id);
    EXPECT_STREQ(a.label, b->label);
    EXPECT_EQ(a.weight, b->weight);
    EXPECT_EQ(a.prop_count, b->prop_count);
    auto pa = props(a.properties);
    std::reverse(pa.begin(), pa.end());
    EXPECT_EQ(props(b->properties), pa);
    if (a.source_id == hub) file_order.push_back(a.edge_id);
  });
  EXPECT_EQ(out_ids(h.get(), hub).size(), std::min<size_t>(file_order.size(), 64));
  const QZ_GraphNode* hn = graph_get_node(h.get(), hub);
  ASSERT_EQ(hn->out_count, file_order.size());
  for (size_t i = 0; i < file_order.size(); ++i) EXPECT_EQ(hn->out_edges[i].edge_id, file_order[i]);
  EXPECT_NE(out_ids(g.get(), hub), std::vector<uint64_t>(file_order.begin(),
                                                         file_order.begin() + 40));  // reordered

  uint64_t ga[3], ha[3];
  ASSERT_EQ(graph_find_nodes_by_label(g.get(), "s", ga, 3), 3);
  ASSERT_EQ(graph_find_nodes_by_label(h.get(), "s", ha, 3), 3);
  EXPECT_EQ(std::vector<uint64_t>(ga, ga + 3), std::vector<uint64_t>(same.rbegin(), same.rend()));
  EXPECT_EQ(std::vector<uint64_t>(ha, ha + 3), same);  // the chain reversed

  EXPECT_EQ(graph_add_edge(h.get(), hub, 999999, "x", 1), 0u);  // integrity on after a load
  EXPECT_EQ(graph_add_node(h.get(), "next"), g->next_node_id);
  EXPECT_EQ(graph_add_edge(h.get(), hub, hub, "x", 1), g->next_edge_id);
}

// FNV-1a, continued over each piece: one number for an output too long to spell out.
struct Print {
  uint64_t h = 0xCBF29CE484222325ull;
  void bytes(const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001B3ull;
  }
  void u64(uint64_t v) { bytes(&v, sizeof v); }
  void f32(float v) { bytes(&v, sizeof v); }
};

// Everything a host sees of a built graph: the saved bytes (table order, property order),
// each node's adjacency order, the label finder, and the walks that expose table and
// adjacency order (visits, paths, components, PageRank). Recorded from a seeded graph with
// removals, self-edges and properties, and again after a save and load, so that a change to
// how the graph is built cannot move any of it.
TEST(PropertyGraphFile, SeededGraphKeepsItsBytesAndWalks) {
  TempDir dir("pgraph");
  Graph g = make();
  std::mt19937 rng(77);
  const char* labels[] = {"person", "city", "thing", "event", "place"};
  constexpr uint64_t kNodes = 2500;
  for (uint64_t i = 0; i < kNodes; ++i)
    ASSERT_EQ(graph_add_node(g.get(), labels[rng() % 5]), i + 1);
  for (int i = 0; i < 25000; ++i) {
    const uint64_t s = 1 + rng() % kNodes, t = i % 97 == 0 ? s : 1 + rng() % kNodes;
    const uint64_t e =
        graph_add_edge(g.get(), s, t, labels[rng() % 3], static_cast<float>(rng() % 1000) / 64.0f);
    ASSERT_NE(e, 0u);
    if (i % 101 == 0) graph_set_edge_prop(g.get(), e, "w", std::to_string(i).c_str());
  }
  for (uint64_t n = 1; n <= kNodes; n += 37) graph_set_node_prop(g.get(), n, "name", "x");
  for (int i = 0; i < 900; ++i) graph_remove_edge(g.get(), 1 + rng() % 25000);
  for (uint64_t n = 5; n <= kNodes; n += 211) graph_remove_node(g.get(), n);

  auto fingerprint = [&](const QZ_GraphDB* h, const std::string& path) {
    EXPECT_EQ(graph_save(h, path.c_str()), 0);
    const std::string file = read_file(path);
    Print saved, adjacency, walks;
    saved.bytes(file.data(), file.size());
    std::vector<uint64_t> buf(kNodes * 20);
    for (uint64_t n = 1; n <= kNodes; ++n) {
      const QZ_GraphNode* node = graph_get_node(h, n);
      if (!node) continue;
      for (size_t i = 0; i < node->out_count; ++i) adjacency.u64(node->out_edges[i].edge_id);
      for (size_t i = 0; i < node->in_count; ++i) adjacency.u64(node->in_edges[i].edge_id);
    }
    for (const char* l : labels) {
      const int k = graph_find_nodes_by_label(h, l, buf.data(), buf.size());
      for (int i = 0; i < k; ++i) walks.u64(buf[i]);
    }
    for (uint64_t s = 1; s <= kNodes; s += 250) {
      int k = graph_bfs(h, s, 3, buf.data(), buf.size());
      for (int i = 0; i < k; ++i) walks.u64(buf[i]);
      k = graph_dfs(h, s, 4, buf.data(), 500);
      for (int i = 0; i < k; ++i) walks.u64(buf[i]);
      k = graph_get_neighbors(h, s, buf.data(), buf.size());
      for (int i = 0; i < k; ++i) walks.u64(buf[i]);
      QZ_GraphPath p{};
      if (graph_shortest_path(h, s, kNodes + 1 - s, &p) == 0) {
        for (size_t i = 0; i <= p.length; ++i) walks.u64(p.node_ids[i]);
        for (size_t i = 0; i < p.length; ++i) walks.u64(p.edge_ids[i]);
        walks.f32(p.total_weight);
      }
      graph_free_path(&p);
      walks.f32(graph_pagerank(h, s, 10, 0.85f));
      walks.f32(graph_clustering_coefficient(h, s));
    }
    const int k = graph_connected_components(h, buf.data(), buf.size());
    for (int i = 0; i < k; ++i) walks.u64(buf[i]);
    return std::vector<uint64_t>{saved.h, file.size(), adjacency.h, walks.h};
  };
  const std::vector<uint64_t> built = fingerprint(g.get(), dir.file("built.qzgr"));
  Graph loaded(graph_load(dir.file("built.qzgr").c_str()));
  ASSERT_TRUE(loaded);
  const std::vector<uint64_t> reloaded = fingerprint(loaded.get(), dir.file("loaded.qzgr"));
  EXPECT_EQ(built, (std::vector<uint64_t>{0x1960848271d38de2ull, 1035141, 0x147f6ad2bac74dedull,
                                          0x32186ca9c4870e1bull}));
  EXPECT_EQ(reloaded, (std::vector<uint64_t>{0x95617e7095a9c0ceull, 1035141, 0x21c591a157288da9ull,
                                             0x80cc260ede578b9dull}));
}

// A save that fails at any write, sync, close or rename reports -1 and leaves the old file or,
// when only the directory sync after the rename failed, the complete new one; never a mix, and
// no temporary file.
TEST(PropertyGraphFile, FailedSaveKeepsOldFile) {
  TempDir dir("pgraph");
  const std::string path = dir.file("g.qzgr");
  Graph g = make();
  for (int i = 0; i < 50; ++i) graph_add_node(g.get(), "node-with-a-longer-label");
  ASSERT_EQ(graph_save(g.get(), path.c_str()), 0);
  const std::string old = read_file(path);
  graph_add_node(g.get(), "new");
  ASSERT_EQ(graph_save(g.get(), dir.file("fresh.qzgr").c_str()), 0);
  const std::string fresh = read_file(dir.file("fresh.qzgr"));
  EXPECT_EQ(graph_save(g.get(), dir.file("missing/g.qzgr").c_str()), -1);
  for (unsigned kind : {qz_test::FaultIo::kOpen, qz_test::FaultIo::kWrite, qz_test::FaultIo::kSync,
                        qz_test::FaultIo::kRename, qz_test::FaultIo::kClose}) {
    size_t failures = 0;
    for (size_t n = 1;; ++n) {
      write_file(path, old);
      int rc;
      bool fired;
      {
        qz_test::FaultIo io;
        io.fail_nth(kind, n, ENOSPC);
        rc = graph_save(g.get(), path.c_str());
        fired = io.fired();
      }
      const std::string now = read_file(path);
      EXPECT_TRUE(now == old || now == fresh) << kind << " " << n;
      EXPECT_EQ(read_file(path + ".tmp"), "") << kind << " " << n;
      if (rc == 0) {
        EXPECT_EQ(now, fresh);
      } else {
        ++failures;
      }
      if (!fired) break;
    }
    if (kind != qz_test::FaultIo::kClose) {
      EXPECT_GT(failures, 0u) << kind;
    }
  }
}

class PropertyGraphDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    Graph g = make(0);
    const uint64_t a = graph_add_node(g.get(), "a"), b = graph_add_node(g.get(), "bb");
    graph_set_node_prop(g.get(), a, "k", "v");
    graph_add_edge(g.get(), a, b, "e", 2.0f);
    const uint64_t e = graph_add_edge(g.get(), b, a, "f", -1.0f);
    graph_set_edge_prop(g.get(), e, "w", "1");
    ASSERT_EQ(graph_save(g.get(), path.c_str()), 0);
    good = read_file(path);
  }
  QZ_GraphDB* load(const std::string& bytes) {
    write_file(path, bytes);
    return graph_load(path.c_str());
  }
  static void put64(std::string& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

  TempDir dir{"pgraph"};
  std::string path = dir.file("g.qzgr");
  std::string good;
  // Table order puts id 2 before id 1 in both tables. After the 40-byte header: node 2 "bb"
  // (8 + 6 + 4 = 18 bytes), node 1 "a" with k=v (8 + 5 + 4 + 10 = 27), edge 2 b->a with w=1
  // (24 + 5 + 4 + 4 + 10 = 47), edge 1 a->b (24 + 5 + 4 + 4 = 37).
  static constexpr size_t kFirstNode = 40, kSecondNode = 58, kFirstEdge = 85, kSecondEdge = 132;
};

TEST_F(PropertyGraphDamage, EveryTruncationAndRandomChanges) {
  {
    Graph h(load(good));
    ASSERT_TRUE(h);
    expect_sound(h.get());
  }
  for (size_t n = 0; n < good.size(); ++n) EXPECT_EQ(load(good.substr(0, n)), nullptr) << n;
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    std::string b = good;
    for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    Graph h(load(b));
    if (h) expect_sound(h.get());
  }
}

TEST_F(PropertyGraphDamage, HeaderFieldsAndRepeatedIds) {
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    size_t width;
    bool loads;
  } cases[] = {
      {"magic", 0, 'X', 1, false},
      {"version 2", 4, 2, 4, false},
      {"huge node count", 8, UINT64_MAX, 8, false},
      {"node count beyond the file", 8, 1u << 20, 8, false},
      {"huge edge count", 16, UINT64_MAX / 3, 8, false},
      {"one node too many", 8, 3, 8, false},
      {"huge label length", kFirstNode + 8, 0xFFFFFFFFu, 4, false},
      {"huge property count", kSecondNode + 13, 0x7FFFFFFFu, 4, false},
      {"huge edge property count", kFirstEdge + 37, 0xFFFFFFFFu, 4, false},
      {"node id 0", kFirstNode, 0, 8, false},
      {"repeated node id", kSecondNode, 2, 8, false},
      {"repeated edge id", kSecondEdge, 2, 8, false},
      {"next ids lag behind", 24, 0, 8, true},
      {"next edge id lags", 32, 1, 8, true},
      {"edge to a missing node", kSecondEdge + 16, 12345, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    for (size_t i = 0; i < c.width; ++i) b[c.at + i] = static_cast<char>(c.value >> (8 * i));
    Graph h(load(b));
    ASSERT_EQ(static_cast<bool>(h), c.loads);
    if (!h) continue;
    expect_sound(h.get());
    EXPECT_EQ(h->next_node_id, 3u);  // lifted past the largest loaded id
    EXPECT_EQ(h->next_edge_id, 3u);
  }
  // The edge naming a missing node has no entry there; removing it, or its existing end, is
  // clean.
  std::string b = good;
  ASSERT_EQ(b.size(), kSecondEdge + 37);
  put64(b, kSecondEdge + 16, 12345);
  Graph h(load(b));
  ASSERT_TRUE(h);
  EXPECT_EQ(out_ids(h.get(), 1), std::vector<uint64_t>{1});
  EXPECT_EQ(in_ids(h.get(), 2), std::vector<uint64_t>{});
  EXPECT_EQ(graph_remove_node(h.get(), 1), 0);
  EXPECT_EQ(graph_edge_count(h.get()), 0u);
  expect_sound(h.get());
}

// A file holding the largest id, or a counter just below it: adds hand out only unused ids and
// then refuse, and the graph still saves and loads whole.
TEST_F(PropertyGraphDamage, IdsRunOutWithoutRepeats) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    bool edges;                    // which counter the adds below exercise
    std::vector<uint64_t> handed;  // ids of three adds in a row
  } cases[] = {
      {"node id 2^64-1", kFirstNode, kMax, false, {0, 0, 0}},
      {"node counter 2^64-2", 24, kMax - 1, false, {kMax - 1, 0, 0}},
      {"node counter 2^64-1", 24, kMax, false, {0, 0, 0}},
      {"edge id 2^64-1", kFirstEdge, kMax, true, {0, 0, 0}},
      {"edge counter 2^64-2", 32, kMax - 1, true, {kMax - 1, 0, 0}},
      {"edge counter 2^64-1", 32, kMax, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    put64(b, c.at, c.value);
    Graph h(load(b));
    ASSERT_TRUE(h);
    std::vector<uint64_t> handed;
    for (int i = 0; i < 3; ++i)
      handed.push_back(c.edges ? graph_add_edge(h.get(), 1, 1, "q", 1)
                               : graph_add_node(h.get(), "n"));
    EXPECT_EQ(handed, c.handed);
    expect_sound(h.get());
    ASSERT_EQ(graph_save(h.get(), path.c_str()), 0);
    Graph back(graph_load(path.c_str()));
    ASSERT_TRUE(back);
    expect_sound(back.get());
    EXPECT_EQ(graph_node_count(back.get()), graph_node_count(h.get()));
    EXPECT_EQ(graph_edge_count(back.get()), graph_edge_count(h.get()));
    // The spent counter stays spent; the other one still hands out ids.
    EXPECT_EQ(graph_add_node(back.get(), "n") == 0, !c.edges);
    EXPECT_EQ(graph_add_edge(back.get(), 1, 1, "q", 1) == 0, c.edges);
  }
}

}  // namespace

}  // namespace property_graph_test
