// Stemmers and the full-text tokenizer: Porter's steps one by one, each suffix language's order
// and 4-byte floor, the argument limits, and ft_tokenize's positions, stop words and cut.
#include "multimodal/stemmer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "multimodal/fulltext/stemmer.hpp"

namespace stemmer_test {

namespace {

// The word must be under 256 bytes: ft_stem refuses an input whose length equals the output size,
// and this buffer is 256. EXPECT rather than ASSERT, because GoogleTest's fatal checks need a
// function that returns void.
std::string stem(const std::string& word, int lang) {
  char out[256];
  EXPECT_EQ(ft_stem(word.c_str(), lang, out, sizeof out), 0) << word;
  return out;
}

// lang is a plain int so that a table can also hold codes outside the enumeration, such as 7 and
// -1.
struct StemCase {
  int lang;
  const char* word;
  const char* want;
};

// A row gives the result after all the steps, not after the step it is listed under. "agreed"
// becomes "agree" in 1b and then loses its last e in step 5, giving "agre"; "conflated" goes to
// "conflat", is repaired to "conflate", and step 5 takes the e off again.
TEST(Stemmer, PorterStepByStep) {
  // Pairs of rows mark the edge of a rule. "rate" keeps its e because "rat" is a short
  // consonant-vowel-consonant stem, while "cease" loses it. "controll" drops an l that the shorter
  // "roll" keeps. "crying" stays whole because its y does not count as a vowel, so "cry" has none
  // and -ing may not go. "generalization" passes through "generalize" and "general" to "gener".
  const StemCase cases[] = {
      // 1a
      {QZ_LANG_ENGLISH, "caresses", "caress"},
      {QZ_LANG_ENGLISH, "ponies", "poni"},
      {QZ_LANG_ENGLISH, "caress", "caress"},
      {QZ_LANG_ENGLISH, "cats", "cat"},
      // 1b: eed with and without measure, ed/ing with the three repairs
      {QZ_LANG_ENGLISH, "agreed", "agre"},
      {QZ_LANG_ENGLISH, "feed", "feed"},
      {QZ_LANG_ENGLISH, "plastered", "plaster"},
      {QZ_LANG_ENGLISH, "bled", "bled"},
      {QZ_LANG_ENGLISH, "motoring", "motor"},
      {QZ_LANG_ENGLISH, "sing", "sing"},
      {QZ_LANG_ENGLISH, "conflated", "conflat"},
      {QZ_LANG_ENGLISH, "troubled", "troubl"},
      {QZ_LANG_ENGLISH, "sized", "size"},
      {QZ_LANG_ENGLISH, "hopping", "hop"},
      {QZ_LANG_ENGLISH, "falling", "fall"},
      {QZ_LANG_ENGLISH, "hissing", "hiss"},
      {QZ_LANG_ENGLISH, "fizzed", "fizz"},
      {QZ_LANG_ENGLISH, "filing", "file"},
      {QZ_LANG_ENGLISH, "failing", "fail"},
      // 1c, and y as a consonant
      {QZ_LANG_ENGLISH, "happy", "happi"},
      {QZ_LANG_ENGLISH, "sky", "sky"},
      {QZ_LANG_ENGLISH, "crying", "crying"},
      // 2, 3, 4 and 5 through whole words
      {QZ_LANG_ENGLISH, "relational", "relat"},
      {QZ_LANG_ENGLISH, "conditional", "condit"},
      {QZ_LANG_ENGLISH, "valenci", "valenc"},
      {QZ_LANG_ENGLISH, "digitizer", "digit"},
      {QZ_LANG_ENGLISH, "generalization", "gener"},
      {QZ_LANG_ENGLISH, "hopefulness", "hope"},
      {QZ_LANG_ENGLISH, "triplicate", "triplic"},
      {QZ_LANG_ENGLISH, "formative", "form"},
      {QZ_LANG_ENGLISH, "electrical", "electr"},
      {QZ_LANG_ENGLISH, "goodness", "good"},
      {QZ_LANG_ENGLISH, "revival", "reviv"},
      {QZ_LANG_ENGLISH, "adoption", "adopt"},
      {QZ_LANG_ENGLISH, "replacement", "replac"},
      {QZ_LANG_ENGLISH, "probate", "probat"},
      {QZ_LANG_ENGLISH, "rate", "rate"},
      {QZ_LANG_ENGLISH, "cease", "ceas"},
      {QZ_LANG_ENGLISH, "controll", "control"},
      {QZ_LANG_ENGLISH, "roll", "roll"},
      // short words and case
      {QZ_LANG_ENGLISH, "is", "is"},
      {QZ_LANG_ENGLISH, "AS", "as"},
      {QZ_LANG_AUTO, "Ponies", "poni"},
      {QZ_LANG_ENGLISH, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stem(c.word, c.lang), c.want) << c.word;
}

// At most one suffix goes, and something must be left in front of it: "zeitungen" loses "ungen",
// but the word "ungen" loses just "en" and gives "ung". Matching is by bytes, so the Portuguese
// "pcao" is cut to "p" while the same ending spelt with UTF-8 accents stays.
TEST(Stemmer, SuffixLanguagesStripOneSuffixInListOrder) {
  const StemCase cases[] = {
      {QZ_LANG_GERMAN, "Freiheit", "frei"},
      {QZ_LANG_GERMAN, "ungen", "ung"},
      {QZ_LANG_GERMAN, "zeitungen", "zeit"},
      {QZ_LANG_GERMAN, "ein", "ein"},
      {QZ_LANG_GERMAN, "kinder", "kind"},
      {QZ_LANG_GERMAN, "lesen", "les"},
      {QZ_LANG_FRENCH, "rapidement", "rapid"},
      {QZ_LANG_FRENCH, "etablissement", "etabl"},
      {QZ_LANG_FRENCH, "nation", "n"},
      {QZ_LANG_FRENCH, "porte", "port"},
      {QZ_LANG_FRENCH, "ete", "ete"},
      {QZ_LANG_SPANISH, "nacional", "nacional"},
      {QZ_LANG_SPANISH, "rapidamente", "rapida"},
      {QZ_LANG_SPANISH, "acci\xc3\xb3n", "ac"},
      {QZ_LANG_SPANISH, "nacion", "na"},
      {QZ_LANG_SPANISH, "casas", "cas"},
      {QZ_LANG_ITALIAN, "nazione", "na"},
      {QZ_LANG_ITALIAN, "parlare", "parl"},
      {QZ_LANG_ITALIAN, "mai", "mai"},
      {QZ_LANG_PORTUGUESE, "felizmente", "feliz"},
      {QZ_LANG_PORTUGUESE, "na\xc3\xa7\xc3\xa3o", "na\xc3\xa7\xc3\xa3o"},
      {QZ_LANG_PORTUGUESE, "cora\xc3\xa7\xc3\xa3o", "cora\xc3\xa7\xc3\xa3o"},
      {QZ_LANG_PORTUGUESE, "limpeza", "limpeza"},
      {QZ_LANG_PORTUGUESE, "falar", "fal"},
      {QZ_LANG_PORTUGUESE, "cao", "cao"},
      {QZ_LANG_PORTUGUESE, "pcao", "p"},
      // the floor: under 4 bytes only lower-cased
      {QZ_LANG_ITALIAN, "ATO", "ato"},
      {QZ_LANG_FRENCH, "ees", "ees"},
      // outside the enumeration: lower-cased only
      {7, "Running", "running"},
      {-1, "Running", "running"},
  };
  for (const auto& c : cases) EXPECT_EQ(stem(c.word, c.lang), c.want) << c.lang << " " << c.word;
}

TEST(Stemmer, ArgumentAndSizeLimits) {
  char out[8];
  // The filler makes a write by a failing call visible: out[0] must still be '#' after the four
  // refusals below.
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(ft_stem(nullptr, 0, out, sizeof out), -1);
  EXPECT_EQ(ft_stem("cats", 0, nullptr, 8), -1);
  EXPECT_EQ(ft_stem("cats", 0, out, 0), -1);
  // The input length is what counts, not the result's: "run" would fit in 7 bytes, but "running"
  // needs 8 with its terminator.
  EXPECT_EQ(ft_stem("running", 0, out, 7), -1);  // length equal to the output size
  EXPECT_EQ(out[0], '#');                        // untouched on failure
  EXPECT_EQ(ft_stem("running", 0, out, 8), 0);
  EXPECT_STREQ(out, "run");
  EXPECT_EQ(ft_stem("", 0, out, 1), 0);
  EXPECT_STREQ(out, "");

  // At 300 bytes the buffer has room for both words, so the refusal of 256 bytes comes from the
  // stemmer's own limit of 255 and not from the output size.
  char big[300];
  const std::string w255(255, 'b'), w256(256, 'b');
  EXPECT_EQ(ft_stem(w255.c_str(), QZ_LANG_GERMAN, big, sizeof big), 0);
  EXPECT_EQ(std::strlen(big), 255u);
  EXPECT_EQ(ft_stem(w256.c_str(), QZ_LANG_GERMAN, big, sizeof big), -1);
}

// Holds its own copy of the text, so it outlives the token list. The defaulted comparison covers
// text and position, so a right word with a wrong number fails too.
struct FtTok {
  std::string text;
  size_t position;
  bool operator==(const FtTok&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of FtTok;
// without it a failure would print raw bytes.
void PrintTo(const FtTok& t, std::ostream* os) { *os << "'" << t.text << "'@" << t.position; }

std::vector<FtTok> ft(const std::string& text, int lang, int do_stem) {
  FT_TokenList list{};
  EXPECT_EQ(ft_tokenize(text.c_str(), lang, do_stem, &list), 0);
  std::vector<FtTok> out;
  for (size_t i = 0; i < list.count; ++i)
    out.push_back({list.tokens[i].text, list.tokens[i].position});
  // Has to follow the copy loop, since freeing resets list.tokens to null.
  ft_token_list_free(&list);
  return out;
}

// A stop word uses up a number before it is dropped: in "The cat, the HAT!" the two articles take
// 0 and 2, leaving cat at 1 and hat at 3. AUTO and the unknown code 42 drop "the" but keep "der",
// as English does.
TEST(FullTextTokenize, EachLanguageDropsItsStopWordsAndKeepsWordNumbers) {
  struct Case {
    int lang;
    int do_stem;
    const char* text;
    std::vector<FtTok> want;
  };
  // In the Spanish row the two bytes of the accented letter separate words, so the stemmer gets
  // "acci" and "n" and finds no suffix; given the whole word directly, it returns "ac".
  const std::vector<Case> cases = {
      {QZ_LANG_ENGLISH, 0, "The cat, the HAT!", {{"cat", 1}, {"hat", 3}}},
      {QZ_LANG_ENGLISH, 1, "Their ponies were running", {{"poni", 1}, {"run", 3}}},
      {QZ_LANG_AUTO, 0, "the der", {{"der", 1}}},
      {42, 0, "the der", {{"der", 1}}},
      {QZ_LANG_GERMAN, 1, "Die Freiheit und der Zeitungen", {{"frei", 1}, {"zeit", 4}}},
      {QZ_LANG_FRENCH,
       1,
       "Les nations et la nation porte",
       {{"nations", 1}, {"n", 4}, {"port", 5}}},
      {QZ_LANG_SPANISH, 1, "La acci\xc3\xb3n de casas", {{"acci", 1}, {"n", 2}, {"cas", 4}}},
      {QZ_LANG_ITALIAN, 1, "il nazione e la mai", {{"na", 1}, {"mai", 4}}},
      {QZ_LANG_PORTUGUESE, 1, "Ele falar felizmente", {{"fal", 1}, {"feliz", 2}}},
      {QZ_LANG_ENGLISH, 0, "", {}},
      {QZ_LANG_ENGLISH, 0, "the a of", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ft(c.text, c.lang, c.do_stem), c.want) << c.text;
}

TEST(FullTextTokenize, LongRunsAreCutTo255AndTheListGrowsFrom32) {
  // The bytes past 255 are swallowed with their run and do not start a second word, which is why
  // "next" has number 1.
  const std::string run(300, 'Q');
  auto got = ft(run + " next", QZ_LANG_ENGLISH, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, std::string(255, 'q'));
  EXPECT_EQ(got[1], (FtTok{"next", 1}));

  std::string many;
  // 33 words are one more than the first capacity of 32, so a single doubling to 64 is expected.
  for (int i = 0; i < 33; ++i) many += "w ";
  FT_TokenList list{};
  ASSERT_EQ(ft_tokenize(many.c_str(), QZ_LANG_ENGLISH, 0, &list), 0);
  EXPECT_EQ(list.count, 33u);
  EXPECT_EQ(list.capacity, 64u);
  ft_token_list_free(&list);
  EXPECT_EQ(list.tokens, nullptr);
  EXPECT_EQ(ft_tokenize(nullptr, 0, 0, &list), -1);
  EXPECT_EQ(ft_tokenize("x", 0, 0, nullptr), -1);
}

// The tokenizer's rules applied one call at a time (isalnum, tolower, the stop-word test and
// ft_stem, all public), against ft_tokenize and the token-by-token form on random texts: words
// of every list in every case, stems, digits, punctuation, bytes above 127 and runs past 255.
TEST(FullTextTokenize, MatchesItsRulesOnRandomTexts) {
  auto reference = [](const std::string& text, int lang, int do_stem) {
    std::vector<FtTok> out;
    size_t i = 0, word = 0;
    while (i < text.size()) {
      // The cast is needed because isalnum is undefined for negative values other than EOF, and a
      // plain char above 127 may be negative.
      if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      std::string w;
      // Runs on to the end of the word even when w is full, so that a long run stays one word.
      for (; i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])); ++i) {
        const int lower = std::tolower(static_cast<unsigned char>(text[i]));
        if (w.size() < 255) w.push_back(static_cast<char>(lower));
      }
      // Numbered before the stop-word test, so that dropped words leave gaps. The test in turn
      // comes before stemming, because the lists are matched against unstemmed words.
      const size_t position = word++;
      if (ft_is_stopword(w.c_str(), lang)) continue;
      char stemmed[256];
      if (do_stem && ft_stem(w.c_str(), lang, stemmed, sizeof stemmed) == 0) w = stemmed;
      out.push_back({w, position});
    }
    return out;
  };
  // Comparing strlen with len checks that the text passed in ends with a NUL exactly where the
  // length says.
  struct Collect final : FtTokenSink {
    std::vector<FtTok> got;
    void token(const char* t, size_t len, size_t position) override {
      EXPECT_EQ(std::strlen(t), len);
      got.push_back({t, position});
    }
  };
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(8);
  const char* pieces[] = {
      "The",       "AND",        "und",           "Les",      "de", "y",    "running", "nations",
      "Zeitungen", "felizmente", "acci\xc3\xb3n", "caf\xe9",  "x9", "2024", "a-b",     "it's",
      "ponies",    "hopeful",    "relational",    "\xff\xfe", ",",  ".",    "  "};
  const int langs[] = {QZ_LANG_ENGLISH, QZ_LANG_GERMAN,     QZ_LANG_FRENCH, QZ_LANG_SPANISH,
                       QZ_LANG_ITALIAN, QZ_LANG_PORTUGUESE, QZ_LANG_AUTO,   77};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t parts = rng() % 40;
    for (size_t k = 0; k < parts; ++k) {
      if (rng() % 30 == 0) {
        // Lengths from 250 to 269 fall on both sides of the 255-byte cut.
        text += std::string(250 + rng() % 20, static_cast<char>('a' + rng() % 26));
      } else if (rng() % 4 == 0) {
        // Adds one to six bytes, with the bound drawn again at each test. The values run from 1 to
        // 255 and leave out 0, because a NUL would end the C string early while the reference
        // reads up to text.size().
        for (int c = 0; c < 1 + static_cast<int>(rng() % 6); ++c)
          text.push_back(static_cast<char>(1 + rng() % 255));
      } else {
        text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
      }
      // About one time in three no space follows, so neighbouring pieces merge into new words,
      // such as "x9" and "2024" into "x92024".
      text += rng() % 3 ? " " : "";
    }
    // The language changes every round and stemming every eight, so 16 rounds cover each pair once
    // and 400 rounds cover it 25 times. The 8 must match the number of entries in langs.
    const int lang = langs[round % 8];
    const int do_stem = (round / 8) % 2;
    SCOPED_TRACE(text);
    const std::vector<FtTok> want = reference(text, lang, do_stem);
    EXPECT_EQ(ft(text, lang, do_stem), want);
    Collect c;
    ASSERT_TRUE(ft_tokenize_each(text.c_str(), lang, do_stem, c));
    EXPECT_EQ(c.got, want);
  }
  Collect c;
  EXPECT_FALSE(ft_tokenize_each(nullptr, QZ_LANG_ENGLISH, 0, c));
}

// Pins the number of words per list, so adding or removing one means changing the figure here.
// AUTO and the unknown code -3 must give the English count of 58.
TEST(FullTextTokenize, StopWordListsHaveTheirSizes) {
  const std::pair<int, size_t> sizes[] = {
      {QZ_LANG_ENGLISH, 58}, {QZ_LANG_GERMAN, 71},     {QZ_LANG_FRENCH, 57}, {QZ_LANG_SPANISH, 42},
      {QZ_LANG_ITALIAN, 56}, {QZ_LANG_PORTUGUESE, 50}, {QZ_LANG_AUTO, 58},   {-3, 58}};
  for (auto [lang, n] : sizes) {
    size_t count = 0;
    // The lists carry no length; a null pointer ends them.
    for (const char* const* s = ft_stopwords_for_lang(lang); *s; ++s) ++count;
    EXPECT_EQ(count, n) << lang;
  }
  EXPECT_EQ(ft_is_stopword("und", QZ_LANG_GERMAN), 1);
  EXPECT_EQ(ft_is_stopword("Und", QZ_LANG_GERMAN), 0);  // exact: the caller lower-cases
  EXPECT_EQ(ft_is_stopword("und", QZ_LANG_ENGLISH), 0);
  EXPECT_EQ(ft_is_stopword(nullptr, QZ_LANG_ENGLISH), 0);
}

}  // namespace

}  // namespace stemmer_test
