/* The ONNX model front: loading a local model (an embedding or re-ranking model with its
 * vocabulary) and running it on tensors or texts.
 *
 * No model runtime is linked into the library: onnx_available answers 0, onnx_load writes
 * "onnx_load: ONNX Runtime not available (compile with -DQZ_HAVE_ONNX)\n" to the standard error
 * stream and returns null, and every model operation answers -1 without touching its outputs.
 * Only the tensor operations work. */
#ifndef QZ_AGENT_ONNX_H
#define QZ_AGENT_ONNX_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Filled by the caller; the path is borrowed for the call. */
typedef struct QZ_ONNXConfig {
  const char* model_path;
  int num_threads;
  int use_gpu;
  size_t max_batch_size;
  int optimization_level;
} QZ_ONNXConfig;

/* Opaque model handle; a model serialises its runs. */
typedef struct QZ_ONNXModel QZ_ONNXModel;

/* A dense float tensor; `data` and `shape` are owned by the record (release with
 * onnx_tensor_destroy). */
typedef struct QZ_ONNXTensor {
  float* data;
  size_t* shape;
  size_t ndim;
  size_t total_elements;
} QZ_ONNXTensor;

/* 0: no runtime. */
QZ_API int onnx_available(void);

/* Writes the line above to the standard error stream and returns null, whatever the
 * configuration. */
QZ_API QZ_ONNXModel* onnx_load(const QZ_ONNXConfig* config);

/* Releases the model; null is ignored. */
QZ_API void onnx_destroy(QZ_ONNXModel* model);

/* Runs the model on `input_count` tensors into `output_count` caller records (each filled with
 * an owned tensor on success). 0 or -1; without a runtime always -1, outputs untouched. */
QZ_API int onnx_infer(QZ_ONNXModel* model, const QZ_ONNXTensor* inputs, size_t input_count,
                      QZ_ONNXTensor* outputs, size_t output_count);

/* Embeds `text_count` texts into the caller's array of text_count x embedding_dim floats (row i
 * for text i). 0 or -1; without a runtime always -1, the array untouched. */
QZ_API int onnx_embed(QZ_ONNXModel* model, const char** texts, size_t text_count, float* embeddings,
                      size_t embedding_dim);

/* One relevance score per document for the query into the caller's `scores` (doc_count floats).
 * 0 or -1; without a runtime always -1, the array untouched. */
QZ_API int onnx_rerank(QZ_ONNXModel* model, const char* query_text, const char** doc_texts,
                       size_t doc_count, float* scores);

/* The model's input (or output) names: *input_count gets their number and *input_names a
 * malloc-allocated array of malloc-allocated names, all released by the caller with free. 0 or
 * -1; without a runtime always -1, the outputs untouched. */
QZ_API int onnx_get_input_info(QZ_ONNXModel* model, size_t* input_count, char*** input_names);
QZ_API int onnx_get_output_info(QZ_ONNXModel* model, size_t* output_count, char*** output_names);

/* A tensor of the given extents: `shape` a copy, `total_elements` their product and `data` that
 * many zero floats. With a null shape, ndim 0, a product (or its size in bytes) that overflows,
 * or out of memory, every field is zero or null. */
QZ_API QZ_ONNXTensor onnx_tensor_create(const size_t* shape, size_t ndim);

/* Releases `data` and `shape` and clears the record; null is ignored. */
QZ_API void onnx_tensor_destroy(QZ_ONNXTensor* tensor);

QZ_EXTERN_C_END

#endif
