// Knowledge graph queries: ranking against brute-force cosine (bit for bit, NaN last), text and
// hybrid scoring, resolution, duplicates, link prediction, merging, triple patterns, and the
// walks, paths, subgraphs and centrality against a reference walk on random graphs whose
// loaded relations name missing entities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "features/knowledge_graph.h"
#include "features/knowledge_graph_internal.hpp"
#include "features/knowledge_graph_test_util.hpp"
#include "storage/database_file_util.hpp"

namespace knowledge_graph_query_test {

namespace {

using qz_test::TempDir;

using qz_test::Kg;

// Passing dim 0 gives the graph the tests call "off": entities and relations work, but embedding
// queries have nothing to search. The bucket counts let a test force many nodes into few hash
// chains. The config lives on the stack here, so the returned graph cannot lean on that pointer
// once make returns.
Kg make(size_t dim, size_t entity_buckets = 0, size_t relation_buckets = 0) {
  const QZ_KGConfig c = qz_test::kg_config(dim, entity_buckets, relation_buckets);
  return Kg(kg_create(&c));
}

// The similarity every query uses: three float sums in index order.
float ref_cosine(const float* a, const float* b, size_t dim) {
  // The sums stay in float and grow strictly one index at a time because the tests compare scores
  // with EXPECT_EQ. Summing in double, or in several lanes added at the end, would round
  // differently and change the last bits.
  float d = 0, na = 0, nb = 0;
  for (size_t i = 0; i < dim; ++i) {
    d += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A near-zero vector scores 0 instead of dividing by zero. A NaN norm compares false on both
  // sides, so it falls through and the result is NaN, which is what the ranking tests need.
  if (na < 1e-12 || nb < 1e-12) return 0.0f;
  // Each root is taken separately and then multiplied. The root of na * nb is equal on paper but
  // can round to another float.
  return d / (std::sqrt(na) * std::sqrt(nb));
}

// A unit vector of `dim` floats at cosine c to the first axis.
std::vector<float> at_cosine(float c, size_t dim = 4) {
  std::vector<float> v(dim, 0.0f);
  v[0] = c;
  // The second component brings the length to 1: c = 0.6 gives {0.6, 0.8, 0, 0}. It needs dim of
  // at least 2 and c within -1 to 1, since outside that range the root is NaN.
  v[1] = std::sqrt(1.0f - c * c);
  return v;
}
// With {1, 0, 0, 0} as the query, a vector from at_cosine(c) scores c up to rounding, so the
// constants in the tests below can be read directly as expected similarities.
const std::vector<float> kAxis = at_cosine(1.0f);

// Slots for one search plus the release of what the search put in them. The caller must store the
// return value in n, because the destructor releases just that many entries; a refusal of -1 is
// turned into 0 before the cast to size_t, which would otherwise make it huge.
struct Results {
  std::vector<QZ_KGSearchResult> r;
  int n = 0;
  explicit Results(size_t k) : r(k) {}
  ~Results() { kg_free_search_results(r.data(), n > 0 ? static_cast<size_t>(n) : 0); }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(r[static_cast<size_t>(i)].entity_id);
    return out;
  }
};

// The same contract as Results for calls that fill QZ_KGLinkPrediction: n must hold the returned
// count, and each predicate string in the first n slots is released with free. A result of -1
// makes the loop run zero times.
struct Predictions {
  std::vector<QZ_KGLinkPrediction> p;
  int n = 0;
  explicit Predictions(size_t k) : p(k) {}
  ~Predictions() {
    for (int i = 0; i < n; ++i) std::free(p[static_cast<size_t>(i)].predicted_predicate);
  }
};

// Highest first, NaN after every number, equal scores in the order given.
std::vector<size_t> ref_rank(const std::vector<float>& scores) {
  std::vector<size_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The early return for a NaN on the left keeps this a valid strict ordering, as two NaNs then
  // count as equal. For example, scores {0.2, NaN, 0.9, 0.2} give the order {2, 0, 3, 1}: the two
  // 0.2 entries keep their places relative to each other.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (std::isnan(scores[a])) return false;
    return std::isnan(scores[b]) || scores[a] > scores[b];
  });
  return order;
}

TEST(KnowledgeGraphSearch, SimilarMatchesBruteForceBitForBit) {
  const size_t dim = 37;  // not a multiple of any SIMD width
  Kg g = make(dim);
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss;
  std::vector<std::vector<float>> rows;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 700; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = gauss(rng);
    // Neither 5 nor 9 is a multiple of 7, so the zero row and the NaN row both survive the
    // removals below and take part in the ranking.
    if (i == 5) std::fill(v.begin(), v.end(), 0.0f);  // similarity 0
    if (i == 9) v[3] = std::numeric_limits<float>::quiet_NaN();
    ids.push_back(kg_add_entity(g.get(), ("e" + std::to_string(i)).c_str(), "t", v.data(), dim));
    rows.push_back(v);
  }
  // Removals move rows around; the search must follow the matrix, not the add order.
  for (int i = 0; i < 700; i += 7) {
    ASSERT_EQ(kg_remove_entity(g.get(), ids[static_cast<size_t>(i)]), 0);
    // The slot is cleared rather than erased so that ids and rows stay aligned by index. The
    // lookup below turns an id into its position and uses it to fetch the matching vector.
    ids[static_cast<size_t>(i)] = 0;
  }
  std::vector<float> q(dim);
  for (float& x : q) x = gauss(rng);
  std::vector<float> scores;
  std::vector<uint64_t> live;
  // The reference is built in matrix row order because ref_rank settles ties by input order.
  // Building it in add order could give another result for equal scores once removals have moved
  // rows.
  for (size_t row = 0; row < g->embedding_count(); ++row) {
    const uint64_t id = g->embedding_entity_ids[row];
    const size_t i = static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    live.push_back(id);
    scores.push_back(ref_cosine(q.data(), rows[i].data(), dim));
  }
  const std::vector<size_t> order = ref_rank(scores);
  // The three sizes cover a single winner, a partial ranking and a k above the number of rows.
  // Removing every seventh of 700 entities leaves 600, so k = 5000 must return 600 results rather
  // than fail.
  for (size_t k : {size_t{1}, size_t{25}, size_t{5000}}) {
    Results res(k);
    res.n = kg_search_similar(g.get(), q.data(), dim, k, res.r.data());
    ASSERT_EQ(static_cast<size_t>(res.n), std::min(k, live.size()));
    for (size_t i = 0; i < static_cast<size_t>(res.n); ++i) {
      const size_t want = order[i];
      EXPECT_EQ(res.r[i].entity_id, live[want]) << i;
      // NaN is not equal to itself, so EXPECT_EQ would fail even on a correct answer. For that row
      // just the id is compared here, and the check after the loop looks at the value.
      if (!std::isnan(scores[want])) {
        EXPECT_EQ(res.r[i].similarity, scores[want]) << i;
      }
      EXPECT_STREQ(res.r[i].type, "t");
    }
  }
  Results all(5000);
  all.n = kg_search_similar(g.get(), q.data(), dim, 5000, all.r.data());
  EXPECT_TRUE(std::isnan(all.r[static_cast<size_t>(all.n) - 1].similarity));  // the NaN row last
}

TEST(KnowledgeGraphSearch, RefusalsAndEmptyAnswers) {
  Kg g = make(4), off = make(0), empty = make(4);
  kg_add_entity(g.get(), "a", "t", kAxis.data(), 4);
  Results r(4);
  const float* q = kAxis.data();
  // The calls run while this table is being initialised, and the loop below merely compares. The
  // expected values separate a bad argument (-1) from a proper request with nothing to search (0).
  // The embeddings-off rows pass a nonzero dimension and still expect 0, so that answer takes
  // precedence over the dimension mismatch. No call here yields results, so r.n can stay 0.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"null graph", kg_search_similar(nullptr, q, 4, 4, r.r.data()), -1},
      {"null query", kg_search_similar(g.get(), nullptr, 4, 4, r.r.data()), -1},
      {"null results", kg_search_similar(g.get(), q, 4, 4, nullptr), -1},
      {"k 0", kg_search_similar(g.get(), q, 4, 0, r.r.data()), -1},
      {"other dimension", kg_search_similar(g.get(), q, 3, 4, r.r.data()), -1},
      {"embeddings off", kg_search_similar(off.get(), q, 3, 4, r.r.data()), 0},
      {"empty matrix", kg_search_similar(empty.get(), q, 4, 4, r.r.data()), 0},
      {"hybrid other dimension", kg_hybrid_search(g.get(), q, 5, nullptr, nullptr, 4, r.r.data()),
       -1},
      {"hybrid embeddings off", kg_hybrid_search(off.get(), q, 5, nullptr, nullptr, 4, r.r.data()),
       0},
      {"hybrid empty", kg_hybrid_search(empty.get(), q, 4, nullptr, nullptr, 4, r.r.data()), 0},
      {"hybrid k 0", kg_hybrid_search(g.get(), q, 4, nullptr, nullptr, 0, r.r.data()), -1},
      {"text null", kg_search_by_text(g.get(), nullptr, nullptr, 0, 4, r.r.data()), -1},
      {"text k 0", kg_search_by_text(g.get(), "a", nullptr, 0, 0, r.r.data()), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(KnowledgeGraphSearch, TextScores) {
  Kg g = make(4);
  const auto neg = at_cosine(-0.6f), pos = at_cosine(0.3f);
  // This entity and "paris hilton" carry no embedding, so their scores rest on the text alone even
  // when a query embedding is given.
  const uint64_t exact = kg_add_entity(g.get(), "paris", "city", nullptr, 0);
  const uint64_t part = kg_add_entity(g.get(), "paris hilton", "person", nullptr, 0);
  const uint64_t against = kg_add_entity(g.get(), "old paris", "place", neg.data(), 4);
  const uint64_t near = kg_add_entity(g.get(), "lyon", "city", pos.data(), 4);
  const uint64_t blank = kg_add_entity(g.get(), "", "none", nullptr, 0);

  Results plain(8);
  plain.n = kg_search_by_text(g.get(), "paris", nullptr, 0, 8, plain.r.data());
  // "lyon" does not contain the query and neither does the empty name, so with no text match and
  // no embedding they are left out instead of being listed at 0.
  ASSERT_EQ(plain.n, 3);
  EXPECT_EQ(plain.r[0].entity_id, exact);
  EXPECT_EQ(plain.r[0].similarity, 1.0f);
  // Both partial matches score 0.5, so they are compared as a set and the test does not depend on
  // how that tie is ordered.
  EXPECT_EQ(std::set<uint64_t>({plain.r[1].entity_id, plain.r[2].entity_id}),
            std::set<uint64_t>({part, against}));
  EXPECT_EQ(plain.r[1].similarity, 0.5f);

  // 0.5 + (-0.6) is below 0 and drops out; a cosine of 0.3 alone comes in.
  Results mixed(8);
  mixed.n = kg_search_by_text(g.get(), "paris", kAxis.data(), 4, 8, mixed.r.data());
  ASSERT_EQ(mixed.n, 3);
  // The scores behind this order are 1.0 for the exact name, 0.5 for the partial match without an
  // embedding and 0.3 for the cosine alone.
  EXPECT_EQ(mixed.ids(), std::vector<uint64_t>({exact, part, near}));
  // The tolerance check ties the score to the intended 0.3, while the next line demands the same
  // bits as the reference cosine. Together they show that nothing was added to or scaled into a
  // score that has no text part.
  EXPECT_NEAR(mixed.r[2].similarity, 0.3f, 1e-6);
  EXPECT_EQ(mixed.r[2].similarity, ref_cosine(kAxis.data(), pos.data(), 4));

  // An embedding of another dimension only turns embedding scoring off.
  Results other(8);
  other.n = kg_search_by_text(g.get(), "paris", kAxis.data(), 3, 8, other.r.data());
  EXPECT_EQ(other.n, 3);

  Results empty(8);
  empty.n = kg_search_by_text(g.get(), "", nullptr, 0, 8, empty.r.data());
  // The empty string is contained in any name, so the four named entities match at 0.5 and the
  // unnamed one matches exactly.
  ASSERT_EQ(empty.n, 5);
  EXPECT_EQ(empty.r[0].entity_id, blank);  // equal to the empty name: 1.0
  EXPECT_EQ(empty.r[0].similarity, 1.0f);
  EXPECT_EQ(empty.r[4].similarity, 0.5f);
}

TEST(KnowledgeGraphSearch, HybridFiltersMatchBruteForce) {
  const size_t dim = 8;
  Kg g = make(dim);
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss;
  const char* types[] = {"person", "city", "film"};
  std::map<uint64_t, std::vector<float>> emb;
  std::map<uint64_t, std::string> type_of;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 120; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = gauss(rng);
    const char* t = types[rng() % 3];
    // Every fifth entity has no matrix row and may never be returned.
    const uint64_t id = kg_add_entity(g.get(), "n", t, i % 5 == 4 ? nullptr : v.data(), dim);
    ids.push_back(id);
    type_of[id] = t;
    if (i % 5 != 4) emb[id] = v;
  }
  // Both ends of a "lives_in" relation go in, because the predicate filter accepts an entity
  // whether it is the subject or the object.
  std::set<uint64_t> in_lives;
  for (int i = 0; i < 80; ++i) {
    const uint64_t s = ids[rng() % ids.size()], o = ids[rng() % ids.size()];
    const char* p = rng() % 3 == 0 ? "lives_in" : "knows";
    kg_add_relation(g.get(), s, p, o, 1.0f);
    if (std::strcmp(p, "lives_in") == 0) in_lives.insert({s, o});
  }
  std::vector<float> q(dim);
  for (float& x : q) x = gauss(rng);
  struct Case {
    const char* type;
    const char* predicate;
  } cases[] = {{nullptr, nullptr},   {"person", nullptr}, {nullptr, "lives_in"},
               {"city", "lives_in"}, {"nobody", nullptr}, {nullptr, "missing"}};
  for (const Case& c : cases) {
    std::vector<float> scores;
    std::vector<uint64_t> rows;
    // Walking the matrix ids leaves out entities without a row and gives ref_rank the row order it
    // needs for ties.
    for (uint64_t id : g->embedding_entity_ids) {
      if (c.type && type_of[id] != c.type) continue;
      // "missing" is used by no relation, so this skips every row and the search must return 0,
      // not an error. The type "nobody" reaches the same empty answer through the check above.
      if (c.predicate && !(std::strcmp(c.predicate, "lives_in") == 0 && in_lives.count(id)))
        continue;
      rows.push_back(id);
      scores.push_back(ref_cosine(q.data(), emb[id].data(), dim));
    }
    const std::vector<size_t> order = ref_rank(scores);
    Results res(10);
    res.n = kg_hybrid_search(g.get(), q.data(), dim, c.type, c.predicate, 10, res.r.data());
    // The limit of 10 applies after filtering. A search that took the ten best rows first and
    // filtered them afterwards would return too few.
    ASSERT_EQ(static_cast<size_t>(res.n), std::min<size_t>(10, rows.size()));
    for (size_t i = 0; i < static_cast<size_t>(res.n); ++i) {
      EXPECT_EQ(res.r[i].entity_id, rows[order[i]]);
      EXPECT_EQ(res.r[i].similarity, scores[order[i]]);
    }
  }
}

TEST(KnowledgeGraphResolve, ExactThenSimilarThenAdd) {
  Kg g = make(4);
  const auto v75 = at_cosine(0.75f), v65 = at_cosine(0.65f), v95 = at_cosine(0.95f);
  const uint64_t paris = kg_add_entity(g.get(), "Paris", "city", kAxis.data(), 4);
  // Ann lies close to the axis on purpose: by similarity alone she would be a strong match for
  // queries about cities and robots, so just the type keeps them apart.
  const uint64_t person = kg_add_entity(g.get(), "Ann", "person", v95.data(), 4);

  // An exact name and type wins whatever the embedding.
  const auto far = at_cosine(-1.0f);
  // This vector has cosine -1 to the stored one, so the similarity step could not have found
  // Paris; the answer must come from the name and type.
  EXPECT_EQ(kg_resolve_entity(g.get(), "Paris", "city", far.data(), 4), paris);
  EXPECT_EQ(kg_resolve_entity(g.get(), "Paris", "city", nullptr, 0), paris);
  EXPECT_EQ(g->entity_count, 2u);
  // Same type at 0.75 (threshold 0.7) is reused under another name.
  EXPECT_EQ(kg_resolve_entity(g.get(), "Paname", "city", v75.data(), 4), paris);
  // 0.65 is too far: a new entity, added as an add would.
  const uint64_t added = kg_resolve_entity(g.get(), "Lutece", "city", v65.data(), 4);
  // Ids count up from 1, so getting 3 shows that the earlier resolves added no entity and used up
  // no id.
  EXPECT_EQ(added, 3u);
  ASSERT_NE(kg_get_entity(g.get(), added), nullptr);
  EXPECT_STREQ(kg_get_entity(g.get(), added)->name, "Lutece");
  // The new entity brought its vector into the matrix, which makes it a candidate for later
  // similarity matches.
  EXPECT_EQ(g->embedding_count(), 3u);
  // Another type is never reused by similarity, however close.
  const uint64_t robot = kg_resolve_entity(g.get(), "Anne", "robot", v95.data(), 4);
  EXPECT_NE(robot, person);
  EXPECT_NE(robot, paris);
  // The closer city row does not hide the person row of cosine 0.95.
  EXPECT_EQ(kg_resolve_entity(g.get(), "Annie", "person", kAxis.data(), 4), person);
  // An embedding of another dimension skips the similarity step.
  const uint64_t odd = kg_resolve_entity(g.get(), "Pariss", "city", kAxis.data(), 3);
  EXPECT_NE(odd, paris);
  // The entity keeps its three floats even though they do not fit the graph's dimension of 4.
  EXPECT_EQ(kg_get_entity(g.get(), odd)->dimension, 3u);

  // Id 0 stands for failure here, which works because real ids start at 1.
  EXPECT_EQ(kg_resolve_entity(nullptr, "a", "b", nullptr, 0), 0u);
  EXPECT_EQ(kg_resolve_entity(g.get(), nullptr, "b", nullptr, 0), 0u);
  EXPECT_EQ(kg_resolve_entity(g.get(), "a", nullptr, nullptr, 0), 0u);
}

// The first of `name` with `type` in table order, as the finder lists them.
uint64_t first_in_table(const QZ_KnowledgeGraph* g, const char* name, const char* type) {
  // The buffer limits the search to 64 entities of one name, well above the 13 or fewer this test
  // creates. A negative count skips the loop and yields 0, the same answer as no match.
  uint64_t ids[64];
  const int n = kg_find_entities_by_name(g, name, ids, 64);
  for (int i = 0; i < n; ++i)
    if (std::strcmp(kg_get_entity(g, ids[i])->type, type) == 0) return ids[i];
  return 0;
}

TEST(KnowledgeGraphResolve, ExactMatchIsFirstInTableOrder) {
  TempDir dir;
  const std::string path = dir.file("r.qzkg");
  Kg g = make(0, 3, 3);  // few slots: duplicates share chains
  // The indices 0, 3, 6 and 9 become "u" and the other eight become "t", so the two types are
  // interleaved in the chains and an exact match has to skip nodes with the right name but the
  // wrong type.
  for (int i = 0; i < 12; ++i) kg_add_entity(g.get(), "x", i % 3 ? "t" : "u", nullptr, 0);
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  Kg loaded(kg_load(path.c_str()));  // other slots, chains reversed
  ASSERT_TRUE(loaded);
  for (QZ_KnowledgeGraph* h : {g.get(), loaded.get()}) {
    // Each round removes the current first match, so the next one in the table must take over. The
    // loop ends once no "t" is left, and the resolve inside it must never add an entity, or the
    // loop would not run dry in step with the table.
    for (uint64_t want = first_in_table(h, "x", "t"); want != 0;
         want = first_in_table(h, "x", "t")) {
      EXPECT_EQ(kg_resolve_entity(h, "x", "t", nullptr, 0), want);
      ASSERT_EQ(kg_remove_entity(h, want), 0);
    }
    const uint64_t fresh = kg_resolve_entity(h, "x", "t", nullptr, 0);
    // next_entity_id is one past the last id given out, so this shows that the resolve really
    // added an entity after the last "t" was removed.
    EXPECT_EQ(fresh, h->next_entity_id - 1);
    EXPECT_EQ(kg_resolve_entity(h, "x", "t", nullptr, 0), fresh);
    EXPECT_EQ(kg_resolve_entity(h, "x", "u", nullptr, 0), first_in_table(h, "x", "u"));
  }
  // A merged-away entity is no longer found by its name.
  const uint64_t u = first_in_table(g.get(), "x", "u");
  const uint64_t other = kg_add_entity(g.get(), "y", "u", nullptr, 0);
  // The first id is kept and the second disappears. Other "x" entities of type "u" remain, so the
  // next resolve may return one of them but not u.
  ASSERT_EQ(kg_merge_entities(g.get(), other, u), 0);
  EXPECT_NE(kg_resolve_entity(g.get(), "x", "u", nullptr, 0), u);
}

TEST(KnowledgeGraphResolve, OnlyPositiveSimilarityWinsAndAddsMayFail) {
  QZ_KGConfig c = qz_test::kg_config(4);
  // A cosine of -0.5 is above this threshold, so the threshold cannot be what rejects entity "a".
  // The limit of 2 is reached by the two adds below, which makes a missing winner visible: the
  // fallback add fails and gives 0 instead of a new id.
  c.similarity_threshold = -1.0f;  // any winner would pass
  c.max_entities = 2;
  Kg g(kg_create(&c));
  const auto neg = at_cosine(-0.5f);
  const auto nan = std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
  kg_add_entity(g.get(), "a", "t", neg.data(), 4);
  kg_add_entity(g.get(), "b", "t", nan.data(), 4);
  // Neither a negative nor a NaN similarity can win; the add then fails on the limit.
  EXPECT_EQ(kg_resolve_entity(g.get(), "c", "t", kAxis.data(), 4), 0u);
  EXPECT_EQ(g->entity_count, 2u);
}

TEST(KnowledgeGraphDuplicates, PairsInRowOrder) {
  Kg g = make(4);
  // The first three entities share one vector under three different types, so the search has to
  // ignore types to pair them. Entity e is near d but not near those three: 0.5 * 0.95 + 0.866 *
  // 0.312 is about 0.745, below 0.9.
  const auto v = at_cosine(0.5f), w = at_cosine(0.95f);
  const uint64_t a = kg_add_entity(g.get(), "a", "x", v.data(), 4);
  const uint64_t b = kg_add_entity(g.get(), "b", "y", v.data(), 4);
  const uint64_t c = kg_add_entity(g.get(), "c", "z", v.data(), 4);
  kg_add_entity(g.get(), "d", "x", kAxis.data(), 4);  // cosine 0.5 to the others
  const uint64_t e = kg_add_entity(g.get(), "e", "x", w.data(), 4);
  Predictions two(2);
  // A limit of 2 keeps the first pairs met while going through the rows, each row against the
  // later ones. It is not a choice of the two best.
  two.n = kg_find_duplicates(g.get(), 0.9f, two.p.data(), 2);
  ASSERT_EQ(two.n, 2);
  EXPECT_EQ(two.p[0].entity_a, a);
  EXPECT_EQ(two.p[0].entity_b, b);
  EXPECT_EQ(two.p[1].entity_a, a);
  EXPECT_EQ(two.p[1].entity_b, c);
  EXPECT_STREQ(two.p[0].predicted_predicate, "duplicate");
  // The confidence is the plain cosine. In float, a vector against itself need not come to exactly
  // 1, so the reference value is used instead of a literal.
  EXPECT_EQ(two.p[0].confidence, ref_cosine(v.data(), v.data(), 4));

  Predictions all(16);
  all.n = kg_find_duplicates(g.get(), 0.9f, all.p.data(), 16);
  ASSERT_EQ(all.n, 4);  // a-b, a-c, b-c and d-e
  EXPECT_EQ(all.p[2].entity_a, b);
  EXPECT_EQ(all.p[3].entity_b, e);

  Kg off = make(0);
  // The return values from here on are not stored in all.n, which must stay 4 so that the
  // destructor still releases the four strings from the call above.
  EXPECT_EQ(kg_find_duplicates(off.get(), 0.9f, all.p.data(), 16), 0);
  EXPECT_EQ(kg_find_duplicates(g.get(), 0.9f, all.p.data(), 0), -1);
  EXPECT_EQ(kg_find_duplicates(g.get(), 0.9f, nullptr, 4), -1);
}

TEST(KnowledgeGraphLinks, BoostCapAndJoinedEntities) {
  Kg g = make(4);
  const auto v85 = at_cosine(0.85f), v82 = at_cosine(0.82f), v99 = at_cosine(0.99f),
             v50 = at_cosine(0.5f);
  const uint64_t a = kg_add_entity(g.get(), "a", "t", kAxis.data(), 4);
  const uint64_t b = kg_add_entity(g.get(), "b", "t", v85.data(), 4);
  const uint64_t c = kg_add_entity(g.get(), "c", "t", v82.data(), 4);
  // At 0.99 this entity is more similar to a than b or c, so it would head the list if existing
  // relations did not rule it out.
  const uint64_t joined = kg_add_entity(g.get(), "d", "t", v99.data(), 4);
  kg_add_entity(g.get(), "far", "t", v50.data(), 4);
  const uint64_t bare = kg_add_entity(g.get(), "bare", "t", nullptr, 0);
  uint64_t n[3];
  // These three have no embedding, so they can act as shared neighbours but cannot be predicted
  // themselves.
  for (uint64_t& x : n) x = kg_add_entity(g.get(), "n", "t", nullptr, 0);
  for (uint64_t x : n) kg_add_relation(g.get(), a, "p", x, 1);
  for (uint64_t x : n) kg_add_relation(g.get(), x, "p", b, 1);  // either direction counts
  kg_add_relation(g.get(), c, "p", n[0], 1);
  kg_add_relation(g.get(), joined, "p", a, 1);  // joined: never predicted

  Predictions p(8);
  p.n = kg_predict_links(g.get(), a, 8, p.p.data());
  // That leaves b and c. The entity at 0.5 shares no neighbour with a and is not similar enough on
  // its own.
  ASSERT_EQ(p.n, 2);
  EXPECT_EQ(p.p[0].entity_a, a);
  EXPECT_EQ(p.p[0].entity_b, b);
  EXPECT_EQ(p.p[0].confidence, 1.0f);  // 0.85 + 0.2 capped at 1
  EXPECT_STREQ(p.p[0].predicted_predicate, "related_to");
  EXPECT_EQ(p.p[1].entity_b, c);
  const float sim_c = ref_cosine(kAxis.data(), v82.data(), 4);
  // One shared neighbour, n[0], adds 0.1 to the similarity. The sum is formed in float in the same
  // way as the expected score so that the comparison can be exact.
  EXPECT_EQ(p.p[1].confidence, std::min(1.0f, sim_c + 0.1f));
  EXPECT_NEAR(p.p[1].confidence, 0.92f, 1e-6);

  // A neighbour reached by two of the entity's relations counts twice.
  kg_add_relation(g.get(), n[0], "q", a, 1);
  Predictions twice(8);
  twice.n = kg_predict_links(g.get(), a, 8, twice.p.data());
  ASSERT_EQ(twice.n, 2);
  EXPECT_EQ(twice.p[1].entity_b, c);
  // n[0] now counts twice for c, so 0.82 + 0.2 = 1.02 is capped at 1. That ties with b, and c
  // still comes second because b has the earlier row.
  EXPECT_EQ(twice.p[1].confidence, std::min(1.0f, sim_c + 0.2f));

  Predictions none(8);
  EXPECT_EQ(kg_predict_links(g.get(), bare, 8, none.p.data()), 0);  // no matrix row
  EXPECT_EQ(kg_predict_links(g.get(), 999, 8, none.p.data()), 0);
  EXPECT_EQ(kg_predict_links(g.get(), a, 0, none.p.data()), -1);
  EXPECT_EQ(kg_predict_links(nullptr, a, 8, none.p.data()), -1);
  Kg off = make(0);
  EXPECT_EQ(kg_predict_links(off.get(), 1, 8, none.p.data()), 0);
}

TEST(KnowledgeGraphLinks, NaNReachesNoThreshold) {
  Kg g = make(4);
  const auto nan = std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1, 0, 0};
  const uint64_t a = kg_add_entity(g.get(), "a", "t", kAxis.data(), 4);
  kg_add_entity(g.get(), "b", "t", nan.data(), 4);
  Predictions p(4);
  p.n = kg_predict_links(g.get(), a, 4, p.p.data());
  // A comparison with NaN is false, so a candidate has to be accepted for reaching the threshold.
  // Skipping it for being below would let the NaN through.
  EXPECT_EQ(p.n, 0);
}

// Sorted (subject, object) of the relations listed for an entity in an index.
std::vector<uint64_t> listed(const QZ_KnowledgeGraph* g,
                             const std::vector<qz::kg::IndexEntry*>& index, uint64_t id) {
  // What comes back are relation ids. An entity without an index entry reads as an empty list, and
  // sorting removes the list order, so callers compare membership only.
  const qz::kg::IndexEntry* e = g->index_entry(index, id);
  std::vector<uint64_t> out = e ? e->list : std::vector<uint64_t>{};
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KnowledgeGraphMerge, MovesPropertiesRelationsAndRow) {
  Kg g = make(4, 1, 1);  // one chain each: a node left behind would be walked over
  const auto v = at_cosine(0.3f);
  const uint64_t keep = kg_add_entity(g.get(), "keep", "t", kAxis.data(), 4);
  const uint64_t merge = kg_add_entity(g.get(), "merge", "t", v.data(), 4);
  const uint64_t other = kg_add_entity(g.get(), "other", "t", nullptr, 0);
  kg_set_entity_prop(g.get(), keep, "color", "red");
  // Both entities have a "color", which sets up the conflict: the kept entity's "red" must survive
  // and the merged "blue" must be dropped.
  kg_set_entity_prop(g.get(), merge, "color", "blue");
  kg_set_entity_prop(g.get(), merge, "size", "2");
  kg_set_entity_prop(g.get(), merge, "age", "9");
  // This relation joins the two entities being merged, so after the merge both of its ends are the
  // kept one. It is not dropped.
  const uint64_t between = kg_add_relation(g.get(), keep, "knows", merge, 1);
  const uint64_t out = kg_add_relation(g.get(), merge, "likes", other, 1);
  const uint64_t in = kg_add_relation(g.get(), other, "likes", merge, 1);
  const uint64_t self = kg_add_relation(g.get(), merge, "is", merge, 1);

  ASSERT_EQ(kg_merge_entities(g.get(), keep, merge), 0);
  EXPECT_EQ(kg_get_entity(g.get(), merge), nullptr);
  EXPECT_EQ(g->entity_count, 2u);
  uint64_t ids[4];
  EXPECT_EQ(kg_find_entities_by_type(g.get(), "t", ids, 4), 2);  // walks the shared chain
  EXPECT_EQ(g->embedding_count(), 1u);
  EXPECT_EQ(g->embedding_entity_ids[0], keep);

  const QZ_KGEntity* k = kg_get_entity(g.get(), keep);
  EXPECT_STREQ(k->name, "keep");
  // The three are the kept color plus size and age.
  EXPECT_EQ(k->prop_count, 3u);
  EXPECT_STREQ(kg_get_entity_prop(g.get(), keep, "color"), "red");
  EXPECT_STREQ(kg_get_entity_prop(g.get(), keep, "size"), "2");
  // New properties go to the head, so the merged list reads age, size, color. Moving age and then
  // size to the head of the kept list leaves size in front.
  EXPECT_STREQ(k->properties->key, "size");  // taken in the merged list's order, each to the head

  EXPECT_EQ(kg_get_relation(g.get(), between)->subject_id, keep);
  EXPECT_EQ(kg_get_relation(g.get(), between)->object_id, keep);
  EXPECT_EQ(kg_get_relation(g.get(), out)->subject_id, keep);
  EXPECT_EQ(kg_get_relation(g.get(), in)->object_id, keep);
  EXPECT_EQ(kg_get_relation(g.get(), self)->object_id, keep);
  // A relation with both ends on the kept entity must show up in both indexes, once in each; a
  // second copy would make the lists differ.
  EXPECT_EQ(listed(g.get(), g->subject_index, keep), std::vector<uint64_t>({between, out, self}));
  EXPECT_EQ(listed(g.get(), g->object_index, keep), std::vector<uint64_t>({between, in, self}));
  EXPECT_TRUE(listed(g.get(), g->subject_index, merge).empty());
  EXPECT_TRUE(listed(g.get(), g->object_index, merge).empty());
  // The degree is 2 for between, 2 for self, and 1 each for out and in, which makes 6. It is
  // divided by the number of other entities, here 1.
  EXPECT_FLOAT_EQ(kg_entity_centrality(g.get(), keep), 6.0f);

  // The moved relations survive a round trip and go with the kept entity.
  TempDir dir;
  const std::string path = dir.file("m.qzkg");
  ASSERT_EQ(kg_save(g.get(), path.c_str()), 0);
  Kg h(kg_load(path.c_str()));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->relation_count, 4u);
  ASSERT_EQ(kg_remove_entity(h.get(), keep), 0);
  // All four relations have the kept entity at one end or both, so removing it must take every one
  // of them along.
  EXPECT_EQ(h->relation_count, 0u);

  // The cases are merging an entity with itself, naming the already merged id on either side, and
  // keeping an id that was never given out. The count check after the loop shows that a refusal
  // leaves the graph as it was.
  struct Refusal {
    uint64_t keep, merge;
  } refusals[] = {{keep, keep}, {keep, merge}, {merge, keep}, {99, other}};
  for (const Refusal& r : refusals) EXPECT_EQ(kg_merge_entities(g.get(), r.keep, r.merge), -1);
  EXPECT_EQ(kg_merge_entities(nullptr, 1, 2), -1);
  EXPECT_EQ(g->entity_count, 2u);
}

// Links a relation as a loaded file would, without checking that its ends are entities.
void link_loaded_relation(QZ_KnowledgeGraph* g, uint64_t s, const char* p, uint64_t o) {
  auto* n = new qz::kg::RelationNode;
  // The id comes from the graph's own counter, which moves on, so a relation added later cannot
  // receive the same one.
  n->r.relation_id = g->next_relation_id++;
  n->r.subject_id = s;
  n->r.object_id = o;
  n->r.predicate = strdup(p);
  // The graph takes the node over here; the caller keeps no pointer and must not delete it.
  g->link_relation(n);
}

// Holds the triples of one query and releases what the query put in them. As with Results, n must
// be set from the return value, and a refusal counts as zero.
struct Triples {
  std::vector<QZ_KGTriple> t;
  int n = 0;
  explicit Triples(size_t k) : t(k) {}
  ~Triples() { kg_free_triples(t.data(), n > 0 ? static_cast<size_t>(n) : 0); }
};

TEST(KnowledgeGraphTriples, PatternsMatchBruteForce) {
  Kg g = make(0);
  std::mt19937 rng(2);
  std::vector<uint64_t> ents;
  for (int i = 0; i < 12; ++i)
    ents.push_back(kg_add_entity(g.get(), ("e" + std::to_string(i)).c_str(), "t", nullptr, 0));
  const char* preds[] = {"a", "b", "c"};
  struct Rel {
    uint64_t s, o;
    std::string p;
    float w;
  };
  std::map<uint64_t, Rel> rels;
  for (int i = 0; i < 60; ++i) {
    const uint64_t s = ents[rng() % ents.size()], o = ents[rng() % ents.size()];
    const char* p = preds[rng() % 3];
    // Steps of 1/8 are exact in float and print exactly with to_string, and each relation gets its
    // own value. Two relations with the same subject, predicate and object therefore stay
    // distinguishable in the comparison.
    const float w = static_cast<float>(i) / 8;
    rels[kg_add_relation(g.get(), s, p, o, w)] = {s, o, p, w};
  }
  kg_remove_entity(g.get(), ents[3]);
  // Removing an entity also removes the relations at either end of it, so the reference drops the
  // same ones.
  for (auto it = rels.begin(); it != rels.end();)
    it = (it->second.s == ents[3] || it->second.o == ents[3]) ? rels.erase(it) : std::next(it);

  const uint64_t s1 = ents[1], o2 = ents[2], gone = ents[3];
  // A null field matches anything. The mix covers patterns with one, two or three fields fixed and
  // none at all, plus a removed entity and an unused predicate, which both expect zero results
  // instead of an error.
  struct Case {
    const uint64_t* s;
    const char* p;
    const uint64_t* o;
  } cases[] = {{nullptr, nullptr, nullptr}, {&s1, nullptr, nullptr},   {nullptr, nullptr, &o2},
               {nullptr, "b", nullptr},     {&s1, "a", nullptr},       {&s1, "b", &o2},
               {nullptr, "c", &o2},         {&gone, nullptr, nullptr}, {nullptr, "zz", nullptr}};
  for (const Case& c : cases) {
    // Multisets ignore the order of the answers, which a pattern may influence, yet still notice a
    // triple returned twice or too few times.
    std::multiset<std::string> want, got;
    for (const auto& [id, r] : rels)
      if ((!c.s || r.s == *c.s) && (!c.o || r.o == *c.o) && (!c.p || r.p == c.p))
        want.insert(std::to_string(r.s) + r.p + std::to_string(r.o) + std::to_string(r.w));
    Triples t(100);
    t.n = kg_query_triples(g.get(), c.s, c.p, c.o, t.t.data(), 100);
    ASSERT_GE(t.n, 0);
    for (int i = 0; i < t.n; ++i) {
      const QZ_KGTriple& x = t.t[static_cast<size_t>(i)];
      got.insert(std::to_string(x.subject_id) + x.predicate + std::to_string(x.object_id) +
                 std::to_string(x.score));
      // Names start at e0 while ids start at 1, so the entity with id 5 is called "e4".
      EXPECT_EQ(std::string(x.subject_name), "e" + std::to_string(x.subject_id - 1));
    }
    EXPECT_EQ(got, want);
  }
  // A loaded relation may name a missing entity: its name reads "?".
  link_loaded_relation(g.get(), s1, "zz", 500);
  Triples odd(4);
  odd.n = kg_query_triples(g.get(), nullptr, "zz", nullptr, odd.t.data(), 4);
  ASSERT_EQ(odd.n, 1);
  EXPECT_EQ(odd.t[0].object_id, 500u);
  EXPECT_STREQ(odd.t[0].object_name, "?");
  // s1 is ents[1], named "e1", so just the missing end gets the placeholder.
  EXPECT_STREQ(odd.t[0].subject_name, "e1");

  Triples few(3);
  few.n = kg_query_triples(g.get(), nullptr, nullptr, nullptr, few.t.data(), 3);
  EXPECT_EQ(few.n, 3);
  EXPECT_EQ(kg_query_triples(g.get(), nullptr, nullptr, nullptr, few.t.data(), 0), -1);
  EXPECT_EQ(kg_query_triples(nullptr, nullptr, nullptr, nullptr, few.t.data(), 3), -1);
  kg_free_triples(nullptr, 3);
}

// The walk as first described: a visit list searched linearly, expanding through the index
// lists in their order (objects of subject relations, then subjects of object relations).
struct RefWalk {
  // Parallel lists: entry i gives an id, the id it was first reached from and its distance from
  // the start. The start itself has 0 as its parent.
  std::vector<uint64_t> visited, parent;
  std::vector<size_t> depth;
};
RefWalk ref_walk(const QZ_KnowledgeGraph* g, uint64_t start, size_t max_depth) {
  RefWalk w{{start}, {0}, {0}};
  // visited is both the result and the queue. Entries appended inside the loop are reached later
  // by f, which gives breadth-first order and therefore shortest distances.
  for (size_t f = 0; f < w.visited.size(); ++f) {
    // An entry at the depth limit stays in the result but is not expanded, so a limit of 0 returns
    // the start alone.
    if (w.depth[f] >= max_depth) continue;
    const uint64_t cur = w.visited[f];
    // Neighbours are collected first and filtered afterwards. The list may repeat an id or contain
    // cur itself through a self-relation; the search below drops those. No check is made that an
    // id belongs to an entity, so missing ids are visited and walked through as well.
    std::vector<uint64_t> next;
    if (const auto* e = g->index_entry(g->subject_index, cur))
      for (uint64_t r : e->list) next.push_back(g->find_relation(r)->object_id);
    if (const auto* e = g->index_entry(g->object_index, cur))
      for (uint64_t r : e->list) next.push_back(g->find_relation(r)->subject_id);
    for (uint64_t id : next) {
      if (std::find(w.visited.begin(), w.visited.end(), id) != w.visited.end()) continue;
      w.visited.push_back(id);
      w.parent.push_back(cur);
      w.depth.push_back(w.depth[f] + 1);
    }
  }
  return w;
}

// A random graph with removals (so index lists are reordered) and relations to missing ids.
Kg random_graph(unsigned seed, std::vector<uint64_t>& entities) {
  Kg g = make(0);
  std::mt19937 rng(seed);
  for (int i = 0; i < 60; ++i) entities.push_back(kg_add_entity(g.get(), "n", "t", nullptr, 0));
  for (int i = 0; i < 90; ++i)
    kg_add_relation(g.get(), entities[rng() % 60], "p", entities[rng() % 60], 1);
  for (int i = 0; i < 6; ++i) {
    const size_t victim = rng() % entities.size();
    kg_remove_entity(g.get(), entities[victim]);
    // Erasing the victim keeps the list to live entities, so the later picks and the tests that
    // use this list as starting points stay valid.
    entities.erase(entities.begin() + static_cast<long>(victim));
  }
  // The targets are 1000 to 1003. With eight relations sharing four missing ids, two entities can
  // be connected through an id that has no entity. The call after this loop also makes 1003 a
  // subject, so a missing id appears in both indexes.
  for (int i = 0; i < 8; ++i)
    link_loaded_relation(g.get(), entities[rng() % entities.size()], "p", 1000 + rng() % 4);
  link_loaded_relation(g.get(), 1003, "p", entities[0]);
  return g;
}

TEST(KnowledgeGraphWalks, TraverseAndPathsMatchReferenceWalk) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::vector<uint64_t> ents;
    Kg g = random_graph(seed, ents);
    for (uint64_t start : ents) {
      for (size_t depth : {size_t{0}, size_t{1}, size_t{2}, size_t{50}}) {
        const RefWalk w = ref_walk(g.get(), start, depth);
        // At most 54 entities and 4 missing ids can be reached, so a buffer of 200 never cuts the
        // result and the sizes can be compared directly.
        std::vector<uint64_t> out(200);
        const int n = kg_traverse(g.get(), start, depth, out.data(), 200);
        ASSERT_EQ(static_cast<size_t>(n), w.visited.size());
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(out, w.visited) << start << " depth " << depth;
        // A smaller max_count must return the start of the same walk, not some other selection of
        // it.
        const int few = kg_traverse(g.get(), start, depth, out.data(), 3);
        EXPECT_EQ(static_cast<size_t>(few), std::min<size_t>(3, w.visited.size()));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + few, w.visited.begin()));
      }
      // Paths to every entity: the reference walk's parents, limited by max_len.
      const RefWalk w = ref_walk(g.get(), start, SIZE_MAX);
      for (uint64_t to : ents) {
        const auto at = std::find(w.visited.begin(), w.visited.end(), to);
        std::vector<uint64_t> want;
        if (at != w.visited.end())
          for (size_t i = static_cast<size_t>(at - w.visited.begin());;) {
            // The path is rebuilt from the target back to the start by following parents, putting
            // each id in front. When the target is the start, the loop stops at once with a path
            // of one id.
            want.insert(want.begin(), w.visited[i]);
            if (w.visited[i] == start) break;
            i = static_cast<size_t>(std::find(w.visited.begin(), w.visited.end(), w.parent[i]) -
                                    w.visited.begin());
          }
        std::vector<uint64_t> path(100);
        // max_len counts the ids on the path, both ends included. A path of three ids is tried
        // with 3, 6 and 2, where the last must fail. An unreachable target is tried with 5, 3 and
        // 1 and must fail each time.
        for (size_t max_len : {want.empty() ? size_t{5} : want.size(), want.size() + 3,
                               want.size() > 1 ? want.size() - 1 : size_t{1}}) {
          const int n = kg_shortest_path(g.get(), start, to, path.data(), max_len);
          if (want.empty() || want.size() > max_len) {
            EXPECT_EQ(n, -1) << start << "->" << to << " max_len " << max_len;
          } else {
            ASSERT_EQ(static_cast<size_t>(n), want.size());
            EXPECT_EQ(std::vector<uint64_t>(path.begin(), path.begin() + n), want);
          }
        }
      }
    }
  }
}

TEST(KnowledgeGraphWalks, SubgraphNeighborsAndCentralityMatchBruteForce) {
  std::vector<uint64_t> ents;
  Kg g = random_graph(9, ents);
  std::vector<QZ_KGRelation> rels;
  // The relations are copied straight from the hash chains, so the expected sets below do not
  // depend on the subject and object indexes used by the calls under test.
  for (const qz::kg::RelationNode* head : g->relation_buckets)
    for (const qz::kg::RelationNode* r = head; r; r = r->next) rels.push_back(r->r);
  for (uint64_t c : ents) {
    for (size_t radius : {size_t{0}, size_t{1}, size_t{3}}) {
      const RefWalk w = ref_walk(g.get(), c, radius);
      QZ_KGSubgraph sg;
      ASSERT_EQ(kg_extract_subgraph(g.get(), c, radius, &sg), 0);
      EXPECT_EQ(std::vector<uint64_t>(sg.entity_ids, sg.entity_ids + sg.entity_count), w.visited);
      const std::set<uint64_t> in(w.visited.begin(), w.visited.end());
      std::set<uint64_t> want;
      // A relation belongs to the subgraph if both ends were visited, even if an end is a missing
      // id or lies at the outermost radius. At radius 0 only self-relations of the centre remain.
      for (const QZ_KGRelation& r : rels)
        if (in.count(r.subject_id) && in.count(r.object_id)) want.insert(r.relation_id);
      const std::vector<uint64_t> got(sg.relation_ids, sg.relation_ids + sg.relation_count);
      EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), want);
      // A relation can be met from its subject and again from its object; comparing sizes shows
      // that it is still listed once.
      EXPECT_EQ(got.size(), want.size());  // each once
      kg_free_subgraph(&sg);
      EXPECT_EQ(sg.entity_ids, nullptr);
      EXPECT_EQ(sg.relation_count, 0u);
    }
    std::set<uint64_t> far;
    size_t degree = 0;
    for (const QZ_KGRelation& r : rels) {
      // A self-relation puts c into its own neighbour set, while several relations to the same id
      // count as one neighbour.
      if (r.subject_id == c) far.insert(r.object_id);
      if (r.object_id == c) far.insert(r.subject_id);
      // The degree counts relation ends, so a self-relation adds 2 here although it adds just one
      // neighbour above.
      degree += (r.subject_id == c) + (r.object_id == c);
    }
    std::vector<uint64_t> nb(100);
    const int n = kg_get_neighbors(g.get(), c, nb.data(), 100);
    ASSERT_GE(n, 0);
    const std::vector<uint64_t> got(nb.begin(), nb.begin() + n);
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), far);
    EXPECT_EQ(got.size(), far.size());
    EXPECT_EQ(kg_entity_centrality(g.get(), c),
              static_cast<float>(degree) / static_cast<float>(g->entity_count - 1));
  }
}

TEST(KnowledgeGraphWalks, EdgesAndRefusals) {
  Kg g = make(0);
  const uint64_t a = kg_add_entity(g.get(), "a", "t", nullptr, 0);
  const uint64_t b = kg_add_entity(g.get(), "b", "t", nullptr, 0);
  const uint64_t c = kg_add_entity(g.get(), "c", "t", nullptr, 0);
  kg_add_relation(g.get(), a, "p", b, 1);
  kg_add_relation(g.get(), c, "p", b, 1);
  kg_add_relation(g.get(), a, "self", a, 1);
  uint64_t out[8];
  // Depth 0 returns just the start, even though a has relations, one of them to itself.
  EXPECT_EQ(kg_traverse(g.get(), a, 0, out, 8), 1);
  EXPECT_EQ(out[0], a);
  // A huge max_count sizes the walk by the graph, not by the count.
  EXPECT_EQ(kg_traverse(g.get(), a, 9, out, SIZE_MAX), 3);
  EXPECT_EQ(kg_traverse(g.get(), 77, 9, out, 8), -1);
  EXPECT_EQ(kg_traverse(g.get(), a, 9, out, 0), -1);
  EXPECT_EQ(kg_traverse(g.get(), a, 9, nullptr, 8), -1);

  // Node count, not relation count, is what max_len limits: a to c takes two relations but needs a
  // max_len of 3.
  struct Path {
    uint64_t from, to;
    size_t max_len;
    std::vector<uint64_t> want;  // empty: -1
  } paths[] = {
      {a, a, 1, {a}},
      {a, b, 1, {}},  // a cut path is never reported as found
      {a, b, 2, {a, b}},
      {a, c, 2, {}},
      {a, c, 3, {a, b, c}},  // against the relation's direction
      {a, c, SIZE_MAX, {a, b, c}},
      {a, 77, 5, {}},
      {a, b, 0, {}},
  };
  for (const Path& p : paths) {
    const int n = kg_shortest_path(g.get(), p.from, p.to, out, p.max_len);
    if (p.want.empty()) {
      EXPECT_EQ(n, -1) << p.to << " " << p.max_len;
    } else {
      ASSERT_EQ(n, static_cast<int>(p.want.size()));
      EXPECT_EQ(std::vector<uint64_t>(out, out + n), p.want);
    }
  }
  // Relation a to a is found from both indexes yet is reported once. Objects come in the order of
  // the subject index, so b is listed before a.
  EXPECT_EQ(kg_get_neighbors(g.get(), a, out, 8), 2);  // b, then itself
  EXPECT_EQ(out[1], a);
  EXPECT_EQ(kg_get_neighbors(g.get(), b, out, 1), 1);
  EXPECT_EQ(kg_get_neighbors(g.get(), 77, out, 8), -1);
  // One relation to b plus two ends of the self-relation make 3, divided by the two other
  // entities.
  EXPECT_FLOAT_EQ(kg_entity_centrality(g.get(), a), 3.0f / 2.0f);  // the self-relation twice
  EXPECT_EQ(kg_entity_centrality(g.get(), 77), -1.0f);
  EXPECT_EQ(kg_entity_centrality(nullptr, a), -1.0f);
  Kg one = make(0);
  const uint64_t only = kg_add_entity(one.get(), "x", "t", nullptr, 0);
  // With a single entity the divisor would be 0, and the defined answer for that is 0.
  EXPECT_EQ(kg_entity_centrality(one.get(), only), 0.0f);

  // The fields start out filled with values that are not a real result, so the checks below can
  // tell that the call overwrote them. The pointers refer to the local array, so they must be
  // overwritten and not freed.
  QZ_KGSubgraph sg{out, 5, out, 5};
  EXPECT_EQ(kg_extract_subgraph(g.get(), 77, 1, &sg), -1);
  EXPECT_EQ(sg.entity_ids, nullptr);  // zeroed before the refusal
  EXPECT_EQ(sg.entity_count, 0u);
  EXPECT_EQ(kg_extract_subgraph(nullptr, a, 1, &sg), -1);
  EXPECT_EQ(kg_extract_subgraph(g.get(), a, 1, nullptr), -1);
  kg_free_subgraph(nullptr);
}

TEST(KnowledgeGraphStats, CountsTypesAndPredicates) {
  Kg g = make(4, 3, 3);
  const char* types[] = {"person", "city", "person", "film", "city", ""};
  std::vector<uint64_t> ids;
  for (const char* t : types) ids.push_back(kg_add_entity(g.get(), "n", t, kAxis.data(), 4));
  kg_add_entity(g.get(), "odd", "film", kAxis.data(), 2);  // not in the matrix
  kg_add_relation(g.get(), ids[0], "knows", ids[1], 1);
  kg_add_relation(g.get(), ids[1], "knows", ids[2], 1);
  kg_add_relation(g.get(), ids[2], "likes", ids[3], 1);
  QZ_KGStats s;
  ASSERT_EQ(kg_get_stats(g.get(), &s), 0);
  EXPECT_EQ(s.entity_count, 7u);
  // Seven entities but six embeddings: the one with two floats in a graph of dimension 4 counts as
  // an entity and gets no matrix row.
  EXPECT_EQ(s.relation_count, 3u);
  EXPECT_EQ(s.triple_count, 3u);
  EXPECT_EQ(s.embedding_count, 6u);
  EXPECT_EQ(s.type_count, 4u);  // the empty type counts
  EXPECT_EQ(s.predicate_count, 2u);
  EXPECT_EQ(kg_get_stats(g.get(), nullptr), -1);
  EXPECT_EQ(kg_get_stats(nullptr, &s), -1);

  // Order of first occurrence in table order.
  std::vector<std::string> want;
  // This follows the buckets and then each chain, the same order the call must use. The three
  // buckets put several entities in a chain, so the order within a chain is tested too.
  for (const qz::kg::EntityNode* head : g->entity_buckets)
    for (const qz::kg::EntityNode* e = head; e; e = e->next)
      if (std::find(want.begin(), want.end(), e->e.type) == want.end()) want.push_back(e->e.type);
  char* out[8];
  const int n = kg_get_entity_types(g.get(), out, 8);
  ASSERT_EQ(n, 4);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[i], want[static_cast<size_t>(i)]);
    // The returned strings are separate heap copies that the caller has to free.
    std::free(out[i]);
  }
  // A smaller limit returns the first types of the same order and reports how many were written,
  // not how many exist.
  ASSERT_EQ(kg_get_entity_types(g.get(), out, 2), 2);
  EXPECT_EQ(out[1], want[1]);
  std::free(out[0]);
  std::free(out[1]);
  const int p = kg_get_predicates(g.get(), out, 8);
  ASSERT_EQ(p, 2);
  // Just the two names are checked here, as a set, so the order of the predicates is left open.
  EXPECT_EQ(std::set<std::string>({out[0], out[1]}), std::set<std::string>({"knows", "likes"}));
  std::free(out[0]);
  std::free(out[1]);
  EXPECT_EQ(kg_get_entity_types(g.get(), out, 0), -1);
  EXPECT_EQ(kg_get_predicates(g.get(), nullptr, 4), -1);
  EXPECT_EQ(kg_get_predicates(nullptr, out, 4), -1);
}

}  // namespace

}  // namespace knowledge_graph_query_test
