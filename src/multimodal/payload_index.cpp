// The payload index. Each field keeps value-sorted entries with batched inserts (SortedBatch):
// an insert appends, and the next query on the field merges the batch, so bulk loads are
// O(n log n). The index has no lock, so the merge needs none either.
#include "multimodal/payload_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/sorted_batch.hpp"

namespace {

// Counted in bytes without the terminator.
constexpr size_t kMaxName = 63;

// Only the container that matches type is ever filled, because typed_field guards each insert. The
// other three stay empty.
struct PayloadField {
  std::string name;   // cut to kMaxName
  uint32_t type = 0;  // raw: a type outside the four kinds is kept, and refuses every use
  qz::SortedBatch<int64_t> ints;
  qz::SortedBatch<double> floats;
  qz::SortedBatch<std::string> strings;
  qz::BoolEntries bools;

  // With three containers empty, the sum is the count of the one in use.
  size_t size() const noexcept {
    return ints.size() + floats.size() + strings.size() + bools.size();
  }
};

std::string cut_name(const char* s) { return std::string(s, ::strnlen(s, kMaxName)); }

}  // namespace

// Fields are held by pointer, so a PayloadField* from find survives growth of the vector and ends
// only when its field is removed.
struct QZ_PayloadIndex {
  std::vector<std::unique_ptr<PayloadField>> fields;  // declaration order

  // A linear scan that compares the whole name. name must not be null, which callers check first.
  PayloadField* find(const char* name) const noexcept {
    for (const auto& f : fields)
      if (f->name == name) return f.get();
    return nullptr;
  }
};

namespace {

// Gives null for a null argument, an unknown field or a type mismatch, so the insert functions
// need a single test to refuse all of them.
PayloadField* typed_field(QZ_PayloadIndex* index, const char* name, uint32_t type) {
  if (!index || !name) return nullptr;
  PayloadField* f = index->find(name);
  return f && f->type == type ? f : nullptr;
}

// Feeds the owners of entries [from, to) to sink until it refuses one.
template <class Entries, class Sink>
bool feed(const Entries& e, size_t from, size_t to, Sink& sink) {
  // The return value tells whether the range was exhausted. The sink sees the owner before it can
  // refuse, so the entry that triggers a stop has already been delivered.
  for (size_t i = from; i < to; ++i)
    if (!sink(e[i].owner)) return false;
  return true;
}

// The six comparisons on a merged, sorted field. `unordered` is a NaN query value: equal to
// nothing and ordered against nothing, so only NE selects (everything).
template <class V, class Sink>
void compare(qz::SortedBatch<V>& b, uint32_t op, const V& v, bool unordered, Sink& sink) {
  // Pending inserts must be merged before sorted() or a bound is read, or new entries would be
  // missed.
  b.merge();
  const auto& e = b.sorted();
  if (op == QZ_PAYLOAD_OP_NE) {
    // Matches of NE can lie on both sides of v, so this walks the whole field instead of
    // searching.
    for (const auto& x : e)
      if ((unordered || !(x.value == v)) && !sink(x.owner)) return;
    return;
  }
  if (unordered) return;
  // The bounds split the field around v. For values 1, 3, 3, 7 and v = 3, the lower bound is 1 and
  // the upper is 3, so GT feeds [3, 4), GE [1, 4), LT [0, 1) and LE [0, 3).
  switch (op) {
    case QZ_PAYLOAD_OP_EQ:
      for (size_t i = b.lower_bound(v); i < e.size() && e[i].value == v; ++i)
        if (!sink(e[i].owner)) return;
      return;
    case QZ_PAYLOAD_OP_GT:
      feed(e, b.upper_bound(v), e.size(), sink);
      return;
    case QZ_PAYLOAD_OP_GE:
      feed(e, b.lower_bound(v), e.size(), sink);
      return;
    case QZ_PAYLOAD_OP_LT:
      feed(e, 0, b.lower_bound(v), sink);
      return;
    case QZ_PAYLOAD_OP_LE:
      feed(e, 0, b.upper_bound(v), sink);
      return;
    default:
      return;  // an operator beyond the eight matches nothing
  }
}

// Runs one query, handing each selected vector number to sink (which returns false to stop).
// -1 when the query is refused, 0 otherwise.
template <class Sink>
int run_query(QZ_PayloadIndex* index, const QZ_PayloadQuery& q, Sink&& sink) {
  // The stated type must equal the field's declared type; nothing is converted. Refusals come
  // before the sink is first called, so a refused query delivers nothing.
  if (!q.field_name) return -1;
  PayloadField* f = index->find(q.field_name);
  const uint32_t type = qz::raw_enum(q.field_type);
  if (!f || f->type != type || type > QZ_FIELD_BOOL) return -1;
  const uint32_t op = qz::raw_enum(q.op);
  switch (type) {
    case QZ_FIELD_INT:
      // Text operators on a number are refused with -1, unlike an operator beyond the eight, which
      // returns 0 with no matches.
      if (op == QZ_PAYLOAD_OP_CONTAINS || op == QZ_PAYLOAD_OP_PREFIX) return -1;
      compare(f->ints, op, q.value.int_val, false, sink);
      return 0;
    case QZ_FIELD_FLOAT:
      if (op == QZ_PAYLOAD_OP_CONTAINS || op == QZ_PAYLOAD_OP_PREFIX) return -1;
      // NaN is detected here because the binary searches in compare need a value that can be
      // ordered.
      compare(f->floats, op, q.value.float_val, std::isnan(q.value.float_val), sink);
      return 0;
    case QZ_FIELD_STRING: {
      if (!q.value.string_val) return -1;
      const std::string v(q.value.string_val);
      if (op == QZ_PAYLOAD_OP_CONTAINS) {
        f->strings.merge();
        // A substring can sit anywhere, so the sort order does not help and each entry is tested.
        for (const auto& x : f->strings.sorted())
          if (x.value.find(v) != std::string::npos && !sink(x.owner)) break;
      } else if (op == QZ_PAYLOAD_OP_PREFIX) {
        f->strings.merge();
        const auto& e = f->strings.sorted();
        // Strings that share a prefix are neighbours in sorted order, starting at the lower bound
        // of the prefix itself. For "ca" among bat, cab, car and dog, the scan starts at cab,
        // takes car and stops at dog.
        for (size_t i = f->strings.lower_bound(v);
             i < e.size() && e[i].value.compare(0, v.size(), v) == 0; ++i)
          if (!sink(e[i].owner)) break;
      } else {
        compare(f->strings, op, v, false, sink);
      }
      return 0;
    }
    // Only the boolean kind gets here, since the check above refused larger type values.
    default: {
      if (op != QZ_PAYLOAD_OP_EQ && op != QZ_PAYLOAD_OP_NE) return -1;
      // NE on one truth value is EQ on the other, so one list answers either operator. NE with 0
      // gives false == false, which is true, and selects the trues.
      const bool want = (q.value.bool_val != 0) == (op == QZ_PAYLOAD_OP_EQ);
      for (size_t owner : want ? f->bools.trues() : f->bools.falses())
        if (!sink(owner)) break;
      return 0;
    }
  }
}

}  // namespace

QZ_API QZ_PayloadIndex* payload_index_create(void) {
  return qz::guarded<QZ_PayloadIndex*>(nullptr, [] { return new QZ_PayloadIndex(); });
}

QZ_API void payload_index_destroy(QZ_PayloadIndex* index) { delete index; }

// The duplicate test uses the shortened name, so two names that agree in their first 63 bytes
// clash and the second is refused. An unknown type is accepted here.
QZ_API int payload_index_add_field(QZ_PayloadIndex* index, const char* name, QZ_FieldType type) {
  if (!index || !name) return -1;
  return qz::guarded(-1, [&] {
    auto f = std::make_unique<PayloadField>();
    f->name = cut_name(name);
    f->type = qz::raw_enum(type);
    if (index->find(f->name.c_str())) return -1;
    index->fields.push_back(std::move(f));
    return 0;
  });
}

QZ_API int payload_index_remove_field(QZ_PayloadIndex* index, const char* name) {
  if (!index || !name) return -1;
  for (auto it = index->fields.begin(); it != index->fields.end(); ++it) {
    if ((*it)->name == name) {
      // Erasing invalidates the iterator, so the function returns at once. Names are unique, so no
      // second match is left behind.
      index->fields.erase(it);
      return 0;
    }
  }
  return -1;
}

QZ_API int payload_index_field_count(const QZ_PayloadIndex* index) {
  return index ? qz::count_as_int(index->fields.size()) : 0;
}

QZ_API int payload_index_insert_int(QZ_PayloadIndex* index, size_t vector_id,
                                    const char* field_name, int64_t value) {
  PayloadField* f = typed_field(index, field_name, QZ_FIELD_INT);
  if (!f) return -1;
  return qz::guarded(-1, [&] {
    f->ints.insert(value, vector_id);
    return 0;
  });
}

QZ_API int payload_index_insert_float(QZ_PayloadIndex* index, size_t vector_id,
                                      const char* field_name, double value) {
  // A NaN entry would break the field's order, and with it every binary search.
  PayloadField* f = typed_field(index, field_name, QZ_FIELD_FLOAT);
  // typed_field has already covered null arguments and a field of another kind.
  if (!f || std::isnan(value)) return -1;
  return qz::guarded(-1, [&] {
    f->floats.insert(value, vector_id);
    return 0;
  });
}

QZ_API int payload_index_insert_string(QZ_PayloadIndex* index, size_t vector_id,
                                       const char* field_name, const char* value) {
  PayloadField* f = typed_field(index, field_name, QZ_FIELD_STRING);
  if (!f || !value) return -1;
  return qz::guarded(-1, [&] {
    // The text is copied, so the caller may release its own string afterwards.
    f->strings.insert(std::string(value), vector_id);
    return 0;
  });
}

QZ_API int payload_index_insert_bool(QZ_PayloadIndex* index, size_t vector_id,
                                     const char* field_name, int value) {
  PayloadField* f = typed_field(index, field_name, QZ_FIELD_BOOL);
  if (!f) return -1;
  return qz::guarded(-1, [&] {
    // Any nonzero value is stored as true.
    f->bools.insert(value != 0, vector_id);
    return 0;
  });
}

// Clears the vector from every field, whatever its type. A vector that has no entries still
// returns 0.
QZ_API int payload_index_remove(QZ_PayloadIndex* index, size_t vector_id) {
  if (!index) return -1;
  for (auto& f : index->fields) {
    f->ints.remove_owner(vector_id);
    f->floats.remove_owner(vector_id);
    f->strings.remove_owner(vector_id);
    f->bools.remove_owner(vector_id);
  }
  return 0;
}

// The index is not const because a query may merge pending inserts, so callers that share one
// between threads must lock around queries too. Results from the sorted kinds come in value order,
// not by vector number.
QZ_API int payload_index_query(QZ_PayloadIndex* index, const QZ_PayloadQuery* query,
                               size_t* results, size_t max_results) {
  if (!index || !query || !results || max_results == 0) return -1;
  return qz::guarded(-1, [&] {
    size_t n = 0;
    const int rc = run_query(index, *query, [&](size_t owner) {
      results[n++] = owner;
      // Stops once the buffer is full. With max_results 2 the first match returns 1 < 2 and goes
      // on, and the second returns false. Storing before testing relies on the check above that
      // max_results is not 0.
      return n < max_results;
    });
    return rc < 0 ? -1 : qz::count_as_int(n);
  });
}

// Combines the queries with AND and returns matches in ascending vector number, so a small
// max_results keeps the lowest numbers.
QZ_API int payload_index_query_multi(QZ_PayloadIndex* index, const QZ_PayloadQuery* queries,
                                     size_t num_queries, size_t* results, size_t max_results) {
  if (!index || !queries || !results || num_queries == 0 || max_results == 0) return -1;
  return qz::guarded(-1, [&] {
    // Every sub-query runs uncapped: capping before the intersection would lose matches.
    std::vector<size_t> acc, next, both;
    auto run_sorted = [&](const QZ_PayloadQuery& q, std::vector<size_t>& out) {
      out.clear();
      if (run_query(index, q, [&](size_t owner) {
            out.push_back(owner);
            return true;
          }) < 0)
        return false;
      // set_intersection requires both inputs sorted, while run_query delivers owners in value
      // order.
      std::sort(out.begin(), out.end());
      return true;
    };
    if (!run_sorted(queries[0], acc)) return -1;
    for (size_t i = 1; i < num_queries; ++i) {
      if (!run_sorted(queries[i], next)) return -1;
      both.clear();
      std::set_intersection(acc.begin(), acc.end(), next.begin(), next.end(),
                            std::back_inserter(both));
      // The swap makes the intersection the new accumulator and recycles the old buffer for the
      // next round.
      acc.swap(both);
      // Nothing can be added to an empty intersection, so the remaining queries are neither run
      // nor checked.
      if (acc.empty()) return 0;
    }
    const size_t n = std::min(acc.size(), max_results);
    std::copy(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n), results);
    return qz::count_as_int(n);
  });
}

QZ_API size_t payload_index_total_entries(const QZ_PayloadIndex* index) {
  if (!index) return 0;
  size_t total = 0;
  for (const auto& f : index->fields) total += f->size();
  return total;
}
