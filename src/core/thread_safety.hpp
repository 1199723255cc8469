// Lock annotations: which lock guards a field, which lock a function needs held. clang checks
// them under -Wthread-safety (a syntax-only pass of scripts/test, when clang++ is on the
// machine); other compilers see nothing. A lock named in them must be of a type marked
// QZ_CAPABILITY (qz::Mutex here, qz::SharedMutex in core/rw_lock.hpp, the database's RwLock),
// and held through a type marked QZ_SCOPED_CAPABILITY or its own annotated calls.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

#define QZ_CAPABILITY(name) QZ_THREAD_ANNOTATION(capability(name))
#define QZ_SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)
#define QZ_GUARDED_BY(lock) QZ_THREAD_ANNOTATION(guarded_by(lock))
#define QZ_PT_GUARDED_BY(lock) QZ_THREAD_ANNOTATION(pt_guarded_by(lock))
#define QZ_REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QZ_REQUIRES_SHARED(...) QZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QZ_ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QZ_ACQUIRE_SHARED(...) QZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QZ_RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QZ_RELEASE_SHARED(...) QZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QZ_RELEASE_GENERIC(...) QZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QZ_TRY_ACQUIRE(...) QZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QZ_TRY_ACQUIRE_SHARED(...) QZ_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define QZ_ASSERT_CAPABILITY(lock) QZ_THREAD_ANNOTATION(assert_capability(lock))
#define QZ_ASSERT_SHARED_CAPABILITY(lock) QZ_THREAD_ANNOTATION(assert_shared_capability(lock))
#define QZ_EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QZ_RETURN_CAPABILITY(lock) QZ_THREAD_ANNOTATION(lock_returned(lock))
// For the bodies of the lock types themselves, which the analysis cannot follow.
#define QZ_NO_THREAD_SAFETY_ANALYSIS QZ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qz {

// A std::mutex the analysis knows as a lock, held through a qz::MutexLock.
class QZ_CAPABILITY("mutex") Mutex {
 public:
  void lock() QZ_ACQUIRE() { m_.lock(); }
  bool try_lock() QZ_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() QZ_RELEASE() { m_.unlock(); }
  // Nothing at run time: tells the analysis the lock is held where no other thread can reach
  // what it guards (a handle being made, or being destroyed after its threads were joined).
  void assume_held() const noexcept QZ_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex m_;
};

// std::lock_guard and std::shared_lock for any lock the analysis knows, which it follows.
template <class Lock>
class QZ_SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(Lock& l) QZ_ACQUIRE(l) : l_(l) { l_.lock(); }
  ~Hold() QZ_RELEASE() { l_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Lock& l_;
};

template <class Lock>
class QZ_SCOPED_CAPABILITY SharedHold {
 public:
  explicit SharedHold(Lock& l) QZ_ACQUIRE_SHARED(l) : l_(l) { l_.lock_shared(); }
  ~SharedHold() QZ_RELEASE() { l_.unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  Lock& l_;
};

using MutexLock = Hold<Mutex>;

}  // namespace qz
