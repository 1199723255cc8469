// The file interface: its streams, its transfer loops, atomic saves through it, and the test
// double's model of what a power loss keeps.
#include "core/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/fault_io.hpp"
#include "core/io.hpp"
#include "core/temp_dir_util.hpp"
#include "features/geo.h"
#include "index/diskann.h"
#include "multimodal/bm25.h"
#include "security/crypto_files.h"

namespace file_io_test {

namespace {

using qz_test::read_file;
using qz_test::write_file;

struct Dir {
  Dir() {
    char buf[] = "/tmp/qz_file_io_XXXXXX";
    const char* p = mkdtemp(buf);
    if (!p) ADD_FAILURE() << "mkdtemp failed";
    path = p ? p : "/dev/null/qz_no_temp_dir";
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& n) const { return path + "/" + n; }
  std::string path;
};

using qz_test::FaultIo;

// n bytes ending where an inaccessible page begins, so that reading past them faults even inside
// the C library, where the sanitizers do not look.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (n + page - 1) / page * page + page;
    void* base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      span_ = 0;
      return;
    }
    base_ = static_cast<char*>(base);
    if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) ADD_FAILURE() << "mprotect failed";
    data_ = base_ + span_ - page - n;
    for (size_t i = 0; i < n; ++i) data_[i] = static_cast<char>('a' + i % 26);
  }
  ~GuardedBuffer() {
    if (base_) munmap(base_, span_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  const char* data() const { return data_; }

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
  size_t span_ = 0;
};

}  // namespace

TEST(FileIo, StreamsReadWriteAndSeekThroughTheInterface) {
  Dir d;
  const std::string p = d.file("s");
  FaultIo io;  // counts the calls the streams make
  FILE* w = qz::open_stream(p.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_GE(std::fputs("hello world", w), 0);
  ASSERT_EQ(std::fseek(w, 0, SEEK_SET), 0);
  ASSERT_EQ(std::fputc('J', w), 'J');
  ASSERT_EQ(std::fclose(w), 0);
  EXPECT_GT(io.calls(FaultIo::kWrite), 0u);
  EXPECT_EQ(read_file(p), "Jello world");

  FILE* r = qz::open_stream(p.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(fseeko(r, -5, SEEK_END), 0);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, 8, r), 5u);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(ftello(r), 11);
  std::fclose(r);
  EXPECT_GT(io.calls(FaultIo::kRead), 0u);

  errno = 0;
  EXPECT_EQ(qz::open_stream(d.file("absent").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(qz::open_stream(p.c_str(), "r+"), nullptr);

  // A write the disk refuses fails the stream's flush, never silently.
  FILE* f = qz::open_stream(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  io.fail_nth(FaultIo::kWrite, 1, ENOSPC);
  std::fputs("lost", f);
  EXPECT_NE(std::fflush(f), 0);
  std::fclose(f);
}

// A pipe has no position and no size: its stream reads it in order through the interface and
// refuses to seek or tell, as a stream of fopen does, so a reader takes its size as unknown.
TEST(FileIo, PipeStreamReadsInOrderAndCannotSeek) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "in order", 8), 8);
  close(fds[1]);
  FaultIo io;
  FILE* r = qz::stream_over(fds[0], false);
  ASSERT_NE(r, nullptr);
  errno = 0;
  EXPECT_EQ(std::ftell(r), -1);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_NE(std::fseek(r, 0, SEEK_END), 0);
  EXPECT_EQ(qz::Reader(r).remaining(), SIZE_MAX);
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, r), 8u);
  EXPECT_STREQ(buf, "in order");
  EXPECT_GT(io.calls(FaultIo::kRead), 0u);
  std::fclose(r);
}

// A write the disk refuses, at once or after a short transfer, fails the fwrite that reached it
// with the write's errno and the stream's error flag, on every kind of writable stream. The
// stream hands writes of a whole number of its blocks straight to the file, from the caller's
// buffer: a refused one must not send the stream reading on past that buffer.
TEST(FileIo, RefusedWriteFailsTheStreamWithoutReadingPastTheBuffer) {
  Dir d;
  const std::string p = d.file("w");
  struct Fault {
    const char* name;
    size_t short_at, fail_at;
  } faults[] = {{"disk full", 0, 1}, {"short write, then disk full", 1, 2}};
  const char* const kinds[] = {"open_stream", "stream_over", "AtomicFile"};
  for (size_t n : {size_t{8193}, size_t{65552}}) {
    GuardedBuffer buf(n);
    for (const char* kind : kinds) {
      for (const Fault& fault : faults) {
        SCOPED_TRACE(std::string(kind) + ", " + fault.name + ", " + std::to_string(n));
        std::remove(p.c_str());
        FaultIo io;
        std::unique_ptr<qz::AtomicFile> atomic;
        FILE* f = nullptr;
        if (kind == kinds[0]) {
          f = qz::open_stream(p.c_str(), "wb");
        } else if (kind == kinds[1]) {
          f = qz::stream_over(qz::file_io().open(p.c_str(), O_WRONLY | O_CREAT, 0644), true);
        } else {
          atomic = std::make_unique<qz::AtomicFile>(p);
          f = atomic->file();
        }
        ASSERT_NE(f, nullptr);
        if (fault.short_at) io.short_nth(fault.short_at);
        io.fail_nth(FaultIo::kWrite, fault.fail_at, ENOSPC);
        errno = 0;
        EXPECT_LT(std::fwrite(buf.data(), 1, n, f), n);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_TRUE(std::ferror(f));
        EXPECT_TRUE(io.fired());
        if (atomic) {
          // The error stays with the stream: the save cannot go in without the refused bytes.
          EXPECT_FALSE(atomic->commit());
          atomic.reset();
          EXPECT_FALSE(std::filesystem::exists(p));
          EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
        } else {
          std::fclose(f);
        }
      }
    }
  }
}

// Encrypting or decrypting a file of several chunks to a path whose n-th write fails, for every
// n of the run: the call fails and leaves neither the output nor its temporary file.
TEST(FileIo, EncryptedFileToAFailingDiskFails) {
  Dir d;
  QZ_CryptoContext* ctx = crypto_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  QZ_CryptoKey key{};
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<uint8_t>(3 * i + 1);
  std::string plain(200000, '\0');
  std::mt19937 rng(7);
  for (char& c : plain) c = static_cast<char>(rng());
  write_file(d.file("plain"), plain);
  ASSERT_EQ(crypto_encrypt_file(ctx, &key, d.file("plain").c_str(), d.file("enc").c_str()), 0);
  struct Way {
    const char* name;
    int (*run)(const QZ_CryptoContext*, const QZ_CryptoKey*, const char*, const char*);
    const char* input;
  } ways[] = {{"encrypt", crypto_encrypt_file, "plain"}, {"decrypt", crypto_decrypt_file, "enc"}};
  for (const Way& w : ways) {
    const std::string in = d.file(w.input), out = d.file("out");
    size_t writes = 0;
    {
      FaultIo io;
      ASSERT_EQ(w.run(ctx, &key, in.c_str(), out.c_str()), 0) << w.name;
      writes = io.calls(FaultIo::kWrite);
    }
    ASSERT_GT(writes, 3u);
    std::remove(out.c_str());
    for (size_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::string(w.name) + ", write " + std::to_string(n) + " fails");
      FaultIo io;
      io.fail_nth(FaultIo::kWrite, n, n % 2 ? ENOSPC : EFBIG);
      EXPECT_EQ(w.run(ctx, &key, in.c_str(), out.c_str()), -1);
      EXPECT_TRUE(io.fired());
      EXPECT_FALSE(std::filesystem::exists(out));
      EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
      std::remove(out.c_str());
    }
  }
  crypto_destroy(ctx);
}

TEST(FileIo, TransferLoopsContinueShortWritesAndReportFailures) {
  Dir d;
  const std::string p = d.file("t");
  FaultIo io;
  int fd = qz::file_io().open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  io.short_nth(1);
  EXPECT_TRUE(qz::write_all(fd, "abcdefgh", 8));
  io.short_nth(1);
  EXPECT_TRUE(qz::pwrite_all(fd, "XYZW", 4, 2));
  char buf[16] = {};
  EXPECT_EQ(qz::pread_full(fd, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "abXYZWgh");
  io.fail_nth(FaultIo::kWrite, 1, EIO);
  errno = 0;
  EXPECT_FALSE(qz::write_all(fd, "z", 1));
  EXPECT_EQ(errno, EIO);
  io.fail_nth(FaultIo::kSync, 1, EIO);
  EXPECT_FALSE(qz::fsync_retry(fd));
  io.fail_nth(FaultIo::kTruncate, 1, ENOSPC);
  EXPECT_FALSE(qz::ftruncate_retry(fd, 2));
  EXPECT_TRUE(qz::ftruncate_retry(fd, 2));
  qz::file_io().close(fd);
  EXPECT_EQ(read_file(p), "ab");
}

// Every call of an atomic save failing in turn leaves the old file as it was and no temporary
// file behind; without failures the new contents replace it.
TEST(FileIo, AtomicSaveFailingAtEveryCallKeepsTheOldFile) {
  Dir d;
  const std::string p = d.file("a");
  auto save = [&](const std::string& text) {
    qz::AtomicFile out(p);
    if (!out.file()) return false;
    qz::Writer w(out.file());
    w.bytes(text.data(), text.size());
    return w.ok() && out.commit();
  };
  write_file(p, "old");
  size_t calls = 0;
  {
    FaultIo io;
    ASSERT_TRUE(save("counted"));
    calls = io.calls(~0u);
  }
  ASSERT_GT(calls, 4u);
  for (size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    write_file(p, "old");
    bool ok;
    {
      FaultIo io;
      io.fail_nth(~0u & ~FaultIo::kClose, n, n % 2 ? ENOSPC : EIO);
      ok = save("new contents");
    }
    const std::string now = read_file(p);
    if (ok) {
      EXPECT_EQ(now, "new contents");
    } else {
      // A failure after the rename (the directory's fsync) still has the new file in place.
      EXPECT_TRUE(now == "old" || now == "new contents") << now;
    }
    EXPECT_NE(access((p + ".tmp").c_str(), F_OK), 0) << "no temporary file left";
  }
}

// The double's power-loss model: bytes not covered by a completed fsync are dropped (or read as
// zeros), and a new name survives only once its directory was synced.
TEST(FileIo, DoubleKeepsOnlyWhatWasSynced) {
  Dir d;
  write_file(d.file("old"), "kept");
  FaultIo io;
  io.watch(d.path);
  int fd = qz::file_io().open(d.file("log").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qz::write_all(fd, "1234", 4));
  EXPECT_EQ(io.snapshot(FaultIo::Loss::drop), (FaultIo::Image{{"old", "kept"}}))
      << "a new name is not durable before its directory is synced";
  ASSERT_TRUE(qz::fsync_retry(fd));
  ASSERT_TRUE(qz::fsync_parent_dir(d.file("log")));
  ASSERT_TRUE(qz::write_all(fd, "5678", 4));
  EXPECT_EQ(io.snapshot(FaultIo::Loss::drop), (FaultIo::Image{{"log", "1234"}, {"old", "kept"}}));
  EXPECT_EQ(io.snapshot(FaultIo::Loss::zeros),
            (FaultIo::Image{{"log", std::string("1234\0\0\0\0", 8)}, {"old", "kept"}}));
  EXPECT_EQ(io.snapshot(FaultIo::Loss::garbage).at("log").size(), 8u);
  ASSERT_EQ(qz::file_io().rename(d.file("log").c_str(), d.file("renamed").c_str()), 0);
  EXPECT_EQ(io.snapshot(FaultIo::Loss::drop).count("renamed"), 0u);
  io.crash_after_sync(1, FaultIo::Loss::drop);
  ASSERT_TRUE(qz::fsync_parent_dir(d.file("renamed")));
  ASSERT_TRUE(io.image().has_value());
  EXPECT_EQ(*io.image(), (FaultIo::Image{{"old", "kept"}, {"renamed", "1234"}}));
  qz::file_io().close(fd);
  FaultIo::restore(d.path, *io.image());
  EXPECT_EQ(read_file(d.file("renamed")), "1234");
}

// Loads read through the interface too. Two loads stand for all of them: over a file of several
// stream buffers, a read the disk refuses at any point, a size that cannot be taken or an open
// that fails makes the load answer null, as it does for a file cut short, and without a fault
// the same file loads.
TEST(FileIo, LoadFailsCleanlyWhereTheDiskRefusesARead) {
  Dir d;
  const std::string bm25_file = d.file("bm25"), geo_file = d.file("geo");
  {
    QZ_BM25Index* ix = bm25_create(nullptr);
    ASSERT_NE(ix, nullptr);
    for (size_t i = 0; i < 1500; ++i) {
      const std::string text = "word" + std::to_string(i) + " shared term" + std::to_string(i % 7);
      ASSERT_EQ(bm25_add_document(ix, i, text.c_str()), 0);
    }
    ASSERT_EQ(bm25_save(ix, bm25_file.c_str()), 0);
    bm25_destroy(ix);
    QZ_GeoIndex* geo = geo_create();
    ASSERT_NE(geo, nullptr);
    for (size_t i = 0; i < 2000; ++i)
      ASSERT_EQ(geo_insert(geo, i, -80.0 + 0.07 * double(i % 2000), 0.1 * double(i % 1700)), 0);
    ASSERT_EQ(geo_save(geo, geo_file.c_str()), 0);
    geo_destroy(geo);
  }
  struct Load {
    const char* name;
    std::string path;
    bool (*loads)(const char* path);  // true when the load gave an object (then freed)
  } loads[] = {
      {"bm25_load", bm25_file,
       [](const char* p) {
         QZ_BM25Index* ix = bm25_load(p);
         bm25_destroy(ix);
         return ix != nullptr;
       }},
      {"geo_load", geo_file,
       [](const char* p) {
         QZ_GeoIndex* ix = geo_load(p);
         if (ix) geo_destroy(ix);
         return ix != nullptr;
       }},
  };
  for (const Load& l : loads) {
    SCOPED_TRACE(l.name);
    ASSERT_GT(std::filesystem::file_size(l.path), 3u * BUFSIZ) << "several reads";
    // A file cut short fails the load: that is the answer a refused read must give too.
    write_file(d.file("cut"), read_file(l.path).substr(0, 2 * BUFSIZ));
    EXPECT_FALSE(l.loads(d.file("cut").c_str()));
    size_t reads = 0;
    {
      FaultIo io;
      ASSERT_TRUE(l.loads(l.path.c_str()));
      reads = io.calls(FaultIo::kRead);
      EXPECT_EQ(io.calls(FaultIo::kOpen), 1u);
      EXPECT_GE(io.calls(FaultIo::kStat), 1u);
    }
    ASSERT_GE(reads, 3u);
    for (size_t n = 1; n <= reads; ++n) {
      SCOPED_TRACE("read " + std::to_string(n) + " fails");
      FaultIo io;
      io.fail_nth(FaultIo::kRead, n, EIO);
      EXPECT_FALSE(l.loads(l.path.c_str()));
      EXPECT_TRUE(io.fired());
    }
    for (unsigned kind : {FaultIo::kOpen, FaultIo::kStat}) {
      SCOPED_TRACE(kind);
      FaultIo io;
      io.fail_nth(kind, 1, EIO);
      EXPECT_FALSE(l.loads(l.path.c_str()));
      EXPECT_TRUE(io.fired());
    }
    EXPECT_TRUE(l.loads(l.path.c_str()));
  }
}

// DiskANN's data file goes through the interface: its slots are written with pwrite there, and a
// write the disk refuses fails the insert.
TEST(FileIo, DiskAnnDataFileGoesThroughTheInterface) {
  Dir d;
  const std::string data = d.file("vectors.bin");
  FaultIo io;
  QZ_DiskANNConfig cfg;
  diskann_config_init(&cfg);
  cfg.data_path = data.c_str();
  cfg.sector_size = 512;
  cfg.cache_size_mb = 0;
  const size_t opens = io.calls(FaultIo::kOpen);
  QZ_DiskANNIndex* ix = diskann_create(4, &cfg);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(io.calls(FaultIo::kOpen), opens + 1);
  const float v[4] = {1, 2, 3, 4};
  const size_t writes = io.calls(FaultIo::kWrite);
  ASSERT_EQ(diskann_insert(ix, v, 4), 0);
  EXPECT_GT(io.calls(FaultIo::kWrite), writes);
  io.fail_nth(FaultIo::kWrite, 1, ENOSPC);
  EXPECT_EQ(diskann_insert(ix, v, 4), -1);
  EXPECT_TRUE(io.fired());
  EXPECT_EQ(diskann_count(ix), 1u);
  const size_t closes = io.calls(FaultIo::kClose);
  diskann_destroy(ix);
  EXPECT_EQ(io.calls(FaultIo::kClose), closes + 1);
}

}  // namespace file_io_test
