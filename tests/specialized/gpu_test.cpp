// Batch k-NN engine: device answers, distances bit-equal to distance(), k-NN slot order against a
// stable-sort reference (ties, radius, bounds of k), block changes, database loading and batch
// insertion, IVF-PQ training seeds, ties and codebook layout, and the statistics.
#include "specialized/gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "core/random_rows.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "storage/database.h"

namespace gpu_test {

namespace {

using qz_test::random_rows;

struct CtxDel {
  void operator()(QZ_GPUContext* c) const { gpu_destroy(c); }
};
struct IdxDel {
  void operator()(QZ_GPUIndex* i) const { gpu_index_destroy(i); }
};
struct DbDel {
  void operator()(QZ_Database* d) const { db_close(d); }
};
using Ctx = std::unique_ptr<QZ_GPUContext, CtxDel>;
using Idx = std::unique_ptr<QZ_GPUIndex, IdxDel>;
using Db = std::unique_ptr<QZ_Database, DbDel>;

float lib_distance(const float* a, const float* b, size_t d, QZ_DistanceType t) {
  QZ_Vector* va = vector_create_from_data(d, a);
  QZ_Vector* vb = vector_create_from_data(d, b);
  float r = distance(va, vb, t);
  vector_destroy(va);
  vector_destroy(vb);
  return r;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

QZ_GPUSearchParams params(size_t k, uint32_t metric = QZ_GPU_EUCLIDEAN, float radius = 0.0f) {
  QZ_GPUSearchParams p{};
  std::memcpy(&p.metric, &metric, sizeof metric);
  p.k = k;
  p.radius = radius;
  return p;
}

// The expected slots: rows within the radius stably sorted by distance, the first k taken.
void reference_knn(const float* dmat, size_t nq, size_t nv, size_t k, float radius,
                   std::vector<size_t>* idx, std::vector<float>* dist) {
  idx->assign(nq * k, SIZE_MAX);
  dist->assign(nq * k, FLT_MAX);
  for (size_t q = 0; q < nq; ++q) {
    std::vector<size_t> order;
    for (size_t v = 0; v < nv; ++v)
      if (!(radius > 0.0f && dmat[q * nv + v] > radius)) order.push_back(v);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return dmat[q * nv + a] < dmat[q * nv + b]; });
    for (size_t s = 0; s < k && s < order.size(); ++s) {
      (*idx)[q * k + s] = order[s];
      (*dist)[q * k + s] = dmat[q * nv + order[s]];
    }
  }
}

TEST(GpuDevice, ReportsNoAcceleratorAndKeepsTheConfiguration) {
  EXPECT_EQ(gpu_available(), 0);
  EXPECT_EQ(gpu_device_count(), 0);
  QZ_GPUDeviceInfo info;
  std::memset(&info, 0x5a, sizeof info);
  ASSERT_EQ(gpu_get_device_info(3, &info), 0);
  EXPECT_EQ(info.device_id, -1);
  EXPECT_STREQ(info.name, "CPU Fallback (No CUDA)");
  EXPECT_EQ(info.total_memory, 0u);
  EXPECT_EQ(info.free_memory, 0u);
  EXPECT_EQ(info.warp_size, 0);
  EXPECT_EQ(gpu_get_device_info(0, nullptr), -1);

  QZ_GPUConfig c;
  gpu_config_init(&c);
  gpu_config_init(nullptr);
  EXPECT_EQ(c.device_id, -1);
  EXPECT_EQ(c.max_vectors_per_batch, 65536u);
  EXPECT_EQ(c.max_query_batch_size, 1024u);
  EXPECT_EQ(c.enable_tensor_cores, 1);
  EXPECT_EQ(c.enable_async_transfers, 1);
  EXPECT_EQ(c.stream_count, 4);
  EXPECT_EQ(c.memory.initial_size, 268435456u);
  EXPECT_EQ(c.memory.max_size, size_t{2147483648u});
  EXPECT_EQ(c.memory.allow_growth, 1);

  Ctx a(gpu_create(nullptr));
  c.stream_count = 9;
  Ctx b(gpu_create(&c));
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(gpu_get_error(a.get()), "No error");
  EXPECT_STREQ(gpu_get_error(nullptr), "Invalid context");
  EXPECT_EQ(gpu_synchronize(a.get()), 0);
  EXPECT_EQ(gpu_synchronize(nullptr), -1);
  gpu_destroy(nullptr);
  gpu_index_destroy(nullptr);
}

TEST(GpuDistances, EveryMetricEqualsTheLibraryDistanceBitForBit) {
  Ctx ctx(gpu_create(nullptr));
  // Odd dimension so every kernel tail runs; one all-zero row for the cosine rule.
  const size_t d = 13, nq = 5, nv = 37;
  auto q = random_rows(nq, d, 1);
  auto v = random_rows(nv, d, 2);
  std::fill_n(v.begin() + 7 * d, d, 0.0f);
  struct Case {
    uint32_t metric;
    QZ_DistanceType lib;
  } cases[] = {{QZ_GPU_EUCLIDEAN, QZ_DISTANCE_EUCLIDEAN},
               {QZ_GPU_COSINE, QZ_DISTANCE_COSINE},
               {QZ_GPU_DOT_PRODUCT, QZ_DISTANCE_DOT_PRODUCT},
               {QZ_GPU_MANHATTAN, QZ_DISTANCE_MANHATTAN},
               {4, QZ_DISTANCE_EUCLIDEAN},
               {77, QZ_DISTANCE_EUCLIDEAN},
               {0xFFFFFFFFu, QZ_DISTANCE_EUCLIDEAN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric);
    std::vector<float> out(nq * nv, -7.0f);
    if (c.metric <= QZ_GPU_MANHATTAN) {
      const auto m = static_cast<QZ_GPUDistanceMetric>(c.metric);
      ASSERT_EQ(gpu_compute_distances(ctx.get(), q.data(), nq, v.data(), nv, d, m, out.data()), 0);
    } else {
      // A C++ caller cannot pass an out-of-range enumeration by value; the record field carries
      // it, and a k-NN over every row gives every distance back.
      auto p = params(nv, c.metric);
      std::vector<size_t> idx(nq * nv);
      std::vector<float> dist(nq * nv);
      ASSERT_EQ(
          gpu_knn_search(ctx.get(), q.data(), nq, v.data(), nv, d, &p, idx.data(), dist.data()), 0);
      for (size_t s = 0; s < idx.size(); ++s) out[(s / nv) * nv + idx[s]] = dist[s];
    }
    for (size_t i = 0; i < nq; ++i)
      for (size_t j = 0; j < nv; ++j)
        ASSERT_EQ(bits(out[i * nv + j]), bits(lib_distance(&q[i * d], &v[j * d], d, c.lib)))
            << i << "," << j;
    if (c.lib == QZ_DISTANCE_COSINE) {
      for (size_t i = 0; i < nq; ++i) EXPECT_EQ(out[i * nv + 7], 1.0f);
    }
  }
  // A direct check of the formulas on a tiny case.
  const float a[2] = {3.0f, 4.0f}, b[2] = {0.0f, 0.0f}, e[2] = {1.0f, 2.0f};
  float r = 0;
  ASSERT_EQ(gpu_compute_distances(ctx.get(), a, 1, b, 1, 2, QZ_GPU_EUCLIDEAN, &r), 0);
  EXPECT_EQ(r, 5.0f);
  ASSERT_EQ(gpu_compute_distances(ctx.get(), a, 1, e, 1, 2, QZ_GPU_DOT_PRODUCT, &r), 0);
  EXPECT_EQ(r, -11.0f);
  ASSERT_EQ(gpu_compute_distances(ctx.get(), a, 1, e, 1, 2, QZ_GPU_MANHATTAN, &r), 0);
  EXPECT_EQ(r, 4.0f);

  float* nul = nullptr;
  EXPECT_EQ(gpu_compute_distances(nullptr, a, 1, e, 1, 2, QZ_GPU_EUCLIDEAN, &r), -1);
  EXPECT_EQ(gpu_compute_distances(ctx.get(), nul, 1, e, 1, 2, QZ_GPU_EUCLIDEAN, &r), -1);
  EXPECT_EQ(gpu_compute_distances(ctx.get(), a, 0, e, 1, 2, QZ_GPU_EUCLIDEAN, &r), -1);
  EXPECT_EQ(gpu_compute_distances(ctx.get(), a, 1, e, 0, 2, QZ_GPU_EUCLIDEAN, &r), -1);
  EXPECT_EQ(gpu_compute_distances(ctx.get(), a, 1, e, 1, 0, QZ_GPU_EUCLIDEAN, nul), -1);
  // The matrix size does not fit: refused before anything is touched.
  EXPECT_EQ(gpu_compute_distances(ctx.get(), a, SIZE_MAX / 2, e, 3, 2, QZ_GPU_EUCLIDEAN, &r), -1);
}

TEST(GpuKnn, MatchesAStableSortReferenceWithTiesAndRadius) {
  Ctx ctx(gpu_create(nullptr));
  // Enough rows to cross several scan blocks; many repeated rows give equal distances.
  const size_t d = 8, nq = 6, distinct = 40, nv = 5000;
  auto base = random_rows(distinct, d, 3);
  std::vector<float> v(nv * d);
  std::mt19937 rng(4);
  for (size_t r = 0; r < nv; ++r) {
    size_t s = rng() % distinct;
    std::copy_n(&base[s * d], d, &v[r * d]);
  }
  auto q = random_rows(nq, d, 5);
  std::copy_n(&v[123 * d], d, &q[2 * d]);  // a query equal to a row: distance 0, repeated rows

  struct Case {
    uint32_t metric;
    size_t k;
    float radius;
  } cases[] = {{QZ_GPU_EUCLIDEAN, 1, 0.0f},    {QZ_GPU_EUCLIDEAN, 10, 0.0f},
               {QZ_GPU_EUCLIDEAN, 300, 0.0f},  {QZ_GPU_COSINE, 25, 0.0f},
               {QZ_GPU_DOT_PRODUCT, 25, 0.0f}, {QZ_GPU_MANHATTAN, 25, 0.0f},
               {QZ_GPU_EUCLIDEAN, 400, 0.9f},  {QZ_GPU_MANHATTAN, 50, 1.5f},
               {QZ_GPU_EUCLIDEAN, nv, 0.0f},   {9, 7, 0.0f},
               {QZ_GPU_EUCLIDEAN, 20, -1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.metric << " k=" << c.k << " r=" << c.radius);
    // Values above 3 are computed as Euclidean.
    const auto m = static_cast<QZ_GPUDistanceMetric>(c.metric <= 3 ? c.metric : 0);
    std::vector<float> dm(nq * nv);
    ASSERT_EQ(gpu_compute_distances(ctx.get(), q.data(), nq, v.data(), nv, d, m, dm.data()), 0);
    std::vector<size_t> want_i;
    std::vector<float> want_d;
    reference_knn(dm.data(), nq, nv, c.k, c.radius, &want_i, &want_d);
    std::vector<size_t> got_i(nq * c.k, 7);
    std::vector<float> got_d(nq * c.k, 7.0f);
    auto p = params(c.k, c.metric, c.radius);
    ASSERT_EQ(
        gpu_knn_search(ctx.get(), q.data(), nq, v.data(), nv, d, &p, got_i.data(), got_d.data()),
        0);
    EXPECT_EQ(got_i, want_i);
    for (size_t s = 0; s < got_d.size(); ++s) ASSERT_EQ(bits(got_d[s]), bits(want_d[s])) << s;
  }
}

// A batch scores its queries together (several per SIMD register); a query alone goes one at a
// time. Both must give the same slots and bits, also with NaN and infinite scores, ties and a
// radius; the batch's distance matrix must equal distance() bit for bit.
TEST(GpuKnn, ABatchAnswersAsItsQueriesOneByOne) {
  Ctx ctx(gpu_create(nullptr));
  // Queries in two groups and a part, and more queries than one slice of a batch with a few
  // left over for the one-at-a-time scan.
  struct Shape {
    size_t d, nq, nv;
  } shapes[] = {{19, 37, 700}, {3, 1029, 50}};
  for (const Shape& sh : shapes) {
    const size_t d = sh.d, nq = sh.nq, nv = sh.nv, distinct = 30;
    auto base = random_rows(distinct, d, 21);
    std::vector<float> v(nv * d);
    std::mt19937 rng(22);
    for (size_t r = 0; r < nv; ++r) std::copy_n(&base[(rng() % distinct) * d], d, &v[r * d]);
    const float inf = INFINITY, nan = NAN;
    v[40 * d + 2] = nan;  // a NaN score for every query, early on
    v[41 * d + 1] = inf;  // an infinite one
    std::fill_n(&v[42 * d], d, 0.0f);
    auto q = random_rows(nq, d, 23);
    q[3 * d] = nan;                         // a query whose every score is NaN
    q[4 * d + 1] = -inf;                    // one whose scores are infinite or NaN
    std::fill_n(&q[5 * d], d, 0.0f);        // a zero query (cosine 1)
    std::copy_n(&v[29 * d], d, &q[6 * d]);  // a query equal to a row
    struct Case {
      uint32_t metric;
      size_t k;
      float radius;
    } cases[] = {{QZ_GPU_EUCLIDEAN, 10, 0.0f},  {QZ_GPU_COSINE, 12, 0.0f},
                 {QZ_GPU_DOT_PRODUCT, 5, 0.0f}, {QZ_GPU_MANHATTAN, 30, 0.0f},
                 {QZ_GPU_EUCLIDEAN, 50, 1.2f},  {QZ_GPU_MANHATTAN, 3, 2.5f},
                 {QZ_GPU_EUCLIDEAN, 1, 0.0f}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "nq=" << nq << " metric " << c.metric << " k=" << c.k << " r=" << c.radius);
      auto p = params(c.k, c.metric, c.radius);
      std::vector<size_t> all_i(nq * c.k), one_i(nq * c.k);
      std::vector<float> all_d(nq * c.k), one_d(nq * c.k);
      ASSERT_EQ(
          gpu_knn_search(ctx.get(), q.data(), nq, v.data(), nv, d, &p, all_i.data(), all_d.data()),
          0);
      for (size_t i = 0; i < nq; ++i)
        ASSERT_EQ(gpu_knn_search(ctx.get(), &q[i * d], 1, v.data(), nv, d, &p, &one_i[i * c.k],
                                 &one_d[i * c.k]),
                  0);
      EXPECT_EQ(all_i, one_i);
      for (size_t s = 0; s < all_d.size(); ++s) {
        if (std::isnan(one_d[s]))
          ASSERT_TRUE(std::isnan(all_d[s])) << s;
        else
          ASSERT_EQ(bits(all_d[s]), bits(one_d[s])) << s;
      }
      const auto m = static_cast<QZ_GPUDistanceMetric>(c.metric);
      std::vector<float> all_m(nq * nv);
      ASSERT_EQ(gpu_compute_distances(ctx.get(), q.data(), nq, v.data(), nv, d, m, all_m.data()),
                0);
      for (size_t i = 0; i < nq; ++i) {
        for (size_t j = 0; j < nv; ++j) {
          const float got = all_m[i * nv + j];
          const float want = lib_distance(&q[i * d], &v[j * d], d, static_cast<QZ_DistanceType>(m));
          if (std::isnan(want))
            ASSERT_TRUE(std::isnan(got)) << i << "," << j;
          else
            ASSERT_EQ(bits(got), bits(want)) << i << "," << j;
        }
      }
    }
  }
}

TEST(GpuKnn, BoundsOfKAndRefusals) {
  Ctx ctx(gpu_create(nullptr));
  const size_t d = 4, nv = 6;
  auto v = random_rows(nv, d, 6);
  auto q = random_rows(1, d, 7);
  std::vector<size_t> idx(nv + 1);
  std::vector<float> dist(nv + 1);
  auto p = params(nv);
  EXPECT_EQ(gpu_knn_search(ctx.get(), q.data(), 1, v.data(), nv, d, &p, idx.data(), dist.data()),
            0);
  EXPECT_TRUE(std::none_of(idx.begin(), idx.begin() + nv, [](size_t i) { return i == SIZE_MAX; }));
  for (size_t k : {size_t{0}, nv + 1}) {
    p = params(k);
    EXPECT_EQ(gpu_knn_search(ctx.get(), q.data(), 1, v.data(), nv, d, &p, idx.data(), dist.data()),
              -1);
  }
  p = params(2);
  EXPECT_EQ(gpu_knn_search(nullptr, q.data(), 1, v.data(), nv, d, &p, idx.data(), dist.data()), -1);
  EXPECT_EQ(
      gpu_knn_search(ctx.get(), q.data(), 1, v.data(), nv, d, nullptr, idx.data(), dist.data()),
      -1);
  EXPECT_EQ(gpu_knn_search(ctx.get(), q.data(), 0, v.data(), nv, d, &p, idx.data(), dist.data()),
            -1);
  EXPECT_EQ(gpu_knn_search(ctx.get(), q.data(), 1, v.data(), nv, 0, &p, idx.data(), dist.data()),
            -1);
  EXPECT_EQ(gpu_knn_search(ctx.get(), q.data(), 1, v.data(), nv, d, &p, nullptr, dist.data()), -1);
  // num_queries x k does not fit.
  EXPECT_EQ(gpu_knn_search(ctx.get(), q.data(), SIZE_MAX / 2 + 1, v.data(), nv, d, &p, idx.data(),
                           dist.data()),
            -1);
  QZ_GPUStats s;
  ASSERT_EQ(gpu_get_stats(ctx.get(), &s), 0);
  EXPECT_EQ(s.total_searches, 1u);  // refused calls count nothing
}

TEST(GpuBlock, RadiusLeavesSlotsUnfilledAndSearchCountsThem) {
  Ctx ctx(gpu_create(nullptr));
  const float rows[] = {0.5f, 0.0f, 3.0f, 0.0f, 0.0f, 0.8f, 5.0f, 5.0f, -2.0f, 0.0f};
  Idx b(gpu_index_create(ctx.get(), rows, 5, 2));
  ASSERT_TRUE(b);
  const float q[] = {0.0f, 0.0f};
  auto p = params(5, QZ_GPU_EUCLIDEAN, 1.0f);
  size_t idx[5];
  float dist[5];
  EXPECT_EQ(gpu_index_search(b.get(), q, &p, idx, dist), 2);
  EXPECT_EQ(idx[0], 0u);
  EXPECT_EQ(dist[0], 0.5f);
  EXPECT_EQ(idx[1], 2u);
  for (int s = 2; s < 5; ++s) {
    EXPECT_EQ(idx[s], SIZE_MAX);
    EXPECT_EQ(dist[s], FLT_MAX);
  }
  // Dot product: larger products first.
  const float q2[] = {1.0f, 1.0f};
  p = params(2, QZ_GPU_DOT_PRODUCT);
  EXPECT_EQ(gpu_index_search(b.get(), q2, &p, idx, dist), 2);
  EXPECT_EQ(idx[0], 3u);
  EXPECT_EQ(dist[0], -10.0f);
  p = params(6);
  EXPECT_EQ(gpu_index_search(b.get(), q, &p, idx, dist), -1);
  EXPECT_EQ(gpu_index_search(nullptr, q, &p, idx, dist), -1);
  EXPECT_EQ(gpu_index_search(b.get(), q, nullptr, idx, dist), -1);
}

TEST(GpuBlock, GrowRemoveUpdateAndInfo) {
  Ctx ctx(gpu_create(nullptr));
  const size_t d = 3;
  auto v = random_rows(4, d, 8);
  EXPECT_EQ(gpu_index_create(nullptr, v.data(), 4, d), nullptr);
  EXPECT_EQ(gpu_index_create(ctx.get(), nullptr, 4, d), nullptr);
  EXPECT_EQ(gpu_index_create(ctx.get(), v.data(), 0, d), nullptr);
  EXPECT_EQ(gpu_index_create(ctx.get(), v.data(), 4, 0), nullptr);
  EXPECT_EQ(gpu_index_create(ctx.get(), v.data(), SIZE_MAX / 2, 3), nullptr);  // size overflow
  Idx b(gpu_index_create(ctx.get(), v.data(), 4, d));
  ASSERT_TRUE(b);
  size_t n = 0, dim = 0, mem = 0;
  ASSERT_EQ(gpu_index_info(b.get(), &n, &dim, &mem), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(dim, d);
  EXPECT_EQ(mem, 4u * (d + 1) * 4);
  EXPECT_EQ(gpu_index_info(b.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(gpu_index_info(nullptr, &n, &dim, &mem), -1);

  // Growth to the larger of twice the capacity and the new row count: 4 -> 8 -> 16 -> 41.
  auto more = random_rows(7, d, 9);
  ASSERT_EQ(gpu_index_add(b.get(), more.data(), 1), 0);
  ASSERT_EQ(gpu_index_info(b.get(), &n, nullptr, &mem), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(mem, 8u * (d + 1) * 4);
  ASSERT_EQ(gpu_index_add(b.get(), more.data() + d, 6), 0);
  ASSERT_EQ(gpu_index_info(b.get(), &n, nullptr, &mem), 0);
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(mem, 16u * (d + 1) * 4);
  auto big = random_rows(30, d, 10);
  ASSERT_EQ(gpu_index_add(b.get(), big.data(), 30), 0);  // 41 rows: twice 16 is too small
  ASSERT_EQ(gpu_index_info(b.get(), &n, nullptr, &mem), 0);
  EXPECT_EQ(n, 41u);
  EXPECT_EQ(mem, 41u * (d + 1) * 4);
  EXPECT_EQ(gpu_index_add(b.get(), nullptr, 1), -1);
  EXPECT_EQ(gpu_index_add(b.get(), big.data(), 0), -1);
  EXPECT_EQ(gpu_index_add(nullptr, big.data(), 1), -1);
  EXPECT_EQ(gpu_index_add(b.get(), big.data(), SIZE_MAX - 10), -1);  // overflowing row count

  // Every row kept its place through the growth.
  std::vector<float> all(v);
  all.insert(all.end(), more.begin(), more.end());
  all.insert(all.end(), big.begin(), big.end());
  const float q[] = {0.25f, -0.5f, 1.0f};
  std::vector<float> got(41), want(41);
  ASSERT_EQ(gpu_index_compute_distances(b.get(), q, 1, QZ_GPU_MANHATTAN, got.data()), 0);
  ASSERT_EQ(
      gpu_compute_distances(ctx.get(), q, 1, all.data(), 41, d, QZ_GPU_MANHATTAN, want.data()), 0);
  EXPECT_EQ(got, want);

  // Remove row 3 (and an out-of-range index): the row stays, at distance |q| under Euclidean.
  const size_t rm[] = {3, 999};
  ASSERT_EQ(gpu_index_remove(b.get(), rm, 2), 0);
  ASSERT_EQ(gpu_index_info(b.get(), &n, nullptr, nullptr), 0);
  EXPECT_EQ(n, 41u);
  ASSERT_EQ(gpu_index_compute_distances(b.get(), q, 1, QZ_GPU_EUCLIDEAN, got.data()), 0);
  const float zero[3] = {0, 0, 0};
  EXPECT_EQ(bits(got[3]), bits(lib_distance(q, zero, d, QZ_DISTANCE_EUCLIDEAN)));
  EXPECT_EQ(gpu_index_remove(b.get(), nullptr, 1), -1);
  EXPECT_EQ(gpu_index_remove(b.get(), rm, 0), -1);

  // Update rows 5 and 0; an out-of-range index skips its row.
  const size_t up[] = {5, 1000, 0};
  const float rows[] = {1, 2, 3, 9, 9, 9, 4, 5, 6};
  ASSERT_EQ(gpu_index_update(b.get(), up, rows, 3), 0);
  ASSERT_EQ(gpu_index_compute_distances(b.get(), q, 1, QZ_GPU_MANHATTAN, got.data()), 0);
  EXPECT_EQ(bits(got[5]), bits(lib_distance(q, rows, d, QZ_DISTANCE_MANHATTAN)));
  EXPECT_EQ(bits(got[0]), bits(lib_distance(q, rows + 6, d, QZ_DISTANCE_MANHATTAN)));
  EXPECT_EQ(gpu_index_update(b.get(), up, nullptr, 3), -1);
  EXPECT_EQ(gpu_index_update(nullptr, up, rows, 3), -1);
  EXPECT_EQ(gpu_index_update(b.get(), up, rows, 0), -1);
}

TEST(GpuDatabase, BlockBatchAddAndBatchSearch) {
  Ctx ctx(gpu_create(nullptr));
  const size_t d = 4;
  Db db(db_open(nullptr, d, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  EXPECT_EQ(gpu_index_from_db(ctx.get(), db.get()), nullptr);  // empty
  size_t idx[3];
  float dist[3];
  auto q = random_rows(1, d, 11);
  EXPECT_EQ(gpu_batch_search(ctx.get(), db.get(), q.data(), 1, 1, idx, dist), -1);

  auto v = random_rows(10, d, 12);
  ASSERT_EQ(gpu_batch_add(ctx.get(), db.get(), v.data(), 10), 0);
  EXPECT_EQ(database_count(db.get()), 10u);
  EXPECT_EQ(gpu_batch_add(ctx.get(), db.get(), v.data(), 0), -1);
  EXPECT_EQ(gpu_batch_add(nullptr, db.get(), v.data(), 1), -1);
  ASSERT_EQ(db_delete_vector_by_index(db.get(), 4), 0);

  // Deleted rows are copied too.
  Idx b(gpu_index_from_db(ctx.get(), db.get()));
  ASSERT_TRUE(b);
  size_t n = 0, dim = 0;
  ASSERT_EQ(gpu_index_info(b.get(), &n, &dim, nullptr), 0);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(dim, d);
  std::vector<float> got(10), want(10);
  ASSERT_EQ(gpu_index_compute_distances(b.get(), q.data(), 1, QZ_GPU_COSINE, got.data()), 0);
  ASSERT_EQ(
      gpu_compute_distances(ctx.get(), q.data(), 1, v.data(), 10, d, QZ_GPU_COSINE, want.data()),
      0);
  EXPECT_EQ(got, want);

  // Batch search is the Euclidean k-NN over the same rows.
  size_t ri[3];
  float rd[3];
  auto p = params(3);
  ASSERT_EQ(gpu_batch_search(ctx.get(), db.get(), q.data(), 1, 3, idx, dist), 0);
  ASSERT_EQ(gpu_knn_search(ctx.get(), q.data(), 1, v.data(), 10, d, &p, ri, rd), 0);
  EXPECT_TRUE(std::equal(idx, idx + 3, ri));
  EXPECT_TRUE(std::equal(dist, dist + 3, rd));
  EXPECT_EQ(gpu_batch_search(ctx.get(), db.get(), q.data(), 1, 11, idx, dist), -1);
  EXPECT_EQ(gpu_batch_search(ctx.get(), db.get(), q.data(), 1, 0, idx, dist), -1);
  EXPECT_EQ(gpu_batch_search(ctx.get(), nullptr, q.data(), 1, 1, idx, dist), -1);
  EXPECT_EQ(gpu_index_from_db(nullptr, db.get()), nullptr);
  EXPECT_EQ(gpu_index_from_db(ctx.get(), nullptr), nullptr);

  // A database without a row store: its rows come out as zeros.
  Db kd(db_open(nullptr, d, QZ_INDEX_TYPE_HNSW));
  ASSERT_TRUE(kd);
  ASSERT_EQ(gpu_batch_add(ctx.get(), kd.get(), v.data(), 3), 0);
  Idx z(gpu_index_from_db(ctx.get(), kd.get()));
  ASSERT_TRUE(z);
  ASSERT_EQ(gpu_index_info(z.get(), &n, nullptr, nullptr), 0);
  EXPECT_EQ(n, 3u);
  if (database_get_vector(kd.get(), 0) == nullptr) {
    ASSERT_EQ(gpu_index_compute_distances(z.get(), q.data(), 1, QZ_GPU_COSINE, got.data()), 0);
    EXPECT_EQ(got[0], 1.0f);
  }
}

TEST(GpuDatabase, BatchAddStopsAtTheFirstFailure) {
  Ctx ctx(gpu_create(nullptr));
  const size_t d = 2;
  Db db(db_open(nullptr, d, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(db);
  QZ_ResourceLimits lim{};
  lim.max_vectors = 3;
  if (db_set_resource_limits(db.get(), &lim) != 0) GTEST_SKIP() << "no vector limit";
  auto v = random_rows(5, d, 13);
  EXPECT_EQ(gpu_batch_add(ctx.get(), db.get(), v.data(), 5), -1);
  EXPECT_EQ(database_count(db.get()), 3u);
  ASSERT_NE(database_get_vector(db.get(), 2), nullptr);
  EXPECT_EQ(database_get_vector(db.get(), 2)[0], v[4]);
}

TEST(GpuTrain, SeedsLloydTiesAndCodebookLayout) {
  Ctx ctx(gpu_create(nullptr));
  {
    // 100 vectors, 10 centroids: seeds are vectors 0, 10, ..., 90. Each vector is its own
    // cluster of ten equal copies, so Lloyd keeps the seeds.
    const size_t n = 100, d = 8;
    std::vector<float> v(n * d);
    for (size_t i = 0; i < n; ++i)
      for (size_t t = 0; t < d; ++t) v[i * d + t] = static_cast<float>((i / 10) * 100 + t);
    for (size_t t = 0; t < d; ++t) v[55 * d + t] = 520.0f + t;  // not a seed: moves centroid 5
    std::vector<float> cent(10 * d, -1.0f);
    const size_t c = 256, sub = 2;
    std::vector<float> books(4 * c * sub, -3.0f);
    ASSERT_EQ(gpu_train_ivfpq(ctx.get(), v.data(), n, d, 10, 4, 8, cent.data(), books.data()), 0);
    for (size_t j = 0; j < 10; ++j)
      if (j != 5) {
        for (size_t t = 0; t < d; ++t) EXPECT_EQ(cent[j * d + t], v[j * 10 * d + t]);
      }
    // Code r of codebook 1 is components 2 and 3 of vector r, for r below 100; the rest unwritten.
    for (size_t r = 0; r < c; ++r) {
      const float* code = &books[1 * c * sub + r * sub];
      if (r < n) {
        EXPECT_EQ(code[0], v[r * d + 2]);
        EXPECT_EQ(code[1], v[r * d + 3]);
      } else {
        EXPECT_EQ(code[0], -3.0f);
      }
    }
  }
  {
    // Ties go to the lower centroid: 0.0 and 2.0 seed the centroids; 1.0 is equally far from
    // both and joins centroid 0, whose mean becomes 0.5; centroid 1 stays at 2.
    const float v[] = {0.0f, 2.0f, 1.0f, 1.0f};
    float cent[2] = {};
    float books[2] = {};
    ASSERT_EQ(gpu_train_ivfpq(ctx.get(), v, 3, 1, 2, 1, 1, cent, books), 0);
    // Round 1 assigns {0, 1.0} -> 0 (mean 0.5) and {2} -> 1; later rounds keep it.
    EXPECT_EQ(cent[0], 0.5f);
    EXPECT_EQ(cent[1], 2.0f);
    EXPECT_EQ(books[0], 0.0f);
    EXPECT_EQ(books[1], 2.0f);
  }
  {
    // Fewer vectors than centroids: stride 1, the rest keep the caller's values; an empty
    // cluster keeps its centroid. 33 bits is 2^1 codes.
    const float v[] = {1.0f, 5.0f};
    float cent[4] = {0, 0, 7.0f, 8.0f};
    float books[4] = {-1, -1, -1, -1};
    ASSERT_EQ(gpu_train_ivfpq(ctx.get(), v, 2, 1, 4, 1, 33, cent, books), 0);
    EXPECT_EQ(cent[0], 1.0f);
    EXPECT_EQ(cent[1], 5.0f);
    EXPECT_EQ(cent[2], 7.0f);
    EXPECT_EQ(cent[3], 8.0f);
    EXPECT_EQ(books[0], 1.0f);
    EXPECT_EQ(books[1], 5.0f);
    EXPECT_EQ(books[2], -1.0f);
  }
  const float v[] = {1.0f};
  float c1[1], b1[2];
  EXPECT_EQ(gpu_train_ivfpq(nullptr, v, 1, 1, 1, 1, 1, c1, b1), -1);
  EXPECT_EQ(gpu_train_ivfpq(ctx.get(), v, 0, 1, 1, 1, 1, c1, b1), -1);
  EXPECT_EQ(gpu_train_ivfpq(ctx.get(), v, 1, 1, 1, 0, 1, c1, b1), -1);
  EXPECT_EQ(gpu_train_ivfpq(ctx.get(), v, 1, 1, 1, 1, 1, c1, nullptr), -1);
  // m x c x d overflows (2^31 codes, huge sub-dimension): refused, nothing written.
  EXPECT_EQ(gpu_train_ivfpq(ctx.get(), v, 1, SIZE_MAX / 4, 1, 1, 31, c1, b1), -1);
}

// Lloyd's rounds over more vectors than one scoring slice, with a last slice of a few vectors and
// many exact ties between centroids, against the rounds written out plainly.
TEST(GpuTrain, AssignmentMatchesPlainLloydRounds) {
  Ctx ctx(gpu_create(nullptr));
  const size_t n = 261, d = 6, nc = 12;
  auto distinct = random_rows(9, d, 31);
  std::vector<float> v(n * d);
  std::mt19937 rng(32);
  for (size_t i = 0; i < n; ++i) std::copy_n(&distinct[(rng() % 9) * d], d, &v[i * d]);
  // Expected: seeds at stride n / nc, ten rounds, strict improvement only.
  std::vector<float> want(nc * d);
  const size_t stride = n / nc;
  for (size_t j = 0; j < nc; ++j) std::copy_n(&v[j * stride * d], d, &want[j * d]);
  for (int round = 0; round < 10; ++round) {
    std::vector<float> sums(nc * d, 0.0f);
    std::vector<size_t> members(nc, 0);
    for (size_t i = 0; i < n; ++i) {
      size_t best = 0;
      float best_d = FLT_MAX;
      for (size_t j = 0; j < nc; ++j) {
        const float dj = lib_distance(&v[i * d], &want[j * d], d, QZ_DISTANCE_EUCLIDEAN);
        if (dj < best_d) {
          best_d = dj;
          best = j;
        }
      }
      for (size_t t = 0; t < d; ++t) sums[best * d + t] += v[i * d + t];
      ++members[best];
    }
    for (size_t j = 0; j < nc; ++j)
      if (members[j])
        for (size_t t = 0; t < d; ++t)
          want[j * d + t] = sums[j * d + t] / static_cast<float>(members[j]);
  }
  std::vector<float> got(nc * d, -1.0f), books(3 * 4 * 2);
  ASSERT_EQ(gpu_train_ivfpq(ctx.get(), v.data(), n, d, nc, 3, 2, got.data(), books.data()), 0);
  for (size_t s = 0; s < got.size(); ++s) ASSERT_EQ(bits(got[s]), bits(want[s])) << s;
}

TEST(GpuStats, CountersAfterKnownCalls) {
  Ctx ctx(gpu_create(nullptr));
  auto v = random_rows(50, 4, 14);
  auto q = random_rows(3, 4, 15);
  auto p = params(2);
  std::vector<size_t> idx(6);
  std::vector<float> dist(6), mat(150);
  ASSERT_EQ(gpu_knn_search(ctx.get(), q.data(), 3, v.data(), 50, 4, &p, idx.data(), dist.data()),
            0);
  QZ_GPUStats s;
  ASSERT_EQ(gpu_get_stats(ctx.get(), &s), 0);
  EXPECT_EQ(s.total_searches, 3u);
  EXPECT_EQ(s.total_vectors_processed, 150u);
  EXPECT_EQ(s.total_distance_computations, 0u);
  EXPECT_EQ(s.avg_search_time_ms, 0.0);
  EXPECT_EQ(s.total_gpu_time_ms, 0.0);
  EXPECT_EQ(s.peak_memory_usage, 0u);
  ASSERT_EQ(
      gpu_compute_distances(ctx.get(), q.data(), 3, v.data(), 50, 4, QZ_GPU_COSINE, mat.data()), 0);
  ASSERT_EQ(gpu_get_stats(ctx.get(), &s), 0);
  EXPECT_EQ(s.total_distance_computations, 150u);
  ASSERT_EQ(gpu_reset_stats(ctx.get()), 0);
  ASSERT_EQ(gpu_get_stats(ctx.get(), &s), 0);
  EXPECT_EQ(s.total_searches, 0u);
  EXPECT_EQ(s.total_distance_computations, 0u);
  EXPECT_EQ(gpu_reset_stats(nullptr), -1);
  EXPECT_EQ(gpu_get_stats(nullptr, &s), -1);
  EXPECT_EQ(gpu_get_stats(ctx.get(), nullptr), -1);
}

}  // namespace

}  // namespace gpu_test
