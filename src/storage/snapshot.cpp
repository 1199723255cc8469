// The snapshot manager: a labelled store behind the "QZSNAP" stream header.
#include "storage/snapshot.h"

#include <cstring>
#include <memory>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "storage/labelled_store.hpp"

namespace {

// Serves a labelled store of float rows to C callers: a manager holds the store, and an opened
// handle is a small heap object pointing at one entry inside it. Reads through a handle look at
// the entry at that moment, so the count and the rows go away once its active flag is down, even
// for handles opened earlier. Handles must not be used after their manager is destroyed. Saving
// writes the header and then the store; loading reads them in the same order.
constexpr qz::FileHeader kSnapshotHeader{qz::Magic("QZSNAP"), 1};
using SnapshotStore = qz::lifecycle::LabelledStore<64>;

}  // namespace

struct QZ_SnapshotManager {
  SnapshotStore store;
};

// Refers to the manager's entry in place; the entry outlives every delete.
struct QZ_Snapshot {
  const SnapshotStore::Entry* entry;
};

QZ_API QZ_SnapshotManager* snapshot_manager_create(size_t max_snapshots) {
  return qz::guarded<QZ_SnapshotManager*>(
      nullptr, [&] { return new QZ_SnapshotManager{SnapshotStore(max_snapshots)}; });
}

QZ_API void snapshot_manager_destroy(QZ_SnapshotManager* mgr) { delete mgr; }

QZ_API uint64_t snapshot_create(QZ_SnapshotManager* mgr, size_t vector_count,
                                const float* vector_data, size_t dimension, const char* label) {
  // 0 is the failure answer, both for a null manager and for an exception caught by the guard.
  if (!mgr) return 0;
  return qz::guarded<uint64_t>(0, [&] {
    return mgr->store.add(vector_data, vector_count, dimension, label, qz::monotonic_us());
  });
}

QZ_API QZ_Snapshot* snapshot_open(QZ_SnapshotManager* mgr, uint64_t snapshot_id) {
  if (!mgr) return nullptr;
  const SnapshotStore::Entry* e = mgr->store.find(snapshot_id);
  if (!e) return nullptr;
  return qz::guarded<QZ_Snapshot*>(nullptr, [&] { return new QZ_Snapshot{e}; });
}

QZ_API void snapshot_close(QZ_Snapshot* snap) { delete snap; }

QZ_API uint64_t snapshot_count(const QZ_Snapshot* snap) {
  return snap && snap->entry->active ? snap->entry->count : 0;
}

QZ_API uint64_t snapshot_dimension(const QZ_Snapshot* snap) {
  // Unlike the count, the dimension is still reported for an entry that is no longer active.
  return snap ? snap->entry->dimension : 0;
}

QZ_API const float* snapshot_get_vector(const QZ_Snapshot* snap, size_t index) {
  if (!snap || !snap->entry->active || index >= snap->entry->count || snap->entry->dimension == 0)
    return nullptr;
  // Rows lie end to end, so with dimension 3 row 2 starts at float 6. The pointer leads into the
  // entry itself and is not the caller's to free.
  return snap->entry->data.data() + index * snap->entry->dimension;
}

QZ_API int snapshot_list(const QZ_SnapshotManager* mgr, QZ_SnapshotInfo* infos, size_t max_infos) {
  if (!mgr) return -1;
  // Tested before the array pointer, so a null array with room for zero entries gives 0 and not an
  // error.
  if (max_infos == 0) return 0;
  if (!infos) return -1;
  size_t n = 0;
  for (const auto& e : mgr->store.entries()) {
    // n counts only the entries written, so inactive ones use up no room, and the INT32_MAX stop
    // keeps the returned count inside an int.
    if (n == max_infos || n == INT32_MAX) break;
    if (!e->active) continue;
    QZ_SnapshotInfo& info = infos[n++];
    info.snapshot_id = e->id;
    info.timestamp_us = e->timestamp_us;
    info.vector_count = e->count;
    // Copies the full width of the info's label field, so the entry's label must be at least that
    // wide.
    std::memcpy(info.label, e->label, sizeof info.label);
  }
  return static_cast<int>(n);
}

QZ_API int snapshot_delete(QZ_SnapshotManager* mgr, uint64_t snapshot_id) {
  return mgr && mgr->store.remove(snapshot_id) ? 0 : -1;
}

QZ_API int snapshot_save(const QZ_SnapshotManager* mgr, FILE* out) {
  if (!mgr || !out) return -1;
  qz::Writer w(out);
  kSnapshotHeader.write(w);
  mgr->store.write(w);
  return qz::lifecycle::finish_save(w, out) ? 0 : -1;
}

QZ_API int snapshot_load(QZ_SnapshotManager** mgr_ptr, FILE* in) {
  if (!mgr_ptr || !in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    if (!kSnapshotHeader.read(r)) return -1;
    // Filled on the side and handed over only after a complete read, so a failed load leaves
    // *mgr_ptr as it was.
    auto mgr = std::make_unique<QZ_SnapshotManager>();
    // Rows without a dimension are a state snapshot_create makes, so any shape loads.
    const auto any_shape = [](uint64_t, uint64_t) { return true; };
    if (!mgr->store.read(
            r, [](uint64_t limit) { return limit <= SIZE_MAX; }, any_shape))
      return -1;
    *mgr_ptr = mgr.release();
    return 0;
  });
}
