// Property graph store: chained hash tables of nodes and edges with per-node adjacency arrays,
// an id index beside each table, and the "QZGR" file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "features/prop_list.hpp"
#include "features/property_graph_internal.hpp"

using qz::pg::EdgeEntry;
using qz::pg::NodeEntry;

namespace qz::pg {

uint64_t hash_u64(uint64_t id, size_t bucket_count) noexcept {
  uint64_t h = 5381;
  for (int i = 0; i < 8; ++i) h = h * 33 + ((id >> (8 * i)) & 0xFF);
  return h % bucket_count;
}

namespace {

// A record's own allocations: its label when it did not fit the record, its properties and,
// for a node, its arrays.
void free_parts(NodeEntry& n) noexcept {
  if (n.node.label != n.label_buf) std::free(n.node.label);
  qz::free_prop_list(n.node.properties);
  std::free(n.node.out_edges);  // the weights too
  std::free(n.node.in_edges);
}

void free_parts(EdgeEntry& e) noexcept {
  if (e.edge.label != e.label_buf) std::free(e.edge.label);
  qz::free_prop_list(e.edge.properties);
}

// A label copied ahead of a record: kept for the record's own buffer when it fits, else copied
// to the heap here (null `heap` and false when that fails).
struct LabelCopy {
  const char* text;
  size_t len;
  char* heap = nullptr;

  explicit LabelCopy(const char* label) noexcept : text(label), len(std::strlen(label)) {}
  LabelCopy(const LabelCopy&) = delete;
  LabelCopy& operator=(const LabelCopy&) = delete;
  ~LabelCopy() { std::free(heap); }
  bool prepare() noexcept {
    if (len < kInlineLabel) return true;
    heap = strdup(text);
    return heap != nullptr;
  }
  // Gives the copy to a record whose label buffer is `buf`.
  char* place(char* buf) noexcept {
    if (!heap) return static_cast<char*>(std::memcpy(buf, text, len + 1));
    char* h = heap;
    heap = nullptr;
    return h;
  }
};

// A record taken from a pool and not yet linked: released back on every early return.
template <class Entry>
class Taken {
 public:
  explicit Taken(qz::pg::RecordPool<Entry>& pool) noexcept : pool_(pool), e_(pool.take()) {}
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() {
    if (!e_) return;
    free_parts(*e_);
    pool_.give(e_);
  }
  Entry* get() const noexcept { return e_; }
  Entry* operator->() const noexcept { return e_; }
  explicit operator bool() const noexcept { return e_ != nullptr; }
  Entry* release() noexcept { return std::exchange(e_, nullptr); }

 private:
  qz::pg::RecordPool<Entry>& pool_;
  Entry* e_;
};

// Room for 4 entries on the first append, doubling when full; false leaves the entries as they
// were. `weights`, when given, lives in the array's block after its `cap` entries, grows with it
// and takes `w`.
bool append_ref(QZ_GraphEdgeRef*& arr, size_t& count, size_t& cap, QZ_GraphEdgeRef ref,
                float** weights = nullptr, float w = 0.0f) noexcept {
  if (count == cap) {
    size_t new_cap, bytes;
    if (cap == 0) {
      new_cap = 4;
    } else if (!qz::checked_mul(cap, size_t{2}, &new_cap)) {
      return false;
    }
    const size_t each = sizeof(QZ_GraphEdgeRef) + (weights ? sizeof(float) : 0);
    if (!qz::checked_mul(new_cap, each, &bytes)) return false;
    auto* grown = static_cast<QZ_GraphEdgeRef*>(std::realloc(arr, bytes));
    if (!grown) return false;
    arr = grown;
    if (weights) {
      // The weights sat after the old capacity; move them after the new one.
      auto* moved = reinterpret_cast<float*>(grown + new_cap);
      std::memmove(moved, grown + cap, count * sizeof(float));
      *weights = moved;
    }
    cap = new_cap;
  }
  arr[count] = ref;
  if (weights) (*weights)[count] = w;
  ++count;
  return true;
}

// The first entry naming the edge is overwritten by the last one (order is not kept).
void drop_ref(QZ_GraphEdgeRef* arr, size_t& count, uint64_t edge_id,
              float* weights = nullptr) noexcept {
  for (size_t i = 0; i < count; ++i) {
    if (arr[i].edge_id != edge_id) continue;
    arr[i] = arr[count - 1];
    if (weights) weights[i] = weights[count - 1];
    --count;
    return;
  }
}

}  // namespace

}  // namespace qz::pg

QZ_GraphDB::QZ_GraphDB(size_t node_slots, size_t edge_slots, int integrity)
    : enforce_referential_integrity(integrity) {
  node_buckets.assign(node_slots, nullptr);
  edge_buckets.assign(edge_slots, nullptr);
  if (!node_index.init() || !edge_index.init()) throw std::bad_alloc();
}

QZ_GraphDB::~QZ_GraphDB() {
  // Records given back hold nothing, so the chunks can be swept in order.
  node_pool.for_each([](NodeEntry& n) { qz::pg::free_parts(n); });
  edge_pool.for_each([](EdgeEntry& e) { qz::pg::free_parts(e); });
}

bool QZ_GraphDB::link_node(NodeEntry* n) noexcept {
  if (!node_index.reserve(n->node.node_id)) return false;
  node_index.insert(n->node.node_id, n);
  NodeEntry*& head = node_buckets[qz::pg::hash_u64(n->node.node_id, node_buckets.size())];
  n->prev = nullptr;
  n->next = head;
  if (head) head->prev = n;
  head = n;
  ++node_count;
  return true;
}

bool QZ_GraphDB::link_edge(EdgeEntry* e) noexcept {
  if (!edge_index.reserve(e->edge.edge_id)) return false;
  edge_index.insert(e->edge.edge_id, e);
  EdgeEntry*& head = edge_buckets[qz::pg::hash_u64(e->edge.edge_id, edge_buckets.size())];
  e->prev = nullptr;
  e->next = head;
  if (head) head->prev = e;
  head = e;
  ++edge_count;
  return true;
}

void QZ_GraphDB::attach_edge(const QZ_GraphEdge& e, NodeEntry* s, NodeEntry* t) noexcept {
  if (s)
    qz::pg::append_ref(s->node.out_edges, s->node.out_count, s->node.out_cap,
                       {e.edge_id, e.target_id}, &s->out_weights, e.weight);
  if (t)
    qz::pg::append_ref(t->node.in_edges, t->node.in_count, t->node.in_cap,
                       {e.edge_id, e.source_id});
}

int QZ_GraphDB::remove_edge_internal(uint64_t edge_id) noexcept {
  EdgeEntry* e = edge_index.find(edge_id);
  if (!e) return -1;
  // An end that is no node (an edge kept while integrity was off) has no entry to drop.
  if (NodeEntry* s = find_entry(e->edge.source_id))
    qz::pg::drop_ref(s->node.out_edges, s->node.out_count, edge_id, s->out_weights);
  if (QZ_GraphNode* t = find_node(e->edge.target_id))
    qz::pg::drop_ref(t->in_edges, t->in_count, edge_id);
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    edge_buckets[qz::pg::hash_u64(edge_id, edge_buckets.size())] = e->next;
  }
  if (e->next) e->next->prev = e->prev;
  edge_index.erase(edge_id);
  qz::pg::free_parts(*e);
  edge_pool.give(e);
  --edge_count;
  return 0;
}

int QZ_GraphDB::remove_node_internal(uint64_t node_id) noexcept {
  NodeEntry* n = node_index.find(node_id);
  if (!n) return -1;
  QZ_GraphNode& node = n->node;
  // Each removal drops the edge's entries in both arrays (both of this node for a self-edge);
  // an entry whose edge is somehow gone is dropped by hand so the loops always end.
  while (node.out_count > 0) {
    const uint64_t e = node.out_edges[0].edge_id;
    const size_t before = node.out_count;
    remove_edge_internal(e);
    if (node.out_count == before)
      qz::pg::drop_ref(node.out_edges, node.out_count, e, n->out_weights);
  }
  while (node.in_count > 0) {
    const uint64_t e = node.in_edges[0].edge_id;
    const size_t before = node.in_count;
    remove_edge_internal(e);
    if (node.in_count == before) qz::pg::drop_ref(node.in_edges, node.in_count, e);
  }
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    node_buckets[qz::pg::hash_u64(node_id, node_buckets.size())] = n->next;
  }
  if (n->next) n->next->prev = n->prev;
  node_index.erase(node_id);
  qz::pg::free_parts(*n);
  node_pool.give(n);
  --node_count;
  return 0;
}

namespace {

// Record access shared by nodes and edges; `find` maps the graph and an id to the record.
constexpr auto kFindNode = [](auto& g, uint64_t id) { return g.find_node(id); };
constexpr auto kFindEdge = [](auto& g, uint64_t id) { return g.find_edge(id); };

template <class Find>
auto get_record(const QZ_GraphDB* g, uint64_t id, Find find) {
  using Ptr = decltype(find(*g, id));
  if (!g) return Ptr{};
  return qz::guarded<Ptr>(nullptr, [&] {
    std::shared_lock lock(g->rwlock);
    return find(*g, id);
  });
}

template <class Find>
int set_record_prop(QZ_GraphDB* g, uint64_t id, const char* key, const char* value, Find find) {
  if (!g || !key || !value) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(g->rwlock);
    auto* r = find(*g, id);
    return r ? qz::set_prop_value(&r->properties, &r->prop_count, key, value) : -1;
  });
}

template <class Find>
const char* get_record_prop(const QZ_GraphDB* g, uint64_t id, const char* key, Find find) {
  if (!g || !key) return nullptr;
  return qz::guarded<const char*>(nullptr, [&]() -> const char* {
    std::shared_lock lock(g->rwlock);
    const auto* r = find(*g, id);
    return r ? qz::find_prop_value(r->properties, key) : nullptr;
  });
}

int remove_record(QZ_GraphDB* g, uint64_t id, int (QZ_GraphDB::*remove)(uint64_t) noexcept) {
  if (!g) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(g->rwlock);
    return (g->*remove)(id);
  });
}

}  // namespace

extern "C" {

void graph_config_init(QZ_GraphDBConfig* config) {
  if (!config) return;
  config->node_bucket_count = 4096;
  config->edge_bucket_count = 8192;
  config->enforce_referential_integrity = 1;
}

QZ_GraphDB* graph_create(const QZ_GraphDBConfig* config) {
  return qz::guarded<QZ_GraphDB*>(nullptr, [&] {
    QZ_GraphDBConfig c;
    graph_config_init(&c);
    if (config) c = *config;
    QZ_GraphDBConfig d;
    graph_config_init(&d);
    if (c.node_bucket_count == 0) c.node_bucket_count = d.node_bucket_count;
    if (c.edge_bucket_count == 0) c.edge_bucket_count = d.edge_bucket_count;
    return new QZ_GraphDB(c.node_bucket_count, c.edge_bucket_count,
                          c.enforce_referential_integrity);
  });
}

void graph_destroy(QZ_GraphDB* g) { delete g; }

uint64_t graph_add_node(QZ_GraphDB* g, const char* label) {
  if (!g || !label) return 0;
  qz::pg::LabelCopy copy(label);
  if (!copy.prepare()) return 0;
  return qz::guarded<uint64_t>(0, [&]() -> uint64_t {
    std::unique_lock lock(g->rwlock);
    // Ids are never reused: a spent counter has none left to give.
    if (g->next_node_id == qz::pg::kIdsSpent || !g->node_index.reserve(g->next_node_id)) return 0;
    qz::pg::Taken<NodeEntry> n(g->node_pool);
    if (!n) return 0;
    const uint64_t id = g->next_node_id++;
    n->node.node_id = id;
    n->node.label = copy.place(n->label_buf);
    if (!g->link_node(n.get())) return 0;
    n.release();
    return id;
  });
}

int graph_remove_node(QZ_GraphDB* g, uint64_t node_id) {
  return remove_record(g, node_id, &QZ_GraphDB::remove_node_internal);
}

const QZ_GraphNode* graph_get_node(const QZ_GraphDB* g, uint64_t node_id) {
  return get_record(g, node_id, kFindNode);
}

int graph_set_node_prop(QZ_GraphDB* g, uint64_t node_id, const char* key, const char* value) {
  return set_record_prop(g, node_id, key, value, kFindNode);
}

const char* graph_get_node_prop(const QZ_GraphDB* g, uint64_t node_id, const char* key) {
  return get_record_prop(g, node_id, key, kFindNode);
}

int graph_find_nodes_by_label(const QZ_GraphDB* g, const char* label, uint64_t* out_ids,
                              size_t max_count) {
  if (!g || !label || !out_ids) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    // The count is an int: never report more than it can hold.
    const size_t cap = std::min(max_count, static_cast<size_t>(INT32_MAX));
    size_t n = 0;
    for (const NodeEntry* head : g->node_buckets) {
      for (const NodeEntry* e = head; e && n < cap; e = e->next)
        if (std::strcmp(e->node.label, label) == 0) out_ids[n++] = e->node.node_id;
      if (n == cap) break;
    }
    return static_cast<int>(n);
  });
}

uint64_t graph_add_edge(QZ_GraphDB* g, uint64_t source, uint64_t target, const char* label,
                        float weight) {
  if (!g || !label) return 0;
  qz::pg::LabelCopy copy(label);
  if (!copy.prepare()) return 0;
  return qz::guarded<uint64_t>(0, [&]() -> uint64_t {
    std::unique_lock lock(g->rwlock);
    NodeEntry* s = g->find_entry(source);
    NodeEntry* t = g->find_entry(target);
    if (g->enforce_referential_integrity != 0 && (!s || !t)) return 0;
    // The two ends are far apart in memory: start loading the line of each that the append
    // writes, and then the arrays' free slots, while the record is made and linked.
    if (s) __builtin_prefetch(&s->node.out_edges, 1);
    if (t) __builtin_prefetch(&t->node.in_edges, 1);
    if (g->next_edge_id == qz::pg::kIdsSpent || !g->edge_index.reserve(g->next_edge_id)) return 0;
    qz::pg::Taken<EdgeEntry> e(g->edge_pool);
    if (!e) return 0;
    if (s) {
      __builtin_prefetch(s->node.out_edges + s->node.out_count, 1);
      __builtin_prefetch(s->out_weights + s->node.out_count, 1);
    }
    if (t) __builtin_prefetch(t->node.in_edges + t->node.in_count, 1);
    const uint64_t id = g->next_edge_id++;
    QZ_GraphEdge& r = e->edge;
    r.edge_id = id;
    r.source_id = source;
    r.target_id = target;
    r.label = copy.place(e->label_buf);
    r.weight = weight;
    if (!g->link_edge(e.get())) return 0;
    g->attach_edge(e.release()->edge, s, t);
    return id;
  });
}

int graph_remove_edge(QZ_GraphDB* g, uint64_t edge_id) {
  return remove_record(g, edge_id, &QZ_GraphDB::remove_edge_internal);
}

const QZ_GraphEdge* graph_get_edge(const QZ_GraphDB* g, uint64_t edge_id) {
  return get_record(g, edge_id, kFindEdge);
}

int graph_set_edge_prop(QZ_GraphDB* g, uint64_t edge_id, const char* key, const char* value) {
  return set_record_prop(g, edge_id, key, value, kFindEdge);
}

const char* graph_get_edge_prop(const QZ_GraphDB* g, uint64_t edge_id, const char* key) {
  return get_record_prop(g, edge_id, key, kFindEdge);
}

}  // extern "C"

namespace {

int edge_list(const QZ_GraphDB* g, uint64_t node_id, uint64_t* out_ids, size_t max_count,
              bool outgoing) {
  if (!g || !out_ids) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    const QZ_GraphNode* n = g->find_node(node_id);
    if (!n) return -1;
    const QZ_GraphEdgeRef* refs = outgoing ? n->out_edges : n->in_edges;
    const size_t count = std::min(
        {outgoing ? n->out_count : n->in_count, max_count, static_cast<size_t>(INT32_MAX)});
    for (size_t i = 0; i < count; ++i) out_ids[i] = refs[i].edge_id;
    return static_cast<int>(count);
  });
}

}  // namespace

extern "C" {

int graph_get_edges_out(const QZ_GraphDB* g, uint64_t node_id, uint64_t* out_ids,
                        size_t max_count) {
  return edge_list(g, node_id, out_ids, max_count, true);
}

int graph_get_edges_in(const QZ_GraphDB* g, uint64_t node_id, uint64_t* out_ids, size_t max_count) {
  return edge_list(g, node_id, out_ids, max_count, false);
}

size_t graph_node_count(const QZ_GraphDB* g) {
  if (!g) return 0;
  return qz::guarded<size_t>(0, [&] {
    std::shared_lock lock(g->rwlock);
    return g->node_count;
  });
}

size_t graph_edge_count(const QZ_GraphDB* g) {
  if (!g) return 0;
  return qz::guarded<size_t>(0, [&] {
    std::shared_lock lock(g->rwlock);
    return g->edge_count;
  });
}

}  // extern "C"

// ---- The "QZGR" file ------------------------------------------------------------------------

namespace {

constexpr qz::FileHeader kGraphHeader{qz::Magic("QZGR"), 1};
// Least bytes of a node record (id, empty label, property count), of an edge record (three ids,
// empty label, weight, property count) and of a property pair (two empty strings).
constexpr size_t kMinNodeBytes = 8 + 4 + 4;
constexpr size_t kMinEdgeBytes = 8 + 8 + 8 + 4 + 4 + 4;
constexpr size_t kGraphMinPropBytes = 4 + 4;

// Sets each pair in file order, so the list comes out reversed and a repeated key keeps its
// last value and counts once.
bool read_graph_props(qz::Reader& r, QZ_GraphProp** head, size_t* count) {
  uint32_t n;
  if (!r.u32(n) || !r.count(n, kGraphMinPropBytes)) return false;
  std::string k, v;
  for (uint32_t i = 0; i < n; ++i) {
    if (!r.string(k) || !r.string(v)) return false;
    if (qz::set_prop_value(head, count, k.c_str(), v.c_str()) != 0) throw std::bad_alloc();
  }
  return true;
}

// The next id after a loaded table: never below 1 or the header's counter, and above the
// largest id, or spent when the largest id is held.
uint64_t next_id(uint64_t header, uint64_t largest) noexcept {
  const uint64_t above = largest == qz::pg::kIdsSpent ? qz::pg::kIdsSpent : largest + 1;
  return std::max({header, above, uint64_t{1}});
}

std::unique_ptr<QZ_GraphDB> load_graph_from(qz::Reader& r) {
  uint64_t nodes, edges, next_node, next_edge;
  if (!kGraphHeader.read(r)) return nullptr;
  if (!r.u64(nodes) || !r.u64(edges) || !r.u64(next_node) || !r.u64(next_edge)) return nullptr;
  if (!r.count(nodes, kMinNodeBytes)) return nullptr;
  QZ_GraphDBConfig c;
  graph_config_init(&c);
  auto g = std::make_unique<QZ_GraphDB>(c.node_bucket_count, c.edge_bucket_count, 0);
  std::string label;
  uint64_t largest = 0;
  for (uint64_t i = 0; i < nodes; ++i) {
    uint64_t id;
    if (!r.u64(id) || !r.string(label)) return nullptr;
    qz::pg::LabelCopy copy(label.c_str());
    qz::pg::Taken<NodeEntry> n(g->node_pool);
    if (!n || !copy.prepare()) throw std::bad_alloc();
    n->node.node_id = id;
    n->node.label = copy.place(n->label_buf);
    if (!read_graph_props(r, &n->node.properties, &n->node.prop_count)) return nullptr;
    // Id 0 names nothing and a repeated id would shadow a record.
    if (id == 0 || g->find_node(id)) return nullptr;
    if (!g->link_node(n.get())) throw std::bad_alloc();
    n.release();
    largest = std::max(largest, id);
  }
  g->next_node_id = next_id(next_node, largest);
  if (!r.count(edges, kMinEdgeBytes)) return nullptr;
  largest = 0;
  for (uint64_t i = 0; i < edges; ++i) {
    uint64_t id, source, target;
    float weight;
    if (!r.u64(id) || !r.u64(source) || !r.u64(target) || !r.string(label) || !r.f32(weight))
      return nullptr;
    qz::pg::LabelCopy copy(label.c_str());
    qz::pg::Taken<EdgeEntry> e(g->edge_pool);
    if (!e || !copy.prepare()) throw std::bad_alloc();
    e->edge.label = copy.place(e->label_buf);
    e->edge.edge_id = id;
    e->edge.source_id = source;
    e->edge.target_id = target;
    e->edge.weight = weight;
    if (!read_graph_props(r, &e->edge.properties, &e->edge.prop_count)) return nullptr;
    if (id == 0 || g->find_edge(id)) return nullptr;
    if (!g->link_edge(e.get())) throw std::bad_alloc();
    // Endpoints are not checked: an edge naming a missing node gets no entry at that end.
    g->attach_edge(e.release()->edge, g->find_entry(source), g->find_entry(target));
    largest = std::max(largest, id);
  }
  g->next_edge_id = next_id(next_edge, largest);
  g->enforce_referential_integrity = 1;
  return g;
}

}  // namespace

extern "C" {

int graph_save(const QZ_GraphDB* g, const char* path) {
  if (!g || !path) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(g->rwlock);
    qz::AtomicFile file(path);
    if (!file.file()) return -1;
    qz::Writer w(file.file());
    kGraphHeader.write(w);
    w.u64(g->node_count);
    w.u64(g->edge_count);
    w.u64(g->next_node_id);
    w.u64(g->next_edge_id);
    g->for_each_node([&](const QZ_GraphNode& n) {
      w.u64(n.node_id);
      w.string(n.label);
      qz::write_pairs(w, n.properties);
    });
    g->for_each_edge([&](const QZ_GraphEdge& e) {
      w.u64(e.edge_id);
      w.u64(e.source_id);
      w.u64(e.target_id);
      w.string(e.label);
      w.f32(e.weight);
      qz::write_pairs(w, e.properties);
    });
    return w.ok() && file.commit() ? 0 : -1;
  });
}

QZ_GraphDB* graph_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_GraphDB*>(nullptr, [&]() -> QZ_GraphDB* {
    FILE* f = qz::open_stream(path, "rb");
    if (!f) return nullptr;
    qz::FilePtr closer(f);
    qz::Reader r(f);
    return load_graph_from(r).release();
  });
}

}  // extern "C"
