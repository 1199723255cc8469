// The qz_ names of the modules beyond the database: each has its target's exact type, answers
// what the unprefixed operation answers (failures included) and shares its handles with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "api/python_compat.h"
#include "core/temp_dir_util.hpp"

namespace python_compat_modules_test {

namespace {

// Checks a family of prefixed functions against their unprefixed targets in two stages. The
// assertions below compare signatures at compile time, so a mismatch stops the build; the tests
// then compare behaviour at run time, first on null or refused input, then on live handles. Answer
// and bm25_hits turn results of differing types into text so that one comparison serves them. A
// live test builds its own objects, drives them through both names in turn and often releases them
// under the name that did not make them. What matches here is the type of a function pointer, so
// two operations with one signature look equal, and the run-time tests have to tell them apart.
template <auto F, auto G>
constexpr bool same = std::is_same_v<decltype(F), decltype(G)>;

// Namespaces
static_assert(same<&qz_namespace_manager_create, &namespace_manager_create>);
// Nothing enumerates the header, so a newly added operation is checked only once it has a line of
// its own in this list. The ampersand needs a name with a single meaning, because an auto template
// parameter cannot choose among overloads.
static_assert(same<&qz_namespace_manager_destroy, &namespace_manager_destroy>);
static_assert(same<&qz_namespace_create, &namespace_create>);
static_assert(same<&qz_namespace_get, &namespace_get>);
static_assert(same<&qz_namespace_delete, &namespace_delete>);
static_assert(same<&qz_namespace_list, &namespace_list>);
static_assert(same<&qz_namespace_get_info, &namespace_get_info>);
static_assert(same<&qz_namespace_free_info, &namespace_free_info>);
static_assert(same<&qz_namespace_exists, &namespace_exists>);
static_assert(same<&qz_namespace_add_vector, &namespace_add_vector>);
static_assert(same<&qz_namespace_add_vector_with_metadata, &namespace_add_vector_with_metadata>);
static_assert(same<&qz_namespace_search, &namespace_search>);
static_assert(same<&qz_namespace_search_filtered, &namespace_search_filtered>);
static_assert(same<&qz_namespace_delete_vector, &namespace_delete_vector>);
static_assert(same<&qz_namespace_count, &namespace_count>);
static_assert(same<&qz_namespace_save, &namespace_save>);
static_assert(same<&qz_namespace_manager_save_all, &namespace_manager_save_all>);
static_assert(same<&qz_namespace_manager_load_all, &namespace_manager_load_all>);
static_assert(same<&qz_namespace_get_db, &namespace_get_db>);
static_assert(same<&qz_namespace_config_init, &namespace_config_init>);
// Replication
static_assert(same<&qz_replication_config_init, &replication_config_init>);
static_assert(same<&qz_replication_create, &replication_create>);
static_assert(same<&qz_replication_destroy, &replication_destroy>);
static_assert(same<&qz_replication_start, &replication_start>);
static_assert(same<&qz_replication_stop, &replication_stop>);
static_assert(same<&qz_replication_add_follower, &replication_add_follower>);
static_assert(same<&qz_replication_sync_commit, &replication_sync_commit>);
static_assert(same<&qz_replication_leader_append_wal, &replication_leader_append_wal>);
static_assert(same<&qz_replication_get_role, &replication_get_role>);
static_assert(same<&qz_replication_step_down, &replication_step_down>);
static_assert(same<&qz_replication_request_leadership, &replication_request_leadership>);
static_assert(same<&qz_replication_remove_follower, &replication_remove_follower>);
static_assert(same<&qz_replication_list_replicas, &replication_list_replicas>);
static_assert(same<&qz_replication_free_replicas, &replication_free_replicas>);
static_assert(same<&qz_replication_get_lag, &replication_get_lag>);
static_assert(same<&qz_replication_wait_sync, &replication_wait_sync>);
static_assert(same<&qz_replication_get_stats, &replication_get_stats>);
static_assert(same<&qz_replication_free_stats, &replication_free_stats>);
static_assert(same<&qz_replication_is_healthy, &replication_is_healthy>);
// Shards
static_assert(same<&qz_shard_config_init, &shard_config_init>);
static_assert(same<&qz_shard_manager_create, &shard_manager_create>);
static_assert(same<&qz_shard_manager_destroy, &shard_manager_destroy>);
static_assert(same<&qz_shard_add, &shard_add>);
static_assert(same<&qz_shard_remove, &shard_remove>);
static_assert(same<&qz_shard_for_vector, &shard_for_vector>);
static_assert(same<&qz_shard_for_key, &shard_for_key>);
static_assert(same<&qz_shard_get_info, &shard_get_info>);
static_assert(same<&qz_shard_list, &shard_list>);
static_assert(same<&qz_shard_free_list, &shard_free_list>);
static_assert(same<&qz_shard_set_state, &shard_set_state>);
static_assert(same<&qz_shard_rebalance_start, &shard_rebalance_start>);
static_assert(same<&qz_shard_rebalance_status, &shard_rebalance_status>);
static_assert(same<&qz_shard_rebalance_cancel, &shard_rebalance_cancel>);
static_assert(same<&qz_shard_attach_local, &shard_attach_local>);
// The pointer that comes back is the one given to the attach operation, as
// DistributionBookkeepingAlike checks. The database stays the caller's to close.
static_assert(same<&qz_shard_get_local_db, &shard_get_local_db>);
// Cluster membership
static_assert(same<&qz_cluster_config_init, &cluster_config_init>);
static_assert(same<&qz_cluster_create, &cluster_create>);
static_assert(same<&qz_cluster_destroy, &cluster_destroy>);
static_assert(same<&qz_cluster_start, &cluster_start>);
static_assert(same<&qz_cluster_stop, &cluster_stop>);
static_assert(same<&qz_cluster_get_local_node, &cluster_get_local_node>);
static_assert(same<&qz_cluster_get_node, &cluster_get_node>);
static_assert(same<&qz_cluster_list_nodes, &cluster_list_nodes>);
static_assert(same<&qz_cluster_free_node_info, &cluster_free_node_info>);
static_assert(same<&qz_cluster_free_node_list, &cluster_free_node_list>);
// BM25 index
static_assert(same<&qz_bm25_config_init, &bm25_config_init>);
static_assert(same<&qz_bm25_create, &bm25_create>);
static_assert(same<&qz_bm25_destroy, &bm25_destroy>);
static_assert(same<&qz_bm25_add_document, &bm25_add_document>);
static_assert(same<&qz_bm25_add_document_terms, &bm25_add_document_terms>);
static_assert(same<&qz_bm25_remove_document, &bm25_remove_document>);
static_assert(same<&qz_bm25_update_document, &bm25_update_document>);
static_assert(same<&qz_bm25_search, &bm25_search>);
static_assert(same<&qz_bm25_score_document, &bm25_score_document>);
static_assert(same<&qz_bm25_get_stats, &bm25_get_stats>);
static_assert(same<&qz_bm25_get_doc_freq, &bm25_get_doc_freq>);
static_assert(same<&qz_bm25_has_document, &bm25_has_document>);
static_assert(same<&qz_bm25_save, &bm25_save>);
static_assert(same<&qz_bm25_load, &bm25_load>);
// MMR re-ranking (mmr_search itself takes the database as const void*)
static_assert(same<&qz_mmr_config_init, &mmr_config_init>);
static_assert(same<&qz_mmr_rerank, &mmr_rerank>);
static_assert(same<&qz_mmr_search, &mmr_search>);
// Batch k-NN engine
static_assert(same<&qz_gpu_available, &gpu_available>);
static_assert(same<&qz_gpu_device_count, &gpu_device_count>);
static_assert(same<&qz_gpu_get_device_info, &gpu_get_device_info>);
static_assert(same<&qz_gpu_config_init, &gpu_config_init>);
static_assert(same<&qz_gpu_create, &gpu_create>);
static_assert(same<&qz_gpu_destroy, &gpu_destroy>);
static_assert(same<&qz_gpu_synchronize, &gpu_synchronize>);
static_assert(same<&qz_gpu_index_create, &gpu_index_create>);
static_assert(same<&qz_gpu_index_from_db, &gpu_index_from_db>);
static_assert(same<&qz_gpu_index_add, &gpu_index_add>);
static_assert(same<&qz_gpu_index_remove, &gpu_index_remove>);
static_assert(same<&qz_gpu_index_update, &gpu_index_update>);
static_assert(same<&qz_gpu_index_info, &gpu_index_info>);
static_assert(same<&qz_gpu_index_destroy, &gpu_index_destroy>);
static_assert(same<&qz_gpu_compute_distances, &gpu_compute_distances>);
static_assert(same<&qz_gpu_index_compute_distances, &gpu_index_compute_distances>);
static_assert(same<&qz_gpu_knn_search, &gpu_knn_search>);
static_assert(same<&qz_gpu_index_knn_search, &gpu_index_knn_search>);
static_assert(same<&qz_gpu_index_search, &gpu_index_search>);
static_assert(same<&qz_gpu_batch_add, &gpu_batch_add>);
static_assert(same<&qz_gpu_batch_search, &gpu_batch_search>);
static_assert(same<&qz_gpu_get_stats, &gpu_get_stats>);
static_assert(same<&qz_gpu_reset_stats, &gpu_reset_stats>);
// LLM client
static_assert(same<&qz_llm_create, &llm_create>);
static_assert(same<&qz_llm_destroy, &llm_destroy>);
static_assert(same<&qz_llm_generate_response, &llm_generate_response>);
static_assert(same<&qz_llm_response_free, &llm_response_free>);
static_assert(same<&qz_llm_message_free, &llm_message_free>);
static_assert(same<&qz_llm_messages_free, &llm_messages_free>);
static_assert(same<&qz_llm_get_last_error, &llm_get_last_error>);
static_assert(same<&qz_llm_error_string, &llm_error_string>);
// Embedding service and cache
static_assert(same<&qz_embedding_service_create, &embedding_service_create>);
static_assert(same<&qz_embedding_service_destroy, &embedding_service_destroy>);
static_assert(same<&qz_embedding_generate, &embedding_generate>);
static_assert(same<&qz_embedding_generate_batch, &embedding_generate_batch>);
// This default comes back by value, so the record type is part of the signature. The field values
// are compared in DefaultsByValueEqualTheTargets.
static_assert(same<&qz_embedding_config_default, &embedding_config_default>);
static_assert(same<&qz_embedding_config_free, &embedding_config_free>);
static_assert(same<&qz_embedding_cache_create, &embedding_cache_create>);
static_assert(same<&qz_embedding_cache_destroy, &embedding_cache_destroy>);
static_assert(same<&qz_embedding_cache_get, &embedding_cache_get>);
static_assert(same<&qz_embedding_cache_put, &embedding_cache_put>);
static_assert(same<&qz_embedding_cache_clear, &embedding_cache_clear>);
static_assert(same<&qz_embedding_cache_stats, &embedding_cache_stats>);
// Memory records, search, links, extraction and consolidation
static_assert(same<&qz_memory_layer_config_default, &memory_layer_config_default>);
static_assert(same<&qz_memory_layer_create, &memory_layer_create>);
static_assert(same<&qz_memory_layer_destroy, &memory_layer_destroy>);
static_assert(same<&qz_memory_add, &memory_add>);
static_assert(same<&qz_memory_get, &memory_get>);
static_assert(same<&qz_memory_update, &memory_update>);
static_assert(same<&qz_memory_delete, &memory_delete>);
static_assert(same<&qz_memory_result_free, &memory_result_free>);
static_assert(same<&qz_memory_metadata_free, &memory_metadata_free>);
static_assert(same<&qz_memory_search, &memory_search>);
static_assert(same<&qz_memory_search_filtered, &memory_search_filtered>);
static_assert(same<&qz_memory_get_related, &memory_get_related>);
static_assert(same<&qz_memory_extract_from_conversation, &memory_extract_from_conversation>);
static_assert(same<&qz_memory_extract_from_text, &memory_extract_from_text>);
static_assert(same<&qz_memory_consolidate, &memory_consolidate>);
// Untyped: the candidate array travels as void*; everything else is the target's.
static_assert(std::is_same_v<decltype(&qz_memory_extract_candidates_from_conversation_llm),
                             int (*)(QZ_LLM*, const char*, const char*, int, const char*, void*,
                                     size_t, size_t*)>);
// Context graph
static_assert(same<&qz_context_graph_create, &context_graph_create>);
static_assert(same<&qz_context_graph_destroy, &context_graph_destroy>);
static_assert(same<&qz_context_graph_extract, &context_graph_extract>);
static_assert(same<&qz_context_graph_add_entities, &context_graph_add_entities>);
static_assert(same<&qz_context_graph_add_relationships, &context_graph_add_relationships>);
static_assert(same<&qz_context_graph_search, &context_graph_search>);
static_assert(same<&qz_context_graph_get_related, &context_graph_get_related>);
static_assert(same<&qz_context_graph_delete_entities, &context_graph_delete_entities>);
static_assert(same<&qz_context_graph_delete_relationships, &context_graph_delete_relationships>);
static_assert(same<&qz_graph_entity_free, &graph_entity_free>);
static_assert(same<&qz_graph_relationship_free, &graph_relationship_free>);
static_assert(same<&qz_graph_query_result_free, &graph_query_result_free>);
static_assert(same<&qz_context_graph_config_default, &context_graph_config_default>);
// Bloom filter
static_assert(same<&qz_bloom_create, &bloom_create>);
static_assert(same<&qz_bloom_destroy, &bloom_destroy>);
static_assert(same<&qz_bloom_add, &bloom_add>);
static_assert(same<&qz_bloom_add_string, &bloom_add_string>);
static_assert(same<&qz_bloom_check, &bloom_check>);
static_assert(same<&qz_bloom_check_string, &bloom_check_string>);
static_assert(same<&qz_bloom_count, &bloom_count>);
static_assert(same<&qz_bloom_fp_rate, &bloom_fp_rate>);
static_assert(same<&qz_bloom_clear, &bloom_clear>);
// Backup and restore
static_assert(same<&qz_backup_options_init, &backup_options_init>);
static_assert(same<&qz_restore_options_init, &restore_options_init>);
static_assert(same<&qz_backup_create, &backup_create>);
static_assert(same<&qz_backup_create_from_file, &backup_create_from_file>);
static_assert(same<&qz_backup_result_free, &backup_result_free>);
static_assert(same<&qz_backup_restore, &backup_restore>);
static_assert(same<&qz_backup_restore_to_db, &backup_restore_to_db>);
static_assert(same<&qz_backup_read_header, &backup_read_header>);
static_assert(same<&qz_backup_verify, &backup_verify>);
static_assert(same<&qz_backup_get_info, &backup_get_info>);
static_assert(same<&qz_backup_create_incremental, &backup_create_incremental>);
static_assert(same<&qz_backup_merge, &backup_merge>);
static_assert(same<&qz_backup_compute_checksum, &backup_compute_checksum>);
// Snapshots
static_assert(same<&qz_snapshot_manager_create, &snapshot_manager_create>);
static_assert(same<&qz_snapshot_manager_destroy, &snapshot_manager_destroy>);
static_assert(same<&qz_snapshot_create, &snapshot_create>);
static_assert(same<&qz_snapshot_open, &snapshot_open>);
static_assert(same<&qz_snapshot_close, &snapshot_close>);
static_assert(same<&qz_snapshot_count, &snapshot_count>);
static_assert(same<&qz_snapshot_get_vector, &snapshot_get_vector>);
static_assert(same<&qz_snapshot_dimension, &snapshot_dimension>);
static_assert(same<&qz_snapshot_list, &snapshot_list>);
static_assert(same<&qz_snapshot_delete, &snapshot_delete>);

// Any scalar result, or whether a pointer result is null, as text.
struct Answer {
  // The template accepts whatever scalar or pointer type a call returns, which lets a table cell
  // be written as the bare call. A call that returns nothing cannot stand in a cell, so such
  // operations are exercised after the table.
  template <class T>
  Answer(T v) {  // NOLINT: implicit so the table stays readable
    // The branch has to be chosen at compile time: std::to_string has no form for pointers, and
    // the branch not taken is left uninstantiated. A pointer is reduced to null or not null
    // because two successful calls may well give two different addresses.
    if constexpr (std::is_pointer_v<T>) {
      text = v ? "non-null" : "null";
    } else {
      // Integers print exactly, so an int of -1 gives "-1", while the same bits in a 64-bit
      // unsigned type give "18446744073709551615". Floating values print with six decimals, so 0.0
      // and 0.0000001 would both read "0.000000".
      text = std::to_string(v);
    }
  }
  // Set once by the constructor and read by the loop over the rows, which compares nothing else of
  // the two answers.
  std::string text;
};

// Answers of both families to the same call on null or empty handles: each forwarder must hand
// back its target's own failure value, whatever type it has.
TEST(PythonCompatModules, NullHandlesAnswerAsTheTargets) {
  // One call made under both names. The braces of a row are evaluated from left to right, so the
  // unprefixed call runs first and the prefixed one second, on the same buffers.
  struct Row {
    const char* call;
    Answer plain;
    Answer prefixed;
  };
  const float v[2] = {1, 2};
  // Outputs for the calls that take a size pointer. The table looks at returned values alone, so
  // whatever a call leaves in n or in the result arrays below is not compared. The arrays have one
  // slot because the calls given them ask for at most one result.
  size_t n = 7;
  double progress = 0;
  QZ_SearchResult hits[1] = {};
  QZ_BM25Result bm[1] = {};
  QZ_MemoryResult mem[1] = {};
  QZ_MMRResult mmr[1] = {};
  QZ_GraphQueryResult gq[1] = {};
  QZ_MemoryCandidate cand[1] = {};
  // Shared by the two backup rows. It is larger than the 65 characters that the backup test below
  // gives to a checksum.
  char buf[80];
  // Both calls of a row run while the table is being built, before the first comparison. Besides
  // null handles, some rows use other refused input: a k of 0, a Bloom filter for UINT64_MAX
  // elements, a null output record and a backup path that does not exist.
  const Row rows[] = {
      {"namespace_create", namespace_create(nullptr, nullptr),
       qz_namespace_create(nullptr, nullptr)},
      {"namespace_delete", namespace_delete(nullptr, "a"), qz_namespace_delete(nullptr, "a")},
      {"namespace_exists", namespace_exists(nullptr, "a"), qz_namespace_exists(nullptr, "a")},
      {"namespace_add_vector", namespace_add_vector(nullptr, v, 2),
       qz_namespace_add_vector(nullptr, v, 2)},
      {"namespace_search", namespace_search(nullptr, v, 1, hits, QZ_DISTANCE_EUCLIDEAN),
       qz_namespace_search(nullptr, v, 1, hits, QZ_DISTANCE_EUCLIDEAN)},
      {"namespace_delete_vector", namespace_delete_vector(nullptr, 0),
       qz_namespace_delete_vector(nullptr, 0)},
      {"namespace_count", namespace_count(nullptr), qz_namespace_count(nullptr)},
      {"namespace_save", namespace_save(nullptr), qz_namespace_save(nullptr)},
      {"namespace_manager_save_all", namespace_manager_save_all(nullptr),
       qz_namespace_manager_save_all(nullptr)},
      {"namespace_manager_load_all", namespace_manager_load_all(nullptr),
       qz_namespace_manager_load_all(nullptr)},
      {"replication_create", replication_create(nullptr, nullptr),
       qz_replication_create(nullptr, nullptr)},
      {"replication_start", replication_start(nullptr), qz_replication_start(nullptr)},
      {"replication_get_role", replication_get_role(nullptr), qz_replication_get_role(nullptr)},
      {"replication_get_lag", replication_get_lag(nullptr), qz_replication_get_lag(nullptr)},
      {"replication_is_healthy", replication_is_healthy(nullptr),
       qz_replication_is_healthy(nullptr)},
      {"replication_sync_commit", replication_sync_commit(nullptr, 1),
       qz_replication_sync_commit(nullptr, 1)},
      {"shard_for_vector", shard_for_vector(nullptr, 42), qz_shard_for_vector(nullptr, 42)},
      {"shard_for_key", shard_for_key(nullptr, "k", 1), qz_shard_for_key(nullptr, "k", 1)},
      {"shard_rebalance_status", shard_rebalance_status(nullptr, &progress),
       qz_shard_rebalance_status(nullptr, &progress)},
      {"shard_get_local_db", shard_get_local_db(nullptr, 0), qz_shard_get_local_db(nullptr, 0)},
      {"cluster_start", cluster_start(nullptr), qz_cluster_start(nullptr)},
      {"cluster_list_nodes", cluster_list_nodes(nullptr, nullptr, &n),
       qz_cluster_list_nodes(nullptr, nullptr, &n)},
      {"bm25_search", bm25_search(nullptr, "q", 1, bm), qz_bm25_search(nullptr, "q", 1, bm)},
      {"bm25_get_doc_freq", bm25_get_doc_freq(nullptr, "q"), qz_bm25_get_doc_freq(nullptr, "q")},
      {"bm25_has_document", bm25_has_document(nullptr, 0), qz_bm25_has_document(nullptr, 0)},
      {"bm25_load", bm25_load(nullptr), qz_bm25_load(nullptr)},
      {"mmr_search", mmr_search(nullptr, v, 2, 1, 2, nullptr, mmr),
       qz_mmr_search(nullptr, v, 2, 1, 2, nullptr, mmr)},
      {"mmr_rerank k 0", mmr_rerank(v, 2, v, nullptr, nullptr, 1, 0, nullptr, mmr),
       qz_mmr_rerank(v, 2, v, nullptr, nullptr, 1, 0, nullptr, mmr)},
      {"gpu_synchronize", gpu_synchronize(nullptr), qz_gpu_synchronize(nullptr)},
      {"gpu_index_info", gpu_index_info(nullptr, &n, &n, &n),
       qz_gpu_index_info(nullptr, &n, &n, &n)},
      {"gpu_reset_stats", gpu_reset_stats(nullptr), qz_gpu_reset_stats(nullptr)},
      {"gpu_get_device_info null", gpu_get_device_info(0, nullptr),
       qz_gpu_get_device_info(0, nullptr)},
      {"llm_generate_response", llm_generate_response(nullptr, nullptr, 0, nullptr, nullptr),
       qz_llm_generate_response(nullptr, nullptr, 0, nullptr, nullptr)},
      {"embedding_generate", embedding_generate(nullptr, "t", &n, nullptr),
       qz_embedding_generate(nullptr, "t", &n, nullptr)},
      {"embedding_cache_put", embedding_cache_put(nullptr, "t", 2, v),
       qz_embedding_cache_put(nullptr, "t", 2, v)},
      {"memory_layer_create", memory_layer_create(nullptr, nullptr),
       qz_memory_layer_create(nullptr, nullptr)},
      {"memory_add", memory_add(nullptr, "c", v, nullptr), qz_memory_add(nullptr, "c", v, nullptr)},
      {"memory_get", memory_get(nullptr, "mem_1", mem), qz_memory_get(nullptr, "mem_1", mem)},
      {"memory_search", memory_search(nullptr, v, 1, mem, QZ_DISTANCE_EUCLIDEAN),
       qz_memory_search(nullptr, v, 1, mem, QZ_DISTANCE_EUCLIDEAN)},
      {"memory_get_related", memory_get_related(nullptr, "mem_1", 1, mem),
       qz_memory_get_related(nullptr, "mem_1", 1, mem)},
      {"memory_extract_from_text", memory_extract_from_text(nullptr, "t", nullptr, nullptr, &n),
       qz_memory_extract_from_text(nullptr, "t", nullptr, nullptr, &n)},
      {"memory_extract_from_conversation",
       memory_extract_from_conversation(nullptr, "c", nullptr, nullptr, &n),
       qz_memory_extract_from_conversation(nullptr, "c", nullptr, nullptr, &n)},
      {"memory_extract_candidates_from_conversation_llm",
       memory_extract_candidates_from_conversation_llm(nullptr, "c", nullptr, 0, nullptr, cand, 1,
                                                       &n),
       qz_memory_extract_candidates_from_conversation_llm(nullptr, "c", nullptr, 0, nullptr, cand,
                                                          1, &n)},
      {"memory_consolidate", memory_consolidate(nullptr, 0.9, -1),
       qz_memory_consolidate(nullptr, 0.9, -1)},
      {"context_graph_search",
       context_graph_search(nullptr, nullptr, 0, nullptr, nullptr, nullptr, gq, 1),
       qz_context_graph_search(nullptr, nullptr, 0, nullptr, nullptr, nullptr, gq, 1)},
      {"context_graph_get_related", context_graph_get_related(nullptr, "ent_1", 1, gq, 1),
       qz_context_graph_get_related(nullptr, "ent_1", 1, gq, 1)},
      {"context_graph_delete_entities", context_graph_delete_entities(nullptr, nullptr, 0),
       qz_context_graph_delete_entities(nullptr, nullptr, 0)},
      {"bloom_create too large", bloom_create(UINT64_MAX, 0), qz_bloom_create(UINT64_MAX, 0)},
      {"bloom_add", bloom_add(nullptr, v, sizeof v), qz_bloom_add(nullptr, v, sizeof v)},
      {"bloom_check_string", bloom_check_string(nullptr, "x"), qz_bloom_check_string(nullptr, "x")},
      {"bloom_count", bloom_count(nullptr), qz_bloom_count(nullptr)},
      {"bloom_fp_rate", bloom_fp_rate(nullptr), qz_bloom_fp_rate(nullptr)},
      {"backup_read_header", backup_read_header(nullptr, nullptr),
       qz_backup_read_header(nullptr, nullptr)},
      {"backup_get_info", backup_get_info("/nonexistent/qz.bak", buf, sizeof buf),
       qz_backup_get_info("/nonexistent/qz.bak", buf, sizeof buf)},
      {"backup_compute_checksum", backup_compute_checksum("/nonexistent/qz.bak", buf),
       qz_backup_compute_checksum("/nonexistent/qz.bak", buf)},
      {"snapshot_create", snapshot_create(nullptr, 1, v, 2, "l"),
       qz_snapshot_create(nullptr, 1, v, 2, "l")},
      {"snapshot_count", snapshot_count(nullptr), qz_snapshot_count(nullptr)},
      {"snapshot_get_vector", snapshot_get_vector(nullptr, 0), qz_snapshot_get_vector(nullptr, 0)},
      {"snapshot_list", snapshot_list(nullptr, nullptr, 0), qz_snapshot_list(nullptr, nullptr, 0)},
      {"snapshot_delete", snapshot_delete(nullptr, 1), qz_snapshot_delete(nullptr, 1)},
  };
  // The name of the call is streamed into the message, since the two texts alone would not tell
  // which row differs. EXPECT rather than ASSERT lets the remaining rows report too.
  for (const Row& r : rows) EXPECT_EQ(r.prefixed.text, r.plain.text) << r.call;
  // A few of the failure values themselves, so the table cannot pass on two wrong answers.
  EXPECT_EQ(qz_namespace_exists(nullptr, "a"), namespace_exists(nullptr, "a"));
  EXPECT_EQ(qz_bm25_search(nullptr, "q", 1, bm), -1);
  // Zero means that no snapshot was made. BackupsAndSnapshotsAlike relies on the same convention
  // when it requires nonzero ids from the creations that succeed.
  EXPECT_EQ(qz_snapshot_create(nullptr, 1, v, 2, "l"), 0u);
  EXPECT_EQ(qz_gpu_get_device_info(0, nullptr), -1);
  // The pointer itself is compared with null. A filter for UINT64_MAX elements has to be refused,
  // not rounded down to some smaller size.
  EXPECT_EQ(qz_bloom_create(UINT64_MAX, 0), nullptr);

  // The release operations accept null in both families.
  qz_namespace_manager_destroy(nullptr);
  // Nothing is asserted in this block. It passes when each call returns, since following the null
  // pointer would normally end the whole test program.
  qz_namespace_free_info(nullptr);
  qz_replication_destroy(nullptr);
  qz_replication_free_stats(nullptr);
  // Releases of arrays take a length as well; null goes with 0, the pair a caller holds when no
  // list was handed out.
  qz_replication_free_replicas(nullptr, 0);
  qz_shard_manager_destroy(nullptr);
  qz_shard_free_list(nullptr, 0);
  qz_cluster_destroy(nullptr);
  qz_cluster_free_node_info(nullptr);
  qz_cluster_free_node_list(nullptr, 0);
  qz_bm25_destroy(nullptr);
  qz_gpu_destroy(nullptr);
  qz_gpu_index_destroy(nullptr);
  qz_llm_destroy(nullptr);
  qz_llm_response_free(nullptr);
  qz_llm_message_free(nullptr);
  qz_llm_messages_free(nullptr, 0);
  qz_embedding_service_destroy(nullptr);
  qz_embedding_config_free(nullptr);
  qz_embedding_cache_destroy(nullptr);
  // Clearing releases no handle, yet it has to take null in the same way. The Bloom filter's clear
  // operation below is in the list for the same reason.
  qz_embedding_cache_clear(nullptr);
  qz_memory_layer_destroy(nullptr);
  qz_memory_result_free(nullptr);
  qz_memory_metadata_free(nullptr);
  qz_context_graph_destroy(nullptr);
  qz_graph_entity_free(nullptr);
  qz_graph_relationship_free(nullptr);
  qz_graph_query_result_free(nullptr);
  qz_bloom_destroy(nullptr);
  qz_bloom_clear(nullptr);
  qz_backup_result_free(nullptr);
  qz_snapshot_manager_destroy(nullptr);
  qz_snapshot_close(nullptr);
}

// Compares the answers about devices, the refusals to make an LLM client and the texts for error
// codes. It needs no network and no device.
TEST(PythonCompatModules, NoDeviceAndNoLlmClientInBothFamilies) {
  EXPECT_EQ(qz_gpu_available(), gpu_available());
  EXPECT_EQ(qz_gpu_device_count(), gpu_device_count());
  QZ_GPUDeviceInfo a, b;
  // Both records start from the same byte pattern. Bytes that the call leaves alone, padding
  // included, are then equal on both sides, and the memcmp below sees only differences in what was
  // written.
  std::memset(&a, 0x5A, sizeof a);
  std::memset(&b, 0x5A, sizeof b);
  // Index 3 is asked for on purpose, not 0. The name check that follows expects the fallback
  // record to be filled in for this index too, so the index does not have to lie within a device
  // count.
  EXPECT_EQ(qz_gpu_get_device_info(3, &a), gpu_get_device_info(3, &b));
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_STREQ(a.name, "CPU Fallback (No CUDA)");

  // llm_create refuses every configuration here; the forwarder must refuse the same ones.
  struct Case {
    const char* what;
    // Kept as an int so that the table can hold values that are no provider: 99 for one out of
    // range, and -2 as this test's own mark for passing a null record.
    int provider;
    const char* base_url;
  };
  const Case cases[] = {{"null record", -2, nullptr},
                        {"openai", QZ_LLM_PROVIDER_OPENAI, nullptr},
                        {"custom without url", QZ_LLM_PROVIDER_CUSTOM, nullptr},
                        {"custom with url", QZ_LLM_PROVIDER_CUSTOM, "http://127.0.0.1:9/v1"},
                        {"provider out of range", 99, nullptr}};
  // A configuration is tried under both names before the next one starts, so the last error read
  // below belongs to the attempt just made.
  for (const Case& c : cases) {
    // The braces zero the record, so a field that is not set below is null or 0 and not whatever
    // the stack held.
    QZ_LLMConfig cfg{};
    cfg.provider = static_cast<QZ_LLMProvider>(c.provider);
    cfg.api_key = "key";
    cfg.model = "m";
    cfg.base_url = c.base_url;
    // For the mark -2 the filled record is set aside and null is passed; the other cases pass the
    // record itself.
    const QZ_LLMConfig* arg = c.provider == -2 ? nullptr : &cfg;
    QZ_LLM* plain = llm_create(arg);
    QZ_LLM* prefixed = qz_llm_create(arg);
    // Only whether a client was made is compared. Two clients would be separate objects with
    // different addresses, so comparing the pointers would be wrong if both calls succeeded.
    EXPECT_EQ(prefixed != nullptr, plain != nullptr) << c.what;
    // The error is asked for with the handle just returned, which is null after a refusal.
    // EXPECT_STREQ compares the characters and takes two null strings as equal, so the two names
    // need not return the same buffer.
    EXPECT_STREQ(qz_llm_get_last_error(prefixed), llm_get_last_error(plain)) << c.what;
    // The releases are crossed: the unprefixed result goes to the prefixed destroy and the other
    // way round. Null is fine for both.
    qz_llm_destroy(plain);
    llm_destroy(prefixed);
  }
  // Sixteen codes, from -14 to 1. Zero and a positive code are among them, so the texts for values
  // that are not negative must agree as well.
  for (int code = -14; code <= 1; ++code) {
    EXPECT_STREQ(qz_llm_error_string(code), llm_error_string(code)) << code;
  }
}

// Compares the default records of both families. Those returned by value are compared field by
// field, because padding has no defined content and strings may be separate copies. Records filled
// through a pointer are compared as raw bytes or by field.
TEST(PythonCompatModules, DefaultsByValueEqualTheTargets) {
  QZ_EmbeddingConfig e = qz_embedding_config_default();
  QZ_EmbeddingConfig pe = embedding_config_default();
  EXPECT_EQ(e.provider, pe.provider);
  // Two null strings match and so do two equal texts, but null and "" do not: a default left unset
  // differs from one set to an empty text. The strcmp is reached only when both pointers are set.
  auto same_text = [](const char* x, const char* y) {
    return (x == nullptr && y == nullptr) || (x && y && std::strcmp(x, y) == 0);
  };
  EXPECT_TRUE(same_text(e.api_key, pe.api_key));
  EXPECT_TRUE(same_text(e.model, pe.model));
  EXPECT_TRUE(same_text(e.base_url, pe.base_url));
  EXPECT_TRUE(same_text(e.huggingface_model_path, pe.huggingface_model_path));
  EXPECT_EQ(e.embedding_dimension, pe.embedding_dimension);
  EXPECT_EQ(e.batch_size, pe.batch_size);
  EXPECT_EQ(e.enable_cache, pe.enable_cache);
  EXPECT_EQ(e.cache_size, pe.cache_size);
  EXPECT_EQ(e.timeout_seconds, pe.timeout_seconds);
  // The comparisons above would also pass on two equal but wrong defaults, so one value is pinned
  // to its number. The consolidation threshold and the similarity threshold below are pinned for
  // the same reason.
  EXPECT_EQ(e.batch_size, 100u);
  // Each record is released once, after the last read of its strings. Moving this above the
  // comparisons would make them read freed memory.
  qz_embedding_config_free(&e);
  embedding_config_free(&pe);

  const QZ_MemoryLayerConfig m = qz_memory_layer_config_default();
  const QZ_MemoryLayerConfig pm = memory_layer_config_default();
  EXPECT_EQ(m.extraction_threshold, pm.extraction_threshold);
  EXPECT_EQ(m.consolidation_threshold, pm.consolidation_threshold);
  EXPECT_EQ(m.default_strategy, pm.default_strategy);
  EXPECT_EQ(m.enable_temporal_weighting, pm.enable_temporal_weighting);
  EXPECT_EQ(m.enable_relationship_retrieval, pm.enable_relationship_retrieval);
  EXPECT_EQ(m.max_related_memories, pm.max_related_memories);
  // This pointer and the context graph configuration below are compared by address. They agree
  // only if both defaults hold the same pointer, for instance null.
  EXPECT_EQ(m.llm_config, pm.llm_config);
  EXPECT_EQ(m.use_llm_extraction, pm.use_llm_extraction);
  EXPECT_EQ(m.use_llm_consolidation, pm.use_llm_consolidation);
  EXPECT_EQ(m.context_graph_config, pm.context_graph_config);
  EXPECT_EQ(m.enable_context_graph, pm.enable_context_graph);
  // Exact equality is meant. The default has to be the double nearest to 0.85; a value that had
  // passed through a float would differ from the literal and fail.
  EXPECT_EQ(m.consolidation_threshold, 0.85);

  const QZ_ContextGraphConfig g = qz_context_graph_config_default();
  const QZ_ContextGraphConfig pg = context_graph_config_default();
  EXPECT_EQ(g.llm, pg.llm);
  EXPECT_EQ(g.embedding_service, pg.embedding_service);
  EXPECT_EQ(g.similarity_threshold, pg.similarity_threshold);
  EXPECT_EQ(g.enable_entity_extraction, pg.enable_entity_extraction);
  EXPECT_EQ(g.enable_relationship_extraction, pg.enable_relationship_extraction);
  EXPECT_EQ(g.max_traversal_depth, pg.max_traversal_depth);
  EXPECT_EQ(g.max_results, pg.max_results);
  // A callback and its user data are plain addresses, so equality is the whole check; the callback
  // is not called.
  EXPECT_EQ(g.embedding_callback, pg.embedding_callback);
  EXPECT_EQ(g.embedding_user_data, pg.embedding_user_data);
  EXPECT_EQ(g.embedding_dimension, pg.embedding_dimension);
  EXPECT_EQ(g.similarity_threshold, 0.7);

  // The config-init operations fill the same records.
  QZ_NamespaceConfig na, nb;
  // The same fill on both sides makes the raw comparison below fair: a byte that the init
  // operation skips stays 0x5A in both records.
  std::memset(&na, 0x5A, sizeof na);
  std::memset(&nb, 0x5A, sizeof nb);
  namespace_config_init(&na);
  qz_namespace_config_init(&nb);
  EXPECT_EQ(std::memcmp(&na, &nb, sizeof na), 0);
  // Compared by named fields, with the address as text, since two equal addresses may be stored in
  // different places. These records are not filled beforehand, so their raw bytes must not be
  // compared.
  QZ_ReplicationConfig ra, rb;
  replication_config_init(&ra);
  qz_replication_config_init(&rb);
  EXPECT_STREQ(ra.listen_address, rb.listen_address);
  EXPECT_EQ(ra.sync_interval_ms, rb.sync_interval_ms);
  EXPECT_EQ(ra.max_lag_entries, rb.max_lag_entries);
  QZ_ShardConfig sa, sb;
  shard_config_init(&sa);
  qz_shard_config_init(&sb);
  EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0);
  QZ_ClusterConfig ca, cb;
  cluster_config_init(&ca);
  qz_cluster_config_init(&cb);
  EXPECT_STREQ(ca.listen_address, cb.listen_address);
  EXPECT_EQ(ca.heartbeat_interval_ms, cb.heartbeat_interval_ms);
  EXPECT_EQ(ca.failure_timeout_ms, cb.failure_timeout_ms);
  QZ_BM25Config ba, bb;
  bm25_config_init(&ba);
  qz_bm25_config_init(&bb);
  EXPECT_EQ(ba.k1, bb.k1);
  EXPECT_EQ(ba.b, bb.b);
  QZ_MMRConfig ma, mb;
  mmr_config_init(&ma);
  qz_mmr_config_init(&mb);
  EXPECT_EQ(std::memcmp(&ma, &mb, sizeof ma), 0);
  QZ_GPUConfig ga, gb;
  // Filled beforehand for the same reason as the namespace records: the memcmp covers padding too.
  std::memset(&ga, 0x5A, sizeof ga);
  std::memset(&gb, 0x5A, sizeof gb);
  gpu_config_init(&ga);
  qz_gpu_config_init(&gb);
  EXPECT_EQ(std::memcmp(&ga, &gb, sizeof ga), 0);
  QZ_BackupOptions oa, ob;
  backup_options_init(&oa);
  qz_backup_options_init(&ob);
  EXPECT_EQ(oa.compression, ob.compression);
  EXPECT_EQ(oa.verify_after, ob.verify_after);
  // Compared as a pointer, not as text. Both defaults must hold the same address, as two nulls do.
  EXPECT_EQ(oa.encryption_key, ob.encryption_key);
  QZ_RestoreOptions pa, pb;
  restore_options_init(&pa);
  qz_restore_options_init(&pb);
  EXPECT_EQ(pa.overwrite, pb.overwrite);
  EXPECT_EQ(pa.verify_checksum, pb.verify_checksum);
}

// A result code and its hits, bit for bit.
std::string bm25_hits(int n, const QZ_BM25Result* r) {
  // The code comes first, then " id:bits" for each hit. A single hit on document 1 with score 1.0
  // reads "1 1:4607182418800017408". No hits give "0" and a failure gives "-1", because the loop
  // does not run for a count of zero or less.
  std::string s = std::to_string(n);
  for (int i = 0; i < n; ++i) {
    // The score is copied as its 64 bits, so a difference in the last bit shows up that decimal
    // printing would round away. Copying the bytes avoids reading a double through a pointer of
    // another type.
    std::uint64_t bits;
    std::memcpy(&bits, &r[i].score, sizeof bits);
    s += " " + std::to_string(r[i].doc_id) + ":" + std::to_string(bits);
  }
  return s;
}

// Fills one index through both names, compares searches, scores and statistics, and then does the
// same with a copy that went through a file. Later expectations depend on the exact documents, so
// a change to one text has to be traced through the counts below.
TEST(PythonCompatModules, Bm25SearchesAlikeThroughBothNames) {
  qz_test::TempDir dir("compat_bm25");
  // A null configuration must still give a usable index; this test sets no parameters of its own.
  QZ_BM25Index* idx = qz_bm25_create(nullptr);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(qz_bm25_add_document(idx, 1, "the quick brown fox"), 0);
  EXPECT_EQ(bm25_add_document(idx, 2, "a lazy brown dog sleeps"), 0);
  // The term "fox" is given twice on purpose, so that a repeated term goes through the entry point
  // that takes ready-made terms.
  const char* terms[] = {"fox", "fox", "den"};
  // The two calls use different ids, 3 and 4, with the same terms. With one id the second call
  // would meet a document already present, and the order in which the two arguments are evaluated
  // is not fixed.
  EXPECT_EQ(qz_bm25_add_document_terms(idx, 3, terms, 3),
            bm25_add_document_terms(idx, 4, terms, 3));
  // Document 1 exists already, so both calls meet a duplicate and must answer alike. The stored
  // text has to stay as it was: the score of document 1 for "fox" is still expected to be positive
  // further down.
  EXPECT_EQ(qz_bm25_add_document(idx, 1, "again"), bm25_add_document(idx, 1, "again"));
  // Document 4 changes from "fox", "fox", "den" to "brown den". From now on "brown" is in
  // documents 1, 2 and 4, and "fox" in 1 and 3.
  EXPECT_EQ(qz_bm25_update_document(idx, 4, "brown den"), 0);
  // Id 9 was not added, so this compares the answers for a missing document and changes nothing.
  EXPECT_EQ(qz_bm25_remove_document(idx, 9), bm25_remove_document(idx, 9));

  // Eight slots are more than the four documents, so no search is cut short by the room for
  // results.
  QZ_BM25Result a[8] = {}, b[8] = {};
  // A query of two terms, one of a single term, one whose word is in no document, and an empty
  // one.
  const char* queries[] = {"brown fox", "den", "absent", ""};
  for (const char* q : queries) {
    // The array reaches bm25_hits as a pointer, and the inner search has finished before the
    // function body reads it. The text therefore shows the hits of this search, not those of the
    // query before.
    const std::string plain = bm25_hits(bm25_search(idx, q, 8, a), a);
    EXPECT_EQ(bm25_hits(qz_bm25_search(idx, q, 8, b), b), plain) << q;
  }
  // Finding the text at position 0 while searching back from 0 is a test for a prefix. "4 1:"
  // means four hits with document 1 first: it holds both words, while 2 and 4 hold only "brown"
  // and 3 only "fox".
  EXPECT_EQ(bm25_hits(qz_bm25_search(idx, "brown fox", 8, b), b).rfind("4 1:", 0), 0u);
  double sa = 0, sb = 0;
  EXPECT_EQ(qz_bm25_score_document(idx, 1, "fox", &sa), bm25_score_document(idx, 1, "fox", &sb));
  EXPECT_EQ(sa, sb);
  // Two equal zeros would pass the line above, so the score must also be positive. That shows
  // document 1 kept its first text after the refused duplicate.
  EXPECT_GT(sa, 0);
  // Documents 1, 2 and 4. The last of them counts because of its update.
  EXPECT_EQ(qz_bm25_get_doc_freq(idx, "brown"), 3u);
  EXPECT_EQ(qz_bm25_has_document(idx, 2), 1);
  // Removed under one name and looked up under the other, so both must see the same index.
  // Documents 1, 3 and 4 remain for the save.
  EXPECT_EQ(qz_bm25_remove_document(idx, 2), 0);
  EXPECT_EQ(bm25_has_document(idx, 2), 0);

  const std::string path = dir.file("index.bm25");
  ASSERT_EQ(qz_bm25_save(idx, path.c_str()), 0);
  QZ_BM25Index* back = qz_bm25_load(path.c_str());
  ASSERT_NE(back, nullptr);
  QZ_BM25Stats s1{}, s2{};
  EXPECT_EQ(qz_bm25_get_stats(back, &s1), 0);
  // The loaded index is read through one name and the one still in memory through the other, so an
  // equal count shows both that the file kept the documents and that the names agree.
  EXPECT_EQ(bm25_get_stats(idx, &s2), 0);
  EXPECT_EQ(s1.total_documents, s2.total_documents);
  EXPECT_EQ(s1.total_postings, s2.total_postings);
  // Scores are compared bit for bit between the loaded index and the live one. Anything the
  // scoring depends on must therefore survive the file without rounding.
  EXPECT_EQ(bm25_hits(qz_bm25_search(back, "brown fox", 8, a), a),
            bm25_hits(bm25_search(idx, "brown fox", 8, b), b));
  // A path with no file gives null, not an empty index.
  EXPECT_EQ(qz_bm25_load(dir.file("missing").c_str()), nullptr);
  bm25_destroy(back);  // loaded under one name, released under the other
  qz_bm25_destroy(idx);
}

// Makes Bloom filters, a namespace manager and an embedding cache under one name and uses and
// releases them under the other. This holds only if both names work on the same objects and the
// same allocator.
TEST(PythonCompatModules, HandlesCrossFamilies) {
  qz_test::TempDir dir("compat_handles");

  // A Bloom filter made under one name answers and is freed under the other.
  for (int freed_plain = 0; freed_plain < 2; ++freed_plain) {
    // A fresh filter for each pass of the loop, because a pass ends by freeing it: the first pass
    // through the prefixed destroy, the second through the plain one.
    QZ_BloomFilter* bf = qz_bloom_create(100, 0.01);
    ASSERT_NE(bf, nullptr);
    const uint32_t key = 77;
    EXPECT_EQ(qz_bloom_add(bf, &key, sizeof key), 0);
    EXPECT_EQ(bloom_add_string(bf, "alpha"), 0);
    // A Bloom filter can report an item that was not added, but it does not miss one that was.
    // Expecting exactly 1 for an added key is therefore no matter of luck.
    EXPECT_EQ(bloom_check(bf, &key, sizeof key), 1);
    EXPECT_EQ(qz_bloom_check_string(bf, "alpha"), 1);
    EXPECT_EQ(qz_bloom_count(bf), bloom_count(bf));
    // Two additions, one of raw bytes and one of a string, made under different names, end in the
    // same counter.
    EXPECT_EQ(qz_bloom_count(bf), 2u);
    EXPECT_EQ(qz_bloom_fp_rate(bf), bloom_fp_rate(bf));
    qz_bloom_clear(bf);
    // A cleared filter has no bit set, so the answer 0 is certain here. On a filter with contents,
    // a check for an absent item could give 1 by chance.
    EXPECT_EQ(bloom_check_string(bf, "alpha"), 0);
    if (freed_plain) {
      bloom_destroy(bf);
    } else {
      qz_bloom_destroy(bf);
    }
  }

  // A namespace manager made under one name, filled through both, freed under the other.
  const std::string base = dir.file("ns");
  QZ_NamespaceManager* mgr = qz_namespace_manager_create(base.c_str());
  ASSERT_NE(mgr, nullptr);
  QZ_NamespaceConfig cfg;
  // The defaults have to be written before the name and the dimension are set; the other way
  // round, the init could overwrite them.
  qz_namespace_config_init(&cfg);
  cfg.name = "tenant";
  cfg.dimension = 2;
  QZ_Namespace* ns = qz_namespace_create(mgr, &cfg);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(namespace_create(mgr, &cfg), nullptr);  // taken
  // The manager gives back the very pointer that the creation returned. The test does not release
  // ns itself; it goes with the manager.
  EXPECT_EQ(qz_namespace_get(mgr, "tenant"), ns);
  EXPECT_EQ(qz_namespace_exists(mgr, "tenant"), namespace_exists(mgr, "tenant"));
  // Ids follow the order of insertion, so these rows become 0, 1 and 2. The searches below rely on
  // that.
  const float rows[3][2] = {{0, 0}, {1, 0}, {4, 4}};
  const char* keys[] = {"tag"};
  const char* vals[] = {"x"};
  EXPECT_EQ(qz_namespace_add_vector(ns, rows[0], 2), 0);
  EXPECT_EQ(namespace_add_vector(ns, rows[1], 2), 0);
  EXPECT_EQ(qz_namespace_add_vector_with_metadata(ns, rows[2], 2, keys, vals, 1), 0);
  // Both calls offer three components to a namespace of dimension 2. The count of 3 on the next
  // line shows that neither of them stored a row.
  EXPECT_EQ(qz_namespace_add_vector(ns, rows[2], 3), namespace_add_vector(ns, rows[2], 3));
  EXPECT_EQ(qz_namespace_count(ns), 3u);
  EXPECT_EQ(qz_namespace_get_db(ns), namespace_get_db(ns));
  QZ_SearchResult ha[3] = {}, hb[3] = {};
  // The distances are about 0.14 to row 1, 0.91 to row 0 and 4.98 to row 2, so row 1 must come
  // first.
  const float q[2] = {0.9f, 0.1f};
  ASSERT_EQ(qz_namespace_search(ns, q, 3, ha, QZ_DISTANCE_EUCLIDEAN), 3);
  ASSERT_EQ(namespace_search(ns, q, 3, hb, QZ_DISTANCE_EUCLIDEAN), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ha[i].id, hb[i].id);
    // Exact equality is right for floats here: the same rows and the same query should go through
    // the same arithmetic under both names.
    EXPECT_EQ(ha[i].distance, hb[i].distance);
  }
  EXPECT_EQ(ha[0].id, 1u);
  // The results are released before ha is filled again by the filtered search, which would
  // otherwise overwrite whatever they hold. The length is the number of hits returned.
  qz_search_results_free(ha, 3);
  qz_search_results_free(hb, 3);
  // Only row 2 was added with the tag, so one hit is expected although three are asked for and row
  // 2 is the farthest from the query.
  ASSERT_EQ(qz_namespace_search_filtered(ns, q, 3, ha, QZ_DISTANCE_EUCLIDEAN, "tag", "x"), 1);
  EXPECT_EQ(ha[0].id, 2u);
  qz_search_results_free(ha, 1);
  QZ_NamespaceInfo info{};
  ASSERT_EQ(qz_namespace_get_info(ns, &info), 0);
  EXPECT_STREQ(info.name, "tenant");
  EXPECT_EQ(info.vector_count, 3u);
  // Filled under one name and released under the other, after the name has been read.
  namespace_free_info(&info);
  char** names = nullptr;
  size_t count = 0;
  ASSERT_EQ(qz_namespace_list(mgr, &names, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(names[0], "tenant");
  // The caller owns the names and the array that holds them, and releases both with free. The
  // strings go first, since their pointers are in the array.
  for (size_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
  EXPECT_EQ(qz_namespace_delete_vector(ns, 0), 0);
  EXPECT_EQ(qz_namespace_save(ns), 0);
  EXPECT_EQ(qz_namespace_manager_save_all(mgr), 0);
  // The manager is destroyed before another is made on the same folder, so what the second one
  // finds comes from the files and not from shared memory.
  namespace_manager_destroy(mgr);

  QZ_NamespaceManager* again = namespace_manager_create(base.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(qz_namespace_manager_load_all(again), 1);
  // Still 3, although vector 0 was deleted before the save: the test expects a deletion not to
  // lower the count that is seen after loading.
  EXPECT_EQ(qz_namespace_count(qz_namespace_get(again, "tenant")), 3u);
  EXPECT_EQ(qz_namespace_delete(again, "tenant"), 0);
  // The first delete has already succeeded, so both calls look for a name that is gone, and the
  // order of the two does not matter.
  EXPECT_EQ(namespace_delete(again, "tenant"), qz_namespace_delete(again, "tenant"));
  qz_namespace_manager_destroy(again);

  // An embedding cache filled under one name is read under the other.
  QZ_EmbeddingCache* cache = qz_embedding_cache_create(4);
  ASSERT_NE(cache, nullptr);
  const float emb[3] = {0.5f, 1, -1};
  EXPECT_EQ(qz_embedding_cache_put(cache, "hello", 3, emb), 0);
  size_t dim = 0;
  // Points to const data and is not freed by the test: the vector belongs to the cache. It has to
  // be read before the cache is cleared or destroyed.
  const float* got = nullptr;
  EXPECT_EQ(embedding_cache_get(cache, "hello", &dim, &got), 1);
  ASSERT_EQ(dim, 3u);
  EXPECT_EQ(std::memcmp(got, emb, sizeof emb), 0);
  // Two lookups of a missing text, one under each name. Both count as misses in the one cache,
  // which is why two misses are expected below.
  EXPECT_EQ(qz_embedding_cache_get(cache, "absent", &dim, &got),
            embedding_cache_get(cache, "absent", &dim, &got));
  size_t size_a = 0, size_b = 0;
  uint64_t hits_a = 0, misses_a = 0, hits_b = 0, misses_b = 0;
  qz_embedding_cache_stats(cache, &size_a, &hits_a, &misses_a);
  embedding_cache_stats(cache, &size_b, &hits_b, &misses_b);
  EXPECT_EQ(size_a, 1u);
  EXPECT_EQ(hits_a, 1u);
  // One hit for "hello" and two misses for "absent", added up over both names. Separate counters
  // for each family would give 1 and 1 instead.
  EXPECT_EQ(misses_a, 2u);
  EXPECT_EQ(size_b, size_a);
  EXPECT_EQ(hits_b, hits_a);
  EXPECT_EQ(misses_b, misses_a);
  qz_embedding_cache_clear(cache);
  // Null is passed for the two counters that are not wanted. After clearing, the number of entries
  // is back at 0.
  embedding_cache_stats(cache, &size_b, nullptr, nullptr);
  EXPECT_EQ(size_b, 0u);
  embedding_cache_destroy(cache);
}

// The embedding service fails where its target does: the network providers cannot be created,
// and a service answers only from its (empty) cache.
TEST(PythonCompatModules, EmbeddingServiceFailsAsItsTarget) {
  // Values 0 to 4 and 9 are cast to the provider type, so a number well away from the others is
  // tried too.
  for (int provider : {0, 1, 2, 3, 4, 9}) {
    QZ_EmbeddingConfig cfg = qz_embedding_config_default();
    cfg.provider = static_cast<QZ_EmbeddingProvider>(provider);
    QZ_EmbeddingService* plain = embedding_service_create(&cfg);
    QZ_EmbeddingService* prefixed = qz_embedding_service_create(&cfg);
    // One name must not succeed where the other refuses. Both handles may be null from here on,
    // and the calls below are then made with null and must still agree.
    ASSERT_EQ(prefixed != nullptr, plain != nullptr) << provider;
    size_t dim = 0;
    float* vec = nullptr;
    EXPECT_EQ(qz_embedding_generate(prefixed, "text", &dim, &vec),
              embedding_generate(plain, "text", &dim, &vec));
    const char* texts[] = {"a", "b"};
    // Each family gets its own output pointers. With shared ones, the second call could hide what
    // the first handed out.
    size_t* dims_a = nullptr;
    size_t* dims_b = nullptr;
    float** vecs_a = nullptr;
    float** vecs_b = nullptr;
    const int ra = embedding_generate_batch(plain, texts, 2, &dims_a, &vecs_a);
    const int rb = qz_embedding_generate_batch(prefixed, texts, 2, &dims_b, &vecs_b);
    EXPECT_EQ(rb, ra) << provider;
    // The codes alone would not show an array handed out by one name and not by the other, so the
    // pointers are compared for null as well.
    EXPECT_EQ(dims_b == nullptr, dims_a == nullptr) << provider;
    // Freeing null does nothing, so this needs no test for whether the batch call succeeded.
    std::free(dims_a);
    std::free(dims_b);
    std::free(vecs_a);
    std::free(vecs_b);
    embedding_service_destroy(prefixed);
    qz_embedding_service_destroy(plain);
  }
}

// Drives replication, shards and cluster membership through both names, in that order. The
// replication manager and the shard manager are both given the one database opened first, so it is
// closed last.
TEST(PythonCompatModules, DistributionBookkeepingAlike) {
  QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);

  // Replication: one manager driven through both names.
  QZ_ReplicationConfig rc;
  // The init comes before the node id is set, since it writes the defaults into the record.
  qz_replication_config_init(&rc);
  rc.node_id = "leader-1";
  QZ_ReplicationManager* repl = qz_replication_create(db, &rc);
  ASSERT_NE(repl, nullptr);
  EXPECT_EQ(qz_replication_get_role(repl), replication_get_role(repl));
  EXPECT_EQ(qz_replication_add_follower(repl, "f1", "10.0.0.2:7001"), 0);
  EXPECT_EQ(replication_add_follower(repl, "f2", "10.0.0.3:7001"), 0);
  // Follower "f1" is registered already, so both calls meet a duplicate. The list below must still
  // have two entries.
  EXPECT_EQ(qz_replication_add_follower(repl, "f1", "10.0.0.2:7001"),
            replication_add_follower(repl, "f1", "10.0.0.2:7001"));
  EXPECT_EQ(qz_replication_leader_append_wal(repl, 5, 500), 0);
  EXPECT_EQ(qz_replication_get_lag(repl), replication_get_lag(repl));
  EXPECT_EQ(qz_replication_sync_commit(repl, 10), replication_sync_commit(repl, 10));
  EXPECT_EQ(qz_replication_wait_sync(repl, 0, 10), replication_wait_sync(repl, 0, 10));
  EXPECT_EQ(qz_replication_is_healthy(repl), replication_is_healthy(repl));
  QZ_ReplicaInfo* reps = nullptr;
  size_t nrep = 0;
  ASSERT_EQ(qz_replication_list_replicas(repl, &reps, &nrep), 0);
  EXPECT_EQ(nrep, 2u);
  // The array was allocated under the prefixed name and goes back under the plain one with the
  // length that came with it.
  replication_free_replicas(reps, nrep);
  QZ_ReplicationStats st{}, pst{};
  ASSERT_EQ(qz_replication_get_stats(repl, &st), 0);
  ASSERT_EQ(replication_get_stats(repl, &pst), 0);
  EXPECT_EQ(st.follower_count, 2u);
  // Position and term are compared between two reads with no operation between them, so they
  // differ only if the names read different state.
  EXPECT_EQ(st.wal_position, pst.wal_position);
  EXPECT_EQ(st.term, pst.term);
  qz_replication_free_stats(&st);
  replication_free_stats(&pst);
  EXPECT_EQ(qz_replication_remove_follower(repl, "f2"), 0);
  // The line above removed "f2", so both calls now ask for a follower that is gone.
  EXPECT_EQ(qz_replication_remove_follower(repl, "f2"), replication_remove_follower(repl, "f2"));
  EXPECT_EQ(qz_replication_step_down(repl), 0);
  EXPECT_EQ(qz_replication_get_role(repl), replication_get_role(repl));
  // Two replicas without follower databases: no majority, in both families.
  EXPECT_EQ(qz_replication_request_leadership(repl), -1);
  EXPECT_EQ(replication_request_leadership(repl), -1);
  // Read after both requests were turned down: a failed bid must leave a role on which the two
  // names agree.
  EXPECT_EQ(qz_replication_get_role(repl), replication_get_role(repl));
  EXPECT_EQ(qz_replication_start(repl), 0);
  EXPECT_EQ(qz_replication_stop(repl), 0);
  // The manager was created over db, so it goes first; the database is still needed for the
  // shards.
  replication_destroy(repl);

  // Shards: the same ring answers the same keys under both names.
  QZ_ShardManager* shards = qz_shard_manager_create(nullptr);
  ASSERT_NE(shards, nullptr);
  // Three shards with ids 0 to 2. The ids are used directly below: 2 gets the database, 0 changes
  // state and 1 is removed.
  for (uint32_t id = 0; id < 3; ++id) EXPECT_EQ(qz_shard_add(shards, id, "local"), 0);
  // Shard 1 exists, so both calls are duplicates under a different address. The list of three
  // further down shows that nothing was added.
  EXPECT_EQ(qz_shard_add(shards, 1, "again"), shard_add(shards, 1, "again"));
  // Fifty numeric ids and fifty text keys, "key0" to "key49". The length passed leaves out the
  // terminating zero, so the text alone decides the shard.
  for (uint64_t v = 0; v < 50; ++v) {
    EXPECT_EQ(qz_shard_for_vector(shards, v), shard_for_vector(shards, v)) << v;
    const std::string key = "key" + std::to_string(v);
    EXPECT_EQ(qz_shard_for_key(shards, key.data(), key.size()),
              shard_for_key(shards, key.data(), key.size()));
  }
  EXPECT_EQ(qz_shard_attach_local(shards, 2, db), 0);
  EXPECT_EQ(shard_get_local_db(shards, 2), db);
  EXPECT_EQ(qz_shard_get_local_db(shards, 2), db);
  EXPECT_EQ(qz_shard_set_state(shards, 0, QZ_SHARD_READONLY), 0);
  QZ_ShardInfo si{};
  ASSERT_EQ(qz_shard_get_info(shards, 0, &si), 0);
  EXPECT_EQ(si.state, QZ_SHARD_READONLY);
  // A single info record gives its address string to the caller, to be released with free. The
  // array from the list operation has a release of its own instead.
  std::free(si.node_address);
  QZ_ShardInfo* list = nullptr;
  size_t nshards = 0;
  ASSERT_EQ(qz_shard_list(shards, &list, &nshards), 0);
  EXPECT_EQ(nshards, 3u);
  shard_free_list(list, nshards);
  // The two start values differ on purpose. If neither call wrote its output, -1 and -2 would
  // still be there and the comparison below would fail.
  double progress = -1, pprogress = -2;
  EXPECT_EQ(qz_shard_rebalance_status(shards, &progress),
            shard_rebalance_status(shards, &pprogress));
  EXPECT_EQ(progress, pprogress);
  EXPECT_EQ(qz_shard_rebalance_cancel(shards), shard_rebalance_cancel(shards));
  EXPECT_EQ(qz_shard_remove(shards, 1), 0);
  // Shard 1 is gone after the line above, so this compares the answers for an unknown id.
  EXPECT_EQ(qz_shard_remove(shards, 1), shard_remove(shards, 1));
  // The attached database outlives the manager; the test closes it itself at the end.
  shard_manager_destroy(shards);

  // Cluster membership: the local node as both names see it.
  QZ_ClusterConfig cc;
  qz_cluster_config_init(&cc);
  cc.node_id = "node-a";
  cc.listen_address = "127.0.0.1:7000";
  QZ_Cluster* cluster = qz_cluster_create(&cc);
  ASSERT_NE(cluster, nullptr);
  QZ_NodeInfo local{}, same_node{};
  ASSERT_EQ(qz_cluster_get_local_node(cluster, &local), 0);
  // The local node is read once as the local one and once by its id, under different names. The
  // address must be the same text in both records.
  ASSERT_EQ(cluster_get_node(cluster, "node-a", &same_node), 0);
  EXPECT_STREQ(local.node_id, "node-a");
  EXPECT_STREQ(same_node.address, local.address);
  qz_cluster_free_node_info(&local);
  cluster_free_node_info(&same_node);
  // The record was released above and serves as a plain output here; the id is unknown, so just
  // the failure answers are compared.
  EXPECT_EQ(qz_cluster_get_node(cluster, "absent", &local),
            cluster_get_node(cluster, "absent", &local));
  QZ_NodeInfo* nodes = nullptr;
  size_t nnodes = 0;
  ASSERT_EQ(qz_cluster_list_nodes(cluster, &nodes, &nnodes), 0);
  // No other node has joined, so the list holds the local node alone.
  EXPECT_EQ(nnodes, 1u);
  qz_cluster_free_node_list(nodes, nnodes);
  EXPECT_EQ(qz_cluster_start(cluster), 0);
  EXPECT_EQ(qz_cluster_stop(cluster), 0);
  // The cluster has been stopped already, so this compares how the two names answer to a repeated
  // stop.
  EXPECT_EQ(qz_cluster_stop(cluster), cluster_stop(cluster));
  cluster_destroy(cluster);
  db_close(db);
}

// Runs MMR re-ranking and then the batch k-NN engine over the same five rows under both names.
// Order matters below, since the block, the database and the statistics change step by step.
TEST(PythonCompatModules, RankingAndBatchKnnAlike) {
  const size_t dim = 3;
  const float rows[5][3] = {{1, 0, 0}, {0.9f, 0.1f, 0}, {0, 1, 0}, {0, 0, 1}, {0.5f, 0.5f, 0}};
  const float q[3] = {1, 0.2f, 0};

  // MMR over candidates and over a database.
  const size_t ids[5] = {10, 11, 12, 13, 14};
  // Chosen by hand, not computed from q. They run parallel to the ids and the rows, so position 0
  // means id 10, row 0 and distance 0.1.
  const float dists[5] = {0.1f, 0.15f, 0.8f, 0.9f, 0.4f};
  QZ_MMRConfig mc;
  qz_mmr_config_init(&mc);
  QZ_MMRResult ma[3] = {}, mb[3] = {};
  // The two-dimensional array is passed as a flat run of 5 times 3 floats, which works because its
  // rows lie next to each other.
  ASSERT_EQ(qz_mmr_rerank(q, dim, &rows[0][0], ids, dists, 5, 3, &mc, ma), 3);
  ASSERT_EQ(mmr_rerank(q, dim, &rows[0][0], ids, dists, 5, 3, &mc, mb), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ma[i].index, mb[i].index) << i;
    EXPECT_EQ(ma[i].score, mb[i].score) << i;
  }
  // The first pick has no chosen neighbours to be compared with, so closeness alone decides, and
  // the smallest distance is 0.1. The field holds the caller's id 10, not the position 0.
  EXPECT_EQ(ma[0].index, 10u);
  QZ_Database* db = db_open(nullptr, dim, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(qz_db_add_vectors(db, &rows[0][0], 5, dim), 0);
  // The results of the re-ranking are wiped so that old values cannot make the comparison below
  // pass.
  std::memset(ma, 0, sizeof ma);
  std::memset(mb, 0, sizeof mb);
  const int na = qz_mmr_search(db, q, dim, 3, 2, &mc, ma);
  ASSERT_EQ(na, mmr_search(db, q, dim, 3, 2, &mc, mb));
  // Three of the five rows are asked for. Pinning the number also makes sure that the loop below
  // has something to compare.
  ASSERT_EQ(na, 3);
  for (int i = 0; i < na; ++i) {
    EXPECT_EQ(ma[i].index, mb[i].index) << i;
    EXPECT_EQ(ma[i].score, mb[i].score) << i;
    EXPECT_EQ(ma[i].relevance, mb[i].relevance) << i;
    EXPECT_EQ(ma[i].diversity, mb[i].diversity) << i;
  }

  // The batch k-NN engine: the same context and block through both names.
  QZ_GPUConfig gc;
  qz_gpu_config_init(&gc);
  QZ_GPUContext* ctx = qz_gpu_create(&gc);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(qz_gpu_synchronize(ctx), 0);
  // The block starts with rows 0 to 3; the next step appends row 4, so positions in the block
  // equal row numbers.
  QZ_GPUIndex* block = qz_gpu_index_create(ctx, &rows[0][0], 4, dim);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(qz_gpu_index_add(block, rows[4], 1), 0);
  // Position 3 moves from (0, 0, 1) to (0, 0, 2). It was far from the query before and is farther
  // now.
  const size_t moved[1] = {3};
  const float to[3] = {0, 0, 2};
  EXPECT_EQ(qz_gpu_index_update(block, moved, to, 1), 0);
  const size_t gone[1] = {2};
  EXPECT_EQ(qz_gpu_index_remove(block, gone, 1), 0);
  size_t count = 0, got_dim = 0, bytes = 0;
  ASSERT_EQ(qz_gpu_index_info(block, &count, &got_dim, &bytes), 0);
  // Four rows at the start and one appended make 5. The removal of position 2 does not lower the
  // count, so the other positions keep their numbers.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(got_dim, dim);
  // Three neighbours by Euclidean distance, as many as the result arrays below have slots.
  const QZ_GPUSearchParams params{QZ_GPU_EUCLIDEAN, 3, 0, 0};
  size_t ia[3], ib[3];
  float da[3], db3[3];
  ASSERT_EQ(qz_gpu_index_search(block, q, &params, ia, da),
            gpu_index_search(block, q, &params, ib, db3));
  // The whole arrays can be compared because four rows are left after the removal, enough to fill
  // the three slots.
  EXPECT_EQ(std::memcmp(ia, ib, sizeof ia), 0);
  EXPECT_EQ(std::memcmp(da, db3, sizeof da), 0);
  // With q at (1, 0.2, 0), position 1 is about 0.14 away, position 0 is 0.2, position 4 about 0.58
  // and position 3 about 2.24.
  EXPECT_EQ(ia[0], 1u);
  ASSERT_EQ(qz_gpu_index_knn_search(block, q, 1, &params, ia, da),
            gpu_index_knn_search(block, q, 1, &params, ib, db3));
  EXPECT_EQ(std::memcmp(ia, ib, sizeof ia), 0);
  // Five slots, one for each position in the block, the removed one included: the buffer has to
  // follow the count of 5, not the number of live rows.
  float all_a[5], all_b[5];
  ASSERT_EQ(qz_gpu_index_compute_distances(block, q, 1, QZ_GPU_COSINE, all_a), 0);
  ASSERT_EQ(gpu_index_compute_distances(block, q, 1, QZ_GPU_COSINE, all_b), 0);
  // Comparing bytes asks for identical results. Unlike ==, it also takes two NaN values with the
  // same bits as equal.
  EXPECT_EQ(std::memcmp(all_a, all_b, sizeof all_a), 0);
  // This works on the raw rows and not on the block, so the update and the removal above have no
  // part in it.
  ASSERT_EQ(qz_gpu_compute_distances(ctx, q, 1, &rows[0][0], 5, dim, QZ_GPU_MANHATTAN, all_a), 0);
  ASSERT_EQ(gpu_compute_distances(ctx, q, 1, &rows[0][0], 5, dim, QZ_GPU_MANHATTAN, all_b), 0);
  EXPECT_EQ(std::memcmp(all_a, all_b, sizeof all_a), 0);
  ASSERT_EQ(qz_gpu_knn_search(ctx, q, 1, &rows[0][0], 5, dim, &params, ia, da), 0);
  ASSERT_EQ(gpu_knn_search(ctx, q, 1, &rows[0][0], 5, dim, &params, ib, db3), 0);
  EXPECT_EQ(std::memcmp(ia, ib, sizeof ia), 0);
  // The block was made from the context, so it is destroyed before the context is.
  gpu_index_destroy(block);

  QZ_GPUIndex* from_db = qz_gpu_index_from_db(ctx, db);
  ASSERT_NE(from_db, nullptr);
  // Null is passed for the dimension and the byte size, which are not wanted here. The count is
  // that of the five rows added to the database for the MMR search.
  ASSERT_EQ(gpu_index_info(from_db, &count, nullptr, nullptr), 0);
  EXPECT_EQ(count, 5u);
  qz_gpu_index_destroy(from_db);
  EXPECT_EQ(qz_gpu_batch_add(ctx, db, rows[2], 1), 0);
  // The batch addition writes into the database itself: five rows and one more.
  EXPECT_EQ(database_count(db), 6u);
  ASSERT_EQ(qz_gpu_batch_search(ctx, db, q, 1, 3, ia, da),
            gpu_batch_search(ctx, db, q, 1, 3, ib, db3));
  EXPECT_EQ(std::memcmp(ia, ib, sizeof ia), 0);
  QZ_GPUStats sa{}, sb{};
  ASSERT_EQ(qz_gpu_get_stats(ctx, &sa), 0);
  ASSERT_EQ(gpu_get_stats(ctx, &sb), 0);
  // Nothing runs between the two reads, and both records start zeroed, so the bytes can be
  // compared directly.
  EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0);
  EXPECT_GT(sa.total_searches, 0u);
  EXPECT_EQ(qz_gpu_reset_stats(ctx), 0);
  // Reset under one name and read under the other. The check before the reset showed a count above
  // 0, so the 0 here comes from the reset.
  ASSERT_EQ(gpu_get_stats(ctx, &sb), 0);
  EXPECT_EQ(sb.total_searches, 0u);
  gpu_destroy(ctx);
  db_close(db);
}

// Walks one memory layer through adding, reading, searching, updating and deleting. Both names
// work on the same layer, so the memories made under one are found under the other.
TEST(PythonCompatModules, MemoryLayerAlike) {
  QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  const QZ_MemoryLayerConfig cfg = qz_memory_layer_config_default();
  QZ_MemoryLayer* layer = qz_memory_layer_create(db, &cfg);
  ASSERT_NE(layer, nullptr);
  // The first and third embeddings are close to each other and the second is at a right angle to
  // the first.
  const float e1[2] = {1, 0}, e2[2] = {0, 1}, e3[2] = {0.9f, 0.2f};
  // The returned id is a string the caller owns; the three ids are freed at the end of the test,
  // one by one.
  char* id1 = qz_memory_add(layer, "likes tea", e1, nullptr);
  char* id2 = memory_add(layer, "lives in Oslo", e2, nullptr);
  QZ_MemoryMetadata md{};
  md.memory_type = QZ_MEMORY_TYPE_PREFERENCE;
  // The field is a plain char pointer, hence the cast. Because it points to a literal, md must not
  // be passed to the operation that frees metadata strings.
  md.source = const_cast<char*>("chat");
  md.importance_score = 0.9;
  char* id3 = qz_memory_add(layer, "prefers green tea", e3, &md);
  ASSERT_TRUE(id1 && id2 && id3);
  // The number counts additions over both names: the second memory was added through the plain one
  // and the third is still "mem_3".
  EXPECT_STREQ(id1, "mem_1");
  EXPECT_STREQ(id3, "mem_3");
  // A memory without an embedding is refused, and no id is handed out that would need freeing.
  EXPECT_EQ(qz_memory_add(layer, "x", nullptr, nullptr), nullptr);

  QZ_MemoryResult got{};
  ASSERT_EQ(qz_memory_get(layer, id3, &got), 0);
  EXPECT_STREQ(got.content, "prefers green tea");
  ASSERT_NE(got.metadata, nullptr);
  EXPECT_STREQ(got.metadata->source, "chat");
  // The record is released after its last read; the lookup of a missing id on the next line can
  // then reuse it.
  memory_result_free(&got);
  EXPECT_EQ(qz_memory_get(layer, "mem_99", &got), memory_get(layer, "mem_99", &got));

  QZ_MemoryResult ra[3] = {}, rb[3] = {};
  const int na = qz_memory_search(layer, e1, 3, ra, QZ_DISTANCE_EUCLIDEAN);
  ASSERT_EQ(na, memory_search(layer, e1, 3, rb, QZ_DISTANCE_EUCLIDEAN));
  ASSERT_EQ(na, 3);
  for (int i = 0; i < na; ++i) {
    EXPECT_STREQ(ra[i].memory_id, rb[i].memory_id) << i;
    EXPECT_EQ(ra[i].relevance_score, rb[i].relevance_score) << i;
    EXPECT_EQ(ra[i].distance, rb[i].distance) << i;
    // Each search filled its own records, so each set is released in turn. This has to happen
    // before the filtered search writes into the same arrays.
    qz_memory_result_free(&ra[i]);
    memory_result_free(&rb[i]);
  }
  const int fa = qz_memory_search_filtered(layer, e1, 3, ra, QZ_DISTANCE_EUCLIDEAN,
                                           QZ_MEMORY_TYPE_PREFERENCE, "chat", 0, 0);
  ASSERT_EQ(fa, memory_search_filtered(layer, e1, 3, rb, QZ_DISTANCE_EUCLIDEAN,
                                       QZ_MEMORY_TYPE_PREFERENCE, "chat", 0, 0));
  // Just the third memory was stored with the type and the source asked for; the first two were
  // added without metadata.
  ASSERT_EQ(fa, 1);
  EXPECT_STREQ(ra[0].memory_id, id3);
  EXPECT_STREQ(rb[0].memory_id, id3);
  qz_memory_result_free(&ra[0]);
  memory_result_free(&rb[0]);
  EXPECT_EQ(qz_memory_get_related(layer, id1, 3, ra), memory_get_related(layer, id1, 3, rb));

  QZ_MemoryMetadata update{};
  update.memory_type = QZ_MEMORY_TYPE_FACT;
  update.importance_score = 0.2;
  // The embedding may be null: an update of the metadata alone is valid and has to succeed.
  EXPECT_EQ(qz_memory_update(layer, id2, nullptr, &update), 0);
  EXPECT_EQ(qz_memory_update(layer, id2, e1, &update), memory_update(layer, id2, e1, &update));
  // This deletes the stored memory, not the string id1, which the test still has to free.
  EXPECT_EQ(qz_memory_delete(layer, id1), 0);
  EXPECT_EQ(qz_memory_delete(layer, "mem_99"), memory_delete(layer, "mem_99"));

  QZ_MemoryMetadata owned{};
  // Five bytes hold "test" and its terminating zero. The string must come from malloc, since the
  // release operation frees it.
  owned.source = static_cast<char*>(std::malloc(5));
  std::memcpy(owned.source, "test", 5);
  qz_memory_metadata_free(&owned);
  std::free(id1);
  std::free(id2);
  std::free(id3);
  // The layer works on the database, so it goes first.
  memory_layer_destroy(layer);
  db_close(db);
}

// Covers the context graph, the extraction of memories from text and the merging of similar ones.
// These parts share no handles; each makes and releases its own.
TEST(PythonCompatModules, ExtractionConsolidationAndContextGraphAlike) {
  QZ_ContextGraph* graph = qz_context_graph_create(nullptr);
  ASSERT_NE(graph, nullptr);
  // Not const, because the entity record holds a pointer to mutable floats.
  float e1[2] = {1, 0}, e2[2] = {0.9f, 0.1f};
  QZ_GraphEntity ents[2] = {};
  ents[0].name = const_cast<char*>("Ada");
  ents[0].entity_type = QZ_ENTITY_TYPE_PERSON;
  ents[0].embedding = e1;
  ents[0].embedding_dim = 2;
  ents[1].name = const_cast<char*>("Oslo");
  ents[1].entity_type = QZ_ENTITY_TYPE_LOCATION;
  ents[1].embedding = e2;
  ents[1].embedding_dim = 2;
  // Entities go in before the relationship, which names them by id. The first two entities of a
  // new graph are expected to be "ent_1" and "ent_2", in this order.
  ASSERT_EQ(qz_context_graph_add_entities(graph, ents, 2), 0);
  QZ_GraphRelationship rel{};
  rel.source_entity_id = const_cast<char*>("ent_1");
  rel.destination_entity_id = const_cast<char*>("ent_2");
  rel.relationship_type = const_cast<char*>("lives_in");
  ASSERT_EQ(context_graph_add_relationships(graph, &rel, 1), 0);
  QZ_GraphQueryResult ra[4] = {}, rb[4] = {};
  const int na = qz_context_graph_search(graph, e1, 2, nullptr, nullptr, nullptr, ra, 4);
  ASSERT_EQ(na, context_graph_search(graph, e1, 2, nullptr, nullptr, nullptr, rb, 4));
  // The exact number is left open, but one result is needed for the checks on element 0 below.
  ASSERT_GE(na, 1);
  EXPECT_STREQ(ra[0].source_name, "Ada");
  EXPECT_STREQ(ra[0].relationship_type, "lives_in");
  EXPECT_STREQ(ra[0].destination_name, "Oslo");
  for (int i = 0; i < na; ++i) {
    EXPECT_STREQ(ra[i].source_name, rb[i].source_name);
    EXPECT_STREQ(ra[i].destination_name, rb[i].destination_name);
    EXPECT_EQ(ra[i].similarity, rb[i].similarity);
    // Each result is released before its array is used again for the related entities.
    qz_graph_query_result_free(&ra[i]);
    graph_query_result_free(&rb[i]);
  }
  const int ga = qz_context_graph_get_related(graph, "ent_1", 2, ra, 4);
  ASSERT_EQ(ga, context_graph_get_related(graph, "ent_1", 2, rb, 4));
  ASSERT_GE(ga, 1);
  for (int i = 0; i < ga; ++i) {
    EXPECT_STREQ(ra[i].destination_name, rb[i].destination_name);
    EXPECT_EQ(ra[i].similarity, rb[i].similarity);
    qz_graph_query_result_free(&ra[i]);
    graph_query_result_free(&rb[i]);
  }
  // No LLM client here: extraction refuses under both names and hands nothing out.
  QZ_GraphEntity* xe = nullptr;
  QZ_GraphRelationship* xr = nullptr;
  size_t ne = 0, nr = 0;
  EXPECT_EQ(qz_context_graph_extract(graph, "Ada lives in Oslo", nullptr, nullptr, nullptr, &xe,
                                     &ne, &xr, &nr),
            context_graph_extract(graph, "Ada lives in Oslo", nullptr, nullptr, nullptr, &xe, &ne,
                                  &xr, &nr));
  // Both calls share these outputs, so a pointer handed out by either of them would show up here
  // as not null.
  EXPECT_EQ(xe, nullptr);
  EXPECT_EQ(xr, nullptr);
  // The id of the first relationship in the graph.
  const char* gone[] = {"rel_1"};
  EXPECT_EQ(qz_context_graph_delete_relationships(graph, gone, 1), 0);
  // The entities are still there, yet nothing is found: a result describes a relationship, and the
  // only one has been deleted.
  EXPECT_EQ(qz_context_graph_search(graph, e1, 2, nullptr, nullptr, nullptr, ra, 4), 0);
  // The second id does not exist. The call must still report success, so a missing id in the list
  // is no failure.
  const char* gone_ents[] = {"ent_2", "ent_99"};
  EXPECT_EQ(qz_context_graph_delete_entities(graph, gone_ents, 2), 0);
  context_graph_destroy(graph);  // made under one name, released under the other

  // The LLM extractor needs a client; both names refuse without one. Candidates travel as void*.
  QZ_MemoryCandidate cand[2] = {};
  size_t got = 7, pgot = 7;
  EXPECT_EQ(qz_memory_extract_candidates_from_conversation_llm(nullptr, "user: I like tea", "c1", 0,
                                                               nullptr, cand, 2, &got),
            memory_extract_candidates_from_conversation_llm(nullptr, "user: I like tea", "c1", 0,
                                                            nullptr, cand, 2, &pgot));
  // Both outputs started at 7, so this holds if both names write the same count and also if
  // neither writes.
  EXPECT_EQ(got, pgot);

  // The heuristic extraction through a layer under both names stores the same memories.
  QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  QZ_MemoryLayerConfig keep_all = memory_layer_config_default();
  keep_all.extraction_threshold = 0.0;  // every sentence long enough becomes a memory
  QZ_MemoryLayer* layer = memory_layer_create(db, &keep_all);
  ASSERT_NE(layer, nullptr);
  // Two full sentences and a very short one. "Ok." is too short to become a memory, which is why a
  // count of 2 is expected.
  const char* text = "Paris is the capital of France. Bob works at Acme in Berlin. Ok.";
  float* emb = nullptr;
  size_t count = 0;
  char** ids = qz_memory_extract_from_text(layer, text, "notes", &emb, &count);
  float* pemb = nullptr;
  size_t pcount = 0;
  // Runs on the layer that already holds the memories of the first call, so these are further
  // memories with ids of their own. The contents are compared, not the ids.
  char** pids = memory_extract_from_text(layer, text, "notes", &pemb, &pcount);
  EXPECT_EQ(count, pcount);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids == nullptr, pids == nullptr);
  // Bounded by both counts, because the check of their equality above does not stop the test. A
  // longer loop would read past the shorter array.
  for (size_t i = 0; i < count && i < pcount; ++i) {
    QZ_MemoryResult a{}, b{};
    ASSERT_EQ(memory_get(layer, ids[i], &a), 0);
    ASSERT_EQ(memory_get(layer, pids[i], &b), 0);
    EXPECT_STREQ(a.content, b.content);
    memory_result_free(&a);
    memory_result_free(&b);
  }
  // Each list is freed with its own count: first the strings, then the arrays that hold them, then
  // the embeddings, which are one block per call.
  for (size_t i = 0; i < count; ++i) std::free(ids[i]);
  for (size_t i = 0; i < pcount; ++i) std::free(pids[i]);
  std::free(ids);
  std::free(pids);
  std::free(emb);
  std::free(pemb);
  // The old block was freed just above. Without this reset, a call that left the output alone
  // would lead to a second free of the same block.
  emb = nullptr;
  char** cids = qz_memory_extract_from_conversation(layer, "user: I like green tea a lot.",
                                                    "conv-1", &emb, &count);
  for (size_t i = 0; i < count; ++i) std::free(cids[i]);
  std::free(cids);
  std::free(emb);
  memory_layer_destroy(layer);
  db_close(db);

  // Consolidation with the same threshold and strategy on two equal layers: same pairs resolved,
  // same memories left.
  auto consolidated = [](bool prefixed, size_t* left) {
    // A new database and layer for each run: merging changes the layer, so a second run on the
    // same one would find the pair already merged.
    QZ_Database* d = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
    QZ_MemoryLayer* l = memory_layer_create(d, nullptr);
    // The vectors a and b are almost parallel, with a cosine of about 0.99995, well over the
    // threshold of 0.95. The vector c is at a right angle to a, so one pair is left to merge.
    const float a[2] = {1, 0}, b[2] = {0.999f, 0.01f}, c[2] = {0, 1};
    // The id is not needed, but the string belongs to the caller, so it is freed at once.
    std::free(memory_add(l, "likes tea", a, nullptr));
    std::free(memory_add(l, "likes tea a lot", b, nullptr));
    std::free(memory_add(l, "lives in Oslo", c, nullptr));
    const int r = prefixed ? qz_memory_consolidate(l, 0.95, QZ_CONSOLIDATION_MERGE)
                           : memory_consolidate(l, 0.95, QZ_CONSOLIDATION_MERGE);
    *left = database_count(d);
    // The number of rows was read just before, while the database was open; the layer then goes
    // before the database it works on.
    memory_layer_destroy(l);
    db_close(d);
    return r;
  };
  size_t left = 0, pleft = 0;
  const int merged = consolidated(true, &left);
  EXPECT_EQ(merged, consolidated(false, &pleft));
  // Pins the number of merged pairs, since two runs that merged nothing would also agree.
  EXPECT_EQ(merged, 1);
  EXPECT_EQ(left, pleft);
}

// Takes a full backup, adds a row, takes an incremental one, merges both and restores the result,
// then goes through the life of two snapshots. The row counts 2, 1 and 3 below follow from this
// order.
TEST(PythonCompatModules, BackupsAndSnapshotsAlike) {
  qz_test::TempDir dir("compat_backup");
  QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  const float rows[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  // Only the first two rows; the third is held back for the incremental backup.
  ASSERT_EQ(db_add_vectors(db, &rows[0][0], 2, 2), 0);

  const std::string full = dir.file("full.qzbak"), inc = dir.file("inc.qzbak"),
                    merged = dir.file("merged.qzbak");
  QZ_BackupOptions opts;
  qz_backup_options_init(&opts);
  QZ_BackupResult* r = qz_backup_create(db, full.c_str(), &opts, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 1);
  EXPECT_EQ(r->vectors_processed, 2u);
  // The result record belongs to the caller. As r is reused throughout, it has to be released
  // before each new assignment.
  backup_result_free(r);
  // Zeroed so that the byte comparison below does not depend on what padding held before.
  QZ_BackupHeader ha{}, hb{};
  ASSERT_EQ(qz_backup_read_header(full.c_str(), &ha), 0);
  ASSERT_EQ(backup_read_header(full.c_str(), &hb), 0);
  EXPECT_EQ(std::memcmp(&ha, &hb, sizeof ha), 0);
  EXPECT_EQ(ha.vector_count, 2u);
  // Room for 64 characters and the terminating zero.
  char ca[65], cb[65];
  ASSERT_EQ(qz_backup_compute_checksum(full.c_str(), ca), 0);
  ASSERT_EQ(backup_compute_checksum(full.c_str(), cb), 0);
  EXPECT_STREQ(ca, cb);
  char ia[512], ib[512];
  ASSERT_EQ(qz_backup_get_info(full.c_str(), ia, sizeof ia), 0);
  ASSERT_EQ(backup_get_info(full.c_str(), ib, sizeof ib), 0);
  EXPECT_STREQ(ia, ib);
  r = qz_backup_verify(full.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 1);
  qz_backup_result_free(r);
  r = qz_backup_verify(dir.file("missing").c_str(), nullptr);
  QZ_BackupResult* pr = backup_verify(dir.file("missing").c_str(), nullptr);
  // A missing file is reported by a record with a success flag and a message, not by a null
  // result. The record has to be released like one that reports success.
  ASSERT_TRUE(r && pr);
  EXPECT_EQ(r->success, pr->success);
  EXPECT_STREQ(r->error_message, pr->error_message);
  qz_backup_result_free(r);
  backup_result_free(pr);

  ASSERT_EQ(db_add_vector(db, rows[2], 2), 0);
  r = qz_backup_create_incremental(db, inc.c_str(), full.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 1);
  // The database has three rows by now, but the full backup holds two of them, so one is left to
  // write.
  EXPECT_EQ(r->vectors_processed, 1u);
  backup_result_free(r);
  const char* incs[] = {inc.c_str()};
  r = qz_backup_merge(full.c_str(), incs, 1, merged.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 1);
  backup_result_free(r);

  QZ_RestoreOptions ro;
  qz_restore_options_init(&ro);
  // The restore hands out an open database next to its result record. The two are released
  // separately, the record first here and the database after the checks.
  QZ_Database* back = nullptr;
  r = qz_backup_restore_to_db(merged.c_str(), &ro, &back);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 1);
  backup_result_free(r);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(database_count(back), 3u);
  // Index 2 is the row (5, 6) from the incremental backup, so its second component is 6. The merge
  // must keep the rows in their original order.
  EXPECT_EQ(database_get_vector(back, 2)[1], 6.0f);
  db_close(back);
  const std::string restored = dir.file("restored.qzdb");
  r = qz_backup_restore(full.c_str(), restored.c_str(), &ro, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 1);
  backup_result_free(r);
  // The destination exists now: both names refuse to overwrite it.
  r = qz_backup_restore(full.c_str(), restored.c_str(), &ro, nullptr, nullptr);
  pr = backup_restore(full.c_str(), restored.c_str(), &ro, nullptr, nullptr);
  ASSERT_TRUE(r && pr);
  EXPECT_EQ(r->success, 0);
  // The messages are read before the records are released. Both names got the same destination and
  // the same options, so the texts must be equal.
  EXPECT_STREQ(r->error_message, pr->error_message);
  backup_result_free(r);
  backup_result_free(pr);
  r = qz_backup_create_from_file(dir.file("missing.qzdb").c_str(), dir.file("x.qzbak").c_str(),
                                 nullptr, nullptr, nullptr);
  pr = backup_create_from_file(dir.file("missing.qzdb").c_str(), dir.file("x.qzbak").c_str(),
                               nullptr, nullptr, nullptr);
  ASSERT_TRUE(r && pr);
  EXPECT_EQ(r->success, pr->success);
  EXPECT_STREQ(r->error_message, pr->error_message);
  // Two failures make two records, and each of them is released once.
  backup_result_free(r);
  backup_result_free(pr);
  db_close(db);

  // Snapshots: made under one name, read and released under the other.
  QZ_SnapshotManager* mgr = qz_snapshot_manager_create(2);
  ASSERT_NE(mgr, nullptr);
  // Passes three rows as one flat array; the second snapshot holds a single row.
  const uint64_t s1 = qz_snapshot_create(mgr, 3, &rows[0][0], 2, "first");
  const uint64_t s2 = snapshot_create(mgr, 1, rows[2], 2, "second");
  EXPECT_NE(s1, 0u);
  EXPECT_NE(s2, 0u);
  EXPECT_EQ(qz_snapshot_create(mgr, 1, rows[0], 2, "third"), 0u);  // the live limit
  QZ_Snapshot* snap = qz_snapshot_open(mgr, s1);
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(qz_snapshot_count(snap), 3u);
  EXPECT_EQ(qz_snapshot_dimension(snap), snapshot_dimension(snap));
  // The addresses themselves are equal, so both names point into the snapshot and do not copy. The
  // pointers are not freed and must not be used after the close.
  EXPECT_EQ(qz_snapshot_get_vector(snap, 1), snapshot_get_vector(snap, 1));
  EXPECT_EQ(qz_snapshot_get_vector(snap, 1)[0], 3.0f);
  // The snapshot has rows 0 to 2, so 3 is the first index past the end and gives null.
  EXPECT_EQ(qz_snapshot_get_vector(snap, 3), nullptr);
  QZ_SnapshotInfo la[4] = {}, lb[4] = {};
  const int nl = qz_snapshot_list(mgr, la, 4);
  ASSERT_EQ(nl, snapshot_list(mgr, lb, 4));
  ASSERT_EQ(nl, 2);
  // Covers the four slots although two are filled; the others were zeroed on both sides and so
  // match.
  EXPECT_EQ(std::memcmp(la, lb, sizeof la), 0);
  EXPECT_STREQ(la[0].label, "first");
  // Closed under the plain name, and before the manager is destroyed.
  snapshot_close(snap);
  EXPECT_EQ(qz_snapshot_delete(mgr, s2), 0);
  // The snapshot is gone already, so both names are asked for an id that no longer exists.
  EXPECT_EQ(qz_snapshot_delete(mgr, s2), snapshot_delete(mgr, s2));
  snapshot_manager_destroy(mgr);
}

}  // namespace

}  // namespace python_compat_modules_test
