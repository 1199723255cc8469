// Searching the graph: k-NN and range search, with binary codes, exact re-ranking, the
// key/value filter and ACORN widening.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/checked.hpp"
#include "core/per_thread.hpp"
#include "index/hnsw_walk.hpp"
#include "schema/metadata_copy.hpp"
#include "schema/vector.h"

namespace qz::hnsw {

Scratch& thread_scratch() { return qz::PerThread<Scratch>::ref(); }

namespace {

// Listed rows scored before a scan picks its squared-distance kernel.
constexpr size_t kTinyProbeRows = 8;

// The final candidates get the scores they report (reported(): the walk's kernels sum in any
// order) and are put in cand_order of those; with `by_code`, a node with a code keeps its
// Hamming distance, exact already. In place: a few rows per search, nothing allocated.
void rescore(const Index& ix, Kind k, const float* q, bool by_code, std::vector<Cand>& out) {
  const float* base = ix.storage()->data;
  const size_t dim = ix.dimension();
  for (Cand& c : out) {
    if (by_code && ix.has_code(c.id)) continue;
    c.d = walk_score(reported(k, q, base + ix.row_of(c.id) * dim, dim));
  }
  std::sort(out.begin(), out.end(), cand_order);
}

}  // namespace

bool Index::passes(uint32_t node, const char* key, const char* value) const noexcept {
  // The first pair with the key decides.
  for (const QZ_Metadata* m = store_->metadata[row_of(node)]; m; m = m->next) {
    if (m->key && std::strcmp(m->key, key) == 0)
      return m->value && value && std::strcmp(m->value, value) == 0;
  }
  return false;
}

void Index::scan_passing(const float* q, size_t want, QZ_DistanceType metric, float qnorm,
                         const index_detail::RowFilter& f, std::vector<Cand>& out) const {
  out.clear();
  if (want == 0) return;
  out.reserve(want);
  // Listed rows are the nodes of the same numbers.
  const bool listed = (f.ids || f.within) && rows_follow_nodes_;
  // A bounded max-heap by cand_order: the worst kept on top.
  auto keep = [&](const Cand& c) {
    if (out.size() < want) {
      out.push_back(c);
      std::push_heap(out.begin(), out.end(), cand_order);
    } else if (cand_order(c, out.front())) {
      std::pop_heap(out.begin(), out.end(), cand_order);
      out.back() = c;
      std::push_heap(out.begin(), out.end(), cand_order);
    }
  };
  // Whether c would enter the heap.
  auto enters = [&](const Cand& c) {
    return c.d < std::numeric_limits<float>::infinity() &&
           (out.size() < want || cand_order(c, out.front()));
  };
  // The listed rows from..to-1. Rows listed only as a bound on the passing ones are tested
  // when they would enter the heap: one that would not changes nothing either way, so the
  // heap ends as over the passing rows alone, and the test is read for few rows.
  const size_t* list = f.ids ? f.ids : f.within;
  const size_t nlist = f.ids ? f.nids : f.nwithin;
  const bool bound_only = !f.ids;
  auto scan_listed = [&](const auto& msr, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const size_t node = list[i];
      if (node >= count_ || deleted_[node]) continue;
      if (i + 4 < nlist && list[i + 4] < count_) __builtin_prefetch(row_data(list[i + 4]));
      const Cand c{msr(static_cast<uint32_t>(node)), static_cast<uint32_t>(node)};
      if (enters(c) && (!bound_only || admits(c.id, f))) keep(c);
    }
  };
  // The walk's own measure: its kernel fetched once and, for cosine, the kept row norms (the
  // same operations in the same order as exact_any, so the same scores).
  auto scan = [&](const auto& msr) {
    if (listed) {
      scan_listed(msr, 0, nlist);
      return;
    }
    for (size_t node = 0; node < count_; ++node) {
      if (deleted_[node] || !admits(static_cast<uint32_t>(node), f)) continue;
      const Cand c{msr(static_cast<uint32_t>(node)), static_cast<uint32_t>(node)};
      if (enters(c)) keep(c);
    }
  };
  switch (kind_of(metric)) {
    case Kind::Cos:
      scan(Walker::Measure<Kind::Cos, false>{*this, q, qnorm, nullptr});
      break;
    case Kind::Dot:
      scan(Walker::Measure<Kind::Dot, false>{*this, q, qnorm, nullptr});
      break;
    case Kind::L1:
      scan(Walker::Measure<Kind::L1, false>{*this, q, qnorm, nullptr});
      break;
    default: {
      const Walker::Measure<Kind::L2, false> plain{*this, q, qnorm, nullptr};
      if (!listed) {
        scan(plain);
        break;
      }
      // Rows of tiny values (faded ink) send most squares down the CPU's slow path, which the
      // quiet kernel avoids with the same sums, at a few more operations a step that rows of
      // ordinary values would pay for nothing: the first rows, scored plainly, tell which.
      const size_t probe = std::min<size_t>(nlist, kTinyProbeRows);
      const unsigned saved = kernels::tiny_watch_begin();
      scan_listed(plain, 0, probe);
      const bool tiny = kernels::tiny_watch_end(saved);
      Walker::Measure<Kind::L2, false> quiet = plain;
      if (tiny) quiet.kernel = kernels::l2_squared_quiet_kernel();
      scan_listed(quiet, probe, nlist);
      break;
    }
  }
  std::sort_heap(out.begin(), out.end(), cand_order);
}

bool Index::scan_beats_walk(const index_detail::RowFilter& f, size_t breadth) const noexcept {
  // The walk's cost grows with its breadth and the scan's with the matches: scan when
  // matches^2 <= 14.4 breadth live, the planner's own bound at breadth 40, wider above it. Rows
  // listed as a bound count whole: the scan scores them all, and the walk meets no more passing
  // nodes than they hold.
  double m;
  if (f.ids && f.counted)
    m = static_cast<double>(f.matches);
  else if (!f.ids && f.within)
    m = static_cast<double>(f.nwithin);
  else
    return false;
  const double live = static_cast<double>(count_ - n_deleted_);
  return m * m <= 14.4 * static_cast<double>(breadth) * live;
}

int Index::collect(const QZ_Vector* q, size_t want, QZ_DistanceType metric,
                   const index_detail::RowFilter& f, size_t ef, const Reading& view,
                   std::vector<Cand>& out) const {
  out.clear();
  Scratch& s = thread_scratch();
  const size_t count = view.count;
  const Kind k = kind_of(metric);
  const float qn =
      k == Kind::Cos ? std::sqrt(kernels::inner_product(q->data, q->data, dim_)) : 0.0f;
  const bool filtered = f.active();
  if (ef == 0) ef = ef_search();
  if (filtered && (f.scan_matches || scan_beats_walk(f, std::max(ef, want)))) {
    scan_passing(q->data, want, metric, qn, f, out);
    rescore(*this, k, q->data, false, out);
    return 0;
  }
  const bool codes = s_.use_binary_quant != 0;
  if (codes) {
    s.qcode.resize(code_bytes_);
    binary::quantize_into(q->data, dim_, s.qcode.data());
  }

  // ACORN's wider result set pays only when few nodes pass; above a tenth of the nodes the
  // filtered walk alone finds its k, and the wider set would only slow it down. A filter whose
  // share is unknown (the index's own key/value calls) is widened as always.
  if (filtered && s_.use_acorn && (f.matches == SIZE_MAX || f.matches < count / 10)) {
    const size_t widen = std::min<size_t>(s_.acorn_hops + 1, 3);
    size_t wide;
    if (checked_mul(ef, widen, &wide)) ef = wide;
  }
  // A search can return as many hits as it asks for: the heap holds at least k.
  if (ef < want) ef = want;
  if (ef > count) ef = count;
  s.top.reserve(ef + 1);
  s.view = count;

  auto run = [&](auto msr) {
    uint32_t e = static_cast<uint32_t>(view.entry);
    const unsigned saved = Walker::watch_tiny<decltype(msr)>();
    float ed = msr(e);
    e = Walker::greedy(*this, s, msr, e, ed, level_[e], 1);
    Walker::quiet_if_tiny(msr, saved);
    s.begin(count);
    if (filtered)
      Walker::filtered_walk(*this, s, msr, e, ed, ef,
                            [this, &f](uint32_t node) { return admits(node, f); });
    else
      Walker::layer_search<false>(*this, s, msr, e, ed, ef, 0);
  };
  auto dispatch = [&](auto codes_tag) {
    constexpr bool C = decltype(codes_tag)::value;
    const uint8_t* qc = C ? s.qcode.data() : nullptr;
    switch (k) {
      case Kind::Cos:
        run(Walker::Measure<Kind::Cos, C>{*this, q->data, qn, qc});
        break;
      case Kind::Dot:
        run(Walker::Measure<Kind::Dot, C>{*this, q->data, qn, qc});
        break;
      case Kind::L1:
        run(Walker::Measure<Kind::L1, C>{*this, q->data, qn, qc});
        break;
      default:
        run(Walker::Measure<Kind::L2, C>{*this, q->data, qn, qc});
        break;
    }
  };
  if (codes)
    dispatch(std::true_type{});
  else
    dispatch(std::false_type{});

  const bool rerank = codes && s_.quant_rerank > 0;
  size_t need = want;
  if (rerank && s_.quant_rerank > need) need = s_.quant_rerank;
  // Every candidate of the heap, nearest first (a filtered walk holds only nodes that pass).
  out.assign(s.top.begin(), s.top.end());
  if (n_deleted_ == 0) {
    // Nothing to skip: the first `need` of that order are the ones kept.
    const size_t keep = std::min(need, out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                      cand_order);
    out.resize(keep);
  } else {
    std::sort(out.begin(), out.end(), cand_order);
    size_t w = 0;
    for (const Cand& c : out) {
      if (deleted_[c.id]) continue;
      out[w++] = c;
    }
    out.resize(w);
    if (need < out.size()) out.resize(need);
  }
  if (rerank) {
    for (Cand& c : out) c.d = exact_any(k, q->data, row_data(c.id), dim_, qn);
    std::sort(out.begin(), out.end(), cand_order);
  }
  if (want < out.size()) out.resize(want);
  // The walk could not reach enough of the nodes that pass: score them all instead.
  bool by_code = codes && !rerank;
  if (filtered && out.size() < f.due(want)) {
    scan_passing(q->data, want, metric, qn, f, out);
    by_code = false;
  }
  rescore(*this, k, q->data, by_code, out);
  return 0;
}

namespace {

// Fills results from the candidates (those within `radius` when given); returns the hit count,
// or -1 with errno ENOMEM and no hit left when a copy cannot be made (a hit left out would make
// a later one look nearer than it is).
template <class Keep>
int emit(const Index& ix, const std::vector<Cand>& cands, QZ_SearchResult* results, size_t max,
         Keep keep) {
  size_t n = 0;
  const QZ_SoAStorage* st = ix.storage();
  // The hits' list heads are scattered over the store: their misses are started together.
  for (size_t i = 0; i < cands.size() && i < max; ++i)
    __builtin_prefetch(&st->metadata[ix.row_of(cands[i].id)]);
  for (const Cand& c : cands) {
    if (n >= max) break;
    if (!keep(c.d)) continue;
    const size_t row = ix.row_of(c.id);
    QZ_Vector* v = vector_create_from_data(ix.dimension(), st->data + row * ix.dimension());
    if (v && !copy_metadata_in_order(st->metadata[row], &v->metadata)) {
      vector_destroy(v);
      v = nullptr;
    }
    if (!v) {
      for (size_t i = 0; i < n; ++i) {
        vector_destroy(results[i].vector);
        results[i] = QZ_SearchResult{};
      }
      errno = ENOMEM;
      return -1;
    }
    results[n].vector = v;
    results[n].sparse_vector = nullptr;
    results[n].is_sparse = 0;
    results[n].distance = c.d;
    results[n].id = row;
    ++n;
  }
  return static_cast<int>(n);
}

}  // namespace

namespace {

struct FirstPair {
  const char* key;
  const char* value;
};

// The first pair of the list with the key decides; a null value matches nothing.
bool first_pair_passes(const void* ctx, size_t, const QZ_Metadata* list) noexcept {
  const auto* p = static_cast<const FirstPair*>(ctx);
  for (const QZ_Metadata* m = list; m; m = m->next)
    if (m->key && std::strcmp(m->key, p->key) == 0)
      return m->value && p->value && std::strcmp(m->value, p->value) == 0;
  return false;
}

// A key alone is a filter too (one nothing passes), as it always was for this index.
index_detail::RowFilter first_pair_filter(const FirstPair& p) noexcept {
  index_detail::RowFilter f;
  if (p.key) {
    f.test = first_pair_passes;
    f.ctx = &p;
  }
  return f;
}

}  // namespace

int Index::search(const QZ_Vector* q, size_t k, QZ_SearchResult* results, QZ_DistanceType metric,
                  const char* key, const char* value, size_t ef) const {
  const FirstPair p{key, value};
  return search(q, k, results, metric, first_pair_filter(p), ef);
}

int Index::range_search(const QZ_Vector* q, float radius, QZ_SearchResult* results,
                        size_t max_results, QZ_DistanceType metric, const char* key,
                        const char* value, size_t ef) const {
  const FirstPair p{key, value};
  return range_search(q, radius, results, max_results, metric, first_pair_filter(p), ef);
}

int Index::search(const QZ_Vector* q, size_t k, QZ_SearchResult* results, QZ_DistanceType metric,
                  const index_detail::RowFilter& f, size_t ef) const {
  if (!q || !results || k == 0) return -1;
  if (q->dimension != dim_) return 0;
  if (!q->data) return -1;
  const Reading view(*this);
  if (view.entry == kNoEntry) return 0;
  std::memset(results, 0, k * sizeof(QZ_SearchResult));
  std::vector<Cand>& cands = thread_scratch().sel;
  collect(q, k, metric, f, ef, view, cands);
  return emit(*this, cands, results, k, [](float) { return true; });
}

int Index::range_search(const QZ_Vector* q, float radius, QZ_SearchResult* results,
                        size_t max_results, QZ_DistanceType metric,
                        const index_detail::RowFilter& f, size_t ef) const {
  if (!q || !q->data || !results || max_results == 0 || radius < 0.0f) return -1;
  if (q->dimension != dim_) return -1;
  const Reading view(*this);
  if (view.count == 0 || view.entry == kNoEntry) return 0;
  std::vector<Cand>& cands = thread_scratch().sel;
  collect(q, max_results, metric, f, ef, view, cands);
  // Candidates are sorted, so those within the radius are a prefix.
  return emit(*this, cands, results, max_results, [radius](float d) { return d <= radius; });
}

int search_with_ef(const void* index, const QZ_Vector* q, size_t k, QZ_SearchResult* results,
                   QZ_DistanceType metric, const char* key, const char* value, size_t ef) noexcept {
  const Index* ix = from_handle(index);
  if (!ix) return -1;
  try {
    return ix->search(q, k, results, metric, key, value, ef);
  } catch (...) {
    return -1;
  }
}

int search_with_ef(const void* index, const QZ_Vector* q, size_t k, QZ_SearchResult* results,
                   QZ_DistanceType metric, const index_detail::RowFilter& filter,
                   size_t ef) noexcept {
  const Index* ix = from_handle(index);
  if (!ix) return -1;
  try {
    return ix->search(q, k, results, metric, filter, ef);
  } catch (...) {
    return -1;
  }
}

}  // namespace qz::hnsw
