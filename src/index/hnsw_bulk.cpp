// The bulk insert: rows taken in batches, each batch's rows searched in parallel over the graph as
// it stood before the batch, their lists and the back links then computed in parallel per list
// and written in one fixed order, so the graph does not depend on the thread count.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "core/threads.hpp"
#include "index/hnsw_walk.hpp"
#include "schema/soa_storage.hpp"

namespace qz::hnsw {

namespace {

// Batch sizes: an eighth of the graph, within these bounds. A batch's rows do not find each other
// through the graph (only by measuring the batch's earlier rows), so it stays small beside the
// graph; the bounds depend on the graph alone, never on the threads.
constexpr size_t kBulkMin = 32;
constexpr size_t kBulkMax = 512;
// Calls of fewer rows than this stay on the calling thread.
constexpr size_t kBulkThreaded = 4 * kBulkMin;
constexpr size_t kRowsPerRun = 4;
constexpr size_t kListsPerRun = 64;

// One back link (or, with from == target, the node's own list) of a batch.
struct BulkAdd {
  uint32_t layer;
  uint32_t target;
  uint32_t from;
};

}  // namespace

struct Index::BulkBatch {
  uint32_t first = 0;  // the batch's first node
  size_t count = 0;
  size_t e0 = kNoEntry;        // the entry point before the batch
  size_t stride = 0;           // uint32 slots of one list copy: a count, then 2M slots
  std::vector<size_t> base;    // per row: its first list in `kept`
  std::vector<uint32_t> kept;  // per row and layer, nearest layer first: a count, then the nodes

  uint32_t* list_of(uint32_t n, size_t l) noexcept { return &kept[base[n - first] + l * stride]; }
};

void Index::bulk_choose(uint32_t n, BulkBatch& b) {
  // link_node's walk and choice, reading only: the batch's nodes are in no list yet, so the walk
  // sees the graph as it was before the batch; the batch's earlier nodes then join the result
  // set as if the walk had met them.
  Scratch& s = thread_scratch();
  const size_t L = level_[n];
  const size_t e0 = b.e0;
  const size_t e_level = e0 == kNoEntry ? 0 : level_[e0];
  const float* q = row_data(n);
  const Kind k = kind_of(s_.metric);
  const float qn = k == Kind::Cos ? std::sqrt(kernels::inner_product(q, q, dim_)) : 0.0f;
  struct LinkKernel {
    Scratch& s;
    ~LinkKernel() { s.link_l2 = nullptr; }
  } link_kernel{s};
  const size_t ef = s_.ef_construction;
  auto run = [&](auto msr) {
    uint32_t e = 0;
    float ed = 0.0f;
    if (e0 != kNoEntry) {
      e = static_cast<uint32_t>(e0);
      const unsigned saved = Walker::watch_tiny<decltype(msr)>();
      ed = msr(e);
      if (e_level > L) e = Walker::greedy(*this, s, msr, e, ed, e_level, L + 1, n);
      Walker::quiet_if_tiny(msr, saved);
    }
    if constexpr (decltype(msr)::kind == Kind::L2) s.link_l2 = msr.kernel;
    for (size_t lc = L + 1; lc-- > 0;) {
      if (e0 != kNoEntry && lc <= e_level) {
        s.begin(count_);
        s.visited[n] = s.epoch;
        Walker::layer_search<true>(*this, s, msr, e, ed, ef, lc);
      } else {
        s.top.clear();
      }
      for (uint32_t j = b.first; j < n && ef > 0; ++j) {
        if (level_[j] < lc) continue;
        const float d = msr(j);
        if (s.top.size() < ef) {
          s.top.push_back({d, j});
          std::push_heap(s.top.begin(), s.top.end(), cand_less);
        } else if (d < s.top.front().d) {
          replace_top(s.top, {d, j});
        }
      }
      select_neighbours(n, lc, s);
      uint32_t* lst = b.list_of(n, lc);
      size_t w = 0;
      for (const Cand& kc : s.kept) lst[1 + w++] = kc.id;
      lst[0] = static_cast<uint32_t>(w);
    }
  };
  Walker::with_exact_measure(*this, k, q, qn, run);
}

void Index::bulk_add_link(uint32_t from, size_t l, uint32_t* lst, uint32_t to, Scratch& s) const {
  // add_link on a copy of the list: appended while there is room, else chosen again as relist
  // chooses (the same rule, on the copy).
  const size_t cnt = lst[0];
  const size_t cap = slots(l);
  if (cnt < cap) {
    lst[1 + cnt] = to;
    lst[0] = static_cast<uint32_t>(cnt + 1);
    return;
  }
  s.prune.clear();
  for (size_t i = 0; i < cnt; ++i) {
    const uint32_t nb = lst[1 + i];
    if (!deleted_[nb]) s.prune.push_back({0.0f, nb});
  }
  const size_t members = s.prune.size();
  if (to != from && !deleted_[to] && level_[to] >= l &&
      std::none_of(s.prune.begin(), s.prune.begin() + static_cast<std::ptrdiff_t>(members),
                   [to](const Cand& c) { return c.id == to; }))
    s.prune.push_back({0.0f, to});
  uint32_t* ids = s.ids.data();  // room for 2 * kMaxM + 1 >= cap
  size_t w = 0;
  if (s.prune.size() <= cap) {
    for (const Cand& c : s.prune) ids[w++] = c.id;
  } else {
    for (Cand& c : s.prune) c.d = node_dist(from, c.id);
    std::sort(s.prune.begin(), s.prune.end(), cand_order);
    size_t to_drop = s.prune.size() - cap;
    for (const Cand& c : s.prune) {
      if (to_drop == 0) {
        ids[w++] = c.id;
        continue;
      }
      if (w == cap) break;
      bool good = true;
      for (size_t j = 0; j < w && good; ++j) good = !(node_dist(c.id, ids[j]) < c.d);
      if (good)
        ids[w++] = c.id;
      else
        --to_drop;
    }
  }
  std::copy(ids, ids + w, lst + 1);
  lst[0] = static_cast<uint32_t>(w);
}

size_t Index::bulk_batch(const float* rows, size_t count, size_t threads, bool* failed) {
  try {
    ensure_room(count_ + count);
  } catch (...) {
    *failed = true;
    return 0;
  }
  BulkBatch b;
  b.first = static_cast<uint32_t>(count_);
  b.e0 = entry_;
  b.stride = 1 + 2 * s_.M;
  // Rows and nodes first, levels drawn in row order as attach_row draws them.
  size_t k = 0;
  for (; k < count; ++k) {
    const size_t row = soa_storage_add(store_, rows + k * dim_, nullptr);
    if (row == SIZE_MAX) {
      *failed = true;
      break;
    }
    const uint32_t n = static_cast<uint32_t>(count_);
    if (rows_follow_nodes_ && row != n) {
      try {
        row_.reserve(level_.capacity());
      } catch (...) {
        soa_storage_mark_deleted(store_, row);
        *failed = true;
        break;
      }
    }
    const size_t level = draw_level();
    const bool has_upper = add_upper(n, level);
    commit_node(row, level, has_upper);
    if (!has_upper) {
      set_deleted(n);
      soa_storage_mark_deleted(store_, row);
      *failed = true;
      break;
    }
    if (code_bytes_) {
      qz::binary::quantize_into(store_->data + row * dim_, dim_, &codes_[size_t(n) * code_bytes_]);
      has_code_[n] = 1;
    }
  }
  b.count = k;
  if (k == 0) return 0;
  try {
    // (1) every row's walk and choice, in parallel, into the batch's buffers.
    b.base.resize(k);
    size_t lists = 0;
    for (size_t i = 0; i < k; ++i) {
      b.base[i] = lists * b.stride;
      lists += 1 + level_[b.first + i];
    }
    b.kept.resize(lists * b.stride);
    run_parallel(threads, k, kRowsPerRun, [&](size_t, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) bulk_choose(static_cast<uint32_t>(b.first + i), b);
    });
    // (2) the lists that change, grouped by node and layer: each batch node's own lists, then
    // the back links to them in row order, as single inserts in row order would add them.
    std::vector<BulkAdd> adds;
    adds.reserve(lists * 2 * (1 + s_.M));
    for (size_t i = 0; i < k; ++i) {
      const uint32_t n = static_cast<uint32_t>(b.first + i);
      for (size_t lc = 0; lc <= level_[n]; ++lc) {
        const uint32_t layer = static_cast<uint32_t>(lc);
        adds.push_back({layer, n, n});
        const uint32_t* lst = b.list_of(n, lc);
        for (uint32_t j = 0; j < lst[0]; ++j)
          if (level_[lst[1 + j]] >= lc) adds.push_back({layer, lst[1 + j], n});
      }
    }
    std::sort(adds.begin(), adds.end(), [](const BulkAdd& x, const BulkAdd& y) {
      if (x.layer != y.layer) return x.layer < y.layer;
      if (x.target != y.target) return x.target < y.target;
      return x.from < y.from;
    });
    std::vector<size_t> starts;
    for (size_t a = 0; a < adds.size(); ++a)
      if (a == 0 || adds[a].layer != adds[a - 1].layer || adds[a].target != adds[a - 1].target)
        starts.push_back(a);
    starts.push_back(adds.size());
    const size_t groups = starts.size() - 1;
    std::vector<uint32_t> out(groups * b.stride);
    // (3) each list's new contents, in parallel over lists: every list depends only on itself
    // and its additions in row order.
    run_parallel(threads, groups, kListsPerRun, [&](size_t, size_t g0, size_t g1) {
      Scratch& s = thread_scratch();
      for (size_t g = g0; g < g1; ++g) {
        const BulkAdd& head = adds[starts[g]];
        uint32_t* lst = &out[g * b.stride];
        const uint32_t t = head.target;
        if (t >= b.first) {
          const uint32_t* own = b.list_of(t, head.layer);
          std::copy(own, own + 1 + own[0], lst);
        } else {
          const int32_t* cur = list(t, head.layer);
          lst[0] = static_cast<uint32_t>(cur[0]);
          for (int32_t j = 0; j < cur[0]; ++j) lst[1 + j] = static_cast<uint32_t>(cur[1 + j]);
        }
        for (size_t a = starts[g]; a < starts[g + 1]; ++a)
          if (adds[a].from != t) bulk_add_link(t, head.layer, lst, adds[a].from, s);
      }
    });
    // (4) written in list order on this thread (the reverse entries are shared), then the entry
    // point in row order.
    for (size_t g = 0; g < groups; ++g) {
      const BulkAdd& head = adds[starts[g]];
      const uint32_t* lst = &out[g * b.stride];
      const uint32_t t = head.target;
      int32_t* cur = list(t, head.layer);
      const size_t old = static_cast<size_t>(cur[0]), n = lst[0];
      // Most lists only grew (room was left): their new members noted, then written, as
      // write_list would, without its pass over the old members.
      bool grew = n >= old;
      for (size_t j = 0; j < old && grew; ++j)
        grew = static_cast<uint32_t>(cur[1 + j]) == lst[1 + j];
      if (!grew) {
        write_list(t, head.layer, lst + 1, n);
        continue;
      }
      for (size_t j = old; j < n; ++j) note_link(t, lst[1 + j], head.layer);
      for (size_t j = old; j < n; ++j) cur[1 + j] = static_cast<int32_t>(lst[1 + j]);
      cur[0] = static_cast<int32_t>(n);
    }
  } catch (...) {
    // As a failed single insert: the batch's nodes go as deletes do, their rows flagged.
    const int e = errno;
    for (size_t i = 0; i < k; ++i) {
      const uint32_t n = static_cast<uint32_t>(b.first + i);
      flag_deleted(n);
      soa_storage_mark_deleted(store_, row_of(n));
    }
    errno = e;
    *failed = true;
    return 0;
  }
  for (size_t i = 0; i < k; ++i) {
    const size_t n = b.first + i;
    if (entry_ == kNoEntry || level_[entry_] < level_[n]) entry_ = n;
  }
  return k;
}

int Index::insert_rows(const float* rows, size_t count, size_t* taken) {
  ++version_;
  *taken = 0;
  if (!rows) return -1;
  if (count == 0) return 0;
  try {
    need_reverse();
  } catch (...) {
    return -1;
  }
  const size_t threads = count < kBulkThreaded ? 1 : call_threads();
  size_t done = 0;
  while (done < count) {
    if (count_ >= kMaxNodes) return -1;
    size_t b = std::clamp(count_ / 8, kBulkMin, kBulkMax);
    b = std::min({b, count - done, kMaxNodes - count_});
    bool failed = false;
    const size_t got = bulk_batch(rows + done * dim_, b, threads, &failed);
    done += got;
    *taken = done;
    if (failed) return -1;
    // Each row pays the slice of the repairs that deletes left, as a single insert does; on the
    // calling thread, between batches, so the graph stays the same at every thread count.
    repair_slice(2 * s_.M * got);
  }
  return 0;
}

}  // namespace qz::hnsw
