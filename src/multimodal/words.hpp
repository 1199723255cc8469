// Words of a text for the library's tokenizers (the general tokenizer and the full-text index's):
// the byte classes they split on, the split itself, and a set of stop words. A word is a maximal
// run of word bytes; every other byte separates. Nothing here allocates.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz::words {

// The C library's byte classes as the current locale has them, fetched once per text: with
// glibc the very tables std::isalnum, std::isspace and std::tolower read, else those functions.
struct ByteClasses {
#ifdef __GLIBC__
  const unsigned short* cls = *__ctype_b_loc();
  const int32_t* to_lower = *__ctype_tolower_loc();
  bool alnum(unsigned char c) const noexcept { return (cls[c] & _ISalnum) != 0; }
  bool space(unsigned char c) const noexcept { return (cls[c] & _ISspace) != 0; }
  char lower(unsigned char c) const noexcept { return static_cast<char>(to_lower[c]); }
#else
  bool alnum(unsigned char c) const noexcept { return std::isalnum(c) != 0; }
  bool space(unsigned char c) const noexcept { return std::isspace(c) != 0; }
  char lower(unsigned char c) const noexcept { return static_cast<char>(std::tolower(c)); }
#endif
};

// Calls on_word(start, end) for each maximal run of bytes in [0, len) that is_word accepts, in
// text order.
template <class IsWord, class OnWord>
void split(const unsigned char* bytes, size_t len, IsWord&& is_word, OnWord&& on_word) {
  size_t i = 0;
  while (i < len) {
    if (!is_word(bytes[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < len && is_word(bytes[i])) ++i;
    on_word(start, i);
  }
}

// The words of letters and digits (the default rule of both tokenizers).
template <class OnWord>
void split_alnum(const unsigned char* bytes, size_t len, const ByteClasses& bc, OnWord&& on_word) {
  split(
      bytes, len, [&bc](unsigned char c) { return bc.alnum(c); }, on_word);
}

// A null-ended list of lower-case stop words as a set of 8-byte keys (a word of up to 8 bytes,
// zero-padded), so that a word is tested with one hash and a compare or two. A longer listed
// word is found by comparing with the list.
class StopSet {
 public:
  explicit StopSet(const char* const* words) noexcept : list_(words) {
    for (; *words; ++words) {
      const size_t n = std::strlen(*words);
      if (n > 8 || n == 0) {
        fallback_ = true;  // not the case for any list: kept exact all the same
        continue;
      }
      const uint64_t key = pack(*words, n);
      size_t i = slot(key);
      while (keys_[i] != 0) i = (i + 1) % kSlots;
      keys_[i] = key;
    }
  }
  // Whether the n bytes at `word` (terminated at n) equal a listed word byte for byte.
  bool contains(const char* word, size_t n) const noexcept {
    if (n > 8 || n == 0) {
      if (!fallback_) return false;
      for (const char* const* s = list_; *s; ++s)
        if (std::strcmp(word, *s) == 0) return true;
      return false;
    }
    const uint64_t key = pack(word, n);
    for (size_t i = slot(key); keys_[i] != 0; i = (i + 1) % kSlots)
      if (keys_[i] == key) return true;
    return false;
  }

 private:
  static constexpr size_t kSlots = 256;
  static uint64_t pack(const char* w, size_t n) noexcept {
    uint64_t v = 0;
    std::memcpy(&v, w, n);
    return v;
  }
  static size_t slot(uint64_t key) noexcept { return (key * 0x9E3779B97F4A7C15ull) >> 56; }
  const char* const* list_;
  uint64_t keys_[kSlots] = {};
  bool fallback_ = false;
};

}  // namespace qz::words
