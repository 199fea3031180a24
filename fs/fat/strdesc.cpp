// String descriptors: names and paths as the library carries them, 8-bit code-page text or
// UTF-16, with the small operations the name layer builds on.
#include "pf_base.h"
#include "pf_volume.h"

namespace {

// Describes a text by a head pointer, a tail pointer and a mode, and measures, steps through,
// compares and copies it in either mode. pf_str_init sets all three; the text itself stays with
// the caller and must outlive the descriptor. Later skips move only the head, so byte lengths are
// measured from there. The walkers share one character-size rule, which asks the code page for
// lead bytes; with no code page set, each 8-bit byte is a character. Mixed-width comparisons
// convert the 8-bit side one character at a time.
bool is_lead(uint8_t b) { return pf_lib.cp.byte_class && pf_lib.cp.byte_class(b, 1) == 1; }

// Bytes of the character at p: mode 1 asks the lead-byte test, mode 2 sees surrogate pairs.
uint32_t char_bytes(const uint8_t* p, uint32_t mode) {
  if (mode == PF_STR_WIDE) {
    const auto* w = reinterpret_cast<const pf_wchar*>(p);
    if (w[0] >= 0xD800 && w[0] <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) return 4;
    return 2;
  }
  // A lead byte right before the terminator counts as one byte, so a walk cannot step over the
  // end.
  return (is_lead(p[0]) && p[1] != 0) ? 2 : 1;
}

bool at_end(const uint8_t* p, uint32_t mode) {
  return mode == PF_STR_WIDE ? *reinterpret_cast<const pf_wchar*>(p) == 0 : *p == 0;
}

// One 8-bit character of a literal as UTF-16; advances the literal.
pf_wchar lit_unit(const uint8_t*& lit) {
  pf_wchar u = 0;
  if (pf_lib.cp.to_ucs) {
    const uint32_t a = pf_lib.cp.to_ucs(lit, &u);
    // The high half of the answer is the number of bytes used: 0x00020001 moves the literal on by
    // 2.
    lit += a >> 16;
  } else {
    u = *lit++;
  }
  return u;
}

// Compares an 8-bit text (converted character by character) with UTF-16 units, at most n
// characters; answers the UTF-16 side minus the converted side.
int cmp_8bit_wide(const uint8_t* a, const pf_wchar* w, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const pf_wchar x = *a ? lit_unit(a) : 0;
    const pf_wchar y = *w;
    // Equal zeros end the loop with 0. "AB" against "A" stops at the second character with 0 -
    // 0x42 = -66.
    if (x != y || x == 0) return int{y} - int{x};
    ++w;
  }
  return 0;
}

}  // namespace

int32_t pf_str_init(PF_STR* s, const void* p, uint32_t mode) {
  if (!s || !p || (mode != PF_STR_8BIT && mode != PF_STR_WIDE)) return PF_E_ARG;
  s->head = static_cast<const uint8_t*>(p);
  s->tail = mode == PF_STR_8BIT
                ? s->head + pf_strlen(static_cast<const char*>(p))
                : s->head + 2 * pf_wcslen(static_cast<const pf_wchar*>(p));
  s->mode = mode;
  return PF_OK;
}

void pf_str_set_mode(PF_STR* s, uint32_t mode) { s->mode = mode; }
uint32_t pf_str_mode(const PF_STR* s) { return s->mode; }
const uint8_t* pf_str_ptr(const PF_STR* s, int which) { return which == 1 ? s->head : s->tail; }
uint16_t pf_str_bytes(const PF_STR* s) { return static_cast<uint16_t>(s->tail - s->head); }

// A surrogate pair or double-byte character counts once. Right after pf_str_init the tail is the
// terminator, so counting from there gives 0.
uint16_t pf_str_chars(const PF_STR* s, int which) {
  const uint8_t* p = which == 1 ? s->head : s->tail;
  uint16_t n = 0;
  while (!at_end(p, s->mode)) {
    p += char_bytes(p, s->mode);
    ++n;
  }
  return n;
}

const uint8_t* pf_str_skip(PF_STR* s, int16_t n) {
  if (n < 0) {
    // Going back counts units, not characters: a double-byte character needs -2. Going forward
    // takes whole characters and has no end test, so n must not exceed what is left.
    s->head -= (s->mode == PF_STR_WIDE ? 2 : 1) * -n;
    return s->head;
  }
  for (int16_t i = 0; i < n; ++i) s->head += char_bytes(s->head, s->mode);
  return s->head;
}

int pf_str_cmp_ascii(const PF_STR* s, const char* lit) {
  if (s->mode == PF_STR_8BIT) return pf_strcmp(reinterpret_cast<const char*>(s->head), lit);
  // UTF-16 string against converted literal: string - literal.
  const auto* w = reinterpret_cast<const pf_wchar*>(s->head);
  return cmp_8bit_wide(reinterpret_cast<const uint8_t*>(lit), w, 0xFFFFFFFFu);
}

// The sign is literal minus string in both modes, the reverse of pf_str_cmp_ascii.
int pf_str_cmp_wide(const PF_STR* s, const pf_wchar* lit) {
  if (s->mode == PF_STR_WIDE)
    return pf_wcscmp(lit, reinterpret_cast<const pf_wchar*>(s->head));
  return cmp_8bit_wide(s->head, lit, 0xFFFFFFFFu);
}

// The offset counts bytes in 8-bit text and UTF-16 units in wide text.
int pf_str_ncmp_ascii(const PF_STR* s, const char* lit, int which, uint32_t offset, uint32_t n) {
  const uint8_t* base = which == 1 ? s->head : s->tail;
  if (s->mode == PF_STR_8BIT)
    return pf_strncmp(reinterpret_cast<const char*>(base + offset), lit, n);
  const auto* w = reinterpret_cast<const pf_wchar*>(base + 2 * offset);
  return cmp_8bit_wide(reinterpret_cast<const uint8_t*>(lit), w, n);
}

void pf_str_upper_copy(const PF_STR* s, uint32_t n, uint8_t* out) {
  if (s->mode == PF_STR_WIDE) {
    const auto* w = reinterpret_cast<const pf_wchar*>(s->head);
    for (uint32_t i = 0; i < n && w[i]; ++i) {
      pf_wchar u = w[i];
      if (u >= u'a' && u <= u'z') u = static_cast<pf_wchar>(u - u'a' + u'A');
      *out++ = static_cast<uint8_t>(u & 0xFF);
      *out++ = static_cast<uint8_t>(u >> 8);
    }
    *out++ = 0;
    *out = 0;
    return;
  }
  // A double-byte character is copied whole: its trail byte is never upper-cased.
  const uint8_t* p = s->head;
  uint32_t i = 0;
  while (i < n && p[i]) {
    // A lead byte at the last permitted position goes alone through the other branch, so out needs
    // n + 1 bytes at most.
    if (is_lead(p[i]) && p[i + 1] != 0 && i + 1 < n) {
      out[i] = p[i];
      out[i + 1] = p[i + 1];
      i += 2;
    } else {
      out[i] = static_cast<uint8_t>(pf_toupper(p[i]));
      ++i;
    }
  }
  out[i] = 0;
}

namespace {

// Answers 0 for a refused mode. "rb+" gives 2 | 8 = 10, while "r+b" is refused because '+' must
// come last.
template <class C>
uint32_t open_mode(const C* m) {
  if (!m) return 0;
  uint32_t bits;
  switch (m[0]) {
    case 'r': bits = 2; break;
    case 'w': bits = 1; break;
    case 'a': bits = 4; break;
    default: return 0;
  }
  uint32_t i = 1;
  if (m[i] == 'b') ++i;
  if (m[i] == 0) return bits;
  if (m[i] == '+' && m[i + 1] == 0) return bits | 8;
  return 0;
}

}  // namespace

uint32_t pf_open_mode(const char* mode) { return open_mode(mode); }
uint32_t pf_open_mode_wide(const pf_wchar* mode) { return open_mode(mode); }

int pf_copy_bytes(const void* src, uint32_t len, void* dst) {
  if (!src || !dst || len == 0) return 1;
  pf_memcpy(dst, src, len);
  return 0;
}

// Both halves must fit 16 bits for pf_split_pair to give them back; a larger low carries into
// high.
uint32_t pf_make_pair(uint32_t high, uint32_t low) { return (high << 16) + low; }

void pf_split_pair(uint32_t word, uint16_t* high, uint16_t* low) {
  *high = static_cast<uint16_t>(word >> 16);
  *low = static_cast<uint16_t>(word & 0xFFFF);
}
