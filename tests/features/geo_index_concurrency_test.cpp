// Radius and box searches, counts and saves of one geographic index race inserts, updates and
// removals from other threads; run under the thread sanitizer. Point p lives at home(p) and is
// moved only to away(p), so every hit can be checked against its own number.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "features/geo.h"

namespace geo_index_concurrency_test {

namespace {

QZ_GeoPoint home(size_t p) { return {double(p % 100) * 0.05, double(p / 100) * 0.05}; }
QZ_GeoPoint away(size_t p) { return {-home(p).lat, -home(p).lng}; }

TEST(GeoIndexConcurrency, SearchesAgainstInsertsUpdatesAndRemovals) {
  QZ_GeoIndex* g = geo_create();
  ASSERT_NE(g, nullptr);
  qz_test::TempDir dir("geo_conc");
  const std::string file = dir.file("geo.bin");
  constexpr size_t kPoints = 1500;
  std::atomic<bool> done{false}, bad{false};
  std::thread inserter([&] {
    for (size_t p = 0; p < kPoints; ++p)
      if (geo_insert(g, p, home(p).lat, home(p).lng) != 0) bad = true;
  });
  std::thread mover([&] {
    for (size_t p = 0; p < kPoints; p += 3) {
      const QZ_GeoPoint a = away(p);
      if (geo_update(g, p, a.lat, a.lng) < 0) bad = true;
      if (p % 9 == 0) geo_remove(g, p);  // may find nothing yet: either answer is fine
    }
  });
  auto where_it_may_be = [](const QZ_GeoResult& h) {
    const QZ_GeoPoint a = home(h.point_index), b = away(h.point_index);
    return (h.lat == a.lat && h.lng == a.lng) || (h.lat == b.lat && h.lng == b.lng);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<QZ_GeoResult> out(kPoints);
      int round = 0;
      while (!done.load()) {
        const double km = r == 0 ? 40.0 : 400.0;
        const int n = geo_radius_search(g, 1.0, 1.0, km, out.data(), out.size());
        if (n < 0) bad = true;
        for (int i = 0; i < n; ++i)
          if (!where_it_may_be(out[size_t(i)]) || !(out[size_t(i)].distance_km <= km)) bad = true;
        const QZ_GeoBBox box{{-1, -1}, {1, 1}};
        const int m = geo_bbox_search(g, &box, out.data(), out.size());
        for (int i = 0; i < m; ++i)
          if (!where_it_may_be(out[size_t(i)])) bad = true;
        // An update may insert a point before its own insert does: at most one extra per move.
        if (geo_count(g) > kPoints + kPoints / 3 + 1) bad = true;
        if (r == 1 && round % 10 == 0 && round < 100 && geo_save(g, file.c_str()) != 0) bad = true;
        ++round;
      }
    });
  }
  inserter.join();
  mover.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad.load());
  geo_destroy(g);
}

}  // namespace

}  // namespace geo_index_concurrency_test
