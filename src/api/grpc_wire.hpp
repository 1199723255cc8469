// Big-endian encoding of the binary protocol and the request handler the connection loop calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/grpc.h"
#include "core/types.h"
#include "schema/search_hits.hpp"

namespace qz::grpc {

inline constexpr size_t kHeaderBytes = 9;  // u32 length, u8 type, u32 request id
inline constexpr uint8_t kResponseType = 0x80;

inline uint32_t get_u32(const uint8_t* p) noexcept {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void put_u32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void put_u64(uint8_t* p, uint64_t v) noexcept {
  put_u32(p, static_cast<uint32_t>(v >> 32));
  put_u32(p + 4, static_cast<uint32_t>(v));
}
inline float get_f32(const uint8_t* p) noexcept {
  const uint32_t bits = get_u32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline void put_f32(uint8_t* p, float f) noexcept {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  put_u32(p, bits);
}
// n big-endian floats into host floats.
void get_floats(const uint8_t* p, size_t n, float* out) noexcept;
void put_floats(uint8_t* p, const float* in, size_t n) noexcept;

// Buffers a connection keeps from one request to the next, so steady traffic allocates nothing
// per request beyond the database's own hit copies.
struct Scratch {
  std::vector<float> floats;
  qz::SearchHits results;
  // Drops buffers that one large request grew, so an idle connection does not pin them.
  void trim() noexcept;
};

// Limits a handler applies to what it builds.
struct HandlerLimits {
  size_t max_reply_payload;  // largest reply payload (frame length - 5)
};

// Handles one request. `out` holds the 9 header bytes on entry; the handler appends the reply
// payload after them (the caller fills the header). Returns true when the reply counts as an
// error (an error reply or a non-zero status). On return `out` is either a whole reply or exactly
// the 9 header bytes with nothing after them, when not even an error reply could be built.
using Handler = bool (*)(void* ctx, const HandlerLimits& limits, uint8_t type,
                         const uint8_t* payload, size_t len, std::vector<uint8_t>& out,
                         Scratch& scratch);

// The database handler; ctx is the QZ_Database*.
bool handle_request(void* ctx, const HandlerLimits& limits, uint8_t type, const uint8_t* payload,
                    size_t len, std::vector<uint8_t>& out, Scratch& scratch);

}  // namespace qz::grpc
