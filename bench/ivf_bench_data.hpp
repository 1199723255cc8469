// The seeded clustered data set and the measuring loop shared by the IVF benchmarks: a Gaussian
// mixture around 100 centres, exact neighbours by brute force, recall@k and single-thread QPS.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "math/kernels.hpp"

namespace ivfbench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline std::vector<float> mixture(size_t n, size_t dim, const std::vector<float>& centres,
                                  size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    size_t c = pick(rng);
    for (size_t d = 0; d < dim; ++d) out[i * dim + d] = centres[c * dim + d] + 0.35f * n01(rng);
  }
  return out;
}

inline std::vector<std::vector<size_t>> ground_truth(const std::vector<float>& base,
                                                     const std::vector<float>& q, size_t dim,
                                                     size_t k) {
  const size_t n = base.size() / dim, nq = q.size() / dim;
  std::vector<std::vector<size_t>> gt(nq);
  std::vector<std::pair<float, size_t>> all(n);
  for (size_t i = 0; i < nq; ++i) {
    for (size_t j = 0; j < n; ++j)
      all[j] = {qz::kernels::l2_squared(q.data() + i * dim, base.data() + j * dim, dim), j};
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end());
    for (size_t t = 0; t < k; ++t) gt[i].push_back(all[t].second);
  }
  return gt;
}

inline double recall(const std::vector<size_t>& got, const std::vector<size_t>& truth) {
  size_t hit = 0;
  for (size_t id : got)
    if (std::find(truth.begin(), truth.end(), id) != truth.end()) ++hit;
  return static_cast<double>(hit) / static_cast<double>(truth.size());
}

struct Row {
  double recall = 0, qps = 0;
};

// Runs every query once for recall, then repeats the query set until 0.3 s have passed for QPS.
template <class Search>
Row measure(size_t nq, const std::vector<std::vector<size_t>>& gt, Search&& search) {
  Row r;
  std::vector<size_t> ids;
  for (size_t i = 0; i < nq; ++i) {
    search(i, ids);
    r.recall += recall(ids, gt[i]);
  }
  r.recall /= static_cast<double>(nq);
  size_t done = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < 0.3)
    for (size_t i = 0; i < nq; ++i, ++done) search(i, ids);
  r.qps = static_cast<double>(done) / seconds_since(t0);
  return r;
}

// The data set every IVF benchmark uses: centres from seed 42, base from seed 1, queries from 2.
struct DataSet {
  std::vector<float> base, queries;
  std::vector<std::vector<size_t>> gt;
};
inline DataSet make_data(size_t n, size_t dim, size_t nq, size_t k, size_t clusters = 100) {
  std::mt19937 rng(42);
  std::normal_distribution<float> n01(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = n01(rng);
  DataSet d;
  d.base = mixture(n, dim, centres, clusters, 1);
  d.queries = mixture(nq, dim, centres, clusters, 2);
  d.gt = ground_truth(d.base, d.queries, dim, k);
  return d;
}

}  // namespace ivfbench
