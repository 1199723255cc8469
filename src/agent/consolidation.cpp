// Memory consolidation: similar pairs from the row store, and merge, update, link and archive.
#include "agent/consolidation.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/memory_layer.hpp"
#include "agent/model_seams.hpp"
#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "search/fetch_hits.hpp"
#include "storage/database_face.hpp"

namespace qz::memory {
namespace {

using model::dup_c;

constexpr size_t kNeighbours = 10;
constexpr size_t kMaxConsolidatedPairs = 1000;

using VectorPtr = std::unique_ptr<QZ_Vector, void (*)(QZ_Vector*)>;

// Row `r`'s vector and "memory_id", copied under the read lock so that nothing of the row store
// is held once the lock is gone. 1 when the row is a memory, 0 when it is passed over, -1 past
// the last row (or the row store is gone).
int copy_row(const QZ_Database* db, size_t r, std::vector<float>* data, std::string* id) {
  int got = -1;
  qz::db::read_rows(db, [&](const qz::db::Rows& rows) {
    const QZ_SoAStorage* s = rows.addressable ? rows.store : nullptr;
    if (!s || r >= s->count) return;
    got = 0;
    if (s->deleted[r] || !s->data || !s->metadata[r]) return;
    const char* v = find_value(s->metadata[r], "memory_id");
    if (!v) return;
    const float* row = s->data + r * s->dimension;
    data->assign(row, row + s->dimension);
    id->assign(v);
    got = 1;
  });
  return got;
}

struct Found {
  std::string a, b;
  float similarity;
};

// One key per unordered couple of ids ('\0' cannot occur inside either).
std::string couple_key(const std::string& x, const std::string& y) {
  std::string k = x;
  k += '\0';
  k += y;
  return k;
}

// The similar pairs, in the order the walk meets them. Throws std::bad_alloc.
int find_pairs(const QZ_Database* db, double threshold, size_t max_pairs, std::vector<Found>* out) {
  out->clear();
  if (database_count(db) <= 1 || max_pairs == 0) return 0;
  std::unordered_set<std::string> held;
  std::vector<float> query;
  std::string id;
  qz::SearchHits hits;
  for (size_t r = 0; out->size() < max_pairs; ++r) {
    const int got = copy_row(db, r, &query, &id);
    if (got < 0) break;
    if (got == 0) continue;
    if (qz::fetch::search(hits, db, query.data(), kNeighbours, QZ_DISTANCE_COSINE) < 0) return -1;
    for (size_t h = 0; h < hits.size() && out->size() < max_pairs; ++h) {
      const QZ_SearchResult& hit = hits[h];
      const char* other = hit.vector ? find_value(hit.vector->metadata, "memory_id") : nullptr;
      if (!other || id == other) continue;
      const float similarity = 1.0f - hit.distance;
      if (!(static_cast<double>(similarity) >= threshold)) continue;
      const std::string mine = couple_key(id, other);
      if (held.count(mine) || held.count(couple_key(other, id))) continue;
      held.insert(mine);
      out->push_back(Found{id, other, similarity});
    }
  }
  return 0;
}

// A memory by id: found or not, and its row's copy (null when the index cannot hand it out),
// read once for content, attributes and embedding alike.
struct Memory {
  bool found = false;
  VectorPtr copy{nullptr, vector_destroy};
  QZ_MemoryMetadata md{};
  bool has_md = false;

  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory() { memory_metadata_free(&md); }

  // Throws std::bad_alloc.
  void load(QZ_MemoryLayer* layer, const char* id) {
    QZ_Vector* raw = nullptr;
    found = find(layer, id, &raw) == 1;
    copy.reset(raw);
    if (found && copy) {
      read_metadata(copy->metadata, &md);
      has_md = true;
    }
  }
  const char* content() const noexcept {
    return copy ? find_value(copy->metadata, "content") : nullptr;
  }
  const float* embedding(size_t dimension) const noexcept {
    return copy && copy->data && copy->dimension == dimension ? copy->data : nullptr;
  }
};

// The mean of the readable embeddings scaled to unit length (a zero mean stays zero); false
// when neither can be read.
bool merged_embedding(const float* a, const float* b, size_t dim, std::vector<float>* out) {
  if (!a && !b) return false;
  out->assign(dim, 0.0f);
  double squares = 0.0;
  for (size_t i = 0; i < dim; ++i) {
    const float m = a && b ? 0.5f * (a[i] + b[i]) : (a ? a[i] : b[i]);
    (*out)[i] = m;
    squares += static_cast<double>(m) * m;
  }
  if (squares > 0.0) {
    const double scale = 1.0 / std::sqrt(squares);
    for (float& x : *out) x = static_cast<float>(x * scale);
  }
  return true;
}

char* merge(QZ_MemoryLayer* layer, const char* id_1, const char* id_2) {
  Memory first, second;
  first.load(layer, id_1);
  second.load(layer, id_2);
  if (!first.found || !second.found) return nullptr;
  const size_t dim = database_dimension(layer->db);
  std::vector<float> embedding;
  if (!merged_embedding(first.embedding(dim), second.embedding(dim), dim, &embedding))
    return nullptr;
  const char* c1 = first.content();
  const char* c2 = second.content();
  std::string content;
  if (c1 && c2) {
    content = std::string(c1) + ". " + c2;
  } else if (c1 || c2) {
    content = c1 ? c1 : c2;
  } else {
    return nullptr;  // nothing to store as the merged memory's text
  }
  QZ_MemoryMetadata record{};
  // The stored type travels as its raw number, whatever value the file held.
  const int type = first.has_md ? raw_memory_type(first.md.memory_type) : QZ_MEMORY_TYPE_FACT;
  std::memcpy(&record.memory_type, &type, sizeof type);
  record.importance_score = first.has_md && second.has_md
                                ? (first.md.importance_score + second.md.importance_score) / 2.0
                                : 0.5;
  record.timestamp = qz::wall_time_now();
  record.consolidated = 1;
  char* merged = memory_add(layer, content.c_str(), embedding.data(), &record);
  if (!merged) return nullptr;
  memory_delete(layer, id_1);
  memory_delete(layer, id_2);
  return merged;
}

int update_from_new(QZ_MemoryLayer* layer, const char* existing_id, const char* new_id) {
  // A memory updated from itself would take over nothing and then be deleted.
  if (std::strcmp(existing_id, new_id) == 0) return -1;
  Memory existing, newer;
  existing.load(layer, existing_id);
  newer.load(layer, new_id);
  if (!existing.found || !newer.found || !newer.has_md) return -1;
  newer.md.timestamp = qz::wall_time_now();
  // The newer memory goes only once the older one holds what it had.
  if (memory_update(layer, existing_id, nullptr, &newer.md) != 0) return -1;
  memory_delete(layer, new_id);
  return 0;
}

int link(QZ_MemoryLayer* layer, const char* id_1, const char* id_2) {
  // The read-modify-write of the first memory's attributes must not interleave with a link
  // change on the same memory.
  qz::MutexLock lock(layer->mutex);
  Memory first, second;
  first.load(layer, id_1);
  second.load(layer, id_2);
  if (!first.found || !second.found || !first.has_md) return -1;
  QZ_MemoryMetadata& md = first.md;
  char* added = dup_c(id_2);
  auto* grown = added ? static_cast<char**>(std::realloc(md.related_memory_ids,
                                                         (md.related_count + 1) * sizeof(char*)))
                      : nullptr;
  if (!grown) {
    std::free(added);
    return -1;
  }
  md.related_memory_ids = grown;
  md.related_memory_ids[md.related_count++] = added;
  return memory_update(layer, id_1, nullptr, &md);
}

int archive(QZ_MemoryLayer* layer, const char* id) {
  Memory m;
  m.load(layer, id);
  return m.found && m.has_md ? 0 : -1;
}

// A copy of `id` when `rc` is 0, else null.
char* copy_on_success(int rc, const char* id) noexcept { return rc == 0 ? dup_c(id) : nullptr; }

char* consolidate_pair(QZ_MemoryLayer* layer, const char* id_1, const char* id_2, int strategy) {
  switch (strategy) {
    case QZ_CONSOLIDATION_MERGE:
      return merge(layer, id_1, id_2);
    case QZ_CONSOLIDATION_UPDATE:
      return copy_on_success(update_from_new(layer, id_1, id_2), id_1);
    case QZ_CONSOLIDATION_LINK:
      return copy_on_success(link(layer, id_1, id_2), id_1);
    case QZ_CONSOLIDATION_ARCHIVE:
      return copy_on_success(archive(layer, id_2), id_1);
    default:
      return nullptr;
  }
}

}  // namespace
}  // namespace qz::memory

extern "C" {

QZ_API void memory_pair_free(QZ_MemoryPair* pair) {
  if (!pair) return;
  std::free(pair->memory_id_1);
  std::free(pair->memory_id_2);
  *pair = QZ_MemoryPair{};
}

QZ_API void memory_pairs_free(QZ_MemoryPair* pairs, size_t count) {
  for (size_t i = 0; pairs && i < count; ++i) memory_pair_free(&pairs[i]);
}

QZ_API int memory_find_similar(QZ_MemoryLayer* layer, double threshold, QZ_MemoryPair* pairs,
                               size_t max_pairs, size_t* actual_count) {
  if (!layer || !pairs || !actual_count) return -1;
  *actual_count = 0;
  return qz::guarded(-1, [&] {
    std::vector<qz::memory::Found> found;
    if (qz::memory::find_pairs(layer->db, threshold, max_pairs, &found) != 0) return -1;
    for (size_t i = 0; i < found.size(); ++i) {
      QZ_MemoryPair p{qz::model::dup_c(found[i].a.c_str()), qz::model::dup_c(found[i].b.c_str()),
                      found[i].similarity};
      if (!p.memory_id_1 || !p.memory_id_2) {
        memory_pair_free(&p);
        memory_pairs_free(pairs, i);
        return -1;
      }
      pairs[i] = p;
    }
    *actual_count = found.size();
    return 0;
  });
}

QZ_API int memory_consolidate(QZ_MemoryLayer* layer, double threshold, int strategy) {
  if (!layer) return -1;
  return qz::guarded(-1, [&] {
    const double effective = threshold > 0.0 ? threshold : layer->config.consolidation_threshold;
    const int how =
        strategy >= 0 ? strategy : static_cast<int>(qz::raw_enum(layer->config.default_strategy));
    std::vector<QZ_MemoryPair> pairs(qz::memory::kMaxConsolidatedPairs);
    size_t n = 0;
    if (memory_find_similar(layer, effective, pairs.data(), pairs.size(), &n) != 0) return -1;
    int done = 0;
    for (size_t i = 0; i < n; ++i) {
      char* id = qz::guarded(static_cast<char*>(nullptr), [&] {
        return qz::memory::consolidate_pair(layer, pairs[i].memory_id_1, pairs[i].memory_id_2, how);
      });
      if (id) ++done;
      std::free(id);
    }
    memory_pairs_free(pairs.data(), n);
    return done;
  });
}

QZ_API char* memory_consolidate_pair(QZ_MemoryLayer* layer, const char* memory_id_1,
                                     const char* memory_id_2, QZ_ConsolidationStrategy strategy) {
  if (!layer || !memory_id_1 || !memory_id_2) return nullptr;
  const int how = static_cast<int>(qz::raw_enum(strategy));
  return qz::guarded(static_cast<char*>(nullptr), [&] {
    return qz::memory::consolidate_pair(layer, memory_id_1, memory_id_2, how);
  });
}

QZ_API char* memory_merge(QZ_MemoryLayer* layer, const char* memory_id_1, const char* memory_id_2) {
  if (!layer || !memory_id_1 || !memory_id_2) return nullptr;
  return qz::guarded(static_cast<char*>(nullptr),
                     [&] { return qz::memory::merge(layer, memory_id_1, memory_id_2); });
}

QZ_API int memory_update_from_new(QZ_MemoryLayer* layer, const char* existing_memory_id,
                                  const char* new_memory_id) {
  if (!layer || !existing_memory_id || !new_memory_id) return -1;
  return qz::guarded(
      -1, [&] { return qz::memory::update_from_new(layer, existing_memory_id, new_memory_id); });
}

QZ_API int memory_link(QZ_MemoryLayer* layer, const char* memory_id_1, const char* memory_id_2) {
  if (!layer || !memory_id_1 || !memory_id_2) return -1;
  return qz::guarded(-1, [&] { return qz::memory::link(layer, memory_id_1, memory_id_2); });
}

QZ_API int memory_archive(QZ_MemoryLayer* layer, const char* memory_id) {
  if (!layer || !memory_id) return -1;
  return qz::guarded(-1, [&] { return qz::memory::archive(layer, memory_id); });
}

}  // extern "C"
