// The index's section of the database file.
//
// Lists are written without any deleted node they may still name: a live node's list that names
// a deleted node whose repair is still to come is written as that repair will choose it again
// (its live members kept, the deleted node's neighbours in the freed slots), so the saved graph
// keeps the rows reached through it, while the index itself is left as it is (a save only reads,
// beside searches). Only a row that nothing but deleted nodes named, which the repair would link
// again, is written as it is. Deleted nodes have no field
// of their own: a deleted node's pairs carry one extra reserved pair
// (kReservedDeletedKey), written last so that the reading order puts it first; the loader strips
// it and flags the node and its row deleted again. Readers that do not know the pair still read
// a well-formed section. The row's own pairs go out through write_caller_key, so a caller's key
// under the reserved prefix comes back as the caller's and never as one of these.
//
// The settings the header has no field for (distance, binary quantization and its re-ranking,
// ACORN and its hops) travel the same way, as reserved pairs on the first node, each only when
// it differs from its default: a section of a default index reads as it always did. A section
// without nodes has nowhere to carry them: its loader takes them from the caller's fallback.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/enum_arg.hpp"
#include "core/io.hpp"
#include "core/reserved.hpp"
#include "index/hnsw_index.hpp"
#include "index/hnsw_walk.hpp"
#include "quant/binary_quant.hpp"
#include "schema/vector.h"

namespace qz::hnsw {

namespace {

// The settings that differ from their defaults, as the first node's reserved pairs.
std::vector<std::pair<const char*, std::string>> unheaded_settings(const Settings& s) {
  const Settings d;
  std::vector<std::pair<const char*, std::string>> out;
  if (s.metric != d.metric)
    out.emplace_back(kReservedHnswDistanceKey, std::to_string(raw_enum(s.metric)));
  if (s.use_binary_quant != d.use_binary_quant) out.emplace_back(kReservedHnswBinaryQuantKey, "1");
  if (s.quant_rerank != d.quant_rerank)
    out.emplace_back(kReservedHnswQuantRerankKey, std::to_string(s.quant_rerank));
  if (s.use_acorn != d.use_acorn) out.emplace_back(kReservedHnswAcornKey, "1");
  if (s.acorn_hops != d.acorn_hops)
    out.emplace_back(kReservedHnswAcornHopsKey, std::to_string(s.acorn_hops));
  return out;
}

// A decimal setting: digits only, no overflow.
bool hnsw_setting_number(const char* text, size_t* out) {
  if (!text || !*text) return false;
  size_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const size_t d = static_cast<size_t>(*p - '0');
    if (v > (SIZE_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Reads the first node's setting pairs into *s (absent ones keep its values); false for a value
// no save writes.
bool read_unheaded_settings(const QZ_Metadata* list, Settings* s) {
  size_t v = 0;
  if (const char* t = find_reserved_pair(list, kReservedHnswDistanceKey)) {
    if (!hnsw_setting_number(t, &v) || v > UINT32_MAX ||
        !valid_distance_raw(static_cast<uint32_t>(v)))
      return false;
    s->metric = static_cast<QZ_DistanceType>(v);
  }
  if (const char* t = find_reserved_pair(list, kReservedHnswBinaryQuantKey)) {
    if (std::string_view(t) != "1") return false;
    s->use_binary_quant = 1;
  }
  if (const char* t = find_reserved_pair(list, kReservedHnswQuantRerankKey)) {
    if (!hnsw_setting_number(t, &v)) return false;
    s->quant_rerank = v;
  }
  if (const char* t = find_reserved_pair(list, kReservedHnswAcornKey)) {
    if (std::string_view(t) != "1") return false;
    s->use_acorn = 1;
  }
  if (const char* t = find_reserved_pair(list, kReservedHnswAcornHopsKey)) {
    if (!hnsw_setting_number(t, &v) || (v != 1 && v != 2)) return false;
    s->acorn_hops = v;
  }
  return true;
}

}  // namespace

int Index::save(FILE* f, uint32_t version) const {
  if (!f) return -1;
  Writer w(f);
  w.u32(static_cast<uint32_t>(s_.M));
  w.u32(static_cast<uint32_t>(s_.ef_construction));
  w.u32(static_cast<uint32_t>(ef_search()));
  w.u32(static_cast<uint32_t>(s_.max_level));
  w.u64(count_);
  w.u64(entry_ == kNoEntry ? UINT64_MAX : static_cast<uint64_t>(entry_));
  if (!w.ok()) return -1;
  const auto settings = unheaded_settings(s_);
  for (size_t i = 0; i < count_; ++i) {
    w.u32(level_[i]);
    const float* data = soa_storage_get_data(store_, row_of(i));
    if (!data) return -1;
    w.floats(data, dim_);
    if (version >= 2) {
      const QZ_Metadata* list = soa_storage_get_metadata(store_, row_of(i));
      const bool gone = deleted_[i] || soa_storage_is_deleted(store_, row_of(i)) == 1;
      size_t n = 0;
      for (const QZ_Metadata* m = list; m; m = m->next) ++n;
      if (gone) ++n;
      if (i == 0) n += settings.size();
      if (n > UINT32_MAX) return -1;
      w.u32(static_cast<uint32_t>(n));
      for (const QZ_Metadata* m = list; m; m = m->next) {
        write_caller_key(w, m->key);
        w.string(m->value);
      }
      if (i == 0) {
        for (const auto& [key, value] : settings) {
          w.string(key);
          w.string(value.c_str());
        }
      }
      if (gone) {
        w.string(kReservedDeletedKey);
        w.string("1");
      }
    }
    if (!w.ok()) return -1;
  }
  // Each node's lists are encoded into one buffer and written at once.
  std::vector<unsigned char> buf;
  for (size_t i = 0; i < count_; ++i) {
    buf.clear();
    for (size_t l = 0; l <= level_[i]; ++l) {
      if (!deleted_[i] && n_deleted_ > 0) {
        Scratch& s = thread_scratch();
        const size_t live = saved_list(static_cast<uint32_t>(i), l, s);
        append_u32(buf, static_cast<uint32_t>(live));
        for (size_t j = 0; j < live; ++j) append_u64(buf, s.ids[j]);
        continue;
      }
      // A deleted node's own lists (and any list a delete could not repair for want of memory)
      // may name deleted nodes: they are left out.
      size_t n;
      const int32_t* lst = links(i, l, &n);
      size_t live = 0;
      for (size_t j = 0; j < n; ++j) live += deleted_[static_cast<size_t>(lst[j])] ? 0 : 1;
      append_u32(buf, static_cast<uint32_t>(live));
      for (size_t j = 0; j < n; ++j)
        if (!deleted_[static_cast<size_t>(lst[j])])
          append_u64(buf, static_cast<uint64_t>(static_cast<int64_t>(lst[j])));
    }
    w.bytes(buf.data(), buf.size());
    if (!w.ok()) return -1;
  }
  return w.ok() ? 0 : -1;
}

size_t Index::saved_list(uint32_t from, size_t l, Scratch& s) const {
  const int32_t* lst = list(from, l);
  const size_t keep = gather(from, l, lst + 1, static_cast<size_t>(lst[0]), nullptr, 0, s);
  return choose_list(from, l, s, keep);
}

Index* Index::load(FILE* f, size_t dimension, uint32_t version, const QZ_HNSWConfig* unsaved) {
  if (!f || dimension == 0) return nullptr;
  Reader r(f);
  uint32_t m, efc, efs, max_level;
  uint64_t count, entry;
  if (!r.u32(m) || !r.u32(efc) || !r.u32(efs) || !r.u32(max_level) || !r.u64(count) ||
      !r.u64(entry))
    return nullptr;
  if (m > kMaxM || count > kMaxNodes) return nullptr;
  // Each node takes at least its level, its floats, its pair count and one list length.
  size_t per_node;
  if (!checked_mul(dimension, sizeof(float), &per_node) ||
      !checked_add(per_node, size_t{8} + (version >= 2 ? 4 : 0), &per_node))
    return nullptr;
  if (!r.count(count, per_node)) return nullptr;

  QZ_HNSWConfig cfg{};
  cfg.M = m;
  cfg.efConstruction = efc;
  cfg.efSearch = efs;
  cfg.maxLevel = max_level;
  cfg.distance_type = QZ_DISTANCE_EUCLIDEAN;
  auto ix = std::make_unique<Index>(dimension, &cfg, nullptr);
  // Reverse entries wait for the first change (need_reverse), laid out from the lists at once
  // then: a reopen that only searches never pays for them.
  ix->reverse_held_ = false;
  const size_t level_cap = std::min(ix->s_.max_level, kMaxLevelHeld - 1);
  const size_t n_nodes = static_cast<size_t>(count);
  if (n_nodes) {
    ix->ensure_room(n_nodes);
    if (!ix->grow_owned_store(n_nodes)) return nullptr;
  }

  // A version-1 section (no pairs) or one without the pairs: the defaults.
  Settings saved;
  std::vector<float> buf(dimension);
  for (size_t i = 0; i < n_nodes; ++i) {
    uint32_t level;
    if (!r.u32(level) || level > level_cap) return nullptr;
    if (!r.floats(buf.data(), dimension)) return nullptr;
    QZ_Metadata* list = nullptr;
    bool gone = false;
    if (version >= 2) {
      QZ_Metadata* reserved = nullptr;
      if (!read_metadata_pairs(r, &list, &reserved)) return nullptr;
      gone = find_reserved_pair(reserved, kReservedDeletedKey) != nullptr;
      const bool settings_ok = i != 0 || read_unheaded_settings(reserved, &saved);
      metadata_free(reserved);
      if (!settings_ok) {
        metadata_free(list);
        return nullptr;
      }
    }
    const size_t row = soa_storage_add(ix->store_, buf.data(), list);
    if (row == SIZE_MAX) {
      metadata_free(list);
      return nullptr;
    }
    if (!ix->add_upper(static_cast<uint32_t>(i), level)) return nullptr;
    ix->commit_node(row, level, true);
    if (gone) {
      ix->set_deleted(i);
      soa_storage_mark_deleted(ix->store_, row);
    }
  }

  std::vector<unsigned char> ids;
  for (size_t i = 0; i < n_nodes; ++i) {
    for (size_t l = 0; l <= ix->level_[i]; ++l) {
      uint32_t n;
      if (!r.u32(n) || !r.count(n, 8)) return nullptr;
      const size_t cap = ix->slots(l);
      int32_t* lst = ix->list(i, l);
      const size_t keep = std::min<size_t>(n, cap);
      // The kept entries in one read (their bytes were checked to remain above).
      ids.resize(keep * 8);
      if (keep > 0 && !r.bytes(ids.data(), keep * 8)) return nullptr;
      for (size_t j = 0; j < keep; ++j) {
        const unsigned char* b = &ids[j * 8];
        uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = v << 8 | b[k];
        if (v >= count) return nullptr;
        // A list on layer l may only name nodes that reach layer l (every node reaches 0).
        if (l > 0 && ix->level_[v] < l) return nullptr;
        lst[1 + j] = static_cast<int32_t>(v);
      }
      lst[0] = static_cast<int32_t>(keep);
      if (n > keep && !r.skip((n - keep) * size_t{8})) return nullptr;
    }
  }

  if (n_nodes > 0) {
    ix->entry_ = entry < count ? static_cast<size_t>(entry) : 0;
    if (ix->deleted_[ix->entry_]) ix->choose_entry_after_delete();
  } else if (unsaved) {
    if (!config_ok(dimension, unsaved)) return nullptr;
    saved = settings_of(unsaved);
  }
  ix->s_.metric = saved.metric;
  ix->s_.quant_rerank = saved.quant_rerank;
  ix->s_.use_acorn = saved.use_acorn;
  ix->s_.acorn_hops = saved.acorn_hops;
  if (saved.use_binary_quant) {
    // Codes are not in the section: every node gets its code from its row again, and room for
    // the nodes the tables already hold, as a created index keeps it (commit_node allocates
    // nothing).
    ix->s_.use_binary_quant = 1;
    ix->code_bytes_ = (dimension + 7) / 8;
    size_t room, used;
    if (!checked_mul(ix->level_.capacity(), ix->code_bytes_, &room) ||
        !checked_mul(n_nodes, ix->code_bytes_, &used))
      return nullptr;
    ix->codes_.reserve(room);
    ix->codes_.resize(used, 0);
    for (size_t i = 0; i < n_nodes; ++i) {
      qz::binary::quantize_into(ix->row_data(i), dimension, &ix->codes_[i * ix->code_bytes_]);
      ix->has_code_[i] = 1;
    }
  }
  ix->publish();
  return ix.release();
}

}  // namespace qz::hnsw
