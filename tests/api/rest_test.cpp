// REST router and handlers against real in-memory databases: the route table with its bodies and
// error objects, inserts, reads, updates and deletes of rows, searches with filters, range and
// batch searches, save targets, the API-key check, and the parsing helpers.
#include "api/rest.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/rest_internal.hpp"
#include "api/rest_test_util.hpp"
#include "search/filter.h"
#include "storage/database.hpp"

namespace rest_test {

namespace {

using rest_test::err;
using rest_test::Reply;
using rest_test::Service;

const std::string kNotFound = err("not_found", "Endpoint not found");

// The error object for a body that does not parse: the JSON library's own text for its code.
std::string bad_json(const char* text) {
  QZ_JsonError e = QZ_JSON_OK;
  QZ_JsonValue* v = json_parse(text, &e);
  EXPECT_EQ(v, nullptr) << text;
  json_free(v);
  return err("invalid_json", json_error_string(e));
}

// Rows of the seeded database (dimension 2, KD-tree), in insertion order.
const char* const kSeed[] = {
    R"({"data":[0,0],"metadata":{"color":"red","size":"L"}})",
    R"({"data":[1,0],"metadata":{"color":"red","size":"M"}})",
    R"({"data":[0,2],"metadata":{"color":"blue"}})",
    R"({"data":[5,5],"metadata":{"n":5,"obj":{"a":[1,2]},"s":"x"}})",
};
// Their hit objects; metadata lists read newest key first, so members come in reverse order.
const std::string kH0 = R"({"distance":0,"data":[0,0],"metadata":{"size":"L","color":"red"}})";
const std::string kH1 = R"({"distance":1,"data":[1,0],"metadata":{"size":"M","color":"red"}})";
const std::string kH2 = R"({"distance":2,"data":[0,2],"metadata":{"color":"blue"}})";
// Manhattan distance from the origin; the number and the object were stored as their JSON text.
const std::string kH3m =
    R"({"distance":10,"data":[5,5],"metadata":{"s":"x","obj":"{\"a\":[1,2]}","n":"5"}})";

std::string results(const std::vector<std::string>& hits) {
  std::string s = "{\"results\":[";
  for (size_t i = 0; i < hits.size(); ++i) s += (i ? "," : "") + hits[i];
  return s + "],\"count\":" + std::to_string(hits.size()) + ",\"latency_ms\":0}";
}

struct Seeded : Service {
  Seeded() {
    for (const char* row : kSeed) {
      Reply r = call(QZ_HTTP_POST, "/vectors", row);
      EXPECT_EQ(r.status, 201) << r.body;
    }
  }
};

struct Case {
  QZ_HttpMethod method;
  std::string url;
  const char* body;
  int status;
  std::string expect;  // the whole body, "latency_ms" as 0
};

void run_table(const Service& s, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Reply r = s.call(c.method, c.url, c.body);
    EXPECT_EQ(r.status, c.status) << c.url << " " << (c.body ? c.body : "(no body)");
    EXPECT_EQ(r.norm, c.expect) << c.url << " " << (c.body ? c.body : "(no body)");
  }
}

TEST(RestRoutes, TableOnSeededDatabase) {
  Seeded s;
  const std::string no_body = err("invalid_json", json_error_string(QZ_JSON_ERROR_NULL_INPUT));
  const std::string long_url = "/vectors/2/" + std::string(289, 'x') + "?q=1";
  const std::string row2 = R"({"index":2,"data":[0,2],"metadata":{"color":"blue"}})";
  const std::vector<Case> cases = {
      // Routing: paths, methods, queries, row numbers.
      {QZ_HTTP_GET, "/health", nullptr, 200, R"({"status":"healthy","vector_count":4})"},
      {QZ_HTTP_GET, "/health?verbose=1", nullptr, 200, R"({"status":"healthy","vector_count":4})"},
      {QZ_HTTP_POST, "/health", nullptr, 404, kNotFound},
      {QZ_HTTP_PUT, "/stats", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors", nullptr, 404, kNotFound},
      {QZ_HTTP_POST, "/vectors/12", nullptr, 405,
       err("method_not_allowed", "Method not allowed for this endpoint")},
      {QZ_HTTP_OPTIONS, "/vectors/0", nullptr, 405,
       err("method_not_allowed", "Method not allowed for this endpoint")},
      {QZ_HTTP_HEAD, "/vectors/0", nullptr, 405,
       err("method_not_allowed", "Method not allowed for this endpoint")},
      {QZ_HTTP_GET, "/vectors/abc", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/1x", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/-1", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/+1", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/ 1", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/99999999999999999999999", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/" + std::string(31, '0') + "2", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/vectors/" + std::string(30, '0') + "2", nullptr, 200, row2},
      {QZ_HTTP_GET, "/vectors/2", nullptr, 200, row2},
      {QZ_HTTP_GET, "/vectors/2/x", nullptr, 200, row2},
      {QZ_HTTP_GET, "/vectors/2?x=1", nullptr, 200, row2},
      {QZ_HTTP_GET, long_url, nullptr, 200, row2},
      {QZ_HTTP_GET, "/vectors/0", nullptr, 200,
       R"({"index":0,"data":[0,0],"metadata":{"size":"L","color":"red"}})"},
      {QZ_HTTP_GET, "/vectors/4", nullptr, 404, err("not_found", "Vector not found")},
      {QZ_HTTP_GET, "/nothing", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "", nullptr, 404, kNotFound},
      {QZ_HTTP_GET, "/search", nullptr, 404, kNotFound},
      {QZ_HTTP_POST, "/search/", R"({"query":[0,0]})", 404, kNotFound},
      {QZ_HTTP_POST, "/Search", R"({"query":[0,0]})", 404, kNotFound},
      {QZ_HTTP_GET, "/compact", nullptr, 404, kNotFound},
      {QZ_HTTP_DELETE, "/save", nullptr, 404, kNotFound},

      // k nearest.
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":2})", 200, results({kH0, kH1})},
      {QZ_HTTP_POST, "/search?x", R"({"query":[0,0],"k":2.9})", 200, results({kH0, kH1})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"distance":"manhattan"})", 200,
       results({kH0, kH1, kH2, kH3m})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":"3","distance":"manhattan"})", 200,
       results({kH0, kH1, kH2, kH3m})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":1e300,"distance":"manhattan"})", 200,
       results({kH0, kH1, kH2, kH3m})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":1,"distance":"nonsense"})", 200,
       results({kH0})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,"a"],"k":1})", 400,
       err("invalid_request", "Query elements must be finite numbers within the float range")},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":0})", 500,
       err("search_failed", "Search operation failed")},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":-2})", 500,
       err("search_failed", "Search operation failed")},
      {QZ_HTTP_POST, "/search", R"({"k":2})", 400, err("invalid_request", "Missing 'query' array")},
      {QZ_HTTP_POST, "/search", R"({"query":"0,0"})", 400,
       err("invalid_request", "Missing 'query' array")},
      {QZ_HTTP_POST, "/search", R"([0,0])", 400, err("invalid_request", "Missing 'query' array")},
      {QZ_HTTP_POST, "/search", R"({"query":[0]})", 400,
       err("dimension_mismatch", "Query dimension does not match database")},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0,0]})", 400,
       err("dimension_mismatch", "Query dimension does not match database")},
      {QZ_HTTP_POST, "/search", nullptr, 400, no_body},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0])", 400, bad_json(R"({"query":[0,0])")},

      // Filters: one member matched exactly, several joined by AND; non-strings as JSON text.
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"color":"red"}})", 200,
       results({kH0, kH1})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"color":"red","size":"M"}})", 200,
       results({kH1})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"distance":"manhattan","filter":{"n":5}})", 200,
       results({kH3m})},
      {QZ_HTTP_POST, "/search",
       R"({"query":[0,0],"distance":"manhattan","filter":{"n":5,"obj":{"a":[1,2]}}})", 200,
       results({kH3m})},
      {QZ_HTTP_POST, "/search",
       R"({"query":[0,0],"distance":"manhattan","filter":{"s":"x","n":"5"}})", 200,
       results({kH3m})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"n":6}})", 200, results({})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"n":5,"s":"y"}})", 200, results({})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"color":"green"}})", 200, results({})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":2,"filter":{}})", 200, results({kH0, kH1})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":2,"filter":"red"})", 200,
       results({kH0, kH1})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"my-key":"x","color":"red"}})", 400,
       err("invalid_request", "Filter key cannot be used in a filter expression")},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"color":"red","AND":"x"}})", 400,
       err("invalid_request", "Filter key cannot be used in a filter expression")},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"color":"red","q":"a'b\"c"}})", 400,
       err("invalid_request", "Filter value cannot be used in a filter expression")},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"color":"red","q":"end\\"}})", 400,
       err("invalid_request", "Filter value cannot be used in a filter expression")},

      // Range.
      {QZ_HTTP_POST, "/search/range", R"({"query":[0,0],"radius":0.5})", 200, results({kH0})},
      {QZ_HTTP_POST, "/search/range", R"({"query":[9,9],"radius":0.5})", 200, results({})},
      {QZ_HTTP_POST, "/search/range", R"({"query":[0,0],"radius":-1})", 500,
       err("search_failed", "Range search operation failed")},
      {QZ_HTTP_POST, "/search/range", R"({"query":[0,0],"max_results":0})", 500,
       err("search_failed", "Range search operation failed")},
      {QZ_HTTP_POST, "/search/range", R"({"radius":1})", 400,
       err("invalid_request", "Missing 'query' array")},
      {QZ_HTTP_POST, "/search/range", R"({"query":[1,2,3]})", 400,
       err("dimension_mismatch", "Query dimension does not match database")},
      {QZ_HTTP_POST, "/search/range", "nul", 400, bad_json("nul")},

      // Batch.
      {QZ_HTTP_POST, "/search/batch", R"({"queries":[[0,0],[5,5]],"k":1})", 200,
       R"({"results":[[{"distance":0}],[{"distance":0}]],"query_count":2,"latency_ms":0})"},
      // A short row is padded with 0, a row that is no array is all 0, a long row is cut.
      {QZ_HTTP_POST, "/search/batch", R"({"queries":[[5],"x",[0,2,9]],"k":1})", 200,
       R"({"results":[[{"distance":4}],[{"distance":0}],[{"distance":0}]],"query_count":3,"latency_ms":0})"},
      {QZ_HTTP_POST, "/search/batch", R"({"queries":[[0,0]],"k":100,"distance":"manhattan"})", 200,
       R"({"results":[[{"distance":0},{"distance":1},{"distance":2},{"distance":10}]],"query_count":1,"latency_ms":0})"},
      {QZ_HTTP_POST, "/search/batch", R"({"queries":[[0,0]],"k":0})", 500,
       err("search_failed", "Batch search operation failed")},
      {QZ_HTTP_POST, "/search/batch", R"({"queries":[]})", 400,
       err("invalid_request", "Empty queries array")},
      {QZ_HTTP_POST, "/search/batch", R"({"queries":{}})", 400,
       err("invalid_request", "Missing 'queries' array")},
      {QZ_HTTP_POST, "/search/batch", R"({})", 400,
       err("invalid_request", "Missing 'queries' array")},
      {QZ_HTTP_POST, "/search/batch", nullptr, 400, no_body},

      // Compaction and save of an in-memory database.
      {QZ_HTTP_POST, "/compact", nullptr, 200,
       R"({"success":true,"message":"Compaction completed"})"},
      {QZ_HTTP_POST, "/save", nullptr, 500, err("save_failed", "Save operation failed")},
      {QZ_HTTP_POST, "/save", "{", 500, err("save_failed", "Save operation failed")},
      {QZ_HTTP_POST, "/save", R"({"filepath":7})", 500,
       err("save_failed", "Save operation failed")},
      {QZ_HTTP_POST, "/save", R"({"filepath":"copy.qz"})", 403,
       err("forbidden", "File path must be a bare file name beside the database file")},
  };
  run_table(s, cases);
}

TEST(RestRoutes, TableOnEmptyDatabase) {
  Service s;
  const std::vector<Case> cases = {
      {QZ_HTTP_GET, "/health?verbose=1", nullptr, 200, R"({"status":"healthy","vector_count":0})"},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0]})", 200, results({})},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":1e30,"filter":{"a":"b","c":"d"}})", 200,
       results({})},
      {QZ_HTTP_POST, "/search/range", R"({"query":[0,0],"radius":100})", 200, results({})},
      {QZ_HTTP_POST, "/search/batch", R"({"queries":[[0,0],[1,1]]})", 200,
       R"({"results":[[],[]],"query_count":2,"latency_ms":0})"},
      {QZ_HTTP_GET, "/vectors/0", nullptr, 404, err("not_found", "Vector not found")},
      {QZ_HTTP_PUT, "/vectors/0", nullptr, 404, err("not_found", "Vector not found")},
      {QZ_HTTP_DELETE, "/vectors/0", nullptr, 404,
       err("not_found", "Vector not found or already deleted")},
      {QZ_HTTP_POST, "/vectors", R"({"vectors":[]})", 201,
       R"({"success":true,"inserted":0,"indices":[]})"},
  };
  run_table(s, cases);
}

TEST(RestRoutes, NullArgumentsAndMissingDatabase) {
  QZ_HttpRequest req = rest_test::request(QZ_HTTP_GET, "/health");
  Service s;
  const std::string invalid = err("internal_error", "Invalid request");
  EXPECT_EQ(rest_test::take(rest_route(nullptr, &req)).norm, invalid);
  EXPECT_EQ(rest_test::take(rest_route(&s.ctx, nullptr)).norm, invalid);
  QZ_HttpRequest no_url = rest_test::request(QZ_HTTP_GET, nullptr);
  Reply r = rest_test::take(rest_route(&s.ctx, &no_url));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.norm, invalid);

  // Every route reaches its handler, which finds no database.
  QZ_HandlerContext empty{nullptr, nullptr};
  const std::string unavailable = err("internal_error", "Database not available");
  const std::pair<QZ_HttpMethod, const char*> routes[] = {
      {QZ_HTTP_GET, "/health"},    {QZ_HTTP_GET, "/stats"},         {QZ_HTTP_POST, "/vectors"},
      {QZ_HTTP_GET, "/vectors/1"}, {QZ_HTTP_PUT, "/vectors/1"},     {QZ_HTTP_DELETE, "/vectors/1"},
      {QZ_HTTP_POST, "/search"},   {QZ_HTTP_POST, "/search/range"}, {QZ_HTTP_POST, "/search/batch"},
      {QZ_HTTP_POST, "/compact"},  {QZ_HTTP_POST, "/save"}};
  for (const auto& [m, url] : routes) {
    QZ_HttpRequest q = rest_test::request(m, url, "{}");
    Reply e = rest_test::take(rest_route(&empty, &q));
    EXPECT_EQ(e.status, 500) << url;
    EXPECT_EQ(e.norm, unavailable) << url;
  }
  // Handlers called directly with null arguments.
  EXPECT_EQ(rest_test::take(rest_handle_health(nullptr, nullptr)).norm, unavailable);
  EXPECT_EQ(rest_test::take(rest_handle_vectors_get(nullptr, nullptr, 0)).norm, unavailable);
  EXPECT_EQ(rest_test::take(rest_handle_search(&s.ctx, nullptr)).norm,
            err("invalid_json", "Null input"));
  EXPECT_EQ(rest_test::take(rest_handle_save(&s.ctx, nullptr)).norm,
            err("save_failed", "Save operation failed"));
}

// A host's method field holding a value outside QZ_HttpMethod is read as its integer: no route
// matches it (404; 405 on a row path), and it is never loaded as the enumeration.
TEST(RestRoutes, MethodOutsideTheEnumerationMatchesNoRoute) {
  Seeded s;
  for (const int raw : {6, 7, 42, -1, 0x7fffffff}) {
    for (const auto& [url, status] :
         {std::pair<const char*, int>{"/health", 404}, {"/search", 404}, {"/vectors/0", 405}}) {
      QZ_HttpRequest req = rest_test::request(QZ_HTTP_GET, url, "{}");
      static_assert(sizeof req.method == sizeof raw);
      std::memcpy(&req.method, &raw, sizeof raw);
      EXPECT_EQ(rest_test::take(rest_route(&s.ctx, &req)).status, status) << raw << " " << url;
    }
  }
}

TEST(RestVectors, InsertForms) {
  Service s;
  // One vector; then several, with bad elements skipped and the good ones numbered in order.
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[1,2]})").norm,
            R"({"success":true,"inserted":1,"indices":[0]})");
  Reply many = s.call(QZ_HTTP_POST, "/vectors",
                      R"({"vectors":[{"data":[3,4]},{"data":[1]},{"nodata":1},5,
                          {"data":[5,6],"metadata":{"k":"v"}},{"data":[1,2,3]},
                          {"data":[7,"x"],"metadata":{}},{"data":[7,1e999]},
                          {"data":[7,0],"metadata":{}}]})");
  EXPECT_EQ(many.status, 201);
  EXPECT_EQ(many.norm, R"({"success":true,"inserted":3,"indices":[1,2,3]})");
  // "vectors" that is not an array leaves the single form.
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"vectors":{},"data":[8,8]})").norm,
            R"({"success":true,"inserted":1,"indices":[4]})");
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/2").norm,
            R"({"index":2,"data":[5,6],"metadata":{"k":"v"}})");
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/3").norm, R"({"index":3,"data":[7,0],"metadata":{}})");

  // Metadata values that are not strings are stored as their compact JSON text.
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors",
                   R"({"data":[0,1],"metadata":{"n":5,"f":1.5,"b":true,"z":null,
                       "o":{"x": [1, "y"]},"a":[ ]}})")
                .norm,
            R"({"success":true,"inserted":1,"indices":[5]})");
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/5").norm,
            R"({"index":5,"data":[0,1],"metadata":{"a":"[]","o":"{\"x\":[1,\"y\"]}","z":"null",)"
            R"("b":"true","f":"1.5","n":"5"}})");

  const struct {
    const char* body;
    std::string expect;
  } refusals[] = {
      {R"({"data":[1]})", err("dimension_mismatch", "Vector dimension does not match database")},
      {R"({"data":[1,2,3]})",
       err("dimension_mismatch", "Vector dimension does not match database")},
      {R"({"metadata":{"k":"v"}})", err("invalid_request", "Missing 'data' or 'vectors' field")},
      {R"({"data":"1,2"})", err("invalid_request", "Missing 'data' or 'vectors' field")},
      {R"([1,2])", err("invalid_request", "Missing 'data' or 'vectors' field")},
      {R"({"data":[1,2])", bad_json(R"({"data":[1,2])")},
      {R"({"data":[1,2]} x)", bad_json(R"({"data":[1,2]} x)")},
      {"\"\\x\"", bad_json("\"\\x\"")},
      {nullptr, err("invalid_json", "Null input")},
  };
  for (const auto& c : refusals) {
    Reply r = s.call(QZ_HTTP_POST, "/vectors", c.body);
    EXPECT_EQ(r.status, 400) << (c.body ? c.body : "(none)");
    EXPECT_EQ(r.norm, c.expect) << (c.body ? c.body : "(none)");
  }
  EXPECT_EQ(database_count(s.db.get()), 6u);

  // A vector the database refuses (here a vector-count limit) is reported as not inserted.
  QZ_ResourceLimits lim{0, 6, 0};
  ASSERT_EQ(db_set_resource_limits(s.db.get(), &lim), 0);
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[9,9]})").norm,
            R"({"success":true,"inserted":0,"indices":[]})");
}

TEST(RestVectors, ReadUpdateDeleteLiveDeletedAndMissingRows) {
  Seeded s;
  EXPECT_EQ(s.call(QZ_HTTP_PUT, "/vectors/1", R"({"data":[3,-3]})").norm,
            R"({"success":true,"message":"Vector updated"})");
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/1").norm,
            R"({"index":1,"data":[3,-3],"metadata":{"size":"M","color":"red"}})");

  const struct {
    const char* url;
    const char* body;
    int status;
    std::string expect;
  } puts[] = {
      {"/vectors/4", nullptr, 404, err("not_found", "Vector not found")},  // before the body
      {"/vectors/1", nullptr, 400, err("invalid_json", "Null input")},
      {"/vectors/1", "{", 400, bad_json("{")},
      {"/vectors/1", R"({"data":[1]})", 400,
       err("dimension_mismatch", "Vector dimension does not match database")},
      {"/vectors/1", R"({"metadata":{}})", 400, err("invalid_request", "Missing 'data' array")},
  };
  for (const auto& c : puts) {
    Reply r = s.call(QZ_HTTP_PUT, c.url, c.body);
    EXPECT_EQ(r.status, c.status) << c.url << (c.body ? c.body : "");
    EXPECT_EQ(r.norm, c.expect) << c.url << (c.body ? c.body : "");
  }
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/1").norm,
            R"({"index":1,"data":[3,-3],"metadata":{"size":"M","color":"red"}})");

  EXPECT_EQ(s.call(QZ_HTTP_DELETE, "/vectors/3").norm, R"({"success":true,"deleted_index":3})");
  EXPECT_EQ(s.call(QZ_HTTP_DELETE, "/vectors/3").norm,
            err("not_found", "Vector not found or already deleted"));
  EXPECT_EQ(s.call(QZ_HTTP_DELETE, "/vectors/9").norm,
            err("not_found", "Vector not found or already deleted"));
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/3").norm, err("not_found", "Vector has been deleted"));
  Reply put_dead = s.call(QZ_HTTP_PUT, "/vectors/3", R"({"data":[1,1]})");
  EXPECT_EQ(put_dead.status, 500);
  EXPECT_EQ(put_dead.norm, err("update_failed", "Failed to update vector"));
  // The deleted row is gone from searches; numbering stays.
  EXPECT_EQ(
      s.call(QZ_HTTP_POST, "/search", R"({"query":[4,-3],"k":1,"distance":"manhattan"})").norm,
      results({R"({"distance":1,"data":[3,-3],"metadata":{"size":"M","color":"red"}})"}));
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[6,6]})").norm,
            R"({"success":true,"inserted":1,"indices":[4]})");

  // One of five deleted: 20 % is still healthy; then degraded, then unhealthy.
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health").norm, R"({"status":"healthy","vector_count":5})");
  EXPECT_EQ(s.call(QZ_HTTP_DELETE, "/vectors/0").status, 200);
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health").norm, R"({"status":"degraded","vector_count":5})");
  EXPECT_EQ(s.call(QZ_HTTP_DELETE, "/vectors/1").status, 200);
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health").norm, R"({"status":"unhealthy","vector_count":5})");
}

TEST(RestVectors, RowOfADatabaseWithoutRowStore) {
  // No index kind without a row store is part of this build yet: the handle's store is taken
  // away for the duration of the calls.
  Seeded s;
  QZ_SoAStorage* store = s.db->soa_storage;
  s.db->soa_storage = nullptr;
  Reply missing_store = s.call(QZ_HTTP_GET, "/vectors/1");
  Reply past_count = s.call(QZ_HTTP_GET, "/vectors/4");
  s.db->soa_storage = store;
  EXPECT_EQ(missing_store.status, 500);
  EXPECT_EQ(missing_store.norm, err("internal_error", "Storage not available"));
  EXPECT_EQ(past_count.norm, err("not_found", "Vector not found"));
}

// A request whose body is exactly `body`, zero bytes included.
Reply call_bytes(const Service& s, QZ_HttpMethod m, const char* url, const std::string& body) {
  QZ_HttpRequest r = rest_test::request(m, url);
  r.body = body.data();
  r.body_length = body.size();
  return rest_test::take(rest_route(&s.ctx, &r));
}

// Bodies the handlers must refuse whole: bytes after the document (a zero byte too), strings that
// would become other C strings or other text in replies, and vector or query elements that are
// not finite float numbers. Each answers its status, and the database is left as it was.
TEST(RestBodies, RefusedBodiesChangeNothing) {
  using namespace std::string_literals;
  Service s;
  const char* const row0 = R"({"index":0,"data":[0,5],"metadata":{"tag":"base"}})";
  ASSERT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[0,5],"metadata":{"tag":"base"}})").status,
            201);
  const char* const kJson = "invalid_json";
  const char* const kRequest = "invalid_request";
  const struct {
    QZ_HttpMethod method;
    const char* url;
    std::string body;
    int status;
    const char* error;  // null: the 201 of a batch with nothing inserted
  } cases[] = {
      // U+0000 in a metadata value or key, escaped or raw.
      {QZ_HTTP_POST, "/vectors", R"({"data":[1,2],"metadata":{"tag":"ab\u0000cd"}})", 400, kJson},
      {QZ_HTTP_POST, "/vectors", R"({"data":[1,2],"metadata":{"ab\u0000cd":"x"}})", 400, kJson},
      {QZ_HTTP_POST, "/vectors", R"({"data":[1,2],"metadata":{"tag":"\u0000"}})", 400, kJson},
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,2],\"metadata\":{\"t\":\"a\0b\"}}"s, 400, kJson},
      {QZ_HTTP_POST, "/vectors", R"({"vectors":[{"data":[1,2],"metadata":{"t":"\u0000"}}]})", 400,
       kJson},
      // Bytes after the document within the length.
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,2]}\0garbage"s, 400, kJson},
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,2]}\0"s, 400, kJson},
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,2]}\n\0\n"s, 400, kJson},
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,\0 2]}"s, 400, kJson},
      // Text that is not UTF-8, from a lone surrogate escape or from raw bytes.
      {QZ_HTTP_POST, "/vectors", R"({"data":[1,2],"metadata":{"t":"\ud800"}})", 400, kJson},
      {QZ_HTTP_POST, "/vectors", R"({"data":[1,2],"metadata":{"t":"\udc00x"}})", 400, kJson},
      {QZ_HTTP_POST, "/vectors", R"({"data":[1,2],"metadata":{"\uDBFF":"x"}})", 400, kJson},
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,2],\"metadata\":{\"t\":\"\xff\"}}", 400, kJson},
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,2],\"metadata\":{\"t\xc0\xaf\":\"x\"}}", 400, kJson},
      {QZ_HTTP_POST, "/vectors", "{\"data\":[1,2],\"metadata\":{\"t\":\"\xed\xa0\x80\"}}", 400,
       kJson},
      // Elements that are not numbers, or no finite float.
      {QZ_HTTP_POST, "/vectors", R"({"data":["1","2"]})", 400, kRequest},
      {QZ_HTTP_POST, "/vectors", R"({"data":[true,null]})", 400, kRequest},
      {QZ_HTTP_POST, "/vectors", R"({"data":[{},[]]})", 400, kRequest},
      {QZ_HTTP_POST, "/vectors", R"({"data":[1e999,0]})", 400, kRequest},
      {QZ_HTTP_POST, "/vectors", R"({"data":[0,-1e999]})", 400, kRequest},
      {QZ_HTTP_POST, "/vectors", R"({"data":[3.5e38,0]})", 400, kRequest},
      {QZ_HTTP_POST, "/vectors", R"({"data":[0,-3.5e38]})", 400, kRequest},
      {QZ_HTTP_POST, "/vectors",
       R"({"vectors":[{"data":["1","2"]},{"data":[true,1]},{"data":[1e999,1]},)"
       R"({"data":[1,3.5e38]}]})",
       201, nullptr},
      // Updates.
      {QZ_HTTP_PUT, "/vectors/0", R"({"data":["1","2"]})", 400, kRequest},
      {QZ_HTTP_PUT, "/vectors/0", R"({"data":[null,1]})", 400, kRequest},
      {QZ_HTTP_PUT, "/vectors/0", R"({"data":[1e999,1]})", 400, kRequest},
      {QZ_HTTP_PUT, "/vectors/0", R"({"data":[1,3.5e38]})", 400, kRequest},
      {QZ_HTTP_PUT, "/vectors/0", "{\"data\":[1,2]}\0x"s, 400, kJson},
      // Searches.
      {QZ_HTTP_POST, "/search", R"({"query":["0",0]})", 400, kRequest},
      {QZ_HTTP_POST, "/search", R"({"query":[0,1e999]})", 400, kRequest},
      {QZ_HTTP_POST, "/search", R"({"query":[3.5e38,0]})", 400, kRequest},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"tag":"base\u0000x"}})", 400, kJson},
      {QZ_HTTP_POST, "/search", R"({"query":[0,0],"filter":{"tag\u0000x":"base"}})", 400, kJson},
      {QZ_HTTP_POST, "/search", "{\"query\":[0,0]}\0x"s, 400, kJson},
      {QZ_HTTP_POST, "/search/range", R"({"query":[0,true]})", 400, kRequest},
      {QZ_HTTP_POST, "/search/range", R"({"query":[0,-3.5e38],"radius":9})", 400, kRequest},
      {QZ_HTTP_POST, "/search/batch", "{\"queries\":[[0,0]]}\0"s, 400, kJson},
      // A file name cut at U+0000 would name another file.
      {QZ_HTTP_POST, "/save", R"({"filepath":"a\u0000.qz"})", 400, kJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + testing::PrintToString(c.body));
    Reply r = call_bytes(s, c.method, c.url, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(r.norm, R"({"success":true,"inserted":0,"indices":[]})");
    }
    EXPECT_EQ(database_count(s.db.get()), 1u);
    EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/0").norm, row0);
  }
  // The messages of the element refusals.
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[1,"2"]})").message(),
            "Vector elements must be finite numbers within the float range");
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/search", R"({"query":[1,"2"]})").message(),
            "Query elements must be finite numbers within the float range");
  EXPECT_EQ(call_bytes(s, QZ_HTTP_POST, "/vectors", "{\"data\":[1,2]}\0"s).message(),
            "Unexpected token");
}

// What the refusals leave alone: white space after the document, the float range's own edges,
// U+0000 outside strings' reach, and UTF-8 text, which comes back byte for byte.
TEST(RestBodies, AcceptedBodiesAroundTheRefusals) {
  Service s;
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", "{\"data\":[1,2]} \r\n\t").status, 201);
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[3.4028234e38,-1e-60]})").status, 201);
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/1").norm,
            R"({"index":1,"data":[3.4028234663852886e+38,-0],"metadata":{}})");
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors",
                   "{\"data\":[0,1],\"metadata\":{\"caf\\u00e9\":\"\\ud83d\\ude00 \xe2\x82\xac\"}}")
                .status,
            201);
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/vectors/2").norm,
            "{\"index\":2,\"data\":[0,1],\"metadata\":{\"caf\xc3\xa9\":\"\xf0\x9f\x98\x80 "
            "\xe2\x82\xac\"}}");
  EXPECT_EQ(s.call(QZ_HTTP_PUT, "/vectors/0", R"({"data":[-3.4028234e38,0]})").status, 200);
  EXPECT_EQ(database_count(s.db.get()), 3u);
}

// A batch search treats an element that is no finite float as it treats one that is not a
// number: it sets no float of its row (0), and the other queries are served.
TEST(RestBodies, BatchQueryElementsThatAreNoFiniteFloat) {
  Service s;
  ASSERT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[0,0]})").status, 201);
  ASSERT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[3,4]})").status, 201);
  Reply r = s.call(QZ_HTTP_POST, "/search/batch",
                   R"({"queries":[[1e999,4],["x",4],[3.5e38,4],[-1e999,4],[3,4]],"k":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.norm,
            R"({"results":[[{"distance":3}],[{"distance":3}],[{"distance":3}],[{"distance":3}],)"
            R"([{"distance":0}]],"query_count":5,"latency_ms":0})");
}

TEST(RestStats, CountersAndFigures) {
  Seeded s;
  s.call(QZ_HTTP_POST, "/search", R"({"query":[0,0]})");
  s.call(QZ_HTTP_POST, "/search/batch", R"({"queries":[[0,0],[1,1]]})");
  s.call(QZ_HTTP_POST, "/search/range", R"({"query":[0,0]})");
  Reply r = s.call(QZ_HTTP_GET, "/stats");
  ASSERT_EQ(r.status, 200);
  const std::string memory = std::to_string(db_get_memory_usage(s.db.get()));
  EXPECT_EQ(r.norm, R"({"total_vectors":4,"total_inserts":4,"total_queries":2,)"
                    R"("total_range_queries":1,"memory_bytes":)" +
                        memory + R"(,"dimension":2})");
}

// Range hits come in the index's walk order; compared as a set here.
TEST(RestSearch, RangeFindsWhatIsWithinTheRadius) {
  Seeded s;
  Reply r = s.call(QZ_HTTP_POST, "/search/range", R"({"query":[0,0]})");  // radius 1 by default
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> got;
  const QZ_JsonValue* hits = json_object_get(r.tree.get(), "results");
  for (size_t i = 0; i < json_array_length(hits); ++i)
    got.push_back(rest_test::stringify(json_array_get(hits, i)));
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {kH0, kH1};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  double count = 0;
  ASSERT_EQ(json_get_number(json_object_get(r.tree.get(), "count"), &count), QZ_JSON_OK);
  EXPECT_EQ(count, 2);

  Reply one =
      s.call(QZ_HTTP_POST, "/search/range", R"({"query":[0,0],"radius":3,"max_results":1})");
  EXPECT_EQ(json_array_length(json_object_get(one.tree.get(), "results")), 1u);
  // A max_results far beyond the rows only returns the rows there are.
  Reply all =
      s.call(QZ_HTTP_POST, "/search/range", R"({"query":[0,0],"radius":100,"max_results":1e18})");
  EXPECT_EQ(json_array_length(json_object_get(all.tree.get(), "results")), 4u);
}

TEST(RestSearch, BatchLimitAndRoomForHits) {
  Seeded s;
  auto batch = [&](size_t q, const char* k) {
    std::string body = "{\"k\":" + std::string(k) + ",\"queries\":[";
    for (size_t i = 0; i < q; ++i) body += i ? ",[0,0]" : "[0,0]";
    body += "]}";
    return s.call(QZ_HTTP_POST, "/search/batch", body.c_str());
  };
  Reply full = batch(10000, "1");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(json_array_length(json_object_get(full.tree.get(), "results")), 10000u);
  EXPECT_EQ(batch(10001, "1").norm,
            err("invalid_request", "Batch query count exceeds maximum of 10000"));
  // 10000 queries with a k of 10^15 would ask for 10^19 records; the database holds 4 rows, so
  // each query is answered with its 4 hits.
  Reply wide = batch(10000, "1e15");
  ASSERT_EQ(wide.status, 200);
  const QZ_JsonValue* res = json_object_get(wide.tree.get(), "results");
  EXPECT_EQ(json_array_length(json_array_get(res, 9999)), 4u);
  // The same for a single search and a range search.
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":1e18})").status, 200);
}

// The hits a reply may hold, each its result record and a copy of its vector, are weighed
// against the request size limit before any room is made: at the limit the search runs, one hit
// past it is 400 invalid_request. k beyond the rows held counts as the rows held.
TEST(RestSearch, ReplySizeIsBoundedByTheRequestLimit) {
  Seeded s;  // 4 rows of 2 floats
  QZ_ServerConfig cfg;
  server_config_init(&cfg);
  const size_t per_hit = sizeof(QZ_SearchResult) + 2 * sizeof(float);
  cfg.max_request_body_bytes = 3 * per_hit;
  s.ctx.config = &cfg;
  const std::string too_large = err("invalid_request", "Reply would exceed the request size limit");
  const struct {
    const char* url;
    const char* body;
    int status;
  } cases[] = {
      {"/search", R"({"query":[0,0],"k":3})", 200},
      {"/search", R"({"query":[0,0],"k":4})", 400},
      {"/search", R"({"query":[0,0],"k":1e15})", 400},
      {"/search", R"({"query":[0,0],"k":4,"filter":{"color":"blue"}})", 400},
      {"/search/range", R"({"query":[0,0],"radius":100,"max_results":3})", 200},
      {"/search/range", R"({"query":[0,0],"radius":100})", 400},  // 100 by default
      {"/search/batch", R"({"queries":[[0,0]],"k":3})", 200},
      {"/search/batch", R"({"queries":[[0,0],[1,1]],"k":2})", 400},
      {"/search/batch", R"({"queries":[[0,0],[1,1],[2,2]],"k":1})", 200},
  };
  for (const auto& c : cases) {
    Reply r = s.call(QZ_HTTP_POST, c.url, c.body);
    EXPECT_EQ(r.status, c.status) << c.url << " " << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.norm, too_large) << c.url << " " << c.body;
    }
  }
  // Settings with a limit of 0, or none at all, take the default limit: a small reply fits.
  cfg.max_request_body_bytes = 0;
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":4})").status, 200);
  s.ctx.config = nullptr;
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":4})").status, 200);
}

// "latency_ms" is wall time: a search that waits for the database's write lock reports at least
// the time it waited (processor time would be near 0, the thread sleeps). The lock is released
// only once the searching thread is seen asleep, that is blocked inside the search.
TEST(RestSearch, LatencyIsWallTimeIncludingLockWaits) {
  Seeded s;
  std::atomic<pid_t> tid{0};
  Reply r;
  const auto held = std::chrono::milliseconds(200);
  {
    qz::db::WriteGuard lock(s.db->gate, s.db->rwlock);
    std::thread searcher([&] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      r = s.call(QZ_HTTP_POST, "/search", R"({"query":[0,0],"k":1})");
    });
    auto asleep = [&] {
      const pid_t t = tid.load();
      if (t == 0) return false;
      std::ifstream f("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(f, line);
      const size_t close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    };
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!asleep() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(held);  // the wait being measured, not a synchronisation
    lock.release();
    searcher.join();
  }
  ASSERT_EQ(r.status, 200) << r.body;
  double ms = 0;
  rest_test::Json sent(json_parse(r.body.c_str(), nullptr));  // r.tree has it set to 0
  ASSERT_EQ(json_get_number(json_object_get(sent.get(), "latency_ms"), &ms), QZ_JSON_OK);
  EXPECT_GE(ms, static_cast<double>(held.count()));
}

// The expression built from a many-member filter must read back as exactly the stored values:
// every value either round-trips through the filter language or is refused, never widened.
TEST(RestFilter, LiteralsRoundTripThroughTheFilterLanguage) {
  const char* const values[] = {"red",         "",       "a b",   "say \"hi\"", "it's",
                                "a\\b",        "a\\\"b", "x\\\\", "\\'",        "'\"",
                                "end\\",       "a'b\"c", "==",    "(x) AND y",  "tab\tnl\n",
                                "caf\xc3\xa9", "\\",     "\"",    "'",          "\\\\\\"};
  for (const char* v : values) {
    std::string lit;
    const bool ok = qz::rest::quote_literal(v, &lit);
    // Whether any quote kind could carry it: a trailing lone backslash, or both quote kinds
    // unescaped, cannot be carried.
    if (!ok) {
      const std::string sv(v);
      size_t trailing = 0;
      while (trailing < sv.size() && sv[sv.size() - 1 - trailing] == '\\') ++trailing;
      const bool both = sv.find('"') != std::string::npos && sv.find('\'') != std::string::npos;
      EXPECT_TRUE(trailing % 2 == 1 || both) << v;
      continue;
    }
    const std::string expr = "k == " + lit;
    QZ_Filter* f = filter_parse(expr.c_str());
    ASSERT_NE(f, nullptr) << expr;
    QZ_Metadata same{const_cast<char*>("k"), const_cast<char*>(v), nullptr};
    std::string other_text = std::string(v) + "x";
    QZ_Metadata other{const_cast<char*>("k"), other_text.data(), nullptr};
    float d = 0;
    QZ_Vector a{1, &d, &same}, b{1, &d, &other};
    EXPECT_EQ(filter_eval(f, &a), 1) << expr;
    EXPECT_EQ(filter_eval(f, &b), 0) << expr;
    filter_destroy(f);
  }

  EXPECT_TRUE(qz::rest::filter_identifier("color"));
  EXPECT_TRUE(qz::rest::filter_identifier("_a.b_9"));
  for (const char* bad :
       {"", "9a", "a-b", "a b", ".a", "and", "Or", "NOT", "contains", "PREFIX", "caf\xc3\xa9"})
    EXPECT_FALSE(qz::rest::filter_identifier(bad)) << bad;
  EXPECT_TRUE(qz::rest::filter_identifier("android"));
}

TEST(RestFilter, ManyMemberFiltersMatchExactly) {
  Service s;
  ASSERT_EQ(s.call(QZ_HTTP_POST, "/vectors",
                   R"({"vectors":[{"data":[0,0],"metadata":{"q":"say \"hi\"","t":"a\\b"}},
                                  {"data":[1,0],"metadata":{"q":"say hi","t":"a\\b"}},
                                  {"data":[2,0],"metadata":{"q":"it's","t":"x"}}]})")
                .status,
            201);
  auto rows = [&](const std::string& filter) {
    Reply r =
        s.call(QZ_HTTP_POST, "/search", ("{\"query\":[0,0],\"filter\":" + filter + "}").c_str());
    std::vector<std::string> out;
    const QZ_JsonValue* hits = json_object_get(r.tree.get(), "results");
    for (size_t i = 0; i < json_array_length(hits); ++i)
      out.push_back(rest_test::stringify(json_get_path(json_array_get(hits, i), "data")));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(rows(R"({"q":"say \"hi\"","t":"a\\b"})"), V{"[0,0]"});
  EXPECT_EQ(rows(R"({"t":"a\\b","q":"say hi"})"), V{"[1,0]"});
  EXPECT_EQ(rows(R"({"q":"it's","t":"x"})"), V{"[2,0]"});
  EXPECT_EQ(rows(R"({"q":"it","t":"x"})"), V{});

  // The expression must fit in 2047 bytes: "k == " plus quotes and " AND " around the values.
  auto two = [](size_t n) {
    return R"({"query":[0,0],"filter":{"a":"x","b":")" + std::string(n, 'v') + "\"}}";
  };
  const size_t fits = 2047 - std::string(R"(a == "x" AND b == "")").size();
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/search", two(fits).c_str()).norm, results({}));
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/search", two(fits + 1).c_str()).norm,
            err("invalid_request", "Filter expression too long"));
  // One member is matched as a pair, whatever its length or bytes.
  const std::string one =
      R"({"query":[0,0],"filter":{"my key!":")" + std::string(5000, 'z') + "\"}}";
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/search", one.c_str()).norm, results({}));
}

// Five of 500 rows match, each behind nearer rows that do not: a filtered search answers
// min(k, 5) hits, nearest first, with a one-member filter (a pair) and a two-member one (an
// expression) alike.
TEST(RestFilter, RareMatchesGiveMinOfKAndMatches) {
  Service s;
  for (int i = 0; i < 500; ++i) {
    const std::string row = "{\"data\":[" + std::to_string(i) + ",0],\"metadata\":{\"tag\":\"" +
                            (i % 100 == 50 ? "hit" : "miss") + "\",\"grp\":\"g\"}}";
    ASSERT_EQ(s.call(QZ_HTTP_POST, "/vectors", row.c_str()).status, 201);
  }
  struct Case {
    const char* filter;
    int k;
    std::vector<std::string> expect;  // the hits' data, in reply order
  } cases[] = {
      {R"({"tag":"hit"})", 10, {"[50,0]", "[150,0]", "[250,0]", "[350,0]", "[450,0]"}},
      {R"({"tag":"hit"})", 2, {"[50,0]", "[150,0]"}},
      {R"({"tag":"hit","grp":"g"})", 10, {"[50,0]", "[150,0]", "[250,0]", "[350,0]", "[450,0]"}},
      {R"({"grp":"g","tag":"hit"})", 3, {"[50,0]", "[150,0]", "[250,0]"}},
  };
  for (const Case& c : cases) {
    const std::string body =
        "{\"query\":[0,0],\"k\":" + std::to_string(c.k) + ",\"filter\":" + c.filter + "}";
    Reply r = s.call(QZ_HTTP_POST, "/search", body.c_str());
    ASSERT_EQ(r.status, 200) << r.body;
    const QZ_JsonValue* hits = json_object_get(r.tree.get(), "results");
    std::vector<std::string> got;
    for (size_t i = 0; i < json_array_length(hits); ++i) {
      const QZ_JsonValue* h = json_array_get(hits, i);
      got.push_back(rest_test::stringify(json_get_path(h, "data")));
      EXPECT_STREQ(json_get_string_path(h, "metadata.tag"), "hit") << body;
    }
    EXPECT_EQ(got, c.expect) << body;
    double count = -1;
    EXPECT_EQ(json_get_number(json_object_get(r.tree.get(), "count"), &count), QZ_JSON_OK);
    EXPECT_EQ(count, static_cast<double>(c.expect.size())) << body;
  }
}

TEST(RestSave, TargetsAreBareNamesBesideTheOwnFile) {
  Service s;
  const std::string forbidden =
      err("forbidden", "File path must be a bare file name beside the database file");
  // The handle's own file is set by hand, in a directory that does not exist.
  s.db->filepath = "/srv/data/main.qz";
  const struct {
    const char* body;
    int status;
    std::string expect;
  } cases[] = {
      // Accepted targets reach the save, which fails: the directory does not exist.
      {nullptr, 500, err("save_failed", "Save operation failed")},
      {R"({"filepath":"copy.qz"})", 500, err("save_failed", "Save operation failed")},
      {R"({"filepath":null})", 500, err("save_failed", "Save operation failed")},
      {R"({"other":"x"})", 500, err("save_failed", "Save operation failed")},
      {R"({"filepath":"/etc/passwd"})", 403, forbidden},
      {R"({"filepath":"../main.qz"})", 403, forbidden},
      {R"({"filepath":"a/b.qz"})", 403, forbidden},
      {R"({"filepath":".."})", 403, forbidden},
      {R"({"filepath":"."})", 403, forbidden},
      {R"({"filepath":""})", 403, forbidden},
      {R"({"filepath":"main.qz.wal"})", 403, forbidden},
      {R"({"filepath":"main.qz.tmp"})", 403, forbidden},
      {R"({"filepath":"main.qz.WAL"})", 403, forbidden},
      {R"({"filepath":".hidden"})", 403, forbidden},
      {R"({"filepath":"x\u0000/etc/passwd"})", 400, err("invalid_json", "Invalid string")},
  };
  for (const auto& c : cases) {
    Reply r = s.call(QZ_HTTP_POST, "/save", c.body);
    EXPECT_EQ(r.status, c.status) << (c.body ? c.body : "(none)");
    EXPECT_EQ(r.norm, c.expect) << (c.body ? c.body : "(none)");
  }
  s.db->filepath.clear();
}

TEST(RestSave, SavesTheOwnFileAndACopyBesideIt) {
  char dir[] = "/tmp/qz_rest_save_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string own = std::string(dir) + "/main.qz", copy = std::string(dir) + "/copy.qz";
  Service s;
  s.db.reset(db_open(own.c_str(), 2, QZ_INDEX_TYPE_KDTREE));
  ASSERT_TRUE(s.db);
  s.ctx.db = s.db.get();
  float v[2] = {1.0f, 2.0f};
  ASSERT_EQ(db_add_vector(s.db.get(), v, 2), 0);

  Reply r = s.call(QZ_HTTP_POST, "/save", nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.norm, "{\"success\":true,\"filepath\":\"" + own + "\"}");
  r = s.call(QZ_HTTP_POST, "/save", R"({"filepath":"copy.qz"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.norm, "{\"success\":true,\"filepath\":\"" + copy + "\"}");
  s.db.reset();
  s.ctx.db = nullptr;

  // The copy is a whole database of its own.
  QZ_Database* back = db_open_from_memory(nullptr, 0, 2, QZ_INDEX_TYPE_KDTREE);
  EXPECT_EQ(back, nullptr);
  back = db_open_mmap(copy.c_str(), 2, QZ_INDEX_TYPE_KDTREE);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(database_count(back), 1u);
  db_close(back);
  for (const std::string& f : {own, own + ".wal", copy, std::string(dir) + "/.main.qz.lock"})
    std::remove(f.c_str());
  rmdir(dir);
}

TEST(RestAuth, KeyIsTheWholeToken) {
  Seeded s;
  QZ_ServerConfig cfg;
  server_config_init(&cfg);
  cfg.api_key = "s3cret";
  s.ctx.config = &cfg;
  const std::string refused = err("unauthorized", "Missing or invalid API key");
  const struct {
    const char* auth;
    bool ok;
  } cases[] = {
      {"s3cret", true},          {"Bearer s3cret", true},   {"bearer s3cret", true},
      {"BEARER s3cret", true},   {nullptr, false},          {"", false},
      {"s3cre", false},          {"s3cretX", false},        {"xs3cret", false},
      {"Bearer s3cretX", false}, {"Bearer  s3cret", false}, {"Bearer", false},
      {"Bearer ", false},        {"Basic s3cret", false},   {"S3CRET", false},
      {"s3cret s3cret", false},  {"Bearers3cret", false},
  };
  for (const auto& c : cases) {
    for (const char* url : {"/health", "/nothing"}) {
      Reply r = s.call(QZ_HTTP_GET, url, nullptr, c.auth);
      if (c.ok) {
        EXPECT_NE(r.status, 401) << (c.auth ? c.auth : "(none)");
      } else {
        EXPECT_EQ(r.status, 401) << (c.auth ? c.auth : "(none)") << " " << url;
        EXPECT_EQ(r.norm, refused);
      }
    }
  }
  // Refused before any handler runs: nothing is inserted.
  EXPECT_EQ(s.call(QZ_HTTP_POST, "/vectors", R"({"data":[1,1]})", "wrong").status, 401);
  EXPECT_EQ(database_count(s.db.get()), 4u);

  // A key that itself starts with the scheme word still needs to be the whole token.
  cfg.api_key = "Bearer x";
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health", nullptr, "Bearer x").status, 200);
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health", nullptr, "Bearer Bearer x").status, 200);
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health", nullptr, "x").status, 401);

  // No key (null or empty) means no check.
  cfg.api_key = "";
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health").status, 200);
  cfg.api_key = nullptr;
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health", nullptr, "anything").status, 200);
}

TEST(RestResponses, BuildersAndFree) {
  EXPECT_EQ(
      rest_test::take(rest_response_error(QZ_HTTP_429_TOO_MANY_REQUESTS, nullptr, nullptr)).norm,
      err("error", "An error occurred"));
  Reply e = rest_test::take(rest_response_error(QZ_HTTP_503_SERVICE_UNAVAILABLE, "busy", "\"q\""));
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.body, R"({"error":"busy","message":"\"q\""})");
  EXPECT_EQ(rest_test::take(rest_response_success(nullptr)).body, R"({"success":true})");
  EXPECT_EQ(rest_test::take(rest_response_success("done")).body,
            R"({"success":true,"message":"done"})");
  QZ_JsonValue* v = json_array();
  json_array_push(v, json_number(1.5));
  Reply j = rest_test::take(rest_response_json(v));  // takes v over
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.body, "[1.5]");
  EXPECT_EQ(rest_response_json(nullptr), nullptr);
  rest_response_free(nullptr);
}

TEST(RestParsing, BodyPathAndQueryHelpers) {
  QZ_JsonError e = QZ_JSON_OK;
  EXPECT_EQ(rest_parse_body(nullptr, &e), nullptr);
  EXPECT_EQ(e, QZ_JSON_ERROR_NULL_INPUT);
  QZ_HttpRequest r = rest_test::request(QZ_HTTP_POST, "/x", "{}");
  r.body_length = 0;
  e = QZ_JSON_OK;
  EXPECT_EQ(rest_parse_body(&r, &e), nullptr);
  EXPECT_EQ(e, QZ_JSON_ERROR_NULL_INPUT);
  // Only body_length bytes count: a body not followed by a zero byte is read no further.
  const char raw[] = {'{', '}', 'x', 'x'};
  r.body = raw;
  r.body_length = 2;
  QZ_JsonValue* v = rest_parse_body(&r, &e);
  EXPECT_EQ(e, QZ_JSON_OK);
  EXPECT_TRUE(json_is_object(v));
  json_free(v);
  r.body_length = 3;
  EXPECT_EQ(rest_parse_body(&r, &e), nullptr);
  EXPECT_EQ(e, QZ_JSON_ERROR_UNEXPECTED_TOKEN);
  EXPECT_EQ(rest_parse_body(&r, nullptr), nullptr);

  char p[8];
  const struct {
    const char* url;
    const char* prefix;
    size_t size;
    int rc;
    const char* out;
  } paths[] = {
      {"/vectors/12", "/vectors/", 8, 0, "12"},
      {"/vectors/7/x", "/vectors/", 8, 0, "7"},
      {"/vectors/7?a=/b", "/vectors/", 8, 0, "7"},
      {"/vectors/abc", "/vectors/", 8, 0, "abc"},
      {"/vectors/", "/vectors/", 8, -1, nullptr},
      {"/vectors//1", "/vectors/", 8, -1, nullptr},
      {"/vector/1", "/vectors/", 8, -1, nullptr},
      {"/vectors/1234567", "/vectors/", 8, 0, "1234567"},
      {"/vectors/12345678", "/vectors/", 8, -1, nullptr},
      {"/vectors/1", "/vectors/", 0, -1, nullptr},
  };
  for (const auto& c : paths) {
    EXPECT_EQ(rest_parse_path_param(c.url, c.prefix, p, c.size), c.rc) << c.url;
    if (c.rc == 0) {
      EXPECT_STREQ(p, c.out) << c.url;
    }
  }
  EXPECT_EQ(rest_parse_path_param(nullptr, "/", p, 8), -1);
  EXPECT_EQ(rest_parse_path_param("/a", nullptr, p, 8), -1);
  EXPECT_EQ(rest_parse_path_param("/a", "/", nullptr, 8), -1);

  const struct {
    const char* qs;
    const char* key;
    size_t size;
    int rc;
    const char* out;
  } queries[] = {
      {"a=1&b=2", "b", 8, 0, "2"},         {"a=1&b=2", "a", 8, 0, "1"},
      {"ab=1&a=2", "a", 8, 0, "2"},        {"a=1&a=2", "a", 8, 0, "1"},
      {"a=%20x", "a", 8, 0, "%20x"},       {"a=", "a", 8, 0, ""},
      {"a&a=3", "a", 8, 0, "3"},           {"a=1", "b", 8, -1, nullptr},
      {"a=12345678", "a", 8, -1, nullptr}, {"a=1234567", "a", 8, 0, "1234567"},
      {"", "a", 8, -1, nullptr},           {"a=1", "a", 0, -1, nullptr},
      {"x=a=b", "x", 8, 0, "a=b"},
  };
  for (const auto& c : queries) {
    EXPECT_EQ(rest_parse_query_param(c.qs, c.key, p, c.size), c.rc) << c.qs << " " << c.key;
    if (c.rc == 0) {
      EXPECT_STREQ(p, c.out) << c.qs;
    }
  }
  EXPECT_EQ(rest_parse_query_param(nullptr, "a", p, 8), -1);
  EXPECT_EQ(rest_parse_query_param("a=1", nullptr, p, 8), -1);
}

}  // namespace

}  // namespace rest_test
