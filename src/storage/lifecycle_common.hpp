// Helpers shared by the snapshot, version and time-travel stores: their labels, id counters and
// the bounded reading of the float arrays their streams carry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/checked.hpp"
#include "core/io.hpp"

namespace qz::lifecycle {

// Zero-fills `out` and copies at most cap - 1 bytes of `text` (null: the empty label).
inline void copy_label(char* out, size_t cap, const char* text) noexcept {
  std::memset(out, 0, cap);
  if (text) std::memcpy(out, text, strnlen(text, cap - 1));
}

// The number of floats of count rows of `dimension`, when that many floats also fit in a
// size_t as bytes; false otherwise.
inline bool float_count(uint64_t count, uint64_t dimension, size_t* floats) noexcept {
  uint64_t n, bytes;
  if (!checked_mul(count, dimension, &n) || !checked_mul<uint64_t>(n, sizeof(float), &bytes))
    return false;
  if (bytes > SIZE_MAX) return false;
  *floats = static_cast<size_t>(n);
  return true;
}

// Id counters hand out 1, 2, ... and never an id twice; 0 means the counter is spent (it passed
// the largest u64), and then nothing more can be created.
// The counter after a load: at least the stored one and above every loaded id. A stored 0 is a
// counter that was saved spent: it stays spent even when the entry holding the last id was
// deleted before the save, or ids handed out before would come again.
inline uint64_t next_id_after_load(uint64_t stored, bool any_loaded,
                                   uint64_t largest_loaded) noexcept {
  if (stored == 0 || (any_loaded && largest_loaded == UINT64_MAX)) return 0;
  return any_loaded ? std::max(stored, largest_loaded + 1) : stored;
}

// Ends a save to a caller's stream: true when every write reached it. The stream is flushed,
// since a buffered write fails only when its buffer goes out, and its error flag is read,
// since an unbuffered stream may count a failed write as done.
inline bool finish_save(const Writer& w, FILE* out) noexcept {
  return w.ok() && std::fflush(out) == 0 && !std::ferror(out);
}

// Stream arrays of unknown size are read in pieces of this many floats, so a count that lies
// costs no more memory than the bytes that actually arrive.
inline constexpr size_t kReadPieceFloats = size_t{1} << 18;

// n floats into `out`: refused up front when a stream of known size cannot hold them.
inline bool read_floats(Reader& r, size_t n, std::vector<float>& out) {
  out.clear();
  if (!r.count(n, sizeof(float))) return false;
  if (r.remaining() != SIZE_MAX) {
    out.resize(n);
    return r.floats(out.data(), n);
  }
  while (out.size() < n) {
    const size_t at = out.size();
    out.resize(at + std::min(kReadPieceFloats, n - at));
    if (!r.floats(out.data() + at, out.size() - at)) return false;
  }
  return true;
}

}  // namespace qz::lifecycle
