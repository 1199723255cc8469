// Stemmers and stop words of the full-text index. Every stemmer works in place on a 256-byte
// buffer and only ever shortens the word or swaps a suffix for one no longer than it.
#include "multimodal/fulltext/stemmer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "multimodal/words.hpp"

namespace {

// Words are looked up after lower-casing but before stemming, so an entry must be a lower-case,
// unstemmed form. The closing null pointer is what stops the loop in ft_is_stopword; a list
// without it would be read past its end.
constexpr const char* STOPWORDS_EN[] = {
    "a",     "an",    "and",  "are",  "as",   "at",    "be",    "but",  "by",   "for",
    "from",  "had",   "has",  "have", "he",   "her",   "his",   "i",    "if",   "in",
    "into",  "is",    "it",   "its",  "no",   "not",   "of",    "on",   "or",   "our",
    "own",   "she",   "so",   "than", "that", "the",   "their", "them", "then", "there",
    "these", "they",  "this", "to",   "up",   "us",    "was",   "we",   "were", "what",
    "when",  "which", "who",  "will", "with", "would", "you",   "your", nullptr};
constexpr const char* STOPWORDS_DE[] = {
    "aber",  "als",   "am",   "an",    "auch", "auf",   "aus",   "bei",   "bin",   "bis", "bist",
    "da",    "damit", "dann", "das",   "dass", "dein",  "dem",   "den",   "der",   "des", "die",
    "dies",  "doch",  "du",   "durch", "ein",  "eine",  "einem", "einen", "einer", "er",  "es",
    "etwas", "fur",   "hat",  "ich",   "ihm",  "ihn",   "ihr",   "im",    "in",    "ist", "ja",
    "kann",  "kein",  "mein", "mit",   "nach", "nicht", "noch",  "nun",   "nur",   "ob",  "oder",
    "ohne",  "sein",  "sich", "sie",   "sind", "so",    "und",   "uns",   "von",   "was", "wer",
    "wie",   "wir",   "zu",   "zum",   "zur",  nullptr};
constexpr const char* STOPWORDS_FR[] = {
    "a",    "au",  "aux", "avec", "c",   "ce",  "ces",   "dans", "de",  "des",  "du",  "elle",
    "en",   "est", "et",  "eu",   "il",  "je",  "la",    "le",   "les", "leur", "lui", "ma",
    "mais", "me",  "mon", "ne",   "ni",  "nos", "notre", "nous", "on",  "ou",   "par", "pas",
    "pour", "qu",  "que", "qui",  "sa",  "se",  "ses",   "si",   "son", "sur",  "ta",  "te",
    "tes",  "ton", "tu",  "un",   "une", "vos", "votre", "vous", "y",   nullptr};
constexpr const char* STOPWORDS_ES[] = {
    "a",   "al",   "algo", "con",  "de",   "del", "el",    "ella", "en", "es",   "esa",
    "ese", "esta", "este", "hay",  "la",   "las", "lo",    "los",  "me", "mi",   "muy",
    "no",  "nos",  "o",    "para", "pero", "por", "que",   "se",   "si", "sin",  "su",
    "sus", "te",   "tu",   "tus",  "un",   "una", "usted", "y",    "yo", nullptr};
constexpr const char* STOPWORDS_IT[] = {
    "a",   "ai",  "al",  "alle",  "allo",  "anche", "che", "chi", "ci",   "con", "cui", "da",
    "dal", "dei", "del", "della", "delle", "di",    "e",   "gli", "ha",   "ho",  "i",   "il",
    "in",  "io",  "la",  "le",    "lei",   "li",    "lo",  "lui", "ma",   "me",  "mi",  "mia",
    "mio", "ne",  "no",  "noi",   "non",   "o",     "per", "poi", "se",   "si",  "su",  "suo",
    "tra", "tu",  "tuo", "un",    "una",   "uno",   "vi",  "voi", nullptr};
constexpr const char* STOPWORDS_PT[] = {
    "a",    "ao",   "aos",  "as",  "com",  "da",   "das",  "de",   "do",  "dos", "e",
    "ela",  "ele",  "em",   "era", "essa", "esse", "esta", "este", "eu",  "foi", "ja",
    "lhe",  "me",   "meu",  "na",  "nas",  "nao",  "no",   "nos",  "o",   "os",  "ou",
    "para", "pela", "pelo", "por", "que",  "se",   "sem",  "ser",  "seu", "sua", "te",
    "teu",  "tu",   "um",   "uma", "vai",  "vou",  nullptr};

// Order matters in the suffix lists, since stem_strip_suffix takes the first match: a longer
// ending must stand before any shorter one that it ends with. "zeitungen" loses "ungen" and gives
// "zeit"; were "en" listed first it would give "zeitung".
constexpr const char* SUFFIXES_DE[] = {"ungen", "keit", "heit", "lich", "isch", "ung", "ige",  "ig",
                                       "en",    "er",   "em",   "es",   "st",   "nd",  nullptr};
// "issement", "ement" and "ment" go from long to short for the same reason, as do "ation" and
// "tion". The single "e" stands last, or it would win over "ance", "ique" and the other endings in
// e.
constexpr const char* SUFFIXES_FR[] = {"issement", "ement", "ation", "tion", "ment", "ence",
                                       "ance",     "eux",   "eur",   "euse", "ier",  "iere",
                                       "ique",     "iste",  "ite",   "if",   "ive",  "es",
                                       "er",       "ee",    "ie",    "e",    nullptr};
// Matching is by bytes, so an ending with and without its accent needs two entries; the escaped
// one here is five bytes long, and that is the length taken off the word.
constexpr const char* SUFFIXES_ES[] = {
    "amiento", "imiento", "mente", "cion",  "ci\xc3\xb3n", "idad", "ando", "endo", "ador",
    "edor",    "idor",    "anza",  "encia", "ible",        "able", "ista", "oso",  "osa",
    "ivo",     "iva",     "ar",    "er",    "ir",          "es",   "as",   "os",   nullptr};
constexpr const char* SUFFIXES_IT[] = {
    "amento", "imento", "mente", "zione", "atore", "atrice", "abile", "ibile", "ismo",
    "ista",   "anza",   "enza",  "oso",   "osa",   "ivo",    "iva",   "ita",   "are",
    "ere",    "ire",    "ato",   "ito",   "uto",   "ai",     "ei",    "ci",    nullptr};
constexpr const char* SUFFIXES_PT[] = {"amento", "imento", "mente", "c\xc3\xa3o", "cao",  "idade",
                                       "ador",   "edor",   "idor",  "avel",       "ivel", "ismo",
                                       "ista",   "oso",    "osa",   "ivo",        "iva",  "ar",
                                       "er",     "ir",     "as",    "es",         "os",   nullptr};

// A word being stemmed: bytes b[0..k) of a 256-byte buffer, always terminated at k.
struct Word {
  // The extra byte is for the terminator, so k may reach 255 and b[k] still lies inside the
  // buffer.
  char b[kFtMaxTokenBytes + 1];
  size_t k;

  // Compared from the last byte back, where most suffixes already differ.
  bool ends(std::string_view s) const noexcept {
    // Keeps the subtraction below from pointing before the buffer. A suffix equal to the whole
    // word passes, so callers must cope with an empty stem.
    if (s.size() > k) return false;
    const char* tail = b + k - s.size();
    for (size_t i = s.size(); i-- > 0;)
      if (tail[i] != s[i]) return false;
    return true;
  }
  // Replaces the last `drop` bytes by `with` (never longer than what it replaces plus one byte,
  // and the buffer always has that room since words are at most 255 bytes).
  void replace_tail(size_t drop, std::string_view with) noexcept {
    // The order counts: k is first cut back to the stem, and the new ending is written there.
    // "ponies" with drop 3 and "i" goes from k = 6 to 3 to 4, "poni". The caller must have checked
    // that `drop` is at most k, or the unsigned k wraps.
    k -= drop;
    std::memcpy(b + k, with.data(), with.size());
    k += with.size();
    b[k] = '\0';
  }
};

// Porter's consonant: anything but the five vowels, y included.
bool is_consonant(const Word& w, size_t i) noexcept {
  // Digits and bytes outside ASCII reach the default as well, so "42" counts as two consonants and
  // has no vowel.
  switch (w.b[i]) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
      return false;
    default:
      return true;
  }
}

// m of the stem b[0..j): the number of vowel-consonant sequences in [C](VC)^m[V].
size_t porter_measure(const Word& w, size_t j) noexcept {
  // Leading consonants are skipped, then each run of vowels followed by a run of consonants adds
  // one. "tree" gives 0, as no consonant follows its vowels; "relat" gives 2, for "el" and "at".
  size_t i = 0;
  while (i < j && is_consonant(w, i)) ++i;
  size_t m = 0;
  while (i < j) {
    while (i < j && !is_consonant(w, i)) ++i;
    // A closing run of vowels with no consonant after it is not a full sequence and must not be
    // counted.
    if (i >= j) break;
    while (i < j && is_consonant(w, i)) ++i;
    ++m;
  }
  return m;
}

// Steps 1b and 1c ask this of the part before the ending, so that "sing" keeps its "ing": the "s"
// before it has no vowel.
bool porter_has_vowel(const Word& w, size_t j) noexcept {
  for (size_t i = 0; i < j; ++i) {
    if (!is_consonant(w, i)) return true;
  }
  return false;
}

bool porter_ends_double_consonant(const Word& w, size_t j) noexcept {
  return j >= 2 && w.b[j - 1] == w.b[j - 2] && is_consonant(w, j - 1);
}

// True when b[0..j) ends consonant, vowel, consonant and the last is not w, x or y: "hop" passes,
// "snow" does not. Steps 1b and 5a take this as the sign of a short stem that needs its final e.
bool porter_cvc(const Word& w, size_t j) noexcept {
  if (j < 3) return false;
  if (!is_consonant(w, j - 1) || is_consonant(w, j - 2) || !is_consonant(w, j - 3)) return false;
  const char c = w.b[j - 1];
  return c != 'w' && c != 'x' && c != 'y';
}

void porter_step1a(Word& w) noexcept {
  // Longest ending first, as each of these also ends in "s": "caresses" gives "caress", "ponies"
  // gives "poni", "cats" gives "cat". The empty "ss" branch is needed to stop "caress" from
  // reaching the last test and losing an s.
  if (w.ends("sses")) {
    w.replace_tail(4, "ss");
  } else if (w.ends("ies")) {
    w.replace_tail(3, "i");
  } else if (w.ends("ss")) {
  } else if (w.ends("s")) {
    w.replace_tail(1, "");
  }
}

void porter_step1b(Word& w) noexcept {
  if (w.ends("eed")) {
    // "agreed" has "agr" before the ending, with m = 1, and becomes "agree". "feed" has only "f",
    // with m = 0, and stays; the return below keeps it from then losing "ed" as well.
    if (porter_measure(w, w.k - 3) > 0) w.replace_tail(3, "ee");
    return;
  }
  size_t drop = 0;
  // ends() is tested first, so k - 2 and k - 3 cannot wrap below zero.
  if (w.ends("ed") && porter_has_vowel(w, w.k - 2)) {
    drop = 2;
  } else if (w.ends("ing") && porter_has_vowel(w, w.k - 3)) {
    drop = 3;
  }
  if (drop == 0) return;
  w.replace_tail(drop, "");
  // Repairs what the cut left behind: "conflated" became "conflat" and gets its e back, "hopping"
  // became "hopp" and loses a p, and "filing" became "fil" and ends as "file". Only a word that
  // lost an ending gets here, so there is room for the added e.
  if (w.ends("at") || w.ends("bl") || w.ends("iz")) {
    w.replace_tail(0, "e");
  } else if (porter_ends_double_consonant(w, w.k)) {
    const char c = w.b[w.k - 1];
    // Double l, s and z are left alone, so "falling" gives "fall".
    if (c != 'l' && c != 's' && c != 'z') w.replace_tail(1, "");
  } else if (porter_measure(w, w.k) == 1 && porter_cvc(w, w.k)) {
    w.replace_tail(0, "e");
  }
}

void porter_step1c(Word& w) noexcept {
  // Brings "happy" to "happi", the same stem that "happiness" reaches in step 3. "sky" has no
  // vowel before the y and stays.
  if (w.ends("y") && porter_has_vowel(w, w.k - 1)) w.replace_tail(1, "i");
}

struct StemRule {
  std::string_view suffix;
  std::string_view replacement;
};

// The first rule whose suffix ends the word decides: replaced when the stem before it has
// m > min_measure, otherwise the word stays.
void apply_rules(Word& w, const StemRule* rules, size_t n, size_t min_measure) noexcept {
  for (size_t i = 0; i < n; ++i) {
    // A matching suffix ends the search even when the measure forbids the change. "rational"
    // matches "ational" with only "r" before it, so this step leaves it alone and never tries
    // "tional"; "relational" has "rel", with m = 1, and becomes "relate".
    if (!w.ends(rules[i].suffix)) continue;
    if (porter_measure(w, w.k - rules[i].suffix.size()) > min_measure) {
      w.replace_tail(rules[i].suffix.size(), rules[i].replacement);
    }
    return;
  }
}

void porter_step2(Word& w) noexcept {
  // "ational" must precede "tional", and "ization" must precede "ation": "organization" then gives
  // "organize", not "organizate". No replacement is longer than its suffix, so the word cannot
  // grow here.
  static constexpr StemRule kRules[] = {
      {"ational", "ate"}, {"tional", "tion"}, {"enci", "ence"},   {"anci", "ance"},
      {"izer", "ize"},    {"abli", "able"},   {"alli", "al"},     {"entli", "ent"},
      {"eli", "e"},       {"ousli", "ous"},   {"ization", "ize"}, {"ation", "ate"},
      {"ator", "ate"},    {"alism", "al"},    {"iveness", "ive"}, {"fulness", "ful"},
      {"ousness", "ous"}, {"aliti", "al"},    {"iviti", "ive"},   {"biliti", "ble"}};
  apply_rules(w, kRules, std::size(kRules), 0);
}

void porter_step3(Word& w) noexcept {
  static constexpr StemRule kRules[] = {{"icate", "ic"}, {"ative", ""},  {"alize", "al"},
                                        {"iciti", "ic"}, {"ical", "ic"}, {"ful", ""},
                                        {"ness", ""}};
  apply_rules(w, kRules, std::size(kRules), 0);
}

void porter_step4(Word& w) noexcept {
  // "ement", "ment" and "ent" must keep this order: "replacement" gives "replac", where "ent"
  // tried first would leave "replacem".
  static constexpr std::string_view kSuffixes[] = {
      "al",  "ance", "ence", "er",  "ic",  "able", "ible", "ant", "ement", "ment",
      "ent", "ion",  "ou",   "ism", "ate", "iti",  "ous",  "ive", "ize"};
  for (std::string_view s : kSuffixes) {
    if (!w.ends(s)) continue;
    const size_t j = w.k - s.size();
    // "ion" goes only after s or t, as in "adoption", which gives "adopt". The j > 0 test guards
    // the byte before the suffix when the word is just "ion".
    const bool ion_ok = s != "ion" || (j > 0 && (w.b[j - 1] == 's' || w.b[j - 1] == 't'));
    if (ion_ok && porter_measure(w, j) > 1) w.replace_tail(s.size(), "");
    // As in apply_rules, the first match decides: "element" matches "ement" with m = 1 before it,
    // stays whole, and is not tried against "ment" or "ent".
    return;
  }
}

void porter_step5a(Word& w) noexcept {
  if (!w.ends("e")) return;
  const size_t j = w.k - 1;
  const size_t m = porter_measure(w, j);
  // With m = 1 the e stays after a short stem: "rate" is kept because "rat" passes porter_cvc,
  // while "cease" becomes "ceas". With m above 1 it always goes.
  if (m > 1 || (m == 1 && !porter_cvc(w, j))) w.replace_tail(1, "");
}

void porter_step5b(Word& w) noexcept {
  // The measure covers the whole word, both l's included: "controll" has m = 2 and gives
  // "control", while "roll" has m = 1 and stays.
  if (w.ends("ll") && porter_measure(w, w.k) > 1) w.replace_tail(1, "");
}

void porter_stem_english(Word& w) noexcept {
  if (w.k <= 2) return;
  // The steps must run in this order, each working on what the last one left. Step 1c turns a
  // final y into i, which the step 2 suffixes such as "enci" expect: "valency" goes to "valenci",
  // "valence" and, in step 5a, "valenc".
  porter_step1a(w);
  porter_step1b(w);
  porter_step1c(w);
  porter_step2(w);
  porter_step3(w);
  porter_step4(w);
  porter_step5a(w);
  porter_step5b(w);
}

// Removes the first listed suffix that ends the word and is shorter than it; at most one.
void stem_strip_suffix(Word& w, const char* const* suffixes) noexcept {
  if (w.k < 4) return;
  for (const char* const* s = suffixes; *s; ++s) {
    const std::string_view suffix(*s);
    // The strict comparison leaves at least one byte, so a stem is never empty. The French word
    // "ance" passes over its own entry and loses only the "e" at the end of the list, giving
    // "anc".
    if (suffix.size() < w.k && w.ends(suffix)) {
      w.replace_tail(suffix.size(), "");
      return;
    }
  }
}

void stem_german(Word& w) noexcept { stem_strip_suffix(w, SUFFIXES_DE); }
void stem_french(Word& w) noexcept { stem_strip_suffix(w, SUFFIXES_FR); }
void stem_spanish(Word& w) noexcept { stem_strip_suffix(w, SUFFIXES_ES); }
void stem_italian(Word& w) noexcept { stem_strip_suffix(w, SUFFIXES_IT); }
void stem_portuguese(Word& w) noexcept { stem_strip_suffix(w, SUFFIXES_PT); }

void stem_in_place(Word& w, int lang) noexcept {
  switch (lang) {
    case QZ_LANG_ENGLISH:
    case QZ_LANG_AUTO:
      porter_stem_english(w);
      break;
    case QZ_LANG_GERMAN:
      stem_german(w);
      break;
    case QZ_LANG_FRENCH:
      stem_french(w);
      break;
    case QZ_LANG_SPANISH:
      stem_spanish(w);
      break;
    case QZ_LANG_ITALIAN:
      stem_italian(w);
      break;
    case QZ_LANG_PORTUGUESE:
      stem_portuguese(w);
      break;
    // An unlisted language leaves the word as it is, although the stop-word lookups fall back to
    // English for it.
    default:
      break;
  }
}

char lower(char c) noexcept {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 may
  // be; the cast avoids that.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

using qz::words::ByteClasses;
using qz::words::StopSet;

const StopSet& stop_set(int lang) noexcept;

}  // namespace

QZ_API int ft_stem(const char* word, int lang, char* output, size_t output_size) {
  if (!word || !output || output_size == 0) return -1;
  // Looks at no more than 256 bytes, enough to tell a word of 255 bytes from one that is too long.
  const size_t len = strnlen(word, kFtMaxTokenBytes + 1);
  // The buffer must hold the unstemmed word and its terminator, even if the stem is shorter:
  // "running" needs 8 bytes although "run" would fit in 4. On failure `output` is left untouched.
  if (len >= output_size || len > kFtMaxTokenBytes) return -1;
  Word w;
  for (size_t i = 0; i < len; ++i) w.b[i] = lower(word[i]);
  w.k = len;
  w.b[len] = '\0';
  stem_in_place(w, lang);
  if (w.k >= output_size) return -1;
  std::memcpy(output, w.b, w.k + 1);
  return 0;
}

const char* const* ft_stopwords_for_lang(int lang) noexcept {
  switch (lang) {
    case QZ_LANG_GERMAN:
      return STOPWORDS_DE;
    case QZ_LANG_FRENCH:
      return STOPWORDS_FR;
    case QZ_LANG_SPANISH:
      return STOPWORDS_ES;
    case QZ_LANG_ITALIAN:
      return STOPWORDS_IT;
    case QZ_LANG_PORTUGUESE:
      return STOPWORDS_PT;
    default:
      return STOPWORDS_EN;
  }
}

// Walks the list one entry at a time. The tokenizer asks a StopSet built from the same arrays
// instead, so an edit to a list reaches both.
int ft_is_stopword(const char* word, int lang) noexcept {
  if (!word) return 0;
  for (const char* const* s = ft_stopwords_for_lang(lang); *s; ++s) {
    if (std::strcmp(word, *s) == 0) return 1;
  }
  return 0;
}

void ft_token_list_free(FT_TokenList* list) noexcept {
  if (!list) return;
  // One free is enough, since each FT_Token holds its text inline. Clearing the list afterwards
  // lets it be freed again or refilled.
  std::free(list->tokens);
  *list = FT_TokenList{nullptr, 0, 0};
}

namespace {

const StopSet& stop_set(int lang) noexcept {
  // Built once, on the first call and for all six languages, with initialisation that C++ makes
  // thread-safe; the references returned stay valid after the call. The switch must pair languages
  // and lists as ft_stopwords_for_lang does.
  static const StopSet en(STOPWORDS_EN), de(STOPWORDS_DE), fr(STOPWORDS_FR), es(STOPWORDS_ES),
      it(STOPWORDS_IT), pt(STOPWORDS_PT);
  switch (lang) {
    case QZ_LANG_GERMAN:
      return de;
    case QZ_LANG_FRENCH:
      return fr;
    case QZ_LANG_SPANISH:
      return es;
    case QZ_LANG_ITALIAN:
      return it;
    case QZ_LANG_PORTUGUESE:
      return pt;
    default:
      return en;
  }
}

// The text of ft_stem(lowered, lang) into out (256 bytes), or of lowered itself should that
// fail; its length.
size_t stem_token(const char* lowered, size_t n, int lang, const ByteClasses& bc, char* out) {
  // n must be at most kFtMaxTokenBytes, or the copy would overrun w.b; the cut in ft_tokenize_each
  // sees to that. `lowered` must be terminated at n, because the fallback copies n + 1 bytes.
  Word w;
  for (size_t i = 0; i < n; ++i) w.b[i] = bc.lower(static_cast<unsigned char>(lowered[i]));
  w.k = n;
  w.b[n] = '\0';
  stem_in_place(w, lang);
  if (w.k > kFtMaxTokenBytes) {
    std::memcpy(out, lowered, n + 1);
    return n;
  }
  std::memcpy(out, w.b, w.k + 1);
  return w.k;
}

}  // namespace

bool ft_tokenize_each(const char* text, int lang, int do_stem, FtTokenSink& sink) {
  if (!text) return false;
  const ByteClasses bc;
  const StopSet& stops = stop_set(lang);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t word = 0;
  char lowered[kFtMaxTokenBytes + 1];
  char stemmed[kFtMaxTokenBytes + 1];
  qz::words::split_alnum(bytes, std::strlen(text), bc, [&](size_t start, size_t end) {
    // The rest of an overlong word is dropped, not made into a second token: a run of 300 bytes
    // gives its first 255 and takes one word number.
    const size_t n = std::min(end - start, kFtMaxTokenBytes);
    for (size_t j = 0; j < n; ++j) lowered[j] = bc.lower(bytes[start + j]);
    lowered[n] = '\0';
    // The number is taken before the stop-word test, so that skipped words leave gaps: "state of
    // the art" gives "state" at 0 and "art" at 3.
    const size_t position = word++;
    // Must come before stemming, which would turn "this" into "thi" and hide it from the list.
    if (stops.contains(lowered, n)) return;
    if (do_stem) {
      const size_t k = stem_token(lowered, n, lang, bc, stemmed);
      // Both buffers are reused for the next word, so a sink that keeps the text has to copy it.
      sink.token(stemmed, k, position);
    } else {
      sink.token(lowered, n, position);
    }
  });
  return true;
}

int ft_tokenize(const char* text, int lang, int do_stem, FT_TokenList* out) noexcept {
  if (!text || !out) return -1;
  *out = FT_TokenList{nullptr, 0, 0};
  struct ToList final : FtTokenSink {
    FT_TokenList* out;
    // token() is noexcept, so running out of memory is recorded here and checked after the walk.
    // The walk cannot be stopped early; later tokens are simply ignored.
    bool failed = false;
    void token(const char* t, size_t len, size_t position) noexcept override {
      if (failed) return;
      if (out->count == out->capacity) {
        // Doubling keeps the number of reallocations small: the 33rd token grows the array to 64
        // slots, the 65th to 128.
        const size_t capacity = out->capacity == 0 ? 32 : out->capacity * 2;
        // Checks that the byte count will not overflow; a capacity too large is handled like a
        // failed realloc.
        void* grown = capacity > SIZE_MAX / sizeof(FT_Token)
                          ? nullptr
                          : std::realloc(out->tokens, capacity * sizeof(FT_Token));
        // A failed realloc leaves the old block allocated, so out->tokens is overwritten only
        // after this test and the old block can still be freed below.
        if (!grown) {
          failed = true;
          return;
        }
        out->tokens = static_cast<FT_Token*>(grown);
        out->capacity = capacity;
      }
      FT_Token& token = out->tokens[out->count++];
      token.position = position;
      // len is at most 255, so the text and its terminator fit the token's array.
      std::memcpy(token.text, t, len + 1);
    }
  } sink;
  sink.out = out;
  // The result can be ignored: it is false only for a null text, which was turned away above.
  ft_tokenize_each(text, lang, do_stem, sink);
  // A partial list is never handed out: the tokens gathered so far are released and `out` is left
  // empty.
  if (sink.failed) {
    ft_token_list_free(out);
    return -1;
  }
  return 0;
}
