// One encoder, many threads encoding at once; run under the thread sanitizer. Every thread's
// encodings must equal those made alone beforehand.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "multimodal/muvera.h"

namespace muvera_concurrency_test {

// Encodes eight fixed token sets alone, then has four threads encode them again through the same
// encoder, 50 rounds each, counting failures and differences. Thread t takes set (t + round) % 8,
// so at equal rounds the threads hold different sets, and shared scratch space would tend to show
// as a wrong result. The threads only read the sets and expected vectors, write to buffers of
// their own and share one atomic counter. They must be joined before the encoder is destroyed.
TEST(MuveraConcurrency, ManyThreadsOneEncoder) {
  QZ_MuveraConfig c{16, 8, 64, 9, 1};
  QZ_MuveraEncoder* e = muvera_create(&c);
  ASSERT_NE(e, nullptr);
  const size_t od = muvera_output_dimension(e);
  constexpr size_t kSets = 8, kTokens = 5;
  std::vector<std::vector<float>> sets(kSets), want(kSets, std::vector<float>(od));
  for (size_t s = 0; s < kSets; ++s) {
    sets[s].resize(kTokens * 16);
    for (size_t i = 0; i < sets[s].size(); ++i) sets[s][i] = std::cos(float(s * 131 + i));
    ASSERT_EQ(muvera_encode(e, sets[s].data(), kTokens, want[s].data()), 0);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> out(od);
      for (int round = 0; round < 50; ++round) {
        const size_t s = (t + round) % kSets;
        // The vectors are compared exactly, without a tolerance, so even a changed order of
        // additions may count as a mismatch.
        if (muvera_encode(e, sets[s].data(), kTokens, out.data()) != 0 || out != want[s])
          ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  muvera_destroy(e);
}

}  // namespace muvera_concurrency_test
