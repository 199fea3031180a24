// The "img" target's options that run over time or keep their own files: the strobe, the lens
// driver and its calibration, the stabiliser with its gyro log, and face detection.
#include <cstdio>
#include <cstring>

#include "adc.h"
#include "arch/dram.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/iav_msg.h"
#include "ff.h"
#include "image/img_eis.h"
#include "image/img_face.h"
#include "image/img_tables.h"
#include "image/img_test.h"
#include "image/lens.h"
#include "img_test_priv.h"
#include "kernel.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "qovsh.h"

// The stabiliser's switches and window move are the image layer's own; the rest stay seams.
img_test_stab_ops img_test_stab{
    img_eis_enable,
    img_eis_disable,
    nullptr,
    img_eis_check_off,
    [](int32_t x, int32_t y) {
      // img_eis_capwin_ctrl takes both offsets through one pointer, so x goes in element 0 and y
      // in element 1.
      const int32_t off[2] = {x, y};
      return img_eis_capwin_ctrl(off);
    },
    nullptr,
    nullptr,
    nullptr,
};
// Nothing in this unit fills these hooks, so the wrappers below test each pointer before the call
// and answer -1 when it is null.
img_test_strobe_ops img_test_strobe;

namespace imgtest {
namespace {

constexpr const char* U_F_TST =
    "Usage: t %s -f_tst [mode]:  Strobe Test\n                    mode = 0, Display the Strobe "
    "Status\n                    mode = 1, Charge the Strobe and Fire\n                    mode "
    "= 2, Manually Enable the Strobe Charging\n                    mode = 3, Manually Disable "
    "the Strobe Charging\n                    mode = 4, Automatic Charging the Strobe\n\n";
constexpr const char* U_LENS =
    "Usage: t %s -lens [cmd] [p1] [p2] [p3]: \t\n\t\tSupported cmd:\t\t \t\n\t\t\tlinfo: lens "
    "information\t\t\n\t\t\tinit:  initial lens\t\t\n\t\t\tpark:  lens park\t\t\n\t\t\tzi:    "
    "Zoom in\t\t\t\n\t\t\tzo:    Zoom Out\t\t\t\n\t\t\tzpi:   Zoom PI On/Off\t\t\n\t\t\tzst:   "
    "Get Zoom status\t\t\n\t\t\tfn:    Focus Near\t\t\n\t\t\tff:    Focus Far\t\t\n\t\t\tfpi:   "
    "Focus PI On/Off\t\t\n\t\t\tfst:   Get Focus status\t\t\n\t\t\tiris:  Set "
    "aperture\t\t\n\t\t\tirisq: Query aperture index to set to desired Fno\t\n\t\t\tirist: Get "
    "aperture status\t\n\t\t\tsh:    Shutter Operation\t\n\t\t\tzck:   Check and test Zoom "
    "motor\n\t\t\tfck:   Check and test Focus motor\n\t\t\tcal:   Calibrate lens\t\t\n\n";
constexpr const char* U_EIS =
    "Usage: t %s -eis on|off:\tturn on|off eis\n       t %s -eis log [filename] [sec]:\tlog gyro "
    "data\n                      filename = filename of the saved file\n                      "
    "sec = how many seconds\n\n";
constexpr const char* U_FACE =
    "Usage: t img -face ldimg [file name] [width] [height] [action]: load test image file\n     "
    "        [action]:1 : face tracking, 2: smile detection, 3: red eye removal\n       t img "
    "-face ftrack 1 : face tracking enable\n       t img -face ftrack 0 : face tracking "
    "disable\n       t img -face strack 1 : smile detection enable\n       t img -face strack "
    "0 : smile detection disable\n\n";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
// The two arguments travel as plain integers, so a record is handed over by its address through
// ptr(), and it has to stay alive for the whole call.
int32_t si(uint32_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return AMP_sensor_img_cmd(cmd, a, b); }
template <typename T>
uintptr_t ptr(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// ---- strobe ----

int strobe_state(img_strobe_state* s) {
  // With no hook the result is -1 and *s is left as it was, which is why the callers clear the
  // state first.
  return img_test_strobe.get_state ? img_test_strobe.get_state(s) : -1;
}
int strobe_charge(uint32_t on) { return img_test_strobe.charge ? img_test_strobe.charge(on) : -1; }
int strobe_fire(uint32_t on) { return img_test_strobe.fire ? img_test_strobe.fire(on) : -1; }

// A strobe that never charges fully (or none at all) ends the wait after this many seconds.
constexpr int STROBE_CHARGE_LIMIT_S = 10;

// Charges until the level reads 2; false when the strobe fails or the time-out passes.
bool charge_full() {
  // Sleeps before each reading, so even a full strobe costs one second; a level that first reads 2
  // on the third pass returns true after about three. The charger is not touched here: the caller
  // switches it on before and off after.
  img_strobe_state s{};
  for (int sec = 1; sec <= STROBE_CHARGE_LIMIT_S; ++sec) {
    dly_tsk(1000);
    printk("Charging, %d Seconds!", sec);
    // A missing get_state hook also gives a negative result, so the wait ends after the first
    // second instead of running to the limit.
    if (strobe_state(&s) < 0) {
      printk("strobe: no strobe answers");
      return false;
    }
    if (s.level == 2) return true;
  }
  printk("strobe: not charged after %d seconds", STROBE_CHARGE_LIMIT_S);
  return false;
}

}  // namespace

int opt_f_tst(qovsh_env* env, int argc, char** argv) {
  // The count is tested first because the later tests read argv[2]; an empty word is turned away
  // before it gets to is_number.
  if (argc < 3 || help(argc, argv) || !*argv[2] || !is_number(argv[2]))
    return usage(env, U_F_TST, argv[0]);
  img_strobe_state s{};
  switch (val(argv[2])) {
    case 0:
      // The result is not looked at: without a hook the cleared state is printed, as level 0 and
      // status 0.
      strobe_state(&s);
      printk("Level : %d", s.level);
      printk("Status : %d", s.status);
      return 0;
    case 1:
      strobe_state(&s);
      // Only level 0 is charged before firing; any other level fires at once. Without a get_state
      // hook the level stays 0, so the mode ends in charge_full's failure and never reaches the
      // fire line.
      if (s.level == 0) {
        strobe_charge(1);
        const bool full = charge_full();
        // The charger goes off before the result is judged, so a failed charge does not leave it
        // running.
        strobe_charge(0);
        if (!full) return -1;
      }
      strobe_fire(1);
      dly_tsk(1000);
      strobe_fire(0);
      // After the flash, mode 1 runs on into mode 4 and recharges, so it can wait through
      // charge_full a second time and returns -1 if that recharge fails.
      [[fallthrough]];
    case 4: {
      // The fire line is released before charging starts. Mode 1 has just done this, but mode 4
      // enters here directly.
      strobe_fire(0);
      strobe_state(&s);
      strobe_charge(1);
      const bool full = charge_full();
      strobe_charge(0);
      if (!full) return -1;
      printk("Fully Charging !");
      return 0;
    }
    case 2: strobe_charge(1); return 0;
    case 3: strobe_charge(0); return 0;
    default: return usage(env, U_F_TST, argv[0]);
  }
}

// Looks for three words, "key", the name at this index and a number, at the start of the file:
// with index 1, "key shmsg 300" gives 300. Every failure gives 0, so a caller cannot tell a stored
// 0 from a missing file or a refused value.
uint16_t cat_param(uint32_t index) {
  static constexpr const char* NAMES[10] = {"novalid", "shmsg", "check", "", "",
                                            "",        "",      "",      "", ""};
  if (index > 9) return 0;
  FF_FILE* f = ff_fopen("D:\\cat.txt", "r");
  if (!f) return 0;
  // The first 96 bytes are what the lookup reads: a longer line is cut there.
  char text[97] = {};
  // At most 96 bytes are read into 97, so the terminator written at text[got] fits even after a
  // full read.
  const uint32_t got = ff_fread(text, 1, 96, f);
  ff_fclose(f);
  text[got] = '\0';
  char* save = nullptr;
  // Each further word is looked for only if the one before it was found, so a short line leaves
  // null pointers that the next test catches before any comparison.
  const char* t1 = strtok_r(text, " \t\r\n", &save);
  const char* t2 = t1 ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
  const char* t3 = t2 ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
  if (!t1 || !t2 || !t3 || !is(t1, "key") || !is(t2, NAMES[index]) || !*t3 || !is_number(t3))
    return 0;
  // A word running to the end of what was read is cut: no parameter; nor is one past 16 bits.
  const size_t len = std::strlen(t3);
  // A full read whose last word touches the end may have lost digits, so it is refused. The length
  // limit comes before val(), which keeps very long numbers away from the conversion: "65535"
  // passes, "65536" fails the range test, and "065535" fails on its six characters.
  if ((got == 96 && t3 + len == text + got) || len > 5 || val(t3) < 0 || val(t3) > 0xFFFF) {
    printk("D:\\cat.txt: parameter '%.8s...' refused", t3);
    return 0;
  }
  return static_cast<uint16_t>(val(t3));
}

int opt_lens(qovsh_env* env, int argc, char** argv) {
  const char* c = argc >= 3 ? argv[2] : "";
  // Numbers the words after the subcommand from 1 and gives 0 for an absent one. For "img -lens zi
  // 5 100", argc is 5, p(1) is 5, p(2) is 100 and p(3) is 0.
  auto p = [&](int i) { return argc > 2 + i ? val(argv[2 + i]) : 0; };
  if (is(c, "linfo")) {
    lens_info l{};
    lens_get_info(&l);
    printk("============Lens Info======================");
    printk("Lens ID:   %d", l.lens_id);
    printk("Lens Cap: %d", l.capability);
    printk("Zoom Ratio:   %d", l.zoom_ratio);
    printk("Focal length: %d(Max)  %d(Min)", static_cast<int>(l.focal_tele),
           static_cast<int>(l.focal_wide));
    printk("Fno:          %d(Max)  %d(Min)", static_cast<int>(l.f_tele),
           static_cast<int>(l.f_wide));
    printk("Aperture value:   %d(Max)", static_cast<int>(l.aperture));
    printk("Supported Flash:  %d", static_cast<int>(l.flash));
    printk("M-Shutter delay time:%d", static_cast<int>(l.shutter_delay));
    printk("============Zoom Info======================");
    printk("Zoom Range:       %d", l.zoom_range);
    printk("Zoom PI point:    %d", l.zoom_pi);
    printk("Zoom Wide point:  %d", l.zoom_wide);
    printk("Zoom Tele point:  %d", l.zoom_tele);
    printk("Zoom Motor Speed: %d(Max)", l.zoom_speed);
    printk("Zoom U-step:    %d", l.zoom_micro);
    printk("============Focus Info======================");
    printk("Focus Range:       %d", l.focus_range);
    printk("Focus PI point:    %d", l.focus_pi);
    printk("Focus INF point:   %d", l.focus_inf);
    printk("Focus Upend point: %d", l.focus_end);
    printk("Focus Motor Speed: %d(Max)", l.focus_speed);
    printk("Focus U-step:    %d", l.focus_micro);
    printk("============IRIS Info======================");
    printk("IRIS Range:           %d", l.iris_range);
    printk("IRIS full open point: %d", l.iris_open);
    printk("IRIS smallest point:  %d", l.iris_small);
    printk("IRIS double value:    %d", l.iris_double);
  } else if (is(c, "init")) {
    // The driver gets this by bare address, so field order and widths matter: two 32-bit words,
    // then a 16-bit value. The explicit pad fills the last two of the 12 bytes with zero rather
    // than leaving them undefined.
    struct {
      uint32_t a, b;
      uint16_t c, pad;
    } rec{static_cast<uint32_t>(p(1)), static_cast<uint32_t>(p(2)), static_cast<uint16_t>(p(3)), 0};
    lens_init(&rec);
  } else if (is(c, "park")) {
    lens_park();
  } else if (is(c, "zi")) {
    // The casts keep only the low bits: a typed 65537 reaches the driver as 1, and -1 as 65535.
    // The other move commands narrow the same way.
    lens_zoom_in(static_cast<uint16_t>(p(1)), static_cast<uint32_t>(p(2)));
  } else if (is(c, "zo")) {
    lens_zoom_out(static_cast<uint16_t>(p(1)), static_cast<uint32_t>(p(2)));
  } else if (is(c, "fn")) {
    lens_focus_near(static_cast<uint16_t>(p(1)), static_cast<uint32_t>(p(2)));
  } else if (is(c, "ff")) {
    lens_focus_far(static_cast<uint16_t>(p(1)), static_cast<uint32_t>(p(2)));
  } else if (is(c, "zpi") || is(c, "fpi")) {
    // Both subcommands share one hook, told apart by its first argument: 0 for zpi and 1 for fpi.
    lens_hook(is(c, "zpi") ? 0 : 1, static_cast<uint8_t>(p(1)));
  } else if (is(c, "zst")) {
    lens_zoom_status z{};
    lens_get_zoom_status(&z);
    printk("Focal length:      %d", static_cast<int>(z.focal_length));
    printk("Zoom Curr_point:   %d", z.position);
    printk("Zoom Curr_Speed:   %d", z.speed);
    printk("Zoom Motor Status: %d", z.status);
    printk("Zoom PI level:     %d", 0);
  } else if (is(c, "fst")) {
    lens_focus_status f{};
    lens_get_focus_status(&f);
    // The motor status holds only the moving values; the end points come from the lens
    // information. The middle is their average rounded toward zero, so ends of 10 and 41 print 25.
    lens_info l{};
    lens_get_info(&l);
    printk("Focus Far point:    %d", l.focus_inf);
    printk("Focus Mid point:    %d", (l.focus_inf + l.focus_end) / 2);
    printk("Focus Macro point:   %d", l.focus_end);
    printk("Focus Near point:   %d", l.focus_end);
    printk("Focus Curr_point:   %d", f.position);
    printk("Focus Curr_Speed:   %d", f.speed);
    printk("Focus Motor Status: %d", f.status);
    printk("Focus PI level:     %d", 0);
  } else if (is(c, "iris")) {
    lens_set_iris(static_cast<uint16_t>(p(1)));
  } else if (is(c, "irisq")) {
    // The fixed lens has one F-number: index 0 gives it.
    lens_info l{};
    lens_get_info(&l);
    // The closest value is named only when the request is more than 3 away. With a lens value of
    // 28, requests from 25 to 31 pass quietly and 32 prints the line.
    const int fno = p(1), have = static_cast<int>(l.f_wide);
    if (have - fno > 3 || fno - have > 3) printk("Closest Fno to (%d): %d", fno, have);
    printk("IRIS index to set Fno to (%d):\t%d", fno, 0);
  } else if (is(c, "irist")) {
    // Cleared first, so an element the driver leaves alone prints as 0.
    uint16_t st[5] = {};
    lens_get_iris_status(st);
    printk("IRIS Curr_point:   %d", st[0]);
    printk("IRIS Motor Status: %d", st[1]);
    printk("Fno: %d", st[2]);
    printk("Aperture Value: %d", st[3]);
  } else if (is(c, "sh")) {
    lens_shutter(static_cast<uint8_t>(p(1)));
  } else if (is(c, "zck") || is(c, "fck")) {
  } else if (is(c, "cal")) {
    // The file is read only when an index was typed, which takes five words; otherwise the
    // parameter is 0.
    const uint16_t param = argc >= 5 ? cat_param(static_cast<uint32_t>(p(2))) : 0;
    uint8_t rec[8] = {};
    // The parameter goes low byte first into the last two bytes: 300, or 0x012C, puts 0x2C in
    // rec[6] and 0x01 in rec[7]. The first six bytes stay 0.
    rec[6] = static_cast<uint8_t>(param);
    rec[7] = static_cast<uint8_t>(param >> 8);
    si(0xB60008A9, static_cast<uint8_t>(p(1)), ptr(rec));
  } else if (is(c, "iot") || is(c, "iris_fno")) {
    printk("function not support !");
  } else {
    usage(env, U_LENS, argv[0]);
  }
  return 0;
}

namespace {

// Room for four channels of 10240 samples at two bytes each, 81920 bytes. gyro_log gives each ADC
// channel its own ring in this buffer, so ADC_CHANNELS must not exceed four.
constexpr uint32_t GYRO_RING = 10240, GYRO_BUF = 4 * GYRO_RING * 2;
static_assert(GYRO_BUF == 81920);
// The stabiliser's timing byte in the image default table.
constexpr uint32_t EIS_PARAM_AT = 0x9D3;
// gyro_log reads this byte without a bounds check of its own; this assertion keeps the offset
// inside the table.
static_assert(EIS_PARAM_AT < IMG_DEFAULT_TABLE_SIZE);

int stab_missing(const char* what) {
  printk("%s: no stabiliser in this build", what);
  return -1;
}

// Records in chunks that reuse one buffer, and writes one text line per sample after each chunk.
// Acquisition is stopped during the writing, so the sample numbers run on without a gap although
// time passes between chunks.
int gyro_log(qovsh_env* env, const char* path, int sec, bool second_form) {
  // Tested before the file is opened, since mode "w" would already have emptied an existing log.
  // It also keeps a negative time out of the unsigned arithmetic below.
  if (sec <= 0) return usage(env, U_EIS, "img");
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    qovsh_printf(env, "unable to open '%s'!\n", path);
    return -1;
  }
  auto* buf = static_cast<uint16_t*>(take(GYRO_BUF));
  if (!buf) {
    qovsh_printf(env, "cannot allocate %d memory!\n", static_cast<int>(GYRO_BUF));
    ff_fclose(f);
    return -1;
  }
  adc_status st{};
  adc_get_status(&st);
  // A rate of 0 becomes 1 because both forms divide by it; the frame rate below gets the same
  // treatment.
  const uint32_t rate = st.rate ? st.rate : 1;
  uint32_t total = 0, chunk = 10000;
  if (second_form) {
    // The rate acts as milliseconds per sample: 5 seconds at rate 2 give 2500 samples, which fit
    // one chunk.
    total = 1000u * static_cast<uint32_t>(sec) / rate;
    chunk = GYRO_RING;
  } else {
    const uint8_t* def = img_default();
    const uint32_t d = def ? def[EIS_PARAM_AT] : 0;
    ov2710_status ss{};
    ov2710_get_status(&ss);
    const uint32_t v = ss.cur_fps ? ss.cur_fps : 1;
    // Samples per frame, rounded down at each division. With d = 5, 30 frames a second and rate 1,
    // 700 / 30 gives 23, so 2 seconds take 23 * 2 * 30 = 1380 samples. The signed 64-bit type
    // matters from d = 17 on, where the bracket turns negative: total then becomes 0 and the log
    // stays empty, instead of wrapping to a huge count.
    const int64_t per = (1000 - 60 * static_cast<int64_t>(d)) / v / rate;
    total = per > 0 ? static_cast<uint32_t>(per) * static_cast<uint32_t>(sec) * v : 0;
  }
  uint32_t number = 0;
  for (uint32_t loop = 0; number < total; ++loop) {
    // The last pass takes the remainder: 25000 samples in chunks of 10000 run as 10000, 10000 and
    // 5000. Neither chunk size exceeds GYRO_RING, so a pass never waits for more than a ring
    // holds.
    const uint32_t n = total - number < chunk ? total - number : chunk;
    printk("$$$$$ this is the number %d loop $$$$$", static_cast<int>(loop));
    adc_acq acq{};
    // Channels lie one after another, not interleaved: channel 2 starts at sample 20480. The line
    // printing below relies on the same spacing.
    for (uint32_t c = 0; c < ADC_CHANNELS; ++c) acq.ch[c] = {buf + c * GYRO_RING, GYRO_RING, 0};
    adc_add_acq(&acq);
    // For "log" only, the hook brackets the sampling: called with 1 once the acquisition is added,
    // and with 0 after the wait but before the acquisition is removed. "log2" records without it.
    if (!second_form && img_test_stab.sample_hook) img_test_stab.sample_hook(1, buf);
    adc_wait_acq(&acq, n);
    if (!second_form && img_test_stab.sample_hook) img_test_stab.sample_hook(0, buf);
    adc_del_acq(&acq);
    printk("$$$$$ number %d loop acquire finish!$$$$$", static_cast<int>(loop));
    for (uint32_t i = 0; i < n; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "%6d %5d %5d %5d %5d\n", static_cast<int>(number + i),
                    buf[i], buf[GYRO_RING + i], buf[2 * GYRO_RING + i], buf[3 * GYRO_RING + i]);
      // The format gives exactly 31 bytes: a six-wide number, four five-wide values, four spaces
      // and the newline. Samples are 16-bit and never pass five digits; the sample number has to
      // stay within 999999 for the length to hold.
      ff_fwrite(line, 1, 31, f);
    }
    number += n;
  }
  printk("$$$$$ gyro acquire is over $$$$$");
  give(buf);
  ff_fclose(f);
  return 0;
}

}  // namespace

int opt_eis(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usage(env, U_EIS, argv[0]);
  const char* c = argv[2];
  auto p = [&](int i) { return argc > 2 + i ? val(argv[2 + i]) : 0; };
  if (is(c, "on"))
    return img_test_stab.enable ? img_test_stab.enable() : stab_missing("img_eis_enable");
  if (is(c, "off"))
    return img_test_stab.disable ? img_test_stab.disable() : stab_missing("img_eis_disable");
  if (is(c, "status")) {
    // Cleared first, so the printed fields are defined even if the command fills nothing in.
    eis_status st{};
    si(0xB60008D2, ptr(&st));
    qovsh_printf(env, "enable: %d\n", st.running);
    qovsh_printf(env, st.msg_bits & 1 ? "stabilizer type: EIS\n" : "stabilizer type: DIS\n");
    return 0;
  }
  if (is(c, "set_adc_rate") && argc >= 4) {
    adc_set_rate(static_cast<uint32_t>(p(1)));
    return 0;
  }
  if (is(c, "capwin_off")) {
    if (!img_test_stab.check_off) return stab_missing("img_eis_check_off");
    img_test_stab.check_off();
    dly_tsk(300);
    return 0;
  }
  // Typed offsets are scaled by 256, so 3 is passed as 768 and -2 as -512. With fewer than two
  // offsets the test fails and control runs down to the usage text.
  if (is(c, "mov") && argc >= 5)
    return img_test_stab.capwin_ctrl ? img_test_stab.capwin_ctrl(p(1) * 256, p(2) * 256)
                                     : stab_missing("img_eis_capwin_ctrl");
  if (is(c, "shake") && argc >= 6) {
    // set_shake takes its values by address, so they need variables of their own.
    int32_t a = p(1), b = p(2), d = p(3);
    return img_test_stab.set_shake ? img_test_stab.set_shake(&a, &b, &d)
                                   : stab_missing("eis_set_shake");
  }
  if (is(c, "mctf") && argc >= 5) {
    // Only the first alpha entry and the selection mode come from the command line, each cut to 8
    // bits; the other entries are fixed and sent again every time.
    iav_mctf_rec r{{16, 32, 48, 64}, {8, 8, 8, 8}, {16, 16, 16, 16}, 148, {0, 0, 0, 0}, 0};
    r.alpha_table[0] = static_cast<uint8_t>(p(1));
    r.selection_mode = static_cast<uint8_t>(p(2));
    dsp_mctf_strength_parameters_setup_cmd(&r);
    return 0;
  }
  if (is(c, "mctf_info")) {
    // A literal of its own, not read back from the DSP: it repeats the 148 in the mctf record
    // above, so a change to one needs the other.
    printk("$$$ mv_coh = %d", 148);
    printk("$$$ lamda = 0x%x", 15);
    return 0;
  }
  if ((is(c, "log") || is(c, "log2")) && argc >= 5)
    return gyro_log(env, argv[3], p(2), is(c, "log2"));
  return usage(env, U_EIS, argv[0]);
}

namespace {

// Starts at 0 and goes up only in strack2. ldimg names its output with the current value, so
// repeated ldimg runs replace the same file.
uint32_t face_counter;

// Draws a rectangle's edges, 3 pixels thick, into the luma plane, clipped to the picture.
void draw_rect(uint8_t* y, uint32_t w, uint32_t h, const img_test_face& f) {
  auto put = [&](uint32_t x, uint32_t yy) {
    // Clipping is per pixel: in a picture 320 wide, a face at x = 318 with width 10 gets columns
    // 318 and 319 and no right edge.
    if (x < w && yy < h) y[yy * w + x] = 255;
  };
  // Each pass draws one ring further inward. For y = 10 and height 20 the top rows are 10, 11, 12
  // and the bottom rows 29, 28, 27. A face of zero width and height draws nothing.
  for (uint32_t t = 0; t < 3; ++t) {
    for (uint32_t x = f.x; x < static_cast<uint32_t>(f.x) + f.w; ++x) {
      put(x, f.y + t);
      // The test keeps the bottom edge from climbing above the face's first row when the face is
      // less than three pixels high.
      if (f.h > t) put(x, f.y + f.h - 1 - t);
    }
    for (uint32_t yy = f.y; yy < static_cast<uint32_t>(f.y) + f.h; ++yy) {
      put(f.x + t, yy);
      if (f.w > t) put(f.x + f.w - 1 - t, yy);
    }
  }
}

// The face pictures are named by the counter, in the job's current directory.
int write_picture(qovsh_env* env, const char* ext, const uint8_t* data, uint32_t size) {
  const char* cwd = env->cwd;
  const size_t n = std::strlen(cwd);
  char name[300];
  // A backslash is added only when the directory is not empty and does not already end in one:
  // with counter 3 and extension PYUV, "D:\" gives "D:\3.PYUV" and "D:\A" gives "D:\A\3.PYUV".
  std::snprintf(name, sizeof name, "%s%s%d.%s", cwd, n && cwd[n - 1] != '\\' ? "\\" : "",
                static_cast<int>(face_counter), ext);
  FF_FILE* f = ff_fopen(name, "w");
  if (!f) {
    printk("Can't create the file \n");
    return -1;
  }
  // A short write counts as failure, and the file is closed before the result is judged.
  const bool ok = ff_fwrite(data, 1, size, f) == size;
  ff_fclose(f);
  if (ok) printk("Wrote Done");
  return ok ? 0 : -1;
}

int ldimg(qovsh_env* env, int argc, char** argv) {
  // These defaults hold unless width and height are both given as numbers; one without the other
  // is ignored.
  uint32_t w = 320, h = 180;
  if (argc >= 6 && *argv[4] && *argv[5] && is_number(argv[4]) && is_number(argv[5])) {
    // A negative number becomes a huge unsigned one here, which the range test below refuses.
    w = static_cast<uint32_t>(val(argv[4]));
    h = static_cast<uint32_t>(val(argv[5]));
  }
  const int action = argc >= 7 ? val(argv[6]) : 1;
  // A picture of nothing or of more than the sensor's pixels is no test picture.
  if (w == 0 || h == 0 || w > 4096 || h > 4096) {
    qovsh_printf(env, "invalid picture size %dx%d\n", static_cast<int>(w), static_cast<int>(h));
    return -1;
  }
  // Two planes of w * h bytes, luma first: 320x180 takes 115200 bytes. The 4096 limit keeps the
  // product at 33554432 or less, well inside 32 bits.
  const uint32_t size = w * h * 2;
  auto* buf = static_cast<uint8_t*>(take(size));
  if (!buf) {
    printk("cannot allocate %d memory!\n", static_cast<int>(size));
    return -1;
  }
  FF_STAT st{};
  // The file is opened only after its status was read, so st.size is filled in by the time the
  // size comparison uses it.
  FF_FILE* f = ff_fstat(argv[3], &st) == 0 ? ff_fopen(argv[3], "r") : nullptr;
  if (!f) {
    printk("Can't read the file %s \n", argv[3]);
    give(buf);
    return -1;
  }
  // The file is the picture: a file of another size is another picture.
  const bool whole = st.size == size && ff_fread(buf, 1, size, f) == size;
  ff_fclose(f);
  if (!whole) {
    qovsh_printf(env, "%s is not a %dx%d picture\n", argv[3], static_cast<int>(w),
                 static_cast<int>(h));
    give(buf);
    return -1;
  }
  printk("Read Done");
  if (action == 1 || action == 2) {
    auto* faces = static_cast<img_test_face*>(take(IMG_TEST_FACES * sizeof(img_test_face)));
    if (faces) {
      // An entry the detector counts but leaves unfilled stays a zero-size face, for which
      // draw_rect draws nothing.
      std::memset(faces, 0, IMG_TEST_FACES * sizeof(img_test_face));
      // The record holds the two plane addresses, the size with width in the low half and height
      // in the high half, the action and the face list. 320x180 packs to 0x00B40140; the 4096
      // limit keeps the width out of the height's bits.
      const uint32_t a[5] = {dram_phys(buf), dram_phys(buf + w * h), w | h << 16,
                             static_cast<uint32_t>(action), dram_phys(faces)};
      int n = img_face_detect_count(a);
      // A failed detection counts as no faces, and the upper clamp keeps the drawing loop inside
      // the list.
      if (n < 0) n = 0;
      if (n > static_cast<int>(IMG_TEST_FACES)) n = IMG_TEST_FACES;
      printk(action == 1 ? "\n\tDetect %3d face\n" : "\n\tDetect %3d smile face\n", n);
      // The rectangles go into the loaded picture itself, so the file saved below shows them.
      for (int i = 0; i < n; ++i) draw_rect(buf, w, h, faces[i]);
      give(faces);
    }
  } else if (action == 3) {
    // Same layout as for detection, but with 0 in place of the face list. The command has to come
    // before the save, which writes this same buffer.
    const uint32_t a[5] = {dram_phys(buf), dram_phys(buf + w * h), w | h << 16, 3, 0};
    si(0xB60008C4, ptr(a));
  }
  write_picture(env, "rYUV", buf, size);
  give(buf);
  return 0;
}

// Copies the current preview picture into a file. info[0] and info[1] locate the two planes and
// info[2] is the line length in bytes; the height comes from the display's output settings. A
// pitch of 768 and 480 lines make planes of 368640 bytes.
int strack2(qovsh_env* env) {
  uint32_t info[3] = {};
  if (iav_get_preview_yuv_info(info) != 0 || !info[0]) return -1;
  d1_vout_t vout{};
  AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, ptr(&vout));
  const uint32_t plane = info[2] * vout.height;
  if (plane == 0) return -1;
  auto* buf = static_cast<uint8_t*>(take(2 * plane));
  if (!buf) {
    printk("cannot allocate %d memory!\n", static_cast<int>(2 * plane));
    return -1;
  }
  // The plane addresses come from outside this function, so both whole ranges are checked against
  // DRAM before anything is copied; the buffer is already held and must be given back on this way
  // out.
  if (!dram_contains(dram_ptr(info[0]), plane) || !dram_contains(dram_ptr(info[1]), plane)) {
    give(buf);
    return -1;
  }
  std::memcpy(buf, dram_ptr(info[0]), plane);
  std::memcpy(buf + plane, dram_ptr(info[1]), plane);
  write_picture(env, "PYUV", buf, 2 * plane);
  // Moves on after every capture, whether or not the write succeeded, so 0.PYUV is followed by
  // 1.PYUV.
  ++face_counter;
  give(buf);
  return 0;
}

}  // namespace

int opt_face(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usage(env, U_FACE, argv[0]);
  const char* c = argv[2];
  if (is(c, "ldimg") && argc >= 4) return ldimg(env, argc, argv);
  if (is(c, "ftrack") || is(c, "strack")) {
    // Only a numeric 0 switches off; a missing or non-numeric argument means on.
    const bool on = argc < 4 || !is_number(argv[3]) || val(argv[3]) != 0;
    const bool face = is(c, "ftrack");
    // Both commands are sent each time, so the two modes exclude each other: "ftrack 1" sends 1
    // and 0, "strack 1" sends 0 and 1, and a 0 after either word sends 0 to both.
    si(0xB60008C1, face && on ? 1 : 0);
    si(0xB60008C2, !face && on ? 1 : 0);
    return 0;
  }
  if (is(c, "strack2")) return strack2(env);
  return usage(env, U_FACE, argv[0]);
}

}  // namespace imgtest
