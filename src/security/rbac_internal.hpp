// The role-based access control manager, shared by its operations (rbac.cpp) and its policy
// file (rbac_file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "security/rbac.h"

namespace qz::rbac {

constexpr size_t kMaxRoles = 64;
constexpr size_t kMaxRules = 32;
constexpr size_t kMaxUsers = 256;
constexpr size_t kMaxUserRoles = 16;
// Roles visited per held role: the role and 16 ancestors. Also what keeps a check finite on a
// loaded file whose parents form a cycle.
constexpr size_t kMaxChain = 17;

struct Rule {
  std::string resource;  // a resource name, or "*" for every resource
  uint32_t permissions = 0;
};

struct Role {
  std::string name;
  std::vector<Rule> rules;
  int parent = -1;  // index into the role table, or -1
};

struct User {
  std::string id;
  std::vector<std::string> roles;  // names, not indexes: they survive role deletion
};

}  // namespace qz::rbac

struct QZ_RBACManager {
  std::vector<qz::rbac::Role> roles;  // creation order; at most kMaxRoles
  std::vector<qz::rbac::User> users;  // at most kMaxUsers
  mutable std::shared_mutex rwlock;

  // First role or user of that name, or -1. Callers hold the lock.
  int role_index(const char* name) const;
  int user_index(const char* id) const;
};
