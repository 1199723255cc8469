// Every allocation of the main database calls failing in turn: for each N the Nth allocation of
// the call fails (null from malloc and its kin, std::bad_alloc from operator new), in a forked
// child where no call ran before on the calling thread, so no thread cache or once-made state of
// an earlier call hides it. The call must not abort, must answer its failure (errno ENOMEM) or
// succeed, and must leave each row it touched wholly there or wholly absent; the handle then
// takes the next insert and every acknowledged row survives a reopen.
//
// The allocator is replaced in this program (the only one of its kind in the area, so no other
// test shares it): it forwards to the real one (the sanitizer's under ASan, found with
// dlsym(RTLD_NEXT)) and fails only while armed. An LD_PRELOAD interposer would not see the
// allocations under the sanitizers, whose own allocator comes first.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "core/replaced_new.hpp"
#include "core/temp_dir_util.hpp"
#include "quazimbrel.h"

namespace alloc_fault_slow_test {
namespace {

// ---- The interposer -------------------------------------------------------------------------

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using AlignedFn = void* (*)(size_t, size_t);

struct RealAllocator {
  MallocFn malloc;
  CallocFn calloc;
  ReallocFn realloc;
  FreeFn free;
  PosixMemalignFn posix_memalign;
  AlignedFn aligned_alloc;
  AlignedFn memalign;
};

RealAllocator g_real;
bool g_resolved = false;
bool g_resolving = false;

// dlsym allocates while it looks the real functions up: those requests are served from here
// (zeroed, never reused, never freed).
alignas(std::max_align_t) char g_boot[1 << 16];
size_t g_boot_used = 0;

// The sanitizer's runtime allocates before it is ready: code it reaches by then must not be
// instrumented, and so takes the compiler's atomics rather than std::atomic's functions.
#define QZ_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

QZ_UNINSTRUMENTED void* boot_alloc(size_t n) noexcept {
  n = (n + 15) & ~size_t{15};
  if (n > sizeof g_boot - g_boot_used) return nullptr;
  void* p = g_boot + g_boot_used;
  g_boot_used += n;
  return p;
}

QZ_UNINSTRUMENTED bool is_boot(const void* p) noexcept {
  return static_cast<const char*>(p) >= g_boot &&
         static_cast<const char*>(p) < g_boot + sizeof g_boot;
}

// The first allocations come before main, on one thread.
QZ_UNINSTRUMENTED bool resolved() noexcept {
  if (__atomic_load_n(&g_resolved, __ATOMIC_ACQUIRE)) return true;
  if (g_resolving) return false;
  g_resolving = true;
  RealAllocator r;
  r.malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  r.calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  r.realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  r.free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  r.posix_memalign = reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
  r.aligned_alloc = reinterpret_cast<AlignedFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
  r.memalign = reinterpret_cast<AlignedFn>(dlsym(RTLD_NEXT, "memalign"));
  g_real = r;
  g_resolving = false;
  if (!r.malloc || !r.calloc || !r.realloc || !r.free || !r.posix_memalign || !r.aligned_alloc ||
      !r.memalign)
    __builtin_trap();  // the test program cannot run without them
  __atomic_store_n(&g_resolved, true, __ATOMIC_RELEASE);
  return true;
}

// Armed: allocations are counted (on every thread) and the one numbered g_fail_at fails, or with
// g_fail_on every one from it on.
bool g_armed = false;
long g_seen = 0;
long g_fail_at = 0;
bool g_fail_on = false;
bool g_fired = false;

QZ_UNINSTRUMENTED bool fail_this() noexcept {
  if (!__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE)) return false;
  const long n = __atomic_add_fetch(&g_seen, 1, __ATOMIC_RELAXED);
  const long at = __atomic_load_n(&g_fail_at, __ATOMIC_RELAXED);
  if (n != at && (n < at || !__atomic_load_n(&g_fail_on, __ATOMIC_RELAXED))) return false;
  __atomic_store_n(&g_fired, true, __ATOMIC_RELAXED);
  return true;
}

void arm(long n, bool on = false) {
  __atomic_store_n(&g_seen, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_fail_on, on, __ATOMIC_RELAXED);
  __atomic_store_n(&g_fired, false, __ATOMIC_RELAXED);
  __atomic_store_n(&g_fail_at, n, __ATOMIC_RELAXED);
  __atomic_store_n(&g_armed, true, __ATOMIC_RELEASE);
}

// True when the failure was injected.
bool disarm() {
  __atomic_store_n(&g_armed, false, __ATOMIC_RELEASE);
  return __atomic_load_n(&g_fired, __ATOMIC_RELAXED);
}

QZ_UNINSTRUMENTED void* new_or_null(size_t n, size_t align) noexcept {
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

}  // namespace
}  // namespace alloc_fault_slow_test

using alloc_fault_slow_test::fail_this;
using alloc_fault_slow_test::g_real;
using alloc_fault_slow_test::resolved;

extern "C" {

QZ_UNINSTRUMENTED void* malloc(size_t n) noexcept {
  if (!resolved()) return alloc_fault_slow_test::boot_alloc(n);
  if (fail_this()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_real.malloc(n);
}

QZ_UNINSTRUMENTED void* calloc(size_t count, size_t size) noexcept {
  if (!resolved()) {
    size_t total;
    return __builtin_mul_overflow(count, size, &total) ? nullptr
                                                       : alloc_fault_slow_test::boot_alloc(total);
  }
  if (fail_this()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_real.calloc(count, size);
}

QZ_UNINSTRUMENTED void* realloc(void* p, size_t n) noexcept {
  if (p && alloc_fault_slow_test::is_boot(p)) {
    void* q = malloc(n);
    const size_t left =
        static_cast<size_t>(alloc_fault_slow_test::g_boot + sizeof alloc_fault_slow_test::g_boot -
                            static_cast<char*>(p));
    if (q) __builtin_memcpy(q, p, n < left ? n : left);
    return q;
  }
  if (!resolved()) return alloc_fault_slow_test::boot_alloc(n);
  if (n != 0 && fail_this()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_real.realloc(p, n);
}

QZ_UNINSTRUMENTED void free(void* p) noexcept {
  if (!p || alloc_fault_slow_test::is_boot(p)) return;
  if (resolved()) g_real.free(p);
}

QZ_UNINSTRUMENTED int posix_memalign(void** out, size_t align, size_t n) noexcept {
  if (!resolved()) return ENOMEM;
  if (fail_this()) return ENOMEM;
  return g_real.posix_memalign(out, align, n);
}

QZ_UNINSTRUMENTED void* aligned_alloc(size_t align, size_t n) noexcept {
  if (!resolved() || fail_this()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_real.aligned_alloc(align, n);
}

QZ_UNINSTRUMENTED void* memalign(size_t align, size_t n) noexcept {
  if (!resolved() || fail_this()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_real.memalign(align, n);
}

// The sanitizers copy strings in their own allocator, and the C library's copies need not call
// malloc through its public name: both are made here.
QZ_UNINSTRUMENTED char* strdup(const char* s) noexcept {
  const size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

QZ_UNINSTRUMENTED char* strndup(const char* s, size_t max) noexcept {
  const size_t n = strnlen(s, max);
  auto* p = static_cast<char*>(malloc(n + 1));
  if (p) {
    std::memcpy(p, s, n);
    p[n] = '\0';
  }
  return p;
}

}  // extern "C"

QZ_UNINSTRUMENTED void* qz_replaced_new::allocate(size_t n, size_t align) noexcept {
  return alloc_fault_slow_test::new_or_null(n, align);
}

namespace alloc_fault_slow_test {
namespace {

// ---- The database and its expected rows ------------------------------------------------------

constexpr size_t kDim = 4;
constexpr size_t kSaved = 12;   // rows in the file
constexpr size_t kLogged = 3;   // rows inserted after the save, only in the log
constexpr size_t kDeleted = 3;  // deleted after the save, in the log

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Row {
  std::vector<float> data;
  Pairs pairs;  // sorted: a reopen may give them back in another order
  bool operator==(const Row&) const = default;
};

// The rows by number, the live ones only, and the count.
struct State {
  size_t count = 0;
  std::map<size_t, Row> live;
  bool operator==(const State&) const = default;
};

std::vector<float> row_data(size_t i, float salt = 0.0f) {
  const float x = static_cast<float>(i);
  return {x * 0.5f + 1.0f + salt, std::sin(x) + salt, std::cos(1.3f * x), (i % 5) * 0.25f - salt};
}

Pairs sorted(Pairs p) {
  std::sort(p.begin(), p.end());
  return p;
}

Pairs row_pairs(size_t i) {
  return sorted({{"g", i % 2 ? "odd" : "even"}, {"k", "r" + std::to_string(i)}});
}

// What the template database holds once its log is replayed.
State template_state() {
  State s;
  s.count = kSaved + kLogged;
  for (size_t i = 0; i < s.count; ++i)
    if (i != kDeleted) s.live[i] = Row{row_data(i), row_pairs(i)};
  return s;
}

int add_row(QZ_Database* db, const std::vector<float>& data, const Pairs& pairs) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : pairs) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  return db_add_vector_with_rich_metadata(db, data.data(), kDim, keys.data(), values.data(),
                                          pairs.size());
}

Pairs list_pairs(const QZ_Metadata* m) {
  Pairs p;
  for (; m; m = m->next) p.emplace_back(m->key ? m->key : "<null>", m->value ? m->value : "<null>");
  return sorted(p);
}

State snapshot(const QZ_Database* db) {
  State s;
  s.count = database_count(db);
  std::vector<QZ_ScrollResult> rows(s.count + 1);
  const int n = db_scroll(db, 0, rows.size(), rows.data());
  for (int i = 0; i < n; ++i)
    s.live[rows[i].index] = Row{std::vector<float>(rows[i].data, rows[i].data + rows[i].dimension),
                                list_pairs(rows[i].metadata)};
  if (n != 0 || s.count == 0) return s;
  // No row store (IVF): a search of every list gives each live entry.
  std::vector<QZ_SearchResult> hits(s.count);
  QZ_SearchParams every{0, SIZE_MAX, 0};
  const int h = db_search_with_params(db, std::vector<float>(kDim, 0.0f).data(), hits.size(),
                                      hits.data(), QZ_DISTANCE_EUCLIDEAN, &every);
  for (int i = 0; i < h; ++i)
    s.live[hits[i].id] = Row{
        std::vector<float>(hits[i].vector->data, hits[i].vector->data + hits[i].vector->dimension),
        list_pairs(hits[i].vector->metadata)};
  qz_search_results_free(hits.data(), h > 0 ? h : 0);
  return s;
}

std::string describe(const State& s) {
  std::string out = "count " + std::to_string(s.count) + ", live";
  for (const auto& [i, r] : s.live) {
    out += " " + std::to_string(i) + "{";
    for (const auto& [k, v] : r.pairs) out += k + "=" + v + ",";
    out += "}";
  }
  return out;
}

// The children's files are thrown away: syncing them would only spend the run's time.
class NoSync : public qz::FileIo {
 public:
  int fsync(int) noexcept override { return 0; }
  int fdatasync(int) noexcept override { return 0; }
};

// ---- The child's checks ---------------------------------------------------------------------

// Exit codes of a child: the failure was injected and every check held, or the call finished
// before reaching the Nth allocation (the loop over N ends), or a check failed (said on stderr).
constexpr int kInjected = 0;
constexpr int kNotReached = 10;
constexpr int kCheckFailed = 11;

long g_n = 0;  // the N of this child, for its messages

[[noreturn]] void fail_child(const std::string& what) {
  std::fprintf(stderr, "N=%ld: %s\n", g_n, what.c_str());
  std::fflush(stderr);
  _exit(kCheckFailed);
}

void expect(bool ok, const std::string& what) {
  if (!ok) fail_child(what);
}

// Runs `f` on a thread of its own: its first call of the library.
void on_fresh_thread(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

// Every live row's pairs lead a filtered search to it: the metadata index agrees with the rows.
void check_metadata_index(const QZ_Database* db, const State& s) {
  std::vector<QZ_SearchResult> hits(s.count + 1);
  for (const auto& [i, r] : s.live) {
    for (const auto& [k, v] : r.pairs) {
      const int n = db_search_filtered(db, r.data.data(), hits.size(), hits.data(),
                                       QZ_DISTANCE_EUCLIDEAN, k.c_str(), v.c_str());
      expect(n >= 0, "a filtered search failed with allocation working");
      bool found = false;
      for (int h = 0; h < n; ++h) {
        found |= hits[h].id == i;
        expect(hits[h].vector && s.live.count(hits[h].id) &&
                   list_pairs(hits[h].vector->metadata) == s.live.at(hits[h].id).pairs,
               "a filtered hit that is not a live row as stored");
      }
      qz_search_results_free(hits.data(), n > 0 ? n : 0);
      expect(found, "row " + std::to_string(i) + " is not found by its pair " + k + "=" + v);
    }
  }
}

// The handle takes the next insert; then the rows survive a close and reopen. An IVF-Flat file
// keeps the entries' numbers but not the count: reopened from a file its own save wrote
// (`saved`), the count is the live entries' (the template's file had none deleted, so a reopen
// of it with its log keeps the count).
void check_next_insert_and_reopen(QZ_Database* db, const std::string& path, QZ_IndexType type,
                                  bool saved = false) {
  State s = snapshot(db);
  const std::vector<float> next = row_data(99, 0.125f);
  const Pairs pairs = sorted({{"k", "next"}});
  expect(add_row(db, next, pairs) == 0, "the next insert is refused; " + describe(s));
  s.live[s.count] = Row{next, pairs};
  ++s.count;
  expect(snapshot(db) == s, "the next insert is not as stored");
  if (saved && type == QZ_INDEX_TYPE_IVFFLAT) s.count = s.live.size();
  db_close(db);
  QZ_Database* again = db_open(path.c_str(), kDim, type);
  expect(again != nullptr, "the reopen fails");
  const State reopened = snapshot(again);
  expect(reopened == s,
         "the reopen differs: had " + describe(s) + "; reopened " + describe(reopened));
  db_close(again);
}

// ---- The calls ------------------------------------------------------------------------------

enum class Call {
  kOpen,
  kInsert,
  kInsertAfterInsert,
  kBatchInsert,
  kDelete,
  kUpdateMetadata,
  kUpdate,
  kSave,
  kCompact,
  kSearch,
  kSearchWithParams,
  kSearchFiltered,
  kSearchFilterExpr,
  kSearchBatch,
  kRangeSearch,
  kRangeSearchFiltered,
  kExport,
  kImport,
};

struct Case {
  const char* name;
  Call call;
  bool fail_on = false;  // every allocation from the Nth on fails, not the Nth alone
};

const std::vector<float> kQuery = {2.0f, 0.5f, 0.25f, 0.5f};

// A search form into `slots` slots; its answer.
int run_search(Call call, const QZ_Database* db, QZ_SearchResult* out, size_t slots) {
  switch (call) {
    case Call::kSearch:
      return db_search(db, kQuery.data(), slots, out, QZ_DISTANCE_EUCLIDEAN);
    case Call::kSearchWithParams: {
      QZ_SearchParams p{16, 2, 0};
      return db_search_with_params(db, kQuery.data(), slots, out, QZ_DISTANCE_EUCLIDEAN, &p);
    }
    case Call::kSearchFiltered:
      return db_search_filtered(db, kQuery.data(), slots, out, QZ_DISTANCE_EUCLIDEAN, "g", "even");
    case Call::kSearchFilterExpr:
      return db_search_with_filter_expr(db, kQuery.data(), slots, out, QZ_DISTANCE_EUCLIDEAN,
                                        "g == 'odd' AND k != 'r5'");
    case Call::kSearchBatch: {
      static const float kQueries[2 * kDim] = {2.0f, 0.5f, 0.25f, 0.5f, 5.0f, -0.5f, 0.0f, 1.0f};
      return db_search_batch(db, kQueries, 2, slots / 2, out, QZ_DISTANCE_EUCLIDEAN);
    }
    case Call::kRangeSearch:
      return db_range_search(db, kQuery.data(), 9.0f, out, slots, QZ_DISTANCE_EUCLIDEAN);
    case Call::kRangeSearchFiltered:
      return db_range_search_filtered(db, kQuery.data(), 9.0f, out, slots, QZ_DISTANCE_EUCLIDEAN,
                                      "g", "odd");
    default:
      return -1;
  }
}

bool same_hit(const QZ_SearchResult& a, const QZ_SearchResult& b) {
  if (!a.vector || !b.vector || a.id != b.id || a.distance != b.distance) return false;
  return a.vector->dimension == b.vector->dimension &&
         std::memcmp(a.vector->data, b.vector->data, kDim * sizeof(float)) == 0 &&
         list_pairs(a.vector->metadata) == list_pairs(b.vector->metadata);
}

// The search answers in full (as a second run with allocation working does) or -1 with ENOMEM
// and no hit left in its slots (the batch: those of earlier queries stay, whole).
void check_search(Call call, QZ_Database* db, bool* fired) {
  constexpr size_t kSlots = 8;
  QZ_SearchResult got[kSlots] = {}, want[kSlots] = {};
  int rc = 0, want_rc = 0, err = 0;
  on_fresh_thread([&] {
    arm(g_n);
    rc = run_search(call, db, got, kSlots);
    err = errno;
    *fired = disarm();
    want_rc = run_search(call, db, want, kSlots);
  });
  expect(want_rc > 0, "the reference search finds nothing");
  if (rc >= 0) {
    expect(rc == want_rc, "answers " + std::to_string(rc) + " hits of " + std::to_string(want_rc));
    // A batch answers k slots per query: those past a query's last hit stay empty.
    for (int i = 0; i < rc; ++i)
      expect(want[i].vector ? same_hit(got[i], want[i]) : !got[i].vector,
             "hit " + std::to_string(i) + " differs or is partial");
  } else {
    expect(err == ENOMEM, "fails with errno " + std::to_string(err));
    for (size_t i = 0; i < kSlots; ++i) {
      const bool whole = call == Call::kSearchBatch && same_hit(got[i], want[i]);
      expect(!got[i].vector || whole, "a failed search leaves a hit in slot " + std::to_string(i));
    }
  }
  qz_search_results_free(got, kSlots);
  qz_search_results_free(want, kSlots);
}

size_t count_lines(const std::string& path) {
  const std::string bytes = qz_test::read_file(path);
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// One child: the call with its Nth allocation failing, then the checks. Never returns.
[[noreturn]] void child(const Case& c, QZ_IndexType type, long n, const std::string& tmpl,
                        const std::string& work) {
  g_n = n;
  alarm(120);  // a hang shows as a signal
  static NoSync no_sync;
  qz::set_file_io(&no_sync);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  std::filesystem::copy(tmpl, work, ec);
  expect(!ec, "cannot copy the template");
  const std::string path = work + "/db.qz";
  const State tmpl_state = template_state();
  bool fired = false;

  if (c.call == Call::kOpen) {
    QZ_Database* db = nullptr;
    int err = 0;
    on_fresh_thread([&] {
      arm(n);
      db = db_open(path.c_str(), kDim, type);
      err = errno;
      fired = disarm();
    });
    if (!db) {
      expect(err == ENOMEM, "a failed open answers errno " + std::to_string(err));
      db = db_open(path.c_str(), kDim, type);
      expect(db != nullptr, "the database does not open after a failed open");
    }
    const State s = snapshot(db);
    expect(s == tmpl_state, "the open gives " + describe(s));
    check_next_insert_and_reopen(db, path, type);
    _exit(fired ? kInjected : kNotReached);
  }

  QZ_Database* db = db_open(path.c_str(), kDim, type);
  expect(db != nullptr, "the template does not open");
  const State before = snapshot(db);
  expect(before == tmpl_state, "the template opens as " + describe(before));

  // The state a success leaves; a failure leaves `before` or (for the batches) a prefix of the
  // rows the call adds.
  State done = before;
  std::vector<State> allowed_on_failure = {before};
  int rc = 0, err = 0;
  auto injected = [&](const std::function<int()>& call) {
    on_fresh_thread([&] {
      arm(n, c.fail_on);
      rc = call();
      err = errno;
      fired = disarm();
    });
  };
  auto add_to = [](State& s, const Row& r) { s.live[s.count++] = r; };

  switch (c.call) {
    case Call::kInsert: {
      const Row r{row_data(40), row_pairs(40)};
      add_to(done, r);
      std::vector<const char*> keys, values;  // made before the call: they allocate
      for (const auto& [k, v] : r.pairs) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
      }
      injected([&] {
        return db_add_vector_with_rich_metadata(db, r.data.data(), kDim, keys.data(), values.data(),
                                                keys.size());
      });
      break;
    }
    case Call::kInsertAfterInsert: {
      // The first insert runs unarmed on the armed call's own thread: the second then finds the
      // thread's scratch and the graph's writer state made, and every allocation it meets is one
      // of its own plan or commit.
      const Row first{row_data(41), row_pairs(41)};
      const Row r{row_data(40), row_pairs(40)};
      add_to(done, first);
      allowed_on_failure = {done};
      add_to(done, r);
      std::vector<const char*> keys, values;
      for (const auto& [k, v] : r.pairs) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
      }
      on_fresh_thread([&] {
        if (add_row(db, first.data, first.pairs) != 0) fail_child("the first insert is refused");
        arm(n, c.fail_on);
        rc = db_add_vector_with_rich_metadata(db, r.data.data(), kDim, keys.data(), values.data(),
                                              keys.size());
        err = errno;
        fired = disarm();
      });
      break;
    }
    case Call::kBatchInsert:
    case Call::kImport: {
      constexpr size_t kBatch = 5;
      std::vector<float> data;
      std::vector<std::string> values;
      std::string lines;
      for (size_t i = 0; i < kBatch; ++i) {
        const std::vector<float> d = row_data(50 + i);
        data.insert(data.end(), d.begin(), d.end());
        values.push_back("b" + std::to_string(i));
        allowed_on_failure.push_back(done);
        add_to(done, Row{d, sorted({{"k", values.back()}})});
        lines += "{\"vector\":[";
        for (size_t j = 0; j < kDim; ++j) {
          char num[32];
          std::snprintf(num, sizeof num, "%s%.9g", j ? "," : "", static_cast<double>(d[j]));
          lines += num;
        }
        lines += "],\"metadata\":{\"k\":\"" + values.back() + "\"}}\n";
      }
      if (c.call == Call::kImport) {
        const std::string file = work + "/in.jsonl";
        qz_test::write_file(file, lines);
        injected([&] {
          const int imported = db_import_json(db, file.c_str());
          return imported == static_cast<int>(kBatch) ? 0 : imported < 0 ? -1 : -2;
        });
        expect(rc != -2, "the import answers a short count");
      } else {
        std::vector<const char*> keys(kBatch, "k"), vals;
        for (const auto& v : values) vals.push_back(v.c_str());
        injected([&] {
          return db_add_vectors_with_metadata(db, data.data(), keys.data(), vals.data(), kBatch,
                                              kDim);
        });
      }
      break;
    }
    case Call::kDelete:
      done.live.erase(5);
      injected([&] { return db_delete_vector_by_index(db, 5); });
      break;
    case Call::kUpdateMetadata: {
      const char* keys[] = {"k", "g"};
      const char* values[] = {"r6x", "new"};
      done.live[6].pairs = sorted({{"g", "new"}, {"k", "r6x"}});
      injected([&] { return db_update_vector_metadata(db, 6, keys, values, 2); });
      break;
    }
    case Call::kUpdate: {
      const std::vector<float> d = row_data(7, 0.375f);
      done.live[7].data = d;
      injected([&] { return db_update_vector(db, 7, d.data(), kDim); });
      break;
    }
    case Call::kSave:
      injected([&] { return db_save(db, nullptr); });
      break;
    case Call::kCompact: {
      db_set_deleted_ratio_threshold(db, 0.0);
      State renumbered;
      for (const auto& [i, r] : before.live) renumbered.live[renumbered.count++] = r;
      done = renumbered;
      injected([&] { return db_compact(db); });
      break;
    }
    case Call::kExport: {
      const std::string file = work + "/out.jsonl";
      injected([&] { return db_export_json(db, file.c_str()); });
      expect(rc < 0 || static_cast<size_t>(rc) == count_lines(file),
             "the export answers more lines than it wrote");
      expect(rc < 0 || static_cast<size_t>(rc) == before.live.size(),
             "the export answers " + std::to_string(rc) + " lines for " +
                 std::to_string(before.live.size()) + " rows");
      break;
    }
    default:
      fail_child("not a change");
  }

  // An index that took a row into the row store and then refused it keeps the row's number,
  // as a deleted row: that too is a row wholly absent.
  if (c.call == Call::kInsert || c.call == Call::kInsertAfterInsert ||
      c.call == Call::kBatchInsert || c.call == Call::kImport) {
    const size_t states = allowed_on_failure.size();
    for (size_t i = 0; i < states; ++i) {
      State kept = allowed_on_failure[i];
      ++kept.count;
      allowed_on_failure.push_back(kept);
    }
  }
  const State after = snapshot(db);
  if (rc == 0 || (c.call == Call::kExport && rc > 0)) {
    expect(after == done, "a success leaves " + describe(after) + "; wanted " + describe(done));
  } else {
    expect(rc == -1, "the call answers " + std::to_string(rc));
    expect(err == ENOMEM, "a failed call answers errno " + std::to_string(err));
    const bool ok = std::find(allowed_on_failure.begin(), allowed_on_failure.end(), after) !=
                        allowed_on_failure.end() ||
                    (after == done && c.call != Call::kBatchInsert && c.call != Call::kImport);
    expect(ok, "a failure leaves " + describe(after));
  }
  check_metadata_index(db, after);
  check_next_insert_and_reopen(db, path, type, c.call == Call::kSave && rc == 0);
  _exit(fired ? kInjected : kNotReached);
}

constexpr size_t kTrainRows = 96;

// The template: a saved file, then a log of inserts and a delete to replay.
[[noreturn]] void build_template(QZ_IndexType type, const std::string& dir) {
  static NoSync no_sync;
  qz::set_file_io(&no_sync);
  const std::string path = dir + "/db.qz";
  QZ_Database* db = db_open(path.c_str(), kDim, type);
  if (!db) _exit(1);
  if (type == QZ_INDEX_TYPE_IVFFLAT) {
    // Trained on rows like the stored ones, enough for the index's 64 lists.
    std::vector<float> train;
    for (size_t i = 0; i < kTrainRows; ++i) {
      const std::vector<float> d = row_data(i, 0.0625f * static_cast<float>(i % 3));
      train.insert(train.end(), d.begin(), d.end());
    }
    if (db_ivfflat_train(db, train.data(), kTrainRows, kDim) != 0) _exit(6);
  }
  for (size_t i = 0; i < kSaved; ++i)
    if (add_row(db, row_data(i), row_pairs(i)) != 0) _exit(2);
  if (db_save(db, nullptr) != 0) _exit(3);
  for (size_t i = kSaved; i < kSaved + kLogged; ++i)
    if (add_row(db, row_data(i), row_pairs(i)) != 0) _exit(4);
  if (db_delete_vector_by_index(db, kDeleted) != 0) _exit(5);
  db_close(db);
  _exit(0);
}

// The child's exit code, or a negative signal number.
int run_forked(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  if (pid < 0) return -1000;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Every N up to this one; past it, N steps so that a call of many allocations still ends in
// seconds (the step grows with N, and the N tried past the bound fall on varied residues).
constexpr long kEveryNUpTo = 24;
long next_n(long n) { return n < kEveryNUpTo ? n + 1 : n + 1 + (n - kEveryNUpTo) / 3; }

// Runs `one(n)` in a forked child for N = 1, 2, ... until a run ends before reaching its Nth
// allocation; what failed, the first few runs of it (one fault often fails a run of N).
std::vector<std::string> each_n(const std::function<void(long)>& one) {
  std::vector<std::string> failed;
  long n = 1;
  for (; failed.size() < 4; n = next_n(n)) {
    const int code = run_forked([&] { one(n); });
    if (code == kNotReached) break;
    if (code == kInjected) continue;
    failed.push_back("N=" + std::to_string(n) +
                     (code < 0 ? ": the child ended by signal " + std::to_string(-code)
                               : ": exit code " + std::to_string(code) + " (stderr says why)"));
  }
  return failed;
}

// A search changes nothing: one child opens the database, and each N's search runs in a child
// of it, on a thread of its own.
[[noreturn]] void search_child(Call call, QZ_Database* db, long n) {
  g_n = n;
  alarm(120);
  const State before = snapshot(db);
  bool fired = false;
  check_search(call, db, &fired);
  expect(snapshot(db) == before, "the search changed the rows");
  expect(add_row(db, row_data(99, 0.125f), sorted({{"k", "next"}})) == 0,
         "the next insert is refused");
  _exit(fired ? kInjected : kNotReached);
}

[[noreturn]] void search_server(Call call, QZ_IndexType type, const std::string& tmpl,
                                const std::string& work) {
  static NoSync no_sync;
  qz::set_file_io(&no_sync);
  std::error_code ec;
  std::filesystem::copy(tmpl, work, ec);
  expect(!ec, "cannot copy the template");
  QZ_Database* db = db_open((work + "/db.qz").c_str(), kDim, type);
  expect(db && snapshot(db) == template_state(), "the template does not open as built");
  const std::vector<std::string> failed = each_n([&](long n) { search_child(call, db, n); });
  for (const std::string& f : failed) std::fprintf(stderr, "%s\n", f.c_str());
  _exit(failed.empty() ? 0 : kCheckFailed);
}

const Case kCases[] = {
    {"Open", Call::kOpen},
    {"Insert", Call::kInsert},
    {"InsertAfterInsert", Call::kInsertAfterInsert},
    {"BatchInsert", Call::kBatchInsert},
    {"Delete", Call::kDelete},
    {"UpdateMetadata", Call::kUpdateMetadata},
    {"Update", Call::kUpdate},
    {"Save", Call::kSave},
    {"Compact", Call::kCompact},
    {"Search", Call::kSearch},
    {"SearchWithParams", Call::kSearchWithParams},
    {"SearchFiltered", Call::kSearchFiltered},
    {"SearchFilterExpr", Call::kSearchFilterExpr},
    {"SearchBatch", Call::kSearchBatch},
    {"RangeSearch", Call::kRangeSearch},
    {"RangeSearchFiltered", Call::kRangeSearchFiltered},
    {"ExportJson", Call::kExport},
    {"ImportJson", Call::kImport},
    // Out of memory for good from N on: a refused row's clean-up fails too.
    {"BatchInsertFailingOn", Call::kBatchInsert, true},
    {"ImportJsonFailingOn", Call::kImport, true},
};

struct Param {
  QZ_IndexType type;
  Case c;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.c.name << " on index type " << p.type; }

class AllocFault : public ::testing::TestWithParam<Param> {};

TEST_P(AllocFault, EveryAllocationOfTheCallFailsInTurn) {
  unsetenv("QZ_WAL_DIR");
  const Param& p = GetParam();
  qz_test::TempDir dir("alloc_fault");
  const std::string tmpl = dir.file("template");
  std::filesystem::create_directory(tmpl);
  ASSERT_EQ(run_forked([&] { build_template(p.type, tmpl); }), 0);
  if (p.c.call >= Call::kSearch && p.c.call <= Call::kRangeSearchFiltered) {
    EXPECT_EQ(run_forked([&] { search_server(p.c.call, p.type, tmpl, dir.file("work")); }), 0)
        << "(stderr says which N failed and why)";
    return;
  }
  for (const std::string& f :
       each_n([&](long n) { child(p.c, p.type, n, tmpl, dir.file("work")); }))
    ADD_FAILURE() << f;
}

std::vector<Param> params() {
  std::vector<Param> out;
  for (QZ_IndexType t : {QZ_INDEX_TYPE_FLAT, QZ_INDEX_TYPE_HNSW})
    for (const Case& c : kCases) out.push_back({t, c});
  // IVF-Flat: its searches and its save.
  for (const Case& c : kCases)
    if (c.call == Call::kSave || (c.call >= Call::kSearch && c.call <= Call::kRangeSearchFiltered))
      out.push_back({QZ_INDEX_TYPE_IVFFLAT, c});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocFault, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& pi) {
                           const QZ_IndexType it = pi.param.type;
                           return std::string(it == QZ_INDEX_TYPE_FLAT   ? "Flat"
                                              : it == QZ_INDEX_TYPE_HNSW ? "Hnsw"
                                                                         : "IvfFlat") +
                                  pi.param.c.name;
                         });

}  // namespace
}  // namespace alloc_fault_slow_test
