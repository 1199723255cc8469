// Index migration: one thread builds the chosen index from the caller's array, with progress
// under the migration's mutex, cancellation between vectors and a single hand-over.
#include "admin/migration.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "admin/migration.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/thread_safety.hpp"
#include "core/types.h"
#include "schema/vector.h"
#include "storage/database_face.hpp"
#include "storage/index_ops.hpp"
#include "storage/soa_storage.h"

namespace {

using Kind = qz::db::StandaloneOps;

// How a type is made, trained, filled and released: its standalone build in the index registry.
const Kind* kind_of(int type) {
  // An unknown type, or one without a standalone build, gives null. The migration still starts
  // then, and its thread reports the failure through the status.
  const qz::db::IndexOps* ops = qz::db::index_ops_for(static_cast<uint32_t>(type));
  return ops ? ops->standalone : nullptr;
}

}  // namespace

// Fields marked as guarded are shared between the thread and callers. The unguarded settings are
// written before the thread starts and not changed afterwards, which is why the thread reads them
// without the lock.
struct QZ_Migration {
  std::thread thread;
  std::mutex join_mutex;  // one join between migration_wait and migration_destroy
  bool thread_joined = false;

  mutable qz::Mutex mutex;
  QZ_MigrationStatus status QZ_GUARDED_BY(mutex) = QZ_MIGRATION_PENDING;
  double progress QZ_GUARDED_BY(mutex) = 0.0;
  uint64_t vectors_migrated QZ_GUARDED_BY(mutex) = 0;
  uint64_t total_vectors = 0;  // fixed from the start
  uint64_t start_time_us QZ_GUARDED_BY(mutex) = 0;
  void* new_index QZ_GUARDED_BY(mutex) = nullptr;
  bool taken QZ_GUARDED_BY(mutex) = false;
  bool cancel_requested QZ_GUARDED_BY(mutex) = false;
  char error_message[256] QZ_GUARDED_BY(mutex) = {};

  // Read by the thread only; fixed from the start.
  size_t dimension = 0;
  int new_index_type = 0;
  // Borrowed, not copied: the array and the configuration must stay alive until the thread has
  // been joined.
  const float* source_data = nullptr;
  const void* new_index_config = nullptr;
  const Kind* kind = nullptr;
  qz::migration::Observer observer;
};

namespace {

void fail_migration(QZ_Migration* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)))
QZ_REQUIRES(m->mutex);
// A message longer than the buffer is cut to 255 characters and still terminated.
void fail_migration(QZ_Migration* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(m->error_message, sizeof m->error_message, fmt, ap);
  va_end(ap);
  m->status = QZ_MIGRATION_FAILED;
}

void cancelled(QZ_Migration* m) QZ_REQUIRES(m->mutex) {
  m->status = QZ_MIGRATION_CANCELLED;
  m->error_message[0] = '\0';
}

// Returning true also means that the status is already set to cancelled; the caller must then
// destroy its index and return.
bool cancel_seen(QZ_Migration* m) {
  qz::MutexLock l(m->mutex);
  if (!m->cancel_requested) return false;
  cancelled(m);
  return true;
}

// The index stays in a local variable until the very end, so each early exit has to destroy it.
// Only a completed run stores it in new_index, where other threads can reach it.
void run_migration(QZ_Migration* m) {
  {
    qz::MutexLock l(m->mutex);
    m->status = QZ_MIGRATION_RUNNING;
    m->start_time_us = qz::db::now_us();
    if (m->start_time_us == 0) m->start_time_us = 1;  // 0 means "not started"
  }
  const Kind* k = m->kind;
  if (!k) {
    qz::MutexLock l(m->mutex);
    fail_migration(m, "Unsupported index type: %d", m->new_index_type);
    return;
  }
  const size_t total = static_cast<size_t>(m->total_vectors), dim = m->dimension;
  void* index = k->create(dim, m->new_index_config, total);
  if (!index) {
    qz::MutexLock l(m->mutex);
    // A null label must not reach %s, so that kind has its own message.
    if (k->label)
      fail_migration(m, "Failed to create %s index", k->label);
    else
      fail_migration(m, "Failed to create SoA storage for KDTREE migration");
    return;
  }
  // Training gets the whole array in one call and cannot be interrupted, so a cancellation made
  // meanwhile is noticed right after it.
  if (k->train) {
    if (k->train(index, m->source_data, total) != 0) {
      k->destroy(index);
      qz::MutexLock l(m->mutex);
      fail_migration(m, "Failed to train %s index", k->label);
      return;
    }
    if (cancel_seen(m)) {
      k->destroy(index);
      return;
    }
  }
  for (size_t i = 0; i < total; ++i) {
    if (cancel_seen(m)) {
      k->destroy(index);
      return;
    }
    // Rows lie back to back: with dim 3, row 2 starts at float 6.
    const float* row = m->source_data + i * dim;
    const char* failure = nullptr;
    // A kind without an insert function is filled as plain SoA storage, whose add reports failure
    // as SIZE_MAX.
    if (!k->insert) {
      if (soa_storage_add(static_cast<QZ_SoAStorage*>(index), row, nullptr) == SIZE_MAX)
        failure = "Failed to add vector to SoA storage during KDTREE migration";
    } else {
      QZ_Vector* v = vector_create_from_data(dim, row);
      if (!v) {
        failure = "Failed to create vector during %s migration";
      } else if (k->insert(index, v) != 0) {
        // Freed here only when the insert fails; after a success the vector is left to the index.
        vector_destroy(v);
        failure = "Failed to insert vector into %s index";
      }
    }
    if (failure) {
      // Destroyed before the lock is taken, so callers of migration_get_info do not wait for it.
      k->destroy(index);
      qz::MutexLock l(m->mutex);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // Only some of the messages contain %s. printf-style formatting ignores surplus arguments,
      // so one call serves them all.
      fail_migration(m, failure, k->label ? k->label : "");
#pragma GCC diagnostic pop
      return;
    }
    const size_t done = i + 1;
    // Progress is published every 100 vectors and at the last one: 250 vectors report at 100, 200
    // and 250.
    if (done % 100 == 0 || done == total) {
      {
        qz::MutexLock l(m->mutex);
        m->vectors_migrated = done;
        m->progress = static_cast<double>(done) / static_cast<double>(total);
      }
      // Called without the mutex, so the observer can call migration_cancel or migration_get_info
      // without deadlocking.
      if (m->observer) m->observer(m, done);
    }
  }
  qz::MutexLock l(m->mutex);
  // Tested under the same lock that sets the completed status. A cancel therefore either arrives
  // in time and is honoured here, or finds the migration completed and returns -1.
  if (m->cancel_requested) {
    k->destroy(index);
    cancelled(m);
    return;
  }
  m->new_index = index;
  m->status = QZ_MIGRATION_COMPLETED;
  m->progress = 1.0;
  m->vectors_migrated = m->total_vectors;
}

// A std::thread can be joined only once. Holding join_mutex during the join also makes a second
// caller wait until the thread has really ended.
void join_once(QZ_Migration* m) {
  std::lock_guard<std::mutex> l(m->join_mutex);
  if (m->thread_joined) return;
  if (m->thread.joinable()) m->thread.join();
  m->thread_joined = true;
}

}  // namespace

namespace qz::migration {

QZ_Migration* start(const float* source_data, size_t count, size_t dimension, int new_index_type,
                    const void* new_index_config, Observer observer) {
  if (!source_data || count == 0 || dimension == 0) return nullptr;
  size_t bytes;
  // The product itself is not used; the check ensures that the row offsets computed by the thread
  // cannot overflow.
  if (!checked_mul3(count, dimension, sizeof(float), &bytes)) return nullptr;
  auto* m = new (std::nothrow) QZ_Migration;
  if (!m) return nullptr;
  m->total_vectors = count;
  m->dimension = dimension;
  m->new_index_type = new_index_type;
  m->source_data = source_data;
  m->new_index_config = new_index_config;
  m->kind = kind_of(new_index_type);
  m->observer = std::move(observer);
  try {
    // Every setting must be stored before this line, because the thread may read them at once.
    m->thread = std::thread(run_migration, m);
  } catch (...) {
    delete m;
    return nullptr;
  }
  return m;
}

}  // namespace qz::migration

extern "C" {

QZ_API QZ_Migration* migration_start(const float* source_data, size_t count, size_t dimension,
                                     int new_index_type, const void* new_index_config) {
  return qz::guarded<QZ_Migration*>(nullptr, [&] {
    return qz::migration::start(source_data, count, dimension, new_index_type, new_index_config,
                                nullptr);
  });
}

QZ_API int migration_get_info(const QZ_Migration* mig, QZ_MigrationInfo* info) {
  if (!mig || !info) return -1;
  qz::MutexLock l(mig->mutex);
  info->status = mig->status;
  info->progress = mig->progress;
  info->vectors_migrated = mig->vectors_migrated;
  info->total_vectors = mig->total_vectors;
  info->start_time_us = mig->start_time_us;
  const uint64_t now = qz::db::now_us();
  // Gives 0 before the thread has started, and also when the clock reads earlier than the start,
  // where the unsigned difference would wrap.
  info->elapsed_us = mig->start_time_us && now > mig->start_time_us ? now - mig->start_time_us : 0;
  std::memcpy(info->error_message, mig->error_message, sizeof info->error_message);
  info->error_message[sizeof info->error_message - 1] = '\0';
  return 0;
}

// Blocks until the thread ends and can be called again afterwards; failed and cancelled migrations
// both return -1. It must not be called from the observer, since a thread cannot join itself.
QZ_API int migration_wait(QZ_Migration* mig) {
  return qz::guarded(-1, [&] {
    if (!mig) return -1;
    join_once(mig);
    qz::MutexLock l(mig->mutex);
    return mig->status == QZ_MIGRATION_COMPLETED ? 0 : -1;
  });
}

// Only records the request; the thread acts on it at its next check. After a return of 0 the
// migration does not complete: it ends cancelled, or failed if a step fails first.
QZ_API int migration_cancel(QZ_Migration* mig) {
  if (!mig) return -1;
  qz::MutexLock l(mig->mutex);
  if (mig->status != QZ_MIGRATION_PENDING && mig->status != QZ_MIGRATION_RUNNING) return -1;
  mig->cancel_requested = true;
  return 0;
}

// Hands ownership to the caller. Clearing new_index keeps migration_destroy from freeing it, and
// later calls return null.
QZ_API void* migration_take_index(QZ_Migration* mig) {
  if (!mig) return nullptr;
  qz::MutexLock l(mig->mutex);
  if (mig->status != QZ_MIGRATION_COMPLETED || mig->taken) return nullptr;
  mig->taken = true;
  void* index = mig->new_index;
  mig->new_index = nullptr;
  return index;
}

QZ_API void migration_destroy(QZ_Migration* mig) {
  qz::guarded_void([&] {
    if (!mig) return;
    {
      qz::MutexLock l(mig->mutex);
      // Relies on pending and running being numbered below completed. The request shortens the
      // join below, which would otherwise last for the rest of the migration.
      if (mig->status < QZ_MIGRATION_COMPLETED) mig->cancel_requested = true;
    }
    join_once(mig);
    mig->mutex.assume_held();  // its thread is joined: nothing else reaches it
    // Frees a finished index that nobody took.
    if (mig->new_index && mig->kind) mig->kind->destroy(mig->new_index);
    delete mig;
  });
}

}  // extern "C"
