/* Importance scoring: a score between 0 and 1 for a memory (or any text) from what it says, how
 * old it is, how it has been used, how many links it has and how close it is to a query; with
 * an access history and its JSON text form.
 *
 * Pure computation on the caller's records: no state, no lock, nothing printed. An access
 * history must not be changed by one thread while another reads or scores it.
 *
 * Text measures treat bytes as unsigned characters of the C library's classes: a word is a
 * maximal run of alphanumeric bytes, a letter run one of alphabetic bytes, a number one of
 * decimal digits; '.', '!' and '?' end sentences. */
#ifndef QZ_AGENT_IMPORTANCE_H
#define QZ_AGENT_IMPORTANCE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_ImportanceWeights {
  double content_weight;    /* 0.3 */
  double temporal_weight;   /* 0.25 */
  double access_weight;     /* 0.2 */
  double salience_weight;   /* 0.15 */
  double structural_weight; /* 0.1 */
} QZ_ImportanceWeights;

typedef struct QZ_TemporalDecayConfig {
  double half_life_hours;      /* 168 */
  double min_decay_factor;     /* 0.1: the decay never falls below it */
  double recency_boost_hours;  /* 24: younger items get a boost ... */
  double recency_boost_factor; /* 1.3: ... of up to this factor */
} QZ_TemporalDecayConfig;

/* Only optimal_interval_hours is consulted; the other fields are carried for callers. */
typedef struct QZ_AccessPatternConfig {
  double retrieval_boost_base;   /* 0.05 */
  double retrieval_boost_decay;  /* 0.95 */
  double optimal_interval_hours; /* 48 */
  double interval_tolerance;     /* 0.5 */
  size_t max_tracked_accesses;   /* 100 */
} QZ_AccessPatternConfig;

/* Carried for callers; no operation consults it. */
typedef struct QZ_ContentAnalysisConfig {
  double min_word_count;          /* 5 */
  double optimal_word_count;      /* 20 */
  double max_word_count;          /* 100 */
  int enable_entity_detection;    /* 1 */
  int enable_specificity_scoring; /* 1 */
} QZ_ContentAnalysisConfig;

typedef struct QZ_ImportanceConfig {
  QZ_ImportanceWeights weights;
  QZ_TemporalDecayConfig temporal;
  QZ_AccessPatternConfig access;
  QZ_ContentAnalysisConfig content;
  int enable_adaptive_weights; /* 0; carried, no effect */
  double base_score;           /* 0.5: the score without content, or without any weighed factor */
} QZ_ImportanceConfig;

typedef struct QZ_AccessEvent {
  time_t timestamp; /* seconds */
  double relevance_at_access;
  int access_type; /* the caller's code, stored unchanged */
} QZ_AccessEvent;

/* events is owned (release with access_history_free); at most 100 events are kept by
 * importance_record_access, oldest first. */
typedef struct QZ_AccessHistory {
  QZ_AccessEvent* events;
  size_t event_count;
  size_t event_capacity;
  time_t last_access;
  uint32_t total_accesses;
  double avg_relevance; /* running mean of every relevance recorded */
} QZ_AccessHistory;

/* One item to score, filled by the caller; every pointer is borrowed. Only the first
 * content_length bytes of content are read. */
typedef struct QZ_ImportanceContext {
  const char* content;
  size_t content_length;
  time_t creation_time;
  time_t last_modified;
  time_t current_time;
  const QZ_AccessHistory* access_history; /* may be null */
  size_t relationship_count;
  size_t incoming_links;
  size_t outgoing_links;
  const float* embedding; /* not consulted */
  size_t embedding_dim;
  const char* query_context; /* may be null; with it, semantic_similarity counts */
  double semantic_similarity;
} QZ_ImportanceContext;

typedef struct QZ_ImportanceResult {
  double final_score; /* in [0, 1] */
  double content_score;
  double temporal_score;
  double access_score;
  double salience_score;
  double structural_score;
  double informativeness;
  double specificity;
  double entity_density;
  double decay_factor;
  double retrieval_boost;
  double recency_bonus;
  double confidence; /* bits set in factors_used / 6 */
  int factors_used;  /* bits: 1 content, 2 temporal, 4 access, 8 salience, 16 structure, 32 query */
} QZ_ImportanceResult;

/* The defaults listed above. */
QZ_API QZ_ImportanceConfig importance_config_default(void);

/* Text measures of `length` bytes of `content`, each in [0, 1]; 0 for null content or length 0. */
QZ_API double importance_informativeness(const char* content, size_t length);
QZ_API double importance_specificity(const char* content, size_t length);
QZ_API double importance_salience(const char* content, size_t length);
QZ_API double importance_entity_density(const char* content, size_t length);
/* The four measures above combined, times a factor that favours 5 to 100 words. */
QZ_API double importance_score_content(const char* content, size_t length);
/* The score of an extracted fact candidate, in [0.4, 1] (0 for null or empty content). */
QZ_API double importance_score_extracted(const char* content, size_t length);

/* Decay factor of an item `age_seconds` old: 1 at age 0 or less, halving every half-life down to
 * the floor, boosted (up to 1) while younger than the boost window. Null config: the defaults. */
QZ_API double importance_temporal_decay(const QZ_TemporalDecayConfig* config, double age_seconds);

/* Access factor in [0, 1] from the history's frequency, recency and regularity; 0 for a null
 * history or one without accesses. Null config: the defaults. */
QZ_API double importance_access_score(const QZ_AccessPatternConfig* config,
                                      const QZ_AccessHistory* history, time_t current_time);

/* Appends an event (dropping the oldest once 100 are held), sets last_access and updates the
 * counters. 0, or -1 for a null history or when the array cannot grow (nothing changed). */
QZ_API int importance_record_access(QZ_AccessHistory* history, time_t timestamp, double relevance,
                                    int access_type);

/* Clears every field and, for a non-zero capacity, allocates a zeroed array of that many events.
 * 0, or -1 for a null history or a failed allocation. Does not release an array already held. */
QZ_API int access_history_init(QZ_AccessHistory* history, size_t initial_capacity);
/* Releases the array and clears every field; null is ignored. */
QZ_API void access_history_free(QZ_AccessHistory* history);

/* The history as JSON text, newly allocated (release with free):
 * {"total_accesses":N,"last_access":T,"avg_relevance":R,"events":[{"ts":T,"rel":R,"type":N},...]}
 * with four decimals for R; "{}" for a null history; null when memory fails. */
QZ_API char* access_history_serialize(const QZ_AccessHistory* history);
/* Reads such a text into `history`, which is initialised first (it must hold no array: release
 * one with access_history_free before). 0, or -1 for null arguments, exhausted memory, or an
 * event without its closing brace, which ends the reading: that event, read from the keys that
 * follow its opening brace, and those before it stay in the history, which the caller then
 * releases. A text without an events list gives 0 with only the counters read. */
QZ_API int access_history_deserialize(const char* json, QZ_AccessHistory* history);

/* Scores one item into `result`. 0, or -1 for a null context or result. Null config: the
 * defaults. */
QZ_API int importance_calculate(const QZ_ImportanceConfig* config,
                                const QZ_ImportanceContext* context, QZ_ImportanceResult* result);
/* importance_calculate for each of `count` items; the number that succeeded (0 for a null array
 * or count 0). */
QZ_API size_t importance_calculate_batch(const QZ_ImportanceConfig* config,
                                         const QZ_ImportanceContext* contexts,
                                         QZ_ImportanceResult* results, size_t count);
/* Scores `count` items into `results` and writes into `indices` the item numbers ordered by
 * similarity_weight * semantic_similarity + (1 - similarity_weight) * final_score, highest first,
 * equal scores in input order; `results` stays in input order. 0, or -1 for a null array, count
 * 0 or exhausted memory. */
QZ_API int importance_rerank(const QZ_ImportanceConfig* config,
                             const QZ_ImportanceContext* contexts, QZ_ImportanceResult* results,
                             size_t* indices, size_t count, double similarity_weight);

QZ_EXTERN_C_END

#endif
