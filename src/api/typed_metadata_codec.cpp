// The tagged little-endian binary encoding of typed metadata values and entries.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "api/typed_metadata.h"
#include "api/typed_metadata.hpp"
#include "core/capi.hpp"
#include "core/io.hpp"

namespace {

// Smallest encodings, which bound counts by the bytes that remain before anything is allocated:
// an element is at least its tag, a member at least its key length and the value's tag.
constexpr size_t kMinElementBytes = 1;
constexpr size_t kMinMemberBytes = 5;

// A growing malloc buffer (256 bytes at first, then doubled); a failed growth sticks.
class Encoder {
 public:
  Encoder() : data_(static_cast<uint8_t*>(std::malloc(256))), cap_(256) { ok_ = data_ != nullptr; }
  ~Encoder() { std::free(data_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void bytes(const void* p, size_t n) {
    if (!ok_ || n == 0) return;
    if (n > cap_ - len_) {
      size_t cap = cap_;
      while (n > cap - len_) {
        if (cap > SIZE_MAX / 2) {
          ok_ = false;
          return;
        }
        cap *= 2;
      }
      auto* grown = static_cast<uint8_t*>(std::realloc(data_, cap));
      if (!grown) {
        ok_ = false;
        return;
      }
      data_ = grown;
      cap_ = cap;
    }
    std::memcpy(data_ + len_, p, n);
    len_ += n;
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    bytes(b, 8);
  }
  // A u32 length then the bytes; a length that the field cannot hold fails.
  void text(const char* s) {
    const size_t n = s ? std::strlen(s) : 0;
    if (n > UINT32_MAX) {
      ok_ = false;
      return;
    }
    u32(static_cast<uint32_t>(n));
    bytes(s, n);
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

  // Hands the buffer to the caller.
  uint8_t* take(size_t* len) {
    uint8_t* d = data_;
    *len = len_;
    data_ = nullptr;
    return d;
  }

 private:
  uint8_t* data_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_;
};

// The tag byte of a type number: a number that no byte holds is written as 255, a tag that
// reads back as no type at all rather than as the type of its low byte.
uint8_t tag_byte(int32_t t) { return t >= 0 && t <= 255 ? static_cast<uint8_t>(t) : 255; }

// `depth` counts the arrays and objects that enclose v.
bool encode_value(Encoder& e, const QZ_TypedValue& v, size_t depth) {
  const int32_t t = qz::typed::type_of(v);
  e.u8(tag_byte(t));
  switch (t) {
    case QZ_META_TYPE_STRING:
      e.text(v.data.string_val);
      break;
    case QZ_META_TYPE_INT64:
      e.u64(static_cast<uint64_t>(v.data.int_val));
      break;
    case QZ_META_TYPE_FLOAT64: {
      uint64_t bits;
      std::memcpy(&bits, &v.data.float_val, 8);
      e.u64(bits);
      break;
    }
    case QZ_META_TYPE_BOOL:
      e.u8(qz::typed::flag_of(v) ? 1 : 0);
      break;
    case QZ_META_TYPE_ARRAY: {
      // Deeper values are refused here so that everything written can be read back.
      const auto& av = v.data.array_val;
      if (depth + 1 > qz::typed::kMaxDepth || av.count > UINT32_MAX) return false;
      e.u32(static_cast<uint32_t>(av.count));
      e.u8(tag_byte(qz::typed::element_type_of(v)));
      for (size_t i = 0; i < av.count && e.ok(); ++i) {
        if (!encode_value(e, av.items[i], depth + 1)) return false;
      }
      break;
    }
    case QZ_META_TYPE_OBJECT: {
      const auto& ov = v.data.object_val;
      if (depth + 1 > qz::typed::kMaxDepth || ov.count > UINT32_MAX) return false;
      e.u32(static_cast<uint32_t>(ov.count));
      for (size_t i = 0; i < ov.count && e.ok(); ++i) {
        e.text(ov.keys[i]);
        if (!encode_value(e, ov.values[i], depth + 1)) return false;
      }
      break;
    }
    default:
      break;  // the tag alone
  }
  return e.ok();
}

// A u32 length and that many bytes as a new zero-terminated text; null at the end of the input
// or when memory runs out.
char* read_text(qz::Reader& r) {
  uint32_t n;
  if (!r.u32(n) || n > r.remaining()) return nullptr;
  auto* t = static_cast<char*>(std::malloc(size_t{n} + 1));
  if (!t) return nullptr;
  if (!r.bytes(t, n)) {
    std::free(t);
    return nullptr;
  }
  t[n] = '\0';
  return t;
}

bool decode(qz::Reader& r, QZ_TypedValue& out, size_t depth);

bool decode_array(qz::Reader& r, QZ_TypedValue& out, size_t depth) {
  uint32_t n;
  uint8_t element_type;
  if (!r.u32(n) || !r.u8(element_type)) return false;
  if (element_type > QZ_META_TYPE_OBJECT || !r.count(n, kMinElementBytes)) return false;
  QZ_TypedValue a = qz::typed::null_value();
  qz::typed::set_type(a, QZ_META_TYPE_ARRAY);
  qz::typed::set_element_type(a, element_type);
  auto& av = a.data.array_val;
  if (n > 0) {
    av.items = static_cast<QZ_TypedValue*>(std::malloc(size_t{n} * sizeof(QZ_TypedValue)));
    if (!av.items) return false;
    av.capacity = n;
  }
  while (av.count < n) {
    if (!decode(r, av.items[av.count], depth + 1)) {
      typed_value_free(&a);
      return false;
    }
    ++av.count;
  }
  out = a;
  return true;
}

bool decode_object(qz::Reader& r, QZ_TypedValue& out, size_t depth) {
  uint32_t n;
  if (!r.u32(n) || !r.count(n, kMinMemberBytes)) return false;
  QZ_TypedValue o = qz::typed::null_value();
  qz::typed::set_type(o, QZ_META_TYPE_OBJECT);
  auto& ov = o.data.object_val;
  if (n > 0) {
    ov.keys = static_cast<char**>(std::malloc(size_t{n} * sizeof(char*)));
    ov.values = static_cast<QZ_TypedValue*>(std::malloc(size_t{n} * sizeof(QZ_TypedValue)));
    if (!ov.keys || !ov.values) {
      typed_value_free(&o);
      return false;
    }
    ov.capacity = n;
  }
  // Keys stay unique as typed_object_set keeps them: a repeated key replaces the value in place.
  // Large objects find repeats through a hash; the key arrays never move while it is in use.
  constexpr size_t kLinearLimit = 16;
  std::unordered_map<std::string_view, size_t> index;
  char* key = nullptr;
  try {
    for (uint32_t i = 0; i < n; ++i) {
      key = read_text(r);
      QZ_TypedValue v;
      if (!key || !decode(r, v, depth + 1)) {
        std::free(key);
        typed_value_free(&o);
        return false;
      }
      size_t at;
      if (n > kLinearLimit) {
        auto it = index.find(key);
        at = it == index.end() ? SIZE_MAX : it->second;
      } else {
        at = qz::typed::object_find(o, key);
      }
      if (at != SIZE_MAX) {
        std::free(key);
        key = nullptr;
        typed_value_free(&ov.values[at]);
        ov.values[at] = v;
        continue;
      }
      ov.keys[ov.count] = key;
      ov.values[ov.count++] = v;
      key = nullptr;
      if (n > kLinearLimit) index.emplace(ov.keys[ov.count - 1], ov.count - 1);
    }
  } catch (...) {  // the hash could not grow: release what was built
    std::free(key);
    typed_value_free(&o);
    return false;
  }
  out = o;
  return true;
}

// `depth` counts the arrays and objects that enclose the value; on failure `out` is a null value
// and whatever was built has been released.
bool decode(qz::Reader& r, QZ_TypedValue& out, size_t depth) {
  out = qz::typed::null_value();
  uint8_t tag;
  if (!r.u8(tag)) return false;
  switch (tag) {
    case QZ_META_TYPE_NULL:
      return true;
    case QZ_META_TYPE_STRING: {
      char* t = read_text(r);
      if (!t) return false;
      qz::typed::set_type(out, tag);
      out.data.string_val = t;
      return true;
    }
    case QZ_META_TYPE_INT64: {
      uint64_t u;
      if (!r.u64(u)) return false;
      qz::typed::set_type(out, tag);
      out.data.int_val = static_cast<int64_t>(u);
      return true;
    }
    case QZ_META_TYPE_FLOAT64: {
      double d;
      if (!r.f64(d)) return false;
      qz::typed::set_type(out, tag);
      out.data.float_val = d;
      return true;
    }
    case QZ_META_TYPE_BOOL: {
      uint8_t b;
      if (!r.u8(b)) return false;
      qz::typed::set_type(out, tag);
      out.data.bool_val = b != 0;
      return true;
    }
    case QZ_META_TYPE_ARRAY:
    case QZ_META_TYPE_OBJECT:
      // Refused before the deeper call, so hostile nesting cannot exhaust the stack.
      if (depth + 1 > qz::typed::kMaxDepth) return false;
      return tag == QZ_META_TYPE_ARRAY ? decode_array(r, out, depth) : decode_object(r, out, depth);
    default:
      return false;
  }
}

int finish(Encoder& e, bool ok, uint8_t** buf, size_t* len) {
  if (!ok || !e.ok()) return -1;
  *buf = e.take(len);
  return 0;
}

}  // namespace

extern "C" {

QZ_API int typed_value_serialize(const QZ_TypedValue* value, uint8_t** buf, size_t* len) {
  if (buf) *buf = nullptr;
  if (len) *len = 0;
  if (!value || !buf || !len) return -1;
  return qz::guarded(-1, [&] {
    Encoder e;
    return finish(e, encode_value(e, *value, 0), buf, len);
  });
}

QZ_API int typed_value_deserialize(const uint8_t* buf, size_t len, QZ_TypedValue* out) {
  if (out) *out = qz::typed::null_value();
  if (!buf || len == 0 || !out) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(buf, len);
    QZ_TypedValue v;
    if (!decode(r, v, 0)) return -1;
    if (r.position() > static_cast<size_t>(INT_MAX)) {  // a count the result cannot report
      typed_value_free(&v);
      return -1;
    }
    *out = v;
    return static_cast<int>(r.position());
  });
}

QZ_API int typed_metadata_serialize(const QZ_TypedMetadata* entry, uint8_t** buf, size_t* len) {
  if (buf) *buf = nullptr;
  if (len) *len = 0;
  if (!entry || !buf || !len) return -1;
  return qz::guarded(-1, [&] {
    Encoder e;
    e.text(entry->key);
    return finish(e, encode_value(e, entry->value, 0), buf, len);
  });
}

QZ_API QZ_TypedMetadata* typed_metadata_deserialize(const uint8_t* buf, size_t len) {
  if (!buf || len < 4) return nullptr;
  return qz::guarded<QZ_TypedMetadata*>(nullptr, [&]() -> QZ_TypedMetadata* {
    qz::Reader r(buf, len);
    char* key = read_text(r);
    if (!key) return nullptr;
    QZ_TypedValue v;
    auto* e = static_cast<QZ_TypedMetadata*>(std::calloc(1, sizeof(QZ_TypedMetadata)));
    if (!e || !decode(r, v, 0)) {
      std::free(e);
      std::free(key);
      return nullptr;
    }
    e->key = key;
    e->value = v;
    return e;
  });
}

}  // extern "C"
