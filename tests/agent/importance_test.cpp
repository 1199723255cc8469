// Importance scoring: text measures worked out by hand on fixed texts, decay and access scores,
// the access-history text and its reader (fuzzed), the weighted calculation and the rerank.
#include "agent/importance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/locale_test_util.hpp"

namespace importance_test {

namespace {

struct History {
  QZ_AccessHistory h{};
  History() { access_history_init(&h, 0); }
  ~History() { access_history_free(&h); }
};

std::string text_of(const QZ_AccessHistory* h) {
  char* t = access_history_serialize(h);
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

}  // namespace

// "Hello world. This is Paris today": 6 words, 26 letters, one full stop, capitalised This and
// Paris (Hello starts the text), one short run ("is"), sentences of 2 and 4 words.
TEST(ImportanceText, MeasuresOfAFixedTextByHand) {
  const std::string t = "Hello world. This is Paris today";
  const double W = 6, C = 2;
  const double lexical = 0.4;  // 6 distinct words: the ratio clamps to 1
  const double f = 1 - 0.25 * std::fabs(26.0 / W - 5.5);
  const double g = std::max(0.0, 1 - std::fabs(W / 1 - 17.5) / 15);
  const double inf = 0.3 * g + 0.3 * f + lexical;
  EXPECT_NEAR(importance_informativeness(t.c_str(), t.size()), inf, 1e-12);

  const double mean = 26.0 / 6, mean_sq = (25 + 25 + 16 + 4 + 25 + 25) / 6.0;
  const double spec =
      0.5 + 0.5 * C / W + 0.15 * (1 - std::exp(-(mean_sq - mean * mean) / 10)) - 0.2 * 1 / W;
  EXPECT_NEAR(importance_specificity(t.c_str(), t.size()), spec, 1e-12);

  const double sal = 0.1 * (1 - std::exp(-((4.0 + 16.0) / 2 - 9.0) / 50));
  EXPECT_NEAR(importance_salience(t.c_str(), t.size()), sal, 1e-12);

  const double ent = 1 / (1 + std::exp(-15 * (C / W - 0.15)));
  EXPECT_NEAR(importance_entity_density(t.c_str(), t.size()), ent, 1e-12);

  EXPECT_NEAR(importance_score_content(t.c_str(), t.size()),
              0.3 * inf + 0.25 * spec + 0.25 * sal + 0.2 * ent, 1e-12);
  EXPECT_NEAR(importance_score_extracted(t.c_str(), t.size()),
              (0.2 * inf + 0.35 * spec + 0.3 * ent + std::min(0.3, 0.3 * C / W) * 0.15) * 0.6 + 0.4,
              1e-12);
}

TEST(ImportanceText, CountingRulesAndMarkers) {
  // Capitalised words: only those closed by whitespace or a terminator after whitespace count;
  // entity density exposes the count (no numbers here).
  struct Case {
    const char* text;
    double capitalised, words;
  } cases[] = {
      {"Hello world. This is Paris today", 2, 6},
      {"go Home now", 1, 3},
      {"go now Home", 0, 3},      // final word without a closing byte
      {"end.Next one ok", 0, 4},  // glued to a terminator
      {"a Bb. Cc dd", 2, 4},      // Bb (closed by the stop) and Cc (after a blank) count
  };
  for (const Case& c : cases) {
    const double want = 1 / (1 + std::exp(-15 * (c.capitalised / c.words - 0.15)));
    EXPECT_NEAR(importance_entity_density(c.text, std::strlen(c.text)), want, 1e-12) << c.text;
  }

  // Distinct words are counted case-blind: "Cat cat CAT dog" has 2 of 4.
  const std::string rep = "Cat cat CAT dog";
  const double f = std::max(0.0, 1 - 0.25 * std::fabs(12.0 / 4 - 5.5));
  const double g = std::max(0.0, 1 - std::fabs(4 - 17.5) / 15);
  EXPECT_NEAR(importance_informativeness(rep.c_str(), rep.size()),
              0.3 * g + 0.3 * f + std::clamp((2.0 / 4 - 0.2) / 0.6, 0.0, 1.0) * 0.4, 1e-12);

  // Markers of specificity: each adds 0.1 against the same text without it.
  auto spec = [](const std::string& s) { return importance_specificity(s.c_str(), s.size()); };
  EXPECT_NEAR(spec("mail bobby at hosty dotcom") + 0.1,
              spec("mail bobby@hosty.dotcom") +
                  (spec("mail bobby at hosty dotcom") - spec("mail bobby hosty dotcom")),
              0.2);
  EXPECT_GT(spec("see https://example"), spec("see httpsexample"));
  EXPECT_GT(spec("born 1990-05 here"), spec("born 1990 05 here"));
  // The e-mail and URL tests read only the bytes given: text past the length is not seen.
  const std::string mail = "write to bob@host.com";
  const size_t cut = mail.find('.');
  const std::string own = mail.substr(0, cut);
  EXPECT_DOUBLE_EQ(importance_specificity(mail.c_str(), cut), spec(own));
  const std::string url = "visit www.x";
  EXPECT_DOUBLE_EQ(importance_specificity(url.c_str(), 9), spec(url.substr(0, 9)));

  // Salience parts: "!!" 0.2 (capped 0.24), "?" 0.1, possessive 0.1 + quote 0.03, colon 0.08,
  // one all-capital run "NOW" of 4 words 0.2 (capped 1.5/4).
  const std::string loud = "Stop it NOW!! Bob's dog: why?";
  const double sal = 0.2 + 0.1 + 0.03 + std::min(0.2, 1.5 * 1 / 7) + 0.1 + 0.08;
  // sentences: "Stop it NOW" (3) "Bob s dog why" (4).
  const double spread = 0.1 * (1 - std::exp(-((9.0 + 16.0) / 2 - 12.25) / 50));
  EXPECT_NEAR(importance_salience(loud.c_str(), loud.size()), std::min(1.0, sal + spread), 1e-12);

  for (auto fn :
       {importance_informativeness, importance_specificity, importance_salience,
        importance_entity_density, importance_score_content, importance_score_extracted}) {
    EXPECT_EQ(fn(nullptr, 5), 0.0);
    EXPECT_EQ(fn("text", 0), 0.0);
  }
}

TEST(ImportanceTemporal, DecayFloorAndBoost) {
  EXPECT_EQ(importance_temporal_decay(nullptr, 0), 1.0);
  EXPECT_EQ(importance_temporal_decay(nullptr, -5), 1.0);
  EXPECT_NEAR(importance_temporal_decay(nullptr, 168 * 3600.0), 0.5, 1e-6);
  EXPECT_EQ(importance_temporal_decay(nullptr, 2000 * 3600.0), 0.1);
  EXPECT_DOUBLE_EQ(importance_temporal_decay(nullptr, 12 * 3600.0),
                   std::min(1.0, std::exp(-12 / (168 / 0.693147)) * 1.15));
  QZ_TemporalDecayConfig c = {10.0, 0.3, 0.0, 1.0};
  EXPECT_DOUBLE_EQ(importance_temporal_decay(&c, 10 * 3600.0),
                   std::max(0.3, std::exp(-10 / (10 / 0.693147))));
}

TEST(ImportanceAccess, ScoresAndRecording) {
  History one;
  ASSERT_EQ(importance_record_access(&one.h, 1000, 1.0, 7), 0);
  EXPECT_DOUBLE_EQ(importance_access_score(nullptr, &one.h, 1000),
                   std::min(1.0, 0.3 * std::log(2.0) / std::log(101.0) + 0.3 + 0.2 + 0.1));
  EXPECT_EQ(importance_access_score(nullptr, nullptr, 5), 0.0);
  History none;
  EXPECT_EQ(importance_access_score(nullptr, &none.h, 5), 0.0);

  // Events 48 hours apart give the regularity's peak at c = ln(1.1).
  History regular;
  importance_record_access(&regular.h, 1000, 0.5, 0);
  importance_record_access(&regular.h, 1000 + 48 * 3600, 0.5, 0);
  const double c = std::log(1.1);
  EXPECT_DOUBLE_EQ(
      importance_access_score(nullptr, &regular.h, 1000 + 48 * 3600),
      0.3 * std::log(3.0) / std::log(101.0) + 0.3 + 0.2 * 0.5 + 0.2 * std::exp(-0.5 * c * c));

  // Events out of time order: the mean gap is negative and the regularity counts 0, not NaN.
  History backwards;
  importance_record_access(&backwards.h, 500000, 0.5, 0);
  importance_record_access(&backwards.h, 0, 0.5, 0);
  const double s = importance_access_score(nullptr, &backwards.h, 0);
  EXPECT_FALSE(std::isnan(s));
  EXPECT_DOUBLE_EQ(s, 0.3 * std::log(3.0) / std::log(101.0) + 0.3 + 0.2 * 0.5);

  History many;
  double sum = 0;
  for (int i = 0; i < 150; ++i) {
    const double rel = (i % 7) / 7.0;
    sum += rel;
    ASSERT_EQ(importance_record_access(&many.h, 100 + i, rel, i), 0);
  }
  EXPECT_EQ(many.h.event_count, 100u);
  EXPECT_EQ(many.h.event_capacity, 100u);
  EXPECT_EQ(many.h.total_accesses, 150u);
  EXPECT_EQ(many.h.events[0].timestamp, 150);
  EXPECT_EQ(many.h.events[99].access_type, 149);
  EXPECT_EQ(many.h.last_access, 249);
  EXPECT_NEAR(many.h.avg_relevance, sum / 150, 1e-12);
  EXPECT_EQ(importance_record_access(nullptr, 1, 1, 1), -1);
}

TEST(ImportanceHistoryText, WrittenAndReadBack) {
  History empty;
  EXPECT_EQ(text_of(&empty.h),
            "{\"total_accesses\":0,\"last_access\":0,\"avg_relevance\":0.0000,\"events\":[]}");
  EXPECT_EQ(text_of(nullptr), "{}");
  QZ_AccessHistory back{};
  ASSERT_EQ(access_history_deserialize(text_of(&empty.h).c_str(), &back), 0);
  EXPECT_EQ(back.event_count, 0u);
  EXPECT_EQ(back.total_accesses, 0u);
  access_history_free(&back);

  History h;
  importance_record_access(&h.h, 1700000000, 0.25, 3);
  importance_record_access(&h.h, -5, 1e300, -2);  // 1e300 prints 301 digits, written whole
  const std::string t = text_of(&h.h);
  EXPECT_EQ(t.rfind("{\"total_accesses\":2,\"last_access\":-5,\"avg_relevance\":", 0), 0u) << t;
  EXPECT_NE(t.find("\"events\":[{\"ts\":1700000000,\"rel\":0.2500,\"type\":3},{\"ts\":-5,\"rel\":"),
            std::string::npos)
      << t;
  const size_t rel = t.rfind("\"rel\":") + 6;
  EXPECT_EQ(t.find('.', rel) - rel, 301u);  // every integer digit, then the four decimals
  EXPECT_EQ(t.substr(t.find('.', rel)), ".0000,\"type\":-2}]}");
  ASSERT_EQ(access_history_deserialize(t.c_str(), &back), 0);
  ASSERT_EQ(back.event_count, 2u);
  EXPECT_EQ(back.total_accesses, 2u);
  EXPECT_EQ(back.last_access, -5);
  EXPECT_EQ(back.events[0].timestamp, 1700000000);
  EXPECT_EQ(back.events[0].relevance_at_access, 0.25);
  EXPECT_EQ(back.events[0].access_type, 3);
  EXPECT_EQ(back.events[1].relevance_at_access, 1e300);
  access_history_free(&back);

  // An event without its closing brace: -1, with that event and the ones before it held.
  ASSERT_EQ(access_history_deserialize("{\"events\":[{\"ts\":5", &back), -1);
  ASSERT_EQ(back.event_count, 1u);
  EXPECT_EQ(back.events[0].timestamp, 5);
  access_history_free(&back);
  ASSERT_EQ(access_history_deserialize("{\"events\":[{\"ts\":4},{\"ts\":5,\"type\":2", &back), -1);
  ASSERT_EQ(back.event_count, 2u);
  EXPECT_EQ(back.events[0].timestamp, 4);
  EXPECT_EQ(back.events[0].access_type, 2);  // taken from the later event, as for any missing key
  EXPECT_EQ(back.events[1].timestamp, 5);
  EXPECT_EQ(back.events[1].access_type, 2);
  access_history_free(&back);
  // A key missing from an event is taken from a later one; without an events list only the
  // counters are read; more than 100 events are all kept.
  ASSERT_EQ(access_history_deserialize("{\"events\":[{\"ts\":4},{\"ts\":6,\"type\":9}]}", &back),
            0);
  ASSERT_EQ(back.event_count, 2u);
  EXPECT_EQ(back.events[0].access_type, 9);
  access_history_free(&back);
  ASSERT_EQ(access_history_deserialize("{\"total_accesses\":7}", &back), 0);
  EXPECT_EQ(back.total_accesses, 7u);
  access_history_free(&back);
  std::string big = "{\"events\":[";
  for (int i = 0; i < 130; ++i) big += "{\"ts\":" + std::to_string(i) + "},";
  ASSERT_EQ(access_history_deserialize((big + "]}").c_str(), &back), 0);
  EXPECT_EQ(back.event_count, 130u);
  access_history_free(&back);
  EXPECT_EQ(access_history_deserialize(nullptr, &back), -1);
  EXPECT_EQ(access_history_deserialize("{}", nullptr), -1);
}

TEST(ImportanceHistoryText, ReaderSurvivesRandomAndCutTexts) {
  History h;
  for (int i = 0; i < 20; ++i) importance_record_access(&h.h, i * 1000, i / 20.0, i);
  const std::string good = text_of(&h.h);
  std::mt19937 gen(7);
  const std::string alphabet = "{}[],:\"0123456789.-e tsrelypvn_";
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    if (round % 2 == 0) {
      t = good.substr(0, gen() % (good.size() + 1));
    } else {
      t = good;
      for (int m = 0; m < 6; ++m) t[gen() % t.size()] = alphabet[gen() % alphabet.size()];
      if (round % 3 == 0) {
        t.clear();
        for (size_t n = gen() % 80; n > 0; --n) t += alphabet[gen() % alphabet.size()];
      }
    }
    QZ_AccessHistory back{};
    const int rc = access_history_deserialize(t.c_str(), &back);
    EXPECT_TRUE(rc == 0 || rc == -1);
    EXPECT_LE(back.event_count, back.event_capacity);
    access_history_free(&back);
  }
}

TEST(ImportanceCalculate, FactorsAndWeightedMean) {
  const std::string t = "Hello world. This is Paris today";
  QZ_ImportanceContext ctx{};
  ctx.content = t.c_str();
  ctx.content_length = t.size();
  QZ_ImportanceResult r;
  ASSERT_EQ(importance_calculate(nullptr, &ctx, &r), 0);
  EXPECT_EQ(r.factors_used, 9);
  EXPECT_DOUBLE_EQ(r.confidence, 2.0 / 6);
  EXPECT_DOUBLE_EQ(r.content_score, 0.35 * r.informativeness + 0.25 * r.specificity +
                                        0.25 * r.salience_score + 0.15 * r.entity_density);
  EXPECT_DOUBLE_EQ(r.final_score, (0.3 * r.content_score + 0.15 * r.salience_score) / 0.45);
  EXPECT_EQ(r.temporal_score, 1.0);

  QZ_ImportanceContext bare{};
  ASSERT_EQ(importance_calculate(nullptr, &bare, &r), 0);
  EXPECT_EQ(r.factors_used, 8);
  EXPECT_EQ(r.final_score, 0.0);
  EXPECT_EQ(r.content_score, 0.5);
  bare.query_context = "q";
  bare.semantic_similarity = 0.8;
  ASSERT_EQ(importance_calculate(nullptr, &bare, &r), 0);
  EXPECT_EQ(r.factors_used, 8 | 32);
  EXPECT_DOUBLE_EQ(r.final_score, 0.4);

  // Every factor: times (3 hours old), an access history and links.
  History h;
  importance_record_access(&h.h, 5000, 0.5, 0);
  QZ_ImportanceContext all = ctx;
  all.creation_time = 100000;
  all.current_time = 100000 + 3 * 3600;
  all.access_history = &h.h;
  all.relationship_count = 2;
  all.incoming_links = 1;
  all.outgoing_links = 1;
  ASSERT_EQ(importance_calculate(nullptr, &all, &r), 0);
  EXPECT_EQ(r.factors_used, 1 | 2 | 4 | 8 | 16);
  EXPECT_DOUBLE_EQ(r.decay_factor, importance_temporal_decay(nullptr, 3 * 3600.0));
  EXPECT_DOUBLE_EQ(r.recency_bonus, (1 - 3.0 / 24) * 0.3);
  EXPECT_DOUBLE_EQ(r.retrieval_boost, 0.1 * std::log(2.0));
  EXPECT_DOUBLE_EQ(r.access_score, importance_access_score(nullptr, &h.h, all.current_time));
  EXPECT_DOUBLE_EQ(r.structural_score,
                   0.6 * (1 - std::exp(-0.3 * 2)) + 0.4 * (1 - std::exp(-0.2 * 2)));
  EXPECT_DOUBLE_EQ(r.final_score,
                   (0.3 * r.content_score + 0.25 * r.temporal_score + 0.2 * r.access_score +
                    0.15 * r.salience_score + 0.1 * r.structural_score) /
                       1.0);
  EXPECT_DOUBLE_EQ(r.confidence, 5.0 / 6);

  // A configuration without weight: the base score.
  QZ_ImportanceConfig none = importance_config_default();
  none.weights = {0, 0, 0, 0, 0};
  none.base_score = 0.7;
  ASSERT_EQ(importance_calculate(&none, &ctx, &r), 0);
  EXPECT_EQ(r.final_score, 0.7);

  EXPECT_EQ(importance_calculate(nullptr, nullptr, &r), -1);
  EXPECT_EQ(importance_calculate(nullptr, &ctx, nullptr), -1);
  QZ_ImportanceContext two[2] = {ctx, bare};
  QZ_ImportanceResult out[2];
  EXPECT_EQ(importance_calculate_batch(nullptr, two, out, 2), 2u);
  EXPECT_EQ(importance_calculate_batch(nullptr, two, out, 0), 0u);
  EXPECT_EQ(importance_calculate_batch(nullptr, nullptr, out, 2), 0u);
}

TEST(ImportanceRerank, OrderIsStableAndResultsStayInPlace) {
  std::vector<QZ_ImportanceContext> same(4);
  std::vector<QZ_ImportanceResult> res(4);
  std::vector<size_t> idx(4, 99);
  ASSERT_EQ(importance_rerank(nullptr, same.data(), res.data(), idx.data(), 4, 0.6), 0);
  EXPECT_EQ(idx, (std::vector<size_t>{0, 1, 2, 3}));

  // Similarity only (weight 1): 0.2, 0.9, 0.2, 0.5 order as 1, 3, 0, 2.
  const double sims[] = {0.2, 0.9, 0.2, 0.5};
  for (size_t i = 0; i < 4; ++i) same[i].semantic_similarity = sims[i];
  ASSERT_EQ(importance_rerank(nullptr, same.data(), res.data(), idx.data(), 4, 1.0), 0);
  EXPECT_EQ(idx, (std::vector<size_t>{1, 3, 0, 2}));
  EXPECT_EQ(res[1].factors_used, 8);  // results keep input order

  EXPECT_EQ(importance_rerank(nullptr, same.data(), res.data(), idx.data(), 0, 0.6), -1);
  EXPECT_EQ(importance_rerank(nullptr, same.data(), res.data(), nullptr, 4, 0.6), -1);
}

TEST(ImportanceHistoryText, NumbersKeepTheirPointUnderACommaLocale) {
  qz_test::CommaLocale comma;
  if (!comma.found()) GTEST_SKIP() << "no comma-decimal locale installed";
  History h;
  importance_record_access(&h.h, 7, 0.5, 1);
  const std::string t = text_of(&h.h);
  EXPECT_NE(t.find("\"avg_relevance\":0.5000"), std::string::npos) << t;
  QZ_AccessHistory back{};
  ASSERT_EQ(access_history_deserialize(t.c_str(), &back), 0);
  EXPECT_EQ(back.events[0].relevance_at_access, 0.5);
  access_history_free(&back);
}

}  // namespace importance_test
