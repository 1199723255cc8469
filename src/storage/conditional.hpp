// The conditional-update manager behind the opaque QZ_CondManager. Its version table is guarded
// by the database's read-write lock, not by a lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/conditional.h"

struct QZ_CondManager {
  QZ_Database* db = nullptr;    // borrowed
  std::vector<uint64_t> slots;  // version per row; rows beyond it are at 0
};
