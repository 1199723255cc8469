// MVCC transactions over an in-memory version array. Every addition takes a number that is
// never reused, so a number names one version for good: transactions remember their versions by
// number, and a rollback finds them again after any collection or array growth.
#include "storage/mvcc.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/capi.hpp"

namespace {

constexpr size_t kFirstRoom = 64;

struct Version {
  size_t number;
  uint64_t create_txn;
  uint64_t delete_txn;
  std::unique_ptr<float[]> data;
};

// Room for one more entry, doubling from kFirstRoom, so the append after the manager's mutex is
// released cannot fail. Throws std::bad_alloc with the list unchanged.
void make_room(std::vector<size_t>& list) {
  if (list.size() < list.capacity()) return;
  list.reserve(list.capacity() < kFirstRoom ? kFirstRoom : list.capacity() * 2);
}

}  // namespace

struct QZ_Transaction {
  QZ_MVCCManager* mgr;
  uint64_t id;
  uint64_t snapshot;
  // Written under the manager's mutex, read by the owning thread without it.
  std::atomic<int> status{QZ_TXN_ACTIVE};
  // Numbers of the versions it added and marked deleted; touched only by the owning thread, and
  // released when it finishes.
  std::vector<size_t> added;
  std::vector<size_t> deleted;
};

struct QZ_MVCCManager {
  explicit QZ_MVCCManager(size_t dim) : dimension(dim) {}

  const size_t dimension;
  std::mutex mutex;
  std::vector<Version> versions;  // ascending numbers: appended in order, compacted in order
  size_t next_number = 0;
  uint64_t next_txn_id = 1;
  std::vector<uint64_t> running;                              // ascending ids: begun in order
  std::vector<std::unique_ptr<QZ_Transaction>> transactions;  // every handle, finished ones too

  // Mutex held from here on.
  bool is_running(uint64_t id) const {
    return std::binary_search(running.begin(), running.end(), id);
  }

  Version* find(size_t number) {
    auto it = std::lower_bound(versions.begin(), versions.end(), number,
                               [](const Version& v, size_t n) { return v.number < n; });
    return it != versions.end() && it->number == number ? &*it : nullptr;
  }

  bool visible(uint64_t create_txn, uint64_t delete_txn, uint64_t reader, uint64_t snapshot) const {
    if (create_txn == reader) return delete_txn != reader;
    if (create_txn > snapshot || is_running(create_txn)) return false;
    if (delete_txn == 0) return true;
    if (delete_txn == reader) return false;
    if (delete_txn > snapshot) return true;
    return is_running(delete_txn);
  }

  // Whether `txn` may mark `v` deleted; false for a conflict or a version it cannot see.
  bool may_delete(const Version& v, const QZ_Transaction& txn) const {
    if (v.create_txn == txn.id) return v.delete_txn == 0;
    if (v.create_txn > txn.snapshot || is_running(v.create_txn)) return false;
    // Any mark left is another's in force (above the snapshot or running), this one's own, or a
    // finished deleter's at or below the snapshot that hides the version: all refusals.
    return v.delete_txn == 0;
  }

  void finish(QZ_Transaction& txn, QZ_TxnStatus status) {
    txn.status.store(status);
    running.erase(std::lower_bound(running.begin(), running.end(), txn.id));
  }
};

namespace {

bool active(const QZ_Transaction* txn) { return txn && txn->status.load() == QZ_TXN_ACTIVE; }

void release_lists(QZ_Transaction& txn) {
  std::vector<size_t>().swap(txn.added);
  std::vector<size_t>().swap(txn.deleted);
}

}  // namespace

QZ_API QZ_MVCCManager* qz_mvcc_create(size_t dimension) {
  return qz::guarded<QZ_MVCCManager*>(nullptr, [&] { return new QZ_MVCCManager(dimension); });
}

QZ_API void qz_mvcc_destroy(QZ_MVCCManager* mgr) { delete mgr; }

QZ_API QZ_Transaction* qz_txn_begin(QZ_MVCCManager* mgr) {
  if (!mgr) return nullptr;
  return qz::guarded<QZ_Transaction*>(nullptr, [&]() -> QZ_Transaction* {
    auto txn = std::make_unique<QZ_Transaction>();
    txn->mgr = mgr;
    txn->added.reserve(kFirstRoom);
    txn->deleted.reserve(kFirstRoom);
    QZ_Transaction* handle = txn.get();
    std::lock_guard guard(mgr->mutex);
    const uint64_t id = mgr->next_txn_id;
    mgr->running.push_back(id);
    try {
      mgr->transactions.push_back(std::move(txn));
    } catch (...) {
      mgr->running.pop_back();
      throw;
    }
    handle->id = id;
    handle->snapshot = id - 1;
    ++mgr->next_txn_id;
    return handle;
  });
}

QZ_API int qz_txn_commit(QZ_Transaction* txn) {
  if (!txn) return -1;
  {
    std::lock_guard guard(txn->mgr->mutex);
    if (!active(txn)) return -1;
    txn->mgr->finish(*txn, QZ_TXN_COMMITTED);
  }
  release_lists(*txn);
  return 0;
}

QZ_API int qz_txn_rollback(QZ_Transaction* txn) {
  if (!txn) return -1;
  {
    QZ_MVCCManager& mgr = *txn->mgr;
    std::lock_guard guard(mgr.mutex);
    if (!active(txn)) return -1;
    // Deletions are undone before the additions are marked: a version this transaction added
    // and then deleted must end up deleted, not revived.
    for (size_t n : txn->deleted) {
      Version* v = mgr.find(n);
      if (v && v->delete_txn == txn->id) v->delete_txn = 0;
    }
    for (size_t n : txn->added) {
      if (Version* v = mgr.find(n)) v->delete_txn = txn->id;
    }
    mgr.finish(*txn, QZ_TXN_ABORTED);
  }
  release_lists(*txn);
  return 0;
}

QZ_API uint64_t qz_txn_id(const QZ_Transaction* txn) { return txn ? txn->id : 0; }

QZ_API QZ_TxnStatus qz_txn_status(const QZ_Transaction* txn) {
  return txn ? static_cast<QZ_TxnStatus>(txn->status.load()) : QZ_TXN_ABORTED;
}

QZ_API int qz_txn_add_vector(QZ_Transaction* txn, const float* data, size_t dimension) {
  if (!txn || !data || dimension == 0 || !active(txn)) return -1;
  QZ_MVCCManager& mgr = *txn->mgr;
  // A version of another length would let qz_txn_get_vector write past a caller's array sized
  // for the manager's dimension.
  if (dimension != mgr.dimension) return -1;
  return qz::guarded(-1, [&] {
    make_room(txn->added);
    std::unique_ptr<float[]> copy(new float[dimension]);
    std::memcpy(copy.get(), data, dimension * sizeof(float));
    size_t number;
    {
      std::lock_guard guard(mgr.mutex);
      if (mgr.versions.capacity() == 0) mgr.versions.reserve(kFirstRoom);
      number = mgr.next_number;
      mgr.versions.push_back(Version{number, txn->id, 0, std::move(copy)});
      ++mgr.next_number;
    }
    txn->added.push_back(number);
    return 0;
  });
}

QZ_API int qz_txn_delete_vector(QZ_Transaction* txn, size_t vector_index) {
  if (!active(txn)) return -1;
  QZ_MVCCManager& mgr = *txn->mgr;
  return qz::guarded(-1, [&] {
    make_room(txn->deleted);
    {
      std::lock_guard guard(mgr.mutex);
      Version* v = mgr.find(vector_index);
      if (!v || !mgr.may_delete(*v, *txn)) return -1;
      v->delete_txn = txn->id;
    }
    txn->deleted.push_back(vector_index);
    return 0;
  });
}

QZ_API int qz_txn_get_vector(const QZ_Transaction* txn, size_t vector_index, float* out) {
  if (!txn || !out) return -1;
  QZ_MVCCManager& mgr = *txn->mgr;
  std::lock_guard guard(mgr.mutex);
  const Version* v = mgr.find(vector_index);
  if (!v || !mgr.visible(v->create_txn, v->delete_txn, txn->id, txn->snapshot)) return -1;
  std::memcpy(out, v->data.get(), mgr.dimension * sizeof(float));
  return 0;
}

QZ_API size_t qz_txn_count(const QZ_Transaction* txn) {
  if (!txn) return 0;
  QZ_MVCCManager& mgr = *txn->mgr;
  std::lock_guard guard(mgr.mutex);
  size_t n = 0;
  for (const Version& v : mgr.versions)
    n += mgr.visible(v.create_txn, v.delete_txn, txn->id, txn->snapshot);
  return n;
}

QZ_API int qz_mvcc_is_visible(QZ_MVCCManager* mgr, const QZ_MVCCVersion* version, uint64_t txn_id) {
  if (!mgr || !version) return 0;
  std::lock_guard guard(mgr->mutex);
  return mgr->visible(version->create_txn, version->delete_txn, txn_id,
                      txn_id == 0 ? 0 : txn_id - 1)
             ? 1
             : 0;
}

QZ_API int qz_mvcc_gc(QZ_MVCCManager* mgr) {
  if (!mgr) return -1;
  std::lock_guard guard(mgr->mutex);
  const uint64_t horizon = mgr->running.empty() ? UINT64_MAX : mgr->running.front();
  const auto kept =
      std::remove_if(mgr->versions.begin(), mgr->versions.end(), [&](const Version& v) {
        return v.delete_txn != 0 && v.delete_txn < horizon && !mgr->is_running(v.delete_txn);
      });
  const size_t dropped = static_cast<size_t>(mgr->versions.end() - kept);
  mgr->versions.erase(kept, mgr->versions.end());
  return dropped > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(dropped);
}

QZ_API size_t qz_mvcc_version_count(QZ_MVCCManager* mgr) {
  if (!mgr) return 0;
  std::lock_guard guard(mgr->mutex);
  return mgr->versions.size();
}

QZ_API size_t qz_mvcc_active_txn_count(QZ_MVCCManager* mgr) {
  if (!mgr) return 0;
  std::lock_guard guard(mgr->mutex);
  return mgr->running.size();
}
