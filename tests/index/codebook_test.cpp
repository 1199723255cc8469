/*
 * Checks a codebook that cuts a vector into m subspaces of dsub floats and stands a centroid
 * number, one byte, in for each piece. The usual path is to create a handle, train it on generated
 * rows, then encode, decode, measure or save with it. Encoding, decoding and measuring need the
 * trained flag, so a test either trains first or fills the centroids and sets the flag by hand.
 * Refused calls answer with -1 or a null handle, and file tests compare raw bytes, which ties them
 * to the 21-byte header that one helper rebuilds.
 */
#include "index/codebook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/random_rows.hpp"
#include "core/temp_dir_util.hpp"
#include "math/kernels.hpp"
#include "quant/codebook_detail.hpp"

namespace codebook_test {

namespace {

using qz_test::lcg_rows;
using qz_test::read_bytes;
using qz_test::write_bytes;

// Releases the handle through codebook_destroy, also when a failed ASSERT leaves the test early.
struct CbDeleter {
  void operator()(QZ_Codebook* cb) const { codebook_destroy(cb); }
};
using CbPtr = std::unique_ptr<QZ_Codebook, CbDeleter>;

// The process id keeps test processes that run at once apart, and the tag keeps the files of one
// process apart. The caller removes the file.
std::string temp_path(const char* tag) {
  return ::testing::TempDir() + "qz_codebook_" + tag + "_" + std::to_string(::getpid()) + ".qzcb";
}

// Appends the low byte first whatever the host's byte order: 0x80000000 becomes 00 00 00 80.
void put_u32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Rebuilds the file header without padding: 4 magic bytes, three 4-byte numbers, 1 byte for nbits
// and 4 for the flag make 21. No centroids follow; a caller that wants payload appends it.
std::vector<unsigned char> header(uint32_t version, uint32_t dim, uint32_t m, uint8_t nbits,
                                  uint32_t trained) {
  std::vector<unsigned char> b = {'Q', 'Z', 'C', 'B'};
  put_u32(b, version);
  put_u32(b, dim);
  put_u32(b, m);
  b.push_back(nbits);
  put_u32(b, trained);
  return b;
}

// The row count is data.size() / dim, so data must hold whole rows: 3600 floats at dim 12 are 300
// rows. The checks are EXPECT because ASSERT cannot be used in a function that returns a value; a
// null handle still ends in a refused training, not a crash.
CbPtr trained_codebook(size_t dim, size_t m, uint8_t nbits, const std::vector<float>& data,
                       size_t iters = 8) {
  CbPtr cb(codebook_create(dim, m, nbits));
  EXPECT_NE(cb, nullptr);
  EXPECT_EQ(codebook_train(cb.get(), data.data(), data.size() / dim, iters), 0);
  return cb;
}

// A shape needs a nonzero dim, a nonzero m that divides it, and nbits from 1 to 8, so that a code
// fits one byte. 10 / 4 leaves 2 over and is refused.
TEST(Codebook, CreateValidatesShape) {
  struct Case {
    size_t dim, m;
    uint8_t nbits;
    bool ok;
  } cases[] = {{10, 4, 2, false}, {8, 4, 0, false}, {8, 4, 9, false}, {0, 1, 1, false},
               {8, 0, 1, false},  {8, 4, 2, true},  {8, 8, 8, true},  {7, 1, 1, true}};
  for (const Case& c : cases) {
    CbPtr cb(codebook_create(c.dim, c.m, c.nbits));
    EXPECT_EQ(cb != nullptr, c.ok) << c.dim << "/" << c.m << "/" << int(c.nbits);
  }
  CbPtr cb(codebook_create(8, 4, 2));
  ASSERT_NE(cb, nullptr);
  // 8 floats over 4 subspaces give dsub 2, and 2 bits give ksub 4, so the loop below covers 4 * 4
  // * 2 = 32 floats.
  EXPECT_EQ(cb->dsub, 2u);
  EXPECT_EQ(cb->ksub, 4u);
  EXPECT_EQ(cb->trained, 0);
  for (size_t i = 0; i < cb->m * cb->ksub * cb->dsub; ++i) EXPECT_EQ(cb->centroids[i], 0.0f);
  codebook_destroy(nullptr);
}

TEST(Codebook, RefusesWorkUntilTrained) {
  CbPtr cb(codebook_create(8, 4, 2));
  std::vector<float> v(8, 1.0f);
  uint8_t codes[4] = {0, 0, 0, 0};
  EXPECT_EQ(codebook_encode(cb.get(), v.data(), codes), -1);
  EXPECT_EQ(codebook_decode(cb.get(), codes, v.data()), -1);
  // A distance is a square root and cannot be negative, which leaves -1 free to report a refusal.
  EXPECT_EQ(codebook_distance_adc(cb.get(), v.data(), codes), -1.0f);

  auto data = lcg_rows(20, 8, 1, -2.0f, 2.0f);
  // Each of these calls is wrong in one argument: no rounds, no data, no rows, no handle. None may
  // set the trained flag.
  EXPECT_EQ(codebook_train(cb.get(), data.data(), 20, 0), -1);
  EXPECT_EQ(codebook_train(cb.get(), nullptr, 20, 3), -1);
  EXPECT_EQ(codebook_train(cb.get(), data.data(), 0, 3), -1);
  EXPECT_EQ(codebook_train(nullptr, data.data(), 20, 3), -1);
  EXPECT_EQ(cb->trained, 0);

  ASSERT_EQ(codebook_train(cb.get(), data.data(), 20, 3), 0);
  EXPECT_EQ(cb->trained, 1);
  // The codebook is trained by now, so these refusals come from the null pointers and not from the
  // flag.
  EXPECT_EQ(codebook_encode(cb.get(), nullptr, codes), -1);
  EXPECT_EQ(codebook_encode(cb.get(), v.data(), nullptr), -1);
  EXPECT_EQ(codebook_decode(cb.get(), nullptr, v.data()), -1);
  EXPECT_EQ(codebook_distance_adc(cb.get(), nullptr, codes), -1.0f);
}

// Comparing saved files covers the header and the centroids in one step.
TEST(Codebook, TrainingIsDeterministicAndRetrainable) {
  auto data = lcg_rows(300, 12, 7, -2.0f, 2.0f);
  CbPtr a = trained_codebook(12, 3, 4, data);
  CbPtr b = trained_codebook(12, 3, 4, data);
  std::string pa = temp_path("det_a"), pb = temp_path("det_b");
  ASSERT_EQ(codebook_save(a.get(), pa.c_str()), 0);
  ASSERT_EQ(codebook_save(b.get(), pb.c_str()), 0);
  auto fa = read_bytes(pa);
  EXPECT_EQ(fa, read_bytes(pb));
  // 3 subspaces of 16 centroids with 4 floats each are 16 * 12 = 192 floats, or 768 bytes, after
  // the 21-byte header.
  EXPECT_EQ(fa.size(), 21u + 4u * 16u * 12u);

  // Training again starts afresh from the same seed.
  ASSERT_EQ(codebook_train(a.get(), data.data(), 300, 8), 0);
  // Rows, count and the 8 rounds equal those of the first training, so anything carried over from
  // the old centroids would change the bytes.
  ASSERT_EQ(codebook_save(a.get(), pa.c_str()), 0);
  EXPECT_EQ(read_bytes(pa), fa);
  std::remove(pa.c_str());
  std::remove(pb.c_str());
}

TEST(Codebook, EmptyCentroidsAreReseededFromTrainingRows) {
  // Three distinct rows, nbits 4: centroids 3..15 start at zero and have no members.
  std::vector<float> data = {1, 2, 3, 4, -1, 5, 6, -7, 0.5f, 0.25f, 9, 10};
  // In one round the three seeded centroids each own a single row, whose mean is that row
  // unchanged. This allows the exact float comparison below.
  CbPtr cb = trained_codebook(4, 2, 4, data, 1);
  for (size_t s = 0; s < 2; ++s) {
    for (size_t c = 0; c < 16; ++c) {
      // Centroids lie subspace by subspace: s = 1, c = 3 starts at float (16 + 3) * 2 = 38.
      const float* cent = cb->centroids + (s * 16 + c) * 2;
      bool is_row = false;
      // Looks for the piece of a row that belongs to subspace s: r = 2, s = 1 compares with
      // data[10] and data[11], which are 9 and 10.
      for (size_t r = 0; r < 3; ++r)
        is_row |= cent[0] == data[r * 4 + s * 2] && cent[1] == data[r * 4 + s * 2 + 1];
      EXPECT_TRUE(is_row) << "subspace " << s << " centroid " << c;
    }
  }
}

TEST(Codebook, EncodeTakesNearestWithTiesToLowerNumber) {
  CbPtr cb(codebook_create(2, 1, 2));
  const float cents[] = {5, 5, 1, 0, 1, 0, -1, 0};  // centroids 1 and 2 coincide
  // Centroids and flag are set directly, so the expected codes follow from known numbers and not
  // from a training run.
  std::memcpy(cb->centroids, cents, sizeof cents);
  cb->trained = 1;
  // The point (0, 0) is at squared distance 50 from centroid 0 and 1 from the other three, so the
  // lowest of those, 1, wins. For (4, 4) centroid 0 is at 2 and centroid 1 at 25.
  struct Case {
    float x, y;
    uint8_t code;
  } cases[] = {{1, 0, 1}, {0.9f, 0.1f, 1}, {-2, 0, 3}, {4, 4, 0}, {0, 0, 1}};
  for (const Case& c : cases) {
    float v[2] = {c.x, c.y};
    // With ksub 4 no code can be 99, so an encode that leaves the byte untouched fails the check.
    uint8_t code = 99;
    ASSERT_EQ(codebook_encode(cb.get(), v, &code), 0);
    EXPECT_EQ(code, c.code) << c.x << "," << c.y;
  }
}

TEST(Codebook, AsymmetricDistanceMatchesDecodedForm) {
  const size_t dim = 16, m = 4;
  auto data = lcg_rows(400, dim, 3, -2.0f, 2.0f);
  CbPtr cb = trained_codebook(dim, m, 5, data);
  auto queries = lcg_rows(25, dim, 99, -2.0f, 2.0f);
  std::vector<uint8_t> codes(m);
  std::vector<float> decoded(dim);
  for (size_t q = 0; q < 25; ++q) {
    const float* v = &queries[q * dim];
    ASSERT_EQ(codebook_encode(cb.get(), v, codes.data()), 0);
    ASSERT_EQ(codebook_decode(cb.get(), codes.data(), decoded.data()), 0);
    float adc = codebook_distance_adc(cb.get(), v, codes.data());
    EXPECT_GE(adc, 0.0f);
    float exact = qz::kernels::euclidean(v, decoded.data(), dim);
    // The two sums may add in different orders and round differently, hence a tolerance that grows
    // with the distance and has a floor for distances near 0.
    EXPECT_NEAR(adc, exact, 1e-5f * (1.0f + exact));

    // Bit for bit what a full table of subspace distances summed by code would give.
    std::vector<float> table(m * cb->ksub);
    for (size_t s = 0; s < m; ++s)
      for (size_t c = 0; c < cb->ksub; ++c) {
        // The sum restarts for each centroid, and the subspace sums are added afterwards. One
        // running sum over the whole vector could round differently and break the exact comparison
        // below.
        float sum = 0.0f;
        for (size_t k = 0; k < cb->dsub; ++k) {
          float d = v[s * cb->dsub + k] - cb->centroids[(s * cb->ksub + c) * cb->dsub + k];
          sum += d * d;
        }
        table[s * cb->ksub + c] = sum;
      }
    // Against a code other than its own as well.
    std::vector<uint8_t> other = {3, 0, 31, 17};
    // ksub is 32 here, so the second code is valid throughout and includes the highest number, 31.
    for (const auto* code : {codes.data(), other.data()}) {
      float sum = 0.0f;
      for (size_t s = 0; s < m; ++s) sum += table[s * cb->ksub + code[s]];
      EXPECT_EQ(codebook_distance_adc(cb.get(), v, code), std::sqrt(sum));
    }
  }
}

TEST(Codebook, CodeBytesBeyondKsubAreRefused) {
  auto data = lcg_rows(50, 4, 5, -2.0f, 2.0f);
  CbPtr cb = trained_codebook(4, 2, 2, data);  // ksub 4
  float out[4] = {7, 7, 7, 7};
  // The first byte is valid and the second is one past the highest code, 3. A decoder that wrote
  // while checking would already have replaced the first two sevens in out.
  const uint8_t bad[2] = {1, 4};
  EXPECT_EQ(codebook_decode(cb.get(), bad, out), -1);
  for (float f : out) EXPECT_EQ(f, 7.0f);
  EXPECT_EQ(codebook_distance_adc(cb.get(), data.data(), bad), -1.0f);
  // Both ends of the valid range, 0 and 3, must still work.
  const uint8_t good[2] = {3, 0};
  EXPECT_EQ(codebook_decode(cb.get(), good, out), 0);
  EXPECT_GE(codebook_distance_adc(cb.get(), data.data(), good), 0.0f);
}

TEST(Codebook, CopyIsIndependent) {
  auto data = lcg_rows(60, 6, 11, -2.0f, 2.0f);
  CbPtr cb = trained_codebook(6, 3, 3, data);
  CbPtr copy(codebook_copy(cb.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->trained, 1);
  EXPECT_EQ(copy->nbits, 3);
  EXPECT_NE(copy->centroids, cb->centroids);
  // 3 subspaces of 8 centroids with 2 floats each.
  EXPECT_EQ(std::memcmp(copy->centroids, cb->centroids, 3 * 8 * 2 * sizeof(float)), 0);
  // Shared storage would let this change show in the source too.
  copy->centroids[0] += 1.0f;
  EXPECT_NE(copy->centroids[0], cb->centroids[0]);
  EXPECT_EQ(codebook_copy(nullptr), nullptr);
}

TEST(Codebook, SaveLoadRoundTripsByteForByte) {
  auto data = lcg_rows(100, 8, 21, -2.0f, 2.0f);
  CbPtr cb = trained_codebook(8, 2, 3, data);
  std::string p1 = temp_path("rt1"), p2 = temp_path("rt2");
  ASSERT_EQ(codebook_save(cb.get(), p1.c_str()), 0);
  CbPtr loaded(codebook_load(p1.c_str()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->trained, 1);
  EXPECT_EQ(loaded->dimension, 8u);
  EXPECT_EQ(loaded->m, 2u);
  EXPECT_EQ(loaded->nbits, 3);
  // Saving the loaded copy again also catches fields that the checks above do not name.
  ASSERT_EQ(codebook_save(loaded.get(), p2.c_str()), 0);
  EXPECT_EQ(read_bytes(p1), read_bytes(p2));

  // An untrained codebook keeps its zero centroids and flag.
  CbPtr fresh(codebook_create(8, 2, 3));
  ASSERT_EQ(codebook_save(fresh.get(), p1.c_str()), 0);
  CbPtr back(codebook_load(p1.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->trained, 0);

  EXPECT_EQ(codebook_save(nullptr, p1.c_str()), -1);
  EXPECT_EQ(codebook_save(cb.get(), nullptr), -1);
  EXPECT_EQ(codebook_save(cb.get(), "/nonexistent-dir/x.qzcb"), -1);
  EXPECT_EQ(codebook_load(nullptr), nullptr);
  EXPECT_EQ(codebook_load("/nonexistent-dir/x.qzcb"), nullptr);
  std::remove(p1.c_str());
  std::remove(p2.c_str());
}

// Saving must start where the stream stands, and loading must stop right after the last centroid
// so that the caller can read on.
TEST(Codebook, StreamFunctionsWorkAtThePosition) {
  auto data = lcg_rows(40, 4, 8, -2.0f, 2.0f);
  CbPtr cb = trained_codebook(4, 4, 1, data);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("prefix", f);
  ASSERT_EQ(codebook_save_fp(cb.get(), f), 0);
  std::fputs("trailer", f);
  // Skips the 6 bytes of the prefix. C also requires a reposition or flush between writing and
  // reading on one stream.
  ASSERT_EQ(std::fseek(f, 6, SEEK_SET), 0);
  CbPtr loaded(codebook_load_fp(f));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::memcmp(loaded->centroids, cb->centroids, 4 * 2 * sizeof(float)), 0);
  // Seven characters are read into eight zeroed bytes, which leaves the terminator for the string
  // comparison.
  char tail[8] = {};
  ASSERT_EQ(std::fread(tail, 1, 7, f), 7u);
  EXPECT_STREQ(tail, "trailer");
  std::fclose(f);
  EXPECT_EQ(codebook_save_fp(cb.get(), nullptr), -1);
  EXPECT_EQ(codebook_load_fp(nullptr), nullptr);
}

TEST(Codebook, DamagedFilesDoNotLoad) {
  auto data = lcg_rows(30, 4, 4, -2.0f, 2.0f);
  CbPtr cb = trained_codebook(4, 2, 2, data);
  std::string p = temp_path("bad");
  ASSERT_EQ(codebook_save(cb.get(), p.c_str()), 0);
  const auto good = read_bytes(p);

  // Tries every proper prefix, from the empty file up to one byte short of the whole 21 + 64 = 85
  // bytes.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    write_bytes(p, std::vector<unsigned char>(good.begin(), good.begin() + cut));
    CbPtr got(codebook_load(p.c_str()));
    EXPECT_EQ(got, nullptr) << "cut at " << cut;
  }
  auto bad_magic = good;
  bad_magic[3] = 'X';
  auto version2 = good;
  // Byte 4 is the low byte of the version.
  version2[4] = 2;
  // The two huge headers have valid shapes, so it is the missing centroids that must get them
  // refused. The last four break the shape rules that codebook_create applies.
  const std::vector<unsigned char> hostile[] = {
      bad_magic,
      version2,
      header(1, 0xFFFFFFFFu, 1, 8, 1),  // 2^40 floats promised, none present
      header(1, 0x80000000u, 2, 8, 1),
      header(1, 10, 4, 2, 1),  // m does not divide the dimension
      header(1, 8, 0, 2, 1),
      header(1, 8, 4, 0, 1),
      header(1, 8, 4, 9, 1),
  };
  for (const auto& bytes : hostile) {
    write_bytes(p, bytes);
    CbPtr got(codebook_load(p.c_str()));
    EXPECT_EQ(got, nullptr);
  }
  std::remove(p.c_str());
}

TEST(Codebook, HostileHeaderOnAPipeAllocatesOnlyWhatArrives) {
  // A pipe has no known size, so the promised centroids cannot be checked up front.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto bytes = header(1, 0xFFFFFFFFu, 1, 8, 1);
  // 4096 bytes are 1024 floats of the roughly 2^40 promised. They are written before anything
  // reads, so they must fit in the pipe's buffer or the write would block.
  bytes.resize(bytes.size() + 4096, 0);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // With the write end closed, the reader meets end of file after the payload instead of waiting.
  // From here the stream owns the descriptor, and fclose closes it.
  FILE* in = ::fdopen(fds[0], "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(codebook_load_fp(in), nullptr);
  std::fclose(in);
}

TEST(Codebook, SaveReplacesAnExistingFileWhole) {
  auto data = lcg_rows(30, 4, 4, -2.0f, 2.0f);
  CbPtr cb = trained_codebook(4, 2, 2, data);
  std::string p = temp_path("atomic");
  // The old file is longer than the new one, 85 bytes, so a leftover tail would show in the size.
  write_bytes(p, std::vector<unsigned char>(5000, 0xAB));
  ASSERT_EQ(codebook_save(cb.get(), p.c_str()), 0);
  EXPECT_EQ(read_bytes(p).size(), 21u + 4u * 4u * sizeof(float));
  // The name with .tmp added must not exist once the save has succeeded.
  EXPECT_NE(::access((p + ".tmp").c_str(), F_OK), 0);
  std::remove(p.c_str());
}

TEST(Codebook, TrainingSeedNeverZero) {
  using namespace qz::codebook_detail;
  // The sum is 2654476265, below 2^32, so nothing wraps for this pair.
  EXPECT_EQ(training_seed(1, 1), 1u * 40503u + 2654435761u + 1u);
  // m * 40503 + count * 2654435761 + 1 wraps to exactly 0 for these pairs.
  for (auto [m, count] : {std::pair<size_t, size_t>{2895058210u, 1}, {3146097099u, 2}}) {
    // A xorshift generator started at 0 yields 0 forever, so a seed that wraps to 0 has to be
    // replaced.
    uint32_t s = training_seed(m, count);
    EXPECT_EQ(s, kZeroSeedReplacement);
    // The call advances s in place, which is why the second call gives a different number.
    uint32_t first = xorshift32(s);
    EXPECT_NE(first, 0u);
    EXPECT_NE(xorshift32(s), first);
  }
}

}  // namespace

}  // namespace codebook_test
