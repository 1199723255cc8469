// Saves asked for over the network, by the binary protocol's SAVE and by POST /save: which names
// are taken, in a folder shared with the files of other databases.
#include "api/network_save.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "admin/namespace.h"
#include "api/grpc.h"
#include "api/rest.h"
#include "core/temp_dir_util.hpp"
#include "grpc_test_util.hpp"
#include "rest_test_util.hpp"
#include "storage/database.h"

namespace network_save_test {

namespace {

using Bytes = std::vector<uint8_t>;
using qz_test::read_file;

const char* const kForbiddenName = "File path must be a bare file name beside the database file";
const char* const kTakenName = "File name is held by another file beside the database file";
const char* const kReservedName =
    "File name ends in a suffix reserved for files the library adopts by name";
const char* const kTooManyCopies = "Too many copies of this database saved over the network";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Both servers over one database: the binary protocol on a free port, and the REST router.
struct ServedDatabase {
  QZ_Database* served = nullptr;
  QZ_GrpcServer* server = nullptr;
  uint16_t port = 0;
  QZ_HandlerContext ctx{};

  void serve(QZ_Database* db) {
    served = db;
    ctx.db = db;
    QZ_GrpcConfig cfg;
    grpc_config_init(&cfg);
    testing::internal::CaptureStderr();
    server = qzt::start_on_free_port(
        cfg, [db](QZ_GrpcConfig& c) { return grpc_create(db, &c); }, &port);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(server, nullptr);
  }
  void stop_serving() {
    if (!server) return;
    testing::internal::CaptureStderr();
    grpc_destroy(server);
    testing::internal::GetCapturedStderr();
    server = nullptr;
  }
  ~ServedDatabase() { stop_serving(); }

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

std::string filepath_body(const std::string& name) { return "{\"filepath\":\"" + name + "\"}"; }

// A folder that several databases share, the way a namespace manager lays one out: tenant A is
// open and served by both servers; B has a saved file; C has only a manifest; D is open but has
// never been saved, so only its log is there.
struct SharedFolder : ServedDatabase {
  qz_test::TempDir dir{"network_save"};
  QZ_Database* a = nullptr;
  QZ_Database* d = nullptr;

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
    serve(a);
  }
  ~SharedFolder() {
    stop_serving();
    db_close(a);
    db_close(d);
  }
  std::string path(const std::string& name) const { return dir.file(name.c_str()); }
};

// Sets QZ_NETWORK_COPY_LIMIT (null: removes it) for one scope, then puts back what was there.
// Only while no server thread is saving: the environment is read at each save of a new name.
class ScopedCopyLimit {
 public:
  explicit ScopedCopyLimit(const char* value) {
    if (const char* old = std::getenv(kVar)) old_ = old;
    if (value)
      ::setenv(kVar, value, 1);
    else
      ::unsetenv(kVar);
  }
  ~ScopedCopyLimit() {
    if (old_)
      ::setenv(kVar, old_->c_str(), 1);
    else
      ::unsetenv(kVar);
  }
  ScopedCopyLimit(const ScopedCopyLimit&) = delete;
  ScopedCopyLimit& operator=(const ScopedCopyLimit&) = delete;

 private:
  static constexpr const char* kVar = "QZ_NETWORK_COPY_LIMIT";
  std::optional<std::string> old_;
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

  // Bare names that another store opens by a name of its own making.
  const struct {
    const char* name;
    bool reserved;
  } suffixes[] = {
      {"tenantD.qzdb", true},
      {"a.b.qzdb", true},  // the namespace "a.b"
      {"x.QZDB", true},
      {"x.QzDb", true},
      {"qzdb", false},
      {"x.qzdb.bak", false},
      {"x.qzdb.", false},
      {"x_qzdb", false},
      {"x.qz", false},
      {"tenantD.manifest.json", true},
      {"x.MANIFEST.Json", true},
      {"manifest.json", false},
      {"x.json", false},
      {"x.manifest.json.1", false},
      {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.blob", true},
      {"x.BLOB", true},
      {"blob", false},
      {"x.blobs", false},
  };
  for (const auto& k : suffixes)
    EXPECT_EQ(qz::api::copy_name_reserved(k.name), k.reserved) << k.name;
}

// Names held by the files of other databases are refused by both servers, and those files keep
// their bytes; the database's own file and copies it wrote itself can be written again, whichever
// server wrote them before.
TEST(NetworkSave, OtherFilesOfTheFolderAreNeverWritten) {
  SharedFolder f;
  ASSERT_NE(f.server, nullptr);
  qz_test::write_file(f.path("notes.txt"), "a host's own file\n");
  qz_test::write_file(f.path("orphan.qz.wal"), "");  // a log whose database file is not there yet
  std::vector<std::string> others;
  for (const char* n : {"tenantB.qzdb", "tenantB.qzdb.wal", "tenantC.manifest.json",
                        "tenantD.qzdb.wal", "notes.txt", "orphan.qz.wal"}) {
    if (exists(f.path(n))) others.push_back(n);
  }
  ASSERT_EQ(others.size(), 6u);  // D's log is made when D is opened
  std::vector<std::string> before;
  for (const auto& n : others) before.push_back(read_file(f.path(n)));

  // Names of other namespaces' files are reserved, whether a file holds them or not; other
  // names are taken by a file, or by a database that has only a log so far.
  const struct {
    const char* name;
    const char* message;
  } refusals[] = {{"tenantB.qzdb", kReservedName},
                  {"tenantC.manifest.json", kReservedName},
                  {"tenantD.qzdb", kReservedName},
                  {"notes.txt", kTakenName},
                  {"orphan.qz", kTakenName}};
  for (const auto& k : refusals) {
    EXPECT_EQ(f.save_binary(k.name), -1) << k.name;
    rest_test::Reply r = f.save_rest(filepath_body(k.name));
    EXPECT_EQ(r.status, 403) << k.name;
    EXPECT_EQ(r.norm, rest_test::err("forbidden", k.message)) << k.name;
  }
  for (size_t i = 0; i < others.size(); ++i)
    EXPECT_EQ(read_file(f.path(others[i])), before[i]) << others[i];
  EXPECT_FALSE(exists(f.path("tenantD.qzdb")));
  EXPECT_FALSE(exists(f.path("orphan.qz")));

  // The own file, by no name or by its own name, and a new copy, again and again, by either
  // server in any order.
  EXPECT_EQ(f.save_binary(""), 0);
  EXPECT_EQ(f.save_binary("tenantA.qzdb"), 0);
  EXPECT_EQ(f.save_rest("{}").status, 200);
  EXPECT_EQ(f.save_rest(filepath_body("tenantA.qzdb")).status, 200);
  EXPECT_EQ(f.save_binary("tenantA-copy.qz"), 0);
  EXPECT_EQ(f.save_binary("tenantA-copy.qz"), 0);
  rest_test::Reply r = f.save_rest(R"({"filepath":"tenantA-copy.qz"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.norm, "{\"success\":true,\"filepath\":\"" + f.path("tenantA-copy.qz") + "\"}");
  EXPECT_EQ(f.save_rest(R"({"filepath":"rest-copy.qz"})").status, 200);
  EXPECT_EQ(f.save_binary("rest-copy.qz"), 0);
  // A restarted server still knows the copies of its database.
  testing::internal::CaptureStderr();
  ASSERT_EQ(grpc_stop(f.server), 0);
  ASSERT_EQ(grpc_start(f.server), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.save_binary("tenantA-copy.qz"), 0);

  // A copy is A's alone: D, another database of the folder, may not write over it.
  QZ_HandlerContext dctx{f.d, nullptr};
  QZ_HttpRequest req = rest_test::request(QZ_HTTP_POST, "/save", R"({"filepath":"rest-copy.qz"})");
  EXPECT_EQ(rest_test::take(rest_handle_save(&dctx, &req)).norm,
            rest_test::err("forbidden", kTakenName));

  // Once something else holds the name of a copy, the copy is not A's any more.
  std::filesystem::rename(f.path("tenantB.qzdb"), f.path("tenantA-copy.qz"));
  const std::string b_bytes = read_file(f.path("tenantA-copy.qz"));
  EXPECT_EQ(f.save_binary("tenantA-copy.qz"), -1);
  EXPECT_EQ(read_file(f.path("tenantA-copy.qz")), b_bytes);

  // What A wrote is A's database: one row.
  QZ_Database* back = db_open_mmap(f.path("rest-copy.qz").c_str(), 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(database_count(back), 1u);
  db_close(back);
}

// Random names, many with control bytes, bytes above 0x7E, separators and dots: a name is
// written only when it is printable ASCII, does not end in a space and passes the bare-name
// rules; every other one is refused and leaves nothing behind.
TEST(NetworkSave, FuzzedNamesWriteOnlyPrintableBareNames) {
  const ScopedCopyLimit limit("1000");  // every name is new; the bound has its own test
  SharedFolder f;
  ASSERT_NE(f.server, nullptr);
  // The databases' files, logs and lock files (hidden, from their opens).
  const std::set<std::string> fixture = {
      "tenantA.qzdb",          "tenantA.qzdb.wal", ".tenantA.qzdb.lock",
      "tenantB.qzdb",          "tenantB.qzdb.wal", ".tenantB.qzdb.lock",
      "tenantC.manifest.json", "tenantD.qzdb.wal", ".tenantD.qzdb.lock"};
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
        std::string(".hidden"), std::string("x.WAL"), std::string("x.tmp"),
        std::string(256, 'n')}) {
    EXPECT_EQ(f.save_binary(n), -1) << testing::PrintToString(n);
    EXPECT_FALSE(exists(f.path(n.substr(0, 200)))) << testing::PrintToString(n);
  }
  for (const char* body : {R"({"filepath":"copy.qz "})", R"({"filepath":"co\u0001py"})",
                           R"({"filepath":"caf\u00e9.qz"})", R"({"filepath":""})"}) {
    EXPECT_EQ(f.save_rest(body).norm, rest_test::err("forbidden", kForbiddenName)) << body;
  }
  // Printable names with spaces and other punctuation inside are names like any other.
  EXPECT_EQ(f.save_binary("copy of A (1).qz"), 0);
  EXPECT_TRUE(exists(f.path("copy of A (1).qz")));

  rest_test::Service mem;
  EXPECT_EQ(mem.call(QZ_HTTP_POST, "/save", R"({"filepath":"copy.qz"})").norm,
            rest_test::err("forbidden", kForbiddenName));
  EXPECT_EQ(mem.call(QZ_HTTP_POST, "/save").norm,
            rest_test::err("save_failed", "Save operation failed"));
}

// The attack across tenants: a client of tenant A's database, through either server, tries to
// plant the files under which later tenants start. Nothing is written, so a tenant created
// afterwards, or found by a later process's load, starts empty; A keeps saving its own
// "<name>.qzdb" and its own copies.
TEST(NetworkSave, NamespaceFilesCannotBePlanted) {
  qz_test::TempDir base{"network_save_tenants"};
  const std::string dir = base.file("");
  const float row[2] = {1.0f, 2.0f};
  QZ_NamespaceManager* mgr = namespace_manager_create(dir.c_str());
  ASSERT_NE(mgr, nullptr);
  QZ_NamespaceConfig cfg;
  namespace_config_init(&cfg);
  cfg.dimension = 2;
  cfg.index_type = QZ_NS_INDEX_KDTREE;
  cfg.name = "tenantA";
  QZ_Namespace* a = namespace_create(mgr, &cfg);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(namespace_add_vector(a, row, 2), 0);
  ASSERT_EQ(namespace_save(a), 0);

  std::set<std::string> listing_before;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    listing_before.insert(e.path().filename().string());
  {
    ServedDatabase s;
    s.serve(namespace_get_db(a));
    ASSERT_NE(s.server, nullptr);
    for (const char* n :
         {"tenantD.qzdb", "tenantE.qzdb", "tenantD.QZDB", "tenantD.manifest.json",
          "x.manifest.json", "tenantE.Manifest.JSON",
          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.blob"}) {
      EXPECT_EQ(s.save_binary(n), -1) << n;
      EXPECT_EQ(s.save_rest(filepath_body(n)).norm, rest_test::err("forbidden", kReservedName))
          << n;
    }
    std::set<std::string> listing;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      listing.insert(e.path().filename().string());
    EXPECT_EQ(listing, listing_before);

    // The namespace's own "<name>.qzdb" and a copy of its own, by either server, again.
    EXPECT_EQ(s.save_binary(""), 0);
    EXPECT_EQ(s.save_binary("tenantA.qzdb"), 0);
    EXPECT_EQ(s.save_rest(filepath_body("tenantA.qzdb")).status, 200);
    EXPECT_EQ(s.save_rest("{}").status, 200);
    EXPECT_EQ(s.save_binary("tenantA-backup.qz"), 0);
    EXPECT_EQ(s.save_rest(filepath_body("tenantA-backup.qz")).status, 200);
    EXPECT_EQ(s.save_binary("tenantA-backup.qz"), 0);
  }

  // A tenant created after the attempt starts empty.
  cfg.name = "tenantD";
  QZ_Namespace* d = namespace_create(mgr, &cfg);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(namespace_count(d), 0u);
  namespace_manager_destroy(mgr);

  // A later process finds A with its rows and D empty, and no tenant E.
  mgr = namespace_manager_create(dir.c_str());
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(namespace_manager_load_all(mgr), 2);
  EXPECT_EQ(namespace_count(namespace_get(mgr, "tenantA")), 3u);
  EXPECT_EQ(namespace_count(namespace_get(mgr, "tenantD")), 0u);
  EXPECT_EQ(namespace_exists(mgr, "tenantE"), 0);
  namespace_manager_destroy(mgr);
}

// One database creates at most the bound's number of copy names over the network, both servers
// together; names refused for other reasons do not count, and re-saving a copy it has is never
// refused. Each database has its own count.
TEST(NetworkSave, NewCopyNamesAreBounded) {
  const ScopedCopyLimit unset(nullptr);
  SharedFolder f;
  ASSERT_NE(f.server, nullptr);
  qz_test::write_file(f.path("host.txt"), "x");
  for (const char* n : {"tenantB.qzdb", "notes.blob", "x.tmp", "tenantD.qzdb", "host.txt"})
    EXPECT_EQ(f.save_binary(n), -1) << n;
  std::vector<std::string> copies;
  for (size_t i = 0; i < qz::api::kDefaultCopyLimit; ++i) {
    copies.push_back("copy" + std::to_string(i) + ".qz");
    if (i % 2)
      EXPECT_EQ(f.save_binary(copies.back()), 0) << copies.back();
    else
      EXPECT_EQ(f.save_rest(filepath_body(copies.back())).status, 200) << copies.back();
  }
  EXPECT_EQ(f.save_binary("one-more.qz"), -1);
  rest_test::Reply r = f.save_rest(filepath_body("one-more.qz"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.norm, rest_test::err("forbidden", kTooManyCopies));
  EXPECT_FALSE(exists(f.path("one-more.qz")));

  // Its copies, the own file, and a copy whose file the host removed, are saved again.
  for (size_t i = 0; i < copies.size(); ++i) {
    if (i % 2)
      EXPECT_EQ(f.save_rest(filepath_body(copies[i])).status, 200) << copies[i];
    else
      EXPECT_EQ(f.save_binary(copies[i]), 0) << copies[i];
  }
  EXPECT_EQ(f.save_binary(""), 0);
  EXPECT_EQ(f.save_binary("tenantA.qzdb"), 0);
  std::filesystem::remove(f.path(copies[0]));
  EXPECT_EQ(f.save_binary(copies[0]), 0);
  EXPECT_EQ(f.save_binary("one-more.qz"), -1);

  // D counts its own.
  QZ_HandlerContext dctx{f.d, nullptr};
  QZ_HttpRequest req = rest_test::request(QZ_HTTP_POST, "/save", R"({"filepath":"d-copy.qz"})");
  EXPECT_EQ(rest_test::take(rest_handle_save(&dctx, &req)).status, 200);
}

// The bound from the environment: a number is taken as it stands (0 allows no copy); anything
// else, or nothing, gives the default.
TEST(NetworkSave, CopyBoundFromEnvironment) {
  const struct {
    const char* value;
    size_t copies;
  } cases[] = {{"2", 2},
               {"0", 0},
               {"007", 7},
               {nullptr, qz::api::kDefaultCopyLimit},
               {"", qz::api::kDefaultCopyLimit},
               {"x7", qz::api::kDefaultCopyLimit},
               {"3 ", qz::api::kDefaultCopyLimit},
               {"-1", qz::api::kDefaultCopyLimit},
               {"99999999999999999999", qz::api::kDefaultCopyLimit}};
  for (const auto& k : cases) {
    const std::string label = k.value ? k.value : "(unset)";
    const ScopedCopyLimit limit(k.value);
    qz_test::TempDir dir{"network_save_bound"};
    QZ_Database* db = db_open(dir.file("own.qz").c_str(), 2, QZ_INDEX_TYPE_FLAT);
    ASSERT_NE(db, nullptr);
    QZ_HandlerContext ctx{db, nullptr};
    auto save = [&](const std::string& name) {
      const std::string body = filepath_body(name);
      QZ_HttpRequest req = rest_test::request(QZ_HTTP_POST, "/save", body.c_str());
      return rest_test::take(rest_handle_save(&ctx, &req)).norm;
    };
    for (size_t i = 0; i < k.copies; ++i)
      EXPECT_EQ(save("c" + std::to_string(i)).find("\"success\":true"), 1u) << label << " " << i;
    EXPECT_EQ(save("past-the-bound"), rest_test::err("forbidden", kTooManyCopies)) << label;
    if (k.copies > 0) {
      EXPECT_EQ(save("c0").find("\"success\":true"), 1u) << label;
    }
    EXPECT_EQ(save("own.qz").find("\"success\":true"), 1u) << label;
    db_close(db);
  }
}

}  // namespace

}  // namespace network_save_test
