// Synchronous rebalancing between the databases attached to active shards.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "admin/shard.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/rw_lock.hpp"
#include "storage/database_face.hpp"

namespace {

using ShardManager = QZ_ShardManager;
using qz::ReadLock;
using qz::WriteLock;
using qz::shard::find_locked;

struct Party {
  uint32_t shard_id;
  int64_t excess;
  QZ_Database* db;
};

// One row copied out of a database, so nothing of it is borrowed once the lock is released.
struct RowCopy {
  enum class Kind { kLive, kDeleted, kMissing } kind = Kind::kMissing;
  std::vector<float> floats;
  std::vector<const char*> keys, values;  // into `text`, in reverse list order
  std::vector<std::string> text;
};

// Copies row `row` under the database's read lock, through its row store: a write beside the
// rebalance can then neither move nor free what is being copied.
void copy_row(const QZ_Database* db, size_t row, RowCopy& out) {
  out.kind = RowCopy::Kind::kMissing;
  out.floats.clear();
  out.keys.clear();
  out.values.clear();
  out.text.clear();
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
    const QZ_SoAStorage* store = rows.store;
    if (!rows.holds(row)) return;
    if (soa_storage_is_deleted(store, row) == 1) {
      out.kind = RowCopy::Kind::kDeleted;
      return;
    }
    const float* data = soa_storage_get_data(store, row);
    if (!data) return;
    out.floats.assign(data, data + soa_storage_dimension(store));
    for (const QZ_Metadata* m = soa_storage_get_metadata(store, row); m; m = m->next) {
      if (!m->key || !m->value) continue;
      out.text.emplace_back(m->key);
      out.text.emplace_back(m->value);
    }
    out.kind = RowCopy::Kind::kLive;
  });
}

uint64_t recorded_count(ShardManager* m, uint32_t id) {
  ReadLock r(m->rwlock);
  const qz::shard::Shard* s = find_locked(m, id);
  return s ? s->vector_count : 0;
}

// Moves up to `batch` live rows from the top of `from` (below its recorded vector count) to `to`.
// Deleted rows are passed over; each examined row lowers the source's recorded count to its own
// number, so no later batch, in this rebalance or another, looks at it again. Stops at a row that
// cannot be read or added. The number of rows moved.
int64_t move_batch(ShardManager* m, const Party& from, const Party& to, int64_t batch) {
  uint64_t row = recorded_count(m, from.shard_id);
  const size_t dim = database_dimension(from.db);
  RowCopy copy;
  int64_t moved = 0;
  while (moved < batch && row > 0) {
    --row;
    copy_row(from.db, static_cast<size_t>(row), copy);
    if (copy.kind == RowCopy::Kind::kMissing) break;
    if (copy.kind == RowCopy::Kind::kLive) {
      // The insert rebuilds the list in reverse order of the pairs, so they go in reversed.
      for (size_t i = copy.text.size(); i >= 2; i -= 2) {
        copy.keys.push_back(copy.text[i - 2].c_str());
        copy.values.push_back(copy.text[i - 1].c_str());
      }
      if (db_add_vector_with_rich_metadata(to.db, copy.floats.data(), dim, copy.keys.data(),
                                           copy.values.data(), copy.keys.size()) != 0)
        break;
      db_delete_vector_by_index(from.db, static_cast<size_t>(row));
      ++moved;
    }
    const size_t receiver_count = database_count(to.db);
    WriteLock w(m->rwlock);
    if (qz::shard::Shard* s = find_locked(m, from.shard_id)) s->vector_count = row;
    if (qz::shard::Shard* s = find_locked(m, to.shard_id)) s->vector_count = receiver_count;
  }
  return moved;
}

int64_t clamp_i64(uint64_t v) {
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

int rebalance(ShardManager* m) {
  std::vector<Party> over, under;
  int64_t tolerance = 0;
  uint64_t planned = 0;
  {
    WriteLock w(m->rwlock);
    if (m->rebalancing) return -1;
    m->rebalancing = true;
    m->rebalance_progress = 0.0;
  }
  // Cleared on every way out, failures included.
  struct Finish {
    ShardManager* m;
    bool done = false;
    ~Finish() {
      WriteLock w(m->rwlock);
      if (done) m->rebalance_progress = 1.0;
      m->rebalancing = false;
    }
  } finish{m};
  {
    WriteLock w(m->rwlock);
    uint64_t sum = 0, active = 0;
    for (const auto& s : m->shards) {
      if (s.state != QZ_SHARD_ACTIVE) continue;
      sum = qz::saturating_add(sum, s.vector_count);
      ++active;
    }
    if (active == 0) return 0;
    const int64_t average = clamp_i64(sum / active);
    tolerance = average >= 100 ? average / 10 : 10;
    for (const auto& s : m->shards) {
      if (s.state != QZ_SHARD_ACTIVE) continue;
      const int64_t excess = clamp_i64(s.vector_count) - average;
      if (excess > tolerance)
        over.push_back({s.shard_id, excess, s.local_db});
      else if (excess < -tolerance)
        under.push_back({s.shard_id, excess, s.local_db});
    }
    for (const Party& p : over) planned += static_cast<uint64_t>(p.excess - tolerance);
  }
  uint64_t completed = 0;
  for (Party& from : over) {
    int64_t amount = from.excess - tolerance;
    for (Party& to : under) {
      if (amount <= 0) break;
      const int64_t room = tolerance - to.excess;
      if (room <= 0) continue;
      const int64_t batch = std::min(amount, room);
      if (!from.db || !to.db || from.db == to.db) continue;
      if (database_dimension(from.db) != database_dimension(to.db)) continue;
      if (recorded_count(m, from.shard_id) == 0) continue;
      const int64_t moved = move_batch(m, from, to, batch);
      if (moved == 0) continue;
      from.excess -= moved;
      amount -= moved;
      to.excess += moved;
      completed += static_cast<uint64_t>(moved);
      WriteLock w(m->rwlock);
      m->rebalance_progress = static_cast<double>(completed) / static_cast<double>(planned);
    }
  }
  finish.done = true;
  return 0;
}

}  // namespace

extern "C" QZ_API int shard_rebalance_start(QZ_ShardManager* mgr) {
  if (!mgr) return -1;
  return qz::guarded(-1, [&] { return rebalance(mgr); });
}
