// REST search handlers (k nearest with an optional metadata filter, range, batch) and the
// translation of a body's filter object into what the database searches with.
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/rest_internal.hpp"
#include "api/server_internal.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "schema/search_hits.hpp"

namespace qz::rest {

namespace {

constexpr size_t kDefaultK = 10;
constexpr size_t kDefaultMaxResults = 100;
constexpr double kDefaultRadius = 1.0;
constexpr size_t kMaxBatchQueries = 10000;
// The request size limit of server_config_init, for a context without settings or a limit of 0.
constexpr size_t kDefaultMaxRequestBytes = 10485760;

QZ_HttpResponse* invalid(const char* message) {
  return error(QZ_HTTP_400_BAD_REQUEST, "invalid_request", message);
}

// How many result records to hand the database for a request of `asked`: never more than the
// database holds, since it cannot return more; 0 stays 0 (the database refuses it), and an
// empty database still gets one record so it can answer with no hits.
size_t room_for(const QZ_Database* db, size_t asked) {
  if (asked == 0) return 0;
  const size_t count = database_count(db);
  const size_t cap = count == 0 ? 1 : count;
  return asked < cap ? asked : cap;
}

// Whether a reply of `hits` hits stays within the request size limit of the settings, counting
// for each hit its result record and the vector copy the database makes for it. Checked before
// any room is made, so k, max_results or a batch cannot make the handler allocate without bound.
bool reply_fits(const QZ_HandlerContext* ctx, size_t hits, size_t dim) {
  size_t limit = ctx->config ? ctx->config->max_request_body_bytes : 0;
  if (limit == 0) limit = kDefaultMaxRequestBytes;
  size_t per_hit, total;
  return checked_mul(dim, sizeof(float), &per_hit) &&
         checked_add(per_hit, sizeof(QZ_SearchResult), &per_hit) &&
         checked_mul(hits, per_hit, &total) && total <= limit;
}

QZ_HttpResponse* reply_too_large() { return invalid("Reply would exceed the request size limit"); }

// Wall time of the monotonic clock: a step of the system clock does not move it, and time spent
// waiting for the database's locks counts.
double elapsed_ms(uint64_t t0_us, uint64_t t1_us) {
  return static_cast<double>(t1_us - t0_us) / 1000.0;
}

// The query array of a search body, or the error response to send.
QZ_HttpResponse* read_query(const QZ_Database* db, const QZ_JsonValue* body,
                            std::vector<float>& query) {
  const QZ_JsonValue* q = json_object_get(body, "query");
  if (!json_is_array(q)) return invalid("Missing 'query' array");
  switch (floats_of(q, database_dimension(db), query)) {
    case kFloatsOk:
      return nullptr;
    case kFloatsMismatch:
      return error(QZ_HTTP_400_BAD_REQUEST, "dimension_mismatch",
                   "Query dimension does not match database");
    case kFloatsInvalid:
      return invalid("Query elements must be finite numbers within the float range");
    case kFloatsNoMemory:
      break;
  }
  return memory_error();
}

// {"results": [...], <count_key>: n, "latency_ms": t}
QZ_HttpResponse* hits_reply(Json results, const char* count_key, size_t n, double ms) {
  Json o = jobj();
  set(o.get(), "results", std::move(results));
  set(o.get(), count_key, jnum(static_cast<double>(n)));
  set(o.get(), "latency_ms", jnum(ms));
  return respond(QZ_HTTP_200_OK, o.get());
}

Json hit_list(const qz::SearchHits& hits, size_t n, size_t dim) {
  Json arr = jarr();
  for (size_t i = 0; i < n && i < hits.slots(); ++i)
    if (Json h = hit_object(hits[i], dim, true)) push(arr.get(), std::move(h));
  return arr;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the lexer, scanning `v` as the inside of a `q`-quoted literal, ends exactly at the
// closing quote: a backslash takes the next character along, quotes included, and stays in the
// literal; an unescaped `q` would end it early, a trailing backslash would swallow the close.
bool carries(const std::string& v, char q) {
  for (size_t i = 0; i < v.size();) {
    if (v[i] == q) return false;
    if (v[i] == '\\') {
      if (i + 1 == v.size()) return false;
      i += 2;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

bool quote_literal(const std::string& value, std::string* out) {
  for (char q : {'"', '\''}) {
    if (!carries(value, q)) continue;
    *out = q + value + q;
    return true;
  }
  return false;
}

bool filter_identifier(const std::string& key) {
  if (key.empty() || !(is_ascii_alpha(key[0]) || key[0] == '_')) return false;
  for (char c : key)
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_')) return false;
  static const char* const kKeywords[] = {"and", "or", "not", "contains", "prefix"};
  for (const char* kw : kKeywords) {
    if (std::strlen(kw) != key.size()) continue;
    size_t i = 0;
    while (i < key.size() && (key[i] | 0x20) == kw[i]) ++i;
    if (i == key.size()) return false;
  }
  return true;
}

Filter filter_of(const QZ_JsonValue* filter) {
  Filter f;
  const size_t n = json_object_length(filter);
  if (!json_is_object(filter) || n == 0) return f;
  const QZ_JsonEntry* entries = filter->data.object.entries;
  if (n == 1) {
    // Any key and value: the pair is matched byte for byte, not through the expression language.
    f.kind = Filter::kPair;
    f.key = entries[0].key;
    f.value = metadata_text(entries[0].value);
    return f;
  }
  std::string literal;
  for (size_t i = 0; i < n; ++i) {
    f.kind = Filter::kRefused;
    if (!filter_identifier(entries[i].key)) {
      f.refusal = "Filter key cannot be used in a filter expression";
      return f;
    }
    if (!quote_literal(metadata_text(entries[i].value), &literal)) {
      f.refusal = "Filter value cannot be used in a filter expression";
      return f;
    }
    if (i > 0) f.expression += " AND ";
    f.expression += entries[i].key;
    f.expression += " == ";
    f.expression += literal;
    if (f.expression.size() > kMaxFilterExpression) {
      f.refusal = "Filter expression too long";
      return f;
    }
  }
  f.kind = Filter::kExpression;
  return f;
}

}  // namespace qz::rest

using qz::rest::error;
using qz::rest::Json;

extern "C" {

QZ_API QZ_HttpResponse* rest_handle_search(const QZ_HandlerContext* ctx,
                                           const QZ_HttpRequest* request) {
  using namespace qz::rest;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return no_database();
    const QZ_Database* db = ctx->db;
    QZ_JsonError jerr = QZ_JSON_OK;
    Json body(rest_parse_body(request, &jerr));
    if (!body) return bad_json(jerr);
    std::vector<float> query;
    if (QZ_HttpResponse* r = read_query(db, body.get(), query)) return r;
    const size_t k = room_for(db, count_of(body.get(), "k", kDefaultK));
    const QZ_DistanceType dist = distance_of(body.get());
    const Filter filter = filter_of(json_object_get(body.get(), "filter"));
    if (filter.kind == Filter::kRefused) return invalid(filter.refusal);
    if (!reply_fits(ctx, k, database_dimension(db))) return reply_too_large();
    body.reset();

    qz::SearchHits hits;
    try {
      hits.assign(k);
    } catch (const std::bad_alloc&) {
      return memory_error();
    }
    QZ_SearchResult* slots = k ? hits.data() : nullptr;
    const uint64_t t0 = qz::api::monotonic_us();
    int n;
    switch (filter.kind) {
      case Filter::kPair:
        n = db_search_filtered(db, query.data(), k, slots, dist, filter.key.c_str(),
                               filter.value.c_str());
        break;
      case Filter::kExpression:
        n = db_search_with_filter_expr(db, query.data(), k, slots, dist, filter.expression.c_str());
        break;
      default:
        n = db_search(db, query.data(), k, slots, dist);
        break;
    }
    const uint64_t t1 = qz::api::monotonic_us();
    if (n < 0) return error(QZ_HTTP_500_INTERNAL_ERROR, "search_failed", "Search operation failed");
    const size_t got = static_cast<size_t>(n);
    return hits_reply(hit_list(hits, got, database_dimension(db)), "count", got,
                      elapsed_ms(t0, t1));
  });
}

QZ_API QZ_HttpResponse* rest_handle_search_range(const QZ_HandlerContext* ctx,
                                                 const QZ_HttpRequest* request) {
  using namespace qz::rest;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return no_database();
    const QZ_Database* db = ctx->db;
    QZ_JsonError jerr = QZ_JSON_OK;
    Json body(rest_parse_body(request, &jerr));
    if (!body) return bad_json(jerr);
    std::vector<float> query;
    if (QZ_HttpResponse* r = read_query(db, body.get(), query)) return r;
    double radius = kDefaultRadius;
    if (json_get_number(json_object_get(body.get(), "radius"), &radius) != QZ_JSON_OK)
      radius = kDefaultRadius;
    const size_t max_results =
        room_for(db, count_of(body.get(), "max_results", kDefaultMaxResults));
    const QZ_DistanceType dist = distance_of(body.get());
    if (!reply_fits(ctx, max_results, database_dimension(db))) return reply_too_large();
    body.reset();

    qz::SearchHits hits;
    try {
      hits.assign(max_results);
    } catch (const std::bad_alloc&) {
      return memory_error();
    }
    QZ_SearchResult* slots = max_results ? hits.data() : nullptr;
    const uint64_t t0 = qz::api::monotonic_us();
    const int n =
        db_range_search(db, query.data(), static_cast<float>(radius), slots, max_results, dist);
    const uint64_t t1 = qz::api::monotonic_us();
    if (n < 0)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "search_failed", "Range search operation failed");
    const size_t got = static_cast<size_t>(n);
    return hits_reply(hit_list(hits, got, database_dimension(db)), "count", got,
                      elapsed_ms(t0, t1));
  });
}

QZ_API QZ_HttpResponse* rest_handle_search_batch(const QZ_HandlerContext* ctx,
                                                 const QZ_HttpRequest* request) {
  using namespace qz::rest;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return no_database();
    const QZ_Database* db = ctx->db;
    QZ_JsonError jerr = QZ_JSON_OK;
    Json body(rest_parse_body(request, &jerr));
    if (!body) return bad_json(jerr);
    const QZ_JsonValue* queries = json_object_get(body.get(), "queries");
    if (!json_is_array(queries)) return invalid("Missing 'queries' array");
    const size_t q = json_array_length(queries);
    if (q == 0) return invalid("Empty queries array");
    if (q > kMaxBatchQueries) return invalid("Batch query count exceeds maximum of 10000");
    const size_t k = room_for(db, count_of(body.get(), "k", kDefaultK));
    const QZ_DistanceType dist = distance_of(body.get());
    const size_t dim = database_dimension(db);

    size_t nfloats = 0, nslots = 0;
    if (!qz::checked_mul(q, dim, &nfloats) || !qz::checked_mul(q, k, &nslots))
      return memory_error();
    // The database answers at most INT_MAX records; a larger batch is refused before any room
    // is made for it.
    if (nslots > static_cast<size_t>(INT_MAX))
      return error(QZ_HTTP_500_INTERNAL_ERROR, "search_failed", "Batch search operation failed");
    if (!reply_fits(ctx, nslots, dim)) return reply_too_large();
    std::vector<float> rows;
    qz::SearchHits hits;
    try {
      rows.assign(nfloats, 0.0f);
      hits.assign(nslots);
    } catch (const std::bad_alloc&) {
      return memory_error();
    }
    // Rows take their leading elements, at most D of them; what a short row or a row that is
    // not an array leaves unset stays 0, and so does an element that is not a number or is no
    // finite float, so no infinity reaches the search.
    for (size_t i = 0; i < q; ++i) {
      const QZ_JsonValue* row = json_array_get(queries, i);
      if (!json_is_array(row)) continue;
      const size_t len = json_array_length(row);
      for (size_t j = 0; j < len && j < dim; ++j) {
        float f;
        if (finite_float(json_array_get(row, j), &f)) rows[i * dim + j] = f;
      }
    }
    body.reset();

    QZ_SearchResult* slots = nslots ? hits.data() : nullptr;
    const uint64_t t0 = qz::api::monotonic_us();
    const int n = db_search_batch(db, rows.data(), q, k, slots, dist);
    const uint64_t t1 = qz::api::monotonic_us();
    if (n < 0)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "search_failed", "Batch search operation failed");

    Json results = jarr();
    for (size_t i = 0; i < q; ++i) {
      Json one = jarr();
      // An empty database answers 0 and fills nothing; its records stay empty.
      for (size_t j = 0; n > 0 && j < k; ++j)
        if (Json h = hit_object(hits[i * k + j], dim, false)) push(one.get(), std::move(h));
      push(results.get(), std::move(one));
    }
    return hits_reply(std::move(results), "query_count", q, elapsed_ms(t0, t1));
  });
}

}  // extern "C"
