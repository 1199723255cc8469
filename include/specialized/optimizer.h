/* Search-plan optimizer: turns collection statistics that the host supplies and a query's k and
 * filter selectivity into an advisory plan (exact scan, index search, or oversampled filtered
 * search) with ef_search, nprobe, a re-ranking depth, estimated cost and recall and a one-line
 * explanation, and keeps moving averages of observed latency and recall. It reaches no database
 * and runs nothing.
 *
 * With n = total_vectors and d = dimension:
 *   ef rule for x:  e = max(50, 2x); e = floor(1.5 e) when d > 256; then at most ef_search_cap
 *                   (500), and at most 200 when n > 100,000.
 *   nprobe rule:    n < 10,000: max(4, n / 1,000); n < 100,000: max(8, n / 5,000); else
 *                   max(16, n / 20,000) (integer divisions), at most nprobe_cap (128).
 *   log2n:          log2(n) when n > 1, else 1.
 * Plans:
 *   n <= 1,000 (exact_scan_threshold): QZ_PLAN_EXACT_SCAN, recall 1, cost n * d, other fields 0.
 *   a filter with 0 < selectivity < 0.01: QZ_PLAN_OVERSAMPLE_FILTER, o = min(n, floor(k /
 *     selectivity * 1.5)) as oversample_k and rerank_top, ef by the rule for o, nprobe by its
 *     rule, use_metadata_index 1, recall 0.95, cost ef * o * d * log2n + o * d.
 *   otherwise: QZ_PLAN_INDEX_SEARCH, ef by the rule for k, nprobe by its rule, rerank_top k,
 *     use_metadata_index 1 exactly with a filter, recall min(1, 1 - 1 / (ef / max(k, 1) + 1))
 *     (real division), cost d * k * ef * log2n.
 *
 * Threads: no lock; the caller serialises use of one optimizer. Nothing prints. */
#ifndef QZ_SPECIALIZED_OPTIMIZER_H
#define QZ_SPECIALIZED_OPTIMIZER_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Supplied by the host; only total_vectors and dimension enter the plans. */
typedef struct QZ_CollectionStats {
  uint64_t total_vectors;
  uint64_t dimension;
  int index_type;
  double deleted_ratio;
  double avg_vectors_per_filter_match;
  uint64_t last_search_latency_us;
} QZ_CollectionStats;

typedef enum QZ_PlanStrategy {
  QZ_PLAN_EXACT_SCAN = 0,
  QZ_PLAN_INDEX_SEARCH = 1,
  QZ_PLAN_OVERSAMPLE_FILTER = 2
} QZ_PlanStrategy;

/* Filled by optimizer_plan, which zeroes it first. */
typedef struct QZ_QueryPlan {
  QZ_PlanStrategy strategy;
  uint64_t ef_search;
  uint64_t nprobe;
  uint64_t rerank_top;
  double estimated_cost;
  double estimated_recall;
  int use_metadata_index;
  uint64_t oversample_k;
  char explanation[256]; /* NUL-terminated */
} QZ_QueryPlan;

typedef struct QZ_QueryOptimizer QZ_QueryOptimizer;

/* A new optimizer with zero statistics and no samples. Null when out of memory. Release with
 * optimizer_destroy. */
QZ_API QZ_QueryOptimizer* optimizer_create(void);
/* Frees it; null is accepted. */
QZ_API void optimizer_destroy(QZ_QueryOptimizer* opt);

/* Copies the statistics; null arguments are ignored. */
QZ_API void optimizer_update_stats(QZ_QueryOptimizer* opt, const QZ_CollectionStats* stats);

/* Writes the plan for a query of `k` results, with a metadata filter when `has_filter` is not 0
 * keeping `filter_selectivity` of the vectors. 0, or -1 for a null optimizer or plan. */
QZ_API int optimizer_plan(QZ_QueryOptimizer* opt, size_t k, int has_filter,
                          double filter_selectivity, QZ_QueryPlan* plan);

/* Folds one observed result into the averages: the first sets them, each later one moves them
 * by avg = 0.1 * new + 0.9 * avg; the sample count grows by one. `plan` is not read and may be
 * null. A null optimizer is ignored. */
QZ_API void optimizer_record_result(QZ_QueryOptimizer* opt, const QZ_QueryPlan* plan,
                                    uint64_t actual_latency_us, double actual_recall);

/* The ef rule for k; max(50, 2k) with a null optimizer. */
QZ_API uint64_t optimizer_recommend_ef_search(const QZ_QueryOptimizer* opt, size_t k);
/* The nprobe rule (k is not used); 8 with a null optimizer. */
QZ_API uint64_t optimizer_recommend_nprobe(const QZ_QueryOptimizer* opt, size_t k);

QZ_EXTERN_C_END

#endif
