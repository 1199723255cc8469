// Point ids at 1,000,000 UUID ids (made by point_id_generate_uuid), numbered 0 .. n-1.
//
// Set: sets per second into a map created with the default capacity, so every growth counts;
// "bytes/id" is the heap the map holds afterwards (glibc's mallinfo2: table, id strings and the
// reverse array) divided by the number of ids. Get: look-ups per second of every id in a random
// order. Reverse: reverse look-ups per second of every number in a random order.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "storage/point_id.h"

namespace {

constexpr size_t kIds = 1000000;

const std::vector<std::string>& uuids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> v(kIds);
    char buf[37];
    for (std::string& s : v) {
      point_id_generate_uuid(buf, sizeof buf);
      s = buf;
    }
    return v;
  }();
  return ids;
}

const std::vector<size_t>& shuffled() {
  static const std::vector<size_t> order = [] {
    std::vector<size_t> v(kIds);
    for (size_t i = 0; i < kIds; ++i) v[i] = i;
    std::shuffle(v.begin(), v.end(), std::mt19937_64(54));
    return v;
  }();
  return order;
}

size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

QZ_PointIDMap* filled() {
  static QZ_PointIDMap* map = [] {
    QZ_PointIDMap* m = point_id_create(0);
    const auto& ids = uuids();
    for (size_t i = 0; i < kIds; ++i) point_id_set(m, ids[i].c_str(), i);
    return m;
  }();
  return map;
}

void BM_PointIdSet(benchmark::State& st) {
  const auto& ids = uuids();
  double bytes_per_id = 0;
  for (auto _ : st) {
    const size_t before = heap_in_use();
    QZ_PointIDMap* m = point_id_create(0);
    for (size_t i = 0; i < kIds; ++i) point_id_set(m, ids[i].c_str(), i);
    st.PauseTiming();
    bytes_per_id = static_cast<double>(heap_in_use() - before) / static_cast<double>(kIds);
    point_id_destroy(m);
    st.ResumeTiming();
  }
  st.counters["sets/s"] =
      benchmark::Counter(static_cast<double>(kIds * st.iterations()), benchmark::Counter::kIsRate);
  st.counters["bytes/id"] = bytes_per_id;
}
BENCHMARK(BM_PointIdSet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PointIdGet(benchmark::State& st) {
  QZ_PointIDMap* m = filled();
  const auto& ids = uuids();
  const auto& order = shuffled();
  size_t sum = 0;
  for (auto _ : st) {
    for (size_t i : order) {
      size_t got = 0;
      point_id_get(m, ids[i].c_str(), &got);
      sum += got;
    }
  }
  benchmark::DoNotOptimize(sum);
  st.counters["gets/s"] =
      benchmark::Counter(static_cast<double>(kIds * st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PointIdGet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PointIdReverse(benchmark::State& st) {
  QZ_PointIDMap* m = filled();
  const auto& order = shuffled();
  size_t found = 0;
  for (auto _ : st) {
    for (size_t i : order) found += point_id_reverse_lookup(m, i) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  st.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(kIds * st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PointIdReverse)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
