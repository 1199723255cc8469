// The two ways of holding a std::shared_mutex, named once for the handles guarded by one.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace qz {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

}  // namespace qz
