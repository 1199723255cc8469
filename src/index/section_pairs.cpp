/*
 * Reads a counted list of key/value pairs into a malloc-built linked list, one shared loop serving
 * both list orders; the caller gets the list only once every pair has been read.
 */
#include "index/section_pairs.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "schema/vector.h"

namespace qz::index_detail {

namespace {

bool read_pairs(Reader& r, QZ_Metadata** out, bool prepend) {
  *out = nullptr;
  uint32_t n;
  // A pair takes at least 8 bytes, so an oversized count is refused before the loop; a count of 0
  // succeeds with a null list.
  if (!r.u32(n) || !r.count(n, 8)) return false;
  QZ_Metadata* head = nullptr;
  QZ_Metadata** tail = &head;
  std::string key, value;
  for (uint32_t i = 0; i < n; ++i) {
    bool ok;
    // The nodes are raw malloc memory that no destructor releases, so an exception must free them
    // here before passing on.
    try {
      ok = r.string(key) && r.string(value);
    } catch (...) {
      metadata_free(head);
      throw;
    }
    if (!ok) {
      metadata_free(head);
      return false;
    }
    auto* node = static_cast<QZ_Metadata*>(std::malloc(sizeof(QZ_Metadata)));
    if (!node) {
      metadata_free(head);
      throw std::bad_alloc();
    }
    // Nulled first, so freeing a half-filled node never meets an uninitialised pointer.
    node->key = nullptr;
    node->value = nullptr;
    if (prepend) {
      // Stored a, b, c comes back as c, b, a.
      node->next = head;
      head = node;
    } else {
      node->next = nullptr;
      *tail = node;
      tail = &node->next;
    }
    // Linked before its strings are copied, so a failed copy is released with the list.
    size_t klen = std::strlen(key.c_str()), vlen = std::strlen(value.c_str());
    node->key = static_cast<char*>(std::malloc(klen + 1));
    node->value = static_cast<char*>(std::malloc(vlen + 1));
    if (!node->key || !node->value) {
      metadata_free(head);
      throw std::bad_alloc();
    }
    std::memcpy(node->key, key.c_str(), klen + 1);
    std::memcpy(node->value, value.c_str(), vlen + 1);
  }
  *out = head;
  return true;
}

}  // namespace

bool read_pairs_prepend(Reader& r, QZ_Metadata** out) { return read_pairs(r, out, true); }
bool read_pairs_in_order(Reader& r, QZ_Metadata** out) { return read_pairs(r, out, false); }

}  // namespace qz::index_detail
