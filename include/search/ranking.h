/* Ranking expressions: small arithmetic formulas over named per-candidate signals and the
 * candidate's vector score, for example
 *
 *   _score * 0.7 + decay_exp(age_days, 0, 30) * 0.3
 *
 * Grammar: + and - (left to right), then * and / (left to right, tighter), unary minus,
 * parentheses, numbers (as strtod reads them in the C locale, whatever the host's locale:
 * "1e3", ".5"), identifiers (a letter or "_", then letters, digits and "_"; only the first 127
 * characters count) and the functions log(x), pow(x, y), max(a, b), min(a, b),
 * clamp(x, low, high), linear(x, scale, offset), decay_exp(x, origin, scale),
 * decay_gauss(x, origin, scale) and decay_linear(x, origin, scale). Function names are
 * case-sensitive. Parentheses, unary minus and function calls nest at most 128 deep.
 *
 * Values are doubles: "_score" is the vector score, any other identifier the value of the
 * candidate's signal of that name (0 when it has none); a / b is a * pow(b, -1), so 1 / 0 is an
 * infinity; log of a value not above 0 is 0; clamp(x, lo, hi) is lo when x < lo, else hi when
 * x > hi, else x; linear is x * scale + offset; decay_exp is exp(-|x - origin| / scale),
 * decay_gauss exp(-0.5 ((x - origin) / scale)^2), decay_linear 1 - |x - origin| / scale while
 * that ratio is below 1 and 0 beyond; the three decays are 0 when scale <= 0.
 *
 * A parsed expression is immutable and may be evaluated from many threads at once. Nothing
 * prints. */
#ifndef QZ_SEARCH_RANKING_H
#define QZ_SEARCH_RANKING_H

#include <stddef.h>

#include "../core/export.h"
#include "../core/types.h"
#include "../storage/database.h"

QZ_EXTERN_C_BEGIN

/* One named signal of a candidate; `name` is borrowed. */
typedef struct QZ_RankSignal {
  const char* name;
  double value;
} QZ_RankSignal;

/* Opaque parsed expression. */
typedef struct QZ_RankExpr QZ_RankExpr;

/* One re-ordered hit of rank_search. */
typedef struct QZ_RankedResult {
  size_t index;       /* the hit's 0-based position in the database's result list */
  float final_score;  /* the expression's value */
  float vector_score; /* 1 / (1 + distance); 1 / (1 + e^distance) under the dot product */
} QZ_RankedResult;

/* Parses `expression` (NUL-terminated) into a new expression owned by the caller (release with
 * rank_expr_destroy). Null for a null text, a syntax error (an unknown function, a wrong number
 * of arguments, nesting deeper than 128, an empty text), input left over after the expression,
 * or out of memory. */
QZ_API QZ_RankExpr* rank_expr_parse(const char* expression);
/* weights[0] * signal_names[0] + weights[1] * signal_names[1] + ..., the first `n` names, added
 * left to right; the names are copied. Null when n is 0, an array is null, one of the first n
 * names is null, or out of memory. */
QZ_API QZ_RankExpr* rank_expr_create_weighted(size_t n, const char** signal_names,
                                              const double* weights);
/* The expression's value for one candidate with vector score `vector_score` and `signal_count`
 * signals (the first one carrying a name counts; `signals` may be null). 0 for a null
 * expression. Allocates nothing. */
QZ_API double rank_expr_eval(const QZ_RankExpr* expr, float vector_score,
                             const QZ_RankSignal* signals, size_t signal_count);
/* Releases the expression; null is ignored. */
QZ_API void rank_expr_destroy(QZ_RankExpr* expr);

/* Searches `db` for F nearest neighbours under `distance_type`, F being `oversample` (4 * k when
 * 0), at least k and at most the database's count, scores every hit i by the expression (vector
 * score as above; signals: when `per_vector_signals` and `signal_stride` are both given, the
 * entries i * stride to i * stride + stride - 1, so the array must hold F blocks), and writes the
 * best min(k, hits) into `results` (at least k slots), highest final score first, a NaN score
 * after every number. The number written (0 when the search finds nothing), or -1 for null
 * arguments, k 0, a `dimension` other than the database's, a distance type outside
 * QZ_DistanceType, a failed search (a query holding a NaN or an infinity among them) or out of
 * memory. The database's read lock is taken inside its search. */
QZ_API int rank_search(const QZ_Database* db, const float* query, size_t dimension, size_t k,
                       size_t oversample, int distance_type, const QZ_RankExpr* expr,
                       const QZ_RankSignal* per_vector_signals, size_t signal_stride,
                       QZ_RankedResult* results);

QZ_EXTERN_C_END

#endif
