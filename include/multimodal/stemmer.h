/* Word stemming for the full-text index's six languages: English by Porter's algorithm of 1980
 * (with exactly a, e, i, o and u as vowels; y is always a consonant), German, French, Spanish,
 * Italian and Portuguese by removing at most one suffix from a fixed list, and only from words of
 * 4 bytes or more. No state and no locks: any number of threads may stem at once. Lower-casing
 * follows the C library's current locale (bytes of 0x80 and above unchanged in the C locale). */
#ifndef QZ_MULTIMODAL_STEMMER_H
#define QZ_MULTIMODAL_STEMMER_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Languages. QZ_LANG_AUTO behaves exactly as QZ_LANG_ENGLISH; no detection takes place. */
typedef enum QZ_FTLanguage {
  QZ_LANG_ENGLISH = 0,
  QZ_LANG_GERMAN = 1,
  QZ_LANG_FRENCH = 2,
  QZ_LANG_SPANISH = 3,
  QZ_LANG_ITALIAN = 4,
  QZ_LANG_PORTUGUESE = 5,
  QZ_LANG_AUTO = 6
} QZ_FTLanguage;

/* Writes the lower-cased, stemmed `word` (NUL-terminated) with its terminator into `output` and
 * returns 0. `lang` is a QZ_FTLanguage value; any other value gives the lower-cased word
 * unchanged. English words of 1 or 2 bytes and words under 4 bytes in the other languages are
 * only lower-cased; an empty word gives an empty output. Returns -1, leaving `output` untouched,
 * when `word` or `output` is null, `output_size` is 0, the word is `output_size` bytes or longer,
 * or it is longer than 255 bytes. */
QZ_API int ft_stem(const char* word, int lang, char* output, size_t output_size);

QZ_EXTERN_C_END

#endif
