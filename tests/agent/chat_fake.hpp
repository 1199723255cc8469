// A chat service double for the extractors: answers the OpenAI chat wire format with a queue of
// texts (the last one repeats), records the user and system messages it was sent, and builds a
// client on it through the LLM seam.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/llm.h"
#include "agent/llm.hpp"
#include "agent/model_seams.hpp"
#include "features/json.h"

namespace qz_test {

// `text` as a JSON string literal.
inline std::string json_quote(const std::string& text) {
  QZ_JsonValue* v = json_string(text.c_str());
  char* s = json_stringify(v, false);
  std::string out = s ? s : "\"\"";
  std::free(s);
  json_free(v);
  return out;
}

struct SentChat {
  std::string system, user, format;
  size_t messages = 0;
};

class ChatFake : public qz::model::HttpTransport {
 public:
  // Answers in order; the last one is repeated. An answer of kFail gives status 500.
  static constexpr const char* kFail = "<fail>";
  void answers(std::vector<std::string> a) {
    std::lock_guard l(mu_);
    queue_.assign(a.begin(), a.end());
  }
  std::vector<SentChat> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

  bool post(const qz::model::HttpRequest& req, qz::model::HttpResponse* resp,
            qz::model::HttpFailure*) override {
    SentChat s;
    QZ_JsonValue* body = json_parse(req.body.c_str(), nullptr);
    const QZ_JsonValue* msgs = json_object_get(body, "messages");
    s.messages = json_array_length(msgs);
    for (size_t i = 0; i < s.messages; ++i) {
      const QZ_JsonValue* m = json_array_get(msgs, i);
      const std::string role = json_get_string(json_object_get(m, "role"));
      const char* content = json_get_string(json_object_get(m, "content"));
      (role == "system" ? s.system : s.user) = content ? content : "";
    }
    if (const QZ_JsonValue* f = json_object_get(body, "response_format")) {
      char* t = json_stringify(f, false);
      s.format = t ? t : "";
      std::free(t);
    }
    json_free(body);
    std::lock_guard l(mu_);
    sent_.push_back(s);
    std::string answer = queue_.empty() ? "" : queue_.front();
    if (queue_.size() > 1) queue_.pop_front();
    if (answer == kFail) {
      resp->status = 500;
      resp->body = "{\"error\":\"down\"}";
      return true;
    }
    resp->status = 200;
    resp->body = "{\"choices\":[{\"message\":{\"content\":" + json_quote(answer) +
                 "},\"finish_reason\":\"stop\"}]}";
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::vector<SentChat> sent_;
};

struct LlmDel {
  void operator()(QZ_LLM* l) const { llm_destroy(l); }
};
using Llm = std::unique_ptr<QZ_LLM, LlmDel>;

// A client that talks to `fake`.
inline QZ_LLM* chat_client(std::shared_ptr<ChatFake> fake) {
  QZ_LLMConfig c{};
  c.provider = QZ_LLM_PROVIDER_OPENAI;
  c.api_key = "sk-test";
  c.model = "m";
  return qz::llm::create_with_transport(&c, std::move(fake));
}

}  // namespace qz_test
