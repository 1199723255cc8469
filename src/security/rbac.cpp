// Role-based access control: roles with rules and one parent each, users holding role names.
#include "security/rbac.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "security/access_internal.hpp"
#include "security/rbac_internal.hpp"

using qz::rbac::Role;
using qz::rbac::Rule;
using qz::rbac::User;

// The position of the first role with this name, negative when there is none. Roles refer to their
// parents by such positions, and a deletion shifts the later ones, so a result is good only while
// the lock is held.
int QZ_RBACManager::role_index(const char* name) const {
  return qz::first_named(roles, name, [](const Role& r) -> const std::string& { return r.name; });
}

int QZ_RBACManager::user_index(const char* id) const {
  return qz::first_named(users, id, [](const User& u) -> const std::string& { return u.id; });
}

namespace {

// True when `role` is `start` or one of its ancestors. The walk is bounded by the table size: a
// chain that visits more roles than exist has entered a cycle that a loaded file brought in and
// that does not pass through `role`.
bool in_chain(const QZ_RBACManager& m, int start, int role) {
  int at = start;
  for (size_t steps = 0; steps < m.roles.size() && at >= 0; ++steps) {
    if (at == role) return true;
    at = m.roles[static_cast<size_t>(at)].parent;
  }
  return false;
}

// One rule must carry all the required bits by itself. With a rule for "*" holding 1 and one for
// the resource holding 2, a request for 3 is refused.
bool role_grants(const Role& role, const char* resource, uint32_t required) {
  for (const Rule& rule : role.rules) {
    if (rule.resource != "*" && rule.resource != resource) continue;
    if ((rule.permissions & required) == required) return true;
  }
  return false;
}

// Tries each role the user holds, then that role's ancestors, until one grants the whole mask. A
// held name that finds no role gives a negative position and is passed over.
bool check_permission(const QZ_RBACManager& m, const char* user_id, const char* resource,
                      uint32_t required) {
  int u = m.user_index(user_id);
  if (u < 0) return false;
  const size_t n = m.roles.size();
  for (const std::string& name : m.users[static_cast<size_t>(u)].roles) {
    int at = m.role_index(name.c_str());
    // Loaded parents may form a cycle, so the count ends the walk; ancestors past kMaxChain roles
    // are not consulted.
    for (size_t visited = 0;
         at >= 0 && static_cast<size_t>(at) < n && visited < qz::rbac::kMaxChain; ++visited) {
      const Role& role = m.roles[static_cast<size_t>(at)];
      if (role_grants(role, resource, required)) return true;
      at = role.parent;
    }
  }
  return false;
}

// Takes no lock itself, as rbac_init_defaults calls it repeatedly under one lock; the caller must
// already hold rwlock exclusively.
int create_role(QZ_RBACManager& m, const char* name) {
  if (m.role_index(name) >= 0 || m.roles.size() >= qz::rbac::kMaxRoles) return -1;
  Role role;
  role.name = name;
  m.roles.push_back(std::move(role));
  return 0;
}

int add_rule(QZ_RBACManager& m, const char* role_name, const char* resource, uint32_t permissions) {
  int r = m.role_index(role_name);
  if (r < 0) return -1;
  std::vector<Rule>& rules = m.roles[static_cast<size_t>(r)].rules;
  // An existing rule for the resource has its mask replaced, not merged: 1 followed by 2 leaves 2.
  // This comes before the size test, so a full role can still have its rules changed.
  for (Rule& rule : rules) {
    if (rule.resource == resource) {
      rule.permissions = permissions;
      return 0;
    }
  }
  if (rules.size() >= qz::rbac::kMaxRules) return -1;
  rules.push_back(Rule{resource, permissions});
  return 0;
}

}  // namespace

extern "C" {

QZ_API QZ_RBACManager* rbac_create(void) {
  return qz::guarded<QZ_RBACManager*>(nullptr, [] { return new (std::nothrow) QZ_RBACManager; });
}

// Takes no lock, so no other thread may still be using the manager.
QZ_API void rbac_destroy(QZ_RBACManager* mgr) { delete mgr; }

QZ_API int rbac_create_role(QZ_RBACManager* mgr, const char* role_name) {
  if (!mgr || !role_name) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    return create_role(*mgr, role_name);
  });
}

QZ_API int rbac_delete_role(QZ_RBACManager* mgr, const char* role_name) {
  if (!mgr || !role_name) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    int r = mgr->role_index(role_name);
    if (r < 0) return -1;
    mgr->roles.erase(mgr->roles.begin() + r);
    // Parents are positions, so they must follow the erase. After role 2 is deleted, a parent of 2
    // becomes -1, 5 becomes 4 and 1 stays. Children of the deleted role lose their parent rather
    // than moving up to its parent.
    for (Role& role : mgr->roles) {
      if (role.parent == r) {
        role.parent = -1;
      } else if (role.parent > r) {
        --role.parent;
      }
    }
    return 0;
  });
}

QZ_API int rbac_add_rule(QZ_RBACManager* mgr, const char* role_name, const char* resource,
                         QZ_Permission permissions) {
  if (!mgr || !role_name || !resource) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    return add_rule(*mgr, role_name, resource, permissions);
  });
}

QZ_API int rbac_remove_rule(QZ_RBACManager* mgr, const char* role_name, const char* resource) {
  if (!mgr || !role_name || !resource) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    int r = mgr->role_index(role_name);
    if (r < 0) return -1;
    // Only the first match goes. add_rule keeps one rule per resource, but a loaded policy may
    // hold repeats, and then a later one stays in force.
    return qz::erase_first(mgr->roles[static_cast<size_t>(r)].rules,
                           [resource](const Rule& rule) { return rule.resource == resource; })
               ? 0
               : -1;
  });
}

QZ_API int rbac_set_inheritance(QZ_RBACManager* mgr, const char* role_name,
                                const char* parent_role) {
  if (!mgr || !role_name) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    int r = mgr->role_index(role_name);
    if (r < 0) return -1;
    // Stays -1 for a null parent_role, which detaches the role.
    int parent = -1;
    if (parent_role) {
      parent = mgr->role_index(parent_role);
      // Tested before the write: if B already inherits from A, giving A the parent B walks from B
      // up to A and is refused. A refusal leaves the old link in place.
      if (parent < 0 || in_chain(*mgr, parent, r)) return -1;
    }
    mgr->roles[static_cast<size_t>(r)].parent = parent;
    return 0;
  });
}

QZ_API int rbac_assign_role(QZ_RBACManager* mgr, const char* user_id, const char* role_name) {
  if (!mgr || !user_id || !role_name) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    if (mgr->role_index(role_name) < 0) return -1;
    int u = mgr->user_index(user_id);
    // A user entry is made with the first role assigned. The role name was looked up before this,
    // so an unknown one adds no user.
    if (u < 0) {
      if (mgr->users.size() >= qz::rbac::kMaxUsers) return -1;
      User user;
      user.id = user_id;
      mgr->users.push_back(std::move(user));
      u = static_cast<int>(mgr->users.size() - 1);
    }
    return qz::add_role_name(mgr->users[static_cast<size_t>(u)].roles, role_name,
                             qz::rbac::kMaxUserRoles);
  });
}

QZ_API int rbac_revoke_role(QZ_RBACManager* mgr, const char* user_id, const char* role_name) {
  if (!mgr || !user_id || !role_name) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    int u = mgr->user_index(user_id);
    if (u < 0) return -1;
    return qz::erase_role_name(mgr->users[static_cast<size_t>(u)].roles, role_name) ? 0 : -1;
  });
}

QZ_API int rbac_get_user_roles(QZ_RBACManager* mgr, const char* user_id, char*** roles,
                               size_t* count) {
  if (!mgr || !user_id || !roles || !count) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(mgr->rwlock);
    int u = mgr->user_index(user_id);
    // An unknown user takes the same path as one with no roles instead of failing.
    static const std::vector<std::string> kNone;
    return qz::copy_out_strings(u < 0 ? kNone : mgr->users[static_cast<size_t>(u)].roles, roles,
                                count);
  });
}

QZ_API int rbac_list_roles(QZ_RBACManager* mgr, char*** names, size_t* count) {
  if (!mgr || !names || !count) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(mgr->rwlock);
    std::vector<std::string> all;
    all.reserve(mgr->roles.size());
    for (const Role& r : mgr->roles) all.push_back(r.name);
    return qz::copy_out_strings(all, names, count);
  });
}

QZ_API void rbac_free_string_list(char** list, size_t count) { qz::free_string_array(list, count); }

QZ_API int rbac_check(QZ_RBACManager* mgr, const char* user_id, const char* resource,
                      QZ_Permission required) {
  // An empty mask would pass the test in role_grants on any rule that matches the resource, so a
  // request for no permission is refused here.
  if (!mgr || !user_id || !resource || required == QZ_PERM_NONE) return 0;
  // The fallback is 0, the same as a denial, where the other calls use -1: a caller that tests for
  // nonzero would take -1 as granted.
  return qz::guarded(0, [&] {
    std::shared_lock lock(mgr->rwlock);
    return check_permission(*mgr, user_id, resource, required) ? 1 : 0;
  });
}

QZ_API int rbac_init_defaults(QZ_RBACManager* mgr) {
  if (!mgr) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(mgr->rwlock);
    for (const qz::BuiltinRole& d : qz::kBuiltinRoles) {
      // Fails at the first built-in name already present, or when the table is full; the roles
      // added before that stay.
      if (create_role(*mgr, d.name) != 0 || add_rule(*mgr, d.name, "*", d.permissions) != 0)
        return -1;
    }
    return 0;
  });
}

}  // extern "C"
