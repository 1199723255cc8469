// Sets the QZ_THREADS environment variable for a scope, for tests of the calls that read it.
#pragma once

#include <cstdlib>
#include <string>

namespace qz_test {

// Sets QZ_THREADS to `value` (null: unsets it) until the scope ends, then restores what was
// there. Only while no other thread reads the environment.
class ThreadsEnv {
 public:
  explicit ThreadsEnv(const char* value) {
    if (const char* old = std::getenv("QZ_THREADS")) {
      old_ = old;
      had_ = true;
    }
    if (value)
      setenv("QZ_THREADS", value, 1);
    else
      unsetenv("QZ_THREADS");
  }
  ~ThreadsEnv() {
    if (had_)
      setenv("QZ_THREADS", old_.c_str(), 1);
    else
      unsetenv("QZ_THREADS");
  }
  ThreadsEnv(const ThreadsEnv&) = delete;
  ThreadsEnv& operator=(const ThreadsEnv&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace qz_test
