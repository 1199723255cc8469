// The per-row changes of the database (delete, vector update, metadata update) for the engine's
// callers that already hold the gate and the write lock, such as the bulk filter operations, which
// keep it from their scan to their last change so that nothing renumbers rows in between. Other
// modules make the same changes through RowWriter (database_face.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/database.hpp"

namespace qz::db {

// Where a change's floats come from. The callers' changes refuse a vector holding a NaN or an
// infinity (the JSON export could not carry it); floats read back from the library's own files
// are taken as they are, since files written before that refusal may hold such rows.
enum class Floats { checked, as_stored };

// Each applies its change and appends its log record without fsync into `ticket`; 0 or -1 as
// db_delete_vector_by_index, db_update_vector and db_update_vector_metadata answer. After
// releasing the lock, hand the ticket with the highest end to sync_record: the fsync covers every
// record before it.
int delete_row_locked(QZ_Database* db, size_t vector_index, LogTicket& ticket)
    QZ_REQUIRES(db->gate, db->rwlock);
int update_row_locked(QZ_Database* db, size_t vector_index, const float* data, size_t dimension,
                      LogTicket& ticket, Floats floats = Floats::checked)
    QZ_REQUIRES(db->gate, db->rwlock);
int update_row_metadata_locked(QZ_Database* db, size_t vector_index, const char** keys,
                               const char** values, size_t count, LogTicket& ticket)
    QZ_REQUIRES(db->gate, db->rwlock);

// db_update_vector (taking the write lock, syncing after it), with the floats' source.
int update_vector(QZ_Database* db, size_t vector_index, const float* data, size_t dimension,
                  Floats floats);

// Makes the ticket's record durable (0 when nothing was logged); -1 when the fsync failed. Called
// with neither lock held, so the writers waiting for the same fsync do not hold up anyone else.
int sync_record(QZ_Database* db, const LogTicket& ticket) noexcept
    QZ_EXCLUDES(db->gate, db->rwlock);

}  // namespace qz::db
