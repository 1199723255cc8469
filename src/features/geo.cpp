// The geographic index. Points are kept in one ordered map per latitude cell, keyed by (longitude
// cell, newest first): read row by row that is exactly the order a cell-by-cell walk reports them
// in, so a search visits only the non-empty rows of its range and, in each, only the longitudes
// inside it. A world-sized box or a polar radius costs one pass over the entries, never a walk
// per cell.
//
// The 65536-bucket cell hash survives only where it is observable: which of two entries with the
// same point number an update or remove takes, and the order entries are saved in.
#include "features/geo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/io.hpp"

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadiusKm = 6371.0;
constexpr double kKmPerDegree = 111.19492664455873;
// Cells that stored points can occupy.
constexpr double kMaxLatCell = 9000.0;
constexpr double kMaxLngCell = 18000.0;
// Widening of a radius search's box, in degrees (about a tenth of a millimetre).
constexpr double kBoxMarginDeg = 1e-9;

struct CellKey {
  int32_t ilat;
  int32_t ilng;
  uint64_t rseq;  // ~insert sequence: the newest entry of a cell sorts first
  bool operator<(const CellKey& o) const noexcept {
    return std::tie(ilat, ilng, rseq) < std::tie(o.ilat, o.ilng, o.rseq);
  }
};

// Position inside one latitude row.
struct RowKey {
  int32_t ilng;
  uint64_t rseq;
  bool operator<(const RowKey& o) const noexcept {
    return std::tie(ilng, rseq) < std::tie(o.ilng, o.rseq);
  }
};

struct Stored {
  size_t point;
  double lat;
  double lng;
};

bool in_range(double lat, double lng) noexcept {
  return lat >= -90.0 && lat <= 90.0 && lng >= -180.0 && lng <= 180.0;
}

int32_t cell_of(double degrees) noexcept { return static_cast<int32_t>(degrees * 100.0); }

uint32_t cell_bucket_of(const CellKey& k) noexcept {
  const uint32_t h =
      (static_cast<uint32_t>(k.ilat) * 73856093u) ^ (static_cast<uint32_t>(k.ilng) * 19349663u);
  return h & 0xFFFFu;
}

// A cell range [lo, hi] from unbounded degree-times-100 values, intersected with the cells that
// stored points can occupy before anything is converted to an integer (±inf included).
struct CellRange {
  int32_t lo;
  int32_t hi;
  bool empty() const noexcept { return lo > hi; }
};

CellRange cell_range(double lo, double hi, double limit) noexcept {
  lo = std::trunc(lo);
  hi = std::trunc(hi);
  if (!(lo <= hi) || lo > limit || hi < -limit) return {1, 0};
  return {static_cast<int32_t>(std::max(lo, -limit)), static_cast<int32_t>(std::min(hi, limit))};
}

// The longitude cell ranges of one search in ascending order, disjoint: a radius range across
// ±180 continues on the far side, so it splits into two.
struct LngRanges {
  CellRange r[3];
  size_t n = 0;
  LngRanges() = default;
  explicit LngRanges(CellRange one) noexcept { add(one); }
  // Ranges arrive in ascending order; one that overlaps or touches the last joins it, so no
  // cell is visited twice.
  void add(CellRange c) noexcept {
    if (c.empty()) return;
    if (n > 0 && c.lo <= r[n - 1].hi + 1) {
      r[n - 1].hi = std::max(r[n - 1].hi, c.hi);
      return;
    }
    r[n++] = c;
  }
};

// The cells of lng ± dlng degrees with longitudes wrapping at ±180 (dlng >= 180: all of them).
LngRanges wrapped_lng_ranges(double lng, double dlng) noexcept {
  LngRanges out;
  if (!(dlng < 180.0)) {
    out.add({-int32_t(kMaxLngCell), int32_t(kMaxLngCell)});
    return out;
  }
  const double c = std::remainder(lng, 360.0);  // exact, in [-180, 180]
  const double lo = c - dlng, hi = c + dlng;
  if (hi > 180.0) out.add(cell_range(-kMaxLngCell, (hi - 360.0) * 100.0, kMaxLngCell));
  out.add(cell_range(lo * 100.0, hi * 100.0, kMaxLngCell));
  if (lo < -180.0) out.add(cell_range((lo + 360.0) * 100.0, kMaxLngCell, kMaxLngCell));
  return out;
}

}  // namespace

struct QZ_GeoIndex {
  using Row = std::map<RowKey, Stored>;
  mutable std::shared_mutex mu;
  std::vector<Row> rows;  // by ilat + 9000; allocated at the first insert
  std::unordered_multimap<size_t, CellKey> by_point;
  size_t count = 0;
  uint64_t next_seq = 0;

  Row& row(int32_t ilat) noexcept { return rows[size_t(ilat + int32_t(kMaxLatCell))]; }
  const Row& row(int32_t ilat) const noexcept { return rows[size_t(ilat + int32_t(kMaxLatCell))]; }
  static RowKey in_row(const CellKey& k) noexcept { return RowKey{k.ilng, k.rseq}; }

  CellKey key_for(double lat, double lng) noexcept {
    return CellKey{cell_of(lat), cell_of(lng), ~next_seq++};
  }

  // The entry that update and remove take for this number: the lowest bucket, and in it the
  // newest entry (a bucket's chain runs from its newest entry).
  std::unordered_multimap<size_t, CellKey>::iterator first_of(size_t point) {
    auto [it, end] = by_point.equal_range(point);
    auto best = end;
    for (; it != end; ++it) {
      if (best == end || std::make_pair(cell_bucket_of(it->second), it->second.rseq) <
                             std::make_pair(cell_bucket_of(best->second), best->second.rseq))
        best = it;
    }
    return best == end ? by_point.end() : best;
  }

  void insert_locked(size_t point, double lat, double lng) {
    if (rows.empty()) rows.resize(2 * size_t(kMaxLatCell) + 1);
    const CellKey k = key_for(lat, lng);
    Row& r = row(k.ilat);
    auto at = r.emplace(in_row(k), Stored{point, lat, lng}).first;
    try {
      by_point.emplace(point, k);
    } catch (...) {
      r.erase(at);
      throw;
    }
    ++count;
  }

  // Visits the entries of the cells lat [la.lo, la.hi] × the longitude ranges in walk order:
  // fn(stored) returns false to stop.
  template <class F>
  void walk(CellRange la, const LngRanges& ln, F&& fn) const {
    if (la.empty() || ln.n == 0 || rows.empty()) return;
    for (int32_t ilat = la.lo; ilat <= la.hi; ++ilat) {
      const Row& r = row(ilat);
      if (r.empty()) continue;
      for (size_t i = 0; i < ln.n; ++i) {
        const CellRange g = ln.r[i];
        auto it = g.lo <= -int32_t(kMaxLngCell) ? r.begin() : r.lower_bound(RowKey{g.lo, 0});
        for (; it != r.end() && it->first.ilng <= g.hi; ++it)
          if (!fn(it->second)) return;
      }
    }
  }
};

namespace {

// Radius search: fn(stored, distance) per hit in walk order until it returns false.
template <class F>
int radius_walk(const QZ_GeoIndex* index, double lat, double lng, double radius_km, F&& fn) {
  if (!std::isfinite(lat) || !std::isfinite(lng) || !std::isfinite(radius_km) || radius_km < 0)
    return -1;
  // The box holds the whole circle: latitudes lat ± r, and longitudes lng ± asin(sin r / cos lat),
  // the widest the circle reaches; every longitude once it holds a pole. The margins absorb
  // rounding, so a point the distance test keeps is never outside the box; near 1 the arcsine
  // is steep, so there the ratio's margin is relative.
  const double dlat = radius_km / kKmPerDegree + kBoxMarginDeg;
  double dlng = 360.0;
  if (lat + dlat < 90.0 && lat - dlat > -90.0) {
    // Here |lat| < 90 and the radius is below a quarter circle.
    const double s =
        std::sin(radius_km / kEarthRadiusKm) / std::cos(lat * kDegToRad) * (1.0 + 1e-9);
    if (s < 1.0) dlng = std::asin(s) / kDegToRad + kBoxMarginDeg;
  }
  const CellRange la = cell_range(std::max(-90.0, lat - dlat) * 100.0,
                                  std::min(90.0, lat + dlat) * 100.0, kMaxLatCell);
  const LngRanges ln = wrapped_lng_ranges(lng, dlng);
  std::shared_lock lock(index->mu);
  index->walk(la, ln, [&](const Stored& s) {
    const double d = geo_distance_km(lat, lng, s.lat, s.lng);
    return !(d <= radius_km) || fn(s, d);
  });
  return 0;
}

}  // namespace

QZ_API QZ_GeoIndex* geo_create(void) {
  return qz::guarded<QZ_GeoIndex*>(nullptr, [] { return new QZ_GeoIndex(); });
}

QZ_API void geo_destroy(QZ_GeoIndex* index) { delete index; }

QZ_API int geo_insert(QZ_GeoIndex* index, size_t point_index, double lat, double lng) {
  if (!index || !in_range(lat, lng)) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(index->mu);
    index->insert_locked(point_index, lat, lng);
    return 0;
  });
}

QZ_API int geo_update(QZ_GeoIndex* index, size_t point_index, double lat, double lng) {
  if (!index || !in_range(lat, lng)) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(index->mu);
    auto old = index->first_of(point_index);
    if (old == index->by_point.end()) {
      index->insert_locked(point_index, lat, lng);
      return 1;
    }
    // Re-keying the extracted node allocates nothing, so the move cannot fail halfway.
    auto node = index->row(old->second.ilat).extract(QZ_GeoIndex::in_row(old->second));
    const CellKey k = index->key_for(lat, lng);
    node.key() = QZ_GeoIndex::in_row(k);
    node.mapped() = Stored{point_index, lat, lng};
    old->second = k;
    index->row(k.ilat).insert(std::move(node));
    return 0;
  });
}

QZ_API int geo_remove(QZ_GeoIndex* index, size_t point_index) {
  if (!index) return -1;
  std::unique_lock lock(index->mu);
  auto it = index->first_of(point_index);
  if (it == index->by_point.end()) return -1;
  index->row(it->second.ilat).erase(QZ_GeoIndex::in_row(it->second));
  index->by_point.erase(it);
  --index->count;
  return 0;
}

QZ_API int geo_radius_search(QZ_GeoIndex* index, double lat, double lng, double radius_km,
                             QZ_GeoResult* results, size_t max_results) {
  if (!index || !results || max_results == 0) return -1;
  size_t n = 0;
  const int rc = radius_walk(index, lat, lng, radius_km, [&](const Stored& s, double d) {
    results[n++] = QZ_GeoResult{s.point, s.lat, s.lng, d};
    return n < max_results;
  });
  return rc < 0 ? -1 : qz::count_as_int(n);
}

QZ_API int geo_get_candidates(QZ_GeoIndex* index, double lat, double lng, double radius_km,
                              size_t* results, size_t max_count) {
  if (!index || !results || max_count == 0) return -1;
  size_t n = 0;
  const int rc = radius_walk(index, lat, lng, radius_km, [&](const Stored& s, double) {
    results[n++] = s.point;
    return n < max_count;
  });
  return rc < 0 ? -1 : qz::count_as_int(n);
}

QZ_API int geo_bbox_search(QZ_GeoIndex* index, const QZ_GeoBBox* bbox, QZ_GeoResult* results,
                           size_t max_results) {
  if (!index || !bbox || !results || max_results == 0) return -1;
  const QZ_GeoPoint lo = bbox->min, hi = bbox->max;
  if (!std::isfinite(lo.lat) || !std::isfinite(lo.lng) || !std::isfinite(hi.lat) ||
      !std::isfinite(hi.lng) || lo.lat > hi.lat || lo.lng > hi.lng)
    return -1;
  const double clat = (lo.lat + hi.lat) / 2, clng = (lo.lng + hi.lng) / 2;
  const CellRange la = cell_range(lo.lat * 100.0, hi.lat * 100.0, kMaxLatCell);
  const CellRange ln = cell_range(lo.lng * 100.0, hi.lng * 100.0, kMaxLngCell);
  size_t n = 0;
  std::shared_lock lock(index->mu);
  index->walk(la, LngRanges(ln), [&](const Stored& s) {
    if (s.lat < lo.lat || s.lat > hi.lat || s.lng < lo.lng || s.lng > hi.lng) return true;
    results[n++] = QZ_GeoResult{s.point, s.lat, s.lng, geo_distance_km(s.lat, s.lng, clat, clng)};
    return n < max_results;
  });
  return qz::count_as_int(n);
}

QZ_API size_t geo_count(QZ_GeoIndex* index) {
  if (!index) return 0;
  std::shared_lock lock(index->mu);
  return index->count;
}

QZ_API double geo_distance_km(double lat1, double lng1, double lat2, double lng2) {
  const double dlat = (lat2 - lat1) * kDegToRad, dlng = (lng2 - lng1) * kDegToRad;
  const double sl = std::sin(dlat / 2), sg = std::sin(dlng / 2);
  const double a = sl * sl + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * sg * sg;
  return 2 * std::asin(std::sqrt(a)) * kEarthRadiusKm;
}

QZ_API int geo_save(QZ_GeoIndex* index, const char* path) {
  if (!index || !path) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(index->mu);
    // Bucket by bucket from bucket 0, each bucket's chain from its newest entry.
    struct Saved {
      uint32_t bucket;
      uint64_t rseq;
      const Stored* s;
    };
    std::vector<Saved> order;
    order.reserve(index->count);
    for (int32_t ilat = -int32_t(kMaxLatCell); !index->rows.empty() && ilat <= int32_t(kMaxLatCell);
         ++ilat)
      for (const auto& [k, s] : index->row(ilat))
        order.push_back(Saved{cell_bucket_of(CellKey{ilat, k.ilng, k.rseq}), k.rseq, &s});
    std::sort(order.begin(), order.end(), [](const Saved& a, const Saved& b) {
      return std::tie(a.bucket, a.rseq) < std::tie(b.bucket, b.rseq);
    });
    qz::AtomicFile out(path);
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    w.u64(order.size());
    for (const Saved& e : order) {
      w.u64(e.s->point);
      w.f64(e.s->lat);
      w.f64(e.s->lng);
    }
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_GeoIndex* geo_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_GeoIndex*>(nullptr, [&]() -> QZ_GeoIndex* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    uint64_t n;
    if (!r.u64(n) || !r.count(n, 24)) return nullptr;
    auto index = std::make_unique<QZ_GeoIndex>();
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t point;
      double lat, lng;
      if (!r.u64(point) || !r.f64(lat) || !r.f64(lng) || !in_range(lat, lng)) return nullptr;
      index->insert_locked(point, lat, lng);
    }
    return index.release();
  });
}
