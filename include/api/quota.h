/* Tenant quotas: a manager that keeps, for up to 256 tenants named by string ids, their limits
 * (vectors, memory, storage, queries and inserts per second), their recorded usage, and two token
 * buckets on the monotonic clock that meter the query and insert rates. A host asks it before an
 * insert or a query (ok, throttled, exceeded) and tells it afterwards what happened; the manager
 * touches no database and decides nothing else.
 *
 * A manager carries one mutex and takes it for the whole of every operation (checking and taking
 * tokens is one step), so it may be shared between threads. Nothing prints. */
#ifndef QZ_API_QUOTA_H
#define QZ_API_QUOTA_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Limits of one tenant; 0 means no limit. */
typedef struct QZ_QuotaConfig {
  size_t max_vectors;       /* most vectors the tenant may hold */
  size_t max_memory_bytes;  /* memory at which inserts are refused */
  double max_qps;           /* query bucket size and refill rate per second */
  double max_ips;           /* insert bucket size and refill rate, in vectors per second */
  size_t max_storage_bytes; /* storage at which inserts are refused */
  size_t max_collections;   /* kept with the limits; no operation checks it */
} QZ_QuotaConfig;

/* Recorded usage of one tenant. current_qps and current_ips are the tokens missing from the query
 * and insert buckets; current_collections is never changed by the manager. The counters stop at
 * their largest value instead of wrapping. */
typedef struct QZ_QuotaUsage {
  size_t current_vectors;
  size_t current_memory_bytes;
  double current_qps;
  double current_ips;
  size_t current_storage_bytes;
  size_t current_collections;
  uint64_t total_throttled; /* checks refused for a rate */
  uint64_t total_rejected;  /* insert checks refused for a size limit */
} QZ_QuotaUsage;

typedef enum QZ_QuotaResult {
  QZ_QUOTA_OK = 0,
  QZ_QUOTA_THROTTLED = 1, /* over a rate */
  QZ_QUOTA_EXCEEDED = 2,  /* over a size limit */
  QZ_QUOTA_ERROR = -1     /* null manager or id, unknown tenant */
} QZ_QuotaResult;

/* Opaque manager handle. */
typedef struct QZ_QuotaManager QZ_QuotaManager;

/* Sets every field to 0 (no limits); nothing for null. */
QZ_API void qz_quota_config_init(QZ_QuotaConfig* config);

/* A new manager with no tenants, or null when out of memory. Release with qz_quota_destroy. */
QZ_API QZ_QuotaManager* qz_quota_create(void);

/* Releases the manager; null is ignored. */
QZ_API void qz_quota_destroy(QZ_QuotaManager* mgr);

/* Every operation below returns -1 (QZ_QUOTA_ERROR for the checks) for a null manager, id or
 * record, and for an id that names no tenant. */

/* Stores a copy of the limits for the tenant and fills both buckets to their limits. A known
 * tenant keeps its usage; a new one takes the lowest free of the 256 slots with zero usage.
 * 0; -1 also for an empty id, an id of 128 characters or more, or when all 256 slots are used. */
QZ_API int qz_quota_set(QZ_QuotaManager* mgr, const char* tenant_id, const QZ_QuotaConfig* config);

/* Copies the tenant's limits into *out. 0 or -1. */
QZ_API int qz_quota_get(QZ_QuotaManager* mgr, const char* tenant_id, QZ_QuotaConfig* out);

/* Forgets the tenant, its limits and its usage, freeing its slot. 0 or -1. */
QZ_API int qz_quota_remove(QZ_QuotaManager* mgr, const char* tenant_id);

/* May the tenant insert vector_count vectors now? In this order: QZ_QUOTA_EXCEEDED (and one more
 * total_rejected) when the current vectors plus vector_count would pass max_vectors, or when the
 * current memory or storage has reached its limit; QZ_QUOTA_THROTTLED (and one more
 * total_throttled) when max_ips is set and the insert bucket holds fewer than vector_count
 * tokens; otherwise QZ_QUOTA_OK, and vector_count tokens are taken. Records no usage. */
QZ_API QZ_QuotaResult qz_quota_check_insert(QZ_QuotaManager* mgr, const char* tenant_id,
                                            size_t vector_count);

/* May the tenant query now? QZ_QUOTA_THROTTLED (and one more total_throttled) when max_qps is set
 * and the query bucket is out of tokens; otherwise QZ_QUOTA_OK, and one token is taken. */
QZ_API QZ_QuotaResult qz_quota_check_query(QZ_QuotaManager* mgr, const char* tenant_id);

/* Adds count vectors and bytes of memory and storage to the usage and refreshes current_ips.
 * 0 or -1. */
QZ_API int qz_quota_record_insert(QZ_QuotaManager* mgr, const char* tenant_id, size_t count,
                                  size_t bytes);

/* Refreshes current_qps. 0 or -1. */
QZ_API int qz_quota_record_query(QZ_QuotaManager* mgr, const char* tenant_id);

/* Takes count vectors and bytes of memory and storage off the usage, each stopping at 0.
 * 0 or -1. */
QZ_API int qz_quota_record_delete(QZ_QuotaManager* mgr, const char* tenant_id, size_t count,
                                  size_t bytes);

/* Copies the usage into *out with current_qps and current_ips taken afresh from the buckets.
 * 0 or -1. */
QZ_API int qz_quota_get_usage(QZ_QuotaManager* mgr, const char* tenant_id, QZ_QuotaUsage* out);

/* Clears the whole usage, totals included, and fills both buckets again. 0 or -1. */
QZ_API int qz_quota_reset_usage(QZ_QuotaManager* mgr, const char* tenant_id);

QZ_EXTERN_C_END

#endif
