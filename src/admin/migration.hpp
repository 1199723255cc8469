// Migration start with an observer of progress updates, for tests that act at a known point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "admin/migration.h"

namespace qz::migration {

// Called on the migration's thread after each progress update, without the migration's lock,
// with the vectors migrated so far.
using Observer = std::function<void(QZ_Migration*, uint64_t migrated)>;

QZ_Migration* start(const float* source_data, size_t count, size_t dimension, int new_index_type,
                    const void* new_index_config, Observer observer);

}  // namespace qz::migration
