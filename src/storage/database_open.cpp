// Opening and closing a database, the log path, attaching the log, the file mapping record, and
// the small helpers of the handle.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "core/file_io.hpp"
#include "core/spin.hpp"
#include "storage/database.hpp"

struct QZ_MMap {
  void* addr = nullptr;
  size_t size = 0;
  int fd = -1;
};

namespace qz::db {

namespace {

// Tens to a couple of hundred microseconds of tries, as the pause instruction costs a core.
constexpr int kReadSpins = 4096;

}  // namespace

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default lets readers overtake a waiting writer indefinitely.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) throw std::bad_alloc();
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }
void RwLock::lock_shared() noexcept {
  // Most writes hold the lock for tens of microseconds (a planned insert only commits under it):
  // a reader that meets one spins about that long before it sleeps, since being woken and
  // scheduled again costs it more than the wait. The try fails while a writer waits, so the
  // spin does not overtake writers.
  for (int i = 0; i < kReadSpins; ++i) {
    if (pthread_rwlock_tryrdlock(&lock_) == 0) return;
    spin_pause();
  }
  pthread_rwlock_rdlock(&lock_);
}
bool RwLock::try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void RwLock::unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }
void RwLock::lock() noexcept {
  pthread_rwlock_wrlock(&lock_);
  hold_searches_off();
}
void RwLock::hold_searches_off() noexcept {
  // New searchers wait, those inside finish.
  closed_.store(1);
  for (int i = 0;; ++i) {
    const uint64_t n = searching_.load();
    if (n == 0) break;
    if (i < kReadSpins)
      spin_pause();
    else
      searching_.wait(n);
  }
}
void RwLock::unlock() noexcept {
  closed_.store(0);
  closed_.notify_all();
  pthread_rwlock_unlock(&lock_);
}
void RwLock::lock_search() noexcept {
  for (int i = 0;; ++i) {
    searching_.fetch_add(1);
    if (closed_.load() == 0) return;
    if (searching_.fetch_sub(1) == 1) searching_.notify_all();
    if (i < kReadSpins)
      spin_pause();
    else
      closed_.wait(1);
  }
}
void RwLock::unlock_search() noexcept {
  // A writer that waits for the last searcher sleeps on the count once it has spun.
  if (searching_.fetch_sub(1) == 1 && closed_.load() != 0) searching_.notify_all();
}
void RwLock::lock_beside_searches() noexcept { pthread_rwlock_wrlock(&lock_); }
void RwLock::unlock_beside_searches() noexcept { pthread_rwlock_unlock(&lock_); }

QZ_Database* new_handle(size_t dimension, uint32_t type, size_t row_capacity) {
  if (dimension == 0) return nullptr;
  const IndexOps* ops = index_ops_for(type);
  if (index_type_known(type) && !ops) return nullptr;  // the type's module is not in this build
  auto* db = new QZ_Database;
  db->dimension = dimension;
  db->index_type = type;
  db->ops = ops;
  db->metadata_index = metadata_index_create();
  if (!db->metadata_index) {
    destroy_handle(db);
    return nullptr;
  }
  if (ops && (ops->flags & kUsesRowStore)) {
    db->soa_storage = soa_storage_create(dimension, row_capacity);
    if (!db->soa_storage) {
      destroy_handle(db);
      return nullptr;
    }
  }
  return db;
}

int create_index(QZ_Database* db, const void* config) {
  if (!db->ops) return 0;  // a handle without an index: every operation on it fails
  db->index = db->ops->create(db->dimension, config, db->soa_storage);
  return db->index ? 0 : -1;
}

namespace {

void close_wal(QZ_Database* db) noexcept {
  qz::MutexLock wl(db->wal_mutex);
  if (db->wal) wal_close(db->wal);
  db->wal = nullptr;
  db->wal_path.clear();
  if (db->mmap) {
    mmap_close(db->mmap);
    db->mmap = nullptr;
  }
}

}  // namespace

void destroy_handle(QZ_Database* db) noexcept {
  if (!db) return;
  // A failing open releases its handle after it has set errno to say why.
  const int why = errno;
  db->compaction.stop();
  close_wal(db);
  if (db->ops && db->index) db->ops->destroy(db->index);
  db->index = nullptr;
  soa_storage_destroy(db->soa_storage);
  metadata_index_destroy(db->metadata_index);
  // Last: the next holder finds the log closed and synced.
  release_hold(db->hold);
  delete db;
  errno = why;
}

QZ_Database* open_raw(const char* filepath, size_t dimension, uint32_t type) noexcept {
  return open_guarded([&]() -> QZ_Database* {
    if (filepath) {
      // No file or log is made for a type that has no index.
      if (!index_type_known(type)) return open_failure(EINVAL);
      return open_file_database(filepath, dimension, static_cast<QZ_IndexType>(type), nullptr);
    }
    if (dimension == 0) return open_failure(EINVAL);
    QZ_Database* db = new_handle(dimension, type);
    if (!db) return open_failure(ENOMEM);
    if (create_index(db, nullptr) != 0) {
      // The defaults do not fit this dimension (PQ's m 8, TurboQuant's pairs).
      destroy_handle(db);
      return open_failure(EINVAL);
    }
    return db;
  });
}

int replay_errno(qz::wal::ReplayStatus status) noexcept {
  using qz::wal::ReplayStatus;
  switch (status) {
    case ReplayStatus::invalid_argument:
    case ReplayStatus::index_type_mismatch:
      return EINVAL;
    case ReplayStatus::open_failed:
      return errno != 0 ? errno : EIO;  // the system's code, as the replay met it
    case ReplayStatus::read_error:
      return EIO;
    case ReplayStatus::out_of_memory:
      return ENOMEM;
    default:
      // A damaged header or record, or one the database refuses: a log that does not fit.
      return EBADMSG;
  }
}

}  // namespace qz::db

using qz::db::ReadGuard;

extern "C" {

QZ_API QZ_Database* db_open(const char* filepath, size_t dimension, QZ_IndexType index_type) {
  return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
}

QZ_API void db_close(QZ_Database* db) { qz::db::destroy_handle(db); }

QZ_API char* db_build_wal_path(const char* filepath) {
  // errno is set on every null: the opens pass it on.
  if (!filepath) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    std::string path;
    const char* dir = std::getenv("QZ_WAL_DIR");
    if (dir && *dir) {
      const char* slash = std::strrchr(filepath, '/');
      path = std::string(dir) + "/" + (slash ? slash + 1 : filepath) + ".wal";
    } else {
      path = std::string(filepath) + ".wal";
    }
    if (path.size() >= 1024) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    char* out = static_cast<char*>(std::malloc(path.size() + 1));
    if (!out) {
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return out;
  } catch (...) {
    errno = ENOMEM;  // std::string's allocation, the one thing that throws here
    return nullptr;
  }
}

QZ_API QZ_IndexType index_suggest(size_t dimension, size_t expected_count) {
  if (expected_count <= 500) return QZ_INDEX_TYPE_FLAT;
  if (expected_count > 20000 || dimension > 64)
    return dimension >= 128 && expected_count >= 500000 ? QZ_INDEX_TYPE_IVFPQ : QZ_INDEX_TYPE_HNSW;
  return QZ_INDEX_TYPE_KDTREE;
}

QZ_API void db_set_cosine_normalized(QZ_Database* db, int enabled) {
  if (db) db->cosine_normalized.store(enabled ? 1 : 0);
}

QZ_API void db_get_stats(const QZ_Database* db, QZ_DBStats* out) {
  if (!db || !out) return;
  ReadGuard g(db->rwlock);
  out->total_inserts = db->total_inserts.load();
  out->total_queries = db->total_queries.load();
  out->total_range_queries = db->total_range_queries.load();
  out->total_wal_records = db->total_wal_records.load();
}

QZ_API int db_set_wal(QZ_Database* db, const char* wal_path) {
  return qz::guarded(-1, [&] {
    if (!db) return -1;
    qz::db::close_wal(db);
    if (!wal_path) return 0;
    QZ_WAL* w = wal_open(wal_path, db->dimension, static_cast<uint32_t>(db->index_type));
    if (!w) return -1;
    qz::MutexLock wl(db->wal_mutex);
    db->wal = w;
    db->wal_path = wal_path;
    return 0;
  });
}

QZ_API void db_disable_wal(QZ_Database* db) {
  if (db) qz::db::close_wal(db);
}

QZ_API QZ_MMap* mmap_open_readonly(const char* path) {
  return qz::guarded(static_cast<QZ_MMap*>(nullptr), [&]() -> QZ_MMap* {
    if (!path) {
      errno = EINVAL;
      return nullptr;
    }
    int fd = qz::open_retry(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Each failure below closes the descriptor and leaves errno at its cause.
    auto fail = [fd](int why) -> QZ_MMap* {
      ::close(fd);
      errno = why;
      return nullptr;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (st.st_size <= 0) return fail(ENODATA);
    size_t size = static_cast<size_t>(st.st_size);
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) return fail(errno);
    auto* m = new (std::nothrow) QZ_MMap;
    if (!m) {
      ::munmap(addr, size);
      return fail(ENOMEM);
    }
    m->addr = addr;
    m->size = size;
    m->fd = fd;
    return m;
  });
}

QZ_API void mmap_close(QZ_MMap* map) {
  if (!map) return;
  if (map->addr && map->size) ::munmap(map->addr, map->size);
  if (map->fd >= 0) ::close(map->fd);
  delete map;
}

QZ_API const void* mmap_data(const QZ_MMap* map) { return map ? map->addr : nullptr; }
QZ_API size_t mmap_size(const QZ_MMap* map) { return map ? map->size : 0; }

}  // extern "C"
