// The multi-file player (application 26): the movies and pictures of the card's mixed list one
// after the other, each with its kind's rules: a movie opens paused on its first picture and SET
// plays it, a picture is shown whole; moving to an item of the other kind clears the screen once.
#include <cstring>

#include "apps/pb_multi.h"

#include "appfw/amp_gfx.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

using u16 = char16_t;
constexpr int APP_MULTI = 26;
constexpr uint32_t N = THUMB_NAME_UNITS, NAME_BYTES = N * 2;
constexpr uint32_t VR_IMAGE = 0, VR_VIDEO = 2, VR_ALL = 3;
constexpr int32_t KIND_MOVIE = 1, KIND_PICTURE = 2, KIND_NONE = -1;
constexpr uint32_t OP_STOP = 0x130, OP_STEP = 0x12F, OP_FWD = 0x136, OP_BWD = 0x137, OP_PAUSE = 0x138;
constexpr uint32_t OBJ_STATE = 0x20, OBJ_NAME = 0x3B;
constexpr uint32_t PREF_PLAY_OPTION = 0x5C;
constexpr uint32_t ROT_CODE[4] = {0x0000, 0x1000, 0x3000, 0x2000};

// The kind shown, the previous item's and the one being opened.
int32_t pb_multi_kind[3] = {KIND_NONE, KIND_NONE, KIND_NONE};

struct {
  APP_DESC rec;
  u16 cur_file[N];
  u16 start_file[N];
  uint32_t info[GUI_MEDIA_INFO_WORDS];
  int32_t total;
  int32_t players;  // the kind the players are set up for
} pm;

bool ready() { return pm.rec.gflags & APP_READY; }
void set_busy(bool on) {
  if (on) pm.rec.gflags |= APP_BUSY;
  else pm.rec.gflags &= ~APP_BUSY;
}
bool playing() { return play_pause_state == 0; }

int32_t kind_of(const u16* path, uint32_t* info) {
  if (AMP_get_media_info(path, info) < 0) return KIND_NONE;
  return info[0] == 1 || info[0] == 2 ? static_cast<int32_t>(info[0]) : KIND_NONE;
}

const char* narrow(const u16* s) {
  static char out[N];
  uint32_t i = 0;
  for (; s[i] && i + 1 < N; ++i) out[i] = static_cast<char>(s[i]);
  out[i] = 0;
  return out;
}

void leave() {
  set_busy(false);
  pm.rec.switch_op(pm.rec.previous > 0 ? pm.rec.previous : static_cast<int>(sys_status.browse_app));
}

void players_for(int32_t kind) {
  if (pm.players == kind) return;
  pm.players = kind;
  AMP_config(STM_PLAY, kind == KIND_MOVIE ? STM_VIDEO_PLYR : STM_PHOTO_PLYR);
}

// Opens the current item by its kind; the screen is cleared once when the kind changes.
int open_current() {
  const int32_t kind = kind_of(pm.cur_file, pm.info);
  if (kind == KIND_NONE) return -1;
  pb_multi_kind[2] = kind;
  if (pb_multi_kind[0] != KIND_NONE && kind != pb_multi_kind[0]) {
    AMP_gobj_hide_all();
    AMP_gobj_update();
    printk("pb_multi: %s after %s", kind == KIND_MOVIE ? "movie" : "picture",
           pb_multi_kind[0] == KIND_MOVIE ? "movie" : "picture");
  }
  AMP_play_ctrl(OP_STOP, 1);
  players_for(kind);
  printk("Start playing %s", narrow(pm.cur_file));
  pb_multi_kind[1] = pb_multi_kind[0];
  pb_multi_kind[0] = kind;
  AMP_dmf_set_cur_file(VR_ALL, pm.cur_file);
  if (kind == KIND_MOVIE) {
    if (AMP_play_open(pm.cur_file, 1) < 0) return -1;
    play_direction = 1;
    play_pause_state = 1;
    play_speed = 0x100;
    play_total_s = pm.info[4] / 1000;
    play_pos_s = 0;
    gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
    gui_play_time_draw(0);
    set_busy(false);
  } else {
    uint8_t orientation = 0;
    std::memcpy(&orientation, reinterpret_cast<const uint8_t*>(pm.info) + 20, 1);
    const int rot = orientation == 6 ? 1 : orientation == 3 ? 2 : orientation == 8 ? 3 : 0;
    AMP_play_photo_set_attr(0, 0x24, 0x0B, 0);
    AMP_play_open(pm.cur_file, ROT_CODE[rot] | 100);
    set_busy(true);
  }
  AMP_gobj_show(OBJ_STATE);
  AMP_gobj_show(OBJ_NAME);
  AMP_gobj_update();
  return 0;
}

// The previous or next movie or picture of the mixed list whose information reads.
int step(bool next) {
  for (int32_t n = 0; n < (pm.total > 0 ? pm.total : 1); ++n) {
    if (next) AMP_dmf_get_next_file(VR_ALL, pm.cur_file, NAME_BYTES);
    else AMP_dmf_get_prev_file(VR_ALL, pm.cur_file, NAME_BYTES);
    uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
    if (kind_of(pm.cur_file, info) != KIND_NONE) break;
  }
  return open_current();
}

void play_cmd() {
  if (AMP_play_ctrl(play_direction == 2 ? OP_BWD : OP_FWD, static_cast<uint32_t>(play_speed)) >= 0) {
    play_pause_state = 0;
    gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
    set_busy(true);
  }
}

// The end of a movie by the play option, over the movies of the mixed list.
void end_of_movie() {
  if (AMP_play_ctrl(OP_STOP, 1) >= 0) set_busy(false);
  if (!ready()) return;
  const bool back = play_direction == 2;
  auto next_movie = [&] {
    for (int32_t n = 0; n < (pm.total > 0 ? pm.total : 1); ++n) {
      if (back) AMP_dmf_get_prev_file(VR_ALL, pm.cur_file, NAME_BYTES);
      else AMP_dmf_get_next_file(VR_ALL, pm.cur_file, NAME_BYTES);
      uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
      if (kind_of(pm.cur_file, info) == KIND_MOVIE) return;
    }
  };
  switch (user_pref.u8(PREF_PLAY_OPTION)) {
    case 1:
      next_movie();
      if (std::memcmp(pm.cur_file, pm.start_file, sizeof pm.cur_file) == 0) {
        leave();
        return;
      }
      if (open_current() == 0) play_cmd();
      return;
    case 2:
      if (open_current() == 0) play_cmd();
      return;
    case 3:
      next_movie();
      if (open_current() == 0) play_cmd();
      return;
    default: leave(); return;
  }
}

int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(pm.rec.gflags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  const bool movie = pb_multi_kind[0] == KIND_MOVIE;
  switch (msg) {
    case 7:
      if (ready()) return 0;
      pm.rec.gflags |= APP_READY;
      AMP_display_set_mirror(0);
      if (!movie) {
        if (!thumb_status.mirror_auto_on) thumb_status.mirror_auto_on = 1;
        app_set_vout_mode(app_get_vout_mode_720p());
      }
      pb_multi_kind[0] = KIND_NONE;
      open_current();
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (!ready()) return 0;
      if (movie && playing()) {
        play_speed = msg == 0xFFFE0000 ? play_speed / 2 : play_speed * 2;
        if (play_speed < 4) play_speed = 4;
        if (play_speed > 0x400) play_speed = 0x400;
        play_cmd();
      } else {
        step(msg == 0xFFFE0001);
      }
      return 0;
    case 0xFFFE0002:
      if (ready() && movie) {
        std::memcpy(pm.start_file, pm.cur_file, sizeof pm.cur_file);
        play_direction = play_direction == 2 ? 1 : 2;
        play_speed = 0x100;
        play_cmd();
      }
      return 0;
    case 0xFFFE0003:
      if (!ready()) return 0;
      if (!movie) {
        leave();
      } else if (playing()) {
        if (AMP_play_ctrl(OP_PAUSE, 0) >= 0) {
          play_pause_state = 1;
          play_speed = 0x100;
          gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
          set_busy(false);
        }
      } else {
        AMP_play_ctrl(OP_STEP, play_direction == 1 ? 0 : 1);
      }
      return 0;
    case 0xFFFE0010:
      if (ready()) pm.rec.switch_op(4);
      return 0;
    case 0xFFFE0011:
      if (ready() && movie && !playing()) {
        std::memcpy(pm.start_file, pm.cur_file, sizeof pm.cur_file);
        play_speed = 0x100;
        play_cmd();
      }
      return 0;
    case 0xFFFE001C: app_osd_mode_cycle(); return 0;
    case 0x40040008:
      if (!movie) return 0;
      [[fallthrough]];
    case 0x40040006:
      set_busy(false);
      if (ready()) app_do_blocked();
      return 0;
    case 0x40040001:
    case 0x4004000D:
      if (movie) end_of_movie();
      return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      gui_status_msg_hide();
      return 0;
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      AMP_play_ctrl(OP_STOP, 0);
      app_card_removed_while_busy();
      leave();
      return 0;
    case 0xF0020003:
    case 0xF0020004: leave(); return 0;
    case 0xF0020001:
      if (pm.rec.gflags & APP_BUSY) {
        set_busy(false);
        pm.rec.switch_op(static_cast<int>(sys_status.browse_app));
      }
      return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014 && ready()) thumb_plug_event(msg);
      return 0;
  }
}

int start() {
  APP_DESC& r = pm.rec;
  r.gflags |= 0x2;
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    thumb_status.in_playback = 1;
    for (int32_t& k : pb_multi_kind) k = KIND_NONE;
    AMP_dmf_get_cur_file(VR_ALL, pm.cur_file, NAME_BYTES);
    int32_t kind = kind_of(pm.cur_file, pm.info);
    const int32_t all = AMP_dmf_get_total_fnum(VR_ALL);
    for (int32_t n = 0; kind == KIND_NONE && n < all; ++n) {
      AMP_dmf_get_prev_file(VR_ALL, pm.cur_file, NAME_BYTES);
      kind = kind_of(pm.cur_file, pm.info);
    }
    std::memcpy(pm.start_file, pm.cur_file, sizeof pm.cur_file);
    pm.players = kind;
    AMP_config(STM_PLAY, kind == KIND_PICTURE ? STM_PHOTO_PLYR : STM_VIDEO_PLYR);
    const int32_t pictures = AMP_dmf_get_total_fnum(VR_IMAGE), movies = AMP_dmf_get_total_fnum(VR_VIDEO);
    pm.total = (pictures > 0 ? pictures : 0) + (movies > 0 ? movies : 0);
    play_direction = 0;
    thumb_status.thumb_tab = THUMB_TAB_MULTI;
    AMP_gobj_set_bmp(OBJ_STATE, 0xD6);
  }
  AMP_gobj_update();
  return 0;
}

int stop() {
  AMP_gobj_hide_all();
  AMP_gobj_update();
  if (!ready()) {
    thumb_status.in_playback = 0;
    AMP_play_ctrl(OP_STOP, 0);
  }
  return 0;
}

}  // namespace

void pb_multi_install() {
  pm = {};
  pm.rec = APP_DESC{APP_MULTI, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  app_table[APP_MULTI] = &pm.rec;
}
