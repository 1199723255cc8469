// LLM client: no public client, the fixed check order and texts, the error table, the record
// frees; and, through the internal transport seam, each provider's request and answer formats
// and the mapping of transport and service failures to codes.
#include "agent/llm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/llm.hpp"
#include "agent/model_fakes.hpp"
#include "features/json.h"

namespace llm_test {

namespace {

// Checks the C language model interface from both ends: what the caller gets back (code, last
// error text, response record) and what would go out on the wire. Since llm_create gives no
// client, clients come from the internal create_with_transport, mostly with a fake HTTP object. A
// typical test sets the fake's answer or failure, calls llm_generate_response, then examines the
// record and the requests the fake kept. A successful call fills the record with a string the
// caller must release with llm_response_free.
struct LlmDel {
  void operator()(QZ_LLM* l) const { llm_destroy(l); }
};
using Llm = std::unique_ptr<QZ_LLM, LlmDel>;

// Builds a configuration that is complete for the given provider, so a test can spoil one field
// and know what caused the failure. The strings are literals and outlive every client.
QZ_LLMConfig config_for(QZ_LLMProvider p) {
  QZ_LLMConfig c{};
  c.provider = p;
  c.api_key = "sk-test-secret";
  c.model = "m-1";
  // Only the custom provider gets an address; the others pass null and so have to fall back on
  // their built-in ones.
  c.base_url = p == QZ_LLM_PROVIDER_CUSTOM ? "http://localhost:9/v1/chat" : nullptr;
  c.temperature = 0.25;
  c.max_tokens = 64;
  c.timeout_seconds = 5;
  return c;
}

// Wraps literals in a record whose fields are not const. Such a message must not be passed to
// llm_message_free, which would try to free the literals.
QZ_LLMMessage msg(const char* role, const char* content) {
  return QZ_LLMMessage{const_cast<char*>(role), const_cast<char*>(content)};
}

TEST(LlmClient, CreateNeverGivesAClient) {
  EXPECT_EQ(llm_create(nullptr), nullptr);
  for (auto p : {QZ_LLM_PROVIDER_OPENAI, QZ_LLM_PROVIDER_ANTHROPIC, QZ_LLM_PROVIDER_GOOGLE,
                 QZ_LLM_PROVIDER_CUSTOM}) {
    // Each configuration is complete, so the null result cannot be blamed on a missing field.
    QZ_LLMConfig c = config_for(p);
    EXPECT_EQ(llm_create(&c), nullptr) << p;
  }
}

TEST(LlmClient, GenerateChecksRunInOrderWithFixedTexts) {
  // A client without a transport, as a host-side create would give when no HTTP client exists.
  QZ_LLMConfig c = config_for(QZ_LLM_PROVIDER_OPENAI);
  // Creation succeeds without a transport; the lack of one shows only when a request is about to
  // be sent, as code -6.
  Llm llm(qz::llm::create_with_transport(&c, nullptr));
  ASSERT_NE(llm, nullptr);
  // Before the first call there is no error text, and the getter says so with null, not an empty
  // string.
  EXPECT_EQ(llm_get_last_error(llm.get()), nullptr);

  QZ_LLMMessage one[] = {msg("user", "hi")};
  QZ_LLMResponse untouched{};
  // The cases share one client and each expects its own text, so every failure must replace the
  // error left by the one before.
  struct Case {
    const char* name;
    QZ_LLM* llm;
    const QZ_LLMMessage* messages;
    size_t count;
    bool with_response;
    int code;
    const char* error;  // null: no error may be read
  } cases[] = {
      {"null client", nullptr, one, 1, true, -1, nullptr},
      {"null messages beats null response", llm.get(), nullptr, 1, false, -1,
       "Messages array is NULL"},
      {"null response", llm.get(), one, 1, false, -1, "Response pointer is NULL"},
      {"zero messages", llm.get(), one, 0, true, -2, "Message count is zero"},
      {"no transport", llm.get(), one, 1, true, -6, "CURL support not compiled in"},
  };
  for (const Case& k : cases) {
    QZ_LLMResponse r{};
    // The address is just a marker and not heap memory, so this record must not be passed to
    // llm_response_free.
    r.content = reinterpret_cast<char*>(&untouched);  // a marker a cleared record drops
    r.finish_reason = 7;
    r.token_count = 9;
    EXPECT_EQ(llm_generate_response(k.llm, k.messages, k.count, "json_object",
                                    k.with_response ? &r : nullptr),
              k.code)
        << k.name;
    // With no client there is nowhere to keep a message, so the error stays null although the call
    // returned -1.
    if (k.llm == nullptr) {
      EXPECT_EQ(llm_get_last_error(nullptr), nullptr);
    } else {
      ASSERT_NE(llm_get_last_error(k.llm), nullptr) << k.name;
      EXPECT_STREQ(llm_get_last_error(k.llm), k.error) << k.name;
    }
    // Only the call that passed all argument checks clears the record. Earlier refusals leave the
    // caller's values alone, so stale content can still be there after -1 or -2.
    if (k.code == -6) {
      EXPECT_EQ(r.content, nullptr);
      EXPECT_EQ(r.finish_reason, 0);
      EXPECT_EQ(r.token_count, 0);
    } else {
      EXPECT_EQ(r.content, reinterpret_cast<char*>(&untouched)) << k.name;
      EXPECT_EQ(r.finish_reason, 7) << k.name;
    }
  }
}

TEST(LlmClient, ErrorStringTable) {
  // The position is the negated code: entry 8, "Request timeout", belongs to -8. Inserting a text
  // in the middle would shift every later code.
  const char* texts[] = {"Success",
                         "Null pointer error",
                         "Invalid configuration",
                         "Invalid API key",
                         "Invalid URL",
                         "Memory allocation failed",
                         "CURL initialization failed",
                         "Network error",
                         "Request timeout",
                         "Response too large",
                         "Failed to parse response",
                         "Invalid response",
                         "Custom provider requires base_url"};
  for (int code = 0; code >= -12; --code) EXPECT_STREQ(llm_error_string(code), texts[-code]);
  // Takes the values just outside the table, 1 and -13, and the extremes. INT32_MIN matters
  // because its negation does not fit in an int, so a range check has to come before any negation.
  for (int code : {1, -13, 100, -1000, INT32_MIN, INT32_MAX})
    EXPECT_STREQ(llm_error_string(code), "Unknown error") << code;
}

TEST(LlmClient, RecordFrees) {
  // Starts without content to show that freeing also resets the counters when there is no string
  // to release.
  QZ_LLMResponse r{nullptr, 3, 4};
  llm_response_free(&r);  // no content: only the counters change
  EXPECT_EQ(r.finish_reason, 0);
  EXPECT_EQ(r.token_count, 0);
  // The content must come from the malloc family, because the free call releases it; strdup
  // provides that.
  r.content = strdup("answer");
  llm_response_free(&r);
  // The pointer is cleared after the release, so a second free of the same record would find
  // nothing to do.
  EXPECT_EQ(r.content, nullptr);
  llm_response_free(nullptr);

  QZ_LLMMessage m{strdup("user"), strdup("text")};
  llm_message_free(&m);
  EXPECT_EQ(m.role, nullptr);
  EXPECT_EQ(m.content, nullptr);
  llm_message_free(nullptr);

  // llm_messages_free releases the array as well as its strings, so the array has to be a malloc
  // block and not a local.
  auto* arr = static_cast<QZ_LLMMessage*>(std::malloc(2 * sizeof(QZ_LLMMessage)));
  arr[0] = {strdup("system"), strdup("a")};
  // A message with one null string must be freed like any other.
  arr[1] = {strdup("user"), nullptr};
  llm_messages_free(arr, 2);  // leak-free under the sanitizer
  // A null array is accepted whatever the count says.
  llm_messages_free(nullptr, 3);
  llm_destroy(nullptr);
}

// Each case damages one field of a good configuration and expects a code of its own; the last
// shows which omission is allowed.
TEST(LlmClient, InternalCreateRefusesIncompleteConfigurations) {
  struct Case {
    const char* name;
    QZ_LLMConfig config;
    int code;
  };
  QZ_LLMConfig custom_no_url = config_for(QZ_LLM_PROVIDER_CUSTOM);
  // An empty address counts as missing, just like a null one.
  custom_no_url.base_url = "";
  QZ_LLMConfig no_key = config_for(QZ_LLM_PROVIDER_ANTHROPIC);
  no_key.api_key = nullptr;
  QZ_LLMConfig custom_no_key = config_for(QZ_LLM_PROVIDER_CUSTOM);
  custom_no_key.api_key = nullptr;
  QZ_LLMConfig bad_provider = config_for(QZ_LLM_PROVIDER_OPENAI);
  const int raw = 4;
  // Copies the raw number 4 into the enum field, which avoids casting a value outside the
  // enumerators. It relies on the enum being as wide as an int.
  std::memcpy(&bad_provider.provider, &raw, sizeof raw);
  Case cases[] = {{"custom without base_url", custom_no_url, -12},
                  {"hosted without key", no_key, -3},
                  {"provider out of range", bad_provider, -2},
                  {"custom without key is fine", custom_no_key, 0}};
  for (Case& k : cases) {
    // No case expects 99, so a match proves that the code was written, on success too.
    int code = 99;
    Llm llm(qz::llm::create_with_transport(&k.config, nullptr, &code));
    EXPECT_EQ(code, k.code) << k.name;
    // A client exists exactly when the code is 0, so a caller may test either one.
    EXPECT_EQ(llm != nullptr, k.code == 0) << k.name;
  }
  int code = 0;
  EXPECT_EQ(qz::llm::create_with_transport(nullptr, nullptr, &code), nullptr);
  EXPECT_EQ(code, -1);
}

struct JsonDel {
  void operator()(QZ_JsonValue* v) const { json_free(v); }
};
using Json = std::unique_ptr<QZ_JsonValue, JsonDel>;

// Returns the value of the first header with exactly this name, upper and lower case included. The
// marker for a missing header makes a failed comparison readable.
std::string header(const qz::model::HttpRequest& r, const std::string& name) {
  for (const auto& h : r.headers)
    if (h.first == name) return h.second;
  return "<none>";
}

TEST(LlmClient, EachProviderBuildsItsRequestAndReadsItsAnswer) {
  struct Case {
    QZ_LLMProvider provider;
    const char* url;
    const char* key_header;
    const char* key_value;
    const char* answer;
    // The providers' words are mapped to shared numbers: "stop" and "end_turn" give 0, "length"
    // gives 1 and "SAFETY" gives 2.
    int finish;
    // A total is taken as given (42 and 3), separate input and output counts are added (5 + 7 =
    // 12), and an answer without usage gives 0.
    int tokens;
  } cases[] = {
      {QZ_LLM_PROVIDER_OPENAI, "https://api.openai.com/v1/chat/completions", "Authorization",
       "Bearer sk-test-secret",
       R"({"choices":[{"message":{"role":"assistant","content":"{\"a\":1}"},"finish_reason":"stop"}],"usage":{"total_tokens":42}})",
       0, 42},
      {QZ_LLM_PROVIDER_CUSTOM, "http://localhost:9/v1/chat", "Authorization",
       "Bearer sk-test-secret",
       R"({"choices":[{"message":{"content":"{\"a\":1}"},"finish_reason":"length"}]})", 1, 0},
      {QZ_LLM_PROVIDER_ANTHROPIC, "https://api.anthropic.com/v1/messages", "x-api-key",
       "sk-test-secret",
       R"({"content":[{"type":"text","text":"{\"a\":1}"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":7}})",
       0, 12},
      {QZ_LLM_PROVIDER_GOOGLE,
       "https://generativelanguage.googleapis.com/v1beta/models/m-1:generateContent",
       "x-goog-api-key", "sk-test-secret",
       R"({"candidates":[{"content":{"parts":[{"text":"{\"a\":1}"}]},"finishReason":"SAFETY"}],"usageMetadata":{"totalTokenCount":3}})",
       2, 3},
  };
  for (const Case& k : cases) {
    auto http = std::make_shared<qz_test::FakeHttp>();
    http->answer_with(200, k.answer);
    QZ_LLMConfig c = config_for(k.provider);
    // The prompt from the configuration must reach the service in addition to the caller's own
    // system message.
    c.custom_prompt = "Be brief.";
    Llm llm(qz::llm::create_with_transport(&c, http));
    ASSERT_NE(llm, nullptr);
    QZ_LLMMessage ms[] = {msg("system", "You extract facts."), msg("user", "Alice likes tea")};
    QZ_LLMResponse r{};
    ASSERT_EQ(llm_generate_response(llm.get(), ms, 2, "json_object", &r), 0) << k.provider;
    // The answer text is itself JSON inside a JSON string, so this also checks that the escaped
    // quotes are decoded.
    EXPECT_STREQ(r.content, "{\"a\":1}");
    EXPECT_EQ(r.finish_reason, k.finish) << k.provider;
    EXPECT_EQ(r.token_count, k.tokens) << k.provider;
    llm_response_free(&r);

    // One call makes one request, which also makes requests()[0] below the right one to inspect.
    ASSERT_EQ(http->request_count(), 1u);
    const auto req = http->requests()[0];
    EXPECT_EQ(req.url, k.url);
    EXPECT_EQ(header(req, k.key_header), k.key_value);
    // The key belongs in the header alone.
    EXPECT_EQ(req.body.find("sk-test-secret"), std::string::npos) << "key leaked into the body";
    EXPECT_EQ(req.timeout_seconds, 5);
    Json body(json_parse(req.body.c_str(), nullptr));
    ASSERT_NE(body, nullptr) << req.body;
    const std::string text = req.body;
    EXPECT_NE(text.find("Be brief."), std::string::npos);
    EXPECT_NE(text.find("You extract facts."), std::string::npos);
    EXPECT_NE(text.find("Alice likes tea"), std::string::npos);
    // The custom provider uses the same body format as OpenAI; only its address differs.
    if (k.provider == QZ_LLM_PROVIDER_OPENAI || k.provider == QZ_LLM_PROVIDER_CUSTOM) {
      EXPECT_STREQ(json_get_string_path(body.get(), "response_format.type"), "json_object");
      EXPECT_STREQ(json_get_string_path(body.get(), "model"), "m-1");
      // The caller's prompt goes first, then the messages in order.
      const QZ_JsonValue* m = json_object_get(body.get(), "messages");
      // Three entries: the configured prompt, the system message and the user message.
      ASSERT_EQ(json_array_length(m), 3u);
      EXPECT_STREQ(json_get_string_path(json_array_get(m, 0), "content"), "Be brief.");
      EXPECT_STREQ(json_get_string_path(json_array_get(m, 2), "role"), "user");
    } else if (k.provider == QZ_LLM_PROVIDER_ANTHROPIC) {
      // Here system text travels in a field of its own. The configured prompt and the system
      // message are joined by a blank line, which leaves only the user message in the array
      // checked next.
      EXPECT_STREQ(json_get_string_path(body.get(), "system"), "Be brief.\n\nYou extract facts.");
      EXPECT_EQ(json_array_length(json_object_get(body.get(), "messages")), 1u);
    } else {
      // The same "json_object" argument becomes a MIME type for this provider.
      EXPECT_STREQ(json_get_string_path(body.get(), "generationConfig.responseMimeType"),
                   "application/json");
    }
  }
}

TEST(LlmClient, ResponseFormatObjectTextIsSentAsGiven) {
  auto http = std::make_shared<qz_test::FakeHttp>();
  // The answer has neither a finish reason nor usage, and the call must still succeed.
  http->answer_with(200, R"({"choices":[{"message":{"content":"{}"}}]})");
  QZ_LLMConfig c = config_for(QZ_LLM_PROVIDER_OPENAI);
  Llm llm(qz::llm::create_with_transport(&c, http));
  QZ_LLMMessage ms[] = {msg("user", "x")};
  QZ_LLMResponse r{};
  // The format may be a bare name, as in the test above, or the text of a JSON object. An object
  // must be embedded as it is; wrapping it again would make response_format.type something other
  // than "json_object".
  ASSERT_EQ(llm_generate_response(llm.get(), ms, 1, "{\"type\":\"json_object\"}", &r), 0);
  llm_response_free(&r);
  Json body(json_parse(http->requests()[0].body.c_str(), nullptr));
  EXPECT_STREQ(json_get_string_path(body.get(), "response_format.type"), "json_object");

  // Text that opens an object but does not parse is refused with -2 before sending, so the request
  // count below stays at the one from the first call.
  EXPECT_EQ(llm_generate_response(llm.get(), ms, 1, "{not json", &r), -2);
  EXPECT_STREQ(llm_get_last_error(llm.get()), "Invalid response_format");
  EXPECT_EQ(http->request_count(), 1u);
}

TEST(LlmClient, FailuresMapToCodesAndLeaveNoContent) {
  using qz::model::HttpFailure;
  struct Case {
    const char* name;
    // With kNone the exchange works and the status and body decide the code; with any other value
    // they are ignored.
    HttpFailure down;
    long status;
    const char* body;
    // The status is judged before the body: "{}" is valid JSON, yet 401 gives -3 and 503 gives
    // -11. With status 200, a body that does not parse gives -10, while one that parses but has no
    // text in the expected place gives -11.
    int code;
  } cases[] = {
      {"network", HttpFailure::kNetwork, 0, "", -7},
      {"timeout", HttpFailure::kTimeout, 0, "", -8},
      {"too large", HttpFailure::kTooLarge, 0, "", -9},
      {"refused key", HttpFailure::kNone, 401, "{}", -3},
      {"server error", HttpFailure::kNone, 503, "{}", -11},
      {"not json", HttpFailure::kNone, 200, "<html>", -10},
      {"no answer text", HttpFailure::kNone, 200, R"({"choices":[]})", -11},
      {"content not a string", HttpFailure::kNone, 200,
       R"({"choices":[{"message":{"content":5}}]})", -11},
      // The answer's C string would end at the U+0000.
      {"content holding U+0000", HttpFailure::kNone, 200,
       R"({"choices":[{"message":{"content":"yes\u0000 and more"}}]})", -10},
  };
  for (const Case& k : cases) {
    auto http = std::make_shared<qz_test::FakeHttp>();
    if (k.down != HttpFailure::kNone)
      http->go_down(k.down);
    else
      http->answer_with(k.status, k.body);
    QZ_LLMConfig c = config_for(QZ_LLM_PROVIDER_OPENAI);
    Llm llm(qz::llm::create_with_transport(&c, http));
    QZ_LLMMessage ms[] = {msg("user", "x")};
    QZ_LLMResponse r{};
    EXPECT_EQ(llm_generate_response(llm.get(), ms, 1, nullptr, &r), k.code) << k.name;
    EXPECT_EQ(r.content, nullptr) << k.name;
    ASSERT_NE(llm_get_last_error(llm.get()), nullptr) << k.name;
    // Error texts may end up in logs, so no part of the key that starts with this prefix may
    // appear in them.
    EXPECT_EQ(std::string(llm_get_last_error(llm.get())).find("sk-test"), std::string::npos);
  }
}

TEST(LlmClient, IncompleteMessageIsRefusedBeforeSending) {
  auto http = std::make_shared<qz_test::FakeHttp>();
  QZ_LLMConfig c = config_for(QZ_LLM_PROVIDER_OPENAI);
  Llm llm(qz::llm::create_with_transport(&c, http));
  QZ_LLMMessage ms[] = {msg("user", "x"), msg("user", nullptr)};
  QZ_LLMResponse r{};
  EXPECT_EQ(llm_generate_response(llm.get(), ms, 2, nullptr, &r), -1);
  // Messages are numbered from 0, so "Message 1" is the second one.
  EXPECT_STREQ(llm_get_last_error(llm.get()), "Message 1 has a NULL role or content");
  // The valid first message is not sent on its own: the whole list is checked before the request.
  EXPECT_EQ(http->request_count(), 0u);
}

TEST(LlmClient, DamagedAnswersNeverCrashAndNeverHalfSucceed) {
  // Each whole answer is valid for its provider but has an oddity: a negative count, an image part
  // before the text with a huge count, counts whose sum overflows, or no counts at all.
  const char* answers[] = {
      R"({"choices":[{"message":{"content":"ok \u00e9"},"finish_reason":"stop"}],"usage":{"total_tokens":-5}})",
      R"({"content":[{"type":"image"},{"type":"text","text":"ok"}],"usage":{"input_tokens":1e300}})",
      R"({"content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":2147483647,"output_tokens":2147483647}})",
      R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"};
  const QZ_LLMProvider providers[] = {QZ_LLM_PROVIDER_OPENAI, QZ_LLM_PROVIDER_ANTHROPIC,
                                      QZ_LLM_PROVIDER_ANTHROPIC, QZ_LLM_PROVIDER_GOOGLE};
  // -5 and 1e300 do not fit and become 0. Twice 2147483647 is 4294967294, which is held at
  // INT32_MAX and does not wrap to a negative number.
  const int tokens[] = {0, 0, INT32_MAX, 0};  // out-of-range counts are dropped, sums saturate
  for (size_t a = 0; a < 4; ++a) {
    const std::string whole = answers[a];
    QZ_LLMConfig c = config_for(providers[a]);
    auto http = std::make_shared<qz_test::FakeHttp>();
    Llm llm(qz::llm::create_with_transport(&c, http));
    QZ_LLMMessage ms[] = {msg("user", "x")};
    // Every cut of the answer, and every byte replaced by a quote or a brace.
    std::vector<std::string> bodies;
    // Runs from the empty body to the complete one, both included.
    for (size_t n = 0; n <= whole.size(); ++n) bodies.push_back(whole.substr(0, n));
    // Adds four variants per byte, so an answer of 100 bytes gives 101 cuts and 400 replacements.
    for (size_t i = 0; i < whole.size(); ++i)
      for (char ch : {'"', '{', ']', '\\'}) {
        std::string b = whole;
        b[i] = ch;
        bodies.push_back(b);
      }
    // One client takes all the bodies in turn, so a failed answer must not spoil the next call.
    for (const std::string& b : bodies) {
      http->answer_with(200, b);
      QZ_LLMResponse r{};
      const int rc = llm_generate_response(llm.get(), ms, 1, nullptr, &r);
      // Some damage still leaves a readable answer, for instance a changed letter inside the text,
      // so both outcomes are allowed. What is not allowed is a mix: success needs content and
      // failure must have none.
      if (rc == 0) {
        ASSERT_NE(r.content, nullptr) << b;
        EXPECT_GE(r.token_count, 0) << b;
      } else {
        EXPECT_LT(rc, 0);
        EXPECT_EQ(r.content, nullptr) << b;
      }
      llm_response_free(&r);
    }
    // After all the damaged bodies, the same client must still read the undamaged answer
    // correctly.
    http->answer_with(200, whole);
    QZ_LLMResponse r{};
    ASSERT_EQ(llm_generate_response(llm.get(), ms, 1, nullptr, &r), 0) << whole;
    EXPECT_EQ(std::string(r.content).substr(0, 2), "ok");
    EXPECT_EQ(r.token_count, tokens[a]);
    llm_response_free(&r);
  }
}

}  // namespace

}  // namespace llm_test
