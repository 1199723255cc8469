// Pieces shared by the two authorization stores (role-based access control and namespace
// authorization): name lookups in their tables and the string listings handed to callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/c_array.hpp"
#include "core/io.hpp"
#include "security/rbac.h"

namespace qz {

// The roles both stores can install on request, in this order, each granting its permissions on
// every resource.
struct BuiltinRole {
  const char* name;
  uint32_t permissions;
};
inline constexpr BuiltinRole kBuiltinRoles[] = {
    {"admin", QZ_PERM_ALL}, {"writer", QZ_PERM_READ | QZ_PERM_WRITE}, {"reader", QZ_PERM_READ}};

// Index of the first item whose key(item) equals `name`, or -1: duplicates (a loaded file may
// hold them) resolve to the first, as every lookup of both stores does.
template <class Items, class Key>
int first_named(const Items& items, const char* name, Key key) {
  for (size_t i = 0; i < items.size(); ++i)
    if (key(items[i]) == name) return static_cast<int>(i);
  return -1;
}

// Removes the first item that `pred` accepts, later items moving up; false when none does.
template <class T, class Pred>
bool erase_first(std::vector<T>& items, Pred pred) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (pred(items[i])) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// A subject's role names: holding `name` already is success with no change; else it is
// appended unless `cap` names are held (-1).
inline int add_role_name(std::vector<std::string>& names, const char* name, size_t cap) {
  for (const std::string& n : names)
    if (n == name) return 0;
  if (names.size() >= cap) return -1;
  names.emplace_back(name);
  return 0;
}

inline bool erase_role_name(std::vector<std::string>& names, const char* name) {
  return erase_first(names, [name](const std::string& n) { return n == name; });
}

// Releases an array of owned strings; null is ignored.
inline void free_string_array(char** list, size_t count) noexcept {
  if (!list) return;
  for (size_t i = 0; i < count; ++i) std::free(list[i]);
  std::free(list);
}

// A new array of copies (null and 0 when empty); 0, or -1 with nothing stored on memory failure.
inline int copy_out_strings(const std::vector<std::string>& items, char*** out, size_t* count) {
  return copy_out_array(
      items, out, count, [](const std::string& s, char** slot) { *slot = dup_cstr(s.c_str()); },
      free_string_array);
}

}  // namespace qz
