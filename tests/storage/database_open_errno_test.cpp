// Why an open failed: every db_open* function answers null with errno saying why, whatever errno
// held before the call, and prints only the log's own mismatch lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "index/hnsw.h"
#include "storage/database_file_util.hpp"
#include "storage/database_ivfturboquant.h"

namespace database_open_errno_test {

using namespace qz_test;

namespace {

// What errno holds before each call: no open failure gives it, so a call that leaves errno
// alone is caught.
constexpr int kStale = ENOTTY;
// The cases lean on this value: dimension 8 stands for a mismatch, and a PQ m of 3 is refused
// because it does not divide 4. Changing it means rechecking those cases and the expected log
// lines, which print dim=4.
constexpr size_t kDim = 4;

// A saved KD-tree database of kDim with a few rows, its log emptied by the save.
void make_saved(const std::string& path) {
  // A failed ASSERT here returns only from this helper. The test goes on to its open with whatever
  // files exist by then.
  Db db(db_open(path.c_str(), kDim, QZ_INDEX_TYPE_KDTREE));
  ASSERT_TRUE(db);
  std::vector<float> rows = random_rows(20, kDim, 3);
  ASSERT_EQ(db_add_vectors(db.get(), rows.data(), 20, kDim), 0);
  ASSERT_EQ(db_save(db.get(), nullptr), 0);
}

// The path builder hands back a C string that the caller must release with free, so it is copied
// first. A null result becomes an empty string.
std::string wal_of(const std::string& path) {
  char* w = db_build_wal_path(path.c_str());
  std::string out = w ? w : "";
  std::free(w);
  return out;
}

using Prepare = std::function<void(const TempDir& dir, const std::string& path, Db* keep)>;
using Open = std::function<QZ_Database*(const TempDir& dir, const std::string& path)>;

// One row of the table. The test runs `prepare`, then `open`, and compares errno with `expected`
// and the captured error stream with `printed`. Rows that leave out `printed` therefore demand
// silence.
struct Case {
  const char* name;
  // Makes the files the open meets in a fresh directory; `path` names a database there with
  // nothing made yet, and `keep` holds a handle open during the call.
  Prepare prepare;
  // Returns a raw handle that the test wraps in a Db at once, so an open that unexpectedly
  // succeeds is still closed.
  Open open;
  int expected;
  const char* printed = "";  // what the open prints on the standard error stream
};

void nothing(const TempDir&, const std::string&, Db*) {}
void saved(const TempDir&, const std::string& p, Db*) { make_saved(p); }
// The saved file with `edit` applied to its bytes.
Prepare saved_then(std::function<void(std::string&)> edit) {
  // `edit` is captured by value because the returned function runs long after saved_then has
  // ended. The edited bytes go back as they are, with no checksum recomputed, so the open meets
  // the damage itself.
  return [edit](const TempDir&, const std::string& p, Db*) {
    make_saved(p);
    std::string b = read_file(p);
    edit(b);
    write_file(p, b);
  };
}
// Builds the common open, db_open on the case's path, with the dimension and type fixed when the
// table is made.
Open plain(size_t dim, QZ_IndexType type) {
  return
      [dim, type](const TempDir&, const std::string& p) { return db_open(p.c_str(), dim, type); };
}

TEST(DatabaseOpenErrno, EveryFailureSetsErrnoToItsCause) {
  const Case cases[] = {
      // Arguments.
      {"no path and dimension 0", nothing,
       [](const TempDir&, const std::string&) { return db_open(nullptr, 0, QZ_INDEX_TYPE_FLAT); },
       EINVAL},
      {"a path with a type outside QZ_IndexType", nothing,
       plain(kDim, static_cast<QZ_IndexType>(12)), EINVAL},
      {"a missing file and dimension 0", nothing, plain(0, QZ_INDEX_TYPE_FLAT), EINVAL},
      {"defaults that do not fit the dimension (PQ's m 8, dimension 12)", nothing,
       [](const TempDir&, const std::string&) { return db_open(nullptr, 12, QZ_INDEX_TYPE_PQ); },
       EINVAL},
      {"an odd IVF-TurboQuant dimension", nothing,
       [](const TempDir&, const std::string& p) {
         return db_open_with_ivfturboquant_config(p.c_str(), 7, QZ_INDEX_TYPE_IVFTURBOQUANT,
                                                  nullptr);
       },
       EINVAL},
      {"an HNSW configuration the index refuses, with a path", nothing,
       [](const TempDir&, const std::string& p) {
         QZ_HNSWConfig c{};
         // The other fields stay zero, which selects their defaults, so M is the only setting that
         // can be refused.
         c.M = 5000;
         return db_open_with_hnsw_config(p.c_str(), kDim, QZ_INDEX_TYPE_HNSW, &c);
       },
       EINVAL},
      {"a PQ configuration the index refuses", nothing,
       [](const TempDir&, const std::string& p) {
         QZ_PQConfig c{3, 8, 5};  // m 3 does not divide 4
         return db_open_with_pq_config(p.c_str(), kDim, QZ_INDEX_TYPE_PQ, &c);
       },
       EINVAL},
      {"an image without bytes", nothing,
       [](const TempDir&, const std::string&) {
         return db_open_from_memory(nullptr, 0, kDim, QZ_INDEX_TYPE_KDTREE);
       },
       EINVAL},
      {"a mapping of a type outside QZ_IndexType", saved,
       [](const TempDir&, const std::string& p) {
         // The saved file exists and is whole, so neither a missing nor a damaged file can be what
         // fails here.
         return db_open_mmap(p.c_str(), kDim, static_cast<QZ_IndexType>(12));
       },
       EINVAL},
      {"a log path of 1024 characters", nothing,
       [](const TempDir& d, const std::string&) {
         // The name is sized so that the database path has 1020 characters: a directory of 20
         // gives 20 + 1 + 999. The log's four-character suffix then brings it to 1024. The
         // directory path must not exceed 1019 characters, or the unsigned subtraction wraps.
         const std::string p = d.path + "/" + std::string(1019 - d.path.size(), 'x');
         return db_open(p.c_str(), kDim, QZ_INDEX_TYPE_FLAT);
       },
       ENAMETOOLONG},
      {"a missing directory (the system's code)", nothing,
       [](const TempDir& d, const std::string&) {
         return db_open((d.path + "/no/such/db").c_str(), kDim, QZ_INDEX_TYPE_FLAT);
       },
       ENOENT},
      // Files and logs that do not fit the call.
      {"a file of another dimension", saved, plain(8, QZ_INDEX_TYPE_KDTREE), EINVAL},
      {"a file of another index type", saved, plain(kDim, QZ_INDEX_TYPE_FLAT), EINVAL},
      {"an image of another dimension", saved,
       [](const TempDir&, const std::string& p) {
         // Static, so the bytes outlive the lambda and a handle, if one were returned, would not
         // be left with a destroyed buffer.
         static std::string b;
         b = read_file(p);
         return db_open_from_memory(b.data(), b.size(), 8, QZ_INDEX_TYPE_KDTREE);
       },
       EINVAL},
      {"a log of another dimension",
       [](const TempDir&, const std::string& p, Db*) {
         // Opening and closing leaves a log without records and no database file, so the dimension
         // in the log's header is all that can clash.
         wal_close(wal_open(wal_of(p).c_str(), 8, QZ_INDEX_TYPE_FLAT));
       },
       plain(kDim, QZ_INDEX_TYPE_FLAT), EINVAL,
       "WAL open failed: version/dimension mismatch (got v3 dim=8 expected dim=4)\n"},
      {"a log of another index type",
       [](const TempDir&, const std::string& p, Db*) {
         // The dimension matches here, so the open gets past that check and reports the type
         // instead.
         wal_close(wal_open(wal_of(p).c_str(), kDim, QZ_INDEX_TYPE_HNSW));
       },
       plain(kDim, QZ_INDEX_TYPE_FLAT), EINVAL,
       "WAL open failed: index type mismatch (got 1 expected 4)\n"},
      // Damaged files and logs.
      {"a file cut inside its header", saved_then([](std::string& b) { b.resize(10); }),
       plain(kDim, QZ_INDEX_TYPE_KDTREE), EBADMSG},
      {"a file cut inside its section", saved_then([](std::string& b) { b.resize(b.size() / 2); }),
       plain(kDim, QZ_INDEX_TYPE_KDTREE), EBADMSG},
      {"a flipped byte of the checksum",
       saved_then([](std::string& b) { b.back() = static_cast<char>(b.back() ^ 0x01); }),
       plain(kDim, QZ_INDEX_TYPE_KDTREE), EBADMSG},
      {"a foreign magic", saved_then([](std::string& b) { b[0] = 'X'; }),
       plain(kDim, QZ_INDEX_TYPE_KDTREE), EBADMSG},
      {"an empty file", saved_then([](std::string& b) { b.clear(); }),
       plain(kDim, QZ_INDEX_TYPE_KDTREE), EBADMSG},
      {"a flipped byte of an image", saved,
       [](const TempDir&, const std::string& p) {
         static std::string b;
         b = read_file(p);
         // XOR always changes the byte, whatever it held. The image must be longer than 30 bytes,
         // which the 20 saved rows ensure.
         b[30] = static_cast<char>(b[30] ^ 0x40);
         return db_open_from_memory(b.data(), b.size(), kDim, QZ_INDEX_TYPE_KDTREE);
       },
       EBADMSG},
      {"a mapped empty file", [](const TempDir&, const std::string& p, Db*) { write_file(p, ""); },
       [](const TempDir&, const std::string& p) {
         // The system's mmap refuses a length of zero with EINVAL, so EBADMSG shows that an empty
         // file is reported as damage.
         return db_open_mmap(p.c_str(), kDim, QZ_INDEX_TYPE_KDTREE);
       },
       EBADMSG},
      {"a mapped file that is missing (the system's code)", nothing,
       [](const TempDir&, const std::string& p) {
         // Unlike db_open, which starts a new database when the path is missing, the mapped open
         // needs an existing file.
         return db_open_mmap(p.c_str(), kDim, QZ_INDEX_TYPE_KDTREE);
       },
       ENOENT},
      {"a log with a foreign header",
       [](const TempDir&, const std::string& p, Db*) {
         // Forty bytes are more than the 16 of a header, so it is the content that is refused and
         // not a short read.
         write_file(wal_of(p), std::string(40, 'z'));
       },
       plain(kDim, QZ_INDEX_TYPE_FLAT), EBADMSG},
      {"a log whose first record is damaged, whole records after it",
       [](const TempDir&, const std::string& p, Db*) {
         {
           // This handle must be closed before the test's own open, which would otherwise fail
           // with EWOULDBLOCK as in the last case.
           Db db(db_open(p.c_str(), kDim, QZ_INDEX_TYPE_FLAT));
           ASSERT_TRUE(db);
           std::vector<float> rows = random_rows(3, kDim, 4);
           // Rows are added one at a time to get separate records, leaving whole ones after the
           // damaged first.
           for (size_t i = 0; i < 3; ++i)
             ASSERT_EQ(db_add_vector(db.get(), &rows[i * kDim], kDim), 0);
         }  // closed unsaved: the rows are only in the log
         std::string b = read_file(wal_of(p));
         // Byte 26 of the log falls inside the first record, since one row's four floats alone
         // take 16 bytes.
         b[16 + 10] = static_cast<char>(b[16 + 10] ^ 0x10);  // the log's header is 16 bytes
         write_file(wal_of(p), b);
       },
       plain(kDim, QZ_INDEX_TYPE_FLAT), EBADMSG},
      {"a log record the database refuses (an insert into an untrained index)",
       [](const TempDir&, const std::string& p, Db*) {
         const std::vector<float> row(kDim, 0.5f);
         // The record is written through the log's own functions, so it is well formed and the
         // failure comes from applying it.
         QZ_WAL* w = wal_open(wal_of(p).c_str(), kDim, QZ_INDEX_TYPE_IVFFLAT);
         ASSERT_NE(w, nullptr);
         ASSERT_EQ(wal_append_insert(w, row.data(), kDim, nullptr, nullptr), 0);
         wal_close(w);
       },
       plain(kDim, QZ_INDEX_TYPE_IVFFLAT), EBADMSG},
      // Held by another handle (EWOULDBLOCK is EAGAIN here: the stale value is neither).
      {"a database another handle holds",
       [](const TempDir&, const std::string& p, Db* keep) {
         // The handle is stored in the test's `keep`, so it is still open when the second open
         // runs.
         keep->reset(db_open(p.c_str(), kDim, QZ_INDEX_TYPE_FLAT));
         ASSERT_TRUE(*keep);
       },
       plain(kDim, QZ_INDEX_TYPE_FLAT), EWOULDBLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("errno");
    const std::string path = dir.file("db");
    // Declared after `dir`, so it is destroyed first and the handle closes before its directory
    // goes.
    Db keep;
    c.prepare(dir, path, &keep);
    // Set after `prepare`, whose own file calls may change errno.
    errno = kStale;
    testing::internal::CaptureStderr();
    Db db(c.open(dir, path));
    // Read straight after the open, because collecting the captured output and the checks below
    // may overwrite errno.
    const int got = errno;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(got, c.expected) << std::strerror(got);
    EXPECT_EQ(printed, c.printed);
  }
}

}  // namespace

}  // namespace database_open_errno_test
