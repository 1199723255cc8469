// The role-based access control policy file: the exact text a save writes (escapes included),
// round trips of random policies, a table of texts the loader keeps, drops or refuses, unknown
// values read as a JSON parser reads them, a failed save keeping the old file, and every
// truncation and random damage of a saved policy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "features/json.h"
#include "security/rbac.h"
#include "security/rbac_test_util.hpp"

namespace rbac_file_test {

namespace {

using qz_test::load_text;
using qz_test::Rbac;
using qz_test::saved_text;

// One role with a parent, one without rules, two users: every piece of the layout once.
Rbac small_policy() {
  // Roles and users are saved in the order they are added here, so moving a call changes the text
  // that kSmallPolicy must match. EXPECT is used because ASSERT needs a function returning void.
  Rbac m(rbac_create());
  EXPECT_EQ(rbac_create_role(m.get(), "base"), 0);
  EXPECT_EQ(rbac_create_role(m.get(), "q\"b\\s\tn\nr\r/"), 0);
  EXPECT_EQ(rbac_add_rule(m.get(), "base", "*", QZ_PERM_READ), 0);
  // 4294967295 is 2^32 - 1, the largest 32-bit value. The control byte and the two-byte UTF-8
  // character in the resource are saved as they are.
  EXPECT_EQ(rbac_add_rule(m.get(), "base", "ns\x01\xc3\xa9", 4294967295u), 0);
  EXPECT_EQ(rbac_create_role(m.get(), "empty"), 0);
  EXPECT_EQ(rbac_set_inheritance(m.get(), "q\"b\\s\tn\nr\r/", "base"), 0);
  EXPECT_EQ(rbac_assign_role(m.get(), "alice", "base"), 0);
  EXPECT_EQ(rbac_assign_role(m.get(), "alice", "q\"b\\s\tn\nr\r/"), 0);
  // Assigning a role and revoking it leaves bob known with no roles, which gives the saved text
  // its empty role list.
  EXPECT_EQ(rbac_assign_role(m.get(), "bob", "empty"), 0);
  EXPECT_EQ(rbac_revoke_role(m.get(), "bob", "empty"), 0);
  return m;
}

// Later tests also load, cut and damage this text, so a change here reaches them too. A role
// without a parent has the word "none" in its place.
const char kSmallPolicy[] =
    "{\n"
    "  \"roles\": [\n"
    "    {\n"
    "      \"name\": \"base\",\n"
    "      \"inherits\": \"none\",\n"
    "      \"rules\": [\n"
    "        { \"resource\": \"*\", \"permissions\": 1 },\n"
    "        { \"resource\": \"ns\x01\xc3\xa9\", \"permissions\": 4294967295 }\n"
    "      ]\n"
    "    },\n"
    "    {\n"
    "      \"name\": \"q\\\"b\\\\s\\tn\\nr\\r/\",\n"  // the five escapes; '/' kept
    "      \"inherits\": \"base\",\n"
    "      \"rules\": [\n"
    "      ]\n"
    "    },\n"
    "    {\n"
    "      \"name\": \"empty\",\n"
    "      \"inherits\": \"none\",\n"
    "      \"rules\": [\n"
    "      ]\n"
    "    }\n"
    "  ],\n"
    "  \"users\": [\n"
    "    {\n"
    "      \"user_id\": \"alice\",\n"
    "      \"roles\": [\"base\", \"q\\\"b\\\\s\\tn\\nr\\r/\"]\n"
    "    },\n"
    "    {\n"
    "      \"user_id\": \"bob\",\n"
    "      \"roles\": []\n"
    "    }\n"
    "  ]\n"
    "}\n";

TEST(RbacFile, SavesTheFixedLayoutByteForByte) {
  Rbac m = small_policy();
  EXPECT_EQ(saved_text(m.get()), kSmallPolicy);
  Rbac empty(rbac_create());
  EXPECT_EQ(saved_text(empty.get()), "{\n  \"roles\": [\n  ],\n  \"users\": [\n  ]\n}\n");
  EXPECT_EQ(rbac_save(nullptr, "x"), -1);
  EXPECT_EQ(rbac_save(m.get(), nullptr), -1);
}

TEST(RbacFile, LoadGivesBackWhatWasSaved) {
  Rbac m = load_text(kSmallPolicy);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(saved_text(m.get()), kSmallPolicy);
  // The loaded parent link is live: alice's second role reaches base's rules.
  EXPECT_EQ(rbac_check(m.get(), "alice", "ns\x01\xc3\xa9", QZ_PERM_ADMIN), 1);
  // With base revoked, alice keeps just the second role, which has no rules. "elsewhere" matches
  // base's "*" rule, so a 1 here can come through the parent link alone.
  EXPECT_EQ(rbac_revoke_role(m.get(), "alice", "base"), 0);
  EXPECT_EQ(rbac_check(m.get(), "alice", "elsewhere", QZ_PERM_READ), 1);
}

// Names from bytes that need escapes, high bytes and control bytes (never NUL).
std::string random_name(std::mt19937& rng) {
  static const char kAlphabet[] = "ab\"\\\t\n\r/ \x01\x1f\x7f\x80\xff{}[],:u*";
  std::string s;
  size_t n = 1 + rng() % 6;
  // sizeof counts the literal's terminating NUL, so subtracting one keeps it out of the draw.
  for (size_t i = 0; i < n; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s == "none" ? "none!" : s;
}

TEST(RbacFile, RandomPoliciesSurviveSaveAndLoad) {
  // A fixed seed makes a failing round repeat on the next run, and the trace names the round.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Rbac m(rbac_create());
    std::vector<std::string> roles;
    size_t role_count = rng() % 10;
    for (size_t i = 0; i < role_count; ++i) {
      std::string name = random_name(rng);
      if (rbac_create_role(m.get(), name.c_str()) == 0) roles.push_back(name);
    }
    for (const std::string& r : roles) {
      // The count is drawn once, from 0 to 4, well under the 32 rules a role can hold, so no add
      // may fail.
      for (size_t k = rng() % 5; k > 0; --k)
        ASSERT_EQ(rbac_add_rule(m.get(), r.c_str(), random_name(rng).c_str(), rng()), 0);
      if (rng() % 2)  // may be refused as a cycle; either way the file must match
        rbac_set_inheritance(m.get(), r.c_str(), roles[rng() % roles.size()].c_str());
    }
    // Without roles there is nothing to draw from, and rng() % 0 would be undefined. A user who
    // draws no assignments is never added.
    for (size_t u = rng() % 6; u > 0 && !roles.empty(); --u) {
      std::string user = random_name(rng);
      for (size_t k = rng() % 4; k > 0; --k)
        rbac_assign_role(m.get(), user.c_str(), roles[rng() % roles.size()].c_str());
    }
    std::string text = saved_text(m.get());
    Rbac back = load_text(text);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(saved_text(back.get()), text);
  }
}

TEST(RbacFile, ARoleParentNamedNoneIsLostOnReload) {
  // The file writes "none" for a missing parent, so a parent role with that very name looks the
  // same as no parent. The child has no rules of its own: the check gives 1 through the parent
  // before the save and 0 after the reload.
  Rbac m(rbac_create());
  ASSERT_EQ(rbac_create_role(m.get(), "none"), 0);
  ASSERT_EQ(rbac_create_role(m.get(), "child"), 0);
  ASSERT_EQ(rbac_add_rule(m.get(), "none", "x", QZ_PERM_READ), 0);
  ASSERT_EQ(rbac_set_inheritance(m.get(), "child", "none"), 0);
  ASSERT_EQ(rbac_assign_role(m.get(), "u", "child"), 0);
  EXPECT_EQ(rbac_check(m.get(), "u", "x", QZ_PERM_READ), 1);
  Rbac back = load_text(saved_text(m.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rbac_check(back.get(), "u", "x", QZ_PERM_READ), 0);
}

// Both arguments go in unescaped, so callers pass text already written as JSON and join several
// rules with commas.
std::string role(const std::string& name, const std::string& rules = "") {
  return "{\"name\": \"" + name + "\", \"inherits\": \"none\", \"rules\": [" + rules + "]}";
}

// perms is text rather than a number so that cases can put in true, 1.5 or values beyond 64 bits.
std::string rule(const std::string& resource, const std::string& perms) {
  return "{\"resource\": \"" + resource + "\", \"permissions\": " + perms + "}";
}

// What a manager holding exactly these pieces saves.
std::string expect_roles(const std::string& roles_json, const std::string& users_json = "") {
  // Expected texts come from loading a plain policy and saving it, so a case compares what was
  // kept and not how its input was laid out.
  Rbac m = load_text("{\"roles\": [" + roles_json + "], \"users\": [" + users_json + "]}");
  return m ? saved_text(m.get()) : "<refused>";
}

TEST(RbacFile, LoaderKeepsDropsAndRefuses) {
  // The lists go one past each limit: 65 roles for 64 kept, 33 rules for 32, 17 names for 16. The
  // kept_ strings hold the same items without the last, so the surplus must vanish without a
  // refusal.
  std::string many_roles, many_rules, many_names;
  for (int i = 0; i < 65; ++i) many_roles += (i ? "," : "") + role("r" + std::to_string(i));
  for (int i = 0; i < 33; ++i) many_rules += (i ? "," : "") + rule("x" + std::to_string(i), "1");
  for (int i = 0; i < 17; ++i)
    many_names += (i ? ", \"" : "\"") + std::string("n") + std::to_string(i) + "\"";
  std::string kept_roles, kept_rules, kept_names;
  for (int i = 0; i < 64; ++i) kept_roles += (i ? "," : "") + role("r" + std::to_string(i));
  for (int i = 0; i < 32; ++i) kept_rules += (i ? "," : "") + rule("x" + std::to_string(i), "1");
  for (int i = 0; i < 16; ++i)
    kept_names += (i ? ", \"" : "\"") + std::string("n") + std::to_string(i) + "\"";
  // With a hundred thousand nested arrays, a skip that called itself for each bracket could run
  // out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string full = "{\"roles\": [" + role("a", rule("x", "7")) + ", " + role("b") +
                           "], \"users\": [{\"user_id\": \"u\", \"roles\": [\"a\"]}]}";
  // The cut falls just before role b, leaving both the array and the outer object open; the loader
  // is still expected to keep a.
  const std::string cut_after_first = full.substr(0, full.find(role("b")));

  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // the manager's saved text, or "<refused>"
  } cases[] = {
      {"the limits drop items silently", "{\"roles\": [" + many_roles + "]}",
       expect_roles(kept_roles)},
      {"33rd rule", "{\"roles\": [" + role("a", many_rules) + "]}",
       expect_roles(role("a", kept_rules))},
      {"17th user role",
       "{\"roles\": [], \"users\": [{\"user_id\": \"u\", \"roles\": [" + many_names + "]}]}",
       expect_roles("", "{\"user_id\": \"u\", \"roles\": [" + kept_names + "]}")},
      {"cut after the first role", cut_after_first, expect_roles(role("a", rule("x", "7")))},
      {"cut inside a string", full.substr(0, full.find("\"b\"") + 2), "<refused>"},
      {"cut inside the users keeps the partial user", full.substr(0, full.rfind("\"a\"]") + 3),
       expect_roles(role("a", rule("x", "7")) + "," + role("b"),
                    "{\"user_id\": \"u\", \"roles\": [\"a\"]}")},
      {"a user role that is no string", "{\"users\": [{\"user_id\": \"u\", \"roles\": [1]}]}",
       "<refused>"},
      {"true", "{\"roles\": [" + role("a", rule("x", "true")) + "]}", "<refused>"},
      {"false", "{\"other\": false}", "<refused>"},
      {"null", "{\"roles\": [{\"name\": \"a\", \"extra\": null}]}", "<refused>"},
      {"a fraction", "{\"roles\": [" + role("a", rule("x", "1.5")) + "]}", "<refused>"},
      {"an exponent", "{\"roles\": [" + role("a", rule("x", "1e3")) + "]}", "<refused>"},
      {"missing colon", "{\"roles\" [" + role("a") + "]}", "<refused>"},
      {"non-string member name", "{\"roles\": [{name: \"a\"}]}", "<refused>"},
      {"roles not an array", "{\"roles\": {}}", "<refused>"},
      {"role not an object", "{\"roles\": [\"a\"]}", "<refused>"},
      {"control byte as a token", "{\"roles\": [\x01]}", "<refused>"},
      {"lone backslash at the end", "{\"roles\": [{\"name\": \"a\\", "<refused>"},
      {"not an object", "[]", "<refused>"},
      {"white space only", " \n", "<refused>"},
      {"empty file", "", "<refused>"},
      {"2^32 reads as 0", "{\"roles\": [" + role("a", rule("x", "4294967296")) + "]}",
       expect_roles(role("a", rule("x", "0")))},
      {"2^32 - 1 is kept", "{\"roles\": [" + role("a", rule("x", "4294967295")) + "]}",
       expect_roles(role("a", rule("x", "4294967295")))},
      {"past 2^64 reads as 0",
       "{\"roles\": [" + role("a", rule("x", "36893488147419103233")) + "]}",
       expect_roles(role("a", rule("x", "0")))},
      {"negative reads as 0", "{\"roles\": [" + role("a", rule("x", "-5")) + "]}",
       expect_roles(role("a", rule("x", "0")))},
      {"a rule without resource is dropped",
       "{\"roles\": [" + role("a", "{\"permissions\": 3}, " + rule("y", "1")) + "]}",
       expect_roles(role("a", rule("y", "1")))},
      {"a rule with another non-string member",
       "{\"roles\": [" + role("a", "{\"resource\": \"x\", \"note\": 1}") + "]}", "<refused>"},
      {"a role without name is dropped", "{\"roles\": [{\"rules\": []}, " + role("b") + "]}",
       expect_roles(role("b"))},
      {"a user without id is dropped", "{\"users\": [{\"roles\": [\"a\"]}, {\"user_id\": \"v\"}]}",
       expect_roles("", "{\"user_id\": \"v\", \"roles\": []}")},
      {"unknown members skipped at every level",
       "{\"version\": 3, \"meta\": {\"a\": [1, 2]}, \"list\": " + deep +
           ", \"s\": \"x\", \"roles\": [{\"name\": \"a\", \"tags\": [\"t\"], \"n\": 4, \"c\": "
           "\"d\","
           " \"rules\": [{\"resource\": \"x\", \"permissions\": 2, \"why\": \"w\"}]}],"
           " \"users\": [{\"user_id\": \"u\", \"age\": 9, \"note\": \"n\"}]}",
       expect_roles(role("a", rule("x", "2")), "{\"user_id\": \"u\", \"roles\": []}")},
      {"escapes read by the loader's rules", "{\"roles\": [{\"name\": \"\\u\\/\\q\\\"\\\\\\n\"}]}",
       expect_roles("{\"name\": \"u/q\\\"\\\\\\n\"}")},
      {"an unknown parent gives none", "{\"roles\": [{\"name\": \"a\", \"inherits\": \"zz\"}]}",
       expect_roles(role("a"))},
      {"commas are optional", "{\"roles\": [" + role("a") + " " + role("b") + "]}",
       expect_roles(role("a") + "," + role("b"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // If saving failed on both sides, the two texts would match and prove nothing.
    ASSERT_NE(c.expected, "<save failed>");
    Rbac m = load_text(c.text);
    EXPECT_EQ(m ? saved_text(m.get()) : "<refused>", c.expected);
  }
  EXPECT_EQ(rbac_load(nullptr), nullptr);
  EXPECT_EQ(rbac_load("/nonexistent/dir/policy.json"), nullptr);
}

// Values from the JSON library must go back through json_free, which a plain unique_ptr would not
// call.
struct JsonFree {
  void operator()(QZ_JsonValue* v) const { json_free(v); }
};
using Json = std::unique_ptr<QZ_JsonValue, JsonFree>;

// A new object holding copies of the members of `obj` that are named, in that order.
QZ_JsonValue* pick(const QZ_JsonValue* obj, std::initializer_list<const char*> names) {
  // Members missing from obj are left out. Copies are needed because pick_each frees the element
  // it picked from. The caller owns the result.
  QZ_JsonValue* out = json_object();
  for (const char* n : names) {
    if (const QZ_JsonValue* v = json_object_get(obj, n)) json_object_set(out, n, json_copy(v));
  }
  return out;
}

// Replaces every object element of the array `obj[name]` by pick(element, names).
void pick_each(QZ_JsonValue* obj, const char* name, std::initializer_list<const char*> names) {
  QZ_JsonValue* array = json_object_get(obj, name);
  for (size_t i = 0; i < json_array_length(array); ++i) {
    // item is a reference to the array slot, so the new object takes the old one's place. pick
    // reads the old element, so freeing it must wait until after.
    QZ_JsonValue*& item = array->data.array.items[i];
    QZ_JsonValue* kept = pick(item, names);
    json_free(item);
    item = kept;
  }
}

// The policy as the project's JSON parser sees `text`: only the members the loader knows, written
// out plainly and loaded, so both readings end in the same saved text when they agree.
std::string as_json_reads_it(const std::string& text) {
  // "<not JSON>" is kept apart from "<refused>" so that callers can tell a badly written test text
  // from one the loader turns down.
  Json root(json_parse(text.c_str(), nullptr));
  if (!root) return "<not JSON>";
  Json known(pick(root.get(), {"roles", "users"}));
  pick_each(known.get(), "roles", {"name", "inherits", "rules"});
  QZ_JsonValue* roles = json_object_get(known.get(), "roles");
  for (size_t i = 0; i < json_array_length(roles); ++i)
    pick_each(json_array_get(roles, i), "rules", {"resource", "permissions"});
  pick_each(known.get(), "users", {"user_id", "roles"});
  char* plain = json_stringify(known.get(), false);
  Rbac m = load_text(plain);
  // The buffer is freed once load_text is done with it.
  std::free(plain);
  return m ? saved_text(m.get()) : "<refused>";
}

TEST(RbacFile, UnknownValuesEndWhereAJsonParserEndsThem) {
  // Values that hide brackets, braces and quotes in strings, and escapes before a closing quote.
  const char* values[] = {
      R"(["]}"])",
      R"("]}")",
      R"(["\"]}"])",
      R"(["\\", "]"])",
      R"(["\\\"]", "["])",
      R"(["[", "{"])",
      R"([{"x": "]"}, [[], "[["], "]]]"])",
      R"({"a": "}", "b": ["}]"]})",
      R"({"a": {"b": "}}}"}, "c": "{"})",
      R"("\\")",
      R"([1, -2, "x\\\\", "\/"])",
  };
  // A loader that ended an unknown value too early would misread the roles and users after it.
  // With ["]}"], counting brackets without regard to strings would stop at the first ], inside the
  // quotes.
  const std::string roles =
      R"({"name": "admin", "rules": [{"resource": "*", "permissions": 15}]},)"
      R"( {"name": "reader", "rules": [{"resource": "*", "permissions": 1}]})";
  const std::string users =
      R"({"user_id": "mallory", "roles": ["reader"]}, {"user_id": "alice", "roles": ["admin"]})";
  for (const char* v : values) {
    const std::string value = v;
    // An object value is tried in the two top-level places, an array also inside a role, and a
    // string in a rule and a user as well, which makes 2, 3 and 5 texts.
    const bool plain = value[0] == '"';
    // Where an unknown member may stand: arrays are skipped at the top and in roles, objects only
    // at the top, strings everywhere.
    std::vector<std::string> texts = {
        "{\"note\": " + value + ", \"roles\": [" + roles + "], \"users\": [" + users + "]}",
        "{\"roles\": [" + roles + "], \"note\": " + value + ", \"users\": [" + users + "]}",
    };
    if (value[0] != '{') {
      texts.push_back(R"({"roles": [{"name": "admin", "note": )" + value +
                      R"(, "rules": [{"resource": "*", "permissions": 15}]}], "users": [)" + users +
                      "]}");
    }
    if (plain) {
      texts.push_back(R"({"roles": [{"name": "admin", "rules": [{"note": )" + value +
                      R"(, "resource": "*", "permissions": 15}]}], "users": [)" + users + "]}");
      texts.push_back("{\"roles\": [" + roles + R"(], "users": [{"user_id": "mallory", "note": )" +
                      value + R"(, "roles": ["reader"]}]})");
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      const std::string want = as_json_reads_it(text);
      // Both markers are ruled out first, as a text refused by both readings would compare equal
      // without testing where the value ends.
      ASSERT_NE(want, "<not JSON>");
      ASSERT_NE(want, "<refused>");
      Rbac m = load_text(text);
      EXPECT_EQ(m ? saved_text(m.get()) : "<refused>", want);
    }
  }
}

TEST(RbacFile, ARepeatedMemberReadsAsTheLastOne) {
  const std::string roles =
      R"("roles": [{"name": "admin", "rules": [{"resource": "*", "permissions": 15}]},)"
      R"( {"name": "reader", "rules": [{"resource": "*", "permissions": 1}]}])";
  // Merging repeated members would leave mallory with admin rights that the last users array takes
  // away. The first two texts swap the order, so the later array must win whichever role it
  // grants.
  const std::string admin = R"([{"user_id": "mallory", "roles": ["admin"]}])";
  const std::string reader = R"([{"user_id": "mallory", "roles": ["reader"]}])";
  // The other texts repeat the roles array, a role's rules, its name and parent, and a user's
  // members: the last one must load as eve with reader, though the object begins as mallory with
  // admin.
  const std::string texts[] = {
      "{" + roles + R"(, "users": )" + admin + R"(, "note": ["]}"], "users": )" + reader + "}",
      "{" + roles + R"(, "users": )" + reader + R"(, "users": )" + admin + "}",
      R"({"roles": [{"name": "gone"}], )" + roles + R"(, "users": )" + admin + "}",
      R"({"roles": [{"name": "admin", "rules": [{"resource": "*", "permissions": 15}],)"
      R"( "rules": [{"resource": "x", "permissions": 1}]}], "users": )" +
          admin + "}",
      R"({"roles": [{"name": "admin", "inherits": "a", "inherits": "none", "name": "b"}]})",
      "{" + roles +
          R"(, "users": [{"user_id": "mallory", "roles": ["admin"], "roles": ["reader"],)"
          R"( "user_id": "eve"}]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string want = as_json_reads_it(text);
    ASSERT_NE(want, "<not JSON>");
    Rbac m = load_text(text);
    EXPECT_EQ(m ? saved_text(m.get()) : "<refused>", want);
  }
}

TEST(RbacFile, AFailedSaveLeavesTheOldFile) {
  qz_test::TempDir dir("rbac_failed_save");
  const std::string path = dir.file("policy.json");
  Rbac old_policy = small_policy();
  ASSERT_EQ(rbac_save(old_policy.get(), path.c_str()), 0);
  // This manager differs from the policy on disk, so any part of it reaching the file would show.
  Rbac m(rbac_create());
  ASSERT_EQ(rbac_init_defaults(m.get()), 0);

  struct Case {
    const char* what;
    unsigned kinds;
  } cases[] = {
      {"write", qz_test::FaultIo::kWrite}, {"sync", qz_test::FaultIo::kSync},
      {"close", qz_test::FaultIo::kClose}, {"rename", qz_test::FaultIo::kRename},
      {"open", qz_test::FaultIo::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::FaultIo io;
    io.fail_nth(c.kinds, 1, ENOSPC);
    EXPECT_EQ(rbac_save(m.get(), path.c_str()), -1);
    // fired() shows that the -1 came with the planned fault and not from some other failure before
    // it.
    EXPECT_TRUE(io.fired());
    EXPECT_EQ(qz_test::read_file(path), kSmallPolicy);
    struct stat st;
    // A stat that fails means the temporary file is gone, so a failed save leaves nothing beside
    // the policy.
    EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);
  }
  // A temporary file that cannot be created at all.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0);
  // A directory now holds the temporary file's name, so the failure comes from the file system
  // itself with no injected fault.
  EXPECT_EQ(rbac_save(m.get(), path.c_str()), -1);
  EXPECT_EQ(qz_test::read_file(path), kSmallPolicy);
  // rmdir works on an empty directory that still exists, so the failed save neither removed it nor
  // put anything in.
  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
  EXPECT_EQ(rbac_save(m.get(), path.c_str()), 0);
  EXPECT_EQ(qz_test::read_file(path), saved_text(m.get()));
}

// A loaded manager, whatever it holds, answers every operation.
void exercise(QZ_RBACManager* m) {
  // The checks and parent changes have their results ignored, as a damaged policy may hold
  // anything; the calls need only return.
  char** names = nullptr;
  size_t n = 0;
  ASSERT_EQ(rbac_list_roles(m, &names, &n), 0);
  for (size_t i = 0; i < n; ++i) {
    rbac_check(m, "alice", names[i], QZ_PERM_READ);
    // Pointing each role at the first one, itself included, tries self-parents and cycles; an
    // empty list never reaches names[0].
    rbac_set_inheritance(m, names[i], names[0]);
  }
  rbac_free_string_list(names, n);
  rbac_check(m, "alice", "x", QZ_PERM_ALL);
  rbac_check(m, "bob", "*", QZ_PERM_READ);
  EXPECT_NE(saved_text(m), "<save failed>");
}

TEST(RbacFile, EveryTruncationAndRandomDamageGivesNullOrAManager) {
  const std::string text = kSmallPolicy;
  size_t managers = 0;
  for (size_t len = 0; len <= text.size(); ++len) {
    Rbac m = load_text(text.substr(0, len));
    if (m) {
      ++managers;
      exercise(m.get());
    }
  }
  // The full text loads, so at least one manager must appear; without this the loop could pass
  // with exercise() never run.
  EXPECT_GT(managers, 0u);
  std::mt19937 rng(7);
  // Mostly JSON punctuation, digits and white space, so the damage hits the structure more often
  // than evenly drawn bytes would.
  const char kBytes[] = "{}[]\",:\\-0123456789 \n\x01\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = text;
    // One to four changes are made in place, so the length stays the same and the modulo by
    // damaged.size() never meets zero.
    for (size_t k = 1 + rng() % 4; k > 0; --k) {
      size_t at = rng() % damaged.size();
      if (rng() % 2) {
        damaged[at] = kBytes[rng() % (sizeof kBytes - 1)];
      } else {
        // One bit is flipped: a quote, 0x22, can become a space, 0x20, so that its string runs on
        // to the next quote, and 0x01 can become a NUL byte.
        damaged[at] = static_cast<char>(damaged[at] ^ (1u << (rng() % 8)));
      }
    }
    Rbac m = load_text(damaged);
    // A refusal and a manager are both right here, so there is no expected text to compare with.
    if (m) exercise(m.get());
  }
}

}  // namespace

}  // namespace rbac_file_test
