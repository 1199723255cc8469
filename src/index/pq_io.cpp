// The PQ section of the database file.
#include <memory>
#include <vector>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/io.hpp"
#include "index/pq.hpp"
#include "index/section_pairs.hpp"
#include "schema/vector.h"

namespace qz::pq {

namespace {

// Writes the shape, the codebooks and then the entries by position, in exactly the order load
// reads them. Deleted entries are written too, which preserves positions. codebooks_t is left out
// because load derives it.
int save(const QZ_PQIndex* index, FILE* out) {
  if (!index || !out) return -1;
  const size_t n = index->entry_count();
  // These fields are stored as u32; checking them before the first write means an oversized index
  // puts nothing in the file.
  if (index->dimension > UINT32_MAX || index->m > UINT32_MAX || index->train_iters > UINT32_MAX ||
      n > UINT32_MAX)
    return -1;
  qz::Writer w(out);
  w.u32(static_cast<uint32_t>(index->dimension));
  w.u32(static_cast<uint32_t>(index->m));
  w.u8(index->nbits);
  w.u32(static_cast<uint32_t>(index->train_iters));
  w.u32(index->trained);
  w.floats(index->codebooks.data(), index->codebooks.size());
  w.u32(static_cast<uint32_t>(n));
  // Stops at the first failed write; the final ok() turns that into -1.
  for (size_t i = 0; i < n && w.ok(); ++i) {
    if (index->ids[i] > UINT32_MAX) return -1;
    w.u32(index->deleted[i] ? 1u : 0u);
    w.u32(static_cast<uint32_t>(index->ids[i]));
    w.bytes(index->entry_codes(i), index->m);
    w.floats(index->entry_data(i), index->dimension);
    qz::write_metadata_pairs(w, index->metadata[i]);
  }
  return w.ok() ? 0 : -1;
}

// Builds the index privately and stores it in *index_ptr only at the end, so a failed load leaves
// the caller's pointer as it was.
int load(void** index_ptr, FILE* in, size_t dimension) {
  if (!index_ptr || !in) return -1;
  qz::Reader r(in);
  uint32_t dim, m, iters, trained;
  uint8_t nbits;
  if (!r.u32(dim) || !r.u32(m) || !r.u8(nbits) || !r.u32(iters) || !r.u32(trained)) return -1;
  // A dimension of 0 accepts whatever the file holds; any other value must match it.
  if (dimension != 0 && dimension != dim) return -1;
  if (dim == 0 || m == 0 || nbits == 0 || nbits > 8 || dim % m != 0) return -1;
  const size_t ksub = size_t{1} << nbits;
  // The codebooks are always written in full: they must be there before they are allocated.
  size_t cb_floats;
  if (!qz::checked_mul(ksub, size_t{dim}, &cb_floats) || !r.count(cb_floats, sizeof(float)))
    return -1;
  // From here each early return destroys the index, along with the metadata lists already added to
  // it.
  std::unique_ptr<QZ_PQIndex> index(qz::pq_detail::make_index(dim, m, nbits, iters));
  if (!index) return -1;
  if (!r.floats(index->codebooks.data(), cb_floats)) return -1;
  index->trained = trained;
  qz::pq_detail::transpose_codebooks(*index);

  uint32_t n;
  if (!r.u32(n)) return -1;
  // Each entry holds at least its flag, id, codes, floats and pair count.
  size_t entry_bytes;
  // The 12 bytes are three u32 values: flag, id and pair count. For dim 128 and m 8 an entry needs
  // at least 512 + 12 + 8 = 532 bytes, so an entry count the input cannot hold is refused before
  // the reserves below.
  if (!qz::checked_mul(size_t{dim}, sizeof(float), &entry_bytes) ||
      !qz::checked_add(entry_bytes, size_t{12} + m, &entry_bytes) || !r.count(n, entry_bytes))
    return -1;
  index->codes.reserve(size_t{n} * m);
  index->raw.reserve(size_t{n} * dim);
  index->metadata.reserve(n);
  index->ids.reserve(n);
  index->deleted.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t flag, id;
    if (!r.u32(flag) || !r.u32(id)) return -1;
    const size_t at = index->codes.size();
    index->codes.resize(at + m);
    if (!r.bytes(index->codes.data() + at, m)) return -1;
    // A code names a centroid of its subspace; one at or beyond ksub names none.
    for (size_t s = 0; s < m; ++s)
      if (index->codes[at + s] >= ksub) return -1;
    const size_t raw_at = index->raw.size();
    index->raw.resize(raw_at + dim);
    if (!r.floats(index->raw.data() + raw_at, dim)) return -1;
    QZ_Metadata* list = nullptr;
    if (!qz::index_detail::read_pairs_prepend(r, &list)) return -1;
    index->metadata.push_back(list);  // reserved above, so the list cannot be lost
    // The stored id is kept as read, even where it differs from the position i.
    index->ids.push_back(id);
    // Any nonzero flag becomes 1.
    index->deleted.push_back(flag != 0 ? 1 : 0);
  }
  *index_ptr = index.release();
  return 0;
}

}  // namespace

}  // namespace qz::pq

extern "C" {

// The version is ignored: one layout is written whatever its value.
QZ_API int pq_save(const QZ_PQIndex* index, FILE* out, uint32_t /*version*/) {
  return qz::guarded(-1, [&] { return qz::pq::save(index, out); });
}

// The version is ignored here too, matching pq_save.
QZ_API int pq_load(void** index_ptr, FILE* in, size_t dimension, uint32_t /*version*/) {
  return qz::guarded(-1, [&] { return qz::pq::load(index_ptr, in, dimension); });
}

}  // extern "C"
