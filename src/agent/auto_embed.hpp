// The auto-embedder's internal constructor: with a transport, a missed text is embedded by the
// configured provider (and its vector put into the cache); the public create has none, so every
// miss fails at once, counted.
#pragma once

#include <memory>

#include "agent/auto_embed.h"
#include "agent/model_seams.hpp"

namespace qz::auto_embed {

// As auto_embed_create with requests going through `transport` (null: none). A provider answer
// whose vector is not of the embedder's dimension counts as a service error.
QZ_AutoEmbedder* create_with_transport(const QZ_AutoEmbedConfig* config,
                                       std::shared_ptr<model::HttpTransport> transport);

}  // namespace qz::auto_embed
