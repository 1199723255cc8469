/* The LLM chat client: the configuration, message and response records, the client handle and
 * the table of error codes with their texts.
 *
 * No HTTP client is linked into the library, so llm_create reports failure (null) for every
 * configuration and callers take their fallback path. Should a client ever be handed to
 * llm_generate_response without a transport, it stops with the last error "CURL support not
 * compiled in" and -6.
 *
 * A client carries no lock: its last error is replaced by every failing call, so one client is
 * used by one thread at a time (or under its owner's lock). Nothing here prints. */
#ifndef QZ_AGENT_LLM_H
#define QZ_AGENT_LLM_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Chat services; stored as an int. */
typedef enum QZ_LLMProvider {
  QZ_LLM_PROVIDER_OPENAI = 0,
  QZ_LLM_PROVIDER_ANTHROPIC = 1,
  QZ_LLM_PROVIDER_GOOGLE = 2,
  QZ_LLM_PROVIDER_CUSTOM = 3
} QZ_LLMProvider;

/* Filled by the caller and passed by pointer; the strings are borrowed for the call (a client
 * keeps its own copies). */
typedef struct QZ_LLMConfig {
  QZ_LLMProvider provider;
  const char* api_key;       /* the caller's credential for the service */
  const char* model;         /* model name sent with each request */
  const char* base_url;      /* endpoint; required for QZ_LLM_PROVIDER_CUSTOM (code -12) */
  double temperature;        /* sampling temperature */
  int max_tokens;            /* upper bound on the answer's length in tokens */
  int timeout_seconds;       /* request time-out */
  const char* custom_prompt; /* optional extra prompt text, sent ahead of the messages */
} QZ_LLMConfig;

/* Opaque client handle. */
typedef struct QZ_LLM QZ_LLM;

/* One chat message; both strings are owned by the record (release with llm_message_free). The
 * roles in use are "system" and "user". */
typedef struct QZ_LLMMessage {
  char* role;
  char* content;
} QZ_LLMMessage;

/* The answer; the record is the caller's, `content` is owned by it (release with
 * llm_response_free). `content` is null when there is no answer. */
typedef struct QZ_LLMResponse {
  char* content;
  int finish_reason; /* 0 finished, 1 cut at max_tokens, 2 any other reason */
  int token_count;   /* tokens the service reported for the exchange, 0 when it reported none */
} QZ_LLMResponse;

/* Always null in this library (no HTTP client), for every configuration and for null; allocates
 * nothing. Callers treat null as the absence of a model. */
QZ_API QZ_LLM* llm_create(const QZ_LLMConfig* config);

/* Overwrites the client's copy of the API key with zero bytes, then releases the copies of the
 * configuration strings, the last error and the handle. Null is ignored. */
QZ_API void llm_destroy(QZ_LLM* llm);

/* Asks for an answer to `message_count` messages. Checks, in this order:
 *   null llm: -1, nothing touched;
 *   null messages: last error "Messages array is NULL", -1;
 *   null response: last error "Response pointer is NULL", -1;
 *   message_count 0: last error "Message count is zero", -2.
 * Then the response record is cleared (content null, both counters 0). Without an HTTP client
 * the last error becomes "CURL support not compiled in" and the result is -6. With one, 0 means
 * `content` holds the model's answer as an owned string; other failures give a code of the table
 * below with the reason in the last error (-10 also for a reply holding a zero byte or a string
 * with U+0000, which the answer's C string would cut). `response_format` asks for the answer's
 * shape: "json_object" or {"type":"json_object"} ask for a JSON object as text; null asks for
 * none. */
QZ_API int llm_generate_response(QZ_LLM* llm, const QZ_LLMMessage* messages, size_t message_count,
                                 const char* response_format, QZ_LLMResponse* response);

/* The client's last error (owned by the client, valid until its next failing call or
 * llm_destroy); null for a null client or before any error. Texts longer than 511 bytes are cut
 * there. */
QZ_API const char* llm_get_last_error(QZ_LLM* llm);

/* The fixed text of a code, never null: 0 "Success", -1 "Null pointer error", -2 "Invalid
 * configuration", -3 "Invalid API key", -4 "Invalid URL", -5 "Memory allocation failed", -6 "CURL
 * initialization failed", -7 "Network error", -8 "Request timeout", -9 "Response too large", -10
 * "Failed to parse response", -11 "Invalid response", -12 "Custom provider requires base_url",
 * any other "Unknown error". */
QZ_API const char* llm_error_string(int error_code);

/* Releases `content` and clears the record (content null, counters 0); the record itself is the
 * caller's. Null is ignored. */
QZ_API void llm_response_free(QZ_LLMResponse* response);

/* Releases `role` and `content` and sets both to null; null is ignored. */
QZ_API void llm_message_free(QZ_LLMMessage* message);

/* llm_message_free on each of the `count` messages, then releases the array itself (which must
 * come from malloc); null is ignored. */
QZ_API void llm_messages_free(QZ_LLMMessage* messages, size_t count);

QZ_EXTERN_C_END

#endif
