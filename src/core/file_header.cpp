/*
 * Writes, encodes and checks the opening of a file, in the order magic, zero padding, version; a
 * read stops at the first part that fails.
 */
#include "core/file_header.hpp"

#include <cstring>

namespace qz {

bool Magic::matches(const void* p) const noexcept { return std::memcmp(p, bytes_, size_) == 0; }

bool Magic::read(Reader& r) const noexcept {
  char got[sizeof bytes_];
  return r.bytes(got, size_) && matches(got);
}

void FileHeader::write(Writer& w, uint32_t version) const noexcept {
  w.bytes(magic.data(), magic.size());
  for (size_t i = 0; i < pad; ++i) w.u8(0);
  w.u32(version);
}

size_t FileHeader::encode(uint32_t version, unsigned char* out) const noexcept {
  std::memcpy(out, magic.data(), magic.size());
  unsigned char* p = out + magic.size();
  std::memset(p, 0, pad);
  p += pad;
  // Low byte first whatever the host's order: version 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(version >> (8 * i));
  return size();
}

bool FileHeader::read(Reader& r, uint32_t* version) const noexcept {
  uint32_t v;
  // No skip without padding: a stream that cannot seek (a pipe) fails any skip.
  if (!magic.read(r) || (pad > 0 && !r.skip(pad)) || !r.u32(v) || !reads(v)) return false;
  // Stored only once every check has passed, so a failed read leaves the caller's value alone.
  if (version) *version = v;
  return true;
}

}  // namespace qz
