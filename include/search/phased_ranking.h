/* Phased ranking pipelines: up to eight phases over one database. The first is an
 * approximate-nearest-neighbour phase that produces candidates (row number, score = distance);
 * any sequence of re-ranking and filter phases follows, each of which may cut the list:
 *
 *   QZ_PHASE_RERANK_EXPR      score = a ranking expression (search/ranking.h) with the current
 *                             score as "_score", then sorted highest first and cut to output_k
 *   QZ_PHASE_RERANK_MMR       MMR (search/mmr.h) over the rows' vectors, the current scores taken
 *                             as distances, picking output_k (or all); rows without a vector drop
 *   QZ_PHASE_RERANK_CALLBACK  score = the caller's function, then sorted and cut as above
 *   QZ_PHASE_FILTER           keeps, in order, the rows whose metadata pass a filter expression
 *                             (search/filter.h)
 *
 * Sorting puts NaN scores after every number. Texts are parsed on every run, so an invalid
 * expression or filter fails a run only when its phase receives candidates. The pipeline keeps
 * each phase's input count, output count and latency (monotonic clock, milliseconds) of the last
 * run.
 *
 * The pipeline borrows its database (destroy the pipeline first) and reads the rows' vectors and
 * metadata under the database's read lock. Its mutex serialises every operation on one pipeline,
 * a run included; the callback runs on the calling thread with the mutex held and must not call
 * back into the same pipeline. Nothing prints. */
#ifndef QZ_SEARCH_PHASED_RANKING_H
#define QZ_SEARCH_PHASED_RANKING_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_PhaseType {
  QZ_PHASE_ANN = 0,
  QZ_PHASE_RERANK_EXPR = 1,
  QZ_PHASE_RERANK_MMR = 2,
  QZ_PHASE_RERANK_CALLBACK = 3,
  QZ_PHASE_FILTER = 4
} QZ_PhaseType;

/* A caller's re-scoring function: the candidate's row number, its current score and the caller's
 * data; returns the new score. */
typedef float (*QZ_RerankCallback)(size_t index, float score, const void* data);

typedef struct QZ_PhaseConfig {
  int type;        /* a QZ_PhaseType */
  size_t output_k; /* candidates passed on; 0: 100 for an ANN phase, no cut for the others */
  union {
    struct {
      int distance_type; /* a QZ_DistanceType */
      size_t ef_search;  /* kept with the phase; the search uses the database's own settings */
    } ann;
    struct {
      const char* expression; /* borrowed */
    } expr;
    struct {
      float lambda;
    } mmr;
    struct {
      QZ_RerankCallback fn;
      const void* data; /* borrowed */
    } callback;
    struct {
      const char* filter_expr; /* borrowed */
    } filter;
  } params;
} QZ_PhaseConfig;

typedef struct QZ_PhasedResult {
  size_t index;      /* the row number */
  float score;       /* the score the last scoring phase gave */
  int phase_reached; /* the last phase that set the score or kept the candidate */
} QZ_PhasedResult;

/* Filled by pipeline_get_stats; the arrays are owned, released by pipeline_free_stats. */
typedef struct QZ_PipelineStats {
  size_t* phase_input_counts;
  size_t* phase_output_counts;
  double* phase_latencies_ms;
  size_t phase_count;
  double total_latency_ms;
} QZ_PipelineStats;

typedef struct QZ_Pipeline QZ_Pipeline;

/* A new empty pipeline over `db` (borrowed); null for a null database or out of memory. */
QZ_API QZ_Pipeline* pipeline_create(QZ_Database* db);
/* Releases the pipeline (never the database); null is accepted. */
QZ_API void pipeline_destroy(QZ_Pipeline* pipe);
/* Appends a copy of `config` (its texts and data stay the caller's and must outlive the
 * pipeline's use). The new phase's number (0 to 7), or -1 for null arguments, when 8 phases
 * exist, or when the first phase would not be QZ_PHASE_ANN. */
QZ_API int pipeline_add_phase(QZ_Pipeline* pipe, const QZ_PhaseConfig* config);
/* Removes every phase and clears the statistics; null is ignored. */
QZ_API void pipeline_clear_phases(QZ_Pipeline* pipe);
/* The number of phases; 0 for null. */
QZ_API size_t pipeline_phase_count(QZ_Pipeline* pipe);
/* Runs the phases in order for `query` (`dimension` floats, the database's dimension) and writes
 * the first min(final_k, candidates) into `results` (at least final_k slots). The number written,
 * or -1 for null arguments, final_k 0, no phases, another dimension, or a failed phase (a failed
 * search, a query holding a NaN or an infinity among them, a missing or invalid text, a null
 * callback, a phase type or distance type outside its enumeration, out of memory); nothing is
 * written then, and the statistics of the phases that ran stay readable. */
QZ_API int pipeline_execute(QZ_Pipeline* pipe, const float* query, size_t dimension, size_t final_k,
                            QZ_PhasedResult* results);
/* Zeroes *stats, then with phases copies the last run's figures into new arrays. 0, or -1 for
 * null arguments or out of memory (the record is then zero). */
QZ_API int pipeline_get_stats(const QZ_Pipeline* pipe, QZ_PipelineStats* stats);
/* Frees the three arrays and zeroes the record; null is accepted. */
QZ_API void pipeline_free_stats(QZ_PipelineStats* stats);

QZ_EXTERN_C_END

#endif
