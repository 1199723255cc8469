// The tokenizer. Token texts and the list array are malloc'd because the caller releases them
// through token_list_free and unique_tokens_free, whichever allocator built the list.
#include "multimodal/tokenizer.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "core/capi.hpp"
#include "multimodal/words.hpp"

// Holds its own copy of the settings, so the caller's struct need not outlive the create call.
struct QZ_Tokenizer {
  QZ_TokenizerConfig config;
};

namespace {

// Entries must be lower case, because is_stopword looks up a lowered copy, and no longer than
// kLongestStopword. New words go before the nullptr.
constexpr const char* kStopwords[] = {"a",    "an",   "and", "are",  "as",   "at", "be",  "by",
                                      "for",  "from", "has", "he",   "in",   "is", "it",  "its",
                                      "of",   "on",   "or",  "that", "the",  "to", "was", "were",
                                      "will", "with", "you", "your", nullptr};
// The longest word a stop-word set keys directly; no listed word is longer.
constexpr size_t kLongestStopword = 8;

// The splitting rule, read from the stored integer so an out-of-range value never becomes an
// enum value: only the whitespace rule differs from the default.
bool splits_on_whitespace(const QZ_TokenizerConfig& config) {
  int raw = 0;
  static_assert(sizeof(config.type) == sizeof(int));
  std::memcpy(&raw, &config.type, sizeof raw);
  return raw == QZ_TOKENIZER_WHITESPACE;
}

// The list owns token.text only when this returns true; on false the caller still has to free it.
bool push_token(QZ_TokenList* list, const QZ_Token& token) {
  if (list->count == list->capacity) {
    const size_t capacity = list->capacity == 0 ? 16 : list->capacity * 2;
    // The first test catches a doubling that wrapped around, the second a byte size that would.
    if (capacity < list->capacity || capacity > SIZE_MAX / sizeof(QZ_Token)) return false;
    void* grown = std::realloc(list->tokens, capacity * sizeof(QZ_Token));
    // A failed realloc leaves the old array valid, so list->tokens is replaced only after this
    // test and token_list_free can still release everything.
    if (!grown) return false;
    list->tokens = static_cast<QZ_Token*>(grown);
    list->capacity = capacity;
  }
  list->tokens[list->count++] = token;
  return true;
}

}  // namespace

QZ_API void tokenizer_config_init(QZ_TokenizerConfig* config) {
  if (!config) return;
  config->type = QZ_TOKENIZER_SIMPLE;
  config->lowercase = 1;
  config->remove_stopwords = 0;
  config->min_token_length = 1;
  config->max_token_length = 256;
}

QZ_API QZ_Tokenizer* tokenizer_create(const QZ_TokenizerConfig* config) {
  // The nothrow form turns a failed allocation into a null return instead of an exception crossing
  // the C interface.
  auto* t = new (std::nothrow) QZ_Tokenizer;
  if (!t) return nullptr;
  if (config) {
    t->config = *config;
  } else {
    tokenizer_config_init(&t->config);
  }
  return t;
}

QZ_API void tokenizer_destroy(QZ_Tokenizer* tokenizer) { delete tokenizer; }

// The result list is overwritten without being freed, so a list that is reused must go through
// token_list_free first. On failure it is left empty.
QZ_API int tokenizer_tokenize(const QZ_Tokenizer* tokenizer, const char* text, size_t text_len,
                              QZ_TokenList* result) {
  if (!tokenizer || !text || !result) return -1;
  *result = QZ_TokenList{nullptr, 0, 0};
  // A length of 0 means the text ends at its NUL, so an empty slice of a longer buffer cannot be
  // expressed this way.
  const size_t len = text_len != 0 ? text_len : std::strlen(text);
  const QZ_TokenizerConfig& config = tokenizer->config;
  const bool whitespace = splits_on_whitespace(config);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const qz::words::ByteClasses bc;

  size_t word = 0;
  bool failed = false;
  auto on_word = [&](size_t start, size_t end) {
    // The callback returns nothing and so cannot stop the splitter; after a failure the remaining
    // words just fall through here.
    if (failed) return;
    const size_t run = end - start;
    // Positions count every word found, including those dropped below, so gaps between tokens
    // survive filtering. With stop words removed, "the big cat" gives big position 1 and bytes 4
    // to 7, and cat position 2 and bytes 8 to 11.
    const size_t position = word++;
    // Lengths are in bytes and both limits are inclusive.
    if (run < config.min_token_length || run > config.max_token_length) return;
    auto* copy = static_cast<char*>(std::malloc(run + 1));
    if (!copy) {
      failed = true;
      return;
    }
    for (size_t j = 0; j < run; ++j) {
      const unsigned char c = bytes[start + j];
      copy[j] = static_cast<char>(config.lowercase ? bc.lower(c) : c);
    }
    copy[run] = '\0';
    // The check needs the NUL-terminated copy, so a dropped word is allocated first and freed
    // here.
    if (config.remove_stopwords && is_stopword(copy)) {
      std::free(copy);
      return;
    }
    if (!push_token(result, QZ_Token{copy, position, start, end})) {
      std::free(copy);
      failed = true;
    }
  };
  if (whitespace) {
    qz::words::split(
        bytes, len, [&bc](unsigned char c) { return !bc.space(c); }, on_word);
  } else {
    qz::words::split_alnum(bytes, len, bc, on_word);
  }
  if (failed) {
    token_list_free(result);
    return -1;
  }
  return 0;
}

// Resetting the struct means a second call finds nothing to release. The list struct itself stays
// with the caller.
QZ_API void token_list_free(QZ_TokenList* list) {
  if (!list) return;
  for (size_t i = 0; i < list->count; ++i) std::free(list->tokens[i].text);
  std::free(list->tokens);
  *list = QZ_TokenList{nullptr, 0, 0};
}

// The returned strings are fresh copies, independent of the list. The outputs are written only on
// success.
QZ_API int token_list_unique(const QZ_TokenList* list, char*** unique_tokens,
                             size_t* unique_count) {
  if (!list || !unique_tokens || !unique_count) return -1;
  if (list->count == 0) {
    *unique_tokens = nullptr;
    *unique_count = 0;
    return 0;
  }
  if (!list->tokens || list->count > SIZE_MAX / sizeof(char*)) return -1;
  // Sized for the case where every token differs; the excess is returned at the end.
  auto** out = static_cast<char**>(std::malloc(list->count * sizeof(char*)));
  if (!out) return -1;
  size_t found = 0;
  const bool ok = qz::guarded(false, [&] {
    // A set of the texts seen keeps long lists linear; the order is still first-seen.
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < list->count; ++i) {
      const char* text = list->tokens[i].text;
      if (!text) return false;
      // The set keys point into the list's own texts, which outlive it, so only new words are
      // copied. Tokens a, b, a give two strings.
      if (!seen.insert(std::string_view(text)).second) continue;
      char* copy = strdup(text);
      if (!copy) return false;
      // found grows only after the copy exists, so the cleanup below frees exactly the strings
      // made so far.
      out[found++] = copy;
    }
    return true;
  });
  if (!ok) {
    unique_tokens_free(out, found);
    return -1;
  }
  if (found < list->count) {
    // found is at least 1 here because the list was not empty, so this never asks for zero bytes.
    // If shrinking fails, the larger block is still valid and is kept.
    if (void* shrunk = std::realloc(out, found * sizeof(char*))) out = static_cast<char**>(shrunk);
  }
  *unique_tokens = out;
  *unique_count = found;
  return 0;
}

QZ_API void unique_tokens_free(char** tokens, size_t count) {
  if (!tokens) return;
  for (size_t i = 0; i < count; ++i) std::free(tokens[i]);
  std::free(tokens);
}

QZ_API int is_stopword(const char* word) {
  if (!word) return 0;
  // Compared without regard to case: the word lower-cased against the lower-case list.
  static const qz::words::StopSet stops(kStopwords);
  const qz::words::ByteClasses bc;
  // Reading stops at 9 bytes, enough to tell that a word is too long for the list and for the
  // 9-byte buffer below, without measuring a long string in full.
  const size_t n = strnlen(word, kLongestStopword + 1);
  if (n > kLongestStopword) return 0;
  char lowered[kLongestStopword + 1];
  for (size_t i = 0; i < n; ++i) lowered[i] = bc.lower(static_cast<unsigned char>(word[i]));
  lowered[n] = '\0';
  return stops.contains(lowered, n) ? 1 : 0;
}

// Uses the default settings and a NUL-terminated text. The tokens own their text, so the temporary
// tokenizer can be destroyed before returning.
QZ_API int tokenize_simple(const char* text, QZ_TokenList* result) {
  QZ_Tokenizer* t = tokenizer_create(nullptr);
  if (!t) return -1;
  const int rc = tokenizer_tokenize(t, text, 0, result);
  tokenizer_destroy(t);
  return rc;
}
