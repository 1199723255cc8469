// The natural-language agent: role prompts, the model call with retries, and the three
// operations that turn the model's JSON answer into searches and row changes.
#include "agent/agent.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/llm.h"
#include "agent/llm.hpp"
#include "agent/model_json.hpp"
#include "core/capi.hpp"
#include "features/json.h"
#include "schema/filter.hpp"
#include "schema/search_hits.hpp"
#include "schema/vector.h"
#include "search/filter.h"
#include "storage/database_face.hpp"

// Turns a plain-language request into a search or a bulk row change by way of a language model.
// Each public operation gets a zeroed record from run_agent, passes admit, takes the agent's
// mutex, and sends the system prompt with the user's text through ask_json. Query and personalize
// then share search_answer, while transform parses the filter and calls change_rows. Failures end
// up as a message in the record. The mutex is held through the model call, so operations on one
// agent run one after another. The database and the embedding service are borrowed and must
// outlive their use here.
struct QZ_Agent {
  int type = QZ_AGENT_QUERY;
  QZ_Database* db = nullptr;                 // borrowed
  QZ_LLM* llm = nullptr;                     // owned
  QZ_EmbeddingService* embed_svc = nullptr;  // borrowed; no public operation sets it
  std::string schema_json;                   // the hint, when has_schema
  bool has_schema = false;
  // Holds the dimension, index type and vector count as they were when it was built, at creation
  // or at the last schema hint; row changes do not refresh it.
  std::string system_prompt;
  float temperature = 0.0f;
  // Repeats after the first attempt, so 2 allows three model calls.
  int max_retries = 2;
  std::mutex mutex;

  ~QZ_Agent() { llm_destroy(llm); }
};

namespace {

using qz::model::dup_or_throw;
using qz::model::Json;

// Bounds the failure texts, some of which quote a filter or an operation the model wrote.
constexpr size_t kAgentErrorBufferSize = 4096;

// ---- Role prompts ----

const char kQueryPrompt[] =
    "You are a vector database query assistant for Quazimbrel.\n"
    "Answer the user's question with one JSON object with these fields:\n"
    "- \"search_text\": the text to embed as the search vector\n"
    "- \"filter\": an optional filter expression over metadata, or null\n"
    "- \"k\": the number of results to return\n"
    "- \"distance\": one of \"euclidean\", \"cosine\", \"dot_product\", \"manhattan\"\n"
    "Filter syntax: comparisons ==, !=, >, >=, <, <= of a metadata key against a quoted string "
    "or a number, e.g. topic == \"books\" AND price < 20; combine them with AND, OR, NOT and "
    "parentheses; CONTAINS and PREFIX match inside strings.\n"
    "If no filter is needed, set filter to null.\n"
    "Always respond with valid JSON only, no markdown fences.";

// The field names here must match those transform and read_update look up, and the two operation
// words are compared exactly.
const char kTransformPrompt[] =
    "You are a vector database transformation assistant for Quazimbrel.\n"
    "Turn the user's instruction into one bulk change. Answer with one JSON object"
    " with these fields:\n"
    "- \"operation\": \"delete\" or \"update\"\n"
    "- \"filter\": the filter expression that selects the affected vectors\n"
    "- \"update_metadata\": an object mapping metadata key to new value (for updates only)\n"
    "Filter syntax: comparisons such as ==, != and > of a metadata key against a quoted string "
    "or a number, e.g. state == \"archived\" AND year > 2020; combine them with AND, OR, "
    "NOT and parentheses.\n"
    "Always respond with valid JSON only, no markdown fences.";

// Asks for no "k": personalize takes the number of results from the caller alone.
const char kPersonalizePrompt[] =
    "You are a personalization assistant for Quazimbrel.\n"
    "Answer the question and profile with one JSON object with these fields:\n"
    "- \"search_text\": the text to embed as the search vector\n"
    "- \"filter\": an optional filter expression over the metadata, or null\n"
    "- \"distance\": one of \"euclidean\", \"cosine\", \"dot_product\", \"manhattan\"\n"
    "- \"adjustments\": an array of objects with \"field\", \"value\" and \"boost\", e.g.\n"
    "  {\"field\": \"genre\", \"value\": \"jazz\", \"boost\": 1.5},\n"
    "  {\"field\": \"language\", \"value\": \"fr\", \"boost\": 1.2},\n"
    "  {\"field\": \"explicit\", \"value\": \"true\", \"boost\": 0.5}\n"
    "A boost > 1.0 promotes matching results; boost < 1.0 demotes them.\n"
    "Always respond with valid JSON only, no markdown fences.";

const char* role_prompt(int type) {
  switch (type) {
    case QZ_AGENT_TRANSFORM:
      return kTransformPrompt;
    case QZ_AGENT_PERSONALIZE:
      return kPersonalizePrompt;
    default:
      return kQueryPrompt;
  }
}

const char* index_name(const QZ_Database* db) {
  const char* name = qz::db::index_name(db);
  // A null must not reach the %s in build_prompt, where it would be undefined behaviour.
  return name != nullptr ? name : "unknown";
}

[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The measuring pass uses up the first argument list, so the writing pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminator: for "abc" n is 3, the buffer is sized to 4 and then cut
    // back to 3. An empty result or a formatting error gives an empty string.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// The role's (or the override's) text, the database context and, with a hint, the fields.
std::string build_prompt(const QZ_Database* db, const char* base, const char* hint) {
  // The base text is appended as data and never used as a format, so a percent sign in a prompt
  // override is harmless.
  std::string p = base;
  p += format("\n\nDatabase context: dimension=%zu, index_type=%s, vector_count=%zu.",
              database_dimension(db), index_name(db), database_count(db));
  if (hint != nullptr) p += std::string("\n\nAvailable metadata fields:\n") + hint;
  return p;
}

// ---- Result records ----

[[gnu::format(printf, 2, 3)]] void fail_agent(QZ_AgentResult* r, const char* fmt, ...) noexcept {
  // Only the success flag and the message change, so a response_text or generated_filter stored
  // earlier stays in the failed record.
  r->success = 0;
  va_list ap;
  va_start(ap, fmt);
  qz::model::replace_message(&r->error_message, kAgentErrorBufferSize, fmt, ap);
  va_end(ap);
}

// A zeroed record, the operation run on it; a throw (memory) ends as a failed record.
template <class F>
QZ_AgentResult* run_agent(F&& op) noexcept {
  // Zeroed memory means failure, no results and null pointers, so agent_free_result can release
  // the record from whatever stage the operation reached.
  auto* r = static_cast<QZ_AgentResult*>(std::calloc(1, sizeof(QZ_AgentResult)));
  // The one case in which the caller gets null instead of a record with a message.
  if (r == nullptr) return nullptr;
  try {
    op(r);
  } catch (...) {
    fail_agent(r, "memory allocation failed");
  }
  return r;
}

// ---- The model call ----

// The first answer of up to max_retries + 1 attempts; false when none gave one.
bool ask(QZ_Agent& a, const std::string& user, std::string* answer) {
  QZ_LLMMessage messages[2] = {
      {const_cast<char*>("system"), const_cast<char*>(a.system_prompt.c_str())},
      {const_cast<char*>("user"), const_cast<char*>(user.c_str())},
  };
  // The counter is wider than max_retries, so the loop still ends when that is the largest int; an
  // int counter would overflow there. Attempts follow each other without a pause.
  for (long long attempt = 0; attempt <= a.max_retries; ++attempt) {
    QZ_LLMResponse resp{};
    const int rc = llm_generate_response(a.llm, messages, 2, "json_object", &resp);
    // A call that reports success but carries no content counts as a failed attempt and is
    // repeated.
    const bool got = rc == 0 && resp.content != nullptr;
    if (got) {
      try {
        answer->assign(resp.content);
      } catch (...) {
        // The response is plain C memory that nothing else would release if copying the text
        // throws.
        llm_response_free(&resp);
        throw;
      }
    }
    // Runs after failed attempts too, before the next round starts with a fresh response.
    llm_response_free(&resp);
    if (got) return true;
  }
  return false;
}

// The model's answer parsed, with response_text filled; null after recording the failure.
Json ask_json(QZ_Agent& a, const std::string& user, QZ_AgentResult* r) {
  std::string answer;
  if (!ask(a, user, &answer)) {
    fail_agent(r, "LLM call failed after retries");
    return nullptr;
  }
  QZ_JsonError err = QZ_JSON_OK;
  // Only the call is retried. An answer that does not parse ends the operation, and its text is
  // not kept in response_text.
  Json root = qz::model::parse_answer(answer, &err);
  if (!root) {
    fail_agent(r, "failed to parse LLM JSON response: %s", json_error_string(err));
    return nullptr;
  }
  r->response_text = dup_or_throw(answer.c_str());
  return root;
}

// The text belongs to the parsed answer; callers do not free it and use it only while that answer
// is alive.
const char* string_member(const QZ_JsonValue* o, const char* key) {
  return json_get_string(json_object_get(o, key));  // null for absent or non-string
}

// The comparison is case-sensitive, so "Euclidean" falls through to cosine just as a missing field
// does.
QZ_DistanceType distance_named(const char* name) {
  if (name == nullptr) return QZ_DISTANCE_COSINE;
  if (std::strcmp(name, "euclidean") == 0) return QZ_DISTANCE_EUCLIDEAN;
  if (std::strcmp(name, "dot_product") == 0) return QZ_DISTANCE_DOT_PRODUCT;
  if (std::strcmp(name, "manhattan") == 0) return QZ_DISTANCE_MANHATTAN;
  return QZ_DISTANCE_COSINE;  // "cosine" and every other text ("hamming" included)
}

// The search vector: the search text embedded when the agent has an embedding service, else the
// answer's "search_vector" of exactly the database's dimension. False with the failure recorded.
bool query_vector(QZ_Agent& a, const QZ_JsonValue* root, std::vector<float>* out,
                  QZ_AgentResult* r) {
  const size_t dim = database_dimension(a.db);
  const char* text = string_member(root, "search_text");
  // The text wins when both it and a service are present; a "search_vector" in the same answer is
  // then not looked at, even if the embedding fails.
  if (text != nullptr && a.embed_svc != nullptr) {
    size_t n = 0;
    float* v = nullptr;
    if (embedding_generate(a.embed_svc, text, &n, &v) != 0) {
      fail_agent(r, "embedding generation failed for search text");
      return false;
    }
    try {
      // Copied into the vector so that the C buffer can be freed here, on the throwing path as
      // well as the normal one.
      out->assign(v, v + n);
    } catch (...) {
      std::free(v);
      throw;
    }
    std::free(v);
  } else {
    const QZ_JsonValue* arr = json_object_get(root, "search_vector");
    // A missing array or one of the wrong length leaves the output empty, which the check at the
    // end turns into the failure.
    if (json_is_array(arr) && json_array_length(arr) == dim) {
      out->assign(dim, 0.0f);
      for (size_t i = 0; i < dim; ++i) {
        double d = 0;
        // An element that is not a number keeps the 0 it was filled with: for dimension 3, [1,
        // "x", 2] becomes 1, 0, 2.
        if (json_get_number(json_array_get(arr, i), &d) == QZ_JSON_OK)
          (*out)[i] = static_cast<float>(d);
      }
    }
  }
  // Also catches an embedding whose length differs from the database's dimension, since the search
  // gets a bare pointer and no length.
  if (out->empty() || out->size() != dim) {
    fail_agent(r, "could not obtain a valid query vector from LLM response");
    return false;
  }
  return true;
}

// Searches `k` hits; the slots are sized by what the database can return (at least one, so the
// database still answers for itself). False with the failure recorded.
bool search_agent(QZ_Agent& a, const float* q, size_t k, QZ_DistanceType dist, const char* filter,
                  qz::SearchHits* hits, QZ_AgentResult* r) {
  size_t slots = k;
  // Keeps a huge k from turning into a huge allocation: k = 1000000 on 10 rows asks for 10 slots,
  // and k = 5 on an empty database asks for 1. A k of 0 is passed on as 0.
  if (k > 0) slots = std::max<size_t>(1, std::min(k, database_count(a.db)));
  try {
    // At least one slot is allocated even for k = 0, so the search is not handed the pointer of an
    // empty array.
    hits->assign(std::max<size_t>(slots, 1));
  } catch (const std::exception&) {
    fail_agent(r, "memory allocation failed for search results");
    return false;
  }
  // The filter goes on as text; unlike transform, the searching operations do not parse it
  // themselves.
  const int n = filter != nullptr
                    ? db_search_with_filter_expr(a.db, q, slots, hits->data(), dist, filter)
                    : db_search(a.db, q, slots, hits->data(), dist);
  if (n < 0) {
    fail_agent(r, "database search failed");
    return false;
  }
  // The callers size their arrays by hits.size(), so the count has to be set before they read any
  // hit.
  hits->found(n);
  return true;
}

// The first `n` entries as the record's arrays.
void fill_results(QZ_AgentResult* r, const std::vector<size_t>& ids,
                  const std::vector<float>& dists, size_t n) {
  // No hits is a success with a count of 0 and both arrays left null.
  if (n > 0) {
    r->result_indices = static_cast<size_t*>(std::malloc(n * sizeof(size_t)));
    r->result_distances = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (r->result_indices == nullptr || r->result_distances == nullptr) {
      // One of the two may have been allocated. Both are freed and set back to null, so that
      // agent_free_result does not free them again.
      std::free(r->result_indices);
      std::free(r->result_distances);
      r->result_indices = nullptr;
      r->result_distances = nullptr;
      fail_agent(r, "memory allocation failed");
      return;
    }
    std::copy_n(ids.begin(), n, r->result_indices);
    std::copy_n(dists.begin(), n, r->result_distances);
  }
  // Set only once both arrays are filled, so a nonzero count goes with valid arrays.
  r->result_count = n;
  r->success = 1;
}

// The argument checks every operation opens with; false with the failure recorded.
bool admit(const QZ_Agent* a, bool args_given, int role, const char* missing,
           const char* wrong_role, QZ_AgentResult* r) {
  if (a == nullptr || !args_given) {
    // The message is passed as an argument, not as the format, so its characters are not
    // interpreted.
    fail_agent(r, "%s", missing);
    return false;
  }
  // The role is fixed at creation, so it can be read before the mutex is taken.
  if (a->type != role) {
    fail_agent(r, "%s", wrong_role);
    return false;
  }
  return true;
}

// The search an answer asks for (its filter, distance and vector) for `k` hits, with
// generated_filter filled. False with the failure recorded.
bool search_answer(QZ_Agent& a, const QZ_JsonValue* root, size_t k, qz::SearchHits* hits,
                   QZ_AgentResult* r) {
  // A JSON null or any other non-string gives a null pointer here, which means a search without a
  // filter.
  const char* filter = string_member(root, "filter");
  const QZ_DistanceType dist = distance_named(string_member(root, "distance"));
  // Stored before the search, so the record shows the filter even when the search fails.
  if (filter != nullptr) r->generated_filter = dup_or_throw(filter);
  std::vector<float> q;
  // The search runs only if a vector was obtained; otherwise the failure recorded by query_vector
  // stands.
  return query_vector(a, root, &q, r) && search_agent(a, q.data(), k, dist, filter, hits, r);
}

// ---- Query ----

void query(QZ_Agent* a, const char* text, size_t k, QZ_AgentResult* r) {
  if (!admit(a, text != nullptr, QZ_AGENT_QUERY,
             "agent and natural_language_query must be non-NULL",
             "agent type must be QZ_AGENT_QUERY for query operations", r))
    return;
  // Taken after admit, which has ruled out a null agent, and held to the end so the prompt and the
  // embedding service cannot change midway.
  std::lock_guard lock(a->mutex);
  Json root = ask_json(*a, format("Query: \"%s\"\nReturn at most %zu results.", text, k), r);
  if (!root) return;
  size_t eff_k = k;
  double want = 0;
  // The model may narrow the caller's k but not widen it: with k = 10, a wish for 3 gives 3, 2.7
  // gives 2, and 50 or 0 leaves 10. The range test comes before the cast, because converting a
  // double that size_t cannot hold is undefined.
  if (json_get_number(json_object_get(root.get(), "k"), &want) == QZ_JSON_OK && want >= 1 &&
      want <= static_cast<double>(k))
    eff_k = static_cast<size_t>(want);
  qz::SearchHits hits;
  if (!search_answer(*a, root.get(), eff_k, &hits, r)) return;
  std::vector<size_t> ids(hits.size());
  std::vector<float> dists(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    ids[i] = hits[i].id;
    dists[i] = hits[i].distance;
  }
  fill_results(r, ids, dists, hits.size());
}

// ---- Transform ----

// What an update writes: the pairs, nothing (an empty object), or no change at all.
enum class UpdateKind { pairs, empty_object, no_object };

// keys[i] belongs to values[i]. The default kind is also what transform passes for a delete, where
// it is not consulted.
struct Update {
  UpdateKind kind = UpdateKind::no_object;
  std::vector<std::string> keys, values;
};

Update read_update(const QZ_JsonValue* root) {
  Update u;
  const QZ_JsonValue* md = json_object_get(root, "update_metadata");
  // An absent field, or one that is not an object, keeps the kind no_object, which change_rows
  // treats differently from an empty object.
  if (!json_is_object(md)) return u;
  const size_t n = md->data.object.count;
  u.kind = n > 0 ? UpdateKind::pairs : UpdateKind::empty_object;
  for (size_t i = 0; i < n; ++i) {
    const QZ_JsonEntry& e = md->data.object.entries[i];
    u.keys.emplace_back(e.key);
    // Strings are stored without quotes; other values become their JSON text, so the number 5 is
    // stored as "5" and true as "true".
    if (const char* s = json_get_string(e.value)) {
      u.values.emplace_back(s);
    } else {
      char* text = json_stringify(e.value, false);
      u.values.emplace_back(text != nullptr ? text : "");
      std::free(text);
    }
  }
  return u;
}

// Collects the live rows the filter accepts and changes them, all under one hold of the write
// lock so that no other writer or compaction renumbers rows between the match and the change.
// The number of rows changed (or counted, for an update without an object).
size_t change_rows(QZ_Database* db, const QZ_Filter* f, bool remove, const Update& u) {
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < u.keys.size(); ++i) {
    // These point into u, which must stay alive and unchanged until the rows have been written.
    keys.push_back(u.keys[i].c_str());
    values.push_back(u.values[i].c_str());
  }
  size_t changed = 0;
  const int synced = qz::db::write_rows(db, [&](qz::db::RowWriter& w) {
    if (w.rows().store == nullptr) return;  // rows of the other kinds cannot be read here
    // The matches are gathered first and changed afterwards, so the walk over the live rows is not
    // disturbed by its own removals.
    std::vector<size_t> rows;
    w.rows().for_each_live([&](size_t row, const QZ_Vector& view) {
      // Only a result of exactly 1 selects the row; anything else leaves it alone. Returning true
      // keeps the walk going.
      if (filter_eval(f, &view) == 1) rows.push_back(row);
      return true;
    });
    auto apply = [&](size_t row) {
      const int rc =
          remove ? w.remove(row) : w.update_metadata(row, keys.data(), values.data(), keys.size());
      // A row that cannot be changed is left out of the count, and the remaining rows are still
      // tried.
      if (rc == 0) ++changed;
    };
    if (remove) {
      // Highest first, so that the numbers still to come stay where they were.
      for (size_t i = rows.size(); i-- > 0;) apply(rows[i]);
    } else if (u.kind == UpdateKind::pairs) {
      for (size_t row : rows) apply(row);
    } else if (u.kind == UpdateKind::no_object) {
      // Nothing is written here; the count is the number of matches. An empty object takes none of
      // the branches and gives 0.
      changed = rows.size();
    }
  });
  // A change whose log record never became durable is not reported as made.
  if (synced != 0) return 0;
  return changed;
}

void transform(QZ_Agent* a, const char* text, QZ_AgentResult* r) {
  if (!admit(a, text != nullptr, QZ_AGENT_TRANSFORM,
             "agent and natural_language_instruction must be non-NULL",
             "agent type must be QZ_AGENT_TRANSFORM for transform operations", r))
    return;
  std::lock_guard lock(a->mutex);
  Json root = ask_json(*a, format("Instruction: \"%s\"", text), r);
  if (!root) return;
  const char* operation = string_member(root.get(), "operation");
  const char* filter = string_member(root.get(), "filter");
  if (filter != nullptr) r->generated_filter = dup_or_throw(filter);
  // Both fields are required, and a null filter counts as missing, so an answer without a filter
  // never turns into a change of all rows.
  if (operation == nullptr || filter == nullptr) {
    fail_agent(r, "LLM response missing 'operation' or 'filter' field");
    return;
  }
  // Parsed before the database is touched, so a malformed expression ends here with its own
  // message and no row changed.
  qz::FilterPtr f(filter_parse(filter));
  if (!f) {
    fail_agent(r, "failed to parse filter expression: %s", filter);
    return;
  }
  const bool remove = std::strcmp(operation, "delete") == 0;
  // Any word other than the two exact ones is refused, so an unexpected answer cannot fall through
  // to an update.
  if (!remove && std::strcmp(operation, "update") != 0) {
    fail_agent(r, "unsupported operation: %s", operation);
    return;
  }
  const Update u = remove ? Update{} : read_update(root.get());
  // Transform returns only a count; the index and distance arrays stay null. Zero matching rows
  // still count as success.
  r->result_count = change_rows(a->db, f.get(), remove, u);
  r->success = 1;
}

// ---- Personalize ----

// The boost of one adjustment element; false when the element is skipped.
bool read_adjustment(const QZ_JsonValue* e, const char** field, const char** value, double* boost) {
  if (!json_is_object(e)) return false;
  *field = string_member(e, "field");
  *value = string_member(e, "value");
  // Both must be JSON strings: a bare true or 5 as the value skips the element, which is why the
  // prompt's example writes "true" in quotes.
  if (*field == nullptr || *value == nullptr) return false;
  *boost = 1.0;
  (void)json_get_number(json_object_get(e, "boost"), boost);  // not a number: keeps 1.0
  return true;
}

// Key and value must match exactly, including case. The walk goes on past a matching key with
// another value, so a key stored twice matches on either value.
bool holds_pair(const QZ_Vector* v, const char* key, const char* value) {
  if (v == nullptr) return false;
  for (const QZ_Metadata* m = v->metadata; m != nullptr; m = m->next) {
    if (m->key != nullptr && m->value != nullptr && std::strcmp(m->key, key) == 0 &&
        std::strcmp(m->value, value) == 0)
      return true;
  }
  return false;
}

void personalize(QZ_Agent* a, const char* text, const char* profile, size_t k, QZ_AgentResult* r) {
  if (!admit(a, text != nullptr && profile != nullptr, QZ_AGENT_PERSONALIZE,
             "agent, query, and user_profile_json must be non-NULL",
             "agent type must be QZ_AGENT_PERSONALIZE for personalize operations", r))
    return;
  std::lock_guard lock(a->mutex);
  std::string user;
  try {
    user =
        format("Query: \"%s\"\nUser profile:\n%s\nReturn at most %zu results.", text, profile, k);
  } catch (const std::bad_alloc&) {
    fail_agent(r, "memory allocation failed");
    return;
  }
  Json root = ask_json(*a, user, r);
  if (!root) return;
  // Fetches four times as many hits as wanted, so that a boosted one from outside the first k can
  // still move up: k = 10 searches 40. When 4 * k would overflow, k itself is used; search_agent
  // trims either to the database's size.
  const size_t wide = k > std::numeric_limits<size_t>::max() / 4 ? k : 4 * k;
  qz::SearchHits hits;
  if (!search_answer(*a, root.get(), wide, &hits, r)) return;

  struct Entry {
    size_t id;
    float distance;
    float score;
  };
  std::vector<Entry> entries(hits.size());
  for (size_t i = 0; i < hits.size(); ++i)
    entries[i] = {hits[i].id, hits[i].distance, hits[i].distance};
  const QZ_JsonValue* adj = json_object_get(root.get(), "adjustments");
  if (json_is_array(adj)) {
    for (size_t j = 0; j < json_array_length(adj); ++j) {
      const char* field = nullptr;
      const char* value = nullptr;
      double boost = 1.0;
      // Written as a negation so that a NaN is refused along with zero and negative boosts, none
      // of which would make a usable divisor.
      if (!read_adjustment(json_array_get(adj, j), &field, &value, &boost) || !(boost > 0))
        continue;
      for (size_t i = 0; i < hits.size(); ++i) {
        // Lower scores rank first, so dividing promotes: a distance of 0.6 with boost 1.5 becomes
        // 0.4, and with boost 0.5 it becomes 1.2. Several matching adjustments multiply up: 1.5
        // and 1.2 together divide by 1.8.
        if (holds_pair(hits[i].vector, field, value))
          entries[i].score = static_cast<float>(entries[i].score / boost);
      }
    }
  }
  // Lowest score first; a NaN score (an infinite distance over an infinite boost) goes last.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    // A plain less-than is not a valid ordering once a NaN is present, and sorting with it would
    // be undefined. Here a NaN never goes before anything, and each number goes before a NaN.
    // Equal scores keep the order of the search.
    return !std::isnan(x.score) && (std::isnan(y.score) || x.score < y.score);
  });
  const size_t n = std::min(k, entries.size());
  std::vector<size_t> ids(n);
  std::vector<float> scores(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = entries[i].id;
    scores[i] = entries[i].score;
  }
  // The record's distances are the adjusted scores, not the raw distances of the search.
  fill_results(r, ids, scores, n);
}

// ---- Creation ----

using LlmFactory = std::function<QZ_LLM*(const QZ_LLMConfig*)>;

// The match is case-sensitive; null and every other name select the OpenAI provider.
QZ_LLMProvider provider_named(const char* name) {
  if (name != nullptr && std::strcmp(name, "anthropic") == 0) return QZ_LLM_PROVIDER_ANTHROPIC;
  if (name != nullptr && std::strcmp(name, "google") == 0) return QZ_LLM_PROVIDER_GOOGLE;
  return QZ_LLM_PROVIDER_OPENAI;
}

}  // namespace

namespace qz::agent {

namespace {

// Shared by agent_create and create_with_transport, which differ only in the make_llm they pass.
// It returns null on any failure and may throw, so both callers wrap it in guarded.
QZ_Agent* create(void* db_ptr, const QZ_AgentConfig* config, const LlmFactory& make_llm) {
  auto* db = static_cast<QZ_Database*>(db_ptr);
  if (db == nullptr || config == nullptr || config->api_key == nullptr) return nullptr;
  const int type = config->agent_type;
  if (type != QZ_AGENT_QUERY && type != QZ_AGENT_TRANSFORM && type != QZ_AGENT_PERSONALIZE)
    return nullptr;
  // A negative temperature is raised to 0 rather than refused.
  const float temperature = config->temperature < 0 ? 0.0f : config->temperature;

  // The client takes its own copies; ours are released (the key wiped) right after the call,
  // also when it throws.
  struct WipeFree {
    void operator()(char* s) const noexcept { qz::model::wipe_free(s); }
  };
  struct Free {
    void operator()(char* s) const noexcept { std::free(s); }
  };
  std::unique_ptr<char, WipeFree> key(qz::model::dup_c(config->api_key));
  std::unique_ptr<char, Free> model(
      qz::model::dup_c(config->model != nullptr ? config->model : "gpt-4o-mini"));
  if (!key || !model) return nullptr;
  QZ_LLMConfig lc{};
  lc.provider = provider_named(config->llm_provider);
  lc.api_key = key.get();
  lc.model = model.get();
  lc.temperature = temperature;
  lc.max_tokens = 2048;
  lc.timeout_seconds = 60;
  QZ_LLM* llm = make_llm(&lc);
  key.reset();
  model.reset();
  if (llm == nullptr) return nullptr;

  // The client is still a bare pointer at this point. The non-throwing form of new lets the
  // failure branch destroy it by hand; once stored in the agent, it is released by the agent's
  // destructor.
  auto* a = new (std::nothrow) QZ_Agent;
  if (a == nullptr) {
    llm_destroy(llm);
    return nullptr;
  }
  a->llm = llm;
  a->type = type;
  a->db = db;
  a->temperature = temperature;
  // Zero means the default as well, so the smallest number of repeats that can be configured is 1.
  a->max_retries = config->max_retries <= 0 ? 2 : config->max_retries;
  try {
    a->system_prompt =
        build_prompt(db,
                     config->system_prompt_override != nullptr ? config->system_prompt_override
                                                               : role_prompt(type),
                     nullptr);
  } catch (...) {
    // Deleting the agent destroys the client with it, so nothing else needs releasing.
    delete a;
    return nullptr;
  }
  return a;
}

}  // namespace

QZ_Agent* create_with_transport(void* db, const QZ_AgentConfig* config,
                                std::shared_ptr<model::HttpTransport> transport) {
  return guarded<QZ_Agent*>(nullptr, [&] {
    // The transport is captured by reference, which is enough because create calls the factory
    // before it returns.
    return create(db, config, [&](const QZ_LLMConfig* c) {
      return qz::llm::create_with_transport(c, transport);
    });
  });
}

// Waits for a running operation to finish. A null service sends later searches back to the
// answer's "search_vector".
void set_embedding_service(QZ_Agent* agent, QZ_EmbeddingService* service) {
  if (agent == nullptr) return;
  std::lock_guard lock(agent->mutex);
  agent->embed_svc = service;
}

}  // namespace qz::agent

extern "C" {

QZ_API QZ_Agent* agent_create(void* db, const QZ_AgentConfig* config) {
  return qz::guarded<QZ_Agent*>(nullptr, [&] { return qz::agent::create(db, config, llm_create); });
}

// Null is accepted. The database and the embedding service stay with their owners, and no
// operation may still be running on the agent.
QZ_API void agent_destroy(QZ_Agent* agent) { delete agent; }

QZ_API void agent_set_schema_hint(QZ_Agent* agent, const char* schema_json) {
  // A null hint is ignored; it does not clear the one already set.
  if (agent == nullptr || schema_json == nullptr) return;
  qz::guarded_void([&] {
    std::lock_guard lock(agent->mutex);
    // Built whole before anything is replaced, so a failure keeps the old hint and prompt.
    std::string hint = schema_json;
    // Reads the database's size and index type again, so the context numbers are renewed together
    // with the hint.
    std::string prompt = build_prompt(agent->db, role_prompt(agent->type), schema_json);
    // Moving the finished strings allocates nothing, so from here on the hint, the flag and the
    // prompt change together.
    agent->schema_json = std::move(hint);
    agent->has_schema = true;
    agent->system_prompt = std::move(prompt);
  });
}

// The caller owns the returned record and releases it with agent_free_result, whether it reports
// success or failure.
QZ_API QZ_AgentResult* agent_query(QZ_Agent* agent, const char* natural_language_query, size_t k) {
  return run_agent([&](QZ_AgentResult* r) { query(agent, natural_language_query, k, r); });
}

QZ_API QZ_AgentResult* agent_transform(QZ_Agent* agent, const char* natural_language_instruction) {
  return run_agent([&](QZ_AgentResult* r) { transform(agent, natural_language_instruction, r); });
}

QZ_API QZ_AgentResult* agent_personalize(QZ_Agent* agent, const char* query,
                                         const char* user_profile_json, size_t k) {
  return run_agent([&](QZ_AgentResult* r) { personalize(agent, query, user_profile_json, k, r); });
}

QZ_API void agent_free_result(QZ_AgentResult* result) {
  if (result == nullptr) return;
  // Any of these may be null, depending on how far the operation came, and free accepts that. The
  // record goes last because the pointers are read from it.
  std::free(result->response_text);
  std::free(result->result_indices);
  std::free(result->result_distances);
  std::free(result->generated_filter);
  std::free(result->error_message);
  std::free(result);
}

}  // extern "C"
