// Authentication manager: token and API-key verifications per second with 256 keys in the table,
// on 1 thread and on 8 sharing one manager. The key verified is the last one added, so each check
// walks the whole table.
#include <benchmark/benchmark.h>

#include <string>

#include "security/auth.h"

namespace {

struct Fixture {
  QZ_AuthManager* m = nullptr;
  char last_key[65] = {};
  char token[1024] = {};
  Fixture() {
    QZ_AuthConfig c;
    auth_config_init(&c);
    c.type = QZ_AUTH_JWT;
    c.jwt.secret = "0123456789abcdef0123456789abcdef";
    m = auth_create(&c);
    char id[33];
    for (int i = 0; i < 256; ++i) auth_generate_api_key(m, "bench", 0, last_key, id);
    auth_generate_jwt(m, "bench-subject", 1u << 30, token, sizeof token);
  }
  ~Fixture() { auth_destroy(m); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyJwt(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    QZ_Identity id{};
    benchmark::DoNotOptimize(auth_verify_jwt(f.m, f.token, &id));
    auth_free_identity(&id);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_VerifyJwt)->Threads(1)->Threads(8)->UseRealTime();

void BM_VerifyApiKey(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    QZ_Identity id{};
    benchmark::DoNotOptimize(auth_verify_api_key(f.m, f.last_key, &id));
    auth_free_identity(&id);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_VerifyApiKey)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
