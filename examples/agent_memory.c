/* A host program keeping an agent's memories in its own in-memory database, with embeddings it
 * computes itself (a small hashed bag of words, so the example needs no model): it stores a few
 * memories of different types and sources, searches them by meaning and importance, narrows a
 * search to one type and source, links two memories and reads the links back from both sides.
 *
 * Usage: agent_memory */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quazimbrel.h"

#define DIM 64

/* Each word adds 1 to a bucket chosen by its hash; the vector is then scaled to unit length. */
static void embed(const char* text, float* out) {
  memset(out, 0, DIM * sizeof(float));
  unsigned h = 5381;
  int in_word = 0;
  for (const char* p = text;; ++p) {
    if (*p && isalnum((unsigned char)*p)) {
      h = h * 33u + (unsigned)tolower((unsigned char)*p);
      in_word = 1;
    } else {
      if (in_word) out[h % DIM] += 1.0f;
      h = 5381;
      in_word = 0;
      if (!*p) break;
    }
  }
  float n = 0;
  for (int i = 0; i < DIM; ++i) n += out[i] * out[i];
  n = sqrtf(n);
  for (int i = 0; n > 0 && i < DIM; ++i) out[i] /= n;
}

static char* remember(QZ_MemoryLayer* layer, const char* text, QZ_MemoryType type,
                      const char* source, double importance) {
  float v[DIM];
  embed(text, v);
  QZ_MemoryMetadata md;
  memset(&md, 0, sizeof md);
  md.memory_type = type;
  md.source = (char*)source;
  md.importance_score = importance;
  char* id = memory_add(layer, text, v, &md);
  printf("stored %-6s %s\n", id ? id : "(failed)", text);
  return id;
}

static void show(const char* title, QZ_MemoryResult* res, int n) {
  printf("%s: %d\n", title, n);
  for (int i = 0; i < n; ++i) {
    printf("  %-6s score %.3f  %s\n", res[i].memory_id, res[i].relevance_score, res[i].content);
    memory_result_free(&res[i]);
  }
}

int main(void) {
  QZ_Database* db = db_open(NULL, DIM, QZ_INDEX_TYPE_FLAT);
  QZ_MemoryLayer* layer = db ? memory_layer_create(db, NULL) : NULL;
  if (!layer) {
    fprintf(stderr, "could not create the memory layer\n");
    db_close(db);
    return 1;
  }
  char* tea = remember(layer, "Alice prefers green tea in the morning", QZ_MEMORY_TYPE_PREFERENCE,
                       "chat", 0.7);
  char* trip = remember(layer, "Alice travels to Paris on 2025-04-12 for a conference",
                        QZ_MEMORY_TYPE_EVENT, "calendar", 0.8);
  char* cafe = remember(layer, "Alice found a cafe near the Paris conference that serves tea",
                        QZ_MEMORY_TYPE_FACT, "chat", 0.6);
  char* bob = remember(layer, "Bob is Alice's manager", QZ_MEMORY_TYPE_RELATIONSHIP, "email", 0.5);

  float q[DIM];
  QZ_MemoryResult res[3];
  embed("what does Alice drink in Paris", q);
  show("search \"what does Alice drink in Paris\"", res,
       memory_search(layer, q, 3, res, QZ_DISTANCE_COSINE));
  show("preferences from chat", res,
       memory_search_filtered(layer, q, 3, res, QZ_DISTANCE_COSINE, QZ_MEMORY_TYPE_PREFERENCE,
                              "chat", 0, 0));

  if (memory_link_create(layer, cafe, trip, QZ_LINK_EXTENDS, 0.8f, "same trip") == 0) {
    QZ_MemoryLink links[4];
    const char* ids[] = {cafe, trip};
    for (int s = 0; s < 2; ++s) {
      int n = memory_link_get(layer, ids[s], links, 4);
      for (int i = 0; i < n; ++i) {
        printf("link %s -> %s type %d strength %.2f reason %s\n", ids[s], links[i].target_memory_id,
               (int)links[i].link_type, links[i].strength, links[i].reason ? links[i].reason : "-");
        free(links[i].target_memory_id);
        free(links[i].reason);
      }
    }
  }
  free(tea);
  free(trip);
  free(cafe);
  free(bob);
  memory_layer_destroy(layer);
  db_close(db);
  return 0;
}
