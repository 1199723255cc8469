// The few places where the binary protocol needs more of the database than its C interface
// offers: a row copied under the read lock, the database's own file, and the save itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"

namespace qz::grpc {

// Appends a vector reply (u32 D, D floats) for row `index`, copied under the database's read lock
// so that no concurrent change can move the row while it is read. False, with `out` unchanged,
// when the database has no such row in a row store.
bool append_vector_reply(const QZ_Database* db, uint32_t index, std::vector<uint8_t>& out);

// Where a SAVE request may write. `own_file` is the database's own file (empty: none); `name`
// the request payload. True with *out empty for the own file (empty payload), or with *out the
// path beside the own file for a bare file name; false when the request must be refused.
bool resolve_save_target(const std::string& own_file, const uint8_t* name, size_t len,
                         std::string* out);

// Serves a SAVE request: 0, or -1 when refused or when the save fails.
int save_request(QZ_Database* db, const uint8_t* name, size_t len);

// The database save the protocol calls (own file when path is null); 0 or -1.
int save_database(QZ_Database* db, const char* path);

}  // namespace qz::grpc
