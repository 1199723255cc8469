// Database access of the binary protocol beyond the C interface: locked row copies and saves.
#include "api/grpc_db.hpp"

#include <cstring>
#include <string_view>

#include "api/grpc_wire.hpp"
#include "api/network_save.hpp"
#include "storage/database.h"
#include "storage/database.hpp"
#include "storage/soa_storage.h"

namespace qz::grpc {

bool append_vector_reply(const QZ_Database* db, uint32_t index, std::vector<uint8_t>& out) {
  if (!db) return false;
  // database_get_vector takes the read lock itself and hands the pointer out after releasing
  // it; the lock is not recursive, so the row is looked up through the store under our own.
  qz::db::ReadGuard lock(db->rwlock);
  const QZ_SoAStorage* store = db->soa_storage;
  if (!store || index >= db->count.load()) return false;
  const float* row = soa_storage_get_data(store, index);
  if (!row) return false;
  const size_t dim = store->dimension;
  const size_t at = out.size();
  out.resize(at + 4 + 4 * dim);
  put_u32(out.data() + at, static_cast<uint32_t>(dim));
  put_floats(out.data() + at + 4, row, dim);
  return true;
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
