// Lloyd's k-means over row-major float rows: the one implementation behind every trainer of the
// library (IVF coarse quantizers, PQ and codebook subspaces, the DiskANN quantizer, the host
// IVF-PQ trainer). The trainers' stored results differ in how they seed, how they place a row
// whose scores tie or are not numbers, what an empty cluster becomes and how a mean is taken;
// each of those is a named rule here, so every trainer keeps its exact bits.
//
// Every run is a fixed number of rounds (no convergence test), single-threaded; trainers with
// several independent runs (one per subspace) may run them on threads of their own. Nothing here
// locks, prints or knows an index type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz::kmeans {

// Where the k centroids start.
enum class Seeding : uint8_t {
  kFirstRows,   // centroid c is row c; requires count >= k
  kSpread,      // centroid c is row floor(c * count / k)
  kSpreadOnce,  // kSpread when count >= k; otherwise row c for c < count and zeros after, so no
                // two centroids start on one row
  kStride,      // centroid c is row c * s with s = count / k (1 when count < k), while that row
                // exists; later centroids keep what the buffer holds
  kShuffled,    // a partial Fisher-Yates shuffle drawn from the generator: for c below
                // min(count, k), entry c of the row order swaps with entry c + draw % (count - c)
                // and centroid c is the row it then names; zeros after. Requires count < 2^32.
};

// What a centroid becomes after a round in which no row joined it.
enum class EmptyCluster : uint8_t {
  kKeep,       // it stays where it was, near the data
  kRandomRow,  // a copy of row draw % count (drawn in centroid order); requires count < 2^32
};

// Which centroid a row joins, from its k scores; a tie always goes to the lower centroid.
enum class Placement : uint8_t {
  kFromFirst,   // the best starts as centroid 0's score and a later one wins only when strictly
                // lower, so a NaN score of centroid 0 keeps the row at 0
  kBelowMax,    // the first strictly lowest score below FLT_MAX; centroid 0 when there is none
  kFiniteOnly,  // the first strictly lowest finite score; a row with none joins no cluster
};

// The score that ranks the centroids for a row.
enum class Score : uint8_t {
  kSquared,  // sum over components, in order, of (row - centroid)^2 in one float accumulator
  kRooted,   // the square root of that sum: the Euclidean distance, which can tie where the
             // squared sums differ
};

// How a centroid is formed from the sum of its n rows (summed in row order).
enum class Mean : uint8_t {
  kDivide,      // each component sum / n
  kReciprocal,  // each component sum * (1 / n)
};

// One step of a 32-bit generator: advances `state` and returns the draw.
using Draw32 = uint32_t (*)(uint32_t& state) noexcept;

struct Rules {
  Seeding seeding = Seeding::kFirstRows;
  EmptyCluster empty = EmptyCluster::kKeep;
  Placement placement = Placement::kFromFirst;
  Score score = Score::kSquared;
  Mean mean = Mean::kDivide;
  size_t rounds = 0;  // assign-and-update rounds after seeding
  // For kShuffled and kRandomRow: the generator and its state. The state lives with the caller,
  // so consecutive runs (the subspaces of one training) continue one stream of draws.
  Draw32 draw = nullptr;
  uint32_t* state = nullptr;
};

// Buffers of a run, kept by the caller so runs of one shape reuse them. A buffer already of the
// size a run needs is not touched, so a caller may size them up front with prepare() (a run with
// no rounds and no shuffle needs none).
struct Scratch {
  std::vector<uint32_t> order;    // kShuffled: count
  std::vector<size_t> assign;     // count
  std::vector<size_t> members;    // k
  std::vector<float> sums;        // k x dim
  std::vector<float> packed;      // a slice of rows or the centroids, packed for the kernels
  std::vector<float> scores;      // one block of scores
  std::vector<float> best_score;  // per row of a slice
  std::vector<uint32_t> best;     // per row of a slice
};

// Sizes every buffer but `order` for a run with rounds over count rows of dim floats and k
// centroids, as train() would. Throws std::bad_alloc (a failed buffer, or sizes whose product
// overflows).
void prepare(Scratch& scratch, size_t count, size_t dim, size_t k);

// Seeds the k x dim row-major `centroids` from `count` rows of `dim` floats, then runs
// `rules.rounds` rounds, each placing every row by its score against the centroids of the round
// before and moving each centroid that received rows to their mean. Seeding happens before any
// buffer is sized. Throws std::bad_alloc (a failed buffer), std::length_error (a count the
// generator rules cannot index, or k of 2^32 or more with rounds).
void train(const float* rows, size_t count, size_t dim, size_t k, const Rules& rules,
           float* centroids, Scratch& scratch);

// out[c] = sum over j < dim, in ascending j, of (x[j] - centroid c [j])^2 for the k centroids
// stored component-major (ct[j * k + c]); one float accumulator per centroid, so every vector
// width gives the bits of the plain loop.
void squared_distances(const float* x, const float* ct, size_t dim, size_t k, float* out) noexcept;

// Writes k x dim row-major centroids component-major into ct (dim x k).
void transpose(const float* centroids, size_t k, size_t dim, float* ct) noexcept;

}  // namespace qz::kmeans
