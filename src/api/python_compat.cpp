// The qz_-prefixed forwarders: one plain call per name, arguments and result unchanged.
// Every target catches its own exceptions and reports failure through its result, so a
// forwarder needs no guard of its own; adding one would duplicate each target's failure value.
#include "api/python_compat.h"

extern "C" {

// ---- Database handle and its operations

QZ_Database* qz_db_open(const char* filepath, size_t dimension, QZ_IndexType index_type) {
  // C linkage keeps the exported symbol exactly qz_db_open, the text a binding looks up, and it
  // rules out overloads, so each kind of index config needs an opener with a name of its own.
  return db_open(filepath, dimension, index_type);
}
// Nothing here checks that index_type and config belong together. A config for one kind of index
// next to the type of another reaches the target as it stands, and the target decides what that
// means.
QZ_Database* qz_db_open_with_hnsw_config(const char* filepath, size_t dimension,
                                         QZ_IndexType index_type,
                                         const struct QZ_HNSWConfig* config) {
  return db_open_with_hnsw_config(filepath, dimension, index_type, config);
}
// The handle arrives by value, so the caller's own variable still holds the old address after the
// close. The caller has to drop it and must not pass it to another call.
void qz_db_close(QZ_Database* db) { db_close(db); }
// dimension counts floats, not bytes: 128 stands for a buffer of 512 bytes with 4-byte floats. The
// pointer carries no length, so the target cannot notice a buffer shorter than that.
int qz_db_add_vector(QZ_Database* db, const float* data, size_t dimension) {
  return db_add_vector(db, data, dimension);
}
// Takes a single key and value as two plain strings. Several pairs for one vector go through
// qz_db_add_vector_with_rich_metadata, which takes arrays.
int qz_db_add_vector_with_metadata(QZ_Database* db, const float* data, size_t dimension,
                                   const char* metadata_key, const char* metadata_value) {
  return db_add_vector_with_metadata(db, data, dimension, metadata_key, metadata_value);
}
// metadata_count is the one length given for both arrays, so they must be equally long. A shorter
// values array would be read past its end without the target being able to tell.
int qz_db_add_vector_with_rich_metadata(QZ_Database* db, const float* data, size_t dimension,
                                        const char** metadata_keys, const char** metadata_values,
                                        size_t metadata_count) {
  return db_add_vector_with_rich_metadata(db, data, dimension, metadata_keys, metadata_values,
                                          metadata_count);
}
// No dimension is passed, so the target has to take the query's length from the database. The
// caller must size query_data to qz_database_dimension, and results to k, because neither pointer
// tells its length.
int qz_db_search(const QZ_Database* db, const float* query_data, size_t k, QZ_SearchResult* results,
                 QZ_DistanceType distance_type) {
  return db_search(db, query_data, k, results, distance_type);
}
// The filter is one key and one value. A condition that needs more than that goes to
// qz_db_search_with_filter_expr as a single string.
int qz_db_search_filtered(const QZ_Database* db, const float* query_data, size_t k,
                          QZ_SearchResult* results, QZ_DistanceType distance_type,
                          const char* filter_key, const char* filter_value) {
  return db_search_filtered(db, query_data, k, results, distance_type, filter_key, filter_value);
}
// qcount comes before k and both are size_t, so a swap compiles. 10 queries with k of 5 and 5
// queries with k of 10 have the same product, 50, so the size of the result array would not give
// the mistake away.
int qz_db_search_batch(const QZ_Database* db, const float* queries, size_t qcount, size_t k,
                       QZ_SearchResult* results, QZ_DistanceType distance_type) {
  return db_search_batch(db, queries, qcount, k, results, distance_type);
}
// data is one flat block of count times dimension floats: 1000 training rows of 64 floats are
// 64000 floats. Rows are not separate pointers.
int qz_db_ivfpq_train(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_ivfpq_train(db, data, count, dimension);
}
// In C++ the struct keyword in front of QZ_Database changes nothing, so the handle has the same
// type as the one from qz_db_open and fits the same calls.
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
// Needs no open database, so it can run first. Its result has the type that the openers take as
// index_type and can be handed straight to one of them.
QZ_IndexType qz_index_suggest(size_t dimension, size_t expected_count) {
  return index_suggest(dimension, expected_count);
}
// The result is void, so the caller gets no status. Clearing the struct before the call is the way
// to recognise one that was left unfilled.
void qz_db_get_stats(const QZ_Database* db, QZ_DBStats* out) { db_get_stats(db, out); }
// The flag is an int because the interface is C. It is not reduced to 0 or 1 here, so a value such
// as 2 reaches the target as 2.
void qz_db_set_cosine_normalized(QZ_Database* db, int enabled) {
  db_set_cosine_normalized(db, enabled);
}
int qz_db_delete_vector_by_index(QZ_Database* db, size_t vector_index) {
  return db_delete_vector_by_index(db, vector_index);
}
// The row index comes before the data, unlike in qz_db_add_vector, where the data follows the
// handle directly.
int qz_db_update_vector(QZ_Database* db, size_t vector_index, const float* new_data,
                        size_t dimension) {
  return db_update_vector(db, vector_index, new_data, dimension);
}
int qz_db_update_vector_metadata(QZ_Database* db, size_t vector_index, const char** metadata_keys,
                                 const char** metadata_values, size_t metadata_count) {
  return db_update_vector_metadata(db, vector_index, metadata_keys, metadata_values,
                                   metadata_count);
}
// The ivfpq, ivfflat, ivfsq8, ivfturboquant and pq trainers share one parameter list. A forwarder
// that called the wrong one would still compile, so compare the two names when copying one of
// these.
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
// count precedes dimension and both are size_t. Swapped, 100 rows of 128 floats become 128 rows of
// 100: the same 12800 floats, so no read leaves the buffer and just the row boundaries are wrong.
int qz_db_add_vectors(QZ_Database* db, const float* data, size_t count, size_t dimension) {
  return db_add_vectors(db, data, count, dimension);
}
// Here count is the number of vectors, as in qz_db_add_vectors, not a number of pairs for one
// vector as metadata_count is in the rich variant. The two key and value arrays sit between the
// data and the count.
int qz_db_add_vectors_with_metadata(QZ_Database* db, const float* data, const char** keys,
                                    const char** values, size_t count, size_t dimension) {
  return db_add_vectors_with_metadata(db, data, keys, values, count, dimension);
}
// nnz is the length of both indices and values, while dimension is the full width of the vector.
// Three stored entries in a width of 10000 are nnz 3 and dimension 10000. The two are neighbours
// of one type, so a swap would make the target read far past both arrays.
int qz_db_add_sparse_vector(QZ_Database* db, const uint32_t* indices, const float* values,
                            size_t nnz, size_t dimension, const char* metadata_key,
                            const char* metadata_value) {
  return db_add_sparse_vector(db, indices, values, nnz, dimension, metadata_key, metadata_value);
}
// vector_index is unsigned. A caller in another language that passes -1 hands over
// 18446744073709551615 where size_t has 64 bits, not an "append" marker.
int qz_db_upsert(QZ_Database* db, size_t vector_index, const float* data, size_t dimension) {
  return db_upsert(db, vector_index, data, dimension);
}
int qz_db_upsert_with_metadata(QZ_Database* db, size_t vector_index, const float* data,
                               size_t dimension, const char** metadata_keys,
                               const char** metadata_values, size_t metadata_count) {
  return db_upsert_with_metadata(db, vector_index, data, dimension, metadata_keys, metadata_values,
                                 metadata_count);
}
// indices must be an array of native size_t. With 64-bit size_t on a little-endian machine, an
// array of 32-bit integers starting 1, 2 would be read as the single index 8589934593, and the
// read would run to twice the array's length.
int qz_db_delete_vectors(QZ_Database* db, const size_t* indices, size_t count) {
  return db_delete_vectors(db, indices, count);
}
// filter_expr takes the place of the key and value pair of qz_db_search_filtered. The string is
// not parsed or tested here.
int qz_db_search_with_filter_expr(const QZ_Database* db, const float* query_data, size_t k,
                                  QZ_SearchResult* results, QZ_DistanceType distance_type,
                                  const char* filter_expr) {
  return db_search_with_filter_expr(db, query_data, k, results, distance_type, filter_expr);
}
// nprobe_override and rerank_top are adjacent size_t values, so the compiler cannot catch them in
// the wrong order. They must stay in the order of the signature.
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
// The array comes before its capacity here (results, max_results), while the k searches put the
// count first (k, results). Keep the difference when adding a variant, since bindings depend on
// each position.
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
// params is a pointer to const, so the caller's struct is an input and can be reused for the next
// search. It supplements k and distance_type, which are still passed on their own.
int qz_db_search_with_params(const QZ_Database* db, const float* query_data, size_t k,
                             QZ_SearchResult* results, QZ_DistanceType distance_type,
                             const QZ_SearchParams* params) {
  return db_search_with_params(db, query_data, k, results, distance_type, params);
}
// offset goes first and limit second. Both are size_t, so a request for (100, 50) that was swapped
// would compile and ask for (50, 100).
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
// Fills the same struct type that qz_db_set_resource_limits reads. A caller who wants to change
// one limit can read the struct, edit that field and set it back, which leaves the other fields as
// they were.
void qz_db_get_resource_limits(const QZ_Database* db, QZ_ResourceLimits* limits) {
  db_get_resource_limits(db, limits);
}
// A binding has to declare the size_t result. One that assumes a 32-bit integer would cut
// 5368709120 down to 1073741824.
size_t qz_db_get_memory_usage(const QZ_Database* db) { return db_get_memory_usage(db); }
size_t qz_db_get_concurrent_operations(const QZ_Database* db) {
  return db_get_concurrent_operations(db);
}
int qz_db_get_detailed_stats(const QZ_Database* db, QZ_DetailedStats* out) {
  return db_get_detailed_stats(db, out);
}
// Takes a struct that qz_db_get_detailed_stats has filled. One that was never initialised would
// hand the target whatever bytes the caller's memory held.
void qz_db_free_detailed_stats(QZ_DetailedStats* stats) { db_free_detailed_stats(stats); }
int qz_db_health_check(const QZ_Database* db) { return db_health_check(db); }
// The caller does the timing and reports it. The figure is an integer in microseconds, so 1.5 ms
// is passed as 1500.
void qz_db_record_latency(QZ_Database* db, uint64_t latency_us, int is_insert) {
  db_record_latency(db, latency_us, is_insert);
}
void qz_db_record_recall(QZ_Database* db, double recall) { db_record_recall(db, recall); }
size_t qz_database_count(const QZ_Database* db) { return database_count(db); }
size_t qz_database_dimension(const QZ_Database* db) { return database_dimension(db); }
// The pointer is handed back without a copy and without a length. The caller must not write
// through it, and takes the number of floats from qz_database_dimension.
const float* qz_database_get_vector(const QZ_Database* db, size_t index) {
  return database_get_vector(db, index);
}

// Database file, compaction, JSON lines

QZ_Database* qz_db_open_with_ivfpq_config(const char* filepath, size_t dimension,
                                          QZ_IndexType index_type, const QZ_IVFPQConfig* config) {
  return db_open_with_ivfpq_config(filepath, dimension, index_type, config);
}
// A null filepath means the database's own file, and 0 means success, as network_save relies on.
// The name rules, the check for files already there and the copy limit sit in network_save, ahead
// of its db_save call, so a save from here does not pass through them. It is not recorded there
// either: a network client that later asks for the same unreserved name beside the database gets
// kTaken, because the file there is not the one its last network save left.
int qz_db_save(const QZ_Database* db, const char* filepath) { return db_save(db, filepath); }
// data is untyped and size counts bytes, unlike the float counts of the vector calls. The block is
// passed on without a copy, so nothing here keeps it alive for the caller.
QZ_Database* qz_db_open_from_memory(const void* data, size_t size, size_t dimension,
                                    QZ_IndexType index_type) {
  return db_open_from_memory(data, size, dimension, index_type);
}
QZ_Database* qz_db_open_mmap(const char* filepath, size_t dimension, QZ_IndexType index_type) {
  return db_open_mmap(filepath, dimension, index_type);
}
int qz_db_compact(QZ_Database* db) { return db_compact(db); }
// Returns a status, while the matching stop returns nothing. A caller can therefore learn that
// starting failed but gets no report from stopping.
int qz_db_start_background_compaction(QZ_Database* db) {
  return db_start_background_compaction(db);
}
void qz_db_stop_background_compaction(QZ_Database* db) { db_stop_background_compaction(db); }
// The interval is a whole number of seconds. A binding that starts from a fraction must round it
// itself, and 0.5 cut to an integer arrives as 0.
void qz_db_set_compaction_interval(QZ_Database* db, size_t interval_sec) {
  db_set_compaction_interval(db, interval_sec);
}
void qz_db_set_wal_compaction_threshold(QZ_Database* db, size_t threshold_bytes) {
  db_set_wal_compaction_threshold(db, threshold_bytes);
}
void qz_db_set_deleted_ratio_threshold(QZ_Database* db, double ratio) {
  db_set_deleted_ratio_threshold(db, ratio);
}
int qz_db_export_json(const QZ_Database* db, const char* filepath) {
  return db_export_json(db, filepath);
}
// Imports into the database that is already open, hence the handle that is not const. The export
// takes a const handle because it just reads.
int qz_db_import_json(QZ_Database* db, const char* filepath) {
  return db_import_json(db, filepath);
}

// ---- Write-ahead log

int qz_wal_truncate(QZ_WAL* wal) { return wal_truncate(wal); }
// Works on a log handle, not on a database handle, so the caller names the log to be written. The
// metadata is one pair, as in qz_db_add_vector_with_metadata.
int qz_wal_append_insert(QZ_WAL* wal, const float* data, size_t dimension, const char* metadata_key,
                         const char* metadata_value) {
  return wal_append_insert(wal, data, dimension, metadata_key, metadata_value);
}
// The array form of the insert record: one metadata_count covers keys and values, as in the rich
// add of the database.
int qz_wal_append_insert_rich(QZ_WAL* wal, const float* data, size_t dimension,
                              const char** metadata_keys, const char** metadata_values,
                              size_t metadata_count) {
  return wal_append_insert_rich(wal, data, dimension, metadata_keys, metadata_values,
                                metadata_count);
}

// ---- Vectors and their metadata

QZ_Vector* qz_vector_create_from_data(size_t dimension, const float* data) {
  // The dimension comes before the data here, the reverse of qz_db_add_vector. A binding without
  // declared parameter types would not notice the two being mixed up.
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
  // The arguments are not read, so the answer is the same for null pointers and for valid ones.
  // *root is left as it was, and point is neither linked nor freed, so the caller still has to
  // release it with qz_vector_destroy.
  return -1;
}

// ---- REST server settings

void qz_server_config_init(QZ_ServerConfig* config) { server_config_init(config); }
// config is const here, so it has to be filled in beforehand, with qz_server_config_init for the
// starting values and then the caller's own changes. The handle returned is what start, stop and
// destroy work on.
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
// The port is an unsigned 16-bit value. Read as a signed one, port 50000 would show up as -15536.
uint16_t qz_server_get_port(const QZ_Server* server) { return server_get_port(server); }

// ---- Namespaces

QZ_NamespaceManager* qz_namespace_manager_create(const char* base_path) {
  return namespace_manager_create(base_path);
}
void qz_namespace_manager_destroy(QZ_NamespaceManager* manager) {
  namespace_manager_destroy(manager);
}
// As copy_name_reserved records, creating a namespace adopts a "<name>.qzdb" file that is already
// in place. That is why network_save refuses copies ending in that suffix.
QZ_Namespace* qz_namespace_create(QZ_NamespaceManager* manager, const QZ_NamespaceConfig* config) {
  return namespace_create(manager, config);
}
QZ_Namespace* qz_namespace_get(QZ_NamespaceManager* manager, const char* name) {
  return namespace_get(manager, name);
}
int qz_namespace_delete(QZ_NamespaceManager* manager, const char* name) {
  return namespace_delete(manager, name);
}
// names is a pointer to the caller's char** variable: the target stores the array's address there
// and the number of strings in count. Both variables must exist before the call, and the array is
// of no use without the count.
int qz_namespace_list(QZ_NamespaceManager* manager, char*** names, size_t* count) {
  return namespace_list(manager, names, count);
}
int qz_namespace_get_info(QZ_Namespace* ns, QZ_NamespaceInfo* info) {
  return namespace_get_info(ns, info);
}
// Takes the info struct filled by qz_namespace_get_info, not the namespace itself, so the
// namespace handle stays usable.
void qz_namespace_free_info(QZ_NamespaceInfo* info) { namespace_free_info(info); }
int qz_namespace_exists(QZ_NamespaceManager* manager, const char* name) {
  return namespace_exists(manager, name);
}
int qz_namespace_add_vector(QZ_Namespace* ns, const float* data, size_t dimension) {
  return namespace_add_vector(ns, data, dimension);
}
// count is the number of key and value pairs for this one vector. In
// qz_db_add_vectors_with_metadata a parameter of the same name counts vectors.
int qz_namespace_add_vector_with_metadata(QZ_Namespace* ns, const float* data, size_t dimension,
                                          const char** keys, const char** values, size_t count) {
  return namespace_add_vector_with_metadata(ns, data, dimension, keys, values, count);
}
int qz_namespace_search(QZ_Namespace* ns, const float* query, size_t k, QZ_SearchResult* results,
                        QZ_DistanceType distance_type) {
  return namespace_search(ns, query, k, results, distance_type);
}
int qz_namespace_search_filtered(QZ_Namespace* ns, const float* query, size_t k,
                                 QZ_SearchResult* results, QZ_DistanceType distance_type,
                                 const char* filter_key, const char* filter_value) {
  return namespace_search_filtered(ns, query, k, results, distance_type, filter_key, filter_value);
}
int qz_namespace_delete_vector(QZ_Namespace* ns, size_t vector_index) {
  return namespace_delete_vector(ns, vector_index);
}
size_t qz_namespace_count(QZ_Namespace* ns) { return namespace_count(ns); }
int qz_namespace_save(QZ_Namespace* ns) { return namespace_save(ns); }
int qz_namespace_manager_save_all(QZ_NamespaceManager* manager) {
  return namespace_manager_save_all(manager);
}
// This too adopts the ".qzdb" files it finds, so a file dropped under that suffix would turn into
// a namespace. copy_name_reserved keeps network clients from planting one.
int qz_namespace_manager_load_all(QZ_NamespaceManager* manager) {
  return namespace_manager_load_all(manager);
}
// The result is an ordinary QZ_Database*, so it fits the qz_db_ calls that have no namespace
// counterpart, such as the training ones.
QZ_Database* qz_namespace_get_db(QZ_Namespace* ns) { return namespace_get_db(ns); }
void qz_namespace_config_init(QZ_NamespaceConfig* config) { namespace_config_init(config); }

// ---- Replication bookkeeping

void qz_replication_config_init(QZ_ReplicationConfig* config) { replication_config_init(config); }
QZ_ReplicationManager* qz_replication_create(QZ_Database* db, const QZ_ReplicationConfig* config) {
  return replication_create(db, config);
}
void qz_replication_destroy(QZ_ReplicationManager* mgr) { replication_destroy(mgr); }
int qz_replication_start(QZ_ReplicationManager* mgr) { return replication_start(mgr); }
int qz_replication_stop(QZ_ReplicationManager* mgr) { return replication_stop(mgr); }
// node_id and address are both plain strings, so the order matters and the compiler does not guard
// it. The same node_id is what qz_replication_remove_follower takes later.
int qz_replication_add_follower(QZ_ReplicationManager* mgr, const char* node_id,
                                const char* address) {
  return replication_add_follower(mgr, node_id, address);
}
int qz_replication_sync_commit(QZ_ReplicationManager* mgr, uint32_t timeout_ms) {
  return replication_sync_commit(mgr, timeout_ms);
}
// The caller reports how much was appended, as two numbers. No log data goes through this call,
// and entries must stay ahead of bytes because both are uint64_t.
int qz_replication_leader_append_wal(QZ_ReplicationManager* mgr, uint64_t entries, uint64_t bytes) {
  return replication_leader_append_wal(mgr, entries, bytes);
}
// The role is handed out as a plain int, so a binding needs no enum type for the result.
int qz_replication_get_role(const QZ_ReplicationManager* mgr) { return replication_get_role(mgr); }
int qz_replication_step_down(QZ_ReplicationManager* mgr) { return replication_step_down(mgr); }
int qz_replication_request_leadership(QZ_ReplicationManager* mgr) {
  return replication_request_leadership(mgr);
}
int qz_replication_remove_follower(QZ_ReplicationManager* mgr, const char* node_id) {
  return replication_remove_follower(mgr, node_id);
}
// The target stores an array in *replicas and its length in *count. Keep both, since
// qz_replication_free_replicas needs the count again.
int qz_replication_list_replicas(const QZ_ReplicationManager* mgr, QZ_ReplicaInfo** replicas,
                                 size_t* count) {
  return replication_list_replicas(mgr, replicas, count);
}
// A pointer does not tell how many elements it leads to, so the count from the list call must come
// back unchanged. A smaller one would leave the last elements out, and a larger one would run past
// the array.
void qz_replication_free_replicas(QZ_ReplicaInfo* replicas, size_t count) {
  replication_free_replicas(replicas, count);
}
// The lag is signed, while qz_replication_wait_sync takes max_lag as size_t. Test for a negative
// value before passing one on as the other: -1 would become the largest size_t and allow any lag.
int64_t qz_replication_get_lag(const QZ_ReplicationManager* mgr) {
  return replication_get_lag(mgr);
}
// max_lag and timeout_ms are both integers, so a swap compiles. A lag of 10 within 5000 ms would
// turn into a lag of 5000 within 10 ms.
int qz_replication_wait_sync(QZ_ReplicationManager* mgr, size_t max_lag, uint32_t timeout_ms) {
  return replication_wait_sync(mgr, max_lag, timeout_ms);
}
int qz_replication_get_stats(const QZ_ReplicationManager* mgr, QZ_ReplicationStats* stats) {
  return replication_get_stats(mgr, stats);
}
void qz_replication_free_stats(QZ_ReplicationStats* stats) { replication_free_stats(stats); }
int qz_replication_is_healthy(const QZ_ReplicationManager* mgr) {
  return replication_is_healthy(mgr);
}

// ---- Shards

void qz_shard_config_init(QZ_ShardConfig* config) { shard_config_init(config); }
QZ_ShardManager* qz_shard_manager_create(const QZ_ShardConfig* config) {
  return shard_manager_create(config);
}
void qz_shard_manager_destroy(QZ_ShardManager* mgr) { shard_manager_destroy(mgr); }
int qz_shard_add(QZ_ShardManager* mgr, uint32_t shard_id, const char* node_address) {
  return shard_add(mgr, shard_id, node_address);
}
int qz_shard_remove(QZ_ShardManager* mgr, uint32_t shard_id) { return shard_remove(mgr, shard_id); }
// The result is a signed int, while the calls that take a shard id want uint32_t. Check for a
// negative result before feeding it back, because -1 would become shard 4294967295.
int qz_shard_for_vector(const QZ_ShardManager* mgr, uint64_t vector_id) {
  return shard_for_vector(mgr, vector_id);
}
// The key is raw bytes with an explicit length, so it may contain zero bytes and need not be a
// string. For text, key_len has to be counted the same way each time: with and without the final
// zero are different keys.
int qz_shard_for_key(const QZ_ShardManager* mgr, const void* key, size_t key_len) {
  return shard_for_key(mgr, key, key_len);
}
int qz_shard_get_info(const QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardInfo* info) {
  return shard_get_info(mgr, shard_id, info);
}
// Hands out an array through *shards together with its length. Both go back to qz_shard_free_list
// when the caller is done.
int qz_shard_list(const QZ_ShardManager* mgr, QZ_ShardInfo** shards, size_t* count) {
  return shard_list(mgr, shards, count);
}
void qz_shard_free_list(QZ_ShardInfo* shards, size_t count) { shard_free_list(shards, count); }
int qz_shard_set_state(QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardState state) {
  return shard_set_state(mgr, shard_id, state);
}
int qz_shard_rebalance_start(QZ_ShardManager* mgr) { return shard_rebalance_start(mgr); }
// Two results in one call: the int is the target's own answer and the fraction or amount goes
// through progress, which must point to a double and not a float.
int qz_shard_rebalance_status(const QZ_ShardManager* mgr, double* progress) {
  return shard_rebalance_status(mgr, progress);
}
int qz_shard_rebalance_cancel(QZ_ShardManager* mgr) { return shard_rebalance_cancel(mgr); }
// Ties an already open database to a shard id, where qz_shard_add takes just an address as text.
// The handle can be asked for again with qz_shard_get_local_db.
int qz_shard_attach_local(QZ_ShardManager* mgr, uint32_t shard_id, QZ_Database* db) {
  return shard_attach_local(mgr, shard_id, db);
}
QZ_Database* qz_shard_get_local_db(const QZ_ShardManager* mgr, uint32_t shard_id) {
  return shard_get_local_db(mgr, shard_id);
}

// ---- Cluster membership

void qz_cluster_config_init(QZ_ClusterConfig* config) { cluster_config_init(config); }
QZ_Cluster* qz_cluster_create(const QZ_ClusterConfig* config) { return cluster_create(config); }
void qz_cluster_destroy(QZ_Cluster* cluster) { cluster_destroy(cluster); }
int qz_cluster_start(QZ_Cluster* cluster) { return cluster_start(cluster); }
int qz_cluster_stop(QZ_Cluster* cluster) { return cluster_stop(cluster); }
int qz_cluster_get_local_node(const QZ_Cluster* cluster, QZ_NodeInfo* info) {
  return cluster_get_local_node(cluster, info);
}
// info points to one struct of the caller's, and the node is chosen by its string id. For the
// whole membership qz_cluster_list_nodes hands out an array instead.
int qz_cluster_get_node(const QZ_Cluster* cluster, const char* node_id, QZ_NodeInfo* info) {
  return cluster_get_node(cluster, node_id, info);
}
int qz_cluster_list_nodes(const QZ_Cluster* cluster, QZ_NodeInfo** nodes, size_t* count) {
  return cluster_list_nodes(cluster, nodes, count);
}
void qz_cluster_free_node_info(QZ_NodeInfo* info) { cluster_free_node_info(info); }
// Releases the array form, with the count that qz_cluster_list_nodes stored. The single struct
// from the other two lookups goes to qz_cluster_free_node_info, so the two must not be mixed.
void qz_cluster_free_node_list(QZ_NodeInfo* nodes, size_t count) {
  cluster_free_node_list(nodes, count);
}

// ---- BM25 index

void qz_bm25_config_init(QZ_BM25Config* config) { bm25_config_init(config); }
QZ_BM25Index* qz_bm25_create(const QZ_BM25Config* config) { return bm25_create(config); }
void qz_bm25_destroy(QZ_BM25Index* index) { bm25_destroy(index); }
// The caller chooses doc_id, and the remove, update and score calls find the document by the same
// number. The caller has to keep the link between that number and its own record.
int qz_bm25_add_document(QZ_BM25Index* index, size_t doc_id, const char* text) {
  return bm25_add_document(index, doc_id, text);
}
// Takes terms that are already split, as an array with its count, where qz_bm25_add_document takes
// running text. The terms are not altered on the way through.
int qz_bm25_add_document_terms(QZ_BM25Index* index, size_t doc_id, const char** terms,
                               size_t term_count) {
  return bm25_add_document_terms(index, doc_id, terms, term_count);
}
int qz_bm25_remove_document(QZ_BM25Index* index, size_t doc_id) {
  return bm25_remove_document(index, doc_id);
}
int qz_bm25_update_document(QZ_BM25Index* index, size_t doc_id, const char* text) {
  return bm25_update_document(index, doc_id, text);
}
int qz_bm25_search(QZ_BM25Index* index, const char* query, size_t k, QZ_BM25Result* results) {
  return bm25_search(index, query, k, results);
}
// The score goes out through a pointer because the int result is needed for the status. A score
// should not be read before the status was checked.
int qz_bm25_score_document(QZ_BM25Index* index, size_t doc_id, const char* query, double* score) {
  return bm25_score_document(index, doc_id, query, score);
}
int qz_bm25_get_stats(QZ_BM25Index* index, QZ_BM25Stats* stats) {
  return bm25_get_stats(index, stats);
}
size_t qz_bm25_get_doc_freq(QZ_BM25Index* index, const char* term) {
  return bm25_get_doc_freq(index, term);
}
int qz_bm25_has_document(QZ_BM25Index* index, size_t doc_id) {
  return bm25_has_document(index, doc_id);
}
int qz_bm25_save(const QZ_BM25Index* index, const char* filepath) {
  return bm25_save(index, filepath);
}
// Returns a new handle instead of filling an existing index, so an index that the caller already
// holds is not replaced and still needs its own qz_bm25_destroy.
QZ_BM25Index* qz_bm25_load(const char* filepath) { return bm25_load(filepath); }

// ---- MMR re-ranking

void qz_mmr_config_init(QZ_MMRConfig* config) { mmr_config_init(config); }
// candidate_count is the one length for three inputs: candidates as a flat block of
// candidate_count times dimension floats, and the arrays of indices and distances beside it. It
// stands next to k, also size_t; with 50 candidates and k of 10, a swap would ask for 50 picks out
// of 10.
int qz_mmr_rerank(const float* query, size_t dimension, const float* candidates,
                  const size_t* candidate_indices, const float* candidate_distances,
                  size_t candidate_count, size_t k, const QZ_MMRConfig* config,
                  QZ_MMRResult* results) {
  return mmr_rerank(query, dimension, candidates, candidate_indices, candidate_distances,
                    candidate_count, k, config, results);
}
// db is an untyped pointer here, unlike in the other calls. The compiler therefore accepts any
// handle in this position, and the caller has to make sure it is the right kind.
int qz_mmr_search(const void* db, const float* query, size_t dimension, size_t k, size_t oversample,
                  const QZ_MMRConfig* config, QZ_MMRResult* results) {
  return mmr_search(db, query, dimension, k, oversample, config, results);
}

// ---- Batch k-NN engine

int qz_gpu_available(void) { return gpu_available(); }
int qz_gpu_device_count(void) { return gpu_device_count(); }
int qz_gpu_get_device_info(int device_id, QZ_GPUDeviceInfo* info) {
  return gpu_get_device_info(device_id, info);
}
void qz_gpu_config_init(QZ_GPUConfig* config) { gpu_config_init(config); }
QZ_GPUContext* qz_gpu_create(const QZ_GPUConfig* config) { return gpu_create(config); }
void qz_gpu_destroy(QZ_GPUContext* ctx) { gpu_destroy(ctx); }
int qz_gpu_synchronize(QZ_GPUContext* ctx) { return gpu_synchronize(ctx); }
// vectors is a flat block of count rows, and this is where the dimension is given. The later add,
// update and search calls on the index pass none, so their rows must have the same width.
QZ_GPUIndex* qz_gpu_index_create(QZ_GPUContext* ctx, const float* vectors, size_t count,
                                 size_t dimension) {
  return gpu_index_create(ctx, vectors, count, dimension);
}
QZ_GPUIndex* qz_gpu_index_from_db(QZ_GPUContext* ctx, const QZ_Database* db) {
  return gpu_index_from_db(ctx, db);
}
int qz_gpu_index_add(QZ_GPUIndex* index, const float* vectors, size_t count) {
  return gpu_index_add(index, vectors, count);
}
int qz_gpu_index_remove(QZ_GPUIndex* index, const size_t* indices, size_t count) {
  return gpu_index_remove(index, indices, count);
}
// One count covers both arrays: one entry of indices and one row of vectors for each replacement.
// With 3 indices and a width of 128, vectors has to hold 384 floats.
int qz_gpu_index_update(QZ_GPUIndex* index, const size_t* indices, const float* vectors,
                        size_t count) {
  return gpu_index_update(index, indices, vectors, count);
}
// Three results through three pointers of the same type, in the order count, dimension, memory
// use. Mixed-up pointers would compile and give plausible but wrong numbers.
int qz_gpu_index_info(const QZ_GPUIndex* index, size_t* count, size_t* dimension,
                      size_t* memory_usage) {
  return gpu_index_info(index, count, dimension, memory_usage);
}
void qz_gpu_index_destroy(QZ_GPUIndex* index) { gpu_index_destroy(index); }
// database is a bare block of floats here, not a QZ_Database handle, so its row count and width
// have to be passed too. A distance for each pair of query and row means num_queries times
// num_vectors floats of output: 10 queries against 1000 rows need 10000.
int qz_gpu_compute_distances(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                             const float* database, size_t num_vectors, size_t dimension,
                             QZ_GPUDistanceMetric metric, float* distances) {
  return gpu_compute_distances(ctx, queries, num_queries, database, num_vectors, dimension, metric,
                               distances);
}
int qz_gpu_index_compute_distances(QZ_GPUIndex* index, const float* queries, size_t num_queries,
                                   QZ_GPUDistanceMetric metric, float* distances) {
  return gpu_index_compute_distances(index, queries, num_queries, metric, distances);
}
// Has no k of its own, so the search settings have to come from params. indices and distances are
// separate output arrays instead of one array of result structs.
int qz_gpu_knn_search(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                      const float* database, size_t num_vectors, size_t dimension,
                      const QZ_GPUSearchParams* params, size_t* indices, float* distances) {
  return gpu_knn_search(ctx, queries, num_queries, database, num_vectors, dimension, params,
                        indices, distances);
}
int qz_gpu_index_knn_search(QZ_GPUIndex* index, const float* queries, size_t num_queries,
                            const QZ_GPUSearchParams* params, size_t* indices, float* distances) {
  return gpu_index_knn_search(index, queries, num_queries, params, indices, distances);
}
// The form for one query: there is no num_queries, so query holds a single row. Several queries
// belong in qz_gpu_index_knn_search.
int qz_gpu_index_search(QZ_GPUIndex* index, const float* query, const QZ_GPUSearchParams* params,
                        size_t* indices, float* distances) {
  return gpu_index_search(index, query, params, indices, distances);
}
int qz_gpu_batch_add(QZ_GPUContext* ctx, QZ_Database* db, const float* vectors, size_t count) {
  return gpu_batch_add(ctx, db, vectors, count);
}
// Here k is a plain argument after num_queries, not part of a params struct, and the rows come
// from an open database. Queries are one flat block whose width is not passed.
int qz_gpu_batch_search(QZ_GPUContext* ctx, const QZ_Database* db, const float* queries,
                        size_t num_queries, size_t k, size_t* indices, float* distances) {
  return gpu_batch_search(ctx, db, queries, num_queries, k, indices, distances);
}
int qz_gpu_get_stats(const QZ_GPUContext* ctx, QZ_GPUStats* stats) {
  return gpu_get_stats(ctx, stats);
}
int qz_gpu_reset_stats(QZ_GPUContext* ctx) { return gpu_reset_stats(ctx); }

// ---- LLM client

QZ_LLM* qz_llm_create(const QZ_LLMConfig* config) { return llm_create(config); }
void qz_llm_destroy(QZ_LLM* llm) { llm_destroy(llm); }
// The caller supplies the response struct and the target fills it. Release its contents with
// qz_llm_response_free before using the same struct for another call, or the earlier contents
// could no longer be reached.
int qz_llm_generate_response(QZ_LLM* llm, const QZ_LLMMessage* messages, size_t message_count,
                             const char* response_format, QZ_LLMResponse* response) {
  return llm_generate_response(llm, messages, message_count, response_format, response);
}
void qz_llm_response_free(QZ_LLMResponse* response) { llm_response_free(response); }
void qz_llm_message_free(QZ_LLMMessage* message) { llm_message_free(message); }
// Takes a whole array with its count, where qz_llm_message_free takes one message. An array should
// go through one of the two, not both.
void qz_llm_messages_free(QZ_LLMMessage* messages, size_t count) {
  llm_messages_free(messages, count);
}
// Bound to a client handle, so it cannot explain why qz_llm_create gave no client. The text is
// const and is passed on without a copy.
const char* qz_llm_get_last_error(QZ_LLM* llm) { return llm_get_last_error(llm); }
// Needs just the code and no client, so it also works when there is no handle to ask.
const char* qz_llm_error_string(int error_code) { return llm_error_string(error_code); }

// ---- Embedding service and cache

QZ_EmbeddingService* qz_embedding_service_create(const QZ_EmbeddingConfig* config) {
  return embedding_service_create(config);
}
void qz_embedding_service_destroy(QZ_EmbeddingService* service) {
  embedding_service_destroy(service);
}
// The length goes to *embedding_dim and the vector to *embedding. The parameter order is length
// first, the same as in the cache calls, so both pairs can be passed along alike.
int qz_embedding_generate(QZ_EmbeddingService* service, const char* text, size_t* embedding_dim,
                          float** embedding) {
  return embedding_generate(service, text, embedding_dim, embedding);
}
// Each text gets its own vector and its own length, hence the extra level of pointers:
// (*embeddings)[i] belongs with (*embedding_dims)[i]. The block is not flat as it is in the batch
// searches.
int qz_embedding_generate_batch(QZ_EmbeddingService* service, const char** texts, size_t text_count,
                                size_t** embedding_dims, float*** embeddings) {
  return embedding_generate_batch(service, texts, text_count, embedding_dims, embeddings);
}
// Returns the whole struct by value instead of filling one through a pointer. A binding must
// declare the exact layout as the return type, because the layout decides how the value comes
// back.
QZ_EmbeddingConfig qz_embedding_config_default(void) { return embedding_config_default(); }
void qz_embedding_config_free(QZ_EmbeddingConfig* config) { embedding_config_free(config); }
QZ_EmbeddingCache* qz_embedding_cache_create(size_t max_size) {
  return embedding_cache_create(max_size);
}
void qz_embedding_cache_destroy(QZ_EmbeddingCache* cache) { embedding_cache_destroy(cache); }
// The vector comes back as const, unlike the one from qz_embedding_generate. The caller may read
// it but must not write to it.
int qz_embedding_cache_get(QZ_EmbeddingCache* cache, const char* text, size_t* embedding_dim,
                           const float** embedding) {
  return embedding_cache_get(cache, text, embedding_dim, embedding);
}
int qz_embedding_cache_put(QZ_EmbeddingCache* cache, const char* text, size_t embedding_dim,
                           const float* embedding) {
  return embedding_cache_put(cache, text, embedding_dim, embedding);
}
void qz_embedding_cache_clear(QZ_EmbeddingCache* cache) { embedding_cache_clear(cache); }
// Three separate outputs of two types: size is a size_t, while hits and misses are uint64_t. The
// last two share a type, so their order is not guarded by the compiler.
void qz_embedding_cache_stats(QZ_EmbeddingCache* cache, size_t* size, uint64_t* hits,
                              uint64_t* misses) {
  embedding_cache_stats(cache, size, hits, misses);
}

// ---- Memory records, search, links, extraction and consolidation

QZ_MemoryLayerConfig qz_memory_layer_config_default(void) { return memory_layer_config_default(); }
QZ_MemoryLayer* qz_memory_layer_create(QZ_Database* db, const QZ_MemoryLayerConfig* config) {
  return memory_layer_create(db, config);
}
void qz_memory_layer_destroy(QZ_MemoryLayer* layer) { memory_layer_destroy(layer); }
char* qz_memory_add(QZ_MemoryLayer* layer, const char* content, const float* embedding,
                    QZ_MemoryMetadata* metadata) {
  return memory_add(layer, content, embedding, metadata);
}
int qz_memory_get(QZ_MemoryLayer* layer, const char* memory_id, QZ_MemoryResult* result) {
  return memory_get(layer, memory_id, result);
}
// The id is followed by the new vector and then the new metadata, both named as replacements. No
// dimension is passed, so the vector's length has to match what the layer works with.
int qz_memory_update(QZ_MemoryLayer* layer, const char* memory_id, const float* new_embedding,
                     QZ_MemoryMetadata* new_metadata) {
  return memory_update(layer, memory_id, new_embedding, new_metadata);
}
int qz_memory_delete(QZ_MemoryLayer* layer, const char* memory_id) {
  return memory_delete(layer, memory_id);
}
void qz_memory_result_free(QZ_MemoryResult* result) { memory_result_free(result); }
void qz_memory_metadata_free(QZ_MemoryMetadata* metadata) { memory_metadata_free(metadata); }
int qz_memory_search(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                     QZ_MemoryResult* results, QZ_DistanceType distance_type) {
  return memory_search(layer, query_embedding, k, results, distance_type);
}
// The two timestamps are time_t, so a binding must use the platform's width for that type. The
// lower bound comes first, and a swap would compile.
int qz_memory_search_filtered(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                              QZ_MemoryResult* results, QZ_DistanceType distance_type,
                              int memory_type, const char* source, time_t min_timestamp,
                              time_t max_timestamp) {
  return memory_search_filtered(layer, query_embedding, k, results, distance_type, memory_type,
                                source, min_timestamp, max_timestamp);
}
// Starts from a stored record's id instead of a query vector, so no embedding and no distance type
// are passed.
int qz_memory_get_related(QZ_MemoryLayer* layer, const char* memory_id, size_t k,
                          QZ_MemoryResult* results) {
  return memory_get_related(layer, memory_id, k, results);
}
// The return value is the array of texts, and the vectors and the number of entries come through
// pointers. Store the count along with the array, as the array's type does not tell its length.
char** qz_memory_extract_from_conversation(QZ_MemoryLayer* layer, const char* conversation,
                                           const char* conversation_id, float** embeddings,
                                           size_t* memory_count) {
  return memory_extract_from_conversation(layer, conversation, conversation_id, embeddings,
                                          memory_count);
}
char** qz_memory_extract_from_text(QZ_MemoryLayer* layer, const char* text, const char* source,
                                   float** embeddings, size_t* memory_count) {
  return memory_extract_from_text(layer, text, source, embeddings, memory_count);
}
// The one untyped parameter of the layer: bindings pass the candidate array as a plain pointer.
int qz_memory_extract_candidates_from_conversation_llm(
    QZ_LLM* llm, const char* conversation, const char* conversation_id, int is_agent_memory,
    const char* custom_prompt, void* candidates, size_t max_candidates, size_t* actual_count) {
  // C++ does not turn a void* into a typed pointer by itself, hence the cast. It changes the type
  // and checks nothing: candidates must really be an array of QZ_MemoryCandidate in the C layout,
  // with max_candidates elements rather than bytes. A binding whose struct differs by one field
  // would have its entries written at the wrong offsets.
  return memory_extract_candidates_from_conversation_llm(
      llm, conversation, conversation_id, is_agent_memory, custom_prompt,
      static_cast<QZ_MemoryCandidate*>(candidates), max_candidates, actual_count);
}
int qz_memory_consolidate(QZ_MemoryLayer* layer, double threshold, int strategy) {
  return memory_consolidate(layer, threshold, strategy);
}

// ---- Context graph

QZ_ContextGraph* qz_context_graph_create(const QZ_ContextGraphConfig* config) {
  return context_graph_create(config);
}
void qz_context_graph_destroy(QZ_ContextGraph* graph) { context_graph_destroy(graph); }
// Hands out two arrays, each followed by its own count. The arrays differ in type, so the compiler
// tells them apart, but both counts are size_t* and could be swapped unnoticed. user_id, agent_id
// and run_id are likewise three strings whose order alone distinguishes them.
int qz_context_graph_extract(QZ_ContextGraph* graph, const char* text, const char* user_id,
                             const char* agent_id, const char* run_id, QZ_GraphEntity** entities,
                             size_t* entity_count, QZ_GraphRelationship** relationships,
                             size_t* relationship_count) {
  return context_graph_extract(graph, text, user_id, agent_id, run_id, entities, entity_count,
                               relationships, relationship_count);
}
int qz_context_graph_add_entities(QZ_ContextGraph* graph, const QZ_GraphEntity* entities,
                                  size_t entity_count) {
  return context_graph_add_entities(graph, entities, entity_count);
}
int qz_context_graph_add_relationships(QZ_ContextGraph* graph,
                                       const QZ_GraphRelationship* relationships,
                                       size_t relationship_count) {
  return context_graph_add_relationships(graph, relationships, relationship_count);
}
// embedding_dim is passed here, unlike in the database searches, so the query's length does not
// have to come from the graph. The capacity max_results follows its array.
int qz_context_graph_search(QZ_ContextGraph* graph, const float* query_embedding,
                            size_t embedding_dim, const char* user_id, const char* agent_id,
                            const char* run_id, QZ_GraphQueryResult* results, size_t max_results) {
  return context_graph_search(graph, query_embedding, embedding_dim, user_id, agent_id, run_id,
                              results, max_results);
}
// max_depth and max_results are both size_t but stand on either side of results, so the compiler
// reports a swap with the pointer but not one between the two numbers.
int qz_context_graph_get_related(QZ_ContextGraph* graph, const char* entity_id, size_t max_depth,
                                 QZ_GraphQueryResult* results, size_t max_results) {
  return context_graph_get_related(graph, entity_id, max_depth, results, max_results);
}
int qz_context_graph_delete_entities(QZ_ContextGraph* graph, const char** entity_ids,
                                     size_t entity_count) {
  return context_graph_delete_entities(graph, entity_ids, entity_count);
}
int qz_context_graph_delete_relationships(QZ_ContextGraph* graph, const char** relationship_ids,
                                          size_t relationship_count) {
  return context_graph_delete_relationships(graph, relationship_ids, relationship_count);
}
void qz_graph_entity_free(QZ_GraphEntity* entity) { graph_entity_free(entity); }
void qz_graph_relationship_free(QZ_GraphRelationship* relationship) {
  graph_relationship_free(relationship);
}
// Releases one query result. The searches fill an array of them, so a caller goes through the
// filled elements one by one.
void qz_graph_query_result_free(QZ_GraphQueryResult* result) { graph_query_result_free(result); }
QZ_ContextGraphConfig qz_context_graph_config_default(void) {
  return context_graph_config_default();
}

// ---- Bloom filter

QZ_BloomFilter* qz_bloom_create(uint64_t expected_items, double fp_rate) {
  // Integer and floating-point arguments travel differently in common calling conventions, so a
  // binding must declare fp_rate as a double. Passing it untyped would give the target a
  // meaningless rate.
  return bloom_create(expected_items, fp_rate);
}
void qz_bloom_destroy(QZ_BloomFilter* bf) { bloom_destroy(bf); }
// Takes bytes with a length, so binary items with zero bytes inside are possible. The string form
// has no length and therefore ends at the first zero byte.
int qz_bloom_add(QZ_BloomFilter* bf, const void* data, size_t len) {
  return bloom_add(bf, data, len);
}
int qz_bloom_add_string(QZ_BloomFilter* bf, const char* str) { return bloom_add_string(bf, str); }
// As with any Bloom filter, an item that was never added can be reported as present. A caller who
// needs certainty must look the item up in the real data after a positive answer.
int qz_bloom_check(const QZ_BloomFilter* bf, const void* data, size_t len) {
  return bloom_check(bf, data, len);
}
int qz_bloom_check_string(const QZ_BloomFilter* bf, const char* str) {
  return bloom_check_string(bf, str);
}
uint64_t qz_bloom_count(const QZ_BloomFilter* bf) { return bloom_count(bf); }
double qz_bloom_fp_rate(const QZ_BloomFilter* bf) { return bloom_fp_rate(bf); }
void qz_bloom_clear(QZ_BloomFilter* bf) { bloom_clear(bf); }

// ---- Backup and restore

void qz_backup_options_init(QZ_BackupOptions* options) { backup_options_init(options); }
void qz_restore_options_init(QZ_RestoreOptions* options) { restore_options_init(options); }
// progress and user_data travel as a pair, and the callback gets its context just through that
// pointer. Whatever user_data points to must therefore stay alive until this call has returned.
QZ_BackupResult* qz_backup_create(QZ_Database* db, const char* backup_path,
                                  const QZ_BackupOptions* options,
                                  QZ_BackupProgressCallback progress, void* user_data) {
  return backup_create(db, backup_path, options, progress, user_data);
}
// The source comes first and the target second: db_path, then backup_path. qz_backup_restore has
// the same two strings the other way round.
QZ_BackupResult* qz_backup_create_from_file(const char* db_path, const char* backup_path,
                                            const QZ_BackupOptions* options,
                                            QZ_BackupProgressCallback progress, void* user_data) {
  return backup_create_from_file(db_path, backup_path, options, progress, user_data);
}
void qz_backup_result_free(QZ_BackupResult* result) { backup_result_free(result); }
// Reads from backup_path and writes to db_path, so the order is reversed from
// qz_backup_create_from_file. Both are const char*, and nothing but their position tells the
// backup from the database.
QZ_BackupResult* qz_backup_restore(const char* backup_path, const char* db_path,
                                   const QZ_RestoreOptions* options,
                                   QZ_BackupProgressCallback progress, void* user_data) {
  return backup_restore(backup_path, db_path, options, progress, user_data);
}
// Hands back two things: the result record as the return value and a database handle through *db.
// They are released separately, with qz_backup_result_free and qz_db_close.
QZ_BackupResult* qz_backup_restore_to_db(const char* backup_path, const QZ_RestoreOptions* options,
                                         QZ_Database** db) {
  return backup_restore_to_db(backup_path, options, db);
}
int qz_backup_read_header(const char* backup_path, QZ_BackupHeader* header) {
  return backup_read_header(backup_path, header);
}
QZ_BackupResult* qz_backup_verify(const char* backup_path, const char* decryption_key) {
  return backup_verify(backup_path, decryption_key);
}
// The buffer belongs to the caller and buf_size is its room in bytes, so the text has to fit into
// what the caller set aside.
int qz_backup_get_info(const char* backup_path, char* info_buf, size_t buf_size) {
  return backup_get_info(backup_path, info_buf, buf_size);
}
// The new backup's path comes before the path of the base it builds on. Two strings of one type
// again, so a swap would make the base the output.
QZ_BackupResult* qz_backup_create_incremental(QZ_Database* db, const char* backup_path,
                                              const char* base_backup_path,
                                              const QZ_BackupOptions* options) {
  return backup_create_incremental(db, backup_path, base_backup_path, options);
}
// The incremental paths go on in the order the caller gave them and are not sorted here.
// incremental_count is their number, and the output path is last.
QZ_BackupResult* qz_backup_merge(const char* base_backup_path, const char** incremental_paths,
                                 size_t incremental_count, const char* output_path) {
  return backup_merge(base_backup_path, incremental_paths, incremental_count, output_path);
}
// Unlike qz_backup_get_info, this takes no buffer size, so the caller must know beforehand how
// much room the checksum text needs.
int qz_backup_compute_checksum(const char* backup_path, char* checksum_out) {
  return backup_compute_checksum(backup_path, checksum_out);
}

// ---- Snapshots

QZ_SnapshotManager* qz_snapshot_manager_create(size_t max_snapshots) {
  return snapshot_manager_create(max_snapshots);
}
void qz_snapshot_manager_destroy(QZ_SnapshotManager* mgr) { snapshot_manager_destroy(mgr); }
// The count comes first, then the data, then the dimension, unlike qz_db_add_vectors, where the
// data leads. The result is the id that open and delete take, a 64-bit value that a binding must
// not narrow.
uint64_t qz_snapshot_create(QZ_SnapshotManager* mgr, size_t vector_count, const float* vector_data,
                            size_t dimension, const char* label) {
  return snapshot_create(mgr, vector_count, vector_data, dimension, label);
}
QZ_Snapshot* qz_snapshot_open(QZ_SnapshotManager* mgr, uint64_t snapshot_id) {
  return snapshot_open(mgr, snapshot_id);
}
// Ends the use of one opened snapshot and takes that handle. qz_snapshot_delete works on the
// manager and an id instead, so closing and deleting are separate steps.
void qz_snapshot_close(QZ_Snapshot* snap) { snapshot_close(snap); }
// Takes an opened snapshot, not the manager, so it says how much that snapshot holds and not how
// many snapshots there are.
uint64_t qz_snapshot_count(const QZ_Snapshot* snap) { return snapshot_count(snap); }
const float* qz_snapshot_get_vector(const QZ_Snapshot* snap, size_t index) {
  return snapshot_get_vector(snap, index);
}
uint64_t qz_snapshot_dimension(const QZ_Snapshot* snap) { return snapshot_dimension(snap); }
// The caller provides the array and its capacity, where the shard and replica lists are handed out
// by the target. There is no matching call to free it, since the array is the caller's own.
int qz_snapshot_list(const QZ_SnapshotManager* mgr, QZ_SnapshotInfo* infos, size_t max_infos) {
  return snapshot_list(mgr, infos, max_infos);
}
int qz_snapshot_delete(QZ_SnapshotManager* mgr, uint64_t snapshot_id) {
  return snapshot_delete(mgr, snapshot_id);
}

}  // extern "C"
