/* Webhooks: a manager keeps up to 64 registered webhooks (id, target URL, event mask, optional
 * signing secret, retry settings) and up to 32 in-process change subscribers. webhook_fire builds
 * a JSON body, queues one delivery per matching active webhook for the manager's two delivery
 * threads and calls the matching subscribers at once.
 *
 * Body: {"event":"<name>","index":<row>,"timestamp":<ts>,"collection":"<collection>"} with the
 * name "insert" (1), "update" (2), "delete" (4) or "unknown" (anything else) and the collection
 * JSON-escaped ("default" when null). A webhook with a non-empty secret gets the body's
 * HMAC-SHA256 under that key as 64 lowercase hexadecimal characters.
 *
 * The library has no HTTP client, so nothing is sent: each delivery writes
 * "[webhook] stub: would POST to %s (body=%zu bytes)\n" (URL, body length) to stderr, makes its
 * retry pauses (1, 2, 4, ... seconds, max_retries - 1 of them) and is counted in webhooks_failed;
 * webhooks_delivered stays 0. Pauses end early when the manager is destroyed. Secrets are never
 * printed and are wiped before their memory is released.
 *
 * One mutex guards the webhooks, subscribers, statistics and queue; any thread may call any
 * operation. Subscriber callbacks run on the firing thread without the mutex and may fire further
 * events (but must not destroy the manager). The queue holds 256 deliveries; beyond that, or when
 * a copy cannot be made, a delivery is dropped without a trace. */
#ifndef QZ_ADMIN_WEBHOOK_H
#define QZ_ADMIN_WEBHOOK_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Event types, as bit flags (also the masks). */
typedef enum QZ_EventType {
  QZ_EVENT_INSERT = 1,
  QZ_EVENT_UPDATE = 2,
  QZ_EVENT_DELETE = 4,
  QZ_EVENT_ALL = 7
} QZ_EventType;

/* A change event fired by the host; `event_type` is read as a raw integer. */
typedef struct QZ_Event {
  QZ_EventType event_type;
  uint64_t vector_index;
  uint64_t timestamp;
  const char* collection; /* null means "default" */
} QZ_Event;

/* Caller-owned; the strings are copied on register. */
typedef struct QZ_WebhookConfig {
  char* url;               /* required */
  QZ_EventType event_mask; /* 0 means QZ_EVENT_ALL */
  char* secret;            /* optional key of the body signature */
  int max_retries;         /* tries per delivery; 0 or less means 3 */
  int timeout_ms;          /* per request; 0 or less means 5,000 */
  int active;              /* 0: registered paused */
} QZ_WebhookConfig;

typedef struct QZ_WebhookStats {
  uint64_t events_fired;
  uint64_t webhooks_delivered;
  uint64_t webhooks_failed;
  uint64_t callbacks_invoked;
} QZ_WebhookStats;

typedef void (*QZ_ChangeCallback)(const QZ_Event* event, void* user_data);

/* Opaque manager handle. */
typedef struct QZ_WebhookManager QZ_WebhookManager;

/* A new manager with its two delivery threads running; null when it or a thread cannot be made.
 * Release with webhook_destroy. */
QZ_API QZ_WebhookManager* webhook_create(void);

/* Stops the workers after every queued delivery has been processed (printed and counted; the
 * retry pauses are cut short), then frees everything. Nothing on null. No other call on the
 * manager may be running or follow. */
QZ_API void webhook_destroy(QZ_WebhookManager* mgr);

/* Registers a webhook under `webhook_id` (copied). 0, or -1 for null arguments or url, an id
 * already registered, all 64 slots in use, or out of memory. */
QZ_API int webhook_register(QZ_WebhookManager* mgr, const char* webhook_id,
                            const QZ_WebhookConfig* config);

/* 0, or -1 when the id is not registered (or null arguments). Pause stops new deliveries to the
 * webhook (queued ones still run); resume lets them through again. */
QZ_API int webhook_unregister(QZ_WebhookManager* mgr, const char* webhook_id);
QZ_API int webhook_pause(QZ_WebhookManager* mgr, const char* webhook_id);
QZ_API int webhook_resume(QZ_WebhookManager* mgr, const char* webhook_id);

/* 0 with *out_ids a new array of *out_count copies of the registered ids in slot order (null and
 * 0 when none), released with webhook_free_list; -1 for null arguments or out of memory. */
QZ_API int webhook_list(QZ_WebhookManager* mgr, char*** out_ids, size_t* out_count);
QZ_API void webhook_free_list(char** ids, size_t count);

/* Subscribes in a free slot (mask 0 means QZ_EVENT_ALL): 0, or -1 when all 32 are used or for
 * null arguments. Unsubscribe clears the first slot holding `cb`: 0, or -1 when none does. */
QZ_API int webhook_subscribe(QZ_WebhookManager* mgr, uint32_t mask, QZ_ChangeCallback cb,
                             void* user_data);
QZ_API int webhook_unsubscribe(QZ_WebhookManager* mgr, QZ_ChangeCallback cb);

/* Counts the event, queues a delivery for each active webhook whose mask shares a bit with the
 * type, then calls each matching subscriber in slot order. 0, or -1 for null arguments or when
 * the body cannot be allocated. */
QZ_API int webhook_fire(QZ_WebhookManager* mgr, const QZ_Event* event);

/* Copies the statistics: 0, or -1 for null arguments. */
QZ_API int webhook_get_stats(QZ_WebhookManager* mgr, QZ_WebhookStats* stats);

QZ_EXTERN_C_END

#endif
