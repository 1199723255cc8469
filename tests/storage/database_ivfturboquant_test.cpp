// IVF-TurboQuant databases: the configuration open, training through the database, inserts,
// searches with per-query probe counts and the key/value filter, deletes and updates, and the
// section and compaction paths through the index operation set (reaches internals on purpose).
#include "storage/database_ivfturboquant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "index/ivfturboquant.hpp"
#include "storage/database.h"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace database_ivfturboquant_test {

namespace {

using qz_test::Db;
using qz_test::Hits;

// The initializer is positional, so values must follow the struct's field order. The second value,
// 1, is the default probe count that the search test later reads back as config.nprobe. Tests
// choose the list count and the re-rank; anything else they change on the returned copy, as with
// turbo.bits and turbo.seed.
QZ_IVFTurboQuantConfig tq_config(size_t nlist, size_t rerank) {
  return {nlist, 1, 8, 0, rerank, {8, 3, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO}};
}

// Rows drawn around 8 centres so lists are meaningful.
std::vector<float> rows_around_centres(size_t n, size_t dim, unsigned seed) {
  // Centres and noise come from neighbouring seeds, so the same seed gives the same rows on each
  // run while the noise does not repeat the centres.
  std::vector<float> centres = qz_test::random_rows(8, dim, seed);
  std::vector<float> noise = qz_test::random_rows(n, dim, seed + 1);
  std::vector<float> out(n * dim);
  // Row i belongs to centre i % 8: rows 5, 13 and 21 all gather around centre 5. The centre is
  // scaled by 4.0 and the noise by 0.2, a ratio of twenty, which keeps the groups apart.
  for (size_t i = 0; i < n; ++i)
    for (size_t d = 0; d < dim; ++d)
      out[i * dim + d] = 4.0f * centres[(i % 8) * dim + d] + 0.2f * noise[i * dim + d];
  return out;
}

TEST(DatabaseIvfTurboQuant, OpensWithAndWithoutConfiguration) {
  const QZ_IVFTurboQuantConfig c = tq_config(4, 10);
  // Zero and an odd dimension must fail on all three routes: with a configuration, with a null one
  // and through plain db_open. A check placed in just one of them would be caught here.
  for (size_t bad : {size_t{0}, size_t{7}}) {
    EXPECT_EQ(db_open_with_ivfturboquant_config(nullptr, bad, QZ_INDEX_TYPE_IVFTURBOQUANT, &c),
              nullptr);
    EXPECT_EQ(db_open_with_ivfturboquant_config(nullptr, bad, QZ_INDEX_TYPE_IVFTURBOQUANT, nullptr),
              nullptr);
    EXPECT_EQ(db_open(nullptr, bad, QZ_INDEX_TYPE_IVFTURBOQUANT), nullptr);
  }
  // Works on a copy, because c itself must stay valid for the opens further down.
  QZ_IVFTurboQuantConfig refused = c;
  refused.turbo.bits = 0;
  EXPECT_EQ(db_open_with_ivfturboquant_config(nullptr, 12, QZ_INDEX_TYPE_IVFTURBOQUANT, &refused),
            nullptr);
  Db plain(db_open(nullptr, 2, QZ_INDEX_TYPE_IVFTURBOQUANT));  // defaults give 2 projections
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->index_type, QZ_INDEX_TYPE_IVFTURBOQUANT);
  // With a path the log is opened for the first session too, as db_open does.
  qz_test::TempPath tp;
  Db with_path(
      db_open_with_ivfturboquant_config(tp.path.c_str(), 12, QZ_INDEX_TYPE_IVFTURBOQUANT, &c));
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->filepath, tp.path);
  EXPECT_EQ(with_path->wal_path, tp.path + ".wal");
  EXPECT_NE(with_path->wal, nullptr);
  // Closes the database before its log is removed, since the open database holds the log.
  with_path.reset();
  std::remove((tp.path + ".wal").c_str());
  EXPECT_EQ(db_open_with_ivfturboquant_config("some/missing/dir/db1", 12,
                                              QZ_INDEX_TYPE_IVFTURBOQUANT, &c),
            nullptr);
  // A path of 1030 characters is longer than the open accepts, so it must fail rather than be cut
  // short.
  std::string long_path(1030, 'x');
  EXPECT_EQ(
      db_open_with_ivfturboquant_config(long_path.c_str(), 12, QZ_INDEX_TYPE_IVFTURBOQUANT, &c),
      nullptr);
  // Another type: exactly db_open (odd dimensions are fine there).
  Db flat(db_open_with_ivfturboquant_config(nullptr, 7, QZ_INDEX_TYPE_FLAT, &c));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->index_type, QZ_INDEX_TYPE_FLAT);
  // The defaults: 64 lists need 64 training rows.
  Db def(db_open_with_ivfturboquant_config(nullptr, 4, QZ_INDEX_TYPE_IVFTURBOQUANT, nullptr));
  std::vector<float> rows = qz_test::random_rows(64, 4, 3);
  // One row short of the 64 lists. The refused calls must leave the database still trainable,
  // because the last call trains this same object.
  EXPECT_EQ(db_ivfturboquant_train(def.get(), rows.data(), 63, 4), -1);
  EXPECT_EQ(db_ivfflat_train(def.get(), rows.data(), 64, 4), -1);  // another kind's training
  EXPECT_EQ(db_ivfturboquant_train(def.get(), rows.data(), 64, 4), 0);
}

// The steps build on each other: the delete of row 0 and the update of row 5 shape what the later
// searches and the range query may return, so their order matters.
TEST(DatabaseIvfTurboQuant, TrainInsertSearchDeleteUpdate) {
  const size_t dim = 12, n = 400, nlist = 16;
  std::vector<float> rows = rows_around_centres(n, dim, 17);
  const QZ_IVFTurboQuantConfig c = tq_config(nlist, 200);
  Db db(db_open_with_ivfturboquant_config(nullptr, dim, QZ_INDEX_TYPE_IVFTURBOQUANT, &c));
  ASSERT_TRUE(db);
  EXPECT_EQ(db_add_vector(db.get(), rows.data(), dim), -1);  // not trained
  ASSERT_EQ(db_ivfturboquant_train(db.get(), rows.data(), n, dim), 0);
  for (size_t i = 0; i < n; ++i) {
    // The tag is i % 4 and the centre i % 8, so all rows of one centre share a tag: centres 2 and
    // 6 hold tag 2, and no other centre does.
    std::string tag = std::to_string(i % 4);
    ASSERT_EQ(db_add_vector_with_metadata(db.get(), rows.data() + i * dim, dim, "tag", tag.c_str()),
              0);
  }
  EXPECT_EQ(database_count(db.get()), n);

  // Every list probed per query and a re-rank covering all candidates: the exact neighbours.
  const QZ_SearchParams all{0, nlist, 0};
  // Seed 99 draws other centres than seed 17 did, so these queries need not lie near any stored
  // group.
  std::vector<float> queries = rows_around_centres(10, dim, 99);
  for (size_t qi = 0; qi < 10; ++qi) {
    const float* q = queries.data() + qi * dim;
    Hits hits(10);
    ASSERT_EQ(db_search_with_params(db.get(), q, 10, hits.data(), QZ_DISTANCE_EUCLIDEAN, &all), 10);
    // The reference answer holds pairs of distance first and id second, the reverse of the order
    // in which a hit is usually read. Both are compared with plain equality, so the re-ranked
    // distance must match the brute-force one to the last bit.
    auto want = qz_test::brute_knn(rows, dim, q, 10, QZ_DISTANCE_EUCLIDEAN);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(hits[i].id, want[i].second);
      EXPECT_EQ(hits[i].distance, want[i].first);
    }
    Hits one(10);
    // With the default single probe the list may hold too few or other rows, so nothing beyond
    // success is required.
    EXPECT_GE(db_search(db.get(), q, 10, one.data(), QZ_DISTANCE_EUCLIDEAN), 0);
  }
  // The per-query probe count changed no shared setting.
  EXPECT_EQ(static_cast<QZ_IVFTurboQuantIndex*>(db->index)->config.nprobe, 1u);
  // The estimator scores neither Manhattan nor Hamming: a failure, not an empty answer, in every
  // k-nearest search; the range search scores exactly and answers.
  for (auto type : {QZ_DISTANCE_MANHATTAN, QZ_DISTANCE_HAMMING}) {
    Hits none(5);
    EXPECT_EQ(db_search(db.get(), rows.data(), 5, none.data(), type), -1);
    EXPECT_EQ(db_search_filtered(db.get(), rows.data(), 5, none.data(), type, "tag", "2"), -1);
    EXPECT_EQ(db_search_with_filter_expr(db.get(), rows.data(), 5, none.data(), type, "tag == '2'"),
              -1);
    // A radius of 1e9 takes in the stored rows under either metric, so an empty answer would mean
    // that the metric was not scored.
    Hits near(n);
    EXPECT_GT(db_range_search(db.get(), rows.data(), 1e9f, near.data(), n, type), 0);
  }
  // Filtered, through the index's own filter.
  Hits f(20);
  int nf = db_search_filtered(db.get(), rows.data() + 2 * dim, 20, f.data(), QZ_DISTANCE_EUCLIDEAN,
                              "tag", "2");
  ASSERT_GT(nf, 0);
  // Ids are insertion positions, so id % 4 gives back the tag: id 10 was stored with tag 2.
  for (int i = 0; i < nf; ++i) EXPECT_EQ(f[i].id % 4, 2u);

  // Delete and update.
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 0), -1);
  Hits h(1);
  ASSERT_EQ(db_search_with_params(db.get(), rows.data(), 1, h.data(), QZ_DISTANCE_EUCLIDEAN, &all),
            1);
  // The query is row 0's own floats and every list is probed, so row 0 would come first at
  // distance zero if the delete had left it searchable.
  EXPECT_NE(h[0].id, 0u);
  // Row 5 was stored around centre 5 and now takes the floats of row 1, from centre 1. The
  // single-probe search below finds it only if the update also moved it to the list where its new
  // floats belong.
  ASSERT_EQ(db_update_vector(db.get(), 5, rows.data() + 1 * dim, dim), 0);
  EXPECT_EQ(db_update_vector(db.get(), 0, rows.data(), dim), -1);  // deleted
  Hits u(2);
  ASSERT_EQ(db_search(db.get(), rows.data() + 1 * dim, 2, u.data(), QZ_DISTANCE_EUCLIDEAN), 2);
  std::vector<size_t> ids = {u[0].id, u[1].id};
  // Rows 1 and 5 tie at distance zero, so their order is not fixed and the ids are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<size_t>{1, 5}));
  EXPECT_EQ(u[0].distance, 0.0f);
  // Range: exact distances within the radius.
  Hits r(50);
  int nr = db_range_search(db.get(), rows.data() + dim, 1.0f, r.data(), 50, QZ_DISTANCE_EUCLIDEAN);
  // Rows 1 and 5 both equal the query, which guarantees at least two hits whatever the noise did
  // to the others.
  ASSERT_GE(nr, 2);
  for (int i = 0; i < nr; ++i) EXPECT_LE(r[i].distance, 1.0f);
}

// Calls the operation table directly, as saving and compaction do, and compares the search results
// of the original index with those of its loaded and rebuilt copies.
TEST(DatabaseIvfTurboQuant, SectionAndCompactionThroughTheOperationSet) {
  const size_t dim = 12, n = 300, nlist = 8;
  std::vector<float> rows = rows_around_centres(n, dim, 23);
  QZ_IVFTurboQuantConfig c = tq_config(nlist, 0);  // estimates only: codes must match exactly
  // This seed needs 37 bits. If saving or loading kept just 32 of them, the loaded index would
  // work with another seed and its estimates would differ from the original's.
  c.turbo.seed = 0x1234567890ull;
  Db db(db_open_with_ivfturboquant_config(nullptr, dim, QZ_INDEX_TYPE_IVFTURBOQUANT, &c));
  ASSERT_EQ(db_ivfturboquant_train(db.get(), rows.data(), n, dim), 0);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(db_add_vector(db.get(), rows.data() + i * dim, dim), 0);
  // The gap at row 3 leaves 299 live entries, and gives the renumbering further down something to
  // close.
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 3), 0);
  const qz::db::IndexOps* ops = db->ops;
  ASSERT_EQ(ops, &qz::db::kIvfTurboQuantOps);

  // Searches any index given as a raw pointer and returns its hits as id and distance pairs, so
  // two indexes compare with one equality. Probing all lists keeps the choice of lists from
  // affecting the result. The const_cast is needed because QZ_Vector holds a mutable pointer.
  auto hits_of = [&](const void* index, const float* q) {
    qz::db::SearchParams p;
    p.k = 20;
    p.nprobe = nlist;
    Hits hits(20);
    QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
    int got = ops->search(index, &qv, hits.data(), p);
    std::vector<std::pair<size_t, float>> out;
    for (int i = 0; i < got; ++i) out.emplace_back(hits[i].id, hits[i].distance);
    return out;
  };

  FILE* f = std::tmpfile();
  ASSERT_EQ(ops->save(db->index, f, 4), 0);
  // Saving leaves the position at the end of the file, and the load reads from the current
  // position.
  std::rewind(f);
  qz::db::LoadArgs args;
  args.dimension = dim;
  args.version = 4;
  void* loaded = nullptr;
  ASSERT_EQ(ops->load(&loaded, f, args), 0);
  std::rewind(f);
  void* wrong = nullptr;
  // 14 is even like 12, so the refusal comes from the mismatch with the saved dimension and not
  // from the rule against odd ones.
  args.dimension = dim + 2;
  EXPECT_EQ(ops->load(&wrong, f, args), -1);
  EXPECT_EQ(wrong, nullptr);
  std::fclose(f);
  EXPECT_EQ(ops->count(loaded), n - 1);
  for (size_t qi : {size_t{7}, size_t{100}})
    EXPECT_EQ(hits_of(db->index, rows.data() + qi * dim), hits_of(loaded, rows.data() + qi * dim));
  // The loaded index belongs to the test, unlike db->index, which stays with the database.
  ops->destroy(loaded);

  // Compaction: live entries renumbered in order, codes kept.
  void* rebuilt = ops->rebuild(db->index, nullptr);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(ops->count(rebuilt), n - 1);
  // Taken after the rebuild, so it also shows that the source index still answers.
  auto before = hits_of(db->index, rows.data() + 7 * dim);
  auto after = hits_of(rebuilt, rows.data() + 7 * dim);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    // Ids above the deleted 3 move down by one: 7 becomes 6, while 2 stays 2. Distances must be
    // equal bit for bit, since re-encoding could shift an estimate.
    EXPECT_EQ(after[i].first, before[i].first - (before[i].first > 3 ? 1 : 0));
    EXPECT_EQ(after[i].second, before[i].second);
  }
  ops->destroy(rebuilt);
}

}  // namespace

}  // namespace database_ivfturboquant_test
