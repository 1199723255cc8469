// Memory layer: the stored text form read back field by field, ids, exact lookup on every dense
// index type (and across a reopen), the three searches, related memories, links both ways and
// access recording; the link-list reader fuzzed.
#include "agent/memory_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "agent/importance.h"
#include "agent/memory_layer.hpp"
#include "agent/memory_test_util.hpp"
#include "api/locale_test_util.hpp"
#include "storage/database_file_util.hpp"

namespace memory_layer_test {

using namespace qz_test;

namespace {

// Every database and vector in these tests uses this width, so a vec(kDim, x) always fits the
// database it is added to.
constexpr size_t kDim = 8;

// The stored value of `key` on the first live row holding memory_id == id (row-store types).
std::string stored(QZ_Database* db, const std::string& id, const char* key) {
  // One slot more than the row count keeps the buffer non-empty even when the database holds no
  // rows, so data() still points at a real element.
  std::vector<QZ_ScrollResult> rows(database_count(db) + 1);
  const int n = db_scroll(db, 0, rows.size(), rows.data());
  for (int i = 0; i < n; ++i) {
    // Rows without a memory_id can exist, since some tests write rows straight into the database;
    // the null check passes over them instead of comparing against a null string.
    const char* mid = qz::memory::find_value(rows[i].metadata, "memory_id");
    if (mid && id == mid) {
      const char* v = qz::memory::find_value(rows[i].metadata, key);
      return v ? v : "<none>";
    }
  }
  return "<no row>";
}

// Says which index types accept metadata changes in ExactLookup: for these, memory_update and
// memory_link_create are expected to succeed, for the others to return -1. A new index type in
// that suite needs a decision here.
bool has_row_store(QZ_IndexType t) {
  return t == QZ_INDEX_TYPE_KDTREE || t == QZ_INDEX_TYPE_HNSW || t == QZ_INDEX_TYPE_FLAT ||
         t == QZ_INDEX_TYPE_LSH;
}

}  // namespace

TEST(MemoryLayer, DefaultsCreateAndIds) {
  const QZ_MemoryLayerConfig c = memory_layer_config_default();
  EXPECT_EQ(c.extraction_threshold, 0.5);
  EXPECT_EQ(c.consolidation_threshold, 0.85);
  EXPECT_EQ(c.default_strategy, QZ_CONSOLIDATION_MERGE);
  EXPECT_EQ(c.enable_temporal_weighting, 1);
  EXPECT_EQ(c.enable_relationship_retrieval, 1);
  EXPECT_EQ(c.max_related_memories, 5u);
  EXPECT_EQ(c.llm_config, nullptr);
  EXPECT_EQ(c.use_llm_extraction, 1);
  EXPECT_EQ(c.use_llm_consolidation, 0);
  EXPECT_EQ(c.context_graph_config, nullptr);
  EXPECT_EQ(c.enable_context_graph, 0);
  // Creation needs a database; a null one gives no layer even with a valid configuration.
  EXPECT_EQ(memory_layer_create(nullptr, &c), nullptr);
  memory_layer_destroy(nullptr);

  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  // An LLM configuration asks for a client, which this library never makes: the layer has none.
  QZ_LLMConfig llm{QZ_LLM_PROVIDER_OPENAI, "sk-x", "m", nullptr, 0.2, 10, 5, nullptr};
  QZ_MemoryLayerConfig with_llm = c;
  with_llm.llm_config = &llm;
  Layer layer(memory_layer_create(db.get(), &with_llm));
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->llm, nullptr);

  // Ids count up from 1 in the order of adding. The stored and fetched values below rely on the
  // first memory being mem_1.
  EXPECT_EQ(add(layer.get(), "first", vec(kDim, 1)), "mem_1");
  EXPECT_EQ(add(layer.get(), "second", vec(kDim, 2)), "mem_2");
  // Missing content, a missing vector and a missing layer are each refused with a null id rather
  // than a partly filled memory.
  EXPECT_EQ(memory_add(layer.get(), nullptr, vec(kDim, 1).data(), nullptr), nullptr);
  EXPECT_EQ(memory_add(layer.get(), "x", nullptr, nullptr), nullptr);
  EXPECT_EQ(memory_add(nullptr, "x", vec(kDim, 1).data(), nullptr), nullptr);

  // An add without a record: a fact of importance 0.5, not consolidated, created now.
  const time_t before = std::time(nullptr);
  EXPECT_EQ(stored(db.get(), "mem_1", "memory_type"), "0");
  // Importance is stored as text with six decimals, so 0.5 must read exactly "0.500000".
  EXPECT_EQ(stored(db.get(), "mem_1", "importance_score"), "0.500000");
  EXPECT_EQ(stored(db.get(), "mem_1", "consolidated"), "0");
  // An absent source leaves the key out altogether; it is not stored as an empty string.
  EXPECT_EQ(stored(db.get(), "mem_1", "source"), "<none>");
  MemResults got(1);
  ASSERT_EQ(memory_get(layer.get(), "mem_1", got.data()), 0);
  EXPECT_STREQ(got[0].content, "first");
  EXPECT_STREQ(got[0].memory_id, "mem_1");
  // A lookup by id reports full relevance whatever the distance. A search would score the same
  // memory 0.5 at distance 1, because relevance there falls from 1 at distance 0 to 0 at distance
  // 2.
  EXPECT_EQ(got[0].relevance_score, 1.0f);
  EXPECT_EQ(got[0].distance, 1.0f);  // the norm of (1, 0, ...)
  ASSERT_NE(got[0].metadata, nullptr);
  EXPECT_EQ(got[0].metadata->memory_type, QZ_MEMORY_TYPE_FACT);
  EXPECT_EQ(got[0].metadata->importance_score, 0.5);
  // The clock was read after the add, so the stored time may lie slightly before it; the absolute
  // difference accepts either direction within five seconds.
  EXPECT_LE(std::labs(got[0].metadata->timestamp - before), 5);
  EXPECT_EQ(got[0].related, nullptr);
}

TEST(MemoryLayer, FullRecordStoredAndReadBackFieldByField) {
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  Layer layer(memory_layer_create(db.get(), nullptr));
  // 255 characters is the longest reason the link reader takes: LinkListReaderRules shows 256
  // being dropped. This length checks that writer and reader agree right up to the limit.
  std::string long_reason(255, 'r');
  char* related[] = {const_cast<char*>("mem_7"), const_cast<char*>("mem_9")};
  QZ_MemoryLink links[2] = {
      {const_cast<char*>("mem_7"), QZ_LINK_CAUSAL, 0.75f, 1700000001,
       const_cast<char*>(long_reason.c_str())},
      {const_cast<char*>("mem_9"), QZ_LINK_TEMPORAL, 0.5f, 1700000002, nullptr},
  };
  // Value-initialisation zeroes the record, so a field that a test does not set reaches the layer
  // as null or 0 and not as garbage. The other tests build their records the same way.
  QZ_MemoryMetadata md{};
  md.memory_type = QZ_MEMORY_TYPE_PREFERENCE;
  md.source = const_cast<char*>("chat");
  md.timestamp = 1700000000;
  // 0.25 is exact in binary and fits six decimals, so the value can be compared for equality after
  // its trip through text. The link strengths 0.75 and 0.5 are exact in four decimals for the same
  // reason.
  md.importance_score = 0.25;
  md.extraction_metadata = const_cast<char*>("by hand");
  md.related_memory_ids = related;
  md.related_count = 2;
  md.links = links;
  md.link_count = 2;
  md.consolidated = 1;
  // The layer hands out ids itself: the caller's value is not used, and the memory comes back as
  // mem_1.
  md.memory_id = const_cast<char*>("ignored");
  const std::string id = add(layer.get(), "likes tea", vec(kDim, 3, 0), &md);
  ASSERT_EQ(id, "mem_1");

  EXPECT_EQ(stored(db.get(), id, "content"), "likes tea");
  EXPECT_EQ(stored(db.get(), id, "memory_type"), "1");
  EXPECT_EQ(stored(db.get(), id, "source"), "chat");
  EXPECT_EQ(stored(db.get(), id, "timestamp"), "1700000000");
  EXPECT_EQ(stored(db.get(), id, "importance_score"), "0.250000");
  EXPECT_EQ(stored(db.get(), id, "extraction_metadata"), "by hand");
  EXPECT_EQ(stored(db.get(), id, "consolidated"), "1");
  // Related ids are kept as a single string joined by commas, which the read below splits back
  // into two entries.
  EXPECT_EQ(stored(db.get(), id, "related_memories"), "mem_7,mem_9");
  // Both links are written, whatever the reason's length.
  EXPECT_EQ(stored(db.get(), id, "memory_links"),
            "[{\"target\":\"mem_7\",\"type\":4,\"strength\":0.7500,\"created\":1700000001,"
            "\"reason\":\"" +
                long_reason +
                "\"},{\"target\":\"mem_9\",\"type\":7,"
                "\"strength\":0.5000,\"created\":1700000002}]");

  MemResults got(1);
  ASSERT_EQ(memory_get(layer.get(), id.c_str(), got.data()), 0);
  const QZ_MemoryMetadata* m = got[0].metadata;
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->memory_id, "mem_1");
  EXPECT_EQ(m->memory_type, QZ_MEMORY_TYPE_PREFERENCE);
  EXPECT_STREQ(m->source, "chat");
  EXPECT_EQ(m->timestamp, 1700000000);
  EXPECT_EQ(m->importance_score, 0.25);
  EXPECT_STREQ(m->extraction_metadata, "by hand");
  EXPECT_EQ(m->consolidated, 1);
  ASSERT_EQ(m->related_count, 2u);
  EXPECT_STREQ(m->related_memory_ids[0], "mem_7");
  EXPECT_STREQ(m->related_memory_ids[1], "mem_9");
  ASSERT_EQ(m->link_count, 2u);
  EXPECT_STREQ(m->links[0].target_memory_id, "mem_7");
  EXPECT_EQ(m->links[0].link_type, QZ_LINK_CAUSAL);
  EXPECT_EQ(m->links[0].strength, 0.75f);
  EXPECT_EQ(m->links[0].created_at, 1700000001);
  EXPECT_EQ(m->links[0].reason, long_reason);
  // The writer leaves a null reason out of the text, and the reader must turn that absence back
  // into null, not into an empty string.
  EXPECT_EQ(m->links[1].reason, nullptr);
  EXPECT_EQ(m->links[1].link_type, QZ_LINK_TEMPORAL);
  EXPECT_EQ(got[0].distance, 3.0f);
}

TEST(MemoryLayer, LinkListReaderRules) {
  // Each row gives a text and what its first link must hold. Fields left out fall back to type 0,
  // strength 0.5, creation time 0 and null strings, so "[{}]" still counts as one link. In the
  // second row the brace inside "x}" must not end the object, the unknown key is skipped and extra
  // spaces are allowed. Without the outer bracket there are no links.
  struct Case {
    const char* text;
    size_t count;
    const char* target0;  // null: none
    int type0;
    float strength0;
    long created0;
    const char* reason0;
  } cases[] = {
      {"[{\"target\":\"a\",\"type\":3,\"strength\":0.2500,\"created\":9}]", 1, "a", 3, 0.25f, 9,
       nullptr},
      {"[{\"type\": 2, \"other\":\"x}\", \"target\":  \"b\"}]", 1, "b", 2, 0.5f, 0, nullptr},
      {"[{}]", 1, nullptr, 0, 0.5f, 0, nullptr},
      {"{\"target\":\"a\"}", 0, nullptr, 0, 0, 0, nullptr},
      {"[]", 0, nullptr, 0, 0, 0, nullptr},
      {"[{\"reason\":\"why\",\"target\":\"c\"},{\"target\":\"d\"}]", 2, "c", 0, 0.5f, 0, "why"},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    QZ_MemoryLink* l = qz::memory::read_links(c.text, &n);
    // A wrong count has to stop the test here, because the checks below read l[0] and would run
    // past an empty result.
    ASSERT_EQ(n, c.count) << c.text;
    if (n > 0) {
      EXPECT_EQ(l[0].target_memory_id ? std::string(l[0].target_memory_id) : "<none>",
                c.target0 ? c.target0 : "<none>")
          << c.text;
      EXPECT_EQ(qz::memory::raw_link_type(l[0].link_type), c.type0) << c.text;
      EXPECT_EQ(l[0].strength, c.strength0) << c.text;
      EXPECT_EQ(l[0].created_at, c.created0) << c.text;
      EXPECT_EQ(l[0].reason ? std::string(l[0].reason) : "<none>",
                c.reason0 ? c.reason0 : "<none>");
    }
    // The caller owns what read_links returns: first the strings of each link are released, then
    // the array itself. For an empty list the loop does nothing and free also accepts null.
    for (size_t i = 0; i < n; ++i) qz::memory::memory_link_free(&l[i]);
    std::free(l);
  }
  // A 64-character target and a 256-character reason are too long for the reader.
  const std::string text = "[{\"target\":\"" + std::string(64, 't') + "\",\"reason\":\"" +
                           std::string(256, 'r') + "\"},{\"target\":\"" + std::string(63, 't') +
                           "\"}]";
  size_t n = 0;
  QZ_MemoryLink* l = qz::memory::read_links(text.c_str(), &n);
  // An overlong field is dropped on its own: the link stays in the list with null strings, and
  // reading goes on to the second object, whose 63-character target is the longest accepted.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(l[0].target_memory_id, nullptr);
  EXPECT_EQ(l[0].reason, nullptr);
  EXPECT_EQ(std::strlen(l[1].target_memory_id), 63u);
  for (size_t i = 0; i < n; ++i) qz::memory::memory_link_free(&l[i]);
  std::free(l);
}

TEST(MemoryLayer, LinkListReaderSurvivesRandomAndCutTexts) {
  const std::string good =
      "[{\"target\":\"mem_1\",\"type\":4,\"strength\":0.7500,\"created\":17,\"reason\":\"r\"},"
      "{\"target\":\"mem_2\",\"type\":1,\"strength\":0.1000,\"created\":18}]";
  // The replacement characters are JSON punctuation, digits and the letters of "target" and
  // "type", so random texts often come close to valid input and get deeper into the reader than
  // pure noise would.
  const std::string alphabet = "[]{},:\" 0123456789.-targetyps";
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 gen(11);
  for (int round = 0; round < 4000; ++round) {
    // The cut length runs from 0 to the whole text, so both the empty string and the undamaged
    // list can occur.
    std::string t = good.substr(0, gen() % (good.size() + 1));
    // Odd rounds keep the full length and overwrite five characters at random places instead,
    // which damages quotes, braces and numbers in the middle of the list.
    if (round % 2) {
      t = good;
      for (int m = 0; m < 5; ++m) t[gen() % t.size()] = alphabet[gen() % alphabet.size()];
    }
    // Every fifth round replaces either form with an opening bracket and 0 to 59 random
    // characters. Over 4000 rounds that makes 800 random texts, 1600 cut ones and 1600 overwritten
    // ones.
    if (round % 5 == 0) {
      t = "[";
      for (size_t k = gen() % 60; k > 0; --k) t += alphabet[gen() % alphabet.size()];
    }
    size_t n = 0;
    QZ_MemoryLink* l = qz::memory::read_links(t.c_str(), &n);
    for (size_t i = 0; i < n; ++i) {
      // Damaged text may yield a link without a target, so the length is checked only when there
      // is one. A lost closing quote can make a string run on, and the 63-character limit must
      // hold then too.
      if (l[i].target_memory_id) {
        EXPECT_LE(std::strlen(l[i].target_memory_id), 63u);
      }
      qz::memory::memory_link_free(&l[i]);
    }
    std::free(l);
    // The same text through a stored memory's metadata reader.
    QZ_Metadata pair{const_cast<char*>("memory_links"), const_cast<char*>(t.c_str()), nullptr};
    QZ_MemoryMetadata* md = qz::memory::new_metadata(&pair);
    ASSERT_NE(md, nullptr);
    // This releases what the record points to, not the record itself; the free on the next line
    // does that.
    memory_metadata_free(md);
    std::free(md);
  }
}

// Carries only the index type. The test body opens its own database, so each type starts empty and
// no state passes between instances.
class ExactLookup : public ::testing::TestWithParam<QZ_IndexType> {};

// Memories far from the zero vector are found by id on every dense index type: a search from
// the zero query would not reach them in an approximate index.
TEST_P(ExactLookup, GetUpdateDeleteAndLinksFindEveryMemory) {
  const QZ_IndexType t = GetParam();
  Db db(db_open(nullptr, kDim, t));
  ASSERT_TRUE(db);
  std::vector<float> training = random_rows(600, kDim, 5);
  // Shifting by 100 moves the vectors away from the origin, which is what makes a lookup that
  // searches from the zero vector miss them.
  for (float& x : training) x = x * 10 + 100;
  // Training comes before the first add, and it uses the same shifted rows that later become
  // memories, so a trained index has seen the region its data falls in.
  ASSERT_EQ(train_for_type(db.get(), t, training.data(), 600, kDim), 0);
  Layer layer(memory_layer_create(db.get(), nullptr));
  std::vector<std::string> ids;
  std::vector<float> norms;
  for (size_t i = 0; i < 40; ++i) {
    std::vector<float> v(training.begin() + i * kDim, training.begin() + (i + 1) * kDim);
    ids.push_back(add(layer.get(), ("memory " + std::to_string(i)).c_str(), v));
    ASSERT_EQ(ids.back(), "mem_" + std::to_string(i + 1)) << t;
    const std::vector<float> zero(kDim, 0.0f);
    QZ_Vector a{kDim, const_cast<float*>(zero.data()), nullptr}, b{kDim, v.data(), nullptr};
    // The expected norm comes from the library's own distance function, so the later comparison
    // can ask for exact equality instead of a tolerance.
    norms.push_back(distance(&a, &b, QZ_DISTANCE_EUCLIDEAN));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    MemResults got(1);
    ASSERT_EQ(memory_get(layer.get(), ids[i].c_str(), got.data()), 0) << t << " " << ids[i];
    EXPECT_EQ(got[0].content, "memory " + std::to_string(i));
    // Exact equality is required for the quantised index types as well, so a distance worked out
    // from lossy codes would normally show up here.
    EXPECT_EQ(got[0].distance, norms[i]) << t;
  }
  MemResults none(1);
  EXPECT_EQ(memory_get(layer.get(), "mem_99", none.data()), -1);
  // The whole id must match. A reader that parsed the number and stopped at the x would wrongly
  // return mem_3.
  EXPECT_EQ(memory_get(layer.get(), "mem_3x", none.data()), -1);

  QZ_MemoryMetadata md{};
  md.importance_score = 0.9;
  md.source = const_cast<char*>("edited");
  // A null vector with a record means a metadata-only change; the content must survive it.
  const int updated = memory_update(layer.get(), "mem_17", nullptr, &md);
  const int linked =
      memory_link_create(layer.get(), "mem_5", "mem_30", QZ_LINK_SUPPORTS, 0.5f, nullptr);
  if (has_row_store(t)) {
    EXPECT_EQ(updated, 0);
    MemResults got(1);
    // Ids start at 1 and the contents at 0, so mem_17 holds "memory 16".
    ASSERT_EQ(memory_get(layer.get(), "mem_17", got.data()), 0);
    EXPECT_STREQ(got[0].content, "memory 16");  // kept
    EXPECT_STREQ(got[0].metadata->source, "edited");
    EXPECT_EQ(linked, 0);
    QZ_MemoryLink back[2];
    // The link was created from mem_5 to mem_30 only; finding it from mem_30 shows that creation
    // also wrote the reverse side.
    ASSERT_EQ(memory_link_get(layer.get(), "mem_30", back, 2), 1);
    EXPECT_STREQ(back[0].target_memory_id, "mem_5");
    qz::memory::memory_link_free(&back[0]);
  } else {
    // These indexes keep their own copies and take no metadata change.
    EXPECT_EQ(updated, -1) << t;
    EXPECT_EQ(linked, -1) << t;
  }
  // A new vector is refused for every index type, including those that accept metadata changes.
  EXPECT_EQ(memory_update(layer.get(), "mem_17", vec(kDim, 1).data(), nullptr), -1);
  // With nothing to change the call still checks the id: a known one succeeds, and the unknown one
  // on the next line fails.
  EXPECT_EQ(memory_update(layer.get(), "mem_17", nullptr, nullptr), 0);
  EXPECT_EQ(memory_update(layer.get(), "mem_99", nullptr, nullptr), -1);

  EXPECT_EQ(memory_delete(layer.get(), "mem_23"), 0) << t;
  EXPECT_EQ(memory_get(layer.get(), "mem_23", none.data()), -1);
  // Deleting is not repeatable: once the memory is gone, a second attempt fails just like an id
  // that never existed.
  EXPECT_EQ(memory_delete(layer.get(), "mem_23"), -1);
  EXPECT_EQ(memory_delete(layer.get(), "mem_99"), -1);
  MemResults still(1);
  // The neighbour added right after the deleted memory must still be found, which would fail if
  // removal disturbed the lookup of later entries.
  EXPECT_EQ(memory_get(layer.get(), "mem_24", still.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(DenseTypes, ExactLookup,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_HNSW,
                                           QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_LSH,
                                           QZ_INDEX_TYPE_IVFFLAT, QZ_INDEX_TYPE_IVFSQ8,
                                           QZ_INDEX_TYPE_IVFPQ, QZ_INDEX_TYPE_PQ,
                                           QZ_INDEX_TYPE_IVFTURBOQUANT));

// Runs the same save and reopen sequence for each listed index type, with a temporary directory of
// its own per test.
class Reopened : public ::testing::TestWithParam<QZ_IndexType> {};

// A layer over a reopened database continues after the stored ids and still finds the old ones.
TEST_P(Reopened, NewLayerHandsOutFreshIds) {
  const QZ_IndexType t = GetParam();
  TempDir dir;
  const std::string path = dir.file("mem.db");
  std::vector<float> training = random_rows(600, kDim, 9);
  {
    Db db(db_open(path.c_str(), kDim, t));
    ASSERT_TRUE(db);
    ASSERT_EQ(train_for_type(db.get(), t, training.data(), 600, kDim), 0);
    Layer layer(memory_layer_create(db.get(), nullptr));
    for (int i = 0; i < 12; ++i) add(layer.get(), "m", vec(kDim, static_cast<float>(i)));
    // The gap matters: 11 memories remain, so numbering by row count would hand out mem_12 again.
    // Continuing after the largest stored id gives mem_13.
    ASSERT_EQ(memory_delete(layer.get(), "mem_5"), 0);
    // The save must come before the end of this block, where layer and database are destroyed; the
    // second half opens the same path and sees only what was written there.
    ASSERT_EQ(db_save(db.get(), nullptr), 0);
  }
  Db db(db_open(path.c_str(), kDim, t));
  ASSERT_TRUE(db);
  Layer layer(memory_layer_create(db.get(), nullptr));
  EXPECT_EQ(add(layer.get(), "after", vec(kDim, 1)), "mem_13") << t;
  MemResults got(1);
  EXPECT_EQ(memory_get(layer.get(), "mem_12", got.data()), 0) << t;
  EXPECT_EQ(memory_get(layer.get(), "mem_5", got.data()), -1);
}

INSTANTIATE_TEST_SUITE_P(Types, Reopened,
                         ::testing::Values(QZ_INDEX_TYPE_KDTREE, QZ_INDEX_TYPE_FLAT,
                                           QZ_INDEX_TYPE_PQ, QZ_INDEX_TYPE_IVFPQ));

// A database already holding the largest id, or one just below it: adds hand out only unused
// ids and then refuse, storing nothing.
TEST(MemoryLayer, IdsRunOutWithoutRepeats) {
  const std::string kMax = std::to_string(UINT64_MAX);
  const std::string kMaxLess1 = std::to_string(UINT64_MAX - 1);
  // The layer continues after the held id but never hands out UINT64_MAX itself. Holding
  // UINT64_MAX - 2 leaves exactly one id, UINT64_MAX - 1, and the two adds after it are refused;
  // the other two cases have none left.
  const struct {
    std::string held;
    std::vector<std::string> handed;  // ids of three adds in a row ("" for a refusal)
  } cases[] = {
      {"mem_" + kMax, {"", "", ""}},
      {"mem_" + kMaxLess1, {"", "", ""}},
      {"mem_" + std::to_string(UINT64_MAX - 2), {"mem_" + kMaxLess1, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
    const char* keys[] = {"content", "memory_id"};
    const char* values[] = {"old", c.held.c_str()};
    // The row is written directly into the database because the layer picks its own ids and could
    // not be counted up this far. The layer is created afterwards so that it finds this id.
    ASSERT_EQ(
        db_add_vector_with_rich_metadata(db.get(), vec(kDim, 1).data(), kDim, keys, values, 2), 0);
    Layer layer(memory_layer_create(db.get(), nullptr));
    ASSERT_TRUE(layer);
    std::vector<std::string> handed;
    for (int i = 0; i < 3; ++i) handed.push_back(add(layer.get(), "new", vec(kDim, 2)));
    EXPECT_EQ(handed, c.handed);
    // Only the third case stores a memory. Comparing the row count with 1 + added shows that a
    // refused add leaves no row behind.
    const size_t added = handed[0].empty() ? 0 : 1;
    EXPECT_EQ(database_count(db.get()), 1 + added);
    EXPECT_EQ(stored(db.get(), c.held, "content"), "old");
  }
}

namespace {

// A layer over a flat database whose memories sit at known distances from the origin query.
struct Scene {
  // The order of members matters. The layer is built from the database, so the database must be
  // declared first, and members are destroyed in reverse, so the layer goes before the database it
  // uses.
  Db db = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  Layer layer{memory_layer_create(db.get(), nullptr)};
  std::vector<float> origin = std::vector<float>(kDim, 0.0f);
};

// This text must score clearly higher in importance than the "x" of the nearer memories. With 100
// memories the rich one sits at 0.100 and the nearest at 0.001, a relevance gap of 0.0495.
// Weighted by 0.6 that is about 0.030, so at weight 0.4 the importance must be about 0.074 higher
// to win.
const char* kRich =
    "On 2024-05-01 Alice Smith met Bob Jones at Paris Station! Why? \"Urgent\": Carol's NASA "
    "report, see www.example.org (page 12).";

}  // namespace

// With k 1 the search reads 10 hits, with k 50 it reads 100: a memory that importance would
// lift to the top is found only inside that many nearest hits.
TEST(MemorySearch, FetchSizeBoundsWhatTheRerankSees) {
  // The counts sit on both sides of the limit. For k 1, nine nearer memories make the rich one the
  // 10th hit, which is still read, while ten push it to 11th. For k 50 the same happens between
  // the 100th and the 101st hit.
  struct Case {
    size_t k, poor, found_rank;  // rich memory placed after `poor` nearer ones
    bool found;
  } cases[] = {{1, 9, 0, true}, {1, 10, 0, false}, {50, 99, 0, true}, {50, 100, 0, false}};
  for (const Case& c : cases) {
    Scene s;
    for (size_t i = 0; i < c.poor; ++i)
      add(s.layer.get(), "x", vec(kDim, 0.001f * static_cast<float>(i + 1)));
    const std::string rich =
        add(s.layer.get(), kRich, vec(kDim, 0.001f * static_cast<float>(c.poor + 1)));
    MemResults res(c.k);
    const int n =
        memory_search(s.layer.get(), s.origin.data(), c.k, res.data(), QZ_DISTANCE_EUCLIDEAN);
    // The larger fetch must not leak into the result: at most k memories come back, so 1 for k 1
    // and 50 for k 50.
    ASSERT_EQ(n, static_cast<int>(std::min(c.k, c.poor + 1)));
    bool seen = false;
    for (int i = 0; i < n; ++i) seen |= rich == res[i].memory_id;
    EXPECT_EQ(seen, c.found) << c.k << " " << c.poor;
    if (c.found) {
      EXPECT_EQ(res[0].memory_id, rich);
    }
  }
}

TEST(MemorySearch, ScoresAndRerankOrder) {
  Scene s;
  const std::string at0 = add(s.layer.get(), "plain words here", s.origin);
  const std::string at2 = add(s.layer.get(), "plain words here", vec(kDim, 2));
  const std::string at3 = add(s.layer.get(), "plain words here", vec(kDim, 3));
  // Relevance alone (filtered search without filters): 1 at distance 0, 0 from distance 2 on.
  MemResults plain(3);
  ASSERT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 3, plain.data(),
                                   QZ_DISTANCE_EUCLIDEAN, -1, nullptr, 0, 0),
            3);
  EXPECT_EQ(plain[0].memory_id, at0);
  EXPECT_EQ(plain[0].relevance_score, 1.0f);
  // Relevance is 1 - distance / 2, floored at 0: distance 2 reaches 0 exactly and distance 3 does
  // not go negative. The reported distance itself stays unscaled.
  EXPECT_EQ(plain[1].relevance_score, 0.0f);
  EXPECT_EQ(plain[2].relevance_score, 0.0f);
  EXPECT_EQ(plain[1].distance, 2.0f);

  // The reranked score: 0.4 importance + 0.6 relevance, importance as importance_calculate gives.
  MemResults res(3);
  ASSERT_EQ(memory_search(s.layer.get(), s.origin.data(), 3, res.data(), QZ_DISTANCE_EUCLIDEAN), 3);
  EXPECT_EQ(res[0].memory_id, at0);
  const std::string text = "plain words here";
  QZ_ImportanceContext ctx{};
  ctx.content = text.c_str();
  ctx.content_length = text.size();
  // The stored timestamp is used so that the importance is worked out from the same creation time
  // the search saw. The current time is read again a little later, which is one reason for the
  // tolerance below.
  ctx.creation_time = res[0].metadata->timestamp;
  ctx.current_time = std::time(nullptr);
  QZ_ImportanceResult imp;
  importance_calculate(nullptr, &ctx, &imp);
  EXPECT_NEAR(res[0].relevance_score, 0.4 * imp.final_score + 0.6, 1e-3);
  // At distance 2 the relevance part is 0 and importance alone remains. The importance of the
  // first memory can be reused because both have the same text and were added at nearly the same
  // time.
  EXPECT_NEAR(res[1].relevance_score, 0.4 * imp.final_score, 1e-3);
  // Equal scores (distances 2 and 3 both give relevance 0) keep the fetch order.
  EXPECT_EQ(res[1].memory_id, at2);
  EXPECT_EQ(res[2].memory_id, at3);

  EXPECT_EQ(memory_search(nullptr, s.origin.data(), 1, res.data(), QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(memory_search(s.layer.get(), nullptr, 1, res.data(), QZ_DISTANCE_EUCLIDEAN), -1);
  EXPECT_EQ(memory_search(s.layer.get(), s.origin.data(), 1, nullptr, QZ_DISTANCE_EUCLIDEAN), -1);
  // A distance type outside the known ones is an error, whereas the empty database further down is
  // a valid search with 0 results.
  EXPECT_EQ(
      memory_search(s.layer.get(), s.origin.data(), 1, res.data(), static_cast<QZ_DistanceType>(9)),
      -1);
  Db empty = open_db(kDim, QZ_INDEX_TYPE_FLAT);
  Layer none(memory_layer_create(empty.get(), nullptr));
  EXPECT_EQ(memory_search(none.get(), s.origin.data(), 1, res.data(), QZ_DISTANCE_EUCLIDEAN), 0);
}

TEST(MemorySearch, FilteredByTypeSourceAndTime) {
  Scene s;
  // Adds a memory at distance x from the origin and returns its id. The calls below use rising
  // distances, so the expected result order is the order of adding.
  auto put = [&](int type, const char* source, time_t ts, float x) {
    QZ_MemoryMetadata md{};
    md.memory_type = static_cast<QZ_MemoryType>(type);
    md.source = const_cast<char*>(source);
    md.timestamp = ts;
    return add(s.layer.get(), "m", vec(kDim, x), &md);
  };
  const std::string a = put(1, "s", 1000, 0.1f);
  put(1, "t", 1000, 0.2f);
  put(2, "s", 1000, 0.3f);
  const std::string d = put(1, "s", 5000, 0.4f);
  // A memory without "timestamp", written straight into the database.
  const char* keys[] = {"content", "memory_id", "memory_type", "source"};
  const char* vals[] = {"undated", "mem_u", "1", "s"};
  ASSERT_EQ(
      db_add_vector_with_rich_metadata(s.db.get(), vec(kDim, 0.5f).data(), kDim, keys, vals, 4), 0);

  MemResults res(10);
  // Type and source must both match: this drops the memory from "t" and the one of type 2, leaving
  // distances 0.1, 0.4 and 0.5 in that order.
  ASSERT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 10, res.data(),
                                   QZ_DISTANCE_EUCLIDEAN, 1, "s", 0, 0),
            3);
  EXPECT_EQ(res[0].memory_id, a);
  EXPECT_EQ(res[1].memory_id, d);
  EXPECT_STREQ(res[2].memory_id, "mem_u");
  MemResults win(10);
  // Only a maximum: the undated memory stays.
  ASSERT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 10, win.data(),
                                   QZ_DISTANCE_EUCLIDEAN, 1, "s", 0, 2000),
            2);
  EXPECT_EQ(win[0].memory_id, a);
  EXPECT_STREQ(win[1].memory_id, "mem_u");
  MemResults later(10);
  ASSERT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 10, later.data(),
                                   QZ_DISTANCE_EUCLIDEAN, -1, nullptr, 2000, 0),
            2);
  EXPECT_EQ(later[0].memory_id, d);

  // A source that could change the expression, or one that would not fit, is refused.
  MemResults r(2);
  // The source becomes part of a filter expression as a quoted string, so a quote inside it would
  // end the string early and let the OR take effect.
  EXPECT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 2, r.data(),
                                   QZ_DISTANCE_EUCLIDEAN, -1, "x\" OR source == \"s", 0, 0),
            -1);
  EXPECT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 2, r.data(),
                                   QZ_DISTANCE_EUCLIDEAN, -1, "a\\b", 0, 0),
            -1);
  // The expression may have 511 characters. The text around the name takes 12, so 499 characters
  // just fit and the search runs, finding 0 because no memory has that source. One more character
  // is refused with -1.
  const std::string fits(511 - std::strlen("source == \"\""), 'q');
  EXPECT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 2, r.data(),
                                   QZ_DISTANCE_EUCLIDEAN, -1, fits.c_str(), 0, 0),
            0);
  const std::string too_long = fits + "q";
  EXPECT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), 2, r.data(),
                                   QZ_DISTANCE_EUCLIDEAN, -1, too_long.c_str(), 0, 0),
            -1);
  QZ_MemorySearchOptions o = memory_search_options_default();
  o.source = too_long.c_str();
  EXPECT_EQ(memory_search_advanced(s.layer.get(), s.origin.data(), 2, r.data(),
                                   QZ_DISTANCE_EUCLIDEAN, &o),
            -1);
}

// Five of 500 memories qualify, each far behind nearer ones that do not: a search narrowed by
// type, source or time still returns min(k, 5) of them, nearest first.
TEST(MemorySearch, NarrowedSearchesReachRareMemoriesBehindNearerOnes) {
  Scene s;
  std::vector<std::string> rare;
  for (size_t i = 0; i < 500; ++i) {
    // The rare ones are i = 50, 150, 250, 350 and 450, at distances 0.51 to 4.51. Fifty nearer
    // memories precede even the first, so filtering only a small set of nearest hits would return
    // nothing.
    const bool is_rare = i % 100 == 50;
    QZ_MemoryMetadata md{};
    md.memory_type = static_cast<QZ_MemoryType>(is_rare ? 2 : 1);
    md.source = const_cast<char*>(is_rare ? "rare" : "common");
    md.timestamp = is_rare ? 5000 : 1000;
    const std::string id =
        add(s.layer.get(), "m", vec(kDim, 0.01f * static_cast<float>(i + 1)), &md);
    ASSERT_FALSE(id.empty());
    if (is_rare) rare.push_back(id);
  }
  // Each restriction is tried alone, then as a time window, then with all kinds combined. A type
  // of -1, a null source and a time of 0 leave that restriction out.
  struct Case {
    int type;
    const char* source;
    time_t min_ts, max_ts;
  } cases[] = {
      {2, nullptr, 0, 0},        {-1, "rare", 0, 0},   {-1, nullptr, 4000, 0},
      {-1, nullptr, 4000, 6000}, {2, "rare", 4000, 0},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.type) + " " + (c.source ? c.source : "-") + " " +
                             std::to_string(c.min_ts) + " " + std::to_string(c.max_ts);
    for (const size_t k : {size_t{10}, size_t{3}}) {
      // k 10 asks for more than the five that exist and must return 5; k 3 must stop at 3.
      const size_t want = std::min<size_t>(k, rare.size());
      MemResults res(k);
      ASSERT_EQ(memory_search_filtered(s.layer.get(), s.origin.data(), k, res.data(),
                                       QZ_DISTANCE_EUCLIDEAN, c.type, c.source, c.min_ts, c.max_ts),
                static_cast<int>(want))
          << what << " k " << k;
      for (size_t i = 0; i < want; ++i) EXPECT_EQ(res[i].memory_id, rare[i]) << what << " k " << k;

      // The advanced search reranks the nearest that pass; with importance weighing nothing that
      // is the same order.
      QZ_MemorySearchOptions o = memory_search_options_default();
      o.importance_weight = 0.0f;
      o.memory_type = c.type;
      o.source = c.source;
      o.min_timestamp = c.min_ts;
      o.max_timestamp = c.max_ts;
      MemResults adv(k);
      ASSERT_EQ(memory_search_advanced(s.layer.get(), s.origin.data(), k, adv.data(),
                                       QZ_DISTANCE_EUCLIDEAN, &o),
                static_cast<int>(want))
          << what << " k " << k;
      // The rare memories at 2.51, 3.51 and 4.51 all have relevance 0, so nearest-first order here
      // also depends on equal scores keeping the order in which they were fetched.
      for (size_t i = 0; i < want; ++i) EXPECT_EQ(adv[i].memory_id, rare[i]) << what << " k " << k;
    }
  }
}

TEST(MemorySearch, AdvancedOptions) {
  const QZ_MemorySearchOptions def = memory_search_options_default();
  EXPECT_EQ(def.temporal_weight, 0.0f);
  EXPECT_EQ(def.importance_weight, 0.4f);
  EXPECT_EQ(def.include_linked, 0);
  EXPECT_EQ(def.link_boost, 0.1f);
  EXPECT_EQ(def.memory_type, -1);
  EXPECT_EQ(def.source, nullptr);

  Scene s;
  QZ_MemoryMetadata md{};
  // Seconds since 1970, so this memory is decades old. Under recency weighting its score therefore
  // falls to about 0, while the one added without a record gets the current time and scores about
  // 1.
  md.timestamp = 1000;
  const std::string old_near = add(s.layer.get(), "plain words here", vec(kDim, 0.2f), &md);
  const std::string new_far = add(s.layer.get(), "plain words here", vec(kDim, 1.0f));
  const char* keys[] = {"content", "memory_id"};
  const char* vals[] = {"undated", "mem_u"};
  ASSERT_EQ(
      db_add_vector_with_rich_metadata(s.db.get(), vec(kDim, 0.1f).data(), kDim, keys, vals, 2), 0);

  // Importance weight 0: relevance alone, nearest first; the undated memory is kept.
  QZ_MemorySearchOptions o = def;
  o.importance_weight = 0.0f;
  MemResults res(3);
  ASSERT_EQ(memory_search_advanced(s.layer.get(), s.origin.data(), 3, res.data(),
                                   QZ_DISTANCE_EUCLIDEAN, &o),
            3);
  EXPECT_STREQ(res[0].memory_id, "mem_u");
  EXPECT_EQ(res[1].memory_id, old_near);
  // At distance 0.2 the relevance is 1 - 0.2 / 2 = 0.9, and with importance weighing nothing this
  // is the whole score.
  EXPECT_FLOAT_EQ(res[1].relevance_score, 0.9f);

  // Recency as the whole relevance: the new memory comes first; a minimum time drops the
  // undated one.
  o.temporal_weight = 1.0f;
  o.min_timestamp = 1;
  MemResults rec(3);
  ASSERT_EQ(memory_search_advanced(s.layer.get(), s.origin.data(), 3, rec.data(),
                                   QZ_DISTANCE_EUCLIDEAN, &o),
            2);
  EXPECT_EQ(rec[0].memory_id, new_far);
  EXPECT_NEAR(rec[0].relevance_score, 1.0f, 1e-4);
  EXPECT_NEAR(rec[1].relevance_score, 0.0f, 1e-4);
  // The minimum of 1 set above still applies, so together they form a window that holds only the
  // memory dated 1000.
  o.max_timestamp = 2000;
  MemResults windowed(3);
  ASSERT_EQ(memory_search_advanced(s.layer.get(), s.origin.data(), 3, windowed.data(),
                                   QZ_DISTANCE_EUCLIDEAN, &o),
            1);
  EXPECT_EQ(windowed[0].memory_id, old_near);
  MemResults dflt(3);
  // Null options are accepted and restrict nothing: all three memories come back, the undated one
  // included.
  EXPECT_EQ(memory_search_advanced(s.layer.get(), s.origin.data(), 3, dflt.data(),
                                   QZ_DISTANCE_EUCLIDEAN, nullptr),
            3);
}

TEST(MemoryRelated, FollowsRelatedIdsSkippingDeletedOnes) {
  Scene s;
  const std::string a = add(s.layer.get(), "a", vec(kDim, 1));
  const std::string b = add(s.layer.get(), "b", vec(kDim, 2));
  const std::string c = add(s.layer.get(), "c", vec(kDim, 3));
  // The list opens with two ids that cannot be resolved: b is deleted below and mem_404 never
  // existed. If skipped ids used up the limit of 2, the result would be empty.
  char* rel[] = {const_cast<char*>(b.c_str()), const_cast<char*>("mem_404"),
                 const_cast<char*>(c.c_str()), const_cast<char*>(a.c_str())};
  QZ_MemoryMetadata md{};
  md.related_memory_ids = rel;
  md.related_count = 4;
  const std::string root = add(s.layer.get(), "root", vec(kDim, 4), &md);
  ASSERT_EQ(memory_delete(s.layer.get(), b.c_str()), 0);
  MemResults res(2);
  ASSERT_EQ(memory_get_related(s.layer.get(), root.c_str(), 2, res.data()), 2);
  // Results follow the order of the stored list, not distance: c at 3 comes before a at 1.
  EXPECT_EQ(res[0].memory_id, c);
  EXPECT_EQ(res[1].memory_id, a);
  MemResults none(1);
  // An unknown starting memory is an error, while a known one without related ids simply gives 0.
  EXPECT_EQ(memory_get_related(s.layer.get(), "mem_404", 1, none.data()), -1);
  EXPECT_EQ(memory_get_related(s.layer.get(), a.c_str(), 1, none.data()), 0);
}

TEST(MemoryLinks, BothSidesClampedReciprocalAndUpdated) {
  EXPECT_EQ(memory_link_reciprocal(QZ_LINK_EXTENDS), QZ_LINK_EXTENDS);
  // Values outside the known link types map to QZ_LINK_SIMILAR instead of being passed through.
  EXPECT_EQ(memory_link_reciprocal(static_cast<QZ_MemoryLinkType>(9)), QZ_LINK_SIMILAR);
  EXPECT_EQ(memory_link_reciprocal(static_cast<QZ_MemoryLinkType>(-1)), QZ_LINK_SIMILAR);
  EXPECT_EQ(memory_link_reciprocal(QZ_LINK_TEMPORAL), QZ_LINK_TEMPORAL);

  Scene s;
  const std::string a = add(s.layer.get(), "a", vec(kDim, 1));
  const std::string b = add(s.layer.get(), "b", vec(kDim, 2));
  const std::string c = add(s.layer.get(), "c", vec(kDim, 3));
  // Looks for the link from one memory to another. On success its strings pass to *out and the
  // caller must free them; all other links are freed here. When nothing matches, *out is left
  // untouched, so there is nothing to free.
  auto link_of = [&](const std::string& from, const std::string& to, QZ_MemoryLink* out) {
    QZ_MemoryLink all[8];
    const int n = memory_link_get(s.layer.get(), from.c_str(), all, 8);
    bool found = false;
    for (int i = 0; i < n; ++i) {
      if (!found && to == all[i].target_memory_id) {
        *out = all[i];
        found = true;
      } else {
        qz::memory::memory_link_free(&all[i]);
      }
    }
    return found;
  };
  // The forward strength is clamped to 0.1 through 1, and the reverse is 0.9 of that, clamped
  // again. So 5 gives 1 and 0.9, 0.05 gives 0.1 and 0.1 since 0.09 is lifted back up, and 0.5
  // gives 0.5 and 0.45.
  struct Case {
    float strength, forward, reverse;
  } cases[] = {{5.0f, 1.0f, 0.9f}, {0.05f, 0.1f, 0.1f}, {0.5f, 0.5f, 0.45f}};
  for (const Case& k : cases) {
    // All three cases link the same pair, so the second and third calls update the existing link
    // rather than adding another; the count after the loop relies on this.
    ASSERT_EQ(memory_link_create(s.layer.get(), a.c_str(), b.c_str(), QZ_LINK_CAUSAL, k.strength,
                                 nullptr),
              0);
    QZ_MemoryLink f{}, r{};
    ASSERT_TRUE(link_of(a, b, &f));
    ASSERT_TRUE(link_of(b, a, &r));
    EXPECT_FLOAT_EQ(f.strength, k.forward);
    EXPECT_FLOAT_EQ(r.strength, k.reverse);
    EXPECT_EQ(f.link_type, QZ_LINK_CAUSAL);
    EXPECT_EQ(r.link_type, QZ_LINK_CAUSAL);
    qz::memory::memory_link_free(&f);
    qz::memory::memory_link_free(&r);
  }
  QZ_MemoryLink probe[4];
  EXPECT_EQ(memory_link_get(s.layer.get(), a.c_str(), probe, 4), 1);  // one link, updated
  qz::memory::memory_link_free(&probe[0]);

  // An updated link keeps its creation time and takes the new type and reason.
  QZ_MemoryLink old{const_cast<char*>(c.c_str()), QZ_LINK_SIMILAR, 0.3f, 12345,
                    const_cast<char*>("first")};
  QZ_MemoryMetadata md{};
  md.links = &old;
  md.link_count = 1;
  // The link is planted through an update because memory_link_create takes no creation time. The
  // fixed 12345 is what shows later that the time was kept.
  ASSERT_EQ(memory_update(s.layer.get(), a.c_str(), nullptr, &md), 0);
  ASSERT_EQ(memory_link_create(s.layer.get(), a.c_str(), c.c_str(),
                               static_cast<QZ_MemoryLinkType>(9), 0.7f, "second"),
            0);
  QZ_MemoryLink f{}, r{};
  ASSERT_TRUE(link_of(a, c, &f));
  ASSERT_TRUE(link_of(c, a, &r));
  EXPECT_EQ(f.created_at, 12345);
  EXPECT_STREQ(f.reason, "second");
  // The forward side keeps the number 9 as given, while the reverse side gets its reciprocal,
  // which for this value is QZ_LINK_SIMILAR.
  EXPECT_EQ(qz::memory::raw_link_type(f.link_type), 9);
  EXPECT_EQ(r.link_type, QZ_LINK_SIMILAR);
  EXPECT_STREQ(r.reason, "second");
  qz::memory::memory_link_free(&f);
  qz::memory::memory_link_free(&r);

  // A quote in an id or reason would break the stored text: refused, nothing written.
  const std::string before = stored(s.db.get(), b, "memory_links");
  EXPECT_EQ(
      memory_link_create(s.layer.get(), b.c_str(), c.c_str(), QZ_LINK_SUPPORTS, 1, "say \"hi\""),
      -1);
  EXPECT_EQ(memory_link_create(s.layer.get(), b.c_str(), "mem_\"1", QZ_LINK_SUPPORTS, 1, nullptr),
            -1);
  EXPECT_EQ(stored(s.db.get(), b, "memory_links"), before);
  // The id of b is mem_2. Its absence from the links of c shows that the refusal came before
  // either side was written.
  EXPECT_EQ(stored(s.db.get(), c, "memory_links").find("mem_2"), std::string::npos);
  EXPECT_EQ(memory_link_create(s.layer.get(), "mem_404", b.c_str(), QZ_LINK_SUPPORTS, 1, nullptr),
            -1);
  EXPECT_EQ(memory_link_create(s.layer.get(), a.c_str(), nullptr, QZ_LINK_SUPPORTS, 1, nullptr),
            -1);

  // Removal: both sides; an absent link succeeds; an unknown source fails.
  ASSERT_EQ(memory_link_remove(s.layer.get(), a.c_str(), b.c_str()), 0);
  EXPECT_FALSE(link_of(a, b, &f));
  EXPECT_FALSE(link_of(b, a, &f));
  EXPECT_TRUE(link_of(a, c, &f));
  qz::memory::memory_link_free(&f);
  // Removing is repeatable as long as the source memory exists, unlike memory_delete, which fails
  // the second time.
  EXPECT_EQ(memory_link_remove(s.layer.get(), a.c_str(), b.c_str()), 0);
  EXPECT_EQ(memory_link_remove(s.layer.get(), "mem_404", b.c_str()), -1);
  EXPECT_EQ(memory_link_get(s.layer.get(), "mem_404", probe, 4), -1);
  EXPECT_EQ(memory_link_get(s.layer.get(), b.c_str(), probe, 0), 0);
}

TEST(MemoryAccess, RecordingKeepsTheStoredForm) {
  Scene s;
  const std::string a = add(s.layer.get(), "a", vec(kDim, 1));
  const std::string before =
      stored(s.db.get(), a, "importance_score") + stored(s.db.get(), a, "timestamp");
  // Recording succeeds, yet the checks below require the stored importance and timestamp to stay
  // as they were and no access_count key to appear.
  EXPECT_EQ(memory_record_access(s.layer.get(), a.c_str(), 0.7f), 0);
  EXPECT_EQ(stored(s.db.get(), a, "importance_score") + stored(s.db.get(), a, "timestamp"), before);
  EXPECT_EQ(stored(s.db.get(), a, "access_count"), "<none>");
  EXPECT_EQ(memory_record_access(s.layer.get(), "mem_404", 0.7f), -1);
  EXPECT_EQ(memory_record_access(s.layer.get(), nullptr, 0.7f), -1);
}

TEST(MemoryLayer, StoredNumbersKeepTheirPointUnderACommaLocale) {
  // The locale is switched before anything is stored, so both writing and reading numbers run
  // under it. Formatting that followed the locale would store "0,750000".
  CommaLocale comma;
  if (!comma.found()) GTEST_SKIP() << "no comma-decimal locale installed";
  Scene s;
  QZ_MemoryLink l{const_cast<char*>("mem_9"), QZ_LINK_SUPPORTS, 0.25f, 5, nullptr};
  QZ_MemoryMetadata md{};
  md.importance_score = 0.75;
  md.links = &l;
  md.link_count = 1;
  const std::string id = add(s.layer.get(), "m", vec(kDim, 1), &md);
  EXPECT_EQ(stored(s.db.get(), id, "importance_score"), "0.750000");
  // A comma here would do more than change the number: commas also separate the fields of the link
  // list, so the strength would be split in two.
  EXPECT_NE(stored(s.db.get(), id, "memory_links").find("\"strength\":0.2500"), std::string::npos);
  MemResults got(1);
  ASSERT_EQ(memory_get(s.layer.get(), id.c_str(), got.data()), 0);
  // Reading back under the same locale covers the other direction, since a parser expecting a
  // comma would stop at the point and return 0.
  EXPECT_EQ(got[0].metadata->importance_score, 0.75);
  EXPECT_EQ(got[0].metadata->links[0].strength, 0.25f);
}

}  // namespace memory_layer_test
