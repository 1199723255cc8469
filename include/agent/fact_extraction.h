/* Fact extraction: turning a conversation or a plain text into memory candidates (short texts
 * with an importance score and a memory type) and, through a memory layer, into stored memories.
 *
 * The heuristic extractor cuts the text into sentences at '.', '!', '?' and newlines, skips
 * sentences under 11 bytes, and keeps those whose content score (importance_score_content,
 * agent/importance.h) reaches the threshold. The LLM extractor asks a client for a JSON object
 * {"facts": [strings]}. This library never makes an LLM client, so a layer's extraction always
 * ends in the heuristic extractor.
 *
 * Memory types by keyword, tried in this order on the lower-cased text (first 1023 bytes), each
 * word matched anywhere: PREFERENCE "prefer", "like", "favorite", "dislike"; RELATIONSHIP
 * "know", "friend", "colleague", "relationship"; EVENT "happened", "event", "occurred",
 * "meeting"; else FACT. So "likely" is a preference and "friendly" a relationship.
 *
 * Every function is re-entrant: extractors keep no state between calls. Nothing is printed. */
#ifndef QZ_AGENT_FACT_EXTRACTION_H
#define QZ_AGENT_FACT_EXTRACTION_H

#include <stddef.h>

#include "../agent/llm.h"
#include "../agent/memory_layer.h"
#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* One candidate; both strings owned by the record (memory_candidate_free). Arrays of candidates
 * are the caller's, who passes their capacity. */
typedef struct QZ_MemoryCandidate {
  char* content;
  double importance_score;
  QZ_MemoryType memory_type;
  char* extraction_context; /* the conversation id or source; may be null */
} QZ_MemoryCandidate;

/* Heuristic candidates of `conversation`, at most max_candidates, in text order, each scoring at
 * least `threshold`, with a copy of conversation_id (may be null) as context. 0 with
 * *actual_count the number filled (candidates made before an allocation failure stay counted),
 * or -1 for a null conversation, array or count. */
QZ_API int memory_extract_candidates_from_conversation(const char* conversation,
                                                       const char* conversation_id,
                                                       double threshold,
                                                       QZ_MemoryCandidate* candidates,
                                                       size_t max_candidates, size_t* actual_count);
/* The same extraction of a plain text with `source` as context. */
QZ_API int memory_extract_candidates_from_text(const char* text, const char* source,
                                               double threshold, QZ_MemoryCandidate* candidates,
                                               size_t max_candidates, size_t* actual_count);
/* Asks `llm` (borrowed) for the facts of `conversation` (at most 100000 bytes): one user message
 * made of the prompt immediately followed by the conversation, answer format "json_object". The
 * prompt is `custom_prompt` as given (not formatted), or the built-in one with today's date:
 * facts about the user, or with is_agent_memory non-zero facts about the assistant. Each
 * non-empty string of the answer's "facts" array shorter than 2048 bytes becomes a candidate
 * (importance_score_extracted, keyword type, conversation_id as context), up to max_candidates;
 * other elements are skipped, and an answer that is not such JSON (or holds a string with
 * U+0000) gives 0 candidates. 0, or -1
 * for a null client, conversation, array or count, a longer conversation, or a failed model
 * call or an empty answer. */
QZ_API int memory_extract_candidates_from_conversation_llm(
    QZ_LLM* llm, const char* conversation, const char* conversation_id, int is_agent_memory,
    const char* custom_prompt, QZ_MemoryCandidate* candidates, size_t max_candidates,
    size_t* actual_count);

/* The candidate's importance_score (0 for null). */
QZ_API double memory_score_candidate(const QZ_MemoryCandidate* candidate);
/* The keyword type of `content` (FACT for null). */
QZ_API QZ_MemoryType memory_detect_type(const char* content);
/* Release the strings of one record, or of each of `count` records, and clear them; the array
 * stays the caller's. Null is ignored. */
QZ_API void memory_candidate_free(QZ_MemoryCandidate* candidate);
QZ_API void memory_candidates_free(QZ_MemoryCandidate* candidates, size_t count);

/* Extracts up to 100 candidates from `conversation` (the layer's LLM client when it has one and
 * use_llm_extraction is set, falling back to the heuristic extractor with the layer's
 * extraction_threshold when that fails or finds nothing) and stores each as a memory with its
 * importance and type, conversation_id (may be null) as source, now as time, not consolidated.
 * When the layer has a context graph and enable_context_graph is set, the entities and then the
 * relationships extracted from the conversation are added to the graph first (a failure there
 * changes nothing else).
 *
 * The layer has no embedding service: every memory is stored with a zero vector, and
 * *embeddings receives a malloc'd zero-filled buffer of count x the database's dimension floats
 * (the caller frees it). Returns a malloc'd array of *memory_count malloc'd ids (an entry is null
 * where storing that memory failed); the caller frees each id and the array. Null when nothing
 * was extracted or memory ran out (*memory_count 0), or for a null layer, conversation,
 * embeddings or count pointer (nothing written). */
QZ_API char** memory_extract_from_conversation(QZ_MemoryLayer* layer, const char* conversation,
                                               const char* conversation_id, float** embeddings,
                                               size_t* memory_count);
/* The same with the heuristic extractor alone, `source` as context and source of each memory,
 * and without the context graph. */
QZ_API char** memory_extract_from_text(QZ_MemoryLayer* layer, const char* text, const char* source,
                                       float** embeddings, size_t* memory_count);

QZ_EXTERN_C_END

#endif
