// The binary protocol server behind the opaque QZ_GrpcServer. The network side (accept thread,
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

struct QZ_GrpcServer {
  QZ_Database* db = nullptr;  // borrowed
  QZ_GrpcConfig config{};
  qz::grpc::Handler handler = nullptr;
  void* handler_ctx = nullptr;

  std::mutex lifecycle_mutex;  // start, stop and destroy from host threads
  int listen_fd = -1;
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::thread accept_thread;
  bool accept_started = false;

  // Worker pool: FIFO of accepted connections, guarded by pool_mutex.
  std::mutex pool_mutex;
  std::condition_variable pool_cond;
  std::deque<int> queue;
  bool pool_shutdown = false;
  std::vector<std::thread> workers;
  bool pool_ready = false;

  // Connections a worker is serving, so a stop can shut them down and wake blocked receives.
  // A worker removes its socket under this mutex before closing it, so a stop never touches a
  // descriptor number that has been reused.
  std::mutex serving_mutex;
  std::unordered_set<int> serving;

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
