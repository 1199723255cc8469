// Backups of a flat database of 100,000 x 128 rows (51.2 MB of vectors): MB/s (wall clock) of a
// full backup (its own fsync and rename included, no verification), of verification and of a
// restore into an in-memory database, each plain (argument 0) and encrypted (argument 1; one PBKDF2
// derivation per pass included). Afterwards, when the openssl command exists, `openssl speed` for
// SHA-256 and AES-256-CBC is run for comparison with the hashing and cipher underneath.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/backup.h"
#include "storage/database.h"

namespace {

constexpr size_t kRows = 100000;
constexpr size_t kDim = 128;
// 100,000 x 128 x 4 bytes = 51,200,000. Every rate below counts this vector payload, not the
// file's size, so plain and encrypted figures share one numerator.
constexpr int64_t kBytes = static_cast<int64_t>(kRows * kDim * sizeof(float));
const char* const kKey = "bench key";

struct Fixture {
  std::string dir, plain, encrypted;
  QZ_Database* db = nullptr;
  Fixture() {
    // The process id keeps two runs at once out of each other's directory, which the destructor
    // removes whole.
    dir = (std::filesystem::temp_directory_path() / ("qz_backup_bench_" + std::to_string(getpid())))
              .string();
    std::filesystem::create_directories(dir);
    plain = dir + "/plain.qzbak";
    encrypted = dir + "/encrypted.qzbak";
    db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
    std::vector<float> row(kDim);
    uint32_t x = 1;
    for (size_t i = 0; i < kRows; ++i) {
      for (float& v : row) {
        // A fixed start and unsigned wraparound modulo 2^32 give the same rows on every run. The
        // shift leaves 24 bits, which a float holds exactly, so values fall in [0, 1): the first x
        // is 1015568748, shifted 3967065, giving about 0.2365.
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(x >> 8) / 16777216.0f;
      }
      db_add_vector(db, row.data(), kDim);
    }
    QZ_BackupOptions o;
    backup_options_init(&o);
    o.verify_after = 0;
    backup_result_free(backup_create(db, plain.c_str(), &o, nullptr, nullptr));
    // The options are reused, so the key may only be set once the plain file is written.
    o.encryption_key = kKey;
    backup_result_free(backup_create(db, encrypted.c_str(), &o, nullptr, nullptr));
  }
  ~Fixture() {
    db_close(db);
    std::filesystem::remove_all(dir);
  }
  const std::string& file(bool enc) const { return enc ? encrypted : plain; }
};

// Built on the first call, which each benchmark makes before its timed loop, so filling the
// database is never measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Takes ownership of r. The error text is handed over before the result holding it is freed, and a
// null result counts as a failure.
bool ok(QZ_BackupResult* r, benchmark::State& st) {
  const bool good = r && r->success;
  if (!good) st.SkipWithError(r && r->error_message ? r->error_message : "failed");
  backup_result_free(r);
  return good;
}

void BM_Backup(benchmark::State& st) {
  Fixture& f = fixture();
  const bool enc = st.range(0) != 0;
  QZ_BackupOptions o;
  backup_options_init(&o);
  o.verify_after = 0;
  o.encryption_key = enc ? kKey : nullptr;
  const std::string out = f.dir + "/out.qzbak";
  // SkipWithError does not leave a range-for loop by itself, hence the break. Each pass writes to
  // the same path.
  for (auto _ : st)
    if (!ok(backup_create(f.db, out.c_str(), &o, nullptr, nullptr), st)) break;
  st.SetBytesProcessed(st.iterations() * kBytes);
}
// Real time makes the rate include waiting on the disk, which processor time would miss.
BENCHMARK(BM_Backup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Verify(benchmark::State& st) {
  Fixture& f = fixture();
  const bool enc = st.range(0) != 0;
  for (auto _ : st)
    if (!ok(backup_verify(f.file(enc).c_str(), enc ? kKey : nullptr), st)) break;
  st.SetBytesProcessed(st.iterations() * kBytes);
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Restore(benchmark::State& st) {
  Fixture& f = fixture();
  const bool enc = st.range(0) != 0;
  QZ_RestoreOptions o;
  restore_options_init(&o);
  o.verify_checksum = 0;  // measured on its own above
  o.decryption_key = enc ? kKey : nullptr;
  for (auto _ : st) {
    QZ_Database* out = nullptr;
    const bool good = ok(backup_restore_to_db(f.file(enc).c_str(), &o, &out), st);
    // Closing inside the loop keeps one restored copy in memory at a time; its cost is part of the
    // measured time.
    db_close(out);
    if (!good) break;
  }
  st.SetBytesProcessed(st.iterations() * kBytes);
}
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void openssl_speed() {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    std::printf("openssl: not found, no comparison\n");
    return;
  }
  std::printf("\nopenssl speed (for comparison):\n");
  // The child process writes straight to the same descriptor, so an unflushed heading could appear
  // after its output when stdout is redirected.
  std::fflush(stdout);
  if (std::system("openssl speed -seconds 1 sha256 aes-256-cbc 2>/dev/null | tail -n 3") != 0)
    std::printf("openssl speed failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize strips the flags it knows from argv; whatever remains is reported and ends the run
  // with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  openssl_speed();
  return 0;
}
