// The binary protocol against a real in-memory database: exact reply bytes, every error text,
// frame limits, pipelining, counters and the SAVE target rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "api/grpc.h"
#include "api/grpc_db.hpp"
#include "grpc_test_util.hpp"
#include "storage/database.h"

namespace grpc_protocol_test {

namespace {

using qzt::Client;
using qzt::Reply;
using Bytes = std::vector<uint8_t>;

// A database served on a free loopback port.
struct Served {
  QZ_Database* db = nullptr;
  QZ_GrpcServer* server = nullptr;
  uint16_t port = 0;

  explicit Served(size_t dim = 2, size_t max_message = 0, size_t threads = 2) {
    db = db_open(nullptr, dim, QZ_INDEX_TYPE_FLAT);
    QZ_GrpcConfig cfg;
    grpc_config_init(&cfg);
    cfg.max_message_bytes = max_message;
    cfg.thread_pool_size = threads;
    testing::internal::CaptureStderr();
    server = qzt::start_on_free_port(
        cfg, [this](QZ_GrpcConfig& c) { return grpc_create(db, &c); }, &port);
    testing::internal::GetCapturedStderr();
  }
  ~Served() {
    testing::internal::CaptureStderr();
    grpc_destroy(server);
    testing::internal::GetCapturedStderr();
    db_close(db);
  }
  QZ_GrpcStats stats() const {
    QZ_GrpcStats s{};
    grpc_get_stats(server, &s);
    return s;
  }
};

Bytes u32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) qzt::put32(b, x);
  return b;
}
Bytes& floats(Bytes& b, std::initializer_list<float> v) {
  for (float f : v) qzt::putf(b, f);
  return b;
}
Bytes add_payload(std::initializer_list<float> v) {
  Bytes b = u32s({static_cast<uint32_t>(v.size())});
  return floats(b, v);
}

class GrpcProtocol : public testing::Test {
 protected:
  Served s;
  void SetUp() override { ASSERT_NE(s.server, nullptr); }
  void add(std::initializer_list<float> v) {
    Client c(s.port);
    Reply r;
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, add_payload(v), r));
    ASSERT_EQ(r.payload, qzt::status_payload(0));
  }
};

TEST_F(GrpcProtocol, StatsOnEmptyDatabaseIsA41ByteFrame) {
  Client c(s.port);
  Reply r;
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_STATS, {}, r, 0xA1B2C3D4));
  Bytes want = {0x00, 0x00, 0x00, 0x25, 0x80, 0xA1, 0xB2, 0xC3, 0xD4};
  want.resize(9 + 24, 0);
  Bytes dim = {0, 0, 0, 0, 0, 0, 0, 2};
  want.insert(want.end(), dim.begin(), dim.end());
  EXPECT_EQ(r.raw, want);

  // The worker counts a reply once send() has returned, which can be after the client has it.
  EXPECT_TRUE(qzt::eventually([&] { return s.stats().bytes_sent >= 41u; }));
  QZ_GrpcStats st = s.stats();
  EXPECT_EQ(st.total_requests, 1u);
  EXPECT_EQ(st.bytes_received, 9u);
  EXPECT_EQ(st.bytes_sent, 41u);
  EXPECT_EQ(st.errors, 0u);
  EXPECT_GE(st.avg_latency_us, 0.0);

  ASSERT_TRUE(c.call(QZ_GRPC_MSG_HEALTH, {1, 2, 3}, r, 5));  // payload ignored
  EXPECT_EQ(r.raw, (Bytes{0, 0, 0, 9, 0x80, 0, 0, 0, 5, 0, 0, 0, 0}));
}

TEST_F(GrpcProtocol, AddSearchGetDeleteUpdateBytes) {
  add({0.0f, 0.0f});
  add({3.0f, 4.0f});
  add({1.0f, 0.0f});
  Client c(s.port);
  Reply r;

  // Search: hit numbers are list positions 0, 1, 2, whatever the rows are.
  Bytes q = u32s({2, 3, QZ_DISTANCE_EUCLIDEAN});
  floats(q, {3.0f, 4.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_SEARCH, q, r));
  EXPECT_EQ(r.payload.size(), 4u + 3 * 8);
  EXPECT_EQ(qzt::get32(r.payload.data()), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(qzt::get32(r.payload.data() + 4 + 8 * i), i);
  EXPECT_EQ(qzt::getf(r.payload.data() + 8), 0.0f);
  EXPECT_FLOAT_EQ(qzt::getf(r.payload.data() + 16), std::sqrt(20.0f));  // row 2 (1,0)
  EXPECT_FLOAT_EQ(qzt::getf(r.payload.data() + 24), 5.0f);              // row 0 (0,0)

  // A k far beyond the rows returns the rows; k 0 fails.
  q = u32s({2, 1000000000u, 0});
  floats(q, {0.0f, 0.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_SEARCH, q, r));
  EXPECT_EQ(qzt::get32(r.payload.data()), 3u);
  q = u32s({2, 0, 0});
  floats(q, {0.0f, 0.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_SEARCH, q, r));
  EXPECT_EQ(r.payload, qzt::error_payload("search failed"));

  // GET of a row, past the count, and of a deleted row (still returned).
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_GET, u32s({1}), r));
  Bytes v = u32s({2});
  EXPECT_EQ(r.payload, floats(v, {3.0f, 4.0f}));
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_GET, u32s({3}), r));
  EXPECT_EQ(r.payload, qzt::error_payload("vector not found"));
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_DELETE, u32s({1}), r));
  EXPECT_EQ(r.payload, qzt::status_payload(0));
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_GET, u32s({1}), r));
  v = u32s({2});
  EXPECT_EQ(r.payload, floats(v, {3.0f, 4.0f}));
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_DELETE, u32s({99}), r));
  EXPECT_EQ(r.payload, qzt::status_payload(-1));

  // UPDATE: live row, wrong dimension, deleted row.
  Bytes u = u32s({2, 2});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_UPDATE, floats(u, {7.0f, 8.0f}), r));
  EXPECT_EQ(r.payload, qzt::status_payload(0));
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_GET, u32s({2}), r));
  v = u32s({2});
  EXPECT_EQ(r.payload, floats(v, {7.0f, 8.0f}));
  u = u32s({2, 1});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_UPDATE, floats(u, {7.0f}), r));
  EXPECT_EQ(r.payload, qzt::status_payload(-1));
  u = u32s({1, 2});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_UPDATE, floats(u, {7.0f, 8.0f}), r));
  EXPECT_EQ(r.payload, qzt::status_payload(-1));

  // STATS after the traffic: the database's own counters, its count and dimension.
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_STATS, {}, r));
  QZ_DBStats db_stats{};
  db_get_stats(s.db, &db_stats);
  EXPECT_EQ(qzt::get64(r.payload.data()), 3u);
  EXPECT_EQ(qzt::get64(r.payload.data() + 8), db_stats.total_queries);
  EXPECT_EQ(qzt::get64(r.payload.data() + 16), 3u);
  EXPECT_EQ(qzt::get64(r.payload.data() + 24), 2u);
}

TEST_F(GrpcProtocol, BatchSearchPadsEveryQueryToK) {
  add({0.0f, 0.0f});
  add({1.0f, 0.0f});
  add({0.0f, 2.0f});
  Client c(s.port);
  Reply r;
  Bytes q = u32s({2, 2, 5, QZ_DISTANCE_EUCLIDEAN});
  floats(q, {0.0f, 0.0f, 1.0f, 0.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_BATCH_SEARCH, q, r));
  ASSERT_EQ(r.payload.size(), 4u + 2 * 44);
  EXPECT_EQ(qzt::get32(r.payload.data()), 2u);
  const float want[2][5] = {{0.0f, 1.0f, 2.0f, 0.0f, 0.0f}, {0.0f, 1.0f, std::sqrt(5.0f), 0, 0}};
  for (int i = 0; i < 2; ++i) {
    const uint8_t* b = r.payload.data() + 4 + 44 * i;
    EXPECT_EQ(qzt::get32(b), 5u);
    for (uint32_t j = 0; j < 5; ++j) {
      EXPECT_EQ(qzt::get32(b + 4 + 8 * j), j);
      EXPECT_FLOAT_EQ(qzt::getf(b + 8 + 8 * j), want[i][j]) << i << " " << j;
    }
  }
  // Batch add, then the same batch search sees the new rows.
  Bytes ba = u32s({2, 2});
  floats(ba, {5.0f, 5.0f, 6.0f, 6.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_BATCH_ADD, ba, r));
  EXPECT_EQ(r.payload, qzt::status_payload(0));
  EXPECT_EQ(database_count(s.db), 5u);
  ba = u32s({1, 3});
  floats(ba, {5.0f, 5.0f, 6.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_BATCH_ADD, ba, r));
  EXPECT_EQ(r.payload, qzt::status_payload(-1));  // wrong dimension, refused by the database
}

// Entries past the rows held take at most 1 MiB of a batch reply, whatever k asks for; replies
// that need no more than that are as before.
TEST_F(GrpcProtocol, BatchSearchPaddingIsBounded) {
  add({0.0f, 0.0f});
  add({1.0f, 0.0f});
  add({0.0f, 2.0f});
  constexpr uint32_t kPad = (1u << 20) / 8;  // padding entries that fit
  const struct {
    uint32_t q, k;
    bool served;
  } cases[] = {
      {1, 3, true},
      {2, 5, true},
      {1, 3 + kPad, true},
      {1, 3 + kPad + 1, false},
      {2, 3 + kPad / 2, true},
      {2, 3 + kPad / 2 + 1, false},
      {1, 2000000, false},  // a 33-byte frame asking for a 16 MB reply
      {4, 0xFFFFFFFFu, false},
  };
  Client c(s.port);
  for (const auto& k : cases) {
    Bytes b = u32s({k.q, 2, k.k, QZ_DISTANCE_EUCLIDEAN});
    for (uint32_t i = 0; i < k.q; ++i) floats(b, {0.0f, 0.0f});
    Reply r;
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_BATCH_SEARCH, b, r)) << k.q << " " << k.k;
    if (!k.served) {
      EXPECT_EQ(r.payload, qzt::error_payload("batch search failed")) << k.q << " " << k.k;
      continue;
    }
    ASSERT_EQ(r.payload.size(), 4 + k.q * (4 + 8 * size_t{k.k})) << k.q << " " << k.k;
    const uint8_t* last = r.payload.data() + r.payload.size() - 8;  // the last query's last entry
    EXPECT_EQ(qzt::get32(last), k.k - 1);
    EXPECT_EQ(qzt::getf(last + 4), k.k > 3 ? 0.0f : 2.0f);
  }
}

TEST_F(GrpcProtocol, EmptyDatabaseSearchesAnswerNoHits) {
  Client c(s.port);
  Reply r;
  Bytes q = u32s({2, 4, 0});
  floats(q, {1.0f, 1.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_SEARCH, q, r));
  EXPECT_EQ(r.payload, u32s({0}));
  Bytes b = u32s({1, 2, 2, 0});
  floats(b, {1.0f, 1.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_BATCH_SEARCH, b, r));
  Bytes want = u32s({1, 2});
  qzt::put32(want, 0);
  qzt::putf(want, 0.0f);
  qzt::put32(want, 1);
  qzt::putf(want, 0.0f);
  EXPECT_EQ(r.payload, want);
}

TEST_F(GrpcProtocol, EveryErrorTextFromAMinimalFrame) {
  add({1.0f, 2.0f});
  const uint32_t huge = 0xFFFFFFFFu;
  struct Case {
    uint8_t type;
    Bytes payload;
    const char* text;
  } cases[] = {
      {QZ_GRPC_MSG_ADD, {1, 2, 3}, "payload too short"},
      {QZ_GRPC_MSG_DELETE, {}, "payload too short"},
      {QZ_GRPC_MSG_GET, {0, 0, 0}, "payload too short"},
      {QZ_GRPC_MSG_UPDATE, u32s({0}), "payload too short"},
      {QZ_GRPC_MSG_BATCH_ADD, {0, 0, 0, 1, 0, 0, 0}, "payload too short"},
      {QZ_GRPC_MSG_SEARCH, u32s({2, 1}), "payload too short"},
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({1, 2, 1}), "payload too short"},
      {QZ_GRPC_MSG_ADD, Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, "incomplete vector data"},
      {QZ_GRPC_MSG_ADD, u32s({huge}), "incomplete vector data"},
      {QZ_GRPC_MSG_UPDATE, u32s({0, 2, 0}), "incomplete vector data"},
      {QZ_GRPC_MSG_SEARCH, u32s({2, 1, 0, 0}), "incomplete query data"},
      {QZ_GRPC_MSG_SEARCH, u32s({huge, 1, 0}), "incomplete query data"},
      {QZ_GRPC_MSG_BATCH_ADD, u32s({2, 2, 0, 0, 0}), "incomplete batch data"},
      {QZ_GRPC_MSG_BATCH_ADD, u32s({huge, huge}), "incomplete batch data"},
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({2, 2, 1, 0, 0, 0, 0}), "incomplete batch query data"},
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({huge, huge, 1, 0}), "incomplete batch query data"},
      {QZ_GRPC_MSG_GET, u32s({5}), "vector not found"},
      {QZ_GRPC_MSG_SEARCH, u32s({1, 1, 0, 0}), "search failed"},  // dimension 1 of a 2-d database
      {QZ_GRPC_MSG_SEARCH, u32s({3, 1, 0, 0, 0, 0}), "search failed"},
      {QZ_GRPC_MSG_SEARCH, u32s({2, 0, 0, 0, 0}), "search failed"},
      // Distance types are the five of QZ_DistanceType; others never reach the database.
      {QZ_GRPC_MSG_SEARCH, u32s({2, 1, 5, 0, 0}), "search failed"},
      {QZ_GRPC_MSG_SEARCH, u32s({2, 1, huge, 0, 0}), "search failed"},
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({1, 2, 1, 100, 0, 0}), "batch search failed"},
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({1, 1, 1, 0, 0}), "batch search failed"},
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({1, 2, 0, 0, 0, 0}), "batch search failed"},
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({0, 2, 1, 0}), "batch search failed"},
      // A k whose padded reply would exceed the largest frame is refused, not allocated.
      {QZ_GRPC_MSG_BATCH_SEARCH, u32s({1, 2, huge, 0, 0, 0}), "batch search failed"},
      {0, {}, "unknown message type"},
      {11, {}, "unknown message type"},
      {0x80, {}, "unknown message type"},
  };
  Client c(s.port);
  uint64_t n = 0;
  for (const Case& k : cases) {
    Reply r;
    ASSERT_TRUE(c.call(k.type, k.payload, r, static_cast<uint32_t>(++n))) << k.text;
    EXPECT_EQ(r.type, 0x80);
    EXPECT_EQ(r.payload, qzt::error_payload(k.text)) << int(k.type) << " " << k.text;
  }
  // Each failure is one request and one error, and the connection stayed open throughout.
  QZ_GrpcStats st = s.stats();
  EXPECT_EQ(st.errors, n);
  EXPECT_EQ(st.total_requests, n + 1);  // and the add
  Reply r;
  EXPECT_TRUE(c.call(QZ_GRPC_MSG_HEALTH, {}, r));
}

TEST_F(GrpcProtocol, AddPayloadBoundaries) {
  Client c(s.port);
  Reply r;
  Bytes exact = add_payload({1.0f, 2.0f});
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, exact, r));
  EXPECT_EQ(r.payload, qzt::status_payload(0));
  Bytes trailing = exact;
  trailing.push_back(0x99);  // bytes past the fields are ignored
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, trailing, r));
  EXPECT_EQ(r.payload, qzt::status_payload(0));
  exact.pop_back();
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, exact, r));
  EXPECT_EQ(r.payload, qzt::error_payload("incomplete vector data"));
  // Another dimension is the database's refusal: status -1, counted as an error.
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, add_payload({1.0f, 2.0f, 3.0f}), r));
  EXPECT_EQ(r.payload, qzt::status_payload(-1));
  EXPECT_EQ(s.stats().errors, 2u);
  EXPECT_EQ(database_count(s.db), 2u);
}

// A float whose bit pattern is a NaN or an infinity is the database's refusal: status -1 for the
// writes, the search error for the queries, and the database is as it was.
TEST_F(GrpcProtocol, NonFiniteVectorsAndQueriesAreRefused) {
  add({1.0f, 2.0f});
  add({3.0f, 4.0f});
  const uint32_t patterns[] = {0x7FC00000u /* NaN */, 0xFFC00000u /* negative NaN */,
                               0x7F800001u /* signalling NaN */, 0x7F800000u /* +inf */,
                               0xFF800000u /* -inf */};
  Client c(s.port);
  for (const uint32_t bad : patterns) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << bad << (last ? " last" : " first"));
      // The two components of a vector, the bad one first or last.
      auto pair = [&](Bytes b, float other) {
        if (last) qzt::putf(b, other);
        qzt::put32(b, bad);
        if (!last) qzt::putf(b, other);
        return b;
      };
      Bytes batch_add = u32s({2, 2});
      batch_add = pair(batch_add, 5.0f);  // refused at the first row: nothing added
      floats(batch_add, {6.0f, 6.0f});
      Bytes batch_search = u32s({2, 2, 1, QZ_DISTANCE_EUCLIDEAN});
      floats(batch_search, {0.0f, 0.0f});
      batch_search = pair(batch_search, 0.0f);
      const struct {
        uint8_t type;
        Bytes payload;
        Bytes reply;
      } cases[] = {
          {QZ_GRPC_MSG_ADD, pair(u32s({2}), 1.0f), qzt::status_payload(-1)},
          {QZ_GRPC_MSG_UPDATE, pair(u32s({0, 2}), 1.0f), qzt::status_payload(-1)},
          {QZ_GRPC_MSG_BATCH_ADD, batch_add, qzt::status_payload(-1)},
          {QZ_GRPC_MSG_SEARCH, pair(u32s({2, 2, QZ_DISTANCE_EUCLIDEAN}), 0.0f),
           qzt::error_payload("search failed")},
          {QZ_GRPC_MSG_BATCH_SEARCH, batch_search, qzt::error_payload("batch search failed")},
      };
      for (const auto& k : cases) {
        Reply r;
        ASSERT_TRUE(c.call(k.type, k.payload, r)) << int(k.type);
        EXPECT_EQ(r.payload, k.reply) << int(k.type);
      }
    }
  }
  EXPECT_EQ(database_count(s.db), 2u);
  Reply r;
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_GET, u32s({0}), r));
  Bytes v = u32s({2});
  EXPECT_EQ(r.payload, floats(v, {1.0f, 2.0f}));
  QZ_DBStats st{};
  db_get_stats(s.db, &st);
  EXPECT_EQ(st.total_inserts, 2u);
  EXPECT_EQ(st.total_queries, 0u);
}

TEST_F(GrpcProtocol, SaveOfADatabaseWithoutFileAnswersMinusOne) {
  Client c(s.port);
  Reply r;
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_SAVE, {}, r));
  EXPECT_EQ(r.payload, qzt::status_payload(-1));
  const std::string name = "copy.qz";
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_SAVE, Bytes(name.begin(), name.end()), r));
  EXPECT_EQ(r.payload, qzt::status_payload(-1));
}

// Over the wire, against a database with a file: a bare name is saved beside it; the names of
// the save's own temporary file, of logs in any case and hidden names are refused, and nothing
// is written under them.
TEST(GrpcSave, RefusedNamesWriteNothing) {
  char dir[] = "/tmp/qz_grpc_save_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string own = std::string(dir) + "/main.qz";
  QZ_Database* db = db_open(own.c_str(), 2, QZ_INDEX_TYPE_FLAT);
  ASSERT_NE(db, nullptr);
  QZ_GrpcConfig cfg;
  grpc_config_init(&cfg);
  uint16_t port = 0;
  testing::internal::CaptureStderr();
  QZ_GrpcServer* server = qzt::start_on_free_port(
      cfg, [db](QZ_GrpcConfig& c) { return grpc_create(db, &c); }, &port);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(server, nullptr);
  {
    Client c(port);
    Reply r;
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, add_payload({1.0f, 2.0f}), r));
    const struct {
      std::string name;
      int32_t status;
    } cases[] = {{"copy.qz", 0},    {"main.qz.tmp", -1}, {"main.qz.TMP", -1},
                 {"other.wal", -1}, {"x.WAL", -1},       {".hidden", -1}};
    for (const auto& k : cases) {
      ASSERT_TRUE(c.call(QZ_GRPC_MSG_SAVE, Bytes(k.name.begin(), k.name.end()), r)) << k.name;
      EXPECT_EQ(r.payload, qzt::status_payload(k.status)) << k.name;
      const std::string path = std::string(dir) + "/" + k.name;
      EXPECT_EQ(access(path.c_str(), F_OK) == 0, k.status == 0) << k.name;
      std::remove(path.c_str());
    }
  }
  testing::internal::CaptureStderr();
  grpc_destroy(server);
  testing::internal::GetCapturedStderr();
  db_close(db);
  for (const std::string& f :
       {own, own + ".wal", own + ".tmp", std::string(dir) + "/.main.qz.lock"})
    std::remove(f.c_str());
  EXPECT_EQ(rmdir(dir), 0);
}

TEST_F(GrpcProtocol, PipelinedFramesAnsweredInOrder) {
  add({1.0f, 1.0f});
  Bytes all;
  const uint32_t n = 200;
  for (uint32_t i = 0; i < n; ++i) {
    Bytes f;
    switch (i % 4) {
      case 0:
        f = qzt::frame(QZ_GRPC_MSG_STATS, 1000 + i, {});
        break;
      case 1:
        f = qzt::frame(QZ_GRPC_MSG_GET, 1000 + i, u32s({0}));
        break;
      case 2:
        f = qzt::frame(QZ_GRPC_MSG_HEALTH, 1000 + i, {});
        break;
      default:
        f = qzt::frame(42, 1000 + i, {});
        break;
    }
    all.insert(all.end(), f.begin(), f.end());
  }
  Client c(s.port);
  ASSERT_TRUE(c.send_bytes(all));
  const size_t sizes[4] = {32, 12, 4, 4 + 20};
  for (uint32_t i = 0; i < n; ++i) {
    Reply r;
    ASSERT_TRUE(c.recv_reply(r)) << i;
    EXPECT_EQ(r.id, 1000 + i);
    EXPECT_EQ(r.payload.size(), sizes[i % 4]) << i;
  }
  QZ_GrpcStats st = s.stats();
  EXPECT_EQ(st.total_requests, n + 1);
  EXPECT_EQ(st.errors, n / 4);
}

TEST_F(GrpcProtocol, LargeFramesPastTheReceiveBuffer) {
  // 300 vectors of 2 floats in one BATCH_ADD is small; 20000 is 160 kB, past the 64 kB buffer.
  const uint32_t n = 20000;
  Bytes ba = u32s({n, 2});
  for (uint32_t i = 0; i < n; ++i) floats(ba, {static_cast<float>(i), 1.0f});
  Client c(s.port);
  Reply r;
  // Twice in one send, so the second frame begins inside the first one's tail.
  Bytes two = qzt::frame(QZ_GRPC_MSG_BATCH_ADD, 1, ba);
  Bytes again = qzt::frame(QZ_GRPC_MSG_BATCH_ADD, 2, ba);
  two.insert(two.end(), again.begin(), again.end());
  ASSERT_TRUE(c.send_bytes(two));
  for (uint32_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(c.recv_reply(r));
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.payload, qzt::status_payload(0));
  }
  EXPECT_EQ(database_count(s.db), 2u * n);
  ASSERT_TRUE(c.call(QZ_GRPC_MSG_GET, u32s({n + 7}), r));
  Bytes v = u32s({2});
  EXPECT_EQ(r.payload, floats(v, {7.0f, 1.0f}));
}

// Frame lengths at and beyond the limit, on a server whose largest frame is 64 bytes.
TEST(GrpcFrames, LengthLimits) {
  Served s(2, 64);
  ASSERT_NE(s.server, nullptr);
  {
    Client c(s.port);
    Reply r;
    // length 64 exactly: an ADD with 59 payload bytes (trailing bytes ignored).
    Bytes p = add_payload({1.0f, 2.0f});
    p.resize(59, 0);
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_ADD, p, r));
    EXPECT_EQ(r.payload, qzt::status_payload(0));
  }
  for (uint32_t bad : {0u, 4u, 65u, 0xFFFFFFFFu}) {
    Client c(s.port);
    Bytes f = u32s({bad});
    f.resize(f.size() + 5, 0);
    ASSERT_TRUE(c.send_bytes(f));
    EXPECT_TRUE(c.closed_by_peer()) << bad;
  }
  {
    // Only the 4 length bytes of a bad frame: closed without waiting for more.
    Client c(s.port);
    ASSERT_TRUE(c.send_bytes(u32s({3})));
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // A frame cut short by the client's close: nothing is handled.
    Client c(s.port);
    Bytes f = qzt::frame(QZ_GRPC_MSG_ADD, 1, add_payload({1.0f, 2.0f}));
    f.resize(f.size() - 3);
    ASSERT_TRUE(c.send_bytes(f));
  }
  // Replies must fit the largest frame too: 6 hits are a 57-byte frame, 7 would be 65.
  {
    Client c(s.port);
    Reply r;
    Bytes ba = u32s({8, 2});
    for (int i = 0; i < 8; ++i) floats(ba, {static_cast<float>(i), 0.0f});
    ba.resize(59);  // the largest frame holds 6 of the 8 vectors
    ba[3] = 6;
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_BATCH_ADD, ba, r));
    EXPECT_EQ(r.payload, qzt::status_payload(0));
    Bytes q = u32s({2, 6, 0});
    floats(q, {0.0f, 0.0f});
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_SEARCH, q, r));
    EXPECT_EQ(r.payload.size(), 4u + 6 * 8);
    q[7] = 7;
    ASSERT_TRUE(c.call(QZ_GRPC_MSG_SEARCH, q, r));
    EXPECT_EQ(r.payload, qzt::error_payload("search failed"));
  }
  QZ_GrpcStats st = s.stats();
  EXPECT_EQ(st.total_requests, 4u);  // the rejected lengths were never counted
}

}  // namespace

}  // namespace grpc_protocol_test
