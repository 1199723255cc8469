#include "core/number.hpp"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cstdlib>

namespace qz {

double c_strtod(const char* text, char** end) noexcept {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale) return strtod_l(text, end, c_locale);
  return std::strtod(text, end);
}

size_t c_format_g(char* out, size_t cap, double v, int precision) noexcept {
  if (cap == 0) return 0;
  // to_chars with a precision prints exactly what printf prints in the C locale ("inf" and
  // "nan" included), and never consults the process's locale.
  auto r = std::to_chars(out, out + cap - 1, v, std::chars_format::general, precision);
  if (r.ec != std::errc()) return 0;
  *r.ptr = '\0';
  return static_cast<size_t>(r.ptr - out);
}

void append_fixed(std::string& out, double v, int precision) {
  // Large magnitudes print every integer digit (1e300 has 301), so the room grows until it fits.
  size_t room = 64;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + room);
    auto r = std::to_chars(out.data() + at, out.data() + out.size(), v, std::chars_format::fixed,
                           precision);
    if (r.ec == std::errc()) {
      out.resize(static_cast<size_t>(r.ptr - out.data()));
      return;
    }
    out.resize(at);
    room *= 2;
  }
}

}  // namespace qz
