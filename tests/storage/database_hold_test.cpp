// The hold an open database keeps on its file: every spelling of one file (a symlink, a hard
// link, a relative path, another log directory) meets it, in another process and in this one;
// it moves with the file across saves, which put a new file under the name; and it covers a
// database whose file does not exist yet, so two opens creating one file at once admit one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/database_file_util.hpp"

namespace database_hold_test {

using namespace qz_test;

namespace {

constexpr size_t kHoldDim = 2;

// QZ_WAL_DIR set (a non-null value) or left as it is for one scope.
class HoldWalDir {
 public:
  explicit HoldWalDir(const char* dir) {
    if (!dir) return;
    const char* old = std::getenv("QZ_WAL_DIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("QZ_WAL_DIR", dir, 1);
    set_ = true;
  }
  ~HoldWalDir() {
    if (!set_) return;
    if (had_)
      setenv("QZ_WAL_DIR", old_.c_str(), 1);
    else
      unsetenv("QZ_WAL_DIR");
  }
  HoldWalDir(const HoldWalDir&) = delete;
  HoldWalDir& operator=(const HoldWalDir&) = delete;

 private:
  bool set_ = false, had_ = false;
  std::string old_;
};

// One other spelling of "<dir>/two.db": made (again) by `make`, opened with QZ_WAL_DIR set to
// "<dir>/<wal_dir>" when that is not null.
struct HoldSpelling {
  const char* name;
  std::function<std::string(const TempDir&, const std::string& file)> make;
  const char* wal_dir;
};

// Spelled from the working directory, lexically: links in the path stay in it.
std::string hold_relative(const std::string& path) {
  return std::filesystem::path(path).lexically_relative(std::filesystem::current_path()).string();
}

std::vector<HoldSpelling> hold_spellings() {
  return {
      {"the same path", [](const TempDir&, const std::string& f) { return f; }, nullptr},
      {"the same path, another log directory",
       [](const TempDir&, const std::string& f) { return f; }, "logs"},
      {"a symlink beside it",
       [](const TempDir& d, const std::string&) {
         const std::string a = d.file("alias.db");
         ::unlink(a.c_str());
         EXPECT_EQ(::symlink("two.db", a.c_str()), 0);
         return a;
       },
       nullptr},
      {"an absolute symlink in another directory, another log directory",
       [](const TempDir& d, const std::string& f) {
         ::mkdir(d.file("other").c_str(), 0755);
         const std::string a = d.file("other/two.db");
         ::unlink(a.c_str());
         EXPECT_EQ(::symlink(f.c_str(), a.c_str()), 0);
         return a;
       },
       "logs"},
      {"a hard link",
       [](const TempDir& d, const std::string& f) {
         const std::string a = d.file("alias.db");
         ::unlink(a.c_str());
         EXPECT_EQ(::link(f.c_str(), a.c_str()), 0) << errno;
         return a;
       },
       nullptr},
      {"a relative path", [](const TempDir&, const std::string& f) { return hold_relative(f); },
       nullptr},
      {"a relative path through a symlinked directory",
       [](const TempDir& d, const std::string&) {
         const std::string l = d.file("here");
         ::unlink(l.c_str());
         EXPECT_EQ(::symlink(".", l.c_str()), 0);
         return hold_relative(d.file("here/./two.db"));
       },
       nullptr},
  };
}

std::string hold_wal_dir(const TempDir& d, const char* sub) {
  if (!sub) return "";
  const std::string w = d.file(sub);
  ::mkdir(w.c_str(), 0755);
  return w;
}

enum HoldOutcome { kHoldRefused = 0, kHoldOpened = 1, kHoldBroken = 2 };

// db_open of `path` in a child process: whether it was refused or opened.
int open_in_child(const std::string& path, const std::string& wal_dir) {
  const pid_t pid = ::fork();
  if (pid < 0) return kHoldBroken;
  if (pid == 0) {
    if (!wal_dir.empty()) setenv("QZ_WAL_DIR", wal_dir.c_str(), 1);
    QZ_Database* db = db_open(path.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT);
    const int code = db ? kHoldOpened : kHoldRefused;
    db_close(db);
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kHoldBroken;
  return WEXITSTATUS(status);
}

bool open_here(const std::string& path, const std::string& wal_dir) {
  HoldWalDir env(wal_dir.empty() ? nullptr : wal_dir.c_str());
  QZ_Database* db = db_open(path.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT);
  db_close(db);
  return db != nullptr;
}

void add_hold_rows(QZ_Database* db, float first, int n) {
  for (int i = 0; i < n; ++i) {
    float v[kHoldDim] = {first + static_cast<float>(i), 1.0f};
    ASSERT_EQ(db_add_vector(db, v, kHoldDim), 0);
  }
}

// Blocks until one byte arrives; false at end of file or on error.
bool hold_read_byte(int fd, char* c) {
  for (;;) {
    const ssize_t n = ::read(fd, c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool hold_write_byte(int fd, char c) {
  for (;;) {
    const ssize_t n = ::write(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

// While one handle has "two.db" open, an open under any spelling of it is refused, from
// another process and from this one; still after the handle's saves, each of which puts a new
// file under the name (a hard link made then names the new file); and admitted once it closed.
TEST(DatabaseHold, EverySpellingOfAnOpenDatabaseIsRefused) {
  for (const HoldSpelling& s : hold_spellings()) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const std::string file = dir.file("two.db");
    const std::string wal_dir = hold_wal_dir(dir, s.wal_dir);
    Db a(db_open(file.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(a);
    add_hold_rows(a.get(), 0, 5);
    ASSERT_EQ(db_save(a.get(), nullptr), 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "after the first save" : "after another save");
      const std::string alias = s.make(dir, file);
      EXPECT_EQ(open_in_child(alias, wal_dir), kHoldRefused);
      EXPECT_FALSE(open_here(alias, wal_dir));
      add_hold_rows(a.get(), 10.0f * static_cast<float>(round + 1), 5);
      ASSERT_EQ(db_save(a.get(), nullptr), 0);
    }
    const std::string alias = s.make(dir, file);
    a.reset();
    EXPECT_EQ(open_in_child(alias, wal_dir), kHoldOpened);
    EXPECT_TRUE(open_here(alias, wal_dir));
    Db back(db_open(file.c_str(), 0, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(back);
    EXPECT_EQ(database_count(back.get()), 15u);
  }
}

// Two processes: A holds "two.db" and logs its rows; B's open through a symlink or
// a hard link is refused, so B's log never applies to A's file: after A's save every one of
// A's rows reopens, under either name.
TEST(DatabaseHold, AliasWritesNeverReachAnOpenDatabase) {
  for (const bool symlinked : {true, false}) {
    SCOPED_TRACE(symlinked ? "symlink" : "hard link");
    TempDir dir;
    const std::string file = dir.file("two.db"), alias = dir.file("alias.db");
    Db a(db_open(file.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(a);
    add_hold_rows(a.get(), 0, 1);
    ASSERT_EQ(db_save(a.get(), nullptr), 0);
    if (symlinked)
      ASSERT_EQ(::symlink("two.db", alias.c_str()), 0);
    else
      ASSERT_EQ(::link(file.c_str(), alias.c_str()), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      QZ_Database* b = db_open(alias.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT);
      if (!b) ::_exit(kHoldRefused);
      for (int i = 0; i < 100; ++i) {
        float v[kHoldDim] = {1000.0f + static_cast<float>(i), 2.0f};
        db_add_vector(b, v, kHoldDim);
      }
      db_delete_vector_by_index(b, 10);
      db_close(b);
      ::_exit(kHoldOpened);
    }
    add_hold_rows(a.get(), 1, 99);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kHoldRefused);
    ASSERT_EQ(db_save(a.get(), nullptr), 0);
    const std::vector<Row> want = contents(a.get());
    ASSERT_EQ(want.size(), 100u);
    a.reset();
    Db back(db_open(file.c_str(), 0, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(back);
    EXPECT_EQ(contents(back.get()), want);
    back.reset();
    if (symlinked) {
      Db through(db_open(alias.c_str(), 0, QZ_INDEX_TYPE_FLAT));
      ASSERT_TRUE(through);
      EXPECT_EQ(contents(through.get()), want);
    }
  }
}

// A database whose file does not exist yet is held too, and no file is made for it: the open
// leaves no empty database file that a later open would fail to load.
TEST(DatabaseHold, NewDatabaseIsHeldBeforeItHasAFile) {
  TempDir dir;
  const std::string file = dir.file("new.db"), alias = dir.file("alias.db");
  ASSERT_EQ(::symlink("new.db", alias.c_str()), 0);  // dangling until a save makes the file
  {
    Db a(db_open(file.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT));
    ASSERT_TRUE(a);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(open_in_child(alias, ""), kHoldRefused);
    EXPECT_FALSE(open_here(alias, ""));
    EXPECT_FALSE(open_here(file, hold_wal_dir(dir, "logs")));
    add_hold_rows(a.get(), 0, 3);
    EXPECT_FALSE(exists(file)) << "only the log holds the rows until a save";
    ASSERT_EQ(db_save(a.get(), nullptr), 0);  // the first file under the name
    EXPECT_EQ(open_in_child(alias, ""), kHoldRefused);
    const std::string hard = dir.file("hard.db");
    ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
    EXPECT_EQ(open_in_child(hard, ""), kHoldRefused);
    EXPECT_FALSE(open_here(hard, ""));
  }
  EXPECT_EQ(db_open(dir.file("none.db").c_str(), 0, QZ_INDEX_TYPE_FLAT), nullptr);
  EXPECT_FALSE(exists(dir.file("none.db")));
  {
    // No directory for the file nor its lock: with the log elsewhere it still opens.
    HoldWalDir env(hold_wal_dir(dir, "logs").c_str());
    Db nowhere(db_open(dir.file("missing/x.db").c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT));
    EXPECT_TRUE(nowhere);
  }
  Db back(db_open(alias.c_str(), 0, QZ_INDEX_TYPE_FLAT));
  ASSERT_TRUE(back);
  EXPECT_EQ(database_count(back.get()), 3u);
}

// Two processes open one database that has no file yet, at once, each under its own spelling;
// the one admitted inserts a row and saves, the other must have been refused. Repeated, so
// either may win.
TEST(DatabaseHold, TwoOpensCreatingOneNewFileAtOnceAdmitOne) {
  const struct {
    const char* name;
    bool symlink;         // the child opens through a dangling symlink to the file
    const char* wal_dir;  // the child's log directory
  } races[] = {{"the same path", false, nullptr},
               {"the same path, another log directory", false, "logs"},
               {"a dangling symlink", true, nullptr}};
  for (const auto& race : races) {
    for (int trial = 0; trial < 12; ++trial) {
      SCOPED_TRACE(std::string(race.name) + ", trial " + std::to_string(trial));
      TempDir dir;
      const std::string file = dir.file("new.db");
      std::string child_path = file;
      if (race.symlink) {
        child_path = dir.file("alias.db");
        ASSERT_EQ(::symlink("new.db", child_path.c_str()), 0);
      }
      const std::string wal_dir = hold_wal_dir(dir, race.wal_dir);
      int go[2], report[2], done[2];
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(report), 0);
      ASSERT_EQ(::pipe(done), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (!wal_dir.empty()) setenv("QZ_WAL_DIR", wal_dir.c_str(), 1);
        char c = 0;
        if (!hold_read_byte(go[0], &c)) ::_exit(kHoldBroken);
        QZ_Database* db = db_open(child_path.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT);
        if (db) {
          float v[kHoldDim] = {7.0f, 7.0f};
          if (db_add_vector(db, v, kHoldDim) != 0 || db_save(db, nullptr) != 0)
            ::_exit(kHoldBroken);
        }
        // Held until the parent's open has been decided.
        if (!hold_write_byte(report[1], db ? 'o' : 'r') || !hold_read_byte(done[0], &c))
          ::_exit(kHoldBroken);
        db_close(db);
        ::_exit(0);
      }
      ASSERT_TRUE(hold_write_byte(go[1], 'g'));
      Db mine(db_open(file.c_str(), kHoldDim, QZ_INDEX_TYPE_FLAT));
      if (mine) {
        add_hold_rows(mine.get(), 3, 1);
        EXPECT_EQ(db_save(mine.get(), nullptr), 0);
      }
      char theirs = 0;
      EXPECT_TRUE(hold_read_byte(report[0], &theirs));
      EXPECT_TRUE(hold_write_byte(done[1], 'd'));
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      for (int fd : {go[0], go[1], report[0], report[1], done[0], done[1]}) ::close(fd);
      EXPECT_NE(static_cast<bool>(mine), theirs == 'o') << "exactly one open admitted";
      mine.reset();
      // The winner's save made the one file (the child's through the link replaces the link,
      // as every save does its name); no open left an empty file that would not load.
      std::vector<std::string> names = {file};
      if (child_path != file) names.push_back(child_path);
      size_t files = 0;
      for (const std::string& p : names) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++files;
        Db back(db_open(p.c_str(), 0, QZ_INDEX_TYPE_FLAT));
        ASSERT_TRUE(back) << p;
        EXPECT_EQ(database_count(back.get()), 1u) << p;
      }
      EXPECT_EQ(files, 1u);
    }
  }
}

}  // namespace database_hold_test
