// The binary protocol server behind the opaque QZ_GrpcServer. The network side (accept thread,
// workers waiting on the connections' readiness, framing) only knows a request handler, so it can
// be driven without a database.
#pragma once

#include <atomic>
#include <cstddef>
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
  int accept_epoll_fd = -1;  // readiness of the listening socket and the wake-up
  // Readiness of every connection and the wake-up; the workers wait on it themselves. Each
  // connection is armed one-shot, so it is in one place at a time: armed here, or with the one
  // worker that epoll reported it to. That worker reads it, answers every whole frame it holds in
  // order, and arms it again, so a connection has one frame in progress at most, its replies
  // leave in request order, and no more frames are handled at once than there are workers.
  int epoll_fd = -1;
  int wake_fd = -1;  // an eventfd: a stop writes it, and it stays readable so every thread wakes
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::thread accept_thread;
  std::vector<std::thread> workers;

  // Every open connection, so a stop can close those that are idle or waiting for a worker.
  std::mutex connections_mutex;
  std::unordered_set<qz::grpc::Connection*> connections;

  // Bytes that partial frames larger than a connection's standing receive buffer may hold, across
  // every connection: set at creation, never below the largest frame (tests lower it before a
  // start, above the frames they send). A frame past the standing buffer reserves its whole
  // length before its buffer grows; one that does not fit waits, unread, in budget_waiters
  // (owned by nobody, not armed in epoll) until reservations are returned, first come first
  // admitted, so unauthenticated clients that announce large frames cannot make the server hold
  // more than this.
  size_t frame_budget = 0;
  std::mutex budget_mutex;  // guards the two fields below and each Connection's reservation
  size_t frame_bytes_reserved = 0;
  std::deque<qz::grpc::Connection*> budget_waiters;
  // The bytes grown receive buffers hold now, and the most they held at once (for tests).
  std::atomic<size_t> frame_bytes_held{0};
  std::atomic<size_t> frame_bytes_held_peak{0};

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
