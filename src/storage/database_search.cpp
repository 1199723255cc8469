// k-nearest, batch, filtered, filter-expression, sparse and range searches, and scrolling.
// Every search wraps the caller's floats in a borrowed query view, holds only the read lock and
// passes its overrides to the index per call, so searches of one database run in parallel.
// A query holding a NaN or an infinity is refused with the null arguments, before anything is
// counted: its distances would not be numbers, which no result can carry.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/finite.hpp"
#include "core/per_thread.hpp"
#include "core/threads.hpp"
#include "index/hits.hpp"
#include "math/kernels.hpp"
#include "multimodal/metadata_index.h"
#include "multimodal/metadata_index_rows.hpp"
#include "schema/filter.hpp"
#include "schema/vector.h"
#include "search/filter.h"
#include "storage/database.hpp"
#include "storage/sparse_vector.h"

using qz::db::RangeParams;
using qz::db::ReadGuard;
using qz::db::SearchParams;

namespace {

QZ_Vector query_view(const QZ_Database* db, const float* q) noexcept {
  return QZ_Vector{db->dimension, const_cast<float*>(q), nullptr};
}

bool clear_slots(QZ_SearchResult* results, size_t n) noexcept {
  size_t bytes;
  if (!qz::checked_mul(n, sizeof(QZ_SearchResult), &bytes)) return false;
  std::memset(results, 0, bytes);
  return true;
}

// The caller checked db and q.
bool finite_query(const QZ_Database* db, const float* q) noexcept {
  return qz::all_finite(q, db->dimension);
}

using qz::index_detail::filter_active;
using qz::index_detail::RowFilter;

// ---- The filter plan --------------------------------------------------------------------------
// Every filtered k-nearest search builds one RowFilter (index/row_filter.hpp) and hands it to the
// index. A key/value pair becomes a bitmap over row numbers, with the sorted rows and their exact
// count, from the database's metadata index: no row's metadata is read. An expression is parsed
// once by the caller; the types with a row store evaluate it on the rows the search reaches,
// after estimating its selectivity from a sample of rows, and when it requires a string
// equality only on the rows of that pair (whose count from the metadata index bounds the
// estimate); the others evaluate it once on every entry's metadata, which gives the same bitmap,
// rows and count as a pair does.
// When few rows pass (kFewMatches below) the index is asked to score exactly the rows that pass.

// A sample of this many evenly spaced rows estimates an expression's matches.
constexpr size_t kSampleRows = 256;

// Scoring the passing rows exactly is chosen when they are at most sqrt(36 max(k, 16) rows)
// (k = 10: 7,589 of 100,000 rows, 2,400 of 10,000). A graph walk that admits only passing nodes
// scores the neighbours of about max(ef, k) rows / matches nodes, so its cost grows as the share
// falls, while the scan scores each passing row once: the two meet where matches squared is a
// multiple of max(ef, k) times the rows (measured near 36 max(k, 16) at M 16).
bool few_matches(size_t matches, size_t k, size_t rows) noexcept {
  const double breadth = static_cast<double>(std::max<size_t>(k, 16));
  const double bound = std::sqrt(36.0 * breadth * static_cast<double>(rows));
  return static_cast<double>(matches) <= bound;
}

struct ExprTest {
  const QZ_Filter* filter;
  size_t dimension;
  // The rows of a pair the expression requires (null: any row may pass), tested before the
  // expression is read.
  const uint64_t* bits = nullptr;
  size_t nbits = 0;
};

bool expr_admits(const void* ctx, size_t id, const QZ_Metadata* list) noexcept {
  const auto* e = static_cast<const ExprTest*>(ctx);
  if (e->bits && (id >= e->nbits || ((e->bits[id >> 6] >> (id & 63)) & 1u) == 0)) return false;
  QZ_Vector view{e->dimension, nullptr, const_cast<QZ_Metadata*>(list)};
  return filter_eval(e->filter, &view) == 1;
}

// Bitmaps over row numbers that a thread's searches lend in turn, all zero between them: the
// bits of a small set of rows are set, and cleared again after the search, at a cost that
// follows the rows rather than the size of the database (laying out a fresh bitmap of 100,000
// rows costs more than scoring a hundred of them).
struct LentBits {
  std::vector<uint64_t> words;
  bool lent = false;
};

// Null when the thread's bitmap cannot be made: the plan then lays its own.
LentBits* thread_bits() noexcept { return qz::PerThread<LentBits>::get(); }

// One search's filter and the storage behind it (the filter points into it: not copied).
struct FilterPlan {
  RowFilter f;
  std::shared_ptr<const qz::meta::RowSet> pair;  // a pair's rows, from the metadata index
  std::vector<uint64_t> bits;                    // a bitmap of rows when none could be lent
  std::vector<size_t> ids;
  ExprTest expr{nullptr, 0};
  LentBits* lent = nullptr;                   // the thread's bitmap while this plan holds it
  const std::vector<size_t>* laid = nullptr;  // the rows whose bits are set in it

  FilterPlan() = default;
  FilterPlan(const FilterPlan&) = delete;
  FilterPlan& operator=(const FilterPlan&) = delete;
  ~FilterPlan() {
    if (!lent) return;
    for (size_t id : *laid) lent->words[id >> 6] = 0;
    lent->lent = false;
  }

  // A bitmap of `rows` (ascending), in the thread's lent words when they are free; its words
  // in *nwords.
  const uint64_t* lay_bits(const std::vector<size_t>& rows, size_t* nwords) {
    const size_t need = rows.empty() ? 1 : (rows.back() >> 6) + 1;
    LentBits* t = lent ? nullptr : thread_bits();
    std::vector<uint64_t>* into = &bits;
    if (t && !t->lent) {
      if (t->words.size() < need) t->words.resize(need, 0);
      t->lent = true;
      lent = t;
      laid = &rows;
      into = &t->words;
    } else {
      bits.assign(need, 0);
    }
    for (size_t id : rows) (*into)[id >> 6] |= uint64_t{1} << (id & 63);
    *nwords = into == &bits ? need : into->size();
    return into->data();
  }

  // The bitmap form over sorted rows, with the pair's kept bitmap when it has one.
  void seal(const std::vector<size_t>& rows_passing, const std::vector<uint64_t>* kept, size_t k,
            size_t rows) {
    f = RowFilter{};
    size_t nwords = 0;
    if (kept && !kept->empty()) {
      f.bits = kept->data();
      nwords = kept->size();
    } else {
      f.bits = lay_bits(rows_passing, &nwords);
    }
    f.nbits = nwords * 64;
    f.ids = rows_passing.data();
    f.nids = rows_passing.size();
    f.matches = rows_passing.size();
    f.counted = true;
    f.scan_matches = few_matches(rows_passing.size(), k, rows);
  }
  // The bitmap form over `ids` as listed (ascending).
  void seal_listed(size_t k, size_t rows) { seal(ids, nullptr, k, rows); }
};

// The pair through the metadata index; without one, the pair form matched on each row's list.
void plan_pair(const QZ_Database* db, const char* key, const char* value, size_t k,
               FilterPlan& plan) {
  if (!db->metadata_index) {
    plan.f = RowFilter::pair(key, value);
    return;
  }
  plan.pair = qz::meta::pair_rows(db->metadata_index, key, value);
  if (!plan.pair) {
    plan.f = RowFilter{};
    plan.f.counted = true;
    plan.f.matches = 0;
    plan.f.key = key;  // active, though nothing passes
    plan.f.value = value;
    return;
  }
  plan.seal(plan.pair->ids, &plan.pair->bits, k, db->count.load());
}

// A string equality the expression cannot accept a row without: the root comparison or an
// operand of the root AND chain (and of the chains nested in it), the one whose pair the fewest
// live rows carry; null for none. A comparison reads the first pair of its key, so a row it
// accepts holds that very pair, and the metadata index lists every pair of every live row's list:
// the pair's rows hold every row the expression accepts, whichever value a repeated key has.
const qz::filter::FilterNode* required_pair(const QZ_MetadataIndex* index, const QZ_Filter& f) {
  using qz::filter::FilterNode;
  const FilterNode* best = nullptr;
  size_t best_rows = 0;
  std::vector<uint32_t> chains;
  auto consider = [&](uint32_t id) {
    if (id >= f.nodes.size()) return;
    const FilterNode& n = f.nodes[id];
    if (n.type == QZ_FILTER_NODE_AND) {
      chains.push_back(id);
    } else if (n.type == QZ_FILTER_NODE_COMPARISON && n.op == QZ_FILTER_OP_EQ && !n.is_numeric) {
      const size_t rows = metadata_index_count(index, n.key.c_str(), n.value.c_str());
      if (!best || rows < best_rows) {
        best = &n;
        best_rows = rows;
      }
    }
  };
  consider(f.root);
  while (!chains.empty()) {
    const uint32_t chain = chains.back();
    chains.pop_back();
    for (uint32_t c = f.nodes[chain].first; c < f.nodes.size(); c = f.nodes[c].next) consider(c);
  }
  return best;
}

// Lists the live rows among `rows` (ascending) the expression accepts, as the filter.
void list_accepted(const QZ_SoAStorage* s, const std::vector<size_t>& rows, size_t k, size_t count,
                   FilterPlan& plan) {
  for (size_t r : rows)
    if (r < s->count && !s->deleted[r] && expr_admits(&plan.expr, r, s->metadata[r]))
      plan.ids.push_back(r);
  plan.seal_listed(k, count);
}

void plan_expr(const QZ_Database* db, const QZ_Filter* filter, size_t k, FilterPlan& plan) {
  plan.expr = ExprTest{filter, db->dimension};
  const size_t rows = db->count.load();
  if (const QZ_SoAStorage* s = db->has_flag(qz::db::kUsesRowStore) ? db->soa_storage : nullptr) {
    // A pair the expression requires bounds its matches by the pair's count: the expression is
    // then read only on the pair's rows.
    size_t bound = SIZE_MAX;
    const qz::filter::FilterNode* eq =
        db->metadata_index ? required_pair(db->metadata_index, *filter) : nullptr;
    if (eq) {
      plan.pair = qz::meta::pair_rows(db->metadata_index, eq->key.c_str(), eq->value.c_str());
      if (!plan.pair) {
        plan.seal_listed(k, rows);  // no live row carries the pair: none passes
        return;
      }
      if (few_matches(plan.pair->ids.size(), k, rows)) {
        list_accepted(s, plan.pair->ids, k, rows, plan);
        return;
      }
      size_t nwords = plan.pair->bits.size();
      plan.expr.bits = nwords ? plan.pair->bits.data() : plan.lay_bits(plan.pair->ids, &nwords);
      plan.expr.nbits = nwords * 64;
      bound = plan.pair->ids.size();
    }
    const size_t n = s->count;
    const size_t step = n > kSampleRows ? n / kSampleRows : 1;
    size_t seen = 0, passed = 0;
    for (size_t r = 0; r < n; r += step) {
      if (s->deleted[r]) continue;
      ++seen;
      passed += expr_admits(&plan.expr, r, s->metadata[r]);
    }
    const size_t estimate = std::min(seen ? qz::saturating_mul(passed, rows) / seen : 0, bound);
    if (few_matches(estimate, k, rows)) {
      // Few pass by the sample: list them all, which also makes the count exact.
      if (plan.pair) {
        list_accepted(s, plan.pair->ids, k, rows, plan);
        return;
      }
      for (size_t r = 0; r < n; ++r)
        if (!s->deleted[r] && expr_admits(&plan.expr, r, s->metadata[r])) plan.ids.push_back(r);
      plan.seal_listed(k, rows);
      return;
    }
    plan.f = RowFilter{};
    plan.f.test = expr_admits;
    plan.f.ctx = &plan.expr;
    plan.f.matches = estimate;
    if (plan.pair) {
      plan.f.within = plan.pair->ids.data();
      plan.f.nwithin = plan.pair->ids.size();
    }
    return;
  }
  if (db->ops->for_each_metadata) {
    db->ops->for_each_metadata(
        db->index,
        [](void* ctx, size_t id, const QZ_Metadata* list) {
          auto* pl = static_cast<FilterPlan*>(ctx);
          if (expr_admits(&pl->expr, id, list)) pl->ids.push_back(id);
        },
        &plan);
    std::sort(plan.ids.begin(), plan.ids.end());
    plan.seal_listed(k, rows);
    return;
  }
  plan.f = RowFilter{};
  plan.f.test = expr_admits;
  plan.f.ctx = &plan.expr;
}

// Dense searches need an operation table of a dense type.
bool dense_searchable(const QZ_Database* db) noexcept {
  return db->ops && !(db->ops->flags & qz::db::kSparse);
}

// The metadata list of a hit's copy (null without a copy).
const QZ_Metadata* hit_list(const QZ_SearchResult& r) noexcept {
  return r.vector ? r.vector->metadata : nullptr;
}

// Keeps, in order, the first n hits that pass, moving them to the front; the copies of the others
// are released and the freed slots cleared. Returns the number kept.
int keep_passing(QZ_SearchResult* results, int n, const RowFilter& f) noexcept {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (f.admits(results[i].id, hit_list(results[i]))) {
      if (kept != i) results[kept] = results[i];
      ++kept;
    } else {
      vector_destroy(results[i].vector);
    }
  }
  for (int i = kept; i < n; ++i) results[i] = QZ_SearchResult{};
  return kept;
}

// The index's answer in `results` (`slots` slots, cleared before the search) made whole: a hit
// whose copy could not be made (out of memory) is no answer, and neither is a failed search that
// left hits behind. Then no slot keeps a hit and the call answers -1 (errno ENOMEM for a missing
// copy).
int whole_hits(QZ_SearchResult* results, size_t slots, int n) noexcept {
  if (n >= 0) {
    int i = 0;
    while (i < n && (results[i].vector || results[i].is_sparse)) ++i;
    if (i == n) return n;
    errno = ENOMEM;
  }
  const int err = errno;
  for (size_t i = 0; i < slots; ++i) {
    vector_destroy(results[i].vector);
    results[i] = QZ_SearchResult{};
  }
  errno = err;
  return -1;
}

// The index's k-nearest search, with the filter (p.filter, when set) applied by the index: every
// dense type filters inside its own search, and a type that did not would be refused here
// rather than answer unfiltered. Caller holds the read lock and checked the index exists.
int db_knn(const QZ_Database* db, const float* q, QZ_SearchResult* results, SearchParams p) {
  QZ_Vector view = query_view(db, q);
  if (p.filter && p.filter->counted && p.filter->matches == 0) return 0;
  if (p.filter && p.filter->active() && !db->has_flag(qz::db::kFilterInSearch)) return -1;
  return whole_hits(results, p.k, db->ops->search(db->index, &view, results, p));
}

// The exhaustive-search switch of every k-nearest search: forced, or few enough vectors.
bool wants_exact(const QZ_Database* db, size_t count) noexcept {
  const size_t threshold = db->exact_search_threshold.load();
  return db->force_exact_search.load() != 0 || (threshold != 0 && count <= threshold);
}

// db_search and its per-call overrides.
int search_plain(const QZ_Database* db, const float* q, size_t k, QZ_SearchResult* results,
                 QZ_DistanceType type, const QZ_SearchParams* overrides) {
  if (!db || !q || !results || k == 0 || !finite_query(db, q)) return -1;
  const uint64_t t0 = qz::db::now_us();
  if (!clear_slots(results, k)) return -1;
  int rc;
  {
    // Set at open and never changed: read without a lock.
    const bool beside = db->ops && db->ops->commits_beside_searches;
    qz::db::SearchGuard g(db->rwlock, beside);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) {
      rc = -1;
    } else if (!db->index) {
      rc = 0;
    } else {
      SearchParams p;
      p.k = k;
      p.distance = type;
      p.db_count = db->count.load();
      p.exact = wants_exact(db, p.db_count);
      if (overrides) {
        p.ef_search = overrides->ef_search;
        p.nprobe = overrides->nprobe;
        p.rerank_top = overrides->rerank_top;
      }
      rc = db_knn(db, q, results, p);
    }
  }
  db_record_latency(const_cast<QZ_Database*>(db), qz::db::now_us() - t0, 0);
  return rc;
}

// ---- The batch search ------------------------------------------------------------------------
// The queries are independent, so they are spread over the call's threads (core/threads.hpp), all
// reading under the caller's read lock, and each query's slots get exactly what db_search would
// put there. The exhaustive types answer runs of queries through their batch form (a block of
// rows scored against many queries at once); the others answer them one by one.

// Runs of a batch answered query by query; a thread is started only for two runs or more.
constexpr size_t kQueriesPerRun = 8;
// Runs of a batch form: whole packed groups of queries, and a batch below two of these stays on
// the calling thread.
constexpr size_t kBatchFormRun = 64;

// The lowest query that failed, and errno as its thread had it.
class BatchFailure {
 public:
  size_t first() const noexcept { return first_.load(std::memory_order_acquire); }
  void note(size_t q, int err) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (q < first_.load(std::memory_order_relaxed)) {
      first_.store(q, std::memory_order_release);
      errno_ = err;
    }
  }
  int error() const noexcept { return errno_; }

 private:
  std::atomic<size_t> first_{SIZE_MAX};
  std::mutex mu_;
  int errno_ = 0;
};

// Queries answered one by one (the graph and list types) run in an order that puts similar
// queries next to each other: each is tagged with the nearest of a few pivot rows spread over the
// store, and a thread's run then walks much the same part of the index from query to query, while
// it is still in cache. The answers do not depend on the order. Below kOrderRows rows the index
// stays in cache anyway, and a batch of a run or two gains nothing: those keep the caller's order.
constexpr size_t kPivots = 128;
constexpr size_t kOrderRows = 4096;

std::vector<size_t> work_order(const QZ_Database* db, const float* queries, size_t qcount,
                               qz::Team& team) {
  std::vector<size_t> order(qcount);
  for (size_t i = 0; i < qcount; ++i) order[i] = i;
  const QZ_SoAStorage* s = db->soa_storage;
  const size_t dim = db->dimension;
  if (!s || s->count < kOrderRows || s->dimension != dim || qcount < 4 * kQueriesPerRun)
    return order;
  std::vector<std::pair<uint32_t, size_t>> keys(qcount);
  const qz::kernels::PairKernel l2 = qz::kernels::l2_squared_kernel();
  team.run(qcount, 64, [&](size_t, size_t begin, size_t end) noexcept {
    for (size_t q = begin; q < end; ++q) {
      uint32_t best = 0;
      float best_d = INFINITY;
      for (uint32_t v = 0; v < kPivots; ++v) {
        const float d = l2(queries + q * dim, s->data + (v * s->count / kPivots) * dim, dim);
        if (d < best_d) {
          best_d = d;
          best = v;
        }
      }
      keys[q] = {best, q};
    }
  });
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < qcount; ++i) order[i] = keys[i].second;
  return order;
}

// Answers qcount queries into their slots; false when one failed. As in the query-by-query loop
// it replaces, a failure leaves the queries before the first failing one answered and those
// after it as the caller passed them: a query is passed over only when it lies past the first
// failure seen so far, which can only move down, so every query before the final one was
// answered; the answers of any after it are released and their slots cleared. Caller holds the read
// lock and checked the index exists.
bool search_batch(const QZ_Database* db, const float* queries, size_t qcount,
                  QZ_SearchResult* results, const SearchParams& p) {
  const size_t dim = db->dimension, k = p.k;
  const bool batch_form = db->ops->search_batch != nullptr;
  size_t threads = qz::call_threads(), run;
  if (batch_form) {
    // One run per thread, in whole packed groups, so each thread packs its queries once.
    const size_t lanes = qz::kernels::kQueryLanes;
    const size_t share = (qcount + threads - 1) / threads;
    run = std::max(kBatchFormRun, (share + lanes - 1) / lanes * lanes);
    if (qcount < 2 * kBatchFormRun) threads = 1;
  } else {
    run = std::clamp<size_t>(qcount / (threads * 4), 1, kQueriesPerRun);
    if (qcount < 2 * kQueriesPerRun) threads = 1;
  }
  std::vector<uint8_t> answered(qcount, 0);
  BatchFailure failure;
  auto one = [&](size_t q) noexcept {
    try {
      if (db_knn(db, queries + q * dim, results + q * k, p) >= 0) {
        answered[q] = 1;
        return true;
      }
    } catch (...) {
    }
    failure.note(q, errno);
    return false;
  };
  const size_t runs = qcount / run + (qcount % run != 0);
  qz::Team team(std::min(threads, runs));
  if (batch_form) {
    team.run(qcount, run, [&](size_t, size_t begin, size_t end) noexcept {
      if (begin > failure.first()) return;  // answers past a failure would only be released
      const int rc = db->ops->search_batch(db->index, queries + begin * dim, end - begin,
                                           results + begin * k, p);
      if (rc == 0) {
        std::fill(answered.begin() + begin, answered.begin() + end, uint8_t{1});
        return;
      }
      if (rc < 0) {
        failure.note(begin, errno);
        return;
      }
      for (size_t q = begin; q < end && q <= failure.first(); ++q)
        if (!one(q)) return;
    });
  } else {
    const std::vector<size_t> order = work_order(db, queries, qcount, team);
    team.run(qcount, run, [&](size_t, size_t begin, size_t end) noexcept {
      for (size_t i = begin; i < end; ++i)
        if (order[i] < failure.first()) one(order[i]);  // past a failure: only to be released
    });
  }
  const size_t failed = failure.first();
  if (failed == SIZE_MAX) return true;
  for (size_t q = failed + 1; q < qcount; ++q) {
    if (!answered[q]) continue;
    qz_search_results_free(results + q * k, k);
    clear_slots(results + q * k, k);
  }
  errno = failure.error();
  return false;
}

}  // namespace

extern "C" {

QZ_API int db_search(const QZ_Database* db, const float* query_data, size_t k,
                     QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(
      -1, [&] { return search_plain(db, query_data, k, results, distance_type, nullptr); });
}

QZ_API int db_search_with_params(const QZ_Database* db, const float* query_data, size_t k,
                                 QZ_SearchResult* results, QZ_DistanceType distance_type,
                                 const QZ_SearchParams* params) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(
      -1, [&] { return search_plain(db, query_data, k, results, distance_type, params); });
}

QZ_API int db_search_ivfpq_opts(const QZ_Database* db, const float* query_data, size_t k,
                                QZ_SearchResult* results, QZ_DistanceType distance_type,
                                size_t nprobe_override, size_t rerank_top) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !query_data || !results || k == 0 || !finite_query(db, query_data)) return -1;
    if (db->index_type != QZ_INDEX_TYPE_IVFPQ || !db->index || !db->ops)
      return search_plain(db, query_data, k, results, distance_type, nullptr);
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    SearchParams p;
    p.k = k;
    p.distance = distance_type;
    p.nprobe = nprobe_override;
    p.rerank_top = rerank_top;
    p.db_count = db->count.load();
    p.exact = wants_exact(db, p.db_count);
    return db_knn(db, query_data, results, p);
  });
}

QZ_API int db_search_filtered(const QZ_Database* db, const float* query_data, size_t k,
                              QZ_SearchResult* results, QZ_DistanceType distance_type,
                              const char* filter_key, const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !query_data || !results || k == 0 || !finite_query(db, query_data)) return -1;
    if (!clear_slots(results, k)) return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) return -1;
    if (!db->index) return 0;
    SearchParams p;
    p.k = k;
    p.distance = distance_type;
    p.db_count = db->count.load();
    p.exact = wants_exact(db, p.db_count);
    FilterPlan plan;
    if (filter_active(filter_key, filter_value)) {
      plan_pair(db, filter_key, filter_value, k, plan);
      p.filter = &plan.f;
    }
    return db_knn(db, query_data, results, p);
  });
}

QZ_API int db_search_with_filter_expr(const QZ_Database* db, const float* query_data, size_t k,
                                      QZ_SearchResult* results, QZ_DistanceType distance_type,
                                      const char* filter_expr) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !query_data || !results || !filter_expr || k == 0 || !finite_query(db, query_data))
      return -1;
    // Cleared before anything else can fail, as in the other searches: no answer leaves the
    // caller's slots looking like hits.
    if (!clear_slots(results, k)) return -1;
    std::unique_ptr<QZ_Filter, void (*)(QZ_Filter*)> filter(filter_parse(filter_expr),
                                                            filter_destroy);
    if (!filter) return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) return -1;
    if (!db->index) return 0;
    SearchParams p;
    p.k = k;
    p.distance = distance_type;
    p.db_count = db->count.load();
    p.exact = wants_exact(db, p.db_count);
    FilterPlan plan;
    plan_expr(db, filter.get(), k, plan);
    p.filter = &plan.f;
    return db_knn(db, query_data, results, p);
  });
}

QZ_API int db_search_batch(const QZ_Database* db, const float* queries, size_t qcount, size_t k,
                           QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !queries || !results || qcount == 0 || k == 0) return -1;
    size_t total, floats;
    if (!qz::checked_mul(qcount, k, &total) || total > static_cast<size_t>(INT_MAX) ||
        !qz::checked_mul(qcount, db->dimension, &floats) || !qz::all_finite(queries, floats))
      return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!dense_searchable(db)) return -1;
    if (!db->index) return 0;
    SearchParams p;
    p.k = k;
    p.distance = distance_type;
    p.db_count = db->count.load();
    p.exact = wants_exact(db, p.db_count);
    return search_batch(db, queries, qcount, results, p) ? static_cast<int>(total) : -1;
  });
}

QZ_API int db_search_sparse(const QZ_Database* db, const uint32_t* indices, const float* values,
                            size_t nnz, size_t k, QZ_SearchResult* results,
                            QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    if (!db || !db->has_flag(qz::db::kSparse) || !db->ops->search_sparse || !results || k == 0 ||
        (nnz > 0 && (!indices || !values)) || !qz::all_finite(values, nnz))
      return -1;
    ReadGuard g(db->rwlock);
    db->total_queries.fetch_add(1);
    if (!db->index) return -1;
    QZ_SparseVector* q = sparse_vector_create(db->dimension, indices, values, nnz);
    if (!q) return -1;
    int rc = db->ops->search_sparse(db->index, q, k, results, distance_type);
    sparse_vector_destroy(q);
    return rc;
  });
}

static int range_impl(const QZ_Database* db, const float* q, float radius, QZ_SearchResult* results,
                      size_t max_results, QZ_DistanceType type, const char* key,
                      const char* value) {
  if (!db || !q || !results || max_results == 0 || radius < 0.0f || !finite_query(db, q)) return -1;
  if (!clear_slots(results, max_results)) return -1;
  ReadGuard g(db->rwlock);
  db->total_range_queries.fetch_add(1);
  if (!dense_searchable(db)) return -1;
  if (!db->index) return 0;
  QZ_Vector view = query_view(db, q);
  RangeParams p;
  p.radius = radius;
  p.max_results = max_results;
  p.distance = type;
  const bool by_index = db->has_flag(qz::db::kFilterInRange);
  FilterPlan plan;
  const bool filtered = filter_active(key, value);
  if (filtered) {
    plan_pair(db, key, value, max_results, plan);
    if (plan.f.counted && plan.f.matches == 0) return 0;
    if (by_index) p.filter = &plan.f;
  }
  int n = whole_hits(results, max_results, db->ops->range_search(db->index, &view, results, p));
  if (n > 0 && !by_index && filtered) n = keep_passing(results, n, plan.f);
  return n;
}

QZ_API int db_range_search(const QZ_Database* db, const float* query_data, float radius,
                           QZ_SearchResult* results, size_t max_results,
                           QZ_DistanceType distance_type) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return range_impl(db, query_data, radius, results, max_results, distance_type, nullptr,
                      nullptr);
  });
}

QZ_API int db_range_search_filtered(const QZ_Database* db, const float* query_data, float radius,
                                    QZ_SearchResult* results, size_t max_results,
                                    QZ_DistanceType distance_type, const char* filter_key,
                                    const char* filter_value) {
  if (!qz::valid_distance(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    return range_impl(db, query_data, radius, results, max_results, distance_type, filter_key,
                      filter_value);
  });
}

QZ_API int db_scroll(const QZ_Database* db, size_t offset, size_t limit, QZ_ScrollResult* results) {
  return qz::guarded(-1, [&] {
    if (!db || !results || limit == 0) return -1;
    ReadGuard g(db->rwlock);
    const QZ_SoAStorage* s = db->soa_storage;
    if (!s) return 0;
    if (limit > static_cast<size_t>(INT_MAX)) limit = static_cast<size_t>(INT_MAX);
    size_t skipped = 0, filled = 0;
    for (size_t r = 0; r < s->count && filled < limit; ++r) {
      if (s->deleted[r]) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      results[filled++] =
          QZ_ScrollResult{r, s->data + r * s->dimension, s->dimension, s->metadata[r]};
    }
    return static_cast<int>(filled);
  });
}

QZ_API void db_set_exact_search_threshold(QZ_Database* db, size_t threshold) {
  if (db) db->exact_search_threshold.store(threshold);
}

QZ_API void db_set_force_exact_search(QZ_Database* db, int enabled) {
  if (db) db->force_exact_search.store(enabled ? 1 : 0);
}

}  // extern "C"
