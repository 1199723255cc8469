// Crash safety: a forked child inserts, updates and deletes on several threads (3, and 16 so that
// many writers share each group write of the log), with saves and compactions in between, and is
// killed with SIGKILL at a random moment, many times over. After
// each kill the database must open, hold every acknowledged write exactly once, and hold nothing
// unacknowledged except, per thread, the one write that was in flight.
//
// The child announces each write in a shared mapping before the call and acknowledges it after
// the call returned 0; the parent rebuilds the expected state from those announcements.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "storage/database_file_util.hpp"

namespace database_crash_test {

using namespace qz_test;

namespace {

constexpr size_t kDim = 4;
constexpr int kMaxThreads = 16;
constexpr size_t kCapacity = 1 << 16;  // writes one thread can announce per run

enum Op : uint32_t { kInsert = 1, kUpdateMeta, kUpdateVector, kDelete };

struct Entry {
  uint32_t op;
  uint64_t id;
};

// One writer thread's announcements: entries [0, acked) returned 0; entry `acked` is in flight
// when started > acked.
struct Lane {
  std::atomic<uint64_t> started;
  std::atomic<uint64_t> acked;
  Entry entries[kCapacity];
};

struct Shared {
  std::atomic<int> failure;  // set by the child when a write answered what the model forbids
  Lane lanes[kMaxThreads];
};

struct State {
  uint32_t meta_version = 0;
  uint32_t vector_version = 0;
  bool operator==(const State& o) const {
    return meta_version == o.meta_version && vector_version == o.vector_version;
  }
};
using Model = std::map<uint64_t, State>;

void vector_of(uint64_t id, uint32_t version, float* out) {
  out[0] = static_cast<float>(id % 100000);
  out[1] = static_cast<float>(id / 100000);
  out[2] = static_cast<float>(version);
  out[3] = 1.0f;
}

std::string filter_for(uint64_t id) { return "id == '" + std::to_string(id) + "'"; }

// Applies one write to the model.
void apply_entry(Model& m, const Entry& e) {
  switch (e.op) {
    case kInsert:
      m[e.id] = State{};
      break;
    case kUpdateMeta:
      ++m[e.id].meta_version;
      break;
    case kUpdateVector:
      ++m[e.id].vector_version;
      break;
    case kDelete:
      m.erase(e.id);
      break;
  }
}

// The child: writers on `writers` threads, saves and compactions on one more. Never returns.
[[noreturn]] void run_child(const std::string& path, QZ_IndexType type, int writers, Model model,
                            uint64_t id_base, Shared* sh, unsigned seed) {
  QZ_Database* db = db_open(path.c_str(), kDim, type);
  if (!db) _exit(2);
  db_set_deleted_ratio_threshold(db, 0.0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 gen(seed * 31 + static_cast<unsigned>(t));
      // This thread's share of the rows that exist, and what it inserts itself.
      Model mine;
      for (const auto& [id, st] : model)
        if (id % writers == static_cast<uint64_t>(t)) mine[id] = st;
      uint64_t next = id_base + static_cast<uint64_t>(t);
      Lane& lane = sh->lanes[t];
      for (uint64_t n = 0; n < kCapacity && !stop; ++n) {
        Entry e{kInsert, 0};
        unsigned dice = gen() % 100;
        if (mine.empty() || dice < 45) {
          e.id = next;
          next += writers;
        } else {
          auto it = mine.begin();
          std::advance(it, gen() % mine.size());
          e.id = it->first;
          e.op = dice < 65 ? kUpdateMeta : dice < 82 ? kUpdateVector : kDelete;
        }
        lane.entries[n] = e;
        lane.started.store(n + 1);
        State after = mine.count(e.id) ? mine[e.id] : State{};
        int rc = -1;
        std::string f = filter_for(e.id);
        float v[kDim];
        if (e.op == kInsert) {
          std::string id = std::to_string(e.id);
          const char* keys[] = {"id", "m"};
          const char* values[] = {id.c_str(), "0"};
          vector_of(e.id, 0, v);
          rc = db_add_vector_with_rich_metadata(db, v, kDim, keys, values, 2);
        } else if (e.op == kUpdateMeta) {
          std::string id = std::to_string(e.id), m = std::to_string(after.meta_version + 1);
          const char* keys[] = {"id", "m"};
          const char* values[] = {id.c_str(), m.c_str()};
          rc = db_update_metadata_by_filter(db, f.c_str(), keys, values, 2) == 1 ? 0 : -1;
        } else if (e.op == kUpdateVector) {
          vector_of(e.id, after.vector_version + 1, v);
          rc = db_update_by_filter(db, f.c_str(), v, kDim) == 1 ? 0 : -1;
        } else {
          rc = db_delete_by_filter(db, f.c_str()) == 1 ? 0 : -1;
        }
        if (rc != 0) {
          sh->failure.store(static_cast<int>(e.op));
          _exit(3);
        }
        apply_entry(mine, e);
        lane.acked.store(n + 1);
      }
    });
  }
  std::mt19937 gen(seed);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + gen() % 15));
    switch (gen() % 4) {
      case 0:
      case 1:
        db_save(db, nullptr);
        break;
      case 2:
        db_compact(db);
        break;
      default:
        db_save(db, (path + ".copy").c_str());
    }
  }
}

// Checks the reopened database against the model plus the in-flight writes, then brings the
// model to what was found. Returns false with a message on any mismatch.
bool verify(const std::string& path, QZ_IndexType type, Model& model, const Shared* sh,
            std::string* why) {
  Db db(db_open(path.c_str(), kDim, type));
  if (!db) {
    *why = "the database does not open";
    return false;
  }
  std::map<uint64_t, State> found;
  std::vector<QZ_ScrollResult> page(512);
  for (size_t offset = 0;; offset += page.size()) {
    int n = db_scroll(db.get(), offset, page.size(), page.data());
    for (int i = 0; i < n; ++i) {
      QZ_Vector view{kDim, const_cast<float*>(page[i].data), page[i].metadata};
      const char* id = vector_get_metadata(&view, "id");
      const char* m = vector_get_metadata(&view, "m");
      if (!id || !m) {
        *why = "a row without its pairs";
        return false;
      }
      uint64_t key = std::stoull(id);
      State st{static_cast<uint32_t>(std::stoul(m)), static_cast<uint32_t>(page[i].data[2])};
      float want[kDim];
      vector_of(key, st.vector_version, want);
      if (std::memcmp(want, page[i].data, sizeof want) != 0) {
        *why = "row " + std::string(id) + " holds another vector";
        return false;
      }
      if (!found.emplace(key, st).second) {
        *why = "row " + std::string(id) + " appears twice";
        return false;
      }
    }
    if (n < static_cast<int>(page.size())) break;
  }
  // Acknowledged writes must all be there; each in-flight one may or may not be.
  std::vector<Entry> in_flight;
  for (const Lane& lane : sh->lanes) {
    uint64_t acked = lane.acked.load(), started = lane.started.load();
    for (uint64_t i = 0; i < acked; ++i) apply_entry(model, lane.entries[i]);
    if (started > acked) in_flight.push_back(lane.entries[acked]);
  }
  for (const Entry& e : in_flight) {
    Model after = model;
    apply_entry(after, e);
    auto f = found.find(e.id);
    auto b = model.find(e.id), a = after.find(e.id);
    bool same_before =
        (f == found.end()) == (b == model.end()) && (f == found.end() || f->second == b->second);
    bool same_after =
        (f == found.end()) == (a == after.end()) && (f == found.end() || f->second == a->second);
    if (same_after && !same_before) model = after;
    if (!same_before && !same_after) {
      *why = "in-flight write to " + std::to_string(e.id) + " half applied";
      return false;
    }
  }
  if (found.size() != model.size()) {
    *why =
        "expected " + std::to_string(model.size()) + " rows, found " + std::to_string(found.size());
    return false;
  }
  for (const auto& [id, st] : model) {
    auto f = found.find(id);
    if (f == found.end() || !(f->second == st)) {
      *why = "row " + std::to_string(id) + (f == found.end() ? " is missing" : " is stale");
      return false;
    }
  }
  return true;
}

// Index type and number of writer threads.
class CrashTest : public ::testing::TestWithParam<std::tuple<QZ_IndexType, int>> {};

}  // namespace

TEST_P(CrashTest, AcknowledgedWritesSurviveSigkill) {
  const auto [type, threads] = GetParam();
  TempDir dir;
  const std::string path = dir.file("crash.db");
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = static_cast<Shared*>(mem);
  Model model;
  std::mt19937 gen(20240601u + static_cast<unsigned>(type) + static_cast<unsigned>(threads));
  const int kKills = 20;
  int survived = 0;
  uint64_t writes = 0;
  for (int round = 0; round < kKills; ++round) {
    std::memset(mem, 0, sizeof(Shared));
    const uint64_t id_base = static_cast<uint64_t>(round + 1) * 1000000;
    const unsigned seed = gen();
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_child(path, type, threads, model, id_base, sh, seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 250));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself (status " << status << ", failed op " << sh->failure.load()
        << ")";
    for (const Lane& lane : sh->lanes) writes += lane.acked.load();
    std::string why;
    ASSERT_TRUE(verify(path, type, model, sh, &why)) << "after kill " << round << ": " << why;
    ++survived;
  }
  munmap(mem, sizeof(Shared));
  std::cout << "[ crash    ] " << survived << " kills survived, " << writes
            << " acknowledged writes, " << model.size() << " rows at the end\n";
  RecordProperty("kills_survived", survived);
  EXPECT_EQ(survived, kKills);
}

std::string crash_case_name(const ::testing::TestParamInfo<CrashTest::ParamType>& p) {
  const QZ_IndexType type = std::get<0>(p.param);
  return std::string(type == QZ_INDEX_TYPE_KDTREE ? "KdTree" : "Flat") +
         std::to_string(std::get<1>(p.param)) + "Writers";
}

INSTANTIATE_TEST_SUITE_P(Types, CrashTest,
                         ::testing::Values(std::make_tuple(QZ_INDEX_TYPE_KDTREE, 3),
                                           std::make_tuple(QZ_INDEX_TYPE_FLAT, 3),
                                           std::make_tuple(QZ_INDEX_TYPE_FLAT, 16)),
                         crash_case_name);

}  // namespace database_crash_test
