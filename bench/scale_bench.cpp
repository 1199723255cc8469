// Storage paths at scale, as a host runs them through the public calls, each beside the peer a
// host would pick instead, in one process taking turns by whole passes:
//   flat_add  one db_add_vectors call of all rows into an in-memory flat database (time and peak
//             resident growth) against FAISS IndexFlatL2::add; then the same rows in ten calls,
//             the first and last call's cost per row
//   save      db_save of that flat database against FAISS write_index plus fsync
//   mmap      resident growth of db_open_mmap and db_open of that file, against the file's size,
//             and the same hits from both
//   hnsw      one HNSW build each (M 16, efConstruction 200, one thread, interleaved by blocks of
//             rows), then db_save against hnswlib saveIndex plus fsync and db_open against
//             loadIndex (time and resident growth)
//   logged    db_add_vectors_with_metadata of 100,000 rows with one pair each into a file-backed
//             flat database against SQLite inserting the same rows as BLOBs in one transaction
//
// Data: the seeded Gaussian mixture of bench_data.hpp, 128 floats a row. Default sizes are small;
// QZ_SCALE_ROWS (flat rows, default 100000), QZ_SCALE_HNSW_ROWS (default 20000) and
// QZ_SCALE_LOG_ROWS (default 100000) set them, QZ_BENCH_ROUNDS the passes (default 3).
// Files go to QZ_SCALE_DIR (default the working directory: a real disk). Arguments name the
// sections to run (default all but hnsw_files, which measures the save and reopen of an HNSW pair
// built before: see hnsw_files below).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "index/hnsw.h"
#include "schema/vector.h"
#include "side_by_side.hpp"
#include "storage/database.h"

#ifdef QZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>
#endif
#ifdef QZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif
#ifdef QZ_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

// Row width shared by the generator, the databases and the peers: row i starts at rows.data() + i
// * kDim and takes 512 bytes, so 100,000 rows are 48.8 MiB of floats.
constexpr size_t kDim = 128;

// Unset, zero or non-numeric text gives the fallback. strtoul stops at the first character that is
// not a digit, so "20k" reads as 20.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  const size_t n = v ? std::strtoul(v, nullptr, 10) : 0;
  return n > 0 ? n : fallback;
}

// An empty QZ_SCALE_DIR counts as unset; without that test path_of would build a path starting at
// the filesystem root.
std::string dir() {
  const char* d = std::getenv("QZ_SCALE_DIR");
  return d && *d ? d : ".";
}

// The process id keeps runs side by side from sharing files. Within one run a name maps to the
// same path each time, so the sections remove old files before writing again: process 4321 and
// "flat.qz" give "./scale_bench_4321_flat.qz" by default.
std::string path_of(const char* name) {
  return dir() + "/scale_bench_" + std::to_string(getpid()) + "_" + name;
}

// Removes a database file with the siblings named after it. Results of std::remove are ignored, so
// it can run before the first save, when there is nothing to delete.
void remove_db(const std::string& p) {
  std::remove(p.c_str());
  std::remove((p + ".wal").c_str());
  std::remove((p + ".tmp").c_str());
  // The lock name puts a dot before the file name, not before the directory: "./a.qz" becomes
  // "./.a.qz.lock", and a bare "a.qz" becomes ".a.qz.lock".
  const size_t slash = p.rfind('/');
  const std::string lock = slash == std::string::npos
                               ? "." + p + ".lock"
                               : p.substr(0, slash + 1) + "." + p.substr(slash + 1) + ".lock";
  std::remove(lock.c_str());
}

// Called inside the peers' timed saves, so their time covers reaching the disk and not just the
// page cache. fsync flushes the file's dirty pages whichever descriptor wrote them, so a read-only
// one opened afterwards is enough.
void fsync_path(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A file that cannot be opened counts as 0 bytes, so a report built without the peer library
// prints 0.0 MiB for it.
size_t file_bytes(const std::string& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The peak resident size since the last reset_peak (VmHWM).
size_t peak_rss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  // The kernel's line looks like "VmHWM:   51200 kB": strtoul skips the blanks after the
  // six-character tag and stops before the unit, which is why the result is multiplied by 1024.
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoul(line + 6, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

// Writing 5 to clear_refs sets the kernel's peak mark back to the current resident size. Without
// it peak_rss would still report earlier peaks, such as those from generating the rows.
void reset_peak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

double mib(size_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

std::string load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {0};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  // Finds the third space: "0.52 0.58 0.59 1/389 4321" is cut to "0.52 0.58 0.59". With an empty
  // buffer each find returns npos, npos + 1 wraps to 0, and substr(0, npos) gives an empty string.
  const size_t third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return s.substr(0, third);
}

// Ours at 0.5 s beside a peer at 1.0 s prints 2.00x. If either side is not positive the ratio
// prints as 0.00x instead of dividing. It suits values where less is better, so rates need their
// own print.
void line(const char* what, double ours, double peer, const char* unit) {
  // Times: the peer's over ours is how many times its speed ours runs at.
  std::printf("%-44s ours %10.3f %s  peer %10.3f %s  ratio %5.2fx  load %s\n", what, ours, unit,
              peer, unit, peer > 0 && ours > 0 ? peer / ours : 0.0, load_average().c_str());
  // Flushed at once because a later section can run long or end in std::abort, which need not
  // write out buffered output.
  std::fflush(stdout);
}

std::vector<float> mixture_rows(size_t n) {
  qzbench::Sizes s;
  s.n = n;
  s.dim = kDim;
  std::mt19937 rng(2024);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  // Centre c takes s.dim consecutive floats from c * s.dim. The fixed generator seed draws the
  // same centres on each run with the same standard library.
  std::vector<float> centres(s.clusters * s.dim);
  for (float& x : centres) x = nd(rng);
  return qzbench::detail::mixture(n, kDim, s.clusters, s.spread, 1, centres);
}

// ---- flat ---------------------------------------------------------------------------------

void flat_add(const std::vector<float>& rows, size_t n, int rounds) {
  std::vector<double> ours, peer, first, last;
  size_t growth = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
      // The order matters: the empty database is opened first, then the peak mark is reset and the
      // baseline read, so the growth covers the add and not the opening.
      reset_peak();
      const size_t before = qzbench::rss_bytes();
      ours.push_back(qz_bench::timed([&] {
        if (db_add_vectors(db, rows.data(), n, kDim) != 0) std::abort();
      }));
      const size_t peak = peak_rss();
      // Only the first round counts, since later ones may reuse memory the allocator kept from
      // earlier rounds and show less growth. The test keeps the unsigned subtraction from wrapping
      // when the peak is unreadable and reads 0.
      if (r == 0) growth = peak > before ? peak - before : 0;
      db_close(db);
    }
#ifdef QZ_HAVE_FAISS
    {
      faiss::IndexFlatL2 index(kDim);
      peer.push_back(
          qz_bench::timed([&] { index.add(static_cast<faiss::Index::idx_t>(n), rows.data()); }));
    }
#endif
    {
      QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
      // Integer division: 100,000 rows make ten calls of 10,000, while 1,005 rows make ten calls
      // of 100 and leave 5 out. The costs are per row, so the remainder does not enter them.
      const size_t batch = n / 10;
      for (size_t b = 0; b < 10; ++b) {
        const double t = qz_bench::timed([&] {
          if (db_add_vectors(db, rows.data() + b * batch * kDim, batch, kDim) != 0) std::abort();
        });
        // Seconds per call become microseconds per row: 0.02 s for 10,000 rows is 2 us. A
        // last/first ratio near 1 means a row costs about the same however many are already
        // stored.
        if (b == 0) first.push_back(t / static_cast<double>(batch) * 1e6);
        if (b == 9) last.push_back(t / static_cast<double>(batch) * 1e6);
      }
      db_close(db);
    }
  }
  std::printf("flat add of %zu x %zu rows, %d rounds (medians)\n", n, kDim, rounds);
  line("one db_add_vectors / IndexFlatL2::add", qz_bench::median(ours), qz_bench::median(peer),
       "s");
  std::printf("  peak resident growth %.1f MiB for %.1f MiB of floats (%.2fx)\n", mib(growth),
              mib(n * kDim * 4), static_cast<double>(growth) / static_cast<double>(n * kDim * 4));
  std::printf("  ten calls: first %.3f us/row, last %.3f us/row (last/first %.2f)\n",
              qz_bench::median(first), qz_bench::median(last),
              qz_bench::median(last) / qz_bench::median(first));
}

// Fills one database and uses it for both sections, so asking for both adds the rows once. The
// mmap part reads the file left by the last save round, or writes one untimed when save is off.
void flat_save_and_mmap(const std::vector<float>& rows, size_t n, int rounds, bool save,
                        bool mapped) {
  const std::string ours_path = path_of("flat.qz");
  const std::string peer_path = path_of("flat.faiss");
  QZ_Database* db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
  if (db_add_vectors(db, rows.data(), n, kDim) != 0) std::abort();
  if (save) {
#ifdef QZ_HAVE_FAISS
    faiss::IndexFlatL2 index(kDim);
    index.add(static_cast<faiss::Index::idx_t>(n), rows.data());
#endif
    std::vector<double> ours, peer;
    for (int r = 0; r < rounds; ++r) {
      // Each round starts without the old file, as the peer's does below, so no pass includes
      // replacing an existing one.
      remove_db(ours_path);
      ours.push_back(qz_bench::timed([&] {
        if (db_save(db, ours_path.c_str()) != 0) std::abort();
      }));
#ifdef QZ_HAVE_FAISS
      std::remove(peer_path.c_str());
      peer.push_back(qz_bench::timed([&] {
        faiss::write_index(&index, peer_path.c_str());
        fsync_path(peer_path);
      }));
#endif
    }
    // Sizes must be read before the peer's file is removed below.
    std::printf("flat save of %zu x %zu rows, %d rounds (medians); files %.1f / %.1f MiB\n", n,
                kDim, rounds, mib(file_bytes(ours_path)), mib(file_bytes(peer_path)));
    line("db_save / write_index + fsync", qz_bench::median(ours), qz_bench::median(peer), "s");
    std::remove(peer_path.c_str());
  }
  if (mapped) {
    if (!save) {
      remove_db(ours_path);
      if (db_save(db, ours_path.c_str()) != 0) std::abort();
    }
    // Closed before the baseline is read, so memory released here cannot be subtracted from the
    // growth of the opens that follow.
    db_close(db);
    const size_t file = file_bytes(ours_path);
    size_t before = qzbench::rss_bytes();
    // Mapped pages count as resident only once touched, so the growth shows what opening itself
    // reads in. It is taken before the queries below, which would touch more of the file.
    QZ_Database* m = db_open_mmap(ours_path.c_str(), kDim, QZ_INDEX_TYPE_FLAT);
    if (!m) std::abort();
    const size_t mapped_growth = qzbench::rss_bytes() - before;
    // A new baseline with the mapped handle still open, so its growth is not charged to db_open.
    before = qzbench::rss_bytes();
    QZ_Database* o = db_open(ours_path.c_str(), kDim, QZ_INDEX_TYPE_FLAT);
    if (!o) std::abort();
    const size_t open_growth = qzbench::rss_bytes() - before;
    std::printf(
        "open of the %.1f MiB flat file: db_open_mmap +%.1f MiB (%.2fx the file), "
        "db_open +%.1f MiB (%.2fx)  load %s\n",
        mib(file), mib(mapped_growth), static_cast<double>(mapped_growth) / file, mib(open_growth),
        static_cast<double>(open_growth) / file, load_average().c_str());
    // The same hits from both handles.
    size_t differ = 0;
    for (size_t q = 0; q < 20; ++q) {
      QZ_SearchResult a[10] = {}, b[10] = {};
      // The stride spreads the queries over the stored rows: with 100,000 rows, q = 1 takes row
      // 7,919 and q = 13 takes 102,947 % 100,000 = 2,947.
      const float* query = rows.data() + (q * 7919 % n) * kDim;
      const int ga = db_search(m, query, 10, a, QZ_DISTANCE_EUCLIDEAN);
      const int gb = db_search(o, query, 10, b, QZ_DISTANCE_EUCLIDEAN);
      if (ga != gb) ++differ;
      // Compares the hits both handles returned, by rank. memcmp on the four distance bytes asks
      // for bit equality, so a difference in the last bit of rounding counts too.
      for (int i = 0; i < ga && i < gb; ++i)
        if (a[i].id != b[i].id || std::memcmp(&a[i].distance, &b[i].distance, 4) != 0) ++differ;
      // A negative return from db_search is passed on as a count of 0.
      qz_search_results_free(a, ga > 0 ? ga : 0);
      qz_search_results_free(b, gb > 0 ? gb : 0);
    }
    std::printf("  hits of 20 queries on both handles: %s\n", differ ? "DIFFER" : "identical");
    db_close(o);
    db_close(m);
  } else {
    db_close(db);
  }
  remove_db(ours_path);
}

// ---- hnsw ---------------------------------------------------------------------------------

void hnsw(const std::vector<float>& rows, size_t n, int rounds) {
  const std::string ours_path = path_of("hnsw.qz");
  const std::string peer_path = path_of("hnsw.hnswlib");
  // Value initialisation zeroes the fields not set below.
  QZ_HNSWConfig cfg{};
  cfg.M = 16;
  cfg.efConstruction = 200;
  cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
  QZ_Database* db = db_open_with_hnsw_config(nullptr, kDim, QZ_INDEX_TYPE_HNSW, &cfg);
#ifdef QZ_HAVE_HNSWLIB
  hnswlib::L2Space space(kDim);
  // Capacity is fixed at n rows, followed by M 16, efConstruction 200 and seed 100. The index
  // keeps using the space object, which must outlive it; the pointer lets the index be released
  // before the reopen passes.
  auto alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, 16, 200, 100);
#endif
  // Taking turns by blocks spreads changes in machine load over both builds. 250,000 rows run as
  // 100,000, 100,000 and 50,000; the default 20,000 fit in one block, so each library then builds
  // in one go.
  const size_t block = 100000;
  double ours_build = 0, peer_build = 0;
  for (size_t at = 0; at < n; at += block) {
    const size_t m = std::min(block, n - at);
    ours_build += qz_bench::timed([&] {
      if (db_add_vectors(db, rows.data() + at * kDim, m, kDim) != 0) std::abort();
    });
#ifdef QZ_HAVE_HNSWLIB
    peer_build += qz_bench::timed([&] {
      for (size_t i = at; i < at + m; ++i) alg->addPoint(rows.data() + i * kDim, i);
    });
#endif
  }
  std::printf("hnsw %zu x %zu rows, M 16, efConstruction 200, %d rounds (medians)\n", n, kDim,
              rounds);
  // Each build runs once, so these are summed block times; the rounds and medians in the heading
  // belong to the save and open lines.
  line("build, one thread (interleaved by 100k rows)", ours_build, peer_build, "s");
  std::vector<double> ours_save, peer_save, ours_open, peer_open;
  size_t ours_mem = 0, peer_mem = 0;
  for (int r = 0; r < rounds; ++r) {
    remove_db(ours_path);
    ours_save.push_back(qz_bench::timed([&] {
      if (db_save(db, ours_path.c_str()) != 0) std::abort();
    }));
#ifdef QZ_HAVE_HNSWLIB
    std::remove(peer_path.c_str());
    peer_save.push_back(qz_bench::timed([&] {
      alg->saveIndex(peer_path);
      fsync_path(peer_path);
    }));
#endif
  }
  // Reopen with the built indexes released, so each reopen's growth is its own.
  db_close(db);
#ifdef QZ_HAVE_HNSWLIB
  alg.reset();
#endif
  for (int r = 0; r < rounds; ++r) {
    size_t before = qzbench::rss_bytes();
    QZ_Database* o = nullptr;
    // The row count is checked so that a file reopened with fewer rows stops the run instead of
    // passing as a fast open.
    ours_open.push_back(qz_bench::timed([&] {
      o = db_open(ours_path.c_str(), kDim, QZ_INDEX_TYPE_HNSW);
      if (!o || database_count(o) != n) std::abort();
    }));
    if (r == 0) ours_mem = qzbench::rss_bytes() - before;
    db_close(o);
#ifdef QZ_HAVE_HNSWLIB
    before = qzbench::rss_bytes();
    // Declared outside the timed lambda so the loaded index is still alive when its growth is
    // read, and its destruction is not timed.
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> p;
    peer_open.push_back(qz_bench::timed(
        [&] { p = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, peer_path); }));
    if (r == 0) peer_mem = qzbench::rss_bytes() - before;
    p.reset();
#endif
  }
  std::printf("  files %.1f / %.1f MiB\n", mib(file_bytes(ours_path)), mib(file_bytes(peer_path)));
  line("db_save / saveIndex + fsync", qz_bench::median(ours_save), qz_bench::median(peer_save),
       "s");
  line("db_open / loadIndex", qz_bench::median(ours_open), qz_bench::median(peer_open), "s");
  std::printf("  reopen resident growth: ours %.1f MiB, peer %.1f MiB (ours/peer %.2fx)\n",
              mib(ours_mem), mib(peer_mem),
              peer_mem ? static_cast<double>(ours_mem) / peer_mem : 0.0);
  remove_db(ours_path);
  std::remove(peer_path.c_str());
}

// Save and reopen only, from a pair of HNSW files built before (the build takes most of a 1M
// run): QZ_SCALE_HNSW_FILE (ours) and QZ_SCALE_HNSWLIB_FILE (hnswlib's).
void hnsw_files(int rounds) {
  const char* ours_file = std::getenv("QZ_SCALE_HNSW_FILE");
  const char* peer_file = std::getenv("QZ_SCALE_HNSWLIB_FILE");
  // Both names are required, even in a build without hnswlib, because the heading reports the size
  // of both files.
  if (!ours_file || !peer_file) {
    std::fprintf(stderr, "hnsw_files: set QZ_SCALE_HNSW_FILE and QZ_SCALE_HNSWLIB_FILE\n");
    return;
  }
  // Saves go to new paths, so the two prebuilt files are only read and can serve another run.
  const std::string ours_path = path_of("hnsw_again.qz");
  const std::string peer_path = path_of("hnsw_again.hnswlib");
  std::vector<double> ours_save, peer_save, ours_open, peer_open;
  size_t ours_mem = 0, peer_mem = 0, n = 0;
#ifdef QZ_HAVE_HNSWLIB
  hnswlib::L2Space space(kDim);
#endif
  for (int r = 0; r < rounds; ++r) {
    size_t before = qzbench::rss_bytes();
    QZ_Database* o = nullptr;
    // Each round opens first and then saves what it opened, since no built index is in memory
    // here.
    ours_open.push_back(qz_bench::timed([&] {
      o = db_open(ours_file, kDim, QZ_INDEX_TYPE_HNSW);
      if (!o) std::abort();
    }));
    if (r == 0) ours_mem = qzbench::rss_bytes() - before;
    // The row count is not known beforehand; it comes from the opened file and is used for the
    // heading.
    n = database_count(o);
    remove_db(ours_path);
    ours_save.push_back(qz_bench::timed([&] {
      if (db_save(o, ours_path.c_str()) != 0) std::abort();
    }));
    db_close(o);
#ifdef QZ_HAVE_HNSWLIB
    before = qzbench::rss_bytes();
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> p;
    peer_open.push_back(qz_bench::timed(
        [&] { p = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, peer_file); }));
    if (r == 0) peer_mem = qzbench::rss_bytes() - before;
    std::remove(peer_path.c_str());
    peer_save.push_back(qz_bench::timed([&] {
      p->saveIndex(peer_path);
      fsync_path(peer_path);
    }));
    p.reset();
#endif
  }
  std::printf("hnsw files of %zu x %zu rows, %d rounds (medians); files %.1f / %.1f MiB\n", n, kDim,
              rounds, mib(file_bytes(ours_file)), mib(file_bytes(peer_file)));
  line("db_save / saveIndex + fsync", qz_bench::median(ours_save), qz_bench::median(peer_save),
       "s");
  line("db_open / loadIndex", qz_bench::median(ours_open), qz_bench::median(peer_open), "s");
  std::printf("  reopen resident growth: ours %.1f MiB, peer %.1f MiB (ours/peer %.2fx)\n",
              mib(ours_mem), mib(peer_mem),
              peer_mem ? static_cast<double>(ours_mem) / peer_mem : 0.0);
  remove_db(ours_path);
  std::remove(peer_path.c_str());
}

// ---- logged bulk insert -------------------------------------------------------------------

void logged(const std::vector<float>& rows, size_t n, int rounds) {
  // Owns the strings that the pointers in values refer to. It is sized up front and must not grow
  // afterwards: moving a short string can move its characters and leave its pointer dangling.
  std::vector<std::string> vals(n);
  std::vector<const char*> keys(n, "tag"), values(n);
  for (size_t i = 0; i < n; ++i) {
    // Values repeat every 1,000 rows: row 1234 gets "v234". The key is the same "tag" for each
    // row.
    vals[i] = "v" + std::to_string(i % 1000);
    values[i] = vals[i].c_str();
  }
  const std::string ours_path = path_of("logged.qz");
  const std::string peer_path = path_of("logged.sqlite");
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    remove_db(ours_path);
    QZ_Database* db = db_open(ours_path.c_str(), kDim, QZ_INDEX_TYPE_FLAT);
    if (!db) std::abort();
    ours.push_back(qz_bench::timed([&] {
      if (db_add_vectors_with_metadata(db, rows.data(), keys.data(), values.data(), n, kDim) != 0)
        std::abort();
    }));
    db_close(db);
    remove_db(ours_path);
#ifdef QZ_HAVE_SQLITE
    std::remove(peer_path.c_str());
    // SQLite could take a leftover rollback journal as belonging to the new file and replay it, so
    // it goes with the database.
    std::remove((peer_path + "-journal").c_str());
    sqlite3* s = nullptr;
    if (sqlite3_open(peer_path.c_str(), &s) != SQLITE_OK) std::abort();
    sqlite3_exec(s, "CREATE TABLE rows (id INTEGER PRIMARY KEY, vec BLOB, key TEXT, value TEXT)",
                 nullptr, nullptr, nullptr);
    peer.push_back(qz_bench::timed([&] {
      sqlite3_stmt* ins = nullptr;
      // One transaction spares a commit, with its disk sync, for each row. The COMMIT stays inside
      // the timing because that is where SQLite makes the rows durable.
      sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(s, "INSERT INTO rows VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
      for (size_t i = 0; i < n; ++i) {
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
        // A blob of 512 bytes. SQLITE_STATIC tells SQLite not to copy, so the buffers must stay
        // valid while bound; rows, keys and values all outlive the statement.
        sqlite3_bind_blob(ins, 2, rows.data() + i * kDim, kDim * 4, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, keys[i], -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 4, values[i], -1, SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        // A stepped statement must be reset before it is bound again. Reset keeps the old
        // bindings, and the next pass overwrites all four.
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
      if (sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }));
    sqlite3_close(s);
    std::remove(peer_path.c_str());
#endif
  }
  const double o = qz_bench::median(ours), p = qz_bench::median(peer);
  std::printf("logged insert of %zu x %zu rows with one pair each, %d rounds (medians)\n", n, kDim,
              rounds);
  // Printed here and not through line because these are rates, where more is better: 100,000 rows
  // in 0.5 s against 1 s show 200,000 and 100,000 rows/s, and the time ratio p / o gives 2.00x.
  std::printf("%-44s ours %10.0f rows/s  peer %10.0f rows/s  ratio %5.2fx  load %s\n",
              "db_add_vectors_with_metadata / SQLite txn", n / o, p > 0 ? n / p : 0.0,
              p > 0 ? p / o : 0.0, load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> want;
  for (int i = 1; i < argc; ++i) want.insert(argv[i]);
  // With no arguments each section asked through this runs; naming one turns the unnamed ones off.
  auto on = [&](const char* s) { return want.empty() || want.count(s) > 0; };
  const size_t n = env_size("QZ_SCALE_ROWS", 100000);
  const size_t nh = env_size("QZ_SCALE_HNSW_ROWS", 20000);
  const size_t nl = env_size("QZ_SCALE_LOG_ROWS", 100000);
  const int rounds = qz_bench::rounds(3);
  // One buffer sized for the largest section; each section reads its own count of rows from the
  // front, so they share data. A million rows take about 488 MiB, held until the program ends.
  const std::vector<float> rows = mixture_rows(std::max({n, nh, nl}));
  if (on("flat_add")) flat_add(rows, n, rounds);
  if (on("save") || on("mmap")) flat_save_and_mmap(rows, n, rounds, on("save"), on("mmap"));
  if (on("logged")) logged(rows, nl, rounds);
  if (on("hnsw")) hnsw(rows, nh, rounds);
  // Looks in the set directly instead of through on, so an empty argument list does not start it:
  // it needs files named in the environment.
  if (want.count("hnsw_files")) hnsw_files(rounds);
  return 0;
}
