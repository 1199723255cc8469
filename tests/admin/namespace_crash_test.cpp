// Crash safety of a namespace directory: a forked child loads the directory, creates namespaces
// and inserts into them (some rows with metadata) without ever saving, and is killed with SIGKILL
// at a random moment, many times over. After each kill a new manager's load_all must find every
// acknowledged namespace and every acknowledged insert exactly once, and nothing unannounced.
//
// The child announces each step in a shared mapping before making it and acknowledges it once
// the call returned success; at most one step is in flight when the kill lands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "namespace_test_util.hpp"

namespace namespace_crash_test {

using namespace qz_test;

namespace {

constexpr size_t kCapacity = 1 << 16;  // inserts one child can announce
constexpr size_t kMaxNew = 64;         // namespaces one child can create
constexpr size_t kTableSize = 256;     // namespaces one manager holds (admin/namespace.h)

struct Insert {
  uint32_t ns;  // index into the child's namespace list: known ones first, then its new ones
  uint32_t id;
  uint32_t with_meta;
};

struct Shared {
  std::atomic<int> failure;  // set by the child when a step it expected to succeed failed
  std::atomic<uint64_t> started, acked;
  Insert inserts[kCapacity];
  std::atomic<uint32_t> ns_started, ns_acked;
  char new_names[kMaxNew][64];
};

// Name -> the ids acknowledged in it (and whether each carries its "id" pair).
using Model = std::map<std::string, std::map<uint32_t, bool>>;

[[noreturn]] void run_child(const std::string& base, const std::vector<std::string>& known,
                            Shared* sh, int round, unsigned seed) {
  QZ_NamespaceManager* m = namespace_manager_create(base.c_str());
  if (!m) _exit(2);
  if (namespace_manager_load_all(m) != static_cast<int>(known.size())) {
    sh->failure.store(1);
    _exit(3);
  }
  std::vector<QZ_Namespace*> spaces;
  std::vector<size_t> dims;
  for (const std::string& n : known) {
    spaces.push_back(namespace_get(m, n.c_str()));
    dims.push_back(database_dimension(namespace_get_db(spaces.back())));
  }
  std::mt19937 gen(seed);
  uint32_t next_id = static_cast<uint32_t>(round) * 1000000u;
  for (uint64_t n = 0; n < kCapacity;) {
    // New namespaces only while the table has room: how many earlier children made depends on
    // when they were killed, and a refused create would end the child as a failure.
    const bool room = sh->ns_started.load() < kMaxNew && spaces.size() < kTableSize;
    if (spaces.empty() || (gen() % 10 == 0 && room)) {
      uint32_t j = sh->ns_started.load();
      std::string name = "r" + std::to_string(round) + "_" + std::to_string(j);
      std::memcpy(sh->new_names[j], name.c_str(), name.size() + 1);
      size_t dim = 3 + gen() % 4;
      // KD-tree namespaces only reopen through their manifest; HNSW ones also without it.
      QZ_NamespaceConfig c =
          ns_config(name.c_str(), dim, j % 2 ? QZ_NS_INDEX_KDTREE : QZ_NS_INDEX_HNSW);
      sh->ns_started.store(j + 1);
      QZ_Namespace* ns = namespace_create(m, &c);
      if (!ns) {
        sh->failure.store(2);
        _exit(4);
      }
      sh->ns_acked.store(j + 1);
      spaces.push_back(ns);
      dims.push_back(dim);
      continue;
    }
    Insert e{static_cast<uint32_t>(gen() % spaces.size()), next_id++, gen() % 3 == 0};
    sh->inserts[n] = e;
    sh->started.store(n + 1);
    std::vector<float> v(dims[e.ns], 0.25f);
    v[0] = static_cast<float>(e.id);  // exact: ids stay below 2^24
    int rc;
    if (e.with_meta) {
      std::string id = std::to_string(e.id);
      const char* keys[] = {"id", "extra"};
      const char* values[] = {id.c_str(), "x"};
      rc = namespace_add_vector_with_metadata(spaces[e.ns], v.data(), v.size(), keys, values, 2);
    } else {
      rc = namespace_add_vector(spaces[e.ns], v.data(), v.size());
    }
    if (rc != 0) {
      sh->failure.store(3);
      _exit(5);
    }
    sh->acked.store(++n);
  }
  for (;;) pause();  // never ends by itself: the parent kills it
}

// Compares the reopened directory with the model plus the one step that may have been in flight,
// then brings the model and the list of names to what was found.
bool verify(const std::string& base, Model& model, std::vector<std::string>& known,
            const Shared* sh, std::string* why) {
  // The child's namespace list: the known ones, then those it created.
  std::vector<std::string> names = known;
  const uint32_t ns_started = sh->ns_started.load(), ns_acked = sh->ns_acked.load();
  for (uint32_t j = 0; j < ns_started; ++j) names.emplace_back(sh->new_names[j]);
  for (uint32_t j = 0; j < ns_acked; ++j) model[sh->new_names[j]];
  const uint64_t acked = sh->acked.load(), started = sh->started.load();
  Model maybe;  // the in-flight insert
  for (uint64_t i = 0; i < started; ++i) {
    const Insert& e = sh->inserts[i];
    (i < acked ? model : maybe)[names[e.ns]][e.id] = e.with_meta != 0;
  }

  Manager m = make_manager(base);
  int loaded = namespace_manager_load_all(m.get());
  if (loaded < static_cast<int>(model.size())) {
    *why = "load_all found " + std::to_string(loaded) + " of " + std::to_string(model.size()) +
           " namespaces";
    return false;
  }
  char** listed = nullptr;
  size_t count = 0;
  if (namespace_list(m.get(), &listed, &count) != 0) {
    *why = "namespace_list failed";
    return false;
  }
  std::vector<std::string> found_names;
  for (size_t i = 0; i < count; ++i) {
    found_names.emplace_back(listed[i]);
    std::free(listed[i]);
  }
  std::free(listed);
  for (const auto& [name, ids] : model) {
    QZ_Namespace* ns = namespace_get(m.get(), name.c_str());
    if (!ns) {
      *why = "acknowledged namespace " + name + " is missing";
      return false;
    }
    std::map<long, Found> rows = rows_by_id(ns);
    for (const auto& [id, f] : rows) {
      auto want = ids.find(static_cast<uint32_t>(id));
      bool in_flight = maybe.count(name) && maybe[name].count(static_cast<uint32_t>(id));
      if (want == ids.end() && !in_flight) {
        *why = name + " holds the unannounced row " + std::to_string(id);
        return false;
      }
      if (f.copies != 1) {
        *why =
            name + " holds row " + std::to_string(id) + " " + std::to_string(f.copies) + " times";
        return false;
      }
      bool with_meta = want != ids.end() ? want->second : maybe[name][static_cast<uint32_t>(id)];
      if (f.meta != (with_meta ? std::to_string(id) : "")) {
        *why = name + " row " + std::to_string(id) + " has the wrong metadata";
        return false;
      }
      if (in_flight) model[name][static_cast<uint32_t>(id)] = with_meta;
    }
    for (const auto& [id, with_meta] : ids) {
      if (!rows.count(id)) {
        *why = name + " lost the acknowledged row " + std::to_string(id);
        return false;
      }
    }
  }
  // Namespaces beyond the model: only the one whose creation was in flight, and empty.
  for (const std::string& name : found_names) {
    if (model.count(name)) continue;
    if (ns_started == ns_acked || name != sh->new_names[ns_acked]) {
      *why = "unexpected namespace " + name;
      return false;
    }
    if (namespace_count(namespace_get(m.get(), name.c_str())) != 0) {
      *why = "the namespace created in flight holds rows";
      return false;
    }
    model[name];
  }
  known = found_names;
  return true;
}

}  // namespace

TEST(NamespaceCrash, AcknowledgedInsertsSurviveSigkill) {
  TempDir dir;
  const std::string base = dir.file("spaces");
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = static_cast<Shared*>(mem);
  Model model;
  std::vector<std::string> known;
  std::mt19937 gen(20261216u);
  const int kKills = 12;
  uint64_t inserts = 0;
  for (int round = 0; round < kKills; ++round) {
    std::memset(mem, 0, sizeof(Shared));
    const unsigned seed = gen();
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_child(base, known, sh, round + 1, seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + gen() % 400));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself (status " << status << ", failure " << sh->failure.load()
        << ")";
    inserts += sh->acked.load();
    std::string why;
    ASSERT_TRUE(verify(base, model, known, sh, &why)) << "after kill " << round << ": " << why;
  }
  munmap(mem, sizeof(Shared));
  size_t rows = 0;
  for (const auto& [name, ids] : model) rows += ids.size();
  std::cout << "[ crash    ] " << kKills << " kills, " << inserts << " acknowledged inserts, "
            << model.size() << " namespaces, " << rows << " rows at the end\n";
  EXPECT_GT(inserts, 0u);
}

}  // namespace namespace_crash_test
