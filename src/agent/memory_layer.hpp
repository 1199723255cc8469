// The memory layer's handle and the pieces its record, search and link sources share: the text
// form of a memory's metadata (pairs and link list) and reading hits back into records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/context_graph.h"
#include "agent/llm.h"
#include "agent/memory_layer.h"
#include "core/thread_safety.hpp"
#include "storage/database.h"

namespace qz::memory {

// An id counter at this value has no id left to hand out.
inline constexpr uint64_t kIdsSpent = UINT64_MAX;

}  // namespace qz::memory

struct QZ_MemoryLayer {
  QZ_Database* db = nullptr;      // borrowed
  QZ_MemoryLayerConfig config{};  // the pointers inside are borrowed
  // The next id to hand out, above every id stored when the layer was made; it stops at
  // kIdsSpent, which is never handed out (the database may hold it), so a counter that would
  // wrap or repeat refuses adds instead.
  uint64_t next_memory_id QZ_GUARDED_BY(mutex) = 1;
  qz::Mutex mutex;                           // adds and link changes
  QZ_LLM* llm = nullptr;                     // owned, may be null
  QZ_ContextGraph* context_graph = nullptr;  // owned, may be null; fed by extraction
};

namespace qz::memory {

// The layer with `llm` as its client (taken over, also on failure): the road the fact extractor
// and its tests take, since llm_create never makes one. Null for a null database.
QZ_MemoryLayer* create_with_llm(QZ_Database* db, const QZ_MemoryLayerConfig* config, QZ_LLM* llm);

// Metadata pairs of a memory, in the order they are stored.
struct Pairs {
  std::vector<std::string> keys, values;
  void add(const char* k, std::string v) {
    keys.emplace_back(k);
    values.push_back(std::move(v));
  }
  std::vector<const char*> key_ptrs() const;
  std::vector<const char*> value_ptrs() const;
};

// "content" (when given), "memory_id", then the record's attributes. Throws std::bad_alloc.
Pairs write_pairs(const char* content, const char* id, const QZ_MemoryMetadata& md);
// The link list text of `count` links (sized from the strings, so no link is left out).
std::string write_links(const QZ_MemoryLink* links, size_t count);
// Reads a link list text into a malloc'd array (null and 0 when it holds none). Throws.
QZ_MemoryLink* read_links(const char* text, size_t* count);
// The record read from a metadata list (other keys skipped). Throws std::bad_alloc; whatever
// was copied is released on the way out.
void read_metadata(const QZ_Metadata* list, QZ_MemoryMetadata* out);
// A malloc'd record read from the list, or null when memory fails.
QZ_MemoryMetadata* new_metadata(const QZ_Metadata* list) noexcept;
// The first value of `key` in the list (borrowed), or null.
const char* find_value(const QZ_Metadata* list, const char* key) noexcept;
// Releases a link's strings and clears it.
void memory_link_free(QZ_MemoryLink* link) noexcept;
// A malloc'd copy of the link (strings copied), false when memory fails.
bool copy_link(const QZ_MemoryLink& from, QZ_MemoryLink* to) noexcept;

// The memory's row, read under the database's read lock: 1 found (with *copy, the row's vector
// copy, null when it cannot be read), 0 not found. Throws std::bad_alloc.
int find(QZ_MemoryLayer* layer, const char* id, QZ_Vector** copy);

// The link type as the caller's raw value, and a record field set from one.
int raw_link_type(const QZ_MemoryLinkType& t) noexcept;
void set_link_type(QZ_MemoryLinkType* field, int value) noexcept;
int raw_memory_type(const QZ_MemoryType& t) noexcept;
// The reverse link's type: the same for SUPPORTS to TEMPORAL, SIMILAR for any other value.
int reciprocal(int type) noexcept;

}  // namespace qz::memory
