// Stream ingestion: synthetic vectors bit-exact to the documented formula, offsets after seeks,
// handler and extractor failures, batch size 0, commit with and without auto-commit, the state
// machine, a sub-second pause between batches that really waits, a fake source feeding given
// messages, the error state, and the default extractor.
#include "admin/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quazimbrel.h"

namespace stream_test {

namespace {

// Checks what a stream consumer stores, counts and reports, one batch at a time. Most tests build
// a database and a consumer, then use a start, a wait for the received counter to rise and a stop,
// so that results are read while no batch is running. The pause after a batch is far longer than a
// test, which makes the counts exact. Messages come from the built-in synthetic source or from a
// table-driven one handed to the consumer.
struct DbCloser {
  void operator()(QZ_Database* d) const { db_close(d); }
};
using Db = std::unique_ptr<QZ_Database, DbCloser>;
// The tests declare the database before the consumer, so reverse destruction order ends the
// consumer while its database is still open.
struct ConsumerDeleter {
  void operator()(QZ_StreamConsumer* c) const { stream_destroy(c); }
};
using Consumer = std::unique_ptr<QZ_StreamConsumer, ConsumerDeleter>;

Db memory_db(size_t dim) { return Db(db_open(nullptr, dim, QZ_INDEX_TYPE_FLAT)); }

QZ_StreamConfig config(uint64_t batch, int auto_commit = 1, uint32_t timeout_ms = 600000) {
  QZ_StreamConfig c;
  stream_config_init(&c);
  c.batch_size = batch;
  c.auto_commit = auto_commit;
  c.batch_timeout_ms = timeout_ms;  // long: the next batch waits until a stop or resume
  return c;
}

QZ_StreamStats stats_of(QZ_StreamConsumer* c) {
  // Zeroed first, so a failed call gives the caller zeros instead of indeterminate values. EXPECT
  // is used because ASSERT cannot return from a function with a result.
  QZ_StreamStats s{};
  EXPECT_EQ(stream_get_stats(c, &s), 0);
  return s;
}

// Hang guard only: waits until `pred` holds.
template <class P>
void wait_until(P pred) {
  // Gives up after 60000 sleeps of 1 ms, about a minute or somewhat more, which is well below the
  // ten-minute default batch pause. The predicate is evaluated once more afterwards, so it must
  // tolerate repeated calls.
  for (int i = 0; i < 60000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(pred());
}

// Starts the consumer, lets exactly one batch run (the pause after it outlasts the test), stops.
void one_batch(QZ_StreamConsumer* c) {
  // The counters carry on across restarts, so the wait compares with the value before this start.
  // A batch that receives no message would never end the wait.
  uint64_t before = stats_of(c).messages_received;
  ASSERT_EQ(stream_start(c), 0);
  wait_until([&] { return stats_of(c).messages_received > before; });
  ASSERT_EQ(stream_stop(c), 0);
}

// Recomputes the synthetic formula separately, so the source is not compared with itself. Offset
// 1, component 0: 1315423911 % 1000 = 911, giving 0.911 - 0.5 = 0.411. The unsigned cast makes
// negative offsets wrap modulo 2^64, and results run from -0.5 to about 0.499.
float independent_component(int64_t off, uint64_t j) {
  uint64_t a = static_cast<uint64_t>(off) * 1315423911u;
  uint64_t b = a ^ (j * 0x9E3779B1u);
  float f = static_cast<float>(static_cast<int>(b % 1000));
  return f * 0.001f - 0.5f;
}

// Comparing bit patterns is stricter than float equality, which treats 0.0 and -0.0 as the same.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(StreamIngest, SyntheticVectorsAreBitExact) {
  EXPECT_EQ(qz::stream::synthetic_component(0, 0), -0.5f);
  EXPECT_EQ(qz::stream::synthetic_component(0, 1), 0.26100004f);
  EXPECT_EQ(qz::stream::synthetic_component(1, 0), 0.41100007f);

  const size_t dim = 5;
  Db db = memory_db(dim);
  QZ_StreamConfig cfg = config(4);
  Consumer c(stream_create(db.get(), &cfg));
  ASSERT_TRUE(c);
  one_batch(c.get());  // offsets 0..3
  ASSERT_EQ(stream_seek_end(c.get()), 0);
  one_batch(c.get());  // offsets -1..2
  ASSERT_EQ(stream_seek(c.get(), INT64_MAX - 1), 0);
  one_batch(c.get());  // offsets wrap past the largest
  ASSERT_EQ(database_count(db.get()), 12u);
  // Rows follow insertion order, four per batch: row 4 is offset -1, where the seek to the end
  // starts reading, and row 10 is the first offset after the wrap.
  std::vector<int64_t> offsets = {
      0, 1, 2, 3, -1, 0, 1, 2, INT64_MAX - 1, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (size_t row = 0; row < offsets.size(); ++row) {
    const float* v = database_get_vector(db.get(), row);
    ASSERT_NE(v, nullptr);
    for (size_t j = 0; j < dim; ++j)
      EXPECT_EQ(bits(v[j]), bits(independent_component(offsets[row], j)))
          << "row " << row << " j " << j;
  }
  QZ_StreamStats s = stats_of(c.get());
  EXPECT_EQ(s.messages_received, 12u);
  EXPECT_EQ(s.messages_processed, 12u);
  EXPECT_EQ(s.vectors_ingested, 12u);
  EXPECT_EQ(s.bytes_received, 12u * dim * 4);
  // The reported offset is the next one to read, one past the last stored offset, INT64_MIN + 1.
  EXPECT_EQ(s.current_offset, INT64_MIN + 2);
  EXPECT_EQ(s.avg_batch_time_ms, 0.0);
  EXPECT_EQ(s.lag, 0);
}

// Shared between the handler and the test without a lock. The test touches it only while the
// consumer is stopped.
struct Seen {
  std::vector<int64_t> offsets;
  int result = 0;
};
// Records the offset before returning the verdict, so refused messages are listed too.
int recording_handler(const QZ_StreamMessage* m, void* u) {
  auto* s = static_cast<Seen*>(u);
  s->offsets.push_back(m->offset);
  EXPECT_EQ(m->key, nullptr);
  EXPECT_EQ(m->partition, 0);
  EXPECT_GT(m->timestamp, 1600000000);
  return s->result;
}
// Leaves its outputs untouched; the -1 alone must make the message count as failed.
int failing_extractor(const QZ_StreamMessage*, float*, uint64_t, char***, char***, size_t*, void*) {
  return -1;
}

TEST(StreamIngest, HandlerAndExtractorFailuresAndSeeks) {
  Db db = memory_db(2);
  QZ_StreamConfig cfg = config(3);
  Consumer c(stream_create(db.get(), &cfg));
  Seen seen;
  ASSERT_EQ(stream_set_handler(c.get(), recording_handler, &seen), 0);
  ASSERT_EQ(stream_seek(c.get(), 10), 0);
  one_batch(c.get());
  EXPECT_EQ(seen.offsets, (std::vector<int64_t>{10, 11, 12}));

  seen.result = 1;  // the handler refuses: nothing reaches the database
  // Refused messages still count as received and still move the offset on, so this batch covers 13
  // to 15.
  one_batch(c.get());
  QZ_StreamStats s = stats_of(c.get());
  EXPECT_EQ(s.messages_failed, 3u);
  EXPECT_EQ(database_count(db.get()), 3u);

  seen.result = 0;
  ASSERT_EQ(stream_set_extractor(c.get(), failing_extractor, nullptr), 0);
  one_batch(c.get());
  EXPECT_EQ(stats_of(c.get()).messages_failed, 6u);
  ASSERT_EQ(stream_set_extractor(c.get(), nullptr, nullptr), 0);  // the default again
  ASSERT_EQ(stream_set_handler(c.get(), nullptr, nullptr), 0);
  ASSERT_EQ(stream_seek_beginning(c.get()), 0);
  one_batch(c.get());
  s = stats_of(c.get());
  // Four batches of 3 make 12 received. Only the first and last got past both handler and
  // extractor, hence 6 processed and 6 failed.
  EXPECT_EQ(s.messages_processed, 6u);
  EXPECT_EQ(s.messages_received, 12u);
  EXPECT_EQ(s.current_offset, 3);
  EXPECT_EQ(database_count(db.get()), 6u);
  EXPECT_EQ(seen.offsets.size(), 9u);  // the handler was not called once removed

  ASSERT_EQ(stream_reset_stats(c.get()), 0);
  s = stats_of(c.get());
  EXPECT_EQ(s.messages_received, 0u);
  // Resetting the statistics also clears the reported offset, which was 3.
  EXPECT_EQ(s.current_offset, 0);
}

TEST(StreamIngest, BatchSizeZeroAndCommitModes) {
  // Batch size 0 behaves as 1. Without auto-commit the committed offset stays at 0 until the
  // explicit commit: the last row reads 7 messages, still shows 0 committed, then 7.
  struct Case {
    uint64_t batch;
    int auto_commit;
    int64_t offset_after;
    int64_t committed_after;
  } cases[] = {{0, 1, 1, 1}, {0, 0, 1, 0}, {7, 1, 7, 7}, {7, 0, 7, 0}};
  for (const Case& k : cases) {
    // Gives each row its own label in failure output: 1, 0, 71 and 70.
    SCOPED_TRACE(k.batch * 10 + static_cast<uint64_t>(k.auto_commit));
    Db db = memory_db(3);
    QZ_StreamConfig cfg = config(k.batch, k.auto_commit);
    Consumer c(stream_create(db.get(), &cfg));
    one_batch(c.get());
    EXPECT_EQ(stats_of(c.get()).current_offset, k.offset_after);
    EXPECT_EQ(c->committed_offset, k.committed_after);
    EXPECT_EQ(database_count(db.get()), static_cast<size_t>(k.offset_after));
    ASSERT_EQ(stream_commit(c.get()), 0);
    EXPECT_EQ(c->committed_offset, k.offset_after);
  }
}

TEST(StreamIngest, StatesThroughStartPauseResumeStopAndRestart) {
  Db db = memory_db(2);
  QZ_StreamConfig cfg = config(1);
  Consumer c(stream_create(db.get(), &cfg));
  EXPECT_EQ(stream_get_state(c.get()), QZ_STREAM_STOPPED);
  // Pause and resume are refused on a stopped consumer, whereas stopping it again succeeds.
  EXPECT_EQ(stream_pause(c.get()), -1);
  EXPECT_EQ(stream_resume(c.get()), -1);
  EXPECT_EQ(stream_stop(c.get()), 0);
  ASSERT_EQ(stream_start(c.get()), 0);
  EXPECT_EQ(stream_start(c.get()), -1);
  EXPECT_EQ(stream_get_state(c.get()), QZ_STREAM_RUNNING);
  ASSERT_EQ(stream_pause(c.get()), 0);
  // Polled because the state may change only after the pause call has returned.
  wait_until([&] { return stream_get_state(c.get()) == QZ_STREAM_PAUSED; });
  EXPECT_EQ(stream_pause(c.get()), -1);  // not RUNNING
  // Taken once PAUSED is visible. The batch timeout is ten minutes, so a rise after this shows
  // that resuming starts a batch without sitting out that wait.
  uint64_t received = stats_of(c.get()).messages_received;
  ASSERT_EQ(stream_resume(c.get()), 0);
  wait_until([&] { return stats_of(c.get()).messages_received > received; });  // a batch ran
  EXPECT_EQ(stream_get_state(c.get()), QZ_STREAM_RUNNING);
  ASSERT_EQ(stream_resume(c.get()), 0);  // running and not paused: still accepted
  ASSERT_EQ(stream_stop(c.get()), 0);
  EXPECT_EQ(stream_get_state(c.get()), QZ_STREAM_STOPPED);
  // A paused consumer stops too, and a stopped one starts again.
  ASSERT_EQ(stream_start(c.get()), 0);
  ASSERT_EQ(stream_pause(c.get()), 0);
  wait_until([&] { return stream_get_state(c.get()) == QZ_STREAM_PAUSED; });
  ASSERT_EQ(stream_stop(c.get()), 0);
  EXPECT_EQ(stream_get_state(c.get()), QZ_STREAM_STOPPED);
  // The consumer is still running when the test ends, so its deleter has to stop it.
  ASSERT_EQ(stream_start(c.get()), 0);
  EXPECT_EQ(stream_get_state(c.get()), QZ_STREAM_RUNNING);
}

// Messages from a table by offset; records when each was asked for.
class TableSource : public qz::stream::MessageSource {
 public:
  // Messages point straight into these vectors, so the table must not change while a consumer is
  // reading.
  std::map<int64_t, std::vector<float>> values;
  std::vector<int64_t> asked;
  std::vector<std::chrono::steady_clock::time_point> at;
  bool throw_once = false;
  const QZ_StreamMessage* next(int64_t offset, size_t) override {
    if (throw_once) {
      // Cleared before throwing, so just one call fails and later ones are served normally.
      throw_once = false;
      throw std::bad_alloc();
    }
    asked.push_back(offset);
    at.push_back(std::chrono::steady_clock::now());
    auto it = values.find(offset);
    // Null means there is no message at this offset yet. The batch ends early and the offset stays
    // where it is.
    if (it == values.end()) return nullptr;
    // One message object is reused, so a returned pointer describes its message only until the
    // next call.
    msg_ = QZ_StreamMessage{};
    msg_.value = it->second.data();
    msg_.value_len = it->second.size() * sizeof(float);
    msg_.offset = offset;
    return &msg_;
  }

 private:
  QZ_StreamMessage msg_{};
};

TEST(StreamIngest, FakeSourceMessagesShortValuesAndAnEarlyEnd) {
  Db db = memory_db(2);
  auto owned = std::make_unique<TableSource>();
  // Keeps the table reachable for filling; ownership moves to the consumer in the create call
  // below.
  TableSource* src = owned.get();
  src->values[0] = {1.0f, 2.0f};
  src->values[1] = {3.0f};  // too short for dimension 2: the default extractor refuses it
  src->values[2] = {5.0f, 6.0f, 7.0f};
  QZ_StreamConfig cfg = config(10);
  Consumer c(qz::stream::create(db.get(), &cfg, std::move(owned)));
  ASSERT_TRUE(c);
  one_batch(c.get());
  QZ_StreamStats s = stats_of(c.get());
  EXPECT_EQ(s.messages_received, 3u);
  EXPECT_EQ(s.messages_failed, 1u);
  // Refused messages are included: 2 + 1 + 3 floats of 4 bytes.
  EXPECT_EQ(s.bytes_received, 24u);
  EXPECT_EQ(s.current_offset, 3);  // offset 3 had no message yet
  ASSERT_EQ(database_count(db.get()), 2u);
  EXPECT_EQ(database_get_vector(db.get(), 0)[1], 2.0f);
  // Row 1 holds offset 2, since the refused message leaves no gap. Its third float, 7, is dropped
  // because the dimension is 2.
  EXPECT_EQ(database_get_vector(db.get(), 1)[0], 5.0f);
  EXPECT_EQ(database_get_vector(db.get(), 1)[1], 6.0f);
}

TEST(StreamIngest, ABatchThatCannotRunSetsError) {
  Db db = memory_db(2);
  auto owned = std::make_unique<TableSource>();
  // The first read throws bad_alloc inside the batch. The consumer must turn that into the ERROR
  // state, from which pausing is refused but stopping works.
  owned->throw_once = true;
  QZ_StreamConfig cfg = config(1);
  Consumer c(qz::stream::create(db.get(), &cfg, std::move(owned)));
  ASSERT_EQ(stream_start(c.get()), 0);
  wait_until([&] { return stream_get_state(c.get()) == QZ_STREAM_ERROR; });
  EXPECT_EQ(stream_pause(c.get()), -1);
  ASSERT_EQ(stream_stop(c.get()), 0);
  EXPECT_EQ(stream_get_state(c.get()), QZ_STREAM_STOPPED);
}

TEST(StreamIngest, DefaultExtractorAndArgumentErrors) {
  float value[3] = {1, 2, 3};
  QZ_StreamMessage m{};
  m.value = value;
  m.value_len = sizeof value;
  float out[3] = {};
  // Non-null markers and a count of 9 prove that the extractor itself writes the nulls and the
  // zero.
  char** keys = reinterpret_cast<char**>(1);
  char** vals = reinterpret_cast<char**>(1);
  size_t count = 9;
  EXPECT_EQ(qz::stream::default_extractor(&m, out, 3, &keys, &vals, &count, nullptr), 0);
  EXPECT_EQ(out[2], 3.0f);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(vals, nullptr);
  EXPECT_EQ(count, 0u);
  // Dimension 4 needs 16 bytes and the message has 12, so it is refused rather than padded.
  EXPECT_EQ(qz::stream::default_extractor(&m, out, 4, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qz::stream::default_extractor(nullptr, out, 3, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qz::stream::default_extractor(&m, nullptr, 3, nullptr, nullptr, nullptr, nullptr), -1);
  // The length still says 12 bytes, so the null value has to be checked separately.
  m.value = nullptr;
  EXPECT_EQ(qz::stream::default_extractor(&m, out, 3, nullptr, nullptr, nullptr, nullptr), -1);

  QZ_StreamConfig d;
  stream_config_init(&d);
  EXPECT_EQ(d.batch_size, 100u);
  EXPECT_EQ(d.batch_timeout_ms, 1000u);
  EXPECT_EQ(d.max_buffer_size, 10000u);
  EXPECT_EQ(d.auto_commit, 1);
  EXPECT_EQ(d.commit_interval_ms, 5000u);
  EXPECT_EQ(d.kafka.partition, -1);
  EXPECT_EQ(d.kafka.start_offset, -1);
  EXPECT_EQ(d.kafka.brokers, nullptr);

  EXPECT_EQ(stream_create(nullptr, &d), nullptr);
  Db db = memory_db(2);
  Consumer c(stream_create(db.get(), nullptr));  // the defaults
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config.batch_size, 100u);
  QZ_StreamStats s;
  EXPECT_EQ(stream_get_stats(c.get(), nullptr), -1);
  EXPECT_EQ(stream_get_stats(nullptr, &s), -1);
  EXPECT_EQ(stream_get_state(nullptr), -1);
  // These functions share one signature, which lets a single loop check that each rejects null.
  for (auto op : {stream_start, stream_stop, stream_pause, stream_resume, stream_reset_stats,
                  stream_commit, stream_seek_beginning, stream_seek_end})
    EXPECT_EQ(op(nullptr), -1);
  EXPECT_EQ(stream_seek(nullptr, 3), -1);
  EXPECT_EQ(stream_set_handler(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(stream_set_extractor(nullptr, nullptr, nullptr), -1);
  // Returns nothing to check; the call only has to accept null without crashing.
  stream_destroy(nullptr);
}

}  // namespace

}  // namespace stream_test
