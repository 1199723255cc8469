// Both authorization stores shared between threads: checks run while roles, rules, parents and
// assignments change, and a saver and a lister run alongside. What never changes must keep its
// answer throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_util.hpp"
#include "security/authz.h"
#include "security/rbac.h"

namespace rbac_authz_concurrency_test {

namespace {

// The changing thread runs 400 rounds, a checking thread four times as many (1600), the saving or
// listing thread a quarter (100).
constexpr int kRounds = 400;

TEST(RbacConcurrency, ChecksWhileThePolicyChanges) {
  QZ_RBACManager* m = rbac_create();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(rbac_init_defaults(m), 0);
  // The changing thread below names just users u0 to u4 and roles dyn0 to dyn5, so the answers for
  // "steady" must not move while the rest does.
  ASSERT_EQ(rbac_assign_role(m, "steady", "reader"), 0);
  qz_test::TempDir dir("rbac_conc");
  const std::string path = dir.file("policy.json");

  // Several worker threads may record a failure at once, so the flag is atomic; the test reads it
  // after the joins.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds * 4; ++i) {
        std::string resource = "ns" + std::to_string(i % 7);
        if (rbac_check(m, "steady", resource.c_str(), QZ_PERM_READ) != 1) failed = true;
        if (rbac_check(m, "steady", "x", QZ_PERM_WRITE) != 0) failed = true;
        // These users gain and lose roles meanwhile, so either answer is right and anything but 0
        // or 1 is a failure. Adding t makes the threads ask about different users in the same
        // round.
        int got = rbac_check(m, ("u" + std::to_string((i + t) % 5)).c_str(), "x", QZ_PERM_READ);
        if (got != 0 && got != 1) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string role = "dyn" + std::to_string(i % 6);
      std::string user = "u" + std::to_string(i % 5);
      rbac_create_role(m, role.c_str());
      rbac_add_rule(m, role.c_str(), "x", static_cast<uint32_t>(i % 16));
      // The parents form a ring, dyn5 pointing at dyn0, and a parent may be missing or refused at
      // that moment, so the results of the changing calls are ignored.
      rbac_set_inheritance(m, role.c_str(), ("dyn" + std::to_string((i + 1) % 6)).c_str());
      rbac_assign_role(m, user.c_str(), role.c_str());
      if (i % 3 == 0) rbac_revoke_role(m, user.c_str(), role.c_str());
      if (i % 4 == 0) rbac_remove_rule(m, role.c_str(), "x");
      // Round 5 works on dyn5 and deletes dyn2, so a role can vanish while users or children still
      // refer to it.
      if (i % 5 == 0) rbac_delete_role(m, ("dyn" + std::to_string((i + 3) % 6)).c_str());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      if (rbac_save(m, path.c_str()) != 0) failed = true;
      char** names = nullptr;
      size_t n = 0;
      if (rbac_list_roles(m, &names, &n) != 0) failed = true;
      rbac_free_string_list(names, n);
      if (rbac_get_user_roles(m, "steady", &names, &n) != 0 || n != 1) failed = true;
      rbac_free_string_list(names, n);
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(failed);
  // The file holds whichever state the last save met, but steady's read right belongs to each of
  // those states.
  QZ_RBACManager* back = rbac_load(path.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rbac_check(back, "steady", "x", QZ_PERM_READ), 1);
  rbac_destroy(back);
  rbac_destroy(m);
}

TEST(AuthzConcurrency, ChecksWhileRolesAndAssignmentsChange) {
  QZ_AuthzManager* a = authz_create();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(authz_init_builtin_roles(a), 0);
  ASSERT_EQ(authz_assign_role(a, "steady", "writer"), 0);

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      char steady[] = "steady";
      QZ_Identity id{};
      id.subject = steady;
      for (int i = 0; i < kRounds * 4; ++i) {
        if (authz_can_write(a, &id, "ns1") != 1 || authz_is_admin(a, &id) != 0) failed = true;
        std::string subject = "s" + std::to_string((i + t) % 5);
        QZ_Identity other{};
        other.subject = subject.data();
        // The call must return 0 for a refusal as well as a grant; the decision is in r, where a
        // reason goes with a refusal and is null for a grant.
        QZ_AuthzResult r{};
        if (authz_check(a, &other, QZ_PERM_READ, QZ_RESOURCE_NAMESPACE, "ns1", &r) != 0)
          failed = true;
        if (r.allowed != (r.denied_reason == nullptr)) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    // The count passed with a list is i % 3: the first goes in with no entries, the second with
    // "*" alone, the third with both names.
    const char* lists[][2] = {{"ns1", "ns2"}, {"*", "ns3"}, {"ns3", "ns4"}};
    for (int i = 0; i < kRounds; ++i) {
      std::string role = "dyn" + std::to_string(i % 6);
      std::string subject = "s" + std::to_string(i % 5);
      authz_define_role(a, role.c_str(), static_cast<uint32_t>(i % 16), lists[i % 3],
                        static_cast<size_t>(i % 3));
      authz_assign_role(a, subject.c_str(), role.c_str());
      if (i % 3 == 0) authz_revoke_role(a, subject.c_str(), role.c_str());
      if (i % 5 == 0) authz_remove_role(a, ("dyn" + std::to_string((i + 2) % 6)).c_str());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      QZ_Role* roles = nullptr;
      size_t n = 0;
      // Removals name dyn roles alone, so the three or more roles expected from the start must
      // show up in every listing.
      if (authz_list_roles(a, &roles, &n) != 0 || n < 3) failed = true;
      authz_free_roles(roles, n);
      QZ_Role one{};
      if (authz_get_role(a, "writer", &one) != 0) failed = true;
      authz_free_role(&one);
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(failed);
  authz_destroy(a);
}

}  // namespace

}  // namespace rbac_authz_concurrency_test
