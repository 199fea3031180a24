// The application's configuration on a bare board: the boot-option words of the command line and
// the preference bytes they set, the clock check, the setting tables, the battery levels with the
// low-battery power-off, and the screen saver in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_time.h"
#include "edid_gen.h"
#include "gpio.h"
#include "hmi.h"
#include "lcd.h"
#include "ktest.h"
#include "peripheral.h"
#include "vdev.h"
#include "systest.h"
#include "vireo/app_boot.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace {

// Puts the globals the tests share back to a known state; it is called inside ktest::run, since it
// starts the system too. Assigning an empty SYS_STATUS also clears its `pref` pointer, so the
// pointer has to be set after that and not before.
void fresh() {
  systest::system_start();
  sys_status = SYS_STATUS{};
  sys_status.pref = &user_pref;
  user_pref.b = USER_PREF_DEFAULT;
}

// Serves both as a table row with the expected values and, in the test, as the holder of the
// values read back. Only the byte fields are compared one to one; `lines` is searched for in the
// output.
struct OptionRow {
  const char* name;
  const char* cmdline;
  const char* lines;  // printed, in this order, '|' between them
  uint8_t project, fs, emergency, gop, adv_menu, mode_menu, audpower, folders, lcd_active;
  uint8_t lcd_state;
};

// The default block has the file system 0, the GOP mode 1 and no other of these set.
const OptionRow OPTIONS[] = {
    {"DvBeatsCarDv", "vireo=dv_type,cardv_type", "Vireo set to DV type", 0, 0, 0, 1, 0, 0, 0, 0, 1,
     0},
    {"Dsc", "vireo=dsc_type", "Vireo set to DSC type", 1, 0, 0, 1, 0, 0, 0, 0, 1, 0},
    {"CarDvAndLockFile", "vireo=cardv_type",
     "Vireo set to CarDV type|Vireo emergency type set to EMERGENCY_LOCK_FILE", 2, 0, 0, 1, 0, 0, 0,
     0, 1, 0},
    {"NoWordsLeaveDv", "mmc8=disable", "Vireo emergency type set to EMERGENCY_LOCK_FILE", 0, 0, 0,
     1, 0, 0, 0, 0, 1, 0},
    {"Avchd", "vireo=avchd,dcf", "Vireo file system set to AVCHD", 0, 1, 0, 1, 0, 0, 0, 0, 1, 0},
    {"Dcf", "vireo=dcf", "Vireo file system set to DCF", 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
    {"Editor", "emergency_type=editor", "Vireo emergency type set to EMERGENCY_EDITOR", 0, 0, 1, 1,
     0, 0, 0, 0, 1, 0},
    {"Overlapped", "emergency_type=prec_overlapped",
     "Vireo emergency type set to EMERGENCY_PREC_OVERLAPPED", 0, 0, 2, 1, 0, 0, 0, 0, 1, 0},
    {"NonOverlapped", "emergency_type=prec_non_overlapped",
     "Vireo emergency type set to EMERGENCY_PREC_NON_OVERLAPPED", 0, 0, 3, 1, 0, 0, 0, 0, 1, 0},
    {"AdvGop", "vireo=adv_gop,sim_gop", "", 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    {"MenuOffBeatsOn", "vireo=adv_menu_off,adv_menu_on", "", 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
    {"MenuOn", "vireo=adv_menu_on", "", 0, 0, 0, 1, 1, 0, 0, 0, 1, 0},
    {"ModeImage", "mode=image", "Switch mode by menu", 0, 0, 0, 1, 0, 1, 0, 0, 1, 0},
    {"AudioPower", "vireo=audpower", "", 0, 0, 0, 1, 0, 0, 1, 0, 1, 0},
    {"FolderAllBeatsSingle", "vireo=adv_menu_on folder=all,single",
     "USB image will show all folders", 0, 0, 0, 1, 1, 0, 0, 1, 1, 0},
    {"FolderSingleClearsMenu", "vireo=adv_menu_on folder=single", "", 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
    {"LcdOff", "lcd=off", "", 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xFF},
};

class BootOptions : public testing::TestWithParam<OptionRow> {};

TEST_P(BootOptions, LinesAndPreferenceBytes) {
  const OptionRow& o = GetParam();
  OptionRow got{};
  // The lambda only copies the values out by reference; the comparisons follow after the run, when
  // the printed text is available too. The command line is the third argument, so the run time
  // before it has to be spelled out.
  const auto r = ktest::run(
      [&got] {
        fresh();
        user_pref.set8(PREF_PROJECT, 1);  // the words decide, not the stored value
        app_boot_options();
        app_output_init();
        // The list is positional: three unused strings, then the ten bytes in the order the fields
        // are declared. A field added or moved in OptionRow has to be added or moved here and in
        // OPTIONS, or values of the same type are compared with the wrong ones.
        got = {"",
               "",
               "",
               user_pref.u8(PREF_PROJECT),
               user_pref.u8(PREF_FS_TYPE),
               sys_status.emergency_type,
               user_pref.u8(PREF_GOP_MODE),
               sys_status.adv_menu,
               user_pref.u8(PREF_MODE_MENU),
               user_pref.u8(PREF_AUDIO_POWER),
               user_pref.u8(PREF_USB_FOLDERS),
               sys_status.lcd_active,
               sys_status.lcd_state};
      },
      60 * sim::NS_PER_S, o.cmdline);
  EXPECT_EQ(got.project, o.project);
  EXPECT_EQ(got.fs, o.fs);
  EXPECT_EQ(got.emergency, o.emergency);
  EXPECT_EQ(got.gop, o.gop);
  EXPECT_EQ(got.adv_menu, o.adv_menu);
  EXPECT_EQ(got.mode_menu, o.mode_menu);
  EXPECT_EQ(got.audpower, o.audpower);
  EXPECT_EQ(got.folders, o.folders);
  EXPECT_EQ(got.lcd_active, o.lcd_active);
  EXPECT_EQ(got.lcd_state, o.lcd_state);
  const std::string out = r.console + r.tap;
  size_t at = 0;
  std::string lines = o.lines;
  // Takes one expected line off the front in each round and searches on from the end of the last
  // match. For `Vireo set to CarDV type|Vireo emergency type set to EMERGENCY_LOCK_FILE` that is
  // two rounds; without a bar, `substr(0, npos)` takes all that is left. An empty list skips the
  // loop.
  while (!lines.empty()) {
    const size_t bar = lines.find('|');
    const std::string line = lines.substr(0, bar);
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found + line.size();
    lines = bar == std::string::npos ? "" : lines.substr(bar + 1);
  }
  // Words that were not given print nothing of theirs.
  if (std::string(o.lines).find("type set to EMERGENCY") == std::string::npos) {
    // Reached by the rows that list no emergency line, such as AdvGop. The application reports an
    // emergency type for them as well, so the text must be there although the row does not name
    // it.
    EXPECT_NE(out.find("EMERGENCY_"), std::string::npos) << "always one line";
  }
}

INSTANTIATE_TEST_SUITE_P(Vireo, BootOptions, testing::ValuesIn(OPTIONS),
                         [](const auto& i) { return std::string(i.param.name); });

// The table is one global that each fill writes over, so the checks after the second call see only
// the values for (1, 1). The later tests that depend on it fill it again themselves and do not
// rely on what is left here.
TEST(Boot, ModeTableByVideoSystemAndTvType) {
  app_mode_table_fill(0, 0);
  EXPECT_EQ(app_mode_table[MODE_DEFAULT_INPUT], 3);
  EXPECT_EQ(app_mode_table[12], 115);
  EXPECT_EQ(app_mode_table[MODE_DEFAULT_OUTPUT], 5);
  EXPECT_EQ(app_mode_table[23], 16);
  app_mode_table_fill(1, 1);
  EXPECT_EQ(app_mode_table[MODE_DEFAULT_INPUT], 8);
  EXPECT_EQ(app_mode_table[7], 116);
  EXPECT_EQ(app_mode_table[13], 9);
  EXPECT_EQ(app_mode_table[MODE_DEFAULT_OUTPUT], 6);
  EXPECT_EQ(app_mode_table[19], 38);
}

struct ClockRow {
  int year;
  bool reset;
};

// The HDMI jack is the transmitter's hot-plug line: a monitor on the cable at start-up makes
// HDMI the output, and without one the panel stays.
TEST(Boot, HdmiJackIsTheHotPlugLine) {
  for (const bool plugged : {true, false}) {
    ktest::run([plugged] {
      fresh();
      peripheral_init();
      // The monitor has to be on the cable after the peripherals are up and before
      // app_output_init, which is the call that turns the hot-plug line into the flag and the
      // output type.
      if (plugged) ktest::board().monitor.plug(edidgen::tv1080());
      app_mode_table_fill(0, 0);
      app_output_init();
      EXPECT_EQ(sys_status.hdmi_plugin_flag, plugged ? 1 : 0);
      // Compares two truth values: type 2 is required with a monitor, and any type but 2 is
      // accepted without one.
      EXPECT_EQ(sys_status.tvout_type == 2, plugged) << int(sys_status.tvout_type);
    });
  }
}

TEST(Boot, ClockOutside2008To2037IsSetTo2014) {
  for (const ClockRow c :
       {ClockRow{2007, true}, ClockRow{2038, true}, ClockRow{2008, false}, ClockRow{2037, false}}) {
    ktest::run([c] {
      fresh();
      // The fields run from seconds to year: 18:45:30 on the 15th, month 0 for January. The year
      // is the full number, not an offset from 1900 as in the C library's struct tm. The 32-bit
      // seconds end on 19 January 2038, so the 15th can still be set.
      time_tm t{30, 45, 18, 15, 0, c.year, 0, 0, 0};  // before the 32-bit seconds end in 2038
      time_set(&t);
      EXPECT_EQ(app_clock_check(), c.reset ? 1 : 0) << c.year;
      time_tm now{};
      time_get(&now);
      EXPECT_EQ(now.tm_year, c.reset ? 2014 : c.year);
      EXPECT_EQ(now.tm_mon, 0);
      EXPECT_EQ(now.tm_mday, c.reset ? 1 : 15);
      EXPECT_EQ(now.tm_hour, c.reset ? 0 : 18);
      EXPECT_EQ(now.tm_min, c.reset ? 0 : 45);
      // The reset changes date, hour and minute but leaves the seconds: 2007-01-15 18:45:30
      // becomes 2014-01-01 00:00:30. The check is a lower bound because the clock runs on between
      // setting and reading.
      EXPECT_GE(now.tm_sec, 30) << "seconds kept " << c.year;
    });
  }
}

TEST(Settings, Tables) {
  // The labels carry the size of the bias without its sign, so 5 and 7, one step to either side of
  // the middle, are both `0.3`. The middle itself, index 6, has an empty label.
  EXPECT_STREQ(app_ae_bias_label(0), "2.0");
  EXPECT_STREQ(app_ae_bias_label(12), "2.0");
  EXPECT_STREQ(app_ae_bias_label(7), "0.3");
  EXPECT_STREQ(app_ae_bias_label(5), "0.3");
  EXPECT_STREQ(app_ae_bias_label(6), "");
  // Pairs of volume and DAC value. The DAC value falls as the volume rises, from 64 at volume 0 to
  // 4 at volume 64, and neighbouring volumes can share one: 56 and 63 both give 11.
  const uint32_t volumes[][2] = {{64, 4}, {56, 11}, {0, 64}, {63, 11}, {8, 56}};
  for (const auto& v : volumes) EXPECT_EQ(app_volume_to_dac(static_cast<int>(v[0])), v[1]) << v[0];
  const uint32_t rates[] = {48000, 44100, 32000, 24000, 22050, 48000, 12000, 11025, 48000};
  for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(app_audio_sample_rate(i), rates[i]) << int(i);
  EXPECT_EQ(app_night_threshold(1), 250u);
  EXPECT_EQ(app_night_threshold(8), 128u);
  EXPECT_EQ(app_night_threshold(0), 0u);
  EXPECT_EQ(app_slow_shutter_fps(50), 25u);
  EXPECT_EQ(app_slow_shutter_fps(3), 30u);
  EXPECT_EQ(app_slow_shutter_fps(1), 15u);
  // The second argument is a sample rate index as in the list above, so 1 puts 44100 into enc[2].
  // The first one selects the format: 2, 1 and 0 each lead to different codes.
  const app_audio_encode e = app_audio_encode_of(2, 1);
  EXPECT_EQ(e.mux_format, 8u);
  EXPECT_EQ(e.enc[0], 0x20u);
  EXPECT_EQ(e.enc[1], 2u);
  EXPECT_EQ(e.enc[2], 44100u);
  EXPECT_EQ(e.enc[3], 2u);
  EXPECT_EQ(app_audio_encode_of(1, 0).mux_format, 0x0Au);
  EXPECT_EQ(app_audio_encode_of(0, 0).enc[0], 0x60u);
}

TEST(Settings, AeBiasIndexOutsideTheTableIsRefused) {
  ktest::run([] {
    fresh();
    EXPECT_EQ(app_set_ae_bias(-1), -1);
    // The labels run from index 0 to 12, so 13 is the first one past the end and -1 the last one
    // before the start.
    EXPECT_EQ(app_set_ae_bias(13), -1);
    EXPECT_EQ(app_set_ae_bias(1000), -1);
  });
}

TEST(Settings, DecoderInputMakesTheImageSettersNoOps) {
  ktest::run([] {
    fresh();
    sys_status.vin_mode = 100;
    EXPECT_EQ(app_set_sharpness(), 0);
    EXPECT_EQ(app_set_eis(), 0);
    EXPECT_EQ(app_set_white_balance(), 0);
    // The counterpart that gives the zeros above their meaning: with a sensor input the setter
    // goes on to the image service and returns its refusal, so the 0 for input 100 comes from
    // leaving early.
    sys_status.vin_mode = 1;
    EXPECT_EQ(app_set_sharpness(), -1) << "no image service here: its refusal";
  });
}

TEST(Services, BatteryLevels) {
  // Each limit is tested from both sides: 695/696, 744/745, 794/795 and 1020/1021. A reading above
  // 1020 gives level 0, the same as a low one, so the level alone does not tell the two apart.
  const uint32_t rows[][2] = {{0, 0},   {695, 0}, {696, 1},  {700, 1},  {744, 1}, {745, 2},
                              {794, 2}, {795, 3}, {1020, 3}, {1021, 0}, {1023, 0}};
  for (const auto& r : rows) EXPECT_EQ(app_battery_level(r[0]), static_cast<int>(r[1])) << r[0];
}

// The count is of low readings in a row. Nine low ones, a good one and nine more stay silent; only
// the tenth after the good one posts the key. The step preference follows the level of the
// reading, 1 for 700 and 0 for 684.
TEST(Services, TenLowReadingsSendThePowerKey) {
  ktest::run([] {
    fresh();
    ktest::board().pwc.set_adc(1, 684);
    for (int i = 0; i < 9; ++i) detect_battery_volts_level();
    HMI_MSG m = 0;
    EXPECT_NE(hmi_trcv_msg(&m, 10), E_OK) << "nine are not enough";
    ktest::board().pwc.set_adc(1, 700);
    detect_battery_volts_level();  // a good reading starts the count again
    EXPECT_EQ(user_pref.u16(PREF_BATTERY_STEP), 1);
    ktest::board().pwc.set_adc(1, 684);
    for (int i = 0; i < 9; ++i) detect_battery_volts_level();
    EXPECT_NE(hmi_trcv_msg(&m, 10), E_OK);
    detect_battery_volts_level();
    ASSERT_EQ(hmi_trcv_msg(&m, 10), E_OK);
    // The same form as the button task's press messages: 0xFFFE in the upper half and the key code
    // in the lower, here key 10.
    EXPECT_EQ(m, 0xFFFE000Au);
    EXPECT_EQ(user_pref.u16(PREF_BATTERY_STEP), 0);
  });
}

TEST(Services, PhotoTargetSizes) {
  // Width, height and target in KB. The target does not follow from the area alone: 640x480 and
  // 1280x720 share 384, and 2880x1620 has the same 1458 as the smaller 2592x1728. 1280x960 gives
  // 0, while the size 1000x750 gives 704.
  const uint32_t rows[][3] = {{640, 480, 384},    {1280, 720, 384},   {1280, 1024, 512},
                              {1280, 960, 0},     {2592, 1728, 1458}, {2592, 1944, 1640},
                              {2880, 1620, 1458}, {4608, 3456, 4860}, {1000, 750, 704}};
  for (const auto& r : rows)
    EXPECT_EQ(app_photo_target_kb(r[0], r[1]), r[2]) << r[0] << "x" << r[1];
}

TEST(Services, PhotoCapacity) {
  ktest::run([] {
    struct Row {
      int32_t free_kb;
      uint32_t w, h, n;
    };
    // The counts fit a reserve of 10240 KB, with the rest divided by the target size and rounded
    // down. For 2592x1728 that is (20000 - 10240) / 1458 = 6, and for 1280x1024 it is 9760 / 512 =
    // 19. 1280x960 has the target 0 and is counted with 704, as is 0x0: 9760 / 704 = 13. Free
    // space at or below the reserve, negative values included, gives 0.
    const Row rows[] = {{20000, 2592, 1728, 6}, {10240, 2592, 1728, 0},  {-5, 2592, 1728, 0},
                        {20000, 1280, 960, 13}, {20000, 1280, 1024, 19}, {20000, 0, 0, 13}};
    for (const Row& r : rows) {
      EXPECT_EQ(app_photo_capacity_of(r.free_kb, r.w, r.h), r.n)
          << r.free_kb << " " << r.w << "x" << r.h;
    }
  });
}

TEST(Services, ShortNamesAndInfoFiles) {
  ktest::run([] {
    fresh();
    // The name is what follows the last backslash, and it is handed out only in the form with date
    // and number. A name of another form, one without the dot before the extension, one without a
    // path and a null path each return -1.
    char out[32] = {};
    EXPECT_EQ(app_get_short_name("D:\\DCIM\\100MEDIA\\20240101_0001.MOV", out), 0);
    EXPECT_STREQ(out, "20240101_0001.MOV");
    EXPECT_EQ(app_get_short_name("D:\\DCIM\\100MEDIA\\QOVA0001.MOV", out), -1);
    EXPECT_EQ(app_get_short_name("D:\\DCIM\\100MEDIA\\20240101_0001XMOV", out), -1);
    EXPECT_EQ(app_get_short_name("20240101_0001.MOV", out), -1);
    EXPECT_EQ(app_get_short_name(nullptr, out), -1);
  });
}

// The screen saver blanks the panel after the preference's time in seconds and a key wakes it.
TEST(Services, ScreenSaverBlanksAfterItsTimeAndWakes) {
  struct Row {
    uint8_t pref;
    int secs;  // 0: never
  };
  for (const Row r : {Row{0, 0}, Row{1, 5}, Row{2, 15}, Row{3, 30}, Row{4, 60}}) {
    ktest::run([r] {
      fresh();
      app_timer_init();
      sys_status.lcd_active = 1;
      sys_status.lcd_onoff = 1;
      // The panel's power line has to be high at the start, because the loop takes a low level as
      // the sign of blanking.
      app_gpio_drive(GPIO_PANEL_POWER, true);
      user_pref.set8(PREF_SCREEN_SAVER, r.pref);
      app_screensave_timer_start();
      const uint64_t t0 = ktest::now_ms();
      uint64_t blanked_at = 0;
      // No application main loop runs here, so this loop takes the timer messages itself and hands
      // them to the handler; without that the saver's time would never count. A receive that times
      // out goes round again. 65 s is longer than the longest setting of 60 s with its second of
      // tolerance, so setting 0 is watched beyond each of the others.
      while (ktest::now_ms() - t0 < 65000 && !blanked_at) {
        HMI_MSG m = 0;
        if (hmi_trcv_msg(&m, 1000) != E_OK) continue;
        if ((m >> 16) == 0x000A) app_timer_handler(m & 0xFFFF);
        uint16_t lvl = 1;
        gpio_get(GPIO_PANEL_POWER, &lvl);
        if (lvl == 0) blanked_at = ktest::now_ms() - t0;
      }
      if (r.secs == 0) {
        EXPECT_EQ(blanked_at, 0u);
      } else {
        // One second of tolerance either way: setting 2 must blank between 14000 and 16000 ms.
        EXPECT_GE(blanked_at, r.secs * 1000u - 1000) << int(r.pref);
        EXPECT_LE(blanked_at, r.secs * 1000u + 1000) << int(r.pref);
        EXPECT_EQ(app_screen_blanked(), 1);
        EXPECT_EQ(app_screensave_wake(), 1);
        uint16_t lvl = 0;
        gpio_get(GPIO_PANEL_POWER, &lvl);
        EXPECT_EQ(lvl, 1);
      }
      app_screensave_timer_stop();
    });
  }
}

int hdmi_kind;
// Installed as the sink hook. It reports the kind the current row asks for, and a negative one
// means that the sink cannot be read. It has no way to carry state of its own, so the row's value
// reaches it through `hdmi_kind`.
int hdmi_sink(uint32_t* mask) {
  *mask = 0;
  return hdmi_kind;
}

// The output device by the plugs; HDMI whose sink cannot be read counts as unplugged and the
// device chosen before comes back.
TEST(Services, OutputDeviceChoice) {
  struct Row {
    const char* name;
    uint8_t hdmi, jack3, av;
    int sink;
    uint32_t before;  // the device chosen by the call before (with no plug: the panel)
    uint32_t device;
    uint8_t tvout, out0, out1;
  };
  // The rows with two plugs show the precedence: the three-way jack wins over AV, and HDMI over
  // the jack. In the two unreadable rows HDMI is the only plug, so the result can come only from
  // the choice made before.
  const Row rows[] = {
      {"Panel", 0, 0, 0, 0, VOUT_DEV_PANEL, VOUT_DEV_PANEL, 0, 5, 0},
      {"Av", 0, 0, 1, 0, VOUT_DEV_PANEL, VOUT_DEV_AV, 1, 1, 0},
      {"Jack3", 0, 1, 1, 0, VOUT_DEV_PANEL, VOUT_DEV_JACK3, 1, 2, 1},
      {"Hdmi", 1, 1, 0, 1, VOUT_DEV_PANEL, VOUT_DEV_HDMI, 2, 2, 0},
      {"HdmiUnreadableAfterAv", 1, 0, 0, -1, VOUT_DEV_AV, VOUT_DEV_AV, 1, 1, 0},
      {"HdmiUnreadableAfterPanel", 1, 0, 0, -1, VOUT_DEV_PANEL, VOUT_DEV_PANEL, 0, 5, 0},
  };
  for (const Row& r : rows) {
    ktest::run([&r] {
      fresh();
      app_mode_table_fill(0, 0);
      app_vout_reset();
      const auto saved = app_service_hooks;
      app_service_hooks.hdmi_sink = hdmi_sink;
      // The first call sets up the device chosen before: with the other plug flags still clear,
      // the AV flag alone gives AV, and no flag gives the panel. Only then are the row's own plugs
      // set for the call under test.
      sys_status.cs_plugin_flag = r.before == VOUT_DEV_AV;
      app_select_vout_device();
      hdmi_kind = r.sink;
      sys_status.hdmi_plugin_flag = r.hdmi;
      sys_status.jack3_flag = r.jack3;
      sys_status.cs_plugin_flag = r.av;
      EXPECT_EQ(app_select_vout_device(), r.device) << r.name;
      EXPECT_EQ(sys_status.tvout_type, r.tvout) << r.name;
      EXPECT_EQ(sys_status.out_mode[0], r.out0) << r.name;
      EXPECT_EQ(sys_status.out_mode[1], r.out1) << r.name;
      app_service_hooks = saved;
    });
  }
  // Resolution and sensor mode. 13 and 14 share mode 10, and 0 and 26 give mode 0. The entries for
  // 4 and 9 are the modes that SensorModeSwitch expects to reach the sensor.
  const uint32_t modes[][2] = {{4, 18},  {8, 1},  {9, 2}, {13, 10},
                               {14, 10}, {15, 3}, {0, 0}, {26, 0}};
  for (const auto& m : modes) EXPECT_EQ(app_sensor_mode_of_res(m[0]), m[1]) << m[0];
}

TEST(Services, PanelOffWhenNotActiveChangesNothing) {
  ktest::run([] {
    fresh();
    sys_status.lcd_active = 0;
    sys_status.lcd_onoff = 0;
    // The call asks for the panel with 1; since it is not active, even the on/off flag has to stay
    // 0.
    app_lcd_onoff(1);
    EXPECT_EQ(sys_status.lcd_onoff, 0);
  });
}


// ---- output apply, panel mount, card switch, vignette ----

struct OutputCalls {
  std::vector<std::string> calls;
  int set_rc = 0;
  uint8_t limit_flag = 0;
};
// The hook lambdas capture nothing, so this global is how they reach the record and the results
// the test has chosen.
OutputCalls oc;

// For its lifetime it replaces the output and image hooks with ones that write down their calls,
// and puts the old ones back at the end, also when a test leaves early. Creating it empties `oc`,
// so `set_rc` and `limit_flag` have to be set after it. Two guards at once would share one record.
struct OutputGuard {
  app_output_hooks_t saved = app_output_hooks;
  OutputGuard() {
    oc = {};
    app_output_hooks.set_mode = [](uint8_t m) {
      oc.calls.push_back("set " + std::to_string(m));
      return oc.set_rc;
    };
    app_output_hooks.res_limit = [](uint8_t m) { oc.calls.push_back("limit " + std::to_string(m)); };
    // The recording's mode is 3 and the remembered one 1, so that `set 3` or `set 1` in the record
    // shows which source was used.
    app_output_hooks.rec_mode = []() -> uint8_t { return 3; };
    app_output_hooks.fixed_mode = []() -> uint8_t { return 1; };
    app_output_hooks.select_device = [] {
      oc.calls.push_back("device");
      return 0;
    };
    app_output_hooks.dzoom_stop = [] {
      oc.calls.push_back("zoom stop");
      return 0;
    };
    app_output_hooks.zoom_bar = [] {
      oc.calls.push_back("zoom bar");
      return 0;
    };
    app_output_hooks.gps = [](int on) {
      oc.calls.push_back("gps " + std::to_string(on));
      return 0;
    };
    app_output_hooks.sensor_init = [](uint32_t mode, uint32_t value) {
      oc.calls.push_back("sensor " + std::to_string(mode) + "," + std::to_string(value));
      return 0;
    };
    app_output_hooks.vout_enable = [](int on) {
      oc.calls.push_back("vout " + std::to_string(on));
      return 0;
    };
    app_output_hooks.encode_format = [] {
      oc.calls.push_back("encode");
      return 0;
    };
    app_output_hooks.rec_windows = [] {
      oc.calls.push_back("windows");
      return 0;
    };
    app_output_hooks.update_sensor_mode = [] {
      oc.calls.push_back("sensor mode");
      return 0;
    };
    app_output_hooks.apply_video_res = [] {
      oc.calls.push_back("apply res");
      return 0;
    };
    app_output_hooks.res_limit_flag = []() -> uint8_t { return oc.limit_flag; };
    // Only the stabiliser is recorded. Other image settings are accepted with 0 and leave no trace
    // in the expected lists.
    app_setting_hooks.img = [](uint32_t what, int32_t v) {
      if (what == IMG_EIS) oc.calls.push_back("eis " + std::to_string(v));
      return 0;
    };
  }
  ~OutputGuard() {
    app_output_hooks = saved;
    app_setting_hooks = saved_setting;
  }
  // Declared after the constructor but still initialised before its body runs, so it holds the
  // hooks from before the replacement.
  app_setting_hooks_t saved_setting = app_setting_hooks;
};

// The sensor mode switch: with a fixed output the sensor's mode 8, the remembered output mode
// (unless the resolution-limit flag holds it) and the remembered encode format, the windows too
// for the small resolutions; otherwise the resolution's own sensor mode applied, with the
// stabiliser rule for a sensor input only.
TEST(Services, SensorModeSwitch) {
  struct Row {
    const char* name;
    uint8_t fixed, limit, vin;
    uint32_t res;
    std::vector<std::string> want;
  };
  // The lists are compared whole, so one call too many or in another place fails the row. In each
  // of them the output is switched off after the sensor's start and on again once the new settings
  // are in. With a fixed output, the small resolution sets the mode after encode format and
  // windows, the large one before the encode format.
  const Row rows[] = {
      {"FixedSmall", 1, 0, 1, 12,
       {"sensor 8,7", "vout 0", "encode", "windows", "set 1", "vout 1"}},
      {"FixedLarge", 1, 0, 1, 5, {"sensor 8,7", "vout 0", "set 1", "encode", "vout 1"}},
      {"FixedLimited", 1, 1, 1, 5, {"sensor 8,7", "vout 0", "encode", "vout 1"}},
      {"Res4Sensor", 0, 0, 1, 4,
       {"sensor 18,7", "vout 0", "sensor mode", "limit 3", "zoom stop", "apply res", "vout 1",
        "eis 0"}},
      {"Res9Decoder", 0, 0, 100, 9,
       {"sensor 2,7", "vout 0", "sensor mode", "limit 3", "zoom stop", "apply res", "vout 1"}},
      {"Res7Other", 0, 0, 2, 7,
       {"sensor 0,7", "vout 0", "sensor mode", "limit 3", "zoom stop", "apply res", "vout 1",
        "eis 1"}},
  };
  for (const Row& r : rows) {
    ktest::run([&r] {
      fresh();
      OutputGuard g;
      oc.limit_flag = r.limit;
      sys_status.fixed_vout = r.fixed;
      sys_status.vin_mode = r.vin;
      user_pref.set32(PREF_VIDEO_RES, r.res);
      // Stabilisation is asked for only in the row with resolution 7, which therefore expects `eis
      // 1`, while the row with resolution 4 expects `eis 0`. The argument 7 of the switch below is
      // unrelated: it is passed on as the second value of each `sensor` entry.
      user_pref.set8(PREF_EIS, r.res == 7 ? 1 : 0);
      EXPECT_EQ(app_sensor_mode_switch(7), 0) << r.name;
      EXPECT_EQ(oc.calls, r.want) << r.name;
    });
  }
}

// The apply runs its steps in order; the re-apply chooses the device, then the recording's mode
// or, forced or with a fixed output, the remembered one.
TEST(Services, OutputApplyAndReapply) {
  struct Row {
    const char* name;
    int force;
    uint8_t fixed;
    const char* mode;
  };
  for (const Row r : {Row{"Recording", 0, 0, "3"}, Row{"Forced", 1, 0, "1"},
                      Row{"FixedOutput", 0, 1, "1"}}) {
    ktest::run([r] {
      fresh();
      OutputGuard g;
      sys_status.fixed_vout = r.fixed;
      EXPECT_EQ(app_vout_reapply(r.force), 0) << r.name;
      const std::string m = r.mode;
      // The steps are the same in each row; only the mode differs, and the limit step has to get
      // the same mode as the switch after it.
      EXPECT_EQ(oc.calls, (std::vector<std::string>{"device", "zoom stop", "limit " + m,
                                                    "set " + m, "zoom bar"}))
          << r.name;
    });
  }
  ktest::run([] {
    fresh();
    OutputGuard g;
    oc.set_rc = -1;
    EXPECT_EQ(app_vout_apply(5), -1) << "the switch's refusal";
  });
}

// Mirror and flip by the panel's mount: the picture flips as the mount and the mirror preference
// say; an unknown mount changes nothing.
TEST(Services, PanelMirrorAndFlipByMount) {
  struct Row {
    uint8_t mount, mirror;
    int flip_on;          // app_lcd_set_flip(1): -1 nothing
    int flip_off;         // app_lcd_set_flip(0)
    int mirror_flipped;   // app_lcd_apply_mirror
  };
  // The turned and sideways mounts invert the request: flip on leaves the picture unflipped and
  // flip off flips it. The mirror preference is inverted in the turned mount as well: 1 gives
  // unflipped there and flipped in the upright one. The last row is a mount without a rule.
  const Row rows[] = {
      {PANEL_MOUNT_UPRIGHT, 1, -1, -1, 1}, {PANEL_MOUNT_UPRIGHT, 0, -1, -1, 0},
      {PANEL_MOUNT_TURNED, 1, 0, 1, 0},    {PANEL_MOUNT_TURNED, 0, 0, 1, 1},
      {PANEL_MOUNT_SIDEWAYS, 0, 0, 1, 1},  {PANEL_MOUNT_FLIPPED, 0, 1, 0, -1},
      {1, 1, -1, -1, -1},
  };
  for (const Row& r : rows) {
    ktest::run([&r] {
      fresh();
      peripheral_init();
      ASSERT_EQ(lcd_config(0, LCD_MODE_360, 0), 0);
      sys_status.panel_mount = r.mount;
      user_pref.set8(PREF_MIRROR, r.mirror);
      const auto flipped = [] { return ktest::board().panel.flipped() ? 1 : 0; };
      auto expect = [&](int want, const char* what) {
        // -1 expects the unflipped state, since the panel is unflipped before each of the three
        // calls. For that reason the flip is cleared by hand between them.
        EXPECT_EQ(flipped(), want < 0 ? 0 : want) << what << " mount " << int(r.mount);
      };
      app_lcd_set_flip(1);
      expect(r.flip_on, "flip on");
      lcd_set_flip(0, 0);
      app_lcd_set_flip(0);
      expect(r.flip_off, "flip off");
      lcd_set_flip(0, 0);
      app_lcd_apply_mirror();
      expect(r.mirror_flipped, "mirror");
    });
  }
}

TEST(Services, GpsByItsPreference) {
  ktest::run([] {
    fresh();
    OutputGuard g;
    user_pref.set8(PREF_GPS, 1);
    app_gps_config();
    user_pref.set8(PREF_GPS, 0);
    app_gps_config();
    EXPECT_EQ(oc.calls, (std::vector<std::string>{"gps 1", "gps 0"}));
  });
  ktest::run([] {
    fresh();
    EXPECT_EQ(app_gps_config(), -1) << "no GPS receiver service here: its refusal";
  });
}

// Takes all waiting messages without blocking, so each call returns just what was posted since the
// one before.
std::vector<HMI_MSG> drain() {
  std::vector<HMI_MSG> out;
  HMI_MSG m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK) out.push_back(m);
  return out;
}

// A card switch asked while the card is active: the slot-3 removal and insertion go out, and at
// the fifth tick the next card message is armed to power off. From the internal memory the
// second tick takes the internal memory back as the active medium.
TEST(Services, CardSwitchRunsToTheFifthTick) {
  struct Row {
    const char* name;
    int8_t card_act;
    std::vector<HMI_MSG> at_request, at_tick2;
  };
  const Row rows[] = {
      {"FromCard", ACT_CARD_SD, {0x00010302, 0x00010301}, {}},
      {"FromInternal", ACT_CARD_NAND, {0x00010302}, {0x00010302}},
  };
  for (const Row& r : rows) {
    ktest::run([&r] {
      fresh();
      app_timer_init();
      app_loop_reset();
      sys_status.card_act = r.card_act;
      app_card_switch_req() = 1;
      // The request is only a flag; this call is the one that picks it up, clears it and starts
      // the switch.
      app_card_get_cur_freespace();
      EXPECT_EQ(app_card_switch_req(), 0) << r.name;
      EXPECT_EQ(app_card_switch_get().switching, 1) << r.name;
      EXPECT_EQ(drain(), r.at_request) << r.name;
      app_card_switch_tick(1);
      EXPECT_TRUE(drain().empty()) << r.name;
      app_card_switch_tick(1);
      EXPECT_EQ(drain(), r.at_tick2) << r.name;
      if (r.card_act == ACT_CARD_NAND) {
        EXPECT_EQ(sys_status.card_act, ACT_CARD_NAND);
      }
      app_card_switch_tick(1);
      app_card_switch_tick(1);
      // Four ticks have run by now, two checked one by one and two in a row. The power-off must
      // not be armed yet; the next tick arms it and ends the pending state.
      EXPECT_EQ(app_poweroff_on_card(), 0) << r.name;
      app_card_switch_tick(1);
      EXPECT_EQ(app_poweroff_on_card(), 1) << r.name << ": armed at the fifth tick";
      EXPECT_EQ(app_card_switch_get().pending, 0) << r.name;
    });
  }
}

TEST(Services, CopyAnimationCyclesTwelveFrames) {
  ktest::run([] {
    fresh();
    // Thirteen ticks go once round the twelve frames and one further: 13 - 12 = 1. The removal of
    // the timer sets the frame back to 0.
    for (int i = 0; i < 13; ++i) gui_copy_anim_tick(1);
    EXPECT_EQ(app_copy_anim_frame(), 1u);
    gui_copy_anim_tick(APP_TIMER_REMOVED);
    EXPECT_EQ(app_copy_anim_frame(), 0u);
  });
}

app_vignette_desc vig_desc;
uint32_t vig_zoom;
std::vector<int> vig_loads;

// The vignette table follows the zoom: midpoints between the calibrated positions, the last
// position for the last table, a load only when the table changes; nothing without calibration.
TEST(Settings, VignetteTableFollowsTheZoom) {
  ktest::run([] {
  const app_vignette_hooks_t saved = app_vignette_hooks;
  vig_desc = {1, 3, {0, 100, 200}};
  vig_loads.clear();
  app_vignette = {};
  app_vignette_hooks = {[](app_vignette_desc* d) {
                          *d = vig_desc;
                          return 0;
                        },
                        [](uint32_t* z) {
                          *z = vig_zoom;
                          return 0;
                        },
                        [](uint8_t i) {
                          vig_loads.push_back(i);
                          return 0;
                        }};
  // The limits are (0 + 100) / 2 = 50, (100 + 200) / 2 = 150 and 200, each belonging to the lower
  // table. 0 and 50 stay on table 0, which counts as loaded after the clearing above; 51 loads
  // table 1, 120 and 150 keep it, 151 loads table 2. The second 151 and 400, beyond the last
  // limit, load nothing, and 10 goes back to 0.
  for (const uint32_t z : {0u, 50u, 51u, 120u, 150u, 151u, 151u, 400u, 10u}) {
    vig_zoom = z;
    app_vignette_update();
  }
  EXPECT_EQ(app_vignette.threshold[0], 50u);
  EXPECT_EQ(app_vignette.threshold[1], 150u);
  EXPECT_EQ(app_vignette.threshold[2], 200u);
  EXPECT_EQ(vig_loads, (std::vector<int>{1, 2, 0}));
  // Zoom 180 would need table 2 while table 0 is loaded, so the empty list shows that the
  // descriptor is asked again and stops the load.
  vig_desc.present = 0;
  vig_loads.clear();
  vig_zoom = 180;
  EXPECT_EQ(app_vignette_update(), 0);
  EXPECT_TRUE(vig_loads.empty());
  app_vignette_hooks = saved;
  });
}

TEST(Settings, SceneToAeMode) {
  // Scene, second argument and expected mode. The second argument comes through only for scene 10;
  // the 5 given with scenes 0 and 1 is ignored. Scene 9 becomes mode 13, the others shown keep
  // their number.
  const uint8_t rows[][3] = {{0, 5, 0}, {1, 5, 1}, {2, 0, 2}, {8, 0, 8}, {9, 0, 13}, {10, 7, 7}};
  for (const auto& r : rows) EXPECT_EQ(app_scene_ae_mode(r[0], r[1]), r[2]) << int(r[0]);
}

// Remaining pictures of a drive without space: both counts 0; the indicator hands the count out.
TEST(Settings, RemainingPicturesOfADriveWithoutSpace) {
  ktest::run([] {
    fresh();
    user_pref.set32(PREF_PIC_SIZE_KB, 800);
    user_pref.set32(PREF_PICS_FIT, 7);
    user_pref.set32(PREF_PICS_LEFT, 9);
    uint32_t shown = 0;
    gui_remain_pics_draw(&shown);
    // The two counts differ on purpose: 7 shows that the indicator takes PREF_PICS_FIT and not
    // PREF_PICS_LEFT. Being non-zero, both also make the zeros below a real change.
    EXPECT_EQ(shown, 7u);
    app_set_photo_quality_control(3);  // no drive D: on a bare board
    EXPECT_EQ(user_pref.u32(PREF_PICS_FIT), 0u);
    EXPECT_EQ(user_pref.u32(PREF_PICS_LEFT), 0u);
    EXPECT_EQ(app_check_not_pcm(u"D:\\NONE.WAV"), -1) << "not readable";
    EXPECT_EQ(app_check_not_pcm(nullptr), -1);
  });
}

}  // namespace
