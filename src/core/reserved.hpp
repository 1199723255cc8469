// Reserved metadata pairs: state that a file format has no field for (a deleted flag, a stable
// entry number) travels as a metadata pair whose key starts with this prefix. Savers write
// them, loaders take them out of the row's list, and nothing else in the library produces keys
// with the prefix.
//
// A caller may use the prefix too: in a section that carries reserved pairs, a caller's key that
// starts with it is written escaped (kEscapedKeyBytes, core/io.hpp's write_caller_key), and the
// loader reads the reserved pairs apart from the caller's (read_metadata_pairs with a reserved
// list), so a caller's pair never reads as a setting and comes back whole.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/types.h"

namespace qz {

inline constexpr std::string_view kReservedKeyPrefix = "__qz__.";

// Keys in use under the prefix, named here so they stay unique.
inline constexpr const char* kReservedDeletedKey = "__qz__.deleted";  // value "1": a deleted entry
inline constexpr const char* kReservedIdKey = "__qz__.id";            // decimal entry number
// An HNSW section's settings that its header has no field for, on its first node and only when
// they differ from the defaults: decimal QZ_DistanceType; binary quantization "1" and its
// re-rank count; ACORN "1" and its hops.
inline constexpr const char* kReservedHnswDistanceKey = "__qz__.hnsw.distance";
inline constexpr const char* kReservedHnswBinaryQuantKey = "__qz__.hnsw.binary_quant";
inline constexpr const char* kReservedHnswQuantRerankKey = "__qz__.hnsw.quant_rerank";
inline constexpr const char* kReservedHnswAcornKey = "__qz__.hnsw.acorn";
inline constexpr const char* kReservedHnswAcornHopsKey = "__qz__.hnsw.acorn_hops";

// An escaped key is the prefix, one NUL byte, then the caller's key whole. A key is a C string,
// so no unescaped key in any file, one written before the escape existed included, holds a NUL:
// the loader tells the two apart without a flag, and gives the caller's key back byte for byte.
// A build that knows no escape reads the key up to the NUL, as the bare prefix: a reserved key
// it drops, as it dropped such a caller's pair before.
inline constexpr size_t kEscapedKeyBytes = kReservedKeyPrefix.size() + 1;

inline bool is_reserved_key(const char* key) noexcept {
  return key && std::strncmp(key, kReservedKeyPrefix.data(), kReservedKeyPrefix.size()) == 0;
}

// Removes every reserved pair from *list, releasing the nodes; the order of the rest is kept.
// A list read with the reserved pairs apart holds none: this is for lists read whole.
void strip_reserved_pairs(QZ_Metadata** list) noexcept;

// The value of reserved key `key` in `list` (borrowed), or null.
const char* find_reserved_pair(const QZ_Metadata* list, const char* key) noexcept;

}  // namespace qz
