/*
 * Turns zoom keys into moves of the lens and of the pipeline's digital zoom, and runs the zoom bar
 * that shows them. A press reaches rec_zoom_on_key, which uses the lens while it has travel left
 * and otherwise hands over to rec_dzoom_on_key. Timers do the rest: a watch posts the press again
 * once the lens is at its end, the track tick keeps the fill at the current step, and after a
 * release the fade tick dims the bar until zoom_bar_end removes it. Status reads and resets go
 * through app_zoom_hooks.
 */
#include "apps/app_zoom.h"

#include <algorithm>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/rec_car.h"
#include "hmi.h"
#include "image/img_dzoom.h"
#include "vireo/app_gui.h"
#include "vireo/app_main.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vout.h"
#include "kernel.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/app_button.h"
#include "vireo/app_pref.h"

namespace {

constexpr uint32_t CMD_DZOOM_STATUS = 0xB60008A5;
constexpr uint32_t CMD_DZOOM_RESET = 0xB60008A6;
constexpr int POLLS = 11;
constexpr int POLL_MS = 33;

// The pipeline's zoom status record: a move is under way while it is busy; the current step.
int pipeline_status(app_dzoom_info* out) {
  img_dzoom_report st{};
  // A failed query also zeroes the record, so a caller that ignores the -1, as wait_stopped does,
  // reads an idle pipeline at step 0.
  if (AMP_sensor_img_cmd(CMD_DZOOM_STATUS, reinterpret_cast<uintptr_t>(&st), 0) < 0) {
    *out = {};
    return -1;
  }
  *out = {st.busy ? 1 : 0, static_cast<int16_t>(st.step)};
  return 0;
}
int pipeline_reset() { return AMP_sensor_img_cmd(CMD_DZOOM_RESET, 0, 0); }
int end_display() { return zoom_bar_end(); }

// Polls while the zoom runs, waiting after each poll: 0 when it stopped, -1 after the last.
int wait_stopped(const char* line) {
  // Eleven polls with 33 ms after each bound the wait at about 363 ms. The -1 follows the last
  // wait directly, without another look at the status.
  for (int n = 0;;) {
    app_dzoom_info z{};
    app_zoom_hooks.status(&z);
    if (!z.running) return 0;
    if (line) printk("%s", line);
    dly_tsk(POLL_MS);
    if (++n >= POLLS) {
      printk("Something wrong in the dzoom stop, abort");
      return -1;
    }
  }
}

}  // namespace

app_zoom_hooks_t app_zoom_hooks = {pipeline_status, pipeline_reset, end_display};

// Resets only when zoom is on, the step is not 0 and either a reset was requested or the start
// mode is 1. The wait comes in every case, and time_lapse_active is cleared even if it times out.
int app_check_dzoom_stop() {
  app_rec_status_t& s = app_rec_status;
  if (s.zoom_on) {
    app_dzoom_info z{};
    app_zoom_hooks.status(&z);
    if (z.step != 0 && (s.zoom_reset_req == 1 || user_pref.u8(PREF_START_MODE) == 1)) {
      app_zoom_hooks.reset();
      app_zoom_hooks.display_end();
    }
  }
  const int rc = wait_stopped("app_check_dzoom_stop: while loop, dzoom still running");
  s.time_lapse_active = 0;
  return rc;
}

int rec_dzoom_wait_stop() {
  if (!app_rec_status.zoom_on) return 0;
  return wait_stopped(nullptr);
}

int rec_zoom_keys_lock() {
  app_button_set_param(0xB9052008, 0);
  app_button_set_param(0xB9052009, 0);
  // A zoom key held down stops with its release.
  hmi_snd_msg(0xFFFEA008);
  return 0;
}

// Puts back to 1 the two parameters that rec_zoom_keys_lock set to 0. Locks are not counted, so
// one unlock undoes several.
int rec_zoom_keys_unlock() {
  app_button_set_param(0xB9052008, 1);
  app_button_set_param(0xB9052009, 1);
  return 0;
}

// ---- the zoom keys and the zoom bar ----

zoom_bar_state_t zoom_bar_state;
zoom_move_t dzoom_move, lens_zoom_move;

namespace {

constexpr uint32_t CMD_DZOOM_MOVE = 0xB60008A3, CMD_DZOOM_STOP = 0xB60008A4;
constexpr uint32_t KEY_SET = 0xFFFE0011;
constexpr uint32_t BAR_OBJS[] = {0xED, 0xEF, 0xEA, 0xEB, 0xF0, 0xF1};
// Application flags of the zooming recorders: a photo asked for, a stop pending, the zoom in use.
constexpr uint32_t A_PHOTO = 0x2, A_STOP = 0x40, A_ZOOM = 0x80;
constexpr uint32_t G_ZOOM = 0x40;
// The recorders that zoom: the car recorder with the lens-first keys, the still-camera and
// camcorder recorders and the photo capturer.
constexpr int ZOOM_APPS[] = {APP_CAR_RECORDER, APP_DSC_RECORDER, APP_DV_RECORDER, APP_PHOTO};

APP_DESC* rec(int id) { return id >= 0 && id < APP_IDS ? app_table[id] : nullptr; }
bool zoom_app(int id) { return std::find(std::begin(ZOOM_APPS), std::end(ZOOM_APPS), id) != std::end(ZOOM_APPS); }
bool photo_requested() {
  for (int id : ZOOM_APPS)
    if (APP_DESC* a = rec(id); a && id != APP_CAR_RECORDER && (a->app_flags & A_PHOTO)) return true;
  return false;
}

app_dzoom_info zoom_now() {
  app_dzoom_info z{};
  if (app_zoom_hooks.status(&z) < 0) z = {};
  return z;
}

// The fill's length for a step: none without steps to divide by.
int fill_for(int32_t step) {
  const int32_t total = sys_status.dz_total_steps;
  uint16_t ws[3]{}, hs[3]{};
  for (uint32_t l = 0; l < 3; ++l) {
    if (total > 0) {
      const int32_t s = std::clamp(step, 0, total);
      // The product comes before the division, since step / total alone would be 0 for any step
      // below the last. Step 10 of 40 with a length of 100 gives 10 * 100 / 40 = 25; the clamp
      // holds a step past the end at full length.
      ws[l] = static_cast<uint16_t>(s * ZOOM_BAR.length[l] / total);
      hs[l] = ZOOM_BAR.height[l];
    }
  }
  return AMP_gobj_set_size(ZOOM_OBJ_FILL, ws, hs);
}

void bar_alpha(uint32_t alpha) {
  const vout_rgb* pal = app_gui_palette();
  for (uint32_t idx : ZOOM_BAR_COLOURS) vout_set_clut_entry(0, idx, pal, alpha, 0);
}

// The recorders draw the bar in the colours the fade dims; the layout's own colours (which the
// player's bar keeps) come back when the bar goes.
struct bar_colour {
  uint32_t obj, entry;
};
constexpr bar_colour BAR_COLOURS[] = {{0xEF, 7}, {0xF0, 8}, {0xF1, 9}, {0xED, 15}};
struct {
  uint16_t layout[std::size(BAR_COLOURS)];
  bool taken;
} bar_was;

void bar_recolour(bool fade_colours) {
  const GOBJ_LAYOUT lay = gobj_builtin_layout(0);
  if (!lay) return;
  // Copied once, ahead of the first AMP_gobj_set_color here, so a later call cannot pick up the
  // fade colours as the ones to restore.
  if (!bar_was.taken) {
    for (size_t i = 0; i < std::size(BAR_COLOURS); ++i) bar_was.layout[i] = lay[BAR_COLOURS[i].obj]->colour;
    bar_was.taken = true;
  }
  for (size_t i = 0; i < std::size(BAR_COLOURS); ++i) {
    const uint32_t e = BAR_COLOURS[i].entry, was = bar_was.layout[i];
    if (fade_colours) AMP_gobj_set_color(BAR_COLOURS[i].obj, e, e);
    else AMP_gobj_set_color(BAR_COLOURS[i].obj, was >> 8, was & 0xFF);
  }
}

void bar_show() {
  bar_recolour(true);
  for (uint32_t o : BAR_OBJS) {
    // Without zoom steps the bar has no fill to show.
    if (o == ZOOM_OBJ_FILL && sys_status.dz_total_steps == 0) continue;
    AMP_gobj_show(o);
  }
  AMP_gobj_update();
}

bool zoom_refused_here() {
  const int cur = app_cur_id;
  if (cur != APP_DSC_RECORDER && cur != APP_DV_RECORDER) return false;
  const uint32_t res = user_pref.u32(0x0C);
  return res == 1 || res == 2;
}

int dzoom_press(uint32_t msg) {
  // A press that moves nothing has two answers: 0 for a pending photo or an application without
  // zoom, 1 when the preference at 0x65 is not 1 or a time lapse is active.
  if (photo_requested() || !zoom_app(app_cur_id)) return 0;
  if (user_pref.u8(0x65) != 1 || app_rec_status.time_lapse_active) return 1;
  const app_dzoom_info z = zoom_now();
  const int32_t total = sys_status.dz_total_steps;
  fill_for(z.step);
  const bool in = msg == ZOOM_IN_PRESS;
  dzoom_move.direction = in ? 0 : 1;
  dzoom_move.speed = 2;
  // Asks for all the steps left, and the key's release cuts the move short. At step 10 of 40,
  // zooming in asks for 30 and zooming out for 10; the floor of 0 keeps a negative count from
  // wrapping as unsigned.
  dzoom_move.distance = static_cast<uint32_t>(std::max(in ? total - z.step : z.step, 0));
  AMP_sensor_img_cmd(CMD_DZOOM_MOVE, reinterpret_cast<uintptr_t>(&dzoom_move), 0);
  bar_alpha(15);
  bar_show();
  app_timer_register(TIMER_4HZ, zoom_bar_track_tick);
  // A fade still going from the last release would otherwise dim and remove the bar during the new
  // move.
  app_timer_unregister(TIMER_10HZ, zoom_bar_fade_tick);
  return 0;
}

int dzoom_release() {
  dzoom_move.direction = 2;
  AMP_sensor_img_cmd(CMD_DZOOM_STOP, 0, 0);
  app_timer_register(TIMER_10HZ, zoom_bar_fade_tick);
  return 0;
}

void marker_place() {
  const int32_t total = sys_status.dz_total_steps;
  // The lens travel is scaled against the digital steps: a travel of 8 with 40 steps and a length
  // of 100 puts the marker 20 beyond marker_x.
  const int32_t span = app_lens_zoom.limit - app_lens_zoom.start;
  uint16_t xs[3];
  for (uint32_t l = 0; l < 3; ++l)
    xs[l] = static_cast<uint16_t>(ZOOM_BAR.marker_x[l] +
                                  (total > 0 ? ZOOM_BAR.length[l] * span / total : 0));
  AMP_gobj_set_pos(ZOOM_OBJ_MARKER, xs, ZOOM_BAR.marker_y);
}

int fixed_lens_position() { return app_lens_zoom.start; }
int fixed_lens_move(const zoom_move_t*) { return 0; }
int fixed_lens_stop() { return 0; }

}  // namespace

// The default is a lens that cannot travel. Start, limit and position are all 0, so
// rec_zoom_on_key finds it done in both directions and passes presses to the digital zoom.
app_lens_zoom_t app_lens_zoom = {0, 0, fixed_lens_position, fixed_lens_move, fixed_lens_stop};

int app_zoom_bar_update() { return fill_for(zoom_now().step); }

int rec_dzoom_on_key(const int32_t*, uint32_t msg) {
  if (zoom_refused_here()) return -1;
  switch (msg) {
    case ZOOM_IN_PRESS:
    case ZOOM_OUT_PRESS: return dzoom_press(msg);
    case ZOOM_IN_RELEASE:
    case ZOOM_OUT_RELEASE: return dzoom_release();
    case ZOOM_STEP_DONE:
      if (zoom_app(app_cur_id)) {
        app_zoom_bar_update();
        AMP_gobj_show(ZOOM_OBJ_FILL);
        AMP_gobj_update();
      }
      return 0;
    case KEY_SET: zoom_bar_end(); return 0;
    default: return -1;
  }
}

int rec_zoom_on_key(const int32_t* args, uint32_t msg, uint32_t) {
  marker_place();
  switch (msg) {
    case ZOOM_IN_RELEASE:
    case ZOOM_OUT_RELEASE:
      // A release stops both lens and digital zoom, whichever was moving, and comes ahead of the
      // refusal test so that a move can still be ended.
      dzoom_move.direction = lens_zoom_move.direction = 2;
      AMP_sensor_img_cmd(CMD_DZOOM_STOP, 0, 0);
      app_timer_register(TIMER_10HZ, zoom_bar_fade_tick);
      app_lens_zoom.stop();
      app_timer_unregister(TIMER_4HZ,
                           msg == ZOOM_IN_RELEASE ? lens_zoom_in_watch : lens_zoom_out_watch);
      return 0;
    case ZOOM_STEP_DONE: return rec_dzoom_on_key(args, msg);
    case ZOOM_IN_PRESS:
    case ZOOM_OUT_PRESS: break;
    default: return rec_dzoom_on_key(args, msg);
  }
  if (zoom_refused_here()) return -1;
  if (photo_requested() || !zoom_app(app_cur_id)) return 0;
  const bool in = msg == ZOOM_IN_PRESS;
  const app_dzoom_info z = zoom_now();
  fill_for(z.step);
  const int pos = app_lens_zoom.position();
  // Zooming in spends the lens travel first, then the digital steps; zooming out goes back in
  // reverse. With a travel from 0 to 8, an in press at 8 goes digital, and an out press stays
  // digital until the step is 0, after which the lens moves back.
  const bool lens_done = in ? pos >= app_lens_zoom.limit : (z.step > 0 || pos <= app_lens_zoom.start);
  if (lens_done) {
    if (user_pref.u8(0x65) != 1 || app_rec_status.time_lapse_active) return 1;
    return rec_dzoom_on_key(args, msg);
  }
  lens_zoom_move.direction = in ? 0 : 1;
  lens_zoom_move.speed = 2;
  lens_zoom_move.distance =
      static_cast<uint32_t>(in ? app_lens_zoom.limit - pos : pos - app_lens_zoom.start);
  // Watched only while the lens moves: a lens already at its end would have the press posted
  // again at every tick.
  app_timer_register(TIMER_4HZ, in ? lens_zoom_in_watch : lens_zoom_out_watch);
  app_lens_zoom.move(&lens_zoom_move);
  bar_alpha(15);
  bar_show();
  app_timer_register(TIMER_4HZ, zoom_bar_track_tick);
  app_timer_unregister(TIMER_10HZ, zoom_bar_fade_tick);
  return 0;
}

namespace {

// Carries a held key over from the lens to the digital zoom: at the lens's end the same press is
// posted again, and rec_zoom_on_key then finds the lens done and takes the digital path.
void lens_watch(bool in, int32_t reason) {
  if (reason == APP_TIMER_REMOVED) return;
  uint8_t& posted = in ? zoom_bar_state.posted_in : zoom_bar_state.posted_out;
  const app_dzoom_info z = zoom_now();
  // The mark prevents a second post while the pipeline is busy at step 0; a tick that finds it
  // idle lifts the mark.
  if (!z.running) posted = 0;
  const int pos = app_lens_zoom.position();
  const bool at_end = in ? pos >= app_lens_zoom.limit : pos <= app_lens_zoom.start;
  if (at_end && z.step == 0 && !posted) {
    posted = 1;
    hmi_snd_msg(in ? ZOOM_IN_PRESS : ZOOM_OUT_PRESS);
  }
}

}  // namespace

void lens_zoom_in_watch(int32_t reason) { lens_watch(true, reason); }
void lens_zoom_out_watch(int32_t reason) { lens_watch(false, reason); }

void zoom_bar_track_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED || !zoom_app(app_cur_id)) return;
  app_zoom_bar_update();
  if (sys_status.dz_total_steps) AMP_gobj_show(ZOOM_OBJ_FILL);
  AMP_gobj_update();
}

int zoom_bar_end() {
  for (int id : ZOOM_APPS) {
    APP_DESC* a = rec(id);
    if (!a || !(a->app_flags & A_ZOOM)) continue;
    // Undoes the marks rec_car_zoom_key sets, in each zooming recorder and not just the current
    // one.
    a->app_flags &= ~A_ZOOM;
    a->gflags &= ~G_ZOOM;
  }
  for (uint32_t o : BAR_OBJS) AMP_gobj_hide(o);
  bar_recolour(false);
  AMP_gobj_update();
  // The bar follows the zoom no longer: once hidden it stays so until the next press.
  app_timer_unregister(TIMER_4HZ, zoom_bar_track_tick);
  app_timer_unregister(TIMER_10HZ, zoom_bar_fade_tick);
  zoom_bar_state.fade_level = zoom_bar_state.fade_ms = 0;
  return 0;
}

void zoom_bar_fade_tick(int32_t reason) {
  zoom_bar_state_t& f = zoom_bar_state;
  if (reason == APP_TIMER_REMOVED) {
    f.fade_level = f.fade_ms = 0;
    return;
  }
  const bool off = app_rec_status.zoom_fade_off;
  // The alpha runs from 15 on the first tick down to 1 on the fifteenth, when the level reaches 15
  // and the bar is removed, about 1.5 s at 10 Hz.
  if (!off && f.fade_level < 15) {
    bar_alpha(static_cast<uint32_t>(15 - f.fade_level));
    ++f.fade_level;
  }
  f.fade_ms += 100;
  bool stopping = false;
  for (int id : {APP_CAR_RECORDER, APP_DSC_RECORDER, APP_DV_RECORDER})
    if (APP_DESC* a = rec(id); a && (a->app_flags & A_STOP)) stopping = true;
  if (stopping) f.fade_level = 15;
  if (f.fade_level >= 15 || f.fade_ms >= 5000 || off) zoom_bar_end();
}

// The car recorder's zoom: the L and R release words zoom in and out, the first starting a move
// and the next one stopping it; the zoom key words themselves pass as they are.
int rec_car_zoom_key(uint32_t msg, const int32_t* args) {
  APP_DESC* car = rec(APP_CAR_RECORDER);
  uint8_t& moving = rec_car_state.zoom_moving;
  uint32_t word = msg;
  if (msg == 0xFFFEA002 || msg == 0xFFFEA003) {
    const bool in = msg == 0xFFFEA002;
    word = moving ? (in ? ZOOM_IN_RELEASE : ZOOM_OUT_RELEASE) : (in ? ZOOM_IN_PRESS : ZOOM_OUT_PRESS);
  }
  const int rc = rec_zoom_on_key(args, word, 0);
  if (word == ZOOM_IN_RELEASE || word == ZOOM_OUT_RELEASE) moving = 0;
  // Only a press answered with 0 in the car recorder counts as a move. Marking a refused one would
  // turn the next key into a release with nothing to stop.
  if (rc == 0 && car && (word == ZOOM_IN_PRESS || word == ZOOM_OUT_PRESS) &&
      app_cur_id == APP_CAR_RECORDER && user_pref.u8(0x65) == 1) {
    moving = 1;
    car->gflags |= G_ZOOM;
    car->app_flags |= A_ZOOM;
  }
  return rc;
}
