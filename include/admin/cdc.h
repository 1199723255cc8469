/* Change-data capture: a stream that numbers the change events its owner publishes, keeps the
 * newest ones in a fixed ring for consumers that poll with a cursor, calls subscribed callbacks at
 * once and can append every event to a log file. It reaches no database: the host publishes an
 * event after each change it wants captured.
 *
 * One mutex per stream guards the ring, the counters, the subscribers and the log; any thread may
 * call any operation. Callbacks run on the publishing thread after the mutex is released, so a
 * callback may publish or poll; each one receives a private copy of the event that stays valid
 * for the length of the call.
 *
 * Change log: records appended one after the other, no header, little-endian and packed:
 *   u64 sequence_number, u32 type, u64 vector_index, u64 timestamp, u64 dimension,
 *   4 * dimension bytes of floats (only when the ring entry holds a vector copy),
 *   u32 metadata length (0 when none), the metadata text without terminator.
 * With include_vector_data 0 the dimension is written without floats (a reader needs the setting);
 * with include_vector_data 1 an event that carried no vector is written with dimension 0.
 * Logging stops once max_log_size_mb * 2^20 bytes (saturating) have been written; the record that
 * crosses the limit is still written whole. The only line printed is the one cdc_create writes
 * when the log cannot be opened. */
#ifndef QZ_ADMIN_CDC_H
#define QZ_ADMIN_CDC_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Event types, as bit flags (also the subscriber masks). */
typedef enum QZ_CDCEventType {
  QZ_CDC_INSERT = 1,
  QZ_CDC_UPDATE = 2,
  QZ_CDC_DELETE = 4,
  QZ_CDC_SNAPSHOT = 8,
  QZ_CDC_ALL = 15
} QZ_CDCEventType;

/* A change event. On publish, `sequence_number` is ignored (the stream numbers events from 1) and
 * everything else is copied: `dimension` floats from `vector_data` (when non-null, the dimension
 * is non-zero and the stream keeps vectors) and the NUL-terminated `metadata_json` (may be null).
 * `type` is read as a raw integer. */
typedef struct QZ_CDCEvent {
  uint64_t sequence_number;
  QZ_CDCEventType type;
  uint64_t vector_index;
  uint64_t timestamp;
  const float* vector_data;
  uint64_t dimension;
  const char* metadata_json;
} QZ_CDCEvent;

/* The next sequence number a consumer wants. */
typedef struct QZ_CDCCursor {
  uint64_t sequence_number;
} QZ_CDCCursor;

typedef struct QZ_CDCConfig {
  uint64_t ring_buffer_size; /* events kept; 0 means 65,536 */
  int persist_to_file;       /* append every event to log_path */
  const char* log_path;      /* copied by cdc_create; with persistence but no path, no log */
  uint64_t max_log_size_mb;  /* 0 means 256 */
  int include_vector_data;   /* 0: the ring keeps no vector copies */
} QZ_CDCConfig;

/* Opaque stream handle. */
typedef struct QZ_CDCStream QZ_CDCStream;

/* Called with a private copy of the event (valid during the call) and the subscriber's data. */
typedef void (*QZ_CDCCallback)(const QZ_CDCEvent* event, void* user_data);

/* Fills the defaults: ring 65,536, no persistence, no path, 256 MiB, vectors kept. Nothing on
 * null. */
QZ_API void cdc_config_init(QZ_CDCConfig* config);

/* A new stream (null config: the defaults), or null when out of memory. With persistence and a
 * path the log is opened for appending; when that fails,
 * "cdc_create: failed to open log file '%s': %s\n" (path, system error text) goes to stderr and
 * persistence is switched off. Release with cdc_destroy. */
QZ_API QZ_CDCStream* cdc_create(const QZ_CDCConfig* config);

/* Frees the ring, flushes and closes the log, frees the stream. Nothing on null. No other call on
 * the stream may be running or follow. */
QZ_API void cdc_destroy(QZ_CDCStream* stream);

/* Numbers the event, stores a copy in the ring (overwriting the event ring_size publishes older),
 * appends it to the log when that is on and below its limit, then calls every subscriber whose
 * mask shares a bit with the type, in subscriber order. 0, or -1 for null arguments or out of
 * memory (then nothing is stored and no number is used). */
QZ_API int cdc_publish(QZ_CDCStream* stream, const QZ_CDCEvent* event);

/* Subscribes in the first free slot; a mask of 0 means QZ_CDC_ALL. The subscriber id (0 to 31),
 * or -1 when all 32 slots are used or the stream or callback is null. */
QZ_API int cdc_subscribe(QZ_CDCStream* stream, uint32_t event_mask, QZ_CDCCallback callback,
                         void* user_data);

/* Frees a slot: 0, or -1 for a null stream, an id outside 0 to 31 or a free slot. A callback
 * already running may still complete. */
QZ_API int cdc_unsubscribe(QZ_CDCStream* stream, int subscriber_id);

/* Writes up to max_events events from *cursor on, in sequence order, and moves the cursor past the
 * last one. A cursor older than the oldest kept event is first moved to it. Returns the number
 * written (0 when none: the cursor then keeps its moved value), -1 for null arguments or
 * max_events 0. The events' vector_data and metadata_json point into the ring: they stay valid
 * until ring_size further publishes reuse the slot, or the stream is destroyed. */
QZ_API int cdc_poll(QZ_CDCStream* stream, QZ_CDCCursor* cursor, QZ_CDCEvent* events,
                    size_t max_events);

/* A cursor that sees only events published from now on ({0} for null). */
QZ_API QZ_CDCCursor cdc_get_cursor(QZ_CDCStream* stream);

/* {seq}; {1} reads from the oldest event still kept. */
QZ_API QZ_CDCCursor cdc_cursor_from_sequence(uint64_t seq);

/* Events still in the ring at or after the cursor (0 for null arguments). */
QZ_API uint64_t cdc_pending_count(QZ_CDCStream* stream, const QZ_CDCCursor* cursor);

QZ_EXTERN_C_END

#endif
