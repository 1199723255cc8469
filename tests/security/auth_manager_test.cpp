// The authentication manager: API keys (generation, registration, refused ids, revocation,
// expiry, the full table, malformed keys) and HS256 tokens (the published example, round trips, a
// table of altered tokens, claims holding a NUL, expiry, not-before and issue times through the
// clock seam, short secrets, issuer and audience, dispatch).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "security/auth.h"
#include "security/auth_internal.hpp"
#include "security/crypto_internal.hpp"

namespace auth_manager_test {

namespace {

// A manager is driven through its public calls, with time replaced by a settable clock so that
// expiry can be tested to the second. Keys are checked by recomputing their hash from the raw
// bytes. Tokens are either issued by the manager or assembled and signed here with the same
// secret, which lets a test put arbitrary claims behind a valid signature and see which result
// code they yield. The clock is shared by the whole process, so it affects managers created before
// it was installed as well.
const char kSecret[] = "0123456789abcdef0123456789abcdef";  // 32 bytes

// Global because the seam takes a plain function, which can carry no state; tests move time by
// assigning to it.
uint64_t g_fake_now = 0;
uint64_t fake_clock() { return g_fake_now; }

// Installs the test clock for one test and restores the system's afterwards.
struct FakeClock {
  // The time is set before the function is installed, so no call can read a value left over from
  // an earlier test. Installations do not nest: the inner one's destructor would bring back the
  // system clock for both.
  explicit FakeClock(uint64_t now) {
    g_fake_now = now;
    qz::set_auth_clock(fake_clock);
  }
  ~FakeClock() { qz::set_auth_clock(nullptr); }
};

// Owns the manager for one scope. It must not be copied, as both copies would destroy the same
// pointer. Without a configuration the manager runs on defaults.
struct Manager {
  QZ_AuthManager* m;
  explicit Manager(const QZ_AuthConfig* c = nullptr) : m(auth_create(c)) {}
  ~Manager() { auth_destroy(m); }
};

// A length of 0 makes the manager take the string length of the secret, so a binary secret needs
// its length spelled out.
QZ_AuthConfig jwt_config(const char* secret = kSecret, size_t len = 0) {
  QZ_AuthConfig c;
  auth_config_init(&c);
  c.type = QZ_AUTH_JWT;
  c.jwt.secret = secret;
  c.jwt.secret_len = len;
  return c;
}

std::string b64(const std::string& s) {
  // Room for whole groups of four plus a terminator, then cut to the length reported. For a
  // 32-byte signature that is 4 * 11 + 1 = 45 bytes, cut to 43, since the encoding carries no
  // padding.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  out.resize(
      qz::base64url_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out.data()));
  return out;
}

// A token over the given header and claims, signed with kSecret.
std::string signed_token(const std::string& header, const std::string& claims) {
  // The signature covers the encoded text with its dot, not the raw JSON, so the parts must be
  // encoded before signing.
  std::string input = b64(header) + "." + b64(claims);
  uint8_t mac[32];
  qz::hmac_sha256(kSecret, 32, input.data(), input.size(), mac);
  return input + "." + b64(std::string(reinterpret_cast<char*>(mac), 32));
}

// An empty string stands for a refused request, which lets tests use empty() as the check.
std::string issue(QZ_AuthManager* m, const char* subject, uint64_t expires_in) {
  char tok[1024];
  if (auth_generate_jwt(m, subject, expires_in, tok, sizeof tok) != 0) return "";
  return tok;
}

const std::string kHs256 = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";

TEST(AuthApiKeys, GenerateVerifyRevokeAndList) {
  Manager a;
  // Sizes are hexadecimal digits plus a terminator: 32 raw bytes give 64 digits, and the id has
  // 32.
  char key[65], id[33];
  ASSERT_EQ(auth_generate_api_key(a.m, "ci", 0, key, id), 0);
  EXPECT_EQ(std::strlen(key), 64u);
  EXPECT_EQ(std::strlen(id), 32u);
  QZ_Identity ident{};
  ASSERT_EQ(auth_verify_api_key(a.m, key, &ident), QZ_AUTH_SUCCESS);
  EXPECT_STREQ(ident.subject, id);
  EXPECT_STREQ(ident.key_id, id);
  // 0 means the key does not expire.
  EXPECT_EQ(ident.expires_at, 0u);
  auth_free_identity(&ident);
  EXPECT_EQ(ident.subject, nullptr);

  // The hash is taken over the decoded bytes, so the case of the digits makes no difference.
  std::string upper(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(auth_verify_api_key(a.m, upper.c_str(), nullptr), QZ_AUTH_SUCCESS);

  // Only the hash of the raw bytes is kept, and the listing shows it.
  QZ_APIKey* keys = nullptr;
  size_t n = 0;
  ASSERT_EQ(auth_list_api_keys(a.m, &keys, &n), 0);
  ASSERT_EQ(n, 1u);
  uint8_t raw[32], digest[32];
  // Two digits make one byte: "ab" becomes 171. Hashing the 64 digits as text would give a
  // different digest from the one listed.
  for (int i = 0; i < 32; ++i)
    raw[i] = static_cast<uint8_t>(std::stoi(std::string(key + 2 * i, 2), nullptr, 16));
  qz::sha256(raw, 32, digest);
  char hex[65];
  auth_to_hex(digest, 32, hex);
  EXPECT_STREQ(keys[0].key_hash, hex);
  EXPECT_STREQ(keys[0].description, "ci");
  auth_free_api_keys(keys, n);

  EXPECT_EQ(auth_revoke_api_key(a.m, id), 0);
  EXPECT_EQ(auth_verify_api_key(a.m, key, nullptr), QZ_AUTH_INVALID_KEY);
  EXPECT_EQ(auth_revoke_api_key(a.m, "nope"), -1);
  ASSERT_EQ(auth_list_api_keys(a.m, &keys, &n), 0);
  // Revoking disables the entry instead of removing it, so the listing still has one key.
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(keys[0].enabled, 0);
  auth_free_api_keys(keys, n);

  // A registered hash verifies its key; an unknown well-formed key does not.
  Manager b;
  // An empty table is a success that sets both outputs, here replacing the pointer freed above.
  ASSERT_EQ(auth_list_api_keys(b.m, &keys, &n), 0);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(n, 0u);
  // The second manager receives only the hash, yet accepts the key: verification needs nothing
  // else from the first one.
  ASSERT_EQ(auth_add_api_key(b.m, "host-id", hex, nullptr, 0), 0);
  EXPECT_EQ(auth_verify_api_key(b.m, key, nullptr), QZ_AUTH_SUCCESS);
  EXPECT_EQ(auth_verify_api_key(b.m, std::string(64, '0').c_str(), nullptr), QZ_AUTH_INVALID_KEY);
}

// A key of 32 raw bytes of value `fill`: its text into *key_text, and the hash that registers
// it (the hexadecimal SHA-256 of the raw bytes) as the result.
std::string hash_of_key(uint8_t fill, std::string* key_text) {
  uint8_t raw[32], digest[32];
  std::memset(raw, fill, sizeof raw);
  qz::sha256(raw, sizeof raw, digest);
  char hex[65];
  auth_to_hex(raw, 32, hex);
  *key_text = hex;
  // The buffer is reused, which works because the key text was already copied out of it.
  auth_to_hex(digest, 32, hex);
  return hex;
}

TEST(AuthApiKeys, AnIdThatWouldBeCutOrIsTakenIsRefused) {
  Manager a;
  char generated_key[65], generated_id[33];
  ASSERT_EQ(auth_generate_api_key(a.m, nullptr, 0, generated_key, generated_id), 0);
  // 32 characters is the longest id that is kept whole, the same length as a generated one.
  const std::string id32(32, 'k');
  struct Case {
    const char* what;
    std::string id;
    uint8_t fill;  // the key's raw bytes
    int want;
  } cases[] = {
      {"33 characters would be kept as the 32-character id", id32 + "x", 1, -1},
      {"32 characters are kept whole", id32, 2, 0},
      {"the same id again", id32, 3, -1},
      {"a generated id", generated_id, 4, -1},
      {"an id that is a prefix of a taken one", id32.substr(0, 31), 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key;
    const std::string hash = hash_of_key(c.fill, &key);
    ASSERT_EQ(auth_add_api_key(a.m, c.id.c_str(), hash.c_str(), nullptr, 0), c.want);
    // A refused registration must leave no trace, so its key stays unknown; a code of -1 with the
    // key stored anyway would fail here.
    EXPECT_EQ(auth_verify_api_key(a.m, key.c_str(), nullptr),
              c.want == 0 ? QZ_AUTH_SUCCESS : QZ_AUTH_INVALID_KEY);
  }
  QZ_APIKey* keys = nullptr;
  size_t n = 0;
  ASSERT_EQ(auth_list_api_keys(a.m, &keys, &n), 0);
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.emplace_back(keys[i].key_id);
  auth_free_api_keys(keys, n);
  // Just the generated id and the two accepted ones remain, in order of insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{generated_id, id32, id32.substr(0, 31)}));

  // Revoking by the id given at registration reaches the one key that holds it.
  std::string key2;
  // The same fill byte gives the same key text again; the returned hash is not needed.
  hash_of_key(2, &key2);
  EXPECT_EQ(auth_revoke_api_key(a.m, id32.c_str()), 0);
  EXPECT_EQ(auth_verify_api_key(a.m, key2.c_str(), nullptr), QZ_AUTH_INVALID_KEY);
  std::string key5;
  hash_of_key(5, &key5);
  EXPECT_EQ(auth_verify_api_key(a.m, key5.c_str(), nullptr), QZ_AUTH_SUCCESS);
  // A revoked id stays taken: adding it again would give a key no revocation reaches.
  std::string key6;
  EXPECT_EQ(auth_add_api_key(a.m, id32.c_str(), hash_of_key(6, &key6).c_str(), nullptr, 0), -1);
}

TEST(AuthApiKeys, ExpiryUsesTheClock) {
  FakeClock clock(1000);
  Manager a;
  char key[65], id[33];
  // For a key this argument is an absolute time, unlike the lifetime passed when issuing a token.
  // There is no leeway: at 1000 an expiry of 999 has passed, while 1000 is still valid.
  ASSERT_EQ(auth_generate_api_key(a.m, nullptr, 999, key, id), 0);
  EXPECT_EQ(auth_verify_api_key(a.m, key, nullptr), QZ_AUTH_EXPIRED);
  ASSERT_EQ(auth_generate_api_key(a.m, nullptr, 1000, key, id), 0);
  EXPECT_EQ(auth_verify_api_key(a.m, key, nullptr), QZ_AUTH_SUCCESS);  // equal to now: valid
  ASSERT_EQ(auth_generate_api_key(a.m, nullptr, 0, key, id), 0);
  // Even at the largest time a key with expiry 0 remains valid.
  g_fake_now = UINT64_MAX;
  EXPECT_EQ(auth_verify_api_key(a.m, key, nullptr), QZ_AUTH_SUCCESS);
}

TEST(AuthApiKeys, TableHoldsAtMost256EvenAfterRevocations) {
  Manager a;
  char key[65], id[33];
  for (int i = 0; i < 256; ++i) ASSERT_EQ(auth_generate_api_key(a.m, "k", 0, key, id), 0);
  // The id buffer holds the last key generated. Revoking it frees no slot, so both ways of adding
  // a key are refused afterwards.
  ASSERT_EQ(auth_revoke_api_key(a.m, id), 0);
  EXPECT_EQ(auth_generate_api_key(a.m, "k", 0, key, id), -1);
  EXPECT_EQ(auth_add_api_key(a.m, "x", std::string(64, 'a').c_str(), nullptr, 0), -1);
}

TEST(AuthApiKeys, MalformedKeys) {
  Manager a;
  // The rows surround the one valid shape, 64 hexadecimal digits: 63, 65, a letter past f, and a
  // trailing space. Null counts as missing, but an empty string is malformed here, whereas
  // auth_authenticate reports it as missing.
  struct Case {
    const char* key;
    QZ_AuthResult want;
  } cases[] = {
      {nullptr, QZ_AUTH_MISSING},
      {"", QZ_AUTH_INVALID_FORMAT},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", QZ_AUTH_INVALID_FORMAT},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", QZ_AUTH_INVALID_FORMAT},
      {"g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", QZ_AUTH_INVALID_FORMAT},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde ", QZ_AUTH_INVALID_FORMAT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth_verify_api_key(a.m, c.key, nullptr), c.want) << (c.key ? c.key : "null");
  }
  // This key has only 63 digits, so the result shows that the manager is checked before the
  // format.
  EXPECT_EQ(auth_verify_api_key(nullptr, cases[2].key, nullptr), QZ_AUTH_MISSING);
}

TEST(AuthTokens, PublishedHs256Example) {
  // RFC 7515 appendix A.1, with its 64-byte key.
  const char* k =
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
  uint8_t key[65];  // the decoder asks for n * 3 / 4 + 1 bytes of room
  // Goes in as the capacity and comes back as the number of bytes written. 86 characters need 86 *
  // 3 / 4 + 1 = 65 bytes of room and decode to 64.
  size_t len = sizeof key;
  ASSERT_EQ(qz::base64url_decode(k, std::strlen(k), key, &len), 0);
  ASSERT_EQ(len, 64u);
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The key is raw bytes without a terminator, so its length has to be given; measuring it as a
  // string could stop early or run past the end.
  QZ_AuthConfig c = jwt_config(reinterpret_cast<const char*>(key), 64);
  c.jwt.issuer = "joe";
  Manager a(&c);
  FakeClock clock(1300819380);
  QZ_Identity ident{};
  ASSERT_EQ(auth_verify_jwt(a.m, token.c_str(), &ident), QZ_AUTH_SUCCESS);
  EXPECT_STREQ(ident.subject, "unknown");
  EXPECT_EQ(ident.key_id, nullptr);
  EXPECT_EQ(ident.expires_at, 1300819380u);
  EXPECT_EQ(ident.auth_time, 1300819380u);
  auth_free_identity(&ident);
  // The default leeway is 60 seconds, so 61 past the expiry is the first refused time.
  g_fake_now = 1300819380 + 61;
  EXPECT_EQ(auth_verify_jwt(a.m, token.c_str(), nullptr), QZ_AUTH_EXPIRED);
}

TEST(AuthTokens, RoundTripsAndSubjectLimits) {
  QZ_AuthConfig c = jwt_config();
  Manager a(&c);
  // Quotes and backslashes must be escaped when the claims are written and decoded when read, 255
  // bytes is the longest subject, and the last one is multi-byte UTF-8.
  const std::string subjects[] = {"alice", "a\"b\\c\"", std::string(255, 'x'), "\xc3\xa9t\xc3\xa9"};
  for (const std::string& s : subjects) {
    std::string tok = issue(a.m, s.c_str(), 3600);
    ASSERT_FALSE(tok.empty()) << s;
    QZ_Identity ident{};
    ASSERT_EQ(auth_verify_jwt(a.m, tok.c_str(), &ident), QZ_AUTH_SUCCESS) << s;
    EXPECT_EQ(std::string(ident.subject), s);
    EXPECT_EQ(ident.expires_at, ident.auth_time + 3600);
    auth_free_identity(&ident);
  }
  // A subject named like a claim reads nothing but the subject.
  FakeClock clock(5000);
  // The expiry is 5010 and the leeway ends at 5070, so 5071 must fail. A reader that searched the
  // claims for the text exp could stop at the subject instead.
  std::string tok = issue(a.m, "exp", 10);
  g_fake_now = 5000 + 10 + 61;
  EXPECT_EQ(auth_verify_jwt(a.m, tok.c_str(), nullptr), QZ_AUTH_EXPIRED);

  char buf[1024];
  // One byte over the limit, a control character, and a buffer of 255 bytes are each refused
  // outright.
  EXPECT_EQ(auth_generate_jwt(a.m, std::string(256, 'x').c_str(), 10, buf, sizeof buf), -1);
  EXPECT_EQ(auth_generate_jwt(a.m, "tab\there", 10, buf, sizeof buf), -1);
  EXPECT_EQ(auth_generate_jwt(a.m, "bob", 10, buf, 255), -1);
  // The longest subject does not fit 256 bytes: refused rather than cut.
  EXPECT_EQ(auth_generate_jwt(a.m, std::string(255, '"').c_str(), 10, buf, 256), -1);
  EXPECT_EQ(auth_generate_jwt(a.m, std::string(255, '"').c_str(), 10, buf, sizeof buf), 0);
  EXPECT_EQ(auth_generate_jwt(a.m, nullptr, 10, buf, sizeof buf), -1);
  EXPECT_EQ(auth_generate_jwt(nullptr, "bob", 10, buf, sizeof buf), -1);
}

TEST(AuthTokens, AlteredTokens) {
  QZ_AuthConfig c = jwt_config();
  c.jwt.issuer = "quazimbrel";
  c.jwt.audience = "api";
  Manager a(&c);
  FakeClock clock(1000);
  const std::string good = issue(a.m, "carol", 100);
  ASSERT_FALSE(good.empty());
  ASSERT_EQ(auth_verify_jwt(a.m, good.c_str(), nullptr), QZ_AUTH_SUCCESS);
  // The first and last dots bound the three parts; the signed text ends just before the second
  // one.
  size_t d1 = good.find('.'), d2 = good.rfind('.');
  std::string sig = good.substr(d2 + 1);
  auto with_sig = [&](const std::string& s) { return good.substr(0, d2 + 1) + s; };
  // Replaces one character with another from the alphabet, so the token stays well formed and only
  // the signature can reject it.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  // The two leftover bits of the last character are zero in the canonical spelling.
  std::string noncanon = sig;
  {
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 43 characters carry 258 bits for a 256-bit signature. The last character's value is thus a
    // multiple of 4, and setting its low bit, for instance A to B, changes the spelling but not
    // the decoded bytes. Comparing decoded bytes alone would accept it.
    size_t v = std::strchr(alpha, noncanon.back()) - alpha;
    noncanon.back() = alpha[v | 1];
  }
  // Includes the closing brace, so the claims it is appended to are left open.
  const std::string iss_aud = ",\"iss\":\"quazimbrel\",\"aud\":\"api\"}";
  // The rows made with signed_token carry a valid signature, so their results come from the claims
  // alone. A wrong or absent issuer or audience is reported as an invalid signature, while a
  // missing or ill-typed exp is a format error. The row with a NUL passes its length of 14
  // explicitly, because building the string from the literal alone would stop at the NUL.
  struct Case {
    std::string name, token;
    QZ_AuthResult want;
  } cases[] = {
      {"header changed", flip(good, 0), QZ_AUTH_INVALID_SIGNATURE},
      {"claims changed", flip(good, d1 + 1), QZ_AUTH_INVALID_SIGNATURE},
      {"signature changed", flip(good, d2 + 1), QZ_AUTH_INVALID_SIGNATURE},
      {"signature outside alphabet", with_sig("*" + sig.substr(1)), QZ_AUTH_INVALID_FORMAT},
      {"single dot", good.substr(0, d2), QZ_AUTH_INVALID_FORMAT},
      {"no dot", "abc", QZ_AUTH_INVALID_FORMAT},
      {"signature too long", with_sig(std::string(400, 'A')), QZ_AUTH_INVALID_FORMAT},
      {"signature padded", with_sig(sig + "="), QZ_AUTH_INVALID_SIGNATURE},
      {"signature low bits set", with_sig(noncanon), QZ_AUTH_INVALID_SIGNATURE},
      {"signature with a trailing char", with_sig(sig + "A"), QZ_AUTH_INVALID_SIGNATURE},
      {"signature empty", with_sig(""), QZ_AUTH_INVALID_SIGNATURE},
      {"alg none",
       b64("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." +
           b64("{\"sub\":\"x\",\"exp\":2000" + iss_aud) + ".",
       QZ_AUTH_INVALID_SIGNATURE},
      {"claims not JSON", signed_token(kHs256, "{\"sub\":\"x\",\"exp\":2000"),
       QZ_AUTH_INVALID_FORMAT},
      {"claims an array", signed_token(kHs256, "[1,2]"), QZ_AUTH_INVALID_FORMAT},
      {"claims with NUL", signed_token(kHs256, std::string("{\"exp\":2000}\0x", 14)),
       QZ_AUTH_INVALID_FORMAT},
      {"exp missing", signed_token(kHs256, "{\"sub\":\"x\"" + iss_aud), QZ_AUTH_INVALID_FORMAT},
      {"exp a string", signed_token(kHs256, "{\"exp\":\"2000\"" + iss_aud), QZ_AUTH_INVALID_FORMAT},
      {"exp negative", signed_token(kHs256, "{\"exp\":-1" + iss_aud), QZ_AUTH_INVALID_FORMAT},
      {"exp fractional", signed_token(kHs256, "{\"exp\":2000.5" + iss_aud), QZ_AUTH_INVALID_FORMAT},
      {"exp nested only", signed_token(kHs256, "{\"x\":{\"exp\":2000}" + iss_aud),
       QZ_AUTH_INVALID_FORMAT},
      {"iss wrong", signed_token(kHs256, "{\"exp\":2000,\"iss\":\"evil\",\"aud\":\"api\"}"),
       QZ_AUTH_INVALID_SIGNATURE},
      {"iss not a string", signed_token(kHs256, "{\"exp\":2000,\"iss\":1,\"aud\":\"api\"}"),
       QZ_AUTH_INVALID_SIGNATURE},
      {"iss missing", signed_token(kHs256, "{\"exp\":2000,\"aud\":\"api\"}"),
       QZ_AUTH_INVALID_SIGNATURE},
      {"aud wrong", signed_token(kHs256, "{\"exp\":2000,\"iss\":\"quazimbrel\",\"aud\":\"web\"}"),
       QZ_AUTH_INVALID_SIGNATURE},
      {"aud missing", signed_token(kHs256, "{\"exp\":2000,\"iss\":\"quazimbrel\"}"),
       QZ_AUTH_INVALID_SIGNATURE},
      {"sub too long",
       signed_token(kHs256, "{\"sub\":\"" + std::string(256, 's') + "\",\"exp\":2000" + iss_aud),
       QZ_AUTH_INVALID_FORMAT},
      {"exp past", signed_token(kHs256, "{\"exp\":100" + iss_aud), QZ_AUTH_EXPIRED},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(auth_verify_jwt(a.m, cs.token.c_str(), nullptr), cs.want) << cs.name;
  }
  EXPECT_EQ(auth_verify_jwt(a.m, nullptr, nullptr), QZ_AUTH_MISSING);

  // A "sub" nested in another member is not the subject; escapes are decoded.
  QZ_Identity ident{};
  // iat is taken as the authentication time, here 7; without it the current time is used.
  std::string nested =
      signed_token(kHs256, "{\"x\":{\"sub\":\"admin\"},\"exp\":2000,\"iat\":7" + iss_aud);
  ASSERT_EQ(auth_verify_jwt(a.m, nested.c_str(), &ident), QZ_AUTH_SUCCESS);
  // Only a top-level sub counts. Taking the nested one would turn the bearer into admin; without
  // one the subject is "unknown".
  EXPECT_STREQ(ident.subject, "unknown");
  EXPECT_EQ(ident.auth_time, 7u);
  auth_free_identity(&ident);
  std::string escaped = signed_token(kHs256, "{\"sub\":\"a\\u0041\\\"\",\"exp\":2000" + iss_aud);
  ASSERT_EQ(auth_verify_jwt(a.m, escaped.c_str(), &ident), QZ_AUTH_SUCCESS);
  EXPECT_STREQ(ident.subject, "aA\"");
  auth_free_identity(&ident);
}

TEST(AuthTokens, ClaimsHoldingANulAreRefused) {
  QZ_AuthConfig c = jwt_config();
  c.jwt.issuer = "https://idp";
  c.jwt.audience = "api";
  Manager a(&c);
  FakeClock clock(1000);
  // Raw literals leave the backslashes for the JSON parser to see. The text starts with a comma
  // and closes the object, so the claims in front of it stay open.
  const std::string rest = R"(,"exp":2000,"iss":"https://idp","aud":"api"})";
  struct Case {
    const char* what;
    std::string claims;
    QZ_AuthResult want;
    const char* subject;  // on success
  } cases[] = {
      {"subject", R"({"sub":"admin\u0000x")" + rest, QZ_AUTH_INVALID_FORMAT, nullptr},
      {"issuer", R"({"sub":"u","exp":2000,"iss":"https://idp\u0000evil","aud":"api"})",
       QZ_AUTH_INVALID_FORMAT, nullptr},
      {"audience", R"({"sub":"u","exp":2000,"iss":"https://idp","aud":"api\u0000"})",
       QZ_AUTH_INVALID_FORMAT, nullptr},
      {"a member name that would read as a second sub",
       R"({"sub":"alice","sub\u0000x":"admin")" + rest, QZ_AUTH_INVALID_FORMAT, nullptr},
      {"a claim nobody reads", R"({"sub":"u","note":["\u0000"])" + rest, QZ_AUTH_INVALID_FORMAT,
       nullptr},
      {"an escaped backslash before u0000 is plain text", R"({"sub":"a\\u0000")" + rest,
       QZ_AUTH_SUCCESS, "a\\u0000"},
      {"other escapes still decode", R"({"sub":"\u0030\u0001\\\u0041")" + rest, QZ_AUTH_SUCCESS,
       "0\x01\\A"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    QZ_Identity ident{};
    const QZ_AuthResult got = auth_verify_jwt(a.m, signed_token(kHs256, cs.claims).c_str(), &ident);
    EXPECT_EQ(got, cs.want);
    if (got == QZ_AUTH_SUCCESS && cs.subject) {
      EXPECT_STREQ(ident.subject, cs.subject);
    }
    // Also runs after a refusal, which is why the identity is zeroed on each pass.
    auth_free_identity(&ident);
  }
}

TEST(AuthTokens, NotBeforeAndIssuedAtInTheFutureAreRefused) {
  FakeClock clock(10000);
  QZ_AuthConfig c = jwt_config();
  Manager def(&c);  // skew 60
  // Far beyond the current time of 10000, so in the rows that use it only nbf and iat decide the
  // result.
  const std::string exp = R"("exp":20000)";
  // An nbf of the wrong type is a format error, while an iat that is not a number is ignored and
  // the current time stands in. In the last row now + 60 would wrap to 58, below both claims, and
  // a valid token would be refused. The auth_time of a failing row is not compared.
  struct Case {
    const char* what;
    std::string claims;
    uint64_t now;
    QZ_AuthResult want;
    uint64_t auth_time;  // on success
  } cases[] = {
      {"nbf at now + skew", "{" + exp + R"(,"nbf":10060})", 10000, QZ_AUTH_SUCCESS, 10000},
      {"nbf past now + skew", "{" + exp + R"(,"nbf":10061})", 10000, QZ_AUTH_EXPIRED, 0},
      {"nbf past", "{" + exp + R"(,"nbf":0})", 10000, QZ_AUTH_SUCCESS, 10000},
      {"nbf a string", "{" + exp + R"(,"nbf":"1"})", 10000, QZ_AUTH_INVALID_FORMAT, 0},
      {"nbf negative", "{" + exp + R"(,"nbf":-1})", 10000, QZ_AUTH_INVALID_FORMAT, 0},
      {"nbf fractional", "{" + exp + R"(,"nbf":100.5})", 10000, QZ_AUTH_INVALID_FORMAT, 0},
      {"iat at now + skew", "{" + exp + R"(,"iat":10060})", 10000, QZ_AUTH_SUCCESS, 10060},
      {"iat past now + skew", "{" + exp + R"(,"iat":10061})", 10000, QZ_AUTH_EXPIRED, 0},
      {"iat far in the future", "{" + exp + R"(,"iat":1e30})", 10000, QZ_AUTH_EXPIRED, 0},
      {"iat that is no number is ignored", "{" + exp + R"(,"iat":"later"})", 10000, QZ_AUTH_SUCCESS,
       10000},
      // now + skew saturates rather than wrapping below the claims.
      {"now + skew past 2^64", R"({"exp":18446744073709551615,"nbf":10000,"iat":10000})",
       UINT64_MAX - 1, QZ_AUTH_SUCCESS, 10000},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    g_fake_now = cs.now;
    QZ_Identity ident{};
    const QZ_AuthResult got =
        auth_verify_jwt(def.m, signed_token(kHs256, cs.claims).c_str(), &ident);
    EXPECT_EQ(got, cs.want);
    if (got == QZ_AUTH_SUCCESS) {
      EXPECT_EQ(ident.auth_time, cs.auth_time);
    }
    auth_free_identity(&ident);
  }
  // The configured skew applies on this side too.
  c.jwt.clock_skew_seconds = 5;
  Manager five(&c);
  // With a leeway of 5 the limit is 10005; under the default of 60 both tokens below would pass.
  g_fake_now = 10000;
  EXPECT_EQ(auth_verify_jwt(five.m, signed_token(kHs256, "{" + exp + R"(,"nbf":10005})").c_str(),
                            nullptr),
            QZ_AUTH_SUCCESS);
  EXPECT_EQ(auth_verify_jwt(five.m, signed_token(kHs256, "{" + exp + R"(,"nbf":10006})").c_str(),
                            nullptr),
            QZ_AUTH_EXPIRED);
}

TEST(AuthTokens, SkewBoundaryAndSaturation) {
  FakeClock clock(10000);
  QZ_AuthConfig c = jwt_config();
  Manager def(&c);
  // A lifetime of 0 puts the expiry at the issue time, 10000, so what remains is the leeway alone:
  // 10060 passes and 10061 does not.
  std::string tok = issue(def.m, "dave", 0);
  g_fake_now = 10060;
  EXPECT_EQ(auth_verify_jwt(def.m, tok.c_str(), nullptr), QZ_AUTH_SUCCESS);
  g_fake_now = 10061;
  EXPECT_EQ(auth_verify_jwt(def.m, tok.c_str(), nullptr), QZ_AUTH_EXPIRED);

  c.jwt.clock_skew_seconds = 5;
  // It accepts the token issued by the other manager because both hold the same secret; only the
  // leeway differs, moving the limit to 10005.
  Manager five(&c);
  g_fake_now = 10005;
  EXPECT_EQ(auth_verify_jwt(five.m, tok.c_str(), nullptr), QZ_AUTH_SUCCESS);
  g_fake_now = 10006;
  EXPECT_EQ(auth_verify_jwt(five.m, tok.c_str(), nullptr), QZ_AUTH_EXPIRED);

  // exp + skew saturates instead of wrapping to a past time.
  c.jwt.clock_skew_seconds = UINT64_MAX;
  Manager huge(&c);
  g_fake_now = UINT64_MAX;
  EXPECT_EQ(auth_verify_jwt(huge.m, tok.c_str(), nullptr), QZ_AUTH_SUCCESS);
  // Time must go back before issuing. Now plus the lifetime overflows as well, so the expiry has
  // to be capped rather than wrapped to 9999.
  g_fake_now = 10000;
  std::string forever = issue(def.m, "eve", UINT64_MAX);
  g_fake_now = UINT64_MAX - 1;
  EXPECT_EQ(auth_verify_jwt(def.m, forever.c_str(), nullptr), QZ_AUTH_SUCCESS);
}

TEST(AuthTokens, SecretsShorterThan32BytesAreRefused) {
  const char thirty_two[] = "0123456789abcdef0123456789abcdef";
  // Both configurations point at the same characters, so the length of 31 against 32 is the only
  // difference.
  QZ_AuthConfig c31 = jwt_config(thirty_two, 31);
  QZ_AuthConfig c32 = jwt_config(thirty_two, 32);
  QZ_AuthConfig none = jwt_config(nullptr);
  Manager a31(&c31), a32(&c32), a0(&none);
  std::string tok = issue(a32.m, "frank", 100);
  ASSERT_FALSE(tok.empty());
  EXPECT_EQ(auth_verify_jwt(a32.m, tok.c_str(), nullptr), QZ_AUTH_SUCCESS);
  EXPECT_TRUE(issue(a31.m, "frank", 100).empty());
  EXPECT_TRUE(issue(a0.m, "frank", 100).empty());
  // A short or absent secret does not stop the manager from being created; it makes issuing fail
  // and verification refuse even a token signed with the longer secret.
  EXPECT_EQ(auth_verify_jwt(a31.m, tok.c_str(), nullptr), QZ_AUTH_INVALID_SIGNATURE);
  EXPECT_EQ(auth_verify_jwt(a0.m, tok.c_str(), nullptr), QZ_AUTH_INVALID_SIGNATURE);
  // secret_len 0 takes the string length: the same key as 32 explicit bytes.
  QZ_AuthConfig cz = jwt_config(thirty_two, 0);
  Manager az(&cz);
  EXPECT_EQ(auth_verify_jwt(az.m, tok.c_str(), nullptr), QZ_AUTH_SUCCESS);
}

TEST(AuthDispatch, TypeChoosesTheCheck) {
  // The secret is set for each type, because issuing a key or a token works whatever the type; the
  // type only decides what auth_authenticate accepts.
  QZ_AuthConfig c = jwt_config();
  struct Types {
    QZ_AuthType type;
    QZ_AuthResult for_key, for_token;
  } rows[] = {
      {QZ_AUTH_API_KEY, QZ_AUTH_SUCCESS, QZ_AUTH_INVALID_FORMAT},
      {QZ_AUTH_JWT, QZ_AUTH_INVALID_FORMAT, QZ_AUTH_SUCCESS},
      {7, QZ_AUTH_SUCCESS, QZ_AUTH_SUCCESS},  // unknown type: by the presence of a '.'
  };
  for (const Types& r : rows) {
    c.type = r.type;
    Manager a(&c);
    char key[65], id[33];
    ASSERT_EQ(auth_generate_api_key(a.m, nullptr, 0, key, id), 0);
    std::string tok = issue(a.m, "gina", 100);
    QZ_Identity ident{};
    // In token mode a key fails for lack of dots, and in key mode a token is not 64 hexadecimal
    // digits, so both mismatches are format errors.
    EXPECT_EQ(auth_authenticate(a.m, key, &ident), r.for_key) << r.type;
    auth_free_identity(&ident);
    EXPECT_EQ(auth_authenticate(a.m, tok.c_str(), &ident), r.for_token) << r.type;
    auth_free_identity(&ident);
    EXPECT_EQ(auth_authenticate(a.m, "", nullptr), QZ_AUTH_MISSING);
  }
  // Without authentication an arbitrary non-empty credential passes as "anonymous", but an empty
  // or null one is still reported as missing.
  Manager anon;  // defaults: QZ_AUTH_NONE
  QZ_Identity ident{};
  ASSERT_EQ(auth_authenticate(anon.m, "x", &ident), QZ_AUTH_SUCCESS);
  EXPECT_STREQ(ident.subject, "anonymous");
  EXPECT_EQ(ident.key_id, nullptr);
  auth_free_identity(&ident);
  EXPECT_EQ(auth_authenticate(anon.m, "", nullptr), QZ_AUTH_MISSING);
  EXPECT_EQ(auth_authenticate(anon.m, nullptr, nullptr), QZ_AUTH_MISSING);
  EXPECT_EQ(auth_authenticate(nullptr, "x", nullptr), QZ_AUTH_MISSING);
}

TEST(AuthDispatch, ResultTexts) {
  EXPECT_STREQ(auth_result_string(QZ_AUTH_SUCCESS), "Authentication successful");
  EXPECT_STREQ(auth_result_string(QZ_AUTH_INVALID_KEY), "Invalid API key");
  EXPECT_STREQ(auth_result_string(QZ_AUTH_EXPIRED), "Token expired");
  EXPECT_STREQ(auth_result_string(QZ_AUTH_INVALID_SIGNATURE), "Invalid signature");
  EXPECT_STREQ(auth_result_string(QZ_AUTH_INVALID_FORMAT), "Malformed credential");
  EXPECT_STREQ(auth_result_string(QZ_AUTH_MISSING), "No credentials provided");
  // Codes on either side of the known range get the fallback text, so the result is printable for
  // them too.
  EXPECT_STREQ(auth_result_string(6), "Unknown error");
  EXPECT_STREQ(auth_result_string(-1), "Unknown error");
}

}  // namespace

}  // namespace auth_manager_test
