// The few places where the binary protocol needs more of the database than its C interface
// offers: a row copied under the read lock, and the save.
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

// Serves a SAVE request (an empty payload names the database's own file): 0, or -1 when the name
// is refused or the save fails.
int save_request(QZ_Database* db, const uint8_t* name, size_t len);

}  // namespace qz::grpc
