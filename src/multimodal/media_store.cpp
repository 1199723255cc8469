#include "multimodal/media_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/enum_arg.hpp"
#include "core/file_header.hpp"
#include "core/file_io.hpp"
#include "core/io.hpp"
#include "core/rw_lock.hpp"
#include "security/crypto_internal.hpp"

namespace {

constexpr qz::FileHeader kMediaHeader{qz::Magic("QZMED"), 1};
constexpr size_t kNumBuckets = 256;
constexpr size_t kHashChars = 64;
constexpr size_t kMaxPathChars = 1023;
// vector_index, type, hash, filename_len, file_size, mime_len, created_at: the least an entry
// takes in the index file, which bounds how many a file of a given size can hold.
constexpr size_t kMinEntryBytes = 8 + 4 + kHashChars + 4 + 8 + 4 + 8;

// One entry of the table. Chains keep the order the index file records: new entries go to the
// head of their bucket's chain.
struct MediaNode {
  uint64_t vector_index = 0;
  uint32_t type = 0;  // checked to be a QZ_MediaType
  std::optional<std::string> filename;
  uint64_t file_size = 0;
  char hash[kHashChars + 1] = {};
  uint64_t created_at = 0;
  std::optional<std::string> mime_type;
};

using Chain = std::list<MediaNode>;

uint32_t media_bucket_of(uint64_t v) noexcept {
  uint64_t x = v ^ (v >> 16);
  x *= 0x45d9f3bULL;
  x ^= x >> 16;
  return static_cast<uint32_t>(x % kNumBuckets);
}

bool valid_hash(const char* h) noexcept {
  for (size_t i = 0; i < kHashChars; ++i)
    if (!((h[i] >= '0' && h[i] <= '9') || (h[i] >= 'a' && h[i] <= 'f'))) return false;
  return true;
}

std::optional<std::string> optional_copy(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// A descriptor of the file interface, closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) noexcept : fd(f) {}
  ~Fd() {
    if (fd >= 0) qz::file_io().close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Writes the content under a temporary name in the same directory, syncs it and renames it over
// `path`, so a reader (or a later store trusting an existing blob) never sees a partial blob under
// the content's name. A failure removes the temporary file.
bool write_blob(const std::string& path, const void* data, size_t size) noexcept {
  qz::AtomicFile out(path);
  if (!out.file()) return false;
  if (std::fwrite(data, 1, size, out.file()) != size) return false;
  return out.commit();
}

// Blobs are opened without following a symbolic link planted under their name, and without
// blocking on a FIFO (the callers' type checks then refuse it).
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// True when `path` is a regular file holding exactly the content's bytes, and so its SHA-256:
// only then may a new entry share it. A file of the right size with other bytes (planted, or left
// by another writer) or a link under the content's name is replaced, not trusted.
bool holds_content(const std::string& path, const void* data, size_t size) {
  Fd f(qz::open_retry(path.c_str(), kReadFlags, 0));
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size)
    return false;
  std::vector<unsigned char> chunk(std::min<size_t>(size, size_t{1} << 16));
  const auto* want = static_cast<const unsigned char*>(data);
  for (size_t at = 0; at < size;) {
    const size_t n = std::min(chunk.size(), size - at);
    if (qz::pread_full(f.fd, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
        std::memcmp(chunk.data(), want + at, n) != 0)
      return false;
    at += n;
  }
  return true;
}

}  // namespace

struct QZ_MediaStore {
  QZ_MediaConfig config{};
  std::string storage_dir;
  std::array<Chain, kNumBuckets> buckets;
  // Lookup by vector index and the number of entries naming each blob: both derived from the
  // chains, so that neither a lookup nor a delete has to walk every entry.
  std::unordered_map<uint64_t, Chain::iterator> by_index;
  std::unordered_map<std::string, size_t> blob_refs;
  mutable qz::SharedMutex lock;

  // Blob files: "<storage_dir>/<hash>.blob", refused beyond 1023 characters. The hash is always
  // 64 hex digits (computed here or checked by the loader), so the path stays in the directory.
  std::optional<std::string> blob_path(const char* hash) const {
    std::string p;
    p.reserve(storage_dir.size() + 1 + kHashChars + 5);
    p.append(storage_dir).append("/").append(hash, kHashChars).append(".blob");
    if (p.size() > kMaxPathChars) return std::nullopt;
    return p;
  }

  uint64_t size_limit() const noexcept {
    return qz::saturating_mul<uint64_t>(config.max_blob_size_mb, uint64_t{1} << 20);
  }

  const MediaNode* find(uint64_t v) const QZ_REQUIRES_SHARED(lock) {
    auto it = by_index.find(v);
    return it == by_index.end() ? nullptr : &*it->second;
  }

  // Puts the node at the head of its chain; false when its index already has an entry. Caller
  // holds the write lock. On an exception nothing has changed.
  bool link(MediaNode&& node) {
    auto [slot, fresh] = by_index.try_emplace(node.vector_index);
    if (!fresh) return false;
    Chain& chain = buckets[media_bucket_of(node.vector_index)];
    try {
      std::string hash(node.hash, kHashChars);
      auto ref = blob_refs.try_emplace(std::move(hash), 0).first;
      try {
        chain.push_front(std::move(node));
      } catch (...) {
        if (ref->second == 0) blob_refs.erase(ref);
        throw;
      }
      ++ref->second;
    } catch (...) {
      by_index.erase(slot);
      throw;
    }
    slot->second = chain.begin();
    return true;
  }
};

namespace {

std::unique_ptr<QZ_MediaStore> make_store(const QZ_MediaConfig& config) {
  const char* dir = config.storage_dir;
  struct stat st;
  if (::stat(dir, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return nullptr;
  } else if (::mkdir(dir, 0755) != 0) {
    // Another process may have made it in between; anything else is a failure.
    if (errno != EEXIST || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  }
  auto store = std::make_unique<QZ_MediaStore>();
  store->storage_dir = dir;
  store->config = config;
  store->config.storage_dir = store->storage_dir.c_str();
  return store;
}

int store_content(QZ_MediaStore* store, size_t vector_index, const QZ_MediaType& type,
                  const void* data, size_t data_size, const char* filename, const char* mime_type) {
  if (!store || !data || data_size == 0 || !qz::enum_in_range(type, QZ_MEDIA_BLOB)) return -1;
  if (static_cast<uint64_t>(data_size) > store->size_limit()) return -1;
  // Everything that needs no lock (hashing above all) is done before taking it.
  MediaNode node;
  node.vector_index = vector_index;
  node.type = qz::raw_enum(type);
  node.filename = optional_copy(filename);
  node.mime_type = optional_copy(mime_type);
  node.file_size = data_size;
  uint8_t digest[32];
  qz::sha256(data, data_size, digest);
  qz::hex_encode(digest, sizeof digest, node.hash);

  qz::WriteLock w(store->lock);
  if (store->by_index.count(vector_index)) return -1;
  std::optional<std::string> path = store->blob_path(node.hash);
  if (!path) return -1;
  // Whatever else lies under the content's name (a cut copy, a same-size file of other bytes) is
  // rewritten rather than trusted; the check reads under the lock, as a store or delete of the
  // same blob would otherwise change it in between.
  const bool trusted = store->config.deduplicate && holds_content(*path, data, data_size);
  if (!trusted && !write_blob(*path, data, data_size)) return -1;
  node.created_at = qz::wall_seconds_now();
  return store->link(std::move(node)) ? 0 : -1;
}

// Reads the entry fields after vector_index; false on a short read or a malformed field.
bool read_entry(qz::Reader& r, MediaNode& node) {
  uint64_t v, size, created;
  std::string name, mime;
  if (!r.u64(v) || !r.u32(node.type) || node.type > QZ_MEDIA_BLOB ||
      !r.bytes(node.hash, kHashChars) || !valid_hash(node.hash) || !r.string(name) ||
      !r.u64(size) || !r.string(mime) || !r.u64(created))
    return false;
  if (v > SIZE_MAX || size > SIZE_MAX) return false;
  node.hash[kHashChars] = '\0';
  node.vector_index = v;
  node.file_size = size;
  node.created_at = created;
  // The strings become C strings for callers, which end at their first NUL.
  name.resize(std::strlen(name.c_str()));
  mime.resize(std::strlen(mime.c_str()));
  if (!name.empty()) node.filename = std::move(name);
  if (!mime.empty()) node.mime_type = std::move(mime);
  return true;
}

void write_optional(qz::Writer& w, const std::optional<std::string>& s) noexcept {
  if (s)
    w.string(s->data(), s->size());
  else
    w.u32(0);
}

}  // namespace

extern "C" {

QZ_API void media_config_init(QZ_MediaConfig* config) {
  if (!config) return;
  config->storage_dir = nullptr;
  config->max_blob_size_mb = 100;
  config->deduplicate = 1;
  config->compress_blobs = 0;
}

QZ_API QZ_MediaStore* media_create(const QZ_MediaConfig* config) {
  if (!config || !config->storage_dir) return nullptr;
  return qz::guarded<QZ_MediaStore*>(nullptr, [&] { return make_store(*config).release(); });
}

QZ_API void media_destroy(QZ_MediaStore* store) {
  if (!store) return;
  {
    // Waits for any call still inside the store.
    qz::WriteLock w(store->lock);
  }
  delete store;
}

QZ_API int media_store_blob(QZ_MediaStore* store, size_t vector_index, QZ_MediaType type,
                            const void* data, size_t data_size, const char* filename,
                            const char* mime_type) {
  return qz::guarded(-1, [&] {
    return store_content(store, vector_index, type, data, data_size, filename, mime_type);
  });
}

QZ_API int media_store_file(QZ_MediaStore* store, size_t vector_index, QZ_MediaType type,
                            const char* file_path) {
  if (!store || !file_path) return -1;
  return qz::guarded(-1, [&] {
    // Non-blocking, so that naming a FIFO cannot hang the open; the type check refuses it.
    Fd f(qz::open_retry(file_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > store->size_limit())
      return -1;
    std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
    if (qz::pread_full(f.fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
      return -1;
    const char* slash = std::strrchr(file_path, '/');
    const char* name = slash ? slash + 1 : file_path;
    return store_content(store, vector_index, type, data.data(), data.size(), name, nullptr);
  });
}

QZ_API int media_retrieve(QZ_MediaStore* store, size_t vector_index, void* buffer,
                          size_t buffer_size, size_t* actual_size) {
  if (!store || !actual_size) return -1;
  return qz::guarded(-1, [&] {
    std::optional<std::string> path;
    {
      qz::ReadLock r(store->lock);
      const MediaNode* node = store->find(vector_index);
      if (!node) return -1;
      path = store->blob_path(node->hash);
    }
    if (!path) return -1;
    // The size is the blob's as opened: a blob replaced meanwhile is read whole, never mixed.
    Fd f(qz::open_retry(path->c_str(), kReadFlags, 0));
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > SIZE_MAX)
      return -1;
    const size_t size = static_cast<size_t>(st.st_size);
    if (buffer && buffer_size >= size &&
        qz::pread_full(f.fd, buffer, size, 0) != static_cast<ssize_t>(size))
      return -1;
    *actual_size = size;
    return 0;
  });
}

QZ_API int media_get_path(QZ_MediaStore* store, size_t vector_index, char* path, size_t path_size) {
  if (!store || !path || path_size == 0) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock r(store->lock);
    const MediaNode* node = store->find(vector_index);
    if (!node) return -1;
    std::optional<std::string> p = store->blob_path(node->hash);
    if (!p || p->size() >= path_size) return -1;
    std::memcpy(path, p->c_str(), p->size() + 1);
    return 0;
  });
}

QZ_API int media_get_info(QZ_MediaStore* store, size_t vector_index, QZ_MediaEntry* entry) {
  if (!store || !entry) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock r(store->lock);
    const MediaNode* node = store->find(vector_index);
    if (!node) return -1;
    std::unique_ptr<char, void (*)(void*)> name(
        qz::dup_cstr(node->filename ? node->filename->c_str() : nullptr), &std::free);
    char* mime = qz::dup_cstr(node->mime_type ? node->mime_type->c_str() : nullptr);
    entry->vector_index = static_cast<size_t>(node->vector_index);
    entry->type = static_cast<QZ_MediaType>(node->type);
    entry->filename = name.release();
    entry->file_size = static_cast<size_t>(node->file_size);
    std::memcpy(entry->hash, node->hash, sizeof entry->hash);
    entry->created_at = node->created_at;
    entry->mime_type = mime;
    return 0;
  });
}

QZ_API int media_delete(QZ_MediaStore* store, size_t vector_index) {
  if (!store) return -1;
  return qz::guarded(-1, [&] {
    qz::WriteLock w(store->lock);
    auto it = store->by_index.find(vector_index);
    if (it == store->by_index.end()) return -1;
    Chain::iterator node = it->second;
    std::optional<std::string> path = store->blob_path(node->hash);
    auto ref = store->blob_refs.find(std::string(node->hash, kHashChars));
    store->buckets[media_bucket_of(vector_index)].erase(node);
    store->by_index.erase(it);
    if (ref != store->blob_refs.end() && --ref->second == 0) {
      store->blob_refs.erase(ref);
      if (path) qz::file_io().unlink(path->c_str());
    }
    return 0;
  });
}

QZ_API int media_exists(QZ_MediaStore* store, size_t vector_index) {
  if (!store) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock r(store->lock);
    return store->find(vector_index) ? 1 : 0;
  });
}

QZ_API size_t media_count(QZ_MediaStore* store) {
  if (!store) return 0;
  return qz::guarded<size_t>(0, [&] {
    qz::ReadLock r(store->lock);
    return store->by_index.size();
  });
}

QZ_API size_t media_total_size(QZ_MediaStore* store) {
  if (!store) return 0;
  return qz::guarded<size_t>(0, [&] {
    qz::ReadLock r(store->lock);
    size_t total = 0;
    for (const Chain& chain : store->buckets)
      for (const MediaNode& n : chain)
        total = qz::saturating_add(total, static_cast<size_t>(n.file_size));
    return total;
  });
}

QZ_API int media_save_index(QZ_MediaStore* store, const char* path) {
  if (!store || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::ReadLock r(store->lock);
    qz::AtomicFile out(path);
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    kMediaHeader.write(w);
    w.u64(store->by_index.size());
    for (const Chain& chain : store->buckets) {
      for (const MediaNode& n : chain) {
        w.u64(n.vector_index);
        w.u32(n.type);
        w.bytes(n.hash, kHashChars);
        write_optional(w, n.filename);
        w.u64(n.file_size);
        write_optional(w, n.mime_type);
        w.u64(n.created_at);
      }
    }
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_MediaStore* media_load_index(const char* index_path, const char* storage_dir) {
  if (!index_path || !storage_dir) return nullptr;
  return qz::guarded<QZ_MediaStore*>(nullptr, [&]() -> QZ_MediaStore* {
    // A link planted under the index's name is not followed, as for blobs.
    const int fd = qz::open_retry(index_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    qz::FilePtr f(qz::stream_over(fd, false));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    uint64_t count;
    if (!kMediaHeader.read(r) || !r.u64(count)) return nullptr;
    QZ_MediaConfig config;
    media_config_init(&config);
    config.storage_dir = storage_dir;
    std::unique_ptr<QZ_MediaStore> store = make_store(config);
    if (!store || !r.count(count, kMinEntryBytes)) return nullptr;
    store->by_index.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      MediaNode node;
      // One entry per vector index: a repeated one would leave an entry that no call can reach.
      if (!read_entry(r, node) || !store->link(std::move(node))) return nullptr;
    }
    return store.release();
  });
}

}  // extern "C"
