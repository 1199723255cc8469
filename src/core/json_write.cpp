// The JSON writer: compact or indented text, numbers formatted without regard to the host's
// locale, and an explicit stack so trees of any depth are written without deep recursion.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/json_internal.hpp"
#include "core/number.hpp"
#include "features/json.h"

namespace {

// A malloc-allocated, always NUL-terminated text that grows geometrically. Failures are sticky.
class Buffer {
 public:
  // If this first allocation fails, ok_ stays false and later puts do nothing, so writers need not
  // check each call.
  Buffer() {
    data_ = static_cast<char*>(std::malloc(cap_));
    if (data_) data_[0] = '\0';
    ok_ = data_ != nullptr;
  }
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void put(const char* s, size_t n) {
    if (!ok_) return;
    size_t need;
    if (!qz::checked_add(len_, n, &need)) {
      ok_ = false;
      return;
    }
    // Uses >= because the terminator needs a byte beyond the text: with 256 bytes allocated, at
    // most 255 characters fit.
    if (need >= cap_) {
      size_t twice = cap_ * 2 < cap_ ? need + 1 : cap_ * 2;
      // Takes the larger of double the capacity and the exact need. With 250 bytes held, adding 10
      // grows 256 to 512, while adding 1000 allocates 1251.
      size_t cap = twice > need + 1 ? twice : need + 1;
      // True only when need + 1 wrapped round to 0.
      if (cap <= need) {
        ok_ = false;
        return;
      }
      auto* p = static_cast<char*>(std::realloc(data_, cap));
      // The old block is still valid after a failed realloc and stays in data_ for the destructor
      // to free.
      if (!p) {
        ok_ = false;
        return;
      }
      data_ = p;
      cap_ = cap;
    }
    std::memcpy(data_ + len_, s, n);
    len_ += n;
    data_[len_] = '\0';
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put(char c) { put(&c, 1); }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

  // Hands the malloc block to the caller, who must free it; the destructor then has only null to
  // free.
  char* release() {
    char* d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 256;
  bool ok_ = false;
};

void write_number(Buffer& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out.put("null");
    return;
  }
  // to_chars with a precision prints exactly as printf would in the C locale.
  char tmp[64];
  size_t n = 0;
  // Whole numbers below 2^53 in magnitude print as plain integers, so 3.0 gives "3" with no
  // exponent. Others get 17 significant digits, enough to read back the same double, at the price
  // of 0.1 appearing as 0.10000000000000001.
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 0);  // "%.0f"
    if (r.ec == std::errc()) n = static_cast<size_t>(r.ptr - tmp);
  } else {
    n = qz::c_format_g(tmp, sizeof tmp, v, 17);  // "%.17g"
  }
  if (n == 0) {
    out.fail();
    return;
  }
  out.put(tmp, n);
}

void write_string(Buffer& out, const char* s) { qz::json::write_escaped(out, s); }

// Two spaces a level, written in blocks of at most 32: level 20 puts 32 and then 8.
void write_indent(Buffer& out, size_t level) {
  static const char kSpaces[] = "                                ";  // 32
  size_t n = level * 2;
  while (n > 0) {
    size_t k = n < 32 ? n : 32;
    out.put(kSpaces, k);
    n -= k;
  }
}

// Writes a scalar or opens a container; true when a non-empty container was opened.
bool write_head(Buffer& out, const QZ_JsonValue* v, bool pretty) {
  if (!v) {
    out.put("null");
    return false;
  }
  switch (v->type) {
    case QZ_JSON_NULL:
      out.put("null");
      return false;
    case QZ_JSON_BOOL:
      out.put(v->data.boolean ? "true" : "false");
      return false;
    case QZ_JSON_NUMBER:
      write_number(out, v->data.number);
      return false;
    case QZ_JSON_STRING:
      if (!v->data.string) {
        out.fail();
        return false;
      }
      write_string(out, v->data.string);
      return false;
    case QZ_JSON_ARRAY:
    case QZ_JSON_OBJECT: {
      bool arr = v->type == QZ_JSON_ARRAY;
      size_t count = arr ? v->data.array.count : v->data.object.count;
      // Empty containers are closed at once, so they stay on one line in pretty mode and never get
      // a frame.
      if (count == 0) {
        out.put(arr ? "[]" : "{}");
        return false;
      }
      out.put(arr ? '[' : '{');
      if (pretty) out.put('\n');
      return true;
    }
    default:
      out.fail();
      return false;
  }
}

// Each frame is an open, non-empty container, so the stack's size is also the indent level of its
// elements. Pretty [1,2] opens with a bracket and newline, writes 1 and 2 at level 1, and closes
// at level 0.
char* stringify(const QZ_JsonValue* root, bool pretty) {
  Buffer out;
  struct Frame {
    const QZ_JsonValue* v;
    size_t next;
  };
  std::vector<Frame> stack;
  if (write_head(out, root, pretty)) stack.push_back(Frame{root, 0});
  while (!stack.empty() && out.ok()) {
    Frame& f = stack.back();
    bool arr = f.v->type == QZ_JSON_ARRAY;
    size_t count = arr ? f.v->data.array.count : f.v->data.object.count;
    if (f.next == count) {
      // Popped before indenting, so the closing bracket lines up with the line that opened the
      // container.
      stack.pop_back();
      if (pretty) {
        out.put('\n');
        write_indent(out, stack.size());
      }
      out.put(arr ? ']' : '}');
      continue;
    }
    // Advanced before the push at the end of the loop, which may move the frames and invalidate f.
    size_t i = f.next++;
    if (i > 0) {
      out.put(',');
      if (pretty) out.put('\n');
    }
    if (pretty) write_indent(out, stack.size());
    const QZ_JsonValue* child;
    if (arr) {
      child = f.v->data.array.items[i];
    } else {
      const QZ_JsonEntry& e = f.v->data.object.entries[i];
      if (!e.key) {
        out.fail();
        break;
      }
      write_string(out, e.key);
      out.put(pretty ? ": " : ":");
      child = e.value;
    }
    if (write_head(out, child, pretty)) stack.push_back(Frame{child, 0});
  }
  // Any sticky failure turns the result into null, and the partial text is freed with the buffer.
  return out.ok() ? out.release() : nullptr;
}

}  // namespace

extern "C" QZ_API char* json_stringify(const QZ_JsonValue* value, bool pretty) {
  // Pushing a frame can throw on memory exhaustion, which must not escape through the C interface.
  return qz::guarded<char*>(nullptr, [&] { return stringify(value, pretty); });
}
