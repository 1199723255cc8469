/* The tokenizer: splits a text into word tokens with their word numbers and byte offsets. A
 * tokenizer holds only a copy of its configuration and is never changed after it is made, so one
 * tokenizer may serve any number of threads at once, each with its own result list. Nothing
 * prints. Byte classes and lower-casing follow the C library's current locale (in the C locale:
 * ASCII letters and digits are alphanumeric, and bytes of 0x80 and above are left as they are). */
#ifndef QZ_MULTIMODAL_TOKENIZER_H
#define QZ_MULTIMODAL_TOKENIZER_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* How a text is split. QZ_TOKENIZER_STANDARD splits exactly as QZ_TOKENIZER_SIMPLE: runs of
 * alphanumeric bytes. QZ_TOKENIZER_WHITESPACE: runs of bytes outside the white-space class
 * (punctuation, NUL and bytes of 0x80 and above are then token bytes). Any other value splits as
 * QZ_TOKENIZER_SIMPLE. */
typedef enum QZ_TokenizerType {
  QZ_TOKENIZER_WHITESPACE = 0,
  QZ_TOKENIZER_SIMPLE = 1,
  QZ_TOKENIZER_STANDARD = 2
} QZ_TokenizerType;

/* No field is validated: a minimum above the maximum simply yields no tokens. */
typedef struct QZ_TokenizerConfig {
  QZ_TokenizerType type;   /* default QZ_TOKENIZER_SIMPLE */
  int lowercase;           /* boolean, default 1 */
  int remove_stopwords;    /* boolean, default 0: drops the 28 English words of is_stopword */
  size_t min_token_length; /* bytes, default 1; shorter runs are dropped whole */
  size_t max_token_length; /* bytes, default 256; longer runs are dropped whole, never cut */
} QZ_TokenizerConfig;

/* Opaque handle holding a copy of its configuration. */
typedef struct QZ_Tokenizer QZ_Tokenizer;

/* One token. `position` is the word number counted from 0 over every run of token bytes, dropped
 * runs (for their length or as stop words) included, so kept tokens may have gaps. The offsets
 * are the half-open byte range [offset_start, offset_end) of the run in the input. `text` is an
 * owned NUL-terminated copy of the run, lower-cased when the configuration says so. */
typedef struct QZ_Token {
  char* text;
  size_t position;
  size_t offset_start;
  size_t offset_end;
} QZ_Token;

/* `count` tokens in use of `capacity` slots (16 on the first token, doubled when full). */
typedef struct QZ_TokenList {
  QZ_Token* tokens;
  size_t count;
  size_t capacity;
} QZ_TokenList;

/* Fills the defaults above; null is ignored. */
QZ_API void tokenizer_config_init(QZ_TokenizerConfig* config);

/* A new tokenizer with a copy of `config` (the defaults when null); null when memory runs out.
 * Release with tokenizer_destroy. */
QZ_API QZ_Tokenizer* tokenizer_create(const QZ_TokenizerConfig* config);

/* Releases the handle; null is accepted. */
QZ_API void tokenizer_destroy(QZ_Tokenizer* tokenizer);

/* Splits `text` into `result`. `text_len` 0 means the text is NUL-terminated; any other value is
 * its length in bytes, so it may then hold NUL bytes. Returns 0, or -1 for a null tokenizer, text
 * or result (result untouched) or when memory runs out (result then empty). On entry `result` is
 * set to the empty list without releasing what it held: release an earlier list first. The list
 * and its texts are the caller's, released with token_list_free. */
QZ_API int tokenizer_tokenize(const QZ_Tokenizer* tokenizer, const char* text, size_t text_len,
                              QZ_TokenList* result);

/* Frees every token text and the array, and leaves the list empty; null is accepted. */
QZ_API void token_list_free(QZ_TokenList* list);

/* The distinct token texts of `list` (exact, case-sensitive comparison), copied, in first-seen
 * order: a new array in *unique_tokens of *unique_count strings (null and 0 for an empty list).
 * Returns 0, or -1 for null arguments, a token with a null text, or out of memory (outputs then
 * unwritten). Release with unique_tokens_free and the count returned. */
QZ_API int token_list_unique(const QZ_TokenList* list, char*** unique_tokens, size_t* unique_count);

/* Frees `count` strings and the array; null is accepted. */
QZ_API void unique_tokens_free(char** tokens, size_t count);

/* 1 when `word` equals one of the 28 built-in English stop words without regard to case ("a",
 * "an", "and", "are", "as", "at", "be", "by", "for", "from", "has", "he", "in", "is", "it", "its",
 * "of", "on", "or", "that", "the", "to", "was", "were", "will", "with", "you", "your"), else 0
 * (0 for null). */
QZ_API int is_stopword(const char* word);

/* tokenizer_tokenize of the NUL-terminated `text` with a temporary tokenizer of the default
 * configuration; -1 also when that tokenizer cannot be made. */
QZ_API int tokenize_simple(const char* text, QZ_TokenList* result);

QZ_EXTERN_C_END

#endif
