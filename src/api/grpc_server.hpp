// The binary protocol server behind the opaque QZ_GrpcServer. The network side (readiness loop,
// worker pool, framing) only knows a request handler, so it can be driven without a database.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/grpc.h"
#include "api/grpc_wire.hpp"

namespace qz::grpc {
struct Connection;  // one client's buffers and state, defined with the network loop
}

struct QZ_GrpcServer {
  QZ_Database* db = nullptr;  // borrowed
  QZ_GrpcConfig config{};
  qz::grpc::Handler handler = nullptr;
  void* handler_ctx = nullptr;

  std::mutex lifecycle_mutex;  // start, stop and destroy from host threads
  int listen_fd = -1;
  int epoll_fd = -1;  // readiness of the listening socket, the wake-up and every connection
  int wake_fd = -1;   // an eventfd: a stop writes it so the network loop sees the request
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::thread loop_thread;
  bool loop_started = false;

  // Worker pool: FIFO of connections holding a complete frame, guarded by pool_mutex. A
  // connection is in at most one place at a time: armed in epoll (one-shot), handled by the
  // network loop, queued here, or with one worker, so each has one frame in progress at most
  // and its replies leave in request order.
  std::mutex pool_mutex;
  std::condition_variable pool_cond;
  std::deque<qz::grpc::Connection*> queue;
  bool pool_shutdown = false;
  std::vector<std::thread> workers;
  bool pool_ready = false;

  // Every open connection, so a stop can close those that are idle or queued.
  std::mutex connections_mutex;
  std::unordered_set<qz::grpc::Connection*> connections;

  std::atomic<uint64_t> total_requests{0};
  std::atomic<uint64_t> active_connections{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> total_latency_us{0};
  std::atomic<uint64_t> latency_samples{0};
  std::mutex stats_mutex;  // kept with the server; the counters themselves are atomic
};

namespace qz::grpc {

// A server whose requests go to `handler` (with ctx) instead of a database; tests use it to
// drive the network side alone. Same config rules as grpc_create. Null out of memory.
QZ_GrpcServer* create_with_handler(Handler handler, void* ctx, const QZ_GrpcConfig* config);

}  // namespace qz::grpc
