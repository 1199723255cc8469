/*
 * Checks the write-ahead log from two sides: the exact bytes that appends, truncation and reset
 * leave on disk, and the records that replay and dump get back out of a file. Expected files are
 * built by a separate encoder here, which also supplies the logs that are then cut, flipped or
 * zeroed. Replayed records are turned into lines of text, so one comparison covers their kind,
 * order and content. An open handle locks its log against other handles, so tests close one before
 * opening the next, while replay and plain reads work beside it. Each test has its own temporary
 * directory, removed at the end.
 */
#include "storage/wal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.hpp"
#include "core/temp_dir_util.hpp"
#include "core/types.h"
#include "storage/wal.hpp"

namespace wal_test {

namespace {

using qz_test::read_bytes;
using qz_test::write_bytes;

using Bytes = std::vector<uint8_t>;
using qz::wal::ReplayStatus;

// Little-endian encoder written independently of the library, so that byte-exact checks
// compare against the format itself rather than against the code under test.
struct Enc {
  Bytes b;
  // Each method returns the encoder, so a chain of calls spells out a record in the order of its
  // fields.
  Enc& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Enc& u32(uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Enc& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Enc& f32(float f) {
    uint32_t u;
    // Copying the bits keeps the float exact, and passing them through u32 gives them the same
    // byte order as the integers.
    std::memcpy(&u, &f, 4);
    return u32(u);
  }
  // A 32-bit length and then the bytes, with no terminator. An empty string is therefore four zero
  // bytes, which is valid in a record.
  Enc& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Enc& raw(const Bytes& o) {
    b.insert(b.end(), o.begin(), o.end());
    return *this;
  }
};

// The index type exists from version 3 on, so headers are 12 bytes in versions 1 and 2 and 16
// bytes in version 3. For the older ones the type argument has no effect.
Bytes header(uint32_t version, uint32_t dim, uint32_t type) {
  Enc e;
  e.u8('Q').u8('Z').u8('W').u8('1').u32(version).u32(dim);
  if (version >= 3) e.u32(type);
  return e.b;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The checksum covers all bytes of the record before it, the type byte included. Version 1 records
// end without one. The encoder is taken by value, so the caller's copy stays open.
Bytes close_record(Enc e, uint32_t version) {
  if (version >= 2) e.u32(qz::crc32(e.b.data(), e.b.size()));
  return e.b;
}

// With two floats and the pair k=v this gives 1 + 4 + 8 + 4 + 5 + 5 = 27 bytes, and 31 with the
// checksum. Many of the offsets expected below rest on this sum.
Bytes insert_rec(uint32_t version, const std::vector<float>& v, const Pairs& pairs) {
  Enc e;
  e.u8(1).u32(static_cast<uint32_t>(v.size()));
  for (float f : v) e.f32(f);
  e.u32(static_cast<uint32_t>(pairs.size()));
  for (auto& [k, val] : pairs) e.str(k).str(val);
  return close_record(e, version);
}

// One type byte and an 8-byte index: 9 bytes in version 1, 13 with the checksum.
Bytes delete_rec(uint32_t version, uint64_t index) {
  Enc e;
  e.u8(2).u64(index);
  return close_record(e, version);
}

// Laid out like an insert, but with type 3 and the 8-byte index ahead of the dimension, which
// makes it 8 bytes longer than the same insert.
Bytes update_rec(uint32_t version, uint64_t index, const std::vector<float>& v,
                 const Pairs& pairs) {
  Enc e;
  e.u8(3).u64(index).u32(static_cast<uint32_t>(v.size()));
  for (float f : v) e.f32(f);
  e.u32(static_cast<uint32_t>(pairs.size()));
  for (auto& [k, val] : pairs) e.str(k).str(val);
  return close_record(e, version);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records every callback as one line of text; stops (returns 1) once `stop_at` events are in.
struct Events {
  std::vector<std::string> lines;
  // The default is out of reach, so replay runs to the end unless a test lowers it. The count is
  // of all lines held, so a test that reuses the object for a second run clears them first.
  size_t stop_at = SIZE_MAX;

  // std::to_string prints six decimals, so 1 and 2 appear as "1.000000,2.000000" in the expected
  // lines.
  static std::string vec(const float* d, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(d[i]);
    return s;
  }
  static std::string pairs(const char** k, const char** v, size_t n) {
    // A record without pairs must hand over null arrays, not pointers to nothing. A breach puts
    // this marker in the line and so fails the comparison.
    if (n == 0 && (k || v)) return " NON-NULL-ARRAYS";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::string(" ") + k[i] + "=" + v[i];
    return s;
  }
  // The line is stored before the stop is decided, so the record that gets refused shows up as
  // well. With stop_at 2 the second call returns 1 and both lines are present.
  int add(std::string line) {
    lines.push_back(std::move(line));
    return lines.size() >= stop_at ? 1 : 0;
  }
  // The replay interface takes plain function pointers, so these are static and find their object
  // again through ctx.
  static int insert(void* ctx, const float* d, size_t n, const char** k, const char** v, size_t c) {
    return static_cast<Events*>(ctx)->add("I " + vec(d, n) + pairs(k, v, c));
  }
  static int del(void* ctx, size_t index) {
    return static_cast<Events*>(ctx)->add("D " + std::to_string(index));
  }
  static int update(void* ctx, size_t index, const float* d, size_t n, const char** k,
                    const char** v, size_t c) {
    return static_cast<Events*>(ctx)->add("U " + std::to_string(index) + " " + vec(d, n) +
                                          pairs(k, v, c));
  }
  static int single(void* ctx, const float* d, size_t n, const char* k, const char* v) {
    // Half a pair is printed with "(null)" for the absent side, so it can't pass for a record
    // without a pair, which prints nothing.
    std::string p = k || v ? std::string(" ") + (k ? k : "(null)") + "=" + (v ? v : "(null)") : "";
    return static_cast<Events*>(ctx)->add("S " + vec(d, n) + p);
  }
};

// Goes through the C++ interface, which reports why and where a replay stopped. The C functions
// reduce the same outcome to 0 or -1, so tests that need the status or valid_end come here.
qz::wal::ReplayResult replay_internal(const std::string& path, size_t dim, uint32_t type,
                                      Events* ev) {
  qz::wal::ReplayCallbacks cb;
  cb.insert = Events::insert;
  cb.del = Events::del;
  cb.update = Events::update;
  cb.ctx = ev;
  return qz::wal::replay(path.c_str(), dim, type, cb);
}

class Wal : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/qz_wal_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name = "log.wal") const { return dir_ + "/" + name; }

  std::string dir_;
};

const float kV12[2] = {1.0f, 2.0f};

// ---- format ----------------------------------------------------------------------------

TEST_F(Wal, NewLogGetsVersion3HeaderAndReopenAppendsAfterIt) {
  QZ_WAL* w = wal_open(path().c_str(), 2, QZ_INDEX_TYPE_HNSW);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(read_bytes(path()), header(3, 2, 1));
  EXPECT_EQ(qz::wal::version(w), 3u);
  wal_close(w);

  w = wal_open(path().c_str(), 2, QZ_INDEX_TYPE_HNSW);
  ASSERT_NE(w, nullptr);
  // Appending after a reopen shows that the existing header is kept: the file has to be one header
  // and then the record, with no second header between them.
  ASSERT_EQ(wal_append_delete(w, 5), 0);
  wal_close(w);
  EXPECT_EQ(read_bytes(path()), cat({header(3, 2, 1), delete_rec(3, 5)}));
}

TEST_F(Wal, RecordsAreByteExactWithCrcOfPrecedingBytes) {
  QZ_WAL* w = wal_open(path().c_str(), 2, 4);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(wal_append_insert(w, kV12, 2, "k", "v"), 0);
  Bytes file = read_bytes(path());
  // A 16-byte header and the 31-byte insert. The checksum is the last 4 bytes and covers the 27
  // before it.
  ASSERT_EQ(file.size(), 16u + 31u);
  Bytes rec(file.begin() + 16, file.end());
  uint32_t crc = qz::crc32(rec.data(), 27);
  EXPECT_EQ(Bytes(rec.end() - 4, rec.end()), Enc().u32(crc).b);
  EXPECT_EQ(rec, insert_rec(3, {1, 2}, {{"k", "v"}}));

  // A key without a value (or a value without a key) is dropped: pair count 0.
  ASSERT_EQ(wal_append_insert(w, kV12, 2, "k", nullptr), 0);
  ASSERT_EQ(wal_append_insert(w, kV12, 2, nullptr, "v"), 0);
  // The keys are out of alphabetical order, and one key and one value are empty. The log must keep
  // the order as given and store empty strings, not drop them.
  const char* keys[] = {"b", "", "a"};
  const char* vals[] = {"2", "x", ""};
  ASSERT_EQ(wal_append_insert_rich(w, kV12, 2, keys, vals, 3), 0);
  // All eight bytes of this index differ, so a swapped or shortened field can't go unnoticed.
  ASSERT_EQ(wal_append_delete(w, 0x0102030405060708ull), 0);
  const float v34[2] = {3.0f, -4.5f};
  // A count of 1 writes the pair b=2 and leaves the rest of the arrays alone.
  ASSERT_EQ(wal_append_update(w, 9, v34, 2, keys, vals, 1), 0);
  ASSERT_EQ(wal_append_update(w, 10, v34, 2, nullptr, nullptr, 0), 0);
  wal_close(w);

  Bytes expected =
      cat({header(3, 2, 4), insert_rec(3, {1, 2}, {{"k", "v"}}), insert_rec(3, {1, 2}, {}),
           insert_rec(3, {1, 2}, {}), insert_rec(3, {1, 2}, {{"b", "2"}, {"", "x"}, {"a", ""}}),
           delete_rec(3, 0x0102030405060708ull), update_rec(3, 9, {3, -4.5f}, {{"b", "2"}}),
           update_rec(3, 10, {3, -4.5f}, {})});
  EXPECT_EQ(read_bytes(path()), expected);
  EXPECT_EQ(delete_rec(3, 1).size(), 13u);
  EXPECT_EQ(delete_rec(1, 1).size(), 9u);
}

TEST_F(Wal, OlderVersionsKeepTheirFormatAcrossAppendAndTruncate) {
  struct Case {
    uint32_t version;
    size_t header_size;
  };
  for (Case c : {Case{1, 12}, Case{2, 12}, Case{3, 16}}) {
    SCOPED_TRACE(c.version);
    std::string p = path("v" + std::to_string(c.version));
    // Starts from a file of the older version that already holds a record, since a log made by
    // wal_open would have version 3.
    Bytes earlier = cat({header(c.version, 2, 7), insert_rec(c.version, {5, 6}, {{"x", "y"}})});
    write_bytes(p, earlier);
    QZ_WAL* w = wal_open(p.c_str(), 2, 7);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(qz::wal::version(w), c.version);
    ASSERT_EQ(wal_append_delete(w, 3), 0);
    ASSERT_EQ(wal_append_insert(w, kV12, 2, "k", "v"), 0);
    // Appends follow the version in the file's header, not the newest one. A record with a
    // checksum inside a version 1 log would throw off the reading of everything after it.
    EXPECT_EQ(read_bytes(p), cat({earlier, delete_rec(c.version, 3),
                                  insert_rec(c.version, {1, 2}, {{"k", "v"}})}));

    Events ev;
    EXPECT_EQ(wal_replay_rich(p.c_str(), 2, Events::insert, Events::del, Events::update, &ev, 7),
              0);
    EXPECT_EQ(ev.lines, (std::vector<std::string>{"I 5.000000,6.000000 x=y", "D 3",
                                                  "I 1.000000,2.000000 k=v"}));

    ASSERT_EQ(wal_truncate(w), 0);
    // Truncation writes the header anew in the log's own version, so a version 1 log stays at 12
    // bytes and its later records still go without a checksum.
    EXPECT_EQ(read_bytes(p), header(c.version, 2, 7));
    EXPECT_EQ(read_bytes(p).size(), c.header_size);
    ASSERT_EQ(wal_append_delete(w, 4), 0);
    EXPECT_EQ(read_bytes(p), cat({header(c.version, 2, 7), delete_rec(c.version, 4)}));
    wal_close(w);
  }
}

// ---- opening -----------------------------------------------------------------------------

TEST_F(Wal, OpenChecksHeaderWithMessagesAndErrno) {
  struct Case {
    const char* name;
    Bytes file;
    size_t dim;
    uint32_t type;
    bool opens;
    std::string message;  // empty: silent
  };
  // Index types clash when both are non-zero and differ: stored 1 against requested 2 fails, while
  // 0 on either side matches anything. Versions 1 and 2 store no type, so a request for 5 opens
  // them too.
  std::vector<Case> cases = {
      {"other dimension", header(3, 2, 1), 3, 1, false,
       "WAL open failed: version/dimension mismatch (got v3 dim=2 expected dim=3)\n"},
      {"unknown version", header(4, 2, 1), 2, 1, false,
       "WAL open failed: version/dimension mismatch (got v4 dim=2 expected dim=2)\n"},
      {"version 0", header(0, 2, 0), 2, 1, false,
       "WAL open failed: version/dimension mismatch (got v0 dim=2 expected dim=2)\n"},
      {"other index type", header(3, 2, 1), 2, 2, false,
       "WAL open failed: index type mismatch (got 1 expected 2)\n"},
      {"requested type 0", header(3, 2, 1), 2, 0, true, ""},
      {"stored type 0", header(3, 2, 0), 2, 5, true, ""},
      {"version 2 has no type", header(2, 2, 0), 2, 5, true, ""},
      {"bad magic", Bytes{'Q', 'Z', 'W', '2', 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}, 2, 1, false, ""},
      {"short foreign file", Bytes{'Q', 'Z', 'X', '1', 3, 0}, 2, 1, false, ""},
      {"header of an unknown version cut short", Bytes{'Q', 'Z', 'W', '1', 9, 0, 0, 0, 2, 0, 0, 0},
       2, 1, false, ""},
      {"not a log", Bytes(100, 'z'), 2, 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path(), c.file);
    // Cleared so that a value left by an earlier call can't pass for the cause of this refusal.
    errno = 0;
    testing::internal::CaptureStderr();
    QZ_WAL* w = wal_open(path().c_str(), c.dim, c.type);
    // Read right after the open, because the capture calls below do file work of their own and may
    // change errno.
    int err = errno;
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w != nullptr, c.opens);
    EXPECT_EQ(printed, c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(err, EINVAL);
    } else if (!c.opens) {
      EXPECT_EQ(err, EBADMSG);  // no log's header: refused silently, but not without a cause
    }
    wal_close(w);
    EXPECT_EQ(read_bytes(path()), c.file) << "the file must be left as it was";
  }
}

TEST_F(Wal, OpenRefusesBadArgumentsAndMendsAHeaderCutShort) {
  EXPECT_EQ(wal_open(nullptr, 2, 0), nullptr);
  EXPECT_EQ(wal_open(path().c_str(), 0, 0), nullptr);
  // The header stores the dimension in 32 bits, so 2^32 can't be represented and must be refused
  // rather than cut to 0.
  EXPECT_EQ(wal_open(path().c_str(), size_t{1} << 32, 0), nullptr);
  EXPECT_EQ(wal_open((dir_ + "/missing/dir/log").c_str(), 2, 0), nullptr);

  // What a power loss leaves of a first write holds no record: every prefix of a version-3
  // header shorter than the header, of a version-1 or -2 header shorter than 12 bytes, and
  // zeros, are reset to a fresh header.
  const Bytes v3 = header(3, 5, 9), v2 = header(2, 2, 0);
  std::vector<Bytes> cut;
  // Runs over prefixes of 0 to 15 bytes; at 16 the header would be whole and its dimension of 5
  // would make the open fail.
  for (size_t n = 0; n < v3.size(); ++n)
    cut.emplace_back(v3.begin(), v3.begin() + static_cast<long>(n));
  // Lengths 8 to 11 contain the complete version field but not the whole dimension. At 12 bytes a
  // version 2 header is complete and must be kept.
  for (size_t n = 8; n < 12; ++n) cut.emplace_back(v2.begin(), v2.begin() + static_cast<long>(n));
  for (size_t n = 1; n < 16; n += 5) cut.emplace_back(n, 0);
  for (const Bytes& file : cut) {
    SCOPED_TRACE(testing::PrintToString(file));
    write_bytes(path(), file);
    QZ_WAL* w = wal_open(path().c_str(), 2, 6);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(wal_append_delete(w, 1), 0);
    wal_close(w);
    // The fresh header takes the caller's dimension 2 and type 6. The 5 and 9 from the header that
    // was cut short must leave no trace.
    EXPECT_EQ(read_bytes(path()), cat({header(3, 2, 6), delete_rec(3, 1)}));
    Events ev;
    EXPECT_EQ(wal_replay_rich(path().c_str(), 2, Events::insert, Events::del, nullptr, &ev, 6), 0);
    EXPECT_EQ(ev.lines, std::vector<std::string>{"D 1"});
  }
}

// A file of only zero bytes, however long (the size of a first write or of a truncation's new
// header reached the disk, its bytes did not), holds no record and is reset to a fresh header.
// Zeros followed by anything else are damage and refused as before, and a whole header followed
// by zeros is kept for the replay, which reports the zeros as a torn tail.
TEST_F(Wal, LogOfOnlyZerosIsResetAndZerosAfterAHeaderAreATornTail) {
  // Sizes just under, at and just over the 16-byte header are included, so the decision can't rest
  // on the file being shorter than a header.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096},
                   size_t{65536 * 2 + 3}}) {
    SCOPED_TRACE(n);
    write_bytes(path(), Bytes(n, 0));
    QZ_WAL* w = wal_open(path().c_str(), 2, 6);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(wal_append_delete(w, 1), 0);
    wal_close(w);
    EXPECT_EQ(read_bytes(path()), cat({header(3, 2, 6), delete_rec(3, 1)}));
  }
  for (size_t n : {size_t{16}, size_t{4096}, size_t{65536 * 2 + 3}}) {
    SCOPED_TRACE(n);
    Bytes file(n, 0);
    // The one non-zero byte is the very last, so the open has to look through the whole file
    // before it may call it empty and reset it.
    file.back() = 1;
    write_bytes(path(), file);
    EXPECT_EQ(wal_open(path().c_str(), 2, 6), nullptr);
    EXPECT_EQ(read_bytes(path()), file) << "the file must be left as it was";
  }
  const Bytes torn = cat({header(3, 2, 6), delete_rec(3, 4), Bytes(4096, 0)});
  write_bytes(path(), torn);
  QZ_WAL* w = wal_open(path().c_str(), 2, 6);
  ASSERT_NE(w, nullptr);
  wal_close(w);
  // Opening and closing leaves the torn zeros in place. Cutting them is a separate step, taken by
  // the caller with the end that replay reports.
  EXPECT_EQ(read_bytes(path()), torn);
  Events ev;
  const qz::wal::ReplayResult r = replay_internal(path(), 2, 6, &ev);
  EXPECT_EQ(r.status, ReplayStatus::torn_tail);
  EXPECT_EQ(r.valid_end, 29u);  // the header's 16 bytes and the delete's 13
  EXPECT_EQ(ev.lines, std::vector<std::string>{"D 4"});
}

TEST_F(Wal, AnOpenHandleExcludesEveryOtherHandle) {
  QZ_WAL* a = wal_open(path().c_str(), 2, 0);
  ASSERT_NE(a, nullptr);
  errno = 0;
  EXPECT_EQ(wal_open(path().c_str(), 2, 0), nullptr);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(wal_reset(path().c_str()), -1) << "reset must not wipe a log in use";
  // Truncation keeps the lock; replay reads without it.
  ASSERT_EQ(wal_append_delete(a, 1), 0);
  // The truncation has to work on the locked file itself. Putting a new file under the same name
  // would let the open on the next line succeed.
  ASSERT_EQ(wal_truncate(a), 0);
  EXPECT_EQ(wal_open(path().c_str(), 2, 0), nullptr);
  Events ev;
  EXPECT_EQ(wal_replay_rich(path().c_str(), 2, Events::insert, nullptr, nullptr, &ev, 0), 0);
  wal_close(a);
  QZ_WAL* b = wal_open(path().c_str(), 2, 0);
  ASSERT_NE(b, nullptr);
  wal_close(b);

  // Another process holding the log.
  int to_parent[2], to_child[2];
  // One pipe tells the parent that the child has opened the log, the other tells the child when to
  // let go. Without both, the parent's attempt could come before the lock is taken or after it is
  // gone.
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs no exit handlers and does not flush output buffers
  // copied from the parent. Its exit code carries the result back.
  if (pid == 0) {
    QZ_WAL* c = wal_open(path().c_str(), 2, 0);
    char ok = c ? 'y' : 'n';
    if (write(to_parent[1], &ok, 1) != 1) _exit(2);
    char go;
    // Blocks until the parent has made its attempt, which keeps the log locked for that whole
    // time.
    if (read(to_child[0], &go, 1) != 1) _exit(3);
    wal_close(c);
    _exit(c ? 0 : 1);
  }
  char ok = 0;
  ASSERT_EQ(read(to_parent[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(wal_open(path().c_str(), 2, 0), nullptr);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  // Waiting for the child's exit ensures that its lock is gone before the parent opens the log
  // again.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  QZ_WAL* d = wal_open(path().c_str(), 2, 0);
  EXPECT_NE(d, nullptr);
  wal_close(d);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

// ---- appending ---------------------------------------------------------------------------

TEST_F(Wal, AppendsRefuseBadArgumentsWritingNothing) {
  QZ_WAL* w = wal_open(path().c_str(), 2, 0);
  ASSERT_NE(w, nullptr);
  const float v3[3] = {1, 2, 3};
  // The second key is null, so the same arrays are invalid for a count of 2 and valid for a count
  // of 1.
  const char* keys[] = {"a", nullptr};
  const char* vals[] = {"1", "2"};
  EXPECT_EQ(wal_append_insert(nullptr, kV12, 2, "k", "v"), -1);
  EXPECT_EQ(wal_append_insert(w, nullptr, 2, "k", "v"), -1);
  EXPECT_EQ(wal_append_insert(w, kV12, 0, "k", "v"), -1);
  EXPECT_EQ(wal_append_insert(w, v3, 3, "k", "v"), -1);
  EXPECT_EQ(wal_append_insert_rich(w, kV12, 2, nullptr, vals, 1), -1);
  EXPECT_EQ(wal_append_insert_rich(w, kV12, 2, keys, nullptr, 1), -1);
  EXPECT_EQ(wal_append_insert_rich(w, kV12, 2, keys, vals, 2), -1);
  EXPECT_EQ(wal_append_update(w, 1, nullptr, 2, nullptr, nullptr, 0), -1);
  EXPECT_EQ(wal_append_update(w, 1, v3, 3, nullptr, nullptr, 0), -1);
  EXPECT_EQ(wal_append_update(w, 1, kV12, 2, keys, vals, 2), -1);
  EXPECT_EQ(wal_append_delete(nullptr, 1), -1);
  // The size is still that of the header, so none of the refused calls wrote even part of a
  // record.
  EXPECT_EQ(read_bytes(path()).size(), 16u);
  // A count of 0 with null arrays, and the first `count` entries only, are fine.
  EXPECT_EQ(wal_append_insert_rich(w, kV12, 2, nullptr, nullptr, 0), 0);
  EXPECT_EQ(wal_append_insert_rich(w, kV12, 2, keys, vals, 1), 0);
  wal_close(w);
  wal_close(nullptr);
}

TEST_F(Wal, PairLimitHoldsOnAppendAndReplay) {
  const size_t kMax = 65536;
  // Sized once and then not resized, because the keys point into these strings and a reallocation
  // would leave them dangling.
  std::vector<std::string> names(kMax + 1);
  std::vector<const char*> keys(kMax + 1), vals(kMax + 1);
  for (size_t i = 0; i <= kMax; ++i) {
    names[i] = std::to_string(i);
    keys[i] = names[i].c_str();
    vals[i] = "";
  }
  QZ_WAL* w = wal_open(path().c_str(), 1, 0);
  ASSERT_NE(w, nullptr);
  const float one = 1;
  ASSERT_EQ(wal_append_insert_rich(w, &one, 1, keys.data(), vals.data(), kMax), 0);
  size_t size = read_bytes(path()).size();
  // One pair beyond the limit is refused whole, not cut down to 65536, and the file size checked
  // below stays the same.
  EXPECT_EQ(wal_append_insert_rich(w, &one, 1, keys.data(), vals.data(), kMax + 1), -1);
  EXPECT_EQ(wal_append_update(w, 0, &one, 1, keys.data(), vals.data(), kMax + 1), -1);
  EXPECT_EQ(read_bytes(path()).size(), size);
  wal_close(w);

  struct Counter {
    static int insert(void* ctx, const float*, size_t, const char** k, const char**, size_t c) {
      *static_cast<size_t*>(ctx) = c;
      // Pair 65535 is the last of 65536 counted from 0. Finding its name there shows that the
      // array arrived complete and in order.
      return std::strcmp(k[c - 1], "65535") == 0 ? 0 : 1;
    }
  };
  size_t seen = 0;
  EXPECT_EQ(wal_replay_rich(path().c_str(), 1, Counter::insert, nullptr, nullptr, &seen, 0), 0);
  EXPECT_EQ(seen, kMax);

  // A record of 65537 pairs can only come from elsewhere; replay refuses it.
  Enc e;
  // Apart from its count the record is well formed, with all 65537 pairs present and a correct
  // checksum. The refusal can thus come from the limit alone, and valid_end stays at the end of
  // the header.
  e.u8(1).u32(1).f32(1).u32(kMax + 1);
  for (size_t i = 0; i <= kMax; ++i) e.str("").str("");
  write_bytes(path("big"), cat({header(3, 1, 0), close_record(e, 3)}));
  Events ev;
  auto r = replay_internal(path("big"), 1, 0, &ev);
  EXPECT_EQ(r.status, ReplayStatus::bad_record);
  EXPECT_EQ(r.valid_end, 16u);
  EXPECT_EQ(wal_replay_rich(path("big").c_str(), 1, Events::insert, nullptr, nullptr, &ev, 0), -1);
  EXPECT_TRUE(ev.lines.empty());
}

// An append that fails after part of its record reached the file leaves the file as it was,
// and the handle goes on appending whole records. RLIMIT_FSIZE makes the kernel accept the
// first bytes of the write and refuse the rest; it runs in a child so the test process keeps
// its limits.
TEST_F(Wal, AppendFailingMidwayLeavesTheFileAsItWas) {
  QZ_WAL* w = wal_open(path().c_str(), 2, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(wal_append_insert(w, kV12, 2, "k", "v"), 0);
  Bytes before = read_bytes(path());
  // The child inherits the open handle, so its appends go to the same file that the parent checks
  // afterwards.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going past the size limit raises SIGXFSZ, which would end the child. Once it is ignored, the
    // write fails with an error that the log can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) _exit(10);
    struct rlimit lim = old;
    // Leaves room for 10 more bytes: the file has 47, the limit is 57, and the insert below needs
    // 55. The soft limit alone is lowered, so it can be raised again later.
    lim.rlim_cur = before.size() + 10;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(11);
    const char* keys[] = {"key", "other"};
    const char* vals[] = {"value", "thing"};
    // Each step has its own exit code, so the status the parent reads names the step that failed.
    if (wal_append_insert_rich(w, kV12, 2, keys, vals, 2) != -1) _exit(12);
    if (wal_append_update(w, 1, kV12, 2, keys, vals, 2) != -1) _exit(13);
    struct stat st;
    if (stat(path().c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != before.size())
      _exit(14);
    // The partial record was cut off again, so the end of the file is known and the handle stays
    // usable.
    if (qz::wal::refuses_appends(w)) _exit(15);
    // A new log whose header cannot be written whole is left empty.
    std::string fresh = path("fresh");
    // 5 bytes are fewer than the 16 of a header, so creating the new log fails partway through its
    // first write.
    lim.rlim_cur = 5;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(16);
    if (wal_open(fresh.c_str(), 2, 0) != nullptr) _exit(17);
    if (stat(fresh.c_str(), &st) != 0 || st.st_size != 0) _exit(18);
    if (setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(19);
    if (wal_append_delete(w, 7) != 0) _exit(20);
    wal_close(w);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "child step failed";
  EXPECT_EQ(read_bytes(path()), cat({before, delete_rec(3, 7)}));
  wal_close(w);
  // Closing adds nothing to the file, even though the parent's handle did not make the last append
  // itself.
  EXPECT_EQ(read_bytes(path()), cat({before, delete_rec(3, 7)}));
}

TEST_F(Wal, DeferredSyncAppendsAndTornTailRecovery) {
  QZ_WAL* w = wal_open(path().c_str(), 2, 0);
  ASSERT_NE(w, nullptr);
  const char* k[] = {"a"};
  const char* v[] = {"b"};
  uint64_t end1 = 0, end2 = 0, end3 = 0;
  ASSERT_EQ(qz::wal::append_insert_nosync(w, kV12, 2, k, v, 1, &end1), 0);
  ASSERT_EQ(qz::wal::append_delete_nosync(w, 4, &end2), 0);
  ASSERT_EQ(qz::wal::append_update_nosync(w, 4, kV12, 2, nullptr, nullptr, 0, &end3), 0);
  // The reported end is the file offset just past the record: 16 + 31 = 47 for the insert and 60
  // for the delete. The update without pairs takes 29 bytes and ends at 89.
  EXPECT_EQ(end1, 16u + 31u);
  EXPECT_EQ(end2, end1 + 13u);
  EXPECT_EQ(end3, qz::wal::end_offset(w));
  EXPECT_EQ(qz::wal::sync(w, end1), 0);
  EXPECT_EQ(qz::wal::sync(w, end3), 0);
  // A sync up to end3 also covers the earlier end2, so asking for less than is already durable
  // succeeds.
  EXPECT_EQ(qz::wal::sync(w, end2), 0) << "already covered";
  EXPECT_EQ(qz::wal::append_insert_nosync(w, kV12, 3, k, v, 1, nullptr), -1);
  EXPECT_EQ(qz::wal::sync(nullptr, 1), -1);
  wal_close(w);

  // A crash mid-append leaves a torn tail; the database cuts it off before appending again.
  Bytes whole = read_bytes(path());
  Bytes torn = insert_rec(3, {9, 9}, {{"torn", "tail"}});
  // Dropping three bytes leaves the checksum incomplete, so the record can't be read whole.
  torn.resize(torn.size() - 3);
  write_bytes(path(), cat({whole, torn}));
  w = wal_open(path().c_str(), 2, 0);
  ASSERT_NE(w, nullptr);
  Events ev;
  auto r = replay_internal(path(), 2, 0, &ev);
  EXPECT_EQ(r.status, ReplayStatus::torn_tail);
  EXPECT_EQ(r.valid_end, whole.size());
  EXPECT_EQ(r.records, 3u);
  EXPECT_EQ(r.file_size, whole.size() + torn.size());
  // The header ends at 16, so a cut at 15 would damage it.
  EXPECT_EQ(qz::wal::cut_to(w, 15), -1) << "never into the header";
  // The cut has to come before the next append. A record written behind the torn bytes would
  // follow damage, and replay stops at the first bad record.
  ASSERT_EQ(qz::wal::cut_to(w, r.valid_end), 0);
  ASSERT_EQ(wal_append_delete(w, 8), 0);
  wal_close(w);
  EXPECT_EQ(read_bytes(path()), cat({whole, delete_rec(3, 8)}));
  ev.lines.clear();
  r = replay_internal(path(), 2, 0, &ev);
  EXPECT_EQ(r.status, ReplayStatus::ok);
  EXPECT_EQ(r.records, 4u);
  EXPECT_EQ(r.valid_end, r.file_size);
}

// ---- replay ------------------------------------------------------------------------------

class WalReplay : public Wal {
 protected:
  void SetUp() override {
    // The base class makes the directory that path() points into, so it has to run first.
    Wal::SetUp();
    QZ_WAL* w = wal_open(path().c_str(), 2, 1);
    ASSERT_NE(w, nullptr);
    const char* k[] = {"a", "c"};
    const char* v[] = {"b", "d"};
    const float v2[2] = {3, 4};
    ASSERT_EQ(wal_append_insert_rich(w, kV12, 2, k, v, 2), 0);
    ASSERT_EQ(wal_append_delete(w, 7), 0);
    // The count of 1 leaves out the pair c=d, which is why the update's line in all_ shows a=b
    // alone.
    ASSERT_EQ(wal_append_update(w, 3, v2, 2, k, v, 1), 0);
    ASSERT_EQ(wal_append_insert(w, v2, 2, nullptr, nullptr), 0);
    wal_close(w);
  }
  // What a full replay yields, in file order. Tests on damaged logs compare against a prefix of
  // this list, so it has to change together with the records above.
  const std::vector<std::string> all_ = {"I 1.000000,2.000000 a=b c=d", "D 7",
                                         "U 3 3.000000,4.000000 a=b", "I 3.000000,4.000000"};
};

TEST_F(WalReplay, HandsRecordsOverInFileOrder) {
  Events ev;
  EXPECT_EQ(wal_replay_rich(path().c_str(), 2, Events::insert, Events::del, Events::update, &ev, 1),
            0);
  EXPECT_EQ(ev.lines, all_);

  // Without delete and update callbacks those records are passed over.
  ev.lines.clear();
  // A requested type of 0 skips the type check, though the log was made with type 1.
  EXPECT_EQ(wal_replay_rich(path().c_str(), 2, Events::insert, nullptr, nullptr, &ev, 0), 0);
  EXPECT_EQ(ev.lines, (std::vector<std::string>{all_[0], all_[3]}));

  ev.lines.clear();
  // The simpler interface reports inserts and hands over one pair each: c=d of the first record is
  // absent, and the insert without pairs arrives with null pointers.
  EXPECT_EQ(wal_replay(path().c_str(), 2, Events::single, &ev, 1), 0);
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"S 1.000000,2.000000 a=b", "S 3.000000,4.000000"}));
}

TEST_F(WalReplay, StoppingCallbackAndArgumentFailures) {
  Events ev;
  ev.stop_at = 2;
  EXPECT_EQ(wal_replay_rich(path().c_str(), 2, Events::insert, Events::del, Events::update, &ev, 1),
            -1);
  EXPECT_EQ(ev.lines, (std::vector<std::string>{all_[0], all_[1]}));
  ev.lines.clear();
  auto r = replay_internal(path(), 2, 1, &ev);
  EXPECT_EQ(r.status, ReplayStatus::refused_by_callback);
  // The refused delete starts at 16 + 41 = 57. The position is its beginning and not its end, so a
  // refused record does not count as applied.
  EXPECT_EQ(r.valid_end, 16u + 41u) << "where the refused record begins";
  ev.lines.clear();
  ev.stop_at = 1;
  EXPECT_EQ(wal_replay(path().c_str(), 2, Events::single, &ev, 1), -1);

  // A fresh object also puts stop_at back to its default, which clearing the lines would not do.
  ev = Events{};
  // path() returns a temporary string. This copy keeps the characters alive for as long as p is
  // used.
  const std::string ps = path();
  const char* p = ps.c_str();
  EXPECT_EQ(wal_replay_rich(nullptr, 2, Events::insert, nullptr, nullptr, &ev, 0), -1);
  EXPECT_EQ(wal_replay_rich(p, 0, Events::insert, nullptr, nullptr, &ev, 0), -1);
  EXPECT_EQ(wal_replay_rich(p, 2, nullptr, Events::del, Events::update, &ev, 0), -1);
  EXPECT_EQ(wal_replay(p, 2, nullptr, &ev, 0), -1);
  EXPECT_EQ(wal_replay_rich(p, 3, Events::insert, nullptr, nullptr, &ev, 0), -1);
  // A log that does not exist has nothing to replay and counts as success. The internal interface
  // tells it apart with the status missing, while a path that can't be read as a log, such as a
  // directory, fails.
  EXPECT_EQ(wal_replay_rich(path("absent").c_str(), 2, Events::insert, nullptr, nullptr, &ev, 0),
            0);
  EXPECT_EQ(replay_internal(path("absent"), 2, 0, &ev).status, ReplayStatus::missing);
  EXPECT_EQ(wal_replay_rich(dir_.c_str(), 2, Events::insert, nullptr, nullptr, &ev, 0), -1);
  EXPECT_TRUE(ev.lines.empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(wal_replay_rich(p, 2, Events::insert, nullptr, nullptr, &ev, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WAL replay failed: index type mismatch (got 1 expected 2)\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(wal_replay(p, 2, Events::single, &ev, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WAL replay failed: index type mismatch (got 1 expected 2)\n");
  EXPECT_TRUE(ev.lines.empty());
}

TEST_F(WalReplay, DamagedLogsStopAtTheFirstBadRecord) {
  const Bytes good = read_bytes(path());
  // Record boundaries of the fixture: header, insert (41), delete (13), update (39), insert (21).
  const size_t b1 = 16 + 41, b2 = b1 + 13, b3 = b2 + 39;
  ASSERT_EQ(good.size(), b3 + 21);
  struct Case {
    const char* name;
    Bytes file;
    ReplayStatus status;
    uint64_t valid_end;
    size_t events;
  };
  Bytes flipped_crc = good;
  flipped_crc[b2 - 1] ^= 0x40;  // the delete's CRC
  Bytes flipped_data = good;
  // The update begins with 13 bytes of type, index and dimension, so offset 14 is the second byte
  // of its first float. All lengths stay plausible, and just the checksum can tell.
  flipped_data[b2 + 14] ^= 0x01;  // a float of the update
  Bytes unknown_type = good;
  unknown_type[b2] = 9;
  // The inserted record has a correct checksum, so it is refused for its dimension of 3 and
  // nothing else.
  Bytes other_dim = cat({Bytes(good.begin(), good.begin() + b1), insert_rec(3, {1, 2, 3}, {})});
  Enc long_string;
  // Claims a key of nearly 4 GiB with 12 bytes left in the file. The length has to be held against
  // what remains before memory is set aside for it.
  long_string.u8(1).u32(2).f32(1).f32(2).u32(1).u32(0xFFFFFFF0u).u32(0).u32(0).u32(0);
  Enc many_pairs;
  // 65536 pairs are within the limit, so the count itself is legal. As no pair follows, the record
  // counts as cut short and not as malformed.
  many_pairs.u8(3).u64(1).u32(2).f32(1).f32(2).u32(65536);
  std::vector<Case> cases = {
      {"cut inside the last record", Bytes(good.begin(), good.end() - 1), ReplayStatus::torn_tail,
       b3, 3},
      {"cut after the type byte", Bytes(good.begin(), good.begin() + b3 + 1),
       ReplayStatus::torn_tail, b3, 3},
      {"cut at a boundary", Bytes(good.begin(), good.begin() + b2), ReplayStatus::ok, b2, 2},
      {"flipped crc", flipped_crc, ReplayStatus::crc_mismatch, b1, 1},
      {"flipped data", flipped_data, ReplayStatus::crc_mismatch, b2, 2},
      {"unknown type", unknown_type, ReplayStatus::bad_record, b2, 2},
      {"other dimension", other_dim, ReplayStatus::bad_record, b1, 1},
      {"string longer than the file", cat({good, long_string.b}), ReplayStatus::torn_tail,
       good.size(), 4},
      {"pair count beyond the file", cat({good, many_pairs.b}), ReplayStatus::torn_tail,
       good.size(), 4},
      {"empty file", Bytes{}, ReplayStatus::bad_header, 0, 0},
      {"header cut short", Bytes(good.begin(), good.begin() + 14), ReplayStatus::bad_header, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("damaged"), c.file);
    Events ev;
    auto r = replay_internal(path("damaged"), 2, 1, &ev);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.valid_end, c.valid_end);
    EXPECT_EQ(ev.lines.size(), c.events);
    EXPECT_EQ(r.records, c.events);
    Events ev2;
    // The C interface turns each failure into -1, a torn tail included. The records before the
    // damage have still reached the callbacks by then, as the next check shows.
    int expected = c.status == ReplayStatus::ok ? 0 : -1;
    EXPECT_EQ(wal_replay_rich(path("damaged").c_str(), 2, Events::insert, Events::del,
                              Events::update, &ev2, 1),
              expected);
    EXPECT_EQ(ev2.lines, std::vector<std::string>(all_.begin(), all_.begin() + c.events));
    EXPECT_EQ(wal_replay(path("damaged").c_str(), 2, Events::single, &ev2, 1), expected);
  }
}

// A power loss after the size of the file reached the disk but before its data did leaves zeros
// or stale bytes over the last records: such a tail is torn (cut, and the open goes on) when no
// whole record follows the first bad one; damage followed by a whole record still fails.
TEST_F(WalReplay, TailsTornByAPowerLossAreToldFromDamage) {
  const Bytes good = read_bytes(path());
  const size_t b3 = good.size() - 21;  // the last record (an insert) begins here
  Bytes garbage;
  uint32_t x = 7;
  for (int i = 0; i < 41; ++i) {
    // A fixed generator, so the garbage is the same in each run and a failure can be repeated. The
    // bytes come from the upper half of the state, as the low bits of such a generator follow
    // short cycles.
    x = x * 1103515245u + 12345u;
    garbage.push_back(static_cast<uint8_t>(x >> 16));
  }
  garbage[0] = 0x55;  // not a record type
  Bytes last_crc = good;
  last_crc.back() ^= 0x10;
  Bytes last_zeroed = good;
  // Leaves the type byte and the dimension, 5 bytes, and clears the rest. What remains still has
  // the shape of an insert of two zeros without pairs, so the checksum has to give it away.
  std::fill(last_zeroed.begin() + static_cast<long>(b3) + 5, last_zeroed.end(), 0);
  const Bytes tail = Bytes(good.begin() + static_cast<long>(b3), good.end());
  Bytes mid_crc = good;
  // The damage is of the same kind as in last_crc, a wrong checksum. Here a whole insert follows
  // it, which turns the verdict from torn tail to crc_mismatch and puts valid_end at 130 - 21 - 39
  // = 70.
  mid_crc[b3 - 1] ^= 0x01;  // the update's CRC, the insert after it whole
  struct Case {
    const char* name;
    Bytes file;
    ReplayStatus status;
    uint64_t valid_end;
    size_t events;
  };
  std::vector<Case> cases = {
      {"zeros after the last record", cat({good, Bytes(30, 0)}), ReplayStatus::torn_tail,
       good.size(), 4},
      {"one zero byte", cat({good, Bytes(1, 0)}), ReplayStatus::torn_tail, good.size(), 4},
      {"the last record zeroed in place", last_zeroed, ReplayStatus::torn_tail, b3, 3},
      {"the last record's CRC wrong", last_crc, ReplayStatus::torn_tail, b3, 3},
      {"garbage after the last record", cat({good, garbage}), ReplayStatus::torn_tail, good.size(),
       4},
      {"zeros, then a whole record", cat({good, Bytes(8, 0), tail}), ReplayStatus::bad_record,
       good.size(), 4},
      {"garbage, then a whole record", cat({good, garbage, tail}), ReplayStatus::bad_record,
       good.size(), 4},
      {"a bad CRC, then a whole record", mid_crc, ReplayStatus::crc_mismatch, good.size() - 21 - 39,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("torn"), c.file);
    Events ev;
    auto r = replay_internal(path("torn"), 2, 1, &ev);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.valid_end, c.valid_end);
    EXPECT_EQ(ev.lines, std::vector<std::string>(all_.begin(), all_.begin() + c.events));
  }

  // Version 1 has no CRC to tell a stale record from a real one: only zeros are a torn tail.
  Bytes v1 = cat({header(1, 2, 0), insert_rec(1, {1, 2}, {})});
  write_bytes(path("v1"), cat({v1, Bytes(9, 0)}));
  Events ev;
  EXPECT_EQ(replay_internal(path("v1"), 2, 0, &ev).status, ReplayStatus::torn_tail);
  // The same garbage counts as a torn tail in a version 3 log. Here it must be refused, since
  // without checksums there is nothing to show that no real record follows.
  write_bytes(path("v1"), cat({v1, garbage}));
  EXPECT_EQ(replay_internal(path("v1"), 2, 0, &ev).status, ReplayStatus::bad_record);
}

TEST_F(Wal, VersionOneLogsAreCheckedForSizesOnly) {
  Bytes file = cat({header(1, 2, 0), insert_rec(1, {1, 2}, {{"k", "v"}}), delete_rec(1, 2),
                    update_rec(1, 2, {5, 6}, {})});
  write_bytes(path(), file);
  Events ev;
  // Type 9 is accepted because a version 1 header stores no type to compare it with.
  auto r = replay_internal(path(), 2, 9, &ev);
  EXPECT_EQ(r.status, ReplayStatus::ok);
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(ev.lines,
            (std::vector<std::string>{"I 1.000000,2.000000 k=v", "D 2", "U 2 5.000000,6.000000"}));
  file.pop_back();
  write_bytes(path(), file);
  EXPECT_EQ(replay_internal(path(), 2, 9, &ev).status, ReplayStatus::torn_tail);
}

// ---- dump, truncate, reset -----------------------------------------------------------------

std::string dump_text(const std::string& path, size_t dim, uint32_t type, int* rc) {
  char* buf = nullptr;
  size_t len = 0;
  // The stream allocates buf itself, and buf and len are valid once it has been flushed or closed.
  // The close therefore has to come before the string is built, and the buffer is freed by hand.
  FILE* out = open_memstream(&buf, &len);
  *rc = wal_dump(path.c_str(), dim, type, out);
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST_F(WalReplay, DumpPrintsInsertsAndPassesOverOtherRecords) {
  int rc = 1;
  std::string text = dump_text(path(), 2, 1, &rc);
  EXPECT_EQ(rc, 0);
  // The numbers count inserts and not records: #1 is the fourth record in the file, after a delete
  // and an update that are passed over.
  EXPECT_EQ(text, "WAL " + path() +
                      ": version=3 dimension=2 index_type=1\n"
                      "#0 INSERT dim=2 first=1.000000 second=2.000000 meta[a]=b meta[c]=d\n"
                      "#1 INSERT dim=2 first=3.000000 second=4.000000\n");

  // Lines before a damaged record stay printed.
  Bytes file = read_bytes(path());
  // Changes the last byte of the final insert's checksum, so the header line and the first insert
  // are printed before the dump fails.
  file[file.size() - 1] ^= 1;
  write_bytes(path(), file);
  text = dump_text(path(), 2, 0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(text, "WAL " + path() +
                      ": version=3 dimension=2 index_type=1\n"
                      "#0 INSERT dim=2 first=1.000000 second=2.000000 meta[a]=b meta[c]=d\n");

  testing::internal::CaptureStderr();
  text = dump_text(path(), 2, 5, &rc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WAL dump failed: index type mismatch (got 1 expected 5)\n");
  EXPECT_EQ(rc, -1);
  // The type is compared before anything is printed, so a mismatch leaves the output empty,
  // without even the header line.
  EXPECT_EQ(text, "");

  EXPECT_EQ(dump_text(path("absent"), 2, 0, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dump_text(path(), 3, 0, &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(wal_dump(path().c_str(), 2, 0, nullptr), -1);
  EXPECT_EQ(wal_dump(nullptr, 2, 0, stdout), -1);
  EXPECT_EQ(wal_dump(path().c_str(), 0, 0, stdout), -1);

  write_bytes(path("v1"), cat({header(1, 1, 0), insert_rec(1, {-0.25f}, {{"k", ""}})}));
  // With dimension 1 there is no second value to print. The type shows as 0 because version 1
  // stores none, and the empty value leaves nothing after the equals sign.
  EXPECT_EQ(dump_text(path("v1"), 1, 3, &rc), "WAL " + path("v1") +
                                                  ": version=1 dimension=1 index_type=0\n"
                                                  "#0 INSERT dim=1 first=-0.250000 meta[k]=\n");
  EXPECT_EQ(rc, 0);
}

TEST_F(Wal, TruncateAndResetSizes) {
  QZ_WAL* w = wal_open(path().c_str(), 2, 8);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(wal_append_insert(w, kV12, 2, "k", "v"), 0);
  ASSERT_EQ(wal_truncate(w), 0);
  EXPECT_EQ(read_bytes(path()), header(3, 2, 8));
  EXPECT_EQ(wal_truncate(nullptr), -1);
  wal_close(w);

  // Reset empties the file completely, header included, where truncation keeps the header. It runs
  // after the close, since a log in use is refused.
  EXPECT_EQ(wal_reset(path().c_str()), 0);
  EXPECT_TRUE(read_bytes(path()).empty());
  Events ev;
  // An empty file has no header, so replay fails until an open writes one. That open is free to
  // choose another type, here 5 in place of 8.
  EXPECT_EQ(wal_replay_rich(path().c_str(), 2, Events::insert, nullptr, nullptr, &ev, 0), -1);
  w = wal_open(path().c_str(), 2, 5);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(read_bytes(path()), header(3, 2, 5));
  wal_close(w);

  EXPECT_EQ(wal_reset(nullptr), -1);
  // A reset where the directory does not exist succeeds and has nothing to clear. In an existing
  // directory, a missing log is created empty.
  EXPECT_EQ(wal_reset((dir_ + "/no/such/dir/log").c_str()), 0);
  EXPECT_EQ(wal_reset(path("new").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(path("new")));
  EXPECT_EQ(wal_reset(dir_.c_str()), -1);
}

// ---- hostile input ------------------------------------------------------------------------

// Every truncation and many byte flips of valid logs, through every reader, under the
// sanitizers: nothing may crash or allocate beyond the file, and the reported stopping point
// must be a record boundary that keeps every whole record.
TEST_F(Wal, TruncationsAndFlipsOfValidLogs) {
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    std::vector<Bytes> recs = {
        insert_rec(version, {1, 2, 3}, {{"alpha", "beta"}, {"", "g"}}),
        delete_rec(version, 12345678901ull), update_rec(version, 4, {-1, 0, 1}, {{"k", "v"}}),
        insert_rec(version, {7, 8, 9}, {}), update_rec(version, 0, {0, 0, 0}, {})};
    Bytes good = header(version, 3, 2);
    // bounds[0] is the end of the header and bounds[k] the end of record k counted from 1, so
    // bounds[k] is also the offset where the record with index k starts.
    std::vector<size_t> bounds = {good.size()};
    for (auto& r : recs) {
      good.insert(good.end(), r.begin(), r.end());
      bounds.push_back(good.size());
    }
    const std::string p = path("fuzz");
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    testing::internal::CaptureStderr();  // damaged headers print their mismatch lines

    for (size_t cut = 0; cut <= good.size(); ++cut) {
      write_bytes(p, Bytes(good.begin(), good.begin() + cut));
      Events ev;
      auto r = replay_internal(p, 3, 2, &ev);
      if (cut < bounds[0]) {
        EXPECT_EQ(r.status, ReplayStatus::bad_header) << cut;
        continue;
      }
      // Counts the records that lie completely before the cut. Replay must report exactly that
      // many and stop where the last of them ends, with status ok when the cut falls right on a
      // boundary.
      size_t whole = 0;
      while (whole + 1 < bounds.size() && bounds[whole + 1] <= cut) ++whole;
      EXPECT_EQ(r.status, bounds[whole] == cut ? ReplayStatus::ok : ReplayStatus::torn_tail) << cut;
      EXPECT_EQ(r.valid_end, bounds[whole]) << cut;
      EXPECT_EQ(r.records, whole) << cut;
      EXPECT_EQ(wal_replay(p.c_str(), 3, Events::single, &ev, 2),
                r.status == ReplayStatus::ok ? 0 : -1);
      EXPECT_EQ(wal_dump(p.c_str(), 3, 2, sink), r.status == ReplayStatus::ok ? 0 : -1);
    }

    for (size_t pos = 0; pos < good.size(); ++pos) {
      // The masks flip the lowest bit, the highest bit and the whole byte, which makes lengths and
      // counts off by a little or by a lot.
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes bad = good;
        bad[pos] ^= mask;
        write_bytes(p, bad);
        Events ev;
        auto r = replay_internal(p, 3, 2, &ev);
        wal_replay(p.c_str(), 3, Events::single, &ev, 2);
        wal_dump(p.c_str(), 3, 2, sink);
        EXPECT_LE(r.valid_end, bad.size());
        // Flips in a header, or anywhere in a version 1 log, may go undetected: a changed float in
        // version 1 still replays as a valid record. For those the check is that no reader faults
        // and that the stop lies within the file.
        if (version >= 2 && pos >= bounds[0]) {
          // Ends up as the index of the record that contains pos. The search stops in time because
          // the last bound is the file size, which is greater than pos.
          size_t k = 0;
          while (bounds[k + 1] <= pos) ++k;
          EXPECT_NE(r.status, ReplayStatus::ok) << pos;
          EXPECT_EQ(r.valid_end, bounds[k]) << pos;
          EXPECT_EQ(r.records, k) << pos;
        }
      }
    }

    // The seed depends on the version alone, so each run makes the same 2000 files and a failure
    // can be repeated.
    std::mt19937 rng(1234 + version);
    for (int round = 0; round < 2000; ++round) {
      Bytes bad = good;
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
      // Cuts to a random length from 0 up to the full size. One round in four then gains 16 random
      // bytes, so that junk also follows logs cut at odd places.
      bad.resize(rng() % (bad.size() + 1));
      if (rng() % 4 == 0)
        for (int i = 0; i < 16; ++i) bad.push_back(static_cast<uint8_t>(rng()));
      write_bytes(p, bad);
      Events ev;
      auto r = replay_internal(p, 3, 2, &ev);
      EXPECT_LE(r.valid_end, bad.size());
      // Type 0 switches the type check off, which lets logs with a damaged type field get past the
      // header and into the records.
      wal_replay(p.c_str(), 3, Events::single, &ev, 0);
      wal_dump(p.c_str(), 3, 0, sink);
      // Runs last in the round, because an open may reset the file to a fresh header. The result
      // may be null, which wal_close accepts.
      QZ_WAL* w = wal_open(p.c_str(), 3, 2);
      wal_close(w);
    }
    // Ends the capture so that the next version can start its own. The collected mismatch lines
    // are dropped on purpose.
    testing::internal::GetCapturedStderr();
    std::fclose(sink);
  }
}

}  // namespace

}  // namespace wal_test
