/*
 * Turns the stored preferences, the boot parameter words and the state of the jacks into the
 * settings the application starts with. app_boot_config loads the preferences and then runs the
 * steps that fill app_mode_table, sys_status and user_pref. app_dcf_type_config has to come later,
 * because it reads the file system type, project and emergency type those steps decide. Both it
 * and app_dmf_numbering_config change the DCF settings by reading, altering and writing back the
 * whole configuration. Board-dependent work goes through app_boot_hooks, whose defaults stand in
 * until they are replaced.
 */
#include "vireo/app_boot.h"

#include <utility>

#include "board_hooks.h"
#include "bootparam.h"
#include "drv_time.h"
#include "mw/display.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "printk.h"
#include "rct.h"
#include "vdev.h"
#include "vireo/amp_rec.h"
#include "vireo/app_button.h"
#include "vireo/app_card.h"
#include "vireo/app_edit.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

std::array<int32_t, APP_MODE_WORDS> app_mode_table;
app_boot_choice app_boot;

namespace {

bool vireo(const char* word) { return bp_exists("vireo", word) != 0; }

int no_dcf_set(int) { return 0; }
int no_signal(uint8_t*, uint8_t*) { return -1; }
int32_t no_cur_id(uint32_t) { return -1; }

// One row for each video system; a row fills entries 0 to 12 of app_mode_table.
constexpr int32_t INPUT_MODES[2][13] = {
    {1, 2, 3, 4, 13, 5, 11, 100, 101, 102, 103, 104, 115},
    {6, 7, 8, 9, 14, 10, 12, 116, 117, 118, 119, 120, 131},
};
// One row for each TV type, for entries 13 to 18. The fixed modes below take entries 19 to 23.
constexpr int32_t OUTPUT_MODES[2][6] = {{0, 3, 12, 1, 2, 5}, {9, 8, 11, 7, 4, 6}};
constexpr int32_t FIXED_MODES[5] = {38, 34, 1, 14, 16};

// Reads the DCF configuration, changes it and writes it back; -1 with the failing call's line.
template <typename F>
int32_t dcf_config_update(F change) {
  // The full configuration is read first so that fields the change does not touch are written back
  // with their present values.
  DCF_CONFIG cfg{};
  int32_t rc = AMP_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  if (rc < 0) {
    printk("Fail to MW_DMF_GET_CONFIG (%d)\n", static_cast<int>(rc));
    return -1;
  }
  // Reached only after a good read, so a blank record is not written over the real settings.
  change(cfg);
  rc = AMP_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  if (rc < 0) {
    printk("Fail to MW_DMF_SET_CONFIG (%d)\n", static_cast<int>(rc));
    return -1;
  }
  return rc;
}

}  // namespace

// Filled by position, so the order must follow the members' order in the struct.
app_boot_hooks_t app_boot_hooks = {jack_detect, no_dcf_set, no_cur_id, no_signal};

void app_mode_table_fill(uint8_t video_system, uint8_t tv_type) {
  // A non-zero value counts as 1, which keeps the row index within the two rows.
  const int vs = video_system ? 1 : 0, tv = tv_type ? 1 : 0;
  for (int i = 0; i < 13; ++i) app_mode_table[i] = INPUT_MODES[vs][i];
  // With tv_type 1, i = 0 puts 9 into entry 13 and i = 5 puts 6 into entry 18.
  for (int i = 0; i < 6; ++i) app_mode_table[13 + i] = OUTPUT_MODES[tv][i];
  for (int i = 0; i < 5; ++i) app_mode_table[19 + i] = FIXED_MODES[i];
}

int app_power_source_init() {
  // Only an answer of exactly 1 selects source 1; an error answer falls to source 2 like an open
  // jack.
  const int src = app_boot_hooks.jack(6) == 1 ? 1 : 2;
  user_pref.set16(PREF_POWER_SOURCE, static_cast<uint16_t>(src));
  // Source 1 fixes the battery step at 4 and needs no timer. Source 2 has the battery handler
  // called by the 1 Hz timer instead.
  if (src == 1) user_pref.set16(PREF_BATTERY_STEP, 4);
  else app_timer_register(TIMER_1HZ, app_battery_timer_handler);
  return 0;
}

int app_vin_init() {
  sys_status.usb_connected = 0;
  sys_status.vin_jack_flag = static_cast<uint8_t>(app_boot_hooks.jack(5));
  // Taken from the mode table, so app_mode_table_fill must have run before.
  const auto def = static_cast<uint8_t>(app_mode_table[MODE_DEFAULT_INPUT]);
  if (!sys_status.vin_jack_flag) {
    sys_status.vin_mode = def;
    sys_status.vin_submode = 0;
    return 0;
  }
  // Up to five tries with a delay of 100 after each failed one, 500 in all. The hook writes mode
  // and submode straight into sys_status, and 0 ends the search.
  for (int i = 0; i < 5; ++i) {
    if (app_boot_hooks.vin_signal(&sys_status.vin_mode, &sys_status.vin_submode) == 0) return 0;
    dly_tsk(100);
  }
  // A plugged jack without a signal is treated as unplugged from here on. Only with the pvr word
  // do mode and submode stay as the last try left them.
  sys_status.vin_jack_flag = 0;
  if (!bp_exists("project", "pvr")) {
    sys_status.vin_mode = def;
    sys_status.vin_submode = 0;
  }
  return 0;
}

int app_output_init() {
  sys_status.hdmi_plugin_flag = static_cast<uint8_t>(app_boot_hooks.jack(4));
  sys_status.jack3_flag = static_cast<uint8_t>(app_boot_hooks.jack(3));
  sys_status.cs_plugin_flag = static_cast<uint8_t>(app_boot_hooks.jack(1));
  sys_status.tvout_type = 0;
  // Defaults from the fixed modes, here 1 and 14, which the branches below replace for a connected
  // output.
  sys_status.out_mode[0] = static_cast<uint8_t>(app_mode_table[21]);
  sys_status.out_mode[1] = static_cast<uint8_t>(app_mode_table[22]);
  // The order is the priority: HDMI wins over jack 3, and jack 3 over jack 1, when several are
  // plugged.
  if (sys_status.hdmi_plugin_flag) {
    sys_status.tvout_type = 2;
    sys_status.out_mode[0] = 2;
    // The sink's EDID read once now, so the first output choice knows what it shows.
    app_hdmi_sink_read();
  } else if (sys_status.jack3_flag) {
    sys_status.tvout_type = 1;
    sys_status.out_mode[0] = 2;
    sys_status.out_mode[1] = 1;
  } else if (sys_status.cs_plugin_flag) {
    sys_status.tvout_type = 1;
    sys_status.out_mode[0] = 1;
  } else {
    sys_status.lcd_active = 1;
  }
  if (sys_status.tvout_type != 0xFF) AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO | D1_LAYER_OSD);
  // The boot word decides the panel last: off gives state 0xFF and inactive, otherwise state 0 and
  // active, whichever jacks were found.
  if (bp_exists("lcd", "off")) {
    sys_status.lcd_state = 0xFF;
    sys_status.lcd_active = 0;
  } else {
    sys_status.lcd_state = 0;
    sys_status.lcd_active = 1;
  }
  return 0;
}

void app_boot_options() {
  user_pref.set8(PREF_EIS, 0);
  user_pref.set8(PREF_PROJECT, 0);
  // The first word found wins. With none of them the project stays 0, the same as for dv_type.
  if (vireo("dv_type")) {
    printk("Vireo set to DV type");
  } else if (vireo("dsc_type")) {
    user_pref.set8(PREF_PROJECT, 1);
    printk("Vireo set to DSC type");
  } else if (vireo("cardv_type")) {
    user_pref.set8(PREF_PROJECT, 2);
    printk("Vireo set to CarDV type");
  }
  // With neither word the stored file system type is kept. If both are given, avchd wins.
  if (vireo("avchd")) {
    user_pref.set8(PREF_FS_TYPE, 1);
    user_pref.set8(0x09, 0);
    printk("Vireo file system set to AVCHD");
  } else if (vireo("dcf")) {
    user_pref.set8(PREF_FS_TYPE, 0);
    printk("Vireo file system set to DCF");
  }
  struct emergency_word {
    const char* word;
    uint8_t type;
    const char* name;
  };
  constexpr emergency_word EMERGENCY[] = {
      {"editor", EMERGENCY_EDITOR, "EMERGENCY_EDITOR"},
      {"prec_overlapped", EMERGENCY_PREC_OVERLAPPED, "EMERGENCY_PREC_OVERLAPPED"},
      {"prec_non_overlapped", EMERGENCY_PREC_NON_OVERLAPPED, "EMERGENCY_PREC_NON_OVERLAPPED"},
  };
  // The fallback when no emergency_type word matches; in the loop the first match in table order
  // wins.
  sys_status.emergency_type = EMERGENCY_LOCK_FILE;
  const char* name = "EMERGENCY_LOCK_FILE";
  for (const emergency_word& e : EMERGENCY) {
    if (bp_exists("emergency_type", e.word)) {
      sys_status.emergency_type = e.type;
      name = e.name;
      break;
    }
  }
  printk("Vireo emergency type set to %s", name);
  // Inverted: the adv_gop word stores 0 and its absence stores 1.
  user_pref.set8(PREF_GOP_MODE, vireo("adv_gop") ? 0 : 1);
  if (vireo("adv_menu_off")) sys_status.adv_menu = 0;
  else if (vireo("adv_menu_on")) sys_status.adv_menu = 1;
  if (bp_exists("mode", "image")) {
    printk("Switch mode by menu");
    user_pref.set8(PREF_MODE_MENU, 1);
  }
  user_pref.set8(PREF_AUDIO_POWER, vireo("audpower") ? 1 : 0);
  if (bp_exists("folder", "all")) {
    printk("USB image will show all folders");
    user_pref.set8(PREF_USB_FOLDERS, 1);
  } else if (bp_exists("folder", "single")) {
    // Comes after the adv_menu words, so single switches the menu off even when adv_menu_on was
    // given.
    sys_status.adv_menu = 0;
  }
  // advthm is refused together with avchd, dcf_type1 or dcf_type3. It holds with dcf_type2,
  // dcf_type_cardv or no set word.
  const bool adv = vireo("advthm") && !vireo("avchd") && !vireo("dcf_type1") && !vireo("dcf_type3");
  app_boot.adv_thumb = adv ? 1 : 0;
  sys_status.browse_app = adv ? APP_ADV_THUMB : APP_THUMB;
}

int app_boot_config_steps() {
  // These two values choose the table rows, and the input and output steps below read the table,
  // so this order must stay.
  sys_status.video_system = user_pref.u8(PREF_VIDEO_SYSTEM);
  sys_status.tv_type = user_pref.u8(PREF_TV_TYPE);
  app_mode_table_fill(sys_status.video_system, sys_status.tv_type);
  app_power_source_init();
  app_vin_init();
  printk("T20P43 LCD");
  for (int i = 0; i < 3; ++i) {
    const auto off = static_cast<uint16_t>(PREF_PLATE + i);
    // A zero byte counts as not yet set and gets a default that is also stored: A for the first
    // two, 0x7D for the third.
    if (user_pref.u8(off) == 0) user_pref.set8(off, i == 2 ? 0x7D : 'A');
    sys_status.plate_chars[i] = user_pref.u8(off);
  }
  app_output_init();
  sys_status.ext_audio_flag = 0;
  app_audio_output_select();
  app_card_slots_watch();
  user_pref.set8(PREF_FOCUS_MODE, 0);
  const uint32_t hz = rct_get_core_freq();
  // The first limit includes its value and the second does not: 216 MHz gives 0 and 1, and exactly
  // 180 MHz gives 0 and 0.
  sys_status.fast_core = hz >= 243000000 ? 1 : 0;
  sys_status.fast_core2 = hz > 180000000 ? 1 : 0;
  app_service_hooks.sensor_lists_check();
  app_boot_options();
  sys_status.vin_color_space = 3;
  sys_status.vout_color_space = 2;
  sys_status.lcd_onoff = 1;
  sys_status.power_key_down = 0;
  sys_status.parking_minutes = 0;
  constexpr uint8_t AFTER[][2] = {
      {0x9D, 0}, {PREF_BW_LEVEL, 1},   {PREF_DAY_NIGHT, 0}, {PREF_USB_IN, 1}, {PREF_TV_TYPE, 0},
      {0xA4, 1}, {PREF_SLIDE_SHOW, 1}, {0xB4, 0},           {PREF_GPS, 1}};
  // Written on each start, over what was stored. The TV type was copied to sys_status earlier, so
  // the mode table still follows the stored value.
  for (const auto& a : AFTER) user_pref.set8(a[0], a[1]);
  user_pref.set8(PREF_MIC_COPY, user_pref.u8(PREF_MIC));
  return 0;
}

// The preferences are loaded first because the steps read them and write to them.
int app_boot_config() {
  app_pref_init();
  return app_boot_config_steps();
}

// Returns 1 when the clock had to be reset and 0 when it was kept.
int app_clock_check() {
  time_tm t{};
  time_get(&t);
  // tm_year holds the full year here, and both 2008 and 2037 are accepted.
  if (t.tm_year >= 2008 && t.tm_year <= 2037) return 0;
  printk("reset max time\n");
  t.tm_year = 2014;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 0;
  t.tm_min = 0;
  // Fields not assigned above, such as the seconds, go back as they were read.
  time_set(&t);
  return 1;
}

int app_dcf_type_config() {
  app_set_sharpness();
  app_clock_check();
  app_index_config(5, 0x20);
  user_pref.set8(0x06, 0);
  sys_status.fs_type = user_pref.u8(PREF_FS_TYPE);
  if (sys_status.fs_type == 1) {
    app_boot.dcf_set = 0;
    // AAC wins over the others. LPCM needs its own word and no avchd_ac3; in the remaining cases
    // it is AC3.
    app_boot.avchd_audio = vireo("avchd_aac")                           ? AVCHD_AUDIO_AAC
                           : !vireo("avchd_ac3") && vireo("avchd_lpcm") ? AVCHD_AUDIO_LPCM
                                                                        : AVCHD_AUDIO_AC3;
  } else {
    struct dcf_word {
      const char* word;
      int set;
      const char* line;
    };
    constexpr dcf_word SETS[] = {
        {"dcf_type1", 1, "Vireo DCF set to type 1"},
        {"dcf_type2", 2, "Vireo DCF set to type 2"},
        {"dcf_type3", 3, "Vireo DCF set to type 3"},
        {"dcf_type_cardv", DCF_SET_CARDV, "Vireo DCF set to type CarDV"},
    };
    // Type 2 applies when no set word is given; otherwise the first match in table order does.
    const dcf_word* chosen = &SETS[1];
    for (const dcf_word& d : SETS) {
      if (vireo(d.word)) {
        chosen = &d;
        break;
      }
    }
    printk("%s", chosen->line);
    app_boot.dcf_set = chosen->set;
    app_dpof_enable(1, 0, 0);
    // The event kinds' pre-record muxer type and naming hook first: the container chosen with the
    // naming set sets the pre-record muxer pair up by them.
    const uint8_t e = sys_status.emergency_type;
    app_boot.tmp_rec_format = e == EMERGENCY_PREC_OVERLAPPED       ? 1
                              : e == EMERGENCY_PREC_NON_OVERLAPPED ? 2
                                                                   : 0;
    // Both pre-record kinds use the event hook; with format 0 it is not installed.
    app_boot.event_hook = app_boot.tmp_rec_format ? 1 : 0;
    app_set_premux_type(static_cast<uint8_t>(app_boot.tmp_rec_format));
    if (app_boot.event_hook) app_set_event_hook(app_event_hook);
    app_boot_hooks.install_dcf_set(chosen->set);
    bool ok = true;
    if (user_pref.u8(PREF_PROJECT) == 2) {
      // Date-made file names: month, day, hour and minute before the number.
      ok = dcf_config_update([](DCF_CONFIG& c) {
             c.flags |= DCF_FL_DATE_PREFIX;
             c.file_pfix_mode = 3;
           }) >= 0;
    }
    // Skipped if the update before it failed. This step only sets the flag; clearing it is left to
    // app_dmf_numbering_config.
    if (ok && user_pref.u8(PREF_KEEP_FILE_IDS) == 1)
      dcf_config_update([](DCF_CONFIG& c) { c.flags |= DCF_FL_KEEP_DIR; });
  }
  app_button_config();
  return 0;
}

int app_dmf_numbering_config() {
  const bool keep = user_pref.u8(PREF_KEEP_FILE_IDS) == 1;
  const int32_t rc = dcf_config_update([keep](DCF_CONFIG& c) {
    if (keep) c.flags |= DCF_FL_KEEP_DIR;
    else c.flags &= ~DCF_FL_KEEP_DIR;
  });
  // Without the keep setting, or after a failed update, the saved IDs stay as they are.
  if (rc < 0 || !keep) return rc;
  constexpr std::pair<uint32_t, uint16_t> IDS[] = {{DMF_VR_VIDEO, PREF_FILE_ID_2},
                                                   {DMF_VR_IMAGE, PREF_FILE_ID_0},
                                                   {DMF_VR_SOUND, PREF_FILE_ID_1}};
  for (const auto& [vr, off] : IDS) {
    const int32_t id = app_boot_hooks.dmf_cur_id(vr);
    // A negative answer means no current ID, so the number saved earlier is not overwritten.
    if (id >= 0) user_pref.set32(off, static_cast<uint32_t>(id));
  }
  return rc;
}
