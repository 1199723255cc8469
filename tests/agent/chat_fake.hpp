// Chat service doubles for the tests that reach the LLM client through its seam. ScriptedChat
// answers the OpenAI chat wire format from a script (the last step repeats) and records every
// request; ChatFake is the same service seen through the messages it was sent.
#pragma once

#include <cstdlib>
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

struct JsonDel {
  void operator()(QZ_JsonValue* v) const { json_free(v); }
};
using Json = std::unique_ptr<QZ_JsonValue, JsonDel>;

class ScriptedChat : public qz::model::HttpTransport {
 public:
  // A step answers `content`, answers with status 500, or fails without an answer.
  struct Step {
    enum Kind { kAnswer, kServerError, kNoAnswer } kind = kAnswer;
    std::string content;
  };
  void say(std::string content) { push(Step{Step::kAnswer, std::move(content)}); }
  void drop() { push(Step{Step::kNoAnswer, {}}); }
  void server_error() { push(Step{Step::kServerError, {}}); }
  void clear() {
    std::lock_guard l(mu_);
    steps_.clear();
  }
  std::vector<qz::model::HttpRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  // The parsed body of request i.
  Json body(size_t i) const {
    std::lock_guard l(mu_);
    return Json(json_parse(requests_.at(i).body.c_str(), nullptr));
  }

  bool post(const qz::model::HttpRequest& req, qz::model::HttpResponse* resp,
            qz::model::HttpFailure* failure) override {
    std::lock_guard l(mu_);
    requests_.push_back(req);
    Step s = steps_.empty() ? Step{Step::kNoAnswer, {}} : steps_.front();
    if (steps_.size() > 1) steps_.pop_front();
    if (s.kind == Step::kNoAnswer) {
      *failure = qz::model::HttpFailure::kNetwork;
      return false;
    }
    if (s.kind == Step::kServerError) {
      resp->status = 500;
      resp->body = "{\"error\":\"down\"}";
      return true;
    }
    Json root(json_object());
    QZ_JsonValue* choices = json_array();
    QZ_JsonValue* choice = json_object();
    QZ_JsonValue* message = json_object();
    json_object_set(message, "role", json_string("assistant"));
    json_object_set(message, "content", json_string(s.content.c_str()));
    json_object_set(choice, "message", message);
    json_object_set(choice, "finish_reason", json_string("stop"));
    json_array_push(choices, choice);
    json_object_set(root.get(), "choices", choices);
    char* text = json_stringify(root.get(), false);
    resp->status = 200;
    resp->body = text ? text : "";
    std::free(text);
    return true;
  }

 private:
  void push(Step s) {
    std::lock_guard l(mu_);
    steps_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<qz::model::HttpRequest> requests_;
};

struct SentChat {
  std::string system, user, format;
  size_t messages = 0;
};

class ChatFake : public ScriptedChat {
 public:
  // Answers in order; the last one is repeated. An answer of kFail gives status 500.
  static constexpr const char* kFail = "<fail>";
  ChatFake() { say(""); }
  void answers(const std::vector<std::string>& a) {
    clear();
    for (const std::string& text : a) {
      if (text == kFail)
        server_error();
      else
        say(text);
    }
    if (a.empty()) say("");
  }
  // What each request carried: its system and user messages and its response format.
  std::vector<SentChat> sent() const {
    std::vector<SentChat> out;
    for (const qz::model::HttpRequest& req : requests()) {
      SentChat s;
      Json body(json_parse(req.body.c_str(), nullptr));
      const QZ_JsonValue* msgs = json_object_get(body.get(), "messages");
      s.messages = json_array_length(msgs);
      for (size_t i = 0; i < s.messages; ++i) {
        const QZ_JsonValue* m = json_array_get(msgs, i);
        const std::string role = json_get_string(json_object_get(m, "role"));
        const char* content = json_get_string(json_object_get(m, "content"));
        (role == "system" ? s.system : s.user) = content ? content : "";
      }
      if (const QZ_JsonValue* f = json_object_get(body.get(), "response_format")) {
        char* t = json_stringify(f, false);
        s.format = t ? t : "";
        std::free(t);
      }
      out.push_back(std::move(s));
    }
    return out;
  }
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
