// Filtered k-nearest searches as a host runs them, beside FAISS (when Debian's libfaiss-dev is
// installed): every row carries one metadata pair "tag" whose values split the rows so that a
// filter on one value matches 50%, 10%, 1% or 0.1% of them, and each search asks for the 10
// nearest rows holding that value.
//
//   HNSW  db_search_filtered ("tag", value) and db_search_with_filter_expr ("tag == 'value'") on
//         an HNSW database (M 16, efConstruction 200) beside FAISS's IndexHNSWFlat (the same M
//         and efConstruction) searched with SearchParametersHNSW and an IDSelectorBitmap, at each
//         efSearch, and where FAISS's recall there is below ours, again beside FAISS at the
//         efSearch (doubled up to 4096) that brings its recall up to ours; and the same database
//         built with use_acorn beside the plain filtered search, with a twin of the plain
//         database (built the same way, beside it) as the control: the two search the same
//         graph by the same code, so their ratio is the spread that placement in memory alone
//         gives, against which the ACORN row reads
//   flat  db_search_filtered on a flat database beside FAISS's IndexFlatL2 with an
//         IDSelectorBitmap, and beside a plain AVX2 scan of only the matching rows
//
// Shapes: "clustered", the seeded 128-d Gaussian mixture of bench_data.hpp (100000 rows);
// "digits", a synthetic 784-d set of blurred stroke images in [0, 1] (10000 rows), so that a
// 784-d shape runs without any file; "mnist", the 784-float rows of the file QZ_BENCH_MNIST
// names (all but the last `queries` images are rows), skipped without it.
//
// Both libraries run on one thread (omp_set_num_threads(1) for FAISS; set OPENBLAS_NUM_THREADS=1
// as well, which the flat search of one query at a time does not reach anyway). Per case the
// libraries take turns by whole passes over the queries, the first one changing from round to
// round; a round gives the ratio of the two pass times and the table shows the median over the
// rounds (qps ours / peer), the median rates, and, from one untimed pass each, hits per query and
// recall@10 against the exact filtered top 10 computed here by brute force.
//
//   filtered_bench [shapes=clustered,digits,mnist] [n=100000] [queries=200]
//   QZ_BENCH_ROUNDS=5          rounds per case
//   QZ_BENCH_EFS=40,160        efSearch values
//   QZ_BENCH_KINDS=hnsw,flat   which index kinds
//   QZ_BENCH_SHARES=50%,0.1%   which shares of matching rows (all four by default)
// n sets the rows of "clustered" (and a tenth of it those of "digits"); a larger run is e.g.
// `filtered_bench clustered 1000000 1000`.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"
#include "side_by_side.hpp"
#include "storage/database.h"
#include "storage/database.hpp"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/impl/HNSW.h>
#include <faiss/impl/IDSelector.h>
#include <omp.h>
#endif

namespace {

using qzbench::list_env;

constexpr size_t kK = 10;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;

bool listed(const std::string& list, const char* name) {
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    if (list.compare(start, comma - start, name) == 0) return true;
    start = comma + 1;
  }
  return false;
}

// ---- shapes and tags ----

struct Shape {
  std::string name;
  size_t n = 0, dim = 0, nq = 0;
  std::vector<float> rows, queries;
  const float* row(size_t i) const { return &rows[i * dim]; }
  const float* query(size_t q) const { return &queries[q * dim]; }
};

Shape clustered_shape(size_t n, size_t nq) {
  qzbench::Sizes s;
  s.n = n;
  s.queries = nq;
  s.dim = 128;
  // The mixture and its seeds as every graph bench has them; its own truth is not needed.
  std::mt19937 rng(2024);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(s.clusters * s.dim);
  for (float& x : centres) x = nd(rng);
  Shape sh;
  sh.name = "clustered";
  sh.n = n;
  sh.dim = s.dim;
  sh.nq = nq;
  sh.rows = qzbench::detail::mixture(n, s.dim, s.clusters, s.spread, 1, centres);
  sh.queries = qzbench::detail::mixture(nq, s.dim, s.clusters, s.spread, 2, centres);
  return sh;
}

// 28 x 28 images in [0, 1]: ten prototypes of a few thick strokes, each image one prototype
// shifted by up to two pixels with its ink scaled and speckled.
Shape digits_shape(size_t n, size_t nq) {
  constexpr size_t kSide = 28, kDim = kSide * kSide, kProtos = 10;
  std::mt19937 rng(784);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> protos(kProtos * kDim, 0.0f);
  for (size_t p = 0; p < kProtos; ++p) {
    for (int stroke = 0; stroke < 3; ++stroke) {
      const float x0 = 6 + 16 * u(rng), y0 = 6 + 16 * u(rng);
      const float x1 = 6 + 16 * u(rng), y1 = 6 + 16 * u(rng);
      for (int t = 0; t <= 40; ++t) {
        const float x = x0 + (x1 - x0) * float(t) / 40, y = y0 + (y1 - y0) * float(t) / 40;
        for (size_t r = 0; r < kSide; ++r)
          for (size_t c = 0; c < kSide; ++c) {
            const float dx = float(c) - x, dy = float(r) - y;
            const float ink = std::exp(-(dx * dx + dy * dy) / 2.0f);
            float& px = protos[p * kDim + r * kSide + c];
            px = std::max(px, ink);
          }
      }
    }
  }
  auto draw = [&](size_t count, uint32_t seed) {
    std::mt19937 r(seed);
    std::uniform_int_distribution<size_t> pick(0, kProtos - 1);
    std::uniform_int_distribution<int> shift(-2, 2);
    std::uniform_real_distribution<float> scale(0.7f, 1.0f), speck(0.0f, 1.0f);
    std::vector<float> v(count * kDim);
    for (size_t i = 0; i < count; ++i) {
      const float* p = &protos[pick(r) * kDim];
      const int sx = shift(r), sy = shift(r);
      const float s = scale(r);
      for (int y = 0; y < int(kSide); ++y)
        for (int x = 0; x < int(kSide); ++x) {
          const int px = x - sx, py = y - sy;
          float ink = px >= 0 && py >= 0 && px < int(kSide) && py < int(kSide)
                          ? s * p[size_t(py) * kSide + size_t(px)]
                          : 0.0f;
          if (speck(r) < 0.03f) ink = std::min(1.0f, ink + 0.5f);
          v[i * kDim + size_t(y) * kSide + size_t(x)] = ink;
        }
    }
    return v;
  };
  Shape sh;
  sh.name = "digits";
  sh.n = n;
  sh.dim = kDim;
  sh.nq = nq;
  sh.rows = draw(n, 785);
  sh.queries = draw(nq, 786);
  return sh;
}

bool mnist_shape(size_t nq, Shape* out) {
  const char* path = std::getenv("QZ_BENCH_MNIST");
  if (!path || !*path) return false;
  constexpr size_t kDim = 784;
  const std::vector<float> all = qzbench::read_float_rows(path, kDim);
  const size_t total = all.size() / kDim;
  if (total <= nq + 1000) return false;
  out->name = "mnist";
  out->n = total - nq;
  out->dim = kDim;
  out->nq = nq;
  out->rows.assign(all.begin(), all.begin() + std::ptrdiff_t(out->n * kDim));
  out->queries.assign(all.begin() + std::ptrdiff_t(out->n * kDim), all.end());
  return true;
}

// The tag values and the share of rows each one is drawn for; the remaining rows get "rest".
struct Selectivity {
  const char* label;
  const char* value;
  double share;
};
constexpr Selectivity kSelectivities[] = {
    {"50%", "s50", 0.5}, {"10%", "s10", 0.1}, {"1%", "s1", 0.01}, {"0.1%", "s01", 0.001}};

std::vector<const char*> draw_tags(size_t n) {
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<const char*> tags(n);
  for (size_t i = 0; i < n; ++i) {
    double x = u(rng);
    tags[i] = "rest";
    for (const Selectivity& s : kSelectivities) {
      if (x < s.share) {
        tags[i] = s.value;
        break;
      }
      x -= s.share;
    }
  }
  return tags;
}

// One selectivity of one shape: its matching rows, FAISS's bitmap of them and the exact filtered
// top k of every query.
struct Case {
  const Selectivity* sel = nullptr;
  std::vector<size_t> matches;
  std::vector<uint8_t> bitmap;
  std::vector<std::vector<size_t>> truth;  // per query, nearest first, min(k, matches) rows
};

Case make_case(const Shape& sh, const std::vector<const char*>& tags, const Selectivity& sel) {
  Case c;
  c.sel = &sel;
  c.bitmap.assign((sh.n + 7) / 8, 0);
  for (size_t i = 0; i < sh.n; ++i)
    if (std::strcmp(tags[i], sel.value) == 0) {
      c.matches.push_back(i);
      c.bitmap[i / 8] = uint8_t(c.bitmap[i / 8] | (1u << (i % 8)));
    }
  c.truth.resize(sh.nq);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, size_t>> all(c.matches.size());
      for (size_t q = t; q < sh.nq; q += threads) {
        for (size_t j = 0; j < c.matches.size(); ++j)
          all[j] = {qz::kernels::l2_squared(sh.query(q), sh.row(c.matches[j]), sh.dim),
                    c.matches[j]};
        const size_t m = std::min(kK, all.size());
        std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(m), all.end());
        for (size_t j = 0; j < m; ++j) c.truth[q].push_back(all[j].second);
      }
    });
  for (auto& th : pool) th.join();
  return c;
}

// ---- searches: each writes up to k row numbers for query q and returns how many ----

using Search = std::function<size_t(size_t q, size_t* ids)>;

// A host's database handle, built through the C interface.
struct OurDb {
  QZ_Database* db = nullptr;
  ~OurDb() { db_close(db); }
  // efSearch of the HNSW index, as a host gets by opening with it in the config.
  void set_ef(size_t ef) const { static_cast<qz::hnsw::Index*>(db->index)->set_ef_search(ef); }
};

void build_ours(OurDb* out, const Shape& sh, const std::vector<const char*>& tags,
                QZ_IndexType type, int acorn) {
  QZ_HNSWConfig cfg{};
  cfg.M = kM;
  cfg.efConstruction = kEfConstruction;
  cfg.use_acorn = acorn;
  cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
  out->db = type == QZ_INDEX_TYPE_HNSW
                ? db_open_with_hnsw_config(nullptr, sh.dim, QZ_INDEX_TYPE_HNSW, &cfg)
                : db_open(nullptr, sh.dim, type);
  if (!out->db) std::abort();
  for (size_t i = 0; i < sh.n; ++i)
    if (db_add_vector_with_metadata(out->db, sh.row(i), sh.dim, "tag", tags[i]) != 0) std::abort();
}

Search ours_pair(const QZ_Database* db, const Shape& sh, const Case& c) {
  return [db, &sh, &c](size_t q, size_t* ids) {
    QZ_SearchResult res[kK] = {};
    const int n =
        db_search_filtered(db, sh.query(q), kK, res, QZ_DISTANCE_EUCLIDEAN, "tag", c.sel->value);
    const size_t got = n > 0 ? size_t(n) : 0;
    for (size_t i = 0; i < got; ++i) ids[i] = res[i].id;
    qz_search_results_free(res, got);
    return got;
  };
}

Search ours_expr(const QZ_Database* db, const Shape& sh, const Case& c) {
  const std::string expr = std::string("tag == '") + c.sel->value + "'";
  return [db, &sh, expr](size_t q, size_t* ids) {
    QZ_SearchResult res[kK] = {};
    const int n =
        db_search_with_filter_expr(db, sh.query(q), kK, res, QZ_DISTANCE_EUCLIDEAN, expr.c_str());
    const size_t got = n > 0 ? size_t(n) : 0;
    for (size_t i = 0; i < got; ++i) ids[i] = res[i].id;
    qz_search_results_free(res, got);
    return got;
  };
}

// Squared Euclidean distance, eight lanes at a time with fused multiply-adds.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float l2_avx2(const float* a, const float* b, size_t dim) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 s2 = _mm_add_ps(s, _mm_movehl_ps(s, s));
  float r = _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
  for (; i < dim; ++i) r += (a[i] - b[i]) * (a[i] - b[i]);
  return r;
}
#endif

// The peer a host could write itself: a scan of exactly the matching rows, keeping the k best.
Search scan_matches(const Shape& sh, const Case& c) {
#if defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  const bool avx2 = false;
#endif
  return [&sh, &c, avx2](size_t q, size_t* ids) {
    float best_d[kK];
    size_t best_i[kK];
    size_t held = 0;
    const float* query = sh.query(q);
    for (const size_t r : c.matches) {
#if defined(__x86_64__)
      const float d = avx2 ? l2_avx2(query, sh.row(r), sh.dim)
                           : qz::kernels::l2_squared(query, sh.row(r), sh.dim);
#else
      const float d = qz::kernels::l2_squared(query, sh.row(r), sh.dim);
#endif
      if (held == kK && !(d < best_d[kK - 1])) continue;
      size_t at = held < kK ? held++ : kK - 1;
      while (at > 0 && best_d[at - 1] > d) {
        best_d[at] = best_d[at - 1];
        best_i[at] = best_i[at - 1];
        --at;
      }
      best_d[at] = d;
      best_i[at] = r;
    }
    std::copy_n(best_i, held, ids);
    return held;
  };
}

#ifdef QZ_HAVE_FAISS
using faiss_idx = faiss::Index::idx_t;

// One query through a FAISS index with `params`, which select the case's rows by its bitmap.
template <class Params>
Search faiss_search(const faiss::Index& index, const Shape& sh, const Case& c,
                    std::shared_ptr<Params> params) {
  auto sel = std::make_shared<faiss::IDSelectorBitmap>(c.bitmap.size(), c.bitmap.data());
  params->sel = sel.get();
  return [&index, &sh, sel, params](size_t q, size_t* ids) {
    float d[kK];
    faiss_idx l[kK];
    index.search(1, sh.query(q), faiss_idx(kK), d, l, params.get());
    size_t got = 0;
    for (size_t i = 0; i < kK; ++i)
      if (l[i] >= 0) ids[got++] = size_t(l[i]);
    return got;
  };
}

// This FAISS reads the index's own efSearch rather than the parameters', so each search sets
// both.
Search faiss_hnsw(faiss::IndexHNSWFlat& index, const Shape& sh, const Case& c, size_t ef) {
  auto params = std::make_shared<faiss::SearchParametersHNSW>();
  params->efSearch = int(ef);
  Search s = faiss_search(index, sh, c, params);
  return [&index, ef, s](size_t q, size_t* ids) {
    index.hnsw.efSearch = int(ef);
    return s(q, ids);
  };
}

Search faiss_flat(const faiss::IndexFlatL2& index, const Shape& sh, const Case& c) {
  return faiss_search(index, sh, c, std::make_shared<faiss::SearchParameters>());
}
#endif

// ---- measuring ----

struct Score {
  double hits = 0;    // per query
  double recall = 0;  // found among the exact filtered top k / min(k, matches), over all queries
};

Score score(const Shape& sh, const Case& c, const Search& s) {
  std::vector<size_t> ids(kK);
  size_t returned = 0, found = 0, wanted = 0;
  for (size_t q = 0; q < sh.nq; ++q) {
    const size_t got = s(q, ids.data());
    returned += got;
    const std::vector<size_t>& t = c.truth[q];
    wanted += t.size();
    for (size_t i = 0; i < got; ++i) found += std::count(t.begin(), t.end(), ids[i]) > 0 ? 1 : 0;
  }
  return {double(returned) / double(sh.nq), wanted ? double(found) / double(wanted) : 1.0};
}

struct Pair {
  double ours_qps = 0, peer_qps = 0, ratio = 0;
  Score ours, peer;
};

// One untimed pass each for the scores, then `rounds` rounds of one timed pass each, the first
// library alternating.
Pair compare(const Shape& sh, const Case& c, const Search& ours, const Search& peer, int rounds) {
  Pair p;
  p.ours = score(sh, c, ours);
  p.peer = score(sh, c, peer);
  std::vector<size_t> ids(kK);
  auto pass = [&](const Search& s) {
    return qz_bench::timed([&] {
      for (size_t q = 0; q < sh.nq; ++q) s(q, ids.data());
    });
  };
  std::vector<double> to, tp, ratio;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = pass(ours);
      b = pass(peer);
    } else {
      b = pass(peer);
      a = pass(ours);
    }
    to.push_back(a);
    tp.push_back(b);
    ratio.push_back(b / a);
  }
  p.ours_qps = double(sh.nq) / qz_bench::median(to);
  p.peer_qps = double(sh.nq) / qz_bench::median(tp);
  p.ratio = qz_bench::median(ratio);
  return p;
}

#ifdef QZ_HAVE_FAISS
// FAISS's efSearch for a comparison at equal recall: `ef` doubled until FAISS's recall comes
// within 0.001 of `recall` (untimed passes), at most kMaxPeerEf; 0 when it already is at `ef`
// or `ef` is already that high.
constexpr size_t kMaxPeerEf = 4096;
size_t faiss_ef_for(faiss::IndexHNSWFlat& index, const Shape& sh, const Case& c, size_t ef,
                    double peer_recall, double recall) {
  if (peer_recall + 0.001 >= recall || ef >= kMaxPeerEf) return 0;
  size_t e = ef;
  while (e < kMaxPeerEf) {
    e = std::min(e * 2, kMaxPeerEf);
    if (score(sh, c, faiss_hnsw(index, sh, c, e)).recall + 0.001 >= recall) break;
  }
  return e;
}
#endif

void header() {
  std::printf("%-9s %-5s %4s %-28s %10s %10s %7s %13s %13s\n", "shape", "sel", "ef", "ours vs peer",
              "ours qps", "peer qps", "ratio", "hits/q o/p", "recall o/p");
}

void row(const Shape& sh, const Case& c, const char* ef, const char* what, const Pair& p) {
  char hits[32], recall[32];
  std::snprintf(hits, sizeof hits, "%.2f/%.2f", p.ours.hits, p.peer.hits);
  std::snprintf(recall, sizeof recall, "%.3f/%.3f", p.ours.recall, p.peer.recall);
  std::printf("%-9s %-5s %4s %-28s %10.0f %10.0f %7.2f %13s %13s\n", sh.name.c_str(), c.sel->label,
              ef, what, p.ours_qps, p.peer_qps, p.ratio, hits, recall);
  std::fflush(stdout);
}

void run_shape(const Shape& sh, bool hnsw, bool flat, const std::vector<size_t>& efs, int rounds) {
  const std::vector<const char*> tags = draw_tags(sh.n);
  std::printf("\n%s: %zu rows x %zu, %zu queries, k %zu\n", sh.name.c_str(), sh.n, sh.dim, sh.nq,
              kK);
  // The graphs are built once per shape, side by side on four threads (each build itself on
  // one thread); every timed search afterwards runs on this thread alone.
  OurDb plain, twin, acorn, exact;
#ifdef QZ_HAVE_FAISS
  faiss::IndexHNSWFlat fh(int(sh.dim), int(kM));
  fh.hnsw.efConstruction = int(kEfConstruction);
  faiss::IndexFlatL2 ff(faiss_idx(sh.dim));
#endif
  {
    const double t0 = qzbench::bench_clock();
    std::vector<std::thread> builds;
    if (hnsw) {
      builds.emplace_back([&] { build_ours(&plain, sh, tags, QZ_INDEX_TYPE_HNSW, 0); });
      builds.emplace_back([&] { build_ours(&twin, sh, tags, QZ_INDEX_TYPE_HNSW, 0); });
      builds.emplace_back([&] { build_ours(&acorn, sh, tags, QZ_INDEX_TYPE_HNSW, 1); });
#ifdef QZ_HAVE_FAISS
      builds.emplace_back([&] {
        omp_set_num_threads(1);
        fh.add(faiss_idx(sh.n), sh.rows.data());
      });
#endif
    }
    if (flat) {
      build_ours(&exact, sh, tags, QZ_INDEX_TYPE_FLAT, 0);
#ifdef QZ_HAVE_FAISS
      ff.add(faiss_idx(sh.n), sh.rows.data());
#endif
    }
    for (auto& b : builds) b.join();
    std::printf("built in %.1f s\n", qzbench::bench_clock() - t0);
  }
  std::vector<Case> cases;
  const char* shares = std::getenv("QZ_BENCH_SHARES");
  for (const Selectivity& s : kSelectivities)
    if (!shares || !*shares || listed(shares, s.label)) cases.push_back(make_case(sh, tags, s));
  header();
  for (const Case& c : cases) {
    if (hnsw) {
      for (const size_t ef : efs) {
        const std::string efs_text = std::to_string(ef);
        plain.set_ef(ef);
        twin.set_ef(ef);
        acorn.set_ef(ef);
#ifdef QZ_HAVE_FAISS
        const Pair by_pair =
            compare(sh, c, ours_pair(plain.db, sh, c), faiss_hnsw(fh, sh, c, ef), rounds);
        row(sh, c, efs_text.c_str(), "hnsw pair / FAISS HNSW", by_pair);
        const Pair by_expr =
            compare(sh, c, ours_expr(plain.db, sh, c), faiss_hnsw(fh, sh, c, ef), rounds);
        row(sh, c, efs_text.c_str(), "hnsw expr / FAISS HNSW", by_expr);
        // Where FAISS's recall at this efSearch is below ours: the same searches against FAISS
        // at the efSearch that brings its recall up to ours (or as near as kMaxPeerEf gets).
        const size_t peer_ef = faiss_ef_for(fh, sh, c, ef, by_pair.peer.recall,
                                            std::max(by_pair.ours.recall, by_expr.ours.recall));
        if (peer_ef) {
          const std::string at = " @ef" + std::to_string(peer_ef);
          row(sh, c, efs_text.c_str(), ("hnsw pair / FAISS" + at).c_str(),
              compare(sh, c, ours_pair(plain.db, sh, c), faiss_hnsw(fh, sh, c, peer_ef), rounds));
          row(sh, c, efs_text.c_str(), ("hnsw expr / FAISS" + at).c_str(),
              compare(sh, c, ours_expr(plain.db, sh, c), faiss_hnsw(fh, sh, c, peer_ef), rounds));
        }
#endif
        row(sh, c, efs_text.c_str(), "hnsw acorn / hnsw pair",
            compare(sh, c, ours_pair(acorn.db, sh, c), ours_pair(plain.db, sh, c), rounds));
        row(sh, c, efs_text.c_str(), "hnsw twin / hnsw pair",
            compare(sh, c, ours_pair(twin.db, sh, c), ours_pair(plain.db, sh, c), rounds));
      }
    }
    if (flat) {
#ifdef QZ_HAVE_FAISS
      row(sh, c, "-", "flat pair / FAISS flat",
          compare(sh, c, ours_pair(exact.db, sh, c), faiss_flat(ff, sh, c), rounds));
#endif
      row(sh, c, "-", "flat pair / AVX2 scan",
          compare(sh, c, ours_pair(exact.db, sh, c), scan_matches(sh, c), rounds));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string shapes = argc > 1 ? argv[1] : "clustered,digits,mnist";
  const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  const size_t nq = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
  if (n < 1000 || nq == 0) {
    std::fprintf(stderr, "usage: %s [shapes=clustered,digits,mnist] [n >= 1000] [queries >= 1]\n",
                 argv[0]);
    return 2;
  }
  const int rounds = qz_bench::rounds(5);
  const std::vector<size_t> efs = list_env("QZ_BENCH_EFS", {40, 160});
  const char* kinds_env = std::getenv("QZ_BENCH_KINDS");
  const std::string kinds = kinds_env && *kinds_env ? kinds_env : "hnsw,flat";
  const bool hnsw = listed(kinds, "hnsw"), flat = listed(kinds, "flat");
#ifdef QZ_HAVE_FAISS
  omp_set_num_threads(1);
  // OpenBLAS reads OPENBLAS_NUM_THREADS when it loads; where it is the BLAS, pin it here too.
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
    set(1);
  std::printf("peer: FAISS (one thread)\n");
#else
  std::printf(
      "peer: FAISS not found; HNSW compares ACORN with the plain search only, flat the "
      "AVX2 scan\n");
#endif
  std::printf("rounds %d, ratio = median over rounds of (peer pass time / our pass time)\n",
              rounds);
  if (listed(shapes, "clustered")) run_shape(clustered_shape(n, nq), hnsw, flat, efs, rounds);
  if (listed(shapes, "digits")) run_shape(digits_shape(n / 10, nq), hnsw, flat, efs, rounds);
  if (listed(shapes, "mnist")) {
    Shape m;
    if (mnist_shape(nq, &m)) {
      run_shape(m, hnsw, flat, efs, rounds);
    } else {
      std::printf("\nmnist: skipped (QZ_BENCH_MNIST names no readable file of 784-float rows)\n");
    }
  }
  return 0;
}
