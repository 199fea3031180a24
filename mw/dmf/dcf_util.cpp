// The DCF toolbox: object ids read out of names, folder and file names checked against a root's
// naming, paths of new objects and of existing ones, folders made, naming copies checked, paths
// matched to their roots, the roots' mutexes and the posting of file-management events. The
// utilities keep no state; callers hold the root's mutex.
#include <algorithm>
#include <cstring>

#include "dcf_priv.h"
#include "drv_time.h"
#include "ff.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "sysmem.h"
#include "wstr.h"

namespace {

// Indexed by a count of digits: POW10[n] - 1 is the largest number of n digits. The last index is
// 8, which caps the digit counts the table can serve.
constexpr uint32_t POW10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The ff_ calls take char pointers, so a UTF-16 path goes through by a cast of the pointer; the
// text itself is not converted.
const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }
bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Case-insensitive prefix test of `s` against the ASCII `lit`.
bool starts_ci(const char16_t* s, const char* lit) {
  // A shorter `s` ends the loop by itself: its terminator differs from the next character of
  // `lit`, so nothing past it is read.
  for (; *lit; ++s, ++lit)
    if (upper(*s) != upper(static_cast<char16_t>(*lit))) return false;
  return true;
}
bool equals_ci(const char16_t* s, const char* lit) {
  // The index is reached only after the whole prefix matched, so it lies within the string or on
  // its terminator.
  return starts_ci(s, lit) && s[std::strlen(lit)] == 0;
}

// A slash counts only in a path without any backslash: in "a\b/c" the result is the backslash, and
// "b/c" is taken for the last part.
const char16_t* last_sep(const char16_t* s) {
  const char16_t* b = wstrrchr(s, u'\\');
  return b ? b : wstrrchr(s, u'/');
}

// Reads exactly `n` characters as decimal and gives -1 at the first that is no digit. The
// terminator is no digit either, so a short string fails without being overread. Zero characters
// give 0. There is no overflow check; nine digits still fit.
int32_t number(const char16_t* s, uint32_t n) {
  int32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!digit(s[i])) return -1;
    v = v * 10 + (s[i] - u'0');
  }
  return v;
}

void append_num(char16_t* dst, uint32_t value, uint32_t width) {
  wstrnumcat(dst, static_cast<int>(value), static_cast<int>(width));
}

void append_sep(char16_t* dst, char16_t sep) {
  // A root without a separator of its own (0) gets the backslash.
  const char16_t s[2] = {sep ? sep : u'\\', 0};
  wstrcat(dst, s);
}

// The end of a name's number: the last "_" when it carries the small-file suffix, else the last
// "."; null when missing.
const char16_t* number_end(const char16_t* name) {
  return dcf_fn_has_suffix(name) ? wstrrchr(name, u'_') : wstrrchr(name, u'.');
}

}  // namespace

dcf_dta_guard::dcf_dta_guard() {
  // A failed request is only logged here, so whoever makes a guard has to test `dta` before
  // searching with it.
  void* p = dcf_pool_get(sizeof(FF_DTA));
  if (!p) printk("Cannot get FF_DTA buffer!!");
  else dta = static_cast<FF_DTA*>(p);
}

dcf_dta_guard::~dcf_dta_guard() {
  if (dta && dcf_pool_rel(dta) < 0) printk("Cannot release FF_DTA buffer!!");
}

// Falls back to the short name when the long one is empty. The pointer leads into the search
// buffer itself, so the name has to be copied before the next search writes over it.
const char16_t* dcf_dta_name(const FF_DTA* d) {
  const auto* ln = reinterpret_cast<const char16_t*>(d->long_name);
  return ln[0] ? ln : reinterpret_cast<const char16_t*>(d->name);
}

// ---- ids ----

int32_t dcf_root_check_id(const dcf_root* r, dcf_obj_id id) {
  // Bit 30 marks an id as set; dcfu_fn_to_index puts it on the ids it composes for names without a
  // folder. 0, its answer for failure, is therefore refused here.
  if (!r || !(id & 0x40000000u) || id > r->max_id) return -1;
  const uint32_t dir = dcf_obj_dirnum(id), file = dcf_obj_filenum(id);
  if (r->dir_digits) {
    // The folder number must fill its digits without a leading zero: with dir_digits 3 the range
    // is 100 to 999. A root without folder digits accepts folder 0 alone.
    if (dir < POW10[r->dir_digits - 1] || dir > POW10[r->dir_digits] - 1) return -1;
  } else if (dir != 0) {
    return -1;
  }
  // File numbers start at 1, and leading zeros are fine: four digits allow 1 to 9999. The min
  // keeps the index inside the table.
  if (file < 1 || file > POW10[std::min<uint32_t>(r->file_digits, 8)] - 1) return -1;
  return 0;
}

int32_t dcf_check_obj_id(uint32_t root_type, dcf_obj_id id) {
  if (root_type > 3 || G_dcf.act_drive < 0 || G_dcf.act_drive >= DCF_DRIVES) return -1;
  // An empty root slot needs no test here, since dcf_root_check_id refuses null.
  return dcf_root_check_id(G_dcf.drv[G_dcf.act_drive].roots[root_type], id);
}

// Composes an id from the digits just before the name's end and those that open the folder's name.
// With 3 and 4 digits, "D:\DCIM\105ABCDE\ABCD1234.JPG" gives folder 105 and file 1234. Neither the
// prefix nor the folder's suffix is compared with a root. 0 means failure.
dcf_obj_id dcfu_fn_to_index(const char16_t* name, int32_t dir_digits, int32_t file_digits) {
  if (!name || dir_digits < 0 || file_digits < 0 || dir_digits > 8 || file_digits > 8) {
    printk("dcfu_fn_to_index input parameter error");
    return 0;
  }
  const size_t len = wstrlen(name);
  if (len == 0) {
    printk("length of filename invalid");
    return 0;
  }
  const char16_t* end = number_end(name);
  if (!end) {
    printk("dcfu_fn_to_index:: invalid filename");
    return 0;
  }
  // Keeps the start of the number from falling before the start of the name.
  if (end - name < file_digits) return 0;
  const int32_t file = number(end - file_digits, static_cast<uint32_t>(file_digits));
  // Refuses characters that are no digits (-1) as well as number 0. A file_digits of 0 ends here
  // too, because number() then gives 0.
  if (file <= 0) return 0;
  const char16_t* sep = last_sep(name);
  // Without a folder the id is just the mark bit and the low 17 bits of the file number.
  if (!sep || sep == name) return 0x40000000u | (static_cast<uint32_t>(file) & 0x1FFFF);
  const char16_t* dir = sep - 1;
  while (dir > name && *dir != u'\\' && *dir != u'/') --dir;
  // The walk back stops either on a separator, which is stepped over, or on the first character of
  // the path, which already belongs to the folder's name.
  if (*dir == u'\\' || *dir == u'/') ++dir;
  if (sep - dir < dir_digits) return 0;
  const int32_t folder = number(dir, static_cast<uint32_t>(dir_digits));
  if (folder < 0) return 0;
  return dcf_make_obj_id(static_cast<uint32_t>(folder), static_cast<uint32_t>(file));
}

// ---- classes of names ----

int32_t dcf_fn_to_mtype(const char16_t* name) {
  // These classes use the numbering of root_type, so dcfu_id_to_fn can compare the two directly.
  // They differ from the classes of dcf_ext_to_class. The thm and ifo companions count as class 2,
  // and callers that want the main file have to sort them out.
  static constexpr struct {
    const char* ext;
    int32_t cls;
  } TABLE[] = {{"MP4", 2}, {"MOV", 2}, {"AVI", 2}, {"TS", 2},  {"M2TS", 2}, {"JPG", 0},
               {"AAC", 1}, {"AC3", 1}, {"WAV", 1}, {"thm", 2}, {"ifo", 2}};
  // The first dot counts here, not the last: "a.b.MP4" is compared as "b.MP4" and gives -1. A path
  // with a dot in a folder's name fails the same way.
  const char16_t* dot = name ? wstrchr(name, u'.') : nullptr;
  if (!dot) return -1;
  for (const auto& e : TABLE)
    if (equals_ci(dot + 1, e.ext)) return e.cls;
  return -1;
}

// Uses another numbering than dcf_fn_to_mtype: 1 for video, 2 for JPG, 3 for audio and 0 for
// unknown. class_to_type turns it into a root type. The extension lists differ as well: MP3 and
// PCM are known here, M2TS only there. `thm` set lets .thm count as class 1.
int32_t dcf_ext_to_class(const char16_t* name, int32_t thm) {
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  if (!dot) return 0;
  if (equals_ci(dot, ".JPG")) return 2;
  for (const char* e : {".AAC", ".AC3", ".MP3", ".WAV", ".PCM"})
    if (equals_ci(dot, e)) return 3;
  for (const char* e : {".MP4", ".AVI", ".TS", ".MOV"})
    if (equals_ci(dot, e)) return 1;
  if (thm && equals_ci(dot, ".thm")) return 1;
  return 0;
}

int32_t dcf_ext_to_container(const char16_t* name) {
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  if (!dot) return 0;
  if (equals_ci(dot, ".MP4")) return 1;
  if (equals_ci(dot, ".MOV")) return 2;
  if (equals_ci(dot, ".MTS")) return 4;
  return 0;
}

// Returns the length with the underscore but without the terminator. With at most six suffix
// characters the text needs eight units, which is what `buf` must hold.
int32_t dcf_make_suffix_pattern(char16_t* buf) {
  if (!buf) return 0;
  buf[0] = u'_';
  int32_t n = 1;
  for (int i = 0; i < 6 && G_dcf.small_suffix[i]; ++i) buf[n++] = G_dcf.small_suffix[i];
  buf[n] = 0;
  return n;
}

int32_t dcf_fn_has_suffix(const char16_t* name) {
  const char16_t* us = name ? wstrrchr(name, u'_') : nullptr;
  if (!us) return 0;
  char16_t pat[8];
  const int32_t n = dcf_make_suffix_pattern(pat);
  if (n > 8) return 0;
  // A name that ends early fails on its terminator, since the pattern holds no zero before its
  // end.
  for (int32_t i = 0; i < n; ++i)
    if (upper(us[i]) != upper(pat[i])) return 0;
  // The suffix must run right up to the dot. With a small suffix of "ab", "ABCD1234_AB.MP4" has it
  // and "ABCD1234_ABC.MP4" has not.
  return us[n] == u'.' ? 1 : 0;
}

int32_t dcf_fn_is_thm(const char16_t* name) {
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  return dot && equals_ci(dot, ".THM") ? 1 : 0;
}

int32_t dcf_fn_is_ifo(const char16_t* name) {
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  return dot && equals_ci(dot, ".IFO") ? 1 : 0;
}

int32_t dcf_is_letters(const char16_t* text) {
  if (!text) return 0;
  const size_t n = wstrlen(text);
  // One to six letters, the most that dcf_make_suffix_pattern takes from the small-file suffix.
  if (n < 1 || n > 6) return 0;
  for (size_t i = 0; i < n; ++i)
    if (!((text[i] >= u'A' && text[i] <= u'Z') || (text[i] >= u'a' && text[i] <= u'z'))) return 0;
  return 1;
}

void dcf_fn_get_ext(const char16_t* name, char16_t* out) {
  if (!out) return;
  // Emptied first, so a null name or one without a dot leaves an empty extension. The copy is not
  // bounded; `out` must have room for all that follows the last dot.
  out[0] = 0;
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  if (dot) wstrcpy(out, dot + 1);
}

// ---- names against a root ----

int32_t dcf_dirname_to_num(const dcf_root* r, const char16_t* name, int32_t* out) {
  // Accepts a folder of the right length whose suffix may differ from the root's, as long as it is
  // made of ASCII letters, digits and underscores. dcf_dirname_check is the strict form that wants
  // the root's own suffix. `out` is written on success only.
  if (!r || !name) return -1;
  const size_t len = wstrlen(name);
  if (len != r->dir_digits + wstrlen(r->suffix)) return -1;
  const int32_t num = number(name, r->dir_digits);
  if (num < 1 || num > G_dcf.cfg.max_dir_num) return -1;
  for (size_t i = r->dir_digits; i < len; ++i) {
    const char16_t c = name[i];
    if (!(digit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_')) return -1;
  }
  if (out) *out = num;
  return 0;
}

int32_t dcf_dirname_check(const dcf_root* r, const char16_t* name) {
  if (!r || !name) return -1;
  // No length test is needed: number() fails at the terminator of a short name, so the suffix
  // comparison below starts within the string. Without folder digits the number is 0 and the name
  // is refused.
  const int32_t num = number(name, r->dir_digits);
  if (num < 1 || num > G_dcf.cfg.max_dir_num) return -1;
  return wstrcmp(name + r->dir_digits, r->suffix) == 0 ? 0 : -1;
}

int32_t dcf_fn_prefix_tail(const dcf_root* r, const char16_t* path, char16_t* out) {
  // Looks at the two characters in front of the file number. With four file digits, "AB561234.JPG"
  // has the tail "56" and gives 1, while "ABCD1234.JPG" has "CD" and gives 0. `out` receives the
  // tail in both cases, but stays untouched when the name is too short.
  if (!r || !path) return 0;
  const char16_t* sep = last_sep(path);
  const char16_t* name = sep ? sep + 1 : path;
  const char16_t* end = number_end(name);
  if (!end || end - name < static_cast<ptrdiff_t>(r->file_digits) + 2) return 0;
  const char16_t* tail = end - r->file_digits - 2;
  if (out) {
    out[0] = tail[0];
    out[1] = tail[1];
    out[2] = 0;
  }
  return digit(tail[0]) && digit(tail[1]) ? 1 : 0;
}

int32_t dcf_fn_prefix_tail_is_num(const dcf_root* r, const char16_t* path) {
  return dcf_fn_prefix_tail(r, path, nullptr);
}

int32_t dcf_fn_check_name(const dcf_root* r, const char16_t* name) {
  // Accepts the names of main objects only. Companions (thm, ifo), small files and names whose
  // prefix ends in two digits give 0, as does an extension dcf_fn_to_mtype does not know.
  if (!r || !name || !wstrchr(name, u'.')) return 0;
  const int32_t cls = dcf_fn_to_mtype(name);
  if (cls < 0) return 0;
  if (cls == 2 && (dcf_fn_is_thm(name) || dcf_fn_is_ifo(name))) return 0;
  if (dcf_fn_prefix_tail_is_num(r, name)) return 0;
  if (dcf_fn_has_suffix(name)) return 0;
  return 1;
}

// The folder holding a file: its start and length; false when the path has none.
static bool parent_folder(const char16_t* path, const char16_t*& start, size_t& len) {
  const char16_t* sep = last_sep(path);
  if (!sep || sep == path) return false;
  const char16_t* d = sep - 1;
  while (d > path && *d != u'\\' && *d != u'/') --d;
  if (*d == u'\\' || *d == u'/') ++d;
  start = d;
  len = static_cast<size_t>(sep - d);
  return true;
}

int32_t dcf_path_dirnum(const dcf_root* r, const char16_t* path) {
  const char16_t* f = nullptr;
  size_t len = 0;
  // 0 stands for every failure, a folder that does not start with digits included, so a result of
  // 0 cannot be told from a real folder number 0.
  if (!r || !path || !parent_folder(path, f, len) || len < r->dir_digits) return 0;
  const int32_t n = number(f, r->dir_digits);
  return n < 0 ? 0 : n;
}

int32_t dcf_path_set_dirnum(const dcf_root* r, char16_t* path, int32_t num) {
  const char16_t* f = nullptr;
  size_t len = 0;
  // Overwrites the folder's digits in place. The path keeps its length, and the folder's suffix
  // and the file name stay as they are. The card is not touched.
  if (!r || !path || num < 0 || !parent_folder(path, f, len) || len < r->dir_digits) return -1;
  if (dcf_path_dirnum(r, path) == num) return 0;
  // The offset of the const pointer is applied to `path` to get a writable one without a cast.
  char16_t* w = path + (f - path);
  // Fills from the right: 105 writes 5, then 0, then 1. Leading places become zeros, and `num` has
  // to fit in dir_digits.
  for (int32_t i = static_cast<int32_t>(r->dir_digits) - 1, v = num; i >= 0; --i, v /= 10)
    w[i] = static_cast<char16_t>(u'0' + v % 10);
  return 0;
}

void dcf_obj_dir_suffix(const dcf_root* r, dcf_obj_id id, char16_t* out) {
  if (!out) return;
  out[0] = 0;
  const uint32_t d = dcf_obj_dirnum(id);
  // The suffix table starts at folder 100, so entry 5 belongs to folder 105. Folders outside it
  // leave `out` empty; `out` needs room for nine units.
  if (r && d >= 100 && d < 100 + DCF_DIRS) wstrncpy(out, G_dcf.dir_suffix[d - 100], 9);
}

int32_t dcfu_split_path(const char16_t* path, char16_t* folder, char16_t* base) {
  // Both outputs are cleared before any check, so a failure leaves them empty, and the zeros also
  // end the folder copied below. `folder` must hold DCF_PATH units and `base` 22, which is 21
  // characters and the terminator.
  if (folder) std::memset(folder, 0, DCF_PATH * sizeof(char16_t));
  if (base) std::memset(base, 0, 22 * sizeof(char16_t));
  const char16_t* sep = path ? last_sep(path) : nullptr;
  if (!sep) return -1;
  if (!wstrchr(sep, u'.')) return -2;
  if (sep - path >= DCF_PATH) return -3;
  if (wstrlen(sep + 1) > 21) return -4;
  // The folder comes without its final separator, unlike the one from dcf_folder_of.
  if (folder) std::memcpy(folder, path, static_cast<size_t>(sep - path) * sizeof(char16_t));
  if (base) wstrcpy(base, sep + 1);
  return 0;
}

int32_t dcfu_get_dir_suffix(const dcf_root* r, const char16_t* path, char16_t* out) {
  const char16_t* f = nullptr;
  size_t len = 0;
  if (out) out[0] = 0;
  // With three folder digits, "105ABCDE" yields "ABCDE". More than eight characters give -2 with
  // `out` left empty; otherwise up to nine units are written.
  if (!r || !path || !parent_folder(path, f, len) || len < r->dir_digits) return -1;
  const size_t n = len - r->dir_digits;
  if (n > 8) return -2;
  if (out) {
    std::memcpy(out, f + r->dir_digits, n * sizeof(char16_t));
    out[n] = 0;
  }
  return 0;
}

// ---- paths of objects ----

namespace {

// The folder part of an object's path: root path, separator and, with folder digits, the
// folder's name and a separator. The folder's own suffix is the table's, else the root's.
void object_folder(const dcf_root* r, dcf_obj_id id, char16_t* out, bool table_only) {
  wstrcpy(out, r->root_path);
  append_sep(out, r->sep);
  if (!r->dir_digits) return;
  const uint32_t d = dcf_obj_dirnum(id);
  append_num(out, d, r->dir_digits);
  const char16_t* sfx = d >= 100 && d < 100 + DCF_DIRS ? G_dcf.dir_suffix[d - 100] : u"";
  // An empty table entry falls back to the root's suffix unless `table_only` asks for the table's
  // word as it stands.
  wstrcat(out, sfx[0] || table_only ? sfx : r->suffix);
  append_sep(out, r->sep);
}

}  // namespace

void dcfu_make_obj_fn(const dcf_root* r, dcf_obj_id id, const char16_t* ext, int32_t size,
                      char16_t* out, char16_t* folder) {
  if (!out) {
    printk("invalid filename buffer for output!!");
    return;
  }
  // `size` counts characters, not bytes. Clearing first means a missing root or a path that does
  // not fit leaves an empty name. With a size of 0 or less nothing is cleared and the final length
  // check is off.
  if (size > 0) std::memset(out, 0, static_cast<size_t>(size) * sizeof(char16_t));
  if (!r) return;
  char16_t buf[DCF_PATH + 64] = {};
  object_folder(r, id, buf, false);
  // Handed out with its final separator, and also when the full name later turns out not to fit.
  if (folder) wstrcpy(folder, buf);
  const uint32_t flags = G_dcf.cfg.flags;
  const uint32_t dir = dcf_obj_dirnum(id);
  // The folder prefix wins when both flags are set: folder 105 and file 1234 give "105_1234".
  if (flags & DCF_FL_DIR_PREFIX) {
    append_num(buf, dir, r->dir_digits);
    wstrcat(buf, u"_");
  } else if (flags & DCF_FL_DATE_PREFIX) {
    time_tm t{};
    // Modes 2 to 4 take the prefix from the clock, so the same id yields another name at another
    // time. The name of an existing file has to be found through dcfu_id_to_fn, not built again
    // here.
    time_get(&t);
    const auto mon = static_cast<uint32_t>(t.tm_mon + 1), day = static_cast<uint32_t>(t.tm_mday);
    switch (G_dcf.cfg.file_pfix_mode) {
      case 1: append_num(buf, dir, r->dir_digits); break;
      case 2:
        append_num(buf, mon, 2);
        append_num(buf, day, 2);
        break;
      case 3:
        append_num(buf, mon, 2);
        append_num(buf, day, 2);
        append_num(buf, static_cast<uint32_t>(t.tm_hour), 2);
        append_num(buf, static_cast<uint32_t>(t.tm_min), 2);
        break;
      case 4:
        append_num(buf, static_cast<uint32_t>(t.tm_year), 4);
        append_num(buf, mon, 2);
        append_num(buf, day, 2);
        break;
      default: break;
    }
    // The underscore separates the prefix from the number and keeps the two characters before the
    // number from both being digits, which dcf_fn_check_name would refuse. An unknown mode falls
    // back to the root's prefix.
    if (G_dcf.cfg.file_pfix_mode >= 1 && G_dcf.cfg.file_pfix_mode <= 4) wstrcat(buf, u"_");
    else wstrcat(buf, r->prefix);
  } else {
    wstrcat(buf, r->prefix);
  }
  append_num(buf, dcf_obj_filenum(id), r->file_digits);
  if (ext && ext[0]) {
    wstrcat(buf, u".");
    wstrcat(buf, ext);
  }
  const size_t n = wstrlen(buf);
  // Equal length is refused as well, because the terminator needs a place.
  if (size > 0 && n >= static_cast<size_t>(size)) return;  // does not fit: left empty
  wstrcpy(out, buf);
}

void dcfu_make_obj_pattern(const dcf_root* r, dcf_obj_id id, char16_t* pattern, char16_t* folder) {
  if (!r || !pattern) return;
  object_folder(r, id, pattern, false);
  if (folder) wstrcpy(folder, pattern);
  for (size_t i = 0, n = wstrlen(r->prefix); i < n; ++i) wstrcat(pattern, u"?");
  append_num(pattern, dcf_obj_filenum(id), r->file_digits);
  wstrcat(pattern, u"*");
}

int32_t dcfu_id_to_fn(dcf_obj_id id, char16_t* out, uint32_t root_type) {
  if (!out) return -1;
  // Emptied before the checks, so a failed lookup leaves no old path behind.
  out[0] = 0;
  if (root_type > 3 || G_dcf.act_drive < 0 || G_dcf.act_drive >= DCF_DRIVES) return -1;
  const dcf_root* r = G_dcf.drv[G_dcf.act_drive].roots[root_type];
  if (!r || dcf_root_check_id(r, id) < 0) return -1;
  dcf_dta_guard g;
  if (!g.dta) return -1;
  char16_t dir[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {};
  wstrcpy(dir, r->root_path);
  append_sep(dir, r->sep);
  if (r->dir_digits) {
    bool found = false;
    // Looks for the folder with the root's suffix first and with any suffix second. For folder 105
    // and suffix "ABCDE" the patterns end in "105ABCDE" and then "105*".
    for (int pass = 0; pass < 2 && !found; ++pass) {
      wstrcpy(pat, dir);
      append_num(pat, dcf_obj_dirnum(id), r->dir_digits);
      wstrcat(pat, pass == 0 ? r->suffix : u"*");
      found = ff_findfirst(A(pat), 0x12, g.dta) >= 0;
    }
    if (!found) return -1;
    // The name found on the card is copied now, because the file search below uses the same buffer
    // again.
    wstrcat(dir, dcf_dta_name(g.dta));
    append_sep(dir, r->sep);
  }
  const size_t plen = wstrlen(r->prefix);
  // Again two passes, first with the root's prefix, then with any. The looser "*1234.*" also
  // matches names such as "AB561234.JPG", which the test for a numeric tail below sorts out.
  for (int pass = 0; pass < 2; ++pass) {
    wstrcpy(pat, dir);
    wstrcat(pat, pass == 0 ? r->prefix : u"*");
    append_num(pat, dcf_obj_filenum(id), r->file_digits);
    wstrcat(pat, u".*");
    for (int rc = ff_findfirst(A(pat), 0x7F, g.dta); rc >= 0; rc = ff_findnext(g.dta)) {
      // A prefix and number of eight characters together fit a short 8.3 name, so the short name
      // field is read in that case.
      const char16_t* name = plen + r->file_digits == 8
                                 ? reinterpret_cast<const char16_t*>(g.dta->name)
                                 : dcf_dta_name(g.dta);
      const int32_t cls = dcf_fn_to_mtype(name);
      if (!wstrchr(name, u'.')) continue;
      // A root of type 3 holds all classes and skips this test, so even an extension without a
      // class passes here.
      if (r->root_type != 3 && cls != static_cast<int32_t>(r->root_type)) continue;
      // Companions carry the same number as the main file and would otherwise be returned in its
      // place.
      if (cls == 2 && (dcf_fn_is_thm(name) || dcf_fn_is_ifo(name))) continue;
      if (dcf_fn_prefix_tail_is_num(r, name) || dcf_fn_has_suffix(name)) continue;
      wstrcpy(out, dir);
      wstrcat(out, name);
      return 0;
    }
  }
  out[0] = 0;
  return -1;
}

// ---- the card ----

int32_t dcfu_path_exists(const char16_t* path) {
  FF_STAT st{};
  // Files and folders both count; dcfu_dir_exists tells them apart.
  return path && ff_fstat(A(path), &st) >= 0 ? 1 : 0;
}

int32_t dcfu_dir_exists(const char16_t* path) {
  FF_STAT st{};
  // Three answers: 1 for a folder, 0 for nothing found and -1 for something there that is no
  // folder. Callers have to test for 1, since -1 is true as well.
  if (!path || ff_fstat(A(path), &st) < 0) return 0;
  return (st.attr & 0x10) ? 1 : -1;
}

int32_t dcfu_path_readonly(const char16_t* path) {
  FF_STAT st{};
  if (!path || ff_fstat(A(path), &st) < 0) return -1;
  return st.attr & 0x1;
}

int32_t dcfu_fn_is_readonly(const dcf_root* r, const char16_t* path) {
  return r ? dcfu_path_readonly(path) : -1;
}

int32_t dcfu_obj_dir_exists(const dcf_root* r, dcf_obj_id id) {
  if (!r) return -1;
  char16_t dir[DCF_PATH + 32] = {};
  object_folder(r, id, dir, false);
  if (r->dir_digits) dir[wstrlen(dir) - 1] = 0;  // without the final separator
  return dcfu_dir_exists(dir);
}

int32_t dcfu_create_obj_dir(dcf_drive* d, dcf_root* r, dcf_obj_id id) {
  // Returns 1 when the folder is already there, 0 when it was made, -1 for bad arguments or a file
  // of that name, -2 when making it failed and -3 when the configuration forbids it. Only the last
  // level is made, so the root's path must exist.
  if (!d || !r) return -1;
  char16_t dir[DCF_PATH + 32] = {};
  wstrcpy(dir, r->root_path);
  const uint32_t num = dcf_obj_dirnum(id);
  const bool numbered = r->dir_digits && num >= 100 && num < 100 + DCF_DIRS;
  // The same choice as in object_folder, so the folder made is the one dcfu_make_obj_fn puts into
  // its paths.
  const char16_t* sfx =
      numbered && G_dcf.dir_suffix[num - 100][0] ? G_dcf.dir_suffix[num - 100] : r->suffix;
  if (r->dir_digits) {
    append_sep(dir, r->sep);
    append_num(dir, num, 0);
    wstrcat(dir, sfx);
  }
  const int32_t e = dcfu_dir_exists(dir);
  if (e == 1) return 1;
  if (e < 0) return -1;
  if (!(G_dcf.cfg.flags & DCF_FL_MKDIR)) return -3;
  if (ff_mkdir(A(dir)) < 0) {
    printk("dcfu_create_obj_dir:%d: Can not create dir", static_cast<int>(num));
    return -2;
  }
  // Folders outside the table are made on the card but not entered in any record.
  if (!numbered) return 0;
  // `sfx` may point at the very table entry written below, so the text goes through a copy, cut to
  // eight characters.
  char16_t kept[9] = {};
  wstrncpy(kept, sfx, 8);
  if (dcf_root_dirset(r)) dcf_dirset_add(dcf_root_dirset(r), static_cast<int32_t>(num));
  G_dcf.dir_marker[num - 100] = static_cast<uint16_t>(num);
  wstrcpy(G_dcf.dir_suffix[num - 100], kept);
  dcf_root* group[5] = {};
  dcf_group_roots(d, r, group);
  // The new folder counts for each root that dcf_group_roots lists, not just for `r`. The array
  // has a spare null entry, and the loop ends at the first null.
  for (int i = 0; i < 4 && group[i]; ++i) ++group[i]->dir_count;
  return 0;
}

int32_t dcfu_mkdir_path(const char16_t* path) {
  if (!path) return -1;
  const size_t len = wstrlen(path);
  // One unit stays free in `buf` for the terminator.
  if (len >= DCF_PATH) return -1;
  char16_t buf[DCF_PATH] = {};
  // Handles the first `n` characters as one folder: 1 when it exists, 0 when it was made, -1 when
  // a file is in the way, -2 when it cannot be made. The last call's answer is the result of the
  // whole function.
  auto examine = [&](size_t n) -> int32_t {
    std::memcpy(buf, path, n * sizeof(char16_t));
    buf[n] = 0;
    const int32_t e = dcfu_dir_exists(buf);
    if (e == 1) return 1;
    if (e < 0) {
      printk("Input path exists as a file not a directory");
      return -1;
    }
    return ff_mkdir(A(buf)) < 0 ? -2 : 0;
  };
  bool first = true;
  // Parents come before children: for "D:\A\B" the loop skips "D:", handles "D:\A", and the call
  // after it handles "D:\A\B". A failure stops there, and the folders made so far remain.
  for (size_t i = 0; i < len; ++i) {
    if (path[i] != u'\\' && path[i] != u'/') continue;
    if (first) {  // the drive's own "X:\" is never made
      first = false;
      continue;
    }
    if (i + 1 == len) break;  // a final separator: the full path follows
    const int32_t rc = examine(i);
    if (rc < 0) return rc;
  }
  size_t n = len;
  while (n > 0 && (path[n - 1] == u'\\' || path[n - 1] == u'/')) --n;
  return examine(n);
}

// ---- naming copies and roots ----

int32_t dcfu_check_config(const dcf_names* n) {
  if (!n) return -1;
  char text[80];
  auto say = [&](const char* fmt, const char16_t* s) {
    wstrtostr(s, text);
    printk(fmt, text);
  };
  if (wstrlen(n->drive_path) > 64) {
    say("The length of the root_path %s is too long", n->drive_path);
    return -1;
  }
  const size_t sfx = wstrlen(n->suffix), pfx = wstrlen(n->prefix);
  // DCF roots need exact lengths: five characters after the folder number and four before the file
  // number. Other roots are merely limited to 8 and 16.
  if ((n->dmf_id == DMF_ID_DCF && sfx != 5) || sfx > 8) {
    say("The length of the dir_prefix %s is not right", n->suffix);
    return -1;
  }
  if ((n->dmf_id == DMF_ID_DCF && pfx != 4) || pfx > 16) {
    say("The length of the file_prefix %s is not right", n->prefix);
    return -1;
  }
  if (wstrlen(n->root_name) > 8) {
    say("The length of customer DCIM %s is too long", n->root_name);
    return -1;
  }
  return 0;
}

int32_t dcfu_find_root_by_config(const dcf_drive* d, const dcf_names* n, int32_t count) {
  if (!d || !n) return -1;
  char16_t path[DCF_PATH] = {};
  // A root's path is the drive path with the root's name appended, so the same text is built for
  // the comparison. Every naming field must agree for a root to match.
  wstrcpy(path, n->drive_path);
  wstrcat(path, n->root_name);
  for (int32_t i = 0; i < count && i < 4; ++i) {
    const dcf_root* r = d->roots[i];
    if (r && r->dmf_id == n->dmf_id && !wstrcmp(r->root_path, path) &&
        !wstrcmp(r->suffix, n->suffix) && !wstrcmp(r->prefix, n->prefix) &&
        r->dir_digits == n->dir_digits && r->file_digits == n->file_digits)
      return i;
  }
  return -1;
}

namespace {
// Translates the classes of dcf_ext_to_class into root types: video 1 to 2, JPG 2 to 0, audio 3 to
// 1. Anything else gives -1.
int32_t class_to_type(int32_t cls) {
  switch (cls) {
    case 1: return 2;
    case 2: return 0;
    case 3: return 1;
    default: return -1;
  }
}
}  // namespace

int32_t dcfu_check_proot_by_fn(const dcf_drive* d, const char16_t* path, int32_t count) {
  const int32_t cls = dcf_ext_to_class(path, 0);
  const int32_t type = class_to_type(cls);
  if (type < 0) {
    printk("dcfu_check_proot_by_fn: invalid type (%d)", cls);
    return -1;
  }
  if (!d || !path) return -1;
  char16_t folder[DCF_PATH] = {}, base[22] = {};
  if (dcfu_split_path(path, folder, base) < 0) return -1;
  // The folder is split once more: "D:\DCIM\105ABCDE" gives the parent "D:\DCIM", to compare with
  // the root's path, and the name "105ABCDE".
  const char16_t* fsep = last_sep(folder);
  if (!fsep) return -1;
  char16_t parent[DCF_PATH] = {};
  std::memcpy(parent, folder, static_cast<size_t>(fsep - folder) * sizeof(char16_t));
  const char16_t* dname = fsep + 1;
  for (int32_t i = 0; i < count && i < 4; ++i) {
    const dcf_root* r = d->roots[i];
    if (!r || r->root_type != type || wstrcmp(r->root_path, parent)) continue;
    // The suffix is compared only when the folder's name has the length the root's naming would
    // give; a name of another length does not rule the root out. The prefix below follows the same
    // rule.
    if (wstrlen(dname) == r->dir_digits + wstrlen(r->suffix) &&
        wstrcmp(dname + r->dir_digits, r->suffix))
      continue;
    const char16_t* dot = wstrrchr(base, u'.');
    // `dot` cannot be null: dcfu_split_path has already refused a base name without one.
    const auto stem = static_cast<size_t>(dot - base);
    const size_t plen = wstrlen(r->prefix);
    if (stem == plen + r->file_digits && wstrncmp(base, r->prefix, static_cast<int>(plen)))
      continue;
    return i;
  }
  return -1;
}

int32_t dcfu_check_dcfr_by_fn(const dcf_drive* d, const char16_t* path) {
  const int32_t cls = dcf_ext_to_class(path, 0);
  const int32_t type = class_to_type(cls);
  if (type < 0) {
    printk("dcfu_check_dcfr_by_fn: invalid type (%d)", cls);
    return -1;
  }
  (void)d;
  // A null path never gets here, since it has class 0 and returns above. The path must start with
  // a drive letter. Four numbers belong to each drive: "C:\A.JPG" gives 2 * 4 + 0 = 8. Whether
  // such a root exists is not checked.
  const char16_t c = path[0];
  const int32_t drive = c >= u'a' && c <= u'z' ? c - u'a' : c - u'A';
  return drive * 4 + type;
}

// ---- locks, events, sorting ----

ER_ID dcfu_mtx_create() {
  // With TA_INHERIT a task holding the mutex runs at the priority of the highest task waiting for
  // it, so a low one cannot block a high one for long.
  const T_CMTX pk{TA_INHERIT, 0};
  return acre_mtx(&pk);
}
ER dcfu_mtx_delete(ID id) { return del_mtx(id); }
// Waits without a time limit. The task that locks is the one that has to unlock.
ER dcfu_mtx_lock(ID id) { return loc_mtx(id); }
ER dcfu_mtx_unlock(ID id) { return unl_mtx(id); }

int32_t dcfu_snd_message(uint32_t root_type, uint32_t msg_type) {
  // Indexed by root type; note that the last two events are not in numerical order.
  static constexpr uint32_t TYPE1[3] = {0x40060006, 0x40060008, 0x40060007};
  // With root type 0xFF, `msg_type` is itself the event and is posted unchanged. For types 0 to 2
  // it is a small code: 1 picks the event of the type, 4 one event common to all three.
  if (root_type == 0xFF) return mw_post_event(msg_type);
  if (root_type > 2) {
    printk("dcfu_snd_message: invalid root_type(0x%x)", root_type);
    return -1;
  }
  if (msg_type == 1) return mw_post_event(TYPE1[root_type]);
  if (msg_type == 4) return mw_post_event(0x40060009);
  printk(root_type == 0   ? "dcfu_snd_message-1: invalid msg_type (0x%x)"
         : root_type == 1 ? "dcfu_snd_message-2: invalid msg_type (0x%x)"
                          : "dcfu_snd_message-3: invalid msg_type (0x%x)",
         msg_type);
  return -1;
}

void dcf_sort_u16(uint16_t* a, int32_t first, int32_t last) {
  // Sorts a[first] to a[last], both included, in rising order as a heap sort: in place, without
  // recursion or extra memory. An empty range or a single element returns at once.
  if (!a || last <= first) return;
  uint16_t* b = a + first;
  const int32_t n = last - first + 1;
  // Sinks element `i` until neither child is larger. `size` bounds the heap, so the sorted
  // elements behind it are left alone.
  auto sift = [b](int32_t i, int32_t size) {
    for (;;) {
      int32_t big = i;
      const int32_t l = 2 * i + 1, r = l + 1;
      if (l < size && b[l] > b[big]) big = l;
      if (r < size && b[r] > b[big]) big = r;
      if (big == i) return;
      std::swap(b[i], b[big]);
      i = big;
    }
  };
  // Starts at the last element that has a child: with n = 5 that is index 1, whose children are 3
  // and 4.
  for (int32_t i = n / 2 - 1; i >= 0; --i) sift(i, n);
  // The largest element sits at b[0]; it moves to the end, the heap shrinks by one and the new top
  // sinks to its place.
  for (int32_t end = n - 1; end > 0; --end) {
    std::swap(b[0], b[end]);
    sift(0, end);
  }
}

const char16_t* dcf_base_name(const char16_t* path) {
  const char16_t* sep = path ? last_sep(path) : nullptr;
  // The result points into `path` and lives as long as it does; without a separator it is `path`
  // itself, null included.
  return sep ? sep + 1 : path;
}

int32_t dcf_folder_of(const char16_t* path, char16_t* out) {
  const char16_t* sep = path ? last_sep(path) : nullptr;
  if (!sep) return -1;
  // The count takes in the separator, so the folder keeps it. `out` must hold one unit more for
  // the terminator.
  const auto n = static_cast<int>(sep - path + 1);
  wstrncpy(out, path, n);
  out[n] = 0;
  return 0;
}

int32_t dcf_fn_digits_before_dot(const char16_t* name, uint32_t n) {
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  // The length test keeps dot - n from falling before the start of the name.
  if (!dot || dot - name < static_cast<ptrdiff_t>(n)) return 0;
  for (const char16_t* p = dot - n; p < dot; ++p)
    if (!digit(*p)) return 0;
  return 1;
}

dcf_obj_id dcf_path_obj_id(const dcf_root* r, const char16_t* path) {
  // Null, empty and overlong paths give 0, the same answer as a name that carries no number.
  return r && path && path[0] && wstrlen(path) < DCF_PATH
             ? dcfu_fn_to_index(path, r->dir_digits, r->file_digits)
             : 0;
}
