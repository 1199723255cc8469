// The qz_ forwarding layer: every name is exported by the shared library with exactly its
// target's type, and answers what the unprefixed operation answers, failures included.
#include "api/python_compat.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/temp_dir_util.hpp"

namespace python_compat_test {

namespace {

using qz_test::read_file;

// Both arguments are function addresses, so decltype gives the full pointer type: result,
// parameters and their order. Because the comparison happens in static_assert, a forwarder that
// drifts from its target stops the build instead of failing at run time.
template <auto F, auto G>
constexpr bool same = std::is_same_v<decltype(F), decltype(G)>;

// Each forwarder has the parameter list and result type of the operation it names.
static_assert(same<&qz_db_open, &db_open>);
// This list and kExportedNames are kept by hand and neither is derived from the other, so a new
// forwarder of this group needs an entry in both. The two differ on purpose for qz_kdtree_insert,
// which the lookup test below treats as a name without a required counterpart.
static_assert(same<&qz_db_open_with_hnsw_config, &db_open_with_hnsw_config>);
static_assert(same<&qz_db_close, &db_close>);
static_assert(same<&qz_db_add_vector, &db_add_vector>);
static_assert(same<&qz_db_add_vector_with_metadata, &db_add_vector_with_metadata>);
static_assert(same<&qz_db_add_vector_with_rich_metadata, &db_add_vector_with_rich_metadata>);
static_assert(same<&qz_db_search, &db_search>);
static_assert(same<&qz_db_search_filtered, &db_search_filtered>);
static_assert(same<&qz_db_search_batch, &db_search_batch>);
static_assert(same<&qz_db_ivfpq_train, &db_ivfpq_train>);
static_assert(same<&qz_db_open_with_ivfflat_config, &db_open_with_ivfflat_config>);
static_assert(same<&qz_db_open_with_ivfsq8_config, &db_open_with_ivfsq8_config>);
static_assert(same<&qz_db_open_with_ivfturboquant_config, &db_open_with_ivfturboquant_config>);
static_assert(same<&qz_db_open_with_pq_config, &db_open_with_pq_config>);
static_assert(same<&qz_db_open_with_lsh_config, &db_open_with_lsh_config>);
static_assert(same<&qz_index_suggest, &index_suggest>);
static_assert(same<&qz_db_get_stats, &db_get_stats>);
static_assert(same<&qz_db_set_cosine_normalized, &db_set_cosine_normalized>);
static_assert(same<&qz_db_delete_vector_by_index, &db_delete_vector_by_index>);
static_assert(same<&qz_db_update_vector, &db_update_vector>);
static_assert(same<&qz_db_update_vector_metadata, &db_update_vector_metadata>);
static_assert(same<&qz_db_ivfflat_train, &db_ivfflat_train>);
static_assert(same<&qz_db_ivfsq8_train, &db_ivfsq8_train>);
static_assert(same<&qz_db_ivfturboquant_train, &db_ivfturboquant_train>);
static_assert(same<&qz_db_pq_train, &db_pq_train>);
static_assert(same<&qz_db_add_vectors, &db_add_vectors>);
static_assert(same<&qz_db_add_vectors_with_metadata, &db_add_vectors_with_metadata>);
static_assert(same<&qz_db_add_sparse_vector, &db_add_sparse_vector>);
static_assert(same<&qz_db_upsert, &db_upsert>);
static_assert(same<&qz_db_upsert_with_metadata, &db_upsert_with_metadata>);
static_assert(same<&qz_db_delete_vectors, &db_delete_vectors>);
static_assert(same<&qz_db_search_with_filter_expr, &db_search_with_filter_expr>);
static_assert(same<&qz_db_search_ivfpq_opts, &db_search_ivfpq_opts>);
static_assert(same<&qz_db_search_sparse, &db_search_sparse>);
static_assert(same<&qz_db_range_search, &db_range_search>);
static_assert(same<&qz_db_range_search_filtered, &db_range_search_filtered>);
static_assert(same<&qz_db_search_with_params, &db_search_with_params>);
static_assert(same<&qz_db_scroll, &db_scroll>);
static_assert(same<&qz_db_set_exact_search_threshold, &db_set_exact_search_threshold>);
static_assert(same<&qz_db_set_force_exact_search, &db_set_force_exact_search>);
static_assert(same<&qz_db_set_resource_limits, &db_set_resource_limits>);
static_assert(same<&qz_db_get_resource_limits, &db_get_resource_limits>);
static_assert(same<&qz_db_get_memory_usage, &db_get_memory_usage>);
static_assert(same<&qz_db_get_concurrent_operations, &db_get_concurrent_operations>);
static_assert(same<&qz_db_get_detailed_stats, &db_get_detailed_stats>);
static_assert(same<&qz_db_free_detailed_stats, &db_free_detailed_stats>);
static_assert(same<&qz_db_health_check, &db_health_check>);
static_assert(same<&qz_db_record_latency, &db_record_latency>);
static_assert(same<&qz_db_record_recall, &db_record_recall>);
static_assert(same<&qz_database_count, &database_count>);
static_assert(same<&qz_database_dimension, &database_dimension>);
static_assert(same<&qz_database_get_vector, &database_get_vector>);
static_assert(same<&qz_db_open_with_ivfpq_config, &db_open_with_ivfpq_config>);
static_assert(same<&qz_db_save, &db_save>);
static_assert(same<&qz_db_open_from_memory, &db_open_from_memory>);
static_assert(same<&qz_db_open_mmap, &db_open_mmap>);
static_assert(same<&qz_db_compact, &db_compact>);
static_assert(same<&qz_db_start_background_compaction, &db_start_background_compaction>);
static_assert(same<&qz_db_stop_background_compaction, &db_stop_background_compaction>);
static_assert(same<&qz_db_set_compaction_interval, &db_set_compaction_interval>);
static_assert(same<&qz_db_set_wal_compaction_threshold, &db_set_wal_compaction_threshold>);
static_assert(same<&qz_db_set_deleted_ratio_threshold, &db_set_deleted_ratio_threshold>);
static_assert(same<&qz_db_export_json, &db_export_json>);
static_assert(same<&qz_db_import_json, &db_import_json>);
static_assert(same<&qz_wal_truncate, &wal_truncate>);
static_assert(same<&qz_wal_append_insert, &wal_append_insert>);
static_assert(same<&qz_wal_append_insert_rich, &wal_append_insert_rich>);
static_assert(same<&qz_vector_create_from_data, &vector_create_from_data>);
static_assert(same<&qz_vector_set_metadata, &vector_set_metadata>);
static_assert(same<&qz_vector_destroy, &vector_destroy>);
static_assert(same<&qz_server_config_init, &server_config_init>);
static_assert(same<&qz_server_create, &server_create>);
static_assert(same<&qz_server_start, &server_start>);
static_assert(same<&qz_server_stop, &server_stop>);
static_assert(same<&qz_server_destroy, &server_destroy>);
static_assert(same<&qz_server_is_running, &server_is_running>);
static_assert(same<&qz_server_get_stats, &server_get_stats>);
static_assert(same<&qz_server_get_port, &server_get_port>);

// The names the layer exports, as a binding would look them up.
const char* const kExportedNames[] = {
    "qz_db_open",
    "qz_db_open_with_hnsw_config",
    "qz_db_close",
    "qz_db_add_vector",
    "qz_db_add_vector_with_metadata",
    "qz_db_add_vector_with_rich_metadata",
    "qz_db_search",
    "qz_db_search_filtered",
    "qz_db_search_batch",
    "qz_db_ivfpq_train",
    "qz_db_open_with_ivfflat_config",
    "qz_db_open_with_ivfsq8_config",
    "qz_db_open_with_ivfturboquant_config",
    "qz_db_open_with_pq_config",
    "qz_db_open_with_lsh_config",
    "qz_index_suggest",
    "qz_db_get_stats",
    "qz_db_set_cosine_normalized",
    "qz_db_delete_vector_by_index",
    "qz_db_update_vector",
    "qz_db_update_vector_metadata",
    "qz_db_ivfflat_train",
    "qz_db_ivfsq8_train",
    "qz_db_ivfturboquant_train",
    "qz_db_pq_train",
    "qz_db_add_vectors",
    "qz_db_add_vectors_with_metadata",
    "qz_db_add_sparse_vector",
    "qz_db_upsert",
    "qz_db_upsert_with_metadata",
    "qz_db_delete_vectors",
    "qz_db_search_with_filter_expr",
    "qz_db_search_ivfpq_opts",
    "qz_db_search_sparse",
    "qz_db_range_search",
    "qz_db_range_search_filtered",
    "qz_db_search_with_params",
    "qz_db_scroll",
    "qz_db_set_exact_search_threshold",
    "qz_db_set_force_exact_search",
    "qz_db_set_resource_limits",
    "qz_db_get_resource_limits",
    "qz_db_get_memory_usage",
    "qz_db_get_concurrent_operations",
    "qz_db_get_detailed_stats",
    "qz_db_free_detailed_stats",
    "qz_db_health_check",
    "qz_db_record_latency",
    "qz_db_record_recall",
    "qz_database_count",
    "qz_database_dimension",
    "qz_database_get_vector",
    "qz_db_open_with_ivfpq_config",
    "qz_db_save",
    "qz_db_open_from_memory",
    "qz_db_open_mmap",
    "qz_db_compact",
    "qz_db_start_background_compaction",
    "qz_db_stop_background_compaction",
    "qz_db_set_compaction_interval",
    "qz_db_set_wal_compaction_threshold",
    "qz_db_set_deleted_ratio_threshold",
    "qz_db_export_json",
    "qz_db_import_json",
    "qz_wal_truncate",
    "qz_wal_append_insert",
    "qz_wal_append_insert_rich",
    "qz_vector_create_from_data",
    "qz_vector_set_metadata",
    "qz_vector_destroy",
    "qz_kdtree_insert",
    "qz_server_config_init",
    "qz_server_create",
    "qz_server_start",
    "qz_server_stop",
    "qz_server_destroy",
    "qz_server_is_running",
    "qz_server_get_stats",
    "qz_server_get_port",
    // Namespaces
    "qz_namespace_manager_create",
    "qz_namespace_manager_destroy",
    "qz_namespace_create",
    "qz_namespace_get",
    "qz_namespace_delete",
    "qz_namespace_list",
    "qz_namespace_get_info",
    "qz_namespace_free_info",
    "qz_namespace_exists",
    "qz_namespace_add_vector",
    "qz_namespace_add_vector_with_metadata",
    "qz_namespace_search",
    "qz_namespace_search_filtered",
    "qz_namespace_delete_vector",
    "qz_namespace_count",
    "qz_namespace_save",
    "qz_namespace_manager_save_all",
    "qz_namespace_manager_load_all",
    "qz_namespace_get_db",
    "qz_namespace_config_init",
    // Replication bookkeeping
    "qz_replication_config_init",
    "qz_replication_create",
    "qz_replication_destroy",
    "qz_replication_start",
    "qz_replication_stop",
    "qz_replication_add_follower",
    "qz_replication_sync_commit",
    "qz_replication_leader_append_wal",
    "qz_replication_get_role",
    "qz_replication_step_down",
    "qz_replication_request_leadership",
    "qz_replication_remove_follower",
    "qz_replication_list_replicas",
    "qz_replication_free_replicas",
    "qz_replication_get_lag",
    "qz_replication_wait_sync",
    "qz_replication_get_stats",
    "qz_replication_free_stats",
    "qz_replication_is_healthy",
    // Shards
    "qz_shard_config_init",
    "qz_shard_manager_create",
    "qz_shard_manager_destroy",
    "qz_shard_add",
    "qz_shard_remove",
    "qz_shard_for_vector",
    "qz_shard_for_key",
    "qz_shard_get_info",
    "qz_shard_list",
    "qz_shard_free_list",
    "qz_shard_set_state",
    "qz_shard_rebalance_start",
    "qz_shard_rebalance_status",
    "qz_shard_rebalance_cancel",
    "qz_shard_attach_local",
    "qz_shard_get_local_db",
    // Cluster membership
    "qz_cluster_config_init",
    "qz_cluster_create",
    "qz_cluster_destroy",
    "qz_cluster_start",
    "qz_cluster_stop",
    "qz_cluster_get_local_node",
    "qz_cluster_get_node",
    "qz_cluster_list_nodes",
    "qz_cluster_free_node_info",
    "qz_cluster_free_node_list",
    // BM25 index
    "qz_bm25_config_init",
    "qz_bm25_create",
    "qz_bm25_destroy",
    "qz_bm25_add_document",
    "qz_bm25_add_document_terms",
    "qz_bm25_remove_document",
    "qz_bm25_update_document",
    "qz_bm25_search",
    "qz_bm25_score_document",
    "qz_bm25_get_stats",
    "qz_bm25_get_doc_freq",
    "qz_bm25_has_document",
    "qz_bm25_save",
    "qz_bm25_load",
    // MMR re-ranking
    "qz_mmr_config_init",
    "qz_mmr_rerank",
    "qz_mmr_search",
    // Batch k-NN engine
    "qz_gpu_available",
    "qz_gpu_device_count",
    "qz_gpu_get_device_info",
    "qz_gpu_config_init",
    "qz_gpu_create",
    "qz_gpu_destroy",
    "qz_gpu_synchronize",
    "qz_gpu_index_create",
    "qz_gpu_index_from_db",
    "qz_gpu_index_add",
    "qz_gpu_index_remove",
    "qz_gpu_index_update",
    "qz_gpu_index_info",
    "qz_gpu_index_destroy",
    "qz_gpu_compute_distances",
    "qz_gpu_index_compute_distances",
    "qz_gpu_knn_search",
    "qz_gpu_index_knn_search",
    "qz_gpu_index_search",
    "qz_gpu_batch_add",
    "qz_gpu_batch_search",
    "qz_gpu_get_stats",
    "qz_gpu_reset_stats",
    // LLM client
    "qz_llm_create",
    "qz_llm_destroy",
    "qz_llm_generate_response",
    "qz_llm_response_free",
    "qz_llm_message_free",
    "qz_llm_messages_free",
    "qz_llm_get_last_error",
    "qz_llm_error_string",
    // Embedding service and cache
    "qz_embedding_service_create",
    "qz_embedding_service_destroy",
    "qz_embedding_generate",
    "qz_embedding_generate_batch",
    "qz_embedding_config_default",
    "qz_embedding_config_free",
    "qz_embedding_cache_create",
    "qz_embedding_cache_destroy",
    "qz_embedding_cache_get",
    "qz_embedding_cache_put",
    "qz_embedding_cache_clear",
    "qz_embedding_cache_stats",
    // Memory records, search, links, extraction and consolidation
    "qz_memory_layer_config_default",
    "qz_memory_layer_create",
    "qz_memory_layer_destroy",
    "qz_memory_add",
    "qz_memory_get",
    "qz_memory_update",
    "qz_memory_delete",
    "qz_memory_result_free",
    "qz_memory_metadata_free",
    "qz_memory_search",
    "qz_memory_search_filtered",
    "qz_memory_get_related",
    "qz_memory_extract_from_conversation",
    "qz_memory_extract_from_text",
    "qz_memory_extract_candidates_from_conversation_llm",
    "qz_memory_consolidate",
    // Context graph
    "qz_context_graph_create",
    "qz_context_graph_destroy",
    "qz_context_graph_extract",
    "qz_context_graph_add_entities",
    "qz_context_graph_add_relationships",
    "qz_context_graph_search",
    "qz_context_graph_get_related",
    "qz_context_graph_delete_entities",
    "qz_context_graph_delete_relationships",
    "qz_graph_entity_free",
    "qz_graph_relationship_free",
    "qz_graph_query_result_free",
    "qz_context_graph_config_default",
    // Bloom filter
    "qz_bloom_create",
    "qz_bloom_destroy",
    "qz_bloom_add",
    "qz_bloom_add_string",
    "qz_bloom_check",
    "qz_bloom_check_string",
    "qz_bloom_count",
    "qz_bloom_fp_rate",
    "qz_bloom_clear",
    // Backup and restore
    "qz_backup_options_init",
    "qz_restore_options_init",
    "qz_backup_create",
    "qz_backup_create_from_file",
    "qz_backup_result_free",
    "qz_backup_restore",
    "qz_backup_restore_to_db",
    "qz_backup_read_header",
    "qz_backup_verify",
    "qz_backup_get_info",
    "qz_backup_create_incremental",
    "qz_backup_merge",
    "qz_backup_compute_checksum",
    // Snapshots
    "qz_snapshot_manager_create",
    "qz_snapshot_manager_destroy",
    "qz_snapshot_create",
    "qz_snapshot_open",
    "qz_snapshot_close",
    "qz_snapshot_count",
    "qz_snapshot_get_vector",
    "qz_snapshot_dimension",
    "qz_snapshot_list",
    "qz_snapshot_delete",
};

// Works purely on strings and addresses: each name is looked up in the loaded library, then looked
// up again without its prefix. This catches a name that compiles and links but is not visible to a
// caller who loads the library dynamically.
TEST(PythonCompat, EveryNameResolvesInTheSharedLibrary) {
  // RTLD_NOW resolves undefined functions while loading, so a library with a dangling reference
  // fails right here and not at some later call. RTLD_LOCAL keeps its symbols out of the global
  // lookup scope, so the handle has to be used to find them.
  void* lib = dlopen(QZ_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The checks inside the loop are EXPECT rather than ASSERT, so one run reports each missing name
  // instead of ending at the first one.
  for (const char* name : kExportedNames) {
    void* forwarder = dlsym(lib, name);
    EXPECT_NE(forwarder, nullptr) << name;
    // The forwarder is a function of its own beside the one it calls.
    void* target = dlsym(lib, name + 3);
    // Adding 3 to the name skips the characters "qz_": "qz_db_open" becomes "db_open".
    // qz_kdtree_insert is the one name for which no unprefixed function is demanded.
    if (std::strcmp(name, "qz_kdtree_insert") != 0) {
      EXPECT_NE(target, nullptr) << name + 3;
      // Equal addresses would mean that the two names are aliases of one function. That would also
      // happen if a linker folded identical bodies together, so such a setting would make this
      // check fail.
      EXPECT_NE(forwarder, target) << name;
    }
  }
  // Addresses obtained from dlsym must not be used after this point, since the library may be
  // unmapped.
  dlclose(lib);
}

// One shared-library instance, both families mixed on one handle.
template <auto F>
auto resolve(void* lib, const char* name) {
  // F contributes only its type; its address is not used, and the function that gets called is the
  // one found in lib. This allows &db_open to type a lookup of "qz_db_open", as both have the same
  // signature. A missing name yields a null pointer, so callers check the result before calling
  // it.
  return reinterpret_cast<decltype(F)>(dlsym(lib, name));
}

// A database opened by one family is filled, searched and closed by a mix of both, with every call
// going through pointers taken from the same loaded library.
TEST(PythonCompat, SharedLibraryHandleCrossesFamilies) {
  void* lib = dlopen(QZ_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open = resolve<&db_open>(lib, "qz_db_open");
  auto add = resolve<&db_add_vector>(lib, "db_add_vector");
  auto qz_add = resolve<&db_add_vector>(lib, "qz_db_add_vector");
  auto search = resolve<&db_search>(lib, "db_search");
  auto qz_search = resolve<&db_search>(lib, "qz_db_search");
  // The hits are released through the same library that filled them, so allocation and release
  // stay within one instance even if the test program is linked with its own copy of the code.
  auto free_hits = resolve<&qz_search_results_free>(lib, "qz_search_results_free");
  auto close = resolve<&db_close>(lib, "db_close");
  auto kd_insert = resolve<&qz_kdtree_insert>(lib, "qz_kdtree_insert");
  // One assertion covers all the lookups, because calling a null function pointer would crash the
  // test instead of failing it.
  ASSERT_TRUE(open && add && qz_add && search && qz_search && free_hits && close && kd_insert);

  QZ_Database* db = open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  // The query (3, 3) is at distance 1 from b and about 4.24 from a. Rows are numbered from 0 in
  // the order of insertion, so b, with id 1, must be the first hit below.
  const float a[2] = {0, 0}, b[2] = {3, 4}, q[2] = {3, 3};
  EXPECT_EQ(add(db, a, 2), 0);
  EXPECT_EQ(qz_add(db, b, 2), 0);
  // A length of 1 does not match the database dimension of 2, so the forwarder has to hand back
  // the refusal code -1.
  EXPECT_EQ(qz_add(db, b, 1), -1);
  QZ_SearchResult r1[2] = {}, r2[2] = {};
  ASSERT_EQ(search(db, q, 2, r1, QZ_DISTANCE_EUCLIDEAN), 2);
  ASSERT_EQ(qz_search(db, q, 2, r2, QZ_DISTANCE_EUCLIDEAN), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r1[i].id, r2[i].id);
    // Exact comparison of floats is fine here: both calls run the same search on the same data, so
    // even a difference in the last bit would mean that they took different paths.
    EXPECT_EQ(r1[i].distance, r2[i].distance);
  }
  EXPECT_EQ(r1[0].id, 1u);
  // Asking for zero neighbours is an error, reported as -1, and not an empty result reported as 0.
  EXPECT_EQ(qz_search(db, q, 0, r2, QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(kd_insert(nullptr, nullptr, 0), -1);
  // The order matters from here on: the hits are freed first, then the database is closed, and the
  // library is unloaded last because free_hits and close point into it.
  free_hits(r1, 2);
  free_hits(r2, 2);
  close(db);
  dlclose(lib);
}

// Module handles cross families inside the shared library too.
TEST(PythonCompat, SharedLibraryModuleHandlesCrossFamilies) {
  void* lib = dlopen(QZ_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Creation and adding use the prefixed names while checking and destruction use the plain ones,
  // so the filter is freed by the other family than the one that made it. The namespace manager
  // below goes the opposite way.
  auto bloom_make = resolve<&bloom_create>(lib, "qz_bloom_create");
  auto bloom_put = resolve<&bloom_add_string>(lib, "qz_bloom_add_string");
  auto bloom_has = resolve<&bloom_check>(lib, "bloom_check");
  auto bloom_free = resolve<&bloom_destroy>(lib, "bloom_destroy");
  auto ns_make = resolve<&namespace_manager_create>(lib, "namespace_manager_create");
  auto ns_free = resolve<&namespace_manager_destroy>(lib, "qz_namespace_manager_destroy");
  auto ns_init = resolve<&namespace_config_init>(lib, "qz_namespace_config_init");
  auto ns_create = resolve<&namespace_create>(lib, "qz_namespace_create");
  auto ns_exists = resolve<&namespace_exists>(lib, "namespace_exists");
  ASSERT_TRUE(bloom_make && bloom_put && bloom_has && bloom_free && ns_make && ns_free && ns_init &&
              ns_create && ns_exists);

  QZ_BloomFilter* bf = bloom_make(10, 0.01);
  ASSERT_NE(bf, nullptr);
  EXPECT_EQ(bloom_put(bf, "key"), 0);
  // The key was added as a C string and is checked as 3 raw bytes, so the string form must leave
  // out the terminating zero. A Bloom filter has no false negatives, which makes 1 the only right
  // answer for a key that was added.
  EXPECT_EQ(bloom_has(bf, "key", 3), 1);
  bloom_free(bf);

  QZ_NamespaceManager* mgr = ns_make(nullptr);  // in memory only
  ASSERT_NE(mgr, nullptr);
  // The structure starts out uninitialised. ns_init has to run before the name and dimension are
  // set; otherwise the remaining fields would hold indeterminate values when ns_create reads the
  // configuration.
  QZ_NamespaceConfig cfg;
  ns_init(&cfg);
  cfg.name = "a";
  cfg.dimension = 2;
  EXPECT_NE(ns_create(mgr, &cfg), nullptr);
  EXPECT_EQ(ns_exists(mgr, "a"), 1);
  ns_free(mgr);
  dlclose(lib);
}

// ---- The same script through both families ---------------------------------------------------

struct Family {
  // The fields take their types from the plain functions, and the three tables below fill them by
  // position. A table entry with another signature does not compile, but two fields that share a
  // signature could be swapped unnoticed, so a new field must go to the same place in all the
  // tables.
  decltype(&db_open) open;
  decltype(&db_close) close;
  decltype(&db_add_vector) add;
  decltype(&db_add_vector_with_metadata) add_meta;
  decltype(&db_add_vector_with_rich_metadata) add_rich;
  decltype(&db_add_vectors) add_many;
  decltype(&db_search) search;
  decltype(&db_search_filtered) search_filtered;
  decltype(&db_search_with_filter_expr) search_expr;
  decltype(&db_search_batch) search_batch;
  decltype(&db_range_search) range;
  decltype(&db_scroll) scroll;
  decltype(&db_delete_vector_by_index) del;
  decltype(&db_update_vector) update;
  decltype(&db_update_vector_metadata) update_meta;
  decltype(&db_upsert) upsert;
  decltype(&database_count) count;
  decltype(&database_dimension) dimension;
  decltype(&database_get_vector) get_vector;
  decltype(&db_get_stats) stats;
  decltype(&db_set_resource_limits) set_limits;
  decltype(&db_health_check) health;
};

// The reference table: the transcripts of the other two families are compared with the one that
// this table produces.
const Family kPlain{db_open,
                    db_close,
                    db_add_vector,
                    db_add_vector_with_metadata,
                    db_add_vector_with_rich_metadata,
                    db_add_vectors,
                    db_search,
                    db_search_filtered,
                    db_search_with_filter_expr,
                    db_search_batch,
                    db_range_search,
                    db_scroll,
                    db_delete_vector_by_index,
                    db_update_vector,
                    db_update_vector_metadata,
                    db_upsert,
                    database_count,
                    database_dimension,
                    database_get_vector,
                    db_get_stats,
                    db_set_resource_limits,
                    db_health_check};
// Must list the same operations in the same order as kPlain, as a shifted entry would make the
// script compare two different operations.
const Family kPrefixed{qz_db_open,
                       qz_db_close,
                       qz_db_add_vector,
                       qz_db_add_vector_with_metadata,
                       qz_db_add_vector_with_rich_metadata,
                       qz_db_add_vectors,
                       qz_db_search,
                       qz_db_search_filtered,
                       qz_db_search_with_filter_expr,
                       qz_db_search_batch,
                       qz_db_range_search,
                       qz_db_scroll,
                       qz_db_delete_vector_by_index,
                       qz_db_update_vector,
                       qz_db_update_vector_metadata,
                       qz_db_upsert,
                       qz_database_count,
                       qz_database_dimension,
                       qz_database_get_vector,
                       qz_db_get_stats,
                       qz_db_set_resource_limits,
                       qz_db_health_check};
// Opened by one family, used and closed by the other.
const Family kMixed{db_open,
                    qz_db_close,
                    qz_db_add_vector,
                    db_add_vector_with_metadata,
                    qz_db_add_vector_with_rich_metadata,
                    db_add_vectors,
                    qz_db_search,
                    db_search_filtered,
                    qz_db_search_with_filter_expr,
                    db_search_batch,
                    qz_db_range_search,
                    db_scroll,
                    qz_db_delete_vector_by_index,
                    db_update_vector,
                    qz_db_update_vector_metadata,
                    db_upsert,
                    qz_database_count,
                    database_dimension,
                    qz_database_get_vector,
                    db_get_stats,
                    qz_db_set_resource_limits,
                    db_health_check};

// A result code and the hits it reported: id, exact distance bits and the "tag" value.
std::string hits(int n, QZ_SearchResult* r) {
  // Turns a result into text so that whole runs can be compared as strings, and also releases the
  // hits. The array therefore must not be read after this call, but it can be filled again by the
  // next search.
  std::ostringstream out;
  out << n;
  // A failure code is negative, so the loop does not run and the text is just the code, such as
  // "-1". This is also what permits a null array for r, provided the search reported no hits.
  for (int i = 0; i < n; ++i) {
    std::uint32_t bits;
    // The bits are printed instead of the value because a decimal form could round two slightly
    // different distances to the same text. It also keeps 0 and -0 apart.
    std::memcpy(&bits, &r[i].distance, sizeof bits);
    // A hit may come without a vector or without this key; both cases are shown as "-". The tag
    // points into data owned by the hit, so it is written out before the hits are freed.
    const char* tag = r[i].vector ? vector_get_metadata(r[i].vector, "tag") : nullptr;
    out << " [" << r[i].id << " " << bits << " " << (tag ? tag : "-") << "]";
  }
  // A negative n converted to size_t would become a huge count, hence the explicit 0 for failures.
  qz_search_results_free(r, n > 0 ? static_cast<size_t>(n) : 0);
  return out.str();
}

// Runs a fixed series of calls through one table and records each outcome as a line of text,
// failures included, without judging any of them. Comparing two transcripts then shows the first
// step that differs. BothFamiliesAnswerAlike picks entries by position, so inserting a step early
// on shifts the indices it uses.
std::vector<std::string> script(const Family& f, size_t dim, QZ_IndexType type) {
  std::vector<std::string> t;
  QZ_Database* db = f.open(nullptr, dim, type);
  t.push_back("open " + std::to_string(db != nullptr));
  // A refused open ends the transcript after its single line, which still lets the families be
  // compared for arguments such as dimension 0.
  if (db == nullptr) return t;
  // From q, the Euclidean distances to the four rows are about 0.63, 0.45, 1.90 and 8.21, so the
  // order of nearness is row 1, 0, 2, 3. The values are well apart, which leaves no ties to depend
  // on search order.
  const float rows[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {5, 5, 5}};
  const float q[3] = {0.6f, 0.2f, 0};
  const char* keys[] = {"tag", "n"};
  const char* vals[] = {"rich", "7"};
  t.push_back("add " + std::to_string(f.add_meta(db, rows[0], 3, "tag", "a")));
  t.push_back("add " + std::to_string(f.add_meta(db, rows[1], 3, "tag", "b")));
  // Row 2 is the only one that carries the key "n", and its "tag" differs from those of rows 0 and
  // 1. The filter steps further down rely on this.
  t.push_back("add " + std::to_string(f.add_rich(db, rows[2], 3, keys, vals, 2)));
  t.push_back("add " + std::to_string(f.add(db, rows[3], 3)));
  // From here on the inserts use bad or empty input: a length that does not match, a null vector,
  // a null metadata key and a bulk insert with a zero size. Their codes are recorded, and the
  // count that follows shows whether any of them left a row behind.
  t.push_back("add " + std::to_string(f.add(db, rows[3], 2)));
  t.push_back("add " + std::to_string(f.add(db, nullptr, 3)));
  t.push_back("add " + std::to_string(f.add_meta(db, rows[0], 3, nullptr, "x")));
  t.push_back("add " + std::to_string(f.add_many(db, &rows[0][0], 0, 3)));
  t.push_back("count " + std::to_string(f.count(db)) + " " + std::to_string(f.dimension(db)));

  // One array serves all the single searches. Each step passes it to the search and then to hits,
  // which frees the contents; the search has finished before hits reads the array, since arguments
  // are evaluated before the body runs.
  QZ_SearchResult r[8] = {};
  t.push_back("knn " + hits(f.search(db, q, 3, r, QZ_DISTANCE_EUCLIDEAN), r));
  // This asks for 8 neighbours although only four rows were meant to be stored, and uses cosine
  // distance although row 0 is the zero vector, which has no direction. Both edge cases must come
  // out the same in each family.
  t.push_back("knn " + hits(f.search(db, q, 8, r, QZ_DISTANCE_COSINE), r));
  t.push_back("knn " + hits(f.search(db, q, 0, r, QZ_DISTANCE_EUCLIDEAN), r));
  t.push_back("knn " + hits(f.search(db, nullptr, 3, r, QZ_DISTANCE_EUCLIDEAN), r));
  t.push_back("knn " + hits(f.search(nullptr, q, 3, r, QZ_DISTANCE_EUCLIDEAN), r));
  // With no array to write to, the search must not report hits, as hits would then read through a
  // null pointer.
  t.push_back("knn " + hits(f.search(db, q, 3, nullptr, QZ_DISTANCE_EUCLIDEAN), r));
  t.push_back("kv " + hits(f.search_filtered(db, q, 3, r, QZ_DISTANCE_EUCLIDEAN, "tag", "b"), r));
  // The value 7 stored with row 2 lies exactly on the bound, so the step also covers the equality
  // part of the comparison. The next step cuts the expression off after the operator to get a
  // parse failure.
  t.push_back("expr " + hits(f.search_expr(db, q, 3, r, QZ_DISTANCE_EUCLIDEAN, "n >= 7"), r));
  t.push_back("expr " + hits(f.search_expr(db, q, 3, r, QZ_DISTANCE_EUCLIDEAN, "n >="), r));
  // A radius of 1.5 takes in row 1 at about 0.45 and row 0 at about 0.63 but leaves out row 2 at
  // about 1.90. The step after it tries a negative radius.
  t.push_back("range " + hits(f.range(db, q, 1.5f, r, 8, QZ_DISTANCE_EUCLIDEAN), r));
  t.push_back("range " + hits(f.range(db, q, -1.0f, r, 8, QZ_DISTANCE_EUCLIDEAN), r));
  // Two queries with two neighbours each need 4 slots. Zero initialisation keeps a slot that the
  // search does not fill readable: it shows up with id 0 and no tag.
  QZ_SearchResult batch[4] = {};
  const float qs[6] = {0, 0, 0, 5, 5, 4};
  const int nb = f.search_batch(db, qs, 2, 2, batch, QZ_DISTANCE_MANHATTAN);
  // On success all 4 slots are rendered and freed, whatever non-negative number the call returned;
  // only a failure code is passed on as it is.
  t.push_back("batch " + hits(nb < 0 ? nb : 4, batch));

  // Row 1 is deleted, then deleted again, then an index that was never used is tried. The steps
  // below that address row 1 therefore act on a deleted row.
  t.push_back("del " + std::to_string(f.del(db, 1)));
  t.push_back("del " + std::to_string(f.del(db, 1)));
  t.push_back("del " + std::to_string(f.del(db, 99)));
  // The updates cover a deleted row, a live row and a live row with the wrong length. If the
  // second one is accepted, row 0 moves from the origin to (5, 5, 5), which the later search and
  // the row0 step make visible.
  t.push_back("upd " + std::to_string(f.update(db, 1, rows[3], 3)));
  t.push_back("upd " + std::to_string(f.update(db, 0, rows[3], 3)));
  t.push_back("upd " + std::to_string(f.update(db, 0, rows[3], 2)));
  // The pair count is 1, so only the "tag" entry with the value "rich" is passed and "n" is left
  // out.
  t.push_back("meta " + std::to_string(f.update_meta(db, 0, keys, vals, 1)));
  t.push_back("meta " + std::to_string(f.update_meta(db, 1, keys, vals, 1)));
  // With rows 0 to 3 stored, index 4 is the next free one, while 9 would leave a gap. Deleting row
  // 1 did not free its number for this purpose, as indices are positions.
  t.push_back("ups " + std::to_string(f.upsert(db, 4, rows[1], 3)));
  t.push_back("ups " + std::to_string(f.upsert(db, 9, rows[1], 3)));
  // Repeats the wide search after all the changes, so that differences in the stored data show up
  // even where the result codes agreed.
  t.push_back("knn " + hits(f.search(db, q, 8, r, QZ_DISTANCE_EUCLIDEAN), r));
  QZ_ScrollResult page[8] = {};
  const int scrolled = f.scroll(db, 1, 8, page);
  std::string s = "scroll " + std::to_string(scrolled);
  // A negative result skips the loop, so a failed scroll leaves only its code in the transcript.
  for (int i = 0; i < scrolled; ++i) s += " " + std::to_string(page[i].index);
  t.push_back(s);

  // The pointer refers to storage inside the database, so it is read before the database is
  // closed. It is null when there is no such row, which is recorded as text instead of being
  // followed.
  const float* row0 = f.get_vector(db, 0);
  t.push_back("row0 " + (row0 ? std::to_string(row0[0]) : std::string("null")));
  t.push_back("row99 " + std::to_string(f.get_vector(db, 99) != nullptr));
  // Starts from zeros, so that the printed counters are well defined even if the call should leave
  // the structure untouched, for instance for a handle without an index.
  QZ_DBStats st{};
  f.stats(db, &st);
  t.push_back("stats " + std::to_string(st.total_inserts) + " " + std::to_string(st.total_queries) +
              " " + std::to_string(st.total_range_queries));
  t.push_back("health " + std::to_string(f.health(db)) + " " + std::to_string(f.health(nullptr)));
  QZ_ResourceLimits limits{0, 1, 0};  // at most one vector: the next insert is refused
  t.push_back("limit " + std::to_string(f.set_limits(db, &limits)) + " " +
              std::to_string(f.add(db, rows[0], 3)) + " " +
              std::to_string(f.set_limits(db, nullptr)));
  f.close(db);
  // Closing a null handle has to be accepted by both families. Nothing is recorded for it; the
  // step passes by not crashing.
  f.close(nullptr);
  return t;
}

// Plays the same script through the plain, the prefixed and the mixed table for each case and
// requires equal transcripts. Equality alone would also hold if everything failed, so the end of
// the test pins a few known answers of the KD-tree run.
TEST(PythonCompat, BothFamiliesAnswerAlike) {
  struct Case {
    size_t dim;
    QZ_IndexType type;
  };
  const Case cases[] = {
      {3, QZ_INDEX_TYPE_KDTREE},
      {3, QZ_INDEX_TYPE_FLAT},
      {0, QZ_INDEX_TYPE_FLAT},             // refused by open
      {3, static_cast<QZ_IndexType>(12)},  // a handle without an index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dim " << c.dim << " type " << static_cast<int>(c.type));
    // Each call of script opens and closes its own database without a path, so the runs share no
    // state and may be made in any order.
    const std::vector<std::string> plain = script(kPlain, c.dim, c.type);
    EXPECT_EQ(script(kPrefixed, c.dim, c.type), plain);
    EXPECT_EQ(script(kMixed, c.dim, c.type), plain);
  }
  // The KD-tree script really reaches its paths: hits, filters and failures.
  const std::vector<std::string> kd = script(kPlain, 3, QZ_INDEX_TYPE_KDTREE);
  ASSERT_GE(kd.size(), 17u);
  // Entry 0 is the open, 1 to 8 are the inserts and 9 is the count, which makes 10 the first
  // search. rfind with position 0 is a test for a prefix: three hits, with row 1 first. The rest
  // of the line holds distance bits and is left open.
  EXPECT_EQ(kd[10].rfind("knn 3 [1 ", 0), 0u) << kd[10];
  // The search for zero neighbours. Entry 16 is the filter on tag "b", which only row 1 satisfies,
  // and entry 18 is the expression that breaks off after its operator.
  EXPECT_EQ(kd[12], "knn -1");
  EXPECT_EQ(kd[16].rfind("kv 1 [1 ", 0), 0u) << kd[16];
  EXPECT_EQ(kd[18], "expr -1");
}

TEST(PythonCompat, OtherOperationsAnswerAlike) {
  // The grid includes neighbouring values such as 64 and 65 or 500 and 501, so a forwarder that
  // changed an argument slightly or exchanged the two would be likely to give a different
  // suggestion.
  for (size_t dim : {1u, 64u, 65u, 128u}) {
    for (size_t n : {0u, 500u, 501u, 20001u, 500000u}) {
      EXPECT_EQ(qz_index_suggest(dim, n), index_suggest(dim, n)) << dim << " " << n;
    }
  }

  const float data[3] = {1, 2, 3};
  // A zero dimension and missing data are each tried alone, so each refusal is checked
  // independently of the other.
  EXPECT_EQ(qz_vector_create_from_data(0, data), nullptr);
  EXPECT_EQ(qz_vector_create_from_data(3, nullptr), nullptr);
  QZ_Vector* v = qz_vector_create_from_data(3, data);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->dimension, 3u);
  EXPECT_EQ(std::memcmp(v->data, data, sizeof data), 0);
  EXPECT_EQ(qz_vector_set_metadata(v, "k", "v"), 0);
  // A null value is refused and must not erase the existing entry: the plain getter on the next
  // line still finds "v".
  EXPECT_EQ(qz_vector_set_metadata(v, "k", nullptr), -1);
  EXPECT_STREQ(vector_get_metadata(v, "k"), "v");
  qz_vector_destroy(v);
  qz_vector_destroy(nullptr);

  QZ_Database* db = qz_db_open(nullptr, 3, QZ_INDEX_TYPE_KDTREE);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(qz_db_add_vector(db, data, 3), 0);
  qz_db_set_exact_search_threshold(db, 0);
  qz_db_set_force_exact_search(db, 1);
  // Must come before the second insert, since that row is the one expected to be scaled. The
  // length of (1, 2, 3) is about 3.74, so its first component becomes about 0.27, whereas row 0
  // was added before the setting.
  qz_db_set_cosine_normalized(db, 1);
  EXPECT_EQ(qz_db_add_vector(db, data, 3), 0);
  EXPECT_NE(qz_database_get_vector(db, 1)[0], 1.0f);  // stored scaled to unit length
  qz_db_record_latency(db, 50, 1);
  qz_db_record_recall(db, 0.5);
  // One structure is filled through each family. Each successful fill allocates, so each needs its
  // own release, done below by the family that filled it.
  QZ_DetailedStats a{}, b{};
  ASSERT_EQ(qz_db_get_detailed_stats(db, &a), 0);
  ASSERT_EQ(db_get_detailed_stats(db, &b), 0);
  // Two inserts have succeeded so far, and a single recall sample was recorded, which gives the
  // fixed numbers 2 and 1. Comparing the families alone would not notice if both returned zeros.
  EXPECT_EQ(a.basic_stats.total_inserts, 2u);
  EXPECT_EQ(a.basic_stats.total_inserts, b.basic_stats.total_inserts);
  EXPECT_EQ(a.insert_latency.total_samples, b.insert_latency.total_samples);
  EXPECT_EQ(a.recall.total_queries, 1u);
  qz_db_free_detailed_stats(&a);
  db_free_detailed_stats(&b);
  // The release also clears the pointer, so the structure holds no dangling address and can be
  // passed in again on the next line.
  EXPECT_EQ(a.insert_latency.buckets, nullptr);
  EXPECT_EQ(qz_db_get_detailed_stats(nullptr, &a), -1);
  EXPECT_EQ(qz_db_get_memory_usage(db), db_get_memory_usage(db));
  // The test runs on one thread, so no operation can be in progress while this is asked.
  EXPECT_EQ(qz_db_get_concurrent_operations(db), 0u);
  // The second number is the vector limit and the third the limit on concurrent operations, as the
  // checks below show. Two rows are stored at this time, so the limit of 5 is not reached yet.
  QZ_ResourceLimits lim{1u << 30, 5, 2}, out{};
  EXPECT_EQ(qz_db_set_resource_limits(db, &lim), 0);
  qz_db_get_resource_limits(db, &out);
  EXPECT_EQ(out.max_vectors, 5u);
  EXPECT_EQ(out.max_concurrent_operations, 2u);
  const size_t gone[] = {0, 0, 7};
  // The list names row 0 twice and the nonexistent row 7, so just one deletion counts and the
  // prefixed call returns 1. The plain call gets a count of 0 and answers -1, and -1 + 2 = 1. As
  // it deletes nothing, it does not matter which of the two calls runs first.
  EXPECT_EQ(qz_db_delete_vectors(db, gone, 3), db_delete_vectors(db, gone, 0) + 2);  // 1 vs -1
  // This and the next calls each carry an argument that has to be refused, such as an index far
  // past the end, missing metadata arrays, zero neighbours or a negative radius. The search calls
  // can therefore pass a null result array.
  EXPECT_EQ(qz_db_upsert_with_metadata(db, 9, data, 3, nullptr, nullptr, 0), -1);
  EXPECT_EQ(qz_db_add_vectors_with_metadata(db, data, nullptr, nullptr, 1, 3), -1);
  EXPECT_EQ(qz_db_search_ivfpq_opts(db, data, 1, nullptr, QZ_DISTANCE_EUCLIDEAN, 0, 0), -1);
  EXPECT_EQ(qz_db_search_with_params(db, data, 0, nullptr, QZ_DISTANCE_EUCLIDEAN, nullptr), -1);
  EXPECT_EQ(qz_db_range_search_filtered(db, data, -1, nullptr, 1, QZ_DISTANCE_EUCLIDEAN, "a", "b"),
            -1);
  // Training and sparse operations refuse a KD-tree database in both families.
  EXPECT_EQ(qz_db_ivfpq_train(db, data, 1, 3), db_ivfpq_train(db, data, 1, 3));
  EXPECT_EQ(qz_db_ivfflat_train(db, data, 1, 3), -1);
  EXPECT_EQ(qz_db_ivfsq8_train(db, data, 1, 3), -1);
  EXPECT_EQ(qz_db_ivfturboquant_train(db, data, 1, 3), -1);
  EXPECT_EQ(qz_db_pq_train(db, data, 1, 3), -1);
  // A sparse vector with one entry at position 0. The count of 1 means that only the first number
  // in data is used as its value.
  const uint32_t idx[1] = {0};
  EXPECT_EQ(qz_db_add_sparse_vector(db, idx, data, 1, 3, nullptr, nullptr), -1);
  // A real result array is supplied here, so that the refusal cannot be put down to a missing
  // output.
  QZ_SearchResult r[1] = {};
  EXPECT_EQ(qz_db_search_sparse(db, idx, data, 1, 1, r, QZ_DISTANCE_EUCLIDEAN), -1);
  db_close(db);

  const QZ_IVFFlatConfig fc{4, 2, 5, 0};
  QZ_Database* ivf = qz_db_open_with_ivfflat_config(nullptr, 4, QZ_INDEX_TYPE_IVFFLAT, &fc);
  ASSERT_NE(ivf, nullptr);
  const float four[4] = {1, 2, 3, 4};
  EXPECT_EQ(qz_db_add_vector(ivf, four, 4), -1);  // not trained yet
  qz_db_close(ivf);
  // Dimension 0 is refused even though the configuration is also null; the next line shows that a
  // null configuration by itself is accepted.
  EXPECT_EQ(qz_db_open_with_ivfsq8_config(nullptr, 0, QZ_INDEX_TYPE_IVFSQ8, nullptr), nullptr);
  QZ_Database* sq8 = qz_db_open_with_ivfsq8_config(nullptr, 4, QZ_INDEX_TYPE_IVFSQ8, nullptr);
  EXPECT_NE(sq8, nullptr);
  db_close(sq8);
}

// The open variants with a configuration, for their own type and for another (handed to db_open),
// with dimensions the variants accept or refuse (IVF-TurboQuant wants an even one).
template <class Open>
void opens_alike(Open qz_open, Open open, QZ_IndexType native) {
  // Both functions are deduced as the same type Open, so a pair with different signatures does not
  // compile. Only success or failure and the resulting dimension are compared, not the behaviour
  // of the opened databases.
  for (size_t dim : {0u, 4u, 5u}) {
    for (QZ_IndexType type : {native, QZ_INDEX_TYPE_FLAT}) {
      QZ_Database* a = qz_open(nullptr, dim, type, nullptr);
      QZ_Database* b = open(nullptr, dim, type, nullptr);
      EXPECT_EQ(a != nullptr, b != nullptr) << native << " " << dim << " " << type;
      // Runs for refused opens as well, so it also checks that both families report the same
      // dimension for a null handle. The closes below likewise receive null in that case.
      EXPECT_EQ(qz_database_dimension(a), database_dimension(b));
      qz_db_close(a);
      db_close(b);
    }
  }
}

TEST(PythonCompat, ConfiguredOpensAnswerAlike) {
  // Every call tries three dimensions with two index types, which makes 6 pairs of opens for each
  // of the six variants. The last argument has to be the type that belongs to the variant, or its
  // own path would not be taken.
  opens_alike(qz_db_open_with_hnsw_config, db_open_with_hnsw_config, QZ_INDEX_TYPE_HNSW);
  opens_alike(qz_db_open_with_ivfflat_config, db_open_with_ivfflat_config, QZ_INDEX_TYPE_IVFFLAT);
  opens_alike(qz_db_open_with_ivfsq8_config, db_open_with_ivfsq8_config, QZ_INDEX_TYPE_IVFSQ8);
  opens_alike(qz_db_open_with_ivfturboquant_config, db_open_with_ivfturboquant_config,
              QZ_INDEX_TYPE_IVFTURBOQUANT);
  opens_alike(qz_db_open_with_pq_config, db_open_with_pq_config, QZ_INDEX_TYPE_PQ);
  opens_alike(qz_db_open_with_lsh_config, db_open_with_lsh_config, QZ_INDEX_TYPE_LSH);
  // IVF-TurboQuant refuses an odd dimension in both families.
  EXPECT_EQ(qz_db_open_with_ivfturboquant_config(nullptr, 5, QZ_INDEX_TYPE_IVFTURBOQUANT, nullptr),
            nullptr);
}

// Passes null, ordinary and extreme arguments, expects -1 for all of them, and then checks that
// neither the tree nor the point was altered.
TEST(PythonCompat, KdtreeInsertRefusesEverythingAndChangesNothing) {
  // The values 7 and 1 are not zero, so a call that cleared or reset the node would be noticed.
  // The node lives on the stack and must not be freed by the function under test.
  QZ_KDNode node{7, 1, nullptr, nullptr};
  QZ_KDNode* root = &node;
  QZ_KDNode* empty = nullptr;
  const float data[2] = {1, 2};
  QZ_Vector* point = vector_create_from_data(2, data);
  ASSERT_NE(point, nullptr);
  struct Case {
    QZ_KDNode** root;
    QZ_Vector* point;
    size_t depth;
  };
  // The fourth entry has nothing wrong with it and is still refused. The fifth has an empty root,
  // which must stay null instead of receiving a new node, and the last uses the largest possible
  // depth.
  const Case cases[] = {{nullptr, nullptr, 0}, {&root, nullptr, 0}, {nullptr, point, 0},
                        {&root, point, 0},     {&empty, point, 0},  {&root, point, SIZE_MAX}};
  for (const Case& c : cases) EXPECT_EQ(qz_kdtree_insert(c.root, c.point, c.depth), -1);
  EXPECT_EQ(root, &node);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(node.vector_index, 7u);
  EXPECT_EQ(node.axis, 1u);
  EXPECT_EQ(node.left, nullptr);
  EXPECT_EQ(node.right, nullptr);
  EXPECT_EQ(point->dimension, 2u);
  EXPECT_EQ(point->data[1], 2.0f);
  // A refused insert does not take over the point, so it still belongs to the test and is freed
  // here.
  vector_destroy(point);
}

TEST(PythonCompat, ServerSettingsAnswerAlike) {
  QZ_ServerConfig a, b;
  // Both structures get the same nonzero fill, so a field that the initialiser sets to zero really
  // has to be written, and a field left alone would at least compare without reading indeterminate
  // memory.
  std::memset(&a, 0x5A, sizeof a);
  std::memset(&b, 0x5A, sizeof b);
  server_config_init(&a);
  qz_server_config_init(&b);
  EXPECT_EQ(b.port, a.port);
  EXPECT_STREQ(b.bind_address, a.bind_address);
  EXPECT_EQ(b.max_request_body_bytes, a.max_request_body_bytes);
  EXPECT_EQ(b.rate_limit_burst, a.rate_limit_burst);
  qz_server_config_init(nullptr);

  QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(qz_server_create(nullptr, &a), nullptr);
  QZ_Server* s = qz_server_create(db, &a);
  ASSERT_NE(s, nullptr);
  // Capturing starts just before the two start calls and ends in the comparison below, which
  // expects the same message once per call. The result -5 goes with a build without libmicrohttpd;
  // a build that has the library would need other expectations here.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qz_server_start(s), -5);
  EXPECT_EQ(server_start(s), -5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[QZ_Server] Error: libmicrohttpd not available\n"
            "[QZ_Server] Error: libmicrohttpd not available\n");
  // Since neither start succeeded, the server counts as not running, a stop is answered with -4,
  // and there is no port to report.
  EXPECT_EQ(qz_server_is_running(s), 0);
  EXPECT_EQ(qz_server_stop(s), -4);
  EXPECT_EQ(qz_server_get_port(s), 0);
  QZ_ServerStats st;
  // The fill makes sure that the zeros checked below were written by the call and were not there
  // before.
  std::memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(qz_server_get_stats(s, &st), 0);
  EXPECT_EQ(st.total_requests, 0u);
  EXPECT_EQ(st.requests_per_second, 0u);
  EXPECT_EQ(qz_server_start(nullptr), -1);
  EXPECT_EQ(qz_server_stop(nullptr), -1);
  EXPECT_EQ(qz_server_is_running(nullptr), -1);
  EXPECT_EQ(qz_server_get_stats(nullptr, &st), -1);
  EXPECT_EQ(qz_server_get_stats(s, nullptr), -1);
  // Unlike the other queries, the port reports 0 for a null handle and not -1. That is the same
  // answer as for a server that is not running, so the two cannot be told apart by this call.
  EXPECT_EQ(qz_server_get_port(nullptr), 0);
  // The servers were created on top of db, so they are destroyed first and the database is closed
  // at the very end.
  qz_server_destroy(s);
  qz_server_destroy(nullptr);
  server_destroy(qz_server_create(db, nullptr));  // made by one family, freed by the other
  db_close(db);
}

TEST(PythonCompat, WalAppendsWriteTheSameBytes) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal. The paths below are built after that call, when the array holds the real
  // directory name.
  char tmpl[] = "/tmp/qz_compat_wal.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, pa = dir + "/plain.wal", pb = dir + "/prefixed.wal";
  // Both logs are opened with the same dimension and index type, so any difference between the
  // files must come from the append calls.
  QZ_WAL* a = wal_open(pa.c_str(), 2, QZ_INDEX_TYPE_FLAT);
  QZ_WAL* b = wal_open(pb.c_str(), 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const float data[2] = {1.5f, -2};
  const char* keys[] = {"x", "y"};
  const char* vals[] = {"1", "2"};
  EXPECT_EQ(wal_append_insert(a, data, 2, "k", "v"), 0);
  EXPECT_EQ(qz_wal_append_insert(b, data, 2, "k", "v"), 0);
  EXPECT_EQ(wal_append_insert_rich(a, data, 2, keys, vals, 2), 0);
  EXPECT_EQ(qz_wal_append_insert_rich(b, data, 2, keys, vals, 2), 0);
  // The length 3 does not match the logs' dimension of 2, and data holds only two floats, so the
  // call has to be refused before the vector is read. The file comparison below also shows that
  // both logs were left in the same state.
  EXPECT_EQ(qz_wal_append_insert(b, data, 3, "k", "v"), wal_append_insert(a, data, 3, "k", "v"));
  // The logs are still open at this point, so the comparison relies on appended bytes having
  // reached the file by the time an append returns.
  const std::string full = read_file(pa);
  // Without a lower bound on the size, two empty files would pass the equality check as well.
  EXPECT_GT(full.size(), 16u);
  EXPECT_EQ(read_file(pb), full);
  EXPECT_EQ(wal_truncate(a), 0);
  EXPECT_EQ(qz_wal_truncate(b), 0);
  // Shows that truncation really removed the appended records; the next line then compares what is
  // left in the two files.
  EXPECT_LT(read_file(pa).size(), full.size());
  EXPECT_EQ(read_file(pb), read_file(pa));
  EXPECT_EQ(qz_wal_truncate(nullptr), wal_truncate(nullptr));
  EXPECT_EQ(qz_wal_append_insert(nullptr, data, 2, nullptr, nullptr), -1);
  EXPECT_EQ(qz_wal_append_insert_rich(nullptr, data, 2, keys, vals, 2), -1);
  // The logs are closed before their files are removed, and both files go before the directory,
  // because rmdir only removes an empty one.
  wal_close(a);
  wal_close(b);
  std::remove(pa.c_str());
  std::remove(pb.c_str());
  rmdir(tmpl);
}

}  // namespace

}  // namespace python_compat_test
