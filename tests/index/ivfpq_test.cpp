// IVF-PQ: configuration, kernels on every dispatch path, training, insertion and k-nearest
// search, re-ranking, range search, delete and update, the section (bytes, damage, numbers kept),
// retraining, and the database entry.
#include "index/ivfpq.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.hpp"
#include "core/io.hpp"
#include "index/ivf_common.hpp"
#include "index/ivfpq.hpp"
#include "ivf_test_util.hpp"
#include "quant/scalar_quant.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "storage/database.h"
#include "storage/index_ops.hpp"
#include "storage/scalar_quant.h"

namespace ivfpq_test {

namespace {

using ivftest::clustered;
using qz::ivfpq::Index;

struct IndexCloser {
  void operator()(void* p) const { qz_ivfpq_destroy(p); }
};
using Handle = std::unique_ptr<void, IndexCloser>;

const Index& in(const Handle& h) { return *static_cast<const Index*>(h.get()); }

Handle make(size_t dim, QZ_IVFPQConfig cfg) { return Handle(qz_ivfpq_create(dim, &cfg)); }

QZ_IVFPQConfig cfg(size_t nlist, size_t m, uint8_t nbits, size_t iters = 8) {
  QZ_IVFPQConfig c{};
  c.nlist = nlist;
  c.m = m;
  c.nbits = nbits;
  c.train_iters = iters;
  return c;
}

struct Hits {
  explicit Hits(size_t n) : r(n) {}
  ~Hits() { qz_search_results_free(r.data(), r.size()); }
  QZ_SearchResult* data() { return r.data(); }
  QZ_SearchResult& operator[](size_t i) { return r[i]; }
  std::vector<QZ_SearchResult> r;
};

int insert_rows(void* idx, const std::vector<float>& rows, size_t dim) {
  for (size_t i = 0; i < rows.size() / dim; ++i) {
    QZ_Vector* v = vector_create_from_data(dim, rows.data() + i * dim);
    std::string val = std::to_string(i);
    vector_set_metadata(v, "row", val.c_str());
    if (qz_ivfpq_insert(idx, v) != 0) {
      vector_destroy(v);
      return -1;
    }
  }
  return 0;
}

std::vector<unsigned char> section(const void* idx) {
  return ivftest::section_bytes([&](FILE* f) { return qz_ivfpq_save(idx, f, 4); });
}

// Loads `bytes` as a section; the index (or null) in *out.
int load_bytes(const std::vector<unsigned char>& bytes, size_t dim, void** out) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  int rc = qz_ivfpq_load(out, f, dim, 4);
  std::fclose(f);
  return rc;
}

Handle reload(const void* idx, size_t dim) {
  void* out = nullptr;
  EXPECT_EQ(load_bytes(section(idx), dim, &out), 0);
  return Handle(out);
}

// ids and distances of a search, copies released.
std::vector<std::pair<size_t, float>> knn(const void* idx, const float* q, size_t dim, size_t k,
                                          QZ_DistanceType t = QZ_DISTANCE_EUCLIDEAN,
                                          size_t nprobe = 0, size_t rerank = 0) {
  QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
  Hits h(k);
  int n = qz_ivfpq_search(idx, &qv, k, h.data(), t, nprobe, rerank);
  std::vector<std::pair<size_t, float>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(h[i].id, h[i].distance);
  return out;
}

// A trained index over clustered data with every row inserted.
struct Fixture {
  size_t dim = 16;
  std::vector<float> rows;
  Handle idx;
  Fixture(size_t n = 600, QZ_IVFPQConfig c = cfg(8, 4, 8)) {
    rows = clustered(n, dim, 8, 7);
    idx = make(dim, c);
    EXPECT_EQ(qz_ivfpq_train(idx.get(), rows.data(), n), 0);
    EXPECT_EQ(insert_rows(idx.get(), rows, dim), 0);
  }
};

// ---- configuration ----

TEST(IvfpqConfig, DefaultsAndRefusals) {
  EXPECT_EQ(qz_ivfpq_create(0, nullptr), nullptr);
  EXPECT_EQ(qz_ivfpq_create(5, nullptr), nullptr);  // default m 2 does not divide 5
  struct Case {
    size_t dim;
    QZ_IVFPQConfig c;
    size_t m, nprobe;
    uint8_t nbits;
  };
  QZ_IVFPQConfig probe_big = cfg(64, 0, 0);
  probe_big.nprobe = 100;
  const Case cases[] = {
      {48, cfg(0, 0, 0), 4, 4, 8}, {64, cfg(0, 0, 0), 8, 4, 8}, {30, cfg(0, 0, 0), 2, 4, 8},
      {64, probe_big, 8, 64, 8},   {16, cfg(4, 4, 3), 4, 4, 3},
  };
  for (const Case& tc : cases) {
    Handle h = make(tc.dim, tc.c);
    ASSERT_TRUE(h) << tc.dim;
    EXPECT_EQ(in(h).m, tc.m);
    EXPECT_EQ(in(h).subdim, tc.dim / tc.m);
    EXPECT_EQ(in(h).nprobe, tc.nprobe);
    EXPECT_EQ(in(h).nbits, tc.nbits);
    EXPECT_EQ(in(h).train_iters, tc.c.train_iters ? tc.c.train_iters : 25u);
    EXPECT_EQ(in(h).default_rerank, 200u);
  }
  QZ_IVFPQConfig bad = cfg(4, 4, 9);
  EXPECT_EQ(qz_ivfpq_create(16, &bad), nullptr);
  QZ_IVFPQConfig f = cfg(4, 4, 8);
  f.oversampling_factor = -1.0f;
  EXPECT_FLOAT_EQ(in(make(16, f)).oversampling, 3.0f);
  f.oversampling_factor = NAN;
  EXPECT_FLOAT_EQ(in(make(16, f)).oversampling, 3.0f);
}

TEST(IvfpqConfig, ScalarQuantWithZeroedSettingsTrainsWithEightBits) {
  QZ_IVFPQConfig c = cfg(4, 4, 4);
  c.use_scalar_quant = 7;
  Handle h = make(16, c);
  ASSERT_TRUE(h);
  EXPECT_EQ(in(h).use_scalar_quant, 1);
  EXPECT_EQ(in(h).sq_config.bits, 8);
  std::vector<float> rows = clustered(64, 16, 4, 3);
  ASSERT_EQ(qz_ivfpq_train(h.get(), rows.data(), 64), 0);
  ASSERT_TRUE(in(h).sq_template);
  EXPECT_EQ(in(h).sq_template->bits, 8);
  // Off: the sub-configuration is cleared.
  QZ_IVFPQConfig off = cfg(4, 4, 4);
  off.scalar_quant_config = {16, 1};
  EXPECT_EQ(in(make(16, off)).sq_config.bits, 0);
}

// ---- kernels ----

TEST(IvfpqKernels, EveryPathMatchesThePortableLoopBitForBit) {
  using qz::ivfpq::Path;
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 3.0f);
  const size_t dim = 37, n = 21, subdim = 5, kpad = 48;
  std::vector<float> a(dim), rows(n * dim), cbT(subdim * kpad);
  for (float& x : a) x = g(rng);
  for (float& x : rows) x = g(rng);
  for (float& x : cbT) x = g(rng);
  std::vector<const float*> ptrs;
  for (size_t i = 0; i < n; ++i) ptrs.push_back(rows.data() + ((i * 7) % n) * dim);
  const size_t ksub = 40, m = 3;
  std::vector<float> T(m * ksub);
  for (float& x : T) x = g(rng);
  qz::ivf::Blocked<uint8_t> codes(m);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(ksub) - 1);
  for (size_t e = 0; e < 35; ++e) {
    uint8_t c[3] = {static_cast<uint8_t>(pick(rng)), static_cast<uint8_t>(pick(rng)),
                    static_cast<uint8_t>(pick(rng))};
    codes.push_back(c);
  }
  struct Out {
    float l2, dt;
    std::vector<float> l2r, dtr, lutl, lutd, scan;
  };
  auto run = [&] {
    Out o;
    o.l2 = qz::ivfpq::l2sq(a.data(), rows.data(), dim);
    o.dt = qz::ivfpq::dot(a.data(), rows.data(), dim);
    o.l2r.resize(n);
    o.dtr.resize(n);
    qz::ivfpq::l2sq_rows(a.data(), ptrs.data(), n, dim, o.l2r.data());
    qz::ivfpq::dot_rows(a.data(), ptrs.data(), n, dim, o.dtr.data());
    o.lutl.resize(kpad);
    o.lutd.resize(kpad);
    qz::ivfpq::lut_l2(a.data(), cbT.data(), subdim, kpad, o.lutl.data());
    qz::ivfpq::lut_dot(a.data(), cbT.data(), subdim, kpad, o.lutd.data());
    o.scan.resize(codes.padded());
    qz::ivfpq::scan_codes(T.data(), ksub, codes, o.scan.data());
    return o;
  };
  ASSERT_TRUE(qz::ivfpq::force_path(Path::Scalar));
  const Out ref = run();
  // The reference itself: sums in index order.
  float l2 = 0.0f;
  for (size_t d = 0; d < dim; ++d) l2 += (a[d] - rows[d]) * (a[d] - rows[d]);
  EXPECT_EQ(std::memcmp(&l2, &ref.l2, 4), 0);
  float s = 0.0f;
  for (size_t j = 0; j < m; ++j) {
    uint8_t c[3];
    codes.get(4, c);
    s += T[j * ksub + c[j]];
  }
  EXPECT_EQ(std::memcmp(&s, &ref.scan[4], 4), 0);
  int tested = 0;
  for (Path p : {Path::Avx2, Path::Avx512}) {
    if (!qz::ivfpq::force_path(p)) continue;
    ++tested;
    const Out o = run();
    auto same = [](const std::vector<float>& x, const std::vector<float>& y, size_t cnt) {
      return std::memcmp(x.data(), y.data(), cnt * sizeof(float)) == 0;
    };
    EXPECT_EQ(std::memcmp(&o.l2, &ref.l2, 4), 0) << static_cast<int>(p);
    EXPECT_EQ(std::memcmp(&o.dt, &ref.dt, 4), 0) << static_cast<int>(p);
    EXPECT_TRUE(same(o.l2r, ref.l2r, n));
    EXPECT_TRUE(same(o.dtr, ref.dtr, n));
    EXPECT_TRUE(same(o.lutl, ref.lutl, kpad));
    EXPECT_TRUE(same(o.lutd, ref.lutd, kpad));
    EXPECT_TRUE(same(o.scan, ref.scan, 35));
  }
  qz::ivfpq::reset_path();
  std::printf("kernel paths compared with the portable one: %d\n", tested);
}

TEST(IvfpqKernels, SearchResultsIdenticalOnEveryPath) {
  Fixture f(400);
  std::vector<std::vector<std::pair<size_t, float>>> ref;
  ASSERT_TRUE(qz::ivfpq::force_path(qz::ivfpq::Path::Scalar));
  for (size_t i = 0; i < 20; ++i)
    ref.push_back(
        knn(f.idx.get(), f.rows.data() + i * f.dim, f.dim, 10, QZ_DISTANCE_EUCLIDEAN, 3, 5));
  for (auto p : {qz::ivfpq::Path::Avx2, qz::ivfpq::Path::Avx512}) {
    if (!qz::ivfpq::force_path(p)) continue;
    for (size_t i = 0; i < 20; ++i)
      EXPECT_EQ(knn(f.idx.get(), f.rows.data() + i * f.dim, f.dim, 10, QZ_DISTANCE_EUCLIDEAN, 3, 5),
                ref[i]);
  }
  qz::ivfpq::reset_path();
}

// ---- training ----

TEST(IvfpqTrain, RowCountsAndSeeds) {
  QZ_IVFPQConfig c = cfg(64, 4, 8);
  Handle h = make(16, c);
  std::vector<float> rows = clustered(256, 16, 4, 1);
  EXPECT_EQ(qz_ivfpq_train(h.get(), rows.data(), 200), -1);  // fewer than 256 codewords
  EXPECT_EQ(qz_ivfpq_is_trained(h.get()), 0);
  EXPECT_EQ(qz_ivfpq_train(nullptr, rows.data(), 256), -1);
  EXPECT_EQ(qz_ivfpq_train(h.get(), nullptr, 256), -1);

  // One list, one iteration: the coarse centroid is the mean of the rows (summed in row order).
  QZ_IVFPQConfig one = cfg(1, 4, 8, 1);
  Handle g = make(16, one);
  ASSERT_EQ(qz_ivfpq_train(g.get(), rows.data(), 256), 0);
  const float* cent = in(g).coarse.rows().data();
  std::vector<float> mean(16, 0.0f);
  for (size_t i = 0; i < 256; ++i)
    for (size_t d = 0; d < 16; ++d) mean[d] += rows[i * 16 + d];
  for (float& v : mean) v /= 256.0f;
  for (size_t d = 0; d < 16; ++d) EXPECT_EQ(cent[d], mean[d]);
  // Seed i is row floor(i * n / k): with as many clusters as rows the seeds are the rows.
  std::vector<float> seeds = qz::ivf::kmeans(rows.data(), 256, 16, 256, 0, {true, true});
  EXPECT_EQ(seeds, rows);
  std::vector<float> spread = qz::ivf::kmeans(rows.data(), 256, 16, 4, 0, {true, true});
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(std::equal(spread.begin() + i * 16, spread.begin() + (i + 1) * 16,
                           rows.begin() + i * 64 * 16));
}

TEST(IvfpqTrain, EmptyClusterKeepsItsPreviousCentroid) {
  // Seeds rows 0 and 2 are equal, so the second never wins a row: it stays where it was
  // instead of falling to the origin.
  const std::vector<float> rows = {1, 1, 5, 5, 1, 1, 5, 5};
  std::vector<float> c = qz::ivf::kmeans(rows.data(), 4, 2, 2, 1, {true, true});
  EXPECT_EQ(c[0], 3.0f);
  EXPECT_EQ(c[1], 3.0f);
  EXPECT_EQ(c[2], 1.0f);
  EXPECT_EQ(c[3], 1.0f);
  // A row that cannot be placed (NaN) joins no cluster and leaves the means finite.
  const std::vector<float> with_nan = {0, 0, NAN, 1, 2, 2, 4, 4};
  std::vector<float> d = qz::ivf::kmeans(with_nan.data(), 4, 2, 2, 2, {true, true});
  for (float v : d) EXPECT_TRUE(std::isfinite(v));
}

TEST(IvfpqTrain, RetrainReencodesAndReplacesStoredEntries) {
  const size_t dim = 16, n = 500;
  std::vector<float> first = clustered(n, dim, 6, 11), second = clustered(n, dim, 6, 12);
  QZ_IVFPQConfig c = cfg(8, 4, 6);
  Handle a = make(dim, c), b = make(dim, c);
  ASSERT_EQ(qz_ivfpq_train(a.get(), first.data(), n), 0);
  ASSERT_EQ(insert_rows(a.get(), first, dim), 0);
  ASSERT_EQ(qz_ivfpq_delete(a.get(), 3), 0);
  ASSERT_EQ(qz_ivfpq_train(a.get(), second.data(), n), 0);
  ASSERT_EQ(qz_ivfpq_train(b.get(), second.data(), n), 0);
  ASSERT_EQ(insert_rows(b.get(), first, dim), 0);
  ASSERT_EQ(qz_ivfpq_delete(b.get(), 3), 0);
  // Same lists, codes and approximate scores as an index trained that way from the start.
  qz::ivfpq::SearchOptions o;
  o.nprobe = 3;
  o.no_rerank = true;
  for (size_t i = 0; i < 30; ++i) {
    QZ_Vector q{dim, second.data() + i * dim, nullptr};
    Hits ha(10), hb(10);
    int na = qz::ivfpq::search(in(a), &q, 10, ha.data(), QZ_DISTANCE_EUCLIDEAN, o);
    int nb = qz::ivfpq::search(in(b), &q, 10, hb.data(), QZ_DISTANCE_EUCLIDEAN, o);
    ASSERT_EQ(na, nb);
    for (int j = 0; j < na; ++j) {
      EXPECT_EQ(ha[j].id, hb[j].id);
      EXPECT_EQ(ha[j].distance, hb[j].distance);
      EXPECT_NE(ha[j].id, 3u);
    }
  }
  EXPECT_EQ(section(a.get()), section(b.get()));
}

// ---- insert and k-nearest search ----

TEST(IvfpqSearch, EveryVectorFindsItselfFirstWithAllLists) {
  Fixture f(600, cfg(8, 4, 8));
  EXPECT_EQ(qz_ivfpq_count(f.idx.get()), 600u);
  for (size_t i = 0; i < 600; ++i) {
    auto hits = knn(f.idx.get(), f.rows.data() + i * f.dim, f.dim, 3, QZ_DISTANCE_EUCLIDEAN, 8);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].first, i);
    EXPECT_EQ(hits[0].second, 0.0f);
  }
  // One list of 600 entries: codes of entries past the first growths still read right.
  Fixture one(300, cfg(1, 4, 8));
  for (size_t i : {0u, 15u, 16u, 17u, 299u}) {
    auto hits = knn(one.idx.get(), one.rows.data() + i * one.dim, one.dim, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, i);
  }
}

TEST(IvfpqSearch, ArgumentsStatesAndHitCopies) {
  const size_t dim = 16;
  Handle h = make(dim, cfg(4, 4, 4));
  std::vector<float> rows = clustered(64, dim, 4, 2);
  QZ_Vector q{dim, rows.data(), nullptr};
  Hits r(5);
  EXPECT_EQ(qz_ivfpq_search(h.get(), &q, 5, r.data(), QZ_DISTANCE_EUCLIDEAN, 0, 0),
            -1);  // untrained
  QZ_Vector* v = vector_create_from_data(dim, rows.data());
  EXPECT_EQ(qz_ivfpq_insert(h.get(), v), -1);  // untrained: stays the caller's
  vector_destroy(v);
  ASSERT_EQ(qz_ivfpq_train(h.get(), rows.data(), 64), 0);
  EXPECT_EQ(qz_ivfpq_search(h.get(), &q, 5, r.data(), QZ_DISTANCE_EUCLIDEAN, 0, 0), 0);  // empty
  EXPECT_EQ(qz_ivfpq_search(h.get(), &q, 0, r.data(), QZ_DISTANCE_EUCLIDEAN, 0, 0), -1);
  QZ_Vector wrong{dim - 1, rows.data(), nullptr};
  EXPECT_EQ(qz_ivfpq_search(h.get(), &wrong, 5, r.data(), QZ_DISTANCE_EUCLIDEAN, 0, 0), -1);
  std::vector<float> bad(rows.begin(), rows.begin() + dim);
  bad[3] = NAN;
  QZ_Vector* nanv = vector_create_from_data(dim, bad.data());
  EXPECT_EQ(qz_ivfpq_insert(h.get(), nanv), -1);
  vector_destroy(nanv);
  EXPECT_EQ(qz_ivfpq_count(h.get()), 0u);  // a refused insert takes no number

  ASSERT_EQ(insert_rows(h.get(), rows, dim), 0);
  int n = qz_ivfpq_search(h.get(), &q, 5, r.data(), QZ_DISTANCE_DOT_PRODUCT, 1000, 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(r[0].id, 0u);
  // Dot product is scored as squared Euclidean distance.
  QZ_Vector second{dim, rows.data() + r[1].id * dim, nullptr};
  float expect = 0.0f;
  for (size_t d = 0; d < dim; ++d)
    expect += (rows[d] - second.data[d]) * (rows[d] - second.data[d]);
  EXPECT_EQ(r[1].distance, expect);
  // The hit's copy carries the metadata and belongs to the caller.
  ASSERT_NE(r[0].vector, nullptr);
  EXPECT_STREQ(vector_get_metadata(r[0].vector, "row"), "0");
  r[0].vector->data[0] = 1e9f;
  EXPECT_EQ(knn(h.get(), rows.data(), dim, 1, QZ_DISTANCE_EUCLIDEAN, 4)[0].second, 0.0f);
}

TEST(IvfpqSearch, RerankDepthAndCandidateCapacity) {
  Fixture f(600);
  const float* q = f.rows.data() + 5 * f.dim;
  // Re-rank 1 of k 5: the first hit exact, the rest approximate in approximate order.
  auto hits = knn(f.idx.get(), q, f.dim, 5, QZ_DISTANCE_EUCLIDEAN, 8, 1);
  ASSERT_EQ(hits.size(), 5u);
  qz::ivfpq::SearchOptions none;
  none.nprobe = 8;
  none.no_rerank = true;
  QZ_Vector qv{f.dim, const_cast<float*>(q), nullptr};
  Hits approx(5);
  ASSERT_EQ(qz::ivfpq::search(in(f.idx), &qv, 5, approx.data(), QZ_DISTANCE_EUCLIDEAN, none), 5);
  EXPECT_EQ(hits[0].first, approx[0].id);
  EXPECT_EQ(hits[0].second, qz::ivfpq::l2sq(q, f.rows.data() + approx[0].id * f.dim, f.dim));
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(hits[i].first, approx[i].id);
    EXPECT_EQ(hits[i].second, approx[i].distance);
  }
  // The search returns min(k, candidates): with 600 entries and k 40, every hit is there.
  EXPECT_EQ(knn(f.idx.get(), q, f.dim, 40, QZ_DISTANCE_EUCLIDEAN, 8).size(), 40u);
}

TEST(IvfpqSearch, CosineScoring) {
  QZ_IVFPQConfig c = cfg(4, 4, 6);
  c.use_cosine = 1;
  Fixture f(300, c);
  // Stored vectors are unit length.
  const Index& x = in(f.idx);
  for (const auto& l : x.lists)
    for (size_t e = 0; e < l->size(); ++e)
      EXPECT_NEAR(qz::ivfpq::dot(l->vecs.data() + e * f.dim, l->vecs.data() + e * f.dim, f.dim),
                  1.0f, 1e-5);
  // A zero query stays unscaled: every re-ranked candidate scores 1.
  std::vector<float> zero(f.dim, 0.0f);
  auto hits = knn(f.idx.get(), zero.data(), f.dim, 5, QZ_DISTANCE_EUCLIDEAN, 4);
  ASSERT_EQ(hits.size(), 5u);
  for (auto& h : hits) EXPECT_EQ(h.second, 1.0f);
  // A scaled, slightly moved copy of a stored vector finds it first by cosine distance.
  std::vector<float> v(f.rows.begin() + 7 * f.dim, f.rows.begin() + 8 * f.dim);
  for (size_t d = 0; d < f.dim; ++d) v[d] = 3.0f * v[d] + (d % 2 ? 0.02f : -0.02f);
  hits = knn(f.idx.get(), v.data(), f.dim, 1, QZ_DISTANCE_COSINE, 4);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 7u);
  EXPECT_GT(hits[0].second, 0.0f);
  EXPECT_LT(hits[0].second, 0.01f);
  // Entries were placed by their scaled floats, and so are the probes: with one list probed, a
  // query of any length finds what its unit copy finds, the row it was made from first.
  for (size_t i : {3u, 150u, 299u}) {
    std::vector<float> u(f.rows.begin() + static_cast<std::ptrdiff_t>(i * f.dim),
                         f.rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * f.dim));
    qz::ivfpq::scale_unit(u.data(), f.dim);
    const auto want = knn(f.idx.get(), u.data(), f.dim, 5, QZ_DISTANCE_COSINE, 1);
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(want[0].first, i);
    for (float scale : {1e-3f, 1e3f}) {
      SCOPED_TRACE(scale);
      std::vector<float> sv = u;
      for (float& e : sv) e *= scale;
      const auto got = knn(f.idx.get(), sv.data(), f.dim, 5, QZ_DISTANCE_COSINE, 1);
      ASSERT_EQ(got.size(), 5u);
      for (size_t j = 0; j < 5; ++j) EXPECT_EQ(got[j].first, want[j].first);
    }
  }

  // Unscaled entries under QZ_DISTANCE_COSINE: without re-ranking, each hit carries 1 minus the
  // cosine between the query and its entry's reconstruction (centroid plus codewords), ascending.
  Fixture raw(300, cfg(4, 4, 6));
  const Index& r = in(raw.idx);
  std::vector<float> q(raw.rows.begin() + 5 * raw.dim, raw.rows.begin() + 6 * raw.dim);
  for (size_t d = 0; d < raw.dim; ++d) q[d] = 0.5f * q[d] + 0.1f;
  qz::ivfpq::SearchOptions none;
  none.nprobe = 4;
  none.no_rerank = true;
  QZ_Vector qv{raw.dim, q.data(), nullptr};
  Hits approx(20);
  ASSERT_EQ(qz::ivfpq::search(r, &qv, 20, approx.data(), QZ_DISTANCE_COSINE, none), 20);
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const qz::ivfpq::Loc at = r.where.at(approx[i].id);
    std::vector<uint8_t> codes(r.m);
    r.lists[at.list]->codes.get(at.pos, codes.data());
    double qr = 0, qq = 0, rr = 0;
    for (size_t d = 0; d < raw.dim; ++d) {
      const size_t j = d / r.subdim;
      const double w = r.coarse.rows()[at.list * raw.dim + d] +
                       r.pq[(j * r.ksub + codes[j]) * r.subdim + d % r.subdim];
      qr += q[d] * w;
      qq += double{q[d]} * q[d];
      rr += w * w;
    }
    EXPECT_NEAR(approx[i].distance, 1.0 - qr / std::sqrt(qq * rr), 1e-5);
    if (i > 0) {
      EXPECT_LE(approx[i - 1].distance, approx[i].distance);
    }
  }
}

TEST(IvfpqSearch, ScalarQuantReRankGivesThePlainDistanceOfTheDecodedCopy) {
  QZ_IVFPQConfig c = cfg(4, 4, 6);
  c.use_scalar_quant = 1;
  c.scalar_quant_config = {8, 1};
  Fixture f(300, c);
  const float* q = f.rows.data() + 11 * f.dim;
  auto hits = knn(f.idx.get(), q, f.dim, 3, QZ_DISTANCE_EUCLIDEAN, 4);
  ASSERT_EQ(hits.size(), 3u);
  QZ_ScalarQuantVector* copy =
      qz::sq::quantize_against(*in(f.idx).sq_template, f.rows.data() + hits[0].first * f.dim, 8, 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(hits[0].second, scalar_quant_distance(q, copy, QZ_DISTANCE_EUCLIDEAN));
  scalar_quant_vector_destroy(copy);
  EXPECT_EQ(hits[0].first, 11u);
}

// ---- range search ----

// Four rows on a line whose residuals are exact codewords, so approximate distances are exact.
struct LineFixture {
  size_t dim = 2;
  Handle idx;
  explicit LineFixture(std::vector<float> rows, int cosine = 0) {
    QZ_IVFPQConfig c = cfg(1, 2, 2, 5);
    c.use_cosine = cosine;
    idx = make(dim, c);
    EXPECT_EQ(qz_ivfpq_train(idx.get(), rows.data(), 4), 0);
    EXPECT_EQ(insert_rows(idx.get(), rows, dim), 0);
  }
  std::vector<std::pair<size_t, float>> range(std::vector<float> q, float radius, size_t max,
                                              QZ_DistanceType t = QZ_DISTANCE_EUCLIDEAN) {
    QZ_Vector qv{dim, q.data(), nullptr};
    Hits h(max);
    int n = qz_ivfpq_range_search(idx.get(), &qv, radius, h.data(), max, t);
    std::vector<std::pair<size_t, float>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(h[i].id, h[i].distance);
    if (n < 0) out.emplace_back(SIZE_MAX, -1.0f);
    return out;
  }
};

TEST(IvfpqRange, RadiusComparedOnTheScaleOfTheScore) {
  LineFixture f({0, 0, 0.5f, 0, 1.5f, 0, 3, 0});
  // Plain distances 0, 0.5, 1.5, 3; approximate squared 0, 0.25, 2.25, 9. Radius 2 keeps the
  // entry at 1.5, whose squared distance exceeds the radius itself.
  auto hits = f.range({0, 0}, 2.0f, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (std::pair<size_t, float>{0, 0.0f}));
  EXPECT_EQ(hits[1], (std::pair<size_t, float>{1, 0.5f}));
  EXPECT_EQ(hits[2], (std::pair<size_t, float>{2, 1.5f}));
  EXPECT_EQ(f.range({0, 0}, 2.0f, 1).size(), 1u);
  EXPECT_EQ(f.range({0, 0}, 0.4f, 10).size(), 1u);
  EXPECT_EQ(f.range({0, 0}, NAN, 10).size(), 0u);
  // Dot product is scored as plain Euclidean distance.
  EXPECT_EQ(f.range({0, 0}, 2.0f, 10, QZ_DISTANCE_DOT_PRODUCT), hits);
  EXPECT_EQ(f.range({0, 0}, -1.0f, 10).back().first, SIZE_MAX);
  EXPECT_EQ(f.range({0, 0}, 1.0f, 0).back().first, SIZE_MAX);
  ASSERT_EQ(qz_ivfpq_delete(f.idx.get(), 1), 0);
  hits = f.range({0, 0}, 2.0f, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].first, 2u);
}

TEST(IvfpqRange, CosineRadiusOnItsOwnScale) {
  // Unit vectors at 0, 30, 60 and 180 degrees: cosine distances 0, 0.134, 0.5 and 2.
  const float s = std::sqrt(3.0f) / 2.0f;
  LineFixture f({1, 0, s, 0.5f, 0.5f, s, -1, 0}, 1);
  auto hits = f.range({2, 0}, 0.6f, 10, QZ_DISTANCE_COSINE);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[2].first, 2u);
  EXPECT_NEAR(hits[2].second, 0.5f, 1e-5);
  EXPECT_EQ(f.range({2, 0}, 0.3f, 10, QZ_DISTANCE_COSINE).size(), 2u);
  // The same directions at other lengths, stored unscaled: the radius still reads as a cosine
  // distance, whatever the entries' lengths.
  LineFixture raw({2, 0, 3 * s, 1.5f, 0.25f, 0.5f * s, -4, 0});
  hits = raw.range({2, 0}, 0.6f, 10, QZ_DISTANCE_COSINE);
  ASSERT_EQ(hits.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hits[i].first, i);
  EXPECT_NEAR(hits[1].second, 1.0f - s, 1e-5);
  EXPECT_EQ(raw.range({2, 0}, 0.3f, 10, QZ_DISTANCE_COSINE).size(), 2u);
  EXPECT_EQ(raw.range({2, 0}, 2.5f, 10, QZ_DISTANCE_COSINE).size(), 4u);
}

// ---- delete and update ----

TEST(IvfpqWrite, DeleteAndUpdateByNumber) {
  Fixture f(400);
  const size_t dim = f.dim;
  ASSERT_EQ(qz_ivfpq_delete(f.idx.get(), 5), 0);
  EXPECT_EQ(qz_ivfpq_delete(f.idx.get(), 5), -1);
  EXPECT_EQ(qz_ivfpq_delete(f.idx.get(), 4000), -1);
  std::vector<float> fresh(f.rows.begin() + 300 * dim, f.rows.begin() + 301 * dim);
  for (float& x : fresh) x += 0.01f;
  EXPECT_EQ(qz_ivfpq_update(f.idx.get(), 5, fresh.data(), dim), -1);
  EXPECT_EQ(qz_ivfpq_count(f.idx.get()), 400u);
  for (auto& h : knn(f.idx.get(), f.rows.data() + 5 * dim, dim, 20, QZ_DISTANCE_EUCLIDEAN, 8))
    EXPECT_NE(h.first, 5u);

  // Entry 9 takes data near entry 300 (another cluster): it keeps number and metadata, and is
  // found first at distance 0 from anywhere that probes all lists.
  ASSERT_EQ(qz_ivfpq_update(f.idx.get(), 9, fresh.data(), dim), 0);
  EXPECT_EQ(qz_ivfpq_update(f.idx.get(), 9, fresh.data(), dim - 1), -1);
  QZ_Vector q{dim, fresh.data(), nullptr};
  Hits r(2);
  ASSERT_EQ(qz_ivfpq_search(f.idx.get(), &q, 2, r.data(), QZ_DISTANCE_EUCLIDEAN, 8, 0), 2);
  EXPECT_EQ(r[0].id, 9u);
  EXPECT_EQ(r[0].distance, 0.0f);
  EXPECT_STREQ(vector_get_metadata(r[0].vector, "row"), "9");
  // Every other entry is still found, so the move kept the lists' locator in step.
  for (size_t i = 0; i < 400; i += 7) {
    if (i == 5 || i == 9) continue;
    EXPECT_EQ(knn(f.idx.get(), f.rows.data() + i * dim, dim, 1, QZ_DISTANCE_EUCLIDEAN, 8)[0].first,
              i);
  }
  for (size_t i = 0; i < 400; i += 37)
    if (i != 5) {
      EXPECT_EQ(qz_ivfpq_update(f.idx.get(), i, f.rows.data() + ((i + 1) % 400) * dim, dim), 0);
    }
  QZ_Vector* v = vector_create_from_data(dim, f.rows.data());
  ASSERT_EQ(qz_ivfpq_insert(f.idx.get(), v), 0);
  EXPECT_EQ(qz_ivfpq_count(f.idx.get()), 401u);
}

// A list's arrays grow geometrically: growing by one entry per insert moved the whole list on
// every insert, quadratic copying that left the heap holding six times the entries' bytes.
TEST(IvfpqWrite, ListsGrowGeometrically) {
  const size_t dim = 16, n = 2000;
  const std::vector<float> rows = clustered(n, dim, 4, 3);
  Handle h = make(dim, cfg(1, 4, 4));
  ASSERT_EQ(qz_ivfpq_train(h.get(), rows.data(), 200), 0);
  const qz::ivfpq::List& l = *in(h).lists[0];
  size_t moves = 0, ids_moves = 0, cap = l.vecs.capacity(), ids_cap = l.ids.capacity();
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(qz_ivfpq_insert(h.get(), vector_create_from_data(dim, rows.data() + i * dim)), 0);
    moves += l.vecs.capacity() != cap;
    ids_moves += l.ids.capacity() != ids_cap;
    cap = l.vecs.capacity();
    ids_cap = l.ids.capacity();
  }
  ASSERT_EQ(l.size(), n);
  EXPECT_LE(moves, 16u);  // about log2(2000)
  EXPECT_LE(ids_moves, 16u);
}

// ---- the section ----

TEST(IvfpqSection, SameTrainingSameBytes) {
  Fixture a(300), b(300);
  EXPECT_EQ(section(a.idx.get()), section(b.idx.get()));
  // Layout: the header fields, then the CRC of everything before it at the end.
  auto bytes = section(a.idx.get());
  uint64_t dim;
  std::memcpy(&dim, bytes.data(), 8);
  EXPECT_EQ(dim, 16u);
  EXPECT_EQ(bytes[24], 8);  // nbits follows m directly
  uint32_t crc;
  std::memcpy(&crc, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(crc, qz::crc32(bytes.data(), bytes.size() - 4));
}

TEST(IvfpqSection, AnyChangedByteOrTruncationFailsTheLoad) {
  QZ_IVFPQConfig c = cfg(2, 2, 3, 3);
  Handle h = make(4, c);
  std::vector<float> rows = clustered(12, 4, 2, 9);
  ASSERT_EQ(qz_ivfpq_train(h.get(), rows.data(), 12), 0);
  ASSERT_EQ(insert_rows(h.get(), rows, 4), 0);
  const auto bytes = section(h.get());
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto bad = bytes;
    bad[i] ^= 0x20;
    void* out = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(load_bytes(bad, 4, &out), -1) << "byte " << i;
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  }
  for (size_t len = 0; len < bytes.size(); len += 7) {
    void* out = nullptr;
    EXPECT_EQ(load_bytes(std::vector<unsigned char>(bytes.begin(), bytes.begin() + len), 4, &out),
              -1);
  }
  void* out = nullptr;
  EXPECT_EQ(load_bytes(bytes, 0, &out), -1);
  EXPECT_EQ(load_bytes(bytes, 8, &out), -1);
  ASSERT_EQ(load_bytes(bytes, 4, &out), 0);
  qz_ivfpq_destroy(out);
}

// A section written by hand: without numbering pairs, as other writers produce it, or with the
// two entries numbered `numbers`.
std::vector<unsigned char> handmade(uint64_t stated, uint8_t code0 = 1,
                                    std::vector<std::string> numbers = {}) {
  FILE* f = std::tmpfile();
  {
    qz::Writer w(f, true);
    w.u64(4);  // dimension
    w.u64(1);  // nlist
    w.u64(2);  // m
    w.u8(1);   // nbits: 2 codewords
    w.u64(1);
    w.u64(5);
    w.u64(10);
    w.u32(0);
    w.f32(2.0f);
    w.u32(1);
    const float cent[4] = {0, 0, 0, 0};
    w.floats(cent, 4);
    const float books[8] = {0, 0, 1, 1, 0, 0, 2, 2};
    w.floats(books, 8);
    w.u64(stated);
    w.u64(2);
    const uint8_t c0[2] = {code0, 0}, c1[2] = {0, 1};
    const float v0[4] = {1, 1, 0, 0}, v1[4] = {0, 0, 2, 2};
    const bool numbered = !numbers.empty();
    w.bytes(c0, 2);
    w.floats(v0, 4);
    w.u32(numbered ? 3 : 2);
    w.string("a");
    w.string("1");
    w.string("b");
    w.string("2");
    if (numbered) {
      w.string("__qz__.id");
      w.string(numbers[0].c_str());
    }
    w.bytes(c1, 2);
    w.floats(v1, 4);
    w.u32(numbered ? 1 : 0);
    if (numbered) {
      w.string("__qz__.id");
      w.string(numbers[1].c_str());
    }
    w.u32(w.crc());
    EXPECT_TRUE(w.ok());
  }
  long n = std::ftell(f);
  std::vector<unsigned char> out(static_cast<size_t>(n));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

TEST(IvfpqSection, SectionWithoutNumbersAndItsChecks) {
  void* out = nullptr;
  ASSERT_EQ(load_bytes(handmade(2), 4, &out), 0);
  Handle h(out);
  EXPECT_EQ(qz_ivfpq_count(h.get()), 2u);
  EXPECT_EQ(qz_ivfpq_is_trained(h.get()), 1);
  EXPECT_EQ(in(h).nprobe, 1u);
  EXPECT_EQ(in(h).default_rerank, 10u);
  EXPECT_EQ(in(h).oversampling, 2.0f);
  const float q[4] = {0, 0, 2, 2};
  auto hits = knn(h.get(), q, 4, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (std::pair<size_t, float>{1, 0.0f}));
  EXPECT_EQ(hits[1], (std::pair<size_t, float>{0, 10.0f}));
  // The stored pairs come back reversed: b then a.
  const QZ_Metadata* meta = in(h).lists[0]->meta[0];
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta->key, "b");
  EXPECT_STREQ(meta->next->key, "a");
  EXPECT_EQ(meta->next->next, nullptr);
  // The next insert takes number 2.
  QZ_Vector* v = vector_create_from_data(4, q);
  ASSERT_EQ(qz_ivfpq_insert(h.get(), v), 0);
  EXPECT_EQ(qz_ivfpq_count(h.get()), 3u);

  void* bad = nullptr;
  EXPECT_EQ(load_bytes(handmade(3), 4, &bad), -1);     // stated total differs from the lists
  EXPECT_EQ(load_bytes(handmade(2, 2), 4, &bad), -1);  // code past the codebook (CRC intact)
  EXPECT_EQ(bad, nullptr);
}

TEST(IvfpqSection, NumbersSurviveSaveAndReload) {
  Fixture f(300);
  const size_t dim = f.dim;
  for (size_t id : {0u, 7u, 150u, 298u, 299u}) ASSERT_EQ(qz_ivfpq_delete(f.idx.get(), id), 0);
  Handle back = reload(f.idx.get(), dim);
  ASSERT_TRUE(back);
  EXPECT_EQ(qz_ivfpq_count(back.get()), 298u);  // one past the highest number kept
  for (size_t i = 0; i < 300; i += 3) {
    auto before = knn(f.idx.get(), f.rows.data() + i * dim, dim, 5, QZ_DISTANCE_EUCLIDEAN, 8);
    auto after = knn(back.get(), f.rows.data() + i * dim, dim, 5, QZ_DISTANCE_EUCLIDEAN, 8);
    EXPECT_EQ(before, after) << i;
  }
  // Deleting and updating by the old numbers reach the same entries.
  EXPECT_EQ(qz_ivfpq_delete(back.get(), 7), -1);
  ASSERT_EQ(qz_ivfpq_delete(back.get(), 200), 0);
  for (auto& h : knn(back.get(), f.rows.data() + 200 * dim, dim, 10, QZ_DISTANCE_EUCLIDEAN, 8))
    EXPECT_NE(h.first, 200u);
  // The section of the reloaded index numbers the same way (and strips the numbering pair from
  // the hits' metadata).
  Handle again = reload(back.get(), dim);
  QZ_Vector q{dim, f.rows.data() + 201 * dim, nullptr};
  Hits r(1);
  ASSERT_EQ(qz_ivfpq_search(again.get(), &q, 1, r.data(), QZ_DISTANCE_EUCLIDEAN, 8, 0), 1);
  EXPECT_EQ(r[0].id, 201u);
  EXPECT_STREQ(vector_get_metadata(r[0].vector, "row"), "201");
  EXPECT_EQ(vector_get_metadata(r[0].vector, "__qz__.id"), nullptr);
  // Without deletions too.
  Fixture g(260);
  Handle gb = reload(g.idx.get(), dim);
  EXPECT_EQ(qz_ivfpq_count(gb.get()), 260u);
  EXPECT_EQ(section(gb.get()), section(g.idx.get()));
}

// A section holding the number 2^64-1 or 2^64-3, or a database count of 2^64-1: inserts hand out
// only numbers below 2^64-1 that are not in use and then refuse, leaving the vector the caller's,
// and the index still saves and loads whole, as the database loads it.
TEST(IvfpqSection, NumbersRunOutWithoutRepeats) {
  const std::string kMax = std::to_string(SIZE_MAX);
  const qz::db::IndexOps* ops = qz::db::index_ops_for(QZ_INDEX_TYPE_IVFPQ);
  ASSERT_NE(ops, nullptr);
  auto load = [&](const std::vector<unsigned char>& bytes, uint64_t database_count) {
    FILE* file = ivftest::stream_of(bytes, bytes.size());
    qz::db::LoadArgs a;
    a.dimension = 4;
    a.version = 4;
    a.header_count = database_count;
    void* loaded = nullptr;
    EXPECT_EQ(ops->load(&loaded, file, a), 0);
    std::fclose(file);
    return Handle(loaded);
  };
  auto entries = [](const Handle& h) {
    size_t n = 0;
    for (const auto& l : in(h).lists) n += l->size();
    return n;
  };
  const struct {
    const char* what;
    std::vector<std::string> numbers;  // of the section's two entries
    uint64_t database_count;           // what the database hands the load
    std::vector<std::string> handed;   // numbers of three inserts in a row ("" for a refusal)
  } cases[] = {
      {"number 2^64-1 last", {"2", kMax}, 0, {"", "", ""}},
      {"number 2^64-1 first", {kMax, "2"}, 0, {"", "", ""}},
      {"number 2^64-3",
       {"0", std::to_string(SIZE_MAX - 2)},
       0,
       {std::to_string(SIZE_MAX - 1), "", ""}},
      {"database count 2^64-1", {"0", "1"}, UINT64_MAX, {"", "", ""}},
  };
  const float q[4] = {0, 0, 2, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h = load(handmade(2, 1, c.numbers), c.database_count);
    ASSERT_TRUE(h);
    std::vector<std::string> handed;
    for (int i = 0; i < 3; ++i) {
      QZ_Vector* v = vector_create_from_data(4, q);
      size_t id = 0;
      const int rc = qz::ivfpq::insert_numbered(h.get(), v, &id);
      if (rc != 0) vector_destroy(v);  // refused: still the caller's
      handed.push_back(rc == 0 ? std::to_string(id) : "");
    }
    EXPECT_EQ(handed, c.handed);
    const size_t added = handed[0].empty() ? 0 : 1;
    EXPECT_EQ(entries(h), 2 + added);
    EXPECT_EQ(in(h).where.size(), 2 + added);
    EXPECT_EQ(qz_ivfpq_count(h.get()), SIZE_MAX);
    // Saved and loaded again with the count the database keeps for it.
    Handle back = load(section(h.get()), qz_ivfpq_count(h.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(entries(back), 2 + added);
    QZ_Vector* v = vector_create_from_data(4, q);
    const int rc = qz_ivfpq_insert(back.get(), v);
    EXPECT_EQ(rc, -1);
    if (rc != 0) vector_destroy(v);
  }
}

TEST(IvfpqSection, UntrainedAndScalarQuantSections) {
  Handle u = make(16, cfg(4, 4, 4));
  Handle ub = reload(u.get(), 16);
  ASSERT_TRUE(ub);
  EXPECT_EQ(qz_ivfpq_is_trained(ub.get()), 0);
  EXPECT_EQ(section(ub.get()), section(u.get()));

  QZ_IVFPQConfig c = cfg(4, 4, 6);
  c.use_scalar_quant = 1;
  Fixture f(300, c);
  Handle b = reload(f.idx.get(), 16);
  EXPECT_EQ(in(b).use_scalar_quant, 0);
  // Re-ranked with exact squared distances now.
  auto hits = knn(b.get(), f.rows.data() + 4 * 16, 16, 1, QZ_DISTANCE_EUCLIDEAN, 4);
  EXPECT_EQ(hits[0], (std::pair<size_t, float>{4, 0.0f}));
}

// ---- the database entry ----

TEST(IvfpqDatabase, OpenTrainInsertFilterDeleteAndSeam) {
  const size_t dim = 16;
  QZ_IVFPQConfig c = cfg(8, 4, 6);
  QZ_Database* db = db_open_with_ivfpq_config(nullptr, dim, QZ_INDEX_TYPE_IVFPQ, &c);
  ASSERT_NE(db, nullptr);
  std::vector<float> rows = clustered(300, dim, 6, 4);
  EXPECT_EQ(db_add_vector(db, rows.data(), dim), -1);  // untrained
  ASSERT_EQ(db_ivfpq_train(db, rows.data(), 300, dim), 0);
  for (size_t i = 0; i < 300; ++i)
    ASSERT_EQ(db_add_vector_with_metadata(db, rows.data() + i * dim, dim, "parity",
                                          i % 2 ? "odd" : "even"),
              0);
  Hits r(5);
  ASSERT_EQ(
      db_search_ivfpq_opts(db, rows.data() + 3 * dim, 5, r.data(), QZ_DISTANCE_EUCLIDEAN, 8, 0), 5);
  EXPECT_EQ(r[0].id, 3u);
  Hits fr(10);
  int n = db_search_filtered(db, rows.data() + 3 * dim, 10, fr.data(), QZ_DISTANCE_EUCLIDEAN,
                             "parity", "even");
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(fr[i].id % 2, 0u);
  ASSERT_EQ(db_delete_vector_by_index(db, 3), 0);
  Hits r2(5);
  ASSERT_GT(
      db_search_ivfpq_opts(db, rows.data() + 3 * dim, 5, r2.data(), QZ_DISTANCE_EUCLIDEAN, 8, 0),
      0);
  EXPECT_NE(r2[0].id, 3u);
  db_close(db);

  // Database defaults: m 8, and a dimension it does not divide fails the open.
  QZ_Database* d2 = db_open(nullptr, 16, QZ_INDEX_TYPE_IVFPQ);
  ASSERT_NE(d2, nullptr);
  db_close(d2);
  EXPECT_EQ(db_open(nullptr, 12, QZ_INDEX_TYPE_IVFPQ), nullptr);
  EXPECT_EQ(db_open_with_ivfpq_config(nullptr, 0, QZ_INDEX_TYPE_IVFPQ, nullptr), nullptr);

  // With a path the log is opened.
  char dir[] = "/tmp/qz_ivfpq_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/db";
  QZ_Database* d3 = db_open_with_ivfpq_config(path.c_str(), dim, QZ_INDEX_TYPE_IVFPQ, &c);
  ASSERT_NE(d3, nullptr);
  db_close(d3);
  EXPECT_EQ(access((path + ".wal").c_str(), F_OK), 0);
  unlink((path + ".wal").c_str());
  unlink((std::string(dir) + "/.db.lock").c_str());
  rmdir(dir);
}

// Recall@10 of a database's searches against brute force over its rows, re-ranking `rerank`
// candidates (0: db_search with the database's default); the cosine hits' scores are checked
// against the exact cosine distance of the row they name.
double db_recall(const QZ_Database* db, const std::vector<float>& rows,
                 const std::vector<float>& queries, size_t dim, QZ_DistanceType type,
                 size_t rerank) {
  const size_t k = 10, nq = queries.size() / dim;
  size_t found = 0;
  for (size_t i = 0; i < nq; ++i) {
    const float* q = queries.data() + i * dim;
    Hits h(k);
    const int n = rerank ? db_search_ivfpq_opts(db, q, k, h.data(), type, 0, rerank)
                         : db_search(db, q, k, h.data(), type);
    EXPECT_EQ(n, static_cast<int>(k));
    const std::vector<ivftest::Hit> truth = ivftest::brute_knn(rows, dim, q, k, type);
    for (int j = 0; j < n; ++j) {
      bool hit = false;
      for (const ivftest::Hit& t : truth) hit = hit || t.id == h[j].id;
      found += hit ? 1 : 0;
      if (type != QZ_DISTANCE_COSINE) continue;
      QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
      QZ_Vector rv{dim, const_cast<float*>(rows.data() + h[j].id * dim), nullptr};
      EXPECT_NEAR(h[j].distance, distance(&qv, &rv, QZ_DISTANCE_COSINE), 1e-5f);
    }
  }
  return static_cast<double>(found) / static_cast<double>(nq * k);
}

TEST(IvfpqDatabase, CosineSearchesMatchEuclideanOnAClusteredMixture) {
  // 128-d rows around 50 centres, stored unscaled by the database's default index, queried with
  // fresh draws from the same mixture. With few candidates re-ranked, recall rests on the
  // approximate ranking itself.
  const size_t dim = 128, n = 5000, nq = 40;
  const std::vector<float> all = clustered(n + nq, dim, 50, 72);
  const std::vector<float> rows(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n * dim));
  const std::vector<float> queries(all.begin() + static_cast<std::ptrdiff_t>(n * dim), all.end());
  char dir[] = "/tmp/qz_ivfpq_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/db";
  QZ_Database* db = db_open(path.c_str(), dim, QZ_INDEX_TYPE_IVFPQ);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db_ivfpq_train(db, rows.data(), n, dim), 0);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(db_add_vector(db, rows.data() + i * dim, dim), 0);
  const struct {
    size_t rerank;
    double floor;
  } depths[] = {{0, 0.9}, {20, 0.4}};
  std::vector<double> cosine;
  for (const auto& c : depths) {
    SCOPED_TRACE(c.rerank);
    const double l2 = db_recall(db, rows, queries, dim, QZ_DISTANCE_EUCLIDEAN, c.rerank);
    const double cos = db_recall(db, rows, queries, dim, QZ_DISTANCE_COSINE, c.rerank);
    EXPECT_GT(l2, c.floor);
    EXPECT_GT(cos, c.floor);
    EXPECT_GE(cos, l2 - 0.05) << "euclidean recall " << l2;
    cosine.push_back(cos);
  }
  // A cosine range search with the radius of the tenth nearest row finds those rows, with
  // their exact scores.
  size_t want = 0, found = 0;
  for (size_t i = 0; i < nq; ++i) {
    const float* q = queries.data() + i * dim;
    const std::vector<ivftest::Hit> truth =
        ivftest::brute_knn(rows, dim, q, 10, QZ_DISTANCE_COSINE);
    const float radius = truth.back().dist;
    Hits h(64);
    const int got = db_range_search(db, q, radius, h.data(), 64, QZ_DISTANCE_COSINE);
    want += truth.size();
    for (int j = 0; j < got; ++j) {
      EXPECT_LE(h[j].distance, radius);
      for (const ivftest::Hit& t : truth)
        if (t.id == h[j].id) {
          ++found;
          EXPECT_NEAR(h[j].distance, t.dist, 1e-5f);
        }
    }
  }
  EXPECT_GT(static_cast<double>(found), 0.9 * static_cast<double>(want)) << found << " of " << want;
  // Reopened from its file, the database ranks as before: what the cosine scan needs is derived
  // again on load.
  ASSERT_EQ(db_save(db, path.c_str()), 0);
  db_close(db);
  db = db_open(path.c_str(), dim, QZ_INDEX_TYPE_IVFPQ);
  ASSERT_NE(db, nullptr);
  for (size_t i = 0; i < std::size(depths); ++i)
    EXPECT_EQ(db_recall(db, rows, queries, dim, QZ_DISTANCE_COSINE, depths[i].rerank), cosine[i]);
  db_close(db);
  for (const char* f : {"/db", "/db.wal", "/.db.lock"}) unlink((std::string(dir) + f).c_str());
  rmdir(dir);
}

TEST(IvfpqDatabase, AdapterLoadKeepsTheDatabaseCountAndRebuildRenumbers) {
  const qz::db::IndexOps* ops = qz::db::index_ops_for(QZ_INDEX_TYPE_IVFPQ);
  ASSERT_NE(ops, nullptr);
  EXPECT_TRUE(ops->flags & qz::db::kFilterInSearch);
  EXPECT_FALSE(ops->flags & qz::db::kFilterInRange);
  EXPECT_TRUE(ops->flags & qz::db::kNeedsTraining);
  Fixture f(300);
  // Numbers 298 and 299 deleted: the section cannot show them, the database's count can.
  ASSERT_EQ(qz_ivfpq_delete(f.idx.get(), 298), 0);
  ASSERT_EQ(qz_ivfpq_delete(f.idx.get(), 299), 0);
  FILE* file = std::tmpfile();
  ASSERT_EQ(ops->save(f.idx.get(), file, 4), 0);
  std::rewind(file);
  qz::db::LoadArgs a;
  a.dimension = f.dim;
  a.version = 4;
  a.header_count = 300;
  void* loaded = nullptr;
  ASSERT_EQ(ops->load(&loaded, file, a), 0);
  std::fclose(file);
  Handle h(loaded);
  QZ_Vector* v = vector_create_from_data(f.dim, f.rows.data());
  size_t id = 0;
  ASSERT_EQ(ops->insert(h.get(), v, &id), 0);
  EXPECT_EQ(id, 300u);

  ASSERT_EQ(qz_ivfpq_delete(h.get(), 0), 0);
  Handle c(ops->rebuild(h.get(), nullptr));
  ASSERT_TRUE(c);
  EXPECT_EQ(qz_ivfpq_count(c.get()), 298u);
  // Old number 1 is now 0, old 300 (the last) is 297.
  EXPECT_EQ(knn(c.get(), f.rows.data() + 1 * f.dim, f.dim, 1, QZ_DISTANCE_EUCLIDEAN, 8)[0].first,
            0u);
  EXPECT_EQ(knn(c.get(), f.rows.data() + 50 * f.dim, f.dim, 1, QZ_DISTANCE_EUCLIDEAN, 8)[0].first,
            49u);
}

}  // namespace

}  // namespace ivfpq_test
