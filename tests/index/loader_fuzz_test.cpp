// Every loader against damaged input: a small valid instance is saved, then loaded again cut
// short at every byte, with every byte in turn set to 0xFF, and with random bytes changed
// (fixed seeds). Each load must fail or give an object that answers a search; never crash, leak
// (the address sanitizer's leak check) or ask for a huge allocation (operator new is replaced
// below and records the largest request; requests past the ceiling are refused).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.hpp"
#include "core/random_rows.hpp"
#include "core/replaced_new.hpp"
#include "core/temp_dir_util.hpp"
#include "quazimbrel.h"

namespace loader_fuzz_test {
namespace {

// Far above what any instance here needs, far below what a size read from damage asks for.
constexpr size_t kCeiling = size_t{64} << 20;
// Holds the largest single request, not a sum. It is atomic because a loader may allocate from
// several threads, and it is set back to 0 before a load whose allocations are to be measured.
std::atomic<size_t> g_largest{0};

}  // namespace
}  // namespace loader_fuzz_test

// The size is recorded before it is compared with the ceiling, so a refused request still shows in
// g_largest and fails the check in fuzz, even when the loader copes with the refusal.
void* qz_replaced_new::allocate(size_t n, size_t align) noexcept {
  using loader_fuzz_test::g_largest;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange puts the current value into seen. The loop therefore ends either when n is
  // stored or when another thread has stored something at least as large. Relaxed order is enough,
  // as no other data hangs on this value.
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // A request of exactly 64 MiB (67108864 bytes) still goes through; one byte more is refused.
  if (n > loader_fuzz_test::kCeiling) return nullptr;
  return system_allocate(n, align);
}

// Allocations through malloc are not seen above; under the address sanitizer one past this
// size ends the run with a report instead of being attempted.
extern "C" const char* __asan_default_options() { return "max_allocation_size=268435456"; }

namespace loader_fuzz_test {

namespace {

constexpr size_t kDim = 4;
// Rows generated for training. The database tests insert just the first eight of them.
constexpr size_t kRows = 40;

using qz_test::random_rows;
using qz_test::read_file;
using qz_test::write_file;

// Loads `bytes` and, when that succeeds, uses the object; true when it loaded.
using Load = std::function<bool(const std::string& bytes)>;

// Damage within [from, to) of `valid` (to 0: the end); `fix` may repair a checksum afterwards.
struct Fuzz {
  size_t from = 0;
  size_t to = 0;
  // The default does nothing, so run can call fix without asking whether one was set.
  std::function<void(std::string&)> fix = [](std::string&) {};
  unsigned seed = 1;
  size_t random_rounds = 300;
};

// Runs every damaged variant; returns how many loaded, for the curious.
size_t fuzz(const std::string& valid, const Load& load, const Fuzz& z) {
  // The end is exclusive. The range must not be empty, because the random rounds take a remainder
  // by to - from.
  const size_t to = z.to ? z.to : valid.size();
  EXPECT_LT(z.from, to);
  size_t loaded = 0;
  // The bytes come in by value because fix may append to them. The record is cleared after fix, so
  // it covers what load does, searches included, and not the preparation of the damaged copy.
  auto run = [&](std::string bytes, const char* what, size_t at) {
    z.fix(bytes);
    g_largest.store(0);
    if (load(bytes)) ++loaded;
    EXPECT_LE(g_largest.load(), kCeiling) << what << " at " << at;
  };
  {
    // Checks the starting point first. If the valid bytes did not load, every damaged variant
    // could fail for the same reason and the test would pass without having tried anything.
    std::string ok = valid;
    z.fix(ok);
    g_largest.store(0);
    EXPECT_TRUE(load(ok)) << "the undamaged instance loads";
  }
  // cut is the number of bytes kept. With from at 24 the first variant is the bare 24 bytes and
  // the last one lacks just the final byte before to.
  for (size_t cut = z.from; cut < to; ++cut) run(valid.substr(0, cut), "cut", cut);
  for (size_t i = z.from; i < to; ++i) {
    std::string b = valid;
    // A byte that already is 0xFF leaves the variant equal to the valid bytes. That does no harm,
    // since no variant is required to fail.
    b[i] = static_cast<char>(0xFF);
    run(b, "byte 0xFF", i);
  }
  // The standard fixes the sequence mt19937 gives for a seed, and plain remainders are used
  // instead of a library distribution, whose results may differ between implementations. A failing
  // round can thus be repeated from its seed and number.
  std::mt19937 gen(z.seed);
  for (size_t round = 0; round < z.random_rounds; ++round) {
    std::string b = valid;
    // One to six writes. Two may hit the same position, and a new value may equal the old one, so
    // a round can change fewer bytes than flips says.
    const size_t flips = 1 + gen() % 6;
    for (size_t f = 0; f < flips; ++f) {
      size_t at = z.from + gen() % (to - z.from);
      b[at] = static_cast<char>(gen());
    }
    run(b, "random round", round);
  }
  return loaded;
}

// Gives each test its own directory for the valid file and, on demand, a second one for the
// damaged copies. Both go away in TearDown.
class LoaderFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qz_loader_fuzz_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left. For a parameterised test the
    // name contains a slash, as in DatabaseSection/flat, so create_directories has two levels to
    // make.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Loaders that take a path read thousands of damaged files: keep them off the disk.
  std::string scratch(const std::string& name) {
    // The choice is made on the first call and then kept, so tests that load from memory create no
    // second directory.
    if (scratch_dir_.empty()) {
      std::error_code ec;
      scratch_dir_ = dir_;
      if (std::filesystem::is_directory("/dev/shm", ec)) {
        std::filesystem::path shm = std::filesystem::path("/dev/shm") / dir_.filename();
        // create_directories returns false when the directory is already there, hence the second
        // question. If neither holds, scratch_dir_ stays at dir_ and the files go to the ordinary
        // temporary directory.
        if (std::filesystem::create_directories(shm, ec) || std::filesystem::is_directory(shm, ec))
          scratch_dir_ = shm;
      }
    }
    return (scratch_dir_ / name).string();
  }
  // A Load for loaders that take a path: the damaged bytes go to a scratch file first.
  Load through_file(std::function<bool(const char* path)> open_and_use) {
    // One file name serves all variants, each overwriting the one before. The returned Load
    // outlives this call, so it holds the path and the function by value.
    const std::string damaged = scratch("damaged.bin");
    return [damaged, open_and_use](const std::string& b) {
      write_file(damaged, b);
      return open_and_use(damaged.c_str());
    };
  }
  void TearDown() override {
    std::error_code ec;
    // When the fallback was taken both paths are the same, and the removal below deals with it.
    if (!scratch_dir_.empty() && scratch_dir_ != dir_)
      std::filesystem::remove_all(scratch_dir_, ec);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  // Empty until scratch is first called; equal to dir_ when shared memory could not be used.
  std::filesystem::path scratch_dir_;
};

// ---- Index sections inside the database file ----------------------------------------------

// The file header: magic, version, dimension, count (u64), index type.
constexpr size_t kHeaderBytes = 24;

// One index type and the way to build it. make opens a new database on each call, and the caller
// has to close it.
struct DbKind {
  const char* name;
  QZ_IndexType type;
  std::function<QZ_Database*()> make;  // an empty database of the kind, trained when it must be
};

// Takes over db: it comes back trained, or it is closed and null is returned. A failed open passes
// through as null, so callers have a single null to check for both failures.
QZ_Database* trained(QZ_Database* db, int (*train)(QZ_Database*, const float*, size_t, size_t)) {
  if (!db) return nullptr;
  const std::vector<float> data = random_rows(kRows, kDim, 7);
  if (train(db, data.data(), kRows, kDim) != 0) {
    db_close(db);
    return nullptr;
  }
  return db;
}

// Braces zero the fields not set here. nprobe equals nlist, so a search looks into both lists. The
// projection count test below uses the same settings with dimension 8.
QZ_IVFTurboQuantConfig small_turboquant() {
  QZ_IVFTurboQuantConfig c{};
  c.nlist = 2;
  c.nprobe = 2;
  c.train_iters = 3;
  c.default_rerank = 8;
  c.turbo = QZ_TurboQuantConfig{4, 2, 42, 1, QZ_TURBOQUANT_ROTATION_AUTO};
  return c;
}

// The position in this list is the test parameter and also goes into the random seed, so moving an
// entry changes its damage. A new entry needs the end of the range in INSTANTIATE_TEST_SUITE_P
// raised; SectionLoader entries refer to the names.
std::vector<DbKind> db_kinds() {
  return {
      {"kdtree", QZ_INDEX_TYPE_KDTREE, [] { return db_open(nullptr, kDim, QZ_INDEX_TYPE_KDTREE); }},
      {"flat", QZ_INDEX_TYPE_FLAT, [] { return db_open(nullptr, kDim, QZ_INDEX_TYPE_FLAT); }},
      {"hnsw", QZ_INDEX_TYPE_HNSW, [] { return db_open(nullptr, kDim, QZ_INDEX_TYPE_HNSW); }},
      {"lsh", QZ_INDEX_TYPE_LSH, [] { return db_open(nullptr, kDim, QZ_INDEX_TYPE_LSH); }},
      {"sparse", QZ_INDEX_TYPE_SPARSE, [] { return db_open(nullptr, kDim, QZ_INDEX_TYPE_SPARSE); }},
      {"ivfflat", QZ_INDEX_TYPE_IVFFLAT,
       [] {
         QZ_IVFFlatConfig c{2, 2, 3, 0};
         return trained(db_open_with_ivfflat_config(nullptr, kDim, QZ_INDEX_TYPE_IVFFLAT, &c),
                        db_ivfflat_train);
       }},
      {"ivfsq8", QZ_INDEX_TYPE_IVFSQ8,
       [] {
         QZ_IVFSQ8Config c{2, 2, 3, 0, 1, 8};
         return trained(db_open_with_ivfsq8_config(nullptr, kDim, QZ_INDEX_TYPE_IVFSQ8, &c),
                        db_ivfsq8_train);
       }},
      {"ivfturboquant", QZ_INDEX_TYPE_IVFTURBOQUANT,
       [] {
         const QZ_IVFTurboQuantConfig c = small_turboquant();
         return trained(
             db_open_with_ivfturboquant_config(nullptr, kDim, QZ_INDEX_TYPE_IVFTURBOQUANT, &c),
             db_ivfturboquant_train);
       }},
      {"pq", QZ_INDEX_TYPE_PQ,
       [] {
         QZ_PQConfig c{2, 3, 3};
         return trained(db_open_with_pq_config(nullptr, kDim, QZ_INDEX_TYPE_PQ, &c), db_pq_train);
       }},
      {"ivfpq", QZ_INDEX_TYPE_IVFPQ,
       [] {
         QZ_IVFPQConfig c{};
         c.nlist = 2;
         // Four dimensions split into two parts of two. Three bits give 8 centroids per part, well
         // below the 40 training rows.
         c.m = 2;
         c.nbits = 3;
         c.nprobe = 2;
         c.train_iters = 3;
         c.default_rerank = 8;
         c.use_scalar_quant = 1;
         c.scalar_quant_config = QZ_ScalarQuantConfig{8, 1};
         return trained(db_open_with_ivfpq_config(nullptr, kDim, QZ_INDEX_TYPE_IVFPQ, &c),
                        db_ivfpq_train);
       }},
  };
}

// The trailer is the CRC-32 of every byte before it. Damage is made to the section between the
// header and the trailer, and a new trailer appended, so the section's own checks are what
// stands between the damage and the loader.
void append_trailer(std::string& b) {
  // The checksum is taken before the first byte is appended, so it does not cover itself. The low
  // byte goes first: 0x12345678 is stored as 78 56 34 12.
  const uint32_t crc = qz::crc32(b.data(), b.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
}

// The parameter is an index into db_kinds().
class SectionFuzz : public LoaderFuzz, public ::testing::WithParamInterface<size_t> {};

// Builds a small database of one kind, saves it, and damages the saved section in memory. Because
// the checksum is redone for each variant, a refusal has to come from parsing the section and not
// from the trailer.
TEST_P(SectionFuzz, DatabaseSection) {
  const std::vector<float> data = random_rows(kRows, kDim, 7);
  {
    // Copied, because the list is a temporary that is gone after this statement.
    const DbKind kind = db_kinds()[GetParam()];
    QZ_Database* db = kind.make();
    ASSERT_NE(db, nullptr);
    const char* keys[] = {"colour", "size"};
    const char* values[] = {"red", "large"};
    for (size_t i = 0; i < 8; ++i) {
      if (kind.type == QZ_INDEX_TYPE_SPARSE) {
        // Two different terms below the dimension; at i = 3 they are 3 and 0, so they do not come
        // in rising order.
        uint32_t terms[2] = {static_cast<uint32_t>(i % kDim),
                             static_cast<uint32_t>((i + 1) % kDim)};
        float weights[2] = {1.0f + static_cast<float>(i), 0.5f};
        ASSERT_EQ(db_add_sparse_vector(db, terms, weights, 2, kDim, "colour", "red"), 0);
      } else {
        // The last argument is the number of metadata pairs: 0, 1, 2, 0, 1, 2, 0, 1. Vectors 1, 2,
        // 4, 5 and 7 therefore carry colour = red, which the filtered search in load asks for.
        ASSERT_EQ(
            db_add_vector_with_rich_metadata(db, data.data() + i * kDim, kDim, keys, values, i % 3),
            0);
      }
    }
    // Makes the saved state one that has seen a deletion. The result is not checked, so a kind
    // that refuses the call still goes on to the save.
    db_delete_vector_by_index(db, 3);
    const std::string file = path(std::string(kind.name) + ".qzdb");
    ASSERT_EQ(db_save(db, file.c_str()), 0);
    db_close(db);
    std::string valid = read_file(file);
    // Must come before the resize: the sizes are unsigned, so a shorter file would make the
    // subtraction wrap, and fuzz needs at least one byte after the header.
    ASSERT_GT(valid.size(), kHeaderBytes + 4);
    valid.resize(valid.size() - 4);  // the section without its trailer
    // to stays 0, which now means the end of the section, as the old trailer is gone. The header
    // is left intact, so the damage does not end in a refusal over magic or version.
    Fuzz z;
    z.from = kHeaderBytes;
    z.fix = append_trailer;
    z.seed = 11 + static_cast<unsigned>(GetParam());
    const QZ_IndexType type = kind.type;
    const Load load = [&](const std::string& b) {
      QZ_Database* d = db_open_from_memory(b.data(), b.size(), kDim, type);
      if (!d) return false;
      // The entries start zeroed, so those that a search finding fewer than three hits leaves
      // alone are still zero when they are handed to the free call.
      std::vector<QZ_SearchResult> hits(3);
      if (type == QZ_INDEX_TYPE_SPARSE) {
        uint32_t terms[1] = {1};
        float weights[1] = {1.0f};
        db_search_sparse(d, terms, weights, 1, 3, hits.data(), QZ_DISTANCE_DOT_PRODUCT);
      } else {
        db_search(d, data.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN);
        // hits is filled again by the filtered search. Whatever the first results own must be
        // released before that, or the leak check would report it.
        qz_search_results_free(hits.data(), hits.size());
        db_search_filtered(d, data.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN, "colour", "red");
      }
      qz_search_results_free(hits.data(), hits.size());
      QZ_DBStats st{};
      db_get_stats(d, &st);
      db_close(d);
      return true;
    };
    fuzz(valid, load, z);
  }
}

// The end is exclusive: 0 to 9 for the ten kinds. The name function builds the list but calls no
// make, so no database is opened for it. Test names may hold just letters, digits and underscores,
// which binds the names in db_kinds too.
INSTANTIATE_TEST_SUITE_P(EveryIndexType, SectionFuzz, ::testing::Range<size_t>(0, 10),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           return std::string(db_kinds()[i.param].name);
                         });

// The exported section loaders on their own, also with dimension 0 (the section's own dimension
// is then vouched for by nothing but the bytes that follow it).
struct SectionLoader {
  const char* kind;  // as in db_kinds
  // Returns 0 on success and hands the object over through the first argument; the size_t is the
  // dimension.
  int (*load)(void**, FILE*, size_t, uint32_t);
  void (*destroy)(void*);
  bool takes_dimension_zero;  // else dimension 0 is refused outright
};

// The lambdas turn void* back into the type each destroy function takes; calling those through a
// pointer of another function type would be undefined. The position is the test parameter, so a
// new entry needs the range of the Exported suite raised.
const SectionLoader kSectionLoaders[] = {
    {"flat", flat_load, [](void* p) { flat_destroy(static_cast<QZ_FlatIndex*>(p)); }, true},
    {"hnsw", qz_hnsw_load, qz_hnsw_destroy, false},
    {"ivfflat", ivfflat_load, [](void* p) { ivfflat_destroy(static_cast<QZ_IVFFlatIndex*>(p)); },
     true},
    {"ivfsq8", ivfsq8_load, [](void* p) { ivfsq8_destroy(static_cast<QZ_IVFSQ8Index*>(p)); }, true},
    {"ivfturboquant", ivfturboquant_load,
     [](void* p) { ivfturboquant_destroy(static_cast<QZ_IVFTurboQuantIndex*>(p)); }, true},
    {"pq", pq_load, [](void* p) { pq_destroy(static_cast<QZ_PQIndex*>(p)); }, true},
    {"ivfpq", qz_ivfpq_load, qz_ivfpq_destroy, false},
};

class LoaderOnItsOwn : public LoaderFuzz, public ::testing::WithParamInterface<size_t> {};

// Gets a valid section by saving a whole database and cutting off header and trailer, then feeds
// it straight to the loader. No checksum is involved here, so fix keeps its default.
TEST_P(LoaderOnItsOwn, SectionWithAndWithoutDimension) {
  const SectionLoader& sl = kSectionLoaders[GetParam()];
  QZ_Database* db = nullptr;
  // Just the matching kind is built. A name missing from db_kinds leaves db null, and the
  // assertion below stops the test.
  for (const DbKind& k : db_kinds())
    if (std::string(k.name) == sl.kind) db = k.make();
  ASSERT_NE(db, nullptr);
  const std::vector<float> data = random_rows(kRows, kDim, 7);
  ASSERT_EQ(db_add_vectors(db, data.data(), 8, kDim), 0);
  const std::string file = path("db.qzdb");
  ASSERT_EQ(db_save(db, file.c_str()), 0);
  db_close(db);
  const std::string image = read_file(file);
  ASSERT_GT(image.size(), kHeaderBytes + 4);
  // An image of 500 bytes gives a section of 472: 24 go at the front and 4 at the end.
  const std::string section = image.substr(kHeaderBytes, image.size() - kHeaderBytes - 4);
  for (size_t dimension : {kDim, size_t{0}}) {
    if (dimension == 0 && !sl.takes_dimension_zero) continue;
    SCOPED_TRACE(dimension);
    const Load load = [&](const std::string& b) {
      FILE* f = fmemopen(const_cast<char*>(b.data()), b.size(), "rb");
      if (!f) return false;
      void* out = nullptr;
      const int rc = sl.load(&out, f, dimension, 4);
      std::fclose(f);
      // out is not destroyed after a failure, so the loader must itself have released whatever it
      // had built; the leak check shows it if not.
      if (rc != 0) return false;
      sl.destroy(out);
      return true;
    };
    Fuzz z;
    // z is made anew for each dimension, so both runs see the same damage and differ in the
    // dimension argument alone.
    z.seed = 61 + static_cast<unsigned>(GetParam());
    z.random_rounds = 200;
    fuzz(section, load, z);
  }
}

INSTANTIATE_TEST_SUITE_P(Exported, LoaderOnItsOwn, ::testing::Range<size_t>(0, 7),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           return std::string(kSectionLoaders[i.param].kind);
                         });

// A projection count from a damaged section once sized a projections x dimension matrix (the
// ASan run of a section fuzzer asked for 0xff0000010 bytes); it is bounded by the dimension.
TEST(LoaderFuzzCase, IvfTurboQuantProjectionCountIsBounded) {
  const std::vector<float> data = random_rows(kRows, 8, 7);
  const QZ_IVFTurboQuantConfig c = small_turboquant();
  QZ_IVFTurboQuantIndex* ix = ivfturboquant_create(8, &c);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(ivfturboquant_train(ix, data.data(), kRows), 0);
  std::string bytes;
  {
    FILE* f = std::tmpfile();
    ASSERT_EQ(ivfturboquant_save(ix, f, 4), 0);
    // A stream open for both ways needs a flush or a repositioning between writing and reading. It
    // began empty, so the position after the save is the section's length.
    std::fflush(f);
    bytes.resize(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  ivfturboquant_destroy(ix);
  // The eighth u32 of the section is the projection count.
  const struct {
    uint32_t projections;
    bool loads;
  } cases[] = {{2, true}, {64, true}, {65, false}, {0xFF000001u, false}};
  // With dimension 8, a count of 64 (eight times the dimension) must still load and 65 must not.
  // The last value stands for plain damage.
  for (const auto& k : cases) {
    std::string b = bytes;
    // Seven u32 values come first, so the count starts at byte 28, low byte first: 65 is written
    // as 41 00 00 00.
    for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<char>((k.projections >> (8 * i)) & 0xFF);
    FILE* f = fmemopen(b.data(), b.size(), "rb");
    ASSERT_NE(f, nullptr);
    void* out = nullptr;
    g_largest.store(0);
    const int rc = ivfturboquant_load(&out, f, 8, 4);
    std::fclose(f);
    EXPECT_EQ(rc == 0, k.loads) << k.projections;
    // A tighter limit than kCeiling. At four bytes an element, 0xFF000001 projections of dimension
    // 8 would ask for 136902082592 bytes. 65 would ask for just 2080, so for that case the return
    // code is what tells.
    EXPECT_LE(g_largest.load(), size_t{1} << 20) << k.projections;
    // Unlike in the Loads above, this also runs after a refused load, with whatever the loader
    // left in out.
    ivfturboquant_destroy(static_cast<QZ_IVFTurboQuantIndex*>(out));
  }
}

// ---- Files of their own -------------------------------------------------------------------

TEST_F(LoaderFuzz, CodebookStreamAndFile) {
  const std::vector<float> data = random_rows(kRows, kDim, 7);
  QZ_Codebook* cb = codebook_create(kDim, 2, 3);
  ASSERT_NE(cb, nullptr);
  ASSERT_EQ(codebook_train(cb, data.data(), kRows, 3), 0);
  const std::string file = path("cb.bin");
  ASSERT_EQ(codebook_save(cb, file.c_str()), 0);
  codebook_destroy(cb);
  const std::string valid = read_file(file);
  const Load stream = [](const std::string& b) {
    FILE* f = fmemopen(const_cast<char*>(b.data()), b.size(), "rb");
    if (!f) return false;  // fmemopen refuses a size of 0
    QZ_Codebook* c = codebook_load_fp(f);
    std::fclose(f);
    // Also reached when the load was refused and c is null, so this test needs codebook_destroy to
    // accept null.
    codebook_destroy(c);
    return c != nullptr;
  };
  Fuzz z;
  z.seed = 21;
  fuzz(valid, stream, z);
  const Load by_path = through_file([](const char* p) {
    QZ_Codebook* c = codebook_load(p);
    codebook_destroy(c);
    return c != nullptr;
  });
  // The cuts and the 0xFF bytes are the same as for the stream; the new seed gives the path loader
  // other random damage.
  z.seed = 22;
  z.random_rounds = 100;
  fuzz(valid, by_path, z);
}

TEST_F(LoaderFuzz, QuantizerFile) {
  const std::vector<float> data = random_rows(kRows, 8, 7);
  // Two ways of coding, each saved under the same file name. The first file is read into memory
  // and fuzzed before the second replaces it.
  const QZ_QuantConfig configs[] = {
      {QZ_QUANT_8BIT, QZ_QUANT_ASYMMETRIC, 0, 0},
      {QZ_QUANT_BINARY, QZ_QUANT_SYMMETRIC, 1, 5},
  };
  unsigned seed = 31;
  for (const QZ_QuantConfig& c : configs) {
    QZ_QuantCodebook* cb = quant_train(data.data(), kRows, 8, &c);
    ASSERT_NE(cb, nullptr);
    const std::string file = path("q.bin");
    ASSERT_EQ(quant_codebook_save(cb, file.c_str()), 0);
    quant_codebook_destroy(cb);
    const std::string valid = read_file(file);
    const Load load = through_file([&](const char* p) {
      QZ_QuantCodebook* q = quant_codebook_load(p);
      if (!q) return false;
      // Eight values at 8 bits take 8 bytes and in binary form one; 64 leaves ample room. The
      // result of the encoding is ignored, since a damaged codebook may rightly refuse the row.
      std::vector<uint8_t> code(64);
      quant_encode(q, data.data(), 8, code.data());
      quant_codebook_destroy(q);
      return true;
    });
    Fuzz z;
    z.seed = seed++;
    z.random_rounds = 200;
    fuzz(valid, load, z);
  }
}

TEST_F(LoaderFuzz, QuantizedHnswFile) {
  const std::vector<float> data = random_rows(kRows, kDim, 7);
  QZ_HNSWInlineIndex* ix = hnsw_inline_create(kDim, 64, 4, 20, nullptr);
  ASSERT_NE(ix, nullptr);
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(hnsw_inline_insert(ix, data.data() + i * kDim, i), 0);
  const std::string file = path("inline.bin");
  ASSERT_EQ(hnsw_inline_save(ix, file.c_str()), 0);
  hnsw_inline_destroy(ix);
  const std::string valid = read_file(file);
  const Load load = through_file([&](const char* p) {
    QZ_HNSWInlineIndex* l = hnsw_inline_load(p);
    if (!l) return false;
    size_t labels[3];
    float dists[3];
    hnsw_inline_search(l, data.data(), 3, 10, labels, dists);
    // Inserting makes the loaded graph take a change as well as a search. Label 99 is not among
    // the saved labels 0 to 9. Neither result is checked; what counts is that both calls return.
    hnsw_inline_insert(l, data.data(), 99);
    hnsw_inline_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 41;
  z.random_rounds = 200;
  fuzz(valid, load, z);
}

TEST_F(LoaderFuzz, TenantTierFile) {
  QZ_TieredManager* m = tiered_create(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(tiered_add_tenant(m, "alpha", QZ_TIER_SHARED), 0);
  ASSERT_EQ(tiered_add_tenant(m, "beta", QZ_TIER_PREMIUM), 0);
  const std::string file = path("tiers.bin");
  ASSERT_EQ(tiered_save(m, file.c_str()), 0);
  tiered_destroy(m);
  const Load load = through_file([](const char* p) {
    QZ_TieredManager* l = tiered_load(p);
    if (!l) return false;
    // Two tenants were saved, but a damaged file may claim more, so the array's length goes along
    // as the limit.
    QZ_TenantInfo info[4];
    tiered_list_tenants(l, QZ_TIER_SHARED, info, 4);
    tiered_check_promote(l);
    tiered_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 71;
  z.random_rounds = 200;
  fuzz(read_file(file), load, z);
}

TEST_F(LoaderFuzz, DiskAnnGraphFile) {
  const std::vector<float> data = random_rows(12, 8, 7);
  const std::string data_file = path("data.bin");
  QZ_DiskANNConfig c;
  diskann_config_init(&c);
  c.max_degree = 4;
  c.build_beam_width = 8;
  c.search_beam_width = 8;
  // The configuration holds a bare pointer, so data_file has to outlive its use; the Load below
  // needs the same string again.
  c.data_path = data_file.c_str();
  c.cache_size_mb = 1;
  c.sector_size = 64;
  QZ_DiskANNIndex* ix = diskann_create(8, &c);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(diskann_build(ix, data.data(), 12, 8), 0);
  const std::string file = path("graph.bin");
  ASSERT_EQ(diskann_save(ix, file.c_str()), 0);
  diskann_destroy(ix);
  const std::string valid = read_file(file);
  const Load load = through_file([&](const char* p) {
    QZ_DiskANNConfig lc;
    // Degree, beam widths and sector size stay at their defaults here, although the graph was
    // built with other values. The damaged graph is opened against the data path used for the
    // build, and fuzz does not write to that file.
    diskann_config_init(&lc);
    lc.data_path = data_file.c_str();
    lc.cache_size_mb = 1;
    QZ_DiskANNIndex* l = diskann_load(p, &lc);
    if (!l) return false;
    std::vector<QZ_DiskANNResult> hits(3);
    diskann_search(l, data.data(), 8, 3, hits.data());
    diskann_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 51;
  z.random_rounds = 200;
  fuzz(valid, load, z);
}

// ---- Multi-vector documents, late interaction, MUVERA ------------------------------------

TEST_F(LoaderFuzz, MultiVecStream) {
  QZ_MultiVecConfig cfg{3, QZ_DOC_AGG_AVG_SIM};
  void* ix = multivec_create(kDim, &cfg);
  ASSERT_NE(ix, nullptr);
  const std::vector<float> data = random_rows(12, kDim, 7);
  // Ids 0, 11, 22, 33, 44 and 55 get 1, 2, 3, 1, 2 and 3 vectors, so documents of different length
  // follow one another. The last one uses rows 5 to 7, well inside the 12. Deleting 22 takes out
  // one of three vectors.
  for (uint64_t id = 0; id < 6; ++id)
    ASSERT_EQ(multivec_add_document(ix, id * 11, data.data() + id * kDim, 1 + id % 3, kDim), 0);
  ASSERT_EQ(multivec_delete_document(ix, 22), 0);
  const std::string file = path("multivec.bin");
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(multivec_save(ix, f), 0);
  // Buffered bytes may reach the file as late as the close, so a failed write may not show before
  // this point.
  ASSERT_EQ(std::fclose(f), 0);
  multivec_destroy(ix);
  const Load load = through_file([&](const char* p) {
    FILE* in = std::fopen(p, "rb");
    if (!in) return false;
    void* l = nullptr;
    const int rc = multivec_load(&l, in, kDim);
    std::fclose(in);
    if (rc != 0) return false;
    std::vector<QZ_DocSearchResult> hits(3);
    multivec_search(l, data.data(), 3, hits.data(), QZ_DISTANCE_EUCLIDEAN);
    multivec_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 61;
  fuzz(read_file(file), load, z);
}

TEST_F(LoaderFuzz, LateInteractionFile) {
  QZ_LateInteractionConfig c{};
  c.token_dimension = kDim;
  c.max_doc_tokens = 4;
  c.candidate_pool = 2;
  QZ_LateInteractionIndex* ix = late_interaction_create(&c);
  ASSERT_NE(ix, nullptr);
  const std::vector<float> data = random_rows(12, kDim, 7);
  // Documents of 1, 2, 3, 1 and 2 tokens, all within max_doc_tokens. The one deleted below has
  // two.
  for (size_t d = 0; d < 5; ++d)
    ASSERT_EQ(late_interaction_add_doc(ix, data.data() + d * kDim, 1 + d % 3), 0);
  ASSERT_EQ(late_interaction_delete(ix, 1), 0);
  const std::string file = path("li.bin");
  ASSERT_EQ(late_interaction_save(ix, file.c_str()), 0);
  late_interaction_destroy(ix);
  const Load load = through_file([&](const char* p) {
    QZ_LateInteractionIndex* l = late_interaction_load(p);
    if (!l) return false;
    QZ_LateInteractionStats st;
    EXPECT_EQ(late_interaction_get_stats(l, &st), 0);
    // The token dimension may be damaged too: query with as many floats as the file says.
    const std::string bytes = read_file(p);
    uint64_t dim = 0;
    // Byte 11 is not aligned for a u64, hence memcpy. A file that loaded had its dimension read,
    // so these eight bytes are there.
    std::memcpy(&dim, bytes.data() + 11, sizeof dim);
    // Without this limit a damaged dimension would size the query itself. Larger ones skip the
    // search, but the index is still destroyed. A dimension of 0 gets 128 floats instead of an
    // empty query.
    if (dim <= 64) {
      std::vector<float> q(dim == 0 ? 128 : dim, 0.5f);
      std::vector<QZ_LateInteractionResult> hits(3);
      EXPECT_GE(late_interaction_search(l, q.data(), 1, 1, hits.data()), 0);
    }
    late_interaction_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 62;
  fuzz(read_file(file), load, z);
}

TEST_F(LoaderFuzz, MuveraFile) {
  QZ_MuveraConfig c{kDim, 3, 12, 5, 1};
  QZ_MuveraEncoder* e = muvera_create(&c);
  ASSERT_NE(e, nullptr);
  const std::string file = path("muvera.bin");
  ASSERT_EQ(muvera_save(e, file.c_str()), 0);
  muvera_destroy(e);
  const Load load = through_file([&](const char* p) {
    QZ_MuveraEncoder* l = muvera_load(p);
    if (!l) return false;
    // The token dimension may be damaged: encode with as many floats as the file says.
    const std::string bytes = read_file(p);
    uint64_t dim = 0;
    std::memcpy(&dim, bytes.data() + 11, sizeof dim);
    if (dim <= 64) {
      // The output is sized by asking the loaded encoder, not from the configuration above,
      // because the damage may have changed the numbers that determine it.
      std::vector<float> tok(dim, 0.5f), out(muvera_output_dimension(l));
      EXPECT_EQ(muvera_encode(l, tok.data(), 1, out.data()), 0);
    }
    muvera_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 63;
  fuzz(read_file(file), load, z);
}

TEST_F(LoaderFuzz, PropertyGraphFile) {
  QZ_GraphDBConfig c;
  graph_config_init(&c);
  // Switched off so that the edge from 4 to node 99, which does not exist, can be part of the
  // saved graph.
  c.enforce_referential_integrity = 0;
  QZ_GraphDB* g = graph_create(&c);
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < 5; ++i) graph_add_node(g, i % 2 ? "odd" : "even");
  graph_set_node_prop(g, 2, "k", "v");
  graph_set_node_prop(g, 2, "k2", "v2");
  // A ring: 1 to 2, 2 to 3, and so on, with 5 % 5 + 1 leading from 5 back to 1. Removing node 5
  // further down concerns two of these edges, 4 to 5 and 5 to 1.
  for (uint64_t i = 1; i <= 5; ++i) graph_add_edge(g, i, i % 5 + 1, "next", 0.5f * i);
  graph_add_edge(g, 3, 3, "self", -1.0f);
  graph_add_edge(g, 4, 99, "dangling", 1.0f);
  graph_set_edge_prop(g, 1, "since", "2020");
  ASSERT_EQ(graph_remove_node(g, 5), 0);
  const std::string file = path("graph.qzgr");
  ASSERT_EQ(graph_save(g, file.c_str()), 0);
  graph_destroy(g);
  const Load load = through_file([&](const char* p) {
    QZ_GraphDB* l = graph_load(p);
    if (!l) return false;
    // Shared by two calls: the label hits take the first n places and the breadth-first search
    // writes behind them. With 2 hits it has 62 places, and the hits stay intact for the loop and
    // for the removal at the end.
    uint64_t ids[64];
    const int n = graph_find_nodes_by_label(l, "odd", ids, 64);
    EXPECT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
      // At least 1, because the start node is itself reached; SIZE_MAX sets no limit on the depth.
      EXPECT_GE(graph_bfs(l, ids[i], SIZE_MAX, ids + n, 64 - static_cast<size_t>(n)), 1);
      QZ_GraphPath path;
      if (graph_shortest_path(l, ids[0], ids[i], &path) == 0) graph_free_path(&path);
      graph_pagerank(l, ids[i], 3, 0.85f);
    }
    // One more than the node count, so the array is not empty even for a graph without nodes.
    std::vector<uint64_t> comp(graph_node_count(l) + 1);
    EXPECT_GE(graph_connected_components(l, comp.data(), comp.size()), 0);
    // Comes last because it changes the graph the searches above run on.
    if (n > 0) {
      EXPECT_EQ(graph_remove_node(l, ids[0]), 0);
    }
    graph_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 64;
  fuzz(read_file(file), load, z);
}

// ---- Secondary indexes --------------------------------------------------------------------

TEST_F(LoaderFuzz, JsonPathIndexFile) {
  QZ_JSONPathIndex* ix = json_index_create();
  ASSERT_NE(ix, nullptr);
  const QZ_JSONPathConfig paths[] = {
      {"s", QZ_JP_STRING}, {"n", QZ_JP_INT}, {"f", QZ_JP_FLOAT}, {"b", QZ_JP_BOOL}};
  for (const QZ_JSONPathConfig& c : paths) ASSERT_EQ(json_index_add_path(ix, &c), 0);
  // The values give s = w0, w1, w2, w0, n = -2 to 1, f = 0 to 1.5 and b in turn false and true. A
  // repeated string and negative numbers are thus in the file.
  for (size_t v = 0; v < 4; ++v) {
    const std::string doc =
        "{\"s\": \"w" + std::to_string(v % 3) + "\", \"n\": " + std::to_string(int(v) - 2) +
        ", \"f\": " + std::to_string(v * 0.5) + ", \"b\": " + (v % 2 ? "true" : "false") + "}";
    ASSERT_EQ(json_index_insert(ix, v, doc.c_str()), 0);
  }
  const std::string file = path("paths.jpi");
  ASSERT_EQ(json_index_save(ix, file.c_str()), 0);
  json_index_destroy(ix);
  const Load load = through_file([](const char* p) {
    QZ_JSONPathIndex* l = json_index_load(p);
    if (!l) return false;
    // Whatever loaded must answer in order: the loader refuses unsorted entries.
    size_t out[16];
    // The widest possible range, so the lookup is not narrowed by its bounds. The checks below set
    // just an upper limit: an error result is allowed, since damage may have changed the path's
    // name or type.
    const int n = json_index_lookup_int_range(l, "n", INT64_MIN, INT64_MAX, out, 16);
    const int m = json_index_lookup_float_range(l, "f", -1e300, 1e300, out, 16);
    EXPECT_LE(n, 16);
    EXPECT_LE(m, 16);
    json_index_lookup_string(l, "s", "w1", out, 16);
    json_index_count(l, "b");
    // Adds to the loaded entries: vector 9 is new, while n = 1 and s = w1 already occur. The
    // document has no f and no b.
    json_index_insert(l, 9, "{\"n\": 1, \"s\": \"w1\"}");
    json_index_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 81;
  fuzz(read_file(file), load, z);
}

TEST_F(LoaderFuzz, GeographicIndexFile) {
  QZ_GeoIndex* g = geo_create();
  ASSERT_NE(g, nullptr);
  // Latitudes -20 to 20 and longitudes -60 to 60; point 2 lies at 0, 0, the centre of the radius
  // search below.
  for (size_t p = 0; p < 5; ++p)
    ASSERT_EQ(geo_insert(g, p, double(p) * 10 - 20, double(p) * 30 - 60), 0);
  const std::string file = path("geo.bin");
  ASSERT_EQ(geo_save(g, file.c_str()), 0);
  geo_destroy(g);
  const Load load = through_file([](const char* p) {
    QZ_GeoIndex* l = geo_load(p);
    if (!l) return false;
    QZ_GeoResult hits[8];
    EXPECT_GE(geo_radius_search(l, 0, 0, 1e4, hits, 8), 0);
    const QZ_GeoBBox world{{-90, -180}, {90, 180}};
    // The box covers every valid coordinate, so all points must come back, up to the 8 places: 5
    // for the undamaged file. A loaded point outside the valid range would be counted but not
    // found, so this also demands that the loader refuse such points.
    EXPECT_EQ(geo_bbox_search(l, &world, hits, 8), int(geo_count(l) < 8 ? geo_count(l) : 8));
    geo_destroy(l);
    return true;
  });
  Fuzz z;
  z.seed = 82;
  fuzz(read_file(file), load, z);
}

}  // namespace

}  // namespace loader_fuzz_test
