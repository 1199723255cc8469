// Named vector fields. Each field keeps its vectors packed in a pool with a slot per point
// (kNoSlot: no vector), so memory follows the vectors present rather than the highest point
// number times the dimension; what a caller sees is a dense array per field.
#include "specialized/named_vectors.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/file_header.hpp"
#include "core/hash.hpp"
#include "core/io.hpp"
#include "math/kernels.hpp"
#include "math/topk.hpp"

namespace {

// Written first by save() and checked first by named_vectors_load(), so a file that does not match
// it is refused before any size in it is used.
constexpr qz::FileHeader kNamedVectorsHeader{qz::Magic::u32(0x515A4E56u), 1};
// Checked both when a field is added and against the field count read from a file.
constexpr size_t kMaxFields = 32;
constexpr size_t kNameBuckets = 64;
constexpr size_t kNamedFirstCapacity = 64;
// Marks a point without a vector in a field. It cannot clash with a real slot, because a pool of
// floats never reaches that many slots.
constexpr size_t kNoNameSlot = SIZE_MAX;

// One field's vectors. `slot` maps a point to a position in `pool`, so with dimension 4 a point in
// slot 2 owns floats 8 to 11. The pool's size stays a multiple of `dimension`, and a slot is
// either mapped by one point or listed in `free_slots`.
struct NamedField {
  std::string name;
  size_t dimension = 0;
  int distance_type = 0;
  std::vector<size_t> slot;        // per point up to the capacity: its vector's slot in `pool`
  std::vector<float> pool;         // slots of `dimension` floats
  std::vector<size_t> free_slots;  // slots given back by deletes

  // The bounds test lets callers ask about points past the capacity, which simply have no vector.
  bool has(size_t p) const noexcept { return p < slot.size() && slot[p] != kNoNameSlot; }
  // Valid only when has(p) is true, since the slot is used without a check. The pointer refers
  // into `pool` and goes stale when the pool reallocates.
  const float* at(size_t p) const noexcept { return pool.data() + slot[p] * dimension; }

  // Makes room for one more vector, so that put() after it allocates nothing.
  void reserve_one(size_t p) {
    // Replacing a vector or taking a freed slot does not lengthen the pool, so only a new slot at
    // the end needs room.
    if (slot[p] != kNoNameSlot || !free_slots.empty()) return;
    size_t need;
    if (!qz::checked_add(pool.size(), dimension, &need)) throw std::bad_alloc();
    pool.reserve(need);
  }
  // Copies v in as point p's vector (p below the capacity), reusing p's slot when it has one.
  void put(size_t p, const float* v) {
    // A freed slot is preferred to a new one, so deletes followed by inserts do not enlarge the
    // pool.
    if (slot[p] == kNoNameSlot) {
      if (!free_slots.empty()) {
        slot[p] = free_slots.back();
        free_slots.pop_back();
      } else {
        // The new slot is the number of slots so far: 8 floats of dimension 4 give slot 2. The
        // division relies on add_field() refusing a dimension of zero, and the slot must be
        // computed before the resize.
        slot[p] = pool.size() / dimension;
        pool.resize(pool.size() + dimension);
      }
    }
    std::memcpy(pool.data() + slot[p] * dimension, v, dimension * sizeof(float));
  }
  // Unmaps the point but leaves the pool at its size; the old floats stay until put() reuses the
  // slot. A point without a vector is ignored, so a slot is not freed twice.
  void drop(size_t p) {
    if (!has(p)) return;
    // Listed before it is unmapped, so if this allocation throws the point still owns its slot.
    free_slots.push_back(slot[p]);
    slot[p] = kNoNameSlot;
  }
};

// Adding, finding and removing all pick the chain through this function, so they must keep
// agreeing on it. The bucket is not stored in files; loading computes it again from the name.
size_t name_bucket_of(const std::string& name) noexcept {
  return qz::djb2(name, qz::Djb2Bytes::kUnsigned) % kNameBuckets;
}

// The type is not checked when a field is added, so an unknown one is caught here. It belongs to
// the field, so every hit of such a search scores -1 and ties are settled by point number.
float named_score(int type, const float* query, const float* stored, size_t dim) noexcept {
  if (!qz::valid_distance_raw(type)) return -1.0f;
  return qz::kernels::ordered(static_cast<QZ_DistanceType>(type), query, stored, dim);
}

struct NamedHit {
  float distance;
  size_t point;
};

// Nearer first; NaN after every number; equal distances by point number. A candidate replaces
// the worst kept only when its distance is strictly smaller.
using NamedTopK =
    qz::topk::TopK<NamedHit, qz::topk::ByScore<NamedHit, &NamedHit::distance,
                                               qz::topk::Better::kSmaller, qz::topk::Nan::kLast,
                                               &NamedHit::point, qz::topk::Boundary::kStrictScore>>;

}  // namespace

// Fields live in hash chains and share one point numbering: each field's `slot` is as long as
// `point_alive`. Methods here take no lock; the exported functions hold `lock` shared for reading
// or exclusive for changes before calling them.
struct QZ_NamedVectorStore {
  // Each chain from its front (index 0).
  std::array<std::vector<std::unique_ptr<NamedField>>, kNameBuckets> buckets;
  size_t field_count = 0;
  // One past the highest point inserted. Deletes do not lower it, so scans must also test
  // `point_alive`.
  size_t point_count = 0;
  std::vector<unsigned char> point_alive;  // size() is the point capacity
  mutable std::shared_mutex lock;

  // The result is owned by its chain and stays valid until the field is removed, even if the chain
  // is rearranged, because the chain holds pointers rather than the fields themselves.
  NamedField* find(const char* name) const noexcept {
    if (!name) return nullptr;
    const std::string key(name);
    for (const auto& f : buckets[name_bucket_of(key)])
      if (f->name == key) return f.get();
    return nullptr;
  }

  // Adds a field behind the others of its bucket when `at_back`, else at its front.
  int add_field(const char* name, size_t dimension, int distance_type, bool at_back) {
    if (!name || dimension == 0 || field_count >= kMaxFields || find(name)) return -1;
    auto f = std::make_unique<NamedField>();
    f->name = name;
    f->dimension = dimension;
    f->distance_type = distance_type;
    // Sized to the present capacity so the new field lines up with the others; points that already
    // exist start without a vector in it.
    f->slot.assign(point_alive.size(), kNoNameSlot);
    auto& chain = buckets[name_bucket_of(f->name)];
    chain.insert(at_back ? chain.end() : chain.begin(), std::move(f));
    // Counted only after the insert has succeeded, so an exception there leaves the count right.
    ++field_count;
    return 0;
  }

  // Grows the capacity of every field together to cover point `p`; all or nothing.
  bool cover(size_t p) {
    size_t cap = point_alive.size();
    if (p < cap) return true;
    // Capacity starts at 64 and doubles until it exceeds p: from empty, point 63 gives 64, point
    // 64 gives 128 and point 200 gives 256.
    if (cap == 0) cap = kNamedFirstCapacity;
    while (cap <= p) {
      if (cap > SIZE_MAX / 2) return false;  // doubling would wrap: refuse instead of looping
      cap *= 2;
    }
    size_t slot_bytes;
    if (!qz::checked_mul(cap, sizeof(size_t), &slot_bytes)) return false;
    // The longer slot tables are built as copies, so a failed allocation leaves the fields as they
    // were.
    std::vector<std::vector<size_t>> grown;
    grown.reserve(field_count);
    for (const auto& chain : buckets)
      for (const auto& f : chain) {
        grown.emplace_back(f->slot);
        grown.back().resize(cap, kNoNameSlot);
      }
    // The last step that can throw. The swaps after it cannot, so the fields and `point_alive`
    // change length together.
    point_alive.resize(cap, 0);
    size_t i = 0;
    // Must visit the fields in the same order as the copying loop, since grown[i] is matched to
    // its field by position alone.
    for (auto& chain : buckets)
      for (auto& f : chain) f->slot.swap(grown[i++]);
    return true;
  }

  // The fields of `vectors`, or an empty list when any of them does not fit.
  std::vector<NamedField*> check(const QZ_NamedVector* vectors, size_t count) const {
    std::vector<NamedField*> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const QZ_NamedVector& v = vectors[i];
      NamedField* f = v.field_name && v.data ? find(v.field_name) : nullptr;
      // One unknown field, null pointer or wrong dimension rejects the whole request. Callers
      // refuse a count of zero beforehand, so an empty result can only mean failure.
      if (!f || v.dimension != f->dimension) return {};
      out.push_back(f);
    }
    return out;
  }

  // Writes after check() passed. Room is made first, so running out of memory changes nothing.
  void write(size_t p, const QZ_NamedVector* vectors, const std::vector<NamedField*>& fields) {
    // Two passes on purpose: with both in one loop, running out of memory at the second field
    // would leave the first already changed. A field named twice is fine, as the later vector
    // overwrites the earlier in the same slot.
    for (NamedField* f : fields) f->reserve_one(p);
    for (size_t i = 0; i < fields.size(); ++i) fields[i]->put(p, vectors[i].data);
  }

  // The order and widths here must match named_vectors_load(): header, field count, point count,
  // alive bytes, then for each field its name, dimension, type, one occupancy byte per point and
  // the vectors present.
  void save(qz::Writer& w) const {
    kNamedVectorsHeader.write(w);
    w.u32(static_cast<uint32_t>(field_count));
    w.u64(point_count);
    w.bytes(point_alive.data(), point_count);
    for (const auto& chain : buckets)
      for (const auto& f : chain) {
        w.string(f->name.data(), f->name.size());
        w.u64(f->dimension);
        w.u32(static_cast<uint32_t>(f->distance_type));
        for (size_t p = 0; p < point_count; ++p) w.u8(f->has(p) ? 1 : 0);
        // Vectors go out in point order rather than slot order, so free slots are left behind and
        // a loaded pool has no gaps.
        for (size_t p = 0; p < point_count; ++p)
          if (f->has(p)) w.floats(f->at(p), f->dimension);
      }
  }
};

extern "C" {

QZ_API QZ_NamedVectorStore* named_vectors_create(void) {
  return qz::guarded<QZ_NamedVectorStore*>(nullptr, [] { return new QZ_NamedVectorStore(); });
}

QZ_API void named_vectors_destroy(QZ_NamedVectorStore* store) { delete store; }

QZ_API int named_vectors_add_field(QZ_NamedVectorStore* store, const QZ_VectorFieldConfig* config) {
  if (!store || !config) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock l(store->lock);
    // Goes to the front of its chain, unlike a field being loaded. A name already taken, a zero
    // dimension or a full store gives -1.
    return store->add_field(config->name, config->dimension, config->distance_type, false);
  });
}

QZ_API int named_vectors_remove_field(QZ_NamedVectorStore* store, const char* name) {
  if (!store || !name) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock l(store->lock);
    const std::string key(name);
    auto& chain = store->buckets[name_bucket_of(key)];
    for (auto it = chain.begin(); it != chain.end(); ++it)
      if ((*it)->name == key) {
        // Destroys the field with its pool, so name and vector pointers handed out for it end
        // here.
        chain.erase(it);
        --store->field_count;
        return 0;
      }
    return -1;
  });
}

QZ_API size_t named_vectors_field_count(const QZ_NamedVectorStore* store) {
  if (!store) return 0;
  std::shared_lock l(store->lock);
  return store->field_count;
}

QZ_API int named_vectors_get_field(const QZ_NamedVectorStore* store, const char* name,
                                   QZ_VectorFieldConfig* out) {
  if (!store || !name || !out) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock l(store->lock);
    const NamedField* f = store->find(name);
    if (!f) return -1;
    // Borrowed from the field rather than copied, so the caller must not free it or use it after
    // the field is removed.
    out->name = f->name.c_str();
    out->dimension = f->dimension;
    out->distance_type = f->distance_type;
    return 0;
  });
}

QZ_API int named_vectors_insert(QZ_NamedVectorStore* store, size_t point,
                                const QZ_NamedVector* vectors, size_t count) {
  if (!store || !vectors || count == 0) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock l(store->lock);
    // Must come before the alive test, which indexes `point_alive` by this point.
    if (!store->cover(point)) return -1;
    // A live point has to go through named_vectors_update(). The number of a deleted point may be
    // inserted again.
    if (store->point_alive[point]) return -1;
    const std::vector<NamedField*> fields = store->check(vectors, count);
    if (fields.empty()) return -1;
    store->write(point, vectors, fields);
    store->point_alive[point] = 1;
    // Raised only when needed: inserting point 9 first gives 10, and inserting point 3 afterwards
    // leaves it at 10.
    if (store->point_count < point + 1) store->point_count = point + 1;
    return 0;
  });
}

QZ_API int named_vectors_update(QZ_NamedVectorStore* store, size_t point,
                                const QZ_NamedVector* vectors, size_t count) {
  if (!store || !vectors || count == 0) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock l(store->lock);
    if (point >= store->point_alive.size() || !store->point_alive[point]) return -1;
    // Only the fields named in the request are written; the point's vectors in other fields stay.
    const std::vector<NamedField*> fields = store->check(vectors, count);
    if (fields.empty()) return -1;
    store->write(point, vectors, fields);
    return 0;
  });
}

QZ_API int named_vectors_delete(QZ_NamedVectorStore* store, size_t point) {
  if (!store) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock l(store->lock);
    if (point >= store->point_alive.size() || !store->point_alive[point]) return -1;
    store->point_alive[point] = 0;
    // Each field gives its slot back, so a later insert under this number does not bring old
    // vectors to light.
    for (auto& chain : store->buckets)
      for (auto& f : chain) f->drop(point);
    return 0;
  });
}

QZ_API int named_vectors_search(QZ_NamedVectorStore* store, const char* field_name,
                                const float* query, size_t k, QZ_NamedSearchResult* results) {
  if (!store || !field_name || !query || k == 0 || !results) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock l(store->lock);
    const NamedField* f = store->find(field_name);
    if (!f) return -1;
    const size_t n = store->point_count;
    NamedTopK top(k, n);
    for (size_t p = 0; p < n; ++p) {
      // A live point may lack this field, and at() must not be called for it.
      if (!store->point_alive[p] || !f->has(p)) continue;
      top.offer({named_score(f->distance_type, query, f->at(p), f->dimension), p});
    }
    const std::vector<NamedHit>& hits = top.sorted();
    // `results` needs room for each hit kept. The field name in a result is borrowed from the
    // field, not copied.
    for (size_t i = 0; i < hits.size(); ++i)
      results[i] = QZ_NamedSearchResult{hits[i].point, hits[i].distance, f->name.c_str()};
    return qz::count_as_int(hits.size());
  });
}

QZ_API const float* named_vectors_get(QZ_NamedVectorStore* store, size_t point,
                                      const char* field_name) {
  if (!store || !field_name) return nullptr;
  return qz::guarded<const float*>(nullptr, [&]() -> const float* {
    std::shared_lock l(store->lock);
    const NamedField* f = store->find(field_name);
    if (!f || !f->has(point)) return nullptr;
    // Points into the field's pool, so the caller must not free it. The lock ends with this call,
    // and a later write to the field may move the pool.
    return f->at(point);
  });
}

QZ_API size_t named_vectors_count(const QZ_NamedVectorStore* store) {
  if (!store) return 0;
  std::shared_lock l(store->lock);
  size_t live = 0;
  // Adds the flags themselves, which works because they are held strictly as 0 or 1.
  for (size_t p = 0; p < store->point_count; ++p) live += store->point_alive[p];
  return live;
}

QZ_API int named_vectors_save(QZ_NamedVectorStore* store, const char* path) {
  if (!store || !path) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock l(store->lock);
    qz::AtomicFile out(path);
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    store->save(w);
    // The commit is tried only when the writer reports no error, and both must succeed for a
    // result of 0.
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_NamedVectorStore* named_vectors_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_NamedVectorStore*>(nullptr, [&]() -> QZ_NamedVectorStore* {
    qz::FilePtr file(qz::open_stream(path, "rb"));
    if (!file) return nullptr;
    qz::Reader r(file.get());
    uint32_t fields;
    uint64_t n;
    if (!kNamedVectorsHeader.read(r) || !r.u32(fields) || fields > kMaxFields || !r.u64(n) ||
        !r.count(n, 1))
      return nullptr;
    auto store = std::make_unique<QZ_NamedVectorStore>();
    const size_t points = static_cast<size_t>(n);
    // Runs while the store has no fields, so add_field() below creates each slot table at the full
    // capacity.
    if (points > 0 && !store->cover(points - 1)) return nullptr;
    if (!r.bytes(store->point_alive.data(), points)) return nullptr;
    // Any nonzero byte in the file becomes 1, because named_vectors_count() sums these flags.
    for (size_t p = 0; p < points; ++p) store->point_alive[p] = store->point_alive[p] ? 1 : 0;
    store->point_count = points;
    std::vector<unsigned char> occupied(points);
    for (uint32_t i = 0; i < fields; ++i) {
      std::string name;
      uint64_t dimension;
      uint32_t type;
      // An embedded zero byte is refused because the name is passed on as a C string, which would
      // cut it short there.
      if (!r.string(name) || name.find('\0') != std::string::npos || !r.u64(dimension) ||
          !r.u32(type) || !r.bytes(occupied.data(), points))
        return nullptr;
      // Kept behind the fields read before it, so the chains and a new save keep the file's order.
      if (dimension > SIZE_MAX || store->add_field(name.c_str(), static_cast<size_t>(dimension),
                                                   static_cast<int32_t>(type), true) != 0)
        return nullptr;
      NamedField* f = store->find(name.c_str());
      size_t present = 0;
      for (unsigned char o : occupied) present += o ? 1 : 0;
      size_t floats;
      // The product is checked for overflow and against the reader before the pool is sized from
      // it.
      if (!qz::checked_mul(present, f->dimension, &floats) || !r.count(floats, sizeof(float)))
        return nullptr;
      f->pool.resize(floats);
      size_t s = 0;
      // Slots are handed out in point order: occupancy 1, 0, 1 with dimension 4 gives slots 0,
      // none and 1 over a pool of 8 floats, with no free slots.
      for (size_t p = 0; p < points; ++p) {
        if (!occupied[p]) continue;
        if (!r.floats(f->pool.data() + s * f->dimension, f->dimension)) return nullptr;
        f->slot[p] = s++;
      }
    }
    return store.release();
  });
}

}  // extern "C"
