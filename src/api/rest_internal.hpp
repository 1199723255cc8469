// Pieces shared by the REST router and its handlers: owning JSON trees, response records, body
// fields, hit objects, the filter of a search, and the compaction call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/rest.h"
#include "core/json_ptr.hpp"
#include "core/types.h"
#include "features/json.h"
#include "schema/vector.h"

namespace qz::rest {

using Json = qz::JsonPtr;

// Builders that throw std::bad_alloc instead of returning null, so a handler built inside
// qz::guarded answers null (out of memory) without leaking.
Json jnum(double v);
Json jstr(const char* s);
Json jbool(bool b);
Json jobj();
Json jarr();
void set(QZ_JsonValue* obj, const char* key, Json v);
void push(QZ_JsonValue* arr, Json v);

// A response with `status` and the compact text of `body`; null out of memory.
QZ_HttpResponse* respond(QZ_HttpStatus status, const QZ_JsonValue* body) noexcept;
QZ_HttpResponse* error(QZ_HttpStatus status, const char* code, const char* message) noexcept;
// The answers of a handler that finds no database, and of a body that is not JSON.
inline QZ_HttpResponse* no_database() {
  return error(QZ_HTTP_500_INTERNAL_ERROR, "internal_error", "Database not available");
}
inline QZ_HttpResponse* bad_json(QZ_JsonError e) {
  return error(QZ_HTTP_400_BAD_REQUEST, "invalid_json", json_error_string(e));
}

// "distance" of a body: euclidean unless one of the four names.
QZ_DistanceType distance_of(const QZ_JsonValue* body);
// A count member cut to a whole number: `fallback` when missing or not a number, 0 when
// negative, SIZE_MAX when beyond size_t.
size_t count_of(const QZ_JsonValue* body, const char* key, size_t fallback);
// Fills `out` (dim floats) from a JSON array of exactly dim elements. kFloatsOk,
// kFloatsMismatch when `arr` is not an array of that length, kFloatsInvalid when an element is
// not a number or is no finite float (1e999, 3.5e38), or kFloatsNoMemory.
enum FloatsResult { kFloatsOk, kFloatsMismatch, kFloatsInvalid, kFloatsNoMemory };
FloatsResult floats_of(const QZ_JsonValue* arr, size_t dim, std::vector<float>& out) noexcept;
// The float of a JSON number element, false when it is not a number or gives no finite float.
bool finite_float(const QZ_JsonValue* v, float* out) noexcept;
// The body as rest_parse_body gives it; *string_refused (may be null) tells a body refused for
// a string's text (U+0000, a lone surrogate, bytes that are not UTF-8) from one whose syntax
// fails.
QZ_JsonValue* parse_body(const QZ_HttpRequest* request, QZ_JsonError* error, bool* string_refused);
QZ_HttpResponse* memory_error() noexcept;
// The text a metadata member value is stored and matched as: a string as it stands, anything
// else as its compact JSON text. Throws std::bad_alloc out of memory.
std::string metadata_text(const QZ_JsonValue* v);
// The hit object {"distance", "data", "metadata"} (or {"distance"} alone when !full); null for a
// hit without a dense vector.
Json hit_object(const QZ_SearchResult& hit, size_t dim, bool full);

// A search filter taken from a body's "filter" member.
struct Filter {
  enum Kind { kNone, kPair, kExpression, kRefused } kind = kNone;
  std::string key, value;         // kPair
  std::string expression;         // kExpression
  const char* refusal = nullptr;  // kRefused: the message of the 400 answer
};
inline constexpr size_t kMaxFilterExpression = 2047;
Filter filter_of(const QZ_JsonValue* filter);
// The expression literal that the filter lexer reads back as exactly `value`, quotes included,
// or false when neither quote kind can carry it.
bool quote_literal(const std::string& value, std::string* out);
// Whether the filter lexer reads `key` as one identifier (not a keyword).
bool filter_identifier(const std::string& key);

// The database call of POST /compact: 0 or -1.
int compact_database(QZ_Database* db);

// API-key check of the router: whether `authorization` carries `key` as its whole token.
bool authorized(const char* key, const char* authorization) noexcept;

}  // namespace qz::rest
