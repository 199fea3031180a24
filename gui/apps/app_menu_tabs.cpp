// The setup menu's tabs: the list each tab shows by project, input and the application that
// opened the Menu, the checks before an item may be edited with the message of each refusal,
// and the application that edits each item.
#include <initializer_list>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "apps/app_msel.h"
#include "apps/app_vinsrc.h"
#include "apps/thumb.h"
#include "bootparam.h"
#include "hmi.h"
#include "menu_items.h"
#include "printk.h"
#include "vdev.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

using namespace menu_str;
namespace mi = menu_items;

namespace {

// The editors, by application id.
enum : int {
  // Negative on purpose: open_editor takes any id below 0 as nothing to open.
  ED_NONE = -1,
  // The list pop-up, shared by the items that have no editor of their own.
  ED_MSEL = APP_MSEL,
  ED_TIME = 7,
  ED_ENCODER = 8,
  ED_DAY_EV = 9,
  ED_NIGHT_EV = 10,
  ED_GSENSOR = 13,
  ED_VOLUME = 14,
  ED_FORMAT = 15,
  ED_DEFAULT = 16,
  ED_TIME_ZONE = 43,
  ED_CONTRAST = 44,
  ED_SHARPNESS = 45,
};
// The list pop-up's edit flag (File protection and Real movie edit).
constexpr uint32_t MSEL_EDIT = 0x200;
// Raised in the Menu's app_flags by refuse while its message is shown.
constexpr uint32_t MENU_DIALOG = 0x80;

// When this application opened the Menu, the playback tab shrinks to the protection item.
constexpr int APP_FILE_PROTECT = 34;

// The table entry is dereferenced without a test, so the Menu must be registered before any
// function here runs.
APP_DESC& menu_app() { return *app_table[APP_MENU]; }
// The application the Menu was opened from; it decides some lists, some refusals and where a
// write-protected card leads.
int opener() { return menu_app().parent; }
uint8_t pref(uint16_t off) { return user_pref.u8(off); }
bool car_project() { return pref(PREF_PROJECT) == 2; }
bool sensor_input() { return app_vin_is_sensor(sys_status.vin_mode); }
bool yuv_input() { return app_vin_is_yuv(sys_status.vin_mode); }
bool busy() { return app_get_busy_app() != 0; }
// Both values must be at least 1; a card that is present but has no usable format does not count.
bool card_usable() { return sys_status.card_act >= 1 && sys_status.card_format >= 1; }

// A tab's list: the items in order, the rest of the slots empty. A changed list is counted and
// initialised again at the next drawing.
void set_list(menu_tab_t* t, std::initializer_list<menu_item_t*> items) {
  bool same = true;
  size_t i = 0;
  for (menu_item_t* it : items) {
    // Items beyond the tab's slots are dropped.
    if (i < MENU_TAB_ITEMS) {
      same = same && t->items[i] == it;
      t->items[i++] = it;
    }
  }
  // Looks at the slot behind the new list before the loop below clears it. Without this a shorter
  // list would pass as unchanged: with a, b, c in place and a, b given, both match, and only the
  // leftover c shows the change.
  same = same && (i >= MENU_TAB_ITEMS || t->items[i] == nullptr);
  for (; i < t->items.size(); ++i) t->items[i] = nullptr;
  if (!same) t->built = 0;
}

// ---- refusals ----

int dialog_close() { return menu_dialog_a_close(); }

constexpr uint32_t S_OK = 860;

// Shows the message (a string id) in the Menu's own dialog and stays in the Menu; 1.
int refuse(uint32_t str, bool hide_tabs = false) {
  // Kept so that the reason of the last refusal can be read after the dialog was set up.
  menu_status.refusal = str;
  const gui_text message{str};
  printk("menu: %s", message.c_str());
  menu_app().app_flags |= MENU_DIALOG;
  menu_dialog_a.type = 1;
  menu_dialog_a.title = str;
  // Entry 1 is the only one with a label, so it is preselected. All three entries close the
  // dialog.
  menu_dialog_a.sel = menu_dialog_a.highlight = 1;
  menu_dialog_a.opt[0] = {nullptr, dialog_close};
  menu_dialog_a.opt[1] = {S_OK, dialog_close};
  menu_dialog_a.opt[2] = {nullptr, dialog_close};
  gui_dialog_show(&menu_dialog_a);
  // Done before the single update below, so the message appears and the objects 0xA0 to 0xA5
  // vanish in the same redraw.
  if (hide_tabs)
    for (uint32_t o = 0xA0; o <= 0xA5; ++o) AMP_gobj_hide(o);
  AMP_gobj_update();
  return 1;
}

// To the editor through the current application's switch.
int open_editor(int id) {
  if (id < 0) return 0;
  // The current application's own switch is preferred when it has one; app_switch is the fallback.
  APP_DESC* cur = app_cur();
  return cur && cur->switch_op ? cur->switch_op(id) : app_switch(id);
}

// An index past the last slot and an empty slot both give null, which the set functions take as
// nothing to do.
menu_item_t* item_at(menu_tab_t* t, uint32_t index) {
  return index < MENU_TAB_ITEMS ? t->items[index] : nullptr;
}

// ---- the index of the stored choice in the run-time lists ----

void sync_indexes() {
  // The preferences store values, not list positions, because the lists are built at run time and
  // a position can shift. This finds the position again, so the lists must be filled before it is
  // called.
  const uint32_t res = user_pref.u32(PREF_VIDEO_RES);
  for (uint32_t i = 0; i < app_vin_lists.res_count && i < app_vin_lists.res.size(); ++i)
    if (app_vin_lists.res[i].value == res) menu_status.res_index_sensor = static_cast<int32_t>(i);
  // An index left from a longer list falls back to the first entry: index 6 with 4 resolutions
  // becomes 0. One that is still in range stays when the stored value is not found.
  if (menu_status.res_index_sensor >= static_cast<int32_t>(app_vin_lists.res_count))
    menu_status.res_index_sensor = 0;
  // Reset before the search, so -1 means that the stored resolution is not in the YUV list.
  menu_status.res_index_yuv = -1;
  for (uint32_t i = 0; i < menu_yuv_list.count; ++i)
    if (menu_yuv_list.res[i].code == res) menu_status.res_index_yuv = static_cast<int32_t>(i);
  // When no entry matches, photo_size_index keeps its earlier value.
  const uint32_t photo = user_pref.u32(PREF_PHOTO_SIZE);
  for (uint32_t i = 0; i < app_vin_lists.photo_count && i < app_vin_lists.photo.size(); ++i)
    if (app_vin_lists.photo[i].value == photo) menu_status.photo_size_index = i;
}

// The sensor's resolution and photo-size lists with their texts, from its descriptor.
void sensor_lists(menu_tab_t* t) {
  // The setup runs before the texts are made, and clearing `built` makes the tab take both up at
  // the next drawing.
  vinsrc_sensor_setup();
  vinsrc_sensor_res_text();
  t->built = 0;
}

void clock_refresh_on() {
  // Removed first, so entering the tab twice without leaving it does not register the tick twice.
  app_timer_unregister(TIMER_1HZ, menu_clock_tick);
  app_timer_register(TIMER_1HZ, menu_clock_tick);
}
void clock_refresh_off() { app_timer_unregister(TIMER_1HZ, menu_clock_tick); }

// Every item a tab can list, for the lookup by id.
const std::initializer_list<menu_item_t*> ALL[7] = {
    {&mi::res, &mi::vquality, &mi::recycle, &mi::motion, &mi::manual_on, &mi::usb_out, &mi::led,
     &mi::pre_record, &mi::time_lapse},
    {&mi::pquality, &mi::photo_size, &mi::capture, &mi::aeb},
    {&mi::flicker, &mi::ae, &mi::wb, &mi::effect, &mi::contrast, &mi::sharpness, &mi::meter,
     &mi::iso, &mi::dzoom, &mi::day_ev, &mi::night_ev, &mi::day_to_night, &mi::night_to_day},
    {&mi::audio_type, &mi::audio_freq},
    {&mi::protect, &mi::play_options, &mi::slide_show, &mi::movie_edit, &mi::del, &mi::memory,
     &mi::copy, &mi::lock},
    {&mi::file_number, &mi::time_setup, &mi::format, &mi::defaults, &mi::stamp, &mi::poweroff,
     &mi::flash, &mi::volume, &mi::mic, &mi::language, &mi::gsensor, &mi::screen_save, &mi::plate,
     &mi::time_zone, &mi::coords, &mi::speed, &mi::over_speed, &mi::version},
    {&mi::gop, &mi::rc, &mi::loop_filter, &mi::mctf},
};

}  // namespace

menu_item_t* menu_item_find(int tab, uint32_t item_id) {
  // `tab` indexes ALL directly, so a row's position in that table is the tab's number. The tab is
  // needed because ids repeat: 1 is play_options in one row and file_number in another.
  if (tab < 0 || tab >= static_cast<int>(std::size(ALL))) return nullptr;
  for (menu_item_t* it : ALL[tab])
    if (it->id == item_id) return it;
  return nullptr;
}

// ---- enter ----

int menu_video_enter(menu_tab_t* t) {
  // The YUV list is built at each entry. The mark tells a later entry with a sensor that its lists
  // must be made again, even though they are not empty.
  if (yuv_input()) {
    menu_yuv_list_build();
    menu_status.sensor_lists_stale = 1;
  } else if (sensor_input() && !app_vin_lists.res_count) {
    sensor_lists(t);
  } else if (sensor_input() && menu_status.sensor_lists_stale) {
    menu_status.sensor_lists_stale = 0;
    sensor_lists(t);
    // The selected resolution may no longer suit the rebuilt list, so it is checked against the
    // sensor mask.
    vinsrc_sensor_check_sel(static_cast<uint32_t>(menu_status.res_index_sensor),
                            sys_status.sensor_mask);
  }
  // Must come after the lists are built, since it searches them, and before set_list, which may
  // clear `built` itself.
  if (!t->built) sync_indexes();
  // The two kinds of input use different resolution items, so a change of input also changes the
  // tab's list and makes set_list start it again.
  menu_item_t* res = yuv_input() ? &mi::res_yuv : &mi::res;
  if (opener() == APP_AAA)
    set_list(t, {res});
  else if (car_project())
    set_list(t, {res, &mi::vquality, &mi::recycle, &mi::motion, &mi::manual_on, &mi::usb_out,
                 &mi::led});
  else
    set_list(t, {res, &mi::vquality, &mi::pre_record, &mi::time_lapse});
  // The YUV choices were rebuilt above, which set_list cannot notice when the item pointers are
  // the same.
  if (yuv_input()) t->built = 0;
  return 0;
}

int menu_photo_enter(menu_tab_t* t) {
  // sensor_lists fills the photo sizes along with the resolutions, so this tab works even if the
  // video tab was never entered.
  if (sensor_input() && !app_vin_lists.photo_count) sensor_lists(t);
  if (!t->built) sync_indexes();
  // The presence of this boot parameter takes the AEB item off the list.
  if (bp_exists("vireo", "cardv_type"))
    set_list(t, {&mi::pquality, &mi::photo_size, &mi::capture});
  else
    set_list(t, {&mi::pquality, &mi::photo_size, &mi::capture, &mi::aeb});
  return 0;
}

int menu_image_enter(menu_tab_t* t) {
  // The day and night items and the digital zoom are offered for sensor input only, and car
  // projects go without the zoom. The scene table is built before the list is set.
  if (sensor_input()) {
    menu_ae_scene_table_build();
    if (car_project())
      set_list(t, {&mi::flicker, &mi::ae, &mi::wb, &mi::effect, &mi::contrast, &mi::sharpness,
                   &mi::meter, &mi::iso, &mi::day_ev, &mi::night_ev, &mi::day_to_night,
                   &mi::night_to_day});
    else
      set_list(t, {&mi::flicker, &mi::ae, &mi::wb, &mi::effect, &mi::contrast, &mi::sharpness,
                   &mi::meter, &mi::iso, &mi::day_ev, &mi::night_ev, &mi::day_to_night,
                   &mi::night_to_day, &mi::dzoom});
  } else {
    set_list(t, {&mi::flicker, &mi::ae, &mi::wb, &mi::effect, &mi::contrast, &mi::sharpness,
                 &mi::meter, &mi::iso});
  }
  return 0;
}

int menu_audio_enter(menu_tab_t* t) {
  set_list(t, {&mi::audio_type, &mi::audio_freq});
  // Cleared at each entry, so the items are initialised again even when the list is the same.
  t->built = 0;
  return 0;
}

int menu_playback_enter(menu_tab_t* t) {
  // Tested before the browser's tab: with this opener the tab holds one item, whatever thumb_tab
  // says.
  if (opener() == APP_FILE_PROTECT) {
    set_list(t, {&mi::protect});
  } else if (thumb_status.thumb_tab == THUMB_TAB_PHOTO) {
    // Photos have neither play options nor a slide show; the slide show is listed for the multi
    // tab only.
    set_list(t, {&mi::movie_edit, &mi::del, &mi::memory, &mi::copy, &mi::lock});
  } else if (thumb_status.thumb_tab == THUMB_TAB_MULTI) {
    set_list(t, {&mi::play_options, &mi::slide_show, &mi::movie_edit, &mi::del, &mi::memory,
                 &mi::copy, &mi::lock});
  } else {
    set_list(t, {&mi::play_options, &mi::movie_edit, &mi::del, &mi::memory, &mi::copy, &mi::lock});
  }
  t->built = 0;
  return 0;
}

int menu_setup_enter(menu_tab_t* t) {
  // Car projects leave out file numbering and the flash; the rest is the same in both lists.
  if (car_project())
    set_list(t, {&mi::time_setup, &mi::format, &mi::defaults, &mi::stamp, &mi::poweroff,
                 &mi::volume, &mi::mic, &mi::language, &mi::gsensor, &mi::screen_save, &mi::plate,
                 &mi::time_zone, &mi::coords, &mi::speed, &mi::over_speed, &mi::version});
  else
    set_list(t, {&mi::file_number, &mi::time_setup, &mi::format, &mi::defaults, &mi::stamp,
                 &mi::poweroff, &mi::flash, &mi::volume, &mi::mic, &mi::language, &mi::gsensor,
                 &mi::screen_save, &mi::plate, &mi::time_zone, &mi::coords, &mi::speed,
                 &mi::over_speed, &mi::version});
  // The tick is needed only while the time row can be seen. menu_setup_leave and menu_setup_set
  // take it off again.
  clock_refresh_on();
  return 0;
}

int menu_encoder_enter(menu_tab_t* t) {
  set_list(t, {&mi::gop, &mi::rc, &mi::loop_filter, &mi::mctf});
  // Unlike its neighbours, this item starts from entry 0 each time the tab is entered.
  mi::mctf.cur = 0;
  return 0;
}

int menu_setup_leave(menu_tab_t*) {
  clock_refresh_off();
  return 0;
}
int menu_tab_leave(menu_tab_t*) { return 0; }

// ---- routing ----

int menu_editor_of(int tab, uint32_t id) {
  switch (tab) {
    case MENU_TAB_VIDEO: return ED_MSEL;
    case MENU_TAB_PHOTO: return id <= 3 ? ED_MSEL : ED_NONE;
    case MENU_TAB_2:
      switch (id) {
        case 5: return ED_CONTRAST;
        case 6: return ED_SHARPNESS;
        case 12: return ED_DAY_EV;
        case 13: return ED_NIGHT_EV;
        default: return ED_MSEL;
      }
    case MENU_TAB_3: return id <= 1 ? ED_MSEL : ED_NONE;
    case MENU_TAB_PLAYBACK:
      // Ids 4 and 5 are not used on this tab, hence the two ranges.
      return id <= 3 || (id >= 6 && id <= 9) ? ED_MSEL : ED_NONE;
    case MENU_TAB_SETUP:
      switch (id) {
        case 2: return ED_TIME;
        case 4: return ED_FORMAT;
        case 5: return ED_DEFAULT;
        case 10: return ED_VOLUME;
        case 13: return ED_GSENSOR;
        case 18: return ED_TIME_ZONE;
        // The plate (15) and the speed limit (21) go to the list pop-up as well; menu_setup_set
        // raises a mode flag for each before opening it.
        case 1: case 7: case 8: case 9: case 11: case 12: case 14: case 15: case 19: case 20:
        case 21: return ED_MSEL;
        default: return ED_NONE;
      }
    case MENU_TAB_ENCODER: return id <= 3 ? ED_ENCODER : ED_NONE;
    default: return ED_NONE;
  }
}

// ---- set: the refusals, then the editor ----

int menu_video_set(menu_tab_t* t, uint32_t index) {
  const menu_item_t* it = item_at(t, index);
  if (!it) return 0;
  // A busy application blocks this tab only when the start mode is 1.
  if (busy() && pref(PREF_START_MODE) == 1) return refuse(BUSY);
  // Any value but 0 at 0x11 blocks item 10, while the two tests for item 11 look for exactly 1.
  // The first test that holds decides the message.
  if (it->id == 10 && pref(0x11)) return refuse(TIME_LAPSE_ON);
  if (it->id == 11 && pref(PREF_PRE_RECORD) == 1) return refuse(PRE_RECORDING_ON);
  if (it->id == 11 && pref(0x12) == 1) return refuse(DUAL_STREAM_ON);
  return open_editor(menu_editor_of(MENU_TAB_VIDEO, it->id));
}

int menu_photo_set(menu_tab_t* t, uint32_t index) {
  const menu_item_t* it = item_at(t, index);
  return it ? open_editor(menu_editor_of(MENU_TAB_PHOTO, it->id)) : 0;
}

int menu_image_set(menu_tab_t* t, uint32_t index) {
  const menu_item_t* it = item_at(t, index);
  if (!it) return 0;
  // The same test as on the video tab, but the objects 0xA0 to 0xA5 are hidden behind the message.
  if (busy() && pref(PREF_START_MODE) == 1) return refuse(BUSY, true);
  return open_editor(menu_editor_of(MENU_TAB_2, it->id));
}

int menu_audio_set(menu_tab_t* t, uint32_t index) {
  const menu_item_t* it = item_at(t, index);
  return it ? open_editor(menu_editor_of(MENU_TAB_3, it->id)) : 0;
}

int menu_playback_set(menu_tab_t* t, uint32_t index) {
  const menu_item_t* it = item_at(t, index);
  if (!it) return 0;
  // File protection and movie edit need a usable card. Without one the key is ignored and no
  // message is shown.
  if (it->id == 0 || it->id == 3) {
    if (!card_usable()) return 0;
    if (it->id == 3 && bp_exists("vireo", "advthm") && pref(PREF_FS_TYPE) == 0) return 0;
    // Raised before the switch, so the list pop-up already has the flag when it starts.
    app_table[APP_MSEL]->app_flags |= MSEL_EDIT;
  }
  return open_editor(menu_editor_of(MENU_TAB_PLAYBACK, it->id));
}

int menu_setup_set(menu_tab_t* t, uint32_t index) {
  const menu_item_t* it = item_at(t, index);
  // Comes before all the checks, so the tick is off on every way out of here, and menu_setup_enter
  // puts it back.
  clock_refresh_off();
  if (!it) return 0;
  const uint32_t id = it->id;
  if (id == 1 && !card_usable()) return 0;
  // Numbering, format and defaults are refused under any start mode, and also while
  // app_get_flag80_app reports an application.
  if ((id == 1 || id == 4 || id == 5) && (busy() || app_get_flag80_app()))
    return refuse(BUSY, true);
  // The clock and the stamp are held back less strictly: only in start mode 1, and not when
  // application 27 or 28 opened the Menu.
  if ((id == 2 || id == 7) && busy() && pref(PREF_START_MODE) == 1 && opener() != 27 &&
      opener() != 28)
    return refuse(BUSY, true);
  if (id == 4) {
    // No card means nothing to format, so the key is ignored. This comes after the busy test,
    // whose message therefore wins.
    if (sys_status.card_act < 1) return 0;
    if (sys_status.card_wp) {
      // The parent tells the driver about the protected card as its own key would.
      const int parent = opener();
      // The key depends on the opener: 21 gives 0xFFFE000C, 25 gives 0xFFFE000E, and an
      // application not named here gives 0xFFFE0026.
      const uint32_t key = parent == 20 || parent == 21 || parent == 23 ? 0xFFFE000C
                           : parent == 22 || parent == 25               ? 0xFFFE000E
                                                                        : 0xFFFE0026;
      // The switch comes first and the key is posted after it, so that the message meets the
      // parent and not the Menu.
      open_editor(parent);
      hmi_snd_msg(key);
      return 0;
    }
  }
  if (id == 7 && pref(PREF_EIS) == 1) return refuse(EIS_ON);
  if (id == 9) {
    // Capture modes 1 and 2 and bracketing 1 and 2 rule out the flash; one of them is enough for
    // the refusal.
    const uint8_t c = pref(PREF_CAPTURE_MODE), b = pref(PREF_BRACKETING);
    if (c == 1 || c == 2 || b == 1 || b == 2) return refuse(FLASH_ILLEGAL);
  }
  // One pop-up serves all three items, so the flag must be up before it opens. For the microphone
  // it makes mic_str name the entry it is given and not the stored setting.
  if (id == 11) msel_state.mic_mode = 1;
  if (id == 15) msel_state.plate_mode = 1;
  if (id == 21) msel_state.over_speed_mode = 1;
  return open_editor(menu_editor_of(MENU_TAB_SETUP, id));
}

int menu_encoder_set(menu_tab_t* t, uint32_t index) {
  const menu_item_t* it = item_at(t, index);
  return it ? open_editor(menu_editor_of(MENU_TAB_ENCODER, it->id)) : 0;
}
