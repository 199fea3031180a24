// The carousel (38): five motion thumbnails of neighbouring files of the card's mixed list, the
// current file in the middle; UP and DOWN move it one file, the middle movie's thumbnail runs
// through the movie a second at a time, a middle photo is shown as its main image, SET opens the
// multi-file player, and a file (or all) can be deleted.
#include <cstdio>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_dialog.h"
#include "apps/app_vout.h"
#include "apps/pick_edit.h"
#include "apps/thumb.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

#include "pick_list.h"

// Steps a movie's thumbnail on by 1000 ms and returns to 100 once past the end. With a duration of
// 3500 the times run 100, 1100, 2100, 3100, and then 4100 is too far and gives 100.
uint32_t carousel_motion_next(uint32_t time_ms, uint32_t duration_ms) {
  const uint32_t next = time_ms + 1000;
  return next > duration_ms ? 100 : next;
}


namespace {

using u16 = char16_t;
constexpr int APP_CAROUSEL = 38, APP_MULTI = 26, APP_MENU = 4;
constexpr uint32_t VR_ALL = 3;
constexpr uint32_t NAME_BYTES = THUMB_NAME_UNITS * 2;
// The G_ bits live in gflags and the F_ bits in app_flags. The two sets share values, so a bit
// tested in the wrong word means something else.
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40, G_DELETING = 0x80;
enum : uint32_t { F_MSG = 0x1, F_ALL_Q = 0x2, F_ONE_Q = 0x4, F_DELETING = 0x8, F_BAR = 0x10,
                  F_PAUSED = 0x20, F_MAIN = 0x40 };
constexpr uint32_t OBJ_BAR1 = 0x70, OBJ_BAR2 = 0x71, OBJ_KIND = 0x72, OBJ_MOTION = 0x73,
                   OBJ_INFO = 0x58, OBJ_POS = 0x50, OBJ_MSG = 0x39;
constexpr uint32_t BMP_BLANK = 0x9D, BMP_MOVIE = 0x128, BMP_PHOTO = 0x70, BMP_PAUSED = 0xF1,
                   BMP_RUNNING = 0xF2;
constexpr uint32_t STR_CARD_PROTECTED = 0x1A;
constexpr u16 INVALID[] = u"Z:\\invalid.jpg";

// The page's whole state, one instance for the program. Cells run from 0 to 4 in list order with
// the current file at 2; deferred_open remembers a SET that came while a drawing was under way.
struct {
  APP_DESC rec;
  uint8_t layout;
  int32_t count;
  int32_t deferred_open;
  int32_t blink;
  amp_carousel_t cells;
  uint32_t vrtype;
  uint32_t info[GUI_MEDIA_INFO_WORDS];
} cs;

// Declared ahead because the button handlers and the dialogs refer to each other. Each function
// returns one static dialog, so changes to its title or selection last until set again.
gui_dialog_t& one_q();
gui_dialog_t& all_q();
gui_dialog_t& msg_dlg();

bool ready() { return cs.rec.gflags & APP_READY; }
// Marks whichever application is current, which need not be this one; open_middle tests the busy
// bit in the carousel's own record.
void set_cur_busy(bool on) {
  if (APP_DESC* cur = app_cur()) {
    if (on) cur->gflags |= APP_BUSY;
    else cur->gflags &= ~APP_BUSY;
  }
}
bool card_ok() { return thumb_card_usable(); }
u16* middle() { return cs.cells.names[2]; }

// 1 a playable movie, 2 a photo, 0 anything else or unreadable.
int kind_of(const u16* name, uint32_t* info) {
  if (!name[0]) return 0;
  if (edit_movie_playable(name, info)) return 1;
  // Reads the kind from info after a refused movie check, so it relies on edit_movie_playable
  // filling info even when its answer is no.
  return info[0] == 2 ? 2 : 0;
}

uint32_t photo_bits(const uint32_t* info) {
  uint8_t o = 0;
  // Takes byte 20 of the info block, the first byte of word 5, and turns 6, 8 and 3 into the
  // cell's bits; other values give 0.
  std::memcpy(&o, reinterpret_cast<const uint8_t*>(info) + 20, 1);
  return o == 6 ? 0x1000 : o == 8 ? 0x2000 : o == 3 ? 0x3000 : 0;
}

// The name a cell shows for a file: its own, or the substitute picture for one that cannot be
// read or played.
void cell_name(uint32_t cell, const u16* name) {
  // A buffer of its own, so that filling the cells leaves cs.info, which describes the middle
  // file, unchanged.
  static uint32_t info[GUI_MEDIA_INFO_WORDS];
  cs.cells.bits[cell] = 0;
  const bool readable = name[0] && AMP_get_media_info(name, info) >= 0;
  const bool refused = readable && info[0] == 1 && !edit_movie_playable(name, info);
  const u16* use = !name[0] ? u"" : (!readable || refused) ? INVALID : name;
  // Zeroing the whole name first supplies the terminator: the copy stops one unit short of the
  // array, so a longer name is cut.
  std::memset(cs.cells.names[cell], 0, sizeof cs.cells.names[cell]);
  for (uint32_t i = 0; use[i] && i + 1 < THUMB_NAME_UNITS; ++i) cs.cells.names[cell][i] = use[i];
  if (readable && info[0] == 2) cs.cells.bits[cell] = photo_bits(info);
}

// The cells as the log shows them: each cell's file name after its folder, "-" for an empty one.
void log_cells() {
  // Each cell adds at most a space and 20 characters, so the line needs no more than 9 + 5 * 21 +
  // 1 = 115 of its 136 bytes.
  char line[5 * 24 + 16] = "carousel:";
  size_t at = std::strlen(line);
  for (const auto& n : cs.cells.names) {
    const u16* base = n;
    for (const u16* p = n; *p; ++p)
      if (*p == u'\\') base = p + 1;
    line[at++] = ' ';
    if (!*base) line[at++] = '-';
    for (uint32_t i = 0; base[i] && i < 20; ++i) line[at++] = static_cast<char>(base[i]);
  }
  line[at] = 0;
  printk("%s", line);
}

// Mode 0 blanks the kind icon, 1 shows the bar, 2 hides it, 3 refreshes its contents from the
// list's current file, and 4 and 5 show and hide the status message. Mode 3 does not show the
// objects, so cells_drawn follows it with mode 1.
void info_bar(int mode) {
  static const uint32_t BAR[] = {OBJ_BAR1, OBJ_BAR2, OBJ_KIND, OBJ_INFO, OBJ_POS, OBJ_MOTION};
  switch (mode) {
    case 0: AMP_gobj_set_bmp(OBJ_KIND, BMP_BLANK); break;
    case 1:
      for (uint32_t o : BAR) AMP_gobj_show(o);
      break;
    case 2:
      for (uint32_t o : BAR) AMP_gobj_hide(o);
      break;
    case 3: {
      app_get_cur_play_file(cs.vrtype);
      static u16 name[THUMB_NAME_UNITS];
      AMP_dmf_get_cur_file(cs.vrtype, name, NAME_BYTES);
      app_gui_show_fraction(AMP_dmf_get_file_pos(cs.vrtype, name) + 1, cs.count, OBJ_POS);
      switch (kind_of(name, cs.info)) {
        case 1:
          AMP_gobj_set_bmp(OBJ_KIND, BMP_MOVIE);
          AMP_gobj_set_bmp(OBJ_MOTION, (cs.rec.app_flags & F_PAUSED) ? BMP_PAUSED : BMP_RUNNING);
          break;
        case 2:
          AMP_gobj_set_bmp(OBJ_KIND, BMP_PHOTO);
          AMP_gobj_set_bmp(OBJ_MOTION, BMP_BLANK);
          break;
        default:
          AMP_gobj_set_bmp(OBJ_KIND, BMP_BLANK);
          AMP_gobj_set_bmp(OBJ_MOTION, BMP_BLANK);
          break;
      }
      break;
    }
    case 4: gui_status_msg_show(2, 0); break;
    case 5: gui_status_msg_hide(); break;
    default: break;
  }
  AMP_gobj_update();
}

void motion_tick(int32_t reason);

void start_motion() {
  const int k = kind_of(middle(), cs.info);
  // A paused movie, a photo already shown as its main image and a cell of neither kind get no
  // timer.
  if ((k == 1 && !(cs.rec.app_flags & F_PAUSED)) || (k == 2 && !(cs.rec.app_flags & F_MAIN)))
    app_timer_register(TIMER_1HZ, motion_tick);
}
void stop_motion() { app_timer_unregister(TIMER_1HZ, motion_tick); }

void motion_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK || !app_switch_ready()) return;
  switch (kind_of(middle(), cs.info)) {
    case 1:
      cs.cells.time[2] = carousel_motion_next(cs.cells.time[2], cs.info[4]);
      printk("carousel: motion time %u", static_cast<unsigned>(cs.cells.time[2]));
      AMP_play_hist_set_time(cs.layout, cs.cells, 2);
      // Busy until the redraw is reported and cells_drawn clears it; a SET in between is put off
      // rather than acted on.
      set_cur_busy(true);
      break;
    case 2:
      stop_motion();
      if (!(cs.rec.app_flags & F_MAIN)) {
        // A photo needs the timer once only: the first tick brings up the main image, and F_MAIN
        // keeps start_motion from arming it again.
        cs.rec.app_flags |= F_MAIN;
        AMP_play_hist_select(cs.layout, cs.cells, 2);
      }
      break;
    default: stop_motion(); break;
  }
}

}  // namespace

// The five cells around the current file, walked from the list; -1 with no file.
int carousel_fill() {
  cs.count = AMP_dmf_get_total_fnum(cs.vrtype);
  if (cs.count <= 0) {
    printk("No file(s) in current media root!");
    set_cur_busy(false);
    return -1;
  }
  info_bar(5);
  AMP_play_hist_reset();
  static u16 name[THUMB_NAME_UNITS], cur[THUMB_NAME_UNITS];
  if (AMP_dmf_get_cur_file(cs.vrtype, cur, NAME_BYTES) < 0 || !cur[0]) {
    printk("No file(s) in current media root!");
    set_cur_busy(false);
    return -1;
  }
  set_cur_busy(true);
  // With F_BAR cleared, the next cells_drawn refreshes the bar and restarts the motion; with
  // F_MAIN cleared, a middle photo gets its main image again.
  cs.rec.app_flags &= ~(F_BAR | F_MAIN);
  std::memcpy(name, cur, sizeof name);
  int steps = 0;
  // Walks up to two files past the current one, then fills the cells backwards from 4. If only one
  // file follows, steps is 1 and empty is 1: cell 4 stays blank, cell 3 takes that file and the
  // current one lands in cell 2. A list of one file leaves just cell 2 filled.
  while (steps < 2 && AMP_dmf_is_last_file(cs.vrtype, name) != 1) {
    AMP_dmf_get_next_file(cs.vrtype, name, NAME_BYTES);
    ++steps;
  }
  int empty = 2 - steps;
  bool wrapped = false;
  for (int cell = 4; cell >= 0; --cell) {
    cs.cells.time[cell] = 100;
    if (empty > 0 || wrapped) {
      cell_name(static_cast<uint32_t>(cell), u"");
      if (empty > 0) --empty;
      continue;
    }
    cell_name(static_cast<uint32_t>(cell), name);
    AMP_dmf_get_prev_file(cs.vrtype, name, NAME_BYTES);
    // Stepping back from the list's first file wraps to its last: the lower cells stay empty.
    if (cell <= 2 && AMP_dmf_is_last_file(cs.vrtype, name) == 1) wrapped = true;
  }
  // Sets the current file back to the one the walk started from, whatever the lookups did to the
  // list's position.
  AMP_dmf_set_cur_file(cs.vrtype, cur);
  log_cells();
  AMP_play_hist_show(cs.layout, cs.cells, 0);
  return 0;
}

namespace {

void move(bool up) {
  static u16 name[THUMB_NAME_UNITS];
  AMP_dmf_get_cur_file(cs.vrtype, name, NAME_BYTES);
  // At either end of the list the key is ignored before anything is stopped, so the middle file's
  // motion goes on.
  if (up ? AMP_dmf_is_last_file(cs.vrtype, name) == 1 : AMP_dmf_is_first_file(cs.vrtype, name) == 1)
    return;
  stop_motion();
  if (cs.count <= 0 || !card_ok()) return;
  set_cur_busy(true);
  cs.rec.app_flags &= ~(F_BAR | F_MAIN);
  const u16* outer = cs.cells.names[up ? 4 : 0];
  static u16 fresh[THUMB_NAME_UNITS];
  fresh[0] = 0;
  if (outer[0]) {
    // The outer cell holds the file itself unless it shows the substitute picture: find the
    // file next to the middle one instead of trusting the cell's name.
    std::memcpy(fresh, name, sizeof fresh);
    // The cell coming into view lies three files from the old middle. Moving up from file 5, cells
    // 3 to 7 become 4 to 8, and 8 is 5 + 3. If the list ends at 7, the third hop fails and the
    // cell is left empty.
    const int hops = 3;
    bool end = false;
    for (int i = 0; i < hops && !end; ++i) {
      if (up ? AMP_dmf_is_last_file(cs.vrtype, fresh) == 1
             : AMP_dmf_is_first_file(cs.vrtype, fresh) == 1) {
        end = true;
        break;
      }
      if (up) AMP_dmf_get_next_file(cs.vrtype, fresh, NAME_BYTES);
      else AMP_dmf_get_prev_file(cs.vrtype, fresh, NAME_BYTES);
    }
    if (end) fresh[0] = 0;
  }
  // Name, time and bits move together, and the copy runs towards the freed cell so that no cell is
  // overwritten before it has been read.
  if (up) {
    for (int k = 0; k < 4; ++k) {
      std::memcpy(cs.cells.names[k], cs.cells.names[k + 1], sizeof cs.cells.names[k]);
      cs.cells.time[k] = cs.cells.time[k + 1];
      cs.cells.bits[k] = cs.cells.bits[k + 1];
    }
  } else {
    for (int k = 4; k > 0; --k) {
      std::memcpy(cs.cells.names[k], cs.cells.names[k - 1], sizeof cs.cells.names[k]);
      cs.cells.time[k] = cs.cells.time[k - 1];
      cs.cells.bits[k] = cs.cells.bits[k - 1];
    }
  }
  const uint32_t freed = up ? 4 : 0;
  cell_name(freed, fresh);
  cs.cells.time[freed] = 100;
  // The new middle file: the neighbour of the old one.
  if (up) AMP_dmf_get_next_file(cs.vrtype, name, NAME_BYTES);
  else AMP_dmf_get_prev_file(cs.vrtype, name, NAME_BYTES);
  // Has to come before info_bar(3), which takes the position and the icons from the list's current
  // file.
  AMP_dmf_set_cur_file(cs.vrtype, name);
  log_cells();
  AMP_play_hist_show(cs.layout, cs.cells, up ? 1 : -1);
  info_bar(3);
}

void open_middle() {
  stop_motion();
  if (cs.count <= 0 || !card_ok()) return;
  // SET during a drawing is only noted; cells_drawn calls this again when the cells are up.
  if (cs.rec.gflags & APP_BUSY) {
    cs.deferred_open = 1;
    return;
  }
  static u16 name[THUMB_NAME_UNITS];
  // The name comes from the list and not from the middle cell, which may hold the substitute
  // picture's name.
  AMP_dmf_get_cur_file(cs.vrtype, name, NAME_BYTES);
  if (AMP_get_media_info(name, cs.info) < 0) return;
  if (cs.info[0] == 1 && !edit_movie_playable(name, cs.info)) return;
  cs.rec.switch_op(APP_MULTI);
}

void cells_drawn() {
  // Busy is cleared before a deferred SET is taken up, or open_middle would only put it off again.
  set_cur_busy(false);
  if (ready()) app_do_blocked();
  if (cs.deferred_open) {
    cs.deferred_open = 0;
    open_middle();
    return;
  }
  // F_BAR lets this run once per fill or move; the redraws that motion_tick causes also end here
  // and must not restart the timer.
  if (!cs.rec.child && card_ok() && !(cs.rec.app_flags & F_BAR)) {
    cs.rec.app_flags |= F_BAR;
    info_bar(3);
    info_bar(1);
    start_motion();
  }
}

void empty_page() {
  AMP_play_ctrl(0x130, 0);
  info_bar(2);
  info_bar(4);
}

void refill() {
  if (ready() && carousel_fill() < 0) empty_page();
}

void busy_step(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_busy_box_step();
}

void protected_blink(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    cs.blink = 0;
    AMP_gobj_hide(OBJ_MSG);
    AMP_gobj_update();
    return;
  }
  if (cs.blink & 1) AMP_gobj_hide(OBJ_MSG);
  else AMP_gobj_show(OBJ_MSG);
  AMP_gobj_update();
  // delete_key shows the message and sets blink to 1. The ticks then hide, show, hide, show and
  // hide it, and the fifth brings the count to 6 and removes the timer, after about 2.5 s.
  if (++cs.blink > 5) app_timer_unregister(TIMER_2HZ, protected_blink);
}

int q_no() {
  cs.rec.gflags &= ~G_MODAL;
  cs.rec.app_flags &= ~(F_ONE_Q | F_ALL_Q);
  // Answering no resumes the motion that delete_key stopped before asking.
  start_motion();
  return 0;
}

void deleting(const char* text) {
  cs.rec.gflags |= APP_BUSY | G_DELETING;
  gui_busy_box_start(text, GUI_BUSY_MAX);
  app_timer_register(TIMER_4HZ, busy_step);
}

int delete_one() {
  static u16 name[THUMB_NAME_UNITS];
  AMP_dmf_get_cur_file(cs.vrtype, name, NAME_BYTES);
  uint32_t mode = 0;
  if (AMP_dmf_get_file_mode(cs.vrtype, name, &mode) >= 0 && mode == 1) {
    msg_dlg().title = "The file is Read-only!";
    // F_MSG replaces F_ONE_Q while G_MODAL stays set, so on_message sends the next keys to the
    // message box. msg_ok later puts the usual title back.
    cs.rec.app_flags = (cs.rec.app_flags & ~F_ONE_Q) | F_MSG;
    return gui_dialog_show(&msg_dlg());
  }
  cs.rec.app_flags = (cs.rec.app_flags & ~F_ONE_Q) | F_DELETING;
  deleting("Deleting 1 of 1");
  // The media-file layer deletes before it answers: its end is told as a job's would be.
  hmi_snd_msg(AMP_dmf_del_file(cs.vrtype, name) < 0 ? 0x40060001 : 0x40060000);
  return 0;
}

int all_asked() {
  cs.rec.app_flags = (cs.rec.app_flags & ~F_ONE_Q) | F_ALL_Q;
  all_q().sel = 2;
  return gui_dialog_show(&all_q());
}

int delete_all() {
  cs.rec.app_flags = (cs.rec.app_flags & ~F_ALL_Q) | F_DELETING;
  deleting("Processing...");
  // Only a failure is reported from here. Otherwise the page stays in F_DELETING until 0x40060000
  // or 0x40060001 arrives.
  if (AMP_dmf_del_all_files(cs.vrtype, 0, 1) < 0) hmi_snd_msg(0x40060001);
  return 0;
}

int msg_ok() {
  msg_dlg().title = "Delete failed!";
  cs.rec.app_flags &= ~F_MSG;
  cs.rec.gflags &= ~G_MODAL;
  app_do_blocked();
  refill();
  return 0;
}

gui_dialog_t& one_q() {
  static gui_dialog_t d{3, "Delete this file?", 0, 2, 2,
                        {{"All", all_asked}, {"Yes", delete_one}, {"No", q_no}}};
  return d;
}
gui_dialog_t& all_q() {
  static gui_dialog_t d{2, "Delete all files?", 0, 2, 2,
                        {{"Yes", delete_all}, {nullptr, nullptr}, {"No", q_no}}};
  return d;
}
gui_dialog_t& msg_dlg() {
  static gui_dialog_t d{1, "Delete failed!", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", msg_ok}}};
  return d;
}

void end_deleting() {
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
}

void delete_key() {
  stop_motion();
  if (sys_status.card_wp) {
    AMP_gobj_set_str(OBJ_MSG, STR_CARD_PROTECTED);
    AMP_gobj_show(OBJ_MSG);
    cs.blink = 1;
    app_timer_register(TIMER_2HZ, protected_blink);
    return;
  }
  if (cs.count <= 0 || !card_ok() || cs.rec.child || gui_dialog_shown()) return;
  cs.rec.gflags |= G_MODAL;
  cs.rec.app_flags |= F_ONE_Q;
  // Button 2 is No. The dialog is static and would otherwise open on the button chosen last time.
  one_q().sel = 2;
  gui_dialog_show(&one_q());
}

void card_gone() {
  stop_motion();
  set_cur_busy(false);
  cs.rec.gflags &= ~G_MODAL;
  cs.rec.app_flags &= ~(F_MSG | F_ALL_Q | F_ONE_Q | F_DELETING);
  gui_status_msg_hide();
  app_timer_unregister(TIMER_2HZ, protected_blink);
  AMP_play_ctrl(0x130, 0);
  info_bar(2);
}

int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(cs.rec.gflags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  // While files are being deleted only the two end messages count; others, keys included, are
  // dropped and not kept for later.
  if (cs.rec.app_flags & F_DELETING) {
    switch (msg) {
      case 0x40060000:
        cs.rec.gflags &= ~(APP_BUSY | G_MODAL | G_DELETING);
        cs.rec.app_flags &= ~F_DELETING;
        end_deleting();
        app_do_blocked();
        refill();
        return 0;
      case 0x40060001:
        // Unlike the successful end, G_MODAL is kept here, because the failure message needs the
        // keys next; msg_ok clears it.
        cs.rec.gflags &= ~(APP_BUSY | G_DELETING);
        cs.rec.app_flags = (cs.rec.app_flags & ~F_DELETING) | F_MSG;
        end_deleting();
        return gui_dialog_show(&msg_dlg());
      default: return 0;
    }
  }
  // The message box goes ahead of the two questions. A message the dialog does not take falls
  // through to the page's own handling below.
  if (cs.rec.gflags & G_MODAL) {
    gui_dialog_t* d = (cs.rec.app_flags & F_MSG)     ? &msg_dlg()
                      : (cs.rec.app_flags & F_ALL_Q) ? &all_q()
                      : (cs.rec.app_flags & F_ONE_Q) ? &one_q()
                                                      : nullptr;
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  switch (msg) {
    case 0x00000008:
      if (!ready()) {
        cs.rec.gflags |= APP_READY;
        thumb_status.mirror_auto_on = 1;
        if (sys_status.mode_changed == APP_CAROUSEL) sys_status.mode_changed = 0;
        AMP_display_set_mirror(0);
        if (thumb_status.next_app_msg_flag == 1) {
          thumb_status.next_app_msg_flag = 0;
          hmi_snd_msg(thumb_status.next_app_msg);
        }
        if (thumb_storage_idle()) app_check_special();
        // Tested again because app_check_special may have led away from this page, in which case
        // nothing is to be drawn.
        if (!ready()) return 0;
      }
      if (thumb_storage_idle()) app_do_blocked();
      app_set_vout_mode(app_get_vout_mode_720p());
      if (app_card_check_status() >= 0 && thumb_storage_idle()) {
        if (carousel_fill() < 0) empty_page();
      } else {
        gui_card_state_msg_show();
      }
      return 0;
    case 0x40040006:
    case 0x40040007: cells_drawn(); return 0;
    case 0x4006000D:
      sys_status.boot_stage = 1;
      if (ready() && !cs.rec.child) {
        gui_msg_box_hide();
        gui_status_msg_show(1, 2);
      }
      set_cur_busy(true);
      return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      set_cur_busy(false);
      gui_status_msg_hide();
      if (app_card_check_status() < 0) {
        sys_status.fwupdate_pending = 0;
        sys_status.mvrecover_pending = 0;
        return 0;
      }
      if (ready()) {
        app_do_blocked();
        // app_do_blocked may run held-back work, so readiness is tested again before the cells are
        // filled.
        if (ready() && carousel_fill() < 0 && !cs.rec.child) empty_page();
      }
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (ready()) move(msg == 0xFFFE0000);
      return 0;
    case 0xFFFE0003:
      // Only a playable movie in the middle can be paused. The flag also outlasts moves, so later
      // movies stand still until the key is pressed again.
      if (!ready() || cs.count <= 0 || !card_ok() || kind_of(middle(), cs.info) != 1) return 0;
      if (cs.rec.app_flags & F_PAUSED) {
        cs.rec.app_flags &= ~F_PAUSED;
        app_timer_register(TIMER_1HZ, motion_tick);
      } else {
        stop_motion();
        cs.rec.app_flags |= F_PAUSED;
      }
      info_bar(3);
      return 0;
    case 0xFFFE0011:
      if (ready()) open_middle();
      return 0;
    case 0xFFFE0010:
      stop_motion();
      // A SET still waiting for the drawing takes precedence, and the menu request is dropped.
      if (!cs.deferred_open) cs.rec.switch_op(APP_MENU);
      return 0;
    case 0xFFFE0026:
      if (ready()) delete_key();
      return 0;
    case 0x00030001:
      if (!ready() || !app_switch_ready()) return 0;
      return thumb_usb_cable_in(cs.rec);
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      app_card_removed_while_busy();
      card_gone();
      return 0;
    case 0xF0020004: card_gone(); return 0;
    case 0xF0030500: app_set_vout_mode(app_get_vout_mode_720p()); return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014) {
        // Before the page is ready only the latest plug message is kept; an earlier one is
        // overwritten.
        if (!ready()) thumb_status.pending_plug_msg = msg;
        else thumb_plug_event(msg);
        return 0;
      }
      dly_tsk(0);
      return 0;
  }
}

int start() {
  APP_DESC& r = cs.rec;
  if (!(r.gflags & G_FIRST)) {
    r.gflags |= G_FIRST;
    if (user_pref.u8(PREF_START_MODE) == 3) app_set_vout_mode(app_get_vout_mode_720p());
    cs.layout = 0;
    cs.vrtype = VR_ALL;
  }
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    user_pref.set8(PREF_START_MODE, 3);
    AMP_config(STM_THUMB, 0);
    thumb_status.thumb_tab = 5;
    info_bar(0);
  }
  // Taken when the page starts again with APP_READY still set, and puts back the bar and motion
  // that stop removed. On a first start the bit is not yet set, and message 0x00000008 does the
  // filling.
  if (ready()) {
    if (app_card_check_status() < 0) {
      gui_card_state_msg_show();
      AMP_play_ctrl(0x130, 0);
      info_bar(2);
    } else if (thumb_storage_idle()) {
      cs.count = AMP_dmf_get_total_fnum(cs.vrtype);
      if (cs.count > 0) {
        info_bar(1);
        start_motion();
      } else {
        empty_page();
      }
    } else {
      gui_status_msg_show(1, 2);
    }
  }
  cs.deferred_open = 0;
  printk("Thumbnail Movie (38) start");
  return 0;
}

int stop() {
  AMP_gobj_hide_all();
  gui_status_msg_hide();
  stop_motion();
  app_timer_unregister(TIMER_2HZ, protected_blink);
  // With APP_READY still set, the pause and an open question outlast the stop; without it both are
  // dropped here.
  if (!ready()) {
    cs.rec.gflags &= ~G_MODAL;
    cs.rec.app_flags &= ~F_PAUSED;
    gui_dialog_hide();
    AMP_play_ctrl(0x130, 0);
  }
  AMP_gobj_update();
  printk("Thumbnail Movie (38) stop");
  return 0;
}

}  // namespace

void carousel_install() {
  cs = {};
  cs.vrtype = VR_ALL;
  // The table keeps a pointer into cs, so the record has to stay at this address; a repeated
  // install clears the state in place.
  cs.rec = APP_DESC{APP_CAROUSEL, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  app_table[APP_CAROUSEL] = &cs.rec;
}
