// Fact extraction: the heuristic extractor's sentence rules and keyword types (tables), the LLM
// extractor through a fake chat service (prompts, facts rules, limits, failures, random and cut
// answers), and the memory layer's extraction into zero-vector memories and its context graph.
#include "agent/fact_extraction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/chat_fake.hpp"
#include "agent/context_graph.hpp"
#include "agent/importance.h"
#include "agent/memory_layer.hpp"
#include "agent/memory_test_util.hpp"

namespace fact_extraction_test {

using namespace qz_test;

namespace {

// Vector length of the databases opened for the layer tests. The zero-vector check reads count *
// kDim floats, so both uses have to agree.
constexpr size_t kDim = 4;

// Owns an output array for the extractors. The vector value-initialises its slots, which matters
// because the destructor passes the whole array to memory_candidates_free, including slots the
// extractor did not fill.
struct Cands {
  explicit Cands(size_t n) : c(n) {}
  ~Cands() { memory_candidates_free(c.data(), c.size()); }
  std::vector<QZ_MemoryCandidate> c;
  // Starts at a value no test expects, so an extractor that returns without setting the count
  // cannot pass for one that found nothing.
  size_t count = 99;
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.emplace_back(c[i].content);
    return out;
  }
};

// Runs the heuristic extractor with a threshold of 0.0 by default, so that sentence length and max
// decide what is kept. One slot more than max is allocated: with max 0 the array pointer would
// otherwise be allowed to be null, and a null array is an argument error (-1) instead of an empty
// result.
Cands heuristic(const char* text, double threshold = 0.0, size_t max = 16,
                const char* context = "conv-1") {
  Cands k(max + 1);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(memory_extract_candidates_from_conversation(text, context, threshold, k.c.data(), max,
                                                        &k.count),
            0);
  return k;
}

// The local calendar day as YYYY-MM-DD. Where the local day and the UTC day differ, the prompt
// test passes only if the extractor also writes the local one.
std::string today() {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The facts answer {"facts": [...]} around the given JSON elements.
std::string facts(const std::string& elements) { return "{\"facts\": [" + elements + "]}"; }

// Owns what the layer's extraction hands back: the array of ids, each id string and the block of
// embeddings, all released with free.
struct Ids {
  char** ids = nullptr;
  // An unlikely start value that shows whether a call wrote the count: rejected arguments leave
  // 77, while a valid call that finds nothing sets 0.
  size_t count = 77;
  float* embeddings = nullptr;
  ~Ids() {
    // The test on ids comes first because a rejected call leaves ids null with count still 77, and
    // the loop must not index a null array.
    for (size_t i = 0; ids && i < count; ++i) std::free(ids[i]);
    std::free(ids);
    std::free(embeddings);
  }
};

}  // namespace

// A sentence needs more than 10 bytes once its leading blanks and punctuation are gone. A newline
// ends a sentence just as a full stop does: "abcdefghijk\nabcdefghij" splits into 11 and 10 bytes,
// and the first part alone is kept. Punctuation inside a sentence stays, so "(quoted) words here"
// loses its opening bracket but not the closing one.
TEST(FactExtraction, HeuristicSentenceRules) {
  struct Case {
    const char* name;
    const char* text;
    // Candidates are taken in text order and not by score: with max 2, three long enough sentences
    // give the first two.
    size_t max;
    std::vector<std::string> expected;
  } cases[] = {
      {"2, 10 and 20 bytes", "Hi. Ten bytes! Twenty bytes here ok?", 16, {"Twenty bytes here ok"}},
      {"11 bytes is enough, 10 is not", "abcdefghijk\nabcdefghij", 16, {"abcdefghijk"}},
      {"no terminator is one sentence",
       "one long sentence without an end",
       16,
       {"one long sentence without an end"}},
      {"every terminator cuts",
       "first part here. second part here! third part here? fourth part",
       16,
       {"first part here", "second part here", "third part here", "fourth part"}},
      {"leading blanks and punctuation are skipped",
       "  ...;; (quoted) words here",
       16,
       {"quoted) words here"}},
      {"max_candidates stops the scan",
       "sentence number one. sentence number two. sentence three.",
       2,
       {"sentence number one", "sentence number two"}},
      {"empty text", "", 16, {}},
      {"only punctuation", " ... !!! ??? ", 16, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cands got = heuristic(k.text, 0.0, k.max);
    EXPECT_EQ(got.contents(), k.expected);
    for (size_t i = 0; i < got.count; ++i) {
      EXPECT_STREQ(got.c[i].extraction_context, "conv-1");
      // Exact equality is right here: the expected score comes from the same function over the
      // same trimmed bytes, so there is no rounding to allow for.
      EXPECT_EQ(got.c[i].importance_score,
                importance_score_content(got.c[i].content, std::strlen(got.c[i].content)));
      // Scoring a filled candidate again must reproduce the stored score, so
      // memory_score_candidate and the extractor cannot drift apart.
      EXPECT_EQ(memory_score_candidate(&got.c[i]), got.c[i].importance_score);
    }
  }
}

TEST(FactExtraction, HeuristicThresholdAndContext) {
  const char* s = "Alice moved to Berlin in 2019 to work at Siemens";
  const double score = importance_score_content(s, std::strlen(s));
  // A score of 0 would make the next check the same as running with the helper's default
  // threshold, so it would prove nothing about the boundary.
  ASSERT_GT(score, 0.0);
  EXPECT_EQ(heuristic(s, score).count, 1u) << "a score equal to the threshold is kept";
  // nextafter gives the smallest double above the score. Together with the line before, this pins
  // the comparison to "score >= threshold" with no gap between the two cases.
  EXPECT_EQ(heuristic(s, std::nextafter(score, 2.0)).count, 0u);
  Cands none = heuristic(s, 0.0, 4, nullptr);
  ASSERT_EQ(none.count, 1u);
  // A null context stays null and does not become an empty string, so callers have to test it
  // before reading.
  EXPECT_EQ(none.c[0].extraction_context, nullptr);
  // The text form runs the same extraction with the source as context.
  Cands k(2);
  ASSERT_EQ(memory_extract_candidates_from_text(s, "notes.txt", 0.0, k.c.data(), 2, &k.count), 0);
  ASSERT_EQ(k.count, 1u);
  EXPECT_STREQ(k.c[0].extraction_context, "notes.txt");
  // max_candidates 0 fills nothing.
  EXPECT_EQ(heuristic(s, 0.0, 0).count, 0u);

  QZ_MemoryCandidate one{};
  size_t n;
  // Each of the three calls has one required pointer null: text, output array, count. The null
  // context is not what they fail on, since the extraction above succeeded with one.
  EXPECT_EQ(memory_extract_candidates_from_conversation(nullptr, nullptr, 0, &one, 1, &n), -1);
  EXPECT_EQ(memory_extract_candidates_from_conversation("x", nullptr, 0, nullptr, 1, &n), -1);
  EXPECT_EQ(memory_extract_candidates_from_conversation("x", nullptr, 0, &one, 1, nullptr), -1);
  EXPECT_EQ(memory_score_candidate(nullptr), 0.0);
  memory_candidate_free(nullptr);
  // A null array with a count of 3: the count must not lead to a read through the null pointer.
  memory_candidates_free(nullptr, 3);
}

// Keywords match inside longer words and regardless of case: "likely" makes a preference,
// "friendly" a relationship, and "PREFER" counts like "prefer". Text without a keyword, and null,
// fall back to FACT.
TEST(FactExtraction, KeywordTypes) {
  // Bytes 0 to 1022 are 'x', the blank is byte 1023 and "friend" starts at byte 1024, past what is
  // read. The string is a named variable because the table below keeps its c_str() pointer.
  const std::string far = std::string(1023, 'x') + " friend";
  struct Case {
    const char* text;
    QZ_MemoryType type;
  } cases[] = {
      {"It is likely to rain", QZ_MEMORY_TYPE_PREFERENCE},
      {"She is very friendly", QZ_MEMORY_TYPE_RELATIONSHIP},
      {"A well known event", QZ_MEMORY_TYPE_RELATIONSHIP},
      {"The meeting happened", QZ_MEMORY_TYPE_EVENT},
      {"I PREFER TEA", QZ_MEMORY_TYPE_PREFERENCE},
      {"My favorite dislike", QZ_MEMORY_TYPE_PREFERENCE},
      {"A colleague of mine", QZ_MEMORY_TYPE_RELATIONSHIP},
      {"It occurred twice", QZ_MEMORY_TYPE_EVENT},
      {"The sky is blue", QZ_MEMORY_TYPE_FACT},
      {far.c_str(), QZ_MEMORY_TYPE_FACT},  // only the first 1023 bytes are read
      {nullptr, QZ_MEMORY_TYPE_FACT},
  };
  for (const Case& k : cases)
    EXPECT_EQ(memory_detect_type(k.text), k.type) << (k.text ? k.text : "(null)");
  // The type is decided per sentence: two sentences of one conversation get different types, each
  // from its own keyword.
  Cands c = heuristic("I really like green tea. My friend Bob lives here.");
  ASSERT_EQ(c.count, 2u);
  EXPECT_EQ(c.c[0].memory_type, QZ_MEMORY_TYPE_PREFERENCE);
  EXPECT_EQ(c.c[1].memory_type, QZ_MEMORY_TYPE_RELATIONSHIP);
}

// ---- The LLM extractor ----

namespace {

// One extractor call against a fake chat service, with its request and results kept for
// inspection. The member order matters: llm is initialised from fake, so fake has to be declared
// before it.
struct LlmRun {
  std::shared_ptr<ChatFake> fake = std::make_shared<ChatFake>();
  Llm llm{chat_client(fake)};
  // Eight slots, which is also the default max of run; a larger max would let the extractor write
  // past the array.
  Cands cands{8};
  int rc = 0;
  // Queues the answer, then extracts into cands. Results go into the same slots on each call, so a
  // test that calls it again first frees the candidates it already holds.
  LlmRun& run(const std::string& answer, const char* conversation = "User: I like tea.",
              int agent = 0, const char* custom = nullptr, const char* id = "c-9", size_t max = 8) {
    fake->answers({answer});
    rc = memory_extract_candidates_from_conversation_llm(llm.get(), conversation, id, agent, custom,
                                                         cands.c.data(), max, &cands.count);
    return *this;
  }
};

}  // namespace

TEST(FactExtractionLlm, PromptsSent) {
  const std::string conversation = "User: I like tea.\nAssistant: Noted.";
  // The expected line includes its dash and newline, so the date has to stand as a list item of
  // its own in the prompt.
  const std::string date_line = "- Today's date is " + today() + ".\n";
  for (int agent : {0, 1}) {
    SCOPED_TRACE(agent);
    LlmRun r;
    r.run(facts(""), conversation.c_str(), agent);
    ASSERT_EQ(r.rc, 0);
    const auto sent = r.fake->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages, 1u) << "one user message, no system message";
    EXPECT_EQ(sent[0].format, R"({"type":"json_object"})");
    const std::string& u = sent[0].user;
    EXPECT_EQ(u.rfind(agent ? "You are an Assistant Information Organizer"
                            : "You are a Personal Information Organizer",
                      0),
              0u);
    EXPECT_NE(u.find(date_line), std::string::npos);
    EXPECT_NE(u.find("\"facts\""), std::string::npos);
    // The conversation has to be the very end of the message, unchanged, with its newline and both
    // speakers; nothing follows it.
    const std::string tail = "Conversation:\n" + conversation;
    ASSERT_GE(u.size(), tail.size());
    EXPECT_EQ(u.substr(u.size() - tail.size()), tail);
    // The conversation holds no percent sign, so one found here would come from the prompt itself,
    // as a placeholder or escape that formatting left behind.
    EXPECT_EQ(u.find('%'), std::string::npos);
    // Both bounds are on the whole message, so they include the 35 bytes of conversation as well
    // as the prompt.
    EXPECT_GT(u.size(), 1500u);
    EXPECT_LT(u.size(), 4095u);
  }
  // A custom prompt is sent as it is (no formatting), straight before the conversation.
  LlmRun r;
  // The agent role's text and the "Conversation:" label are both absent from the result. The
  // caller's prompt must therefore bring its own separator, here the colon and blank at its end.
  r.run(facts(""), "User: hi", 0, "Facts as JSON, %s stays: ");
  ASSERT_EQ(r.fake->sent().size(), 1u);
  EXPECT_EQ(r.fake->sent()[0].user, "Facts as JSON, %s stays: User: hi");
}

TEST(FactExtractionLlm, FactsRules) {
  // Texts around the size limit: 2047 bytes is the longest fact kept, 2048 is the first length
  // skipped, and 3000 is well beyond it.
  const std::string s2047(2047, 'a'), s2048(2048, 'b'), s3000(3000, 'c');
  // Two levels of rejection are covered. An unsuitable element is skipped and its neighbours are
  // kept, but an answer that cannot be used as a whole yields nothing: the one with U+0000 also
  // loses "Met Bob". The cut answer ends after 12 bytes, at the opening quote of its first fact.
  // Bad answers still return 0 with no candidates; -1 is kept for a failed model call.
  struct Case {
    const char* name;
    std::string answer;
    int rc;
    std::vector<std::string> expected;
  } cases[] = {
      {"number, empty and 3000 bytes", facts("1, \"\", \"" + s3000 + "\""), 0, {}},
      {"strings kept in order, others skipped",
       facts("null, \"I like green tea\", {\"a\": 1}, [\"x\"], true, \"Met Bob\""),
       0,
       {"I like green tea", "Met Bob"}},
      {"2047 bytes kept, 2048 skipped", facts("\"" + s2048 + "\", \"" + s2047 + "\""), 0, {s2047}},
      {"not JSON", "facts: tea", 0, {}},
      {"a fact holding U+0000", facts("\"I like tea\\u0000 not\", \"Met Bob\""), 0, {}},
      {"cut JSON", facts("\"I like tea\"").substr(0, 12), 0, {}},
      {"an array, not an object", "[\"I like tea\"]", 0, {}},
      {"facts not an array", "{\"facts\": \"I like tea\"}", 0, {}},
      {"no facts member", "{\"memories\": [\"I like tea\"]}", 0, {}},
      {"model fails", ChatFake::kFail, -1, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LlmRun r;
    r.run(k.answer);
    EXPECT_EQ(r.rc, k.rc);
    EXPECT_EQ(r.cands.count, 0u + k.expected.size());
    EXPECT_EQ(r.cands.contents(), k.expected);
    for (size_t i = 0; i < r.cands.count; ++i) {
      const QZ_MemoryCandidate& c = r.cands.c[i];
      // Facts from the model are scored with importance_score_extracted, whereas heuristic
      // sentences use importance_score_content, so the two scores of one text need not match.
      EXPECT_EQ(c.importance_score, importance_score_extracted(c.content, std::strlen(c.content)));
      EXPECT_EQ(c.memory_type, memory_detect_type(c.content));
      EXPECT_STREQ(c.extraction_context, "c-9");
    }
  }
  LlmRun typed;
  // The conversation is just "x", so the types can come only from the facts' own words. A null id
  // is accepted and leaves the context null.
  typed.run(facts("\"I like tea\", \"The meeting happened\""), "x", 0, nullptr, nullptr);
  ASSERT_EQ(typed.cands.count, 2u);
  EXPECT_EQ(typed.cands.c[0].memory_type, QZ_MEMORY_TYPE_PREFERENCE);
  EXPECT_EQ(typed.cands.c[1].memory_type, QZ_MEMORY_TYPE_EVENT);
  EXPECT_EQ(typed.cands.c[0].extraction_context, nullptr);
  LlmRun capped;
  // Three usable facts with max 2: the first two in the answer's order are kept and the call does
  // not fail.
  capped.run(facts("\"one fact\", \"two fact\", \"three fact\""), "x", 0, nullptr, "c", 2);
  EXPECT_EQ(capped.cands.contents(), (std::vector<std::string>{"one fact", "two fact"}));
}

TEST(FactExtractionLlm, ArgumentsAndSizeLimit) {
  LlmRun r;
  // The limit is inclusive: a conversation of 100000 bytes is accepted and one byte more is
  // refused.
  const std::string at_limit(100000, 'a'), over(100001, 'a');
  r.run(facts("\"ok fact\""), at_limit.c_str());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.cands.count, 1u);
  // Freed here because the next run uses the same slots. The destructor passes these slots to
  // memory_candidates_free once more, so the test relies on that function clearing what it
  // releases.
  memory_candidates_free(r.cands.c.data(), r.cands.count);
  r.cands.count = 5;
  r.run(facts("\"ok fact\""), over.c_str());
  EXPECT_EQ(r.rc, -1);
  // The single request is the one from the first run, which shows that the length is checked
  // before the model is asked.
  EXPECT_EQ(r.fake->sent().size(), 1u) << "nothing is sent for a longer conversation";

  QZ_MemoryCandidate one{};
  size_t n;
  // In these four calls the client, conversation, output array and count are null in turn. The
  // null id and null custom prompt are not errors: a run in FactsRules passes both and gets its
  // facts.
  EXPECT_EQ(memory_extract_candidates_from_conversation_llm(nullptr, "x", nullptr, 0, nullptr, &one,
                                                            1, &n),
            -1);
  EXPECT_EQ(memory_extract_candidates_from_conversation_llm(r.llm.get(), nullptr, nullptr, 0,
                                                            nullptr, &one, 1, &n),
            -1);
  EXPECT_EQ(memory_extract_candidates_from_conversation_llm(r.llm.get(), "x", nullptr, 0, nullptr,
                                                            nullptr, 1, &n),
            -1);
  EXPECT_EQ(memory_extract_candidates_from_conversation_llm(r.llm.get(), "x", nullptr, 0, nullptr,
                                                            &one, 1, nullptr),
            -1);
}

TEST(FactExtractionLlm, RandomAndCutAnswers) {
  // Mixes two usable facts with elements that must be skipped, one of them nested, so that cuts
  // and changed bytes land in many kinds of JSON structure.
  const std::string good =
      facts("\"I like tea\", 3, \"\", {\"k\": [1, 2]}, \"Bob is my friend\", null");
  // JSON punctuation, digits and the letters of "facts", "true" and "null", so that random strings
  // come closer to real JSON than arbitrary bytes would.
  const std::string alphabet = "{}[]\",:\\ facts0123456789truenull";
  // A fixed seed makes each run produce the same 400 answers, so a failure can be repeated.
  std::mt19937 rng(109);
  LlmRun r;
  for (int i = 0; i < 400; ++i) {
    std::string answer;
    if (i % 3 == 0) {
      // The + 1 lets the length run from 0 to the full size, so both the empty answer and the
      // uncut one can occur.
      answer = good.substr(0, rng() % (good.size() + 1));
    } else if (i % 3 == 1) {
      answer = good;
      // Three bytes are overwritten in place; the length stays the same, and one position may be
      // hit twice.
      for (int m = 0; m < 3; ++m) answer[rng() % answer.size()] = alphabet[rng() % alphabet.size()];
    } else {
      // Up to 47 characters with no structure at all.
      for (size_t j = rng() % 48; j > 0; --j) answer += alphabet[rng() % alphabet.size()];
    }
    r.run(answer);
    // However broken the text is, an answer that arrived counts as success; the bad answer is
    // printed so that it can be replayed.
    ASSERT_EQ(r.rc, 0) << answer;
    ASSERT_LE(r.cands.count, 8u);
    for (size_t j = 0; j < r.cands.count; ++j) {
      const size_t len = std::strlen(r.cands.c[j].content);
      // Whatever was kept must obey the same limits as in FactsRules: 1 to 2047 bytes.
      ASSERT_GT(len, 0u);
      ASSERT_LT(len, 2048u);
    }
    // One LlmRun serves all 400 rounds, so the strings of this round are released before the next
    // one writes to the same slots.
    memory_candidates_free(r.cands.c.data(), r.cands.count);
    r.cands.count = 0;
  }
}

// ---- The memory layer's extraction ----

TEST(FactExtractionLayer, HeuristicMemoriesWithZeroVectors) {
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  QZ_MemoryLayerConfig c = memory_layer_config_default();
  // With the threshold at 0 the score drops nothing, so what is missing from the result was
  // dropped for its length.
  c.extraction_threshold = 0.0;
  Layer layer(memory_layer_create(db.get(), &c));
  ASSERT_NE(layer, nullptr);
  Ids x;
  x.ids = memory_extract_from_conversation(layer.get(),
                                           "I really like green tea. Hi. Bob is my colleague!",
                                           "conv-3", &x.embeddings, &x.count);
  ASSERT_NE(x.ids, nullptr);
  // Three sentences give two memories, as "Hi" is too short. The dropped sentence uses up no id:
  // the numbers run on from mem_1 to mem_2.
  ASSERT_EQ(x.count, 2u);
  EXPECT_STREQ(x.ids[0], "mem_1");
  EXPECT_STREQ(x.ids[1], "mem_2");
  ASSERT_NE(x.embeddings, nullptr);
  // The embeddings are one flat block with kDim floats per id, here 2 * 4 = 8 values.
  for (size_t i = 0; i < x.count * kDim; ++i) EXPECT_EQ(x.embeddings[i], 0.0f);

  const char* contents[] = {"I really like green tea", "Bob is my colleague"};
  const QZ_MemoryType types[] = {QZ_MEMORY_TYPE_PREFERENCE, QZ_MEMORY_TYPE_RELATIONSHIP};
  for (size_t i = 0; i < 2; ++i) {
    MemResults got(1);
    ASSERT_EQ(memory_get(layer.get(), x.ids[i], &got[0]), 0);
    EXPECT_STREQ(got[0].content, contents[i]);
    EXPECT_EQ(got[0].distance, 0.0f) << "stored as a zero vector";
    ASSERT_NE(got[0].metadata, nullptr);
    EXPECT_EQ(got[0].metadata->memory_type, types[i]);
    // The conversation id passed to the call is stored as the source of each memory.
    EXPECT_STREQ(got[0].metadata->source, "conv-3");
    EXPECT_EQ(got[0].metadata->consolidated, 0);
    EXPECT_GT(got[0].metadata->timestamp, 0);
    const double score = importance_score_content(contents[i], std::strlen(contents[i]));
    EXPECT_NEAR(got[0].metadata->importance_score, score, 1e-6);
  }

  // Text extraction stores the source; nothing found gives null and 0.
  Ids t;
  t.ids = memory_extract_from_text(layer.get(), "Paris is the capital of France", "atlas",
                                   &t.embeddings, &t.count);
  ASSERT_EQ(t.count, 1u);
  // Both entry points draw on the same numbering within a layer, so the text memory follows on
  // from mem_2.
  EXPECT_STREQ(t.ids[0], "mem_3");
  MemResults got(1);
  ASSERT_EQ(memory_get(layer.get(), "mem_3", &got[0]), 0);
  EXPECT_STREQ(got[0].metadata->source, "atlas");
  Ids none;
  // Both sentences are too short. This is a valid call that finds nothing, so the count is written
  // as 0, unlike the rejected calls below.
  EXPECT_EQ(memory_extract_from_conversation(layer.get(), "Hi. Ok.", nullptr, &none.embeddings,
                                             &none.count),
            nullptr);
  EXPECT_EQ(none.count, 0u);

  // Null arguments leave the count as it was.
  Ids n;
  EXPECT_EQ(memory_extract_from_conversation(nullptr, "x", nullptr, &n.embeddings, &n.count),
            nullptr);
  EXPECT_EQ(
      memory_extract_from_conversation(layer.get(), nullptr, nullptr, &n.embeddings, &n.count),
      nullptr);
  // The embeddings pointer is required too; a caller cannot pass null to say that it does not want
  // them.
  EXPECT_EQ(memory_extract_from_conversation(layer.get(), "x", nullptr, nullptr, &n.count),
            nullptr);
  EXPECT_EQ(memory_extract_from_text(layer.get(), "x", nullptr, &n.embeddings, nullptr), nullptr);
  EXPECT_EQ(n.count, 77u);

  // The layer's default threshold applies.
  Layer strict(memory_layer_create(db.get(), nullptr));
  // Twelve bytes pass the length rule, so the score alone can be the reason this text is dropped.
  const char* weak = "aaaaaaaaaaaa";
  ASSERT_LT(importance_score_content(weak, std::strlen(weak)), 0.5);
  Ids w;
  EXPECT_EQ(memory_extract_from_text(strict.get(), weak, nullptr, &w.embeddings, &w.count),
            nullptr);
  EXPECT_EQ(w.count, 0u);
}

// Follows one conversation through a layer with a chat client. The facts request comes first; if
// it fails or brings no facts, the heuristics take over, and as the text has no terminator they
// yield it whole as one memory. With the graph enabled, requests for entities and then
// relationships follow, so the answers of each case are listed in that order. A failure in the
// graph step leaves the memories in place.
TEST(FactExtractionLayer, ModelFactsFallbackAndGraph) {
  const std::string entities =
      R"({"entities": [{"entity": "Bob", "entity_type": "person"}, {"entity": "Acme", "entity_type": "organization"}]})";
  const std::string relationships =
      R"([{"source": "Bob", "relationship": "works_at", "destination": "Acme"}])";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool graph;
    std::vector<std::string> contents;
    size_t entities;
  } cases[] = {
      {"model facts",
       {facts("\"Likes green tea\", \"Works at Acme\"")},
       false,
       {"Likes green tea", "Works at Acme"},
       0},
      {"model fails: heuristics", {ChatFake::kFail}, false, {"Bob works at Acme in Berlin"}, 0},
      {"no facts: heuristics", {facts("")}, false, {"Bob works at Acme in Berlin"}, 0},
      {"graph fed",
       {facts("\"Works at Acme\""), entities, relationships},
       true,
       {"Works at Acme"},
       2},
      {"graph extraction fails: memories still made",
       {facts("\"Works at Acme\""), ChatFake::kFail},
       true,
       {"Works at Acme"},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
    auto fake = std::make_shared<ChatFake>();
    fake->answers(k.answers);
    QZ_ContextGraphConfig gc = context_graph_config_default();
    QZ_MemoryLayerConfig c = memory_layer_config_default();
    c.extraction_threshold = 0.0;
    // The graph configuration is set in every case, but the flag on the next line decides whether
    // a graph exists, as the check on context_graph below confirms. The layer configuration holds
    // a pointer to gc, so gc must still be alive when the layer is created.
    c.context_graph_config = &gc;
    c.enable_context_graph = k.graph ? 1 : 0;
    Layer layer(qz::memory::create_with_llm(db.get(), &c, chat_client(fake)));
    ASSERT_NE(layer, nullptr);
    ASSERT_EQ(layer->context_graph != nullptr, k.graph);
    Ids x;
    x.ids = memory_extract_from_conversation(layer.get(), "Bob works at Acme in Berlin", "c1",
                                             &x.embeddings, &x.count);
    ASSERT_EQ(x.count, k.contents.size());
    for (size_t i = 0; i < x.count; ++i) {
      MemResults got(1);
      ASSERT_EQ(memory_get(layer.get(), x.ids[i], &got[0]), 0);
      EXPECT_EQ(got[0].content, k.contents[i]);
    }
    if (k.graph) {
      // When the entity request fails the graph exists but stays empty, so the expected size is 0
      // and the checks on relationships are skipped.
      EXPECT_EQ(layer->context_graph->entity_by_id.size(), k.entities);
      if (k.entities) {
        // The graph was asked without a user: the self-reference is "user".
        EXPECT_NE(fake->sent()[1].user.find("use 'user' as the entity name"), std::string::npos);
        EXPECT_EQ(layer->context_graph->relationship_by_id.size(), 1u);
        // A relationship refers to its ends by entity id, "ent_Bob", and not by the name "Bob"
        // that the model returned.
        EXPECT_EQ(layer->context_graph->relationship_by_id.at("rel_1")->source, "ent_Bob");
      }
    }
  }

  // Text extraction never asks the model nor feeds the graph.
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  auto fake = std::make_shared<ChatFake>();
  // An answer is ready and the graph is enabled below, so either path to the model could run if
  // text extraction took it.
  fake->answers({facts("\"never\"")});
  QZ_ContextGraphConfig gc = context_graph_config_default();
  QZ_MemoryLayerConfig c = memory_layer_config_default();
  c.extraction_threshold = 0.0;
  c.context_graph_config = &gc;
  c.enable_context_graph = 1;
  Layer layer(qz::memory::create_with_llm(db.get(), &c, chat_client(fake)));
  Ids x;
  x.ids = memory_extract_from_text(layer.get(), "Bob works at Acme in Berlin", "s", &x.embeddings,
                                   &x.count);
  EXPECT_EQ(x.count, 1u);
  // The count cannot tell the two sources apart, because the waiting answer also holds exactly one
  // fact. The empty request list is what proves that the model was not asked.
  EXPECT_TRUE(fake->sent().empty());

  // use_llm_extraction 0 keeps to the heuristics.
  c.enable_context_graph = 0;
  // The client is still passed in, so the flag alone has to keep the layer from using it. The
  // threshold of 0 carries over from the configuration above.
  c.use_llm_extraction = 0;
  Layer plain(qz::memory::create_with_llm(db.get(), &c, chat_client(fake)));
  Ids y;
  y.ids = memory_extract_from_conversation(plain.get(), "Bob works at Acme in Berlin", "s",
                                           &y.embeddings, &y.count);
  EXPECT_EQ(y.count, 1u);
  // The same fake serves both layers, so an empty list here covers the two extractions together.
  EXPECT_TRUE(fake->sent().empty());
}

}  // namespace fact_extraction_test
