// Tokens of filter expressions, one per call, with one character of lookahead at most.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "schema/filter.hpp"

namespace qz::filter {

namespace {

// Stops at the end of the input without a length check, since the closing NUL is none of the four.
void filter_lexer_skip_ws(FilterLexer& lx) {
  // Only these four: other control characters are rejected as tokens.
  while (lx.input[lx.pos] == ' ' || lx.input[lx.pos] == '\t' || lx.input[lx.pos] == '\r' ||
         lx.input[lx.pos] == '\n')
    ++lx.pos;
}

// The cast matters: isalpha and isalnum are undefined for negative values, which a plain char
// above 127 can hold.
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keyword of an identifier, compared in lower case; TOK_IDENT when it is none.
QZ_FilterTokenType filter_match_kw(const char* s, size_t n) {
  struct Kw {
    const char* word;
    QZ_FilterTokenType type;
  };
  static constexpr Kw kws[] = {{"and", TOK_AND},
                               {"or", TOK_OR},
                               {"not", TOK_NOT},
                               {"contains", TOK_CONTAINS},
                               {"prefix", TOK_PREFIX}};
  // The shortest keyword, "or", has two letters.
  if (n < 2) return TOK_IDENT;
  for (const Kw& kw : kws) {
    // Comparing lengths first keeps the index inside the keyword and stops "an" from matching the
    // start of "and".
    if (std::strlen(kw.word) != n) continue;
    size_t i = 0;
    while (i < n && (s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]) == kw.word[i]) ++i;
    if (i == n) return kw.type;
  }
  return TOK_IDENT;
}

FilterToken token(QZ_FilterTokenType type) { return FilterToken{type, {}}; }

}  // namespace

// Sets lexer.pos in every branch but the end of input, where the position stays on the NUL and
// further calls give TOK_EOF again.
FilterToken filter_lexer_next(FilterLexer& lx) {
  filter_lexer_skip_ws(lx);
  const char* in = lx.input;
  const size_t start = lx.pos;
  const char c = in[start];
  if (c == '\0') return token(TOK_EOF);

  if (is_alpha(c) || c == '_') {
    // Dots belong to the name, so "a.b" is one identifier.
    size_t p = start + 1;
    while (is_alnum(in[p]) || in[p] == '.' || in[p] == '_') ++p;
    lx.pos = p;
    // Keywords are sought in the whole word, so "Android" stays an identifier while "AND" becomes
    // TOK_AND.
    QZ_FilterTokenType t = filter_match_kw(in + start, p - start);
    if (t != TOK_IDENT) return token(t);
    return FilterToken{TOK_IDENT, std::string(in + start, p - start)};
  }

  if (is_digit(c) || c == '-') {
    // Only digits and dots are gathered, with no check of the form: "1.2.3" is one token and "1e5"
    // is "1" followed by the identifier "e5".
    size_t p = start + 1;
    if (is_digit(in[p]) || in[p] == '.')
      while (is_digit(in[p]) || in[p] == '.') ++p;
    lx.pos = p;
    return FilterToken{TOK_NUMBER, std::string(in + start, p - start)};
  }

  if (c == '"' || c == '\'') {
    // A backslash takes the next character with it, so an escaped quote does not close the string.
    // A backslash right before the NUL advances by one only, which keeps the scan inside the
    // input.
    size_t p = start + 1;
    while (in[p] != '\0' && in[p] != c) p += (in[p] == '\\' && in[p + 1] != '\0') ? 2 : 1;
    if (in[p] == '\0') {
      // Left on the NUL, so the call after this error reads TOK_EOF.
      lx.pos = p;
      return token(TOK_ERROR);
    }
    lx.pos = p + 1;
    // Escapes stay as written: the backslash and the character both belong to the literal.
    return FilterToken{TOK_STRING, std::string(in + start + 1, p - start - 1)};
  }

  // In range because c is not the NUL: at worst this reads the terminator.
  const char d = in[start + 1];
  lx.pos = start + 1;
  // The position already stands past one character; this moves it past the second for the
  // two-character operators.
  auto two = [&](QZ_FilterTokenType t) {
    lx.pos = start + 2;
    return token(t);
  };
  switch (c) {
    case '=':
      return d == '=' ? two(TOK_EQ) : token(TOK_ERROR);
    case '!':
      return d == '=' ? two(TOK_NE) : token(TOK_ERROR);
    case '<':
      return d == '=' ? two(TOK_LE) : token(TOK_LT);
    case '>':
      return d == '=' ? two(TOK_GE) : token(TOK_GT);
    case '(':
      return token(TOK_LPAREN);
    case ')':
      return token(TOK_RPAREN);
    default:
      return token(TOK_ERROR);
  }
}

}  // namespace qz::filter
