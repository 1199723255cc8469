// Helpers shared by the database tests: an owning handle, hit arrays that release their copies,
// seeded random rows (core/random_rows.hpp's), a brute-force reference, and the log read back
// record by record.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/random_rows.hpp"
#include "schema/vector.h"
#include "search/distance.h"
#include "storage/database.h"
#include "storage/wal.h"

namespace qz_test {

struct DbCloser {
  void operator()(QZ_Database* db) const { db_close(db); }
};
using Db = std::unique_ptr<QZ_Database, DbCloser>;

inline Db open_db(size_t dim, QZ_IndexType type) { return Db(db_open(nullptr, dim, type)); }

// Trains the index of a database of type `t` on n rows of `dim` floats through its type's call;
// 0 for the types that need no training.
inline int train_for_type(QZ_Database* db, QZ_IndexType t, const float* rows, size_t n,
                          size_t dim) {
  switch (t) {
    case QZ_INDEX_TYPE_IVFFLAT:
      return db_ivfflat_train(db, rows, n, dim);
    case QZ_INDEX_TYPE_IVFSQ8:
      return db_ivfsq8_train(db, rows, n, dim);
    case QZ_INDEX_TYPE_IVFTURBOQUANT:
      return db_ivfturboquant_train(db, rows, n, dim);
    case QZ_INDEX_TYPE_PQ:
      return db_pq_train(db, rows, n, dim);
    case QZ_INDEX_TYPE_IVFPQ:
      return db_ivfpq_train(db, rows, n, dim);
    default:
      return 0;
  }
}

struct Hits {
  explicit Hits(size_t n) : r(n) {}
  ~Hits() { qz_search_results_free(r.data(), r.size()); }
  QZ_SearchResult* data() { return r.data(); }
  QZ_SearchResult& operator[](size_t i) { return r[i]; }
  std::vector<QZ_SearchResult> r;
};

// The k nearest of `rows` (skipping `dead`) by distance(), ties by row number.
inline std::vector<std::pair<float, size_t>> brute_knn(const std::vector<float>& rows, size_t dim,
                                                       const float* q, size_t k,
                                                       QZ_DistanceType type,
                                                       const std::vector<bool>& dead = {}) {
  std::vector<std::pair<float, size_t>> all;
  QZ_Vector qv{dim, const_cast<float*>(q), nullptr};
  for (size_t i = 0; i < rows.size() / dim; ++i) {
    if (i < dead.size() && dead[i]) continue;
    QZ_Vector rv{dim, const_cast<float*>(rows.data() + i * dim), nullptr};
    all.emplace_back(distance(&qv, &rv, type), i);
  }
  std::sort(all.begin(), all.end());
  if (all.size() > k) all.resize(k);
  return all;
}

// One record of the log as the replay hands it over.
struct LogRecord {
  char type;  // 'I' insert, 'D' delete, 'U' update
  size_t index = 0;
  std::vector<float> data;
  std::vector<std::pair<std::string, std::string>> pairs;
};

inline std::vector<LogRecord>* g_log_sink = nullptr;

inline int collect_insert(void* ctx, const float* data, size_t dim, const char** k, const char** v,
                          size_t n) {
  auto* out = static_cast<std::vector<LogRecord>*>(ctx);
  LogRecord r{'I'};
  r.data.assign(data, data + dim);
  for (size_t i = 0; i < n; ++i) r.pairs.emplace_back(k[i], v[i]);
  out->push_back(std::move(r));
  return 0;
}
inline int collect_delete(void* ctx, size_t index) {
  auto* out = static_cast<std::vector<LogRecord>*>(ctx);
  LogRecord r{'D'};
  r.index = index;
  out->push_back(std::move(r));
  return 0;
}
inline int collect_update(void* ctx, size_t index, const float* data, size_t dim, const char** k,
                          const char** v, size_t n) {
  auto* out = static_cast<std::vector<LogRecord>*>(ctx);
  LogRecord r{'U'};
  r.index = index;
  r.data.assign(data, data + dim);
  for (size_t i = 0; i < n; ++i) r.pairs.emplace_back(k[i], v[i]);
  out->push_back(std::move(r));
  return 0;
}

inline std::vector<LogRecord> read_log(const std::string& path, size_t dim, uint32_t type) {
  std::vector<LogRecord> out;
  int rc = wal_replay_rich(path.c_str(), dim, collect_insert, collect_delete, collect_update, &out,
                           type);
  if (rc != 0) out.push_back(LogRecord{'!'});
  return out;
}

// A fresh path in the temporary directory, removed at scope end.
struct TempPath {
  TempPath() {
    char buf[] = "/tmp/qz_db_test_XXXXXX";
    int fd = mkstemp(buf);
    if (fd >= 0) close(fd);
    path = buf;
    std::remove(path.c_str());
  }
  ~TempPath() { std::remove(path.c_str()); }
  std::string path;
};

}  // namespace qz_test
