// The media store shared by threads that store, retrieve, delete, count and save overlapping
// contents: every successful retrieve returns exactly the bytes stored for that index.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "multimodal/media_store.h"

namespace media_store_concurrency_test {

namespace {

constexpr size_t kIndexes = 64;
constexpr size_t kContents = 5;  // index v holds content v % kContents, so contents overlap

// Sizes differ, so a blob read half-replaced or mixed with another would show.
std::string content(size_t k) {
  std::string s(1000 + k * 7000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 31 + k * 7) % 26);
  return s;
}

TEST(MediaStoreConcurrency, StoreRetrieveDeleteOnOverlappingContents) {
  for (int dedup : {1, 0}) {
    SCOPED_TRACE(dedup);
    qz_test::TempDir dir("media_conc");
    const std::string blobs = dir.file("blobs"), index = dir.file("index.qzmed");
    QZ_MediaConfig c;
    media_config_init(&c);
    c.storage_dir = blobs.c_str();
    c.deduplicate = dedup;
    QZ_MediaStore* s = media_create(&c);
    ASSERT_NE(s, nullptr);
    std::vector<std::string> contents;
    for (size_t k = 0; k < kContents; ++k) contents.push_back(content(k));

    std::atomic<size_t> mismatches{0}, retrieved{0};
    auto worker = [&](unsigned seed) {
      std::mt19937 rng(seed);
      std::vector<char> buf(contents.back().size() + 16);
      for (int op = 0; op < 600; ++op) {
        const size_t v = rng() % kIndexes;
        const std::string& want = contents[v % kContents];
        switch (rng() % 4) {
          case 0:
          case 1: {
            size_t n = 0;
            if (media_retrieve(s, v, buf.data(), buf.size(), &n) == 0) {
              ++retrieved;
              if (n != want.size() || std::memcmp(buf.data(), want.data(), n) != 0) ++mismatches;
            }
            break;
          }
          case 2:
            media_store_blob(s, v, QZ_MEDIA_BLOB, want.data(), want.size(), "f", nullptr);
            break;
          default:
            media_delete(s, v);
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t) threads.emplace_back(worker, 100 + t);
    std::atomic<bool> done{false};
    std::thread observer([&] {
      while (!done.load()) {
        const size_t n = media_count(s);
        EXPECT_LE(n, kIndexes);
        // Count and total are read at different moments, so only the bound over every index
        // holds between them.
        EXPECT_LE(media_total_size(s), kIndexes * contents.back().size());
        EXPECT_EQ(media_save_index(s, index.c_str()), 0);
      }
    });
    for (auto& t : threads) t.join();
    done = true;
    observer.join();
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_GT(retrieved.load(), 0u);

    // What is left is consistent: each entry's blob is whole, and removing every entry removes
    // every blob.
    for (size_t v = 0; v < kIndexes; ++v) {
      if (media_exists(s, v) != 1) continue;
      std::vector<char> buf(contents.back().size());
      size_t n = 0;
      ASSERT_EQ(media_retrieve(s, v, buf.data(), buf.size(), &n), 0);
      EXPECT_EQ(std::string(buf.data(), n), contents[v % kContents]);
      EXPECT_EQ(media_delete(s, v), 0);
    }
    EXPECT_EQ(media_count(s), 0u);
    media_destroy(s);
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(blobs)) left += e.is_regular_file();
    EXPECT_EQ(left, 0u);
  }
}

}  // namespace

}  // namespace media_store_concurrency_test
