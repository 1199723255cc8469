// Query traces. The only shared state is the id counter, under its own mutex; a trace itself is
// used by one thread at a time and needs no lock. The JSON text is built in a growing string, so
// no span, however long its name or metadata, can outgrow the buffer.
#include "admin/trace.hpp"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/capi.hpp"

namespace qz::trace {

namespace {

constexpr size_t kSpanCapacity = 16;
// Both limits count bytes after escaping and leave out the surrounding quotes. They shape the JSON
// only; the spans keep the full text.
constexpr size_t kNameLimit = 511;
constexpr size_t kMetadataLimit = 1023;

std::mutex g_id_mutex;
uint64_t g_last_id = 0;  // under g_id_mutex

uint64_t next_id() {
  std::lock_guard<std::mutex> lock(g_id_mutex);
  // Incrementing before returning makes the first id 1, so 0 is left to a handle that has not been
  // given an id.
  return ++g_last_id;
}

// Once trace_end clears `active`, each call that changes a trace goes through this test and does
// nothing.
bool writable(const QZ_QueryTrace* t) noexcept { return t && t->active; }

// Searching from the back finds the most recently opened span, so nested spans close in reverse
// order of opening. The pointer goes into the vector and is invalid once an append reallocates it.
TraceSpan* last_open(QZ_QueryTrace* t) noexcept {
  for (auto it = t->spans.rbegin(); it != t->spans.rend(); ++it)
    if (it->open) return &*it;
  return nullptr;
}

// A clock that steps back gives 0 instead of a huge wrapped difference: now 5 and start 8 yield 0.
uint64_t since(uint64_t now, uint64_t start) noexcept { return now > start ? now - start : 0; }

void append(QZ_QueryTrace* t, const char* name, uint64_t duration_us) {
  TraceSpan span;
  span.name = name;
  // The first span reserves room for 16 before the clock is read, which keeps that allocation out
  // of the span's measured time.
  if (t->spans.capacity() == 0) t->spans.reserve(kSpanCapacity);
  span.start_us = t->clock();
  span.duration_us = duration_us;
  // A duration of 0 is how trace_span_start asks for a span that stays open until trace_span_end.
  span.open = duration_us == 0;
  t->spans.push_back(std::move(span));
}

// Appends `s` escaped, stopping where the next character or escape pair would pass `limit`.
void append_escaped(std::string& out, const std::string& s, size_t limit) {
  size_t used = 0;
  for (const char c : s) {
    char escaped = 0;
    switch (c) {
      case '\t':
        escaped = 't';
        break;
      case '\n':
        escaped = 'n';
        break;
      case '\r':
        escaped = 'r';
        break;
      case '"':
        escaped = '"';
        break;
      case '\\':
        escaped = '\\';
        break;
      default:
        break;
    }
    const size_t width = escaped ? 2 : 1;
    // Checking the full width first means a pair is never split, which would leave a lone
    // backslash that escapes the closing quote. With 510 of 511 bytes used, a plain character
    // still fits but a newline, needing 2, ends the text.
    if (used + width > limit) return;
    if (escaped) {
      out.push_back('\\');
      out.push_back(escaped);
    } else {
      out.push_back(c);
    }
    used += width;
  }
}

}  // namespace
}  // namespace qz::trace

QZ_API QZ_QueryTrace* trace_begin(void) {
  return qz::guarded<QZ_QueryTrace*>(nullptr, [] {
    // The unique_ptr frees the trace if taking an id throws; after release the caller owns it and
    // hands it to trace_destroy.
    auto t = std::make_unique<QZ_QueryTrace>();
    t->trace_id = qz::trace::next_id();
    return t.release();
  });
}

QZ_API void trace_span_start(QZ_QueryTrace* trace, const char* name) {
  if (!qz::trace::writable(trace) || !name) return;
  qz::guarded_void([&] { qz::trace::append(trace, name, 0); });
}

QZ_API void trace_span_end(QZ_QueryTrace* trace) {
  if (!qz::trace::writable(trace)) return;
  qz::guarded_void([&] {
    qz::trace::TraceSpan* span = qz::trace::last_open(trace);
    // An end without an open span is ignored.
    if (!span) return;
    span->duration_us = qz::trace::since(trace->clock(), span->start_us);
    span->open = false;
  });
}

QZ_API void trace_span_add(QZ_QueryTrace* trace, const char* name, uint64_t duration_us) {
  if (!qz::trace::writable(trace) || !name) return;
  qz::guarded_void([&] { qz::trace::append(trace, name, duration_us); });
}

QZ_API void trace_set_metadata(QZ_QueryTrace* trace, const char* metadata) {
  if (!qz::trace::writable(trace)) return;
  qz::guarded_void([&] {
    qz::trace::TraceSpan* span = qz::trace::last_open(trace);
    if (!span) return;
    // Metadata goes to the innermost open span and replaces what it had. Null removes it, which
    // the JSON shows as null, while an empty string is kept as "".
    if (metadata) {
      std::string copy = metadata;  // a failed copy leaves the old text
      span->metadata = std::move(copy);
      span->has_metadata = true;
    } else {
      span->metadata.clear();
      span->has_metadata = false;
    }
  });
}

QZ_API void trace_end(QZ_QueryTrace* trace) {
  if (!qz::trace::writable(trace)) return;
  qz::guarded_void([&] {
    // Time is counted from the start of the first span, not from trace_begin, so a trace without
    // spans totals 0. Spans still open are not closed here and keep duration 0.
    trace->total_duration_us =
        trace->spans.empty() ? 0 : qz::trace::since(trace->clock(), trace->spans.front().start_us);
    trace->active = false;
  });
}

QZ_API void trace_destroy(QZ_QueryTrace* trace) { delete trace; }

QZ_API char* trace_to_json(const QZ_QueryTrace* trace) {
  if (!trace) return nullptr;
  return qz::guarded<char*>(nullptr, [&]() -> char* {
    std::string j = "{\"trace_id\":" + std::to_string(trace->trace_id) +
                    ",\"total_us\":" + std::to_string(trace->total_duration_us) + ",\"spans\":[";
    bool first = true;
    for (const qz::trace::TraceSpan& s : trace->spans) {
      if (!first) j += ',';
      first = false;
      j += "{\"name\":\"";
      qz::trace::append_escaped(j, s.name, qz::trace::kNameLimit);
      j += "\",\"start_us\":" + std::to_string(s.start_us) +
           ",\"duration_us\":" + std::to_string(s.duration_us) + ",\"metadata\":";
      if (s.has_metadata) {
        j += '"';
        qz::trace::append_escaped(j, s.metadata, qz::trace::kMetadataLimit);
        j += "\"}";
      } else {
        j += "null}";
      }
    }
    j += "]}";
    // The text is copied into malloc memory so that a C caller can release it with free. The extra
    // byte holds the terminator, and a failed allocation returns null.
    auto* out = static_cast<char*>(std::malloc(j.size() + 1));
    if (out) std::memcpy(out, j.c_str(), j.size() + 1);
    return out;
  });
}

QZ_API void trace_print(const QZ_QueryTrace* trace, FILE* out) {
  if (!trace || !out) return;
  // Printing works on an active trace too, with the total still 0. Names and metadata appear
  // unescaped and uncut; %-30s only pads shorter names.
  std::fprintf(out, "Trace %" PRIu64 " [%s] total=%" PRIu64 " us\n", trace->trace_id,
               trace->active ? "ACTIVE" : "COMPLETE", trace->total_duration_us);
  size_t i = 0;
  for (const qz::trace::TraceSpan& s : trace->spans) {
    std::fprintf(out, "  [%zu] %-30s  start=%" PRIu64 " us  duration=%" PRIu64 " us", i++,
                 s.name.c_str(), s.start_us, s.duration_us);
    if (s.has_metadata) std::fprintf(out, "  meta=\"%s\"", s.metadata.c_str());
    std::fputc('\n', out);
  }
}
