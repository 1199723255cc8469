// The policy file: a fixed-layout JSON text written by its own writer and read by a small
// reader of its own, which loops over nested structures instead of recursing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/capi.hpp"
#include "core/io.hpp"
#include "security/rbac.h"
#include "security/rbac_internal.hpp"

using qz::rbac::Role;
using qz::rbac::Rule;
using qz::rbac::User;

namespace {

// ---- writing ------------------------------------------------------------------------------

void put_string(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

std::string policy_text(const QZ_RBACManager& m) {
  std::string out = "{\n  \"roles\": [\n";
  for (size_t i = 0; i < m.roles.size(); ++i) {
    const Role& role = m.roles[i];
    out += "    {\n      \"name\": ";
    put_string(out, role.name);
    out += ",\n      \"inherits\": ";
    if (role.parent >= 0 && static_cast<size_t>(role.parent) < m.roles.size()) {
      put_string(out, m.roles[static_cast<size_t>(role.parent)].name);
    } else {
      out += "\"none\"";
    }
    out += ",\n      \"rules\": [\n";
    for (size_t j = 0; j < role.rules.size(); ++j) {
      out += "        { \"resource\": ";
      put_string(out, role.rules[j].resource);
      out += ", \"permissions\": " + std::to_string(role.rules[j].permissions) + " }";
      out += j + 1 < role.rules.size() ? ",\n" : "\n";
    }
    out += "      ]\n    }";
    out += i + 1 < m.roles.size() ? ",\n" : "\n";
  }
  out += "  ],\n  \"users\": [\n";
  for (size_t i = 0; i < m.users.size(); ++i) {
    const User& user = m.users[i];
    out += "    {\n      \"user_id\": ";
    put_string(out, user.id);
    out += ",\n      \"roles\": [";
    for (size_t j = 0; j < user.roles.size(); ++j) {
      if (j) out += ", ";
      put_string(out, user.roles[j]);
    }
    out += "]\n    }";
    out += i + 1 < m.users.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

// ---- reading ------------------------------------------------------------------------------

// Every step of the reader ends in one of these. `end` is the text running out where a token
// was expected: no error, the reader keeps what it has read.
enum class Step { ok, close, end, error };

class PolicyReader {
 public:
  PolicyReader(const char* begin, const char* end) : p_(begin), end_(end) {}

  // Fills `m`; false on a syntax error. A member named twice in one object is read as the last
  // of the two, as JSON parsers commonly read it, so that no other reader of the file sees other
  // users or rules than this one.
  bool read(QZ_RBACManager& m) {
    if (token() != Step::ok || *p_ != '{') return false;
    ++p_;
    Step s;
    std::string name;
    while ((s = member(name)) == Step::ok) {
      if (name == "roles") {
        if (*p_ != '[') return false;
        m.roles.clear();
        inherits_.clear();
        s = roles(m);
      } else if (name == "users") {
        if (*p_ != '[') return false;
        m.users.clear();
        s = users(m);
      } else {
        s = skip_any();
      }
      if (s != Step::ok) break;
    }
    if (s == Step::error) return false;
    for (const auto& [index, parent] : inherits_) {
      int at = m.role_index(parent.c_str());
      if (at >= 0) m.roles[index].parent = at;
    }
    return true;
  }

 private:
  // Skips white space to the next token: ok with p_ on it, end, or error for a control byte.
  Step token() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    if (p_ == end_) return Step::end;
    return static_cast<unsigned char>(*p_) < '!' ? Step::error : Step::ok;
  }

  // Inside an object or array: ok with p_ on the next item, or close after the `closing`
  // bracket. Commas between items are passed over.
  Step next_item(char closing) {
    for (;;) {
      Step s = token();
      if (s != Step::ok) return s;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == closing) {
        ++p_;
        return Step::close;
      }
      return Step::ok;
    }
  }

  // Inside an object: ok with the member's name read, its ':' passed and p_ on its value.
  Step member(std::string& name) {
    Step s = next_item('}');
    if (s != Step::ok) return s;
    if (*p_ != '"') return Step::error;
    if ((s = string(name)) != Step::ok || (s = token()) != Step::ok) return s;
    if (*p_ != ':') return Step::error;
    ++p_;
    return token();
  }

  Step element() { return next_item(']'); }

  // A string at p_. A backslash gives the next character, or a control character for 'n', 'r'
  // and 't'; a string the text ends inside is an error.
  Step string(std::string& out) {
    out.clear();
    ++p_;
    while (p_ < end_) {
      char c = *p_++;
      if (c == '"') return Step::ok;
      if (c == '\\') {
        if (p_ == end_) break;
        c = *p_++;
        c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      }
      out += c;
    }
    return Step::error;
  }

  Step string_value(std::string& out) { return *p_ == '"' ? string(out) : Step::error; }

  // An optional '-' and decimal digits. A negative value, or one beyond 32 bits, is 0: it grants
  // nothing rather than wrapping into other bits. What follows is left to the caller, so a
  // fraction or a literal fails there.
  Step integer(uint32_t& out) {
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    uint64_t v = 0;
    bool too_big = false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
      if (v > UINT32_MAX) {
        too_big = true;
        v = 0;
      }
    }
    out = negative || too_big ? 0 : static_cast<uint32_t>(v);
    return Step::ok;
  }

  // Passes an array or object by counting only its own kind of bracket. Strings inside are
  // passed whole, escapes included, so a bracket written in one does not count: a JSON parser
  // must see the same end of the value as this reader does.
  Step skip_balanced(char open, char close) {
    size_t depth = 0;
    while (p_ < end_) {
      if (*p_ == '"') {
        if (skip_string() != Step::ok) return Step::error;
        continue;
      }
      char c = *p_++;
      if (c == open) {
        ++depth;
      } else if (c == close && --depth == 0) {
        return Step::ok;
      }
    }
    return Step::end;
  }

  Step skip_string() {
    std::string dropped;
    return string(dropped);
  }

  Step skip_integer() {
    uint32_t dropped;
    return integer(dropped);
  }

  Step skip_any() {
    if (*p_ == '"') return skip_string();
    if (*p_ == '[') return skip_balanced('[', ']');
    if (*p_ == '{') return skip_balanced('{', '}');
    return skip_integer();
  }

  // An array of objects at p_. Each object gets a fresh State; `on_member(state, name)` reads
  // the value of each member (p_ on it) and `keep(state)` stores what the object gave, also when
  // the text ends inside it, after which `end` travels up to the caller.
  template <class State, class OnMember, class Keep>
  Step objects(OnMember on_member, Keep keep) {
    ++p_;
    Step s;
    while ((s = element()) == Step::ok) {
      if (*p_ != '{') return Step::error;
      ++p_;
      State state;
      std::string name;
      while ((s = member(name)) == Step::ok && (s = on_member(state, name)) == Step::ok) {
      }
      if (s == Step::error) return s;
      keep(state);
      if (s == Step::end) return s;
    }
    return s == Step::close ? Step::ok : s;
  }

  struct RoleState {
    Role role;
    bool named = false;
    std::optional<std::string> parent;
  };
  struct RuleState {
    Rule rule;
    bool has_resource = false;
  };
  struct UserState {
    User user;
    bool has_id = false;
  };

  Step roles(QZ_RBACManager& m) {
    return objects<RoleState>(
        [this](RoleState& st, const std::string& name) {
          if (name == "name") {
            st.named = true;
            return string_value(st.role.name);
          }
          if (name == "inherits") return string_value(st.parent.emplace());
          if (name == "rules") {
            st.role.rules.clear();
            return *p_ == '[' ? rules(st.role) : Step::error;
          }
          if (*p_ == '"') return skip_string();
          if (*p_ == '[') return skip_balanced('[', ']');
          return skip_integer();
        },
        [this, &m](RoleState& st) {
          if (!st.named || m.roles.size() >= qz::rbac::kMaxRoles) return;
          if (st.parent && *st.parent != "none")
            inherits_.emplace_back(m.roles.size(), std::move(*st.parent));
          m.roles.push_back(std::move(st.role));
        });
  }

  Step rules(Role& role) {
    return objects<RuleState>(
        [this](RuleState& st, const std::string& name) {
          if (name == "resource") {
            st.has_resource = true;
            return string_value(st.rule.resource);
          }
          if (name == "permissions") return integer(st.rule.permissions);
          return *p_ == '"' ? skip_string() : Step::error;
        },
        [&role](RuleState& st) {
          if (st.has_resource && role.rules.size() < qz::rbac::kMaxRules)
            role.rules.push_back(std::move(st.rule));
        });
  }

  Step users(QZ_RBACManager& m) {
    return objects<UserState>(
        [this](UserState& st, const std::string& name) {
          if (name == "user_id") {
            st.has_id = true;
            return string_value(st.user.id);
          }
          if (name == "roles") {
            st.user.roles.clear();
            return *p_ == '[' ? user_roles(st.user) : Step::error;
          }
          if (*p_ == '"') return skip_string();
          return skip_integer();
        },
        [&m](UserState& st) {
          if (st.has_id && m.users.size() < qz::rbac::kMaxUsers)
            m.users.push_back(std::move(st.user));
        });
  }

  Step user_roles(User& user) {
    ++p_;
    Step s;
    std::string name;
    while ((s = element()) == Step::ok) {
      if ((s = string_value(name)) != Step::ok) return s;
      if (user.roles.size() < qz::rbac::kMaxUserRoles) user.roles.push_back(name);
    }
    return s == Step::close ? Step::ok : s;
  }

  const char* p_;
  const char* end_;
  std::vector<std::pair<size_t, std::string>> inherits_;  // role index, its parent's name
};

}  // namespace

extern "C" {

QZ_API int rbac_save(QZ_RBACManager* mgr, const char* filepath) {
  if (!mgr || !filepath) return -1;
  return qz::guarded(-1, [&] {
    std::string text;
    {
      std::shared_lock lock(mgr->rwlock);
      text = policy_text(*mgr);
    }
    qz::AtomicFile out(filepath);
    if (!out.file()) return -1;
    qz::Writer w(out.file());
    w.bytes(text.data(), text.size());
    return w.ok() && out.commit() ? 0 : -1;
  });
}

QZ_API QZ_RBACManager* rbac_load(const char* filepath) {
  if (!filepath) return nullptr;
  return qz::guarded<QZ_RBACManager*>(nullptr, [&]() -> QZ_RBACManager* {
    std::optional<std::string> text = qz::read_whole_file(filepath);
    if (!text || text->empty()) return nullptr;
    // The text is read as a C string would be: it ends at a NUL byte.
    const char* begin = text->c_str();
    std::unique_ptr<QZ_RBACManager> m(new (std::nothrow) QZ_RBACManager);
    if (!m) return nullptr;
    PolicyReader reader(begin, begin + std::strlen(begin));
    return reader.read(*m) ? m.release() : nullptr;
  });
}

}  // extern "C"
