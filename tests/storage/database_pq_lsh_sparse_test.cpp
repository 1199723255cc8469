// PQ, LSH and sparse databases through the database's operations: the open variants and their
// defaults, training before inserts, numbering, deletes and updates, filters, sparse hits, and
// each type's section and compaction rebuild through the operation set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "index/lsh.hpp"
#include "index/pq.hpp"
#include "storage/database.hpp"
#include "storage/database_test_util.hpp"
#include "storage/sparse_vector.h"

namespace database_pq_lsh_sparse_test {

using namespace qz_test;

namespace {

TEST(DatabasePQ, OpenVariantsAndDefaults) {
  EXPECT_EQ(db_open(nullptr, 12, QZ_INDEX_TYPE_PQ), nullptr);  // 8 does not divide 12
  // A null configuration falls back to the same default split into 8 parts, so dimension 12 fails
  // here too.
  EXPECT_EQ(db_open_with_pq_config(nullptr, 12, QZ_INDEX_TYPE_PQ, nullptr), nullptr);
  EXPECT_EQ(db_open_with_pq_config(nullptr, 0, QZ_INDEX_TYPE_PQ, nullptr), nullptr);
  // Four parts of 12 / 4 = 3 floats, 6 bits per code and 3 training iterations; 6 bits give the
  // 2^6 = 64 centroids checked below as ksub.
  QZ_PQConfig c{4, 6, 3};
  Db db(db_open_with_pq_config(nullptr, 12, QZ_INDEX_TYPE_PQ, &c));
  ASSERT_TRUE(db);
  // The handle holds its index untyped, so this cast is valid only because the database was opened
  // as PQ.
  auto* p = static_cast<QZ_PQIndex*>(db->index);
  EXPECT_EQ(p->m, 4u);
  EXPECT_EQ(p->ksub, 64u);
  EXPECT_EQ(p->train_iters, 3u);
  Db d16(db_open(nullptr, 16, QZ_INDEX_TYPE_PQ));
  ASSERT_TRUE(d16);
  p = static_cast<QZ_PQIndex*>(d16->index);
  EXPECT_EQ(p->m, 8u);
  EXPECT_EQ(p->nbits, 8u);
  EXPECT_EQ(p->train_iters, 15u);
  // Another type: exactly db_open, the configuration unused.
  Db flat(db_open_with_pq_config(nullptr, 12, QZ_INDEX_TYPE_FLAT, &c));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->index_type, QZ_INDEX_TYPE_FLAT);
  // With a path: recorded with its log path, and the log opened for the first session too.
  TempPath tp;
  Db withpath(db_open_with_pq_config(tp.path.c_str(), 12, QZ_INDEX_TYPE_PQ, &c));
  ASSERT_TRUE(withpath);
  EXPECT_EQ(withpath->filepath, tp.path);
  EXPECT_EQ(withpath->wal_path, tp.path + ".wal");
  EXPECT_NE(withpath->wal, nullptr);
  // The handle is closed first, since it holds the log open; the log is then removed by its own
  // name.
  withpath.reset();
  std::remove((tp.path + ".wal").c_str());
}

// Follows one database through its life: inserts are refused until training, then searches, a
// delete and an update must keep the row numbers stable. Row i of the random data becomes id i,
// which the later checks rely on.
TEST(DatabasePQ, TrainInsertSearchDeleteUpdate) {
  const size_t dim = 8;
  // Two parts of 4 floats with 4 bits each, so 16 centroids per part, trained for 5 iterations.
  QZ_PQConfig c{2, 4, 5};
  Db db(db_open_with_pq_config(nullptr, dim, QZ_INDEX_TYPE_PQ, &c));
  ASSERT_TRUE(db);
  std::vector<float> rows = random_rows(200, dim, 3);
  TempPath log;
  ASSERT_EQ(db_set_wal(db.get(), log.path.c_str()), 0);
  EXPECT_EQ(db_add_vector(db.get(), rows.data(), dim), -1);  // untrained: refused, not logged
  EXPECT_TRUE(read_log(log.path, dim, QZ_INDEX_TYPE_PQ).empty());
  db_disable_wal(db.get());
  // The training rows must have the database's dimension; 9 against 8 is refused and leaves the
  // index untrained.
  EXPECT_EQ(db_pq_train(db.get(), rows.data(), 200, dim + 1), -1);
  ASSERT_EQ(db_pq_train(db.get(), rows.data(), 200, dim), 0);
  for (size_t i = 0; i < 200; ++i)
    ASSERT_EQ(
        db_add_vector_with_metadata(db.get(), &rows[i * dim], dim, "g", i % 2 ? "odd" : "even"), 0);
  EXPECT_EQ(database_count(db.get()), 200u);
  EXPECT_EQ(database_get_vector(db.get(), 0), nullptr);  // the index keeps its own copies
  Hits h(5);
  ASSERT_EQ(db_search(db.get(), &rows[17 * dim], 5, h.data(), QZ_DISTANCE_EUCLIDEAN), 5);
  EXPECT_EQ(h[0].id, 17u);
  // Codes with 16 centroids per part would in general give an approximate distance; an exact 0
  // shows that the hit is measured on the stored floats.
  EXPECT_EQ(h[0].distance, 0.0f);
  Hits f(5);
  ASSERT_EQ(db_search_filtered(db.get(), &rows[17 * dim], 5, f.data(), QZ_DISTANCE_EUCLIDEAN, "g",
                               "even"),
            5);
  // The query is row 17, tagged "odd", so its own exact match must be filtered out while five even
  // rows are still found.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f[i].id % 2, 0u);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 17), 0);
  Hits h2(5);
  ASSERT_EQ(db_search(db.get(), &rows[17 * dim], 5, h2.data(), QZ_DISTANCE_EUCLIDEAN), 5);
  for (int i = 0; i < 5; ++i) EXPECT_NE(h2[i].id, 17u);
  EXPECT_EQ(db_update_vector(db.get(), 17, &rows[0], dim), -1);  // deleted
  // The update keeps id 18 and gives it the floats of row 0, setting up the tie checked next.
  ASSERT_EQ(db_update_vector(db.get(), 18, &rows[0], dim), 0);
  Hits h3(2);
  ASSERT_EQ(db_search(db.get(), &rows[0], 2, h3.data(), QZ_DISTANCE_EUCLIDEAN), 2);
  EXPECT_EQ(h3[0].distance, 0.0f);
  EXPECT_EQ(h3[1].distance, 0.0f);
  // Two hits at distance 0 may come in either order, so the sum 0 + 18 is checked instead of the
  // positions.
  EXPECT_EQ(h3[0].id + h3[1].id, 18u);  // rows 0 and 18 now hold the same floats
  Hits r(10);
  // Manhattan: the approximate (Euclidean) pre-filter does not apply at radius 0.
  int n = db_range_search(db.get(), &rows[0], 0.0f, r.data(), 10, QZ_DISTANCE_MANHATTAN);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(r[0].id, 0u);  // entry order
  EXPECT_EQ(r[1].id, 18u);
}

// Covers the defaults of each way to open, then inserts, searches, deletes and updates on the
// database with the custom configuration. Hit counts are mostly lower bounds, because LSH looks at
// rows that share a bucket with the query and may find fewer than k.
TEST(DatabaseLSH, OpenVariantsInsertSearchDelete) {
  const size_t dim = 16;
  Db db = open_db(dim, QZ_INDEX_TYPE_LSH);
  ASSERT_TRUE(db);
  auto* l = static_cast<QZ_LSHIndex*>(db->index);
  EXPECT_EQ(l->config.num_tables, 8u);
  EXPECT_EQ(l->config.num_hash_bits, 16u);
  EXPECT_EQ(l->config.seed, 42u);
  EXPECT_EQ(l->config.bucket_width, 4.0f);
  EXPECT_EQ(l->storage, db->soa_storage);  // built over the database's row store
  Db dnull(db_open_with_lsh_config(nullptr, dim, QZ_INDEX_TYPE_LSH, nullptr));
  // A null configuration gives the database's defaults, the same 16 hash bits as a plain open.
  EXPECT_EQ(static_cast<QZ_LSHIndex*>(dnull->index)->config.num_hash_bits, 16u);
  // The zero hash bits and zero bucket width are left for the index to fill in. Its default of 4
  // bits differs from the 16 the database chooses when no configuration is passed.
  QZ_LSHConfig c{4, 0, 7, 0.0f};
  Db dc(db_open_with_lsh_config(nullptr, dim, QZ_INDEX_TYPE_LSH, &c));
  l = static_cast<QZ_LSHIndex*>(dc->index);
  EXPECT_EQ(l->config.num_tables, 4u);
  EXPECT_EQ(l->config.num_hash_bits, 4u);  // a zero field takes the index's default
  EXPECT_EQ(db_open_with_lsh_config(nullptr, 0, QZ_INDEX_TYPE_LSH, nullptr), nullptr);

  std::vector<float> rows = random_rows(300, dim, 4);
  for (size_t i = 0; i < 300; ++i)
    ASSERT_EQ(db_add_vector_with_metadata(dc.get(), &rows[i * dim], dim, "k", i < 150 ? "a" : "b"),
              0);
  EXPECT_NE(database_get_vector(dc.get(), 5), nullptr);
  Hits h(3);
  // A query equal to a stored row hashes to the same buckets, so row 42 is certain to be a
  // candidate; further hits are not.
  ASSERT_GE(db_search(dc.get(), &rows[42 * dim], 3, h.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(h[0].id, 42u);
  EXPECT_EQ(h[0].distance, 0.0f);
  ASSERT_EQ(db_delete_vector_by_index(dc.get(), 42), 0);
  // The delete is recorded as a mark in the row store that index and database share; the row keeps
  // its place.
  EXPECT_EQ(soa_storage_is_deleted(dc->soa_storage, 42), 1);
  Hits h2(3);
  int n = db_search(dc.get(), &rows[42 * dim], 3, h2.data(), QZ_DISTANCE_EUCLIDEAN);
  for (int i = 0; i < n; ++i) EXPECT_NE(h2[i].id, 42u);
  Hits f(3);
  // Row 200 is tagged "b", as rows from 150 on are, so the filter lets the exact match through.
  ASSERT_GE(
      db_search_filtered(dc.get(), &rows[200 * dim], 3, f.data(), QZ_DISTANCE_EUCLIDEAN, "k", "b"),
      1);
  EXPECT_EQ(f[0].id, 200u);
  Hits f2(3);
  n = db_search_filtered(dc.get(), &rows[200 * dim], 3, f2.data(), QZ_DISTANCE_EUCLIDEAN, "k", "a");
  // With "a" the exact match is excluded and there may be no hits at all, so the loop runs over
  // however many came back.
  for (int i = 0; i < n; ++i) EXPECT_LT(f2[i].id, 150u);
  std::vector<float> moved(dim, 9.0f);
  // The new floats hash differently from the old ones, so the search below finds row 7 only if the
  // update also moved its bucket entries.
  ASSERT_EQ(db_update_vector(dc.get(), 7, moved.data(), dim), 0);
  Hits u(1);
  ASSERT_EQ(db_search(dc.get(), moved.data(), 1, u.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(u[0].id, 7u);
}

TEST(DatabaseSparse, AddSearchDeleteAndHits) {
  Db db = open_db(10, QZ_INDEX_TYPE_SPARSE);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->soa_storage, nullptr);
  // Document 0 holds 2 at index 1 and 1 at index 3, document 1 holds 1 at index 1, and document 2
  // holds 4 at index 2.
  const uint32_t i0[] = {1, 3}, i1[] = {1}, i2[] = {2};
  const float v0[] = {2, 1}, v1[] = {1}, v2[] = {4};
  ASSERT_EQ(db_add_sparse_vector(db.get(), i0, v0, 2, 10, "doc", "zero"), 0);
  ASSERT_EQ(db_add_sparse_vector(db.get(), i1, v1, 1, 10, nullptr, "ignored"), 0);
  ASSERT_EQ(db_add_sparse_vector(db.get(), i2, v2, 1, 10, nullptr, nullptr), 0);
  EXPECT_EQ(db_add_sparse_vector(db.get(), i2, v2, 1, 11, nullptr, nullptr), -1);
  EXPECT_EQ(db_add_sparse_vector(db.get(), nullptr, v2, 1, 10, nullptr, nullptr), -1);
  EXPECT_EQ(database_count(db.get()), 3u);
  QZ_DBStats st;
  db_get_stats(db.get(), &st);
  // The two refused inserts are not counted.
  EXPECT_EQ(st.total_inserts, 3u);
  float dense[10] = {};
  // A sparse database takes no dense rows, even of the right dimension.
  EXPECT_EQ(db_add_vector(db.get(), dense, 10), -1);

  const uint32_t qi[] = {1, 2};
  const float qv[] = {1.0f, 0.5f};
  // Zeroed because three of the four slots get filled, while the free below walks all four.
  QZ_SearchResult r[4] = {};
  ASSERT_EQ(db_search_sparse(db.get(), qi, qv, 2, 4, r, QZ_DISTANCE_DOT_PRODUCT), 3);
  EXPECT_EQ(r[0].id, 2u);
  // The score is not the plain dot product, which would tie documents 2 (0.5 * 4 = 2) and 0 (1 * 2
  // = 2) and put document 1 last. It is negated, so that a better match has a smaller distance.
  EXPECT_NEAR(r[0].distance, -0.8089314, 1e-6);
  EXPECT_EQ(r[1].id, 1u);
  EXPECT_EQ(r[2].id, 0u);
  EXPECT_EQ(r[2].is_sparse, 1);
  EXPECT_EQ(r[2].vector, nullptr);
  ASSERT_NE(r[2].sparse_vector, nullptr);
  EXPECT_EQ(r[2].sparse_vector->nnz, 2u);
  ASSERT_NE(r[2].sparse_vector->metadata, nullptr);
  EXPECT_STREQ(r[2].sparse_vector->metadata->value, "zero");
  EXPECT_EQ(r[1].sparse_vector->metadata, nullptr);  // a pair needs both key and value
  qz_search_results_free(r, 4);                      // leaves the borrowed sparse vectors alone
  // A metric the sparse search does not serve gives 0 hits, whereas a dense search on a sparse
  // database, at the end of this test, answers -1.
  EXPECT_EQ(db_search_sparse(db.get(), qi, qv, 2, 4, r, QZ_DISTANCE_EUCLIDEAN), 0);

  ASSERT_EQ(db_delete_vector_by_index(db.get(), 2), 0);
  EXPECT_EQ(db_delete_vector_by_index(db.get(), 2), -1);
  ASSERT_EQ(db_search_sparse(db.get(), qi, qv, 2, 4, r, QZ_DISTANCE_COSINE), 2);
  // By cosine document 1 scores 1 / 1.118 = 0.89 and document 0 scores 2 / (2.236 * 1.118) = 0.8,
  // so the shorter document leads.
  EXPECT_EQ(r[0].id, 1u);
  EXPECT_EQ(database_count(db.get()), 3u);  // deletes keep the numbering and the count
  Hits dh(2);
  EXPECT_EQ(db_search(db.get(), dense, 2, dh.data(), QZ_DISTANCE_EUCLIDEAN), -1);
}

// Section round trip through the operation set, as the database file will drive it.
template <class Fill>
void* round_trip(QZ_Database* db, Fill&& fill, QZ_SoAStorage** store_out) {
  // A failed ASSERT inside the callback leaves only the callback; the save and load below still
  // run.
  fill();
  const qz::db::IndexOps* ops = db->ops;
  FILE* f = std::tmpfile();
  EXPECT_EQ(ops->save(db->index, f, 4), 0);
  // Saving leaves the position at the end of the section, and loading reads from the current
  // position.
  std::rewind(f);
  qz::db::LoadArgs args;
  args.dimension = db->dimension;
  args.version = 4;
  // This count includes deleted rows, since deletes keep the numbering.
  args.header_count = database_count(db);
  void* loaded = nullptr;
  EXPECT_EQ(ops->load(&loaded, f, args), 0);
  std::fclose(f);
  *store_out = ops->take_store && loaded ? ops->take_store(loaded) : nullptr;
  // The caller owns the loaded index and must destroy it through the operation set, along with the
  // store if one was handed out. Null means the load failed.
  return loaded;
}

// Each block fills a database, deletes one row, and checks that the section read back keeps the
// deletion and the numbering. The LSH block also covers the rebuild after a compaction, where the
// numbers do change.
TEST(DatabaseSeamPQLSHSparse, SectionsRoundTripThroughTheOperationSet) {
  const size_t dim = 8;
  std::vector<float> rows = random_rows(60, dim, 6);
  {
    QZ_PQConfig c{2, 3, 2};
    Db db(db_open_with_pq_config(nullptr, dim, QZ_INDEX_TYPE_PQ, &c));
    QZ_SoAStorage* store = nullptr;
    void* back = round_trip(
        db.get(),
        [&] {
          ASSERT_EQ(db_pq_train(db.get(), rows.data(), 60, dim), 0);
          ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 60, dim), 0);
          ASSERT_EQ(db_delete_vector_by_index(db.get(), 5), 0);
        },
        &store);
    ASSERT_NE(back, nullptr);
    // The PQ index keeps its own vectors, so there is no row store to hand over.
    EXPECT_EQ(store, nullptr);
    // The index counts live entries: 60 inserted less 1 deleted.
    EXPECT_EQ(db->ops->count(back), 59u);
    EXPECT_EQ(db->ops->is_trained(back), 1);
    db->ops->destroy(back);
  }
  {
    Db db = open_db(dim, QZ_INDEX_TYPE_LSH);
    QZ_SoAStorage* store = nullptr;
    void* back = round_trip(
        db.get(),
        [&] {
          ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 60, dim), 0);
          ASSERT_EQ(db_delete_vector_by_index(db.get(), 5), 0);
        },
        &store);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(store, nullptr);  // the loaded index's own store, now the caller's
    // Unlike the PQ count above, the store's count still includes the deleted row, which is marked
    // at position 5.
    EXPECT_EQ(store->count, 60u);
    EXPECT_EQ(store->deleted[5], 1);
    Hits h(1);
    QZ_Vector q{dim, &rows[9 * dim], nullptr};
    qz::db::SearchParams p;
    p.k = 1;
    ASSERT_EQ(db->ops->search(back, &q, h.data(), p), 1);
    EXPECT_EQ(h[0].id, 9u);
    // The index goes first, as it was built over the store; having given the store up, it leaves
    // it for the caller to destroy.
    db->ops->destroy(back);
    soa_storage_destroy(store);

    // Compaction hands over the live rows renumbered; the rebuilt buckets follow them.
    QZ_SoAStorage* compacted = soa_storage_create(dim, 0);
    // Skipping row 5 shifts each later row down by one, as a compaction would.
    for (size_t r = 0; r < 60; ++r)
      if (r != 5) soa_storage_add(compacted, &rows[r * dim], nullptr);
    // The old index stays with the database, which still closes it; the rebuilt one is separate
    // and is destroyed below.
    void* rebuilt = db->ops->rebuild(db->index, compacted);
    ASSERT_NE(rebuilt, nullptr);
    Hits h2(1);
    ASSERT_EQ(db->ops->search(rebuilt, &q, h2.data(), p), 1);
    EXPECT_EQ(h2[0].id, 8u);  // row 9 became row 8
    EXPECT_EQ(h2[0].distance, 0.0f);
    db->ops->destroy(rebuilt);
    soa_storage_destroy(compacted);
  }
  {
    Db db = open_db(dim, QZ_INDEX_TYPE_SPARSE);
    QZ_SoAStorage* store = nullptr;
    const uint32_t idx[] = {1, 4};
    const float val[] = {1.0f, 2.0f};
    void* back = round_trip(
        db.get(),
        [&] {
          // The three documents are identical, so their scores tie and the ids alone show which
          // ones survived.
          for (int i = 0; i < 3; ++i)
            ASSERT_EQ(db_add_sparse_vector(db.get(), idx, val, 2, dim, "k", "v"), 0);
          ASSERT_EQ(db_delete_vector_by_index(db.get(), 1), 0);
        },
        &store);
    ASSERT_NE(back, nullptr);
    QZ_SparseVector* q = sparse_vector_create(dim, idx, val, 2);
    QZ_SearchResult r[3];
    // Three hits are asked for and two come back, so the deletion was saved with the section.
    ASSERT_EQ(db->ops->search_sparse(back, q, 3, r, QZ_DISTANCE_COSINE), 2);
    EXPECT_EQ(r[0].id, 0u);
    EXPECT_EQ(r[1].id, 2u);  // document 1 stays deleted, the numbering stays
    sparse_vector_destroy(q);
    db->ops->destroy(back);
  }
}

}  // namespace

}  // namespace database_pq_lsh_sparse_test
