// Helpers of the REST tests: a database with a handler context, and calls whose replies are
// checked for the things every reply must hold (content type, length, compact parsable UTF-8
// JSON).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/rest.h"
#include "core/json_internal.hpp"
#include "features/json.h"
#include "storage/database.h"

namespace rest_test {

struct JsonFree {
  void operator()(QZ_JsonValue* v) const { json_free(v); }
};
using Json = std::unique_ptr<QZ_JsonValue, JsonFree>;

inline std::string stringify(const QZ_JsonValue* v) {
  char* t = json_stringify(v, false);
  std::string s = t ? t : "<null>";
  std::free(t);
  return s;
}

struct Reply {
  int status = 0;
  std::string body;  // as sent
  std::string norm;  // with "latency_ms" set to 0
  Json tree;

  // The error object's members, or "" when absent.
  std::string error() const { return str("error"); }
  std::string message() const { return str("message"); }
  std::string str(const char* key) const {
    const char* s = json_get_string(json_object_get(tree.get(), key));
    return s ? s : "";
  }
};

// Checks what every response holds and turns it into a Reply (status 0 for a null response).
inline Reply take(QZ_HttpResponse* r) {
  Reply out;
  EXPECT_NE(r, nullptr);
  if (!r) return out;
  out.status = static_cast<int>(r->status);
  EXPECT_STREQ(r->content_type, "application/json");
  EXPECT_NE(r->body, nullptr);
  if (r->body) {
    out.body = r->body;
    EXPECT_EQ(r->body_length, std::strlen(r->body));
    // Read back as UTF-8 JSON: whatever a client sent, a reply is never other text.
    QZ_JsonError e = QZ_JSON_OK;
    const qz::json::ParseRules utf8{false, true};
    out.tree.reset(qz::json::parse(r->body, out.body.size(), utf8, &e));
    EXPECT_EQ(e, QZ_JSON_OK) << r->body;
    // Compact: the writer's own compact text of the tree is the body, byte for byte.
    if (out.tree) {
      EXPECT_EQ(stringify(out.tree.get()), out.body);
      if (QZ_JsonValue* lat = json_object_get(out.tree.get(), "latency_ms")) {
        double ms = -1;
        EXPECT_EQ(json_get_number(lat, &ms), QZ_JSON_OK);
        EXPECT_GE(ms, 0.0);
        json_object_set(out.tree.get(), "latency_ms", json_number(0));
      }
      out.norm = stringify(out.tree.get());
    }
    if (out.status >= 400) {
      EXPECT_TRUE(json_is_string(json_object_get(out.tree.get(), "error"))) << out.body;
      EXPECT_TRUE(json_is_string(json_object_get(out.tree.get(), "message"))) << out.body;
      EXPECT_EQ(json_object_length(out.tree.get()), 2u) << out.body;
    }
  }
  rest_response_free(r);
  return out;
}

inline QZ_HttpRequest request(QZ_HttpMethod m, const char* url, const char* body = nullptr,
                              const char* auth = nullptr) {
  QZ_HttpRequest r{};
  r.method = m;
  r.url = url;
  r.body = body;
  r.body_length = body ? std::strlen(body) : 0;
  r.content_type = "application/json";
  r.authorization = auth;
  return r;
}

struct DbCloser {
  void operator()(QZ_Database* db) const { db_close(db); }
};

// An in-memory database and a handler context over it.
struct Service {
  explicit Service(size_t dim = 2, QZ_IndexType type = QZ_INDEX_TYPE_KDTREE)
      : db(db_open(nullptr, dim, type)) {
    ctx.db = db.get();
    ctx.config = nullptr;
  }
  Reply call(QZ_HttpMethod m, const std::string& url, const char* body = nullptr,
             const char* auth = nullptr) const {
    QZ_HttpRequest r = request(m, url.c_str(), body, auth);
    return take(rest_route(&ctx, &r));
  }
  std::unique_ptr<QZ_Database, DbCloser> db;
  QZ_HandlerContext ctx{};
};

inline std::string err(const char* code, const char* message) {
  return std::string("{\"error\":\"") + code + "\",\"message\":\"" + message + "\"}";
}

}  // namespace rest_test
