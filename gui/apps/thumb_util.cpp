/*
 * Runs a thumbnail browser over several lists of the card: movies, photos, both mixed, sound
 * files, playlists and playlist marks. Each tab keeps its count, index, page and cursor frame in
 * thumb_tabs, while the underlying list keeps a current entry of its own. Starting a tab counts
 * it, finds that entry, reads one page of names around it and sends them to the thumbnail player.
 * Keys move index and frame together, then thumb_select_cur carries the list along. Opening reads
 * the list's current entry, so the selection must follow each move.
 */
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "ff.h"
#include "ffuc.h"
#include "kernel.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_widgets.h"
#include "mw/mw.h"

std::array<THUMB_TAB, THUMB_TABS> thumb_tabs;
thumb_status_t thumb_status;
thumb_shared_t thumb_shared;
thumb_pick_t thumb_pick;

namespace {

int switch_cur(int app) {
  APP_DESC* cur = app_cur();
  return cur ? cur->switch_op(app) : -1;
}

}  // namespace

// The default goes through the running application's switch_op and answers -1 when there is none.
// thumb_open_selected and thumb_plug_event leave the browser by way of this hook.
thumb_hooks_t thumb_hooks = {switch_cur};

namespace {

using u16 = char16_t;
constexpr uint32_t N = THUMB_NAME_UNITS;
// The DMF calls take the buffer size in bytes, the playlist mark calls take it in units.
constexpr uint32_t NAME_BYTES = N * 2;

// Tab titles and bitmaps (normal, current, focus).
constexpr uint32_t TITLES[THUMB_TABS] = {0x1A0, 0x19F, 0x19D, 0x19C, 0x1A1, 0x19B};
constexpr uint32_t STR_BLANK = 0x11, STR_NO_FILES = 0x16;
constexpr uint32_t BITMAPS[THUMB_TABS][3] = {{0x113, 0x115, 0x114}, {0x117, 0x119, 0x118},
                                             {0x11A, 0x11C, 0x11B}, {0x111, 0x116, 0x112},
                                             {0x113, 0x115, 0x114}, {0x10E, 0x110, 0x10F}};
// Playlist commands of the tabs.
constexpr uint32_t PL_SET_CUR = 0xBD000013, PL_PREV = 0xBD000017, PL_POS = 0xBD000018,
                   PL_SET_MARK = 0xBD00001D, PL_PREV_MARK = 0xBD00001F, PL_AMOUNT = 0xBD000024,
                   PL_REFRESH = 0xBD000025;

// Negative rc means the information could not be read. Word 0 is the kind the browser branches on:
// 1 movie, 2 photo, 3 sound, 4 playlist.
struct media_t {
  int32_t rc;
  uint32_t w[GUI_MEDIA_INFO_WORDS];
  uint32_t type() const { return w[0]; }
};

media_t media_of(const u16* path) {
  media_t m{};
  m.rc = AMP_get_media_info(path, m.w);
  return m;
}

// Takes a byte offset, not a word index: offset 118 is 29 * 4 + 2, the third byte of w[29].
uint8_t byte_of(const uint32_t* w, size_t off) {
  uint8_t b = 0;
  std::memcpy(&b, reinterpret_cast<const uint8_t*>(w) + off, 1);
  return b;
}

// The decoder's answer for a movie's information.
int capability(const media_t& m) {
  double fps = 0;
  // Words 6 and 7 hold a double, copied out because the word array need not be aligned for one.
  // Adding 0.5 rounds it, so 29.97 becomes 30.
  std::memcpy(&fps, m.w + 6, sizeof fps);
  app_movie_info mi{m.w[2], m.w[3], static_cast<uint32_t>(fps + 0.5),
                    static_cast<uint8_t>(byte_of(m.w, 118) == 0)};
  return app_check_play_capability(mi);
}

int32_t plist(uint32_t cmd, uintptr_t a = 0, uintptr_t b = 0) {
  return AMP_playlist_cmd(cmd, a, b);
}

// A tab number out of range falls back to the movie tab, so callers can use the reference without
// a check.
THUMB_TAB& cur_tab() {
  const uint16_t t = thumb_status.thumb_tab;
  return thumb_tabs[t < THUMB_TABS ? t : static_cast<uint16_t>(THUMB_TAB_MOVIE)];
}

char drive_letter() {
  const char d = app_card_get_act_drive();
  return d ? d : 'C';
}

// The target must hold THUMB_NAME_UNITS units. A longer source is cut to leave room for the
// terminator, and a null source gives an empty name.
void copy16(u16* dst, const u16* src) {
  uint32_t i = 0;
  for (; src && i + 1 < N && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
}

bool same16(const u16* a, const u16* b) {
  for (uint32_t i = 0; i < N; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

void rom_path(u16* out, const char* file) {
  out[0] = u'Z';
  out[1] = u':';
  out[2] = u'\\';
  uint32_t i = 3;
  for (; *file && i + 1 < N; ++file) out[i++] = static_cast<u16>(*file);
  out[i] = 0;
}

// One list read of a tab: 0 current, 1 previous, 2 next; the DMF answer (an id) or the
// playlist's; negative when nothing was read.
int32_t read_entry(THUMB_TAB& t, int how, int k) {
  // Previous and next are relative to the entry read last, so the page loaders have to call this
  // slot by slot in list order. Skipping or repeating a call shifts the names that follow.
  u16* name = t.names[k];
  switch (t.id) {
    case THUMB_TAB_PLAYLIST:
      if (how == 0) return AMP_plist_get_cur_name(name);
      return plist(how == 1 ? PL_PREV : 0xBD000016, reinterpret_cast<uintptr_t>(name));
    case THUMB_TAB_AUDIO: {
      int i = thumb_shared.audio_index;
      // The sound list has no cursor of its own, so audio_index serves as one and wraps: with 5
      // files, previous from 0 gives 4 and next from 4 gives 0.
      if (how == 1) i = i <= 0 ? thumb_shared.audio_count - 1 : i - 1;
      if (how == 2) i = i + 1 >= thumb_shared.audio_count ? 0 : i + 1;
      thumb_shared.audio_index = i;
      return thumb_get_nth_audio_file(name, i);
    }
    case THUMB_TAB_CHAPTER: {
      uint32_t mark = 0;
      const uintptr_t a = reinterpret_cast<uintptr_t>(name), b = reinterpret_cast<uintptr_t>(&mark);
      // (name, size, out mark): the mark's number is written through the third word.
      const int32_t rc = how == 0   ? AMP_plist_get_cur_mark(a, N, b)
                         : how == 1 ? AMP_plist_get_prev_mark(a, N, b)
                                    : AMP_plist_get_next_mark(a, N, b);
      // For marks, extra is the mark's number. For playlists, thumb_display_thumb_pic puts the
      // decoder's answer in the same field.
      t.extra[k] = mark;
      return rc;
    }
    default: {
      int32_t id = how == 0   ? AMP_dmf_get_cur_file(t.vrtype, name, NAME_BYTES)
                   : how == 1 ? AMP_dmf_get_prev_file(t.vrtype, name, NAME_BYTES)
                              : AMP_dmf_get_next_file(t.vrtype, name, NAME_BYTES);
      // The mixed tab keeps movies and photos only.
      for (int guard = 0; t.id == THUMB_TAB_MULTI && how != 0 && id >= 0 && guard < t.count + 1;
           ++guard) {
        // At most count + 1 entries are looked at, so a list with neither kind cannot hold the
        // loop forever. The current entry (how 0) is not filtered; thumb_tab_start has already
        // moved past other kinds.
        const int32_t type = AMP_get_media_type(name);
        if (type == 1 || type == 2) break;
        id = how == 1 ? AMP_dmf_get_prev_file(t.vrtype, name, NAME_BYTES)
                      : AMP_dmf_get_next_file(t.vrtype, name, NAME_BYTES);
      }
      t.ids[k] = static_cast<uint32_t>(id);
      return id;
    }
  }
}

// Makes entry k of the page the list's current entry.
void set_current(THUMB_TAB& t, int k, int32_t index) {
  switch (t.id) {
    case THUMB_TAB_PLAYLIST: plist(PL_SET_CUR, reinterpret_cast<uintptr_t>(t.names[k])); break;
    case THUMB_TAB_AUDIO: thumb_shared.audio_index = index; break;
    case THUMB_TAB_CHAPTER: plist(PL_SET_MARK, static_cast<uintptr_t>(index)); break;
    // The id goes into the upper half of the word and the list type into the lower: id 5 in list 2
    // is 0x00050002.
    default: AMP_dmf_set_cur_file(t.vrtype + t.ids[k] * 0x10000u, t.names[k]); break;
  }
}

// Empties the slots behind a short page. Otherwise names of the previous page would stay there and
// could still receive a pick mark.
void clear_from(THUMB_TAB& t, int from) {
  for (int k = from < 0 ? 0 : from; k < THUMB_PER_PAGE; ++k) {
    std::memset(t.names[k], 0, sizeof t.names[k]);
    t.ids[k] = 0;
    t.extra[k] = 0;
  }
}

void colour(uint32_t obj, uint32_t fg) { AMP_gobj_set_color(obj, fg, THUMB_COLOUR_PLAIN); }

void frames_hide() {
  for (uint32_t i = 0; i < THUMB_PER_PAGE; ++i) {
    AMP_gobj_hide(THUMB_OBJ_FRAME + i);
    AMP_gobj_hide(THUMB_OBJ_MARK + i);
  }
  AMP_gobj_update();
}

void icon(const THUMB_TAB& t, uint32_t bitmap) {
  // The object stays 0 until thumb_tab_bar_draw gives the tab a place on the bar, so a tab not yet
  // drawn is skipped.
  if (t.icon_object) AMP_gobj_set_bmp(t.icon_object, bitmap);
}

void focus_on_bar(THUMB_TAB& t) {
  t.on_tab_bar = 1;
  icon(t, t.bitmap_focus);
}

int32_t sum_dmf(uint32_t vrtype) {
  const int32_t n = AMP_dmf_get_total_fnum(vrtype);
  // A negative answer counts as an empty list, so a failure in one list does not reduce the
  // other's share of the mixed total.
  return n > 0 ? n : 0;
}

// The sound-file search: the active card's AUDIO folder.
FF_DTA dta;

// Drive C with the tail "*.*" gives C:\AUDIO\*.*, and an empty tail gives the folder with its
// closing backslash, ready for a name.
void audio_folder(u16* out, const char* tail) {
  const char d = drive_letter();
  const char* head = ":\\AUDIO\\";
  uint32_t i = 0;
  out[i++] = static_cast<u16>(d);
  for (const char* p = head; *p; ++p) out[i++] = static_cast<u16>(*p);
  for (const char* p = tail; *p && i + 1 < N; ++p) out[i++] = static_cast<u16>(*p);
  out[i] = 0;
}

// The name the search found (long when it has one) into `out`; its length in units.
uint32_t found_name(u16* out) {
  const auto* l = reinterpret_cast<const u16*>(dta.long_name);
  const auto* s = reinterpret_cast<const u16*>(dta.name);
  const u16* n = l[0] ? l : s;
  uint32_t i = 0;
  for (; n[i] && i + 1 < N; ++i) out[i] = n[i];
  out[i] = 0;
  return i;
}

bool is_sound_entry(u16* full) {
  u16 name[N];
  const uint32_t len = found_name(name);
  // Entries with names longer than 54 units are passed over, in counting as well as in the lookup
  // by number, so both agree on the numbering.
  if (len < 1 || len > 54) return false;
  audio_folder(full, "");
  uint32_t at = 0;
  while (full[at]) ++at;
  for (uint32_t i = 0; name[i] && at + 1 < N; ++i) full[at++] = name[i];
  full[at] = 0;
  // The media type decides, not the extension. `full` has been overwritten even when the entry is
  // rejected.
  return AMP_get_media_type(full) == 3;
}

// Continues the one search held in dta, so a call with `first` set discards any walk in progress.
// Returns 0 with the path in `full`, or the file system's nonzero answer when the entries run out.
int find_sound(bool first, u16* full) {
  // The casts below pass 16-bit names through char pointers, which works only while the wide mode
  // is on.
  const ffuc_scope wide(FFUC_ALWAYS);
  int rc = 0;
  if (first) {
    u16 pattern[N];
    audio_folder(pattern, "*.*");
    rc = ff_findfirst(reinterpret_cast<const char*>(pattern), 0x61, &dta);
  } else {
    rc = ff_findnext(&dta);
  }
  while (rc == 0) {
    if (is_sound_entry(full)) return 0;
    rc = ff_findnext(&dta);
  }
  return rc;
}

}  // namespace

bool thumb_card_usable() { return sys_status.card_act > 0 && sys_status.card_state > 0; }
bool thumb_storage_idle() { return sys_status.boot_stage == 2; }

// Takes the four units in front of a four-unit ending: in LIST0012.EXT, 12 units long, they start
// at 4 and give 0012. They are not checked to be digits.
bool thumb_chapter_digits(const char16_t* name, char16_t out[5]) {
  uint32_t len = 0;
  while (name && len < N && name[len]) ++len;
  if (len < 8) return false;
  for (uint32_t i = 0; i < 4; ++i) out[i] = name[len - 8 + i];
  out[4] = 0;
  return true;
}

void thumb_reset() {
  for (int i = 0; i < THUMB_TABS; ++i) {
    thumb_tabs[i] = THUMB_TAB{};
    thumb_tabs[i].id = static_cast<uint32_t>(i);
    thumb_tabs[i].bitmap_normal = BITMAPS[i][0];
    thumb_tabs[i].bitmap_current = BITMAPS[i][1];
    thumb_tabs[i].bitmap_focus = BITMAPS[i][2];
  }
  thumb_shared = {};
  // Resetting the count is enough to drop the picks, since thumb_pick_marks_draw leaves at 0
  // before looking at the names.
  thumb_pick.count = 0;
}

// Derives the page from index and count. If a page held 6, index 7 of 8 entries would give page 1,
// first 6, two on the page and last 7. An empty list gives on_page 0 and page_last -1.
int thumb_page_calc() {
  THUMB_TAB& t = cur_tab();
  t.page = t.index / THUMB_PER_PAGE;
  t.page_first = t.page * THUMB_PER_PAGE;
  t.on_page = t.count - t.page_first;
  if (t.on_page > THUMB_PER_PAGE) t.on_page = THUMB_PER_PAGE;
  if (t.on_page < 0) t.on_page = 0;
  t.page_last = t.page_first + t.on_page - 1;
  return 0;
}

int thumb_page_load() {
  THUMB_TAB& t = cur_tab();
  thumb_page_calc();
  const int k = t.index % THUMB_PER_PAGE;
  if (t.id == THUMB_TAB_AUDIO) thumb_shared.audio_index = t.index;
  // This reads the list's current entry into the slot of t.index, so the two must already name the
  // same entry.
  read_entry(t, 0, k);
  for (int i = k - 1; i >= 0; --i) read_entry(t, 1, i);
  // The backward loop ended on slot 0, so this one reads forward from there, through slot k again.
  // With k 2 and five on the page the order is 2, 1, 0, 1, 2, 3, 4, and the list ends on the last
  // slot.
  for (int i = 1; i < t.on_page; ++i) read_entry(t, 2, i);
  clear_from(t, t.on_page);
  return 0;
}

// Expects the list to stand on the page's last entry, where thumb_page_load leaves it, and reads
// back to the first.
int thumb_page_load_back() {
  THUMB_TAB& t = cur_tab();
  if (t.on_page <= 0) return 0;
  read_entry(t, 0, t.on_page - 1);
  for (int i = t.on_page - 2; i >= 0; --i) read_entry(t, 1, i);
  clear_from(t, t.on_page);
  return 0;
}

int thumb_page_next() {
  THUMB_TAB& t = cur_tab();
  const int old_page = t.page;
  // t.index has already moved, but page_last and on_page still describe the old page. Its last
  // entry is made current so that the next one read is the first of the new page, which is why
  // thumb_page_calc has to wait.
  if (t.on_page > 0) set_current(t, t.on_page - 1, t.page_last);
  thumb_page_calc();
  if (t.page != old_page) frames_hide();
  // Reading "next" adds one first, so the sound index starts one short: page_first 0 starts at -1
  // and reads file 0.
  if (t.id == THUMB_TAB_AUDIO) thumb_shared.audio_index = t.page_first - 1;
  for (int i = 0; i < t.on_page; ++i) read_entry(t, 2, i);
  clear_from(t, t.on_page);
  return 0;
}

int thumb_page_prev() {
  THUMB_TAB& t = cur_tab();
  const int old_page = t.page;
  // Makes the old page's first entry current before thumb_page_calc replaces page_first. The new
  // page is then read backwards from its last slot.
  set_current(t, 0, t.page_first);
  thumb_page_calc();
  if (t.page != old_page) frames_hide();
  for (int i = THUMB_PER_PAGE - 1; i >= 0; --i) {
    // Wrapping back from the first page can land on a short last page. Its unused slots are
    // emptied without a read, since a read would move the list one entry too far.
    if (i >= t.on_page) {
      clear_from(t, i);
      continue;
    }
    read_entry(t, 1, i);
  }
  return 0;
}

int thumb_select_cur() {
  THUMB_TAB& t = cur_tab();
  // A value outside the page means the index moved without the page being reloaded. The names then
  // belong to other entries, so nothing is selected.
  const int k = t.index - t.page_first;
  if (k < 0 || k >= THUMB_PER_PAGE) return -1;
  set_current(t, k, t.index);
  app_get_cur_play_file(t.vrtype);
  AMP_gobj_show(THUMB_OBJ_INFO);
  return 0;
}

int thumb_highlight_update() {
  THUMB_TAB& t = cur_tab();
  // Equal frames leave the colours alone, which lets thumb_on_up and thumb_on_down colour a frame
  // themselves beforehand. Frame 0 stands for none.
  if (t.prev_frame != t.frame) {
    if (t.prev_frame) colour(static_cast<uint32_t>(t.prev_frame), THUMB_COLOUR_PLAIN);
    if (t.frame) colour(static_cast<uint32_t>(t.frame), THUMB_COLOUR_CURSOR);
  }
  AMP_gobj_update();
  return 0;
}

int thumb_tab_title(int tab) {
  uint32_t str = tab >= 0 && tab < THUMB_TABS ? TITLES[tab] : STR_BLANK;
  if (tab == THUMB_TAB_CHAPTER) {
    u16 name[N] = {}, digits[5] = {};
    const char* head = "Playlist ";
    u16 text[16] = {};
    uint32_t i = 0;
    for (const char* p = head; *p; ++p) text[i++] = static_cast<u16>(*p);
    // A name too short for its four digits leaves them out.
    if (AMP_plist_get_cur_name(name) >= 0 && thumb_chapter_digits(name, digits))
      for (uint32_t d = 0; d < 4; ++d) text[i++] = digits[d];
    // The composed text, such as "Playlist 0012", replaces the tab's string in the current
    // language, so it has to be set before the title object is given that string.
    AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), str, text);
  }
  AMP_gobj_set_str(THUMB_OBJ_TITLE, str);
  AMP_gobj_show(THUMB_OBJ_TITLE);
  return 0;
}

// -1 means no action, and m_action is looked at first. Out of range, m_action gives string 0,
// while a playlist action leaves the title as it was.
int thumb_edit_title() {
  static constexpr uint32_t ACTIONS[] = {0x1C1, 0x1C2, 0x1C3, 0x1C4};
  static constexpr uint32_t PLAYLIST[] = {0x1CE, 0x1CF, 0x1D0};
  if (thumb_status.m_action != -1) {
    const int a = thumb_status.m_action;
    AMP_gobj_set_str(THUMB_OBJ_TITLE, a >= 0 && a < 4 ? ACTIONS[a] : 0);
  } else if (thumb_status.playlist_edit_action != -1) {
    const int a = thumb_status.playlist_edit_action;
    if (a >= 0 && a < 3) AMP_gobj_set_str(THUMB_OBJ_TITLE, PLAYLIST[a]);
  }
  return 0;
}

int thumb_tab_count(int tab) {
  if (tab < 0 || tab >= THUMB_TABS) return -1;
  if (!thumb_card_usable() || !thumb_storage_idle()) return -1;
  THUMB_TAB& t = thumb_tabs[tab];
  static constexpr uint8_t VRTYPES[THUMB_TABS] = {4, 0, 0, 2, 4, 3};
  t.vrtype = VRTYPES[tab];
  int32_t n = 0;
  switch (tab) {
    case THUMB_TAB_PLAYLIST:
      n = plist(PL_AMOUNT);
      if (n > 0) {
        plist(PL_REFRESH);
        // The amount is asked for again because the refresh may have changed it.
        n = plist(PL_AMOUNT);
      }
      break;
    case THUMB_TAB_AUDIO:
      n = thumb_count_audio_files();
      thumb_shared.audio_count = n;
      // Files may have gone since the last count, so an index past the end is brought back to the
      // last one.
      if (n > 0 && thumb_shared.audio_index >= n) thumb_shared.audio_index = n - 1;
      break;
    case THUMB_TAB_CHAPTER: n = AMP_plist_cmd2e(); break;
    case THUMB_TAB_MULTI: n = sum_dmf(0) + sum_dmf(2); break;
    default: n = AMP_dmf_get_total_fnum(t.vrtype); break;
  }
  if (n > 0) {
    t.count = n;
    t.enabled = 1;
    // A changed count makes the next thumb_tab_start read its page a second time, backwards. A
    // count of 0 does not update last_count.
    if (n != t.last_count) {
      t.reload = 1;
      t.last_count = n;
    }
  } else {
    // enabled is left as it was, so an empty tab keeps its place on the bar and can show that it
    // has no files.
    t.count = 0;
  }
  t.pages = thumb_pages_of(t.count);
  return 0;
}

int thumb_tab_bar_draw() {
  AMP_gobj_show(THUMB_OBJ_TAB_BG);
  int start = 0;
  while (start < THUMB_TABS && !thumb_tabs[start].enabled) ++start;
  uint32_t obj = THUMB_OBJ_TAB_ICON;
  int last = -1;
  for (int n = 0; n < THUMB_TABS && start < THUMB_TABS; ++n) {
    THUMB_TAB& t = thumb_tabs[(start + n) % THUMB_TABS];
    if (!t.enabled) continue;
    // Icon objects are handed out in a row to the enabled tabs, so a tab's object depends on which
    // tabs before it are enabled.
    t.icon_object = obj++;
    AMP_gobj_set_bmp(t.icon_object, t.bitmap_normal);
    AMP_gobj_show(t.icon_object);
    last = static_cast<int>(t.id);
  }
  uint16_t& tab = thumb_status.thumb_tab;
  // Keeps the current tab if it is still enabled. With tabs 0, 2 and 3 on and none chosen, tab 3
  // is taken; a disabled chapter tab goes to tab 0 instead.
  if (last >= 0) {
    if (tab == THUMB_TAB_NONE) tab = static_cast<uint16_t>(last);
    else if (tab >= THUMB_TABS || !thumb_tabs[tab].enabled)
      tab = tab == THUMB_TAB_CHAPTER ? 0 : static_cast<uint16_t>(last);
  }
  if (tab < THUMB_TABS) {
    const THUMB_TAB& t = thumb_tabs[tab];
    icon(t, t.on_tab_bar ? t.bitmap_focus : t.bitmap_current);
  }
  return 0;
}

namespace {
int tabs_set(std::initializer_list<int> on) {
  // All tabs are cleared first because thumb_tab_count can turn enabled on but not off.
  for (THUMB_TAB& t : thumb_tabs) t.enabled = 0;
  for (int i : on) thumb_tabs[i].enabled = 1;
  for (THUMB_TAB& t : thumb_tabs)
    if (t.enabled) thumb_tab_count(static_cast<int>(t.id));
  return thumb_tab_bar_draw();
}
}  // namespace

int thumb_tabs_set_default() { return tabs_set({0, 2, 3}); }
int thumb_tabs_set_movie() { return tabs_set({3}); }
int thumb_tabs_set_chapter() { return tabs_set({4}); }

int thumb_display_thumb_pic() {
  THUMB_TAB& t = cur_tab();
  // Set before the first picture is sent. If none is accepted, the end of this function takes it
  // back.
  if (APP_DESC* cur = app_cur()) cur->gflags |= APP_BUSY;
  u16 invalid[N], no_thm[N], logo[N];
  rom_path(invalid, "invalid.jpg");
  rom_path(no_thm, "no_thm.jpg");
  rom_path(logo, "logo.jpg");
  const auto on_page = static_cast<uint32_t>(t.on_page);
  int sent = 0;
  for (int k = 0; k < t.on_page; ++k) {
    const u16* open = invalid;
    uint32_t arg = on_page;
    const media_t m = media_of(t.names[k]);
    if (t.id == THUMB_TAB_PLAYLIST) {
      static u16 first[N];
      uint32_t fi[GUI_MEDIA_INFO_WORDS] = {};
      if (m.rc >= 0 && AMP_plist_cmd19(reinterpret_cast<uintptr_t>(t.names[k]),
                                       reinterpret_cast<uintptr_t>(first), N) >= 0 &&
          AMP_get_media_info(first, fi) >= 0) {
        media_t f{};
        std::memcpy(f.w, fi, sizeof fi);
        const int ok = capability(f);
        if (ok != -1) {
          t.extra[k] = static_cast<uint32_t>(ok) & 0xFFFF;
          open = first;
          // The page's count sits in the low half and the decoder's answer in the high half:
          // answer 2 on a page of 6 gives 0x00020006.
          arg = on_page + t.extra[k] * 0x10000;
        }
      }
      if (AMP_play_open(open, arg) >= 0 || (open != invalid && AMP_play_open(invalid, on_page) >= 0))
        ++sent;
      continue;
    }
    if (t.id == THUMB_TAB_AUDIO) {
      open = m.rc >= 0 && m.type() == 3 ? logo : invalid;
    } else if (m.rc < 0) {
      open = invalid;
    } else if (m.type() == 1 || m.type() == 4) {
      // The movie's own picture needs the answer 0 here, whereas the playlist branch above accepts
      // anything but -1.
      open = capability(m) == 0 ? t.names[k] : invalid;
    } else if (m.type() == 2) {
      // A photo without a thumbnail of its own shows the stand-in picture.
      open = byte_of(m.w, 21) ? no_thm : t.names[k];
      switch (byte_of(m.w, 20)) {
        case 6: arg |= 0x1000; break;
        case 8: arg |= 0x2000; break;
        case 3: arg |= 0x3000; break;
        default: break;
      }
    } else {
      open = t.names[k];
    }
    if (AMP_play_open(open, arg) >= 0) ++sent;
  }
  // A page of which the thumbnail player took nothing never reports its end: the browser would
  // stay busy and refuse every key.
  if (sent == 0) {
    if (APP_DESC* cur = app_cur()) cur->gflags &= ~APP_BUSY;
    thumb_page_frames_draw();
  }
  return 0;
}

int thumb_page_frames_draw() {
  thumb_page_calc();
  // The card's state is tested in this order and the first match names the box. All four cases
  // leave before any frame is drawn.
  const char* box = nullptr;
  if (sys_status.card_act == 0) box = "No Card";
  else if (sys_status.card_act < 0 && sys_status.card_state == -2) box = "Invalid Card";
  else if (sys_status.card_act > 0 && sys_status.card_state == 0) box = "Not Formated";
  else if (sys_status.card_state == -3) box = "Invalid Format";
  if (box) {
    gui_msg_box_show(box);
    return -1;
  }
  if (!thumb_storage_idle()) return -1;
  THUMB_TAB& t = cur_tab();
  if (t.count <= 0) {
    AMP_gobj_set_str(THUMB_OBJ_MSG, STR_NO_FILES);
    AMP_gobj_show(THUMB_OBJ_MSG);
    focus_on_bar(t);
    AMP_gobj_update();
    return -1;
  }
  thumb_page_calc();
  t.first_frame = static_cast<int32_t>(THUMB_OBJ_FRAME);
  // With four entries on the page the last frame is THUMB_OBJ_FRAME + 3. thumb_on_right and
  // thumb_on_down use it as the limit of the cursor.
  t.last_frame = static_cast<int32_t>(THUMB_OBJ_FRAME) - 1 + t.on_page;
  const int cursor = t.index - t.page_first;
  for (int i = 0; i < THUMB_PER_PAGE; ++i) {
    const uint32_t f = THUMB_OBJ_FRAME + static_cast<uint32_t>(i);
    colour(f, i == cursor ? (t.on_tab_bar ? THUMB_COLOUR_ON_BAR : THUMB_COLOUR_CURSOR)
                          : THUMB_COLOUR_PLAIN);
    AMP_gobj_show(f);
    AMP_gobj_hide(THUMB_OBJ_MARK + static_cast<uint32_t>(i));
  }
  // Comes after the loop, which hides all marks. thumb_pick_marks_draw just adds marks and does
  // not remove old ones.
  thumb_pick_marks_draw();
  // Both are set to the cursor just coloured, so the next highlight update has no leftover frame
  // to restore.
  t.frame = t.prev_frame = static_cast<int32_t>(THUMB_OBJ_FRAME) + cursor;
  if (t.count) app_gui_show_fraction(t.page + 1, t.pages, THUMB_OBJ_PAGE);
  AMP_gobj_update();
  return 0;
}

int thumb_pick_marks_draw() {
  if (thumb_pick.count <= 0) return 0;
  const THUMB_TAB& t = cur_tab();
  // Picks are matched by full name and not by index, so they reappear on whichever slot their file
  // is loaded into.
  for (int k = 0; k < THUMB_PER_PAGE; ++k)
    for (int i = 0; i < 64; ++i)
      if (thumb_pick.names[i][0] && same16(thumb_pick.names[i], t.names[k])) {
        AMP_gobj_show(THUMB_OBJ_MARK + static_cast<uint32_t>(k));
        break;
      }
  return 0;
}

int thumb_tab_start(int tab) {
  printk("thumb_tab_start");
  if (tab < 0 || tab >= THUMB_TABS || !thumb_card_usable()) return -1;
  thumb_status.thumb_tab = static_cast<uint16_t>(tab);
  thumb_tab_count(tab);
  thumb_tab_title(tab);
  THUMB_TAB& t = thumb_tabs[tab];
  printk("thumb_tab_start_one");
  if (t.count < 1) {
    AMP_gobj_hide_all();
    thumb_tab_bar_draw();
    thumb_tab_title(tab);
    focus_on_bar(t);
    AMP_play_ctrl(0x130, 0);
    AMP_gobj_set_str(THUMB_OBJ_MSG, STR_NO_FILES);
    AMP_gobj_show(THUMB_OBJ_MSG);
    AMP_gobj_update();
    return -1;
  }
  AMP_gobj_set_str(THUMB_OBJ_MSG, STR_BLANK);
  AMP_gobj_hide(THUMB_OBJ_MSG);
  AMP_gobj_update();
  printk("thumb_tab_start_two");
  // The branches below bring t.index to the position of the list's current entry; found stays
  // negative when that fails. thumb_page_load depends on this agreement.
  int32_t found = -1;
  u16 name[N] = {};
  switch (tab) {
    case THUMB_TAB_PLAYLIST:
      found = AMP_plist_get_cur_name(name);
      if (found >= 0) {
        const int32_t pos = AMP_plist_get_pos(reinterpret_cast<uintptr_t>(name));
        if (pos >= 0) t.index = pos;
      }
      break;
    case THUMB_TAB_AUDIO:
      found = thumb_get_nth_audio_file(name, thumb_shared.audio_index);
      if (found == 0) t.index = thumb_shared.audio_index;
      break;
    case THUMB_TAB_CHAPTER: {
      const int32_t n = AMP_plist_cmd2e();
      // A shorter playlist pulls the index back to its last mark. An empty one gives -1, and the
      // command below then gets 0.
      if (t.index >= n) t.index = n - 1;
      found = plist(PL_SET_MARK, static_cast<uintptr_t>(t.index < 0 ? 0 : t.index));
      break;
    }
    default: {
      int32_t id = AMP_dmf_get_cur_file(t.vrtype, name, NAME_BYTES);
      if (tab == THUMB_TAB_MULTI) {
        int guard = 0;
        while (id >= 0 && guard++ <= t.count) {
          const int32_t type = AMP_get_media_type(name);
          if (type == 1 || type == 2) break;
          id = AMP_dmf_get_next_file(t.vrtype, name, NAME_BYTES);
        }
        // A match at the nth look leaves guard at n, so anything beyond count looks is taken as
        // not found and the index goes to the last entry.
        if (guard > t.count) {
          t.index = t.count - 1;
          id = -1;
        }
      }
      found = id;
      if (id >= 0) {
        const int32_t pos =
            AMP_dmf_get_file_pos(t.vrtype + static_cast<uint32_t>(id) * 0x10000u, name);
        if (pos >= 0) t.index = pos;
        else found = -1;
      }
      break;
    }
  }
  // Without a current entry the old index is kept and clamped, and the tab still opens unless the
  // card itself reports an error.
  if (found < 0) {
    if (t.index < 0) t.index = 0;
    if (app_card_check_status() < 0) return -1;
  }
  if (t.index >= t.count) t.index = t.count - 1;
  printk("thumb_tab_start_three");
  thumb_page_load();
  if (t.reload) {
    t.reload = 0;
    thumb_page_load_back();
  }
  thumb_display_thumb_pic();
  // Loading the page has moved the list to one of its ends. This puts it back on t.index, which
  // thumb_open_selected relies on.
  thumb_select_cur();
  t.frame = t.prev_frame ? t.prev_frame : static_cast<int32_t>(THUMB_OBJ_FRAME);
  return 0;
}

int thumb_action_check() {
  if (thumb_status.m_action == -1 && thumb_status.playlist_edit_action == -1) {
    printk("thumb_action_check: ERROR. There is no action assigned");
    return 0;
  }
  for (THUMB_TAB& t : thumb_tabs) {
    t.on_tab_bar = 0;
    icon(t, t.bitmap_normal);
  }
  thumb_status.thumb_tab = THUMB_TAB_MOVIE;
  // The focus goes to the bar first so that thumb_on_down takes its branch from the bar into the
  // page. If the tab does not start, the focus stays on the bar.
  focus_on_bar(thumb_tabs[THUMB_TAB_MOVIE]);
  if (thumb_tab_start(THUMB_TAB_MOVIE) == 0) thumb_on_down();
  return 0;
}

namespace {

// UP and DOWN on the tab bar: the next (dir 1) or previous (-1) enabled tab.
int change_tab(int dir) {
  THUMB_TAB& old = cur_tab();
  int to = static_cast<int>(old.id);
  for (int n = 1; n < THUMB_TABS; ++n) {
    // The second THUMB_TABS keeps the remainder from going negative: with six tabs, one step back
    // from 0 is -1, plus 6 is 5.
    const int c = ((static_cast<int>(old.id) + dir * n) % THUMB_TABS + THUMB_TABS) % THUMB_TABS;
    if (thumb_tabs[c].enabled) {
      to = c;
      break;
    }
  }
  if (to == static_cast<int>(old.id)) return 0;
  for (uint32_t i = 0; i < THUMB_PER_PAGE; ++i) AMP_gobj_hide(THUMB_OBJ_FRAME + i);
  AMP_gobj_update();
  old.on_tab_bar = 0;
  icon(old, old.bitmap_normal);
  if (old.frame) colour(static_cast<uint32_t>(old.frame), THUMB_COLOUR_PLAIN);
  thumb_status.thumb_tab = static_cast<uint16_t>(to);
  focus_on_bar(thumb_tabs[to]);
  return thumb_tab_start(to);
}

// A move at the edge of the page: the new page, or only the colours on a one-page list.
void edge_page(THUMB_TAB& t, bool back) {
  if (back) thumb_page_prev();
  else thumb_page_next();
  // A single page has its pictures on screen already, so moving the cursor is enough. The names
  // were still read again above, which leaves them unchanged in a list that wraps.
  if (t.pages < 2) {
    t.frame = back ? t.last_frame : t.first_frame;
    thumb_highlight_update();
  } else {
    // The frames follow the page's own count once the thumbnail player has drawn it.
    t.last_frame = static_cast<int32_t>(THUMB_OBJ_FRAME) - 1 + t.on_page;
    t.frame = back ? t.last_frame : t.first_frame;
    thumb_display_thumb_pic();
  }
  thumb_select_cur();
}

}  // namespace

int thumb_on_left() {
  THUMB_TAB& t = cur_tab();
  if (t.on_tab_bar) return change_tab(1);
  if (!thumb_storage_idle() || t.count <= 0) return -1;
  // Saved before the frame moves, because thumb_highlight_update needs the old frame to take its
  // cursor colour away.
  t.prev_frame = t.frame;
  // From index 0 of 10 this wraps to 9. It is changed before edge_page, which works out the new
  // page from the index while the other fields still describe the old one.
  t.index = t.index <= 0 ? t.count - 1 : t.index - 1;
  if (t.frame > t.first_frame) {
    --t.frame;
    thumb_select_cur();
    thumb_highlight_update();
    return 0;
  }
  edge_page(t, true);
  return 0;
}

int thumb_on_right() {
  THUMB_TAB& t = cur_tab();
  if (t.on_tab_bar) return change_tab(-1);
  if (!thumb_storage_idle() || t.count <= 0) return -1;
  t.prev_frame = t.frame;
  t.index = t.index >= t.count - 1 ? 0 : t.index + 1;
  // The limit is the last frame in use, not the last frame on the screen, so a short page turns
  // right after its final entry.
  if (t.frame < t.last_frame) {
    ++t.frame;
    thumb_select_cur();
    thumb_highlight_update();
    return 0;
  }
  edge_page(t, false);
  return 0;
}

int thumb_on_up() {
  THUMB_TAB& t = cur_tab();
  t.prev_frame = t.frame;
  // A row holds three frames. A result before first_frame means the cursor was in the top row, and
  // the focus goes up to the tab bar.
  t.frame -= 3;
  if (t.frame >= t.first_frame) {
    t.index -= 3;
    if (t.index < 0) t.index = t.count - 1;
    t.on_tab_bar = 0;
    icon(t, t.bitmap_current);
    printk("thumb_on_up_two");
  } else {
    // The frame is restored and only recoloured, so the entry stays selected under the bar. With
    // both frames equal, the highlight update below leaves that colour in place.
    t.frame = t.prev_frame;
    colour(static_cast<uint32_t>(t.frame), THUMB_COLOUR_ON_BAR);
    focus_on_bar(t);
    thumb_shared.on_bar = 1;
    printk("thumb_on_up_one");
  }
  thumb_select_cur();
  thumb_highlight_update();
  return 0;
}

int thumb_on_down() {
  THUMB_TAB& t = cur_tab();
  if (t.on_tab_bar) {
    t.on_tab_bar = 0;
    icon(t, t.bitmap_current);
    t.frame = t.prev_frame ? t.prev_frame : static_cast<int32_t>(THUMB_OBJ_FRAME);
    colour(static_cast<uint32_t>(t.frame), THUMB_COLOUR_CURSOR);
  } else {
    t.prev_frame = t.frame;
    t.frame += 3;
    // DOWN does not turn the page. With five entries and the cursor on slot 3, slot 6 is past slot
    // 4, so it stops on slot 4 and takes page_last as the index.
    if (t.frame > t.last_frame) {
      t.frame = t.last_frame;
      t.index = t.page_last;
    } else {
      t.index += 3;
      if (t.index > t.count - 1) t.index = 0;
    }
  }
  thumb_select_cur();
  thumb_highlight_update();
  return 0;
}

// Opens what the list itself calls current, not names[] or t.index. Returns 1 for a refused sample
// rate, a negative answer if the list read failed, and otherwise mostly 0, even when nothing was
// opened.
int thumb_open_selected() {
  THUMB_TAB& t = cur_tab();
  u16 name[N] = {};
  uint32_t mark = 0;
  int32_t rc = 0;
  switch (t.id) {
    case THUMB_TAB_PLAYLIST: rc = AMP_plist_get_cur_name(name); break;
    case THUMB_TAB_AUDIO: rc = thumb_get_cur_audio_file(name); break;
    case THUMB_TAB_CHAPTER:
      rc = AMP_plist_get_cur_mark(reinterpret_cast<uintptr_t>(name), N,
                                  reinterpret_cast<uintptr_t>(&mark));
      break;
    default: rc = AMP_dmf_get_cur_file(t.vrtype, name, NAME_BYTES); break;
  }
  const media_t m = media_of(name);
  if (m.rc < 0) return rc;
  auto go = [](int app) { return thumb_hooks.switch_to(app); };
  switch (m.type()) {
    case 1:
      if (capability(m) == -1) break;
      if (t.id == THUMB_TAB_CHAPTER) go(thumb_status.m_action == -1 ? 30 : 39);
      else if (t.id == THUMB_TAB_MULTI) go(26);
      else go(APP_VIDEO_PLAYER);
      break;
    case 2:
      if (t.id == THUMB_TAB_AUDIO) break;
      go(t.id == THUMB_TAB_MULTI ? 26 : APP_IMAGE_PLAYER);
      break;
    case 3: {
      uint32_t len = 0;
      while (name[len]) ++len;
      // Setting bit 0x20 folds ASCII capitals, so 'P' (0x50) becomes 'p' (0x70). The last three
      // letters are compared without the dot, and such files are not opened.
      const bool pcm = len >= 3 && (name[len - 3] | 0x20) == u'p' && (name[len - 2] | 0x20) == u'c' &&
                       (name[len - 1] | 0x20) == u'm';
      if (pcm) break;
      const uint32_t rate = m.w[3];  // the sound information: word 3 the sample rate
      // On output device 2 a file at 22050 is refused with 1 instead of being opened; other
      // devices take any rate.
      if (app_vout.dev == 2 && rate != 32000 && rate != 44100 && rate != 48000) return 1;
      go(31);
      break;
    }
    case 4: {
      static u16 first[N];
      if (rc < 0) break;
      if (AMP_plist_cmd19(reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(first),
                          N) < 0)
        break;
      media_t f = media_of(first);
      if (f.rc < 0) return -1;
      if (capability(f) != -1) {
        // A newly opened playlist starts at its first mark, not at the position left by the one
        // before.
        thumb_tabs[THUMB_TAB_CHAPTER].index = 0;
        go(37);
      }
      break;
    }
    default: break;
  }
  return rc < 0 ? rc : 0;
}

// ---- sound files ----

int thumb_get_nth_audio_file(char16_t* out, int n) {
  u16 full[N];
  int rc = find_sound(true, full);
  for (int i = 0; rc == 0 && i < n; ++i) rc = find_sound(false, full);
  if (rc == 0) copy16(out, full);
  return rc;
}

int thumb_get_cur_audio_file(char16_t* out) {
  return thumb_get_nth_audio_file(out, thumb_shared.audio_index);
}
int thumb_get_next_audio_file(char16_t* out) {
  const int c = thumb_shared.audio_count;
  // The index wraps and is stored before the file is looked up, so it stays moved even if the
  // lookup fails.
  thumb_shared.audio_index = thumb_shared.audio_index + 1 >= c ? 0 : thumb_shared.audio_index + 1;
  return thumb_get_cur_audio_file(out);
}
int thumb_get_prev_audio_file(char16_t* out) {
  const int c = thumb_shared.audio_count;
  thumb_shared.audio_index = thumb_shared.audio_index <= 0 ? c - 1 : thumb_shared.audio_index - 1;
  return thumb_get_cur_audio_file(out);
}
int thumb_set_cur_audio_index(int index) {
  // Stored without a range check. thumb_tab_count later lowers an index past the end, but does not
  // raise a negative one.
  thumb_shared.audio_index = index;
  return 0;
}
int thumb_get_cur_audio_index() { return thumb_shared.audio_index; }

// Restarts the shared search, so it must not be called in the middle of a find_sound walk.
int thumb_count_audio_files() {
  u16 full[N];
  int rc = find_sound(true, full);
  if (rc != 0) return 0;
  int n = 1;
  while (find_sound(false, full) == 0) ++n;
  return n;
}

int thumb_delete_audio_file(const char16_t* path) {
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_STAT st{};
  if (ff_fstat(reinterpret_cast<const char*>(path), &st) != 0) return -1;
  AMP_async_cmd09(path, 0x07000003, 0, 0);
  --thumb_shared.audio_count;
  // The index moves when the last file goes: 5 files with index 4 become 4 files with index 3.
  // Index 0 stays 0, even with no files left.
  if (thumb_shared.audio_index >= thumb_shared.audio_count && thumb_shared.audio_index != 0)
    --thumb_shared.audio_index;
  return 0;
}

// Bit 0 of the attributes is the read-only bit. When the file cannot be found, *flag keeps its old
// value.
int thumb_file_read_only(const char16_t* path, int* flag) {
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_STAT st{};
  if (ff_fstat(reinterpret_cast<const char*>(path), &st) != 0) return -1;
  *flag = (st.attr & 0x01) ? 1 : 0;
  return 0;
}

// ---- plug messages ----

namespace {
// The device is refreshed before the video mode is set, and the sound output is chosen last.
void player_output_update() {
  app_vout_device_update();
  app_set_vout_mode(app_get_vout_mode_720p());
  app_audio_output_select();
}
}  // namespace

int thumb_usb_cable_in(APP_DESC& rec) {
  // The same preference as in the recorder's cable_in picks the target, but the switch goes
  // through the given application, and the stage drops to 1 after it.
  switch (user_pref.u8(0x4E)) {
    case 0:
    case 3:
      rec.switch_op(APP_MSC);
      sys_status.boot_stage = 1;
      break;
    case 1: rec.switch_op(47); break;
    case 2: rec.switch_op(APP_USB_IMAGE); break;
    default: break;
  }
  return 0;
}

int thumb_plug_event(uint32_t msg) {
  switch (msg) {
    case 0x00120000:
      // Preference 0x0C is parked in 0x8C at plug-in and restored by 0x00120001, so the pair has
      // to arrive in that order.
      user_pref.set32(0x8C, user_pref.u32(0x0C));
      break;
    case 0x00120001:
      user_pref.set32(0x0C, user_pref.u32(0x8C));
      break;
    case 0x0012000A:
    case 0x0012000C:
      AMP_display_set_mirror(0);
      player_output_update();
      break;
    case 0x0012000B:
    case 0x0012000D:
    case 0x0012000F: player_output_update(); break;
    case 0x0012000E:
      AMP_display_set_mirror(0);
      player_output_update();
      break;
    case 0x00120010: thumb_hooks.switch_to(53); break;
    case 0x00120011:
    case 0x00120014: {
      const uint8_t c = thumb_status.jack_choice;
      APP_DESC* cur = app_cur();
      // The stored choice is turned into the message it stands for and given to the running
      // application: 1 becomes 0x00120001, 2 becomes 0x00120013, 3 becomes 0x0012000F. None of
      // them leads back to this case.
      const uint32_t pass = c == 1 ? 0x00120001 : c == 2 ? 0x00120013 : c == 3 ? 0x0012000F : 0;
      if (pass && cur) cur->on_message(pass, 0, 0);
      else dly_tsk(0);
      // Cleared after use, so a choice answers one jack message and does not carry over to the
      // next.
      thumb_status.jack_choice = 0;
      break;
    }
    case 0x00120012:
    case 0x00120013: app_audio_output_select(); break;
    default: break;
  }
  return 0;
}
