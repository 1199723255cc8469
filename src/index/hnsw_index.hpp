// The HNSW graph behind the qz_hnsw_* handle.
//
// Layout: every node's layer-0 list (an int32 count, then 2M int32 slots) sits at a fixed stride
// in one buffer. The floats are only in the row store (one copy); a walk finds node n's row at
// row n while every node sits on the row of its own number (the database's case), and through
// the node's row number otherwise. Upper layers (a node of level
// L has L blocks of 1 + M ints) live in a flat array addressed by a per-node offset. Nodes never
// move; numbers run 0..count-1 in insertion order.
//
// Every list slot has a reverse entry: per node and layer, the nodes whose list there may name it
// (one entry per slot; an entry whose list no longer names the node is tolerated and checked at
// use). A repair so finds the lists that name a deleted node without looking at any other
// node's lists.
//
// A delete only flags the node and queues it. The lists that name it are repaired later, oldest
// delete first, in bounded slices: each insert and update repairs about one deleted node's worth
// of lists, and a delete that finds more unrepaired deletes than the threshold repairs whole
// nodes until it is back at it. Until then walks pass through the node (measure and expand it)
// but never hold it as a hit; a save writes the lists as their repair would leave them.
// A loaded graph gets its layer-0 entries (by far the most) only when a change first needs them:
// searches never read them, and a reopened index that is only searched never holds them.
//
// Searches only read the index; their scratch (visited marks, heaps, buffers) is thread-local,
// so searches may run in parallel while writers are kept out by the owner. An insert's plan
// (prepare_insert, plan_next_insert) reads the graph as a search does and writes only what no
// search reads, so the owner may make it beside searches, with the other writers kept out.
//
// The commit of a planned insert may run beside searches too (commits_beside_searches), and each
// search still walks one whole graph, the one before the commit or the one after it. A search
// takes a view when it starts (the node count and entry point then) and walks the lists as they
// stood for it. The commit writes the new node's own lists (no list names the node yet) and
// copies of the lists that take a link back to it, then marks those lists in their count word.
// A search that meets a mark reads the copy when its view holds the new node, and the list in
// place otherwise. Once every search that may hold the older view is done, the commit writes
// the copies into place and clears the marks. A list is changed in place only while no search
// reads it. Every other change still needs the owner to keep searches out.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "core/grow_table.hpp"
#include "index/hnsw.h"
#include "index/row_filter.hpp"
#include "math/kernels.hpp"
#include "storage/soa_storage.h"

namespace qz {
class Team;
}  // namespace qz

namespace qz::hnsw {

inline constexpr size_t kMaxM = 1024;        // bounds the per-node blocks a config or file asks for
inline constexpr size_t kMaxLevelHeld = 64;  // no level draw reaches it (u >= 1e-18, M >= 2)
inline constexpr size_t kMaxNodes = INT32_MAX;  // slots hold int32 node numbers
inline constexpr size_t kNoEntry = SIZE_MAX;
inline constexpr uint32_t kNoStart = UINT32_MAX;

// The normalised settings.
struct Settings {
  size_t M = 16;
  size_t ef_construction = 200;
  size_t max_level = 16;
  int use_binary_quant = 0;
  size_t quant_rerank = 0;
  int use_acorn = 0;
  size_t acorn_hops = 1;
  QZ_DistanceType metric = QZ_DISTANCE_EUCLIDEAN;
};

// The settings a configuration gives (null: the defaults); zero fields take their defaults.
Settings settings_of(const QZ_HNSWConfig* c) noexcept;

// One candidate of a walk: a score and a node number.
struct Cand {
  float d;
  uint32_t id;
};

struct Scratch;

// A single insert worked out ahead of taking the node in (Index::prepare_insert) and applied
// later (Index::commit_insert), so the walks run while searches do: the level drawn and the seed
// after the draw, the entry point the walks started from, and per layer from `top` down to 0 the
// neighbours the new node chooses there. Valid for the graph version it was made against.
struct InsertPlan {
  uint64_t version = 0;
  size_t level = 0;
  uint32_t seed_after = 0;
  size_t entry = kNoEntry;     // kNoEntry: the graph was empty and the node becomes the entry
  size_t top = 0;              // the highest layer linked: min(level, the entry's level)
  std::vector<uint32_t> ids;   // the chosen neighbours, layer `top` first
  std::vector<uint32_t> ends;  // per layer from `top` down: the end of its run in ids
};

// Per-node lists of node numbers in one arena (the layer-0 reverse entries): a node's entries
// sit in a block of one of a few sizes (4, 6, 8, 12, 16, 24, ... slots), moved to the next size
// when full; freed blocks are kept per size for reuse. Nine bytes per node besides its block,
// against a vector's 24 plus its allocation's own header and rounding.
class RevEntries {
 public:
  // Room for `nodes` nodes in the per-node tables (throws std::bad_alloc).
  void reserve_nodes(size_t nodes);
  // A node without entries; room must have been reserved.
  void add_node() noexcept;
  // Appends v to node's entries; throws std::bad_alloc, and then nothing changed.
  void push(uint32_t node, uint32_t v);
  // Drops one entry equal to v (the last entry takes its place); false when there is none.
  bool remove(uint32_t node, uint32_t v) noexcept;
  // Moves node's entries to `out` (replacing its contents) and leaves the node without any.
  void take(uint32_t node, std::vector<uint32_t>& out);
  // Node's entries, in place (valid until the next change).
  const uint32_t* entries(uint32_t node, size_t* n) const noexcept;
  // The nodes add_node has room for.
  size_t room() const noexcept {
    return std::min({at_.capacity(), len_.capacity(), cls_.capacity()});
  }
  // For a graph being loaded, whose nodes have no entries yet: gives each node the block of the
  // smallest size holding counts[node] entries, one after the other in an arena sized once, then
  // for_each(put) calls put(node, v) for every entry in order, exactly counts[node] times per
  // node, as push would take them. Throws std::bad_alloc (before any entry is placed).
  template <class ForEach>
  void fill_loaded(const std::vector<uint32_t>& counts, ForEach&& for_each);
  size_t bytes() const noexcept;
  void swap(RevEntries& o) noexcept;

 private:
  static constexpr uint8_t kNoBlock = 0xFF;
  // Slots of a block of class c: 4, 6, 8, 12, 16, ...; blocks start at even slots.
  static size_t slots_of(uint8_t c) noexcept { return (c % 2 ? size_t{6} : size_t{4}) << (c / 2); }
  // A block of class c: its first slot / 2. Throws std::bad_alloc.
  uint32_t take_block(uint8_t c);
  void give_block(uint8_t c, uint32_t at) noexcept;

  qz::GrowTable arena_;  // used_ uint32 slots
  size_t used_ = 0;
  qz::GrowArray<uint32_t> at_;               // per node: first slot / 2 of its block
  qz::GrowArray<uint32_t> len_;              // per node: entries
  qz::GrowArray<uint8_t> cls_;               // per node: block class, or kNoBlock
  std::vector<std::vector<uint32_t>> free_;  // per class: blocks given back
};

class Index {
 public:
  // Throws std::bad_alloc; the caller checks dimension and M first.
  Index(size_t dimension, const QZ_HNSWConfig* config, QZ_SoAStorage* storage);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  static bool config_ok(size_t dimension, const QZ_HNSWConfig* config) noexcept;

  // ---- writers (exclusive use) ----
  int insert_vector(QZ_Vector* v);
  int insert_raw(const float* data, size_t dimension);
  // Links a row already in the row store as the next node (rebuilds over existing rows).
  int link_existing_row(size_t row);
  // Takes `count` rows of dimension() floats stored back to back as nodes, in row order, as
  // insert_raw calls would, over up to call_threads() threads (joined before it returns); a
  // batch of fewer rows than a few blocks stays on the calling thread. The graph may differ
  // from the one single inserts build, but not with the thread count: with the same level
  // seed every thread count gives the same graph. *taken: the rows linked (those before the
  // first failure); rows after them that the store already holds are left flagged deleted, as
  // a failed single insert leaves its row. 0 when every row was taken, else -1.
  int insert_rows(const float* rows, size_t count, size_t* taken);
  // The two halves of insert_vector: prepare_insert only reads the graph (so searches may run
  // beside it, while the owner keeps every other writer out) and works out in `plan` the
  // neighbours the node for `data` would get; commit_insert then takes `v` (whose floats must be
  // those data) as insert_vector would, linking the node as planned. Plan and commit give the
  // graph insert_vector gives. A plan made before any other change of the graph (version())
  // is redone by commit_insert as a whole insert. prepare_insert: 0, or -1 (wrong arguments, the
  // node limit, or out of memory with errno ENOMEM), the graph untouched either way.
  int prepare_insert(const float* data, size_t dimension, InsertPlan& plan) const noexcept;
  int commit_insert(const InsertPlan& plan, QZ_Vector* v);
  // The same held in the index, for an owner whose inserts all go through insert_vector: the
  // plan for the next insert, which the next insert_vector takes when it inserts those floats
  // (bit for bit) into the graph the plan was made against, and otherwise plans afresh.
  // Besides the plan it builds only state no search reads (the reverse entries a load leaves,
  // and the pages the next node will be written to made resident), so the owner may call it
  // beside searches while it keeps every other writer out. 0, or -1 as prepare_insert.
  int plan_next_insert(const float* data, size_t dimension) noexcept;
  // Forgets a plan no insert took; nothing when there is none.
  void drop_planned_insert() noexcept { planned_ = false; }
  bool has_planned_insert() const noexcept { return planned_; }
  // As plan_next_insert, for the next update: update(node, data) of those floats takes the
  // plan (the walks that choose the node's lists again), and otherwise relinks afresh.
  int plan_next_update(size_t node, const float* data, size_t dimension) noexcept;
  void drop_planned_update() noexcept { update_planned_ = false; }
  // Raised by every change of the graph; a plan holds the version it was made against.
  uint64_t version() const noexcept { return version_; }
  // True when the next insert_vector commits its held plan beside searches: the owner may then
  // let searches run through it (the other writers and readers still kept out, as they must be
  // while this is asked, with no change since the plan). It first gives the tables the room the
  // insert needs where none of them moves. Only inserts that neither move a table searches
  // read, nor repair lists, nor keep per-node state a search reads without a view (quantized
  // codes, row numbers) qualify.
  bool commits_beside_searches() noexcept {
    if (!planned_ || !beside_allowed(next_)) return false;
    grow_beside(next_);
    return commit_fits_beside(next_);
  }
  int reserve(size_t n);
  int remove(size_t node);
  int update(size_t node, const float* data, size_t dimension);
  // Builds the reverse entries a loaded index leaves for its first change, now (the
  // cost at a time of the caller's choosing); nothing when they are held. -1 out of memory.
  int build_reverse_entries() noexcept;
  // Repairs the lists that name deleted nodes, oldest delete first, until about `lists` lists
  // are chosen again (a row linked again counts as M) or none is left; SIZE_MAX repairs all.
  // Out of memory stops it early: the rest waits for the next slice.
  void repair_deleted(size_t lists) noexcept;
  // Deleted nodes whose repair has not finished (the one under repair included).
  size_t unrepaired() const noexcept {
    return unrepaired_.size() - unrepaired_head_ + (repair_.node != kNoStart ? 1 : 0);
  }
  // Above this many unrepaired deletes a delete repairs whole nodes until it is back at it.
  // Default: max(64, nodes / 8); SIZE_MAX restores it.
  size_t repair_threshold() const noexcept;
  void set_repair_threshold(size_t n) noexcept { threshold_ = n; }

  // ---- readers (any number together) ----
  // What a search sees: the node count and entry point when it started. A search holds a
  // Reading for its whole length, so a commit beside it knows when it is done.
  class Reading {
   public:
    explicit Reading(const Index& ix) noexcept;
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    size_t count = 0;
    size_t entry = kNoEntry;

   private:
    const Index& ix_;
    uint64_t epoch_;
  };
  // ef 0 means the configured efSearch. A key/value pair passes a node when the first pair of
  // its row with the key has the value.
  int search(const QZ_Vector* q, size_t k, QZ_SearchResult* results, QZ_DistanceType metric,
             const char* key, const char* value, size_t ef) const;
  int range_search(const QZ_Vector* q, float radius, QZ_SearchResult* results, size_t max_results,
                   QZ_DistanceType metric, const char* key, const char* value, size_t ef) const;
  // The same with any filter shape, tested on the node's row number and row metadata. A filtered
  // search walks the graph exploring every live neighbour as the unfiltered walk would, but only
  // nodes that pass enter the result set (of at least k, widened by ACORN when few pass); when
  // the filter asks for it (scan_matches), or the walk ends with fewer than min(k, passing rows),
  // the passing rows are scored exactly instead.
  int search(const QZ_Vector* q, size_t k, QZ_SearchResult* results, QZ_DistanceType metric,
             const index_detail::RowFilter& filter, size_t ef) const;
  int range_search(const QZ_Vector* q, float radius, QZ_SearchResult* results, size_t max_results,
                   QZ_DistanceType metric, const index_detail::RowFilter& filter, size_t ef) const;
  size_t count() const noexcept { return count_; }
  size_t dimension() const noexcept { return dim_; }
  size_t entry_point() const noexcept { return entry_; }
  bool is_deleted(size_t node) const noexcept { return node >= count_ || deleted_[node]; }
  // Values of a node's deleted flag: deleted with every list that named it repaired (walks skip
  // it), and deleted with lists still naming it (walks pass through it).
  static constexpr uint8_t kRepaired = 1;
  static constexpr uint8_t kUnrepaired = 2;
  size_t level(size_t node) const noexcept { return level_[node]; }
  size_t row_of(size_t node) const noexcept { return rows_follow_nodes_ ? node : row_[node]; }
  // The filled part of node's list on layer l (l <= level(node)).
  const int32_t* links(size_t node, size_t l, size_t* n) const noexcept;
  bool has_code(size_t node) const noexcept { return !codes_.empty() && has_code_[node]; }

  // The settings as a record, for recreating the index over other rows (compaction).
  QZ_HNSWConfig config() const noexcept;
  size_t ef_search() const noexcept { return ef_search_.load(std::memory_order_relaxed); }
  void set_ef_search(size_t ef) noexcept {
    ef_search_.store(ef ? ef : 50, std::memory_order_relaxed);
  }
  const Settings& settings() const noexcept { return s_; }
  // Fixes the level draws of the nodes still to come (benchmarks comparing several builds; an
  // index otherwise seeds them from its own address).
  void set_level_seed(uint32_t seed) noexcept { seed_ = seed; }

  QZ_SoAStorage* storage() const noexcept { return store_; }
  bool owns_storage() const noexcept { return owned_; }
  // Hands the row store to the caller (a database adopting a loaded index's rows).
  QZ_SoAStorage* disown_storage() noexcept {
    owned_ = false;
    return store_;
  }

  // Bytes held by the graph (not the row store), for memory estimates.
  size_t graph_bytes() const noexcept;

  int save(FILE* f, uint32_t version) const;
  // `unsaved` (null: the defaults) gives the settings the header has no field for when the
  // section has no node to carry them (a valid configuration; only those settings are taken).
  static Index* load(FILE* f, size_t dimension, uint32_t version,
                     const QZ_HNSWConfig* unsaved = nullptr);

 private:
  friend struct Walker;

  size_t blockU() const noexcept { return 1 + s_.M; }
  int32_t* list0(size_t node) noexcept {
    return reinterpret_cast<int32_t*>(links0_.data() + node * stride0_);
  }
  const int32_t* list0(size_t node) const noexcept {
    return reinterpret_cast<const int32_t*>(links0_.data() + node * stride0_);
  }
  int32_t* list(size_t node, size_t l) noexcept {
    return l == 0 ? list0(node) : &upper_[upper_off_[node] + (l - 1) * blockU()];
  }
  const int32_t* list(size_t node, size_t l) const noexcept {
    return l == 0 ? list0(node) : &upper_[upper_off_[node] + (l - 1) * blockU()];
  }
  size_t slots(size_t l) const noexcept { return l == 0 ? 2 * s_.M : s_.M; }
  // A list's count word with this bit: a commit beside searches holds a new copy of the list.
  static constexpr int32_t kShadowed = int32_t{1} << 30;
  // Node's list on layer l as a search whose view holds `view` nodes walks it: its slots, and
  // its count in *cnt. Every walk reads lists through it.
  const int32_t* seen(uint32_t node, size_t l, size_t view, size_t* cnt) const noexcept {
    const int32_t* lst = list(node, l);
    const int32_t w =
        std::atomic_ref<int32_t>(*const_cast<int32_t*>(lst)).load(std::memory_order_acquire);
    if (__builtin_expect((w & kShadowed) != 0, 0)) return shadowed(node, l, w, view, cnt);
    *cnt = static_cast<size_t>(w);
    return lst + 1;
  }
  // seen() for a marked list (hnsw_beside.cpp).
  const int32_t* shadowed(uint32_t node, size_t l, int32_t w, size_t view,
                          size_t* cnt) const noexcept;
  // Whether plan p's commit can run beside searches (commits_beside_searches): beside_allowed,
  // and every table has the room (a growth might move it).
  bool commit_fits_beside(const InsertPlan& p) const noexcept;
  // What besides room a commit beside searches needs.
  bool beside_allowed(const InsertPlan& p) const noexcept;
  // The count and entry point for the searches that start from now on.
  void publish() noexcept;
  // Publishes when it goes: held by every change of the count or the entry point.
  struct Publishes {
    Index& ix;
    ~Publishes() { ix.publish(); }
  };
  // Waits until no search that registered in epoch parity `parity` is left.
  void wait_for_readers(uint64_t parity) const noexcept;
  // Room for a commit beside searches to copy `lists` lists, made with its plan: waits for the
  // searches that may still read the last commit's copies first. Throws std::bad_alloc.
  void room_beside(size_t lists);
  // A copy of node's list on layer l, for a commit beside searches to change.
  int32_t* shadow_of(uint32_t node, size_t l) noexcept;
  // link_planned beside searches: the back links go to copies, which are marked, published
  // with the new node, and written into place once the older searches are done.
  void link_beside(uint32_t n, const InsertPlan& p);
  // Every cache line of node's layer-0 list.
  void prefetch_list0(size_t node) const noexcept {
    const char* p = links0_.data() + node * stride0_;
    for (size_t o = 0; o < stride0_; o += 64) __builtin_prefetch(p + o);
    __builtin_prefetch(p + stride0_ - 1);
  }
  // Flags a live node deleted (`how`: kRepaired when no list names it).
  void set_deleted(size_t node, uint8_t how = kRepaired) noexcept {
    if (!deleted_[node]) ++n_deleted_;
    deleted_[node] = how;
  }
  // The node's floats: its row in the store.
  const float* row_data(size_t node) const noexcept { return store_->data + row_of(node) * dim_; }

  size_t draw_level() noexcept;
  // The level a draw of `r` from the level seed gives.
  size_t level_of_draw(int r) const noexcept;
  // Grows the node tables so that `total` nodes fit without further allocation.
  void ensure_room(size_t total);
  // The node room ensure_room(total) gives the tables: the room doubled until `total` fits.
  size_t room_for(size_t total) const noexcept;
  // ensure_room for the next insert (and the row store's room for its row) where no table moves,
  // so its commit can still run beside searches; a table that would move is left as it was.
  void grow_beside(const InsertPlan& p) noexcept;
  // Adds node `count_` for `row` at `level`; room must have been ensured (no throw).
  void commit_node(size_t row, size_t level, bool has_upper) noexcept;
  // Gives node n (about to be committed) its upper-layer lists; false when memory runs out.
  bool add_upper(uint32_t n, size_t level) noexcept;
  // Links node n into the graph (may throw; the caller undoes on failure). With `relink` the
  // node is already linked and is linked again for its row's new floats, keeping its number.
  void link_node(uint32_t n, bool relink);
  // The neighbours of n on layer lc chosen from the candidates in s.top, into s.kept.
  void select_neighbours(uint32_t n, size_t lc, Scratch& s) const;
  // n's list on lc becomes `kept`; back links follow (dropped where n is no longer chosen).
  void replace_links(uint32_t n, size_t lc, const std::vector<Cand>& kept);
  bool lists_node(uint32_t from, size_t l, uint32_t node) const noexcept;
  void drop_link(uint32_t from, size_t l, uint32_t node) noexcept;
  // Gives a loaded graph its reverse entries on every layer, in the order of the lists read in
  // node order; nothing when they are held. Every change of lists calls it first, while no list
  // has changed since the load. Throws std::bad_alloc, and then nothing changed.
  void need_reverse();
  // Reverse entries above layer 0: the nodes whose list on layer l may name `node`.
  std::vector<uint32_t>& named_by_up(uint32_t node, size_t l) noexcept {
    return named_by_up_[upper_off_[node] / blockU() + (l - 1)];
  }
  // One entry per slot: noted before a slot is written (may throw), forgotten once it is gone.
  void note_link(uint32_t from, uint32_t to, size_t l) {
    if (l == 0)
      named_by0_.push(to, from);
    else
      named_by_up(to, l).push_back(from);
  }
  void forget_link(uint32_t from, uint32_t to, size_t l) noexcept;
  // Moves the reverse entries of node on layer l to `out`, leaving none.
  void take_named_by(uint32_t node, size_t l, std::vector<uint32_t>& out);
  // The candidates for from's list on layer l into s.prune, given its members (the list itself
  // or a copy of it): its live members, the `extra` nodes it does not hold yet, then the live
  // neighbours there of each member whose repair is still to come. Returns the members that
  // stay (choose_list's `fixed`): the live ones when the list names a deleted node, else none.
  size_t gather(uint32_t from, size_t l, const int32_t* members, size_t cnt, const int32_t* extra,
                size_t n_extra, Scratch& s) const;
  // from's list on layer l chosen again by choose_list from gather's candidates: a list naming
  // deleted nodes keeps its live members, hand-overs and the extra nodes competing for the
  // deleted members' slots; else the extra nodes compete with the members.
  // `lst` (null: the list itself) is where the list is read and written: a copy of it for a
  // commit beside searches.
  void relist(uint32_t from, size_t l, const int32_t* extra, size_t n_extra,
              int32_t* lst = nullptr);
  // from's list on layer l (or the copy `lst`) becomes ids[0..n), its reverse entries following.
  void write_list(uint32_t from, size_t l, const uint32_t* ids, size_t n, int32_t* lst = nullptr);
  // The neighbour rule for a list chosen again from a candidate set (a link arriving at a full
  // list, a repair, a save; the bulk insert on its copies): node `from`'s list on layer l from
  // the candidates in s.prune (scores unset), the first `fixed` of them kept whatever the rule
  // says. All of them while they fit; else with fixed members the others fill the free slots,
  // those the diversity rule accepts first, then the nearest refused; without, all but the
  // nearest ones the rule refuses, as many as must go. Into s.ids; returns how many.
  size_t choose_list(uint32_t from, size_t l, Scratch& s, size_t fixed = 0) const noexcept;
  // One step of the repair under way (started from the queue when none is): one list that names
  // the deleted node keeps its live members and fills the node's slot from the node's own
  // neighbours there, or, once every layer is done, one row that only the node tied to the rest
  // linked again.
  // Returns the lists it counts for (0 for an entry that no longer needs it).
  size_t repair_step();
  // True when a live node's layer-0 list names v.
  bool named_live0(uint32_t v) const noexcept;
  // Flags the node deleted, hands the entry point on and queues the repair of the lists around
  // it.
  void flag_deleted(uint32_t node) noexcept;
  // A write's slice of the repairs: about one deleted node's lists (2M), and whole nodes while
  // more than the threshold wait.
  void repair_slice(size_t lists) noexcept;
  // The list of live node `from` on layer l as a save writes it: without deleted nodes, and for
  // each unrepaired one it names chosen again as its repair will choose it. Into s.ids.
  size_t saved_list(uint32_t from, size_t l, Scratch& s) const;
  // Inserts the node for a row just placed in the store (as `plan` says when given); unlinks and
  // flags it on failure.
  int attach_row(size_t row, const InsertPlan* plan = nullptr, bool beside = false);
  // Places v's row in the store and attaches its node (as `plan` says when given): the insert
  // after its checks. v is consumed on success.
  int add_vector(QZ_Vector* v, const InsertPlan* plan);
  // The walks of a plan for a node with the floats q (hnsw_plan.cpp); throws std::bad_alloc.
  void plan_walks(const float* q, InsertPlan& p) const;
  // The descent from e0 and the walks and choices of layers min(L, e0's level) down to 0 for
  // node n with the floats q, into p; `skip` (kNoStart for none) is never measured or chosen.
  void plan_layers(uint32_t n, uint32_t skip, const float* q, uint32_t e0, size_t L,
                   InsertPlan& p) const;
  // Links node n as plan p chose (link_node's links without its walks); may throw, as link_node.
  // With `copies` the back links go to copies of the lists (link_beside).
  void link_planned(uint32_t n, const InsertPlan& p, bool copies = false);
  // insert_vector while a plan is held: the plan when it fits `v`, else a whole insert.
  int insert_planned(QZ_Vector* v);
  // link_node(n, true)'s walks for node n with the floats q, before they are stored.
  void plan_relink_walks(uint32_t n, const float* q, InsertPlan& p) const;
  // Where node n's relink starts when n is the entry: its first live neighbour from its top
  // layer down; kNoStart when it has none.
  uint32_t relink_start(uint32_t n) const noexcept;
  // True (and the plan forgotten) when the held update plan fits this update.
  bool take_update_plan(size_t node, const float* data) noexcept;
  // link_node(n, true)'s lists as plan p chose them; may throw, as link_node.
  void relink_planned(uint32_t n, const InsertPlan& p);
  // Makes resident the pages the next node's list and row will be written to, which only
  // writers touch, so that its commit does not wait for them.
  void warm_next_node() noexcept;
  // Bulk insert (hnsw_bulk.cpp): one batch of rows, searched in parallel over the graph as it
  // stood before the batch, then linked in row order. Returns the rows of the batch taken. `b`
  // holds the buffers, kept from batch to batch of one call.
  struct BulkBatch;
  size_t bulk_batch(const float* rows, size_t count, qz::Team& team, BulkBatch& b, bool* failed);
  // Node n's neighbour choice on every layer of its own, from the graph before the batch (entry
  // b.e0) and the batch's earlier nodes, into the batch's buffers.
  void bulk_choose(uint32_t n, BulkBatch& b);
  // The list `lst` (count first) of `from` on layer l after add_link(from, to, l), as a copy.
  void bulk_add_link(uint32_t from, size_t l, uint32_t* lst, uint32_t to, Scratch& s) const;
  void add_link(uint32_t from, uint32_t to, size_t l, int32_t* lst = nullptr);
  float index_dist(const float* a, const float* b) const noexcept;
  // index_dist between the rows of nodes u and v, through the kept norms where it can.
  // `l2`, when given, computes squared L2 sums as kernels::l2_squared does (bit for bit).
  float node_dist(uint32_t u, uint32_t v, kernels::PairKernel l2 = nullptr) const noexcept;
  // |row| of every node, sqrt(inner_product(x, x)) as the cosine score computes it, while the
  // kernel path they were computed on is the one in use; else null (scores compute it afresh).
  const float* walk_norms() const noexcept {
    return norms_ok_ && norm_.size() == count_ && kernels_path_now() == norm_path_ ? norm_.data()
                                                                                   : nullptr;
  }
  // walk_norms() as a walk reads it, beside a commit too: the table covers every node a view
  // holds while norms_held_ is set (cleared the moment the table is given up).
  const float* search_norms() const noexcept {
    return norms_held_.load(std::memory_order_acquire) && kernels_path_now() == norm_path_
               ? norm_.data()
               : nullptr;
  }
  static int kernels_path_now() noexcept;
  float row_norm(size_t row) const noexcept;
  void choose_entry_after_delete() noexcept;
  bool grow_owned_store(size_t rows) noexcept;

  // Walk + selection shared by k-NN and range search: the sorted final candidates (at most
  // `want`), with their reported distances.
  int collect(const QZ_Vector* q, size_t want, QZ_DistanceType metric,
              const index_detail::RowFilter& f, size_t ef, const Reading& view,
              std::vector<Cand>& out) const;
  // The `want` nearest live nodes that pass, scored exactly, in cand_order.
  void scan_passing(const float* q, size_t want, QZ_DistanceType metric, float qnorm,
                    const index_detail::RowFilter& f, std::vector<Cand>& out) const;
  // Whether scoring the listed, counted rows that pass beats a walk of this breadth.
  bool scan_beats_walk(const index_detail::RowFilter& f, size_t breadth) const noexcept;
  bool passes(uint32_t node, const char* key, const char* value) const noexcept;
  bool admits(uint32_t node, const index_detail::RowFilter& f) const noexcept {
    const size_t row = row_of(node);
    return f.admits(row, f.needs_list() ? store_->metadata[row] : nullptr);
  }

  size_t dim_;
  Settings s_;
  std::atomic<size_t> ef_search_{50};
  double level_mult_ = 0.0;
  uint32_t seed_ = 0;
  size_t entry_ = kNoEntry;
  size_t count_ = 0;
  QZ_SoAStorage* store_ = nullptr;
  bool owned_ = false;

  // The per-node tables grow without copying what they hold (core/grow_table.hpp): an insert
  // that grows them costs no more than any other while every reader waits for it.
  qz::GrowArray<size_t> row_;
  qz::GrowArray<uint8_t> level_;
  qz::GrowArray<uint8_t> deleted_;
  std::atomic<size_t> n_deleted_{0};  // nodes flagged in deleted_ (searches read it beside commits)
  qz::GrowArray<uint8_t> has_code_;
  qz::GrowArray<uint64_t> upper_off_;
  qz::GrowTable links0_;           // count_ layer-0 lists of stride0_ bytes
  size_t stride0_ = 0;             // bytes per layer-0 list: (1 + 2M) int32
  bool rows_follow_nodes_ = true;  // node n on row n for every node so far (row_ then empty)
  qz::GrowArray<int32_t> upper_;
  RevEntries named_by0_;                            // per node: who names it on layer 0
  bool reverse_held_ = true;                        // false: not built since a load
  std::vector<std::vector<uint32_t>> named_by_up_;  // per upper block, in upper_ order
  qz::GrowArray<uint8_t> codes_;  // code_bytes_ per node; empty without binary quantization
  // Per node, its row's norm (row_norm), so that a cosine score computes one inner product, not
  // two. Given up for good (norms_ok_ false) once a node is committed on another kernel path.
  qz::GrowArray<float> norm_;
  bool norms_ok_ = true;
  std::atomic<bool> norms_held_{true};  // norms_ok_ and a norm for every node, as last published
  int norm_path_ = -1;
  // Nodes of each level >= 1 in number order, and per level the first that may be live (entry
  // point hand-over after a delete; cursor 0 runs over all nodes).
  std::vector<std::vector<uint32_t>> by_level_;
  std::vector<size_t> level_cursor_;
  // Deleted nodes whose repair has not started, oldest first from unrepaired_head_.
  std::vector<uint32_t> unrepaired_;
  size_t unrepaired_head_ = 0;
  size_t threshold_ = SIZE_MAX;  // SIZE_MAX: the default
  // The repair under way: its node (kNoStart: none), layer, the lists that named the node there
  // and the next of them, then the rows beside it whose ties to the rest are checked.
  struct Repair {
    uint32_t node = kNoStart;
    size_t layer = 0;
    size_t pos = 0;
    bool lists_done = false;
    std::vector<uint32_t> who;
    std::vector<uint32_t> near0;
  } repair_;
  size_t code_bytes_ = 0;
  uint64_t version_ = 0;
  // The plan plan_next_insert made, for the floats next_data_ (kept while planned_).
  InsertPlan next_;
  std::vector<float> next_data_;
  bool planned_ = false;
  // link_node's plan, kept for its buffers.
  InsertPlan link_plan_;
  // The plan plan_next_update made, for node update_node_ and the floats update_data_.
  InsertPlan update_plan_;
  std::vector<float> update_data_;
  size_t update_node_ = 0;
  bool update_planned_ = false;
  // The bytes of links0_ and of the row store's floats made resident ahead (warm_next_node).
  size_t warm_lists_ = 0;
  size_t warm_rows_ = 0;

  // Commits beside searches (hnsw_beside.cpp). snap_: count in the low 32 bits, entry point in
  // the high (all ones: none), as publish() left them. Searches register in the counter of the
  // epoch's parity; a commit raises the epoch twice (when it publishes, when its copies are in
  // place), and waits for the counter of an older parity to drain.
  std::atomic<uint64_t> snap_{uint64_t{UINT32_MAX} << 32};
  mutable std::atomic<uint64_t> epoch_{0};
  struct alignas(64) ReaderCount {
    std::atomic<uint32_t> n{0};
  };
  mutable ReaderCount readers_[2];
  // The copies of the last commit beside searches: searches whose view holds `from` nodes read
  // them for marked lists. keys[i] is node << 8 | layer, lists[i] its list (1 + 2M ints).
  struct Shadows {
    size_t from = 0;
    size_t n = 0;
    std::vector<uint64_t> keys;
    std::vector<int32_t> lists;
  } shadows_;
};

// The handle behind a void*, or null.
inline Index* from_handle(void* h) noexcept { return static_cast<Index*>(h); }
inline const Index* from_handle(const void* h) noexcept { return static_cast<const Index*>(h); }

// Internal search variant for callers with per-query settings (the database): ef 0 means the
// index's efSearch.
int search_with_ef(const void* index, const QZ_Vector* q, size_t k, QZ_SearchResult* results,
                   QZ_DistanceType metric, const char* key, const char* value, size_t ef) noexcept;
int search_with_ef(const void* index, const QZ_Vector* q, size_t k, QZ_SearchResult* results,
                   QZ_DistanceType metric, const index_detail::RowFilter& filter,
                   size_t ef) noexcept;

template <class ForEach>
inline void RevEntries::fill_loaded(const std::vector<uint32_t>& counts, ForEach&& for_each) {
  // Each node's next free slot in the arena: one table touched per entry.
  std::vector<uint64_t> next(counts.size(), 0);
  size_t total = used_;
  for (size_t v = 0; v < counts.size(); ++v) {
    if (counts[v] == 0) continue;
    uint8_t c = 0;
    while (slots_of(c) < counts[v]) ++c;
    next[v] = total;
    total += slots_of(c);
    // Block starts are held halved in 32 bits.
    if (total > size_t{UINT32_MAX} * 2) throw std::bad_alloc();
  }
  if (!arena_.reserve(total * sizeof(uint32_t))) throw std::bad_alloc();
  for (size_t v = 0; v < counts.size(); ++v) {
    if (counts[v] == 0) continue;
    uint8_t c = 0;
    while (slots_of(c) < counts[v]) ++c;
    at_[v] = static_cast<uint32_t>(next[v] / 2);
    cls_[v] = c;
    len_[v] = counts[v];
  }
  used_ = total;
  uint32_t* slots = reinterpret_cast<uint32_t*>(arena_.data());
  for_each([&](uint32_t node, uint32_t v) { slots[next[node]++] = v; });
}

}  // namespace qz::hnsw
