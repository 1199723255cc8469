// The media store: blobs shared by content, the size limit, the retrieve size protocol, failed
// writes, the index file (round trip, byte layout, refusals) and the loader under fuzzing.
#include "multimodal/media_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"

namespace media_store_test {

namespace {

using qz_test::read_file;
using qz_test::write_file;

namespace fs = std::filesystem;

// SHA-256 of "abc" (FIPS 180-4 example).
constexpr const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Owns one store handle and destroys it when the scope ends, including when an ASSERT returns
// early. Copying is deleted because two owners would destroy the same handle twice. The handle may
// be null, so media_destroy has to accept null.
struct Store {
  QZ_MediaStore* p;
  explicit Store(QZ_MediaStore* s) : p(s) {}
  ~Store() { media_destroy(p); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

// Regular files in `dir`, by name.
std::set<std::string> files_in(const std::string& dir) {
  // A set gives a fixed order, so tests can compare whole directories although the iterator
  // promises no order. Subdirectories are not entered, and a missing directory makes the iterator
  // throw.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  return out;
}

// Little-endian pieces of hand-made index files.
struct Bytes {
  std::string s;
  Bytes& raw(const std::string& b) {
    s += b;
    return *this;
  }
  Bytes& u32(uint32_t v) {
    // Shifting sends the lowest byte first whatever the host's byte order: 0x01020304 is appended
    // as 04 03 02 01.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // One entry; the hash is written as given (64 characters in a well-formed file).
  Bytes& entry(uint64_t index, uint32_t type, const std::string& hash, const std::string& name,
               uint64_t size, const std::string& mime, uint64_t created) {
    // Both length fields are taken from the strings themselves, so an entry with a false length
    // must be put together from u32 and raw calls instead. The hash has no length field, so a hash
    // of the wrong size shifts everything after it.
    u64(index).u32(type).raw(hash).u32(static_cast<uint32_t>(name.size())).raw(name);
    u64(size).u32(static_cast<uint32_t>(mime.size())).raw(mime).u64(created);
    return *this;
  }
};

// With a five-character magic this gives 5 + 4 + 8 = 17 bytes, the offset at which the first entry
// begins. The count is written as given and need not match the entries that follow.
Bytes header(uint64_t count, uint32_t version = 1, const std::string& magic = "QZMED") {
  Bytes b;
  b.raw(magic).u32(version).u64(count);
  return b;
}

// Each test gets a fresh temporary directory. blobs_ only names a path inside it; the directory
// itself appears when a store is created or a test makes it by hand. dir_ must stay declared
// before blobs_, whose initialiser uses it.
class MediaStore : public ::testing::Test {
 protected:
  QZ_MediaConfig config(int dedup = 1, size_t limit_mb = 100) const {
    QZ_MediaConfig c;
    media_config_init(&c);
    // The configuration borrows the characters of blobs_, so it must not be used after the fixture
    // is gone.
    c.storage_dir = blobs_.c_str();
    c.deduplicate = dedup;
    c.max_blob_size_mb = limit_mb;
    return c;
  }
  QZ_MediaStore* make(int dedup = 1, size_t limit_mb = 100) const {
    QZ_MediaConfig c = config(dedup, limit_mb);
    return media_create(&c);
  }
  static std::string retrieve(QZ_MediaStore* s, size_t index) {
    size_t n = 0;
    if (media_retrieve(s, index, nullptr, 0, &n) != 0) return "<none>";
    std::string out(n, '\0');
    size_t got = 0;
    if (media_retrieve(s, index, out.data(), out.size(), &got) != 0 || got != n) return "<none>";
    return out;
  }
  static int put(QZ_MediaStore* s, size_t index, const std::string& bytes,
                 const char* name = nullptr, const char* mime = nullptr,
                 QZ_MediaType type = QZ_MEDIA_BLOB) {
    return media_store_blob(s, index, type, bytes.data(), bytes.size(), name, mime);
  }
  std::string blob(const char* hash) const { return blobs_ + "/" + hash + ".blob"; }

  qz_test::TempDir dir_{"media"};
  std::string blobs_ = dir_.file("blobs");
};

TEST_F(MediaStore, CreateMakesOneMissingLevelAndRefusesWhatIsNoDirectory) {
  QZ_MediaConfig c;
  media_config_init(&c);
  EXPECT_EQ(c.storage_dir, nullptr);
  EXPECT_EQ(c.max_blob_size_mb, 100u);
  EXPECT_EQ(c.deduplicate, 1);
  EXPECT_EQ(c.compress_blobs, 0);
  media_config_init(nullptr);

  EXPECT_EQ(media_create(nullptr), nullptr);
  EXPECT_EQ(media_create(&c), nullptr);  // no directory
  const std::string regular = dir_.file("plain");
  write_file(regular, "x");
  // Neither "a" nor "a/b" exists, so creating this path would take two levels, and the store makes
  // only the last one.
  const std::string deep = dir_.file("a/b");
  for (const std::string& bad : {regular, deep}) {
    c.storage_dir = bad.c_str();
    EXPECT_EQ(media_create(&c), nullptr) << bad;
  }
  {
    Store s(make());
    ASSERT_NE(s.p, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(blobs_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The umask can be read only by setting it, so it is set to 0 and put back at once. The
    // expected mode then holds under any umask: 077, for example, turns 0755 into 0700.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  }
  Store again(make());  // an existing directory is fine
  EXPECT_NE(again.p, nullptr);
}

TEST_F(MediaStore, OneContentForSeveralIndexesIsOneBlobKeptUntilTheLastEntryGoes) {
  Store s(make());
  ASSERT_NE(s.p, nullptr);
  ASSERT_EQ(put(s.p, 1, "abc"), 0);
  ASSERT_EQ(put(s.p, 2, "abc"), 0);
  ASSERT_EQ(put(s.p, 3, "abcd"), 0);
  EXPECT_EQ(files_in(blobs_).size(), 2u);
  EXPECT_EQ(read_file(blob(kAbcHash)), "abc");
  EXPECT_EQ(media_count(s.p), 3u);
  // The total counts each entry's size, not the bytes on disk: three entries give 10, while the
  // two blob files hold only 7.
  EXPECT_EQ(media_total_size(s.p), 3u + 3u + 4u);  // the shared blob once per entry

  EXPECT_EQ(media_delete(s.p, 1), 0);
  // Index 2 still refers to this content, so deleting index 1 must leave the file. Only the delete
  // of index 2 below, the last reference, removes it.
  EXPECT_TRUE(fs::exists(blob(kAbcHash)));
  EXPECT_EQ(retrieve(s.p, 2), "abc");
  EXPECT_EQ(media_delete(s.p, 1), -1);
  EXPECT_EQ(media_exists(s.p, 1), 0);
  EXPECT_EQ(media_delete(s.p, 2), 0);
  EXPECT_FALSE(fs::exists(blob(kAbcHash)));
  EXPECT_EQ(files_in(blobs_).size(), 1u);
  EXPECT_EQ(media_count(s.p), 1u);
  EXPECT_EQ(media_total_size(s.p), 4u);

  // Stored again after its blob went: written afresh.
  ASSERT_EQ(put(s.p, 1, "abc"), 0);
  EXPECT_EQ(retrieve(s.p, 1), "abc");

  EXPECT_EQ(media_delete(nullptr, 1), -1);
  EXPECT_EQ(media_exists(nullptr, 1), -1);
  EXPECT_EQ(media_count(nullptr), 0u);
  EXPECT_EQ(media_total_size(nullptr), 0u);
}

TEST_F(MediaStore, DeduplicationDecidesWhetherAnExistingBlobIsRewritten) {
  for (int dedup : {1, 0}) {
    SCOPED_TRACE(dedup);
    // Each round must start without the blob, or the first put of the second round would meet the
    // file left by the round before.
    fs::remove_all(blobs_);
    Store s(make(dedup));
    ASSERT_EQ(put(s.p, 1, "abc"), 0);
    struct stat first, second;
    ASSERT_EQ(::stat(blob(kAbcHash).c_str(), &first), 0);
    ASSERT_EQ(put(s.p, 2, "abc"), 0);
    // The old file still exists while its replacement is written, so the two cannot have the same
    // inode number. An equal number therefore means that the second put left the blob alone.
    ASSERT_EQ(::stat(blob(kAbcHash).c_str(), &second), 0);
    // A rewrite goes through a new file renamed into place: a new inode.
    EXPECT_EQ(first.st_ino != second.st_ino, dedup == 0);
    EXPECT_EQ(read_file(blob(kAbcHash)), "abc");
    EXPECT_EQ(files_in(blobs_).size(), 1u);  // no temporary file left
  }
}

TEST_F(MediaStore, AStalePartialBlobIsReplacedNotTrusted) {
  // The directory is made by hand so that the two-byte file is already in place when the store
  // opens. The put then has to notice that two bytes are not the three it was given.
  ASSERT_EQ(::mkdir(blobs_.c_str(), 0755), 0);
  write_file(blob(kAbcHash), "ab");  // a cut copy left under the content's name
  Store s(make());
  ASSERT_EQ(put(s.p, 7, "abc"), 0);
  EXPECT_EQ(retrieve(s.p, 7), "abc");
  EXPECT_EQ(read_file(blob(kAbcHash)), "abc");
}

// What lies under the content's name is shared only when it is a regular file holding exactly
// the content; anything else is replaced by a regular file, and a link's target is left alone.
TEST_F(MediaStore, AnExistingBlobIsSharedOnlyWhenItHoldsTheContent) {
  const std::string other = dir_.file("other");
  // The last row is the telling one: the link leads to the right bytes, yet it must still be
  // replaced, because what counts is a regular file under the name and not merely matching
  // content.
  struct Case {
    const char* what;
    const char* target;  // bytes of the file planted (or linked to) under the content's name
    bool link;
    bool shared;
  } cases[] = {
      {"the content itself", "abc", false, true},
      {"same size, other bytes", "xyz", false, false},
      {"a link to the same size, other bytes", "xyz", true, false},
      {"a link to the content", "abc", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This clears the planted blob or link of the round before. The link's target lies outside
    // this directory, so it survives the clearing and is not counted by files_in.
    fs::remove_all(blobs_);
    ASSERT_EQ(::mkdir(blobs_.c_str(), 0755), 0);
    if (c.link) {
      write_file(other, c.target);
      ASSERT_EQ(::symlink(other.c_str(), blob(kAbcHash).c_str()), 0);
    } else {
      write_file(blob(kAbcHash), c.target);
    }
    struct stat before, after;
    // lstat looks at the link itself. With stat, a planted link would report its target's inode
    // and type, and the comparison after the put would say nothing about the link.
    ASSERT_EQ(::lstat(blob(kAbcHash).c_str(), &before), 0);
    Store s(make());
    ASSERT_EQ(put(s.p, 3, "abc"), 0);
    EXPECT_EQ(retrieve(s.p, 3), "abc");
    ASSERT_EQ(::lstat(blob(kAbcHash).c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(before.st_ino == after.st_ino, c.shared);
    EXPECT_EQ(files_in(blobs_).size(), 1u);  // no temporary file left
    if (c.link) {
      // Had the store written through the link, the target would now hold "abc" in the "xyz" row.
      EXPECT_EQ(read_file(other), c.target);
    }
  }
}

// A link planted as a blob, or at the index file's path, is not followed.
TEST_F(MediaStore, ReadsDoNotFollowLinks) {
  Store s(make());
  ASSERT_EQ(put(s.p, 1, "abc"), 0);
  const std::string other = dir_.file("other");
  write_file(other, "xyz");
  // symlink fails if the name already exists, so the real blob has to go first.
  ASSERT_EQ(::unlink(blob(kAbcHash).c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), blob(kAbcHash).c_str()), 0);
  size_t n = 0;
  EXPECT_EQ(media_retrieve(s.p, 1, nullptr, 0, &n), -1);

  const std::string index = dir_.file("media.idx"), link = dir_.file("link.idx");
  ASSERT_EQ(media_save_index(s.p, index.c_str()), 0);
  ASSERT_EQ(::symlink(index.c_str(), link.c_str()), 0);
  EXPECT_EQ(media_load_index(link.c_str(), blobs_.c_str()), nullptr);
  // The same index loads through its real path, which shows that the refusal above came from the
  // link and not from the contents. It also loads while the blob of entry 1 is still a link, so
  // loading does not depend on the blobs.
  Store back(media_load_index(index.c_str(), blobs_.c_str()));
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(media_count(back.p), 1u);
}

TEST_F(MediaStore, AnEntryIsNeverReplaced) {
  Store s(make());
  ASSERT_EQ(put(s.p, 5, "first", "a.png", "image/png", QZ_MEDIA_IMAGE), 0);
  EXPECT_EQ(put(s.p, 5, "second", "b.txt", "text/plain"), -1);
  EXPECT_EQ(retrieve(s.p, 5), "first");
  QZ_MediaEntry e;
  ASSERT_EQ(media_get_info(s.p, 5, &e), 0);
  EXPECT_STREQ(e.filename, "a.png");
  EXPECT_EQ(e.type, QZ_MEDIA_IMAGE);
  // media_get_info hands out strings that the caller must release with free; the store's own entry
  // is unaffected.
  std::free(e.filename);
  std::free(e.mime_type);
  EXPECT_EQ(media_count(s.p), 1u);
  EXPECT_EQ(files_in(blobs_).size(), 1u);  // the refused content wrote nothing
}

TEST_F(MediaStore, StoreRefusesBadArguments) {
  Store s(make());
  const char data[] = "x";
  // The type is kept as a plain number so that the rows can hold values without an enumerator. The
  // valid types run from 0 to 4, which makes 5 the first one past the end.
  struct Case {
    QZ_MediaStore* store;
    const void* data;
    size_t size;
    uint32_t type;
  } cases[] = {
      {nullptr, data, 1, QZ_MEDIA_BLOB},
      {s.p, nullptr, 1, QZ_MEDIA_BLOB},
      {s.p, data, 0, QZ_MEDIA_BLOB},
      {s.p, data, 1, 5},  // past the last type (but a value the enumeration can hold)
      {s.p, data, 1, 7},
  };
  for (const Case& c : cases) {
    QZ_MediaType type;
    // Copies the raw bytes of the number into the enumeration, which therefore must not be wider
    // than uint32_t.
    std::memcpy(&type, &c.type, sizeof type);
    EXPECT_EQ(media_store_blob(c.store, 1, type, c.data, c.size, nullptr, nullptr), -1);
  }
  EXPECT_EQ(media_count(s.p), 0u);
}

TEST_F(MediaStore, SizeLimitIsInclusiveAndSaturates) {
  const std::string mib(size_t{1} << 20, 'm');
  {
    Store s(make(1, 1));
    EXPECT_EQ(put(s.p, 1, mib), 0);
    // One byte over the limit, 1048577 against 1048576, is refused, while the put above of exactly
    // 1048576 bytes is accepted.
    EXPECT_EQ(put(s.p, 2, mib + "+"), -1);
    // The same through a file.
    const std::string at = dir_.file("at"), above = dir_.file("above");
    // A different letter from the content of entry 1, so this store has to write a blob of its own
    // instead of sharing the existing one.
    write_file(at, std::string(mib.size(), 'f'));
    write_file(above, std::string(mib.size() + 1, 'f'));
    EXPECT_EQ(media_store_file(s.p, 3, QZ_MEDIA_BLOB, at.c_str()), 0);
    EXPECT_EQ(media_store_file(s.p, 4, QZ_MEDIA_BLOB, above.c_str()), -1);
  }
  {
    Store s(make(1, 0));  // a limit of 0 refuses everything
    EXPECT_EQ(put(s.p, 1, "x"), -1);
  }
  {
    // 2^44 MiB is 2^64 bytes: wrapping would give a limit of 0.
    Store s(make(1, size_t{1} << 44));
    // One byte gets through only if the limit saturates: 2^44 times 2^20 overflows a 64-bit size
    // to 0, and a limit of 0 refuses everything, as the block above shows.
    EXPECT_EQ(put(s.p, 1, "x"), 0);
  }
}

TEST_F(MediaStore, RetrieveAsksForTheSizeAndCopiesOnlyIntoABufferThatHoldsIt) {
  Store s(make());
  ASSERT_EQ(put(s.p, 9, "hello"), 0);
  size_t n = 0;
  // A null buffer makes the call a size query even when the stated capacity, here 100, would be
  // large enough.
  EXPECT_EQ(media_retrieve(s.p, 9, nullptr, 100, &n), 0);
  EXPECT_EQ(n, 5u);

  char small[4];
  std::memset(small, '#', sizeof small);
  n = 0;
  // A buffer that is too small is not an error: the call returns 0, reports 5 and writes nothing.
  // A caller must therefore compare the reported size with its capacity before using the bytes.
  EXPECT_EQ(media_retrieve(s.p, 9, small, sizeof small, &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(small, 4), "####");

  char big[16];
  std::memset(big, '#', sizeof big);
  EXPECT_EQ(media_retrieve(s.p, 9, big, sizeof big, &n), 0);
  EXPECT_EQ(n, 5u);
  // The sixth byte is still the filler, so exactly five bytes were copied and no NUL was added.
  // Callers must go by the reported size, not by string functions.
  EXPECT_EQ(std::string(big, 6), "hello#");

  EXPECT_EQ(media_retrieve(nullptr, 9, big, sizeof big, &n), -1);
  EXPECT_EQ(media_retrieve(s.p, 9, big, sizeof big, nullptr), -1);
  EXPECT_EQ(media_retrieve(s.p, 10, big, sizeof big, &n), -1);

  // The size is the blob file's: a blob that went missing is an error, not stale bytes.
  char path[1024];
  ASSERT_EQ(media_get_path(s.p, 9, path, sizeof path), 0);
  ASSERT_EQ(::unlink(path), 0);
  EXPECT_EQ(media_retrieve(s.p, 9, big, sizeof big, &n), -1);
}

TEST_F(MediaStore, PathAndInfo) {
  Store s(make());
  // Clock readings before and after the put bracket the creation time, so the check holds even if
  // the second changes in between.
  const uint64_t earliest = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(put(s.p, 3, "abc", "photo.jpg", "image/jpeg", QZ_MEDIA_IMAGE), 0);
  const uint64_t latest = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(put(s.p, 4, "abcd"), 0);

  const std::string want = blob(kAbcHash);
  // This is the smallest buffer that works: the path and its NUL. One byte less is refused below
  // rather than cut short.
  std::vector<char> path(want.size() + 1);
  EXPECT_EQ(media_get_path(s.p, 3, path.data(), path.size()), 0);
  EXPECT_EQ(std::string(path.data()), want);
  EXPECT_EQ(media_get_path(s.p, 3, path.data(), path.size() - 1), -1);  // no room for the NUL
  EXPECT_EQ(media_get_path(s.p, 3, path.data(), 0), -1);
  EXPECT_EQ(media_get_path(s.p, 99, path.data(), path.size()), -1);
  EXPECT_EQ(media_get_path(s.p, 3, nullptr, path.size()), -1);
  EXPECT_EQ(media_get_path(nullptr, 3, path.data(), path.size()), -1);

  QZ_MediaEntry e;
  ASSERT_EQ(media_get_info(s.p, 3, &e), 0);
  EXPECT_EQ(e.vector_index, 3u);
  EXPECT_EQ(e.type, QZ_MEDIA_IMAGE);
  EXPECT_STREQ(e.filename, "photo.jpg");
  EXPECT_STREQ(e.mime_type, "image/jpeg");
  EXPECT_EQ(e.file_size, 3u);
  EXPECT_STREQ(e.hash, kAbcHash);
  EXPECT_GE(e.created_at, earliest);  // wall-clock seconds since the epoch
  EXPECT_LE(e.created_at, latest);
  std::free(e.filename);
  std::free(e.mime_type);
  ASSERT_EQ(media_get_info(s.p, 4, &e), 0);
  // Missing strings come back as null pointers, not empty strings. The assignment also clears the
  // pointers freed just above.
  EXPECT_EQ(e.filename, nullptr);
  EXPECT_EQ(e.mime_type, nullptr);
  EXPECT_EQ(media_get_info(s.p, 99, &e), -1);
  EXPECT_EQ(media_get_info(s.p, 4, nullptr), -1);
  EXPECT_EQ(media_get_info(nullptr, 4, &e), -1);
}

TEST_F(MediaStore, StoreFileChecksTheFileAndNamesTheEntryAfterItsLastSlash) {
  Store s(make());
  const std::string doc = dir_.file("report.pdf");
  write_file(doc, "abc");
  ASSERT_EQ(media_store_file(s.p, 1, QZ_MEDIA_DOCUMENT, doc.c_str()), 0);
  QZ_MediaEntry e;
  ASSERT_EQ(media_get_info(s.p, 1, &e), 0);
  EXPECT_STREQ(e.filename, "report.pdf");
  EXPECT_EQ(e.mime_type, nullptr);
  EXPECT_EQ(e.type, QZ_MEDIA_DOCUMENT);
  EXPECT_STREQ(e.hash, kAbcHash);
  // Only the name needs freeing, since the MIME type was checked to be null: media_store_file
  // takes no MIME type and leaves it unset.
  std::free(e.filename);
  EXPECT_EQ(retrieve(s.p, 1), "abc");

  const std::string empty = dir_.file("empty"), fifo = dir_.file("fifo");
  write_file(empty, "");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_.file("missing");
  // The bad paths are an empty file, a FIFO, a path that does not exist and a directory. All use
  // index 2, which stays free throughout, so no refusal can be owed to an index already taken.
  for (const std::string& bad : {empty, fifo, missing, blobs_}) {
    // A FIFO must be refused without waiting for a writer.
    EXPECT_EQ(media_store_file(s.p, 2, QZ_MEDIA_BLOB, bad.c_str()), -1) << bad;
  }
  EXPECT_EQ(media_store_file(s.p, 2, QZ_MEDIA_BLOB, nullptr), -1);
  EXPECT_EQ(media_store_file(nullptr, 2, QZ_MEDIA_BLOB, doc.c_str()), -1);
  EXPECT_EQ(media_count(s.p), 1u);
}

TEST_F(MediaStore, ABlobPathBeyond1023CharactersIsRefused) {
  // Nested directories, since one name may hold only 255 characters.
  std::string deep = dir_.file("");
  while (deep.size() + 1 + 64 + 5 <= 1023) {
    // Names of 200 characters stay under the limit for one name, and each round lengthens the path
    // by 201 with its slash. The directory is made at once because mkdir creates one level only
    // and the next round needs this one as parent.
    deep += std::string(200, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    deep += "/";
  }
  deep.pop_back();
  QZ_MediaConfig c = config();
  // The pointer is taken only after the last change to the string, since appending to it could
  // have moved its characters.
  c.storage_dir = deep.c_str();
  Store s(media_create(&c));
  // Creating a store in so deep a directory succeeds; the length matters only once a blob's name
  // is joined to it, so the refusal comes from the put.
  ASSERT_NE(s.p, nullptr);
  EXPECT_EQ(put(s.p, 1, "abc"), -1);
  EXPECT_EQ(media_count(s.p), 0u);
}

TEST_F(MediaStore, AFailedBlobWriteLeavesNoBlobAndNoEntry) {
  using K = qz_test::FaultIo;
  // The first open looks for a blob to share; the second makes the temporary file.
  const std::pair<unsigned, size_t> faults[] = {
      {K::kOpen, 2}, {K::kWrite, 1}, {K::kSync, 1}, {K::kRename, 1}};
  for (const auto& [kind, nth] : faults) {
    SCOPED_TRACE(kind);
    fs::remove_all(blobs_);
    Store s(make());
    {
      // The fault object is made after the store, so calls made while creating the store do not
      // shift the count. Its scope ends before the retry below, which needs working writes.
      K io;
      io.fail_nth(kind, nth, ENOSPC);
      EXPECT_EQ(put(s.p, 1, "abc"), -1);
      // Without this check the test could pass on a -1 that had another cause, for example if the
      // number of opens changed and the chosen call never came.
      EXPECT_TRUE(io.fired());
    }
    EXPECT_TRUE(files_in(blobs_).empty());
    EXPECT_EQ(media_exists(s.p, 1), 0);
    ASSERT_EQ(put(s.p, 1, "abc"), 0);  // the disk is fine again
    EXPECT_EQ(retrieve(s.p, 1), "abc");
  }
}

TEST_F(MediaStore, AShortReadOfABlobIsAnError) {
  Store s(make());
  ASSERT_EQ(put(s.p, 1, "abc"), 0);
  qz_test::FaultIo io;
  io.fail_nth(qz_test::FaultIo::kRead, 1, EIO);
  char buf[8];
  size_t n = 0;
  EXPECT_EQ(media_retrieve(s.p, 1, buf, sizeof buf, &n), -1);
  // The size output keeps its earlier value on failure, so a caller cannot take it for the length
  // of valid data.
  EXPECT_EQ(n, 0u);
}

// ---- The index file -----------------------------------------------------------------------

// The vector indexes of an index file, in file order (a well-formed file).
std::vector<uint64_t> indexes_in(const std::string& b) {
  std::vector<uint64_t> out;
  auto u32 = [&](size_t at) {
    uint32_t v;
    // Fields follow each other without padding, so one may start at any offset; memcpy avoids an
    // unaligned read. The bytes are taken in host order, so this reader needs a little-endian
    // machine, unlike the Bytes writer.
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  };
  // Entries start after the 5-byte magic, the 4-byte version and the 8-byte count, which puts the
  // count at offset 9.
  size_t at = 17;
  for (uint64_t i = 0, n = u64(9); i < n; ++i) {
    out.push_back(u64(at));
    // Skips the index, the type and the hash, 76 bytes, to reach the name length. An entry with
    // "a.txt" and "text/plain" takes 76 + 9 + 8 + 14 + 8 = 115 bytes, so a file holding just that
    // one ends at 132.
    at += 8 + 4 + 64;
    at += 4 + u32(at);
    at += 8;
    at += 4 + u32(at);
    at += 8;
  }
  EXPECT_EQ(at, b.size());
  return out;
}

// Written from the file's definition: the bucket a vector index is chained in.
uint32_t bucket(uint64_t v) {
  // For index 1 the product is 0x045D9F3B. Folding its upper half in turns the low byte into 0x3B
  // ^ 0x5D = 0x66, and the remainder by 256 keeps that byte: bucket 102. Index 0 lands in bucket
  // 0.
  uint64_t x = (v ^ (v >> 16)) * 73244475u;
  return static_cast<uint32_t>((x ^ (x >> 16)) % 256);
}

TEST_F(MediaStore, SaveAndLoadKeepEveryFieldAndReverseEachChain) {
  const std::string file1 = dir_.file("one.qzmed"), file2 = dir_.file("two.qzmed");
  std::vector<QZ_MediaEntry> before;
  {
    Store s(make());
    // Enough entries that many buckets hold several.
    for (size_t i = 0; i < 600; ++i) {
      // Only 50 different contents, so each is shared by 12 entries. The remainders by 3, 4 and 5
      // mix missing names, missing MIME types and all five types in different combinations.
      const std::string content = "content " + std::to_string(i % 50);
      const std::string name = "n" + std::to_string(i);
      ASSERT_EQ(put(s.p, i * 7919, content, i % 3 ? name.c_str() : nullptr,
                    i % 4 ? "application/x" : nullptr, static_cast<QZ_MediaType>(i % 5)),
                0);
    }
    ASSERT_EQ(media_save_index(s.p, file1.c_str()), 0);
    for (size_t i = 0; i < 600; ++i) {
      QZ_MediaEntry e;
      ASSERT_EQ(media_get_info(s.p, i * 7919, &e), 0);
      // The copied entry keeps its strings after the store is destroyed, which lets it be compared
      // with the loaded one. They are released in the comparison loop below.
      before.push_back(e);
    }
  }
  const std::string blobs2 = dir_.file("elsewhere");  // created by the load
  Store t(media_load_index(file1.c_str(), blobs2.c_str()));
  ASSERT_NE(t.p, nullptr);
  EXPECT_TRUE(fs::is_directory(blobs2));
  EXPECT_EQ(media_count(t.p), 600u);
  for (QZ_MediaEntry& b : before) {
    QZ_MediaEntry a;
    ASSERT_EQ(media_get_info(t.p, b.vector_index, &a), 0);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.file_size, b.file_size);
    EXPECT_STREQ(a.hash, b.hash);
    EXPECT_EQ(a.created_at, b.created_at);
    EXPECT_EQ(a.filename == nullptr, b.filename == nullptr);
    EXPECT_EQ(a.mime_type == nullptr, b.mime_type == nullptr);
    if (a.filename && b.filename) {
      EXPECT_STREQ(a.filename, b.filename);
    }
    if (a.mime_type && b.mime_type) {
      EXPECT_STREQ(a.mime_type, b.mime_type);
    }
    char path[1024];
    ASSERT_EQ(media_get_path(t.p, b.vector_index, path, sizeof path), 0);
    // Paths are built from the directory given to the load, so an index file can be used with
    // blobs that have moved. No blob exists in this directory, and the load succeeds all the same.
    EXPECT_EQ(std::string(path), blobs2 + "/" + b.hash + ".blob");
    for (QZ_MediaEntry* e : {&a, &b}) {
      std::free(e->filename);
      std::free(e->mime_type);
    }
  }

  // File order: bucket by bucket, each chain newest first; a load reverses every chain.
  ASSERT_EQ(media_save_index(t.p, file2.c_str()), 0);
  const std::vector<uint64_t> one = indexes_in(read_file(file1));
  const std::vector<uint64_t> two = indexes_in(read_file(file2));
  ASSERT_EQ(one.size(), 600u);
  std::vector<std::vector<uint64_t>> chains1(256), chains2(256);
  for (size_t i = 0; i < one.size(); ++i) {
    if (i) {
      EXPECT_LE(bucket(one[i - 1]), bucket(one[i]));
    }
    chains1[bucket(one[i])].push_back(one[i]);
    chains2[bucket(two[i])].push_back(two[i]);
  }
  size_t shared = 0;
  for (size_t b = 0; b < 256; ++b) {
    // Stored in increasing index order, so the head holds the largest.
    EXPECT_TRUE(std::is_sorted(chains1[b].rbegin(), chains1[b].rend()));
    // The loader puts each entry it reads at the head of its chain, so a chain saved as 30, 20, 10
    // is saved as 10, 20, 30 after a load.
    EXPECT_EQ(chains2[b], std::vector<uint64_t>(chains1[b].rbegin(), chains1[b].rend()));
    shared += chains1[b].size() > 1;
  }
  // Reversing a chain of one entry changes nothing, so the order checks prove something only if
  // some bucket holds several.
  EXPECT_GT(shared, 0u);
}

TEST_F(MediaStore, OneEntryFileLayout) {
  const std::string file = dir_.file("one.qzmed");
  Store s(make());
  // Eight different bytes make any slip in byte order or width visible; a small index would hide
  // it among zeros.
  ASSERT_EQ(put(s.p, 0x0102030405060708ull, "abc", "a.txt", "text/plain", QZ_MEDIA_DOCUMENT), 0);
  ASSERT_EQ(media_save_index(s.p, file.c_str()), 0);
  QZ_MediaEntry e;
  // The store takes the creation time from the clock, so the expected bytes can be completed only
  // by asking for it.
  ASSERT_EQ(media_get_info(s.p, 0x0102030405060708ull, &e), 0);
  std::free(e.filename);
  std::free(e.mime_type);

  Bytes want = header(1);          // "QZMED", version 1, count 1
  want.u64(0x0102030405060708ull)  // vector_index
      .u32(3)                      // type: document
      .raw(kAbcHash)               // 64 hex characters, no NUL
      .u32(5)
      .raw("a.txt")  // file name
      .u64(3)        // file_size
      .u32(10)
      .raw("text/plain")   // MIME type
      .u64(e.created_at);  // created_at
  EXPECT_EQ(read_file(file), want.s);
  // Checks the helper itself against literal bytes. The explicit length is needed because the text
  // contains NULs, at which a plain C string would end.
  EXPECT_EQ(want.s.substr(0, 17), std::string("QZMED\x01\0\0\0\x01\0\0\0\0\0\0\0", 17));

  // An entry without name or MIME type: both lengths 0.
  Store empty(make());
  ASSERT_EQ(put(empty.p, 1, "abc"), 0);
  ASSERT_EQ(media_save_index(empty.p, file.c_str()), 0);
  ASSERT_EQ(media_get_info(empty.p, 1, &e), 0);
  EXPECT_EQ(read_file(file), header(1).entry(1, 4, kAbcHash, "", 3, "", e.created_at).s);
}

TEST_F(MediaStore, LoaderRefusesMalformedFiles) {
  const std::string good = std::string(kAbcHash);
  std::string upper = good;
  upper[0] = 'B';
  // Filled up to 64 characters, 22 of path and 42 of 'a', so that the length is right and only the
  // characters can be the reason for the refusal.
  const std::string escape = "../../../../etc/passwd" + std::string(64 - 22, 'a');
  // 63 characters then the name length's first byte (0) in the 64th place.
  const std::string short_hash = header(1).entry(1, 4, good.substr(0, 63), "", 3, "", 0).s;
  // The rows mostly differ from a good file in one respect, so each refusal points to one check.
  // The cut file keeps 50 bytes of its entry: the index, the type and the first 38 characters of
  // the hash.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"version 2", header(0, 2).s},
      {"another magic", header(0, 1, "QZMEX").s},
      {"hash with ../", header(1).entry(1, 4, escape, "", 3, "", 0).s},
      {"upper-case hash", header(1).entry(1, 4, upper, "", 3, "", 0).s},
      {"63-character hash", short_hash},
      {"type 5", header(1).entry(1, 5, good, "", 3, "", 0).s},
      {"duplicate index",
       header(2).entry(1, 4, good, "", 3, "", 0).entry(1, 4, good, "", 3, "", 0).s},
      {"count beyond the file", header(uint64_t{1} << 62).entry(1, 4, good, "", 3, "", 0).s},
      {"absurd name length", header(1).u64(1).u32(4).raw(good).u32(0xFFFFFFF0u).s},
      {"absurd MIME length", header(1).u64(1).u32(4).raw(good).u32(0).u64(3).u32(0x7FFFFFFFu).s},
      {"cut in an entry", header(1).entry(1, 4, good, "name", 3, "mime", 0).s.substr(0, 17 + 50)},
      {"empty", ""},
  };
  const std::string file = dir_.file("bad.qzmed");
  for (const Case& c : cases) {
    write_file(file, c.bytes);
    QZ_MediaStore* s = media_load_index(file.c_str(), blobs_.c_str());
    EXPECT_EQ(s, nullptr) << c.what;
    media_destroy(s);
  }
  // The well-formed counterpart loads, and a name of length 0 comes back null.
  write_file(file, header(2).entry(1, 4, good, "", 3, "", 0).entry(2, 0, good, "x", 3, "", 0).s);
  // Both entries carry the same hash, which is allowed: only a repeated index is refused. The
  // total of 6 comes from the sizes in the file, as no blob was written.
  Store s(media_load_index(file.c_str(), blobs_.c_str()));
  ASSERT_NE(s.p, nullptr);
  EXPECT_EQ(media_count(s.p), 2u);
  EXPECT_EQ(media_total_size(s.p), 6u);

  EXPECT_EQ(media_load_index(nullptr, blobs_.c_str()), nullptr);
  EXPECT_EQ(media_load_index(file.c_str(), nullptr), nullptr);
  EXPECT_EQ(media_load_index(dir_.file("missing").c_str(), blobs_.c_str()), nullptr);
}

TEST_F(MediaStore, AFailedSaveLeavesTheOldIndexFile) {
  const std::string file = dir_.file("index.qzmed");
  Store s(make());
  ASSERT_EQ(put(s.p, 1, "abc"), 0);
  ASSERT_EQ(media_save_index(s.p, file.c_str()), 0);
  const std::string old = read_file(file);
  // The second entry makes the store differ from the saved file, so a save that wrongly replaced
  // the file would change the bytes compared below.
  ASSERT_EQ(put(s.p, 2, "abcd", "more"), 0);
  using K = qz_test::FaultIo;
  for (unsigned kind : {K::kOpen, K::kWrite, K::kSync, K::kRename}) {
    SCOPED_TRACE(kind);
    K io;
    io.fail_nth(kind, 1, ENOSPC);
    EXPECT_EQ(media_save_index(s.p, file.c_str()), -1);
    EXPECT_TRUE(io.fired());
    EXPECT_EQ(read_file(file), old);
  }
  // No temporary file may remain after any of the four failures. The blob directory lies here too,
  // but files_in counts regular files only.
  EXPECT_EQ(files_in(dir_.file("")), std::set<std::string>{"index.qzmed"});
  EXPECT_EQ(media_save_index(s.p, nullptr), -1);
  EXPECT_EQ(media_save_index(nullptr, file.c_str()), -1);
  ASSERT_EQ(media_save_index(s.p, file.c_str()), 0);
  Store t(media_load_index(file.c_str(), blobs_.c_str()));
  ASSERT_NE(t.p, nullptr);
  EXPECT_EQ(media_count(t.p), 2u);
}

TEST_F(MediaStore, LoaderSurvivesEveryTruncationAndRandomFlips) {
  const std::string file = dir_.file("fuzz.qzmed");
  std::string good;
  {
    Store s(make());
    ASSERT_EQ(put(s.p, 1, "abc", "a", "text/plain"), 0);
    ASSERT_EQ(put(s.p, 2, "abc"), 0);
    ASSERT_EQ(put(s.p, 300, "xyz", nullptr, "m"), 0);
    ASSERT_EQ(media_save_index(s.p, file.c_str()), 0);
    good = read_file(file);
  }
  // Stops one byte short of the whole file, so each input is a strict prefix and must be refused,
  // even one that lacks only the last byte of the last entry's time.
  for (size_t len = 0; len < good.size(); ++len) {
    write_file(file, good.substr(0, len));
    QZ_MediaStore* s = media_load_index(file.c_str(), blobs_.c_str());
    EXPECT_EQ(s, nullptr) << len;
    media_destroy(s);
  }
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
    write_file(file, bytes);
    QZ_MediaStore* s = media_load_index(file.c_str(), blobs_.c_str());
    // Either outcome is accepted: a flip inside a name or a time can leave a well-formed file, and
    // two flips can hit the same bit and cancel out.
    if (s) {
      // Whatever loaded must be usable and its paths stay in the directory.
      EXPECT_LE(media_count(s), 3u);
      // A flip may have changed an index, so the lookups below are allowed to fail; only the
      // results of those that succeed are checked.
      for (size_t v : {size_t{1}, size_t{2}, size_t{300}}) {
        char path[1024];
        if (media_get_path(s, v, path, sizeof path) == 0) {
          // A hash containing a slash would give the path another parent, so this comparison shows
          // that damaged hashes do not lead out of the directory.
          EXPECT_EQ(fs::path(path).parent_path().string(), blobs_);
        }
        QZ_MediaEntry e;
        if (media_get_info(s, v, &e) == 0) {
          std::free(e.filename);
          std::free(e.mime_type);
        }
      }
      media_destroy(s);
    }
  }
}

}  // namespace

}  // namespace media_store_test
