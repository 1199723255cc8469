// Near-duplicate index: hyperplanes from the seed, buckets, the epsilon boundary, insert and
// check, scan pairs, clear, and the configuration's defaults and limits.
#include "specialized/dedup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/random_rows.hpp"
#include "specialized/dedup.hpp"

namespace dedup_test {

namespace {

using qz_test::gaussian_row;

struct Del {
  void operator()(QZ_DedupIndex* d) const { dedup_destroy(d); }
};
using Index = std::unique_ptr<QZ_DedupIndex, Del>;

Index make(size_t dim, float eps = 0, uint64_t tables = 0, uint64_t bits = 0, uint64_t seed = 0) {
  QZ_DedupConfig c{eps, tables, bits, seed};
  return Index(dedup_create(dim, &c));
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Hyperplane components written out from the generator's description.
std::vector<float> reference_planes(uint64_t seed, size_t count) {
  uint64_t s = seed;
  auto step = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(s) * 5.42101086242752217e-20f;  // 2^-64
  };
  std::vector<float> out;
  for (size_t i = 0; i < count; ++i) {
    const float u1 = step(), u2 = step();
    out.push_back(sqrtf(-2.0f * logf(u1 < 1e-9f ? 1e-9f : u1)) *
                  cosf(2.0f * 3.14159265358979f * u2));
  }
  return out;
}

TEST(Dedup, HyperplanesFollowTheSeed) {
  Index d = make(5, 0, 3, 4, 12345);
  ASSERT_NE(d, nullptr);
  const std::vector<float> ref = reference_planes(12345, 3 * 4 * 5);
  ASSERT_EQ(d->hyperplanes.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_EQ(bits(d->hyperplanes[i]), bits(ref[i])) << i;
  // Seed 0 means 42.
  Index d42 = make(5, 0, 3, 4, 0);
  const std::vector<float> ref42 = reference_planes(42, 60);
  for (size_t i = 0; i < ref42.size(); ++i)
    ASSERT_EQ(bits(d42->hyperplanes[i]), bits(ref42[i])) << i;
  // Box-Muller of uniform pairs: mean near 0, variance near 1.
  const std::vector<float> many = reference_planes(42, 20000);
  double sum = 0, sq = 0;
  for (float v : many) {
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  EXPECT_NEAR(sum / 20000, 0.0, 0.05);
  EXPECT_NEAR(sq / 20000, 1.0, 0.05);
}

// Bit j of a bucket is the sign of the dot product with plane (t, j): the bucket of a vector
// computed here from the planes matches where the index linked it.
TEST(Dedup, BucketsFromThePlanesAndTheSeed) {
  std::mt19937 rng(3);
  Index d = make(16, 1e-5f, 4, 6, 5);
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 50; ++i) {
    vs.push_back(gaussian_row(rng, 16));
    ASSERT_EQ(dedup_insert(d.get(), vs.back().data(), 16), 0);
  }
  for (size_t i = 0; i < vs.size(); ++i) {
    for (size_t t = 0; t < 4; ++t) {
      uint32_t b = 0;
      for (size_t j = 0; j < 6; ++j) {
        double dot = 0;
        for (size_t x = 0; x < 16; ++x)
          dot += static_cast<double>(vs[i][x]) * d->hyperplanes[(t * 6 + j) * 16 + x];
        if (dot >= 0) b |= 1u << j;
      }
      EXPECT_EQ(d->bucket_of[i * 4 + t], b) << i << " " << t;
    }
  }
  // The same seed and configuration give the same buckets; another seed other ones.
  Index same = make(16, 1e-5f, 4, 6, 5), other = make(16, 1e-5f, 4, 6, 6);
  for (auto& v : vs) {
    dedup_insert(same.get(), v.data(), 16);
    dedup_insert(other.get(), v.data(), 16);
  }
  EXPECT_EQ(same->bucket_of, d->bucket_of);
  EXPECT_NE(other->bucket_of, d->bucket_of);
}

TEST(Dedup, EpsilonBoundaryInsertAndCheck) {
  const float base[4] = {1, 2, 3, 4};
  // Distance 2e-5: no duplicate at the default 1e-5, a duplicate at 1e-4.
  const float near[4] = {1, 2, 3, 4.00002f};
  Index d = make(4);
  EXPECT_EQ(dedup_check(d.get(), base, 4), -1);  // empty
  EXPECT_EQ(dedup_insert(d.get(), base, 4), 0);
  EXPECT_EQ(dedup_insert(d.get(), base, 4), 1);
  EXPECT_EQ(dedup_count(d.get()), 1u);
  EXPECT_EQ(dedup_check(d.get(), base, 4), 0);
  EXPECT_EQ(dedup_check(d.get(), near, 4), -1);
  EXPECT_EQ(dedup_insert(d.get(), near, 4), 0);
  EXPECT_EQ(dedup_count(d.get()), 2u);
  EXPECT_EQ(dedup_check(d.get(), near, 4), 1);
  Index wide = make(4, 1e-4f);
  ASSERT_EQ(dedup_insert(wide.get(), base, 4), 0);
  EXPECT_EQ(dedup_check(wide.get(), near, 4), 0);
  EXPECT_EQ(dedup_insert(wide.get(), near, 4), 1);
  EXPECT_EQ(dedup_count(wide.get()), 1u);

  // Exactly epsilon away is a duplicate; a hair further is not (0.5 and 0.25 are exact). The
  // vectors are parallel to (1, 2, 3, 4) shifted along one axis, so check the bucket too.
  Index e = make(4, 0.5f, 1, 1);
  ASSERT_EQ(dedup_insert(e.get(), base, 4), 0);
  const float at[4] = {1, 2, 3, 4.5f}, past[4] = {1, 2, 3, std::nextafter(4.5f, 5.0f)};
  std::vector<uint32_t> b_at(1), b_base(1), b_past(1);
  e->hash(at, b_at.data());
  e->hash(base, b_base.data());
  e->hash(past, b_past.data());
  ASSERT_EQ(b_at, b_base);
  ASSERT_EQ(b_past, b_base);
  EXPECT_EQ(dedup_check(e.get(), at, 4), 0);
  EXPECT_EQ(dedup_check(e.get(), past, 4), -1);

  // Arguments.
  EXPECT_EQ(dedup_check(nullptr, base, 4), -1);
  EXPECT_EQ(dedup_check(d.get(), nullptr, 4), -1);
  EXPECT_EQ(dedup_check(d.get(), base, 3), -1);
  EXPECT_EQ(dedup_insert(nullptr, base, 4), -1);
  EXPECT_EQ(dedup_insert(d.get(), nullptr, 4), -1);
  EXPECT_EQ(dedup_insert(d.get(), base, 5), -1);
  EXPECT_EQ(dedup_count(nullptr), 0u);
  EXPECT_EQ(dedup_create(0, nullptr), nullptr);
  dedup_clear(nullptr);
  dedup_destroy(nullptr);
}

// The first stored vector found wins: table by table, each bucket newest first.
TEST(Dedup, CheckAnswersTheNewestInTheFirstTable) {
  Index d = make(2, 10.0f, 2, 3, 1);
  // Stored without the duplicate check, so several lie within epsilon of each other.
  const float rows[4][2] = {{1, 1}, {1.1f, 1}, {1, 1.1f}, {1.2f, 1.2f}};
  for (auto& r : rows) d->add(r);
  const float q[2] = {1.05f, 1.05f};
  std::vector<uint32_t> qb(2);
  d->hash(q, qb.data());
  int expect = -1;
  for (size_t t = 0; t < 2 && expect < 0; ++t) {
    for (int i = 3; i >= 0; --i) {
      if (d->bucket_of[static_cast<size_t>(i) * 2 + t] == qb[t]) {
        expect = i;
        break;
      }
    }
  }
  ASSERT_GE(expect, 0);
  EXPECT_EQ(dedup_check(d.get(), q, 2), expect);
}

TEST(Dedup, ConfigurationDefaultsAndLimits) {
  Index a(dedup_create(8, nullptr)), b = make(8), big = make(8, -1.0f, 0, 30, 0);
  for (QZ_DedupIndex* d : {a.get(), b.get()}) {
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->epsilon, 1e-5f);
    EXPECT_EQ(d->num_tables, 8u);
    EXPECT_EQ(d->hash_bits, 12u);
    EXPECT_EQ(d->seed, 42u);
    EXPECT_EQ(d->hyperplanes.size(), 8u * 12 * 8);
  }
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->hash_bits, 24u);  // hash_bits above 24 taken as 24
  EXPECT_EQ(big->buckets, size_t{1} << 24);
  EXPECT_EQ(big->epsilon, 1e-5f);
  Index nan_eps = make(8, NAN, 1, 1);
  EXPECT_EQ(nan_eps->epsilon, 1e-5f);
  // The same hyperplanes at 30 as at 24 bits, so the same buckets.
  Index b24 = make(8, 0, 2, 24, 9), b30 = make(8, 0, 2, 30, 9);
  EXPECT_EQ(b24->hyperplanes, b30->hyperplanes);

  // Sizes that cannot be held give null rather than a wrapped allocation.
  EXPECT_EQ(make(8, 0, uint64_t{1} << 62, 12), nullptr);
  EXPECT_EQ(make(SIZE_MAX / 4, 0, 8, 12), nullptr);
  EXPECT_EQ(make(1, 0, uint64_t{1} << 40, 24), nullptr);  // the tables overflow
}

TEST(Dedup, ScanPairsAndMaxResults) {
  // Stored without the check: 0 and 1 are 0.5 apart, 3 is 0.5 from 1 and 1.0 from 0, 2 far off.
  // One table of one bit over vectors on one ray from the origin puts 0, 1 and 3 in one bucket.
  Index d = make(3, 1.0f, 1, 1);
  std::vector<QZ_DedupResult> r(8);
  EXPECT_EQ(dedup_scan(d.get(), r.data(), r.size()), 0);
  const float v0[3] = {3, 0, 0}, v1[3] = {3.5f, 0, 0}, v2[3] = {-40, 0, 0}, v3[3] = {4, 0, 0};
  d->add(v0);
  EXPECT_EQ(dedup_scan(d.get(), r.data(), r.size()), 0);  // one vector
  d->add(v1);
  d->add(v2);
  d->add(v3);
  ASSERT_EQ(d->bucket_of[0], d->bucket_of[1]);
  ASSERT_EQ(d->bucket_of[0], d->bucket_of[3]);
  ASSERT_NE(d->bucket_of[0], d->bucket_of[2]);
  const int n = dedup_scan(d.get(), r.data(), r.size());
  ASSERT_EQ(n, 3);
  // For i = 0: its bucket newest first, 3 then 1; then i = 1: 3.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 3}, {0, 1}, {1, 3}};
  const float dist[3] = {1.0f, 0.5f, 0.5f};
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(r[i].original_index, want[i].first) << i;
    EXPECT_EQ(r[i].duplicate_index, want[i].second) << i;
    EXPECT_FLOAT_EQ(r[i].distance, dist[i]) << i;
  }
  EXPECT_EQ(dedup_scan(d.get(), r.data(), 1), 1);
  EXPECT_EQ(r[0].duplicate_index, 3u);
  EXPECT_EQ(dedup_scan(d.get(), r.data(), 2), 2);
  EXPECT_EQ(dedup_scan(d.get(), r.data(), 0), -1);
  EXPECT_EQ(dedup_scan(d.get(), nullptr, 4), -1);
  EXPECT_EQ(dedup_scan(nullptr, r.data(), 4), -1);

  // A pair in two tables is reported once.
  Index two = make(3, 1.0f, 2, 1);
  two->add(v0);
  two->add(v1);
  EXPECT_EQ(dedup_scan(two.get(), r.data(), r.size()), 1);

  // Through inserts alone nothing pairs: insert refuses exactly the vectors a scan would pair.
  Index ins = make(3, 1.0f, 1, 1);
  EXPECT_EQ(dedup_insert(ins.get(), v0, 3), 0);
  EXPECT_EQ(dedup_insert(ins.get(), v1, 3), 1);
  EXPECT_EQ(dedup_scan(ins.get(), r.data(), r.size()), 0);
}

TEST(Dedup, ClearKeepsTheHyperplanes) {
  std::mt19937 rng(4);
  Index d = make(8, 0.1f, 4, 8, 77);
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 600; ++i) {  // past the first storage block of 256
    vs.push_back(gaussian_row(rng, 8));
    ASSERT_EQ(dedup_insert(d.get(), vs.back().data(), 8), 0);
  }
  const std::vector<float> planes = d->hyperplanes;
  const std::vector<uint32_t> buckets = d->bucket_of;
  EXPECT_EQ(dedup_check(d.get(), vs[599].data(), 8), 599);
  dedup_clear(d.get());
  EXPECT_EQ(dedup_count(d.get()), 0u);
  EXPECT_EQ(dedup_check(d.get(), vs[0].data(), 8), -1);
  EXPECT_EQ(d->hyperplanes, planes);
  for (auto& v : vs) ASSERT_EQ(dedup_insert(d.get(), v.data(), 8), 0);
  EXPECT_EQ(d->bucket_of, buckets);
  for (size_t i = 0; i < vs.size(); i += 37)
    EXPECT_EQ(dedup_check(d.get(), vs[i].data(), 8), static_cast<int>(i));
}

}  // namespace

}  // namespace dedup_test
