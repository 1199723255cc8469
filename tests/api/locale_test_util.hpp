// A comma-decimal locale for tests of number reading and printing (scripts/test builds de_DE
// into build/locales and points LOCPATH there); tests skip when none is installed.
#pragma once

#include <clocale>
#include <cstring>
#include <string>

namespace qz_test {

// Switches the process to a comma-decimal locale for its lifetime; found() is false when none is
// installed, and the locale is then left as it was.
class CommaLocale {
 public:
  CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    for (const char* n : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_ALL, n) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
        found_ = true;
        return;
      }
    }
    std::setlocale(LC_ALL, saved_.c_str());
  }
  ~CommaLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool found() const { return found_; }

 private:
  std::string saved_;
  bool found_ = false;
};

}  // namespace qz_test
