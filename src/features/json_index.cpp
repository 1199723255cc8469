// The JSON-path index. Each path keeps its entries in value-sorted arrays with batched inserts
// (SortedBatch): inserts only append under the write lock, and the first read after them merges
// the batch, so a bulk load is O(n log n) and lookups stay binary searches.
#include "features/json_index.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "core/json_internal.hpp"
#include "core/json_ptr.hpp"
#include "core/sorted_batch.hpp"
#include "features/json.h"

namespace {

// json_index_add_path and json_index_load both enforce this limit, which keeps the linear search
// in find short.
constexpr size_t kMaxPaths = 64;
// Adding a longer path cuts it to this many bytes, while loading passes the same limit to the
// string read.
constexpr size_t kMaxPathText = 255;
constexpr qz::FileHeader kJsonIndexHeader{qz::Magic("QZ_JPI"), 1};

// One indexed path with its kind and entries. index_value and read_entries fill just the container
// that matches type, so size(), merge() and the save can go through the containers without asking
// for the kind: the others are empty.
struct PathIndex {
  std::string text;   // cut to kMaxPathText
  uint32_t type = 0;  // raw: a type outside the four kinds is kept and holds nothing
  qz::SortedBatch<std::string> strings;
  qz::SortedBatch<int64_t> ints;
  qz::SortedBatch<double> floats;
  qz::BoolEntries bools;

  size_t size() const noexcept {
    return strings.size() + ints.size() + floats.size() + bools.size();
  }
  // The bools take no part in merging, which is why json_index_insert leaves pending alone for a
  // path of that kind.
  void merge() {
    strings.merge();
    ints.merge();
    floats.merge();
  }
  void remove_owner(size_t owner) {
    strings.remove_owner(owner);
    ints.remove_owner(owner);
    floats.remove_owner(owner);
    bools.remove_owner(owner);
  }
};

// strnlen stops at the limit, so a 300-byte text is stored as its first 255 bytes. Two texts that
// agree in those bytes become the same path, and json_index_add_path refuses the second.
std::string cut_text(const char* s) {
  const size_t n = ::strnlen(s, kMaxPathText);
  return std::string(s, n);
}

// A whole non-negative decimal number; false for anything else, or one too large for size_t.
bool whole_index(std::string_view s, size_t* out) {
  // Without this test an empty text would skip the loop and come out as index 0, so "a[]" would
  // mean "a[0]".
  if (s.empty()) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The builtins return true on overflow, and out is written only after the last digit has
    // passed. "12" runs v through 1 and 12; "007" gives 7, as leading zeros are accepted.
    if (__builtin_mul_overflow(v, size_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<size_t>(c - '0'), &v))
      return false;
  }
  *out = v;
  return true;
}

const QZ_JsonValue* member(const QZ_JsonValue* v, std::string_view key) {
  if (!v || v->type != QZ_JSON_OBJECT) return nullptr;
  const size_t at = qz::json::object_find(v, key);
  // object_find returns count for a missing key, so this one comparison both detects the miss and
  // keeps the read inside entries.
  return at < v->data.object.count ? v->data.object.entries[at].value : nullptr;
}

// whole_index is the last test in the condition, so i has been set whenever the bounds check below
// is reached. An index equal to or above count gives null, like a wrong type.
const QZ_JsonValue* element(const QZ_JsonValue* v, std::string_view index_text) {
  size_t i;
  if (!v || v->type != QZ_JSON_ARRAY || !whole_index(index_text, &i)) return nullptr;
  return i < v->data.array.count ? v->data.array.items[i] : nullptr;
}

// One piece between dots: a key or array index, optionally followed by bracketed indexes.
const QZ_JsonValue* step(const QZ_JsonValue* cur, std::string_view piece) {
  const size_t open = piece.find('[');
  // Without a bracket the current container decides how the piece is read: "0" is a key in an
  // object and an index in an array.
  if (open == std::string_view::npos) {
    if (cur->type == QZ_JSON_OBJECT) return member(cur, piece);
    if (cur->type == QZ_JSON_ARRAY) return element(cur, piece);
    return nullptr;
  }
  // For "items[2][0]" open is 5, so "items" is looked up first and rest becomes "[2][0]". A piece
  // that begins with '[' applies its index to cur directly.
  if (open > 0) cur = member(cur, piece.substr(0, open));
  std::string_view rest = piece.substr(open);
  // On entry to each round rest begins with '['. For "[2][0]" close is 2, the index text is "2",
  // and dropping three characters leaves "[0]". A failed element call makes cur null, which ends
  // the walk with null.
  while (cur && !rest.empty()) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return nullptr;
    cur = element(cur, rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    // Characters after a ']' up to the next '[' are ignored.
    const size_t next = rest.find('[');
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next);
  }
  return cur;
}

// Walks from root one dot-separated piece at a time: "$.a.b[1]" loses its "$." and then takes the
// steps "a" and "b[1]". Empty pieces are skipped, so "a..b" resolves like "a.b". A dot always
// separates, so a key that itself contains a dot cannot be reached.
const QZ_JsonValue* resolve(const QZ_JsonValue* root, std::string_view path) {
  if (path.empty()) return nullptr;
  if (path == "$") return root;
  if (path.substr(0, 2) == "$.") path.remove_prefix(2);
  const QZ_JsonValue* cur = root;
  while (cur) {
    const size_t dot = path.find('.');
    const std::string_view piece = path.substr(0, dot);
    if (!piece.empty()) cur = step(cur, piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, nothing would be dropped, and
    // the last piece would be applied again.
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return cur;
}

// Adds the value at p's path when it has p's kind. Out of memory skips this path only.
void index_value(PathIndex& p, const QZ_JsonValue* v, size_t owner) noexcept {
  if (!v) return;
  // The function is noexcept, so an allocation failure has to be caught here. The caller is not
  // told of it; json_index_insert goes on to the next path.
  try {
    switch (p.type) {
      case QZ_JP_STRING:
        if (v->type == QZ_JSON_STRING) p.strings.insert(std::string(v->data.string), owner);
        break;
      // The cast truncates toward zero, so 3.9 is stored as 3 and -3.9 as -3. The upper bound is
      // exclusive because 2^63 itself does not fit, and converting it would be undefined. NaN
      // fails both comparisons.
      case QZ_JP_INT:
        // Only numbers an int64 can hold after dropping the fraction.
        if (v->type == QZ_JSON_NUMBER && v->data.number >= -0x1p63 && v->data.number < 0x1p63)
          p.ints.insert(static_cast<int64_t>(v->data.number), owner);
        break;
      // NaN has no place in a sorted order and would upset the binary searches. Infinities do
      // compare, and are kept.
      case QZ_JP_FLOAT:
        if (v->type == QZ_JSON_NUMBER && !std::isnan(v->data.number))
          p.floats.insert(v->data.number, owner);
        break;
      case QZ_JP_BOOL:
        if (v->type == QZ_JSON_BOOL) p.bools.insert(v->data.boolean, owner);
        break;
      default:
        break;
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

// mu guards paths, their contents and pending. Changes take it exclusively; lookups and the save
// go through read_merged, because they need sorted entries, while the count reads under a shared
// lock without merging.
struct QZ_JSONPathIndex {
  mutable std::shared_mutex mu;
  std::vector<std::unique_ptr<PathIndex>> paths;  // declaration order
  bool pending = false;                           // some path has unmerged inserts

  // A linear search over the whole text. Once the index is shared the caller must hold mu, and the
  // pointer is good only while that lock is held, since json_index_remove_path frees the
  // PathIndex.
  PathIndex* find(const char* text) const noexcept {
    for (const auto& p : paths)
      if (p->text == text) return p.get();
    return nullptr;
  }

  // Runs fn under the read lock when nothing is pending; otherwise merges under the write lock
  // and runs fn there.
  template <class F>
  auto read_merged(F&& fn) {
    {
      // The inner block releases the shared lock before the exclusive one is requested:
      // std::shared_mutex cannot be upgraded, and a thread that waits for exclusive ownership
      // while holding a shared one blocks itself.
      std::shared_lock lock(mu);
      if (!pending) return fn();
    }
    // Another thread may insert or merge between the two locks, so the earlier look at pending is
    // not relied on. Running fn under this same lock keeps a new insert from slipping in between
    // the merge and the read.
    std::unique_lock lock(mu);
    for (auto& p : paths) p->merge();
    // Cleared after the whole loop, so if a merge throws, the flag stays set and the next read
    // tries again.
    pending = false;
    return fn();
  }
};

namespace {

// Copies the owners of entries [from, to) into out, at most max; the number written.
template <class Entries>
int copy_owners(const Entries& e, size_t from, size_t to, size_t* out, size_t max) {
  // With from 3, to 10 and max 4 this copies the owners of entries 3 to 6 and returns 4. An empty
  // or reversed range writes nothing and returns 0.
  size_t n = 0;
  for (size_t i = from; i < to && n < max; ++i) out[n++] = e[i].owner;
  return qz::count_as_int(n);
}

// The lookup preamble: the path of kind `type`, or null.
PathIndex* typed_path(QZ_JSONPathIndex* index, const char* path, uint32_t type) {
  // A path of another kind is treated like a missing one, so the lookups answer -1 for both.
  PathIndex* p = index->find(path);
  return p && p->type == type ? p : nullptr;
}

}  // namespace

QZ_API QZ_JSONPathIndex* json_index_create(void) {
  return qz::guarded<QZ_JSONPathIndex*>(nullptr, [] { return new QZ_JSONPathIndex(); });
}

// Takes no lock, so no other call may still be using the index. Null is accepted, as delete
// ignores it.
QZ_API void json_index_destroy(QZ_JSONPathIndex* index) { delete index; }

// Documents are not kept, so a new path covers just those inserted after it. A text already
// present is refused even with another kind, because find compares only the text.
QZ_API int json_index_add_path(QZ_JSONPathIndex* index, const QZ_JSONPathConfig* config) {
  if (!index || !config || !config->path) return -1;
  return qz::guarded(-1, [&] {
    // Built before the lock is taken, so that copying the text does not hold up other threads.
    auto p = std::make_unique<PathIndex>();
    p->text = cut_text(config->path);
    p->type = qz::raw_enum(config->type);
    std::unique_lock lock(index->mu);
    if (index->paths.size() >= kMaxPaths || index->find(p->text.c_str())) return -1;
    index->paths.push_back(std::move(p));
    return 0;
  });
}

QZ_API int json_index_remove_path(QZ_JSONPathIndex* index, const char* path) {
  if (!index || !path) return -1;
  std::unique_lock lock(index->mu);
  // Texts are unique within an index, so the first match is the one to drop. Its entries go with
  // it, and the order of the remaining paths is kept.
  for (auto it = index->paths.begin(); it != index->paths.end(); ++it) {
    if ((*it)->text == path) {
      index->paths.erase(it);
      return 0;
    }
  }
  return -1;
}

// A result of 0 means that the document parsed, not that a path matched it. remove_owner is not
// called here, so replacing a document takes a json_index_remove first.
QZ_API int json_index_insert(QZ_JSONPathIndex* index, size_t vector_index,
                             const char* json_document) {
  if (!index || !json_document) return -1;
  // A string holding U+0000 would be indexed, and a key matched, as the text before it.
  qz::JsonPtr doc(qz::json::parse(json_document, std::strlen(json_document),
                                  qz::json::ParseRules{true, false}, nullptr));
  if (!doc) return -1;
  // Parsing is finished by now, so a large document does not block readers while it is parsed, and
  // a malformed one has left the index untouched.
  std::unique_lock lock(index->mu);
  for (auto& p : index->paths) {
    // index_value reports nothing back, so a changed size is the sign that it stored an entry.
    const size_t before = p->size();
    index_value(*p, resolve(doc.get(), p->text), vector_index);
    // Marking a bool path as pending would send the next read to the exclusive lock with nothing
    // to merge.
    if (p->size() != before && p->type != QZ_JP_BOOL) index->pending = true;
  }
  return 0;
}

// Returns 0 even when no path holds an entry for vector_index.
QZ_API int json_index_remove(QZ_JSONPathIndex* index, size_t vector_index) {
  if (!index) return -1;
  std::unique_lock lock(index->mu);
  for (auto& p : index->paths) p->remove_owner(vector_index);
  return 0;
}

// Finds exact matches. Returns the number of owners written, 0 when no entry has the value, and -1
// for bad arguments or when no string path has this text.
QZ_API int json_index_lookup_string(QZ_JSONPathIndex* index, const char* path, const char* value,
                                    size_t* results, size_t max_count) {
  if (!index || !path || !value || !results || max_count == 0) return -1;
  return qz::guarded(-1, [&] {
    const std::string key(value);
    return index->read_merged([&] {
      const PathIndex* p = typed_path(index, path, QZ_JP_STRING);
      if (!p) return -1;
      const auto& e = p->strings.sorted();
      // lower_bound gives the first entry not below key, and the loop then extends end over the
      // run of equal values. For a, b, b, c and key b, from is 1 and end becomes 3. Stopping at
      // max_count spares walking a long run the caller has no room for.
      size_t end = p->strings.lower_bound(key);
      const size_t from = end;
      while (end < e.size() && end - from < max_count && e[end].value == key) ++end;
      return copy_owners(e, from, end, results, max_count);
    });
  });
}

// Both bounds are inclusive. For the values 10, 20, 20, 30 and the range 20 to 30, the positions
// run from 1 up to 4, giving three owners. Owners come in value order, so a small max_count keeps
// those with the lowest values.
QZ_API int json_index_lookup_int_range(QZ_JSONPathIndex* index, const char* path, int64_t min_val,
                                       int64_t max_val, size_t* results, size_t max_count) {
  if (!index || !path || !results || max_count == 0) return -1;
  return qz::guarded(-1, [&] {
    return index->read_merged([&] {
      const PathIndex* p = typed_path(index, path, QZ_JP_INT);
      if (!p) return -1;
      // Tested after the path, so an unknown path still gives -1 while a reversed range gives 0.
      if (min_val > max_val) return 0;
      return copy_owners(p->ints.sorted(), p->ints.lower_bound(min_val),
                         p->ints.upper_bound(max_val), results, max_count);
    });
  });
}

// Works like the integer range, with inclusive bounds. An infinite bound leaves its side open.
QZ_API int json_index_lookup_float_range(QZ_JSONPathIndex* index, const char* path, double min_val,
                                         double max_val, size_t* results, size_t max_count) {
  if (!index || !path || !results || max_count == 0) return -1;
  return qz::guarded(-1, [&] {
    return index->read_merged([&] {
      const PathIndex* p = typed_path(index, path, QZ_JP_FLOAT);
      if (!p) return -1;
      // NaN-safe: a NaN bound, or min above max, selects nothing (binary searches on NaN would
      // return whole arrays).
      if (!(min_val <= max_val)) return 0;
      return copy_owners(p->floats.sorted(), p->floats.lower_bound(min_val),
                         p->floats.upper_bound(max_val), results, max_count);
    });
  });
}

// No merge is needed, as a count does not depend on order. A null argument and an unknown path
// give 0, the same as a path without entries.
QZ_API size_t json_index_count(QZ_JSONPathIndex* index, const char* path) {
  if (!index || !path) return 0;
  std::shared_lock lock(index->mu);
  const PathIndex* p = index->find(path);
  return p ? p->size() : 0;
}

// Runs through read_merged because read_entries refuses values out of order. The lock is held for
// the whole write, so the paths cannot change between their count and their records.
QZ_API int json_index_save(QZ_JSONPathIndex* index, const char* path) {
  if (!index || !path) return -1;
  return qz::guarded(-1, [&] {
    return index->read_merged([&] {
      qz::AtomicFile out(path);
      if (!out.file()) return -1;
      qz::Writer w(out.file());
      kJsonIndexHeader.write(w);
      w.u32(static_cast<uint32_t>(index->paths.size()));
      for (const auto& p : index->paths) {
        w.string(p->text.data(), p->text.size());
        w.u32(p->type);
        // Just one container has entries, so the total size is also the number of records of this
        // kind. The loops below then write nothing for the other kinds.
        w.u64(p->size());
        for (const auto& e : p->strings.sorted()) {
          // The length in front of a string takes four bytes, so a longer value has no valid
          // record.
          if (e.value.size() > UINT32_MAX) return -1;
          w.string(e.value.data(), e.value.size());
          w.u64(e.owner);
        }
        for (const auto& e : p->ints.sorted()) {
          // The cast keeps the bits and read_entries casts back, so -1 is written as 2^64 - 1 and
          // returns as -1.
          w.u64(static_cast<uint64_t>(e.value));
          w.u64(e.owner);
        }
        for (const auto& e : p->floats.sorted()) {
          w.f64(e.value);
          w.u64(e.owner);
        }
        // False entries must go first: read_entries rejects a false that follows a true.
        for (bool value : {false, true}) {
          for (size_t owner : value ? p->bools.trues() : p->bools.falses()) {
            w.u8(value ? 1 : 0);
            w.u64(owner);
          }
        }
      }
      // commit is reached only when the writer reports no error.
      return w.ok() && out.commit() ? 0 : -1;
    });
  });
}

namespace {

// Reads n entries of p's kind, refusing any that would break the index order lookups rely on.
bool read_entries(qz::Reader& r, PathIndex& p, uint64_t n) {
  // Least size of one record by kind: a string needs its 4-byte length and 8-byte owner, a bool
  // one byte and its owner. The array is indexed by type, so its order must follow the QZ_JP_
  // values.
  static constexpr size_t kMinBytes[4] = {4 + 8, 8 + 8, 8 + 8, 1 + 8};
  // An unknown kind may be loaded but must have no entries. This return also keeps the array index
  // below in range.
  if (p.type > QZ_JP_BOOL) return n == 0;
  if (!r.count(n, kMinBytes[p.type])) return false;
  bool seen_true = false;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t owner;
    switch (p.type) {
      case QZ_JP_STRING: {
        std::string s;
        // A value with an embedded NUL could not be asked for, since lookups take C strings.
        if (!r.string(s) || !r.u64(owner) || s.find('\0') != std::string::npos) return false;
        const auto& e = p.strings.sorted();
        // Equal neighbours are allowed and just a descending value is refused: "a", "b", "b"
        // loads, "b", "a" does not.
        if (!e.empty() && s < e.back().value) return false;
        p.strings.append_sorted(std::move(s), owner);
        break;
      }
      case QZ_JP_INT: {
        uint64_t raw;
        if (!r.u64(raw) || !r.u64(owner)) return false;
        const auto v = static_cast<int64_t>(raw);
        const auto& e = p.ints.sorted();
        if (!e.empty() && v < e.back().value) return false;
        p.ints.append_sorted(v, owner);
        break;
      }
      case QZ_JP_FLOAT: {
        double v;
        // NaN needs its own test, because v < back is false for it and the order check would let
        // it through.
        if (!r.f64(v) || !r.u64(owner) || std::isnan(v)) return false;
        const auto& e = p.floats.sorted();
        if (!e.empty() && v < e.back().value) return false;
        p.floats.append_sorted(v, owner);
        break;
      }
      default: {
        uint8_t b;
        if (!r.u8(b) || !r.u64(owner)) return false;
        // Any nonzero byte counts as true, and after the first one a zero byte is out of order.
        if (b == 0 && seen_true) return false;
        seen_true = seen_true || b != 0;
        p.bools.insert(b != 0, owner);
        break;
      }
    }
  }
  return true;
}

}  // namespace

// Gives a complete index or null: an early return destroys what was built so far. No lock is
// needed, as no other thread can reach the index yet.
QZ_API QZ_JSONPathIndex* json_index_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_JSONPathIndex*>(nullptr, [&]() -> QZ_JSONPathIndex* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    uint32_t count;
    if (!kJsonIndexHeader.read(r) || !r.u32(count) || count > kMaxPaths) return nullptr;
    auto index = std::make_unique<QZ_JSONPathIndex>();
    for (uint32_t i = 0; i < count; ++i) {
      auto p = std::make_unique<PathIndex>();
      uint64_t n;
      // The text is checked for duplicates before p joins the index, so it is not compared with
      // itself. The type has to be read before the entries, as it selects their format.
      if (!r.string(p->text, kMaxPathText) || p->text.find('\0') != std::string::npos ||
          index->find(p->text.c_str()) || !r.u32(p->type) || !r.u64(n) || !read_entries(r, *p, n))
        return nullptr;
      index->paths.push_back(std::move(p));
    }
    // pending is still false here: the entries were appended in order, so the first lookup can use
    // the shared lock.
    return index.release();
  });
}
