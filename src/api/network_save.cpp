// Network saves: the name rules, and the copies each database file has written, so that a client
// can refresh its own copy but never write over a file that something else of the folder holds,
// plant one that another store would adopt, or fill the folder.
#include "api/network_save.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/database_face.hpp"

namespace qz::api {

namespace {

constexpr size_t kMaxName = 255;  // the longest file name common file systems take
// Longer decimal texts of the copy limit are refused rather than wrapped: 19 digits fit 64 bits.
constexpr size_t kMaxLimitDigits = 19;

// Whether `s` ends with the lower-case ASCII `suffix`, compared without regard to case.
bool ends_with_nocase(std::string_view s, std::string_view suffix) noexcept {
  if (s.size() < suffix.size()) return false;
  const size_t at = s.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = s[at + i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != suffix[i]) return false;
  }
  return true;
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

// The copies one database file has written over the network: the name and the file its last
// save left there (a save renames a new file into place, so each save gives a new identity), or
// none when that file could not be looked at afterwards. A name stays for good once created, so
// it keeps counting against the copy limit.
struct Copies {
  std::mutex mu;  // held across a network save of the database: check, write, record
  std::map<std::string, std::optional<FileId>> written;
};

// Remembered per database file rather than per server handle: the REST router has no handle,
// and a copy written through one server is expected to be refreshed through the other, or after
// a restart, in the same way. Keyed by the own file's path with its folder resolved, so two
// spellings of one path meet. Entries live as long as the process (a few names each).
Copies& copies_of(const std::string& own_file) {
  static std::mutex table_mutex;
  static auto* table = new std::map<std::string, std::unique_ptr<Copies>>();
  const size_t slash = own_file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : own_file.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? own_file : own_file.substr(slash + 1);
  std::string key = own_file;
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    key = std::string(real) + "/" + base;
    std::free(real);
  }
  std::lock_guard<std::mutex> lock(table_mutex);
  std::unique_ptr<Copies>& slot = (*table)[key];
  if (!slot) slot = std::make_unique<Copies>();
  return *slot;
}

enum class Presence { kAbsent, kPresent, kUnknown };

Presence presence(const std::string& path, struct stat* st) noexcept {
  if (::lstat(path.c_str(), st) == 0) return Presence::kPresent;
  return errno == ENOENT ? Presence::kAbsent : Presence::kUnknown;
}

// Whether the files a database at `target` keeps beside its own are there: its log (wherever the
// process keeps logs) or the temporary file of an unfinished save.
Presence companions(const std::string& target) {
  std::string wal = target + ".wal";
  std::string wal_elsewhere;
  if (char* p = db_build_wal_path(target.c_str())) {
    wal_elsewhere = p;
    std::free(p);
  }
  struct stat st;
  Presence worst = Presence::kAbsent;
  for (const std::string* path : {&wal, &wal_elsewhere}) {
    if (path->empty()) continue;
    const Presence p = presence(*path, &st);
    if (p == Presence::kPresent) return p;
    if (p == Presence::kUnknown) worst = p;
  }
  const Presence tmp = presence(target + ".tmp", &st);
  return tmp == Presence::kAbsent ? worst : tmp;
}

}  // namespace

bool copy_name_allowed(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxName) return false;
  // A leading '.' covers ".", ".." and hidden files; a trailing space is invisible in listings.
  if (name.front() == '.' || name.back() == ' ') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '/') return false;
  }
  if (name.find("..") != std::string_view::npos) return false;
  // Any letter case, since a case-insensitive file system takes "x.WAL" for "x.wal".
  return !ends_with_nocase(name, ".wal") && !ends_with_nocase(name, ".tmp");
}

bool copy_name_reserved(std::string_view name) noexcept {
  // Any letter case, as for the logs: on a case-insensitive file system a namespace opening
  // "t.qzdb" finds "t.QZDB".
  for (const std::string_view suffix : {".qzdb", ".manifest.json", ".blob"})
    if (ends_with_nocase(name, suffix)) return true;
  return false;
}

size_t copy_limit() noexcept {
  const char* text = std::getenv("QZ_NETWORK_COPY_LIMIT");
  if (!text || !*text) return kDefaultCopyLimit;
  size_t value = 0, digits = 0;
  for (const char* p = text; *p; ++p, ++digits) {
    if (*p < '0' || *p > '9' || digits == kMaxLimitDigits) return kDefaultCopyLimit;
    value = value * 10 + static_cast<size_t>(*p - '0');
  }
  return value;
}

SaveOutcome network_save(QZ_Database* db, const std::string_view* name, std::string* written) {
  const std::string own = qz::db::own_file(db);
  written->clear();
  if (!name) {
    *written = own;
    return db_save(db, nullptr) == 0 ? SaveOutcome::kSaved : SaveOutcome::kFailed;
  }
  if (own.empty() || !copy_name_allowed(*name)) return SaveOutcome::kBadName;
  const size_t slash = own.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : own.substr(0, slash + 1);
  const std::string target = dir + std::string(*name);
  *written = target;
  // The own file keeps whatever suffix it has (a namespace's is "<name>.qzdb").
  if (target == own)
    return db_save(db, target.c_str()) == 0 ? SaveOutcome::kSaved : SaveOutcome::kFailed;
  if (copy_name_reserved(*name)) return SaveOutcome::kReserved;

  Copies& copies = copies_of(own);
  std::lock_guard<std::mutex> lock(copies.mu);
  const std::string key(*name);
  struct stat st;
  switch (presence(target, &st)) {
    case Presence::kUnknown:
      return SaveOutcome::kFailed;
    case Presence::kPresent: {
      const auto it = copies.written.find(key);
      if (it == copies.written.end() || !it->second || !S_ISREG(st.st_mode) ||
          it->second->dev != st.st_dev || it->second->ino != st.st_ino)
        return SaveOutcome::kTaken;
      break;
    }
    case Presence::kAbsent:
      break;
  }
  // A name whose database has a log or an unfinished save is that database's, file or not.
  switch (companions(target)) {
    case Presence::kUnknown:
      return SaveOutcome::kFailed;
    case Presence::kPresent:
      return SaveOutcome::kTaken;
    case Presence::kAbsent:
      break;
  }
  // Only a name new to this database counts: its own copies can be refreshed at any time.
  if (copies.written.count(key) == 0 && copies.written.size() >= copy_limit())
    return SaveOutcome::kLimit;
  if (db_save(db, target.c_str()) != 0) return SaveOutcome::kFailed;
  std::optional<FileId>& id = copies.written[key];
  if (::lstat(target.c_str(), &st) == 0)
    id = FileId{st.st_dev, st.st_ino};
  else
    id.reset();
  return SaveOutcome::kSaved;
}

}  // namespace qz::api
