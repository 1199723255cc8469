// Webhooks: the body bytes (names, escaping, null collection), registration limits and the list,
// routing by mask and pause through a fake transport, the signature against values computed
// independently, the stub line and failure counts, the retry schedule with its capped exponent,
// and destroy with a full queue.
#include "admin/webhook.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quazimbrel.h"

namespace webhook_test {

namespace {

// Destroying the manager finishes the queued deliveries, so whatever its transport or callbacks
// refer to must be declared before the owner and thus outlive it.
struct MgrDeleter {
  void operator()(QZ_WebhookManager* m) const { webhook_destroy(m); }
};
using Manager = std::unique_ptr<QZ_WebhookManager, MgrDeleter>;

// Copies the raw bits so that values naming no single event, such as 3 or 8, can be stored in the
// enum field. The fixed timestamp keeps the expected bodies constant.
QZ_Event ev(uint32_t type, uint64_t index, const char* collection = nullptr) {
  QZ_Event e{};
  std::memcpy(&e.event_type, &type, sizeof type);
  e.vector_index = index;
  e.timestamp = 1700000000;
  e.collection = collection;
  return e;
}

// The config only borrows the strings, so they must live at least until registration. timeout_ms
// stays 0 here, for which the requests carry 5000.
QZ_WebhookConfig hook(const char* url, uint32_t mask = 0, const char* secret = nullptr,
                      int retries = 1) {
  QZ_WebhookConfig c{};
  c.url = const_cast<char*>(url);
  std::memcpy(&c.event_mask, &mask, sizeof mask);
  c.secret = const_cast<char*>(secret);
  c.max_retries = retries;
  c.active = 1;
  return c;
}

QZ_WebhookStats stats_of(QZ_WebhookManager* m) {
  QZ_WebhookStats s{};
  EXPECT_EQ(webhook_get_stats(m, &s), 0);
  return s;
}

// Waits (hang guard only) until the workers have finished `n` deliveries.
void wait_finished(QZ_WebhookManager* m, uint64_t n) {
  // Each delivery ends as either delivered or failed, however many attempts it took, so the sum
  // counts finished deliveries. FAIL returns from this helper only; the calling test goes on to
  // its own checks.
  for (int i = 0; i < 60000; ++i) {
    QZ_WebhookStats s = stats_of(m);
    if (s.webhooks_delivered + s.webhooks_failed >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "deliveries did not finish";
}

// Records every request; answers with `ok`.
class FakeTransport : public qz::webhook::Transport {
 public:
  explicit FakeTransport(bool ok = true) : ok_(ok) {}
  // Stores the request before returning, so a delivery that the statistics count as finished is
  // already in the list. The lock is needed because two workers may post at once.
  bool post(const qz::webhook::Request& r) override {
    std::lock_guard<std::mutex> lock(m_);
    requests.push_back(r);
    return ok_;
  }
  // Returns a copy, so the caller can go through it without the lock while workers keep posting.
  std::vector<qz::webhook::Request> snapshot() {
    std::lock_guard<std::mutex> lock(m_);
    return requests;
  }

 private:
  bool ok_;
  std::mutex m_;
  std::vector<qz::webhook::Request> requests;
};

// The type is compared as a whole value, not as bits: 3, which is 1 | 2, gives "unknown" and not
// insert or update. A null collection becomes "default", while an empty one stays empty.
TEST(WebhookBody, ExactBytes) {
  struct Case {
    uint32_t type;
    const char* collection;
    const char* want;
  } cases[] = {
      {1, "docs", R"({"event":"insert","index":5,"timestamp":1700000000,"collection":"docs"})"},
      {2, nullptr, R"({"event":"update","index":5,"timestamp":1700000000,"collection":"default"})"},
      {4, "", R"({"event":"delete","index":5,"timestamp":1700000000,"collection":""})"},
      {8, "x", R"({"event":"unknown","index":5,"timestamp":1700000000,"collection":"x"})"},
      {3, "x", R"({"event":"unknown","index":5,"timestamp":1700000000,"collection":"x"})"},
      {1, "a\"b\\c\n\x01",
       R"({"event":"insert","index":5,"timestamp":1700000000,"collection":"a\"b\\c\n\u0001"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(qz::webhook::body(ev(c.type, 5, c.collection)), c.want);
  }
  // The largest values show that both numbers are printed as unsigned 64-bit; a signed conversion
  // would print -1.
  QZ_Event big = ev(1, UINT64_MAX);
  big.timestamp = UINT64_MAX;
  EXPECT_EQ(qz::webhook::body(big),
            R"({"event":"insert","index":18446744073709551615,"timestamp":18446744073709551615,)"
            R"("collection":"default"})");
}

TEST(WebhookRegistry, RegisterLimitsListAndUnknownIds) {
  Manager m(webhook_create());
  ASSERT_TRUE(m);
  // Starts with values that are neither null nor zero, so the checks prove that listing an empty
  // registry writes both outputs.
  char** ids = reinterpret_cast<char**>(1);
  size_t count = 7;
  ASSERT_EQ(webhook_list(m.get(), &ids, &count), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0u);

  QZ_WebhookConfig c = hook("http://h/x");
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(webhook_register(m.get(), ("w" + std::to_string(i)).c_str(), &c), 0) << i;
  EXPECT_EQ(webhook_register(m.get(), "w64", &c), -1);  // all slots used
  // Freeing a slot first matters for the next check: with room available, refusing "w5" can only
  // come from the duplicate id.
  EXPECT_EQ(webhook_unregister(m.get(), "w3"), 0);
  EXPECT_EQ(webhook_register(m.get(), "w5", &c), -1);    // already registered
  EXPECT_EQ(webhook_register(m.get(), "again", &c), 0);  // takes the freed slot 3

  ASSERT_EQ(webhook_list(m.get(), &ids, &count), 0);
  ASSERT_EQ(count, 64u);
  EXPECT_STREQ(ids[2], "w2");
  // The list follows slot order, so the newest webhook appears at index 3 and not at the end.
  EXPECT_STREQ(ids[3], "again");
  EXPECT_STREQ(ids[63], "w63");
  webhook_free_list(ids, count);

  QZ_WebhookConfig no_url = hook(nullptr);
  EXPECT_EQ(webhook_register(m.get(), "n", &no_url), -1);
  EXPECT_EQ(webhook_register(m.get(), nullptr, &c), -1);
  EXPECT_EQ(webhook_register(m.get(), "n", nullptr), -1);
  EXPECT_EQ(webhook_register(nullptr, "n", &c), -1);
  // The three functions share one signature, which lets a single loop check an unknown id, a null
  // id and a null manager for each.
  for (auto op : {webhook_unregister, webhook_pause, webhook_resume}) {
    EXPECT_EQ(op(m.get(), "missing"), -1);
    EXPECT_EQ(op(m.get(), nullptr), -1);
    EXPECT_EQ(op(nullptr, "w1"), -1);
  }
  EXPECT_EQ(webhook_list(m.get(), nullptr, &count), -1);
  EXPECT_EQ(webhook_get_stats(m.get(), nullptr), -1);
  EXPECT_EQ(webhook_fire(m.get(), nullptr), -1);
  webhook_destroy(nullptr);
}

// The vector has no lock, so it suits only callbacks that run on the one firing thread.
struct SubLog {
  std::vector<std::string> seen;
};
void sub_a(const QZ_Event* e, void* u) {
  static_cast<SubLog*>(u)->seen.push_back("a" + std::to_string(e->vector_index));
}
void sub_b(const QZ_Event* e, void* u) {
  static_cast<SubLog*>(u)->seen.push_back("b" + std::to_string(e->vector_index));
}

TEST(WebhookDelivery, MasksPauseResumeAndSubscribersThroughAFakeTransport) {
  auto transport = std::make_shared<FakeTransport>();
  qz::webhook::Options o;
  o.transport = transport;
  Manager m(qz::webhook::create(o));
  ASSERT_TRUE(m);
  // The events carry the bits 1, 8 and 4. A mask of 0 accepts the known events but not 8, whereas
  // 15 contains bit 8; so the unknown event reaches only "wide".
  QZ_WebhookConfig del = hook("http://h/del", QZ_EVENT_DELETE);
  QZ_WebhookConfig all = hook("http://h/all", 0);
  QZ_WebhookConfig wide = hook("http://h/wide", 15);
  ASSERT_EQ(webhook_register(m.get(), "del", &del), 0);
  ASSERT_EQ(webhook_register(m.get(), "all", &all), 0);
  ASSERT_EQ(webhook_register(m.get(), "wide", &wide), 0);
  SubLog log;
  ASSERT_EQ(webhook_subscribe(m.get(), 0, sub_a, &log), 0);
  ASSERT_EQ(webhook_subscribe(m.get(), 8, sub_b, &log), 0);

  QZ_Event insert = ev(1, 1), unknown = ev(8, 2), remove = ev(4, 3);
  ASSERT_EQ(webhook_fire(m.get(), &insert), 0);   // all, wide; a
  ASSERT_EQ(webhook_fire(m.get(), &unknown), 0);  // wide; b
  ASSERT_EQ(webhook_pause(m.get(), "all"), 0);
  ASSERT_EQ(webhook_fire(m.get(), &remove), 0);  // del, wide; a
  ASSERT_EQ(webhook_resume(m.get(), "all"), 0);
  ASSERT_EQ(webhook_unsubscribe(m.get(), sub_a), 0);
  EXPECT_EQ(webhook_unsubscribe(m.get(), sub_a), -1);
  ASSERT_EQ(webhook_fire(m.get(), &remove), 0);  // del, all, wide
  // The four events produce 2 + 1 + 2 + 3 = 8 deliveries.
  wait_finished(m.get(), 8);

  // Two workers finish in no fixed order, so the comparison ignores it. A multiset also keeps
  // duplicates, which matter because "del" and "wide" each receive two deletes.
  std::multiset<std::string> got;
  for (const auto& r : transport->snapshot()) {
    // The prefix {"event":" is 10 characters long, so this takes the first six letters of the
    // event name; "unknown" shows up as "unknow".
    got.insert(r.url + " " + r.body.substr(10, 6));
    EXPECT_EQ(r.timeout_ms, 5000);
    EXPECT_TRUE(r.signature.empty());
  }
  std::multiset<std::string> want = {"http://h/all insert",  "http://h/wide insert",
                                     "http://h/wide unknow", "http://h/del delete",
                                     "http://h/wide delete", "http://h/del delete",
                                     "http://h/all delete",  "http://h/wide delete"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"a1", "b2", "a3"}));
  QZ_WebhookStats s = stats_of(m.get());
  EXPECT_EQ(s.events_fired, 4u);
  EXPECT_EQ(s.webhooks_delivered, 8u);
  EXPECT_EQ(s.webhooks_failed, 0u);
  // These are a1, b2 and a3. The last delete found no subscriber, as sub_a was gone and sub_b
  // takes only bit 8.
  EXPECT_EQ(s.callbacks_invoked, 3u);

  // A webhook registered inactive starts paused.
  QZ_WebhookConfig idle = hook("http://h/idle");
  idle.active = 0;
  ASSERT_EQ(webhook_register(m.get(), "idle", &idle), 0);
  ASSERT_EQ(webhook_unregister(m.get(), "all"), 0);
  ASSERT_EQ(webhook_unregister(m.get(), "wide"), 0);
  // Just "del" and "idle" are left. An insert is bit 1, outside the delete mask of 4, and "idle"
  // is paused, so the count stays at 8.
  ASSERT_EQ(webhook_fire(m.get(), &insert), 0);
  wait_finished(m.get(), 8);
  EXPECT_EQ(transport->snapshot().size(), 8u);
}

TEST(WebhookDelivery, SignatureIsHmacSha256OfTheBodyUnderTheSecret) {
  auto transport = std::make_shared<FakeTransport>();
  qz::webhook::Options o;
  o.transport = transport;
  Manager m(qz::webhook::create(o));
  // SHA-256 works on blocks of 64 bytes, and HMAC replaces a longer key with its hash. The 100
  // bytes here exercise that branch, the short key the other one.
  std::string long_key(100, 'k');  // longer than a block: hashed first
  QZ_WebhookConfig a = hook("http://h/a", 0, "s3cret-key");
  QZ_WebhookConfig b = hook("http://h/b", 0, long_key.c_str());
  // An empty secret counts as no secret: the request goes out with an empty signature.
  QZ_WebhookConfig c = hook("http://h/c", 0, "");
  a.timeout_ms = 250;
  ASSERT_EQ(webhook_register(m.get(), "a", &a), 0);
  ASSERT_EQ(webhook_register(m.get(), "b", &b), 0);
  ASSERT_EQ(webhook_register(m.get(), "c", &c), 0);
  QZ_Event e = ev(2, 17, "docs");
  ASSERT_EQ(webhook_fire(m.get(), &e), 0);
  wait_finished(m.get(), 3);
  std::map<std::string, qz::webhook::Request> by_url;
  // Arrival order is not fixed, so the requests are looked up by URL.
  for (const auto& r : transport->snapshot()) by_url[r.url] = r;
  ASSERT_EQ(by_url.size(), 3u);
  EXPECT_EQ(by_url["http://h/a"].body,
            R"({"event":"update","index":17,"timestamp":1700000000,"collection":"docs"})");
  // Values from an independent HMAC-SHA256 implementation.
  EXPECT_EQ(by_url["http://h/a"].signature,
            "89d42e5b8c875d5a7cbec4435bf179d552a54867f1b9f928ca7452c7b89f97df");
  EXPECT_EQ(by_url["http://h/b"].signature,
            "de16f96fe2ac7fd8736468ad1312738de4c3a67e22b87c23c08dbbef9f319f39");
  EXPECT_TRUE(by_url["http://h/c"].signature.empty());
  EXPECT_EQ(by_url["http://h/a"].timeout_ms, 250);
}

TEST(WebhookDelivery, StubPrintsTheLineAndCountsFailed) {
  Manager m(webhook_create());
  QZ_WebhookConfig c = hook("http://example.test/hook", 0, "never-printed", 1);
  ASSERT_EQ(webhook_register(m.get(), "w", &c), 0);
  QZ_Event e = ev(1, 3, "docs");
  testing::internal::CaptureStderr();
  ASSERT_EQ(webhook_fire(m.get(), &e), 0);
  wait_finished(m.get(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  // The size is that of the complete JSON body: with index 3 and collection "docs" it comes to 71
  // bytes. The stub sends nothing, so the delivery counts as failed.
  EXPECT_EQ(err, "[webhook] stub: would POST to http://example.test/hook (body=71 bytes)\n");
  EXPECT_EQ(err.find("never-printed"), std::string::npos);
  QZ_WebhookStats s = stats_of(m.get());
  EXPECT_EQ(s.webhooks_delivered, 0u);
  EXPECT_EQ(s.webhooks_failed, 1u);
  EXPECT_EQ(s.events_fired, 1u);
}

TEST(WebhookDelivery, RetrySchedulePausesDoubleWithACappedExponent) {
  struct Case {
    int max_retries;
    bool transport_ok;
    size_t posts;
    std::vector<uint64_t> pauses;
  };
  std::vector<uint64_t> capped;
  // Twenty attempts have 19 pauses between them: 1, 2, 4 and so on to 32,768, then 65,536 three
  // times, because the exponent stops at 16.
  for (int i = 0; i < 19; ++i) capped.push_back(uint64_t{1} << (i < 16 ? i : 16));
  // max_retries is the total number of posts, and zero or a negative value gives three. There is
  // no pause after the last attempt or after a success, so four failing posts pause for 1, 2 and
  // 4.
  Case cases[] = {{1, false, 1, {}},        {0, false, 3, {1, 2}}, {-4, false, 3, {1, 2}},
                  {4, false, 4, {1, 2, 4}}, {4, true, 1, {}},      {20, false, 20, capped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_retries);
    auto transport = std::make_shared<FakeTransport>(c.transport_ok);
    // The mutex and the vector are declared before the manager because on_pause refers to them
    // from a worker; they must still exist while the manager shuts down.
    std::mutex pm;
    std::vector<uint64_t> pauses;
    qz::webhook::Options o;
    o.transport = transport;
    // With a zero unit nothing really waits, yet on_pause still receives the computed length.
    o.pause_unit = std::chrono::milliseconds(0);
    o.on_pause = [&](uint64_t s) {
      std::lock_guard<std::mutex> lock(pm);
      pauses.push_back(s);
    };
    Manager m(qz::webhook::create(o));
    QZ_WebhookConfig h = hook("http://h", 0, nullptr, c.max_retries);
    ASSERT_EQ(webhook_register(m.get(), "w", &h), 0);
    QZ_Event e = ev(1, 0);
    ASSERT_EQ(webhook_fire(m.get(), &e), 0);
    wait_finished(m.get(), 1);
    EXPECT_EQ(transport->snapshot().size(), c.posts);
    std::lock_guard<std::mutex> lock(pm);
    EXPECT_EQ(pauses, c.pauses);
    QZ_WebhookStats s = stats_of(m.get());
    EXPECT_EQ(s.webhooks_delivered, c.transport_ok ? 1u : 0u);
    EXPECT_EQ(s.webhooks_failed, c.transport_ok ? 0u : 1u);
  }
}

// Holds every post until released, so the two workers sit on one item each while the queue fills.
class GateTransport : public qz::webhook::Transport {
 public:
  bool post(const qz::webhook::Request& r) override {
    std::unique_lock<std::mutex> lock(m_);
    // The key "index": with its quotes and colon is 8 characters long, so this lands on the first
    // digit. stoull then stops at the comma.
    size_t at = r.body.find("\"index\":") + 8;
    // A set folds the repeated attempts of one delivery into a single entry.
    seen.insert(std::stoull(r.body.substr(at)));
    ++waiting;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open; });
    // Failing even after the release sends each delivery through its retries, which is what
    // exposes it to the long pauses.
    return false;
  }
  // waiting counts arrivals and is never lowered, so this returns once n posts have come in, even
  // if some have left since.
  void wait_for_waiting(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return waiting >= n; });
  }
  // The gate stays open, so posts that arrive later pass without blocking.
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    open = true;
    cv_.notify_all();
  }
  std::set<uint64_t> seen_indexes() {
    std::lock_guard<std::mutex> lock(m_);
    return seen;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting = 0;
  bool open = false;
  std::set<uint64_t> seen;
};

TEST(WebhookDelivery, DestroyWithAFullQueueProcessesEveryQueuedItemAndCutsPauses) {
  auto gate = std::make_shared<GateTransport>();
  qz::webhook::Options o;
  o.transport = gate;  // pauses keep their real length: only the stop can end them
  QZ_WebhookManager* m = qz::webhook::create(o);
  ASSERT_NE(m, nullptr);
  QZ_WebhookConfig h = hook("http://h", 0, "k", 10);
  ASSERT_EQ(webhook_register(m, "w", &h), 0);
  for (uint64_t i = 0; i < 2; ++i) {
    QZ_Event e = ev(1, i);
    ASSERT_EQ(webhook_fire(m, &e), 0);
  }
  // Both workers must hold events 0 and 1 before the queue is filled. Otherwise the number of free
  // places, and so the set of dropped events, would depend on timing.
  gate->wait_for_waiting(2);
  for (uint64_t i = 2; i < 300; ++i) {
    QZ_Event e = ev(1, i);
    ASSERT_EQ(webhook_fire(m, &e), 0);  // beyond 256 queued, dropped
  }
  QZ_WebhookStats s = stats_of(m);
  // Dropped deliveries do not lower this number: it counts calls to webhook_fire.
  EXPECT_EQ(s.events_fired, 300u);
  // Has to precede the destroy, which waits for the workers; with the gate closed they would never
  // leave post.
  gate->release();
  webhook_destroy(m);
  std::set<uint64_t> want;
  // Two events held by workers and 256 queued give 0 to 257; the 42 from 258 to 299 were dropped.
  // Without the stop, ten attempts would pause for 1 + 2 + ... + 256 = 511 units per event.
  for (uint64_t i = 0; i < 258; ++i) want.insert(i);
  EXPECT_EQ(gate->seen_indexes(), want);
}

TEST(WebhookDelivery, StubDestroyWithManyRetriesPrintsEachQueuedDelivery) {
  QZ_WebhookManager* m = webhook_create();
  QZ_WebhookConfig h = hook("http://h/s", 0, nullptr, 10);
  ASSERT_EQ(webhook_register(m, "w", &h), 0);
  testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < 20; ++i) {
    QZ_Event e = ev(1, i);
    ASSERT_EQ(webhook_fire(m, &e), 0);
  }
  // The destroy works through the queue, so the output is complete only after it. All 20 events
  // fit in the queue.
  webhook_destroy(m);
  std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0;
       (at = err.find("[webhook] stub: would POST to http://h/s (body=", at)) != std::string::npos;
       ++at)
    ++lines;
  // The stub prints once per delivery and not once per attempt; ten attempts each would otherwise
  // give up to 200 lines.
  EXPECT_EQ(lines, 20u);
}

}  // namespace

}  // namespace webhook_test
