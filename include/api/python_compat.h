/* The qz_-prefixed names of the database, vector, write-ahead-log and REST server settings
 * operations, and of the namespace, replication, shard, cluster, BM25, MMR, batch k-NN, LLM,
 * embedding, memory-layer, fact extraction, consolidation, context graph, Bloom filter, backup
 * and snapshot modules, for hosts (language bindings above all) that reach the library only
 * through prefixed names.
 *
 * Each qz_<name> has exactly the parameters and result of <name> and does nothing but call it
 * with its arguments unchanged and return what it returns: results, failure values, ownership
 * and locking are those documented with <name> in the header that declares it (included below).
 * Records returned by value (qz_embedding_config_default, qz_memory_layer_config_default,
 * qz_context_graph_config_default) are the target's record.
 * qz_memory_extract_candidates_from_conversation_llm takes its candidate array as void* (an array
 * of QZ_MemoryCandidate records). Handles are shared between the two families (a database opened
 * with db_open may be closed with qz_db_close, a Bloom filter made by qz_bloom_create checked
 * with bloom_check, and so on). The layer holds no state of its own.
 *
 * One exception: qz_kdtree_insert keeps a parameter list the KD-tree no longer has (its
 * kdtree_insert now takes the row store and a row number); it calls nothing and returns -1. */
#ifndef QZ_API_PYTHON_COMPAT_H
#define QZ_API_PYTHON_COMPAT_H

#include <stddef.h>
#include <stdint.h>

#include "../admin/cluster.h"
#include "../admin/namespace.h"
#include "../admin/replication.h"
#include "../admin/shard.h"
#include "../agent/consolidation.h"
#include "../agent/context_graph.h"
#include "../agent/embedding.h"
#include "../agent/fact_extraction.h"
#include "../agent/llm.h"
#include "../agent/memory_layer.h"
#include "../api/server.h"
#include "../core/export.h"
#include "../core/types.h"
#include "../index/ivfpq.h"
#include "../index/kdtree.h"
#include "../multimodal/bm25.h"
#include "../schema/vector.h"
#include "../search/mmr.h"
#include "../specialized/bloom.h"
#include "../specialized/gpu.h"
#include "../storage/backup.h"
#include "../storage/database.h"
#include "../storage/database_ivf.h"
#include "../storage/database_ivfturboquant.h"
#include "../storage/snapshot.h"
#include "../storage/wal.h"

/* Gives hosts a flat set of prefixed entry points covering the library's work, from opening a
   database to reading snapshots. Control passes straight through to the unprefixed functions, so
   state lives in the handles the host holds. Those handles set the order of calls: a create or
   open call yields one, the operations take it, and a destroy, close or free call ends it.
   Servers, replication, memory layers and local shards are built on a database handle, so the
   database is opened before them and closed after them. Parameter lists have to stay in step with
   their targets, since a binding that looks names up at run time gets no compiler check. */
QZ_EXTERN_C_BEGIN

/* ---- Database handle and its operations ---------------------------------------------------- */

QZ_API QZ_Database* qz_db_open(const char* filepath, size_t dimension, QZ_IndexType index_type);
/* The configuration and index_type are separate arguments, so the signature cannot tie one to the
   other; the caller keeps them in agreement. The same holds for the other openers that take a
   configuration. Naming the struct tag here means the declaration does not depend on a typedef of
   that name. */
QZ_API QZ_Database* qz_db_open_with_hnsw_config(const char* filepath, size_t dimension,
                                                QZ_IndexType index_type,
                                                const struct QZ_HNSWConfig* config);
/* Returns nothing, so a failure while closing cannot be reported. A host that must know its data
   reached the disk calls qz_db_save first, which has a result to check. Servers and other modules
   working on this handle have to be finished before it goes. */
QZ_API void qz_db_close(QZ_Database* db);
/* `dimension` counts floats, not bytes: 128 means 512 bytes are read from `data`. The database
   refuses a vector with a NaN or infinite component, so one bad component loses the whole row. */
QZ_API int qz_db_add_vector(QZ_Database* db, const float* data, size_t dimension);
QZ_API int qz_db_add_vector_with_metadata(QZ_Database* db, const float* data, size_t dimension,
                                          const char* metadata_key, const char* metadata_value);
/* Keys and values are parallel arrays: metadata_keys[i] goes with metadata_values[i], and both
   must hold metadata_count entries. With one count for the two, a shorter array cannot be detected
   by the callee. */
QZ_API int qz_db_add_vector_with_rich_metadata(QZ_Database* db, const float* data, size_t dimension,
                                               const char** metadata_keys,
                                               const char** metadata_values, size_t metadata_count);
/* The query's length is not passed, so query_data must hold as many floats as
   qz_database_dimension reports; a shorter array would be read past its end. `results` needs room
   for k records, yet k is an upper bound: asking for 10 from a database of 3 vectors leaves at
   most 3 hits. */
QZ_API int qz_db_search(const QZ_Database* db, const float* query_data, size_t k,
                        QZ_SearchResult* results, QZ_DistanceType distance_type);
QZ_API int qz_db_search_filtered(const QZ_Database* db, const float* query_data, size_t k,
                                 QZ_SearchResult* results, QZ_DistanceType distance_type,
                                 const char* filter_key, const char* filter_value);
/* The queries lie end to end, qcount rows of the database's dimension, and `results` is one flat
   array of qcount x k records. Two queries with k 5 need 10 records, the second query's block
   starting at record 5. */
QZ_API int qz_db_search_batch(const QZ_Database* db, const float* queries, size_t qcount, size_t k,
                              QZ_SearchResult* results, QZ_DistanceType distance_type);
/* The training sample is an argument of its own, count x dimension floats in one block: 1000 rows
   of dimension 128 are 128000 floats, or 512000 bytes. The other train functions below take their
   samples in the same form. */
QZ_API int qz_db_ivfpq_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
/* The return type is spelled with its struct tag here and in the next two openers, but it is the
   same handle type as QZ_Database. */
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
/* Needs no database, so it can be asked before opening one, and its result fits the index_type
   argument of the openers. expected_count is the size the host plans for, not a count of vectors
   already stored. */
QZ_API QZ_IndexType qz_index_suggest(size_t dimension, size_t expected_count);
QZ_API void qz_db_get_stats(const QZ_Database* db, QZ_DBStats* out);
QZ_API void qz_db_set_cosine_normalized(QZ_Database* db, int enabled);
/* Indexes are unsigned. A negative number from a language binding arrives as a huge index (-1
   becomes 18446744073709551615 where size_t has 64 bits), so a host that supports counting from
   the end must translate before calling. */
QZ_API int qz_db_delete_vector_by_index(QZ_Database* db, size_t vector_index);
QZ_API int qz_db_update_vector(QZ_Database* db, size_t vector_index, const float* new_data,
                               size_t dimension);
/* Takes no vector components, so metadata can be changed without resending the vector. The keys
   and values pair up by position, metadata_count of each. */
QZ_API int qz_db_update_vector_metadata(QZ_Database* db, size_t vector_index,
                                        const char** metadata_keys, const char** metadata_values,
                                        size_t metadata_count);
QZ_API int qz_db_ivfflat_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int qz_db_ivfsq8_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
QZ_API int qz_db_ivfturboquant_train(QZ_Database* db, const float* data, size_t count,
                                     size_t dimension);
QZ_API int qz_db_pq_train(QZ_Database* db, const float* data, size_t count, size_t dimension);
/* Not all or nothing: the rows before the first refused one stay in the database. If row 2 of 5
   holds a NaN, rows 0 and 1 are kept and the call fails, so repeating the whole batch would submit
   those two again; a retry has to resume after them. */
QZ_API int qz_db_add_vectors(QZ_Database* db, const float* data, size_t count, size_t dimension);
/* Carries one key and one value per row, keys[i] and values[i] belonging to row i, so both arrays
   need `count` entries. Rows with several pairs go through qz_db_add_vector_with_rich_metadata one
   at a time. The two string arrays sit between `data` and `count`, unlike in qz_db_add_vectors. */
QZ_API int qz_db_add_vectors_with_metadata(QZ_Database* db, const float* data, const char** keys,
                                           const char** values, size_t count, size_t dimension);
/* nnz is the length of both `indices` and `values`, while `dimension` is the width of the full
   vector: nnz 2 with dimension 1000 reads two entries of each array. The indices are 32-bit,
   unlike the size_t row indexes of qz_db_delete_vectors, so a binding must build a different array
   type for each. */
QZ_API int qz_db_add_sparse_vector(QZ_Database* db, const uint32_t* indices, const float* values,
                                   size_t nnz, size_t dimension, const char* metadata_key,
                                   const char* metadata_value);
/* The caller names the position, whereas qz_db_add_vector takes none. The index comes before the
   data, in the same order as in qz_db_update_vector. */
QZ_API int qz_db_upsert(QZ_Database* db, size_t vector_index, const float* data, size_t dimension);
QZ_API int qz_db_upsert_with_metadata(QZ_Database* db, size_t vector_index, const float* data,
                                      size_t dimension, const char** metadata_keys,
                                      const char** metadata_values, size_t metadata_count);
QZ_API int qz_db_delete_vectors(QZ_Database* db, const size_t* indices, size_t count);
QZ_API int qz_db_search_with_filter_expr(const QZ_Database* db, const float* query_data, size_t k,
                                         QZ_SearchResult* results, QZ_DistanceType distance_type,
                                         const char* filter_expr);
/* The database is const here, so nprobe_override and rerank_top travel as arguments of the one
   search instead of being set on the handle, where other users of it would meet them. */
QZ_API int qz_db_search_ivfpq_opts(const QZ_Database* db, const float* query_data, size_t k,
                                   QZ_SearchResult* results, QZ_DistanceType distance_type,
                                   size_t nprobe_override, size_t rerank_top);
/* The query is given as nnz index and value pairs, and no dimension comes with it. Its indices are
   therefore positions in the database's own dimension. */
QZ_API int qz_db_search_sparse(const QZ_Database* db, const uint32_t* indices, const float* values,
                               size_t nnz, size_t k, QZ_SearchResult* results,
                               QZ_DistanceType distance_type);
/* The number of hits depends on the data, so max_results bounds what is written to `results`. If
   100 hits come back for a max_results of 100, there may be more within the radius. `radius` is
   measured in the units of distance_type, so a value tuned for one metric does not carry over to
   another. */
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
/* No cursor is passed between calls; the position is entirely in `offset`. With a limit of 100,
   offsets 0, 100 and 200 ask for the first three pages. */
QZ_API int qz_db_scroll(const QZ_Database* db, size_t offset, size_t limit,
                        QZ_ScrollResult* results);
/* A setting of the handle, not of one search: everyone who shares this database is affected, so it
   is best chosen before the handle is handed to other threads. The same goes for
   qz_db_set_force_exact_search. */
QZ_API void qz_db_set_exact_search_threshold(QZ_Database* db, size_t threshold);
QZ_API void qz_db_set_force_exact_search(QZ_Database* db, int enabled);
/* Takes the whole record, not one limit. To change a single field, read the current record with
   qz_db_get_resource_limits, alter that field and pass it back; otherwise the other limits are
   given whatever the new record happens to hold. */
QZ_API int qz_db_set_resource_limits(QZ_Database* db, const QZ_ResourceLimits* limits);
QZ_API void qz_db_get_resource_limits(const QZ_Database* db, QZ_ResourceLimits* limits);
QZ_API size_t qz_db_get_memory_usage(const QZ_Database* db);
QZ_API size_t qz_db_get_concurrent_operations(const QZ_Database* db);
/* The record itself is the caller's, but its contents need a release of their own through
   qz_db_free_detailed_stats, unlike the plain record that qz_db_get_stats fills. */
QZ_API int qz_db_get_detailed_stats(const QZ_Database* db, QZ_DetailedStats* out);
QZ_API void qz_db_free_detailed_stats(QZ_DetailedStats* stats);
QZ_API int qz_db_health_check(const QZ_Database* db);
/* Lets the host contribute its own measurement, in microseconds: 1.5 ms is passed as 1500.
   is_insert tells the insert timings from the query timings. */
QZ_API void qz_db_record_latency(QZ_Database* db, uint64_t latency_us, int is_insert);
QZ_API void qz_db_record_recall(QZ_Database* db, double recall);
QZ_API size_t qz_database_count(const QZ_Database* db);
QZ_API size_t qz_database_dimension(const QZ_Database* db);
/* Gives a bare pointer with no length; qz_database_dimension says how many floats follow. The
   const pointer has no matching free function, so the host does not release it, and should copy
   the values if it needs them beyond the next change to the database. */
QZ_API const float* qz_database_get_vector(const QZ_Database* db, size_t index);

/* Database file, compaction, JSON lines. */
QZ_API QZ_Database* qz_db_open_with_ivfpq_config(const char* filepath, size_t dimension,
                                                 QZ_IndexType index_type,
                                                 const QZ_IVFPQConfig* config);
QZ_API int qz_db_save(const QZ_Database* db, const char* filepath);
/* `size` is in bytes and describes the untyped image at `data`, whereas `dimension` counts floats
   per vector. The two are unrelated, and swapping them compiles without a warning because both are
   size_t. */
QZ_API QZ_Database* qz_db_open_from_memory(const void* data, size_t size, size_t dimension,
                                           QZ_IndexType index_type);
QZ_API QZ_Database* qz_db_open_mmap(const char* filepath, size_t dimension,
                                    QZ_IndexType index_type);
QZ_API int qz_db_compact(QZ_Database* db);
/* Compaction then goes on beside the host's own calls until qz_db_stop_background_compaction.
   Starting can fail and says so in its result; stopping returns nothing. */
QZ_API int qz_db_start_background_compaction(QZ_Database* db);
QZ_API void qz_db_stop_background_compaction(QZ_Database* db);
/* This setting and the two after it use different units: seconds, bytes, and a ratio. For example
   60 is one minute, 1048576 is one MiB, and 0.2 is one deleted vector in five. */
QZ_API void qz_db_set_compaction_interval(QZ_Database* db, size_t interval_sec);
QZ_API void qz_db_set_wal_compaction_threshold(QZ_Database* db, size_t threshold_bytes);
QZ_API void qz_db_set_deleted_ratio_threshold(QZ_Database* db, double ratio);
QZ_API int qz_db_export_json(const QZ_Database* db, const char* filepath);
QZ_API int qz_db_import_json(QZ_Database* db, const char* filepath);

/* ---- Write-ahead log ----------------------------------------------------------------------- */

QZ_API int qz_wal_truncate(QZ_WAL* wal);
/* Works on a log handle and is given no database, so the call by itself records an insert without
   adding the vector to an open database. Adding through the qz_db_ functions is the way to change
   what searches see. */
QZ_API int qz_wal_append_insert(QZ_WAL* wal, const float* data, size_t dimension,
                                const char* metadata_key, const char* metadata_value);
QZ_API int qz_wal_append_insert_rich(QZ_WAL* wal, const float* data, size_t dimension,
                                     const char** metadata_keys, const char** metadata_values,
                                     size_t metadata_count);

/* ---- Vectors and their metadata ------------------------------------------------------------ */

QZ_API QZ_Vector* qz_vector_create_from_data(size_t dimension, const float* data);
/* Attaches one key and value pair per call, so a vector with three pairs takes three calls. */
QZ_API int qz_vector_set_metadata(QZ_Vector* vector, const char* key, const char* value);
QZ_API void qz_vector_destroy(QZ_Vector* vector);

/* ---- KD-tree ------------------------------------------------------------------------------- */

/* Returns -1 for any arguments (null ones included) and changes nothing. */
QZ_API int qz_kdtree_insert(QZ_KDNode** root, QZ_Vector* point, size_t depth);

/* ---- REST server settings ------------------------------------------------------------------ */

QZ_API void qz_server_config_init(QZ_ServerConfig* config);
/* Start from qz_server_config_init and change the fields that matter. A record filled by hand
   leaves any field the host overlooks with an indeterminate value. Creating the server and
   starting it are separate steps, and each can fail in its own way: a pointer here, a code from
   qz_server_start. */
QZ_API QZ_Server* qz_server_create(QZ_Database* db, const QZ_ServerConfig* config);
QZ_API int qz_server_start(QZ_Server* server);
QZ_API int qz_server_stop(QZ_Server* server);
QZ_API void qz_server_destroy(QZ_Server* server);
QZ_API int qz_server_is_running(const QZ_Server* server);
QZ_API int qz_server_get_stats(const QZ_Server* server, QZ_ServerStats* stats);
/* The result is unsigned 16-bit. A binding that reads it as signed would turn port 50051 into
   -15485. */
QZ_API uint16_t qz_server_get_port(const QZ_Server* server);

/* ---- Namespaces ------------------------------------------------------------------------------ */

QZ_API QZ_NamespaceManager* qz_namespace_manager_create(const char* base_path);
/* Namespace handles come from the manager and have no destroy function of their own, so they must
   not be used once the manager is gone. The same care applies to a handle whose namespace has been
   removed with qz_namespace_delete. */
QZ_API void qz_namespace_manager_destroy(QZ_NamespaceManager* manager);
QZ_API QZ_Namespace* qz_namespace_create(QZ_NamespaceManager* manager,
                                         const QZ_NamespaceConfig* config);
QZ_API QZ_Namespace* qz_namespace_get(QZ_NamespaceManager* manager, const char* name);
QZ_API int qz_namespace_delete(QZ_NamespaceManager* manager, const char* name);
/* The array of names comes back through `names` and its length through `count`, so the host passes
   the addresses of its own char** and size_t variables. `count` is the length to loop over; do not
   rely on a closing null entry. */
QZ_API int qz_namespace_list(QZ_NamespaceManager* manager, char*** names, size_t* count);
/* Fills a record that the caller provides; qz_namespace_free_info releases what was put into it,
   not the record. */
QZ_API int qz_namespace_get_info(QZ_Namespace* ns, QZ_NamespaceInfo* info);
QZ_API void qz_namespace_free_info(QZ_NamespaceInfo* info);
QZ_API int qz_namespace_exists(QZ_NamespaceManager* manager, const char* name);
QZ_API int qz_namespace_add_vector(QZ_Namespace* ns, const float* data, size_t dimension);
QZ_API int qz_namespace_add_vector_with_metadata(QZ_Namespace* ns, const float* data,
                                                 size_t dimension, const char** keys,
                                                 const char** values, size_t count);
/* As with the database searches, the query has no length argument, although
   qz_namespace_add_vector does take a dimension. The array must match the width of the namespace's
   vectors. */
QZ_API int qz_namespace_search(QZ_Namespace* ns, const float* query, size_t k,
                               QZ_SearchResult* results, QZ_DistanceType distance_type);
QZ_API int qz_namespace_search_filtered(QZ_Namespace* ns, const float* query, size_t k,
                                        QZ_SearchResult* results, QZ_DistanceType distance_type,
                                        const char* filter_key, const char* filter_value);
QZ_API int qz_namespace_delete_vector(QZ_Namespace* ns, size_t vector_index);
QZ_API size_t qz_namespace_count(QZ_Namespace* ns);
QZ_API int qz_namespace_save(QZ_Namespace* ns);
/* One result stands for the whole set of namespaces, so a failure does not tell which of them was
   affected. Saving them one by one with qz_namespace_save gives a result per namespace. */
QZ_API int qz_namespace_manager_save_all(QZ_NamespaceManager* manager);
QZ_API int qz_namespace_manager_load_all(QZ_NamespaceManager* manager);
/* Opens the way to operations that have no namespace version here, such as range search or
   compaction. The host obtained this handle instead of opening it, so closing it is left to the
   namespace. */
QZ_API QZ_Database* qz_namespace_get_db(QZ_Namespace* ns);
QZ_API void qz_namespace_config_init(QZ_NamespaceConfig* config);

/* ---- Replication bookkeeping ----------------------------------------------------------------- */

QZ_API void qz_replication_config_init(QZ_ReplicationConfig* config);
QZ_API QZ_ReplicationManager* qz_replication_create(QZ_Database* db,
                                                    const QZ_ReplicationConfig* config);
QZ_API void qz_replication_destroy(QZ_ReplicationManager* mgr);
QZ_API int qz_replication_start(QZ_ReplicationManager* mgr);
QZ_API int qz_replication_stop(QZ_ReplicationManager* mgr);
QZ_API int qz_replication_add_follower(QZ_ReplicationManager* mgr, const char* node_id,
                                       const char* address);
QZ_API int qz_replication_sync_commit(QZ_ReplicationManager* mgr, uint32_t timeout_ms);
/* Receives totals, not log records: the host reports how much was appended. Three records of 400
   bytes each are reported as entries 3 and bytes 1200. */
QZ_API int qz_replication_leader_append_wal(QZ_ReplicationManager* mgr, uint64_t entries,
                                            uint64_t bytes);
QZ_API int qz_replication_get_role(const QZ_ReplicationManager* mgr);
QZ_API int qz_replication_step_down(QZ_ReplicationManager* mgr);
QZ_API int qz_replication_request_leadership(QZ_ReplicationManager* mgr);
QZ_API int qz_replication_remove_follower(QZ_ReplicationManager* mgr, const char* node_id);
/* The array and its length come back together, and qz_replication_free_replicas needs that same
   count, so keep the two side by side. */
QZ_API int qz_replication_list_replicas(const QZ_ReplicationManager* mgr, QZ_ReplicaInfo** replicas,
                                        size_t* count);
QZ_API void qz_replication_free_replicas(QZ_ReplicaInfo* replicas, size_t count);
/* Signed 64-bit, whereas max_lag in qz_replication_wait_sync is an unsigned size_t. Check the sign
   before feeding one into the other, since -1 would turn into the largest possible lag. */
QZ_API int64_t qz_replication_get_lag(const QZ_ReplicationManager* mgr);
/* May hold the calling thread for up to timeout_ms milliseconds, so 5000 is five seconds. A
   binding with a global interpreter lock should release it around the call. */
QZ_API int qz_replication_wait_sync(QZ_ReplicationManager* mgr, size_t max_lag,
                                    uint32_t timeout_ms);
QZ_API int qz_replication_get_stats(const QZ_ReplicationManager* mgr, QZ_ReplicationStats* stats);
QZ_API void qz_replication_free_stats(QZ_ReplicationStats* stats);
QZ_API int qz_replication_is_healthy(const QZ_ReplicationManager* mgr);

/* ---- Shards ---------------------------------------------------------------------------------- */

QZ_API void qz_shard_config_init(QZ_ShardConfig* config);
QZ_API QZ_ShardManager* qz_shard_manager_create(const QZ_ShardConfig* config);
QZ_API void qz_shard_manager_destroy(QZ_ShardManager* mgr);
QZ_API int qz_shard_add(QZ_ShardManager* mgr, uint32_t shard_id, const char* node_address);
QZ_API int qz_shard_remove(QZ_ShardManager* mgr, uint32_t shard_id);
/* Returns a signed int, while the shard ids passed to the other calls are uint32_t. Ids kept
   between 0 and 2147483647 can be compared across the two without sign trouble. */
QZ_API int qz_shard_for_vector(const QZ_ShardManager* mgr, uint64_t vector_id);
/* The key is raw bytes with an explicit length, so it may contain zero bytes. Use the same length
   convention for every lookup: "ab" with length 2 and with length 3 (its terminator included) are
   different keys and may be placed differently. */
QZ_API int qz_shard_for_key(const QZ_ShardManager* mgr, const void* key, size_t key_len);
QZ_API int qz_shard_get_info(const QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardInfo* info);
/* Release the array with qz_shard_free_list and the count received here. The single record that
   qz_shard_get_info fills is the caller's own and must not be passed to it. */
QZ_API int qz_shard_list(const QZ_ShardManager* mgr, QZ_ShardInfo** shards, size_t* count);
QZ_API void qz_shard_free_list(QZ_ShardInfo* shards, size_t count);
QZ_API int qz_shard_set_state(QZ_ShardManager* mgr, uint32_t shard_id, QZ_ShardState state);
QZ_API int qz_shard_rebalance_start(QZ_ShardManager* mgr);
QZ_API int qz_shard_rebalance_status(const QZ_ShardManager* mgr, double* progress);
QZ_API int qz_shard_rebalance_cancel(QZ_ShardManager* mgr);
/* Ties an already open database to a shard id; qz_shard_get_local_db looks it up again by that id.
   The database has to stay open for as long as the manager may hand it out. */
QZ_API int qz_shard_attach_local(QZ_ShardManager* mgr, uint32_t shard_id, QZ_Database* db);
QZ_API QZ_Database* qz_shard_get_local_db(const QZ_ShardManager* mgr, uint32_t shard_id);

/* ---- Cluster membership ---------------------------------------------------------------------- */

QZ_API void qz_cluster_config_init(QZ_ClusterConfig* config);
QZ_API QZ_Cluster* qz_cluster_create(const QZ_ClusterConfig* config);
QZ_API void qz_cluster_destroy(QZ_Cluster* cluster);
QZ_API int qz_cluster_start(QZ_Cluster* cluster);
QZ_API int qz_cluster_stop(QZ_Cluster* cluster);
QZ_API int qz_cluster_get_local_node(const QZ_Cluster* cluster, QZ_NodeInfo* info);
QZ_API int qz_cluster_get_node(const QZ_Cluster* cluster, const char* node_id, QZ_NodeInfo* info);
/* Yields an allocated array, to be released whole with qz_cluster_free_node_list.
   qz_cluster_free_node_info is for the single records that qz_cluster_get_local_node and
   qz_cluster_get_node fill; using it on the records of a list as well would release them twice. */
QZ_API int qz_cluster_list_nodes(const QZ_Cluster* cluster, QZ_NodeInfo** nodes, size_t* count);
QZ_API void qz_cluster_free_node_info(QZ_NodeInfo* info);
QZ_API void qz_cluster_free_node_list(QZ_NodeInfo* nodes, size_t count);

/* ---- BM25 index ------------------------------------------------------------------------------ */

QZ_API void qz_bm25_config_init(QZ_BM25Config* config);
QZ_API QZ_BM25Index* qz_bm25_create(const QZ_BM25Config* config);
QZ_API void qz_bm25_destroy(QZ_BM25Index* index);
/* The host picks doc_id. Using the vector's index in the database as the id lets text hits and
   vector hits be matched without a translation table. */
QZ_API int qz_bm25_add_document(QZ_BM25Index* index, size_t doc_id, const char* text);
/* For text the host has already split: `terms` holds term_count strings, taken as given. Queries
   passed to qz_bm25_search are still plain text, so the host's way of splitting should agree with
   the index's, or its terms may not be matched. */
QZ_API int qz_bm25_add_document_terms(QZ_BM25Index* index, size_t doc_id, const char** terms,
                                      size_t term_count);
QZ_API int qz_bm25_remove_document(QZ_BM25Index* index, size_t doc_id);
QZ_API int qz_bm25_update_document(QZ_BM25Index* index, size_t doc_id, const char* text);
QZ_API int qz_bm25_search(QZ_BM25Index* index, const char* query, size_t k, QZ_BM25Result* results);
QZ_API int qz_bm25_score_document(QZ_BM25Index* index, size_t doc_id, const char* query,
                                  double* score);
QZ_API int qz_bm25_get_stats(QZ_BM25Index* index, QZ_BM25Stats* stats);
QZ_API size_t qz_bm25_get_doc_freq(QZ_BM25Index* index, const char* term);
QZ_API int qz_bm25_has_document(QZ_BM25Index* index, size_t doc_id);
QZ_API int qz_bm25_save(const QZ_BM25Index* index, const char* filepath);
/* Makes a new index instead of filling an existing one, so it needs its own qz_bm25_destroy. */
QZ_API QZ_BM25Index* qz_bm25_load(const char* filepath);

/* ---- MMR re-ranking -------------------------------------------------------------------------- */

QZ_API void qz_mmr_config_init(QZ_MMRConfig* config);
/* The three candidate arrays run in parallel: candidate i has its vector at candidates + i x
   dimension, its id in candidate_indices[i] and its distance in candidate_distances[i]. With
   dimension 4, candidate 2 starts at float 8. Sorting one array without the others would pair
   vectors with the wrong ids. */
QZ_API int qz_mmr_rerank(const float* query, size_t dimension, const float* candidates,
                         const size_t* candidate_indices, const float* candidate_distances,
                         size_t candidate_count, size_t k, const QZ_MMRConfig* config,
                         QZ_MMRResult* results);
/* `db` is untyped, so the compiler accepts any pointer here, a server or namespace handle
   included; passing the right kind is entirely up to the caller. */
QZ_API int qz_mmr_search(const void* db, const float* query, size_t dimension, size_t k,
                         size_t oversample, const QZ_MMRConfig* config, QZ_MMRResult* results);

/* ---- Batch k-NN engine ----------------------------------------------------------------------- */

QZ_API int qz_gpu_available(void);
QZ_API int qz_gpu_device_count(void);
QZ_API int qz_gpu_get_device_info(int device_id, QZ_GPUDeviceInfo* info);
QZ_API void qz_gpu_config_init(QZ_GPUConfig* config);
QZ_API QZ_GPUContext* qz_gpu_create(const QZ_GPUConfig* config);
QZ_API void qz_gpu_destroy(QZ_GPUContext* ctx);
QZ_API int qz_gpu_synchronize(QZ_GPUContext* ctx);
/* Fixes the width of the index. The later add, update and search calls take no dimension and read
   their vectors at this width. */
QZ_API QZ_GPUIndex* qz_gpu_index_create(QZ_GPUContext* ctx, const float* vectors, size_t count,
                                        size_t dimension);
QZ_API QZ_GPUIndex* qz_gpu_index_from_db(QZ_GPUContext* ctx, const QZ_Database* db);
/* With an index of width 8, count 5 reads 40 floats. The callee cannot notice rows of another
   width. */
QZ_API int qz_gpu_index_add(QZ_GPUIndex* index, const float* vectors, size_t count);
QZ_API int qz_gpu_index_remove(QZ_GPUIndex* index, const size_t* indices, size_t count);
QZ_API int qz_gpu_index_update(QZ_GPUIndex* index, const size_t* indices, const float* vectors,
                               size_t count);
/* Besides reporting, this is how a caller learns the vector count needed to size the output of
   qz_gpu_index_compute_distances. */
QZ_API int qz_gpu_index_info(const QZ_GPUIndex* index, size_t* count, size_t* dimension,
                             size_t* memory_usage);
/* An index is made from a context, so destroy the indexes first and the context last. */
QZ_API void qz_gpu_index_destroy(QZ_GPUIndex* index);
/* Computes the full table, one distance for each pair of query and vector, so `distances` needs
   num_queries x num_vectors floats: 2 queries against 5 vectors fill 10. For large inputs the k-NN
   calls need far less room. */
QZ_API int qz_gpu_compute_distances(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                                    const float* database, size_t num_vectors, size_t dimension,
                                    QZ_GPUDistanceMetric metric, float* distances);
QZ_API int qz_gpu_index_compute_distances(QZ_GPUIndex* index, const float* queries,
                                          size_t num_queries, QZ_GPUDistanceMetric metric,
                                          float* distances);
/* The number of neighbours is not an argument, so it comes with `params`, and both output arrays
   must be sized to match. For 3 queries and 4 neighbours each holds 12 entries: 96 bytes of
   indices where size_t has 8 bytes, but 48 bytes of distances. */
QZ_API int qz_gpu_knn_search(QZ_GPUContext* ctx, const float* queries, size_t num_queries,
                             const float* database, size_t num_vectors, size_t dimension,
                             const QZ_GPUSearchParams* params, size_t* indices, float* distances);
QZ_API int qz_gpu_index_knn_search(QZ_GPUIndex* index, const float* queries, size_t num_queries,
                                   const QZ_GPUSearchParams* params, size_t* indices,
                                   float* distances);
QZ_API int qz_gpu_index_search(QZ_GPUIndex* index, const float* query,
                               const QZ_GPUSearchParams* params, size_t* indices, float* distances);
/* Stores the vectors in the database `db`, not in a separate batch index. No dimension is passed,
   so the rows must have the database's width. */
QZ_API int qz_gpu_batch_add(QZ_GPUContext* ctx, QZ_Database* db, const float* vectors,
                            size_t count);
/* Here k is a plain argument and there is no metric to choose, unlike the searches that take
   QZ_GPUSearchParams. The output arrays need num_queries x k entries each. */
QZ_API int qz_gpu_batch_search(QZ_GPUContext* ctx, const QZ_Database* db, const float* queries,
                               size_t num_queries, size_t k, size_t* indices, float* distances);
QZ_API int qz_gpu_get_stats(const QZ_GPUContext* ctx, QZ_GPUStats* stats);
QZ_API int qz_gpu_reset_stats(QZ_GPUContext* ctx);

/* ---- LLM client ------------------------------------------------------------------------------ */

QZ_API QZ_LLM* qz_llm_create(const QZ_LLMConfig* config);
QZ_API void qz_llm_destroy(QZ_LLM* llm);
/* The messages are read and the answer goes into the caller's record, whose contents are released
   with qz_llm_response_free. The messages stay with the caller. */
QZ_API int qz_llm_generate_response(QZ_LLM* llm, const QZ_LLMMessage* messages,
                                    size_t message_count, const char* response_format,
                                    QZ_LLMResponse* response);
QZ_API void qz_llm_response_free(QZ_LLMResponse* response);
QZ_API void qz_llm_message_free(QZ_LLMMessage* message);
/* Releases a whole array with its count, while qz_llm_message_free deals with a single message.
   Use one or the other for a given message, never both. */
QZ_API void qz_llm_messages_free(QZ_LLMMessage* messages, size_t count);
/* The text is const and has no free function, so it is not the host's to release. Copy it before
   the next call on the same client, which may replace it. qz_llm_error_string needs no client and
   describes a code alone. */
QZ_API const char* qz_llm_get_last_error(QZ_LLM* llm);
QZ_API const char* qz_llm_error_string(int error_code);

/* ---- Embedding service and cache ------------------------------------------------------------- */

QZ_API QZ_EmbeddingService* qz_embedding_service_create(const QZ_EmbeddingConfig* config);
QZ_API void qz_embedding_service_destroy(QZ_EmbeddingService* service);
QZ_API int qz_embedding_generate(QZ_EmbeddingService* service, const char* text,
                                 size_t* embedding_dim, float** embedding);
/* Texts may yield vectors of different lengths, hence one length per text: embeddings[i] points to
   embedding_dims[i] floats. The vectors are separate arrays, not one flat block as in
   qz_db_add_vectors, so they must be copied together before a batch insert. */
QZ_API int qz_embedding_generate_batch(QZ_EmbeddingService* service, const char** texts,
                                       size_t text_count, size_t** embedding_dims,
                                       float*** embeddings);
/* The record comes back by value, so a binding has to declare its complete layout; a missing or
   misordered field shifts those that follow. Contents are released with qz_embedding_config_free. */
QZ_API QZ_EmbeddingConfig qz_embedding_config_default(void);
QZ_API void qz_embedding_config_free(QZ_EmbeddingConfig* config);
QZ_API QZ_EmbeddingCache* qz_embedding_cache_create(size_t max_size);
QZ_API void qz_embedding_cache_destroy(QZ_EmbeddingCache* cache);
/* Gives a const pointer, in contrast to the writable one from qz_embedding_generate: the vector
   belongs to the cache. Copy it before a later put, clear or destroy, any of which can take the
   entry away. */
QZ_API int qz_embedding_cache_get(QZ_EmbeddingCache* cache, const char* text, size_t* embedding_dim,
                                  const float** embedding);
QZ_API int qz_embedding_cache_put(QZ_EmbeddingCache* cache, const char* text, size_t embedding_dim,
                                  const float* embedding);
QZ_API void qz_embedding_cache_clear(QZ_EmbeddingCache* cache);
QZ_API void qz_embedding_cache_stats(QZ_EmbeddingCache* cache, size_t* size, uint64_t* hits,
                                     uint64_t* misses);

/* ---- Memory records, search, links, extraction and consolidation ----------------------------- */

QZ_API QZ_MemoryLayerConfig qz_memory_layer_config_default(void);
/* The layer works on a database opened beforehand, so end the layer before closing that database. */
QZ_API QZ_MemoryLayer* qz_memory_layer_create(QZ_Database* db, const QZ_MemoryLayerConfig* config);
QZ_API void qz_memory_layer_destroy(QZ_MemoryLayer* layer);
/* The returned string is the memory's id, which the get, update, delete and related calls take as
   memory_id. The embedding has no length argument, so it must match the database's dimension. */
QZ_API char* qz_memory_add(QZ_MemoryLayer* layer, const char* content, const float* embedding,
                           QZ_MemoryMetadata* metadata);
/* Fills the caller's record; qz_memory_result_free then releases its contents. After a search that
   filled several records, the call is needed for each filled one. */
QZ_API int qz_memory_get(QZ_MemoryLayer* layer, const char* memory_id, QZ_MemoryResult* result);
QZ_API int qz_memory_update(QZ_MemoryLayer* layer, const char* memory_id,
                            const float* new_embedding, QZ_MemoryMetadata* new_metadata);
QZ_API int qz_memory_delete(QZ_MemoryLayer* layer, const char* memory_id);
QZ_API void qz_memory_result_free(QZ_MemoryResult* result);
QZ_API void qz_memory_metadata_free(QZ_MemoryMetadata* metadata);
QZ_API int qz_memory_search(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                            QZ_MemoryResult* results, QZ_DistanceType distance_type);
/* The two times are passed as time_t, whose width depends on the platform, so a binding must not
   assume 32 bits. memory_type is a plain int and is not checked by the compiler against any
   enumeration. */
QZ_API int qz_memory_search_filtered(QZ_MemoryLayer* layer, const float* query_embedding, size_t k,
                                     QZ_MemoryResult* results, QZ_DistanceType distance_type,
                                     int memory_type, const char* source, time_t min_timestamp,
                                     time_t max_timestamp);
QZ_API int qz_memory_get_related(QZ_MemoryLayer* layer, const char* memory_id, size_t k,
                                 QZ_MemoryResult* results);
/* Three results come back together: the array of strings as the return value, the embeddings
   through `embeddings`, and the number of memories through memory_count. memory_count is what
   bounds a loop over the returned strings. */
QZ_API char** qz_memory_extract_from_conversation(QZ_MemoryLayer* layer, const char* conversation,
                                                  const char* conversation_id, float** embeddings,
                                                  size_t* memory_count);
QZ_API char** qz_memory_extract_from_text(QZ_MemoryLayer* layer, const char* text,
                                          const char* source, float** embeddings,
                                          size_t* memory_count);
/* `candidates` is an array of max_candidates QZ_MemoryCandidate records, passed untyped. */
QZ_API int qz_memory_extract_candidates_from_conversation_llm(
    QZ_LLM* llm, const char* conversation, const char* conversation_id, int is_agent_memory,
    const char* custom_prompt, void* candidates, size_t max_candidates, size_t* actual_count);
QZ_API int qz_memory_consolidate(QZ_MemoryLayer* layer, double threshold, int strategy);

/* ---- Context graph --------------------------------------------------------------------------- */

QZ_API QZ_ContextGraph* qz_context_graph_create(const QZ_ContextGraphConfig* config);
QZ_API void qz_context_graph_destroy(QZ_ContextGraph* graph);
/* Delivers two independent arrays, each with its own count, of the record types that
   qz_context_graph_add_entities and qz_context_graph_add_relationships accept. A text may give
   entities without relationships, so the counts must be looked at separately. */
QZ_API int qz_context_graph_extract(QZ_ContextGraph* graph, const char* text, const char* user_id,
                                    const char* agent_id, const char* run_id,
                                    QZ_GraphEntity** entities, size_t* entity_count,
                                    QZ_GraphRelationship** relationships,
                                    size_t* relationship_count);
QZ_API int qz_context_graph_add_entities(QZ_ContextGraph* graph, const QZ_GraphEntity* entities,
                                         size_t entity_count);
QZ_API int qz_context_graph_add_relationships(QZ_ContextGraph* graph,
                                              const QZ_GraphRelationship* relationships,
                                              size_t relationship_count);
QZ_API int qz_context_graph_search(QZ_ContextGraph* graph, const float* query_embedding,
                                   size_t embedding_dim, const char* user_id, const char* agent_id,
                                   const char* run_id, QZ_GraphQueryResult* results,
                                   size_t max_results);
/* max_depth limits how far the walk goes from the starting entity, counted in relationships, and
   max_results limits how many records are written. In a densely linked graph the second limit can
   end the answer well before the first. */
QZ_API int qz_context_graph_get_related(QZ_ContextGraph* graph, const char* entity_id,
                                        size_t max_depth, QZ_GraphQueryResult* results,
                                        size_t max_results);
QZ_API int qz_context_graph_delete_entities(QZ_ContextGraph* graph, const char** entity_ids,
                                            size_t entity_count);
QZ_API int qz_context_graph_delete_relationships(QZ_ContextGraph* graph,
                                                 const char** relationship_ids,
                                                 size_t relationship_count);
/* Handles one record. An array of entities needs a loop over its count, and the same goes for the
   relationship and query result functions below. */
QZ_API void qz_graph_entity_free(QZ_GraphEntity* entity);
QZ_API void qz_graph_relationship_free(QZ_GraphRelationship* relationship);
QZ_API void qz_graph_query_result_free(QZ_GraphQueryResult* result);
QZ_API QZ_ContextGraphConfig qz_context_graph_config_default(void);

/* ---- Bloom filter ---------------------------------------------------------------------------- */

QZ_API QZ_BloomFilter* qz_bloom_create(uint64_t expected_items, double fp_rate);
QZ_API void qz_bloom_destroy(QZ_BloomFilter* bf);
/* A Bloom filter cannot take a single item back out, and accordingly there is no remove function
   here; qz_bloom_clear empties the whole filter. */
QZ_API int qz_bloom_add(QZ_BloomFilter* bf, const void* data, size_t len);
QZ_API int qz_bloom_add_string(QZ_BloomFilter* bf, const char* str);
/* A negative answer is certain, while a positive one means the item may have been added, since
   different items can set the same bits. Confirm a positive against the real data where a false
   match matters. The bytes and length must equal those used when adding. */
QZ_API int qz_bloom_check(const QZ_BloomFilter* bf, const void* data, size_t len);
QZ_API int qz_bloom_check_string(const QZ_BloomFilter* bf, const char* str);
QZ_API uint64_t qz_bloom_count(const QZ_BloomFilter* bf);
QZ_API double qz_bloom_fp_rate(const QZ_BloomFilter* bf);
QZ_API void qz_bloom_clear(QZ_BloomFilter* bf);

/* ---- Backup and restore ---------------------------------------------------------------------- */

QZ_API void qz_backup_options_init(QZ_BackupOptions* options);
QZ_API void qz_restore_options_init(QZ_RestoreOptions* options);
/* The outcome is an allocated record, released with qz_backup_result_free, not a status code.
   user_data belongs to the progress callback. A binding must keep its callback object alive until
   the call returns, or the library would call into freed memory. */
QZ_API QZ_BackupResult* qz_backup_create(QZ_Database* db, const char* backup_path,
                                         const QZ_BackupOptions* options,
                                         QZ_BackupProgressCallback progress, void* user_data);
/* Works from a database file's path, so no open handle is needed. The source comes first and the
   backup second; qz_backup_restore takes its two paths the other way round. */
QZ_API QZ_BackupResult* qz_backup_create_from_file(const char* db_path, const char* backup_path,
                                                   const QZ_BackupOptions* options,
                                                   QZ_BackupProgressCallback progress,
                                                   void* user_data);
QZ_API void qz_backup_result_free(QZ_BackupResult* result);
/* The backup comes first and the target database second. Both are plain strings, so a swap
   compiles and would name the backup as the file to write. */
QZ_API QZ_BackupResult* qz_backup_restore(const char* backup_path, const char* db_path,
                                          const QZ_RestoreOptions* options,
                                          QZ_BackupProgressCallback progress, void* user_data);
/* Two things come back: the result record as the return value and an open database through `db`.
   They are released separately, with qz_backup_result_free and qz_db_close. */
QZ_API QZ_BackupResult* qz_backup_restore_to_db(const char* backup_path,
                                                const QZ_RestoreOptions* options, QZ_Database** db);
QZ_API int qz_backup_read_header(const char* backup_path, QZ_BackupHeader* header);
QZ_API QZ_BackupResult* qz_backup_verify(const char* backup_path, const char* decryption_key);
/* buf_size bounds the text written to info_buf and counts bytes, the terminator among them. */
QZ_API int qz_backup_get_info(const char* backup_path, char* info_buf, size_t buf_size);
QZ_API QZ_BackupResult* qz_backup_create_incremental(QZ_Database* db, const char* backup_path,
                                                     const char* base_backup_path,
                                                     const QZ_BackupOptions* options);
/* The base has a parameter of its own and is not counted: a base with three incremental backups
   means incremental_count 3. */
QZ_API QZ_BackupResult* qz_backup_merge(const char* base_backup_path,
                                        const char** incremental_paths, size_t incremental_count,
                                        const char* output_path);
/* No buffer size is passed, so the callee cannot limit itself to what the caller provides.
   checksum_out must be as large as backup_compute_checksum requires. */
QZ_API int qz_backup_compute_checksum(const char* backup_path, char* checksum_out);

/* ---- Snapshots ------------------------------------------------------------------------------- */

QZ_API QZ_SnapshotManager* qz_snapshot_manager_create(size_t max_snapshots);
/* Close the snapshots opened from a manager before destroying it, since their handles come from
   it. */
QZ_API void qz_snapshot_manager_destroy(QZ_SnapshotManager* mgr);
/* The host supplies the vectors itself, vector_count x dimension floats in one block; no database
   is involved. The result is a 64-bit number naming the snapshot, not a pointer, and a binding
   that reads it as a 32-bit int would cut it. */
QZ_API uint64_t qz_snapshot_create(QZ_SnapshotManager* mgr, size_t vector_count,
                                   const float* vector_data, size_t dimension, const char* label);
/* Turns the id into a handle for reading. The id serves to list, open and delete, the handle to
   count and fetch; end each handle with qz_snapshot_close. */
QZ_API QZ_Snapshot* qz_snapshot_open(QZ_SnapshotManager* mgr, uint64_t snapshot_id);
QZ_API void qz_snapshot_close(QZ_Snapshot* snap);
QZ_API uint64_t qz_snapshot_count(const QZ_Snapshot* snap);
/* A bare pointer to one row, its length given by qz_snapshot_dimension. Like the snapshot it is
   read from, it must not be used after qz_snapshot_close. */
QZ_API const float* qz_snapshot_get_vector(const QZ_Snapshot* snap, size_t index);
QZ_API uint64_t qz_snapshot_dimension(const QZ_Snapshot* snap);
/* Writes into the caller's array, at most max_infos records, so nothing has to be freed as a list
   afterwards. Sizing it to the max_snapshots given to the manager is a natural choice. */
QZ_API int qz_snapshot_list(const QZ_SnapshotManager* mgr, QZ_SnapshotInfo* infos,
                            size_t max_infos);
QZ_API int qz_snapshot_delete(QZ_SnapshotManager* mgr, uint64_t snapshot_id);

QZ_EXTERN_C_END

#endif
