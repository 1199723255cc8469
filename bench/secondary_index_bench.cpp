// The secondary indexes at 1,000,000 entries each: bulk inserts per second (JSON-path documents,
// geographic points, payload values), lookups per second on the full index, and geographic
// radius searches of 1 km and 50 km, a polar radius and a whole-world box. One thread.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "features/geo.h"
#include "features/json_index.h"
#include "multimodal/payload_index.h"

namespace {

// Times three secondary indexes on data from fixed-seed generators, so every run inserts the same
// values. The insert benchmarks build a fresh index in the timed loop and destroy it with the
// clock paused. The search benchmarks fetch a function-local static index before their loop, so it
// is built once, outside the measured time, and reused when the library calls the function again.
// The JSON and payload builds end with a query, because merging is put off until then.
constexpr size_t kEntries = 1000000;

// Numbers spread over 1,000,000 values and tags over 100,000, so a number occurs about once and a
// tag in about ten documents. A document looks like {"n": 42, "tag": "t7"}.
std::vector<std::string> documents() {
  std::mt19937 gen(1);
  std::vector<std::string> docs;
  docs.reserve(kEntries);
  for (size_t i = 0; i < kEntries; ++i)
    docs.push_back("{\"n\": " + std::to_string(gen() % 1000000) + ", \"tag\": \"t" +
                   std::to_string(gen() % 100000) + "\"}");
  return docs;
}

// Both paths are registered before the first insert, and a document's position in the vector is
// its id. The caller owns the returned index.
QZ_JSONPathIndex* json_index(const std::vector<std::string>& docs) {
  QZ_JSONPathIndex* ix = json_index_create();
  QZ_JSONPathConfig n{"n", QZ_JP_INT}, tag{"tag", QZ_JP_STRING};
  json_index_add_path(ix, &n);
  json_index_add_path(ix, &tag);
  for (size_t i = 0; i < docs.size(); ++i) json_index_insert(ix, i, docs[i].c_str());
  return ix;
}

// Two entries per document (one per path): items are entries.
void BM_JsonIndexInsert(benchmark::State& state) {
  // Generated ahead of the loop so that building the strings does not count as insert time.
  const std::vector<std::string> docs = documents();
  for (auto _ : state) {
    QZ_JSONPathIndex* ix = json_index(docs);
    size_t out[1];
    benchmark::DoNotOptimize(json_index_lookup_int_range(ix, "n", 0, 0, out, 1));  // merges
    state.PauseTiming();
    json_index_destroy(ix);
    state.ResumeTiming();
  }
  // One iteration reports 1 x 1,000,000 x 2 = 2,000,000 items.
  state.SetItemsProcessed(state.iterations() * int64_t(kEntries) * 2);
}
// A fixed single iteration keeps the library from repeating the whole build to reach its minimum
// running time.
BENCHMARK(BM_JsonIndexInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

// The index is built and merged (by a first lookup per path) before timing starts.
QZ_JSONPathIndex* merged_json_index() {
  QZ_JSONPathIndex* ix = json_index(documents());
  size_t out[1];
  json_index_lookup_int_range(ix, "n", 0, 0, out, 1);
  return ix;
}

void BM_JsonIndexLookup(benchmark::State& state) {
  static QZ_JSONPathIndex* ix = merged_json_index();
  std::mt19937 gen(2);
  std::vector<size_t> out(64);
  const bool strings = state.range(0) == 1;
  for (auto _ : state) {
    int n;
    if (strings) {
      // Drawn from the same t0 to t99999 range as the documents, so nearly every lookup finds
      // something, about ten ids on average.
      const std::string key = "t" + std::to_string(gen() % 100000);
      n = json_index_lookup_string(ix, "tag", key.c_str(), out.data(), out.size());
    } else {
      // Both bounds count, hence lo + 20 for 21 values and about 21 matches. Near the top there
      // are fewer: lo = 999,990 reaches to 1,000,010, but the largest stored number is 999,999.
      const int64_t lo = gen() % 1000000;
      n = json_index_lookup_int_range(ix, "n", lo, lo + 20, out.data(), out.size());
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(strings ? "string equality" : "integer range of 21 values");
}
BENCHMARK(BM_JsonIndexLookup)->Arg(0)->Arg(1);

struct LatLng {
  double lat, lng;
};

// Uniform in degrees, not in area, so points lie closer together on the ground towards the poles.
std::vector<LatLng> points() {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 180);
  std::vector<LatLng> p(kEntries);
  // The braces guarantee left-to-right evaluation, so latitude is drawn before longitude and the
  // sequence does not depend on the compiler.
  for (LatLng& x : p) x = {lat(gen), lng(gen)};
  return p;
}

QZ_GeoIndex* geo_index() {
  QZ_GeoIndex* g = geo_create();
  const std::vector<LatLng> p = points();
  for (size_t i = 0; i < p.size(); ++i) geo_insert(g, i, p[i].lat, p[i].lng);
  return g;
}

void BM_GeoInsert(benchmark::State& state) {
  const std::vector<LatLng> p = points();
  for (auto _ : state) {
    QZ_GeoIndex* g = geo_create();
    // The inserts are written out here instead of calling geo_index(), which would also time the
    // drawing of the points.
    for (size_t i = 0; i < p.size(); ++i) geo_insert(g, i, p[i].lat, p[i].lng);
    state.PauseTiming();
    geo_destroy(g);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kEntries));
}
BENCHMARK(BM_GeoInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

// One index serves the radius, polar and world-box benchmarks. Call it before the timed loop,
// since the first call does all the inserts.
QZ_GeoIndex* shared_geo() {
  static QZ_GeoIndex* g = geo_index();
  return g;
}

// Radius in km from the argument; centres drawn at random over latitudes within ±60 degrees.
void BM_GeoRadius(benchmark::State& state) {
  QZ_GeoIndex* g = shared_geo();
  const double km = double(state.range(0));
  std::mt19937 gen(4);
  // Stopping at 179 keeps both registered radii clear of the 180-degree meridian: one degree of
  // longitude is still about 55 km at latitude 60.
  std::uniform_real_distribution<double> lat(-60, 60), lng(-179, 179);
  // Room for every entry, so the buffer never limits a result.
  std::vector<QZ_GeoResult> out(kEntries);
  size_t hits = 0;
  for (auto _ : state) {
    const int n = geo_radius_search(g, lat(gen), lng(gen), km, out.data(), out.size());
    hits += size_t(n);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hits"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_GeoRadius)->Arg(1)->Arg(50);

void BM_GeoPolarRadius(benchmark::State& state) {
  QZ_GeoIndex* g = shared_geo();
  std::vector<QZ_GeoResult> out(kEntries);
  for (auto _ : state) {
    // The centre is about 11 km from the pole, so the circle contains the pole and spans all
    // longitudes. It reaches down to roughly latitude 85.5, which takes in about 2.5% of the
    // points, or 25,000.
    const int n = geo_radius_search(g, 89.9, 0, 500, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoPolarRadius)->Unit(benchmark::kMicrosecond);

void BM_GeoWorldBox(benchmark::State& state) {
  QZ_GeoIndex* g = shared_geo();
  std::vector<QZ_GeoResult> out(kEntries);
  const QZ_GeoBBox world{{-90, -180}, {90, 180}};
  for (auto _ : state) {
    const int n = geo_bbox_search(g, &world, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoWorldBox)->Unit(benchmark::kMillisecond);

// Each row gets a year from 0 to 99,999, shared by about ten rows, and a price from 0.00 to
// 9,999.99 in steps of 0.01. The fields must already be registered, as payload_index() does.
void fill_payload(QZ_PayloadIndex* ix) {
  std::mt19937 gen(5);
  for (size_t i = 0; i < kEntries; ++i) {
    payload_index_insert_int(ix, i, "year", int64_t(gen() % 100000));
    payload_index_insert_float(ix, i, "price", double(gen() % 1000000) / 100);
  }
}

QZ_PayloadIndex* payload_index() {
  QZ_PayloadIndex* ix = payload_index_create();
  payload_index_add_field(ix, "year", QZ_FIELD_INT);
  payload_index_add_field(ix, "price", QZ_FIELD_FLOAT);
  fill_payload(ix);
  return ix;
}

void BM_PayloadInsert(benchmark::State& state) {
  for (auto _ : state) {
    QZ_PayloadIndex* ix = payload_index();
    QZ_PayloadQuery q{};
    q.field_name = "year";
    q.field_type = QZ_FIELD_INT;
    size_t out[1];
    benchmark::DoNotOptimize(payload_index_query(ix, &q, out, 1));  // merges
    state.PauseTiming();
    payload_index_destroy(ix);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kEntries) * 2);
}
BENCHMARK(BM_PayloadInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

// Arg 0: EQ on the integer field (about 10 matches); 1: the conjunction of an integer range
// (about 1,000 matches) and a float range (about 100,000), each sub-query run in full.
QZ_PayloadIndex* merged_payload_index() {
  QZ_PayloadIndex* ix = payload_index();
  size_t out[1];
  for (const char* f : {"year", "price"}) {
    QZ_PayloadQuery q{};
    q.field_name = f;
    // The first letter picks the type, which has to agree with the one payload_index() registered
    // for that field. Another field added to this list needs its own case here.
    q.field_type = f[0] == 'y' ? QZ_FIELD_INT : QZ_FIELD_FLOAT;
    payload_index_query(ix, &q, out, 1);
  }
  return ix;
}

void BM_PayloadQuery(benchmark::State& state) {
  static QZ_PayloadIndex* ix = merged_payload_index();
  std::mt19937 gen(6);
  std::vector<size_t> out(100);
  const bool multi = state.range(0) == 1;
  for (auto _ : state) {
    // Zeroed anew in each iteration, so nothing carries over from the previous query.
    QZ_PayloadQuery q[2] = {};
    q[0].field_name = "year";
    q[0].field_type = QZ_FIELD_INT;
    q[1].field_name = "price";
    q[1].field_type = QZ_FIELD_FLOAT;
    int n;
    if (multi) {
      q[0].op = QZ_PAYLOAD_OP_LT;
      // The limit runs from 50 to 149, which selects about 500 to 1,490 rows. The price bound of
      // 9,000 keeps a tenth of those, leaving about 50 to 149 in the conjunction.
      q[0].value.int_val = int64_t(gen() % 100) + 50;
      q[1].op = QZ_PAYLOAD_OP_GE;
      q[1].value.float_val = 9000;
      n = payload_index_query_multi(ix, q, 2, out.data(), out.size());
    } else {
      q[0].op = QZ_PAYLOAD_OP_EQ;
      q[0].value.int_val = int64_t(gen() % 100000);
      n = payload_index_query(ix, q, out.data(), out.size());
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(multi ? "conjunction of two ranges" : "integer equality");
}
BENCHMARK(BM_PayloadQuery)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
