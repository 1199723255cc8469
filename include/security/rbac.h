/* Role-based access control: roles carry rules (a resource name, or "*" for every resource, with
 * a set of permission bits) and may inherit from one parent role; users hold role names. The
 * whole policy is saved to and loaded from a JSON text file.
 *
 * A request is granted only when one single rule, on the user's role or on one of its ancestors,
 * matches the resource and holds every requested bit. A request of no bits is never granted.
 *
 * Limits: 64 roles, 32 rules per role, 256 users, 16 role names per user, one parent per role.
 * Users hold role names, not roles: a name that no role carries grants nothing, and deleting a
 * role leaves the users' names in place.
 *
 * Locking: one read-write lock per manager. Role, rule, inheritance and assignment changes take
 * it for writing; checks, listings and saves for reading. Any number of threads may share a
 * manager. Nothing is printed, and an identity's expiry is not looked at: that is the caller's. */
#ifndef QZ_SECURITY_RBAC_H
#define QZ_SECURITY_RBAC_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Permission bits, shared with namespace authorization (security/authz.h). Bits beyond these
 * are stored and compared like them. */
typedef uint32_t QZ_Permission;
enum {
  QZ_PERM_NONE = 0,
  QZ_PERM_READ = 1,
  QZ_PERM_WRITE = 2,
  QZ_PERM_DELETE = 4,
  QZ_PERM_ADMIN = 8,
  QZ_PERM_ALL = 15
};

typedef struct QZ_RBACManager QZ_RBACManager;

/* Every int operation below returns 0 on success and -1 on failure: a null argument, a missing
 * role or user, a full table, or memory. A failure leaves the policy unchanged. */

/* An empty manager, or null when memory runs out. */
QZ_API QZ_RBACManager* rbac_create(void);
/* Releases the manager and everything in it; null is ignored. */
QZ_API void rbac_destroy(QZ_RBACManager* mgr);

/* Adds a role with no rules and no parent at the end of the table. -1 when the name exists or
 * 64 roles exist. */
QZ_API int rbac_create_role(QZ_RBACManager* mgr, const char* role_name);
/* Removes the role and its rules; later roles move up one place. Roles that inherited from it
 * lose their parent; every other parent link keeps pointing at the same role. */
QZ_API int rbac_delete_role(QZ_RBACManager* mgr, const char* role_name);

/* Gives the role a rule for exactly `resource` ("*": every resource): an existing rule for that
 * resource has its permissions replaced, else one is appended (-1 when the role has 32). */
QZ_API int rbac_add_rule(QZ_RBACManager* mgr, const char* role_name, const char* resource,
                         QZ_Permission permissions);
/* Removes the rule for exactly `resource`; later rules move up. -1 when role or rule is missing. */
QZ_API int rbac_remove_rule(QZ_RBACManager* mgr, const char* role_name, const char* resource);

/* Makes `parent_role` the role's parent, replacing any earlier one; a null parent clears it.
 * -1 when either role is missing, the parent is the role itself, or the role is already among
 * the parent's ancestors (the change would close a cycle). */
QZ_API int rbac_set_inheritance(QZ_RBACManager* mgr, const char* role_name,
                                const char* parent_role);

/* Gives the user the role (the role must exist). An unknown user is created (-1 when 256 users
 * exist); holding the role already is success with no change; -1 when the user holds 16. */
QZ_API int rbac_assign_role(QZ_RBACManager* mgr, const char* user_id, const char* role_name);
/* Removes the name from the user's list; later names move up. The user stays, also with none.
 * -1 when the user or the name is missing. */
QZ_API int rbac_revoke_role(QZ_RBACManager* mgr, const char* user_id, const char* role_name);

/* A new array of copies of the user's role names in order, released with
 * rbac_free_string_list. An unknown user, or one with no roles: null, 0 and result 0. -1 only for
 * a null argument or when memory runs out (nothing is then stored). */
QZ_API int rbac_get_user_roles(QZ_RBACManager* mgr, const char* user_id, char*** roles,
                               size_t* count);
/* A new array of copies of every role name in table order (null and 0 when there are none),
 * released with rbac_free_string_list. */
QZ_API int rbac_list_roles(QZ_RBACManager* mgr, char*** names, size_t* count);
/* Releases a listing of either kind; null is ignored. */
QZ_API void rbac_free_string_list(char** list, size_t count);

/* 1 when one rule of one of the user's roles grants, else 0 (also for null arguments and a
 * `required` of 0). The user's role names are tried in order; for each, the first role of that
 * name and then its ancestors, at most 17 roles (the role and 16 ancestors). A rule matches when
 * its resource is "*" or equals `resource` byte for byte ("ns*" is no pattern), and grants when
 * (permissions & required) == required. */
QZ_API int rbac_check(QZ_RBACManager* mgr, const char* user_id, const char* resource,
                      QZ_Permission required);

/* Creates "admin" ("*": 15), "writer" ("*": 3) and "reader" ("*": 1), in that order, none with a
 * parent. Stops with -1 at the first failure: on a manager that already has an "admin" role it
 * changes nothing. */
QZ_API int rbac_init_defaults(QZ_RBACManager* mgr);

/* Writes the policy as JSON text: "{\n  \"roles\": [\n", per role an object with "name",
 * "inherits" (the parent's name or "none") and "rules" (objects of "resource" and unsigned
 * decimal "permissions"), then "  ],\n  \"users\": [\n", per user an object with "user_id" and
 * "roles" (names joined by ", "), then "  ]\n}\n". Strings escape tab, line feed, carriage
 * return, double quote and backslash, and keep every other byte as it is. The file is written to
 * "<filepath>.tmp" and renamed over `filepath` only when complete: a failed save leaves the old
 * file as it was. */
QZ_API int rbac_save(QZ_RBACManager* mgr, const char* filepath);
/* A new manager filled from a policy file, or null (a null path, a file that cannot be read, an
 * empty file, a syntax error: a missing ':', a non-string member name, an element of the wrong
 * kind, an unterminated string, a literal such as true, a number with a fraction). The reader
 * takes "\n", "\r", "\t" and backslash-any-other-character as that character. Text that ends
 * before its closing braces keeps what was read. Items past the limits are dropped silently; a
 * role or user without a name or id is dropped; a permission that is negative or beyond 32 bits
 * reads as 0. Parents are found by name after the whole text ("none", or a name no role has,
 * gives none); duplicate roles or users are not detected and lookups find the first. Unknown
 * members are skipped, strings in them passed whole; a member named twice in one object counts
 * as the last of the two (a second "users" replaces the first), as JSON parsers read it. */
QZ_API QZ_RBACManager* rbac_load(const char* filepath);

QZ_EXTERN_C_END

#endif
