/*
 * Runs the device services around the recorder: battery, panel power and screen saver, the switch
 * between internal memory and card, file protection and copying, photo capacity and the choice of
 * video output. Most of them keep their progress in one shared record, `sv`, and read or change
 * sys_status and user_pref. The slow work is driven by 1 Hz timer handlers that count ticks and
 * unregister themselves or are stopped by a partner call. Results go out as messages to the user
 * interface, as screen objects or as status fields. A query can have effects too: asking for the
 * free space is what starts a requested card switch.
 */
#include "vireo/app_service.h"

#include <cctype>
#include <cstring>

#include "adc.h"
#include "appfw/amp_gfx.h"
#include "drv_time.h"
#include "ff.h"
#include "hmi.h"
#include "mw/async.h"
#include "mw/display.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/app_boot.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_timer.h"
#include "wstr.h"

namespace {

// Leaves both outputs untouched, so a caller must preset them.
int no_photo_size(uint32_t, uint32_t*, uint32_t*) { return -1; }
// The display manager's HDMI check: 0 an HDMI sink, 1 a sink read as DVI, -1 none readable; the
// sink's video capability mask (bit n: output mode n) beside it.
int hdmi_sink_check(uint32_t* mask) {
  int32_t state = 0;
  const int32_t r = AMP_display_cmd(D1_HDMI_CHECK, reinterpret_cast<uintptr_t>(&state), 0);
  *mask = static_cast<uint32_t>(state);
  return r;
}

struct level_range {
  uint32_t lo, hi;
};
// Inclusive ranges without gaps from 0 to 1020. The index of the match is the level and also picks
// the entry of BATTERY_ICONS, so both tables must keep the same length and order.
constexpr level_range BATTERY_LEVELS[] = {{0, 695}, {696, 744}, {745, 794}, {795, 1020}};
constexpr uint32_t BATTERY_ICONS[] = {0x5C, 0x58, 0x59, 0x5A};
constexpr uint32_t GOBJ_BATTERY = 23, GOBJ_BATTERY_ALT = 0x3A, BMP_EXT_POWER = 0x75;

// Picture size classes: widths listed, with a height (0 any) and the target size.
struct size_class {
  uint32_t width, height, kb;
};
// The first match wins, so a row with a height must stand before the row of the same width with
// height 0. With 2592 x 0 first, 2592 x 1728 would get 1640 instead of 1458.
constexpr size_class SIZE_CLASSES[] = {
    {320, 0, 384},      {352, 0, 384},    {640, 0, 384},      {720, 0, 384},   {848, 0, 384},
    {1280, 720, 384},   {1280, 800, 384}, {1280, 1024, 512},  {1440, 0, 512},  {1920, 0, 192},
    {2112, 0, 192},     {2048, 0, 448},   {2208, 0, 448},     {2304, 0, 448},  {2560, 0, 448},
    {2592, 1728, 1458}, {2592, 0, 1640},  {2880, 1620, 1458}, {2880, 0, 1926}, {3200, 0, 2500},
    {3456, 0, 2970},    {3488, 0, 2970},  {3664, 0, 3440},    {4000, 0, 3910}, {4224, 0, 4150},
    {4608, 0, 4860},
};
// Seconds, as the saver counts 1 Hz ticks; the preference is the index and 0 turns the saver off.
constexpr uint32_t SCREENSAVE_LIMITS[] = {0, 5, 15, 30, 60};
constexpr size_t SHORT_NAME_LEN = 17;

struct {
  // Low readings in a row still to come before power-off.
  int low_count = APP_BATTERY_LOW_COUNT;
  // Starts at 3, so the first icon is drawn on the third tick and later ones on every twentieth.
  int icon_count = 3;
  app_screensave_state saver;
  // The device last chosen. When an HDMI sink cannot be read, app_select_vout_device goes back to
  // this one.
  uint32_t last_vout = VOUT_DEV_NONE;
  app_hdmi_sink_t sink;
  // Set from outside through app_card_switch_req and cleared by app_card_get_cur_freespace when it
  // starts the switch.
  uint8_t card_switch_req = 0;
  app_card_switch_state cs;
  uint32_t copy_frame = 0;
  uint8_t copy_companions = 0;  // the recording is copied: its companions come next
} sv;

constexpr int CARD_SWITCH_SLOT = 3;
constexpr uint32_t MSG_SWITCH_SLOT_REMOVED = 0x00010302, MSG_SWITCH_SLOT_INSERTED = 0x00010301;
constexpr uint32_t GOBJ_CARD_D = 0x188, GOBJ_COPY_ANIM = 0x19D;

// The level must be 0 to 3, as app_battery_level gives it; the table is not checked here.
void show_battery(int level) {
  AMP_gobj_set_bmp(GOBJ_BATTERY, BATTERY_ICONS[level]);
  AMP_gobj_show(GOBJ_BATTERY);
}

// The file name after the last '\' when it has 17 characters and a '.'.
const char* short_name_of(const char* path) {
  // A path without a '\' has no name here, even if it is 17 characters long. The result points
  // into the caller's path and lives as long as that does.
  const char* slash = std::strrchr(path, '\\');
  const char* name = slash ? slash + 1 : nullptr;
  if (!name || std::strlen(name) != SHORT_NAME_LEN) {
    printk(">>>GetShortName filed 1. %s", path);
    return nullptr;
  }
  if (!std::strchr(name, '.')) {
    printk(">>>GetShortName filed 2. p:%s   len:%d", name, static_cast<int>(std::strlen(name)));
    return nullptr;
  }
  return name;
}

}  // namespace

app_service_hooks_t app_service_hooks = {no_photo_size, hdmi_sink_check, [] {}};

int app_photo_size(uint32_t* w, uint32_t* h) {
  return app_service_hooks.photo_size(user_pref.u32(PREF_PHOTO_SIZE), w, h);
}

// A reading of 750 falls in 745 to 794 and gives 2. One above 1020 matches no range and gives 0.
int app_battery_level(uint32_t reading) {
  for (int i = 0; i < 4; ++i) {
    if (reading >= BATTERY_LEVELS[i].lo && reading <= BATTERY_LEVELS[i].hi) return i;
  }
  return 0;
}

// Three outcomes: 2592 x 1944 finds its width with any height and gives 1640; 1280 x 960 finds the
// width but no height and gives 0; a width of 1000 is not listed and gives APP_PHOTO_DEFAULT_KB.
// app_photo_capacity_of depends on telling the 0 apart.
uint32_t app_photo_target_kb(uint32_t width, uint32_t height) {
  bool width_listed = false;
  for (const size_class& c : SIZE_CLASSES) {
    if (c.width != width) continue;
    width_listed = true;
    if (c.height == 0 || c.height == height) return c.kb;
  }
  return width_listed ? 0 : APP_PHOTO_DEFAULT_KB;
}

// Every call is one reading for the low-battery count, whoever makes it, so
// gui_battery_icon_update moves the count as the timer does. One reading that is not low starts
// the count again.
int detect_battery_volts_level() {
  uint32_t v = 1023;
  adc_read(1, &v);
  const int level = app_battery_level(v);
  user_pref.set16(PREF_BATTERY_STEP, static_cast<uint16_t>(level));
  if (v < APP_BATTERY_LOW) {
    printk("detect_battery_volts_level count: %d", sv.low_count);
    if (--sv.low_count <= 0) {
      // Held at 0, so each further low reading sends the power key again until a better one
      // arrives.
      sv.low_count = 0;
      hmi_snd_msg(hmsg_key_press(0x0A));  // the power key: off at the next tick
    }
  } else {
    sv.low_count = APP_BATTERY_LOW_COUNT;
  }
  return level;
}

int gui_battery_icon_update() {
  show_battery(detect_battery_volts_level());
  return 0;
}

int app_gui_set_obj23() {
  AMP_gobj_set_bmp(GOBJ_BATTERY, BMP_EXT_POWER);
  AMP_gobj_show(GOBJ_BATTERY);
  AMP_gobj_hide(GOBJ_BATTERY_ALT);
  return 0;
}

// Once the power source is 1 the handler takes itself off the timer and puts the external power
// picture over the level. That check comes last, so a level drawn in the same tick does not stay.
void app_battery_timer_handler(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) return;
  const int level = detect_battery_volts_level();
  if (--sv.icon_count <= 0) {
    show_battery(level);
    sv.icon_count = 20;
  }
  if (user_pref.u16(PREF_POWER_SOURCE) == 1) {
    app_timer_unregister(TIMER_1HZ, app_battery_timer_handler);
    app_gui_set_obj23();
  }
}

int lcd_power_gpio_set(int on) {
  app_gpio_drive(GPIO_PANEL_POWER, on != 0);
  return 0;
}

// Works only while lcd_active is 1, which app_select_vout_device sets on choosing the panel. The
// pin is driven on a change alone, so repeated calls cost nothing, and values other than 0 and 1
// change nothing.
int app_lcd_onoff(int onoff) {
  printk("app_lcd_onoff onoff: %d", onoff);
  if (sys_status.lcd_active != 1) return 0;
  if (onoff == 0) {
    printk("sys_status.lcd_onoff = %d", sys_status.lcd_onoff);
    if (sys_status.lcd_onoff) {
      app_screen_blanked() = 1;
      lcd_power_gpio_set(0);
    }
    sys_status.lcd_onoff = 0;
  } else if (onoff == 1) {
    if (sys_status.lcd_onoff != 1) {
      app_screen_blanked() = 0;
      lcd_power_gpio_set(1);
    }
    sys_status.lcd_onoff = 1;
  }
  return 0;
}

// May be called again to take up a changed preference: the limit is replaced, while the running
// count and the single registration stay.
int app_screensave_timer_start() {
  const uint8_t p = user_pref.u8(PREF_SCREEN_SAVER);
  sv.saver.limit = static_cast<int32_t>(p < 5 ? SCREENSAVE_LIMITS[p] : 0);
  printk("app_screensave_timer_start");
  if (!sv.saver.registered) {
    sv.saver.count = 0;
    sv.saver.registered = 1;
    app_timer_register(TIMER_1HZ, app_screensave_tick);
  }
  return 0;
}

void app_screensave_tick(int32_t reason) {
  // With limit 0 the handler stays registered but keeps the count at 0, so a limit set later
  // starts from a full interval.
  if (reason == APP_TIMER_REMOVED || sv.saver.limit == 0) {
    sv.saver.count = 0;
    return;
  }
  ++sv.saver.count;
  printk("screensave_counter = %d", sv.saver.count);
  // With a limit of 5 the panel goes off on the fifth tick. The count then runs on from 0, and the
  // next app_lcd_onoff(0) finds the panel already off.
  if (sv.saver.count >= sv.saver.limit) {
    sv.saver.count = 0;
    app_lcd_onoff(0);
  }
}

int app_screensave_wake() {
  // Read before the panel is switched on, so that the caller learns whether this call did the
  // waking.
  const int was_off = sys_status.lcd_onoff == 0 ? 1 : 0;
  sv.saver.count = 0;
  app_lcd_onoff(1);
  return was_off;
}

int app_screensave_timer_stop() {
  sv.saver.count = 0;
  app_lcd_onoff(1);
  app_timer_unregister(TIMER_1HZ, app_screensave_tick);
  // Cleared so that the next start registers the handler again.
  sv.saver.registered = 0;
  return 0;
}

const app_screensave_state& app_screensave_get() { return sv.saver; }

// Gives -1 for any state other than the two media, which app_card_get_cur_freespace takes as no
// active card.
int app_card_act_to_slot(int card_act) {
  return card_act == ACT_CARD_NAND ? 0 : card_act == ACT_CARD_SD ? 4 : -1;
}

uint8_t& app_card_switch_req() { return sv.card_switch_req; }
const app_card_switch_state& app_card_switch_get() { return sv.cs; }

// Free kilobytes of the active medium, with 0 for no card and for a failed query. With a switch
// requested it also starts the switch and then waits in dly_tsk, so it must not be called where a
// delay does harm.
int32_t app_card_get_cur_freespace() {
  printk("sys_status.card_act = %d", sys_status.card_act);
  int slot = app_card_act_to_slot(sys_status.card_act);
  printk("slot = %d", slot);
  // In the middle of a switch no medium may be active yet; the pending mark then directs the query
  // to slot 3, which is drive 'D'.
  if (slot < 0) {
    if (!sv.cs.pending) return 0;
    slot = CARD_SWITCH_SLOT;
  }
  printk("app_card_get_cur_freespace slot: %d", slot);
  const char drive = slot == CARD_SWITCH_SLOT ? 'A' + CARD_SWITCH_SLOT : app_card_get_act_drive();
  printk("app_card_get_cur_freespace-----drive = %c", drive);
  if (sv.card_switch_req) {
    // Cleared first, so that a second query does not start the switch again.
    sv.card_switch_req = 0;
    sv.cs.switching = 1;
    sv.cs.pending = 1;
    if (drive == 'A') {
      printk("app_card_get_cur_freespace----A");
      // Leaves the rest to app_card_switch_tick, which makes the internal memory active on its
      // second tick. The card case below needs no such step, as it sends the insertion itself.
      sv.cs.first_internal = 1;
      hmi_snd_msg(MSG_SWITCH_SLOT_REMOVED);
      dly_tsk(500);
      AMP_gobj_hide(GOBJ_CARD_D);
    } else {
      AMP_gobj_show(GOBJ_CARD_D);
      printk("app_card_get_cur_freespace----D");
      hmi_snd_msg(MSG_SWITCH_SLOT_REMOVED);
      dly_tsk(500);
      hmi_snd_msg(MSG_SWITCH_SLOT_INSERTED);
    }
    // The handler acts on exact tick numbers, so the count has to start from 0 here.
    sv.cs.count = 0;
    app_timer_register(TIMER_1HZ, app_card_switch_tick);
  } else {
    if (drive == 'A') AMP_gobj_hide(GOBJ_CARD_D);
    else AMP_gobj_show(GOBJ_CARD_D);
    if (sv.cs.pending) app_timer_register(TIMER_1HZ, app_card_switch_tick);
  }
  const int32_t kb = mw_get_free_space(static_cast<uint32_t>(drive));
  return kb < 0 ? 0 : kb;
}

// Steps by tick number: a switch to the internal memory finishes at 2, a pending mark without a
// switch sends its message at 1, and 5 ends both. During a switch the pending mark survives until
// 5, so the free-space query can still use slot 3.
void app_card_switch_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) return;
  app_card_switch_state& c = sv.cs;
  ++c.count;
  if (c.switching) {
    if (c.count == 2 && c.first_internal) {
      c.first_internal = 0;
      hmi_snd_msg(MSG_SWITCH_SLOT_REMOVED);
      sys_status.card_act = ACT_CARD_NAND;
      AMP_set_root(u"A:");
    }
  } else if (c.count == 1 && c.pending) {
    c.pending = 0;
    hmi_snd_msg(0x00000001);
  }
  if (c.count >= 5) {
    // Clears every mark and the count together, before app_poweroff_on_card is set to 1.
    c = {};
    app_poweroff_on_card() = 1;
    app_timer_unregister(TIMER_1HZ, app_card_switch_tick);
  }
}

// The id found for the drive string, such as "D:", is what the rescan takes; the rescan's answer
// is returned.
int app_refresh_dmf() {
  const char16_t drive[] = {static_cast<char16_t>(app_card_get_act_drive()), u':', 0};
  const int32_t id = AMP_dmf_cmd(DMF_FIND, reinterpret_cast<uintptr_t>(drive), 0);
  const int32_t rc = AMP_dmf_cmd(DMF_RESCAN, static_cast<uintptr_t>(id),
                                 reinterpret_cast<uintptr_t>(drive));
  printk(">>> app_refresh_dmf");
  return rc;
}

int app_set_file_protect(uint32_t vrtype, const char16_t* name, int on) {
  uint32_t mode = 0;
  if (AMP_dmf_get_file_mode(vrtype, name, &mode) < 0) return -1;
  // Bit 0 is the protection and the other bits must survive, hence the read first: 0x20 becomes
  // 0x21 with on and goes back to 0x20 without.
  mode = on ? mode | 1u : mode & ~1u;
  return AMP_dmf_set_file_mode(vrtype, name, mode);
}

// `which` picks the previous file with 0, the last with 1 and the next with any other value. An
// empty list gets one rescan before the call gives up.
int app_set_files_protect(int which, int on) {
  if (AMP_dmf_get_total_fnum(DMF_VR_VIDEO) <= 0) {
    app_refresh_dmf();
    // Still none: nothing to protect, and nothing changed.
    if (AMP_dmf_get_total_fnum(DMF_VR_VIDEO) <= 0) return -1;
  }
  char16_t name[64] = {};
  int32_t rc = which == 0   ? AMP_dmf_get_prev_file(DMF_VR_VIDEO, name, 64)
               : which == 1 ? AMP_dmf_get_last_file(DMF_VR_VIDEO, name, 64)
                            : AMP_dmf_get_next_file(DMF_VR_VIDEO, name, 64);
  if (rc < 0) {
    printk("Get file failed! type:%d  rval:%d", static_cast<int>(DMF_VR_VIDEO), static_cast<int>(rc));
    return rc;
  }
  rc = app_set_file_protect(DMF_VR_VIDEO, name, on);
  char narrow[64];
  wstrntostr(name, narrow, sizeof narrow);
  printk("Set file protect! %s %d", narrow, on);
  return rc;
}

// One table entry per tick, wrapping after the twelfth. Removal resets the frame, so the next
// animation begins at 0x64.
void gui_copy_anim_tick(int32_t reason) {
  static constexpr uint32_t FRAMES[12] = {0x64, 0x65, 0x68, 0x69, 0x6A, 0x6B,
                                          0x6C, 0x6D, 0x6E, 0x6F, 0x66, 0x67};
  if (reason == APP_TIMER_REMOVED) {
    sv.copy_frame = 0;
    AMP_gobj_hide(GOBJ_COPY_ANIM);
    return;
  }
  AMP_gobj_set_bmp(GOBJ_COPY_ANIM, FRAMES[sv.copy_frame]);
  AMP_gobj_show(GOBJ_COPY_ANIM);
  sv.copy_frame = (sv.copy_frame + 1) % 12;
}

uint32_t app_copy_anim_frame() { return sv.copy_frame; }

namespace {

// A file of the active medium copied to the other one: the internal memory copies to the card
// and back.
int copy_to_other_drive(const char16_t* path) {
  char src[128];
  wstrntostr(path, src, sizeof src);
  // The drive letter is replaced by that of the active medium, whatever the list wrote.
  // app_copy_file_other_drive derives the target from this letter.
  src[0] = sys_status.card_act == ACT_CARD_NAND ? 'A' : 'D';
  return app_copy_file_other_drive(src);
}

constexpr uint32_t COMPANIONS[] = {DCF_COR_THM, DCF_COR_IFO, DCF_COR_SMALL};

// The current recording's companion of a kind on the card, into `out`; false when it has none.
bool companion(uint32_t kind, char16_t (&out)[64]) {
  char16_t cur[64] = {};
  if (AMP_dmf_get_cur_file(DMF_VR_ALL, cur, 64) < 0) return false;
  // The look-up's answer counts differently by the list's engine; a name in the output is found.
  char16_t found[64 + 16] = {};
  if (AMP_dmf_check_cor_file(DMF_VR_ALL, kind, cur, found, 0) < 0 || !found[0] ||
      wstrlen(found) >= 64)
    return false;
  // Fits, because names of 64 characters or more were refused above and the terminator needs the
  // last place.
  wstrcpy(out, found);
  return true;
}

}  // namespace

int app_copy_curr_file_one() {
  char16_t cur[64] = {};
  const int32_t rc = AMP_dmf_get_cur_file(DMF_VR_ALL, cur, 64);
  if (rc < 0) return rc;
  return copy_to_other_drive(cur);
}

// The recording on the first call; when it has companion files (thumbnail, index, small file)
// the answer is 1 and the next call copies them all.
int app_copy_file() {
  // The flag in `sv` carries the state between the two calls, so a caller that gets 1 must call
  // again before it moves to another recording. Otherwise the companions of the new current file
  // would be copied.
  char16_t name[64] = {};
  if (!sv.copy_companions) {
    if (app_copy_curr_file_one() < 0) return -1;
    for (uint32_t kind : COMPANIONS)
      if (companion(kind, name)) return sv.copy_companions = 1, 1;
    return 0;
  }
  // Cleared before the copying, so that after a failure the next call starts with a recording
  // again.
  sv.copy_companions = 0;
  for (uint32_t kind : COMPANIONS)
    if (companion(kind, name) && copy_to_other_drive(name) < 0) return -1;
  return 0;
}

uint32_t app_photo_capacity_of(int32_t free_kb, uint32_t width, uint32_t height) {
  uint32_t target = app_photo_target_kb(width, height);
  if (target == APP_PHOTO_DEFAULT_KB) printk("--------------default 3_5M--------------------");
  // A size the classes do not list (1280 wide, other heights) counts as the default size.
  if (target == 0) target = APP_PHOTO_DEFAULT_KB;
  // 10240 kB are held back. With 112640 kB free and pictures 1920 wide, 102400 / 192 gives 533;
  // with 10240 or less free the answer is 0.
  const int32_t usable = free_kb > 10240 ? free_kb - 10240 : 0;
  const uint32_t n = static_cast<uint32_t>(usable) / target;
  printk("--------------*num %d = (nfreespace %d ) / targetsz %d --------------------",
         static_cast<int>(n), static_cast<int>(free_kb), static_cast<int>(target));
  return n;
}

int app_card_photo_capacity(uint32_t* out) {
  const int32_t free = app_card_get_cur_freespace();
  // Zero is kept when the size hook refuses. Width 0 is not listed, so the default size is used.
  uint32_t w = 0, h = 0;
  app_photo_size(&w, &h);
  const uint32_t n = app_photo_capacity_of(free, w, h);
  if (out) *out = n;
  return 0;
}

// `out` must have room for 18 bytes: the 17 characters and the terminator.
int app_get_short_name(const char* path, char* out) {
  if (!path || !out) return -1;
  const char* name = short_name_of(path);
  if (!name) return -1;
  std::memcpy(out, name, SHORT_NAME_LEN);
  out[SHORT_NAME_LEN] = 0;
  printk("short name = %s", out);
  return 0;
}

uint16_t app_rtc_read_word() {
  // Preset to ones, so a read that stores nothing gives 0xFFFF.
  uint32_t word = 0xFFFFFFFF;
  rtc_read_store(0, &word);
  return static_cast<uint16_t>(word & 0xFFFF);
}

// Takes the first 14 characters of the 17-character name, up to and including the dot, and adds
// "dat". D:\DCIM\100\ABCDEFGHIJKLM.MOV gives D:\DCIM\INFO\ABCDEFGHIJKLM.dat, 30 characters, well
// within the 64. The path must not be null.
bool app_info_path_of(const char* path, char (&info)[64]) {
  const char* name = short_name_of(path);
  if (!name) return false;
  std::strcpy(info, "D:\\DCIM\\INFO\\");
  // The movie's own drive: without a card the recorder records onto the internal drive.
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') info[0] = path[0];
  std::strncat(info, name, SHORT_NAME_LEN - 3);
  std::strcat(info, "dat");
  return true;
}

int app_delete_info_file(const char* path) {
  // A path too short to be a recording counts as nothing to delete and gives 0, unlike a longer
  // one with a bad name, which gives -1.
  if (!path || std::strlen(path) < 16) return 0;
  char info[64];
  if (!app_info_path_of(path, info)) return -1;
  ff_remove(info);
  printk(">>>> Delete info file %s", info);
  return 0;
}

int app_info_file_path(const char* path) {
  char info[64];
  if (!path || !app_info_path_of(path, info)) return -1;
  // Zeroed, so the loop below need not write the terminator.
  char16_t wide[64] = {};
  for (size_t i = 0; info[i]; ++i) wide[i] = static_cast<char16_t>(info[i]);
  printk(">>>> Delete info file %s", info);
  // Only a failure is reported (0x40060001), so that the delete stays out of the application's
  // way while it records.
  return mw_async_cmd(MW_ASYNC_REMOVE, reinterpret_cast<uintptr_t>(wide), 1);
}

// Returns -1 for a bad path, a missing source or a name already taken on the target, -2 for too
// little space, and otherwise what ff_copy answers. The limit of 119 characters keeps both local
// copies within 128.
int app_copy_file_other_drive(const char* src) {
  if (!src || std::strlen(src) < 3 || std::strlen(src) >= 120) return -1;
  printk(">>> CopyFile: srcFile_two - %s", src);
  char dst[128];
  std::strcpy(dst, src);
  const bool from_a = src[0] == 'A' || src[0] == 'a';
  printk(from_a ? "sys_status.card_act == ACT_CARD_NAND" : "sys_status.card_act == ACT_CARD_SD");
  dst[0] = from_a ? 'D' : 'A';
  printk(">>> CopyFile: dstFile -%s", dst);
  FF_STAT st{};
  if (ff_fstat(dst, &st) == 0) {
    printk("dstfile ret: %d", 0);
    return -1;
  }
  // The twin: a picture's movie or a movie's picture of the same name.
  char twin[128];
  std::strcpy(twin, dst);
  char* dot = std::strrchr(twin, '.');
  // Exactly three letters after the dot, so the replacement has the same length. JPG becomes MOV
  // and anything else becomes JPG; the comparison is case-sensitive.
  if (dot && std::strlen(dot) == 4) {
    std::strcpy(dot + 1, std::strcmp(dot + 1, "JPG") == 0 ? "MOV" : "JPG");
    if (ff_fstat(twin, &st) == 0) {
      printk("delfile ret: %d", 0);
      return -1;
    }
  }
  FF_STAT sst{};
  if (ff_fstat(src, &sst) != 0) return -1;
  const int32_t free = mw_get_free_space(static_cast<uint32_t>(dst[0]));
  printk(">>>> freespace:%d  filesize:%d", static_cast<int>(free), static_cast<int>(sst.size));
  // The size is rounded up by adding one: 2048000 bytes ask for 2001 kB. A negative free space
  // means the query failed, and the copy is then tried without this check.
  if (sst.size != 0 && free >= 0 && sst.size / 1024 + 1 > static_cast<uint64_t>(free)) {
    printk("Dest storage no enough space! %d %d %d", static_cast<int>(sst.size / 1024 + 1),
           static_cast<int>(free), static_cast<int>(sst.size));
    return -2;
  }
  // The destination's folders, level by level (existing ones stay): the folder is everything
  // before the last '\', whatever the length of the file's name.
  for (char* p = std::strchr(dst + 3, '\\'); p; p = std::strchr(p + 1, '\\')) {
    *p = 0;
    // The path is cut at each '\' in turn: D:\DCIM\100\X.MOV makes D:\DCIM and then D:\DCIM\100.
    // The search starts past the drive's own '\', so the root is never created.
    ff_mkdir(dst);
    *p = '\\';
  }
  printk("app_copy_curr_file_one");
  const int rc = ff_copy(src, dst);
  printk("### copy file, complete:%d", rc);
  return rc;
}

// After this the next HDMI selection waits again and has no earlier device to return to.
void app_vout_reset() {
  sv.last_vout = VOUT_DEV_NONE;
  sv.sink = {};
}

int app_hdmi_sink_read() {
  uint32_t mask = 0;
  const int r = app_service_hooks.hdmi_sink(&mask);
  // A failure zeroes the mask but leaves `kind` as it was; `result` tells whether the kind is
  // current. Kind 1 is HDMI and 2 is DVI.
  sv.sink.result = r;
  sv.sink.mask = r < 0 ? 0 : mask;
  if (r >= 0) sv.sink.kind = static_cast<uint8_t>(r == 0 ? 1 : 2);
  return r;
}

const app_hdmi_sink_t& app_hdmi_sink() { return sv.sink; }

// Tries HDMI, then jack 3, then the AV plug, and takes the panel when none is there. The output
// type and both mode fields are set together, and the choice is remembered for the next call.
uint32_t app_select_vout_device() {
  SYS_STATUS& s = sys_status;
  if (s.hdmi_plugin_flag == 1) {
    // The wait is for the first selection after a reset; later ones read the sink at once.
    if (sv.last_vout == VOUT_DEV_NONE) dly_tsk(700);
    const int sink = app_hdmi_sink_read();
    if (sink < 0) {
      // Dropping the plug flag and restoring the flag of the previous device lets the ordinary
      // tests below choose that device, without a second selection path.
      s.hdmi_plugin_flag = 0;
      if (sv.last_vout == VOUT_DEV_JACK3) s.jack3_flag = 1;
      else if (sv.last_vout == VOUT_DEV_AV) s.cs_plugin_flag = 1;
      else if (sv.last_vout == VOUT_DEV_PANEL) s.lcd_active = 1;
    }
    if (s.hdmi_plugin_flag == 1) {
      s.tvout_type = 2;
      s.out_mode[0] = 2;
      s.out_mode[1] = 0;
      return sv.last_vout = VOUT_DEV_HDMI;
    }
  }
  if (s.jack3_flag == 1) {
    s.tvout_type = 1;
    s.out_mode[0] = 2;
    s.out_mode[1] = 1;
    return sv.last_vout = VOUT_DEV_JACK3;
  }
  if (s.cs_plugin_flag == 1 || (s.ext_dev_flag == 1 && s.ext_dev_kind == 3)) {
    s.tvout_type = 1;
    s.out_mode[0] = 1;
    s.out_mode[1] = 0;
    return sv.last_vout = VOUT_DEV_AV;
  }
  s.tvout_type = 0;
  s.out_mode[0] = static_cast<uint8_t>(app_mode_table[MODE_DEFAULT_OUTPUT]);
  s.out_mode[1] = 0;
  s.lcd_active = 1;
  return sv.last_vout = VOUT_DEV_PANEL;
}

// Resolution 15 gives sensor mode 3, while 13 and 14 share mode 10. Resolutions not listed fall
// back to mode 0.
uint32_t app_sensor_mode_of_res(uint32_t res) {
  switch (res) {
    case 4: return 18;
    case 8: return 1;
    case 9: return 2;
    case 13:
    case 14: return 10;
    case 15: return 3;
    default: return 0;
  }
}
