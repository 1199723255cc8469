// SEARCH over the binary protocol on loopback: requests per second and p50/p99 latency with 1,
// 4 and 16 concurrent clients, k 10, against a flat database of 10,000 x 128 rows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "api/grpc.h"
#include "schema/vector.h"
#include "storage/database.h"

namespace {

// Measures searches through a server running in this same process, and the same kind of search
// called directly for comparison. A shared fixture fills the database and starts the server on
// first use. Each timed pass then starts one thread per client, and every client opens its own
// connection and sends its next request only after the previous reply has arrived. Latencies are
// collected per thread and merged after the joins, so no lock is needed.
constexpr size_t kDim = 128;
constexpr size_t kRows = 10000;
constexpr size_t kRequestsPerClient = 2000;
using Clock = std::chrono::steady_clock;

// Writes the most significant byte first, whatever the host's byte order: 529 becomes 00 00 02 11.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Loops because send and recv may move fewer bytes than asked. An error or a connection closed by
// the peer gives false, possibly after part of the data has moved.
bool io_all(int fd, uint8_t* p, size_t n, bool sending) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole benchmark.
    ssize_t r = sending ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Fixture {
  QZ_Database* db = nullptr;
  QZ_GrpcServer* server = nullptr;
  uint16_t port = 0;
  Fixture() {
    db = db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT);
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    std::vector<float> rows(kRows * kDim);
    for (auto& x : rows) x = g(rng);
    db_add_vectors(db, rows.data(), kRows, kDim);
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The
    // socket is closed so the server can bind that port, and another process could take it in
    // between, hence up to 20 tries. If all fail, server stays null and BM_Search reports it.
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      close(fd);
      QZ_GrpcConfig cfg;
      grpc_config_init(&cfg);
      cfg.bind_address = "127.0.0.1";
      cfg.port = ntohs(a.sin_port);
      // Matches the largest client count registered below, 16.
      cfg.thread_pool_size = 16;
      server = grpc_create(db, &cfg);
      if (grpc_start(server) != 0) {
        grpc_destroy(server);
        server = nullptr;
      } else {
        port = cfg.port;
      }
    }
  }
  ~Fixture() {
    // The server was created on db, so it goes first.
    grpc_destroy(server);
    db_close(db);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One client: kRequestsPerClient SEARCH frames, one at a time; latencies in microseconds.
void client(uint16_t port, unsigned seed, std::vector<double>* lat, bool* ok) {
  *ok = false;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> q(kDim);
  // Nine header bytes come before the payload: a 4-byte length, a 1-byte type and a 4-byte request
  // number.
  std::vector<uint8_t> frame(9 + 12 + 4 * kDim), reply(4096);
  lat->reserve(kRequestsPerClient);
  for (size_t i = 0; i < kRequestsPerClient; ++i) {
    for (auto& x : q) x = g(rng);
    size_t len = 0;
    grpc_encode_search_request(q.data(), kDim, 10, QZ_DISTANCE_EUCLIDEAN, frame.data() + 9,
                               frame.size() - 9, &len);
    // The length leaves out its own four bytes but counts the type and request number, hence len +
    // 5. A 524-byte payload gives 529, and 533 bytes are sent.
    put_u32(frame.data(), static_cast<uint32_t>(len + 5));
    frame[4] = QZ_GRPC_MSG_SEARCH;
    put_u32(frame.data() + 5, static_cast<uint32_t>(i));
    // The clock starts after the query is drawn and encoded, so a latency covers only sending the
    // frame and reading the whole reply.
    const auto t0 = Clock::now();
    if (!io_all(fd, frame.data(), 9 + len, true) || !io_all(fd, reply.data(), 9, false)) break;
    const uint32_t rlen = (uint32_t{reply[0]} << 24) | (uint32_t{reply[1]} << 16) |
                          (uint32_t{reply[2]} << 8) | reply[3];
    // The lower bound comes first because rlen - 5 is unsigned and would wrap. The upper bound
    // keeps the body within the 4,087 bytes left in the buffer.
    if (rlen < 5 || rlen - 5 > reply.size() - 9 || !io_all(fd, reply.data() + 9, rlen - 5, false))
      break;
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  *ok = lat->size() == kRequestsPerClient;
}

void BM_Search(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.server) {
    state.SkipWithError("server did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(clients);
    // Uses char because vector<bool> packs flags into shared bytes, and threads setting
    // neighbouring flags would race.
    std::vector<char> ok(clients, 0);
    std::vector<std::thread> th;
    const auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c)
      th.emplace_back([&, c] {
        bool good = false;
        client(f.port, 100 + c, &lat[c], &good);
        ok[c] = good;
      });
    for (auto& t : th) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    for (int c = 0; c < clients; ++c) {
      if (!ok[c]) state.SkipWithError("a client failed");
      all.insert(all.end(), lat[c].begin(), lat[c].end());
    }
  }
  std::sort(all.begin(), all.end());
  // Without this, the percentile indexes below would read from an empty vector.
  if (all.empty()) return;
  // Divides by the length of the last pass, which covers all the requests because the benchmark is
  // registered with one iteration.
  state.counters["rps"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = all[all.size() / 2];
  // With 2,000 latencies this is index 1,980, and the median above is index 1,000.
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["requests"] = static_cast<double>(all.size());
}

// The same searches called in process, for the share of the time the protocol adds.
void BM_DirectSearch(benchmark::State& state) {
  Fixture& f = fixture();
  // The same seed as client 0 in BM_Search, so both start with the same queries.
  std::mt19937 rng(100);
  std::normal_distribution<float> g;
  std::vector<float> q(kDim);
  QZ_SearchResult hits[10];
  for (auto _ : state) {
    for (auto& x : q) x = g(rng);
    int n = db_search(f.db, q.data(), 10, hits, QZ_DISTANCE_EUCLIDEAN);
    benchmark::DoNotOptimize(n);
    qz_search_results_free(hits, 10);
  }
}

BENCHMARK(BM_DirectSearch)->Unit(benchmark::kMicrosecond);
// Manual time reports the wall time of the pass. The main thread spends most of it waiting in
// join, so its own CPU time would say little.
BENCHMARK(BM_Search)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
