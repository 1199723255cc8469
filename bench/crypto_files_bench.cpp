// Encrypted files and streams: file encryption and decryption of a 256 MiB file held in the page
// cache (each pass includes the fsync and rename of the atomic output), and stream throughput with
// 1 KiB and 64 KiB updates. Compare with crypto_bench's AES-256-CBC figures and
// `openssl speed -evp aes-256-cbc`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "security/crypto.h"
#include "security/crypto_files.h"

namespace {

constexpr size_t kFileBytes = size_t{256} << 20;

// Owns the scratch directory of one benchmark run. The constructor writes the plaintext before any
// timing, and the destructor removes the whole directory on every return path. The name depends
// only on the process id, so two live instances in one process would share the same files.
struct Files {
  std::string dir, plain, enc, dec;
  Files() {
    dir = (std::filesystem::temp_directory_path() /
           ("qz_crypto_files_bench_" + std::to_string(getpid())))
              .string();
    std::filesystem::create_directories(dir);
    plain = dir + "/plain";
    enc = dir + "/enc";
    dec = dir + "/dec";
    std::vector<uint8_t> block(1 << 20);
    // The cast keeps the low byte: i = 2 gives 269, stored as 13.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
    FILE* f = std::fopen(plain.c_str(), "wb");
    // Writes 256 blocks of 1 MiB. Testing f here makes a failed open skip the writes.
    for (size_t done = 0; f && done < kFileBytes; done += block.size()) {
      std::fwrite(block.data(), 1, block.size(), f);
    }
    if (f) std::fclose(f);
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

// Returns the same key and iv on every call, so runs are repeatable.
QZ_CryptoKey bench_key() {
  QZ_CryptoKey k;
  for (int i = 0; i < 32; ++i) k.key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) k.iv[i] = static_cast<uint8_t>(i + 50);
  return k;
}

void BM_EncryptFile(benchmark::State& st) {
  Files files;
  QZ_CryptoContext* ctx = crypto_create(nullptr);
  const QZ_CryptoKey key = bench_key();
  for (auto _ : st) {
    if (crypto_encrypt_file(ctx, &key, files.plain.c_str(), files.enc.c_str()) != 0) {
      st.SkipWithError("encrypt failed");
      // SkipWithError does not leave the loop by itself, hence the break.
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
  crypto_destroy(ctx);
}
BENCHMARK(BM_EncryptFile)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_DecryptFile(benchmark::State& st) {
  Files files;
  QZ_CryptoContext* ctx = crypto_create(nullptr);
  const QZ_CryptoKey key = bench_key();
  // Prepares the ciphertext off the clock. If this fails, the error already set makes the timed
  // loop below run zero times.
  if (crypto_encrypt_file(ctx, &key, files.plain.c_str(), files.enc.c_str()) != 0) {
    st.SkipWithError("encrypt failed");
  }
  for (auto _ : st) {
    if (crypto_decrypt_file(ctx, &key, files.enc.c_str(), files.dec.c_str()) != 0) {
      st.SkipWithError("decrypt failed");
      break;
    }
  }
  // The rate counts plaintext bytes: four iterations make 1 GiB.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
  crypto_destroy(ctx);
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond)->Iterations(4);

// 64 MiB through one stream per iteration, in updates of range(0) bytes.
void BM_Stream(benchmark::State& st, int encrypting) {
  const size_t update = static_cast<size_t>(st.range(0));
  const size_t total = size_t{64} << 20;
  // The output has 16 bytes, one AES block, beyond the update size, as CBC padding can add up to a
  // block.
  std::vector<uint8_t> in(update, 0x5a), out(update + 16);
  QZ_CryptoContext* ctx = crypto_create(nullptr);
  const QZ_CryptoKey key = bench_key();
  for (auto _ : st) {
    // A new stream is made for each iteration, so its creation, final call and destruction are
    // timed too.
    QZ_CryptoStream* s = crypto_stream_create(ctx, &key, encrypting);
    size_t n = 0;
    // The total must be a multiple of the update size for the byte count to be exact: 1,024 gives
    // 65,536 updates and 65,536 gives 1,024.
    for (size_t done = 0; done < total; done += update) {
      crypto_stream_update(s, in.data(), in.size(), out.data(), &n);
    }
    crypto_stream_final(s, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    crypto_stream_destroy(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total));
  crypto_destroy(ctx);
}
BENCHMARK_CAPTURE(BM_Stream, encrypt, 1)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, decrypt, 0)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
