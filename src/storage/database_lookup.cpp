// Rows by an exact metadata pair, through the metadata index (see database_lookup.hpp).
#include "storage/database_lookup.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/capi.hpp"
#include "index/hits.hpp"
#include "schema/vector.h"
#include "storage/database.hpp"
#include "storage/database_rows.hpp"

namespace qz::db {
namespace {

// The first value of `key` in the list equals `value`.
bool first_value_is(const QZ_Metadata* list, const char* key, const char* value) noexcept {
  // The first entry with the key decides, whatever follows it. For a list color=red, color=blue,
  // the pair color=blue fails here although the metadata index may list the row under it, so
  // callers test listed rows again.
  for (const QZ_Metadata* m = list; m; m = m->next)
    if (m->key && std::strcmp(m->key, key) == 0)
      return m->value && std::strcmp(m->value, value) == 0;
  return false;
}

// Rows the metadata index lists under the pair, ascending.
std::vector<size_t> listed_rows(const QZ_Database* db, const char* key, const char* value)
    QZ_REQUIRES_SHARED(db->rwlock) {
  std::vector<size_t> rows;
  // Without a metadata index no row is listed, so the lookups below answer as if no row held the
  // pair.
  if (!db->metadata_index) return rows;
  const size_t n = metadata_index_count(db->metadata_index, key, value);
  if (n == 0) return rows;
  rows.resize(n);
  const int got = metadata_index_query(db->metadata_index, key, value, rows.data(), n);
  // The buffer was sized from the count; it shrinks to what the query really wrote, and a negative
  // answer leaves it empty.
  rows.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // Callers take the first row that passes, so this order is what makes it the lowest-numbered
  // one.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The row-store row `r` when it is live and holds the pair.
bool live_store_row(const QZ_SoAStorage* s, size_t r, const char* key, const char* value) noexcept {
  // The range test comes first because it guards both array reads after it.
  return r < s->count && !s->deleted[r] && first_value_is(s->metadata[r], key, value);
}

// The lowest listed live row holding the pair, with its copy when wanted.
bool first_row(const QZ_Database* db, const char* key, const char* value, size_t* row,
               QZ_Vector** copy) QZ_REQUIRES_SHARED(db->rwlock) {
  if (!db->index) return false;
  const std::vector<size_t> rows = listed_rows(db, key, value);
  if (const QZ_SoAStorage* s = db->has_flag(kUsesRowStore) ? db->soa_storage : nullptr) {
    for (size_t r : rows) {
      if (!live_store_row(s, r, key, value)) continue;
      *row = r;
      if (copy) {
        *copy = qz::index_detail::copy_row_keep_order(s->dimension, s->data + r * s->dimension,
                                                      s->metadata[r]);
        // Throwing keeps a lack of memory apart from false, which means that no row holds the
        // pair.
        if (!*copy) throw std::bad_alloc();
      }
      return true;
    }
    return false;
  }
  if (!db->ops || !db->ops->copy_entry) {
    // Rows this type cannot hand out: found through the index alone, without a copy.
    if (rows.empty()) return false;
    *row = rows.front();
    return true;
  }
  for (size_t r : rows) {
    // The copy belongs to this loop until it is handed out: a mismatch or a caller that wants only
    // the row number has it destroyed.
    QZ_Vector* v = db->ops->copy_entry(db->index, r);
    if (!v) continue;  // deleted, or the index no longer holds it
    if (!first_value_is(v->metadata, key, value)) {
      vector_destroy(v);
      continue;
    }
    *row = r;
    if (copy)
      *copy = v;
    else
      vector_destroy(v);
    return true;
  }
  return false;
}

}  // namespace

int find_first_by_pair(const QZ_Database* db, const char* key, const char* value, size_t* row,
                       QZ_Vector** copy) {
  if (!db || !key || !value || !row || !copy) return -1;
  *copy = nullptr;
  // The copy is made under this lock and stays valid after it, but a later change may renumber the
  // row.
  ReadGuard g(db->rwlock);
  return first_row(db, key, value, row, copy) ? 1 : 0;
}

int update_metadata_by_pair(QZ_Database* db, const char* key, const char* value, const char** keys,
                            const char** values, size_t count) {
  if (!db || !key || !value) return -1;
  // The ticket outlives the locked block, since sync_record must run with neither lock held.
  LogTicket ticket;
  int rc = -1;
  {
    WriteGuard wg(db->gate, db->rwlock);
    size_t row;
    if (first_row(db, key, value, &row, nullptr))
      rc = update_row_metadata_locked(db, row, keys, values, count, ticket);
  }
  // With no row found the ticket is empty, the sync gives 0 and rc stays -1. A failed fsync also
  // answers -1, though the change is already applied in memory.
  if (sync_record(db, ticket) != 0) rc = -1;
  return rc;
}

int delete_by_pair(QZ_Database* db, const char* key, const char* value) {
  if (!db || !key || !value) return -1;
  LogTicket ticket;
  int rc = -1;
  {
    WriteGuard wg(db->gate, db->rwlock);
    size_t row;
    // Only the row number is needed, so no copy is asked for; the number stays valid because both
    // locks are held through the delete.
    if (first_row(db, key, value, &row, nullptr)) rc = delete_row_locked(db, row, ticket);
  }
  if (sync_record(db, ticket) != 0) rc = -1;
  return rc;
}

void for_each_live_metadata(const QZ_Database* db,
                            void (*fn)(void* ctx, size_t row, const QZ_Metadata* list), void* ctx) {
  if (!db || !fn) return;
  // The callback runs under this lock, so it must not call anything that takes the same database's
  // write lock, which would deadlock.
  ReadGuard g(db->rwlock);
  if (!db->index) return;
  if (const QZ_SoAStorage* s = db->has_flag(kUsesRowStore) ? db->soa_storage : nullptr) {
    for (size_t r = 0; r < s->count; ++r)
      if (!s->deleted[r]) fn(ctx, r, s->metadata[r]);
  } else if (db->ops && db->ops->for_each_metadata) {
    db->ops->for_each_metadata(db->index, fn, ctx);
  }
}

}  // namespace qz::db
