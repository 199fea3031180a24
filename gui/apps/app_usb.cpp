/*
 * Runs three USB device screens: a still-image link, a card reader that lends the drives to a PC,
 * and a camera tuning link. app_usb_install puts each screen's message handler, start and stop
 * into app_table; start takes the display and brings up a USB class, and stop gives the display
 * back. The card reader also uses two timer handlers in turn, which wait for a host to configure
 * the device and otherwise take the cable for a charger. They steer start and stop through
 * sys_status.usb_app_mode and usb_apps.charger_flag, so both must be written before the message
 * that causes a switch.
 */
#include "apps/app_usb.h"

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/mw.h"
#include "mw/dspusb.h"
#include "printk.h"
#include "scm.h"
#include "image/img_param.h"
#include "image/img_types.h"
#include "mw/rec_av.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_gui.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

usb_apps_t usb_apps;

namespace {

constexpr uint32_t G_RUN = 0x2;     // set at every start
constexpr uint32_t G_STOPPED = 0x40;
constexpr uint32_t OBJ_USB = 334;   // the "connected to a PC" screen
constexpr uint32_t OBJ_AAA = 0x33;
constexpr uint16_t PREF_RES_SAVED = 0x8C;  // 32-bit
constexpr int APP_JACK = 53;
constexpr int DRIVE_D = 3, DRIVE_A = 0, DRIVE_8 = 8;
constexpr uint64_t INTERNAL_MIN = 0x2000000;  // 32 MB
constexpr uint32_t IMG_SET_EFFECT = 0xB6000833;

// The HD output modes whose OSD windows the GUI keeps at 1920 x 960 (the display windows the
// PC's screens take away and give back).
constexpr uint32_t USB_WINDOW_MODES[APP_HDMI_OSD_ENTRIES] = {0, 1, 3, 12};

// Dereferences the table entry directly, so app_table must already hold a descriptor for the id
// before anything here runs.
APP_DESC& rec(int id) { return *app_table[id]; }
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }
bool ready(int id) { return rec(id).gflags & APP_READY; }

void audio_output_for_line(uint8_t line) {
  sys_status.vin_jack_flag = line;
  app_audio_output_select();
}

// Acts on a plug message at once; app_usb_plug calls it only when the application is ready. The
// image and card-reader handlers drop 0x00120010, 0x00120011 and 0x00120014 beforehand, so of the
// three screens only the tuning one brings those cases here.
void plug_now(uint32_t msg) {
  switch (msg) {
    case 0x00120000:
      // The resolution in use is parked in its own preference while the line is plugged in, and
      // 0x00120001 copies it back. Without this step the unplug would restore an old value.
      user_pref.set32(PREF_RES_SAVED, user_pref.u32(PREF_VIDEO_RES));
      audio_output_for_line(1);
      return;
    case 0x00120001:
      user_pref.set32(PREF_VIDEO_RES, user_pref.u32(PREF_RES_SAVED));
      audio_output_for_line(0);
      return;
    case 0x0012000A:
    case 0x0012000C:
    case 0x0012000E:
      // Codes A, C and E also reset the mirror setting, then share the output selection with B, D
      // and F.
      AMP_display_set_mirror(0);
      [[fallthrough]];
    case 0x0012000B:
    case 0x0012000D:
    case 0x0012000F: {
      const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
      app_vout_set_res_limit_flag(mode);
      app_set_vout_mode(mode);
      app_audio_output_select();
      return;
    }
    case 0x00120010: app_switch(APP_JACK); return;
    case 0x00120011:
    case 0x00120014: {
      APP_DESC* cur = app_cur();
      const uint8_t kind = sys_status.ext_dev_kind;
      // The kind is read and cleared before it is forwarded, so one recorded device gives one
      // message. Kind 1, for example, reaches the current application as 0x00120001, which in
      // these screens ends in the resolution being restored.
      sys_status.ext_dev_kind = 0;
      if (!cur) return;
      if (kind == 1) cur->on_message(0x00120001, 0, 0);
      else if (kind == 2) cur->on_message(0x00120013, 0, 0);
      else if (kind == 3) cur->on_message(0x0012000F, 0, 0);
      return;
    }
    case 0x00120012:
    case 0x00120013: app_audio_output_select(); return;
    default: return;
  }
}

// Leaving the PC's screen: the objects hidden, the OSD cleared.
void leave_screen() {
  AMP_gobj_set_bg_color(0);
  AMP_gobj_hide_all();
}

// Stops whatever class is running before it starts the new one, so it serves both a first start
// and a repeated request. The result of the start function is not passed on.
void restart_class(int32_t (*start)()) {
  if (mw_usb_get_class() != USB_CLASS_NONE) mw_usb_stop_class();
  start();
}

// Every drive of the mount table handed to the device's own file system, or taken from it.
void mount_table_local(bool local) {
  for (uint32_t unit = 0; unit < MSC_UNITS; ++unit) {
    if (local) mw_msc_mount_local(unit);
    else mw_msc_umount_local(unit);
  }
}

bool has_drive(int index) {
  SCM_DRIVE_ENTRY e{};
  return scm_get_drive_entry(index, &e) == 0;
}

// The card slots read again once the PC let the cards go (it may have written to them).
void slots_reread() {
  for (int slot : {3, 8, 4, 11, 2}) app_card_recheck_slot(slot);
  // Slot 0 is read again only when the NAND check gives a nonzero result; the five slots above are
  // reread without a condition.
  if (app_card_check_nand_storage() != 0) app_card_recheck_slot(0);
}

// The common part of the still-image and card-reader starts.
void usb_screen_start(APP_DESC& a) {
  a.gflags |= G_RUN;
  // The player set-up belongs to the first start only. A later start with APP_STARTED still set
  // just takes the screen again.
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_READY | APP_STARTED;
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
  }
  // These bits are taken back in two steps: the unplug message clears 0x81 and usb_screen_stop
  // clears 0x40.
  a.gflags |= 0xC1;
  app_usb_windows(false);
  AMP_gobj_set_bg_color(0x0C);
  AMP_gobj_show(OBJ_USB);
  AMP_gobj_update();
}

void usb_screen_stop(APP_DESC& a) {
  a.gflags &= ~G_STOPPED;
  leave_screen();
  app_usb_windows(true);
}

int not_started(const char* name) {
  printk("%s handles message for other application!", name);
  return -1;
}

}  // namespace

// False deletes the HDMI windows listed in USB_WINDOW_MODES and true builds the display windows
// again. The screens call it in pairs, false from usb_screen_start and true from usb_screen_stop.
void app_usb_windows(bool on) {
  if (on) {
    app_display_windows_init();
    return;
  }
  for (uint32_t mode : USB_WINDOW_MODES) {
    const d1_vout_key_t key{D1_DEV_HDMI, mode, 0, 0};
    AMP_display_del_win(&key);
  }
}

bool app_usb_is_plug_msg(uint32_t msg) { return msg >= 0x00120000 && msg <= 0x00120014; }

// Carries out a plug message now or keeps it for later. Before the application is ready the
// message goes into sys_status.pending_msg, which holds one value, so a later plug message
// replaces an earlier one. The three codes in when_ready_only are dropped instead of kept.
int app_usb_plug(APP_DESC& a, uint32_t msg) {
  const bool when_ready_only = msg == 0x00120010 || msg == 0x00120011 || msg == 0x00120014;
  if (!(a.gflags & APP_READY)) {
    if (!when_ready_only) sys_status.pending_msg = msg;
    return 0;
  }
  plug_now(msg);
  return 0;
}

bool app_usb_card_msg(uint32_t msg) {
  // The slot number sits in bits 8 to 15: 0x00010B01 gives slot 11 and 0x00010001 gives slot 0.
  // The low byte is 1 for an insert and 2 for a removal.
  const int slot = static_cast<int>((msg >> 8) & 0xFF);
  switch (msg) {
    case 0x00010001:
    case 0x00010201:
    case 0x00010301:
    case 0x00010401:
    case 0x00010801:
    case 0x00010B01:
      app_card_insert(slot);
      app_card_post_pending_msgs();
      return true;
    case 0x00010202:
    case 0x00010302:
    case 0x00010402:
    case 0x00010802:
    case 0x00010B02: app_card_remove(slot); return true;
    default: return false;
  }
}

// Chooses where to go once the PC is gone, from the start mode, the project preference and the
// kind of video input. A 0 can also mean that no switch was asked for, as with the card reader
// when the project is neither 0 nor 2.
int app_usb_return(bool msc) {
  // While mode_changed is set nothing is switched and no timer is reset; app_msc clears it on
  // 0xF0020001.
  if (sys_status.mode_changed != 0) return 0;
  app_timer_reset_all();
  APP_DESC* cur = app_cur();
  // The current application makes the switch itself through its switch_op; app_switch serves when
  // there is none.
  const auto go = [cur](int id) { return cur ? cur->switch_op(id) : app_switch(id); };
  if (user_pref.u8(PREF_START_MODE) == 3) {
    AMP_gobj_hide_all();
    AMP_gobj_update();
    AMP_play_ctrl(0x130, 0);
    return go(msc ? APP_POWEROFF : usb_apps.return_app);
  }
  const uint8_t project = user_pref.u8(PREF_PROJECT);
  if (msc) {
    if (project == 2) {
      if (!sensor_input()) return go(APP_LINEIN_RECORDER);
      AMP_gobj_set_bg_color(0x3C);
      AMP_gobj_hide_all();
      AMP_gobj_update();
      dly_tsk(100);
      return go(APP_POWEROFF);
    }
    if (project != 0) return 0;
  } else if (project == 1) {
    if (!sensor_input()) return go(APP_LINEIN_RECORDER);
    return go(user_pref.u8(PREF_START_MODE) == 1 ? APP_DSC_RECORDER : APP_PHOTO);
  }
  return go(sensor_input() ? APP_DV_RECORDER : APP_LINEIN_RECORDER);
}

// The limit itself counts as enough: 65,536 sectors of 512 bytes are 33,554,432 bytes, exactly
// INTERNAL_MIN, while 65,535 sectors fall short.
bool app_msc_offers_internal(uint32_t sectors, uint32_t sector_size) {
  // In 64 bits: drives of 4 GiB and more would wrap a 32-bit product below the limit.
  return static_cast<uint64_t>(sectors) * sector_size >= INTERNAL_MIN;
}

// ---- the card reader's charger detection (timer 4) ----

void msc_msg_handler(int32_t reason) {
  // The removal call reloads the countdown, so the next registration starts from a full count
  // whichever way this one ended.
  if (reason == APP_TIMER_REMOVED) {
    usb_apps.msg_count = MSC_MSG_COUNT;
    return;
  }
  --usb_apps.msg_count;
  // A configured host means a real PC, so the watch ends and the drives stay with the class.
  if (mw_usb_host_configured() == 1) {
    app_timer_unregister(TIMER_10HZ, msc_msg_handler);
    return;
  }
  if (usb_apps.msg_count > 0) return;
  printk("msc_msg_handler: back to preview and start msc_charger_detection_handler...");
  app_timer_unregister(TIMER_10HZ, msc_msg_handler);
  mount_table_local(true);
  sys_status.usb_app_mode = USB_STATE_CHARGER;
  // Both values are set before the unplug message below, because app_msc_stop reads them: the
  // charger state with the flag at 1 keeps the USB class running, so a slow PC can still be
  // noticed.
  usb_apps.charger_flag = 1;
  if (ready(APP_MSC) && app_cur()) app_cur()->on_message(HMSG_USB_DETECT_REMOVE, 0, 0);
  // Registered after the message on purpose: the message can lead to app_usb_return, which calls
  // app_timer_reset_all.
  app_timer_register(TIMER_10HZ, msc_charger_detection_handler);
}

void msc_charger_detection_handler(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    usb_apps.charger_count = MSC_CHARGER_COUNT;
    return;
  }
  --usb_apps.charger_count;
  APP_DESC* cur = app_cur();
  if (mw_usb_host_configured() == 1) {
    printk("msc_charger_detection_handler: connect to PC");
    app_timer_unregister(TIMER_10HZ, msc_charger_detection_handler);
    // With another application in front, that one is told about the PC. Otherwise no switch is
    // needed and the drives are only taken from the local file system.
    if (cur && cur->id != APP_MSC) cur->on_message(HMSG_USB_DETECT_CONNECT, 0, 0);
    else mount_table_local(false);
    return;
  }
  if (usb_apps.charger_count > 0) return;
  printk("msc_charger_detection_handler: Time out. It's Charger");
  app_timer_unregister(TIMER_10HZ, msc_charger_detection_handler);
  // Cleared before the message, so that app_msc_stop takes the branch that stops the class. When
  // the card reader is not in front and ready, the else branch below does the same work directly.
  usb_apps.charger_flag = 0;
  if (cur && cur->id == APP_MSC && ready(APP_MSC)) {
    cur->on_message(HMSG_USB_DETECT_REMOVE, 0, 0);
  } else {
    mw_usb_stop_class();
    sys_status.usb_app_mode = USB_STATE_NONE;
  }
}

// ---- 41 "USB image" ----

int app_usb_image(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = rec(APP_USB_IMAGE);
  if (!(a.gflags & APP_STARTED)) return not_started("USB image");
  if (app_usb_card_msg(msg)) return 0;
  switch (msg) {
    case 0x00000007:
      if (a.gflags & APP_READY) usb_apps.usb_msg7 = 1;
      return 0;
    case HMSG_USB_DETECT_REMOVE:
      a.gflags &= ~0x81u;
      // The busy mark is dropped and the blocked work run before the switch away, while this
      // application is still the one handling messages.
      usb_apps.usb_busy = 0;
      app_do_blocked();
      return app_usb_return(false);
    case 0x00030002: restart_class(mw_usb_start_class4); return 0;
    // Swallowed here, so that 0x00120010 cannot switch to APP_JACK while the link owns the screen.
    case 0x00120010:
    case 0x00120011:
    case 0x00120014: return 0;
    default: break;
  }
  if (app_usb_is_plug_msg(msg)) return app_usb_plug(a, msg);
  return 0;
}

namespace {

constexpr uint32_t DCF_ALL = 3;
constexpr uint32_t DIR_CHARS = 128;

// The still-image class takes the folders it offers from here; with no such class built it takes
// none (-1).
int32_t still_class_add_folder(const char16_t*) { return -1; }

// The folders the still-image link offers: the current file's folder, or every DCF folder.
void offer_folders() {
  char16_t path[DIR_CHARS] = {};
  if (usb_apps.ptp_all_dirs == 0) {
    if (AMP_dmf_get_cur_file(DCF_ALL, path, DIR_CHARS) < 0) return;
    path[DIR_CHARS - 1] = 0;
    // Cuts the path at its last backslash to leave the folder: a path such as
    // D:\DCIM\100ABCDE\X.JPG becomes D:\DCIM\100ABCDE. With no backslash, or one only at position
    // 0, cut stays 0 and nothing is offered.
    size_t cut = 0;
    for (size_t i = 0; path[i]; ++i)
      if (path[i] == u'\\') cut = i;
    if (cut == 0) return;
    path[cut] = 0;
    still_class_add_folder(path);
    return;
  }
  // DCF numbers its folders 100 to 999: no more can follow.
  int32_t rc = AMP_dmf_get_first_dir(DCF_ALL, path, DIR_CHARS);
  for (int n = 0; n < 900 && rc >= 0 && path[0]; ++n, rc = AMP_dmf_cmd71(DCF_ALL, path, DIR_CHARS)) {
    path[DIR_CHARS - 1] = 0;
    still_class_add_folder(path);
  }
}

}  // namespace

int app_usb_image_start() {
  APP_DESC& a = rec(APP_USB_IMAGE);
  usb_screen_start(a);
  offer_folders();
  // No still-image class is built: its class row starts nothing and the manager says so.
  restart_class(mw_usb_start_class4);
  sys_status.usb_app_mode = USB_STATE_RUNNING;
  return 0;
}

int app_usb_image_stop() {
  APP_DESC& a = rec(APP_USB_IMAGE);
  usb_screen_stop(a);
  char16_t last[DIR_CHARS] = {};
  AMP_dmf_cmd73(DCF_ALL, last, DIR_CHARS);
  // The class goes down only when the application is no longer ready; a stop with APP_READY still
  // set leaves it running and usb_app_mode unchanged.
  if (!(a.gflags & APP_READY)) {
    mw_usb_stop_class();
    sys_status.usb_app_mode = USB_STATE_NONE;
  }
  int id = 0;
  if (app_card_get_active_slot(&id) >= 0 && id > 0) {
    sys_status.card_act = -1;
    // The active id counts from 1 and slots count from 0, so id 4 inserts slot 3. card_act is set
    // to -1 first, so the insert starts with no card marked active.
    app_card_insert(id - 1);
    app_card_post_pending_msgs();
  }
  gui_card_state_msg_show();
  return 0;
}

// ---- 42 "MSC" ----

int app_msc(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = rec(APP_MSC);
  // Cards that come and go belong to the PC while it has them: the class serves them.
  if (!(a.gflags & APP_STARTED)) return not_started("MSC");
  switch (msg) {
    case 0xF0010001: printk("Illegal operation: Remove card during IO/busy"); return 0;
    case 0xF0020001: sys_status.mode_changed = 0; return 0;
    case 0x00000007:
      if (a.gflags & APP_READY) usb_apps.usb_msg7 = 1;
      return 0;
    case HMSG_USB_DETECT_REMOVE:
      // Clearing these bits and calling app_usb_return(true) is all that happens here; the class,
      // drives and slots are dealt with in app_msc_stop according to usb_app_mode.
      a.gflags &= ~0x81u;
      return app_usb_return(true);
    case 0x00030002: restart_class(mw_usb_start_msc_class); return 0;
    case 0x00120010:
    case 0x00120011:
    case 0x00120014: return 0;
    default: break;
  }
  if (app_usb_is_plug_msg(msg)) return app_usb_plug(a, msg);
  return 0;
}

// Has two ways in. From the charger state the class is still up, so only the drives change hands;
// otherwise the drives are prepared first, the class is started next, and the timer that waits for
// a host comes last.
int app_msc_start() {
  APP_DESC& a = rec(APP_MSC);
  usb_screen_start(a);
  if (sys_status.usb_app_mode == USB_STATE_CHARGER) {
    // The class kept running through the charger suspicion: the PC alone uses the drives.
    mount_table_local(false);
  } else {
    if (!has_drive(DRIVE_D)) {
      mw_msc_set_drive_flag(DRIVE_D, 1);
      mw_msc_unmount_drive(DRIVE_D);
    }
    SCM_CARD_INFO info{};
    // The size is looked at only if the status call succeeded, since info holds no card data
    // otherwise.
    if (scardmgr_get_status(DRIVE_A, &info) >= 0 &&
        app_msc_offers_internal(info.total_sectors, info.sector_size))
      mw_msc_mount_drive(DRIVE_A);
    if (has_drive(DRIVE_8)) mw_msc_mount_drive(DRIVE_8);
    restart_class(mw_usb_start_msc_class);
    app_timer_register(TIMER_10HZ, msc_msg_handler);
  }
  // Set on both ways in, which also ends the charger state, so a later stop takes the normal
  // branch.
  sys_status.usb_app_mode = USB_STATE_RUNNING;
  return 0;
}

int app_msc_stop() {
  APP_DESC& a = rec(APP_MSC);
  usb_screen_stop(a);
  const bool was_ready = a.gflags & APP_READY;
  // In the charger state, flag 0 means the wait ran out, so the class is stopped. Flag 1 means the
  // wait goes on: the class stays up and the slots are reread, but only if the application is no
  // longer ready.
  if (sys_status.usb_app_mode == USB_STATE_CHARGER) {
    if (usb_apps.charger_flag == 0) {
      mw_usb_stop_class();
      sys_status.usb_app_mode = USB_STATE_NONE;
    } else if (!was_ready) {
      usb_apps.usb_busy = 0;
      slots_reread();
    }
  } else {
    if (!was_ready) {
      mw_usb_stop_class();
      sys_status.usb_app_mode = USB_STATE_NONE;
      usb_apps.usb_busy = 0;
      slots_reread();
    }
    // Ends the wait for a host if it is still going. The charger branch needs no such call, as
    // msc_msg_handler removed itself before entering that state.
    app_timer_unregister(TIMER_10HZ, msc_msg_handler);
  }
  return 0;
}

// ---- 46 "AAA" ----

namespace {

constexpr uint32_t IMG_GET_VIN_INFO = 0xB6000812, IMG_GET_AAA_CTRL = 0xB6000885,
                   IMG_SET_AAA_CTRL = 0xB6000857;
constexpr uint32_t RAW_VIDEO = 0x40020, RAW_STILL = 0x40021;

struct {
  aaa_ctrl ctrl;  // the 3A control record kept while the tool captures with 3A off
} aaa_keep;

// The tuning tool's raw capture at the input's size: the encoder set-up from a template with the
// input's width and height, then the capture of the encode type.
int aaa_raw_capture(uint32_t type, bool still) {
  img_vin_info vin{};
  // The capture takes its size from the live input, so a failed query returns -1 before the
  // encoder is touched.
  if (AMP_sensor_img_cmd(IMG_GET_VIN_INFO, reinterpret_cast<uintptr_t>(&vin), 0) < 0) return -1;
  if (still) printk("still_w:%d still_h:%d", vin.width, vin.height);
  rec_encoder_config_arg r{};
  r.kind = still ? 2 : 1;
  r.width = vin.width;
  r.height = vin.height;
  r.frame_rate = 30;
  AMP_rec_set_encoder_config(&r);
  return AMP_rec_raw_capture(type);
}

int aaa_tuning(APP_DESC& a, uint32_t msg) {
  switch (msg) {
    case 0x40080000:
      if (app_check_record_ready(0) == 0) {
        AMP_config(STM_REC_PREVIEW, STM_PIPE_MOVIE);
        AMP_config(STM_REC_STILL_CAPTURE, 0x30020000);
        a.app_flags |= 0x2;
      }
      return 0;
    case 0x40080001: {
      // The current 3A record is read before the empty one is written; in the other order the kept
      // copy would already be the switched-off one.
      AMP_sensor_img_cmd(IMG_GET_AAA_CTRL, reinterpret_cast<uintptr_t>(&aaa_keep.ctrl), 0);
      const aaa_ctrl off{};
      AMP_sensor_img_cmd(IMG_SET_AAA_CTRL, reinterpret_cast<uintptr_t>(&off), 0);
      AMP_config(STM_REC_STILL_CAPTURE, 0x30020002);
      // APP_BUSY together with app_flags bit 0x2 marks this step as pending. Message 1 in app_aaa
      // needs both before it resets object 0x1F and clears them.
      a.gflags |= APP_BUSY;
      a.app_flags |= 0x2;
      return 0;
    }
    case 0x40080003: return aaa_raw_capture(RAW_VIDEO, false) < 0 ? -1 : 0;
    case 0x40080004: return aaa_raw_capture(RAW_STILL, true) < 0 ? -1 : 0;
    // Only 0x40080005 gets this far, since app_aaa passes on just the five tuning codes.
    default: AMP_rec_raw_capture_end(); return 0;
  }
}

}  // namespace

int app_aaa(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = rec(APP_AAA);
  if (!(a.gflags & APP_STARTED)) return not_started("AAA");
  switch (msg) {
    case 0x00000001:
      if (!(a.gflags & APP_READY)) {
        a.gflags |= APP_READY;
        if (app_check_special() == -1) a.app_flags |= 0x1;
      }
      if ((a.gflags & APP_READY) && (a.gflags & APP_BUSY) && (a.app_flags & 0x2)) {
        AMP_gobj_hide(0x1F);
        AMP_gobj_set_bmp(0x1F, 0x128);
        a.gflags &= ~APP_BUSY;
        a.app_flags &= ~0x2u;
      }
      app_do_blocked();
      return 0;
    case 0xFFFE0010: return app_switch(4);
    case HMSG_USB_DETECT_CONNECT:
      // The colour effect is set to 0 in the sensor while the tool is connected, but the
      // preference is kept, so the unplug case can apply it again.
      if (user_pref.u8(PREF_COLOR_EFFECT) && sys_status.vin_mode < 100) AMP_sensor_img_cmd(IMG_SET_EFFECT, 0, 0);
      restart_class(mw_usb_start_aaa_class);
      return 0;
    case HMSG_USB_DETECT_REMOVE:
      mw_usb_stop_class();
      if (user_pref.u8(PREF_COLOR_EFFECT)) app_set_color_effect();
      return 0;
    case 0x40080000:
    case 0x40080001:
    case 0x40080003:
    case 0x40080004:
    case 0x40080005: return aaa_tuning(a, msg);
    default: break;
  }
  if (app_usb_is_plug_msg(msg)) {
    const bool when_ready_only = msg == 0x00120010 || msg == 0x00120011 || msg == 0x00120014;
    if (when_ready_only && !(a.gflags & APP_READY)) return 0;
    return app_usb_plug(a, msg);
  }
  return 0;
}

int app_aaa_start() {
  APP_DESC& a = rec(APP_AAA);
  a.gflags |= G_RUN;
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    AMP_display_notify(1);
    app_set_rec_windows();
    app_vout_disable(0);
    app_update_sensor_mode();
    const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
    app_vout_set_res_limit_flag(mode);
    app_check_dzoom_stop();
    AMP_config(STM_PLAY, 0xA0080000);
    app_setup_video_input(1);
    app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
    app_vout_enable(0);
    AMP_config(STM_REC_PREVIEW, STM_PIPE_MOVIE);
    user_pref.set8(PREF_START_MODE, 4);
  }
  // APP_READY is first set by message 1, so this is for a start of an application that is already
  // up: it replaces the start mode 4 from the first start with 1 and saves the preferences.
  if (a.gflags & APP_READY) {
    user_pref.set8(PREF_START_MODE, 1);
    app_pref_save();
  }
  AMP_gobj_show(OBJ_AAA);
  AMP_gobj_update();
  restart_class(mw_usb_start_aaa_class);
  return 0;
}

int app_aaa_stop() {
  APP_DESC& a = rec(APP_AAA);
  AMP_gobj_hide_all();
  // A stop with APP_READY still set leaves the tuning class running.
  if (!(a.gflags & APP_READY)) mw_usb_stop_class();
  return 0;
}

void app_usb_install() {
  usb_apps = {};
  // The timer handlers count down before they test, so a countdown left at 0 would time out on the
  // first tick.
  usb_apps.msg_count = MSC_MSG_COUNT;
  usb_apps.charger_count = MSC_CHARGER_COUNT;
  struct row {
    int id;
    int (*on_message)(uint32_t, uint32_t, uint32_t);
    int (*start)();
    int (*stop)();
  };
  for (const row& r : {row{APP_USB_IMAGE, app_usb_image, app_usb_image_start, app_usb_image_stop},
                       row{APP_MSC, app_msc, app_msc_start, app_msc_stop},
                       row{APP_AAA, app_aaa, app_aaa_start, app_aaa_stop}}) {
    APP_DESC& a = rec(r.id);
    a.on_message = r.on_message;
    a.start = r.start;
    a.stop = r.stop;
  }
}
