// Number text in the C locale, whatever locale the host process has set: stored values, literals
// and printed numbers always spell the decimal point ".".
#pragma once

#include <cstddef>
#include <string>

namespace qz {

// strtod as the C locale reads it: the longest numeric prefix of `text`, `*end` past it (when
// end is non-null), errno set to ERANGE on overflow or underflow as strtod does.
double c_strtod(const char* text, char** end) noexcept;

// printf's "%.<precision>g" of v in the C locale into out (zero-terminated). The length written,
// or 0 when it does not fit in cap bytes.
size_t c_format_g(char* out, size_t cap, double v, int precision) noexcept;

// printf's "%.<precision>f" of v in the C locale, appended to `out`. Throws std::bad_alloc.
void append_fixed(std::string& out, double v, int precision);

// isspace and isdigit as the C locale answers them.
inline bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace qz
