// The oversampled search behind filtered searches: how many hits it asks for, which hits it keeps
// and in what order, and that every copy it does not hand out is released (ASan checks leaks).
#include "math/oversample.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "schema/vector.h"

namespace oversample_test {

namespace {

// The verdicts of the hits at each rank; ranks beyond the string are rejected.
//   'y' accepted, 'n' rejected, 'x' the verdict fails.
struct Fake {
  size_t available;      // hits the index can return
  std::string verdicts;  // by rank
  int fail_search = 0;   // the search answers -1
  size_t asked = 0;      // what the search was asked for
  int searches = 0;

  int search(QZ_SearchResult* slots, size_t m) {
    ++searches;
    asked = m;
    if (fail_search) return -1;
    const size_t n = std::min(m, available);
    for (size_t i = 0; i < n; ++i) {
      slots[i].vector = vector_create(1);
      EXPECT_NE(slots[i].vector, nullptr);
      const char verdict = i < verdicts.size() ? verdicts[i] : 'n';
      EXPECT_EQ(vector_set_metadata(slots[i].vector, "v", std::string(1, verdict).c_str()), 0);
      slots[i].id = i;
      slots[i].distance = static_cast<float>(i);
    }
    return static_cast<int>(n);
  }
};

int verdict_of(const QZ_Vector* v) {
  const char* s = v ? vector_get_metadata(v, "v") : nullptr;
  if (!s || *s == 'x') return -1;
  return *s == 'y' ? 1 : 0;
}

struct Outcome {
  int rc = 0;
  std::vector<size_t> ids;  // of the hits handed out, in order
};

Outcome run(Fake& f, size_t k, size_t rows) {
  std::vector<QZ_SearchResult> out(std::min<size_t>(k, rows) + 1);
  Outcome r;
  r.rc = qz::math::oversampled_search(
      k, rows, out.data(), [&](QZ_SearchResult* s, size_t m) { return f.search(s, m); },
      verdict_of);
  for (int i = 0; i < r.rc; ++i) {
    EXPECT_EQ(verdict_of(out[i].vector), 1) << "a handed-out hit is its own copy";
    r.ids.push_back(out[i].id);
  }
  if (r.rc < 0) {
    for (const QZ_SearchResult& h : out) EXPECT_EQ(h.vector, nullptr) << "a failure keeps none";
  }
  qz_search_results_free(out.data(), out.size());
  return r;
}

using Ids = std::vector<size_t>;

TEST(OversampledSearch, AsksForTheFactorAndKeepsTheFirstAccepted) {
  static_assert(qz::math::kOversampleFactor == 4);
  struct Case {
    const char* what;
    size_t k, rows, available;
    std::string verdicts;
    size_t asked;
    Ids ids;
  };
  const Case cases[] = {
      {"first k accepted, in hit order", 2, 100, 100, "nynnnyyy", 8, {1, 5}},
      {"a match past the window stays out", 2, 100, 100, "nnnnnnnny", 8, {}},
      {"the window is capped by the rows", 3, 5, 5, "yyyyy", 5, {0, 1, 2}},
      {"an overflowing window asks for every row", SIZE_MAX / 2, 6, 6, "nnnnny", 6, {5}},
      {"fewer hits than asked", 2, 100, 3, "nny", 8, {2}},
      {"a failing verdict after k kept is never asked", 1, 100, 100, "yx", 4, {0}},
  };
  for (const Case& c : cases) {
    Fake f{c.available, c.verdicts};
    const Outcome r = run(f, c.k, c.rows);
    EXPECT_EQ(f.asked, c.asked) << c.what;
    EXPECT_EQ(r.rc, static_cast<int>(c.ids.size())) << c.what;
    EXPECT_EQ(r.ids, c.ids) << c.what;
  }
}

TEST(OversampledSearch, NothingAskedAndFailures) {
  for (size_t k : {size_t{0}, size_t{3}}) {
    Fake f{10, "yyy"};
    EXPECT_EQ(run(f, k, k == 0 ? 10 : 0).rc, 0);
    EXPECT_EQ(f.searches, 0) << "no search for a window of 0";
  }
  Fake failing{10, "yyy", 1};
  EXPECT_EQ(run(failing, 2, 10).rc, -1);
  // A verdict that fails after a hit was kept: -1, and the kept copy is released too.
  Fake bad{10, "yny x"};
  EXPECT_EQ(run(bad, 3, 10).rc, -1);
}

}  // namespace

}  // namespace oversample_test
