// The LLM client's internal constructor: the public llm_create never makes a client, so the
// agent, the fact extractor and the tests reach the roads after a model call through this one.
#pragma once

#include <memory>

#include "agent/llm.h"
#include "agent/model_seams.hpp"

namespace qz::llm {

// A client with copies of the configuration strings that sends its requests through
// `transport` (null: none, so llm_generate_response stops at -6 "CURL support not compiled in").
// Null, with *code (when given) set, for a null configuration (-1), a provider outside
// QZ_LLMProvider (-2), a hosted provider without an API key (-3), the custom provider without a
// base URL (-12), or out of memory (-5). Release with llm_destroy.
QZ_LLM* create_with_transport(const QZ_LLMConfig* config,
                              std::shared_ptr<model::HttpTransport> transport, int* code = nullptr);

}  // namespace qz::llm
