// The index operation set as the database file and compaction will drive it: each registered
// type's section round-trips through save/load (the loaded row store handed to the database
// where the index made its own), rebuild indexes a fresh store, and the metadata index lists
// rows under the numbers they were given. Reaches internals on purpose.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "storage/database.hpp"
#include "storage/database_test_util.hpp"

namespace database_seam_test {

using namespace qz_test;

TEST(DatabaseSeam, RegistryTiesEachTypeToItsOwnTable) {
  EXPECT_EQ(qz::db::index_ops_for(QZ_INDEX_TYPE_KDTREE), &qz::db::kKdTreeOps);
  EXPECT_EQ(qz::db::index_ops_for(QZ_INDEX_TYPE_FLAT), &qz::db::kFlatOps);
  EXPECT_EQ(qz::db::index_ops_for(QZ_INDEX_TYPE_HNSW), &qz::db::kHnswOps);
  EXPECT_EQ(qz::db::index_ops_for(qz::db::index_type_count()), nullptr);
  EXPECT_EQ(qz::db::index_ops_for(static_cast<QZ_IndexType>(12)), nullptr);
  for (unsigned t = 0; t < qz::db::index_type_count(); ++t) {
    const qz::db::IndexOps* ops = qz::db::index_ops_for(static_cast<QZ_IndexType>(t));
    if (ops) {
      EXPECT_EQ(static_cast<unsigned>(ops->type), t) << ops->name;
    }
  }
}

TEST(DatabaseSeam, SectionRoundTripAndRebuild) {
  for (QZ_IndexType t : {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW}) {
    const size_t dim = 5;
    Db db = open_db(dim, t);
    std::vector<float> rows = random_rows(40, dim, 11);
    ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 40, dim), 0);
    ASSERT_EQ(db_delete_vector_by_index(db.get(), 3), 0);
    const qz::db::IndexOps* ops = db->ops;

    FILE* f = std::tmpfile();
    ASSERT_EQ(ops->save(db->index, f, 4), 0);
    std::rewind(f);
    QZ_SoAStorage* fresh = soa_storage_create(dim, 0);
    qz::db::LoadArgs args;
    args.dimension = dim;
    args.version = 4;
    args.header_count = 40;
    args.store = fresh;
    void* loaded = nullptr;
    ASSERT_EQ(ops->load(&loaded, f, args), 0) << t;
    std::fclose(f);
    QZ_SoAStorage* store = fresh;
    if (ops->take_store) {
      QZ_SoAStorage* own = ops->take_store(loaded);
      if (own) {
        soa_storage_destroy(fresh);
        store = own;
      }
    }
    // Every type gives the live rows back (the KD-tree renumbers them in tree order).
    size_t live = 0;
    for (size_t i = 0; i < store->count; ++i) live += !store->deleted[i];
    EXPECT_EQ(live, 39u) << t;
    Hits hits(1);
    QZ_Vector q{dim, rows.data() + 7 * dim, nullptr};
    qz::db::SearchParams p;
    p.k = 1;
    ASSERT_EQ(ops->search(loaded, &q, hits.data(), p), 1);
    EXPECT_EQ(hits[0].distance, 0.0f);
    ops->destroy(loaded);
    soa_storage_destroy(store);

    // Rebuild over a store holding every live row in order.
    QZ_SoAStorage* compacted = soa_storage_create(dim, 0);
    for (size_t i = 0; i < 40; ++i)
      if (i != 3) soa_storage_add(compacted, rows.data() + i * dim, nullptr);
    void* rebuilt = ops->rebuild(db->index, compacted);
    ASSERT_NE(rebuilt, nullptr);
    Hits again(1);
    ASSERT_EQ(ops->search(rebuilt, &q, again.data(), p), 1);
    EXPECT_EQ(again[0].id, 6u);  // row 7 moved down past the dropped row 3
    ops->destroy(rebuilt);
    soa_storage_destroy(compacted);
  }
}

TEST(DatabaseSeam, MetadataIndexFollowsRowNumbers) {
  Db db = open_db(2, QZ_INDEX_TYPE_FLAT);
  float v[2] = {1, 2};
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), v, 2, "k", "a"), 0);
  ASSERT_EQ(db_add_vector_with_metadata(db.get(), v, 2, "k", "b"), 0);
  size_t out[4];
  ASSERT_EQ(metadata_index_query(db->metadata_index, "k", "b", out, 4), 1);
  EXPECT_EQ(out[0], 1u);
  const char* key[] = {"k"};
  const char* val[] = {"a"};
  ASSERT_EQ(db_update_vector_metadata(db.get(), 1, key, val, 1), 0);
  EXPECT_EQ(metadata_index_query(db->metadata_index, "k", "b", out, 4), 0);
  ASSERT_EQ(metadata_index_query(db->metadata_index, "k", "a", out, 4), 2);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 1u);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 0), 0);
  ASSERT_EQ(metadata_index_query(db->metadata_index, "k", "a", out, 4), 1);
  EXPECT_EQ(out[0], 1u);
}

}  // namespace database_seam_test
