// Helpers of the agent tests: owning handles and an agent over a scripted chat service.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent.hpp"
#include "agent/chat_fake.hpp"
#include "agent/model_seams.hpp"
#include "features/json.h"
#include "storage/database.h"

namespace qz_test {

// Ties agents and results to unique_ptr handles that release them through the library's own calls,
// and builds agents that chat with a script. The shorter make fills a config and hands it to the
// longer one, which creates the agent over the given ScriptedChat.
struct AgentDel {
  void operator()(QZ_Agent* a) const { agent_destroy(a); }
};
using Agent = std::unique_ptr<QZ_Agent, AgentDel>;

struct ResultDel {
  void operator()(QZ_AgentResult* r) const { agent_free_result(r); }
};
using Result = std::unique_ptr<QZ_AgentResult, ResultDel>;

inline QZ_AgentConfig config(int type) {
  QZ_AgentConfig c{};
  c.agent_type = type;
  c.api_key = "sk-agent-secret";
  c.max_retries = 1;
  return c;
}

inline Agent make(QZ_Database* db, int type, const std::shared_ptr<ScriptedChat>& chat,
                  QZ_AgentConfig c) {
  // The type argument wins over the one in c, which is the caller's config copied by value.
  c.agent_type = type;
  return Agent(qz::agent::create_with_transport(db, &c, chat));
}
inline Agent make(QZ_Database* db, int type, const std::shared_ptr<ScriptedChat>& chat) {
  return make(db, type, chat, config(type));
}

}  // namespace qz_test
