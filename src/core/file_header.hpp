// The magic and version that open most of the library's files, written and checked in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/io.hpp"

namespace qz {

// A format's first bytes: text as it sits in the file (no terminator), or a u32 written
// little-endian, so 0x515A4442 sits as "BDZQ". At most 8 bytes; every magic is a constant.
class Magic {
 public:
  consteval explicit Magic(std::string_view text) : size_(text.size()) {
    if (text.size() > sizeof bytes_) throw "a magic holds at most 8 bytes";
    for (size_t i = 0; i < size_; ++i) bytes_[i] = text[i];
  }
  static consteval Magic u32(uint32_t v) {
    Magic m;
    m.size_ = 4;
    for (size_t i = 0; i < 4; ++i) m.bytes_[i] = static_cast<char>(v >> (8 * i));
    return m;
  }

  constexpr const char* data() const noexcept { return bytes_; }
  constexpr size_t size() const noexcept { return size_; }
  // True when the size() bytes at `p` are this magic.
  bool matches(const void* p) const noexcept;
  // Reads size() bytes: false when the input ends inside them or they are another magic.
  bool read(Reader& r) const noexcept;

 private:
  consteval Magic() = default;

  char bytes_[8] = {};
  size_t size_ = 0;
};

// A header as most formats open: the magic, `pad` zero bytes that a reader passes over unread,
// and a u32 version. A format names the version its saves write and the range its loads read.
class FileHeader {
 public:
  // Writes and reads `version` alone.
  constexpr FileHeader(Magic m, uint32_t version) noexcept
      : FileHeader(m, version, version, version) {}
  // Writes `written`, reads `oldest` to `newest` (0 to UINT32_MAX: any version, which the
  // caller judges when it matters).
  constexpr FileHeader(Magic m, uint32_t write_version, uint32_t oldest_read,
                       uint32_t newest_read) noexcept
      : magic(m), written(write_version), oldest(oldest_read), newest(newest_read) {}
  // The same header with `n` zero bytes between the magic and the version.
  constexpr FileHeader padded(size_t n) const noexcept {
    FileHeader h = *this;
    h.pad = n;
    return h;
  }

  constexpr bool reads(uint32_t version) const noexcept {
    return version >= oldest && version <= newest;
  }
  constexpr size_t size() const noexcept { return magic.size() + pad + 4; }

  // Writes the header with `written`, or with `version` for a format whose saves write more
  // than one.
  void write(Writer& w) const noexcept { write(w, written); }
  void write(Writer& w, uint32_t version) const noexcept;
  // The header with `version` in the size() bytes at `out`; returns size().
  size_t encode(uint32_t version, unsigned char* out) const noexcept;
  // Reads a header: false when the input ends inside it, the magic differs or the version is
  // not one this format reads (the magic is checked before the version is read). The version
  // read goes to *version when that is not null.
  bool read(Reader& r, uint32_t* version = nullptr) const noexcept;

  Magic magic;
  uint32_t written;
  uint32_t oldest;
  uint32_t newest;
  size_t pad = 0;
};

}  // namespace qz
