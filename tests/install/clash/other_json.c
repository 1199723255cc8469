/* Another JSON library, as a host might link beside this one: it exports seven of the names that
 * Jansson shares with libquazimbrel, with behaviour of its own (every call is counted and makes
 * nothing). Its signatures follow Jansson's, which take the same arguments. */
#include <stddef.h>

static int calls = 0;

int other_json_calls(void) { return calls; }

void* json_null(void) {
  ++calls;
  return NULL;
}
void* json_string(const char* value) {
  (void)value;
  ++calls;
  return NULL;
}
void* json_array(void) {
  ++calls;
  return NULL;
}
void* json_object(void) {
  ++calls;
  return NULL;
}
void* json_copy(void* value) {
  (void)value;
  ++calls;
  return NULL;
}
void* json_array_get(const void* array, size_t index) {
  (void)array;
  (void)index;
  ++calls;
  return NULL;
}
void* json_object_get(const void* object, const char* key) {
  (void)object;
  (void)key;
  ++calls;
  return NULL;
}
