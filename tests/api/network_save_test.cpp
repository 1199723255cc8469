// Saves asked for over the network, by the binary protocol's SAVE and by POST /save: which names
// are taken, in a folder shared with the files of other databases.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/grpc.h"
#include "api/network_save.hpp"
#include "api/rest.h"
#include "grpc_test_util.hpp"
#include "rest_test_util.hpp"
#include "storage/database.h"
#include "temp_dir_util.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using qz_test::read_file;

const char* const kForbiddenName = "File path must be a bare file name beside the database file";
const char* const kTakenName = "File name is held by another file beside the database file";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder that several databases share, the way a namespace manager lays one out: tenant A is
// open and served by both servers; B has a saved file; C has only a manifest; D is open but has
// never been saved, so only its log is there.
struct SharedFolder {
  qz_test::TempDir dir{"network_save"};
  QZ_Database* a = nullptr;
  QZ_Database* d = nullptr;
  QZ_GrpcServer* server = nullptr;
  uint16_t port = 0;
  QZ_HandlerContext ctx{};

  SharedFolder() {
    const float row[2] = {1.0f, 2.0f};
    QZ_Database* b = db_open(path("tenantB.qzdb").c_str(), 2, QZ_INDEX_TYPE_FLAT);
    EXPECT_NE(b, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(db_add_vector(b, row, 2), 0);
    EXPECT_EQ(db_save(b, nullptr), 0);
    db_close(b);
    qz_test::write_file(path("tenantC.manifest.json"), "{\"dimension\":2}\n");
    d = db_open(path("tenantD.qzdb").c_str(), 2, QZ_INDEX_TYPE_FLAT);
    EXPECT_NE(d, nullptr);
    a = db_open(path("tenantA.qzdb").c_str(), 2, QZ_INDEX_TYPE_FLAT);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(db_add_vector(a, row, 2), 0);
    ctx.db = a;
    QZ_GrpcConfig cfg;
    grpc_config_init(&cfg);
    testing::internal::CaptureStderr();
    server = qzt::start_on_free_port(
        cfg, [this](QZ_GrpcConfig& c) { return grpc_create(a, &c); }, &port);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(server, nullptr);
  }
  ~SharedFolder() {
    testing::internal::CaptureStderr();
    grpc_destroy(server);
    testing::internal::GetCapturedStderr();
    db_close(a);
    db_close(d);
  }
  std::string path(const std::string& name) const { return dir.file(name.c_str()); }

  // SAVE over the wire: the status it answers.
  int32_t save_binary(const std::string& name) const {
    qzt::Client c(port);
    qzt::Reply r;
    if (!c.call(QZ_GRPC_MSG_SAVE, Bytes(name.begin(), name.end()), r) || r.payload.size() != 4)
      return 99;
    return static_cast<int32_t>(qzt::get32(r.payload.data()));
  }
  rest_test::Reply save_rest(const std::string& body) const {
    QZ_HttpRequest req = rest_test::request(QZ_HTTP_POST, "/save", body.c_str());
    return rest_test::take(rest_route(&ctx, &req));
  }
};

TEST(NetworkSave, NameRules) {
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"b.qz", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      // near the refused names, still bare names
      {"a.walrus", true},
      {"tmp", true},
      {"wal", true},
      {"a.tmp.qz", true},
      {"x.qz.", true},
      {" lead", true},
      {"a b~c:d\\e", true},
      // places, not names
      {"/etc/passwd", false},
      {"../a.qz", false},
      {"sub/a.qz", false},
      {"x/", false},
      {"/", false},
      {"..", false},
      {".", false},
      {"a..b", false},
      {"..b", false},
      // the atomic save's temporary file, logs in any case, hidden names
      {"a.qz.tmp", false},
      {"x.Tmp", false},
      {"a.qz.wal", false},
      {"x.WAL", false},
      {".hidden", false},
      {".qz", false},
      // not printable ASCII, or a space nobody sees
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\tb", false},
      {"line\n", false},
      {"caf\xc3\xa9", false},
      {"\xff", false},
      {"trailing ", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(qz::api::copy_name_allowed(k.name), k.allowed) << testing::PrintToString(k.name);
}

// Names held by the files of other databases are refused by both servers, and those files keep
// their bytes; the database's own file and copies it wrote itself can be written again, whichever
// server wrote them before.
TEST(NetworkSave, OtherFilesOfTheFolderAreNeverWritten) {
  SharedFolder f;
  ASSERT_NE(f.server, nullptr);
  std::vector<std::string> others;
  for (const char* n : {"tenantB.qzdb", "tenantB.qzdb.wal", "tenantC.manifest.json",
                        "tenantD.qzdb.wal"}) {
    if (exists(f.path(n))) others.push_back(n);
  }
  ASSERT_EQ(others.size(), 4u);  // D's log is made when D is opened
  std::vector<std::string> before;
  for (const auto& n : others) before.push_back(read_file(f.path(n)));

  // Taken: files of other databases, and a name whose database has only a log so far.
  for (const char* n : {"tenantB.qzdb", "tenantC.manifest.json", "tenantD.qzdb"}) {
    EXPECT_EQ(f.save_binary(n), -1) << n;
    rest_test::Reply r = f.save_rest(std::string("{\"filepath\":\"") + n + "\"}");
    EXPECT_EQ(r.status, 403) << n;
    EXPECT_EQ(r.norm, rest_test::err("forbidden", kTakenName)) << n;
  }
  for (size_t i = 0; i < others.size(); ++i)
    EXPECT_EQ(read_file(f.path(others[i])), before[i]) << others[i];
  EXPECT_FALSE(exists(f.path("tenantD.qzdb")));

  // The own file, by no name or by its own name, and a new copy, again and again, by either
  // server in any order.
  EXPECT_EQ(f.save_binary(""), 0);
  EXPECT_EQ(f.save_binary("tenantA.qzdb"), 0);
  EXPECT_EQ(f.save_rest("{}").status, 200);
  EXPECT_EQ(f.save_binary("tenantA-copy.qzdb"), 0);
  EXPECT_EQ(f.save_binary("tenantA-copy.qzdb"), 0);
  rest_test::Reply r = f.save_rest(R"({"filepath":"tenantA-copy.qzdb"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.norm,
            "{\"success\":true,\"filepath\":\"" + f.path("tenantA-copy.qzdb") + "\"}");
  EXPECT_EQ(f.save_rest(R"({"filepath":"rest-copy.qzdb"})").status, 200);
  EXPECT_EQ(f.save_binary("rest-copy.qzdb"), 0);
  // A restarted server still knows the copies of its database.
  testing::internal::CaptureStderr();
  ASSERT_EQ(grpc_stop(f.server), 0);
  ASSERT_EQ(grpc_start(f.server), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.save_binary("tenantA-copy.qzdb"), 0);

  // A copy is A's alone: D, another database of the folder, may not write over it.
  QZ_HandlerContext dctx{f.d, nullptr};
  QZ_HttpRequest req =
      rest_test::request(QZ_HTTP_POST, "/save", R"({"filepath":"rest-copy.qzdb"})");
  EXPECT_EQ(rest_test::take(rest_handle_save(&dctx, &req)).norm,
            rest_test::err("forbidden", kTakenName));

  // Once something else holds the name of a copy, the copy is not A's any more.
  std::filesystem::rename(f.path("tenantB.qzdb"), f.path("tenantA-copy.qzdb"));
  const std::string b_bytes = read_file(f.path("tenantA-copy.qzdb"));
  EXPECT_EQ(f.save_binary("tenantA-copy.qzdb"), -1);
  EXPECT_EQ(read_file(f.path("tenantA-copy.qzdb")), b_bytes);

  // What A wrote is A's database: one row.
  QZ_Database* back = db_open_mmap(f.path("rest-copy.qzdb").c_str(), 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(database_count(back), 1u);
  db_close(back);
}

// Random names, many with control bytes, bytes above 0x7E, separators and dots: a name is
// written only when it is printable ASCII, does not end in a space and passes the bare-name
// rules; every other one is refused and leaves nothing behind.
TEST(NetworkSave, FuzzedNamesWriteOnlyPrintableBareNames) {
  SharedFolder f;
  ASSERT_NE(f.server, nullptr);
  // The databases' files, logs and lock files (hidden, from their opens).
  const std::set<std::string> fixture = {"tenantA.qzdb",          "tenantA.qzdb.wal",
                                          ".tenantA.qzdb.lock",    "tenantB.qzdb",
                                          "tenantB.qzdb.wal",      ".tenantB.qzdb.lock",
                                          "tenantC.manifest.json", "tenantD.qzdb.wal",
                                          ".tenantD.qzdb.lock"};
  auto allowed = [](const std::string& n) {
    if (n.empty() || n.size() > 255 || n[0] == '.' || n.back() == ' ') return false;
    for (unsigned char c : n)
      if (c < 0x20 || c > 0x7E || c == '/') return false;
    if (n.find("..") != std::string::npos) return false;
    std::string tail = n.size() >= 4 ? n.substr(n.size() - 4) : "";
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail != ".wal" && tail != ".tmp";
  };
  const std::string alphabet =
      std::string("ab.Z- /\\:~") + '\0' + "\x01\x1f\x7f\x80\xc3\xa9\xff\t\n";
  std::mt19937 rng(2024);
  qzt::Client c(f.port);
  std::set<std::string> written;
  size_t refused = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    std::string name = "n" + std::to_string(i);  // distinct, so each name is new to the folder
    const size_t extra = rng() % 6;
    for (size_t j = 0; j < extra; ++j) {
      const char ch = alphabet[rng() % alphabet.size()];
      if (rng() % 3 == 0)
        name.insert(name.begin(), ch);
      else
        name.push_back(ch);
    }
    qzt::Reply r;
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_SAVE, Bytes(name.begin(), name.end()), r, i));
    const bool ok = r.payload == qzt::status_payload(0);
    EXPECT_EQ(ok, allowed(name)) << testing::PrintToString(name);
    if (ok)
      written.insert(name);
    else
      ++refused;
  }
  EXPECT_GT(written.size(), 50u);
  EXPECT_GT(refused, 50u);
  std::set<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(f.path("")))
    found.insert(e.path().filename().string());
  for (const auto& n : fixture) found.erase(n);
  EXPECT_EQ(found, written);
}

// Refusals of both servers for names that break the bare-name rules, and for a database without
// a file of its own.
TEST(NetworkSave, BadNamesAndDatabasesWithoutFile) {
  SharedFolder f;
  ASSERT_NE(f.server, nullptr);
  for (const std::string& n :
       {std::string("copy.qz "), std::string("co\x01py"), std::string("caf\xc3\xa9.qz"),
        std::string("tab\t"), std::string("../qz_network_save_escape"), std::string("a/b"),
        std::string(".hidden"), std::string("x.WAL"), std::string("x.tmp"), std::string(256, 'n')}) {
    EXPECT_EQ(f.save_binary(n), -1) << testing::PrintToString(n);
    EXPECT_FALSE(exists(f.path(n.substr(0, 200)))) << testing::PrintToString(n);
  }
  for (const char* body : {R"({"filepath":"copy.qz "})", R"({"filepath":"co\u0001py"})",
                           R"({"filepath":"caf\u00e9.qz"})", R"({"filepath":""})"}) {
    EXPECT_EQ(f.save_rest(body).norm, rest_test::err("forbidden", kForbiddenName)) << body;
  }
  // Printable names with spaces and other punctuation inside are names like any other.
  EXPECT_EQ(f.save_binary("copy of A (1).qzdb"), 0);
  EXPECT_TRUE(exists(f.path("copy of A (1).qzdb")));

  rest_test::Service mem;
  EXPECT_EQ(mem.call(QZ_HTTP_POST, "/save", R"({"filepath":"copy.qz"})").norm,
            rest_test::err("forbidden", kForbiddenName));
  EXPECT_EQ(mem.call(QZ_HTTP_POST, "/save").norm,
            rest_test::err("save_failed", "Save operation failed"));
}

}  // namespace
