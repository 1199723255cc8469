// The ONNX model front. Without a runtime only the tensor operations work; a model loaded with
// an injected runtime serialises its runs under its mutex.
#include "agent/onnx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/onnx.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"

// The state behind the C handle. It owns its configuration copy and path text, and shares
// ownership of the runtime with whoever supplied it.
struct QZ_ONNXModel {
  QZ_ONNXConfig config{};
  std::string model_path;  // config.model_path points here
  // Token table of a text model; no runtime in this library loads one.
  std::unique_ptr<std::unordered_map<std::string, int64_t>> vocab;
  // Held across each call into the runtime, name queries included, and for each write to
  // last_error.
  std::mutex mutex;
  char last_error[512] = {};
  std::shared_ptr<qz::model::ModelRuntime> runtime;
};

namespace {

// Called with the model's mutex held. Text longer than 511 characters is cut, since snprintf keeps
// the last byte for the terminator.
void set_onnx_error(QZ_ONNXModel* m, const char* what) {
  std::snprintf(m->last_error, sizeof m->last_error, "%s", what);
}

// The caller's names as a malloc-allocated array of malloc-allocated strings.
int hand_out_names(const std::vector<std::string>& names, size_t* count, char*** out) {
  // An empty list still gets one slot, because calloc of zero elements may return null and that
  // would read as out of memory.
  char** arr = static_cast<char**>(std::calloc(names.empty() ? 1 : names.size(), sizeof(char*)));
  if (arr == nullptr) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    arr[i] = qz::model::dup_c(names[i].c_str());
    if (arr[i] == nullptr) {
      // Slots before i hold finished copies, so a failure at i = 2 frees slots 0 and 1 and then
      // the array. The caller's outputs are written only after the loop, so they stay unchanged
      // here.
      for (size_t j = 0; j < i; ++j) std::free(arr[j]);
      std::free(arr);
      return -1;
    }
  }
  *count = names.size();
  *out = arr;
  return 0;
}

}  // namespace

namespace qz::onnx {

QZ_ONNXModel* load_with_runtime(const QZ_ONNXConfig* config,
                                std::shared_ptr<model::ModelRuntime> runtime) {
  // Refusing a null runtime here is what lets the inference and name functions use model->runtime
  // without a check.
  if (config == nullptr || runtime == nullptr) return nullptr;
  return guarded<QZ_ONNXModel*>(nullptr, [&] {
    auto m = std::make_unique<QZ_ONNXModel>();
    m->config = *config;
    if (config->model_path != nullptr) m->model_path = config->model_path;
    // The struct copy above still holds the caller's pointer, which may not outlive this call. It
    // is redirected to the model's own string, which stays put because the model is already on the
    // heap. A null path stays null, not an empty string.
    m->config.model_path = config->model_path != nullptr ? m->model_path.c_str() : nullptr;
    m->runtime = std::move(runtime);
    return m.release();
  });
}

}  // namespace qz::onnx

// A constant for this build: it stays 0 even while models made by load_with_runtime are running.
QZ_API int onnx_available(void) { return 0; }

QZ_API QZ_ONNXModel* onnx_load(const QZ_ONNXConfig* config) {
  (void)config;
  std::fputs("onnx_load: ONNX Runtime not available (compile with -DQZ_HAVE_ONNX)\n", stderr);
  return nullptr;
}

// Takes no lock, so no other call may still be using the model. Null is accepted, as delete
// ignores it.
QZ_API void onnx_destroy(QZ_ONNXModel* model) { delete model; }

// Bad arguments are refused before the lock and leave last_error as it was; only a failed run sets
// it.
QZ_API int onnx_infer(QZ_ONNXModel* model, const QZ_ONNXTensor* inputs, size_t input_count,
                      QZ_ONNXTensor* outputs, size_t output_count) {
  if (model == nullptr || inputs == nullptr || input_count == 0 || outputs == nullptr ||
      output_count == 0)
    return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard lock(model->mutex);
    if (!model->runtime->infer(inputs, input_count, outputs, output_count)) {
      set_onnx_error(model, "inference failed");
      return -1;
    }
    return 0;
  });
}

QZ_API int onnx_embed(QZ_ONNXModel* model, const char** texts, size_t text_count, float* embeddings,
                      size_t embedding_dim) {
  if (model == nullptr || texts == nullptr || text_count == 0 || embeddings == nullptr ||
      embedding_dim == 0)
    return -1;
  size_t total = 0;
  // The product itself is not used further. The check refuses counts whose row offsets, i *
  // embedding_dim, could wrap.
  if (!qz::checked_mul(text_count, embedding_dim, &total)) return -1;
  return qz::guarded(-1, [&] {
    std::vector<std::string_view> in;
    in.reserve(text_count);
    for (size_t i = 0; i < text_count; ++i) {
      if (texts[i] == nullptr) return -1;
      // The views borrow the caller's strings, which must stay unchanged until the call returns.
      in.emplace_back(texts[i]);
    }
    std::vector<std::vector<float>> out;
    std::lock_guard lock(model->mutex);
    if (!model->runtime->embed(in, &out) || out.size() != text_count) {
      set_onnx_error(model, "embedding failed");
      return -1;
    }
    // All sizes are checked before the first copy, so one vector of the wrong length leaves the
    // caller's buffer untouched.
    for (const auto& v : out) {
      if (v.size() != embedding_dim) {
        set_onnx_error(model, "embedding of another dimension");
        return -1;
      }
    }
    // Rows are packed without gaps: with embedding_dim 3, text 0 fills floats 0 to 2 and text 1
    // starts at float 3.
    for (size_t i = 0; i < text_count; ++i)
      std::memcpy(embeddings + i * embedding_dim, out[i].data(), embedding_dim * sizeof(float));
    return 0;
  });
}

QZ_API int onnx_rerank(QZ_ONNXModel* model, const char* query_text, const char** doc_texts,
                       size_t doc_count, float* scores) {
  if (model == nullptr || query_text == nullptr || doc_texts == nullptr || doc_count == 0 ||
      scores == nullptr)
    return -1;
  return qz::guarded(-1, [&] {
    std::vector<std::string_view> docs;
    docs.reserve(doc_count);
    for (size_t i = 0; i < doc_count; ++i) {
      if (doc_texts[i] == nullptr) return -1;
      docs.emplace_back(doc_texts[i]);
    }
    std::vector<float> out;
    std::lock_guard lock(model->mutex);
    // One score per document is required; a shorter result would make the copy below read past its
    // end.
    if (!model->runtime->rerank(query_text, docs, &out) || out.size() != doc_count) {
      set_onnx_error(model, "re-ranking failed");
      return -1;
    }
    std::memcpy(scores, out.data(), doc_count * sizeof(float));
    return 0;
  });
}

// On success the caller owns the array and each string in it, and must free them separately.
QZ_API int onnx_get_input_info(QZ_ONNXModel* model, size_t* input_count, char*** input_names) {
  if (model == nullptr || input_count == nullptr || input_names == nullptr) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard lock(model->mutex);
    return hand_out_names(model->runtime->input_names(), input_count, input_names);
  });
}

QZ_API int onnx_get_output_info(QZ_ONNXModel* model, size_t* output_count, char*** output_names) {
  if (model == nullptr || output_count == nullptr || output_names == nullptr) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard lock(model->mutex);
    return hand_out_names(model->runtime->output_names(), output_count, output_names);
  });
}

// Failure is reported as a zeroed tensor, so callers test data for null. Shape {2, 3} gives 6
// elements, set to zero.
QZ_API QZ_ONNXTensor onnx_tensor_create(const size_t* shape, size_t ndim) {
  QZ_ONNXTensor t{};
  if (shape == nullptr || ndim == 0) return t;
  size_t total = 1;
  for (size_t i = 0; i < ndim; ++i)
    if (!qz::checked_mul(total, shape[i], &total)) return t;
  size_t data_bytes = 0, shape_bytes = 0;
  // data_bytes only proves that the byte size fits; shape_bytes also sizes the allocation and copy
  // below.
  if (!qz::checked_mul(total, sizeof(float), &data_bytes) ||
      !qz::checked_mul(ndim, sizeof(size_t), &shape_bytes))
    return t;
  auto* s = static_cast<size_t*>(std::malloc(shape_bytes));
  // A zero extent gives no elements; one element keeps the data pointer distinct from failure.
  auto* d = static_cast<float*>(std::calloc(total == 0 ? 1 : total, sizeof(float)));
  // Either allocation may have failed alone; freeing the null one does nothing.
  if (s == nullptr || d == nullptr) {
    std::free(s);
    std::free(d);
    return t;
  }
  std::memcpy(s, shape, shape_bytes);
  t.data = d;
  t.shape = s;
  t.ndim = ndim;
  t.total_elements = total;
  return t;
}

// Frees the buffers but not the struct, then zeroes it, so a second call frees only null pointers.
QZ_API void onnx_tensor_destroy(QZ_ONNXTensor* tensor) {
  if (tensor == nullptr) return;
  std::free(tensor->data);
  std::free(tensor->shape);
  *tensor = QZ_ONNXTensor{};
}
