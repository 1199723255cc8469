// The full-text index's language layer inside the library: stop-word lists and the tokenizer
// that turns a text into positioned, lower-cased, stop-word-free and optionally stemmed words.
// Stemming itself is ft_stem (multimodal/stemmer.h). Stateless and lock-free.
//
// Contract of ft_tokenize for the index built on it:
//  - a word is a maximal run of bytes in the C library's alphanumeric class (ASCII letters and
//    digits in the C locale; every other byte, UTF-8 sequences included, separates);
//  - each word is lower-cased byte by byte and cut to its first 255 bytes;
//  - a word in the language's stop-word list (compared exactly after lower-casing and the cut)
//    gives no token but still takes its word number, so positions keep the gaps;
//  - with do_stem the text is ft_stem of the word in the same language (the lower-cased word
//    should stemming fail);
//  - tokens come in text order with their word numbers, counted from 0 over every word.
#pragma once

#include <cstddef>

#include "multimodal/stemmer.h"

// Longest token text in bytes; FT_Token::text holds it and a terminator.
constexpr size_t kFtMaxTokenBytes = 255;

struct FT_Token {
  char text[kFtMaxTokenBytes + 1];
  size_t position;
};

// `tokens` is malloc'd (32 slots on the first token, doubled when full); release it with
// ft_token_list_free (or free()).
struct FT_TokenList {
  FT_Token* tokens;
  size_t count;
  size_t capacity;
};

// The stop-word list of `lang`, a null-ended array of lower-case ASCII words. English for
// QZ_LANG_ENGLISH, QZ_LANG_AUTO and any value outside the enumeration.
const char* const* ft_stopwords_for_lang(int lang) noexcept;

// 1 when `word` equals an entry of `lang`'s list byte for byte (the caller lower-cases), else 0.
int ft_is_stopword(const char* word, int lang) noexcept;

// Fills `out` (emptied first, without releasing what it held) with the tokens of the
// NUL-terminated `text`. 0, or -1 for a null text or out, or out of memory (out is then released
// and left empty). The caller releases out->tokens.
int ft_tokenize(const char* text, int lang, int do_stem, FT_TokenList* out) noexcept;

// Frees the array and leaves the list empty; null is accepted.
void ft_token_list_free(FT_TokenList* list) noexcept;

// The same tokens as ft_tokenize, handed one by one to sink.token(text, len, position) (text
// is terminated and valid only during the call) without building a list; false for a null
// text. For callers that keep tokens in a form of their own; what the sink throws propagates.
class FtTokenSink {
 public:
  virtual void token(const char* text, size_t len, size_t position) = 0;

 protected:
  ~FtTokenSink() = default;
};
bool ft_tokenize_each(const char* text, int lang, int do_stem, FtTokenSink& sink);
