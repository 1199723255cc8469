#include "schema/vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "storage/sparse_vector.h"

namespace vector_test {

namespace {

std::string pairs(const QZ_Metadata* m) {
  std::string s;
  for (; m; m = m->next) s += std::string(m->key) + "=" + m->value + (m->next ? "," : "");
  return s;
}

TEST(Vector, CreateSetGetClear) {
  EXPECT_EQ(vector_create(0), nullptr);
  EXPECT_EQ(vector_create_from_data(0, nullptr), nullptr);
  float d[3] = {1, 2, 3};
  EXPECT_EQ(vector_create_from_data(3, nullptr), nullptr);
  QZ_Vector* v = vector_create_from_data(3, d);
  ASSERT_NE(v, nullptr);
  float out = 0;
  EXPECT_EQ(vector_get(v, 2, &out), 0);
  EXPECT_EQ(out, 3.0f);
  EXPECT_EQ(vector_get(v, 3, &out), -1);
  EXPECT_EQ(vector_get(v, 0, nullptr), -1);
  EXPECT_EQ(vector_set(v, 3, 1.0f), -1);
  EXPECT_EQ(vector_set(v, 1, 9.0f), 0);
  EXPECT_EQ(v->data[1], 9.0f);
  ASSERT_EQ(vector_set_metadata(v, "k", "v"), 0);
  EXPECT_EQ(vector_clear(v), 0);
  EXPECT_EQ(v->data[0], 0.0f);
  EXPECT_STREQ(vector_get_metadata(v, "k"), "v");  // clear leaves metadata alone
  vector_destroy(v);
  vector_destroy(nullptr);
  EXPECT_EQ(vector_set(nullptr, 0, 1), -1);
  EXPECT_EQ(vector_clear(nullptr), -1);
}

// Vectors freed and made again on one thread reuse their memory: every vector still gets room
// for all of its floats whatever the sizes freed before it, vector_create still zeroes them, and
// floats a host put in place of a vector's own are released with it (the sanitizer build reports
// a leak or an overflow otherwise). Vectors freed on another thread serve that thread.
TEST(Vector, MadeAgainAfterFreesOfOtherSizes) {
  std::vector<QZ_Vector*> held;
  for (int round = 0; round < 3; ++round) {
    for (size_t dim : {1u, 7u, 8u, 9u, 784u, 3u, 784u, 5000u, 1u}) {
      std::vector<float> d(dim, 2.5f);
      QZ_Vector* v = round == 1 ? vector_create(dim) : vector_create_from_data(dim, d.data());
      ASSERT_NE(v, nullptr);
      ASSERT_EQ(v->dimension, dim);
      // As aligned as malloc'd floats, for hosts that load them with aligned instructions.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v->data) % 16, 0u) << dim;
      for (size_t i = 0; i < dim; ++i) {
        ASSERT_EQ(v->data[i], round == 1 ? 0.0f : 2.5f) << dim << " " << i;
        v->data[i] = static_cast<float>(i);
      }
      held.push_back(v);
    }
    for (QZ_Vector* v : held) vector_destroy(v);
    held.clear();
  }
  QZ_Vector* own = vector_create(4);
  ASSERT_NE(own, nullptr);
  auto* mine = static_cast<float*>(std::malloc(16 * sizeof(float)));
  std::free(own->data);
  own->data = mine;
  own->dimension = 16;
  for (size_t i = 0; i < 16; ++i) mine[i] = 1.0f;
  vector_destroy(own);
  QZ_Vector* wide = vector_create(64);
  ASSERT_NE(wide, nullptr);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(wide->data[i], 0.0f);
  std::thread([wide] { vector_destroy(wide); }).join();
  QZ_Vector* again = vector_create(64);
  ASSERT_NE(again, nullptr);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(again->data[i], 0.0f);
  vector_destroy(again);
}

// Records a host built itself, records larger than the library's own among them, with floats
// and metadata from malloc, are released whole by vector_destroy, and so are vectors whose floats
// a host freed and replaced; vectors made after them get room for all of their floats.
TEST(Vector, HostBuiltRecordsAreReleased) {
  for (int i = 0; i < 400; ++i) {
    const size_t dim = 1 + static_cast<size_t>(i % 9) * 37;
    const size_t record = i % 2 ? sizeof(QZ_Vector) : 40;
    auto* v = static_cast<QZ_Vector*>(std::calloc(1, record));
    ASSERT_NE(v, nullptr);
    v->dimension = dim;
    v->data = static_cast<float*>(std::malloc(dim * sizeof(float)));
    v->metadata = nullptr;
    ASSERT_NE(v->data, nullptr);
    for (size_t d = 0; d < dim; ++d) v->data[d] = 1.0f;
    if (i % 3) {
      ASSERT_EQ(vector_set_metadata(v, "k", "v"), 0);
    }
    vector_destroy(v);
    QZ_Vector* made = vector_create(dim + 64);
    ASSERT_NE(made, nullptr);
    for (size_t d = 0; d < dim + 64; ++d) ASSERT_EQ(made->data[d], 0.0f);
    // The host resizes the library's vector by hand.
    std::free(made->data);
    made->dimension = dim;
    made->data = static_cast<float*>(std::malloc(dim * sizeof(float)));
    ASSERT_NE(made->data, nullptr);
    for (size_t d = 0; d < dim; ++d) made->data[d] = 2.0f;
    vector_destroy(made);
  }
}

// A host's thread-local object, made before the thread's first vector and so released after
// the library's own per-thread state, may still free vectors: they are released in full (the
// sanitizer build reports a leak otherwise).
TEST(Vector, ReleasedByAHostAfterTheThreadsOwnState) {
  std::thread([] {
    struct Holder {
      std::vector<QZ_Vector*> held;
      ~Holder() {
        for (QZ_Vector* v : held) vector_destroy(v);
      }
    };
    thread_local Holder holder;
    for (size_t dim : {4u, 784u}) {
      QZ_Vector* v = vector_create(dim);
      ASSERT_NE(v, nullptr);
      ASSERT_EQ(vector_set_metadata(v, "key", "value"), 0);
      holder.held.push_back(v);
    }
    vector_destroy(vector_create(4));  // the thread's caches now hold a record and its floats
  }).join();
}

TEST(Vector, MetadataListOrderAndReplacement) {
  QZ_Vector* v = vector_create(1);
  ASSERT_EQ(vector_set_metadata(v, "a", "1"), 0);
  ASSERT_EQ(vector_set_metadata(v, "b", "2"), 0);
  ASSERT_EQ(vector_set_metadata(v, "a", "3"), 0);
  EXPECT_EQ(pairs(v->metadata), "b=2,a=3");  // new keys at the head, replaced values in place
  EXPECT_EQ(vector_remove_metadata(v, "zz"), 0);
  EXPECT_EQ(vector_remove_metadata(v, "b"), 0);
  EXPECT_EQ(pairs(v->metadata), "a=3");
  EXPECT_EQ(vector_get_metadata(v, "b"), nullptr);
  EXPECT_EQ(vector_set_metadata(v, nullptr, "x"), -1);
  EXPECT_EQ(vector_set_metadata(v, "x", nullptr), -1);
  EXPECT_EQ(vector_remove_metadata(v, nullptr), -1);
  vector_clear_metadata(v);
  EXPECT_EQ(v->metadata, nullptr);
  vector_destroy(v);
}

TEST(Vector, MetadataFromKeysValues) {
  const char* keys[] = {"k1", "k2", "k1"};
  const char* vals[] = {"v1", "v2", "v3"};
  QZ_Metadata* m = metadata_from_keys_values(keys, vals, 3);
  EXPECT_EQ(pairs(m), "k1=v1,k2=v2,k1=v3");  // array order, duplicates kept
  metadata_free(m);
  const char* bad[] = {"v1", nullptr, "v3"};
  EXPECT_EQ(metadata_from_keys_values(keys, bad, 3), nullptr);  // ASan proves nothing leaks
  EXPECT_EQ(metadata_from_keys_values(keys, vals, 0), nullptr);
  EXPECT_EQ(metadata_from_keys_values(nullptr, vals, 1), nullptr);
  metadata_free(nullptr);
}

TEST(SparseVector, CreateRules) {
  uint32_t idx[] = {5, 1};
  float val[] = {0.5f, 2.0f};
  QZ_SparseVector* s = sparse_vector_create(10, idx, val, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->nnz, 2u);
  EXPECT_EQ(s->entries[0].index, 5u);  // order as given, not sorted
  EXPECT_EQ(s->entries[1].value, 2.0f);
  sparse_vector_destroy(s);
  QZ_SparseVector* empty = sparse_vector_create(4, nullptr, nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->entries, nullptr);
  sparse_vector_destroy(empty);
  EXPECT_EQ(sparse_vector_create(0, idx, val, 2), nullptr);
  EXPECT_EQ(sparse_vector_create(4, nullptr, val, 1), nullptr);
  sparse_vector_destroy(nullptr);
}

TEST(SearchResults, FreeReleasesOnlyFilledSlots) {
  QZ_SearchResult r[4] = {};
  float d[2] = {1, 2};
  r[0].vector = vector_create_from_data(2, d);
  r[1].vector = vector_create_from_data(2, d);
  vector_set_metadata(r[1].vector, "k", "v");
  QZ_SparseVector borrowed{};
  r[3].sparse_vector = &borrowed;
  qz_search_results_free(r, 4);
  EXPECT_EQ(r[0].vector, nullptr);
  EXPECT_EQ(r[1].vector, nullptr);
  EXPECT_EQ(r[3].sparse_vector, &borrowed);  // sparse hits are borrowed and left alone
  qz_search_results_free(nullptr, 3);
}

}  // namespace

}  // namespace vector_test
