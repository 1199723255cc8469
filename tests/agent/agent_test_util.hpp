// Helpers of the agent tests: owning handles, and a chat service that answers from a script.
#pragma once

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent.hpp"
#include "agent/model_seams.hpp"
#include "features/json.h"
#include "storage/database.h"

namespace qz_test {

struct AgentDel {
  void operator()(QZ_Agent* a) const { agent_destroy(a); }
};
using Agent = std::unique_ptr<QZ_Agent, AgentDel>;

struct ResultDel {
  void operator()(QZ_AgentResult* r) const { agent_free_result(r); }
};
using Result = std::unique_ptr<QZ_AgentResult, ResultDel>;

struct JsonDel {
  void operator()(QZ_JsonValue* v) const { json_free(v); }
};
using Json = std::unique_ptr<QZ_JsonValue, JsonDel>;

// A chat service answering in the OpenAI wire format from a script: each post takes the next
// step (the last one repeats). A step either answers `content` or fails without an answer.
class ScriptedChat : public qz::model::HttpTransport {
 public:
  struct Step {
    bool answers = true;
    std::string content;
  };
  void say(std::string content) {
    std::lock_guard l(mu_);
    steps_.push_back(Step{true, std::move(content)});
  }
  void drop() {
    std::lock_guard l(mu_);
    steps_.push_back(Step{false, {}});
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
    Step s = steps_.empty() ? Step{false, {}} : steps_.front();
    if (steps_.size() > 1) steps_.pop_front();
    if (!s.answers) {
      *failure = qz::model::HttpFailure::kNetwork;
      return false;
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
    resp->body = text;
    std::free(text);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<qz::model::HttpRequest> requests_;
};

inline QZ_AgentConfig config(int type) {
  QZ_AgentConfig c{};
  c.agent_type = type;
  c.api_key = "sk-agent-secret";
  c.max_retries = 1;
  return c;
}

inline Agent make(QZ_Database* db, int type, const std::shared_ptr<ScriptedChat>& chat,
           QZ_AgentConfig c) {
  c.agent_type = type;
  return Agent(qz::agent::create_with_transport(db, &c, chat));
}
inline Agent make(QZ_Database* db, int type, const std::shared_ptr<ScriptedChat>& chat) {
  return make(db, type, chat, config(type));
}

}  // namespace qz_test
