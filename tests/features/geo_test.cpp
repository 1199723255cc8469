// The geographic index: coordinate bounds, the distance, the cell of a point, radius and box
// searches against a brute-force walk over random points (poles and ±180 included), updates and
// removals of repeated numbers, refused inputs, the file byte for byte, truncated files and
// failed saves.
#include "features/geo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"

namespace geo_test {

namespace {

struct Geo {
  QZ_GeoIndex* p = geo_create();
  Geo() = default;
  explicit Geo(QZ_GeoIndex* loaded) : p(loaded) {}
  ~Geo() { geo_destroy(p); }
  Geo(const Geo&) = delete;
  Geo& operator=(const Geo&) = delete;
};

using Ids = std::vector<size_t>;

Ids radius(QZ_GeoIndex* g, double lat, double lng, double km, size_t max = 4096) {
  std::vector<QZ_GeoResult> out(max);
  const int n = geo_radius_search(g, lat, lng, km, out.data(), max);
  EXPECT_GE(n, 0);
  Ids ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(out[size_t(i)].point_index);
    EXPECT_DOUBLE_EQ(out[size_t(i)].distance_km,
                     geo_distance_km(lat, lng, out[size_t(i)].lat, out[size_t(i)].lng));
  }
  return ids;
}

Ids box(QZ_GeoIndex* g, double lat0, double lng0, double lat1, double lng1, size_t max = 4096) {
  std::vector<QZ_GeoResult> out(max);
  QZ_GeoBBox b{{lat0, lng0}, {lat1, lng1}};
  const int n = geo_bbox_search(g, &b, out.data(), max);
  EXPECT_GE(n, 0);
  Ids ids;
  for (int i = 0; i < n; ++i) ids.push_back(out[size_t(i)].point_index);
  return ids;
}

using qz_test::read_file;
using qz_test::write_file;

TEST(GeoPoints, CoordinateBounds) {
  struct Case {
    double lat, lng;
    int rc;
  };
  const Case cases[] = {
      {90, -180, 0},      {-90, 180, 0}, {90.0001, 0, -1}, {-90.0001, 0, -1}, {0, 180.0001, -1},
      {0, -180.0001, -1}, {NAN, 0, -1},  {0, NAN, -1},     {INFINITY, 0, -1}, {0, -INFINITY, -1},
  };
  Geo g;
  size_t stored = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(geo_insert(g.p, 1, c.lat, c.lng), c.rc) << c.lat << "," << c.lng;
    EXPECT_EQ(geo_update(g.p, 1, c.lat, c.lng), c.rc);  // moves the point just inserted
    if (c.rc == 0) stored += 1;
  }
  EXPECT_EQ(geo_count(g.p), stored);
  EXPECT_EQ(geo_insert(nullptr, 1, 0, 0), -1);
  EXPECT_EQ(geo_count(nullptr), 0u);
}

TEST(GeoDistance, OneDegreeOnTheEquatorAndTheRadiusAroundIt) {
  EXPECT_NEAR(geo_distance_km(0, 0, 0, 1), 6371 * M_PI / 180, 1e-9);
  EXPECT_NEAR(geo_distance_km(0, 0, 0, 180), 6371 * M_PI, 1e-6);
  EXPECT_NEAR(geo_distance_km(90, 0, -90, 0), 6371 * M_PI, 1e-6);
  EXPECT_EQ(geo_distance_km(12.5, 7, 12.5, 7), 0.0);
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 7, 0, 1), 0);
  EXPECT_EQ(radius(g.p, 0, 0, 111.2), Ids{7});
  EXPECT_EQ(radius(g.p, 0, 0, 111.1), Ids{});
  EXPECT_EQ(radius(g.p, 0, 1, 0), Ids{7});
}

TEST(GeoCells, CellZeroIsTwiceAsWide) {
  // Hits of one cell come newest first, cells in ascending order: so the order tells which
  // points share a cell.
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 1, -0.005, 0.5), 0);
  ASSERT_EQ(geo_insert(g.p, 2, 0.005, 0.5), 0);   // same cell as 1: comes before it
  ASSERT_EQ(geo_insert(g.p, 3, -0.015, 0.5), 0);  // cell -1: first of all
  ASSERT_EQ(geo_insert(g.p, 4, 0.015, 0.5), 0);   // cell 1: last
  EXPECT_EQ(box(g.p, -1, 0, 1, 1), (Ids{3, 2, 1, 4}));
  EXPECT_EQ(radius(g.p, 0, 0.5, 10), (Ids{3, 2, 1, 4}));
}

struct Point {
  size_t id;
  double lat, lng;
  size_t seq;
};

// The points in walk order: cells in ascending latitude then longitude, newest first within a
// cell.
std::vector<Point> in_walk_order(std::vector<Point> pts) {
  auto cell = [](double d) { return static_cast<int64_t>(d * 100.0); };
  std::sort(pts.begin(), pts.end(), [&](const Point& a, const Point& b) {
    return std::make_tuple(cell(a.lat), cell(a.lng), b.seq) <
           std::make_tuple(cell(b.lat), cell(b.lng), a.seq);
  });
  return pts;
}

// The search as a walk over every point, filtered by the cell range of the search and then by
// `keep`.
template <class Keep>
Ids brute_walk(const std::vector<Point>& pts, double la_lo, double la_hi, double ln_lo,
               double ln_hi, Keep keep) {
  auto cell = [](double d) { return static_cast<int64_t>(d * 100.0); };
  const double lo_lat = std::trunc(la_lo), hi_lat = std::trunc(la_hi);
  const double lo_lng = std::trunc(ln_lo), hi_lng = std::trunc(ln_hi);
  Ids out;
  for (const Point& p : in_walk_order(pts)) {
    const double cl = static_cast<double>(cell(p.lat)), cg = static_cast<double>(cell(p.lng));
    if (cl >= lo_lat && cl <= hi_lat && cg >= lo_lng && cg <= hi_lng && keep(p))
      out.push_back(p.id);
  }
  return out;
}

// A radius search as a haversine scan: every point at most km from the centre, in the order of
// `sorted` (points already in walk order).
Ids within(const std::vector<Point>& sorted, double lat, double lng, double km) {
  Ids out;
  for (const Point& p : sorted)
    if (geo_distance_km(lat, lng, p.lat, p.lng) <= km) out.push_back(p.id);
  return out;
}

std::vector<Point> random_points(Geo& g, size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 180);
  const double specials[][2] = {{90, 0},           {-90, 45},      {0, 180},      {0, -180},
                                {89.999, 179.999}, {-89.99, -180}, {45, 179.995}, {45, -179.995}};
  std::vector<Point> pts;
  for (size_t i = 0; i < n; ++i) {
    double la, ln;
    if (i < std::size(specials)) {
      la = specials[i][0];
      ln = specials[i][1];
    } else if (i % 3 == 0) {  // clusters, so that cells hold several points
      la = std::clamp(std::round(lat(gen) / 10) * 10 + lat(gen) / 9000, -90.0, 90.0);
      ln = std::clamp(std::round(lng(gen) / 10) * 10 + lng(gen) / 18000, -180.0, 180.0);
    } else {
      la = lat(gen);
      ln = lng(gen);
    }
    const size_t id = i % 37 == 5 ? 5 : i;  // a few repeated numbers
    EXPECT_EQ(geo_insert(g.p, id, la, ln), 0);
    pts.push_back(Point{id, la, ln, i});
  }
  return pts;
}

TEST(GeoSearch, RadiusAndBoxMatchABruteForceWalk) {
  Geo g;
  const std::vector<Point> pts = random_points(g, 3000, 11);
  const std::vector<Point> sorted = in_walk_order(pts);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 180);
  const double radii[] = {0.5, 50, 500, 3000, 20000};
  for (int q = 0; q < 60; ++q) {
    double clat = lat(gen), clng = lng(gen);
    if (q % 10 == 0) clat = q % 20 ? 90 : -89.9995;  // polar: the half-width becomes 360
    if (q % 10 == 1) clng = 179.9;
    if (q % 10 == 2) {
      clat = 0;
      clng = 0;
    }
    const double km = radii[q % 5];
    const Ids expect = within(sorted, clat, clng, km);
    const Ids got = radius(g.p, clat, clng, km);
    ASSERT_EQ(got, expect) << clat << "," << clng << " " << km;
    if (expect.size() > 3) {
      const Ids capped = radius(g.p, clat, clng, km, 3);
      EXPECT_EQ(capped, Ids(expect.begin(), expect.begin() + 3));
      std::vector<size_t> cand(3);
      ASSERT_EQ(geo_get_candidates(g.p, clat, clng, km, cand.data(), 3), 3);
      EXPECT_EQ(cand, capped);
    }

    const double la0 = lat(gen), ln0 = lng(gen);
    const double la1 = std::min(90.0, la0 + (q % 4) * 15.0), ln1 = std::min(180.0, ln0 + q * 3.0);
    const Ids bexpect =
        brute_walk(pts, la0 * 100, la1 * 100, ln0 * 100, ln1 * 100, [&](const Point& p) {
          return p.lat >= la0 && p.lat <= la1 && p.lng >= ln0 && p.lng <= ln1;
        });
    ASSERT_EQ(box(g.p, la0, ln0, la1, ln1), bexpect) << la0 << "," << ln0;
  }
  // The whole world, by box and by a radius no search range can exceed: every entry once.
  EXPECT_EQ(box(g.p, -90, -180, 90, 180).size(), pts.size());
  Ids all = radius(g.p, 0, 0, 1e300);
  EXPECT_EQ(all.size(), pts.size());
  std::vector<QZ_GeoResult> hits(4);
  QZ_GeoBBox world{{-90, -180}, {90, 180}};
  ASSERT_EQ(geo_bbox_search(g.p, &world, hits.data(), 4), 4);
}

// Circles that reach past the old box of half-width dlat / cos(lat): wide ones far from the
// equator, ones holding a pole, small ones beside a pole.
TEST(GeoSearch, RadiusCoversTheWholeCircle) {
  struct Case {
    double clat, clng, km, lat, lng;
  } const cases[] = {
      {60, 0, 1000, 61.26, 18.1},      {85, 0, 800, 88, 120},
      {89.9, 10, 10, 89.942, 71.7762}, {-89.9, 10, 10, -89.942, 71.7762},
      {-60, 0, 1000, -61.26, -18.1},
  };
  for (const Case& c : cases) {
    Geo g;
    ASSERT_EQ(geo_insert(g.p, 1, c.lat, c.lng), 0);
    const double d = geo_distance_km(c.clat, c.clng, c.lat, c.lng);
    ASSERT_LE(d, c.km);
    std::vector<QZ_GeoResult> out(2);
    ASSERT_EQ(geo_radius_search(g.p, c.clat, c.clng, c.km, out.data(), 2), 1) << c.clat;
    EXPECT_EQ(out[0].point_index, 1u);
    EXPECT_EQ(out[0].distance_km, d);
    EXPECT_EQ(radius(g.p, c.clat, c.clng, d * (1 - 1e-9)), Ids{});
  }
}

TEST(GeoSearch, RadiusWrapsAtTheAntimeridian) {
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 1, 0, 179.99), 0);
  ASSERT_EQ(geo_insert(g.p, 2, 0, -179.995), 0);
  ASSERT_EQ(geo_insert(g.p, 3, 0, 180), 0);
  ASSERT_EQ(geo_insert(g.p, 4, 0, -180), 0);
  ASSERT_EQ(geo_insert(g.p, 5, 0.5, 179.5), 0);
  ASSERT_EQ(geo_insert(g.p, 6, 0, 0), 0);
  EXPECT_LT(geo_distance_km(0, -179.99, 0, 179.99), 3.0);
  // Ascending longitude cells over both sides: -180, -179.99, then 179.99, 180.
  EXPECT_EQ(radius(g.p, 0, -179.99, 10), (Ids{4, 2, 1, 3}));
  EXPECT_EQ(radius(g.p, 0, 179.98, 10), (Ids{4, 2, 1, 3}));
  EXPECT_EQ(radius(g.p, 0, 179.5, 100), (Ids{4, 2, 1, 3, 5}));
  EXPECT_EQ(radius(g.p, 0, -179.9, 100), (Ids{4, 2, 1, 3, 5}));
  // A circle that ends exactly at ±180 still meets the point stored at the other sign.
  const double edge = std::max(geo_distance_km(0, 179, 0, 180), geo_distance_km(0, 179, 0, -180));
  EXPECT_EQ(radius(g.p, 0, 179, edge), (Ids{4, 1, 3, 5}));
  // Far from the equator the wrapped part is wider than the radius in degrees.
  Geo n;
  ASSERT_EQ(geo_insert(n.p, 7, 70, -178), 0);
  EXPECT_LE(geo_distance_km(70, 177, 70, -178), 200);
  EXPECT_EQ(radius(n.p, 70, 177, 200), Ids{7});
  // Box searches still do not wrap.
  EXPECT_EQ(box(g.p, -1, 179, 1, 180), (Ids{1, 3, 5}));
}

// Every point within the radius is found and no other, in walk order, for circles at several
// latitudes: wide and narrow, across ±180, around and beside both poles.
TEST(GeoSearch, RadiusMatchesAHaversineScanAtEveryLatitude) {
  Geo g;
  std::mt19937 gen(29);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Point> pts;
  for (size_t i = 0; i < 30000; ++i) {
    double la, ln = u(gen) * 360 - 180;
    if (i % 2 == 0) {
      la = u(gen) * 180 - 90;
    } else {  // crowd the polar caps so that small circles there hold points
      const double cap = i % 4 == 1 ? 2.0 : 20.0;
      la = (i % 8 < 4 ? 1 : -1) * (90 - u(gen) * cap);
    }
    ASSERT_EQ(geo_insert(g.p, i, la, ln), 0);
    pts.push_back(Point{i, la, ln, i});
  }
  const double lats[] = {0, 30, -45, 60, -75, 85, 89, -89.5, 89.95, 90, -90};
  const double radii[] = {10, 200, 1000, 3000};
  const std::vector<Point> sorted = in_walk_order(pts);
  size_t found = 0;
  for (double clat : lats)
    for (double km : radii)
      for (int k = 0; k < 3; ++k) {
        const double clng = k == 0 ? 179.9 : u(gen) * 360 - 180;
        const Ids expect = within(sorted, clat, clng, km);
        ASSERT_EQ(radius(g.p, clat, clng, km, pts.size()), expect)
            << clat << "," << clng << " " << km;
        found += expect.size();
      }
  EXPECT_GT(found, 10000u);
}

TEST(GeoSearch, BoxBoundsAndDistanceFromTheCentre) {
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 1, 10, 20), 0);
  ASSERT_EQ(geo_insert(g.p, 2, 11, 21), 0);
  ASSERT_EQ(geo_insert(g.p, 3, 11.0001, 21), 0);
  std::vector<QZ_GeoResult> out(8);
  QZ_GeoBBox b{{10, 20}, {11, 21}};
  ASSERT_EQ(geo_bbox_search(g.p, &b, out.data(), 8), 2);
  EXPECT_EQ(out[0].point_index, 1u);
  EXPECT_EQ(out[1].point_index, 2u);
  EXPECT_DOUBLE_EQ(out[0].distance_km, geo_distance_km(10, 20, 10.5, 20.5));
  EXPECT_EQ(out[1].lat, 11.0);
  // Corners outside the globe are fine; they are clamped to the cells points can occupy.
  EXPECT_EQ(box(g.p, -1000, -1000, 1000, 1000).size(), 3u);
  EXPECT_EQ(box(g.p, 500, 500, 1000, 1000), Ids{});
}

TEST(GeoSearch, RefusedArguments) {
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 1, 0, 0), 0);
  QZ_GeoResult out[2];
  size_t ids[2];
  struct Case {
    double lat, lng, km;
  };
  const Case bad[] = {{0, 0, -1},  {0, 0, NAN},      {0, 0, INFINITY}, {NAN, 0, 1},
                      {0, NAN, 1}, {INFINITY, 0, 1}, {0, -INFINITY, 1}};
  for (const Case& c : bad) {
    EXPECT_EQ(geo_radius_search(g.p, c.lat, c.lng, c.km, out, 2), -1) << c.lat << c.lng << c.km;
    EXPECT_EQ(geo_get_candidates(g.p, c.lat, c.lng, c.km, ids, 2), -1);
  }
  EXPECT_EQ(geo_radius_search(g.p, 0, 0, 1, out, 0), -1);
  EXPECT_EQ(geo_radius_search(g.p, 0, 0, 1, nullptr, 2), -1);
  EXPECT_EQ(geo_radius_search(nullptr, 0, 0, 1, out, 2), -1);
  EXPECT_EQ(geo_radius_search(g.p, 200, 500, 1, out, 2),
            0);                                     // a centre off the globe finds nothing
  const QZ_GeoBBox boxes[] = {{{0, 10}, {1, -10}},  // across the antimeridian
                              {{1, 0}, {0, 1}},
                              {{NAN, 0}, {1, 1}},
                              {{0, 0}, {1, INFINITY}},
                              {{-INFINITY, 0}, {1, 1}}};
  for (const QZ_GeoBBox& b : boxes) EXPECT_EQ(geo_bbox_search(g.p, &b, out, 2), -1);
  const QZ_GeoBBox ok{{-1, -1}, {1, 1}};
  EXPECT_EQ(geo_bbox_search(g.p, &ok, out, 0), -1);
  EXPECT_EQ(geo_bbox_search(g.p, nullptr, out, 2), -1);
  EXPECT_EQ(geo_bbox_search(g.p, &ok, out, 2), 1);
}

TEST(GeoChanges, UpdateAndRemoveOfRepeatedNumbers) {
  Geo g;
  EXPECT_EQ(geo_update(g.p, 9, 10, 10), 1);
  EXPECT_EQ(geo_count(g.p), 1u);
  EXPECT_EQ(geo_update(g.p, 9, -20, -30), 0);
  EXPECT_EQ(geo_count(g.p), 1u);
  EXPECT_EQ(radius(g.p, 10, 10, 1), Ids{});
  EXPECT_EQ(radius(g.p, -20, -30, 1), Ids{9});
  EXPECT_EQ(geo_update(g.p, 9, 91, 0), -1);
  EXPECT_EQ(radius(g.p, -20, -30, 1), Ids{9});

  // Number 5 twice: remove takes the entry of the lowest bucket first (cell (0, 0) hashes to
  // bucket 0, cell (0, 1) to a later one), whichever was inserted first.
  for (bool zero_first : {true, false}) {
    Geo d;
    ASSERT_EQ(geo_insert(d.p, 5, 0, zero_first ? 0.0 : 0.015), 0);
    ASSERT_EQ(geo_insert(d.p, 5, 0, zero_first ? 0.015 : 0.0), 0);
    EXPECT_EQ(geo_count(d.p), 2u);
    EXPECT_EQ(geo_remove(d.p, 5), 0);
    EXPECT_EQ(geo_count(d.p), 1u);
    std::vector<QZ_GeoResult> out(2);
    ASSERT_EQ(geo_radius_search(d.p, 0, 0, 10, out.data(), 2), 1);
    EXPECT_EQ(out[0].lng, 0.015);
    EXPECT_EQ(geo_remove(d.p, 5), 0);
    EXPECT_EQ(geo_remove(d.p, 5), -1);
  }
  // In one cell (one bucket), the newest entry goes first.
  ASSERT_EQ(geo_insert(g.p, 4, 1.001, 1.001), 0);
  ASSERT_EQ(geo_insert(g.p, 4, 1.002, 1.002), 0);
  ASSERT_EQ(geo_update(g.p, 4, 50, 50), 0);
  std::vector<QZ_GeoResult> out(4);
  ASSERT_EQ(geo_radius_search(g.p, 1, 1, 10, out.data(), 4), 1);
  EXPECT_EQ(out[0].lat, 1.001);
  EXPECT_EQ(geo_remove(nullptr, 4), -1);
}

class GeoFile : public ::testing::Test {
 protected:
  qz_test::TempDir dir_{"geo"};
};

TEST_F(GeoFile, BytesBucketByBucket) {
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 3, 0, 0.015), 0);  // cell (0, 1): bucket 16543
  ASSERT_EQ(geo_insert(g.p, 1, 0, 0), 0);      // cell (0, 0): bucket 0
  ASSERT_EQ(geo_insert(g.p, 2, 0.001, 0), 0);  // bucket 0 too, newer: first of its chain
  const std::string path = dir_.file("g.bin");
  ASSERT_EQ(geo_save(g.p, path.c_str()), 0);
  auto record = [](uint64_t id, double lat, double lng) {
    std::string s(24, '\0');
    std::memcpy(&s[0], &id, 8);
    std::memcpy(&s[8], &lat, 8);
    std::memcpy(&s[16], &lng, 8);
    return s;
  };
  const std::string expected = std::string("\x03\0\0\0\0\0\0\0", 8)  // three points
                               + record(2, 0.001, 0) + record(1, 0, 0) + record(3, 0, 0.015);
  EXPECT_EQ(read_file(path), expected);

  Geo back(geo_load(path.c_str()));
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(geo_count(back.p), 3u);
  Ids a = radius(g.p, 0, 0, 50), b = radius(back.p, 0, 0, 50);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST_F(GeoFile, EveryTruncationAndBadRecordFails) {
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 1, 1, 2), 0);
  ASSERT_EQ(geo_insert(g.p, 2, -3, 4), 0);
  ASSERT_EQ(geo_insert(g.p, 3, 5, -6), 0);
  const std::string path = dir_.file("g.bin"), damaged = dir_.file("d.bin");
  ASSERT_EQ(geo_save(g.p, path.c_str()), 0);
  const std::string valid = read_file(path);
  ASSERT_EQ(valid.size(), 8u + 3 * 24);
  for (size_t cut = 0; cut < valid.size(); ++cut) {
    write_file(damaged, valid.substr(0, cut));
    QZ_GeoIndex* l = geo_load(damaged.c_str());
    EXPECT_EQ(l, nullptr) << cut;
    geo_destroy(l);
  }
  std::string bad = valid;
  const double nan = NAN, far = 180.5;
  std::memcpy(&bad[8 + 24 + 8], &nan, 8);
  write_file(damaged, bad);
  EXPECT_EQ(geo_load(damaged.c_str()), nullptr);
  bad = valid;
  std::memcpy(&bad[8 + 16], &far, 8);
  write_file(damaged, bad);
  EXPECT_EQ(geo_load(damaged.c_str()), nullptr);
  bad = valid;
  const uint64_t huge = uint64_t{1} << 60;
  std::memcpy(&bad[0], &huge, 8);
  write_file(damaged, bad);
  EXPECT_EQ(geo_load(damaged.c_str()), nullptr);
  write_file(damaged, std::string(8, '\0'));
  Geo empty(geo_load(damaged.c_str()));
  ASSERT_NE(empty.p, nullptr);
  EXPECT_EQ(geo_count(empty.p), 0u);
  EXPECT_EQ(geo_load(dir_.file("missing").c_str()), nullptr);
}

TEST_F(GeoFile, FailedSaveLeavesTheOldFile) {
  Geo g;
  ASSERT_EQ(geo_insert(g.p, 1, 1, 2), 0);
  const std::string path = dir_.file("g.bin");
  ASSERT_EQ(geo_save(g.p, path.c_str()), 0);
  const std::string before = read_file(path);
  ASSERT_EQ(geo_insert(g.p, 2, 3, 4), 0);
  for (unsigned kind :
       {qz_test::FaultIo::kWrite, qz_test::FaultIo::kSync, qz_test::FaultIo::kRename}) {
    qz_test::FaultIo io;
    io.fail_nth(kind, 1, EIO);
    EXPECT_EQ(geo_save(g.p, path.c_str()), -1) << kind;
    EXPECT_EQ(read_file(path), before) << kind;
  }
  EXPECT_EQ(geo_save(g.p, dir_.file("no/dir/g.bin").c_str()), -1);
  EXPECT_EQ(geo_save(nullptr, path.c_str()), -1);
  EXPECT_EQ(geo_save(g.p, nullptr), -1);
}

}  // namespace

}  // namespace geo_test
