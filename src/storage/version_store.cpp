// The version manager: a labelled store of whole vector sets with a row-by-row comparison.
#include "storage/version_store.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"
#include "core/io.hpp"
#include "storage/labelled_store.hpp"

namespace {

using VersionStore = qz::lifecycle::LabelledStore<128>;

// The size counts the floats the entry really holds rather than count * dimension. The label is
// copied as a whole fixed-size array, so the entry's array must be at least as large as the one in
// info.
void describe(const VersionStore::Entry& e, QZ_VersionInfo& info) {
  info.version_id = e.id;
  info.timestamp_us = e.timestamp_us;
  info.vector_count = e.count;
  info.dimension = e.dimension;
  std::memcpy(info.label, e.label, sizeof info.label);
  info.data_size_bytes = e.data.size() * sizeof(float);
}

// Stops at the first unequal component. A row holding a NaN therefore differs even from itself,
// and version_compare of a version with itself reports that row as modified.
bool rows_differ(const float* a, const float* b, size_t dimension) {
  for (size_t j = 0; j < dimension; ++j)
    if (!(a[j] == b[j])) return true;  // NaN never equals, -0 == +0
  return false;
}

}  // namespace

// The handle C callers hold. version_manager_create and version_load make it, and
// version_manager_destroy frees it together with its store.
struct QZ_VersionManager {
  VersionStore store;
};

QZ_API QZ_VersionManager* version_manager_create(size_t max_versions) {
  // A store with no room for a version is refused here, and version_load refuses a stored limit of
  // 0 likewise.
  if (max_versions == 0) return nullptr;
  return qz::guarded<QZ_VersionManager*>(
      nullptr, [&] { return new QZ_VersionManager{VersionStore(max_versions)}; });
}

QZ_API void version_manager_destroy(QZ_VersionManager* mgr) { delete mgr; }

QZ_API uint64_t version_create(QZ_VersionManager* mgr, const float* data, size_t count,
                               size_t dimension, const char* label) {
  // 0 is the failure answer, both for refused arguments and for an exception caught below.
  if (!mgr || !data || count == 0 || dimension == 0) return 0;
  return qz::guarded<uint64_t>(
      0, [&] { return mgr->store.add(data, count, dimension, label, qz::wall_us()); });
}

QZ_API int version_list(const QZ_VersionManager* mgr, QZ_VersionInfo* infos, size_t max_infos) {
  if (!mgr || !infos || max_infos == 0) return -1;
  size_t n = 0;
  for (const auto& e : mgr->store.entries()) {
    // Stops at the caller's capacity, so the result is the number written, not the total: 2 slots
    // for 5 active versions give 2. The INT_MAX test keeps the cast below in range.
    if (n == max_infos || n == INT_MAX) break;
    if (e->active) describe(*e, infos[n++]);
  }
  return static_cast<int>(n);
}

QZ_API int version_count(const QZ_VersionManager* mgr) {
  if (!mgr) return -1;
  return static_cast<int>(std::min<size_t>(mgr->store.live_count(), INT_MAX));
}

QZ_API int version_get_info(const QZ_VersionManager* mgr, uint64_t version_id,
                            QZ_VersionInfo* info) {
  if (!mgr || !info) return -1;
  const VersionStore::Entry* e = mgr->store.find(version_id);
  if (!e) return -1;
  describe(*e, *info);
  return 0;
}

// Returns a malloc copy that the caller must release with free; it stays valid after the version
// is deleted or the manager destroyed. The two outputs are optional and are written only on
// success.
QZ_API float* version_get_data(const QZ_VersionManager* mgr, uint64_t version_id, size_t* count_out,
                               size_t* dimension_out) {
  if (!mgr) return nullptr;
  const VersionStore::Entry* e = mgr->store.find(version_id);
  if (!e) return nullptr;
  // One byte at least, so an empty loaded version still answers a pointer the caller frees.
  auto* copy =
      static_cast<float*>(std::malloc(e->data.empty() ? 1 : e->data.size() * sizeof(float)));
  if (!copy) return nullptr;
  if (!e->data.empty()) std::memcpy(copy, e->data.data(), e->data.size() * sizeof(float));
  if (count_out) *count_out = static_cast<size_t>(e->count);
  if (dimension_out) *dimension_out = static_cast<size_t>(e->dimension);
  return copy;
}

QZ_API int version_delete(QZ_VersionManager* mgr, uint64_t version_id) {
  return mgr && mgr->store.remove(version_id) ? 0 : -1;
}

// Compares rows by position, not by content. Going from distinct rows A, B, C to B, C gives
// removed 1 and modified 2, so the result is 3, although only A went away. On failure the outputs
// stay untouched.
QZ_API int version_compare(const QZ_VersionManager* mgr, uint64_t v1, uint64_t v2, size_t* added,
                           size_t* removed, size_t* modified) {
  if (!mgr || !added || !removed || !modified) return -1;
  const VersionStore::Entry* a = mgr->store.find(v1);
  const VersionStore::Entry* b = mgr->store.find(v2);
  if (!a || !b || a->dimension != b->dimension) return -1;
  const size_t c1 = static_cast<size_t>(a->count), c2 = static_cast<size_t>(b->count);
  const size_t dim = static_cast<size_t>(a->dimension);
  // Rows of no component never differ; the walk stays within the floats both versions hold.
  const size_t rows = dim == 0 ? 0 : std::min({c1, c2, a->data.size() / dim, b->data.size() / dim});
  size_t changed = 0;
  for (size_t i = 0; i < rows; ++i)
    changed += rows_differ(a->data.data() + i * dim, b->data.data() + i * dim, dim);
  *added = c2 > c1 ? c2 - c1 : 0;
  *removed = c1 > c2 ? c1 - c2 : 0;
  *modified = changed;
  // The sum saturates instead of wrapping and is then capped at INT_MAX, while the three outputs
  // keep the full counts.
  const size_t sum = qz::saturating_add(qz::saturating_add(*added, *removed), changed);
  return static_cast<int>(std::min<size_t>(sum, INT_MAX));
}

QZ_API int version_save(const QZ_VersionManager* mgr, FILE* out) {
  if (!mgr || !out) return -1;
  qz::Writer w(out);
  mgr->store.write(w);
  return qz::lifecycle::finish_save(w, out) ? 0 : -1;
}

QZ_API int version_load(QZ_VersionManager** mgr_ptr, FILE* in) {
  if (!mgr_ptr || !in) return -1;
  return qz::guarded(-1, [&] {
    qz::Reader r(in);
    // Filled privately and handed over only after the whole read succeeded: a failed load frees it
    // and leaves *mgr_ptr as it was.
    auto mgr = std::make_unique<QZ_VersionManager>();
    // version_create makes no rows without a dimension: such a count holds no floats to bound
    // the walks over its rows.
    const auto has_shape = [](uint64_t count, uint64_t dimension) {
      // 5 rows of dimension 0 are refused, while 0 rows of dimension 0 pass as an empty version.
      return count == 0 || dimension != 0;
    };
    if (!mgr->store.read(
            r, [](uint64_t limit) { return limit != 0 && limit <= SIZE_MAX; }, has_shape))
      return -1;
    *mgr_ptr = mgr.release();
    return 0;
  });
}
