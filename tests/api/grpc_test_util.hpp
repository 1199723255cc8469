// Loopback helpers for the binary protocol tests: a free port, a started server, a client.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/grpc.h"

namespace qzt {

// A port the kernel just handed out on 127.0.0.1 (bound to port 0, then released).
inline uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// Creates a server with `make(cfg)` on a free loopback port and starts it; null when no attempt
// worked. A port taken between the probe and the bind is retried with another.
template <class Make>
QZ_GrpcServer* start_on_free_port(QZ_GrpcConfig cfg, Make make, uint16_t* port) {
  cfg.bind_address = "127.0.0.1";
  for (int attempt = 0; attempt < 20; ++attempt) {
    cfg.port = free_port();
    if (cfg.port == 0) continue;
    QZ_GrpcServer* s = make(cfg);
    if (!s) return nullptr;
    if (grpc_start(s) == 0) {
      *port = cfg.port;
      return s;
    }
    grpc_destroy(s);
  }
  return nullptr;
}

inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void putf(std::vector<uint8_t>& b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put32(b, u);
}
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t get64(const uint8_t* p) { return (uint64_t{get32(p)} << 32) | get32(p + 4); }
inline float getf(const uint8_t* p) {
  uint32_t u = get32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// A whole frame: length, type, id, payload.
inline std::vector<uint8_t> frame(uint8_t type, uint32_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b;
  put32(b, static_cast<uint32_t>(payload.size() + 5));
  b.push_back(type);
  put32(b, id);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> raw;  // the whole frame as received
};

// Hang guard of every wait in these tests: long enough that a busy machine never reaches it.
inline constexpr int kHangGuardMs = 60000;

// Waits until pred holds, polling; false only when the hang guard runs out.
template <class P>
bool eventually(P pred, int ms = kHangGuardMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A blocking loopback client; every receive gives up at the hang guard so no test can hang.
class Client {
 public:
  explicit Client(uint16_t port, int timeout_ms = kHangGuardMs) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close_now(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void set_timeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool send_bytes(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t r = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  bool send_frame(uint8_t type, uint32_t id, const std::vector<uint8_t>& payload) {
    return send_bytes(frame(type, id, payload));
  }
  // Bytes sent but not yet taken (acknowledged) by the peer's socket; -1 when unknown.
  int unsent_bytes() const {
    int n = -1;
    return ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }
  // n bytes exactly; false at end of stream, reset or time-out.
  bool recv_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool recv_reply(Reply& out) {
    uint8_t h[9];
    if (!recv_exact(h, 9)) return false;
    uint32_t len = get32(h);
    if (len < 5) return false;
    out.type = h[4];
    out.id = get32(h + 5);
    out.payload.assign(len - 5, 0);
    if (!out.payload.empty() && !recv_exact(out.payload.data(), out.payload.size())) return false;
    out.raw.assign(h, h + 9);
    out.raw.insert(out.raw.end(), out.payload.begin(), out.payload.end());
    return true;
  }
  // One request, one reply.
  bool call(uint8_t type, const std::vector<uint8_t>& payload, Reply& out, uint32_t id = 7) {
    return send_frame(type, id, payload) && recv_reply(out) && out.id == id;
  }
  // True when the server closed the connection (end of stream or reset) without sending more.
  bool closed_by_peer() {
    uint8_t b;
    for (;;) {
      ssize_t r = recv(fd_, &b, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET || errno == EPIPE;
      return false;  // data arrived
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Error reply payload: i32 -1 then the text.
inline std::vector<uint8_t> error_payload(const std::string& text) {
  std::vector<uint8_t> b{0xFF, 0xFF, 0xFF, 0xFF};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

inline std::vector<uint8_t> status_payload(int32_t v) {
  std::vector<uint8_t> b;
  put32(b, static_cast<uint32_t>(v));
  return b;
}

}  // namespace qzt
