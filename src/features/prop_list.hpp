// Property lists as the graph stores keep them: singly linked `key`/`value`/`next` nodes, the
// node and both strings from malloc, newest first.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qz {

template <class Prop>
void free_prop_list(Prop* p) noexcept {
  while (p) {
    Prop* next = p->next;
    std::free(p->key);
    std::free(p->value);
    std::free(p);
    p = next;
  }
}

template <class Prop>
const char* find_prop_value(const Prop* p, const char* key) noexcept {
  for (; p; p = p->next)
    if (std::strcmp(p->key, key) == 0) return p->value;
  return nullptr;
}

// Sets key to value: replaced in place, or a new head node and ++*count (when count is given).
// -1 when out of memory, the list then unchanged.
template <class Prop>
int set_prop_value(Prop** head, size_t* count, const char* key, const char* value) noexcept {
  for (Prop* p = *head; p; p = p->next) {
    if (std::strcmp(p->key, key) != 0) continue;
    char* v = strdup(value);
    if (!v) return -1;
    std::free(p->value);
    p->value = v;
    return 0;
  }
  auto* n = static_cast<Prop*>(std::malloc(sizeof(Prop)));
  char* k = strdup(key);
  char* v = strdup(value);
  if (!n || !k || !v) {
    std::free(n);
    std::free(k);
    std::free(v);
    return -1;
  }
  n->key = k;
  n->value = v;
  n->next = *head;
  *head = n;
  if (count) ++*count;
  return 0;
}

}  // namespace qz
