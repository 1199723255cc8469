// The library's own cryptography: SHA-256 and AES-256-CBC throughput (bytes per second), HMACs and
// PBKDF2 derivations per second, each on the path the processor selects and on the portable one.
// Compare with `openssl speed -evp sha256 -bytes N` and `openssl speed -evp aes-256-cbc`.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "security/auth.h"
#include "security/crypto.h"
#include "security/crypto_internal.hpp"

namespace {

std::vector<uint8_t> data(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// auth_sha256 on the selected block function (SHA extensions where present).
void BM_Sha256(benchmark::State& st) {
  const auto buf = data(static_cast<size_t>(st.range(0)));
  uint8_t h[32];
  for (auto _ : st) {
    auth_sha256(buf.data(), buf.size(), h);
    benchmark::DoNotOptimize(h);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The portable block function alone, on whole blocks.
void BM_Sha256Portable(benchmark::State& st) {
  const auto buf = data(static_cast<size_t>(st.range(0)));
  uint32_t s[8] = {};
  for (auto _ : st) {
    qz::detail::sha256_blocks_soft(s, buf.data(), buf.size() / 64);
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Sha256Portable)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_HmacSha256_64B(benchmark::State& st) {
  const auto key = data(32), msg = data(64);
  uint8_t mac[32];
  for (auto _ : st) {
    crypto_hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), mac);
    benchmark::DoNotOptimize(mac);
  }
  st.counters["hmacs/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HmacSha256_64B);

// Whole-buffer CBC through the internal cipher, so both paths can be measured on one machine.
void BM_AesCbc(benchmark::State& st, qz::AesPath path, bool encrypt) {
  const size_t n = static_cast<size_t>(st.range(0));
  auto in = data(n);
  std::vector<uint8_t> out(n);
  const auto key = data(32);
  qz::Aes256 aes(key.data(), path);
  if ((path == qz::AesPath::AesNi && !aes.uses_aes_ni()) ||
      (path == qz::AesPath::Software && !aes.uses_shuffles())) {
    st.SkipWithError("path not available on this processor");
    return;
  }
  uint8_t iv[16] = {};
  for (auto _ : st) {
    if (encrypt)
      aes.cbc_encrypt(iv, in.data(), out.data(), n / 16);
    else
      aes.cbc_decrypt(iv, in.data(), out.data(), n / 16);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK_CAPTURE(BM_AesCbc, encrypt_aesni, qz::AesPath::AesNi, true)->Arg(16)->Arg(16384);
BENCHMARK_CAPTURE(BM_AesCbc, decrypt_aesni, qz::AesPath::AesNi, false)->Arg(16)->Arg(16384);
BENCHMARK_CAPTURE(BM_AesCbc, encrypt_shuffles, qz::AesPath::Software, true)->Arg(16)->Arg(16384);
BENCHMARK_CAPTURE(BM_AesCbc, decrypt_shuffles, qz::AesPath::Software, false)->Arg(16)->Arg(16384);
BENCHMARK_CAPTURE(BM_AesCbc, encrypt_portable, qz::AesPath::Portable, true)->Arg(16)->Arg(16384);
BENCHMARK_CAPTURE(BM_AesCbc, decrypt_portable, qz::AesPath::Portable, false)->Arg(16)->Arg(16384);

// The public buffer operations: key expansion, padding and the check included.
void BM_CryptoEncrypt(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const auto in = data(n);
  std::vector<uint8_t> out(n + 16);
  QZ_CryptoContext* ctx = crypto_create(nullptr);
  QZ_CryptoKey key;
  crypto_generate_key(&key);
  size_t len;
  for (auto _ : st) {
    crypto_encrypt(ctx, &key, in.data(), n, out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
  crypto_destroy(ctx);
}
BENCHMARK(BM_CryptoEncrypt)->Arg(64)->Arg(16384);

void BM_Pbkdf2_100000(benchmark::State& st) {
  QZ_CryptoContext* ctx = crypto_create(nullptr);  // the default 100000 iterations
  const uint8_t pw[] = "correct horse battery staple", salt[16] = {1, 2, 3};
  QZ_CryptoKey key;
  for (auto _ : st) {
    crypto_derive_key(ctx, pw, sizeof pw - 1, salt, sizeof salt, &key);
    benchmark::DoNotOptimize(key.key);
  }
  st.counters["derivations/s"] =
      benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
  crypto_destroy(ctx);
}
BENCHMARK(BM_Pbkdf2_100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
