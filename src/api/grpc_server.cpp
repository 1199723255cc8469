// The binary protocol server: listening socket, accept thread, worker pool and connection loop.
#include "api/grpc_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/server_internal.hpp"
#include "core/capi.hpp"

namespace qz::grpc {
namespace {

constexpr uint16_t kDefaultPort = 50051;
constexpr const char* kDefaultAddress = "0.0.0.0";
constexpr size_t kDefaultMaxConnections = 256;
constexpr size_t kDefaultMaxMessage = 16777216;
constexpr size_t kDefaultThreads = 4;
// Frames that fit are received into the connection's buffer and handled in place.
constexpr size_t kReadBuffer = 64 * 1024;

void init_config(QZ_GrpcConfig* c) noexcept {
  c->port = kDefaultPort;
  c->bind_address = kDefaultAddress;
  c->max_connections = kDefaultMaxConnections;
  c->max_message_bytes = kDefaultMaxMessage;
  c->thread_pool_size = kDefaultThreads;
  c->enable_compression = 0;
}

bool send_all(int fd, const uint8_t* p, size_t n) noexcept {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool recv_all(int fd, uint8_t* p, size_t n) noexcept {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Received bytes not yet consumed; pipelined frames are served from here without more receives.
class InBuffer {
 public:
  explicit InBuffer(int fd) : fd_(fd), buf_(kReadBuffer) {}
  // At least n (<= capacity) bytes buffered; false at end of stream or on an error.
  bool fill(size_t n) noexcept {
    if (end_ - begin_ >= n) return true;
    if (buf_.size() - begin_ < n) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      const ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r > 0)
        end_ += static_cast<size_t>(r);
      else if (r < 0 && errno == EINTR)
        continue;
      else
        return false;
    }
    return true;
  }
  const uint8_t* data() const noexcept { return buf_.data() + begin_; }
  size_t available() const noexcept { return end_ - begin_; }
  void consume(size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  size_t capacity() const noexcept { return buf_.size(); }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

void serve_connection(QZ_GrpcServer* s, int fd) {
  InBuffer in(fd);
  std::vector<uint8_t> out;
  out.reserve(256);
  std::vector<uint8_t> big;  // payloads too large for the receive buffer
  Scratch scratch;
  const size_t max_len = s->config.max_message_bytes;
  // A reply frame obeys the same limit as a request frame, and its length field is a u32.
  const size_t max_frame = max_len < UINT32_MAX ? max_len : UINT32_MAX;
  const HandlerLimits limits{max_frame < 5 ? 0 : max_frame - 5};
  do {
    if (!in.fill(4)) return;
    const uint32_t length = get_u32(in.data());
    if (length < 5 || length > max_len) return;
    const size_t frame = 4 + static_cast<size_t>(length);
    const uint8_t* payload;
    bool in_place = true;
    const size_t payload_len = length - 5;
    uint8_t type;
    uint32_t id;
    if (frame <= in.capacity()) {
      if (!in.fill(frame)) return;
      type = in.data()[4];
      id = get_u32(in.data() + 5);
      payload = in.data() + kHeaderBytes;
    } else {
      if (!in.fill(kHeaderBytes)) return;
      type = in.data()[4];
      id = get_u32(in.data() + 5);
      try {
        big.resize(payload_len);
      } catch (const std::bad_alloc&) {
        return;
      }
      // Everything buffered belongs to this frame, which is larger than the buffer.
      const size_t have = in.available() - kHeaderBytes;
      std::memcpy(big.data(), in.data() + kHeaderBytes, have);
      in.consume(kHeaderBytes + have);
      if (!recv_all(fd, big.data() + have, payload_len - have)) return;
      payload = big.data();
      in_place = false;
    }
    const uint64_t t0 = qz::api::monotonic_us();
    s->total_requests.fetch_add(1, std::memory_order_relaxed);
    s->bytes_received.fetch_add(frame, std::memory_order_relaxed);

    out.resize(kHeaderBytes);
    const bool is_error = s->handler(s->handler_ctx, limits, type, payload, payload_len, out, scratch);
    if (is_error) s->errors.fetch_add(1, std::memory_order_relaxed);
    if (out.size() > kHeaderBytes) {
      put_u32(out.data(), static_cast<uint32_t>(out.size() - kHeaderBytes + 5));
      out[4] = kResponseType;
      put_u32(out.data() + 5, id);
      if (send_all(fd, out.data(), out.size()))
        s->bytes_sent.fetch_add(out.size(), std::memory_order_relaxed);
    }
    s->total_latency_us.fetch_add(qz::api::monotonic_us() - t0, std::memory_order_relaxed);
    s->latency_samples.fetch_add(1, std::memory_order_relaxed);

    if (in_place)
      in.consume(frame);
    else
      std::vector<uint8_t>().swap(big);
    if (out.capacity() > kReadBuffer) std::vector<uint8_t>().swap(out);
    scratch.trim();
  } while (!s->stop_requested.load());
}

void worker_main(QZ_GrpcServer* s) {
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> lock(s->pool_mutex);
      s->pool_cond.wait(lock, [s] { return !s->queue.empty() || s->pool_shutdown; });
      if (s->queue.empty()) return;  // shutting down, nothing left
      fd = s->queue.front();
      s->queue.pop_front();
      s->active_connections.fetch_add(1);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool serve = false;
    {
      std::lock_guard<std::mutex> lock(s->serving_mutex);
      if (!s->stop_requested.load()) {
        try {
          s->serving.insert(fd);
          serve = true;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (serve) {
      try {
        serve_connection(s, fd);
      } catch (...) {
        // The connection's own buffers could not be had: drop just this client.
      }
      std::lock_guard<std::mutex> lock(s->serving_mutex);
      s->serving.erase(fd);
    }
    ::close(fd);
    s->active_connections.fetch_sub(1);
  }
}

bool resource_shortage(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void accept_main(QZ_GrpcServer* s) {
  while (!s->stop_requested.load()) {
    const int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (s->stop_requested.load()) return;
      if (err == EINTR) continue;
      s->errors.fetch_add(1, std::memory_order_relaxed);
      // Out of descriptors or buffers: retrying at once would spin until something is freed.
      if (resource_shortage(err) || (err != ECONNABORTED && err != EPROTO))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(s->pool_mutex);
      // Queued connections hold a place too, or a burst could queue without bound.
      if (s->active_connections.load() + s->queue.size() >= s->config.max_connections) {
        s->errors.fetch_add(1, std::memory_order_relaxed);
      } else {
        try {
          s->queue.push_back(fd);
          queued = true;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (queued)
      s->pool_cond.notify_one();
    else
      ::close(fd);
  }
}

// Wakes, joins and clears the pool; closes connections still queued.
void teardown_pool(QZ_GrpcServer* s) {
  {
    std::lock_guard<std::mutex> lock(s->pool_mutex);
    s->pool_shutdown = true;
  }
  s->pool_cond.notify_all();
  for (auto& t : s->workers)
    if (t.joinable()) t.join();
  s->workers.clear();
  std::lock_guard<std::mutex> lock(s->pool_mutex);
  for (int fd : s->queue) ::close(fd);
  s->queue.clear();
  s->pool_ready = false;
}

int start(QZ_GrpcServer* s) {
  std::lock_guard<std::mutex> life(s->lifecycle_mutex);
  if (s->running.load()) return QZ_SERVER_ERROR_ALREADY_RUNNING;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return QZ_SERVER_ERROR_BIND_FAILED;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s->config.port);
  if (inet_pton(AF_INET, s->config.bind_address, &addr.sin_addr) != 1) {
    ::close(fd);
    return QZ_SERVER_ERROR_INVALID_CONFIG;
  }
  const int backlog =
      s->config.max_connections > static_cast<size_t>(INT_MAX) ? INT_MAX
                                                               : static_cast<int>(s->config.max_connections);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return QZ_SERVER_ERROR_BIND_FAILED;
  }
  s->listen_fd = fd;

  {
    std::lock_guard<std::mutex> lock(s->pool_mutex);
    s->pool_shutdown = false;
    s->queue.clear();
  }
  try {
    s->workers.reserve(s->config.thread_pool_size);
    for (size_t i = 0; i < s->config.thread_pool_size; ++i) s->workers.emplace_back(worker_main, s);
    s->pool_ready = true;
  } catch (...) {
    teardown_pool(s);
    ::close(fd);
    s->listen_fd = -1;
    return QZ_SERVER_ERROR_MEMORY;
  }

  s->stop_requested.store(false);
  try {
    s->accept_thread = std::thread(accept_main, s);
  } catch (...) {
    s->stop_requested.store(true);
    teardown_pool(s);
    ::close(fd);
    s->listen_fd = -1;
    return QZ_SERVER_ERROR_START_FAILED;
  }
  s->accept_started = true;
  s->running.store(true);
  std::fprintf(stderr, "[QZ_Grpc] Started binary protocol server on %s:%u\n", s->config.bind_address,
               static_cast<unsigned>(s->config.port));
  return QZ_SERVER_OK;
}

int stop(QZ_GrpcServer* s) {
  std::lock_guard<std::mutex> life(s->lifecycle_mutex);
  if (!s->running.load()) return QZ_SERVER_ERROR_NOT_RUNNING;
  s->stop_requested.store(true);
  // Shutting the listening socket down ends a blocked accept; it is closed once nothing uses it.
  if (s->listen_fd >= 0) ::shutdown(s->listen_fd, SHUT_RDWR);
  if (s->accept_started) {
    s->accept_thread.join();
    s->accept_started = false;
  }
  if (s->listen_fd >= 0) {
    ::close(s->listen_fd);
    s->listen_fd = -1;
  }
  // Clients that stay connected and silent would keep their workers in a receive forever.
  {
    std::lock_guard<std::mutex> lock(s->serving_mutex);
    for (int fd : s->serving) ::shutdown(fd, SHUT_RDWR);
  }
  if (s->pool_ready) teardown_pool(s);
  s->running.store(false);
  std::fputs("[QZ_Grpc] Stopped\n", stderr);
  return QZ_SERVER_OK;
}

}  // namespace

QZ_GrpcServer* create_with_handler(Handler handler, void* ctx, const QZ_GrpcConfig* config) {
  auto* s = new (std::nothrow) QZ_GrpcServer();
  if (!s) return nullptr;
  s->handler = handler;
  s->handler_ctx = ctx;
  init_config(&s->config);
  if (config) {
    if (config->port) s->config.port = config->port;
    if (config->bind_address) s->config.bind_address = config->bind_address;
    if (config->max_connections) s->config.max_connections = config->max_connections;
    if (config->max_message_bytes) s->config.max_message_bytes = config->max_message_bytes;
    if (config->thread_pool_size) s->config.thread_pool_size = config->thread_pool_size;
    s->config.enable_compression = config->enable_compression;
  }
  return s;
}

}  // namespace qz::grpc

extern "C" {

QZ_API void grpc_config_init(QZ_GrpcConfig* config) {
  if (config) qz::grpc::init_config(config);
}

QZ_API QZ_GrpcServer* grpc_create(QZ_Database* db, const QZ_GrpcConfig* config) {
  return qz::guarded<QZ_GrpcServer*>(nullptr, [&]() -> QZ_GrpcServer* {
    if (!db) return nullptr;
    QZ_GrpcServer* s = qz::grpc::create_with_handler(qz::grpc::handle_request, db, config);
    if (s) s->db = db;
    return s;
  });
}

QZ_API int grpc_start(QZ_GrpcServer* server) {
  if (!server) return QZ_SERVER_ERROR_NULL_POINTER;
  return qz::guarded(static_cast<int>(QZ_SERVER_ERROR_START_FAILED), [&] { return qz::grpc::start(server); });
}

QZ_API int grpc_stop(QZ_GrpcServer* server) {
  if (!server) return QZ_SERVER_ERROR_NULL_POINTER;
  return qz::guarded(static_cast<int>(QZ_SERVER_ERROR_NULL_POINTER), [&] { return qz::grpc::stop(server); });
}

QZ_API void grpc_destroy(QZ_GrpcServer* server) {
  qz::guarded_void([&] {
    if (!server) return;
    if (server->running.load()) qz::grpc::stop(server);
    delete server;
  });
}

QZ_API int grpc_is_running(const QZ_GrpcServer* server) {
  return server && server->running.load() ? 1 : 0;
}

QZ_API int grpc_get_stats(const QZ_GrpcServer* server, QZ_GrpcStats* stats) {
  if (!server || !stats) return -1;
  stats->total_requests = server->total_requests.load();
  stats->active_connections = server->active_connections.load();
  stats->bytes_sent = server->bytes_sent.load();
  stats->bytes_received = server->bytes_received.load();
  stats->errors = server->errors.load();
  const uint64_t samples = server->latency_samples.load();
  stats->avg_latency_us =
      samples ? static_cast<double>(server->total_latency_us.load()) / static_cast<double>(samples) : 0.0;
  return 0;
}

QZ_API const char* grpc_error_string(int code) { return server_error_string(code); }

}  // extern "C"
