// Thresholded search and the threshold test: a hit passes when its distance, as the database
// reports it (smaller nearer), does not exceed the threshold.
#include "search/score_threshold.h"

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "schema/search_hits.hpp"
#include "search/fetch_hits.hpp"

extern "C" {

QZ_API int threshold_passes(float distance, float threshold, int distance_type) {
  (void)distance_type;  // every distance is reported smaller-nearer, so one test serves all
  // A comparison with NaN is false, so a distance or threshold that is not a number never passes.
  return distance <= threshold ? 1 : 0;
}

QZ_API size_t threshold_filter(QZ_ThresholdResult* results, size_t count, float threshold,
                               int distance_type) {
  if (!results || count == 0) return 0;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i)
    if (threshold_passes(results[i].distance, threshold, distance_type))
      results[kept++] = results[i];
  return kept;
}

QZ_API int db_search_with_threshold(const QZ_Database* db, const float* query_data, size_t k,
                                    int distance_type, float score_threshold,
                                    QZ_ThresholdResult* results) {
  if (!db || !query_data || !results || k == 0) return -1;
  if (!qz::valid_distance_raw(distance_type)) return -1;
  return qz::guarded(-1, [&] {
    qz::SearchHits hits;
    if (qz::fetch::search(hits, db, query_data, k, distance_type) < 0) return -1;
    int written = 0;
    for (size_t i = 0; i < hits.size(); ++i)
      if (threshold_passes(hits[i].distance, score_threshold, distance_type))
        results[written++] = QZ_ThresholdResult{i, hits[i].distance};
    return written;
  });
}

}  // extern "C"
