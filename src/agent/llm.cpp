// The LLM chat client: fixed checks and texts, and the request and answer formats of the chat
// services for a client that has a transport.
#include "agent/llm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "agent/llm.hpp"
#include "agent/model_json.hpp"
#include "core/capi.hpp"
#include "core/enum_arg.hpp"

// Sends chat messages to a chat service through a transport and reads back the answer text, a
// finish code and a token count. llm_generate_response checks its arguments, empties the response
// and hands over to generate, which builds the provider's JSON request, posts it, checks the HTTP
// status and parses the reply. Failures store a text in the client and return a negative code that
// llm_error_string can name. The client owns copies of its configuration strings, so the caller's
// may go once it is created.
struct QZ_LLM {
  QZ_LLMConfig config{};  // the strings are the client's own copies
  void* curl_handle = nullptr;
  char* last_error = nullptr;
  // When null, llm_generate_response stops with -6 before building a request.
  std::shared_ptr<qz::model::HttpTransport> transport;
};

namespace {

using qz::model::Json;
using qz::model::jstr;
using qz::model::need;
using qz::model::push;
using qz::model::set;

constexpr size_t kErrorBufferSize = 512;

// Casting away const is valid only because these are the client's own copies, so the caller's
// pointers must have been cleared from the struct first. The key goes through wipe_free instead of
// a plain free.
void free_config_strings(QZ_LLMConfig& c) noexcept {
  qz::model::wipe_free(const_cast<char*>(c.api_key));
  std::free(const_cast<char*>(c.model));
  std::free(const_cast<char*>(c.base_url));
  std::free(const_cast<char*>(c.custom_prompt));
  c.api_key = c.model = c.base_url = c.custom_prompt = nullptr;
}

// Replaces the last error with the formatted text, cut to fit 512 bytes; null when the buffer
// cannot be had.
[[gnu::format(printf, 2, 3)]] void set_llm_error(QZ_LLM* llm, const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  qz::model::replace_message(&llm->last_error, kErrorBufferSize, fmt, ap);
  va_end(ap);
}

using qz::is_set;

// ---- Requests ----

struct Chat {
  qz::model::HttpRequest request;
  // One header carries the API key. Wiping every value here covers each return path and exceptions
  // without having to know which header it is.
  ~Chat() {
    for (auto& h : request.headers) qz::model::wipe(h.second);
  }
};

// A substring test: "json", "json_object" and an object text that mentions json all count. Only
// the Google branch uses it.
bool wants_json(const char* format) { return format != nullptr && std::strstr(format, "json"); }

// {"type": format} for a plain name; the object itself for a JSON object text; null when the
// text starts like an object but is not one.
QZ_JsonValue* response_format_value(const char* format) {
  // The first byte alone decides. "json_object" becomes {"type": "json_object"}, while a text
  // starting with '{' must parse as an object.
  if (format[0] == '{') {
    QZ_JsonValue* v = json_parse(format, nullptr);
    if (v != nullptr && !json_is_object(v)) {
      json_free(v);
      return nullptr;
    }
    return v;
  }
  QZ_JsonValue* o = need(json_object());
  // Frees the object if setting the member throws.
  Json owned(o);
  set(o, "type", jstr(format));
  return owned.release();
}

// Joins the custom prompt and the system messages, in order, for services that take system text
// apart from the conversation. Prompt "A" with system messages "B" and "C" gives three parts
// separated by blank lines. Roles and contents must not be null, which generate checks beforehand.
std::string system_text(const QZ_LLMConfig& c, const QZ_LLMMessage* m, size_t n) {
  std::string out = is_set(c.custom_prompt) ? c.custom_prompt : "";
  for (size_t i = 0; i < n; ++i) {
    if (std::strcmp(m[i].role, "system") != 0) continue;
    // Added only after earlier text, so the result does not start with blank lines.
    if (!out.empty()) out += "\n\n";
    out += m[i].content;
  }
  return out;
}

// -2 for a response format that is no JSON object text, else 0 with the request built.
int build_request(const QZ_LLM& llm, const QZ_LLMMessage* m, size_t n, const char* format,
                  qz::model::HttpRequest* req) {
  const QZ_LLMConfig& c = llm.config;
  const uint32_t provider = qz::raw_enum(c.provider);
  req->timeout_seconds = c.timeout_seconds;
  req->headers.emplace_back("Content-Type", "application/json");
  Json body(need(json_object()));
  const std::string model = c.model != nullptr ? c.model : "";
  // Anthropic's API requires max_tokens, so 1024 is sent when the setting is zero or negative; the
  // other branches leave the field out instead. The format argument is not used in this branch.
  if (provider == QZ_LLM_PROVIDER_ANTHROPIC) {
    // In all three branches a given base_url replaces the whole address, path included.
    req->url = is_set(c.base_url) ? c.base_url : "https://api.anthropic.com/v1/messages";
    // create_with_transport refuses a missing key for this provider, so the pointer is not null
    // here.
    req->headers.emplace_back("x-api-key", c.api_key);
    req->headers.emplace_back("anthropic-version", "2023-06-01");
    set(body.get(), "model", jstr(model));
    set(body.get(), "max_tokens", need(json_number(c.max_tokens > 0 ? c.max_tokens : 1024)));
    set(body.get(), "temperature", need(json_number(c.temperature)));
    const std::string sys = system_text(c, m, n);
    if (!sys.empty()) set(body.get(), "system", jstr(sys));
    QZ_JsonValue* msgs = need(json_array());
    set(body.get(), "messages", msgs);
    for (size_t i = 0; i < n; ++i) {
      // Already gathered into the system field above, so sending it here would repeat it.
      if (std::strcmp(m[i].role, "system") == 0) continue;
      QZ_JsonValue* o = need(json_object());
      // Attached before it is filled, so that body already owns it if a later step throws. The
      // other branches follow the same order.
      push(msgs, o);
      set(o, "role", jstr(m[i].role));
      set(o, "content", jstr(m[i].content));
    }
  } else if (provider == QZ_LLM_PROVIDER_GOOGLE) {
    // The model name appears only in the default address and not in the body, so a custom base_url
    // has to carry it.
    req->url = is_set(c.base_url) ? std::string(c.base_url)
                                  : "https://generativelanguage.googleapis.com/v1beta/models/" +
                                        model + ":generateContent";
    req->headers.emplace_back("x-goog-api-key", c.api_key);
    const std::string sys = system_text(c, m, n);
    if (!sys.empty()) {
      QZ_JsonValue* si = need(json_object());
      set(body.get(), "systemInstruction", si);
      qz::model::set_text_parts(si, sys);
    }
    QZ_JsonValue* contents = need(json_array());
    set(body.get(), "contents", contents);
    for (size_t i = 0; i < n; ++i) {
      if (std::strcmp(m[i].role, "system") == 0) continue;
      // Gemini names its two roles "user" and "model": "assistant" maps to "model", and every
      // other role left here maps to "user".
      QZ_JsonValue* o = need(json_object());
      push(contents, o);
      set(o, "role", jstr(std::strcmp(m[i].role, "assistant") == 0 ? "model" : "user"));
      qz::model::set_text_parts(o, m[i].content);
    }
    QZ_JsonValue* gen = need(json_object());
    set(body.get(), "generationConfig", gen);
    set(gen, "temperature", need(json_number(c.temperature)));
    if (c.max_tokens > 0) set(gen, "maxOutputTokens", need(json_number(c.max_tokens)));
    // Only the wish for JSON is passed on; a schema inside format is not sent.
    if (wants_json(format)) set(gen, "responseMimeType", jstr("application/json"));
  } else {  // OpenAI and OpenAI-compatible custom services
    req->url = is_set(c.base_url) ? c.base_url : "https://api.openai.com/v1/chat/completions";
    // A custom service may need no key, in which case the header is left out.
    if (is_set(c.api_key))
      req->headers.emplace_back("Authorization", std::string("Bearer ") + c.api_key);
    if (!model.empty()) set(body.get(), "model", jstr(model));
    QZ_JsonValue* msgs = need(json_array());
    set(body.get(), "messages", msgs);
    auto add = [&](const char* role, const char* content) {
      QZ_JsonValue* o = need(json_object());
      push(msgs, o);
      set(o, "role", jstr(role));
      set(o, "content", jstr(content));
    };
    // Here the custom prompt is a system message of its own at the front, and the caller's system
    // messages keep their places in the conversation.
    if (is_set(c.custom_prompt)) add("system", c.custom_prompt);
    for (size_t i = 0; i < n; ++i) add(m[i].role, m[i].content);
    set(body.get(), "temperature", need(json_number(c.temperature)));
    if (c.max_tokens > 0) set(body.get(), "max_tokens", need(json_number(c.max_tokens)));
    if (format != nullptr) {
      QZ_JsonValue* rf = response_format_value(format);
      // The only failure reported by return value; body frees the partly built tree. The url and
      // headers are already set in req, but req->body is not.
      if (rf == nullptr) return -2;
      set(body.get(), "response_format", rf);
    }
  }
  req->body = qz::model::to_text(body.get());
  return 0;
}

// ---- Answers ----

int finish_code(const char* reason) {
  if (reason == nullptr) return 0;
  if (!std::strcmp(reason, "stop") || !std::strcmp(reason, "end_turn") ||
      !std::strcmp(reason, "stop_sequence") || !std::strcmp(reason, "STOP"))
    return 0;
  if (!std::strcmp(reason, "length") || !std::strcmp(reason, "max_tokens") ||
      !std::strcmp(reason, "MAX_TOKENS"))
    return 1;
  return 2;
}

// Usage counters are optional extras, so a missing or unusable number reads as 0 and does not fail
// the answer. Fractions are cut: 12.7 gives 12.
int number_at(const QZ_JsonValue* root, const char* path) {
  double d = 0;
  if (json_get_number(json_get_path(root, path), &d) != QZ_JSON_OK) return 0;
  // Written as a negated range so that NaN is rejected too; casting NaN or an out-of-range double
  // to int is undefined.
  if (!(d >= 0 && d <= 2147483647.0)) return 0;
  return static_cast<int>(d);
}

// The answer text and counters of a parsed answer; false when it holds no text.
bool read_answer(uint32_t provider, const QZ_JsonValue* root, std::string* text, int* finish,
                 int* tokens) {
  // Points into the parsed tree, so it is copied to text before root can go away. finish and
  // tokens are set even when the result is false.
  const char* content = nullptr;
  if (provider == QZ_LLM_PROVIDER_ANTHROPIC) {
    const QZ_JsonValue* blocks = json_object_get(root, "content");
    // Takes the first text block that holds a string and skips blocks of other types; later text
    // blocks are not appended.
    for (size_t i = 0; i < json_array_length(blocks) && content == nullptr; ++i) {
      const QZ_JsonValue* b = json_array_get(blocks, i);
      const char* type = json_get_string(json_object_get(b, "type"));
      if (type != nullptr && std::strcmp(type, "text") == 0)
        content = json_get_string(json_object_get(b, "text"));
    }
    *finish = finish_code(json_get_string(json_object_get(root, "stop_reason")));
    // Added as long long because two int counters can overflow: 2147483647 + 1 is capped at
    // 2147483647.
    const long long sum = static_cast<long long>(number_at(root, "usage.input_tokens")) +
                          number_at(root, "usage.output_tokens");
    *tokens = sum > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                    : static_cast<int>(sum);
  } else if (provider == QZ_LLM_PROVIDER_GOOGLE) {
    // Only the first part of the first candidate is read.
    const QZ_JsonValue* cand = json_array_get(json_object_get(root, "candidates"), 0);
    const QZ_JsonValue* parts = json_get_path(cand, "content.parts");
    content = json_get_string(json_object_get(json_array_get(parts, 0), "text"));
    *finish = finish_code(json_get_string(json_object_get(cand, "finishReason")));
    *tokens = number_at(root, "usageMetadata.totalTokenCount");
  } else {
    const QZ_JsonValue* choice = json_array_get(json_object_get(root, "choices"), 0);
    content = json_get_string(json_get_path(choice, "message.content"));
    *finish = finish_code(json_get_string(json_object_get(choice, "finish_reason")));
    *tokens = number_at(root, "usage.total_tokens");
  }
  if (content == nullptr) return false;
  *text = content;
  return true;
}

// Expects a transport and an emptied response. The response is filled only after the last step
// that can fail, so an error leaves it empty.
int generate(QZ_LLM* llm, const QZ_LLMMessage* messages, size_t count, const char* format,
             QZ_LLMResponse* response) {
  // build_request compares roles with strcmp and copies contents, so nulls must be stopped before
  // it runs.
  for (size_t i = 0; i < count; ++i) {
    if (messages[i].role == nullptr || messages[i].content == nullptr) {
      set_llm_error(llm, "Message %zu has a NULL role or content", i);
      return -1;
    }
  }
  Chat chat;
  if (build_request(*llm, messages, count, format, &chat.request) != 0) {
    set_llm_error(llm, "Invalid response_format");
    return -2;
  }
  qz::model::HttpResponse answer;
  qz::model::HttpFailure failure = qz::model::HttpFailure::kNone;
  // False means no usable reply arrived, and failure tells why: -8 for a timeout, -9 for an
  // oversized reply, -7 for the rest.
  if (!llm->transport->post(chat.request, &answer, &failure)) {
    if (failure == qz::model::HttpFailure::kTimeout) {
      set_llm_error(llm, "Request timed out after %d seconds", llm->config.timeout_seconds);
      return -8;
    }
    if (failure == qz::model::HttpFailure::kTooLarge) {
      set_llm_error(llm, "Response too large");
      return -9;
    }
    set_llm_error(llm, "Network error");
    return -7;
  }
  // Tested before the general range check, which would otherwise report a refused key as -11.
  if (answer.status == 401 || answer.status == 403) {
    set_llm_error(llm, "HTTP status %ld: the service refused the API key", answer.status);
    return -3;
  }
  // The body of a refused request is not read, so the error text carries only the status.
  if (answer.status < 200 || answer.status > 299) {
    set_llm_error(llm, "HTTP status %ld", answer.status);
    return -11;
  }
  Json root = qz::model::parse_answer(answer.body);
  if (!root) {
    set_llm_error(llm, "Failed to parse response");
    return -10;
  }
  std::string text;
  int finish = 0, tokens = 0;
  if (!read_answer(qz::raw_enum(llm->config.provider), root.get(), &text, &finish, &tokens)) {
    set_llm_error(llm, "Response holds no answer text");
    return -11;
  }
  // Ownership passes to the caller, who frees it with llm_response_free.
  char* content = qz::model::dup_c(text.c_str());
  if (content == nullptr) {
    set_llm_error(llm, "Memory allocation failed");
    return -5;
  }
  response->content = content;
  response->finish_reason = finish;
  response->token_count = tokens;
  return 0;
}

}  // namespace

namespace qz::llm {

// Validates first, then copies. The code is -1 for a null config, -2 for an unknown provider, -12
// for a custom one without base_url, -3 for a missing key on the others, -5 when copying fails and
// 0 on success.
QZ_LLM* create_with_transport(const QZ_LLMConfig* config,
                              std::shared_ptr<model::HttpTransport> transport, int* code) {
  int dummy = 0;
  // Bound to a local when the caller passes no code, so the assignments below need no null test.
  int& rc = code != nullptr ? *code : dummy;
  rc = -1;
  if (config == nullptr) return nullptr;
  const uint32_t provider = raw_enum(config->provider);
  // Relies on QZ_LLM_PROVIDER_CUSTOM being the highest provider value. Held as unsigned, a
  // negative input becomes large and is refused as well.
  if (provider > QZ_LLM_PROVIDER_CUSTOM) {
    rc = -2;
    return nullptr;
  }
  if (provider == QZ_LLM_PROVIDER_CUSTOM && !is_set(config->base_url)) {
    rc = -12;
    return nullptr;
  }
  if (provider != QZ_LLM_PROVIDER_CUSTOM && !is_set(config->api_key)) {
    rc = -3;
    return nullptr;
  }
  // Set ahead of the guarded block, because an exception there skips any later assignment.
  rc = -5;
  return guarded<QZ_LLM*>(nullptr, [&]() -> QZ_LLM* {
    auto llm = std::make_unique<QZ_LLM>();
    llm->config = *config;
    // The struct copy above also took the caller's pointers. They are cleared before copying
    // starts, so that the failure path frees only the client's own strings.
    llm->config.api_key = llm->config.model = llm->config.base_url = llm->config.custom_prompt =
        nullptr;
    const char* src[] = {config->api_key, config->model, config->base_url, config->custom_prompt};
    const char** dst[] = {&llm->config.api_key, &llm->config.model, &llm->config.base_url,
                          &llm->config.custom_prompt};
    for (size_t i = 0; i < 4; ++i) {
      if (src[i] == nullptr) continue;
      *dst[i] = model::dup_c(src[i]);
      // QZ_LLM has no destructor for these raw strings, so the copies made so far are released by
      // hand; the unique_ptr frees only the struct.
      if (*dst[i] == nullptr) {
        free_config_strings(llm->config);
        return nullptr;
      }
    }
    llm->transport = std::move(transport);
    rc = 0;
    return llm.release();
  });
}

}  // namespace qz::llm

QZ_API QZ_LLM* llm_create(const QZ_LLMConfig* config) {
  (void)config;  // no HTTP client: no configuration can be served
  return nullptr;
}

// The raw strings go first, since delete releases only the struct and its share of the transport.
QZ_API void llm_destroy(QZ_LLM* llm) {
  if (llm == nullptr) return;
  free_config_strings(llm->config);
  std::free(llm->last_error);
  delete llm;
}

QZ_API int llm_generate_response(QZ_LLM* llm, const QZ_LLMMessage* messages, size_t message_count,
                                 const char* response_format, QZ_LLMResponse* response) {
  // Without a client there is nowhere to keep an error text, so only the code tells.
  if (llm == nullptr) return -1;
  if (messages == nullptr) {
    set_llm_error(llm, "Messages array is NULL");
    return -1;
  }
  if (response == nullptr) {
    set_llm_error(llm, "Response pointer is NULL");
    return -1;
  }
  if (message_count == 0) {
    set_llm_error(llm, "Message count is zero");
    return -2;
  }
  // Overwritten without freeing, so a response used before must go through llm_response_free first
  // or its old content leaks.
  response->content = nullptr;
  response->finish_reason = 0;
  response->token_count = 0;
  if (!llm->transport) {
    set_llm_error(llm, "CURL support not compiled in");
    return -6;
  }
  const int rc = qz::guarded(
      -5, [&] { return generate(llm, messages, message_count, response_format, response); });
  // An exception bypasses the messages set inside generate, so the text is set here. When generate
  // itself returned -5, this just writes the same text again.
  if (rc == -5 && response->content == nullptr) set_llm_error(llm, "Memory allocation failed");
  return rc;
}

// The text belongs to the client, so copy it to keep it past a later failing call or llm_destroy.
// Success does not clear it: check the return code first.
QZ_API const char* llm_get_last_error(QZ_LLM* llm) {
  return llm == nullptr ? nullptr : llm->last_error;
}

QZ_API const char* llm_error_string(int error_code) {
  // Indexed by the negated code: -7 picks entry 7, "Network error". Order therefore matters, and a
  // new code needs both an entry at the end and a wider range check.
  static const char* const kTexts[] = {"Success",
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
  // Tested before negating, which keeps the index within 0 to 12 and avoids overflow on the
  // smallest int.
  if (error_code > 0 || error_code < -12) return "Unknown error";
  return kTexts[-error_code];
}

// Empties the struct but does not free it, so it may live on the stack and be used again.
QZ_API void llm_response_free(QZ_LLMResponse* response) {
  if (response == nullptr) return;
  std::free(response->content);
  response->content = nullptr;
  response->finish_reason = 0;
  response->token_count = 0;
}

// Both strings must come from malloc; a message pointing at literals must not be passed here.
QZ_API void llm_message_free(QZ_LLMMessage* message) {
  if (message == nullptr) return;
  std::free(message->role);
  std::free(message->content);
  message->role = nullptr;
  message->content = nullptr;
}

// Unlike llm_message_free, this also frees the array itself, which must therefore be
// heap-allocated with malloc.
QZ_API void llm_messages_free(QZ_LLMMessage* messages, size_t count) {
  if (messages == nullptr) return;
  for (size_t i = 0; i < count; ++i) llm_message_free(&messages[i]);
  std::free(messages);
}
