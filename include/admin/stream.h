/* Stream ingestion: a consumer feeds a database from a message stream on a background thread. It
 * takes messages in batches, lets the caller's handler vet each one, turns it into a vector with
 * an extractor, adds the vector with db_add_vector, keeps statistics and a stream offset, and
 * commits the offset.
 *
 * The library has no message-broker client: each batch is made of synthetic messages derived from
 * the stream offset. Message `off` holds `dimension` floats, component j being
 * (b mod 1000) * 0.001f - 0.5f in single precision with
 * b = (off * 1315423911) XOR (j * 2654435761) in wrapping unsigned 64-bit arithmetic; it has no
 * key, value_len = dimension * 4, offset `off`, the current time in seconds and partition 0. A
 * started consumer therefore adds these synthetic vectors to the host's real database. The broker
 * settings (source, kafka, max_buffer_size, commit_interval_ms) are kept and not used.
 *
 * Locks: one mutex per consumer guards everything, and the consumer thread holds it for a whole
 * batch, including the calls to the handler, the extractor and the database (lock order: the
 * consumer, then the database). The handler and the extractor must therefore not call any
 * stream_ operation on the same consumer. Nothing prints. */
#ifndef QZ_ADMIN_STREAM_H
#define QZ_ADMIN_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_StreamSource {
  QZ_STREAM_KAFKA = 0,
  QZ_STREAM_PULSAR = 1,
  QZ_STREAM_REDIS = 2,
  QZ_STREAM_CUSTOM = 3
} QZ_StreamSource;

typedef enum QZ_StreamState {
  QZ_STREAM_STOPPED = 0,
  QZ_STREAM_RUNNING = 1,
  QZ_STREAM_PAUSED = 2,
  QZ_STREAM_ERROR = 3
} QZ_StreamState;

/* Broker connection settings (borrowed strings; kept, not used). */
typedef struct QZ_KafkaConfig {
  const char* brokers;
  const char* topic;
  const char* consumer_group;
  int32_t partition;
  int64_t start_offset;
  const char* security_protocol;
  const char* sasl_mechanism;
  const char* sasl_username;
  const char* sasl_password;
} QZ_KafkaConfig;

typedef struct QZ_StreamConfig {
  QZ_StreamSource source;      /* default QZ_STREAM_KAFKA */
  uint64_t batch_size;         /* default 100; 0 runs batches of one message */
  uint32_t batch_timeout_ms;   /* default 1,000: the pause between batches */
  uint64_t max_buffer_size;    /* default 10,000 */
  int auto_commit;             /* default 1: commit the offset after each batch */
  uint32_t commit_interval_ms; /* default 5,000 */
  QZ_KafkaConfig kafka;        /* strings null, partition -1, start_offset -1 */
} QZ_StreamConfig;

typedef struct QZ_StreamMessage {
  const void* key;
  uint64_t key_len;
  const void* value;
  uint64_t value_len;
  int64_t offset;
  int64_t timestamp; /* seconds since the Unix epoch */
  int32_t partition;
} QZ_StreamMessage;

typedef struct QZ_StreamStats {
  uint64_t messages_received;
  uint64_t messages_processed;
  uint64_t messages_failed;
  uint64_t vectors_ingested;
  uint64_t bytes_received;
  double avg_batch_time_ms; /* not maintained: 0 */
  int64_t current_offset;   /* offset of the next message */
  int64_t lag;              /* not maintained: 0 */
} QZ_StreamStats;

/* 0 lets the message go on; anything else counts it as failed. */
typedef int (*QZ_StreamMessageHandler)(const QZ_StreamMessage* message, void* user_data);

/* Writes `dimension` floats into `vector` and returns 0, or fails with non-zero. The consumer
 * passes null for the three metadata outputs. The default extractor copies the floats from the
 * message value and fails for a value shorter than dimension * 4 bytes. */
typedef int (*QZ_VectorExtractor)(const QZ_StreamMessage* message, float* vector,
                                  uint64_t dimension, char*** metadata_keys,
                                  char*** metadata_values, size_t* metadata_count, void* user_data);

/* Opaque consumer handle. */
typedef struct QZ_StreamConsumer QZ_StreamConsumer;

/* Fills the defaults above. Nothing on null. */
QZ_API void stream_config_init(QZ_StreamConfig* config);

/* A stopped consumer of `db`, which it borrows (keep it open until stream_destroy); the
 * configuration is copied (null: the defaults). Null for a null database or out of memory.
 * Release with stream_destroy. */
QZ_API QZ_StreamConsumer* stream_create(QZ_Database* db, const QZ_StreamConfig* config);

/* Stops the thread, then frees the consumer. Nothing on null. */
QZ_API void stream_destroy(QZ_StreamConsumer* consumer);

/* Starts the thread (clearing pause and stop requests); on return the state is RUNNING. 0, or -1
 * when it runs already, cannot be started, or for null. A stopped consumer may be started again. */
QZ_API int stream_start(QZ_StreamConsumer* consumer);

/* When the thread runs: requests the stop (clearing a pause request), wakes it and joins it; a
 * batch under way is finished first. 0 (also when not running), -1 for null. */
QZ_API int stream_stop(QZ_StreamConsumer* consumer);

/* 0 when the thread runs and the state is RUNNING (a pause is requested: the state becomes
 * PAUSED once the current batch or pause has ended), else -1. */
QZ_API int stream_pause(QZ_StreamConsumer* consumer);

/* 0 when the thread runs (the pause request is cleared, and the wait between batches ends), else
 * -1. */
QZ_API int stream_resume(QZ_StreamConsumer* consumer);

/* Null restores the default extractor / removes the handler. 0, or -1 for a null consumer. */
QZ_API int stream_set_extractor(QZ_StreamConsumer* consumer, QZ_VectorExtractor extractor,
                                void* user_data);
QZ_API int stream_set_handler(QZ_StreamConsumer* consumer, QZ_StreamMessageHandler handler,
                              void* user_data);

/* The QZ_StreamState value, -1 for null. */
QZ_API int stream_get_state(QZ_StreamConsumer* consumer);

/* Copies the statistics: 0, or -1 for null arguments. */
QZ_API int stream_get_stats(QZ_StreamConsumer* consumer, QZ_StreamStats* stats);

/* Zeroes every statistic, current_offset included. 0, or -1 for null. */
QZ_API int stream_reset_stats(QZ_StreamConsumer* consumer);

/* Commits: the committed offset becomes current_offset. 0, or -1 for null. */
QZ_API int stream_commit(QZ_StreamConsumer* consumer);

/* current_offset = offset (seek_beginning: 0, seek_end: -1). 0, or -1 for null. */
QZ_API int stream_seek(QZ_StreamConsumer* consumer, int64_t offset);
QZ_API int stream_seek_beginning(QZ_StreamConsumer* consumer);
QZ_API int stream_seek_end(QZ_StreamConsumer* consumer);

QZ_EXTERN_C_END

#endif
