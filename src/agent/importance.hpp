// Importance scoring internals shared with the memory layer: the text counts behind the measures
// and the calculation on records already checked.
#pragma once

#include <cstddef>
#include <vector>

#include "agent/importance.h"

namespace qz::importance {

inline constexpr size_t kMaxEvents = 100;  // events an access history keeps
inline constexpr QZ_TemporalDecayConfig kDefaultTemporal = {168.0, 0.1, 24.0, 1.3};

// What the text measures count over the given bytes.
struct TextCounts {
  size_t words = 0;
  size_t distinct = 0;     // distinct words by the 8-bit hash
  size_t alpha = 0;        // alphabetic bytes
  size_t terminators = 0;  // '.', '!', '?'
  size_t numbers = 0;      // digit runs
  size_t capitalised = 0;
  size_t short_runs = 0;  // letter runs of 1 to 3 letters
  size_t shouting = 0;    // letter runs of 2 or more, all upper case
  std::vector<size_t> letter_runs;
};

struct Measures {
  TextCounts counts;
  double informativeness = 0, specificity = 0, salience = 0, entity_density = 0;
};

// Throw std::bad_alloc.
TextCounts count_text(const char* content, size_t length);
Measures measure(const char* content, size_t length);
double informativeness(const TextCounts& t) noexcept;
double specificity(const TextCounts& t, const char* content, size_t length) noexcept;
double salience(const TextCounts& t, const char* content, size_t length) noexcept;
double entity_density(const TextCounts& t) noexcept;
double temporal_decay(const QZ_TemporalDecayConfig& c, double age_seconds) noexcept;
double access_score(const QZ_AccessPatternConfig& c, const QZ_AccessHistory& h,
                    time_t now) noexcept;
int calculate(const QZ_ImportanceConfig& cfg, const QZ_ImportanceContext& ctx,
              QZ_ImportanceResult& r);
// indices[0..count) = item numbers by similarity_weight * semantic_similarity +
// (1 - similarity_weight) * final_score, highest first, ties in input order. Throws.
void rerank_order(const QZ_ImportanceContext* contexts, const QZ_ImportanceResult* results,
                  size_t count, double similarity_weight, size_t* indices);

}  // namespace qz::importance
