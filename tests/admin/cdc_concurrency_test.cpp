// Change capture shared between threads: publishers against pollers, subscribers that publish
// from their callbacks, and subscribe/unsubscribe racing publishes. Numbers must stay unique and
// gap-free, polls ordered, and callbacks must read whole copies.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quazimbrel.h"

namespace cdc_concurrency_test {

namespace {

struct StreamDeleter {
  void operator()(QZ_CDCStream* s) const { cdc_destroy(s); }
};

// Atomic, since four threads publish to the stream that this one object is subscribed to.
struct Checked {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> bad{0};
};
void check_copy(const QZ_CDCEvent* e, void* user) {
  // Rows stay below 8000, which a float holds exactly, so comparing components with == is sound.
  auto* c = static_cast<Checked*>(user);
  // Every publisher writes vector components equal to the row number and the row as metadata.
  bool ok = e->vector_data && e->dimension == 8 && e->metadata_json;
  // The pointers are followed only once they are known to be set; an event lacking either one
  // counts as bad.
  if (ok) {
    for (uint64_t j = 0; j < 8; ++j)
      if (e->vector_data[j] != static_cast<float>(e->vector_index)) ok = false;
    if (std::to_string(e->vector_index) != e->metadata_json) ok = false;
  }
  if (!ok) c->bad.fetch_add(1);
  c->calls.fetch_add(1);
}

TEST(CdcConcurrency, PublishersPollersAndSubscribers) {
  QZ_CDCConfig cfg;
  cdc_config_init(&cfg);
  // Eight slots for 8000 events: slots are overwritten all the time, so the pollers keep falling
  // behind and must catch up.
  cfg.ring_buffer_size = 8;
  std::unique_ptr<QZ_CDCStream, StreamDeleter> s(cdc_create(&cfg));
  ASSERT_TRUE(s);
  Checked checked;
  // Mask 0 takes every event type. Subscribing before any thread starts is what makes the exact
  // call count below valid.
  ASSERT_EQ(cdc_subscribe(s.get(), 0, check_copy, &checked), 0);

  constexpr int kPublishers = 4, kEach = 2000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> poll_bad{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each event its own row: publisher 2 at i = 5 writes row 4005.
        uint64_t row = static_cast<uint64_t>(p * kEach + i);
        std::vector<float> v(8, static_cast<float>(row));
        std::string meta = std::to_string(row);
        QZ_CDCEvent e{};
        e.type = QZ_CDC_INSERT;
        e.vector_index = row;
        e.vector_data = v.data();
        e.dimension = 8;
        e.metadata_json = meta.c_str();
        // The vector and the text die with this loop pass, so the stream has to copy them before
        // the call returns. A failed ASSERT leaves only this lambda; the thread can still be
        // joined.
        ASSERT_EQ(cdc_publish(s.get(), &e), 0);
      }
    });
  }
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&] {
      QZ_CDCCursor c = cdc_cursor_from_sequence(1);
      QZ_CDCEvent out[4];
      while (!done.load()) {
        // Starts at the cursor's position, so the first event of a batch is checked against the
        // previous poll and the others against their neighbour.
        uint64_t before = c.sequence_number;
        int n = cdc_poll(s.get(), &c, out, 4);
        for (int i = 0; i < n; ++i) {
          // Sequence numbers only grow; fields are read while other threads publish, under the
          // documented lifetime only the numbers are compared here.
          if (out[i].sequence_number < before) poll_bad.fetch_add(1);
          before = out[i].sequence_number;
        }
        (void)cdc_pending_count(s.get(), &c);
      }
    });
  }
  // Keeps changing the subscriber table during publishes. Only inserts are published, so the
  // DELETE mask means that spare is not called.
  threads.emplace_back([&] {
    static Checked spare;
    while (!done.load()) {
      int id = cdc_subscribe(s.get(), QZ_CDC_DELETE, check_copy, &spare);
      if (id >= 0) cdc_unsubscribe(s.get(), id);
    }
  });
  // Publishers are joined first because the other threads loop until done is set; joining those
  // first would hang.
  for (int p = 0; p < kPublishers; ++p) threads[static_cast<size_t>(p)].join();
  done.store(true);
  for (size_t t = kPublishers; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(checked.calls.load(), static_cast<uint64_t>(kPublishers * kEach));
  EXPECT_EQ(checked.bad.load(), 0u);
  EXPECT_EQ(poll_bad.load(), 0u);
  // The cursor names the next number to be given out: 8000 events leave it at 8001, with no number
  // lost or used twice.
  EXPECT_EQ(cdc_get_cursor(s.get()).sequence_number,
            static_cast<uint64_t>(kPublishers * kEach) + 1);
  QZ_CDCCursor c = cdc_cursor_from_sequence(1);
  QZ_CDCEvent out[16];
  // Only the last eight events are still in the ring, numbers 7993 to 8000, although there is room
  // for 16.
  ASSERT_EQ(cdc_poll(s.get(), &c, out, 16), 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(out[i].sequence_number, static_cast<uint64_t>(kPublishers * kEach - 7 + i));
}

struct Chain {
  QZ_CDCStream* stream;
  std::atomic<uint64_t> nested{0};
};
void chain_call(const QZ_CDCEvent* e, void* user) {
  auto* c = static_cast<Chain*>(user);
  // The nested UPDATE comes back to this same callback, as the subscription takes all types.
  // Without this return it would publish without end.
  if (e->type != QZ_CDC_INSERT) return;
  QZ_CDCEvent up{};
  up.type = QZ_CDC_UPDATE;
  up.vector_index = e->vector_index;
  if (cdc_publish(c->stream, &up) == 0) c->nested.fetch_add(1);
  // Polling from inside a callback would hang if the stream held a plain lock across callbacks
  // that polling needs too.
  QZ_CDCCursor cur = cdc_cursor_from_sequence(1);
  QZ_CDCEvent out[2];
  (void)cdc_poll(c->stream, &cur, out, 2);
}

TEST(CdcConcurrency, CallbacksPublishFromManyThreadsOnARingOfOne) {
  QZ_CDCConfig cfg;
  cdc_config_init(&cfg);
  cfg.ring_buffer_size = 1;
  std::unique_ptr<QZ_CDCStream, StreamDeleter> s(cdc_create(&cfg));
  Chain chain{s.get()};
  ASSERT_EQ(cdc_subscribe(s.get(), 0, chain_call, &chain), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        QZ_CDCEvent e{};
        e.type = QZ_CDC_INSERT;
        ASSERT_EQ(cdc_publish(s.get(), &e), 0);
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 500 inserts give 2000 nested updates, so 4000 events in all and 4001 as the
  // next number.
  EXPECT_EQ(chain.nested.load(), 2000u);
  EXPECT_EQ(cdc_get_cursor(s.get()).sequence_number, 4001u);
}

}  // namespace

}  // namespace cdc_concurrency_test
