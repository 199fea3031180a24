// The library's own string and memory routines: the FAT library depends on nothing but them and
// the operating-system adaptation.
#include <cstring>

#include "pf_base.h"

// Copies, fills, measures and compares bytes, 8-bit strings and UTF-16 strings. Lengths and limits
// count bytes or UTF-16 units, and the destination's room is up to the caller. Comparisons answer
// the difference of the first unequal pair, taken as unsigned values, and letter case changes for
// ASCII only.
int pf_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

void pf_memcpy(void* dst, const void* src, uint32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  const auto da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
  // A forward copy moves overlapping data down correctly, but moving up repeats it: "abcd" copied
  // one byte up with n = 3 becomes "aaaa".
  if (da + n <= sa || sa + n <= da) {
    // Apart: the host's block copy. Overlapping ranges keep the forward copy below.
    std::memcpy(d, s, n);
    return;
  }
  if ((reinterpret_cast<uintptr_t>(d) & 3) == 0 && (reinterpret_cast<uintptr_t>(s) & 3) == 0) {
    while (n > 3) {
      uint32_t w;
      std::memcpy(&w, s, 4);
      std::memcpy(d, &w, 4);
      d += 4, s += 4, n -= 4;
    }
  }
  while (n--) *d++ = *s++;
}

void pf_memset(void* dst, int value, uint32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto v = static_cast<uint8_t>(value);
  while (n && (reinterpret_cast<uintptr_t>(d) & 3)) *d++ = v, --n;
  // Spreads the byte over a word, 0xE5 to 0xE5E5E5E5. With n = 11 and an address 2 past a word
  // boundary, 2 single bytes, 2 words and 1 byte are written.
  const uint32_t w = v * 0x01010101u;
  while (n > 3) std::memcpy(d, &w, 4), d += 4, n -= 4;
  while (n--) *d++ = v;
}

int pf_memcmp(const void* a, const void* b, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(a);
  const auto* q = static_cast<const uint8_t*>(b);
  // Only equal words are skipped; the byte loop finds the difference, so the sign does not depend
  // on the host's byte order.
  if ((reinterpret_cast<uintptr_t>(p) & 3) == 0 && (reinterpret_cast<uintptr_t>(q) & 3) == 0) {
    while (n > 3 && std::memcmp(p, q, 4) == 0) p += 4, q += 4, n -= 4;
  }
  for (; n; --n, ++p, ++q)
    if (*p != *q) return int{*p} - int{*q};
  return 0;
}

uint32_t pf_strlen(const char* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

uint32_t pf_strnlen(const char* s, uint32_t n) {
  uint32_t i = 0;
  while (i < n && s[i]) ++i;
  return i;
}

void pf_strcpy(char* dst, const char* src) {
  while ((*dst++ = *src++) != 0) {
  }
}

// No terminator is written when src has n or more characters, and the rest of dst is not padded.
void pf_strncpy(char* dst, const char* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if ((dst[i] = src[i]) == 0) break;
}

const char* pf_strchr(const char* s, int c) {
  const char ch = static_cast<char>(c);
  // Unlike the standard strchr, a search for the terminator finds nothing.
  if (ch == 0) return nullptr;
  for (; *s; ++s)
    if (*s == ch) return s;
  return nullptr;
}

void pf_strcat(char* dst, const char* src) { pf_strcpy(dst + pf_strlen(dst), src); }

int pf_strcmp(const char* a, const char* b) {
  const auto* p = reinterpret_cast<const uint8_t*>(a);
  const auto* q = reinterpret_cast<const uint8_t*>(b);
  while (*p && *p == *q) ++p, ++q;
  return int{*p} - int{*q};
}

int pf_strncmp(const char* a, const char* b, uint32_t n) {
  // Without this test --n would wrap to 0xFFFFFFFF. The loop stops one pair early, and the return
  // compares the last one.
  if (n == 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(a);
  const auto* q = reinterpret_cast<const uint8_t*>(b);
  while (--n && *p && *p == *q) ++p, ++q;
  return int{*p} - int{*q};
}

// Counts units, so a surrogate pair adds 2.
uint32_t pf_wcslen(const pf_wchar* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

void pf_wcscpy(pf_wchar* dst, const pf_wchar* src) {
  while ((*dst++ = *src++) != 0) {
  }
}

void pf_wcsncpy(pf_wchar* dst, const pf_wchar* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if ((dst[i] = src[i]) == 0) break;
}

int pf_wcscmp(const pf_wchar* a, const pf_wchar* b) {
  while (*a && *a == *b) ++a, ++b;
  return int{*a} - int{*b};
}

int pf_wcsncmp(const pf_wchar* a, const pf_wchar* b, uint32_t n) {
  if (n == 0) return 0;
  while (--n && *a && *a == *b) ++a, ++b;
  return int{*a} - int{*b};
}
