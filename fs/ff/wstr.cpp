// UTF-16 string helpers.
#include "wstr.h"

#include <cstdio>

#include "printk.h"
#include "system.h"

namespace {

// Measures, copies, joins, compares, searches and splits zero-terminated 16-bit text, and converts
// it to and from 8-bit text and decimal numbers. The appending functions find the end of the
// destination with wstrlen, so the destination must already be terminated and have room for the
// addition. Only the tokenizer keeps state between calls: one static position shared by every
// caller, so two texts cannot be split in alternation.
struct WstrState {
  char16_t* tok_next;  // where the tokenizer goes on
};
WstrState ws;
FW_BSS(ws);

char16_t fold(char16_t c) { return c > u'Z' ? static_cast<char16_t>(c - 32) : c; }

// Callers have already found the units unequal; equal units would give -1.
int sign(char16_t a, char16_t b) { return a > b ? 1 : -1; }

// The terminator never counts as a delimiter, so token_start stops at the end of the text.
bool in_delim(char16_t c, const char16_t* delim) {
  for (; *delim; ++delim)
    if (*delim == c) return true;
  return false;
}

// The token's start: the first unit that is no delimiter unit, looking at the first
// delimiter-length + 1 units; null when all of them are.
char16_t* token_start(char16_t* p, const char16_t* delim, size_t dlen) {
  for (size_t i = 0; i <= dlen; ++i) {
    if (!in_delim(p[i], delim)) return p + i;
    if (p[i] == 0) break;
  }
  return nullptr;
}

}  // namespace

size_t wstrlen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

char16_t* wstrcpy(char16_t* dst, const char16_t* src) {
  char16_t* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

// Returns the position of the copied terminator, or dst + n when n units came first; in that case
// no terminator is written.
char16_t* wstrncpy(char16_t* dst, const char16_t* src, int n) {
  int i = 0;
  for (; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == 0) break;
  }
  return dst + i;
}

char16_t* wstrcat(char16_t* dst, const char16_t* src) {
  wstrcpy(dst + wstrlen(dst), src);
  return dst;
}

char16_t* wstrncat(char16_t* dst, const char16_t* src, int n) {
  char16_t* d = dst + wstrlen(dst);
  int i = 0;
  // The test comes after the copy, so even n = 0 appends one unit.
  do {
    d[i] = src[i];
    if (src[i] == 0) return dst;
    ++i;
  } while (i < n);
  d[i] = 0;
  return dst;
}

int wstrcmp(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return sign(*a, *b);
    if (*a == 0) return 0;
  }
}

int wstrncmp(const char16_t* a, const char16_t* b, int n) {
  // A count of zero or less means no limit here, whereas wstrncasecmp raises it to 1.
  if (n <= 0) return wstrcmp(a, b);
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return sign(a[i], b[i]);
    if (a[i] == 0) return 0;
  }
  return 0;
}

int wstrcasecmp(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    const char16_t x = fold(*a), y = fold(*b);
    if (*a == 0 || *b == 0) return *a == *b ? 0 : sign(*a, *b);
    if (x != y) return sign(x, y);
  }
}

int wstrncasecmp(const char16_t* a, const char16_t* b, int n) {
  if (n <= 0) n = 1;
  for (int i = 0; i < n; ++i) {
    if (a[i] == 0 || b[i] == 0) return a[i] == b[i] ? 0 : sign(a[i], b[i]);
    const char16_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return sign(x, y);
  }
  return 0;
}

char16_t* wstrchr(const char16_t* s, int c) {
  const auto u = static_cast<char16_t>(c);
  // Values that do not fit 16 bits are refused instead of being cut to another unit; the
  // terminator cannot be searched for.
  if (u == 0 || c != u) return nullptr;
  for (; *s; ++s)
    if (*s == u) return const_cast<char16_t*>(s);
  return nullptr;
}

char16_t* wstrrchr(const char16_t* s, int c) {
  const auto u = static_cast<char16_t>(c);
  const char16_t* last = nullptr;
  if (u == 0) return nullptr;
  for (; *s; ++s)
    if (*s == u) last = s;
  return const_cast<char16_t*>(last);
}

char16_t* wstrstr(const char16_t* s, const char16_t* sub) {
  if (!*s || !*sub) return nullptr;
  const size_t n = wstrlen(sub);
  for (; *s; ++s) {
    size_t i = 0;
    while (i < n && s[i] == sub[i]) ++i;
    if (i == n) return const_cast<char16_t*>(s);
  }
  return nullptr;
}

// Splits where the whole delimiter string occurs, overwriting the text. Pass the text first, then
// null to go on.
char16_t* wstrtok(char16_t* s, const char16_t* delim) {
  char16_t* p = s ? s : ws.tok_next;
  if (!p) return nullptr;
  const size_t dlen = wstrlen(delim);
  char16_t* hit = dlen ? wstrstr(p, delim) : nullptr;
  if (!hit) {
    // The rest of the text is the last token, unless only the end of a delimiter is left.
    ws.tok_next = nullptr;
    char16_t* t = token_start(p, delim, dlen);
    return (t && *t) ? t : nullptr;
  }
  *hit = 0;
  // Only one unit is skipped; token_start drops the rest of the delimiter next time. With ", " as
  // delimiter, "a, b" gives "a", then " b" is left and yields "b".
  ws.tok_next = hit + 1;
  char16_t* t = token_start(p, delim, dlen);
  if (!t) ws.tok_next = nullptr;
  return t;
}

int wstratoi(const char16_t* s) {
  uint32_t v = 0;
  // Stops at the first non-digit, so "12a" gives 12 and "-5" gives 0. The unsigned sum wraps on
  // overflow.
  for (; *s >= u'0' && *s <= u'9'; ++s) v = v * 10u + static_cast<uint32_t>(*s - u'0');
  return static_cast<int>(v);
}

int wstrnumcat(char16_t* dst, int value, int width) {
  char text[12];
  const int len = snprintf(text, sizeof text, "%d", value);
  if (len < 1) {
    printk("Error to convert Number(%d)\n", value);
    return -1;
  }
  char16_t* d = dst + wstrlen(dst);
  const char* from = text;
  // The width pads or cuts on the left: 7 at width 3 appends "007", 2024 at width 2 appends "24".
  // Width 0 appends the number as it is, a negative width nothing.
  if (width > len) {
    for (int i = 0; i < width - len; ++i) *d++ = u'0';
  } else if (width > 0) {
    from = text + (len - width);
  } else if (width < 0) {
    from = text + len;
  }
  while (*from) *d++ = static_cast<char16_t>(static_cast<unsigned char>(*from++));
  *d = 0;
  return static_cast<int>(wstrlen(dst));
}

void strtowstr(const char* src, char16_t* dst) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
  while ((*dst++ = static_cast<char16_t>(static_cast<unsigned char>(*src++))) != 0) {
  }
}

void wstrtostr(const char16_t* src, char* dst) {
  while ((*dst++ = static_cast<char>(*src++ & 0xFF)) != 0) {
  }
}

void wstrntostr(const char16_t* src, char* dst, size_t n) {
  size_t i = 0;
  // n includes the terminator: n = 4 keeps at most three characters.
  for (; src[i] && i + 1 < n; ++i) dst[i] = static_cast<char>(src[i] & 0xFF);
  dst[i] = 0;
}
