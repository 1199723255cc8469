// Index speed at scale beside the peers, each library in this process taking turns by whole
// passes (the median pass of QZ_BENCH_ROUNDS rounds, default 3, counts):
//
//   ivf    IVF-Flat and IVF-SQ8 batch inserts of n rows after training, against FAISS's
//          IndexIVFFlat::add and IndexIVFScalarQuantizer::add (8-bit, no residual) of the same
//          rows after the same number of k-means rounds; the "1 by 1" lines insert the rows one
//          call each, the "db" lines are one db_add_vectors call into an in-memory database of
//          that index, trained the same way (as a host adds through the database).
//   cos    HNSW under cosine over raw rows, against hnswlib's inner-product index over
//          normalised copies: build (interleaved by blocks), then k-NN at efSearch 20..160 with
//          recall@10 against the exact cosine neighbours.
//   l2     HNSW under Euclidean, against hnswlib's L2 index, the same way.
//   build  only the interleaved HNSW builds (Euclidean), for large n.
//
//   scale_index_bench ivf [n=100000] [dim=128] [nlist=1024] [train_iters=5]
//   scale_index_bench cos|l2|build [n=50000] [dim=128] [queries=1000]
//
// Rows are a seeded Gaussian mixture (bench_data.hpp; 100 centres, spread 0.35). At 784
// dimensions this stands in for digit images. Keep n modest: builds run single-threaded.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "index/ivfflat.h"
#include "index/ivfflat.hpp"
#include "index/ivfsq8.h"
#include "index/ivfsq8.hpp"
#include "schema/vector.h"
#include "side_by_side.hpp"
#include "storage/database.h"
#include "storage/database_ivf.h"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#endif
#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using qz_bench::median;
using qz_bench::timed;

double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

size_t arg(int argc, char** argv, int i, size_t fallback) {
  return argc > i ? std::strtoul(argv[i], nullptr, 10) : fallback;
}

// ---- IVF adds ----

// A trained index with no entries, saved once and loaded again before every timed pass.
struct Snapshot {
  std::vector<char> bytes;
  template <class Save>
  explicit Snapshot(Save save) {
    FILE* f = std::tmpfile();
    if (!f || save(f) != 0) std::abort();
    bytes.resize(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  template <class Load>
  void* open(Load load) const {
    FILE* f = std::tmpfile();
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::rewind(f);
    void* out = nullptr;
    if (load(&out, f) != 0) std::abort();
    std::fclose(f);
    return out;
  }
};

int run_ivf(int argc, char** argv) {
  const size_t n = arg(argc, argv, 2, 100000), dim = arg(argc, argv, 3, 128);
  const size_t nlist = arg(argc, argv, 4, 1024), iters = arg(argc, argv, 5, 5);
  qzbench::Sizes sz;
  sz.n = n;
  sz.dim = dim;
  sz.queries = 1;
  const qzbench::DataSet d = qzbench::make_data(sz);
  const float* rows = d.rows.data();
  std::printf("ivf add: %zu x %zu mixture, nlist %zu, %zu k-means rounds, load %.2f\n", n, dim,
              nlist, iters, load_average());

  QZ_IVFFlatConfig fc{nlist, 1, iters, 0};
  QZ_IVFFlatIndex* flat = ivfflat_create(dim, &fc);
  if (!flat || ivfflat_train(flat, rows, n) != 0) std::abort();
  const Snapshot flat_empty([&](FILE* f) { return ivfflat_save(flat, f, 4); });
  ivfflat_destroy(flat);
  QZ_IVFSQ8Config sc{nlist, 1, iters, 0, 1, 0};
  QZ_IVFSQ8Index* sq = ivfsq8_create(dim, &sc);
  if (!sq || ivfsq8_train(sq, rows, n) != 0) std::abort();
  const Snapshot sq_empty([&](FILE* f) { return ivfsq8_save(sq, f, 4); });
  ivfsq8_destroy(sq);

  auto ours_flat = [&](bool batch) {
    auto* ix = static_cast<QZ_IVFFlatIndex*>(
        flat_empty.open([&](void** o, FILE* f) { return ivfflat_load(o, f, dim, 4); }));
    const double s = timed([&] {
      size_t taken = 0;
      if (batch) {
        if (qz::ivf::ivfflat_insert_rows(ix, rows, n, dim, &taken) != 0) std::abort();
        return;
      }
      for (size_t i = 0; i < n; ++i)
        if (ivfflat_insert(ix, vector_create_from_data(dim, rows + i * dim)) != 0) std::abort();
    });
    ivfflat_destroy(ix);
    return s;
  };
  auto ours_sq = [&](bool batch) {
    auto* ix = static_cast<QZ_IVFSQ8Index*>(
        sq_empty.open([&](void** o, FILE* f) { return ivfsq8_load(o, f, dim, 4); }));
    const double s = timed([&] {
      size_t taken = 0;
      if (batch) {
        if (qz::ivf::ivfsq8_insert_rows(ix, rows, n, dim, &taken) != 0) std::abort();
        return;
      }
      for (size_t i = 0; i < n; ++i)
        if (ivfsq8_insert(ix, vector_create_from_data(dim, rows + i * dim)) != 0) std::abort();
    });
    ivfsq8_destroy(ix);
    return s;
  };
  // A trained empty database as a file image, opened in memory before every timed pass.
  auto db_image = [&](QZ_Database* db, int (*train)(QZ_Database*, const float*, size_t, size_t)) {
    if (!db || train(db, rows, n, dim) != 0) std::abort();
    const std::string path = "/tmp/qz_scale_ivf_" + std::to_string(getpid()) + ".qz";
    if (db_save(db, path.c_str()) != 0) std::abort();
    db_close(db);
    std::vector<char> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::abort();
    char buf[1 << 16];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
      bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
    std::remove(path.c_str());
    return bytes;
  };
  const std::vector<char> flat_db = db_image(
      db_open_with_ivfflat_config(nullptr, dim, QZ_INDEX_TYPE_IVFFLAT, &fc), db_ivfflat_train);
  const std::vector<char> sq_db = db_image(
      db_open_with_ivfsq8_config(nullptr, dim, QZ_INDEX_TYPE_IVFSQ8, &sc), db_ivfsq8_train);
  auto ours_db = [&](const std::vector<char>& image, QZ_IndexType type) {
    QZ_Database* db = db_open_from_memory(image.data(), image.size(), dim, type);
    if (!db) std::abort();
    const double s = timed([&] {
      if (db_add_vectors(db, rows, n, dim) != 0) std::abort();
    });
    db_close(db);
    return s;
  };
  std::vector<double> t_flat, t_sq, p_flat, p_sq, t_flat1, t_sq1, t_flatdb, t_sqdb;
#ifdef QZ_HAVE_FAISS
  omp_set_num_threads(1);
  const auto fn = static_cast<faiss::Index::idx_t>(n);
  faiss::IndexFlatL2 fq(static_cast<faiss::Index::idx_t>(dim));
  faiss::IndexIVFFlat fflat(&fq, dim, nlist);
  fflat.cp.niter = static_cast<int>(iters);
  fflat.cp.max_points_per_centroid = 1 << 20;
  fflat.train(fn, rows);
  faiss::IndexFlatL2 sq_q(static_cast<faiss::Index::idx_t>(dim));
  faiss::IndexIVFScalarQuantizer fsq(&sq_q, dim, nlist, faiss::ScalarQuantizer::QT_8bit,
                                     faiss::METRIC_L2, false);
  fsq.cp.niter = static_cast<int>(iters);
  fsq.cp.max_points_per_centroid = 1 << 20;
  fsq.train(fn, rows);
#endif
  const int rounds = qz_bench::rounds(3);
  for (int r = 0; r < rounds; ++r) {
    t_flat.push_back(ours_flat(true));
    t_flat1.push_back(ours_flat(false));
    t_flatdb.push_back(ours_db(flat_db, QZ_INDEX_TYPE_IVFFLAT));
#ifdef QZ_HAVE_FAISS
    fflat.reset();
    p_flat.push_back(timed([&] { fflat.add(fn, rows); }));
#endif
    t_sq.push_back(ours_sq(true));
    t_sq1.push_back(ours_sq(false));
    t_sqdb.push_back(ours_db(sq_db, QZ_INDEX_TYPE_IVFSQ8));
#ifdef QZ_HAVE_FAISS
    fsq.reset();
    p_sq.push_back(timed([&] { fsq.add(fn, rows); }));
#endif
  }
  std::printf("%-10s %10s %10s %8s\n", "add", "ours s", "FAISS s", "FAISS/ours");
  auto line = [](const char* what, double ours, double peer) {
    if (peer > 0)
      std::printf("%-10s %10.3f %10.3f %8.2f\n", what, ours, peer, peer / ours);
    else
      std::printf("%-10s %10.3f %10s\n", what, ours, "-");
  };
  line("IVF-Flat", median(t_flat), median(p_flat));
  line("IVF-SQ8", median(t_sq), median(p_sq));
  line("Flat 1by1", median(t_flat1), median(p_flat));
  line("SQ8 1by1", median(t_sq1), median(p_sq));
  line("Flat db", median(t_flatdb), median(p_flat));
  line("SQ8 db", median(t_sqdb), median(p_sq));
  std::printf("load average after: %.2f\n", load_average());
  return 0;
}

// ---- HNSW ----

constexpr size_t kM = 16, kEfConstruction = 200, kK = 10;

// Unit-length copy of n rows (zero rows stay zero).
std::vector<float> normalised(const std::vector<float>& v, size_t dim) {
  std::vector<float> out(v);
  for (size_t i = 0; i < v.size() / dim; ++i) {
    float* r = &out[i * dim];
    double s = 0;
    for (size_t j = 0; j < dim; ++j) s += double(r[j]) * r[j];
    const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
    for (size_t j = 0; j < dim; ++j) r[j] *= inv;
  }
  return out;
}

// Cosine ground truth: nearest by inner product of normalised copies.
void cosine_truth(qzbench::DataSet& d) {
  const std::vector<float> rn = normalised(d.rows, d.dim), qn = normalised(d.queries, d.dim);
  std::vector<std::pair<float, size_t>> all(d.n);
  d.truth.assign(d.nq * d.k, 0);
  for (size_t q = 0; q < d.nq; ++q) {
    for (size_t i = 0; i < d.n; ++i)
      all[i] = {-qz::kernels::inner_product(&qn[q * d.dim], &rn[i * d.dim], d.dim), i};
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(d.k), all.end());
    for (size_t i = 0; i < d.k; ++i) d.truth[q * d.k + i] = all[i].second;
  }
}

int run_hnsw(const std::string& mode, int argc, char** argv) {
  qzbench::Sizes sz;
  sz.n = arg(argc, argv, 2, 50000);
  sz.dim = arg(argc, argv, 3, 128);
  sz.queries = arg(argc, argv, 4, 1000);
  const bool cos = mode == "cos", build_only = mode == "build";
  if (build_only) sz.queries = 1;
  qzbench::DataSet d = qzbench::make_data(sz);
  if (cos) cosine_truth(d);
  const QZ_DistanceType metric = cos ? QZ_DISTANCE_COSINE : QZ_DISTANCE_EUCLIDEAN;
  std::printf("hnsw %s: %zu x %zu mixture, %zu queries, M %zu, efConstruction %zu, load %.2f\n",
              mode.c_str(), d.n, d.dim, d.nq, kM, kEfConstruction, load_average());

  QZ_HNSWConfig cfg{};
  cfg.M = kM;
  cfg.efConstruction = kEfConstruction;
  cfg.distance_type = metric;
  void* ours = qz_hnsw_create(d.dim, &cfg, nullptr);
  if (!ours || qz_hnsw_reserve(ours, d.n) != 0) std::abort();
  qz::hnsw::from_handle(ours)->set_level_seed(42);
#ifdef QZ_HAVE_HNSWLIB
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  if (cos)
    space = std::make_unique<hnswlib::InnerProductSpace>(d.dim);
  else
    space = std::make_unique<hnswlib::L2Space>(d.dim);
  hnswlib::HierarchicalNSW<float> peer(space.get(), d.n, kM, kEfConstruction, 42);
  const std::vector<float> peer_queries = cos ? normalised(d.queries, d.dim) : d.queries;
#endif
  // Builds interleaved by blocks of a tenth of the rows, so both meet the same machine.
  const size_t block = std::max<size_t>(1, d.n / 10);
  double b_ours = 0, b_peer = 0;
  for (size_t at = 0; at < d.n; at += block) {
    const size_t end = std::min(d.n, at + block);
    b_ours += timed([&] {
      for (size_t i = at; i < end; ++i)
        if (qz_hnsw_insert_raw(ours, d.row(i), d.dim) != 0) std::abort();
    });
#ifdef QZ_HAVE_HNSWLIB
    b_peer += timed([&] {
      // The normalising copy is the peer's own cost of a cosine index: it is timed with it.
      std::vector<float> one(d.dim);
      for (size_t i = at; i < end; ++i) {
        if (cos) {
          const float* r = d.row(i);
          double sum = 0;
          for (size_t j = 0; j < d.dim; ++j) sum += double(r[j]) * r[j];
          const float inv = sum > 0 ? float(1.0 / std::sqrt(sum)) : 0.0f;
          for (size_t j = 0; j < d.dim; ++j) one[j] = r[j] * inv;
          peer.addPoint(one.data(), i);
        } else {
          peer.addPoint(d.row(i), i);
        }
      }
    });
#endif
  }
  std::printf("build s: ours %.2f, hnswlib %.2f, hnswlib/ours %.2f (load %.2f)\n", b_ours, b_peer,
              b_peer > 0 ? b_peer / b_ours : 0.0, load_average());
  if (build_only) {
    qz_hnsw_destroy(ours);
    return 0;
  }
  std::printf("%5s %9s %9s %9s %9s %8s %6s\n", "ef", "ours R", "ours QPS", "peer R", "peer QPS",
              "ratio", "load");
  const int rounds = qz_bench::rounds(3);
  std::vector<size_t> ids(d.nq * kK), got(d.nq);
  for (size_t ef : {20, 40, 80, 160}) {
    std::vector<double> t_ours, t_peer;
    size_t hits_ours = 0, hits_peer = 0;
    for (int r = 0; r < rounds; ++r) {
      t_ours.push_back(timed([&] {
        QZ_SearchResult res[kK];
        for (size_t q = 0; q < d.nq; ++q) {
          QZ_Vector v{d.dim, const_cast<float*>(d.query(q)), nullptr};
          const int n = qz::hnsw::search_with_ef(ours, &v, kK, res, metric, nullptr, nullptr, ef);
          got[q] = n > 0 ? size_t(n) : 0;
          for (size_t i = 0; i < got[q]; ++i) ids[q * kK + i] = res[i].id;
          qz_search_results_free(res, got[q]);
        }
      }));
      if (r == 0)
        for (size_t q = 0; q < d.nq; ++q) hits_ours += d.hits(q, &ids[q * kK], got[q]);
#ifdef QZ_HAVE_HNSWLIB
      peer.setEf(ef);
      t_peer.push_back(timed([&] {
        for (size_t q = 0; q < d.nq; ++q) {
          auto top = peer.searchKnn(&peer_queries[q * d.dim], kK);
          got[q] = top.size();
          for (size_t i = top.size(); i-- > 0; top.pop()) ids[q * kK + i] = top.top().second;
        }
      }));
      if (r == 0)
        for (size_t q = 0; q < d.nq; ++q) hits_peer += d.hits(q, &ids[q * kK], got[q]);
#endif
    }
    const double qo = double(d.nq) / median(t_ours);
    const double qp = t_peer.empty() ? 0.0 : double(d.nq) / median(t_peer);
    std::printf("%5zu %9.4f %9.0f %9.4f %9.0f %8.2f %6.2f\n", ef,
                double(hits_ours) / double(d.nq * kK), qo, double(hits_peer) / double(d.nq * kK),
                qp, qp > 0 ? qo / qp : 0.0, load_average());
  }
  qz_hnsw_destroy(ours);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ivf") return run_ivf(argc, argv);
  if (mode == "cos" || mode == "l2" || mode == "build") return run_hnsw(mode, argc, argv);
  std::fprintf(stderr, "usage: %s ivf|cos|l2|build [sizes...]\n", argv[0]);
  return 2;
}
