// The late-interaction index: MaxSim on a small fixture, when the mean-embedding first stage
// runs, deletions and renumbering through a file, the token limit and the memory estimate.
#include "multimodal/late_interaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"

namespace late_interaction_test {

namespace {

struct Index {
  QZ_LateInteractionIndex* p;
  explicit Index(const QZ_LateInteractionConfig* c) : p(late_interaction_create(c)) {}
  ~Index() { late_interaction_destroy(p); }
};

QZ_LateInteractionConfig config(size_t dim, size_t pool = 0, size_t max_tokens = 0) {
  QZ_LateInteractionConfig c{};
  c.token_dimension = dim;
  c.candidate_pool = pool;
  c.max_doc_tokens = max_tokens;
  return c;
}

std::vector<QZ_LateInteractionResult> search(QZ_LateInteractionIndex* ix,
                                             const std::vector<float>& q, size_t nq, size_t k) {
  std::vector<QZ_LateInteractionResult> out(k);
  int n = late_interaction_search(ix, q.data(), nq, k, out.data());
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

class LateInteraction : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }
  qz_test::TempDir dir_{"li"};
};

TEST_F(LateInteraction, MaxSimOnAFixture) {
  auto c = config(2);
  Index ix(&c);
  const std::vector<float> doc = {1, 0, 0.5f, 0.5f}, other = {-1, -1};
  ASSERT_EQ(late_interaction_add_doc(ix.p, other.data(), 1), 0);
  ASSERT_EQ(late_interaction_add_doc(ix.p, doc.data(), 2), 0);
  auto r = search(ix.p, {1, 0, 0, 1}, 2, 5);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].doc_index, 1u);
  EXPECT_EQ(r[0].score, 1.5f);
  EXPECT_EQ(r[1].doc_index, 0u);
  EXPECT_EQ(r[1].score, -2.0f);
  // Equal scores: the lower number first, and it keeps the last place.
  ASSERT_EQ(late_interaction_add_doc(ix.p, doc.data(), 2), 0);
  r = search(ix.p, {1, 0, 0, 1}, 2, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].doc_index, 1u);
}

TEST_F(LateInteraction, FirstStageOnlyBelowThePool) {
  // Documents 0-2 have the largest means (2) but MaxSim 2; documents 3-9 have mean 0 and
  // MaxSim 5 + i, so which ones come back shows which were scored.
  auto c = config(2, 3);
  Index ix(&c);
  for (int i = 0; i < 10; ++i) {
    const float a = i < 3 ? 2.0f : 5.0f + i, b = i < 3 ? 2.0f : -a;
    const std::vector<float> t = {a, 0, b, 0};
    ASSERT_EQ(late_interaction_add_doc(ix.p, t.data(), 2), 0);
  }
  const std::vector<float> q = {1, 0};
  auto r = search(ix.p, q, 1, 2);  // k 2 < pool 3 < 10 live: the first stage runs
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].doc_index, 0u);
  EXPECT_EQ(r[1].doc_index, 1u);
  EXPECT_EQ(r[0].score, 2.0f);
  r = search(ix.p, q, 1, 3);  // k not below the pool: all 10 are scored
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].doc_index, 9u);
  EXPECT_EQ(r[1].doc_index, 8u);
  EXPECT_EQ(r[2].doc_index, 7u);
  EXPECT_EQ(r[0].score, 14.0f);
  auto d = config(2);  // the default pool of 1000: no first stage
  Index all(&d);
  for (int i = 0; i < 10; ++i) {
    const float a = i < 3 ? 2.0f : 5.0f + i, b = i < 3 ? 2.0f : -a;
    const std::vector<float> t = {a, 0, b, 0};
    ASSERT_EQ(late_interaction_add_doc(all.p, t.data(), 2), 0);
  }
  r = search(all.p, q, 1, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].doc_index, 9u);
}

// A score that is not a number ranks after every number in both stages (NaNs by number among
// themselves), and equal scores go by number.
TEST_F(LateInteraction, NaNScoresRankLastInBothStages) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One-float tokens; the query's tokens -1, -1 and 1 give a token x the MaxSim -x. A token of
  // +inf gives -FLT_MAX twice, then +inf: NaN. A NaN token matches nothing: -FLT_MAX three times.
  auto c = config(1);
  Index ix(&c);
  for (float t : {1.0f, inf, -1.0f, 1.0f, inf, nan})
    ASSERT_EQ(late_interaction_add_doc(ix.p, &t, 1), 0);
  const std::vector<float> q = {-1, -1, 1};
  const std::vector<size_t> order = {2, 0, 3, 5, 1, 4};  // 1, -1, -1, -inf, NaN, NaN
  for (size_t k = 1; k <= order.size(); ++k) {
    auto r = search(ix.p, q, 3, k);
    ASSERT_EQ(r.size(), k);
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(r[i].doc_index, order[i]) << "k " << k << " at " << i;
  }
  // First stage with a pool of 2: document 1's mean is NaN, so it is not kept although its
  // MaxSim (5) would beat every other; documents 2 and 5 tie on the mean at the pool's last
  // place and the lower number stays, which the second stage shows (MaxSim 4 beats 3).
  auto c2 = config(2, 2);
  Index two(&c2);
  const std::vector<std::vector<float>> docs = {{1, 0}, {nan, 0, 5, 0}, {4, 0, 0, 0},
                                                {3, 0}, {0.5f, 0},      {2, 0}};
  for (const auto& d : docs) ASSERT_EQ(late_interaction_add_doc(two.p, d.data(), d.size() / 2), 0);
  auto r = search(two.p, {1, 0}, 1, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].doc_index, 2u);
  EXPECT_EQ(r[0].score, 4.0f);
}

TEST_F(LateInteraction, DeletionsAndRenumberingThroughAFile) {
  auto c = config(1, 0, 4);
  c.max_query_tokens = 7;
  Index ix(&c);
  for (int i = 0; i < 5; ++i) {
    const float t = float(i + 1);
    ASSERT_EQ(late_interaction_add_doc(ix.p, &t, 1), 0);
  }
  EXPECT_EQ(late_interaction_delete(ix.p, 2), 0);
  EXPECT_EQ(late_interaction_delete(ix.p, 2), -1);
  EXPECT_EQ(late_interaction_delete(ix.p, 5), -1);
  EXPECT_EQ(late_interaction_count(ix.p), 4u);
  auto r = search(ix.p, {1}, 1, 10);
  ASSERT_EQ(r.size(), 4u);
  for (auto& h : r) EXPECT_NE(h.doc_index, 2u);
  EXPECT_EQ(r[0].doc_index, 4u);

  const std::string file = path("li.bin");
  ASSERT_EQ(late_interaction_save(ix.p, file.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  EXPECT_EQ(std::filesystem::file_size(file), 47u + 4 * (4 + 4));
  QZ_LateInteractionIndex* back = late_interaction_load(file.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(late_interaction_count(back), 4u);
  r = search(back, {1}, 1, 10);
  ASSERT_EQ(r.size(), 4u);
  const size_t want_index[] = {3, 2, 1, 0};
  const float want_score[] = {5, 4, 2, 1};  // former 4 and 3 are now 3 and 2
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i].doc_index, want_index[i]);
    EXPECT_EQ(r[i].score, want_score[i]);
  }
  // The configuration travels: the token limit of 4 still holds.
  const float five[5] = {};
  EXPECT_EQ(late_interaction_add_doc(back, five, 5), -1);
  const std::string again = path("again.bin");
  ASSERT_EQ(late_interaction_save(back, again.c_str()), 0);
  EXPECT_EQ(std::filesystem::file_size(again), std::filesystem::file_size(file));
  late_interaction_destroy(back);
  for (QZ_LateInteractionIndex* l :
       {late_interaction_load(path("none").c_str()), late_interaction_load(nullptr)})
    EXPECT_EQ(l, nullptr);
  EXPECT_EQ(late_interaction_save(ix.p, dir_.file("no/such/x").c_str()), -1);
  EXPECT_EQ(late_interaction_save(nullptr, file.c_str()), -1);
}

TEST_F(LateInteraction, DamagedHeadersAreRefused) {
  auto c = config(1);
  Index ix(&c);
  const float t = 1;
  ASSERT_EQ(late_interaction_add_doc(ix.p, &t, 1), 0);
  const std::string file = path("li.bin");
  ASSERT_EQ(late_interaction_save(ix.p, file.c_str()), 0);
  for (long at : {0L, 7L}) {  // the magic, the version
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, at, SEEK_SET);
    std::fputc(0x7E, f);
    std::fclose(f);
    EXPECT_EQ(late_interaction_load(file.c_str()), nullptr) << at;
    ASSERT_EQ(late_interaction_save(ix.p, file.c_str()), 0);
  }
}

TEST_F(LateInteraction, TokenLimitsAndArguments) {
  Index ix(nullptr);
  ASSERT_NE(ix.p, nullptr);
  const std::vector<float> tokens(513 * 128, 0.25f);
  EXPECT_EQ(late_interaction_add_doc(ix.p, tokens.data(), 513), -1);
  EXPECT_EQ(late_interaction_add_doc(ix.p, tokens.data(), 512), 0);
  EXPECT_EQ(late_interaction_add_doc(ix.p, tokens.data(), 0), -1);
  EXPECT_EQ(late_interaction_add_doc(ix.p, nullptr, 1), -1);
  QZ_LateInteractionResult r[1];
  EXPECT_EQ(late_interaction_search(ix.p, tokens.data(), 0, 1, r), -1);
  EXPECT_EQ(late_interaction_search(ix.p, tokens.data(), 1, 0, r), -1);
  EXPECT_EQ(late_interaction_search(ix.p, nullptr, 1, 1, r), -1);
  EXPECT_EQ(late_interaction_search(ix.p, tokens.data(), 1, 1, nullptr), -1);
  EXPECT_EQ(late_interaction_search(nullptr, tokens.data(), 1, 1, r), -1);
  EXPECT_EQ(late_interaction_get_stats(ix.p, nullptr), -1);
  EXPECT_EQ(late_interaction_count(nullptr), 0u);
  ASSERT_EQ(late_interaction_delete(ix.p, 0), 0);
  EXPECT_EQ(late_interaction_search(ix.p, tokens.data(), 1, 1, r), 0);  // nothing live
  // Sizes that overflow give no index instead of a wrapped one.
  auto huge = config(SIZE_MAX / 8);
  EXPECT_EQ(late_interaction_create(&huge), nullptr);
  QZ_LateInteractionConfig d;
  late_interaction_config_init(&d);
  EXPECT_EQ(d.token_dimension, 128u);
  EXPECT_EQ(d.max_doc_tokens, 512u);
  EXPECT_EQ(d.max_query_tokens, 32u);
  EXPECT_EQ(d.candidate_pool, 1000u);
  late_interaction_config_init(nullptr);
}

TEST_F(LateInteraction, MemoryEstimate) {
  auto c = config(1, 0, 9000);
  Index ix(&c);
  QZ_LateInteractionStats s0, s1, s2, s3;
  ASSERT_EQ(late_interaction_get_stats(ix.p, &s0), 0);
  const float one = 1;
  ASSERT_EQ(late_interaction_add_doc(ix.p, &one, 1), 0);
  ASSERT_EQ(late_interaction_get_stats(ix.p, &s1), 0);
  EXPECT_EQ(s1.memory_bytes, s0.memory_bytes + 4);  // its mean; the pool's 8192 tokens stay
  EXPECT_EQ(s1.total_documents, 1u);
  EXPECT_EQ(s1.total_tokens_stored, 1u);
  // 8193 tokens: 8192 grows by half to 12288.
  const std::vector<float> many(8192, 0.5f);
  ASSERT_EQ(late_interaction_add_doc(ix.p, many.data(), many.size()), 0);
  ASSERT_EQ(late_interaction_get_stats(ix.p, &s2), 0);
  EXPECT_EQ(s2.memory_bytes, s1.memory_bytes + 4 + 4096 * 4);
  EXPECT_EQ(s2.total_tokens_stored, 8193u);
  ASSERT_EQ(late_interaction_delete(ix.p, 1), 0);
  ASSERT_EQ(late_interaction_get_stats(ix.p, &s3), 0);
  EXPECT_EQ(s3.memory_bytes, s2.memory_bytes - 4);
  EXPECT_EQ(s3.total_tokens_stored, 1u);
  EXPECT_EQ(s3.total_documents, 1u);
}

}  // namespace

}  // namespace late_interaction_test
