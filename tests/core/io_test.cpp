#include "core/io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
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

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const QZ_Metadata* m) {
  Pairs out;
  for (; m; m = m->next) out.emplace_back(m->key, m->value);
  return out;
}

// A pair list as a section that carries reserved pairs writes it: the caller's pairs through
// write_caller_pairs' key rule, then the given reserved pairs as they are.
std::string section_list(const Pairs& callers, const Pairs& reserved) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  qz::Writer w(f);
  w.u32(static_cast<uint32_t>(callers.size() + reserved.size()));
  for (const auto& [k, v] : callers) {
    qz::write_caller_key(w, k.c_str());
    w.string(v.c_str());
  }
  for (const auto& [k, v] : reserved) {
    w.string(k.c_str());
    w.string(v.c_str());
  }
  std::fclose(f);
  EXPECT_TRUE(w.ok());
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace

TEST(Io, CallerKeysUnderTheReservedPrefixComeBackAsTheCallers) {
  const Pairs callers = {{"n", "1"},          {qz::kReservedDeletedKey, "1"},
                         {"__qz__.", "bare"}, {"__qz__.__qz__.id", "7"},
                         {"__qz_.", "near"},  {"", "empty key"}};
  const Pairs reserved = {{qz::kReservedIdKey, "3"}};
  const std::string bytes = section_list(callers, reserved);
  // A key is a u32 length and its bytes; the escaped one is the prefix, a NUL, the key.
  const std::string escaped = std::string("\x16\0\0\0__qz__.\0", 12) + qz::kReservedDeletedKey;
  EXPECT_NE(bytes.find(escaped), std::string::npos);

  qz::Reader r(bytes.data(), bytes.size());
  QZ_Metadata* back = nullptr;
  QZ_Metadata* kept = nullptr;
  ASSERT_TRUE(qz::read_metadata_pairs(r, &back, &kept));
  Pairs want(callers.rbegin(), callers.rend());  // set one by one, as read_metadata_pairs does
  EXPECT_EQ(pairs_of(back), want);
  EXPECT_EQ(pairs_of(kept), reserved);
  EXPECT_EQ(qz::find_reserved_pair(kept, qz::kReservedDeletedKey), nullptr);
  metadata_free(back);
  metadata_free(kept);

  // A reader that knows no escape sees the bare prefix: a reserved pair, dropped with the rest.
  qz::Reader plain(bytes.data(), bytes.size());
  ASSERT_TRUE(qz::read_metadata_pairs(plain, &back));
  EXPECT_EQ(qz::find_reserved_pair(back, qz::kReservedDeletedKey), nullptr);
  qz::strip_reserved_pairs(&back);
  EXPECT_EQ(pairs_of(back), (Pairs{{"", "empty key"}, {"__qz_.", "near"}, {"n", "1"}}));
  metadata_free(back);

  for (size_t cut = 0; cut < bytes.size(); ++cut) {  // every truncation fails cleanly
    qz::Reader t(bytes.data(), cut);
    back = kept = reinterpret_cast<QZ_Metadata*>(&cut);
    EXPECT_FALSE(qz::read_metadata_pairs(t, &back, &kept));
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(kept, nullptr);
  }
}

// Lists no escape wrote: unescaped keys under the prefix are reserved, as they always were,
// and an escaped key's rest ends at its own first NUL.
TEST(Io, UnescapedKeysStayReservedAndEscapedKeysEndAtTheirNul) {
  const Pairs old = {{"n", "1"}, {qz::kReservedDeletedKey, "1"}, {"__qz__.x", "y"}};
  const std::string bytes = section_list({}, old);
  qz::Reader r(bytes.data(), bytes.size());
  QZ_Metadata* back = nullptr;
  QZ_Metadata* kept = nullptr;
  ASSERT_TRUE(qz::read_metadata_pairs(r, &back, &kept));
  EXPECT_EQ(pairs_of(back), (Pairs{{"n", "1"}}));
  EXPECT_STREQ(qz::find_reserved_pair(kept, qz::kReservedDeletedKey), "1");
  EXPECT_EQ(pairs_of(kept), (Pairs{{"__qz__.x", "y"}, {qz::kReservedDeletedKey, "1"}}));
  metadata_free(back);
  metadata_free(kept);

  std::string hostile;
  qz::append_u32(hostile, 1);
  const std::string key("__qz__.\0__qz__.a\0b", 18);
  qz::append_u32(hostile, static_cast<uint32_t>(key.size()));
  hostile += key;
  qz::append_u32(hostile, 1);
  hostile += "v";
  qz::Reader h(hostile.data(), hostile.size());
  ASSERT_TRUE(qz::read_metadata_pairs(h, &back, &kept));
  EXPECT_EQ(pairs_of(back), (Pairs{{"__qz__.a", "v"}}));
  EXPECT_EQ(kept, nullptr);
  metadata_free(back);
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
