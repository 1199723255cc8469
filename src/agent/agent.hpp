// The agent's internal constructor: agent_create never gets an LLM client (llm_create answers
// null), so the tests reach the roads after a model call through this one.
#pragma once

#include <memory>

#include "agent/agent.h"
#include "agent/embedding.h"
#include "agent/model_seams.hpp"

namespace qz::agent {

// As agent_create, with the LLM client made by qz::llm::create_with_transport over `transport`.
QZ_Agent* create_with_transport(void* db, const QZ_AgentConfig* config,
                                std::shared_ptr<model::HttpTransport> transport);

// Lends the agent an embedding service (borrowed; null removes it). With one, a search text in
// the model's answer is embedded in place of reading the answer's vector.
void set_embedding_service(QZ_Agent* agent, QZ_EmbeddingService* service);

}  // namespace qz::agent
