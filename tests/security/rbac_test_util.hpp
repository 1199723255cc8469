// Helpers shared by the role-based access control tests: an owning handle and the policy text a
// manager saves.
#pragma once

#include <memory>
#include <string>

#include "core/temp_dir_util.hpp"
#include "security/rbac.h"

namespace qz_test {

struct RbacCloser {
  void operator()(QZ_RBACManager* m) const { rbac_destroy(m); }
};
using Rbac = std::unique_ptr<QZ_RBACManager, RbacCloser>;

// What rbac_save writes for `m`, or "<save failed>".
inline std::string saved_text(QZ_RBACManager* m) {
  TempDir dir("rbac_text");
  std::string path = dir.file("policy.json");
  if (rbac_save(m, path.c_str()) != 0) return "<save failed>";
  return read_file(path);
}

// rbac_load over `text` (null when it refuses).
inline Rbac load_text(const std::string& text) {
  TempDir dir("rbac_load");
  std::string path = dir.file("policy.json");
  write_file(path, text);
  return Rbac(rbac_load(path.c_str()));
}

}  // namespace qz_test
