// Memory records: the layer handle, the text form of a memory's metadata, and add, get, delete
// and update by id.
#include "agent/memory_layer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "agent/model_seams.hpp"
#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "core/number.hpp"
#include "math/kernels.hpp"
#include "schema/vector.h"
#include "storage/database_lookup.hpp"

namespace qz::memory {
namespace {

// Turns a memory's record into key/value text pairs stored beside its vector, and rebuilds the
// record from those pairs. The layer keeps no table of its own: a memory is found by matching its
// id pair in the database. Adding and updating both go through write_pairs, while getting goes
// through find and new_metadata, so a key added on the writing side needs a matching branch in
// read_metadata. The id counter is the state shared between adds; it is seeded from the stored ids
// when the layer is made and advanced under the layer's mutex.
constexpr const char* kIdKey = "memory_id";
constexpr const char* kIdPrefix = "mem_";

using model::dup_c;
using model::dup_or_throw;

// Copies the int's bytes instead of casting, so a stored value outside the enumerators is kept as
// read. It writes sizeof(int) bytes, so E must be at least that wide.
template <class E>
void set_raw(E* field, int value) noexcept {
  std::memcpy(field, &value, sizeof value);
}

// The number N of an id "mem_N" (decimal digits only), or false.
bool id_number(const char* id, uint64_t* n) noexcept {
  // Short-circuiting matters here: a null id is rejected before the prefix is compared, and a
  // matched prefix proves that id + 4 is still inside the string.
  if (!id || std::strncmp(id, kIdPrefix, 4) != 0) return false;
  const char* d = id + 4;
  if (*d == '\0') return false;
  uint64_t v = 0;
  for (; *d; ++d) {
    if (*d < '0' || *d > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*d - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a digit 5 passes
    // and gives exactly UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160 and
    // the id is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *n = v;
  return true;
}

// Bounded copy of the double-quoted string at *p (just past its opening quote): the bytes up to
// the next quote, or false at the text's end. *p moves past the closing quote.
bool quoted(const char*& p, std::string* out) {
  // The search stops at the first quote, with no escape handling. On failure p stays where it was,
  // so the caller has to move it to the text's end itself.
  const char* end = std::strchr(p, '"');
  if (!end) return false;
  if (out) out->assign(p, static_cast<size_t>(end - p));
  p = end + 1;
  return true;
}

// Frees the strings of n links and then the array. Zeroed entries are harmless, so n may cover
// slots that were never filled, and a null array is accepted with any n.
void free_links(QZ_MemoryLink* links, size_t n) noexcept {
  for (size_t i = 0; links && i < n; ++i) memory_link_free(&links[i]);
  std::free(links);
}

}  // namespace

int raw_link_type(const QZ_MemoryLinkType& t) noexcept { return static_cast<int>(raw_enum(t)); }
void set_link_type(QZ_MemoryLinkType* field, int value) noexcept { set_raw(field, value); }
int raw_memory_type(const QZ_MemoryType& t) noexcept { return static_cast<int>(raw_enum(t)); }

// The pointers borrow from the strings in this object, so it must outlive them and stay unchanged
// while they are in use. Index i here matches index i of value_ptrs.
std::vector<const char*> Pairs::key_ptrs() const {
  std::vector<const char*> v;
  for (const auto& k : keys) v.push_back(k.c_str());
  return v;
}
std::vector<const char*> Pairs::value_ptrs() const {
  std::vector<const char*> v;
  for (const auto& x : values) v.push_back(x.c_str());
  return v;
}

// Builds a bracketed list with one object per link. A null target is written as an empty string,
// so it reads back as an empty string and not as null, while a null reason is left out. Zero links
// give "[]", which read_links turns into null and a count of 0.
std::string write_links(const QZ_MemoryLink* links, size_t count) {
  std::string t = "[";
  for (size_t i = 0; i < count; ++i) {
    const QZ_MemoryLink& l = links[i];
    if (i) t += ',';
    t += "{\"target\":\"";
    if (l.target_memory_id) t += l.target_memory_id;
    t += "\",\"type\":" + std::to_string(raw_link_type(l.link_type)) + ",\"strength\":";
    qz::append_fixed(t, static_cast<double>(l.strength), 4);
    t += ",\"created\":" + std::to_string(static_cast<long>(l.created_at));
    if (l.reason) {
      t += ",\"reason\":\"";
      t += l.reason;
      t += '"';
    }
    t += '}';
  }
  t += ']';
  return t;
}

// The id comes from the parameter; md.memory_id is not consulted. Optional strings and empty lists
// produce no pair at all, so they read back as null or 0, while the numeric attributes are always
// written.
Pairs write_pairs(const char* content, const char* id, const QZ_MemoryMetadata& md) {
  Pairs p;
  if (content) p.add("content", content);
  p.add(kIdKey, id);
  p.add("memory_type", std::to_string(raw_memory_type(md.memory_type)));
  if (md.source) p.add("source", md.source);
  p.add("timestamp", std::to_string(static_cast<long>(md.timestamp)));
  std::string score;
  qz::append_fixed(score, md.importance_score, 6);
  p.add("importance_score", std::move(score));
  if (md.extraction_metadata) p.add("extraction_metadata", md.extraction_metadata);
  p.add("consolidated", std::to_string(md.consolidated));
  if (md.related_count > 0 && md.related_memory_ids) {
    std::string joined;
    for (size_t i = 0; i < md.related_count; ++i) {
      if (i) joined += ',';
      // A null id keeps its place as an empty item: mem_1, null, mem_4 becomes "mem_1,,mem_4",
      // which still reads back as three ids, the middle one empty.
      if (md.related_memory_ids[i]) joined += md.related_memory_ids[i];
    }
    p.add("related_memories", std::move(joined));
  }
  if (md.link_count > 0 && md.links) p.add("memory_links", write_links(md.links, md.link_count));
  return p;
}

QZ_MemoryLink* read_links(const char* text, size_t* count) {
  *count = 0;
  if (!text || text[0] != '[') return nullptr;
  // Counting opening braces gives an upper bound on the number of links. Braces inside strings are
  // counted too, which only makes the array larger than needed.
  size_t braces = 0;
  for (const char* c = text; *c; ++c)
    if (*c == '{') ++braces;
  if (braces == 0) return nullptr;
  // Zeroed memory is required: the string fields are passed to free before their first assignment,
  // and the cleanup on an exception walks all the slots, filled or not.
  auto* links = static_cast<QZ_MemoryLink*>(std::calloc(braces, sizeof(QZ_MemoryLink)));
  if (!links) throw std::bad_alloc();
  size_t n = 0;
  try {
    const char* p = text;
    while (n < braces) {
      // Whatever lies between one object's closing brace and the next opening brace is skipped,
      // commas included.
      p = std::strchr(p, '{');
      if (!p) break;
      ++p;
      QZ_MemoryLink& l = links[n++];
      // The strength a link keeps when its object has no "strength" key; the other fields stay
      // zero.
      l.strength = 0.5f;
      bool open = true;
      // Key by key to the closing brace; the text may end anywhere.
      while (open && *p) {
        if (*p == '}') {
          ++p;
          break;
        }
        // Steps over commas, spaces and the remains of values that were not consumed, until a
        // key's quote or the closing brace turns up.
        if (*p != '"') {
          ++p;
          continue;
        }
        ++p;
        std::string key;
        // An unterminated key ends the whole parse: p goes to the text's end, so the next search
        // for a brace finds nothing. Links read so far are kept, including this partly filled one.
        if (!quoted(p, &key)) {
          open = false;
          p += std::strlen(p);
          break;
        }
        // A string without a colon after it is dropped as a key. p is not advanced, so the same
        // character is examined again and may close the object.
        if (*p != ':') continue;
        ++p;
        while (*p == ' ') ++p;
        if (key == "target" || key == "reason") {
          if (*p != '"') continue;
          ++p;
          std::string v;
          if (!quoted(p, &v)) {
            p += std::strlen(p);
            break;
          }
          // Longest target and reason accepted, in bytes without the terminator. A 64-byte target
          // is skipped and leaves the field as it was, and parsing goes on after its closing
          // quote.
          const size_t limit = key == "target" ? 63 : 255;
          if (v.size() > limit) continue;  // too long for the reader: ignored
          char*& field = key == "target" ? l.target_memory_id : l.reason;
          // A repeated key replaces the earlier value, so the old string is released first. If the
          // copy then throws, the field still holds the released pointer only if assignment is
          // reached, which it is not.
          std::free(field);
          field = dup_or_throw(v.c_str());
        } else if (key == "type") {
          char* end;
          const long v = std::strtol(p, &end, 10);
          // Text without digits gives 0 and leaves end at p; the outer loop then steps over the
          // characters one by one, so parsing still advances.
          set_link_type(&l.link_type, static_cast<int>(v));
          p = end;
        } else if (key == "created") {
          char* end;
          const long long v = std::strtoll(p, &end, 10);
          l.created_at = static_cast<time_t>(v);
          p = end;
        } else if (key == "strength") {
          char* end;
          const double v = qz::c_strtod(p, &end);
          l.strength = static_cast<float>(v);
          p = end;
        } else if (*p == '"') {
          // Another key's string value is skipped whole.
          ++p;
          // Skipping the string as a unit keeps a brace inside it from being taken for the end of
          // the object.
          if (!quoted(p, nullptr)) p += std::strlen(p);
        }
      }
    }
  } catch (...) {
    free_links(links, braces);
    throw;
  }
  if (n == 0) {
    std::free(links);
    return nullptr;
  }
  *count = n;
  return links;
}

// The first pair with the key decides, even when its value is null; later duplicates are not
// looked at. The result points into the list and lasts only as long as the list does.
const char* find_value(const QZ_Metadata* list, const char* key) noexcept {
  for (const QZ_Metadata* m = list; m; m = m->next)
    if (m->key && std::strcmp(m->key, key) == 0) return m->value;
  return nullptr;
}

// Overwrites *out without freeing it, so it must not own anything on entry. Missing keys leave
// their fields zero or null.
void read_metadata(const QZ_Metadata* list, QZ_MemoryMetadata* out) {
  *out = QZ_MemoryMetadata{};
  try {
    // The first pair of each key counts, as every reader of a metadata list takes it.
    auto first = [&](const QZ_Metadata* m) { return find_value(list, m->key) == m->value; };
    for (const QZ_Metadata* m = list; m; m = m->next) {
      if (!m->key || !m->value || !first(m)) continue;
      const char* k = m->key;
      const char* v = m->value;
      if (std::strcmp(k, kIdKey) == 0) {
        out->memory_id = dup_or_throw(v);
      } else if (std::strcmp(k, "source") == 0) {
        out->source = dup_or_throw(v);
      } else if (std::strcmp(k, "extraction_metadata") == 0) {
        out->extraction_metadata = dup_or_throw(v);
      } else if (std::strcmp(k, "memory_type") == 0) {
        set_raw(&out->memory_type, static_cast<int>(std::strtol(v, nullptr, 10)));
      } else if (std::strcmp(k, "consolidated") == 0) {
        out->consolidated = static_cast<int>(std::strtol(v, nullptr, 10));
      } else if (std::strcmp(k, "timestamp") == 0) {
        out->timestamp = static_cast<time_t>(std::strtoll(v, nullptr, 10));
      } else if (std::strcmp(k, "importance_score") == 0) {
        out->importance_score = qz::c_strtod(v, nullptr);
      } else if (std::strcmp(k, "related_memories") == 0) {
        // Without this test an empty value would be split into one empty id, since the count
        // starts at 1.
        if (*v == '\0') continue;
        size_t n = 1;
        for (const char* c = v; *c; ++c)
          if (*c == ',') ++n;
        // Ids number one more than the commas, so "mem_1,mem_4" needs two slots. Zeroing them lets
        // the failure path free all n, reached or not.
        auto** ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
        if (!ids) continue;  // an allocation failure gives none
        size_t i = 0;
        bool ok = true;
        for (const char* s = v; ok; ++i) {
          const char* comma = std::strchr(s, ',');
          const size_t len = comma ? static_cast<size_t>(comma - s) : std::strlen(s);
          ids[i] = static_cast<char*>(std::malloc(len + 1));
          if (!ids[i]) {
            ok = false;
            break;
          }
          std::memcpy(ids[i], s, len);
          ids[i][len] = '\0';
          // The last item has no comma after it. Leaving here means i has covered exactly n slots,
          // matching the count taken above.
          if (!comma) break;
          s = comma + 1;
        }
        if (!ok) {
          for (size_t j = 0; j < n; ++j) std::free(ids[j]);
          std::free(ids);
          continue;
        }
        out->related_memory_ids = ids;
        out->related_count = n;
      } else if (std::strcmp(k, "memory_links") == 0) {
        out->links = read_links(v, &out->link_count);
      }
    }
  } catch (...) {
    memory_metadata_free(out);
    throw;
  }
}

// Turns the exception of read_metadata into null. That function has already released the fields by
// then, so only the struct itself is left to free.
QZ_MemoryMetadata* new_metadata(const QZ_Metadata* list) noexcept {
  auto* md = static_cast<QZ_MemoryMetadata*>(std::calloc(1, sizeof(QZ_MemoryMetadata)));
  if (!md) return nullptr;
  try {
    read_metadata(list, md);
  } catch (...) {
    std::free(md);
    return nullptr;
  }
  return md;
}

void memory_link_free(QZ_MemoryLink* link) noexcept {
  if (!link) return;
  std::free(link->target_memory_id);
  std::free(link->reason);
  *link = QZ_MemoryLink{};
}

// Both string pointers are replaced before either is checked. On failure memory_link_free
// therefore releases only the new copies and never the strings still owned by the source link.
bool copy_link(const QZ_MemoryLink& from, QZ_MemoryLink* to) noexcept {
  *to = from;
  to->target_memory_id = dup_c(from.target_memory_id);
  to->reason = dup_c(from.reason);
  if ((from.target_memory_id && !to->target_memory_id) || (from.reason && !to->reason)) {
    memory_link_free(to);
    return false;
  }
  return true;
}

// Drops the row number and folds every result other than 1 into 0. The caller owns *copy and
// releases it with vector_destroy.
int find(QZ_MemoryLayer* layer, const char* id, QZ_Vector** copy) {
  size_t row;
  return qz::db::find_first_by_pair(layer->db, kIdKey, id, &row, copy) == 1 ? 1 : 0;
}

QZ_MemoryLayer* create_with_llm(QZ_Database* db, const QZ_MemoryLayerConfig* config, QZ_LLM* llm) {
  // Takes ownership before the first check, so each early return and each exception destroys the
  // client, until release hands it to the layer.
  std::unique_ptr<QZ_LLM, void (*)(QZ_LLM*)> client(llm, llm_destroy);
  if (!db) return nullptr;
  return qz::guarded(static_cast<QZ_MemoryLayer*>(nullptr), [&]() -> QZ_MemoryLayer* {
    auto layer = std::make_unique<QZ_MemoryLayer>();
    layer->db = db;
    layer->config = config ? *config : memory_layer_config_default();
    // Continue after the ids already stored, so a layer over a reopened database hands out no
    // id twice.
    uint64_t largest = 0;
    qz::db::for_each_live_metadata(
        db,
        [](void* ctx, size_t, const QZ_Metadata* list) {
          uint64_t n;
          // Ids that are not "mem_" plus digits, or are missing, do not affect the counter.
          if (id_number(find_value(list, kIdKey), &n) && n > *static_cast<uint64_t*>(ctx))
            *static_cast<uint64_t*>(ctx) = n;
        },
        &largest);
    // The counter is spent when the largest id is held: it never hands that one out again.
    layer->mutex.assume_held();  // not shared yet
    // With mem_3 and mem_9 stored the next id is 10, and with none stored it is 1. A largest id of
    // UINT64_MAX would wrap to 0 if 1 were added, so the counter is set to the spent mark instead.
    layer->next_memory_id = largest < qz::memory::kIdsSpent ? largest + 1 : qz::memory::kIdsSpent;
    if (layer->config.enable_context_graph && layer->config.context_graph_config) {
      // The graph extracts with the layer's client: the caller's configuration records it.
      auto* gc = static_cast<QZ_ContextGraphConfig*>(layer->config.context_graph_config);
      // The layer's config is a shallow copy, so gc is the caller's own struct. It goes on
      // pointing at the client after a successful create, although the layer owns that client.
      gc->llm = client.get();
      layer->context_graph = context_graph_create(gc);
      if (!layer->context_graph) {
        gc->llm = nullptr;  // the client goes with the failed layer
        return nullptr;
      }
    }
    layer->llm = client.release();
    return layer.release();
  });
}

}  // namespace qz::memory

using qz::memory::find_value;

extern "C" {

// Also used by create_with_llm when the caller passes no configuration. Both nested configuration
// pointers are null and the context graph is off, so the defaults alone build no graph.
QZ_API QZ_MemoryLayerConfig memory_layer_config_default(void) {
  QZ_MemoryLayerConfig c{};
  c.extraction_threshold = 0.5;
  c.consolidation_threshold = 0.85;
  c.default_strategy = QZ_CONSOLIDATION_MERGE;
  c.enable_temporal_weighting = 1;
  c.enable_relationship_retrieval = 1;
  c.max_related_memories = 5;
  c.llm_config = nullptr;
  c.use_llm_extraction = 1;
  c.use_llm_consolidation = 0;
  c.context_graph_config = nullptr;
  c.enable_context_graph = 0;
  return c;
}

// The database is checked before a client is made, so a null database costs nothing. If llm_create
// gives null, the layer is still built, without a client.
QZ_API QZ_MemoryLayer* memory_layer_create(QZ_Database* db, const QZ_MemoryLayerConfig* config) {
  if (!db) return nullptr;
  QZ_LLM* llm = nullptr;
  if (config && config->llm_config)
    llm = llm_create(static_cast<const QZ_LLMConfig*>(config->llm_config));
  return qz::memory::create_with_llm(db, config, llm);
}

QZ_API void memory_layer_destroy(QZ_MemoryLayer* layer) {
  if (!layer) return;
  // The graph was given the layer's client, so it is destroyed while that client still exists. The
  // database is borrowed and stays open.
  context_graph_destroy(layer->context_graph);
  llm_destroy(layer->llm);
  delete layer;
}

// Returns a malloc'd id that the caller frees, or null. The embedding must hold as many floats as
// the database's dimension, since no length is passed in. The lock is held through the insert.
QZ_API char* memory_add(QZ_MemoryLayer* layer, const char* content, const float* embedding,
                        QZ_MemoryMetadata* metadata) {
  if (!layer || !content || !embedding) return nullptr;
  return qz::guarded(static_cast<char*>(nullptr), [&]() -> char* {
    qz::MutexLock lock(layer->mutex);
    if (layer->next_memory_id == qz::memory::kIdsSpent) return nullptr;
    // The number is spent even if a later step fails, which leaves a gap in the ids but never
    // gives the same one to two adds.
    const uint64_t n = layer->next_memory_id++;
    const std::string id = std::string("mem_") + std::to_string(n);
    QZ_MemoryMetadata record{};
    if (metadata) {
      record = *metadata;  // borrowed fields, only read while writing the pairs
    } else {
      record.memory_type = QZ_MEMORY_TYPE_FACT;
      record.importance_score = 0.5;
    }
    // A zero timestamp means "now". Only the local record is changed; the caller's metadata keeps
    // its zero.
    if (record.timestamp == 0) record.timestamp = qz::wall_time_now();
    const qz::memory::Pairs pairs = qz::memory::write_pairs(content, id.c_str(), record);
    std::vector<const char*> keys = pairs.key_ptrs(), values = pairs.value_ptrs();
    // The returned string is allocated before the insert, so running out of memory here cannot
    // leave a stored memory whose id the caller never learns.
    char* out = qz::model::dup_c(id.c_str());
    if (!out) return nullptr;
    if (db_add_vector_with_rich_metadata(layer->db, embedding, database_dimension(layer->db),
                                         keys.data(), values.data(), keys.size()) != 0) {
      std::free(out);
      return nullptr;
    }
    return out;
  });
}

// Returns 0 when found, -1 for bad arguments or an unknown id, and -2 when the row exists but its
// vector cannot be read. *result is written only on success, and its old contents are not freed.
QZ_API int memory_get(QZ_MemoryLayer* layer, const char* memory_id, QZ_MemoryResult* result) {
  if (!layer || !memory_id || !result) return -1;
  return qz::guarded(-1, [&] {
    QZ_Vector* raw = nullptr;
    if (qz::memory::find(layer, memory_id, &raw) != 1) return -1;
    std::unique_ptr<QZ_Vector, void (*)(QZ_Vector*)> copy(raw, vector_destroy);
    if (!copy || !copy->data || copy->dimension == 0) return -2;
    // The distance of the row from the zero query: the Euclidean norm of its vector.
    const std::vector<float> zero(copy->dimension, 0.0f);
    QZ_MemoryResult r{};
    r.content = qz::model::dup_c(find_value(copy->metadata, "content"));
    r.memory_id = qz::model::dup_c(memory_id);
    if (!r.memory_id) {
      std::free(r.content);
      return -1;
    }
    r.relevance_score = 1.0f;
    r.distance = qz::kernels::euclidean(zero.data(), copy->data, copy->dimension);
    r.metadata = qz::memory::new_metadata(copy->metadata);
    *result = r;
    return 0;
  });
}

// Does not take the layer's mutex or lower the id counter, so this layer will not hand the deleted
// id out again.
QZ_API int memory_delete(QZ_MemoryLayer* layer, const char* memory_id) {
  if (!layer || !memory_id) return -1;
  return qz::guarded(-1, [&] { return qz::db::delete_by_pair(layer->db, "memory_id", memory_id); });
}

// Changes metadata only. The id is looked up first, so with neither an embedding nor metadata the
// call reports whether the memory exists: 0 if so, -1 if not.
QZ_API int memory_update(QZ_MemoryLayer* layer, const char* memory_id, const float* new_embedding,
                         QZ_MemoryMetadata* new_metadata) {
  if (!layer || !memory_id) return -1;
  return qz::guarded(-1, [&] {
    QZ_Vector* raw = nullptr;
    if (qz::memory::find(layer, memory_id, &raw) != 1) return -1;
    std::unique_ptr<QZ_Vector, void (*)(QZ_Vector*)> copy(raw, vector_destroy);
    if (new_embedding) return -1;  // an embedding cannot change
    if (!new_metadata) return 0;
    // Content is not part of the metadata record, so it is taken from the stored row and written
    // into the new pairs. Unlike in memory_add, a zero timestamp is stored as 0.
    const char* content = copy ? find_value(copy->metadata, "content") : nullptr;
    const qz::memory::Pairs pairs = qz::memory::write_pairs(content, memory_id, *new_metadata);
    std::vector<const char*> keys = pairs.key_ptrs(), values = pairs.value_ptrs();
    return qz::db::update_metadata_by_pair(layer->db, "memory_id", memory_id, keys.data(),
                                           values.data(), keys.size());
  });
}

// Frees what the record owns but not the record itself, which may be embedded or on the stack.
// Clearing the pointers and counts makes a second call harmless.
QZ_API void memory_metadata_free(QZ_MemoryMetadata* metadata) {
  if (!metadata) return;
  std::free(metadata->memory_id);
  std::free(metadata->source);
  std::free(metadata->extraction_metadata);
  for (size_t i = 0; metadata->related_memory_ids && i < metadata->related_count; ++i)
    std::free(metadata->related_memory_ids[i]);
  std::free(metadata->related_memory_ids);
  qz::memory::free_links(metadata->links, metadata->link_count);
  metadata->memory_id = metadata->source = metadata->extraction_metadata = nullptr;
  metadata->related_memory_ids = nullptr;
  metadata->related_count = 0;
  metadata->links = nullptr;
  metadata->link_count = 0;
}

// The metadata records were allocated separately, so each needs its fields released and then its
// own free. The result struct belongs to the caller and is only zeroed.
QZ_API void memory_result_free(QZ_MemoryResult* result) {
  if (!result) return;
  std::free(result->memory_id);
  std::free(result->content);
  memory_metadata_free(result->metadata);
  std::free(result->metadata);
  for (size_t i = 0; result->related && i < result->related_count; ++i) {
    memory_metadata_free(result->related[i]);
    std::free(result->related[i]);
  }
  std::free(result->related);
  *result = QZ_MemoryResult{};
}

}  // extern "C"
