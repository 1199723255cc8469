#include "schema/search_hits.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "schema/vector.h"

namespace search_hits_test {

namespace {

// Gives slot i a vector copy, as a search does; the sanitizer's leak check at exit catches a copy
// the owner fails to release, and a double free one it releases twice.
void fill(qz::SearchHits& h, size_t i, size_t id) {
  const float d[2] = {static_cast<float>(id), 1.0f};
  h[i].vector = vector_create_from_data(2, d);
  ASSERT_NE(h[i].vector, nullptr);
  h[i].id = id;
  h[i].distance = static_cast<float>(id) / 2;
}

TEST(SearchHits, SlotsStartZeroedAndCopiesGoWithTheOwner) {
  qz::SearchHits empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.slots(), 0u);
  EXPECT_EQ(empty.size(), 0u);

  qz::SearchHits h(3);
  ASSERT_EQ(h.slots(), 3u);
  EXPECT_EQ(h.size(), 0u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h[i].vector, nullptr);
    EXPECT_EQ(h[i].sparse_vector, nullptr);
    EXPECT_EQ(h[i].id, 0u);
  }
  fill(h, 0, 7);
  fill(h, 2, 9);  // a slot past the last hit is released too
  EXPECT_EQ(h.data(), &h[0]);
}

TEST(SearchHits, FoundRecordsTheHitsWithinTheSlots) {
  qz::SearchHits h(4);
  h.found(2);
  EXPECT_EQ(h.size(), 2u);
  h.found(9);  // a count beyond the slots is cut to them
  EXPECT_EQ(h.size(), 4u);
  h.found(-1);  // a failed search leaves no hits
  EXPECT_EQ(h.size(), 0u);
  h.found(3);
  h.assign(2);
  EXPECT_EQ(h.size(), 0u);
}

TEST(SearchHits, AssignAndClearReleaseCopiesAndKeepTheBuffer) {
  qz::SearchHits h(8);
  fill(h, 1, 1);
  fill(h, 5, 5);
  h.found(6);
  const QZ_SearchResult* buffer = h.data();
  const size_t room = h.capacity();
  h.assign(4);
  EXPECT_EQ(h.slots(), 4u);
  EXPECT_EQ(h.data(), buffer);  // a reused owner allocates nothing for as many slots
  EXPECT_EQ(h.capacity(), room);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(h[i].vector, nullptr);
  fill(h, 3, 3);
  h.clear();
  EXPECT_EQ(h.slots(), 0u);
  EXPECT_EQ(h.capacity(), room);
  h.assign(8);
  EXPECT_EQ(h.data(), buffer);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(h[i].vector, nullptr);
}

TEST(SearchHits, TakeHandsTheCopyToTheCaller) {
  QZ_SearchResult out{};
  {
    qz::SearchHits h(2);
    fill(h, 0, 4);
    fill(h, 1, 6);
    out = h.take(1);
    EXPECT_EQ(h[1].vector, nullptr);
    EXPECT_EQ(h[1].id, 6u);  // the rest of the record stays
    EXPECT_NE(h[0].vector, nullptr);
  }
  ASSERT_NE(out.vector, nullptr);  // still the caller's after the owner is gone
  EXPECT_EQ(out.id, 6u);
  EXPECT_EQ(out.distance, 3.0f);
  EXPECT_EQ(out.vector->data[0], 6.0f);
  qz_search_results_free(&out, 1);
}

TEST(SearchHits, MovingHandsOverTheCopies) {
  qz::SearchHits a(2);
  fill(a, 0, 1);
  a.found(1);
  qz::SearchHits b(std::move(a));
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].id, 1u);
  qz::SearchHits c(1);
  fill(c, 0, 2);
  c = std::move(b);  // c's own copy is released, b's taken over
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].id, 1u);
  ASSERT_EQ(c.slots(), 2u);
  c = qz::SearchHits();  // and released here
  EXPECT_EQ(c.slots(), 0u);
}

}  // namespace

}  // namespace search_hits_test
