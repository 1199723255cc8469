// db_search_batch against db_search query by query: every slot the same (hits, scores bit for
// bit, ties, copies of floats and metadata) on every dense type, several dimensions, every
// distance, k beyond the count, deleted rows, on one thread and on several (QZ_THREADS); and a
// batch whose worker threads cannot allocate fails as a whole, the queries before the first
// failing one answered and those after it left as passed. Allocations fail through operator new,
// replaced below: it only ever fails while a test arms it, and then only off the thread that
// armed it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/replaced_new.hpp"
#include "core/threads_env.hpp"
#include "math/kernels.hpp"
#include "math/tile_bound.hpp"
#include "storage/database_test_util.hpp"

namespace database_batch_test {

std::atomic<bool> g_fail_off_caller{false};
thread_local bool t_caller = false;

}  // namespace database_batch_test

void* qz_replaced_new::allocate(size_t n, size_t align) noexcept {
  using namespace database_batch_test;
  if (g_fail_off_caller.load(std::memory_order_relaxed) && !t_caller) return nullptr;
  return system_allocate(n, align);
}

namespace database_batch_test {

using namespace qz_test;

namespace {

// While alive, every allocation off the constructing thread fails.
class FailOffCaller {
 public:
  FailOffCaller() {
    t_caller = true;
    g_fail_off_caller = true;
  }
  ~FailOffCaller() {
    g_fail_off_caller = false;
    t_caller = false;
  }
};

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Rows with two pairs each ("i" its number, "t" one of three tags); every seventh row deleted.
Db build(QZ_IndexType type, size_t dim, size_t n, const std::vector<float>& rows) {
  Db db = open_db(dim, type);
  if (!db || train_for_type(db.get(), type, rows.data(), n, dim) != 0) return Db();
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i), tag = std::to_string(i % 3);
    const char* k[] = {"i", "t"};
    const char* v[] = {id.c_str(), tag.c_str()};
    if (db_add_vector_with_rich_metadata(db.get(), rows.data() + i * dim, dim, k, v, 2) != 0)
      return Db();
  }
  for (size_t i = 3; i < n; i += 7)
    if (db_delete_vector_by_index(db.get(), i) != 0) return Db();
  return db;
}

// The difference between a slot and the one a single search filled (id, score bits, the copy's
// floats and pairs in order), or empty when there is none.
std::string slot_difference(const QZ_SearchResult& got, const QZ_SearchResult& want, size_t dim) {
  if (got.id != want.id) return "id " + std::to_string(got.id) + " vs " + std::to_string(want.id);
  if (bits(got.distance) != bits(want.distance))
    return "distance " + std::to_string(got.distance) + " vs " + std::to_string(want.distance);
  if (got.is_sparse != want.is_sparse) return "is_sparse";
  if ((got.vector == nullptr) != (want.vector == nullptr)) return "copy present";
  if (!got.vector) return {};
  if (got.vector->dimension != dim || want.vector->dimension != dim) return "copy dimension";
  if (std::memcmp(got.vector->data, want.vector->data, dim * sizeof(float)) != 0)
    return "copy floats";
  const QZ_Metadata* a = got.vector->metadata;
  const QZ_Metadata* b = want.vector->metadata;
  for (; a && b; a = a->next, b = b->next)
    if (std::strcmp(a->key, b->key) != 0 || std::strcmp(a->value, b->value) != 0)
      return "copy pairs";
  if (a || b) return "copy pair count";
  return {};
}

bool empty_slot(const QZ_SearchResult& r) {
  return !r.vector && !r.sparse_vector && r.id == 0 && bits(r.distance) == 0 && r.is_sparse == 0;
}

// Each query's k slots from db_search; -1 when one of them fails.
int singles(const QZ_Database* db, const std::vector<float>& qs, size_t nq, size_t dim, size_t k,
            QZ_DistanceType type, Hits& out) {
  for (size_t q = 0; q < nq; ++q)
    if (db_search(db, qs.data() + q * dim, k, out.data() + q * k, type) < 0) return -1;
  return 0;
}

// db_search_batch of nq queries under every distance, on one thread and on four, slot for slot
// against db_search.
void expect_batch_equals_singles(const QZ_Database* db, size_t dim, size_t nq, size_t k,
                                 const std::string& what) {
  const std::vector<float> qs = random_rows(nq, dim, 77);
  for (int t = QZ_DISTANCE_EUCLIDEAN; t <= QZ_DISTANCE_HAMMING; ++t) {
    const auto type = static_cast<QZ_DistanceType>(t);
    Hits want(nq * k);
    const int single = singles(db, qs, nq, dim, k, type, want);
    for (const char* threads : {"1", "4"}) {
      ThreadsEnv env(threads);
      const std::string where = what + " distance " + std::to_string(t) + " threads " + threads;
      Hits got(nq * k);
      const int rc = db_search_batch(db, qs.data(), nq, k, got.data(), type);
      if (single < 0) {
        EXPECT_EQ(rc, -1) << where;
        continue;
      }
      ASSERT_EQ(rc, static_cast<int>(nq * k)) << where;
      for (size_t i = 0; i < nq * k; ++i) {
        const std::string d = slot_difference(got[i], want[i], dim);
        ASSERT_TRUE(d.empty()) << where << " slot " << i << ": " << d;
      }
    }
  }
}

}  // namespace

// The exhaustive types score through the packed multi-query kernel: odd widths leave partial
// SIMD groups and tails, 784 is the width of the image sets; thousands of rows span several row
// blocks, 140 queries make several runs and a partial packed group, and k past the count keeps
// every live row.
struct Exhaustive {
  QZ_IndexType type;
  size_t dim, rows, k;
};

void PrintTo(const Exhaustive& c, std::ostream* os) {
  *os << "type " << c.type << " dim " << c.dim << " rows " << c.rows << " k " << c.k;
}

class ExhaustiveBatch : public ::testing::TestWithParam<Exhaustive> {};

TEST_P(ExhaustiveBatch, AnswersAsSingleSearches) {
  const Exhaustive& c = GetParam();
  const std::vector<float> rows = random_rows(c.rows, c.dim, 5);
  Db db = build(c.type, c.dim, c.rows, rows);
  ASSERT_TRUE(db);
  // KD-tree: the exhaustive switch forced, then by the threshold; then its tree walk.
  const int modes = c.type == QZ_INDEX_TYPE_KDTREE ? 3 : 1;
  for (int mode = 0; mode < modes; ++mode) {
    db_set_force_exact_search(db.get(), mode == 0);
    db_set_exact_search_threshold(db.get(), mode == 1 ? 100000 : 0);
    expect_batch_equals_singles(db.get(), c.dim, 140, c.k, "mode " + std::to_string(mode));
    if (HasFailure()) return;
  }
}

constexpr Exhaustive kExhaustive[] = {
    {QZ_INDEX_TYPE_FLAT, 3, 2000, 7},    {QZ_INDEX_TYPE_FLAT, 3, 60, 65},
    {QZ_INDEX_TYPE_FLAT, 13, 1000, 7},   {QZ_INDEX_TYPE_FLAT, 13, 50, 53},
    {QZ_INDEX_TYPE_FLAT, 784, 100, 7},   {QZ_INDEX_TYPE_FLAT, 784, 40, 45},
    {QZ_INDEX_TYPE_KDTREE, 3, 2000, 7},  {QZ_INDEX_TYPE_KDTREE, 3, 60, 65},
    {QZ_INDEX_TYPE_KDTREE, 13, 1000, 7}, {QZ_INDEX_TYPE_KDTREE, 13, 50, 53},
    {QZ_INDEX_TYPE_KDTREE, 784, 100, 7}, {QZ_INDEX_TYPE_KDTREE, 784, 40, 45},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExhaustiveBatch, ::testing::ValuesIn(kExhaustive));

// Batches small enough to stay on the calling thread, and a batch below a packed group.
TEST(DatabaseBatch, SmallBatchesAnswerAsSingleSearches) {
  const std::vector<float> rows = random_rows(300, 13, 6);
  Db db = build(QZ_INDEX_TYPE_FLAT, 13, 300, rows);
  ASSERT_TRUE(db);
  for (size_t nq : {1, 5, 8, 17, 127})
    expect_batch_equals_singles(db.get(), 13, nq, 9, "queries " + std::to_string(nq));
}

// The packed pass on each SIMD path the CPU has, forced (the single searches then score on it
// too, and every path's single scores are the same bits): the smallest packed batch and one just
// below it, query counts off the 16 lanes and the two-group tiles, row counts off the 8-row tiles
// (4 on AVX2) and the row chunks, widths off the 16- and 8-float steps.
TEST(DatabaseBatch, EveryKernelPathAnswersAsSingleSearches) {
  struct Shape {
    size_t dim, rows, nq, k;
  };
  constexpr Shape kShapes[] = {{5, 203, 6, 4},   {5, 203, 5, 4}, {16, 67, 7, 70},
                               {31, 130, 33, 9}, {9, 11, 49, 3}, {784, 21, 19, 5}};
  const qz::kernels::Path saved = qz::kernels::active_path();
  for (const auto path :
       {qz::kernels::Path::Scalar, qz::kernels::Path::Avx2, qz::kernels::Path::Avx512}) {
    if (!qz::kernels::force_path(path)) continue;  // the CPU lacks it
    for (const Shape& s : kShapes) {
      const std::vector<float> rows = random_rows(s.rows, s.dim, 12);
      Db db = build(QZ_INDEX_TYPE_FLAT, s.dim, s.rows, rows);
      ASSERT_TRUE(db);
      expect_batch_equals_singles(db.get(), s.dim, s.nq, s.k,
                                  "path " + std::to_string(static_cast<int>(path)) + " dim " +
                                      std::to_string(s.dim) + " queries " + std::to_string(s.nq));
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  qz::kernels::force_path(saved);
}

// On a CPU with matrix tiles, Euclidean blocks are thinned by the tile bound before the exact
// scores (flat, and the KD-tree's exhaustive switch), under the Euclidean, cosine and
// dot-product distances: every slot is still db_search's, on data that
// strains the bound or the tie rule: rows in pairs of copies (equal distances, broken by row
// number), pixel-like integers, a large common offset, with every seventh row deleted; queries near
// rows, one of them a row itself. The tiles switched off give the same slots.
TEST(DatabaseBatch, TheTileBoundAnswersAsSingleSearches) {
  if (!qz::kernels::tiles_active()) GTEST_SKIP() << "no matrix tiles on this CPU";
  struct Shape {
    const char* name;
    size_t dim, rows, nq, k;
  };
  constexpr Shape kShapes[] = {
      {"copies", 24, 3000, 150, 10}, {"pixels", 100, 5000, 64, 7}, {"offset", 40, 2500, 96, 12}};
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    std::mt19937 rng(static_cast<uint32_t>(s.dim));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> pixel(0, 255);
    const std::string name = s.name;
    std::vector<float> rows(s.rows * s.dim), qs(s.nq * s.dim);
    for (size_t r = 0; r < s.rows; ++r)
      for (size_t i = 0; i < s.dim; ++i) {
        float& x = rows[r * s.dim + i];
        if (name == "copies" && r % 2 == 1)
          x = rows[(r - 1) * s.dim + i];
        else if (name == "pixels")
          x = pixel(rng) < 100 ? 0.0f : static_cast<float>(pixel(rng));
        else
          x = (name == "offset" ? 500.0f : 0.0f) + normal(rng);
      }
    for (size_t q = 0; q < s.nq; ++q)
      for (size_t i = 0; i < s.dim; ++i)
        qs[q * s.dim + i] =
            rows[(q * 37 % s.rows) * s.dim + i] + (q == 0 ? 0.0f : 0.3f * normal(rng));
    for (const QZ_IndexType type : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_KDTREE}) {
      SCOPED_TRACE(type);
      Db db = build(type, s.dim, s.rows, rows);
      ASSERT_TRUE(db);
      db_set_force_exact_search(db.get(), 1);  // the KD-tree's exhaustive switch
      for (const QZ_DistanceType distance :
           {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT}) {
        SCOPED_TRACE(distance);
        Hits want(s.nq * s.k);
        ASSERT_EQ(singles(db.get(), qs, s.nq, s.dim, s.k, distance, want), 0);
        for (const bool tiles : {true, false}) {
          ASSERT_TRUE(qz::kernels::force_tiles(tiles));
          const size_t thinned = qz::kernels::tile_blocks_thinned();
          for (const char* threads : {"1", "3"}) {
            ThreadsEnv env(threads);
            Hits got(s.nq * s.k);
            ASSERT_EQ(db_search_batch(db.get(), qs.data(), s.nq, s.k, got.data(), distance),
                      static_cast<int>(s.nq * s.k));
            for (size_t i = 0; i < s.nq * s.k; ++i)
              ASSERT_EQ(slot_difference(got[i], want[i], s.dim), "")
                  << "tiles " << tiles << " threads " << threads << " slot " << i;
          }
          const size_t used = qz::kernels::tile_blocks_thinned() - thinned;
          if (!tiles) {
            EXPECT_EQ(used, 0u);
          } else if (name != "offset" || distance == QZ_DISTANCE_EUCLIDEAN) {
            // (Around a far common point every angle and product is alike: nothing to thin.)
            EXPECT_GT(used, 0u) << "the bound was never used";
          }
        }
      }
      ASSERT_TRUE(qz::kernels::force_tiles(true));
    }
  }
}

// The others answer query by query, spread over the threads.
TEST(DatabaseBatch, EveryOtherDenseTypeAnswersAsSingleSearches) {
  constexpr size_t kDim = 16, kRows = 400;
  const std::vector<float> rows = random_rows(kRows, kDim, 8);
  for (QZ_IndexType type :
       {QZ_INDEX_TYPE_HNSW, QZ_INDEX_TYPE_LSH, QZ_INDEX_TYPE_PQ, QZ_INDEX_TYPE_IVFFLAT,
        QZ_INDEX_TYPE_IVFSQ8, QZ_INDEX_TYPE_IVFTURBOQUANT, QZ_INDEX_TYPE_IVFPQ}) {
    Db db = build(type, kDim, kRows, rows);
    ASSERT_TRUE(db) << type;
    for (size_t k : {size_t{6}, kRows + 3}) {
      expect_batch_equals_singles(db.get(), kDim, 40, k,
                                  "type " + std::to_string(type) + " k " + std::to_string(k));
      if (HasFailure()) return;
    }
  }
}

// A query-by-query batch over thousands of rows is taken in an order that groups similar queries
// (near the same pivot row): every slot is still db_search's, on one thread and on four.
TEST(DatabaseBatch, QueriesTakenOutOfOrderAnswerAsSingleSearches) {
  constexpr size_t kDim = 16, kRows = 5000;
  const std::vector<float> rows = random_rows(kRows, kDim, 13);
  Db db = build(QZ_INDEX_TYPE_HNSW, kDim, kRows, rows);
  ASSERT_TRUE(db);
  expect_batch_equals_singles(db.get(), kDim, 300, 7, "hnsw");
}

// Worker threads that cannot allocate fail their queries: the call answers -1 with the queries
// before the first failing one answered as db_search answers them and every slot after it as
// passed (its copies released), also when the queries were taken out of order (HNSW over
// thousands of rows). With QZ_THREADS=1 nothing runs off the calling thread, so the same batch
// succeeds.
TEST(DatabaseBatch, AFailureOnAWorkerFailsTheCall) {
  constexpr size_t kDim = 13, kQueries = 400, k = 5;
  const std::vector<float> qs = random_rows(kQueries, kDim, 10);
  const std::pair<QZ_IndexType, size_t> kCases[] = {
      {QZ_INDEX_TYPE_FLAT, 300}, {QZ_INDEX_TYPE_HNSW, 300}, {QZ_INDEX_TYPE_HNSW, 5000}};
  for (const auto& [type, kRows] : kCases) {
    SCOPED_TRACE(std::to_string(type) + " rows " + std::to_string(kRows));
    const std::vector<float> rows = random_rows(kRows, kDim, 9);
    Db db = build(type, kDim, kRows, rows);
    ASSERT_TRUE(db);
    Hits want(kQueries * k);
    ASSERT_EQ(singles(db.get(), qs, kQueries, kDim, k, QZ_DISTANCE_EUCLIDEAN, want), 0);
    {
      ThreadsEnv env("4");
      Hits got(kQueries * k);
      int rc, err;
      {
        FailOffCaller fail;
        errno = 0;
        rc = db_search_batch(db.get(), qs.data(), kQueries, k, got.data(), QZ_DISTANCE_EUCLIDEAN);
        err = errno;
      }
      ASSERT_EQ(rc, -1);
      if (type == QZ_INDEX_TYPE_FLAT) {
        EXPECT_EQ(err, ENOMEM);
      }
      size_t answered = 0;
      while (answered < kQueries && !empty_slot(got[answered * k])) ++answered;
      EXPECT_LT(answered, kQueries);
      for (size_t i = 0; i < answered * k; ++i)
        ASSERT_EQ(slot_difference(got[i], want[i], kDim), "") << "slot " << i;
      // The failing query's slots are what its failed search left: past it, all as passed.
      for (size_t i = (answered + 1) * k; i < kQueries * k; ++i)
        ASSERT_TRUE(empty_slot(got[i])) << "slot " << i;
    }
    {
      ThreadsEnv env("1");
      Hits got(kQueries * k);
      FailOffCaller fail;
      ASSERT_EQ(
          db_search_batch(db.get(), qs.data(), kQueries, k, got.data(), QZ_DISTANCE_EUCLIDEAN),
          int(kQueries * k));
      for (size_t i = 0; i < kQueries * k; ++i)
        ASSERT_EQ(slot_difference(got[i], want[i], kDim), "") << "slot " << i;
    }
  }
}

}  // namespace database_batch_test
