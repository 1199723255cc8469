// Single sign-on: OIDC tokens signed here under the client secret (claims, times, issuer and
// audience, claims holding a NUL, damaged tokens, short secrets, group lists), the SAML reader
// through its internal entry, the refusal of SAML at the exported call, and the flow texts through
// a fake transport.
#include "admin/sso.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin/sso.hpp"
#include "security/crypto_internal.hpp"

namespace sso_test {

namespace {

const char kSecret[] = "s3cret-key-of-thirty-two-bytes!!";  // the shortest usable length

std::string b64url(const std::string& s) {
  // Room for the padded length plus one byte. The second resize cuts the string to the length the
  // encoder returns, so no padding or spare bytes remain.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  out.resize(
      qz::base64url_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out.data()));
  return out;
}

// The code is computed over the encoded text "header.claims", so changing a character of either
// part breaks the signature. The secret is measured with strlen and therefore ends at its first
// NUL.
std::string sign(const std::string& claims, const char* secret = kSecret) {
  std::string input = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims);
  uint8_t mac[32];
  qz::hmac_sha256(secret, std::strlen(secret), input.data(), input.size(), mac);
  // A 32-byte code needs 43 characters without padding; 45 is the padded length of 44 plus one
  // byte.
  std::string sig(45, '\0');
  sig.resize(qz::base64url_encode(mac, 32, sig.data()));
  return input + "." + sig;
}

// An hour either side of now: far enough that no test depends on the clock's progress.
std::string future() { return std::to_string(std::time(nullptr) + 3600); }
std::string past() { return std::to_string(std::time(nullptr) - 3600); }

// Ties a manager to a scope. The configuration is a by-value parameter that is gone once the
// constructor ends, while the strings it points to belong to the caller.
struct Manager {
  explicit Manager(QZ_SSOConfig c) : m(sso_create(&c)) {}
  ~Manager() { sso_destroy(m); }
  QZ_SSOManager* m;
};

// Value initialisation leaves the remaining fields null or zero, so the issuer, audience and group
// checks are off unless a test sets them.
QZ_SSOConfig oidc(const char* secret = kSecret) {
  QZ_SSOConfig c{};
  c.provider = QZ_SSO_OIDC;
  c.client_secret = secret;
  return c;
}

// Owns one token, which may be null. Copying is deleted because two owners would free the same
// token; a function can still return one by value, since C++17 builds the result in place.
struct Token {
  explicit Token(QZ_SSOToken* p) : t(p) {}
  ~Token() { sso_free_token(t); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  QZ_SSOToken* t;
};

std::vector<std::string> groups_of(const QZ_SSOToken* t) {
  std::vector<std::string> g;
  for (size_t i = 0; i < t->group_count; ++i) g.emplace_back(t->groups[i]);
  return g;
}

// Gives null a printable form, so an absent field can be compared and traced as text. Building a
// std::string from a null pointer would be undefined.
const char* str(const char* s) { return s ? s : "(null)"; }

// An expiry is required and must be a whole number in the future. 1.5e10 is whole and passes,
// while 99999999999.5 is refused for its fraction although it lies far ahead. "iat" and "nbf" are
// optional, but a bad value in either refuses the token.
TEST(SsoOidc, ClaimSets) {
  Manager mgr(oidc());
  const std::string exp = future();
  const std::string before = past();
  // One byte more than the longest text that is kept. Such a claim is dropped and its field stays
  // null, while the token is still accepted.
  const std::string long_name(512, 'n');
  // For accepted rows "(null)" stands for an absent field, matching what str() returns. Refused
  // rows carry null pointers that the loop does not read.
  struct Case {
    std::string claims;
    bool accepted;
    const char* sub;
    const char* email;
    const char* name;
    std::vector<std::string> groups;
  };
  // In the first row the numbers, nulls and objects among the groups are skipped and the strings
  // keep their order, so six elements give three groups.
  const Case cases[] = {
      {R"({"sub":"a\"b\\c\/d","email":"x\ny@z","name":"\u00e9t\u00e9","exp":)" + exp +
           R"(,"iat":1700000000,"groups":["a",1,"b",null,{"c":"d"},"e\"f"]})",
       true,
       "a\"b\\c/d",
       "x\ny@z",
       "\xc3\xa9t\xc3\xa9",
       {"a", "b", "e\"f"}},
      // A "sub" inside a nested object is not the subject.
      {R"({"profile":{"sub":"inner"},"exp":)" + exp + "}", true, "(null)", "(null)", "(null)", {}},
      {R"({"sub":")" + long_name + R"(","name":")" + long_name + R"(","exp":)" + exp + "}",
       true,
       "(null)",
       "(null)",
       "(null)",
       {}},
      {R"({"sub":"u","groups":"notarray","exp":)" + exp + "}", true, "u", "(null)", "(null)", {}},
      {R"({"sub":"u"})", false, nullptr, nullptr, nullptr, {}},                     // exp missing
      {R"({"sub":"u","exp":"9999999999"})", false, nullptr, nullptr, nullptr, {}},  // exp a string
      {R"({"sub":"u","exp":1.5e10})", true, "u", "(null)", "(null)", {}},
      {R"({"sub":"u","exp":99999999999.5})", false, nullptr, nullptr, nullptr, {}},
      {R"({"sub":"u","exp":-1})", false, nullptr, nullptr, nullptr, {}},
      {R"({"sub":"u","exp":1000})", false, nullptr, nullptr, nullptr, {}},  // past
      {R"({"sub":"u","exp":)" + exp + R"(,"iat":-5})", false, nullptr, nullptr, nullptr, {}},
      {R"({"sub":"u","exp":)" + exp + R"(,"iat":"1"})", false, nullptr, nullptr, nullptr, {}},
      // Issued in the future, not valid yet, or a "nbf" that is no whole number.
      {R"({"sub":"u","exp":)" + exp + R"(,"iat":)" + exp + "}",
       false,
       nullptr,
       nullptr,
       nullptr,
       {}},
      {R"({"sub":"u","exp":)" + exp + R"(,"nbf":)" + exp + "}",
       false,
       nullptr,
       nullptr,
       nullptr,
       {}},
      {R"({"sub":"u","exp":)" + exp + R"(,"nbf":)" + before + R"(,"iat":)" + before + "}",
       true,
       "u",
       "(null)",
       "(null)",
       {}},
      {R"({"sub":"u","exp":)" + exp + R"(,"nbf":"1"})", false, nullptr, nullptr, nullptr, {}},
      {R"({"sub":"u","exp":)" + exp + R"(,"nbf":1.5})", false, nullptr, nullptr, nullptr, {}},
      {R"(["sub","u"])", false, nullptr, nullptr, nullptr, {}},
      {R"({"sub":"u","exp":)" + exp, false, nullptr, nullptr, nullptr, {}},  // not JSON
  };
  for (const Case& c : cases) {
    // Cuts the trace to 120 characters, since the long-name row holds over a thousand.
    SCOPED_TRACE(c.claims.substr(0, 120));
    Token t(sso_validate_token(mgr.m, sign(c.claims).c_str()));
    // A mismatch ends the test here, so the field checks below run on a token that exists.
    ASSERT_EQ(t.t != nullptr, c.accepted);
    if (!c.accepted) continue;
    EXPECT_STREQ(str(t.t->subject), c.sub);
    EXPECT_STREQ(str(t.t->email), c.email);
    EXPECT_STREQ(str(t.t->name), c.name);
    EXPECT_EQ(groups_of(t.t), c.groups);
    // No admin list is configured, so no set of groups makes an administrator.
    EXPECT_EQ(t.t->is_admin, 0);
  }
  Token first(sso_validate_token(mgr.m, sign(cases[0].claims).c_str()));
  ASSERT_NE(first.t, nullptr);
  EXPECT_EQ(first.t->issued_at, 1700000000u);
  // The expiry was built as text, so the number is converted back for the comparison.
  EXPECT_EQ(std::to_string(first.t->expires_at), exp);
}

// The other side of the limit tested in ClaimSets: 511 bytes fit and 512 do not.
TEST(SsoOidc, NameOfExactly511BytesIsKept) {
  Manager mgr(oidc());
  const std::string n(511, 'n');
  Token t(
      sso_validate_token(mgr.m, sign(R"({"name":")" + n + R"(","exp":)" + future() + "}").c_str()));
  ASSERT_NE(t.t, nullptr);
  EXPECT_STREQ(str(t.t->name), n.c_str());
}

// With both values configured, both claims must be present and match. The audience may be a string
// or an array that contains the client id, and the comparison is case-sensitive, so "App" fails.
// The issuer must be a plain string; an array is refused even when it holds the right value.
TEST(SsoOidc, IssuerAndAudience) {
  QZ_SSOConfig c = oidc();
  c.issuer_url = "https://idp.example";
  c.client_id = "app";
  Manager mgr(c);
  const std::string exp = future();
  const std::pair<std::string, bool> cases[] = {
      {R"("iss":"https://idp.example","aud":"app")", true},
      {R"("iss":"https://idp.example","aud":["other","app"])", true},
      {R"("iss":"https://idp.example","aud":["other"])", false},
      {R"("iss":"https://idp.example","aud":"App")", false},
      {R"("iss":"https://idp.example")", false},
      {R"("aud":"app")", false},
      {R"("iss":"https://evil.example","aud":"app")", false},
      {R"("iss":["https://idp.example"],"aud":"app")", false},
  };
  for (const auto& [members, ok] : cases) {
    SCOPED_TRACE(members);
    // The members are spliced in at the front of an object that already has a valid expiry, so the
    // two claims decide the result.
    Token t(sso_validate_token(mgr.m, sign("{" + members + R"(,"exp":)" + exp + "}").c_str()));
    EXPECT_EQ(t.t != nullptr, ok);
  }
  // Without issuer_url and client_id neither claim is looked at.
  Manager loose(oidc());
  Token t(sso_validate_token(loose.m, sign(R"({"aud":"x","iss":"y","exp":)" + exp + "}").c_str()));
  EXPECT_NE(t.t, nullptr);
}

TEST(SsoOidc, ClaimsHoldingANulAreRefused) {
  QZ_SSOConfig c = oidc();
  c.issuer_url = "https://idp";
  c.client_id = "app";
  c.admin_groups = "ops";
  Manager mgr(c);
  // Closes the object, so a row supplies the opening brace and its own members. The issuer and
  // audience rows write their own ending, because this one already holds good values for both
  // claims.
  const std::string rest = R"("exp":)" + future() + R"(,"iss":"https://idp","aud":"app"})";
  struct Case {
    const char* what;
    std::string claims;
    const char* sub;  // null: refused
    int is_admin;
  } cases[] = {
      {"subject", R"({"sub":"admin\u0000x",)" + rest, nullptr, 0},
      {"e-mail", R"({"sub":"u","email":"a@b\u0000c",)" + rest, nullptr, 0},
      {"name", R"({"sub":"u","name":"n\u0000",)" + rest, nullptr, 0},
      {"group", R"({"sub":"u","groups":["ops\u0000x"],)" + rest, nullptr, 0},
      {"issuer", R"({"sub":"u","iss":"https://idp\u0000evil","aud":"app","exp":)" + future() + "}",
       nullptr, 0},
      {"audience in an array",
       R"({"sub":"u","iss":"https://idp","aud":["app\u0000x"],"exp":)" + future() + "}", nullptr,
       0},
      {"a member name that would read as a second sub",
       R"({"sub":"alice","sub\u0000":"admin",)" + rest, nullptr, 0},
      {"a claim nobody reads", R"({"sub":"u","nonce":"\u0000",)" + rest, nullptr, 0},
      {"a NUL byte after the object", R"({"sub":"u",)" + rest + std::string(1, '\0') + "x", nullptr,
       0},
      {"an escaped backslash before u0000 is plain text",
       R"({"sub":"a\\u0000","groups":["ops"],)" + rest, "a\\u0000", 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Token t(sso_validate_token(mgr.m, sign(cs.claims).c_str()));
    EXPECT_EQ(t.t != nullptr, cs.sub != nullptr);
    // The check above does not stop the test on a mismatch, so both pointers are tested before
    // use.
    if (!t.t || !cs.sub) continue;
    // In the last row the JSON holds an escaped backslash followed by the letters u0000. The
    // subject is therefore seven ordinary characters and no NUL.
    EXPECT_STREQ(str(t.t->subject), cs.sub);
    EXPECT_EQ(t.t->is_admin, cs.is_admin);
  }
}

// Each token is signed under the secret its manager holds, so the signature matches and the length
// alone decides: 1 and 31 bytes fail, 32 and 36 pass.
TEST(SsoOidc, SecretsShorterThan32BytesVerifyNoToken) {
  const std::string claims = R"({"sub":"u","exp":)" + future() + "}";
  const std::string k32(32, 'k');
  const struct {
    std::string secret;
    bool accepted;
  } cases[] = {{"k", false}, {k32.substr(0, 31), false}, {k32, true}, {k32 + "more", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret.size());
    Manager mgr(oidc(c.secret.c_str()));
    ASSERT_NE(mgr.m, nullptr);  // made, as an authentication manager is, but keyless
    Token t(sso_validate_token(mgr.m, sign(claims, c.secret.c_str()).c_str()));
    EXPECT_EQ(t.t != nullptr, c.accepted);
  }
}

TEST(SsoOidc, DamagedTokensAndSecrets) {
  Manager mgr(oidc());
  const std::string good = sign(R"({"sub":"u","exp":)" + future() + "}");
  // Shows that the undamaged token is accepted; without that the refusals below would prove
  // nothing.
  ASSERT_NE(Token(sso_validate_token(mgr.m, good.c_str())).t, nullptr);
  // The last dot separates the signature from the signed text.
  const size_t d2 = good.rfind('.');
  std::string bumped_claims = good;
  // Turns the third character of the claims part from J into K. That is still a valid base64url
  // character, so it is the signature that has to catch the change.
  bumped_claims[good.find('.') + 3] ^= 1;
  std::string noncanonical = good;  // the last character's two spare bits set
  {
    const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    char& last = noncanonical.back();
    // The 43 characters carry 258 bits for a 256-bit code, so the last one has two bits left over,
    // which the encoder leaves at zero. Setting them turns A into D, for example. A decoder that
    // ignored them would accept a second spelling of the same signature.
    last = alpha[alpha.find(last) | 3];
  }
  // The shapes are: no parts, no signature, an empty signature, one character too many or too few,
  // padding, a fourth part, altered claims, and a token signed under another key.
  const std::string damaged[] = {
      "",
      "no-dots",
      good.substr(0, d2),
      good.substr(0, d2 + 1),
      good + "A",
      good.substr(0, good.size() - 1),
      good + "=",
      good + ".x",
      bumped_claims,
      sign(R"({"sub":"u","exp":)" + future() + "}", "other-secret"),
  };
  for (const std::string& tok : damaged) {
    SCOPED_TRACE(tok);
    EXPECT_EQ(Token(sso_validate_token(mgr.m, tok.c_str())).t, nullptr);
  }
  if (noncanonical != good) {
    EXPECT_EQ(Token(sso_validate_token(mgr.m, noncanonical.c_str())).t, nullptr);
  }
  EXPECT_EQ(sso_validate_token(mgr.m, nullptr), nullptr);
  EXPECT_EQ(sso_validate_token(nullptr, good.c_str()), nullptr);
  for (const char* secret : {static_cast<const char*>(nullptr), ""}) {
    Manager none(oidc(secret));
    EXPECT_EQ(Token(sso_validate_token(none.m, sign(R"({"exp":)" + future() + "}", "").c_str())).t,
              nullptr);
  }
  QZ_SSOConfig odd = oidc();
  // The secret and token are the ones accepted above, so the provider number alone causes the
  // refusal.
  odd.provider = 7;
  Manager other(odd);
  EXPECT_EQ(Token(sso_validate_token(other.m, good.c_str())).t, nullptr);
}

// Lists are split at commas, entries are trimmed of spaces and tabs, and empty entries are
// dropped: " admins ,\tops " gives "admins" and "ops". Matching is case-sensitive, so "Admins" is
// no administrator and "Eng" is not allowed in.
TEST(SsoOidc, ConfiguredGroupLists) {
  const std::string exp = future();
  // The argument is raw JSON for the groups claim; null leaves the claim out, which differs from
  // an empty array.
  auto token_with = [&](const char* groups) {
    return sign(std::string(R"({"exp":)") + exp +
                (groups ? std::string(R"(,"groups":)") + groups : "") + "}");
  };
  struct Case {
    const char* allowed;
    const char* admins;
    const char* groups;
    bool accepted;
    int is_admin;
  };
  // A non-empty allowed list requires at least one matching group, so a token without the claim is
  // refused. The admin list refuses nobody and just sets the flag.
  const Case cases[] = {
      {nullptr, " admins ,\tops ", R"(["ops"])", true, 1},
      {nullptr, " admins ,\tops ", R"(["Admins"])", true, 0},
      {nullptr, "admins", nullptr, true, 0},
      {nullptr, "", R"(["x"])", true, 0},
      {"eng", nullptr, nullptr, false, 0},
      {"eng", nullptr, R"(["eng"])", true, 0},
      {"eng", nullptr, R"(["Eng"])", false, 0},
      {" , ,", nullptr, nullptr, true, 0},  // only empty entries: no restriction
      {",,sales,, eng ,", "eng", R"(["x","eng"])", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(str(c.allowed)) + "|" + str(c.admins) + "|" + str(c.groups));
    QZ_SSOConfig cfg = oidc();
    cfg.allowed_groups = c.allowed;
    cfg.admin_groups = c.admins;
    Manager mgr(cfg);
    Token t(sso_validate_token(mgr.m, token_with(c.groups).c_str()));
    ASSERT_EQ(t.t != nullptr, c.accepted);
    if (t.t) {
      EXPECT_EQ(t.t->is_admin, c.is_admin);
    }
  }
  EXPECT_EQ(sso_has_group(nullptr, "x"), 0);
}

// ---- SAML ----

std::string b64std(const std::string& s) {
  // Converts from the URL alphabet: two characters are swapped back, then the text is padded to a
  // multiple of four.
  std::string u = b64url(s);
  for (char& c : u) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (u.size() % 4) u += '=';
  return u;
}

// Goes straight to the reader, because the exported validation call refuses SAML before giving a
// result.
Token saml(const std::string& xml) {
  return Token(qz::sso::saml_read_assertion(b64url(xml).c_str()));
}

TEST(SsoSaml, PrefixedAndUnprefixedAttributes) {
  const std::string prefixed =
      R"(<saml:Assertion><saml:Subject><saml:NameID Format="x">user&amp;1</saml:NameID></saml:Subject>)"
      R"(<saml:AttributeStatement><saml:Attribute Name="email"><saml:AttributeValue>a@b.c</saml:AttributeValue></saml:Attribute>)"
      R"(<saml:Attribute Name="groups"><saml:AttributeValue>g1</saml:AttributeValue></saml:Attribute>)"
      R"(</saml:AttributeStatement></saml:Assertion>)";
  Token p = saml(prefixed);
  ASSERT_NE(p.t, nullptr);
  // The Format attribute on the element does not get in the way, and the entity is decoded.
  EXPECT_STREQ(str(p.t->subject), "user&1");
  EXPECT_STREQ(str(p.t->email), "a@b.c");
  EXPECT_EQ(p.t->group_count, 0u);  // group values must be unprefixed
  // Without a Conditions element both times stay at 0, and the assertion is still read.
  EXPECT_EQ(p.t->issued_at, 0u);
  EXPECT_EQ(p.t->expires_at, 0u);

  const std::string plain =
      R"(<Assertion><NameID>bob</NameID><Conditions NotBefore="2020-01-02T03:04:05Z" NotOnOrAfter="2099-12-31T23:59:59.5Z"/>)"
      R"(<Attribute Name="email"><AttributeValue>a@b.c</AttributeValue></Attribute>)"
      R"(<Attribute Name="displayName"><AttributeValue>Bob &lt;B&gt;</AttributeValue></Attribute>)"
      R"(<Attribute Name="groups"><AttributeValue>g1</AttributeValue><AttributeValue>g2</AttributeValue>)"
      R"(<AttributeValue>g3</AttributeValue></Attribute>)"
      R"(<Attribute Name="http://schemas.xmlsoap.org/claims/Group"><AttributeValue>no</AttributeValue></Attribute></Assertion>)";
  Token u = saml(plain);
  ASSERT_NE(u.t, nullptr);
  EXPECT_STREQ(str(u.t->subject), "bob");
  EXPECT_STREQ(str(u.t->email), "a@b.c");
  // The display name comes from the "displayName" attribute, with its entities decoded.
  EXPECT_STREQ(str(u.t->name), "Bob <B>");
  // The three values keep their document order, and the value of the further Group attribute is
  // not added.
  EXPECT_EQ(groups_of(u.t), (std::vector<std::string>{"g1", "g2", "g3"}));
  // NotBefore becomes the issue time: 1577836800 for the start of 2020, plus one day, plus 11045
  // seconds.
  EXPECT_EQ(u.t->issued_at, 1577934245u);
  // The fraction of a second is dropped, leaving one second before the start of 2100.
  EXPECT_EQ(u.t->expires_at, 4102444799u);

  // An element name followed by another letter gives nothing; the fallback names are tried.
  Token f = saml(
      R"(<NameIDx>no</NameIDx><Attribute Name="urn:oid:1.3.6.1.4.1.5923.1.5.1.1"><AttributeValue>oid</AttributeValue></Attribute>)");
  ASSERT_NE(f.t, nullptr);
  // A missing subject leaves the field null and does not make the reader refuse the assertion.
  EXPECT_EQ(f.t->subject, nullptr);
  EXPECT_EQ(groups_of(f.t), std::vector<std::string>{"oid"});
}

TEST(SsoSaml, AnAssertionHoldingANulIsRefused) {
  const std::string xml = "<NameID>admin</NameID>";
  // The same element without a NUL is accepted, so the NUL alone explains the two refusals. One
  // sits after a complete element and the other inside the subject.
  ASSERT_NE(saml(xml).t, nullptr);
  EXPECT_EQ(saml(xml + std::string(1, '\0') + "<NameID>x</NameID>").t, nullptr);
  EXPECT_EQ(saml("<NameID>admin" + std::string(1, '\0') + "x</NameID>").t, nullptr);
}

TEST(SsoSaml, StandardBase64AcceptedLineBreaksRefused) {
  // Chosen so the encodings hold '+', '/' and padding.
  std::string xml = "<NameID>\xfb\xff?></NameID>";
  // Brings the length from 21 to 22 bytes. A multiple of three would need no padding, and the test
  // needs some.
  xml += std::string(1, '>');
  const std::string std64 = b64std(xml);
  // The bytes ff 3f 3e start a group of three and encode as "/z8+", which holds both characters
  // that differ between the alphabets. These checks keep the input from losing them unnoticed.
  ASSERT_NE(std64.find_first_of("+/"), std::string::npos);
  ASSERT_NE(std64.find('='), std::string::npos);
  Token a(qz::sso::saml_read_assertion(std64.c_str()));
  Token b(qz::sso::saml_read_assertion(b64url(xml).c_str()));
  ASSERT_NE(a.t, nullptr);
  ASSERT_NE(b.t, nullptr);
  // Both spellings must decode to the same bytes.
  EXPECT_STREQ(str(a.t->subject), str(b.t->subject));
  std::string broken = std64;
  // The break falls between two groups of four characters and is still refused.
  broken.insert(4, "\n");
  EXPECT_EQ(Token(qz::sso::saml_read_assertion(broken.c_str())).t, nullptr);
  EXPECT_EQ(Token(qz::sso::saml_read_assertion("*bad*")).t, nullptr);
}

// Decoding moves past what it has produced: "&amp;lt;" becomes "&lt;" and is not decoded again
// into "<". Numeric and unknown entities stay as written.
TEST(SsoSaml, EntitiesDecodeInOnePass) {
  Token t = saml("<NameID>&amp;lt; &quot;&apos;&gt; &#60; &bogus;</NameID>");
  ASSERT_NE(t.t, nullptr);
  EXPECT_STREQ(str(t.t->subject), "&lt; \"'> &#60; &bogus;");
}

// A date may stand alone or be followed by part of a time. Impossible dates such as 29 February
// 2023, month 13 and hour 24 are refused, as are an oversized or negative year and plain words.
TEST(SsoSaml, Times) {
  const std::pair<const char*, bool> cases[] = {
      {R"(<Conditions NotOnOrAfter="2099-01-01"/>)", true},
      {R"(<saml:Conditions NotBefore="2024-02-29T12"/>)", true},
      {R"(<Conditions NotBefore="2023-02-29T00:00:00Z"/>)", false},
      {R"(<Conditions NotBefore="2024-13-01"/>)", false},
      {R"(<Conditions NotBefore="2024-01-01T24:00:00"/>)", false},
      {R"(<Conditions NotBefore="99999999999-01-01"/>)", false},
      {R"(<Conditions NotBefore="-2024-01-01"/>)", false},
      {R"(<Conditions NotBefore="soon"/>)", false},
  };
  for (const auto& [xml, ok] : cases) {
    SCOPED_TRACE(xml);
    // An unreadable time refuses the whole assertion; it is not treated as an absent time, which
    // would leave a 0.
    EXPECT_EQ(saml(xml).t != nullptr, ok);
  }
  Token t = saml(R"(<saml:Conditions NotBefore="2024-02-29T12"/>)");
  ASSERT_NE(t.t, nullptr);
  // Absent minutes and seconds count as zero, and without a zone the time is taken as UTC:
  // 1709164800 for the day plus 43200 for twelve hours.
  EXPECT_EQ(t.t->issued_at, 1709208000u);
}

TEST(SsoSaml, ExportedValidationRefusesWithItsLine) {
  QZ_SSOConfig c{};
  c.provider = QZ_SSO_SAML;
  Manager mgr(c);
  // The reader accepts this assertion, so the refusal comes from the exported call and not from
  // the content.
  const std::string good = b64url("<NameID>bob</NameID>");
  // GoogleTest allows one capture of stderr at a time, so it must be read back before the next one
  // starts.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sso_validate_token(mgr.m, good.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sso] SAML assertion refused: signature verification unavailable\n");
  char buf[64];
  testing::internal::CaptureStderr();
  EXPECT_EQ(sso_discover(mgr.m), -1);
  EXPECT_EQ(sso_get_auth_url(mgr.m, "s", buf, sizeof buf), -1);
  EXPECT_EQ(sso_exchange_code(mgr.m, "c"), nullptr);
  // The flow calls fail on a SAML manager without printing anything, unlike the validation call.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Flow ----

struct FakeTransport : qz::sso::Transport {
  // Entry i of posts is the form sent to entry i of urls.
  std::vector<std::string> gets, posts, urls;
  bool get(const std::string& url) override {
    gets.push_back(url);
    // Reports success, so a failure seen by a test comes from the flow itself and not from the
    // transport.
    return true;
  }
  bool post(const std::string& url, const std::string& form) override {
    urls.push_back(url);
    posts.push_back(form);
    return true;
  }
};

// Before discovery there are no endpoints, so the three flow calls fail before they reach the
// transport, and the captured text stays empty.
TEST(SsoFlow, UndiscoveredManagerFailsAndDiscoveryPrintsGetLine) {
  QZ_SSOConfig c = oidc();
  c.issuer_url = "https://idp.example";
  Manager mgr(c);
  char buf[256];
  testing::internal::CaptureStderr();
  EXPECT_EQ(sso_get_auth_url(mgr.m, "s", buf, sizeof buf), -1);
  EXPECT_EQ(sso_exchange_code(mgr.m, "c"), nullptr);
  EXPECT_EQ(sso_refresh_token(mgr.m, "r"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sso_discover(mgr.m), -1);
  // The second call prints its own line; the message is not limited to one per manager.
  EXPECT_EQ(sso_discover(mgr.m), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sso] HTTP GET unavailable: compiled without libcurl\n"
            "[sso] HTTP GET unavailable: compiled without libcurl\n");
  Manager no_issuer(oidc());
  testing::internal::CaptureStderr();
  // Without an issuer there is no address to build, so discovery fails before the transport and
  // prints nothing.
  EXPECT_EQ(sso_discover(no_issuer.m), -1);
  EXPECT_EQ(sso_discover(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sso_create(nullptr), nullptr);
}

TEST(SsoFlow, TextsAreEncodedAndResultsStayFailures) {
  // The secret holds &, = and a space, which would split or alter the form if they were sent
  // unescaped. It is shorter than a verifying key, which does not matter because no token is
  // validated here.
  QZ_SSOConfig c = oidc("p&ss=w rd");
  c.issuer_url = "https://idp.example";
  c.client_id = "app-1";
  c.redirect_uri = "https://h/cb?x=1";
  Manager mgr(c);
  FakeTransport fake;
  qz::sso::set_transport(mgr.m, &fake);
  // Discovery fails although the transport reported success; the requested address is what this
  // part checks.
  EXPECT_EQ(sso_discover(mgr.m), -1);
  EXPECT_EQ(fake.gets,
            std::vector<std::string>{"https://idp.example/.well-known/openid-configuration"});

  // Set by hand, because the discovery above does not supply them.
  qz::sso::set_endpoints(mgr.m, "https://idp/auth", "https://idp/token", "j", "u");
  char buf[512];
  ASSERT_EQ(sso_get_auth_url(mgr.m, "a&b=c", buf, sizeof buf), 0);
  // Reserved characters in the values are escaped, so the state "a&b=c" stays one parameter and
  // does not become two.
  const std::string want =
      "https://idp/auth?client_id=app-1&redirect_uri=https%3A%2F%2Fh%2Fcb%3Fx%3D1"
      "&response_type=code&scope=openid+profile+email+groups&state=a%26b%3Dc";
  EXPECT_EQ(buf, want);
  // The size must include the terminating NUL: the exact text length is one byte short, and one
  // more is enough.
  EXPECT_EQ(sso_get_auth_url(mgr.m, "a&b=c", buf, want.size()), -1);
  EXPECT_EQ(sso_get_auth_url(mgr.m, "a&b=c", buf, want.size() + 1), 0);
  EXPECT_EQ(sso_get_auth_url(mgr.m, nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(sso_get_auth_url(mgr.m, "s", buf, 0), -1);

  EXPECT_EQ(sso_exchange_code(mgr.m, "co de&"), nullptr);
  EXPECT_EQ(sso_refresh_token(mgr.m, "r/1"), nullptr);
  EXPECT_EQ(sso_exchange_code(mgr.m, nullptr), nullptr);
  // Exchange and refresh sent one form each, and the call with a null code sent none.
  ASSERT_EQ(fake.posts.size(), 2u);
  EXPECT_EQ(fake.urls[0], "https://idp/token");
  // A space in a value becomes %20. The exchange also repeats the redirect address, which the
  // refresh form below leaves out.
  EXPECT_EQ(fake.posts[0],
            "grant_type=authorization_code&code=co%20de%26&client_id=app-1"
            "&client_secret=p%26ss%3Dw%20rd&redirect_uri=https%3A%2F%2Fh%2Fcb%3Fx%3D1");
  EXPECT_EQ(
      fake.posts[1],
      "grant_type=refresh_token&refresh_token=r%2F1&client_id=app-1&client_secret=p%26ss%3Dw%20rd");

  // The built-in transport prints the POST line once per request.
  qz::sso::set_transport(mgr.m, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sso_refresh_token(mgr.m, "r"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sso] HTTP POST unavailable: compiled without libcurl\n");
}

}  // namespace

}  // namespace sso_test
