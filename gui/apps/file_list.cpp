// The five-row file lists: application 33 over the sound files of AUDIO, 34 over the camera's
// sound list, 35 toggling the read-only attribute of the listed files, and the protection of the
// whole listed folder for the setup menu.
#include "apps/file_list.h"

#include <algorithm>
#include <cstdio>

#include "appfw/amp_gfx.h"
#include "apps/app_dialog.h"
#include "apps/thumb.h"
#include "ff.h"
#include "ffuc.h"
#include "hmi.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

// Runs three applications over one paged five-row list: two file lists and a screen that toggles
// the read-only attribute of the listed files. Their descriptors share one message handler, one
// start path and one stop, and fl.active says which of them is served. After the players answer
// with message 7, a file list is counted, loaded one page at a time and drawn. Moves change
// L.index first, because the page numbers and names are derived from it, and then recolour the
// rows. file_list_install must run before anything else, since it fills app_table.
FILE_LIST_T FILE_LIST;

namespace {

using u16 = char16_t;
constexpr uint32_t N = 64, NAME_BYTES = N * 2;
constexpr int APP_AUDIO_LIST = 33, APP_SOUND_LIST = 34, APP_PROTECT = 35;
constexpr uint32_t VR_SOUND = 1;
constexpr uint32_t OBJ_NAME = 0x59, OBJ_TIME = 0x5F, OBJ_MARK = 0x65, OBJ_PICK = 0x49,
                   OBJ_MSG = 0x39, OBJ_PAGE = 0x4F, OBJ_TITLE = 0x51, OBJ_INFO = 0x52;
constexpr uint32_t STR_NAME = 914, STR_TIME = 922, STR_R = 0x1AE, STR_BLANK = 0x11,
                   STR_NO_FILES = 0x16;
enum : uint32_t { F_ALL_Q = 0x1, F_DEL_Q = 0x2, F_DELETING = 0x4, F_MSG = 0x8 };
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;

constexpr int IDS[3] = {APP_AUDIO_LIST, APP_SOUND_LIST, APP_PROTECT};
struct {
  APP_DESC rec[3];
  // Set by the start functions before anything else, since me(), cur_id() and sound_dmf() depend
  // on it.
  int active;  // which of the three runs
  // For a delete-all run that goes file by file: the files not yet requested, and the count it
  // began with.
  int32_t outstanding, total;
} fl;
int cur_id() { return IDS[fl.active]; }

FILE_LIST_T& L = FILE_LIST;

bool listing() { return app_cur_id == APP_AUDIO_LIST || app_cur_id == APP_SOUND_LIST; }
// Application 35 has no file source of its own, so it takes that of the list it was entered from.
bool sound_dmf() {
  return cur_id() == APP_SOUND_LIST || (cur_id() == APP_PROTECT && fl.rec[2].previous == APP_SOUND_LIST);
}
APP_DESC& me() { return fl.rec[fl.active]; }

// Entry i's name (0-based) of the current list into `out`; false when it cannot be read.
bool entry_name(int32_t i, u16* out) {
  if (!sound_dmf()) return thumb_get_nth_audio_file(out, i) == 0;
  // Walking to entry i moves the AMP cursor, so the current file is saved here and put back
  // afterwards; an empty name means there is nothing to restore. Entry 3 costs one first call and
  // three next calls.
  u16 cur[N] = {};
  if (AMP_dmf_get_first_file(VR_SOUND, out, NAME_BYTES) < 0) return false;
  AMP_dmf_get_cur_file(VR_SOUND, cur, NAME_BYTES);
  for (int32_t k = 0; k < i; ++k) AMP_dmf_get_next_file(VR_SOUND, out, NAME_BYTES);
  if (cur[0]) AMP_dmf_set_cur_file(VR_SOUND, cur);
  return true;
}

bool read_only(const u16* path) {
  // The path is 16-bit text behind a char pointer, so the file calls must read it as wide while
  // this scope lives.
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_STAT st{};
  // Bit 0 of the FAT attribute byte is read-only. A file that cannot be examined counts as
  // writable.
  return ff_fstat(reinterpret_cast<const char*>(path), &st) == 0 && (st.attr & 0x01);
}

void colour_row(int32_t row, bool highlighted, bool used) {
  // Rows are numbered by their name object: row 0x5B gives r = 2 and colours objects 0x5B, 0x61
  // and 0x67.
  const uint32_t r = static_cast<uint32_t>(row) - OBJ_NAME;
  const uint32_t fg = used ? 0 : 0x3C, bg = !used ? 0x3C : highlighted ? 0x160A : 0x161F;
  for (uint32_t o : {OBJ_NAME + r, OBJ_TIME + r, OBJ_MARK + r}) AMP_gobj_set_color(o, fg, bg);
}

void mark_row(int32_t r) {
  AMP_gobj_set_str(OBJ_MARK + static_cast<uint32_t>(r),
                   read_only(L.names[r]) ? STR_R + static_cast<uint32_t>(r) : STR_BLANK);
}

void recolour() {
  // The old row is painted first: in a one-entry list, or after a page redraw, prev_row can equal
  // row and the highlight has to win. A prev_row outside the current page is skipped.
  if (L.prev_row >= L.first_row && L.prev_row <= L.last_row) colour_row(L.prev_row, false, true);
  colour_row(L.row, true, true);
  AMP_gobj_update();
}

}  // namespace

// Derives the page numbers from index and count alone. With 12 files and index 11: page 2,
// page_first 10, on_page 2, page_last 11, pages 3. An empty list gives on_page 0 and a last_row
// one below first_row.
int file_list_page_calc() {
  L.page = L.index / FILE_LIST_ROWS;
  L.page_first = L.page * FILE_LIST_ROWS;
  L.on_page = std::min(L.count - L.page_first, FILE_LIST_ROWS);
  if (L.on_page < 0) L.on_page = 0;
  L.page_last = L.page_first + L.on_page - 1;
  L.pages = L.count / FILE_LIST_ROWS + (L.count % FILE_LIST_ROWS ? 1 : 0);
  L.first_row = static_cast<int32_t>(FILE_LIST_FIRST_ROW);
  L.last_row = static_cast<int32_t>(FILE_LIST_FIRST_ROW) - 1 + L.on_page;
  return 0;
}

int file_list_load() {
  file_list_page_calc();
  // Application 35 stops here with only the page numbers updated, so the names loaded by the list
  // before it stay in place.
  if (!listing()) return 0;
  for (int32_t r = 0; r < FILE_LIST_ROWS; ++r) {
    L.names[r][0] = 0;
    L.ids[r] = 0;
    // An unreadable entry keeps an empty name, which selecting and toggling treat as no file.
    if (r < L.on_page && !entry_name(L.page_first + r, L.names[r])) L.names[r][0] = 0;
  }
  return 0;
}
int file_list_next_page() {
  file_list_load();
  L.row = L.first_row;
  return 0;
}
int file_list_prev_page() {
  file_list_load();
  L.row = L.first_row + (L.index - L.page_first);
  return 0;
}

int file_list_draw_names() {
  for (uint32_t r = 0; r < FILE_LIST_ROWS; ++r)
    for (uint32_t o : {OBJ_NAME + r, OBJ_TIME + r, OBJ_MARK + r}) AMP_gobj_hide(o);
  for (int32_t r = 0; r < L.on_page; ++r) {
    const u16* n = L.names[r];
    const u16* base = n;
    for (const u16* p = n; *p; ++p)
      if (*p == u'\\') base = p + 1;
    AMP_gobj_set_str_text(0, STR_NAME + static_cast<uint32_t>(r), base);
    AMP_gobj_set_str(OBJ_NAME + static_cast<uint32_t>(r), STR_NAME + static_cast<uint32_t>(r));
    uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
    char t[12] = "";
    // Only type 3 takes its time from word 6, divided by 1000, so 65000 gives 65. Other types show
    // the time for 0, and a failed query leaves the text empty.
    if (AMP_get_media_info(n, info) >= 0) gui_time_text(t, info[0] == 3 ? info[6] / 1000 : 0);
    u16 w[12];
    gui_str_to_ustr(w, t);
    AMP_gobj_set_str_text(0, STR_TIME + static_cast<uint32_t>(r), w);
    AMP_gobj_set_str(OBJ_TIME + static_cast<uint32_t>(r), STR_TIME + static_cast<uint32_t>(r));
  }
  const int rc = file_list_draw();
  sys_status.mode_changed = 0;
  return rc;
}

int file_list_draw() {
  L.page = L.index / FILE_LIST_ROWS;
  if (L.count <= 0) {
    AMP_gobj_set_str(OBJ_MSG, STR_NO_FILES);
    AMP_gobj_show(OBJ_MSG);
    AMP_gobj_update();
    return -1;
  }
  file_list_page_calc();
  for (int32_t r = 0; r < FILE_LIST_ROWS; ++r) {
    const int32_t row = L.first_row + r;
    colour_row(row, r == L.index - L.page_first, r < L.on_page);
    if (r >= L.on_page) continue;
    mark_row(r);
    for (uint32_t o : {OBJ_NAME, OBJ_TIME, OBJ_MARK}) AMP_gobj_show(o + static_cast<uint32_t>(r));
    bool picked = false;
    for (int32_t k = 0; k < thumb_pick.count && k < 64 && !picked; ++k) {
      const u16* a = thumb_pick.names[k];
      const u16* b = L.names[r];
      uint32_t i = 0;
      while (i < N && a[i] == b[i] && a[i]) ++i;
      // The loop above stops at the first difference or at a shared terminator, so equality here
      // means the whole name matched; a common prefix is not enough.
      picked = i < N && a[i] == b[i];
    }
    if (picked) AMP_gobj_show(OBJ_PICK + static_cast<uint32_t>(r));
    else AMP_gobj_hide(OBJ_PICK + static_cast<uint32_t>(r));
  }
  L.row = L.prev_row = L.first_row + (L.index - L.page_first);
  app_gui_show_fraction(L.page + 1, L.pages, OBJ_PAGE);
  AMP_gobj_update();
  return 0;
}

// Each list reports the cursor to its own source: the audio list by index, the sound list by file
// name. Application 35 changes neither.
int file_list_select() {
  if (app_cur_id == APP_AUDIO_LIST) thumb_set_cur_audio_index(L.index);
  if (app_cur_id == APP_SOUND_LIST) {
    const int32_t r = L.index - L.page_first;
    if (r >= 0 && r < FILE_LIST_ROWS && L.names[r][0]) AMP_dmf_set_cur_file(VR_SOUND, L.names[r]);
  }
  AMP_gobj_show(OBJ_INFO);
  return 0;
}

namespace {
// The end of every move: the entry made current and the two rows recoloured.
int moved() {
  file_list_select();
  recolour();
  return 0;
}
}  // namespace

int file_list_down() {
  if (L.count <= 0) return -1;
  L.prev_row = L.row;
  ++L.row;
  // With 12 files, moving down from index 4 gives 5 and loads page 1; from index 11 it wraps to 0
  // and loads page 0. When everything fits on one page, only the row wraps.
  if (++L.index > L.count - 1) L.index = 0;
  if (L.row > L.last_row) {
    if (L.pages > 1) {
      file_list_next_page();
      file_list_draw_names();
    } else {
      L.row = L.first_row;
    }
  }
  return moved();
}

int file_list_up() {
  if (L.count <= 0) return -1;
  L.prev_row = L.row;
  --L.row;
  if (--L.index < 0) L.index = L.count - 1;
  if (L.row < L.first_row) {
    if (L.pages > 1) {
      file_list_prev_page();
      file_list_draw_names();
    } else {
      L.row = L.last_row;
    }
  }
  return moved();
}

int file_list_page_down() {
  if (L.count <= 0) return -1;
  // With 12 files, page_last 9 leads to index 10, while page_last 11 would give 12 and wraps to 0.
  L.index = L.page_last + 1 > L.count - 1 ? 0 : L.page_last + 1;
  L.prev_row = L.row;
  file_list_next_page();
  if (L.pages > 1) file_list_draw_names();
  L.row = L.first_row;
  return moved();
}

int file_list_page_up() {
  if (L.count <= 0) return -1;
  // Lands on the last entry of the preceding page, or of the whole list when coming from page 0,
  // which is why the cursor goes to last_row below.
  L.index = L.page_first - 1 < 0 ? L.count - 1 : L.page_first - 1;
  L.prev_row = L.row;
  file_list_prev_page();
  if (L.pages > 1) file_list_draw_names();
  L.row = L.last_row;
  return moved();
}

int file_list_toggle_protect() {
  const int32_t r = L.row - L.first_row;
  if (r < 0 || r >= L.on_page || !L.names[r][0]) return -1;
  const ffuc_scope wide(FFUC_ALWAYS);
  const char* path = reinterpret_cast<const char*>(L.names[r]);
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0) return -1;
  // XOR flips bit 0 and writes the other attributes back as read: 0x20 becomes 0x21, and the next
  // toggle restores 0x20.
  if (ff_attrib(path, st.attr ^ 0x01u) != 0) return -1;
  mark_row(r);
  AMP_gobj_update();
  return 0;
}

int thumb_folder_protect(int protect) {
  const uint32_t mode = protect == 1 ? 0x2001 : 0x4001;
  u16 folder[N] = {};
  uint32_t cut = 0;
  // The folder is whatever precedes the last backslash of the first listed name: D:\AUDIO\A.WAV
  // gives D:\AUDIO. Stopping at N - 1 keeps room for the terminator.
  for (uint32_t i = 0; i + 1 < N && L.names[0][i]; ++i) {
    folder[i] = L.names[0][i];
    if (folder[i] == u'\\') cut = i;
  }
  // Without a listed file there is no folder: the root is never taken for one.
  if (!cut) return -1;
  folder[cut] = 0;
  const ffuc_scope wide(FFUC_ALWAYS);
  uint32_t count = 0;
  const int rc = ff_chmoddir(reinterpret_cast<const char*>(folder),
                             reinterpret_cast<const char*>(u"*"), 0x2007F, mode, &count);
  if (rc == -1) {
    printk("ff_chmoddir failed (%d)", rc);
    return -1;
  }
  // The marks are read back from the files instead of being assumed from the request.
  for (int32_t r = 0; r < L.on_page; ++r) mark_row(r);
  AMP_gobj_update();
  return 0;
}

namespace {

int32_t list_count() {
  if (sound_dmf()) {
    const int32_t n = AMP_dmf_get_total_fnum(VR_SOUND);
    return n > 0 ? n : 0;
  }
  return thumb_count_audio_files();
}

int32_t cur_index() {
  if (!sound_dmf()) return thumb_get_cur_audio_index();
  u16 cur[N] = {};
  if (AMP_dmf_get_cur_file(VR_SOUND, cur, NAME_BYTES) < 0) return 0;
  // The position is 1-based, so 3 becomes index 2; zero or an error selects the first entry.
  const int32_t pos = AMP_dmf_get_file_pos(VR_SOUND, cur);
  return pos > 0 ? pos - 1 : 0;
}

int file_list_start() {
  if (!thumb_card_usable()) return -1;
  L.count = list_count();
  if (cur_id() == APP_AUDIO_LIST) thumb_shared.audio_count = L.count;
  if (L.count <= 0) {
    AMP_gobj_set_str(OBJ_MSG, STR_NO_FILES);
    AMP_gobj_show(OBJ_MSG);
    AMP_gobj_update();
    return 0;
  }
  // The stored position may lie beyond a list that has shrunk, so it is clamped. The early return
  // above guarantees a count of at least 1, without which the bounds of std::clamp would be
  // reversed.
  L.index = std::clamp(cur_index(), 0, L.count - 1);
  file_list_load();
  return file_list_draw_names();
}

int file_list_open() {
  const int32_t r = L.index - L.page_first;
  if (r < 0 || r >= FILE_LIST_ROWS) return -1;
  uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
  if (AMP_get_media_info(L.names[r], info) < 0) return -1;
  if (info[0] != 3) return -1;
  return me().switch_op(cur_id() == APP_SOUND_LIST ? 29 : 31);
}

void busy_step(int32_t) { gui_busy_box_step(); }

gui_dialog_t& del_q();
gui_dialog_t& all_q();
gui_dialog_t& msg_box();

void set_flag(uint32_t f, bool on) {
  if (on) me().app_flags |= f;
  else me().app_flags &= ~f;
}

// Requests one delete of a delete-all run. Entry 0 is taken each time, because the files that
// remain are numbered from 0 again. A success message leads back here through deleting_ends; a
// failure is posted at once and ends the run.
void delete_next_sound() {
  u16 first[N];
  if (thumb_get_nth_audio_file(first, 0) != 0 || thumb_delete_audio_file(first) < 0) {
    hmi_snd_msg(0x40060001);
    return;
  }
  char t[32];
  // With total 5 and outstanding 5 the title says 1 of 5; the decrement comes afterwards, so the
  // next call says 2 of 5.
  std::snprintf(t, sizeof t, "Deleting %d of %d", static_cast<int>(fl.total - fl.outstanding + 1),
                static_cast<int>(fl.total));
  gui_busy_box_title(t);
  --fl.outstanding;
}

int delete_one() {
  set_flag(F_DEL_Q, false);
  const int32_t r = L.row - L.first_row;
  if (r < 0 || r >= L.on_page) return 0;
  bool ro = false;
  if (sound_dmf()) {
    uint32_t mode = 0;
    AMP_dmf_get_file_mode(VR_SOUND, L.names[r], &mode);
    ro = mode & 1;
  } else {
    int f = 0;
    thumb_file_read_only(L.names[r], &f);
    ro = f != 0;
  }
  if (ro) {
    // G_MODAL is still set from delete_key, so setting F_MSG is enough to route the next keys to
    // this box.
    msg_box().title = "The file is Read-only!";
    set_flag(F_MSG, true);
    return gui_dialog_show(&msg_box());
  }
  set_flag(F_DELETING, true);
  me().gflags |= APP_BUSY;
  gui_busy_box_start("Deleting 1 of 1", 9);
  app_timer_register(TIMER_4HZ, busy_step);
  // Zero outstanding makes a success message end the run instead of requesting another file.
  fl.outstanding = 0;
  // The sound list posts its own result right after the call, while the audio path posts only an
  // immediate failure and otherwise waits for the result message.
  if (sound_dmf()) hmi_snd_msg(AMP_dmf_del_file(VR_SOUND, L.names[r]) < 0 ? 0x40060001 : 0x40060000);
  else if (thumb_delete_audio_file(L.names[r]) < 0) hmi_snd_msg(0x40060001);
  return 0;
}
int ask_all() {
  set_flag(F_DEL_Q, false);
  set_flag(F_ALL_Q, true);
  all_q().sel = 2;
  return gui_dialog_show(&all_q());
}
int delete_all() {
  set_flag(F_ALL_Q, false);
  set_flag(F_DELETING, true);
  me().gflags |= APP_BUSY;
  gui_busy_box_start("Deleting", 9);
  app_timer_register(TIMER_4HZ, busy_step);
  if (sound_dmf()) {
    fl.outstanding = 0;
    hmi_snd_msg(AMP_dmf_del_all_files(VR_SOUND, 0, 1) < 0 ? 0x40060001 : 0x40060000);
  } else {
    fl.outstanding = fl.total = L.count;
    delete_next_sound();
  }
  return 0;
}
int cancel() {
  me().app_flags &= ~(F_DEL_Q | F_ALL_Q);
  me().gflags &= ~(G_MODAL | 0x40u);
  return 0;
}
int msg_ok() {
  set_flag(F_MSG, false);
  me().gflags &= ~G_MODAL;
  // The list is counted again, because a delete-all run may have removed files before it failed.
  file_list_start();
  return file_list_draw();
}

gui_dialog_t& del_q() {
  static gui_dialog_t d{2, "Delete this file?", 0, 2, 2, {{"All", ask_all}, {"Yes", delete_one}, {"No", cancel}}};
  return d;
}
gui_dialog_t& all_q() {
  static gui_dialog_t d{2, "Delete all files?", 0, 2, 2, {{"Yes", delete_all}, {nullptr, nullptr}, {"No", cancel}}};
  return d;
}
gui_dialog_t& msg_box() {
  static gui_dialog_t d{1, "Delete failed!", 0, 2, 2, {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", msg_ok}}};
  return d;
}

// A success with files outstanding requests the next one; otherwise the timer and busy box are
// torn down before the outcome is shown. On failure G_MODAL stays set, so the message box receives
// keys until msg_ok clears it.
void deleting_ends(bool ok) {
  if (ok && fl.outstanding > 0) {
    delete_next_sound();
    return;
  }
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
  set_flag(F_DELETING, false);
  me().gflags &= ~APP_BUSY;
  if (!ok) {
    msg_box().title = "Delete failed!";
    set_flag(F_MSG, true);
    gui_dialog_show(&msg_box());
    return;
  }
  me().gflags &= ~G_MODAL;
  file_list_start();
  file_list_draw();
}

void delete_key() {
  if (L.count <= 0 || !thumb_card_usable() || me().child) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(3, 1);
    return;
  }
  if (gui_dialog_shown()) return;
  me().gflags |= G_MODAL;
  set_flag(F_DEL_Q, true);
  del_q().sel = 2;
  gui_dialog_show(&del_q());
}

void hide_rows() {
  for (uint32_t o : {OBJ_INFO, OBJ_PAGE}) AMP_gobj_hide(o);
  for (uint32_t o = OBJ_NAME; o < OBJ_MARK + FILE_LIST_ROWS; ++o) AMP_gobj_hide(o);
  AMP_gobj_update();
}

// Filters before dispatching: while a delete runs, only its two result messages are acted on, and
// an open dialog is offered each message first. One it does not take, shown by a nonzero return,
// continues to the switch.
int list_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& r = me();
  if (!(r.gflags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  const bool protect = cur_id() == APP_PROTECT;
  if (r.app_flags & F_DELETING) {
    if (msg == 0x40060000 || msg == 0x40060001) deleting_ends(msg == 0x40060000);
    return 0;
  }
  if (r.gflags & G_MODAL) {
    gui_dialog_t* d = (r.app_flags & F_MSG) ? &msg_box() : (r.app_flags & F_ALL_Q) ? &all_q()
                      : (r.app_flags & F_DEL_Q) ? &del_q() : nullptr;
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  const bool usable = thumb_card_usable();
  const bool idle = !(r.gflags & APP_BUSY);
  auto back = [&] { return r.previous == APP_SOUND_LIST ? APP_SOUND_LIST : APP_AUDIO_LIST; };
  switch (msg) {
    case 7:
      // The first answer of the players makes the list ready and draws it at once: the players
      // may not answer a second time.
      if (!(r.gflags & APP_READY)) {
        r.gflags |= APP_READY;
        app_check_special();
      }
      app_do_blocked();
      gui_card_state_msg_show();
      if (!usable) return 0;
      if (protect) {
        for (uint32_t o : {OBJ_TITLE, OBJ_INFO}) AMP_gobj_show(o);
        file_list_draw();
      } else if (file_list_start() < 0) {
        r.gflags &= ~APP_BUSY;
      }
      return 0;
    case 0xFFFE0003:
      if (idle && L.count > 0 && usable) file_list_up();
      return 0;
    case 0xFFFE0002:
      if (idle && L.count > 0 && usable) file_list_down();
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (!idle) return 0;
      // With nothing to page through, these keys leave application 35 for the list it came from,
      // or for 33 by default.
      if (protect && L.count <= 0) {
        r.switch_op(back());
        return 0;
      }
      if (usable) (msg == 0xFFFE0000 ? file_list_page_up : file_list_page_down)();
      return 0;
    case 0xFFFE0011:
      if (!idle || L.count <= 0 || !usable) return 0;
      if (!protect) {
        file_list_open();
      } else if (sys_status.card_wp) {
        gui_status_msg_show(3, 1);
      } else {
        file_list_toggle_protect();
      }
      return 0;
    case 0xFFFE0010:
      if (!protect) r.switch_op(4);
      else if (r.previous == APP_AUDIO_LIST || r.previous == APP_SOUND_LIST) r.switch_op(r.previous);
      return 0;
    case 0xFFFE0026:
      if (!protect && idle) delete_key();
      return 0;
    case 0x40040007:
      if (protect) r.gflags &= ~APP_BUSY;
      return 0;
    case 0xF0020003:
      if (protect) r.gflags &= ~APP_BUSY;
      else if (r.gflags & APP_READY) usable ? (void)file_list_start() : (void)gui_card_state_msg_show();
      return 0;
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      app_card_removed_while_busy();
      [[fallthrough]];
    case 0xF0020004:
      r.gflags &= ~APP_BUSY;
      hide_rows();
      if (protect) {
        AMP_play_ctrl(0x130, 0);
        r.switch_op(r.previous > 0 ? r.previous : APP_AUDIO_LIST);
      }
      return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014) {
        // Held back until the application is ready. There is a single slot, so a later message
        // replaces an earlier one.
        if (!(r.gflags & APP_READY)) thumb_status.pending_plug_msg = msg;
        else thumb_plug_event(msg);
      }
      return 0;
  }
}

int list_start() {
  APP_DESC& r = me();
  r.gflags |= G_FIRST;
  // Skipped while APP_STARTED is still set, so a repeated start goes straight to drawing. Until
  // APP_READY is set as well, drawing is left to message 7.
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    user_pref.set8(5, 3);
    if (cur_id() == APP_PROTECT) AMP_play_ctrl(0x130, 0);
    else thumb_status.m_action = -1;
    AMP_config(STM_PLAY, STM_PHOTO_PLYR | STM_SOUND_PLYR);
  }
  if (!thumb_card_usable()) {
    AMP_gobj_hide(OBJ_INFO);
    gui_card_state_msg_show();
  } else if (r.gflags & APP_READY) {
    if (cur_id() == APP_PROTECT) file_list_draw();
    else file_list_start();
  }
  return 0;
}

int start_audio_list() {
  fl.active = 0;
  return list_start();
}
int start_sound_list() {
  fl.active = 1;
  return list_start();
}
int start_protect() {
  fl.active = 2;
  return list_start();
}

int list_stop() {
  hide_rows();
  AMP_gobj_hide_all();
  if (!(me().gflags & APP_READY)) {
    me().gflags &= ~G_MODAL;
    gui_dialog_hide();
  }
  AMP_gobj_update();
  return 0;
}

}  // namespace

void file_list_install() {
  fl = {};
  L = {};
  int (*const starts[3])() = {start_audio_list, start_sound_list, start_protect};
  for (int i = 0; i < 3; ++i) {
    fl.rec[i] = APP_DESC{IDS[i], 1, 0, 0, 0, 0, 0, list_on_message, app_switch, starts[i], list_stop};
    // app_table keeps pointers into fl, so the records must stay in static storage. Calling
    // install again resets all three and the list.
    app_table[IDS[i]] = &fl.rec[i];
  }
}
