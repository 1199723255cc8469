// Objects of one thread, made on first use and destroyed when the thread ends. A C++ thread_local
// with a destructor registers that destructor on first use, which allocates, and the C library
// ends the process when that allocation fails; a search or an insert reaching a thread's first
// use of its scratch cannot allow that. Here the object lives behind a trivially destructible
// thread_local pointer, and its destructor is registered through a pthread key made once per
// type: making the object and registering it can fail, and that failure is the caller's to
// answer.
#pragma once

#include <pthread.h>

#include <new>

namespace qz {

template <class T>
class PerThread {
 public:
  // The calling thread's T (value-initialised on first use), or null when it cannot be made or
  // registered (out of memory, no key left), or once the thread's exit destroyed it.
  static T* get() noexcept {
    if (obj_) return obj_;
    if (gone_) return nullptr;
    const Key& k = key();
    if (!k.made) return nullptr;
    T* t = nullptr;
    try {
      t = new T();
    } catch (...) {
      return nullptr;
    }
    if (pthread_setspecific(k.key, t) != 0) {
      delete t;
      return nullptr;
    }
    obj_ = t;
    return t;
  }

  // As get(), throwing std::bad_alloc in place of null.
  static T& ref() {
    T* t = get();
    if (!t) throw std::bad_alloc();
    return *t;
  }

 private:
  struct Key {
    pthread_key_t key;
    bool made;
  };

  static const Key& key() noexcept {
    static const Key k = [] {
      Key made{};
      made.made = pthread_key_create(&made.key, release) == 0;
      return made;
    }();
    return k;
  }

  // The thread's exit: what the object's destructor releases on this thread is no longer
  // kept by it (get() is null from here on).
  static void release(void* p) noexcept {
    obj_ = nullptr;
    gone_ = true;
    delete static_cast<T*>(p);
  }

  static inline thread_local constinit T* obj_ = nullptr;
  static inline thread_local constinit bool gone_ = false;
};

}  // namespace qz
