// The near-duplicate index handle, internal so that tests can read its hyperplanes and store
// vectors without the duplicate check (the only way an index comes to hold a pair that the
// scan reports).
//
// Buckets are singly linked lists threaded through per-vector arrays (heads per table and
// bucket, a next link per vector and table), so an insert allocates only when the per-vector
// arrays grow. Because numbers are handed out in increasing order and every insert goes to the
// head, a chain runs in descending number.
//
// "Each stored vector once per call" is kept with epoch stamps in place of a marker array
// cleared per call; the stamps are scratch of the index, which the caller serialises.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/checked.hpp"
#include "math/kernels.hpp"
#include "specialized/dedup.h"

namespace qz::dedup {

constexpr uint32_t kNone = UINT32_MAX;
constexpr size_t kInitialCapacity = 256;
constexpr size_t kMaxHashBits = 24;

inline uint64_t xorshift64(uint64_t& s) noexcept {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Room for `extra` more items, at least doubling, so growth stays amortised.
template <class T>
void make_room(std::vector<T>& v, size_t extra) {
  size_t want = 0;
  if (!qz::checked_add(v.size(), extra, &want)) throw std::bad_alloc();
  if (want <= v.capacity()) return;
  v.reserve(std::max(want, qz::saturating_mul<size_t>(v.capacity(), 2)));
}

}  // namespace qz::dedup

struct QZ_DedupIndex {
  size_t dim = 0;
  float epsilon = 0;
  size_t num_tables = 0;
  size_t hash_bits = 0;
  uint64_t seed = 0;
  size_t buckets = 0;  // per table

  std::vector<float> vectors;  // count rows
  size_t count = 0;
  std::vector<float> hyperplanes;   // num_tables * hash_bits rows
  std::vector<uint32_t> heads;      // num_tables * buckets
  std::vector<uint32_t> next;       // count * num_tables: the older entry in the same bucket
  std::vector<uint32_t> bucket_of;  // count * num_tables
  std::vector<uint32_t> stamp;      // count
  uint32_t epoch = 0;
  std::vector<uint32_t> query_buckets;  // num_tables

  const float* row(size_t i) const noexcept { return vectors.data() + i * dim; }
  float eps2() const noexcept { return epsilon * epsilon; }

  void hash(const float* v, uint32_t* out) const noexcept {
    for (size_t t = 0; t < num_tables; ++t) {
      uint32_t b = 0;
      const float* plane = hyperplanes.data() + t * hash_bits * dim;
      for (size_t j = 0; j < hash_bits; ++j, plane += dim) {
        if (qz::kernels::inner_product(v, plane, dim) >= 0.0f) b |= uint32_t{1} << j;
      }
      out[t] = static_cast<uint32_t>(b % buckets);
    }
  }

  // A fresh stamp value: every vector then counts as not yet examined.
  uint32_t new_epoch() {
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
    return epoch;
  }

  int find(const float* q) {
    if (count == 0) return -1;
    hash(q, query_buckets.data());
    const uint32_t e = new_epoch();
    const float limit = eps2();
    for (size_t t = 0; t < num_tables; ++t) {
      for (uint32_t v = heads[t * buckets + query_buckets[t]]; v != qz::dedup::kNone;
           v = next[v * num_tables + t]) {
        if (stamp[v] == e) continue;
        stamp[v] = e;
        if (qz::kernels::l2_squared(q, row(v), dim) <= limit) return static_cast<int>(v);
      }
    }
    return -1;
  }

  // Copies the vector in and links it; throws std::bad_alloc with the index unchanged.
  void add(const float* v) {
    qz::dedup::make_room(vectors, dim);  // from 256 rows, doubling
    qz::dedup::make_room(next, num_tables);
    qz::dedup::make_room(bucket_of, num_tables);
    qz::dedup::make_room(stamp, 1);
    // Nothing below allocates.
    hash(v, query_buckets.data());
    vectors.insert(vectors.end(), v, v + dim);
    const auto id = static_cast<uint32_t>(count);
    for (size_t t = 0; t < num_tables; ++t) {
      uint32_t& head = heads[t * buckets + query_buckets[t]];
      next.push_back(head);
      bucket_of.push_back(query_buckets[t]);
      head = id;
    }
    stamp.push_back(0);
    ++count;
  }
};
