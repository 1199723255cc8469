// rest_route from several threads on one database: reads of rows never see a row half updated,
// and inserts, updates, deletes and searches run beside them without a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/rest.h"
#include "api/rest_test_util.hpp"

namespace rest_concurrency_test {

namespace {

TEST(RestConcurrency, RowReadsBesideWrites) {
  constexpr size_t kDim = 16;
  constexpr size_t kRows = 32;
  rest_test::Service s(kDim, QZ_INDEX_TYPE_KDTREE);
  // Every write stores a row of one repeated value, so a torn read shows two values.
  auto row = [](int v) {
    std::string d = "[";
    for (size_t i = 0; i < kDim; ++i) d += (i ? "," : "") + std::to_string(v);
    return d + "]";
  };
  for (size_t i = 0; i < kRows; ++i)
    ASSERT_EQ(s.call(QZ_HTTP_POST, "/vectors", ("{\"data\":" + row(0) + "}").c_str()).status, 201);

  std::atomic<int> torn{0}, bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        const std::string url = "/vectors/" + std::to_string((i * 7 + w) % kRows);
        const std::string body = "{\"data\":" + row(i + 1) + "}";
        QZ_HttpRequest put = rest_test::request(QZ_HTTP_PUT, url.c_str(), body.c_str());
        QZ_HttpResponse* r = rest_route(&s.ctx, &put);
        if (!r || (r->status != 200 && r->status != 500)) ++bad;
        rest_response_free(r);
        if (i % 50 == 49) {
          const std::string del = "/vectors/" + std::to_string((i + w) % kRows);
          QZ_HttpRequest d = rest_test::request(QZ_HTTP_DELETE, del.c_str());
          rest_response_free(rest_route(&s.ctx, &d));
          QZ_HttpRequest add = rest_test::request(QZ_HTTP_POST, "/vectors", body.c_str());
          rest_response_free(rest_route(&s.ctx, &add));
        }
      }
    });
  for (int rd = 0; rd < 2; ++rd)
    threads.emplace_back([&, rd] {
      for (int i = 0; i < 400; ++i) {
        const std::string url = "/vectors/" + std::to_string((i * 5 + rd) % kRows);
        QZ_HttpRequest get = rest_test::request(QZ_HTTP_GET, url.c_str());
        QZ_HttpResponse* r = rest_route(&s.ctx, &get);
        if (!r) {
          ++bad;
          continue;
        }
        if (r->status == 200) {
          rest_test::Json t(json_parse(r->body, nullptr));
          const QZ_JsonValue* data = json_object_get(t.get(), "data");
          double first = 0, v = 0;
          json_get_number(json_array_get(data, 0), &first);
          for (size_t j = 0; j < json_array_length(data); ++j) {
            json_get_number(json_array_get(data, j), &v);
            if (v != first) ++torn;
          }
          if (json_array_length(data) != kDim) ++bad;
        } else if (r->status != 404) {
          ++bad;
        }
        rest_response_free(r);
        const std::string q = "{\"query\":" + row(i) + ",\"k\":3}";
        QZ_HttpRequest search = rest_test::request(QZ_HTTP_POST, "/search", q.c_str());
        QZ_HttpResponse* sr = rest_route(&s.ctx, &search);
        if (!sr || sr->status != 200) ++bad;
        rest_response_free(sr);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

namespace {

// Concurrent POST /vectors: each reply names the row that holds that request's own vector.
TEST(RestConcurrency, InsertedRowNumbersAreTheRequestsOwn) {
  rest_test::Service s(2, QZ_INDEX_TYPE_FLAT);
  constexpr int kThreads = 4, kEach = 100;
  std::atomic<int> wrong{0};
  std::vector<std::vector<size_t>> reported(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "{\"data\":[" + std::to_string(t) + "," + std::to_string(i) + "]}";
        QZ_HttpRequest post = rest_test::request(QZ_HTTP_POST, "/vectors", body.c_str());
        rest_test::Reply r = rest_test::take(rest_route(&s.ctx, &post));
        double n = -1;
        if (r.status != 201 ||
            json_get_number(json_array_get(json_object_get(r.tree.get(), "indices"), 0), &n) !=
                QZ_JSON_OK) {
          ++wrong;
          n = -1;
        }
        reported[t].push_back(static_cast<size_t>(n));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(database_count(s.db.get()), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const float* v = database_get_vector(s.db.get(), reported[t][i]);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v[0], static_cast<float>(t));
      EXPECT_EQ(v[1], static_cast<float>(i));
    }
}

}  // namespace

}  // namespace rest_concurrency_test
