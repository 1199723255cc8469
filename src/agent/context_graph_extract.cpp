// Extraction of entities and relationships from a text by the graph's LLM client: the prompts,
// the scraping of the model's answers and the embeddings of what was found.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "agent/context_graph.hpp"
#include "agent/embedding.h"
#include "agent/llm.h"
#include "agent/model_seams.hpp"
#include "core/c_array.hpp"
#include "core/capi.hpp"
#include "core/clock.hpp"

namespace qz::graph {
namespace {

using qz::model::dup_c;

// Turns a text into entity and relationship records by asking the graph's LLM client up to twice.
// The first answer is scraped into entities, which then get embeddings; their names go into the
// second prompt, whose answer is scraped into relationships. Answers are searched for quoted keys
// instead of being parsed as JSON, so the keys in the prompts and in the scrapers have to match.
// The records go to the caller and are not added to the graph. The graph's mutex is held only to
// copy its config and to set the embedding dimension, not during model or embedding calls.
constexpr size_t kPromptBuffer = 8192;

constexpr const char* kEntitySystem =
    "You are an expert at extracting entities from text. Return only valid JSON.";
// Takes two strings, the self name and then the text. The type names listed are those
// entity_type_named knows, so change both together.
constexpr const char* kEntityPrompt =
    "You are an expert at extracting entities from text. Extract all entities mentioned in the "
    "following text.\n"
    "\n"
    "If the text contains self-references like 'I', 'me', 'my', use '%s' as the entity name.\n"
    "\n"
    "For each entity, provide:\n"
    "- entity: the entity name\n"
    "- entity_type: one of (person, organization, location, event, object, concept, user)\n"
    "\n"
    "Text: %s\n"
    "\n"
    "Return a JSON array of entities in this format:\n"
    "[{\"entity\": \"name\", \"entity_type\": \"type\"}, ...]";

constexpr const char* kRelationshipSystem =
    "You are an expert at extracting relationships from text. Return only valid JSON.";
constexpr const char* kRelationshipPrompt =
    "You are an expert at extracting relationships between entities from text.\n"
    "\n"
    "If the text contains self-references like 'I', 'me', 'my', use '%s' as the source entity.\n"
    "\n"
    "Entities mentioned: %s\n"
    "\n"
    "Text: %s\n"
    "\n"
    "Extract relationships between entities. Return a JSON array in this format:\n"
    "[{\"source\": \"entity1\", \"relationship\": \"relationship_type\", \"destination\": "
    "\"entity2\"}, ...]\n"
    "\n"
    "Relationship types should be concise and timeless (e.g., 'knows', 'works_with', "
    "'located_in').";

// The scrapers start at a '[', so they read an array wrapped in an object as well as a bare one.
constexpr const char* kJsonFormat = "{\"type\":\"json_object\"}";

// The answer text of a system and a user message, or false when the call fails or gives none.
bool ask(QZ_LLM* llm, const char* system, const char* user, std::string* answer) {
  QZ_LLMMessage msgs[2] = {{const_cast<char*>("system"), const_cast<char*>(system)},
                           {const_cast<char*>("user"), const_cast<char*>(user)}};
  // Zeroed first, because the release below also runs after a failed call. The answer is copied
  // out before that release.
  QZ_LLMResponse r{};
  const int rc = llm_generate_response(llm, msgs, 2, kJsonFormat, &r);
  std::unique_ptr<QZ_LLMResponse, void (*)(QZ_LLMResponse*)> owned(&r, llm_response_free);
  if (rc != 0 || !r.content) return false;
  *answer = r.content;
  return true;
}

// The double-quoted string that starts at or after `p`; advances `p` past its closing quote.
// False when either quote is missing.
bool quoted_after(const char*& p, std::string* out) {
  // From the text : "Ann", this takes Ann and leaves `p` at the comma. On failure `p` and `out`
  // are unchanged.
  const char* open = std::strchr(p, '"');
  if (!open) return false;
  const char* close = std::strchr(open + 1, '"');
  if (!close) return false;
  out->assign(open + 1, static_cast<size_t>(close - open - 1));
  p = close + 1;
  return true;
}

size_t count_keys(const char* p, const char* key) {
  size_t n = 0;
  const size_t len = std::strlen(key);
  for (const char* k = std::strstr(p, key); k; k = std::strstr(k + len, key)) ++n;
  return n;
}

// Where a list is scraped from: the first '[' after the first of `anchors` found (else the
// start); null when there is none.
const char* list_start(const char* answer, std::initializer_list<const char*> anchors) {
  // Anchors are tried in the order given, not by their position in the answer. Once one is found,
  // a '[' before it no longer counts.
  const char* from = answer;
  for (const char* a : anchors) {
    if (const char* at = std::strstr(answer, a)) {
      from = at;
      break;
    }
  }
  return std::strchr(from, '[');
}

// Gives "ent_Ann" for "Ann". The buffer leaves 123 bytes for the name, and snprintf cuts a longer
// one.
std::string endpoint(const std::string& name) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "ent_%s", name.c_str());
  return buf;
}

// The embeddings of extracted entities that have none, outside the graph's mutex.
void embed_extracted(QZ_ContextGraph* g, QZ_GraphEntity* ents, size_t n) {
  QZ_ContextGraphConfig cfg;
  {
    std::lock_guard<std::mutex> lock(g->mutex);
    cfg = g->config;
  }
  size_t first_dim = 0;
  if (cfg.embedding_service) {
    std::vector<const char*> texts(n, nullptr);
    // Entities that already have an embedding keep a null slot, so positions in the batch match
    // positions in `ents`.
    for (size_t i = 0; i < n; ++i)
      if (!ents[i].embedding) texts[i] = ents[i].name;
    size_t* dims = nullptr;
    float** vecs = nullptr;
    const int rc = embedding_generate_batch(
        static_cast<QZ_EmbeddingService*>(cfg.embedding_service), texts.data(), n, &dims, &vecs);
    if (rc >= 0 && dims && vecs) {
      for (size_t i = 0; i < n; ++i) {
        // Each vector either moves to its entity or is freed in the else branch, so the two outer
        // arrays can be released afterwards. With rc 0 none is adopted.
        if (rc > 0 && vecs[i] && dims[i] > 0 && !ents[i].embedding) {
          ents[i].embedding = vecs[i];
          ents[i].embedding_dim = dims[i];
          if (first_dim == 0) first_dim = dims[i];
        } else {
          std::free(vecs[i]);
        }
      }
    }
    if (rc >= 0) {
      std::free(dims);
      std::free(vecs);
    }
  } else if (cfg.embedding_callback) {
    for (size_t i = 0; i < n; ++i) {
      if (ents[i].embedding) continue;
      size_t dim = cfg.embedding_dimension;
      float* v = cfg.embedding_callback(ents[i].name, &dim, cfg.embedding_user_data);
      if (v && dim > 0) {
        ents[i].embedding = v;
        ents[i].embedding_dim = dim;
        if (first_dim == 0) first_dim = dim;
      } else {
        std::free(v);
      }
    }
  }
  if (first_dim > 0) {
    std::lock_guard<std::mutex> lock(g->mutex);
    // Tested again under the lock, because another thread may have set it since the config was
    // copied.
    if (g->config.embedding_dimension == 0) g->config.embedding_dimension = first_dim;
  }
}

void free_entities(QZ_GraphEntity* e, size_t n) noexcept {
  for (size_t i = 0; e && i < n; ++i) graph_entity_free(&e[i]);
  std::free(e);
}

void free_relationships(QZ_GraphRelationship* r, size_t n) noexcept {
  for (size_t i = 0; r && i < n; ++i) graph_relationship_free(&r[i]);
  std::free(r);
}

}  // namespace

uint32_t entity_type_named(const std::string& name) noexcept {
  // The position is the type's value, so "event" gives 3 and the order must follow the
  // QZ_ENTITY_TYPE values. The match is case-sensitive: "Event" falls back to PERSON.
  static const char* const names[] = {"person", "organization", "location", "event",
                                      "object", "concept",      "user"};
  for (uint32_t i = 0; i < 7; ++i)
    if (name == names[i]) return i;
  return QZ_ENTITY_TYPE_PERSON;
}

// Counts the keys first, to size the output and bound the loop. If the answer breaks off, the
// entities read up to there are kept and the result is still 0.
int scrape_entities(const char* answer, std::vector<ScrapedEntity>* out) {
  out->clear();
  const char* p = list_start(answer, {"\"entities\""});
  if (!p) return -1;
  const size_t n = count_keys(p, "\"entity\"");
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* key = std::strstr(p, "\"entity\"");
    if (!key) break;
    p = key + std::strlen("\"entity\"");
    ScrapedEntity e;
    if (!quoted_after(p, &e.name)) break;
    if (const char* tk = std::strstr(p, "\"entity_type\"")) {
      // A second cursor reads the type, so `p` stays just after the name for the next key search.
      const char* t = tk + std::strlen("\"entity_type\"");
      std::string type;
      if (!quoted_after(t, &type)) {
        out->push_back(std::move(e));
        break;
      }
      if (type.size() <= 63) e.type = entity_type_named(type);
    }
    out->push_back(std::move(e));
  }
  return 0;
}

// Source Ann, relationship knows and destination Bob are stored as ent_Ann, knows, ent_Bob. A
// missing quote ends the loop and keeps what was read, whereas a missing destination key rejects
// the whole answer; `out` may then hold earlier entries, which the caller must ignore.
int scrape_relationships(const char* answer, std::vector<ScrapedRelationship>* out) {
  out->clear();
  const char* p = list_start(answer, {"\"entities\"", "\"relationships\""});
  if (!p) return -1;
  const size_t n = count_keys(p, "\"source\"");
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* key = std::strstr(p, "\"source\"");
    if (!key) break;
    p = key + std::strlen("\"source\"");
    std::string source, type, dest;
    if (!quoted_after(p, &source)) break;
    const char* tk = std::strstr(p, "\"relationship\"");
    const char* t = tk ? tk + std::strlen("\"relationship\"") : nullptr;
    if (!tk) {
      tk = std::strstr(p, "\"relationship_type\"");
      t = tk ? tk + std::strlen("\"relationship_type\"") : nullptr;
    }
    if (!t || !quoted_after(t, &type)) break;
    const char* dk = std::strstr(p, "\"destination\"");
    if (!dk) return -1;  // a relationship must have both ends
    const char* d = dk + std::strlen("\"destination\"");
    if (!quoted_after(d, &dest)) break;
    out->push_back({endpoint(source), std::move(type), endpoint(dest)});
  }
  return 0;
}

}  // namespace qz::graph

using qz::model::dup_c;

extern "C" {

// Returns 0 with empty outputs if entity extraction is switched off or finds nothing, and -1 if a
// model step fails or a needed argument or the client is missing. On success the caller owns both
// arrays and their records.
QZ_API int context_graph_extract(QZ_ContextGraph* graph, const char* text, const char* user_id,
                                 const char* agent_id, const char* run_id,
                                 QZ_GraphEntity** entities, size_t* entity_count,
                                 QZ_GraphRelationship** relationships, size_t* relationship_count) {
  if (!graph || !text || !entities || !entity_count || !relationships || !relationship_count)
    return -1;
  *entities = nullptr;
  *relationships = nullptr;
  *entity_count = *relationship_count = 0;
  QZ_ContextGraphConfig cfg;
  {
    // Works on a copy, so the slow calls below don't block other users of the graph.
    // embed_extracted locks again, so the mutex must be free by then.
    std::lock_guard<std::mutex> lock(graph->mutex);
    cfg = graph->config;
  }
  if (!cfg.enable_entity_extraction && !cfg.enable_relationship_extraction) return 0;
  auto* llm = static_cast<QZ_LLM*>(cfg.llm);
  if (!llm) return -1;
  if (!cfg.enable_entity_extraction) return 0;  // relationships are asked for between entities
  const char* self = user_id ? user_id : "user";

  QZ_GraphEntity* ents = nullptr;
  size_t n_ents = 0;
  const int rc = qz::guarded(-1, [&] {
    // Per call, so several threads may extract at once.
    std::vector<char> prompt(qz::graph::kPromptBuffer);
    std::snprintf(prompt.data(), prompt.size(), qz::graph::kEntityPrompt, self, text);
    std::string answer;
    if (!qz::graph::ask(llm, qz::graph::kEntitySystem, prompt.data(), &answer)) return -1;
    std::vector<qz::graph::ScrapedEntity> found;
    if (qz::graph::scrape_entities(answer.c_str(), &found) != 0) return -1;
    const time_t now = qz::wall_time_now();
    return qz::copy_out_array(
        found, &ents, &n_ents,
        [&](const qz::graph::ScrapedEntity& f, QZ_GraphEntity* e) {
          e->name = dup_c(f.name.c_str());
          std::memcpy(&e->entity_type, &f.type, sizeof e->entity_type);
          e->agent_id = dup_c(agent_id);
          e->run_id = dup_c(run_id);
          e->created = e->updated = now;
          e->mentions = 1;
          // A null copy is a failure only where there was something to copy, since agent and run
          // ids are optional.
          if (!e->name || (agent_id && !e->agent_id) || (run_id && !e->run_id))
            throw std::bad_alloc();
        },
        qz::graph::free_entities);
  });
  if (rc != 0) {
    qz::graph::free_entities(ents, n_ents);
    return -1;
  }
  // Without entities there is nothing to relate, so the second model call is spared.
  if (n_ents == 0) return 0;
  qz::graph::embed_extracted(graph, ents, n_ents);

  QZ_GraphRelationship* rels = nullptr;
  size_t n_rels = 0;
  if (cfg.enable_relationship_extraction) {
    const int rrc = qz::guarded(-1, [&] {
      std::string list;
      // Lists at most 50 names, as in "Ann, Bob", then cuts the list to 4095 bytes so that it
      // can't fill the 8192-byte prompt alone.
      for (size_t i = 0; i < n_ents && i < 50; ++i) {
        if (i) list += ", ";
        list += ents[i].name;
      }
      if (list.size() > 4095) list.resize(4095);
      std::vector<char> prompt(qz::graph::kPromptBuffer);
      std::snprintf(prompt.data(), prompt.size(), qz::graph::kRelationshipPrompt, self,
                    list.c_str(), text);
      std::string answer;
      if (!qz::graph::ask(llm, qz::graph::kRelationshipSystem, prompt.data(), &answer)) return -1;
      std::vector<qz::graph::ScrapedRelationship> found;
      if (qz::graph::scrape_relationships(answer.c_str(), &found) != 0) return -1;
      const time_t now = qz::wall_time_now();
      return qz::copy_out_array(
          found, &rels, &n_rels,
          [&](const qz::graph::ScrapedRelationship& f, QZ_GraphRelationship* r) {
            r->source_entity_id = dup_c(f.source.c_str());
            r->destination_entity_id = dup_c(f.destination.c_str());
            r->relationship_type = dup_c(f.type.c_str());
            r->created = r->updated = now;
            r->mentions = 1;
            if (!r->source_entity_id || !r->destination_entity_id || !r->relationship_type)
              throw std::bad_alloc();
          },
          qz::graph::free_relationships);
    });
    // All or nothing: when the relationship step fails, the entities already found are dropped
    // too.
    if (rrc != 0) {
      qz::graph::free_relationships(rels, n_rels);
      qz::graph::free_entities(ents, n_ents);
      return -1;
    }
  }
  *entities = ents;
  *entity_count = n_ents;
  *relationships = rels;
  *relationship_count = n_rels;
  // The outputs are filled only just before this return, so the failing paths above leave them
  // null and 0.
  return 0;
}

}  // extern "C"
