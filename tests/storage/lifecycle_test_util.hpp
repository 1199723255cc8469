// Streams and byte helpers for the snapshot, version and time-travel tests: in-memory streams
// that can or cannot seek, a stream whose writes fail after a budget, little-endian fields.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qz_test {

using Bytes = std::vector<unsigned char>;

// A handle of the C interface owned as a unique_ptr that `Destroy` frees.
template <auto Destroy>
struct DestroyWith {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
template <class T, auto Destroy>
using Owned = std::unique_ptr<T, DestroyWith<Destroy>>;

// Everything `save` writes to a memory stream; `rc` receives its result.
template <class Save>
Bytes capture(Save&& save, int* rc = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  const int r = save(f);
  if (rc) *rc = r;
  std::fclose(f);
  Bytes out(buf, buf + len);
  std::free(buf);
  return out;
}

// A read stream over a copy of `b`: seekable (fmemopen) or, when !seekable, one whose size
// cannot be measured, as a pipe or socket would be.
class InStream {
 public:
  InStream(const Bytes& b, bool seekable) : data_(b) {
    if (seekable) {
      // fmemopen refuses a zero size; an empty input is a one-byte buffer read after a seek.
      if (data_.empty()) {
        data_.push_back(0);
        file_ = fmemopen(data_.data(), data_.size(), "rb");
        std::fseek(file_, 1, SEEK_SET);
      } else {
        file_ = fmemopen(data_.data(), data_.size(), "rb");
      }
    } else {
      cookie_io_functions_t io{};
      io.read = [](void* c, char* out, size_t n) -> ssize_t {
        auto* self = static_cast<InStream*>(c);
        const size_t k = std::min(n, self->data_.size() - self->at_);
        if (k) std::memcpy(out, self->data_.data() + self->at_, k);
        self->at_ += k;
        return static_cast<ssize_t>(k);
      };
      file_ = fopencookie(this, "rb", io);
    }
  }
  ~InStream() { std::fclose(file_); }
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
  FILE* get() const { return file_; }

 private:
  Bytes data_;
  size_t at_ = 0;
  FILE* file_ = nullptr;
};

// A write stream that accepts `budget` bytes and then fails every write; unbuffered, a failure
// shows at the write, else only when the buffer is flushed.
class FailingOut {
 public:
  FailingOut(size_t budget, bool buffered) : budget_(budget) {
    cookie_io_functions_t io{};
    io.write = [](void* c, const char* data, size_t n) -> ssize_t {
      auto* self = static_cast<FailingOut*>(c);
      (void)data;
      if (n > self->budget_) return -1;
      self->budget_ -= n;
      return static_cast<ssize_t>(n);
    };
    file_ = fopencookie(this, "wb", io);
    if (!buffered) setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~FailingOut() { std::fclose(file_); }
  FailingOut(const FailingOut&) = delete;
  FailingOut& operator=(const FailingOut&) = delete;
  FILE* get() const { return file_; }

 private:
  size_t budget_;
  FILE* file_ = nullptr;
};

// What save(m, stream) writes, expecting it to succeed.
template <class M, class Save>
Bytes saved_with(Save save, const M* m) {
  int rc = -1;
  Bytes b = capture([&](FILE* f) { return save(m, f); }, &rc);
  EXPECT_EQ(rc, 0);
  return b;
}

// The manager load(&out, stream) reads from `b`, or null when it fails; a failed load must
// leave the out pointer as it was.
template <class M, class Load>
M* loaded_with(Load load, const Bytes& b, bool seekable) {
  InStream in(b, seekable);
  M* const sentinel = reinterpret_cast<M*>(&in);
  M* out = sentinel;
  if (load(&out, in.get()) != 0) {
    EXPECT_EQ(out, sentinel);
    return nullptr;
  }
  return out;
}

// The records list(m, out, room) writes into room for 64, expecting it not to fail.
template <class Info, class M, class List>
std::vector<Info> listed_with(List list, const M* m) {
  std::vector<Info> infos(64);
  const int n = list(m, infos.data(), infos.size());
  EXPECT_GE(n, 0);
  infos.resize(static_cast<size_t>(std::max(n, 0)));
  return infos;
}

// save(stream) on streams that take fewer than `full` bytes answers -1, buffered or not, and 0
// on one that takes them all.
template <class Save>
void expect_failed_writes_reported(Save save, size_t full) {
  for (bool buffered : {false, true}) {
    for (size_t budget = 0; budget < full; ++budget) {
      FailingOut out(budget, buffered);
      EXPECT_EQ(save(out.get()), -1) << budget << " " << buffered;
    }
    FailingOut enough(full, buffered);
    EXPECT_EQ(save(enough.get()), 0);
  }
}

inline uint64_t get_u64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}
inline uint32_t get_u32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}
inline float get_f32(const Bytes& b, size_t at) {
  const uint32_t u = get_u32(b, at);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline void put_u64(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_u32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}
inline std::string text_at(const Bytes& b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// The input with each byte in turn xor-ed by a value from a small generator: one case per
// byte, sparse enough to run fast and dense enough to hit every field.
template <class Load>
void for_each_flip(const Bytes& b, Load&& load) {
  uint32_t x = 12345;
  for (size_t i = 0; i < b.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    Bytes c = b;
    c[i] ^= static_cast<unsigned char>((x >> 24) | 1);
    load(c);
  }
}

}  // namespace qz_test
