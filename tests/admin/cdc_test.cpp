// Change capture: ring numbering and catch-up across ring sizes, both cursor kinds, pending counts,
// subscriber masks and slots, the log record bytes, the log-open failure line, and a callback that
// publishes and polls from inside itself while its slot is overwritten.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "quazimbrel.h"

namespace cdc_test {

namespace {

struct StreamDeleter {
  void operator()(QZ_CDCStream* s) const { cdc_destroy(s); }
};
using Stream = std::unique_ptr<QZ_CDCStream, StreamDeleter>;

// The log argument also switches persistence on, so a test cannot set a path and forget the flag.
// The result may be null when creation fails.
Stream make(uint64_t ring, int include_vectors = 1, const char* log = nullptr) {
  QZ_CDCConfig c;
  cdc_config_init(&c);
  c.ring_buffer_size = ring;
  c.include_vector_data = include_vectors;
  c.persist_to_file = log != nullptr;
  c.log_path = log;
  return Stream(cdc_create(&c));
}

// Keeps the caller's pointers without copying, so the vector and text must live until the publish
// returns. The timestamp follows from the index: index 42 gives 1042.
QZ_CDCEvent event(QZ_CDCEventType type, uint64_t index, const float* v = nullptr, uint64_t dim = 0,
                  const char* meta = nullptr) {
  QZ_CDCEvent e{};
  e.sequence_number = 999;  // ignored by publish
  e.type = type;
  e.vector_index = index;
  e.timestamp = 1000 + index;
  e.vector_data = v;
  e.dimension = dim;
  e.metadata_json = meta;
  return e;
}

// On a new stream the events get the numbers 1 to n. It returns void because ASSERT needs that,
// and a failure leaves this helper only, not the calling test.
void publish_n(QZ_CDCStream* s, int n) {
  for (int i = 0; i < n; ++i) {
    QZ_CDCEvent e = event(QZ_CDC_INSERT, static_cast<uint64_t>(i));
    ASSERT_EQ(cdc_publish(s, &e), 0);
  }
}

// Makes a single poll rather than a loop, so it returns at most `room` numbers and moves the
// caller's cursor. An error return of -1 gives an empty list, just like having no events.
std::vector<uint64_t> poll_all(QZ_CDCStream* s, QZ_CDCCursor* c, size_t room) {
  std::vector<QZ_CDCEvent> out(room);
  int n = cdc_poll(s, c, out.data(), room);
  std::vector<uint64_t> seqs;
  for (int i = 0; i < n; ++i) seqs.push_back(out[static_cast<size_t>(i)].sequence_number);
  return seqs;
}

TEST(CdcRing, CatchUpAndPendingAcrossRingSizes) {
  // first_kept is published - ring + 1, but at least 1: ring 16 with 40 published keeps 25 to 40,
  // while ring 7 with 3 published has lost nothing and keeps 1 to 3.
  struct Case {
    uint64_t ring;
    int published;
    uint64_t first_kept;
  } cases[] = {{1, 3, 3}, {4, 6, 3}, {4, 10, 7}, {4, 4, 1}, {7, 3, 1}, {16, 40, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE("ring " + std::to_string(c.ring) + " published " + std::to_string(c.published));
    Stream s = make(c.ring);
    ASSERT_TRUE(s);
    publish_n(s.get(), c.published);
    QZ_CDCCursor from1 = cdc_cursor_from_sequence(1);
    // Asked before the poll, while the cursor still points at number 1. The count must leave out
    // overwritten events: ring 4 with 6 published gives 6 + 1 - 3 = 4, not 6.
    EXPECT_EQ(cdc_pending_count(s.get(), &from1), c.published + 1 - c.first_kept);
    std::vector<uint64_t> got = poll_all(s.get(), &from1, 100);
    ASSERT_EQ(got.size(), c.published + 1 - c.first_kept);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.first_kept + i);
    // After a full read the cursor stands one past the newest event, so the next publish is the
    // next thing it sees.
    EXPECT_EQ(from1.sequence_number, static_cast<uint64_t>(c.published) + 1);
    EXPECT_EQ(cdc_pending_count(s.get(), &from1), 0u);
  }
}

TEST(CdcRing, PollMovesAStaleCursorAndPagesThroughWithSmallRoom) {
  Stream s = make(4);
  // Six events in four slots leave 3 to 6. The cursor at 1 is therefore stale, and the first page
  // starts at 3 instead of failing.
  publish_n(s.get(), 6);
  QZ_CDCCursor c = cdc_cursor_from_sequence(1);
  EXPECT_EQ(poll_all(s.get(), &c, 3), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(c.sequence_number, 6u);
  EXPECT_EQ(cdc_pending_count(s.get(), &c), 1u);
  EXPECT_EQ(poll_all(s.get(), &c, 3), (std::vector<uint64_t>{6}));
  EXPECT_EQ(c.sequence_number, 7u);
  // At newest + 1 nothing comes and the cursor stays.
  EXPECT_TRUE(poll_all(s.get(), &c, 3).empty());
  EXPECT_EQ(c.sequence_number, 7u);
  // A zero cursor is moved to the oldest kept event even when nothing is returned after it.
  QZ_CDCCursor zero = cdc_cursor_from_sequence(0);
  // Counting leaves out what the ring no longer holds, so number 0 gives the same four events as
  // number 1 would.
  EXPECT_EQ(cdc_pending_count(s.get(), &zero), 4u);
  EXPECT_EQ(poll_all(s.get(), &zero, 1), (std::vector<uint64_t>{3}));
}

TEST(CdcRing, LiveCursorSeesOnlyLaterEventsAndPolledFieldsAreCopies) {
  Stream s = make(8);
  QZ_CDCCursor empty_start = cdc_get_cursor(s.get());
  // Numbering starts at 1, so a live cursor on an unused stream already waits for the first event.
  EXPECT_EQ(empty_start.sequence_number, 1u);
  EXPECT_TRUE(poll_all(s.get(), &empty_start, 4).empty());  // nothing ever published
  publish_n(s.get(), 3);
  // Taken after three publishes, so it points at 4 and skips the events still held in the ring.
  QZ_CDCCursor live = cdc_get_cursor(s.get());
  EXPECT_EQ(live.sequence_number, 4u);
  EXPECT_EQ(cdc_pending_count(s.get(), &live), 0u);
  EXPECT_TRUE(poll_all(s.get(), &live, 4).empty());

  float v[3] = {1.5f, -2.0f, 3.25f};
  std::string meta = "{\"k\":1}";
  QZ_CDCEvent e = event(QZ_CDC_UPDATE, 42, v, 3, meta.c_str());
  ASSERT_EQ(cdc_publish(s.get(), &e), 0);
  // Changing the source buffers after the publish proves the copy: a stream that kept the pointers
  // would now return 0 and an X in the text.
  v[0] = 0;
  meta[2] = 'X';
  QZ_CDCEvent out[2];
  ASSERT_EQ(cdc_poll(s.get(), &live, out, 2), 1);
  EXPECT_EQ(out[0].sequence_number, 4u);
  EXPECT_EQ(out[0].type, QZ_CDC_UPDATE);
  EXPECT_EQ(out[0].vector_index, 42u);
  EXPECT_EQ(out[0].timestamp, 1042u);
  ASSERT_NE(out[0].vector_data, nullptr);
  EXPECT_EQ(out[0].dimension, 3u);
  EXPECT_EQ(out[0].vector_data[0], 1.5f);
  EXPECT_EQ(out[0].vector_data[2], 3.25f);
  EXPECT_STREQ(out[0].metadata_json, "{\"k\":1}");
}

TEST(CdcRing, WithoutVectorDataPolledEventsCarryNoVector) {
  Stream s = make(4, 0);
  float v[2] = {1, 2};
  QZ_CDCEvent e = event(QZ_CDC_INSERT, 1, v, 2);
  ASSERT_EQ(cdc_publish(s.get(), &e), 0);
  QZ_CDCCursor c = cdc_cursor_from_sequence(1);
  QZ_CDCEvent out[1];
  ASSERT_EQ(cdc_poll(s.get(), &c, out, 1), 1);
  EXPECT_EQ(out[0].vector_data, nullptr);
  // The dimension survives although the vector is dropped, so a reader has to test vector_data and
  // not rely on a dimension above zero.
  EXPECT_EQ(out[0].dimension, 2u);
  EXPECT_EQ(out[0].metadata_json, nullptr);
}

TEST(CdcRing, ArgumentErrors) {
  Stream s = make(4);
  QZ_CDCEvent e = event(QZ_CDC_INSERT, 0);
  QZ_CDCCursor c = cdc_cursor_from_sequence(1);
  QZ_CDCEvent out[1];
  EXPECT_EQ(cdc_publish(nullptr, &e), -1);
  EXPECT_EQ(cdc_publish(s.get(), nullptr), -1);
  // Room for zero events is an error, not an empty result.
  EXPECT_EQ(cdc_poll(s.get(), &c, out, 0), -1);
  EXPECT_EQ(cdc_poll(s.get(), nullptr, out, 1), -1);
  EXPECT_EQ(cdc_poll(s.get(), &c, nullptr, 1), -1);
  // Number 0 marks the failure, as real numbering starts at 1.
  EXPECT_EQ(cdc_get_cursor(nullptr).sequence_number, 0u);
  EXPECT_EQ(cdc_pending_count(nullptr, &c), 0u);
  // A null configuration gives the defaults.
  Stream d(cdc_create(nullptr));
  ASSERT_TRUE(d);
  publish_n(d.get(), 3);
  // The failed polls above left this cursor at 1, so all three new events are pending.
  EXPECT_EQ(cdc_pending_count(d.get(), &c), 3u);
  cdc_destroy(nullptr);
}

// One list shared by several subscribers, so the order of calls between them can be checked as
// well as which calls were made.
struct Calls {
  std::vector<std::pair<int, uint64_t>> seen;  // (tag, sequence)
};
struct Tagged {
  Calls* calls;
  int tag;
};
void record_call(const QZ_CDCEvent* e, void* user) {
  auto* t = static_cast<Tagged*>(user);
  t->calls->seen.push_back({t->tag, e->sequence_number});
}

TEST(CdcSubscribers, MasksSlotOrderAndSlotLimit) {
  Stream s = make(4);
  Calls calls;
  // The tags equal the slot ids the three subscriptions get, so the expected list below can be
  // read as (slot, sequence).
  Tagged del{&calls, 0}, all{&calls, 1}, snap{&calls, 2};
  EXPECT_EQ(cdc_subscribe(s.get(), QZ_CDC_DELETE, record_call, &del), 0);
  EXPECT_EQ(cdc_subscribe(s.get(), 0, record_call, &all), 1);
  // Event types are separate bits, so a mask can join several of them with OR.
  EXPECT_EQ(cdc_subscribe(s.get(), QZ_CDC_SNAPSHOT | QZ_CDC_DELETE, record_call, &snap), 2);
  QZ_CDCEvent ins = event(QZ_CDC_INSERT, 0), rm = event(QZ_CDC_DELETE, 0),
              sn = event(QZ_CDC_SNAPSHOT, 0);
  ASSERT_EQ(cdc_publish(s.get(), &ins), 0);
  ASSERT_EQ(cdc_publish(s.get(), &rm), 0);
  ASSERT_EQ(cdc_publish(s.get(), &sn), 0);
  // Insert 1 reaches only the subscriber to everything. Delete 2 reaches all three, in slot order.
  // Snapshot 3 skips the delete-only slot 0.
  std::vector<std::pair<int, uint64_t>> want = {{1, 1}, {0, 2}, {1, 2}, {2, 2}, {1, 3}, {2, 3}};
  EXPECT_EQ(calls.seen, want);

  // Fill the rest, then a 33rd fails; freeing a slot lets the next one reuse it.
  for (int i = 3; i < 32; ++i) EXPECT_EQ(cdc_subscribe(s.get(), 0, record_call, &all), i);
  EXPECT_EQ(cdc_subscribe(s.get(), 0, record_call, &all), -1);
  EXPECT_EQ(cdc_unsubscribe(s.get(), 1), 0);
  // Freeing a slot twice fails the second time, so an id is good for one unsubscribe.
  EXPECT_EQ(cdc_unsubscribe(s.get(), 1), -1);
  // Ids run from 0 to 31, which makes 32 the first one past the table.
  EXPECT_EQ(cdc_unsubscribe(s.get(), 32), -1);
  EXPECT_EQ(cdc_unsubscribe(s.get(), -1), -1);
  // Slot 1 is the only free one, so the new subscription must get that id again.
  EXPECT_EQ(cdc_subscribe(s.get(), 0, record_call, &all), 1);
  EXPECT_EQ(cdc_subscribe(s.get(), 0, nullptr, &all), -1);
  EXPECT_EQ(cdc_subscribe(nullptr, 0, record_call, &all), -1);
}

// Publishes and polls from inside its own callback on a ring of one slot, so the nested publish
// overwrites the slot of the event the callback is still reading.
struct Reentrant {
  QZ_CDCStream* stream;
  int depth = 0;
  std::vector<std::string> metadata_seen;
  std::vector<uint64_t> polled;
};
// Saves what it was handed before publishing, then compares the event with the saved values at the
// end. Missing text is saved as an empty string and a missing vector as -1.
void reentrant_call(const QZ_CDCEvent* e, void* user) {
  auto* r = static_cast<Reentrant*>(user);
  std::string before = e->metadata_json ? e->metadata_json : "";
  float first = e->vector_data ? e->vector_data[0] : -1.0f;
  // The depth goes up on each call and never comes down. Calls that find 0 or 1 publish again and
  // the third finds 2 and stops, so one outer publish makes three events.
  if (r->depth++ < 2) {
    float v[4] = {9, 9, 9, 9};
    QZ_CDCEvent next = event(QZ_CDC_UPDATE, 7, v, 4, "nested event with a longer text");
    EXPECT_EQ(cdc_publish(r->stream, &next), 0);
    QZ_CDCCursor c = cdc_cursor_from_sequence(1);
    QZ_CDCEvent out[2];
    int n = cdc_poll(r->stream, &c, out, 2);
    for (int i = 0; i < n; ++i) r->polled.push_back(out[i].sequence_number);
  }
  // What the callback was handed is unchanged by the nested publish.
  EXPECT_EQ(std::string(e->metadata_json ? e->metadata_json : ""), before);
  EXPECT_EQ(e->vector_data ? e->vector_data[0] : -1.0f, first);
  // Runs after the nested calls have returned, so the innermost call is stored first and the
  // outermost last.
  r->metadata_seen.push_back(before);
}

TEST(CdcSubscribers, CallbackPublishesAndPollsWithARingOfOne) {
  Stream s = make(1);
  Reentrant r{s.get()};
  ASSERT_EQ(cdc_subscribe(s.get(), 0, reentrant_call, &r), 0);
  float v[2] = {1, 2};
  QZ_CDCEvent e = event(QZ_CDC_INSERT, 1, v, 2, "m");
  // Event 1 publishes 2 from its callback, which publishes 3 from its own. The calls then unwind,
  // and the texts are stored in the order 3, 2, 1, which puts "m" at index 2.
  ASSERT_EQ(cdc_publish(s.get(), &e), 0);
  // Both nested publishes finish before either poll runs, so each sees only the newest.
  EXPECT_EQ(r.polled, (std::vector<uint64_t>{3, 3}));
  ASSERT_EQ(r.metadata_seen.size(), 3u);
  EXPECT_EQ(r.metadata_seen[2], "m");
  QZ_CDCCursor c = cdc_get_cursor(s.get());
  EXPECT_EQ(c.sequence_number, 4u);
}

// ---- The log ----

void le32(std::string& s, uint32_t v) {
  // Shifting puts the lowest byte first on any host: the value 1 becomes 01 00 00 00.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void le64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// Copies the bit pattern; a cast to an integer would turn 0.5 into 0.
void lef(std::string& s, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  le32(s, b);
}

TEST(CdcLog, RecordBytesOfAnInsertWithVectorAndADeleteWithout) {
  qz_test::TempDir dir("cdc_log");
  std::string path = dir.file("changes.log");
  {
    // The inner block destroys the stream, and so finishes with the log, before the test reads the
    // file.
    Stream s = make(4, 1, path.c_str());
    float v[2] = {0.5f, -1.0f};
    QZ_CDCEvent ins = event(QZ_CDC_INSERT, 3, v, 2, "{\"a\":\"b\"}");
    QZ_CDCEvent del = event(QZ_CDC_DELETE, 3, nullptr, 2);  // no vector: written as dimension 0
    ASSERT_EQ(cdc_publish(s.get(), &ins), 0);
    ASSERT_EQ(cdc_publish(s.get(), &del), 0);
  }
  std::string want;
  // Order of a record: sequence (8 bytes), type (4), index (8), timestamp (8), dimension (8), the
  // floats, text length (4), then the text. This one takes 36 + 8 + 4 + 9 = 57 bytes.
  le64(want, 1);
  le32(want, 1);
  le64(want, 3);
  le64(want, 1003);
  le64(want, 2);
  lef(want, 0.5f);
  lef(want, -1.0f);
  // The length counts the nine characters of the text and no closing zero.
  le32(want, 9);
  want += "{\"a\":\"b\"}";
  le64(want, 2);
  le32(want, 4);
  le64(want, 3);
  le64(want, 1003);
  // The event says dimension 2 but has no vector. Writing 2 here would announce floats that do not
  // follow.
  le64(want, 0);
  le32(want, 0);
  EXPECT_EQ(qz_test::read_file(path), want);

  // Reopening appends; without vector data the dimension is written but no floats.
  {
    // A new stream on the same path starts numbering at 1 again, so sequence numbers can repeat
    // within one log.
    Stream s = make(4, 0, path.c_str());
    float v[2] = {0.5f, -1.0f};
    QZ_CDCEvent ins = event(QZ_CDC_SNAPSHOT, 5, v, 2);
    ASSERT_EQ(cdc_publish(s.get(), &ins), 0);
  }
  le64(want, 1);
  le32(want, 8);
  le64(want, 5);
  le64(want, 1005);
  // Here the 2 is kept although no floats follow, unlike the delete above. Whoever parses a log
  // has to know whether its stream was writing vectors.
  le64(want, 2);
  le32(want, 0);
  EXPECT_EQ(qz_test::read_file(path), want);
}

TEST(CdcLog, StopsAfterTheRecordThatCrossesTheLimit) {
  qz_test::TempDir dir("cdc_limit");
  std::string path = dir.file("changes.log");
  QZ_CDCConfig c;
  cdc_config_init(&c);
  c.persist_to_file = 1;
  c.log_path = path.c_str();
  c.max_log_size_mb = 1;
  Stream s(cdc_create(&c));
  ASSERT_TRUE(s);
  // The fixed part of a record without text is 36 + 4 = 40 bytes, added to 100,000 floats of 4
  // bytes.
  std::vector<float> v(100000, 1.0f);  // 400,040 bytes a record
  QZ_CDCEvent e = event(QZ_CDC_INSERT, 0, v.data(), v.size());
  // Two records make 800,080 bytes, still under the limit. The third is written whole and reaches
  // 1,200,120, and the last two are left out of the log while their publishes still return 0.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cdc_publish(s.get(), &e), 0);
  // Destroys the stream before the size is read, so no record is still waiting to be written.
  s.reset();
  EXPECT_EQ(qz_test::read_file(path).size(), 3u * 400040u);
}

TEST(CdcLog, UnopenableLogPrintsTheLineAndTurnsPersistenceOff) {
  qz_test::TempDir dir("cdc_fail");
  // The parent directories do not exist, so opening fails with ENOENT, the error whose text is
  // expected below.
  std::string path = dir.file("missing/dir/changes.log");
  testing::internal::CaptureStderr();
  Stream s = make(4, 1, path.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // A log that cannot be opened does not stop the stream from being created; publishing and
  // pending counts go on working in memory.
  ASSERT_TRUE(s);
  EXPECT_EQ(err,
            "cdc_create: failed to open log file '" + path + "': " + std::strerror(ENOENT) + "\n");
  publish_n(s.get(), 2);
  QZ_CDCCursor c = cdc_cursor_from_sequence(1);
  EXPECT_EQ(cdc_pending_count(s.get(), &c), 2u);
}

}  // namespace

}  // namespace cdc_test
