// Random urls, methods, authorizations and bodies through rest_route: every answer is a valid
// response with a compact JSON body and a status from the handlers' set, nothing crashes or
// leaks (under the sanitizers), and the database ends in agreement with what was reported.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "api/rest.h"
#include "api/rest_test_util.hpp"

namespace rest_fuzz_test {

namespace {

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin(int one_in) { return pick(static_cast<size_t>(one_in)) == 0; }

  std::string url() {
    static const char* const kPaths[] = {
        "/health",       "/stats",   "/vectors", "/vectors/", "/search", "/search/range",
        "/search/batch", "/compact", "/save",    "",          "/",       "/vectors/0"};
    std::string u = kPaths[pick(std::size(kPaths))];
    switch (pick(6)) {
      case 0:
        u += std::to_string(pick(12));
        break;
      case 1:
        u += std::to_string(pick(12)) + "/" + junk(4);
        break;
      case 2:
        u += "?" + junk(8);
        break;
      case 3:
        u += junk(pick(40));
        break;
      case 4:
        u += std::string(250 + pick(20), 'a') + (coin(2) ? "?x" : "");
        break;
      default:
        break;
    }
    return u;
  }

  std::string junk(size_t n) {
    static const char kChars[] = "/?&=.-+ 0123456789abcAND\"'\\\x7f\xc3\xa9";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kChars[pick(sizeof kChars - 1)];
    return s;
  }

  std::string number() {
    static const char* const kNums[] = {"0",
                                        "1",
                                        "-1",
                                        "2.5",
                                        "1e300",
                                        "-1e300",
                                        "1e18",
                                        "10000",
                                        "3",
                                        "0.5",
                                        "-0",
                                        "1e-300",
                                        "99999999999999999999",
                                        "7"};
    return kNums[pick(std::size(kNums))];
  }

  std::string string() {
    static const char* const kStrs[] = {
        "\"\"",          "\"red\"",         "\"a'b\\\"c\"", "\"x\\\\\"",     "\"cosine\"",
        "\"manhattan\"", "\"dot_product\"", "\"k\"",        "\"..\"",        "\"a/b\"",
        "\"copy.qz\"",   "\"\\u0000\"",     "\"AND\"",      "\"caf\\u00e9\""};
    return kStrs[pick(std::size(kStrs))];
  }

  std::string floats(size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + (coin(8) ? string() : number());
    return s + "]";
  }

  // A value of a random kind, nested at most `depth` deep.
  std::string value(int depth) {
    switch (depth <= 0 ? pick(4) : pick(7)) {
      case 0:
        return number();
      case 1:
        return string();
      case 2:
        return coin(2) ? "true" : "null";
      case 3:
        return floats(pick(5));
      case 4: {
        std::string s = "[";
        for (size_t i = 0, n = pick(4); i < n; ++i) s += (i ? "," : "") + value(depth - 1);
        return s + "]";
      }
      default:
        return object(depth - 1);
    }
  }

  std::string object(int depth) {
    static const char* const kKeys[] = {"query",    "queries", "k",      "radius",  "max_results",
                                        "distance", "filter",  "data",   "vectors", "metadata",
                                        "filepath", "a",       "my-key", "color"};
    std::string s = "{";
    for (size_t i = 0, n = pick(5); i < n; ++i)
      s += std::string(i ? "," : "") + "\"" + kKeys[pick(std::size(kKeys))] + "\":" + value(depth);
    return s + "}";
  }

  // A body the handlers mostly accept, then perhaps damaged.
  std::string body() {
    std::string b;
    switch (pick(8)) {
      case 0:
        b = "{\"query\":" + floats(3) + ",\"k\":" + number() + ",\"filter\":" + object(1) +
            ",\"distance\":" + string() + "}";
        break;
      case 1:
        b = "{\"queries\":[" + floats(3) + "," + floats(pick(5)) + "],\"k\":" + number() + "}";
        break;
      case 2:
        b = "{\"data\":" + floats(3) + ",\"metadata\":" + object(2) + "}";
        break;
      case 3:
        b = "{\"vectors\":[{\"data\":" + floats(3) + "},{\"data\":" + floats(pick(5)) +
            ",\"metadata\":" + object(1) + "}]}";
        break;
      case 4:
        b = "{\"query\":" + floats(3) + ",\"radius\":" + number() + ",\"max_results\":" + number() +
            "}";
        break;
      case 5:
        b = object(3);
        break;
      case 6:
        b = "{\"filepath\":" + string() + "}";
        break;
      default:
        b = value(3);
        break;
    }
    if (coin(4) && !b.empty()) {
      // One damage: a byte replaced, a span cut, or junk inserted.
      size_t at = pick(b.size());
      switch (pick(3)) {
        case 0:
          b[at] = junk(1)[0];
          break;
        case 1:
          b.erase(at, pick(8));
          break;
        default:
          b.insert(at, junk(pick(6)));
          break;
      }
    }
    return b;
  }

 private:
  std::mt19937 rng_;
};

void fuzz(QZ_IndexType type, unsigned seed, int rounds) {
  rest_test::Service s(3, type);
  ASSERT_NE(s.db, nullptr);
  QZ_ServerConfig cfg;
  server_config_init(&cfg);
  Gen g(seed);
  const std::set<int> statuses = {200, 201, 400, 401, 403, 404, 405, 500};
  size_t reported_inserts = 0, ever_inserted = 0;
  std::set<int> seen;
  for (int i = 0; i < rounds; ++i) {
    // Some rounds run behind an API key with a random or the right authorization.
    const bool keyed = g.coin(5);
    cfg.api_key = keyed ? "key" : nullptr;
    s.ctx.config = g.coin(10) ? nullptr : &cfg;
    const std::string auth = g.coin(2) ? "Bearer key" : g.junk(g.pick(12));
    const std::string url = g.url();
    const std::string body = g.body();
    QZ_HttpRequest req =
        rest_test::request(static_cast<QZ_HttpMethod>(g.pick(6)), url.c_str(),
                           g.coin(8) ? nullptr : body.c_str(), g.coin(4) ? nullptr : auth.c_str());
    if (req.body && g.coin(6)) req.body_length = g.pick(body.size() + 1);
    rest_test::Reply r = rest_test::take(rest_route(&s.ctx, &req));
    ASSERT_TRUE(statuses.count(r.status)) << r.status << " " << url << " " << body;
    ASSERT_NE(r.tree, nullptr) << url << " " << body;
    seen.insert(r.status);
    // Compaction drops deleted rows, and the count with them.
    if (r.status == 200 && url.rfind("/compact", 0) == 0)
      reported_inserts = database_count(s.db.get());
    if (r.status == 201) {
      double n = 0;
      ASSERT_EQ(json_get_number(json_object_get(r.tree.get(), "inserted"), &n), QZ_JSON_OK);
      reported_inserts += static_cast<size_t>(n);
      ever_inserted += static_cast<size_t>(n);
      ASSERT_EQ(json_array_length(json_object_get(r.tree.get(), "indices")),
                static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(database_count(s.db.get()), reported_inserts);
  EXPECT_GT(ever_inserted, 0u);
  // The generator reaches the handlers, not only the router's refusals.
  for (int st : {200, 201, 400, 401, 403, 404, 405, 500}) EXPECT_TRUE(seen.count(st)) << st;
  s.ctx.config = nullptr;
  EXPECT_EQ(s.call(QZ_HTTP_GET, "/health").status, 200);
}

TEST(RestFuzz, RandomRequestsKdTree) { fuzz(QZ_INDEX_TYPE_KDTREE, 1234u, 20000); }
TEST(RestFuzz, RandomRequestsFlat) { fuzz(QZ_INDEX_TYPE_FLAT, 98765u, 20000); }

}  // namespace

}  // namespace rest_fuzz_test
