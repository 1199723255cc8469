// Building the graph: creation, level draws, inserts with neighbour selection and links,
// deletes, updates and reserve.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "index/hnsw_walk.hpp"
#include "schema/soa_storage.hpp"
#include "schema/vector.h"

namespace qz::hnsw {

namespace {

constexpr size_t kInitialNodes = 1024;

}  // namespace

Settings settings_of(const QZ_HNSWConfig* c) noexcept {
  Settings s;
  if (!c) return s;
  s.M = c->M ? c->M : 16;
  s.ef_construction = c->efConstruction ? c->efConstruction : 200;
  s.max_level = c->maxLevel ? c->maxLevel : 16;
  s.use_binary_quant = c->use_binary_quant ? 1 : 0;
  s.quant_rerank = c->quant_rerank;
  s.use_acorn = c->use_acorn ? 1 : 0;
  s.acorn_hops = (c->acorn_hops == 1 || c->acorn_hops == 2) ? c->acorn_hops : 1;
  s.metric = c->distance_type;
  return s;
}

bool Index::config_ok(size_t dimension, const QZ_HNSWConfig* config) noexcept {
  if (dimension == 0) return false;
  if (config && config->M > kMaxM) return false;
  if (config && !qz::valid_distance(config->distance_type)) return false;
  return true;
}

Index::Index(size_t dimension, const QZ_HNSWConfig* config, QZ_SoAStorage* storage)
    : dim_(dimension), s_(settings_of(config)) {
  ef_search_.store(config && config->efSearch ? config->efSearch : 50);
  level_mult_ = s_.M > 1 ? 1.0 / std::log(static_cast<double>(s_.M)) : 0.0;
  seed_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) ^ 0xDEADBEEFu;
  by_level_.resize(kMaxLevelHeld);
  level_cursor_.assign(kMaxLevelHeld, 0);
  if (s_.use_binary_quant) code_bytes_ = (dim_ + 7) / 8;
  // Packed, not padded to cache lines: a list of 1 + 2M int32 at any 4-byte offset spans no
  // more lines than one padded to a line boundary would (three for M 16).
  stride0_ = (1 + 2 * s_.M) * sizeof(int32_t);
  ensure_room(kInitialNodes);
  if (storage) {
    store_ = storage;
    owned_ = false;
  } else {
    store_ = soa_storage_create(dimension, kInitialNodes);
    if (!store_) throw std::bad_alloc();
    owned_ = true;
  }
}

Index::~Index() {
  if (owned_) soa_storage_destroy(store_);
}

QZ_HNSWConfig Index::config() const noexcept {
  QZ_HNSWConfig c{};
  c.M = s_.M;
  c.efConstruction = s_.ef_construction;
  c.efSearch = ef_search();
  c.maxLevel = s_.max_level;
  c.use_binary_quant = s_.use_binary_quant;
  c.quant_rerank = s_.quant_rerank;
  c.use_acorn = s_.use_acorn;
  c.acorn_hops = s_.acorn_hops;
  c.distance_type = s_.metric;
  return c;
}

size_t Index::graph_bytes() const noexcept {
  return row_.capacity() * sizeof(size_t) + level_.capacity() + deleted_.capacity() +
         norm_.capacity() * sizeof(float) + has_code_.capacity() +
         upper_off_.capacity() * sizeof(uint64_t) + links0_.capacity() +
         upper_.capacity() * sizeof(int32_t) + named_by0_.bytes() +
         named_by_up_.capacity() * sizeof(std::vector<uint32_t>) + codes_.capacity() +
         (unrepaired_.capacity() + repair_.who.capacity() + repair_.near0.capacity()) *
             sizeof(uint32_t);
}

size_t Index::draw_level() noexcept { return level_of_draw(rand_r(&seed_)); }

size_t Index::level_of_draw(int r) const noexcept {
  double u = static_cast<double>(r) * (1.0 / 2147483648.0);
  if (u == 0.0) u = 1e-18;
  double lv = level_mult_ * -std::log(u);
  size_t level = lv > 0.0 ? static_cast<size_t>(lv) : 0;
  if (level > s_.max_level) level = s_.max_level;
  if (level >= kMaxLevelHeld) level = kMaxLevelHeld - 1;
  return level;
}

size_t Index::room_for(size_t total) const noexcept {
  size_t cap = level_.capacity() ? level_.capacity() : kInitialNodes;
  while (cap < total) cap = cap > SIZE_MAX / 2 ? total : cap * 2;
  return cap;
}

void Index::ensure_room(size_t total) {
  size_t need;
  if (!checked_mul(total, stride0_, &need)) throw std::bad_alloc();
  if (level_.capacity() >= total && links0_.capacity() >= need) return;
  const size_t cap = room_for(total);
  size_t bytes;
  if (!checked_mul(cap, stride0_, &bytes)) throw std::bad_alloc();
  if (!rows_follow_nodes_) row_.reserve(cap);
  level_.reserve(cap);
  deleted_.reserve(cap);
  has_code_.reserve(cap);
  upper_off_.reserve(cap);
  if (reverse_held_) named_by0_.reserve_nodes(cap);
  if (norms_ok_) norm_.reserve(cap);
  if (!links0_.reserve(bytes)) throw std::bad_alloc();
  if (code_bytes_) {
    size_t code_total;
    if (!checked_mul(cap, code_bytes_, &code_total)) throw std::bad_alloc();
    codes_.reserve(code_total);
  }
}

void Index::commit_node(size_t row, size_t level, bool has_upper) noexcept {
  // Every container has room for this node (ensure_room), so nothing here allocates.
  if (!has_upper) level = 0;
  // Row numbers are held only once a node sits on a row other than its own number.
  if (rows_follow_nodes_ && row != count_) {
    rows_follow_nodes_ = false;
    for (size_t i = 0; i < count_; ++i) row_.push_back(i);
  }
  if (!rows_follow_nodes_) row_.push_back(row);
  level_.push_back(static_cast<uint8_t>(level));
  deleted_.push_back(0);
  has_code_.push_back(0);
  upper_off_.push_back(level ? upper_.size() - level * blockU() : 0);
  if (reverse_held_) named_by0_.add_node();
  int32_t* lst = list0(count_);
  lst[0] = 0;
  std::fill(lst + 1, lst + 1 + 2 * s_.M, -1);
  if (code_bytes_) codes_.resize(codes_.size() + code_bytes_, 0);
  if (norms_ok_) {
    const int path = kernels_path_now();
    if (norm_.empty()) norm_path_ = path;
    if (norm_.size() == count_ && path == norm_path_ && norm_.capacity() > count_) {
      norm_.push_back(row_norm(row));  // within the capacity ensure_room reserved
    } else {
      norms_held_.store(false, std::memory_order_release);
      norms_ok_ = false;
      norm_.clear();
    }
  }
  ++count_;
}

int Index::kernels_path_now() noexcept { return static_cast<int>(kernels::active_path()); }

float Index::row_norm(size_t row) const noexcept {
  const float* x = store_->data + row * dim_;
  return std::sqrt(kernels::inner_product(x, x, dim_));
}

float Index::node_dist(uint32_t u, uint32_t v, kernels::PairKernel l2) const noexcept {
  const Kind k = kind_of(s_.metric);
  if (k == Kind::L2 && l2) return walk_score(l2(row_data(u), row_data(v), dim_));
  if (k == Kind::Cos) {
    if (const float* nr = walk_norms()) {
      // exact<Cos> with |u| and |v| taken from the table: the same operations in the same order.
      const float dot = kernels::inner_product(row_data(u), row_data(v), dim_);
      const float p = nr[u] * nr[v];
      return walk_score(p > 0.0f ? 1.0f - dot / p : 1.0f);
    }
  }
  return index_dist(row_data(u), row_data(v));
}

float Index::index_dist(const float* a, const float* b) const noexcept {
  const Kind k = kind_of(s_.metric);
  float qn = 0.0f;
  if (k == Kind::Cos) qn = std::sqrt(kernels::inner_product(a, a, dim_));
  return walk_score(exact_any(k, a, b, dim_, qn));
}

void Index::add_link(uint32_t from, uint32_t to, size_t l, int32_t* lst) {
  if (!lst) lst = list(from, l);
  const size_t cnt = static_cast<size_t>(lst[0]);
  if (cnt < slots(l)) {
    note_link(from, to, l);
    lst[1 + cnt] = static_cast<int32_t>(to);
    lst[0] = static_cast<int32_t>(cnt + 1);
    return;
  }
  // A full list sheds one of its members and the newcomer, picked by the same diversity rule as
  // a new node's list (relist). Replacing the farthest member instead would drop exactly the
  // long links that join clusters, until clustered data splits into unreachable parts.
  const int32_t extra = static_cast<int32_t>(to);
  relist(from, l, &extra, 1, lst);
}

size_t Index::gather(uint32_t from, size_t l, const int32_t* members, size_t cnt,
                     const int32_t* extra, size_t n_extra, Scratch& s) const {
  s.prune.clear();
  for (size_t i = 0; i < cnt; ++i) {
    const uint32_t nb = static_cast<uint32_t>(members[i]);
    if (!deleted_[nb]) s.prune.push_back({0.0f, nb});
  }
  const size_t live = s.prune.size();
  const size_t keep = live < cnt ? live : 0;
  auto add = [&](uint32_t nb, size_t held) {
    if (nb == from || deleted_[nb] || level_[nb] < l) return;
    const auto end = s.prune.begin() + static_cast<std::ptrdiff_t>(held);
    if (std::none_of(s.prune.begin(), end, [nb](const Cand& c) { return c.id == nb; }))
      s.prune.push_back({0.0f, nb});
  };
  for (size_t j = 0; j < n_extra; ++j) add(static_cast<uint32_t>(extra[j]), live);
  // A deleted member whose repair is still to come hands over its own neighbours there, as its
  // repair would (which then finds this list no longer naming it).
  for (size_t i = 0; i < cnt; ++i) {
    const uint32_t nb = static_cast<uint32_t>(members[i]);
    if (deleted_[nb] != kUnrepaired) continue;
    const int32_t* own = list(nb, l);
    for (int32_t k = 0; k < own[0]; ++k) add(static_cast<uint32_t>(own[1 + k]), s.prune.size());
  }
  return keep;
}

void Index::relist(uint32_t from, size_t l, const int32_t* extra, size_t n_extra, int32_t* lst) {
  Scratch& s = thread_scratch();
  if (!lst) lst = list(from, l);
  const size_t keep = gather(from, l, lst + 1, static_cast<size_t>(lst[0]), extra, n_extra, s);
  const size_t w = choose_list(from, l, s, keep);
  write_list(from, l, s.ids.data(), w, lst);
}

size_t Index::choose_list(uint32_t from, size_t l, Scratch& s, size_t fixed) const noexcept {
  uint32_t* ids = s.ids.data();  // room for 2 * kMaxM + 1 >= slots(l)
  const size_t cap = slots(l);
  size_t w = 0;
  if (s.prune.size() <= cap) {
    for (const Cand& c : s.prune) ids[w++] = c.id;
    return w;
  }
  fixed = std::min(fixed, cap);
  for (size_t i = 0; i < fixed; ++i) ids[w++] = s.prune[i].id;
  const auto rest = s.prune.begin() + static_cast<std::ptrdiff_t>(fixed);
  for (auto it = rest; it != s.prune.end(); ++it) it->d = node_dist(from, it->id, s.link_l2);
  std::sort(rest, s.prune.end(), cand_order);
  // The diversity rule: a candidate is accepted unless one already in the list is strictly
  // nearer to it than `from` is.
  auto accepted = [&](const Cand& c) {
    for (size_t j = 0; j < w; ++j)
      if (node_dist(c.id, ids[j], s.link_l2) < c.d) return false;
    return true;
  };
  if (fixed > 0) {
    // The slots of deleted members, for hand-overs (and a newcomer): the ones the rule accepts,
    // nearest first, then the nearest refused ones while slots remain. The live members were
    // chosen for this node and stay: letting the candidates push them out, or keeping the
    // farthest candidates as long links, leaves the list short of near ones delete after
    // delete, and recall falls round by round. Refused ones move to the front of the tail, in
    // order, for the second pass.
    auto refused = rest;
    for (auto it = rest; it != s.prune.end() && w < cap; ++it) {
      if (accepted(*it))
        ids[w++] = it->id;
      else
        *refused++ = *it;
    }
    for (auto it = rest; it != refused && w < cap; ++it) ids[w++] = it->id;
    return w;
  }
  // A newcomer among the members: only as many go as must, the nearest ones the rule refuses.
  // Choosing the whole list again by the rule would cut it to the candidates the rule accepts,
  // and the rule refuses a long link (towards another cluster) as soon as one nearer member is
  // a little closer to its far end: a list chosen again at every arriving link so loses, one by
  // one, the few links that join clusters, until a search that starts in the wrong cluster
  // cannot leave it. Nearest first, until enough are refused, ids holds only accepted ones.
  size_t to_drop = s.prune.size() - cap;
  for (auto it = rest; it != s.prune.end(); ++it) {
    if (to_drop == 0) {
      ids[w++] = it->id;
      continue;
    }
    if (w == cap) break;  // every slot holds an accepted candidate: the rest go
    if (accepted(*it))
      ids[w++] = it->id;
    else
      --to_drop;
  }
  return w;
}

void Index::write_list(uint32_t from, size_t l, const uint32_t* ids, size_t n, int32_t* lst) {
  if (!lst) lst = list(from, l);
  const size_t old = static_cast<size_t>(lst[0]);
  auto holds = [](const auto* a, size_t len, uint32_t x) {
    for (size_t i = 0; i < len; ++i)
      if (static_cast<uint32_t>(a[i]) == x) return true;
    return false;
  };
  // New entries first: should one throw, the list is as it was and the extra entries only cost
  // a check at the next delete.
  for (size_t i = 0; i < n; ++i)
    if (!holds(lst + 1, old, ids[i])) note_link(from, ids[i], l);
  for (size_t i = 0; i < old; ++i) {
    const uint32_t o = static_cast<uint32_t>(lst[1 + i]);
    if (!holds(ids, n, o)) forget_link(from, o, l);
  }
  for (size_t i = 0; i < n; ++i) lst[1 + i] = static_cast<int32_t>(ids[i]);
  for (size_t i = n; i < slots(l); ++i) lst[1 + i] = -1;
  lst[0] = static_cast<int32_t>(n);
}

void Index::forget_link(uint32_t from, uint32_t to, size_t l) noexcept {
  if (l == 0) {
    named_by0_.remove(to, from);
    return;
  }
  std::vector<uint32_t>& v = named_by_up(to, l);
  const auto it = std::find(v.begin(), v.end(), from);
  if (it == v.end()) return;
  *it = v.back();
  v.pop_back();
}

void Index::take_named_by(uint32_t node, size_t l, std::vector<uint32_t>& out) {
  if (l == 0) {
    named_by0_.take(node, out);
  } else {
    out.clear();
    out.swap(named_by_up(node, l));
  }
}

void Index::need_reverse() {
  if (reverse_held_) return;
  RevEntries built;
  built.reserve_nodes(level_.capacity());  // the room ensure_room would have given
  std::vector<uint32_t> counts(count_, 0);
  for (size_t i = 0; i < count_; ++i) {
    built.add_node();
    size_t n;
    const int32_t* lst = links(i, 0, &n);
    for (size_t j = 0; j < n; ++j) ++counts[static_cast<size_t>(lst[j])];
  }
  built.fill_loaded(counts, [&](auto&& put) {
    for (size_t i = 0; i < count_; ++i) {
      size_t n;
      const int32_t* lst = links(i, 0, &n);
      for (size_t j = 0; j < n; ++j) put(static_cast<uint32_t>(lst[j]), static_cast<uint32_t>(i));
    }
  });
  // Above layer 0, each (node, layer) entry list gets the nodes naming it in node order, as the
  // load noted them before; built aside so a failure changes nothing.
  // The table keeps its room, so memory counts do not depend on when this runs.
  std::vector<std::vector<uint32_t>> up;
  up.reserve(named_by_up_.capacity());
  up.resize(named_by_up_.size());
  for (size_t i = 0; i < count_; ++i) {
    for (size_t l = 1; l <= level_[i]; ++l) {
      const int32_t* lst = list(i, l);
      for (int32_t j = 0; j < lst[0]; ++j) {
        const uint32_t v = static_cast<uint32_t>(lst[1 + j]);
        up[upper_off_[v] / blockU() + (l - 1)].push_back(static_cast<uint32_t>(i));
      }
    }
  }
  named_by0_.swap(built);
  named_by_up_.swap(up);
  reverse_held_ = true;
}

int Index::build_reverse_entries() noexcept {
  try {
    need_reverse();
  } catch (...) {
    return -1;
  }
  return 0;
}

void RevEntries::swap(RevEntries& o) noexcept {
  arena_.swap(o.arena_);
  std::swap(used_, o.used_);
  at_.swap(o.at_);
  len_.swap(o.len_);
  cls_.swap(o.cls_);
  free_.swap(o.free_);
}

void RevEntries::reserve_nodes(size_t nodes) {
  at_.reserve(nodes);
  len_.reserve(nodes);
  cls_.reserve(nodes);
}

void RevEntries::add_node() noexcept {
  at_.push_back(0);
  len_.push_back(0);
  cls_.push_back(kNoBlock);
}

uint32_t RevEntries::take_block(uint8_t c) {
  if (c < free_.size() && !free_[c].empty()) {
    const uint32_t at = free_[c].back();
    free_[c].pop_back();
    return at;
  }
  const size_t n = slots_of(c);
  // Block starts are held halved in 32 bits.
  if (used_ + n > size_t{UINT32_MAX} * 2) throw std::bad_alloc();
  size_t bytes;
  if (!checked_mul(used_ + n, sizeof(uint32_t), &bytes)) throw std::bad_alloc();
  if (!arena_.reserve(bytes)) throw std::bad_alloc();
  const uint32_t at = static_cast<uint32_t>(used_ / 2);
  used_ += n;
  return at;
}

void RevEntries::give_block(uint8_t c, uint32_t at) noexcept {
  try {
    if (free_.size() <= c) free_.resize(size_t{c} + 1);
    free_[c].push_back(at);
  } catch (...) {
    // Out of memory: the block is only lost to reuse.
  }
}

void RevEntries::push(uint32_t node, uint32_t v) {
  uint32_t* slots = reinterpret_cast<uint32_t*>(arena_.data());
  const uint32_t len = len_[node];
  const uint8_t c = cls_[node];
  if (c == kNoBlock || len == slots_of(c)) {
    const uint8_t next = c == kNoBlock ? 0 : static_cast<uint8_t>(c + 1);
    if (next == kNoBlock) throw std::bad_alloc();
    const uint32_t at = take_block(next);
    slots = reinterpret_cast<uint32_t*>(arena_.data());  // the arena may have moved
    if (len)
      std::memcpy(slots + size_t{at} * 2, slots + size_t{at_[node]} * 2, len * sizeof(uint32_t));
    if (c != kNoBlock) give_block(c, at_[node]);
    at_[node] = at;
    cls_[node] = next;
  }
  slots[size_t{at_[node]} * 2 + len] = v;
  len_[node] = len + 1;
}

bool RevEntries::remove(uint32_t node, uint32_t v) noexcept {
  const uint32_t len = len_[node];
  if (len == 0) return false;
  uint32_t* b = reinterpret_cast<uint32_t*>(arena_.data()) + size_t{at_[node]} * 2;
  for (uint32_t i = 0; i < len; ++i) {
    if (b[i] == v) {
      b[i] = b[len - 1];
      len_[node] = len - 1;
      return true;
    }
  }
  return false;
}

void RevEntries::take(uint32_t node, std::vector<uint32_t>& out) {
  out.clear();
  if (cls_[node] == kNoBlock) return;
  const uint32_t* b = reinterpret_cast<const uint32_t*>(arena_.data()) + size_t{at_[node]} * 2;
  out.assign(b, b + len_[node]);
  give_block(cls_[node], at_[node]);
  cls_[node] = kNoBlock;
  len_[node] = 0;
}

const uint32_t* RevEntries::entries(uint32_t node, size_t* n) const noexcept {
  *n = cls_[node] == kNoBlock ? 0 : len_[node];
  if (*n == 0) return nullptr;
  return reinterpret_cast<const uint32_t*>(arena_.data()) + size_t{at_[node]} * 2;
}

size_t RevEntries::bytes() const noexcept {
  size_t n = arena_.capacity() + at_.capacity() * 4 + len_.capacity() * 4 + cls_.capacity();
  for (const auto& f : free_) n += f.capacity() * sizeof(uint32_t);
  return n;
}

uint32_t Index::relink_start(uint32_t n) const noexcept {
  // The entry itself moved: its nearest-to-the-top live neighbour.
  for (size_t l = level_[n] + 1; l-- > 0;) {
    const int32_t* lst = list(n, l);
    for (int32_t i = 0; i < lst[0]; ++i) {
      const uint32_t nb = static_cast<uint32_t>(lst[1 + i]);
      if (nb != n && !deleted_[nb]) return nb;
    }
  }
  return kNoStart;
}

void Index::link_node(uint32_t n, bool relink) {
  // The walks as a plan, then the plan's links: every insert and relink takes the one path,
  // whether it was planned ahead or not. n's row holds its floats; the walks never measure n.
  InsertPlan& p = link_plan_;
  if (relink) {
    plan_relink_walks(n, row_data(n), p);
    relink_planned(n, p);
    return;
  }
  p.ids.clear();
  p.ends.clear();
  p.top = 0;
  p.level = level_[n];
  p.entry = entry_;
  if (entry_ != kNoEntry)
    plan_layers(n, n, row_data(n), static_cast<uint32_t>(entry_), level_[n], p);
  link_planned(n, p);
}

void Index::select_neighbours(uint32_t n, size_t lc, Scratch& s) const {
  // Every candidate of the walk, nearest first, through the diversity rule: a candidate is kept
  // unless a node already kept is strictly nearer to it than the new node is. The whole
  // candidate set takes part, as the far candidates are the ones that give the links towards
  // other regions.
  const size_t max_n = slots(lc);
  s.sel.assign(s.top.begin(), s.top.end());
  std::sort(s.sel.begin(), s.sel.end(), cand_order);
  s.kept.clear();
  s.refused.clear();
  for (const Cand& c : s.sel) {
    if (s.kept.size() >= max_n) break;
    if (c.id == n || deleted_[c.id]) continue;
    bool good = true;
    for (const Cand& kc : s.kept) {
      if (node_dist(c.id, kc.id, s.link_l2) < c.d) {
        good = false;
        break;
      }
    }
    (good ? s.kept : s.refused).push_back(c);
  }
  // In a dense region the rule alone keeps only a few bottom-layer neighbours, and the node then
  // gets as few back links: nodes added late end up named by few lists or by none (unreachable),
  // and are what high-breadth searches miss. The bottom list is topped up to M / 2 with the
  // nearest candidates the rule refused; more would mostly lengthen every walk's lists.
  const size_t floor0 = s_.M / 2;
  if (lc == 0)
    for (const Cand& c : s.refused) {
      if (s.kept.size() >= floor0) break;
      s.kept.push_back(c);
    }
}

bool Index::lists_node(uint32_t from, size_t l, uint32_t node) const noexcept {
  const int32_t* lst = list(from, l);
  for (int32_t i = 0; i < lst[0]; ++i)
    if (static_cast<uint32_t>(lst[1 + i]) == node) return true;
  return false;
}

void Index::drop_link(uint32_t from, size_t l, uint32_t node) noexcept {
  int32_t* lst = list(from, l);
  const size_t cnt = static_cast<size_t>(lst[0]);
  size_t w = 0;
  for (size_t i = 0; i < cnt; ++i) {
    if (static_cast<uint32_t>(lst[1 + i]) != node)
      lst[1 + w++] = lst[1 + i];
    else
      forget_link(from, node, l);
  }
  for (size_t i = w; i < cnt; ++i) lst[1 + i] = -1;
  lst[0] = static_cast<int32_t>(w);
}

void Index::replace_links(uint32_t n, size_t lc, const std::vector<Cand>& kept) {
  // n's list on lc becomes the new choice. Old neighbours that are no longer chosen stop naming
  // n (they chose it for where it was); new ones name it by the insert rule.
  const int32_t* lst = list(n, lc);
  const size_t old_cnt = static_cast<size_t>(lst[0]);
  int32_t old[2 * kMaxM];
  std::copy(lst + 1, lst + 1 + old_cnt, old);
  uint32_t ids[2 * kMaxM];
  size_t w = 0;
  for (const Cand& kc : kept) ids[w++] = kc.id;
  write_list(n, lc, ids, w);
  for (size_t i = 0; i < old_cnt; ++i) {
    const uint32_t o = static_cast<uint32_t>(old[i]);
    if (o == n || deleted_[o] || level_[o] < lc) continue;
    if (std::none_of(kept.begin(), kept.end(), [o](const Cand& c) { return c.id == o; }))
      drop_link(o, lc, n);
  }
  for (const Cand& kc : kept)
    if (level_[kc.id] >= lc && !lists_node(kc.id, lc, n)) add_link(kc.id, n, lc);
}

bool Index::add_upper(uint32_t n, size_t level) noexcept {
  if (level == 0) return true;
  const size_t old = upper_.size();
  const size_t old_blocks = named_by_up_.size();
  try {
    upper_.resize(old + level * blockU(), -1);
    for (size_t l = 0; l < level; ++l) upper_[old + l * blockU()] = 0;
    named_by_up_.resize(old_blocks + level);
    by_level_[level].push_back(n);
  } catch (...) {
    upper_.resize(old);
    named_by_up_.resize(old_blocks);
    return false;
  }
  return true;
}

int Index::attach_row(size_t row, const InsertPlan* plan, bool beside) {
  // The node tables already have room for this node (the caller ensured it); only the row
  // numbers, held from the first node off its own row on, may still need room. Past that the
  // node for `row` is always created: a failure below leaves it flagged deleted rather than
  // missing, and node numbers keep matching row numbers.
  const uint32_t n = static_cast<uint32_t>(count_);
  if (rows_follow_nodes_ && row != n) {
    // The first node off its own row: from here on every node's row is held.
    try {
      row_.reserve(level_.capacity());
    } catch (...) {
      soa_storage_mark_deleted(store_, row);
      return -1;
    }
  }
  ++version_;
  size_t level = plan ? plan->level : draw_level();
  if (plan) seed_ = plan->seed_after;
  const bool has_upper = add_upper(n, level);
  commit_node(row, level, has_upper);
  if (!has_upper) {
    set_deleted(n);
    soa_storage_mark_deleted(store_, row);
    return -1;
  }
  if (code_bytes_) {
    qz::binary::quantize_into(store_->data + row * dim_, dim_, &codes_[size_t(n) * code_bytes_]);
    has_code_[n] = 1;
  }
  try {
    if (beside)
      link_beside(n, *plan);
    else if (plan)
      link_planned(n, *plan);
    else
      link_node(n, false);
  } catch (...) {
    // The half-linked node goes as a delete does.
    flag_deleted(n);
    soa_storage_mark_deleted(store_, row);
    return -1;
  }
  return 0;
}

int Index::insert_vector(QZ_Vector* v) {
  if (planned_) return insert_planned(v);
  return add_vector(v, nullptr);
}

int Index::add_vector(QZ_Vector* v, const InsertPlan* plan) {
  if (!v || !v->data || v->dimension != dim_) return -1;
  if (count_ >= kMaxNodes) return -1;
  const Publishes published{*this};
  // Beside searches nothing may fail before the row is stored (the database counts it first).
  const bool beside = plan && commit_fits_beside(*plan);
  try {
    if (!beside) ensure_room(count_ + 1);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  QZ_Metadata* meta = v->metadata;
  v->metadata = nullptr;
  const size_t row = soa_storage_add(store_, v->data, meta);
  if (row == SIZE_MAX) {
    v->metadata = meta;
    return -1;
  }
  if (attach_row(row, plan, beside) != 0) return -1;
  vector_destroy(v);
  // Beside searches there is nothing to repair (commit_fits_beside), and a repair would change
  // lists in place.
  if (!beside) repair_slice(2 * s_.M);
  return 0;
}

int Index::insert_raw(const float* data, size_t dimension) {
  if (!data || dimension == 0 || dimension != dim_) return -1;
  if (count_ >= kMaxNodes) return -1;
  try {
    ensure_room(count_ + 1);
  } catch (...) {
    return -1;
  }
  const Publishes published{*this};
  const size_t row = soa_storage_add(store_, data, nullptr);
  if (row == SIZE_MAX) return -1;
  const int rc = attach_row(row);
  repair_slice(2 * s_.M);
  return rc;
}

int Index::link_existing_row(size_t row) {
  if (row >= store_->count || count_ >= kMaxNodes) return -1;
  try {
    ensure_room(count_ + 1);
  } catch (...) {
    return -1;
  }
  const Publishes published{*this};
  return attach_row(row);
}

bool Index::grow_owned_store(size_t rows) noexcept { return qz::soa::reserve_rows(store_, rows); }

int Index::reserve(size_t n) {
  if (n == 0) return -1;
  size_t total;
  if (!checked_add(count_, n, &total)) return -1;
  size_t cap;
  if (!checked_add(total, total / 4, &cap)) return -1;
  bool ok = true;
  try {
    if (level_.capacity() < total) ensure_room(cap);
  } catch (...) {
    ok = false;
  }
  if (owned_ && store_->capacity < total && !grow_owned_store(cap)) ok = false;
  return ok ? 0 : -1;
}

void Index::choose_entry_after_delete() noexcept {
  // The live node with the highest level, the lowest number among equals: the descent then still
  // starts from the top of the hierarchy. Deleted nodes never come back, so each level's cursor
  // only moves forward and a run of deletes costs no more than one pass over the nodes.
  for (size_t l = kMaxLevelHeld; l-- > 1;) {
    const std::vector<uint32_t>& b = by_level_[l];
    size_t& c = level_cursor_[l];
    while (c < b.size() && deleted_[b[c]]) ++c;
    if (c < b.size()) {
      entry_ = b[c];
      return;
    }
  }
  size_t& c = level_cursor_[0];
  while (c < count_ && deleted_[c]) ++c;
  entry_ = c < count_ ? c : kNoEntry;
}

size_t Index::repair_threshold() const noexcept {
  return threshold_ != SIZE_MAX ? threshold_ : std::max<size_t>(64, count_ / 8);
}

size_t Index::repair_step() {
  ++version_;
  // Each live list that named the node keeps its other members and fills the node's slot from
  // the node's own neighbours on that layer (choose_list): the rows reached only through the
  // node stay reachable, and the members chosen for the list's own node stay. The node's own
  // lists stay as they are (walks only pass through it). No list gains the node meanwhile: every
  // choice skips deleted nodes.
  Repair& r = repair_;
  if (r.node == kNoStart) {
    need_reverse();
    const uint32_t node = unrepaired_[unrepaired_head_];
    take_named_by(node, 0, r.who);
    const int32_t* own = list(node, 0);
    r.near0 = r.who;  // the node's layer-0 neighbours, both ways
    r.near0.insert(r.near0.end(), own + 1, own + 1 + own[0]);
    r.node = node;
    r.layer = 0;
    r.pos = 0;
    r.lists_done = false;
    // The queue drops its taken front once that is most of it (deletes may keep it from ever
    // running empty).
    if (++unrepaired_head_ == unrepaired_.size() ||
        (unrepaired_head_ >= 1024 && unrepaired_head_ * 2 >= unrepaired_.size())) {
      unrepaired_.erase(unrepaired_.begin(),
                        unrepaired_.begin() + static_cast<std::ptrdiff_t>(unrepaired_head_));
      unrepaired_head_ = 0;
    }
  }
  const uint32_t node = r.node;
  if (!r.lists_done) {
    if (r.pos < r.who.size()) {
      const uint32_t u = r.who[r.pos];
      if (u == node || deleted_[u] || !lists_node(u, r.layer, node)) {
        ++r.pos;
        return 0;
      }
      relist(u, r.layer, nullptr, 0);  // the node hands over its neighbours there
      ++r.pos;
      return 1;
    }
    if (r.layer < level_[node]) {
      take_named_by(node, r.layer + 1, r.who);
      ++r.layer;
    } else {
      r.lists_done = true;
    }
    r.pos = 0;
    return 0;
  }
  // A row that the node alone tied to the rest (an outlier reached only through it, its list
  // naming only the node) is then named by no live list, and no walk would reach it again: it
  // is linked again from the entry point, as an updated row is.
  if (r.pos < r.near0.size()) {
    const uint32_t v = r.near0[r.pos];
    if (v == node || deleted_[v] || v == entry_ || named_live0(v)) {
      ++r.pos;
      return 0;
    }
    link_node(v, true);
    ++r.pos;
    return s_.M;
  }
  deleted_[node] = kRepaired;
  r.node = kNoStart;
  r.who.clear();
  r.near0.clear();
  return 0;
}

void Index::repair_deleted(size_t lists) noexcept {
  const Publishes published{*this};
  try {
    while (lists > 0 && unrepaired() > 0) {
      const size_t spent = repair_step();
      lists -= std::min(lists, spent);
    }
  } catch (...) {
    // Out of memory: the step is retried by a later slice; until then walks pass through the
    // node and a save leaves it out, both sound.
  }
}

void Index::repair_slice(size_t lists) noexcept {
  repair_deleted(lists);
  const size_t limit = repair_threshold();
  try {
    while (unrepaired() > limit) repair_step();
  } catch (...) {
  }
}

bool Index::named_live0(uint32_t v) const noexcept {
  size_t n = 0;
  const uint32_t* e = named_by0_.entries(v, &n);
  for (size_t i = 0; i < n; ++i)
    if (!deleted_[e[i]] && lists_node(e[i], 0, v)) return true;
  return false;
}

void Index::flag_deleted(uint32_t node) noexcept {
  try {
    unrepaired_.push_back(node);
    set_deleted(node, kUnrepaired);
  } catch (...) {
    // Out of memory: never repaired, the lists that name it skip it as lists of a deleted node
    // always could; a save leaves it out of every list.
    set_deleted(node, kRepaired);
  }
  if (entry_ == node) choose_entry_after_delete();
}

int Index::remove(size_t node) {
  // A delete costs a flag; the lists that name the node (found by their reverse entries, never
  // by a pass over every node) are repaired by later writes, or now past the threshold.
  if (node >= count_ || deleted_[node]) return -1;
  const Publishes published{*this};
  ++version_;
  flag_deleted(static_cast<uint32_t>(node));
  repair_slice(0);
  return 0;
}

int Index::update(size_t node, const float* data, size_t dimension) {
  if (!data || node >= count_ || dimension != dim_ || deleted_[node]) return -1;
  const bool planned = take_update_plan(node, data);
  const Publishes published{*this};
  ++version_;
  if (soa_storage_update_data(store_, row_of(node), data) != 0) return -1;
  if (norms_ok_ && norm_.size() == count_) {
    if (kernels_path_now() == norm_path_) {
      norm_[node] = row_norm(row_of(node));
    } else {
      norms_held_.store(false, std::memory_order_release);
      norms_ok_ = false;
      norm_.clear();
    }
  }
  if (code_bytes_) {
    qz::binary::quantize_into(row_data(node), dim_, &codes_[node * code_bytes_]);
    has_code_[node] = 1;
  }
  // The node keeps its number but is linked again for where its row now is; a failure (memory)
  // leaves it with lists that are still valid, only chosen for the old row.
  try {
    if (planned)
      relink_planned(static_cast<uint32_t>(node), update_plan_);
    else
      link_node(static_cast<uint32_t>(node), true);
  } catch (...) {
  }
  repair_slice(2 * s_.M);
  return 0;
}

const int32_t* Index::links(size_t node, size_t l, size_t* n) const noexcept {
  const int32_t* lst = list(node, l);
  *n = static_cast<size_t>(lst[0]);
  return lst + 1;
}

}  // namespace qz::hnsw
