// Phased ranking pipelines: an ANN phase, then re-ranking and filter phases over the candidates,
// with per-phase counts and latencies of the last run.
#include "search/phased_ranking.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "math/score_order.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "search/fetch_hits.hpp"
#include "search/filter.h"
#include "search/mmr.h"
#include "search/ranking.h"
#include "storage/database_face.hpp"

namespace {

// Runs a configured chain of phases over one candidate list: an ANN phase fills the list, and
// later phases rescore, reorder or shrink it in place. Callers create a pipeline, add phases
// starting with ANN, execute it and may then read the statistics of that run. execute_phase picks
// the function for each phase, and pipeline_execute times it. The pipeline's mutex is held for the
// whole run, so a rerank callback must not call functions that lock the same pipeline.
constexpr size_t kMaxPhases = 8;
// Applies when an ANN phase leaves output_k at 0; in the other phases that use output_k, 0 means
// no cut.
constexpr size_t kDefaultAnnK = 100;

struct PhaseStats {
  size_t input_count = 0;
  size_t output_count = 0;
  double latency_ms = 0.0;
};

struct PhaseCandidate {
  size_t index;  // row number
  // Its meaning changes along the chain: an ANN phase stores the distance, and re-ranking replaces
  // it with its own score.
  float score;
  int phase_id;
};

using PhaseCandidates = std::vector<PhaseCandidate>;

// These deleters let unique_ptr release the parsed object on every way out of a phase, exceptions
// included.
struct ExprDel {
  void operator()(QZ_RankExpr* e) const { rank_expr_destroy(e); }
};
struct FilterDel {
  void operator()(QZ_Filter* f) const { filter_destroy(f); }
};

// Highest first, NaN last; equal scores keep their order.
void sort_and_cut(PhaseCandidates& c, size_t output_k) {
  std::stable_sort(c.begin(), c.end(), [](const PhaseCandidate& a, const PhaseCandidate& b) {
    return qz::math::score_before(a.score, b.score);
  });
  if (output_k != 0 && output_k < c.size()) c.resize(output_k);
}

}  // namespace

// Holds the configurations, the parallel statistics and a borrowed database pointer.
// Configurations are copied as structs, so the expression strings and callback data they point to
// remain the caller's and must stay valid while the pipeline can run.
struct QZ_Pipeline {
  QZ_Database* db = nullptr;
  QZ_PhaseConfig phases[kMaxPhases] = {};
  size_t phase_count = 0;
  PhaseStats stats[kMaxPhases] = {};
  double total_latency_ms = 0.0;
  // Mutable so that pipeline_get_stats can lock through a const pointer.
  mutable std::mutex mutex;
};

namespace {

bool execute_ann_phase(const QZ_Database* db, const QZ_PhaseConfig& p, const float* query,
                       PhaseCandidates& c) {
  if (!qz::valid_distance_raw(p.params.ann.distance_type)) return false;
  const size_t want = p.output_k == 0 ? kDefaultAnnK : p.output_k;
  // Starts afresh: candidates from an earlier phase are dropped, and an empty database then counts
  // as success with no candidates.
  c.clear();
  if (database_count(db) == 0) return true;
  qz::SearchHits hits;
  const int n = qz::fetch::search(hits, db, query, want, p.params.ann.distance_type);
  if (n < 0) return false;
  const size_t rows = database_count(db);
  c.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const QZ_SearchResult& h = hits[static_cast<size_t>(i)];
    // Hits without a vector, or with an id beyond the current row count, are left out.
    if (h.vector && h.id < rows) c.push_back({h.id, h.distance, 0});
  }
  return true;
}

// Parses the expression anew on each run and fails the phase if it is missing or does not parse.
bool execute_rerank_expr_phase(const QZ_PhaseConfig& p, int phase, PhaseCandidates& c) {
  if (!p.params.expr.expression) return false;
  std::unique_ptr<QZ_RankExpr, ExprDel> e(rank_expr_parse(p.params.expr.expression));
  if (!e) return false;
  for (PhaseCandidate& x : c) {
    // Evaluated on the current score. Directly after an ANN phase that is a distance, so the
    // expression has to turn it round, because the sort below puts the highest first.
    x.score = static_cast<float>(rank_expr_eval(e.get(), x.score, nullptr, 0));
    x.phase_id = phase;
  }
  sort_and_cut(c, p.output_k);
  return true;
}

bool execute_rerank_mmr_phase(const QZ_Database* db, const QZ_PhaseConfig& p, int phase,
                              const float* query, PhaseCandidates& c) {
  // An output_k of 0, or one above the list length, keeps every candidate.
  const size_t m = (p.output_k >= 1 && p.output_k <= c.size()) ? p.output_k : c.size();
  const size_t dim = database_dimension(db);
  std::vector<float> vectors;
  std::vector<size_t> ids;
  std::vector<float> dists;
  // Copies under the read lock, so a concurrent insert cannot move the rows while we read.
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
    const QZ_SoAStorage* s = rows.store;
    if (!s) return;
    vectors.reserve(c.size() * dim);
    for (const PhaseCandidate& x : c) {
      // Rows the store no longer holds are skipped in all three arrays, which keeps them aligned.
      if (!rows.holds(x.index)) continue;
      const float* v = s->data + x.index * s->dimension;
      vectors.insert(vectors.end(), v, v + dim);
      ids.push_back(x.index);
      dists.push_back(x.score);
    }
  });
  if (ids.empty()) {
    c.clear();
    return true;
  }
  QZ_MMRConfig cfg;
  mmr_config_init(&cfg);
  cfg.lambda = p.params.mmr.lambda;
  // Limited again by the rows actually copied: a request for 10 with 8 rows left makes room for 8.
  std::vector<QZ_MMRResult> picks(std::min(m, ids.size()));
  const int n = mmr_rerank(query, dim, vectors.data(), ids.data(), dists.data(), ids.size(),
                           picks.size(), &cfg, picks.data());
  if (n < 0) return false;
  c.resize(static_cast<size_t>(n));
  // The picks arrive in their final order, so no sort follows.
  for (size_t i = 0; i < c.size(); ++i) c[i] = {picks[i].index, picks[i].score, phase};
  return true;
}

bool execute_rerank_callback_phase(const QZ_PhaseConfig& p, int phase, PhaseCandidates& c) {
  const QZ_RerankCallback fn = p.params.callback.fn;
  if (!fn) return false;
  for (PhaseCandidate& x : c) {
    // The callback receives the row number and the current score, and its return value becomes the
    // new score, highest first.
    x.score = fn(x.index, x.score, p.params.callback.data);
    x.phase_id = phase;
  }
  sort_and_cut(c, p.output_k);
  return true;
}

// Keeps matching candidates with their order and scores intact; output_k plays no part here.
bool execute_filter_phase(const QZ_Database* db, const QZ_PhaseConfig& p, int phase,
                          PhaseCandidates& c) {
  if (!p.params.filter.filter_expr) return false;
  std::unique_ptr<QZ_Filter, FilterDel> f(filter_parse(p.params.filter.filter_expr));
  if (!f) return false;
  size_t kept = 0;
  // Metadata is read in place, so the whole scan holds the read lock.
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
    for (const PhaseCandidate& x : c) {
      QZ_Vector view{rows.dimension, nullptr, nullptr};  // rows outside the store: no metadata
      if (rows.store && x.index < rows.count)
        (void)soa_storage_get_vector_view(rows.store, x.index, &view);
      // Compacts in place: kept never passes the position being read, so no unread candidate is
      // overwritten. If the second of three fails, the third moves to slot 1 and the list is cut
      // to 2. Any result other than 1 drops the candidate.
      if (filter_eval(f.get(), &view) == 1) c[kept++] = {x.index, x.score, phase};
    }
  });
  c.resize(kept);
  return true;
}

bool execute_phase(QZ_Pipeline& pipe, size_t i, const float* query, PhaseCandidates& c) {
  const QZ_PhaseConfig& p = pipe.phases[i];
  const int phase = static_cast<int>(i);
  // Handled first because an ANN phase can start from an empty list, whereas the others have
  // nothing to do then.
  if (p.type == QZ_PHASE_ANN) return execute_ann_phase(pipe.db, p, query, c);
  // Checked before the empty-list shortcut, so an unknown type fails even without candidates. The
  // range test relies on the enumerators' order, and a type added inside it would reach the filter
  // default unless given its own case.
  if (p.type < QZ_PHASE_RERANK_EXPR || p.type > QZ_PHASE_FILTER) return false;
  if (c.empty()) return true;
  switch (p.type) {
    case QZ_PHASE_RERANK_EXPR:
      return execute_rerank_expr_phase(p, phase, c);
    case QZ_PHASE_RERANK_MMR:
      return execute_rerank_mmr_phase(pipe.db, p, phase, query, c);
    case QZ_PHASE_RERANK_CALLBACK:
      return execute_rerank_callback_phase(p, phase, c);
    default:
      return execute_filter_phase(pipe.db, p, phase, c);
  }
}

}  // namespace

extern "C" {

QZ_API QZ_Pipeline* pipeline_create(QZ_Database* db) {
  if (!db) return nullptr;
  return qz::guarded<QZ_Pipeline*>(nullptr, [&] {
    auto* p = new QZ_Pipeline;
    p->db = db;
    return p;
  });
}

QZ_API void pipeline_destroy(QZ_Pipeline* pipe) { delete pipe; }

// Returns the new phase's index, so the first call gives 0, or -1 when all kMaxPhases slots are
// taken. Apart from the rule that the first phase is ANN, the settings are checked at execution.
QZ_API int pipeline_add_phase(QZ_Pipeline* pipe, const QZ_PhaseConfig* config) {
  if (!pipe || !config) return -1;
  std::lock_guard<std::mutex> l(pipe->mutex);
  if (pipe->phase_count >= kMaxPhases) return -1;
  if (pipe->phase_count == 0 && config->type != QZ_PHASE_ANN) return -1;
  pipe->phases[pipe->phase_count] = *config;
  return static_cast<int>(pipe->phase_count++);
}

QZ_API void pipeline_clear_phases(QZ_Pipeline* pipe) {
  if (!pipe) return;
  std::lock_guard<std::mutex> l(pipe->mutex);
  // Resetting the count is enough to retire the old configurations; later additions overwrite
  // them.
  pipe->phase_count = 0;
  for (PhaseStats& s : pipe->stats) s = PhaseStats{};
  pipe->total_latency_ms = 0.0;
}

QZ_API size_t pipeline_phase_count(QZ_Pipeline* pipe) {
  if (!pipe) return 0;
  std::lock_guard<std::mutex> l(pipe->mutex);
  return pipe->phase_count;
}

QZ_API int pipeline_execute(QZ_Pipeline* pipe, const float* query, size_t dimension, size_t final_k,
                            QZ_PhasedResult* results) {
  if (!pipe || !query || !results || final_k == 0) return -1;
  std::lock_guard<std::mutex> l(pipe->mutex);
  if (pipe->phase_count == 0 || pipe->phases[0].type != QZ_PHASE_ANN ||
      dimension != database_dimension(pipe->db))
    return -1;
  // Cleared before the run, so that after a failure the phases that did not run show zeros rather
  // than figures from an earlier run.
  for (PhaseStats& s : pipe->stats) s = PhaseStats{};
  pipe->total_latency_ms = 0.0;
  return qz::guarded(-1, [&]() -> int {
    PhaseCandidates c;
    for (size_t i = 0; i < pipe->phase_count; ++i) {
      const uint64_t t0 = qz::monotonic_ns();
      PhaseStats& st = pipe->stats[i];
      st.input_count = c.size();
      bool ok = false;
      try {
        ok = execute_phase(*pipe, i, query, c);
      } catch (...) {
        ok = false;  // out of memory fails the phase, after its statistics are recorded
      }
      st.output_count = c.size();
      st.latency_ms = qz::ms_since(t0);
      // Sums the phases that ran, including one that failed.
      pipe->total_latency_ms += st.latency_ms;
      if (!ok) return -1;
    }
    const size_t n = std::min(final_k, c.size());
    if (n > static_cast<size_t>(INT_MAX)) return -1;
    // Reached only when every phase succeeded, so a failed run leaves results untouched.
    for (size_t i = 0; i < n; ++i) results[i] = {c[i].index, c[i].score, c[i].phase_id};
    return static_cast<int>(n);
  });
}

// Copies the last run's figures into arrays that the caller releases with pipeline_free_stats.
// Phases that have not run yet report zeros.
QZ_API int pipeline_get_stats(const QZ_Pipeline* pipe, QZ_PipelineStats* stats) {
  if (!pipe || !stats) return -1;
  *stats = QZ_PipelineStats{};
  std::lock_guard<std::mutex> l(pipe->mutex);
  const size_t n = pipe->phase_count;
  if (n == 0) return 0;
  auto* in = static_cast<size_t*>(std::malloc(n * sizeof(size_t)));
  auto* out = static_cast<size_t*>(std::malloc(n * sizeof(size_t)));
  auto* lat = static_cast<double*>(std::malloc(n * sizeof(double)));
  // free accepts null, so one branch covers any mix of failed allocations.
  if (!in || !out || !lat) {
    std::free(in);
    std::free(out);
    std::free(lat);
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    in[i] = pipe->stats[i].input_count;
    out[i] = pipe->stats[i].output_count;
    lat[i] = pipe->stats[i].latency_ms;
  }
  *stats = {in, out, lat, n, pipe->total_latency_ms};
  return 0;
}

// Clears the struct after freeing, so a second call on it does nothing harmful.
QZ_API void pipeline_free_stats(QZ_PipelineStats* stats) {
  if (!stats) return;
  std::free(stats->phase_input_counts);
  std::free(stats->phase_output_counts);
  std::free(stats->phase_latencies_ms);
  *stats = QZ_PipelineStats{};
}

}  // extern "C"
