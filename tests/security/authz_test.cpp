// Namespace authorization: one table of decisions (subject, role, namespace, permission and
// resource type giving allowed, reason and matched role), then role definition and update,
// copies handed out, assignments and their limits, the built-in roles and permission names.
#include "security/authz.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace authz_test {

namespace {

// Drives the authorization manager through its C interface, with a unique_ptr owning each manager
// so that it is destroyed even when an ASSERT leaves a test early. A test defines roles, assigns
// them to subjects, and then reads the outcome back through checks or through arrays that go back
// to the matching free function. Roles have to exist before they are assigned, which fixes the
// order of the setup. Tests that need a manager create their own, so role order, removals and
// filled limits do not carry over from one to another.
struct AuthzCloser {
  void operator()(QZ_AuthzManager* a) const { authz_destroy(a); }
};
using Authz = std::unique_ptr<QZ_AuthzManager, AuthzCloser>;

// The identity borrows the subject pointer, so the string must outlive it; the callers pass
// literals. The other fields are zeroed, and a null subject is passed on as it is for the case
// without one.
QZ_Identity identity(const char* subject) {
  QZ_Identity id{};
  id.subject = const_cast<char*>(subject);  // read only by the manager
  return id;
}

int define(QZ_AuthzManager* a, const char* name, uint32_t perms,
           std::vector<const char*> namespaces) {
  // An empty list is passed as null with count 0, which defines a role without namespace limits.
  // The choice is spelled out because data() of an empty vector may or may not be null.
  return authz_define_role(a, name, perms, namespaces.empty() ? nullptr : namespaces.data(),
                           namespaces.size());
}

std::vector<std::string> user_roles(QZ_AuthzManager* a, const char* subject) {
  char** names = nullptr;
  // A value no caller expects, so the call has to set the count itself, also for a subject it does
  // not know.
  size_t n = 99;
  EXPECT_EQ(authz_get_user_roles(a, subject, &names, &n), 0);
  if (n == 0) {
    EXPECT_EQ(names, nullptr);
  }
  // Copies the names before the array is released, so the result does not depend on the manager's
  // memory. With no roles this is an empty range from a null pointer.
  std::vector<std::string> out(names, names + n);
  authz_free_user_roles(names, n);
  return out;
}

const char kNoRole[] = "No matching role";
const char kNoUser[] = "User not found";

TEST(AuthzCheck, DecisionTable) {
  Authz a(authz_create());
  ASSERT_EQ(authz_init_builtin_roles(a.get()), 0);
  ASSERT_EQ(define(a.get(), "ns_admin", QZ_PERM_ADMIN, {"ns1"}), 0);
  ASSERT_EQ(define(a.get(), "limited", QZ_PERM_READ | QZ_PERM_WRITE, {"ns1", "ns2"}), 0);
  // The wildcard stands second, so a check that looked only at the first entry would deny "sam"
  // everything outside ns9.
  ASSERT_EQ(define(a.get(), "star", QZ_PERM_READ, {"ns9", "*"}), 0);
  ASSERT_EQ(define(a.get(), "deleter", QZ_PERM_DELETE, {}), 0);
  ASSERT_EQ(define(a.get(), "ghost", QZ_PERM_ALL, {}), 0);
  // 0x30 is the two bits 0x10 and 0x20, both outside QZ_PERM_ALL, which is 15.
  ASSERT_EQ(define(a.get(), "high", 0x30, {}), 0);
  // The order of the pairs matters for subjects with two roles: "gus" gets the role that is later
  // removed first, and "two" gets the one that lacks delete first. A check that stopped at the
  // first role would fail both.
  for (auto [subject, role] : std::vector<std::pair<const char*, const char*>>{{"rita", "reader"},
                                                                               {"wes", "writer"},
                                                                               {"ada", "admin"},
                                                                               {"nina", "ns_admin"},
                                                                               {"lim", "limited"},
                                                                               {"sam", "star"},
                                                                               {"dan", "deleter"},
                                                                               {"gus", "ghost"},
                                                                               {"gus", "reader"},
                                                                               {"hal", "high"},
                                                                               {"empty", "reader"},
                                                                               {"two", "reader"},
                                                                               {"two", "deleter"}})
    ASSERT_EQ(authz_assign_role(a.get(), subject, role), 0);
  // The subject stays known with an empty role list, so its denial is "No matching role", unlike
  // that of "stranger", who was never assigned anything.
  ASSERT_EQ(authz_revoke_role(a.get(), "empty", "reader"), 0);
  ASSERT_EQ(authz_remove_role(a.get(), "ghost"), 0);  // gus keeps the name, which grants nothing

  const int G = QZ_RESOURCE_GLOBAL, N = QZ_RESOURCE_NAMESPACE, V = QZ_RESOURCE_VECTOR;
  struct Case {
    const char* subject;
    // One role must hold all the requested bits. "two" has read (1) from one role and delete (4)
    // from another, yet a request for 5 is denied.
    uint32_t permission;
    int type;
    // Matched against a limited role's namespace list for both N and V. For G a name does not
    // help: "nina" is denied there even with "ns1".
    const char* name;
    int allowed;
    const char* reason;   // null when allowed
    const char* matched;  // null when denied
  } cases[] = {
      {"rita", QZ_PERM_READ, N, "ns1", 1, nullptr, "reader"},
      {"rita", QZ_PERM_WRITE, N, "ns1", 0, kNoRole, nullptr},
      {"rita", QZ_PERM_READ | QZ_PERM_WRITE, N, "ns1", 0, kNoRole, nullptr},  // every bit
      {"wes", QZ_PERM_READ | QZ_PERM_WRITE, N, "ns1", 1, nullptr, "writer"},
      {"wes", QZ_PERM_DELETE, N, "ns1", 0, kNoRole, nullptr},
      {"wes", QZ_PERM_READ, G, nullptr, 1, nullptr, "writer"},
      {"wes", QZ_PERM_READ, N, nullptr, 1, nullptr, "writer"},  // unlimited: no name needed
      {"ada", QZ_PERM_ALL, G, nullptr, 1, nullptr, "admin"},
      {"ada", QZ_PERM_ADMIN, V, "any", 1, nullptr, "admin"},
      {"ada", QZ_PERM_NONE, G, nullptr, 0, kNoRole, nullptr},  // an empty request
      {"ada", QZ_PERM_READ, 3, "ns1", 0, kNoRole, nullptr},    // unknown resource types
      {"ada", QZ_PERM_READ, -1, nullptr, 0, kNoRole, nullptr},
      {"nina", QZ_PERM_ADMIN, N, "ns1", 1, nullptr, "ns_admin"},
      {"nina", QZ_PERM_ADMIN, N, "ns2", 0, kNoRole, nullptr},
      {"nina", QZ_PERM_ADMIN, G, nullptr, 0, kNoRole, nullptr},  // limited: not global
      {"nina", QZ_PERM_ADMIN, G, "ns1", 0, kNoRole, nullptr},
      {"lim", QZ_PERM_WRITE, N, "ns2", 1, nullptr, "limited"},
      {"lim", QZ_PERM_READ, V, "ns1", 1, nullptr, "limited"},
      {"lim", QZ_PERM_READ, N, "ns3", 0, kNoRole, nullptr},
      {"lim", QZ_PERM_READ, N, "ns", 0, kNoRole, nullptr},  // exact names only
      {"lim", QZ_PERM_READ, N, nullptr, 0, kNoRole, nullptr},
      {"lim", QZ_PERM_READ, G, nullptr, 0, kNoRole, nullptr},
      {"sam", QZ_PERM_READ, N, "anything", 1, nullptr, "star"},
      {"sam", QZ_PERM_READ, N, nullptr, 1, nullptr, "star"},
      {"sam", QZ_PERM_READ, G, nullptr, 1, nullptr, "star"},
      {"sam", QZ_PERM_READ, V, "v", 1, nullptr, "star"},
      {"dan", QZ_PERM_DELETE, N, "x", 1, nullptr, "deleter"},
      {"dan", QZ_PERM_READ, N, "x", 0, kNoRole, nullptr},
      {"two", QZ_PERM_DELETE, N, "x", 1, nullptr, "deleter"},  // the second role grants
      {"two", QZ_PERM_READ | QZ_PERM_DELETE, N, "x", 0, kNoRole, nullptr},  // no single role
      {"gus", QZ_PERM_READ, N, "x", 1, nullptr, "reader"},                  // removed role skipped
      {"gus", QZ_PERM_WRITE, N, "x", 0, kNoRole, nullptr},
      {"hal", 0x10, N, "x", 1, nullptr, "high"},  // bits beyond ALL count like the others
      {"hal", 0x30, N, "x", 1, nullptr, "high"},
      {"hal", 0x40, N, "x", 0, kNoRole, nullptr},
      {"empty", QZ_PERM_READ, N, "x", 0, kNoRole, nullptr},  // a user holding no roles
      {"stranger", QZ_PERM_READ, N, "x", 0, kNoUser, nullptr},
      {"stranger", QZ_PERM_NONE, G, nullptr, 0, kNoUser, nullptr},
      {nullptr, QZ_PERM_READ, N, "x", 0, "No subject in identity", nullptr},
  };
  for (const Case& c : cases) {
    // Names the table row in each failure inside the loop. Null pointers are replaced because
    // building a std::string from one is undefined.
    SCOPED_TRACE(std::string(c.subject ? c.subject : "(null)") + " perm " +
                 std::to_string(c.permission) + " type " + std::to_string(c.type) + " on " +
                 (c.name ? c.name : "(null)"));
    QZ_Identity id = identity(c.subject);
    // Starts with values no row expects, so a field that authz_check left unwritten would fail the
    // comparisons below.
    QZ_AuthzResult r{7, "stale", "stale"};
    // A denial is still a successful call that returns 0; the answer is in r.allowed. The -1
    // results at the end of this test are for null arguments.
    ASSERT_EQ(authz_check(a.get(), &id, c.permission, c.type, c.name, &r), 0);
    EXPECT_EQ(r.allowed, c.allowed);
    if (c.reason) {
      EXPECT_STREQ(r.denied_reason, c.reason);
    } else {
      EXPECT_EQ(r.denied_reason, nullptr);
    }
    if (c.matched) {
      EXPECT_STREQ(r.matched_role, c.matched);
    } else {
      EXPECT_EQ(r.matched_role, nullptr);
    }
  }

  // The shortcuts.
  QZ_Identity rita = identity("rita"), nina = identity("nina"), ada = identity("ada"),
              dan = identity("dan"), nobody = identity(nullptr);
  EXPECT_EQ(authz_can_read(a.get(), &rita, "ns1"), 1);
  EXPECT_EQ(authz_can_write(a.get(), &rita, "ns1"), 0);
  EXPECT_EQ(authz_can_delete(a.get(), &dan, "ns1"), 1);
  EXPECT_EQ(authz_can_delete(a.get(), &rita, "ns1"), 0);
  EXPECT_EQ(authz_is_admin(a.get(), &ada), 1);
  // "nina" has the admin bit, but only within ns1, and authz_is_admin does not count a limited
  // role.
  EXPECT_EQ(authz_is_admin(a.get(), &nina), 0);
  EXPECT_EQ(authz_is_admin(a.get(), &nobody), 0);
  // The shortcuts have no error result, so a null manager or identity reads as a denial, 0, where
  // authz_check returns -1.
  EXPECT_EQ(authz_can_read(nullptr, &rita, "ns1"), 0);
  EXPECT_EQ(authz_can_read(a.get(), nullptr, "ns1"), 0);

  QZ_AuthzResult r{};
  EXPECT_EQ(authz_check(nullptr, &rita, 1, N, "x", &r), -1);
  EXPECT_EQ(authz_check(a.get(), nullptr, 1, N, "x", &r), -1);
  EXPECT_EQ(authz_check(a.get(), &rita, 1, N, "x", nullptr), -1);
}

TEST(AuthzCheck, MatchedRoleStaysPutWhenEarlierRolesGo) {
  Authz a(authz_create());
  ASSERT_EQ(authz_init_builtin_roles(a.get()), 0);
  ASSERT_EQ(authz_assign_role(a.get(), "u", "reader"), 0);
  QZ_Identity id = identity("u");
  QZ_AuthzResult r{};
  ASSERT_EQ(authz_check(a.get(), &id, QZ_PERM_READ, QZ_RESOURCE_NAMESPACE, "x", &r), 0);
  ASSERT_EQ(r.allowed, 1);
  // The built-ins are stored as admin, writer, reader, so both removals take entries ahead of the
  // matched one. Closing the gap by moving entries would leave r.matched_role pointing at the
  // wrong or released text.
  ASSERT_EQ(authz_remove_role(a.get(), "admin"), 0);
  ASSERT_EQ(authz_remove_role(a.get(), "writer"), 0);
  ASSERT_EQ(define(a.get(), "reader", QZ_PERM_ALL, {"ns1"}), 0);  // an update keeps the entry
  EXPECT_STREQ(r.matched_role, "reader");
}

TEST(AuthzRoles, DefineUpdatesInPlaceAndCutsLongLists) {
  Authz a(authz_create());
  ASSERT_EQ(authz_init_builtin_roles(a.get()), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("ns" + std::to_string(i));
  std::vector<const char*> list;
  // Pointers are taken only once names is complete: a push_back that reallocates moves the
  // strings, and short ones keep their characters inside the object, so earlier c_str() results
  // would dangle.
  for (const std::string& n : names) list.push_back(n.c_str());
  // A list over the limit is cut and the call still returns 0: of 40 names the first 32 are kept,
  // ns0 to ns31.
  ASSERT_EQ(authz_define_role(a.get(), "writer", QZ_PERM_DELETE, list.data(), list.size()), 0);

  QZ_Role* roles = nullptr;
  size_t n = 0;
  ASSERT_EQ(authz_list_roles(a.get(), &roles, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(roles[0].name, "admin");
  EXPECT_STREQ(roles[1].name, "writer");  // kept its place
  EXPECT_EQ(roles[1].permissions, QZ_PERM_DELETE);
  ASSERT_EQ(roles[1].namespace_count, 32u);
  EXPECT_STREQ(roles[1].allowed_namespaces[0], "ns0");
  EXPECT_STREQ(roles[1].allowed_namespaces[31], "ns31");
  // A role without limits is handed out with a null list and count 0, so the count must be read
  // before the list is indexed.
  EXPECT_EQ(roles[2].allowed_namespaces, nullptr);
  EXPECT_EQ(roles[2].namespace_count, 0u);
  authz_free_roles(roles, n);

  QZ_Role one{};
  ASSERT_EQ(authz_get_role(a.get(), "writer", &one), 0);
  EXPECT_STREQ(one.allowed_namespaces[5], "ns5");
  // Releases what the structure points to, not the structure itself, which is the caller's. The
  // pointers are cleared, so the same variable can be filled again below.
  authz_free_role(&one);
  EXPECT_EQ(one.name, nullptr);
  EXPECT_EQ(one.allowed_namespaces, nullptr);
  EXPECT_EQ(authz_get_role(a.get(), "missing", &one), -1);
  authz_free_role(nullptr);

  // Defining the built-ins again resets them, limits included.
  ASSERT_EQ(authz_init_builtin_roles(a.get()), 0);
  ASSERT_EQ(authz_get_role(a.get(), "writer", &one), 0);
  EXPECT_EQ(one.permissions, QZ_PERM_READ | QZ_PERM_WRITE);
  EXPECT_EQ(one.namespace_count, 0u);
  authz_free_role(&one);

  // Refusals leave the role as it was.
  const char* with_null[] = {"ns1", nullptr};
  // The null is the second entry, after a valid one. The whole list has to be examined before the
  // role is changed, or a refusal would leave it half updated.
  EXPECT_EQ(authz_define_role(a.get(), "writer", QZ_PERM_ALL, with_null, 2), -1);
  EXPECT_EQ(authz_define_role(a.get(), "writer", QZ_PERM_ALL, nullptr, 1), -1);
  EXPECT_EQ(authz_define_role(a.get(), nullptr, QZ_PERM_ALL, nullptr, 0), -1);
  // Reads the role back after the three refusals: still read and write, not the QZ_PERM_ALL they
  // asked for.
  ASSERT_EQ(authz_get_role(a.get(), "writer", &one), 0);
  EXPECT_EQ(one.permissions, QZ_PERM_READ | QZ_PERM_WRITE);
  authz_free_role(&one);

  EXPECT_EQ(authz_remove_role(a.get(), "admin"), 0);
  EXPECT_EQ(authz_remove_role(a.get(), "admin"), -1);
  // Removing admin left two roles, and r2 to r63 add 62, which makes the limit of 64. The next new
  // name is refused, so the removed role's place must have been reused.
  for (int i = 2; i < 64; ++i)
    ASSERT_EQ(define(a.get(), ("r" + std::to_string(i)).c_str(), 1, {}), 0);
  EXPECT_EQ(define(a.get(), "r64", 1, {}), -1);
  EXPECT_EQ(define(a.get(), "reader", 2, {}), 0);  // an update needs no room
  ASSERT_EQ(authz_list_roles(a.get(), &roles, &n), 0);
  EXPECT_EQ(n, 64u);
  authz_free_roles(roles, n);

  Authz empty(authz_create());
  // Any non-null value serves here: it shows that listing an empty manager sets the pointer to
  // null. It is not dereferenced.
  roles = reinterpret_cast<QZ_Role*>(&one);
  ASSERT_EQ(authz_list_roles(empty.get(), &roles, &n), 0);
  EXPECT_EQ(roles, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(AuthzUsers, AssignRevokeAndLimits) {
  Authz a(authz_create());
  ASSERT_EQ(authz_init_builtin_roles(a.get()), 0);
  EXPECT_EQ(authz_assign_role(a.get(), "u", "missing"), -1);
  EXPECT_EQ(user_roles(a.get(), "u"), std::vector<std::string>{});  // and no subject created
  QZ_Identity u = identity("u");
  QZ_AuthzResult r{};
  // The reason tells an unknown subject from one without roles, which the empty list above cannot,
  // so this is what proves the failed assignment added nobody.
  ASSERT_EQ(authz_check(a.get(), &u, QZ_PERM_READ, QZ_RESOURCE_GLOBAL, nullptr, &r), 0);
  EXPECT_STREQ(r.denied_reason, kNoUser);

  for (int i = 0; i < 8; ++i) {
    std::string role = "r" + std::to_string(i);
    ASSERT_EQ(define(a.get(), role.c_str(), 1, {}), 0);
    ASSERT_EQ(authz_assign_role(a.get(), "u", role.c_str()), 0);
  }
  EXPECT_EQ(authz_assign_role(a.get(), "u", "reader"), -1);  // the ninth
  // Assigning a held role succeeds even when all eight places are taken, and the size check below
  // shows that it adds no duplicate.
  EXPECT_EQ(authz_assign_role(a.get(), "u", "r3"), 0);       // already held
  EXPECT_EQ(user_roles(a.get(), "u").size(), 8u);
  EXPECT_EQ(authz_revoke_role(a.get(), "u", "r0"), 0);
  EXPECT_EQ(authz_revoke_role(a.get(), "u", "r0"), -1);
  EXPECT_EQ(authz_revoke_role(a.get(), "nobody", "r1"), -1);
  // Revoking the first role keeps the others in the order they were assigned.
  EXPECT_EQ(user_roles(a.get(), "u"),
            (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6", "r7"}));

  // With "u" already present, s1 to s255 bring the subjects to the limit of 256. The failed revoke
  // for "nobody" must not have used up a place, or the last of these would be refused.
  for (int i = 1; i < 256; ++i)
    ASSERT_EQ(authz_assign_role(a.get(), ("s" + std::to_string(i)).c_str(), "reader"), 0);
  EXPECT_EQ(authz_assign_role(a.get(), "one-too-many", "reader"), -1);
  // The limit is on subjects, so one that already exists can still gain a role when the table is
  // full.
  EXPECT_EQ(authz_assign_role(a.get(), "s1", "writer"), 0);

  char** names = nullptr;
  size_t n = 0;
  EXPECT_EQ(authz_get_user_roles(a.get(), nullptr, &names, &n), -1);
  EXPECT_EQ(authz_assign_role(nullptr, "u", "reader"), -1);
  EXPECT_EQ(authz_revoke_role(a.get(), "u", nullptr), -1);
  // Releasing a null array is accepted even with a nonzero count, as is destroying a null manager.
  authz_free_user_roles(nullptr, 2);
  authz_destroy(nullptr);
}

TEST(AuthzNames, PermissionStrings) {
  // Only exact values have a name. 3 is read and write together, but it gives "unknown", not a
  // combined text, and 15 is the one combination with a word of its own.
  struct Case {
    uint32_t permission;
    const char* text;
  } cases[] = {{0, "none"}, {1, "read"},    {2, "write"},    {4, "delete"},           {8, "admin"},
               {15, "all"}, {3, "unknown"}, {16, "unknown"}, {0xffffffffu, "unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(authz_permission_string(c.permission), c.text);
}

}  // namespace

}  // namespace authz_test
