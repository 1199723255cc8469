// The REST router: the API-key check, then dispatch by path and method.
#include <strings.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "api/rest_internal.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"

namespace qz::rest {

namespace {

constexpr size_t kMaxPath = 255;
constexpr size_t kIndexParam = 32;

// Equality in time that depends only on the length of `given`, never on where it differs from
// `key` nor on the key's length.
bool same_token(const char* given, const char* key, size_t key_len) noexcept {
  const size_t n = std::strlen(given);
  volatile unsigned char diff = static_cast<unsigned char>(n != key_len);
  for (size_t i = 0; i < n; ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(given[i]) ^
                                              static_cast<unsigned char>(key[i % key_len])));
  return diff == 0;
}

// The row number of "/vectors/{n}": decimal digits only, ended by "/" or the end of the path.
bool vector_index_of(const char* path, size_t* out) {
  char param[kIndexParam];
  if (rest_parse_path_param(path, "/vectors/", param, sizeof param) != 0) return false;
  size_t v = 0;
  for (const char* c = param; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    if (!checked_mul(v, size_t{10}, &v) || !checked_add(v, static_cast<size_t>(*c - '0'), &v))
      return false;
  }
  *out = v;
  return true;
}

// The method as the integer the host stored: a value outside QZ_HttpMethod is never loaded as
// the enumeration, and matches no route.
std::underlying_type_t<QZ_HttpMethod> method_of(const QZ_HttpRequest* request) noexcept {
  std::underlying_type_t<QZ_HttpMethod> raw;
  std::memcpy(&raw, &request->method, sizeof raw);
  return raw;
}

QZ_HttpResponse* not_found() {
  return error(QZ_HTTP_404_NOT_FOUND, "not_found", "Endpoint not found");
}

}  // namespace

bool authorized(const char* key, const char* authorization) noexcept {
  if (!authorization) return false;
  const size_t key_len = std::strlen(key);
  if (key_len == 0) return false;
  // Both forms are compared every time, so the answer's timing does not tell which was near.
  const bool bare = same_token(authorization, key, key_len);
  const bool has_scheme = strncasecmp(authorization, "Bearer ", 7) == 0;
  const bool bearer = same_token(has_scheme ? authorization + 7 : authorization, key, key_len);
  return bare || (has_scheme && bearer);
}

}  // namespace qz::rest

extern "C" QZ_API QZ_HttpResponse* rest_route(const QZ_HandlerContext* ctx,
                                              const QZ_HttpRequest* request) {
  using qz::rest::error;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !request || !request->url)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "internal_error", "Invalid request");

    const char* key = ctx->config ? ctx->config->api_key : nullptr;
    if (key && *key && !qz::rest::authorized(key, request->authorization))
      return error(QZ_HTTP_401_UNAUTHORIZED, "unauthorized", "Missing or invalid API key");

    std::string path(request->url);
    const size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q < qz::rest::kMaxPath ? q : qz::rest::kMaxPath);
    const char* p = path.c_str();
    const auto m = qz::rest::method_of(request);

    if (std::strcmp(p, "/health") == 0)
      return m == QZ_HTTP_GET ? rest_handle_health(ctx, request) : qz::rest::not_found();
    if (std::strcmp(p, "/stats") == 0)
      return m == QZ_HTTP_GET ? rest_handle_stats(ctx, request) : qz::rest::not_found();
    if (std::strcmp(p, "/vectors") == 0)
      return m == QZ_HTTP_POST ? rest_handle_vectors_post(ctx, request) : qz::rest::not_found();
    size_t index = 0;
    if (qz::rest::vector_index_of(p, &index)) {
      switch (m) {
        case QZ_HTTP_GET:
          return rest_handle_vectors_get(ctx, request, index);
        case QZ_HTTP_PUT:
          return rest_handle_vectors_put(ctx, request, index);
        case QZ_HTTP_DELETE:
          return rest_handle_vectors_delete(ctx, request, index);
        default:
          return error(QZ_HTTP_405_METHOD_NOT_ALLOWED, "method_not_allowed",
                       "Method not allowed for this endpoint");
      }
    }
    struct Route {
      const char* path;
      QZ_HttpResponse* (*handler)(const QZ_HandlerContext*, const QZ_HttpRequest*);
    };
    static constexpr Route kPostRoutes[] = {{"/search", rest_handle_search},
                                            {"/search/range", rest_handle_search_range},
                                            {"/search/batch", rest_handle_search_batch},
                                            {"/compact", rest_handle_compact},
                                            {"/save", rest_handle_save}};
    for (const Route& r : kPostRoutes)
      if (std::strcmp(p, r.path) == 0)
        return m == QZ_HTTP_POST ? r.handler(ctx, request) : qz::rest::not_found();
    return qz::rest::not_found();
  });
}
