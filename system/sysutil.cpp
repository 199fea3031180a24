/*
 * Small helpers for timing, byte comparison, drive letters, paths and string edits, which keep no
 * state between calls. Timing works as a pair: the SYSTIM filled at the start is handed back at
 * the end for the difference. The star and path searches are templates, so the char and char16_t
 * entry points behave alike, null input included.
 */
#include "sysutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "printk.h"

ER get_time_start(SYSTIM* start) {
  const ER er = get_tim(start);
  if (er != E_OK) printk("get_time_start: get_tim failed (%d)", static_cast<int>(er));
  return er;
}

uint32_t get_time_end(const SYSTIM* start, SYSTIM* end) {
  const ER er = get_tim(end);
  if (er != E_OK) printk("get_time_end: get_tim failed (%d)", static_cast<int>(er));
  // Only ltime counts, modulo 2^32: from 0xFFFFFFF0 to 0x10 gives 0x20.
  return end->ltime - start->ltime;
}

int data_compare(const void* a, const void* b, size_t len) {
  const auto* p = static_cast<const uint8_t*>(a);
  const auto* q = static_cast<const uint8_t*>(b);
  int diff = 0;
  for (size_t i = 0; i < len; ++i)
    if (p[i] != q[i]) ++diff;
  if (diff) printk("(data error byte counts %d)", diff);
  return diff;
}

int drive_letter_to_id(char letter) {
  // tolower needs a value in unsigned char range, hence the cast; 'C' gives 2, and a non-letter is
  // not rejected.
  return std::tolower(static_cast<unsigned char>(letter)) - 'a';
}

char drive_id_to_letter(int id) { return static_cast<char>('a' + id); }

int str_replace_all(char* string, const char* pattern, const char* replacement) {
  if (!string || !pattern || !replacement) return -1;
  if (!*pattern) return 0;
  char work[STR_REPLACE_MAX];
  const size_t plen = std::strlen(pattern), rlen = std::strlen(replacement);
  size_t out = 0;
  int replaced = 0;
  for (const char* p = string; *p; ++p) {
    const bool match = std::strncmp(p, pattern, plen) == 0;
    const size_t n = match ? rlen : 1;
    // One byte must stay free for the terminator. On failure string is untouched, because the
    // result is built in work.
    if (out + n >= STR_REPLACE_MAX) return -1;
    std::memcpy(work + out, match ? replacement : p, n);
    out += n;
    replaced |= match;
  }
  work[out] = '\0';
  std::memcpy(string, work, out + 1);
  return replaced;
}

namespace {

// A null string gives 0, the same as a leading star; -1 means no star.
template <class C>
int find_star(const C* s) {
  if (!s) return 0;
  for (int i = 0; s[i]; ++i)
    if (s[i] == C('*')) return i;
  return -1;
}

// Index just behind the last backslash: 7 for A:\DIR\F.TXT, 0 without one.
template <class C>
int name_offset(const C* s) {
  if (!s) return 0;
  int off = 0;
  for (int i = 0; s[i]; ++i)
    if (s[i] == C('\\')) off = i + 1;
  return off;
}

template <class C>
int no_drive(const C* s) {
  return s && s[0] && s[1] == C(':') ? 0 : 1;
}

}  // namespace

int str_find_star(const char* s) { return find_star(s); }
int wstr_find_star(const char16_t* s) { return find_star(s); }
int path_name_offset(const char* s) { return name_offset(s); }
int wpath_name_offset(const char16_t* s) { return name_offset(s); }
int path_no_drive(const char* s) { return no_drive(s); }
int wpath_no_drive(const char16_t* s) { return no_drive(s); }

int str_to_u32(const char* text, uint32_t* value) {
  *value = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  return 0;
}
