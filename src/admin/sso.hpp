// Single sign-on internals shared with the tests: the HTTP seam, the SAML reader and the text
// builders.
#pragma once

#include <string>

#include "admin/sso.h"

namespace qz::sso {

// Where discovery, code exchange and refresh would send their requests. The built-in transport
// writes the fixed "unavailable" line and fails; tests install a fake.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool get(const std::string& url) = 0;
  virtual bool post(const std::string& url, const std::string& form) = 0;
};

// Installs `t` on the manager (null: back to the built-in one); not thread-safe with requests.
void set_transport(QZ_SSOManager* mgr, Transport* t);
// Fills the endpoints as a successful discovery would, marking the manager discovered.
void set_endpoints(QZ_SSOManager* mgr, const char* authorization, const char* token,
                   const char* jwks, const char* userinfo);

// Decodes a base64url or standard base64 assertion and reads its subject, e-mail, name, groups
// and times; null when it cannot be decoded, holds a NUL byte or a present time cannot be parsed.
// is_admin is 0.
QZ_SSOToken* saml_read_assertion(const char* assertion);

// RFC 3986 percent-encoding; unreserved characters stay literal.
void percent_encode_append(std::string& out, const char* s);

}  // namespace qz::sso
