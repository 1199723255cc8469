// The JSON parser: one pass over the text with an explicit stack of open arrays and objects, so
// hostile nesting can never exhaust the call stack; the nesting limit still applies.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/capi.hpp"
#include "core/json_internal.hpp"
#include "core/number.hpp"
#include "features/json.h"

namespace {

using qz::json::new_value;

// The C locale's isspace, whatever locale the host has set.
using qz::is_digit;
using qz::is_space;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s; stops at the first non-hex byte (the terminating NUL included).
bool hex4(const char* s, unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(s[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

// The length of the well-formed UTF-8 sequence at s (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or 0. Reads stop at the
// first byte that cannot continue the sequence, so a terminating NUL is never passed.
size_t utf8_length(const char* s) {
  const auto b = [s](int i) { return static_cast<unsigned char>(s[i]); };
  const auto tail = [&b](int i) { return b(i) >= 0x80 && b(i) <= 0xBF; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value strtod gives for a syntactically valid number whose magnitude lies outside the
// double range: an infinity when the number is huge, a zero when it is tiny.
double out_of_range_value(const char* s, const char* end) {
  bool negative = *s == '-';
  if (negative) ++s;
  // Decimal exponent of the first significant digit.
  long long lead = 0;
  const char* p = s;
  if (*p != '0') {
    while (p < end && is_digit(*p)) ++p;
    lead = (p - s) - 1;
  } else {
    ++p;
    if (p < end && *p == '.') {
      ++p;
      lead = -1;
      while (p < end && *p == '0') {
        ++p;
        --lead;
      }
    }
  }
  while (p < end && *p != 'e' && *p != 'E') ++p;
  long long exp = 0;
  if (p < end) {
    ++p;
    bool eneg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < end; ++p) {
      if (exp < 1000000000LL) exp = exp * 10 + (*p - '0');
    }
    if (eneg) exp = -exp;
  }
  double mag = lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -mag : mag;
}

class JsonParser {
 public:
  // text[n] is a zero byte; the document must take up all n bytes but trailing white space.
  JsonParser(const char* text, size_t n, qz::json::ParseRules rules)
      : p_(text), end_(text + n), rules_(rules) {}

  ~JsonParser() {
    for (Frame& f : stack_) {
      json_free(f.container);
      std::free(f.key);
    }
    json_free(root_);
  }

  QZ_JsonError run() {
    QZ_JsonError rc = parse();
    if (rc == QZ_JSON_OK) {
      skip_space();
      if (p_ != end_) rc = QZ_JSON_ERROR_UNEXPECTED_TOKEN;
    }
    return rc;
  }

  bool string_refused() const { return string_refused_; }

  QZ_JsonValue* release_root() {
    QZ_JsonValue* r = root_;
    root_ = nullptr;
    return r;
  }

 private:
  struct Frame {
    QZ_JsonValue* container;
    char* key;  // the member whose value is being parsed (objects only)
    qz::json::MemberIndex members;
  };

  void skip_space() {
    while (is_space(*p_)) ++p_;
  }

  // Parses one value and everything nested in it; the finished value ends in root_.
  QZ_JsonError parse() {
    for (;;) {
      // A value starts here.
      skip_space();
      QZ_JsonValue* value = nullptr;
      char c = *p_;
      if (c == '\0')
        return at_end() ? QZ_JSON_ERROR_UNEXPECTED_END : QZ_JSON_ERROR_UNEXPECTED_TOKEN;
      if (c == '[' || c == '{') {
        if (stack_.size() >= qz::json::kMaxDepth) return QZ_JSON_ERROR_NESTING_TOO_DEEP;
        bool is_array = c == '[';
        ++p_;
        QZ_JsonValue* v = new_value(is_array ? QZ_JSON_ARRAY : QZ_JSON_OBJECT);
        if (!v) return QZ_JSON_ERROR_MEMORY;
        stack_.push_back(Frame{v, nullptr, {}});
        skip_space();
        if (*p_ == (is_array ? ']' : '}')) {
          ++p_;
          value = pop();
        } else if (is_array) {
          continue;
        } else {
          QZ_JsonError rc = begin_member();
          if (rc != QZ_JSON_OK) return rc;
          continue;
        }
      } else {
        QZ_JsonError rc = parse_scalar(&value);
        if (rc != QZ_JSON_OK) return rc;
      }
      // A value is complete: hand it to the open container, closing containers as they end.
      for (;;) {
        if (stack_.empty()) {
          root_ = value;
          return QZ_JSON_OK;
        }
        Frame& f = stack_.back();
        bool is_array = f.container->type == QZ_JSON_ARRAY;
        QZ_JsonError rc;
        if (is_array) {
          rc = json_array_push(f.container, value);
        } else {
          rc = f.members.set(f.container, f.key, value);
          std::free(f.key);
          f.key = nullptr;
        }
        if (rc != QZ_JSON_OK) {
          json_free(value);
          return rc;
        }
        skip_space();
        if (*p_ == (is_array ? ']' : '}')) {
          ++p_;
          value = pop();
          continue;
        }
        if (*p_ != ',') return QZ_JSON_ERROR_UNEXPECTED_TOKEN;
        ++p_;
        if (!is_array) {
          rc = begin_member();
          if (rc != QZ_JSON_OK) return rc;
        }
        break;  // on to the next value
      }
    }
  }

  // A zero byte at p_ ends the text only where the length says it does.
  bool at_end() const { return p_ == end_; }

  // The string being read holds text the rules (or Unicode) do not allow.
  QZ_JsonError refuse_string() {
    string_refused_ = true;
    return QZ_JSON_ERROR_INVALID_STRING;
  }

  QZ_JsonValue* pop() {
    QZ_JsonValue* v = stack_.back().container;
    stack_.pop_back();
    return v;
  }

  // Reads `"key" :` of the next member of the innermost object.
  QZ_JsonError begin_member() {
    skip_space();
    if (*p_ != '"') return QZ_JSON_ERROR_UNEXPECTED_TOKEN;
    QZ_JsonError rc = parse_string();
    if (rc != QZ_JSON_OK) return rc;
    // Keys end at their first NUL, as json_object_set would copy them (under the rules a key
    // holding one was refused in parse_string).
    char* key = qz::json::copy_text(text_.c_str(), std::strlen(text_.c_str()));
    if (!key) return QZ_JSON_ERROR_MEMORY;
    stack_.back().key = key;
    skip_space();
    if (*p_ != ':') return QZ_JSON_ERROR_UNEXPECTED_TOKEN;
    ++p_;
    return QZ_JSON_OK;
  }

  QZ_JsonError parse_scalar(QZ_JsonValue** out) {
    char c = *p_;
    if (c == '"') {
      QZ_JsonError rc = parse_string();
      if (rc != QZ_JSON_OK) return rc;
      QZ_JsonValue* v = new_value(QZ_JSON_STRING);
      if (!v) return QZ_JSON_ERROR_MEMORY;
      v->data.string = qz::json::copy_text(text_.data(), text_.size());
      if (!v->data.string) {
        std::free(v);
        return QZ_JSON_ERROR_MEMORY;
      }
      *out = v;
      return QZ_JSON_OK;
    }
    if (c == '-' || is_digit(c)) {
      double d;
      QZ_JsonError rc = parse_number(&d);
      if (rc != QZ_JSON_OK) return rc;
      *out = json_number(d);
      return *out ? QZ_JSON_OK : QZ_JSON_ERROR_MEMORY;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      // Letters only: a following letter is left for the caller to reject.
      if (std::strncmp(p_, "true", 4) == 0) {
        p_ += 4;
        *out = json_bool(true);
      } else if (std::strncmp(p_, "false", 5) == 0) {
        p_ += 5;
        *out = json_bool(false);
      } else if (std::strncmp(p_, "null", 4) == 0) {
        p_ += 4;
        *out = json_null();
      } else {
        return QZ_JSON_ERROR_INVALID_VALUE;
      }
      return *out ? QZ_JSON_OK : QZ_JSON_ERROR_MEMORY;
    }
    return QZ_JSON_ERROR_UNEXPECTED_TOKEN;
  }

  // The number at p_: the strict syntax first, then a locale-independent conversion.
  QZ_JsonError parse_number(double* out) {
    const char* s = p_;
    const char* q = s;
    if (*q == '-') {
      ++q;
      if (!is_digit(*q)) return QZ_JSON_ERROR_INVALID_NUMBER;
    }
    bool lone_zero = *q == '0';
    if (lone_zero) {
      ++q;
    } else {
      while (is_digit(*q)) ++q;
    }
    bool more = false;
    if (*q == '.') {
      ++q;
      if (!is_digit(*q)) return QZ_JSON_ERROR_INVALID_NUMBER;
      while (is_digit(*q)) ++q;
      more = true;
    }
    if (*q == 'e' || *q == 'E') {
      ++q;
      if (*q == '+' || *q == '-') ++q;
      if (!is_digit(*q)) return QZ_JSON_ERROR_INVALID_NUMBER;
      while (is_digit(*q)) ++q;
      more = true;
    }
    // The number must be all that a C-library conversion would read: after a lone leading zero
    // it would go on through more digits ("01") or a hexadecimal form ("0x1").
    if (lone_zero && !more) {
      if (is_digit(*q)) return QZ_JSON_ERROR_INVALID_NUMBER;
      if ((q[0] == 'x' || q[0] == 'X') &&
          (hex_digit(q[1]) >= 0 || (q[1] == '.' && hex_digit(q[2]) >= 0))) {
        return QZ_JSON_ERROR_INVALID_NUMBER;
      }
    }
    double d = 0;
    auto r = std::from_chars(s, q, d);
    if (r.ec == std::errc::result_out_of_range) {
      d = out_of_range_value(s, q);
    } else if (r.ec != std::errc() || r.ptr != q) {
      return QZ_JSON_ERROR_INVALID_NUMBER;
    }
    p_ = q;
    *out = d;
    return QZ_JSON_OK;
  }

  // The string at p_ (an opening quote) into text_; p_ ends past the closing quote. Escapes
  // give UTF-8 only: a lone surrogate is refused, as it has no UTF-8 form.
  QZ_JsonError parse_string() {
    ++p_;
    text_.clear();
    for (;;) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '\0') return at_end() ? QZ_JSON_ERROR_UNEXPECTED_END : QZ_JSON_ERROR_INVALID_STRING;
      if (c == '"') {
        ++p_;
        return QZ_JSON_OK;
      }
      if (c < 0x20) return QZ_JSON_ERROR_INVALID_STRING;
      if (c != '\\') {
        const char* run = p_;
        for (;;) {
          const unsigned char b = static_cast<unsigned char>(*p_);
          if (b < 0x20 || b == '"' || b == '\\') break;
          if (b < 0x80 || !rules_.utf8) {
            ++p_;
            continue;
          }
          const size_t len = utf8_length(p_);
          if (len == 0) return refuse_string();
          p_ += len;
        }
        text_.append(run, static_cast<size_t>(p_ - run));
        continue;
      }
      ++p_;
      char e = *p_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          text_.push_back(e);
          break;
        case 'b':
          text_.push_back('\b');
          break;
        case 'f':
          text_.push_back('\f');
          break;
        case 'n':
          text_.push_back('\n');
          break;
        case 'r':
          text_.push_back('\r');
          break;
        case 't':
          text_.push_back('\t');
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(p_ + 1, &cp)) return QZ_JSON_ERROR_INVALID_STRING;
          p_ += 5;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return refuse_string();  // a low half first
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_[0] != '\\' || p_[1] != 'u') return refuse_string();
            unsigned low;
            if (!hex4(p_ + 2, &low)) return QZ_JSON_ERROR_INVALID_STRING;
            if (low < 0xDC00 || low > 0xDFFF) return refuse_string();
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (cp == 0 && rules_.no_nul) return refuse_string();
          put_utf8(text_, cp);
          continue;
        }
        default:
          return QZ_JSON_ERROR_INVALID_STRING;
      }
      ++p_;
    }
  }

  const char* p_;
  const char* const end_;
  const qz::json::ParseRules rules_;
  bool string_refused_ = false;
  std::vector<Frame> stack_;
  std::string text_;
  QZ_JsonValue* root_ = nullptr;
};

}  // namespace

namespace qz::json {

QZ_JsonValue* parse(const char* text, size_t n, ParseRules rules, QZ_JsonError* error,
                    bool* string_refused) {
  QZ_JsonError rc = QZ_JSON_ERROR_MEMORY;
  bool refused = false;
  QZ_JsonValue* tree = qz::guarded<QZ_JsonValue*>(nullptr, [&]() -> QZ_JsonValue* {
    if (!text) {
      rc = QZ_JSON_ERROR_NULL_INPUT;
      return nullptr;
    }
    JsonParser parser(text, n, rules);
    rc = parser.run();
    refused = rc != QZ_JSON_OK && parser.string_refused();
    return rc == QZ_JSON_OK ? parser.release_root() : nullptr;
  });
  if (!tree && rc == QZ_JSON_OK) rc = QZ_JSON_ERROR_MEMORY;
  if (error) *error = rc;
  if (string_refused) *string_refused = refused;
  return tree;
}

}  // namespace qz::json

extern "C" QZ_API QZ_JsonValue* json_parse(const char* json_str, QZ_JsonError* error) {
  const size_t n = json_str ? std::strlen(json_str) : 0;
  return qz::json::parse(json_str, n, qz::json::ParseRules{}, error);
}
