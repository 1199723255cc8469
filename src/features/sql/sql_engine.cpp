// The SQL engine: runs parsed statements against one database and writes EXPLAIN plans. Both
// follow one plan record, made from the statement, so EXPLAIN says what execution does.
//
// Counts and scans read the row store under the database's read lock. DELETE and UPDATE take
// the write lock once, match and change under it through the database's per-row logged changes,
// and sync the log after releasing it, so neither another writer nor compaction can renumber
// rows between the match and the change. ANN goes through db_search, which takes its own lock.
// Lock order: the engine's mutex, then the database's locks.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/json_internal.hpp"
#include "core/types.h"
#include "features/sql.h"
#include "features/sql/sql_parser.hpp"
#include "math/oversample.hpp"
#include "math/topk.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "storage/database_face.hpp"

struct QZ_SQLEngine {
  QZ_Database* db = nullptr;  // borrowed
  std::mutex mutex;           // one statement at a time
  char last_error[qz::sql::kMaxMessage + 1] = {};
};

namespace qz::sql {

namespace {

__attribute__((format(printf, 2, 3))) void sql_set_error(QZ_SQLEngine* e, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(e->last_error, sizeof e->last_error, fmt, ap);
  va_end(ap);
}

struct TextSink {
  std::string& s;
  void put(const char* p, size_t n) { s.append(p, n); }
};

void append_pair(std::string& out, const QZ_Metadata& m) {
  TextSink sink{out};
  qz::json::write_escaped(sink, m.key ? m.key : "");
  out += ':';
  qz::json::write_escaped(sink, m.value ? m.value : "");
}

// The row's pairs as a compact JSON object, into `out` (replaced).
void sql_metadata_to_json(const QZ_Metadata* m, std::string& out) {
  out.assign(1, '{');
  for (bool first = true; m; m = m->next, first = false) {
    if (!first) out += ',';
    append_pair(out, *m);
  }
  out += '}';
}

// As sql_metadata_to_json for a list that holds the row's pairs last first; `nodes` is scratch.
void sql_metadata_to_json_last_first(const QZ_Metadata* m, std::string& out,
                                     std::vector<const QZ_Metadata*>& nodes) {
  nodes.clear();
  for (; m; m = m->next) nodes.push_back(m);
  out.assign(1, '{');
  for (size_t i = nodes.size(); i-- > 0;) {
    if (i + 1 != nodes.size()) out += ',';
    append_pair(out, *nodes[i]);
  }
  out += '}';
}

// A result under construction; released unless handed over.
struct Building {
  QZ_SQLResult r{};
  ~Building() { sql_free_result(&r); }
  Building() = default;
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;

  bool columns(std::initializer_list<const char*> names) {
    r.column_names = static_cast<char**>(std::calloc(names.size(), sizeof(char*)));
    if (!r.column_names) return false;
    r.column_count = names.size();
    size_t i = 0;
    for (const char* n : names)
      if (!(r.column_names[i++] = strdup(n))) return false;
    return true;
  }
  // Arrays for n rows; every slot zeroed, so a partial build releases cleanly.
  bool rows(size_t n, bool distances, bool metadata) {
    const size_t slots = n > 0 ? n : 1;
    r.indices = static_cast<size_t*>(std::calloc(slots, sizeof(size_t)));
    if (!r.indices) return false;
    if (distances && !(r.distances = static_cast<float*>(std::calloc(slots, sizeof(float)))))
      return false;
    if (metadata && !(r.metadata_jsons = static_cast<char**>(std::calloc(slots, sizeof(char*)))))
      return false;
    r.row_count = n;
    return true;
  }
  void hand_over(QZ_SQLResult* out) {
    *out = r;
    r = QZ_SQLResult{};
  }
};

int count_result(QZ_SQLEngine* e, const char* column, size_t value, QZ_SQLResult* out) {
  Building b;
  if (!b.columns({column}) || !b.rows(1, false, false)) {
    sql_set_error(e, "Out of memory");
    return -1;
  }
  b.r.indices[0] = value;
  b.hand_over(out);
  return 0;
}

// ---- ORDER BY -------------------------------------------------------------------------------

// How one row's value for the sort key ranks: numbers, then texts, then rows without the key.
struct SortKey {
  enum Kind { number = 0, text = 1, missing = 2 } kind = missing;
  double num = 0.0;
  const char* str = nullptr;
};

SortKey sort_key(const QZ_Metadata* m, const std::string& field) {
  SortKey k;
  const char* v = find_value(m, field);
  if (!v) return k;
  if (const size_t n = number_length(v); n > 0 && v[n] == '\0') {
    k.kind = SortKey::number;
    k.num = number_value(v, n);
  } else {
    k.kind = SortKey::text;
    k.str = v;
  }
  return k;
}

bool key_less(const SortKey& a, const SortKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == SortKey::number) return a.num < b.num;
  if (a.kind == SortKey::text) return std::strcmp(a.str, b.str) < 0;
  return false;
}

// A row (or hit) to order: its key and its place among the candidates (row number, or rank of
// the hit), which orders equal keys as a stable sort of the candidates in that order would.
struct OrderItem {
  size_t pos;
  SortKey key;
};

// The result order: by key, DESC reversing it for rows that have the key (rows without it stay
// last), equal keys by place. A strict total order, so any selection by it is unique.
struct Before {
  bool desc;
  bool operator()(const OrderItem& a, const OrderItem& b) const {
    if (desc) {
      const bool am = a.key.kind == SortKey::missing, bm = b.key.kind == SortKey::missing;
      if (am != bm) return bm;
      if (!am) {
        if (key_less(b.key, a.key)) return true;
        if (key_less(a.key, b.key)) return false;
      }
    } else {
      if (key_less(a.key, b.key)) return true;
      if (key_less(b.key, a.key)) return false;
    }
    return a.pos < b.pos;
  }
};

// The first `k` of at most `most` candidates in result order, offered one by one, through the
// library's top-k: while fewer than k are held every candidate is kept; after that its worst is
// the last of those kept, so a candidate that does not come before it costs one comparison. When
// k covers every candidate nothing can be dropped, so there is no heap, only a sort at the end.
class FirstK {
 public:
  FirstK(size_t k, bool desc, size_t most)
      : gather_(k >= most),
        top_(gather_ ? 0 : k, std::min<size_t>(std::min(k, most), 1024), Before{desc}),
        before_{desc} {
    if (gather_) all_.reserve(std::min<size_t>(most, 1024));
  }
  void offer(const OrderItem& it) {
    if (gather_)
      all_.push_back(it);
    else
      top_.offer(it);
  }
  // The kept candidates in result order.
  const std::vector<OrderItem>& sorted() {
    if (!gather_) return top_.sorted();
    std::sort(all_.begin(), all_.end(), before_);
    return all_;
  }

 private:
  bool gather_;
  qz::topk::TopK<OrderItem, Before> top_;
  Before before_;
  std::vector<OrderItem> all_;
};

// ---- the plan -------------------------------------------------------------------------------

// What a statement does, decided once: execution follows this record and EXPLAIN prints it.
struct Plan {
  enum class Op { remove, update, count, ann, scan } op = Op::scan;
  // ANN with a WHERE: the first search asks for `oversample` hits per result and keeps the
  // nearest k that the predicate accepts, asking again for twice as many while fewer are kept.
  bool post_filter = false;
  size_t oversample = 1;
};

Plan plan_for(const QZ_SQLStmt& st) {
  Plan p;
  if (st.type == QZ_SQL_STMT_DELETE) {
    p.op = Plan::Op::remove;
  } else if (st.type == QZ_SQL_STMT_UPDATE) {
    p.op = Plan::Op::update;
  } else if (st.is_count) {
    p.op = Plan::Op::count;
  } else if (st.has_ann) {
    p.op = Plan::Op::ann;
    if (st.where) {
      p.post_filter = true;
      p.oversample = qz::math::kOversampleFactor;
    }
  }
  return p;
}

// ---- statements -----------------------------------------------------------------------------

constexpr const char* kNoStorage = "Database has no storage";
constexpr const char* kNoMemoryForResult = "Out of memory building result set";

// Live rows that the predicate accepts, in ascending row number, calling fn(row, view) until it
// answers false. `view` borrows the row's floats and list; the rows are the ones a lock hands out.
template <class Fn>
void scan_rows(const qz::db::Rows& rows, const QZ_SQLWhere* where, Fn&& fn) {
  EvalStack stack;
  rows.for_each_live([&](size_t r, const QZ_Vector& view) {
    return sql_eval_where(where, &view, stack) != 1 || fn(r, view);
  });
}

int sql_exec_count(QZ_SQLEngine* e, const QZ_SQLStmt& st, QZ_SQLResult* out) {
  size_t n = 0;
  bool stored = true;
  qz::db::read_rows(e->db, [&](const qz::db::Rows& all) {
    stored = all.store != nullptr;
    if (stored) scan_rows(all, st.where, [&](size_t, const QZ_Vector&) { return ++n, true; });
  });
  if (!stored) {
    sql_set_error(e, "%s", kNoStorage);
    return -1;
  }
  return count_result(e, "count", n, out);
}

int sql_exec_where_scan(QZ_SQLEngine* e, const QZ_SQLStmt& st, QZ_SQLResult* out) {
  Building b;
  const char* failed = nullptr;
  qz::db::read_rows(e->db, [&](const qz::db::Rows& all) {
    const QZ_SoAStorage* s = all.store;
    if (!s) {
      failed = kNoStorage;
      return;
    }
    std::vector<size_t> rows;
    if (st.has_order) {
      // LIMIT applies to the sorted rows: keep the first `limit` in order as the scan goes (all
      // of them without LIMIT). LIMIT 0 keeps none whatever matches.
      const size_t k = st.has_limit ? st.limit : SIZE_MAX;
      if (k > 0) {
        FirstK first(k, st.order_desc != 0, s->count);
        scan_rows(all, st.where, [&](size_t r, const QZ_Vector& v) {
          first.offer({r, sort_key(v.metadata, st.order_field)});
          return true;
        });
        const std::vector<OrderItem>& kept = first.sorted();
        rows.reserve(kept.size());
        for (const OrderItem& it : kept) rows.push_back(it.pos);
      }
    } else if (!st.has_limit || st.limit > 0) {
      rows.reserve(std::min<size_t>(st.has_limit ? st.limit : s->count, 1024));
      scan_rows(all, st.where, [&](size_t r, const QZ_Vector&) {
        rows.push_back(r);
        return !st.has_limit || rows.size() < st.limit;
      });
    }
    if (!b.columns({"index", "metadata"}) || !b.rows(rows.size(), false, true)) {
      failed = kNoMemoryForResult;
      return;
    }
    // The lists are read in place, so the result is built before the lock goes.
    std::string json;
    for (size_t i = 0; i < rows.size(); ++i) {
      b.r.indices[i] = rows[i];
      sql_metadata_to_json(soa_storage_get_metadata(s, rows[i]), json);
      if (!(b.r.metadata_jsons[i] = qz::json::copy_text(json.data(), json.size()))) {
        failed = kNoMemoryForResult;
        return;
      }
    }
  });
  if (failed) {
    sql_set_error(e, "%s", failed);
    return -1;
  }
  b.hand_over(out);
  return 0;
}

// ANN with a WHERE: the first k hits that `accept` takes (1), moved to `out` in hit order, the
// other copies released. The request starts at the oversampled k and doubles until k are taken or
// it spans all `rows`, so a predicate that few rows meet still gets min(k, rows that match) rather
// than what one fetch happened to hold. The number moved; -1 when a search or `accept` failed,
// and then `out` holds nothing. `out` has room for min(k, rows). Throws std::bad_alloc.
template <class Search, class Accept>
int sql_widening_ann(size_t k, size_t rows, QZ_SearchResult* out, Search&& search,
                     Accept&& accept) {
  size_t ask = std::min(qz::math::oversampled(k), rows);
  if (ask == 0) return 0;
  std::vector<size_t> taken;
  for (;;) {
    qz::SearchHits scratch(ask);  // zeroed slots whose copies go with it
    const int n = search(scratch.data(), ask);
    if (n <= 0) return n;
    const size_t got = std::min(static_cast<size_t>(n), ask);
    taken.clear();
    for (size_t i = 0; i < got && taken.size() < k; ++i) {
      const int verdict = accept(static_cast<const QZ_Vector*>(scratch[i].vector));
      if (verdict < 0) return -1;
      if (verdict == 1) taken.push_back(i);
    }
    if (taken.size() == k || ask == rows) {
      for (size_t j = 0; j < taken.size(); ++j) out[j] = scratch.take(taken[j]);
      return static_cast<int>(taken.size());
    }
    ask = std::min(qz::saturating_mul(ask, size_t{2}), rows);
  }
}

int sql_exec_ann(QZ_SQLEngine* e, const QZ_SQLStmt& st, const Plan& plan, QZ_SQLResult* out) {
  QZ_Database* db = e->db;
  const QZ_SQLAnn& ann = st.ann;
  const size_t dim = database_dimension(db);
  if (ann.query_dim != dim) {
    sql_set_error(e, "ANN query dimension %zu does not match database dimension %zu", ann.query_dim,
                  dim);
    return -1;
  }
  // More candidates than the database holds cannot come back: the arrays and the search's k
  // stay within its count.
  const size_t count = database_count(db);
  qz::SearchHits h(std::min(ann.k, count));
  auto search = [&](QZ_SearchResult* slots, size_t m) {
    return db_search(db, ann.query_vector.data(), m, slots, ann.metric);
  };
  int found = 0;
  if (plan.post_filter) {
    found = sql_widening_ann(ann.k, count, h.data(), search, [&](const QZ_Vector* v) {
      return v && sql_eval_where(st.where, v) == 1 ? 1 : 0;
    });
  } else if (!h.empty()) {
    found = search(h.data(), h.slots());
  }
  if (found < 0) {
    sql_set_error(e, "ANN search failed");
    return -1;
  }
  std::vector<OrderItem> kept;
  const size_t n = std::min(static_cast<size_t>(found), h.slots());
  for (size_t i = 0; i < n; ++i) {
    const QZ_Vector* v = h[i].vector;
    SortKey key;
    if (st.has_order && v) key = sort_key(v->metadata, st.order_field);
    kept.push_back({i, key});
  }
  if (st.has_order) std::sort(kept.begin(), kept.end(), Before{st.order_desc != 0});
  if (st.has_limit && kept.size() > st.limit) kept.resize(st.limit);

  Building b;
  if (!b.columns({"index", "distance", "metadata"}) || !b.rows(kept.size(), true, true)) {
    sql_set_error(e, "Out of memory building result set");
    return -1;
  }
  // A row's text lists its pairs in the row's order, as a scan gives it, whatever order the
  // index's copy holds them in (a list holding a key twice, which only a loaded file can give,
  // has that key once in a copy made last first either way).
  const bool last_first = qz::db::hit_pairs_last_first(db);
  std::string json;
  std::vector<const QZ_Metadata*> nodes;
  for (size_t i = 0; i < kept.size(); ++i) {
    const QZ_SearchResult& hit = h[kept[i].pos];
    b.r.indices[i] = hit.id;
    b.r.distances[i] = hit.distance;
    const QZ_Metadata* pairs = hit.vector ? hit.vector->metadata : nullptr;
    if (last_first) {
      sql_metadata_to_json_last_first(pairs, json, nodes);
    } else {
      sql_metadata_to_json(pairs, json);
    }
    if (!(b.r.metadata_jsons[i] = qz::json::copy_text(json.data(), json.size()))) {
      sql_set_error(e, "Out of memory building result set");
      return -1;
    }
  }
  b.hand_over(out);
  return 0;
}

// The pairs an UPDATE leaves on a row, in the order the list should end with: the row's keys in
// their order (named ones with their new values), then the named keys it lacked, in the order
// of the SET list. A later clause for the same key wins; a key the row holds twice stays once.
void merge_pairs(const QZ_Metadata* row, const std::vector<QZ_SQLSetClause>& set,
                 std::vector<const char*>& keys, std::vector<const char*>& values) {
  keys.clear();
  values.clear();
  auto seen = [&](const char* k) {
    for (const char* x : keys)
      if (std::strcmp(x, k) == 0) return true;
    return false;
  };
  auto named = [&](const char* k) -> const QZ_SQLSetClause* {
    for (size_t i = set.size(); i-- > 0;)
      if (set[i].field == k) return &set[i];
    return nullptr;
  };
  for (const QZ_Metadata* m = row; m; m = m->next) {
    if (!m->key || !m->value || seen(m->key)) continue;
    const QZ_SQLSetClause* c = named(m->key);
    keys.push_back(m->key);
    values.push_back(c ? c->value.c_str() : m->value);
  }
  for (const QZ_SQLSetClause& c : set) {
    if (seen(c.field.c_str())) continue;
    keys.push_back(c.field.c_str());
    values.push_back(named(c.field.c_str())->value.c_str());
  }
  // The row's list is built by putting each new key at its head: hand the pairs over last first.
  std::reverse(keys.begin(), keys.end());
  std::reverse(values.begin(), values.end());
}

int sql_exec_change(QZ_SQLEngine* e, const QZ_SQLStmt& st, const Plan& plan, QZ_SQLResult* out) {
  const bool is_delete = plan.op == Plan::Op::remove;
  size_t last_row = 0;
  size_t changed = 0;
  size_t failed_row = SIZE_MAX;
  bool stored = true;
  const int synced = qz::db::write_rows(e->db, [&](qz::db::RowWriter& w) {
    const qz::db::Rows& all = w.rows();
    stored = all.store != nullptr;
    if (!stored) return;
    std::vector<size_t> rows;
    rows.reserve(256);
    scan_rows(all, st.where, [&](size_t r, const QZ_Vector&) { return rows.push_back(r), true; });
    std::vector<const char*> keys, values;
    for (size_t row : rows) {
      int rc;
      if (is_delete) {
        rc = w.remove(row);
      } else {
        // Out of memory here fails this row; the rows changed before it still get their sync.
        try {
          merge_pairs(all.store->metadata[row], st.set_clauses, keys, values);
        } catch (const std::bad_alloc&) {
          failed_row = row;
          break;
        }
        rc = w.update_metadata(row, keys.data(), values.data(), keys.size());
      }
      if (w.logged()) last_row = row;  // the row whose record the sync covers last
      if (rc != 0) {
        failed_row = row;
        break;
      }
      ++changed;
    }
  });
  if (!stored) {
    sql_set_error(e, "%s", kNoStorage);
    return -1;
  }
  // A change whose record never became durable is not reported as done.
  if (synced != 0 && failed_row == SIZE_MAX) failed_row = last_row;
  if (failed_row != SIZE_MAX) {
    sql_set_error(e, is_delete ? "DELETE failed at row %zu" : "UPDATE failed at row %zu",
                  failed_row);
    return -1;
  }
  return count_result(e, is_delete ? "deleted_count" : "updated_count", changed, out);
}

// ---- running and explaining -----------------------------------------------------------------

struct StmtFree {
  void operator()(QZ_SQLStmt* s) const noexcept { delete s; }
};
using StmtPtr = std::unique_ptr<QZ_SQLStmt, StmtFree>;

// Tokenizes, parses and checks the tail; null with last_error set on failure.
StmtPtr prepare(QZ_SQLEngine* e, const char* query) {
  QZ_SQLTokenBuf buf;
  if (sql_tokenize(buf, query) != 0) {
    sql_set_error(e, "%s", buf.error.c_str());
    return nullptr;
  }
  StmtPtr st(sql_parse(buf));
  if (!st) {
    sql_set_error(e, "Parse error: %s",
                  buf.error.empty() ? "invalid SQL syntax" : buf.error.c_str());
    return nullptr;
  }
  if (!sql_consume_trailing_semicolons(buf)) {
    sql_set_error(e, "Parse error: unexpected tokens after statement");
    return nullptr;
  }
  return st;
}

int run(QZ_SQLEngine* e, const char* query, QZ_SQLResult* out) {
  StmtPtr st = prepare(e, query);
  if (!st) return -1;
  const Plan plan = plan_for(*st);
  switch (plan.op) {
    case Plan::Op::remove:
    case Plan::Op::update:
      return sql_exec_change(e, *st, plan, out);
    case Plan::Op::count:
      return sql_exec_count(e, *st, out);
    case Plan::Op::ann:
      return sql_exec_ann(e, *st, plan, out);
    case Plan::Op::scan:
      break;
  }
  return sql_exec_where_scan(e, *st, out);
}

// The plan names the index by its registry name in capitals ("HNSW", "IVFPQ", ...).
std::string index_name(const QZ_Database* db) {
  const char* registered = qz::db::index_name(db);
  std::string name = registered ? registered : "unknown";
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

__attribute__((format(printf, 2, 3))) void append(std::string& out, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// The plan as text. The clauses the statement states (LIMIT, ORDER BY) are listed for every
// SELECT as written, COUNT(*) included, which counts every match whatever they say.
std::string plan_text(const QZ_Database* db, const QZ_SQLStmt& st, const Plan& plan) {
  const std::string name = index_name(db);
  const char* idx = name.c_str();
  const size_t rows = database_count(db);
  std::string p;
  switch (plan.op) {
    case Plan::Op::remove:
      append(p,
             "EXPLAIN: DELETE\n  Strategy: FULL_SCAN + DELETE\n  Index: %s\n  Estimated rows "
             "scanned: %zu\n  Filter: WHERE predicate\n",
             idx, rows);
      return p;
    case Plan::Op::update:
      append(p,
             "EXPLAIN: UPDATE\n  Strategy: FULL_SCAN + METADATA_UPDATE\n  Index: %s\n  Estimated "
             "rows scanned: %zu\n  Filter: WHERE predicate\n  SET clauses: %zu\n",
             idx, rows, st.set_clauses.size());
      return p;
    case Plan::Op::count:
      append(p,
             "EXPLAIN: SELECT COUNT(*)\n  Strategy: FULL_SCAN\n  Index: %s\n  Estimated rows: "
             "%zu\n  Filter: %s\n",
             idx, rows, st.where ? "WHERE predicate (post-filter)" : "NONE");
      break;
    case Plan::Op::ann: {
      const char* metric = st.ann.metric == QZ_DISTANCE_EUCLIDEAN ? "EUCLIDEAN"
                           : st.ann.metric == QZ_DISTANCE_COSINE  ? "COSINE"
                                                                  : "DOT_PRODUCT";
      append(p,
             "EXPLAIN: SELECT with ANN\n  Strategy: INDEX_ANN_SEARCH\n  Index: %s\n  Metric: "
             "%s\n  k: %zu\n  Query dimension: %zu\n  Total vectors: %zu\n  Filter: %s\n",
             idx, metric, st.ann.k, st.ann.query_dim, rows,
             plan.post_filter ? "WHERE predicate (post-filter on ANN results)" : "NONE");
      if (plan.post_filter) append(p, "  Oversample factor: %zux\n", plan.oversample);
      break;
    }
    case Plan::Op::scan:
      append(p,
             "EXPLAIN: SELECT with WHERE\n  Strategy: FULL_SCAN\n  Index: %s (not used for "
             "metadata-only query)\n  Estimated rows: %zu\n  Filter: WHERE predicate\n",
             idx, rows);
      break;
  }
  if (st.has_limit) append(p, "  Limit: %zu\n", st.limit);
  if (st.has_order) {
    // The key is the caller's text: appended as it is, never as a format.
    p += "  Order by: ";
    p += st.order_field;
    p += st.order_desc ? " DESC\n" : " ASC\n";
  }
  return p;
}

}  // namespace

}  // namespace qz::sql

extern "C" {

QZ_API QZ_SQLEngine* sql_create(void* db) {
  if (!db) return nullptr;
  auto* e = new (std::nothrow) QZ_SQLEngine;
  if (e) e->db = static_cast<QZ_Database*>(db);
  return e;
}

QZ_API void sql_destroy(QZ_SQLEngine* engine) { delete engine; }

QZ_API int sql_execute(QZ_SQLEngine* engine, const char* query, QZ_SQLResult* result) {
  if (!engine || !query || !result) return -1;
  std::lock_guard<std::mutex> l(engine->mutex);
  engine->last_error[0] = '\0';
  int rc = qz::guarded(-2, [&] { return qz::sql::run(engine, query, result); });
  if (rc == -2) {
    qz::sql::sql_set_error(engine, "Out of memory");
    rc = -1;
  }
  return rc;
}

QZ_API int sql_explain(QZ_SQLEngine* engine, const char* query, char* plan, size_t plan_size) {
  if (!engine || !query || !plan || plan_size == 0) return -1;
  std::lock_guard<std::mutex> l(engine->mutex);
  engine->last_error[0] = '\0';
  plan[0] = '\0';
  return qz::guarded(-1, [&] {
    try {
      qz::sql::StmtPtr st = qz::sql::prepare(engine, query);
      if (!st) return -1;
      const std::string text = qz::sql::plan_text(engine->db, *st, qz::sql::plan_for(*st));
      const size_t n = std::min(text.size(), plan_size - 1);
      std::memcpy(plan, text.data(), n);
      plan[n] = '\0';
      return 0;
    } catch (const std::bad_alloc&) {
      qz::sql::sql_set_error(engine, "Out of memory");
      return -1;
    }
  });
}

QZ_API const char* sql_last_error(const QZ_SQLEngine* engine) {
  return engine ? engine->last_error : "";
}

QZ_API void sql_free_result(QZ_SQLResult* result) {
  if (!result) return;
  if (result->metadata_jsons)
    for (size_t i = 0; i < result->row_count; ++i) std::free(result->metadata_jsons[i]);
  if (result->column_names)
    for (size_t i = 0; i < result->column_count; ++i) std::free(result->column_names[i]);
  std::free(result->indices);
  std::free(result->distances);
  std::free(result->metadata_jsons);
  std::free(result->column_names);
  *result = QZ_SQLResult{};
}

}  // extern "C"
