// An owning pointer to a JSON value, for the modules that build or parse documents.
#pragma once

#include <memory>

#include "features/json.h"

namespace qz {

struct JsonFree {
  void operator()(QZ_JsonValue* v) const noexcept { json_free(v); }
};
using JsonPtr = std::unique_ptr<QZ_JsonValue, JsonFree>;

}  // namespace qz
