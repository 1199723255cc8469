// REST handlers of compaction and save, and where a save from the network may write.
#include <string>

#include "api/grpc_db.hpp"
#include "api/rest_internal.hpp"
#include "core/capi.hpp"
#include "storage/database.hpp"

namespace qz::rest {

bool save_target(const std::string& own_file, bool has_name, const std::string& name,
                 std::string* out) {
  out->clear();
  if (!has_name) return true;
  // An empty name names no file; the binary protocol's rule covers the rest (a bare name only,
  // beside the database's own file, never over a log).
  if (name.empty()) return false;
  return qz::grpc::resolve_save_target(own_file, reinterpret_cast<const uint8_t*>(name.data()),
                                       name.size(), out);
}

// The database file and its compaction arrive with persistence; until then neither can
// succeed, and these two are the only places that change when they do.
int save_database(QZ_Database* db, const char* path) { return db_save(db, path); }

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
    // database's own file.
    bool has_name = false;
    std::string name;
    {
      Json body(rest_parse_body(request, nullptr));
      if (const char* s = json_get_string(json_object_get(body.get(), "filepath"))) {
        has_name = true;
        name = s;
      }
    }
    const std::string own = db->filepath;
    std::string target;
    if (!qz::rest::save_target(own, has_name, name, &target))
      return error(QZ_HTTP_403_FORBIDDEN, "forbidden",
                   "File path must be a bare file name beside the database file");
    if (qz::rest::save_database(db, has_name ? target.c_str() : nullptr) != 0)
      return error(QZ_HTTP_500_INTERNAL_ERROR, "save_failed", "Save operation failed");
    Json o = qz::rest::jobj();
    qz::rest::set(o.get(), "success", qz::rest::jbool(true));
    qz::rest::set(o.get(), "filepath", qz::rest::jstr(has_name ? target.c_str() : own.c_str()));
    return qz::rest::respond(QZ_HTTP_200_OK, o.get());
  });
}

}  // extern "C"
