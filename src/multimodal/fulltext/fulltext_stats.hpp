// Work counters of the full-text searches, internal: benches read them to report how many
// postings a search scored. Each search adds its own count once at its end, so the hot loops
// touch no shared memory.
#pragma once

#include <atomic>
#include <cstdint>

namespace qz::fulltext {

// Postings whose BM25 term score was computed, over every ft_search since the process began
// (or since the last reset). Relaxed: a figure for measurement, not a synchronisation point.
std::atomic<uint64_t>& postings_scored() noexcept;

}  // namespace qz::fulltext
