// The binary protocol server under several clients: idle clients beside a small pool,
// connection limits, pipelined bursts, stop with clients connected and frames in hand, restart,
// a load test and a fuzz-style test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "api/grpc.h"
#include "api/grpc_server.hpp"
#include "grpc_test_util.hpp"
#include "storage/database.h"

namespace grpc_server_concurrency_test {

namespace {

using qzt::Client;
using qzt::Reply;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Quiet {  // the start and stop lines are checked elsewhere
  Quiet() { testing::internal::CaptureStderr(); }
  ~Quiet() { testing::internal::GetCapturedStderr(); }
};

struct Served {
  QZ_Database* db = nullptr;
  QZ_GrpcServer* server = nullptr;
  uint16_t port = 0;
  // frame_budget 0: the server's own.
  Served(size_t dim, size_t threads, size_t max_connections = 0, size_t max_message = 0,
         size_t frame_budget = 0) {
    db = db_open(nullptr, dim, QZ_INDEX_TYPE_FLAT);
    QZ_GrpcConfig cfg;
    grpc_config_init(&cfg);
    cfg.thread_pool_size = threads;
    cfg.max_connections = max_connections;
    cfg.max_message_bytes = max_message;
    Quiet q;
    server = qzt::start_on_free_port(
        cfg,
        [this, frame_budget](QZ_GrpcConfig& c) {
          QZ_GrpcServer* s = grpc_create(db, &c);
          if (s && frame_budget) s->frame_budget = frame_budget;
          return s;
        },
        &port);
  }
  ~Served() {
    {
      Quiet q;
      grpc_destroy(server);
    }
    db_close(db);
  }
  QZ_GrpcStats stats() const {
    QZ_GrpcStats s{};
    grpc_get_stats(server, &s);
    return s;
  }
};

Bytes u32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) qzt::put32(b, x);
  return b;
}

using qzt::eventually;

// More clients than workers, all staying connected: each is served, and so is one that comes
// later. A connection holds a worker only while one of its frames is handled.
TEST(GrpcServer, IdleClientsDoNotHoldWorkers) {
  Served s(2, 2);
  ASSERT_NE(s.server, nullptr);
  std::vector<std::unique_ptr<Client>> idle;
  Reply r;
  for (uint32_t i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(idle.back()->call(QZ_GRPC_MSG_HEALTH, {}, r, i)) << i;
  }
  Client later(s.port);
  ASSERT_TRUE(later.call(QZ_GRPC_MSG_STATS, {}, r, 99));
  EXPECT_EQ(r.payload.size(), 32u);
  // The first ones are still served, in any order.
  for (uint32_t i = 6; i-- > 0;) ASSERT_TRUE(idle[i]->call(QZ_GRPC_MSG_HEALTH, {}, r, 100 + i));
  EXPECT_EQ(s.stats().active_connections, 7u);
  EXPECT_EQ(s.stats().total_requests, 13u);
}

TEST(GrpcServer, MaxConnectionsRefusesTheNextClient) {
  Served s(2, 2, 1);
  ASSERT_NE(s.server, nullptr);
  Client a(s.port);
  Reply r;
  ASSERT_TRUE(a.call(QZ_GRPC_MSG_HEALTH, {}, r));
  Client b(s.port);
  EXPECT_TRUE(b.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return s.stats().errors == 1; }));
  EXPECT_TRUE(a.call(QZ_GRPC_MSG_HEALTH, {}, r));  // the first is still served
}

TEST(GrpcServer, OpenConnectionsCountAgainstTheLimit) {
  // One worker, room for two connections: both are served, a third is refused, and once one
  // leaves a new one is taken.
  Served s(2, 1, 2);
  ASSERT_NE(s.server, nullptr);
  auto a = std::make_unique<Client>(s.port);
  Reply r;
  ASSERT_TRUE(a->call(QZ_GRPC_MSG_HEALTH, {}, r));
  Client b(s.port);
  ASSERT_TRUE(b.call(QZ_GRPC_MSG_HEALTH, {}, r, 2));
  {
    Client c(s.port);
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(s.stats().errors, 1u);
  a.reset();
  ASSERT_TRUE(eventually([&] { return s.stats().active_connections == 1; }));
  Client d(s.port);
  EXPECT_TRUE(d.call(QZ_GRPC_MSG_HEALTH, {}, r, 4));
}

// A handler the tests drive: type 1 waits at a gate; every other type answers its payload's
// first u32 after a little work, and the handler records how many requests ran at once.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> at_gate{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};

  static bool handle(void* ctx, const qz::grpc::HandlerLimits&, uint8_t type, const uint8_t* p,
                     size_t len, std::vector<uint8_t>& out, qz::grpc::Scratch&) {
    auto* probe = static_cast<Probe*>(ctx);
    const int now = ++probe->running;
    int seen = probe->most.load();
    while (now > seen && !probe->most.compare_exchange_weak(seen, now)) {
    }
    if (type == 1) {
      ++probe->at_gate;
      std::unique_lock<std::mutex> lock(probe->mu);
      probe->cv.wait(lock, [probe] { return probe->open; });
    } else {
      std::this_thread::yield();
    }
    --probe->running;
    for (size_t i = 0; i < 4; ++i) out.push_back(i < len ? p[i] : 0);
    return false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

struct Probed {
  Probe probe;
  QZ_GrpcServer* server = nullptr;
  uint16_t port = 0;
  explicit Probed(size_t threads) {
    QZ_GrpcConfig cfg;
    grpc_config_init(&cfg);
    cfg.thread_pool_size = threads;
    Quiet q;
    server = qzt::start_on_free_port(
        cfg,
        [this](QZ_GrpcConfig& c) {
          return qz::grpc::create_with_handler(Probe::handle, &probe, &c);
        },
        &port);
  }
  ~Probed() {
    probe.release();
    Quiet q;
    grpc_destroy(server);
  }
};

// Six clients on a pool of two each send a burst of pipelined frames, read every reply, and
// stay connected until all have theirs: every reply comes back, each connection's in request
// order, and never more than two requests were handled at once.
TEST(GrpcServer, PipelinedBurstsFromMoreClientsThanWorkersStayInOrder) {
  constexpr int kClients = 6;
  constexpr uint32_t kFrames = 300;
  Probed p(2);
  ASSERT_NE(p.server, nullptr);
  std::atomic<int> finished{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(p.port);
      Bytes burst;
      for (uint32_t i = 0; i < kFrames; ++i) {
        Bytes f = qzt::frame(2, static_cast<uint32_t>(t) << 16 | i, u32s({i}));
        burst.insert(burst.end(), f.begin(), f.end());
      }
      if (!c.send_bytes(burst)) ++bad;
      for (uint32_t i = 0; i < kFrames; ++i) {
        Reply r;
        if (!c.recv_reply(r) || r.id != (static_cast<uint32_t>(t) << 16 | i) ||
            r.payload != u32s({i})) {
          ++bad;
          break;
        }
      }
      ++finished;
      eventually([&] { return finished.load() == kClients; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(finished.load(), kClients);
  EXPECT_LE(p.probe.most.load(), 2);
  QZ_GrpcStats st{};
  grpc_get_stats(p.server, &st);
  EXPECT_EQ(st.total_requests, uint64_t{kClients} * kFrames);
}

// Most bytes a loopback connection can hold unread: the largest receive buffer of the client
// and send buffer of the server that the kernel may grow them to.
size_t loopback_buffer_limit() {
  size_t total = 0;
  for (const char* f : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(f);
    size_t lo = 0, def = 0, hi = 0;
    if (!(in >> lo >> def >> hi)) return SIZE_MAX;
    total += hi;
  }
  return total;
}

// A handler whose type 7 replies carry `bytes` bytes and whose other replies are status 0.
struct BigReplies {
  size_t bytes = 0;
  static bool handle(void* ctx, const qz::grpc::HandlerLimits&, uint8_t type, const uint8_t*,
                     size_t, std::vector<uint8_t>& out, qz::grpc::Scratch&) {
    const size_t n = type == 7 ? static_cast<BigReplies*>(ctx)->bytes : 4;
    out.resize(out.size() + n, 0);
    return false;
  }
};

// A client that sends requests and reads no reply: a reply larger than the connection can hold
// waits in the server for room, and the connection is not read meanwhile, so it holds no
// worker. Another client is served by the only worker, and the first then gets both replies
// whole and in order.
TEST(GrpcServer, AClientThatDoesNotReadHoldsNoWorker) {
  constexpr size_t kReply = 64u << 20;
  if (loopback_buffer_limit() >= kReply) GTEST_SKIP() << "socket buffers hold the whole reply";
  BigReplies big{kReply};
  QZ_GrpcConfig cfg;
  grpc_config_init(&cfg);
  cfg.thread_pool_size = 1;
  cfg.max_message_bytes = kReply + 64;
  uint16_t port = 0;
  QZ_GrpcServer* server;
  {
    Quiet q;
    server = qzt::start_on_free_port(
        cfg,
        [&big](QZ_GrpcConfig& c) {
          return qz::grpc::create_with_handler(BigReplies::handle, &big, &c);
        },
        &port);
  }
  ASSERT_NE(server, nullptr);
  auto stats = [server] {
    QZ_GrpcStats st{};
    grpc_get_stats(server, &st);
    return st;
  };
  Bytes burst;
  for (uint32_t i = 0; i < 2; ++i) {
    Bytes f = qzt::frame(7, i, u32s({1}));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  Client slow(port);
  ASSERT_TRUE(slow.send_bytes(burst));
  // The first reply is being sent: it cannot all go before the client reads.
  ASSERT_TRUE(eventually([&] { return stats().total_requests >= 1; }));
  Client other(port);
  Reply r;
  ASSERT_TRUE(other.call(QZ_GRPC_MSG_HEALTH, {}, r, 77));
  EXPECT_EQ(r.payload, qzt::status_payload(0));
  EXPECT_EQ(stats().total_requests, 2u);  // the second frame of the first client waits
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(slow.recv_reply(r)) << i;
    EXPECT_EQ(r.id, i);
    EXPECT_EQ(r.payload.size(), kReply) << i;
  }
  EXPECT_TRUE(eventually([&] { return stats().bytes_sent == 2 * (9 + kReply) + 13; }));
  Quiet q;
  grpc_destroy(server);
}

// A stop while a frame is being handled and another waits for a worker: the stop waits for the
// one in hand, which is answered, and closes the other connection unanswered; idle connections
// are closed too.
TEST(GrpcServer, StopFinishesTheFrameInHandAndDropsQueuedOnes) {
  Probed p(1);
  ASSERT_NE(p.server, nullptr);
  Client idle(p.port);
  Reply r;
  ASSERT_TRUE(idle.call(2, u32s({5}), r));
  Client busy(p.port);
  ASSERT_TRUE(busy.send_frame(1, 11, u32s({11})));
  ASSERT_TRUE(eventually([&] { return p.probe.at_gate.load() == 1; }));
  Client queued(p.port);
  ASSERT_TRUE(queued.send_frame(2, 12, u32s({12})));
  // On loopback a send queue that is empty means the frame is in the server's socket.
  ASSERT_TRUE(eventually([&] { return queued.unsent_bytes() == 0; }));
  std::atomic<int> stopped{-100};
  std::thread stopper([&] {
    Quiet q;
    stopped.store(grpc_stop(p.server));
  });
  ASSERT_TRUE(eventually([&] { return p.server->stop_requested.load(); }));
  p.probe.release();
  stopper.join();
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(grpc_is_running(p.server), 0);
  ASSERT_TRUE(busy.recv_reply(r));
  EXPECT_EQ(r.id, 11u);
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(queued.closed_by_peer());  // closed without being served
  EXPECT_TRUE(idle.closed_by_peer());
  QZ_GrpcStats st{};
  grpc_get_stats(p.server, &st);
  EXPECT_EQ(st.total_requests, 2u);
  EXPECT_EQ(st.active_connections, 0u);
}

// Clients that stay connected and silent do not hold a stop up.
TEST(GrpcServer, StopReturnsWithIdleClients) {
  Served s(2, 1);
  ASSERT_NE(s.server, nullptr);
  std::vector<std::unique_ptr<Client>> idle;
  Reply r;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(idle.back()->call(QZ_GRPC_MSG_HEALTH, {}, r));
  }
  Client half(s.port);  // half a frame sent
  ASSERT_TRUE(half.send_bytes({0, 0, 0, 9, 8}));
  {
    Quiet q;
    EXPECT_EQ(grpc_stop(s.server), 0);
  }
  EXPECT_EQ(grpc_is_running(s.server), 0);
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_TRUE(half.closed_by_peer());
  EXPECT_EQ(s.stats().total_requests, 3u);
  EXPECT_EQ(s.stats().active_connections, 0u);
}

TEST(GrpcServer, StartStopRestartAndLines) {
  Served s(2, 2);
  ASSERT_NE(s.server, nullptr);
  EXPECT_EQ(grpc_start(s.server), -3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(grpc_stop(s.server), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QZ_Grpc] Stopped\n");
  EXPECT_EQ(grpc_stop(s.server), -4);
  {
    Client gone(s.port);
    EXPECT_FALSE(gone.connected());
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(grpc_start(s.server), 0);  // same port again
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "[QZ_Grpc] Started binary protocol server on 127.0.0.1:" + std::to_string(s.port) + "\n");
  EXPECT_EQ(grpc_is_running(s.server), 1);
  Client c(s.port);
  Reply r;
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_STATS, {}, r));
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_STATS, {}, r));
  EXPECT_EQ(s.stats().total_requests, 2u);

  // A second server on the port in use cannot bind.
  QZ_GrpcConfig cfg;
  grpc_config_init(&cfg);
  cfg.bind_address = "127.0.0.1";
  cfg.port = s.port;
  QZ_GrpcServer* other = grpc_create(s.db, &cfg);
  testing::internal::CaptureStderr();
  EXPECT_EQ(grpc_start(other), -7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  grpc_destroy(other);

  // Destroy stops a running server; a few quick cycles leave nothing behind.
  for (int i = 0; i < 5; ++i) {
    Quiet q;
    ASSERT_EQ(grpc_stop(s.server), 0);
    ASSERT_EQ(grpc_start(s.server), 0);
  }
  Client d(s.port);
  ASSERT_TRUE(d.call(QZ_GRPC_MSG_HEALTH, {}, r));
  EXPECT_EQ(s.stats().total_requests, 3u);
}

// Several clients, thousands of mixed requests, then: no error, counters add up, every
// acknowledged add is in the database.
TEST(GrpcServer, LoadMixedRequestsNothingLost) {
  constexpr uint32_t kDim = 4;
  constexpr int kClients = 6;
  constexpr int kRequests = 1500;
  Served s(kDim, 4);
  ASSERT_NE(s.server, nullptr);
  {  // one row so GET 0 always exists
    Client c(s.port);
    Reply r;
    Bytes p = u32s({kDim});
    for (uint32_t i = 0; i < kDim; ++i) qzt::putf(p, -1.0f);
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, p, r));
  }
  std::atomic<uint64_t> sent_bytes{0}, recv_bytes{0}, requests{0}, failures{0};
  std::vector<std::vector<std::pair<float, float>>> acked(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(s.port);
      if (!c.connected()) {
        failures++;
        return;
      }
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kRequests; ++i) {
        Bytes p;
        uint8_t type;
        const int pick = static_cast<int>(rng() % 10);
        if (pick < 4) {  // add a vector naming its client and sequence
          type = QZ_GRPC_MSG_ADD;
          p = u32s({kDim});
          qzt::putf(p, static_cast<float>(t));
          qzt::putf(p, static_cast<float>(i));
          qzt::putf(p, 0.5f);
          qzt::putf(p, 0.25f);
        } else if (pick < 7) {
          type = QZ_GRPC_MSG_SEARCH;
          p = u32s({kDim, 5, QZ_DISTANCE_EUCLIDEAN});
          for (uint32_t j = 0; j < kDim; ++j) qzt::putf(p, static_cast<float>(rng() % 8));
        } else if (pick == 7) {
          type = QZ_GRPC_MSG_BATCH_SEARCH;
          p = u32s({2, kDim, 3, QZ_DISTANCE_MANHATTAN});
          for (uint32_t j = 0; j < 2 * kDim; ++j) qzt::putf(p, static_cast<float>(rng() % 8));
        } else if (pick == 8) {
          type = QZ_GRPC_MSG_GET;
          p = u32s({0});
        } else {
          type = QZ_GRPC_MSG_STATS;
        }
        Reply r;
        const uint32_t id = static_cast<uint32_t>(t) << 24 | static_cast<uint32_t>(i);
        if (!c.call(type, p, r, id)) {
          failures++;
          return;
        }
        requests++;
        sent_bytes += 9 + p.size();
        recv_bytes += r.raw.size();
        if (r.payload.size() >= 4 && qzt::get32(r.payload.data()) == 0xFFFFFFFFu &&
            type != QZ_GRPC_MSG_SEARCH && type != QZ_GRPC_MSG_BATCH_SEARCH)
          failures++;
        if (type == QZ_GRPC_MSG_SEARCH || type == QZ_GRPC_MSG_BATCH_SEARCH) {
          if (r.payload.size() >= 4 && qzt::get32(r.payload.data()) == 0xFFFFFFFFu) failures++;
        }
        if (type == QZ_GRPC_MSG_ADD) {
          if (r.payload == qzt::status_payload(0))
            acked[t].emplace_back(static_cast<float>(t), static_cast<float>(i));
          else
            failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_TRUE(eventually([&] { return s.stats().active_connections == 0; }));
  QZ_GrpcStats st = s.stats();
  EXPECT_EQ(st.errors, 0u);
  EXPECT_EQ(st.total_requests, requests.load() + 1);
  EXPECT_EQ(st.bytes_received, sent_bytes.load() + 9 + 4 + 4 * kDim);
  EXPECT_EQ(st.bytes_sent, recv_bytes.load() + 13);
  EXPECT_GT(st.avg_latency_us, 0.0);

  std::set<std::pair<float, float>> stored;
  for (size_t i = 0; i < database_count(s.db); ++i) {
    const float* v = database_get_vector(s.db, i);
    ASSERT_NE(v, nullptr);
    stored.emplace(v[0], v[1]);
  }
  size_t total = 0;
  for (const auto& list : acked) {
    total += list.size();
    for (const auto& key : list) EXPECT_TRUE(stored.count(key)) << key.first << "," << key.second;
  }
  EXPECT_EQ(database_count(s.db), total + 1);
  EXPECT_GT(total, 1000u);
}

// Random and truncated frames from several connections while a well-behaved client keeps
// working: it gets every answer, and the server is still serving at the end.
TEST(GrpcServer, FuzzedFramesDoNotDisturbOtherClients) {
  Served s(3, 4);
  ASSERT_NE(s.server, nullptr);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> good_ok{0}, good_bad{0};
  std::thread good([&] {
    Client c(s.port);
    Reply r;
    uint32_t id = 0;
    do {  // at least one call, however late this thread runs
      ++id;
      if (c.call(QZ_GRPC_MSG_STATS, {}, r, id) && r.payload.size() == 32)
        good_ok++;
      else
        good_bad++;
    } while (!done.load() && id < 100000);
  });

  std::mt19937 rng(99);
  const uint8_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x80, 255};
  for (int conn = 0; conn < 400; ++conn) {
    Client c(s.port);
    if (!c.connected()) continue;
    Bytes junk;
    const int frames = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < frames; ++f) {
      Bytes payload(rng() % 48);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      // Often small counts, so the fixed fields pass and the deeper checks run.
      if (payload.size() >= 4 && rng() % 2) {
        payload[0] = payload[1] = payload[2] = 0;
        payload[3] = static_cast<uint8_t>(rng() % 5);
      }
      Bytes fr = qzt::frame(types[rng() % sizeof types], rng(), payload);
      const int mode = static_cast<int>(rng() % 10);
      if (mode == 0) {  // a wild length field
        uint32_t len = rng();
        fr[0] = static_cast<uint8_t>(len >> 24);
        fr[1] = static_cast<uint8_t>(len >> 16);
        fr[2] = static_cast<uint8_t>(len >> 8);
        fr[3] = static_cast<uint8_t>(len);
      } else if (mode == 1) {  // truncated
        fr.resize(rng() % fr.size());
      }
      junk.insert(junk.end(), fr.begin(), fr.end());
      if (mode <= 1) break;  // nothing after a broken frame is read anyway
    }
    c.send_bytes(junk);
    shutdown(c.fd(), SHUT_WR);  // the server answers what it read, then sees the end
    Reply r;
    while (c.recv_reply(r)) {
    }
  }
  done.store(true);
  good.join();
  EXPECT_EQ(good_bad.load(), 0u);
  EXPECT_GT(good_ok.load(), 0u);
  Client last(s.port);
  Reply r;
  EXPECT_TRUE(last.call(QZ_GRPC_MSG_HEALTH, {}, r));
}

// Many clients at once send a frame whose length is refused, some with bytes after it that the
// server has not read when it refuses (in one send or two), then half-close: every one sees a
// plain end of stream, never a reset. A reset is sent once and never again, so a client that
// waits after its half-close would not learn of the end if it were lost; an end of stream is
// sent until acknowledged. The server is still serving at the end.
TEST(GrpcServer, RefusedLengthsEndTheStreamPlainlyUnderLoad) {
  Served s(2, 4);
  ASSERT_NE(s.server, nullptr);
  constexpr int kClients = 48;
  constexpr int kRounds = 8;
  const uint32_t lengths[] = {
      0x20000009u, 0x02000009u, 0x98000023u, 0x01000001u, 0xFFFFFFFFu, 0, 4};
  std::atomic<int> plain{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int round = 0; round < kRounds; ++round) {
        Client c(s.port);
        Bytes f = u32s({lengths[rng() % (sizeof lengths / sizeof lengths[0])]});
        f.push_back(QZ_GRPC_MSG_STATS);
        qzt::put32(f, rng());
        // Past the receive buffer, the refusal comes with bytes still in the socket.
        const size_t tail = (round % 2) ? 4 + rng() % 30 : 100000 + rng() % 200000;
        for (size_t i = 0; i < tail; ++i) f.push_back(static_cast<uint8_t>(rng()));
        bool sent;
        if (rng() % 2) {
          const size_t cut = 1 + rng() % (f.size() - 1);
          sent = c.send_bytes(Bytes(f.begin(), f.begin() + static_cast<long>(cut))) &&
                 c.send_bytes(Bytes(f.begin() + static_cast<long>(cut), f.end()));
        } else {
          sent = c.send_bytes(f);
        }
        if (sent && shutdown(c.fd(), SHUT_WR) == 0) {
          uint8_t b;
          ssize_t r;
          do {
            r = recv(c.fd(), &b, 1, 0);
          } while (r < 0 && errno == EINTR);
          if (r == 0) {
            ++plain;
            continue;
          }
        }
        ++other;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(plain.load(), kClients * kRounds);
  EXPECT_TRUE(eventually([&] { return s.stats().active_connections == 0; }));
  Client last(s.port);
  Reply r;
  EXPECT_TRUE(last.call(QZ_GRPC_MSG_HEALTH, {}, r));
}

size_t waiting_for_budget(QZ_GrpcServer* s) {
  std::lock_guard<std::mutex> lock(s->budget_mutex);
  return s->budget_waiters.size();
}

// Many clients announce 2 MiB batch inserts at once and send all but the last byte: the partial
// frames never hold more than the budget (room for two of them here), the connections beyond it
// wait unread, and once the last bytes come every frame is served whole.
TEST(GrpcServer, PartialFramesStayWithinTheBudget) {
  constexpr uint32_t kDim = 128;
  constexpr uint32_t kRows = 4096;  // 2 MiB of floats
  constexpr int kClients = 8;
  constexpr size_t kBudget = 5u << 20;
  Served s(kDim, 4, 0, 0, kBudget);
  ASSERT_NE(s.server, nullptr);
  Bytes payload = u32s({kRows, kDim});
  for (uint32_t i = 0; i < kRows * kDim; ++i) qzt::putf(payload, static_cast<float>(i % 7));
  std::atomic<int> partial{0}, served{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(s.port);
      const Bytes f = qzt::frame(QZ_GRPC_MSG_BATCH_ADD, static_cast<uint32_t>(t), payload);
      const bool sent = c.send_bytes(Bytes(f.begin(), f.end() - 1));
      ++partial;
      eventually([&] { return go.load(); });
      Reply r;
      if (sent && c.send_bytes(Bytes(f.end() - 1, f.end())) && c.recv_reply(r) &&
          r.id == static_cast<uint32_t>(t) && r.payload == qzt::status_payload(0))
        ++served;
    });
  }
  // Every client has sent what it can: all of its frame but a byte, or it waits for the budget
  // (its send may then not finish until its frame is admitted).
  ASSERT_TRUE(eventually(
      [&] { return partial.load() + static_cast<int>(waiting_for_budget(s.server)) >= kClients; }));
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(served.load(), kClients);
  EXPECT_EQ(database_count(s.db), size_t{kClients} * kRows);
  EXPECT_GT(s.server->frame_bytes_held_peak.load(), 0u);
  EXPECT_LE(s.server->frame_bytes_held_peak.load(), kBudget);
  EXPECT_EQ(s.server->frame_bytes_held.load(), 0u);
  EXPECT_EQ(waiting_for_budget(s.server), 0u);
  std::lock_guard<std::mutex> lock(s.server->budget_mutex);
  EXPECT_EQ(s.server->frame_bytes_reserved, 0u);
}

// Out of descriptors, accept fails until one is freed: the server backs off instead of
// spinning, and serves the waiting clients once descriptors are back.
TEST(GrpcServer, AcceptBacksOffWhenOutOfDescriptors) {
  Served s(2, 2);
  ASSERT_NE(s.server, nullptr);
  std::vector<std::unique_ptr<Client>> clients;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Sockets first (connect needs no new descriptor), then fill every free descriptor below a
  // lowered limit so the server's accept has none left.
  std::vector<int> sockets;
  for (int i = 0; i < 3; ++i) sockets.push_back(socket(AF_INET, SOCK_STREAM, 0));
  int highest = 0;
  for (int fd : sockets) highest = std::max(highest, fd);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 100000; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(s.port);
  const auto t0 = Clock::now();
  for (int fd : sockets) ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const bool failed = eventually([&] { return s.stats().errors >= 1; });
  // A window in which a spinning accept would fail thousands of times.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t failed_accepts = s.stats().errors;
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(failed);
  // Each failure is followed by a pause of 10 ms or more, so however slow the machine the
  // failures cannot outnumber the pauses that fit in the time waited.
  EXPECT_LE(failed_accepts, static_cast<uint64_t>(waited_ms) / 10 + 2);
  // Every waiting client is served now.
  for (int fd : sockets) {
    std::vector<uint8_t> f = qzt::frame(QZ_GRPC_MSG_HEALTH, 1, {});
    ASSERT_EQ(send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    timeval tv{qzt::kHangGuardMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t reply[13];
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t r = recv(fd, reply + got, sizeof reply - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, sizeof reply);
    close(fd);
  }
}

}  // namespace

}  // namespace grpc_server_concurrency_test
