// REST handlers of health, statistics and single vectors (insert, read, update, delete).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/rest_internal.hpp"
#include "core/capi.hpp"
#include "storage/database_face.hpp"
#include "storage/soa_storage.h"

namespace qz::rest {

namespace {

// Used by read_vector alone. The batch branch of rest_handle_vectors_post skips a wrong length
// without sending any reply.
QZ_HttpResponse* vector_mismatch() {
  return error(QZ_HTTP_400_BAD_REQUEST, "dimension_mismatch",
               "Vector dimension does not match database");
}

// A vector whose elements are not all numbers that fit a float: stored as it was read it would
// be other data than the client sent.
QZ_HttpResponse* vector_invalid() {
  return error(QZ_HTTP_400_BAD_REQUEST, "invalid_request",
               "Vector elements must be finite numbers within the float range");
}

// The floats of a vector's "data" array, or the error response to send.
QZ_HttpResponse* read_vector(const QZ_JsonValue* data, size_t dim, std::vector<float>& floats) {
  // Null means the floats were accepted and the caller may go on; any other result is a finished
  // error reply that the caller returns as it is. Running out of memory leaves the switch by break
  // and ends in memory_error, so it is reported apart from the two faults of the client's data.
  switch (floats_of(data, dim, floats)) {
    case kFloatsOk:
      return nullptr;
    case kFloatsMismatch:
      return vector_mismatch();
    case kFloatsInvalid:
      return vector_invalid();
    case kFloatsNoMemory:
      break;
  }
  return memory_error();
}

// Inserts one {"data", "metadata"} element whose data already passed floats_of; on success
// appends the row number to `indices`. False when the database refuses it.
bool insert_one(QZ_Database* db, const std::vector<float>& floats, const QZ_JsonValue* item,
                QZ_JsonValue* indices) {
  const QZ_JsonValue* meta = json_object_get(item, "metadata");
  // Metadata that is absent or not an object counts as zero pairs, so the vector is still
  // inserted, just without metadata. This also guards the loop below, which reads the object's
  // entries directly.
  const size_t n = json_is_object(meta) ? json_object_length(meta) : 0;
  std::vector<std::string> values;
  std::vector<const char*> kp, vp;
  values.reserve(n);
  kp.reserve(n);
  vp.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const QZ_JsonEntry& e = meta->data.object.entries[i];
    values.push_back(metadata_text(e.value));
    // Keys are borrowed from the parsed JSON, not copied, so the request body must stay alive
    // until the insert has returned. The values need storage of their own because metadata_text
    // turns each one into new text.
    kp.push_back(e.key);
  }
  // The value pointers are taken in a second pass, when `values` has its final size. A short
  // string can keep its characters inside the string object, so a pointer taken before a
  // reallocation would dangle.
  for (const std::string& v : values) vp.push_back(v.c_str());
  // The number comes from the insert itself: a count read afterwards could name a row that a
  // concurrent request inserted.
  size_t id = 0;
  if (qz::db::insert_with_id(db, floats.data(), floats.size(), kp.data(), vp.data(), n, &id) != 0)
    return false;
  // JSON numbers are doubles here, which hold row numbers exactly up to 2^53.
  push(indices, jnum(static_cast<double>(id)));
  return true;
}

}  // namespace

}  // namespace qz::rest

using qz::rest::error;
using qz::rest::jnum;
using qz::rest::Json;
using qz::rest::set;

extern "C" {

// Health is told in the body, not in the HTTP status: 0 from the check gives "healthy", -1
// "degraded" and any other value "unhealthy", all sent with 200. A probe has to read "status".
QZ_API QZ_HttpResponse* rest_handle_health(const QZ_HandlerContext* ctx,
                                           const QZ_HttpRequest* request) {
  (void)request;
  // Allocation in the body can throw, and no exception may leave a function with C linkage, so the
  // work runs inside guarded with a null response as its fallback value.
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return qz::rest::no_database();
    const int h = db_health_check(ctx->db);
    Json o = qz::rest::jobj();
    set(o.get(), "status", qz::rest::jstr(h == 0 ? "healthy" : h == -1 ? "degraded" : "unhealthy"));
    set(o.get(), "vector_count", jnum(static_cast<double>(database_count(ctx->db))));
    return qz::rest::respond(QZ_HTTP_200_OK, o.get());
  });
}

// The figures come from separate calls, so under concurrent writes they need not describe the same
// instant: the vector count may already include a row that the insert counter read earlier does
// not.
QZ_API QZ_HttpResponse* rest_handle_stats(const QZ_HandlerContext* ctx,
                                          const QZ_HttpRequest* request) {
  (void)request;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return qz::rest::no_database();
    // Zeroed first, so a counter that the call leaves untouched is reported as 0 rather than as
    // stack contents.
    QZ_DBStats st{};
    db_get_stats(ctx->db, &st);
    const size_t memory = db_get_memory_usage(ctx->db);
    Json o = qz::rest::jobj();
    set(o.get(), "total_vectors", jnum(static_cast<double>(database_count(ctx->db))));
    set(o.get(), "total_inserts", jnum(static_cast<double>(st.total_inserts)));
    set(o.get(), "total_queries", jnum(static_cast<double>(st.total_queries)));
    set(o.get(), "total_range_queries", jnum(static_cast<double>(st.total_range_queries)));
    set(o.get(), "memory_bytes", jnum(static_cast<double>(memory)));
    set(o.get(), "dimension", jnum(static_cast<double>(database_dimension(ctx->db))));
    return qz::rest::respond(QZ_HTTP_200_OK, o.get());
  });
}

// Takes two body forms. A "vectors" array wins over "data"; a "vectors" that is not an array is
// ignored and "data" is tried. The forms treat bad input differently: a batch skips the element,
// while a single vector is answered with 400. Three elements of which the second has the wrong
// length give "inserted" 2 and two entries in "indices", if the database takes both.
QZ_API QZ_HttpResponse* rest_handle_vectors_post(const QZ_HandlerContext* ctx,
                                                 const QZ_HttpRequest* request) {
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return qz::rest::no_database();
    QZ_Database* db = ctx->db;
    QZ_JsonError jerr = QZ_JSON_OK;
    Json body(rest_parse_body(request, &jerr));
    if (!body) return qz::rest::bad_json(jerr);
    const size_t dim = database_dimension(db);
    Json indices = qz::rest::jarr();
    size_t inserted = 0;
    // One buffer serves the whole batch, so its memory can be reused from element to element.
    std::vector<float> floats;

    const QZ_JsonValue* many = json_object_get(body.get(), "vectors");
    if (json_is_array(many)) {
      // Elements without a "data" array of the right length and of finite float numbers, or that
      // the database refuses, are skipped: the reply lists the rows that went in.
      for (size_t i = 0; i < json_array_length(many); ++i) {
        const QZ_JsonValue* item = json_array_get(many, i);
        if (qz::rest::floats_of(json_object_get(item, "data"), dim, floats) != qz::rest::kFloatsOk)
          continue;
        // Counted only when insert_one has also appended a row number, which keeps "inserted"
        // equal to the length of "indices".
        if (qz::rest::insert_one(db, floats, item, indices.get())) ++inserted;
      }
    } else {
      const QZ_JsonValue* data = json_object_get(body.get(), "data");
      if (!json_is_array(data))
        return error(QZ_HTTP_400_BAD_REQUEST, "invalid_request",
                     "Missing 'data' or 'vectors' field");
      if (QZ_HttpResponse* refused = qz::rest::read_vector(data, dim, floats)) return refused;
      if (qz::rest::insert_one(db, floats, body.get(), indices.get())) ++inserted;
    }
    // The parsed request is released before the reply is built. From here on `many` dangles;
    // `indices` is a separate tree and stays valid.
    body.reset();

    Json o = qz::rest::jobj();
    set(o.get(), "success", qz::rest::jbool(true));
    set(o.get(), "inserted", jnum(static_cast<double>(inserted)));
    set(o.get(), "indices", std::move(indices));
    return qz::rest::respond(QZ_HTTP_201_CREATED, o.get());
  });
}

// Works in two stages: the row is copied out under the lock, then the reply is built from the
// copies, so the JSON work does not hold up writers.
QZ_API QZ_HttpResponse* rest_handle_vectors_get(const QZ_HandlerContext* ctx,
                                                const QZ_HttpRequest* request,
                                                size_t vector_index) {
  (void)request;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return qz::rest::no_database();
    const QZ_Database* db = ctx->db;
    std::vector<float> floats;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The callback only records what it found; the matching reply is made afterwards, outside the
    // lock.
    enum class Found { row, missing, no_store, deleted } found = Found::row;
    // The row is copied under the read lock, so no write can move or free it meanwhile.
    qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
      const QZ_SoAStorage* store = rows.store;
      // The order of the tests matters: the store pointer is checked before its count is read, and
      // the index is checked against that count before any row is touched.
      if (vector_index >= rows.count) {
        found = Found::missing;
      } else if (!store) {
        found = Found::no_store;
      } else if (vector_index >= store->count) {
        found = Found::missing;
      } else if (soa_storage_is_deleted(store, vector_index) == 1) {
        found = Found::deleted;
      } else {
        const float* row = soa_storage_get_data(store, vector_index);
        if (row) floats.assign(row, row + store->dimension);
        // Walks the row's linked list of pairs. Entries without a key are left out, and a null
        // value becomes empty text, since a std::string cannot be made from a null pointer.
        for (const QZ_Metadata* m = soa_storage_get_metadata(store, vector_index); m; m = m->next)
          if (m->key) pairs.emplace_back(m->key, m->value ? m->value : "");
      }
    });
    switch (found) {
      // Missing and deleted rows both answer 404 and differ only in the message, while an absent
      // store is a server fault and answers 500.
      case Found::missing:
        return error(QZ_HTTP_404_NOT_FOUND, "not_found", "Vector not found");
      case Found::no_store:
        return error(QZ_HTTP_500_INTERNAL_ERROR, "internal_error", "Storage not available");
      case Found::deleted:
        return error(QZ_HTTP_404_NOT_FOUND, "not_found", "Vector has been deleted");
      case Found::row:
        break;
    }
    Json o = qz::rest::jobj();
    set(o.get(), "index", jnum(static_cast<double>(vector_index)));
    Json data = qz::rest::jarr();
    for (float f : floats) qz::rest::push(data.get(), jnum(static_cast<double>(f)));
    set(o.get(), "data", std::move(data));
    Json meta = qz::rest::jobj();
    // If a key occurs more than once, the pair nearest the head of the list wins: a list of k=b,
    // then k=a is sent as "k": "b".
    for (const auto& [k, v] : pairs)
      if (!json_object_has(meta.get(), k.c_str()))
        set(meta.get(), k.c_str(), qz::rest::jstr(v.c_str()));
    set(o.get(), "metadata", std::move(meta));
    return qz::rest::respond(QZ_HTTP_200_OK, o.get());
  });
}

// Replaces the floats of a row; a "metadata" member in the body is not read. The index is tested
// before the body is parsed, so an unknown row answers 404 even when the JSON is malformed.
QZ_API QZ_HttpResponse* rest_handle_vectors_put(const QZ_HandlerContext* ctx,
                                                const QZ_HttpRequest* request,
                                                size_t vector_index) {
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return qz::rest::no_database();
    QZ_Database* db = ctx->db;
    if (vector_index >= database_count(db))
      return error(QZ_HTTP_404_NOT_FOUND, "not_found", "Vector not found");
    QZ_JsonError jerr = QZ_JSON_OK;
    Json body(rest_parse_body(request, &jerr));
    if (!body) return qz::rest::bad_json(jerr);
    const QZ_JsonValue* data = json_object_get(body.get(), "data");
    // An update that names no floats would change nothing: say so rather than report success.
    if (!json_is_array(data))
      return error(QZ_HTTP_400_BAD_REQUEST, "invalid_request", "Missing 'data' array");
    std::vector<float> floats;
    if (QZ_HttpResponse* refused = qz::rest::read_vector(data, database_dimension(db), floats))
      return refused;
    // The floats are already copied out, so the parsed body can go before the update; `data` must
    // not be used after this.
    body.reset();
    if (db_update_vector(db, vector_index, floats.data(), floats.size()) != 0)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "update_failed", "Failed to update vector");
    return rest_response_success("Vector updated");
  });
}

QZ_API QZ_HttpResponse* rest_handle_vectors_delete(const QZ_HandlerContext* ctx,
                                                   const QZ_HttpRequest* request,
                                                   size_t vector_index) {
  (void)request;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db) return qz::rest::no_database();
    // The delete call itself decides whether the row exists, with no separate check before it that
    // a concurrent delete could outdate. Any failure is answered with 404, so repeating a
    // successful delete does not report success twice.
    if (db_delete_vector_by_index(ctx->db, vector_index) != 0)
      return error(QZ_HTTP_404_NOT_FOUND, "not_found", "Vector not found or already deleted");
    Json o = qz::rest::jobj();
    set(o.get(), "success", qz::rest::jbool(true));
    set(o.get(), "deleted_index", jnum(static_cast<double>(vector_index)));
    return qz::rest::respond(QZ_HTTP_200_OK, o.get());
  });
}

}  // extern "C"
