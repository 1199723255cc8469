// The full-text index side by side with SQLite FTS5 (porter tokenizer, in memory) and Xapian
// (glass database in a temporary directory, English stemmer, positions), when the bench was
// built with them, on paragraphs of the machine's own documentation (text_corpus.hpp).
//
// Shapes: the first 100,000 and 711,682 paragraphs (QZ_BENCH_DOCS_SMALL, QZ_BENCH_DOCS_LARGE).
// Workloads, each one whole pass per library in turn, a fresh build every round:
//   build   every paragraph added under ids 0, 1, 2, ... (FTS5: one transaction; Xapian: one
//           commit at the end, both inside the timed pass);
//   ranked  1,000 queries of 2 or 3 words taken from a random paragraph, top 10 by BM25, any
//           word matching (ours: ft_search with block-max WAND; FTS5: "a OR b" ORDER BY rank;
//           Xapian: OR query);
//   phrase  1,000 runs of 2 or 3 adjacent words of a random paragraph, the first 10 matches
//           (ours: ft_search_phrase; FTS5: the phrase query LIMIT 10; Xapian: phrase query,
//           top 10);
//   sparse  1,000 phrases of two common words (among the 300 most frequent) that stand two
//           apart in a random paragraph: long lists and few matches, so each engine goes
//           through most of them (the slow end of phrase search, which grows with the
//           collection).
// Query words are letters only, at least 3 of them, and none of a few English stop words, so
// that every engine sees the same words. Rates are medians over QZ_BENCH_ROUNDS rounds (3);
// p50/p99 are over all queries of all rounds. Beside each build: the page faults and system
// time it took and the resident memory it added, the largest over the rounds (later rounds
// mostly reuse memory the allocator kept), and the process's peak resident memory.
//
//   fulltext_bench [--small-only]          QZ_BENCH_XAPIAN=inmemory: Xapian in memory
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "multimodal/fulltext.h"
#include "side_by_side.hpp"
#include "text_corpus.hpp"

#ifdef QZ_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef QZ_HAVE_XAPIAN
#include <xapian.h>
#endif

namespace {

using Docs = std::vector<std::string>;

struct Queries {
  std::vector<std::vector<std::string>> ranked, phrase, sparse;
};

bool query_word(const std::string& w) {
  static const char* stops[] = {"the", "and",  "for", "that", "this", "with", "are", "not",
                                "you", "from", "can", "has",  "have", "was",  "but", "its"};
  if (w.size() < 3) return false;
  for (const char* s : stops)
    if (w == s) return false;
  return true;
}

// The paragraph's words as runs of letters, lower-cased, with a flag for each telling whether
// it stands right after the previous one (only a space between them).
void words_of(const std::string& text, std::vector<std::string>& words, std::vector<bool>& joined) {
  words.clear();
  joined.clear();
  size_t i = 0;
  bool adjacent = false;
  while (i < text.size()) {
    if (!std::isalpha(static_cast<unsigned char>(text[i]))) {
      adjacent = adjacent && text[i] == ' ' && (i == 0 || text[i - 1] != ' ');
      if (text[i] != ' ') adjacent = false;
      ++i;
      continue;
    }
    std::string w;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
      w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++]))));
    // A word glued to digits or marks is not one word to every tokenizer.
    const bool clean = i >= text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '.';
    words.push_back(clean ? w : "");
    joined.push_back(adjacent);
    adjacent = clean;
  }
}

Queries make_queries(const Docs& docs, size_t n) {
  Queries q;
  std::mt19937_64 rng(17);
  std::vector<std::string> words;
  std::vector<bool> joined;
  // The most frequent query words, counted over a sample of the paragraphs.
  std::map<std::string, size_t> freq;
  for (size_t i = 0; i < docs.size(); i += std::max<size_t>(1, docs.size() / 20000)) {
    words_of(docs[i], words, joined);
    for (const std::string& w : words)
      if (query_word(w)) ++freq[w];
  }
  std::vector<std::pair<size_t, std::string>> by_count;
  for (const auto& [w, c] : freq) by_count.push_back({c, w});
  std::sort(by_count.rbegin(), by_count.rend());
  std::set<std::string> common;
  for (size_t i = 0; i < std::min<size_t>(300, by_count.size()); ++i)
    common.insert(by_count[i].second);
  while (q.ranked.size() < n || q.phrase.size() < n || q.sparse.size() < n) {
    words_of(docs[rng() % docs.size()], words, joined);
    if (words.size() < 4) continue;
    const size_t len = 2 + rng() % 2;
    if (q.ranked.size() < n) {
      std::vector<std::string> r;
      for (int tries = 0; tries < 10 && r.size() < len; ++tries) {
        const std::string& w = words[rng() % words.size()];
        if (query_word(w) && std::find(r.begin(), r.end(), w) == r.end()) r.push_back(w);
      }
      if (r.size() == len) q.ranked.push_back(r);
    }
    if (q.phrase.size() < n) {
      const size_t at = rng() % (words.size() - len + 1);
      bool ok = true;
      for (size_t k = 0; k < len; ++k) {
        ok = ok && query_word(words[at + k]) && (k == 0 || joined[at + k]);
      }
      if (ok) q.phrase.emplace_back(words.begin() + at, words.begin() + at + len);
    }
    if (q.sparse.size() < n) {
      const size_t at = rng() % (words.size() - 2);
      if (common.count(words[at]) && common.count(words[at + 2]) && words[at] != words[at + 2])
        q.sparse.push_back({words[at], words[at + 2]});
    }
  }
  return q;
}

std::string joined_words(const std::vector<std::string>& w, const char* sep) {
  std::string s;
  for (size_t i = 0; i < w.size(); ++i) s += (i ? sep : "") + w[i];
  return s;
}

// One engine: build from scratch, answer one query of each kind (returning the hits), drop.
struct Engine {
  std::string name;
  std::function<void(const Docs&)> build;
  std::function<size_t(const std::vector<std::string>&)> ranked, phrase;
  std::function<void()> drop;
};

struct Figures {
  std::vector<double> build, pass[3];    // seconds per pass: build, then ranked, phrase, sparse
  std::vector<double> faults, sys, rss;  // per build: minor faults, system seconds, bytes added
  std::vector<double> each[3];           // seconds per query
  double hits[3] = {0, 0, 0};
};

std::vector<Engine> engines() {
  std::vector<Engine> out;
  static QZ_FTIndex* ours = nullptr;
  out.push_back({"quazimbrel",
                 [](const Docs& docs) {
                   ours = ft_create(nullptr);
                   for (size_t i = 0; i < docs.size(); ++i)
                     ft_add_document(ours, i, docs[i].c_str());
                 },
                 [](const std::vector<std::string>& w) -> size_t {
                   QZ_FTResult r[10];
                   const int n = ft_search(ours, joined_words(w, " ").c_str(), 10, r);
                   return n > 0 ? static_cast<size_t>(n) : 0;
                 },
                 [](const std::vector<std::string>& w) -> size_t {
                   QZ_FTResult r[10];
                   const int n = ft_search_phrase(ours, joined_words(w, " ").c_str(), 10, r);
                   if (n <= 0) return 0;
                   ft_free_results(r, static_cast<size_t>(n));
                   return static_cast<size_t>(n);
                 },
                 [] {
                   ft_destroy(ours);
                   ours = nullptr;
                 }});
#ifdef QZ_HAVE_SQLITE
  static sqlite3* db = nullptr;
  static sqlite3_stmt *rank_q = nullptr, *phrase_q = nullptr;
  auto count_rows = [](sqlite3_stmt* st, const std::string& match) -> size_t {
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_reset(st);
    return n;
  };
  out.push_back(
      {"SQLite FTS5",
       [](const Docs& docs) {
         sqlite3_open(":memory:", &db);
         sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter')", nullptr,
                      nullptr, nullptr);
         sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
         sqlite3_stmt* ins = nullptr;
         sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &ins, nullptr);
         for (size_t i = 0; i < docs.size(); ++i) {
           sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i) + 1);
           sqlite3_bind_text(ins, 2, docs[i].c_str(), static_cast<int>(docs[i].size()),
                             SQLITE_STATIC);
           sqlite3_step(ins);
           sqlite3_reset(ins);
         }
         sqlite3_finalize(ins);
         sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
         sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1,
                            &rank_q, nullptr);
         sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? LIMIT 10", -1, &phrase_q,
                            nullptr);
       },
       [count_rows](const std::vector<std::string>& w) {
         return count_rows(rank_q, "\"" + joined_words(w, "\" OR \"") + "\"");
       },
       [count_rows](const std::vector<std::string>& w) {
         return count_rows(phrase_q, "\"" + joined_words(w, " ") + "\"");
       },
       [] {
         sqlite3_finalize(rank_q);
         sqlite3_finalize(phrase_q);
         sqlite3_close(db);
         db = nullptr;
       }});
#endif
#ifdef QZ_HAVE_XAPIAN
  static Xapian::WritableDatabase* xdb = nullptr;
  static std::string xdir;
  static const Xapian::Stem stem("english");
  auto xquery = [](const std::vector<std::string>& w, Xapian::Query::op op) {
    std::vector<Xapian::Query> terms;
    for (const std::string& t : w) terms.emplace_back("Z" + stem(t));
    // Phrases match the unstemmed terms, which carry the positions.
    if (op == Xapian::Query::OP_PHRASE) {
      terms.clear();
      for (const std::string& t : w) terms.emplace_back(t);
    }
    return Xapian::Query(op, terms.begin(), terms.end());
  };
  out.push_back({"Xapian",
                 [](const Docs& docs) {
                   const char* kind = std::getenv("QZ_BENCH_XAPIAN");
                   if (kind && std::string(kind) == "inmemory") {
                     xdb = new Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY);
                   } else {
                     xdir = (std::filesystem::temp_directory_path() /
                             ("qz_xapian_bench_" + std::to_string(getpid())))
                                .string();
                     std::filesystem::remove_all(xdir);
                     xdb = new Xapian::WritableDatabase(
                         xdir, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
                   }
                   Xapian::TermGenerator tg;
                   tg.set_stemmer(stem);
                   for (size_t i = 0; i < docs.size(); ++i) {
                     Xapian::Document d;
                     tg.set_document(d);
                     tg.index_text(docs[i]);
                     xdb->replace_document(static_cast<Xapian::docid>(i + 1), d);
                   }
                   xdb->commit();
                 },
                 [xquery](const std::vector<std::string>& w) -> size_t {
                   Xapian::Enquire e(*xdb);
                   e.set_query(xquery(w, Xapian::Query::OP_OR));
                   return e.get_mset(0, 10).size();
                 },
                 [xquery](const std::vector<std::string>& w) -> size_t {
                   Xapian::Enquire e(*xdb);
                   e.set_query(xquery(w, Xapian::Query::OP_PHRASE));
                   return e.get_mset(0, 10).size();
                 },
                 [] {
                   delete xdb;
                   xdb = nullptr;
                   if (!xdir.empty()) std::filesystem::remove_all(xdir);
                   xdir.clear();
                 }});
#endif
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

rusage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// The process's resident bytes now.
double resident() {
  long pages = 0, resident_pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident_pages) != 2) resident_pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident_pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double most(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void run_shape(const Docs& docs, const std::vector<Engine>& es, int rounds) {
  const Queries q = make_queries(docs, 1000);
  std::vector<Figures> f(es.size());
  for (int r = 0; r < rounds; ++r) {
    // Who goes first turns round by round.
    for (size_t k = 0; k < es.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(r)) % es.size();
      const rusage u0 = usage();
      const double rss0 = resident();
      f[i].build.push_back(qz_bench::timed([&] { es[i].build(docs); }));
      const rusage u1 = usage();
      f[i].faults.push_back(static_cast<double>(u1.ru_minflt - u0.ru_minflt));
      f[i].sys.push_back(seconds(u1.ru_stime) - seconds(u0.ru_stime));
      f[i].rss.push_back(resident() - rss0);
      for (int kind = 0; kind < 3; ++kind) {
        const auto& qs = kind == 0 ? q.ranked : kind == 1 ? q.phrase : q.sparse;
        double hits = 0;
        const double t = qz_bench::timed([&] {
          for (const auto& words : qs) {
            const double t0 = qz_bench::pass_clock();
            hits += static_cast<double>(kind == 0 ? es[i].ranked(words) : es[i].phrase(words));
            f[i].each[kind].push_back(qz_bench::pass_clock() - t0);
          }
        });
        f[i].pass[kind].push_back(t);
        f[i].hits[kind] = hits;
      }
      es[i].drop();
    }
  }
  const double n = static_cast<double>(docs.size());
  std::printf(
      "\n%zu paragraphs, %.1f MB; medians of %d rounds\n", docs.size(),
      [&] {
        double b = 0;
        for (const auto& d : docs) b += static_cast<double>(d.size());
        return b / 1e6;
      }(),
      rounds);
  std::printf("%-12s %11s %7s %10s %7s %10s %7s %10s %7s %9s %9s\n", "engine", "build doc/s",
              "vs ours", "ranked q/s", "vs ours", "phrase q/s", "vs ours", "sparse q/s", "vs ours",
              "p99 phr", "p99 spr");
  const double b0 = n / qz_bench::median(f[0].build);
  double q0[3];
  for (int k = 0; k < 3; ++k) q0[k] = 1000 / qz_bench::median(f[0].pass[k]);
  for (size_t i = 0; i < es.size(); ++i) {
    const double b = n / qz_bench::median(f[i].build);
    std::printf("%-12s %11.0f %7.2f", es[i].name.c_str(), b, b / b0);
    for (int k = 0; k < 3; ++k) {
      const double qps = 1000 / qz_bench::median(f[i].pass[k]);
      std::printf(" %10.0f %7.2f", qps, qps / q0[k]);
    }
    std::printf(" %7.3fms %7.3fms\n", percentile(f[i].each[1], 0.99) * 1e3,
                percentile(f[i].each[2], 0.99) * 1e3);
  }
  std::printf("hits per pass (ranked, phrase, sparse):");
  for (size_t i = 0; i < es.size(); ++i)
    std::printf(" %s %.0f/%.0f/%.0f", es[i].name.c_str(), f[i].hits[0], f[i].hits[1], f[i].hits[2]);
  std::printf("\nbuild memory (largest):");
  for (size_t i = 0; i < es.size(); ++i) {
    std::printf(" %s %.1fk faults %.2fs sys +%.0f MB;", es[i].name.c_str(), most(f[i].faults) / 1e3,
                most(f[i].sys), most(f[i].rss) / 1e6);
  }
  std::printf(" peak resident %.0f MB", static_cast<double>(usage().ru_maxrss) / 1e3);
  std::printf(
      "\nours: ranked p50 %.3f p99 %.3f ms; phrase p50 %.3f p99 %.3f ms; sparse p50 %.3f "
      "p99 %.3f ms\n",
      percentile(f[0].each[0], 0.5) * 1e3, percentile(f[0].each[0], 0.99) * 1e3,
      percentile(f[0].each[1], 0.5) * 1e3, percentile(f[0].each[1], 0.99) * 1e3,
      percentile(f[0].each[2], 0.5) * 1e3, percentile(f[0].each[2], 0.99) * 1e3);
  std::fflush(stdout);
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small_only = argc > 1 && std::strcmp(argv[1], "--small-only") == 0;
  const size_t small = env_size("QZ_BENCH_DOCS_SMALL", 100000);
  const size_t large = env_size("QZ_BENCH_DOCS_LARGE", 711682);
  const Docs all = qz_bench::doc_paragraphs(small_only ? small : std::max(small, large));
  if (all.size() < 1000) {
    std::fprintf(stderr, "no documentation found under /usr/share (or QZ_BENCH_DOCS)\n");
    return 1;
  }
  const std::vector<Engine> es = engines();
  const int rounds = qz_bench::rounds(3);
  run_shape(
      Docs(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(small, all.size()))), es,
      rounds);
  if (!small_only && all.size() > small) run_shape(all, es, rounds);
  return 0;
}
