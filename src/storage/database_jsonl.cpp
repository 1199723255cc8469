// JSON-lines export and import: one compact object {"index", "vector", "metadata"} per line.
// Floats are widened to doubles and written with the JSON writer's number rule, which gives back
// the same float when read, so a round trip keeps every vector bit for bit.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/file_io.hpp"
#include "core/io.hpp"
#include "core/json_internal.hpp"
#include "core/json_ptr.hpp"
#include "features/json.h"
#include "storage/database.hpp"

namespace {

using qz::JsonPtr;

// Sets member `key` to `value`, which the object then owns; false when either is missing.
bool set_member(QZ_JsonValue* object, const char* key, QZ_JsonValue* value) {
  if (!value) return false;
  if (json_object_set(object, key, value) != 0) {
    json_free(value);
    return false;
  }
  return true;
}

// The line's object for row `row`, or null when it cannot be built.
JsonPtr row_object(const QZ_SoAStorage* s, size_t row) {
  JsonPtr obj(json_object());
  if (!obj || !set_member(obj.get(), "index", json_number(static_cast<double>(row))))
    return nullptr;
  JsonPtr vec(json_array());
  if (!vec) return nullptr;
  const float* data = s->data + row * s->dimension;
  for (size_t j = 0; j < s->dimension; ++j) {
    QZ_JsonValue* n = json_number(static_cast<double>(data[j]));
    if (!n || json_array_push(vec.get(), n) != 0) {
      json_free(n);
      return nullptr;
    }
  }
  if (!set_member(obj.get(), "vector", vec.release())) return nullptr;
  if (const QZ_Metadata* list = s->metadata[row]) {
    JsonPtr meta(json_object());
    if (!meta) return nullptr;
    for (const QZ_Metadata* m = list; m; m = m->next)
      if (!set_member(meta.get(), m->key ? m->key : "", json_string(m->value ? m->value : "")))
        return nullptr;
    if (!set_member(obj.get(), "metadata", meta.release())) return nullptr;
  }
  return obj;
}

int export_lines(const QZ_Database* db, const char* path) {
  // Opened as fopen's "w" does, through the file seam (which retries an interrupted open); plain
  // stdio over the descriptor, so a pipe or a device still takes the lines.
  const int fd = qz::open_retry(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  qz::FilePtr out(::fdopen(fd, "w"));
  if (!out) {
    const int saved = errno;
    qz::file_io().close(fd);
    errno = saved;
    return -1;
  }
  int lines = 0;
  bool ok = true;
  {
    qz::db::LongReadGuard g(db->gate, db->rwlock);
    if (const QZ_SoAStorage* s = db->soa_storage) {
      for (size_t r = 0; r < s->count && ok; ++r) {
        if (s->deleted[r]) continue;
        // A row is left out only for lack of memory, which fails the export: no line count
        // short of the rows is an answer.
        JsonPtr obj = row_object(s, r);
        char* text = obj ? json_stringify(obj.get(), false) : nullptr;
        if (!text) {
          errno = ENOMEM;
          ok = false;
          break;
        }
        ok = std::fputs(text, out.get()) >= 0 && std::fputc('\n', out.get()) != EOF;
        std::free(text);
        if (ok) ++lines;
      }
    }
  }
  // Lines still in the stream's buffer count only once they reached the file.
  const int err = errno;
  if (std::fclose(out.release()) != 0) return -1;
  errno = err;
  return ok ? lines : -1;
}

// import_line's answer when memory ran out: the import stops and fails.
constexpr int kNoMemory = -2;

// Inserts the vector of the n bytes of one line (line[n] is a zero byte); 0 when inserted, -1
// when the line is skipped or refused, kNoMemory when memory ran out (a line is never skipped
// for that). A zero byte within the line, or a key or value holding U+0000 (which as a C string
// would be another text than the line's), makes the line unreadable. Throws std::bad_alloc.
int import_line(QZ_Database* db, const char* line, size_t n) {
  QZ_JsonError error = QZ_JSON_OK;
  JsonPtr root(qz::json::parse(line, n, qz::json::ParseRules{true, false}, &error));
  if (!root && error == QZ_JSON_ERROR_MEMORY) return kNoMemory;
  if (!root || !json_is_object(root.get())) return -1;
  const QZ_JsonValue* vec = json_object_get(root.get(), "vector");
  if (!json_is_array(vec) || json_array_length(vec) != db->dimension) return -1;
  std::vector<float> data(db->dimension);
  for (size_t j = 0; j < data.size(); ++j) {
    double d;
    if (json_get_number(json_array_get(vec, j), &d) != 0) return -1;
    data[j] = static_cast<float>(d);
  }
  const QZ_JsonValue* meta = json_object_get(root.get(), "metadata");
  if (json_is_object(meta) && meta->data.object.count > 0) {
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < meta->data.object.count; ++i) {
      const QZ_JsonEntry& e = meta->data.object.entries[i];
      const char* v = json_get_string(e.value);
      keys.push_back(e.key);
      values.push_back(v ? v : "");
    }
    errno = 0;
    if (db_add_vector_with_rich_metadata(db, data.data(), data.size(), keys.data(), values.data(),
                                         keys.size()) == 0)
      return 0;
    return errno == ENOMEM ? kNoMemory : -1;
  }
  errno = 0;
  if (db_add_vector(db, data.data(), data.size()) == 0) return 0;
  return errno == ENOMEM ? kNoMemory : -1;
}

int import_lines(QZ_Database* db, const char* path) {
  qz::FilePtr in(qz::open_stream(path, "rb"));
  if (!in) return -1;
  char* line = nullptr;
  size_t cap = 0;
  int inserted = 0;
  try {
    for (;;) {
      errno = 0;
      ssize_t n = getline(&line, &cap, in.get());
      if (n < 0) {
        if (errno == ENOMEM) inserted = -1;  // the line cannot be read whole
        break;
      }
      if (n <= 1) continue;
      const int rc = import_line(db, line, static_cast<size_t>(n));
      if (rc == kNoMemory) {
        errno = ENOMEM;
        inserted = -1;
        break;
      }
      if (rc == 0) ++inserted;
    }
  } catch (...) {
    std::free(line);
    throw;
  }
  std::free(line);
  return inserted;
}

}  // namespace

extern "C" {

QZ_API int db_export_json(const QZ_Database* db, const char* filepath) {
  return qz::guarded(-1, [&] {
    if (!db || !filepath) return -1;
    return export_lines(db, filepath);
  });
}

QZ_API int db_import_json(QZ_Database* db, const char* filepath) {
  return qz::guarded(-1, [&] {
    if (!db || !filepath) return -1;
    return import_lines(db, filepath);
  });
}

}  // extern "C"
