// The full-text index's file: the settings, the documents in bucket order, then every term's
// postings with their positions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/file_header.hpp"
#include "core/io.hpp"
#include "multimodal/fulltext.h"
#include "multimodal/fulltext/fulltext_index.hpp"

namespace {

constexpr size_t kDocBuckets = 1024;
constexpr uint64_t kEndOfDocuments = UINT64_MAX;
// The file opens with its magic alone: what follows is the index's settings, no version.
constexpr qz::Magic kMagic("QZ_FT01");

}  // namespace

QZ_API int ft_save(const QZ_FTIndex* idx, const char* path) {
  if (!idx || !path) return -1;
  return qz::guarded(-1, [&] {
    qz::AtomicFile file(path);
    if (!file.file()) return -1;
    {
      std::shared_lock lock(idx->rwlock);
      qz::Writer w(file.file());
      w.bytes(kMagic.data(), kMagic.size());
      w.i32(idx->language);
      w.u32((idx->enable_stemming ? 1u : 0u) | (idx->enable_phrase_match ? 2u : 0u) |
            (idx->use_blockmax_wand ? 4u : 0u));
      w.u64(idx->block_size);
      w.u64(idx->docs.size());
      w.u64(idx->lists.size());
      w.u64(idx->total_doc_length);
      struct DocRow {
        size_t id;
        const DocInfo* info;
      };
      std::vector<DocRow> docs;
      docs.reserve(idx->docs.size());
      idx->docs.for_each([&](uint64_t id, const DocInfo& info) { docs.push_back({id, &info}); });
      std::sort(docs.begin(), docs.end(), [](const DocRow& a, const DocRow& b) {
        const size_t ba = a.id % kDocBuckets, bb = b.id % kDocBuckets;
        return ba != bb ? ba < bb : a.info->stamp > b.info->stamp;
      });
      for (const DocRow& d : docs) {
        w.u64(d.id);
        w.u64(d.info->length);
      }
      w.u64(kEndOfDocuments);
      std::vector<const PostingList*> ls;
      ls.reserve(idx->lists.size());
      for (const auto& l : idx->lists) ls.push_back(l.get());
      std::sort(ls.begin(), ls.end(), [](const PostingList* a, const PostingList* b) {
        return a->bucket != b->bucket ? a->bucket < b->bucket : a->stamp > b->stamp;
      });
      for (const PostingList* l : ls) {
        w.u32(static_cast<uint32_t>(l->term.size()));
        w.bytes(l->term.data(), l->term.size());
        w.u64(l->postings.size());
        for (const Posting& p : l->postings) {
          w.u64(p.doc());
          w.u64(l->tf(p));
          const Positions pos = l->positions_of(p);
          w.u64(pos.size);
          for (size_t k = 0; k < pos.size; ++k) w.u64(pos[k]);
        }
      }
      w.u32(0);
      if (!w.ok()) return -1;
    }
    return file.commit() ? 0 : -1;
  });
}

namespace {

// Reads the records after the header until the end or the first record cut short.
void read_records(QZ_FTIndex& idx, qz::Reader& r) {
  for (;;) {
    uint64_t id = 0, length = 0;
    if (!r.u64(id) || id == kEndOfDocuments || !r.u64(length)) {
      if (id == kEndOfDocuments) break;
      return;
    }
    auto [d, fresh] = idx.docs.try_emplace(id, idx.stamps);
    if (fresh) ++idx.stamps;
    d->length = static_cast<size_t>(length);
  }
  for (;;) {
    uint32_t len = 0;
    if (!r.u32(len) || len == 0 || len > r.remaining()) return;
    std::string term(len, '\0');
    if (!r.bytes(term.data(), term.size())) return;
    // Terms are C strings to every caller: a NUL inside cannot come from a save.
    if (term.find('\0') != std::string::npos) return;
    uint64_t n = 0;
    if (!r.u64(n) || !r.count(n, 3 * sizeof(uint64_t))) {
      // Postings cut short: those read whole still count, so fall through with a bounded n.
      if (r.failed()) return;
    }
    PostingList& l = idx.list_for(term);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t doc_id = 0, tf = 0, c = 0;
      if (!r.u64(doc_id) || !r.u64(tf) || !r.u64(c) || !r.count(c, sizeof(uint64_t))) return;
      std::vector<uint64_t> pos(static_cast<size_t>(c));
      for (uint64_t& p : pos) {
        if (!r.u64(p)) return;
      }
      std::sort(pos.begin(), pos.end());
      auto& ps = l.postings;
      auto it = ps.empty() || ps.back().doc() < doc_id
                    ? ps.end()
                    : std::lower_bound(ps.begin(), ps.end(), doc_id, before);
      if (it != ps.end() && it->doc() == doc_id) {
        // The same document twice in one list (a damaged file): one posting, occurrences merged.
        const Positions old = l.positions_of(*it);
        std::vector<uint64_t> merged;
        merged.reserve(old.size + pos.size());
        size_t k = 0;
        for (uint64_t v : pos) {
          while (k < old.size && old[k] <= v) merged.push_back(old[k++]);
          merged.push_back(v);
        }
        while (k < old.size) merged.push_back(old[k++]);
        l.set(*it, l.tf(*it) + tf, merged);
      } else {
        Posting p = make_posting(doc_id);
        l.set(p, tf, pos);
        try {
          ps.insert(it, p);
        } catch (...) {
          l.drop_positions(p);
          throw;
        }
      }
    }
  }
}

}  // namespace

QZ_API QZ_FTIndex* ft_load(const char* path) {
  if (!path) return nullptr;
  return qz::guarded<QZ_FTIndex*>(nullptr, [&]() -> QZ_FTIndex* {
    qz::FilePtr f(qz::open_stream(path, "rb"));
    if (!f) return nullptr;
    qz::Reader r(f.get());
    int32_t language = 0;
    uint32_t flags = 0;
    uint64_t block_size = 0;
    if (!kMagic.read(r)) return nullptr;
    if (!r.i32(language) || !r.u32(flags) || !r.u64(block_size)) return nullptr;
    std::unique_ptr<QZ_FTIndex> idx(create_raw(language, (flags & 1u) ? 1 : 0, (flags & 2u) ? 1 : 0,
                                               (flags & 4u) ? 1 : 0,
                                               static_cast<size_t>(block_size)));
    uint64_t documents = 0, terms = 0, length = 0;
    if (!r.u64(documents) || !r.u64(terms) || !r.u64(length)) return nullptr;
    idx->total_doc_length = static_cast<size_t>(length);
    // Records come in the file's bucket order, not by id: without the hint most ids would be
    // beyond the array's bound when they come. Each record takes 16 bytes.
    if (r.remaining() != SIZE_MAX)
      idx->docs.expect(static_cast<size_t>(std::min<uint64_t>(documents, r.remaining() / 16)));
    try {
      read_records(*idx, r);
    } catch (const std::bad_alloc&) {
      // Memory ran out: keep what was read whole.
    }
    return idx.release();
  });
}
