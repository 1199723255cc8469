// Internal write-ahead-log interface for the database: appends that defer the fsync (group
// commit), an explicit sync, and a replay that says why and where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Appends without fsync: the record is written whole (or the file cut back to where it began)
// when 0 is returned, and *end (when non-null) receives the file offset just past it, to be
// handed to sync(). Same argument rules and failure values as the exported appends.
int append_insert_nosync(QZ_WAL* wal, const float* data, size_t dimension, const char** keys,
                         const char** values, size_t count, uint64_t* end) noexcept;
int append_delete_nosync(QZ_WAL* wal, size_t vector_index, uint64_t* end) noexcept;
int append_update_nosync(QZ_WAL* wal, size_t vector_index, const float* data, size_t dimension,
                         const char** keys, const char** values, size_t count,
                         uint64_t* end) noexcept;

// A batch's records: encode_insert adds the record append_insert_nosync would write to `out`
// (same checks, nothing written); append_encoded_nosync then writes them all with one write, as
// append_insert_nosync writes one (whole, or the file cut back), *end receiving the offset just
// past the last. -1 for an empty buffer or a handle that refuses appends.
int encode_insert(QZ_WAL* wal, const float* data, size_t dimension, const char** keys,
                  const char** values, size_t count, std::vector<unsigned char>* out) noexcept;
int append_encoded_nosync(QZ_WAL* wal, const std::vector<unsigned char>& records,
                          uint64_t* end) noexcept;

// Makes every record written before `upto` durable: returns 0 at once when an earlier sync
// already covered it. Group sync: one caller (the leader) runs one fdatasync covering every
// record written so far while the others wait for it; it first waits, for at most the last
// sync's duration (and 5 ms), until as many callers wait as the last sync released or left
// waiting. May run on any number of threads beside one appender at a time, and beside
// wal_truncate, cut_to or wal_close, which wait for a running sync. A failed sync fails every
// caller it did not cover and leaves the durability of their records unknown, so the handle
// then refuses appends until a successful wal_truncate or cut_to.
int sync(QZ_WAL* wal, uint64_t upto) noexcept;

// Cuts the file back to `offset` (not below the header) and fsyncs: recovery after a replay
// that stopped at a torn tail drops the torn bytes before new records are appended.
int cut_to(QZ_WAL* wal, uint64_t offset) noexcept;

// The file's version (0 for null), its current end offset, and whether appends are refused.
uint32_t version(const QZ_WAL* wal) noexcept;
uint64_t end_offset(const QZ_WAL* wal) noexcept;
bool refuses_appends(const QZ_WAL* wal) noexcept;

}  // namespace qz::wal
