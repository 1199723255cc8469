/* Namespace authorization: whether an authenticated caller (the subject of a QZ_Identity) may
 * read, write, delete or administer, globally or within a namespace. A role is a set of
 * permission bits with an optional list of namespaces it is limited to; subjects hold role
 * names. Kept in memory only, with no inheritance; a separate store from security/rbac.h.
 *
 * A request is granted only when one single role holds every requested bit; a request of no bits
 * is never granted. A namespace role (a non-empty list without "*") never grants a global
 * request.
 *
 * Limits: 64 roles, 32 namespaces per role (longer lists are cut to their first 32), 256
 * subjects, 8 role names per subject. Removing a role leaves the subjects' names in place.
 *
 * Locking: one read-write lock per manager: defining, removing, assigning and revoking take it for
 * writing; getting, listing and checking for reading. Any number of threads may share a
 * manager. Nothing is printed, and an identity's expiry is not looked at: that is the caller's. */
#ifndef QZ_SECURITY_AUTHZ_H
#define QZ_SECURITY_AUTHZ_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"
#include "../security/auth.h"
#include "../security/rbac.h"

QZ_EXTERN_C_BEGIN

/* What a request is about; a plain int so that other values can be checked (they are denied). */
typedef int QZ_ResourceType;
enum {
  QZ_RESOURCE_GLOBAL = 0,    /* the whole system; no namespace name */
  QZ_RESOURCE_NAMESPACE = 1, /* one namespace, by name */
  QZ_RESOURCE_VECTOR = 2     /* vectors within a namespace, by the namespace's name */
};

typedef struct QZ_AuthzManager QZ_AuthzManager;

/* A copy of a role; every pointer is owned (released by authz_free_role or authz_free_roles). */
typedef struct QZ_Role {
  char* name;
  QZ_Permission permissions;
  char** allowed_namespaces; /* null when the role is not limited */
  size_t namespace_count;
} QZ_Role;

/* The decision of authz_check. */
typedef struct QZ_AuthzResult {
  int allowed;               /* 1 or 0 */
  const char* denied_reason; /* fixed text, or null when allowed: "No subject in identity",
                                "User not found" or "No matching role" */
  const char* matched_role;  /* the granting role's name inside the manager, or null when
                                denied; valid only until that role is removed or the manager
                                destroyed, so a caller removing roles on another thread must
                                not rely on it */
} QZ_AuthzResult;

/* Every int operation below returns 0 on success and -1 on failure: a null argument, a missing
 * role or subject, a full table, or memory. A failure leaves the manager unchanged. */

/* An empty manager, or null when memory runs out. */
QZ_API QZ_AuthzManager* authz_create(void);
/* Releases the manager and everything in it; null is ignored. */
QZ_API void authz_destroy(QZ_AuthzManager* authz);

/* Defines or updates a role. An existing role of that name keeps its place and has its
 * permissions and namespace list replaced; otherwise the role is appended (-1 when 64 exist).
 * `namespaces` (borrowed; copies of the first 32 are kept) may be null only when
 * `namespace_count` is 0; a null entry among the first 32 is refused. An empty list, or one
 * holding "*", means every namespace. */
QZ_API int authz_define_role(QZ_AuthzManager* authz, const char* name, QZ_Permission permissions,
                             const char* const* namespaces, size_t namespace_count);
/* Removes the role; later roles move up one place. */
QZ_API int authz_remove_role(QZ_AuthzManager* authz, const char* name);
/* Fills `role` with copies of the named role (released with authz_free_role). */
QZ_API int authz_get_role(QZ_AuthzManager* authz, const char* name, QZ_Role* role);
/* Releases the copies in `role` and zeroes it; null is ignored. */
QZ_API void authz_free_role(QZ_Role* role);
/* A new array of copies of every role in table order (null and 0 when none), released with
 * authz_free_roles. */
QZ_API int authz_list_roles(QZ_AuthzManager* authz, QZ_Role** roles, size_t* count);
/* Releases each record and the array; null is ignored. */
QZ_API void authz_free_roles(QZ_Role* roles, size_t count);

/* Gives the subject the role (the role must exist, else -1 and no subject is created). An
 * unknown subject is created (-1 when 256 exist); holding the role already is success with no
 * change; -1 when the subject holds 8. */
QZ_API int authz_assign_role(QZ_AuthzManager* authz, const char* subject, const char* role_name);
/* Removes the name from the subject's list; later names move up. -1 when the subject or the
 * name is missing. */
QZ_API int authz_revoke_role(QZ_AuthzManager* authz, const char* subject, const char* role_name);
/* A new array of copies of the subject's role names (released with authz_free_user_roles); an
 * unknown subject, or one with none: null, 0 and result 0. */
QZ_API int authz_get_user_roles(QZ_AuthzManager* authz, const char* subject, char*** roles,
                                size_t* count);
/* Releases the strings and the array; null is ignored. */
QZ_API void authz_free_user_roles(char** roles, size_t count);

/* Decides a request into `result`: -1 when `authz`, `identity` or `result` is null, else 0. The
 * subject's role names are tried in order, each the first role of that name; a role grants when
 * (permissions & permission) == permission with permission != 0, and
 * - for QZ_RESOURCE_GLOBAL: when its namespace list is empty or holds "*";
 * - for QZ_RESOURCE_NAMESPACE and QZ_RESOURCE_VECTOR: when its list is empty, holds "*", or
 *   holds `resource_name` exactly (a null name matches only the first two);
 * - for any other type: never.
 * Denials: "No subject in identity" (null subject), "User not found", "No matching role". */
QZ_API int authz_check(QZ_AuthzManager* authz, const QZ_Identity* identity,
                       QZ_Permission permission, QZ_ResourceType resource_type,
                       const char* resource_name, QZ_AuthzResult* result);

/* authz_check for one bit on a namespace: 1 when allowed, 0 when denied or the check failed. */
QZ_API int authz_can_read(QZ_AuthzManager* authz, const QZ_Identity* identity,
                          const char* namespace_name);
QZ_API int authz_can_write(QZ_AuthzManager* authz, const QZ_Identity* identity,
                           const char* namespace_name);
QZ_API int authz_can_delete(QZ_AuthzManager* authz, const QZ_Identity* identity,
                            const char* namespace_name);
/* authz_check for QZ_PERM_ADMIN on QZ_RESOURCE_GLOBAL: 1 or 0 the same way. */
QZ_API int authz_is_admin(QZ_AuthzManager* authz, const QZ_Identity* identity);

/* Defines "admin" (15), "writer" (3) and "reader" (1) in that order, each unlimited; -1 at the
 * first failure. Again on a manager that has them, it resets them to these permissions. */
QZ_API int authz_init_builtin_roles(QZ_AuthzManager* authz);

/* "none" (0), "read" (1), "write" (2), "delete" (4), "admin" (8), "all" (15), and "unknown" for
 * any other value, combinations such as 3 included. */
QZ_API const char* authz_permission_string(QZ_Permission permission);

QZ_EXTERN_C_END

#endif
