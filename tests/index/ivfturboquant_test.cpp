/*
 * Tests an IVF index whose entries carry TurboQuant codes next to their original floats, and whose
 * saved section leaves the codes out and rebuilds them from the seed. Expected scores come from a
 * separate quantizer made with the same settings, through estimate for one row or Estimator for
 * many, or from the plain distance function where re-ranking applies. The search helper turns hits
 * into ids and distance bit patterns, so that runs can be compared exactly across kernels,
 * processes and reloads. fill trains and inserts in row order, which makes each id the index of
 * its row. The remaining tests patch or cut saved bytes and check what load_bytes accepts.
 */
#include "index/ivfturboquant.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/ivf_test_util.hpp"
#include "index/ivfturboquant.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "storage/turboquant.h"

namespace ivfturboquant_test {

namespace {

using namespace ivftest;

// Lets unique_ptr free the index through the C interface, also when an ASSERT leaves a test early.
struct IndexDeleter {
  void operator()(QZ_IVFTurboQuantIndex* i) const { ivfturboquant_destroy(i); }
};
using Index = std::unique_ptr<QZ_IVFTurboQuantIndex, IndexDeleter>;

QZ_TurboQuantConfig turbo(uint8_t bits, size_t proj, uint64_t seed = 42, int qjl = 1,
                          QZ_TurboQuantRotation rot = QZ_TURBOQUANT_ROTATION_AUTO) {
  return {bits, proj, seed, qjl, rot};
}

// cosine and iters come last here so that they can have defaults, while the record itself lists
// them before rerank and the quantizer settings.
QZ_IVFTurboQuantConfig config(size_t nlist, size_t nprobe, size_t rerank, QZ_TurboQuantConfig t,
                              int cosine = 0, size_t iters = 6) {
  return {nlist, nprobe, iters, cosine, rerank, t};
}

Index make(size_t dim, const QZ_IVFTurboQuantConfig& c) {
  return Index(ivfturboquant_create(dim, &c));
}

// Ids follow insertion order from 0 on a new index, and later checks use an id directly as a row
// number. The tag is the id modulo 2. An ASSERT that fails here returns from fill but doesn't stop
// the calling test.
void fill(QZ_IVFTurboQuantIndex* idx, const std::vector<float>& rows, size_t dim) {
  ASSERT_EQ(ivfturboquant_train(idx, rows.data(), rows.size() / dim), 0);
  for (size_t i = 0; i < rows.size() / dim; ++i) {
    std::string tag = std::to_string(i % 2);
    ASSERT_EQ(ivfturboquant_insert(idx, vec(rows.data() + i * dim, dim, {{"tag", tag.c_str()}})),
              0);
  }
}

std::vector<unsigned char> save_bytes(const QZ_IVFTurboQuantIndex* idx) {
  return section_bytes([&](FILE* f) { return ivfturboquant_save(idx, f, 4); });
}

// A len shorter than b simulates a truncated file. On failure the loader must leave out at its
// marker value; only on success is the pointer handed to an owning Index.
Index load_bytes(const std::vector<unsigned char>& b, size_t len, size_t dim = 0) {
  FILE* f = stream_of(b, len);
  void* out = reinterpret_cast<void*>(0x1);
  int rc = ivfturboquant_load(&out, f, dim, 4);
  std::fclose(f);
  if (rc != 0) {
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    return Index();
  }
  return Index(static_cast<QZ_IVFTurboQuantIndex*>(out));
}

// The quantizer module's own estimate of `row` against `q`, from a quantizer of its own.
float estimate(size_t dim, const QZ_TurboQuantConfig& t, const float* row, const float* q,
               QZ_DistanceType type) {
  // Equal settings, the seed included, give an equal rotation and equal projections, so this
  // separate quantizer reproduces the index's estimates.
  QZ_TurboQuantizer* tq = turboquant_create(dim, &t);
  QZ_TurboQuantCode* code = turboquant_encode(tq, row);
  QZ_TurboQuantQuery pq{};
  EXPECT_EQ(turboquant_prepare_query(tq, q, &pq), 0);
  float d = turboquant_distance_prepared(tq, code, &pq, type);
  turboquant_query_destroy(&pq);
  turboquant_code_destroy(code);
  turboquant_destroy(tq);
  return d;
}

// The same estimates for many rows: one quantizer of its own, each row encoded once.
class Estimator {
 public:
  // Encodes row i into codes_[i], so a hit's id also selects its estimate. Use it instead of
  // estimate when many rows are compared, as estimate creates and destroys a whole quantizer on
  // each call.
  Estimator(size_t dim, const QZ_TurboQuantConfig& t, const std::vector<float>& rows)
      : tq_(turboquant_create(dim, &t)) {
    for (size_t i = 0; i < rows.size() / dim; ++i)
      codes_.push_back(turboquant_encode(tq_, rows.data() + i * dim));
  }
  // The codes are released before the quantizer that made them.
  ~Estimator() {
    for (auto* c : codes_) turboquant_code_destroy(c);
    turboquant_destroy(tq_);
  }
  // Prepares the query once and scores it against each code; element i of the result belongs to
  // row i.
  std::vector<float> all(const float* q, QZ_DistanceType type) const {
    QZ_TurboQuantQuery pq{};
    EXPECT_EQ(turboquant_prepare_query(tq_, q, &pq), 0);
    std::vector<float> out;
    for (auto* c : codes_) out.push_back(turboquant_distance_prepared(tq_, c, &pq, type));
    turboquant_query_destroy(&pq);
    return out;
  }

 private:
  QZ_TurboQuantizer* tq_;
  std::vector<QZ_TurboQuantCode*> codes_;
};

// Equality demands the same ids in the same order and the same distance bits. Keeping bits rather
// than floats also makes 0.0 and -0.0 differ.
struct Got {
  std::vector<size_t> ids;
  std::vector<uint32_t> bits;  // distance bit patterns
  bool operator==(const Got& o) const { return ids == o.ids && bits == o.bits; }
};

// An nprobe of 0 leaves the probe count to the index. A refused search returns a negative count,
// so the loop doesn't run and the result looks the same as one with no hits; callers that need
// hits must check the size.
Got search(const QZ_IVFTurboQuantIndex* idx, const float* q, size_t dim, size_t k,
           QZ_DistanceType type, size_t nprobe = 0,
           std::vector<std::vector<float>>* vecs = nullptr) {
  QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
  Results r(k);
  int n =
      qz::ivf::ivfturboquant_search_nprobe(idx, &qv, k, r.data(), type, nullptr, nullptr, nprobe);
  Got g;
  for (int i = 0; i < n; ++i) {
    g.ids.push_back(r[i].id);
    uint32_t b;
    std::memcpy(&b, &r[i].distance, 4);
    g.bits.push_back(b);
    // The floats are copied because the result records live in r, which ends with this function.
    if (vecs) vecs->emplace_back(r[i].vector->data, r[i].vector->data + dim);
  }
  return g;
}

// Copying the bytes restores the float without reading one type through a pointer to another.
float as_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(IvfTurboQuant, CreationRules) {
  // When with_config is false a null configuration is passed, and the t of that case is not used.
  struct Case {
    const char* what;
    size_t dim;
    bool with_config;
    QZ_TurboQuantConfig t;
    bool ok;
  };
  const Case cases[] = {
      {"dimension 0", 0, false, {}, false},
      {"odd dimension", 7, false, {}, false},
      {"dimension 2, defaults (2 projections)", 2, false, {}, true},
      {"dimension 12, defaults (dense rotation)", 12, false, {}, true},
      {"bits 0", 8, true, turbo(0, 2), false},
      {"bits 17", 8, true, turbo(17, 2), false},
      {"QJL without projections", 8, true, turbo(8, 0), false},
      {"QJL with bits 1", 8, true, turbo(1, 2), false},
      {"no QJL, bits 1, no projections", 8, true, turbo(1, 0, 42, 0), true},
      {"FHWT on 12", 12, true, turbo(8, 3, 42, 1, QZ_TURBOQUANT_ROTATION_FHWT), false},
      {"AUTO on 12", 12, true, turbo(8, 3), true},
      {"FHWT on 16", 16, true, turbo(8, 4, 42, 1, QZ_TURBOQUANT_ROTATION_FHWT), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QZ_IVFTurboQuantConfig cfg = config(4, 2, 10, c.t);
    Index idx(ivfturboquant_create(c.dim, c.with_config ? &cfg : nullptr));
    EXPECT_EQ(idx != nullptr, c.ok);
  }
  // Defaults of the record, and nprobe lowered to nlist.
  Index d(ivfturboquant_create(12, nullptr));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config.nlist, 64u);
  EXPECT_EQ(d->config.nprobe, 4u);
  EXPECT_EQ(d->config.train_iters, 15u);
  EXPECT_EQ(d->config.default_rerank, 200u);
  EXPECT_EQ(d->config.turbo.bits, 8);
  EXPECT_EQ(d->config.turbo.projections, 3u);
  EXPECT_EQ(d->config.turbo.seed, 42u);
  // FHWT needs a power-of-two length and 12 is not one, so the automatic choice falls back to the
  // dense rotation.
  EXPECT_EQ(d->quantizer->use_fhwt, 0);
  // Asks for 9 probes of only 4 lists; creation lowers the number instead of refusing the
  // configuration.
  QZ_IVFTurboQuantConfig big = config(4, 9, 10, turbo(8, 4));
  Index low = make(16, big);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->config.nprobe, 4u);
  // Odd dimensions also refused at insert time cannot arise; inserts of another dimension fail.
  std::vector<float> rows = clustered(40, 16, 4, 3);
  QZ_Vector* v = vec(rows.data(), 16);
  ASSERT_EQ(ivfturboquant_insert(low.get(), v), -1);  // untrained: still the caller's
  vector_destroy(v);
}

// Configurations covering both rotations, with and without QJL, and a width whose per-query
// pair table would be too large (so the per-entry path runs).
struct Setting {
  const char* what;
  size_t dim;
  QZ_TurboQuantConfig t;
};
// The two dimensions of 16 suit FHWT, while 12 uses the dense rotation through AUTO and 10 asks
// for QR outright. The two settings without QJL have 0 projections, which is refused only when QJL
// is on.
const Setting kSettings[] = {
    {"FHWT, QJL", 16, turbo(8, 4)},
    {"dense, QJL", 12, turbo(6, 5, 7)},
    {"FHWT, no QJL, 16 bits", 16, turbo(16, 0, 9, 0)},
    {"dense, no QJL, 3 bits", 10, turbo(3, 0, 11, 0, QZ_TURBOQUANT_ROTATION_QR)},
};

TEST(IvfTurboQuant, WithoutRerankHitsAreTheQuantizersEstimatesInOrder) {
  for (const Setting& st : kSettings) {
    SCOPED_TRACE(st.what);
    const size_t dim = st.dim, n = 300;
    std::vector<float> rows = clustered(n, dim, 6, 21);
    // Re-rank depth 0 keeps the estimates in the results, and probing 6 of 6 lists makes all 300
    // rows candidates.
    Index idx = make(dim, config(6, 6, 0, st.t));
    ASSERT_TRUE(idx);
    fill(idx.get(), rows, dim);
    std::vector<float> queries = clustered(5, dim, 6, 22);
    // Built once per setting and shared by all metrics and queries, since a row's code depends on
    // neither.
    Estimator est_of(dim, st.t, rows);
    for (auto type : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT}) {
      for (size_t qi = 0; qi < 5; ++qi) {
        const float* q = queries.data() + qi * dim;
        Got g = search(idx.get(), q, dim, n, type);
        ASSERT_EQ(g.ids.size(), n);  // every entry probed, every estimate usable
        std::vector<float> est = est_of.all(q, type);
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(as_float(g.bits[i]), est[g.ids[i]]) << "hit " << i;  // bit for bit
          if (i) {
            EXPECT_LE(as_float(g.bits[i - 1]), as_float(g.bits[i]));
          }
        }
        // Every lane-loop kind the CPU runs gives the same bits.
        const qz::kernels::Path path = qz::kernels::active_path();
        for (auto other :
             {qz::kernels::Path::Scalar, qz::kernels::Path::Avx2, qz::kernels::Path::Avx512}) {
          // force_path returns false for a kind this CPU can't run, and that kind is skipped.
          if (!qz::kernels::force_path(other)) continue;
          Got again = search(idx.get(), q, dim, n, type);
          EXPECT_TRUE(again == g) << "path " << static_cast<int>(other);
        }
        // The forced kind stays in effect until it is changed, so the earlier one is put back for
        // the searches that follow.
        qz::kernels::force_path(path);
      }
    }
  }
}

TEST(IvfTurboQuant, SameSeedGivesBitIdenticalEstimatesInAnotherProcess) {
  const size_t n = 200;
  // Builds everything from fixed seeds and returns id and distance bits in turn. With 200 hits for
  // each of three metrics that makes 1200 words, or 4800 bytes.
  auto run = [&](const Setting& st) {
    std::vector<float> rows = clustered(n, st.dim, 5, 31);
    std::vector<float> q = clustered(1, st.dim, 5, 32);
    Index idx = make(st.dim, config(5, 5, 0, st.t));
    fill(idx.get(), rows, st.dim);
    std::vector<uint32_t> out;
    for (auto type : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT}) {
      Got g = search(idx.get(), q.data(), st.dim, n, type);
      for (size_t i = 0; i < g.ids.size(); ++i) {
        out.push_back(static_cast<uint32_t>(g.ids[i]));
        out.push_back(g.bits[i]);
      }
    }
    return out;
  };
  for (const Setting& st : kSettings) {
    SCOPED_TRACE(st.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child sends the word count first, so the parent knows how much to read. It leaves
    // through _exit, which skips the exit handlers and buffered output inherited from the test
    // process.
    if (pid == 0) {  // a fresh quantizer and index in the child, sent back word by word
      close(fds[0]);
      std::vector<uint32_t> v = run(st);
      uint64_t len = v.size();
      bool ok = write(fds[1], &len, sizeof len) == sizeof len;
      const size_t bytes = v.size() * sizeof(uint32_t);
      ok = ok && write(fds[1], v.data(), bytes) == static_cast<ssize_t>(bytes);
      close(fds[1]);
      _exit(ok ? 0 : 1);
    }
    // The parent must close its own write end. Otherwise a child that died early would leave read
    // waiting forever instead of reporting the end of the stream.
    close(fds[1]);
    std::vector<uint32_t> mine = run(st);
    uint64_t len = 0;
    ASSERT_EQ(read(fds[0], &len, sizeof len), static_cast<ssize_t>(sizeof len));
    std::vector<uint32_t> theirs(len);
    size_t got = 0;
    // A pipe may deliver the data in pieces, so reading goes on until all the bytes have arrived.
    // A return of 0 before that means the child stopped early and fails the test.
    while (got < len * sizeof(uint32_t)) {
      ssize_t r =
          read(fds[0], reinterpret_cast<char*>(theirs.data()) + got, len * sizeof(uint32_t) - got);
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
    }
    close(fds[0]);
    // Collects the child's exit status, which is 0 only if both of its writes were complete.
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(mine, theirs);
  }
}

TEST(IvfTurboQuant, HitsWithinTheRerankDepthCarryExactDistances) {
  const size_t dim = 16, n = 400;
  std::vector<float> rows = clustered(n, dim, 8, 41);
  // Both depths are at least the 10 hits requested, so no hit may carry an estimate.
  for (size_t rerank : {size_t{10}, size_t{200}}) {
    // Only 3 of 8 lists are probed, so the hits need not be the true nearest rows. The test
    // therefore checks each hit's distance, floats and place in the order, and makes no comparison
    // with a brute-force search.
    Index idx = make(dim, config(8, 3, rerank, turbo(8, 4)));
    fill(idx.get(), rows, dim);
    std::vector<float> queries = clustered(8, dim, 8, 42);
    for (auto type : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT}) {
      for (size_t qi = 0; qi < 8; ++qi) {
        const float* q = queries.data() + qi * dim;
        std::vector<std::vector<float>> vecs;
        Got g = search(idx.get(), q, dim, 10, type, 0, &vecs);
        ASSERT_EQ(g.ids.size(), 10u);
        QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
        for (size_t i = 0; i < g.ids.size(); ++i) {
          QZ_Vector hv{dim, vecs[i].data(), nullptr};
          EXPECT_EQ(as_float(g.bits[i]), distance(&qv, &hv, type));
          EXPECT_EQ(vecs[i], std::vector<float>(rows.begin() + g.ids[i] * dim,
                                                rows.begin() + (g.ids[i] + 1) * dim));
          if (i) {
            EXPECT_LE(as_float(g.bits[i - 1]), as_float(g.bits[i]));
          }
        }
      }
    }
  }
}

TEST(IvfTurboQuant, BeyondTheRerankDepthExactEuclideanRanksAsItsSquare) {
  // Distances well above 1, where d and d * d are far apart.
  const size_t dim = 16, n = 300, rerank = 3, k = 40;
  std::vector<float> rows = clustered(n, dim, 4, 51, 3.0f);
  for (float& x : rows) x *= 10.0f;
  // Depth 3 with 40 hits requested gives a result that mixes 3 exact distances with 37 estimates.
  Index idx = make(dim, config(4, 4, rerank, turbo(8, 4)));
  fill(idx.get(), rows, dim);
  std::vector<float> queries = clustered(6, dim, 4, 52, 3.0f);
  for (float& x : queries) x *= 10.0f;
  for (size_t qi = 0; qi < 6; ++qi) {
    const float* q = queries.data() + qi * dim;
    Got g = search(idx.get(), q, dim, k, QZ_DISTANCE_EUCLIDEAN);
    ASSERT_EQ(g.ids.size(), k);
    QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
    size_t exact = 0;
    double prev = -1.0;
    for (size_t i = 0; i < k; ++i) {
      const float* row = rows.data() + g.ids[i] * dim;
      QZ_Vector rv{dim, const_cast<float*>(row), nullptr};
      const float d = as_float(g.bits[i]);
      const float ex = distance(&qv, &rv, QZ_DISTANCE_EUCLIDEAN);
      const float est = estimate(dim, idx->config.turbo, row, q, QZ_DISTANCE_EUCLIDEAN);
      // Exact hits report a plain distance while estimates are squared, so the reported numbers
      // alone need not rise. An exact distance of 5 has key 25 and belongs after an estimate of 20
      // and before one of 30.
      double key;
      // A hit is taken as exact only if its distance also differs from the estimate, so that the
      // count below rests on hits that can be told apart.
      if (d == ex && d != est) {
        ++exact;
        key = static_cast<double>(d) * d;  // reported unsquared, ranked squared
      } else {
        EXPECT_EQ(d, est);  // reported as the squared estimate
        key = d;
      }
      EXPECT_LE(prev, key) << "hit " << i;
      prev = key;
    }
    EXPECT_EQ(exact, rerank);
  }
}

TEST(IvfTurboQuant, ManhattanAndHammingAreRefusedWhileRangeSearchWorks) {
  const size_t dim = 8, n = 120;
  std::vector<float> rows = clustered(n, dim, 4, 61);
  Index idx = make(dim, config(4, 4, 200, turbo(8, 2)));
  fill(idx.get(), rows, dim);
  QZ_Vector q{dim, rows.data(), nullptr};
  for (auto type : {QZ_DISTANCE_MANHATTAN, QZ_DISTANCE_HAMMING}) {
    Results r(10);
    EXPECT_EQ(ivfturboquant_search(idx.get(), &q, 10, r.data(), type, nullptr, nullptr), -1);
    EXPECT_EQ(ivfturboquant_search(idx.get(), &q, 10, r.data(), type, "tag", "1"), -1);
    Results rr(n);
    // A range search scores the stored floats and needs no estimate, so it also serves the metrics
    // the quantizer can't handle. The huge radius lets all 120 entries in.
    int got = ivfturboquant_range_search(idx.get(), &q, 1e9f, rr.data(), n, type, nullptr, nullptr);
    EXPECT_EQ(got, static_cast<int>(n));
    for (int i = 0; i < got; ++i) {
      QZ_Vector rv{dim, rows.data() + rr[i].id * dim, nullptr};
      EXPECT_EQ(rr[i].distance, distance(&q, &rv, type));
    }
  }
  // Refusals.
  Results r(1);
  EXPECT_EQ(
      ivfturboquant_search(idx.get(), &q, 0, r.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      -1);
  // Width 6 is even and could belong to another index; it is refused because this index has
  // dimension 8.
  QZ_Vector wrong{dim - 2, rows.data(), nullptr};
  EXPECT_EQ(
      ivfturboquant_search(idx.get(), &wrong, 1, r.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      -1);
  EXPECT_EQ(ivfturboquant_range_search(idx.get(), &q, -1.0f, r.data(), 1, QZ_DISTANCE_EUCLIDEAN,
                                       nullptr, nullptr),
            -1);
  // Filter: only tag 1 (odd ids).
  Results f(20);
  // Half of the 120 entries carry tag 1 and all 4 lists are probed, so 20 matches are available. A
  // filter applied only after picking the 20 nearest could return fewer.
  int nf = ivfturboquant_search(idx.get(), &q, 20, f.data(), QZ_DISTANCE_EUCLIDEAN, "tag", "1");
  ASSERT_EQ(nf, 20);
  for (int i = 0; i < nf; ++i) EXPECT_EQ(f[i].id % 2, 1u);
}

TEST(IvfTurboQuant, CosineModeLearnsCentroidsFromUnitCopiesOnly) {
  const size_t dim = 8, n = 6;
  std::vector<float> rows = clustered(n, dim, 3, 71, 1.0f);
  for (size_t d = 0; d < dim; ++d) rows[3 * dim + d] = 0.0f;  // a zero vector stays zero
  // As many lists as rows and 0 iterations: each centroid stays at its seed, so centroid i can be
  // compared with row i.
  Index idx = make(dim, config(n, 1, 200, turbo(8, 2), 1, 0));
  fill(idx.get(), rows, dim);
  const std::vector<float>& cent = idx->core.centroids.rows();
  for (size_t i = 0; i < n; ++i) {
    float ss = 0.0f;
    for (size_t d = 0; d < dim; ++d) ss += rows[i * dim + d] * rows[i * dim + d];
    for (size_t d = 0; d < dim; ++d) {
      // Multiplies by the reciprocal of the length instead of dividing, because the comparison is
      // exact and the two ways can differ in the last bit. The zero row takes the other branch,
      // which avoids a division by zero.
      const float want = ss > 0.0f ? rows[i * dim + d] * (1.0f / std::sqrt(ss)) : 0.0f;
      EXPECT_EQ(cent[i * dim + d], want);
    }
  }
  // Stored vectors keep their lengths.
  QZ_Vector q{dim, rows.data(), nullptr};
  Results r(1);
  // One probed list is enough, since the query has the same floats as entry 0 and so leads to the
  // list that entry was put in.
  ASSERT_EQ(
      ivfturboquant_search(idx.get(), &q, 1, r.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
  EXPECT_EQ(r[0].id, 0u);
  EXPECT_EQ(std::vector<float>(r[0].vector->data, r[0].vector->data + dim),
            std::vector<float>(rows.begin(), rows.begin() + dim));
}

TEST(IvfTurboQuant, DeleteUpdateAndRetrainKeepCodesInStep) {
  const size_t dim = 12, n = 200;
  std::vector<float> rows = clustered(n, dim, 5, 81);
  // With re-rank depth 0 each reported distance comes from the stored code, so a code left behind
  // by an update or a retraining would show up as a wrong number.
  QZ_IVFTurboQuantConfig c = config(5, 5, 0, turbo(7, 3, 5));
  Index idx = make(dim, c);
  fill(idx.get(), rows, dim);
  // Deleting works once per id. A second delete and an id that was never given out both return -1.
  EXPECT_EQ(ivfturboquant_delete(idx.get(), 3), 0);
  EXPECT_EQ(ivfturboquant_delete(idx.get(), 3), -1);
  EXPECT_EQ(ivfturboquant_delete(idx.get(), n), -1);
  EXPECT_EQ(ivfturboquant_count(idx.get()), n - 1);
  EXPECT_EQ(ivfturboquant_update(idx.get(), 3, rows.data(), dim), -1);      // deleted
  EXPECT_EQ(ivfturboquant_update(idx.get(), 5, rows.data(), dim - 2), -1);  // dimension
  // Entry 5 takes new floats: found by them with the new estimate, id and metadata kept.
  std::vector<float> fresh = clustered(1, dim, 1, 82, 0.5f);
  ASSERT_EQ(ivfturboquant_update(idx.get(), 5, fresh.data(), dim), 0);
  QZ_Vector q{dim, fresh.data(), nullptr};
  Results r(1);
  ASSERT_EQ(
      ivfturboquant_search(idx.get(), &q, 1, r.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 1);
  EXPECT_EQ(r[0].id, 5u);
  EXPECT_EQ(r[0].distance,
            estimate(dim, c.turbo, fresh.data(), fresh.data(), QZ_DISTANCE_EUCLIDEAN));
  ASSERT_NE(r[0].vector->metadata, nullptr);
  // Entry 5 was filled with tag 5 % 2 = 1, and the update replaces only its floats.
  EXPECT_STREQ(r[0].vector->metadata->value, "1");
  // Retraining on other data moves entries but leaves each code that of its floats.
  std::vector<float> other = clustered(50, dim, 5, 83);
  ASSERT_EQ(ivfturboquant_train(idx.get(), other.data(), 50), 0);
  // Puts the new floats of entry 5 into rows, so that rows indexed by id again mirrors what the
  // index holds.
  rows.erase(rows.begin() + 5 * dim, rows.begin() + 6 * dim);
  rows.insert(rows.begin() + 5 * dim, fresh.begin(), fresh.end());
  Got g = search(idx.get(), rows.data() + 7 * dim, dim, n, QZ_DISTANCE_DOT_PRODUCT);
  // All 5 lists are probed, so 199 hits means that retraining lost no live entry and did not bring
  // back the deleted id 3.
  ASSERT_EQ(g.ids.size(), n - 1);
  for (size_t i = 0; i < g.ids.size(); ++i) {
    EXPECT_NE(g.ids[i], 3u);
    EXPECT_EQ(as_float(g.bits[i]), estimate(dim, c.turbo, rows.data() + g.ids[i] * dim,
                                            rows.data() + 7 * dim, QZ_DISTANCE_DOT_PRODUCT));
  }
}

TEST(IvfTurboQuant, SectionRoundTripRebuildsCodesFromTheSeed) {
  // A seed that needs more than 32 bits shows whether both halves are saved and read back.
  const uint64_t seed = (uint64_t{0x9} << 32) | 0x12345u;  // above 2^32
  for (const Setting& base : kSettings) {
    SCOPED_TRACE(base.what);
    const size_t dim = base.dim, n = 5000;  // enough entries for the parallel re-encode
    QZ_TurboQuantConfig t = base.t;
    t.seed = seed;
    std::vector<float> rows = clustered(n, dim, 8, 91);
    Index idx = make(dim, config(8, 2, 0, t));
    fill(idx.get(), rows, dim);
    // Removes the first id, one in the middle and the last one, so the round trip also covers
    // deleted entries.
    for (size_t id : {size_t{0}, size_t{17}, n - 1})
      ASSERT_EQ(ivfturboquant_delete(idx.get(), id), 0);
    std::vector<unsigned char> bytes = save_bytes(idx.get());
    // Header: both seed halves; no codes, so the size is that of the IVF-Flat layout.
    EXPECT_EQ(rd_u32(bytes, 32), 0x12345u);
    EXPECT_EQ(rd_u32(bytes, 36), 0x9u);
    size_t meta = 0;
    for (size_t i = 0; i < n; ++i) meta += 4 + 4 + 3 + 4 + 1;  // one pair tag=0/1
    // The terms are 14 header words, 8 centroids, the list count, 8 entry counts, then 8 bytes
    // plus the floats per entry, and the metadata. For dimension 16 that is 56 + 512 + 4 + 32 +
    // 360000 + 80000 = 440604 bytes. The sum runs over all n entries, so the three deleted ones
    // still take up space.
    EXPECT_EQ(bytes.size(), 14 * 4 + 8 * dim * 4 + 4 + 8 * 4 + n * (8 + dim * 4) + meta);
    Index back = load_bytes(bytes, bytes.size(), dim);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->config.turbo.seed, seed);
    EXPECT_EQ(ivfturboquant_count(back.get()), n - 3);
    std::vector<float> queries = clustered(4, dim, 8, 92);
    for (auto type : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT}) {
      for (size_t qi = 0; qi < 4; ++qi) {
        const float* q = queries.data() + qi * dim;
        // Compares once with the index's own setting of 2 probes and once with all 8 lists, which
        // reaches each live entry's rebuilt code.
        for (size_t np : {size_t{0}, size_t{8}})
          EXPECT_TRUE(search(idx.get(), q, dim, 50, type, np) ==
                      search(back.get(), q, dim, 50, type, np));
      }
    }
    // Saved again, the same bytes; loaded as another dimension, refused.
    EXPECT_EQ(save_bytes(back.get()), bytes);
    EXPECT_FALSE(load_bytes(bytes, bytes.size(), dim + 2));
    // Only the low seed half: other estimates, so the high half was used.
    std::vector<unsigned char> low = bytes;
    // Clearing the word at 36 leaves the seed 0x12345, which is still valid, so the section loads
    // but its codes are rebuilt with another rotation.
    wr_u32(low, 36, 0);
    Index other = load_bytes(low, low.size());
    ASSERT_TRUE(other);
    const float* q = queries.data();
    EXPECT_FALSE(search(idx.get(), q, dim, 50, QZ_DISTANCE_DOT_PRODUCT, 8) ==
                 search(other.get(), q, dim, 50, QZ_DISTANCE_DOT_PRODUCT, 8));
  }
  // The section size does not depend on the quantizer settings.
  std::vector<float> rows = clustered(64, 16, 4, 93);
  // The two indexes differ in bit width, projections, seed and QJL but hold the same rows, so
  // equal sizes show that no code bytes are written.
  Index a = make(16, config(4, 2, 10, turbo(8, 4)));
  Index b = make(16, config(4, 2, 10, turbo(3, 0, 1, 0)));
  fill(a.get(), rows, 16);
  fill(b.get(), rows, 16);
  EXPECT_EQ(save_bytes(a.get()).size(), save_bytes(b.get()).size());
}

TEST(IvfTurboQuant, IdsRunOutBeforeTheSectionCannotHoldTheNextId) {
  const size_t dim = 8;
  Index idx = make(dim, config(2, 2, 10, turbo(8, 2)));
  fill(idx.get(), clustered(8, dim, 2, 103), dim);
  // The last argument, 52, is the offset of the final header word: the trained word sits at 48 and
  // the centroids begin at 56.
  expect_ids_run_out<QZ_IVFTurboQuantIndex>(
      {ivfturboquant_insert, ivfturboquant_count, ivfturboquant_search, ivfturboquant_save,
       ivfturboquant_load, ivfturboquant_destroy},
      idx.get(), dim, 52);
}

TEST(IvfTurboQuant, UntrainedAndCraftedSectionsFailCleanly) {
  const size_t dim = 8;
  // An untrained empty index round-trips.
  Index empty = make(dim, config(4, 2, 10, turbo(8, 2)));
  std::vector<unsigned char> eb = save_bytes(empty.get());
  Index e2 = load_bytes(eb, eb.size());
  ASSERT_TRUE(e2);
  EXPECT_EQ(ivfturboquant_is_trained(e2.get()), 0);

  std::vector<float> rows = clustered(40, dim, 4, 101);
  Index idx = make(dim, config(4, 2, 10, turbo(8, 2)));
  fill(idx.get(), rows, dim);
  const std::vector<unsigned char> good = save_bytes(idx.get());
  ASSERT_TRUE(load_bytes(good, good.size()));
  // 56 bytes of header and 4 centroids of 8 floats put the list data at 184. The list count comes
  // first, then the first list's entry count, then the id of its first entry.
  const size_t lists_at = 14 * 4 + 4 * dim * 4;  // after the centroids
  struct Damage {
    const char* what;
    size_t offset;
    uint32_t value;
  };
  // Each case overwrites one word of a section that loads. The 40 rows use ids 0 to 39, so an id
  // of 40 is the first value not yet given out and must be refused.
  const Damage damage[] = {
      {"odd dimension", 0, 7},
      {"zero dimension", 0, 0},
      {"huge nlist", 4, 0x7FFFFFFF},
      {"bits 0", 24, 0},
      {"bits 17 is bits 17 & 255", 24, 17},
      {"QJL without projections", 28, 0},
      {"another dimension", 0, 6},
      {"list count", lists_at, 5},
      {"huge entry count", lists_at + 4, 0x7FFFFFFF},
      {"id at next_id", lists_at + 8, 40},
  };
  for (const Damage& d : damage) {
    SCOPED_TRACE(d.what);
    std::vector<unsigned char> b = good;
    wr_u32(b, d.offset, d.value);
    EXPECT_FALSE(load_bytes(b, b.size()));
  }
  // Entries in a section that says it is untrained (the centroids then read as list data).
  {
    // Keeps the header, clears the trained word at 48 and joins the list data straight on, so the
    // centroids are absent just as in an untrained section.
    std::vector<unsigned char> b(good.begin(), good.begin() + 14 * 4);
    wr_u32(b, 48, 0);
    b.insert(b.end(), good.begin() + lists_at, good.end());
    EXPECT_FALSE(load_bytes(b, b.size()));
  }
  // An untrained empty section of a width nothing vouches for, unless the caller does.
  {
    // Starts from the empty untrained section and raises the dimension to 8192 and the projections
    // to 2048. With no entries or centroids behind it, nothing in the stream backs such a width,
    // so it loads only when the caller passes 8192 as well.
    std::vector<unsigned char> b = eb;
    wr_u32(b, 0, 8192);
    wr_u32(b, 28, 2048);
    EXPECT_FALSE(load_bytes(b, b.size()));
    Index ok = load_bytes(b, b.size(), 8192);
    EXPECT_TRUE(ok);
  }
  // Every truncation, and random flips that must never crash.
  for (size_t len = 0; len < good.size(); ++len) EXPECT_FALSE(load_bytes(good, len)) << len;
  // The fixed seed makes each run flip the same 300 bits, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<unsigned char> b = good;
    b[rng() % b.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    load_bytes(b, b.size());  // either outcome, no crash, nothing leaked
  }
  // Without a stream to read, or an index to write, the calls must return -1.
  void* out = nullptr;
  EXPECT_EQ(ivfturboquant_load(&out, nullptr, 0, 4), -1);
  EXPECT_EQ(ivfturboquant_save(nullptr, stdout, 4), -1);
}

}  // namespace

}  // namespace ivfturboquant_test
