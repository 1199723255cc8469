// The stream consumer's message seam. The library has no broker client: a consumer made by
// stream_create draws synthetic messages from the offset. The internal create takes another
// source (a test fake, or a host-side client later) that the same handler, extractor and
// database steps consume.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/stream.h"

namespace qz::stream {

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The message at `offset` for a database of `dimension`, valid until the next call; null when
  // there is none yet (the batch then ends early and the offset advances past the ones taken).
  // Called by the consumer thread under the consumer's mutex.
  virtual const QZ_StreamMessage* next(int64_t offset, size_t dimension) = 0;
};

// Component j of the synthetic message at `offset`.
float synthetic_component(int64_t offset, uint64_t j) noexcept;

int default_extractor(const QZ_StreamMessage* message, float* vector, uint64_t dimension,
                      char*** metadata_keys, char*** metadata_values, size_t* metadata_count,
                      void* user_data);

QZ_StreamConsumer* create(QZ_Database* db, const QZ_StreamConfig* config,
                          std::unique_ptr<MessageSource> source);

}  // namespace qz::stream

struct QZ_StreamConsumer {
  QZ_StreamConfig config{};
  QZ_Database* db = nullptr;
  std::unique_ptr<qz::stream::MessageSource> source;
  std::mutex lifecycle;  // start, stop and destroy, one at a time; taken before `mutex`
  std::mutex mutex;
  std::condition_variable cv;
  int state = QZ_STREAM_STOPPED;
  QZ_VectorExtractor extractor = qz::stream::default_extractor;
  void* extractor_data = nullptr;
  QZ_StreamMessageHandler handler = nullptr;
  void* handler_data = nullptr;
  QZ_StreamStats stats{};
  int64_t committed_offset = 0;
  std::thread thread;
  bool thread_running = false;
  bool stop_requested = false;
  bool pause_requested = false;
  uint64_t signals = 0;       // bumped by pause, resume and stop: ends the wait between batches
  std::vector<float> vector;  // the extractor's output, reused across batches

  void run();
  void run_batch();  // under `mutex`
};
