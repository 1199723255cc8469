// The webhook manager's delivery seam. The library has no HTTP client: a manager made by
// webhook_create has no transport, so each delivery stops at the fixed stub line and counts as
// failed. The internal create takes a transport (a test fake, or a host-side client later) whose
// successful post counts as delivered, and a pause unit so the retry schedule can run quickly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "admin/webhook.h"

namespace qz::webhook {

struct Request {
  std::string url;
  std::string body;       // JSON
  std::string signature;  // 64 lowercase hex characters of HMAC-SHA256(secret, body), or empty
  int timeout_ms = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs the request; true when the target accepted it. Called from the two delivery threads at
  // once, so implementations must be thread-safe.
  virtual bool post(const Request& request) = 0;
};

struct Options {
  std::shared_ptr<Transport> transport;  // null: the stub line, every delivery failed
  // The length of the schedule's "second" (pauses are 1, 2, 4, ... units).
  std::chrono::milliseconds pause_unit{1000};
  // Called with the schedule's seconds before each pause (from a delivery thread).
  std::function<void(uint64_t)> on_pause;
};

QZ_WebhookManager* create(Options options);

// The delivery body of an event.
std::string body(const QZ_Event& event);

}  // namespace qz::webhook
