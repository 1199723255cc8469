/* DiskANN: an approximate nearest-neighbour index under squared Euclidean distance whose vectors
 * live on disk. A Vamana proximity graph (neighbour lists, deleted flags) and a product quantizer
 * stay in memory; the vectors sit in a headerless data file, one sector-aligned slot per vector
 * (vector i at byte i * S, S = 4 * dimension rounded up to a multiple of the sector size), read
 * through an LRU page cache of bounded size. The graph is saved to a graph file of its own that
 * names the data file.
 *
 * The index has no lock: every call, searches included (they move cache pages and raise
 * counters), must be serialised by the host. */
#ifndef QZ_INDEX_DISKANN_H
#define QZ_INDEX_DISKANN_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Settings of a new index; diskann_config_init fills the defaults. */
typedef struct QZ_DiskANNConfig {
  size_t max_degree;        /* most neighbours per node (64) */
  float alpha;              /* robust-prune factor (1.2) */
  size_t build_beam_width;  /* beam of the walks made while building and inserting (128) */
  size_t search_beam_width; /* beam of a search's walk (64) */
  size_t pq_dim; /* not consulted: the quantizer's subspace count follows the dimension (0) */
  const char* data_path; /* data file; null means "diskann_data.bin" in the current directory */
  size_t cache_size_mb;  /* page cache budget in MiB (256) */
  size_t sector_size;    /* slot alignment of the data file in bytes (4096) */
} QZ_DiskANNConfig;

typedef struct QZ_DiskANNIndex QZ_DiskANNIndex;

/* One hit: node number (insertion order, also the slot number) and squared Euclidean distance. */
typedef struct QZ_DiskANNResult {
  size_t index;
  float distance;
} QZ_DiskANNResult;

typedef struct QZ_DiskANNStats {
  size_t total_vectors; /* nodes not deleted */
  size_t graph_edges;   /* neighbour entries of nodes not deleted */
  size_t cache_hits;
  size_t cache_misses;
  size_t disk_reads;
  double avg_search_latency_us; /* 0 before the first counted search */
  size_t memory_usage_bytes;    /* nodes, edges, codes, codebooks and cached pages */
  size_t disk_usage_bytes;      /* nodes (deleted included) times the slot size */
} QZ_DiskANNStats;

/* Fills the defaults: 64, 1.2, 128, 64, 0, null, 256, 4096. Null is ignored. */
QZ_API void diskann_config_init(QZ_DiskANNConfig* config);

/* A new empty index of `dimension` (not 0). With a config, zero sizes and an alpha not above 0
 * take their defaults; without one every field does. Opens the data file for reading and writing,
 * creating it (mode 0644) when missing and never truncating it. Null on failure. The caller
 * releases the index with diskann_destroy. */
QZ_API QZ_DiskANNIndex* diskann_create(size_t dimension, const QZ_DiskANNConfig* config);

/* Replaces the whole graph with `count` rows of `dimension` floats (row i becomes node i):
 * writes them to the data file, picks the medoid, trains the quantizer and builds the graph.
 * The rows are read, not kept. 0, or -1 for null arguments, count 0, a dimension other than the
 * index's, or a failed write (the index then keeps its previous count and graph, though slots
 * already written hold the new rows). The quantizer and the graph are built on up to
 * QZ_THREADS threads (the environment variable, read on every call; the machine's cores when
 * unset; at most 64, and one per 2048 rows), joined before it returns. */
QZ_API int diskann_build(QZ_DiskANNIndex* index, const float* data, size_t count, size_t dimension);

/* Adds one vector as the next node number (nodes so far, deleted ones included) and links it
 * into the graph. The floats are read, not kept. 0, or -1 for null arguments, a wrong dimension or
 * a failed write (the index is then unchanged). */
QZ_API int diskann_insert(QZ_DiskANNIndex* index, const float* data, size_t dimension);

/* Up to k nearest live nodes, re-ranked by exact squared distance, ascending, written to
 * `results` (room for k). The number of hits, 0 for an empty index, or -1 for null arguments,
 * k 0 or a wrong dimension. Updates the page cache and the statistics counters. */
QZ_API int diskann_search(const QZ_DiskANNIndex* index, const float* query, size_t dimension,
                          size_t k, QZ_DiskANNResult* results);

/* Marks a node deleted (it stays in the graph and the data file). When it was the medoid, the
 * lowest-numbered live node becomes the medoid. 0, or -1 for null, a number at or past the node
 * count, or a node already deleted. */
QZ_API int diskann_delete(QZ_DiskANNIndex* index, size_t vector_index);

/* Nodes not deleted; 0 for null. */
QZ_API size_t diskann_count(const QZ_DiskANNIndex* index);

/* Zeroes and fills *stats. 0, or -1 for null arguments. */
QZ_API int diskann_get_stats(const QZ_DiskANNIndex* index, QZ_DiskANNStats* stats);

/* Writes the graph file (magic 0x44414E4E, version 1): settings, medoid, quantizer, every node's
 * flag, neighbours and code, and the data file's path. The vectors are not in it. The file is
 * replaced only when the whole save succeeded. 0, or -1 for null arguments or any I/O failure. */
QZ_API int diskann_save(const QZ_DiskANNIndex* index, const char* filepath);

/* A new index from a graph file. A config (may be null) can name another data file (data_path),
 * a cache budget (cache_size_mb) and a search beam (search_beam_width); its other fields are
 * ignored. Null for a missing or damaged file, a wrong magic or version, or a data file that is
 * missing or shorter than the graph's nodes require. */
QZ_API QZ_DiskANNIndex* diskann_load(const char* filepath, const QZ_DiskANNConfig* config);

/* Releases the index and closes the data file, which stays on disk. Null is ignored. */
QZ_API void diskann_destroy(QZ_DiskANNIndex* index);

QZ_EXTERN_C_END

#endif
