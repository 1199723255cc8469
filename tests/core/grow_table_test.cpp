#include "core/grow_table.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace grow_table_test {

namespace {

// The byte a table holds at offset i in these tests.
uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 12)); }

void fill(void* p, size_t from, size_t to) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = from; i < to; ++i) b[i] = pattern(i);
}

size_t wrong_bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += b[i] != pattern(i);
  return wrong;
}

size_t nonzero_bytes(const void* p, size_t from, size_t to) {
  const auto* b = static_cast<const uint8_t*>(p);
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += b[i] != 0;
  return n;
}

TEST(GrowTable, GrowthKeepsBytesAndZeroesWhatItGains) {
  // From a heap table through the move onto mapped pages, then doublings within the reservation:
  // every byte written before a growth is there after it, and the new room reads 0.
  void* t = nullptr;
  size_t held = 0;
  for (size_t want = 100; want <= (size_t{24} << 20); want = want * 2 + 7) {
    void* grown = qz::grow_table::grow(t, want);
    ASSERT_NE(grown, nullptr) << want;
    t = grown;
    const size_t cap = qz::grow_table::capacity(t);
    ASSERT_GE(cap, want);
    ASSERT_EQ(wrong_bytes(t, held), 0u) << want;
    ASSERT_EQ(nonzero_bytes(t, held, cap), 0u) << want;
    fill(t, held, want);
    held = want;
  }
  qz::grow_table::release(t);
  qz::grow_table::release(nullptr);
}

TEST(GrowTable, MappedTableStaysPutWithinItsReservation) {
  // Past the heap sizes the table reserves address space ahead: doublings then only add pages,
  // so the address (and every pointer into the table) stays as it was.
  void* t = qz::grow_table::grow(nullptr, size_t{1} << 20);
  ASSERT_NE(t, nullptr);
  fill(t, 0, size_t{1} << 20);
  for (size_t want = size_t{2} << 20; want <= (size_t{64} << 20); want *= 2) {
    EXPECT_EQ(qz::grow_table::grow(t, want), t) << want;
    EXPECT_GE(qz::grow_table::capacity(t), want);
  }
  EXPECT_EQ(wrong_bytes(t, size_t{1} << 20), 0u);
  // Asking for no more than it holds is a no-op.
  EXPECT_EQ(qz::grow_table::grow(t, 10), t);
  qz::grow_table::release(t);
}

TEST(GrowTable, PastItsReservationTheTableMovesWithItsPages) {
  // A table made at a reservation's least size and then grown past it: the pages go over to a
  // new range (only the bytes written are resident), their contents with them.
  void* t = qz::grow_table::grow(nullptr, size_t{1} << 20);
  ASSERT_NE(t, nullptr);
  fill(t, 0, size_t{1} << 20);
  void* grown = qz::grow_table::grow(t, size_t{3} << 30);
  if (!grown) GTEST_SKIP() << "3 GiB of address space cannot be had here: " << std::strerror(errno);
  EXPECT_GE(qz::grow_table::capacity(grown), size_t{3} << 30);
  EXPECT_EQ(wrong_bytes(grown, size_t{1} << 20), 0u);
  // The far end is writable and read 0 before.
  auto* far = static_cast<uint8_t*>(grown) + (size_t{3} << 30) - 1;
  EXPECT_EQ(*far, 0u);
  *far = 7;
  qz::grow_table::release(grown);
}

TEST(GrowTable, GrowthInPlaceNeverMovesATable) {
  // Growth beside readers of the table: within a mapped table's reservation it gains room where
  // it is; a heap table (which would be copied), one past its reservation (which would move)
  // and null are refused and left as they were.
  using qz::grow_table::grow_in_place;
  void* heap = qz::grow_table::grow(nullptr, 1000);
  ASSERT_NE(heap, nullptr);
  fill(heap, 0, 1000);
  const size_t heap_cap = qz::grow_table::capacity(heap);
  EXPECT_TRUE(grow_in_place(heap, heap_cap));  // room it has
  EXPECT_FALSE(grow_in_place(heap, heap_cap + 1));
  EXPECT_EQ(qz::grow_table::capacity(heap), heap_cap);
  EXPECT_EQ(wrong_bytes(heap, 1000), 0u);
  EXPECT_FALSE(grow_in_place(nullptr, 1));

  void* t = qz::grow_table::grow(nullptr, size_t{1} << 20);
  ASSERT_NE(t, nullptr);
  fill(t, 0, size_t{1} << 20);
  const size_t want = size_t{48} << 20;
  ASSERT_TRUE(grow_in_place(t, want));
  EXPECT_GE(qz::grow_table::capacity(t), want);
  EXPECT_EQ(wrong_bytes(t, size_t{1} << 20), 0u);
  EXPECT_EQ(nonzero_bytes(t, size_t{1} << 20, want), 0u);
  const size_t cap = qz::grow_table::capacity(t);
  EXPECT_FALSE(grow_in_place(t, size_t{1} << 40));  // past any reservation made for 1 MiB
  EXPECT_EQ(qz::grow_table::capacity(t), cap);
  EXPECT_EQ(qz::grow_table::grow(t, size_t{64} << 20), t);  // and grow() still finds it whole
  qz::grow_table::release(t);
  qz::grow_table::release(heap);
}

TEST(GrowTable, PopulateChangesNoByte) {
  // Over written bytes, bytes never written, past the room, and on a heap table and null.
  const size_t bytes = size_t{5} << 20;
  void* p = qz::grow_table::grow(nullptr, bytes);
  ASSERT_NE(p, nullptr);
  const size_t cap = qz::grow_table::capacity(p);
  fill(p, 0, bytes / 2);
  qz::grow_table::populate(p, bytes / 4, cap + (size_t{4} << 20));
  qz::grow_table::populate(p, 3, 2);
  EXPECT_EQ(wrong_bytes(p, bytes / 2), 0u);
  EXPECT_EQ(nonzero_bytes(p, bytes / 2, cap), 0u);
  void* h = qz::grow_table::grow(nullptr, 1000);
  ASSERT_NE(h, nullptr);
  fill(h, 0, 1000);
  qz::grow_table::populate(h, 0, 1000);
  EXPECT_EQ(wrong_bytes(h, 1000), 0u);
  qz::grow_table::populate(nullptr, 0, 100);
  qz::grow_table::release(h);
  qz::grow_table::release(p);
}

TEST(GrowTable, RefusedSizesLeaveTheTableAsItWas) {
  void* t = qz::grow_table::grow(nullptr, 4096);
  ASSERT_NE(t, nullptr);
  fill(t, 0, 4096);
  const size_t cap = qz::grow_table::capacity(t);
  for (const size_t bytes : {SIZE_MAX, SIZE_MAX - 4096, size_t{1} << 62}) {
    errno = 0;
    EXPECT_EQ(qz::grow_table::grow(t, bytes), nullptr) << bytes;
    EXPECT_NE(errno, 0);
    EXPECT_EQ(qz::grow_table::capacity(t), cap);
  }
  EXPECT_EQ(wrong_bytes(t, 4096), 0u);
  qz::grow_table::release(t);
}

// The address space this process has mapped (VmSize), in bytes; 0 when unknown.
size_t mapped_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::strtoul(line + 7, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

TEST(GrowTable, AtTheAddressSpaceLimitGrowthFailsWithEnomem) {
  // In a child limited to a little more address space than it has: a table still gets made (its
  // reservation falls back to the size asked), and a growth past the limit answers ENOMEM with
  // the table intact. The child reports through its exit status: 0 passed, else the check.
  const size_t now = mapped_bytes();
  if (now == 0) GTEST_SKIP() << "no VmSize";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit lim{now + (size_t{96} << 20), now + (size_t{96} << 20)};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
    void* t = qz::grow_table::grow(nullptr, size_t{8} << 20);  // past the heap sizes
    if (!t) _exit(11);
    fill(t, 0, size_t{8} << 20);
    errno = 0;
    if (qz::grow_table::grow(t, size_t{512} << 20) != nullptr) _exit(12);
    if (errno != ENOMEM) _exit(13);
    if (qz::grow_table::capacity(t) < (size_t{8} << 20)) _exit(14);
    if (wrong_bytes(t, size_t{8} << 20) != 0) _exit(15);
    // Room that fits under the limit is still given, in place or moved.
    void* more = qz::grow_table::grow(t, size_t{16} << 20);
    if (!more) _exit(16);
    if (wrong_bytes(more, size_t{8} << 20) != 0) _exit(17);
    qz::grow_table::release(more);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check that failed in the child";
}

TEST(GrowArray, PushResizeAndRoomAsAVectorWouldGive) {
  qz::GrowArray<uint64_t> a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);
  a.reserve(10);
  EXPECT_EQ(a.capacity(), 10u);
  for (uint64_t i = 0; i < 200000; ++i) a.push_back(i * 3);  // heap, then mapped
  ASSERT_EQ(a.size(), 200000u);
  EXPECT_GE(a.capacity(), a.size());
  size_t wrong = 0;
  for (size_t i = 0; i < a.size(); ++i) wrong += a[i] != i * 3;
  EXPECT_EQ(wrong, 0u);
  a.resize(200010, 5);
  EXPECT_EQ(a.back(), 5u);
  EXPECT_EQ(a[199999], 199999u * 3);
  a.pop_back();
  EXPECT_EQ(a.size(), 200009u);
  qz::GrowArray<uint64_t> b;
  b.push_back(1);
  a.swap(b);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 200009u);
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_THROW(b.reserve(SIZE_MAX / 4), std::bad_alloc);
}

}  // namespace

}  // namespace grow_table_test
