// The bounded top-k: the score rules on a table (NaN, signed zeros, infinities), the kept set and
// output order of each rule against a reference that knows nothing of heaps, the exact heap
// steps for unbroken ties and as-compared NaN, and capacity 0.
#include "math/topk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace topk_test {

namespace {

using qz::topk::Better;
using qz::topk::Boundary;
using qz::topk::ByScore;
using qz::topk::kNoTie;
using qz::topk::Nan;
using qz::topk::TopK;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct It {
  float s;
  uint32_t tie;
};

using SmallLast = ByScore<It, &It::s, Better::kSmaller, Nan::kLast, &It::tie>;
using LargeLast = ByScore<It, &It::s, Better::kLarger, Nan::kLast, &It::tie>;
using SmallStrict =
    ByScore<It, &It::s, Better::kSmaller, Nan::kLast, &It::tie, Boundary::kStrictScore>;
using SmallCompared = ByScore<It, &It::s, Better::kSmaller, Nan::kCompared, &It::tie>;
using SmallUnbroken = ByScore<It, &It::s, Better::kSmaller, Nan::kCompared, kNoTie>;

TEST(TopKOrder, ScoreRulesOnATable) {
  struct Case {
    float x, y;
    bool small_last, large_last, small_compared;  // x strictly better than y under each
  } cases[] = {
      {1, 2, true, false, true},         {2, 1, false, true, false},
      {1, 1, false, false, false},       {-0.0f, 0.0f, false, false, false},
      {1, kNan, true, true, false},      {kNan, 1, false, false, false},
      {kNan, kNan, false, false, false}, {kInf, kNan, true, true, false},
      {-kInf, kInf, true, false, true},  {kNan, -kInf, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " vs " << c.y);
    EXPECT_EQ(SmallLast::score_before(c.x, c.y), c.small_last);
    EXPECT_EQ(LargeLast::score_before(c.x, c.y), c.large_last);
    EXPECT_EQ(SmallCompared::score_before(c.x, c.y), c.small_compared);
  }
  // Equal scores (and two NaNs under kLast) go by the tie key; a NaN as compared ties nothing.
  EXPECT_TRUE(SmallLast{}({kNan, 1}, {kNan, 2}));
  EXPECT_TRUE(LargeLast{}({-0.0f, 1}, {0.0f, 2}));
  EXPECT_FALSE(SmallCompared{}({kNan, 1}, {kNan, 2}));
  EXPECT_TRUE(SmallCompared{}({3, 1}, {3, 2}));
  EXPECT_FALSE(SmallUnbroken{}({3, 1}, {3, 2}));
  // The strict-score boundary ignores the tie key; the order does not.
  EXPECT_FALSE(SmallStrict{}.displaces({3, 1}, {3, 2}));
  EXPECT_TRUE(SmallStrict{}({3, 1}, {3, 2}));
  EXPECT_TRUE(SmallStrict{}.displaces({3, 9}, {kNan, 2}));
}

// Scores drawn from a few values, NaN and both zeros among them, so ties are common.
std::vector<It> draw(std::mt19937& rng, size_t n, bool with_nan) {
  const float values[] = {0.0f, -0.0f, 1.0f, 2.0f, -1.0f, kInf, kNan};
  std::vector<It> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = {values[rng() % (with_nan ? 7 : 6)], static_cast<uint32_t>(i)};
  std::shuffle(out.begin(), out.end(), rng);  // offered in any tie order
  return out;
}

template <class Order>
std::vector<uint32_t> run(const std::vector<It>& offers, size_t k) {
  TopK<It, Order> top(k, offers.size() / 2);
  for (const It& it : offers) {
    // admits() answers whether offer() changes the heap: grows it or replaces its root (the tie
    // keys are unique, so a replaced root shows).
    const bool admits = top.admits(it);
    const size_t n = top.size();
    const uint32_t root = top.empty() ? UINT32_MAX : top.worst().tie;
    top.offer(it);
    EXPECT_EQ(admits, top.size() != n || (!top.empty() && top.worst().tie != root));
  }
  std::vector<uint32_t> ids;
  for (const It& it : top.sorted()) ids.push_back(it.tie);
  return ids;
}

// With a total order the result is the first k of every offer sorted, whatever the offer order.
TEST(TopKSelection, TotalOrdersKeepTheFirstKOfTheSortedOffers) {
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    const std::vector<It> offers = draw(rng, rng() % 40, true);
    const size_t k = rng() % 45;
    auto check = [&](auto order) {
      using Order = decltype(order);
      std::vector<It> all = offers;
      std::sort(all.begin(), all.end(), order);
      std::vector<uint32_t> want;
      for (size_t i = 0; i < std::min(k, all.size()); ++i) want.push_back(all[i].tie);
      ASSERT_EQ(run<Order>(offers, k), want) << "round " << round << " k " << k;
    };
    check(SmallLast{});
    check(LargeLast{});
  }
}

// The strict-score boundary: a full set takes a candidate only when its score is strictly
// better than the worst's, and then drops the worst by the whole order.
TEST(TopKSelection, StrictScoreBoundaryKeepsTheFirstOfEquals) {
  std::mt19937 rng(4);
  for (int round = 0; round < 400; ++round) {
    const std::vector<It> offers = draw(rng, rng() % 40, true);
    const size_t k = rng() % 12;
    const SmallStrict order;
    std::vector<It> kept;
    for (const It& it : offers) {
      if (kept.size() < k) {
        kept.push_back(it);
        continue;
      }
      if (k == 0) continue;
      auto worst = std::max_element(kept.begin(), kept.end(), order);
      if (SmallStrict::score_before(it.s, worst->s)) *worst = it;
    }
    std::sort(kept.begin(), kept.end(), order);
    std::vector<uint32_t> want;
    for (const It& it : kept) want.push_back(it.tie);
    ASSERT_EQ(run<SmallStrict>(offers, k), want) << "round " << round << " k " << k;
  }
}

// Orders that do not settle every pair (unbroken ties, NaN as compared) leave equal items where
// the heap steps put them; a plain array max-heap with those steps must agree item for item,
// through pops and through the sort.
template <class Order>
void expect_plain_heap_steps(uint32_t seed) {
  const Order before;
  std::mt19937 rng(seed);
  for (int round = 0; round < 400; ++round) {
    const std::vector<It> offers = draw(rng, rng() % 40, true);
    const size_t k = 1 + rng() % 12;
    auto down = [&before](std::vector<It>& h, size_t i, size_t n) {
      for (;;) {
        size_t l = 2 * i + 1, r = l + 1, big = i;
        if (l < n && before(h[big], h[l])) big = l;
        if (r < n && before(h[big], h[r])) big = r;
        if (big == i) return;
        std::swap(h[i], h[big]);
        i = big;
      }
    };
    std::vector<It> h;
    TopK<It, Order> top(k);
    for (const It& it : offers) {
      top.offer(it);
      if (h.size() < k) {
        h.push_back(it);
        for (size_t i = h.size() - 1; i > 0 && before(h[(i - 1) / 2], h[i]); i = (i - 1) / 2)
          std::swap(h[i], h[(i - 1) / 2]);
      } else if (before(it, h[0])) {
        h[0] = it;
        down(h, 0, h.size());
      }
    }
    std::vector<It> h2 = h;
    TopK<It, Order> copy = top;
    while (!h.empty()) {  // pops, worst first
      const It got = top.pop_worst();
      ASSERT_EQ(got.tie, h[0].tie) << "round " << round;
      h[0] = h.back();
      h.pop_back();
      down(h, 0, h.size());
    }
    ASSERT_TRUE(top.empty());
    for (size_t n = h2.size(); n > 1; --n) {
      std::swap(h2[0], h2[n - 1]);
      down(h2, 0, n - 1);
    }
    const std::vector<It>& sorted = copy.sorted();
    ASSERT_EQ(sorted.size(), h2.size());
    for (size_t i = 0; i < h2.size(); ++i) ASSERT_EQ(sorted[i].tie, h2[i].tie) << "round " << round;
  }
}

TEST(TopKSelection, PartialOrdersFollowThePlainHeapSteps) {
  expect_plain_heap_steps<SmallUnbroken>(5);
  expect_plain_heap_steps<SmallCompared>(6);
}

// Under Steps::kPopPush a full heap takes a candidate exactly as std::pop_heap then
// std::push_heap would: the same items in the same slots after every offer, on ties, at sizes
// of every parity (the last parent with one child included).
TEST(TopKSelection, PopPushStepsMatchTheStandardHeap) {
  using Strict =
      ByScore<It, &It::s, Better::kLarger, Nan::kCompared, kNoTie, Boundary::kStrictScore>;
  const auto worse = [](const It& a, const It& b) { return a.s > b.s; };  // the std order
  std::mt19937 rng(11);
  for (size_t k = 1; k <= 12; ++k) {
    for (int round = 0; round < 40; ++round) {
      TopK<It, Strict, qz::topk::Steps::kPopPush> top(k);
      std::vector<It> h;
      for (uint32_t i = 0; i < 200; ++i) {
        const It it{static_cast<float>(rng() % 6), i};
        top.offer(it);
        if (h.size() < k) {
          h.push_back(it);
          std::push_heap(h.begin(), h.end(), worse);
        } else if (it.s > h.front().s) {
          std::pop_heap(h.begin(), h.end(), worse);
          h.back() = it;
          std::push_heap(h.begin(), h.end(), worse);
        }
        ASSERT_EQ(top.items().size(), h.size());
        for (size_t j = 0; j < h.size(); ++j)
          ASSERT_EQ(top.items()[j].tie, h[j].tie) << "k " << k << ", offer " << i << ", slot " << j;
      }
    }
  }
}

TEST(TopKSelection, CapacityZeroKeepsNothing) {
  TopK<It, SmallLast> top(0);
  EXPECT_TRUE(top.full());
  EXPECT_FALSE(top.admits({1, 0}));
  top.offer({1, 0});
  EXPECT_TRUE(top.empty());
  EXPECT_TRUE(top.sorted().empty());
}

}  // namespace

}  // namespace topk_test
