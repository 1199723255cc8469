// The qz_-prefixed forwarders: one plain call per name, arguments and result unchanged.
// Every target catches its own exceptions and reports failure through its result, so a
// forwarder needs no guard of its own; adding one would duplicate each target's failure value.
#include "api/python_compat.h"

extern "C" {

// ---- Database handle and its operations

QZ_Database* qz_db_open(const char* filepath, size_t dimension, QZ_IndexType index_type) {
  return db_open(filepath, dimension, index_type);
}
QZ_Database* qz_db_open_with_hnsw_config(const char* filepath, size_t dimension,
                                         QZ_IndexType index_type,
                                         const struct QZ_HNSWConfig* config) {
  return db_open_with_hnsw_config(filepath, dimension, index_type, config);
}
void qz_db_close(QZ_Database* db) { db_close(db); }
int qz_db_add_vector(QZ_Database* db, const float* data, size_t dimension) {
  return db_add_vector(db, data, dimension);
}
int qz_db_add_vector_with_metadata(QZ_Database* db, const float* data, size_t dimension,
                                   const char* metadata_key, const char* metadata_value) {
  return db_add_vector_with_metadata(db, data, dimension, metadata_key, metadata_value);
}
int qz_db_add_vector_with_rich_metadata(QZ_Database* db, const float* data, size_t dimension,
                                        const char** metadata_keys, const char** metadata_values,
                                        size_t metadata_count) {
  return db_add_vector_with_rich_metadata(db, data, dimension, metadata_keys, metadata_values,
                                          metadata_count);
}
int qz_db_search(const QZ_Database* db, const float* query_data, size_t k, QZ_SearchResult* results,
                 QZ_DistanceType distance_type) {
  return db_search(db, query_data, k, results, distance_type);
}
int qz_db_search_filtered(const QZ_Database* db, const float* query_data, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType distance_type,
                          const char* filter_key, const char* filter_value) {
  return db_search_filtered(db, query_data, k, results, distance_type, filter_key, filter_value);
}
int qz_db_search_batch(const QZ_Database* db, const float* queries, size_t qcount, size_t k,
                       QZ_SearchResult* results, QZ_DistanceType distance_type) {
  return db_search_batch(db, queries, qcount, k, results, distance_type);
}
int qz_db_ivfpq_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_ivfpq_train(db, data, count, dimension);
}
struct QZ_Database* qz_db_open_with_ivfflat_config(const char* filepath, size_t dimension,
                                                   QZ_IndexType index_type,
                                                   const QZ_IVFFlatConfig* config) {
  return db_open_with_ivfflat_config(filepath, dimension, index_type, config);
}
struct QZ_Database* qz_db_open_with_ivfsq8_config(const char* filepath, size_t dimension,
                                                  QZ_IndexType index_type,
                                                  const QZ_IVFSQ8Config* config) {
  return db_open_with_ivfsq8_config(filepath, dimension, index_type, config);
}
struct QZ_Database* qz_db_open_with_ivfturboquant_config(const char* filepath, size_t dimension,
                                                         QZ_IndexType index_type,
                                                         const QZ_IVFTurboQuantConfig* config) {
  return db_open_with_ivfturboquant_config(filepath, dimension, index_type, config);
}
QZ_Database* qz_db_open_with_pq_config(const char* filepath, size_t dimension,
                                       QZ_IndexType index_type, const QZ_PQConfig* config) {
  return db_open_with_pq_config(filepath, dimension, index_type, config);
}
QZ_Database* qz_db_open_with_lsh_config(const char* filepath, size_t dimension,
                                        QZ_IndexType index_type, const QZ_LSHConfig* config) {
  return db_open_with_lsh_config(filepath, dimension, index_type, config);
}
QZ_IndexType qz_index_suggest(size_t dimension, size_t expected_count) {
  return index_suggest(dimension, expected_count);
}
void qz_db_get_stats(const QZ_Database* db, QZ_DBStats* out) { db_get_stats(db, out); }
void qz_db_set_cosine_normalized(QZ_Database* db, int enabled) {
  db_set_cosine_normalized(db, enabled);
}
int qz_db_delete_vector_by_index(QZ_Database* db, size_t vector_index) {
  return db_delete_vector_by_index(db, vector_index);
}
int qz_db_update_vector(QZ_Database* db, size_t vector_index, const float* new_data,
                        size_t dimension) {
  return db_update_vector(db, vector_index, new_data, dimension);
}
int qz_db_update_vector_metadata(QZ_Database* db, size_t vector_index, const char** metadata_keys,
                                 const char** metadata_values, size_t metadata_count) {
  return db_update_vector_metadata(db, vector_index, metadata_keys, metadata_values,
                                   metadata_count);
}
int qz_db_ivfflat_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_ivfflat_train(db, data, count, dimension);
}
int qz_db_ivfsq8_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_ivfsq8_train(db, data, count, dimension);
}
int qz_db_ivfturboquant_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_ivfturboquant_train(db, data, count, dimension);
}
int qz_db_pq_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_pq_train(db, data, count, dimension);
}
int qz_db_add_vectors(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_add_vectors(db, data, count, dimension);
}
int qz_db_add_vectors_with_metadata(QZ_Database* db, const float* data, const char** keys,
                                    const char** values, size_t count, size_t dimension) {
  return db_add_vectors_with_metadata(db, data, keys, values, count, dimension);
}
int qz_db_add_sparse_vector(QZ_Database* db, const uint32_t* indices, const float* values,
                            size_t nnz, size_t dimension, const char* metadata_key,
                            const char* metadata_value) {
  return db_add_sparse_vector(db, indices, values, nnz, dimension, metadata_key, metadata_value);
}
int qz_db_upsert(QZ_Database* db, size_t vector_index, const float* data, size_t dimension) {
  return db_upsert(db, vector_index, data, dimension);
}
int qz_db_upsert_with_metadata(QZ_Database* db, size_t vector_index, const float* data,
                               size_t dimension, const char** metadata_keys,
                               const char** metadata_values, size_t metadata_count) {
  return db_upsert_with_metadata(db, vector_index, data, dimension, metadata_keys, metadata_values,
                                 metadata_count);
}
int qz_db_delete_vectors(QZ_Database* db, const size_t* indices, size_t count) {
  return db_delete_vectors(db, indices, count);
}
int qz_db_search_with_filter_expr(const QZ_Database* db, const float* query_data, size_t k,
                                  QZ_SearchResult* results, QZ_DistanceType distance_type,
                                  const char* filter_expr) {
  return db_search_with_filter_expr(db, query_data, k, results, distance_type, filter_expr);
}
int qz_db_search_ivfpq_opts(const QZ_Database* db, const float* query_data, size_t k,
                            QZ_SearchResult* results, QZ_DistanceType distance_type,
                            size_t nprobe_override, size_t rerank_top) {
  return db_search_ivfpq_opts(db, query_data, k, results, distance_type, nprobe_override,
                              rerank_top);
}
int qz_db_search_sparse(const QZ_Database* db, const uint32_t* indices, const float* values,
                        size_t nnz, size_t k, QZ_SearchResult* results,
                        QZ_DistanceType distance_type) {
  return db_search_sparse(db, indices, values, nnz, k, results, distance_type);
}
int qz_db_range_search(const QZ_Database* db, const float* query_data, float radius,
                       QZ_SearchResult* results, size_t max_results,
                       QZ_DistanceType distance_type) {
  return db_range_search(db, query_data, radius, results, max_results, distance_type);
}
int qz_db_range_search_filtered(const QZ_Database* db, const float* query_data, float radius,
                                QZ_SearchResult* results, size_t max_results,
                                QZ_DistanceType distance_type, const char* filter_key,
                                const char* filter_value) {
  return db_range_search_filtered(db, query_data, radius, results, max_results, distance_type,
                                  filter_key, filter_value);
}
int qz_db_search_with_params(const QZ_Database* db, const float* query_data, size_t k,
                             QZ_SearchResult* results, QZ_DistanceType distance_type,
                             const QZ_SearchParams* params) {
  return db_search_with_params(db, query_data, k, results, distance_type, params);
}
int qz_db_scroll(const QZ_Database* db, size_t offset, size_t limit, QZ_ScrollResult* results) {
  return db_scroll(db, offset, limit, results);
}
void qz_db_set_exact_search_threshold(QZ_Database* db, size_t threshold) {
  db_set_exact_search_threshold(db, threshold);
}
void qz_db_set_force_exact_search(QZ_Database* db, int enabled) {
  db_set_force_exact_search(db, enabled);
}
int qz_db_set_resource_limits(QZ_Database* db, const QZ_ResourceLimits* limits) {
  return db_set_resource_limits(db, limits);
}
void qz_db_get_resource_limits(const QZ_Database* db, QZ_ResourceLimits* limits) {
  db_get_resource_limits(db, limits);
}
size_t qz_db_get_memory_usage(const QZ_Database* db) { return db_get_memory_usage(db); }
size_t qz_db_get_concurrent_operations(const QZ_Database* db) {
  return db_get_concurrent_operations(db);
}
int qz_db_get_detailed_stats(const QZ_Database* db, QZ_DetailedStats* out) {
  return db_get_detailed_stats(db, out);
}
void qz_db_free_detailed_stats(QZ_DetailedStats* stats) { db_free_detailed_stats(stats); }
int qz_db_health_check(const QZ_Database* db) { return db_health_check(db); }
void qz_db_record_latency(QZ_Database* db, uint64_t latency_us, int is_insert) {
  db_record_latency(db, latency_us, is_insert);
}
void qz_db_record_recall(QZ_Database* db, double recall) { db_record_recall(db, recall); }
size_t qz_database_count(const QZ_Database* db) { return database_count(db); }
size_t qz_database_dimension(const QZ_Database* db) { return database_dimension(db); }
const float* qz_database_get_vector(const QZ_Database* db, size_t index) {
  return database_get_vector(db, index);
}

// Database file, compaction, JSON lines

QZ_Database* qz_db_open_with_ivfpq_config(const char* filepath, size_t dimension, QZ_IndexType index_type, const QZ_IVFPQConfig* config) { return db_open_with_ivfpq_config(filepath, dimension, index_type, config); }
int qz_db_save(const QZ_Database* db, const char* filepath) { return db_save(db, filepath); }
QZ_Database* qz_db_open_from_memory(const void* data, size_t size, size_t dimension, QZ_IndexType index_type) { return db_open_from_memory(data, size, dimension, index_type); }
QZ_Database* qz_db_open_mmap(const char* filepath, size_t dimension, QZ_IndexType index_type) { return db_open_mmap(filepath, dimension, index_type); }
int qz_db_compact(QZ_Database* db) { return db_compact(db); }
int qz_db_start_background_compaction(QZ_Database* db) { return db_start_background_compaction(db); }
void qz_db_stop_background_compaction(QZ_Database* db) { db_stop_background_compaction(db); }
void qz_db_set_compaction_interval(QZ_Database* db, size_t interval_sec) { db_set_compaction_interval(db, interval_sec); }
void qz_db_set_wal_compaction_threshold(QZ_Database* db, size_t threshold_bytes) { db_set_wal_compaction_threshold(db, threshold_bytes); }
void qz_db_set_deleted_ratio_threshold(QZ_Database* db, double ratio) { db_set_deleted_ratio_threshold(db, ratio); }
int qz_db_export_json(const QZ_Database* db, const char* filepath) { return db_export_json(db, filepath); }
int qz_db_import_json(QZ_Database* db, const char* filepath) { return db_import_json(db, filepath); }

// ---- Write-ahead log

int qz_wal_truncate(QZ_WAL* wal) { return wal_truncate(wal); }
int qz_wal_append_insert(QZ_WAL* wal, const float* data, size_t dimension, const char* metadata_key,
                         const char* metadata_value) {
  return wal_append_insert(wal, data, dimension, metadata_key, metadata_value);
}
int qz_wal_append_insert_rich(QZ_WAL* wal, const float* data, size_t dimension,
                              const char** metadata_keys, const char** metadata_values,
                              size_t metadata_count) {
  return wal_append_insert_rich(wal, data, dimension, metadata_keys, metadata_values,
                                metadata_count);
}

// ---- Vectors and their metadata

QZ_Vector* qz_vector_create_from_data(size_t dimension, const float* data) {
  return vector_create_from_data(dimension, data);
}
int qz_vector_set_metadata(QZ_Vector* vector, const char* key, const char* value) {
  return vector_set_metadata(vector, key, value);
}
void qz_vector_destroy(QZ_Vector* vector) { vector_destroy(vector); }

// ---- KD-tree

// The KD-tree now links rows of the database's row store; a bare vector and no store give it
// nothing to link, so this old entry point refuses every call.
int qz_kdtree_insert(QZ_KDNode** root, QZ_Vector* point, size_t depth) {
  (void)root;
  (void)point;
  (void)depth;
  return -1;
}

// ---- REST server settings

void qz_server_config_init(QZ_ServerConfig* config) { server_config_init(config); }
QZ_Server* qz_server_create(QZ_Database* db, const QZ_ServerConfig* config) {
  return server_create(db, config);
}
int qz_server_start(QZ_Server* server) { return server_start(server); }
int qz_server_stop(QZ_Server* server) { return server_stop(server); }
void qz_server_destroy(QZ_Server* server) { server_destroy(server); }
int qz_server_is_running(const QZ_Server* server) { return server_is_running(server); }
int qz_server_get_stats(const QZ_Server* server, QZ_ServerStats* stats) {
  return server_get_stats(server, stats);
}
uint16_t qz_server_get_port(const QZ_Server* server) { return server_get_port(server); }

}  // extern "C"
