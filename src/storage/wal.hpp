// Internal write-ahead-log interface for the database: appends that defer the write and the sync
// (group commit), a commit that waits for them, and a replay that says why and where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/wal.h"

namespace qz::wal {

inline constexpr uint32_t kMaxPairs = 0x10000;
inline constexpr uint32_t kCurrentVersion = 3;

enum class ReplayStatus {
  ok,                   // clean end of file; every record was handed over
  missing,              // the file does not exist (the exported replay reports 0)
  invalid_argument,     // null path or insert callback, dimension 0
  open_failed,          // the file exists but could not be opened
  bad_header,           // header short, wrong magic, version or dimension
  index_type_mismatch,  // stored and expected index types both non-zero and different
  torn_tail,            // the file ends inside a record (as the record describes itself), or
                        // a record fails its check and nothing whole follows it: zeros to the
                        // end, or (with CRCs) no record with a matching CRC from it on
  crc_mismatch,         // a whole record whose CRC does not match, something whole after it
  bad_record,           // unknown type, another dimension, more than kMaxPairs pairs (likewise)
  refused_by_callback,  // a callback returned non-zero
  read_error,           // the stream failed with bytes still to read
  out_of_memory,
};

struct ReplayResult {
  ReplayStatus status = ReplayStatus::invalid_argument;
  uint32_t version = 0;  // the header's version, when the header was read
  // End of the last record that was read whole, checked and accepted (the header's end when
  // there is none). For torn_tail, crc_mismatch, bad_record and refused_by_callback this is
  // where the failing record begins, so cutting the file here keeps every accepted record.
  uint64_t valid_end = 0;
  uint64_t records = 0;    // records accepted (handed over, or passed over without a callback)
  uint64_t file_size = 0;  // size of the file as the replay found it
};

struct ReplayCallbacks {
  QZ_WALInsertCallback insert = nullptr;
  QZ_WALDeleteCallback del = nullptr;
  QZ_WALUpdateCallback update = nullptr;
  // Used only when `insert` is null: the single-pair form.
  QZ_WALInsertSingleCallback insert_single = nullptr;
  void* ctx = nullptr;
};

// Replays `path`; prints the replay index-type message like wal_replay_rich. Never throws.
ReplayResult replay(const char* path, size_t expected_dimension, uint32_t expected_index_type,
                    const ReplayCallbacks& callbacks) noexcept;

// Where an append without sync put its record, and the group write that carries it.
struct Ticket {
  uint64_t start = 0;  // file offset of the record's first byte
  uint64_t end = 0;    // offset just past it
  uint64_t group = 0;  // 0: no record
};

// Appends without sync: the record is queued behind every record appended before it (the log's
// order is the order of these calls) and *t (when non-null) receives its ticket, to be handed to
// commit(). Same argument rules and failure values as the exported appends. May run beside
// commit() on other threads; the caller serialises appends among themselves.
int append_insert_nosync(QZ_WAL* wal, const float* data, size_t dimension, const char** keys,
                         const char** values, size_t count, Ticket* t) noexcept;
int append_delete_nosync(QZ_WAL* wal, size_t vector_index, Ticket* t) noexcept;
int append_update_nosync(QZ_WAL* wal, size_t vector_index, const float* data, size_t dimension,
                         const char** keys, const char** values, size_t count,
                         Ticket* t) noexcept;

// Returns once the ticket's record is durable (0), or -1 when the group write that carried it
// failed. Group commit: one committing thread writes every queued record with one write and one
// fdatasync while the others wait; the writers released by a write get a moment to queue their
// next records before the following one starts. Every writer of a failed group gets -1. A group
// whose write failed is cut back and its records go first into the next write (the log keeps
// every change in order); a failed sync leaves their durability unknown, so the handle then
// refuses appends until a successful wal_truncate or cut_to. A ticket without record gives 0.
int commit(QZ_WAL* wal, const Ticket& t) noexcept;

// Takes back the ticket's record, which must be the last one appended: out of the queue, or cut
// off the file once the write carrying it has ended. 0, or -1 when it could not be removed.
int take_back(QZ_WAL* wal, const Ticket& t) noexcept;

// Cuts the file back to `offset` (not below the header) and fsyncs: recovery after a replay
// that stopped at a torn tail drops the torn bytes before new records are appended. Records
// still queued are dropped and their writers answered -1.
int cut_to(QZ_WAL* wal, uint64_t offset) noexcept;

// The file's version (0 for null), its current end offset, and whether appends are refused.
uint32_t version(const QZ_WAL* wal) noexcept;
uint64_t end_offset(const QZ_WAL* wal) noexcept;
bool refuses_appends(const QZ_WAL* wal) noexcept;

}  // namespace qz::wal
