// A test double of the file interface (core/file_io.hpp): it fails the n-th call of chosen
// kinds with a chosen errno, writes short, and keeps a model of what is durable in one watched
// directory, so a test can take the image a power loss would leave at any sync and put it on
// disk for a reopen. Calls it does not fail go to the real file system, except that its fsyncs
// only update the model (the real disk's durability does not matter to a test), which keeps
// the tests fast.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.hpp"

namespace qz_test {

class FaultIo : public qz::FileIo {
 public:
  enum Kind : unsigned {
    kOpen = 1u << 0,
    kClose = 1u << 1,
    kWrite = 1u << 2,  // write and pwrite
    kRead = 1u << 3,   // read and pread
    kSync = 1u << 4,   // fsync and fdatasync
    kTruncate = 1u << 5,
    kRename = 1u << 6,
    kUnlink = 1u << 7,
    kStat = 1u << 8,  // fstat
  };
  // What a power loss does to the bytes written after the last sync of a file: they are gone,
  // or the file keeps its size and they read as zeros or as garbage.
  enum class Loss { drop, zeros, garbage };
  // File name -> contents of a directory.
  using Image = std::map<std::string, std::string>;

  FaultIo() { previous_ = qz::set_file_io(this); }
  ~FaultIo() override { qz::set_file_io(previous_); }
  FaultIo(const FaultIo&) = delete;
  FaultIo& operator=(const FaultIo&) = delete;

  // ---- failures ---------------------------------------------------------------------------
  // The n-th call (from 1, counted from now) among the kinds in `kinds` fails with `err`, once.
  void fail_nth(unsigned kinds, size_t n, int err) {
    std::lock_guard<std::mutex> l(mutex_);
    fail_kinds_ = kinds;
    fail_at_ = n;
    fail_seen_ = 0;
    fail_errno_ = err;
    fired_ = false;
  }
  // The n-th write (from 1, counted from now) transfers only half its bytes (at least one).
  void short_nth(size_t n) {
    std::lock_guard<std::mutex> l(mutex_);
    short_at_ = n;
    short_seen_ = 0;
  }
  bool fired() const {
    std::lock_guard<std::mutex> l(mutex_);
    return fired_;
  }
  // Calls made so far among `kinds`.
  size_t calls(unsigned kinds) const {
    std::lock_guard<std::mutex> l(mutex_);
    size_t n = 0;
    for (unsigned b = 0; b < 9; ++b)
      if (kinds & (1u << b)) n += counts_[b];
    return n;
  }

  // ---- power loss -------------------------------------------------------------------------
  // Takes every file now in `dir` as durable and watches the directory from now on.
  void watch(const std::string& dir) {
    std::lock_guard<std::mutex> l(mutex_);
    dir_ = dir;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      dir_dev_ = st.st_dev;
      dir_ino_ = st.st_ino;
    }
    durable_names_ = listing();
    durable_content_.clear();
    for (const auto& [name, ino] : durable_names_)
      durable_content_[ino] = read_path(dir_ + "/" + name);
  }
  // Takes the image of a power loss right after the n-th completed sync (from 1, counted from
  // now), or just before it when `before` (its bytes written, not yet durable), labelled with
  // the tag current at that moment.
  void crash_at_sync(size_t n, Loss loss, bool before) {
    std::lock_guard<std::mutex> l(mutex_);
    crash_at_ = n;
    crash_before_ = before;
    syncs_seen_ = 0;
    loss_ = loss;
    image_.reset();
  }
  void crash_after_sync(size_t n, Loss loss) { crash_at_sync(n, loss, false); }
  void set_tag(int tag) {
    std::lock_guard<std::mutex> l(mutex_);
    tag_ = tag;
  }
  const std::optional<Image>& image() const { return image_; }
  int image_tag() const { return image_tag_; }
  size_t syncs_seen() const {
    std::lock_guard<std::mutex> l(mutex_);
    return syncs_seen_;
  }
  // What a power loss now would leave in the watched directory.
  Image snapshot(Loss loss) const {
    std::lock_guard<std::mutex> l(mutex_);
    return snapshot_locked(loss);
  }
  // Replaces the files of `dir` by the image (through the real calls).
  static void restore(const std::string& dir, const Image& image) {
    for (const auto& [name, ino] : list_dir(dir)) {
      (void)ino;
      ::unlink((dir + "/" + name).c_str());
    }
    for (const auto& [name, bytes] : image) {
      FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
      if (!f) continue;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }

  // ---- the interface ----------------------------------------------------------------------
  int open(const char* path, int flags, mode_t mode) noexcept override {
    if (failing(kOpen)) return -1;
    struct stat before;
    const bool is_new = ::stat(path, &before) != 0;
    int fd = ::open(path, flags, mode);
    struct stat st;
    if (fd >= 0 && is_new && ::fstat(fd, &st) == 0) {
      // A new file may reuse the number of a removed one: nothing of it is durable yet.
      std::lock_guard<std::mutex> l(mutex_);
      durable_content_.erase(st.st_ino);
    }
    return fd;
  }
  int close(int fd) noexcept override {
    if (failing(kClose)) {
      ::close(fd);  // a failed close still releases the descriptor
      errno = EIO;
      return -1;
    }
    return ::close(fd);
  }
  ssize_t read(int fd, void* out, size_t n) noexcept override {
    if (failing(kRead)) return -1;
    return ::read(fd, out, n);
  }
  ssize_t write(int fd, const void* data, size_t n) noexcept override {
    if (failing(kWrite)) return -1;
    return ::write(fd, data, shortened(n));
  }
  ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) noexcept override {
    if (failing(kWrite)) return -1;
    return ::pwrite(fd, data, shortened(n), offset);
  }
  ssize_t pread(int fd, void* out, size_t n, off_t offset) noexcept override {
    if (failing(kRead)) return -1;
    return ::pread(fd, out, n, offset);
  }
  int fstat(int fd, struct stat* out) noexcept override {
    if (failing(kStat)) return -1;
    return ::fstat(fd, out);
  }
  int fsync(int fd) noexcept override { return sync(fd); }
  int fdatasync(int fd) noexcept override { return sync(fd); }
  int ftruncate(int fd, off_t size) noexcept override {
    if (failing(kTruncate)) return -1;
    return ::ftruncate(fd, size);
  }
  int rename(const char* from, const char* to) noexcept override {
    if (failing(kRename)) return -1;
    return ::rename(from, to);
  }
  int unlink(const char* path) noexcept override {
    if (failing(kUnlink)) return -1;
    return ::unlink(path);
  }

 private:
  static unsigned bit_index(unsigned kind) {
    unsigned b = 0;
    while ((kind >> b) != 1u) ++b;
    return b;
  }

  bool failing(unsigned kind) noexcept {
    std::lock_guard<std::mutex> l(mutex_);
    ++counts_[bit_index(kind)];
    if (!(fail_kinds_ & kind) || fired_) return false;
    if (++fail_seen_ != fail_at_) return false;
    fired_ = true;
    errno = fail_errno_;
    return true;
  }

  size_t shortened(size_t n) noexcept {
    std::lock_guard<std::mutex> l(mutex_);
    if (short_at_ == 0 || ++short_seen_ != short_at_ || n < 2) return n;
    return n / 2;
  }

  int sync(int fd) noexcept {
    if (failing(kSync)) return -1;
    std::lock_guard<std::mutex> l(mutex_);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (crash_at_ != 0 && crash_before_ && syncs_seen_ + 1 == crash_at_) {
      image_ = snapshot_locked(loss_);
      image_tag_ = tag_;
    }
    if (!dir_.empty()) {
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev == dir_dev_ && st.st_ino == dir_ino_) durable_names_ = listing();
      } else if (S_ISREG(st.st_mode)) {
        durable_content_[st.st_ino] = read_path("/proc/self/fd/" + std::to_string(fd));
      }
    }
    ++syncs_seen_;
    if (crash_at_ != 0 && !crash_before_ && syncs_seen_ == crash_at_) {
      image_ = snapshot_locked(loss_);
      image_tag_ = tag_;
    }
    return 0;
  }

  Image snapshot_locked(Loss loss) const {
    Image out;
    std::map<ino_t, off_t> sizes;
    for (const auto& [name, ino] : listing()) {
      struct stat st;
      if (::stat((dir_ + "/" + name).c_str(), &st) == 0) sizes[ino] = st.st_size;
    }
    for (const auto& [name, ino] : durable_names_) {
      auto c = durable_content_.find(ino);
      std::string bytes = c == durable_content_.end() ? std::string() : c->second;
      auto s = sizes.find(ino);
      if (loss != Loss::drop && s != sizes.end() && static_cast<size_t>(s->second) > bytes.size()) {
        uint32_t x = 0x9e3779b9u ^ static_cast<uint32_t>(bytes.size());
        while (bytes.size() < static_cast<size_t>(s->second)) {
          x = x * 1664525u + 1013904223u;
          bytes.push_back(loss == Loss::zeros ? '\0' : static_cast<char>(x >> 24));
        }
      }
      out[name] = bytes;
    }
    return out;
  }

  std::map<std::string, ino_t> listing() const { return list_dir(dir_); }

  static std::map<std::string, ino_t> list_dir(const std::string& dir) {
    std::map<std::string, ino_t> out;
    if (dir.empty()) return out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out[name] = st.st_ino;
    }
    ::closedir(d);
    return out;
  }

  static std::string read_path(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  qz::FileIo* previous_ = nullptr;
  mutable std::mutex mutex_;
  size_t counts_[9] = {};
  unsigned fail_kinds_ = 0;
  size_t fail_at_ = 0, fail_seen_ = 0;
  int fail_errno_ = EIO;
  bool fired_ = false;
  size_t short_at_ = 0, short_seen_ = 0;

  std::string dir_;
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  std::map<std::string, ino_t> durable_names_;
  std::map<ino_t, std::string> durable_content_;
  size_t crash_at_ = 0, syncs_seen_ = 0;
  bool crash_before_ = false;
  Loss loss_ = Loss::drop;
  int tag_ = 0;
  std::optional<Image> image_;
  int image_tag_ = 0;
};

}  // namespace qz_test
