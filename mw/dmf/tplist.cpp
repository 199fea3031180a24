// The text playlist module: the numbered playlist files of one folder on the root drive as a
// sorted list with a current entry, their creation, copying, removal and titles, the opening of
// one playlist after a check that drops the files gone from the card, and the command switch of
// the playlist module. Item and mark operations are in tplist_items.cpp.
#include <cstring>

#include "drv_time.h"
#include "dcf_priv.h"
#include "ffuc.h"
#include "mw/async.h"
#include "printk.h"
#include "scm.h"
#include "system.h"
#include "tplist_priv.h"
#include "tplist_ops.h"

using namespace tpl;

tplist_media_hooks tplist_media;
FW_BSS(tplist_media);

namespace {

const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }
uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int32_t zero2(uintptr_t, uintptr_t) { return 0; }

}  // namespace

const MW_MODULE_DESC tplist_desc = {tplist_init, zero2, zero2, zero2, zero2, tplist_func, nullptr};

const tplist_plist_info* tplist_info() { return T.ctx ? &T.ctx->info : nullptr; }
const tplist_pi_item* tplist_cur_item() { return T.ctx ? &T.ctx->pi : nullptr; }
const tplist_mark_item* tplist_cur_mark_item() { return T.ctx ? &T.ctx->mk : nullptr; }

namespace tpl {

// Dereferences without a test, so it may be used only after tplist_init has succeeded; tplist_func
// checks T.ctx before it runs a command.
tplist_ctx& C() { return *T.ctx; }

bool root_letter(char16_t* letter) {
  const int32_t n = mw_get_root_drive();
  if (n < 0 || n >= 26) return false;
  *letter = static_cast<char16_t>(u'A' + n);
  return true;
}

// Gives 1 for protected, 0 for writable and -1 when the card's status cannot be read. Callers
// compare with 0, so an unknown state counts as not writable. Setting bit 0x20 makes 'C' and 'c'
// both slot 2.
int32_t is_card_wp(char16_t letter) {
  SCM_CARD_INFO info{};
  const int slot = (letter | 0x20) - u'a';
  if (scardmgr_get_status(slot, &info) < 0) {
    printk("tplist_is_card_WP: scardmgr_get_status Fail...");
    return -1;
  }
  if (info.write_protect) {
    printk("The Card's Write protect is on");
    return 1;
  }
  return 0;
}

bool writable(const char16_t* path) {
  char16_t letter = 0;
  if (path && path[0] && path[1] == u':') letter = path[0];
  else if (!root_letter(&letter)) return false;
  return is_card_wp(letter) == 0;
}

// Builds the full path of playlist n. With the default names on drive A, 7 gives
// "A:\MISC\pPist0007.pls". out is filled without a length check; the limits in config keep the
// path to 56 characters and a zero, which the buffer must have room for.
int32_t list_to_filename(int32_t n, char16_t* out) {
  if (n < 0) {
    printk("list_to_filename: Error list index(%d)", n);
    return -1;
  }
  char16_t letter = 0;
  if (!root_letter(&letter)) {
    printk("list_to_filename: fail to MW_GET_ACTIVE_SLOT");
    return -1;
  }
  const tplist_ctx& c = C();
  char16_t* p = out;
  *p++ = letter;
  *p++ = u':';
  *p++ = u'\\';
  for (const char16_t* s = c.folder; *s;) *p++ = *s++;
  *p++ = u'\\';
  for (const char16_t* s = c.prefix; *s;) *p++ = *s++;
  uint32_t v = static_cast<uint32_t>(n);
  for (uint32_t i = c.width; i > 0; --i) {
    p[i - 1] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  }
  p += c.width;
  *p++ = u'.';
  for (const char16_t* s = c.ext; *s;) *p++ = *s++;
  *p = 0;
  return 0;
}

// Reads the w digits just before the last dot; 0 means that there is no such number. The rest of
// the name is not compared. "pPist0012.pls" with w = 4 gives 12. With folder_digits the parent
// folder's number goes in from bit 17 up: folder 100 adds 100 << 17 = 13107200.
uint32_t fn_to_id(const char16_t* path, uint32_t folder_digits, uint32_t w) {
  if (!path) return 0;
  const char16_t* dot = wstrrchr(path, u'.');
  if (!dot || dot - path < static_cast<ptrdiff_t>(w)) return 0;
  uint32_t v = 0;
  for (const char16_t* d = dot - w; d < dot; ++d) {
    if (*d < u'0' || *d > u'9') return 0;
    v = v * 10 + static_cast<uint32_t>(*d - u'0');
  }
  if (v < 1) return 0;
  if (folder_digits) {
    const char16_t* name = wstrrchr(path, u'\\');
    const char16_t* dir = path;
    for (const char16_t* s = path; s < name; ++s)
      if (*s == u'\\') dir = s + 1;
    uint32_t f = 0;
    for (uint32_t i = 0; i < folder_digits && dir + i < name; ++i)
      f = f * 10 + static_cast<uint32_t>(dir[i] - u'0');
    v += f << 17;
  }
  return v;
}

// Slot 0 of the list mirrors the count and the numbers follow from slot 1, so entry i sits at
// list()[1 + i].
uint32_t* list() { return C().list; }
uint32_t low17(uint32_t v) { return v & 0x1FFFF; }

int32_t index_of(uint32_t num) {
  for (int32_t i = 0; i < C().count; ++i)
    if (low17(list()[1 + i]) == low17(num)) return i;
  return -1;
}

// Takes the last entry, which is right only while the list is sorted. tplist_scan sorts it, create
// and copy_plist append largest + 1, and drop_entry keeps the order.
uint32_t largest() { return C().count > 0 ? list()[C().count] : 0; }

int32_t cur_path(char16_t* out) {
  const tplist_ctx& c = C();
  if (c.count <= 0 || c.cur < 0 || c.cur >= c.count) return -1;
  return list_to_filename(static_cast<int32_t>(list()[1 + c.cur]), out);
}

void reset() {
  tplist_ctx& c = C();
  c.info = {};
  c.pi = {};
  c.mk = {};
  c.files = 0;
  cache_buf(c.mk_cache, "tplist_reset");
  cache_buf(c.pi_cache, "tplist_reset");
}

// May be called with nothing open. It returns 0 in all cases, which remove_empty uses when it
// returns close_plist() - 1 for a failure.
int32_t close_plist() {
  tplist_ctx& c = C();
  if (c.fp) ff_fclose(c.fp);
  c.fp = nullptr;
  reset();
  return 0;
}

// The naming values of the root serving the file's media class; -1 for a file of no class.
int32_t get_list_info(const char16_t* path) {
  // Finds the media class by extension, then has the naming values of that class stored in the
  // context. That side effect matters: part_name reads file_digits, so this call has to come
  // first, as it does in item_usable.
  if (!path) return -1;
  const char16_t* dot = wstrchr(path, u'.');
  if (!dot) return -1;
  struct kind {
    const char16_t* ext;
    uint32_t vr;
  };
  static constexpr kind KINDS[] = {{u"MP4", 2}, {u"MOV", 2}, {u"AVI", 2}, {u"TS", 2},
                                   {u"M2TS", 2}, {u"JPG", 0}, {u"AAC", 1}, {u"AC3", 1},
                                   {u"WAV", 1}, {u"thm", 2}, {u"ifo", 2}};
  int32_t vr = -1;
  for (const kind& k : KINDS)
    if (wstrcasecmp(dot + 1, k.ext) == 0) vr = static_cast<int32_t>(k.vr);
  if (vr < 0) return -1;
  const int32_t id = AMP_dmf_cmd(DMF_FIND, P(u"X:"), static_cast<uintptr_t>(vr));
  tplist_ctx& c = C();
  const uintptr_t block[] = {static_cast<uintptr_t>(vr), P(&c.file_digits), P(&c.dir_digits),
                             P(&c.prefix_len)};
  return AMP_dmf_cmd(DMF_GET_DIGITS, static_cast<uintptr_t>(id), P(block));
}

// Part 0 is the path itself. For a later part, its two digits replace the two characters in front
// of the file number: with file_digits 4, part 2 of "ABCD0001.MP4" is "AB020001.MP4".
bool part_name(const char16_t* path, uint32_t part, char16_t* out, uint32_t cap) {
  const size_t n = wstrlen(path);
  if (n + 1 > cap) return false;
  wstrcpy(out, path);
  if (part == 0) return true;
  char16_t* dot = wstrrchr(out, u'.');
  const uint32_t w = C().file_digits;
  if (!dot || part > 99 || dot - out < static_cast<ptrdiff_t>(w + 2 + 3)) return false;
  dot[-static_cast<ptrdiff_t>(w) - 2] = static_cast<char16_t>(u'0' + part / 10);
  dot[-static_cast<ptrdiff_t>(w) - 1] = static_cast<char16_t>(u'0' + part % 10);
  return true;
}

// A play item's file can be played: its class is known and every part file is there with the
// recorded size.
bool item_usable(FF_FILE* f, tplist_pi_item it, const char16_t* path) {
  // it is a copy, so stepping through the parts with get_pi_ele leaves the caller's item as it
  // was.
  if (get_list_info(path) < 0) return false;
  for (uint32_t p = 0; p < it.parts; ++p) {
    char16_t name[TPLIST_PATH + 4];
    FF_STAT st{};
    if (get_pi_ele(f, &it, p) < 0 || !part_name(path, p, name, TPLIST_PATH + 4) ||
        ff_fstat(A(name), &st) < 0 || static_cast<uint32_t>(st.size) != it.ele.size)
      return false;
  }
  return true;
}

// Walks the items and lowers file_count in memory by those that cannot be played; the file on the
// card is not changed. 5 items with 2 files gone leave 3. An item that begins at or beyond
// mark_start, or cannot be read, makes the whole check fail.
int32_t check_list_status(FF_FILE* f, tplist_plist_info* in) {
  tplist_pi_item it{};
  it.pos = in->pi_pos;
  uint32_t bad = 0;
  for (uint32_t k = 0; k < in->file_count; ++k) {
    char16_t path[TPLIST_PATH];
    if (it.pos >= in->mark_start || get_pi_item(f, &it, path, in->mark_start) < 0) return -1;
    if (!item_usable(f, it, path)) ++bad;
    // Positions are in bytes: an item takes two for each of its len characters and 4 more, so len
    // 50 moves on by 104.
    it.pos += 2 * it.len + 4;
  }
  in->file_count = static_cast<uint16_t>(in->file_count - bad);
  return 0;
}

}  // namespace tpl

// ---- installation and configuration ----

int32_t tplist_init() {
  // A second call keeps the context, with its list, and puts the names back to the defaults.
  if (!T.ctx) {
    T.ctx = static_cast<tplist_ctx*>(dcf_pool_get(sizeof(tplist_ctx)));
    if (!T.ctx) {
      printk("Fail to get mpl, size %x", 0x130);
      return -1;
    }
    std::memset(T.ctx, 0, sizeof(tplist_ctx));
  }
  tplist_ctx& c = C();
  wstrcpy(c.crlf, u"\r\n");
  wstrcpy(c.delim, u"|");
  wstrcpy(c.folder, u"MISC");
  wstrcpy(c.prefix, u"pPist");
  wstrcpy(c.ext, u"pls");
  c.width = 4;
  c.configured = 1;
  return 0;
}

namespace {

// The longest names allowed give 3 + 31 + 1 + 8 + 9 + 1 + 3 = 56 characters with drive, separator
// and dot. Nine digits also keep a number within 32 bits. The folder is not listed again here, so
// after a change of names the list holds the old set until tplist_scan runs.
int32_t config(const uintptr_t* rec) {
  const auto* folder = reinterpret_cast<const char16_t*>(rec ? rec[0] : 0);
  const auto* prefix = reinterpret_cast<const char16_t*>(rec ? rec[1] : 0);
  const auto* ext = reinterpret_cast<const char16_t*>(rec ? rec[2] : 0);
  const auto width = static_cast<uint32_t>(rec ? rec[3] : 0);
  // The names must fit their fields and the whole path the module's paths.
  if (!folder || !prefix || !ext || wstrlen(folder) > 31 || wstrlen(prefix) > 8 ||
      wstrlen(ext) > 3 || width < 1 || width > 9) {
    printk("invalid parameters for Text playlist configuration");
    return -1;
  }
  tplist_ctx& c = C();
  wstrcpy(c.folder, folder);
  wstrcpy(c.prefix, prefix);
  wstrcpy(c.ext, ext);
  c.width = width;
  c.configured = 1;
  return 0;
}

int32_t get_config(const uintptr_t* rec) {
  if (!rec) return -1;
  const tplist_ctx& c = C();
  if (rec[0]) wstrcpy(reinterpret_cast<char16_t*>(rec[0]), c.folder);
  if (rec[1]) wstrcpy(reinterpret_cast<char16_t*>(rec[1]), c.prefix);
  if (rec[2]) wstrcpy(reinterpret_cast<char16_t*>(rec[2]), c.ext);
  if (rec[3]) *reinterpret_cast<uint32_t*>(rec[3]) = c.width;
  return 0;
}

// ---- the set ----

void heap_sort(uint32_t* a, int32_t n) {
  // Moves a[i] down until neither child is larger, looking at the first len entries only. The sort
  // works in place and without recursion, by the low 17 bits.
  auto sift = [a](int32_t i, int32_t len) {
    for (;;) {
      int32_t big = i;
      const int32_t l = 2 * i + 1, r = l + 1;
      if (l < len && low17(a[l]) > low17(a[big])) big = l;
      if (r < len && low17(a[r]) > low17(a[big])) big = r;
      if (big == i) return;
      const uint32_t t = a[i];
      a[i] = a[big];
      a[big] = t;
      i = big;
    }
  };
  for (int32_t i = n / 2 - 1; i >= 0; --i) sift(i, n);
  // The largest entry goes to the end and the heap shrinks by one: 3, 1, 2 becomes 2, 1, 3 and
  // then 1, 2, 3.
  for (int32_t end = n - 1; end > 0; --end) {
    const uint32_t t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift(0, end);
  }
}

// The name of a search entry, of the task's width.
const char16_t* entry_name(const FF_DTA& dta, bool short_name) {
  const auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
  return short_name || !ln[0] ? reinterpret_cast<const char16_t*>(dta.name) : ln;
}

// Rewrites that a power cut stopped are finished or cleared before the folder is listed.
void settle_folder(const char16_t* dir, const char16_t* pattern) {
  // Leftover work files carry the playlist's name plus a suffix such as _PI, _MK or _t, so the
  // pattern with _* finds them. The names are gathered first and settled after the search, because
  // settling may change the folder being listed. One call takes up to 8.
  char16_t pat[TPLIST_PATH + 4];
  wstrcpy(pat, pattern);
  wstrcat(pat, u"_*");
  constexpr int MAX = 8;
  char16_t found[MAX][TPLIST_PATH];
  int n = 0;
  static FF_DTA dta;
  const tplist_ctx& c = C();
  const size_t base_len = wstrlen(c.prefix) + c.width + 1 + wstrlen(c.ext);
  for (int rc = ff_findfirst(A(pat), 0x7f, &dta); rc >= 0 && n < MAX; rc = ff_findnext(&dta)) {
    const char16_t* name = entry_name(dta, false);
    if (wstrlen(name) <= base_len || wstrlen(dir) + 1 + base_len + 1 > TPLIST_PATH) continue;
    wstrcpy(found[n], dir);
    wstrcat(found[n], u"\\");
    // Cuts the suffix off: with the default names base_len is 5 + 4 + 1 + 3 = 13, which turns
    // "pPist0007.pls_PI" into "pPist0007.pls".
    wstrncat(found[n], name, static_cast<int>(base_len));
    ++n;
  }
  for (int i = 0; i < n; ++i) settle(found[i]);
}

}  // namespace

// Rebuilds the list from the folder and makes the highest number current. Returns the current
// index, which is 0 for an empty set too, or -1 when the pool has no room for the list.
int32_t tplist_scan() {
  tplist_ctx& c = C();
  if (!c.configured) return 0;
  c.cur = 0;
  char16_t letter = 0;
  char16_t dir[48] = {};
  if (c.list) std::memset(c.list, 0, 4000);
  c.count = 0;
  // Without a root drive there is no folder to list.
  if (!root_letter(&letter)) return 0;
  dir[0] = letter;
  wstrcat(dir, u":\\");
  wstrcat(dir, c.folder);
  if (!c.list) {
    // 4000 bytes are 1000 slots: the count and up to 999 numbers, so TPLIST_MAX must not go above
    // 999. The buffer is taken once and used again by later scans.
    c.list = static_cast<uint32_t*>(dcf_pool_get(4000));
    if (!c.list) {
      printk("Fail to get mpl, size %x", 0xfa0);
      return -1;
    }
  }
  std::memset(c.list, 0, 4000);
  c.count = 0;
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_STAT st{};
  if (ff_fstat(A(dir), &st) < 0) {
    ff_mkdir(A(dir));
    return 0;
  }
  char16_t pattern[TPLIST_PATH];
  if (list_to_filename(0, pattern) < 0) return 0;
  char16_t* dot = wstrrchr(pattern, u'.');
  for (uint32_t i = 1; i <= c.width; ++i) dot[-static_cast<ptrdiff_t>(i)] = u'?';
  settle_folder(dir, pattern);
  // A prefix and number of 8 characters together, with an extension of at most 3, fit a short
  // name, which is then read instead of the long one. The default names make 5 + 4 = 9.
  const bool short_names = wstrlen(c.prefix) + c.width == 8;
  static FF_DTA dta;
  for (int rc = ff_findfirst(A(pattern), 0x7f, &dta); rc >= 0; rc = ff_findnext(&dta)) {
    if (dta.size == 0) continue;
    const uint32_t num = fn_to_id(entry_name(dta, short_names), 0, c.width);
    if (num == 0) continue;
    if (c.count >= TPLIST_MAX) {
      printk("Reach Max plist amount limit!");
      continue;
    }
    c.list[1 + c.count++] = num;
  }
  // The search promises no order, while largest and the stepping need ascending numbers.
  heap_sort(c.list + 1, c.count);
  c.list[0] = static_cast<uint32_t>(c.count);
  if (c.count > 0 && low17(largest()) >= TPLIST_MAX) mw_post_event(TPLIST_EV_FULL);
  c.cur = c.count > 0 ? c.count - 1 : 0;
  return c.cur;
}

namespace {

int32_t get_cur_plist(char16_t* out) {
  if (!out) return -1;
  return cur_path(out) < 0 ? -1 : 0;
}

int32_t set_cur_plist(const char16_t* path) {
  char16_t letter = 0;
  if (!path || !root_letter(&letter) || C().count <= 0) return -1;
  const uint32_t num = fn_to_id(path, 0, C().width);
  if (num == 0) {
    printk("tplist_set_cur_plist: tplist_fn_to_id fail");
    return -1;
  }
  const int32_t i = index_of(num);
  if (i < 0) return -1;
  C().cur = i;
  return 0;
}

// how is 0 for first, 1 for last, 2 for next and otherwise previous. Next and previous wrap round:
// with 3 playlists, next from 2 gives 0 and previous from 0 gives 2. The entry moves even when out
// is null.
int32_t step_plist(int how, char16_t* out) {
  tplist_ctx& c = C();
  if (c.count <= 0) return -1;
  switch (how) {
    case 0: c.cur = 0; break;
    case 1: c.cur = c.count - 1; break;
    case 2: c.cur = c.cur + 1 >= c.count ? 0 : c.cur + 1; break;
    default: c.cur = c.cur - 1 < 0 ? c.count - 1 : c.cur - 1; break;
  }
  if (out && cur_path(out) < 0) return -1;
  return 0;
}

int32_t get_plist_pos(const char16_t* path) {
  char16_t letter = 0;
  if (!path || !root_letter(&letter)) return -1;
  const uint32_t num = fn_to_id(path, 0, C().width);
  if (num == 0) {
    printk("tplist_get_plist_pos: tplist_fn_to_id fail");
    return -1;
  }
  const int32_t i = index_of(num);
  if (i < 0) printk("tplist_get_plist_pos: not a valid playlist filename");
  return i;
}

int32_t get_plist_amount() {
  char16_t letter = 0;
  return root_letter(&letter) ? C().count : -1;
}

// New numbers are taken above the largest and gaps are not refilled, so the set can be full
// through its highest number although few playlists exist.
bool numbers_left() {
  return C().count < TPLIST_MAX && low17(largest()) < TPLIST_MAX;
}

// Writes a new playlist with the date as its title and no items, appends its number and makes it
// current. Whatever was open is closed, and the new file is closed too, so the caller has to open
// it. The list must exist, which takes an earlier scan.
int32_t create(char16_t* out) {
  char16_t letter = 0;
  if (!out || !root_letter(&letter) || is_card_wp(letter) != 0 || !C().list) return -1;
  if (!numbers_left()) {
    mw_post_event(TPLIST_EV_FULL);
    return -1;
  }
  tplist_ctx& c = C();
  const uint32_t num = low17(largest()) + 1;
  if (list_to_filename(static_cast<int32_t>(num), out) < 0) return -1;
  close_plist();
  FF_FILE* f = ff_fopen(A(out), A(u"w+"));
  if (!f) {
    out[0] = 0;
    return -1;
  }
  reset();
  time_tm tm{};
  time_get(&tm);
  char16_t title[13];
  title[0] = u'#';
  int32_t y = tm.tm_year;
  // Fills the year's four digits from the right. Year 2024, tm_mon 2 and day 5 give
  // "#2024-03-05|".
  for (int i = 4; i >= 1; --i, y /= 10) title[i] = static_cast<char16_t>(u'0' + y % 10);
  title[5] = u'-';
  title[6] = static_cast<char16_t>(u'0' + (tm.tm_mon + 1) / 10);
  title[7] = static_cast<char16_t>(u'0' + (tm.tm_mon + 1) % 10);
  title[8] = u'-';
  title[9] = static_cast<char16_t>(u'0' + tm.tm_mday / 10);
  title[10] = static_cast<char16_t>(u'0' + tm.tm_mday % 10);
  title[11] = u'|';
  // Counts the # and the ten date characters but not the closing bar, which is why 12 characters
  // are written below.
  c.info.title_len = 11;
  const bool ok = write_at(f, 0, title, 12) && write_plist_info(f, c.info) == 0;
  ff_fclose(f);
  if (!ok) {
    ff_remove(A(out));
    out[0] = 0;
    return -1;
  }
  c.list[1 + c.count++] = num;
  c.list[0] = static_cast<uint32_t>(c.count);
  c.cur = c.count - 1;
  return 0;
}

// Takes its number as create does, but leaves the current entry and the open playlist alone.
int32_t copy_plist(const char16_t* src, char16_t* out) {
  char16_t letter = 0;
  if (!src || !out || !root_letter(&letter) || is_card_wp(letter) != 0 || !C().list ||
      !numbers_left())
    return -1;
  tplist_ctx& c = C();
  const uint32_t num = low17(largest()) + 1;
  if (list_to_filename(static_cast<int32_t>(num), out) < 0 || ff_copy(A(src), A(out)) < 0) {
    out[0] = 0;
    return -1;
  }
  c.list[1 + c.count++] = num;
  c.list[0] = static_cast<uint32_t>(c.count);
  return 0;
}

// i counts from 0 while the numbers start in slot 1. With the slots 3, 4, 7, 9 (count first),
// dropping entry 1 gives 2, 4, 9, 0. cur is left to the callers.
void drop_entry(int32_t i) {
  tplist_ctx& c = C();
  for (int32_t k = i; k + 1 < c.count; ++k) c.list[1 + k] = c.list[2 + k];
  c.list[c.count] = 0;
  --c.count;
  c.list[0] = static_cast<uint32_t>(c.count);
}

int32_t remove_plist(const char16_t* path) {
  tplist_ctx& c = C();
  if (!path || c.count <= 0 || !writable(nullptr)) return -1;
  const uint32_t num = fn_to_id(path, 0, c.width);
  if (num == 0) return -1;
  // Removing the current playlist closes it first. If it was the last of several, the one before
  // becomes current; further up, cur keeps its value and so names the playlist that followed.
  if (low17(num) == low17(c.list[1 + c.cur])) {
    close_plist();
    if (c.count == 1) {
      reset();
      c.list[1] = 0;
      c.count = 0;
      c.cur = 0;
      c.list[0] = 0;
    } else if (c.cur == c.count - 1) {
      c.list[c.count] = 0;
      --c.count;
      --c.cur;
      c.list[0] = static_cast<uint32_t>(c.count);
    } else {
      drop_entry(c.cur);
    }
  } else {
    const int32_t i = index_of(num);
    if (i < 0) {
      printk("tplist_remove: could not find playlist file..(%d)", num);
      return -1;
    }
    // Entries behind i move down by one, so cur follows to stay on the same playlist: cur 2
    // becomes 1 when entry 0 goes.
    if (i < c.cur) --c.cur;
    drop_entry(i);
  }
  mw_async_cmd(MW_ASYNC_REMOVE, P(path), 1);
  return 0;
}

int32_t open_file(const char16_t* path);

int32_t remove_empty() {
  char16_t letter = 0;
  if (!root_letter(&letter)) {
    printk("tplist_remove_empty: fail to MW_GET_ACTIVE_SLOT");
    return -1;
  }
  if (is_card_wp(letter) != 0) return -1;
  tplist_ctx& c = C();
  const bool was_open = c.fp != nullptr;
  close_plist();
  for (int32_t i = 0; i < c.count;) {
    char16_t path[TPLIST_PATH];
    if (list_to_filename(static_cast<int32_t>(c.list[1 + i]), path) < 0) return -1;
    FF_FILE* f = ff_fopen(A(path), A(u"r"));
    tplist_plist_info in{};
    // A playlist that cannot be read is left alone: only one that reads as empty goes.
    const bool readable = f && get_plist_info(f, &in) == 0;
    // The check lowers in.file_count, so a playlist whose files are all gone counts as empty
    // below.
    if (readable && check_list_status(f, &in) < 0) {
      ff_fclose(f);
      printk("tplist_remove_empty: fail to tplist_check_list_status");
      return -1;
    }
    if (f) ff_fclose(f);
    if (!readable || in.file_count > 0) {
      // i moves on only when the entry stays; after drop_entry the next playlist already sits at
      // i.
      ++i;
      continue;
    }
    const bool last = c.cur == c.count - 1;
    drop_entry(i);
    // With cur on the last entry, dropping any entry would leave it beyond the end: with 4
    // playlists, cur 3 becomes 2.
    if (last && c.cur != 0) --c.cur;
    ff_remove(A(path));
  }
  if (was_open && c.count > 0) {
    char16_t path[TPLIST_PATH];
    if (cur_path(path) < 0 || !(c.fp = ff_fopen(A(path), A(u"r+")))) return -1;
    if (get_plist_info(c.fp, &c.info) < 0) return close_plist() - 1;
    c.pi.pos = c.info.pi_pos;
    c.mk.pos = c.info.mark_start;
    if (c.info.file_count && (get_pi_item(c.fp, &c.pi, nullptr, c.info.mark_start) < 0 ||
                              get_mark_item(c.fp, &c.mk, c.info.end_pos) < 0))
      return close_plist() - 1;
    c.files = c.info.file_count;
  }
  return 0;
}

}  // namespace

// ---- opening ----

namespace tpl {

// Rewrites the playlist without the items that cannot be played, and without their marks. Returns
// 1 when the file was replaced, 0 when nothing had to change and -1 on failure. Items and mark
// records run in parallel, the k-th of one belonging to the k-th of the other, so both are walked
// together and copied or dropped as a pair.
int32_t flush_list(const char16_t* path) {
  if (!path || !writable(path)) return -1;
  FF_FILE* f = ff_fopen(A(path), A(u"r"));
  if (!f) {
    printk("tplist_flush_list(%d): fail to ff_fopen", __LINE__);
    return -1;
  }
  struct closer {
    FF_FILE* f;
    ~closer() { ff_fclose(f); }
  } hold{f};
  tplist_plist_info in{};
  if (get_plist_info(f, &in) < 0) return -1;
  if (in.file_count == 0) return 0;
  rebuild pl, mk;
  // Items and marks go to separate work files, because the marks' place is known only when the
  // last item has been copied.
  if (!pl.open(path, u"_PI") || !mk.open(path, u"_MK")) {
    printk("tplist_flush_list(%d): fail to ff_fopen", __LINE__);
    return -1;
  }
  const uint32_t head = 2 * (in.title_len + 1u);
  // Leaves a gap for the info fields, which are written last, when counts and positions are known.
  // A title_len of 11 gives head = 24 bytes, the title with its closing bar.
  const uint32_t first = head + 2 * (INFO_FIELDS + 2);
  pl.copy(f, 0, head);
  pl.at = first;
  tplist_pi_item it{};
  tplist_mark_item mi{};
  it.pos = in.pi_pos;
  mi.pos = in.mark_start;
  uint32_t kept = 0, dropped_marks = 0;
  for (uint32_t k = 0; k < in.file_count; ++k) {
    char16_t file[TPLIST_PATH];
    if (it.pos >= in.mark_start || mi.pos >= in.end_pos ||
        get_pi_item(f, &it, file, in.mark_start) < 0 || get_mark_item(f, &mi, in.end_pos) < 0)
      return -1;
    if (item_usable(f, it, file)) {
      pl.copy(f, it.pos, 2 * it.len + 4);
      mk.copy(f, mi.pos, 2 * mi.len + 4);
      if (!pl.ok || !mk.ok) {
        printk("tplist_flush_list(%d): fail to tplist_copy_section", __LINE__);
        return -1;
      }
      ++kept;
    } else {
      dropped_marks += mi.count;
    }
    it.pos += 2 * it.len + 4;
    mi.pos += 2 * mi.len + 4;
  }
  // Nothing dropped: the playlist stays as it is, with no write to the card.
  if (kept == in.file_count) return 0;
  tplist_plist_info out = in;
  out.file_count = static_cast<uint16_t>(kept);
  // Stops at 0: if the marks counted while dropping exceed the recorded total, the subtraction
  // would wrap.
  out.mark_count = static_cast<uint16_t>(in.mark_count > dropped_marks ? in.mark_count - dropped_marks : 0);
  if (kept == 0) {
    out.pi_pos = out.mark_start = out.mark_pos = out.end_pos = 0;
    pl.at = first;
  } else {
    out.pi_pos = first;
    out.mark_start = out.mark_pos = pl.at;
    const uint32_t mk_bytes = mk.at;
    // The marks are read back from their own work file, so what was written has to be flushed
    // first; they then go behind the last item.
    if (pl.ok && (ff_fsync(mk.out) < 0 || copy_section(mk.out, 0, pl.out, pl.at, mk_bytes) < 0)) {
      printk("tplist_flush_list(%d): fail to tplist_copy_section", __LINE__);
      return -1;
    }
    pl.at += mk_bytes;
    out.end_pos = pl.at;
  }
  if (!pl.ok || write_plist_info(pl.out, out) < 0) return -1;
  mk.abandon();
  hold.f = nullptr;
  const int32_t rc = pl.exchange(path, &f);
  if (f) ff_fclose(f);
  return rc < 0 ? -1 : 1;
}

// Opens the file for reading and writing and loads its first item and mark. It does not look for
// lost files; open_file runs flush_list first. A playlist without items gets its positions set but
// no item read. After a failure nothing stays open.
int32_t load_open(const char16_t* path) {
  tplist_ctx& c = C();
  if (c.fp) ff_fclose(c.fp);
  c.fp = ff_fopen(A(path), A(u"r+"));
  if (!c.fp) {
    printk("tplist_open: Could not open playlist file...(1)");
    return -1;
  }
  const int32_t rc = get_plist_info(c.fp, &c.info);
  if (rc < 0) {
    close_plist();
    return rc;
  }
  c.pi = {};
  c.mk = {};
  c.pi.pos = c.info.pi_pos;
  c.mk.pos = c.info.mark_start;
  if (c.info.file_count && (get_pi_item(c.fp, &c.pi, nullptr, c.info.mark_start) < 0 ||
                            get_mark_item(c.fp, &c.mk, c.info.end_pos) < 0)) {
    close_plist();
    return -1;
  }
  c.files = c.info.file_count;
  return 0;
}

}  // namespace tpl

namespace {

// The old playlist is closed before the new one is looked up, so a path that is not in the list
// leaves none open. settle and flush_list come before load_open, because they may replace the
// file.
int32_t open_file(const char16_t* path) {
  char16_t letter = 0;
  if (!path || !root_letter(&letter)) return -1;
  tplist_ctx& c = C();
  if (c.fp) ff_fclose(c.fp);
  c.fp = nullptr;
  reset();
  const uint32_t num = fn_to_id(path, 0, c.width);
  if (c.count <= 0 || low17(num) != low17(c.list[1 + c.cur])) {
    if (set_cur_plist(path) < 0) {
      printk("tplist_open: This playlist doesn't exist");
      return -1;
    }
  }
  if (writable(path)) settle(path);
  // Not fatal: on a write-protected card flush_list returns -1, and the opening is still tried
  // with the playlist as it stands.
  if (flush_list(path) < 0) printk("tplist_open: tplist_flush_list fail");
  return load_open(path);
}

// ---- title, attributes, date ----

int32_t get_title(const uintptr_t* rec) {
  char16_t letter = 0;
  if (!rec || !rec[0] || !rec[1] || !root_letter(&letter)) return -1;
  FF_FILE* f = ff_fopen(A(reinterpret_cast<const char16_t*>(rec[0])), A(u"r"));
  if (!f) return -1;
  char16_t buf[24];
  const uint32_t got = read_at(f, 0, buf, 24);
  ff_fclose(f);
  if (got < 20) {
    printk("tplist_get_title: invalid playlist");
    return -1;
  }
  uint32_t n = 0;
  while (n < got && buf[n] != u'|') ++n;
  // The title is what stands between the # and the bar, which must come within the characters
  // read: "#2024-03-05|" gives n = 11 and a title of ten.
  if (n == got || buf[0] != u'#') {
    printk("tplist_get_title: invalid playlist");
    return -1;
  }
  // A title edited by hand may be longer than any the module writes: the caller's buffer holds
  // the 20 characters of one.
  if (n > TPLIST_TITLE + 1) n = TPLIST_TITLE + 1;
  auto* out = reinterpret_cast<char16_t*>(rec[1]);
  for (uint32_t i = 1; i < n; ++i) out[i - 1] = buf[i];
  out[n - 1] = 0;
  return 0;
}

// Writes the new title to a work file, copies the rest behind it and exchanges the files. A title
// beyond TPLIST_TITLE characters is cut.
int32_t set_title(const char16_t* path, const char16_t* title) {
  if (!path || !title || !writable(path)) return -1;
  FF_FILE* f = ff_fopen(A(path), A(u"r+"));
  if (!f) {
    printk("tplist_set_title: Fail to ff_fopen...(1)");
    return -1;
  }
  tplist_plist_info in{};
  rebuild nt;
  if (!nt.open(path, u"_t")) {
    ff_fclose(f);
    printk("tplist_set_title: Fail to ff_fopen...(2)");
    return -1;
  }
  if (get_plist_info(f, &in) < 0) {
    ff_fclose(f);
    return -1;
  }
  char16_t line[TPLIST_TITLE + 2];
  uint32_t tl = 0;
  line[tl++] = u'#';
  for (const char16_t* s = title; *s && tl < TPLIST_TITLE + 1; ++s) line[tl++] = *s;
  line[tl] = u'|';
  nt.put(line, tl + 1);
  // tl counts the # as title_len does. Going from 11 to 5, for "Trip", shifts what follows by 2 *
  // -6 = -12 bytes; the stored positions move with it, while a 0, as flush_list writes for an
  // empty playlist, stays 0.
  const int32_t shift = 2 * (static_cast<int32_t>(tl) - in.title_len);
  tplist_plist_info out = in;
  out.title_len = static_cast<uint16_t>(tl);
  for (uint32_t* p : {&out.pi_pos, &out.mark_start, &out.mark_pos, &out.end_pos})
    if (*p) *p = static_cast<uint32_t>(static_cast<int32_t>(*p) + shift);
  int32_t rc = nt.ok && write_plist_info(nt.out, out) == 0 ? 0 : -1;
  if (rc == 0 && in.pi_pos) {
    nt.at = out.pi_pos;
    nt.copy(f, in.pi_pos, in.end_pos - in.pi_pos);
    rc = nt.ok ? 0 : -1;
  }
  if (rc < 0) {
    ff_fclose(f);
    return -1;
  }
  tplist_ctx& c = C();
  // The open playlist is the file being retitled: it is reopened in its new form.
  const bool is_open = c.fp && c.count > 0 &&
                       low17(fn_to_id(path, 0, c.width)) == low17(c.list[1 + c.cur]);
  if (is_open) {
    // The handle must not outlive the file it was opened on, which the exchange replaces.
    ff_fclose(c.fp);
    c.fp = nullptr;
  }
  rc = nt.exchange(path, &f);
  if (f) ff_fclose(f);
  // Reopened even when the exchange failed, so that the playlist does not end up closed; the
  // failure is still returned.
  if (is_open) rc = load_open(path) < 0 ? -1 : rc;
  return rc;
}

int32_t get_readonly(const char16_t* path, uint32_t* out) {
  char16_t letter = 0;
  FF_STAT st{};
  if (!path || !out || !root_letter(&letter) || ff_fstat(A(path), &st) < 0) return -1;
  *out = (st.attr & 0x01) ? 1 : 0;
  return 0;
}

int32_t set_readonly(const char16_t* path, uintptr_t flag) {
  if (!path) return -1;
  return ff_attrib(A(path), flag ? 0x01 : 0x20) < 0 ? -1 : 0;
}

int32_t get_date(const char16_t* path, uint32_t* out) {
  char16_t letter = 0;
  if (!path || !out || !root_letter(&letter)) return -1;
  FF_STAT st{};
  const int rc = ff_fstat(A(path), &st);
  // The FAT date packs the years since 1980, the month and the day: 0x5865 gives 44, 3 and 5, so
  // 2024-03-05. Seconds are stored halved. The caller has to test the result before it uses the
  // values.
  out[0] = 1980u + (st.wdate >> 9);
  out[1] = (st.wdate >> 5) & 0xF;
  out[2] = st.wdate & 0x1F;
  out[3] = st.wtime >> 11;
  out[4] = (st.wtime >> 5) & 0x3F;
  out[5] = 2u * (st.wtime & 0x1F);
  return rc;
}

// Reads the first item's path through a handle of its own, so the context's open playlist and
// position are not touched. out is emptied at the start and again when the read fails; a pi_pos of
// 0, an empty playlist, gives -1.
int32_t pre_get_first_file(const uintptr_t* rec) {
  if (!rec) return -1;
  auto* out = reinterpret_cast<char16_t*>(rec[1]);
  const auto* path = reinterpret_cast<const char16_t*>(rec[0]);
  if (out) out[0] = 0;
  char16_t letter = 0;
  if (!path || !out || !root_letter(&letter)) return -1;
  FF_FILE* f = ff_fopen(A(path), A(u"r"));
  if (!f) {
    printk("tplist_pre_get_first_file: ff_open fail...(%d)", __LINE__);
    return -1;
  }
  int32_t rc = -1;
  tplist_plist_info in{};
  if (get_plist_info(f, &in) == 0 && in.pi_pos > 0) {
    tplist_pi_item it{};
    it.pos = in.pi_pos;
    rc = get_pi_item(f, &it, out, in.mark_start);
    if (rc < 0) out[0] = 0;
  }
  ff_fclose(f);
  return rc;
}

const uintptr_t* R(uintptr_t a) { return reinterpret_cast<const uintptr_t*>(a); }
const char16_t* S(uintptr_t a) { return reinterpret_cast<const char16_t*>(a); }
char16_t* O(uintptr_t a) { return reinterpret_cast<char16_t*>(a); }

}  // namespace

int32_t tplist_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (!T.ctx) return -1;
  // File names are UTF-16 whatever the calling task's own mode.
  const ffuc_scope wide(FFUC_ALWAYS);
  switch (cmd) {
    case MW_PLIST_CONFIG: return config(R(a1));
    case MW_PLIST_SCAN: return tplist_scan();
    case MW_PLIST_GET_CUR_NAME: return get_cur_plist(O(a1));
    case MW_PLIST_SET_CUR: return set_cur_plist(S(a1));
    case MW_PLIST_GET_FIRST: return a1 ? step_plist(0, O(a1)) : -1;
    case MW_PLIST_GET_LAST: return a1 ? step_plist(1, O(a1)) : -1;
    case MW_PLIST_GET_NEXT: return step_plist(2, O(a1));
    case MW_PLIST_GET_PREV: return step_plist(3, O(a1));
    case MW_PLIST_GET_POS: return get_plist_pos(S(a1));
    case MW_PLIST_GET_FIRST_FILE: return pre_get_first_file(R(a1));
    case MW_PLIST_GET_FIRST_MARK:
    case MW_PLIST_GET_LAST_MARK:
    case MW_PLIST_GET_CUR_MARK:
    case MW_PLIST_GET_NEXT_MARK:
    case MW_PLIST_GET_PREV_MARK: {
      const uintptr_t* r = R(a1);
      // First, last and current take their number from the distance to MW_PLIST_GET_FIRST_MARK, so
      // this depends on the order of those command values.
      const uint32_t which = cmd == MW_PLIST_GET_NEXT_MARK   ? 3
                             : cmd == MW_PLIST_GET_PREV_MARK ? 4
                                                             : cmd - MW_PLIST_GET_FIRST_MARK;
      return mark_query(which, r ? O(r[0]) : nullptr, r ? static_cast<uint32_t>(r[1]) : 0,
                        r ? reinterpret_cast<uint32_t*>(r[2]) : nullptr);
    }
    case MW_PLIST_SET_CUR_MARK: return set_cur_mark(static_cast<uint32_t>(a1));
    case MW_PLIST_IS_FIRST_FILE: return is_end_file(S(a1), false);
    case MW_PLIST_IS_LAST_FILE: return is_end_file(S(a1), true);
    case MW_PLIST_CREATE: return create(O(a1));
    case MW_PLIST_REMOVE: return remove_plist(S(a1));
    case MW_PLIST_GET_AMOUNT: return get_plist_amount();
    case MW_PLIST_REMOVE_EMPTY: return remove_empty();
    case MW_PLIST_COPY: return copy_plist(S(a1), O(a2));
    case MW_PLIST_OPEN: return open_file(S(a1));
    case MW_PLIST_CLOSE: return close_plist();
    case MW_PLIST_GET_READONLY: return get_readonly(S(a1), reinterpret_cast<uint32_t*>(a2));
    case MW_PLIST_SET_READONLY: return set_readonly(S(a1), a2);
    case MW_PLIST_SET_TITLE: return set_title(S(a1), S(a2));
    case MW_PLIST_GET_TITLE: return get_title(R(a1));
    case MW_PLIST_GET_DATE: return get_date(S(a1), reinterpret_cast<uint32_t*>(a2));
    case MW_PLIST_GET_MARK_AMOUNT: return get_mark_amount();
    case MW_PLIST_ADD_FILE: {
      const uintptr_t* r = R(a1);
      return r ? add_file(S(r[0]), S(r[2])) : -1;
    }
    case MW_PLIST_REMOVE_MARK: return remove_mark(S(a1), static_cast<uint32_t>(a2));
    case MW_PLIST_SHIFT_FORWARD:
      return shift_file(static_cast<int32_t>(a2), static_cast<int32_t>(a2) - 1);
    case MW_PLIST_SHIFT_BACKWARD:
      return shift_file(static_cast<int32_t>(a2), static_cast<int32_t>(a2) + 1);
    case MW_PLIST_MOVE_FILE: {
      const uintptr_t* r = R(a1);
      if (!r) return -1;
      // Moving an item onto its own place succeeds without calling shift_file.
      if (r[1] == r[2]) return 0;
      return shift_file(static_cast<int32_t>(r[1]), static_cast<int32_t>(r[2]));
    }
    case MW_PLIST_GET_CONFIG: return get_config(R(a1));
    case MW_PLIST_SET_MARK: {
      const uintptr_t* r = R(a1);
      if (!r || !r[2]) return -1;
      return set_mark(S(r[0]), static_cast<uint32_t>(r[1]),
                      reinterpret_cast<const uint32_t*>(r[2])[1]);
    }
    case MW_PLIST_GET_MARK_VPTS: {
      const uintptr_t* r = R(a1);
      if (!r) return -1;
      return get_mark_vpts(S(r[0]), static_cast<uint32_t>(r[1]), reinterpret_cast<uint32_t*>(r[3]));
    }
    default: return -1;
  }
}
