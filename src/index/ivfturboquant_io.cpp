// The IVF-TurboQuant section: the IVF-Flat layout with the quantizer's settings in the header and
// no codes. A load rebuilds the quantizer from the stored settings and seed and recomputes every
// code, spread over a few threads since each code costs a rotation and its inverse (dimension
// squared multiply-adds with the dense matrix).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "core/threads.hpp"
#include "index/ivf_common.hpp"
#include "index/ivfturboquant.h"
#include "index/ivfturboquant.hpp"

namespace {

// With no centroids and no entries nothing in the section vouches for its dimension, yet the
// quantizer is sized by it (the dense rotation is dimension squared floats built in dimension
// cubed steps); when the caller does not vouch for it either, keep it to a sane width.
constexpr uint32_t kMaxUnvouchedTqDimension = 4096;

// Entries per unit of work, and entries below which one thread does everything.
constexpr size_t kEncodeChunk = 256;
constexpr size_t kParallelFrom = 4096;

// Computes every entry's code (deleted ones too) in place. Distinct entries write distinct
// bytes, so workers share nothing but the read-only quantizer and floats. Throws
// std::bad_alloc when any worker ran out of memory (rethrown on the calling thread).
void recompute_codes(QZ_IVFTurboQuantIndex& idx) {
  qz::ivf::IvfCore& c = idx.core;
  std::vector<qz::ivf::Loc> all;
  all.reserve(c.lists.total());
  for (size_t l = 0; l < c.lists.nlist(); ++l)
    for (size_t p = 0; p < c.lists.list(l).size(); ++p)
      all.push_back({static_cast<uint32_t>(l), static_cast<uint32_t>(p)});
  if (all.empty()) return;
  size_t threads = 1;
  if (all.size() >= kParallelFrom)
    threads = std::min({qz::call_threads(), size_t{8}, all.size() / kParallelFrom + 1});
  // Each worker's row and code buffers, had before any thread starts.
  std::vector<std::vector<float>> rows(threads, std::vector<float>(c.dim));
  std::vector<std::vector<uint8_t>> codes(threads, std::vector<uint8_t>(idx.layout.bytes()));
  qz::run_parallel(threads, all.size(), kEncodeChunk, [&](size_t w, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      qz::ivf::InvList& il = c.lists.list(all[i].list);
      il.vecs.get(all[i].pos, rows[w].data());
      idx.encode(rows[w].data(), codes[w].data());
      il.codes.set(all[i].pos, codes[w].data());
    }
  });
}

}  // namespace

extern "C" {

QZ_API int ivfturboquant_save(const QZ_IVFTurboQuantIndex* index, FILE* out, uint32_t /*version*/) {
  if (!index || !out) return -1;
  return qz::guarded(-1, [&] {
    const qz::ivf::IvfCore& c = index->core;
    const QZ_IVFTurboQuantConfig& cf = index->config;
    const QZ_TurboQuantConfig& t = cf.turbo;
    if (!qz::ivf::fits_u32(c.dim) || !qz::ivf::fits_u32(cf.nlist) ||
        !qz::ivf::fits_u32(cf.nprobe) || !qz::ivf::fits_u32(cf.train_iters) ||
        !qz::ivf::fits_u32(cf.default_rerank) || !qz::ivf::fits_u32(t.projections) ||
        !qz::ivf::fits_u32(c.next_id))
      return -1;
    const uint32_t rotation = qz::raw_enum(t.rotation);  // any 32-bit value the caller gave
    qz::Writer w(out);
    w.u32(static_cast<uint32_t>(c.dim));
    w.u32(static_cast<uint32_t>(cf.nlist));
    w.u32(static_cast<uint32_t>(cf.nprobe));
    w.u32(static_cast<uint32_t>(cf.train_iters));
    w.u32(static_cast<uint32_t>(cf.use_cosine));
    w.u32(static_cast<uint32_t>(cf.default_rerank));
    w.u32(t.bits);
    w.u32(static_cast<uint32_t>(t.projections));
    w.u32(static_cast<uint32_t>(t.seed & 0xFFFFFFFFu));
    w.u32(static_cast<uint32_t>(t.seed >> 32));
    w.u32(static_cast<uint32_t>(t.use_qjl));
    w.u32(rotation);
    w.u32(c.trained ? 1u : 0u);
    w.u32(static_cast<uint32_t>(c.next_id));
    if (c.trained) w.floats(c.centroids.rows().data(), c.centroids.rows().size());
    w.u32(static_cast<uint32_t>(cf.nlist));
    if (!qz::ivf::write_lists(w, c.lists, /*with_codes=*/false)) return -1;
    return w.ok() ? 0 : -1;
  });
}

QZ_API int ivfturboquant_load(void** index_ptr, FILE* in, size_t dimension, uint32_t /*version*/) {
  if (!index_ptr || !in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    // dimension, nlist, nprobe, train_iters, use_cosine, default_rerank, bits, projections,
    // seed low, seed high, use_qjl, rotation, trained, next_id
    uint32_t f[14];
    for (uint32_t& v : f)
      if (!r.u32(v)) return -1;
    const size_t dim = f[0], nlist = f[1];
    if (dim == 0 || dim % 2 != 0 || (dimension != 0 && dimension != dim)) return -1;
    // Every list costs at least its u32 count, so nlist is bounded by what remains.
    if (!r.count(nlist, sizeof(uint32_t))) return -1;
    const bool trained = f[12] != 0;
    if (!trained && dimension == 0 && dim > kMaxUnvouchedTqDimension) return -1;
    QZ_IVFTurboQuantConfig cfg{};
    cfg.nlist = nlist;
    cfg.nprobe = f[2];
    cfg.train_iters = f[3];
    cfg.use_cosine = static_cast<int>(f[4]);
    cfg.default_rerank = f[5];
    cfg.turbo.bits = static_cast<uint8_t>(f[6] & 0xFFu);
    cfg.turbo.projections = f[7];
    cfg.turbo.seed = uint64_t{f[8]} | (uint64_t{f[9]} << 32);
    cfg.turbo.use_qjl = static_cast<int>(f[10]);
    static_assert(sizeof(cfg.turbo.rotation) == sizeof(uint32_t), "rotation is a 32-bit value");
    std::memcpy(&cfg.turbo.rotation, &f[11], sizeof(uint32_t));  // kept as stored, any value

    std::vector<float> cent;
    if (trained) {
      // The centroids vouch for the dimension before the quantizer is sized by it.
      size_t n;
      if (!qz::checked_mul(nlist, dim, &n) || !qz::ivf::read_floats_growing(r, n, cent)) return -1;
    }
    std::unique_ptr<QZ_IVFTurboQuantIndex> idx(qz::ivf::ivfturboquant_make(dim, cfg, false));
    if (!idx) return -1;  // settings the quantizer refuses
    qz::ivf::IvfCore& c = idx->core;
    c.trained = trained;
    c.next_id = f[13];
    if (trained) c.centroids.assign(std::move(cent));
    uint32_t list_count;
    if (!r.u32(list_count) || list_count != nlist) return -1;
    if (!qz::ivf::read_lists(r, c.lists, nlist, c.next_id, /*with_codes=*/false)) return -1;
    if (!trained && c.lists.total() > 0) return -1;  // an untrained index never holds entries
    recompute_codes(*idx);
    c.total_count = c.lists.total();
    *index_ptr = idx.release();
    return 0;
  });
}

}  // extern "C"
