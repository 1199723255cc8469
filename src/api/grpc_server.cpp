// The binary protocol server: a listening socket with its own accept thread, and a pool of
// workers that wait on the readiness (epoll) of every connection and answer whole frames.
#include "api/grpc_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
// Loopback: the protocol carries no credential, so reaching it from other hosts is a choice the
// host makes by naming an address.
constexpr const char* kDefaultAddress = "127.0.0.1";
constexpr size_t kDefaultMaxConnections = 256;
constexpr size_t kDefaultMaxMessage = 16777216;
constexpr size_t kDefaultThreads = 4;
// A connection's receive buffer; frames are handled in place, a larger frame grows it for the
// while.
constexpr size_t kReadBuffer = 64 * 1024;
// Most bytes read and dropped after a refused frame while waiting for the client's end of
// stream; a client still sending past this is cut off with a reset, which it meets while sending.
constexpr size_t kDrainLimit = 1024 * 1024;
// Bytes all partial frames past the standing buffer may hold at once (see frame_budget), unless
// the largest frame is larger: then one such frame at a time.
constexpr size_t kDefaultFrameBudget = 64 * 1024 * 1024;

void init_config(QZ_GrpcConfig* c) noexcept {
  c->port = kDefaultPort;
  c->bind_address = kDefaultAddress;
  c->max_connections = kDefaultMaxConnections;
  c->max_message_bytes = kDefaultMaxMessage;
  c->thread_pool_size = kDefaultThreads;
  c->enable_compression = 0;
}

}  // namespace

// One client. Its owner (see QZ_GrpcServer) is the only thread touching it, so its fields need
// no lock of their own.
struct Connection {
  int fd = -1;
  // Received bytes [begin, end): pipelined frames are handled from here without more receives.
  std::vector<uint8_t> in;
  size_t begin = 0;
  size_t end = 0;
  bool eof = false;  // the client sent its last byte; frames already whole are still answered
  // A frame was refused: the end of stream is sent, and what the client still sends is dropped.
  bool draining = false;
  size_t drained = 0;
  // Under the server's budget_mutex: the bytes reserved for the frame at the head (0: none), and
  // while waiting for the budget, the bytes it asks for.
  size_t reserved = 0;
  size_t wanted = 0;
  // The reply being sent; out_sent < out.size() while the socket would not take the rest.
  std::vector<uint8_t> out;
  size_t out_sent = 0;
  uint64_t t0 = 0;  // monotonic microseconds at which the frame in progress was received whole
  // Held across each hand-back to epoll and taken once when epoll reports the connection, so
  // whatever the last owner did is ordered before the next one starts, the epoll call included.
  std::mutex handoff;
};

namespace {

// Tags of the two descriptors in epoll that are not connections.
char listen_tag;
char wake_tag;

void close_connection(QZ_GrpcServer* s, Connection* c);

// Hands the connection back to epoll, waiting for `events` once. The connection may be owned by
// another worker again before this returns: the caller touches it no more.
void arm(QZ_GrpcServer* s, Connection* c, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = c;
  std::unique_lock<std::mutex> lock(c->handoff);
  if (epoll_ctl(s->epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) == 0) return;
  lock.unlock();
  close_connection(s, c);
}

// What a receive buffer of n bytes counts in frame_bytes_held: only a grown one.
size_t held_size(size_t n) noexcept { return n > kReadBuffer ? n : 0; }

void count_held(QZ_GrpcServer* s, size_t before, size_t after) noexcept {
  if (after < before) {
    s->frame_bytes_held.fetch_sub(before - after);
    return;
  }
  const size_t now = s->frame_bytes_held.fetch_add(after - before) + (after - before);
  size_t peak = s->frame_bytes_held_peak.load();
  while (now > peak && !s->frame_bytes_held_peak.compare_exchange_weak(peak, now)) {
  }
}

// Gives the receive buffer n bytes. Growing keeps its bytes; a smaller size is only asked for
// once they are spent, and gives a new allocation so the large one is freed. Throws
// std::bad_alloc.
void size_input(QZ_GrpcServer* s, Connection* c, size_t n) {
  const size_t before = held_size(c->in.size());
  if (n > c->in.size())
    c->in.resize(n);
  else
    std::vector<uint8_t>(n).swap(c->in);
  count_held(s, before, held_size(c->in.size()));
}

// Reserves `frame` bytes of the budget for the frame at the head of c, or queues c behind the
// connections already waiting when it does not fit: false then, and c belongs to whoever returns
// enough of the budget (the caller touches it no more). Throws std::bad_alloc (c not queued).
bool admit(QZ_GrpcServer* s, Connection* c, size_t frame) {
  std::lock_guard<std::mutex> lock(s->budget_mutex);
  if (c->reserved != 0) return true;
  // The budget is never below the largest frame, so the first in line always fits eventually.
  if (s->budget_waiters.empty() && frame <= s->frame_budget - s->frame_bytes_reserved) {
    s->frame_bytes_reserved += frame;
    c->reserved = frame;
    return true;
  }
  c->wanted = frame;
  s->budget_waiters.push_back(c);
  return false;
}

// Returns c's reservation, then admits the waiting connections that now fit, in order, and hands
// each back to epoll to read its frame.
void release(QZ_GrpcServer* s, Connection* c) {
  {
    std::lock_guard<std::mutex> lock(s->budget_mutex);
    if (c->reserved == 0) return;
    s->frame_bytes_reserved -= c->reserved;
    c->reserved = 0;
  }
  for (;;) {
    Connection* next;
    {
      std::lock_guard<std::mutex> lock(s->budget_mutex);
      if (s->budget_waiters.empty()) return;
      next = s->budget_waiters.front();
      if (next->wanted > s->frame_budget - s->frame_bytes_reserved) return;
      s->budget_waiters.pop_front();
      s->frame_bytes_reserved += next->wanted;
      next->reserved = next->wanted;
    }
    arm(s, next, EPOLLIN);
  }
}

void close_connection(QZ_GrpcServer* s, Connection* c) {
  {
    std::lock_guard<std::mutex> lock(s->connections_mutex);
    s->connections.erase(c);
  }
  ::close(c->fd);  // also takes it out of epoll
  count_held(s, held_size(c->in.size()), 0);
  release(s, c);
  delete c;
  s->active_connections.fetch_sub(1);
}

// The length field of the frame at the head of the buffer; false while fewer than 4 bytes are
// there.
bool head_length(const Connection* c, uint32_t* length) noexcept {
  if (c->end - c->begin < 4) return false;
  *length = get_u32(c->in.data() + c->begin);
  return true;
}

bool acceptable(const QZ_GrpcServer* s, uint32_t length) noexcept {
  return length >= 5 && length <= s->config.max_message_bytes;
}

enum class Room { kMore, kNone, kWait };

// Room at the end of a full buffer: moves the unread bytes to the front, or grows the buffer
// (doubling, so a client gets memory only for what it has sent) while the frame at the head
// needs more, once the frame has its share of the budget. kNone when there is nothing to gain
// (the head frame is whole, or its length is refused); kWait when the connection now waits for
// the budget (the caller touches it no more). Throws std::bad_alloc.
Room make_room(QZ_GrpcServer* s, Connection* c) {
  if (c->in.empty()) {
    size_input(s, c, kReadBuffer);
    return Room::kMore;
  }
  if (c->begin > 0) {
    std::memmove(c->in.data(), c->in.data() + c->begin, c->end - c->begin);
    c->end -= c->begin;
    c->begin = 0;
    return Room::kMore;
  }
  uint32_t length;
  if (!head_length(c, &length) || !acceptable(s, length)) return Room::kNone;
  const size_t frame = 4 + static_cast<size_t>(length);
  if (frame <= c->in.size()) return Room::kNone;
  if (!admit(s, c, frame)) return Room::kWait;
  size_input(s, c, std::min(frame, 2 * c->in.size()));
  return Room::kMore;
}

enum class Received { kOk, kFailed, kWaiting };

// Receives what the socket holds (until it would block, the buffer is full, or the end of the
// stream). kFailed on a receive error or when the buffer cannot be had; kWaiting when the
// connection waits for the budget (the caller touches it no more).
Received receive(QZ_GrpcServer* s, Connection* c) {
  for (;;) {
    try {
      if (c->end == c->in.size()) {
        const Room room = make_room(s, c);
        if (room == Room::kNone) return Received::kOk;
        if (room == Room::kWait) return Received::kWaiting;
      }
    } catch (const std::bad_alloc&) {
      return Received::kFailed;
    }
    const ssize_t r = ::recv(c->fd, c->in.data() + c->end, c->in.size() - c->end, 0);
    if (r > 0) {
      const size_t room = c->in.size() - c->end;
      c->end += static_cast<size_t>(r);
      // A short read emptied the socket: skip the receive that would only say so; epoll, armed
      // again, reports anything that arrives meanwhile.
      if (static_cast<size_t>(r) < room) return Received::kOk;
    } else if (r == 0) {
      c->eof = true;
      return Received::kOk;
    } else if (errno == EINTR) {
      continue;
    } else {
      return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kOk : Received::kFailed;
    }
  }
}

// Sends what is left of the reply without blocking: 1 when all of it went, 0 when the socket
// would take no more for now, -1 when the client is gone.
int flush(Connection* c) noexcept {
  while (c->out_sent < c->out.size()) {
    const ssize_t r =
        ::send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent, MSG_NOSIGNAL);
    if (r > 0)
      c->out_sent += static_cast<size_t>(r);
    else if (r < 0 && errno == EINTR)
      continue;
    else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return 0;
    else
      return -1;
  }
  return 1;
}

// The frame's reply is out (or there was none): its latency is counted, its buffer released
// when one large reply grew it.
void reply_done(QZ_GrpcServer* s, Connection* c, bool sent) {
  if (sent) s->bytes_sent.fetch_add(c->out.size(), std::memory_order_relaxed);
  s->total_latency_us.fetch_add(qz::api::monotonic_us() - c->t0, std::memory_order_relaxed);
  s->latency_samples.fetch_add(1, std::memory_order_relaxed);
  c->out.clear();
  c->out_sent = 0;
  if (c->out.capacity() > kReadBuffer) std::vector<uint8_t>().swap(c->out);
}

// Sends the reply built in c->out; false when the connection was closed or handed back to epoll
// to finish the send.
bool send_reply(QZ_GrpcServer* s, Connection* c) {
  switch (flush(c)) {
    case 1:
      reply_done(s, c, true);
      return true;
    case 0:
      arm(s, c, EPOLLOUT);
      return false;
    default:
      // The rest of the reply is abandoned; a client that cannot take replies is not served.
      reply_done(s, c, false);
      close_connection(s, c);
      return false;
  }
}

// Reads and drops what a refused client still sends, until its end of stream (then the close is
// plain: nothing is left unread) or kDrainLimit bytes.
void drain(QZ_GrpcServer* s, Connection* c) {
  for (;;) {
    const ssize_t r = ::recv(c->fd, c->in.data(), c->in.size(), 0);
    if (r > 0) {
      c->drained += static_cast<size_t>(r);
      if (c->drained <= kDrainLimit) continue;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(s, c, EPOLLIN);
      return;
    }
    close_connection(s, c);
    return;
  }
}

// Ends a connection whose frame length is refused. Closing at once, with the client's bytes
// unread, would end it with a reset alone, which is sent once and never again: when it is lost,
// a client that has sent its frame and half-closed waits for an end that never comes. The end
// of stream goes first instead (retransmitted until acknowledged), then the rest is drained.
void refuse(QZ_GrpcServer* s, Connection* c) {
  c->begin = c->end = 0;
  if (c->in.size() != kReadBuffer) {
    try {
      size_input(s, c, kReadBuffer);
    } catch (const std::bad_alloc&) {
      close_connection(s, c);
      return;
    }
  }
  release(s, c);
  if (::shutdown(c->fd, SHUT_WR) != 0) {
    close_connection(s, c);
    return;
  }
  c->draining = true;
  drain(s, c);
}

// Handles the whole frame at the head of the connection's buffer and sends its reply; false when
// the connection was closed or handed back to epoll.
bool serve_frame(QZ_GrpcServer* s, Connection* c, Scratch& scratch) {
  const size_t max_len = s->config.max_message_bytes;
  // A reply frame obeys the same limit as a request frame, and its length field is a u32.
  const size_t max_frame = max_len < UINT32_MAX ? max_len : UINT32_MAX;
  const HandlerLimits limits{max_frame < 5 ? 0 : max_frame - 5};
  const uint8_t* head = c->in.data() + c->begin;
  const uint32_t length = get_u32(head);
  const size_t frame = 4 + static_cast<size_t>(length);
  const uint8_t type = head[4];
  const uint32_t id = get_u32(head + 5);
  s->total_requests.fetch_add(1, std::memory_order_relaxed);
  s->bytes_received.fetch_add(frame, std::memory_order_relaxed);

  bool is_error;
  try {
    c->out.resize(kHeaderBytes);
    is_error =
        s->handler(s->handler_ctx, limits, type, head + kHeaderBytes, length - 5, c->out, scratch);
  } catch (...) {
    // Not even the reply buffer could be had: drop just this client.
    s->errors.fetch_add(1, std::memory_order_relaxed);
    reply_done(s, c, false);
    close_connection(s, c);
    return false;
  }
  if (is_error) s->errors.fetch_add(1, std::memory_order_relaxed);
  scratch.trim();
  c->begin += frame;
  if (c->begin == c->end) {
    c->begin = c->end = 0;
    // One large frame grew the buffer: an idle connection keeps only the usual size, and the
    // frame's share of the budget goes to the next in line. (A grown buffer holds its frame
    // and nothing after it, so it is always spent here.)
    if (c->in.size() > kReadBuffer) {
      size_input(s, c, 0);
      release(s, c);
    }
  }
  if (c->out.size() > kHeaderBytes) {
    put_u32(c->out.data(), static_cast<uint32_t>(c->out.size() - kHeaderBytes + 5));
    c->out[4] = kResponseType;
    put_u32(c->out.data() + 5, id);
    return send_reply(s, c);
  }
  reply_done(s, c, false);
  return true;
}

// Answers, in order, every whole frame the connection holds, then waits for more bytes; a
// refused length or the end of the stream closes it. At a stop it is left as it is, for the
// stop to close: a frame not yet begun stays unanswered.
void serve_buffered(QZ_GrpcServer* s, Connection* c, Scratch& scratch) {
  for (;;) {
    if (s->stop_requested.load()) return;
    uint32_t length;
    if (head_length(c, &length)) {
      if (!acceptable(s, length)) {
        refuse(s, c);
        return;
      }
      if (c->end - c->begin >= 4 + static_cast<size_t>(length)) {
        c->t0 = qz::api::monotonic_us();
        if (!serve_frame(s, c, scratch)) return;
        continue;
      }
    }
    if (c->eof) {
      close_connection(s, c);
      return;
    }
    arm(s, c, EPOLLIN);
    return;
  }
}

// A connection epoll reported to this worker: finish a reply that was waiting for room, or read
// more frames, then answer what is whole.
void connection_ready(QZ_GrpcServer* s, Connection* c, Scratch& scratch) {
  { std::lock_guard<std::mutex> wait_for_hand_back(c->handoff); }
  if (c->draining) {
    drain(s, c);
    return;
  }
  if (c->out_sent < c->out.size()) {
    if (!send_reply(s, c)) return;
  } else {
    switch (receive(s, c)) {
      case Received::kOk:
        break;
      case Received::kWaiting:
        return;
      case Received::kFailed:
        close_connection(s, c);
        return;
    }
  }
  serve_buffered(s, c, scratch);
}

constexpr int kAcceptPauseMs = 10;

// Sleeps out an epoll_wait failure other than an interruption (none is expected), so that a
// broken set does not spin.
void wait_failed(QZ_GrpcServer* s) {
  s->errors.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
}

// A worker: takes one ready connection at a time from epoll and serves it. The wake-up stays
// readable after a stop, so every worker sees it.
void worker_main(QZ_GrpcServer* s) {
  Scratch scratch;
  while (!s->stop_requested.load()) {
    epoll_event ev{};
    const int n = epoll_wait(s->epoll_fd, &ev, 1, -1);
    if (n < 0) {
      if (errno != EINTR) wait_failed(s);
      continue;
    }
    if (n == 1 && ev.data.ptr != &wake_tag)
      connection_ready(s, static_cast<Connection*>(ev.data.ptr), scratch);
  }
}

bool resource_shortage(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void set_listening(QZ_GrpcServer* s, bool on) {
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.ptr = &listen_tag;
  epoll_ctl(s->accept_epoll_fd, EPOLL_CTL_MOD, s->listen_fd, &ev);
}

// Takes every pending connection. False when accepting must pause: out of descriptors or
// buffers, retrying at once would spin until something is freed.
bool accept_ready(QZ_GrpcServer* s) {
  for (;;) {
    const int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      if (err == EINTR) continue;
      s->errors.fetch_add(1, std::memory_order_relaxed);
      if (resource_shortage(err) || (err != ECONNABORTED && err != EPROTO)) return false;
      continue;
    }
    if (s->active_connections.load() >= s->config.max_connections) {
      s->errors.fetch_add(1, std::memory_order_relaxed);
      ::close(fd);
      continue;
    }
    auto* c = new (std::nothrow) Connection();
    if (!c) {
      ::close(fd);
      continue;
    }
    c->fd = fd;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool registered = false;
    {
      std::lock_guard<std::mutex> lock(s->connections_mutex);
      try {
        s->connections.insert(c);
        registered = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!registered) {
      ::close(fd);
      delete c;
      continue;
    }
    s->active_connections.fetch_add(1);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = c;
    // Held like a hand-back, so the worker that epoll reports it to sees it set up.
    std::unique_lock<std::mutex> lock(c->handoff);
    if (epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) continue;
    lock.unlock();
    close_connection(s, c);
  }
}

// The accept thread: takes new connections and hands them to the workers' epoll set.
void accept_main(QZ_GrpcServer* s) {
  constexpr int kEvents = 2;
  epoll_event events[kEvents];
  uint64_t resume_us = 0;  // while accepting pauses: when to listen again
  while (!s->stop_requested.load()) {
    int timeout = -1;
    if (resume_us != 0) {
      const uint64_t now = qz::api::monotonic_us();
      if (now >= resume_us) {
        set_listening(s, true);
        resume_us = 0;
      } else {
        timeout = static_cast<int>((resume_us - now + 999) / 1000);
      }
    }
    const int n = epoll_wait(s->accept_epoll_fd, events, kEvents, timeout);
    if (n < 0) {
      if (errno != EINTR) wait_failed(s);
      continue;
    }
    for (int i = 0; i < n && !s->stop_requested.load(); ++i) {
      if (events[i].data.ptr == &listen_tag && resume_us == 0 && !accept_ready(s)) {
        set_listening(s, false);
        resume_us = qz::api::monotonic_us() + kAcceptPauseMs * 1000u;
      }
    }
  }
}

// Wakes every thread of the server and joins them: workers finish the frame in hand (their
// sends never block) and take no other.
void join_threads(QZ_GrpcServer* s) {
  s->stop_requested.store(true);
  const uint64_t one = 1;
  if (s->wake_fd >= 0 && ::write(s->wake_fd, &one, sizeof one) < 0) {
    // An eventfd write fails only at its counter's limit, which already wakes every thread.
  }
  if (s->accept_thread.joinable()) s->accept_thread.join();
  for (auto& t : s->workers)
    if (t.joinable()) t.join();
  s->workers.clear();
}

// Closes every connection and descriptor; only once no thread of the server runs.
void close_all(QZ_GrpcServer* s) {
  std::unordered_set<Connection*> left;
  {
    std::lock_guard<std::mutex> lock(s->connections_mutex);
    left.swap(s->connections);
  }
  for (Connection* c : left) {
    ::close(c->fd);
    count_held(s, held_size(c->in.size()), 0);
    delete c;
    s->active_connections.fetch_sub(1);
  }
  {
    std::lock_guard<std::mutex> lock(s->budget_mutex);
    s->frame_bytes_reserved = 0;
    s->budget_waiters.clear();
  }
  for (int* fd : {&s->listen_fd, &s->accept_epoll_fd, &s->epoll_fd, &s->wake_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The two epoll sets, each with the wake-up: the listening socket's and the connections'; false
// when one cannot be had.
bool set_up_epoll(QZ_GrpcServer* s) {
  s->accept_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->accept_epoll_fd < 0 || s->epoll_fd < 0 || s->wake_fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listen_tag;
  if (epoll_ctl(s->accept_epoll_fd, EPOLL_CTL_ADD, s->listen_fd, &ev) != 0) return false;
  ev.data.ptr = &wake_tag;
  return epoll_ctl(s->accept_epoll_fd, EPOLL_CTL_ADD, s->wake_fd, &ev) == 0 &&
         epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, s->wake_fd, &ev) == 0;
}

int start(QZ_GrpcServer* s) {
  std::lock_guard<std::mutex> life(s->lifecycle_mutex);
  if (s->running.load()) return QZ_SERVER_ERROR_ALREADY_RUNNING;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  const int backlog = s->config.max_connections > static_cast<size_t>(INT_MAX)
                          ? INT_MAX
                          : static_cast<int>(s->config.max_connections);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return QZ_SERVER_ERROR_BIND_FAILED;
  }
  s->listen_fd = fd;

  s->stop_requested.store(false);
  if (!set_up_epoll(s)) {
    close_all(s);
    return QZ_SERVER_ERROR_START_FAILED;
  }
  int failed = QZ_SERVER_ERROR_MEMORY;  // the pool could not be had
  try {
    s->workers.reserve(s->config.thread_pool_size);
    for (size_t i = 0; i < s->config.thread_pool_size; ++i) s->workers.emplace_back(worker_main, s);
    failed = QZ_SERVER_ERROR_START_FAILED;
    s->accept_thread = std::thread(accept_main, s);
  } catch (...) {
    join_threads(s);
    close_all(s);
    return failed;
  }
  s->running.store(true);
  std::fprintf(stderr, "[QZ_Grpc] Started binary protocol server on %s:%u\n",
               s->config.bind_address, static_cast<unsigned>(s->config.port));
  return QZ_SERVER_OK;
}

int stop(QZ_GrpcServer* s) {
  std::lock_guard<std::mutex> life(s->lifecycle_mutex);
  if (!s->running.load()) return QZ_SERVER_ERROR_NOT_RUNNING;
  join_threads(s);
  close_all(s);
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
  const size_t largest_frame =
      s->config.max_message_bytes > SIZE_MAX - 4 ? SIZE_MAX : 4 + s->config.max_message_bytes;
  s->frame_budget = std::max(kDefaultFrameBudget, largest_frame);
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
  return qz::guarded(static_cast<int>(QZ_SERVER_ERROR_START_FAILED),
                     [&] { return qz::grpc::start(server); });
}

QZ_API int grpc_stop(QZ_GrpcServer* server) {
  if (!server) return QZ_SERVER_ERROR_NULL_POINTER;
  return qz::guarded(static_cast<int>(QZ_SERVER_ERROR_NULL_POINTER),
                     [&] { return qz::grpc::stop(server); });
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
      samples ? static_cast<double>(server->total_latency_us.load()) / static_cast<double>(samples)
              : 0.0;
  return 0;
}

QZ_API const char* grpc_error_string(int code) { return server_error_string(code); }

}  // extern "C"
