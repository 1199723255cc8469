// Index migration: each supported type builds an index that finds a stored vector; progress at
// multiples of 100 and at the end; the failure messages; cancellation; one hand-over.
#include "admin/migration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "admin/migration.hpp"
#include "index/flat.h"
#include "index/hnsw.h"
#include "index/ivfflat.h"
#include "index/lsh.h"
#include "index/pq.h"
#include "schema/vector.h"
#include "storage/soa_storage.h"

namespace migration_test {

namespace {

// The PQ cases below depend on this value: 4 divides 8 and gives a working index, while 3 does not
// and makes creation fail.
constexpr size_t kDim = 8;

// Rows lie one after another in a flat array. The first component is the row number, so no two
// rows are equal; the others come from a small modular pattern. Row 123 starts with 123, 7, 3,
// since (861 + 13) % 17 is 7 and (861 + 26) % 17 is 3.
std::vector<float> rows(size_t n) {
  std::vector<float> v(n * kDim);
  for (size_t i = 0; i < n; ++i)
    for (size_t d = 0; d < kDim; ++d)
      v[i * kDim + d] = d == 0 ? float(i) : float((i * 7 + d * 13) % 17);
  return v;
}

// This uses EXPECT because the ASSERT macros return without a value, which a function returning a
// struct does not allow.
QZ_MigrationInfo info_of(const QZ_Migration* m) {
  QZ_MigrationInfo i;
  EXPECT_EQ(migration_get_info(m, &i), 0);
  return i;
}

// The nearest hit's id for row `r` of `data` in the built object of `type`.
long long nearest(int type, void* index, const std::vector<float>& data, size_t r) {
  // The query borrows its floats from `data`, which must outlive the search; the cast is needed
  // because QZ_Vector holds a non-const pointer.
  QZ_Vector q{kDim, const_cast<float*>(data.data() + r * kDim), nullptr};
  QZ_SearchResult res[1];
  // A type without a case below leaves -1 here and is reported as not found.
  int n = -1;
  switch (type) {
    // For this type the migration hands over a column storage and no search structure, so row `r`
    // is compared with the source bytes instead of being searched for.
    case QZ_INDEX_TYPE_KDTREE: {
      auto* s = static_cast<QZ_SoAStorage*>(index);
      if (soa_storage_count(s) <= r) return -1;
      const float* got = soa_storage_get_data(s, r);
      return std::memcmp(got, q.data, sizeof(float) * kDim) == 0 ? static_cast<long long>(r) : -1;
    }
    case QZ_INDEX_TYPE_HNSW:
      n = qz_hnsw_search(index, &q, 1, res, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr);
      break;
    case QZ_INDEX_TYPE_FLAT:
      n = flat_search(static_cast<QZ_FlatIndex*>(index), &q, 1, res, QZ_DISTANCE_EUCLIDEAN, nullptr,
                      nullptr);
      break;
    case QZ_INDEX_TYPE_IVFFLAT:
      n = ivfflat_search(static_cast<QZ_IVFFlatIndex*>(index), &q, 1, res, QZ_DISTANCE_EUCLIDEAN,
                         nullptr, nullptr);
      break;
    case QZ_INDEX_TYPE_PQ:
      n = pq_search(static_cast<QZ_PQIndex*>(index), &q, 1, res, QZ_DISTANCE_EUCLIDEAN, nullptr,
                    nullptr);
      break;
    case QZ_INDEX_TYPE_LSH:
      n = lsh_search(static_cast<QZ_LSHIndex*>(index), &q, 1, res, QZ_DISTANCE_EUCLIDEAN, nullptr,
                     nullptr);
      break;
  }
  // With k = 1, exactly one hit is a success; an empty result and an error both become -1.
  if (n != 1) return -1;
  // The id is copied out before the results are freed.
  long long id = static_cast<long long>(res[0].id);
  qz_search_results_free(res, 1);
  return id;
}

// Meant only for an index taken from its migration. The type has to be the one the migration was
// started with, because the void pointer carries no type of its own.
void destroy(int type, void* index) {
  switch (type) {
    case QZ_INDEX_TYPE_KDTREE:
      soa_storage_destroy(static_cast<QZ_SoAStorage*>(index));
      break;
    case QZ_INDEX_TYPE_HNSW:
      qz_hnsw_destroy(index);
      break;
    case QZ_INDEX_TYPE_FLAT:
      flat_destroy(static_cast<QZ_FlatIndex*>(index));
      break;
    case QZ_INDEX_TYPE_IVFFLAT:
      ivfflat_destroy(static_cast<QZ_IVFFlatIndex*>(index));
      break;
    case QZ_INDEX_TYPE_PQ:
      pq_destroy(static_cast<QZ_PQIndex*>(index));
      break;
    case QZ_INDEX_TYPE_LSH:
      lsh_destroy(static_cast<QZ_LSHIndex*>(index));
      break;
  }
}

}  // namespace

TEST(Migration, EverySupportedTypeBuildsAnIndexThatFindsItsRows) {
  const std::vector<float> data = rows(300);
  // Four lists for 300 vectors leave enough rows to train on; the failure test asks for 64 lists
  // with 10 vectors.
  QZ_IVFFlatConfig ivf{4, 4, 5, 0};
  QZ_PQConfig pq{4, 8, 5};
  const struct {
    int type;
    // Untyped because each index type has its own config struct; a null pointer stands for no
    // config at all.
    const void* config;
  } cases[] = {{QZ_INDEX_TYPE_KDTREE, nullptr}, {QZ_INDEX_TYPE_HNSW, nullptr},
               {QZ_INDEX_TYPE_FLAT, nullptr},   {QZ_INDEX_TYPE_IVFFLAT, &ivf},
               {QZ_INDEX_TYPE_PQ, &pq},         {QZ_INDEX_TYPE_LSH, nullptr}};
  for (const auto& c : cases) {
    QZ_Migration* m = migration_start(data.data(), 300, kDim, c.type, c.config);
    ASSERT_TRUE(m) << c.type;
    ASSERT_EQ(migration_wait(m), 0) << c.type << " " << info_of(m).error_message;
    EXPECT_EQ(migration_wait(m), 0);  // no second join
    QZ_MigrationInfo i = info_of(m);
    EXPECT_EQ(i.status, QZ_MIGRATION_COMPLETED);
    // Exact comparison works because 300 / 300 is exactly 1.0 in floating point.
    EXPECT_EQ(i.progress, 1.0);
    EXPECT_EQ(i.vectors_migrated, 300u);
    EXPECT_EQ(i.total_vectors, 300u);
    EXPECT_GT(i.start_time_us, 0u);
    EXPECT_STREQ(i.error_message, "");
    // Taking the index moves ownership to the test. From here on the migration and the index are
    // destroyed separately, and the second take must return null so that nobody else can free it.
    void* index = migration_take_index(m);
    ASSERT_TRUE(index);
    EXPECT_EQ(migration_take_index(m), nullptr);  // once
    // PQ finds an approximate nearest; every other type the row itself.
    if (c.type == QZ_INDEX_TYPE_PQ) {
      EXPECT_GE(nearest(c.type, index, data, 123), 0);
    } else {
      EXPECT_EQ(nearest(c.type, index, data, 123), 123) << c.type;
    }
    EXPECT_EQ(migration_cancel(m), -1);  // ended
    migration_destroy(m);                // leaves the taken index alone
    destroy(c.type, index);
  }
}

// 250 is no multiple of 100, so the report at the end is distinct from the periodic ones.
TEST(Migration, ProgressAtEveryHundredAndAtTheEnd) {
  const std::vector<float> data = rows(250);
  // The callback may run on another thread than the test body, so the vectors it fills are
  // guarded.
  std::mutex mu;
  std::vector<uint64_t> seen, reported;
  // The C++ entry point is used because it accepts a progress callback, which the C function has
  // no parameter for.
  QZ_Migration* m = qz::migration::start(data.data(), 250, kDim, QZ_INDEX_TYPE_FLAT, nullptr,
                                         [&](QZ_Migration* mig, uint64_t n) {
                                           QZ_MigrationInfo i;
                                           ASSERT_EQ(migration_get_info(mig, &i), 0);
                                           std::lock_guard<std::mutex> l(mu);
                                           // `seen` keeps the count passed to the callback and
                                           // `reported` the one read through the info call. Their
                                           // equality below shows that the counter is published
                                           // before the callback runs.
                                           seen.push_back(n);
                                           reported.push_back(i.vectors_migrated);
                                           // The three reports give 100 / 250 = 0.4, 200 / 250 =
                                           // 0.8 and 1.0.
                                           EXPECT_DOUBLE_EQ(i.progress, double(n) / 250.0);
                                           // This holds for the report at 250 too: the status
                                           // turns to COMPLETED only after the last callback.
                                           EXPECT_EQ(i.status, QZ_MIGRATION_RUNNING);
                                         });
  ASSERT_TRUE(m);
  ASSERT_EQ(migration_wait(m), 0);
  // No lock is needed once the wait has returned, since no more callbacks come.
  EXPECT_EQ(seen, (std::vector<uint64_t>{100, 200, 250}));
  EXPECT_EQ(reported, seen);
  migration_destroy(m);  // destroys the index nobody took
}

TEST(Migration, FailuresAndTheirMessages) {
  const std::vector<float> data = rows(10);
  // An unsupported type is not refused by the start: the handle is valid and the failure arrives
  // through the wait. The message ends in the number itself, as in "Unsupported index type: -1".
  for (int type : {2, 3, 8, 9, 42, -1}) {
    QZ_Migration* m = migration_start(data.data(), 10, kDim, type, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(migration_wait(m), -1);
    QZ_MigrationInfo i = info_of(m);
    EXPECT_EQ(i.status, QZ_MIGRATION_FAILED);
    EXPECT_EQ(std::string(i.error_message), "Unsupported index type: " + std::to_string(type));
    EXPECT_EQ(migration_take_index(m), nullptr);
    migration_destroy(m);
  }
  // Supported types whose configuration cannot work; the message tells which stage failed,
  // creation or training.
  struct Case {
    int type;
    const void* config;
    size_t dim;
    const char* message;
  };
  QZ_IVFFlatConfig many_lists{64, 4, 5, 0};  // more lists than vectors
  QZ_PQConfig bad_pq{3, 8, 5};               // 3 does not divide 8
  // All fields start at zero and only M is set, so the refusal comes from the configuration and
  // not from leftover memory.
  QZ_HNSWConfig bad_hnsw{};
  bad_hnsw.M = 5000;
  const Case cases[] = {
      {QZ_INDEX_TYPE_IVFFLAT, &many_lists, kDim, "Failed to train IVF-Flat index"},
      {QZ_INDEX_TYPE_PQ, &bad_pq, kDim, "Failed to create PQ index"},
      {QZ_INDEX_TYPE_HNSW, &bad_hnsw, kDim, "Failed to create HNSW index"},
  };
  for (const Case& c : cases) {
    QZ_Migration* m = migration_start(data.data(), 10, c.dim, c.type, c.config);
    ASSERT_TRUE(m);
    EXPECT_EQ(migration_wait(m), -1);
    QZ_MigrationInfo i = info_of(m);
    EXPECT_EQ(i.status, QZ_MIGRATION_FAILED);
    EXPECT_STREQ(i.error_message, c.message);
    migration_destroy(m);
  }
  // Refused at the start.
  EXPECT_EQ(migration_start(nullptr, 10, kDim, QZ_INDEX_TYPE_FLAT, nullptr), nullptr);
  EXPECT_EQ(migration_start(data.data(), 0, kDim, QZ_INDEX_TYPE_FLAT, nullptr), nullptr);
  EXPECT_EQ(migration_start(data.data(), 10, 0, QZ_INDEX_TYPE_FLAT, nullptr), nullptr);
  // On a 64-bit platform the float count, (2^61 - 1) * 8, still fits in size_t, but four bytes for
  // each float do not. The start has to notice this before reading, as the buffer holds ten rows.
  EXPECT_EQ(migration_start(data.data(), SIZE_MAX / 8, 8, QZ_INDEX_TYPE_FLAT, nullptr), nullptr);
  QZ_MigrationInfo i;
  EXPECT_EQ(migration_get_info(nullptr, &i), -1);
  EXPECT_EQ(migration_wait(nullptr), -1);
  EXPECT_EQ(migration_cancel(nullptr), -1);
  EXPECT_EQ(migration_take_index(nullptr), nullptr);
  // There is no result to check; returning normally is the test.
  migration_destroy(nullptr);
}

TEST(Migration, CancelStopsBetweenVectors) {
  const std::vector<float> data = rows(1000);
  QZ_Migration* m = qz::migration::start(data.data(), 1000, kDim, QZ_INDEX_TYPE_FLAT, nullptr,
                                         [](QZ_Migration* mig, uint64_t n) {
                                           // Cancelling from inside a progress report makes the
                                           // stopping point exact: the build ends before row 201
                                           // and the count stays at 200.
                                           if (n == 200) {
                                             EXPECT_EQ(migration_cancel(mig), 0);
                                           }
                                         });
  ASSERT_TRUE(m);
  // The wait answers -1 for a cancelled migration as it does for a failed one; the status and the
  // empty message tell them apart.
  EXPECT_EQ(migration_wait(m), -1);
  QZ_MigrationInfo i = info_of(m);
  EXPECT_EQ(i.status, QZ_MIGRATION_CANCELLED);
  EXPECT_EQ(i.vectors_migrated, 200u);
  EXPECT_STREQ(i.error_message, "");
  EXPECT_EQ(migration_take_index(m), nullptr);
  EXPECT_EQ(migration_cancel(m), -1);
  migration_destroy(m);

  // Cancelled right after the start: never COMPLETED when the cancel precedes the end.
  std::vector<float> big = rows(200000);
  // The large input makes it likely that the build is still running when the cancel arrives, but
  // does not guarantee it.
  m = migration_start(big.data(), 200000, kDim, QZ_INDEX_TYPE_FLAT, nullptr);
  ASSERT_TRUE(m);
  const int rc = migration_cancel(m);
  migration_wait(m);
  // A nonzero result means that the migration had already ended, and then either outcome is
  // legitimate, so nothing is checked.
  if (rc == 0) {
    EXPECT_EQ(info_of(m).status, QZ_MIGRATION_CANCELLED);
    EXPECT_EQ(migration_take_index(m), nullptr);
  }
  migration_destroy(m);

  // Destroying a running migration cancels it and waits.
  m = migration_start(big.data(), 200000, kDim, QZ_INDEX_TYPE_FLAT, nullptr);
  ASSERT_TRUE(m);
  migration_destroy(m);
}

}  // namespace migration_test
