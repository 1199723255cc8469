/* The natural-language agent: drives a database from plain-language requests through an LLM
 * chat client (agent/llm.h). Its role is fixed at creation:
 *   - a query agent turns a question into a vector search;
 *   - a transform agent turns an instruction into a delete or a metadata update of the rows that
 *     a filter expression (search/filter.h) selects;
 *   - a personalize agent turns a question and a user profile into a search whose hits are
 *     re-ranked by per-attribute boosts.
 * Each operation sends the agent's system prompt and a user message to the model, trying up to
 * max_retries + 1 times in a row, and reads the model's JSON answer.
 *
 * No HTTP client is linked into the library, so no LLM client can be created and agent_create
 * always returns null; the operations' argument checks answer as documented all the same.
 *
 * An agent borrows its database (which must outlive it) and serves one request at a time: each
 * operation and agent_set_schema_hint hold the agent's lock for their whole run, model calls
 * included; the database is reached through its own locking. Nothing here prints. */
#ifndef QZ_AGENT_AGENT_H
#define QZ_AGENT_AGENT_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Roles; QZ_AgentConfig.agent_type holds one as an int. */
typedef enum QZ_AgentType {
  QZ_AGENT_QUERY = 0,
  QZ_AGENT_TRANSFORM = 1,
  QZ_AGENT_PERSONALIZE = 2
} QZ_AgentType;

/* Filled by the caller; the strings are borrowed for the call to agent_create. */
typedef struct QZ_AgentConfig {
  int agent_type;                     /* a QZ_AgentType value */
  const char* llm_provider;           /* "openai", "anthropic" or "google"; null or other: OpenAI */
  const char* api_key;                /* required */
  const char* model;                  /* null: "gpt-4o-mini" */
  float temperature;                  /* negative: 0 */
  int max_retries;                    /* 0 or less: 2 */
  const char* system_prompt_override; /* replaces the role's built-in prompt; may be null */
} QZ_AgentConfig;

/* Opaque agent handle. */
typedef struct QZ_Agent QZ_Agent;

/* The outcome of one operation, allocated by it and released with agent_free_result. Every
 * pointer is owned by the record and null when not filled. A failed operation has success 0 and
 * error_message set; fields filled before the failure stay filled. */
typedef struct QZ_AgentResult {
  int success;             /* 1 or 0 */
  char* response_text;     /* copy of the model's answer */
  size_t* result_indices;  /* result_count row numbers */
  float* result_distances; /* result_count distances (personalize: the boosted scores) */
  size_t result_count;     /* hits; transform: rows changed */
  char* generated_filter;  /* the filter expression of the answer */
  char* error_message;     /* the failure's text, at most 4095 bytes */
} QZ_AgentResult;

/* A new agent over `db` (a QZ_Database*, borrowed). Null for a null database, configuration or
 * API key, for an agent_type outside QZ_AgentType, and whenever no LLM client can be made, which
 * is always in this library (llm_create answers null). The configuration's strings are copied;
 * the agent's copy of the API key is overwritten with zeros before it is released. The system
 * prompt is the role's built-in prompt (or the override) followed by
 * "\n\nDatabase context: dimension=<d>, index_type=<name>, vector_count=<n>." with the
 * database's values at creation. Release with agent_destroy. */
QZ_API QZ_Agent* agent_create(void* db, const QZ_AgentConfig* config);

/* Releases the LLM client, the prompt, the hint and the handle; null is ignored. */
QZ_API void agent_destroy(QZ_Agent* agent);

/* Keeps a copy of `schema_json` and rebuilds the system prompt from the role's built-in prompt
 * (an override given at creation is not kept), the current database context and
 * "\n\nAvailable metadata fields:\n<hint>". Null arguments are ignored. */
QZ_API void agent_set_schema_hint(QZ_Agent* agent, const char* schema_json);

/* The operations below return a new record (null only when the record itself cannot be
 * allocated). Common failures: "LLM call failed after retries" when no attempt gave an answer;
 * "failed to parse LLM JSON response: <JSON error text>" (also for an answer with a string or
 * key holding U+0000: "Invalid string"); "memory allocation failed".
 *
 * Query vector (query and personalize): the answer's "search_vector" array when it holds exactly
 * the database's dimension of elements (numbers as floats, any other element as 0); otherwise
 * "could not obtain a valid query vector from LLM response". The answer's "distance" picks
 * "euclidean", "cosine", "dot_product" or "manhattan"; anything else searches by cosine. With a
 * string "filter" the search is db_search_with_filter_expr, else db_search; a failing search
 * gives "database search failed". */

/* Query agents only. Sends `Query: "<text>"\nReturn at most <k> results.`; the answer's "k" is
 * used when it lies in 1..k, else k. Hits in ascending distance: their row numbers and distances.
 * Checks: "agent and natural_language_query must be non-NULL", then
 * "agent type must be QZ_AGENT_QUERY for query operations". */
QZ_API QZ_AgentResult* agent_query(QZ_Agent* agent, const char* natural_language_query, size_t k);

/* Transform agents only. Sends `Instruction: "<text>"` and reads "operation" and "filter"
 * (strings; missing: "LLM response missing 'operation' or 'filter' field"). A filter that does
 * not parse: "failed to parse filter expression: <filter>". The live rows the filter accepts are
 * collected and changed under one hold of the database's write lock:
 *   "delete": each is deleted, from the highest row number down; result_count = rows deleted.
 *   "update": with a non-empty "update_metadata" object each row's metadata is replaced by its
 *     members (string values as they are, other values as their compact JSON text), lowest row
 *     first, result_count = rows written; an empty object changes and counts nothing; without an
 *     object every accepted row is counted and none is changed.
 *   anything else: "unsupported operation: <operation>".
 * A database without a row store has no rows to change (result_count 0). Changes made before a
 * later failure stay made; rows whose log record could not be synced are not counted. */
QZ_API QZ_AgentResult* agent_transform(QZ_Agent* agent, const char* natural_language_instruction);

/* Personalize agents only. Sends `Query: "<q>"\nUser profile:\n<profile>\nReturn at most <k>
 * results.`, searches 4k candidates (k when 4k overflows), scores each by its distance and, for
 * every element of the answer's "adjustments" array with a string "field", a string "value" and
 * a "boost" (1.0 when absent), divides the score of each hit whose metadata holds that exact pair
 * by the boost when the boost is positive. The k lowest scores, lowest first, with their row
 * numbers. Checks: "agent, query, and user_profile_json must be non-NULL", then
 * "agent type must be QZ_AGENT_PERSONALIZE for personalize operations". */
QZ_API QZ_AgentResult* agent_personalize(QZ_Agent* agent, const char* query,
                                         const char* user_profile_json, size_t k);

/* Releases every string and array of the record and the record; null is ignored. */
QZ_API void agent_free_result(QZ_AgentResult* result);

QZ_EXTERN_C_END

#endif
