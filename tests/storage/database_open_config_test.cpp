// The configuration of a database on a file: the one an open passes holds while the database has
// no file (new, or its rows only in its log), the file's own settings once it has one.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"
#include "storage/database_ivf.h"
#include "storage/database_ivfturboquant.h"

namespace database_open_config_test {

using namespace qz_test;

namespace {

const qz::hnsw::Index* graph(const Db& db) {
  return static_cast<const qz::hnsw::Index*>(db->index);
}

void expect_same(const QZ_HNSWConfig& got, const QZ_HNSWConfig& want) {
  EXPECT_EQ(got.M, want.M);
  EXPECT_EQ(got.efConstruction, want.efConstruction);
  EXPECT_EQ(got.efSearch, want.efSearch);
  EXPECT_EQ(got.maxLevel, want.maxLevel);
  EXPECT_EQ(got.use_binary_quant, want.use_binary_quant);
  EXPECT_EQ(got.quant_rerank, want.quant_rerank);
  EXPECT_EQ(got.use_acorn, want.use_acorn);
  EXPECT_EQ(got.acorn_hops, want.acorn_hops);
  EXPECT_EQ(got.distance_type, want.distance_type);
}

Db open_hnsw(const std::string& path, const QZ_HNSWConfig* c, size_t dim) {
  return Db(db_open_with_hnsw_config(path.c_str(), dim, QZ_INDEX_TYPE_HNSW, c));
}

QZ_HNSWConfig make(size_t m, size_t efc, size_t efs, size_t max_level, int binary, size_t rerank,
                   int acorn, size_t hops, QZ_DistanceType d) {
  QZ_HNSWConfig c{};
  c.M = m;
  c.efConstruction = efc;
  c.efSearch = efs;
  c.maxLevel = max_level;
  c.use_binary_quant = binary;
  c.quant_rerank = rerank;
  c.use_acorn = acorn;
  c.acorn_hops = hops;
  c.distance_type = d;
  return c;
}

TEST(DatabaseOpenConfig, HnswConfigurationHoldsUntilTheFileHoldsIt) {
  const size_t dim = 8, n = 300;
  struct Case {
    const char* name;
    QZ_HNSWConfig config;
  } cases[] = {
      {"header fields and cosine", make(8, 64, 77, 5, 0, 0, 0, 0, QZ_DISTANCE_COSINE)},
      {"binary codes re-ranked, Manhattan", make(12, 0, 0, 0, 1, 40, 0, 0, QZ_DISTANCE_MANHATTAN)},
      {"ACORN with two hops, dot product", make(0, 0, 0, 0, 0, 0, 1, 2, QZ_DISTANCE_DOT_PRODUCT)},
      {"the defaults", make(0, 0, 0, 0, 0, 0, 0, 0, QZ_DISTANCE_EUCLIDEAN)},
  };
  // Differs from every case in the header fields and the distance.
  const QZ_HNSWConfig other = make(24, 150, 20, 9, 1, 7, 1, 2, QZ_DISTANCE_HAMMING);
  const std::vector<float> rows = random_rows(n, dim, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("config");
    const std::string path = dir.file("db");
    // What the configuration gives in memory, its zero fields at their defaults.
    const QZ_HNSWConfig want = [&] {
      Db mem(db_open_with_hnsw_config(nullptr, dim, QZ_INDEX_TYPE_HNSW, &c.config));
      return graph(mem)->config();
    }();
    {
      Db db = open_hnsw(path, &c.config, dim);  // a new file
      ASSERT_TRUE(db);
      expect_same(graph(db)->config(), want);
      ASSERT_EQ(db_add_vectors(db.get(), rows.data(), n / 2, dim), 0);
    }  // closed unsaved: the rows are only in the log
    ASSERT_FALSE(exists(path));
    {
      Db db = open_hnsw(path, &c.config, dim);  // rebuilt from the log
      ASSERT_TRUE(db);
      expect_same(graph(db)->config(), want);
      EXPECT_EQ(database_count(db.get()), n / 2);
      ASSERT_EQ(db_add_vectors(db.get(), &rows[n / 2 * dim], n - n / 2, dim), 0);
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
    }
    {
      Db db = open_hnsw(path, &other, 0);  // the file's settings win
      ASSERT_TRUE(db);
      expect_same(graph(db)->config(), want);
      EXPECT_EQ(database_count(db.get()), n);
      // Binary codes are not in the file: they are made again for every row.
      EXPECT_EQ(graph(db)->has_code(0), want.use_binary_quant != 0);
      EXPECT_EQ(graph(db)->has_code(n - 1), want.use_binary_quant != 0);
    }
    Db plain(db_open(path.c_str(), 0, QZ_INDEX_TYPE_HNSW));
    ASSERT_TRUE(plain);
    expect_same(graph(plain)->config(), want);
  }
}

TEST(DatabaseOpenConfig, AFileWithoutRowsTakesTheUnkeptSettingsFromTheOpen) {
  TempDir dir("config");
  const std::string path = dir.file("db");
  const QZ_HNSWConfig cosine = make(8, 64, 0, 0, 0, 0, 0, 0, QZ_DISTANCE_COSINE);
  {
    Db db = open_hnsw(path, &cosine, 6);
    ASSERT_TRUE(db);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  // No row carries the distance: the open's configuration gives it, the header the rest.
  const QZ_HNSWConfig wider = make(32, 300, 0, 0, 0, 0, 0, 0, QZ_DISTANCE_COSINE);
  {
    Db db = open_hnsw(path, &wider, 6);
    ASSERT_TRUE(db);
    EXPECT_EQ(graph(db)->config().distance_type, QZ_DISTANCE_COSINE);
    EXPECT_EQ(graph(db)->config().M, 8u);
    EXPECT_EQ(graph(db)->config().efConstruction, 64u);
  }
  Db plain(db_open(path.c_str(), 6, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(plain);
  EXPECT_EQ(graph(plain)->config().distance_type, QZ_DISTANCE_EUCLIDEAN);
  EXPECT_EQ(graph(plain)->config().M, 8u);
}

// Rows whose lengths vary widely, so the cosine and the Euclidean neighbours differ.
std::vector<float> varied_lengths(size_t n, size_t dim, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> e(-3.0f, 3.0f);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const float scale = std::exp(e(gen));
    for (size_t j = 0; j < dim; ++j) v[i * dim + j] = g(gen) * scale;
  }
  return v;
}

double cosine_recall(const Db& db, const std::vector<float>& rows, size_t dim,
                     const std::vector<float>& queries) {
  const size_t k = 10, nq = queries.size() / dim;
  size_t found = 0;
  for (size_t q = 0; q < nq; ++q) {
    Hits hits(k);
    const int got = db_search(db.get(), &queries[q * dim], k, hits.data(), QZ_DISTANCE_COSINE);
    EXPECT_EQ(got, static_cast<int>(k));
    std::set<size_t> truth;
    for (const auto& [d, id] : brute_knn(rows, dim, &queries[q * dim], k, QZ_DISTANCE_COSINE))
      truth.insert(id);
    for (int i = 0; i < got; ++i) found += truth.count(hits[i].id);
  }
  return static_cast<double>(found) / static_cast<double>(nq * k);
}

TEST(DatabaseOpenConfig, ACosineGraphOnFileFindsTheCosineNeighbours) {
  const size_t dim = 32, n = 4000;
  const std::vector<float> rows = varied_lengths(n, dim, 31);
  const std::vector<float> queries = varied_lengths(60, dim, 32);
  const std::vector<float> first(rows.begin(), rows.begin() + n / 2 * dim);
  TempDir dir("config");
  const std::string path = dir.file("db");
  QZ_HNSWConfig cosine{};
  cosine.distance_type = QZ_DISTANCE_COSINE;
  {
    Db db = open_hnsw(path, &cosine, dim);
    ASSERT_TRUE(db);
    ASSERT_EQ(db_add_vectors(db.get(), first.data(), n / 2, dim), 0);
    EXPECT_GE(cosine_recall(db, first, dim, queries), 0.95);
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  // Reopened without a configuration: the file's distance builds the rows added now.
  Db db(db_open(path.c_str(), 0, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(db);
  ASSERT_EQ(db_add_vectors(db.get(), &rows[n / 2 * dim], n - n / 2, dim), 0);
  EXPECT_GE(cosine_recall(db, rows, dim, queries), 0.95);
}

// The other configuration opens, untrained and empty: their files are made from the record
// passed, an open from a log alone takes it again, and a file's record wins over another one
// (its bytes saved again are the same). A record dropped anywhere makes the two files alike.
TEST(DatabaseOpenConfig, EveryConfigurationOpenKeepsItsRecordInTheFile) {
  const size_t dim = 8;
  using Open = std::function<QZ_Database*(const char* path, bool other)>;
  struct Case {
    const char* name;
    Open open;
  };
  const Case cases[] = {
      {"IVF-Flat",
       [](const char* p, bool o) {
         QZ_IVFFlatConfig c = o ? QZ_IVFFlatConfig{16, 5, 9, 0} : QZ_IVFFlatConfig{8, 3, 7, 1};
         return db_open_with_ivfflat_config(p, dim, QZ_INDEX_TYPE_IVFFLAT, &c);
       }},
      {"IVF-SQ8",
       [](const char* p, bool o) {
         QZ_IVFSQ8Config c =
             o ? QZ_IVFSQ8Config{16, 5, 9, 0, 0, 100} : QZ_IVFSQ8Config{8, 3, 7, 1, 1, 50};
         return db_open_with_ivfsq8_config(p, dim, QZ_INDEX_TYPE_IVFSQ8, &c);
       }},
      {"IVF-TurboQuant",
       [](const char* p, bool o) {
         QZ_IVFTurboQuantConfig c{};
         c.nlist = o ? 16 : 8;
         c.nprobe = o ? 5 : 3;
         c.train_iters = 7;
         c.use_cosine = o ? 0 : 1;
         c.default_rerank = o ? 100 : 50;
         c.turbo.bits = o ? 8 : 4;
         c.turbo.projections = 2;
         c.turbo.seed = o ? 42 : 7;
         c.turbo.use_qjl = 1;
         c.turbo.rotation = QZ_TURBOQUANT_ROTATION_AUTO;
         return db_open_with_ivfturboquant_config(p, dim, QZ_INDEX_TYPE_IVFTURBOQUANT, &c);
       }},
      {"PQ",
       [](const char* p, bool o) {
         QZ_PQConfig c = o ? QZ_PQConfig{4, 6, 9} : QZ_PQConfig{2, 4, 5};
         return db_open_with_pq_config(p, dim, QZ_INDEX_TYPE_PQ, &c);
       }},
      {"LSH",
       [](const char* p, bool o) {
         QZ_LSHConfig c = o ? QZ_LSHConfig{8, 8, 3, 1.0f} : QZ_LSHConfig{4, 6, 9, 2.0f};
         return db_open_with_lsh_config(p, dim, QZ_INDEX_TYPE_LSH, &c);
       }},
      {"IVF-PQ",
       [](const char* p, bool o) {
         QZ_IVFPQConfig c{};
         c.nlist = o ? 16 : 8;
         c.m = o ? 4 : 2;
         c.nbits = o ? 8 : 4;
         c.nprobe = o ? 5 : 3;
         c.train_iters = 5;
         c.default_rerank = o ? 20 : 10;
         c.use_cosine = o ? 0 : 1;
         c.oversampling_factor = o ? 2.0f : 4.0f;
         return db_open_with_ivfpq_config(p, dim, QZ_INDEX_TYPE_IVFPQ, &c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("config");
    const std::string mine = dir.file("mine"), theirs = dir.file("theirs"),
                      again = dir.file("again");
    {
      Db db(c.open(mine.c_str(), false));
      ASSERT_TRUE(db);
    }  // closed unsaved: only the (empty) log is there
    {
      Db db(c.open(mine.c_str(), false));
      ASSERT_TRUE(db);
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
    }
    {
      Db db(c.open(theirs.c_str(), true));
      ASSERT_TRUE(db);
      ASSERT_EQ(db_save(db.get(), nullptr), 0);
    }
    EXPECT_NE(read_file(mine), read_file(theirs));
    Db db(c.open(mine.c_str(), true));
    ASSERT_TRUE(db);
    ASSERT_EQ(db_save(db.get(), again.c_str()), 0);
    EXPECT_EQ(read_file(again), read_file(mine));
  }
}

}  // namespace

}  // namespace database_open_config_test
