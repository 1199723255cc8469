// The trace handle, shared with its tests so they can set its clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admin/trace.h"
#include "core/clock.hpp"

namespace qz::trace {

struct TraceSpan {
  std::string name;
  uint64_t start_us = 0;
  uint64_t duration_us = 0;
  bool has_metadata = false;
  std::string metadata;
  // Kept apart from the duration, so a span closed within the microsecond it began is closed.
  bool open = true;
};

}  // namespace qz::trace

struct QZ_QueryTrace {
  uint64_t trace_id = 0;
  uint64_t total_duration_us = 0;
  std::vector<qz::trace::TraceSpan> spans;
  bool active = true;
  std::function<uint64_t()> clock = qz::monotonic_us;  // tests replace it
};
