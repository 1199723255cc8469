#include "storage/soa_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace

}  // namespace soa_storage_test
