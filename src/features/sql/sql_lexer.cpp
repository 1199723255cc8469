// The SQL lexer. Character classes are ASCII whatever the process's locale, and numbers are
// converted in the C locale, so a statement lexes the same in every host.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "core/number.hpp"
#include "features/sql/sql_parser.hpp"

namespace qz::sql {

namespace {

// Plain range tests, unlike the <cctype> functions, also take a negative char, so bytes above 127
// simply match no class.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_start(char c) { return is_alpha(c) || c == '_'; }
// The dot counts as an identifier character, so a.b lexes as one IDENT token; it cannot start one.
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c) || c == '.'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct Keyword {
  const char* text;
  QZ_SQLTokenType type;
};

// Matched against a whole word only, so ORDERS stays an identifier. ANN's option names (query, k,
// metric) are not listed and reach the parser as identifiers.
constexpr Keyword kKeywords[] = {
    {"SELECT", QZ_SQL_TOK_SELECT}, {"FROM", QZ_SQL_TOK_FROM},     {"WHERE", QZ_SQL_TOK_WHERE},
    {"AND", QZ_SQL_TOK_AND},       {"OR", QZ_SQL_TOK_OR},         {"NOT", QZ_SQL_TOK_NOT},
    {"LIKE", QZ_SQL_TOK_LIKE},     {"LIMIT", QZ_SQL_TOK_LIMIT},   {"ORDER", QZ_SQL_TOK_ORDER},
    {"BY", QZ_SQL_TOK_BY},         {"ASC", QZ_SQL_TOK_ASC},       {"DESC", QZ_SQL_TOK_DESC},
    {"ANN", QZ_SQL_TOK_ANN},       {"DELETE", QZ_SQL_TOK_DELETE}, {"UPDATE", QZ_SQL_TOK_UPDATE},
    {"SET", QZ_SQL_TOK_SET},       {"COUNT", QZ_SQL_TOK_COUNT},
};

QZ_SQLToken punct(QZ_SQLTokenType t) {
  QZ_SQLToken tok;
  tok.type = t;
  return tok;
}

// Leaves lx.pos alone; callers make sure it still points at the offending token.
QZ_SQLToken fail(QZ_SQLLexer& lx, const char* detail) {
  lx.error = "Tokenization error: ";
  lx.error += detail;
  return punct(QZ_SQL_TOK_ERROR);
}

}  // namespace

// Each look-ahead happens only after the character before it matched, so on a NUL-terminated
// string the scan stops at the NUL. "-12.5e3x" measures 7, "1." measures 1 and a lone "-" measures
// 0.
size_t number_length(const char* s) noexcept {
  size_t i = 0;
  if (s[i] == '-') ++i;
  if (!is_digit(s[i])) return 0;
  while (is_digit(s[i])) ++i;
  if (s[i] == '.' && is_digit(s[i + 1])) {
    ++i;
    while (is_digit(s[i])) ++i;
  }
  // The exponent is probed with j and accepted only when a digit follows; "2e+" therefore measures
  // 1 and leaves "e+" unread.
  if (s[i] == 'e' || s[i] == 'E') {
    size_t j = i + 1;
    if (s[j] == '+' || s[j] == '-') ++j;
    if (is_digit(s[j])) {
      while (is_digit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

double number_value(const char* s, size_t n) noexcept {
  // from_chars rounds as strtod does but needs no locale; it refuses what over- or underflows,
  // whose value (and sign) strtod then gives.
  double v;
  const auto r = std::from_chars(s, s + n, v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == s + n) return v;
  return qz::c_strtod(s, nullptr);
}

// The length test comes first, so s needs no NUL and a mere prefix cannot match. Both sides are
// folded, which lets callers spell the keyword in either case.
int sql_kw_match(const char* s, size_t n, const char* keyword) noexcept {
  if (std::strlen(keyword) != n) return 0;
  for (size_t i = 0; i < n; ++i)
    if (upper(s[i]) != upper(keyword[i])) return 0;
  return 1;
}

// Skips blanks, then tries number, identifier, string and punctuation in that order. At the NUL
// the position stays put, so further calls keep returning EOF.
QZ_SQLToken sql_lexer_next(QZ_SQLLexer& lx) {
  const char* in = lx.input;
  while (in[lx.pos] == ' ' || in[lx.pos] == '\t' || in[lx.pos] == '\n' || in[lx.pos] == '\r')
    ++lx.pos;
  const size_t start = lx.pos;
  const char c = in[start];
  if (c == '\0') return punct(QZ_SQL_TOK_EOF);

  // Numbers come before punctuation, so a minus directly before a digit belongs to the number:
  // "5-3" gives 5 and -3.
  if (size_t n = number_length(in + start); n > 0) {
    QZ_SQLToken tok;
    tok.type = QZ_SQL_TOK_NUMBER;
    tok.text.assign(in + start, n);
    // Converting the copied text rather than the input keeps strtod within the n measured
    // characters: "0x10" gives the number 0, then the identifier x10, not 16.
    tok.num_value = qz::c_strtod(tok.text.c_str(), nullptr);
    lx.pos += n;
    return tok;
  }

  if (is_ident_start(c)) {
    size_t end = start;
    while (is_ident_char(in[end])) ++end;
    lx.pos = end;
    for (const Keyword& kw : kKeywords)
      if (sql_kw_match(in + start, end - start, kw.text)) return punct(kw.type);
    QZ_SQLToken tok;
    tok.type = QZ_SQL_TOK_IDENT;
    tok.text.assign(in + start, end - start);
    return tok;
  }

  if (c == '\'' || c == '"') {
    size_t i = start + 1;
    while (in[i] != '\0' && in[i] != c) {
      // The escaped character is kept with its backslash; it cannot end the literal.
      if (in[i] == '\\' && in[i + 1] != '\0') ++i;
      ++i;
    }
    // lx.pos has not moved yet, so after this error it still marks the opening quote.
    if (in[i] == '\0') return fail(lx, "Unterminated string literal");
    QZ_SQLToken tok;
    tok.type = QZ_SQL_TOK_STRING;
    // For 'ab' at position 0, i is 3 and the length is 2; the quotes are dropped and an empty
    // literal gives empty text.
    tok.text.assign(in + start + 1, i - start - 1);
    lx.pos = i + 1;
    return tok;
  }

  // Stepping past c first lets the two-character operators look at in[lx.pos], which at worst is
  // the closing NUL.
  lx.pos = start + 1;
  switch (c) {
    case '(':
      return punct(QZ_SQL_TOK_LPAREN);
    case ')':
      return punct(QZ_SQL_TOK_RPAREN);
    case '[':
      return punct(QZ_SQL_TOK_LBRACKET);
    case ']':
      return punct(QZ_SQL_TOK_RBRACKET);
    case ',':
      return punct(QZ_SQL_TOK_COMMA);
    case ';':
      return punct(QZ_SQL_TOK_SEMICOLON);
    case '*':
      return punct(QZ_SQL_TOK_STAR);
    case '=':
      return punct(QZ_SQL_TOK_EQ);
    case '<':
      if (in[lx.pos] == '=') return ++lx.pos, punct(QZ_SQL_TOK_LE);
      if (in[lx.pos] == '>') return ++lx.pos, punct(QZ_SQL_TOK_NE);
      return punct(QZ_SQL_TOK_LT);
    case '>':
      if (in[lx.pos] == '=') return ++lx.pos, punct(QZ_SQL_TOK_GE);
      return punct(QZ_SQL_TOK_GT);
    case '!':
      if (in[lx.pos] == '=') return ++lx.pos, punct(QZ_SQL_TOK_NE);
      break;
    default:
      break;
  }
  // Undoes the step above so that the position names the rejected character.
  lx.pos = start;
  char detail[64];
  std::snprintf(detail, sizeof detail, "Unexpected character '%c' at position %zu", c, start);
  return fail(lx, detail);
}

// The query must not be null. After a failure the tokens read so far stay in buf, so the return
// value must be checked before parsing.
int sql_tokenize(QZ_SQLTokenBuf& buf, const char* query) {
  buf.tokens.clear();
  buf.pos = 0;
  buf.error.clear();
  try {
    buf.tokens.reserve(64);
  } catch (const std::bad_alloc&) {
    buf.error = "Out of memory during tokenization";
    return -1;
  }
  QZ_SQLLexer lx;
  lx.input = query;
  for (;;) {
    QZ_SQLToken tok;
    try {
      tok = sql_lexer_next(lx);
    } catch (const std::bad_alloc&) {
      buf.error = "Tokenization error: out of memory";
      return -1;
    }
    if (tok.type == QZ_SQL_TOK_ERROR) {
      buf.error = std::move(lx.error);
      return -1;
    }
    // The last slot is reserved for EOF: with kMaxTokens at 4096, 4095 other tokens fit and the
    // next one is refused.
    if (tok.type != QZ_SQL_TOK_EOF && buf.tokens.size() + 1 >= kMaxTokens) {
      buf.error = "Query exceeds maximum token count";
      return -1;
    }
    // Read before the token is moved into the buffer.
    const bool eof = tok.type == QZ_SQL_TOK_EOF;
    try {
      buf.tokens.push_back(std::move(tok));
    } catch (const std::bad_alloc&) {
      buf.error = "Out of memory during tokenization";
      return -1;
    }
    if (eof) return 0;
  }
}

}  // namespace qz::sql
