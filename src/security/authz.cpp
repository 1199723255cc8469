// Namespace authorization: roles of permission bits limited to lists of namespaces, subjects
// holding role names, and the decision for an identity.
#include "security/authz.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/rw_lock.hpp"
#include "security/access_internal.hpp"

namespace {

// Decides whether an identity may perform an action on a resource. Roles pair permission bits with
// a namespace list, and users hold role names that are resolved at check time. authz_check starts
// from a denial and calls decide under the read lock, which looks for one role that grants the
// whole request. Functions that change roles or users hold the write lock, while role and user
// listings return deep copies with matching free functions. The authz_can_ helpers and
// authz_is_admin reduce a check to 0 or 1.
constexpr size_t kMaxRoles = 64;
// Applied to each role's namespace list in define_role.
constexpr size_t kMaxUserNamespaces = 32;
constexpr size_t kMaxUsers = 256;
constexpr size_t kMaxUserRoles = 8;

// Results point straight at these static texts, so callers must not free denied_reason.
constexpr char kNoSubject[] = "No subject in identity";
constexpr char kUserNotFound[] = "User not found";
constexpr char kNoMatchingRole[] = "No matching role";

// A permission set and where it applies. Both an empty list and a "*" entry anywhere in it mean no
// namespace limit.
struct AuthzRole {
  std::string name;
  uint32_t permissions = 0;
  std::vector<std::string> namespaces;  // empty: every namespace

  bool unlimited() const {
    if (namespaces.empty()) return true;
    for (const std::string& ns : namespaces)
      if (ns == "*") return true;
    return false;
  }

  // Global resources need an unlimited role, since a namespace list cannot describe them.
  // Otherwise the name must match an entry exactly; there are no prefixes or patterns beyond "*".
  // A null name is covered by unlimited roles alone, and an unknown resource type is refused.
  bool covers(int resource_type, const char* resource_name) const {
    switch (resource_type) {
      case QZ_RESOURCE_GLOBAL:
        return unlimited();
      case QZ_RESOURCE_NAMESPACE:
      case QZ_RESOURCE_VECTOR:
        if (unlimited()) return true;
        if (!resource_name) return false;
        for (const std::string& ns : namespaces)
          if (ns == resource_name) return true;
        return false;
      default:
        return false;
    }
  }
};

// Because names are kept, defining a removed role again under the same name gives it back to the
// subjects that still list it.
struct AuthzUser {
  std::string subject;
  std::vector<std::string> roles;  // names, not indexes: they survive role removal
};

}  // namespace

// State behind the C handle, guarded by rwlock. A user record stays after its last role is
// revoked, so it keeps using one of the kMaxUsers places, and its checks then fail with "No
// matching role" rather than "User not found".
struct QZ_AuthzManager {
  // Each role on the heap: a check hands out a pointer to its name, which must stay put while
  // earlier roles are removed.
  std::vector<std::unique_ptr<AuthzRole>> roles;
  std::vector<AuthzUser> users;
  mutable qz::SharedMutex rwlock;

  // First role or subject of that name, or -1.
  int role_index(const char* name) const QZ_REQUIRES_SHARED(rwlock) {
    return qz::first_named(
        roles, name,
        [](const std::unique_ptr<AuthzRole>& r) -> const std::string& { return r->name; });
  }
  int user_index(const char* subject) const QZ_REQUIRES_SHARED(rwlock) {
    return qz::first_named(users, subject,
                           [](const AuthzUser& u) -> const std::string& { return u.subject; });
  }
};

namespace {

// Copies of a role into a caller's record, which is left zeroed on failure.
void fill_role(const AuthzRole& role, QZ_Role* out) {
  *out = QZ_Role{};
  try {
    out->name = qz::dup_cstr(role.name.c_str());
    out->permissions = role.permissions;
    size_t ignored = 0;
    if (qz::copy_out_strings(role.namespaces, &out->allowed_namespaces, &ignored) != 0)
      throw std::bad_alloc();
    // Set after the copy succeeds, so that a failure leaves the count at 0 and the cleanup does
    // not walk an array that was not filled.
    out->namespace_count = role.namespaces.size();
  } catch (...) {
    authz_free_role(out);
    throw;
  }
}

// Creates a role or replaces the permissions and namespaces of an existing one; nothing is merged.
// The list is complete before the table changes, so a null name or failed allocation while
// building it leaves an existing role as it was.
int define_role(QZ_AuthzManager& m, const char* name, uint32_t permissions,
                const char* const* namespaces, size_t namespace_count) QZ_REQUIRES(m.rwlock) {
  // Names past the 32nd are ignored. This cannot empty a non-empty list, which matters because an
  // empty list means every namespace.
  const size_t kept = namespace_count < kMaxUserNamespaces ? namespace_count : kMaxUserNamespaces;
  std::vector<std::string> list;
  list.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    if (!namespaces[i]) return -1;
    list.emplace_back(namespaces[i]);
  }
  int r = m.role_index(name);
  if (r >= 0) {
    // Updates the object in place, so a matched_role pointer from an earlier check stays valid.
    AuthzRole& role = *m.roles[static_cast<size_t>(r)];
    role.permissions = permissions;
    role.namespaces = std::move(list);
    return 0;
  }
  // The limit applies to new roles; redefining one works even when the table is full.
  if (m.roles.size() >= kMaxRoles) return -1;
  auto role = std::make_unique<AuthzRole>();
  role->name = name;
  role->permissions = permissions;
  role->namespaces = std::move(list);
  m.roles.push_back(std::move(role));
  return 0;
}

// Tries the subject's roles in the order held and stops at the first that grants the request. On a
// miss, result keeps the denial set by authz_check.
void decide(const QZ_AuthzManager& m, const QZ_Identity& identity, uint32_t permission,
            int resource_type, const char* resource_name, QZ_AuthzResult& result)
    QZ_REQUIRES_SHARED(m.rwlock) {
  int u = m.user_index(identity.subject);
  if (u < 0) {
    result.denied_reason = kUserNotFound;
    return;
  }
  // An empty request would pass the mask test below for whatever role is held, since (x & 0) == 0,
  // so it is denied here.
  if (permission == QZ_PERM_NONE) return;
  for (const std::string& name : m.users[static_cast<size_t>(u)].roles) {
    int r = m.role_index(name.c_str());
    // The role was removed but the subject still holds its name.
    if (r < 0) continue;
    const AuthzRole& role = *m.roles[static_cast<size_t>(r)];
    // One role must carry the requested bits by itself. Asking for read and write together fails
    // when one role grants read and another write.
    if ((role.permissions & permission) != permission) continue;
    if (!role.covers(resource_type, resource_name)) continue;
    result.allowed = 1;
    result.denied_reason = nullptr;
    // Points into the role itself, so it is valid after the lock is released but only until that
    // role is removed or the manager destroyed.
    result.matched_role = role.name.c_str();
    return;
  }
}

int allowed(QZ_AuthzManager* authz, const QZ_Identity* identity, uint32_t permission,
            int resource_type, const char* resource_name) {
  QZ_AuthzResult result{};
  // A check that could not run counts as a refusal.
  if (authz_check(authz, identity, permission, resource_type, resource_name, &result) != 0)
    return 0;
  return result.allowed;
}

}  // namespace

extern "C" {

QZ_API QZ_AuthzManager* authz_create(void) {
  return qz::guarded<QZ_AuthzManager*>(nullptr, [] { return new (std::nothrow) QZ_AuthzManager; });
}

// Takes no lock; other calls on the manager must have ended.
QZ_API void authz_destroy(QZ_AuthzManager* authz) { delete authz; }

// A null list with a count of 0 defines a role without namespace limits; a null list with another
// count is refused.
QZ_API int authz_define_role(QZ_AuthzManager* authz, const char* name, QZ_Permission permissions,
                             const char* const* namespaces, size_t namespace_count) {
  if (!authz || !name || (!namespaces && namespace_count != 0)) return -1;
  return qz::guarded(-1, [&] {
    qz::WriteLock lock(authz->rwlock);
    return define_role(*authz, name, permissions, namespaces, namespace_count);
  });
}

// Subjects keep the removed name, which checks skip from then on.
QZ_API int authz_remove_role(QZ_AuthzManager* authz, const char* name) {
  if (!authz || !name) return -1;
  return qz::guarded(-1, [&] {
    qz::WriteLock lock(authz->rwlock);
    int r = authz->role_index(name);
    if (r < 0) return -1;
    authz->roles.erase(authz->roles.begin() + r);
    return 0;
  });
}

QZ_API int authz_get_role(QZ_AuthzManager* authz, const char* name, QZ_Role* role) {
  if (!authz || !name || !role) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock lock(authz->rwlock);
    int r = authz->role_index(name);
    if (r < 0) return -1;
    // Copies under the read lock, so the caller's record does not depend on later changes to the
    // role. It is released with authz_free_role.
    fill_role(*authz->roles[static_cast<size_t>(r)], role);
    return 0;
  });
}

// namespace_count tells how many names to free, so the caller must leave it unchanged. Zeroing the
// record makes a repeated call harmless.
QZ_API void authz_free_role(QZ_Role* role) {
  if (!role) return;
  std::free(role->name);
  qz::free_string_array(role->allowed_namespaces, role->namespace_count);
  *role = QZ_Role{};
}

QZ_API int authz_list_roles(QZ_AuthzManager* authz, QZ_Role** roles, size_t* count) {
  if (!authz || !roles || !count) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock lock(authz->rwlock);
    return qz::copy_out_array(
        authz->roles, roles, count,
        [](const std::unique_ptr<AuthzRole>& r, QZ_Role* out) { fill_role(*r, out); },
        authz_free_roles);
  });
}

// count must be the value authz_list_roles returned, as it bounds the records that are released.
QZ_API void authz_free_roles(QZ_Role* roles, size_t count) {
  if (!roles) return;
  for (size_t i = 0; i < count; ++i) authz_free_role(&roles[i]);
  std::free(roles);
}

QZ_API int authz_assign_role(QZ_AuthzManager* authz, const char* subject, const char* role_name) {
  if (!authz || !subject || !role_name) return -1;
  return qz::guarded(-1, [&] {
    qz::WriteLock lock(authz->rwlock);
    // Tested first, so that an unknown role does not leave behind a new, empty user record.
    if (authz->role_index(role_name) < 0) return -1;
    int u = authz->user_index(subject);
    if (u < 0) {
      // A full table refuses new subjects, while known ones can still be given roles.
      if (authz->users.size() >= kMaxUsers) return -1;
      AuthzUser user;
      user.subject = subject;
      authz->users.push_back(std::move(user));
      u = static_cast<int>(authz->users.size() - 1);
    }
    return qz::add_role_name(authz->users[static_cast<size_t>(u)].roles, role_name, kMaxUserRoles);
  });
}

// Does not require the role to exist, so a name left over from a removed role can be taken away
// too. An unknown subject or a role not held gives -1.
QZ_API int authz_revoke_role(QZ_AuthzManager* authz, const char* subject, const char* role_name) {
  if (!authz || !subject || !role_name) return -1;
  return qz::guarded(-1, [&] {
    qz::WriteLock lock(authz->rwlock);
    int u = authz->user_index(subject);
    if (u < 0) return -1;
    return qz::erase_role_name(authz->users[static_cast<size_t>(u)].roles, role_name) ? 0 : -1;
  });
}

QZ_API int authz_get_user_roles(QZ_AuthzManager* authz, const char* subject, char*** roles,
                                size_t* count) {
  if (!authz || !subject || !roles || !count) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock lock(authz->rwlock);
    int u = authz->user_index(subject);
    static const std::vector<std::string> kNone;
    // An unknown subject yields an empty list rather than an error.
    return qz::copy_out_strings(u < 0 ? kNone : authz->users[static_cast<size_t>(u)].roles, roles,
                                count);
  });
}

QZ_API void authz_free_user_roles(char** roles, size_t count) {
  qz::free_string_array(roles, count);
}

// The return value says whether the check ran, not its verdict: a denial returns 0 with
// result->allowed at 0. Callers must read both. The result is set to a denial before anything can
// fail.
QZ_API int authz_check(QZ_AuthzManager* authz, const QZ_Identity* identity,
                       QZ_Permission permission, QZ_ResourceType resource_type,
                       const char* resource_name, QZ_AuthzResult* result) {
  if (!authz || !identity || !result) return -1;
  *result = QZ_AuthzResult{0, kNoMatchingRole, nullptr};
  // user_index needs a name to search for, so this case is settled before the lookup.
  if (!identity->subject) {
    result->denied_reason = kNoSubject;
    return 0;
  }
  return qz::guarded(-1, [&] {
    qz::ReadLock lock(authz->rwlock);
    decide(*authz, *identity, permission, resource_type, resource_name, *result);
    return 0;
  });
}

// With a null namespace_name, access requires a role without namespace limits.
QZ_API int authz_can_read(QZ_AuthzManager* authz, const QZ_Identity* identity,
                          const char* namespace_name) {
  return allowed(authz, identity, QZ_PERM_READ, QZ_RESOURCE_NAMESPACE, namespace_name);
}

QZ_API int authz_can_write(QZ_AuthzManager* authz, const QZ_Identity* identity,
                           const char* namespace_name) {
  return allowed(authz, identity, QZ_PERM_WRITE, QZ_RESOURCE_NAMESPACE, namespace_name);
}

QZ_API int authz_can_delete(QZ_AuthzManager* authz, const QZ_Identity* identity,
                            const char* namespace_name) {
  return allowed(authz, identity, QZ_PERM_DELETE, QZ_RESOURCE_NAMESPACE, namespace_name);
}

// Asks about the global resource, so a role that holds the admin permission but is confined to
// certain namespaces does not qualify.
QZ_API int authz_is_admin(QZ_AuthzManager* authz, const QZ_Identity* identity) {
  return allowed(authz, identity, QZ_PERM_ADMIN, QZ_RESOURCE_GLOBAL, nullptr);
}

// Defines the built-in roles without namespace limits. A role already using one of those names is
// overwritten. On failure, the roles defined so far stay.
QZ_API int authz_init_builtin_roles(QZ_AuthzManager* authz) {
  if (!authz) return -1;
  return qz::guarded(-1, [&] {
    qz::WriteLock lock(authz->rwlock);
    for (const qz::BuiltinRole& b : qz::kBuiltinRoles)
      if (define_role(*authz, b.name, b.permissions, nullptr, 0) != 0) return -1;
    return 0;
  });
}

// Matches single values, so a combination other than QZ_PERM_ALL, such as read with write, gives
// "unknown". The strings are static.
QZ_API const char* authz_permission_string(QZ_Permission permission) {
  switch (permission) {
    case QZ_PERM_NONE:
      return "none";
    case QZ_PERM_READ:
      return "read";
    case QZ_PERM_WRITE:
      return "write";
    case QZ_PERM_DELETE:
      return "delete";
    case QZ_PERM_ADMIN:
      return "admin";
    case QZ_PERM_ALL:
      return "all";
    default:
      return "unknown";
  }
}

}  // extern "C"
