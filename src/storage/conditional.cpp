// Conditional updates through the database's logged row changes.
#include "storage/conditional.hpp"

#include <cstring>
#include <vector>

#include "core/capi.hpp"
#include "storage/database_face.hpp"

namespace {

using qz::db::RowWriter;

constexpr size_t kFirstSlots = 1024;

// Grows the version table to cover `row`: 1024 slots for a first row below 1024, else from 2048
// by doubling until it exceeds the row; a non-empty table doubles.
void cover(std::vector<uint64_t>& slots, size_t row) {
  if (row < slots.size()) return;
  size_t n = slots.size();
  if (n == 0) n = row < kFirstSlots ? kFirstSlots : 2 * kFirstSlots;
  while (n <= row) n *= 2;  // rows are below the row store's count, far from wrapping
  slots.resize(n, 0);
}

const QZ_Metadata* first_entry(const QZ_Metadata* list, const char* key) noexcept {
  for (; list; list = list->next)
    if (list->key && std::strcmp(list->key, key) == 0) return list;
  return nullptr;
}

int check_condition(const QZ_Condition& c, uint64_t version, const QZ_SoAStorage* store,
                    size_t row) {
  const QZ_Metadata* entry =
      c.field_name ? first_entry(store->metadata[row], c.field_name) : nullptr;
  switch (c.type) {
    case QZ_COND_VERSION_EQ:
      return version == c.version ? QZ_COND_OK : QZ_COND_CONFLICT;
    case QZ_COND_VERSION_LT:
      return version < c.version ? QZ_COND_OK : QZ_COND_CONFLICT;
    case QZ_COND_METADATA_EQ:
      return c.field_name && c.field_value && entry && entry->value &&
                     std::strcmp(entry->value, c.field_value) == 0
                 ? QZ_COND_OK
                 : QZ_COND_FAILED;
    case QZ_COND_METADATA_EXISTS:
      return entry && entry->value ? QZ_COND_OK : QZ_COND_FAILED;
    case QZ_COND_METADATA_NOT_EXISTS:
      return c.field_name && !(entry && entry->value) ? QZ_COND_OK : QZ_COND_FAILED;
    case QZ_COND_NOT_DELETED:
      return store->deleted[row] ? QZ_COND_FAILED : QZ_COND_OK;
    default:
      return QZ_COND_FAILED;
  }
}

// Under the write lock: the row's lookup, the version table's growth and the conditions, then
// `change` (0 or -1, made through the writer) and the version's rise.
template <class Change>
int apply_locked(QZ_CondManager* m, RowWriter& w, size_t row, const QZ_Condition* conds, size_t n,
                 Change&& change) {
  const QZ_SoAStorage* store = w.rows().addressable ? w.rows().store : nullptr;
  if (!store || row >= store->count) return QZ_COND_NOT_FOUND;
  if (n > 0 && !conds) return QZ_COND_FAILED;
  try {
    cover(m->slots, row);
  } catch (...) {
    return QZ_COND_FAILED;
  }
  for (size_t i = 0; i < n; ++i) {
    const int rc = check_condition(conds[i], m->slots[row], store, row);
    if (rc != QZ_COND_OK) return rc;
  }
  if (change(w) != 0) return QZ_COND_FAILED;
  ++m->slots[row];
  return QZ_COND_OK;
}

// One row: takes the write lock, applies, and makes the log record durable after the release.
template <class Change>
int apply_one(QZ_CondManager* m, size_t row, const QZ_Condition* conds, size_t n, Change&& change) {
  int rc = QZ_COND_FAILED;
  if (qz::db::write_rows(
          m->db, [&](RowWriter& w) { rc = apply_locked(m, w, row, conds, n, change); }) != 0)
    rc = QZ_COND_FAILED;
  return rc;
}

int update_vector(QZ_CondManager* m, size_t row, const float* values, size_t dimension,
                  const QZ_Condition* conds, size_t n) {
  if (!m || !values || dimension != database_dimension(m->db)) return QZ_COND_FAILED;
  return apply_one(m, row, conds, n,
                   [&](RowWriter& w) { return w.update(row, values, dimension); });
}

// The row's list with `key` set: its first pair keyed so takes the value in place, else the
// pair goes to the front. Handed to the database as pairs it sets one by one onto an empty list
// (each new key going to the front), so the pairs are listed back to front.
int set_pair_locked(RowWriter& w, size_t row, const char* key, const char* value) {
  const QZ_SoAStorage* store = w.rows().store;
  std::vector<const char*> keys, values;
  bool replaced = false;
  for (const QZ_Metadata* e = store->metadata[row]; e; e = e->next) {
    const bool match = !replaced && e->key && std::strcmp(e->key, key) == 0;
    replaced = replaced || match;
    keys.push_back(e->key);
    values.push_back(match ? value : e->value);
  }
  if (!replaced) {
    keys.insert(keys.begin(), key);
    values.insert(values.begin(), value);
  }
  std::vector<const char*> rk(keys.rbegin(), keys.rend()), rv(values.rbegin(), values.rend());
  return w.update_metadata(row, rk.data(), rv.data(), rk.size());
}

}  // namespace

extern "C" {

QZ_API QZ_CondManager* cond_create(QZ_Database* db) {
  if (!db) return nullptr;
  return qz::guarded<QZ_CondManager*>(nullptr, [&] {
    auto* m = new QZ_CondManager();
    m->db = db;
    return m;
  });
}

QZ_API void cond_destroy(QZ_CondManager* manager) { delete manager; }

QZ_API int cond_update_vector(QZ_CondManager* manager, size_t row, const float* values,
                              size_t dimension, const QZ_Condition* conditions, size_t count) {
  return qz::guarded(int{QZ_COND_FAILED}, [&] {
    return update_vector(manager, row, values, dimension, conditions, count);
  });
}

QZ_API int cond_update_metadata(QZ_CondManager* manager, size_t row, const char* key,
                                const char* value, const QZ_Condition* conditions, size_t count) {
  if (!manager || !key || !value) return QZ_COND_FAILED;
  return qz::guarded(int{QZ_COND_FAILED}, [&] {
    return apply_one(manager, row, conditions, count,
                     [&](RowWriter& w) { return set_pair_locked(w, row, key, value); });
  });
}

QZ_API int cond_delete(QZ_CondManager* manager, size_t row, const QZ_Condition* conditions,
                       size_t count) {
  if (!manager) return QZ_COND_FAILED;
  return qz::guarded(int{QZ_COND_FAILED}, [&] {
    return apply_one(manager, row, conditions, count, [&](RowWriter& w) {
      // Deleting a deleted row again changes nothing and needs no record.
      if (w.rows().store->deleted[row]) return 0;
      return w.remove(row);
    });
  });
}

QZ_API uint64_t cond_get_version(const QZ_CondManager* manager, size_t row) {
  if (!manager) return 0;
  uint64_t version = 0;
  // The version table is guarded by the database's lock.
  qz::db::read_rows(manager->db, [&](const qz::db::Rows&) {
    version = row < manager->slots.size() ? manager->slots[row] : 0;
  });
  return version;
}

QZ_API int cond_batch_update(QZ_CondManager* manager, const size_t* rows,
                             const float* const* values, const QZ_Condition* const* conditions,
                             const size_t* condition_counts, size_t batch_size, int* results) {
  if (!manager || !rows || !values || !conditions || !condition_counts || batch_size == 0 ||
      !results)
    return -1;
  return qz::guarded(-1, [&] {
    int updated = 0;
    // One fsync, after the lock, covers every record up to the last one.
    const int synced = qz::db::write_rows(manager->db, [&](RowWriter& w) {
      for (size_t i = 0; i < batch_size; ++i) {
        const size_t row = rows[i];
        results[i] =
            apply_locked(manager, w, row, conditions[i], condition_counts[i], [&](RowWriter& wr) {
              if (!values[i]) return -1;
              return wr.update(row, values[i], wr.rows().dimension);
            });
        if (results[i] == QZ_COND_OK) ++updated;
      }
    });
    if (synced != 0) return -1;
    return updated;
  });
}

QZ_API int cond_migrate_embedding(QZ_CondManager* manager, size_t row, const float* values,
                                  size_t dimension, uint64_t expected_version) {
  const QZ_Condition eq{QZ_COND_VERSION_EQ, nullptr, nullptr, expected_version};
  return cond_update_vector(manager, row, values, dimension, &eq, 1);
}

}  // extern "C"
