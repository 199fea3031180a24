// The name layer: short (8.3) names packed and unpacked, their checksum, long-name entries
// gathered and built, short names made from long names with numeric tails, the character rules,
// wildcard matching, attribute selection and time stamps.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_name.h"

namespace {

// Bit 0: allowed in a long name; bit 1: allowed in a short name. Index: character - 0x20.
constexpr uint8_t char_table[96] = {
    // 0x20 ' '  !  "  #  $  %  &  '  (  )  *  +  ,  -  .  /
    1, 3, 0, 3, 3, 3, 3, 3, 3, 3, 0, 1, 1, 3, 3, 0,
    // 0x30 0-9 : ; < = > ?
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 1, 0, 1, 0, 0,
    // 0x40 @ A-O
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    // 0x50 P-Z [ \ ] ^ _
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 0, 1, 3, 3,
    // 0x60 ` a-o
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    // 0x70 p-z { | } ~ DEL
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 3, 3, 0,
};

// When this is set, pf_make_short_name keeps characters that it would otherwise replace with '_'.
bool check_off() { return pf_lib.config & PF_CFG_NOCHECK; }

// Byte length of the character at p, 1 or 2. A lead byte followed by NUL counts as 1, so a scan
// cannot jump over the terminator.
int charlen(const uint8_t* p) {
  if (p[0] == 0) return 1;
  const int n = pf_lib.cp.charlen ? pf_lib.cp.charlen(p) : 1;
  return (n == 2 && p[1] != 0) ? 2 : 1;
}

// Folds ASCII letters and the full-width Latin letters; other units, accented letters included,
// come back unchanged.
pf_wchar upper_unit(pf_wchar u) {
  if (u >= u'a' && u <= u'z') return static_cast<pf_wchar>(u - u'a' + u'A');
  if (u >= 0xFF41 && u <= 0xFF5A) return static_cast<pf_wchar>(u - 0xFF41 + 0xFF21);
  return u;
}

// 8-bit text (n bytes, or to its NUL) as UTF-16 units; answers the units written.
uint32_t text_to_wide(const uint8_t* s, uint32_t n, pf_wchar* out, uint32_t max) {
  uint32_t k = 0;
  const uint8_t* end = s + n;
  while (s < end && *s && k < max) {
    pf_wchar u = *s;
    uint32_t taken = 1;
    if (pf_lib.cp.to_ucs) {
      // A lead byte at the very end of the run is taken alone.
      if (charlen(s) == 2 && s + 1 >= end) {
        // Handing the lone lead byte to the converter would let it read beyond the run.
        u = u'_';
      } else {
        taken = pf_lib.cp.to_ucs(s, &u) >> 16;
        // Guarantees progress when the converter reports that it used no bytes.
        if (taken == 0) taken = 1;
      }
    }
    out[k++] = u;
    s += taken;
  }
  return k;
}

// Matches a pattern range against a name range, both already in upper case. After a star it tries
// each place where the next literal occurs: "*A?C" against "BABAXC" fails from the first A and
// succeeds from the second.
int match(const pf_wchar* p, const pf_wchar* pe, const pf_wchar* n, const pf_wchar* ne,
          int depth) {
  while (p < pe) {
    if (*p == u'*') {
      while (p < pe && (*p == u'*' || *p == u'?')) {
        // A '?' after a star still needs one character.
        if (*p == u'?') {
          if (n >= ne) return 0;
          ++n;
        }
        ++p;
      }
      // A trailing star takes whatever is left, including nothing.
      if (p == pe) return 1;
      // Each level of recursion stands for one star that is followed by a literal, so this bounds
      // the stack a pattern can use; deeper patterns count as no match.
      if (depth > 64) return 0;
      for (const pf_wchar* t = n; t < ne; ++t)
        if (*t == *p && match(p, pe, t, ne, depth + 1)) return 1;
      return 0;
    }
    if (n >= ne) return 0;
    if (*p != u'?' && *p != *n) return 0;
    ++p;
    ++n;
  }
  return n == ne;
}

}  // namespace

// `bit` selects the table column, 0 for long names and 1 for short ones. Control characters are
// refused, and bytes from 0x80 up pass because they belong to the code page.
int pf_char_ok(uint32_t c, int bit) {
  if (c < 0x20) return 0;
  if (c >= 0x80) return 1;
  return (char_table[c - 0x20] >> bit) & 1;
}

// Turns "NAME.EXT" into 11 space-padded bytes without a terminator. "A.TXT" becomes A, seven
// spaces, then TXT. Case is kept, and overlong parts are cut.
void pf_pack_sfn(const char* text, uint8_t attr, uint8_t out[11]) {
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  // A volume label has no dot between its parts, so its 11 bytes are copied straight through.
  if (attr & 0x08) {
    uint32_t i = 0;
    for (; i < 11 && t[i]; ++i) out[i] = t[i];
    for (; i < 11; ++i) out[i] = ' ';
    return;
  }
  uint32_t i = 0, o = 0;
  while (t[i] && t[i] != '.' && o < 8) out[o++] = t[i++];
  if (o == 0) {
    while (t[i] && o < 2) out[o++] = t[i++];  // "." and ".."
  }
  while (o < 8) out[o++] = ' ';
  while (t[i] && t[i] != '.') ++i;
  // Characters of the base beyond eight were skipped just above, so the extension starts behind
  // the dot even for an overlong base.
  if (t[i] == '.') ++i;
  while (t[i] && o < 11) out[o++] = t[i++];
  while (o < 11) out[o++] = ' ';
}

// Rebuilds the text from the padded form. Trailing spaces are dropped from both parts, while
// spaces inside a part stay. A blank base gives an empty string and PF_E_ARG. The longest result,
// 8 + 1 + 3 characters and the NUL, fills `out` exactly.
int32_t pf_unpack_sfn(const uint8_t in[11], uint8_t attr, char out[13]) {
  int last = -1;
  for (int i = 0; i < 8; ++i)
    if (in[i] != ' ') last = i;
  if (last < 0) {
    out[0] = 0;
    return PF_E_ARG;
  }
  int o = 0;
  for (int i = 0; i <= last; ++i) out[o++] = static_cast<char>(in[i]);
  int elast = -1;
  for (int i = 8; i < 11; ++i)
    if (in[i] != ' ') elast = i;
  if (elast >= 0) {
    // The dot is not stored on disk, so it is added here, except for a label, whose 11 bytes are
    // one text.
    if (!(attr & 0x08)) out[o++] = '.';
    for (int i = 8; i <= elast; ++i) out[o++] = static_cast<char>(in[i]);
  }
  out[o] = 0;
  return PF_OK;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. Long-name entries store
// this value to tie them to their short entry, so it must be taken over the bytes as they are on
// disk.
uint8_t pf_sfn_checksum_raw(const uint8_t name[11]) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7 | sum >> 1) + name[i]);
  return sum;
}

uint8_t pf_sfn_checksum(const char* text) {
  uint8_t packed[11];
  pf_pack_sfn(text, 0, packed);
  // A first byte of 0xE5 would mark a deleted entry, so it is stored as 0x05. The swap makes the
  // sum agree with the stored name.
  if (packed[0] == 0xE5) packed[0] = 0x05;
  return pf_sfn_checksum_raw(packed);
}

// A count of 0 makes pf_lfn_gather refuse continuation entries until a new run begins.
void pf_lfn_clear(PF_DIRENT* ent) {
  ent->long_name[0] = 0;
  ent->lfn_count = 0;
  ent->ordinal = 0;
  ent->checksum = 0;
}

// Adds one long-name entry to the name being collected in `ent`. On disk the highest ordinal comes
// first, flagged 0x40, and ordinal 1 stands next to the short entry. A forward scan therefore
// counts down and a backward scan counts up. A gap, a wrong order or a different checksum discards
// what was gathered and returns PF_E_LFN.
int32_t pf_lfn_gather(PF_DIRENT* ent, const uint8_t e[32], int backwards) {
  const uint8_t raw = e[0];
  const uint32_t o = raw & ~0x40u & 0xFF;
  const bool first = raw & 0x40;
  // Twenty entries of 13 units make 260, so this bound keeps the writes within long_name[0] to
  // long_name[260].
  if (o == 0 || o > 20) {
    pf_lfn_clear(ent);
    return PF_E_LFN;
  }
  const uint8_t sum = e[13];
  if (!backwards) {
    if (first) {
      ent->lfn_count = 0;
    } else if (ent->lfn_count == 0 || o + 1 != ent->ordinal || sum != ent->checksum) {
      pf_lfn_clear(ent);
      return PF_E_LFN;
    }
  } else {
    // Seen backwards, a run begins at ordinal 1, and its checksum becomes the one that the later
    // entries must repeat.
    if (o == 1) {
      ent->lfn_count = 0;
    } else if (ent->lfn_count == 0 || o != ent->ordinal + 1u || sum != ent->checksum) {
      pf_lfn_clear(ent);
      return PF_E_LFN;
    }
  }
  ent->ordinal = static_cast<uint8_t>(o);
  ent->checksum = sum;
  static constexpr uint8_t at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // The ordinal fixes the place of the 13 units, so both scan directions fill the same buffer
  // without moving text.
  pf_wchar* dst = ent->long_name + 13 * (o - 1);
  for (int k = 0; k < 13; ++k) dst[k] = get_le16(e + at[k]);
  if (first) {
    // The flagged entry holds the end of the name. A name that fills its last entry has no
    // terminator on disk, so one is added here.
    ent->long_name[13 * o] = 0;
    int k = 0;
    while (k < 13 && dst[k] != 0) ++k;
    // Units behind the terminator must be 0xFFFF padding; anything else means the entry is not a
    // proper long-name entry.
    for (++k; k < 13; ++k) {
      if (dst[k] != 0xFFFF) {
        pf_lfn_clear(ent);
        return PF_E_LFN;
      }
    }
  }
  ++ent->lfn_count;
  return PF_OK;
}

// Builds entry k, counted from 1, of the name in `ent`; lfn_count and checksum must be set before.
// A name of 14 units needs two entries, and the second holds one unit, a NUL and eleven 0xFFFF. A
// name of 13 units fills one entry and gets no NUL.
void pf_lfn_build(const PF_DIRENT* ent, uint32_t k, uint8_t out[32]) {
  static constexpr uint8_t at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  pf_memset(out, 0, 32);
  out[0] = static_cast<uint8_t>(k | (k == ent->lfn_count ? 0x40 : 0));
  out[11] = 0x0F;
  out[13] = ent->checksum;
  const uint32_t len = pf_wcslen(ent->long_name);
  for (uint32_t j = 0; j < 13; ++j) {
    const uint32_t u = 13 * (k - 1) + j;
    pf_wchar v;
    if (u < len)
      v = ent->long_name[u];
    else if (u == len)
      v = 0;
    else
      v = 0xFFFF;
    put_le16(out + at[j], v);
  }
}

// The gathered name counts when its run got down to ordinal 1 and its checksum fits the short
// name. The checksum catches entries left behind by software that changed just the short entry.
bool pf_lfn_valid(const PF_DIRENT* ent) {
  return ent->lfn_count != 0 && ent->ordinal == 1 && ent->long_name[0] != 0 &&
         ent->checksum == pf_sfn_checksum(ent->short_name);
}

// Makes a long name for an entry that has just a short one, applying the stored case bits: 0x08
// lowers the base and 0x10 the extension. "README.TXT" with 0x08 becomes "readme.TXT". Count,
// ordinal and checksum are set so that pf_lfn_valid accepts the result.
void pf_lfn_from_case(PF_DIRENT* ent) {
  char text[13];
  bool ext = false;
  int i = 0;
  for (; ent->short_name[i] && i < 12; ++i) {
    char c = ent->short_name[i];
    if (c == '.') ext = true;
    const uint8_t bit = ext ? 0x10 : 0x08;
    if ((ent->case_byte & bit) && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    text[i] = c;
  }
  text[i] = 0;
  const uint32_t n =
      text_to_wide(reinterpret_cast<const uint8_t*>(text), 12, ent->long_name, 260);
  ent->long_name[n] = 0;
  ent->lfn_count = static_cast<uint8_t>((n + 12) / 13);
  ent->checksum = pf_sfn_checksum(ent->short_name);
  ent->ordinal = 1;
}

// Copies up to `max` units, stopping at the string's tail or a NUL. `out` needs max + 1 units,
// because the terminator is written behind the last one.
uint32_t pf_str_to_wide(const PF_STR* s, pf_wchar* out, uint32_t max) {
  uint32_t n;
  if (s->mode == PF_STR_WIDE) {
    const auto* w = reinterpret_cast<const pf_wchar*>(s->head);
    const auto* e = reinterpret_cast<const pf_wchar*>(s->tail);
    n = 0;
    while (w + n < e && w[n] && n < max) {
      out[n] = w[n];
      ++n;
    }
  } else {
    n = text_to_wide(s->head, static_cast<uint32_t>(s->tail - s->head), out, max);
  }
  out[n] = 0;
  return n;
}

uint32_t pf_str_to_8bit(const PF_STR* s, uint8_t* out, uint32_t max) {
  uint32_t n = 0;
  if (s->mode == PF_STR_8BIT) {
    const uint8_t* p = s->head;
    while (p < s->tail && *p && n < max) out[n++] = *p++;
  } else {
    const auto* w = reinterpret_cast<const pf_wchar*>(s->head);
    const auto* e = reinterpret_cast<const pf_wchar*>(s->tail);
    for (; w < e && *w; ++w) {
      // The underscore remains when no converter is installed, so each unit still gives one byte.
      uint8_t b[2] = {'_', 0};
      uint32_t k = 1;
      if (pf_lib.cp.from_ucs) k = pf_lib.cp.from_ucs(w, b) >> 16;
      if (k == 0 || k > 2) k = 1;
      // A two-byte character that does not fit is left out whole instead of being split.
      if (n + k > max) break;
      for (uint32_t i = 0; i < k; ++i) out[n++] = b[i];
    }
  }
  out[n] = 0;
  return n;
}

uint32_t pf_str_units(const PF_STR* s) {
  pf_wchar tmp[PF_NAME_UNITS + 1];
  return pf_str_to_wide(s, tmp, PF_NAME_UNITS);
}

// Derives a short name in upper case. Lost characters set `lossy`, which appends "~1"; a mere
// change of case sets `upper`, which asks for a long name but adds no tail. "my file.txt" becomes
// "MYFILE~1.TXT", and "readme.txt" becomes "README.TXT" with needs_long set. The result is not
// checked against the directory; pf_set_tail can change the number afterwards.
int32_t pf_make_short_name(const PF_STR* name, char out[13], int* needs_long) {
  uint8_t in[512];
  // Two bytes are kept free for two NULs, so looking one byte past the last character stays inside
  // the buffer.
  const uint32_t len = pf_str_to_8bit(name, in, sizeof in - 2);
  in[len] = in[len + 1] = 0;
  bool lossy = false, upper = false;
  const bool nocheck = check_off();
  uint32_t i = 0;
  // Leading spaces and dots are dropped, so ".profile" gives the base PROFILE and, being lossy, a
  // tail.
  while (i < len && (in[i] == ' ' || in[i] == '.')) {
    lossy = true;
    ++i;
  }
  // The extension's dot; one ending the name gives way to the dot before it.
  int32_t dot = -1;
  // Steps by whole characters, so a trail byte equal to '.' is not taken for the dot.
  for (uint32_t j = i; j < len; j += static_cast<uint32_t>(charlen(in + j)))
    if (in[j] == '.') dot = static_cast<int32_t>(j);
  if (dot >= 0 && static_cast<uint32_t>(dot) == len - 1) {
    lossy = true;
    int32_t prev = -1;
    for (uint32_t j = i; j < static_cast<uint32_t>(dot); j += static_cast<uint32_t>(charlen(in + j)))
      if (in[j] == '.') prev = static_cast<int32_t>(j);
    dot = prev;
  }
  const uint32_t base_end = dot >= 0 ? static_cast<uint32_t>(dot) : len;
  uint8_t base[8], ext[3];
  uint8_t base_kind[8] = {};  // 2 on both bytes of a double-byte character
  uint32_t nb = 0, ne = 0;
  // One part (base or extension) of at most `cap` bytes from [from, to).
  auto take = [&](uint32_t from, uint32_t to, uint8_t* dst, uint8_t* kind, uint32_t cap,
                  uint32_t* n) {
    uint32_t j = from;
    while (j < to) {
      const int cl = charlen(in + j);
      if (cl == 2 && j + 1 < to) {
        // Stops before a double-byte character that would be cut in half by the limit.
        if (*n + 2 > cap) {
          lossy = true;
          return;
        }
        uint8_t b0 = in[j], b1 = in[j + 1];
        if (pf_lib.cp.to_ucs && pf_lib.cp.from_ucs) {
          pf_wchar u = 0;
          pf_lib.cp.to_ucs(in + j, &u);
          if (u >= 0xFF41 && u <= 0xFF5A) {
            const pf_wchar cap_u = upper_unit(u);
            uint8_t b[2] = {b0, b1};
            // The capital is used just when it also takes two bytes; otherwise the original bytes
            // stay and `j` still moves on by two.
            if ((pf_lib.cp.from_ucs(&cap_u, b) >> 16) == 2) {
              b0 = b[0];
              b1 = b[1];
              upper = true;
            }
          }
        }
        if (kind) kind[*n] = kind[*n + 1] = 2;
        dst[(*n)++] = b0;
        dst[(*n)++] = b1;
        j += 2;
        continue;
      }
      if (*n >= cap) {
        lossy = true;
        return;
      }
      uint8_t c = in[j++];
      if (c == ' ' || c == '.') {
        lossy = true;
        continue;
      }
      if (c >= 'a' && c <= 'z') {
        c = static_cast<uint8_t>(c - 'a' + 'A');
        // Dropping case is no loss here, because the comparison in pf_pattern_match_units folds it
        // anyway.
        upper = true;
      } else if (!nocheck && (c < 0x20 || (c < 0x80 && !pf_char_ok(c, 1)))) {
        c = '_';
        lossy = true;
      }
      if (kind) kind[*n] = 1;
      dst[(*n)++] = c;
    }
  };
  take(i, base_end, base, base_kind, 8, &nb);
  if (dot >= 0) take(static_cast<uint32_t>(dot) + 1, len, ext, nullptr, 3, &ne);
  uint32_t o = 0;
  uint32_t p = nb;
  if (lossy && nb > 0) {
    // The tail "~1" needs two of the eight places, so a full base is cut to six bytes: LONGFILE
    // becomes LONGFI~1. If bytes 5 and 6 form one character, the cut falls before it, at five.
    if (nb == 8) {
      if (base_kind[7] == 2)
        p = 6;
      else
        p = base_kind[6] == 2 ? 5 : 6;
    } else if (nb == 7) {
      // Seven bytes have one place free, so one more must go, or two when the last character is
      // double-byte.
      p = 7 - (base_kind[6] == 2 ? 2 : 1);
    }
  }
  for (uint32_t k = 0; k < p; ++k) out[o++] = static_cast<char>(base[k]);
  if (lossy && nb > 0) {
    out[o++] = '~';
    out[o++] = '1';
  }
  if (ne > 0) {
    out[o++] = '.';
    for (uint32_t k = 0; k < ne; ++k) out[o++] = static_cast<char>(ext[k]);
  }
  while (o > 0 && out[o - 1] == '.') --o;
  out[o] = 0;
  *needs_long = (lossy || upper || name->mode == PF_STR_WIDE) ? 1 : 0;
  return PF_OK;
}

// Looks for "~number" at the end of the base. For "ABCDE~12.TXT" it answers n = 12, tilde = 5 and
// last = 7. Returns 0 when there is no such tail or the number is 0.
int pf_parse_tail(const char* text, uint32_t* n, int* tilde, int* last) {
  const int len = static_cast<int>(pf_strlen(text));
  *n = 0;
  *tilde = *last = -1;
  if (len < 3) return 0;
  int end = len - 1;
  // An extension has at most three characters, so its dot must be among the last four.
  for (int k = len - 1; k >= 0 && k >= len - 4; --k) {
    if (text[k] == '.') {
      end = k - 1;
      break;
    }
  }
  *last = end;
  uint32_t v = 0, scale = 1;
  int k = end;
  // Digits are read from the right with a growing scale. The limit on the scale keeps the value
  // far from overflow.
  while (k > 0 && text[k] >= '0' && text[k] <= '9' && scale <= 1000000) {
    v += static_cast<uint32_t>(text[k] - '0') * scale;
    scale *= 10;
    --k;
  }
  if (v == 0 || k == end || text[k] != '~') return 0;
  *n = v;
  *tilde = k;
  return 1;
}

// Replaces the numeric tail with ~n, where n runs from 1 to 999999. A text without a tail is left
// as it is and still gives PF_OK.
int32_t pf_set_tail(char* text, uint32_t n) {
  if (n < 1 || n > 999999) return PF_E_ARG;
  uint32_t cur = 0;
  int tilde = -1, last = -1;
  if (!pf_parse_tail(text, &cur, &tilde, &last)) return PF_OK;
  if (cur == n) return PF_OK;
  char tail[8];
  int tl = 0;
  char digits[7];
  int nd = 0;
  for (uint32_t v = n; v; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  tail[tl++] = '~';
  while (nd) tail[tl++] = digits[--nd];
  char ext[5] = {};
  // The extension is saved with its dot before the longer tail can overwrite it.
  pf_strncpy(ext, text + last + 1, 4);
  ext[4] = 0;
  int at = tilde;
  // A longer number shortens the base so that both fit in eight bytes: "ABCDEF~9.TXT" with n = 10
  // becomes "ABCDE~10.TXT". The loop walks whole characters, so the cut does not split a
  // double-byte one.
  if (at + tl > 8) {
    const int limit = 8 - tl;
    int b = 0;
    for (int k = 0; k < limit;) {
      const int cl = charlen(reinterpret_cast<const uint8_t*>(text + k));
      if (k + cl > limit) break;
      k += cl;
      b = k;
    }
    at = b;
  }
  for (int k = 0; k < tl; ++k) text[at + k] = tail[k];
  pf_strcpy(text + at + tl, ext);
  return PF_OK;
}

// Folds the pattern to upper case once, so that matching has to fold just the name, and records
// whether it holds wildcards. "*." is flagged apart because it selects short names without an
// extension.
void pf_pattern_init(PF_PATTERN* pat, const PF_STR* s) {
  pat->len = static_cast<uint16_t>(pf_str_to_wide(s, pat->text, PF_NAME_UNITS));
  pat->wild = 0;
  for (uint32_t k = 0; k < pat->len; ++k) {
    pat->text[k] = upper_unit(pat->text[k]);
    if (pat->text[k] == u'*' || pat->text[k] == u'?') pat->wild = 1;
  }
  pat->star_dot = pat->len == 2 && pat->text[0] == u'*' && pat->text[1] == u'.';
}

// Makes "*.*" a plain "*", so that it also finds names without a dot. `wild` stays set, as the
// star remains.
void pf_pattern_star(PF_PATTERN* pat) {
  if (pat->len == 3 && pat->text[0] == u'*' && pat->text[1] == u'.' && pat->text[2] == u'*') {
    pat->len = 1;
    pat->text[1] = 0;
  }
}

// The pattern must have come through pf_pattern_init, since its units are compared as upper case.
// Without wildcards the lengths must agree before the units are compared.
int pf_pattern_match_units(const PF_PATTERN* pat, const pf_wchar* name, uint32_t n) {
  if (!pat->wild) {
    if (n != pat->len) return 0;
    for (uint32_t k = 0; k < n; ++k)
      if (upper_unit(name[k]) != pat->text[k]) return 0;
    return 1;
  }
  pf_wchar up[PF_NAME_UNITS + 1];
  if (n > PF_NAME_UNITS) n = PF_NAME_UNITS;
  for (uint32_t k = 0; k < n; ++k) up[k] = upper_unit(name[k]);
  return match(pat->text, pat->text + pat->len, up, up + n, 0);
}

// Tries the long name first, then the short one, so an entry can be found under either.
int pf_name_match(const PF_DIRENT* ent, const PF_PATTERN* pat) {
  if (ent->lfn_count && ent->ordinal == 1 && ent->long_name[0]) {
    const uint32_t n = pf_wcslen(ent->long_name);
    // The checksum test stands last because it repacks the short name; most entries drop out on
    // length or text before it.
    if ((pat->wild || n == pat->len) && pf_pattern_match_units(pat, ent->long_name, n) &&
        pf_lfn_valid(ent))
      return 1;
  }
  // A short name stores its dot just when it has an extension, so the absence of a dot is the
  // whole test.
  if (pat->star_dot) return pf_strchr(ent->short_name, '.') == nullptr;
  if (!pat->wild) {
    // Plain single-byte short names compare directly.
    const auto* sn = reinterpret_cast<const uint8_t*>(ent->short_name);
    uint32_t k = 0;
    for (; sn[k]; ++k) {
      // Bytes from 0x80 up need the code page, so the direct comparison gives way to the
      // conversion below.
      if (sn[k] >= 0x80) break;
      if (k >= pat->len || upper_unit(sn[k]) != pat->text[k]) return 0;
    }
    if (!sn[k]) return k == pat->len;
  }
  pf_wchar w[14];
  const uint32_t n =
      text_to_wide(reinterpret_cast<const uint8_t*>(ent->short_name), 12, w, 13);
  return pf_pattern_match_units(pat, w, n);
}

int pf_wild_match(const pf_wchar* pattern, const pf_wchar* name) {
  PF_PATTERN pat;
  PF_STR s;
  pf_str_init(&s, pattern, PF_STR_WIDE);
  pf_pattern_init(&pat, &s);
  return pf_pattern_match_units(&pat, name, pf_wcslen(name));
}

// Tests attributes `a` against selection mask `m`. With 0x80 set, each other bit of the mask must
// be present; with 0x1000, the set must be equal; otherwise one common bit is enough. For a =
// 0x20, the masks 0x1020 and 0x1120 both match, while 0xA1 fails because bit 0x01 is absent.
int pf_attr_match(uint32_t m, uint8_t a) {
  uint32_t b = a & 0x7F;
  // An entry without attributes gets 0x40, so that a mask can select it. Entries that are not
  // directories also carry 0x100.
  if (b == 0) b = 0x40;
  const uint32_t c = (b & 0x10) ? b : b + 0x100;
  if (m & 0x80) return ((m & ~0x80u) & ~c) == 0;
  if (m & 0x1000) return ((m & 0x100) ? c : b) == (m & ~0x1000u);
  return (m & c) != 0;
}

// The arrays start with the first day of the epoch, in case the clock leaves them untouched.
// Seconds are stored in steps of two, so 59 becomes 29.
void pf_clock_date(uint16_t* date, uint16_t* time) {
  uint16_t d[3] = {1980, 1, 1}, t[4] = {0, 0, 0, 1};
  pf_os_get_clock(d, t);
  *date = pf_date_encode(d[0], d[1], d[2]);
  *time = static_cast<uint16_t>(t[0] << 11 | t[1] << 5 | t[2] / 2);
}

// Packs year, month and day as 7, 4 and 5 bits. Adding 68 modulo 128 equals subtracting 1980 for
// 1980 to 2107: 2024 gives 44, and 15 March 2024 becomes 0x586F. The year 2108 wraps to 0.
uint16_t pf_date_encode(uint32_t year, uint32_t month, uint32_t day) {
  return static_cast<uint16_t>(((year + 68) % 128) << 9 | (month & 15) << 5 | (day & 31));
}

void pf_date_decode(uint16_t date, uint16_t* year, uint16_t* month, uint16_t* day) {
  *year = static_cast<uint16_t>(date / 512 + 1980);
  *month = (date >> 5) & 15;
  *day = date & 31;
}

// Decodes a 32-byte directory entry. The long-name fields are left alone, so what pf_lfn_gather
// collected before this entry stays available for pf_lfn_valid.
void pf_dirent_from_sfn(PF_DIRENT* ent, const uint8_t e[32]) {
  uint8_t name[11];
  pf_memcpy(name, e, 11);
  // Undoes the disk form of a first byte 0xE5, which would otherwise read as a deleted entry.
  if (name[0] == 0x05) name[0] = 0xE5;
  pf_unpack_sfn(name, e[11], ent->short_name);
  ent->attr = e[11];
  ent->case_byte = e[12];
  ent->ctime_fine = e[13];
  ent->ctime = get_le16(e + 14);
  ent->cdate = get_le16(e + 16);
  ent->adate = get_le16(e + 18);
  ent->wtime = get_le16(e + 22);
  ent->wdate = get_le16(e + 24);
  // The cluster number is split on disk, with its high half at offset 20 and its low half at 26.
  ent->start_cluster = uint32_t{get_le16(e + 20)} << 16 | get_le16(e + 26);
  ent->size = get_le32(e + 28);
}

// The inverse of pf_dirent_from_sfn. The attribute goes to the packing as well, so a volume label
// keeps its 11 bytes without being split at a dot.
void pf_sfn_from_dirent(const PF_DIRENT* ent, uint8_t e[32]) {
  pf_pack_sfn(ent->short_name, ent->attr, e);
  if (e[0] == 0xE5) e[0] = 0x05;
  e[11] = ent->attr;
  e[12] = ent->case_byte;
  e[13] = ent->ctime_fine;
  put_le16(e + 14, ent->ctime);
  put_le16(e + 16, ent->cdate);
  put_le16(e + 18, ent->adate);
  put_le16(e + 20, static_cast<uint16_t>(ent->start_cluster >> 16));
  put_le16(e + 22, ent->wtime);
  put_le16(e + 24, ent->wdate);
  put_le16(e + 26, static_cast<uint16_t>(ent->start_cluster));
  put_le32(e + 28, ent->size);
}
