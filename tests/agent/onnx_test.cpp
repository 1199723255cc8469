// ONNX front: the one stderr line of a load, model operations failing without a runtime, the
// tensor records (overflowing shapes included); and a model on an injected runtime.
#include "agent/onnx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/model_fakes.hpp"
#include "agent/onnx.hpp"

namespace onnx_test {

namespace {

// Lets unique_ptr release the handle through onnx_destroy, so a failed ASSERT that returns early
// from a test still frees the model.
struct ModelDel {
  void operator()(QZ_ONNXModel* m) const { onnx_destroy(m); }
};
using Model = std::unique_ptr<QZ_ONNXModel, ModelDel>;

TEST(OnnxFront, LoadPrintsOneLineAndFails) {
  EXPECT_EQ(onnx_available(), 0);
  QZ_ONNXConfig full{"/models/e5.onnx", 4, 1, 32, 3};
  // A filled config and a null one must give the same result. The casts give both list elements
  // one type, which the braced list needs for deduction.
  for (const QZ_ONNXConfig* c :
       {static_cast<const QZ_ONNXConfig*>(&full), static_cast<const QZ_ONNXConfig*>(nullptr)}) {
    // Capture restarts for each config and ends when it is read, so the exact comparison fails if
    // a load prints a second line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(onnx_load(c), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "onnx_load: ONNX Runtime not available (compile with -DQZ_HAVE_ONNX)\n");
  }
  onnx_destroy(nullptr);
}

TEST(OnnxFront, ModelOperationsFailWithoutAModel) {
  // The shape vector is a temporary that dies at the end of this statement, so the tensor has to
  // hold its own copy of the extents.
  QZ_ONNXTensor in = onnx_tensor_create(std::vector<size_t>{1, 2}.data(), 2);
  QZ_ONNXTensor out{};
  const char* texts[] = {"a"};
  // The 7s here and the 5 in n are markers: a failing call must leave the caller's outputs as they
  // were.
  float buf[4] = {7, 7, 7, 7};
  size_t n = 5;
  char** names = reinterpret_cast<char**>(&n);
  EXPECT_EQ(onnx_infer(nullptr, &in, 1, &out, 1), -1);
  EXPECT_EQ(onnx_embed(nullptr, texts, 1, buf, 4), -1);
  EXPECT_EQ(onnx_rerank(nullptr, "q", texts, 1, buf), -1);
  EXPECT_EQ(onnx_get_input_info(nullptr, &n, &names), -1);
  EXPECT_EQ(onnx_get_output_info(nullptr, &n, &names), -1);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(buf[0], 7.0f);
  EXPECT_EQ(n, 5u);
  onnx_tensor_destroy(&in);
}

TEST(OnnxTensor, CreateAndDestroy) {
  const size_t shape[] = {2, 3, 4};
  QZ_ONNXTensor t = onnx_tensor_create(shape, 3);
  ASSERT_NE(t.data, nullptr);
  ASSERT_NE(t.shape, nullptr);
  // A different address shows the shape was copied, not borrowed from the caller.
  EXPECT_NE(t.shape, shape);
  EXPECT_EQ(t.ndim, 3u);
  EXPECT_EQ(t.total_elements, 24u);
  EXPECT_EQ(std::vector<size_t>(t.shape, t.shape + 3), (std::vector<size_t>{2, 3, 4}));
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(t.data[i], 0.0f);
  // Destroy also resets the record, so no stale pointer or count stays behind.
  onnx_tensor_destroy(&t);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.shape, nullptr);
  EXPECT_EQ(t.ndim, 0u);
  EXPECT_EQ(t.total_elements, 0u);
  onnx_tensor_destroy(nullptr);
}

TEST(OnnxTensor, DegenerateShapesGiveTheEmptyRecord) {
  const size_t ok[] = {3};
  // With a 64-bit size_t, (2^63 - 1) * 3 wraps to 2^63 - 3, which looks like an ordinary count, so
  // the overflow has to be caught during the multiplication.
  const size_t product_overflows[] = {SIZE_MAX / 2, 3};
  const size_t bytes_overflow[] = {SIZE_MAX / 2};  // fits as a count, not as floats
  struct Case {
    const char* name;
    const size_t* shape;
    size_t ndim;
  } cases[] = {{"no shape", nullptr, 2},
               {"ndim 0", ok, 0},
               {"product overflows", product_overflows, 2},
               {"byte size overflows", bytes_overflow, 1}};
  for (const Case& k : cases) {
    QZ_ONNXTensor t = onnx_tensor_create(k.shape, k.ndim);
    EXPECT_EQ(t.data, nullptr) << k.name;
    EXPECT_EQ(t.shape, nullptr) << k.name;
    EXPECT_EQ(t.ndim, 0u) << k.name;
    EXPECT_EQ(t.total_elements, 0u) << k.name;
    // Destroying the empty record must be harmless, so callers can clean up without checking
    // whether creation succeeded.
    onnx_tensor_destroy(&t);
  }
  // A zero extent is a valid empty tensor.
  const size_t zero[] = {4, 0};
  QZ_ONNXTensor t = onnx_tensor_create(zero, 2);
  // ndim stays 2 here, which tells a valid tensor with no elements from the empty record of a
  // refused shape, where it is 0.
  EXPECT_EQ(t.ndim, 2u);
  EXPECT_EQ(t.total_elements, 0u);
  onnx_tensor_destroy(&t);
}

TEST(OnnxFront, ModelOnAnInjectedRuntime) {
  auto rt = std::make_shared<qz_test::FakeRuntime>(3);
  QZ_ONNXConfig cfg{"/m.onnx", 1, 0, 8, 0};
  // A config alone is not enough: a null runtime yields no model.
  EXPECT_EQ(qz::onnx::load_with_runtime(&cfg, nullptr), nullptr);
  Model m(qz::onnx::load_with_runtime(&cfg, rt));
  ASSERT_NE(m, nullptr);

  const char* texts[] = {"alpha", "beta"};
  float emb[6] = {};
  ASSERT_EQ(onnx_embed(m.get(), texts, 2, emb, 3), 0);
  // Vectors lie back to back in text order, so with 3 floats each "beta" starts at offset 3. Exact
  // equality also shows that the runtime's values arrive unscaled.
  EXPECT_EQ(std::vector<float>(emb + 3, emb + 6), qz_test::derived_vector("beta", 3));
  // Sized for 2 texts of 4 floats, so the buffer matches the requested width and only the
  // runtime's 3-float answer can cause the failure.
  float wrong[8];
  EXPECT_EQ(onnx_embed(m.get(), texts, 2, wrong, 4), -1) << "runtime answers 3 floats";

  float scores[2];
  ASSERT_EQ(onnx_rerank(m.get(), "ab", texts, 2, scores), 0);
  // The fake scores document length minus query length: "alpha" gives 5 - 2 = 3 and "beta" gives 4
  // - 2 = 2, in document order.
  EXPECT_EQ(scores[0], 3.0f);
  EXPECT_EQ(scores[1], 2.0f);

  size_t n = 0;
  char** names = nullptr;
  ASSERT_EQ(onnx_get_input_info(m.get(), &n, &names), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(names[1], "attention_mask");
  // The caller owns both the strings and the array; the strings go first because the array holds
  // the only pointers to them.
  for (size_t i = 0; i < n; ++i) std::free(names[i]);
  std::free(names);
  ASSERT_EQ(onnx_get_output_info(m.get(), &n, &names), 0);
  EXPECT_EQ(n, 1u);
  std::free(names[0]);
  std::free(names);

  // The fake cannot run tensors: the default runtime answer is a failure.
  QZ_ONNXTensor in = onnx_tensor_create(std::vector<size_t>{1, 3}.data(), 2);
  QZ_ONNXTensor out{};
  EXPECT_EQ(onnx_infer(m.get(), &in, 1, &out, 1), -1);
  onnx_tensor_destroy(&in);
}

}  // namespace

}  // namespace onnx_test
