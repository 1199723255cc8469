// Collection aliases: slot placement by FNV-1a, probe runs that collide and wrap, deletes that
// keep the rest reachable (checked against a plain map), limits, stamps, and the alias file
// (exact bytes, round trip, atomic replacement, hostile input).
#include "api/alias.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fault_io.hpp"
#include "core/temp_dir_util.hpp"

namespace alias_test {

namespace {

struct MgrDel {
  void operator()(QZ_AliasManager* m) const { alias_manager_destroy(m); }
};
using Mgr = std::unique_ptr<QZ_AliasManager, MgrDel>;

// The table's slot hash, written out here on its own so that placement is checked against the
// published function rather than against the library's copy of it.
size_t slot_of(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h % 256;
}

// Names "n0", "n1", ... grouped by home slot, enough for several per slot.
const std::vector<std::vector<std::string>>& names_by_slot() {
  static const auto table = [] {
    std::vector<std::vector<std::string>> t(256);
    for (int i = 0; i < 20000; ++i) {
      std::string n = "n" + std::to_string(i);
      t[slot_of(n)].push_back(n);
    }
    return t;
  }();
  return table;
}

const std::string& name_at(size_t slot, size_t k) { return names_by_slot()[slot].at(k); }

struct Info {
  std::string alias, collection;
  uint64_t created_at, updated_at;
  bool operator==(const Info&) const = default;
};

std::vector<Info> list(const QZ_AliasManager* m) {
  QZ_AliasInfo* l = nullptr;
  size_t n = 99;
  EXPECT_EQ(alias_list(m, &l, &n), 0);
  std::vector<Info> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({l[i].alias_name, l[i].collection_name, l[i].created_at, l[i].updated_at});
  alias_free_list(l, n);
  return out;
}

std::vector<std::string> aliases(const QZ_AliasManager* m) {
  std::vector<std::string> out;
  for (const Info& i : list(m)) out.push_back(i.alias);
  return out;
}

std::string resolved(const QZ_AliasManager* m, const std::string& alias) {
  const char* c = alias_resolve(m, alias.c_str());
  return c ? c : "<null>";
}

using qz_test::TempDir;

using qz_test::read_file;
using qz_test::write_file;

void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
std::string record(const std::string& alias, const std::string& collection, uint64_t created,
                   uint64_t updated) {
  std::string s;
  put_u32(s, static_cast<uint32_t>(alias.size()));
  s += alias;
  put_u32(s, static_cast<uint32_t>(collection.size()));
  s += collection;
  put_u64(s, created);
  put_u64(s, updated);
  return s;
}

TEST(Alias, ListFollowsSlotOrderOfTheHash) {
  Mgr m(alias_manager_create());
  // One name in each of these slots, created in an order unlike slot order.
  const size_t slots[] = {200, 3, 128, 0, 255, 77};
  for (size_t s : slots) ASSERT_EQ(alias_create(m.get(), name_at(s, 0).c_str(), "c"), 0);
  std::vector<std::string> want;
  for (size_t s : {0, 3, 77, 128, 200, 255}) want.push_back(name_at(s, 0));
  EXPECT_EQ(aliases(m.get()), want);
}

TEST(Alias, CollidingRunWrapsFromLastSlotToFirstAndSurvivesDeletes) {
  Mgr m(alias_manager_create());
  const std::string a = name_at(255, 0), b = name_at(255, 1), c = name_at(255, 2);
  const std::string z = name_at(0, 0);  // home slot 0, pushed along by the wrapped run
  for (const std::string& n : {a, b, c, z})
    ASSERT_EQ(alias_create(m.get(), n.c_str(), ("to_" + n).c_str()), 0);
  // a at 255, b at 0, c at 1, z at 2.
  EXPECT_EQ(aliases(m.get()), (std::vector<std::string>{b, c, z, a}));

  // Deleting a moves b to 255, then c to 0 and z (whose home is 0) to 1.
  ASSERT_EQ(alias_delete(m.get(), a.c_str()), 0);
  EXPECT_EQ(aliases(m.get()), (std::vector<std::string>{c, z, b}));
  for (const std::string& n : {b, c, z}) EXPECT_EQ(resolved(m.get(), n), "to_" + n);
  EXPECT_EQ(resolved(m.get(), a), "<null>");
  EXPECT_EQ(alias_delete(m.get(), a.c_str()), -1);

  // Deleting the run's middle leaves the others reachable.
  ASSERT_EQ(alias_delete(m.get(), c.c_str()), 0);
  EXPECT_EQ(aliases(m.get()), (std::vector<std::string>{z, b}));
  EXPECT_EQ(resolved(m.get(), b), "to_" + b);
  EXPECT_EQ(resolved(m.get(), z), "to_" + z);
  EXPECT_EQ(alias_count(m.get()), 2u);
}

// Random create, update, swap and delete against a std::map, over names that pile into a few
// slots (runs that collide, wrap from 255 to 0 and merge), plus spread names enough to fill the
// table. After every step each alias resolves to its collection and the counts agree.
TEST(Alias, MatchesPlainMapUnderRandomOperations) {
  std::vector<std::string> pool;
  for (size_t s : {254, 255, 0, 1, 128})
    for (size_t k = 0; k < 12; ++k) pool.push_back(name_at(s, k));
  for (size_t s = 0; s < 256; ++s) pool.push_back(name_at(s, 20));
  std::mt19937 rng(12345);
  auto pick = [&] { return pool[rng() % pool.size()]; };

  for (int round = 0; round < 3; ++round) {
    Mgr m(alias_manager_create());
    std::map<std::string, std::string> model;
    bool filled = false;
    for (int step = 0; step < 4000; ++step) {
      // Phases that grow the table to full and then drain it.
      int create_weight = (step / 1000) % 2 == 0 ? 80 : 20;
      std::string a = pick(), coll = "c" + std::to_string(rng() % 1000);
      int op = static_cast<int>(rng() % 100);
      if (op < create_weight) {
        int want = model.count(a) || model.size() >= 256 ? -1 : 0;
        ASSERT_EQ(alias_create(m.get(), a.c_str(), coll.c_str()), want) << step;
        if (want == 0) model[a] = coll;
      } else if (op < create_weight + 5) {
        int want = model.count(a) ? 0 : -1;
        ASSERT_EQ(alias_update(m.get(), a.c_str(), coll.c_str()), want) << step;
        if (want == 0) model[a] = coll;
      } else if (op < create_weight + 10) {
        std::string b = pick();
        int want = model.count(a) && model.count(b) ? 0 : -1;
        ASSERT_EQ(alias_swap(m.get(), a.c_str(), b.c_str()), want) << step;
        if (want == 0) std::swap(model[a], model[b]);
      } else {
        int want = model.count(a) ? 0 : -1;
        ASSERT_EQ(alias_delete(m.get(), a.c_str()), want) << step;
        model.erase(a);
      }
      filled = filled || model.size() == 256;
      ASSERT_EQ(alias_count(m.get()), model.size()) << step;
      for (const auto& [alias, collection] : model)
        ASSERT_EQ(resolved(m.get(), alias), collection) << step << " " << alias;
      if (step % 50 == 0) {
        for (const std::string& n : pool)
          ASSERT_EQ(alias_exists(m.get(), n.c_str()), model.count(n) ? 1 : 0) << step << " " << n;
        std::map<std::string, std::string> listed;
        for (const Info& i : list(m.get())) listed[i.alias] = i.collection;
        ASSERT_EQ(listed, model) << step;
      }
    }
    EXPECT_TRUE(filled);
  }
}

TEST(Alias, FullTableRefusesThe257thUntilADelete) {
  Mgr m(alias_manager_create());
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(alias_create(m.get(), ("a" + std::to_string(i)).c_str(), "c"), 0) << i;
  EXPECT_EQ(alias_create(m.get(), "one_more", "c"), -1);
  EXPECT_EQ(alias_create(m.get(), "a7", "c"), -1);     // present, and full
  EXPECT_EQ(resolved(m.get(), "one_more"), "<null>");  // a search of a full table ends
  EXPECT_EQ(alias_count(m.get()), 256u);
  ASSERT_EQ(alias_delete(m.get(), "a100"), 0);
  EXPECT_EQ(alias_create(m.get(), "one_more", "c2"), 0);
  EXPECT_EQ(resolved(m.get(), "one_more"), "c2");
  for (int i = 0; i < 256; ++i) {
    if (i == 100) continue;
    EXPECT_EQ(resolved(m.get(), "a" + std::to_string(i)), "c") << i;
  }
}

TEST(Alias, ArgumentsAndLengthLimits) {
  Mgr m(alias_manager_create());
  const std::string a127(127, 'a'), a128(128, 'a'), c255(255, 'c'), c256(256, 'c');
  struct Case {
    const char* alias;
    const char* collection;
    int want;
  } cases[] = {
      {a127.c_str(), "c", 0},           {a128.c_str(), "c", -1}, {"x", c255.c_str(), 0},
      {"y", c256.c_str(), -1},          {nullptr, "c", -1},      {"z", nullptr, -1},
      {"", "empty alias is a name", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(alias_create(m.get(), c.alias, c.collection), c.want) << (c.alias ? c.alias : "null");
  EXPECT_EQ(alias_create(nullptr, "a", "c"), -1);
  EXPECT_EQ(alias_create(m.get(), "x", "again"), -1);
  EXPECT_EQ(resolved(m.get(), a127), "c");
  EXPECT_EQ(resolved(m.get(), "x"), c255);
  EXPECT_EQ(resolved(m.get(), a128), "<null>");
  EXPECT_EQ(resolved(m.get(), ""), "empty alias is a name");

  EXPECT_EQ(alias_update(m.get(), "x", c256.c_str()), -1);
  EXPECT_EQ(resolved(m.get(), "x"), c255);
  EXPECT_EQ(alias_update(m.get(), "nope", "c"), -1);
  EXPECT_EQ(alias_update(m.get(), nullptr, "c"), -1);
  EXPECT_EQ(alias_update(m.get(), "x", nullptr), -1);
  EXPECT_EQ(alias_delete(m.get(), nullptr), -1);
  EXPECT_EQ(alias_delete(nullptr, "x"), -1);
  EXPECT_EQ(alias_exists(nullptr, "x"), 0);
  EXPECT_EQ(alias_exists(m.get(), nullptr), 0);
  EXPECT_EQ(alias_resolve(nullptr, "x"), nullptr);
  EXPECT_EQ(alias_swap(m.get(), "x", nullptr), -1);
  EXPECT_EQ(alias_count(nullptr), 0u);
  QZ_AliasInfo info{};
  EXPECT_EQ(alias_get_info(m.get(), "nope", &info), -1);
  EXPECT_EQ(info.alias_name, nullptr);
  EXPECT_EQ(alias_get_info(m.get(), "x", nullptr), -1);
  QZ_AliasInfo* l = nullptr;
  size_t n = 0;
  EXPECT_EQ(alias_list(nullptr, &l, &n), -1);
  EXPECT_EQ(alias_list(m.get(), nullptr, &n), -1);
  EXPECT_EQ(alias_list(m.get(), &l, nullptr), -1);
  alias_free_list(nullptr, 3);
  alias_manager_destroy(nullptr);

  Mgr empty(alias_manager_create());
  l = reinterpret_cast<QZ_AliasInfo*>(&n);
  n = 7;
  EXPECT_EQ(alias_list(empty.get(), &l, &n), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(Alias, UpdateAndSwapRepointAndStamp) {
  Mgr m(alias_manager_create());
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(alias_create(m.get(), "a", "c1"), 0);
  ASSERT_EQ(alias_create(m.get(), "b", "c2"), 0);
  QZ_AliasInfo info;
  ASSERT_EQ(alias_get_info(m.get(), "a", &info), 0);
  EXPECT_STREQ(info.alias_name, "a");
  EXPECT_STREQ(info.collection_name, "c1");
  EXPECT_EQ(info.created_at, info.updated_at);
  uint64_t created_a = info.created_at;
  std::free(info.alias_name);
  std::free(info.collection_name);

  ASSERT_EQ(alias_swap(m.get(), "a", "b"), 0);
  EXPECT_EQ(resolved(m.get(), "a"), "c2");
  EXPECT_EQ(resolved(m.get(), "b"), "c1");
  std::vector<Info> l = list(m.get());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].updated_at, l[1].updated_at);  // one stamp for both
  for (const Info& i : l) EXPECT_GE(i.updated_at, i.created_at);

  EXPECT_EQ(alias_swap(m.get(), "a", "unknown"), -1);
  EXPECT_EQ(list(m.get()), l);  // nothing changed

  ASSERT_EQ(alias_update(m.get(), "a", "c3"), 0);
  uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(alias_get_info(m.get(), "a", &info), 0);
  EXPECT_STREQ(info.collection_name, "c3");
  EXPECT_EQ(info.created_at, created_a);
  EXPECT_GE(info.updated_at, before);
  EXPECT_LE(info.updated_at, after);
  std::free(info.alias_name);
  std::free(info.collection_name);
}

TEST(AliasFile, BytesRoundTripAndAtomicReplace) {
  TempDir dir("alias");
  const std::string path = dir.file("aliases.bin");
  // The file's records are the only way to set times, so load a crafted file and save it back.
  const std::string one = name_at(10, 0), two = name_at(9, 0);
  std::string bytes;
  put_u32(bytes, 2);                                       // count
  bytes += record(two, "coll_b", 1700000000, 1700000500);  // slot 9
  bytes += record(one, "coll_a", 1600000000, 1650000000);  // slot 10
  write_file(path, bytes);
  Mgr m(alias_load(path.c_str()));
  ASSERT_TRUE(m);
  EXPECT_EQ(list(m.get()), (std::vector<Info>{{two, "coll_b", 1700000000, 1700000500},
                                              {one, "coll_a", 1600000000, 1650000000}}));
  const std::string copy = dir.file("copy.bin");
  ASSERT_EQ(alias_save(m.get(), copy.c_str()), 0);
  EXPECT_EQ(read_file(copy), bytes);
  EXPECT_FALSE(std::filesystem::exists(copy + ".tmp"));

  // The exact layout, spelled out for one record.
  Mgr small(alias_manager_create());
  std::string expect_head = std::string("\x01\x00\x00\x00", 4)             // count 1
                            + std::string("\x02\x00\x00\x00", 4) + "al"    // alias
                            + std::string("\x03\x00\x00\x00", 4) + "col";  // collection
  ASSERT_EQ(alias_create(small.get(), "al", "col"), 0);
  ASSERT_EQ(alias_save(small.get(), copy.c_str()), 0);
  std::string written = read_file(copy);
  ASSERT_EQ(written.size(), expect_head.size() + 16);  // then two u64 times
  EXPECT_EQ(written.substr(0, expect_head.size()), expect_head);

  // A full table with wrapped runs comes back whole. Records are placed again in file order, so
  // an entry that had wrapped from slot 255 to 0 is read first and now takes 255 itself: the
  // slots may differ, the aliases may not.
  Mgr full(alias_manager_create());
  for (size_t k = 0; k < 5; ++k)
    ASSERT_EQ(alias_create(full.get(), name_at(255, k).c_str(), "w"), 0);
  for (int i = 0; alias_count(full.get()) < 256; ++i)
    alias_create(full.get(), ("f" + std::to_string(i)).c_str(), ("c" + std::to_string(i)).c_str());
  ASSERT_EQ(alias_save(full.get(), path.c_str()), 0);
  Mgr back(alias_load(path.c_str()));
  ASSERT_TRUE(back);
  auto by_name = [](std::vector<Info> v) {
    std::sort(v.begin(), v.end(), [](const Info& a, const Info& b) { return a.alias < b.alias; });
    return v;
  };
  EXPECT_EQ(by_name(list(back.get())), by_name(list(full.get())));
  for (const Info& i : list(full.get())) EXPECT_EQ(resolved(back.get(), i.alias), i.collection);
  EXPECT_EQ(aliases(full.get()).back(), name_at(255, 0));
  EXPECT_EQ(aliases(back.get()).back(), name_at(255, 1));

  // An empty manager saves as a bare count and loads as an empty manager.
  Mgr none(alias_manager_create());
  ASSERT_EQ(alias_save(none.get(), copy.c_str()), 0);
  EXPECT_EQ(read_file(copy), std::string(4, '\0'));
  Mgr none_back(alias_load(copy.c_str()));
  ASSERT_TRUE(none_back);
  EXPECT_EQ(alias_count(none_back.get()), 0u);

  // A save that cannot write its temporary file fails and leaves the old file as it was.
  const std::string before = read_file(path);
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_EQ(alias_save(small.get(), path.c_str()), -1);
  EXPECT_EQ(read_file(path), before);
  {  // A disk that fills up: the first write to the temporary file fails.
    qz_test::FaultIo io;
    io.fail_nth(qz_test::FaultIo::kWrite, 1, ENOSPC);
    EXPECT_EQ(alias_save(full.get(), path.c_str()), -1);
  }
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(alias_save(small.get(), dir.file("missing/dir.bin").c_str()), -1);
  EXPECT_EQ(alias_save(nullptr, copy.c_str()), -1);
  EXPECT_EQ(alias_save(small.get(), nullptr), -1);
}

TEST(AliasFile, RefusesHostileHeadersAndRecords) {
  TempDir dir("alias");
  const std::string path = dir.file("bad.bin");
  auto head = [](uint32_t n) {
    std::string s;
    put_u32(s, n);
    return s;
  };
  std::string len_huge = head(1);
  put_u32(len_huge, 0xffffffffu);
  std::string coll_huge = head(1) + std::string("\x01\x00\x00\x00", 4) + "a";
  put_u32(coll_huge, 0xfffffff0u);
  std::string many_small;  // 256 records would need 256 * 24 bytes at least
  put_u32(many_small, 256);
  many_small += record("a", "c", 1, 1);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"count above the table", head(300) + record("a", "c", 1, 1)},
      {"count beyond the bytes", many_small},
      {"alias length beyond the bytes", len_huge},
      {"collection length beyond the bytes", coll_huge},
      {"alias of 128", head(1) + record(std::string(128, 'a'), "c", 1, 1)},
      {"collection of 256", head(1) + record("a", std::string(256, 'c'), 1, 1)},
      {"zero byte in an alias", head(1) + record(std::string("a\0b", 3), "c", 1, 1)},
      {"zero byte in a collection", head(1) + record("a", std::string("c\0", 2), 1, 1)},
      {"short count", std::string("\x01\x00", 2)},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    Mgr m(alias_load(path.c_str()));
    EXPECT_FALSE(m) << c.what;
  }
  // Limits themselves load; bytes after the records are ignored; duplicates are kept.
  write_file(path, head(3) + record(std::string(127, 'a'), std::string(255, 'c'), 1, 2) +
                       record("d", "x", 3, 4) + record("d", "y", 5, 6) + "trailing");
  Mgr ok(alias_load(path.c_str()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(alias_count(ok.get()), 3u);
  EXPECT_EQ(resolved(ok.get(), std::string(127, 'a')), std::string(255, 'c'));
  EXPECT_EQ(resolved(ok.get(), "d"), "x");
  ASSERT_EQ(alias_delete(ok.get(), "d"), 0);
  EXPECT_EQ(resolved(ok.get(), "d"), "y");

  EXPECT_FALSE(Mgr(alias_load(dir.file("absent.bin").c_str())));
  EXPECT_FALSE(Mgr(alias_load(nullptr)));
}

// Every truncation of a saved file, and files with random bytes flipped: null, or a manager
// that behaves (its list matches its count, every listed alias exists, and deleting every name
// empties it).
TEST(AliasFile, TruncatedAndCorruptedFilesGiveNullOrASoundManager) {
  TempDir dir("alias");
  const std::string path = dir.file("a.bin"), bad = dir.file("bad.bin");
  Mgr m(alias_manager_create());
  for (size_t k = 0; k < 4; ++k)
    ASSERT_EQ(alias_create(m.get(), name_at(255, k).c_str(), "wrap"), 0);
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(alias_create(m.get(), ("x" + std::to_string(i)).c_str(),
                           ("coll" + std::to_string(i)).c_str()),
              0);
  ASSERT_EQ(alias_save(m.get(), path.c_str()), 0);
  const std::string good = read_file(path);

  auto check_sound = [](QZ_AliasManager* l) {
    std::vector<Info> items = list(l);
    ASSERT_EQ(items.size(), alias_count(l));
    ASSERT_LE(items.size(), 256u);
    for (const Info& i : items) {
      ASSERT_LT(i.alias.size(), 128u);
      ASSERT_LT(i.collection.size(), 256u);
      ASSERT_EQ(alias_exists(l, i.alias.c_str()), 1);
    }
    for (const Info& i : items) {
      while (alias_exists(l, i.alias.c_str())) ASSERT_EQ(alias_delete(l, i.alias.c_str()), 0);
    }
    ASSERT_EQ(alias_count(l), 0u);
  };

  for (size_t cut = 0; cut < good.size(); ++cut) {
    write_file(bad, good.substr(0, cut));
    EXPECT_FALSE(Mgr(alias_load(bad.c_str()))) << cut;
  }
  std::mt19937 rng(7);
  for (int trial = 0; trial < 1000; ++trial) {
    std::string b = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
    write_file(bad, b);
    Mgr l(alias_load(bad.c_str()));
    if (l) check_sound(l.get());
  }
}

}  // namespace

}  // namespace alias_test
