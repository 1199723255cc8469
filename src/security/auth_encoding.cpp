// Lowercase hexadecimal and base64url without padding (RFC 4648 section 5), and the NUL check of
// token claims texts.
#include <cstring>

#include "security/crypto_internal.hpp"

namespace qz {
namespace {

// A character's position is its 6-bit value. The encoder and kDecode both rely on this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0 to 63 for alphabet characters, 0xFF for everything else.
struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v{} {
    for (auto& x : v) x = 0xFF;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode{};

// The cast keeps characters with negative values inside the 256-entry table.
inline uint8_t value_of(char c) { return kDecode.v[static_cast<uint8_t>(c)]; }

}  // namespace

// out needs 2 * len + 1 bytes; 0xA5 becomes "a5".
void hex_encode(const uint8_t* data, size_t len, char* out) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  out[2 * len] = '\0';
}

// Returns the length without the terminator, for which out also needs room. A tail of one byte
// gives two characters and a tail of two gives three: the single byte 0xFF becomes "_w".
size_t base64url_encode(const uint8_t* data, size_t len, char* out) noexcept {
  size_t o = 0, i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const size_t rest = len - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) out[o++] = kAlphabet[(v >> 6) & 63];
  }
  out[o] = '\0';
  return o;
}

int base64url_decode(const char* in, size_t in_len, uint8_t* out, size_t* out_len) noexcept {
  if (!in || !out_len) return -1;
  size_t n = in_len;
  while (n > 0 && in[n - 1] == '=') --n;
  // n * 3 / 4 + 1, written so that it cannot overflow.
  const size_t need = n / 4 * 3 + (n % 4) * 3 / 4 + 1;
  // out_len carries the capacity in and the decoded length out. When too small, it receives the
  // size needed, before any character is checked; 43 characters need 30 + 2 + 1 = 33.
  if (*out_len < need) {
    *out_len = need;
    return -1;
  }
  // Checks every character before the first write, so malformed text leaves out untouched.
  for (size_t i = 0; i < n; ++i) {
    if (value_of(in[i]) == 0xFF) return -1;
  }
  if (!out) return -1;
  size_t o = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t v = (uint32_t{value_of(in[i])} << 18) | (uint32_t{value_of(in[i + 1])} << 12) |
                       (uint32_t{value_of(in[i + 2])} << 6) | value_of(in[i + 3]);
    out[o++] = static_cast<uint8_t>(v >> 16);
    out[o++] = static_cast<uint8_t>(v >> 8);
    out[o++] = static_cast<uint8_t>(v);
  }
  const size_t rest = n - i;  // 1 (ignored), 2 or 3
  if (rest >= 2) {
    uint32_t v = (uint32_t{value_of(in[i])} << 18) | (uint32_t{value_of(in[i + 1])} << 12);
    if (rest == 3) v |= uint32_t{value_of(in[i + 2])} << 6;
    out[o++] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) out[o++] = static_cast<uint8_t>(v >> 8);
  }
  *out_len = o;
  return 0;
}

// Accepts exactly one spelling of each 32-byte value. A final "=" or other foreign character maps
// to 0xFF and so fails the bit test as well. On failure out is wiped, never left with old or
// partial bytes.
bool base64url_decode_sig32(const char* in, size_t in_len, uint8_t out[32]) noexcept {
  // 43 characters carry 258 bits: 32 bytes and two bits that must be zero.
  if (!in || in_len != 43 || (value_of(in[42]) & 3) != 0) {
    secure_wipe(out, 32);
    return false;
  }
  // The lenient decoder asks for one spare byte of capacity.
  uint8_t buf[33];
  size_t cap = sizeof buf;
  const bool ok = base64url_decode(in, in_len, buf, &cap) == 0 && cap == 32;
  if (ok)
    std::memcpy(out, buf, 32);
  else
    secure_wipe(out, 32);
  secure_wipe(buf, sizeof buf);
  return ok;
}

// False when the text holds a raw NUL byte or the JSON escape for one, which would decode to NUL
// later.
bool claims_text_clean(const char* text, size_t len) noexcept {
  if (std::memchr(text, '\0', len) != nullptr) return false;
  for (size_t i = 0; i + 1 < len; ++i) {
    if (text[i] != '\\') continue;
    ++i;  // the escaped character, so "\\u0000" is a backslash and plain text
    // The length test ensures four characters follow the "u" before they are compared.
    if (text[i] == 'u' && len - i > 4 && std::memcmp(text + i + 1, "0000", 4) == 0) return false;
  }
  return true;
}

}  // namespace qz
