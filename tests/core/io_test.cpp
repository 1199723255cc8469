#include "core/io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/reserved.hpp"
#include "core/temp_dir_util.hpp"
#include "schema/vector.h"

namespace io_test {

namespace {

using qz_test::read_file;

std::vector<unsigned char> write_to_memory(void (*fill)(qz::Writer&)) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  qz::Writer w(f);
  fill(w);
  std::fclose(f);
  std::vector<unsigned char> out(buf, buf + len);
  std::free(buf);
  return out;
}

TEST(Io, LittleEndianFields) {
  auto bytes = write_to_memory([](qz::Writer& w) {
    w.u32(0x01020304u);
    w.u64(0x1122334455667788ull);
    w.f32(1.0f);
    w.string("ab");
  });
  const std::vector<unsigned char> want = {0x04, 0x03, 0x02, 0x01,                          // u32
                                           0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // u64
                                           0x00, 0x00, 0x80, 0x3F,                          // 1.0f
                                           0x02, 0x00, 0x00, 0x00, 'a',  'b'};  // string
  EXPECT_EQ(bytes, want);
  qz::Reader r(bytes.data(), bytes.size());
  uint32_t a;
  uint64_t b;
  float c;
  std::string s;
  ASSERT_TRUE(r.u32(a) && r.u64(b) && r.f32(c) && r.string(s));
  EXPECT_EQ(a, 0x01020304u);
  EXPECT_EQ(b, 0x1122334455667788ull);
  EXPECT_EQ(c, 1.0f);
  EXPECT_EQ(s, "ab");
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.u8(*reinterpret_cast<uint8_t*>(&a)));
}

TEST(Io, ReaderRefusesCountsBeyondInput) {
  const unsigned char huge_len[] = {0xFF, 0xFF, 0xFF, 0x7F, 'x'};
  qz::Reader r(huge_len, sizeof huge_len);
  std::string s;
  EXPECT_FALSE(r.string(s));  // length 2^31-1 with 1 byte left: refused before allocating
  qz::Reader r2(huge_len, sizeof huge_len);
  EXPECT_TRUE(r2.count(1, 5));
  EXPECT_FALSE(r2.count(2, 5));
  EXPECT_FALSE(r2.count(UINT64_MAX, 2));  // overflow of the product
}

TEST(Io, MetadataPairsReverseOnReadAndStripReserved) {
  const char* keys[] = {"a", qz::kReservedDeletedKey, "b", "a"};
  const char* vals[] = {"1", "1", "2", "3"};
  QZ_Metadata* list = metadata_from_keys_values(keys, vals, 4);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  qz::Writer w(f);
  qz::write_metadata_pairs(w, list);
  std::fclose(f);
  metadata_free(list);

  qz::Reader r(buf, len);
  QZ_Metadata* back = nullptr;
  ASSERT_TRUE(qz::read_metadata_pairs(r, &back));
  EXPECT_STREQ(qz::find_reserved_pair(back, qz::kReservedDeletedKey), "1");
  qz::strip_reserved_pairs(&back);
  // Set one by one: b is prepended after a, and the repeated key a keeps its later value 3.
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->key, "b");
  ASSERT_NE(back->next, nullptr);
  EXPECT_STREQ(back->next->key, "a");
  EXPECT_STREQ(back->next->value, "3");
  EXPECT_EQ(back->next->next, nullptr);
  metadata_free(back);

  for (size_t cut = 0; cut < len; ++cut) {  // every truncation fails cleanly
    qz::Reader t(buf, cut);
    QZ_Metadata* m = nullptr;
    EXPECT_FALSE(qz::read_metadata_pairs(t, &m));
    EXPECT_EQ(m, nullptr);
  }
  std::free(buf);
}

TEST(Io, AtomicFileReplacesOnlyOnCommit) {
  char dir[] = "/tmp/qz_io_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f.bin";
  {
    qz::AtomicFile a(path);
    ASSERT_NE(a.file(), nullptr);
    std::fputs("old", a.file());
    ASSERT_TRUE(a.commit());
  }
  {
    qz::AtomicFile b(path);
    std::fputs("new and abandoned", b.file());
  }  // not committed: the temporary goes, the old file stays
  FILE* f = std::fopen(path.c_str(), "rb");
  char got[32] = {};
  ASSERT_NE(f, nullptr);
  size_t n = std::fread(got, 1, sizeof got - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(got, n), "old");
  EXPECT_EQ(std::fopen((path + ".tmp").c_str(), "rb"), nullptr);
  std::remove(path.c_str());
  rmdir(dir);
}

// The temporary file is always made new: a stale regular file under its name is replaced, and
// anything else there (a link that would carry the save to another file, a directory) fails the
// save, which then removes the name as it removes its own temporary file (a link goes, a
// directory stays). "precious", what the links name, is never written or created.
TEST(Io, AtomicFileMakesItsTemporaryFileNew) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    void (*plant)(const std::string& tmp, const std::string& precious);
    bool saves;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, true},
      {"stale file", [](const std::string& t, const std::string&) { std::ofstream(t) << "stale"; },
       true},
      {"hard link", [](const std::string& t, const std::string& p) { fs::create_hard_link(p, t); },
       true},
      {"symlink", [](const std::string& t, const std::string& p) { fs::create_symlink(p, t); },
       false},
      {"dangling symlink",
       [](const std::string& t, const std::string& p) { fs::create_symlink(p + ".new", t); },
       false},
      {"directory", [](const std::string& t, const std::string&) { fs::create_directory(t); },
       false},
  };
  char dir[] = "/tmp/qz_io_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/victim", tmp = path + ".tmp";
  const std::string precious = std::string(dir) + "/precious";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    std::ofstream(path) << "old";
    std::ofstream(precious) << "precious";
    c.plant(tmp, precious);
    bool saved = false;
    {
      qz::AtomicFile a(path);
      if (a.file()) {
        std::fputs("new", a.file());
        saved = a.commit();
      }
    }
    EXPECT_EQ(saved, c.saves);
    EXPECT_EQ(read_file(path), c.saves ? "new" : "old");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(precious), "precious");
    EXPECT_FALSE(fs::exists(precious + ".new"));
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp)), std::string(c.what) == "directory");
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace io_test
