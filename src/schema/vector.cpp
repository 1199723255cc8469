#include "schema/vector.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/checked.hpp"
#include "core/per_thread.hpp"
#include "schema/metadata_copy.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Under AddressSanitizer a kept block reads as freed until it is handed out again.
void poison(void* p, size_t n) noexcept {
#ifdef __SANITIZE_ADDRESS__
  __asan_poison_memory_region(p, n);
#else
  (void)p, (void)n;
#endif
}
void unpoison(void* p, size_t n) noexcept {
#ifdef __SANITIZE_ADDRESS__
  __asan_unpoison_memory_region(p, n);
#else
  (void)p, (void)n;
#endif
}

// Vector records, metadata nodes and strings freed on this thread, kept by size for its next
// ones. A search hit's copy is a record plus a node and two strings for each pair, and a host's
// loop of searches and frees would pass dozens of them a query through the C allocator, which
// keeps only seven of a size per thread before it takes its slower path. Each kept chunk is a
// malloc'd one of at least its size (a string's is at least its length and terminator), so what
// is handed out again stays free()-able by hosts. Bounded; released when the thread ends.
class SmallChunks {
 public:
  static constexpr size_t kMaxBytes = 48;
  static constexpr size_t kPerSize = 32;

  SmallChunks() = default;
  SmallChunks(const SmallChunks&) = delete;
  SmallChunks& operator=(const SmallChunks&) = delete;
  ~SmallChunks() {
    for (size_t b = 0; b < kMaxBytes; ++b)
      for (size_t i = 0; i < bins_[b].n; ++i) {
        unpoison(bins_[b].chunks[i], b + 1);
        std::free(bins_[b].chunks[i]);
      }
  }

  // A kept chunk of at least `bytes`, or null.
  void* take(size_t bytes) noexcept {
    if (bytes == 0 || bytes > kMaxBytes) return nullptr;
    Bin& b = bins_[bytes - 1];
    if (b.n == 0) return nullptr;
    void* p = b.chunks[--b.n];
    unpoison(p, bytes);
    return p;
  }

  // False when the chunk is not kept: the caller frees it.
  bool keep(void* p, size_t bytes) noexcept {
    if (bytes == 0 || bytes > kMaxBytes) return false;
    Bin& b = bins_[bytes - 1];
    if (b.n == kPerSize) return false;
    b.chunks[b.n++] = p;
    poison(p, bytes);
    return true;
  }

 private:
  struct Bin {
    void* chunks[kPerSize];
    size_t n = 0;
  };
  Bin bins_[kMaxBytes];
};

// Float arrays freed on this thread, kept for its next vectors of the same dimension. A host's
// loop of searches and frees then allocates no hit copy once warm: arrays past the small sizes
// the C allocator keeps per thread would otherwise take its slow path for every hit, after
// merging its freed small chunks. Each is a malloc'd array of at least `dimension` floats (the
// record's contract, whoever allocated it), so one handed out again is as a host may free or
// replace it. Bounded in count and size; released when the thread ends.
class BlockCache {
 public:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kMaxBytes = 16384;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (size_t i = 0; i < n_; ++i) {
      unpoison(slots_[i], sizes_[i]);
      std::free(slots_[i]);
    }
  }

  // A kept block of exactly `bytes`, or null.
  void* take(size_t bytes) noexcept {
    for (size_t i = n_; i-- > 0;) {
      if (sizes_[i] != bytes) continue;
      void* block = slots_[i];
      --n_;
      slots_[i] = slots_[n_];
      sizes_[i] = sizes_[n_];
      unpoison(block, bytes);
      return block;
    }
    return nullptr;
  }

  // False when the block is not kept: the caller frees it.
  bool keep(void* block, size_t bytes) noexcept {
    if (bytes == 0 || bytes > kMaxBytes || n_ == kSlots) return false;
    slots_[n_] = block;
    sizes_[n_] = bytes;
    ++n_;
    poison(block, bytes);
    return true;
  }

 private:
  void* slots_[kSlots];
  size_t sizes_[kSlots];
  size_t n_ = 0;
};

struct ThreadCaches {
  SmallChunks chunks;
  BlockCache blocks;
};

// The thread's caches, or null: before they could be made (a thread whose caches cannot be made
// or registered, out of memory, allocates and frees uncached) and once they are gone at the
// thread's exit (a vector or list released later on the thread, by a host's own thread-exit
// code, goes straight to free).
ThreadCaches* thread_caches() noexcept { return qz::PerThread<ThreadCaches>::get(); }

void* small_alloc(size_t bytes) noexcept {
  ThreadCaches* c = thread_caches();
  void* p = c ? c->chunks.take(bytes) : nullptr;
  return p ? p : std::malloc(bytes);
}

void small_free(void* p, size_t bytes) noexcept {
  if (!p) return;
  ThreadCaches* c = thread_caches();
  if (!c || !c->chunks.keep(p, bytes)) std::free(p);
}

void* floats_alloc(size_t bytes) noexcept {
  ThreadCaches* c = thread_caches();
  void* p = c ? c->blocks.take(bytes) : nullptr;
  return p ? p : std::malloc(bytes);
}

// The floats of a record with `dimension` of them.
void floats_free(float* p, size_t dimension) noexcept {
  if (!p) return;
  ThreadCaches* c = thread_caches();
  size_t bytes;
  if (!c || !qz::checked_mul(dimension, sizeof(float), &bytes) || !c->blocks.keep(p, bytes))
    std::free(p);
}

void free_str(char* s) noexcept {
  if (s) small_free(s, std::strlen(s) + 1);
}

char* copy_str(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(small_alloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

void free_node(QZ_Metadata* m) {
  free_str(m->key);
  free_str(m->value);
  small_free(m, sizeof(QZ_Metadata));
}

QZ_Metadata* new_node(const char* key, const char* value) {
  auto* node = static_cast<QZ_Metadata*>(small_alloc(sizeof(QZ_Metadata)));
  if (!node) return nullptr;
  node->key = copy_str(key);
  node->value = copy_str(value);
  node->next = nullptr;
  if (!node->key || !node->value) {
    free_node(node);
    return nullptr;
  }
  return node;
}

// A vector of `dimension` unset floats and no metadata; null for dimension 0 or no memory. The
// record and its floats are two allocations, as hosts may free and replace the floats.
QZ_Vector* new_vector(size_t dimension) noexcept {
  size_t bytes;
  if (dimension == 0 || !qz::checked_mul(dimension, sizeof(float), &bytes)) return nullptr;
  auto* v = static_cast<QZ_Vector*>(small_alloc(sizeof(QZ_Vector)));
  if (!v) return nullptr;
  void* floats = floats_alloc(bytes);
  if (!floats) {
    small_free(v, sizeof(QZ_Vector));
    return nullptr;
  }
  v->dimension = dimension;
  v->data = static_cast<float*>(floats);
  v->metadata = nullptr;
  return v;
}

}  // namespace

bool qz::copy_metadata_in_order(const QZ_Metadata* src, QZ_Metadata** out) noexcept {
  QZ_Metadata* head = nullptr;
  QZ_Metadata** tail = &head;
  for (const QZ_Metadata* m = src; m; m = m->next) {
    auto* node = static_cast<QZ_Metadata*>(small_alloc(sizeof(QZ_Metadata)));
    if (!node) {
      metadata_free(head);
      return false;
    }
    *node = QZ_Metadata{nullptr, nullptr, nullptr};
    *tail = node;  // linked first, so a later failure releases it
    tail = &node->next;
    if ((m->key && !(node->key = copy_str(m->key))) ||
        (m->value && !(node->value = copy_str(m->value)))) {
      metadata_free(head);
      return false;
    }
  }
  *out = head;
  return true;
}

extern "C" {

QZ_API QZ_Vector* vector_create(size_t dimension) {
  QZ_Vector* v = new_vector(dimension);
  if (v) std::memset(v->data, 0, dimension * sizeof(float));
  return v;
}

QZ_API QZ_Vector* vector_create_from_data(size_t dimension, const float* data) {
  if (!data) return nullptr;
  // Every search hit is one of these: the floats are copied over at once, not zeroed first.
  QZ_Vector* v = new_vector(dimension);
  if (v) std::memcpy(v->data, data, dimension * sizeof(float));
  return v;
}

QZ_API void vector_destroy(QZ_Vector* vector) {
  if (!vector) return;
  metadata_free(vector->metadata);
  floats_free(vector->data, vector->dimension);
  small_free(vector, sizeof(QZ_Vector));
}

QZ_API int vector_set(QZ_Vector* vector, size_t index, float value) {
  if (!vector || !vector->data || index >= vector->dimension) return -1;
  vector->data[index] = value;
  return 0;
}

QZ_API int vector_get(const QZ_Vector* vector, size_t index, float* out_value) {
  if (!vector || !vector->data || !out_value || index >= vector->dimension) return -1;
  *out_value = vector->data[index];
  return 0;
}

QZ_API int vector_clear(QZ_Vector* vector) {
  if (!vector || !vector->data) return -1;
  std::memset(vector->data, 0, vector->dimension * sizeof(float));
  return 0;
}

QZ_API int vector_set_metadata(QZ_Vector* vector, const char* key, const char* value) {
  if (!vector || !key || !value) return -1;
  for (QZ_Metadata* m = vector->metadata; m; m = m->next) {
    if (std::strcmp(m->key, key) == 0) {
      char* fresh = copy_str(value);
      if (!fresh) return -1;
      free_str(m->value);  // only once the copy exists, so a failure leaves the list as it was
      m->value = fresh;
      return 0;
    }
  }
  QZ_Metadata* node = new_node(key, value);
  if (!node) return -1;
  node->next = vector->metadata;
  vector->metadata = node;
  return 0;
}

QZ_API const char* vector_get_metadata(const QZ_Vector* vector, const char* key) {
  if (!vector || !key) return nullptr;
  for (const QZ_Metadata* m = vector->metadata; m; m = m->next)
    if (std::strcmp(m->key, key) == 0) return m->value;
  return nullptr;
}

QZ_API int vector_remove_metadata(QZ_Vector* vector, const char* key) {
  if (!vector || !key) return -1;
  for (QZ_Metadata** link = &vector->metadata; *link; link = &(*link)->next) {
    if (std::strcmp((*link)->key, key) == 0) {
      QZ_Metadata* gone = *link;
      *link = gone->next;
      free_node(gone);
      break;
    }
  }
  return 0;
}

QZ_API void vector_clear_metadata(QZ_Vector* vector) {
  if (!vector) return;
  metadata_free(vector->metadata);
  vector->metadata = nullptr;
}

QZ_API void metadata_free(QZ_Metadata* metadata) {
  while (metadata) {
    QZ_Metadata* next = metadata->next;
    free_node(metadata);
    metadata = next;
  }
}

QZ_API QZ_Metadata* metadata_from_keys_values(const char** keys, const char** values,
                                              size_t count) {
  if (count == 0 || !keys || !values) return nullptr;
  QZ_Metadata* head = nullptr;
  QZ_Metadata** tail = &head;
  for (size_t i = 0; i < count; ++i) {
    QZ_Metadata* node = (keys[i] && values[i]) ? new_node(keys[i], values[i]) : nullptr;
    if (!node) {
      metadata_free(head);
      return nullptr;
    }
    *tail = node;
    tail = &node->next;
  }
  return head;
}

QZ_API void qz_search_results_free(QZ_SearchResult* results, size_t count) {
  if (!results) return;
  for (size_t i = 0; i < count; ++i) {
    if (results[i].vector) {
      vector_destroy(results[i].vector);
      results[i].vector = nullptr;
    }
  }
}

}  // extern "C"
