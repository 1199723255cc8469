// Database access of the binary protocol beyond the C interface: locked row copies and saves.
#include "api/grpc_db.hpp"

#include <cstring>
#include <string_view>

#include "api/grpc_wire.hpp"
#include "storage/database.h"
#include "storage/database.hpp"
#include "storage/soa_storage.h"

namespace qz::grpc {

namespace {

// Whether `s` ends with the lower-case ASCII `suffix`, compared without regard to case.
bool ends_with_nocase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const size_t at = s.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = s[at + i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != suffix[i]) return false;
  }
  return true;
}

}  // namespace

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

bool resolve_save_target(const std::string& own_file, const uint8_t* name, size_t len,
                         std::string* out) {
  out->clear();
  if (own_file.empty()) return false;  // nowhere of its own to save beside
  if (len == 0) return true;           // the database's own file
  // A bare file name only: the client picks a name, never a place.
  constexpr size_t kMaxName = 255;
  if (len > kMaxName) return false;
  const std::string n(reinterpret_cast<const char*>(name), len);
  // A leading '.' covers ".", ".." and hidden files.
  if (n.find('\0') != std::string::npos || n.find('/') != std::string::npos ||
      n.find("..") != std::string::npos || n[0] == '.')
    return false;
  // Never over a write-ahead log, nor over the temporary file an atomic save writes and the next
  // open rolls forward, this database's or another's in the same folder. Any letter case, since
  // a case-insensitive file system takes "x.WAL" for "x.wal".
  if (ends_with_nocase(n, ".wal") || ends_with_nocase(n, ".tmp")) return false;
  const size_t slash = own_file.rfind('/');
  *out = slash == std::string::npos ? n : own_file.substr(0, slash + 1) + n;
  return true;
}

int save_request(QZ_Database* db, const uint8_t* name, size_t len) {
  if (!db) return -1;
  std::string target;
  if (!resolve_save_target(db->filepath, name, len, &target)) return -1;
  return save_database(db, target.empty() ? nullptr : target.c_str());
}

int save_database(QZ_Database* db, const char* path) { return db_save(db, path); }

}  // namespace qz::grpc
