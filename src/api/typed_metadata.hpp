// Pieces of the typed metadata values shared by the value operations and the binary codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/typed_metadata.h"

namespace qz::typed {

// Deepest nesting of arrays and objects that the encoding writes and reads.
constexpr size_t kMaxDepth = 128;

// The enumerations and the flag as the raw numbers stored: a C caller may put any value there.
int32_t type_of(const QZ_TypedValue& v);
void set_type(QZ_TypedValue& v, int32_t t);
int32_t element_type_of(const QZ_TypedValue& v);
void set_element_type(QZ_TypedValue& v, int32_t t);
bool flag_of(const QZ_TypedValue& v);

// An all-zero record: a null value.
QZ_TypedValue null_value();

// A malloc-allocated copy of the n bytes at s plus a terminating zero, or null.
char* copy_text(const char* s, size_t n);

// Room for one more member (keys and values together; 4 at first, then doubled). False, the
// object unchanged, when the size overflows or an allocation fails.
bool grow_object(QZ_TypedValue& object);

// Index of the member whose key equals `key`, or SIZE_MAX.
size_t object_find(const QZ_TypedValue& object, const char* key);

}  // namespace qz::typed
