/* The qz_-prefixed names of the database, vector, write-ahead-log and REST server settings
 * operations, for hosts (language bindings above all) that reach the library only through
 * prefixed names.
 *
 * Each qz_<name> has exactly the parameters and result of <name> and does nothing but call it
 * with its arguments unchanged and return what it returns: results, failure values, ownership
 * and locking are those documented with <name> in storage/database.h, storage/database_ivf.h,
 * storage/database_ivfturboquant.h, storage/wal.h, schema/vector.h and api/server.h. Handles are
 * shared between the two families (a database opened with db_open may be closed with
 * qz_db_close, and the other way round). The layer holds no state of its own.
 *
 * One exception: qz_kdtree_insert keeps a parameter list the KD-tree no longer has (its
 * kdtree_insert now takes the row store and a row number); it calls nothing and returns -1. */
#ifndef QZ_API_PYTHON_COMPAT_H
#define QZ_API_PYTHON_COMPAT_H

#include <stddef.h>
#include <stdint.h>

#include "core/export.h"
#include "core/types.h"
#include "api/server.h"
#include "index/ivfpq.h"
#include "index/kdtree.h"
#include "schema/vector.h"
#include "storage/database.h"
#include "storage/database_ivf.h"
#include "storage/database_ivfturboquant.h"
#include "storage/wal.h"

QZ_EXTERN_C_BEGIN

/* ---- Database handle and its operations ---------------------------------------------------- */

QZ_API QZ_Database* qz_db_open(const char* filepath, size_t dimension, QZ_IndexType index_type);
QZ_API QZ_Database* qz_db_open_with_hnsw_config(const char* filepath, size_t dimension,
                                                QZ_IndexType index_type,
                                                const struct QZ_HNSWConfig* config);
QZ_API void qz_db_close(QZ_Database* db);
QZ_API int qz_db_add_vector(QZ_Database* db, const float* data, size_t dimension);
QZ_API int qz_db_add_vector_with_metadata(QZ_Database* db, const float* data, size_t dimension,
                                          const char* metadata_key, const char* metadata_value);
QZ_API int qz_db_add_vector_with_rich_metadata(QZ_Database* db, const float* data, size_t dimension,
                                               const char** metadata_keys,
                                               const char** metadata_values, size_t metadata_count);
QZ_API int qz_db_search(const QZ_Database* db, const float* query_data, size_t k,
                        QZ_SearchResult* results, QZ_DistanceType distance_type);
QZ_API int qz_db_search_filtered(const QZ_Database* db, const float* query_data, size_t k,
                                 QZ_SearchResult* results, QZ_DistanceType distance_type,
                                 const char* filter_key, const char* filter_value);
QZ_API int qz_db_search_batch(const QZ_Database* db, const float* queries, size_t qcount, size_t k,
                              QZ_SearchResult* results, QZ_DistanceType distance_type);
QZ_API int qz_db_ivfpq_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API struct QZ_Database* qz_db_open_with_ivfflat_config(const char* filepath, size_t dimension,
                                                          QZ_IndexType index_type,
                                                          const QZ_IVFFlatConfig* config);
QZ_API struct QZ_Database* qz_db_open_with_ivfsq8_config(const char* filepath, size_t dimension,
                                                         QZ_IndexType index_type,
                                                         const QZ_IVFSQ8Config* config);
QZ_API struct QZ_Database* qz_db_open_with_ivfturboquant_config(
    const char* filepath, size_t dimension, QZ_IndexType index_type,
    const QZ_IVFTurboQuantConfig* config);
QZ_API QZ_Database* qz_db_open_with_pq_config(const char* filepath, size_t dimension,
                                              QZ_IndexType index_type, const QZ_PQConfig* config);
QZ_API QZ_Database* qz_db_open_with_lsh_config(const char* filepath, size_t dimension,
                                               QZ_IndexType index_type, const QZ_LSHConfig* config);
QZ_API QZ_IndexType qz_index_suggest(size_t dimension, size_t expected_count);
QZ_API void qz_db_get_stats(const QZ_Database* db, QZ_DBStats* out);
QZ_API void qz_db_set_cosine_normalized(QZ_Database* db, int enabled);
QZ_API int qz_db_delete_vector_by_index(QZ_Database* db, size_t vector_index);
QZ_API int qz_db_update_vector(QZ_Database* db, size_t vector_index, const float* new_data,
                               size_t dimension);
QZ_API int qz_db_update_vector_metadata(QZ_Database* db, size_t vector_index,
                                        const char** metadata_keys, const char** metadata_values,
                                        size_t metadata_count);
QZ_API int qz_db_ivfflat_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int qz_db_ivfsq8_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int qz_db_ivfturboquant_train(QZ_Database* db, const float* data, size_t count,
                                     size_t dimension);
QZ_API int qz_db_pq_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int qz_db_add_vectors(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int qz_db_add_vectors_with_metadata(QZ_Database* db, const float* data, const char** keys,
                                           const char** values, size_t count, size_t dimension);
QZ_API int qz_db_add_sparse_vector(QZ_Database* db, const uint32_t* indices, const float* values,
                                   size_t nnz, size_t dimension, const char* metadata_key,
                                   const char* metadata_value);
QZ_API int qz_db_upsert(QZ_Database* db, size_t vector_index, const float* data, size_t dimension);
QZ_API int qz_db_upsert_with_metadata(QZ_Database* db, size_t vector_index, const float* data,
                                      size_t dimension, const char** metadata_keys,
                                      const char** metadata_values, size_t metadata_count);
QZ_API int qz_db_delete_vectors(QZ_Database* db, const size_t* indices, size_t count);
QZ_API int qz_db_search_with_filter_expr(const QZ_Database* db, const float* query_data, size_t k,
                                         QZ_SearchResult* results, QZ_DistanceType distance_type,
                                         const char* filter_expr);
QZ_API int qz_db_search_ivfpq_opts(const QZ_Database* db, const float* query_data, size_t k,
                                   QZ_SearchResult* results, QZ_DistanceType distance_type,
                                   size_t nprobe_override, size_t rerank_top);
QZ_API int qz_db_search_sparse(const QZ_Database* db, const uint32_t* indices, const float* values,
                               size_t nnz, size_t k, QZ_SearchResult* results,
                               QZ_DistanceType distance_type);
QZ_API int qz_db_range_search(const QZ_Database* db, const float* query_data, float radius,
                              QZ_SearchResult* results, size_t max_results,
                              QZ_DistanceType distance_type);
QZ_API int qz_db_range_search_filtered(const QZ_Database* db, const float* query_data, float radius,
                                       QZ_SearchResult* results, size_t max_results,
                                       QZ_DistanceType distance_type, const char* filter_key,
                                       const char* filter_value);
QZ_API int qz_db_search_with_params(const QZ_Database* db, const float* query_data, size_t k,
                                    QZ_SearchResult* results, QZ_DistanceType distance_type,
                                    const QZ_SearchParams* params);
QZ_API int qz_db_scroll(const QZ_Database* db, size_t offset, size_t limit,
                        QZ_ScrollResult* results);
QZ_API void qz_db_set_exact_search_threshold(QZ_Database* db, size_t threshold);
QZ_API void qz_db_set_force_exact_search(QZ_Database* db, int enabled);
QZ_API int qz_db_set_resource_limits(QZ_Database* db, const QZ_ResourceLimits* limits);
QZ_API void qz_db_get_resource_limits(const QZ_Database* db, QZ_ResourceLimits* limits);
QZ_API size_t qz_db_get_memory_usage(const QZ_Database* db);
QZ_API size_t qz_db_get_concurrent_operations(const QZ_Database* db);
QZ_API int qz_db_get_detailed_stats(const QZ_Database* db, QZ_DetailedStats* out);
QZ_API void qz_db_free_detailed_stats(QZ_DetailedStats* stats);
QZ_API int qz_db_health_check(const QZ_Database* db);
QZ_API void qz_db_record_latency(QZ_Database* db, uint64_t latency_us, int is_insert);
QZ_API void qz_db_record_recall(QZ_Database* db, double recall);
QZ_API size_t qz_database_count(const QZ_Database* db);
QZ_API size_t qz_database_dimension(const QZ_Database* db);
QZ_API const float* qz_database_get_vector(const QZ_Database* db, size_t index);

/* Database file, compaction, JSON lines. */
QZ_API QZ_Database* qz_db_open_with_ivfpq_config(const char* filepath, size_t dimension, QZ_IndexType index_type, const QZ_IVFPQConfig* config);
QZ_API int qz_db_save(const QZ_Database* db, const char* filepath);
QZ_API QZ_Database* qz_db_open_from_memory(const void* data, size_t size, size_t dimension, QZ_IndexType index_type);
QZ_API QZ_Database* qz_db_open_mmap(const char* filepath, size_t dimension, QZ_IndexType index_type);
QZ_API int qz_db_compact(QZ_Database* db);
QZ_API int qz_db_start_background_compaction(QZ_Database* db);
QZ_API void qz_db_stop_background_compaction(QZ_Database* db);
QZ_API void qz_db_set_compaction_interval(QZ_Database* db, size_t interval_sec);
QZ_API void qz_db_set_wal_compaction_threshold(QZ_Database* db, size_t threshold_bytes);
QZ_API void qz_db_set_deleted_ratio_threshold(QZ_Database* db, double ratio);
QZ_API int qz_db_export_json(const QZ_Database* db, const char* filepath);
QZ_API int qz_db_import_json(QZ_Database* db, const char* filepath);

/* ---- Write-ahead log ----------------------------------------------------------------------- */

QZ_API int qz_wal_truncate(QZ_WAL* wal);
QZ_API int qz_wal_append_insert(QZ_WAL* wal, const float* data, size_t dimension,
                                const char* metadata_key, const char* metadata_value);
QZ_API int qz_wal_append_insert_rich(QZ_WAL* wal, const float* data, size_t dimension,
                                     const char** metadata_keys, const char** metadata_values,
                                     size_t metadata_count);

/* ---- Vectors and their metadata ------------------------------------------------------------ */

QZ_API QZ_Vector* qz_vector_create_from_data(size_t dimension, const float* data);
QZ_API int qz_vector_set_metadata(QZ_Vector* vector, const char* key, const char* value);
QZ_API void qz_vector_destroy(QZ_Vector* vector);

/* ---- KD-tree ------------------------------------------------------------------------------- */

/* Returns -1 for any arguments (null ones included) and changes nothing. */
QZ_API int qz_kdtree_insert(QZ_KDNode** root, QZ_Vector* point, size_t depth);

/* ---- REST server settings ------------------------------------------------------------------ */

QZ_API void qz_server_config_init(QZ_ServerConfig* config);
QZ_API QZ_Server* qz_server_create(QZ_Database* db, const QZ_ServerConfig* config);
QZ_API int qz_server_start(QZ_Server* server);
QZ_API int qz_server_stop(QZ_Server* server);
QZ_API void qz_server_destroy(QZ_Server* server);
QZ_API int qz_server_is_running(const QZ_Server* server);
QZ_API int qz_server_get_stats(const QZ_Server* server, QZ_ServerStats* stats);
QZ_API uint16_t qz_server_get_port(const QZ_Server* server);

QZ_EXTERN_C_END

#endif
