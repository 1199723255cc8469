// Natural-language agent: no public agent without a model client; through the transport seam,
// the client configuration and prompts, retries, every argument-check message, and what each
// role does with the model's answer (query k and distance, filters, transform deletes and
// updates against the log, personalize boosts over the widened candidate set).
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/agent_test_util.hpp"
#include "agent/embedding.h"
#include "agent/embedding.hpp"
#include "agent/model_fakes.hpp"
#include "core/temp_dir_util.hpp"
#include "features/json.h"
#include "search/distance.h"
#include "storage/database_test_util.hpp"

namespace agent_test {

namespace {

using qz_test::Agent;
using qz_test::config;
using qz_test::Db;
using qz_test::Json;
using qz_test::make;
using qz_test::Result;
using qz_test::ScriptedChat;

// The system and user message texts of request i.
std::pair<std::string, std::string> messages(const ScriptedChat& chat, size_t i) {
  // The parsed body must outlive the pointers read from it; the return statement copies the texts
  // into strings before it is released. Message 0 is the system text and message 1 the user text.
  Json b = chat.body(i);
  const QZ_JsonValue* msgs = json_object_get(b.get(), "messages");
  const char* sys = json_get_string(json_object_get(json_array_get(msgs, 0), "content"));
  const char* user = json_get_string(json_object_get(json_array_get(msgs, 1), "content"));
  // A missing message or a content that is not a string gives an empty string, since a std::string
  // must not be built from a null pointer.
  return {sys ? sys : "", user ? user : ""};
}

// Rows on the x axis at 1, 2, ..., n (dimension 2), each with "color" (red for even rows, blue
// for odd ones) and "n" its row number.
void add_line_rows(QZ_Database* db, size_t n) {
  // Row i lies at x = i + 1, so its Euclidean or Manhattan distance from the origin is i + 1.
  // Tests below read their expected distances from this: row 3 is at 4.
  for (size_t i = 0; i < n; ++i) {
    const float v[2] = {static_cast<float>(i + 1), 0.0f};
    const std::string num = std::to_string(i);
    const char* keys[] = {"color", "n"};
    const char* vals[] = {i % 2 == 0 ? "red" : "blue", num.c_str()};
    // Metadata values are stored as text, numbers included, yet the tests filter on n with numeric
    // comparisons such as n > 2.
    EXPECT_EQ(db_add_vector_with_rich_metadata(db, v, 2, keys, vals, 2), 0);
  }
}
// The caller owns the returned handle. Rows go in after the open, so the index type is fixed
// before the first insert.
Db line_db(size_t n, QZ_IndexType type = QZ_INDEX_TYPE_FLAT) {
  Db db = qz_test::open_db(2, type);
  add_line_rows(db.get(), n);
  return db;
}

// Copies the result's array, so a whole ranking can be compared at once and the copy does not
// depend on the result's lifetime.
std::vector<size_t> indices(const QZ_AgentResult* r) {
  return std::vector<size_t>(r->result_indices, r->result_indices + r->result_count);
}
std::vector<float> distances(const QZ_AgentResult* r) {
  return std::vector<float>(r->result_distances, r->result_distances + r->result_count);
}

// ---- Creation, client configuration, prompts ----

TEST(AgentCreate, PublicCreateNeverGivesAnAgent) {
  Db db = line_db(2);
  for (int type : {QZ_AGENT_QUERY, QZ_AGENT_TRANSFORM, QZ_AGENT_PERSONALIZE}) {
    // The configuration is filled in as far as a caller can, to show that the null return does not
    // come from a missing provider, model or prompt.
    QZ_AgentConfig c = config(type);
    c.llm_provider = "anthropic";
    c.model = "m";
    c.system_prompt_override = "be brief";
    EXPECT_EQ(agent_create(db.get(), &c), nullptr) << type;
  }
  QZ_AgentConfig c = config(QZ_AGENT_QUERY);
  EXPECT_EQ(agent_create(nullptr, &c), nullptr);
  EXPECT_EQ(agent_create(db.get(), nullptr), nullptr);
  // Destroy, free and the hint setter must accept null without crashing; there is no return value
  // to check.
  agent_destroy(nullptr);
  agent_free_result(nullptr);
  agent_set_schema_hint(nullptr, "{}");

  // The same refusals hold where a client could be made.
  auto chat = std::make_shared<ScriptedChat>();
  // The key is cleared on the configuration used above, so a missing key is refused even when a
  // transport is supplied.
  c.api_key = nullptr;
  EXPECT_EQ(qz::agent::create_with_transport(db.get(), &c, chat), nullptr);
  // One value below the valid roles, the one just above them and a far one: the type must be
  // range-checked before an agent is built.
  for (int bad : {-1, 3, 1000}) {
    QZ_AgentConfig k = config(bad);
    EXPECT_EQ(qz::agent::create_with_transport(db.get(), &k, chat), nullptr) << bad;
  }
  EXPECT_TRUE(chat->requests().empty());
}

TEST(AgentCreate, ClientSettingsFollowTheConfiguration) {
  Db db = line_db(2);
  // Each row pairs a configuration with what must go out. A temperature of -0.5 is sent as 0, an
  // unknown provider name is treated like openai, and a null model becomes gpt-4o-mini. A null
  // sent_model marks a provider whose model name is looked for in the URL instead of the body.
  struct Case {
    const char* provider;
    const char* model;
    float temperature;
    const char* url_part;
    const char* sent_model;
    double sent_temperature;
  } cases[] = {
      {nullptr, nullptr, -0.5f, "api.openai.com", "gpt-4o-mini", 0.0},
      {"openai", "m-2", 0.5f, "api.openai.com", "m-2", 0.5},
      {"OpenAI-ish", nullptr, 0.25f, "api.openai.com", "gpt-4o-mini", 0.25},
      {"anthropic", "claude-x", 0.0f, "api.anthropic.com", "claude-x", 0.0},
      {"google", "gem", 0.0f, "generativelanguage.googleapis.com", nullptr, 0.0},
  };
  for (const Case& k : cases) {
    auto chat = std::make_shared<ScriptedChat>();
    // The post is dropped because the request is what matters here; the query's own failure is not
    // checked.
    chat->drop();
    QZ_AgentConfig c = config(QZ_AGENT_QUERY);
    c.llm_provider = k.provider;
    c.model = k.model;
    c.temperature = k.temperature;
    Agent a = make(db.get(), QZ_AGENT_QUERY, chat, c);
    ASSERT_NE(a, nullptr);
    Result r(agent_query(a.get(), "q", 1));
    const auto reqs = chat->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0].url.find(k.url_part), std::string::npos) << reqs[0].url;
    EXPECT_EQ(reqs[0].timeout_seconds, 60);
    // For google the model is part of the URL, so the body checks below do not apply and the loop
    // moves on.
    if (k.sent_model == nullptr) {
      EXPECT_NE(reqs[0].url.find(k.model), std::string::npos);
      continue;
    }
    Json b = chat->body(0);
    EXPECT_STREQ(json_get_string(json_object_get(b.get(), "model")), k.sent_model);
    // The start values differ from what is expected, so a number that was not written cannot pass
    // the comparisons below.
    double t = -1, mt = 0;
    ASSERT_EQ(json_get_number(json_object_get(b.get(), "temperature"), &t), QZ_JSON_OK);
    // The configuration holds a float and JSON gives back a double, so both sides are narrowed to
    // float before comparing.
    EXPECT_FLOAT_EQ(static_cast<float>(t), static_cast<float>(k.sent_temperature));
    ASSERT_EQ(json_get_number(json_object_get(b.get(), "max_tokens"), &mt), QZ_JSON_OK);
    EXPECT_EQ(mt, 2048);
    if (k.provider == nullptr) {
      EXPECT_STREQ(json_get_string_path(b.get(), "response_format.type"), "json_object");
    }
  }
}

TEST(AgentCreate, SystemPromptsAndSchemaHint) {
  Db db = line_db(3);
  // The length is that of the role's own text, without the database context. Together with the
  // first line and the closing sentence it pins the prompt without repeating it here, so an edit
  // to a role's text means changing its length too.
  struct Role {
    int type;
    const char* first_line;
    size_t length;
  } roles[] = {
      {QZ_AGENT_QUERY, "You are a vector database query assistant for Quazimbrel.\n", 687},
      {QZ_AGENT_TRANSFORM, "You are a vector database transformation assistant for Quazimbrel.\n",
       601},
      {QZ_AGENT_PERSONALIZE, "You are a personalization assistant for Quazimbrel.\n", 682},
  };
  const std::string context = "\n\nDatabase context: dimension=2, index_type=flat, vector_count=3.";
  const std::string closing = "Always respond with valid JSON only, no markdown fences.";
  for (const Role& role : roles) {
    auto chat = std::make_shared<ScriptedChat>();
    chat->drop();
    Agent a = make(db.get(), role.type, chat);
    ASSERT_NE(a, nullptr);
    Result r(role.type == QZ_AGENT_QUERY       ? agent_query(a.get(), "q", 1)
             : role.type == QZ_AGENT_TRANSFORM ? agent_transform(a.get(), "q")
                                               : agent_personalize(a.get(), "q", "{}", 1));
    const std::string sys = messages(*chat, 0).first;
    // The exact size also shows that nothing follows the context while no schema hint is set; the
    // two substr calls below rely on this length being right.
    ASSERT_EQ(sys.size(), role.length + context.size()) << role.type;
    EXPECT_EQ(sys.rfind(role.first_line, 0), 0u);
    EXPECT_EQ(sys.substr(role.length - closing.size(), closing.size()), closing);
    EXPECT_EQ(sys.substr(role.length), context);
  }

  // An override replaces the role's text until a hint rebuilds the prompt from the role's own
  // text, with the context as it is then.
  auto chat = std::make_shared<ScriptedChat>();
  chat->drop();
  QZ_AgentConfig c = config(QZ_AGENT_QUERY);
  c.system_prompt_override = "Answer tersely.";
  Agent a = make(db.get(), QZ_AGENT_QUERY, chat, c);
  ASSERT_NE(a, nullptr);
  Result r1(agent_query(a.get(), "q", 1));
  // The database context is appended to an override as well; the override stands in for the role's
  // text alone.
  EXPECT_EQ(messages(*chat, 0).first, "Answer tersely." + context);
  const float v[2] = {9, 9};
  // A fourth row makes the live count differ from the one in the prompt, which tells a stored
  // prompt from one built for each request.
  ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  Result r2(agent_query(a.get(), "q", 1));
  // Each failing query here posts twice, so request 2 is the first of the second query and request
  // 4 the first of the third. The prompt still says vector_count=3.
  EXPECT_EQ(messages(*chat, 2).first, "Answer tersely." + context) << "built once, at create";
  // A null hint is passed first to show that it is tolerated; the prompt is checked after the real
  // hint that follows.
  agent_set_schema_hint(a.get(), nullptr);
  agent_set_schema_hint(a.get(), "{\"color\": \"string\"}");
  Result r3(agent_query(a.get(), "q", 1));
  const std::string sys = messages(*chat, 4).first;
  // The override is gone: the rebuilt prompt starts with the role's text again, and the count is
  // now 4 because the context was read afresh.
  EXPECT_EQ(sys.rfind(roles[0].first_line, 0), 0u);
  EXPECT_EQ(sys.substr(roles[0].length),
            "\n\nDatabase context: dimension=2, index_type=flat, vector_count=4."
            "\n\nAvailable metadata fields:\n{\"color\": \"string\"}");

  // The context names the index kind.
  Db kd = line_db(1, QZ_INDEX_TYPE_KDTREE);
  auto chat2 = std::make_shared<ScriptedChat>();
  chat2->drop();
  Agent b = make(kd.get(), QZ_AGENT_QUERY, chat2);
  Result r4(agent_query(b.get(), "q", 1));
  EXPECT_NE(messages(*chat2, 0).first.find("index_type=kdtree, vector_count=1."),
            std::string::npos);
}

TEST(AgentCreate, RetriesThenTheFirstAnswerWins) {
  Db db = line_db(4);
  // Posts are one more than the retries when no answer comes: 1 retry gives 2 posts, and 0 or a
  // negative value gives 3. With 4 retries and two drops the third post is answered and the
  // remaining retries are not used.
  struct Case {
    int max_retries;
    int failures_first;  // dropped posts before an answer
    size_t posts;
    bool answered;
  } cases[] = {
      {0, 10, 3, false},  // 0 means 2 retries
      {-3, 10, 3, false}, {1, 10, 2, false}, {4, 2, 3, true}, {2, 0, 1, true},
  };
  for (const Case& k : cases) {
    auto chat = std::make_shared<ScriptedChat>();
    // Ten failures stand for a model that does not answer. Six drops are enough for that, since
    // the largest number of posts expected is 3, and then no answer is scripted at all.
    for (int i = 0; i < k.failures_first && i < 6; ++i) chat->drop();
    if (k.failures_first < 6) chat->say("{\"search_vector\": [1, 0]}");
    QZ_AgentConfig c = config(QZ_AGENT_QUERY);
    c.max_retries = k.max_retries;
    Agent a = make(db.get(), QZ_AGENT_QUERY, chat, c);
    Result r(agent_query(a.get(), "find", 2));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(chat->requests().size(), k.posts) << k.max_retries;
    EXPECT_EQ(r->success, k.answered ? 1 : 0);
    if (!k.answered) {
      EXPECT_STREQ(r->error_message, "LLM call failed after retries");
      // Without an answer the response text stays null, so a caller must check success before
      // reading it.
      EXPECT_EQ(r->response_text, nullptr);
    } else {
      EXPECT_STREQ(r->response_text, "{\"search_vector\": [1, 0]}");
    }
  }
}

// ---- Argument checks and common failures ----

TEST(AgentChecks, EveryArgumentCheckMessage) {
  Db db = line_db(2);
  // No reply is scripted, since a call refused by its argument check must return before it posts
  // anything.
  auto chat = std::make_shared<ScriptedChat>();
  Agent q = make(db.get(), QZ_AGENT_QUERY, chat);
  Agent t = make(db.get(), QZ_AGENT_TRANSFORM, chat);
  Agent p = make(db.get(), QZ_AGENT_PERSONALIZE, chat);
  ASSERT_TRUE(q && t && p);
  const char* q_null = "agent and natural_language_query must be non-NULL";
  const char* t_null = "agent and natural_language_instruction must be non-NULL";
  const char* p_null = "agent, query, and user_profile_json must be non-NULL";
  const char* q_type = "agent type must be QZ_AGENT_QUERY for query operations";
  const char* t_type = "agent type must be QZ_AGENT_TRANSFORM for transform operations";
  const char* p_type = "agent type must be QZ_AGENT_PERSONALIZE for personalize operations";
  // The calls run while the table is being built, so each row holds a raw result that nothing owns
  // until the loop wraps it.
  struct Case {
    QZ_AgentResult* r;
    const char* message;
  } cases[] = {
      {agent_query(nullptr, "q", 3), q_null},
      {agent_query(q.get(), nullptr, 3), q_null},
      {agent_query(nullptr, nullptr, 3), q_null},
      {agent_query(t.get(), "q", 3), q_type},
      {agent_query(p.get(), "q", 3), q_type},
      {agent_transform(nullptr, "x"), t_null},
      {agent_transform(t.get(), nullptr), t_null},
      {agent_transform(q.get(), "x"), t_type},
      {agent_transform(p.get(), "x"), t_type},
      {agent_personalize(nullptr, "q", "{}", 3), p_null},
      {agent_personalize(p.get(), nullptr, "{}", 3), p_null},
      {agent_personalize(p.get(), "q", nullptr, 3), p_null},
      {agent_personalize(q.get(), "q", "{}", 3), p_type},
      {agent_personalize(t.get(), "q", "{}", 3), p_type},
  };
  for (const Case& k : cases) {
    // Takes ownership of the row's result, so it is released at the end of the pass even when a
    // check fails.
    Result r(k.r);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->success, 0);
    EXPECT_STREQ(r->error_message, k.message);
    // A refused call still returns a result object: the message is set, the response text is null
    // and the count is 0.
    EXPECT_EQ(r->response_text, nullptr);
    EXPECT_EQ(r->result_count, 0u);
  }
  EXPECT_TRUE(chat->requests().empty()) << "no check reaches the model";
}

TEST(AgentChecks, AnswerFailuresKeepWhatWasFilled) {
  Db db = line_db(3);
  QZ_JsonError code = QZ_JSON_OK;
  // The broken text is parsed here first to learn which error code the parser gives, so the
  // expected message follows the parser instead of a fixed wording.
  json_free(json_parse("{\"k\": ", &code));
  ASSERT_NE(code, QZ_JSON_OK);
  // This string must live as long as the table below, which keeps a pointer into it.
  const std::string parse_msg =
      std::string("failed to parse LLM JSON response: ") + json_error_string(code);
  const char* no_vector = "could not obtain a valid query vector from LLM response";
  // Rows go from the earliest failure to the latest: text that does not parse, JSON without a
  // usable vector (not an object, 3 elements for dimension 2, empty, a string), and last a valid
  // vector with a filter the database refuses. The filter is kept in the result once it has been
  // read, even if the vector then fails.
  struct Case {
    const char* answer;
    const char* message;
    const char* filter;  // generated_filter expected
  } cases[] = {
      {"{\"k\": ", parse_msg.c_str(), nullptr},
      {"[1, 2]", no_vector, nullptr},
      {"{\"search_vector\": [1, 0, 0]}", no_vector, nullptr},
      {"{\"search_vector\": []}", no_vector, nullptr},
      {"{\"search_vector\": \"1,0\", \"filter\": \"n == 1\"}", no_vector, "n == 1"},
      {"{\"search_vector\": [1, 0], \"filter\": \"n ==\"}", "database search failed", "n =="},
  };
  for (const Case& k : cases) {
    // Query and personalize must report these failures with the same messages and the same filled
    // fields.
    for (int type : {QZ_AGENT_QUERY, QZ_AGENT_PERSONALIZE}) {
      auto chat = std::make_shared<ScriptedChat>();
      chat->say(k.answer);
      Agent a = make(db.get(), type, chat);
      Result r(type == QZ_AGENT_QUERY ? agent_query(a.get(), "q", 2)
                                      : agent_personalize(a.get(), "q", "{}", 2));
      EXPECT_EQ(r->success, 0) << k.answer;
      EXPECT_STREQ(r->error_message, k.message) << k.answer;
      // This compares pointers, not text: it works because the first row stores this very c_str()
      // pointer. Copying the messages into the table would break it.
      const bool parsed = k.message != parse_msg.c_str();
      if (parsed) {
        EXPECT_STREQ(r->response_text, k.answer);
      } else {
        // The response text is filled after the answer has been parsed, so an answer that does not
        // parse leaves it null.
        EXPECT_EQ(r->response_text, nullptr);
      }
      if (k.filter != nullptr) {
        EXPECT_STREQ(r->generated_filter, k.filter);
      } else {
        EXPECT_EQ(r->generated_filter, nullptr);
      }
    }
  }
}

// ---- Query ----

TEST(AgentQuery, ModelKIsUsedOnlyWithinTheCallersK) {
  Db db = line_db(10);
  // The model may lower the caller's k but not raise it. With a caller's k of 4, 3 gives 3 hits
  // and 9 gives 4. Zero, negative, string and null values fall back to the caller's k, 2.7 is cut
  // to 2, and 1e300 must be handled as too large without an overflowing conversion.
  struct Case {
    const char* k_member;
    size_t caller_k;
    size_t hits;
  } cases[] = {
      {"0", 4, 4},  {"9", 4, 4},     {"3", 4, 3},   {"1", 4, 1},    {"4", 4, 4},
      {"-2", 4, 4}, {"\"2\"", 4, 4}, {"2.7", 4, 2}, {"null", 6, 6}, {"1e300", 3, 3},
  };
  for (const Case& k : cases) {
    auto chat = std::make_shared<ScriptedChat>();
    chat->say(std::string("{\"search_vector\": [0, 0], \"distance\": \"euclidean\", \"k\": ") +
              k.k_member + "}");
    Agent a = make(db.get(), QZ_AGENT_QUERY, chat);
    Result r(agent_query(a.get(), "nearest", k.caller_k));
    ASSERT_EQ(r->success, 1) << k.k_member << " " << (r->error_message ? r->error_message : "");
    EXPECT_EQ(r->result_count, k.hits) << k.k_member;
    // The query is the origin and row i lies at i + 1, so the expected hits are simply the first
    // rows in order.
    std::vector<size_t> want;
    for (size_t i = 0; i < k.hits; ++i) want.push_back(i);
    EXPECT_EQ(indices(r.get()), want) << k.k_member;
    // The prompt states the caller's k, whatever the model then asks for.
    EXPECT_EQ(messages(*chat, 0).second,
              "Query: \"nearest\"\nReturn at most " + std::to_string(k.caller_k) + " results.");
  }
}

TEST(AgentQuery, HitArraysAreSizedByTheDatabase) {
  Db db = line_db(3);
  auto chat = std::make_shared<ScriptedChat>();
  chat->say("{\"search_vector\": [0, 0], \"distance\": \"euclidean\"}");
  Agent a = make(db.get(), QZ_AGENT_QUERY, chat);
  // Buffers for SIZE_MAX hits could not be allocated, so success shows that k is cut to the number
  // of rows before the arrays are made.
  Result r(agent_query(a.get(), "all", SIZE_MAX));
  ASSERT_EQ(r->success, 1) << r->error_message;
  EXPECT_EQ(indices(r.get()), (std::vector<size_t>{0, 1, 2}));

  Db empty = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  // The second agent shares the same scripted chat. With no rows the bound is 0, and that must
  // count as a success with no hits, unlike a caller's k of 0 further down.
  Agent e = make(empty.get(), QZ_AGENT_QUERY, chat);
  Result r2(agent_query(e.get(), "all", SIZE_MAX));
  EXPECT_EQ(r2->success, 1);
  EXPECT_EQ(r2->result_count, 0u);

  // A caller's k of 0 is still the database's to refuse.
  Result r3(agent_query(a.get(), "none", 0));
  EXPECT_EQ(r3->success, 0);
  EXPECT_STREQ(r3->error_message, "database search failed");
}

TEST(AgentQuery, DistanceNamesPickTheSearchDistance) {
  // Rows chosen so that the nearest row differs by distance.
  Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  // From (2, 2), Euclidean distance puts rows 1 and 2 first, both at the square root of 5, and row
  // 0 at about 11.3. Cosine puts row 0 first because it points the same way, and the dot products
  // are 40, 2, 6 and -16 in row order.
  const float rows[][2] = {{10, 10}, {1, 0}, {0, 3}, {-4, -4}};
  for (const auto& v : rows) ASSERT_EQ(db_add_vector(db.get(), v, 2), 0);
  float q[2] = {2, 2};
  // Names match exactly, case included: "Euclidean" with a capital, an unknown name, a number and
  // null fall back to cosine.
  struct Case {
    const char* member;  // the "distance" member, verbatim
    QZ_DistanceType type;
  } cases[] = {
      {"\"euclidean\"", QZ_DISTANCE_EUCLIDEAN},
      {"\"cosine\"", QZ_DISTANCE_COSINE},
      {"\"dot_product\"", QZ_DISTANCE_DOT_PRODUCT},
      {"\"manhattan\"", QZ_DISTANCE_MANHATTAN},
      {"\"hamming\"", QZ_DISTANCE_COSINE},
      {"\"Euclidean\"", QZ_DISTANCE_COSINE},
      {"7", QZ_DISTANCE_COSINE},
      {"null", QZ_DISTANCE_COSINE},
  };
  for (const Case& k : cases) {
    auto chat = std::make_shared<ScriptedChat>();
    chat->say(std::string("{\"search_vector\": [2, 2], \"distance\": ") + k.member + "}");
    Agent a = make(db.get(), QZ_AGENT_QUERY, chat);
    Result r(agent_query(a.get(), "q", 4));
    ASSERT_EQ(r->success, 1) << k.member;
    // The expected order and distances come from searching the database directly with the distance
    // named in the row. Both paths run the same search, so ids are compared as they are, ties
    // included, and distances without a tolerance.
    qz_test::Hits want(4);
    ASSERT_EQ(db_search(db.get(), q, 4, want.data(), k.type), 4);
    ASSERT_EQ(r->result_count, 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r->result_indices[i], want[i].id) << k.member << " " << i;
      EXPECT_EQ(r->result_distances[i], want[i].distance) << k.member << " " << i;
    }
  }
}

TEST(AgentQuery, FilterAndVectorElements) {
  Db db = line_db(8);
  auto chat = std::make_shared<ScriptedChat>();
  // A non-number element reads as 0.
  chat->say(
      "{\"search_vector\": [\"x\", 0], \"distance\": \"euclidean\", \"k\": 3,"
      " \"filter\": \"color == 'blue' AND n > 2\", \"search_text\": \"blue rows\"}");
  // No embedding service is set here, so the answer's search_text does not stop its search_vector
  // from being used.
  Agent a = make(db.get(), QZ_AGENT_QUERY, chat);
  Result r(agent_query(a.get(), "blue ones past two", 5));
  ASSERT_EQ(r->success, 1) << r->error_message;
  EXPECT_STREQ(r->generated_filter, "color == 'blue' AND n > 2");
  // Blue rows are the odd ones, and n > 2 leaves 3, 5 and 7 at distances 4, 6 and 8. Those
  // distances also prove the first vector element was read as 0.
  EXPECT_EQ(indices(r.get()), (std::vector<size_t>{3, 5, 7}));
  EXPECT_EQ(distances(r.get()), (std::vector<float>{4, 6, 8}));
}

TEST(AgentQuery, SearchTextIsEmbeddedWhenAServiceIsLent) {
  Db db = line_db(4);
  QZ_EmbeddingConfig ec = embedding_config_default();
  ec.provider = QZ_EMBEDDING_PROVIDER_HUGGINGFACE;
  // The fake runtime gives vectors of 2 elements to match the database. The test keeps its own
  // reference so that it can switch failure on later.
  auto runtime = std::make_shared<qz_test::FakeRuntime>(2);
  QZ_EmbeddingService* svc = qz::embedding::create_with_backends(&ec, nullptr, runtime);
  ASSERT_NE(svc, nullptr);
  auto chat = std::make_shared<ScriptedChat>();
  chat->say(
      "{\"search_text\": \"warm\", \"search_vector\": [100, 100], \"distance\": \"euclidean\"}");
  // The second reply has no search_vector, so the later query depends on the embedding alone.
  chat->say("{\"search_text\": \"cold\"}");
  Agent a = make(db.get(), QZ_AGENT_QUERY, chat);
  qz::agent::set_embedding_service(a.get(), svc);
  Result r(agent_query(a.get(), "q", 1));
  ASSERT_EQ(r->success, 1) << r->error_message;
  // The expected hit is found with the vector derived from "warm". The answer's own vector [100,
  // 100] would give another distance, so a match shows that the text takes precedence over it.
  const std::vector<float> e = qz_test::derived_vector("warm", 2);
  qz_test::Hits want(1);
  ASSERT_EQ(db_search(db.get(), e.data(), 1, want.data(), QZ_DISTANCE_EUCLIDEAN), 1);
  EXPECT_EQ(r->result_indices[0], want[0].id);
  EXPECT_EQ(r->result_distances[0], want[0].distance);

  // From here on the runtime fails, and the agent must report the embedding error rather than the
  // general message about a missing query vector.
  runtime->fail = true;
  Result r2(agent_query(a.get(), "q", 1));
  EXPECT_STREQ(r2->error_message, "embedding generation failed for search text");
  // The service is lent, not owned, and the agent outlives it in this scope, so it is detached
  // before the service is destroyed.
  qz::agent::set_embedding_service(a.get(), nullptr);
  embedding_service_destroy(svc);
}

// ---- Transform ----

struct FileDb {
  // The directory is declared before the database, so it is destroyed after the database has been
  // closed; path is also built from it and needs it first.
  qz_test::TempDir dir{"agent"};
  std::string path = dir.file("rows.qzdb");
  Db db;
  std::string wal;
  explicit FileDb(size_t n) {
    db.reset(db_open(path.c_str(), 2, QZ_INDEX_TYPE_FLAT));
    add_line_rows(db.get(), n);
    // The path is allocated for the caller with C allocation, so it is copied into a string and
    // then released with std::free.
    char* w = db_build_wal_path(path.c_str());
    wal = w;
    std::free(w);
  }
  // Returns the log without its insert records, in the order written, so a test sees the deletes
  // and updates made after the setup rows. It reads the file again on each call, while the
  // database is still open.
  std::vector<qz_test::LogRecord> changes() const {
    auto all = qz_test::read_log(wal, 2, QZ_INDEX_TYPE_FLAT);
    std::vector<qz_test::LogRecord> out;
    for (auto& r : all)
      if (r.type != 'I') out.push_back(r);
    return out;
  }
};

// Runs one transform on a fresh agent. The agent is destroyed on return, so the result must not
// depend on it. A caller that wants to look at the request passes its own chat; otherwise one is
// made here.
Result transform_with(QZ_Database* db, const std::string& answer,
                      std::shared_ptr<ScriptedChat> chat = nullptr) {
  if (!chat) chat = std::make_shared<ScriptedChat>();
  chat->say(answer);
  Agent a = make(db, QZ_AGENT_TRANSFORM, chat);
  return Result(agent_transform(a.get(), "do it"));
}

TEST(AgentTransform, DeletesMatchesFromTheHighestRowDown) {
  FileDb f(7);
  ASSERT_TRUE(f.db);
  // Red rows are 0, 2, 4 and 6. With row 4 gone beforehand the transform must count 3, not 4.
  ASSERT_EQ(db_delete_vector_by_index(f.db.get(), 4), 0);  // already gone: not counted again
  auto chat = std::make_shared<ScriptedChat>();
  Result r =
      transform_with(f.db.get(), "{\"operation\": \"delete\", \"filter\": \"color == red\"}", chat);
  ASSERT_EQ(r->success, 1) << r->error_message;
  EXPECT_EQ(r->result_count, 3u);
  EXPECT_STREQ(r->generated_filter, "color == red");
  EXPECT_EQ(messages(*chat, 0).second, "Instruction: \"do it\"");
  std::vector<size_t> order;
  for (const auto& rec : f.changes()) {
    EXPECT_EQ(rec.type, 'D');
    order.push_back(rec.index);
  }
  // The first entry is the test's own delete of row 4; then come the transform's deletes 6, 2 and
  // 0, from the highest row to the lowest. The log is what makes this order visible, as the final
  // row counts would be the same either way.
  EXPECT_EQ(order, (std::vector<size_t>{4, 6, 2, 0}));
  EXPECT_EQ(db_count_by_filter(f.db.get(), "color == red"), 0);
  EXPECT_EQ(db_count_by_filter(f.db.get(), "color == blue"), 3);
}

TEST(AgentTransform, UpdatesWriteValuesAsJsonText) {
  FileDb f(5);
  Result r = transform_with(
      f.db.get(),
      "{\"operation\": \"update\", \"filter\": \"n >= 2\", \"update_metadata\": {\"status\": "
      "\"done\", \"score\": 5, \"ratio\": 0.25, \"flag\": true, \"none\": null, \"tags\": [1, "
      "\"a\"], \"obj\": {\"k\": \"v\"}}}");
  ASSERT_EQ(r->success, 1) << r->error_message;
  EXPECT_EQ(r->result_count, 3u);
  // Strings are stored without their quotes, while other values become compact JSON text, so the
  // "a" inside the array keeps its quotes. The pairs are compared in the order of the answer.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"status", "done"}, {"score", "5"},        {"ratio", "0.25"},       {"flag", "true"},
      {"none", "null"},   {"tags", "[1,\"a\"]"}, {"obj", "{\"k\":\"v\"}"}};
  std::vector<size_t> rows;
  for (const auto& rec : f.changes()) {
    ASSERT_EQ(rec.type, 'U');
    rows.push_back(rec.index);
    EXPECT_EQ(rec.pairs, want);
  }
  // Updates go from the lowest row up, and n >= 2 matches rows 2, 3 and 4 of the five.
  EXPECT_EQ(rows, (std::vector<size_t>{2, 3, 4}));
  EXPECT_EQ(db_count_by_filter(f.db.get(), "score == 5 AND status == done"), 3);
  // Rows 0, 2 and 4 began as red. The update dropped the old pairs of rows 2 and 4, which leaves
  // row 0.
  EXPECT_EQ(db_count_by_filter(f.db.get(), "color == red"), 1) << "pairs are replaced";
}

TEST(AgentTransform, UpdateWithoutPairsAndOtherAnswers) {
  Db db = line_db(6);
  // An empty update_metadata object gives a count of 0, but a missing or non-object one gives the
  // 3 matching rows. The last row shows the order of checks: a bad filter is reported before an
  // unknown operation. A filter that is not a string counts as missing, so generated_filter stays
  // null.
  struct Case {
    const char* answer;
    int success;
    size_t count;
    const char* message;
    const char* filter;
  } cases[] = {
      {"{\"operation\": \"update\", \"filter\": \"color == blue\", \"update_metadata\": {}}", 1, 0,
       nullptr, "color == blue"},
      {"{\"operation\": \"update\", \"filter\": \"color == blue\"}", 1, 3, nullptr,
       "color == blue"},
      {"{\"operation\": \"update\", \"filter\": \"color == blue\", \"update_metadata\": 4}", 1, 3,
       nullptr, "color == blue"},
      {"{\"operation\": \"delete\", \"filter\": \"color == green\"}", 1, 0, nullptr,
       "color == green"},
      {"{\"filter\": \"n > 1\"}", 0, 0, "LLM response missing 'operation' or 'filter' field",
       "n > 1"},
      {"{\"operation\": \"delete\", \"filter\": 3}", 0, 0,
       "LLM response missing 'operation' or 'filter' field", nullptr},
      {"{\"operation\": \"delete\", \"filter\": \"n >\"}", 0, 0,
       "failed to parse filter expression: n >", "n >"},
      {"{\"operation\": \"merge\", \"filter\": \"n > 1\"}", 0, 0, "unsupported operation: merge",
       "n > 1"},
      {"{\"operation\": \"merge\", \"filter\": \"n >\"}", 0, 0,
       "failed to parse filter expression: n >", "n >"},
  };
  // The cases share one database, so a change made by one of them would show in the later counts
  // and in the checks after the loop.
  for (const Case& k : cases) {
    Result r = transform_with(db.get(), k.answer);
    EXPECT_EQ(r->success, k.success) << k.answer;
    EXPECT_EQ(r->result_count, k.count) << k.answer;
    // Even a refused answer is kept as the response text, since each of these parses as JSON.
    EXPECT_STREQ(r->response_text, k.answer);
    if (k.message) {
      EXPECT_STREQ(r->error_message, k.message) << k.answer;
    } else {
      EXPECT_EQ(r->error_message, nullptr) << k.answer;
    }
    if (k.filter) {
      EXPECT_STREQ(r->generated_filter, k.filter);
    } else {
      EXPECT_EQ(r->generated_filter, nullptr);
    }
  }
  EXPECT_EQ(db_count_by_filter(db.get(), "color == blue"), 3) << "nothing was changed";
  EXPECT_EQ(db_count_by_filter(db.get(), "color == red"), 3);

  // The message is cut to its 4096-byte buffer.
  const std::string op(5000, 'x');
  Result r = transform_with(db.get(), "{\"operation\": \"" + op + "\", \"filter\": \"n > 1\"}");
  ASSERT_NE(r->error_message, nullptr);
  // 4095 characters plus the terminator fill the buffer, so the 5000-character operation name is
  // cut but the text stays terminated.
  EXPECT_EQ(std::strlen(r->error_message), 4095u);
  EXPECT_EQ(std::string(r->error_message).rfind("unsupported operation: xxx", 0), 0u);
}

TEST(AgentTransform, DatabaseWithoutRowStoreChangesNothing) {
  // No row is added. The transform must come back as a success with a count of 0 on this index
  // type, not as an error.
  Db db = qz_test::open_db(2, QZ_INDEX_TYPE_IVFFLAT);
  ASSERT_TRUE(db);
  Result r = transform_with(db.get(), "{\"operation\": \"delete\", \"filter\": \"n > 1\"}");
  EXPECT_EQ(r->success, 1);
  EXPECT_EQ(r->result_count, 0u);
}

// ---- Personalize ----

TEST(AgentPersonalize, BoostsRerankTheWidenedCandidates) {
  // Distances 1..8 from the origin; "genre" jazz on rows 3 and 5, rock elsewhere.
  Db db = qz_test::open_db(2, QZ_INDEX_TYPE_FLAT);
  for (size_t i = 0; i < 8; ++i) {
    const float v[2] = {static_cast<float>(i + 1), 0.0f};
    const char* keys[] = {"genre", "lang"};
    // Row 1 is the one French row, which gives the last case a pair that demotes a single near
    // hit.
    const char* vals[] = {i == 3 || i == 5 ? "jazz" : "rock", i == 1 ? "fr" : "en"};
    ASSERT_EQ(db_add_vector_with_rich_metadata(db.get(), v, 2, keys, vals, 2), 0);
  }
  // A score is the distance divided by the boosts of the pairs a row holds, and lower is better.
  // In the last case row 1 goes from 2 to 2 / 0.25 = 8 and drops out, row 3 from 4 to 4 / (2 * 2)
  // = 1, and row 5 from 6 to 1.5. Row 3 ties row 0 and comes after it, as in the search.
  struct Case {
    const char* adjustments;
    size_t k;
    std::vector<size_t> ids;
    std::vector<float> scores;
  } cases[] = {
      // No adjustments: the nearest k.
      {"[]", 2, {0, 1}, {1, 2}},
      // Boost 2 halves the jazz scores: row 3 (4 -> 2) ties row 1 and keeps search order after it.
      {"[{\"field\": \"genre\", \"value\": \"jazz\", \"boost\": 2}]", 3, {0, 1, 3}, {1, 2, 2}},
      // Boost 8: row 5 (6 -> 0.75) is outside 4k = 4 candidates for k = 1; row 3 (4 -> 0.5) wins.
      {"[{\"field\": \"genre\", \"value\": \"jazz\", \"boost\": 8}]", 1, {3}, {0.5f}},
      {"[{\"field\": \"genre\", \"value\": \"jazz\", \"boost\": 8}]", 2, {3, 5}, {0.5f, 0.75f}},
      // 0, negative, absent (1.0) and non-number boosts change nothing; neither do elements
      // without a string value or field, or a pair no hit holds.
      {"[{\"field\": \"genre\", \"value\": \"jazz\", \"boost\": 0},"
       " {\"field\": \"genre\", \"value\": \"jazz\", \"boost\": -3},"
       " {\"field\": \"genre\", \"value\": \"jazz\"},"
       " {\"field\": \"genre\", \"value\": \"jazz\", \"boost\": \"9\"},"
       " {\"field\": \"genre\", \"value\": 1, \"boost\": 9},"
       " {\"value\": \"jazz\", \"boost\": 9}, 5, [1],"
       " {\"field\": \"genre\", \"value\": \"pop\", \"boost\": 9}]",
       3,
       {0, 1, 2},
       {1, 2, 3}},
      // Boosts multiply through, and a boost below 1 demotes.
      {"[{\"field\": \"lang\", \"value\": \"fr\", \"boost\": 0.25},"
       " {\"field\": \"genre\", \"value\": \"jazz\", \"boost\": 2},"
       " {\"field\": \"genre\", \"value\": \"jazz\", \"boost\": 2}]",
       3,
       {0, 3, 5},
       {1, 1, 1.5f}},
  };
  for (const Case& k : cases) {
    auto chat = std::make_shared<ScriptedChat>();
    chat->say(std::string("{\"search_vector\": [0, 0], \"distance\": \"euclidean\", "
                          "\"adjustments\": ") +
              k.adjustments + "}");
    Agent a = make(db.get(), QZ_AGENT_PERSONALIZE, chat);
    Result r(agent_personalize(a.get(), "music", "{\"likes\": \"jazz\"}", k.k));
    ASSERT_EQ(r->success, 1) << k.adjustments << (r->error_message ? r->error_message : "");
    EXPECT_EQ(indices(r.get()), k.ids) << k.adjustments;
    // Exact comparison of floats works because the scores chosen here, such as 0.5, 0.75 and 1.5,
    // have exact binary values. A boost of 3 on a distance of 4 would not.
    EXPECT_EQ(distances(r.get()), k.scores) << k.adjustments;
    // The profile is put into the prompt exactly as the caller gave it, and k is the caller's, not
    // the widened candidate count.
    EXPECT_EQ(messages(*chat, 0).second,
              "Query: \"music\"\nUser profile:\n{\"likes\": \"jazz\"}\nReturn at most " +
                  std::to_string(k.k) + " results.");
  }
}

TEST(AgentPersonalize, FilterAndHugeK) {
  Db db = line_db(6);
  auto chat = std::make_shared<ScriptedChat>();
  chat->say(
      "{\"search_vector\": [0, 0], \"distance\": \"manhattan\", \"filter\": \"color == blue\""
      ", \"adjustments\": [{\"field\": \"n\", \"value\": \"5\", \"boost\": 3}]}");
  Agent a = make(db.get(), QZ_AGENT_PERSONALIZE, chat);
  // 4k overflows: the search asks for k, bounded by the rows there are.
  Result r(agent_personalize(a.get(), "q", "{}", SIZE_MAX / 2));
  ASSERT_EQ(r->success, 1) << r->error_message;
  EXPECT_STREQ(r->generated_filter, "color == blue");
  // Blue rows 1, 3 and 5 lie at 2, 4 and 6. The boost of 3 on n = "5" brings row 5 from 6 to 2,
  // level with row 1, and the tie keeps row 1 first as in the search.
  EXPECT_EQ(indices(r.get()), (std::vector<size_t>{1, 5, 3}));
  EXPECT_EQ(distances(r.get()), (std::vector<float>{2, 2, 4}));
}

}  // namespace

}  // namespace agent_test
