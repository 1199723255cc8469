// Tokenizer: word numbers and byte offsets around separators and dropped runs, both splitting
// rules, stop words, explicit lengths, distinct tokens, and the failure paths.
#include "multimodal/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multimodal/fulltext/stemmer.hpp"

namespace tokenizer_test {

namespace {

// start and end are byte offsets into the original text, with end one past the last byte: "world"
// in "Hello, World!" has 7 and 12.
struct Tok {
  std::string text;
  size_t position, start, end;
  bool operator==(const Tok&) const = default;
};

void PrintTo(const Tok& t, std::ostream* os) {
  *os << "{'" << t.text << "' " << t.position << " [" << t.start << "," << t.end << ")}";
}

// A text_len of 0 means that the text runs to its terminating NUL. The tokens are copied out
// before the list is freed, and the checks after that hold token_list_free to resetting all three
// fields, which lets a caller use the list again.
std::vector<Tok> tokenize(const QZ_TokenizerConfig& config, const std::string& text,
                          size_t text_len = 0) {
  QZ_Tokenizer* t = tokenizer_create(&config);
  QZ_TokenList list{};
  EXPECT_EQ(tokenizer_tokenize(t, text.c_str(), text_len, &list), 0);
  std::vector<Tok> out;
  for (size_t i = 0; i < list.count; ++i) {
    const QZ_Token& k = list.tokens[i];
    out.push_back({k.text, k.position, k.offset_start, k.offset_end});
    // Not an equality, because the text is read as a C string: a run with a NUL inside it gives a
    // shorter text than its offsets span.
    EXPECT_LE(std::string(k.text).size(), k.offset_end - k.offset_start);
  }
  token_list_free(&list);
  EXPECT_EQ(list.tokens, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.capacity, 0u);
  tokenizer_destroy(t);
  return out;
}

QZ_TokenizerConfig defaults() {
  QZ_TokenizerConfig c;
  tokenizer_config_init(&c);
  return c;
}

TEST(Tokenizer, DefaultsAreSimpleLowerCaseAndOneTo256) {
  // Left uninitialised, so the values checked below have to come from tokenizer_config_init.
  QZ_TokenizerConfig c;
  tokenizer_config_init(&c);
  EXPECT_EQ(c.type, QZ_TOKENIZER_SIMPLE);
  EXPECT_EQ(c.lowercase, 1);
  EXPECT_EQ(c.remove_stopwords, 0);
  EXPECT_EQ(c.min_token_length, 1u);
  EXPECT_EQ(c.max_token_length, 256u);
  // Passes by returning: a null config has to be accepted without a crash.
  tokenizer_config_init(nullptr);
}

TEST(Tokenizer, TableOfTextsAndSettings) {
  // Starts from the defaults, so each setting below states just what differs from them.
  auto with = [](auto change) {
    QZ_TokenizerConfig c = defaults();
    change(c);
    return c;
  };
  const auto ws = with([](auto& c) { c.type = QZ_TOKENIZER_WHITESPACE; });
  const auto standard = with([](auto& c) { c.type = QZ_TOKENIZER_STANDARD; });
  const auto stops = with([](auto& c) { c.remove_stopwords = 1; });
  const auto stops_case = with([](auto& c) {
    c.remove_stopwords = 1;
    c.lowercase = 0;
  });
  const auto min3 = with([](auto& c) { c.min_token_length = 3; });
  // No length is both at least 5 and at most 4, so every word is dropped, yet the call still has
  // to succeed with an empty list.
  const auto inverted = with([](auto& c) {
    c.min_token_length = 5;
    c.max_token_length = 4;
  });
  // One run above the default maximum of 256 and one exactly on it. Too long a run is dropped
  // whole here, whereas ft_tokenize cuts it to 255 bytes and keeps it.
  const std::string long300(300, 'x'), long256(256, 'y');
  struct Case {
    const char* name;
    QZ_TokenizerConfig config;
    std::string text;
    std::vector<Tok> want;
  };
  // Dropped runs keep their numbers and offsets still refer to the full text. In the long row the
  // 300 bytes take number 0, so "a" is word 1 at 301 and the 256-byte run is word 2 from 303 to
  // 559. In "cafe simple" the accented letter fills bytes 3 and 4 and the space byte 5, so "ok"
  // starts at 6. "IS" is dropped even without lower-casing, because the stop-word test ignores
  // case.
  const std::vector<Case> cases = {
      {"simple", defaults(), "Hello, World!", {{"hello", 0, 0, 5}, {"world", 1, 7, 12}}},
      {"standard splits as simple",
       standard,
       "Hello, World!",
       {{"hello", 0, 0, 5}, {"world", 1, 7, 12}}},
      {"whitespace", ws, "Hello, World!", {{"hello,", 0, 0, 6}, {"world!", 1, 7, 13}}},
      {"leading and trailing separators",
       defaults(),
       "  --ab  c--  ",
       {{"ab", 0, 4, 6}, {"c", 1, 8, 9}}},
      {"stop words keep their numbers",
       stops,
       "The cat is here",
       {{"cat", 1, 4, 7}, {"here", 3, 11, 15}}},
      {"stop words without lower-casing",
       stops_case,
       "The Cat IS here",
       {{"Cat", 1, 4, 7}, {"here", 3, 11, 15}}},
      {"300 bytes dropped whole, 256 kept",
       defaults(),
       long300 + " a " + long256,
       {{"a", 1, 301, 302}, {long256, 2, 303, 559}}},
      {"short runs dropped", min3, "ab abc d abcd", {{"abc", 1, 3, 6}, {"abcd", 3, 9, 13}}},
      {"minimum above maximum", inverted, "abcd abcde", {}},
      {"cafe simple", defaults(), "caf\xc3\xa9 ok", {{"caf", 0, 0, 3}, {"ok", 1, 6, 8}}},
      {"cafe whitespace", ws, "Caf\xc3\xa9 ok", {{"caf\xc3\xa9", 0, 0, 5}, {"ok", 1, 6, 8}}},
      {"digits are token bytes",
       defaults(),
       "v2 x86_64",
       {{"v2", 0, 0, 2}, {"x86", 1, 3, 6}, {"64", 2, 7, 9}}},
      {"empty", defaults(), "", {}},
      {"separators only", defaults(), " ,.;!? \t\n", {}},
  };
  // The case name goes into the failure message because some of the texts are hundreds of bytes
  // long.
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize(c.config, c.text), c.want) << c.name;
  }
}

TEST(Tokenizer, ExplicitLengthReadsPastNulBytes) {
  // The length 12 has to be given to the constructor too; from the bare literal the string would
  // end at the first NUL and hold just "ab".
  const std::string text("ab\0cd\0\0ef gh", 12);
  // The simple rule separates at NUL; the whitespace rule keeps NUL as a token byte.
  EXPECT_EQ(
      tokenize(defaults(), text, text.size()),
      (std::vector<Tok>{{"ab", 0, 0, 2}, {"cd", 1, 3, 5}, {"ef", 2, 7, 9}, {"gh", 3, 10, 12}}));
  QZ_TokenizerConfig ws = defaults();
  ws.type = QZ_TOKENIZER_WHITESPACE;
  auto got = tokenize(ws, text, text.size());
  // ASSERT, since the lines below index into got and must not run on an empty result.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 0u);
  EXPECT_EQ(got[0].end, 9u);  // "ab\0cd\0\0ef" is one run; its text ends at the first NUL
  EXPECT_EQ(got[0].text, "ab");
  // A length shorter than the string cuts the text there.
  EXPECT_EQ(tokenize(defaults(), "hello world", 7),
            (std::vector<Tok>{{"hello", 0, 0, 5}, {"w", 1, 6, 7}}));
}

// 40 tokens need two doublings, 16 to 32 to 64. The token at index 39 shows that the earlier
// contents survive the growth.
TEST(Tokenizer, ListGrowsFrom16ByDoubling) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "w" + std::to_string(i) + " ";
  QZ_Tokenizer* t = tokenizer_create(nullptr);
  QZ_TokenList list{};
  ASSERT_EQ(tokenizer_tokenize(t, text.c_str(), 0, &list), 0);
  EXPECT_EQ(list.count, 40u);
  EXPECT_EQ(list.capacity, 64u);
  EXPECT_STREQ(list.tokens[39].text, "w39");
  EXPECT_EQ(list.tokens[39].position, 39u);
  token_list_free(&list);
  // The same list is filled again after being freed; a capacity of 16 shows that it starts afresh
  // and does not keep the 64.
  ASSERT_EQ(tokenizer_tokenize(t, "one", 0, &list), 0);
  EXPECT_EQ(list.capacity, 16u);
  token_list_free(&list);
  tokenizer_destroy(t);
}

TEST(Tokenizer, NullArgumentsFailAndLeaveTheListAlone) {
  QZ_Tokenizer* t = tokenizer_create(nullptr);
  // The list points at a token on the stack, so a failing call that cleared or replaced the list
  // would change the pointer checked below. For the same reason this list must not be passed to
  // token_list_free.
  QZ_Token sentinel{nullptr, 7, 8, 9};
  QZ_TokenList list{&sentinel, 1, 1};
  EXPECT_EQ(tokenizer_tokenize(nullptr, "a", 0, &list), -1);
  EXPECT_EQ(tokenizer_tokenize(t, nullptr, 0, &list), -1);
  EXPECT_EQ(list.tokens, &sentinel);
  EXPECT_EQ(tokenizer_tokenize(t, "a", 0, nullptr), -1);
  tokenizer_destroy(t);
  // These calls have no result to check; they pass by returning. The count of 3 with a null array
  // makes sure that the pointer is tested before any entry is read.
  tokenizer_destroy(nullptr);
  token_list_free(nullptr);
  unique_tokens_free(nullptr, 3);
  EXPECT_EQ(tokenize_simple(nullptr, &list), -1);
}

TEST(Tokenizer, TokenizeSimpleEqualsADefaultTokenizer) {
  const char* text = "The Quick, brown FOX; 42 jumps... over\tthe lazy dog";
  QZ_TokenList a{}, b{};
  QZ_Tokenizer* t = tokenizer_create(nullptr);
  ASSERT_EQ(tokenize_simple(text, &a), 0);
  ASSERT_EQ(tokenizer_tokenize(t, text, 0, &b), 0);
  // Stops the test on a mismatch, because the loop indexes b by the count of a.
  ASSERT_EQ(a.count, b.count);
  for (size_t i = 0; i < a.count; ++i) {
    EXPECT_STREQ(a.tokens[i].text, b.tokens[i].text);
    EXPECT_EQ(a.tokens[i].position, b.tokens[i].position);
    EXPECT_EQ(a.tokens[i].offset_start, b.tokens[i].offset_start);
  }
  token_list_free(&a);
  token_list_free(&b);
  tokenizer_destroy(t);
}

TEST(Tokenizer, UniqueKeepsFirstSeenOrderAndIsCaseSensitive) {
  auto unique = [](const QZ_TokenizerConfig& c, const char* text) {
    QZ_Tokenizer* t = tokenizer_create(&c);
    QZ_TokenList list{};
    EXPECT_EQ(tokenizer_tokenize(t, text, 0, &list), 0);
    // Deliberately wrong starting values: for a text without tokens the call has to overwrite
    // both, leaving a null pointer and a count of 0.
    char** u = reinterpret_cast<char**>(1);
    size_t n = 99;
    EXPECT_EQ(token_list_unique(&list, &u, &n), 0);
    // Copies the strings before they are freed. With a null u and n of 0 the range is empty, which
    // is valid.
    std::vector<std::string> out(u, u + n);
    if (n == 0) {
      EXPECT_EQ(u, nullptr);
    }
    unique_tokens_free(u, n);
    token_list_free(&list);
    tokenizer_destroy(t);
    return out;
  };
  // The result follows first appearance and is not sorted: "b a b c a" gives b, a, c. Below, "B b
  // A" gives two entries because the tokenizer has already folded the case; with lowercase off, B
  // and b stay distinct.
  EXPECT_EQ(unique(defaults(), "b a b c a"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(unique(defaults(), "B b A"), (std::vector<std::string>{"b", "a"}));
  QZ_TokenizerConfig keep = defaults();
  keep.lowercase = 0;
  EXPECT_EQ(unique(keep, "B b B"), (std::vector<std::string>{"B", "b"}));
  EXPECT_EQ(unique(defaults(), ""), std::vector<std::string>{});

  char** u = nullptr;
  size_t n = 0;
  // The second token has no text, so the call must fail even though the first is good, and u must
  // stay null without a partial result. These tokens are on the stack and point to a literal, so
  // the list is not freed.
  QZ_Token broken[2] = {{const_cast<char*>("x"), 0, 0, 1}, {nullptr, 1, 2, 3}};
  QZ_TokenList bad{broken, 2, 2};
  EXPECT_EQ(token_list_unique(&bad, &u, &n), -1);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(token_list_unique(nullptr, &u, &n), -1);
  EXPECT_EQ(token_list_unique(&bad, nullptr, &n), -1);
  EXPECT_EQ(token_list_unique(&bad, &u, nullptr), -1);
}

// Both tokenizers split one text alike: letters and digits make words; punctuation,
// apostrophes, hyphens, underscores, controls and every byte of a UTF-8 sequence separate; case
// is folded byte by byte; each drops its own stop words but keeps their word numbers.
TEST(Tokenizer, BothTokenizersSplitTrickyTextAlike) {
  const std::string text =
      "Don't STOP: x86-64, 3.14; caf\xc3\xa9 na\xc3\xafve \xe2\x80\x9cO'Neil's\xe2\x80\x9d "
      "e-mail_addr THE 42nd\tTab\nNew \xff\x80Z";
  QZ_TokenizerConfig c = defaults();
  // Needed for the comparison: ft_tokenize drops stop words without being asked, while this
  // tokenizer keeps them by default.
  c.remove_stopwords = 1;
  std::string general;
  for (const Tok& t : tokenize(c, text)) general += t.text + "@" + std::to_string(t.position) + " ";
  FT_TokenList list{};
  // Stemming is off because the other tokenizer has none, and stems would make the words differ.
  ASSERT_EQ(ft_tokenize(text.c_str(), QZ_LANG_ENGLISH, 0, &list), 0);
  std::string full;
  for (size_t i = 0; i < list.count; ++i)
    full += std::string(list.tokens[i].text) + "@" + std::to_string(list.tokens[i].position) + " ";
  ft_token_list_free(&list);
  // "Don't" gives two words, 0 and 1, and the accented letter splits the next-but-one word after
  // "caf" into "na" and "ve". The jump from 15 to 17 is the dropped "THE".
  const std::string words =
      "don@0 t@1 stop@2 x86@3 64@4 3@5 14@6 caf@7 na@8 ve@9 o@10 neil@11 s@12 e@13 mail@14 "
      "addr@15 42nd@17 tab@18 new@19 z@20 ";
  EXPECT_EQ(general, words);
  EXPECT_EQ(full, words);

  // By whitespace the punctuation and the bytes above 127 stay inside the words, so there are
  // fewer of them; "THE" is now number 8 and leaves the gap between 7 and 9.
  c.type = QZ_TOKENIZER_WHITESPACE;
  c.lowercase = 0;
  std::string spaced;
  for (const Tok& t : tokenize(c, text)) spaced += t.text + "@" + std::to_string(t.position) + " ";
  EXPECT_EQ(spaced,
            "Don't@0 STOP:@1 x86-64,@2 3.14;@3 caf\xc3\xa9@4 na\xc3\xafve@5 "
            "\xe2\x80\x9cO'Neil's\xe2\x80\x9d@6 e-mail_addr@7 42nd@9 Tab@10 New@11 \xff\x80Z@12 ");
}

// The whole word has to match: "th" and "thee" are refused although "the" is listed, and so is
// "yours" beside "your". Unlike ft_is_stopword, which wants lower-cased input, this one accepts
// any case; null counts as no stop word.
TEST(Tokenizer, StopWordsIgnoreCase) {
  for (const char* w : {"a", "THE", "Your", "wErE", "its", "from"})
    EXPECT_EQ(is_stopword(w), 1) << w;
  for (const char* w : {"", "thee", "i", "not", "yours", "th"}) EXPECT_EQ(is_stopword(w), 0) << w;
  EXPECT_EQ(is_stopword(nullptr), 0);
}

}  // namespace

}  // namespace tokenizer_test
