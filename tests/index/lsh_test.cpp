// LSH index: seeded planes and byte-identical sections, bucket candidates ranked exactly,
// deletions, the first-pair filter, range order and cut-off, updates, the compaction rebuild,
// and sections that refuse damage.
#include "index/lsh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/random_rows.hpp"
#include "index/index_test_util.hpp"
#include "index/lsh.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "storage/soa_storage.h"

namespace lsh_test {

namespace {

using qz_test::capture;
using qz_test::feed;
using qz_test::gaussian_rows;
using qz_test::Hits;

// Lets unique_ptr call lsh_destroy, so an index is released even when an ASSERT leaves the test
// early. A store handed to lsh_create by the caller is not freed this way.
struct LSHDel {
  void operator()(QZ_LSHIndex* i) const { lsh_destroy(i); }
};
using LSH = std::unique_ptr<QZ_LSHIndex, LSHDel>;

// The result is a heap vector that callers pass straight to lsh_insert, which keeps it on success,
// so nothing here destroys it. Metadata is attached only when a key is given.
QZ_Vector* vec(const float* v, size_t dim, const char* key = nullptr, const char* value = nullptr) {
  QZ_Vector* x = vector_create_from_data(dim, v);
  if (key) vector_set_metadata(x, key, value);
  return x;
}

// Inserts in order into an empty index, so row i gets id i. The tests rely on this when they use a
// hit's id to look up its floats in data. A null config selects the defaults.
LSH filled(const std::vector<float>& data, size_t dim, const QZ_LSHConfig* c) {
  LSH l(lsh_create(dim, c, nullptr));
  for (size_t i = 0; i < data.size() / dim; ++i)
    EXPECT_EQ(lsh_insert(l.get(), vec(&data[i * dim], dim)), 0);
  return l;
}

// Uses EXPECT because ASSERT needs a void function; a failed save is reported and the bytes are
// returned anyway.
std::string save_bytes(const QZ_LSHIndex* index) {
  int rc;
  std::string s = capture([&](FILE* f) { return lsh_save(index, f, 4); }, &rc);
  EXPECT_EQ(rc, 0);
  return s;
}

// Hands the return code back instead of checking it, since several callers expect a refusal. out
// starts null, so a failed load gives an empty pointer.
LSH load_bytes(const std::string& bytes, size_t dim, int* rc) {
  void* out = nullptr;
  *rc = feed(bytes, [&](FILE* f) { return lsh_load(&out, f, dim, 4); });
  return LSH(static_cast<QZ_LSHIndex*>(out));
}

// Rows sharing q's bucket in some table, computed independently of the search.
std::set<size_t> bucket_mates(const QZ_LSHIndex* l, const float* q) {
  const size_t nt = l->config.num_tables;
  // qb holds the query's bucket in each table and rb the current row's. proj is scratch space with
  // one float per plane, overwritten by each hash_all call.
  std::vector<uint32_t> qb(nt), rb(nt);
  std::vector<float> proj(l->num_planes());
  qz::lsh_detail::hash_all(*l, q, qb.data(), proj.data());
  std::set<size_t> out;
  // Scans all stored rows, deleted ones included, so callers must drop those themselves. It shares
  // hash_all with the index, so it checks how candidates are gathered and not the hash itself. The
  // set keeps a row once even when it matches in several tables.
  for (size_t r = 0; r < l->storage->count; ++r) {
    qz::lsh_detail::hash_all(*l, l->storage->data + r * l->dimension, rb.data(), proj.data());
    for (size_t t = 0; t < nt; ++t)
      if (qb[t] == rb[t]) out.insert(r);
  }
  return out;
}

TEST(LSHCreate, DefaultsAndSeededPlanes) {
  LSH a(lsh_create(16, nullptr, nullptr));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->config.num_tables, 8u);
  EXPECT_EQ(a->config.num_hash_bits, 4u);
  EXPECT_EQ(a->config.seed, 42u);
  EXPECT_EQ(a->config.bucket_width, 4.0f);
  EXPECT_EQ(a->effective_bucket_width, 16.0f);
  // Zero counts, a zero seed and a negative width fall back to the defaults, so b must draw the
  // same planes and offsets as a.
  QZ_LSHConfig zeros{0, 0, 0, -1.0f};
  LSH b(lsh_create(16, &zeros, nullptr));
  EXPECT_EQ(a->planes, b->planes);
  EXPECT_EQ(a->offsets, b->offsets);
  // Only the seed differs from the defaults (43 instead of 42), so any change in the planes comes
  // from it.
  QZ_LSHConfig other{8, 4, 43, 4.0f};
  LSH c(lsh_create(16, &other, nullptr));
  EXPECT_NE(a->planes, c->planes);
  // Every offset is a uniform draw times the width.
  for (float o : a->offsets) {
    EXPECT_GE(o, 0.0f);
    // The bound is the effective width of 16, not the configured 4. It is inclusive because a draw
    // just below 1 may round up to the full width once multiplied.
    EXPECT_LE(o, 16.0f);
  }
  EXPECT_EQ(lsh_create(0, nullptr, nullptr), nullptr);
  QZ_SoAStorage* store = soa_storage_create(8, 0);
  EXPECT_EQ(lsh_create(16, nullptr, store), nullptr);  // a store of another dimension
  // With a matching dimension the index works on the caller's store, so the insert below shows up
  // in store->count.
  LSH borrowed(lsh_create(8, nullptr, store));
  ASSERT_NE(borrowed, nullptr);
  std::vector<float> v(8, 1.0f);
  ASSERT_EQ(lsh_insert(borrowed.get(), vec(v.data(), 8)), 0);
  EXPECT_EQ(store->count, 1u);
  // The index goes first because it still points at the store. Destroying the store afterwards
  // would be a double free if the index had owned it.
  borrowed.reset();
  soa_storage_destroy(store);  // the index did not own it
}

TEST(LSHSection, SameSeedGivesByteIdenticalSections) {
  const size_t dim = 24;
  std::vector<float> data = gaussian_rows(300, dim, 1);
  QZ_LSHConfig c{6, 10, 7, 1.5f};
  LSH a = filled(data, dim, &c), b = filled(data, dim, &c);
  // Both copies need the same deletion, since the deleted flag is part of the section and survives
  // the load, as the last check shows.
  lsh_delete(a.get(), 4);
  lsh_delete(b.get(), 4);
  const std::string sa = save_bytes(a.get());
  EXPECT_EQ(sa, save_bytes(b.get()));
  const size_t planes = 60;
  // With 60 planes (6 tables of 10 bits) and 24 dimensions this is 32 + 240 + 5760 + 8 + 300 * 104
  // = 37240 bytes. Deleted row 4 still takes its full 104 bytes. There is no term for bucket
  // lists, so a load has to recreate them from the planes and rows.
  EXPECT_EQ(sa.size(), 8 * 3 + 4 + 4 + planes * 4 + planes * dim * 4 + 8 + 300 * (dim * 4 + 4 + 4));
  int rc;
  LSH back = load_bytes(sa, dim, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(back->planes, a->planes);
  EXPECT_EQ(back->offsets, a->offsets);
  EXPECT_EQ(save_bytes(back.get()), sa);
  EXPECT_EQ(lsh_count(back.get()), 300u);
  EXPECT_EQ(soa_storage_is_deleted(back->storage, 4), 1);
}

// Builds a reference answer for each query by taking the live bucket mates, scoring them with
// distance() and sorting. The search must match it exactly, which shows that it neither misses a
// candidate nor adds a row from outside the query's buckets.
TEST(LSHSearch, CandidatesAreTheBucketMatesRankedExactly) {
  const size_t dim = 16, n = 2000;
  std::vector<float> data = gaussian_rows(n, dim, 2);
  QZ_LSHConfig c{8, 3, 5, 2.0f};
  LSH l = filled(data, dim, &c);
  // Deletes rows 0, 7, 14 up to 1995, which is 286 of the 2000. The skip in the reference loop
  // must use the same step.
  for (size_t r = 0; r < n; r += 7) ASSERT_EQ(lsh_delete(l.get(), r), 0);
  std::vector<float> queries = gaussian_rows(20, dim, 3);
  for (size_t qi = 0; qi < 20; ++qi) {
    const float* qv = &queries[qi * dim];
    // A stack view that borrows the query floats and must never reach vector_destroy. The cast is
    // needed because the struct's data pointer is not const.
    QZ_Vector q{dim, const_cast<float*>(qv), nullptr};
    std::vector<std::pair<float, size_t>> ref;
    for (size_t r : bucket_mates(l.get(), qv)) {
      if (r % 7 == 0) continue;
      QZ_Vector row{dim, &data[r * dim], nullptr};
      ref.emplace_back(distance(&row, &q, QZ_DISTANCE_EUCLIDEAN), r);
    }
    // Pairs sort by distance and then id, but only distances are compared below, so rows that tie
    // may come back in either order.
    std::sort(ref.begin(), ref.end());
    Hits h(15);
    int got = lsh_search(l.get(), &q, 15, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    // When the buckets hold fewer than 15 live rows the search returns just those and does not
    // fill up with others.
    ASSERT_EQ(got, static_cast<int>(std::min<size_t>(15, ref.size())));
    for (int i = 0; i < got; ++i) {
      EXPECT_EQ(h[i].distance, ref[i].first);
      EXPECT_NE(h[i].id % 7, 0u);  // deleted rows never appear
      EXPECT_EQ(std::memcmp(h[i].vector->data, &data[h[i].id * dim], dim * 4), 0);
    }
    // Every run gives the same hits.
    for (int rep = 0; rep < 3; ++rep) {
      Hits again(15);
      ASSERT_EQ(lsh_search(l.get(), &q, 15, again.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
                got);
      for (int i = 0; i < got; ++i) {
        EXPECT_EQ(again[i].id, h[i].id);
        EXPECT_EQ(again[i].distance, h[i].distance);
      }
    }
  }
}

// A query equal to a stored row hashes to the same bucket in every table, so that row is always a
// candidate and its exact distance is 0. This holds for whatever planes the seed gives.
TEST(LSHSearch, StoredVectorFindsItselfAtZeroAndDeletedRowsStayOut) {
  const size_t dim = 32;
  std::vector<float> data = gaussian_rows(500, dim, 4);
  LSH l = filled(data, dim, nullptr);
  Hits h(5);
  for (size_t r : {0u, 123u, 499u}) {
    QZ_Vector q{dim, &data[r * dim], nullptr};
    ASSERT_GE(lsh_search(l.get(), &q, 5, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
    EXPECT_EQ(h[0].id, r);
    EXPECT_EQ(h[0].distance, 0.0f);
    h.clear();
  }
  ASSERT_EQ(lsh_delete(l.get(), 123), 0);
  // Deleting a row twice succeeds both times, while id 500, one past the last row, is refused.
  ASSERT_EQ(lsh_delete(l.get(), 123), 0);
  EXPECT_EQ(lsh_delete(l.get(), 500), -1);
  EXPECT_EQ(lsh_count(l.get()), 500u);  // deleted rows still count
  QZ_Vector q{dim, &data[123 * dim], nullptr};
  int got = lsh_search(l.get(), &q, 5, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  for (int i = 0; i < got; ++i) EXPECT_NE(h[i].id, 123u);
  h.clear();
  // At this radius distance rules out no candidate, so the radius cannot be what keeps row 123
  // away.
  got = lsh_range_search(l.get(), &q, 1e9f, h.data(), 5, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  for (int i = 0; i < got; ++i) EXPECT_NE(h[i].id, 123u);
  h.clear();
  int rc;
  LSH back = load_bytes(save_bytes(l.get()), dim, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(soa_storage_is_deleted(back->storage, 123), 1);
  got = lsh_search(back.get(), &q, 5, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  for (int i = 0; i < got; ++i) EXPECT_NE(h[i].id, 123u);
}

// A list built by hand, in this order (repeated keys allowed).
QZ_Metadata* list_of(std::vector<std::pair<const char*, const char*>> pairs) {
  // Builds parallel key and value arrays so that a key can appear twice in a chosen order, which
  // the filter tests depend on.
  std::vector<const char*> k, v;
  for (auto& p : pairs) {
    k.push_back(p.first);
    v.push_back(p.second);
  }
  return metadata_from_keys_values(k.data(), v.data(), k.size());
}

TEST(LSHSearch, FilterTakesTheFirstPairWithTheKey) {
  const size_t dim = 4;
  QZ_LSHConfig one{1, 1, 9, 1000.0f};  // one wide bucket: every row is a candidate
  LSH l(lsh_create(dim, &one, nullptr));
  std::vector<float> v{1, 2, 3, 4};
  // Attaches the list directly, so the vector carries it into the index. ASSERT_EQ in here returns
  // from the lambda only, not from the test. All rows share the same floats, so distances tie at 0
  // and only the filter tells them apart.
  auto add = [&](QZ_Metadata* m) {
    QZ_Vector* x = vec(v.data(), dim);
    x->metadata = m;
    ASSERT_EQ(lsh_insert(l.get(), x), 0);
  };
  add(list_of({{"c", "red"}}));                 // 0: passes
  add(list_of({{"c", "blue"}, {"c", "red"}}));  // 1: the first "c" is blue
  add(list_of({{"x", "red"}}));                 // 2: no key
  add(nullptr);                                 // 3: no list
  QZ_Vector q{dim, v.data(), nullptr};
  Hits h(4);
  ASSERT_EQ(lsh_search(l.get(), &q, 4, h.data(), QZ_DISTANCE_EUCLIDEAN, "c", "red"), 1);
  EXPECT_EQ(h[0].id, 0u);
  h.clear();
  // A key with a null value filters nothing, so even the rows without that key or without a list
  // come back. Because all four tie, the loop below looks for id 1 instead of a fixed position.
  ASSERT_EQ(lsh_search(l.get(), &q, 4, h.data(), QZ_DISTANCE_EUCLIDEAN, "c", nullptr), 4);
  // Hit copies keep the list order, repeated keys included.
  for (int i = 0; i < 4; ++i)
    if (h[i].id == 1) {
      ASSERT_NE(h[i].vector->metadata, nullptr);
      EXPECT_STREQ(h[i].vector->metadata->value, "blue");
      EXPECT_STREQ(h[i].vector->metadata->next->value, "red");
    }
  h.clear();
  // The section keeps the order too.
  int rc;
  LSH back = load_bytes(save_bytes(l.get()), dim, &rc);
  ASSERT_EQ(rc, 0);
  // If loading reversed the pairs, row 1 would read "red" first and start to pass the filter.
  EXPECT_STREQ(back->storage->metadata[1]->value, "blue");
}

TEST(LSHSearch, DistanceTypesAndRangeOrder) {
  const size_t dim = 2;
  QZ_LSHConfig one{2, 1, 9, 1000.0f};
  LSH l(lsh_create(dim, &one, nullptr));
  // Rows lie on the x axis at 1, 3, 2, -1, 5 and 4 for ids 0 to 5. Against the query (1, 0) their
  // dot product distances are -1, -3, -2, 1, -5 and -4, so only id 3 is above a radius of 0.
  std::vector<float> rows{1, 0, 3, 0, 2, 0, -1, 0, 5, 0, 4, 0};
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ(lsh_insert(l.get(), vec(&rows[i * 2], 2)), 0);
  std::vector<float> qv{1, 0};
  QZ_Vector q{dim, qv.data(), nullptr};
  Hits h(6);
  // Dot product: positive inner products give negative distances, which count.
  ASSERT_EQ(lsh_search(l.get(), &q, 2, h.data(), QZ_DISTANCE_DOT_PRODUCT, nullptr, nullptr), 2);
  EXPECT_EQ(h[0].id, 4u);
  EXPECT_EQ(h[0].distance, -5.0f);
  EXPECT_EQ(h[1].id, 5u);
  h.clear();
  // A range search under the dot product takes them whatever the (non-negative) radius.
  ASSERT_EQ(
      lsh_range_search(l.get(), &q, 0.0f, h.data(), 6, QZ_DISTANCE_DOT_PRODUCT, nullptr, nullptr),
      5);
  EXPECT_EQ(h[0].distance, -5.0f);
  h.clear();
  // More qualifying than max_results: the first in candidate order, then sorted.
  ASSERT_EQ(
      lsh_range_search(l.get(), &q, 100.0f, h.data(), 3, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      3);
  // The cut-off keeps rows 0, 1 and 2, whose distances are 0, 2 and 1, and sorting then gives 0,
  // 2, 1.
  EXPECT_EQ(h[0].id, 0u);
  EXPECT_EQ(h[1].id, 2u);
  EXPECT_EQ(h[2].id, 1u);
  h.clear();
  ASSERT_EQ(
      lsh_range_search(l.get(), &q, 1.0f, h.data(), 6, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 2);
  EXPECT_EQ(h[0].id, 0u);
  EXPECT_EQ(h[1].id, 2u);  // distance 1 equals the radius
  h.clear();
  // A type outside the enumeration is refused.
  EXPECT_EQ(lsh_search(l.get(), &q, 3, h.data(), static_cast<QZ_DistanceType>(7), nullptr, nullptr),
            -1);
  EXPECT_EQ(lsh_range_search(l.get(), &q, 1.0f, h.data(), 3, static_cast<QZ_DistanceType>(7),
                             nullptr, nullptr),
            -1);
  // Asking for zero results is an error, unlike a valid search of an empty index, which returns 0
  // hits.
  EXPECT_EQ(lsh_search(l.get(), &q, 0, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), -1);
  EXPECT_EQ(
      lsh_range_search(l.get(), &q, 1.0f, h.data(), 0, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      -1);
  LSH empty(lsh_create(dim, nullptr, nullptr));
  EXPECT_EQ(lsh_search(empty.get(), &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
}

TEST(LSHUpdate, MovesTheRowBetweenBuckets) {
  const size_t dim = 16;
  std::vector<float> data = gaussian_rows(200, dim, 6);
  LSH l = filled(data, dim, nullptr);
  // A point far from the Gaussian rows, so row 10 should be the nearest hit at its new place and
  // absent from the top three at its old one. The bucket scan further down checks that no bucket
  // lists the row twice.
  std::vector<float> moved(dim, 25.0f);
  ASSERT_EQ(lsh_update(l.get(), 10, moved.data(), dim), 0);
  QZ_Vector at_new{dim, moved.data(), nullptr};
  Hits h(3);
  ASSERT_GE(lsh_search(l.get(), &at_new, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
  EXPECT_EQ(h[0].id, 10u);
  EXPECT_EQ(h[0].distance, 0.0f);
  h.clear();
  QZ_Vector at_old{dim, &data[10 * dim], nullptr};
  int got = lsh_search(l.get(), &at_old, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
  for (int i = 0; i < got; ++i) EXPECT_NE(h[i].id, 10u);
  for (auto& t : l->tables)
    for (auto& [b, rows] : t) EXPECT_LE(std::count(rows.begin(), rows.end(), 10u), 1);
  lsh_delete(l.get(), 11);
  // An update does not revive a deleted row. An id one past the end and a wrong dimension are
  // refused as well.
  EXPECT_EQ(lsh_update(l.get(), 11, moved.data(), dim), -1);
  EXPECT_EQ(lsh_update(l.get(), 200, moved.data(), dim), -1);
  EXPECT_EQ(lsh_update(l.get(), 1, moved.data(), dim - 1), -1);
}

TEST(LSHCompaction, RebuildOverRenumberedRowsMatchesAFreshIndex) {
  const size_t dim = 16, n = 400;
  std::vector<float> data = gaussian_rows(n, dim, 8);
  LSH l = filled(data, dim, nullptr);
  std::vector<float> live;
  // Drops every third row, leaving 266 of 400. Survivors close up in order, so old rows 1, 2 and 4
  // become 0, 1 and 2.
  for (size_t r = 0; r < n; ++r) {
    if (r % 3 == 0) {
      lsh_delete(l.get(), r);
    } else {
      live.insert(live.end(), &data[r * dim], &data[r * dim] + dim);
    }
  }
  // What compaction hands over: a new store holding the live rows, renumbered.
  QZ_SoAStorage* store = soa_storage_create(dim, 0);
  for (size_t i = 0; i < live.size() / dim; ++i) soa_storage_add(store, &live[i * dim], nullptr);
  LSH rebuilt(qz::lsh_detail::rebuild_over(*l, store));
  ASSERT_NE(rebuilt, nullptr);
  // Default settings give this index the same seed and so the same planes as l. Its ids also
  // follow the order of live, so hits can be compared id by id.
  LSH fresh = filled(live, dim, nullptr);
  std::vector<float> queries = gaussian_rows(10, dim, 9);
  for (size_t qi = 0; qi < 10; ++qi) {
    QZ_Vector q{dim, &queries[qi * dim], nullptr};
    Hits a(10), b(10);
    int na = lsh_search(rebuilt.get(), &q, 10, a.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    int nb = lsh_search(fresh.get(), &q, 10, b.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
    ASSERT_EQ(na, nb);
    for (int i = 0; i < na; ++i) EXPECT_EQ(a[i].id, b[i].id);
  }
  // The rebuilt index borrows the store, so it has to be released before the store is.
  rebuilt.reset();
  soa_storage_destroy(store);
}

TEST(LSHSection, EmptyAndDamagedSections) {
  const size_t dim = 8;
  QZ_LSHConfig c{3, 2, 11, 2.0f};
  LSH empty(lsh_create(dim, &c, nullptr));
  int rc;
  LSH back = load_bytes(save_bytes(empty.get()), dim, &rc);
  ASSERT_EQ(rc, 0);
  // Planes are written even when there are no rows, so an empty index keeps its hashing after a
  // reload.
  EXPECT_EQ(back->planes, empty->planes);
  EXPECT_EQ(lsh_count(back.get()), 0u);
  load_bytes(save_bytes(empty.get()), 0, &rc);
  EXPECT_EQ(rc, -1);  // the dimension comes from the database header

  std::vector<float> data = gaussian_rows(10, dim, 10);
  LSH l(lsh_create(dim, &c, nullptr));
  for (size_t i = 0; i < 10; ++i)
    ASSERT_EQ(lsh_insert(l.get(), vec(&data[i * dim], dim, "k", "v")), 0);
  lsh_delete(l.get(), 3);
  const std::string bytes = save_bytes(l.get());
  // Tries each proper prefix of the section. The marker address is never dereferenced; finding it
  // unchanged proves that a failed load leaves the output alone. load_bytes would not do here,
  // because its smart pointer would try to destroy the marker.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    void* out = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(feed(bytes.substr(0, cut), [&](FILE* f) { return lsh_load(&out, f, dim, 4); }), -1)
        << cut;
    ASSERT_EQ(out, reinterpret_cast<void*>(0x1));
  }
  // Huge table or bit counts are refused before any plane is allocated.
  for (size_t field : {0u, 8u}) {
    std::string bad = bytes;
    // Filling all eight bytes gives a count of about 9.2e18, whatever the byte order.
    for (size_t i = 0; i < 8; ++i) bad[field + i] = static_cast<char>(0x7f);
    load_bytes(bad, dim, &rc);
    EXPECT_EQ(rc, -1);
  }
  // The fixed seed makes the same damage on each run, so a failing round can be repeated.
  std::mt19937 rng(12);
  for (int round = 0; round < 400; ++round) {
    std::string flip = bytes;
    // The mask is 1 to 255, never 0, so each XOR really changes its byte.
    for (int j = 0; j < 3; ++j) flip[rng() % flip.size()] ^= static_cast<char>(1 + rng() % 255);
    LSH got = load_bytes(flip, dim, &rc);
    if (rc == 0) {
      QZ_Vector q{dim, data.data(), nullptr};
      Hits h(3);
      // Damage to plain floats can still load, and then the hits may differ, so only a search that
      // does not fail is required.
      EXPECT_GE(lsh_search(got.get(), &q, 3, h.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 0);
    }
  }
}

}  // namespace

}  // namespace lsh_test
