// Graph comparison shared by the HNSW tests: two indexes built alike hold the same graph.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "index/hnsw_index.hpp"

namespace qz_test {

// The same nodes, levels, deleted flags, entry point and lists on every layer, slot for slot.
inline void expect_same_graph(const qz::hnsw::Index& a, const qz::hnsw::Index& b) {
  ASSERT_EQ(a.count(), b.count());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  for (size_t i = 0; i < a.count(); ++i) {
    ASSERT_EQ(a.level(i), b.level(i)) << "node " << i;
    ASSERT_EQ(a.is_deleted(i), b.is_deleted(i)) << "node " << i;
    for (size_t l = 0; l <= a.level(i); ++l) {
      size_t na = 0, nb = 0;
      const int32_t* la = a.links(i, l, &na);
      const int32_t* lb = b.links(i, l, &nb);
      ASSERT_EQ(std::vector<int32_t>(la, la + na), std::vector<int32_t>(lb, lb + nb))
          << "node " << i << " layer " << l;
    }
  }
}

}  // namespace qz_test
