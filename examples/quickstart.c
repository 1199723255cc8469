/* A host program written against the public C interface only. */
#include <stdio.h>

#include "quazimbrel.h"

static const char* kNames[] = {"euclidean", "cosine", "dot product", "manhattan", "hamming"};

int main(void) {
  const float a_data[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  const float b_data[4] = {4.0f, -3.0f, 2.0f, 1.0f};
  QZ_Vector* a = vector_create_from_data(4, a_data);
  QZ_Vector* b = vector_create_from_data(4, b_data);
  if (!a || !b) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  vector_set_metadata(a, "title", "first");
  vector_set_metadata(a, "lang", "en");
  vector_set_metadata(b, "title", "second");

  printf("Quazimbrel quickstart\n");
  printf("a = (%g, %g, %g, %g)  title=%s lang=%s\n", a->data[0], a->data[1], a->data[2], a->data[3],
         vector_get_metadata(a, "title"), vector_get_metadata(a, "lang"));
  printf("b = (%g, %g, %g, %g)  title=%s\n", b->data[0], b->data[1], b->data[2], b->data[3],
         vector_get_metadata(b, "title"));
  printf("metadata of a, in list order:");
  for (const QZ_Metadata* m = a->metadata; m; m = m->next) printf(" %s=%s", m->key, m->value);
  printf("\n\n");
  for (int t = QZ_DISTANCE_EUCLIDEAN; t <= QZ_DISTANCE_HAMMING; ++t)
    printf("  %-12s %10.6f\n", kNames[t], distance(a, b, (QZ_DistanceType)t));

  printf("\nCPU features: %s%s%s\n", cpu_has_feature(QZ_CPU_FEATURE_SSE2) ? "sse2 " : "",
         cpu_has_feature(QZ_CPU_FEATURE_AVX2) ? "avx2 " : "",
         cpu_has_feature(QZ_CPU_FEATURE_AVX512F) ? "avx512f" : "");
  vector_destroy(a);
  vector_destroy(b);
  return 0;
}
