// Batched slot reads of the DiskANN data file. A search re-ranks a few hundred nodes, and each
// one the page cache misses was one pread: a system call each, which on a busy machine costs more
// than everything else the search does. Where the kernel offers a submission ring (io_uring),
// one call submits and completes a whole batch; otherwise, or while a test has replaced the read
// calls, the reads go one by one through read_full. Either way each read ends as read_full's
// would: the bytes read (fewer only at end of file) or -1.
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "core/file_io.hpp"
#include "core/per_thread.hpp"
#include "index/diskann_internal.hpp"

#if defined(__linux__) && __has_include(<linux/io_uring.h>)
#include <linux/io_uring.h>
#define QZ_HAVE_RING 1
#endif

namespace qz::diskann {

bool g_read_ring = true;

namespace {

#ifdef QZ_HAVE_RING

// One ring per thread, set up on first use and closed when the thread ends. Each batch is
// submitted and reaped completely before run() returns, so no read is in flight between calls.
class Ring {
 public:
  static constexpr unsigned kEntries = 256;

  Ring() noexcept {
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    const long fd = syscall(__NR_io_uring_setup, kEntries, &p);
    if (fd < 0) return;
    fd_ = static_cast<int>(fd);
    sq_bytes_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_bytes_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_bytes_ = cq_bytes_ = sq_bytes_ > cq_bytes_ ? sq_bytes_ : cq_bytes_;
    sq_ = map(sq_bytes_, IORING_OFF_SQ_RING);
    cq_ = single ? sq_ : map(cq_bytes_, IORING_OFF_CQ_RING);
    sqe_bytes_ = p.sq_entries * sizeof(io_uring_sqe);
    void* sqes = map(sqe_bytes_, IORING_OFF_SQES);
    if (!sq_ || !cq_ || !sqes) {
      if (sqes) munmap(sqes, sqe_bytes_);
      sqe_bytes_ = 0;
      close_all();
      return;
    }
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    sq_tail_ = at<unsigned>(sq_, p.sq_off.tail);
    sq_mask_ = *at<unsigned>(sq_, p.sq_off.ring_mask);
    sq_array_ = at<unsigned>(sq_, p.sq_off.array);
    cq_head_ = at<unsigned>(cq_, p.cq_off.head);
    cq_tail_ = at<unsigned>(cq_, p.cq_off.tail);
    cq_mask_ = *at<unsigned>(cq_, p.cq_off.ring_mask);
    cqes_ = at<io_uring_cqe>(cq_, p.cq_off.cqes);
    entries_ = p.sq_entries < kEntries ? p.sq_entries : kEntries;
  }
  ~Ring() {
    if (sqes_) munmap(sqes_, sqe_bytes_);
    close_all();
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool ok() const noexcept { return fd_ >= 0 && !broken_; }
  unsigned entries() const noexcept { return entries_; }

  // Reads ops[0..n) (n <= entries()); res[i] is the kernel's result for op i (bytes or -errno).
  // False when the ring failed: then no read of this batch is still in flight, those without a
  // result have res -EAGAIN, and the ring is not used again.
  bool run(int fd, const ReadOp* ops, size_t n, int* res) noexcept {
    unsigned tail = __atomic_load_n(sq_tail_, __ATOMIC_RELAXED);
    for (size_t i = 0; i < n; ++i) {
      const unsigned idx = tail & sq_mask_;
      io_uring_sqe* e = &sqes_[idx];
      std::memset(e, 0, sizeof *e);
      e->opcode = IORING_OP_READ;
      e->fd = fd;
      e->addr = reinterpret_cast<uintptr_t>(ops[i].buf);
      e->len = static_cast<unsigned>(ops[i].len);
      e->off = static_cast<uint64_t>(ops[i].offset);
      e->user_data = i;
      sq_array_[idx] = idx;
      res[i] = -EAGAIN;
      ++tail;
    }
    __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
    size_t pending = n, in_flight = 0;
    int failures = 0;
    while (pending > 0 || in_flight > 0) {
      const long r = syscall(__NR_io_uring_enter, fd_, static_cast<unsigned>(pending),
                             in_flight > 0 ? 1u : 0u, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (r < 0) {
        // Interrupted or short of resources: reap what is done and try again, a bounded
        // number of times without progress.
        if ((errno != EINTR && errno != EAGAIN && errno != EBUSY) || ++failures > 1000) {
          broken_ = true;
          if (in_flight == 0) return false;  // nothing of this batch left in the kernel
          pending = 0;                       // wait for what was submitted, submit nothing
        }
      } else {
        pending -= static_cast<size_t>(r);
        in_flight += static_cast<size_t>(r);
        if (r > 0) failures = 0;
      }
      unsigned head = __atomic_load_n(cq_head_, __ATOMIC_RELAXED);
      const unsigned ctail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
      for (; head != ctail; ++head) {
        const io_uring_cqe& c = cqes_[head & cq_mask_];
        if (c.user_data < n) res[c.user_data] = c.res;
        --in_flight;
        failures = 0;
      }
      __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
      if (broken_ && in_flight == 0) {
        // Submissions the kernel never took stay queued; a ring not used again drops them.
        return false;
      }
    }
    return true;
  }

 private:
  template <class T>
  static T* at(void* base, unsigned off) noexcept {
    return reinterpret_cast<T*>(static_cast<char*>(base) + off);
  }
  void* map(size_t bytes, off_t what) const noexcept {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, what);
    return p == MAP_FAILED ? nullptr : p;
  }
  void close_all() noexcept {
    if (cq_ && cq_ != sq_) munmap(cq_, cq_bytes_);
    if (sq_) munmap(sq_, sq_bytes_);
    sq_ = cq_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  bool broken_ = false;
  unsigned entries_ = 0;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  size_t sq_bytes_ = 0, cq_bytes_ = 0, sqe_bytes_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

// Null when the thread's ring cannot be made: the reads are then plain ones.
Ring* thread_ring() noexcept { return qz::PerThread<Ring>::get(); }

#endif  // QZ_HAVE_RING

// The ring reads the descriptor directly: only while reads go to the real system call.
bool ring_allowed() noexcept { return g_read_ring && default_pread() && qz::file_io_is_default(); }

}  // namespace

void read_batch(int fd, ReadOp* ops, size_t n) noexcept {
  size_t done = 0;
#ifdef QZ_HAVE_RING
  if (n > 1 && ring_allowed()) {
    Ring* own = thread_ring();
    int res[Ring::kEntries];
    while (own && own->ok() && done < n) {
      Ring& ring = *own;
      const size_t m = n - done < ring.entries() ? n - done : ring.entries();
      ring.run(fd, ops + done, m, res);
      for (size_t i = 0; i < m; ++i) {
        ReadOp& op = ops[done + i];
        const int r = res[i];
        if (r >= 0 && static_cast<size_t>(r) <= op.len) {
          // A short transfer is finished as read_full would finish it (0 at end of file).
          const size_t got = static_cast<size_t>(r);
          if (got == op.len || got == 0) {
            op.got = static_cast<ssize_t>(got);
          } else {
            const ssize_t more = read_full(fd, static_cast<char*>(op.buf) + got, op.len - got,
                                           op.offset + static_cast<off_t>(got));
            op.got = more < 0 ? -1 : static_cast<ssize_t>(got) + more;
          }
        } else {
          // Interrupted, never run, or refused by the ring itself (a kernel whose ring lacks
          // the read operation answers -EINVAL): the plain read decides, and fails as it would.
          op.got = read_full(fd, op.buf, op.len, op.offset);
        }
      }
      done += m;
    }
  }
#endif
  for (; done < n; ++done)
    ops[done].got = read_full(fd, ops[done].buf, ops[done].len, ops[done].offset);
}

}  // namespace qz::diskann
