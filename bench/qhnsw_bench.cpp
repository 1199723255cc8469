// Quantized HNSW (8- and 4-bit codes) next to this library's full-precision HNSW at equal M (16),
// efConstruction (200) and ef, on the shared seeded clustered set (bench_data.hpp): recall@10,
// single-thread queries per second, bytes per vector and single-thread build time; then the cost
// of a layer-0 rebuild of each quantized index and its recall at ef 100 before and after.
//
//   qhnsw_bench [n=100000] [dim=128] [queries=1000]
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw_inline.h"
#include "index/hnsw_inline.hpp"
#include "our_hnsw.hpp"

namespace {

using qzbench::DataSet;
using qzbench::Point;

constexpr size_t kM = 16, kEfConstruction = 200;
const size_t kEfs[] = {10, 20, 40, 80, 100, 200};

struct Column {
  const char* name;
  double build_s = 0;
  double code_bytes = 0;   // per vector, the codes the walk reads (0: walks full floats)
  double total_bytes = 0;  // per vector, everything the index allocated
  std::vector<Point> points;
  double rebuild_s = -1, recall_before = 0, recall_after = 0;
};

// Allocated bytes of the quantized index: codes, float copies, node records and their lists.
double inline_bytes(const QZ_HNSWInlineIndex* ix) {
  size_t b = ix->codes.capacity() + ix->vectors.capacity() * sizeof(float) +
             ix->nodes.capacity() * sizeof(ix->nodes[0]);
  for (const auto& node : ix->nodes) {
    b += node.links0.capacity() * sizeof(uint32_t) + node.upper.capacity() * sizeof(node.upper[0]);
    for (const auto& up : node.upper) b += up.capacity() * sizeof(uint32_t);
  }
  return double(b);
}

Point measure_inline(const DataSet& d, const QZ_HNSWInlineIndex* ix, size_t ef) {
  std::vector<float> dists(d.k);
  return qzbench::measure(d, ef, [&](size_t q, size_t e, size_t* ids) {
    int got = hnsw_inline_search(ix, d.query(q), d.k, e, ids, dists.data());
    return got > 0 ? size_t(got) : size_t(0);
  });
}

Column run_inline(const DataSet& d, int bits) {
  Column c{bits == 8 ? "qhnsw 8-bit" : "qhnsw 4-bit"};
  QZ_HNSWInlineConfig cfg{bits, 0, 0};
  QZ_HNSWInlineIndex* ix = hnsw_inline_create(d.dim, d.n, kM, kEfConstruction, &cfg);
  if (!ix) std::abort();
  auto t0 = qzbench::Clock::now();
  for (size_t i = 0; i < d.n; ++i)
    if (hnsw_inline_insert(ix, d.row(i), i) != 0) std::abort();
  c.build_s = qzbench::seconds_since(t0);
  std::fprintf(stderr, "built %s in %.1f s\n", c.name, c.build_s);
  c.code_bytes = double(ix->bytes_per_vec);
  c.total_bytes = inline_bytes(ix) / double(d.n);
  for (size_t ef : kEfs) c.points.push_back(measure_inline(d, ix, ef));

  c.recall_before = measure_inline(d, ix, 100).recall;
  QZ_HNSWRebuildConfig rc{0.8f, 1000, 0};
  t0 = qzbench::Clock::now();
  if (hnsw_inline_rebuild(ix, &rc) != 0) std::abort();
  c.rebuild_s = qzbench::seconds_since(t0);
  c.recall_after = measure_inline(d, ix, 100).recall;
  hnsw_inline_destroy(ix);
  return c;
}

Column run_ours(const DataSet& d) {
  Column c{"hnsw (float)"};
  qzbench::OurHnsw h(d, kM, kEfConstruction);
  c.build_s = h.build_seconds();
  std::fprintf(stderr, "built %s in %.1f s\n", c.name, c.build_s);
  c.total_bytes = h.bytes_per_vector();
  for (size_t ef : kEfs) c.points.push_back(h.measure(ef));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const qzbench::Sizes sz = qzbench::sizes_from_args(argc, argv);
  const DataSet d = qzbench::make_data(sz);
  std::printf(
      "data: %zu x %zu floats, %zu clusters, %zu queries, k %zu, M %zu, "
      "efConstruction %zu, one thread\n",
      d.n, d.dim, d.clusters, d.nq, d.k, kM, kEfConstruction);
  std::vector<Column> cols;
  cols.push_back(run_inline(d, 8));
  cols.push_back(run_inline(d, 4));
  cols.push_back(run_ours(d));

  std::printf("\n%-14s %9s %12s %13s\n", "index", "build s", "code B/vec", "total B/vec");
  for (const Column& c : cols)
    std::printf("%-14s %9.1f %12.0f %13.0f\n", c.name, c.build_s, c.code_bytes, c.total_bytes);

  std::printf("\n%5s", "ef");
  for (const Column& c : cols) std::printf(" | %-14s %9s", c.name, "");
  std::printf("\n%5s", "");
  for (size_t i = 0; i < cols.size(); ++i) std::printf(" | %9s %14s", "recall@10", "queries/s");
  std::printf("\n");
  for (size_t r = 0; r < std::size(kEfs); ++r) {
    std::printf("%5zu", kEfs[r]);
    for (const Column& c : cols)
      std::printf(" | %9.4f %14.0f", c.points[r].recall, c.points[r].qps);
    std::printf("\n");
  }

  std::printf("\nlayer-0 rebuild (foreground, batches of 1000)\n");
  std::printf("%-14s %10s %18s %17s\n", "index", "rebuild s", "recall ef100 before", "after");
  for (const Column& c : cols)
    if (c.rebuild_s >= 0)
      std::printf("%-14s %10.1f %18.4f %17.4f\n", c.name, c.rebuild_s, c.recall_before,
                  c.recall_after);
  return 0;
}
