// The ONNX front's internal loader: onnx_load has no runtime to load with; this one takes one.
#pragma once

#include <memory>

#include "agent/model_seams.hpp"
#include "agent/onnx.h"

namespace qz::onnx {

// A model with a copy of the configuration that runs on `runtime` (required). Null for a null
// configuration or runtime, or out of memory. Prints nothing. Release with onnx_destroy.
QZ_ONNXModel* load_with_runtime(const QZ_ONNXConfig* config,
                                std::shared_ptr<model::ModelRuntime> runtime);

}  // namespace qz::onnx
