/* CPU feature word: detected once per process, then only read. */
#ifndef QZ_CORE_CPU_H
#define QZ_CORE_CPU_H

#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef enum QZ_CPUFeature {
  QZ_CPU_FEATURE_NONE = 0,
  QZ_CPU_FEATURE_SSE = 1,
  QZ_CPU_FEATURE_SSE2 = 2,
  QZ_CPU_FEATURE_SSE3 = 4,
  QZ_CPU_FEATURE_SSE4_1 = 8,
  QZ_CPU_FEATURE_SSE4_2 = 16,
  QZ_CPU_FEATURE_AVX = 32,
  QZ_CPU_FEATURE_AVX2 = 64,
  QZ_CPU_FEATURE_FMA = 128,
  QZ_CPU_FEATURE_AVX512F = 256
} QZ_CPUFeature;

/* The feature word (bits of QZ_CPUFeature). Detected on the first call and cached;
 * every bit stays 0 on processors other than x86-64. */
QZ_API uint32_t cpu_detect_features(void);

/* 1 when `feature` shares a bit with the feature word, else 0 (so NONE is always 0, and so is a
 * value holding a bit no QZ_CPUFeature names). */
QZ_API int cpu_has_feature(QZ_CPUFeature feature);

QZ_EXTERN_C_END

#endif
