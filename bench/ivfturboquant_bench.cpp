// IVF-TurboQuant against this library's IVF-Flat and IVF-SQ8 at equal nlist and nprobe, on the
// seeded clustered set of ivf_bench: per nprobe recall@10 against the exact neighbours with and
// without re-ranking and single-thread queries per second; bytes per vector (codes, and what an
// entry keeps in all); the time to save and reload the IVF-TurboQuant section (codes rebuilt).
//
//   ivfturboquant_bench [count=100000] [dim=128] [nlist=316] [queries=1000] [train_iters=10]
//                       [rotation=0 (0 auto, 2 dense)]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "index/ivfflat.h"
#include "index/ivfflat.hpp"
#include "index/ivfsq8.h"
#include "index/ivfsq8.hpp"
#include "index/ivfturboquant.h"
#include "index/ivfturboquant.hpp"
#include "ivf_bench_data.hpp"
#include "schema/vector.h"

using namespace ivfbench;

// Trains and fills four indexes on the same rows, times a save and reload of the TurboQuant one,
// then searches all of them at each nprobe. The fourth index is a second SQ8 with re-ranking on,
// as its depth is fixed at creation.
int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t nlist = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 316;
  const size_t nq = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000;
  const size_t iters = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 10;
  const auto rotation = static_cast<QZ_TurboQuantRotation>(argc > 6 ? std::atoi(argv[6]) : 0);
  const size_t k = 10;
  const size_t probes[] = {1, 4, 16, 32, 64};

  // Relies on make_data's default of 100 clusters, the number written out in the text printed
  // below.
  DataSet data = make_data(n, dim, nq, k);
  const std::vector<float>& base = data.base;
  std::printf("data: %zu x %zu, 100 clusters, nlist %zu, %zu queries, k %zu, train_iters %zu\n", n,
              dim, nlist, nq, k, iters);

  QZ_IVFFlatConfig fc{nlist, 1, iters, 0};
  QZ_IVFFlatIndex* flat = ivfflat_create(dim, &fc);
  QZ_IVFSQ8Config sc{nlist, 1, iters, 0, 1, 0};
  QZ_IVFSQ8Index* sq = ivfsq8_create(dim, &sc);
  // A copy that differs only in re-rank depth, so the rr0 and rr200 columns of SQ8 compare the
  // same settings otherwise.
  QZ_IVFSQ8Config sc_rr = sc;
  sc_rr.default_rerank = 200;
  QZ_IVFSQ8Index* sq_rr = ivfsq8_create(dim, &sc_rr);  // its configuration is not reachable later
  QZ_IVFTurboQuantConfig tc{nlist, 1, iters, 0, 0, {8, dim / 4, 42, 1, rotation}};
  QZ_IVFTurboQuantIndex* tq = ivfturboquant_create(dim, &tc);
  if (!flat || !sq || !tq) {
    std::fprintf(stderr, "index creation failed\n");
    return 1;
  }
  auto t0 = Clock::now();
  ivfflat_train(flat, base.data(), n);
  const double flat_train = seconds_since(t0);
  t0 = Clock::now();
  ivfsq8_train(sq, base.data(), n);
  const double sq_train = seconds_since(t0);
  // Trained between two timed spans: sq_train has already been read and t0 is reset next, so this
  // second SQ8 index adds to neither figure.
  ivfsq8_train(sq_rr, base.data(), n);
  t0 = Clock::now();
  ivfturboquant_train(tq, base.data(), n);
  const double tq_train = seconds_since(t0);
  // Insert seconds in the order IVF-Flat, IVF-SQ8, IVF-TurboQuant. Filling sq_rr is left out,
  // because t0 is reset after its loop.
  double add[3];
  t0 = Clock::now();
  // All four fill loops insert by row index, since recall compares result ids with row numbers in
  // base. Creating each vector is inside the timed span for every index alike.
  for (size_t i = 0; i < n; ++i)
    ivfflat_insert(flat, vector_create_from_data(dim, base.data() + i * dim));
  add[0] = seconds_since(t0);
  t0 = Clock::now();
  for (size_t i = 0; i < n; ++i)
    ivfsq8_insert(sq, vector_create_from_data(dim, base.data() + i * dim));
  add[1] = seconds_since(t0);
  for (size_t i = 0; i < n; ++i)
    ivfsq8_insert(sq_rr, vector_create_from_data(dim, base.data() + i * dim));
  t0 = Clock::now();
  for (size_t i = 0; i < n; ++i)
    ivfturboquant_insert(tq, vector_create_from_data(dim, base.data() + i * dim));
  add[2] = seconds_since(t0);
  // The rotation is read back from the quantizer, so the line shows the one in use even when the
  // argument left the choice on auto.
  std::printf(
      "train / insert (s): IVF-Flat %.2f / %.2f, IVF-SQ8 %.2f / %.2f, IVF-TurboQuant %.2f / %.2f "
      "(%s rotation)\n",
      flat_train, add[0], sq_train, add[1], tq_train, add[2],
      tq->quantizer->use_fhwt ? "Walsh-Hadamard" : "dense");

  // These sizes are computed, not measured. At dim 128 the floats take 4 * 128 = 512 bytes, so
  // IVF-Flat shows 0 / 512 and IVF-SQ8, with one byte per dimension, 128 / 640.
  const size_t tq_code = qz::ivf::ivfturboquant_code_bytes(tq);
  std::printf(
      "bytes per vector (code / entry floats + code): IVF-Flat 0 / %zu, IVF-SQ8 %zu / %zu, "
      "IVF-TurboQuant %zu / %zu\n",
      4 * dim, dim, 5 * dim, tq_code, 4 * dim + tq_code);
  // Unlike the line above, this divides the memory the lists report by n, so it also covers ids,
  // flags and locators.
  std::printf(
      "IVF-TurboQuant list memory per vector (floats, code, id, flag, locator): %.0f bytes\n",
      static_cast<double>(tq->core.lists.memory_bytes()) / static_cast<double>(n));

  // Save and reload the IVF-TurboQuant section: every code is recomputed from the stored seed.
  FILE* f = std::tmpfile();
  t0 = Clock::now();
  ivfturboquant_save(tq, f, 4);
  const double save_s = seconds_since(t0);
  // The temporary file started empty, so the position after saving is the section's size in bytes.
  // It has to be read before the rewind.
  const long section = std::ftell(f);
  std::rewind(f);
  void* loaded = nullptr;
  t0 = Clock::now();
  const int lrc = ivfturboquant_load(&loaded, f, dim, 4);
  const double load_s = seconds_since(t0);
  std::fclose(f);
  std::printf(
      "IVF-TurboQuant section: %ld bytes, save %.2f s, load with code rebuild %.2f s (%s)\n",
      section, save_s, load_s, lrc == 0 ? "ok" : "FAILED");
  // The reloaded copy serves only the timing and the ok / FAILED result; the searches below all
  // use tq.
  ivfturboquant_destroy(static_cast<QZ_IVFTurboQuantIndex*>(loaded));

  std::vector<QZ_SearchResult> res(k);
  // Turns one search result into ids for measure. The search is written as this call's argument,
  // so res is already filled when the body runs. The ids are copied before the results are freed,
  // and a got of zero or less yields an empty list.
  auto collect = [&](int got, std::vector<size_t>& ids) {
    ids.clear();
    for (int j = 0; j < got; ++j) ids.push_back(res[j].id);
    qz_search_results_free(res.data(), got > 0 ? static_cast<size_t>(got) : 0);
  };
  // Makes a view of a query row without copying it. QZ_Vector holds a non-const float pointer,
  // hence the cast.
  auto q_of = [&](size_t i) {
    return QZ_Vector{dim, const_cast<float*>(data.queries.data() + i * dim), nullptr};
  };

  std::printf("\nrecall@10 / single-thread QPS at equal nlist %zu (rr: re-rank depth)\n", nlist);
  std::printf("%6s | %15s | %15s %15s | %15s %15s\n", "nprobe", "IVF-Flat", "SQ8 rr0", "SQ8 rr200",
              "TQ rr0", "TQ rr200");
  for (size_t p : probes) {
    // The probe counts ascend, so the first one above nlist ends the table.
    if (p > nlist) break;
    Row fl = measure(nq, data.gt, [&](size_t i, std::vector<size_t>& ids) {
      QZ_Vector q = q_of(i);
      collect(qz::ivf::ivfflat_search_nprobe(flat, &q, k, res.data(), QZ_DISTANCE_EUCLIDEAN,
                                             nullptr, nullptr, p),
              ids);
    });
    // Index 0 holds the run without re-ranking, index 1 the run at depth 200, matching depths
    // below.
    Row s8[2], t8[2];
    const size_t depths[2] = {0, 200};
    for (int d = 0; d < 2; ++d) {
      // The re-rank depth is a configuration field; changed here between runs only.
      tq->config.default_rerank = depths[d];
      // TurboQuant changes depth through its configuration, while SQ8 changes it by switching to
      // the other index, which holds the same rows.
      QZ_IVFSQ8Index* sqi = d ? sq_rr : sq;
      s8[d] = measure(nq, data.gt, [&](size_t i, std::vector<size_t>& ids) {
        QZ_Vector q = q_of(i);
        collect(qz::ivf::ivfsq8_search_nprobe(sqi, &q, k, res.data(), QZ_DISTANCE_EUCLIDEAN,
                                              nullptr, nullptr, p),
                ids);
      });
      t8[d] = measure(nq, data.gt, [&](size_t i, std::vector<size_t>& ids) {
        QZ_Vector q = q_of(i);
        collect(qz::ivf::ivfturboquant_search_nprobe(tq, &q, k, res.data(), QZ_DISTANCE_EUCLIDEAN,
                                                     nullptr, nullptr, p),
                ids);
      });
    }
    // Each recall and QPS pair takes 6 + 1 + 8 = 15 characters, the width of the header columns
    // above.
    std::printf("%6zu | %.4f %8.0f | %.4f %8.0f %.4f %8.0f | %.4f %8.0f %.4f %8.0f\n", p, fl.recall,
                fl.qps, s8[0].recall, s8[0].qps, s8[1].recall, s8[1].qps, t8[0].recall, t8[0].qps,
                t8[1].recall, t8[1].qps);
  }
  ivfflat_destroy(flat);
  ivfsq8_destroy(sq);
  ivfsq8_destroy(sq_rr);
  ivfturboquant_destroy(tq);
  return 0;
}
