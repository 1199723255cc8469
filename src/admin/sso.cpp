// Single sign-on manager: HS256 OIDC token validation, the SAML reader (used only internally:
// assertions are refused for want of signature verification), and the OIDC flow texts, which stop
// at the HTTP seam.
#include "admin/sso.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "features/json.h"
#include "security/crypto_internal.hpp"

namespace {

// Longest claim text kept, without the terminator. A longer JSON claim is dropped, while a longer
// SAML value is cut to this length.
constexpr size_t kMaxClaimLen = 511;
constexpr size_t kMaxGroups = 64;
constexpr size_t kMaxFormLen = 2047;

// The default transport: it logs that HTTP is unavailable and reports failure, so the flows can
// run up to the point of sending without a client.
class BuiltinTransport final : public qz::sso::Transport {
 public:
  bool get(const std::string&) override {
    std::fputs("[sso] HTTP GET unavailable: compiled without libcurl\n", stderr);
    return false;
  }
  bool post(const std::string&, const std::string&) override {
    std::fputs("[sso] HTTP POST unavailable: compiled without libcurl\n", stderr);
    return false;
  }
};

// One stateless instance shared by the managers, which point to their transport without owning it.
BuiltinTransport g_builtin;

// The endpoint texts count as usable once `discovered` is set, which set_endpoints does; until
// then the authorization URL and the token form are refused.
struct Endpoints {
  std::string authorization_endpoint, token_endpoint, jwks_uri, userinfo_endpoint;
  bool discovered = false;
};

// Splits a comma-separated list, trimming spaces and tabs and dropping empty entries: "a, b,,c"
// gives a, b and c. A null or blank list gives an empty vector.
std::vector<std::string> split_groups(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  std::string_view s(list);
  size_t pos = 0;
  // The bound is inclusive so that an empty last piece ends the loop normally: the position after
  // it is size + 1.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view e = s.substr(pos, comma - pos);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (!e.empty()) out.emplace_back(e);
    pos = comma + 1;
  }
  return out;
}

const char* or_empty(const char* s) { return s == nullptr ? "" : s; }

// Copies with malloc, because sso_free_token releases these texts with free. Returns null when
// memory runs out.
char* dup_text(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Zeroed memory makes a new token valid at once: null texts, no groups, so sso_free_token can
// release it at whatever stage filling stopped.
QZ_SSOToken* new_token() { return static_cast<QZ_SSOToken*>(std::calloc(1, sizeof(QZ_SSOToken))); }

// Adds a group; a copy that cannot be made is dropped.
void add_group(QZ_SSOToken* t, std::string_view g) {
  if (t->group_count >= kMaxGroups) return;
  if (t->groups == nullptr) {
    // Allocated at full size on the first group, so later additions never have to grow it; tokens
    // without groups keep a null pointer.
    t->groups = static_cast<char**>(std::calloc(kMaxGroups, sizeof(char*)));
    if (t->groups == nullptr) return;
  }
  char* c = dup_text(g);
  if (c != nullptr) t->groups[t->group_count++] = c;
}

// ---- OIDC ----

// A JSON number that is a whole number in [0, 2^64).
bool whole_seconds(const QZ_JsonValue* v, uint64_t* out) {
  double d = 0;
  if (!json_is_number(v) || json_get_number(v, &d) != QZ_JSON_OK) return false;
  // Written as !(d >= 0) so that NaN is refused along with negatives. The upper bound is 2^64,
  // which keeps the cast below defined, and the floor test refuses fractions such as 1.5.
  if (!(d >= 0) || d >= 18446744073709551616.0 || std::floor(d) != d) return false;
  *out = static_cast<uint64_t>(d);
  return true;
}

// A claim that is absent, not a string or longer than 511 bytes gives null rather than a shortened
// text, so a cut-off subject cannot pass for another one.
char* string_claim(const QZ_JsonValue* claims, const char* key) {
  const QZ_JsonValue* v = json_object_get(claims, key);
  if (!json_is_string(v)) return nullptr;
  const char* s = json_get_string(v);
  if (s == nullptr || std::strlen(s) > kMaxClaimLen) return nullptr;
  return dup_text(s);
}

// The "aud" claim may be one string or an array of them. An exact, case-sensitive match with the
// client id is needed, and array entries that are not strings are skipped.
bool audience_names(const QZ_JsonValue* aud, const char* client_id) {
  if (json_is_string(aud)) return std::strcmp(or_empty(json_get_string(aud)), client_id) == 0;
  if (!json_is_array(aud)) return false;
  const size_t n = json_array_length(aud);
  for (size_t i = 0; i < n; ++i) {
    const QZ_JsonValue* e = json_array_get(aud, i);
    if (json_is_string(e) && std::strcmp(or_empty(json_get_string(e)), client_id) == 0) return true;
  }
  return false;
}

}  // namespace

struct QZ_SSOManager {
  QZ_SSOConfig config{};
  // A view, not a copy: the secret's storage must live as long as the manager.
  std::string_view hmac_key;  // client_secret when it is long enough to key tokens, else empty
  std::vector<std::string> allowed, admins;
  Endpoints endpoints;
  // Guards the endpoints, which set_endpoints may replace while a URL or form is being built. The
  // config and group lists are not written after sso_create, so token validation reads them
  // without the lock.
  std::mutex mutex;
  qz::sso::Transport* transport = &g_builtin;
};

namespace {

bool signature_verifies(std::string_view key, std::string_view token, size_t second_dot) {
  uint8_t given[32], expected[32];
  const std::string_view sig = token.substr(second_dot + 1);
  if (!qz::base64url_decode_sig32(sig.data(), sig.size(), given)) return false;
  // The MAC covers the token text up to the second dot, header and payload as received, so it must
  // run on the encoded form and not on decoded bytes.
  qz::hmac_sha256(key.data(), key.size(), token.data(), second_dot, expected);
  // Constant time, so the duration does not tell how many leading bytes of a guessed signature
  // were right.
  const bool ok = qz::constant_time_equal(given, expected, 32);
  qz::secure_wipe(expected, sizeof expected);
  qz::secure_wipe(given, sizeof given);
  return ok;
}

QZ_SSOToken* oidc_read(const QZ_SSOManager& mgr, const char* text) {
  const QZ_SSOConfig& cfg = mgr.config;
  // No usable key means no token can be verified, so reading stops before the text is looked at.
  if (mgr.hmac_key.empty()) return nullptr;
  const std::string_view token(text);
  const size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return nullptr;
  const size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return nullptr;
  // The signature comes before decoding and parsing, so unsigned input never reaches the JSON
  // parser. The header is covered by the MAC but not read: an algorithm named there has no
  // influence.
  if (!signature_verifies(mgr.hmac_key, token, d2)) return nullptr;

  // One byte more than the capacity given to the decoder, so the terminator at buf[len] fits even
  // when the payload fills all 8192 bytes.
  std::vector<uint8_t> buf(8192 + 1);
  size_t len = 8192;
  if (qz::base64url_decode(text + d1 + 1, d2 - d1 - 1, buf.data(), &len) != 0) return nullptr;
  if (!qz::claims_text_clean(reinterpret_cast<const char*>(buf.data()), len)) return nullptr;
  // json_parse is given no length, so the text has to end in a NUL.
  buf[len] = 0;
  // Owned here so that each early return below frees the parsed claims; the strings kept in the
  // token are copies.
  std::unique_ptr<QZ_JsonValue, decltype(&json_free)> claims(
      json_parse(reinterpret_cast<const char*>(buf.data()), nullptr), &json_free);
  if (!json_is_object(claims.get())) return nullptr;
  const QZ_JsonValue* c = claims.get();

  // Absent "iat" and "nbf" stay 0 and so pass the comparisons with the clock. When present they
  // must be whole seconds, or the token is refused.
  uint64_t iat = 0, exp = 0, nbf = 0;
  const QZ_JsonValue* iat_v = json_object_get(c, "iat");
  if (iat_v != nullptr && !whole_seconds(iat_v, &iat)) return nullptr;
  if (!whole_seconds(json_object_get(c, "exp"), &exp)) return nullptr;  // required
  const QZ_JsonValue* nbf_v = json_object_get(c, "nbf");
  if (nbf_v != nullptr && !whole_seconds(nbf_v, &nbf)) return nullptr;
  // As for "exp", no skew: not yet valid, or issued in the future, is refused.
  const uint64_t now = qz::wall_seconds_now();
  // A token is still accepted in the very second of its expiry: with exp = 1000 it passes at 1000
  // and fails at 1001.
  if (exp < now || nbf > now || iat > now) return nullptr;
  // The issuer and audience are compared when the configuration sets them. Once set, a token that
  // lacks the claim is refused as well.
  if (qz::is_set(cfg.issuer_url)) {
    const QZ_JsonValue* iss = json_object_get(c, "iss");
    if (!json_is_string(iss) || std::strcmp(or_empty(json_get_string(iss)), cfg.issuer_url) != 0)
      return nullptr;
  }
  if (qz::is_set(cfg.client_id) && !audience_names(json_object_get(c, "aud"), cfg.client_id))
    return nullptr;

  QZ_SSOToken* t = new_token();
  if (t == nullptr) return nullptr;
  // Missing claims leave null pointers; the token is still returned, so callers must allow for a
  // null subject, email or name.
  t->subject = string_claim(c, "sub");
  t->email = string_claim(c, "email");
  t->name = string_claim(c, "name");
  t->issued_at = iat;
  t->expires_at = exp;
  const QZ_JsonValue* groups = json_object_get(c, "groups");
  if (json_is_array(groups)) {
    const size_t n = json_array_length(groups);
    for (size_t i = 0; i < n && t->group_count < kMaxGroups; ++i) {
      const QZ_JsonValue* e = json_array_get(groups, i);
      // Entries that are not strings are skipped and do not use up one of the 64 places.
      if (json_is_string(e)) add_group(t, or_empty(json_get_string(e)));
    }
  }
  return t;
}

// ---- SAML ----

std::string decode_entities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  // One pass, with decoded characters never scanned again: "&amp;lt;" becomes "&lt;" and not "<".
  // An ampersand that starts none of the five entities is copied as it is.
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (const auto& [ent, ch] : kEntities) {
        if (s.substr(i, ent.size()) == ent) {
          out += ch;
          i += ent.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

constexpr size_t npos = std::string_view::npos;

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first `needle` at or after `from` that is not followed by `not_followed_by`.
size_t find_not_followed(std::string_view doc, std::string_view needle,
                         std::string_view not_followed_by, size_t from) {
  // Resuming one byte further on lets a refused match be passed over: looking for "</Attribute"
  // not followed by "Value", "</AttributeValue>" is skipped and "</Attribute>" is found.
  for (size_t p = doc.find(needle, from); p != npos; p = doc.find(needle, p + 1)) {
    if (doc.substr(p + needle.size(), not_followed_by.size()) != not_followed_by) return p;
  }
  return npos;
}

bool element_text(std::string_view doc, const std::string& name, std::string* out) {
  const std::string open = "<" + name;
  const size_t p = doc.find(open);
  if (p == npos || p + open.size() >= doc.size()) return false;
  const char after = doc[p + open.size()];
  // The name must end here, otherwise a longer element name that merely begins with it would
  // match.
  if (!xml_space(after) && after != '/' && after != '>') return false;
  const size_t gt = doc.find('>', p + open.size());
  if (gt == npos) return false;
  const size_t close = doc.find("</" + name + ">", gt + 1);
  if (close == npos) return false;
  *out = decode_entities(doc.substr(gt + 1, std::min(close - gt - 1, kMaxClaimLen)));
  return true;
}

// Finds the attribute named `name`: where its name ends and where the attribute ends.
bool find_attribute(std::string_view doc, const std::string& name, size_t* start, size_t* end) {
  const std::string key = "Name=\"" + name + "\"";
  const size_t p = doc.find(key);
  if (p == npos) return false;
  *start = p + key.size();
  // The range has to end at the attribute's own closing tag, not at that of its first value, hence
  // the exclusion of "Value". The prefixed spelling is tried next, and with neither the range runs
  // to the end of the document.
  size_t e = find_not_followed(doc, "</Attribute", "Value", *start);
  if (e == npos) e = find_not_followed(doc, "</saml:Attribute", "Value", *start);
  *end = e == npos ? doc.size() : e;
  return true;
}

// The text of the value element starting at `at` (before `end`), raw.
bool value_text(std::string_view doc, size_t at, size_t end, std::string_view* out) {
  // Both the end of the opening tag and the next tag must lie before `end`, so text of a following
  // attribute is never returned. An element with nothing between its tags gives an empty text and
  // true.
  const size_t gt = doc.find('>', at);
  if (gt == npos || gt >= end) return false;
  const size_t lt = doc.find('<', gt + 1);
  if (lt == npos || lt >= end) return false;
  *out = doc.substr(gt + 1, lt - gt - 1);
  return true;
}

bool attribute_value(std::string_view doc, const std::string& name, std::string* out) {
  size_t start = 0, end = 0;
  if (!find_attribute(doc, name, &start, &end)) return false;
  size_t v = doc.find("<AttributeValue", start);
  // A match at or beyond `end` belongs to a later attribute, so it counts as not found.
  if (v == npos || v >= end) v = doc.find("<saml:AttributeValue", start);
  if (v == npos || v >= end) return false;
  std::string_view raw;
  if (!value_text(doc, v, end, &raw)) return false;
  *out = decode_entities(raw.substr(0, kMaxClaimLen));
  return true;
}

bool attribute_groups(std::string_view doc, const std::string& name, QZ_SSOToken* t) {
  size_t start = 0, end = 0;
  if (!find_attribute(doc, name, &start, &end)) return false;
  bool any = false;
  size_t held = 0;
  // The result tells whether a value element was seen, not whether a group was stored: an overlong
  // or unreadable value is skipped, yet it still counts towards the limit and stops the caller
  // from trying the next attribute name.
  for (size_t v = doc.find("<AttributeValue", start); v != npos && v < end && held < kMaxGroups;
       v = doc.find("<AttributeValue", v + 1)) {
    any = true;
    ++held;
    std::string_view raw;
    if (!value_text(doc, v, end, &raw) || raw.size() > kMaxClaimLen) continue;
    add_group(t, decode_entities(raw));
  }
  return any;
}

// Reads 1 to max_digits decimal digits; false when none.
bool read_digits(std::string_view s, size_t* i, size_t max_digits, int* out) {
  int v = 0;
  size_t n = 0;
  // The digit limit also keeps the sum within an int: callers ask for four at most. Reading stops
  // at the limit, so further digits are left for the caller's separator check. With no digit at
  // all, neither the position nor *out changes.
  while (*i < s.size() && n < max_digits && s[*i] >= '0' && s[*i] <= '9') {
    v = v * 10 + (s[*i] - '0');
    ++*i;
    ++n;
  }
  if (n == 0) return false;
  *out = v;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Division truncates towards zero, so 399 is subtracted for negative years to round down: year
  // -1 falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day within the March-based year without a table: for April, (153 * 1 + 2) / 5 = 31,
  // the days of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the year becomes 1969, so era 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, and the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// year-month-day[Thh[:mm[:ss]]], anything after ignored; fields range-checked. False when the
// text cannot be read; a time before the epoch gives 0.
bool parse_iso8601(std::string_view s, uint64_t* out) {
  size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The bounds test must stand before s[i++], which reads the separator and steps over it in one
  // go.
  if (!read_digits(s, &i, 4, &y) || i >= s.size() || s[i++] != '-') return false;
  if (!read_digits(s, &i, 2, &mo) || i >= s.size() || s[i++] != '-') return false;
  if (!read_digits(s, &i, 2, &d)) return false;
  if (i < s.size() && s[i] == 'T') {
    ++i;
    // The time parts are optional: reading stops at the first one missing, and the fields not
    // reached stay 0.
    if (read_digits(s, &i, 2, &h) && i < s.size() && s[i] == ':') {
      ++i;
      if (read_digits(s, &i, 2, &mi) && i < s.size() && s[i] == ':') {
        ++i;
        read_digits(s, &i, 2, &sec);
      }
    }
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February is allowed 29 days in the table and corrected by the leap-year test below. Second 60
  // is accepted for leap seconds. The month is checked first because it indexes the table.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 60)
    return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  // For "2024-02-29T12:30:00Z" the day number is 19782, so 19782 * 86400 + 45000 = 1709209800.
  const int64_t t =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec;
  *out = t < 0 ? 0 : static_cast<uint64_t>(t);
  return true;
}

// The attribute value after `attr` (e.g. `NotBefore="`), or true with *out untouched when absent.
bool condition_time(std::string_view doc, size_t from, std::string_view attr, uint64_t* out) {
  const size_t p = doc.find(attr, from);
  if (p == npos) return true;
  const size_t v = p + attr.size();
  const size_t q = doc.find('"', v);
  // An attribute that is present but unreadable gives false, which makes the caller refuse the
  // assertion; absence is no error.
  return parse_iso8601(doc.substr(v, q == npos ? npos : q - v), out);
}

bool decode_assertion(const char* text, std::vector<uint8_t>* xml) {
  const size_t n = std::strlen(text);
  // Three bytes for four characters, plus slack and a spare byte; `len` goes in as the capacity
  // and comes back as the decoded length.
  xml->assign(n * 3 / 4 + 4 + 1, 0);
  size_t len = xml->size() - 1;
  if (qz::base64url_decode(text, n, xml->data(), &len) != 0) {
    // The text may use the standard base64 alphabet, so a failed attempt is repeated with '+' and
    // '/' mapped to their URL forms '-' and '_'.
    std::string alt(text, n);
    for (char& c : alt) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    // Set again because the first attempt may have changed it.
    len = xml->size() - 1;
    if (qz::base64url_decode(alt.data(), alt.size(), xml->data(), &len) != 0) return false;
  }
  xml->resize(len);
  return true;
}

}  // namespace

namespace qz::sso {

// A null transport restores the built-in one. The manager does not own the pointer, and no lock is
// taken here, so set it before other threads use the manager.
void set_transport(QZ_SSOManager* mgr, Transport* t) { mgr->transport = t ? t : &g_builtin; }

void set_endpoints(QZ_SSOManager* mgr, const char* authorization, const char* token,
                   const char* jwks, const char* userinfo) {
  // Held across the five writes so that a reader never sees a mix of old and new endpoints. Null
  // texts are stored as empty strings.
  std::lock_guard lock(mgr->mutex);
  mgr->endpoints.authorization_endpoint = or_empty(authorization);
  mgr->endpoints.token_endpoint = or_empty(token);
  mgr->endpoints.jwks_uri = or_empty(jwks);
  mgr->endpoints.userinfo_endpoint = or_empty(userinfo);
  mgr->endpoints.discovered = true;
}

void percent_encode_append(std::string& out, const char* s) {
  static const char* hex = "0123456789ABCDEF";
  for (const char* p = or_empty(s); *p != '\0'; ++p) {
    // Made unsigned before the shift, since a negative char would index outside the digit table.
    // Byte 0xC3 becomes "%C3" and a space "%20"; letters, digits and - . _ ~ stay as they are.
    const auto c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// Returns what the text states, without verifying a signature or comparing its times with the
// clock, so the result proves no identity. The caller releases it with sso_free_token.
QZ_SSOToken* saml_read_assertion(const char* assertion) {
  if (assertion == nullptr) return nullptr;
  std::vector<uint8_t> bytes;
  if (!decode_assertion(assertion, &bytes)) return nullptr;
  // A NUL would end the text that the reader sees before the bytes a signature covers end.
  const std::string_view doc(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (doc.find('\0') != npos) return nullptr;

  // 0 means that the assertion names no such time; an expiry of 0 is likewise treated as no expiry
  // in sso_validate_token.
  uint64_t issued = 0, expires = 0;
  size_t cond = doc.find("<Conditions");
  if (cond == npos) cond = doc.find("<saml:Conditions");
  if (cond != npos && (!condition_time(doc, cond, "NotBefore=\"", &issued) ||
                       !condition_time(doc, cond, "NotOnOrAfter=\"", &expires)))
    return nullptr;

  QZ_SSOToken* t = new_token();
  if (t == nullptr) return nullptr;
  t->issued_at = issued;
  t->expires_at = expires;
  std::string v;
  // Spellings are tried in order and the first one found wins; the loops for the email, the name
  // and the groups work the same way.
  for (const char* n : {"saml:NameID", "saml2:NameID", "NameID"}) {
    if (element_text(doc, n, &v)) {
      t->subject = dup_text(v);
      break;
    }
  }
  for (const char* n :
       {"email", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
        "urn:oid:0.9.2342.19200300.100.1.3"}) {
    if (attribute_value(doc, n, &v)) {
      t->email = dup_text(v);
      break;
    }
  }
  for (const char* n :
       {"name", "displayName", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name",
        "urn:oid:2.16.840.1.113730.3.1.241"}) {
    if (attribute_value(doc, n, &v)) {
      t->name = dup_text(v);
      break;
    }
  }
  for (const char* n :
       {"groups", "http://schemas.xmlsoap.org/claims/Group", "urn:oid:1.3.6.1.4.1.5923.1.5.1.1"}) {
    if (attribute_groups(doc, n, t)) break;
  }
  return t;
}

}  // namespace qz::sso

namespace {

// Exact, case-sensitive comparison. An empty list matches nothing, so a caller that takes an empty
// list to mean "no restriction" must test for that itself.
bool any_in(const QZ_SSOToken* t, const std::vector<std::string>& list) {
  for (size_t i = 0; i < t->group_count; ++i)
    for (const auto& e : list)
      if (e == t->groups[i]) return true;
  return false;
}

bool usable_oidc(QZ_SSOManager* mgr) {
  return mgr != nullptr && mgr->config.provider == QZ_SSO_OIDC;
}

// Builds the form under the lock, then posts it without; the buffer holding the secret is wiped.
QZ_SSOToken* post_form(QZ_SSOManager* mgr, const char* grant, const char* value) {
  // The grant decides two things: the name of the parameter carrying the value, and whether
  // redirect_uri is sent, which belongs to the code exchange.
  const bool exchange = std::strcmp(grant, "authorization_code") == 0;
  std::string form, url;
  {
    std::lock_guard lock(mgr->mutex);
    if (!mgr->endpoints.discovered) return nullptr;
    // Copied, because the lock is released before the post and set_endpoints may then replace the
    // original.
    url = mgr->endpoints.token_endpoint;
    const QZ_SSOConfig& c = mgr->config;
    // Room for every value fully encoded, so no reallocation leaves an unwiped copy behind.
    form.reserve(96 + 3 * (std::strlen(value) + std::strlen(or_empty(c.client_id)) +
                           std::strlen(or_empty(c.client_secret)) +
                           std::strlen(or_empty(c.redirect_uri))));
    form = "grant_type=";
    form += grant;
    form += exchange ? "&code=" : "&refresh_token=";
    qz::sso::percent_encode_append(form, value);
    form += "&client_id=";
    qz::sso::percent_encode_append(form, c.client_id);
    form += "&client_secret=";
    qz::sso::percent_encode_append(form, c.client_secret);
    if (exchange) {
      form += "&redirect_uri=";
      qz::sso::percent_encode_append(form, c.redirect_uri);
    }
  }
  // An oversized form is not sent, but it is still wiped below. Posting outside the lock keeps a
  // slow transport from blocking other callers.
  if (form.size() <= kMaxFormLen) mgr->transport->post(url, form);
  // The whole capacity is wiped, not just the current length, so bytes beyond the end of the text
  // go too.
  qz::secure_wipe(form.data(), form.capacity());
  return nullptr;  // no answer is ever read: there is no HTTP client
}

}  // namespace

extern "C" {

QZ_SSOManager* sso_create(const QZ_SSOConfig* config) {
  if (config == nullptr) return nullptr;
  return qz::guarded<QZ_SSOManager*>(nullptr, [&] {
    auto m = std::make_unique<QZ_SSOManager>();
    // Copies the struct but not the strings its pointers refer to, which stay the caller's and
    // must outlive the manager. The two group lists are split into strings of the manager's own.
    m->config = *config;
    // A key shorter than the hash is refused as the authentication manager refuses one: the
    // manager is made (the secret still goes to the token endpoint) but verifies no token.
    if (config->client_secret != nullptr &&
        std::strlen(config->client_secret) >= qz::kMinHmacKeyBytes)
      m->hmac_key = config->client_secret;
    m->config.verify_ssl = config->verify_ssl != 0 ? 1 : 0;
    if (m->config.token_ttl == 0) m->config.token_ttl = 3600;
    m->allowed = split_groups(config->allowed_groups);
    m->admins = split_groups(config->admin_groups);
    return m.release();
  });
}

void sso_destroy(QZ_SSOManager* mgr) { delete mgr; }

int sso_discover(QZ_SSOManager* mgr) {
  if (!usable_oidc(mgr) || mgr->config.issuer_url == nullptr) return -1;
  return qz::guarded(-1, [&] {
    std::string url = mgr->config.issuer_url;
    url += "/.well-known/openid-configuration";
    // The limit for form bodies applies to this URL too; a longer one fails before the transport
    // is called.
    if (url.size() > kMaxFormLen) return -1;
    mgr->transport->get(url);
    return -1;  // the discovery document is never fetched or parsed
  });
}

int sso_get_auth_url(QZ_SSOManager* mgr, const char* state, char* url, size_t url_size) {
  if (!usable_oidc(mgr) || state == nullptr || url == nullptr || url_size == 0) return -1;
  return qz::guarded(-1, [&] {
    std::lock_guard lock(mgr->mutex);
    // Without endpoints there is no address to build on, so this fails until set_endpoints has
    // been called.
    if (!mgr->endpoints.discovered) return -1;
    const QZ_SSOConfig& c = mgr->config;
    std::string s = mgr->endpoints.authorization_endpoint;
    s += "?client_id=";
    qz::sso::percent_encode_append(s, c.client_id);
    s += "&redirect_uri=";
    qz::sso::percent_encode_append(s, c.redirect_uri);
    s += "&response_type=code&scope=openid+profile+email+groups&state=";
    qz::sso::percent_encode_append(s, state);
    // The terminator needs a byte too: a URL of 100 characters takes a url_size of at least 101.
    // When it does not fit, nothing is written.
    if (s.size() + 1 > url_size) return -1;
    std::memcpy(url, s.c_str(), s.size() + 1);
    return 0;
  });
}

QZ_SSOToken* sso_exchange_code(QZ_SSOManager* mgr, const char* auth_code) {
  if (!usable_oidc(mgr) || auth_code == nullptr) return nullptr;
  return qz::guarded<QZ_SSOToken*>(nullptr,
                                   [&] { return post_form(mgr, "authorization_code", auth_code); });
}

QZ_SSOToken* sso_refresh_token(QZ_SSOManager* mgr, const char* refresh_token) {
  if (!usable_oidc(mgr) || refresh_token == nullptr) return nullptr;
  return qz::guarded<QZ_SSOToken*>(nullptr,
                                   [&] { return post_form(mgr, "refresh_token", refresh_token); });
}

// Returns a token the caller must release with sso_free_token, or null for whatever reason it was
// refused. Exceptions end as null as well, so none crosses the C boundary.
QZ_SSOToken* sso_validate_token(QZ_SSOManager* mgr, const char* token_string) {
  if (mgr == nullptr || token_string == nullptr) return nullptr;
  return qz::guarded<QZ_SSOToken*>(nullptr, [&]() -> QZ_SSOToken* {
    QZ_SSOToken* t = nullptr;
    if (mgr->config.provider == QZ_SSO_OIDC) {
      t = oidc_read(*mgr, token_string);
    } else if (mgr->config.provider == QZ_SSO_SAML) {
      // No XML signature or RSA support: an assertion cannot be verified, so none is trusted.
      std::fputs("[sso] SAML assertion refused: signature verification unavailable\n", stderr);
      return nullptr;
    }
    if (t == nullptr) return nullptr;
    // An empty allowed list admits users of whatever group; otherwise one shared group is needed.
    // The token already exists at this point, so a refusal has to free it.
    if ((t->expires_at != 0 && t->expires_at < qz::wall_seconds_now()) ||
        (!mgr->allowed.empty() && !any_in(t, mgr->allowed))) {
      sso_free_token(t);
      return nullptr;
    }
    // Decided after the allowed check, so membership of an admin group does not by itself admit a
    // user the allowed list leaves out.
    t->is_admin = any_in(t, mgr->admins) ? 1 : 0;
    return t;
  });
}

void sso_free_token(QZ_SSOToken* token) {
  if (token == nullptr) return;
  std::free(token->subject);
  std::free(token->email);
  std::free(token->name);
  // Exactly group_count entries are set, because add_group counts a group once its copy exists.
  for (size_t i = 0; i < token->group_count; ++i) std::free(token->groups[i]);
  std::free(token->groups);
  std::free(token);
}

int sso_has_group(const QZ_SSOToken* token, const char* group) {
  if (token == nullptr || group == nullptr) return 0;
  // Matches the whole name, including case; a null token or group simply gives 0.
  for (size_t i = 0; i < token->group_count; ++i)
    if (token->groups[i] != nullptr && std::strcmp(token->groups[i], group) == 0) return 1;
  return 0;
}

}  // extern "C"
