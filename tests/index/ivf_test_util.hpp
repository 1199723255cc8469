// Shared fixtures of the IVF tests: seeded clustered data, vectors with metadata, a brute-force
// reference, section bytes through a temporary stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "schema/vector.h"
#include "search/distance.h"

namespace ivftest {

// count x dim floats drawn around `clusters` random centres (Gaussian mixture), seeded.
inline std::vector<float> clustered(size_t count, size_t dim, size_t clusters, uint32_t seed,
                                    float spread = 0.15f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = n01(rng);
  std::vector<float> out(count * dim);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  for (size_t i = 0; i < count; ++i) {
    size_t c = pick(rng);
    for (size_t d = 0; d < dim; ++d) out[i * dim + d] = centres[c * dim + d] + spread * n01(rng);
  }
  return out;
}

inline QZ_Vector* vec(const float* data, size_t dim,
                      std::vector<std::pair<const char*, const char*>> pairs = {}) {
  QZ_Vector* v = vector_create_from_data(dim, data);
  for (auto& [k, val] : pairs) vector_set_metadata(v, k, val);
  return v;
}

struct Hit {
  size_t id;
  float dist;
};

// Brute-force k nearest of rows [0, n) by distance(), ties by lower id, dropping negative scores
// except under dot product.
inline std::vector<Hit> brute_knn(const std::vector<float>& rows, size_t dim, const float* q,
                                  size_t k, QZ_DistanceType type,
                                  const std::vector<bool>* skip = nullptr) {
  QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
  std::vector<Hit> all;
  for (size_t i = 0; i < rows.size() / dim; ++i) {
    if (skip && (*skip)[i]) continue;
    QZ_Vector rv{dim, const_cast<float*>(rows.data() + i * dim), nullptr};
    float d = distance(&qv, &rv, type);
    if (d < 0 && type != QZ_DISTANCE_DOT_PRODUCT) continue;
    all.push_back({i, d});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Hit& a, const Hit& b) { return a.dist < b.dist; });
  if (all.size() > k) all.resize(k);
  return all;
}

// Section bytes written by `save` into a temporary stream.
template <class Save>
std::vector<unsigned char> section_bytes(Save&& save) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(save(f), 0);
  long n = std::ftell(f);
  std::vector<unsigned char> out(static_cast<size_t>(n));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

// A stream holding `bytes` positioned at its start (caller closes).
inline FILE* stream_of(const std::vector<unsigned char>& bytes, size_t len) {
  FILE* f = std::tmpfile();
  if (len) std::fwrite(bytes.data(), 1, len, f);
  std::rewind(f);
  return f;
}

inline uint32_t rd_u32(const std::vector<unsigned char>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline float rd_f32(const std::vector<unsigned char>& b, size_t off) {
  float v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline void wr_u32(std::vector<unsigned char>& b, size_t off, uint32_t v) {
  std::memcpy(b.data() + off, &v, 4);
}

// Releases hit vectors on scope exit.
struct Results {
  explicit Results(size_t n) : r(n) {}
  ~Results() { qz_search_results_free(r.data(), r.size()); }
  QZ_SearchResult* data() { return r.data(); }
  QZ_SearchResult& operator[](size_t i) { return r[i]; }
  void clear() {
    qz_search_results_free(r.data(), r.size());
    for (auto& x : r) x = {};
  }
  std::vector<QZ_SearchResult> r;
};

// The calls of one IVF kind that expect_ids_run_out drives.
template <class I>
struct IvfCalls {
  int (*insert)(I*, QZ_Vector*);
  size_t (*count)(const I*);
  int (*search)(const I*, const QZ_Vector*, size_t, QZ_SearchResult*, QZ_DistanceType, const char*,
                const char*);
  int (*save)(const I*, FILE*, uint32_t);
  int (*load)(void**, FILE*, size_t, uint32_t);
  void (*destroy)(I*);
};

// `trained` holds entries of dimension `dim` and probes every list; its section keeps the next id
// at byte `next_at`. Patched to a next id of 2^32-2 or 2^32-1, inserts hand out only ids below
// 2^32-1 (the largest next id a section can state) and then refuse, leaving the vector the
// caller's, and the index still saves and loads whole.
template <class I>
void expect_ids_run_out(const IvfCalls<I>& k, const I* trained, size_t dim, size_t next_at) {
  using Ptr = std::unique_ptr<I, void (*)(I*)>;
  auto load = [&](const std::vector<unsigned char>& b) {
    FILE* f = stream_of(b, b.size());
    void* out = nullptr;
    const int rc = k.load(&out, f, dim, 4);
    std::fclose(f);
    return Ptr(rc == 0 ? static_cast<I*>(out) : nullptr, k.destroy);
  };
  auto save = [&](const I* idx) {
    return section_bytes([&](FILE* f) { return k.save(idx, f, 4); });
  };
  const std::vector<unsigned char> good = save(trained);
  const size_t held = k.count(trained);
  ASSERT_EQ(rd_u32(good, next_at), held);  // the fixture's next id, where the test looks for it
  constexpr uint32_t kMax = UINT32_MAX;
  const struct {
    uint32_t next;
    std::vector<int> rcs;  // three inserts in a row
  } cases[] = {{kMax - 1, {0, -1, -1}}, {kMax, {-1, -1, -1}}};
  const std::vector<float> far(dim, 100.0f), origin(dim, 0.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    std::vector<unsigned char> b = good;
    wr_u32(b, next_at, c.next);
    Ptr idx = load(b);
    ASSERT_TRUE(idx);
    std::vector<int> rcs;
    for (int i = 0; i < 3; ++i) {
      QZ_Vector* v = vec(far.data(), dim, {{"new", "1"}});
      const int rc = k.insert(idx.get(), v);
      if (rc != 0) vector_destroy(v);  // refused: still the caller's
      rcs.push_back(rc);
    }
    EXPECT_EQ(rcs, c.rcs);
    const size_t added = static_cast<size_t>(std::count(rcs.begin(), rcs.end(), 0));
    EXPECT_EQ(k.count(idx.get()), held + added);
    if (added != 0) {
      QZ_Vector q{dim, const_cast<float*>(origin.data()), nullptr};
      Results r(2);
      ASSERT_EQ(k.search(idx.get(), &q, 2, r.data(), QZ_DISTANCE_EUCLIDEAN, "new", "1"), 1);
      EXPECT_EQ(r[0].id, kMax - 1);
    }
    const std::vector<unsigned char> saved = save(idx.get());
    EXPECT_EQ(rd_u32(saved, next_at), kMax);
    Ptr back = load(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(k.count(back.get()), held + added);
    QZ_Vector* v = vec(far.data(), dim);
    const int rc = k.insert(back.get(), v);
    EXPECT_EQ(rc, -1);
    if (rc != 0) vector_destroy(v);
  }
}

}  // namespace ivftest
