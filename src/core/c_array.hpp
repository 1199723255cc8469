// Copies of internal records handed to C callers as one malloc'ed array.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace qz {

// Stores items.size() in *count and, when it is not 0, a new calloc'ed array in *out whose
// element i is filled by fill(items[i], &element) (which may throw); null and 0 for no items.
// On a failure the elements filled so far are released with release(array, n) and nothing is
// stored. 0 or -1.
template <class Out, class Items, class Fill, class Release>
int copy_out_array(const Items& items, Out** out, size_t* count, Fill fill, Release release) {
  const size_t n = items.size();
  if (n == 0) {
    *out = nullptr;
    *count = 0;
    return 0;
  }
  auto* array = static_cast<Out*>(std::calloc(n, sizeof(Out)));
  if (!array) return -1;
  try {
    for (size_t i = 0; i < n; ++i) fill(items[i], &array[i]);
  } catch (...) {
    release(array, n);
    return -1;
  }
  *out = array;
  *count = n;
  return 0;
}

}  // namespace qz
