// DiskANN graph file: settings, medoid, quantizer, nodes and the data file's path.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "index/diskann.h"
#include "index/diskann_internal.hpp"

namespace qz::diskann {

namespace {

// Stores an index's settings, quantizer and graph in one file and rebuilds an index from it; the
// vectors stay in the separate data file, of which only the path is written. Saving and loading
// walk the same field sequence, so a field added, dropped or resized on one side must change on
// the other. Loading parses into locals and creates the index only once the whole file has been
// accepted. The exported functions reject null paths and run the work inside qz::guarded with -1
// or null as the failure result.
constexpr qz::FileHeader kDiskAnnHeader{qz::Magic::u32(0x44414E4E), 1};

// Takes the lowest byte first whatever the host's byte order: p[7] is shifted in first and p[0]
// last, so bytes 01 02 followed by six zeros give 0x0201 = 513.
uint64_t get_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Single writes go unchecked; w.ok() is tested before each node and once ahead of the commit, and
// 0 is returned only when the commit succeeds.
int save(const QZ_DiskANNIndex& x, const char* path) {
  qz::AtomicFile out(path);
  if (!out.file()) return -1;
  qz::Writer w(out.file());
  kDiskAnnHeader.write(w);
  w.u64(x.dimension);
  w.u64(x.count());
  w.u64(x.max_degree);
  w.f32(x.alpha);
  w.u64(x.build_beam_width);
  w.u64(x.search_beam_width);
  w.u64(x.sector_size);
  w.u64(x.medoid);
  w.u32(x.pq.trained ? 1 : 0);
  if (x.pq.trained) {
    w.u64(x.pq.m);
    w.u64(x.pq.dsub);
    w.u64(x.pq.ksub);
    w.floats(x.pq.codebooks.data(), x.pq.codebooks.size());
  }
  // One node's record is gathered here and written in a single call; clearing keeps the capacity
  // for the next node.
  std::vector<unsigned char> buf;
  for (size_t i = 0; i < x.count() && w.ok(); ++i) {
    const qz::diskann::Node& nd = x.nodes[i];
    buf.clear();
    qz::append_u32(buf, nd.deleted ? 1 : 0);
    qz::append_u64(buf, nd.neighbors.size());
    for (size_t nb : nd.neighbors) qz::append_u64(buf, nb);
    // The code bytes go inline with their node, and the offsets in code_at are not written because
    // load assigns new ones.
    const bool coded = x.pq.trained && x.has_code(i);
    qz::append_u32(buf, coded ? 1 : 0);
    if (coded) {
      const uint8_t* code = x.codes.data() + x.code_at[i];
      buf.insert(buf.end(), code, code + x.pq.m);
    }
    w.bytes(buf.data(), buf.size());
  }
  w.string(x.data_path.data(), x.data_path.size());
  if (!w.ok()) return -1;
  return out.commit() ? 0 : -1;
}

// A non-null data path and nonzero cache size or search beam in `user` override the rest; degree,
// alpha, build beam and sector size always come from the file.
QZ_DiskANNIndex* load(const char* path, const QZ_DiskANNConfig* user) {
  qz::FilePtr file(qz::open_stream(path, "rb"));
  if (!file) return nullptr;
  qz::Reader r(file.get());
  uint32_t trained;
  uint64_t dim, count, max_degree, build_beam, search_beam, sector, medoid;
  float alpha;
  if (!kDiskAnnHeader.read(r)) return nullptr;
  if (!r.u64(dim) || !r.u64(count) || !r.u64(max_degree) || !r.f32(alpha) || !r.u64(build_beam) ||
      !r.u64(search_beam) || !r.u64(sector) || !r.u64(medoid) || !r.u32(trained))
    return nullptr;
  if (dim == 0) return nullptr;

  QZ_DiskANNConfig cfg;
  diskann_config_init(&cfg);
  cfg.max_degree = max_degree;
  cfg.alpha = alpha;
  cfg.build_beam_width = build_beam;
  cfg.search_beam_width = search_beam;
  cfg.sector_size = sector;
  if (user) {
    if (user->data_path) cfg.data_path = user->data_path;
    if (user->cache_size_mb) cfg.cache_size_mb = user->cache_size_mb;
    if (user->search_beam_width) cfg.search_beam_width = user->search_beam_width;
  }

  qz::diskann::Quantizer pq;
  if (trained) {
    uint64_t m, dsub, ksub;
    if (!r.u64(m) || !r.u64(dsub) || !r.u64(ksub)) return nullptr;
    // The quantizer must cover the dimension exactly and name at most 256 centroids.
    uint64_t covered, floats;
    // Since m * dsub must equal dim, dim * ksub is also the codebook length: dim 128 with m 32,
    // dsub 4 and ksub 256 gives 32768 floats. The length is checked before the resize below.
    if (m == 0 || dsub == 0 || ksub == 0 || ksub > qz::diskann::kMaxKsub ||
        !qz::checked_mul(m, dsub, &covered) || covered != dim ||
        !qz::checked_mul(dim, ksub, &floats) || !r.count(floats, sizeof(float)))
      return nullptr;
    pq.m = m;
    pq.dsub = dsub;
    pq.ksub = ksub;
    pq.codebooks.resize(floats);
    if (!r.floats(pq.codebooks.data(), floats)) return nullptr;
    pq.trained = true;
  }

  // Each node takes at least its flag, neighbour count and code flag.
  if (!r.count(count, 4 + 8 + 4)) return nullptr;
  std::vector<qz::diskann::Node> nodes(count);
  std::vector<size_t> code_at(count, QZ_DiskANNIndex::kNoCode);
  std::vector<uint8_t> codes;  // grows only by codes the file holds
  std::vector<unsigned char> raw;
  // Not stored in the file, so it is recounted from the deleted flags.
  size_t live = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t deleted, coded;
    uint64_t n;
    if (!r.u32(deleted) || !r.u64(n) || !r.count(n, 8)) return nullptr;
    raw.resize(n * 8);
    if (!r.bytes(raw.data(), raw.size())) return nullptr;
    nodes[i].deleted = deleted != 0;
    if (!nodes[i].deleted) ++live;
    nodes[i].neighbors.resize(n);
    for (size_t k = 0; k < n; ++k) nodes[i].neighbors[k] = get_u64(&raw[k * 8]);
    if (!r.u32(coded)) return nullptr;
    if (coded && pq.trained) {
      if (!r.count(pq.m, 1)) return nullptr;
      // Codes are repacked in node order: with m = 4 and only nodes 0 and 2 coded, code_at becomes
      // 0, kNoCode, 4.
      const size_t at = codes.size();
      codes.resize(at + pq.m);
      uint8_t* code = codes.data() + at;
      if (!r.bytes(code, pq.m)) return nullptr;
      // A code names centroids that must exist.
      for (size_t s = 0; s < pq.m; ++s)
        if (code[s] >= pq.ksub) return nullptr;
      code_at[i] = at;
    }
  }

  std::string stored;
  if (!r.string(stored)) return nullptr;
  file.reset();
  // Borrows the buffer of `stored`, which must outlive the copy into data_path below. The caller's
  // path wins, then the stored one, then the default.
  if (!cfg.data_path && !stored.empty()) cfg.data_path = stored.c_str();
  std::string data_path = cfg.data_path ? cfg.data_path : qz::diskann::kDefaultDataPath;
  if (data_path.find('\0') != std::string::npos) return nullptr;

  // The vectors must already be there: a missing or short data file would answer from zeros.
  struct stat st {};
  if (::stat(data_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  cfg.data_path = data_path.c_str();
  auto idx = qz::diskann::make_index(dim, &cfg);
  if (!idx) return nullptr;
  // The last slot needs only its vector, not its padding: 3 nodes of dimension 128 in 4096-byte
  // slots need 2 * 4096 + 512 = 8704 bytes. An empty index skips this, as count - 1 would wrap.
  if (count > 0) {
    size_t need, last;
    if (!qz::checked_mul<size_t>(count - 1, idx->slot_bytes, &last) ||
        !qz::checked_add(last, dim * sizeof(float), &need))
      return nullptr;
    struct stat fst {};
    // Measures the descriptor the index will read from, not whatever the path names by now.
    if (::fstat(idx->data_fd, &fst) != 0 || static_cast<uint64_t>(fst.st_size) < need)
      return nullptr;
  }
  // No check follows, so the parsed state moves in only after the last failure return.
  idx->pq = std::move(pq);
  idx->nodes = std::move(nodes);
  idx->code_at = std::move(code_at);
  idx->codes = std::move(codes);
  idx->live = live;
  idx->medoid = medoid;
  return idx.release();
}

}  // namespace

}  // namespace qz::diskann

extern "C" {

QZ_API int diskann_save(const QZ_DiskANNIndex* index, const char* filepath) {
  return qz::guarded(-1, [&]() -> int {
    if (!index || !filepath) return -1;
    return qz::diskann::save(*index, filepath);
  });
}

// The caller owns the returned index; a null config keeps the file's settings.
QZ_API QZ_DiskANNIndex* diskann_load(const char* filepath, const QZ_DiskANNConfig* config) {
  return qz::guarded<QZ_DiskANNIndex*>(nullptr, [&]() -> QZ_DiskANNIndex* {
    if (!filepath) return nullptr;
    return qz::diskann::load(filepath, config);
  });
}

}  // extern "C"
