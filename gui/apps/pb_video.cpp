// The video player (application 27): the current movie of the card opened paused on its first
// picture, SET to play and pause, UP and DOWN to scan (fast while playing, slow while paused),
// previous and next movie, zoom and pan, the volume, the progress bar, what follows the end
// (play one, all, repeat one, repeat all), delete with its confirmation, and the outputs plugged
// while it plays.
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

// 1 is forward and 2 backward; pb_video_play_file turns a 0 into 1 for modes other than 1.
int32_t play_direction = 1;
// 0 means playing and 1 paused, the reverse of what the name suggests; playing() wraps the test.
int32_t play_pause_state = 1;
// A fixed-point factor with 0x100 as normal speed: 0x200 is twice as fast, 0x80 half.
int32_t play_speed = 0x100;
uint32_t play_pos_s = 0;
uint32_t play_total_s = 0;

namespace {

using u16 = char16_t;
constexpr uint32_t VR_VIDEO = 2;
constexpr uint32_t NAME_BYTES = THUMB_NAME_UNITS * 2;
// F_ZOOMED tells that the picture is enlarged, F_PAN that the arrow keys move it instead of
// scanning or changing the volume. A zoomed picture may have F_PAN off, as the display key toggles
// it.
enum : uint32_t { F_DEL_Q = 0x02, F_DELETING = 0x04, F_ZOOMED = 0x08, F_PAN = 0x10, F_NOTICE = 0x20,
                  F_BAR = 0x40 };
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t OP_STOP = 0x130, OP_FWD = 0x136, OP_BWD = 0x137, OP_PAUSE = 0x138,
                   OP_SEEK = 0x140;
constexpr uint32_t OBJ_STATE = 0x20, OBJ_SPEED = 0x36, OBJ_ZOOM = 0x38, OBJ_TIME = 6, OBJ_INFO = 7,
                   OBJ_NAME = 0x3B, OBJ_MSG = 0x39, OBJ_PROTECT = 424;
constexpr uint32_t PREF_TRICK = 0x4D, PREF_VOLUME = 0x4C, PREF_PLAY_OPTION = 0x5C,
                   PREF_USB_MODE = 0x4E;

struct {
  APP_DESC rec;
  // For the two zoom flags 1 means that no continuous zoom runs in that direction, and 0 that its
  // timer was started.
  uint8_t zoom_out_idle, zoom_in_idle, bar_fill_on;
  // Set once a scan begins from pause, so that further presses keep slowing it down although the
  // movie now counts as playing. SET clears it.
  int32_t slow_scan;
  int32_t msg_blink;
  int32_t cur_obj;
  int32_t vol_ticks;
  int32_t speed_limit_mode;
  int32_t pan_step;
  // In percent, from 100 to 500.
  int32_t zoom;
  uint32_t width, height;
  u16 cur_file[THUMB_NAME_UNITS];
  // The movie at which "play all" stops when the list comes round; set on entry and again whenever
  // SET starts playback.
  u16 start_file[THUMB_NAME_UNITS];
  uint32_t info[GUI_MEDIA_INFO_WORDS];
  int32_t osd_visible;
} pv;

gui_dialog_t& del_q();
gui_dialog_t& notice();

bool ready() { return pv.rec.gflags & APP_READY; }
bool busy() { return pv.rec.gflags & APP_BUSY; }
void set_busy(bool on) {
  if (on) pv.rec.gflags |= APP_BUSY;
  else pv.rec.gflags &= ~APP_BUSY;
}
bool playing() { return play_pause_state == 0; }

int32_t duration_ms() { return static_cast<int32_t>(pv.info[4]); }
// Four times normal speed (0x400), or 64 times (0x4000) when speed_limit_mode is set.
// pb_video_play_file sets it to 0 with each movie.
int32_t speed_max() { return pv.speed_limit_mode ? 0x4000 : 0x400; }

void copy16(u16* dst, const u16* src) {
  uint32_t i = 0;
  for (; src[i] && i + 1 < THUMB_NAME_UNITS; ++i) dst[i] = src[i];
  dst[i] = 0;
}
bool same16(const u16* a, const u16* b) {
  for (uint32_t i = 0; i < THUMB_NAME_UNITS; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

void speed_icon() { gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed)); }

// Bit 0 of the file mode marks a read-only movie. When the mode cannot be read the icon is hidden.
void protect_icon() {
  uint32_t mode = 0;
  if (AMP_dmf_get_file_mode(VR_VIDEO, pv.cur_file, &mode) >= 0 && (mode & 1)) AMP_gobj_show(OBJ_PROTECT);
  else AMP_gobj_hide(OBJ_PROTECT);
}

// Accepts a file only if its information can be read, its kind is 1 and the hardware check agrees
// to its size and frame rate. The rate is a double lying across words 6 and 7 of the array, so it
// is copied out instead of being read through a cast pointer. Adding 0.5 rounds it: 29.97 becomes
// 30.
bool playable(const u16* path, uint32_t* info) {
  if (AMP_get_media_info(path, info) < 0 || info[0] != 1) return false;
  double fps = 0;
  std::memcpy(&fps, info + 6, sizeof fps);
  uint8_t sw = 0;
  std::memcpy(&sw, reinterpret_cast<const uint8_t*>(info) + 118, 1);
  return app_check_play_capability({info[2], info[3], static_cast<uint32_t>(fps + 0.5),
                                    static_cast<uint8_t>(sw == 0)}) == 0;
}

}  // namespace

// 0 resets the display and the shared playback values, 1 shows the objects, 2 hides them and 3
// refreshes the time. Showing does nothing while the user has the display off. None of them calls
// AMP_gobj_update, so the caller has to do it for the changes to be drawn.
int pb_video_gui(int op) {
  static const uint32_t HIDE[] = {OBJ_STATE, OBJ_SPEED, OBJ_ZOOM, OBJ_TIME, OBJ_INFO, 0x89, 0x88,
                                  OBJ_NAME, 0x1B, 0x1D};
  switch (op) {
    case 0:
      AMP_gobj_set_bmp(OBJ_STATE, 0xD6);
      play_direction = 1;
      play_speed = 0x100;
      play_pause_state = 1;
      speed_icon();
      play_total_s = 0;
      gui_media_info_draw(0);
      play_pos_s = 0;
      gui_play_time_draw(0);
      break;
    case 1:
      if (pv.osd_visible != 1) break;
      for (uint32_t o : {OBJ_STATE, OBJ_SPEED, OBJ_TIME, OBJ_INFO}) AMP_gobj_show(o);
      if (pv.zoom > 100) AMP_gobj_show(OBJ_ZOOM);
      app_get_cur_play_file(VR_VIDEO);
      AMP_gobj_show(OBJ_NAME);
      break;
    case 2:
      for (uint32_t o : HIDE) AMP_gobj_hide(o);
      break;
    case 3: {
      const int32_t ms = AMP_play_get_state();
      play_pos_s = ms > 0 ? static_cast<uint32_t>(ms) / 1000 : 0;
      gui_play_time_draw(static_cast<int32_t>(play_pos_s));
      break;
    }
    default: break;
  }
  return 0;
}

void pb_video_menu_tabs() {
  // The third tab is offered only if it was enabled before; the mask given to menu_tabs_enable
  // would otherwise switch it on or off regardless.
  const uint32_t audio = menu_tabs[MENU_TAB_3]->enabled ? 1u << MENU_TAB_3 : 0;
  menu_tabs_enable(audio | 1u << MENU_TAB_PLAYBACK | 1u << MENU_TAB_SETUP | 1u << MENU_TAB_ENCODER);
}

// With keep_open 0 the display is hidden and the zoom reset too. The busy flag is cleared only
// when the player accepts the stop, since pb_video_play_file does not open a file while it is set.
int pb_video_stop_playback(int keep_open) {
  const int32_t rc = AMP_play_ctrl(OP_STOP, static_cast<uint32_t>(keep_open));
  if (keep_open == 0) {
    pb_video_gui(2);
    AMP_gobj_update();
    pv.zoom = 100;
  }
  if (rc >= 0) set_busy(false);
  return rc;
}

namespace {

void leave_to_previous() {
  const int prev = pv.rec.previous > 0 ? pv.rec.previous : static_cast<int>(sys_status.browse_app);
  pv.rec.switch_op(prev);
}

// After the movie's open or command: the player's speed inside its limits.
void clamp_speed() {
  // The lower bound of 4 is 1/64 of normal speed. Repeated halving in speed_key stops there and
  // never reaches 0.
  if (play_speed > speed_max()) play_speed = speed_max();
  if (play_speed < 4) play_speed = 4;
}

void play_cmd() {
  const uint32_t op = play_direction == 2 ? OP_BWD : OP_FWD;
  // State, icon and busy flag change only after the player has accepted the command, so a refusal
  // leaves the display as it was.
  if (AMP_play_ctrl(op, static_cast<uint32_t>(play_speed)) >= 0) {
    play_pause_state = 0;
    speed_icon();
    set_busy(true);
  }
}

}  // namespace

// Mode 1 opens the movie paused at normal speed and forward; any other mode keeps the current
// direction, speed and play or pause state, for moving from one movie to another. The busy flag
// must be clear on entry, otherwise the open is skipped. Returns -1 when the open fails or when no
// movie was found and the player is being left.
int pb_video_play_file(int mode) {
  char name8[THUMB_NAME_UNITS];
  for (uint32_t i = 0; i < THUMB_NAME_UNITS; ++i) name8[i] = static_cast<char>(pv.cur_file[i]);
  printk("Start playing %s", name8);
  if (!playable(pv.cur_file, pv.info)) {
    const int32_t total = AMP_dmf_get_total_fnum(VR_VIDEO);
    int count = 2;
    for (;;) {
      // Skips movies that cannot be played in the direction of playback, so that playing backwards
      // also searches backwards.
      if (play_direction == 2) AMP_dmf_get_prev_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      else AMP_dmf_get_next_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      const bool ok = playable(pv.cur_file, pv.info);
      // Under "play all", coming back to an unplayable start movie means the round is over. The
      // cursor goes back by one and the player is left.
      if (user_pref.u8(PREF_PLAY_OPTION) == 1 && same16(pv.cur_file, pv.start_file) && !ok) {
        AMP_dmf_get_prev_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
        leave_to_previous();
        return -1;
      }
      if (ok) break;
      // The first movie was tried before the loop, so the count starts at 2: a list of four gets
      // three more tries before the player gives up.
      if (count >= total) {
        printk("No valid files.");
        AMP_dmf_get_prev_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
        AMP_play_ctrl(OP_STOP, 0);
        pb_video_gui(2);
        pv.zoom = 100;
        leave_to_previous();
        return -1;
      }
      ++count;
    }
  }
  uint8_t aspect = 0, scan = 0;
  std::memcpy(&aspect, reinterpret_cast<const uint8_t*>(pv.info) + 117, 1);
  std::memcpy(&scan, reinterpret_cast<const uint8_t*>(pv.info) + 116, 1);
  app_set_lcd_window_by_aspect(aspect);
  double fps = 0;
  std::memcpy(&fps, pv.info + 6, sizeof fps);
  const uint8_t vmode = app_get_play_vout_mode(pv.info[2], pv.info[11] == 0, static_cast<uint32_t>(fps + 0.5));
  // The output is switched only if this movie needs another mode than the present one; otherwise
  // only the mirror setting is renewed.
  if (vmode != app_vout.mode) app_set_vout_mode(vmode);
  else app_vout_set_mirror();
  pv.speed_limit_mode = 0;
  pb_video_gui(3);
  play_total_s = static_cast<uint32_t>(duration_ms()) / 1000;
  gui_media_info_draw(static_cast<int32_t>(play_total_s));
  // Zoom and pan survive a change of movie if the picture size is the same and the mode is not 1.
  // The sizes kept here are those of the last movie opened.
  if (mode == 1 || pv.width != pv.info[2] || pv.height != pv.info[3]) {
    pv.width = pv.info[2];
    pv.height = pv.info[3];
    // A pan step is 1/32 of the height rounded up to a multiple of 4: 1080 gives 33 and so 36, 720
    // gives 22 and so 24.
    pv.pan_step = static_cast<int32_t>((pv.height / 32 + 3) & ~3u);
    pv.zoom = 100;
    pv.rec.app_flags &= ~(F_ZOOMED | F_PAN);
  }
  if (app_cur_id == APP_VIDEO_PLAYER) pb_video_gui(1);
  if (mode == 1) {
    if (!busy() && AMP_play_open(pv.cur_file, 1) < 0) {
      AMP_gobj_update();
      return -1;
    }
    play_direction = 1;
    play_pause_state = 1;
    play_speed = 0x100;
    speed_icon();
    gui_play_time_draw(0);
  } else {
    if (!busy() && AMP_play_open(pv.cur_file, 3) < 0) {
      AMP_gobj_update();
      return -1;
    }
    if (play_direction == 0) play_direction = 1;
    clamp_speed();
    speed_icon();
    if (playing()) {
      // Backward playback has to begin at the end of the movie, so the player is sent there before
      // the command.
      if (play_direction == 2) AMP_play_ctrl(OP_SEEK, static_cast<uint32_t>(duration_ms()));
      play_cmd();
    } else {
      play_speed = 0;
      if (play_direction == 2) {
        AMP_play_ctrl(OP_SEEK, static_cast<uint32_t>(duration_ms()));
        AMP_play_ctrl(OP_PAUSE, 1);
      } else {
        AMP_play_ctrl(OP_PAUSE, 0);
      }
      pb_video_gui(3);
      set_busy(false);
    }
  }
  pb_video_gui(3);
  AMP_gobj_update();
  return 0;
}

namespace {

void zoom_in_tick(int32_t reason);

// Moves on by one movie, passing over unplayable ones but trying no more than the list holds, and
// at least once. If none was playable, pb_video_play_file makes its own search and leaves the
// player.
int step_file(bool next) {
  printk(next ? "pb_video_next_file" : "pb_video_prev_file");
  const int32_t total = AMP_dmf_get_total_fnum(VR_VIDEO);
  for (int32_t n = 0; n < (total > 0 ? total : 1); ++n) {
    if (next) AMP_dmf_get_next_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
    else AMP_dmf_get_prev_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
    protect_icon();
    if (playable(pv.cur_file, pv.info)) break;
  }
  printk(next ? "pb_video_next_file_three" : "pb_video_prev_file_one");
  dly_tsk(300);
  // Must be cleared before pb_video_play_file, which otherwise would take the movie as open
  // already and not open the new one.
  set_busy(false);
  AMP_play_ctrl(OP_STOP, 1);
  dly_tsk(100);
  printk(next ? "pb_video_next_file_two" : "pb_video_prev_file_two");
  return pb_video_play_file(2);
}

// UP works backward and DOWN forward. With F_PAN on, both move the picture instead. While playing,
// a press in the same direction doubles the speed, 0x100 to 0x200 to 0x400, and a change of
// direction starts at 0x200. From pause a slow scan starts at 0x80 and halves with each further
// press in the same direction.
void speed_key(bool up) {
  const int dir = up ? 2 : 1;
  if (pv.rec.app_flags & F_PAN) {
    AMP_play_set_disp_size(static_cast<uint32_t>(up ? -pv.pan_step : pv.pan_step), 0,
                           static_cast<uint32_t>(pv.zoom));
    return;
  }
  if (playing() && pv.slow_scan == 0) {
    play_speed = play_direction == dir ? play_speed * 2 : 0x200;
  } else {
    // Paused within the first second there is nothing to scan back to, so the keys change the
    // movie: UP to the previous one, DOWN to the next.
    if (play_pos_s == 0 && !playing()) {
      pv.slow_scan = 0;
      step_file(!up);
      return;
    }
    pv.slow_scan = 1;
    play_speed = play_direction == dir && playing() ? play_speed / 2 : 0x80;
  }
  play_direction = dir;
  clamp_speed();
  AMP_play_ctrl(up ? OP_BWD : OP_FWD, static_cast<uint32_t>(play_speed));
  play_pause_state = 0;
  speed_icon();
  set_busy(true);
}

// Pauses a playing movie, or starts a paused one forward at normal speed. Any press also ends the
// continuous zoom in. If the picture is zoomed and being moved while paused, the press only
// returns it to 100 % and playback needs another one.
void set_key() {
  pv.zoom_out_idle = pv.zoom_in_idle = pv.bar_fill_on = 1;
  app_timer_unregister(TIMER_2HZ, zoom_in_tick);
  gui_bar_flags.fill_on = 1;
  pv.slow_scan = 0;
  if (playing()) {
    if (AMP_play_ctrl(OP_PAUSE, 0) >= 0) {
      play_pause_state = 1;
      play_speed = 0x100;
      speed_icon();
      set_busy(false);
      app_do_blocked();
    }
    return;
  }
  play_direction = 1;
  if (pv.rec.app_flags & F_ZOOMED && pv.rec.app_flags & F_PAN) {
    const int32_t old = pv.zoom;
    pv.zoom = 100;
    // The flags are cleared only if the player took the new size; otherwise the old zoom is put
    // back so that value and picture agree.
    if (AMP_play_set_disp_size(0, 0, 100) < 0) pv.zoom = old;
    else pv.rec.app_flags &= ~(F_ZOOMED | F_PAN);
    return;
  }
  // "Play all" counts its round from the movie SET started, which may differ from the one the
  // player was entered with.
  copy16(pv.start_file, pv.cur_file);
  play_speed = 0x100;
  play_cmd();
}

// One step of the continuous zoom: in (+10 up to 500 %) or out (-10 down to 100 %); the old zoom
// stays when the player refuses the new one.
void zoom_step(bool in) {
  const int32_t old = pv.zoom;
  const int32_t next = pv.zoom + (in ? 10 : -10);
  // The limits themselves are reached: 490 goes on to 500, while 510 is refused before the player
  // is asked.
  if (next > 500 || next < 100) return;
  pv.zoom = next;
  if (AMP_play_set_disp_size(0, 0, static_cast<uint32_t>(pv.zoom)) < 0) {
    pv.zoom = old;
    return;
  }
  // Moving the picture is switched on only by the first step away from 100 %. Later steps leave
  // F_PAN as it is, so they do not undo the user's choice.
  if (pv.zoom != 100 && !(pv.rec.app_flags & F_ZOOMED)) pv.rec.app_flags |= F_ZOOMED | F_PAN;
  if (pv.zoom == 100) pv.rec.app_flags &= ~F_ZOOMED;
  // The ratio is drawn in tenths: 150 % is passed as 15.
  gui_dzoom_ratio_draw(static_cast<uint32_t>(pv.zoom) / 10);
  if (pv.zoom > 100) AMP_gobj_show(OBJ_ZOOM);
  else AMP_gobj_hide(OBJ_ZOOM);
  AMP_gobj_update();
}
void zoom_in_tick(int32_t reason) {
  if (reason == APP_TIMER_TICK) zoom_step(true);
}
void zoom_out_tick(int32_t reason) {
  if (reason == APP_TIMER_TICK) zoom_step(false);
}

// The first press zooms one step and starts the timer for more; a second press of the same key
// stops it. The timer of the other direction is stopped first, so the two never run against each
// other. At a core clock of 180 MHz or less the key is ignored.
void zoom_key(bool in) {
  if (app_enc_hooks.core_freq() <= 180000000u) return;
  uint8_t& mine = in ? pv.zoom_in_idle : pv.zoom_out_idle;
  app_timer_unregister(TIMER_2HZ, in ? zoom_out_tick : zoom_in_tick);
  (in ? pv.zoom_out_idle : pv.zoom_in_idle) = 1;
  if (!mine) {
    mine = 1;
    app_timer_unregister(TIMER_2HZ, in ? zoom_in_tick : zoom_out_tick);
    return;
  }
  mine = 0;
  zoom_step(in);
  app_timer_register(TIMER_2HZ, in ? zoom_in_tick : zoom_out_tick);
}

void volume_bar_tick(int32_t reason) {
  // A removal also arrives here as a call; it must not count as a tick.
  if (reason == APP_TIMER_REMOVED) return;
  if (++pv.vol_ticks >= 5) {
    for (uint32_t o = 0x156; o <= 0x15A; ++o) AMP_gobj_hide(o);
    AMP_gobj_update();
    app_timer_unregister(TIMER_1HZ, volume_bar_tick);
  }
}

void volume(int delta) {
  int v = user_pref.u8(PREF_VOLUME) + delta;
  if (v > 0x40) v = 0x40;
  if (v < 0) v = 0;
  user_pref.set8(PREF_VOLUME, static_cast<uint8_t>(v));
  app_set_volume(v);
  gui_volume_bar_show();
  gui_volume_fill_draw(v, 0x40);
  AMP_gobj_update();
  // Counter and timer both start afresh, so the bar stays for five full ticks after the last
  // change and not after the first.
  pv.vol_ticks = 0;
  app_timer_unregister(TIMER_1HZ, volume_bar_tick);
  app_timer_register(TIMER_1HZ, volume_bar_tick);
}

// Runs at 2 Hz between the player's messages 0x40040003 and 0x40040004. The call that reports the
// removal of the timer takes the bar's objects off the screen, so unregistering it is enough to
// hide the bar.
void progress_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    for (uint32_t o = 415; o <= 419; ++o) AMP_gobj_hide(o);
    AMP_gobj_update();
    return;
  }
  const int32_t ms = AMP_play_get_state();
  const uint32_t pos = ms > 0 ? static_cast<uint32_t>(ms) : 0;
  if (!pv.rec.child) {
    play_pos_s = pos / 1000;
    gui_play_time_draw(static_cast<int32_t>(play_pos_s));
  }
  const int32_t d = duration_ms();
  // The product is formed in 64 bits because position * 100 would exceed 32 bits beyond about 11.9
  // hours. A length of 0 gives 0 percent instead of a division by zero.
  const int percent = d > 0 ? static_cast<int>(static_cast<uint64_t>(pos) * 100 / static_cast<uint32_t>(d)) : 0;
  gui_bar_flags.fill_on = pv.bar_fill_on;
  gui_process_bar_draw(0, percent > 100 ? 100 : percent, pv.osd_visible == 1);
  AMP_gobj_update();
}

// Stops the movie first, which clears the busy flag that would keep pb_video_play_file from
// opening the next one. The play option then decides, and "next" follows the direction: a movie
// played backwards to its start goes on to the previous one. Mode 2 keeps the playback running.
void end_of_movie() {
  if (AMP_play_ctrl(OP_STOP, 1) >= 0) set_busy(false);
  if (!ready()) return;
  const bool back = play_direction == 2;
  switch (user_pref.u8(PREF_PLAY_OPTION)) {
    case 0:
      leave_to_previous();
      pv.zoom = 100;
      break;
    case 1:
      if (back) AMP_dmf_get_prev_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      else AMP_dmf_get_next_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      // The cursor has already moved. If it has come back to the start movie the round is
      // complete, so it is moved back to the movie just played before the player is left.
      if (!same16(pv.cur_file, pv.start_file)) {
        pb_video_play_file(2);
      } else {
        if (back) AMP_dmf_get_next_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
        else AMP_dmf_get_prev_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
        leave_to_previous();
        pv.zoom = 100;
      }
      break;
    case 2:
      AMP_dmf_get_cur_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      pb_video_play_file(2);
      break;
    case 3:
      if (back) AMP_dmf_get_prev_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      else AMP_dmf_get_next_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      pb_video_play_file(2);
      break;
    default: break;
  }
}

void busy_step(int32_t) { gui_busy_box_step(); }

// A read-only movie is only stopped and a notice shown. Otherwise the player lets go of the file
// and F_DELETING is set before the delete, because on_message treats the result message as the end
// of a job only with that flag on.
int delete_confirmed() {
  uint32_t mode = 0;
  AMP_dmf_get_file_mode(VR_VIDEO, pv.cur_file, &mode);
  pv.rec.app_flags &= ~F_DEL_Q;
  if (mode & 1) {
    AMP_play_ctrl(OP_STOP, 1);
    notice().title = "The file is Read-only!";
    pv.rec.app_flags |= F_NOTICE;
    return gui_dialog_show(&notice());
  }
  AMP_play_ctrl(OP_STOP, 0);
  pb_video_gui(2);
  pv.zoom = 100;
  pv.rec.app_flags |= F_DELETING;
  gui_busy_box_start("Deleting 1 of 1", 9);
  app_timer_register(TIMER_4HZ, busy_step);
  // The media-file layer deletes before it answers: its end is told as a job's would be.
  hmi_snd_msg(AMP_dmf_del_file(VR_VIDEO, pv.cur_file) < 0 ? 0x40060001 : 0x40060000);
  return 0;
}

int delete_cancelled() {
  pv.rec.gflags &= ~G_MODAL;
  pv.rec.app_flags &= ~F_DEL_Q;
  // delete_key marks the movie as paused when the player accepts the pause, so after "No" it
  // normally stays paused. The command is repeated only if it still counts as playing.
  if (playing()) play_cmd();
  pb_video_gui(1);
  AMP_gobj_update();
  return 0;
}

int notice_ok() {
  AMP_gobj_update();
  pv.rec.app_flags &= ~F_NOTICE;
  pv.rec.gflags &= ~G_MODAL;
  // The title tells the two notices apart. A read-only movie was stopped but still exists, so it
  // is opened again, paused; the busy flag is cleared first to let the open happen. Changing the
  // title text here or in delete_confirmed alone would break the test.
  if (std::strcmp(notice().title, "The file is Read-only!") == 0) {
    gui_play_time_draw(0);
    pv.zoom = 100;
    AMP_dmf_get_cur_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
    set_busy(false);
    pb_video_play_file(1);
    AMP_dmf_set_cur_file(VR_VIDEO, pv.cur_file);
  }
  notice().title = "Delete failed!";
  return 0;
}

gui_dialog_t& del_q() {
  static gui_dialog_t d{2, "Delete this file?", 0, 2, 2,
                        {{"Yes", delete_confirmed}, {nullptr, nullptr}, {"No", delete_cancelled}}};
  return d;
}
gui_dialog_t& notice() {
  static gui_dialog_t d{1, "Delete failed!", 0, 2, 2, {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", notice_ok}}};
  return d;
}

void delete_key() {
  if (!ready() || pv.rec.child) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(3, 1);
    return;
  }
  if (playing() && AMP_play_ctrl(OP_PAUSE, 0) >= 0) {
    play_pause_state = 1;
    speed_icon();
    set_busy(false);
  }
  pv.rec.gflags |= G_MODAL;
  pv.rec.app_flags |= F_DEL_Q;
  // The dialog object is kept between uses, so the selection is set to the third button, "No", at
  // every opening.
  del_q().sel = 2;
  gui_dialog_show(&del_q());
}

// Ends the busy box and opens the movie the list now stands on, paused, or leaves when the last
// one is gone.
void delete_done() {
  pv.rec.gflags &= ~G_MODAL;
  pv.rec.app_flags &= ~F_DELETING;
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
  if (AMP_dmf_get_total_fnum(VR_VIDEO) <= 0) {
    set_busy(false);
    leave_to_previous();
    return;
  }
  gui_play_time_draw(0);
  AMP_dmf_get_cur_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
  set_busy(false);
  pb_video_play_file(1);
  AMP_dmf_set_cur_file(VR_VIDEO, pv.cur_file);
}

// An output plugged or pulled: the movie reopened on the new output where it was.
void reopen_on_output(bool mirror_reset) {
  // The position must be read before the stop. After the device is updated the mode is chosen anew
  // for this movie, then the file is reopened, moved to the old position and set going with its
  // former direction and speed, or paused. Zoom returns to 100 %.
  const int32_t ms = AMP_play_get_state();
  const uint32_t pos = ms > 0 ? static_cast<uint32_t>(ms) : 0;
  AMP_play_ctrl(OP_STOP, 0);
  if (mirror_reset) AMP_display_set_mirror(0);
  app_vout_device_update();
  double fps = 0;
  std::memcpy(&fps, pv.info + 6, sizeof fps);
  app_set_vout_mode(app_get_play_vout_mode(pv.info[2], pv.info[11] == 0, static_cast<uint32_t>(fps + 0.5)));
  app_audio_output_select();
  AMP_play_open(pv.cur_file, 3);
  AMP_play_ctrl(OP_SEEK, pos);
  if (playing()) AMP_play_ctrl(play_direction == 2 ? OP_BWD : OP_FWD, static_cast<uint32_t>(play_speed));
  else AMP_play_ctrl(OP_PAUSE, 0);
  pv.zoom = 100;
  pv.rec.app_flags &= ~F_ZOOMED;
}

int plug_event(uint32_t msg) {
  switch (msg) {
    case 0x0012000A:
    case 0x0012000C:
    case 0x0012000E: reopen_on_output(true); return 0;
    case 0x0012000B:
    case 0x0012000D:
    case 0x0012000F: reopen_on_output(false); return 0;
    case 0x00120000:
      // The stored value is copied before a possible switch to the line-in recorder.
      user_pref.set32(0x8C, user_pref.u32(0x0C));
      if (user_pref.u8(PREF_START_MODE) == 1) pv.rec.switch_op(APP_LINEIN_RECORDER);
      return 0;
    default: return thumb_plug_event(msg);
  }
}

void card_leaves() {
  set_busy(false);
  // If another application is on top of the player, the previous one is not used and the browser
  // is opened directly.
  pv.rec.switch_op(app_cur_id == APP_VIDEO_PLAYER ? (pv.rec.previous > 0 ? pv.rec.previous : static_cast<int>(sys_status.browse_app))
                                                  : static_cast<int>(sys_status.browse_app));
}

// While a delete runs, messages other than its result and the card's are dropped. With a dialog
// open, the dialog is asked first and only what it does not use goes on to the switch.
int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(pv.rec.gflags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  if (pv.rec.gflags & G_MODAL) {
    if (pv.rec.app_flags & F_DELETING) {
      switch (msg) {
        case 0x40060000: delete_done(); return 0;
        case 0x40060001:
          // A failed delete would otherwise leave the busy box up, swallowing every key.
          app_timer_unregister(TIMER_4HZ, busy_step);
          gui_busy_box_stop();
          pv.rec.app_flags = (pv.rec.app_flags & ~F_DELETING) | F_NOTICE;
          notice().title = "Delete failed!";
          gui_dialog_show(&notice());
          return 0;
        // The busy box and its flags are cleared here, and the message then continues to the
        // switch, where the player is left.
        case 0xF0010001:
        case 0xF0020004:
          app_timer_unregister(TIMER_4HZ, busy_step);
          gui_busy_box_stop();
          pv.rec.gflags &= ~G_MODAL;
          pv.rec.app_flags &= ~F_DELETING;
          break;
        case 0xF0020003:
        case 0xF0020001: break;
        default: return 0;
      }
    } else {
      gui_dialog_t* d = (pv.rec.app_flags & F_NOTICE) ? &notice() : (pv.rec.app_flags & F_DEL_Q) ? &del_q() : nullptr;
      if (d && gui_dialog_on_key(d, msg) == 0) return 0;
    }
  }
  switch (msg) {
    case 7:
      // The movie is opened once per start; a repeated message 7 changes nothing.
      if (ready()) return 0;
      pv.rec.gflags |= APP_READY;
      AMP_display_set_mirror(0);
      AMP_dmf_get_cur_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
      protect_icon();
      copy16(pv.start_file, pv.cur_file);
      pb_video_play_file(1);
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (ready()) speed_key(msg == 0xFFFE0000);
      return 0;
    case 0xFFFE0002:
      if (!ready()) return 0;
      // One key with three meanings: it moves an enlarged picture, lowers the volume by 8 while
      // playing, and returns to the browser when paused. The opposite key below has no action in
      // pause.
      if (pv.rec.app_flags & F_PAN) {
        AMP_play_set_disp_size(0, static_cast<uint32_t>(pv.pan_step), static_cast<uint32_t>(pv.zoom));
      } else if (!playing()) {
        set_busy(false);
        pv.rec.switch_op(static_cast<int>(sys_status.browse_app));
      } else {
        volume(-8);
      }
      return 0;
    case 0xFFFE0003:
      if (!ready()) return 0;
      if (pv.rec.app_flags & F_PAN)
        AMP_play_set_disp_size(0, static_cast<uint32_t>(-pv.pan_step), static_cast<uint32_t>(pv.zoom));
      else if (playing()) volume(8);
      return 0;
    case 0xFFFE0008:
    case 0xFFFE0009:
      if (ready()) zoom_key(msg == 0xFFFE0008);
      return 0;
    case 0xFFFEA008: app_timer_unregister(TIMER_2HZ, zoom_in_tick); return 0;
    case 0xFFFEA009: app_timer_unregister(TIMER_2HZ, zoom_out_tick); return 0;
    case 0xFFFE0010:
      // Passed on as the zoom-in key, so both keys share the toggle in zoom_key.
      if (ready() && !playing()) hmi_snd_msg(0xFFFE0008);
      return 0;
    case 0xFFFE0046: hmi_snd_msg(0xFFFE0009); return 0;
    case 0xFFFE000C:
      if (!ready()) return 0;
      // On a zoomed picture this key also switches the arrows between moving the picture and their
      // normal work.
      if (pv.rec.app_flags & F_ZOOMED) pv.rec.app_flags ^= F_PAN;
      pv.osd_visible = pv.osd_visible ? 0 : 1;
      if (pv.osd_visible) pb_video_gui(1);
      else {
        pb_video_gui(2);
        for (uint32_t o = 415; o <= 419; ++o) AMP_gobj_hide(o);
      }
      AMP_gobj_update();
      return 0;
    case 0xFFFE0011:
      if (ready()) set_key();
      return 0;
    case 0xFFFE001C: app_osd_mode_cycle(); return 0;
    case 0xFFFE0026: delete_key(); return 0;
    case 0x00030001:
      if (!ready() || !app_switch_ready()) return 0;
      switch (user_pref.u8(PREF_USB_MODE)) {
        case 0:
        case 3:
          pv.rec.switch_op(APP_MSC);
          sys_status.boot_stage = 1;
          break;
        case 1: pv.rec.switch_op(47); break;
        case 2: pv.rec.switch_op(APP_USB_IMAGE); break;
        default: break;
      }
      return 0;
    case 0x40040001:
    case 0x4004000D: end_of_movie(); return 0;
    case 0x40040003:
      pv.rec.app_flags |= F_BAR;
      app_timer_register(TIMER_2HZ, progress_tick);
      return 0;
    case 0x40040004:
      pv.rec.app_flags &= ~F_BAR;
      app_timer_unregister(TIMER_2HZ, progress_tick);
      return 0;
    case 0x4004000C: app_gui_show_objs_136_137(pv.zoom > 100); return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      gui_status_msg_hide();
      return 0;
    case 0xF0010001: {
      app_card_removed_while_busy();
      card_leaves();
      return 0;
    }
    case 0xF0020003:
    case 0xF0020004: card_leaves(); return 0;
    case 0xF0020001:
      if (busy()) {
        set_busy(false);
        pv.rec.switch_op(static_cast<int>(sys_status.browse_app));
      }
      return 0;
    case 0xF0030500: {
      double fps = 0;
      std::memcpy(&fps, pv.info + 6, sizeof fps);
      // The output mode is worked out again for the open movie and set only when it differs, which
      // avoids a needless switch of the output.
      const uint8_t m = app_get_play_vout_mode(pv.info[2], pv.info[11] == 0, static_cast<uint32_t>(fps + 0.5));
      if (m != app_vout.mode) app_set_vout_mode(m);
      return 0;
    }
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014) {
        if (ready()) return plug_event(msg);
        // Before the player is ready only these messages are kept for later; others in the range
        // are dropped. There is room for one, so a later message replaces an earlier one.
        static constexpr uint32_t KEPT[] = {0x120000, 0x120001, 0x12000A, 0x12000B, 0x12000C,
                                            0x12000D, 0x12000E, 0x12000F, 0x120012, 0x120013};
        for (uint32_t k : KEPT)
          if (k == msg) thumb_status.pending_plug_msg = msg;
        return 0;
      }
      dly_tsk(0);
      return 0;
  }
}

// Also runs when the player comes back to the front. The configuration and the empty display
// belong to the first start alone; if a movie is already open, the time and the objects are shown
// again instead.
int start() {
  APP_DESC& r = pv.rec;
  if (!(r.gflags & G_FIRST)) r.gflags |= G_FIRST;
  pv.zoom_in_idle = pv.zoom_out_idle = 1;
  printk("pb_video_start");
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    thumb_status.in_playback = 1;
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
    pb_video_menu_tabs();
    pb_video_gui(0);
  }
  if (ready()) {
    AMP_gobj_show_layer(0);
    pb_video_gui(3);
    pb_video_gui(1);
  }
  AMP_dmf_get_cur_file(VR_VIDEO, pv.cur_file, NAME_BYTES);
  protect_icon();
  pv.osd_visible = 1;
  AMP_gobj_update();
  return 0;
}

int stop() {
  AMP_gobj_hide_all();
  AMP_gobj_update();
  pv.bar_fill_on = 0;
  app_timer_unregister(TIMER_2HZ, zoom_in_tick);
  app_timer_unregister(TIMER_2HZ, zoom_out_tick);
  AMP_gobj_show_layer(0);
  // With APP_READY set the movie stays open, and the progress timer and any dialog flags are left
  // for the return. Otherwise playback is stopped and the modal state and the remaining timers are
  // cleared.
  if (!ready()) {
    thumb_status.in_playback = 0;
    pb_video_stop_playback(0);
    pv.rec.gflags &= ~G_MODAL;
    pv.rec.app_flags &= ~(F_DEL_Q | F_DELETING);
    app_timer_unregister(TIMER_2HZ, progress_tick);
    app_timer_unregister(TIMER_4HZ, busy_step);
    gui_dialog_hide();
  }
  printk("pb_video_stop");
  return 0;
}

}  // namespace

int pb_video_prev_file() { return step_file(false); }
int pb_video_next_file() { return step_file(true); }

// Zoom and osd_visible need values of their own after the clearing, as 0 would mean a zoom of 0 %
// and a hidden display. The playback globals lie outside `pv` and are reset separately.
void pb_video_install() {
  pv = {};
  pv.zoom = 100;
  pv.osd_visible = 1;
  pv.rec = APP_DESC{APP_VIDEO_PLAYER, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  app_table[APP_VIDEO_PLAYER] = &pv.rec;
  play_direction = 1;
  play_pause_state = 1;
  play_speed = 0x100;
  play_pos_s = play_total_s = 0;
}
