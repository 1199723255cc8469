// Response records, request parsing helpers, and the JSON pieces every handler builds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "api/rest_internal.hpp"
#include "core/capi.hpp"
#include "core/json_internal.hpp"
#include "schema/vector.h"

namespace qz::rest {

namespace {

// Turns JSON trees into malloc'd response records and reads typed values out of request bodies and
// urls. A handler builds its tree from the throwing builders, joins the parts with set and push,
// which move ownership into the parent, and passes the root to respond, which serializes it
// without taking it over. Throwing builders need an enclosing qz::guarded, as error and
// rest_response_success have. The finished record belongs to the caller until rest_response_free
// releases it.
constexpr const char kContentType[] = "application/json";

// Takes a null from the C constructors as out of memory and otherwise owns the node at once, so a
// later throw frees it.
Json checked(QZ_JsonValue* v) {
  if (!v) throw std::bad_alloc();
  return Json(v);
}

}  // namespace

Json jnum(double v) { return checked(json_number(v)); }
// A null s becomes an empty string, which lets hit_object pass on a metadata pair that has no
// value.
Json jstr(const char* s) { return checked(json_string(s ? s : "")); }
Json jbool(bool b) { return checked(json_bool(b)); }
Json jobj() { return checked(json_object()); }
Json jarr() { return checked(json_array()); }

void set(QZ_JsonValue* obj, const char* key, Json v) {
  if (json_object_set(obj, key, v.get()) != QZ_JSON_OK) throw std::bad_alloc();
  // Released only after the object has accepted the node: on failure v still owns it and frees it
  // during unwinding, and without the release it would be freed twice.
  v.release();
}

void push(QZ_JsonValue* arr, Json v) {
  if (json_array_push(arr, v.get()) != QZ_JSON_OK) throw std::bad_alloc();
  // Same order as in set: the array must hold the node before v lets go of it.
  v.release();
}

QZ_HttpResponse* respond(QZ_HttpStatus status, const QZ_JsonValue* body) noexcept {
  if (!body) return nullptr;
  char* text = json_stringify(body, false);
  if (!text) return nullptr;
  // Allocated with malloc because rest_response_free gives both the record and its text to
  // std::free.
  auto* r = static_cast<QZ_HttpResponse*>(std::malloc(sizeof(QZ_HttpResponse)));
  if (!r) {
    std::free(text);
    return nullptr;
  }
  r->status = status;
  r->body = text;
  // The length leaves out the terminating zero byte.
  r->body_length = std::strlen(text);
  // Points at static storage shared by the responses, so it must not be freed with the record.
  r->content_type = kContentType;
  return r;
}

QZ_HttpResponse* error(QZ_HttpStatus status, const char* code, const char* message) noexcept {
  return guarded(static_cast<QZ_HttpResponse*>(nullptr), [&] {
    Json o = jobj();
    set(o.get(), "error", jstr(code ? code : "error"));
    set(o.get(), "message", jstr(message ? message : "An error occurred"));
    return respond(status, o.get());
  });
}

// Names are matched exactly and with case, so "Cosine" gets euclidean like a missing member does,
// and no error is reported.
QZ_DistanceType distance_of(const QZ_JsonValue* body) {
  const char* d = json_get_string_path(body, "distance");
  if (!d) return QZ_DISTANCE_EUCLIDEAN;
  if (std::strcmp(d, "cosine") == 0) return QZ_DISTANCE_COSINE;
  if (std::strcmp(d, "dot_product") == 0) return QZ_DISTANCE_DOT_PRODUCT;
  if (std::strcmp(d, "manhattan") == 0) return QZ_DISTANCE_MANHATTAN;
  return QZ_DISTANCE_EUCLIDEAN;
}

size_t count_of(const QZ_JsonValue* body, const char* key, size_t fallback) {
  double v = 0.0;
  if (json_get_number(json_object_get(body, key), &v) != QZ_JSON_OK) return fallback;
  // NaN is tested by name since it compares false with both bounds and would otherwise reach the
  // cast below.
  if (std::isnan(v) || v < 1.0) return 0;  // negative and fractions below one: nothing asked
  // 2^64 and above (infinity included) do not fit: as many as there are.
  if (v >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
  // The checks above leave v at least 1 and below 2^64, so the cast only drops the fraction: 2.7
  // gives 2.
  return static_cast<size_t>(v);
}

// The length is compared before out is resized, so a mismatch leaves out untouched. After
// kFloatsInvalid it holds the elements converted so far and zeros from the bad one on.
FloatsResult floats_of(const QZ_JsonValue* arr, size_t dim, std::vector<float>& out) noexcept {
  if (!json_is_array(arr) || json_array_length(arr) != dim) return kFloatsMismatch;
  try {
    out.assign(dim, 0.0f);
  } catch (...) {
    return kFloatsNoMemory;
  }
  for (size_t i = 0; i < dim; ++i)
    if (!finite_float(json_array_get(arr, i), &out[i])) return kFloatsInvalid;
  return kFloatsOk;
}

// Writes *out only on success. The batch search relies on this being reported as false, so that
// its row keeps the 0 it was filled with.
bool finite_float(const QZ_JsonValue* v, float* out) noexcept {
  double d;
  if (json_get_number(v, &d) != QZ_JSON_OK || !std::isfinite(d)) return false;
  // A double beyond the float range becomes an infinity as a float.
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) return false;
  *out = f;
  return true;
}

// The caller owns the returned tree. An absent or empty body gives QZ_JSON_ERROR_NULL_INPUT with
// *string_refused still false, which is how rest_handle_save tells it from refused text.
QZ_JsonValue* parse_body(const QZ_HttpRequest* request, QZ_JsonError* error, bool* string_refused) {
  if (error) *error = QZ_JSON_ERROR_MEMORY;  // what is left when the copy below cannot be made
  if (string_refused) *string_refused = false;
  return guarded(static_cast<QZ_JsonValue*>(nullptr), [&]() -> QZ_JsonValue* {
    if (!request || !request->body || request->body_length == 0) {
      if (error) *error = QZ_JSON_ERROR_NULL_INPUT;
      return nullptr;
    }
    // Every byte the host counted is read: a zero byte among them is no end of the document, so
    // the body acted on is the one a proxy that reads the whole length sees. Strings become
    // metadata keys and values, filter pairs and file names (C strings) and come back in
    // replies, so U+0000 and text that is not UTF-8 are refused.
    const std::string text(request->body, request->body_length);
    return qz::json::parse(text.c_str(), text.size(), qz::json::ParseRules{true, true}, error,
                           string_refused);
  });
}

// This response needs memory too, so the result can itself be null.
QZ_HttpResponse* memory_error() noexcept {
  return error(QZ_HTTP_500_INTERNAL_ERROR, "memory_error", "Failed to allocate memory");
}

// The string 5 and the number 5 give the same text, so a filter written either way looks for the
// same value.
std::string metadata_text(const QZ_JsonValue* v) {
  if (const char* s = json_get_string(v)) return s;
  char* text = json_stringify(v, false);
  if (!text) throw std::bad_alloc();
  std::string out(text);
  std::free(text);
  return out;
}

Json hit_object(const QZ_SearchResult& hit, size_t dim, bool full) {
  const QZ_Vector* v = hit.vector;
  // Callers test the result and skip a null hit, so an unfilled result record adds nothing to the
  // reply.
  if (!v) return nullptr;
  Json o = jobj();
  set(o.get(), "distance", jnum(static_cast<double>(hit.distance)));
  if (!full) return o;
  Json data = jarr();
  // Takes the smaller of the two dimensions so that neither bound is passed: a vector of 3 with
  // dim 4 gives 3 elements. A vector without data gives an empty array.
  const size_t n = v->data ? (v->dimension < dim ? v->dimension : dim) : 0;
  for (size_t i = 0; i < n; ++i) push(data.get(), jnum(static_cast<double>(v->data[i])));
  set(o.get(), "data", std::move(data));
  Json meta = jobj();
  for (const QZ_Metadata* m = v->metadata; m; m = m->next) {
    if (!m->key || json_object_has(meta.get(), m->key)) continue;  // the first pair of a key wins
    set(meta.get(), m->key, jstr(m->value));
  }
  set(o.get(), "metadata", std::move(meta));
  return o;
}

}  // namespace qz::rest

using qz::rest::Json;

extern "C" {

// Takes ownership of data and frees it even when no response can be made, so the caller must not
// use or free it afterwards.
QZ_API QZ_HttpResponse* rest_response_json(QZ_JsonValue* data) {
  Json owned(data);
  return qz::rest::respond(QZ_HTTP_200_OK, owned.get());
}

QZ_API QZ_HttpResponse* rest_response_error(QZ_HttpStatus status, const char* error_code,
                                            const char* message) {
  return qz::rest::error(status, error_code, message);
}

QZ_API QZ_HttpResponse* rest_response_success(const char* message) {
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&] {
    Json o = qz::rest::jobj();
    qz::rest::set(o.get(), "success", qz::rest::jbool(true));
    if (message) qz::rest::set(o.get(), "message", qz::rest::jstr(message));
    return qz::rest::respond(QZ_HTTP_200_OK, o.get());
  });
}

QZ_API void rest_response_free(QZ_HttpResponse* response) {
  if (!response) return;
  // The text goes first, since its pointer is read from the record.
  std::free(response->body);
  std::free(response);
}

QZ_API QZ_JsonValue* rest_parse_body(const QZ_HttpRequest* request, QZ_JsonError* error) {
  return qz::rest::parse_body(request, error, nullptr);
}

// Copies the segment after prefix: "/vectors/42?x=1" with prefix "/vectors/" gives "42". On -1
// param_out is left as it was.
QZ_API int rest_parse_path_param(const char* url, const char* prefix, char* param_out,
                                 size_t param_size) {
  if (!url || !prefix || !param_out || param_size == 0) return -1;
  const size_t plen = std::strlen(prefix);
  if (std::strncmp(url, prefix, plen) != 0) return -1;
  const char* start = url + plen;
  // Ended by whichever of "/" and "?" comes first, else by the end of the url.
  const char* end = start + std::strcspn(start, "/?");
  const size_t n = static_cast<size_t>(end - start);
  // One byte is kept for the terminator, so "42" needs a param_size of at least 3. An empty
  // segment is refused.
  if (n == 0 || n >= param_size) return -1;
  std::memcpy(param_out, start, n);
  param_out[n] = '\0';
  return 0;
}

// Walks the pairs from left to right and copies the first value whose key matches, byte for byte
// with no percent decoding.
QZ_API int rest_parse_query_param(const char* query_string, const char* key, char* value_out,
                                  size_t value_size) {
  if (!query_string || !key || !value_out || value_size == 0) return -1;
  const size_t klen = std::strlen(key);
  const char* p = query_string;
  while (true) {
    const char* amp = std::strchr(p, '&');
    const char* pair_end = amp ? amp : p + std::strlen(p);
    // The search stops at the end of the pair, so in "a&b=1" the first pair has no "=" and is
    // skipped. Splitting at the first "=" makes "k=a=b" give "a=b".
    const char* eq =
        static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(pair_end - p)));
    // Comparing lengths first keeps a key that is merely a prefix of the other from matching.
    if (eq && static_cast<size_t>(eq - p) == klen && std::strncmp(p, key, klen) == 0) {
      const size_t n = static_cast<size_t>(pair_end - (eq + 1));
      // The first match decides: a value too long for the buffer fails even if a later pair has
      // the same key. Unlike a path parameter, an empty value succeeds.
      if (n >= value_size) return -1;
      std::memcpy(value_out, eq + 1, n);
      value_out[n] = '\0';
      return 0;
    }
    if (!amp) return -1;
    p = amp + 1;
  }
}

}  // extern "C"
