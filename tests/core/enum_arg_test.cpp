// Enumerations from C callers: every exported function that takes a distance type, an index type
// or a feature bit reads the value as a raw integer and refuses one outside the enumeration.
// Run under the undefined-behaviour sanitizer, a function that loads such a value as the C++
// enumeration before checking it aborts the test.
#include "core/enum_arg.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "quazimbrel.h"
#include "storage/database.hpp"

namespace enum_arg_test {

namespace {

// An enumeration value outside its range, made without loading an enumeration object.
// Taking and passing the value as a prvalue: std::function or a named variable would load it.
template <class E>
E bad(int raw) {
  return static_cast<E>(raw);
}
// The call tables below hold the value as a plain int and convert it here, inside the argument
// list of the call under test. No enumeration object is therefore stored on the test's side before
// the library sees the value.
QZ_DistanceType D(int raw) { return bad<QZ_DistanceType>(raw); }
QZ_IndexType I(int raw) { return bad<QZ_IndexType>(raw); }

// Outside QZ_DistanceType (5 is the first value past it) and QZ_IndexType (the registry's count
// of types likewise).
constexpr int kBadRaw[] = {42, -1, 5, 1 << 20};
// The third entry comes from the registry, so it moves along when an index type is added. A
// literal number there would one day name a real type, and the refusals expected below would fail.
const int kBadType[] = {42, -1, static_cast<int>(qz::db::index_type_count()), 1 << 20};

// Hand-written arrays in this file have eight entries to match. A larger kDim would leave their
// tail at zero, and a smaller one would not compile. The product quantizers also split the
// dimension into m = 2 equal parts, so it has to stay divisible by 2.
constexpr size_t kDim = 8;
constexpr size_t kRows = 64;

// The values follow from the index alone, so each run trains and searches on the same data. The
// result is one flat array in which row i starts at i * kDim, and the tests keep it alive as long
// as they use pointers into it.
std::vector<float> rows() {
  std::vector<float> v(kRows * kDim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37 % 101) - 50) / 25.0f;
  return v;
}

// Callers pass the new vector straight into an insert call and keep no pointer to it, so nothing
// in these tests destroys it afterwards.
QZ_Vector* vec(const float* p) { return vector_create_from_data(kDim, p); }

// Each exported index search with a bad metric answers -1 and never reads the results.
TEST(EnumArg, IndexSearchesRefuseDistanceOutsideTheEnumeration) {
  const std::vector<float> data = rows();
  float qd[kDim] = {0.1f, -0.2f, 0.3f, 0.0f, 0.5f, -0.5f, 0.2f, 0.1f};
  // A view over the stack array with no further data attached. It owns nothing, so it must not be
  // given to a destroy function, and qd has to outlive it.
  QZ_Vector q{kDim, qd, nullptr};
  std::vector<QZ_SearchResult> hits(8);

  QZ_SoAStorage* kd_store = soa_storage_create(kDim, 0);
  // The tree is given row numbers in kd_store instead of vectors, so each row is stored first, and
  // a search needs the root together with that same store. The root starts null and is passed by
  // address so that an insert can set it.
  QZ_KDNode* kd_root = nullptr;
  for (size_t i = 0; i < kRows; ++i) {
    size_t row = soa_storage_add(kd_store, data.data() + i * kDim, nullptr);
    ASSERT_EQ(kdtree_insert(&kd_root, kd_store, row, 0), 0);
  }
  std::vector<const QZ_Vector*> views;
  // Sized in full before any address is taken. Filling it with push_back instead could move the
  // elements and leave the pointers already in views dangling.
  std::vector<QZ_Vector> view_store(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    view_store[i] = QZ_Vector{kDim, const_cast<float*>(data.data() + i * kDim), nullptr};
    views.push_back(&view_store[i]);
  }

  QZ_FlatIndex* flat = flat_create(kDim, nullptr, nullptr);
  void* hnsw = qz_hnsw_create(kDim, nullptr, nullptr);
  QZ_LSHIndex* lsh = lsh_create(kDim, nullptr, nullptr);
  QZ_IVFFlatConfig ifc{4, 2, 5, 0};
  QZ_IVFFlatIndex* ivff = ivfflat_create(kDim, &ifc);
  QZ_IVFSQ8Config isc{4, 2, 5, 0, 0, 16};
  QZ_IVFSQ8Index* ivfs = ivfsq8_create(kDim, &isc);
  QZ_IVFTurboQuantIndex* ivft = ivfturboquant_create(kDim, nullptr);
  QZ_PQConfig pqc{2, 4, 5};
  QZ_PQIndex* pq = pq_create(kDim, &pqc);
  // With m = 2 the 8 dimensions split into two parts of 4, and nbits = 4 gives 2^4 = 16 centroids
  // for each part. The 64 training rows are four times that, and they also cover the nlist = 4
  // coarse lists. Raising nbits or nlist may call for more rows.
  QZ_IVFPQConfig ipc{};
  ipc.nlist = 4;
  ipc.m = 2;
  ipc.nbits = 4;
  ipc.nprobe = 2;
  ipc.train_iters = 5;
  void* ivfpq = qz_ivfpq_create(kDim, &ipc);
  ASSERT_TRUE(flat && hnsw && lsh && ivff && ivfs && ivft && pq && ivfpq);
  // These five index kinds place or encode a vector by centroids or parameters learned from data,
  // so training has to come before the inserts below. The flat, HNSW and LSH indexes take rows
  // without this step.
  ASSERT_EQ(ivfflat_train(ivff, data.data(), kRows), 0);
  ASSERT_EQ(ivfsq8_train(ivfs, data.data(), kRows), 0);
  ASSERT_EQ(ivfturboquant_train(ivft, data.data(), kRows), 0);
  ASSERT_EQ(pq_train(pq, data.data(), kRows), 0);
  ASSERT_EQ(qz_ivfpq_train(ivfpq, data.data(), kRows), 0);
  for (size_t i = 0; i < kRows; ++i) {
    const float* r = data.data() + i * kDim;
    ASSERT_EQ(flat_insert(flat, vec(r)), 0);
    ASSERT_EQ(qz_hnsw_insert_raw(hnsw, r, kDim), 0);
    ASSERT_EQ(lsh_insert(lsh, vec(r)), 0);
    ASSERT_EQ(ivfflat_insert(ivff, vec(r)), 0);
    ASSERT_EQ(ivfsq8_insert(ivfs, vec(r)), 0);
    ASSERT_EQ(ivfturboquant_insert(ivft, vec(r)), 0);
    ASSERT_EQ(pq_insert(pq, vec(r)), 0);
    ASSERT_EQ(qz_ivfpq_insert(ivfpq, vec(r)), 0);
  }
  uint32_t terms[2] = {1, 3};
  float weights[2] = {1.0f, 2.0f};
  QZ_SparseIndex* sparse = sparse_index_create(kDim);
  // The vector added here is handed to the index and not destroyed by the test. The query sq is a
  // second vector with the same terms, which the test keeps and destroys itself.
  ASSERT_EQ(sparse_index_add(sparse, sparse_vector_create(kDim, terms, weights, 2)), 0);
  QZ_SparseVector* sq = sparse_vector_create(kDim, terms, weights, 2);

  QZ_SearchResult* h = hits.data();
  const float r = 100.0f;
  // Each entry adapts one function to a call that takes only the raw metric, and the name labels
  // its failures. The lambdas capture by reference, so the indexes, the query and the result
  // buffer must stay alive until the loop below has finished. The range searches pass 8 as their
  // capacity, which has to match the size of hits.
  const std::vector<std::pair<const char*, std::function<int(int)>>> calls = {
      {"kdtree_knn_search",
       [&](int t) { return kdtree_knn_search(kd_root, kd_store, &q, 4, h, D(t)); }},
      {"kdtree_knn_search_filtered",
       [&](int t) {
         return kdtree_knn_search_filtered(kd_root, kd_store, &q, 4, h, D(t), "k", "v");
       }},
      {"kdtree_range_search",
       [&](int t) { return kdtree_range_search(kd_root, kd_store, &q, r, h, 8, D(t)); }},
      {"kdtree_range_search_filtered",
       [&](int t) {
         return kdtree_range_search_filtered(kd_root, kd_store, &q, r, h, 8, D(t), "k", "v");
       }},
      {"exact_knn_search_kdtree",
       [&](int t) { return exact_knn_search_kdtree(kd_root, kd_store, kRows, &q, 4, h, D(t)); }},
      {"exact_knn_search_vectors",
       [&](int t) { return exact_knn_search_vectors(views.data(), kRows, &q, 4, h, D(t)); }},
      {"flat_search", [&](int t) { return flat_search(flat, &q, 4, h, D(t), nullptr, nullptr); }},
      {"flat_range_search",
       [&](int t) { return flat_range_search(flat, &q, r, h, 8, D(t), nullptr, nullptr); }},
      {"qz_hnsw_search",
       [&](int t) { return qz_hnsw_search(hnsw, &q, 4, h, D(t), nullptr, nullptr); }},
      {"qz_hnsw_range_search",
       [&](int t) { return qz_hnsw_range_search(hnsw, &q, r, h, 8, D(t), nullptr, nullptr); }},
      {"lsh_search", [&](int t) { return lsh_search(lsh, &q, 4, h, D(t), nullptr, nullptr); }},
      {"lsh_range_search",
       [&](int t) { return lsh_range_search(lsh, &q, r, h, 8, D(t), nullptr, nullptr); }},
      {"ivfflat_search",
       [&](int t) { return ivfflat_search(ivff, &q, 4, h, D(t), nullptr, nullptr); }},
      {"ivfflat_range_search",
       [&](int t) { return ivfflat_range_search(ivff, &q, r, h, 8, D(t), nullptr, nullptr); }},
      {"ivfsq8_search",
       [&](int t) { return ivfsq8_search(ivfs, &q, 4, h, D(t), nullptr, nullptr); }},
      {"ivfsq8_range_search",
       [&](int t) { return ivfsq8_range_search(ivfs, &q, r, h, 8, D(t), nullptr, nullptr); }},
      {"ivfturboquant_search",
       [&](int t) { return ivfturboquant_search(ivft, &q, 4, h, D(t), nullptr, nullptr); }},
      {"ivfturboquant_range_search",
       [&](int t) {
         return ivfturboquant_range_search(ivft, &q, r, h, 8, D(t), nullptr, nullptr);
       }},
      {"pq_search", [&](int t) { return pq_search(pq, &q, 4, h, D(t), nullptr, nullptr); }},
      {"pq_range_search",
       [&](int t) { return pq_range_search(pq, &q, r, h, 8, D(t), nullptr, nullptr); }},
      {"qz_ivfpq_search", [&](int t) { return qz_ivfpq_search(ivfpq, &q, 4, h, D(t), 0, 0); }},
      {"qz_ivfpq_range_search",
       [&](int t) { return qz_ivfpq_range_search(ivfpq, &q, r, h, 8, D(t)); }},
      {"sparse_index_search", [&](int t) { return sparse_index_search(sparse, sq, 4, h, D(t)); }},
  };
  for (const auto& [name, call] : calls) {
    // The good metric works on the same arguments, so the refusal is the metric's.
    int good = call(QZ_DISTANCE_EUCLIDEAN);
    EXPECT_GE(good, 0) << name;
    // Releases what the good search attached to the results before the next call writes into the
    // same slots. The array itself belongs to the vector hits.
    qz_search_results_free(h, hits.size());
    // The check is for exactly -1, since 0 would read as a search that found nothing. EXPECT lets
    // the loop go on, so one run reports each function and value that fails.
    for (int raw : kBadRaw) EXPECT_EQ(call(raw), -1) << name << " " << raw;
  }

  // Only now, with the last lambda called, may the objects they refer to go. The kd-tree is
  // destroyed before the store whose rows it refers to.
  sparse_vector_destroy(sq);
  sparse_index_destroy(sparse);
  qz_ivfpq_destroy(ivfpq);
  pq_destroy(pq);
  ivfturboquant_destroy(ivft);
  ivfsq8_destroy(ivfs);
  ivfflat_destroy(ivff);
  lsh_destroy(lsh);
  qz_hnsw_destroy(hnsw);
  flat_destroy(flat);
  kdtree_destroy_recursive(kd_root);
  soa_storage_destroy(kd_store);
}

TEST(EnumArg, ScoringFunctionsRefuseDistanceOutsideTheEnumeration) {
  float a[kDim] = {1, 2, 3, 4, 5, 6, 7, 8};
  float b[kDim] = {8, 7, 6, 5, 4, 3, 2, 1};
  QZ_Vector va{kDim, a, nullptr}, vb{kDim, b, nullptr};
  QZ_TurboQuantizer* tq = turboquant_create(kDim, nullptr);
  ASSERT_NE(tq, nullptr);
  QZ_TurboQuantCode* code = turboquant_encode(tq, b);
  // The struct lives on the stack. Preparing fills it, and turboquant_query_destroy releases its
  // contents, not the struct.
  QZ_TurboQuantQuery prepared{};
  ASSERT_EQ(turboquant_prepare_query(tq, a, &prepared), 0);
  // These functions return the score itself, so -1.0f is their error value. A Euclidean distance
  // cannot be negative, which keeps the two apart. The valid calls come first to show that the
  // arguments are good and that the refusals below are due to the metric.
  EXPECT_GE(distance(&va, &vb, QZ_DISTANCE_EUCLIDEAN), 0.0f);
  EXPECT_NE(turboquant_distance(tq, code, a, QZ_DISTANCE_EUCLIDEAN), -1.0f);
  for (int raw : kBadRaw) {
    EXPECT_EQ(distance(&va, &vb, D(raw)), -1.0f) << raw;
    EXPECT_EQ(turboquant_distance(tq, code, a, D(raw)), -1.0f) << raw;
    EXPECT_EQ(turboquant_distance_prepared(tq, code, &prepared, D(raw)), -1.0f) << raw;
  }
  turboquant_query_destroy(&prepared);
  turboquant_code_destroy(code);
  turboquant_destroy(tq);
}

TEST(EnumArg, HnswConfigurationRefusesDistanceOutsideTheEnumeration) {
  QZ_HNSWConfig cfg{};
  cfg.distance_type = QZ_DISTANCE_COSINE;
  // The configuration is all zeros apart from the metric. This create must succeed first, as it
  // proves that the zeros are accepted and leaves the metric as the only reason for a null in the
  // loop.
  void* ok = qz_hnsw_create(kDim, &cfg, nullptr);
  EXPECT_NE(ok, nullptr);
  qz_hnsw_destroy(ok);
  for (int raw : kBadRaw) {
    cfg.distance_type = bad<QZ_DistanceType>(raw);
    EXPECT_EQ(qz_hnsw_create(kDim, &cfg, nullptr), nullptr) << raw;
    // With no path, a bad index type still yields a handle, as the test of the opens shows. A bad
    // metric inside the configuration is different: no handle comes back at all.
    EXPECT_EQ(db_open_with_hnsw_config(nullptr, kDim, QZ_INDEX_TYPE_HNSW, &cfg), nullptr) << raw;
  }
}

TEST(EnumArg, FeatureBitsOutsideTheEnumerationAreNoFeature) {
  EXPECT_EQ(cpu_has_feature(QZ_CPU_FEATURE_NONE), 0);
  // The value -1 has all its bits set, so simply masking the feature word with it would give
  // non-zero on a machine with any feature. The answer 0 requires the argument to be checked as a
  // single known bit first.
  for (int raw : {-1, 1 << 9, 1 << 30})
    EXPECT_EQ(cpu_has_feature(bad<QZ_CPUFeature>(raw)), 0) << raw;
}

TEST(EnumArg, TenantTiersOutsideTheEnumerationAreRefused) {
  QZ_TieredManager* m = tiered_create(nullptr);
  ASSERT_NE(m, nullptr);
  // A tenant that exists, so that a refused promotion below cannot be put down to an unknown name.
  ASSERT_EQ(tiered_add_tenant(m, "alpha", QZ_TIER_SHARED), 0);
  QZ_TenantInfo info[2];
  for (int raw : {42, -1, 3, 1 << 20}) {
    EXPECT_EQ(tiered_add_tenant(m, "beta", bad<QZ_TenantTier>(raw)), -1) << raw;
    EXPECT_EQ(tiered_promote(m, "alpha", bad<QZ_TenantTier>(raw)), -1) << raw;
    // Listing returns a number of tenants, so a bad tier gives 0 here and not the -1 of the other
    // two calls.
    EXPECT_EQ(tiered_list_tenants(m, bad<QZ_TenantTier>(raw), info, 2), 0) << raw;
  }
  // Only "alpha" is left, which shows that none of the refused adds registered "beta" before
  // failing.
  EXPECT_EQ(tiered_tenant_count(m), 1u);
  tiered_destroy(m);
}

// The framework builds a new fixture object for each test, so each gets its own dir_. The string
// from path() is a temporary: using its c_str() within the same call is fine, but keeping that
// pointer longer is not.
class EnumArgDb : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }
  qz_test::TempDir dir_{"enum_arg"};
};

// Every open: without a path a type outside QZ_IndexType gives a handle without an index (every
// operation fails); with a path, or from a file image, it gives null and leaves nothing on disk.
TEST_F(EnumArgDb, OpensRefuseIndexTypeOutsideTheEnumeration) {
  const std::vector<float> data = rows();
  {
    QZ_Database* good = db_open(path("good.qzdb").c_str(), kDim, QZ_INDEX_TYPE_FLAT);
    ASSERT_NE(good, nullptr);
    ASSERT_EQ(db_add_vector(good, data.data(), kDim), 0);
    // A null path saves to the file the handle was opened on. The handle is closed before the file
    // is read below, so the image holds the finished file.
    ASSERT_EQ(db_save(good, nullptr), 0);
    db_close(good);
  }
  const std::string file = path("good.qzdb");
  std::vector<char> image;
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) image.insert(image.end(), buf, buf + n);
    std::fclose(f);
  }
  QZ_PQConfig pqc{2, 4, 5};
  QZ_LSHConfig lshc{};
  QZ_IVFPQConfig ipc{};
  QZ_IVFFlatConfig ifc{4, 2, 5, 0};
  QZ_IVFSQ8Config isc{4, 2, 5, 0, 0, 16};
  using Open = std::function<QZ_Database*(const char*, int)>;
  // All the opens are brought to one shape, a path and a raw type, so the loop can put each
  // through the same checks. The configurations are captured by reference and have to outlive the
  // loop.
  const std::vector<std::pair<const char*, Open>> opens = {
      {"db_open", [](const char* p, int t) { return db_open(p, kDim, I(t)); }},
      {"db_open_with_hnsw_config",
       [](const char* p, int t) { return db_open_with_hnsw_config(p, kDim, I(t), nullptr); }},
      {"db_open_with_pq_config",
       [&](const char* p, int t) { return db_open_with_pq_config(p, kDim, I(t), &pqc); }},
      {"db_open_with_lsh_config",
       [&](const char* p, int t) { return db_open_with_lsh_config(p, kDim, I(t), &lshc); }},
      {"db_open_with_ivfpq_config",
       [&](const char* p, int t) { return db_open_with_ivfpq_config(p, kDim, I(t), &ipc); }},
      {"db_open_with_ivfflat_config",
       [&](const char* p, int t) { return db_open_with_ivfflat_config(p, kDim, I(t), &ifc); }},
      {"db_open_with_ivfsq8_config",
       [&](const char* p, int t) { return db_open_with_ivfsq8_config(p, kDim, I(t), &isc); }},
      {"db_open_with_ivfturboquant_config",
       [](const char* p, int t) {
         return db_open_with_ivfturboquant_config(p, kDim, I(t), nullptr);
       }},
  };
  for (const auto& [name, open] : opens) {
    for (int raw : kBadType) {
      QZ_Database* db = open(nullptr, raw);
      ASSERT_NE(db, nullptr) << name << " " << raw;
      // A null ops is what marks a handle without an index, and the calls below must check for it
      // before using it. Such a handle still has to be closed.
      EXPECT_EQ(db->ops, nullptr) << name;
      EXPECT_EQ(db_add_vector(db, data.data(), kDim), -1) << name;
      std::vector<QZ_SearchResult> h(2);
      EXPECT_EQ(db_search(db, data.data(), 2, h.data(), QZ_DISTANCE_EUCLIDEAN), -1) << name;
      EXPECT_EQ(db_save(db, path("none.qzdb").c_str()), -1) << name;
      db_close(db);

      const std::string fresh = path("fresh.qzdb");
      // One path does not exist yet and the other holds a valid database, so the refusal is tested
      // both where a file would be created and where one would be loaded. The type has to be
      // judged before the database file or its log is created, or the checks below would find
      // them.
      EXPECT_EQ(open(fresh.c_str(), raw), nullptr) << name << " " << raw;
      EXPECT_EQ(open(file.c_str(), raw), nullptr) << name << " " << raw;
      EXPECT_FALSE(std::filesystem::exists(fresh)) << name;
      EXPECT_FALSE(std::filesystem::exists(fresh + ".wal")) << name;
    }
  }
  // These two take other arguments than the table's functions, so they are called directly.
  for (int raw : kBadType) {
    EXPECT_EQ(db_open_from_memory(image.data(), image.size(), kDim, bad<QZ_IndexType>(raw)),
              nullptr);
    EXPECT_EQ(db_open_mmap(file.c_str(), kDim, bad<QZ_IndexType>(raw)), nullptr);
  }
  // The file still opens with its own type.
  QZ_Database* again = db_open_mmap(file.c_str(), kDim, QZ_INDEX_TYPE_FLAT);
  // By now the file has been through 32 refused opens by path, eight functions with four values
  // each, and four refused mappings.
  EXPECT_NE(again, nullptr);
  db_close(again);
}

TEST(EnumArg, DatabaseSearchesRefuseDistanceOutsideTheEnumeration) {
  const std::vector<float> data = rows();
  QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db_add_vectors(db, data.data(), kRows, kDim), 0);
  // Sparse search needs a database of the sparse type, so it gets its own. The single row stored
  // there uses the same terms as the query.
  QZ_Database* sp = db_open(nullptr, kDim, QZ_INDEX_TYPE_SPARSE);
  ASSERT_NE(sp, nullptr);
  uint32_t terms[2] = {1, 3};
  float weights[2] = {1.0f, 2.0f};
  ASSERT_EQ(db_add_sparse_vector(sp, terms, weights, 2, kDim, nullptr, nullptr), 0);
  // Eight slots are the most a call here can fill: the batch search runs 2 queries for 4 results
  // each, 2 * 4 = 8. Its second query is the second row of data, since q points at the start of
  // the rows.
  std::vector<QZ_SearchResult> hits(8);
  QZ_SearchResult* h = hits.data();
  const float* q = data.data();
  QZ_SearchParams params{0, 0, 0};
  const std::vector<std::pair<const char*, std::function<int(int)>>> calls = {
      {"db_search", [&](int t) { return db_search(db, q, 4, h, D(t)); }},
      {"db_search_batch", [&](int t) { return db_search_batch(db, q, 2, 4, h, D(t)); }},
      {"db_search_filtered",
       [&](int t) { return db_search_filtered(db, q, 4, h, D(t), "k", "v"); }},
      {"db_search_with_filter_expr",
       [&](int t) { return db_search_with_filter_expr(db, q, 4, h, D(t), "k == v"); }},
      {"db_range_search", [&](int t) { return db_range_search(db, q, 100.0f, h, 8, D(t)); }},
      {"db_range_search_filtered",
       [&](int t) { return db_range_search_filtered(db, q, 100.0f, h, 8, D(t), "k", "v"); }},
      {"db_search_ivfpq_opts",
       [&](int t) { return db_search_ivfpq_opts(db, q, 4, h, D(t), 0, 0); }},
      {"db_search_with_params",
       [&](int t) { return db_search_with_params(db, q, 4, h, D(t), &params); }},
      {"db_search_sparse",
       [&](int t) { return db_search_sparse(sp, terms, weights, 2, 4, h, D(t)); }},
  };
  for (const auto& [name, call] : calls) {
    // Zero is a valid answer here. The rows were added without metadata, so the filters on "k"
    // have nothing to match.
    EXPECT_GE(call(QZ_DISTANCE_EUCLIDEAN), 0) << name;
    qz_search_results_free(h, hits.size());
    // The index-type values serve as bad metrics too. This holds as long as the registry's count
    // stays above 4, the highest valid metric.
    for (int raw : kBadType) EXPECT_EQ(call(raw), -1) << name << " " << raw;
  }
  db_close(sp);
  db_close(db);
}

// Modules that take a distance type as a plain int (re-ranking, thresholded and grouped searches,
// the agents) or as 32 bits off the wire (the binary protocol, multi-vector documents) all ask
// the one check: a type is one of the five exactly when 0 <= raw <= 4, whether the value is
// negative, huge, or another enumeration's.
TEST(EnumArg, RawDistanceTypesAreOneOfTheFiveExactlyFromZeroToFour) {
  // The last three belong to other enumerations. Only their number counts, so one that falls
  // between 0 and 4 is expected to be accepted as a distance type.
  const int raws[] = {INT_MIN,
                      -5,
                      -1,
                      0,
                      1,
                      2,
                      3,
                      4,
                      5,
                      42,
                      1 << 20,
                      INT_MAX,
                      static_cast<int>(QZ_INDEX_TYPE_IVFTURBOQUANT),
                      static_cast<int>(QZ_GPU_MANHATTAN),
                      static_cast<int>(QZ_TIER_DEDICATED)};
  const std::vector<float> data = rows();
  QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db_add_vectors(db, data.data(), kRows, kDim), 0);
  const float* q = data.data();
  QZ_ThresholdResult th[4];
  QZ_MMRResult picks[4];
  QZ_RankedResult ranked[4];
  // Parsed once and lent to each rank_search call, so it may be destroyed only after the loop.
  QZ_RankExpr* by_score = rank_expr_parse("_score");
  ASSERT_NE(by_score, nullptr);
  QZ_GroupSearchConfig gc;
  group_search_config_init(&gc);
  gc.group_by = "k";
  const std::vector<std::pair<const char*, std::function<int(int)>>> calls = {
      {"db_search_with_threshold",
       [&](int t) { return db_search_with_threshold(db, q, 4, t, 1e9f, th); }},
      {"mmr_search",
       [&](int t) {
         QZ_MMRConfig c{0.7f, t};
         return mmr_search(db, q, kDim, 4, 2, &c, picks);
       }},
      {"rank_search",
       [&](int t) { return rank_search(db, q, kDim, 4, 0, t, by_score, nullptr, 0, ranked); }},
      {"group_search",
       [&](int t) {
         // The configuration is shared between calls and only its metric changes. The result g is
         // not initialised, so it may be freed only when the search succeeded and filled it.
         gc.distance_type = t;
         QZ_GroupedResult g;
         const int rc = group_search(db, q, kDim, &gc, &g);
         if (rc == 0) group_search_free_result(&g);
         return rc;
       }},
  };
  for (int raw : raws) {
    const bool expected = raw >= 0 && raw <= 4;
    EXPECT_EQ(qz::valid_distance_raw(raw), expected) << raw;
    // The same bits read as unsigned, as they arrive off the wire: -1 becomes 4294967295 and must
    // still be refused. The signed call above needs the lower bound as well, because -1 <= 4 is
    // true.
    EXPECT_EQ(qz::valid_distance_raw(static_cast<uint32_t>(raw)), expected) << raw;
    // Both directions are checked: each module must accept all of 0 to 4 and return a negative
    // value for the rest.
    for (const auto& [name, call] : calls)
      EXPECT_EQ(call(raw) >= 0, expected) << name << " " << raw;
  }
  rank_expr_destroy(by_score);
  db_close(db);
}

}  // namespace

}  // namespace enum_arg_test
