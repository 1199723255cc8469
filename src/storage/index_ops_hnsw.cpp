// HNSW adapter: the graph over the database's row store; hit ids are row numbers. The index
// flags only its node on delete, so the database marks the row.
#include <cstdint>

#include "core/capi.hpp"
#include "core/enum_arg.hpp"
#include "index/hnsw.h"
#include "index/hnsw_index.hpp"
#include "storage/database.h"
#include "storage/database.hpp"
#include "storage/index_ops.hpp"

namespace qz::db {
namespace {

namespace hnsw_ops {

using qz::hnsw::Index;

void* create(size_t dimension, const void* config, QZ_SoAStorage* store) {
  if (!store) return nullptr;  // the database always hands its store over
  return qz_hnsw_create(dimension, static_cast<const QZ_HNSWConfig*>(config), store);
}

void destroy(void* index) { qz_hnsw_destroy(index); }

int insert(void* index, QZ_Vector* v, size_t* id) {
  const size_t row = static_cast<Index*>(index)->storage()->count;  // the row the insert appends
  if (qz_hnsw_insert(index, v) != 0) return -1;
  *id = row;
  return 0;
}

// The plan stays in the index, for the next insert of these floats to take (insert above). A
// loaded graph's reverse entries, which its first change needs, are built here too, not under
// the write lock: no search reads them.
int prepare_insert(void* index, const float* data, size_t dimension) {
  return static_cast<Index*>(index)->plan_next_insert(data, dimension);
}

void abandon_insert(void* index) { static_cast<Index*>(index)->drop_planned_insert(); }

int commits_beside_searches(void* index) {
  return static_cast<Index*>(index)->commits_beside_searches() ? 1 : 0;
}

int prepare_update(void* index, size_t id, const float* data, size_t dimension) {
  return static_cast<Index*>(index)->plan_next_update(id, data, dimension);
}

void abandon_update(void* index) { static_cast<Index*>(index)->drop_planned_update(); }

int reserve(void* index, size_t count) { return qz_hnsw_reserve(index, count); }

int insert_raw(void* index, const float* data, size_t dimension) {
  return qz_hnsw_insert_raw(index, data, dimension);
}

// The bulk insert, over the call's threads; rows a failure leaves in the store stay there,
// flagged deleted, for the caller to count.
int insert_rows(void* index, const float* rows, size_t count, size_t dimension, size_t* taken) {
  *taken = 0;
  Index* ix = static_cast<Index*>(index);
  if (!ix || dimension != ix->dimension()) return -1;
  return qz::guarded(-1, [&] { return ix->insert_rows(rows, count, taken); });
}

int search(const void* index, const QZ_Vector* q, QZ_SearchResult* res, const SearchParams& p) {
  // Per-query breadth goes into this call only; the index's efSearch is left alone.
  return qz::hnsw::search_with_ef(index, q, p.k, res, p.distance,
                                  p.filter ? *p.filter : index_detail::no_filter(), p.ef_search);
}

int range_search(const void* index, const QZ_Vector* q, QZ_SearchResult* res,
                 const RangeParams& p) {
  if (!qz::valid_distance(p.distance)) return -1;
  return qz::guarded(-1, [&] {
    return static_cast<const Index*>(index)->range_search(
        q, p.radius, res, p.max_results, p.distance,
        p.filter ? *p.filter : index_detail::no_filter(), 0);
  });
}

int del(void* index, size_t id) { return qz_hnsw_delete(index, id); }

int update(void* index, size_t id, const float* data, size_t dimension) {
  return qz_hnsw_update(index, id, data, dimension);
}

size_t count(const void* index) { return qz_hnsw_count(index); }

int save(const void* index, FILE* out, uint32_t version) {
  return qz_hnsw_save(index, out, version);
}

int load(void** out, FILE* in, const LoadArgs& a) {
  return qz::guarded(-1, [&] {
    const auto* unsaved = static_cast<const QZ_HNSWConfig*>(a.config);
    Index* ix = Index::load(in, a.dimension, a.version, unsaved);
    if (!ix) return -1;
    *out = ix;
    return 0;
  });
}

QZ_SoAStorage* take_store(void* index) {
  Index* ix = static_cast<Index*>(index);
  return ix->owns_storage() ? ix->disown_storage() : nullptr;
}

// The same configuration over every row of `store`, linked in row order.
void* rebuild(const void* old, QZ_SoAStorage* store) {
  return qz::guarded<void*>(nullptr, [&]() -> void* {
    const Index* o = static_cast<const Index*>(old);
    if (!store || store->dimension != o->dimension()) return nullptr;
    QZ_HNSWConfig cfg = o->config();
    void* h = qz_hnsw_create(o->dimension(), &cfg, store);
    if (!h) return nullptr;
    Index* ix = static_cast<Index*>(h);
    if (store->count > 0) ix->reserve(store->count);
    for (size_t row = 0; row < store->count; ++row) {
      if (ix->link_existing_row(row) != 0) {
        qz_hnsw_destroy(h);
        return nullptr;
      }
    }
    return h;
  });
}

const StandaloneOps kStandalone{
    .label = "HNSW",
    .create = [](size_t dim, const void* c, size_t) -> void* {
      return qz_hnsw_create(dim, static_cast<const QZ_HNSWConfig*>(c), nullptr);
    },
    .insert = [](void* i, QZ_Vector* v) { return qz_hnsw_insert(i, v); },
    .destroy = destroy,
};

}  // namespace hnsw_ops

}  // namespace

const IndexOps kHnswOps = {
    .type = QZ_INDEX_TYPE_HNSW,
    .name = "hnsw",
    .flags = kUsesRowStore | kFilterInSearch | kFilterInRange,
    .estimate_bytes_per_vector = 16,
    .stats_bytes_per_vector = 16,
    .create = hnsw_ops::create,
    .destroy = hnsw_ops::destroy,
    .insert = hnsw_ops::insert,
    .prepare_insert = hnsw_ops::prepare_insert,
    .abandon_insert = hnsw_ops::abandon_insert,
    .prepare_update = hnsw_ops::prepare_update,
    .abandon_update = hnsw_ops::abandon_update,
    .commits_beside_searches = hnsw_ops::commits_beside_searches,
    .reserve = hnsw_ops::reserve,
    .insert_raw = hnsw_ops::insert_raw,
    .insert_rows = hnsw_ops::insert_rows,
    .search = hnsw_ops::search,
    .range_search = hnsw_ops::range_search,
    .del = hnsw_ops::del,
    .update = hnsw_ops::update,
    .count = hnsw_ops::count,
    .save = hnsw_ops::save,
    .load = hnsw_ops::load,
    .take_store = hnsw_ops::take_store,
    .rebuild = hnsw_ops::rebuild,
    .standalone = &hnsw_ops::kStandalone,
};

}  // namespace qz::db

extern "C" {

QZ_API QZ_Database* db_open_with_hnsw_config(const char* filepath, size_t dimension,
                                             QZ_IndexType index_type, const QZ_HNSWConfig* config) {
  // Compared raw: the caller's value may lie outside QZ_IndexType.
  if (qz::raw_enum(index_type) != QZ_INDEX_TYPE_HNSW)
    return qz::db::open_raw(filepath, dimension, qz::raw_enum(index_type));
  // Checked whether or not a file exists: a configuration the index would refuse is a wrong
  // argument either way (and a file without rows takes some of its settings from it).
  if (config && (config->M > qz::hnsw::kMaxM || !qz::valid_distance(config->distance_type)))
    return qz::db::open_failure(EINVAL);
  return qz::db::open_guarded([&] {
    // With a path dimension 0 takes the file's, as db_open's does.
    return filepath ? qz::db::open_file_database(filepath, dimension, index_type, config)
                    : qz::db::open_configured(nullptr, dimension, index_type, config);
  });
}

}  // extern "C"
