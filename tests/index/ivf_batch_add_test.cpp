// The batch insert of IVF-Flat and IVF-SQ8 against single inserts of the same rows: the lists,
// ids, stored floats and codes (through the saved section), and every search hit must match.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "index/ivf_test_util.hpp"
#include "index/ivfflat.h"
#include "index/ivfflat.hpp"
#include "index/ivfsq8.h"
#include "index/ivfsq8.hpp"
#include "schema/vector.h"
#include "storage/database.h"
#include "storage/database_ivf.h"

namespace ivf_batch_add_test {

namespace {

using namespace ivftest;

// One IVF kind behind plain function pointers, so every case runs on both.
struct Kind {
  const char* name;
  size_t next_id_at;  // byte of the next id in the section
  void* (*create)(size_t dim, size_t nlist, size_t iters);
  int (*train)(void*, const float*, size_t);
  int (*insert)(void*, QZ_Vector*);
  int (*insert_rows)(void*, const float*, size_t, size_t, size_t*);
  int (*search)(const void*, const QZ_Vector*, size_t, QZ_SearchResult*, QZ_DistanceType);
  int (*del)(void*, size_t);
  int (*update)(void*, size_t, const float*, size_t);
  int (*save)(const void*, FILE*);
  int (*load)(void**, FILE*, size_t);
  void (*destroy)(void*);
};

template <class T>
T* as(void* p) {
  return static_cast<T*>(p);
}
template <class T>
const T* as(const void* p) {
  return static_cast<const T*>(p);
}

const Kind kFlat{
    "IVF-Flat",
    24,
    [](size_t dim, size_t nlist, size_t iters) -> void* {
      QZ_IVFFlatConfig c{nlist, nlist, iters, 0};
      return ivfflat_create(dim, &c);
    },
    [](void* i, const float* d, size_t n) { return ivfflat_train(as<QZ_IVFFlatIndex>(i), d, n); },
    [](void* i, QZ_Vector* v) { return ivfflat_insert(as<QZ_IVFFlatIndex>(i), v); },
    [](void* i, const float* r, size_t n, size_t dim, size_t* taken) {
      return qz::ivf::ivfflat_insert_rows(as<QZ_IVFFlatIndex>(i), r, n, dim, taken);
    },
    [](const void* i, const QZ_Vector* q, size_t k, QZ_SearchResult* res, QZ_DistanceType t) {
      return ivfflat_search(as<QZ_IVFFlatIndex>(i), q, k, res, t, nullptr, nullptr);
    },
    [](void* i, size_t id) { return ivfflat_delete(as<QZ_IVFFlatIndex>(i), id); },
    [](void* i, size_t id, const float* d, size_t dim) {
      return ivfflat_update(as<QZ_IVFFlatIndex>(i), id, d, dim);
    },
    [](const void* i, FILE* f) { return ivfflat_save(as<QZ_IVFFlatIndex>(i), f, 4); },
    [](void** out, FILE* f, size_t dim) { return ivfflat_load(out, f, dim, 4); },
    [](void* i) { ivfflat_destroy(as<QZ_IVFFlatIndex>(i)); },
};

const Kind kSq8{
    "IVF-SQ8",
    32,
    [](size_t dim, size_t nlist, size_t iters) -> void* {
      QZ_IVFSQ8Config c{nlist, nlist, iters, 0, 1, 0};
      return ivfsq8_create(dim, &c);
    },
    [](void* i, const float* d, size_t n) { return ivfsq8_train(as<QZ_IVFSQ8Index>(i), d, n); },
    [](void* i, QZ_Vector* v) { return ivfsq8_insert(as<QZ_IVFSQ8Index>(i), v); },
    [](void* i, const float* r, size_t n, size_t dim, size_t* taken) {
      return qz::ivf::ivfsq8_insert_rows(as<QZ_IVFSQ8Index>(i), r, n, dim, taken);
    },
    [](const void* i, const QZ_Vector* q, size_t k, QZ_SearchResult* res, QZ_DistanceType t) {
      return ivfsq8_search(as<QZ_IVFSQ8Index>(i), q, k, res, t, nullptr, nullptr);
    },
    [](void* i, size_t id) { return ivfsq8_delete(as<QZ_IVFSQ8Index>(i), id); },
    [](void* i, size_t id, const float* d, size_t dim) {
      return ivfsq8_update(as<QZ_IVFSQ8Index>(i), id, d, dim);
    },
    [](const void* i, FILE* f) { return ivfsq8_save(as<QZ_IVFSQ8Index>(i), f, 4); },
    [](void** out, FILE* f, size_t dim) { return ivfsq8_load(out, f, dim, 4); },
    [](void* i) { ivfsq8_destroy(as<QZ_IVFSQ8Index>(i)); },
};

using Ptr = std::unique_ptr<void, void (*)(void*)>;

Ptr load(const Kind& k, const std::vector<unsigned char>& bytes, size_t dim) {
  FILE* f = stream_of(bytes, bytes.size());
  void* out = nullptr;
  const int rc = k.load(&out, f, dim);
  std::fclose(f);
  EXPECT_EQ(rc, 0);
  return Ptr(rc == 0 ? out : nullptr, k.destroy);
}

std::vector<unsigned char> saved(const Kind& k, const void* idx) {
  return section_bytes([&](FILE* f) { return k.save(idx, f); });
}

// Trained on `train` (k-means rounds `iters`; 0 keeps the first nlist rows as centroids) and
// empty: the section every pair of compared indexes starts from.
std::vector<unsigned char> trained_empty(const Kind& k, const std::vector<float>& train, size_t dim,
                                         size_t nlist, size_t iters) {
  Ptr idx(k.create(dim, nlist, iters), k.destroy);
  EXPECT_EQ(k.train(idx.get(), train.data(), train.size() / dim), 0);
  return saved(k, idx.get());
}

// Every query's hits in both indexes: same ids, bit-identical distances, same order.
void expect_same_hits(const Kind& k, const void* a, const void* b,
                      const std::vector<float>& queries, size_t dim) {
  constexpr size_t kK = 12;
  for (size_t q = 0; q < queries.size() / dim; ++q) {
    QZ_Vector qv{dim, const_cast<float*>(queries.data() + q * dim), nullptr};
    for (QZ_DistanceType t : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT}) {
      Results ra(kK), rb(kK);
      const int na = k.search(a, &qv, kK, ra.data(), t);
      const int nb = k.search(b, &qv, kK, rb.data(), t);
      ASSERT_EQ(na, nb) << k.name << " query " << q;
      for (int i = 0; i < na; ++i) {
        EXPECT_EQ(ra[i].id, rb[i].id) << k.name << " query " << q << " hit " << i;
        EXPECT_EQ(std::memcmp(&ra[i].distance, &rb[i].distance, sizeof(float)), 0)
            << k.name << " query " << q << " hit " << i;
      }
    }
  }
}

// Rows placed so that the nearest centroid is tied: with centroids 2 e_j (j < nlist, dim >
// nlist), e_a + e_b is at squared distance 2 from centroids a and b and 6 from the others; the
// origin is as near to every centroid; infinite and NaN components make every distance infinite
// or NaN.
std::vector<float> tie_rows(size_t dim, size_t nlist) {
  std::vector<float> rows;
  auto row = [&](std::initializer_list<std::pair<size_t, float>> set) {
    std::vector<float> r(dim, 0.0f);
    for (auto [j, v] : set) r[j] = v;
    rows.insert(rows.end(), r.begin(), r.end());
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const size_t last = nlist - 1;
  for (int rep = 0; rep < 3; ++rep) {      // repeats: equal rows are tied hits too
    row({{3, 1.0f}, {last, 1.0f}});        // tie across the 16-row blocks
    row({{16, 1.0f}, {last, 1.0f}});       // tie inside the last block
    row({{0, 1.0f}, {1, 1.0f}});           // tie with list 0
    row({});                               // tied with every centroid
    row({{5, 1.0f}});                      // nearest 5 outright
    row({{last, 1.0f}, {dim - 1, 0.5f}});  // nearest `last`, differing past the head
    row({{2, inf}});
    row({{4, -inf}, {7, 1.0f}});
    row({{6, nan}});
    row({{9, 1.0f}, {10, nan}});
  }
  return rows;
}

std::vector<float> axis_centroids(size_t dim, size_t nlist) {
  std::vector<float> c(nlist * dim, 0.0f);
  for (size_t j = 0; j < nlist; ++j) c[j * dim + j] = 2.0f;
  return c;
}

struct Case {
  const char* what;
  size_t dim, nlist, iters;
  std::vector<float> train, rows;
  std::vector<size_t> cuts;  // the batch path's chunk ends; rows between chunks go singly
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    const size_t dim = 40, nlist = 24;  // dim past the 16-dimension head, nlist past one block
    out.push_back({"clustered",
                   dim,
                   nlist,
                   6,
                   clustered(600, dim, 30, 7),
                   clustered(900, dim, 30, 8),
                   {900}});
    out.push_back({"clustered in chunks",
                   dim,
                   nlist,
                   6,
                   clustered(600, dim, 30, 7),
                   clustered(900, dim, 30, 9),
                   {1, 17, 300, 301, 640, 900}});
  }
  {
    const size_t dim = 36, nlist = 20;
    std::vector<float> rows = tie_rows(dim, nlist);
    const size_t n = rows.size() / dim;
    out.push_back(
        {"ties and non-finite rows", dim, nlist, 0, axis_centroids(dim, nlist), rows, {n}});
    out.push_back(
        {"ties in chunks", dim, nlist, 0, axis_centroids(dim, nlist), rows, {4, 9, n - 3, n}});
  }
  {
    const size_t dim = 8, nlist = 4;  // below the head: one block, short rows
    out.push_back({"short rows",
                   dim,
                   nlist,
                   3,
                   clustered(64, dim, 4, 11),
                   clustered(200, dim, 4, 12),
                   {200}});
  }
  return out;
}

// Inserts rows [from, to) singly.
void insert_singly(const Kind& k, void* idx, const std::vector<float>& rows, size_t dim,
                   size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    ASSERT_EQ(k.insert(idx, vector_create_from_data(dim, rows.data() + i * dim)), 0) << i;
}

TEST(IvfBatchAdd, MatchesSingleInsertsInListsBytesAndHits) {
  for (const Kind* k : {&kFlat, &kSq8}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(k->name) + ": " + c.what);
      const size_t n = c.rows.size() / c.dim;
      const auto empty = trained_empty(*k, c.train, c.dim, c.nlist, c.iters);
      Ptr one = load(*k, empty, c.dim), batch = load(*k, empty, c.dim);
      ASSERT_TRUE(one && batch);
      insert_singly(*k, one.get(), c.rows, c.dim, 0, n);
      // Chunks through the batch path, the single rows between them (one each) singly, so a
      // batch also lands on lists that already hold entries.
      size_t at = 0;
      for (size_t cut : c.cuts) {
        if (at < cut && at > 0) {
          insert_singly(*k, batch.get(), c.rows, c.dim, at, at + 1);
          ++at;
        }
        size_t taken = 99;
        ASSERT_EQ(k->insert_rows(batch.get(), c.rows.data() + at * c.dim, cut - at, c.dim, &taken),
                  0);
        EXPECT_EQ(taken, cut - at);
        at = cut;
      }
      ASSERT_EQ(at, n);
      EXPECT_EQ(saved(*k, one.get()), saved(*k, batch.get()));
      expect_same_hits(*k, one.get(), batch.get(), c.rows, c.dim);
      expect_same_hits(*k, one.get(), batch.get(), clustered(8, c.dim, 3, 99), c.dim);
      // The id locator must place every batched entry: deletes and moves by id agree too.
      for (void* idx : {one.get(), batch.get()}) {
        for (size_t id = 0; id < n; id += 7) ASSERT_EQ(k->del(idx, id), 0) << id;
        for (size_t id = 3; id < n; id += 11) {
          if (id % 7 == 0) continue;  // deleted above
          ASSERT_EQ(k->update(idx, id, c.rows.data() + ((id * 5) % n) * c.dim, c.dim), 0) << id;
        }
      }
      EXPECT_EQ(saved(*k, one.get()), saved(*k, batch.get()));
    }
  }
}

// The centroids are the axis points, so the tied rows' lists are known: the lower number wins,
// and rows without a finite distance go to list 0 as single inserts put them.
TEST(IvfBatchAdd, TiedRowsTakeTheLowerList) {
  const size_t dim = 36, nlist = 20, last = nlist - 1;
  const std::vector<float> rows = tie_rows(dim, nlist);
  const size_t expect[] = {3, 16, 0, 0, 5, last, 0, 0, 0, 0};
  for (const Kind* k : {&kFlat, &kSq8}) {
    SCOPED_TRACE(k->name);
    Ptr idx = load(*k, trained_empty(*k, axis_centroids(dim, nlist), dim, nlist, 0), dim);
    ASSERT_TRUE(idx);
    size_t taken = 0;
    ASSERT_EQ(k->insert_rows(idx.get(), rows.data(), rows.size() / dim, dim, &taken), 0);
    // The section ends with the lists, each a u32 count and its entries; without metadata
    // every entry has one size (id, flag, floats, code, pair count), which places the lists.
    const auto b = saved(*k, idx.get());
    const size_t total = rows.size() / dim;
    std::vector<size_t> list_of(total, SIZE_MAX);
    const size_t entry = 8 + dim * 4 + (k == &kSq8 ? dim : 0) + 4;
    size_t off = b.size() - (nlist * 4 + total * entry);
    for (size_t l = 0; l < nlist; ++l) {
      const uint32_t cnt = rd_u32(b, off);
      off += 4;
      for (uint32_t e = 0; e < cnt; ++e, off += entry) list_of[rd_u32(b, off)] = l;
    }
    ASSERT_EQ(off, b.size());
    for (size_t i = 0; i < total; ++i) EXPECT_EQ(list_of[i], expect[i % 10]) << "row " << i;
  }
}

// Ids run out part way: the batch takes the rows single inserts would take and no more.
TEST(IvfBatchAdd, StopsWhereIdsRunOut) {
  const size_t dim = 24, nlist = 8;
  const auto train = clustered(100, dim, 8, 3);
  const auto rows = clustered(5, dim, 8, 4);
  for (const Kind* k : {&kFlat, &kSq8}) {
    SCOPED_TRACE(k->name);
    auto empty = trained_empty(*k, train, dim, nlist, 2);
    wr_u32(empty, k->next_id_at, UINT32_MAX - 2);  // ids 2^32-3 and 2^32-2 are left
    Ptr one = load(*k, empty, dim), batch = load(*k, empty, dim);
    ASSERT_TRUE(one && batch);
    for (size_t i = 0; i < 5; ++i) {
      QZ_Vector* v = vector_create_from_data(dim, rows.data() + i * dim);
      const int rc = k->insert(one.get(), v);
      EXPECT_EQ(rc, i < 2 ? 0 : -1);
      if (rc != 0) vector_destroy(v);
    }
    size_t taken = 0;
    EXPECT_EQ(k->insert_rows(batch.get(), rows.data(), 5, dim, &taken), -1);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(saved(*k, one.get()), saved(*k, batch.get()));
    EXPECT_EQ(k->insert_rows(batch.get(), rows.data(), 1, dim, &taken), -1);
    EXPECT_EQ(taken, 0u);
  }
}

TEST(IvfBatchAdd, RefusesWhatSingleInsertsRefuse) {
  const size_t dim = 16, nlist = 4;
  const auto rows = clustered(40, dim, 4, 5);
  for (const Kind* k : {&kFlat, &kSq8}) {
    SCOPED_TRACE(k->name);
    Ptr untrained(k->create(dim, nlist, 2), k->destroy);
    const auto before = saved(*k, untrained.get());
    size_t taken = 7;
    EXPECT_EQ(k->insert_rows(untrained.get(), rows.data(), 3, dim, &taken), -1);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(saved(*k, untrained.get()), before);
    ASSERT_EQ(k->train(untrained.get(), rows.data(), 40), 0);
    const auto trained = saved(*k, untrained.get());
    EXPECT_EQ(k->insert_rows(untrained.get(), rows.data(), 3, dim + 1, &taken), -1);
    EXPECT_EQ(k->insert_rows(untrained.get(), nullptr, 3, dim, &taken), -1);
    EXPECT_EQ(k->insert_rows(nullptr, rows.data(), 3, dim, &taken), -1);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(saved(*k, untrained.get()), trained);
    EXPECT_EQ(k->insert_rows(untrained.get(), rows.data(), 0, dim, &taken), 0);
    EXPECT_EQ(saved(*k, untrained.get()), trained);
  }
}

std::vector<unsigned char> file_bytes(const std::string& path) {
  std::vector<unsigned char> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  unsigned char buf[4096];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
    out.insert(out.end(), buf, buf + got);
  std::fclose(f);
  return out;
}

// A database's batch add against one add per row: the same count, hits and saved file, and a
// row with a NaN or infinite component still refused with the rows before it kept.
TEST(IvfBatchAdd, DatabaseBatchMatchesSingleAdds) {
  const size_t dim = 40, nlist = 16, n = 500;
  const auto train = clustered(300, dim, 20, 21);
  std::vector<float> rows = clustered(n, dim, 20, 22);
  const size_t bad = 333;
  struct DbKind {
    const char* name;
    QZ_IndexType type;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string dir = ::testing::TempDir();
  const std::string files[2] = {dir + "ivf_batch_add_one.qz", dir + "ivf_batch_add_batch.qz"};
  auto remove_files = [&] {
    for (const std::string& f : files) {
      std::remove(f.c_str());
      std::remove((f + ".wal").c_str());
    }
  };
  using Db = std::unique_ptr<QZ_Database, void (*)(QZ_Database*)>;
  for (const DbKind& k :
       {DbKind{"ivfflat", QZ_INDEX_TYPE_IVFFLAT}, DbKind{"ivfsq8", QZ_INDEX_TYPE_IVFSQ8}}) {
    for (float poison : {nan, inf}) {
      for (bool logged : {false, true}) {  // in memory, or with a file and its log
        SCOPED_TRACE(std::string(k.name) + (poison != poison ? " NaN" : " inf") +
                     (logged ? " logged" : ""));
        rows[bad * dim + 7] = poison;
        remove_files();
        auto open = [&](int which) {
          const char* path = logged ? files[which].c_str() : nullptr;
          QZ_Database* db = nullptr;
          if (k.type == QZ_INDEX_TYPE_IVFFLAT) {
            QZ_IVFFlatConfig c{nlist, 4, 4, 0};
            db = db_open_with_ivfflat_config(path, dim, k.type, &c);
            if (db && db_ivfflat_train(db, train.data(), 300, dim) != 0) db_close(db), db = nullptr;
          } else {
            QZ_IVFSQ8Config c{nlist, 4, 4, 0, 1, 0};
            db = db_open_with_ivfsq8_config(path, dim, k.type, &c);
            if (db && db_ivfsq8_train(db, train.data(), 300, dim) != 0) db_close(db), db = nullptr;
          }
          return Db(db, db_close);
        };
        Db one = open(0), batch = open(1);
        ASSERT_TRUE(one && batch);
        for (size_t i = 0; i < n; ++i)
          EXPECT_EQ(db_add_vector(one.get(), rows.data() + i * dim, dim), i == bad ? -1 : 0) << i;
        // The batch stops at the refused row; the rest follows in a second batch.
        EXPECT_EQ(db_add_vectors(batch.get(), rows.data(), n, dim), -1);
        EXPECT_EQ(database_count(batch.get()), bad);
        EXPECT_EQ(db_add_vectors(batch.get(), rows.data() + (bad + 1) * dim, n - bad - 1, dim), 0);
        if (logged) {  // the rows come back from the log
          one.reset();
          batch.reset();
          one = Db(db_open(files[0].c_str(), dim, k.type), db_close);
          batch = Db(db_open(files[1].c_str(), dim, k.type), db_close);
          ASSERT_TRUE(one && batch);
        }
        EXPECT_EQ(database_count(one.get()), n - 1);
        EXPECT_EQ(database_count(batch.get()), n - 1);
        for (size_t q = 0; q < 6; ++q) {
          Results ra(10), rb(10);
          const float* qv = rows.data() + q * 71 * dim;
          const int na = db_search(one.get(), qv, 10, ra.data(), QZ_DISTANCE_EUCLIDEAN);
          ASSERT_EQ(na, db_search(batch.get(), qv, 10, rb.data(), QZ_DISTANCE_EUCLIDEAN));
          for (int i = 0; i < na; ++i) {
            EXPECT_EQ(ra[i].id, rb[i].id);
            EXPECT_EQ(std::memcmp(&ra[i].distance, &rb[i].distance, sizeof(float)), 0);
          }
        }
        const std::string pa = dir + "ivf_batch_add_one.saved",
                          pb = dir + "ivf_batch_add_batch.saved";
        ASSERT_EQ(db_save(one.get(), pa.c_str()), 0);
        ASSERT_EQ(db_save(batch.get(), pb.c_str()), 0);
        const auto a = file_bytes(pa), b = file_bytes(pb);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b);
        std::remove(pa.c_str());
        std::remove(pb.c_str());
        one.reset();
        batch.reset();
        remove_files();
      }
    }
  }
}

}  // namespace

}  // namespace ivf_batch_add_test
