// Webhooks shared between threads: firing from many threads while webhooks are registered,
// paused and unregistered, subscribers that fire from inside their callbacks, and destroy racing
// a busy queue. Every counted delivery is either delivered or failed, never lost twice.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/webhook.hpp"
#include "quazimbrel.h"

namespace webhook_concurrency_test {

namespace {

// The counter is atomic because delivery workers may call post at the same time, and the test
// holds a shared_ptr to read it after the manager is gone.
class CountingTransport : public qz::webhook::Transport {
 public:
  bool post(const qz::webhook::Request& r) override {
    posts.fetch_add(1);
    // Decides by the last character, so the URL must not be empty. The webhook "bad" fails, while
    // "ok" and "tmp" succeed.
    return r.url.back() != 'x';  // URLs ending in x fail
  }
  std::atomic<uint64_t> posts{0};
};

// Gives the callback the manager to fire on. The struct must stay alive as long as the
// subscription, and calls is atomic because four threads fire at once.
struct Refire {
  QZ_WebhookManager* mgr;
  std::atomic<uint64_t> calls{0};
};
void refire(const QZ_Event* e, void* u) {
  auto* r = static_cast<Refire*>(u);
  r->calls.fetch_add(1);
  // Firing again only for inserts ends the recursion after one level, since the update it fires
  // reaches this same callback. The nested call would deadlock if callbacks ran under a
  // non-recursive lock that webhook_fire also takes.
  if (e->event_type == QZ_EVENT_INSERT) {
    QZ_Event up = *e;
    up.event_type = QZ_EVENT_UPDATE;
    EXPECT_EQ(webhook_fire(r->mgr, &up), 0);
  }
}

TEST(WebhookConcurrency, FiringFromManyThreadsWhileTheRegistryChanges) {
  auto transport = std::make_shared<CountingTransport>();
  qz::webhook::Options o;
  o.transport = transport;
  // A zero unit removes the waiting between the two attempts that each delivery to "bad" makes.
  o.pause_unit = std::chrono::milliseconds(0);
  QZ_WebhookManager* m = qz::webhook::create(o);
  ASSERT_NE(m, nullptr);
  QZ_WebhookConfig ok{}, bad{};
  ok.url = const_cast<char*>("http://h/ok");
  ok.secret = const_cast<char*>("key");
  ok.active = 1;
  bad.url = const_cast<char*>("http://h/x");
  bad.max_retries = 2;
  bad.active = 1;
  ASSERT_EQ(webhook_register(m, "ok", &ok), 0);
  ASSERT_EQ(webhook_register(m, "bad", &bad), 0);
  Refire r{m};
  ASSERT_EQ(webhook_subscribe(m, 0, refire, &r), 0);

  std::atomic<bool> done{false};
  std::vector<std::thread> firers;
  for (int t = 0; t < 4; ++t)
    firers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        QZ_Event e{};
        e.event_type = QZ_EVENT_INSERT;
        e.vector_index = static_cast<uint64_t>(t * 1000 + i);
        e.collection = "c";
        EXPECT_EQ(webhook_fire(m, &e), 0);
      }
    });
  std::thread churn([&] {
    QZ_WebhookConfig tmp{};
    tmp.url = const_cast<char*>("http://h/tmp");
    tmp.secret = const_cast<char*>("other");
    tmp.active = 1;
    while (!done.load()) {
      // Results are ignored here; this thread exists to change the registry while others fire.
      webhook_register(m, "tmp", &tmp);
      webhook_pause(m, "ok");
      webhook_resume(m, "ok");
      char** ids = nullptr;
      size_t n = 0;
      if (webhook_list(m, &ids, &n) == 0) webhook_free_list(ids, n);
      QZ_WebhookStats s;
      webhook_get_stats(m, &s);
      webhook_unregister(m, "tmp");
    }
  });
  // The firers finish before done is set, so the registry changes during the whole firing. The
  // churn thread must also be joined before the destroy, because it still uses m.
  for (auto& t : firers) t.join();
  done.store(true);
  churn.join();
  webhook_destroy(m);                // drains what is queued
  EXPECT_EQ(r.calls.load(), 2400u);  // 1200 inserts and the 1200 updates they fired
  // No exact number can be expected: "ok" is paused at times, "tmp" comes and goes, and a full
  // queue drops deliveries.
  EXPECT_GT(transport->posts.load(), 0u);
}

TEST(WebhookConcurrency, DestroyRacesABusyQueueOfStubDeliveries) {
  for (int round = 0; round < 3; ++round) {
    QZ_WebhookManager* m = webhook_create();
    ASSERT_NE(m, nullptr);
    QZ_WebhookConfig c{};
    c.url = const_cast<char*>("http://h/busy");
    c.max_retries = 10;
    c.active = 1;
    ASSERT_EQ(webhook_register(m, "w", &c), 0);
    // Capture starts before the first event and ends after the destroy, because workers may print
    // at any moment between. The 3 * 50 = 150 deliveries fit in the queue of 256, so none is
    // dropped, and each prints one line despite its 10 attempts.
    testing::internal::CaptureStderr();
    std::vector<std::thread> firers;
    for (int t = 0; t < 3; ++t)
      firers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          QZ_Event e{};
          e.event_type = QZ_EVENT_DELETE;
          EXPECT_EQ(webhook_fire(m, &e), 0);
        }
      });
    for (auto& t : firers) t.join();
    webhook_destroy(m);
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("[webhook] stub", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 150u);
  }
}

}  // namespace

}  // namespace webhook_concurrency_test
