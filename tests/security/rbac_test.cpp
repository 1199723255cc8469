// Role-based access control: what a check grants (one rule holding every requested bit, exact
// resource names, inheritance chains), cycle refusal, role deletion keeping parent links, the
// default roles, the table limits and the assignment operations.
#include "security/rbac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/rbac_test_util.hpp"

namespace rbac_test {

namespace {

using qz_test::Rbac;
using qz_test::saved_text;

// The smart pointer owns the manager, so rbac_destroy runs when a test ends, also when a failed
// ASSERT returns early. A new manager holds no roles until rbac_init_defaults or rbac_create_role
// adds some.
Rbac make() { return Rbac(rbac_create()); }

// Copies the names into strings before the C list is released, so tests can compare whole vectors,
// order included. An unknown user and a user with no roles left both give an empty vector with
// return code 0.
std::vector<std::string> user_roles(QZ_RBACManager* m, const char* user) {
  char** names = nullptr;
  // Starts away from zero so that a call which returned 0 without storing a count could not pass
  // for an empty list.
  size_t n = 99;
  EXPECT_EQ(rbac_get_user_roles(m, user, &names, &n), 0);
  std::vector<std::string> out(names, names + n);
  if (n == 0) {
    EXPECT_EQ(names, nullptr);
  }
  // Runs for the empty result as well, with a null list and a count of 0.
  rbac_free_string_list(names, n);
  return out;
}

// The names come in table order: creation order, with later roles moving up when one is deleted.
// Tests rely on this to match names with the positions that parents() returns.
std::vector<std::string> role_names(QZ_RBACManager* m) {
  char** names = nullptr;
  size_t n = 99;
  EXPECT_EQ(rbac_list_roles(m, &names, &n), 0);
  std::vector<std::string> out(names, names + n);
  rbac_free_string_list(names, n);
  return out;
}

// The "inherits" line of each role, in table order.
std::vector<std::string> parents(QZ_RBACManager* m) {
  // The links are read from the saved policy text, so element i belongs to the role at table
  // position i, and "none" stands for a role without a parent.
  std::string text = saved_text(m);
  std::vector<std::string> out;
  const std::string key = "\"inherits\": \"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t start = at + key.size();
    // Takes everything up to the next quote. That suits the plain names used here; a name with an
    // escaped quote would be cut short.
    out.push_back(text.substr(start, text.find('"', start) - start));
  }
  return out;
}

// One policy combines own rules, inherited rules and odd resource names, and a table of checks
// runs against it. Bits are compared rule by rule and never gathered across rules or roles.
TEST(RbacCheck, GrantsOnlyWhenOneRuleHoldsEveryRequestedBit) {
  Rbac m = make();
  ASSERT_EQ(rbac_init_defaults(m.get()), 0);
  ASSERT_EQ(rbac_create_role(m.get(), "A"), 0);
  ASSERT_EQ(rbac_create_role(m.get(), "B"), 0);
  ASSERT_EQ(rbac_add_rule(m.get(), "A", "ns1", QZ_PERM_READ), 0);
  ASSERT_EQ(rbac_add_rule(m.get(), "B", "*", QZ_PERM_WRITE), 0);
  // A now has READ (1) on ns1 from its own rule and WRITE (2) on everything from B. A request for
  // 1 | 2 = 3 on ns1 finds one rule holding 1 and another holding 2, so it is denied, though each
  // bit alone is granted.
  ASSERT_EQ(rbac_set_inheritance(m.get(), "A", "B"), 0);
  ASSERT_EQ(rbac_create_role(m.get(), "patterns"), 0);
  ASSERT_EQ(rbac_add_rule(m.get(), "patterns", "ns*", QZ_PERM_ALL), 0);
  // The rule holds the single bit 0x100, so a request that adds READ to it must fail for want of
  // the READ bit.
  ASSERT_EQ(rbac_add_rule(m.get(), "patterns", "high", 0x100), 0);

  ASSERT_EQ(rbac_assign_role(m.get(), "w", "writer"), 0);
  ASSERT_EQ(rbac_assign_role(m.get(), "a", "A"), 0);
  ASSERT_EQ(rbac_assign_role(m.get(), "p", "patterns"), 0);
  // Has to come before the deletion below, because assigning a role that is not in the table is
  // refused.
  ASSERT_EQ(rbac_assign_role(m.get(), "ghost", "reader"), 0);
  ASSERT_EQ(rbac_delete_role(m.get(), "reader"), 0);  // the name stays, granting nothing

  struct Case {
    const char* user;
    const char* resource;
    uint32_t required;
    int granted;
  } cases[] = {
      {"w", "anything", QZ_PERM_READ, 1},
      {"w", "anything", QZ_PERM_WRITE, 1},
      {"w", "anything", QZ_PERM_READ | QZ_PERM_WRITE, 1},
      {"w", "anything", QZ_PERM_DELETE, 0},
      {"w", "anything", QZ_PERM_READ | QZ_PERM_DELETE, 0},  // all bits, not any
      {"w", "anything", QZ_PERM_NONE, 0},                   // an empty request is refused
      {"a", "ns1", QZ_PERM_READ, 1},                        // A's own rule
      {"a", "ns2", QZ_PERM_WRITE, 1},                       // through B's "*"
      {"a", "ns1", QZ_PERM_WRITE, 1},
      {"a", "ns2", QZ_PERM_READ, 0},
      {"a", "ns1", QZ_PERM_READ | QZ_PERM_WRITE, 0},  // no single rule holds both
      {"a", "ns1", QZ_PERM_NONE, 0},
      {"p", "ns1", QZ_PERM_READ, 0},  // "ns*" is no pattern
      {"p", "ns*", QZ_PERM_ALL, 1},   // but is a name
      {"p", "high", 0x100, 1},        // bits beyond ALL are compared like the others
      {"p", "high", 0x100 | QZ_PERM_READ, 0},
      {"ghost", "x", QZ_PERM_READ, 0},
      {"nobody", "x", QZ_PERM_READ, 0},
  };
  for (const Case& c : cases) {
    // Adds the user, resource and mask to a failure message, since the rows of the table share one
    // EXPECT line.
    SCOPED_TRACE(std::string(c.user) + " on " + c.resource + " for " + std::to_string(c.required));
    EXPECT_EQ(rbac_check(m.get(), c.user, c.resource, c.required), c.granted);
  }
  // Null arguments give 0, a plain denial, whereas calls such as rbac_delete_role report them as
  // -1.
  EXPECT_EQ(rbac_check(nullptr, "w", "x", 1), 0);
  EXPECT_EQ(rbac_check(m.get(), nullptr, "x", 1), 0);
  EXPECT_EQ(rbac_check(m.get(), "w", nullptr, 1), 0);
}

// Fixes how deep a check looks: the held role plus sixteen ancestors, 17 roles in all. Starting
// from r0 the last role looked at is r16, so the rule on r16 grants and the one on r17 does not.
TEST(RbacCheck, FollowsTheRoleAndSixteenAncestors) {
  Rbac m = make();
  // r0 inherits r1, which inherits r2, ... up to r18.
  for (int i = 0; i <= 18; ++i)
    ASSERT_EQ(rbac_create_role(m.get(), ("r" + std::to_string(i)).c_str()), 0);
  // Eighteen links join nineteen roles. Building a chain longer than a check will follow is
  // accepted; only the rules past the limit stay out of reach.
  for (int i = 0; i < 18; ++i)
    ASSERT_EQ(rbac_set_inheritance(m.get(), ("r" + std::to_string(i)).c_str(),
                                   ("r" + std::to_string(i + 1)).c_str()),
              0);
  ASSERT_EQ(rbac_add_rule(m.get(), "r16", "near", QZ_PERM_READ), 0);
  ASSERT_EQ(rbac_add_rule(m.get(), "r17", "far", QZ_PERM_READ), 0);
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "r0"), 0);
  EXPECT_EQ(rbac_check(m.get(), "u", "near", QZ_PERM_READ), 1);
  EXPECT_EQ(rbac_check(m.get(), "u", "far", QZ_PERM_READ), 0);
  // A second held role starts a walk of its own.
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "r1"), 0);
  // The walk from r1 covers r1 to r17, one role further than the walk from r0, so the rule on r17
  // now counts.
  EXPECT_EQ(rbac_check(m.get(), "u", "far", QZ_PERM_READ), 1);
}

// The calls share one table and build on each other's links, so their order matters: a refused
// call must leave the links exactly as they were for the next expectations to hold.
TEST(RbacInheritance, RefusesEveryCycleWhateverItsLength) {
  Rbac m = make();
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(rbac_create_role(m.get(), ("r" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r0", "r0"), -1);
  ASSERT_EQ(rbac_set_inheritance(m.get(), "r1", "r2"), 0);
  // r1 already inherits r2, so this link would close a loop of two roles.
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r2", "r1"), -1);
  // A chain of 17 roles, r3 -> r4 -> ... -> r19: closing it would pass a 16-step test.
  for (int i = 3; i < 19; ++i)
    ASSERT_EQ(rbac_set_inheritance(m.get(), ("r" + std::to_string(i)).c_str(),
                                   ("r" + std::to_string(i + 1)).c_str()),
              0);
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r19", "r3"), -1);
  // A loop may also join a chain in its middle: r10 to r19 would form the ring, with r3 to r9
  // leading into it.
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r19", "r10"), -1);
  // Refusals changed nothing; re-pointing within the chain away from a cycle is allowed.
  EXPECT_EQ(parents(m.get())[19], "none");
  // r10 drops r11 for r0, which has no parent. The one chain becomes two: r3 to r10 and then r0,
  // and r11 to r19.
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r10", "r0"), 0);  // cuts the chain after r10
  // r11 still leads to r19, so this remains a cycle after the cut.
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r19", "r11"), -1);
  // The same link was refused above. It is accepted now because the walk from r3 ends at r0 and no
  // longer meets r19.
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r19", "r3"), 0);
  // Clearing, and the failures.
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r1", nullptr), 0);
  EXPECT_EQ(parents(m.get())[1], "none");
  // Only a null parent clears the link. A parent name that is not in the table is an error, and so
  // is an unknown child, even when the call would merely clear.
  EXPECT_EQ(rbac_set_inheritance(m.get(), "r1", "missing"), -1);
  EXPECT_EQ(rbac_set_inheritance(m.get(), "missing", "r1"), -1);
  EXPECT_EQ(rbac_set_inheritance(m.get(), "missing", nullptr), -1);
  EXPECT_EQ(rbac_set_inheritance(nullptr, "r1", "r2"), -1);
}

// Loading accepts a cycle that rbac_set_inheritance would refuse, so both the permission walk and
// the cycle search need a bound of their own to return at all.
TEST(RbacInheritance, ACycleFromAFileKeepsChecksAndChangesFinite) {
  qz_test::Rbac m = qz_test::load_text(
      "{\"roles\": [{\"name\": \"A\", \"inherits\": \"B\", \"rules\": []},"
      " {\"name\": \"B\", \"inherits\": \"A\", \"rules\": []},"
      " {\"name\": \"C\", \"inherits\": \"none\", \"rules\": [{\"resource\": \"x\","
      " \"permissions\": 1}]}],"
      " \"users\": [{\"user_id\": \"u\", \"roles\": [\"A\", \"C\"]}]}");
  // The file loads although A and B inherit each other, and although A names B before B's entry
  // has been read.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(rbac_check(m.get(), "u", "y", QZ_PERM_READ), 0);
  EXPECT_EQ(rbac_check(m.get(), "u", "x", QZ_PERM_READ), 1);  // after the cyclic walk ends
  EXPECT_EQ(rbac_set_inheritance(m.get(), "C", "A"), 0);      // A's cycle does not reach C
  EXPECT_EQ(rbac_set_inheritance(m.get(), "A", "C"), -1);     // C now inherits A
}

// Deleting a role shifts the later ones up, and each remaining link must still lead to the same
// role. The links point both ways in the table, B to the later E and the others to earlier roles,
// so a wrong adjustment in either direction shows.
TEST(RbacRoles, DeletingARoleKeepsTheOtherParentLinks) {
  Rbac m = make();
  for (const char* n : {"A", "B", "C", "D", "E"}) ASSERT_EQ(rbac_create_role(m.get(), n), 0);
  ASSERT_EQ(rbac_set_inheritance(m.get(), "B", "E"), 0);
  ASSERT_EQ(rbac_set_inheritance(m.get(), "C", "A"), 0);
  ASSERT_EQ(rbac_set_inheritance(m.get(), "D", "B"), 0);
  ASSERT_EQ(rbac_set_inheritance(m.get(), "E", "C"), 0);
  // The links form one chain, D -> B -> E -> C -> A. User u holds only D and so reaches this rule
  // two steps up.
  ASSERT_EQ(rbac_add_rule(m.get(), "E", "x", QZ_PERM_READ), 0);
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "D"), 0);

  ASSERT_EQ(rbac_delete_role(m.get(), "A"), 0);  // role 0: everything moves up
  EXPECT_EQ(role_names(m.get()), (std::vector<std::string>{"B", "C", "D", "E"}));
  // C inherited the deleted A and ends with no parent. The other three links name the same roles
  // as before, though each role now sits one place lower.
  EXPECT_EQ(parents(m.get()), (std::vector<std::string>{"E", "none", "B", "C"}));
  EXPECT_EQ(rbac_check(m.get(), "u", "x", QZ_PERM_READ), 1);  // D -> B -> E still

  ASSERT_EQ(rbac_delete_role(m.get(), "B"), 0);  // D's parent: D loses it
  // The remaining roles are C, D and E. D is not handed on to E, the parent B had, so u loses the
  // rule on x while still holding D.
  EXPECT_EQ(parents(m.get()), (std::vector<std::string>{"none", "none", "C"}));
  EXPECT_EQ(rbac_check(m.get(), "u", "x", QZ_PERM_READ), 0);
  EXPECT_EQ(user_roles(m.get(), "u"), (std::vector<std::string>{"D"}));

  EXPECT_EQ(rbac_delete_role(m.get(), "B"), -1);
  EXPECT_EQ(rbac_delete_role(nullptr, "C"), -1);
  EXPECT_EQ(rbac_delete_role(m.get(), nullptr), -1);
}

TEST(RbacRoles, DefaultsAndTheirSecondCall) {
  Rbac m = make();
  EXPECT_EQ(role_names(m.get()), std::vector<std::string>{});
  ASSERT_EQ(rbac_init_defaults(m.get()), 0);
  // The names and the saved text below are read after this refused call, so they also show that it
  // added nothing.
  EXPECT_EQ(rbac_init_defaults(m.get()), -1);
  EXPECT_EQ(role_names(m.get()), (std::vector<std::string>{"admin", "writer", "reader"}));
  // The whole text is compared, which fixes role order, spacing and masks together; a change of
  // layout fails here even if the JSON stays valid. The writer's 3 is READ (1) plus WRITE (2).
  EXPECT_EQ(
      saved_text(m.get()),
      "{\n  \"roles\": [\n"
      "    {\n      \"name\": \"admin\",\n      \"inherits\": \"none\",\n"
      "      \"rules\": [\n        { \"resource\": \"*\", \"permissions\": 15 }\n      ]\n    },\n"
      "    {\n      \"name\": \"writer\",\n      \"inherits\": \"none\",\n"
      "      \"rules\": [\n        { \"resource\": \"*\", \"permissions\": 3 }\n      ]\n    },\n"
      "    {\n      \"name\": \"reader\",\n      \"inherits\": \"none\",\n"
      "      \"rules\": [\n        { \"resource\": \"*\", \"permissions\": 1 }\n      ]\n    }\n"
      "  ],\n  \"users\": [\n  ]\n}\n");
  EXPECT_EQ(rbac_init_defaults(nullptr), -1);
}

TEST(RbacRoles, RulesReplaceAndRemoveByExactResource) {
  Rbac m = make();
  ASSERT_EQ(rbac_create_role(m.get(), "r"), 0);
  EXPECT_EQ(rbac_create_role(m.get(), "r"), -1);
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "r"), 0);
  ASSERT_EQ(rbac_add_rule(m.get(), "r", "ns", QZ_PERM_READ), 0);
  ASSERT_EQ(rbac_add_rule(m.get(), "r", "ns", QZ_PERM_DELETE), 0);  // replaces
  // Had the second call merged its bits into the existing rule, READ would still be granted here.
  EXPECT_EQ(rbac_check(m.get(), "u", "ns", QZ_PERM_READ), 0);
  EXPECT_EQ(rbac_check(m.get(), "u", "ns", QZ_PERM_DELETE), 1);
  // "n" is a prefix of the stored "ns" and must not match it.
  EXPECT_EQ(rbac_remove_rule(m.get(), "r", "n"), -1);
  EXPECT_EQ(rbac_remove_rule(m.get(), "r", "ns"), 0);
  EXPECT_EQ(rbac_remove_rule(m.get(), "r", "ns"), -1);
  EXPECT_EQ(rbac_check(m.get(), "u", "ns", QZ_PERM_DELETE), 0);
  EXPECT_EQ(rbac_add_rule(m.get(), "missing", "ns", 1), -1);
  EXPECT_EQ(rbac_remove_rule(m.get(), "missing", "ns"), -1);
  EXPECT_EQ(rbac_add_rule(m.get(), "r", nullptr, 1), -1);
}

// Fills one manager to its bounds: 64 roles, 32 rules in a role, 16 roles for a user and 256
// users. At each bound the next new entry must fail, while changes to existing entries still
// succeed.
TEST(RbacLimits, TablesStopAtTheirSizes) {
  Rbac m = make();
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(rbac_create_role(m.get(), ("r" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(rbac_create_role(m.get(), "r64"), -1);
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(rbac_add_rule(m.get(), "r0", ("x" + std::to_string(i)).c_str(), 1), 0);
  EXPECT_EQ(rbac_add_rule(m.get(), "r0", "x32", 1), -1);
  EXPECT_EQ(rbac_add_rule(m.get(), "r0", "x31", 3), 0);  // a replacement needs no room
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(rbac_assign_role(m.get(), "u", ("r" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(rbac_assign_role(m.get(), "u", "r16"), -1);
  EXPECT_EQ(rbac_assign_role(m.get(), "u", "r15"), 0);  // already held
  // Still sixteen: assigning the held r15 again reported success without storing it twice.
  EXPECT_EQ(user_roles(m.get(), "u").size(), 16u);
  // User "u" already takes one of the 256 places, so u1 to u255 fill the other 255.
  for (int i = 1; i < 256; ++i)
    ASSERT_EQ(rbac_assign_role(m.get(), ("u" + std::to_string(i)).c_str(), "r0"), 0);
  EXPECT_EQ(rbac_assign_role(m.get(), "one-too-many", "r0"), -1);
  EXPECT_EQ(user_roles(m.get(), "one-too-many"), std::vector<std::string>{});
  EXPECT_EQ(rbac_assign_role(m.get(), "u1", "r1"), 0);  // existing users still grow
}

TEST(RbacUsers, AssignRevokeAndList) {
  Rbac m = make();
  ASSERT_EQ(rbac_init_defaults(m.get()), 0);
  EXPECT_EQ(rbac_assign_role(m.get(), "u", "missing"), -1);
  // The role is looked up before anything is stored, so the failed assignment leaves no trace in
  // the user's list.
  EXPECT_EQ(user_roles(m.get(), "u"), std::vector<std::string>{});  // no user was created
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "reader"), 0);
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "admin"), 0);
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "writer"), 0);
  EXPECT_EQ(user_roles(m.get(), "u"), (std::vector<std::string>{"reader", "admin", "writer"}));
  EXPECT_EQ(rbac_revoke_role(m.get(), "u", "admin"), 0);
  // Removing the middle entry closes the gap and keeps the order in which the others were
  // assigned.
  EXPECT_EQ(user_roles(m.get(), "u"), (std::vector<std::string>{"reader", "writer"}));
  EXPECT_EQ(rbac_revoke_role(m.get(), "u", "admin"), -1);
  EXPECT_EQ(rbac_revoke_role(m.get(), "nobody", "reader"), -1);
  EXPECT_EQ(rbac_revoke_role(m.get(), "u", "reader"), 0);
  EXPECT_EQ(rbac_revoke_role(m.get(), "u", "writer"), 0);
  EXPECT_EQ(user_roles(m.get(), "u"), std::vector<std::string>{});
  // The emptied user stays in the table and in the file.
  EXPECT_NE(saved_text(m.get()).find("\"user_id\": \"u\",\n      \"roles\": []\n"),
            std::string::npos);

  char** names = nullptr;
  size_t n = 0;
  EXPECT_EQ(rbac_get_user_roles(m.get(), nullptr, &names, &n), -1);
  EXPECT_EQ(rbac_get_user_roles(m.get(), "u", nullptr, &n), -1);
  EXPECT_EQ(rbac_list_roles(nullptr, &names, &n), -1);
  EXPECT_EQ(rbac_assign_role(m.get(), nullptr, "reader"), -1);
  // A null list must be ignored even when the count claims three entries.
  rbac_free_string_list(nullptr, 3);
  rbac_destroy(nullptr);
}

}  // namespace

}  // namespace rbac_test
