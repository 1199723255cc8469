#include "storage/soa_storage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schema/soa_storage.hpp"
#include "schema/vector.h"

namespace soa_storage_test {

namespace {

QZ_Metadata* one_pair(const char* k, const char* v) {
  const char* ks[] = {k};
  const char* vs[] = {v};
  return metadata_from_keys_values(ks, vs, 1);
}

TEST(SoAStorage, CreateRefusals) {
  EXPECT_EQ(soa_storage_create(0, 10), nullptr);
  EXPECT_EQ(soa_storage_create(SIZE_MAX / 2, 4), nullptr);  // dimension x capacity x 4 overflows
  QZ_SoAStorage* s = soa_storage_create(8, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 1024u);
  soa_storage_destroy(s);
}

TEST(SoAStorage, GrowsPast1024AndKeepsRows) {
  // Small rows stay in a plain allocation; with 512 floats the grown table is large enough to be
  // placed anew for huge pages, and every row must come across. With 1024 floats and 4100 rows
  // the table grows twice more while mapped: its pages move to the larger table instead of being
  // copied, and every row must still be where it was.
  struct Case {
    size_t dim, rows, capacity;
  };
  for (const Case& c : {Case{8, 1025, 2048}, Case{512, 1025, 2048}, Case{1024, 4100, 8192}}) {
    const size_t dim = c.dim, rows = c.rows;
    SCOPED_TRACE(dim);
    QZ_SoAStorage* s = soa_storage_create(dim, 0);
    std::vector<float> row(dim);
    for (size_t i = 0; i < rows; ++i) {
      for (size_t k = 0; k < dim; ++k) row[k] = float(i * dim + k);
      QZ_Metadata* m = i % 100 == 0 ? one_pair("i", std::to_string(i).c_str()) : nullptr;
      ASSERT_EQ(soa_storage_add(s, row.data(), m), i);
      if (i == 7) {
        ASSERT_EQ(soa_storage_mark_deleted(s, i), 0);
      }
    }
    EXPECT_EQ(s->capacity, c.capacity);
    EXPECT_EQ(soa_storage_count(s), rows);
    size_t wrong = 0;
    for (size_t i = 0; i < rows; ++i) {
      const float* r = soa_storage_get_data(s, i);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r, s->data + i * dim);  // rows stay contiguous for the modules reading data
      for (size_t k = 0; k < dim; ++k) wrong += r[k] != float(i * dim + k);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_STREQ(soa_storage_get_metadata(s, 1000)->value, "1000");
    EXPECT_EQ(soa_storage_get_metadata(s, 1001), nullptr);
    EXPECT_EQ(soa_storage_is_deleted(s, 7), 1);
    EXPECT_EQ(soa_storage_is_deleted(s, 1024), 0);  // flags of grown slots start cleared
    EXPECT_EQ(soa_storage_get_metadata(s, rows - 1 - (rows - 1) % 100)->value,
              std::to_string(rows - 1 - (rows - 1) % 100));
    soa_storage_destroy(s);
  }
}

TEST(SoAStorage, DeleteAndUpdateRules) {
  QZ_SoAStorage* s = soa_storage_create(2, 4);
  float a[2] = {1, 2}, b[2] = {3, 4};
  ASSERT_EQ(soa_storage_add(s, a, one_pair("k", "v")), 0u);
  ASSERT_EQ(soa_storage_add(s, a, nullptr), 1u);
  EXPECT_EQ(soa_storage_mark_deleted(s, 1), 0);
  EXPECT_EQ(soa_storage_mark_deleted(s, 1), 0);  // twice is fine
  EXPECT_EQ(soa_storage_count(s), 2u);
  EXPECT_EQ(soa_storage_is_deleted(s, 1), 1);
  EXPECT_EQ(soa_storage_is_deleted(s, 2), -1);
  EXPECT_EQ(soa_storage_update_data(s, 1, b), -1);  // deleted: refused, floats kept
  EXPECT_EQ(soa_storage_get_data(s, 1)[0], 1.0f);
  EXPECT_EQ(soa_storage_update_data(s, 0, b), 0);
  EXPECT_EQ(soa_storage_get_data(s, 0)[1], 4.0f);

  QZ_Metadata* fresh = one_pair("x", "y");
  EXPECT_EQ(soa_storage_update_metadata(s, 1, fresh), -1);  // refused: the list stays ours
  EXPECT_EQ(soa_storage_update_metadata(s, 0, fresh), 0);   // taken over; old list released
  EXPECT_STREQ(soa_storage_get_metadata(s, 0)->key, "x");
  EXPECT_EQ(soa_storage_update_metadata(s, 0, soa_storage_get_metadata(s, 0)),
            0);  // own list: no-op
  EXPECT_STREQ(soa_storage_get_metadata(s, 0)->value, "y");
  EXPECT_EQ(soa_storage_update_metadata(s, 0, nullptr), 0);
  EXPECT_EQ(soa_storage_get_metadata(s, 0), nullptr);

  QZ_Vector view{};
  EXPECT_EQ(soa_storage_get_vector_view(s, 1, &view), 0);  // deleted rows are viewed too
  EXPECT_EQ(view.data, soa_storage_get_data(s, 1));
  EXPECT_EQ(soa_storage_get_vector_view(s, 2, &view), -1);
  soa_storage_destroy(s);
}

TEST(SoAStorage, NullArguments) {
  float a[1] = {1};
  QZ_Vector view{};
  EXPECT_EQ(soa_storage_add(nullptr, a, nullptr), SIZE_MAX);
  EXPECT_EQ(soa_storage_get_data(nullptr, 0), nullptr);
  EXPECT_EQ(soa_storage_get_metadata(nullptr, 0), nullptr);
  EXPECT_EQ(soa_storage_get_vector_view(nullptr, 0, &view), -1);
  EXPECT_EQ(soa_storage_count(nullptr), 0u);
  EXPECT_EQ(soa_storage_dimension(nullptr), 0u);
  EXPECT_EQ(soa_storage_mark_deleted(nullptr, 0), -1);
  EXPECT_EQ(soa_storage_is_deleted(nullptr, 0), -1);
  EXPECT_EQ(soa_storage_update_data(nullptr, 0, a), -1);
  EXPECT_EQ(soa_storage_update_metadata(nullptr, 0, nullptr), -1);
  QZ_SoAStorage* s = soa_storage_create(1, 1);
  EXPECT_EQ(soa_storage_add(s, nullptr, nullptr), SIZE_MAX);
  EXPECT_EQ(soa_storage_get_vector_view(s, 0, nullptr), -1);
  soa_storage_destroy(s);
  soa_storage_destroy(nullptr);
}

TEST(SoAStorage, RowsAddedOneByOneKeepBytesListsAndFlagsAcrossEveryGrowth) {
  // Four floats a row: the float table leaves the heap at 4096 rows, the list heads at 8192 and
  // the flags at 16384, and all three double many times more on the way to 70,000 rows. After
  // each growth every row so far must read as written.
  constexpr size_t kDim = 4, kRows = 70000;
  QZ_SoAStorage* s = soa_storage_create(kDim, 16);
  ASSERT_NE(s, nullptr);
  auto value = [](size_t i, size_t k) { return float(i * kDim + k) + 0.25f; };
  auto check_all = [&](size_t n) {
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < kDim; ++k) wrong += s->data[i * kDim + k] != value(i, k);
      const QZ_Metadata* m = s->metadata[i];
      wrong += (i % 3 == 0) != (m != nullptr);
      if (m) wrong += std::string(m->value) != std::to_string(i);
      wrong += s->deleted[i] != (i % 7 == 0 ? 1 : 0);
    }
    return wrong;
  };
  float row[kDim];
  size_t growths = 0;
  for (size_t i = 0; i < kRows; ++i) {
    for (size_t k = 0; k < kDim; ++k) row[k] = value(i, k);
    const size_t cap = s->capacity;
    QZ_Metadata* m = i % 3 == 0 ? one_pair("i", std::to_string(i).c_str()) : nullptr;
    ASSERT_EQ(soa_storage_add(s, row, m), i);
    if (i % 7 == 0) {
      ASSERT_EQ(soa_storage_mark_deleted(s, i), 0);
    }
    if (s->capacity != cap) {
      ++growths;
      // The room gained reads as never used: null lists, cleared flags.
      size_t dirty = 0;
      for (size_t r = i + 1; r < s->capacity; ++r)
        dirty += s->metadata[r] != nullptr || s->deleted[r];
      ASSERT_EQ(dirty, 0u) << "at row " << i;
      ASSERT_EQ(check_all(i + 1), 0u) << "at row " << i;
    }
  }
  EXPECT_EQ(growths, 13u);  // 16 doubled to 131072
  EXPECT_EQ(check_all(kRows), 0u);
  soa_storage_destroy(s);
}

// The address space this process has mapped (VmSize), in bytes; 0 when unknown.
size_t mapped_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::strtoul(line + 7, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

TEST(SoAStorage, GrowthRefusedAtTheAddressSpaceLimitLeavesTheStoreIntact) {
  // In a child limited to a little more address space than it has: growing to a gigabyte of
  // floats answers ENOMEM and changes nothing the caller sees; rows still fit after it. The
  // child reports through its exit status: 0 passed, else the check that failed.
  const size_t now = mapped_bytes();
  if (now == 0) GTEST_SKIP() << "no VmSize";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit lim{now + (size_t{96} << 20), now + (size_t{96} << 20)};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
    constexpr size_t kDim = 256;  // a kilobyte a row: the float table is mapped from the start
    QZ_SoAStorage* s = soa_storage_create(kDim, 0);
    if (!s) _exit(11);
    std::vector<float> row(kDim);
    for (size_t i = 0; i < 1024; ++i) {
      row[0] = float(i);
      if (soa_storage_add(s, row.data(), i == 5 ? one_pair("k", "v") : nullptr) != i) _exit(12);
    }
    const QZ_SoAStorage before = *s;
    errno = 0;
    if (qz::soa::reserve_rows(s, size_t{1} << 20)) _exit(13);
    if (errno != ENOMEM) _exit(14);
    if (s->count != before.count || s->capacity != before.capacity || s->data != before.data)
      _exit(15);
    for (size_t i = 0; i < 1024; ++i)
      if (s->data[i * kDim] != float(i)) _exit(16);
    if (!s->metadata[5] || std::string(s->metadata[5]->key) != "k") _exit(17);
    // A growth that fits under the limit still goes through.
    row[0] = 1024.0f;
    if (soa_storage_add(s, row.data(), nullptr) != 1024) _exit(18);
    for (size_t i = 0; i <= 1024; ++i)
      if (s->data[i * kDim] != float(i)) _exit(19);
    soa_storage_destroy(s);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check that failed in the child";
}

}  // namespace

}  // namespace soa_storage_test
