// Namespaces: a table of named databases behind one read-write lock, each behind its own mutex
// with insert quotas, kept as "<base>/<name>.qzdb" plus a text manifest.
#include "admin/namespace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/io.hpp"
#include "storage/database_face.hpp"

namespace {

constexpr size_t kMaxNamespaces = 256;
constexpr size_t kNameField = 64;  // a name holds at most 63 bytes
// Every path the module builds must fit this buffer with its terminator; a longer one is refused,
// never shortened, so no operation can act on a file other than the one named.
constexpr size_t kPathBuffer = 512;
constexpr const char* kDbSuffix = ".qzdb";
constexpr const char* kManifestSuffix = ".manifest.json";
constexpr uint32_t kMaxHeaderDimension = 65536;

static_assert(sizeof(QZ_NSIndexType) == sizeof(int32_t));
static_assert(int(QZ_NS_INDEX_KDTREE) == QZ_INDEX_TYPE_KDTREE &&
              int(QZ_NS_INDEX_HNSW) == QZ_INDEX_TYPE_HNSW &&
              int(QZ_NS_INDEX_IVFPQ) == QZ_INDEX_TYPE_IVFPQ &&
              int(QZ_NS_INDEX_SPARSE) == QZ_INDEX_TYPE_SPARSE);

// Letters, digits, '_', '.' and '-', not starting with '.': no separator and no "." or ".."
// component can be formed, so a namespace's files always lie inside the base directory.
bool valid_name(const char* name, size_t len) {
  if (len == 0 || len >= kNameField || name[0] == '.') return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A C caller may store any number in the enum field: read it as the raw int.
int32_t raw_index_type(const QZ_NamespaceConfig& c) {
  int32_t t;
  std::memcpy(&t, &c.index_type, sizeof t);
  return t;
}

// A namespace's index kinds carry the database's own numbers (KD-tree 0, HNSW 1, IVF-PQ 2,
// sparse 3); any other value opens HNSW.
QZ_IndexType database_type_of(int32_t raw) {
  return raw >= QZ_NS_INDEX_KDTREE && raw <= QZ_NS_INDEX_SPARSE ? static_cast<QZ_IndexType>(raw)
                                                                : QZ_INDEX_TYPE_HNSW;
}

// The database path up to its last '.', then ".manifest.json" (the whole path when it has none).
std::string manifest_path_of(const std::string& db_path) {
  size_t dot = db_path.rfind('.');
  return (dot == std::string::npos ? db_path : db_path.substr(0, dot)) + kManifestSuffix;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The values a namespace is created with: from a configuration, a manifest or a file header.
struct Settings {
  std::string name;
  size_t dimension = 0;
  int32_t index_type = QZ_NS_INDEX_HNSW;
  size_t max_vectors = 0;
  size_t max_memory_bytes = 0;
};

bool write_manifest(const std::string& path, const Settings& s) {
  qz::AtomicFile out(path);
  if (!out.file()) return false;
  int n =
      std::fprintf(out.file(),
                   "{\n  \"dimension\": %zu,\n  \"index_type\": %d,\n  \"max_vectors\": %zu,\n"
                   "  \"max_memory_bytes\": %zu\n}\n",
                   s.dimension, static_cast<int>(s.index_type), s.max_vectors, s.max_memory_bytes);
  return n > 0 && out.commit();
}

// The text after the first ':' that follows the first occurrence of the quoted key, or null.
const char* value_after_key(const std::string& text, const char* key) {
  std::string quoted = std::string("\"") + key + "\"";
  size_t at = text.find(quoted);
  if (at == std::string::npos) return nullptr;
  size_t colon = text.find(':', at + quoted.size());
  return colon == std::string::npos ? nullptr : text.c_str() + colon + 1;
}

size_t manifest_unsigned(const std::string& text, const char* key, size_t fallback) {
  const char* v = value_after_key(text, key);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

int32_t manifest_int(const std::string& text, const char* key, int32_t fallback) {
  const char* v = value_after_key(text, key);
  if (!v) return fallback;
  long long x = std::strtoll(v, nullptr, 10);
  if (x > INT32_MAX) return INT32_MAX;
  if (x < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(x);
}

Settings settings_from_manifest(const std::string& text) {
  Settings s;
  s.dimension = manifest_unsigned(text, "dimension", 128);
  s.index_type = manifest_int(text, "index_type", QZ_NS_INDEX_HNSW);
  s.max_vectors = manifest_unsigned(text, "max_vectors", 0);
  s.max_memory_bytes = manifest_unsigned(text, "max_memory_bytes", 0);
  return s;
}

// The dimension of a database file's header, when it is a plausible one; else 0.
size_t header_dimension(const std::string& db_path) {
  const size_t dim = qz::db::file_dimension(db_path);
  return dim <= kMaxHeaderDimension ? dim : 0;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Removes a deleted namespace's database file and log, then syncs the directories holding them:
// a removal not yet synced is undone by a power loss, and load_all would bring the namespace back
// with its rows (or a later namespace of the name would replay the old log). A file already
// missing is fine. False when a file could not be removed or a directory sync failed.
bool remove_namespace_files(const std::string& db_path, const std::string& wal_path) {
  qz::FileIo& io = qz::file_io();
  bool ok = true;
  for (const std::string* p : {&db_path, &wal_path})
    if (!p->empty() && io.unlink(p->c_str()) != 0 && errno != ENOENT) ok = false;
  if (!qz::fsync_parent_dir(db_path)) ok = false;
  // The log lies elsewhere under QZ_WAL_DIR: its directory is synced as well.
  if (!wal_path.empty() && directory_of(wal_path) != directory_of(db_path) &&
      !qz::fsync_parent_dir(wal_path))
    ok = false;
  return ok;
}

}  // namespace

struct QZ_Namespace {
  std::array<char, kNameField> name{};
  QZ_Database* db = nullptr;
  QZ_IndexType db_type = QZ_INDEX_TYPE_HNSW;
  size_t max_vectors = 0;
  size_t max_memory_bytes = 0;
  uint64_t created_at = 0;              // guarded by mutex
  uint64_t last_modified = 0;           // guarded by mutex
  std::optional<std::string> filepath;  // none in memory
  std::string wal_path;  // the log path the database was opened with (with a file path only)
  std::mutex mutex;

  QZ_Namespace() = default;
  QZ_Namespace(const QZ_Namespace&) = delete;
  QZ_Namespace& operator=(const QZ_Namespace&) = delete;
  ~QZ_Namespace() { db_close(db); }

  const char* c_name() const { return name.data(); }
};

struct QZ_NamespaceManager {
  std::vector<std::unique_ptr<QZ_Namespace>> namespaces;  // table order; guarded by rwlock
  std::optional<std::string> base_path;
  std::shared_mutex rwlock;

  // Caller holds rwlock (either mode).
  size_t find(const char* name) const {
    for (size_t i = 0; i < namespaces.size(); ++i)
      if (std::strcmp(namespaces[i]->c_name(), name) == 0) return i;
    return SIZE_MAX;
  }

  QZ_Namespace* create(const Settings& s);
};

QZ_Namespace* QZ_NamespaceManager::create(const Settings& s) {
  if (s.dimension == 0 || !valid_name(s.name.c_str(), s.name.size())) return nullptr;
  std::unique_lock lock(rwlock);
  if (find(s.name.c_str()) != SIZE_MAX || namespaces.size() >= kMaxNamespaces) return nullptr;
  auto ns = std::make_unique<QZ_Namespace>();
  std::memcpy(ns->name.data(), s.name.c_str(), s.name.size() + 1);
  ns->max_vectors = s.max_vectors;
  ns->max_memory_bytes = s.max_memory_bytes;
  ns->created_at = ns->last_modified = qz::wall_seconds_now();
  ns->db_type = database_type_of(s.index_type);

  std::string manifest;
  bool file_existed = false, log_existed = false;
  if (base_path) {
    std::string path = *base_path + "/" + s.name + kDbSuffix;
    manifest = manifest_path_of(path);
    std::unique_ptr<char, decltype(&std::free)> wal(db_build_wal_path(path.c_str()), &std::free);
    if (!wal || path.size() >= kPathBuffer || manifest.size() >= kPathBuffer ||
        std::strlen(wal.get()) >= kPathBuffer)
      return nullptr;
    ns->wal_path = wal.get();
    file_existed = path_exists(path);
    log_existed = path_exists(ns->wal_path);
    ns->filepath = std::move(path);
  }
  ns->db = db_open(ns->filepath ? ns->filepath->c_str() : nullptr, s.dimension, ns->db_type);
  if (!ns->db) return nullptr;
  if (ns->filepath) {
    // The manifest goes first: a crash before the database file exists leaves no entry for
    // load_all, and never a database file that would be reopened with header defaults.
    write_manifest(manifest, s);
    // A log is replayed only on top of a file the database can open, so a new namespace gets
    // its empty file now, not at its first save.
    if (!file_existed && db_save(ns->db, nullptr) != 0) {
      db_close(ns->db);
      ns->db = nullptr;
      if (!log_existed) ::unlink(ns->wal_path.c_str());
      return nullptr;
    }
  }
  namespaces.push_back(std::move(ns));
  return namespaces.back().get();
}

QZ_API void namespace_config_init(QZ_NamespaceConfig* config) {
  if (!config) return;
  std::memset(config, 0, sizeof *config);
  config->index_type = QZ_NS_INDEX_HNSW;
}

QZ_API QZ_NamespaceManager* namespace_manager_create(const char* base_path) {
  return qz::guarded<QZ_NamespaceManager*>(nullptr, [&] {
    auto m = std::make_unique<QZ_NamespaceManager>();
    m->namespaces.reserve(kMaxNamespaces);
    if (base_path) {
      m->base_path = base_path;
      ::mkdir(base_path, 0755);  // an existing directory is fine; a failure shows at creation
    }
    return m.release();
  });
}

QZ_API void namespace_manager_destroy(QZ_NamespaceManager* manager) { delete manager; }

QZ_API QZ_Namespace* namespace_create(QZ_NamespaceManager* manager,
                                      const QZ_NamespaceConfig* config) {
  if (!manager || !config || !config->name || config->dimension == 0) return nullptr;
  return qz::guarded<QZ_Namespace*>(nullptr, [&] {
    Settings s;
    s.name = config->name;
    s.dimension = config->dimension;
    s.index_type = raw_index_type(*config);
    s.max_vectors = config->max_vectors;
    s.max_memory_bytes = config->max_memory_bytes;
    return manager->create(s);
  });
}

QZ_API QZ_Namespace* namespace_get(QZ_NamespaceManager* manager, const char* name) {
  if (!manager || !name) return nullptr;
  std::shared_lock lock(manager->rwlock);
  size_t i = manager->find(name);
  return i == SIZE_MAX ? nullptr : manager->namespaces[i].get();
}

QZ_API int namespace_exists(QZ_NamespaceManager* manager, const char* name) {
  if (!manager || !name) return -1;
  std::shared_lock lock(manager->rwlock);
  return manager->find(name) != SIZE_MAX ? 1 : 0;
}

QZ_API int namespace_delete(QZ_NamespaceManager* manager, const char* name) {
  if (!manager || !name) return -1;
  std::unique_ptr<QZ_Namespace> ns;
  bool removed = true;
  {
    // The files go while the write lock is held: a creation of the same name waits, so it can
    // neither reopen the old files nor have its new ones removed.
    std::unique_lock lock(manager->rwlock);
    size_t i = manager->find(name);
    if (i == SIZE_MAX) return -1;
    ns = std::move(manager->namespaces[i]);
    manager->namespaces.erase(manager->namespaces.begin() + static_cast<std::ptrdiff_t>(i));
    db_close(ns->db);  // releases the log before it is removed
    ns->db = nullptr;
    if (ns->filepath)
      removed =
          qz::guarded(false, [&] { return remove_namespace_files(*ns->filepath, ns->wal_path); });
  }
  return removed ? 0 : -1;
}

QZ_API int namespace_list(QZ_NamespaceManager* manager, char*** names, size_t* count) {
  if (!manager || !names || !count) return -1;
  std::shared_lock lock(manager->rwlock);
  size_t n = manager->namespaces.size();
  if (n == 0) {
    *names = nullptr;
    *count = 0;
    return 0;
  }
  auto** out = static_cast<char**>(std::calloc(n, sizeof(char*)));
  if (!out) return -1;
  for (size_t i = 0; i < n; ++i) {
    out[i] = strdup(manager->namespaces[i]->c_name());
    if (!out[i]) {
      for (size_t j = 0; j < i; ++j) std::free(out[j]);
      std::free(out);
      return -1;
    }
  }
  *names = out;
  *count = n;
  return 0;
}

QZ_API int namespace_get_info(QZ_Namespace* ns, QZ_NamespaceInfo* info) {
  if (!ns || !info) return -1;
  std::lock_guard lock(ns->mutex);
  char* name = strdup(ns->c_name());
  if (!name) return -1;
  // db_type is always one of the four kinds, which share their numbers.
  const auto type = static_cast<QZ_NSIndexType>(ns->db_type);
  info->name = name;
  info->dimension = database_dimension(ns->db);
  info->index_type = type;
  info->vector_count = database_count(ns->db);
  info->memory_bytes = db_get_memory_usage(ns->db);
  info->created_at = ns->created_at;
  info->last_modified = ns->last_modified;
  return 0;
}

QZ_API void namespace_free_info(QZ_NamespaceInfo* info) {
  if (!info) return;
  std::free(info->name);
  std::memset(info, 0, sizeof *info);
}

QZ_API int namespace_add_vector(QZ_Namespace* ns, const float* data, size_t dimension) {
  if (!ns || !data) return -1;
  std::lock_guard lock(ns->mutex);
  if (!ns->db) return -1;
  if (ns->max_vectors && database_count(ns->db) >= ns->max_vectors) return -1;
  if (ns->max_memory_bytes && db_get_memory_usage(ns->db) >= ns->max_memory_bytes) return -1;
  int rc = db_add_vector(ns->db, data, dimension);
  if (rc == 0) ns->last_modified = qz::wall_seconds_now();
  return rc;
}

QZ_API int namespace_add_vector_with_metadata(QZ_Namespace* ns, const float* data, size_t dimension,
                                              const char** keys, const char** values,
                                              size_t count) {
  if (!ns || !data) return -1;
  std::lock_guard lock(ns->mutex);
  if (!ns->db) return -1;
  if (ns->max_vectors && database_count(ns->db) >= ns->max_vectors) return -1;
  int rc = db_add_vector_with_rich_metadata(ns->db, data, dimension, keys, values, count);
  if (rc == 0) ns->last_modified = qz::wall_seconds_now();
  return rc;
}

QZ_API int namespace_search(QZ_Namespace* ns, const float* query, size_t k,
                            QZ_SearchResult* results, QZ_DistanceType distance_type) {
  if (!ns || !query || !results) return -1;
  std::lock_guard lock(ns->mutex);
  if (!ns->db) return -1;
  return db_search(ns->db, query, k, results, distance_type);
}

QZ_API int namespace_search_filtered(QZ_Namespace* ns, const float* query, size_t k,
                                     QZ_SearchResult* results, QZ_DistanceType distance_type,
                                     const char* filter_key, const char* filter_value) {
  if (!ns || !query || !results) return -1;
  std::lock_guard lock(ns->mutex);
  if (!ns->db) return -1;
  return db_search_filtered(ns->db, query, k, results, distance_type, filter_key, filter_value);
}

QZ_API int namespace_delete_vector(QZ_Namespace* ns, size_t vector_index) {
  if (!ns) return -1;
  std::lock_guard lock(ns->mutex);
  int rc = db_delete_vector_by_index(ns->db, vector_index);
  if (rc == 0) ns->last_modified = qz::wall_seconds_now();
  return rc;
}

QZ_API size_t namespace_count(QZ_Namespace* ns) {
  if (!ns) return 0;
  std::lock_guard lock(ns->mutex);
  return database_count(ns->db);
}

QZ_API int namespace_save(QZ_Namespace* ns) {
  if (!ns) return -1;
  std::lock_guard lock(ns->mutex);
  return db_save(ns->db, ns->filepath ? ns->filepath->c_str() : nullptr);
}

QZ_API int namespace_manager_save_all(QZ_NamespaceManager* manager) {
  if (!manager) return -1;
  std::shared_lock lock(manager->rwlock);
  int rc = 0;
  for (const auto& ns : manager->namespaces)
    if (namespace_save(ns.get()) != 0) rc = -1;
  return rc;
}

QZ_API int namespace_manager_load_all(QZ_NamespaceManager* manager) {
  if (!manager || !manager->base_path) return -1;
  return qz::guarded(-1, [&] {
    const std::string& base = *manager->base_path;
    // The listing is taken whole first: creations write manifests into the same directory.
    std::vector<std::string> entries;
    {
      DIR* dir = ::opendir(base.c_str());
      if (!dir) return -1;
      struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
      } closer{dir};
      while (dirent* e = ::readdir(dir)) entries.emplace_back(e->d_name);
    }
    int loaded = 0;
    for (const std::string& entry : entries) {
      size_t dot = entry.rfind('.');
      if (dot == std::string::npos || entry.compare(dot, std::string::npos, kDbSuffix) != 0)
        continue;
      std::string stem = entry.substr(0, dot);
      if (!valid_name(stem.c_str(), stem.size())) continue;
      std::string path = base + "/" + entry;
      if (path.size() >= kPathBuffer) continue;
      Settings s;
      if (std::optional<std::string> text = qz::read_whole_file(manifest_path_of(path)))
        s = settings_from_manifest(*text);
      else
        s.dimension = header_dimension(path);
      s.name = std::move(stem);
      if (manager->create(s)) ++loaded;
    }
    return loaded;
  });
}

QZ_API QZ_Database* namespace_get_db(QZ_Namespace* ns) { return ns ? ns->db : nullptr; }
