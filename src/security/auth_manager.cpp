// API keys (only their SHA-256 is kept) and HS256 tokens over the shared HMAC.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/capi.hpp"
#include "core/clock.hpp"
#include "core/json_ptr.hpp"
#include "features/json.h"
#include "security/auth.h"
#include "security/auth_internal.hpp"
#include "security/crypto_internal.hpp"

namespace qz {
namespace {

// Issues and checks two kinds of credential, random API keys and HMAC-signed tokens, and turns an
// accepted one into a QZ_Identity. The manager holds a fixed key table and a copy of the
// configuration. Functions that touch the table take its rwlock, shared for lookups and listing,
// exclusive for changes; the token paths read just the configuration and take no lock.
// auth_authenticate picks the checker from the configured type. Time comes from auth_now, which
// reads this process-wide clock pointer, so a replaced clock affects key and token expiry alike.
std::atomic<AuthClock> g_clock{nullptr};

constexpr size_t kMaxKeys = 256;
constexpr size_t kMaxClaimText = 255;  // longest subject, issuer or audience a token carries
// Smallest output buffer auth_generate_jwt accepts at all; the real token length is checked again
// once it is known.
constexpr size_t kMinTokenSize = 256;
constexpr size_t kMaxSigBytes = 64;  // decode capacity for the signature segment
constexpr size_t kMaxClaimsBytes = 4096;
constexpr char kHeaderJson[] = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";

// One slot of the key table. key_id holds 32 characters and key_hash 64, each with a terminator.
// description is malloc'd and owned by the table, or null. expires_at of 0 means no expiry.
// Revoking clears enabled but keeps the slot, so revoked keys still count towards kMaxKeys.
struct KeyEntry {
  char key_id[33];
  char key_hash[65];
  char* description;
  uint64_t created_at;
  uint64_t expires_at;
  int enabled;
};

// The copy comes from malloc because these strings are released with std::free, some of them by
// auth_free_identity and auth_free_api_keys. Null means either a null input or a failed
// allocation.
char* dup_or_null(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out) std::memcpy(out, s, n + 1);
  return out;
}

// Wipes a buffer when it leaves scope, whichever way.
struct WipeGuard {
  void* p;
  size_t n;
  ~WipeGuard() { secure_wipe(p, n); }
};

// Returns -1 for a non-hex character, which the caller must test before shifting the value into a
// byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends s JSON-escaped; false when it is too long or holds bytes that escaping would drop.
bool append_escaped(std::string& out, const char* s) {
  size_t n = std::strlen(s);
  // The limit counts characters before escaping: 255 quotes are accepted and grow to 510
  // characters.
  if (n > kMaxClaimText) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    // Quote and backslash are the two printable characters JSON requires escaped, so a"b is
    // written as a\"b. Bytes from 0x80 up pass through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// Reserves the padded base64 length plus one spare byte, then trims to the count the encoder
// returns. For a 32-byte MAC that is 4 * 11 + 1 = 45 bytes reserved.
std::string b64(const void* data, size_t len) {
  std::string s(4 * ((len + 2) / 3) + 1, '\0');
  size_t n = base64url_encode(static_cast<const uint8_t*>(data), len, s.data());
  s.resize(n);
  return s;
}

// A JSON number as a non-negative whole uint64 (values at or past 2^64 saturate).
bool whole_number(const QZ_JsonValue* v, uint64_t* out) {
  // A missing claim arrives here as null and fails like one of the wrong type; callers decide
  // whether the claim was optional.
  if (!v || v->type != QZ_JSON_NUMBER) return false;
  double d = v->data.number;
  // Rejects infinities, NaN, negatives and fractions such as 1.5. The range test that follows
  // matters because converting a double of 2^64 or more to uint64_t is undefined.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d)) return false;
  *out = d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
  return true;
}

}  // namespace

uint64_t auth_now() noexcept {
  // Loads the pointer once, so a concurrent set_auth_clock(nullptr) cannot turn it null between
  // the test and the call.
  AuthClock c = g_clock.load(std::memory_order_acquire);
  return c ? c() : qz::wall_seconds_now();
}

void set_auth_clock(AuthClock clock) noexcept { g_clock.store(clock, std::memory_order_release); }

}  // namespace qz

// State behind the C handle. config is a plain copy, so the secret, issuer and audience strings
// still belong to the caller and must outlive the manager. Slots below key_count are in use.
// rwlock guards keys and key_count; config is not changed after auth_create.
struct QZ_AuthManager {
  QZ_AuthConfig config{};
  qz::KeyEntry keys[qz::kMaxKeys]{};
  size_t key_count = 0;
  mutable std::shared_mutex rwlock;

  // Frees the descriptions before the wipe, which would erase their pointers. No lock is taken, so
  // other calls on the manager must have finished.
  ~QZ_AuthManager() {
    for (size_t i = 0; i < key_count; ++i) std::free(keys[i].description);
    qz::secure_wipe(keys, sizeof keys);
  }

  // The HMAC key, or an empty view when none is usable (absent or too short).
  std::string_view secret() const {
    const char* s = config.jwt.secret;
    if (!s) return {};
    // A secret_len of 0 means a null-terminated secret. Keys containing zero bytes need an
    // explicit length, or strlen would cut them short.
    size_t n = config.jwt.secret_len ? config.jwt.secret_len : std::strlen(s);
    if (n < qz::kMinHmacKeyBytes) return {};
    return {s, n};
  }

  // Callers check that secret() is not empty first; this method does not, and would otherwise
  // compute a MAC under an empty key.
  void sign(std::string_view input, uint8_t mac[32]) const {
    std::string_view k = secret();
    qz::hmac_sha256(k.data(), k.size(), input.data(), input.size(), mac);
  }

  uint64_t skew() const {
    // Zero selects the default of 60 seconds, so the smallest tolerance that can be configured is
    // 1.
    return config.jwt.clock_skew_seconds ? config.jwt.clock_skew_seconds : 60;
  }
};

namespace {

// Fills the caller's record with its own copies, to be released by auth_free_identity. A null id
// means the caller wants just the verdict. Strings already in the record are overwritten without
// being freed.
void fill_identity(QZ_Identity* id, const char* subject, const char* key_id, uint64_t auth_time,
                   uint64_t expires_at) {
  if (!id) return;
  *id = QZ_Identity{};
  id->subject = qz::dup_or_null(subject);
  id->key_id = qz::dup_or_null(key_id);
  id->auth_time = auth_time;
  id->expires_at = expires_at;
}

// A configured claim (iss or aud) must be present as a string equal to the setting.
bool claim_matches(const QZ_JsonValue* claims, const char* name, const char* expected) {
  // A setting left null places no demand on the token.
  if (!expected) return true;
  const QZ_JsonValue* v = json_object_get(claims, name);
  return v && v->type == QZ_JSON_STRING && std::strcmp(v->data.string, expected) == 0;
}

// Checks run from the outside in: shape, MAC, claims encoding, JSON, times, then issuer and
// audience. The claims are not decoded until the MAC matches, so the parser sees only text signed
// with the secret. The header is covered by the MAC but its fields are not read; HS256 is the one
// algorithm applied.
QZ_AuthResult verify_jwt(QZ_AuthManager* auth, const char* token, QZ_Identity* identity) {
  using namespace qz;
  if (!auth || !token) return QZ_AUTH_MISSING;
  std::string_view t(token);
  size_t dot1 = t.find('.');
  if (dot1 == std::string_view::npos) return QZ_AUTH_INVALID_FORMAT;
  size_t dot2 = t.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return QZ_AUTH_INVALID_FORMAT;
  // Must come before sign(), which would otherwise run with an empty key.
  if (auth->secret().empty()) return QZ_AUTH_INVALID_SIGNATURE;

  uint8_t expected[32];
  WipeGuard wipe_expected{expected, sizeof expected};
  // The MAC covers the header, the first dot and the claims exactly as they were sent, the same
  // span auth_generate_jwt signs.
  auth->sign(t.substr(0, dot2), expected);

  std::string_view sig = t.substr(dot2 + 1);
  {
    // The lenient decode only tells a malformed segment from a wrong one; the MAC is compared
    // against the one canonical spelling.
    uint8_t scratch[kMaxSigBytes];
    WipeGuard wipe_scratch{scratch, sizeof scratch};
    // In and out parameter: the capacity going in, the decoded length coming out.
    size_t cap = sizeof scratch;
    if (base64url_decode(sig.data(), sig.size(), scratch, &cap) != 0) return QZ_AUTH_INVALID_FORMAT;
  }
  uint8_t presented[32];
  WipeGuard wipe_presented{presented, sizeof presented};
  if (!base64url_decode_sig32(sig.data(), sig.size(), presented)) return QZ_AUTH_INVALID_SIGNATURE;
  // The comparison takes constant time so that its duration does not show how many leading bytes
  // of a guess were right.
  if (!constant_time_equal(presented, expected, 32)) return QZ_AUTH_INVALID_SIGNATURE;

  std::string_view seg = t.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string text(kMaxClaimsBytes + 1, '\0');
  size_t len = kMaxClaimsBytes;
  if (base64url_decode(seg.data(), seg.size(), reinterpret_cast<uint8_t*>(text.data()), &len) != 0)
    return QZ_AUTH_INVALID_FORMAT;
  text.resize(len);
  // Needs the decoded length, which is lost in the next step because json_parse takes a C string.
  if (!claims_text_clean(text.data(), text.size())) return QZ_AUTH_INVALID_FORMAT;

  qz::JsonPtr claims(json_parse(text.c_str(), nullptr));
  if (!claims || claims->type != QZ_JSON_OBJECT) return QZ_AUTH_INVALID_FORMAT;

  uint64_t exp = 0;
  if (!whole_number(json_object_get(claims.get(), "exp"), &exp)) return QZ_AUTH_INVALID_FORMAT;
  // A "nbf" that cannot be read cannot be honoured, so it refuses the token as "exp" would.
  uint64_t nbf = 0;
  const QZ_JsonValue* nbf_v = json_object_get(claims.get(), "nbf");
  if (nbf_v && !whole_number(nbf_v, &nbf)) return QZ_AUTH_INVALID_FORMAT;
  const QZ_JsonValue* sub = json_object_get(claims.get(), "sub");
  const char* subject = "unknown";
  if (sub && sub->type == QZ_JSON_STRING) {
    if (std::strlen(sub->data.string) > kMaxClaimText) return QZ_AUTH_INVALID_FORMAT;
    subject = sub->data.string;
  }

  uint64_t now = auth_now();
  uint64_t skew = auth->skew();
  // Saturates instead of wrapping, since a wrapped sum would make a far-future expiry look past.
  // With exp 1000 and skew 60 the limit is 1060: the token passes at 1060 and is refused at 1061.
  uint64_t limit = exp > UINT64_MAX - skew ? UINT64_MAX : exp + skew;
  if (limit < now) return QZ_AUTH_EXPIRED;
  // Not yet valid, or issued in the future: the same skew, on the other side of now.
  uint64_t latest = now > UINT64_MAX - skew ? UINT64_MAX : now + skew;
  uint64_t iat = now;
  uint64_t v = 0;
  // iat is optional. When missing or unreadable it stays at now, which passes the future check and
  // becomes the identity's auth_time.
  if (whole_number(json_object_get(claims.get(), "iat"), &v)) iat = v;
  // A token that is not valid yet shares the result code of one that has run out.
  if (nbf > latest || iat > latest) return QZ_AUTH_EXPIRED;
  if (!claim_matches(claims.get(), "iss", auth->config.jwt.issuer) ||
      !claim_matches(claims.get(), "aud", auth->config.jwt.audience))
    return QZ_AUTH_INVALID_SIGNATURE;

  // fill_identity copies subject, which may point into the claims tree freed when this function
  // returns.
  fill_identity(identity, subject, nullptr, iat, exp);
  return QZ_AUTH_SUCCESS;
}

// Decodes the 64 hex digits to 32 bytes, hashes those bytes and looks the digest up. Hashing bytes
// rather than text makes upper and lower case spellings of a key equal.
QZ_AuthResult verify_api_key(QZ_AuthManager* auth, const char* api_key, QZ_Identity* identity) {
  using namespace qz;
  if (!auth || !api_key) return QZ_AUTH_MISSING;
  if (std::strlen(api_key) != 64) return QZ_AUTH_INVALID_FORMAT;
  uint8_t raw[32];
  WipeGuard wipe_raw{raw, sizeof raw};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(api_key[2 * i]);
    int lo = hex_value(api_key[2 * i + 1]);
    if (hi < 0 || lo < 0) return QZ_AUTH_INVALID_FORMAT;
    // For example "a7" gives 10 << 4 | 7 = 167.
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  uint8_t digest[32];
  WipeGuard wipe_digest{digest, sizeof digest};
  sha256(raw, sizeof raw, digest);
  // Clears the key at once rather than at scope exit, so it does not linger while waiting for the
  // lock.
  secure_wipe(raw, sizeof raw);
  char hash[65];
  hex_encode(digest, 32, hash);

  std::shared_lock lock(auth->rwlock);
  uint64_t now = auth_now();
  for (size_t i = 0; i < auth->key_count; ++i) {
    const KeyEntry& e = auth->keys[i];
    // Entries are zero-filled past their text, so the 65 bytes compare whole.
    if (!constant_time_equal(e.key_hash, hash, sizeof hash)) continue;
    // The first entry with this hash decides the outcome. Revocation is tested before expiry, so a
    // key that is both reports INVALID_KEY.
    if (!e.enabled) return QZ_AUTH_INVALID_KEY;
    // A key still works during the second equal to expires_at.
    if (e.expires_at != 0 && e.expires_at < now) return QZ_AUTH_EXPIRED;
    // An API key has no separate subject, so its id serves as both subject and key_id.
    fill_identity(identity, e.key_id, e.key_id, now, e.expires_at);
    return QZ_AUTH_SUCCESS;
  }
  return QZ_AUTH_INVALID_KEY;
}

// Copies at most `cap` characters of s into a zero-filled field of cap + 1 bytes.
void copy_field(char* field, size_t cap, const char* s) {
  std::memset(field, 0, cap + 1);
  // strncpy adds no terminator when s has cap or more characters; the zero left at field[cap] by
  // the memset provides it.
  std::strncpy(field, s, cap);
}

}  // namespace

extern "C" {

QZ_API void auth_config_init(QZ_AuthConfig* config) {
  if (!config) return;
  *config = QZ_AuthConfig{};
  config->type = QZ_AUTH_NONE;
  config->jwt.clock_skew_seconds = 60;
}

QZ_API QZ_AuthManager* auth_create(const QZ_AuthConfig* config) {
  return qz::guarded<QZ_AuthManager*>(nullptr, [&]() -> QZ_AuthManager* {
    auto* m = new (std::nothrow) QZ_AuthManager;
    if (!m) return nullptr;
    if (config) {
      // Copies the pointers inside the configuration, not the text they point to.
      m->config = *config;
    } else {
      auth_config_init(&m->config);
    }
    return m;
  });
}

QZ_API void auth_destroy(QZ_AuthManager* auth) { delete auth; }

// Needs room for 65 characters in key_out and 33 in key_id_out, terminators included. The key
// leaves through key_out this once; the table keeps its hash.
QZ_API int auth_generate_api_key(QZ_AuthManager* auth, const char* description, uint64_t expires_at,
                                 char* key_out, char* key_id_out) {
  if (!auth || !key_out || !key_id_out) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(auth->rwlock);
    if (auth->key_count >= qz::kMaxKeys) return -1;
    uint8_t id[16];
    uint8_t raw[32];
    qz::WipeGuard wipe_raw{raw, sizeof raw};
    // Both draws happen before the slot is touched, so a failure leaves the table unchanged.
    if (!qz::random_bytes(id, sizeof id) || !qz::random_bytes(raw, sizeof raw)) {
      std::fputs("Quazimbrel auth: FATAL: could not obtain cryptographic randomness\n", stderr);
      return -1;
    }
    uint8_t digest[32];
    qz::WipeGuard wipe_digest{digest, sizeof digest};
    qz::sha256(raw, sizeof raw, digest);
    qz::KeyEntry& e = auth->keys[auth->key_count];
    // Zeroes the whole slot, as the 65-byte hash comparison expects.
    e = qz::KeyEntry{};
    qz::hex_encode(id, sizeof id, e.key_id);
    qz::hex_encode(digest, sizeof digest, e.key_hash);
    e.description = qz::dup_or_null(description);
    e.created_at = qz::auth_now();
    e.expires_at = expires_at;
    e.enabled = 1;
    // The entry starts to count only after its fields are set.
    ++auth->key_count;
    std::memcpy(key_id_out, e.key_id, sizeof e.key_id);
    qz::hex_encode(raw, sizeof raw, key_out);
    return 0;
  });
}

QZ_API int auth_add_api_key(QZ_AuthManager* auth, const char* key_id, const char* key_hash,
                            const char* description, uint64_t expires_at) {
  if (!auth || !key_id || !key_hash) return -1;
  // An id that would be cut, or one already in the table, could never be revoked by the id the
  // caller holds: revocation compares whole ids and disables only the first match.
  if (std::strlen(key_id) > sizeof(qz::KeyEntry::key_id) - 1) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(auth->rwlock);
    if (auth->key_count >= qz::kMaxKeys) return -1;
    for (size_t i = 0; i < auth->key_count; ++i)
      if (std::strcmp(auth->keys[i].key_id, key_id) == 0) return -1;
    qz::KeyEntry& e = auth->keys[auth->key_count];
    e = qz::KeyEntry{};
    copy_field(e.key_id, 32, key_id);
    // The hash is matched byte for byte against hex_encode's output, so it must use the same
    // letter case. Text past 64 characters is dropped.
    copy_field(e.key_hash, 64, key_hash);
    e.description = qz::dup_or_null(description);
    e.created_at = qz::auth_now();
    e.expires_at = expires_at;
    e.enabled = 1;
    ++auth->key_count;
    return 0;
  });
}

// Takes effect from the next lookup. Revoking a key twice succeeds both times, because the entry
// stays in the table.
QZ_API int auth_revoke_api_key(QZ_AuthManager* auth, const char* key_id) {
  if (!auth || !key_id) return -1;
  return qz::guarded(-1, [&] {
    std::unique_lock lock(auth->rwlock);
    for (size_t i = 0; i < auth->key_count; ++i) {
      if (std::strcmp(auth->keys[i].key_id, key_id) == 0) {
        auth->keys[i].enabled = 0;
        return 0;
      }
    }
    return -1;
  });
}

// Returns deep copies the caller releases with auth_free_api_keys and the same count. An empty
// table is a success with a null array and a count of 0.
QZ_API int auth_list_api_keys(QZ_AuthManager* auth, QZ_APIKey** keys, size_t* count) {
  if (!auth || !keys || !count) return -1;
  return qz::guarded(-1, [&] {
    std::shared_lock lock(auth->rwlock);
    *keys = nullptr;
    *count = 0;
    if (auth->key_count == 0) return 0;
    auto* out = static_cast<QZ_APIKey*>(std::calloc(auth->key_count, sizeof(QZ_APIKey)));
    if (!out) return -1;
    for (size_t i = 0; i < auth->key_count; ++i) {
      const qz::KeyEntry& e = auth->keys[i];
      out[i].key_id = qz::dup_or_null(e.key_id);
      out[i].key_hash = qz::dup_or_null(e.key_hash);
      out[i].description = qz::dup_or_null(e.description);
      out[i].created_at = e.created_at;
      out[i].expires_at = e.expires_at;
      out[i].enabled = e.enabled;
    }
    *keys = out;
    *count = auth->key_count;
    return 0;
  });
}

QZ_API void auth_free_api_keys(QZ_APIKey* keys, size_t count) {
  if (!keys) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(keys[i].key_id);
    std::free(keys[i].key_hash);
    std::free(keys[i].description);
  }
  std::free(keys);
}

QZ_API QZ_AuthResult auth_verify_api_key(QZ_AuthManager* auth, const char* api_key,
                                         QZ_Identity* identity) {
  return qz::guarded<QZ_AuthResult>(QZ_AUTH_INVALID_KEY,
                                    [&] { return verify_api_key(auth, api_key, identity); });
}

// Builds header.claims, signs that text and appends the MAC as the third segment. token_out is
// written only on success.
QZ_API int auth_generate_jwt(QZ_AuthManager* auth, const char* subject, uint64_t expires_in,
                             char* token_out, size_t token_size) {
  if (!auth || !subject || !token_out || token_size < qz::kMinTokenSize) return -1;
  if (auth->secret().empty()) return -1;
  return qz::guarded(-1, [&] {
    uint64_t now = qz::auth_now();
    // Saturates on overflow. The largest uint64 has no exact double and rounds to 2^64, which
    // whole_number turns back into UINT64_MAX on verification.
    uint64_t exp = expires_in > UINT64_MAX - now ? UINT64_MAX : now + expires_in;
    std::string claims = "{\"sub\":\"";
    if (!qz::append_escaped(claims, subject)) return -1;
    claims += "\",\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(exp);
    for (auto [name, value] :
         {std::pair{"iss", auth->config.jwt.issuer}, std::pair{"aud", auth->config.jwt.audience}}) {
      if (!value) continue;
      claims += ",\"";
      claims += name;
      claims += "\":\"";
      if (!qz::append_escaped(claims, value)) return -1;
      claims += '"';
    }
    claims += '}';
    // The -1 leaves out the literal's terminator, so 27 bytes are encoded.
    std::string token = qz::b64(qz::kHeaderJson, sizeof qz::kHeaderJson - 1);
    token += '.';
    token += qz::b64(claims.data(), claims.size());
    uint8_t mac[32];
    qz::WipeGuard wipe_mac{mac, sizeof mac};
    // Signs before the second dot is added, to match the span verify_jwt hashes.
    auth->sign(token, mac);
    token += '.';
    token += qz::b64(mac, sizeof mac);
    if (token.size() + 1 > token_size) return -1;
    std::memcpy(token_out, token.c_str(), token.size() + 1);
    return 0;
  });
}

QZ_API QZ_AuthResult auth_verify_jwt(QZ_AuthManager* auth, const char* token,
                                     QZ_Identity* identity) {
  return qz::guarded<QZ_AuthResult>(QZ_AUTH_INVALID_SIGNATURE,
                                    [&] { return verify_jwt(auth, token, identity); });
}

QZ_API QZ_AuthResult auth_authenticate(QZ_AuthManager* auth, const char* credential,
                                       QZ_Identity* identity) {
  // An empty credential counts as missing even when the type is QZ_AUTH_NONE.
  if (!auth || !credential || !*credential) return QZ_AUTH_MISSING;
  int type = auth->config.type;
  if (type == QZ_AUTH_NONE) {
    return qz::guarded<QZ_AuthResult>(QZ_AUTH_MISSING, [&] {
      // With authentication off, a non-empty credential of whatever content yields "anonymous"
      // with no expiry.
      fill_identity(identity, "anonymous", nullptr, qz::auth_now(), 0);
      return QZ_AUTH_SUCCESS;
    });
  }
  if (type == QZ_AUTH_API_KEY) return auth_verify_api_key(auth, credential, identity);
  if (type == QZ_AUTH_JWT) return auth_verify_jwt(auth, credential, identity);
  // Other types accept both kinds. A dot settles which: hex keys cannot contain one, and a token
  // needs two.
  if (std::strchr(credential, '.')) return auth_verify_jwt(auth, credential, identity);
  return auth_verify_api_key(auth, credential, identity);
}

// Resetting the record makes a second call on it harmless, since free accepts null.
QZ_API void auth_free_identity(QZ_Identity* identity) {
  if (!identity) return;
  std::free(identity->subject);
  std::free(identity->key_id);
  *identity = QZ_Identity{};
}

// Returns static strings, which the caller must not free. The text for QZ_AUTH_EXPIRED also serves
// expired API keys.
QZ_API const char* auth_result_string(QZ_AuthResult result) {
  switch (result) {
    case QZ_AUTH_SUCCESS:
      return "Authentication successful";
    case QZ_AUTH_INVALID_KEY:
      return "Invalid API key";
    case QZ_AUTH_EXPIRED:
      return "Token expired";
    case QZ_AUTH_INVALID_SIGNATURE:
      return "Invalid signature";
    case QZ_AUTH_INVALID_FORMAT:
      return "Malformed credential";
    case QZ_AUTH_MISSING:
      return "No credentials provided";
    default:
      return "Unknown error";
  }
}

}  // extern "C"
