// Graph walks shared by inserts and searches: per-thread scratch, the scoring functors and the
// greedy descent and layer search.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "index/hnsw_index.hpp"
#include "math/kernels.hpp"
#include "quant/binary_quant.hpp"

namespace qz::hnsw {

// What one thread's walks did: expanded nodes ("hops"), the entries of their lists, and the rows
// measured. Read by benchmarks; a few additions per expanded node.
struct WalkCounts {
  uint64_t hops = 0;
  uint64_t listed = 0;
  uint64_t measured = 0;
};

// Scratch of one thread's walks. Visited marks are generation stamps: a pass costs one
// increment, and the array is cleared only when the stamp wraps.
struct Scratch {
  std::vector<uint8_t> visited;
  uint8_t epoch = 0;
  std::vector<Cand> cand;  // min-heap of nodes still to expand
  std::vector<Cand> top;   // max-heap of the best `ef` found (the result set)
  std::vector<uint32_t> ids;
  std::vector<Cand> sel;
  std::vector<Cand> kept;
  std::vector<Cand> refused;  // candidates the diversity rule turned down, nearest first
  std::vector<Cand> prune;
  std::vector<uint8_t> qcode;
  WalkCounts counts;
  // While a node is linked: the squared-L2 kernel its walk chose (null: the plain one), which
  // its neighbour choices then use too.
  kernels::PairKernel link_l2 = nullptr;
  // The node count of the view the current search walks (Index::Reading); lists a commit
  // beside it has marked are read as that view holds them.
  size_t view = SIZE_MAX;

  Scratch() : ids(2 * kMaxM + 1) {}

  // Starts a pass over an index of n nodes.
  void begin(size_t n) {
    if (visited.size() < n) visited.resize(n + n / 4 + 64, 0);
    if (++epoch == 0) {
      std::fill(visited.begin(), visited.end(), uint8_t{0});
      epoch = 1;
    }
  }
};

// This thread's scratch (defined in hnsw_search.cpp).
Scratch& thread_scratch();

// Holds a link's kernel choice (Scratch::link_l2) for that link only: cleared when it ends.
struct LinkKernel {
  Scratch& s;
  ~LinkKernel() { s.link_l2 = nullptr; }
};

enum class Kind { L2, Cos, Dot, L1 };

inline Kind kind_of(QZ_DistanceType t) noexcept {
  switch (t) {
    case QZ_DISTANCE_COSINE:
      return Kind::Cos;
    case QZ_DISTANCE_DOT_PRODUCT:
      return Kind::Dot;
    case QZ_DISTANCE_MANHATTAN:
      return Kind::L1;
    default:
      return Kind::L2;  // Euclidean, Hamming and unknown values walk by squared L2
  }
}

// Score of row x against q (qnorm = |q| for cosine); smaller is nearer.
template <Kind K>
inline float exact(const float* q, const float* x, size_t dim, float qnorm) noexcept {
  if constexpr (K == Kind::L2) {
    return kernels::l2_squared(q, x, dim);
  } else if constexpr (K == Kind::Dot) {
    return -kernels::inner_product(q, x, dim);
  } else if constexpr (K == Kind::Cos) {
    float dot = kernels::inner_product(q, x, dim);
    float p = qnorm * std::sqrt(kernels::inner_product(x, x, dim));
    return p > 0.0f ? 1.0f - dot / p : 1.0f;
  } else {
    return kernels::manhattan(q, x, dim);
  }
}

inline float exact_any(Kind k, const float* q, const float* x, size_t dim, float qnorm) noexcept {
  switch (k) {
    case Kind::Cos:
      return exact<Kind::Cos>(q, x, dim, qnorm);
    case Kind::Dot:
      return exact<Kind::Dot>(q, x, dim, qnorm);
    case Kind::L1:
      return exact<Kind::L1>(q, x, dim, qnorm);
    default:
      return exact<Kind::L2>(q, x, dim, qnorm);
  }
}

// The score a hit reports: the metric's sums as distance() adds them (one accumulator, index
// order), so it is the same on every machine, whatever kernel the walk measured with (squared
// for Euclidean, Hamming and unknown values, as the walk's).
inline float reported(Kind k, const float* q, const float* x, size_t dim) noexcept {
  switch (k) {
    case Kind::Cos:
      return kernels::cosine(q, x, dim);
    case Kind::Dot:
      return kernels::dot_product(q, x, dim);
    case Kind::L1:
      return kernels::manhattan(q, x, dim);
    default:
      return kernels::euclidean_squared(q, x, dim);
  }
}

// A NaN score would stall the heaps (it compares false both ways): walks treat it as farthest.
inline float walk_score(float d) noexcept {
  return d == d ? d : std::numeric_limits<float>::infinity();
}

// Comparators as function objects, so the heap and sort templates inline them; as function
// pointers each comparison of a walk's heaps was an indirect call.
inline constexpr auto cand_greater = [](const Cand& a, const Cand& b) noexcept {
  return a.d > b.d;
};
inline constexpr auto cand_less = [](const Cand& a, const Cand& b) noexcept { return a.d < b.d; };
// Total order for final selections: distance, then node number.
inline constexpr auto cand_order = [](const Cand& a, const Cand& b) noexcept {
  return a.d < b.d || (a.d == b.d && a.id < b.id);
};

// Replaces the root of the max-heap h[0..n) and sifts it down.
inline void replace_top(Cand* h, size_t n, Cand c) noexcept {
  size_t i = 0;
  for (;;) {
    size_t l = 2 * i + 1;
    if (l >= n) break;
    if (l + 1 < n && h[l + 1].d > h[l].d) ++l;
    if (!(h[l].d > c.d)) break;
    h[i] = h[l];
    i = l;
  }
  h[i] = c;
}
inline void replace_top(std::vector<Cand>& h, Cand c) noexcept {
  replace_top(h.data(), h.size(), c);
}

inline constexpr size_t kPrefetchBytes = 1024;

struct Walker {
  // Calls run(measure) with the exact measure (no codes) of kind k for query q (|q| = qnorm):
  // the insert walks' one dispatch on the metric.
  template <class Run>
  static void with_exact_measure(const Index& ix, Kind k, const float* q, float qnorm, Run&& run);

  // Scores nodes against a query: by code when `Codes` and the node has one, else exactly.
  template <Kind K, bool Codes>
  struct Measure {
    static constexpr Kind kind = K;
    const Index& ix;
    const float* q;
    float qnorm;
    const uint8_t* qcode;
    // Fetched once per walk rather than looked up on every call.
    kernels::PairKernel kernel =
        K == Kind::L2 ? kernels::l2_squared_kernel() : kernels::inner_product_kernel();
    const float* base = ix.store_->data;
    const size_t* rows = ix.rows_follow_nodes_ ? nullptr : ix.row_.data();
    size_t dim = ix.dim_;
    const float* norms = K == Kind::Cos ? ix.search_norms() : nullptr;

    const float* ptr(uint32_t n) const noexcept {
      return base + (rows ? rows[n] : size_t{n}) * dim;
    }
    float operator()(uint32_t n) const noexcept {
      if constexpr (Codes) {
        if (ix.has_code_[n])
          return static_cast<float>(binary::hamming(qcode, &ix.codes_[size_t(n) * ix.code_bytes_],
                                                    ix.code_bytes_, ix.dim_));
      }
      const float* x = ptr(n);
      if constexpr (K == Kind::L2) {
        return walk_score(kernel(q, x, dim));
      } else if constexpr (K == Kind::Dot) {
        return walk_score(-kernel(q, x, dim));
      } else if constexpr (K == Kind::Cos) {
        if (!norms) return walk_score(exact<K>(q, x, dim, qnorm));
        // exact<Cos> with |x| from the table: the same operations in the same order.
        const float dot = kernel(q, x, dim);
        const float p = qnorm * norms[n];
        return walk_score(p > 0.0f ? 1.0f - dot / p : 1.0f);
      } else {
        return walk_score(exact<K>(q, x, dim, qnorm));
      }
    }
    // The first line of what measuring n reads (enough to start the page walk early).
    void prefetch(uint32_t n) const noexcept {
      if constexpr (Codes) {
        if (ix.has_code_[n]) {
          __builtin_prefetch(&ix.codes_[size_t(n) * ix.code_bytes_]);
          return;
        }
      }
      __builtin_prefetch(ptr(n));
    }
    // All of it, up to kPrefetchBytes.
    void prefetch_all(uint32_t n) const noexcept {
      if constexpr (Codes) {
        if (ix.has_code_[n]) return;
      }
      const char* p = reinterpret_cast<const char*>(ptr(n));
      const size_t bytes = std::min(dim * sizeof(float), kPrefetchBytes);
      for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o);
      __builtin_prefetch(ix.list0(n));  // the count and first slots, should n be expanded
    }
  };

  // Rows of tiny values (faded ink) send most squares down the CPU's slow path. A walk watches
  // its first plain scores (watch_tiny, then quiet_if_tiny) and, if they raised the CPU's flags,
  // takes the quiet kernel for the rest: the same sums bit for bit, at a few more operations a
  // step that rows of ordinary values would only pay for.
  template <class Msr>
  static unsigned watch_tiny() noexcept {
    if constexpr (Msr::kind == Kind::L2) return kernels::tiny_watch_begin();
    return 0;
  }
  template <class Msr>
  static void quiet_if_tiny(Msr& m, unsigned saved) noexcept {
    if constexpr (Msr::kind == Kind::L2) {
      if (kernels::tiny_watch_end(saved)) m.kernel = kernels::l2_squared_quiet_kernel();
    }
  }

  // Greedy descent over layers from_level down to to_level (to_level >= 1): moves to any live
  // neighbour other than `skip` strictly nearer than the current node, rescanning after each
  // change.
  template <class Msr>
  static uint32_t greedy(const Index& ix, Scratch& s, const Msr& m, uint32_t cur, float& curd,
                         size_t from_level, size_t to_level, uint32_t skip = kNoStart) noexcept {
    for (size_t l = from_level; l >= to_level && l > 0; --l) {
      bool changed = true;
      while (changed) {
        changed = false;
        size_t cnt;
        const int32_t* lst = ix.seen(cur, l, s.view, &cnt);
        ++s.counts.hops;
        s.counts.listed += cnt;
        size_t n = 0;
        const bool any_deleted = ix.n_deleted_ != 0;
        for (size_t i = 0; i < cnt; ++i) {
          const uint32_t nb = static_cast<uint32_t>(lst[i]);
          if ((any_deleted && ix.deleted_[nb]) || ix.level_[nb] < l || nb == skip) continue;
          s.ids[n++] = nb;
          m.prefetch(nb);
        }
        s.counts.measured += n;
        for (size_t i = 0; i < n; ++i) {
          const float d = m(s.ids[i]);
          if (d < curd) {
            curd = d;
            cur = s.ids[i];
            changed = true;
          }
        }
      }
    }
    return cur;
  }

  // Best-first search on one layer from `entry` with a result set of `ef`; leaves the result
  // set in s.top (a max-heap). Expanding stops when the nearest unexpanded candidate is farther
  // than the worst kept while the set is full. The caller has begun the pass. Inserts walk any
  // layer and expand only nodes that reach it; searches walk layer 0.
  template <bool Insert, class Msr>
  static void layer_search(const Index& ix, Scratch& s, const Msr& m, uint32_t entry, float entry_d,
                           size_t ef, size_t layer) {
    if (ix.n_deleted_)
      layer_walk<Insert, true>(ix, s, m, entry, entry_d, ef, layer);
    else
      layer_walk<Insert, false>(ix, s, m, entry, entry_d, ef, layer);
  }

  // The unvisited neighbours of the list `lst` (its count first) to measure into `ids`, every
  // one marked visited; gathered without a branch per slot: every slot is marked and written,
  // and the count advances only for the ones to measure: live nodes and deleted ones whose
  // namers still wait for repair (walked through, never hits). Returns that count and counts
  // the hop.
  template <bool AnyDeleted>
  static size_t fresh_neighbours(const int32_t* lst, uint8_t* vis, uint8_t ep, const uint8_t* del,
                                 uint32_t* ids, Scratch& s) {
    const size_t n =
        gather_fresh<AnyDeleted>(lst + 1, static_cast<size_t>(lst[0]), vis, ep, del, ids);
    ++s.counts.hops;
    s.counts.listed += static_cast<size_t>(lst[0]);
    s.counts.measured += n;
    return n;
  }

  // fresh_neighbours of the `cnt` slots at `slot`, without its counts, for a walk that keeps
  // them in locals.
  template <bool AnyDeleted>
  static size_t gather_fresh(const int32_t* slot, size_t cnt, uint8_t* vis, uint8_t ep,
                             const uint8_t* del, uint32_t* ids) noexcept {
    size_t n = 0;
    for (size_t i = 0; i < cnt; ++i) {
      const uint32_t nb = static_cast<uint32_t>(slot[i]);
      const bool fresh = vis[nb] != ep;
      vis[nb] = ep;
      ids[n] = nb;
      n += static_cast<size_t>(fresh & (!AnyDeleted || del[nb] != Index::kRepaired));
    }
    return n;
  }

  // layer_search; without deleted nodes (AnyDeleted false) no deleted flag is read. A deleted
  // node still named by lists that wait for repair is measured and expanded as a live one is,
  // so the rows reached through it stay reachable, but never enters the result set.
  //
  // The heaps live in the scratch's vectors but are kept as pointers and counts here, and the
  // measure and the list table as locals: every visited mark is a byte store, which may alias
  // anything in memory, so fields read through references were loaded again after each one.
  // The heap steps are std's on the same ranges, so ties fall exactly as they did.
  template <bool Insert, bool AnyDeleted, class Msr>
  static void layer_walk(const Index& ix, Scratch& s, const Msr& measure, uint32_t entry,
                         float entry_d, size_t ef, size_t layer) {
    s.top.clear();
    s.cand.clear();
    if (ef == 0) return;
    const Msr m = measure;
    const char* const links0 = ix.links0_.data();
    const size_t stride0 = ix.stride0_;
    const size_t view = s.view;
    // Room for every push of one expansion: at most a list's slots.
    const size_t slots = ix.slots(layer);
    // The result set grows to ef as it fills (a wide ef may never fill), the candidates by
    // doubling.
    s.top.resize(std::min<size_t>(ef, 64));
    if (s.cand.size() < 2 * slots + 1) s.cand.resize(2 * slots + 1);
    Cand* top = s.top.data();
    Cand* cand = s.cand.data();
    size_t nt = 0, nc = 0, top_room = s.top.size(), cand_room = s.cand.size();
    const uint8_t* del = ix.deleted_.data();
    const uint8_t* level = ix.level_.data();
    const uint8_t ep = s.epoch;
    uint8_t* vis = s.visited.data();
    uint32_t* ids = s.ids.data();
    uint64_t hops = 0, listed = 0, measured = 0;
    vis[entry] = ep;
    if (!(AnyDeleted && del[entry])) top[nt++] = {entry_d, entry};
    cand[nc++] = {entry_d, entry};
    while (nc != 0) {
      const Cand c = cand[0];
      std::pop_heap(cand, cand + nc, cand_greater);
      --nc;
      if (!(c.d < FLT_MAX)) break;
      if (nt >= ef && c.d > top[0].d) break;
      if (Insert && level[c.id] < layer) continue;
      if (nc != 0) {
        if constexpr (Insert) {
          __builtin_prefetch(ix.list(cand[0].id, layer));
        } else {
          const char* p = links0 + cand[0].id * stride0;
          for (size_t o = 0; o < stride0; o += 64) __builtin_prefetch(p + o);
          __builtin_prefetch(p + stride0 - 1);
        }
      }
      if (cand_room - nc < slots) {
        s.cand.resize(std::max(2 * cand_room, nc + slots));
        cand = s.cand.data();
        cand_room = s.cand.size();
      }
      // fresh_neighbours, with its counts kept here.
      size_t cnt;
      const int32_t* slot = ix.seen(c.id, Insert ? layer : 0, view, &cnt);
      const size_t n = gather_fresh<AnyDeleted>(slot, cnt, vis, ep, del, ids);
      ++hops;
      listed += cnt;
      measured += n;
      // The first line of every row to measure now (its page walk starts), each whole row one
      // step before it is measured.
      for (size_t i = 0; i < n; ++i) m.prefetch(ids[i]);
      if (n) m.prefetch_all(ids[0]);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t nb = ids[i];
        if (i + 1 < n) m.prefetch_all(ids[i + 1]);
        const float d = m(nb);
        if (AnyDeleted && del[nb]) {
          if (nt >= ef && !(d < top[0].d)) continue;
        } else if (nt < ef) {
          if (nt == top_room) {
            s.top.resize(std::min(ef, 2 * top_room));
            top = s.top.data();
            top_room = s.top.size();
          }
          top[nt++] = {d, nb};
          std::push_heap(top, top + nt, cand_less);
        } else if (d < top[0].d) {
          replace_top(top, nt, {d, nb});
        } else {
          continue;
        }
        cand[nc++] = {d, nb};
        std::push_heap(cand, cand + nc, cand_greater);
      }
    }
    s.top.resize(nt);
    s.counts.hops += hops;
    s.counts.listed += listed;
    s.counts.measured += measured;
  }

  // layer_search on layer 0 for a filtered search: every neighbour the unfiltered walk measures
  // is measured and, while it could still improve the result set, expanded, as in that walk;
  // only live nodes that `admit` enter the result set s.top, so the walk goes on through nodes
  // that do not pass (or are deleted) until `ef` that pass are held and nothing nearer is left.
  template <class Msr, class Admit>
  static void filtered_walk(const Index& ix, Scratch& s, const Msr& m, uint32_t entry,
                            float entry_d, size_t ef, Admit&& admit) {
    s.top.clear();
    s.cand.clear();
    if (ef == 0) return;
    const uint8_t ep = s.epoch;
    uint8_t* vis = s.visited.data();
    const uint8_t* del = ix.deleted_.data();
    const bool any_deleted = ix.n_deleted_ != 0;
    uint32_t* ids = s.ids.data();
    vis[entry] = ep;
    if (!(any_deleted && del[entry]) && admit(entry)) s.top.push_back({entry_d, entry});
    s.cand.push_back({entry_d, entry});
    while (!s.cand.empty()) {
      const Cand c = s.cand.front();
      std::pop_heap(s.cand.begin(), s.cand.end(), cand_greater);
      s.cand.pop_back();
      if (!(c.d < FLT_MAX)) break;
      if (s.top.size() >= ef && c.d > s.top.front().d) break;
      if (!s.cand.empty()) ix.prefetch_list0(s.cand.front().id);
      const int32_t* lst = ix.list0(c.id);
      const size_t n = any_deleted ? fresh_neighbours<true>(lst, vis, ep, del, ids, s)
                                   : fresh_neighbours<false>(lst, vis, ep, del, ids, s);
      for (size_t i = 0; i < n; ++i) m.prefetch(ids[i]);
      if (n) m.prefetch_all(ids[0]);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t nb = ids[i];
        if (i + 1 < n) m.prefetch_all(ids[i + 1]);
        const float d = m(nb);
        const bool room = s.top.size() < ef;
        if (!room && !(d < s.top.front().d)) continue;
        s.cand.push_back({d, nb});
        std::push_heap(s.cand.begin(), s.cand.end(), cand_greater);
        if ((any_deleted && del[nb]) || !admit(nb)) continue;
        if (room) {
          s.top.push_back({d, nb});
          std::push_heap(s.top.begin(), s.top.end(), cand_less);
        } else {
          replace_top(s.top, {d, nb});
        }
      }
    }
  }
};

template <class Run>
void Walker::with_exact_measure(const Index& ix, Kind k, const float* q, float qnorm, Run&& run) {
  switch (k) {
    case Kind::Cos:
      run(Measure<Kind::Cos, false>{ix, q, qnorm, nullptr});
      break;
    case Kind::Dot:
      run(Measure<Kind::Dot, false>{ix, q, qnorm, nullptr});
      break;
    case Kind::L1:
      run(Measure<Kind::L1, false>{ix, q, qnorm, nullptr});
      break;
    default:
      run(Measure<Kind::L2, false>{ix, q, qnorm, nullptr});
      break;
  }
}

}  // namespace qz::hnsw
