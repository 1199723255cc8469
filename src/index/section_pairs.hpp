// Metadata pair lists read from index sections in the two list orders the sections use. Both
// check every count and length against the bytes that remain before allocating, and both
// release what they built when the input ends early.
#pragma once

#include "core/io.hpp"
#include "core/types.h"

namespace qz::index_detail {

// Each pair linked in front of those read before it: the list comes back in the reverse of its
// stored order, repeated keys kept. False on a short or damaged list (*out null); throws
// std::bad_alloc when memory runs out (nothing left allocated).
bool read_pairs_prepend(Reader& r, QZ_Metadata** out);

// Each pair linked behind those read before it: the list keeps its stored order, repeated keys
// kept. Same failure rules.
bool read_pairs_in_order(Reader& r, QZ_Metadata** out);

}  // namespace qz::index_detail
