// Query traces on a test clock: numbering, span nesting and closing order, finished and zero-length
// spans, metadata on the last open span, ended traces, the JSON text with its escaping and length
// limits, and the listing.
#include "admin/trace.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quazimbrel.h"

namespace trace_test {

namespace {

// Frees a trace through trace_destroy when its owner goes out of scope, so a test that returns
// early at a failed ASSERT still releases it.
struct TraceDeleter {
  void operator()(QZ_QueryTrace* t) const { trace_destroy(t); }
};
using Trace = std::unique_ptr<QZ_QueryTrace, TraceDeleter>;

// A trace whose clock reads *now.
Trace begin_at(uint64_t* now) {
  // The lambda keeps the address of the caller's variable, not its value, so a test moves time by
  // assigning to that variable. The variable must therefore outlive the trace, which is why tests
  // declare it first. A null trace is passed on without a clock.
  Trace t(trace_begin());
  if (t) t->clock = [now] { return *now; };
  return t;
}

// Copies the text before releasing it with std::free. A null result becomes a marker string,
// because building a std::string from a null pointer is undefined.
std::string json(const QZ_QueryTrace* t) {
  char* text = trace_to_json(t);
  std::string s = text ? text : "<null>";
  std::free(text);
  return s;
}

std::string listing(const QZ_QueryTrace* t) {
  char* buf = nullptr;
  size_t len = 0;
  // The stream sets buf and len on a flush or close, so the fclose has to come before the copy.
  // The buffer then belongs to the caller and is freed here.
  FILE* f = open_memstream(&buf, &len);
  if (!f) return "<no stream>";
  trace_print(t, f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Leaves the spans array open: the caller appends the spans and the closing "]}". The total is
// passed in because it stays 0 until the trace ends.
std::string head(const QZ_QueryTrace* t, uint64_t total) {
  return "{\"trace_id\":" + std::to_string(t->trace_id) + ",\"total_us\":" + std::to_string(total) +
         ",\"spans\":[";
}

// Inserts the name and metadata as given, so callers pass text that is already escaped. A null
// pointer yields a bare null, while an empty string yields a quoted empty one.
std::string span(const std::string& name, uint64_t start, uint64_t duration,
                 const char* metadata = nullptr) {
  return "{\"name\":\"" + name + "\",\"start_us\":" + std::to_string(start) +
         ",\"duration_us\":" + std::to_string(duration) + ",\"metadata\":" +
         (metadata ? "\"" + std::string(metadata) + "\"}" : std::string("null}"));
}

TEST(Trace, FirstTraceOfTheProcessIsNumberOne) {
  // A fresh process, so the counter has handed out nothing yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary again for the child, so the id can be compared with
  // the literal 1 whatever the parent ran before. The child reports the result as its exit code
  // and prints the JSON for the failure message. With no spans the total is 0 even on the real
  // clock, so the whole text is fixed.
  EXPECT_EXIT(
      {
        QZ_QueryTrace* t = trace_begin();
        trace_end(t);
        char* text = trace_to_json(t);
        const bool ok =
            text && std::strcmp(text, "{\"trace_id\":1,\"total_us\":0,\"spans\":[]}") == 0;
        std::fprintf(stderr, "%s\n", text ? text : "(null)");
        std::free(text);
        trace_destroy(t);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Trace, TracesBegunInTurnGetConsecutiveIds) {
  Trace a(trace_begin()), b(trace_begin());
  ASSERT_TRUE(a && b);
  // Compares the two ids with each other because the counter belongs to the process, and other
  // tests may have advanced it already.
  EXPECT_EQ(b->trace_id, a->trace_id + 1);
}

TEST(Trace, InnerSpansCloseFirst) {
  uint64_t now = 1000;
  Trace t = begin_at(&now);
  trace_span_start(t.get(), "search");
  now = 1050;
  trace_span_start(t.get(), "probe");
  now = 1070;
  trace_span_end(t.get());  // probe: 20
  now = 1100;
  trace_span_end(t.get());  // search: 100
  now = 1160;
  // If this call closed search a second time, its duration would become 1160 - 1000 = 160 instead
  // of 100.
  trace_span_end(t.get());  // nothing open
  // Spans are listed in the order they started, so search comes before probe although probe closed
  // first.
  EXPECT_EQ(json(t.get()),
            head(t.get(), 0) + span("search", 1000, 100) + "," + span("probe", 1050, 20) + "]}");
  now = 1300;
  // The total runs from the start of the first span to this call: 1300 - 1000 = 300. It does not
  // stop at 1100, when the last span closed.
  trace_end(t.get());
  EXPECT_EQ(json(t.get()),
            head(t.get(), 300) + span("search", 1000, 100) + "," + span("probe", 1050, 20) + "]}");
}

// A duration of 0 must not be read as "still open". If it were, the second end would close inner
// with 540 - 500 = 40 and leave outer at 0.
TEST(Trace, ASpanClosedInTheMicrosecondItBeganStaysClosed) {
  uint64_t now = 500;
  Trace t = begin_at(&now);
  trace_span_start(t.get(), "outer");
  trace_span_start(t.get(), "inner");
  trace_span_end(t.get());  // inner: 0, closed
  now = 540;
  trace_span_end(t.get());  // outer, not inner again
  EXPECT_EQ(json(t.get()),
            head(t.get(), 0) + span("outer", 500, 40) + "," + span("inner", 500, 0) + "]}");
}

TEST(Trace, AddedSpansAreFinishedUnlessTheyLastZero) {
  uint64_t now = 10;
  Trace t = begin_at(&now);
  trace_span_start(t.get(), "a");
  now = 20;
  // An added span starts at the current clock and takes the given duration, so b is 20 and 5
  // without the clock moving. The end at 30 then gives a 30 - 10 = 20.
  trace_span_add(t.get(), "b", 5);  // finished: the end below closes a
  now = 30;
  trace_span_end(t.get());
  now = 40;
  // The later end gives this span 45 - 40 = 5. Had zero counted as finished, c would keep a
  // duration of 0.
  trace_span_add(t.get(), "c", 0);  // open
  now = 45;
  trace_span_end(t.get());
  EXPECT_EQ(json(t.get()), head(t.get(), 0) + span("a", 10, 20) + "," + span("b", 20, 5) + "," +
                               span("c", 40, 5) + "]}");
}

TEST(Trace, MetadataGoesToTheLastOpenSpan) {
  uint64_t now = 0;
  Trace t = begin_at(&now);
  trace_span_start(t.get(), "a");
  trace_span_start(t.get(), "b");
  trace_set_metadata(t.get(), "first");  // b
  trace_set_metadata(t.get(), "k=10");   // replaces it
  now = 3;
  trace_span_end(t.get());
  // The search for an open span passes over b, which is later in the list but closed at 3.
  trace_set_metadata(t.get(), "on a");  // a is the last open span now
  now = 4;
  trace_span_end(t.get());
  // The text is dropped rather than attached to a closed span, so a and b keep what they had.
  trace_set_metadata(t.get(), "lost");  // nothing open
  trace_span_start(t.get(), "c");
  trace_set_metadata(t.get(), "x");
  trace_set_metadata(t.get(), nullptr);  // clears
  trace_set_metadata(t.get(), "");       // empty text is metadata too
  // Left without metadata, so the expected JSON holds both forms side by side: an empty string for
  // c and null for d.
  trace_span_start(t.get(), "d");
  EXPECT_EQ(json(t.get()), head(t.get(), 0) + span("a", 0, 4, "on a") + "," +
                               span("b", 0, 3, "k=10") + "," + span("c", 4, 0, "") + "," +
                               span("d", 4, 0) + "]}");
}

TEST(Trace, AnEndedTraceChangesNoMore) {
  uint64_t now = 100;
  Trace t = begin_at(&now);
  trace_span_start(t.get(), "a");
  now = 130;
  // An open span keeps duration 0 in the JSON although the total is 130 - 100 = 30.
  trace_end(t.get());  // the span stays open; the total runs from its start
  const std::string ended = head(t.get(), 30) + span("a", 100, 0) + "]}";
  EXPECT_EQ(json(t.get()), ended);
  // Moving the clock makes any late change visible: a second trace_end that took effect would
  // raise the total to 500 - 100 = 400.
  now = 500;
  trace_span_start(t.get(), "b");
  trace_span_add(t.get(), "c", 7);
  trace_set_metadata(t.get(), "m");
  trace_span_end(t.get());
  trace_end(t.get());
  EXPECT_EQ(json(t.get()), ended);

  // Without spans the total is 0 however late the end.
  Trace empty = begin_at(&now);
  now = 9000;
  trace_end(empty.get());
  EXPECT_EQ(json(empty.get()), head(empty.get(), 0) + "]}");
}

TEST(Trace, JsonEscapesAndLimitsNamesAndMetadata) {
  // The limits are 511 bytes for a name and 1,023 for metadata, counted after escaping. An escape
  // pair is kept whole or dropped: 510 letters and a quote would need 512 bytes, so the quote
  // goes, while 509 and a quote make exactly 511. The byte \x01 passes through unchanged.
  const std::string a511(511, 'a'), m1023(1023, 'm');
  struct Case {
    const char* what;
    std::string name;
    std::string metadata;
    std::string name_out;
    std::string metadata_out;
  } cases[] = {
      {"escapes", "t\tn\nr\rq\"b\\", "say \"hi\"\\\x01", "t\\tn\\nr\\rq\\\"b\\\\",
       "say \\\"hi\\\"\\\\\x01"},
      {"at the limits", a511, m1023, a511, m1023},
      {"one past the limits", a511 + "z", m1023 + "z", a511, m1023},
      {"an escape pair that would not fit", std::string(510, 'a') + "\"",
       std::string(1022, 'm') + "\t", std::string(510, 'a'), std::string(1022, 'm')},
      {"an escape pair that just fits", std::string(509, 'a') + "\"x",
       std::string(1021, 'm') + "\nx", std::string(509, 'a') + "\\\"",
       std::string(1021, 'm') + "\\n"},
      {"only escapes, far past the limits", std::string(3000, '"'), std::string(5000, '\\'),
       [] {
         // 255 pairs take 510 of the 511 bytes; the last byte cannot hold another pair.
         std::string s;
         for (int i = 0; i < 255; ++i) s += "\\\"";
         return s;
       }(),
       [] {
         std::string s;
         // 511 pairs take 1,022 of the 1,023 bytes, again leaving one byte unused.
         for (int i = 0; i < 511; ++i) s += "\\\\";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t now = 7;
    Trace t = begin_at(&now);
    trace_span_start(t.get(), c.name.c_str());
    trace_set_metadata(t.get(), c.metadata.c_str());
    EXPECT_EQ(json(t.get()),
              head(t.get(), 0) + span(c.name_out, 7, 0, c.metadata_out.c_str()) + "]}");
  }

  // Many spans with the longest texts: the text grows as far as it must.
  uint64_t now = 1;
  Trace t = begin_at(&now);
  const std::string quotes(2000, '"');
  std::string name_out, metadata_out;
  for (int i = 0; i < 255; ++i) name_out += "\\\"";      // a 256th pair would make 512
  for (int i = 0; i < 511; ++i) metadata_out += "\\\"";  // a 512th would make 1,024
  std::string expected = head(t.get(), 0);
  // The clock stands still, so all 40 spans start at 1 and last 0. Their names and metadata alone
  // come to 40 * (510 + 1,022) = 61,280 bytes.
  for (int i = 0; i < 40; ++i) {
    trace_span_start(t.get(), quotes.c_str());
    trace_set_metadata(t.get(), quotes.c_str());
    trace_span_end(t.get());
    expected += (i ? "," : "") + span(name_out, 1, 0, metadata_out.c_str());
  }
  EXPECT_EQ(json(t.get()), expected + "]}");
}

TEST(Trace, ListingShowsStateSpansAndMetadata) {
  uint64_t now = 100;
  Trace t = begin_at(&now);
  const std::string id = std::to_string(t->trace_id);
  trace_span_start(t.get(), "search");
  trace_set_metadata(t.get(), "k=10 \"exact\"");
  now = 120;
  trace_span_end(t.get());
  trace_span_add(t.get(), "a_name_longer_than_thirty_characters", 3);
  // The width of 30 is a minimum: the 36-character name below is printed in full. Quotes in
  // metadata are not escaped here, unlike in the JSON, and a span without metadata has no meta
  // part.
  const std::string padded = "search" + std::string(24, ' ');  // left-aligned in 30
  EXPECT_EQ(listing(t.get()),
            "Trace " + id + " [ACTIVE] total=0 us\n" + "  [0] " + padded +
                "  start=100 us  duration=20 us  meta=\"k=10 \"exact\"\"\n" +
                "  [1] a_name_longer_than_thirty_characters  start=120 us  duration=3 us\n");
  // The total reaches to the end of the trace, 150 - 100 = 50, and not to the end of the last span
  // at 123.
  now = 150;
  trace_end(t.get());
  const std::string text = listing(t.get());
  EXPECT_EQ(text.substr(0, text.find('\n')), "Trace " + id + " [COMPLETE] total=50 us");
}

TEST(Trace, NullArgumentsDoNothing) {
  uint64_t now = 1;
  Trace t = begin_at(&now);
  trace_span_start(nullptr, "a");
  trace_span_start(t.get(), nullptr);
  trace_span_add(nullptr, "a", 1);
  trace_span_add(t.get(), nullptr, 1);
  trace_span_end(nullptr);
  trace_set_metadata(nullptr, "m");
  trace_end(nullptr);
  trace_destroy(nullptr);
  trace_print(nullptr, stderr);
  trace_print(t.get(), nullptr);
  EXPECT_EQ(trace_to_json(nullptr), nullptr);
  // The empty span list shows that the two calls with a null name added nothing to a valid trace.
  EXPECT_EQ(json(t.get()), head(t.get(), 0) + "]}");
}

}  // namespace

}  // namespace trace_test
