// The full-text index: its settings, creating and destroying it, adding and removing documents.
// Searching is in fulltext_search.cpp, the file in fulltext_file.cpp.
#include "multimodal/fulltext.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/per_thread.hpp"
#include "multimodal/fulltext/fulltext_index.hpp"
#include "multimodal/fulltext/stemmer.hpp"

namespace {

// A document's tokens as add_document keeps them between tokenizing (outside the lock) and
// indexing: the texts end to end, and per token where its text is, its hash and position.
struct TokenBuffer final : FtTokenSink {
  struct Ref {
    size_t at, len, position;
    uint64_t hash;
  };
  std::string text;
  std::vector<Ref> refs;
  void token(const char* t, size_t len, size_t position) override {
    refs.push_back({text.size(), len, position, term_hash(t, len)});
    text.append(t, len);
  }
};

}  // namespace

QZ_API void ft_config_init(QZ_FTConfig* config) {
  if (!config) return;
  config->language = QZ_LANG_ENGLISH;
  config->enable_stemming = 1;
  config->enable_phrase_match = 1;
  config->use_blockmax_wand = 1;
  config->block_size = 128;
}

namespace qz::fulltext {

QZ_FTIndex* create_raw(int language, int stem, int phrase, int wand, size_t block_size) {
  auto idx = std::make_unique<QZ_FTIndex>();
  idx->language = language;
  idx->enable_stemming = stem;
  idx->enable_phrase_match = phrase;
  idx->use_blockmax_wand = wand;
  idx->block_size = block_size;
  return idx.release();
}

}  // namespace qz::fulltext

QZ_API QZ_FTIndex* ft_create(const QZ_FTConfig* config) {
  return qz::guarded<QZ_FTIndex*>(nullptr, [&]() -> QZ_FTIndex* {
    QZ_FTConfig c;
    ft_config_init(&c);
    if (config) c = *config;
    int language = 0;
    std::memcpy(&language, &c.language, sizeof language);  // any int a C caller stored
    return create_raw(language, c.enable_stemming, c.enable_phrase_match, c.use_blockmax_wand,
                      c.block_size);
  });
}

QZ_API void ft_destroy(QZ_FTIndex* idx) { delete idx; }

QZ_API int ft_add_document(QZ_FTIndex* idx, size_t doc_id, const char* text) {
  if (!idx || !text || doc_id == SIZE_MAX) return -1;
  return qz::guarded(-1, [&] {
    // One buffer per thread, reused, so that an add allocates nothing for its tokens.
    TokenBuffer& tokens = qz::PerThread<TokenBuffer>::ref();
    tokens.text.clear();
    tokens.refs.clear();
    if (!ft_tokenize_each(text, idx->language, idx->enable_stemming, tokens)) return -1;
    std::unique_lock lock(idx->rwlock);
    auto [d, fresh] = idx->docs.try_emplace(doc_id, idx->stamps);
    if (fresh) ++idx->stamps;
    idx->total_doc_length = idx->total_doc_length - d->length + tokens.refs.size();
    d->length = tokens.refs.size();
    ++idx->generation;
    // Lists where a run moved (re-adds).
    std::vector<PostingList*>& moved = qz::PerThread<std::vector<PostingList*>>::ref();
    moved.clear();
    // Each token's slot, list and list tail lie anywhere in a large index: they are fetched a
    // few tokens ahead, in three steps, so that the misses of several tokens overlap.
    constexpr size_t kSlotAhead = 12, kListAhead = 8, kTailAhead = 4;
    const size_t count = tokens.refs.size();
    for (size_t i = 0; i < count; ++i) {
      if (i + kSlotAhead < count) idx->terms.prefetch_slot(tokens.refs[i + kSlotAhead].hash);
      if (i + kListAhead < count) {
        if (const PostingList* l = idx->terms.guess(tokens.refs[i + kListAhead].hash)) {
          __builtin_prefetch(&l->term);  // the term find() compares
          __builtin_prefetch(&l->postings);
        }
      }
      if (i + kTailAhead < count) {
        if (const PostingList* l = idx->terms.guess(tokens.refs[i + kTailAhead].hash)) {
          if (!l->postings.empty()) __builtin_prefetch(&l->postings.back(), 1);
        }
      }
      const TokenBuffer::Ref& t = tokens.refs[i];
      try {
        PostingList& l = idx->list_for(tokens.text.data() + t.at, t.len, t.hash);
        const size_t holes = l.position_holes;
        idx->add_occurrence(l, doc_id, t.position);
        if (l.position_holes != holes) moved.push_back(&l);
      } catch (const std::bad_alloc&) {
        // An occurrence that cannot be stored is left out; the document stays indexed.
      }
    }
    for (PostingList* l : moved) {
      try {
        l->compact();
      } catch (const std::bad_alloc&) {
        // The holes stay until a later change squeezes them out.
      }
    }
    return 0;
  });
}

QZ_API int ft_remove_document(QZ_FTIndex* idx, size_t doc_id) {
  if (!idx) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(idx->rwlock);
    const DocInfo* d = idx->docs.find(doc_id);
    if (!d) return -1;
    idx->total_doc_length -= d->length;
    idx->docs.erase(doc_id);
    ++idx->generation;
    for (const auto& l : idx->lists) {
      auto& ps = l->postings;
      auto p = std::lower_bound(ps.begin(), ps.end(), doc_id, before);
      if (p == ps.end() || p->doc() != doc_id) continue;
      l->drop_positions(*p);
      ps.erase(p);
      try {
        l->compact();
      } catch (const std::bad_alloc&) {
        // The holes stay until a later change squeezes them out.
      }
    }
    return 0;
  });
}

QZ_API size_t ft_doc_count(QZ_FTIndex* idx) {
  if (!idx) return 0;
  std::shared_lock lock(idx->rwlock);
  return idx->docs.size();
}
