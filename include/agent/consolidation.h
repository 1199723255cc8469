/* Memory consolidation: finds pairs of stored memories (agent/memory_layer.h) whose embeddings
 * are nearly the same and resolves each pair by one of four strategies (QZ_ConsolidationStrategy):
 *   MERGE    both become one new memory ("<first content>. <second content>") and are deleted;
 *   UPDATE   the older memory takes over the newer one's attributes, then the newer is deleted;
 *   LINK     the second id is appended to the first memory's related ids;
 *   ARCHIVE  checks that the second memory exists with metadata and changes nothing (archiving
 *            has no stored form yet, so the pair stays as it is).
 *
 * Pairs are found on the index types that keep their rows in the database's row store (KD-tree,
 * HNSW, flat, LSH); other types give none. Each row's vector and id are copied under the
 * database's read lock and searched afterwards, so the walk holds nothing of the row store
 * between database calls; a host that changes the database meanwhile may see pairs of its older
 * or newer state. Nothing is printed. */
#ifndef QZ_AGENT_CONSOLIDATION_H
#define QZ_AGENT_CONSOLIDATION_H

#include <stddef.h>

#include "../agent/memory_layer.h"
#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Two similar memories; both ids owned by the record (release with memory_pair_free). */
typedef struct QZ_MemoryPair {
  char* memory_id_1;
  char* memory_id_2;
  float similarity; /* 1 - cosine distance */
} QZ_MemoryPair;

/* Releases the pair's two ids and clears it (not the record); null is ignored. */
QZ_API void memory_pair_free(QZ_MemoryPair* pair);
/* memory_pair_free on each of the `count` pairs; the array stays the caller's. */
QZ_API void memory_pairs_free(QZ_MemoryPair* pairs, size_t count);

/* Finds up to 1000 pairs at or above `threshold` (0 or less: the layer's
 * consolidation_threshold) and resolves each in order with `strategy` (negative: the layer's
 * default_strategy). The number of pairs resolved; pairs naming a memory an earlier pair removed
 * fail and are not counted. -1 for a null layer or when pair finding fails. */
QZ_API int memory_consolidate(QZ_MemoryLayer* layer, double threshold, int strategy);

/* Walks the stored memories in row order; for each, its 10 nearest memories under the cosine
 * distance whose similarity (1 - distance) is at least `threshold` make pairs (row's id first),
 * each unordered couple once, until max_pairs are held. The pairs go into `pairs` (at least
 * max_pairs records; the caller releases them with memory_pairs_free) and their number into
 * *actual_count. 0 (also with no pairs: a database of at most one vector or without a row
 * store); -1 for a null argument, a failed search or out of memory (then nothing is held and
 * *actual_count is 0). */
QZ_API int memory_find_similar(QZ_MemoryLayer* layer, double threshold, QZ_MemoryPair* pairs,
                               size_t max_pairs, size_t* actual_count);

/* Resolves one pair: MERGE gives the merged memory's id, UPDATE, LINK and ARCHIVE a copy of
 * memory_id_1; a malloc'd string the caller frees. Null for a null argument, a strategy outside
 * QZ_ConsolidationStrategy or when the strategy fails. */
QZ_API char* memory_consolidate_pair(QZ_MemoryLayer* layer, const char* memory_id_1,
                                     const char* memory_id_2, QZ_ConsolidationStrategy strategy);

/* Adds a memory standing for both: content "<first>. <second>" (one alone when the other has
 * none), the first memory's type (a fact when it has no metadata), the mean importance when both
 * have metadata (else 0.5), created now, consolidated 1, and as embedding the mean of the two
 * stored embeddings scaled to unit length (a zero mean stays zero; when one embedding cannot be
 * read the other is used). Then deletes both sources; a delete that fails leaves that source
 * beside the merged memory and the merge still counts. The new id (malloc'd, caller frees), or
 * null for a null argument, a memory not found, neither embedding readable or a failed add,
 * with both sources kept. */
QZ_API char* memory_merge(QZ_MemoryLayer* layer, const char* memory_id_1, const char* memory_id_2);

/* Writes the newer memory's attributes, created now, over the existing one's (which keeps its
 * content and id), then deletes the newer memory. 0 (also when that delete fails: the existing
 * memory has taken over either way); -1 for a null argument, the same id twice, a memory not
 * found or without metadata, or when the write fails, and then both memories stay as they were. */
QZ_API int memory_update_from_new(QZ_MemoryLayer* layer, const char* existing_memory_id,
                                  const char* new_memory_id);

/* Appends memory_id_2 to memory_id_1's related ids (a second call appends it again). 0, or -1
 * for a null argument, a memory not found, a first memory without metadata or a failed write. */
QZ_API int memory_link(QZ_MemoryLayer* layer, const char* memory_id_1, const char* memory_id_2);

/* Changes nothing: 0 when the memory exists with metadata, -1 otherwise (or for a null
 * argument). */
QZ_API int memory_archive(QZ_MemoryLayer* layer, const char* memory_id);

QZ_EXTERN_C_END

#endif
