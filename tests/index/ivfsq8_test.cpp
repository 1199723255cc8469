/*
 * Tests an IVF index that keeps 8-bit scalar-quantized codes beside the original floats, through
 * its create, train, insert, search, save and load calls. Most tests build an index with make,
 * train and load it with fill, then compare hits either with a brute-force search or with approx,
 * which recomputes a score from the quantizer module alone. fill gives row i the id i, and that
 * link is what lets a hit's id be turned back into a row. The section tests save to a byte vector,
 * patch or cut it at known offsets, and pass it to load_bytes, where an empty Index means the load
 * was refused.
 */
#include "index/ivfsq8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/ivf_test_util.hpp"
#include "index/ivfsq8.hpp"
#include "quant/scalar_quant.hpp"
#include "schema/vector.h"
#include "storage/scalar_quant.h"

namespace ivfsq8_test {

namespace {

using namespace ivftest;

struct IndexDeleter {
  void operator()(QZ_IVFSQ8Index* i) const { ivfsq8_destroy(i); }
};
using Index = std::unique_ptr<QZ_IVFSQ8Index, IndexDeleter>;

// The parameters stand in a different order from the fields of QZ_IVFSQ8Config, where iters and
// cosine come before per_dim and rerank. Check both orders when adding an option, as the values
// are all integers and a swap may still compile.
Index make(size_t dim, size_t nlist, size_t nprobe, size_t rerank, int per_dim = 0, int cosine = 0,
           size_t iters = 8) {
  QZ_IVFSQ8Config c{nlist, nprobe, iters, cosine, per_dim, rerank};
  return Index(ivfsq8_create(dim, &c));
}

// Trains on the same rows it inserts, so the quantizer range covers each inserted value and approx
// can learn that range again from rows. Tags alternate, "0" for even ids and "1" for odd ones. A
// failed ASSERT here leaves only fill, not the test that called it.
void fill(QZ_IVFSQ8Index* idx, const std::vector<float>& rows, size_t dim) {
  ASSERT_EQ(ivfsq8_train(idx, rows.data(), rows.size() / dim), 0);
  for (size_t i = 0; i < rows.size() / dim; ++i) {
    std::string tag = std::to_string(i % 2);
    ASSERT_EQ(ivfsq8_insert(idx, vec(rows.data() + i * dim, dim, {{"tag", tag.c_str()}})), 0);
  }
}

std::vector<unsigned char> save_bytes(const QZ_IVFSQ8Index* idx) {
  return section_bytes([&](FILE* f) { return ivfsq8_save(idx, f, 4); });
}

// Passing a len below b.size() gives the loader a truncated stream. The out pointer starts as a
// marker value, so a refused load can be checked to have left it untouched; it is turned into an
// owning Index only after rc is 0.
Index load_bytes(const std::vector<unsigned char>& b, size_t len, size_t dim = 0) {
  FILE* f = stream_of(b, len);
  void* out = reinterpret_cast<void*>(0x1);
  int rc = ivfsq8_load(&out, f, dim, 4);
  std::fclose(f);
  if (rc != 0) {
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    return Index();
  }
  return Index(static_cast<QZ_IVFSQ8Index*>(out));
}

// The approximate score of a row, computed the way the quantizer module itself does.
float approx(const std::vector<float>& train, size_t dim, int per_dim, const float* row,
             const float* q, QZ_DistanceType type) {
  // train and per_dim must match what the index was last trained with, because the code depends on
  // the range learned here. A row coded against another range would give another score.
  QZ_ScalarQuantConfig cfg{8, per_dim};
  QZ_ScalarQuantVector* range = scalar_quantize_train(train.data(), train.size() / dim, dim, &cfg);
  QZ_ScalarQuantVector* code = qz::sq::quantize_against(*range, row, 8, per_dim);
  float d = scalar_quant_distance(q, code, type);
  scalar_quant_vector_destroy(code);
  scalar_quant_vector_destroy(range);
  return d;
}

TEST(IvfSq8, RerankCoveringEveryCandidateGivesTheExactResult) {
  const size_t dim = 20, n = 500;
  std::vector<float> rows = clustered(n, dim, 10, 31);
  // Runs once with one range shared by all dimensions and once with a range for each dimension.
  for (int per : {0, 1}) {
    // All 8 lists are probed and the re-rank depth of 1000 exceeds the 500 rows, so neither
    // probing nor quantization can drop a true neighbour.
    Index idx = make(dim, 8, 8, 1000, per);
    fill(idx.get(), rows, dim);
    std::vector<float> queries = clustered(10, dim, 10, 32);
    for (auto type : {QZ_DISTANCE_EUCLIDEAN, QZ_DISTANCE_COSINE, QZ_DISTANCE_DOT_PRODUCT}) {
      for (size_t qi = 0; qi < 10; ++qi) {
        QZ_Vector qv{dim, queries.data() + qi * dim, nullptr};
        Results res(10);
        int got = ivfsq8_search(idx.get(), &qv, 10, res.data(), type, nullptr, nullptr);
        auto want = brute_knn(rows, dim, qv.data, 10, type);
        ASSERT_EQ(got, 10);
        for (size_t i = 0; i < 10; ++i) {
          EXPECT_EQ(res[i].id, want[i].id);
          // Comparing the bytes is stricter than comparing floats: 0.0 and -0.0 would count as
          // different here.
          EXPECT_EQ(std::memcmp(&res[i].distance, &want[i].dist, 4), 0);
        }
      }
    }
  }
}

TEST(IvfSq8, WithoutRerankHitsCarryApproximateScoresInOrder) {
  const size_t dim = 12;
  std::vector<float> rows = clustered(200, dim, 5, 33);
  for (int per : {0, 1}) {
    // Re-rank depth 0 leaves the approximate scores in the results, and probing 4 of 4 lists makes
    // all 200 rows candidates.
    Index idx = make(dim, 4, 4, 0, per);
    fill(idx.get(), rows, dim);
    QZ_Vector qv{dim, rows.data() + 7 * dim, nullptr};
    Results res(15);
    ASSERT_EQ(
        ivfsq8_search(idx.get(), &qv, 15, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr), 15);
    for (size_t i = 0; i < 15; ++i) {
      float want =
          approx(rows, dim, per, rows.data() + res[i].id * dim, qv.data, QZ_DISTANCE_EUCLIDEAN);
      EXPECT_EQ(std::memcmp(&res[i].distance, &want, 4), 0) << i;
      if (i) {
        EXPECT_LE(res[i - 1].distance, res[i].distance);
      }
    }
  }
}

TEST(IvfSq8, PartialRerankMixesExactAndApproximateScores) {
  const size_t dim = 10;
  std::vector<float> rows = clustered(300, dim, 6, 35);
  // Depth 3 with 10 hits requested means that at most three hits can have had their score replaced
  // by an exact one.
  Index idx = make(dim, 4, 4, 3);
  fill(idx.get(), rows, dim);
  QZ_Vector qv{dim, rows.data() + 11 * dim, nullptr};
  Results res(10);
  ASSERT_EQ(ivfsq8_search(idx.get(), &qv, 10, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            10);
  size_t exact = 0;
  for (size_t i = 0; i < 10; ++i) {
    const float* row = rows.data() + res[i].id * dim;
    QZ_Vector rv{dim, const_cast<float*>(row), nullptr};
    float e = distance(&qv, &rv, QZ_DISTANCE_EUCLIDEAN);
    float a = approx(rows, dim, 0, row, qv.data, QZ_DISTANCE_EUCLIDEAN);
    EXPECT_TRUE(res[i].distance == e || res[i].distance == a);
    // A hit counts as exact only when the two scores differ. If they happen to coincide, the hit
    // can't be told apart and is left out, which is why the count is checked as an upper bound.
    if (res[i].distance == e && e != a) ++exact;
    if (i) {
      EXPECT_LE(res[i - 1].distance, res[i].distance);
    }
  }
  EXPECT_LE(exact, 3u);
}

TEST(IvfSq8, CosineModeCentroidsFromUnitCopiesTemplateFromTheVectorsAsGiven) {
  const size_t dim = 4;
  std::vector<float> rows = clustered(40, dim, 2, 37);
  // Scaling by 10 moves the vectors well away from unit length, so centroids taken from the raw
  // rows would fail the length check below.
  for (float& x : rows) x *= 10.0f;
  const std::vector<float> original = rows;
  Index idx = make(dim, 2, 2, 10, 0, 1, 0);
  ASSERT_EQ(ivfsq8_train(idx.get(), rows.data(), 40), 0);
  EXPECT_EQ(rows, original);  // caller's data untouched
  auto b = save_bytes(idx.get());
  // Seeds (0 iterations) are the first two training vectors scaled to unit length.
  const size_t cent = 36;
  for (size_t c = 0; c < 2; ++c) {
    float ss = 0;
    for (size_t d = 0; d < dim; ++d)
      ss += rd_f32(b, cent + 4 * (c * dim + d)) * rd_f32(b, cent + 4 * (c * dim + d));
    EXPECT_NEAR(ss, 1.0f, 1e-5f);
  }
  // With 2 centroids of 4 floats the template starts at 36 + 32 = 68. Its four leading words hold
  // the dimension, the bit width, the per-dimension flag and the dimension again; the range
  // follows at 84 and 88.
  const size_t tmpl = cent + 4 * 2 * dim;
  EXPECT_EQ(rd_u32(b, tmpl), dim);
  EXPECT_EQ(rd_u32(b, tmpl + 4), 8u);
  EXPECT_EQ(rd_u32(b, tmpl + 8), 0u);
  EXPECT_EQ(rd_u32(b, tmpl + 12), dim);
  float lo = original[0], hi = original[0];
  // With per_dim 0 one minimum and one maximum cover all values, so both are taken over the whole
  // unscaled training set.
  for (float x : original) lo = std::min(lo, x), hi = std::max(hi, x);
  EXPECT_EQ(rd_f32(b, tmpl + 16), lo);
  EXPECT_EQ(rd_f32(b, tmpl + 20), hi);
  // Inserted vectors are stored unscaled: an exact search returns them as given.
  ASSERT_EQ(ivfsq8_insert(idx.get(), vec(rows.data(), dim)), 0);
  QZ_Vector qv{dim, rows.data(), nullptr};
  Results res(1);
  ASSERT_EQ(ivfsq8_search(idx.get(), &qv, 1, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            1);
  EXPECT_EQ(res[0].distance, 0.0f);
  EXPECT_EQ(std::memcmp(res[0].vector->data, rows.data(), dim * 4), 0);
}

TEST(IvfSq8, LifecycleUpdateRetrainAndRange) {
  const size_t dim = 2;
  // With 0 iterations the centroids stay at the two training rows, here (0,0) and (100,100), so
  // each entry's list is known. Only one list is probed per search.
  Index idx = make(dim, 2, 1, 10, 0, 0, 0);
  const float pt[] = {1, 1};
  QZ_Vector* v = vec(pt, dim);
  // A refused insert leaves v with the caller, which is why the same pointer can be inserted again
  // once the index is trained.
  EXPECT_EQ(ivfsq8_insert(idx.get(), v), -1);
  QZ_Vector qv{dim, const_cast<float*>(pt), nullptr};
  Results res(4);
  EXPECT_EQ(ivfsq8_search(idx.get(), &qv, 1, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            -1);
  const float one[] = {0, 0};
  EXPECT_EQ(ivfsq8_train(idx.get(), one, 1), -1);  // fewer rows than lists
  const float train[] = {0, 0, 100, 100};
  ASSERT_EQ(ivfsq8_train(idx.get(), train, 2), 0);
  ASSERT_EQ(ivfsq8_insert(idx.get(), v), 0);
  const float far[] = {99, 99};
  ASSERT_EQ(ivfsq8_insert(idx.get(), vec(far, dim, {{"k", "v"}})), 0);
  // Update moves entry 0 to the far list and re-codes it.
  ASSERT_EQ(ivfsq8_update(idx.get(), 0, far, dim), 0);
  QZ_Vector qfar{dim, const_cast<float*>(far), nullptr};
  // The query probes only the list around (100,100). Finding two hits there shows that entry 0,
  // inserted at (1,1), has left the list around (0,0).
  ASSERT_EQ(ivfsq8_search(idx.get(), &qfar, 4, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
            2);
  EXPECT_EQ(res[0].distance, 0.0f);
  EXPECT_EQ(res[1].distance, 0.0f);
  res.clear();
  // Both entries lie at distance 0, which a radius of 0 still includes; the filter keeps entry 1
  // alone, since entry 0 has no metadata.
  EXPECT_EQ(
      ivfsq8_range_search(idx.get(), &qfar, 0.0f, res.data(), 4, QZ_DISTANCE_EUCLIDEAN, "k", "v"),
      1);
  EXPECT_EQ(res[0].id, 1u);
  res.clear();
  // Range order: newest first within the list.
  EXPECT_EQ(ivfsq8_range_search(idx.get(), &qfar, 1.0f, res.data(), 4, QZ_DISTANCE_EUCLIDEAN,
                                nullptr, nullptr),
            2);
  // The update placed entry 0 in this list after entry 1, so it counts as the newer one despite
  // its lower id.
  EXPECT_EQ(res[0].id, 0u);
  res.clear();
  EXPECT_EQ(ivfsq8_delete(idx.get(), 0), 0);
  EXPECT_EQ(ivfsq8_delete(idx.get(), 0), -1);
  EXPECT_EQ(ivfsq8_update(idx.get(), 0, far, dim), -1);
  EXPECT_EQ(ivfsq8_count(idx.get()), 1u);
  // Retraining on a wider range re-codes the live entry: with rerank 0 its approximate score
  // follows the new template.
  const float wide[] = {-200, -200, 300, 300};
  ASSERT_EQ(ivfsq8_train(idx.get(), wide, 2), 0);
  auto bytes = save_bytes(idx.get());
  Index back = load_bytes(bytes, bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(save_bytes(back.get()).size(), bytes.size());
  QZ_IVFSQ8Config c0{2, 1, 0, 0, 0, 0};
  Index norerank(ivfsq8_create(dim, &c0));
  ASSERT_EQ(ivfsq8_train(norerank.get(), train, 2), 0);
  ASSERT_EQ(ivfsq8_insert(norerank.get(), vec(far, dim)), 0);
  ASSERT_EQ(ivfsq8_train(norerank.get(), wide, 2), 0);
  ASSERT_EQ(
      ivfsq8_search(norerank.get(), &qfar, 1, res.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
      1);
  std::vector<float> widev(wide, wide + 4);
  // The expected score uses the range -200 to 300 of the second training, not the range 0 to 100
  // in force when the vector was inserted.
  EXPECT_EQ(res[0].distance, approx(widev, dim, 0, far, far, QZ_DISTANCE_EUCLIDEAN));
}

TEST(IvfSq8, SectionKeepsCodesByteForByteAndRefusesMismatchedTemplates) {
  const size_t dim = 5;
  std::vector<float> rows = clustered(60, dim, 3, 41);
  Index idx = make(dim, 3, 3, 4, 1);
  fill(idx.get(), rows, dim);
  ASSERT_EQ(ivfsq8_delete(idx.get(), 2), 0);
  auto bytes = save_bytes(idx.get());
  Index back = load_bytes(bytes, bytes.size(), dim);
  ASSERT_TRUE(back);
  EXPECT_EQ(ivfsq8_count(back.get()), 59u);
  Index third = load_bytes(save_bytes(back.get()), save_bytes(back.get()).size());
  ASSERT_TRUE(third);
  EXPECT_EQ(save_bytes(third.get()), bytes);
  for (size_t qi = 0; qi < 5; ++qi) {
    QZ_Vector qv{dim, rows.data() + qi * dim, nullptr};
    Results r1(6), r2(6);
    ASSERT_EQ(
        ivfsq8_search(idx.get(), &qv, 6, r1.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr),
        ivfsq8_search(back.get(), &qv, 6, r2.data(), QZ_DISTANCE_EUCLIDEAN, nullptr, nullptr));
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(r1[i].id, r2[i].id);
      EXPECT_EQ(r1[i].distance, r2[i].distance);
    }
  }
  // Three centroids of 5 floats take 60 bytes, so the template starts at 96.
  const size_t tmpl = 36 + 4 * 3 * dim;
  struct Patch {
    size_t off;
    uint32_t v;
  };
  // Each patch changes one template word so that it contradicts the rest: dimension 6 instead of
  // 5, 4 bits instead of 8, a shared range instead of one per dimension, and a last word of 10
  // instead of 5.
  for (Patch p :
       {Patch{tmpl, dim + 1}, Patch{tmpl + 4, 4}, Patch{tmpl + 8, 0}, Patch{tmpl + 12, dim * 2}}) {
    auto b = bytes;
    wr_u32(b, p.off, p.v);
    EXPECT_FALSE(load_bytes(b, b.size())) << p.off;
  }
  // An untrained section with entries has no template for their codes.
  auto untrained = bytes;
  // Clears the trained word, then removes bytes 36 to 152: 60 of centroids, 16 of template words
  // and 40 of ranges. The list data then follows the header directly.
  wr_u32(untrained, 28, 0);
  untrained.erase(untrained.begin() + 36,
                  untrained.begin() + static_cast<long>(tmpl + 16 + 8 * dim));
  EXPECT_FALSE(load_bytes(untrained, untrained.size()));
}

TEST(IvfSq8, IdsRunOutBeforeTheSectionCannotHoldTheNextId) {
  const size_t dim = 3;
  Index idx = make(dim, 2, 2, 4);
  // The last argument below, 32, is the offset of the final header word, between the trained word
  // at 28 and the centroids at 36.
  fill(idx.get(), clustered(8, dim, 2, 43), dim);
  expect_ids_run_out<QZ_IVFSQ8Index>(
      {ivfsq8_insert, ivfsq8_count, ivfsq8_search, ivfsq8_save, ivfsq8_load, ivfsq8_destroy},
      idx.get(), dim, 32);
}

TEST(IvfSq8, EveryTruncationAndRandomFlipsFailCleanly) {
  const size_t dim = 3;
  std::vector<float> rows = clustered(24, dim, 2, 43);
  Index idx = make(dim, 2, 2, 5);
  fill(idx.get(), rows, dim);
  auto bytes = save_bytes(idx.get());
  for (size_t len = 0; len < bytes.size(); ++len) EXPECT_FALSE(load_bytes(bytes, len)) << len;
  std::mt19937 rng(9);
  QZ_Vector qv{dim, rows.data(), nullptr};
  for (int round = 0; round < 400; ++round) {
    auto b = bytes;
    // Flips up to three bits per round; two flips can land on the same bit and cancel out.
    for (int f = 0; f < 3; ++f)
      b[rng() % b.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    Index got = load_bytes(b, b.size());
    // A refusal is a valid outcome, and so is a load, for instance when a flip only changes a
    // stored float. A loaded index must then get through a filtered search, a range search and a
    // save, whatever hits it returns.
    if (!got) continue;
    Results res(5);
    ivfsq8_search(got.get(), &qv, 5, res.data(), QZ_DISTANCE_COSINE, "tag", "1");
    res.clear();
    ivfsq8_range_search(got.get(), &qv, 5.0f, res.data(), 5, QZ_DISTANCE_EUCLIDEAN, nullptr,
                        nullptr);
    EXPECT_FALSE(save_bytes(got.get()).empty());
  }
}

}  // namespace

}  // namespace ivfsq8_test
