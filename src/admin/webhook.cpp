// Webhooks. Deliveries wait in a bounded queue for two worker threads; signing, printing and the
// retry pauses run without the mutex. Pauses wait on a condition variable of their own (so a
// fire's wake-up always reaches an idle worker) that destroy signals, which cuts them short while
// every queued delivery is still printed and counted.
#include "admin/webhook.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/model_seams.hpp"
#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "core/json_internal.hpp"
#include "security/crypto_internal.hpp"

namespace {

// These tables and the queue have fixed sizes: registering or subscribing returns -1 once no slot
// is free, and a fire drops a delivery when 256 are already waiting. The deliveries the two
// workers have taken out no longer count against the 256.
constexpr size_t kWebhookSlots = 64;
constexpr size_t kWebhookSubscriberSlots = 32;
constexpr size_t kQueueCapacity = 256;
constexpr int kDefaultRetries = 3;
constexpr int kDefaultTimeoutMs = 5000;
// 2^16 s is about 18 hours: beyond that a pause is as good as forever, and the shift stays defined.
constexpr int kMaxPauseExponent = 16;

// A string holding key material: wiped before its memory goes.
struct Secret {
  // An empty value means no secret, so the delivery goes out unsigned; a null from the C interface
  // ends up the same way.
  std::string value;
  Secret() = default;
  explicit Secret(const char* s) : value(s ? s : "") {}
  Secret(const Secret&) = default;
  // The old text is wiped before the assignment, because the string may free its old buffer
  // without clearing it. The self check comes first, or assigning a secret to itself would erase
  // it. With copy operations declared there is no implicit move: moving an enclosing struct copies
  // the secret, and the source wipes its own when destroyed.
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe();
      value = o.value;
    }
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() noexcept { qz::model::wipe(value); }
};

struct Webhook {
  std::string id;
  std::string url;
  Secret secret;
  uint32_t mask = 0;
  int max_retries = kDefaultRetries;
  int timeout_ms = kDefaultTimeoutMs;
  int active = 0;
  // Declared last, so the memberwise assignment in webhook_register sets it last: if copying the
  // secret throws, the slot still counts as free.
  bool in_use = false;
};

struct WebhookSubscriber {
  QZ_ChangeCallback callback = nullptr;
  void* user_data = nullptr;
  uint32_t mask = 0;
  bool in_use = false;
};

// Holds its own copies of what a delivery needs, so unregistering or pausing the webhook after the
// fire neither changes nor cancels it.
struct WebhookItem {
  std::string url;
  std::string body;
  Secret secret;
  int max_retries = kDefaultRetries;
  int timeout_ms = kDefaultTimeoutMs;
};

// Names exactly one event bit; a combination of bits or any other number becomes "unknown".
const char* event_name(uint32_t type) noexcept {
  switch (type) {
    case QZ_EVENT_INSERT:
      return "insert";
    case QZ_EVENT_UPDATE:
      return "update";
    case QZ_EVENT_DELETE:
      return "delete";
    default:
      return "unknown";
  }
}

struct StringSink {
  std::string& out;
  void put(const char* p, size_t n) { out.append(p, n); }
};

}  // namespace

struct QZ_WebhookManager {
  // Set before the workers start and not changed afterwards, which is why they read it without the
  // mutex.
  qz::webhook::Options options;
  std::mutex mutex;
  std::condition_variable work_cv;  // a queued item, or the stop
  std::condition_variable stop_cv;  // the stop, for workers in a retry pause
  Webhook webhooks[kWebhookSlots];
  size_t webhook_count = 0;
  WebhookSubscriber subscribers[kWebhookSubscriberSlots];
  size_t subscriber_count = 0;
  // Read and written under the mutex, like the tables, the queue and the stop flag.
  QZ_WebhookStats stats{};
  std::deque<WebhookItem> queue;
  bool stop_requested = false;
  std::vector<std::thread> workers;

  // The caller must hold the mutex, and the pointer is good only while it does: another thread
  // could clear or refill the slot afterwards.
  Webhook* find(const char* id) {
    for (Webhook& w : webhooks)
      if (w.in_use && w.id == id) return &w;
    return nullptr;
  }

  // The flag is set under the mutex so that a worker between its check and its sleep cannot miss
  // the wake-up. The joins run without the mutex, since the workers need it to drain the queue. A
  // second call finds no threads and does nothing more.
  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop_requested = true;
    }
    work_cv.notify_all();
    stop_cv.notify_all();
    for (std::thread& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
  }

  // Waits out the pause before retry `i`; false when a stop cut it short (or had come already).
  bool pause(int i) {
    int exponent = std::min(i, kMaxPauseExponent);
    // Retry 0 waits 1 unit, retry 1 waits 2, retry 2 waits 4; from retry 16 on it stays at 65536.
    uint64_t seconds = uint64_t{1} << exponent;
    if (options.on_pause) options.on_pause(seconds);
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so the negation gives true after a full pause and
    // false on a stop. The predicate also absorbs spurious wake-ups and ends the wait at once if
    // the stop came earlier.
    return !stop_cv.wait_for(lock, options.pause_unit * static_cast<int64_t>(seconds),
                             [this] { return stop_requested; });
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stop_requested;
  }

  void deliver(WebhookItem& item) {
    qz::webhook::Request request;
    request.url = item.url;
    request.body = item.body;
    request.timeout_ms = item.timeout_ms;
    if (!item.secret.value.empty()) {
      uint8_t mac[32];
      // 32 bytes make 64 hex digits, plus room for a terminator that the signature leaves out.
      char hex[65];
      qz::hmac_sha256(item.secret.value.data(), item.secret.value.size(), item.body.data(),
                      item.body.size(), mac);
      qz::hex_encode(mac, sizeof mac, hex);
      request.signature.assign(hex, 64);
      qz::secure_wipe(mac, sizeof mac);
      qz::secure_wipe(hex, sizeof hex);
    }
    // This is the total number of attempts, not the number of repeats: 3 means at most three posts
    // with two pauses between them.
    const int tries = item.max_retries > 0 ? item.max_retries : kDefaultRetries;
    bool delivered = false;
    if (!options.transport) {
      std::fprintf(stderr, "[webhook] stub: would POST to %s (body=%zu bytes)\n", item.url.c_str(),
                   item.body.size());
      // Keeps the same schedule as a failing transport, with no pause after the last try: three
      // tries pause for 1 and then 2 units.
      for (int i = 0; i + 1 < tries; ++i)
        if (!pause(i)) break;
    } else {
      // The post comes before any look at the stop flag, so an item drained during shutdown still
      // gets one attempt; a stop only prevents further ones.
      for (int i = 0; i < tries; ++i) {
        if (options.transport->post(request)) {
          delivered = true;
          break;
        }
        if (i + 1 < tries && !pause(i)) break;
        if (stopping()) break;
      }
    }
    qz::model::wipe(request.signature);
    std::lock_guard<std::mutex> lock(mutex);
    // Counts the delivery once, however many attempts it took.
    ++(delivered ? stats.webhooks_delivered : stats.webhooks_failed);
  }

  void work() {
    for (;;) {
      WebhookItem item;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A stop alone does not end the worker. It returns only when the queue is empty as well,
        // so items queued before the stop are still taken.
        work_cv.wait(lock, [this] { return !queue.empty() || stop_requested; });
        if (queue.empty()) return;
        // The secret is copied here, and pop_front then destroys the queued item, which wipes the
        // copy left in the queue. The local item is wiped at the end of each round.
        item = std::move(queue.front());
        queue.pop_front();
      }
      // Runs without the mutex, so a slow post or a pause does not block a fire. An exception
      // leaving the thread function would end the process, hence the guard.
      qz::guarded_void([&] { deliver(item); });
    }
  }

  // The workers are joined in the destructor body, before the members they use are destroyed.
  ~QZ_WebhookManager() { stop_workers(); }
};

namespace qz::webhook {

std::string body(const QZ_Event& event) {
  std::string out;
  const char* collection = event.collection ? event.collection : "default";
  // The 128 extra bytes leave room for the fixed text and the two numbers; escaping may still make
  // the string grow.
  out.reserve(std::strlen(collection) + 128);
  out += "{\"event\":\"";
  out += event_name(qz::raw_enum(event.event_type));
  out += "\",\"index\":";
  out += std::to_string(event.vector_index);
  out += ",\"timestamp\":";
  out += std::to_string(event.timestamp);
  out += ",\"collection\":";
  StringSink sink{out};
  qz::json::write_escaped(sink, collection);
  out += "}";
  return out;
}

QZ_WebhookManager* create(Options options) {
  return qz::guarded<QZ_WebhookManager*>(nullptr, [&]() -> QZ_WebhookManager* {
    auto mgr = std::make_unique<QZ_WebhookManager>();
    mgr->options = std::move(options);
    try {
      // If the second thread cannot start, the first is already running, so it must be stopped and
      // joined before the manager is freed. The raw pointer stays valid because the manager
      // outlives its workers.
      for (int i = 0; i < 2; ++i) mgr->workers.emplace_back([m = mgr.get()] { m->work(); });
    } catch (...) {
      mgr->stop_workers();
      return nullptr;
    }
    return mgr.release();
  });
}

}  // namespace qz::webhook

QZ_API QZ_WebhookManager* webhook_create(void) { return qz::webhook::create({}); }

// Blocks until the workers have emptied the queue, so a post in progress delays the return. No
// other thread may still be using the manager.
QZ_API void webhook_destroy(QZ_WebhookManager* mgr) { delete mgr; }

QZ_API int webhook_register(QZ_WebhookManager* mgr, const char* webhook_id,
                            const QZ_WebhookConfig* config) {
  if (!mgr || !webhook_id || !config || !config->url) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard<std::mutex> lock(mgr->mutex);
    if (mgr->find(webhook_id)) return -1;
    for (Webhook& w : mgr->webhooks) {
      if (w.in_use) continue;
      // The entry is completed apart from the table, so a failed allocation while filling it
      // leaves the slot untouched.
      Webhook fresh;
      fresh.id = webhook_id;
      fresh.url = config->url;
      fresh.secret = Secret(config->secret);
      uint32_t mask = qz::raw_enum(config->event_mask);
      // A mask of 0 subscribes to all events instead of none.
      fresh.mask = mask ? mask : static_cast<uint32_t>(QZ_EVENT_ALL);
      fresh.max_retries = config->max_retries > 0 ? config->max_retries : kDefaultRetries;
      fresh.timeout_ms = config->timeout_ms > 0 ? config->timeout_ms : kDefaultTimeoutMs;
      fresh.active = config->active;
      fresh.in_use = true;
      w = std::move(fresh);
      ++mgr->webhook_count;
      return 0;
    }
    return -1;
  });
}

QZ_API int webhook_unregister(QZ_WebhookManager* mgr, const char* webhook_id) {
  if (!mgr || !webhook_id) return -1;
  std::lock_guard<std::mutex> lock(mgr->mutex);
  Webhook* w = mgr->find(webhook_id);
  if (!w) return -1;
  w->secret.wipe();
  *w = Webhook{};
  --mgr->webhook_count;
  return 0;
}

namespace {
// Affects later fires only; deliveries already queued go out as they are.
int set_active(QZ_WebhookManager* mgr, const char* webhook_id, int active) {
  if (!mgr || !webhook_id) return -1;
  std::lock_guard<std::mutex> lock(mgr->mutex);
  Webhook* w = mgr->find(webhook_id);
  if (!w) return -1;
  w->active = active;
  return 0;
}
}  // namespace

QZ_API int webhook_pause(QZ_WebhookManager* mgr, const char* webhook_id) {
  return set_active(mgr, webhook_id, 0);
}

QZ_API int webhook_resume(QZ_WebhookManager* mgr, const char* webhook_id) {
  return set_active(mgr, webhook_id, 1);
}

QZ_API void webhook_free_list(char** ids, size_t count) {
  if (!ids) return;
  for (size_t i = 0; i < count; ++i) std::free(ids[i]);
  std::free(ids);
}

QZ_API int webhook_list(QZ_WebhookManager* mgr, char*** out_ids, size_t* out_count) {
  if (!mgr || !out_ids || !out_count) return -1;
  std::lock_guard<std::mutex> lock(mgr->mutex);
  *out_ids = nullptr;
  *out_count = 0;
  if (mgr->webhook_count == 0) return 0;
  // webhook_count changes under the same mutex as in_use, so the array has room for each id the
  // loop finds.
  auto** ids = static_cast<char**>(std::calloc(mgr->webhook_count, sizeof(char*)));
  if (!ids) return -1;
  size_t n = 0;
  for (const Webhook& w : mgr->webhooks) {
    if (!w.in_use) continue;
    ids[n] = static_cast<char*>(std::malloc(w.id.size() + 1));
    if (!ids[n]) {
      // Frees the n names copied so far; the outputs were cleared at the start, so the caller sees
      // null and 0.
      webhook_free_list(ids, n);
      return -1;
    }
    std::memcpy(ids[n], w.id.c_str(), w.id.size() + 1);
    ++n;
  }
  *out_ids = ids;
  *out_count = n;
  return 0;
}

QZ_API int webhook_subscribe(QZ_WebhookManager* mgr, uint32_t mask, QZ_ChangeCallback cb,
                             void* user_data) {
  if (!mgr || !cb) return -1;
  std::lock_guard<std::mutex> lock(mgr->mutex);
  for (WebhookSubscriber& s : mgr->subscribers) {
    if (s.in_use) continue;
    s = WebhookSubscriber{cb, user_data, mask ? mask : static_cast<uint32_t>(QZ_EVENT_ALL), true};
    ++mgr->subscriber_count;
    return 0;
  }
  return -1;
}

QZ_API int webhook_unsubscribe(QZ_WebhookManager* mgr, QZ_ChangeCallback cb) {
  if (!mgr || !cb) return -1;
  std::lock_guard<std::mutex> lock(mgr->mutex);
  // Clears the first slot with this callback, whatever its user_data. A callback subscribed twice
  // needs two calls.
  for (WebhookSubscriber& s : mgr->subscribers) {
    if (!s.in_use || s.callback != cb) continue;
    s = WebhookSubscriber{};
    --mgr->subscriber_count;
    return 0;
  }
  return -1;
}

// Webhook deliveries are only queued here, while subscriber callbacks run on the calling thread
// before the return. Dropped deliveries still give 0.
QZ_API int webhook_fire(QZ_WebhookManager* mgr, const QZ_Event* event) {
  if (!mgr || !event) return -1;
  return qz::guarded(-1, [&] {
    // Built before the lock and the counters, so a failure here returns -1 with nothing counted or
    // queued.
    const std::string body = qz::webhook::body(*event);
    const uint32_t type = qz::raw_enum(event->event_type);
    std::unique_lock<std::mutex> lock(mgr->mutex);
    ++mgr->stats.events_fired;
    for (const Webhook& w : mgr->webhooks) {
      if (!w.in_use || !w.active || !(w.mask & type)) continue;
      // Checked for each webhook: with 255 waiting and three matches, the first is queued and,
      // unless a worker frees a place, the others are dropped.
      if (mgr->queue.size() >= kQueueCapacity) continue;  // dropped, as documented
      try {
        WebhookItem item;
        item.url = w.url;
        item.body = body;
        item.secret = w.secret;
        item.max_retries = w.max_retries;
        item.timeout_ms = w.timeout_ms;
        mgr->queue.push_back(std::move(item));
      } catch (...) {
        continue;  // a failed copy drops this delivery only
      }
      mgr->work_cv.notify_one();
    }
    for (size_t i = 0; i < kWebhookSubscriberSlots; ++i) {
      // The slot is copied because the mutex is released for the call, which lets the callback use
      // the manager itself. The loop goes by index and reads each slot afresh, so changes made
      // meanwhile to later slots take effect in this fire.
      const WebhookSubscriber s = mgr->subscribers[i];
      if (!s.in_use || !(s.mask & type)) continue;
      ++mgr->stats.callbacks_invoked;
      lock.unlock();
      s.callback(event, s.user_data);
      lock.lock();
    }
    return 0;
  });
}

QZ_API int webhook_get_stats(QZ_WebhookManager* mgr, QZ_WebhookStats* stats) {
  if (!mgr || !stats) return -1;
  std::lock_guard<std::mutex> lock(mgr->mutex);
  *stats = mgr->stats;
  return 0;
}
