// Fact extraction: the heuristic sentence extractor, the LLM fact extractor and the memory
// layer's extraction into stored memories (and into its context graph).
#include "agent/fact_extraction.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context_graph.h"
#include "agent/importance.h"
#include "agent/memory_layer.hpp"
#include "agent/model_json.hpp"
#include "agent/model_seams.hpp"
#include "core/capi.hpp"
#include "core/checked.hpp"
#include "core/clock.hpp"

namespace qz::facts {
namespace {

using qz::model::dup_c;

// Finds facts in conversation text and turns them into candidate records, which the memory layer
// can store. Two extractors fill the same kind of array: heuristic splits the text into sentences
// and keeps those that score high enough, while from_llm asks a model for a JSON list of facts.
// memory_extract_from_conversation tries the model when configured and falls back to the
// sentences; memory_extract_from_text uses the sentences alone. Both end in store, which adds the
// candidates to the layer with zero vectors. Candidates own their strings, so whoever holds an
// array frees as many entries as its count says.
constexpr size_t kMaxConversation = 100000;
constexpr size_t kMaxFactBytes = 2048;  // facts must be shorter
// A built-in prompt that exceeds 4095 bytes with its date would be cut at the end, where the
// heading for the conversation stands. Check the length when editing the prompts.
constexpr size_t kPromptBuffer = 4096;
// Counted in bytes from the first character that is neither space nor punctuation up to the
// terminator: 10 bytes are skipped, 11 are scored.
constexpr size_t kMinSentence = 11;
// Upper limit of memories that one call of the layer's extraction can create.
constexpr size_t kLayerCandidates = 100;

// This is a snprintf format with one %s for the date, so a literal percent sign must be doubled.
// It ends with the conversation heading because from_llm appends the text directly, and the key it
// asks for must match the one from_llm reads.
constexpr const char* kUserFactsPrompt =
    "You are a Personal Information Organizer, specialized in accurately storing facts, user "
    "memories, and preferences. Your primary role is to extract relevant pieces of information "
    "from conversations and organize them into distinct, manageable facts. This allows for easy "
    "retrieval and personalization in future interactions.\n"
    "\n"
    "Extract facts solely from the user's messages. Never take facts from assistant or system "
    "messages: including information from them will be penalized.\n"
    "\n"
    "Types of information to remember:\n"
    "1. Personal preferences: likes, dislikes and specific preferences in categories such as "
    "food, products, activities and entertainment.\n"
    "2. Important personal details: names, relationships and important dates.\n"
    "3. Plans and intentions: upcoming events, trips, goals and plans the user has shared.\n"
    "4. Activity and service preferences: preferences for dining, travel, hobbies and other "
    "services.\n"
    "5. Health and wellness preferences: dietary restrictions, fitness routines and other "
    "wellness information.\n"
    "6. Professional details: job titles, work habits, career goals and other professional "
    "information.\n"
    "7. Other details: favorite books, movies, brands and other miscellaneous details the user "
    "shares.\n"
    "\n"
    "Here are some examples:\n"
    "\n"
    "User: Hi.\n"
    "Assistant: Hello! How can I help you today?\n"
    "Output: {\"facts\" : []}\n"
    "\n"
    "User: Hi, I am looking for a restaurant in San Francisco.\n"
    "Assistant: Sure, what kind of food do you like?\n"
    "Output: {\"facts\" : [\"Looking for a restaurant in San Francisco\"]}\n"
    "\n"
    "User: Yesterday I had a meeting with John at 3pm. We discussed the new project.\n"
    "Output: {\"facts\" : [\"Had a meeting with John at 3pm\", \"Discussed the new project\"]}\n"
    "\n"
    "User: Hi, my name is John. I am a software engineer.\n"
    "Output: {\"facts\" : [\"Name is John\", \"Is a software engineer\"]}\n"
    "\n"
    "Return the facts and preferences as a JSON object whose key \"facts\" holds an array of "
    "strings, as shown above.\n"
    "\n"
    "Remember the following:\n"
    "- Today's date is %s.\n"
    "- If nothing relevant is found in the conversation, return an empty list for the \"facts\" "
    "key.\n"
    "- Create the facts based on the user's messages only. Do not pick anything from the "
    "assistant or system messages.\n"
    "\n"
    "Conversation:\n";

// Follows the same format rules as the user prompt. The memory layer passes 0 for is_agent_memory,
// so this one serves direct callers of the LLM extractor.
constexpr const char* kAgentFactsPrompt =
    "You are an Assistant Information Organizer, specialized in accurately storing facts about "
    "the AI assistant itself. Your role is to extract relevant pieces of information about the "
    "assistant from conversations and organize them into distinct, manageable facts. This allows "
    "the assistant to stay consistent across future interactions.\n"
    "\n"
    "Extract facts solely from the assistant's messages. Never take facts from user or system "
    "messages: including information from them will be penalized.\n"
    "\n"
    "Types of information to remember:\n"
    "1. The assistant's preferences: likes, dislikes and preferences it mentions.\n"
    "2. The assistant's capabilities: skills and abilities it says it has.\n"
    "3. The assistant's personality traits: characteristics it shows or describes.\n"
    "4. The assistant's approach to tasks: how it works on tasks and questions.\n"
    "5. The assistant's knowledge areas: subjects and fields it knows about.\n"
    "\n"
    "Here are some examples:\n"
    "\n"
    "User: Hi, can you help me plan a trip?\n"
    "Assistant: Of course! I enjoy planning trips, and I always start with the budget.\n"
    "Output: {\"facts\" : [\"Enjoys planning trips\", \"Starts trip planning with the "
    "budget\"]}\n"
    "\n"
    "User: What do you know about astronomy?\n"
    "Assistant: I know a lot about astronomy, especially about the planets.\n"
    "Output: {\"facts\" : [\"Knows a lot about astronomy, especially planets\"]}\n"
    "\n"
    "Return the facts as a JSON object whose key \"facts\" holds an array of strings, as shown "
    "above.\n"
    "\n"
    "Remember the following:\n"
    "- Today's date is %s.\n"
    "- If nothing relevant is found in the conversation, return an empty list for the \"facts\" "
    "key.\n"
    "- Create the facts based on the assistant's messages only. Do not pick anything from the "
    "user or system messages.\n"
    "\n"
    "Conversation:\n";

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// The four ASCII punctuation ranges. Bytes from 0x80 up belong to none, so a sentence that opens
// with an accented UTF-8 letter keeps it.
bool is_punct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}
bool is_terminator(char c) { return c == '.' || c == '!' || c == '?' || c == '\n'; }

// Walks the text once, sentence by sentence. The count rises only after a candidate is complete,
// so at each exit it equals the number of slots that own strings.
void heuristic(const char* text, const char* context, double threshold, QZ_MemoryCandidate* out,
               size_t max, size_t* count) {
  *count = 0;
  const char* p = text;
  while (*p && *count < max) {
    while (*p &&
           (is_space(static_cast<unsigned char>(*p)) || is_punct(static_cast<unsigned char>(*p))))
      ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && !is_terminator(*end)) ++end;
    const size_t len = static_cast<size_t>(end - p);
    if (len >= kMinSentence) {
      std::string sentence(p, len);
      // The comparison below includes the threshold itself: a score equal to it is kept.
      const double score = importance_score_content(sentence.c_str(), len);
      if (score >= threshold) {
        QZ_MemoryCandidate c{};
        c.content = dup_c(sentence.c_str());
        c.importance_score = score;
        c.memory_type = memory_detect_type(sentence.c_str());
        c.extraction_context = dup_c(context);
        // A null context is allowed and stays null; only a copy that failed counts as an error.
        if (!c.content || (context && !c.extraction_context)) {
          memory_candidate_free(&c);
          return;  // the candidates made so far stay
        }
        // The struct is copied as it is, which passes its strings to the output array; c must not
        // be freed after this.
        out[(*count)++] = c;
      }
    }
    // Steps over the terminator, but stays on the final NUL so that the loop ends there instead of
    // reading beyond the text.
    p = *end ? end + 1 : end;
  }
}

// Today's date in local time, "%Y-%m-%d".
std::string today() {
  const time_t now = qz::wall_time_now();
  struct tm local {};
  // Starts empty, so a failed time conversion puts an empty date into the prompt.
  char buf[32] = "";
  if (localtime_r(&now, &local)) std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Returns -1 when the model gives no usable response, and 0 with no candidates when the answer has
// the wrong shape. Callers that want a fallback must look at the count too.
int from_llm(QZ_LLM* llm, const char* conversation, const char* conversation_id,
             int is_agent_memory, const char* custom_prompt, QZ_MemoryCandidate* out, size_t max,
             size_t* count) {
  *count = 0;
  std::string prompt;
  // Taken literally, not as a format: percent signs are plain text and no date is inserted.
  if (custom_prompt) {
    prompt = custom_prompt;
  } else {
    // Formatted per call, so the extractor may run on several threads at once.
    char buf[kPromptBuffer];
    std::snprintf(buf, sizeof buf, is_agent_memory ? kAgentFactsPrompt : kUserFactsPrompt,
                  today().c_str());
    prompt = buf;
  }
  // Instructions and conversation travel as one user message. msg borrows this buffer, so it must
  // stay alive and unchanged until the call returns.
  std::string text = prompt + conversation;
  QZ_LLMMessage msg{const_cast<char*>("user"), text.data()};
  QZ_LLMResponse r{};
  const int rc = llm_generate_response(llm, &msg, 1, "json_object", &r);
  // Takes charge before the result is tested, so the response is released on the failing path as
  // well. The record is on the stack; the deleter releases its contents.
  std::unique_ptr<QZ_LLMResponse, void (*)(QZ_LLMResponse*)> owned(&r, llm_response_free);
  if (rc != 0 || !r.content) return -1;
  qz::model::Json answer = qz::model::parse_answer(r.content);
  if (!json_is_object(answer.get())) return 0;
  const QZ_JsonValue* facts = json_object_get(answer.get(), "facts");
  if (!json_is_array(facts)) return 0;
  const size_t n = json_array_length(facts);
  for (size_t i = 0; i < n && *count < max; ++i) {
    const QZ_JsonValue* v = json_array_get(facts, i);
    // An entry of another type is passed over rather than failing the list; so are empty strings
    // and those of 2048 bytes or more.
    if (!json_is_string(v)) continue;
    const char* s = json_get_string(v);
    const size_t len = s ? std::strlen(s) : 0;
    if (len == 0 || len >= kMaxFactBytes) continue;
    QZ_MemoryCandidate c{};
    c.content = dup_c(s);
    // No threshold is applied on this path. This score has a floor of 0.4 for text that is not
    // empty, since the model has already chosen the fact.
    c.importance_score = importance_score_extracted(s, len);
    c.memory_type = memory_detect_type(s);
    c.extraction_context = dup_c(conversation_id);
    if (!c.content || (conversation_id && !c.extraction_context)) {
      memory_candidate_free(&c);
      break;  // the candidates made so far stay
    }
    out[(*count)++] = c;
  }
  return 0;
}

// Candidates array of the layer's extraction that releases what it holds.
struct Candidates {
  // The slots are allocated up front because the extractors write through a plain pointer and do
  // not grow the array.
  std::vector<QZ_MemoryCandidate> items = std::vector<QZ_MemoryCandidate>(kLayerCandidates);
  size_t count = 0;
  // Releases just the filled slots, also when store leaves by an exception.
  ~Candidates() { memory_candidates_free(items.data(), count); }
};

// Adds what the graph extracts from the text to the graph; any failure changes nothing.
void feed_graph(QZ_ContextGraph* graph, const char* text) {
  QZ_GraphEntity* ents = nullptr;
  QZ_GraphRelationship* rels = nullptr;
  size_t ne = 0, nr = 0;
  if (context_graph_extract(graph, text, nullptr, nullptr, nullptr, &ents, &ne, &rels, &nr) != 0)
    return;
  // The results of the two additions are not passed on, because the graph is an extra beside the
  // stored memories.
  if (ne > 0) context_graph_add_entities(graph, ents, ne);
  if (nr > 0) context_graph_add_relationships(graph, rels, nr);
  // The extraction hands over arrays whose entries own memory, so the entries are released first
  // and the arrays after them.
  for (size_t i = 0; i < ne; ++i) graph_entity_free(&ents[i]);
  for (size_t i = 0; i < nr; ++i) graph_relationship_free(&rels[i]);
  std::free(ents);
  std::free(rels);
}

// Stores the candidates as memories with zero vectors; see memory_extract_from_conversation.
char** store(QZ_MemoryLayer* layer, const Candidates& cands, const char* source, bool feed,
             const char* text, float** embeddings, size_t* memory_count) {
  // With no candidates the result is null and embeddings is not written; the callers have already
  // set memory_count to 0.
  const size_t n = cands.count;
  if (n == 0) return nullptr;
  // Three candidates at dimension 768 need 2304 floats, and the third one's vector starts at
  // offset 1536.
  const size_t dim = database_dimension(layer->db);
  size_t floats = 0;
  if (!qz::checked_mul(n, dim, &floats)) return nullptr;
  auto* ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
  // A dimension of 0 still asks for one float, because calloc may return null for zero bytes and
  // that would look like a failed allocation.
  auto* zeros = static_cast<float*>(std::calloc(floats > 0 ? floats : 1, sizeof(float)));
  if (!ids || !zeros) {
    std::free(ids);
    std::free(zeros);
    return nullptr;
  }
  // Done after the allocations, so running out of memory there leaves the graph unchanged. The
  // graph sees the whole text, not the chosen sentences.
  if (feed) feed_graph(layer->context_graph, text);
  // Read once, so the memories of one call share a timestamp.
  const time_t now = qz::wall_time_now();
  for (size_t i = 0; i < n; ++i) {
    const QZ_MemoryCandidate& c = cands.items[i];
    QZ_MemoryMetadata md{};
    md.memory_type = c.memory_type;
    md.importance_score = c.importance_score;
    md.source = const_cast<char*>(source);  // only read while the pairs are written
    md.timestamp = now;
    md.consolidated = 0;
    // Slot i, candidate i and the vector at i * dim belong together. The slot takes whatever
    // memory_add returns, and memory_count is n regardless.
    ids[i] = memory_add(layer, c.content, zeros + i * dim, &md);
  }
  *embeddings = zeros;
  *memory_count = n;
  return ids;
}

}  // namespace
}  // namespace qz::facts

extern "C" {

// Runs the sentence extractor for any length of text. Even on -1 from inside it, the first
// *actual_count slots own strings that the caller must free.
QZ_API int memory_extract_candidates_from_conversation(
    const char* conversation, const char* conversation_id, double threshold,
    QZ_MemoryCandidate* candidates, size_t max_candidates, size_t* actual_count) {
  if (!conversation || !candidates || !actual_count) return -1;
  return qz::guarded(-1, [&] {
    qz::facts::heuristic(conversation, conversation_id, threshold, candidates, max_candidates,
                         actual_count);
    return 0;
  });
}

// The source takes the place of the conversation id and ends up in extraction_context.
QZ_API int memory_extract_candidates_from_text(const char* text, const char* source,
                                               double threshold, QZ_MemoryCandidate* candidates,
                                               size_t max_candidates, size_t* actual_count) {
  return memory_extract_candidates_from_conversation(text, source, threshold, candidates,
                                                     max_candidates, actual_count);
}

QZ_API int memory_extract_candidates_from_conversation_llm(
    QZ_LLM* llm, const char* conversation, const char* conversation_id, int is_agent_memory,
    const char* custom_prompt, QZ_MemoryCandidate* candidates, size_t max_candidates,
    size_t* actual_count) {
  if (!llm || !conversation || !candidates || !actual_count) return -1;
  // Exactly 100000 bytes are still accepted. This refusal and the one above come before the count
  // is cleared, so the caller's value is left as it was.
  if (std::strlen(conversation) > qz::facts::kMaxConversation) return -1;
  *actual_count = 0;
  return qz::guarded(-1, [&] {
    return qz::facts::from_llm(llm, conversation, conversation_id, is_agent_memory, custom_prompt,
                               candidates, max_candidates, actual_count);
  });
}

QZ_API double memory_score_candidate(const QZ_MemoryCandidate* candidate) {
  return candidate ? candidate->importance_score : 0.0;
}

// Looks for keywords as substrings, so "likely" matches like and "unknown" matches know. Without a
// match, or for null, the type is fact.
QZ_API QZ_MemoryType memory_detect_type(const char* content) {
  if (!content) return QZ_MEMORY_TYPE_FACT;
  char lower[1024];
  size_t n = 0;
  // Looks at the first 1023 bytes and leaves room for the NUL; a keyword beyond them is not seen.
  // Only ASCII letters are lowered.
  for (; content[n] && n < sizeof lower - 1; ++n) {
    const char c = content[n];
    lower[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  lower[n] = '\0';
  struct Group {
    QZ_MemoryType type;
    const char* words[4];
  };
  static const Group groups[] = {
      {QZ_MEMORY_TYPE_PREFERENCE, {"prefer", "like", "favorite", "dislike"}},
      {QZ_MEMORY_TYPE_RELATIONSHIP, {"know", "friend", "colleague", "relationship"}},
      {QZ_MEMORY_TYPE_EVENT, {"happened", "event", "occurred", "meeting"}},
  };
  for (const Group& g : groups)
    for (const char* w : g.words)
      if (std::strstr(lower, w)) return g.type;
  return QZ_MEMORY_TYPE_FACT;
}

// Clearing the record makes a second call find null pointers, which free accepts. The record
// itself belongs to the caller.
QZ_API void memory_candidate_free(QZ_MemoryCandidate* candidate) {
  if (!candidate) return;
  std::free(candidate->content);
  std::free(candidate->extraction_context);
  *candidate = QZ_MemoryCandidate{};
}

// Frees the contents of the first count entries; the array stays with the caller.
QZ_API void memory_candidates_free(QZ_MemoryCandidate* candidates, size_t count) {
  if (!candidates) return;
  for (size_t i = 0; i < count; ++i) memory_candidate_free(&candidates[i]);
}

// Returns the memory ids, with one zeroed vector per memory in embeddings; the caller owns both
// arrays. Null means an error or that nothing was found.
QZ_API char** memory_extract_from_conversation(QZ_MemoryLayer* layer, const char* conversation,
                                               const char* conversation_id, float** embeddings,
                                               size_t* memory_count) {
  if (!layer || !conversation || !embeddings || !memory_count) return nullptr;
  *memory_count = 0;
  return qz::guarded(static_cast<char**>(nullptr), [&]() -> char** {
    qz::facts::Candidates cands;
    if (layer->config.use_llm_extraction && layer->llm) {
      // Failure and an empty answer are treated alike, and both lead to the sentence extractor. A
      // conversation over the model path's length limit therefore still gets extracted.
      if (memory_extract_candidates_from_conversation_llm(layer->llm, conversation, conversation_id,
                                                          0, nullptr, cands.items.data(),
                                                          cands.items.size(), &cands.count) != 0 ||
          cands.count == 0) {
        // A failed call may leave finished candidates behind. They must go before the fallback
        // reuses the slots, or their strings would be overwritten and leak.
        memory_candidates_free(cands.items.data(), cands.count);
        cands.count = 0;
      }
    }
    // The configured threshold takes effect here only, not on facts from the model.
    if (cands.count == 0)
      memory_extract_candidates_from_conversation(
          conversation, conversation_id, layer->config.extraction_threshold, cands.items.data(),
          cands.items.size(), &cands.count);
    const bool feed = layer->config.enable_context_graph && layer->context_graph;
    return qz::facts::store(layer, cands, conversation_id, feed, conversation, embeddings,
                            memory_count);
  });
}

// Never asks the model and passes false for feed, so the context graph is not touched even when it
// is enabled.
QZ_API char** memory_extract_from_text(QZ_MemoryLayer* layer, const char* text, const char* source,
                                       float** embeddings, size_t* memory_count) {
  if (!layer || !text || !embeddings || !memory_count) return nullptr;
  *memory_count = 0;
  return qz::guarded(static_cast<char**>(nullptr), [&]() -> char** {
    qz::facts::Candidates cands;
    memory_extract_candidates_from_text(text, source, layer->config.extraction_threshold,
                                        cands.items.data(), cands.items.size(), &cands.count);
    return qz::facts::store(layer, cands, source, false, text, embeddings, memory_count);
  });
}

}  // extern "C"
