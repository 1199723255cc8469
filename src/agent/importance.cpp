// Importance scoring: text measures, temporal decay, access patterns with their JSON text, and
// the weighted combination with reranking.
#include "agent/importance.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/importance.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/number.hpp"

namespace qz::importance {
namespace {

// Scores how much a piece of text or a stored memory matters. count_text gathers word statistics
// once, and the four text measures are computed from them, two of them with another look at the
// bytes. calculate joins these with age, access history, links and query similarity into one
// weighted mean, and rerank_order sorts by a blend of that result and similarity. Access histories
// are kept, written as JSON text and read back by separate functions, and reach calculate through
// its context. The C functions check pointers and lengths first, as the inner ones rely on them.
bool is_alnum(unsigned char c) noexcept { return std::isalnum(c) != 0; }
bool is_alpha(unsigned char c) noexcept { return std::isalpha(c) != 0; }
bool is_digit(unsigned char c) noexcept { return std::isdigit(c) != 0; }
bool is_terminator(unsigned char c) noexcept { return c == '.' || c == '!' || c == '?'; }

// NaN fails both comparisons and passes through unchanged.
double clamp01(double v) noexcept { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// Mean of squares minus square of mean (the population variance) of a run of counts.
template <class F>
double spread(size_t n, F&& value) noexcept {
  // n must not be 0, as it is the divisor; the callers in this namespace ask for more than one
  // value. For 2 and 4 the mean is 3 and the mean square 10, so the result is 1.
  double sum = 0.0, sq = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(value(i));
    sum += x;
    sq += x * x;
  }
  const double mean = sum / static_cast<double>(n);
  return sq / static_cast<double>(n) - mean * mean;
}

// True when `needle` occurs within the first n bytes of `text`.
bool holds(const unsigned char* text, size_t n, const char* needle) noexcept {
  // Compares within n bytes instead of using strstr, because the text need not end with a NUL
  // there.
  const size_t m = std::strlen(needle);
  if (m > n) return false;
  for (size_t i = 0; i + m <= n; ++i)
    if (std::memcmp(text + i, needle, m) == 0) return true;
  return false;
}

}  // namespace

// Makes two passes over exactly length bytes: the first for words, letter runs and numbers, the
// second for capitalised words and terminators.
TextCounts count_text(const char* content, size_t length) {
  TextCounts t;
  const auto* s = reinterpret_cast<const unsigned char*>(content);
  // after_terminator starts true so that the capital opening the text does not count: "Anna met
  // Bob." gives one capitalised word, Bob.
  bool word_start = true, upper_first = false, after_terminator = true;
  // Distinct words are told apart by an 8-bit hash, so two words that share a value count as one
  // and the total cannot pass 256.
  bool seen[256] = {};
  size_t i = 0;
  while (i < length) {
    const unsigned char c = s[i];
    if (is_alnum(c)) {
      // One word: its distinct-word hash over lower-cased bytes, its letter runs, its numbers.
      const size_t start = i;
      uint8_t h = 0;
      while (i < length && is_alnum(s[i])) {
        // Lower-casing first makes "ab" and "AB" the same word: 97 * 31 + 98 is 3105, which is 33
        // in eight bits.
        h = static_cast<uint8_t>(h * 31u + static_cast<unsigned char>(std::tolower(s[i])));
        ++i;
      }
      const size_t len = i - start;
      ++t.words;
      // A word over 63 bytes still counts in words, but not as a distinct one.
      if (len <= 63 && !seen[h]) {
        seen[h] = true;
        ++t.distinct;
      }
      // Splits the word where letters and digits meet: "abc123" is one word with a letter run of 3
      // and one number, and "B2B" has two runs of 1 and one number.
      for (size_t j = start; j < i;) {
        if (is_alpha(s[j])) {
          const size_t a = j;
          bool all_upper = true;
          while (j < i && is_alpha(s[j])) {
            if (!std::isupper(s[j])) all_upper = false;
            ++j;
          }
          const size_t run = j - a;
          t.letter_runs.push_back(run);
          t.alpha += run;
          if (run <= 3) ++t.short_runs;
          // Needs two letters, so that "I" or "A" is not taken for shouting.
          if (run >= 2 && all_upper) ++t.shouting;
        } else if (is_digit(s[j])) {
          while (j < i && is_digit(s[j])) ++j;
          ++t.numbers;
        } else {
          ++j;
        }
      }
      continue;
    }
    ++i;
  }
  // Capitalised words, by the walk over word starts, whitespace and terminators.
  for (size_t k = 0; k < length; ++k) {
    const unsigned char c = s[k];
    if (is_alpha(c)) {
      if (word_start) {
        upper_first = std::isupper(c) != 0;
        word_start = false;
      }
    } else if (std::isspace(c)) {
      // The word is judged when whitespace or a terminator closes it, from the case of its first
      // letter remembered above.
      if (upper_first && !after_terminator) ++t.capitalised;
      word_start = true;
      upper_first = after_terminator = false;
    } else if (is_terminator(c)) {
      if (upper_first && !after_terminator) ++t.capitalised;
      word_start = true;
      upper_first = false;
      after_terminator = true;
    }
    if (is_terminator(c)) ++t.terminators;
  }
  return t;
}

// Adds three parts worth at most 0.3, 0.3 and 0.4, so the result stays within 0 and 1.
double informativeness(const TextCounts& t) noexcept {
  if (t.words == 0) return 0.0;
  const double w = static_cast<double>(t.words);
  // The share of distinct words earns nothing up to 0.2 and the full 0.4 from 0.8; a share of 0.5
  // gives 0.2.
  const double lexical = clamp01((static_cast<double>(t.distinct) / w - 0.2) / 0.6) * 0.4;
  const double l = static_cast<double>(t.alpha) / w;
  // Best at 5.5 letters per word and zero from 4 letters away, that is at 1.5 or 9.5.
  const double f = std::max(0.0, 1.0 - 0.25 * std::fabs(l - 5.5));
  // Text without a terminator counts as a single sentence. The next line peaks at 17.5 words per
  // sentence and reaches zero at 2.5 and 32.5.
  const double p = t.terminators ? w / static_cast<double>(t.terminators) : w;
  const double g = std::max(0.0, 1.0 - std::fabs(p - 17.5) / 15.0);
  return 0.3 * g + 0.3 * f + lexical;
}

double specificity(const TextCounts& t, const char* content, size_t length) noexcept {
  if (t.words == 0) return 0.0;
  const auto* s = reinterpret_cast<const unsigned char*>(content);
  const double w = static_cast<double>(t.words);
  // Starts from a neutral 0.5 that the signals below raise or lower. One number in 8 words adds
  // 0.1, and the bonus is full when a quarter of the words are numbers.
  double v = 0.5 + std::min(0.2, 0.8 * static_cast<double>(t.numbers) / w);
  v += std::clamp(0.5 * static_cast<double>(t.capitalised) / w, 0.0, 0.2);
  const size_t n = t.letter_runs.size();
  // Varied word lengths add up to 0.15. At a variance of 10 the gain is 0.15 * (1 - 1/e), about
  // 0.095.
  if (n > 1) {
    const double var = spread(n, [&](size_t i) { return t.letter_runs[i]; });
    v += std::max(0.0, 0.15 * (1.0 - std::exp(-var / 10.0)));
  }
  // Only the given bytes are read: the text need not end within them.
  const void* at = std::memchr(s, '@', length);
  if (at) {
    const size_t from = static_cast<size_t>(static_cast<const unsigned char*>(at) - s) + 1;
    // A rough sign of a mail address: a dot at any distance after the first @ is enough.
    if (std::memchr(s + from, '.', length - from)) v += 0.1;
  }
  if (holds(s, length, "://") || holds(s, length, "www.")) v += 0.1;
  // Looks for digits, then a dash or slash, then a digit, as in "12/05". The bonus is given once,
  // hence the break.
  if (length > 4) {
    for (size_t i = 0; i + 5 <= length; ++i) {
      if (!is_digit(s[i])) continue;
      size_t j = i;
      while (j < length && is_digit(s[j])) ++j;
      if (j + 1 < length && (s[j] == '-' || s[j] == '/') && is_digit(s[j + 1])) {
        v += 0.1;
        break;
      }
    }
  }
  // The penalty for short letter runs is full when there is one such run for every two words.
  v -= std::min(0.1, 0.2 * static_cast<double>(t.short_runs) / w);
  if (v < 0.0) v = 0.0;
  return std::min(v, 1.0);
}

// Scores emphasis from punctuation, capitals and uneven sentence lengths. Each signal has its own
// cap, so that repeating one mark cannot fill the score.
double salience(const TextCounts& t, const char* content, size_t length) noexcept {
  if (t.words == 0) return 0.0;
  const auto* s = reinterpret_cast<const unsigned char*>(content);
  size_t excl = 0, quest = 0, quotes = 0, parens = 0, poss = 0, colons = 0;
  // Words per sentence: a terminator closes a sentence that has a word; the words after the
  // last terminator form the last one.
  std::vector<size_t> sentences;
  size_t in_sentence = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = s[i];
    if (c == '!') ++excl;
    if (c == '?') ++quest;
    // The apostrophe counts here and, before an s, as a possessive as well, so "Anna's" adds to
    // both.
    if (c == '"' || c == '\'') ++quotes;
    if (c == '(' || c == ')') ++parens;
    if (c == ':') ++colons;
    if (c == '\'' && i + 1 < length && (s[i + 1] == 's' || s[i + 1] == 'S')) ++poss;
    if (is_alnum(c) && (i == 0 || !is_alnum(s[i - 1]))) ++in_sentence;
    // Requiring a word keeps "Wait..." one sentence, as the second and third dots find none open.
    if (is_terminator(c) && in_sentence > 0) {
      sentences.push_back(in_sentence);
      in_sentence = 0;
    }
  }
  if (in_sentence > 0) sentences.push_back(in_sentence);
  const double w = static_cast<double>(t.words);
  // The caps come quickly: two exclamation marks already give 0.24, cut to 0.2.
  double v = std::min(0.2, 0.12 * static_cast<double>(excl)) +
             std::min(0.15, 0.1 * static_cast<double>(quest)) +
             std::min(0.1, 0.03 * static_cast<double>(quotes)) +
             std::min(0.05, 0.02 * static_cast<double>(parens));
  v += std::min(0.2, 1.5 * static_cast<double>(t.shouting) / w);
  v += std::min(0.15, 0.1 * static_cast<double>(poss));
  v += std::min(0.1, 0.08 * static_cast<double>(colons));
  // Sentences of 2 and 12 words have a variance of 25, which adds 0.1 * (1 - exp(-0.5)), about
  // 0.039.
  if (sentences.size() > 1) {
    const double var = spread(sentences.size(), [&](size_t i) { return sentences[i]; });
    v += std::max(0.0, 0.1 * (1.0 - std::exp(-var / 50.0)));
  }
  return std::min(v, 1.0);
}

double entity_density(const TextCounts& t) noexcept {
  if (t.words == 0) return 0.0;
  const double ratio =
      static_cast<double>(t.capitalised + t.numbers) / static_cast<double>(t.words);
  // A logistic curve centred on a ratio of 0.15, where it gives 0.5. No capitalised words or
  // numbers still gives about 0.095, and a ratio of 0.35 about 0.95.
  return 1.0 / (1.0 + std::exp(-15.0 * (ratio - 0.15)));
}

Measures measure(const char* content, size_t length) {
  Measures m;
  m.counts = count_text(content, length);
  m.informativeness = informativeness(m.counts);
  m.specificity = specificity(m.counts, content, length);
  m.salience = salience(m.counts, content, length);
  m.entity_density = entity_density(m.counts);
  return m;
}

double temporal_decay(const QZ_TemporalDecayConfig& c, double age_seconds) noexcept {
  // Written as a negation so that NaN takes this exit too, along with zero and negative ages.
  if (!(age_seconds > 0.0)) return 1.0;
  const double h = age_seconds / 3600.0;
  // 0.693147 is the natural logarithm of 2, so the value halves with each half-life: at 24 hours
  // with a half-life of 24 it is 0.5. min_decay_factor is the floor.
  const double d = std::max(c.min_decay_factor, std::exp(-h / (c.half_life_hours / 0.693147)));
  // The boost fades in a straight line to 1 at the end of the window, so the score has no jump
  // there. With factor 1.5 and a 24 hour window, an age of 12 hours multiplies by 1.25. Since h is
  // above 0, the divisor is positive here.
  if (h < c.recency_boost_hours)
    return std::min(1.0,
                    d * (1.0 + (c.recency_boost_factor - 1.0) * (1.0 - h / c.recency_boost_hours)));
  return d;
}

double access_score(const QZ_AccessPatternConfig& c, const QZ_AccessHistory& h,
                    time_t now) noexcept {
  if (h.total_accesses == 0) return 0.0;
  // The divisor is ln(101), so 100 accesses reach 1 and 9 accesses give about 0.5.
  const double frequency =
      clamp01(std::log(static_cast<double>(h.total_accesses) + 1.0) / 4.61512051684126);
  // Uses the default decay, not the caller's temporal settings, which are not passed in.
  const double recency = temporal_decay(
      kDefaultTemporal, static_cast<double>(now) - static_cast<double>(h.last_access));
  // The value for a history with fewer than two events, from which no interval can be taken.
  double regularity = 0.1;
  if (h.event_count >= 2 && h.events) {
    double gaps = 0.0;
    // The gaps cancel to last minus first, so only the average spacing counts and not how even it
    // is.
    for (size_t i = 1; i < h.event_count; ++i)
      gaps += static_cast<double>(h.events[i].timestamp) -
              static_cast<double>(h.events[i - 1].timestamp);
    const double mean_hours = gaps / static_cast<double>(h.event_count - 1) / 3600.0;
    const double arg = mean_hours / c.optimal_interval_hours + 0.1;
    // Events out of time order can make the mean gap negative; the logarithm has no value
    // there, and such a history has no regularity to reward.
    if (arg > 0.0 && std::isfinite(arg)) {
      // Peaks at 0.2 when arg is 1, that is when the mean gap is 0.9 of the optimal interval, and
      // falls off on both sides.
      const double x = std::log(arg);
      regularity = 0.2 * std::exp(-0.5 * x * x);
    } else {
      regularity = 0.0;
    }
  }
  return clamp01(0.3 * frequency + 0.3 * recency + 0.2 * h.avg_relevance + regularity);
}

// Fills r from scratch. Each factor that has input sets a bit, and the mean further down uses
// these bits to choose its terms.
int calculate(const QZ_ImportanceConfig& cfg, const QZ_ImportanceContext& ctx,
              QZ_ImportanceResult& r) {
  r = QZ_ImportanceResult{};
  int bits = 0;
  if (ctx.content && ctx.content_length > 0) {
    const Measures m = measure(ctx.content, ctx.content_length);
    r.informativeness = m.informativeness;
    r.specificity = m.specificity;
    r.salience_score = m.salience;
    r.entity_density = m.entity_density;
    r.content_score = 0.35 * m.informativeness + 0.25 * m.specificity + 0.25 * m.salience +
                      0.15 * m.entity_density;
    bits |= 1;
  } else {
    // Reported but left out of the mean, since bit 1 stays clear.
    r.content_score = cfg.base_score;
  }
  // Times below 1 count as not set; the temporal score then reads 1 but has no part in the mean.
  if (ctx.creation_time >= 1 && ctx.current_time >= 1) {
    const double age =
        static_cast<double>(ctx.current_time) - static_cast<double>(ctx.creation_time);
    const double d = temporal_decay(cfg.temporal, age);
    r.decay_factor = r.temporal_score = d;
    bits |= 2;
    const double hours = age / 3600.0;
    // For the caller's information: temporal_decay has already applied the boost, and the bonus is
    // not added to the final score. The same holds for retrieval_boost below.
    if (hours < cfg.temporal.recency_boost_hours)
      r.recency_bonus = (1.0 - hours / cfg.temporal.recency_boost_hours) *
                        (cfg.temporal.recency_boost_factor - 1.0);
  } else {
    r.decay_factor = r.temporal_score = 1.0;
  }
  if (ctx.access_history && ctx.access_history->total_accesses > 0) {
    r.access_score = access_score(cfg.access, *ctx.access_history, ctx.current_time);
    r.retrieval_boost =
        0.1 * std::log(static_cast<double>(ctx.access_history->total_accesses) + 1.0);
    bits |= 4;
  }
  // Set without a test, to match the salience term, which enters the mean unconditionally.
  bits |= 8;
  if (ctx.relationship_count || ctx.incoming_links || ctx.outgoing_links) {
    const double links =
        static_cast<double>(ctx.incoming_links) + static_cast<double>(ctx.outgoing_links);
    // Both parts level off as counts grow. Three links give 0.6 * 0.593 and five relationships 0.4
    // * 0.632, together about 0.61.
    r.structural_score = 0.6 * (1.0 - std::exp(-0.3 * links)) +
                         0.4 * (1.0 - std::exp(-0.2 * static_cast<double>(ctx.relationship_count)));
    bits |= 16;
  }
  double q = 0.0;
  if (ctx.query_context && ctx.semantic_similarity > 0.0) {
    q = ctx.semantic_similarity;
    bits |= 32;
  }
  const QZ_ImportanceWeights& w = cfg.weights;
  // A factor whose bit is clear is missing from the sum and from the divisor, so it does not pull
  // the mean down. Scores 0.8 and 0.4 with weights 0.3 and 0.1 give 0.28 / 0.4, which is 0.7.
  double sum = w.salience_weight * r.salience_score, weights = w.salience_weight;
  if (bits & 1) sum += w.content_weight * r.content_score, weights += w.content_weight;
  if (bits & 2) sum += w.temporal_weight * r.temporal_score, weights += w.temporal_weight;
  if (bits & 4) sum += w.access_weight * r.access_score, weights += w.access_weight;
  if (bits & 16) sum += w.structural_weight * r.structural_score, weights += w.structural_weight;
  double score = weights > 0.0 ? sum / weights : cfg.base_score;
  // A query match counts for half: a score of 0.6 and a similarity of 0.9 give 0.75.
  if (q > 0.0) score = 0.5 * score + 0.5 * q;
  r.factors_used = bits;
  // The share of the six possible bits. Content and times alone set three, counting the
  // unconditional one, so confidence is 0.5.
  r.confidence = static_cast<double>(__builtin_popcount(static_cast<unsigned>(bits))) / 6.0;
  r.final_score = clamp01(score);
  return 0;
}

// Sorts positions, not records: contexts and results keep their order, and indices[0] names the
// best one. With weight 0.7, a similarity of 0.5 and a score of 0.9 combine to 0.62.
void rerank_order(const QZ_ImportanceContext* contexts, const QZ_ImportanceResult* results,
                  size_t count, double similarity_weight, size_t* indices) {
  std::vector<double> combined(count);
  for (size_t i = 0; i < count; ++i) {
    indices[i] = i;
    combined[i] = similarity_weight * contexts[i].semantic_similarity +
                  (1.0 - similarity_weight) * results[i].final_score;
  }
  // Highest first; equal scores keep their input order.
  std::stable_sort(indices, indices + count,
                   [&](size_t a, size_t b) { return combined[a] > combined[b]; });
}

}  // namespace qz::importance

namespace {

namespace imp = qz::importance;

QZ_ImportanceConfig config_or_default(const QZ_ImportanceConfig* c) noexcept {
  return c ? *c : importance_config_default();
}

// Positions of one key in the text, found lazily and kept while the reader moves forward, so a
// key missing from many events is not searched for again from each of them.
class NextKey {
 public:
  explicit NextKey(const char* key) noexcept : key_(key) {}
  // The first occurrence at or after p (null when there is none).
  const char* from(const char* p) noexcept {
    // A position found earlier still holds while it is not behind p. This relies on callers
    // passing pointers into one text that do not move backwards.
    if (!done_ && (!at_ || at_ < p)) {
      at_ = std::strstr(p, key_);
      if (!at_) done_ = true;
    }
    return done_ ? nullptr : at_;
  }

 private:
  const char* key_;
  const char* at_ = nullptr;
  // Tells a key that was searched for and not found from one not yet searched for, as at_ is null
  // in both cases.
  bool done_ = false;
};

// Reads a number after `key` when the key occurs anywhere in the text.
const char* value_after(const char* text, const char* key) noexcept {
  // Finds the first occurrence of the key exactly as written, so a blank before the colon would
  // hide it.
  const char* at = std::strstr(text, key);
  return at ? at + std::strlen(key) : nullptr;
}

// Doubles the room when full: 16, 32, 64. On failure it returns false with the history unchanged.
// Unlike importance_record_access it does not drop old events at kMaxEvents.
bool append_event(QZ_AccessHistory* h, const QZ_AccessEvent& e) noexcept {
  if (h->event_count == h->event_capacity) {
    size_t cap;
    if (h->event_capacity == 0) {
      cap = 16;
    } else if (!qz::checked_mul(h->event_capacity, size_t{2}, &cap)) {
      return false;
    }
    size_t bytes;
    if (!qz::checked_mul(cap, sizeof(QZ_AccessEvent), &bytes)) return false;
    // Kept in a separate pointer, because a failed realloc leaves the old block alive and still
    // owned by the history.
    auto* grown = static_cast<QZ_AccessEvent*>(std::realloc(h->events, bytes));
    if (!grown) return false;
    h->events = grown;
    h->event_capacity = cap;
  }
  h->events[h->event_count++] = e;
  return true;
}

}  // namespace

extern "C" {

QZ_API QZ_ImportanceConfig importance_config_default(void) {
  QZ_ImportanceConfig c{};
  // These add up to 1, but calculate divides by the weights it used, so a caller's own need not.
  c.weights = {0.3, 0.25, 0.2, 0.15, 0.1};
  c.temporal = imp::kDefaultTemporal;
  c.access = {0.05, 0.95, 48.0, 0.5, 100};
  c.content = {5.0, 20.0, 100.0, 1, 1};
  c.enable_adaptive_weights = 0;
  c.base_score = 0.5;
  return c;
}

QZ_API double importance_informativeness(const char* content, size_t length) {
  if (!content || length == 0) return 0.0;
  return qz::guarded(0.0, [&] { return imp::informativeness(imp::count_text(content, length)); });
}

QZ_API double importance_specificity(const char* content, size_t length) {
  if (!content || length == 0) return 0.0;
  return qz::guarded(
      0.0, [&] { return imp::specificity(imp::count_text(content, length), content, length); });
}

QZ_API double importance_salience(const char* content, size_t length) {
  if (!content || length == 0) return 0.0;
  return qz::guarded(
      0.0, [&] { return imp::salience(imp::count_text(content, length), content, length); });
}

QZ_API double importance_entity_density(const char* content, size_t length) {
  if (!content || length == 0) return 0.0;
  return qz::guarded(0.0, [&] { return imp::entity_density(imp::count_text(content, length)); });
}

// A text score with its own weights and a length factor, used by the sentence extractor against
// its threshold.
QZ_API double importance_score_content(const char* content, size_t length) {
  if (!content || length == 0) return 0.0;
  return qz::guarded(0.0, [&] {
    const imp::Measures m = imp::measure(content, length);
    const double w = static_cast<double>(m.counts.words);
    double factor = 1.0;
    // Very short and very long texts lose: 3 words give 0.6, 5 to 100 words give 1, 150 give 0.75,
    // and from 200 on it stays at 0.5.
    if (m.counts.words <= 4)
      factor = w / 5.0;
    else if (m.counts.words > 100)
      factor = std::clamp(1.0 - (w - 100.0) / 200.0, 0.5, 1.0);
    const double v = (0.3 * m.informativeness + 0.25 * m.specificity + 0.25 * m.salience +
                      0.2 * m.entity_density) *
                     factor;
    return std::clamp(v, 0.0, 1.0);
  });
}

// Leaves out salience and maps the result into the range from 0.4 up, so text with nothing notable
// gets 0.4. Null or empty text gives 0, below that floor.
QZ_API double importance_score_extracted(const char* content, size_t length) {
  if (!content || length == 0) return 0.0;
  return qz::guarded(0.0, [&] {
    const imp::Measures m = imp::measure(content, length);
    const imp::TextCounts& t = m.counts;
    double x = 0.0;
    // One number or capitalised word among 10 gives 0.03 * 0.15, or 0.0045, so this is a slight
    // nudge.
    if (t.words > 0)
      x = std::min(0.3, 0.3 * static_cast<double>(t.numbers + t.capitalised) /
                            static_cast<double>(t.words)) *
          0.15;
    const double v =
        (0.2 * m.informativeness + 0.35 * m.specificity + 0.3 * m.entity_density + x) * 0.6 + 0.4;
    return std::clamp(v, 0.4, 1.0);
  });
}

QZ_API double importance_temporal_decay(const QZ_TemporalDecayConfig* config, double age_seconds) {
  return imp::temporal_decay(config ? *config : imp::kDefaultTemporal, age_seconds);
}

QZ_API double importance_access_score(const QZ_AccessPatternConfig* config,
                                      const QZ_AccessHistory* history, time_t current_time) {
  if (!history) return 0.0;
  const QZ_AccessPatternConfig c = config ? *config : importance_config_default().access;
  return imp::access_score(c, *history, current_time);
}

// Keeps a window of the latest events, while the total and the average relevance go on covering
// accesses whose events were dropped. The history must have been initialised; on -1 nothing in it
// has changed.
QZ_API int importance_record_access(QZ_AccessHistory* history, time_t timestamp, double relevance,
                                    int access_type) {
  if (!history) return -1;
  QZ_AccessHistory& h = *history;
  if (h.event_count >= imp::kMaxEvents && h.events) {
    // At the limit the oldest event is shifted out, and lowering the count frees the last slot for
    // the new one.
    std::memmove(h.events, h.events + 1, (h.event_count - 1) * sizeof(QZ_AccessEvent));
    --h.event_count;
  } else if (h.event_count >= h.event_capacity) {
    const size_t cap = h.event_capacity == 0 ? 16 : std::min(2 * h.event_capacity, imp::kMaxEvents);
    // Growth stops at kMaxEvents, so a capacity that cannot rise above the count means there is no
    // room.
    if (cap <= h.event_count) return -1;
    auto* grown =
        static_cast<QZ_AccessEvent*>(std::realloc(h.events, cap * sizeof(QZ_AccessEvent)));
    if (!grown) return -1;
    h.events = grown;
    h.event_capacity = cap;
  }
  h.events[h.event_count++] = QZ_AccessEvent{timestamp, relevance, access_type};
  h.last_access = timestamp;
  // Stops at the largest value instead of wrapping to 0, which would make n, the divisor below,
  // zero.
  h.total_accesses = qz::saturating_add<uint32_t>(h.total_accesses, 1u);
  const double n = static_cast<double>(h.total_accesses);
  // A running mean without the old values: an average of 0.5 over 3 accesses and a new 0.9 give
  // 2.4 / 4, which is 0.6.
  h.avg_relevance = ((n - 1.0) * h.avg_relevance + relevance) / n;
  return 0;
}

// Overwrites the record without freeing it, so it must not be used on a history that still holds
// events. If the allocation fails the record is left empty and valid.
QZ_API int access_history_init(QZ_AccessHistory* history, size_t initial_capacity) {
  if (!history) return -1;
  *history = QZ_AccessHistory{};
  // No block is allocated now; the first recorded access makes room for 16.
  if (initial_capacity == 0) return 0;
  auto* events =
      static_cast<QZ_AccessEvent*>(std::calloc(initial_capacity, sizeof(QZ_AccessEvent)));
  if (!events) return -1;
  history->events = events;
  history->event_capacity = initial_capacity;
  return 0;
}

QZ_API void access_history_free(QZ_AccessHistory* history) {
  if (!history) return;
  std::free(history->events);
  *history = QZ_AccessHistory{};
}

// The caller frees the returned text. Relevances keep four decimals, so reading them back gives
// rounded values.
QZ_API char* access_history_serialize(const QZ_AccessHistory* history) {
  return qz::guarded(static_cast<char*>(nullptr), [&]() -> char* {
    std::string out;
    if (!history) {
      out = "{}";
    } else {
      // Sized from what is written, so a long number (a relevance of 1e300 prints 301 digits)
      // neither overruns the text nor cuts an event.
      out = "{\"total_accesses\":" + std::to_string(history->total_accesses) +
            ",\"last_access\":" + std::to_string(static_cast<long>(history->last_access)) +
            ",\"avg_relevance\":";
      qz::append_fixed(out, history->avg_relevance, 4);
      out += ",\"events\":[";
      for (size_t i = 0; history->events && i < history->event_count; ++i) {
        const QZ_AccessEvent& e = history->events[i];
        if (i) out += ',';
        out += "{\"ts\":" + std::to_string(static_cast<long>(e.timestamp)) + ",\"rel\":";
        qz::append_fixed(out, e.relevance_at_access, 4);
        out += ",\"type\":" + std::to_string(e.access_type) + "}";
      }
      out += "]}";
    }
    char* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (!text) return nullptr;
    std::memcpy(text, out.c_str(), out.size() + 1);
    return text;
  });
}

// A reader for what access_history_serialize writes, not a general JSON parser: it searches for
// the exact key spellings. Missing keys leave zeros, so "{}" gives an empty history and 0. On -1
// for text cut short, the history still holds memory that the caller must free.
QZ_API int access_history_deserialize(const char* json, QZ_AccessHistory* history) {
  if (!json || !history) return -1;
  if (access_history_init(history, 16) != 0) return -1;
  if (const char* v = value_after(json, "\"total_accesses\":"))
    history->total_accesses = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
  if (const char* v = value_after(json, "\"last_access\":"))
    history->last_access = static_cast<time_t>(std::strtoll(v, nullptr, 10));
  if (const char* v = value_after(json, "\"avg_relevance\":"))
    history->avg_relevance = qz::c_strtod(v, nullptr);
  const char* p = value_after(json, "\"events\":[");
  if (!p) return 0;
  NextKey ts("\"ts\":"), rel("\"rel\":"), type("\"type\":");
  while (*p && *p != ']') {
    // Commas and blanks between events are passed over until the next brace or the closing
    // bracket.
    if (*p != '{') {
      ++p;
      continue;
    }
    QZ_AccessEvent e{0, 0.0, 0};
    // The offsets 5, 6 and 7 are the lengths of the three keys with quotes and colon, and must
    // change with them.
    if (const char* k = ts.from(p))
      e.timestamp = static_cast<time_t>(std::strtoll(k + 5, nullptr, 10));
    if (const char* k = rel.from(p)) e.relevance_at_access = qz::c_strtod(k + 6, nullptr);
    if (const char* k = type.from(p))
      e.access_type = static_cast<int>(std::strtol(k + 7, nullptr, 10));
    append_event(history, e);  // an event that finds no room is dropped
    // An event cut short is still held (its keys were read), but nothing after it can be.
    const char* close = std::strchr(p, '}');
    if (!close) return -1;
    // Moving past the brace keeps p going forward, as the three key finders require.
    p = close + 1;
  }
  return 0;
}

QZ_API int importance_calculate(const QZ_ImportanceConfig* config,
                                const QZ_ImportanceContext* context, QZ_ImportanceResult* result) {
  if (!context || !result) return -1;
  return qz::guarded(-1,
                     [&] { return imp::calculate(config_or_default(config), *context, *result); });
}

// Returns how many contexts were scored, which can be fewer than count; the order of results
// matches contexts.
QZ_API size_t importance_calculate_batch(const QZ_ImportanceConfig* config,
                                         const QZ_ImportanceContext* contexts,
                                         QZ_ImportanceResult* results, size_t count) {
  if (!contexts || !results || count == 0) return 0;
  size_t ok = 0;
  for (size_t i = 0; i < count; ++i)
    if (importance_calculate(config, &contexts[i], &results[i]) == 0) ++ok;
  return ok;
}

// Scores first, because rerank_order reads each final_score. The results stay in input order and
// only indices carries the ranking.
QZ_API int importance_rerank(const QZ_ImportanceConfig* config,
                             const QZ_ImportanceContext* contexts, QZ_ImportanceResult* results,
                             size_t* indices, size_t count, double similarity_weight) {
  if (!contexts || !results || !indices || count == 0) return -1;
  return qz::guarded(-1, [&] {
    importance_calculate_batch(config, contexts, results, count);
    imp::rerank_order(contexts, results, count, similarity_weight, indices);
    return 0;
  });
}

}  // extern "C"
