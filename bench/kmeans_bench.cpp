// k-means training time through the public calls that run it: IVF-Flat training (the coarse
// quantizer), the stand-alone codebook (256 centroids per subspace) and the host IVF-PQ trainer.
//
//   kmeans_bench [--rounds N] [LIB.so ...]
//
// With shared libraries named (say an older build and this one), each is loaded into this
// process and they take turns by whole trainings, the order rotating every round; the table gives
// each library's median and the first library's median over each one's, and whether their
// trained outputs are the same bytes. Without, the linked library is measured alone. The real
// digits shape reads QZ_BENCH_MNIST (10,000 x 784 floats) and is skipped when it is unset or
// absent.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/codebook.h"
#include "index/ivfflat.h"
#include "side_by_side.hpp"
#include "specialized/gpu.h"

namespace {

// The entry points of one library build as function pointers. Their types are taken from the
// headers by decltype, so a loaded library is called with the signatures this program was compiled
// against. linked() fills the fields by position, so their order must match there.
struct Lib {
  std::string name;
  decltype(&::ivfflat_create) ivfflat_create;
  decltype(&::ivfflat_train) ivfflat_train;
  decltype(&::ivfflat_save) ivfflat_save;
  decltype(&::ivfflat_destroy) ivfflat_destroy;
  decltype(&::codebook_create) codebook_create;
  decltype(&::codebook_train) codebook_train;
  decltype(&::codebook_destroy) codebook_destroy;
  decltype(&::gpu_create) gpu_create;
  decltype(&::gpu_train_ivfpq) gpu_train_ivfpq;
  decltype(&::gpu_destroy) gpu_destroy;
};

Lib linked() {
  return {"linked",          ::ivfflat_create,  ::ivfflat_train,  ::ivfflat_save,
          ::ivfflat_destroy, ::codebook_create, ::codebook_train, ::codebook_destroy,
          ::gpu_create,      ::gpu_train_ivfpq, ::gpu_destroy};
}

// Looks up one symbol and casts it to the type of the field it fills. The calls in load are joined
// by &&, so the first missing name is reported and the lookup stops there.
template <class F>
bool sym(void* h, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(h, name));
  if (!f) std::fprintf(stderr, "missing %s\n", name);
  return f != nullptr;
}

// Each library binds its own symbols first, so two builds of one library stay apart.
bool load(const char* path, Lib& lib) {
  // RTLD_LOCAL keeps the library's symbols from serving others, and RTLD_DEEPBIND makes it prefer
  // its own over those already linked in. RTLD_NOW resolves everything here, so no binding work
  // falls into a timed training. The handle stays open because the pointers in lib lead into it.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!h) {
    std::fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  lib.name = path;
  return sym(h, "ivfflat_create", lib.ivfflat_create) &&
         sym(h, "ivfflat_train", lib.ivfflat_train) && sym(h, "ivfflat_save", lib.ivfflat_save) &&
         sym(h, "ivfflat_destroy", lib.ivfflat_destroy) &&
         sym(h, "codebook_create", lib.codebook_create) &&
         sym(h, "codebook_train", lib.codebook_train) &&
         sym(h, "codebook_destroy", lib.codebook_destroy) && sym(h, "gpu_create", lib.gpu_create) &&
         sym(h, "gpu_train_ivfpq", lib.gpu_train_ivfpq) && sym(h, "gpu_destroy", lib.gpu_destroy);
}

// Byte-wise hash: xor, then multiply. Passing an earlier result as h continues it, so hashing data
// in pieces gives the same value as hashing it whole. The digests are only compared with each
// other.
uint64_t fnv(const void* p, size_t n, uint64_t h = 1469598103934665603ull) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

// Clustered rows: a Gaussian mixture around 64 centres, so training has structure to find.
std::vector<float> mixture(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  // Centres are scaled by 4 while the noise around them has deviation 1, which keeps the clusters
  // well apart.
  std::vector<float> centres(64 * dim);
  for (float& x : centres) x = 4.0f * g(rng);
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = centres.data() + (rng() % 64) * dim;
    for (size_t d = 0; d < dim; ++d) v[i * dim + d] = c[d] + g(rng);
  }
  return v;
}

enum class Call { kIvfFlat, kCodebook, kGpuIvfpq };

// One workload. The codebook call passes 8 bits and never reads k, and IVF-Flat never reads m. The
// rows are filled in by main and are the same for every library.
struct Shape {
  std::string name;
  Call call;
  size_t n, dim, k, m, iters;  // k: nlist or centroids (codebooks: 256); m: subspaces
  std::vector<float> rows;
};

// One training; returns a digest of what it produced.
uint64_t run(const Lib& lib, const Shape& s) {
  switch (s.call) {
    case Call::kIvfFlat: {
      const QZ_IVFFlatConfig cfg{s.k, 1, s.iters, 0};
      QZ_IVFFlatIndex* x = lib.ivfflat_create(s.dim, &cfg);
      if (!x || lib.ivfflat_train(x, s.rows.data(), s.n) != 0) std::abort();
      // The trained index is compared through its saved form: it is written to a temporary file,
      // and the file's bytes are hashed.
      FILE* f = std::tmpfile();
      if (!f || lib.ivfflat_save(x, f, 1) != 0) std::abort();
      lib.ivfflat_destroy(x);
      std::rewind(f);
      // The same start value as fnv's default, so the chunks read below hash to what one call over
      // the whole file would give.
      uint64_t h = 1469598103934665603ull;
      char buf[1 << 14];
      for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) h = fnv(buf, got, h);
      std::fclose(f);
      return h;
    }
    case Call::kCodebook: {
      QZ_Codebook* cb = lib.codebook_create(s.dim, s.m, 8);
      if (!cb || lib.codebook_train(cb, s.rows.data(), s.n, s.iters) != 0) std::abort();
      // Hashed before the codebook is destroyed, as the centroids belong to it. For dim 128 and m
      // 32 that is 32 * 256 * 4 = 32768 floats.
      const uint64_t h = fnv(cb->centroids, cb->m * cb->ksub * cb->dsub * sizeof(float));
      lib.codebook_destroy(cb);
      return h;
    }
    case Call::kGpuIvfpq: {
      QZ_GPUContext* ctx = lib.gpu_create(nullptr);
      // The caller owns both output buffers, so the context can be destroyed before the hash is
      // taken. With dim 784 and m 16 each subspace has 49 floats, so books holds 16 * 256 * 49.
      std::vector<float> cent(s.k * s.dim), books(s.m * 256 * (s.dim / s.m));
      if (!ctx || lib.gpu_train_ivfpq(ctx, s.rows.data(), s.n, s.dim, s.k, s.m, 8, cent.data(),
                                      books.data()) != 0)
        std::abort();
      lib.gpu_destroy(ctx);
      return fnv(cent.data(), cent.size() * sizeof(float));
    }
  }
  return 0;
}

using qz_bench::median;

// Gives -1 when the system cannot supply the value. It is printed before and after the runs to
// show how busy the machine was.
double load_average() {
  double l[1] = {0.0};
  return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 5;
  std::vector<Lib> libs;
  for (int a = 1; a < argc; ++a) {
    // The option counts only when a value follows it; as the last argument it would be taken for a
    // library path.
    if (std::strcmp(argv[a], "--rounds") == 0 && a + 1 < argc) {
      rounds = std::strtoul(argv[++a], nullptr, 10);
      continue;
    }
    Lib lib{};
    if (!load(argv[a], lib)) return 1;
    libs.push_back(lib);
  }
  // The linked build takes part only when no library was named.
  if (libs.empty()) libs.push_back(linked());

  std::vector<Shape> shapes = {
      {"ivfflat nlist 16, 200k x 32", Call::kIvfFlat, 200000, 32, 16, 0, 10, {}},
      {"ivfflat nlist 64, 20k x 1024", Call::kIvfFlat, 20000, 1024, 64, 0, 10, {}},
      {"ivfflat nlist 256, 100k x 128", Call::kIvfFlat, 100000, 128, 256, 0, 10, {}},
      {"ivfflat nlist 1024, 20k x 96", Call::kIvfFlat, 20000, 96, 1024, 0, 10, {}},
      {"ivfflat nlist 4096, 20k x 32", Call::kIvfFlat, 20000, 32, 4096, 0, 5, {}},
      {"codebook 256 x 4 (m 32), 10k x 128", Call::kCodebook, 10000, 128, 256, 32, 10, {}},
      {"codebook 256 x 16 (m 8), 20k x 128", Call::kCodebook, 20000, 128, 256, 8, 10, {}},
      {"codebook 256 x 32 (m 8), 10k x 256", Call::kCodebook, 10000, 256, 256, 8, 10, {}},
      {"gpu_train_ivfpq 256 (m 16), 100k x 128", Call::kGpuIvfpq, 100000, 128, 256, 16, 10, {}},
  };
  uint32_t seed = 1;
  // Each shape gets its own seed, counting up from 1, so its rows stay the same from run to run.
  for (Shape& s : shapes) s.rows = mixture(s.n, s.dim, seed++);
  if (const char* path = std::getenv("QZ_BENCH_MNIST")) {
    std::vector<float> digits(size_t{10000} * 784);
    if (FILE* f = std::fopen(path, "rb")) {
      // The file is read as raw floats from its first byte. It must supply all 7,840,000 of them,
      // or the digits shapes are not added.
      if (std::fread(digits.data(), sizeof(float), digits.size(), f) == digits.size()) {
        shapes.push_back(
            {"ivfflat nlist 100, mnist 10k x 784", Call::kIvfFlat, 10000, 784, 100, 0, 10, digits});
        shapes.push_back({"codebook 256 x 16 (m 49), mnist 10k x 784", Call::kCodebook, 10000, 784,
                          256, 49, 10, digits});
        shapes.push_back({"gpu_train_ivfpq 100 (m 16), mnist 10k x 784", Call::kGpuIvfpq, 10000,
                          784, 100, 16, 10, digits});
      }
      std::fclose(f);
    }
  }

  std::printf("load average at start %.2f; %zu rounds; libraries:", load_average(), rounds);
  for (size_t l = 0; l < libs.size(); ++l) std::printf(" [%zu] %s", l, libs[l].name.c_str());
  std::printf("\n");
  // times[shape][lib]
  std::vector<std::vector<std::vector<double>>> times(
      shapes.size(), std::vector<std::vector<double>>(libs.size()));
  std::vector<std::vector<uint64_t>> digest(shapes.size(), std::vector<uint64_t>(libs.size()));
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t s = 0; s < shapes.size(); ++s) {
      for (size_t t = 0; t < libs.size(); ++t) {
        // Rotates the starting library each round. With two libraries, round 0 runs 0 then 1 and
        // round 1 runs 1 then 0, so drift in machine speed does not always hit the same one.
        const size_t l = (t + r) % libs.size();
        const auto t0 = std::chrono::steady_clock::now();
        // Overwritten every round, so the comparison at the end uses the digests of the last
        // round.
        digest[s][l] = run(libs[l], shapes[s]);
        times[s][l].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
    }
  }
  std::printf("%-44s", "shape (median seconds)");
  for (size_t l = 0; l < libs.size(); ++l) std::printf("  lib[%zu]  ", l);
  for (size_t l = 1; l < libs.size(); ++l) std::printf(" [0]/[%zu]", l);
  std::printf("  output\n");
  for (size_t s = 0; s < shapes.size(); ++s) {
    std::printf("%-44s", shapes[s].name.c_str());
    for (size_t l = 0; l < libs.size(); ++l) std::printf("  %8.4f", median(times[s][l]));
    // Above 1 means the library is faster than the first one: medians of 2.0 s and 1.6 s print as
    // 1.25.
    for (size_t l = 1; l < libs.size(); ++l)
      std::printf("  %6.2f", median(times[s][0]) / median(times[s][l]));
    // Every library is compared with the first. With a single library the loop does not run and
    // the column reads "same".
    bool same = true;
    for (size_t l = 1; l < libs.size(); ++l) same = same && digest[s][l] == digest[s][0];
    std::printf("  %s\n", same ? "same" : "DIFFERENT");
  }
  std::printf("load average at end %.2f\n", load_average());
  return 0;
}
