// The advisory search-plan optimizer. Every integer rule saturates instead of wrapping, so a
// hostile k or statistics record still gives a capped plan.
#include "specialized/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/checked.hpp"

namespace {

// Twice x but at least 50, raised by half above 256 dimensions, then capped. For x = 10 that is
// 50, or 75 at 768 dimensions. The caps come last and so win over the floor: x = 300 at 768
// dimensions gives 900, cut to at most 200 above 100000 vectors.
uint64_t ef_rule(const QZ_QueryOptimizer& o, uint64_t x) {
  uint64_t e = std::max<uint64_t>(50, qz::saturating_mul<uint64_t>(x, 2));
  if (o.stats.dimension > 256) e = qz::saturating_add<uint64_t>(e, e / 2);  // floor(1.5 e)
  e = std::min(e, o.ef_search_cap);
  if (o.stats.total_vectors > 100000) e = std::min<uint64_t>(e, 200);
  return e;
}

// Each size band has its own divisor and floor: before the cap, 2000 vectors give 4, 60000 give 12
// and 1000000 give 50. The result is not monotonic, as 99999 vectors give 19 but 100000 give 16.
uint64_t nprobe_rule(const QZ_QueryOptimizer& o) {
  const uint64_t n = o.stats.total_vectors;
  uint64_t p;
  if (n < 10000) {
    p = std::max<uint64_t>(4, n / 1000);
  } else if (n < 100000) {
    p = std::max<uint64_t>(8, n / 5000);
  } else {
    p = std::max<uint64_t>(16, n / 20000);
  }
  return std::min(p, o.nprobe_cap);
}

}  // namespace

// Returns null when memory runs out instead of letting an exception cross the C interface.
QZ_API QZ_QueryOptimizer* optimizer_create(void) { return new (std::nothrow) QZ_QueryOptimizer(); }

QZ_API void optimizer_destroy(QZ_QueryOptimizer* opt) { delete opt; }

QZ_API void optimizer_update_stats(QZ_QueryOptimizer* opt, const QZ_CollectionStats* stats) {
  if (opt && stats) opt->stats = *stats;
}

QZ_API int optimizer_plan(QZ_QueryOptimizer* opt, size_t k, int has_filter,
                          double filter_selectivity, QZ_QueryPlan* plan) {
  if (!opt || !plan) return -1;
  // Fields a strategy does not set therefore read as zero, such as ef_search and nprobe in an
  // exact scan.
  std::memset(plan, 0, sizeof *plan);
  const uint64_t n = opt->stats.total_vectors;
  const double dn = static_cast<double>(n);
  const double d = static_cast<double>(opt->stats.dimension);
  // For 0 or 1 vectors the logarithm would be minus infinity or zero and spoil the cost product,
  // so 1 stands in.
  const double log2n = n > 1 ? std::log2(dn) : 1.0;
  char* text = plan->explanation;
  const size_t room = sizeof plan->explanation;

  // Tested first, so a small collection is scanned exactly even with a selective filter. The
  // threshold itself still counts as small.
  if (n <= opt->exact_scan_threshold) {
    plan->strategy = QZ_PLAN_EXACT_SCAN;
    plan->estimated_recall = 1.0;
    plan->estimated_cost = dn * d;
    std::snprintf(text, room, "Exact scan: collection has %zu vectors (<= %zu threshold)",
                  static_cast<size_t>(n), static_cast<size_t>(opt->exact_scan_threshold));
    return 0;
  }
  // A selectivity of zero, a negative one or NaN fails this test and falls through to the index
  // search.
  if (has_filter && filter_selectivity > 0 &&
      filter_selectivity < opt->selective_filter_threshold) {
    // Taken in double before converting, so a tiny selectivity cannot overflow the integer.
    const double want = std::floor(static_cast<double>(k) / filter_selectivity * 1.5);
    // With k = 10 and selectivity 0.01, `want` is 1500. It is cut to the collection size, which
    // also keeps infinity and values too large for the integer away from the conversion.
    const uint64_t o = want >= dn ? n : static_cast<uint64_t>(want);
    const uint64_t ef = ef_rule(*opt, o);
    const double dof = static_cast<double>(o);
    plan->strategy = QZ_PLAN_OVERSAMPLE_FILTER;
    plan->oversample_k = o;
    plan->rerank_top = o;
    plan->ef_search = ef;
    plan->nprobe = nprobe_rule(*opt);
    plan->use_metadata_index = 1;
    plan->estimated_recall = 0.95;
    plan->estimated_cost = static_cast<double>(ef) * dof * d * log2n + dof * d;
    std::snprintf(text, room,
                  "Oversample+filter: selectivity %.4f < %.4f, fetching %zu candidates for k=%zu",
                  filter_selectivity, opt->selective_filter_threshold, static_cast<size_t>(o), k);
    return 0;
  }
  const uint64_t ef = ef_rule(*opt, k);
  const double dk = static_cast<double>(k);
  plan->strategy = QZ_PLAN_INDEX_SEARCH;
  plan->ef_search = ef;
  plan->nprobe = nprobe_rule(*opt);
  plan->rerank_top = k;
  plan->use_metadata_index = has_filter ? 1 : 0;
  // Equals ef / (ef + k) for k of 1 or more: ef 50 and k 10 give about 0.83. The inner maximum
  // avoids dividing by zero when k is 0.
  plan->estimated_recall =
      std::min(1.0, 1.0 - 1.0 / (static_cast<double>(ef) / std::max(dk, 1.0) + 1.0));
  plan->estimated_cost = d * dk * static_cast<double>(ef) * log2n;
  std::snprintf(text, room,
                "Index search: %zu vectors, ef_search=%zu, nprobe=%zu, est. recall=%.2f%s",
                static_cast<size_t>(n), static_cast<size_t>(ef), static_cast<size_t>(plan->nprobe),
                plan->estimated_recall, has_filter ? " (with metadata pre-filter)" : "");
  return 0;
}

QZ_API void optimizer_record_result(QZ_QueryOptimizer* opt, const QZ_QueryPlan* plan,
                                    uint64_t actual_latency_us, double actual_recall) {
  (void)plan;
  if (!opt) return;
  const double latency = static_cast<double>(actual_latency_us);
  // The first sample sets the averages outright, so they do not have to climb from their initial
  // values. Later ones are blended: with alpha 0.1, an average of 100 and a new latency of 200
  // give 110.
  if (opt->sample_count == 0) {
    opt->avg_latency_us = latency;
    opt->avg_recall = actual_recall;
  } else {
    const double a = opt->ema_alpha;
    opt->avg_latency_us = a * latency + (1 - a) * opt->avg_latency_us;
    opt->avg_recall = a * actual_recall + (1 - a) * opt->avg_recall;
  }
  ++opt->sample_count;
}

QZ_API uint64_t optimizer_recommend_ef_search(const QZ_QueryOptimizer* opt, size_t k) {
  // Without an optimizer only the floor and the doubling apply, as there are no statistics or caps
  // to consult.
  if (!opt) return std::max<uint64_t>(50, qz::saturating_mul<uint64_t>(k, 2));
  return ef_rule(*opt, k);
}

QZ_API uint64_t optimizer_recommend_nprobe(const QZ_QueryOptimizer* opt, size_t k) {
  (void)k;
  return opt ? nprobe_rule(*opt) : 8;
}
