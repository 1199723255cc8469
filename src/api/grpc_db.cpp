// Database access of the binary protocol beyond the C interface: locked row copies and saves.
#include "api/grpc_db.hpp"

#include <cstring>
#include <string_view>

#include "api/grpc_wire.hpp"
#include "api/network_save.hpp"
#include "storage/database.h"
#include "storage/database_face.hpp"
#include "storage/soa_storage.h"

namespace qz::grpc {

bool append_vector_reply(const QZ_Database* db, uint32_t index, std::vector<uint8_t>& out) {
  if (!db) return false;
  // database_get_vector hands the pointer out after releasing the read lock, so the row is
  // copied while the lock is still held.
  bool copied = false;
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
    if (!rows.holds(index)) return;
    const float* row = soa_storage_get_data(rows.store, index);
    const size_t dim = rows.store->dimension;
    const size_t at = out.size();
    out.resize(at + 4 + 4 * dim);
    put_u32(out.data() + at, static_cast<uint32_t>(dim));
    put_floats(out.data() + at + 4, row, dim);
    copied = true;
  });
  return copied;
}

int save_request(QZ_Database* db, const uint8_t* name, size_t len) {
  if (!db) return -1;
  std::string written;
  const std::string_view n(reinterpret_cast<const char*>(name), len);
  return qz::api::network_save(db, len ? &n : nullptr, &written) == qz::api::SaveOutcome::kSaved
             ? 0
             : -1;
}

}  // namespace qz::grpc
