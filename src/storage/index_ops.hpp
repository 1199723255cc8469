// The operation set through which the database drives every index type. Each index module
// supplies one IndexOps table (its adapter, declared at the end here) and one line in
// index_registry.cpp, which is also what knows the types and their count; the database's
// operations only ever call through the table and test its flags, and the modules above ask
// the database's face (database_face.hpp) about a handle's index, never its table (migration
// reads only a type's standalone build here). So adding an index type touches no database
// operation and no other module; only the type's own entry points of the C interface (an open
// with its configuration, its training call) name it.
//
// An index handle is the adapter's own object (`void*`). Adapters of types with a row store keep
// the store they were created over (the database owns it) and address rows by number. Nothing here
// locks: the database calls changes under its write lock and searches under its read lock, so
// searches must keep their scratch to the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/types.h"
#include "index/row_filter.hpp"
#include "schema/vector.h"
#include "storage/soa_storage.h"

namespace qz::db {

// Per-call search settings. Overrides of 0 keep the index's own setting; they never change any
// shared field of the index.
struct SearchParams {
  size_t k = 0;
  QZ_DistanceType distance = QZ_DISTANCE_EUCLIDEAN;
  // Which entries may be hits (null: every live entry). Types with kFilterInSearch apply it
  // inside their search and return min(k, passing entries they reach); the database refuses a
  // filtered k-nearest search of the others.
  const index_detail::RowFilter* filter = nullptr;
  size_t ef_search = 0;   // HNSW breadth
  size_t nprobe = 0;      // IVF probes
  size_t rerank_top = 0;  // IVF-PQ re-rank depth
  // The database asks for an exhaustive search (forced, or few vectors); only indexes with
  // kExactSwitch look at it.
  bool exact = false;
  size_t db_count = 0;  // the database's count, bound of the exhaustive walk
};

struct RangeParams {
  float radius = 0.0f;
  size_t max_results = 0;
  QZ_DistanceType distance = QZ_DISTANCE_EUCLIDEAN;
  const index_detail::RowFilter* filter = nullptr;  // as in SearchParams, under kFilterInRange
};

// The filtered k-nearest search of the IVF types: `search(nprobe)` is the index's search over
// `nprobe` lists with the filter inside. The first search probes the plain count widened by the
// share that passes; while it finds fewer than min(k, passing entries) hits and lists remain
// unprobed, the probe count doubles and the search runs again (all lists at once when the filter
// asks for an exact scan of the passing entries). Unfiltered: one search with the caller's
// override.
template <class Search>
int widen_probes(const SearchParams& p, QZ_SearchResult* results, size_t probes, size_t lists,
                 Search&& search) {
  if (!p.filter || !p.filter->active()) return search(p.nprobe);
  const index_detail::RowFilter& f = *p.filter;
  // The k nearest passing entries lie as far out as the k / s nearest of all (s: the share that
  // passes), so the probes start at the plain count times about sqrt(1 / s).
  size_t np = probes;
  if (f.matches != 0 && f.matches != SIZE_MAX && p.db_count > f.matches) {
    size_t scale = 1;
    while (scale * scale * f.matches < p.db_count) ++scale;
    np = probes > lists / scale ? lists : probes * scale;
  }
  if (f.scan_matches) np = lists;
  for (;;) {
    const int n = search(np);
    if (n < 0 || static_cast<size_t>(n) >= f.due(p.k) || np >= lists) return n;
    qz_search_results_free(results, static_cast<size_t>(n));
    np = np > lists / 2 ? lists : np * 2;
    if (np == 0) np = lists;
  }
}

// Arguments of a section load (the database file); `store` is the database's fresh empty row
// store for types with kUsesRowStore whose section loads into it (KD-tree).
struct LoadArgs {
  size_t dimension = 0;
  uint32_t version = 0;
  uint64_t header_count = 0;
  QZ_SoAStorage* store = nullptr;
  // The opener's configuration record of the type (null: none), for the settings a section may
  // lack room for; whatever the section holds wins.
  const void* config = nullptr;
};

enum : unsigned {
  kUsesRowStore = 1u << 0,     // rows live in the database's row store, hit ids are row numbers
  kNeedsTraining = 1u << 1,    // inserts are refused until is_trained
  kMarksRowDeleted = 1u << 2,  // del() sets the row's deleted flag itself
  kFilterInSearch = 1u << 3,   // search() applies the filter (else a filtered search is refused)
  kFilterInRange = 1u << 4,    // range_search() applies it (else the database does)
  kExactSwitch = 1u << 5,      // search() honours SearchParams::exact
  kSparse = 1u << 6,           // a sparse index: dense inserts and searches are refused
  kCountFromHeader = 1u << 7,  // after a load the database's count is the file header's
  // A hit's vector copy lists the entry's metadata pairs last first: the index sets them one by
  // one on an empty list, each new key at its head (a key held twice, which only a loaded file
  // can give, is there once). The other types copy the list as it stands.
  kHitPairsLastFirst = 1u << 8,
};

// A standalone index of one type built from an array, outside any database (index migration):
// the handle is the type's public one, over a store of its own. `label` names the type in
// messages; null marks the row store, the standalone form of a KD-tree database.
struct StandaloneOps {
  const char* label = nullptr;
  void* (*create)(size_t dimension, const void* config, size_t total);
  int (*train)(void* index, const float* data, size_t count) = nullptr;  // null: needs none
  int (*insert)(void* index, QZ_Vector* vector) = nullptr;  // null: rows are stored directly
  void (*destroy)(void* index);
};

// An adapter's table names its type's operations with designated initialisers; an operation it
// lacks is simply not named (the optional members below default to null, the factors to 0).
struct IndexOps {
  QZ_IndexType type;
  const char* name;
  unsigned flags = 0;
  // Memory-estimate factors per counted vector: the estimate's and the detailed statistics'; a
  // type with entry_bytes is counted by it instead.
  size_t estimate_bytes_per_vector = 0;
  size_t stats_bytes_per_vector = 0;

  // A new empty index; `config` is the type's configuration record or null for its defaults;
  // `store` is the database's row store (null for types without kUsesRowStore). Null on failure.
  void* (*create)(size_t dimension, const void* config, QZ_SoAStorage* store);
  void (*destroy)(void* index);

  // Training (null for types that need none): 0 or -1; is_trained 1 or 0.
  int (*train)(void* index, const float* data, size_t count) = nullptr;
  int (*is_trained)(const void* index) = nullptr;

  // Takes `vector` over on 0 (its data and metadata list), stating the number it was given in
  // *id; on -1 the vector stays the caller's (its metadata list may have been moved into a row
  // that the adapter then marked deleted: the list pointer is nulled in that case).
  int (*insert)(void* index, QZ_Vector* vector, size_t* id);
  // Optional, both or neither: a single insert in two halves, so that its costly part runs
  // beside searches. prepare_insert works out how insert would take a vector of the floats
  // `data` (as stored) and keeps that plan in the index; it changes nothing a search reads (it
  // may build state only writers use). The database calls it under the read lock with the
  // writer gate held, so searches run beside it and no change comes between it and the insert,
  // then calls insert under the write lock as always: an insert of those floats commits the
  // plan (the rest of the insert's work), any other plans afresh. 0, or -1 with errno set
  // (ENOMEM, or a refusal insert would answer too) and no plan kept. abandon_insert forgets a
  // plan no insert took (nothing when there is none).
  int (*prepare_insert)(void* index, const float* data, size_t dimension) = nullptr;
  void (*abandon_insert)(void* index) = nullptr;
  // Optional, both or neither: the same for update (row `id` to the floats `data`), whose plan
  // the next update of that row to those floats commits.
  int (*prepare_update)(void* index, size_t id, const float* data, size_t dimension) = nullptr;
  void (*abandon_update)(void* index) = nullptr;
  // Optional: 1 when the insert that takes the plan held by prepare_insert keeps every search
  // beside it whole (each sees the index before it or after it), so the database lets its
  // searches run through that commit; else 0. Asked with the gate and the hold beside searches
  // (RwLock::lock_beside_searches) taken, before the insert: the index may make room for the
  // insert there in ways searches do not see. An index that has it keeps its searches whole
  // through such a commit always, and the database's unfiltered k-nearest searches of it then
  // hold the lock as searchers (RwLock::lock_search).
  int (*commits_beside_searches)(void* index) = nullptr;
  // Optional raw batch path (no metadata, no log): reserve room, then insert floats.
  int (*reserve)(void* index, size_t count) = nullptr;
  int (*insert_raw)(void* index, const float* data, size_t dimension) = nullptr;
  // Optional: takes a row from the caller's floats and `list` (may be null; taken over on 0) as
  // insert takes a vector holding them, stating its number in *id; a batch then makes no vector
  // per row.
  int (*append)(void* index, const float* data, size_t dimension, QZ_Metadata* list,
                size_t* id) = nullptr;
  // Optional: takes `count` rows stored back to back (no metadata) as `count` insert calls in
  // row order would, stopping at the first such call that would refuse; *taken is the number of
  // rows taken (those before the refusal), the answer 0 when it is `count`.
  int (*insert_rows)(void* index, const float* rows, size_t count, size_t dimension,
                     size_t* taken) = nullptr;

  // k nearest into `results` (k slots), ascending distance; number of hits or -1.
  int (*search)(const void* index, const QZ_Vector* query, QZ_SearchResult* results,
                const SearchParams& params);
  // Optional: the k nearest of each of nq queries without a filter (query q at queries + q *
  // dimension, its k slots at results + q * k), each exactly as search() answers it alone (hits,
  // scores bit for bit, ties, copies), for the exhaustive searches, which score a block of rows
  // against many queries at once. 0 when answered; 1 when the index has no batch form under these
  // settings (nothing written: the caller asks search() query by query); -1 with no slot written
  // when its scratch cannot be had (errno set).
  int (*search_batch)(const void* index, const float* queries, size_t nq, QZ_SearchResult* results,
                      const SearchParams& params) = nullptr;
  // Within a radius, at most max_results, in the index's own order; number of hits or -1.
  int (*range_search)(const void* index, const QZ_Vector* query, QZ_SearchResult* results,
                      const RangeParams& params);

  int (*del)(void* index, size_t id);
  // Null: the database refuses updates (a sparse document is never updated).
  int (*update)(void* index, size_t id, const float* data, size_t dimension) = nullptr;
  size_t (*count)(const void* index);
  // Optional: the bytes the index holds for its entries besides the row store (the floats and
  // codes of the types that keep their own copies, ids, flags, locators, buckets), from counts
  // it keeps, so that it costs little: the memory estimate asks on every insert under a limit.
  size_t (*entry_bytes)(const void* index) = nullptr;

  // Section of the database file at the stream position. load makes a new index in *out.
  int (*save)(const void* index, FILE* out, uint32_t version);
  int (*load)(void** out, FILE* in, const LoadArgs& args);
  // After a load: the row store the loaded index made for itself, handed over to the database
  // (which then owns it); null when the index uses the database's store. Optional.
  QZ_SoAStorage* (*take_store)(void* index) = nullptr;

  // Compaction: a new index with `old`'s configuration over every row of `store` (rows renumbered
  // 0..n-1, none deleted). `old` stays intact, so a failure leaves the database as it was; it is
  // only read, under the read lock, while searches read it too. Null for types that compaction
  // does not rebuild.
  void* (*rebuild)(const void* old, QZ_SoAStorage* store) = nullptr;

  // Sparse databases only (null otherwise): takes the sparse vector over on 0.
  int (*insert_sparse)(void* index, QZ_SparseVector* vector) = nullptr;
  int (*search_sparse)(const void* index, const QZ_SparseVector* query, size_t k,
                       QZ_SearchResult* results, QZ_DistanceType distance) = nullptr;

  // ---- Database file and compaction (optional) --------------------------------------------------
  // How the database drives the ops above: db_save writes save(index, file, 4) after the header;
  // an open calls load() with LoadArgs, then take_store() (when set) to adopt the loaded rows,
  // then count() unless kCountFromHeader; compaction (types with kUsesRowStore and a rebuild op
  // only; others are never renumbered) copies the live rows into a new store, calls rebuild(),
  // and swaps store, index and metadata index in only when everything was built.

  // The numbers a reload of the saved section gives the entries: (*rows)[k] is the current
  // number of the entry a reload numbers k, and *next_id the number the next insert gets now.
  // Null when a reload keeps every number (sections that keep deleted entries in place). Called
  // under the read lock after each write of the database's own file, so that log records written
  // afterwards name entries as the reopened database will (a KD-tree reloads in pre-order).
  int (*load_order)(const void* index, std::vector<size_t>* rows, size_t* next_id) = nullptr;

  // Types without kUsesRowStore: calls fn with the number and borrowed metadata list of each live
  // entry, so the database can rebuild its metadata index after a load. Null: a loaded database
  // of the type starts with an empty metadata index.
  void (*for_each_metadata)(const void* index,
                            void (*fn)(void* ctx, size_t id, const QZ_Metadata* list),
                            void* ctx) = nullptr;

  // Types without kUsesRowStore: a caller-owned copy of the live entry `id` (its floats and
  // metadata), so a row found through the metadata index can be read; null when the entry is
  // absent or deleted, or the copy cannot be made. Null op: such rows cannot be read.
  QZ_Vector* (*copy_entry)(const void* index, size_t id) = nullptr;

  // Null: the type cannot be built standalone (migration refuses it).
  const StandaloneOps* standalone = nullptr;
};

// The index types are the registry's (index_registry.cpp): QZ_IndexType's values are 0 to
// index_type_count() - 1, whether or not each one's module is part of this build.
uint32_t index_type_count() noexcept;

// True when a raw value (a caller's, or one read from a file) is one of QZ_IndexType's values.
bool index_type_known(uint32_t type) noexcept;

// The table for a type, or null when the type's module is not part of this build or the value
// is no QZ_IndexType.
const IndexOps* index_ops_for(uint32_t type) noexcept;

// Tables supplied by the index adapters (one per module). The adapters name their operations
// alike (create, insert, search, ...), so each keeps them in a namespace of its own (flat_ops,
// hnsw_ops, ...): a unity build compiles several adapters as one translation unit.
extern const IndexOps kKdTreeOps;
extern const IndexOps kFlatOps;
extern const IndexOps kIVFPQOps;
extern const IndexOps kIvfFlatOps;
extern const IndexOps kIvfSq8Ops;
extern const IndexOps kHnswOps;
extern const IndexOps kPQOps;
extern const IndexOps kLSHOps;
extern const IndexOps kSparseOps;
extern const IndexOps kIvfTurboQuantOps;

}  // namespace qz::db
