// The per-row changes of the database (delete, vector update, metadata update) for callers that
// already hold the write lock, such as the bulk filter operations, which keep it from their scan
// to their last change so that nothing renumbers rows in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/database.hpp"

namespace qz::db {

// One log record of a change in progress; its write and sync happen after the write lock is
// released.
struct LogTicket {
  bool logged = false;
  qz::wal::Ticket wal;
};

// Each applies its change under the write lock the caller holds and queues its log record into
// `ticket`; 0 or -1 as db_delete_vector_by_index, db_update_vector and
// db_update_vector_metadata answer. After releasing the lock, hand the last ticket to
// sync_record: the write that makes it durable carries every record queued before it.
int delete_row_locked(QZ_Database* db, size_t vector_index, LogTicket& ticket);
int update_row_locked(QZ_Database* db, size_t vector_index, const float* data, size_t dimension,
                      LogTicket& ticket);
int update_row_metadata_locked(QZ_Database* db, size_t vector_index, const char** keys,
                               const char** values, size_t count, LogTicket& ticket);

// Makes the ticket's record durable (0 when nothing was logged); -1 when its write or sync failed.
int sync_record(QZ_Database* db, const LogTicket& ticket) noexcept;

}  // namespace qz::db
