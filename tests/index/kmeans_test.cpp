// Every trainer built on Lloyd's k-means, pinned to the exact bits it produces: the IVF coarse
// quantizer (both seedings), the PQ index, the stand-alone codebook, the DiskANN quantizer and
// the host IVF-PQ trainer. Each differs in its seeding, its empty-cluster rule, how a tie or a
// NaN score is placed, how a mean is taken and what distance ranks the centroids, so a change to
// any of those shows as a changed CRC-32 of the output floats. Inputs are small and seeded, and
// cover fewer rows than clusters, duplicate rows (clusters that empty), dimension 1, odd sizes
// and rows that cannot be placed.
#include "index/kmeans.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/crc32.hpp"
#include "index/codebook.h"
#include "index/diskann.h"
#include "index/diskann_internal.hpp"
#include "index/ivf_common.hpp"
#include "index/pq.h"
#include "index/pq.hpp"
#include "math/kernels.hpp"
#include "specialized/gpu.h"

namespace kmeans_test {

namespace {

// Rows on a grid of sevenths in [-3, 3]: sums and means round, and equal distances occur.
std::vector<float> grid_rows(size_t n, size_t dim, uint32_t seed) {
  std::vector<float> v(n * dim);
  uint32_t s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int>((s >> 8) % 43) - 21) / 7.0f;
  }
  return v;
}

// n rows that repeat `distinct` different rows in turn: seeds coincide and clusters empty.
std::vector<float> repeated_rows(size_t n, size_t dim, size_t distinct, uint32_t seed) {
  const std::vector<float> base = grid_rows(distinct, dim, seed);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i)
    for (size_t d = 0; d < dim; ++d) v[i * dim + d] = base[(i % distinct) * dim + d];
  return v;
}

// Grid rows with row 0 holding a NaN and row 3 an infinity: the first seed scores NaN against
// everything, which is where the trainers' placement rules part.
std::vector<float> unplaceable_rows(size_t n, size_t dim, uint32_t seed) {
  std::vector<float> v = grid_rows(n, dim, seed);
  v[0] = NAN;
  v[3 * dim + dim - 1] = INFINITY;
  return v;
}

// Four rows of dimension 2 for two centroids seeded from rows 0 and 2 (row 3 repeats row 2).
// Row 1 (the origin) has squared sums 2 + 26 * 2^-23 to row 0 and 2 + 24 * 2^-23 to row 2, whose
// square roots are the same float: by Euclidean distance it ties and joins centroid 0, ending
// at {0, 1} and {2, 3}; by squared sum it joins centroid 1, ending at {0, 2, 3} and {1}.
std::vector<float> root_tie_rows() {
  return {1.0f, 0x1.00001ap+0f, 0.0f, 0.0f, 0x1.000018p+0f, 1.0f, 0x1.000018p+0f, 1.0f};
}

enum class Input { kGrid, kRepeated, kUnplaceable, kRootTie };

std::vector<float> input(Input kind, size_t n, size_t dim, uint32_t seed) {
  switch (kind) {
    case Input::kGrid:
      return grid_rows(n, dim, seed);
    case Input::kRepeated:
      return repeated_rows(n, dim, 3, seed);
    case Input::kUnplaceable:
      return unplaceable_rows(n, dim, seed);
    case Input::kRootTie:
      return root_tie_rows();
  }
  return {};
}

uint32_t crc_of(const std::vector<float>& v) {
  return qz::crc32(v.data(), v.size() * sizeof(float));
}
uint32_t crc_of(const float* p, size_t n) { return qz::crc32(p, n * sizeof(float)); }

struct Case {
  const char* name;
  Input kind;
  size_t n, dim, k;  // k: clusters (for PQ kinds, nbits; for DiskANN unused)
  size_t m;          // subspaces where the trainer has them
  size_t iters;
  uint32_t crc;
};

TEST(KmeansPinned, IvfCoarseFirstRowSeeds) {
  // IVF-Flat, IVF-SQ8 and IVF-TurboQuant train through this form.
  const Case cases[] = {
      {"odd sizes", Input::kGrid, 37, 5, 6, 0, 8, 2781406055u},
      {"dim 1", Input::kGrid, 11, 1, 4, 0, 5, 3002740317u},
      {"duplicate rows", Input::kRepeated, 20, 3, 5, 0, 4, 790620411u},
      {"NaN seed", Input::kUnplaceable, 17, 4, 3, 0, 3, 1140619847u},
      {"seeds only", Input::kGrid, 9, 2, 9, 0, 0, 726308348u},
  };
  for (const Case& c : cases) {
    const std::vector<float> rows = input(c.kind, c.n, c.dim, 7);
    EXPECT_EQ(crc_of(qz::ivf::kmeans(rows.data(), c.n, c.dim, c.k, c.iters)), c.crc) << c.name;
  }
}

TEST(KmeansPinned, IvfpqSpreadSeedsSkippingUnplaceable) {
  const qz::ivf::KmeansOptions opts{true, true};
  const Case cases[] = {
      {"odd sizes", Input::kGrid, 37, 5, 6, 0, 8, 32461749u},
      {"dim 1", Input::kGrid, 11, 1, 4, 0, 5, 3891150752u},
      {"duplicate rows", Input::kRepeated, 20, 3, 5, 0, 4, 96957087u},
      {"unplaceable rows", Input::kUnplaceable, 17, 4, 3, 0, 3, 2556538545u},
      {"fewer rows than clusters", Input::kGrid, 3, 2, 5, 0, 2, 3449721492u},
  };
  for (const Case& c : cases) {
    const std::vector<float> rows = input(c.kind, c.n, c.dim, 11);
    EXPECT_EQ(crc_of(qz::ivf::kmeans(rows.data(), c.n, c.dim, c.k, c.iters, opts)), c.crc)
        << c.name;
  }
}

TEST(KmeansPinned, PqIndexCodebooks) {
  // k is nbits here.
  const Case cases[] = {
      {"odd sizes", Input::kGrid, 29, 6, 3, 3, 7, 4288796178u},
      {"fewer rows than clusters", Input::kGrid, 5, 4, 3, 2, 4, 3565608498u},
      {"dim 1", Input::kGrid, 13, 1, 2, 1, 6, 2063349159u},
      {"duplicate rows", Input::kRepeated, 24, 4, 3, 2, 5, 3982674447u},
      {"NaN rows", Input::kUnplaceable, 21, 4, 2, 2, 3, 1428915447u},
      {"seeds only", Input::kGrid, 19, 4, 2, 2, 0, 3885790459u},
  };
  for (const Case& c : cases) {
    const std::vector<float> rows = input(c.kind, c.n, c.dim, 13);
    const QZ_PQConfig cfg{c.m, static_cast<uint8_t>(c.k), c.iters};
    QZ_PQIndex* pq = pq_create(c.dim, &cfg);
    ASSERT_NE(pq, nullptr) << c.name;
    ASSERT_EQ(pq_train(pq, rows.data(), c.n), 0) << c.name;
    EXPECT_EQ(crc_of(pq->codebooks), c.crc) << c.name;
    pq_destroy(pq);
  }
}

TEST(KmeansPinned, StandAloneCodebook) {
  // k is nbits here. Empty centroids restart from rows drawn from the training seed.
  const Case cases[] = {
      {"odd sizes", Input::kGrid, 29, 6, 3, 3, 7, 132608783u},
      {"fewer rows than clusters", Input::kGrid, 5, 4, 3, 2, 4, 2570747543u},
      {"dim 1", Input::kGrid, 13, 1, 2, 1, 6, 2207100368u},
      {"duplicate rows", Input::kRepeated, 24, 4, 3, 2, 5, 1523593529u},
      {"NaN rows", Input::kUnplaceable, 21, 4, 2, 2, 3, 2070161414u},
  };
  for (const Case& c : cases) {
    const std::vector<float> rows = input(c.kind, c.n, c.dim, 17);
    QZ_Codebook* cb = codebook_create(c.dim, c.m, static_cast<uint8_t>(c.k));
    ASSERT_NE(cb, nullptr) << c.name;
    // A second training starts over: the first one's centroids must not leak into it.
    ASSERT_EQ(codebook_train(cb, rows.data(), c.n, 2), 0) << c.name;
    ASSERT_EQ(codebook_train(cb, rows.data(), c.n, c.iters), 0) << c.name;
    EXPECT_EQ(crc_of(cb->centroids, cb->m * cb->ksub * cb->dsub), c.crc) << c.name;
    codebook_destroy(cb);
  }
}

class KmeansDiskann : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz_kmeans_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    qz::diskann::g_build_threads = 0;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // CRC of the quantizer's codebooks after a build of `rows`.
  uint32_t books(const std::vector<float>& rows, size_t n, size_t dim) {
    const std::string data = dir_ + "/data.bin";
    QZ_DiskANNConfig cfg;
    diskann_config_init(&cfg);
    cfg.data_path = data.c_str();
    cfg.max_degree = 8;
    cfg.build_beam_width = 8;
    QZ_DiskANNIndex* x = diskann_create(dim, &cfg);
    EXPECT_NE(x, nullptr);
    if (!x) return 0;
    EXPECT_EQ(diskann_build(x, rows.data(), n, dim), 0);
    const uint32_t crc = crc_of(x->pq.codebooks);
    diskann_destroy(x);
    return crc;
  }
  std::string dir_;
};

TEST_F(KmeansDiskann, QuantizerCodebooks) {
  // 256 centroids per subspace once there are that many rows; fewer rows give one each.
  const Case cases[] = {
      {"two subspaces", Input::kGrid, 300, 8, 0, 0, 10, 2729280260u},
      {"fewer rows than 256", Input::kGrid, 40, 8, 0, 0, 10, 3115561367u},
      {"dim 1", Input::kGrid, 270, 1, 0, 0, 10, 2239528201u},
      {"duplicate rows", Input::kRepeated, 290, 12, 0, 0, 10, 1275591906u},
      {"odd dim", Input::kGrid, 261, 3, 0, 0, 10, 1123382060u},
      {"NaN rows", Input::kUnplaceable, 264, 4, 0, 0, 10, 1873813359u},
  };
  for (const Case& c : cases) {
    const std::vector<float> rows = input(c.kind, c.n, c.dim, 19);
    EXPECT_EQ(books(rows, c.n, c.dim), c.crc) << c.name;
    // Subspaces trained on several threads give the same bits.
    qz::diskann::g_build_threads = 3;
    EXPECT_EQ(books(rows, c.n, c.dim), c.crc) << c.name << ", 3 threads";
    qz::diskann::g_build_threads = 0;
  }
}

TEST(KmeansPinned, HostIvfpqTrainer) {
  // k is the number of centroids, m the subquantizers (2 bits each). The output buffers start
  // filled with a marker, since the trainer leaves some of them as it found them.
  const Case cases[] = {
      {"odd sizes", Input::kGrid, 37, 6, 5, 3, 0, 1048509237u},
      {"stride not dividing", Input::kGrid, 10, 3, 4, 3, 0, 549856650u},
      {"fewer rows than centroids", Input::kGrid, 3, 4, 5, 2, 0, 2971311828u},
      {"dim 1", Input::kGrid, 11, 1, 4, 1, 0, 2161768259u},
      {"duplicate rows", Input::kRepeated, 20, 4, 5, 2, 0, 2778620580u},
      {"NaN rows", Input::kUnplaceable, 17, 4, 3, 2, 0, 388441709u},
      {"Euclidean tie", Input::kRootTie, 4, 2, 2, 1, 0, 1665891990u},
  };
  QZ_GPUContext* ctx = gpu_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  for (const Case& c : cases) {
    const std::vector<float> rows = input(c.kind, c.n, c.dim, 23);
    std::vector<float> out(c.k * c.dim + c.m * 4 * (c.dim / c.m), -7.25f);
    ASSERT_EQ(gpu_train_ivfpq(ctx, rows.data(), c.n, c.dim, c.k, c.m, 2, out.data(),
                              out.data() + c.k * c.dim),
              0)
        << c.name;
    EXPECT_EQ(crc_of(out), c.crc) << c.name;
  }
  gpu_destroy(ctx);
}

// The rules run straight through train(), on shapes that take both ways of scoring: rows packed
// (more than one slice of 256 rows, centroids in more than one block of 64, the last ones
// partial) and centroids packed (few centroids, or rows long beside their number). Rows that score
// NaN or infinity against everything sit in both slices, away from the seeds, so every
// placement rule meets them after the first round too. Every kernel path the CPU has runs them.
std::vector<float> rows_with_holes(size_t n, size_t dim, uint32_t seed) {
  std::vector<float> v = grid_rows(n, dim, seed);
  v[100 * dim] = NAN;
  v[101 * dim + dim - 1] = INFINITY;
  v[(n - 2) * dim] = -INFINITY;
  return v;
}

TEST(KmeansPinned, EveryPlacementAndScoreOnBothPackings) {
  using qz::kmeans::Placement;
  using qz::kmeans::Score;
  struct Shape {
    const char* name;
    size_t n, dim, k;
  } shapes[] = {
      {"rows packed", 300, 5, 70},
      {"rows packed, root ties", 300, 3, 70},
      {"centroids packed, long rows", 150, 70, 33},
      {"centroids packed, few centroids", 270, 8, 4},
  };
  // CRC per shape, for (placement, score) = (first, squared), (first, rooted), (below max,
  // squared), (below max, rooted), (finite only, squared), (finite only, rooted).
  const uint32_t crcs[][6] = {
      {4027083477u, 4027083477u, 2451505992u, 2451505992u, 3108993064u, 3108993064u},
      {4248491666u, 1743850355u, 2989062184u, 2556589880u, 112556785u, 754873825u},
      {3732339061u, 3732339061u, 3294085948u, 3294085948u, 3179800201u, 3179800201u},
      {347396695u, 347396695u, 3778179623u, 3778179623u, 1710523797u, 1710523797u},
  };
  const Placement placements[] = {Placement::kFromFirst, Placement::kBelowMax,
                                  Placement::kFiniteOnly};
  using qz::kernels::Path;
  const Path saved = qz::kernels::active_path();
  for (const Path path : {Path::Scalar, Path::Avx2, Path::Avx512}) {
    if (!qz::kernels::force_path(path)) continue;  // the CPU lacks it
    for (size_t sh = 0; sh < std::size(shapes); ++sh) {
      const Shape& shape = shapes[sh];
      const std::vector<float> rows = rows_with_holes(shape.n, shape.dim, 29);
      for (size_t p = 0; p < 3; ++p) {
        for (const Score score : {Score::kSquared, Score::kRooted}) {
          qz::kmeans::Rules rules;
          rules.placement = placements[p];
          rules.score = score;
          rules.rounds = 4;
          std::vector<float> cent(shape.k * shape.dim);
          qz::kmeans::Scratch scratch;
          qz::kmeans::train(rows.data(), shape.n, shape.dim, shape.k, rules, cent.data(), scratch);
          EXPECT_EQ(crc_of(cent), crcs[sh][p * 2 + (score == Score::kRooted)])
              << shape.name << ", placement " << p << ", rooted " << (score == Score::kRooted)
              << ", path " << static_cast<int>(path);
        }
      }
    }
  }
  qz::kernels::force_path(saved);
}

TEST(KmeansPinned, RootTieOnBothPackings) {
  // As root_tie_rows, among far-off seeds: the origin's squared sums to seed 0 (P) and seed
  // `partner` (Q) differ, their square roots do not. By Euclidean distance it stays with centroid
  // 0; by squared sum it moves to the partner. Components past the second are zero.
  struct Layout {
    const char* name;
    size_t k, dim, partner;
  } layouts[] = {
      {"rows packed, the pair in two blocks", 70, 2, 65},
      {"centroids packed", 2, 4, 1},
  };
  for (const Layout& l : layouts) {
    const size_t n = l.k + 1, dim = l.dim;
    std::vector<float> rows(n * dim, 0.0f);  // the last row is the origin
    for (size_t c = 0; c < l.k; ++c) {
      rows[c * dim] = 1000.0f + 10.0f * static_cast<float>(c);
      rows[c * dim + 1] = 1000.0f;
    }
    rows[0] = 1.0f;
    rows[1] = 0x1.00001ap+0f;
    rows[l.partner * dim] = 0x1.000018p+0f;
    rows[l.partner * dim + 1] = 1.0f;
    for (const auto score : {qz::kmeans::Score::kRooted, qz::kmeans::Score::kSquared}) {
      qz::kmeans::Rules rules;
      rules.score = score;
      rules.placement = qz::kmeans::Placement::kBelowMax;
      rules.rounds = 1;
      std::vector<float> cent(l.k * dim);
      qz::kmeans::Scratch scratch;
      qz::kmeans::train(rows.data(), n, dim, l.k, rules, cent.data(), scratch);
      const bool rooted = score == qz::kmeans::Score::kRooted;
      EXPECT_EQ(cent[0], rooted ? 0.5f : 1.0f) << l.name << ", rooted " << rooted;
      EXPECT_EQ(cent[l.partner * dim + 1], rooted ? 1.0f : 0.5f) << l.name << ", rooted " << rooted;
    }
  }
}

}  // namespace

}  // namespace kmeans_test
