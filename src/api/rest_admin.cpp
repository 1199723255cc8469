// REST handlers of compaction and save.
#include <string>

#include "api/network_save.hpp"
#include "api/rest_internal.hpp"
#include "core/capi.hpp"
#include "storage/database.h"

namespace qz::rest {

// Answers the compaction and save requests: each handler checks that a database is present, makes
// one call on it and turns the outcome into a JSON response. Both run inside qz::guarded with a
// null fallback, so a builder that throws out of memory ends as a null response and no exception
// crosses the C boundary. Compaction ignores its request, while save takes an optional file name
// from the body.
int compact_database(QZ_Database* db) { return db_compact(db); }

}  // namespace qz::rest

using qz::rest::error;
using qz::rest::Json;

extern "C" {

QZ_API QZ_HttpResponse* rest_handle_compact(const QZ_HandlerContext* ctx,
                                            const QZ_HttpRequest* request) {
  (void)request;
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "internal_error", "Database not available");
    if (qz::rest::compact_database(ctx->db) != 0)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "compact_failed", "Compaction operation failed");
    return rest_response_success("Compaction completed");
  });
}

QZ_API QZ_HttpResponse* rest_handle_save(const QZ_HandlerContext* ctx,
                                         const QZ_HttpRequest* request) {
  return qz::guarded(static_cast<QZ_HttpResponse*>(nullptr), [&]() -> QZ_HttpResponse* {
    if (!ctx || !ctx->db)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "internal_error", "Database not available");
    QZ_Database* db = ctx->db;
    // A missing or unparsable body, or one without a "filepath" string, asks for the
    // database's own file. A body refused for a string's text is no such body: its name could
    // have been cut at a U+0000, so it is refused as the other handlers refuse it.
    bool has_name = false;
    // Holds its own copy of the name, because the parsed tree is released at the end of the block
    // below, before the save runs.
    std::string name;
    {
      QZ_JsonError jerr = QZ_JSON_OK;
      bool refused = false;
      Json body(qz::rest::parse_body(request, &jerr, &refused));
      // A plain syntax error leaves refused false and falls through with a null body, which then
      // counts as no name given.
      if (!body && refused)
        return error(QZ_HTTP_400_BAD_REQUEST, "invalid_json", json_error_string(jerr));
      if (const char* s = json_get_string(json_object_get(body.get(), "filepath"))) {
        has_name = true;
        name = s;
      }
    }
    // Views name, which must stay unchanged until network_save returns. An empty "filepath" string
    // still counts as a name, which is why has_name is kept apart from the text.
    const std::string_view n(name);
    std::string written;
    switch (qz::api::network_save(db, has_name ? &n : nullptr, &written)) {
      case qz::api::SaveOutcome::kSaved:
        break;
      case qz::api::SaveOutcome::kBadName:
        return error(QZ_HTTP_403_FORBIDDEN, "forbidden",
                     "File path must be a bare file name beside the database file");
      case qz::api::SaveOutcome::kReserved:
        return error(QZ_HTTP_403_FORBIDDEN, "forbidden",
                     "File name ends in a suffix reserved for files the library adopts by name");
      case qz::api::SaveOutcome::kTaken:
        return error(QZ_HTTP_403_FORBIDDEN, "forbidden",
                     "File name is held by another file beside the database file");
      case qz::api::SaveOutcome::kLimit:
        return error(QZ_HTTP_403_FORBIDDEN, "forbidden",
                     "Too many copies of this database saved over the network");
      case qz::api::SaveOutcome::kFailed:
        return error(QZ_HTTP_500_INTERNAL_ERROR, "save_failed", "Save operation failed");
    }
    // The save is already done here, so a null response from running out of memory below does not
    // mean that nothing was written.
    Json o = qz::rest::jobj();
    qz::rest::set(o.get(), "success", qz::rest::jbool(true));
    qz::rest::set(o.get(), "filepath", qz::rest::jstr(written.c_str()));
    return qz::rest::respond(QZ_HTTP_200_OK, o.get());
  });
}

}  // extern "C"
