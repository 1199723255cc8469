// The inference engine's internal constructor: its embedder gets `transport`, so texts can be
// embedded and the roads after the embedding step are reachable.
#pragma once

#include <memory>

#include "agent/inference.h"
#include "agent/model_seams.hpp"

namespace qz::inference {

// As inference_create, the engine's embedder sending its requests through `transport`.
QZ_InferenceEngine* create_with_transport(void* db, const QZ_InferenceConfig* config,
                                          std::shared_ptr<model::HttpTransport> transport);

}  // namespace qz::inference
