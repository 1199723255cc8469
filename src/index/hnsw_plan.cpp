// A single insert in two halves: the walks and neighbour choices, which only read the graph and
// are most of an insert's cost, then the node and its links. The owner runs the first beside
// searches and holds them off only for the second.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/grow_table.hpp"
#include "index/hnsw_walk.hpp"
#include "schema/vector.h"

namespace qz::hnsw {

int Index::prepare_insert(const float* data, size_t dimension, InsertPlan& plan) const noexcept {
  if (!data || dimension != dim_ || count_ >= kMaxNodes) return -1;
  try {
    plan_walks(data, plan);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

void Index::plan_walks(const float* q, InsertPlan& p) const {
  // link_node's walks for a node that is not there yet: no list names it, so they skip nothing
  // for it, and the lists their choices read are the ones link_node would read (the links it adds
  // on one layer are never read by the walks and choices of the layers below).
  p.version = version_;
  p.ids.clear();
  p.ends.clear();
  uint32_t seed = seed_;
  p.level = level_of_draw(rand_r(&seed));
  p.seed_after = seed;
  p.entry = entry_;
  p.top = 0;
  if (entry_ == kNoEntry) return;
  // The number the node will get: no node is skipped.
  plan_layers(static_cast<uint32_t>(count_), kNoStart, q, static_cast<uint32_t>(entry_), p.level,
              p);
}

void Index::plan_layers(uint32_t n, uint32_t skip, const float* q, uint32_t e0, size_t L,
                        InsertPlan& p) const {
  const size_t e_level = level_[e0];
  p.top = std::min(L, e_level);
  p.ends.reserve(p.top + 1);
  p.ids.reserve((p.top + 2) * s_.M);  // M a layer above 0, up to 2M on it
  Scratch& s = thread_scratch();
  const Kind k = kind_of(s_.metric);
  const float qn = k == Kind::Cos ? std::sqrt(kernels::inner_product(q, q, dim_)) : 0.0f;
  LinkKernel link_kernel{s};
  auto run = [&](auto msr) {
    uint32_t e = e0;
    const unsigned saved = Walker::watch_tiny<decltype(msr)>();
    float ed = msr(e);
    if (e_level > L) e = Walker::greedy(*this, s, msr, e, ed, e_level, L + 1, skip);
    Walker::quiet_if_tiny(msr, saved);
    if constexpr (decltype(msr)::kind == Kind::L2) s.link_l2 = msr.kernel;
    for (size_t lc = p.top + 1; lc-- > 0;) {
      s.begin(count_);
      if (skip != kNoStart) s.visited[skip] = s.epoch;
      Walker::layer_search<true>(*this, s, msr, e, ed, s_.ef_construction, lc);
      select_neighbours(n, lc, s);
      for (const Cand& c : s.kept) p.ids.push_back(c.id);
      p.ends.push_back(static_cast<uint32_t>(p.ids.size()));
    }
  };
  Walker::with_exact_measure(*this, k, q, qn, run);
}

void Index::link_planned(uint32_t n, const InsertPlan& p, bool copies) {
  need_reverse();
  if (p.entry == kNoEntry) {
    entry_ = n;
    return;
  }
  if (level_[p.entry] < level_[n]) entry_ = n;
  Scratch& s = thread_scratch();
  LinkKernel link_kernel{s};
  // A full list that takes the node is chosen again with the kernel the walks measured with (the
  // quiet one only differs in speed).
  if (kind_of(s_.metric) == Kind::L2) s.link_l2 = kernels::l2_squared_kernel();
  size_t b = 0;
  for (size_t i = 0; i < p.ends.size(); ++i) {
    const size_t lc = p.top - i;
    for (; b < p.ends[i]; ++b) {
      const uint32_t nb = p.ids[b];
      add_link(n, nb, lc);
      if (level_[nb] >= lc) add_link(nb, n, lc, copies ? shadow_of(nb, lc) : nullptr);
    }
  }
}

int Index::plan_next_insert(const float* data, size_t dimension) noexcept {
  planned_ = false;
  if (build_reverse_entries() != 0) {
    errno = ENOMEM;
    return -1;
  }
  warm_next_node();
  if (prepare_insert(data, dimension, next_) != 0) return -1;
  try {
    next_data_.assign(data, data + dim_);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  // Without the room the commit keeps searches out, as it always may.
  try {
    room_beside(next_.ids.size());
  } catch (...) {
  }
  planned_ = true;
  return 0;
}

int Index::insert_planned(QZ_Vector* v) {
  planned_ = false;
  if (v && v->data && v->dimension == dim_ &&
      std::memcmp(v->data, next_data_.data(), dim_ * sizeof(float)) == 0)
    return commit_insert(next_, v);
  return insert_vector(v);
}

void Index::plan_relink_walks(uint32_t n, const float* q, InsertPlan& p) const {
  // As link_node(n, true) walks once n's row holds q: the walks never measure n itself (it is
  // skipped and marked visited), so its floats in the store do not matter to them yet.
  p.version = version_;
  p.ids.clear();
  p.ends.clear();
  p.top = 0;
  p.entry = kNoEntry;
  if (entry_ == kNoEntry) return;
  const size_t L = level_[n];
  uint32_t e0 = static_cast<uint32_t>(entry_);
  if (e0 == n) {
    e0 = relink_start(n);
    if (e0 == kNoStart) return;
  }
  p.entry = e0;
  plan_layers(n, n, q, e0, L, p);
}

int Index::plan_next_update(size_t node, const float* data, size_t dimension) noexcept {
  update_planned_ = false;
  if (!data || node >= count_ || dimension != dim_ || deleted_[node]) return -1;
  if (build_reverse_entries() != 0) {
    errno = ENOMEM;
    return -1;
  }
  try {
    plan_relink_walks(static_cast<uint32_t>(node), data, update_plan_);
    update_data_.assign(data, data + dim_);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  update_node_ = node;
  update_planned_ = true;
  return 0;
}

bool Index::take_update_plan(size_t node, const float* data) noexcept {
  if (!update_planned_) return false;
  update_planned_ = false;
  return node == update_node_ && update_plan_.version == version_ &&
         std::memcmp(data, update_data_.data(), dim_ * sizeof(float)) == 0;
}

void Index::relink_planned(uint32_t n, const InsertPlan& p) {
  need_reverse();
  if (entry_ == kNoEntry) {
    entry_ = n;
    return;
  }
  if (p.entry == kNoEntry) return;  // nothing reachable to link to
  Scratch& s = thread_scratch();
  LinkKernel link_kernel{s};
  if (kind_of(s_.metric) == Kind::L2) s.link_l2 = kernels::l2_squared_kernel();
  size_t b = 0;
  for (size_t i = 0; i < p.ends.size(); ++i) {
    s.kept.clear();
    for (; b < p.ends[i]; ++b) s.kept.push_back({0.0f, p.ids[b]});
    replace_links(n, p.top - i, s.kept);
  }
}

void Index::warm_next_node() noexcept {
  // 64 KiB at a time, as the next node's bytes reach the part not made resident yet: small
  // steps, so that no one insert pays for hundreds of pages at once.
  constexpr size_t kAhead = size_t{64} << 10;
  const size_t list_end = (count_ + 1) * stride0_;
  if (list_end > warm_lists_) {
    warm_lists_ = list_end - stride0_ + kAhead;
    qz::grow_table::populate(links0_.data(), list_end - stride0_, warm_lists_);
  }
  const size_t row_bytes = dim_ * sizeof(float);
  const size_t row_end = (store_->count + 1) * row_bytes;
  if (row_end > warm_rows_) {
    warm_rows_ = row_end - row_bytes + kAhead;
    qz::grow_table::populate(store_->data, row_end - row_bytes, warm_rows_);
  }
}

int Index::commit_insert(const InsertPlan& plan, QZ_Vector* v) {
  if (plan.version != version_) return insert_vector(v);  // the graph moved since: plan afresh
  return add_vector(v, &plan);
}

}  // namespace qz::hnsw
