// Bloom filter: sizing, bit positions, membership, false-positive rate, merge, and the file
// format with a hostile loader input.
#include "specialized/bloom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace bloom_test {

namespace {

// Ties each filter to bloom_destroy, so a failed ASSERT that returns early still releases it.
struct Del {
  void operator()(QZ_BloomFilter* b) const { bloom_destroy(b); }
};
using Filter = std::unique_ptr<QZ_BloomFilter, Del>;

using Bytes = std::vector<unsigned char>;

// The tests see a filter's inner state through these bytes: a 32-byte header with m, k, the count
// and the rate, eight bytes each, followed by the bit array.
Bytes saved(const QZ_BloomFilter* bf) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(bloom_save(bf, f), 0);
  // The memory stream guarantees buf and len only after a flush or close, so the copy has to come
  // later. The buffer then belongs to the caller and needs free.
  std::fclose(f);
  Bytes out(buf, buf + len);
  std::free(buf);
  return out;
}

// Loads from a seekable in-memory stream; the return code and the filter (null on failure).
Filter loaded(const Bytes& b, int* rc) {
  // fmemopen refuses a zero size; an empty input is a one-byte buffer read after a seek.
  Bytes copy = b.empty() ? Bytes{0} : b;
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  // Steps past the placeholder byte, so the loader meets the end of the stream on its first read.
  if (b.empty()) std::fseek(f, 1, SEEK_SET);
  // A failing load has to store null here. If it left the value alone, the returned Filter would
  // hand the address of a local vector to bloom_destroy.
  QZ_BloomFilter* out = reinterpret_cast<QZ_BloomFilter*>(&copy);  // must be overwritten
  *rc = bloom_load(&out, f);
  std::fclose(f);
  return Filter(out);
}

// Reads a little-endian number from its top byte down: the bytes 0x72 0x25 followed by six zeros
// give 0x2572, which is 9586. The caller must make sure that eight bytes follow `at`.
uint64_t u64_at(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

void put_u64(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Builds a header without checking the values, so tests can write shapes that bloom_create would
// not produce. The bit array is left for the caller to append.
Bytes header(uint64_t m, uint64_t k, uint64_t count = 0, double rate = 0.01) {
  Bytes b(32, 0);
  put_u64(b, 0, m);
  put_u64(b, 8, k);
  put_u64(b, 16, count);
  uint64_t r;
  // Copies the bit pattern of the double; a cast would convert 0.01 to the integer 0.
  std::memcpy(&r, &rate, 8);
  put_u64(b, 24, r);
  return b;
}

// The expected sizes fit m = n * -ln(p) / ln(2)^2 rounded up, and k = m / n * ln(2) rounded to
// nearest. For 1000 items at 0.01, m is 9585.06, so 9586, and k is 6.64, so 7. In the row for 0
// items, k = 6 comes from the raised m of 8, since 8 * 0.693 = 5.5.
TEST(Bloom, SizingFromItemsAndRate) {
  struct Case {
    uint64_t n;
    double p;
    uint64_t m, k;
  } cases[] = {
      {1000, 0.01, 9586, 7},   {0, 0.5, 8, 6},  // sized for one item, m at its minimum
      {1, 0.01, 10, 7},        {1000000, 0.001, 14377588, 10},
      {1000, 0.0, 71888, 50},  // rate 0 sized as 1e-15
      {1000, -1.0, 71888, 50}, {1000, NAN, 71888, 50},
      {10, 1e-15, 719, 50},    {1000, 1.0, 8, 1},  // rate 1 or more sized as 0.999; k at least 1
      {1000, 5.0, 8, 1},
  };
  for (const Case& c : cases) {
    Filter bf(bloom_create(c.n, c.p));
    ASSERT_NE(bf, nullptr) << c.n << " " << c.p;
    const Bytes b = saved(bf.get());
    EXPECT_EQ(u64_at(b, 0), c.m) << c.n << " " << c.p;
    EXPECT_EQ(u64_at(b, 8), c.k) << c.n << " " << c.p;
    // Bits are packed eight to a byte and rounded up: 9586 bits take 1199 bytes, so that file has
    // 1231.
    EXPECT_EQ(b.size(), 32 + (c.m + 7) / 8);
    double rate;
    const uint64_t r = u64_at(b, 24);
    std::memcpy(&rate, &r, 8);
    // NaN never equals itself, so an equality check would fail even when the rate was kept.
    if (std::isnan(c.p)) {
      EXPECT_TRUE(std::isnan(rate));
    } else {
      EXPECT_EQ(rate, c.p);  // kept as given
    }
  }
  // An m that no 64-bit count can hold.
  EXPECT_EQ(bloom_create(UINT64_MAX, 1e-15), nullptr);
}

// The set bits of one item equal the positions computed here from FNV-1a 64.
TEST(Bloom, BitPositionsFollowTheHash) {
  // The empty item feeds no bytes, leaving the hash at its starting value, and the 0xff byte shows
  // whether bytes are mixed in as unsigned.
  for (const std::string item : {"hello", "", "a longer item with \xff bytes"}) {
    Filter bf(bloom_create(1000, 0.01));
    ASSERT_EQ(bloom_add(bf.get(), item.data(), item.size()), 0);
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : item) h = (h ^ c) * 1099511628211ull;
    // The two halves of one hash act as two hashes, and position i is (h1 + i * h2) mod m. The
    // largest sum stays below 7 * 2^32, so it cannot wrap in 64 bits.
    const uint64_t m = 9586, h1 = h & 0xffffffffu, h2 = h >> 32;
    // A set, because two of the seven positions may coincide.
    std::set<uint64_t> expect;
    for (uint64_t i = 0; i < 7; ++i) expect.insert((h1 + i * h2) % m);
    const Bytes b = saved(bf.get());
    std::set<uint64_t> got;
    for (uint64_t i = 0; i < m; ++i) {
      // Bit i sits in byte i / 8 after the header, lowest bit first: position 10 is bit 2 of byte
      // 33.
      if (b[32 + i / 8] >> (i % 8) & 1) got.insert(i);
    }
    EXPECT_EQ(got, expect) << item;
  }
}

TEST(Bloom, MembershipCountAndRate) {
  Filter bf(bloom_create(500, 0.01));
  EXPECT_EQ(bloom_fp_rate(bf.get()), 0.0);
  EXPECT_EQ(bloom_check_string(bf.get(), ""), 0);
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(bloom_add_string(bf.get(), ("key" + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(bloom_add_string(bf.get(), ""), 0);
  ASSERT_EQ(bloom_add_string(bf.get(), "key7"), 0);  // a duplicate counts again
  for (int i = 0; i < 500; ++i)
    EXPECT_EQ(bloom_check_string(bf.get(), ("key" + std::to_string(i)).c_str()), 1);
  EXPECT_EQ(bloom_check_string(bf.get(), ""), 1);
  // The explicit length leaves out the terminator and still finds the key, so the string calls do
  // not hash the terminating zero.
  EXPECT_EQ(bloom_check(bf.get(), "key1", 4), 1);
  // 500 keys, the empty string and the repeated key7 make 502.
  EXPECT_EQ(bloom_count(bf.get()), 502u);
  const double m = 4793, k = 7;  // the sizing for (500, 0.01)
  EXPECT_EQ(u64_at(saved(bf.get()), 0), 4793u);
  // The estimate comes from the count and not from the bits that are set, so the repeated key
  // raises it too.
  EXPECT_DOUBLE_EQ(bloom_fp_rate(bf.get()), std::pow(1 - std::exp(-k * 502 / m), k));

  bloom_clear(bf.get());
  EXPECT_EQ(bloom_count(bf.get()), 0u);
  EXPECT_EQ(bloom_fp_rate(bf.get()), 0.0);
  EXPECT_EQ(bloom_check_string(bf.get(), "key1"), 0);
  const Bytes cleared = saved(bf.get());
  for (size_t i = 32; i < cleared.size(); ++i) ASSERT_EQ(cleared[i], 0) << i;

  // Null arguments.
  EXPECT_EQ(bloom_add(nullptr, "a", 1), -1);
  // A null item is refused even at length zero, although the empty string is a valid item.
  EXPECT_EQ(bloom_add(bf.get(), nullptr, 0), -1);
  EXPECT_EQ(bloom_add_string(bf.get(), nullptr), -1);
  // Checks report bad arguments as -1, apart from 0 for absent, so a caller that tests only for
  // nonzero would take an error as present.
  EXPECT_EQ(bloom_check(nullptr, "a", 1), -1);
  EXPECT_EQ(bloom_check(bf.get(), nullptr, 0), -1);
  EXPECT_EQ(bloom_check_string(nullptr, "a"), -1);
  EXPECT_EQ(bloom_count(nullptr), 0u);
  EXPECT_EQ(bloom_fp_rate(nullptr), 0.0);
  bloom_clear(nullptr);
  bloom_destroy(nullptr);
  EXPECT_EQ(bloom_count(bf.get()), 0u);
}

// Absent items are reported present at about the target rate once the expected items are in.
TEST(Bloom, MeasuredFalsePositiveRateNearTarget) {
  for (double p : {0.1, 0.01, 0.001}) {
    // The filter gets exactly as many items as it was sized for, and the probes use another
    // prefix, so each hit is a false positive. At a rate of 0.001, about 200 hits are expected and
    // the bounds allow between 100 and 300.
    const int n = 20000, probes = 200000;
    Filter bf(bloom_create(n, p));
    for (int i = 0; i < n; ++i) bloom_add_string(bf.get(), ("in-" + std::to_string(i)).c_str());
    int hits = 0;
    for (int i = 0; i < probes; ++i)
      hits += bloom_check_string(bf.get(), ("out-" + std::to_string(i)).c_str());
    const double measured = static_cast<double>(hits) / probes;
    // The lower bound notices a filter much larger than its target rate calls for.
    EXPECT_GT(measured, p * 0.5) << p;
    EXPECT_LT(measured, p * 1.5) << p;
  }
}

TEST(Bloom, MergeOfEqualAndUnequalShapes) {
  Filter a(bloom_create(100, 0.01)), b(bloom_create(100, 0.02)), c(bloom_create(100, 0.01));
  bloom_add_string(a.get(), "left");
  bloom_add_string(c.get(), "right");
  bloom_add_string(c.get(), "both");
  Filter ac(bloom_merge(a.get(), c.get()));
  ASSERT_NE(ac, nullptr);
  // Counts are added, 1 + 2, with no attempt to notice items present in both inputs.
  EXPECT_EQ(bloom_count(ac.get()), 3u);
  for (const char* s : {"left", "right", "both"})
    EXPECT_EQ(bloom_check_string(ac.get(), s), 1) << s;
  const Bytes sa = saved(a.get()), sc = saved(c.get()), sm = saved(ac.get());
  ASSERT_EQ(sa.size(), sm.size());
  // The merged array is the bitwise OR of the two, which is why an item from either input is still
  // found.
  for (size_t i = 32; i < sm.size(); ++i) EXPECT_EQ(sm[i], sa[i] | sc[i]) << i;
  EXPECT_EQ(u64_at(sm, 24), u64_at(sa, 24));  // a's rate
  // The inputs are unchanged.
  EXPECT_EQ(bloom_count(a.get()), 1u);
  EXPECT_EQ(bloom_check_string(a.get(), "right"), 0);

  // (100, 0.02) has another m; (100, 0.01) against (101, 0.01) another m as well.
  EXPECT_EQ(bloom_merge(a.get(), b.get()), nullptr);
  // One more expected item is enough to change m. Positions are taken modulo m, so arrays of
  // different m cannot be combined bit by bit.
  Filter d(bloom_create(101, 0.01));
  EXPECT_EQ(bloom_merge(a.get(), d.get()), nullptr);
  EXPECT_EQ(bloom_merge(nullptr, a.get()), nullptr);
  EXPECT_EQ(bloom_merge(a.get(), nullptr), nullptr);
}

TEST(Bloom, SaveAndLoadByteExact) {
  Filter bf(bloom_create(300, 0.05));
  for (int i = 0; i < 250; ++i) bloom_add_string(bf.get(), std::to_string(i * 7).c_str());
  const Bytes b = saved(bf.get());
  int rc = 0;
  Filter back = loaded(b, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(saved(back.get()), b);
  EXPECT_EQ(bloom_count(back.get()), 250u);
  EXPECT_EQ(bloom_fp_rate(back.get()), bloom_fp_rate(bf.get()));
  for (int i = 0; i < 250; ++i)
    EXPECT_EQ(bloom_check_string(back.get(), std::to_string(i * 7).c_str()), 1);

  // Two filters one after the other in a stream load in turn.
  Bytes two = b;
  // The temporary Filter lives until the end of the full expression, so the raw pointer stays
  // valid while saved() runs.
  const Bytes small = saved(Filter(bloom_create(1, 0.5)).get());
  two.insert(two.end(), small.begin(), small.end());
  FILE* f = fmemopen(two.data(), two.size(), "rb");
  QZ_BloomFilter *x = nullptr, *y = nullptr;
  // The first load must stop right after its own bit array; reading further would make the second
  // load start in the wrong place.
  EXPECT_EQ(bloom_load(&x, f), 0);
  EXPECT_EQ(bloom_load(&y, f), 0);
  std::fclose(f);
  Filter fx(x), fy(y);
  ASSERT_NE(fy, nullptr);
  EXPECT_EQ(saved(fy.get()), small);

  EXPECT_EQ(bloom_save(nullptr, stdout), -1);
  EXPECT_EQ(bloom_save(bf.get(), nullptr), -1);
  EXPECT_EQ(bloom_load(nullptr, stdin), -1);
  // `out` borrows a filter that bf still owns. The failing load must set it to null without
  // destroying what it pointed to.
  QZ_BloomFilter* out = bf.get();
  EXPECT_EQ(bloom_load(&out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
}

TEST(Bloom, SaveReportsAShortWrite) {
  Filter bf(bloom_create(1000, 0.01));
  // The saved filter needs 1231 bytes, so the header fits and the bit array breaks off after
  // eight.
  Bytes room(40);  // shorter than the bit array
  FILE* f = fmemopen(room.data(), room.size(), "wb");
  ASSERT_NE(f, nullptr);
  // Without buffering, the short write shows inside bloom_save. With it, the error could surface
  // only at fclose, after the return code was given.
  std::setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_EQ(bloom_save(bf.get(), f), -1);
  std::fclose(f);
}

TEST(Bloom, LoaderRefusesHostileHeaders) {
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
  };
  // Takes the header by value and appends n bytes of 0xff as the bit array, leaving the caller's
  // copy alone.
  auto with_bits = [](Bytes h, size_t n) {
    h.resize(h.size() + n, 0xff);
    return h;
  };
  // The byte count (m + 7) / 8 drives these rows. For UINT64_MAX the sum wraps to 6 and gives 0
  // bytes, while UINT64_MAX - 7 just fits and asks for 2^61 - 1. For m = 17 three bytes are needed
  // and two are present.
  const Case cases[] = {
      {"valid", with_bits(header(16, 3), 2), 0},
      {"k equal to m", with_bits(header(8, 8), 1), 0},
      {"m zero", with_bits(header(0, 3), 1), -1},
      {"k zero", with_bits(header(16, 0), 2), -1},
      {"k above m", with_bits(header(16, 17), 2), -1},
      {"byte count overflows", with_bits(header(UINT64_MAX, 3), 8), -1},
      {"largest m that does not overflow", with_bits(header(UINT64_MAX - 7, 3), 8), -1},
      {"bits beyond the stream", with_bits(header(uint64_t{1} << 50, 3), 64), -1},
      {"one byte short", with_bits(header(17, 3), 2), -1},
  };
  for (const Case& c : cases) {
    int rc = 0;
    Filter f = loaded(c.bytes, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(f != nullptr, c.rc == 0) << c.what;
  }
}

// A pipe cannot seek, so the loader cannot measure it first; a huge m still fails on the bytes
// that are missing, and a valid filter still loads.
TEST(Bloom, LoaderOverAStreamThatCannotSeek) {
  Filter bf(bloom_create(200, 0.01));
  bloom_add_string(bf.get(), "piped");
  const Bytes good = saved(bf.get());
  // Claims 2^40 bits, which is 2^37 bytes, with only 100 bytes behind the header.
  Bytes hostile_bytes = header(uint64_t{1} << 40, 3);
  hostile_bytes.resize(hostile_bytes.size() + 100, 0);
  const Bytes& hostile = hostile_bytes;
  for (const Bytes* input : {&good, &hostile}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing reads the pipe yet, so each input has to fit in the pipe's buffer or this write
    // would block. Both are a few hundred bytes at most.
    ASSERT_EQ(write(fds[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
    // Closing the write end is what gives the reader an end of file; with it open, the load of the
    // short input would wait forever.
    close(fds[1]);
    FILE* f = fdopen(fds[0], "rb");
    QZ_BloomFilter* out = nullptr;
    const int rc = bloom_load(&out, f);
    std::fclose(f);
    Filter held(out);
    if (input == &good) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(saved(held.get()), good);
      EXPECT_EQ(bloom_check_string(held.get(), "piped"), 1);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(held, nullptr);
    }
  }
}

TEST(Bloom, TruncatedAndDamagedFilesLoadSafely) {
  Filter bf(bloom_create(50, 0.01));
  for (int i = 0; i < 40; ++i) bloom_add_string(bf.get(), std::to_string(i).c_str());
  const Bytes b = saved(bf.get());
  // Tries each proper prefix, from the empty file to one byte short, so a cut in the header and a
  // cut in the bit array are both covered.
  for (size_t cut = 0; cut < b.size(); ++cut) {
    int rc = 0;
    Filter f = loaded(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)), &rc);
    EXPECT_EQ(rc, -1) << cut;
    EXPECT_EQ(f, nullptr) << cut;
  }
  // The fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    Bytes d = b;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i)
      d[rng() % d.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    int rc = 0;
    Filter f = loaded(d, &rc);
    // Both outcomes are allowed: flips in the bit array or the count can leave a loadable file,
    // while flips in m or k may not.
    if (rc == 0) {
      ASSERT_NE(f, nullptr);
      // A filter that loads answers without reading out of bounds.
      EXPECT_GE(bloom_check_string(f.get(), "7"), 0);
      bloom_add_string(f.get(), "new");
      EXPECT_EQ(bloom_check_string(f.get(), "new"), 1);
    } else {
      EXPECT_EQ(f, nullptr);
    }
  }
}

}  // namespace

}  // namespace bloom_test
