// The "img" test target: the dispatcher over the option table, the helpers the options share,
// and the exposure, capture, sensor, zoom, display and DSP options.
#include "image/img_test.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_cmd_sys.h"
#include "ff.h"
#include "hwtimer.h"
#include "image/img_dzoom.h"
#include "image/img_eis.h"
#include "image/img_exposure.h"
#include "image/img_state.h"
#include "image/img_types.h"
#include "img_test_priv.h"
#include "kernel.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "qovsh.h"
#include "sysmem.h"
#include "test_target.h"

// Hooks into the application, empty until it fills them in, so a user tests a hook before calling
// it, as opt_vin does.
img_test_app_ops img_test_app;

namespace imgtest {

// Accepts an optional minus sign and digits. An empty word and a lone "-" pass too, which is why
// callers that must have a value also test the first character.
bool is_number(const char* s) {
  if (*s == '-') ++s;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Yields 0 for a word that does not start with a number and 12 for "12x", so handlers that must
// refuse such words call is_number first.
int val(const char* s) { return std::atoi(s); }

// Only the exact words "v" and "s" count. For "v" the image manager is handed the address of
// `mode` to fill in, while "s" is a fixed value. Any other word returns false and leaves `mode`
// alone.
bool mode_word(const char* s, uint8_t* mode) {
  if (std::strcmp(s, "v") == 0) {
    AMP_sensor_img_cmd(0xB6000851, reinterpret_cast<uintptr_t>(mode), 0);
    return true;
  }
  if (std::strcmp(s, "s") == 0) {
    *mode = IMG_MODE_STILL;
    return true;
  }
  return false;
}

// Passing the name twelve times lets one call serve texts with different numbers of %s, since
// printf ignores surplus arguments. A text may hold no other conversion. The constant -1 lets a
// handler end with `return usage(...)`.
int usage(qovsh_env* env, const char* text, const char* name) {
  // Every text names the target at most a dozen times.
  qovsh_printf(env, text, name, name, name, name, name, name, name, name, name, name, name, name);
  return -1;
}

// Looks only at the word right after the option, and checks argc before reading it.
bool help(int argc, char** argv) { return argc >= 3 && std::strcmp(argv[2], "--help") == 0; }

// Allocates from the heap pool with 8-byte alignment, and the block must go back through give().
// With 4-byte pointers a pool block at 0x1000 yields 0x1008 and keeps its own address at 0x1004.
// The start moves by at most LINK + ALIGN - 1 bytes, which the extra ALIGN + LINK covers.
void* take(uint32_t size) {
  // The pool's blocks keep the word alignment: the block's own address goes in front.
  constexpr uintptr_t ALIGN = 8, LINK = sizeof(void*);
  VP raw = nullptr;
  // The size cap also keeps the enlarged size from wrapping. The pool is polled rather than waited
  // on, so a full pool gives nullptr at once.
  if (size == 0 || size > 0x10000000 ||
      pget_mpl(HEAP_MPLID, static_cast<UINT>(size + ALIGN + LINK), &raw) != E_OK)
    return nullptr;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + LINK + ALIGN - 1) & ~(ALIGN - 1);
  reinterpret_cast<VP*>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}

// Takes only pointers that came from take(), because it reads the pool address from the word in
// front. Null is ignored.
void give(void* p) {
  if (p) rel_mpl(HEAP_MPLID, static_cast<VP*>(p)[-1]);
}

}  // namespace imgtest

using namespace imgtest;

namespace {

// Kept by hand apart from OPTIONS, so a new option needs an entry in both. Some options, such as
// -iq, -me and -lcd, run without being listed here.
constexpr const char* MAIN_USAGE =
    "Usage: t %s [OPTION] VALUE...\nSupported options:\n"
    "\t-3a:        3A(AE/AWB/AF/ADJ) control\n\t-aeb:       AEB test function\n"
    "\t-agc:       agc control\n\t-agcidx:    agcidx control\n"
    "\t-bfd:       turn on/off ucode bad frame detection(BFD)\n"
    "\t-blc:       black level correction\n\t-bpc:       bad pixel correction\n"
    "\t-dzoom:     digital zoom control\n"
    "\t-eis:       electronic image stabilizer(EIS) test function\n"
    "\t-face:      Face Detect test function\n\t-fagc:      fine agc control\n"
    "\t-flicker:   antiflicker test function\n\t-f_tst:     strobe test\n"
    "\t-fr:        slow shutter control\n\t-iris:      iris control\n"
    "\t-idsp:      idsp information\n\t-lens:      lens calibration and test functions\n"
    "\t-mem:       profile of ucode's memory usage\n\t-raw:       still/video raw capture\n"
    "\t-raw_enc:   raw-encode function\n\t-sht_cc:    e-shutter change and capture\n"
    "\t-vnc:       vignette compensation\n\t-vin:       video input function\n"
    "\t-exif:      private exif info\nTry 't %s [OPTION] --help' for more information.\n";

constexpr const char* U_MEPRAW =
    "Usage: t %s -mepraw [mode] [shutter_idx] [agc_idx]:\tVideo/Still manual-exposure raw "
    "capture\n\tmode = 0, Video Raw Capture\n\tmode = 1, Still Raw Capture\n\tshutter_idx, by "
    "Driver\n\tagc_idx, by Driver\n\n";
constexpr const char* U_ME =
    "Usage: t %s -me [mode] [shutter_idx] [agc_idx]:\tVideo/Still manual-exposure raw "
    "capture\n\tmode = v, Video Raw Capture\n\tmode = s, Still Raw Capture\n\tshutter_idx, by "
    "Driver\n\tagc_idx, by Driver\n\n";
constexpr const char* U_RAW =
    "Usage: t %s -raw [mode] [num]:\tVideo/Still raw capture\n\tmode = 0, Video Raw Capture "
    "(section 1)\n\tmode = 1, Still Raw Capture (section 1)\n\tnum = 1~100, Capture "
    "numbers\n\n";
constexpr const char* U_AGC =
    "Usage: t %s -agc:           get the current agc of sensor\n       t %s -agc range:     get "
    "the min/max agc value\n       t %s -agc [db]:      set the current agc of sensor\n          "
    "        db = [min db] ... [max db]\n                       (3|6|9|12.... has to be "
    "multiple of 3)\n\n";
constexpr const char* U_AGCIDX =
    "Usage: t %s -agcidx [v1] [v2] [v3]: AGC_Idx change and Capture\n                    v1 = "
    "0~161, v2 = v3 = \" \", Changing the AGC_Idx\n                    v1 = v2 = 0~161, v3 = \" "
    "\", Changing the AGC_Idx and one Video-Raw\n                                                "
    " Capturing\n                    v1 < v2, 0~161, v3 = \" \",  Changing the AGC_Idx and "
    "Continue\n                                                 Video-Raw Capturing with "
    "1-step\n                    v1 < v2, 0~161, v3, 1~10,    Changing the AGC_Idx and "
    "Continue\n                                                 Video-Raw Capturing with "
    "v3-step\n\n";
constexpr const char* U_FAGC =
    "Usage: t %s -agc:           get the current fine gain of sensor\n       t %s -agc range:   "
    "  get the min/max fine gain value\n       t %s -agc [idx]:     set the current fine gain "
    "of sensor\n                  idx = [min index] ... [max index]\n\n";
constexpr const char* U_SHT_CC =
    "Usage: t %s -sht_cc [v1] [v2] [v3]: E-Shutter change and Capture\n                    v1 = "
    "1~511, v2 = v3 = \" \", Changing the E-Shutter\n                    v1 = v2 = 1~511, v3 = "
    "\" \", Changing the E-Shutter and one Video-Raw\n                                          "
    "       Capturing at agc = 0dB\n                    v1 < v2, 1~511, v3 = \" \",  Changing "
    "the E-Shutter and Continue\n                                                 Video-Raw "
    "Capturing with 1-step at agc = 0dB\n                    v1 < v2, 1~511, v3, 2~50,    "
    "Changing the E-Shutter and Continue\n                                                 "
    "Video-Raw Capturing with v3-step at agc = 0dB\n\n";
constexpr const char* U_FR =
    "Usage: t %s -fr [mode] [fr]:set frame rate of slow shutter\n                 mode = 1, "
    "SENSOR_HD\n                 mode = 2, SENSOR_SD\n                 mode = 4, SENSOR_HD_PAL\n "
    "                mode = 5, SENSOR_SD_PAL\n                 mode = 8, SENSOR_SDWIDE\n       "
    "          mode = 9, SENSOR_SDWIDE_PAL\n                 fr = [60|30|15|8|4]\n\n";
constexpr const char* U_IRIS =
    "Usage: t %s -iris:          get the current iris\n       t %s -iris range:    get the "
    "min/max iris value\n       t %s -iris [idx]:    set the current iris value\n              "
    "    idx = [min index] ... [max index]\n\n";
constexpr const char* U_DZOOM =
    "Usage: t %s -dzoom info:                 get digital zoom information\n       t %s -dzoom "
    "status:               get digital zoom status\n       t %s -dzoom [dir] [speed] [dist]: "
    "digital zoom control\n                    dir = 0, ZOOM IN\n                    dir = 1, "
    "ZOOM OUT\n                    dir = 2, STOP\n                    speed = [1..5] 1 is "
    "slowest, 5 is fastest\n                    dist = relative step from current "
    "position\n\n";
constexpr const char* U_BFD =
    "Usage: t %s -bfd on   :     turn on ucode bad frame detection(BFD)\n       t %s -bfd off  "
    ":     turn off ucode bad frame detection(BFD)\n\n";
constexpr const char* U_VIN =
    "Usage: t %s -vin [mode]: choose HD/SD/PHOTO mode\n                 mode = [0..2]\n        "
    "mode = 0, HD mode\n        mode = 1, SD mode\n        mode = 2, PHOTO mode\n        mode "
    "= 3, SDWIDE mode\n        mode = 4, HD 30 mode\n\n";
constexpr const char* U_LCD = "Usage: t %s -lcd  [lcd_id]\nlcd_id = 0..2 \n";

// The sensor image manager's words the options send.
constexpr uint32_t SI_DUMP_VIDEO_RAW = 0xB6000813, SI_DUMP_STILL_RAW = 0xB6000814,
                   SI_LOAD_PARAM_FILE = 0xB600084B, SI_DIGITAL_EFFECT = 0xB6000833,
                   SI_SLOWSHUTTER = 0xB60008B0, SI_IRIS_INFO = 0xB6000892,
                   SI_IRIS_STATUS = 0xB6000894, SI_SET_IRIS = 0xB6000893,
                   SI_DZOOM_INFO = 0xB60008A2, SI_DZOOM_STATUS = 0xB60008A5,
                   SI_SET_DZOOM = 0xB60008A3, SI_STOP_DZOOM = 0xB60008A4,
                   SI_EIS_SWITCH = 0xB60008D1, SI_EIS_STATUS = 0xB60008D2;

// Sends one command to the sensor image manager, with unused arguments as 0. Records travel as
// addresses through ptr().
int32_t si(uint32_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return AMP_sensor_img_cmd(cmd, a, b); }
template <typename T>
uintptr_t ptr(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Builds an exposure in which only shutter and gain vary, with the iris index and flash at 0. Both
// values are cut to 16 bits without a range check, so -1 becomes 65535.
ae_info me_record(int shutter, int agc) {
  ae_info e{};
  e.ev_index = 0;
  e.shutter_index = static_cast<uint16_t>(shutter);
  e.agc_index = static_cast<uint16_t>(agc);
  e.iris_index = 0;
  e.dgain = 1024;
  e.iso = 100;
  e.flash = 0;
  return e;
}

// Sets a manual exposure and sends no dump command itself. The video records are written in both
// modes, and mode 1 writes the still ones as well.
int opt_mepraw(qovsh_env* env, int argc, char** argv) {
  if (argc < 5 || help(argc, argv)) return usage(env, U_MEPRAW, argv[0]);
  const int mode = val(argv[2]);
  if (mode != 0 && mode != 1) return usage(env, U_MEPRAW, argv[0]);
  const ae_info e = me_record(val(argv[3]), val(argv[4]));
  img_set_me_info(IMG_MODE_VIDEO, &e);
  img_set_ae_info(IMG_MODE_VIDEO, &e);
  if (mode == 1) {
    img_set_me_info(IMG_MODE_STILL, &e);
    img_set_ae_info(IMG_MODE_STILL, &e);
  }
  // The current white balance gains are read and written back unchanged for video.
  wb_gain g{};
  img_get_wb_gain(&g);
  img_set_wb_gain(IMG_MODE_VIDEO, &g);
  dly_tsk(500);
  return 0;
}

// Decides on the first letter of the mode word alone. Still goes into the manual exposure record,
// whereas video is applied as the AE exposure directly.
int opt_me(qovsh_env* env, int argc, char** argv) {
  if (argc < 5 || help(argc, argv)) return usage(env, U_ME, argv[0]);
  const ae_info e = me_record(val(argv[3]), val(argv[4]));
  if (argv[2][0] == 's') {
    img_set_me_info(IMG_MODE_STILL, &e);
  } else if (argv[2][0] == 'v') {
    img_set_ae_info(IMG_MODE_VIDEO, &e);
  } else {
    printk("Error: Undefined mode");
    return usage(env, U_ME, argv[0]);
  }
  return 0;
}

int opt_raw(qovsh_env* env, int argc, char** argv) {
  if (argc < 4 || help(argc, argv)) return usage(env, U_RAW, argv[0]);
  // Cut to 8 bits before the limits apply: 150 becomes 100, but 300 wraps to 44 and 256 wraps to
  // 0, which then counts as 1.
  uint32_t n = static_cast<uint8_t>(val(argv[3]));
  if (n == 0) n = 1;
  if (n > 100) n = 100;
  const int mode = val(argv[2]);
  if (mode == 0) {
    si(SI_DUMP_VIDEO_RAW, n);
  } else if (mode == 1) {
    eis_status st{};
    // Remembered before anything is switched, because the same answer decides whether
    // stabilization is turned on again. If the status command fails, stabilization is left alone.
    const bool stab = si(SI_EIS_STATUS, ptr(&st)) == 0 && st.running == 1;
    // Stabilization goes off before the still dump and comes back after it, in reverse order: the
    // request hook is called last on the way in and first on the way out. Either hook may be
    // unset, and a missing window_value counts as 0.
    if (stab) {
      si(SI_EIS_SWITCH, 0);
      if (img_test_stab.set_request) img_test_stab.set_request(1, n);
    }
    si(SI_DUMP_STILL_RAW, n);
    if (stab) {
      if (img_test_stab.set_request)
        img_test_stab.set_request(0, img_test_stab.window_value ? img_test_stab.window_value() : 0);
      si(SI_EIS_SWITCH, 1);
    }
  } else {
    return usage(env, U_RAW, argv[0]);
  }
  return 0;
}

// The raw-encode parameter record as the parameter-file command reads it.
struct raw_encode_record {
  uint8_t zero, bayer, bits, pad;
  uint32_t raw_addr[2];
  uint16_t pitch[2];
  uint16_t height, width;
  uint16_t wb[3];
  uint16_t rgb2rgb[9];
  int16_t rgb2yuv[12];
  uint8_t cfa[4];
  uint16_t cfa_level[3];
  uint8_t luma[12];
  gamma_curve gamma;
  char name[64];
};
// These checks pin the byte offsets that the receiver of the record relies on. Resizing or moving
// a field then breaks the build instead of shifting what follows.
static_assert(offsetof(raw_encode_record, wb) == 0x14 &&
              offsetof(raw_encode_record, rgb2rgb) == 0x1A);
static_assert(offsetof(raw_encode_record, rgb2yuv) == 0x2C &&
              offsetof(raw_encode_record, cfa) == 0x44);
static_assert(offsetof(raw_encode_record, luma) == 0x4E &&
              offsetof(raw_encode_record, gamma) == 0x5A);
static_assert(offsetof(raw_encode_record, name) == 0x65E);

// Ignores its arguments and sends one fixed description: a 2592 x 1944 frame of 12-bit samples
// with neutral colour settings. The result is the command's own.
int opt_raw_enc(qovsh_env*, int, char**) {
  raw_encode_record r{};
  r.bayer = 2;
  r.bits = 12;
  // The pitch is in bytes: 2592 samples of two bytes each.
  r.pitch[0] = r.pitch[1] = 5184;
  r.height = 1944;
  r.width = 2592;
  r.wb[0] = r.wb[1] = r.wb[2] = 1024;
  // Steps through 0, 4 and 8, the diagonal of the 3 x 3 matrix, so the colours pass unchanged at a
  // scale of 1024.
  for (int i = 0; i < 9; i += 4) r.rgb2rgb[i] = 1024;
  // Three rows of coefficients scaled by 1024, then the three offsets. The first row adds up to
  // 1024 and the other two to 0, so a grey pixel keeps its brightness and lands on the chroma
  // offset of 128.
  static constexpr int16_t YUV[12] = {306, 601, 117, -173, -339, 512, 512, -429, -83, 0, 128, 128};
  std::memcpy(r.rgb2yuv, YUV, sizeof YUV);
  static constexpr uint8_t CFA[4] = {1, 12, 18, 12};
  std::memcpy(r.cfa, CFA, sizeof CFA);
  r.cfa_level[0] = r.cfa_level[1] = r.cfa_level[2] = 650;
  static constexpr uint8_t LUMA[12] = {1, 16, 17, 17, 10, 8, 0, 8, 8, 0, 0, 64};
  std::memcpy(r.luma, LUMA, sizeof LUMA);
  // A straight line for all three colours, from 0 up to 255 * 4 = 1020.
  for (int i = 0; i < 256; ++i)
    r.gamma.red[i] = r.gamma.green[i] = r.gamma.blue[i] = static_cast<uint16_t>(i * 4);
  std::strcpy(r.name, "D:\\FILE0001.raw");
  return si(SI_LOAD_PARAM_FILE, ptr(&r));
}

// Without a value it prints the current gain, with "range" the limits, and otherwise it sets the
// gain. The sensor is read first because the limits are needed both for printing and for checking
// the value.
int opt_agc(qovsh_env* env, int argc, char** argv) {
  if (help(argc, argv)) return usage(env, U_AGC, argv[0]);
  ov2710_agc_info info{};
  uint16_t db = 0;
  ov2710_get_agc_info(&info);
  ov2710_get_gain_scaled(&db);
  if (argc < 3) {
    qovsh_printf(env, "the current agc of sensor: %ddb\n", db);
    return 0;
  }
  if (std::strcmp(argv[2], "range") == 0) {
    qovsh_printf(env, "the agc range is [%ddb ~ %ddb]\n", info.lowest_db, info.highest_db);
    return 0;
  }
  const int want = val(argv[2]);
  // The value must be a multiple of 3 inside the sensor's limits: 7 is refused, 6 passes if in
  // range. The test for an empty word is needed because is_number accepts one.
  if (!*argv[2] || !is_number(argv[2]) || want % 3 != 0 || want < info.lowest_db ||
      want > info.highest_db) {
    qovsh_printf(env, "invalid input db value\n");
    return usage(env, U_AGC, argv[0]);
  }
  ov2710_set_gain_db(want);
  // The sensor is asked which index the dB value ended up as, and that index goes into the manual
  // video record. The record's other fields, apart from the cleared flash, stay as they were.
  uint16_t index = 0;
  ov2710_get_agc_index(&index);
  ae_info e{};
  img_get_ae_info(IMG_MODE_VIDEO, &e);
  e.agc_index = index;
  e.flash = 0;
  img_set_me_info(IMG_MODE_VIDEO, &e);
  return 0;
}

// One index only sets the gain. Two indexes, with an optional step, sweep the range and dump a
// video raw at each stop. It returns 0 even after printing the usage text.
int opt_agcidx(qovsh_env* env, int argc, char** argv) {
  constexpr int MAX_INDEX = 161;
  // is_number lets a minus sign through, so the lower bound is checked as well.
  auto ok = [](const char* w) { return *w && is_number(w) && val(w) >= 0 && val(w) <= MAX_INDEX; };
  if (argc == 3 && ok(argv[2])) {
    ov2710_set_agc_index(val(argv[2]));
    return 0;
  }
  // Equal ends are allowed and give a single capture.
  if ((argc == 4 || argc == 5) && ok(argv[2]) && ok(argv[3]) && val(argv[2]) <= val(argv[3])) {
    int step = 1;
    if (argc == 5) {
      // A step that is not a number becomes 0 and is refused by the range check below.
      step = is_number(argv[4]) ? val(argv[4]) : 0;
      if (step < 1 || step > 10) return usage(env, U_AGCIDX, argv[0]), 0;
    }
    int count = 0;
    // The upper end is reached only when the step divides the distance: 10 to 20 in steps of 4
    // captures at 10, 14 and 18.
    for (int i = val(argv[2]); i <= val(argv[3]); i += step) {
      ov2710_set_agc_index(i);
      si(SI_DUMP_VIDEO_RAW, 1);
      printk("video raw capture count = %d", ++count);
      // Spaces the stops, so the next gain is not set right after the dump was requested.
      dly_tsk(120);
    }
    return 0;
  }
  usage(env, U_AGCIDX, argv[0]);
  return 0;
}

// Has the same three forms as opt_agc, but works in the sensor's own gain values with no
// multiple-of-3 rule. It leaves the manual exposure record untouched.
int opt_fagc(qovsh_env* env, int argc, char** argv) {
  if (help(argc, argv)) return usage(env, U_FAGC, argv[0]);
  ov2710_agc_info info{};
  uint16_t gain = 0;
  ov2710_get_agc_info(&info);
  ov2710_get_gain(&gain);
  if (argc < 3) {
    qovsh_printf(env, "the current fine gain of sensor: %d\n", gain);
    return 0;
  }
  if (std::strcmp(argv[2], "range") == 0) {
    qovsh_printf(env, "the fine gain range is [%d ~ %d]\n", info.lowest_gain, info.highest_gain);
    return 0;
  }
  const int want = val(argv[2]);
  if (!*argv[2] || !is_number(argv[2]) || want < info.lowest_gain || want > info.highest_gain) {
    qovsh_printf(env, "invalid input index value\n");
    return usage(env, U_FAGC, argv[0]);
  }
  ov2710_set_fine_gain(want);
  return 0;
}

// Acts on exactly one value above 0, with no upper limit checked here. Other calls print the usage
// text, and the result is 0 either way.
int opt_sht_cc(qovsh_env* env, int argc, char** argv) {
  if (argc == 3 && *argv[2] && is_number(argv[2]) && val(argv[2]) > 0) {
    // The image manager sets the sensor's shutter between frames.
    si(0xB600085D, static_cast<uint32_t>(val(argv[2])));
    return 0;
  }
  usage(env, U_SHT_CC, argv[0]);
  return 0;
}

int opt_fr(qovsh_env* env, int argc, char** argv) {
  if (argc < 4 || help(argc, argv)) return usage(env, U_FR, argv[0]);
  if (!*argv[2] || !*argv[3] || !is_number(argv[2]) || !is_number(argv[3])) {
    qovsh_printf(env, "invalid input value\n");
    return usage(env, U_FR, argv[0]);
  }
  // Both values are cut to 8 bits and passed on without a range check, so the manager decides what
  // it accepts.
  si(SI_SLOWSHUTTER, static_cast<uint8_t>(val(argv[2])), static_cast<uint8_t>(val(argv[3])));
  return 0;
}

int opt_iris(qovsh_env* env, int argc, char** argv) {
  if (help(argc, argv)) return usage(env, U_IRIS, argv[0]);
  uint8_t info[10] = {};
  uint16_t status[5] = {};
  si(SI_IRIS_INFO, ptr(info));
  si(SI_IRIS_STATUS, ptr(status));
  uint16_t pts[4];
  // Copied out rather than read through a cast, because a byte array need not be aligned for
  // 16-bit access.
  std::memcpy(pts, info + 2, sizeof pts);
  // The two limits sit at bytes 4 and 6 of the record and may come in either order, so they are
  // sorted before printing and checking.
  const int lo = pts[1] < pts[2] ? pts[1] : pts[2], hi = pts[1] < pts[2] ? pts[2] : pts[1];
  if (argc < 3) {
    qovsh_printf(env, "the current iris index: %d\n", status[0]);
    return 0;
  }
  if (std::strcmp(argv[2], "range") == 0) {
    qovsh_printf(env, "the iris range is [%d ~ %d]\n", lo, hi);
    return 0;
  }
  const int want = val(argv[2]);
  if (!*argv[2] || !is_number(argv[2]) || want < lo || want > hi) {
    qovsh_printf(env, "invalid input index value\n");
    return usage(env, U_IRIS, argv[0]);
  }
  si(SI_SET_IRIS, static_cast<uint32_t>(want));
  return 0;
}

// Reads the filter settings straight from the shared image state. No command is sent, so it shows
// what the state holds and not a reply from the DSP.
int opt_idsp(qovsh_env* env, int, char**) {
  qovsh_printf(env, "cfa noise filter:%d\n", img_st.cfa_noise[0]);
  qovsh_printf(env, "luma sharpen filter:%d\n", img_st.luma_sharpness[0]);
  qovsh_printf(env, "chroma median filter:%d\n", img_st.chroma_median);
  qovsh_printf(env, "main resampler filter:%d %d\n", img_st.resampler[0], img_st.resampler[1]);
  qovsh_printf(env, "luma directional filter:%d\n", img_st.luma_dir);
  qovsh_printf(env, "digital gain saturation level:%d\n", img_st.dgain_sat);
  return 0;
}

// "info" and "status" only print, while three numbers start or stop a move. Both reports are
// fetched up front, even for a move that does not use them.
int opt_dzoom(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usage(env, U_DZOOM, argv[0]);
  uint32_t info[2] = {};
  img_dzoom_report st{};
  si(SI_DZOOM_INFO, ptr(info));
  si(SI_DZOOM_STATUS, ptr(&st));
  if (std::strcmp(argv[2], "info") == 0) {
    // The manager packs the last step's index and, above it, that step's ratio x 1000.
    const uint32_t steps = info[0] & 0xFFFF, ratio = info[0] >> 16;
    qovsh_printf(env, "total steps: %d\n", static_cast<int>(steps));
    qovsh_printf(env, "max ratio: %d.%dx\n", static_cast<int>(ratio / 1000),
                 static_cast<int>(ratio % 1000));
    return 0;
  }
  if (std::strcmp(argv[2], "status") == 0) {
    qovsh_printf(env, "current step: %d\n", st.step);
    qovsh_printf(env, "digital region: %d\n", st.state);
    return 0;
  }
  if (argc >= 5 && *argv[2] && *argv[3] && *argv[4] && is_number(argv[2]) && is_number(argv[3]) &&
      is_number(argv[4])) {
    // Stopping ignores speed and distance, yet both must still be given as numbers to get here.
    if (val(argv[2]) == 2) {
      si(SI_STOP_DZOOM);
      return 0;
    }
    img_dzoom_request r{};
    // Direction is cut to 8 bits and speed to 16, and neither is checked against the ranges in the
    // usage text.
    r.direction = static_cast<uint8_t>(val(argv[2]));
    r.speed = static_cast<uint16_t>(val(argv[3]));
    r.distance = static_cast<uint32_t>(val(argv[4]));
    si(SI_SET_DZOOM, ptr(&r));
    return 0;
  }
  return usage(env, U_DZOOM, argv[0]);
}

int opt_vin(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usage(env, U_VIN, argv[0]);
  // Translates the option's mode into the recorder's number, so mode 2 sends 11. The table's
  // length and the range check below must change together.
  static constexpr uint16_t PAIR[5] = {3, 5, 11, 13, 4};
  const int mode = val(argv[2]);
  // Without the hook the result is -1. With it, the comma drops the hook's own result and returns
  // 0. A mode outside 0 to 4 does nothing.
  if (mode >= 0 && mode <= 4)
    return img_test_app.rec_pair ? (img_test_app.rec_pair(PAIR[mode], 0), 0) : -1;
  return 0;
}

int opt_lcd(qovsh_env* env, int argc, char** argv) {
  // A missing or non-numeric id becomes -1 and so ends in the default case with the usage text.
  const int id = argc >= 3 && *argv[2] && is_number(argv[2]) ? val(argv[2]) : -1;
  // VOUT 0's device and aspect modes: 1 4:3, 2 16:9.
  constexpr uint32_t LCD_DEVICE = 0x24;
  // Sets up the display output with the given aspect mode. The key lives on the stack and is
  // passed by address.
  auto config = [](uint32_t mode) {
    const d1_vout_key_t k{LCD_DEVICE, mode, 0, 1};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, ptr(&k));
  };
  switch (id) {
    case 0:
      printk("Set LCD size to 360x240 16:9");
      config(2);
      return 0;
    case 1: {
      printk("Set LCD size to 320x240 4:3");
      const d1_vout_key_t k{LCD_DEVICE, 1, 0, 1};
      // Starts 20 in, which centres a 320-wide picture on the 360 width of the other two cases:
      // (360 - 320) / 2 = 20. This window is set before the aspect mode.
      d1_rect_t win{20, 0, 320, 240};
      d1_set_window_t req{&k, 0, &win, 1};
      AMP_display_cmd(D1_SET_WINDOW, ptr(&req), 0);
      config(1);
      return 0;
    }
    case 2:
      printk("Set LCD size to 360x240 4:3");
      config(1);
      return 0;
    default: printk("Undefined LCD_ID!"); return usage(env, U_LCD, argv[0]);
  }
}

int opt_bfd(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usage(env, U_BFD, argv[0]);
  // The flag works the other way round: p1 = 0 turns detection on and 1 turns it off. A word other
  // than "on" or "off" sends nothing.
  iav_special_rec r{14, 0, 0};
  if (std::strcmp(argv[2], "off") == 0) r.p1 = 1;
  else if (std::strcmp(argv[2], "on") != 0) return usage(env, U_BFD, argv[0]);
  dsp_special_cmd(&r);
  return 0;
}

// Remembers across calls that the timer was loaded once, since each run reloads it at its end.
struct MemProfile {
  bool timer_set;
};
MemProfile memp;

// Asks the DSP to write three words of memory figures into a heap block, waits for them and prints
// them with the time taken. It returns 0 even when no block could be had.
int opt_mem(qovsh_env*, int, char**) {
  // Timer 3 (id 2) runs while the DSP is asked for its memory use.
  constexpr int TIMER3 = 2;
  constexpr uint32_t TIMER3_COUNT = 0xA4CB80;
  // The DSP answers within a few frames; one that never does ends the poll.
  constexpr uint32_t POLL_LIMIT_MS = 1000;
  // Runs on the first call only, and leaves the timer stopped with its full count loaded.
  if (!memp.timer_set) {
    hwtimer_set(TIMER3, TIMER3_COUNT, TIMER3_COUNT);
    hwtimer_disable(TIMER3);
    hwtimer_set(TIMER3, TIMER3_COUNT, TIMER3_COUNT);
    memp.timer_set = true;
  }
  auto* result = static_cast<uint32_t*>(take(3 * sizeof(uint32_t)));
  if (!result) return 0;
  // Must be cleared before the command goes out, because a nonzero first word is what ends the
  // poll.
  result[0] = result[1] = result[2] = 0;
  // The DSP is given a physical address covering all 12 bytes, or 0 when the block lies outside
  // DRAM.
  const iav_special_rec r{15, dram_contains(result, 12) ? dram_phys(result) : 0, 0};
  dsp_special_cmd(&r);
  hwtimer_enable(TIMER3);
  SYSTIM t0{}, t1{};
  get_tim(&t0);
  // Sleeps one tick per pass so other tasks can run. It gives up after 1000 passes, and the
  // figures still zero are then printed as 0.
  for (uint32_t waited = 0; result[0] == 0 && waited < POLL_LIMIT_MS; ++waited) dly_tsk(1);
  get_tim(&t1);
  hwtimer_disable(TIMER3);
  // Reloaded for the next call, which skips the first-time setup.
  hwtimer_set(TIMER3, TIMER3_COUNT, TIMER3_COUNT);
  printk("@@_ 1.ucode dram base: 0x%x", result[0]);
  printk("@@_ 2.ucode dram size: 0x%x", result[1]);
  // The third word is an end position rather than a size, so the base is subtracted to get the
  // amount used.
  printk("@@_ 3.ucode dram used: 0x%x", result[2] - result[0]);
  printk("@@_ 4.polling time: %dms", static_cast<int>(t1.ltime - t0.ltime));
  give(result);
  return 0;
}

int opt_exif(qovsh_env*, int, char**) {
  printk("%s() not supported!!", "test_img_private_exif_info");
  return -1;
}

// Has no usage text: a missing value or --help just returns -1. The effect number is cut to 8
// bits.
int opt_digitaleff(qovsh_env*, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return -1;
  si(SI_DIGITAL_EFFECT, static_cast<uint8_t>(val(argv[2])));
  return 0;
}

// Pairs the exact option word with its handler. A null handler marks the end of the table.
struct Option {
  const char* name;
  option_fn fn;
};
// Names are compared whole, so -agc and -agcidx do not clash and the order is free. The empty
// entry must stay last, because the search stops there.
constexpr Option OPTIONS[] = {
    {"-3a", opt_3a},
    {"-iq", opt_iq},
    {"-ae", opt_ae},
    {"-awb", opt_awb},
    {"-digitaleff", opt_digitaleff},
    {"-af", opt_af},
    {"-adj", opt_adj},
    {"-agc", opt_agc},
    {"-agcidx", opt_agcidx},
    {"-blc", opt_blc},
    {"-bpc", opt_bpc},
    {"-dzoom", opt_dzoom},
    {"-fagc", opt_fagc},
    {"-f_tst", opt_f_tst},
    {"-fr", opt_fr},
    {"-iris", opt_iris},
    {"-idsp", opt_idsp},
    {"-lens", opt_lens},
    {"-eis", opt_eis},
    {"-raw", opt_raw},
    {"-raw_enc", opt_raw_enc},
    {"-mepraw", opt_mepraw},
    {"-sht_cc", opt_sht_cc},
    {"-vnc", opt_vnc},
    {"-flicker", opt_flicker},
    {"-wb_cal", opt_wb_cal},
    {"-vin", opt_vin},
    {"-aeb", opt_aeb},
    {"-face", opt_face},
    {"-bfd", opt_bfd},
    {"-mem", opt_mem},
    {"-exif", opt_exif},
    {"-me", opt_me},
    {"-lcd", opt_lcd},
    {"", nullptr},
};
// Counts the closing entry too: 34 options and the end mark. Adding an option means raising this
// number.
static_assert(sizeof OPTIONS / sizeof OPTIONS[0] == 35);

}  // namespace

// argv[0] is the target's name, used in the usage texts, and argv[1] picks the option. The
// handler's result is dropped, so a known option returns 0 even when its handler reports -1. A
// missing or unknown option prints the main usage text and returns -1.
int img_test_target(qovsh_env* env, int argc, char** argv) {
  if (argc < 2) return usage(env, MAIN_USAGE, argv[0]);
  for (const Option& o : OPTIONS) {
    if (!o.fn) break;
    if (std::strcmp(o.name, argv[1]) == 0) {
      o.fn(env, argc, argv);
      return 0;
    }
  }
  return usage(env, MAIN_USAGE, argv[0]);
}

// Makes the target reachable under the name "img" and passes on the result of the registration.
int img_test_register() { return cmd_static_handler("img", img_test_target); }
