/* Tenant tiers: a manager that places each tenant in the shared, dedicated or premium tier,
 * records its vectors, memory and activity with a 60-second window of its operation rate, moves
 * tenants one tier up when they outgrow their tier and one tier down when they have shrunk and
 * stayed idle for a week, caps the number of tenants and of shared tenants, lists tenants by tier
 * and saves itself in a "QZTIER" file. It decides placement only.
 *
 * Times are whole seconds of the real-time clock. A manager carries one read-write lock; every
 * operation takes it, so a manager may be shared between threads. Nothing prints.
 *
 * Tenants are kept in 1024 buckets chosen by the djb2 hash of the id (bytes as signed chars)
 * modulo 1024, each bucket a chain with the latest added tenant first; reviews, listings and the
 * file walk buckets 0 to 1023 and each chain from its head. */
#ifndef QZ_SCHEMA_TIERED_H
#define QZ_SCHEMA_TIERED_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_TenantTier {
  QZ_TIER_SHARED = 0,
  QZ_TIER_DEDICATED = 1,
  QZ_TIER_PREMIUM = 2
} QZ_TenantTier;

/* Where the tiers end (defaults by tiered_config_init). */
typedef struct QZ_TierThresholds {
  size_t shared_max_vectors;      /* 10000 */
  size_t dedicated_max_vectors;   /* 1000000 */
  size_t shared_max_memory_mb;    /* 64 */
  size_t dedicated_max_memory_mb; /* 1024 */
} QZ_TierThresholds;

typedef struct QZ_TieredTenantConfig {
  QZ_TierThresholds thresholds;
  int auto_promote;          /* 1: reviews move tenants above their tier's thresholds up */
  int auto_demote;           /* 0: reviews move small tenants idle for 7 days down */
  size_t max_shared_tenants; /* 1000 */
  size_t max_total_tenants;  /* 10000 */
} QZ_TieredTenantConfig;

/* One tenant as tiered_get_info and tiered_list_tenants report it. tenant_id points into the
 * manager and stays valid while the tenant exists. qps_avg is the number of usage records in
 * the last 60 seconds divided by 60. */
typedef struct QZ_TenantInfo {
  const char* tenant_id;
  QZ_TenantTier tier;
  size_t vector_count;
  size_t memory_bytes;
  uint64_t created_at;
  uint64_t last_active;
  double qps_avg;
} QZ_TenantInfo;

/* Opaque manager handle. */
typedef struct QZ_TieredManager QZ_TieredManager;

/* Fills the defaults noted above; nothing for null. */
QZ_API void tiered_config_init(QZ_TieredTenantConfig* config);

/* A new manager with no tenants and a copy of the configuration (the defaults for null), or null
 * when out of memory. Release with tiered_destroy. */
QZ_API QZ_TieredManager* tiered_create(const QZ_TieredTenantConfig* config);

/* Releases the manager and every tenant; null is ignored. */
QZ_API void tiered_destroy(QZ_TieredManager* mgr);

/* Every operation below returns -1 for a null manager or id. Ids are compared over at most 128
 * characters. */

/* Adds a tenant in initial_tier, created and last active now, with an empty rate window. 0; -1
 * also for an empty id or one of 128 characters or more, a tier other than 0, 1 or 2, when the
 * manager holds max_total_tenants, when a shared tenant would pass max_shared_tenants, or when
 * the id is already present. */
QZ_API int tiered_add_tenant(QZ_TieredManager* mgr, const char* tenant_id,
                             QZ_TenantTier initial_tier);

/* Removes the tenant. 0; -1 when absent. */
QZ_API int tiered_remove_tenant(QZ_TieredManager* mgr, const char* tenant_id);

/* Puts the tenant in new_tier (up or down, no limit is checked) and marks it active now. 0; -1
 * when absent or for a tier other than 0, 1 or 2. */
QZ_API int tiered_promote(QZ_TieredManager* mgr, const char* tenant_id, QZ_TenantTier new_tier);

/* Fills *info for the tenant, moving its rate window to now. 0; -1 when absent or info null. */
QZ_API int tiered_get_info(QZ_TieredManager* mgr, const char* tenant_id, QZ_TenantInfo* info);

/* Adds to the tenant's vector and memory counts (each stops at its largest value), marks it
 * active now and counts one operation in its rate window. 0; -1 when absent. */
QZ_API int tiered_record_usage(QZ_TieredManager* mgr, const char* tenant_id, size_t vectors_delta,
                               size_t memory_delta);

/* Reviews every tenant, changing each by at most one tier. With auto_promote, a shared tenant
 * above shared_max_vectors or shared_max_memory_mb MiB becomes dedicated, a dedicated one above
 * the dedicated thresholds premium. With auto_demote, a tenant not promoted that has been idle
 * for at least 604800 seconds moves down when it is below half of the thresholds of the tier
 * beneath: a dedicated one below half the shared thresholds becomes shared, a premium one below
 * half the dedicated thresholds dedicated. A moved tenant is marked active now. Returns the
 * number of tenants moved, or -1 for a null manager. */
QZ_API int tiered_check_promote(QZ_TieredManager* mgr);

/* Fills out with up to max_count tenants of the tier in bucket order, moving their rate windows
 * to now. Returns the number filled; -1 for a null manager or out, or max_count 0. */
QZ_API int tiered_list_tenants(QZ_TieredManager* mgr, QZ_TenantTier tier, QZ_TenantInfo* out,
                               size_t max_count);

/* Number of tenants; 0 for null. */
QZ_API size_t tiered_tenant_count(QZ_TieredManager* mgr);

/* Writes the manager to path, little-endian: "QZTIER", two zero bytes, u32 version 1, u32 tenant
 * count n, u64 shared_max_vectors, u64 dedicated_max_vectors, u64 shared_max_memory_mb, u64
 * dedicated_max_memory_mb, i32 auto_promote, i32 auto_demote, u64 max_shared_tenants, u64
 * max_total_tenants, then n records of 168 bytes in bucket order: the id zero-padded to 128
 * bytes, u32 tier, 4 zero bytes, u64 vector_count, u64 memory_bytes, u64 created_at, u64
 * last_active. Rate windows are not stored. The file is replaced only when complete ("<path>.tmp"
 * then renamed). 0; -1 for a null argument or a failed write, with any old file left as it was. */
QZ_API int tiered_save(QZ_TieredManager* mgr, const char* path);

/* A new manager read from a file that tiered_save wrote, each tenant with its tier, counts and
 * times and an empty rate window; neither the caps nor duplicate ids are checked, and bytes after
 * the last record are ignored. Null for a null path, a file that cannot be opened, a wrong magic
 * or version, a tenant count beyond what the file holds, a tier other than 0, 1 or 2, a short
 * file, or out of memory. Release with tiered_destroy. */
QZ_API QZ_TieredManager* tiered_load(const char* path);

QZ_EXTERN_C_END

#endif
