// The bulk insert: rows taken in batches, each batch's rows searched in parallel over the graph as
// it stood before the batch, their lists and the back links then computed and written in
// parallel per list (each from its own additions in row order), and the reverse entries the lists
// share stepped in one fixed order, so the graph does not depend on the thread count. One team of
// threads serves every batch of a call.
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
constexpr size_t kRowsPerRun = 1;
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
  // The lists that change, as (layer, target, from), sorted; `starts` opens each list's run.
  std::vector<BulkAdd> adds;
  std::vector<size_t> starts;
  // Per changed list: its new contents, the members it gains and those it loses (each a count,
  // then the nodes), and whether it only grew (its old members stay where they were).
  std::vector<uint32_t> out, gained, lost;
  std::vector<uint8_t> grew;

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
  LinkKernel link_kernel{s};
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
  // chooses (the same candidates and rule, on the copy).
  const size_t cnt = lst[0];
  if (cnt < slots(l)) {
    lst[1 + cnt] = to;
    lst[0] = static_cast<uint32_t>(cnt + 1);
    return;
  }
  // Node numbers fit int32: the copy's slots read as the list's own.
  const int32_t extra = static_cast<int32_t>(to);
  const size_t keep = gather(from, l, reinterpret_cast<const int32_t*>(lst + 1), cnt, &extra, 1, s);
  const size_t w = choose_list(from, l, s, keep);
  std::copy(s.ids.data(), s.ids.data() + w, lst + 1);
  lst[0] = static_cast<uint32_t>(w);
}

size_t Index::bulk_batch(const float* rows, size_t count, qz::Team& team, BulkBatch& b,
                         bool* failed) {
  try {
    ensure_room(count_ + count);
  } catch (...) {
    *failed = true;
    return 0;
  }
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
    team.run(k, kRowsPerRun, [&](size_t, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) bulk_choose(static_cast<uint32_t>(b.first + i), b);
    });
    // (2) the lists that change, grouped by node and layer: each batch node's own lists, then
    // the back links to them in row order, as single inserts in row order would add them.
    std::vector<BulkAdd>& adds = b.adds;
    adds.clear();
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
    std::vector<size_t>& starts = b.starts;
    starts.clear();
    for (size_t a = 0; a < adds.size(); ++a)
      if (a == 0 || adds[a].layer != adds[a - 1].layer || adds[a].target != adds[a - 1].target)
        starts.push_back(a);
    starts.push_back(adds.size());
    const size_t groups = starts.size() - 1;
    b.out.resize(groups * b.stride);
    b.gained.resize(groups * b.stride);
    b.lost.resize(groups * b.stride);
    b.grew.resize(groups);
    // (3) each list's new contents, in parallel over lists: every list depends only on itself
    // and its additions in row order. What it gains and loses is noted beside it, so that the
    // shared reverse entries below cost one step per change.
    team.run(groups, kListsPerRun, [&](size_t, size_t g0, size_t g1) {
      Scratch& s = thread_scratch();
      for (size_t g = g0; g < g1; ++g) {
        const BulkAdd& head = adds[starts[g]];
        uint32_t* lst = &b.out[g * b.stride];
        const uint32_t t = head.target;
        const int32_t* cur = list(t, head.layer);
        if (t >= b.first) {
          const uint32_t* own = b.list_of(t, head.layer);
          std::copy(own, own + 1 + own[0], lst);
        } else {
          lst[0] = static_cast<uint32_t>(cur[0]);
          for (int32_t j = 0; j < cur[0]; ++j) lst[1 + j] = static_cast<uint32_t>(cur[1 + j]);
        }
        for (size_t a = starts[g]; a < starts[g + 1]; ++a)
          if (adds[a].from != t) bulk_add_link(t, head.layer, lst, adds[a].from, s);
        const size_t old = static_cast<size_t>(cur[0]), n = lst[0];
        bool grew = n >= old;
        for (size_t j = 0; j < old && grew; ++j)
          grew = static_cast<uint32_t>(cur[1 + j]) == lst[1 + j];
        b.grew[g] = grew;
        uint32_t* gained = &b.gained[g * b.stride];
        uint32_t* lost = &b.lost[g * b.stride];
        size_t ng = 0, nl = 0;
        if (grew) {
          for (size_t j = old; j < n; ++j) gained[1 + ng++] = lst[1 + j];
        } else {
          auto holds = [](const auto* a, size_t len, uint32_t x) {
            for (size_t i = 0; i < len; ++i)
              if (static_cast<uint32_t>(a[i]) == x) return true;
            return false;
          };
          for (size_t j = 0; j < n; ++j)
            if (!holds(cur + 1, old, lst[1 + j])) gained[1 + ng++] = lst[1 + j];
          for (size_t j = 0; j < old; ++j)
            if (!holds(lst + 1, n, static_cast<uint32_t>(cur[1 + j])))
              lost[1 + nl++] = static_cast<uint32_t>(cur[1 + j]);
        }
        gained[0] = static_cast<uint32_t>(ng);
        lost[0] = static_cast<uint32_t>(nl);
      }
    });
    // (4) the reverse entries, shared between lists, on this thread in list order: every new
    // entry first, so that a failure leaves the lists as they were (an extra entry only costs
    // a check at the next delete), then the entries of members gone.
    for (size_t g = 0; g < groups; ++g) {
      const BulkAdd& head = adds[starts[g]];
      const uint32_t* gained = &b.gained[g * b.stride];
      for (uint32_t j = 0; j < gained[0]; ++j) note_link(head.target, gained[1 + j], head.layer);
    }
    for (size_t g = 0; g < groups; ++g) {
      const BulkAdd& head = adds[starts[g]];
      const uint32_t* lost = &b.lost[g * b.stride];
      for (uint32_t j = 0; j < lost[0]; ++j) forget_link(head.target, lost[1 + j], head.layer);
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
  // (5) the lists written, in parallel over lists (no two runs share one). Most only grew (room
  // was left): only their new members are written.
  const size_t groups = b.starts.size() - 1;
  team.run(groups, kListsPerRun, [&](size_t, size_t g0, size_t g1) noexcept {
    for (size_t g = g0; g < g1; ++g) {
      const BulkAdd& head = b.adds[b.starts[g]];
      const uint32_t* lst = &b.out[g * b.stride];
      int32_t* cur = list(head.target, head.layer);
      const size_t n = lst[0];
      const size_t from = b.grew[g] ? static_cast<size_t>(cur[0]) : 0;
      for (size_t j = from; j < n; ++j) cur[1 + j] = static_cast<int32_t>(lst[1 + j]);
      if (!b.grew[g])
        for (size_t j = n; j < slots(head.layer); ++j) cur[1 + j] = -1;
      cur[0] = static_cast<int32_t>(n);
    }
  });
  // Then the entry point, in row order.
  for (size_t i = 0; i < k; ++i) {
    const size_t n = b.first + i;
    if (entry_ == kNoEntry || level_[entry_] < level_[n]) entry_ = n;
  }
  return k;
}

int Index::insert_rows(const float* rows, size_t count, size_t* taken) {
  const Publishes published{*this};
  ++version_;
  *taken = 0;
  if (!rows) return -1;
  if (count == 0) return 0;
  try {
    need_reverse();
  } catch (...) {
    return -1;
  }
  // The threads and the batch buffers serve every batch of the call.
  qz::Team team(count < kBulkThreaded ? 1 : call_threads());
  BulkBatch batch;
  size_t done = 0;
  while (done < count) {
    if (count_ >= kMaxNodes) return -1;
    size_t b = std::clamp(count_ / 8, kBulkMin, kBulkMax);
    b = std::min({b, count - done, kMaxNodes - count_});
    bool failed = false;
    const size_t got = bulk_batch(rows + done * dim_, b, team, batch, &failed);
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
