// Near-duplicate index: the C functions over the handle in dedup.hpp.
#include "specialized/dedup.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "math/kernels.hpp"
#include "specialized/dedup.hpp"

namespace {
using qz::dedup::kInitialCapacity;
using qz::dedup::kMaxHashBits;
using qz::dedup::kNone;
using qz::dedup::xorshift64;
}  // namespace

// A null config, or zero in a field, selects the defaults: epsilon 1e-5, 8 tables, 12 hash bits
// and seed 42. Returns null for a zero dimension, an overflowing size or a failed allocation.
QZ_API QZ_DedupIndex* dedup_create(size_t dimension, const QZ_DedupConfig* config) {
  if (dimension == 0) return nullptr;
  return qz::guarded<QZ_DedupIndex*>(nullptr, [&]() -> QZ_DedupIndex* {
    QZ_DedupConfig c = config ? *config : QZ_DedupConfig{0, 0, 0, 0};
    auto d = std::make_unique<QZ_DedupIndex>();
    d->dim = dimension;
    d->epsilon = c.epsilon > 0 ? c.epsilon : 1e-5f;  // NaN too
    d->num_tables = c.num_hash_tables == 0 ? 8 : static_cast<size_t>(c.num_hash_tables);
    d->hash_bits =
        c.hash_bits == 0 ? 12 : static_cast<size_t>(std::min<uint64_t>(c.hash_bits, kMaxHashBits));
    // The seed must not be zero: xorshift maps zero to itself, so every hyperplane would come out
    // the same.
    d->seed = c.seed == 0 ? 42 : c.seed;
    d->buckets = size_t{1} << d->hash_bits;
    size_t planes = 0, plane_bytes = 0, heads = 0, head_bytes = 0;
    // With the default tables and bits and dimension 128, this gives 8 * 12 * 128 = 12288 plane
    // floats and 8 * 4096 = 32768 list heads.
    if (!qz::checked_mul3(d->num_tables, d->hash_bits, dimension, &planes) ||
        !qz::checked_mul(planes, sizeof(float), &plane_bytes) ||
        !qz::checked_mul(d->num_tables, d->buckets, &heads) ||
        !qz::checked_mul(heads, sizeof(uint32_t), &head_bytes)) {
      return nullptr;
    }
    d->hyperplanes.resize(planes);
    uint64_t s = d->seed;
    constexpr float kTwoPi = 6.28318530717958647692f;
    for (float& x : d->hyperplanes) {
      const float u1 = static_cast<float>(xorshift64(s)) * 0x1p-64f;
      const float u2 = static_cast<float>(xorshift64(s)) * 0x1p-64f;
      // Box-Muller turns two uniform draws into one normal component; the floor on u1 limits its
      // size to about 6.44. Draw order matters, since the same seed must rebuild the same planes.
      x = std::sqrt(-2.0f * std::log(std::max(u1, 1e-9f))) * std::cos(kTwoPi * u2);
    }
    d->heads.assign(heads, kNone);
    // Sized once here because find and add write one bucket per table into it without growing it.
    d->query_buckets.resize(d->num_tables);
    size_t initial = 0;
    if (qz::checked_mul(kInitialCapacity, dimension, &initial)) d->vectors.reserve(initial);
    return d.release();
  });
}

QZ_API void dedup_destroy(QZ_DedupIndex* dedup) { delete dedup; }

// Returns the number of the first stored vector met within epsilon, not necessarily the nearest.
// Only vectors sharing a bucket in some table are compared, so a close one can be missed. The
// index is not const because the search writes its stamps and query buckets.
QZ_API int dedup_check(QZ_DedupIndex* dedup, const float* data, size_t dimension) {
  if (!dedup || !data || dimension != dedup->dim) return -1;
  return qz::guarded(-1, [&] { return dedup->find(data); });
}

// Returns 1 when find meets a near duplicate, leaving the stored vectors as they were, and 0 once
// the vector is stored.
QZ_API int dedup_insert(QZ_DedupIndex* dedup, const float* data, size_t dimension) {
  if (!dedup || !data || dimension != dedup->dim) return -1;
  return qz::guarded(-1, [&] {
    if (dedup->find(data) >= 0) return 1;
    // Numbers are reported as int by dedup_check.
    if (dedup->count >= static_cast<size_t>(INT_MAX)) return -1;
    dedup->add(data);
    return 0;
  });
}

QZ_API int dedup_scan(QZ_DedupIndex* dedup, QZ_DedupResult* results, size_t max_results) {
  if (!dedup || !results || max_results == 0) return -1;
  if (dedup->count < 2) return 0;
  return qz::guarded(-1, [&] {
    QZ_DedupIndex& d = *dedup;
    const size_t cap = std::min(max_results, static_cast<size_t>(INT_MAX));
    const float limit = d.eps2();
    size_t written = 0;
    for (size_t i = 0; i < d.count; ++i) {
      // One epoch per i: a partner sharing several tables with i is measured once, yet can be
      // examined again for the next i.
      const uint32_t e = d.new_epoch();
      for (size_t t = 0; t < d.num_tables; ++t) {
        const uint32_t b = d.bucket_of[i * d.num_tables + t];
        // Chains run in descending number, so the first j not above i ends the useful part.
        for (uint32_t j = d.heads[t * d.buckets + b]; j != kNone && j > i;
             j = d.next[j * d.num_tables + t]) {
          if (d.stamp[j] == e) continue;
          d.stamp[j] = e;
          const float d2 = qz::kernels::l2_squared(d.row(i), d.row(j), d.dim);
          if (d2 > limit) continue;
          results[written++] = {i, j, std::sqrt(d2)};
          // A full result array ends the scan, so a return equal to the cap may leave pairs
          // unreported.
          if (written == cap) return static_cast<int>(written);
        }
      }
    }
    return static_cast<int>(written);
  });
}

QZ_API uint64_t dedup_count(const QZ_DedupIndex* dedup) { return dedup ? dedup->count : 0; }

// The hyperplanes and settings survive, so later vectors hash as before. Heads must be reset
// together with the per-vector arrays, or old numbers would index emptied links. The epoch can run
// on, because new stamps start at 0, a value new_epoch never returns.
QZ_API void dedup_clear(QZ_DedupIndex* dedup) {
  if (!dedup) return;
  std::fill(dedup->heads.begin(), dedup->heads.end(), kNone);
  dedup->vectors.clear();
  dedup->next.clear();
  dedup->bucket_of.clear();
  dedup->stamp.clear();
  dedup->count = 0;
}
