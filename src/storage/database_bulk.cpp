// Bulk filter operations: count, list, delete and update the live rows of the row store that a
// filter expression accepts.
//
// The changing operations hold the write lock from their scan to their last change, so no other
// writer and no compaction can change or renumber rows between the match and the change; each
// row is changed by the database's own per-row operation, so it is indexed and logged as a
// single change would be. The log's fsync runs once, after the lock is released.
#include <memory>
#include <vector>

#include "core/capi.hpp"
#include "core/finite.hpp"
#include "schema/filter.hpp"
#include "search/filter.h"
#include "storage/database.hpp"
#include "storage/database_rows.hpp"

namespace {

using qz::FilterPtr;

// Live rows that the filter accepts, ascending, until `limit` of them were seen. The caller
// holds rwlock. With `out` null only counts.
size_t scan_rows(const QZ_SoAStorage* s, const QZ_Filter* f, size_t limit,
                 std::vector<size_t>* out) {
  size_t found = 0;
  for (size_t r = 0; r < s->count && found < limit; ++r) {
    if (s->deleted[r]) continue;
    QZ_Vector view;
    if (soa_storage_get_vector_view(s, r, &view) != 0 || filter_eval(f, &view) != 1) continue;
    if (out) out->push_back(r);
    ++found;
  }
  return found;
}

enum class Change { remove, vector, metadata };

struct ChangeArgs {
  const float* data = nullptr;
  size_t dimension = 0;
  const char** keys = nullptr;
  const char** values = nullptr;
  size_t count = 0;
};

int change_matches(QZ_Database* db, const char* expr, Change what, const ChangeArgs& a) {
  FilterPtr f(filter_parse(expr));
  if (!f) return -1;
  qz::db::LogTicket last;
  int changed = 0;
  {
    qz::db::WriteGuard wg(db->gate, db->rwlock);
    const QZ_SoAStorage* s = db->soa_storage;
    if (!s) return -1;
    std::vector<size_t> rows;
    rows.reserve(scan_rows(s, f.get(), SIZE_MAX, nullptr));
    scan_rows(s, f.get(), SIZE_MAX, &rows);
    auto apply = [&](size_t row) QZ_REQUIRES(db->gate, db->rwlock) {
      qz::db::LogTicket t;
      int rc = what == Change::remove ? qz::db::delete_row_locked(db, row, t)
               : what == Change::vector
                   ? qz::db::update_row_locked(db, row, a.data, a.dimension, t)
                   : qz::db::update_row_metadata_locked(db, row, a.keys, a.values, a.count, t);
      if (t.logged) last = t;  // appended in order: the last record's fsync covers the others
      if (rc == 0) ++changed;
    };
    // Deletes run from the highest row down, updates from the lowest up.
    if (what == Change::remove) {
      for (size_t i = rows.size(); i-- > 0;) apply(rows[i]);
    } else {
      for (size_t row : rows) apply(row);
    }
  }
  // Changes whose records never became durable are not reported as done.
  if (qz::db::sync_record(db, last) != 0) return -1;
  return changed;
}

}  // namespace

extern "C" {

QZ_API int db_count_by_filter(const QZ_Database* db, const char* filter_expr) {
  return qz::guarded(-1, [&] {
    if (!db || !filter_expr) return -1;
    FilterPtr f(filter_parse(filter_expr));
    if (!f) return -1;
    qz::db::ReadGuard g(db->rwlock);
    if (!db->soa_storage) return -1;
    return static_cast<int>(scan_rows(db->soa_storage, f.get(), SIZE_MAX, nullptr));
  });
}

QZ_API int db_find_by_filter(const QZ_Database* db, const char* filter_expr, size_t* out_indices,
                             size_t max_count) {
  return qz::guarded(-1, [&] {
    if (!db || !filter_expr || !out_indices || max_count == 0) return -1;
    FilterPtr f(filter_parse(filter_expr));
    if (!f) return -1;
    qz::db::ReadGuard g(db->rwlock);
    const QZ_SoAStorage* s = db->soa_storage;
    if (!s) return -1;
    size_t written = 0;
    for (size_t r = 0; r < s->count && written < max_count; ++r) {
      if (s->deleted[r]) continue;
      QZ_Vector view;
      if (soa_storage_get_vector_view(s, r, &view) == 0 && filter_eval(f.get(), &view) == 1)
        out_indices[written++] = r;
    }
    return static_cast<int>(written);
  });
}

QZ_API int db_delete_by_filter(QZ_Database* db, const char* filter_expr) {
  return qz::guarded(-1, [&] {
    if (!db || !filter_expr) return -1;
    return change_matches(db, filter_expr, Change::remove, ChangeArgs{});
  });
}

QZ_API int db_update_by_filter(QZ_Database* db, const char* filter_expr, const float* new_data,
                               size_t dimension) {
  return qz::guarded(-1, [&] {
    if (!db || !filter_expr || !new_data || dimension == 0) return -1;
    // Refused as a whole, before the scan, as the single update refuses it.
    if (!qz::all_finite(new_data, dimension)) return -1;
    ChangeArgs a;
    a.data = new_data;
    a.dimension = dimension;
    return change_matches(db, filter_expr, Change::vector, a);
  });
}

QZ_API int db_update_metadata_by_filter(QZ_Database* db, const char* filter_expr,
                                        const char** metadata_keys, const char** metadata_values,
                                        size_t metadata_count) {
  return qz::guarded(-1, [&] {
    if (!db || !filter_expr || (metadata_count > 0 && (!metadata_keys || !metadata_values)))
      return -1;
    ChangeArgs a;
    a.keys = metadata_keys;
    a.values = metadata_values;
    a.count = metadata_count;
    return change_matches(db, filter_expr, Change::metadata, a);
  });
}

}  // extern "C"
