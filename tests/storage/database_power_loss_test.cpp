// A scripted run of inserts, deletes, vector and metadata updates, saves and compactions against
// the file-interface double: every call of each kind failing in turn (the database reopens and
// holds exactly the writes it acknowledged), and a power loss at every sync boundary, its bytes
// dropped, zeroed or garbled (the reopen holds exactly the acknowledged writes, the one in
// flight either way).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fault_io.hpp"
#include "storage/database.hpp"
#include "storage/database_file_util.hpp"
#include "storage/database_test_util.hpp"

namespace database_power_loss_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 3;

enum class Op { insert, del, update, meta, save, compact };
const Op kScript[] = {Op::insert, Op::insert,  Op::insert, Op::insert, Op::insert, Op::del,
                      Op::update, Op::meta,    Op::insert, Op::save,   Op::del,    Op::insert,
                      Op::update, Op::compact, Op::meta,   Op::insert, Op::del,    Op::save,
                      Op::insert, Op::update,  Op::del,    Op::compact};
constexpr int kOps = static_cast<int>(sizeof kScript / sizeof kScript[0]);

// The rows as the handle numbers them; a deleted row is empty.
struct Model {
  std::vector<std::optional<Row>> rows;

  std::vector<Row> live() const {
    std::vector<Row> out;
    for (const auto& r : rows)
      if (r) out.push_back(*r);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A live row chosen by the op number, or SIZE_MAX when none is left.
  size_t pick(int op) const {
    std::vector<size_t> ids;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i]) ids.push_back(i);
    return ids.empty() ? SIZE_MAX : ids[static_cast<size_t>(op * 7) % ids.size()];
  }
};

Db open_path(const std::string& path, QZ_IndexType type) {
  Db db(db_open(path.c_str(), kDim, type));
  if (db) db_set_deleted_ratio_threshold(db.get(), 0.0);  // any deleted row is compacted
  return db;
}

// Runs op `k` of the script; on success applies it to the model. Returns the call's answer. With
// a null database only the model changes, as if the call had succeeded.
int run_op(QZ_Database* db, int k, Model& m) {
  const Op op = kScript[k];
  const float f = static_cast<float>(k);
  switch (op) {
    case Op::insert: {
      const float v[kDim] = {f, f * 0.5f, -f};
      std::string n = std::to_string(k);
      const char* keys[] = {"n"};
      const char* values[] = {n.c_str()};
      int rc = db ? db_add_vector_with_rich_metadata(db, v, kDim, keys, values, 1) : 0;
      if (rc == 0) m.rows.push_back(Row{{v, v + kDim}, {{"n", n}}});
      return rc;
    }
    case Op::del: {
      size_t j = m.pick(k);
      int rc = db ? db_delete_vector_by_index(db, j) : 0;
      if (rc == 0) m.rows[j].reset();
      return rc;
    }
    case Op::update: {
      size_t j = m.pick(k);
      const float v[kDim] = {f + 100, f, f - 100};
      int rc = db ? db_update_vector(db, j, v, kDim) : 0;
      if (rc == 0) m.rows[j]->data.assign(v, v + kDim);
      return rc;
    }
    case Op::meta: {
      size_t j = m.pick(k);
      std::string n = std::to_string(k);
      const char* keys[] = {"m"};
      const char* values[] = {n.c_str()};
      int rc = db ? db_update_vector_metadata(db, j, keys, values, 1) : 0;
      if (rc == 0) m.rows[j]->pairs = {{"m", n}};
      return rc;
    }
    case Op::save:
      return db_save(db, nullptr);
    case Op::compact: {
      int rc = db_compact(db);
      // A compaction renumbers or not whatever it answers (a snapshot written but not renamed
      // still renumbered): the count tells.
      if (database_count(db) != m.rows.size()) {
        std::vector<std::optional<Row>> kept;
        for (auto& r : m.rows)
          if (r) kept.push_back(std::move(r));
        m.rows = std::move(kept);
      }
      return rc;
    }
  }
  return -1;
}

bool changes_rows(Op op) {
  return op == Op::insert || op == Op::del || op == Op::update || op == Op::meta;
}

// A reopened database agrees with itself: the count is the rows stored and the next insert takes
// the next number.
void expect_consistent_numbering(QZ_Database* db) {
  EXPECT_EQ(database_count(db), db->soa_storage->count);
  const float probe[kDim] = {-7, -7, -7};
  size_t id = SIZE_MAX;
  ASSERT_EQ(qz::db::insert_with_id(db, probe, kDim, nullptr, nullptr, 0, &id), 0);
  EXPECT_EQ(id, database_count(db) - 1);
}

const QZ_IndexType kTypes[] = {QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW};

std::string type_name(QZ_IndexType t) {
  return t == QZ_INDEX_TYPE_KDTREE ? "kdtree" : t == QZ_INDEX_TYPE_FLAT ? "flat" : "hnsw";
}

}  // namespace

// Each call of a kind failing in turn, counted from the end of the open. A failure the call can
// report for certain (write, truncate, rename, open) leaves no trace of the refused write; a
// failed fsync leaves the write's durability unknown (its record reached the kernel), so the
// script stops there and the write may be present or not. Acknowledged writes are never lost and
// the database always reopens.
TEST(DatabasePowerLoss, EveryCallFailingInTurn) {
  struct Kind {
    const char* name;
    unsigned kind;
  };
  const Kind kinds[] = {{"write", FaultIo::kWrite},   {"short write", FaultIo::kWrite},
                        {"fsync", FaultIo::kSync},    {"ftruncate", FaultIo::kTruncate},
                        {"rename", FaultIo::kRename}, {"open", FaultIo::kOpen}};
  for (QZ_IndexType type : kTypes) {
    for (const Kind& kd : kinds) {
      const bool shorten = std::string(kd.name) == "short write";
      size_t total = 0;
      {
        TempDir dir;
        FaultIo io;
        Db db = open_path(dir.file("db"), type);
        ASSERT_TRUE(db);
        const size_t before = io.calls(kd.kind);
        Model m;
        for (int k = 0; k < kOps; ++k) ASSERT_EQ(run_op(db.get(), k, m), 0) << k;
        total = io.calls(kd.kind) - before;
      }
      ASSERT_GT(total, 0u);
      for (size_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(type_name(type) + " " + kd.name + " #" + std::to_string(n));
        TempDir dir;
        const std::string path = dir.file("db");
        Model m;
        std::optional<Model> with_unknown;  // the model had the unknown write gone through
        {
          FaultIo io;
          Db db = open_path(path, type);
          ASSERT_TRUE(db);
          if (shorten) {
            io.short_nth(n);
          } else {
            io.fail_nth(kd.kind, n, n % 2 ? ENOSPC : EIO);
          }
          for (int k = 0; k < kOps; ++k) {
            int rc = run_op(db.get(), k, m);
            if (shorten) {
              EXPECT_EQ(rc, 0) << "a short write is continued, op " << k;
            }
            if (rc != 0 && kd.kind == FaultIo::kSync && changes_rows(kScript[k])) {
              with_unknown = m;
              run_op(nullptr, k, *with_unknown);
              break;
            }
          }
        }
        Db db = open_path(path, type);
        ASSERT_TRUE(db) << "the database reopens";
        const std::vector<Row> got = contents(db.get());
        if (with_unknown && got == with_unknown->live()) {
          SUCCEED();
        } else {
          EXPECT_EQ(got, m.live()) << "exactly the acknowledged writes";
        }
        expect_consistent_numbering(db.get());
      }
    }
  }
}

// A power loss just before and right after each sync of the run (and before the first): what the
// double leaves
// on disk (bytes not covered by a completed fsync dropped, zeroed or garbled; names not covered
// by a directory fsync as they were) reopens and holds every write acknowledged before the
// write in flight, that one either way, and none after it.
TEST(DatabasePowerLoss, PowerLossAtEverySync) {
  // Just after a sync nothing of the log is unsynced, so how the lost bytes look matters only
  // just before one.
  const std::pair<bool, FaultIo::Loss> points[] = {{false, FaultIo::Loss::drop},
                                                   {true, FaultIo::Loss::drop},
                                                   {true, FaultIo::Loss::zeros},
                                                   {true, FaultIo::Loss::garbage}};
  for (QZ_IndexType type : kTypes) {
    // The states after each op: states[k] after op k (from 1), states[0] the empty database.
    std::vector<std::vector<Row>> states;
    size_t total = 0;
    {
      TempDir dir;
      FaultIo io;
      io.watch(dir.path);
      Db db = open_path(dir.file("db"), type);
      ASSERT_TRUE(db);
      Model m;
      states.push_back(m.live());
      for (int k = 0; k < kOps; ++k) {
        ASSERT_EQ(run_op(db.get(), k, m), 0) << k;
        states.push_back(m.live());
      }
      db.reset();
      total = io.syncs_seen();
    }
    for (const auto& [before_sync, loss] : points) {
      for (size_t n = before_sync ? 1 : 0; n <= total; ++n) {
        SCOPED_TRACE(type_name(type) + " loss " + std::to_string(static_cast<int>(loss)) +
                     (before_sync ? " before sync " : " after sync ") + std::to_string(n));
        TempDir dir;
        const std::string path = dir.file("db");
        FaultIo::Image image;
        int tag = 0;
        {
          FaultIo io;
          io.watch(dir.path);
          if (n == 0)
            image = io.snapshot(loss);
          else
            io.crash_at_sync(n, loss, before_sync);
          Db db = open_path(path, type);
          ASSERT_TRUE(db);
          Model m;
          for (int k = 0; k < kOps; ++k) {
            io.set_tag(k + 1);
            ASSERT_EQ(run_op(db.get(), k, m), 0) << k;
          }
          io.set_tag(kOps + 1);
          db.reset();
          if (n > 0) {
            ASSERT_TRUE(io.image().has_value());
            image = *io.image();
            tag = io.image_tag();
          }
        }
        FaultIo::restore(dir.path, image);
        Db db = open_path(path, type);
        ASSERT_TRUE(db) << "the database reopens";
        const std::vector<Row> got = contents(db.get());
        // The op in flight at the loss (tag) may or may not have reached the disk.
        const size_t before = tag == 0 ? 0 : static_cast<size_t>(tag - 1);
        const size_t after = std::min(static_cast<size_t>(tag), states.size() - 1);
        if (got != states[after]) {
          EXPECT_EQ(got, states[before]) << "op in flight " << tag;
        }
        expect_consistent_numbering(db.get());
      }
    }
  }
}

}  // namespace database_power_loss_test
