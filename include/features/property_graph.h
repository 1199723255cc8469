/* Property graph: an in-memory directed multigraph. Nodes carry a label and string properties;
 * edges carry a label, a float weight (negative values allowed) and string properties. Every
 * node keeps arrays of its outgoing and incoming edges, so walks never search the edge table.
 *
 * Ids start at 1 and are never reused (0 never names a record); a loaded graph continues from the
 * saved counters, lifted above every id it holds. The graph copies every string it is handed.
 * Records returned by the getters are the graph's own and stay valid until that record is
 * changed or removed; the lock is released before the pointer is returned, so a host sharing a
 * graph between threads must not change or remove a record while it uses its pointer. Every
 * operation takes the graph's read-write lock itself: changes take it for writing, getters,
 * walks, analytics and the save for reading, so any number of readers run at once. Nothing
 * prints. */
#ifndef QZ_FEATURES_PROPERTY_GRAPH_H
#define QZ_FEATURES_PROPERTY_GRAPH_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_GraphDBConfig {
  size_t node_bucket_count;          /* 4096: slots of the node table; 0 takes the default */
  size_t edge_bucket_count;          /* 8192: slots of the edge table; 0 takes the default */
  int enforce_referential_integrity; /* 1: when not 0, an edge joins only two existing nodes */
} QZ_GraphDBConfig;

/* One node of a property list; a key occurs at most once, a new key goes to the head. */
typedef struct QZ_GraphProp {
  char* key;
  char* value;
  struct QZ_GraphProp* next;
} QZ_GraphProp;

/* One adjacency entry: in an out-array the neighbour is the edge's target, in an in-array its
 * source. */
typedef struct QZ_GraphEdgeRef {
  uint64_t edge_id;
  uint64_t neighbor_id;
} QZ_GraphEdgeRef;

/* An adjacency array starts with no storage, gets room for 4 entries on its first append and
 * doubles when full. Its order is the order of the appends, except that a removal moves the last
 * entry into the removed place. */
typedef struct QZ_GraphNode {
  uint64_t node_id;
  char* label;
  QZ_GraphProp* properties;
  size_t prop_count;
  QZ_GraphEdgeRef* out_edges;
  size_t out_count;
  size_t out_cap;
  QZ_GraphEdgeRef* in_edges;
  size_t in_count;
  size_t in_cap;
} QZ_GraphNode;

typedef struct QZ_GraphEdge {
  uint64_t edge_id;
  uint64_t source_id;
  uint64_t target_id;
  char* label;
  float weight;
  QZ_GraphProp* properties;
  size_t prop_count;
} QZ_GraphEdge;

typedef struct QZ_GraphDB QZ_GraphDB;

/* One path, filled by the path operations and owned by the caller, who releases its arrays with
 * graph_free_path. node_ids holds length + 1 ids from the first node to the last; edge i leads
 * from node i to node i + 1 (edge_ids is null when length is 0). */
typedef struct QZ_GraphPath {
  uint64_t* node_ids;
  uint64_t* edge_ids;
  size_t length; /* number of edges */
  float total_weight;
} QZ_GraphPath;

/* ---- Store ---------------------------------------------------------------------------------- */

/* Fills the defaults; null is ignored. */
QZ_API void graph_config_init(QZ_GraphDBConfig* config);
/* A new empty graph, or null. A null config means the defaults. */
QZ_API QZ_GraphDB* graph_create(const QZ_GraphDBConfig* config);
/* Frees the graph and every record in it; null is ignored. */
QZ_API void graph_destroy(QZ_GraphDB* g);

/* Id of the new node, or 0 (null argument, ids spent, out of memory: then no id is used).
 * Ids are never reused: the counter stops before 2^64-1, which is never handed out, and a
 * loaded graph holding that id has none left. Labels need not be unique. */
QZ_API uint64_t graph_add_node(QZ_GraphDB* g, const char* label);
/* Removes the node and every edge in its two arrays. 0, or -1 when g is null or no node has the
 * id. */
QZ_API int graph_remove_node(QZ_GraphDB* g, uint64_t node_id);
/* The stored node, or null. */
QZ_API const QZ_GraphNode* graph_get_node(const QZ_GraphDB* g, uint64_t node_id);
/* Sets or replaces a property (prop_count grows only for a new key). 0, or -1 on a null argument,
 * an unknown id or out of memory (the list then unchanged). */
QZ_API int graph_set_node_prop(QZ_GraphDB* g, uint64_t node_id, const char* key, const char* value);
/* The stored value (not a copy), or null. */
QZ_API const char* graph_get_node_prop(const QZ_GraphDB* g, uint64_t node_id, const char* key);
/* Ids of the nodes with exactly this label, in node table order, at most max_count. Number
 * written (0 when max_count is 0), or -1 on a null argument. */
QZ_API int graph_find_nodes_by_label(const QZ_GraphDB* g, const char* label, uint64_t* out_ids,
                                     size_t max_count);

/* Id of the new edge, or 0 (null argument, ids spent, out of memory, or with referential
 * integrity on a source or target that is no node: then no id is used). Edge ids run out as node
 * ids do. With integrity off an edge may name a missing node; it then has no adjacency entry at
 * that end. */
QZ_API uint64_t graph_add_edge(QZ_GraphDB* g, uint64_t source, uint64_t target, const char* label,
                               float weight);
/* 0, or -1 when g is null or no edge has the id. */
QZ_API int graph_remove_edge(QZ_GraphDB* g, uint64_t edge_id);
/* The stored edge, or null. */
QZ_API const QZ_GraphEdge* graph_get_edge(const QZ_GraphDB* g, uint64_t edge_id);
QZ_API int graph_set_edge_prop(QZ_GraphDB* g, uint64_t edge_id, const char* key, const char* value);
QZ_API const char* graph_get_edge_prop(const QZ_GraphDB* g, uint64_t edge_id, const char* key);
/* Edge ids of the first max_count entries of the node's out-array (in-array), in array order.
 * Number written, or -1 on a null argument or an unknown node. */
QZ_API int graph_get_edges_out(const QZ_GraphDB* g, uint64_t node_id, uint64_t* out_ids,
                               size_t max_count);
QZ_API int graph_get_edges_in(const QZ_GraphDB* g, uint64_t node_id, uint64_t* out_ids,
                              size_t max_count);
/* 0 for null. */
QZ_API size_t graph_node_count(const QZ_GraphDB* g);
QZ_API size_t graph_edge_count(const QZ_GraphDB* g);

/* Writes the graph as one "QZGR" file, atomically: a failed save leaves the old file. Bucket
 * counts and the integrity setting are not stored. 0 or -1. */
QZ_API int graph_save(const QZ_GraphDB* g, const char* path);
/* A new graph from a file, or null (unreadable, damaged, truncated, repeated ids). A loaded graph
 * has the default bucket counts, its property lists and chains in the reverse of the saved
 * order, its adjacency rebuilt in file order, and referential integrity on. */
QZ_API QZ_GraphDB* graph_load(const char* path);

/* ---- Walks and analytics (all under the read lock; nothing in the graph changes) --------------
 */

/* Distinct neighbour ids, out-array first, then in-array, in array order, at most max_count (a
 * self-edge lists the node itself). Number written, or -1 (null argument, unknown node, out of
 * memory). */
QZ_API int graph_get_neighbors(const QZ_GraphDB* g, uint64_t node_id, uint64_t* out_ids,
                               size_t max_count);
/* Breadth-first visit from start, expanding out- then in-arrays of nodes whose depth is below
 * max_depth. Writes the first max_count visited ids in visiting order; returns that number, or
 * -1 (null argument, unknown start, out of memory). An id that names no node (an edge kept while
 * integrity was off) is written but not expanded. */
QZ_API int graph_bfs(const QZ_GraphDB* g, uint64_t start, size_t max_depth, uint64_t* out_ids,
                     size_t max_count);
/* Depth-first pre-order visit with the same rules; a neighbour is marked when reached. Long
 * chains do not use the call stack. */
QZ_API int graph_dfs(const QZ_GraphDB* g, uint64_t start, size_t max_depth, uint64_t* out_ids,
                     size_t max_count);
/* Least-weight path from `from` to `to` over outgoing edges; a negative or NaN weight counts as
 * 0. 0 with *path filled (the caller frees it with graph_free_path), or -1: null argument,
 * unknown node, no path, out of memory. *path is zeroed first whenever it is not null. */
QZ_API int graph_shortest_path(const QZ_GraphDB* g, uint64_t from, uint64_t to, QZ_GraphPath* path);
/* Simple paths from `from` to `to` over outgoing edges, each of at most max_depth edges, in
 * depth-first order, written to paths[0..]; total_weight sums the stored weights (negative ones
 * included). Number written (at most max_paths), or -1 (null argument, unknown node, out of
 * memory). A path whose arrays could not be allocated is zeroed but counted. The caller frees
 * every path with graph_free_path. */
QZ_API int graph_all_paths(const QZ_GraphDB* g, uint64_t from, uint64_t to, size_t max_depth,
                           QZ_GraphPath* paths, size_t max_paths);
/* Frees both arrays and zeroes the record; null is ignored. */
QZ_API void graph_free_path(QZ_GraphPath* path);
/* PageRank of one node after `iterations` rounds, in single precision; every score starts at
 * 1/N and nodes without outgoing edges spread theirs over all nodes. 0 for a null graph, 0
 * iterations, an empty graph, an unknown node or out of memory. */
QZ_API float graph_pagerank(const QZ_GraphDB* g, uint64_t node_id, size_t iterations,
                            float damping);
/* out_count + in_count, in_count, out_count of the node; 0 for null or an unknown node. */
QZ_API size_t graph_degree(const QZ_GraphDB* g, uint64_t node_id);
QZ_API size_t graph_in_degree(const QZ_GraphDB* g, uint64_t node_id);
QZ_API size_t graph_out_degree(const QZ_GraphDB* g, uint64_t node_id);
/* Weakly connected components: entry i of component_ids is the component number (from 1, in the
 * order of each component's first node) of the i-th node in node table order. The number of
 * components, 0 for an empty graph, or -1 (null argument, max_count below the node count, out of
 * memory). */
QZ_API int graph_connected_components(const QZ_GraphDB* g, uint64_t* component_ids,
                                      size_t max_count);
/* Local clustering coefficient: edges among the node's distinct neighbours (each counted once
 * from each end, so a pair joined both ways or by several edges counts once per edge and the
 * value can exceed 1) over k(k-1)/2. Self-loops are left out: the node is not its own
 * neighbour and a neighbour's loop joins no two neighbours. 0 when it is not defined (fewer than
 * two neighbours), for a null graph, an unknown node or out of memory. */
QZ_API float graph_clustering_coefficient(const QZ_GraphDB* g, uint64_t node_id);

QZ_EXTERN_C_END

#endif
