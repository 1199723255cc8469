// The embedding service's internal constructor: the public create keeps only the Hugging Face
// service without a runtime, which answers from its cache alone; this one takes the backends.
#pragma once

#include <memory>

#include "agent/embedding.h"
#include "agent/model_seams.hpp"

namespace qz::embedding {

// As embedding_service_create, except that the OpenAI, custom and Google providers are kept when
// `transport` is given (their misses and batches go through it), and a Hugging Face service
// embeds through `runtime` when one is given. A miss that a backend answers is put into the
// cache. Null for a null record, provider NONE, or a hosted provider without a transport.
QZ_EmbeddingService* create_with_backends(const QZ_EmbeddingConfig* config,
                                          std::shared_ptr<model::HttpTransport> transport,
                                          std::shared_ptr<model::ModelRuntime> runtime);

}  // namespace qz::embedding
