// This library's full-precision HNSW (qz_hnsw_*) as the common reference of the graph-index
// benchmarks: built single-threaded over a bench_data.hpp set, searched at a given ef.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "schema/vector.h"

namespace qzbench {

class OurHnsw {
 public:
  // M 16, efConstruction 200, no binary quantization, Euclidean.
  explicit OurHnsw(const DataSet& d, size_t M = 16, size_t ef_construction = 200) : d_(d) {
    QZ_HNSWConfig cfg{};
    cfg.M = M;
    cfg.efConstruction = ef_construction;
    cfg.use_binary_quant = 0;
    cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
    // QZ_BENCH_CACHE=<path>: the graph is loaded from <path>.qz when that file exists (no build
    // time then), else built and saved there; for timing search changes without a rebuild.
    const char* cache = std::getenv("QZ_BENCH_CACHE");
    const std::string file = cache ? std::string(cache) + ".qz" : std::string();
    if (cache) {
      if (FILE* f = std::fopen(file.c_str(), "rb")) {
        const int rc = qz_hnsw_load(&h_, f, d.dim, 4);
        std::fclose(f);
        if (rc != 0) std::abort();
        return;
      }
    }
    const size_t rss0 = rss_bytes();
    const double t0 = bench_clock();
    h_ = qz_hnsw_create(d.dim, &cfg, nullptr);
    if (!h_ || qz_hnsw_reserve(h_, d.n) != 0) std::abort();
    for (size_t i = 0; i < d.n; ++i)
      if (qz_hnsw_insert_raw(h_, d.row(i), d.dim) != 0) std::abort();
    build_s_ = bench_clock() - t0;
    rss_per_vec_ = double(rss_bytes() - rss0) / double(d.n);
    if (cache) {
      FILE* f = std::fopen(file.c_str(), "wb");
      if (!f || qz_hnsw_save(h_, f, 4) != 0) std::abort();
      std::fclose(f);
    }
  }
  ~OurHnsw() { qz_hnsw_destroy(h_); }
  OurHnsw(const OurHnsw&) = delete;
  OurHnsw& operator=(const OurHnsw&) = delete;

  double build_seconds() const { return build_s_; }
  double rss_per_vector() const { return rss_per_vec_; }

  // Allocated bytes per vector: the graph's tables plus the row store (floats, list head and
  // deleted flag per row).
  double bytes_per_vector() const {
    const auto* ix = qz::hnsw::from_handle(h_);
    const QZ_SoAStorage* st = ix->storage();
    const size_t store =
        st->capacity * (st->dimension * sizeof(float) + sizeof(QZ_Metadata*) + sizeof(int));
    return double(ix->graph_bytes() + store) / double(d_.n);
  }

  // The k nearest rows of query q at this ef; row numbers to ids, returns how many. Hits come
  // with copies of their rows (the C interface's contract), released here.
  size_t search(size_t q, size_t ef, size_t* ids) const {
    QZ_SearchResult res[64];
    const size_t k = d_.k < 64 ? d_.k : 64;
    QZ_Vector v{d_.dim, const_cast<float*>(d_.query(q)), nullptr};
    int got = qz::hnsw::search_with_ef(h_, &v, k, res, QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr, ef);
    if (got <= 0) return 0;
    for (int i = 0; i < got; ++i) ids[i] = res[i].id;
    qz_search_results_free(res, size_t(got));
    return size_t(got);
  }

  Point measure(size_t ef) const {
    return qzbench::measure(d_, ef,
                            [this](size_t q, size_t e, size_t* ids) { return search(q, e, ids); });
  }

 private:
  const DataSet& d_;
  void* h_ = nullptr;
  double build_s_ = 0;
  double rss_per_vec_ = 0;
};

}  // namespace qzbench
