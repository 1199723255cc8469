// IVF-PQ's section of the database file. The section carries a CRC-32 of its own, so the loader
// first frames it (reading every count and length, each checked against the bytes that remain,
// into a buffer), verifies the CRC over those bytes, and only then builds an index from them.
//
// Entry numbers have no field in the section: each entry carries its number in the reserved
// metadata pair qz::kReservedIdKey, which the loader strips again (an entry's own keys go out
// through write_caller_key, so none of them reads as it). A section written without the pairs is
// numbered in section order.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/crc32.hpp"
#include "core/io.hpp"
#include "core/reserved.hpp"
#include "index/ivfpq.hpp"
#include "schema/vector.h"

namespace qz::ivfpq {

namespace {

constexpr size_t kHeaderBytes = 8 + 8 + 8 + 1 + 8 + 8 + 8 + 4 + 4 + 4;

struct Header {
  uint64_t dim, nlist, m;
  uint8_t nbits;
  uint64_t nprobe, train_iters, default_rerank;
  uint32_t use_cosine;
  float factor;
  uint32_t trained;
};

bool read_header(Reader& r, Header& h) {
  return r.u64(h.dim) && r.u64(h.nlist) && r.u64(h.m) && r.u8(h.nbits) && r.u64(h.nprobe) &&
         r.u64(h.train_iters) && r.u64(h.default_rerank) && r.u32(h.use_cosine) &&
         r.f32(h.factor) && r.u32(h.trained);
}

// The configuration a stored header stands for, treated as create treats a caller's.
bool header_config(const Header& h, size_t dimension, QZ_IVFPQConfig* cfg) {
  if (h.dim != dimension) return false;
  QZ_IVFPQConfig in{};
  in.nlist = static_cast<size_t>(h.nlist);
  in.m = static_cast<size_t>(h.m);
  in.nbits = h.nbits;
  in.nprobe = static_cast<size_t>(h.nprobe);
  in.train_iters = static_cast<size_t>(h.train_iters);
  in.default_rerank = static_cast<size_t>(h.default_rerank);
  in.use_cosine = static_cast<int>(h.use_cosine);
  in.oversampling_factor = h.factor;
  return normalize_config(dimension, &in, cfg);
}

// Copies section bytes from the stream into `buf`, never more than the stream still holds.
class Framer {
 public:
  Framer(Reader& r, std::vector<uint8_t>& buf) : r_(r), buf_(buf) {}

  bool take(uint64_t n) {
    if (!r_.count(n, 1)) return false;
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    while (n > 0) {
      const size_t step = static_cast<size_t>(n < kChunk ? n : kChunk);
      const size_t at = buf_.size();
      buf_.resize(at + step);
      if (!r_.bytes(buf_.data() + at, step)) return false;
      n -= step;
    }
    return true;
  }
  bool u32(uint32_t& v) {
    if (!take(4)) return false;
    const uint8_t* p = buf_.data() + buf_.size() - 4;
    v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return true;
  }
  bool u64(uint64_t& v) {
    if (!take(8)) return false;
    const uint8_t* p = buf_.data() + buf_.size() - 8;
    v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return true;
  }
  bool room(uint64_t n, size_t each) const { return r_.count(n, each); }

 private:
  Reader& r_;
  std::vector<uint8_t>& buf_;
};

// Reads the whole section into `buf` (its CRC included) and checks the CRC.
bool frame_section(Reader& r, size_t dimension, std::vector<uint8_t>& buf) {
  Framer f(r, buf);
  if (!f.take(kHeaderBytes)) return false;
  Header h;
  {
    Reader hr(buf.data(), buf.size());
    if (!read_header(hr, h)) return false;
  }
  QZ_IVFPQConfig cfg;
  if (!header_config(h, dimension, &cfg)) return false;
  const size_t dim = dimension, ksub = size_t{1} << cfg.nbits;
  if (!f.room(cfg.nlist, 8)) return false;  // every list block holds at least its count
  if (h.trained) {
    size_t cent, books;
    if (!checked_mul3(cfg.nlist, dim, sizeof(float), &cent) ||
        !checked_mul3(ksub, dim, sizeof(float), &books))
      return false;
    if (!f.take(cent) || !f.take(books)) return false;
  }
  uint64_t total;
  if (!f.u64(total)) return false;
  size_t entry_bytes;
  if (!checked_mul(dim, sizeof(float), &entry_bytes) ||
      !checked_add(entry_bytes, cfg.m, &entry_bytes))
    return false;
  for (size_t l = 0; l < cfg.nlist; ++l) {
    uint64_t n;
    if (!f.u64(n) || !f.room(n, entry_bytes + 4)) return false;
    for (uint64_t e = 0; e < n; ++e) {
      uint32_t pairs;
      if (!f.take(entry_bytes) || !f.u32(pairs) || !f.room(pairs, 8)) return false;
      for (uint32_t i = 0; i < pairs; ++i) {
        uint32_t len;
        if (!f.u32(len) || !f.take(len) || !f.u32(len) || !f.take(len)) return false;
      }
    }
  }
  uint32_t stored;
  if (!f.u32(stored)) return false;
  return crc32(buf.data(), buf.size() - 4) == stored;
}

// A decimal entry number (digits only, no overflow).
bool parse_number(const char* s, size_t* out) {
  if (!s || !*s) return false;
  size_t v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const size_t d = static_cast<size_t>(*p - '0');
    if (v > (SIZE_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

struct MetaPtr {
  QZ_Metadata* p = nullptr;
  ~MetaPtr() { metadata_free(p); }
};

// Builds the index from a framed, CRC-checked section; null on any inconsistency.
std::unique_ptr<Index> parse_section(const std::vector<uint8_t>& buf, size_t dimension) {
  Reader r(buf.data(), buf.size() - 4);
  Header h;
  QZ_IVFPQConfig cfg;
  if (!read_header(r, h) || !header_config(h, dimension, &cfg)) return nullptr;
  std::unique_ptr<Index> idx = make_index(dimension, cfg);
  const size_t dim = idx->dim, m = idx->m;
  if (h.trained) {
    std::vector<float> cent(idx->nlist * dim);
    if (!r.floats(cent.data(), cent.size()) || !r.floats(idx->pq.data(), idx->pq.size()))
      return nullptr;
    idx->coarse.assign(std::move(cent));
    idx->refresh_codebook_tables();
    idx->trained.store(1);
  }
  uint64_t total;
  if (!r.u64(total)) return nullptr;
  std::vector<uint8_t> codes(m);
  std::vector<float> v(dim);
  uint64_t seen = 0;
  size_t next = 0;    // one past the highest number read, or spent when that is SIZE_MAX
  int numbered = -1;  // whether entries carry their numbers: decided by the first entry
  for (size_t l = 0; l < idx->nlist; ++l) {
    uint64_t n;
    if (!r.u64(n) || !r.count(n, m + dim * sizeof(float) + 4)) return nullptr;
    List& lst = *idx->lists[l];
    for (uint64_t e = 0; e < n; ++e) {
      if (!r.bytes(codes.data(), m) || !r.floats(v.data(), dim)) return nullptr;
      for (uint8_t c : codes)
        if (c >= idx->ksub) return nullptr;  // a code past the codebook would index past its table
      if (idx->use_cosine) scale_unit(v.data(), dim);
      MetaPtr meta, reserved;
      if (!read_metadata_pairs(r, &meta.p, &reserved.p)) return nullptr;
      size_t id = static_cast<size_t>(seen);
      const char* stated = find_reserved_pair(reserved.p, kReservedIdKey);
      if (numbered < 0) numbered = stated ? 1 : 0;
      if ((stated != nullptr) != (numbered == 1)) return nullptr;
      if (stated && !parse_number(stated, &id)) return nullptr;
      if (lst.size() >= UINT32_MAX || idx->where.count(id)) return nullptr;
      idx->where.emplace(id, Loc{static_cast<uint32_t>(l), static_cast<uint32_t>(lst.size())});
      append_entry(*idx, l, lst, id, v.data(), codes.data(), false, meta.p);
      meta.p = nullptr;
      if (id >= next) next = id == kNumbersSpent ? kNumbersSpent : id + 1;
      ++seen;
    }
  }
  if (seen != total || r.remaining() != 0) return nullptr;
  idx->count.store(next > seen ? next : static_cast<size_t>(seen));
  return idx;
}

std::string decimal(size_t v) { return std::to_string(v); }

int save(const Index& idx, FILE* out) {
  std::shared_lock<std::shared_mutex> lock(idx.rw);
  // Every list is held for the whole save so the stated total matches the lists written.
  std::vector<std::shared_lock<std::shared_mutex>> held;
  held.reserve(idx.nlist);
  uint64_t total = 0;
  for (const auto& l : idx.lists) {
    held.emplace_back(l->lock);
    total += l->size() - l->ndeleted;
  }
  const bool trained = idx.trained.load() != 0;
  Writer w(out, true);
  w.u64(idx.dim);
  w.u64(idx.nlist);
  w.u64(idx.m);
  w.u8(idx.nbits);
  w.u64(idx.nprobe);
  w.u64(idx.train_iters);
  w.u64(idx.default_rerank);
  w.u32(static_cast<uint32_t>(idx.use_cosine));
  w.f32(idx.oversampling);
  w.u32(trained ? 1u : 0u);
  if (trained) {
    w.floats(idx.coarse.rows().data(), idx.coarse.rows().size());
    w.floats(idx.pq.data(), idx.pq.size());
  }
  w.u64(total);
  std::vector<uint8_t> codes(idx.m);
  for (const auto& lp : idx.lists) {
    const List& l = *lp;
    w.u64(l.size() - l.ndeleted);
    for (size_t e = 0; e < l.size(); ++e) {
      if (l.deleted[e]) continue;
      l.codes.get(e, codes.data());
      w.bytes(codes.data(), idx.m);
      w.floats(l.vecs.data() + e * idx.dim, idx.dim);
      size_t pairs = 1;  // the entry's number
      for (const QZ_Metadata* p = l.meta[e]; p; p = p->next) ++pairs;
      if (pairs > UINT32_MAX) return -1;
      w.u32(static_cast<uint32_t>(pairs));
      for (const QZ_Metadata* p = l.meta[e]; p; p = p->next) {
        write_caller_key(w, p->key);
        w.string(p->value);
      }
      w.string(kReservedIdKey);
      w.string(decimal(l.ids[e]).c_str());
    }
    if (!w.ok()) return -1;
  }
  const uint32_t crc = w.crc();
  w.u32(crc);
  return w.ok() ? 0 : -1;
}

}  // namespace

}  // namespace qz::ivfpq

extern "C" {

QZ_API int qz_ivfpq_save(const void* index, FILE* out, uint32_t /*version*/) {
  if (!index || !out) return -1;
  return qz::guarded(
      -1, [&] { return qz::ivfpq::save(*static_cast<const qz::ivfpq::Index*>(index), out); });
}

QZ_API int qz_ivfpq_load(void** index_ptr, FILE* in, size_t dimension, uint32_t /*version*/) {
  if (!index_ptr || !in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    std::vector<uint8_t> buf;
    if (!qz::ivfpq::frame_section(r, dimension, buf)) return -1;
    std::unique_ptr<qz::ivfpq::Index> idx = qz::ivfpq::parse_section(buf, dimension);
    if (!idx) return -1;
    *index_ptr = idx.release();
    return 0;
  });
}

}  // extern "C"
