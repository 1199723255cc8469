// One compressor: a thread compresses while others decompress with it and read its totals. The
// decoder must not touch the match-finder tables, and the totals must add up at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quazimbrel.h"

namespace compression_concurrency_test {

namespace {

// Compresses a repetitive text once on a single thread to get reference bytes, then shares that
// compressor among one writer, three readers and a statistics poller. Each thread has its own
// output buffer, so the compressor is the only thing written in common besides the atomics.
// Mismatches are counted in wrong and judged after all threads have joined, when the totals are
// final.
TEST(CompressionConcurrency, DecompressAndStatisticsBesideACompress) {
  std::unique_ptr<QZ_Compressor, void (*)(QZ_Compressor*)> comp(compression_create(nullptr),
                                                                compression_destroy);
  ASSERT_TRUE(comp);
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "span " + std::to_string(i % 97) + " query ";
  const std::vector<uint8_t> in(text.begin(), text.end());
  std::vector<uint8_t> packed(compress_bound(comp.get(), in.size()));
  packed.resize(compress(comp.get(), in.data(), in.size(), packed.data(), packed.size()));
  // Form byte 1 means compressed, not stored, so the readers really decode matches.
  ASSERT_EQ(packed[0], 1);

  constexpr int kReaders = 3, kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> out(packed.size() + in.size());
    for (int i = 0; i < kRounds; ++i)
      if (compress(comp.get(), in.data(), in.size(), out.data(), out.size()) != packed.size())
        ++wrong;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::vector<uint8_t> out(in.size());
      for (int i = 0; i < kRounds; ++i)
        if (decompress(comp.get(), packed.data(), packed.size(), out.data(), out.size()) !=
                in.size() ||
            out != in)
          ++wrong;
    });
  }
  std::thread stats([&] {
    QZ_CompressionStats s;
    while (!stop.load())
      if (compression_get_stats(comp.get(), &s) != 0) ++wrong;
  });
  // The poller loops until stop is set, so stop comes after the workers are joined and before the
  // poller's own join, which would otherwise not return.
  writer.join();
  for (auto& t : readers) t.join();
  stop.store(true);
  stats.join();

  EXPECT_EQ(wrong.load(), 0);
  QZ_CompressionStats s;
  ASSERT_EQ(compression_get_stats(comp.get(), &s), 0);
  EXPECT_EQ(s.total_compressed, 1u + kRounds);
  EXPECT_EQ(s.total_decompressed, uint64_t{kReaders} * kRounds);
  // Input is counted in both directions: 201 compressions (one before the threads) take in.size()
  // each, and 600 decompressions take packed.size() each. For bytes_out the two sizes swap.
  EXPECT_EQ(s.bytes_in, (1u + kRounds) * in.size() + uint64_t{kReaders} * kRounds * packed.size());
  EXPECT_EQ(s.bytes_out, (1u + kRounds) * packed.size() + uint64_t{kReaders} * kRounds * in.size());
}

}  // namespace

}  // namespace compression_concurrency_test
