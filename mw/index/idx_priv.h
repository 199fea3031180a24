// What the index sources share: the levelled print of module 9 with the failing source position,
// and the posting of an error word with it.
#pragma once
#include <cstdint>

#include "mw/mw.h"
#include "printk.h"

namespace mw::index {

inline constexpr int MOD_INDEX = 9;

// Prints the position, posts the word; -1.
inline int32_t fail(const char* file, unsigned line, uint32_t word) {
  printk_lvl(MOD_INDEX, 1, 0, "%s:%u", file, line);
  if (word) mw_post_event(word);
  return -1;
}

// Narrows a UTF-16 text to 8 bits for messages.
inline const char* narrow(const char16_t* s, char* out, size_t n) {
  size_t i = 0;
  for (; s && s[i] && i + 1 < n; ++i) out[i] = s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  out[i] = 0;
  return out;
}

}  // namespace mw::index

#define IDX_FAIL(word) ::mw::index::fail(__FILE__, __LINE__, (word))
