// Stream ingestion. The consumer thread holds the mutex for a whole batch and otherwise waits on
// the condition variable, either for a resume while paused or for the pause between batches,
// which pause, resume and stop end early. The wait has a predicate, so a spurious wake-up never
// runs a batch early and a sub-second pause is a real wait, not a spin.
#include "admin/stream.hpp"

#include <chrono>
#include <cstring>

#include "core/capi.hpp"
#include "core/clock.hpp"

namespace qz::stream {

namespace {

// Synthetic messages from the offset, the stand-in for a broker.
class SyntheticSource : public MessageSource {
 public:
  // The returned message points into value_, so the next call overwrites both the payload and the
  // message. A caller that needs the data for longer must copy it.
  const QZ_StreamMessage* next(int64_t offset, size_t dimension) override {
    value_.resize(dimension);
    for (size_t j = 0; j < dimension; ++j) value_[j] = synthetic_component(offset, j);
    // Resetting the whole struct first leaves every field not assigned below at its zero value.
    message_ = QZ_StreamMessage{};
    message_.value = value_.data();
    message_.value_len = static_cast<uint64_t>(dimension) * sizeof(float);
    message_.offset = offset;
    message_.timestamp = static_cast<int64_t>(qz::wall_time_now());
    message_.partition = 0;
    return &message_;
  }

 private:
  std::vector<float> value_;
  QZ_StreamMessage message_{};
};

// Adding two signed values past the limit is undefined behaviour, so the sum is made in uint64_t,
// where it wraps by definition. An offset of -1 advanced by 1 gives 0.
int64_t advance(int64_t offset, uint64_t by) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(offset) + by);  // wraps, never traps
}

}  // namespace

// The hash depends only on offset and j, so reading the same offset again yields the same vector.
// Values run from -0.5 to about 0.499: for offset 0 and j 1, b is 2654435761, its remainder is
// 761, and the result is about 0.261.
float synthetic_component(int64_t offset, uint64_t j) noexcept {
  uint64_t b = (static_cast<uint64_t>(offset) * 1315423911ull) ^ (j * 2654435761ull);
  return static_cast<float>(b % 1000) * 0.001f - 0.5f;
}

int default_extractor(const QZ_StreamMessage* message, float* vector, uint64_t dimension,
                      char*** metadata_keys, char*** metadata_values, size_t* metadata_count,
                      void* user_data) {
  (void)user_data;
  // The outputs are cleared before any check can fail, so a caller that passes them sees no
  // metadata rather than stale pointers, even on -1.
  if (metadata_keys) *metadata_keys = nullptr;
  if (metadata_values) *metadata_values = nullptr;
  if (metadata_count) *metadata_count = 0;
  if (!message || !vector || !message->value) return -1;
  // Dividing the payload length avoids the overflow that multiplying the dimension could cause.
  // With 4-byte floats, a 10-byte payload holds 2 whole floats, so dimension 3 is refused; a
  // payload longer than needed is accepted and its tail ignored.
  if (dimension > message->value_len / sizeof(float)) return -1;
  std::memcpy(vector, message->value, static_cast<size_t>(dimension) * sizeof(float));
  return 0;
}

// The consumer takes ownership of the source but only borrows the database, which must outlive it.
// A null config selects the defaults of stream_config_init.
QZ_StreamConsumer* create(QZ_Database* db, const QZ_StreamConfig* config,
                          std::unique_ptr<MessageSource> source) {
  if (!db || !source) return nullptr;
  return qz::guarded<QZ_StreamConsumer*>(nullptr, [&] {
    auto c = std::make_unique<QZ_StreamConsumer>();
    if (config) {
      c->config = *config;
    } else {
      stream_config_init(&c->config);
    }
    c->db = db;
    c->source = std::move(source);
    return c.release();
  });
}

}  // namespace qz::stream

// Runs on the consumer thread with the mutex held throughout, handler and extractor calls
// included. Those callbacks must therefore not call stream functions that lock the same consumer,
// because std::mutex is not recursive.
void QZ_StreamConsumer::run_batch() {
  const size_t dimension = db ? database_dimension(db) : 0;
  if (dimension == 0) {
    state = QZ_STREAM_ERROR;
    return;
  }
  // An exception leaving a thread's function ends the process, so a failed allocation becomes the
  // error state instead.
  try {
    vector.resize(dimension);
  } catch (...) {
    state = QZ_STREAM_ERROR;
    return;
  }
  // A batch size of 0 is treated as 1, so a batch still asks the source for a message.
  const uint64_t count = config.batch_size ? config.batch_size : 1;
  uint64_t taken = 0;
  for (; taken < count; ++taken) {
    const QZ_StreamMessage* msg = nullptr;
    try {
      // The stored offset stays put during the loop and each message is addressed relative to it;
      // it moves once, after the loop.
      msg = source->next(qz::stream::advance(stats.current_offset, taken), dimension);
    } catch (...) {
      state = QZ_STREAM_ERROR;
      break;
    }
    if (!msg) break;
    ++stats.messages_received;
    stats.bytes_received += msg->value_len;
    // The order matters: a handler that returns nonzero rejects the message before extraction, and
    // a failed extraction keeps the half-filled vector out of the database. Any of the three
    // failures counts the message as failed and the batch goes on.
    bool ok =
        !(handler && handler(msg, handler_data) != 0) &&
        extractor(msg, vector.data(), dimension, nullptr, nullptr, nullptr, extractor_data) == 0 &&
        db_add_vector(db, vector.data(), dimension) == 0;
    if (ok) {
      ++stats.messages_processed;
      ++stats.vectors_ingested;
    } else {
      ++stats.messages_failed;
    }
  }
  // Failed messages count as taken too, so they are not read again. Starting at offset 500, a
  // batch whose source returns null on the fourth call ends at 503, however many of the three were
  // ingested.
  stats.current_offset = qz::stream::advance(stats.current_offset, taken);
  if (config.auto_commit) committed_offset = stats.current_offset;
}

void QZ_StreamConsumer::run() {
  std::unique_lock<std::mutex> lock(mutex);
  state = QZ_STREAM_RUNNING;
  cv.notify_all();
  while (!stop_requested) {
    // Testing stop_requested as well lets a stop win over a pause that arrives after it. The loop
    // also rechecks both flags after each wake-up, which covers spurious ones.
    while (pause_requested && !stop_requested) {
      state = QZ_STREAM_PAUSED;
      cv.notify_all();
      cv.wait(lock);
    }
    // Only a finished pause is turned back into running here; an error state left by a batch is
    // not overwritten.
    if (state == QZ_STREAM_PAUSED) {
      state = QZ_STREAM_RUNNING;
      cv.notify_all();
    }
    if (stop_requested) break;
    run_batch();
    if (stop_requested || pause_requested) continue;
    // The counter is read under the mutex, so a signal sent once the wait releases it must differ
    // from this value. With a 1000 ms pause, a resume after 200 ms changes the counter and the
    // next batch starts at once.
    const uint64_t seen = signals;
    cv.wait_for(lock, std::chrono::milliseconds(config.batch_timeout_ms),
                [&] { return signals != seen; });
  }
  state = QZ_STREAM_STOPPED;
  cv.notify_all();
}

QZ_API void stream_config_init(QZ_StreamConfig* config) {
  if (!config) return;
  *config = QZ_StreamConfig{};
  config->source = QZ_STREAM_KAFKA;
  config->batch_size = 100;
  config->batch_timeout_ms = 1000;
  config->max_buffer_size = 10000;
  config->auto_commit = 1;
  config->commit_interval_ms = 5000;
  config->kafka.partition = -1;
  config->kafka.start_offset = -1;
}

QZ_API QZ_StreamConsumer* stream_create(QZ_Database* db, const QZ_StreamConfig* config) {
  if (!db) return nullptr;
  return qz::guarded<QZ_StreamConsumer*>(nullptr, [&] {
    return qz::stream::create(db, config, std::make_unique<qz::stream::SyntheticSource>());
  });
}

namespace {

// Under `lifecycle`.
void stop_locked(QZ_StreamConsumer* c) {
  // The handle is moved out under the mutex but joined without it. thread_running stays true until
  // the join returns, and `lifecycle` keeps a new start from slipping in between.
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!c->thread_running) return;
    c->stop_requested = true;
    c->pause_requested = false;
    ++c->signals;
    t = std::move(c->thread);
  }
  c->cv.notify_all();
  if (t.joinable()) t.join();  // without the mutex: the thread needs it to finish its batch
  std::lock_guard<std::mutex> lock(c->mutex);
  c->thread_running = false;
}

}  // namespace

QZ_API void stream_destroy(QZ_StreamConsumer* consumer) {
  if (!consumer) return;
  {
    // The inner scope releases `lifecycle` before the delete, since the mutex is a member of the
    // object being destroyed.
    std::lock_guard<std::mutex> life(consumer->lifecycle);
    stop_locked(consumer);
  }
  delete consumer;
}

QZ_API int stream_start(QZ_StreamConsumer* consumer) {
  if (!consumer) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard<std::mutex> life(consumer->lifecycle);
    std::unique_lock<std::mutex> lock(consumer->mutex);
    if (consumer->thread_running) return -1;
    consumer->stop_requested = false;
    consumer->pause_requested = false;
    // The new thread blocks on the mutex until the wait below releases it. If creating the thread
    // throws, thread_running is still false and a later start can try again.
    consumer->thread = std::thread([consumer] { consumer->run(); });
    consumer->thread_running = true;
    // The thread keeps the mutex from setting its state through the first batch, so start returns
    // only after that batch. The predicate accepts any state but stopped, so a first batch that
    // ended in error still gives 0.
    consumer->cv.wait(lock, [&] { return consumer->state != QZ_STREAM_STOPPED; });
    return 0;
  });
}

QZ_API int stream_stop(QZ_StreamConsumer* consumer) {
  if (!consumer) return -1;
  std::lock_guard<std::mutex> life(consumer->lifecycle);
  stop_locked(consumer);
  return 0;
}

QZ_API int stream_pause(QZ_StreamConsumer* consumer) {
  if (!consumer) return -1;
  {
    std::lock_guard<std::mutex> lock(consumer->mutex);
    // Only a running consumer can be paused, so pausing an already paused one returns -1. Success
    // means the request was recorded; the paused state appears once the thread wakes.
    if (!consumer->thread_running || consumer->state != QZ_STREAM_RUNNING) return -1;
    consumer->pause_requested = true;
    ++consumer->signals;
  }
  consumer->cv.notify_all();
  return 0;
}

QZ_API int stream_resume(QZ_StreamConsumer* consumer) {
  if (!consumer) return -1;
  {
    std::lock_guard<std::mutex> lock(consumer->mutex);
    if (!consumer->thread_running) return -1;
    // Resuming a consumer that is not paused also succeeds, and its signal cuts short the wait
    // between batches.
    consumer->pause_requested = false;
    ++consumer->signals;
  }
  consumer->cv.notify_all();
  return 0;
}

QZ_API int stream_set_extractor(QZ_StreamConsumer* consumer, QZ_VectorExtractor extractor,
                                void* user_data) {
  if (!consumer) return -1;
  std::lock_guard<std::mutex> lock(consumer->mutex);
  // Function and user data change together under the mutex, so no batch sees a mixed pair. Null
  // restores the default extractor.
  consumer->extractor = extractor ? extractor : qz::stream::default_extractor;
  consumer->extractor_data = extractor ? user_data : nullptr;
  return 0;
}

QZ_API int stream_set_handler(QZ_StreamConsumer* consumer, QZ_StreamMessageHandler handler,
                              void* user_data) {
  if (!consumer) return -1;
  std::lock_guard<std::mutex> lock(consumer->mutex);
  consumer->handler = handler;
  consumer->handler_data = handler ? user_data : nullptr;
  return 0;
}

QZ_API int stream_get_state(QZ_StreamConsumer* consumer) {
  if (!consumer) return -1;
  // A batch holds this mutex until it ends, so the call can block for that long.
  std::lock_guard<std::mutex> lock(consumer->mutex);
  return consumer->state;
}

QZ_API int stream_get_stats(QZ_StreamConsumer* consumer, QZ_StreamStats* stats) {
  if (!consumer || !stats) return -1;
  std::lock_guard<std::mutex> lock(consumer->mutex);
  *stats = consumer->stats;
  return 0;
}

QZ_API int stream_reset_stats(QZ_StreamConsumer* consumer) {
  if (!consumer) return -1;
  std::lock_guard<std::mutex> lock(consumer->mutex);
  consumer->stats = QZ_StreamStats{};
  return 0;
}

QZ_API int stream_commit(QZ_StreamConsumer* consumer) {
  if (!consumer) return -1;
  std::lock_guard<std::mutex> lock(consumer->mutex);
  // This moves only the in-memory mark, which matters when auto_commit is off; otherwise each
  // batch that reaches its end does the same.
  consumer->committed_offset = consumer->stats.current_offset;
  return 0;
}

QZ_API int stream_seek(QZ_StreamConsumer* consumer, int64_t offset) {
  if (!consumer) return -1;
  std::lock_guard<std::mutex> lock(consumer->mutex);
  // The next batch starts here, whether or not the thread is running yet. The committed offset is
  // left alone.
  consumer->stats.current_offset = offset;
  return 0;
}

QZ_API int stream_seek_beginning(QZ_StreamConsumer* consumer) { return stream_seek(consumer, 0); }

QZ_API int stream_seek_end(QZ_StreamConsumer* consumer) { return stream_seek(consumer, -1); }
