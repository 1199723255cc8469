// Client codecs: exact payload bytes, buffer-size errors, decoding of short inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api/grpc.h"

namespace grpc_codec_test {

namespace {

TEST(GrpcCodec, SearchRequestBytesAndRoundTrip) {
  const float q[2] = {1.0f, -2.5f};
  std::vector<uint8_t> buf(20, 0xEE);
  size_t len = 0;
  ASSERT_EQ(grpc_encode_search_request(q, 2, 10, 1, buf.data(), 20, &len), 0);
  EXPECT_EQ(len, 20u);
  const std::vector<uint8_t> want = {0, 0, 0,    2,    0, 0, 0,    10,   0, 0,
                                     0, 1, 0x3F, 0x80, 0, 0, 0xC0, 0x20, 0, 0};
  EXPECT_EQ(buf, want);

  float* back = nullptr;
  size_t d = 0, k = 0;
  int dt = -1;
  ASSERT_EQ(grpc_decode_search_request(buf.data(), len, &back, &d, &k, &dt), 0);
  EXPECT_EQ(d, 2u);
  EXPECT_EQ(k, 10u);
  EXPECT_EQ(dt, 1);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], -2.5f);
  std::free(back);
}

TEST(GrpcCodec, BufferSizeAndNullErrors) {
  const float q[3] = {1, 2, 3};
  std::vector<uint8_t> buf(64, 0xEE);
  size_t len = 99;
  // Exactly 12 + 4d fits; one byte less is -2 and writes nothing.
  EXPECT_EQ(grpc_encode_search_request(q, 3, 1, 0, buf.data(), 24, &len), 0);
  std::fill(buf.begin(), buf.end(), 0xEE);
  len = 99;
  EXPECT_EQ(grpc_encode_search_request(q, 3, 1, 0, buf.data(), 23, &len), -2);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(grpc_encode_add_request(q, 3, buf.data(), 16, &len), 0);
  EXPECT_EQ(len, 16u);
  const std::vector<uint8_t> add_head = {0, 0, 0, 3, 0x3F, 0x80, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8), add_head);
  EXPECT_EQ(grpc_encode_add_request(q, 3, buf.data(), 15, &len), -2);
  // A dimension whose size does not fit in size_t is a buffer too short, not a wrap-around.
  EXPECT_EQ(grpc_encode_add_request(q, SIZE_MAX / 2, buf.data(), 64, &len), -2);
  EXPECT_EQ(grpc_encode_search_request(q, SIZE_MAX / 4 + 1, 1, 0, buf.data(), 64, &len), -2);

  EXPECT_EQ(grpc_encode_search_request(nullptr, 3, 1, 0, buf.data(), 64, &len), -1);
  EXPECT_EQ(grpc_encode_search_request(q, 3, 1, 0, nullptr, 64, &len), -1);
  EXPECT_EQ(grpc_encode_search_request(q, 3, 1, 0, buf.data(), 64, nullptr), -1);
  EXPECT_EQ(grpc_encode_add_request(nullptr, 3, buf.data(), 64, &len), -1);
  EXPECT_EQ(grpc_encode_add_request(q, 3, nullptr, 64, &len), -1);
  EXPECT_EQ(grpc_encode_add_request(q, 3, buf.data(), 64, nullptr), -1);
}

TEST(GrpcCodec, DecodeShortInputs) {
  // dimension 5, k 7, type 2, then only 4 of the 20 float bytes.
  const std::vector<uint8_t> p = {0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 2, 1, 2, 3, 4};
  float* q = reinterpret_cast<float*>(0x1);
  size_t d = 0, k = 0;
  int dt = 0;
  EXPECT_EQ(grpc_decode_search_request(p.data(), 11, &q, &d, &k, &dt), -2);
  EXPECT_EQ(d, 0u);  // nothing read below 12 bytes
  EXPECT_EQ(grpc_decode_search_request(p.data(), p.size(), &q, &d, &k, &dt), -2);
  EXPECT_EQ(d, 5u);  // the fixed fields are already set
  EXPECT_EQ(k, 7u);
  EXPECT_EQ(dt, 2);
  // A huge dimension field cannot wrap the size check.
  const std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(grpc_decode_search_request(huge.data(), huge.size(), &q, &d, &k, &dt), -2);
  EXPECT_EQ(d, 0xFFFFFFFFu);
  EXPECT_EQ(grpc_decode_search_request(nullptr, 12, &q, &d, &k, &dt), -1);
  EXPECT_EQ(grpc_decode_search_request(p.data(), 12, nullptr, &d, &k, &dt), -1);
  EXPECT_EQ(grpc_decode_search_request(p.data(), 12, &q, nullptr, &k, &dt), -1);
  EXPECT_EQ(grpc_decode_search_request(p.data(), 12, &q, &d, nullptr, &dt), -1);
  EXPECT_EQ(grpc_decode_search_request(p.data(), 12, &q, &d, &k, nullptr), -1);
  // Dimension 0 still hands back an array to free.
  const std::vector<uint8_t> empty = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  q = nullptr;
  ASSERT_EQ(grpc_decode_search_request(empty.data(), empty.size(), &q, &d, &k, &dt), 0);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(d, 0u);
  std::free(q);
}

}  // namespace

}  // namespace grpc_codec_test
