// A std::shared_mutex the lock analysis knows (core/thread_safety.hpp), and the two ways of
// holding one, named once for the handles guarded by one.
#pragma once

#include <shared_mutex>

#include "core/thread_safety.hpp"

namespace qz {

class QZ_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() QZ_ACQUIRE() { m_.lock(); }
  void unlock() QZ_RELEASE() { m_.unlock(); }
  void lock_shared() QZ_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() QZ_RELEASE_SHARED() { m_.unlock_shared(); }
  // Nothing at run time: tell the analysis the lock is held where it cannot see it taken, in a
  // function called under it through a helper, and on a handle no other thread can reach yet.
  void assume_held() const noexcept QZ_ASSERT_CAPABILITY(this) {}
  void assume_held_shared() const noexcept QZ_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex m_;
};

// The read and the write hold of a qz::SharedMutex.
using ReadLock = SharedHold<SharedMutex>;
using WriteLock = Hold<SharedMutex>;

}  // namespace qz
