// The magic-and-version header of every format that opens with one, against the loader that reads
// it: a saved file loads; each byte of the magic changed, each version outside what the loader
// reads and the file cut at every length through the version each give that loader's own
// answer (a refusal, a message, a status, or for the formats that read any version, a load).
// The formats read from a caller's stream answer alike from one that cannot seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/schema.h"
#include "core/crc32.hpp"
#include "core/temp_dir_util.hpp"
#include "features/json_index.h"
#include "features/knowledge_graph.h"
#include "features/property_graph.h"
#include "index/codebook.h"
#include "index/diskann.h"
#include "index/hnsw_inline.h"
#include "multimodal/bm25.h"
#include "multimodal/fulltext.h"
#include "multimodal/late_interaction.h"
#include "multimodal/learned_sparse.h"
#include "multimodal/media_store.h"
#include "multimodal/muvera.h"
#include "schema/tiered.h"
#include "specialized/embedded.h"
#include "specialized/named_vectors.h"
#include "specialized/quantizer.h"
#include "storage/backup.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "storage/time_travel.h"
#include "storage/wal.h"
#include "storage/wal.hpp"

namespace file_header_test {

namespace {

using qz_test::read_file;
using qz_test::TempDir;
using qz_test::write_file;
using namespace std::string_literals;

// Each loader's outcome becomes a string, so a handle, a status code or a message can be compared
// by one EXPECT_EQ. These two words are the defaults of on_good and on_magic in Format, and they
// recur inside longer answers such as "memory refused, path refused".
const char* const kLoaded = "loaded";
const char* const kRefused = "refused";
// Shared sample data, read at whatever shape a format needs: one token of dimension 4 for late
// interaction, two rows of two for quant_train, and the first two floats alone where the dimension
// is 2. A larger dimension or count at a call would read past the array.
const float kRow[4] = {0.5f, -1.0f, 2.0f, 0.25f};

// "loaded" and the handle released, or "refused" for null.
template <class T, class Free>
std::string loaded(T* handle, Free release) {
  // The null case returns before `release` is called, so a refusal frees nothing here and a load
  // is closed exactly once.
  if (!handle) return kRefused;
  release(handle);
  return kLoaded;
}

// Overwrites four bytes in place, least significant first: v = 8 at offset 4 leaves 08 00 00 00 in
// bytes 4 to 7. The string does not grow and operator[] checks no range, so callers must make sure
// at + 4 <= b.size().
void put_u32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A read stream over `bytes` whose size cannot be measured and which cannot seek, as a pipe.
FILE* unseekable(std::string bytes) {
  // Owns its own copy of the bytes and the read position. It lives on the heap because the stream
  // outlasts this function, and the close callback deletes it, so every stream made here has to
  // reach fclose.
  struct Cursor {
    std::string bytes;
    size_t at = 0;
  };
  // Zeroing the struct leaves the seek callback null, which is what makes fseek and ftell fail on
  // the stream. Setting one would turn this into an ordinary measurable file and empty the
  // comparison in from_streams.
  cookie_io_functions_t io{};
  io.read = [](void* c, char* out, size_t n) -> ssize_t {
    auto* cur = static_cast<Cursor*>(c);
    // Hands out what is left, up to n. For 8 bytes and a 4096-byte request the first call gives 8
    // and the next gives 0, which stdio takes as end of file. Since k stops at the remainder, `at`
    // cannot pass the size, where copy would throw.
    const size_t k = std::min(n, cur->bytes.size() - cur->at);
    cur->bytes.copy(out, k, cur->at);
    cur->at += k;
    return static_cast<ssize_t>(k);
  };
  io.close = [](void* c) {
    delete static_cast<Cursor*>(c);
    return 0;
  };
  return fopencookie(new Cursor{std::move(bytes)}, "rb", io);
}

// What `load` gives for the file at `path`, read from the file and from an unseekable stream:
// the two must agree.
template <class Load>
std::string from_streams(const std::string& path, Load load) {
  // `load` only borrows the stream: both streams are closed here, so a loader lambda that closed
  // its argument would close it twice.
  FILE* f = std::fopen(path.c_str(), "rb");
  const std::string file = load(f);
  std::fclose(f);
  FILE* pipe = unseekable(read_file(path));
  const std::string piped = load(pipe);
  std::fclose(pipe);
  // Agreement collapses to the single answer that the row expects. A difference yields a text
  // naming both answers, which matches no expectation and so shows in the failure which stream
  // went which way.
  return file == piped ? file : "file: " + file + ", unseekable: " + piped;
}

// Takes over the result and frees it. The message is copied into `out` first, because the result
// must not be read after the free. The four outcomes stay distinct: no result, success, a failure
// with its message, and "?" for a failure without one.
std::string backup_message(QZ_BackupResult* r) {
  std::string out = !r ? "<null>" : r->success ? "ok" : r->error_message ? r->error_message : "?";
  backup_result_free(r);
  return out;
}

// One row of the table: how to write a valid file, how to load it, and the answer expected for
// each kind of damage. Rows are filled by position, up to on_version in the schema row, and the
// rest is set through all.back(). A field inserted among the first eight would shift every row's
// initialisers.
struct Format {
  // Used both for the failure trace and as the name of the saved file in the temporary directory,
  // so it has to be usable as a file name.
  const char* name;
  // The saved file's bytes through the version. A u32 magic sits little-endian, so it reads
  // backwards: 0x515A4E56 is "VNZQ", 0x515A4442 "BDZQ", 0x44414E4E "NNAD".
  std::string header;
  // Each byte below this count is changed in turn and must give on_magic. It equals version_at in
  // every row but tiered, where padding lies between the two.
  size_t magic_bytes;              // from offset 0
  // The header ends at version_at + 4, and `header` must have exactly that length, since the test
  // compares it with that many bytes of the saved file. The offset need not be aligned: 7 after a
  // seven-byte magic puts the version in bytes 7 to 10.
  size_t version_at;               // a u32, after the magic (and any padding)
  std::vector<uint32_t> versions;  // the versions to try in place of the one written
  // Writes a small valid file to `path` (other files may go beside it).
  std::function<void(const std::string& path)> save;
  // What loading `path` gives.
  std::function<std::string(const std::string& path)> load;
  // What a changed magic, another version and a cut at `n` bytes give; a refusal when unset.
  std::function<std::string(uint32_t)> on_version;
  // Called with n from 0 to version_at + 4 inclusive. At the largest n the magic and version are
  // whole and everything after them is gone, so the answer there comes from the missing rest.
  std::function<std::string(size_t)> on_cut;
  std::string on_magic = kRefused;
  std::string on_good = kLoaded;
  // Bytes the loader passes over: changed, the file still loads.
  std::vector<size_t> ignored = {};
  // Re-establishes what covers the header (a trailing CRC) after a change.
  std::function<void(std::string&)> reseal;
};

// The versions around a single one: none of them reads.
std::vector<uint32_t> others_than(uint32_t v) { return {0, v + 1, v + 7, UINT32_MAX}; }

// Builds the table only; nothing is saved or loaded until the test calls the lambdas. They
// therefore capture the paths by copy, as the locals here are gone by then. The save lambdas
// return void because ASSERT_* needs that, and a failed ASSERT_* leaves only the lambda, so the
// caller has to check for it.
std::vector<Format> formats(const TempDir& dir) {
  const std::string blobs = dir.file("blobs");
  const std::string data = dir.file("diskann.data");
  std::vector<Format> all;

  // The s suffix matters in every header: it builds the string with its full length, where a plain
  // literal converted to std::string would end at the first zero byte. Here that would leave
  // "QZTIER", 6 bytes instead of 12.
  all.push_back(
      {"tiered", "QZTIER\0\0\1\0\0\0"s, 6, 8, others_than(1),
       [](const std::string& p) {
         QZ_TieredManager* m = tiered_create(nullptr);
         ASSERT_EQ(tiered_add_tenant(m, "tenant", QZ_TIER_SHARED), 0);
         ASSERT_EQ(tiered_save(m, p.c_str()), 0);
         tiered_destroy(m);
       },
       [](const std::string& p) { return loaded(tiered_load(p.c_str()), tiered_destroy); }});
  all.back().ignored = {6, 7};  // two zero bytes of padding after the magic

  all.push_back({"late interaction", "QZ_LINT\1\0\0\0"s, 7, 7, others_than(1),
                 [](const std::string& p) {
                   QZ_LateInteractionConfig c;
                   late_interaction_config_init(&c);
                   // With dimension 4 the four floats of kRow make exactly the one token that the
                   // add below announces.
                   c.token_dimension = 4;
                   QZ_LateInteractionIndex* ix = late_interaction_create(&c);
                   ASSERT_EQ(late_interaction_add_doc(ix, kRow, 1), 0);
                   ASSERT_EQ(late_interaction_save(ix, p.c_str()), 0);
                   late_interaction_destroy(ix);
                 },
                 [](const std::string& p) {
                   return loaded(late_interaction_load(p.c_str()), late_interaction_destroy);
                 }});

  all.push_back(
      {"muvera", "QZ_MUVR\1\0\0\0"s, 7, 7, others_than(1),
       [](const std::string& p) {
         QZ_MuveraConfig c;
         muvera_config_init(&c);
         c.token_dimension = 4;
         c.num_projections = 2;
         QZ_MuveraEncoder* e = muvera_create(&c);
         ASSERT_EQ(muvera_save(e, p.c_str()), 0);
         muvera_destroy(e);
       },
       [](const std::string& p) { return loaded(muvera_load(p.c_str()), muvera_destroy); }});

  all.push_back({"learned sparse", "QZ_LSPA\1\0\0\0"s, 7, 7, others_than(1),
                 [](const std::string& p) {
                   QZ_LearnedSparseIndex* ix = ls_create(nullptr);
                   // The insert below counts as good for any result from 0 up, so the check is
                   // ASSERT_GE and not a comparison with 0.
                   const QZ_LSSparseEntry e[2] = {{3, 0.5f}, {9, 1.5f}};
                   ASSERT_GE(ls_insert(ix, e, 2), 0);
                   ASSERT_EQ(ls_save(ix, p.c_str()), 0);
                   ls_destroy(ix);
                 },
                 [](const std::string& p) { return loaded(ls_load(p.c_str()), ls_destroy); }});

  all.push_back({"media store", "QZMED\1\0\0\0"s, 5, 5, others_than(1),
                 [blobs](const std::string& p) {
                   QZ_MediaConfig c;
                   media_config_init(&c);
                   // The index goes to `p` while the store is given a separate directory. The load
                   // lambda has to name the same directory, which is why both capture `blobs`.
                   c.storage_dir = blobs.c_str();
                   QZ_MediaStore* s = media_create(&c);
                   ASSERT_EQ(media_store_blob(s, 4, QZ_MEDIA_IMAGE, "abc", 3, "a.png", "image/png"),
                             0);
                   ASSERT_EQ(media_save_index(s, p.c_str()), 0);
                   media_destroy(s);
                 },
                 [blobs](const std::string& p) {
                   return loaded(media_load_index(p.c_str(), blobs.c_str()), media_destroy);
                 }});

  all.push_back({"bm25", "QZ_BM25\1\0\0\0"s, 7, 7, others_than(1),
                 [](const std::string& p) {
                   QZ_BM25Index* ix = bm25_create(nullptr);
                   ASSERT_EQ(bm25_add_document(ix, 2, "header checks stay as they were"), 0);
                   ASSERT_EQ(bm25_save(ix, p.c_str()), 0);
                   bm25_destroy(ix);
                 },
                 [](const std::string& p) { return loaded(bm25_load(p.c_str()), bm25_destroy); }});

  // The version is the schema's own, whatever it is.
  all.push_back({"schema",
                 "QZSC\7\0\0\0"s,
                 4,
                 4,
                 {0, 1, 8, UINT32_MAX},
                 [](const std::string& p) {
                   // The number passed here is what the header holds, hence \7 in the expected
                   // bytes. Any other number in its place is loaded and reported back, so
                   // on_version echoes v, while a changed magic or a cut keeps the default
                   // refusal.
                   QZ_Schema* s = schema_create(7);
                   ASSERT_EQ(schema_add_field(s, "title", QZ_SCHEMA_STRING, 1, ""), 0);
                   FILE* f = std::fopen(p.c_str(), "wb");
                   ASSERT_EQ(schema_save(s, f), 0);
                   // schema_save writes to a stream that the caller owns. Closing it flushes the
                   // buffered bytes, and without that the test could read back a short file.
                   std::fclose(f);
                   schema_destroy(s);
                 },
                 [](const std::string& p) {
                   return from_streams(p, [](FILE* f) -> std::string {
                     QZ_Schema* s = schema_load(f);
                     if (!s) return kRefused;
                     // The version is copied into the answer before the schema is destroyed. It
                     // shows that the loader took the number from the file and did not merely
                     // accept it.
                     std::string out = "version " + std::to_string(s->version);
                     schema_destroy(s);
                     return out;
                   });
                 },
                 [](uint32_t v) { return "version " + std::to_string(v); }});
  all.back().on_good = "version 7";

  all.push_back({"knowledge graph", "QZKG\1\0\0\0"s, 4, 4, others_than(1),
                 [](const std::string& p) {
                   QZ_KnowledgeGraph* kg = kg_create(nullptr);
                   ASSERT_NE(kg_add_entity(kg, "a", "thing", nullptr, 0), 0u);
                   ASSERT_EQ(kg_save(kg, p.c_str()), 0);
                   kg_destroy(kg);
                 },
                 [](const std::string& p) { return loaded(kg_load(p.c_str()), kg_destroy); }});

  all.push_back({"json path index", "QZ_JPI\1\0\0\0"s, 6, 6, others_than(1),
                 [](const std::string& p) {
                   QZ_JSONPathIndex* ix = json_index_create();
                   const QZ_JSONPathConfig c{"a.b", QZ_JP_INT};
                   ASSERT_EQ(json_index_add_path(ix, &c), 0);
                   ASSERT_EQ(json_index_insert(ix, 3, "{\"a\":{\"b\":5}}"), 0);
                   ASSERT_EQ(json_index_save(ix, p.c_str()), 0);
                   json_index_destroy(ix);
                 },
                 [](const std::string& p) {
                   return loaded(json_index_load(p.c_str()), json_index_destroy);
                 }});

  all.push_back({"quantizer codebook", "QZQT\1\0\0\0"s, 4, 4, others_than(1),
                 [](const std::string& p) {
                   QZ_QuantConfig c;
                   quant_config_init(&c);
                   // Two rows of two values use up the four floats of kRow.
                   QZ_QuantCodebook* cb = quant_train(kRow, 2, 2, &c);
                   ASSERT_NE(cb, nullptr);
                   ASSERT_EQ(quant_codebook_save(cb, p.c_str()), 0);
                   quant_codebook_destroy(cb);
                 },
                 [](const std::string& p) {
                   return loaded(quant_codebook_load(p.c_str()), quant_codebook_destroy);
                 }});

  all.push_back(
      {"pq codebook", "QZCB\1\0\0\0"s, 4, 4, others_than(1),
       [](const std::string& p) {
         QZ_Codebook* cb = codebook_create(4, 2, 2);
         ASSERT_NE(cb, nullptr);
         ASSERT_EQ(codebook_save(cb, p.c_str()), 0);
         codebook_destroy(cb);
       },
       [](const std::string& p) { return loaded(codebook_load(p.c_str()), codebook_destroy); }});

  all.push_back({"named vectors", "VNZQ\1\0\0\0"s, 4, 4, others_than(1),
                 [](const std::string& p) {
                   QZ_NamedVectorStore* s = named_vectors_create();
                   const QZ_VectorFieldConfig c{"text", 2, 0};
                   ASSERT_EQ(named_vectors_add_field(s, &c), 0);
                   // The field name and the length 2 repeat those of the field configured above,
                   // so the insert matches a declared field.
                   const QZ_NamedVector v{"text", kRow, 2};
                   ASSERT_EQ(named_vectors_insert(s, 1, &v, 1), 0);
                   ASSERT_EQ(named_vectors_save(s, p.c_str()), 0);
                   named_vectors_destroy(s);
                 },
                 [](const std::string& p) {
                   return loaded(named_vectors_load(p.c_str()), named_vectors_destroy);
                 }});

  all.push_back(
      {"embedded", "QZEM\1\0\0\0"s, 4, 4, others_than(1),
       [](const std::string& p) {
         QZ_EmbeddedConfig c;
         embedded_config_init(&c);
         c.dimension = 2;
         QZ_EmbeddedDB* db = embedded_open(&c);
         ASSERT_GE(embedded_add(db, kRow), 0);
         ASSERT_EQ(embedded_save(db, p.c_str()), 0);
         embedded_close(db);
       },
       [](const std::string& p) { return loaded(embedded_load(p.c_str()), embedded_close); }});

  // Versions 1 to 4 read; the trailing CRC is made good again after each change, so only the
  // header's checks refuse. Opened from memory and from the path.
  all.push_back({"database file",
                 "BDZQ\4\0\0\0"s,
                 4,
                 4,
                 {0, 5, 6, UINT32_MAX},
                 [](const std::string& p) {
                   QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
                   ASSERT_EQ(db_add_vector(db, kRow, 2), 0);
                   ASSERT_EQ(db_save(db, p.c_str()), 0);
                   db_close(db);
                 },
                 [](const std::string& p) {
                   // `b` has to stay alive while the database opened from memory is in use.
                   // loaded() closes that handle before the path is tried, so the buffer outlives
                   // it.
                   const std::string b = read_file(p);
                   std::string out = "memory " + loaded(db_open_from_memory(b.data(), b.size(), 2,
                                                                            QZ_INDEX_TYPE_FLAT),
                                                        db_close);
                   out += ", path " + loaded(db_open(p.c_str(), 2, QZ_INDEX_TYPE_FLAT), db_close);
                   return out;
                 }});
  all.back().on_good = "memory loaded, path loaded";
  all.back().on_magic = "memory refused, path refused";
  all.back().on_version = [](uint32_t) { return "memory refused, path refused"; };
  all.back().on_cut = [](size_t) { return "memory refused, path refused"; };
  all.back().reseal = [](std::string& b) {
    // The last four bytes become the CRC of all bytes before them: in a 100-byte file, bytes 0 to
    // 95 are summed and the result goes to offset 96. The size check keeps size - 4 from wrapping
    // below zero and leaves anything shorter than a magic and version alone.
    if (b.size() >= 8) put_u32(b, b.size() - 4, qz::crc32(b.data(), b.size() - 4));
  };

  // The header is read whatever its version; verifying refuses another one, a restore without
  // verification reads it.
  all.push_back({"backup", "QZBAK\1\0\0\0"s, 5, 5, others_than(1),
                 [](const std::string& p) {
                   QZ_Database* db = db_open(nullptr, 2, QZ_INDEX_TYPE_FLAT);
                   ASSERT_EQ(db_add_vector(db, kRow, 2), 0);
                   QZ_BackupResult* r = backup_create(db, p.c_str(), nullptr, nullptr, nullptr);
                   ASSERT_TRUE(r && r->success);
                   backup_result_free(r);
                   db_close(db);
                 },
                 [](const std::string& p) {
                   QZ_BackupHeader h;
                   std::string out = "header ";
                   // `h` is uninitialised until the read succeeds, so its version is used only on
                   // a return of 0.
                   out += backup_read_header(p.c_str(), &h) == 0 ? "v" + std::to_string(h.version)
                                                                 : std::string(kRefused);
                   out += ", verify: " + backup_message(backup_verify(p.c_str(), nullptr));
                   QZ_RestoreOptions o;
                   restore_options_init(&o);
                   o.verify_checksum = 0;
                   // Starts null so that db_close below is not handed an uninitialised pointer
                   // when the restore stops before setting it.
                   QZ_Database* db = nullptr;
                   out += ", restore: " + backup_message(backup_restore_to_db(p.c_str(), &o, &db));
                   db_close(db);
                   return out;
                 }});
  all.back().on_good = "header v1, verify: ok, restore: ok";
  all.back().on_magic =
      "header refused, verify: Failed to read backup header, restore: Invalid backup file format";
  // Only verification objects to the number. For v = 8 the answer reads "header v8", then the
  // verify refusal, then a restore that succeeds.
  all.back().on_version = [](uint32_t v) {
    return "header v" + std::to_string(v) + ", verify: Unsupported backup version, restore: ok";
  };
  // The restore tells two cuts apart. Below 5 bytes the magic itself is incomplete and the file is
  // not taken for a backup; from 5 to 9 the magic matches but the header cannot be read in full.
  // The other two calls answer alike for both.
  all.back().on_cut = [](size_t n) -> std::string {
    return std::string("header refused, verify: Failed to read backup header, restore: ") +
           (n < 5 ? "Invalid backup file format"
                  : "Backup file truncated \u2014 failed to read header");
  };

  // Versions 1 to 3 read. An open takes a header cut short for what a power loss leaves of a
  // first write and starts the log afresh; a replay refuses it.
  all.push_back({"write-ahead log",
                 "QZW1\3\0\0\0"s,
                 4,
                 4,
                 {0, 4, 5, UINT32_MAX},
                 [](const std::string& p) {
                   QZ_WAL* w = wal_open(p.c_str(), 2, 1);
                   ASSERT_NE(w, nullptr);
                   ASSERT_EQ(wal_append_insert(w, kRow, 2, "k", "v"), 0);
                   wal_close(w);
                 },
                 [](const std::string& p) {
                   qz::wal::ReplayCallbacks cb;
                   // Accepts every replayed insert by returning 0, so the status reflects the file
                   // and not a callback that declined a record.
                   cb.insert = [](void*, const float*, size_t, const char**, const char**, size_t) {
                     return 0;
                   };
                   // The replay must come before the open: wal_open may start a cut log afresh,
                   // and a replay after it would see the new log, not the damaged one.
                   const qz::wal::ReplayResult r = qz::wal::replay(p.c_str(), 2, 1, cb);
                   std::string out = "replay " + std::to_string(static_cast<int>(r.status));
                   // Cleared so that an EINVAL seen afterwards was set during the open and is not
                   // left over from the replay.
                   errno = 0;
                   testing::internal::CaptureStderr();
                   QZ_WAL* w = wal_open(p.c_str(), 2, 1);
                   // Saved at once, since the string building and the end of the stderr capture
                   // may change errno.
                   const int err = errno;
                   out += ", open " + std::string(w ? kLoaded : kRefused);
                   if (!w && err == EINVAL) out += " EINVAL";
                   // The separating space is added even when nothing was printed, which is why the
                   // expected answers below end in a space after "loaded" or "refused". For a
                   // refused version the printed message follows "EINVAL".
                   out += " " + testing::internal::GetCapturedStderr();
                   wal_close(w);
                   return out;
                 }});
  {
    // The status numbers are taken from the enum, so renumbering it does not break the expected
    // strings.
    const std::string ok = std::to_string(static_cast<int>(qz::wal::ReplayStatus::ok));
    const std::string bad = std::to_string(static_cast<int>(qz::wal::ReplayStatus::bad_header));
    all.back().on_good = "replay " + ok + ", open loaded ";
    all.back().on_magic = "replay " + bad + ", open refused ";
    // `bad` is captured by copy because this block ends long before the test calls the lambda. The
    // expected message carries the version tried, such as "got v4", and keeps dim=2 since only the
    // version bytes were changed.
    all.back().on_version = [bad](uint32_t v) {
      return "replay " + bad +
             ", open refused EINVAL WAL open failed: version/dimension mismatch (got v" +
             std::to_string(v) + " dim=2 expected dim=2)\n";
    };
    // The two readers differ on purpose here: for a cut at any length the replay reports a bad
    // header while the open succeeds.
    all.back().on_cut = [bad](size_t) { return "replay " + bad + ", open loaded "; };
  }

  all.push_back({"time travel", "QZTT\1\0\0\0"s, 4, 4, others_than(1),
                 [](const std::string& p) {
                   QZ_TimeTravelManager* m = tt_create(nullptr);
                   ASSERT_NE(tt_record_insert(m, 0, kRow, 2), 0u);
                   ASSERT_EQ(tt_save(m, p.c_str()), 0);
                   tt_destroy(m);
                 },
                 [](const std::string& p) { return loaded(tt_load(p.c_str()), tt_destroy); }});

  all.push_back({"snapshots", "QZSNAP\1\0\0\0"s, 6, 6, others_than(1),
                 [](const std::string& p) {
                   QZ_SnapshotManager* m = snapshot_manager_create(4);
                   ASSERT_NE(snapshot_create(m, 2, kRow, 2, "first"), 0u);
                   FILE* f = std::fopen(p.c_str(), "wb");
                   ASSERT_EQ(snapshot_save(m, f), 0);
                   std::fclose(f);
                   snapshot_manager_destroy(m);
                 },
                 [](const std::string& p) {
                   return from_streams(p, [](FILE* f) -> std::string {
                     QZ_SnapshotManager* m = nullptr;
                     // The outcome comes from the return code, with the manager passed back
                     // through `m`. `m` starts null, so the destroy below has a defined value to
                     // work with even after a failed load.
                     const int rc = snapshot_load(&m, f);
                     snapshot_manager_destroy(m);
                     return rc == 0 ? kLoaded : kRefused;
                   });
                 }});

  all.push_back({"diskann graph", "NNAD\1\0\0\0"s, 4, 4, others_than(1),
                 [data](const std::string& p) {
                   QZ_DiskANNConfig c;
                   diskann_config_init(&c);
                   c.data_path = data.c_str();
                   c.sector_size = 512;
                   QZ_DiskANNIndex* ix = diskann_create(2, &c);
                   ASSERT_NE(ix, nullptr);
                   ASSERT_EQ(diskann_insert(ix, kRow, 2), 0);
                   ASSERT_EQ(diskann_save(ix, p.c_str()), 0);
                   diskann_destroy(ix);
                 },
                 [data](const std::string& p) {
                   QZ_DiskANNConfig c;
                   diskann_config_init(&c);
                   // Loading needs the same data path as saving, because the vectors' file is
                   // named by the configuration. The sector size is not repeated: the load runs
                   // with the value that diskann_config_init gives.
                   c.data_path = data.c_str();
                   return loaded(diskann_load(p.c_str(), &c), diskann_destroy);
                 }});

  // 0x484E5357 sits as "WSNH".
  all.push_back({"quantized hnsw", "WSNH\1\0\0\0"s, 4, 4, others_than(1),
                 [](const std::string& p) {
                   QZ_HNSWInlineIndex* ix = hnsw_inline_create(2, 4, 4, 0, nullptr);
                   ASSERT_NE(ix, nullptr);
                   ASSERT_EQ(hnsw_inline_insert(ix, kRow, 7), 0);
                   ASSERT_EQ(hnsw_inline_save(ix, p.c_str()), 0);
                   hnsw_inline_destroy(ix);
                 },
                 [](const std::string& p) {
                   return loaded(hnsw_inline_load(p.c_str()), hnsw_inline_destroy);
                 }});

  all.push_back(
      {"property graph", "QZGR\1\0\0\0"s, 4, 4, others_than(1),
       [](const std::string& p) {
         QZ_GraphDB* g = graph_create(nullptr);
         ASSERT_NE(graph_add_node(g, "person"), 0u);
         ASSERT_EQ(graph_save(g, p.c_str()), 0);
         graph_destroy(g);
       },
       [](const std::string& p) { return loaded(graph_load(p.c_str()), graph_destroy); }});

  // The magic alone, then the language (English, 0) where other formats hold a version: the
  // rows check the magic and every cut through the language; no version is tried.
  all.push_back({"full-text",
                 "QZ_FT01\0\0\0\0"s,
                 7,
                 7,
                 {},
                 [](const std::string& p) {
                   // The index is created without a configuration, and the four zero bytes after
                   // the magic in the expected header are the language that this default writes.
                   QZ_FTIndex* ix = ft_create(nullptr);
                   ASSERT_EQ(ft_add_document(ix, 3, "header checks stay as they were"), 0);
                   ASSERT_EQ(ft_save(ix, p.c_str()), 0);
                   ft_destroy(ix);
                 },
                 [](const std::string& p) { return loaded(ft_load(p.c_str()), ft_destroy); }});
  return all;
}

TEST(FileHeaders, EveryFormatAnswersADamagedHeaderAsItsLoaderDoes) {
  // Declared before the table so that the directory outlasts every save and load in the loop.
  TempDir dir("file_header");
  for (const Format& f : formats(dir)) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name);
    f.save(path);
    // An ASSERT_* inside `save` returns from that lambda alone. Without this check the loop would
    // go on to damage a file that was not written properly.
    if (testing::Test::HasFatalFailure()) return;
    // The untouched original. Every case starts from a fresh copy of it, so damage does not add up
    // and a loader that rewrites the file, as the log's open may, does not affect the next case.
    const std::string good = read_file(path);
    // Guarantees that the substr below, put_u32 at version_at and every cut length stay within the
    // file.
    ASSERT_GE(good.size(), f.version_at + 4);
    EXPECT_EQ(good.substr(0, f.version_at + 4), f.header);
    // Takes the bytes by value, so resealing alters only this case's copy. Cuts pass whole = false
    // to remain pure prefixes: resealing a database file cut to 8 bytes would write a CRC over
    // bytes 4 to 7, the version itself.
    const auto load = [&](std::string bytes, bool whole = true) {
      if (whole && f.reseal) f.reseal(bytes);
      write_file(path, bytes);
      return f.load(path);
    };

    EXPECT_EQ(load(good), f.on_good);
    for (size_t i = 0; i < f.magic_bytes; ++i) {
      std::string b = good;
      // Flipping one bit is sure to give a different byte, whatever the magic holds: 'Q' (0x51)
      // becomes 'P' (0x50). So each byte is shown to be compared on its own.
      b[i] = static_cast<char>(b[i] ^ 0x01);
      EXPECT_EQ(load(b), f.on_magic) << "magic byte " << i;
    }
    for (size_t i : f.ignored) {
      std::string b = good;
      b[i] = static_cast<char>(b[i] ^ 0x5A);
      EXPECT_EQ(load(b), f.on_good) << "passed-over byte " << i;
    }
    for (uint32_t v : f.versions) {
      std::string b = good;
      put_u32(b, f.version_at, v);
      // An unset on_version means a plain refusal. The test for it is needed because calling an
      // empty std::function throws.
      EXPECT_EQ(load(b), f.on_version ? f.on_version(v) : kRefused) << "version " << v;
    }
    // Starts at the empty file and includes the whole header: nine cuts for a four-byte magic, n =
    // 0 to 8, and thirteen for tiered.
    for (size_t n = 0; n <= f.version_at + 4; ++n)
      EXPECT_EQ(load(good.substr(0, n), false), f.on_cut ? f.on_cut(n) : kRefused)
          << "cut at " << n;
  }
}

}  // namespace

}  // namespace file_header_test
