// Client-side payload codecs of the binary protocol.
#include <cstdlib>

#include "api/grpc.h"
#include "api/grpc_wire.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"

namespace qz::grpc {

// Reads 4 * n bytes from p; the caller must have checked that they are there.
void get_floats(const uint8_t* p, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = get_f32(p + 4 * i);
}

void put_floats(uint8_t* p, const float* in, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) put_f32(p + 4 * i, in[i]);
}

namespace {

// fixed + 4 x dimension, or false when it does not fit.
bool payload_size(size_t fixed, size_t dimension, size_t* out) {
  size_t bytes;
  // Both steps are checked for overflow: dimension 3 with 12 fixed bytes gives 24, while a
  // dimension whose byte count wraps is refused instead of passing as a small size.
  return checked_mul<size_t>(dimension, 4, &bytes) && checked_add(bytes, fixed, out);
}

}  // namespace
}  // namespace qz::grpc

extern "C" {

// Layout: dimension at byte 0, k at 4, distance type at 8, floats from 12. Nothing is written,
// out_len included, unless the whole message fits.
QZ_API int grpc_encode_search_request(const float* query, size_t dimension, size_t k,
                                      int distance_type, uint8_t* buf, size_t buf_size,
                                      size_t* out_len) {
  if (!query || !buf || !out_len) return QZ_SERVER_ERROR_NULL_POINTER;
  size_t need;
  if (!qz::grpc::payload_size(12, dimension, &need) || buf_size < need)
    return QZ_SERVER_ERROR_INVALID_CONFIG;
  qz::grpc::put_u32(buf, static_cast<uint32_t>(dimension));
  qz::grpc::put_u32(buf + 4, static_cast<uint32_t>(k));
  qz::grpc::put_u32(buf + 8, static_cast<uint32_t>(distance_type));
  qz::grpc::put_floats(buf + 12, query, dimension);
  *out_len = need;
  return QZ_SERVER_OK;
}

// The same scheme with only the dimension in front, so three floats take 4 + 12 = 16 bytes.
QZ_API int grpc_encode_add_request(const float* data, size_t dimension, uint8_t* buf,
                                   size_t buf_size, size_t* out_len) {
  if (!data || !buf || !out_len) return QZ_SERVER_ERROR_NULL_POINTER;
  size_t need;
  if (!qz::grpc::payload_size(4, dimension, &need) || buf_size < need)
    return QZ_SERVER_ERROR_INVALID_CONFIG;
  qz::grpc::put_u32(buf, static_cast<uint32_t>(dimension));
  qz::grpc::put_floats(buf + 4, data, dimension);
  *out_len = need;
  return QZ_SERVER_OK;
}

// The dimension, k and distance type are stored before the full length check, so they count only
// when the result is QZ_SERVER_OK. The caller then owns *query and releases it with free.
QZ_API int grpc_decode_search_request(const uint8_t* buf, size_t len, float** query,
                                      size_t* dimension, size_t* k, int* distance_type) {
  if (!buf || !query || !dimension || !k || !distance_type) return QZ_SERVER_ERROR_NULL_POINTER;
  // The three header fields fill bytes 0 to 11, so this must precede the reads.
  if (len < 12) return QZ_SERVER_ERROR_INVALID_CONFIG;
  const uint32_t d = qz::grpc::get_u32(buf);
  *dimension = d;
  *k = qz::grpc::get_u32(buf + 4);
  *distance_type = static_cast<int>(qz::grpc::get_u32(buf + 8));
  // d < 2^32, so 12 + 4d fits in 64 bits.
  if (static_cast<uint64_t>(len) < 12u + 4u * static_cast<uint64_t>(d))
    return QZ_SERVER_ERROR_INVALID_CONFIG;
  // At least one element, so dimension 0 still hands back a pointer the caller frees.
  auto* q = static_cast<float*>(std::malloc(sizeof(float) * (d == 0 ? 1 : d)));
  if (!q) {
    *query = nullptr;
    return QZ_SERVER_ERROR_MEMORY;
  }
  // The length check above covers these 4 * d bytes; bytes after them are ignored.
  qz::grpc::get_floats(buf + 12, d, q);
  *query = q;
  return QZ_SERVER_OK;
}

}  // extern "C"
