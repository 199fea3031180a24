// The "img" target's 3A, tuning and calibration options.
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "ff.h"
#include "hmi.h"
#include "image/aaa_algo.h"
#include "image/cal.h"
#include "image/img_aaa.h"
#include "image/img_adj_file.h"
#include "image/img_bpc.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_param.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/img_test.h"
#include "img_test_priv.h"
#include "kernel.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "qovsh.h"

// Turns the words of a shell command into requests to the image manager and printouts of its 3A,
// bad pixel, vignette and calibration state. Handlers find their own words from argv[2] on, and
// return 0 when a command is carried out or -1 when it is refused or fails. Settings mostly follow
// one path: read the current record, change a few fields, and send the whole record back through
// si(), so fields the command does not name keep their values. Longer-lived state sits in img_st,
// which several options read directly and the bad pixel options also write before sending it. This
// pointer is an optional hook, tested before use by the AF "par" command.
int (*img_test_af_param)(uint32_t index, int32_t* value);

namespace imgtest {
namespace {

// The usage tables are arrays of text pieces closed by a null pointer, which is what stops
// usages(); a table without it would be read past its end.
constexpr const char* U_3A[] = {
    "Usage: t %s -3a  [on|off|]:\tturn on/off 3A\n         %s -3a  [info]   :\tdisplay 3A "
    "status\n",
    "         %s -3a  [mode]   :\tenter 3A tuning mode\n", nullptr};
constexpr const char* U_AE[] = {
    "Usage: t %s -ae  [on|off]:\tturn on/off AE\n         %s -ae  [info]  :\tdisplay AE "
    "status\n         %s -ae  [slowshutter]  :\tturn on/off slowshutter\n",
    "         %s -ae  [maxdb] [6~24] :\tset AE table max db\n",
    "         %s -ae  [target] [0~65536] :\tset AE target value\n",
    "         %s -ae  [trick] [0|1] :\turn on/off AE trick\n", nullptr};
constexpr const char* U_AWB[] = {
    "Usage: t %s -awb  [on|off]:\tturn on/off AWB\n         %s -awb  [info]  :\tdisplay AWB "
    "status\n",
    nullptr};
constexpr const char* U_AF[] = {
    "Usage: t %s -af  [on|off]:\tturn on/off AF\n         %s -af  [capinfo]  :\tdisplay AF "
    "capability status\n         %s -af  [cap]  :\tset AF capability\n         %s -af  [cst]  "
    ":\tcontinuous AF setting\n         %s -af  [sst]  :\tstill AF setting\n         %s -af  "
    "[ifc]  :\tin-focus point check\n         %s -af  [snap]  :\ttake n pictures\n",
    nullptr};
constexpr const char* U_ADJ[] = {
    "Usage: t %s -adj  [on|off]:\tturn on/off ADJ\n         %s -adj  [info]  :\tdisplay ADJ\n",
    "       t %s -adj  load [mode] [path]:\tread header file from SD card\n                     "
    "     mode  = [v|s], v: video mode s: still mode\n",
    "       t %s -adj  status [mode]:\tshow the current status of video/still adjust "
    "parameters\n                          mode  = [v|s], v: video mode s: still mode\n",
    nullptr};
constexpr const char* U_BLC[] = {
    "Usage: t %s -blc:           get the current black level\n       t %s -blc [val]:     set "
    "the current black level\n       t %s -blc cal_rd:     read the calibration black level "
    "values\n       t %s -blc cal_rst:    reset the calibration black level values\n\n",
    nullptr};
// The pieces are format strings as well as text, hence the %s for the command name and the doubled
// percent signs where a literal one is to be printed.
constexpr const char* U_BPC[] = {
    "Usage: t %s -bpc [command] [param]... :bad pixel correction utility\n",
    "       t %s -bpc set [mode] [level] [value]: set bad pixel correction\n                     "
    "mode  = [v|s], v: video mode s: still mode\n                     level = [0..5], 0: "
    "static, 1-5: dynamic\n                     value = [0..255], fixed value (8bits) of bad "
    "pixel mask\n",
    "       t %s -bpc init: init detection process\n       t %s -bpc exit: exit detection "
    "process\n",
    "       t %s -bpc run [mode][type][num][thd][db][time]: run detection process\n             "
    "        mode = [v|s], v: video mode s: still mode\n                     type = [0|1], 0: "
    "bright pixel 1: dark pixel\n                     num  = [1..30], picture number\n         "
    "            thd  = [0..200], detection threshold, 0%%-100%%\n                     db   = "
    "[0,3,6..21], sensor agc in db\n                     time = [30|50|60|100], sensor shutter "
    "time in 1/time sec\n",
    "       t %s -bpc pack [mode]: compress bad pixel mask\n       t %s -bpc unpack [mode]: "
    "cdecompress bad pixel mask\n                     mode = [v|s], v: video mode s: still "
    "mode\n",
    "       t %s -bpc load: load compressed bad pixel mask from preference\n       t %s -bpc "
    "save: save compressed bad pixel mask to preference\n       t %s -bpc info: display bad "
    "pixel information\n",
    "       t %s -bpc test [mode]: set a test pattern (4x4 grid) for bad pixel mask\n          "
    "           mode = [v|s], v: video mode s: still mode\n",
    "       t %s -bpc wr[mode][filename]: save to bad pixel map to SD card\n                   "
    "  mode = [v|s], v: video mode s: still mode\n",
    "       t %s -bpc rd [mode][filename]: load bad pixel map to ARM form SD card\n             "
    "        mode = [v|s], v: video mode s: still mode\n",
    "       t %s -bpc verify [mode]: verify bad pixel bitmap\n                     mode = [v|s], "
    "v: video mode s: still mode\n",
    "       t %s -bpc set2 [level][correction_mode]: set dynamic bad pixel correction\n",
    nullptr};
constexpr const char* U_VNC[] = {
    "Usage: t %s -vnc [mode] [enable] [tile] [pattern]: test vignette compensation\n          "
    "       mode = [v|s], v: video mode s: still mode\n                 enable = 0:disable,  "
    "1:enable\n                 tile =   0:64Hx64V,  1:64Hx128V, \n                          "
    "2:128Hx64V, 3:128Hx128V \n                 pattern = [0..3], hard-coded pattern\n\n",
    nullptr};
constexpr const char* U_FLICKER[] = {
    "Usage: t %s -flicker [mode]: set antiflicker algorithm\n                 mode = [0..2]\n\n",
    nullptr};
constexpr const char* U_AEB[] = {
    "Usage: t %s -aeb  [num] [ev_bias 0] ... [ev_bias num]: \nnum = 1..5 \nev_bias = -127..127 "
    "with 32 unit EV\n",
    nullptr};
constexpr const char* U_WB_CAL[] = {
    "\tt %s -wb_cal [v1] [v2] [v3] [v4]: White Balance Adjust\n\t\t\t\tv1 = 0, 1, 2, 3 or 4, 0: "
    "Calculate the Golden Gain\n\t\t\t\t                      1: Calculate the Low "
    "Color-Temperature AWB Adjust Gain\n\t\t\t\t                      2: Calculate the High "
    "Color-Temperature AWB Adjust Gain\n\t\t\t\t                      3: Reset the AWB "
    "Adjusting Gain(1024)\n\t\t\t\t                      4: Save and Show the AWB Adjusting "
    "Gain\n\t\t\t\t                      5: Show the AWB Adjusting Gain\n\t\t\t\tv2          "
    "         , if v1 = 1, or 2, v2 is meaning the reference Ravg\n\t\t\t\tv3                   "
    ", if v1 = 1, or 2, v3 is meaning the reference Gavg\n\t\t\t\tv4                   , if v1 "
    "= 1, or 2, v4 is meaning the reference Bavg\n\n",
    nullptr};

// Prints the pieces in order up to the null entry. The result is the constant -1, so a handler can
// show its help and fail in a single return statement.
int usages(qovsh_env* env, const char* const* texts, const char* name) {
  for (; *texts; ++texts) usage(env, *texts, name);
  return -1;
}

const char* onoff(uint8_t v) { return v ? "on" : "off"; }
bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
// The first character is tested before is_number() is asked, so an empty word does not count as a
// number whatever is_number() makes of it.
bool num_word(const char* s) { return *s && is_number(s); }

// Single gateway to the image manager. Both arguments travel as integers, so records are passed by
// address through ptr(), and a command that takes less leaves the rest at 0.
int32_t si(uint32_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return AMP_sensor_img_cmd(cmd, a, b); }
template <typename T>
uintptr_t ptr(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

constexpr uint32_t SI_SET_AAA_CTRL = 0xB6000857, SI_GET_AAA_CTRL = 0xB6000885,
                   SI_AAA_STAT = 0xB6000852, SI_SET_AE_PARAM = 0xB6000858,
                   SI_GET_AE_PARAM = 0xB6000859, SI_MANUAL_TABLES = 0xB6000875,
                   SI_SET_ISO_INDEX = 0xB6000870, SI_AE_TRICK = 0xB6000827,
                   SI_COLOR_STYLE = 0xB6000889, SI_SET_AF_CAP = 0xB6000879,
                   SI_SET_BLACK_LEVEL = 0xB6000824, SI_BAD_CORRECTION = 0xB6000825,
                   SI_SAVE_BAD_PIXEL = 0xB6000841, SI_LOAD_BAD_PIXEL = 0xB6000840,
                   SI_VIGNETTE_INFO = 0xB6000844, SI_SET_VIGNETTE = 0xB6000829,
                   SI_VIGNETTE_ENABLE = 0xB60008B5, SI_WB_CAL_TABLE = 0xB6000869,
                   SI_WB_CAL_RESULT = 0xB600086A, SI_SET_AEB = 0xB6000847,
                   SI_FOCUS_MOVE = 0xB600089D, SI_ZOOM_STATUS = 0xB6000899,
                   SI_FOCUS_INFO = 0xB600089A, SI_FOCUS_STATUS = 0xB600089B;
// The application's message that enters the 3A tuning mode.
constexpr uint32_t HMSG_AAA_TUNING = 0xFFFEFF02;

// The record is zeroed before the command fills it, so a field left unwritten reads as 0, which
// onoff() shows as "off".
aaa_ctrl get_ctrl() {
  aaa_ctrl c{};
  si(SI_GET_AAA_CTRL, ptr(&c));
  return c;
}
// Sends the complete record, not a single field. A caller that wants to keep the other settings
// must start from get_ctrl().
void set_ctrl(const aaa_ctrl& c) { si(SI_SET_AAA_CTRL, ptr(&c)); }
// One enable byte of the 3A control record, through the image manager.
void set_enable(uint8_t aaa_ctrl::*field, uint8_t on) {
  // Read, change one byte, write back: the member pointer picks the enable, and the other 3A
  // enables go back as they were read.
  aaa_ctrl c = get_ctrl();
  c.*field = on;
  set_ctrl(c);
}

// The application may leave this hook unset; the call then reports -1 and nothing else happens.
int config(uint32_t stm, uint32_t flag) {
  return img_test_app.config ? img_test_app.config(stm, flag) : -1;
}

}  // namespace

int opt_3a(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usages(env, U_3A, argv[0]);
  // Read before the word is examined because "info" prints it and "on" and "off" build on it:
  // those two change the four enables and return the rest of the record untouched.
  aaa_ctrl c = get_ctrl();
  if (is(argv[2], "info")) {
    printk("ae :%s", onoff(c.ae_enable));
    printk("awb:%s", onoff(c.awb_enable));
    printk("af :%s", onoff(c.af_enable));
    printk("adj:%s", onoff(c.adj_enable));
  } else if (is(argv[2], "on") || is(argv[2], "off")) {
    const uint8_t v = is(argv[2], "on") ? 1 : 0;
    c.ae_enable = c.awb_enable = c.af_enable = c.adj_enable = v;
    set_ctrl(c);
  } else if (is(argv[2], "mode")) {
    hmi_snd_msg(HMSG_AAA_TUNING);
  } else {
    return usages(env, U_3A, argv[0]);
  }
  return 0;
}

// Ends with -1 on every path. The three known words get a message first, any other word fails
// silently.
int opt_iq(qovsh_env*, int argc, char** argv) {
  // The 3A library of this build carries no tuning test routines.
  if (argc >= 3 && (is(argv[2], "ae") || is(argv[2], "adj") || is(argv[2], "awb")))
    printk("img_iq_test: %s test not supported", argv[2]);
  return -1;
}

int opt_ae(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usages(env, U_AE, argv[0]);
  const char* w = argv[2];
  ae_param p{};
  // Fetched for all subcommands at once, so that the branches that set something can change one or
  // two fields and send the whole parameter record back.
  si(SI_GET_AE_PARAM, ptr(&p));
  if (is(w, "test")) {
    if (argc < 4) {
      static constexpr const char* LINES[] = {
          " --- mode length ---",          " --- mode 0 : off ---",
          " --- mode 1 : Check Dgain ---", " --- mode 2 : All scan ---",
          " --- mode 3 : 1's scan ---",    " --- mode 4 : 2's scan ---",
          " --- mode 5 : :'s scan ---",    " --- mode 6 : :'s scan ---",
          " --- length : length * 128 ---"};
      for (const char* l : LINES) printk("%s", l);
    } else {
      const int m = val(argv[3]), l = argc >= 5 ? val(argv[4]) : 0;
      // A nonzero mode is passed one higher than typed, and a length of 0 or none becomes 1.
      // Typing "test 3" therefore calls the routine with 4 and 1, while "test 0" passes 0 for off.
      ae_set_test_mode(static_cast<uint8_t>(m ? m + 1 : 0), static_cast<uint16_t>(l ? l : 1));
    }
  } else if (is(w, "info")) {
    printk("AE :%s", onoff(get_ctrl().ae_enable));
    for (const uint8_t mode : {IMG_MODE_VIDEO, IMG_MODE_STILL}) {
      ae_info e{};
      img_get_ae_info(mode, &e);
      printk("%s ae_info: ev:%4d sht:%4d agc:%4d iris:%4d dgain:%4d flash:%d",
             mode == IMG_MODE_VIDEO ? "video" : "still", e.ev_index, e.shutter_index, e.agc_index,
             e.iris_index, e.dgain, e.flash);
    }
  } else if (is(w, "slowshutter")) {
    // The word takes no argument: it flips the value just read, so giving it twice restores the
    // earlier state.
    p.slow_shutter = p.slow_shutter ? 0 : 1;
    si(SI_SET_AE_PARAM, ptr(&p));
    printk("\n");
    printk(p.slow_shutter ? " --- Turn on slowshutter. ---" : " --- Turn off slowshutter. ---");
    printk("\n");
  } else if (is(w, "slowshutter_fps")) {
    if (argc >= 4) {
      p.slow_rate = static_cast<uint8_t>(val(argv[3]));
      si(SI_SET_AE_PARAM, ptr(&p));
    }
    printk(" --- AE slowshutter fps =  %d ---", p.slow_rate);
  } else if (is(w, "maxdb")) {
    if (argc >= 5) {
      const int fps = val(argv[3]);
      // Maps a frame rate to its slot in limit[] and dlimit[]. The slots run 60, 30, 15, 120, the
      // same order as the labels in FPS below, so the two must change together. Another rate gives
      // -1, and the tables are then only listed.
      const int at = fps == 60 ? 0 : fps == 30 ? 1 : fps == 15 ? 2 : fps == 120 ? 3 : -1;
      if (at >= 0) {
        p.limit[at] = static_cast<uint16_t>(val(argv[4]));
        // Leaving out the digital gain word sets that limit to 0 rather than keeping it: "maxdb 30
        // 36" stores 36 in limit[1] and 0 in dlimit[1].
        p.dlimit[at] = static_cast<uint16_t>(argc >= 6 ? val(argv[5]) : 0);
        si(SI_SET_AE_PARAM, ptr(&p));
        // Read again so that the listing below shows the values the image manager holds after the
        // change, not merely the ones typed.
        si(SI_GET_AE_PARAM, ptr(&p));
      }
    }
    static constexpr const char* FPS[4] = {"          60fps =  %3d", "          30fps =  %3d",
                                           "          15fps =  %3d", "         120fps =  %3d"};
    printk("\n --- AE table max agc db ---");
    for (int i = 0; i < 4; ++i) printk(FPS[i], p.limit[i]);
    printk("\n --- AE table max dgain db ---");
    for (int i = 0; i < 4; ++i) printk(FPS[i], p.dlimit[i]);
  } else if (is(w, "manual")) {
    // The tables are taken from the allocator for the length of this branch. From here on the code
    // must reach give(t) below, so a new case must not return early.
    auto* t = static_cast<img_exposure_tables*>(take(sizeof(img_exposure_tables)));
    if (!t) return -1;
    si(SI_MANUAL_TABLES, ptr(t));
    if (argc < 4) {
      printk("\n       agc length =  %3d", static_cast<int>(IMG_ISO_ROWS));
      printk("        shutter length =  %3d", static_cast<int>(IMG_SHUTTER_ROWS));
      printk("       aperture length =  %3d\n", static_cast<int>(IMG_IRIS_ROWS));
    } else if (is(argv[3], "agc")) {
      if (argc >= 5) {
        // The cast to unsigned lets one comparison cover both ends of the range: an index of -1
        // becomes 4294967295 and fails the row check, so nothing is printed or set.
        const uint32_t i = static_cast<uint32_t>(val(argv[4]));
        if (i < IMG_ISO_ROWS) {
          // Each ISO row is one third of a stop, 3 dB over ISO 100 per row pair.
          printk("\n    db value =  %3d", static_cast<int>(i));
          // The index is printed as a dB figure and the ISO doubles every six of them. Index 12
          // gives 100 << 2 = 400, and because the division drops the remainder, 13 to 17 print 400
          // as well.
          printk("        iso value =  %3d\n", static_cast<int>(100u << (i / 6)));
          printk("        agc value =  %3d", t->iso_agc[i]);
          printk("      dgain value =  %3d\n", t->iso_dgain[i]);
          si(SI_SET_ISO_INDEX, i);
        }
      } else {
        printk("\n  current index =  %3d\n", t->iso_index);
      }
    } else if (is(argv[3], "shutter")) {
      if (argc >= 5) {
        const uint32_t i = static_cast<uint32_t>(val(argv[4]));
        if (i < IMG_SHUTTER_ROWS) {
          printk("      shutter value =  %3d\n", t->shutter[i]);
          // The table value is printed before the index is applied, and only for an index within
          // the table. Without an index word the branch below reports the current one.
          img_set_shutter_index(i);
        }
      } else {
        printk("\n  current index =  %3d\n", t->shutter_index);
      }
    }
    give(t);
  } else if (is(w, "videocolor")) {
    if (argc >= 4) si(SI_COLOR_STYLE, static_cast<uint8_t>(val(argv[3])));
    // Prints the style held in img_st rather than the typed word, so without an argument the
    // command simply reports the current style.
    printk(" --- Video color style =  %d ---", img_st.color_style);
  } else if (is(w, "target") || is(w, "le") || is(w, "show")) {
  } else if (is(w, "on") || is(w, "off")) {
    set_enable(&aaa_ctrl::ae_enable, is(w, "on") ? 1 : 0);
  } else if (is(w, "trick")) {
    // The first command argument chooses the direction: 0 reads the setting into rec, 1 writes
    // rec. Either way rec holds the state to be printed afterwards.
    uint8_t rec = 0;
    if (argc == 3) {
      si(SI_AE_TRICK, 0, ptr(&rec));
    } else {
      rec = static_cast<uint8_t>(val(argv[3]));
      si(SI_AE_TRICK, 1, ptr(&rec));
    }
    printk(rec ? "AE TRICK: ON" : "AE TRICK: OFF");
  } else {
    return usages(env, U_AE, argv[0]);
  }
  return 0;
}

int opt_awb(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usages(env, U_AWB, argv[0]);
  if (is(argv[2], "info")) {
    wb_gain g{};
    img_get_wb_gain(&g);
    printk("AWB :%s", onoff(get_ctrl().awb_enable));
    printk("wb gain: R:%d G:%d B:%d", g.r, g.g, g.b);
  } else if (is(argv[2], "on") || is(argv[2], "off")) {
    set_enable(&aaa_ctrl::awb_enable, is(argv[2], "on") ? 1 : 0);
  } else if (is(argv[2], "show")) {
    awb_print_white_check();
  } else {
    return usages(env, U_AWB, argv[0]);
  }
  return 0;
}

namespace {

// The AF capability record as the image manager keeps it.
struct af_cap_rec {
  // The record is copied bytewise from img_st.af_cap and sent by address, so the order and width
  // of the fields are fixed. The c_ fields belong to continuous AF and the s_ fields to still AF.
  uint8_t capability;
  uint8_t c_range, c_area, pad;
  uint16_t c_param, c_cal;
  uint8_t s_range, s_area;
  uint16_t s_param, s_timeout;
};
// The explicit pad byte puts c_param at offset 4, and the later 16-bit fields fall at 6, 10 and
// 12, so the compiler adds no padding of its own. A changed field that shifts this stops the
// build.
static_assert(sizeof(af_cap_rec) == 14);

// The index comes from a stored byte that may lie outside the table, so anything from n upwards
// gives "?" instead of reading past the end.
const char* name_of(const char* const* table, int n, uint32_t i) {
  return i < static_cast<uint32_t>(n) ? table[i] : "?";
}

uint32_t af_fv1_average() {
  aaa_tile_cfg t{};
  img_get_af_tile(IMG_MODE_VIDEO, &t);
  const uint32_t tiles = t.cols * t.rows;
  const aaa_stat_block& s = img_aaa_stat_area();
  uint32_t sum = 0;
  // Bounded twice: by the tiles the AF configuration describes and by the number of tile records
  // that the statistics area has room for.
  for (uint32_t i = 0; i < tiles && i < AAA_AF_TILES; ++i) sum += s.af[i].fv1;
  // A configuration with no tiles divides by 1 and gives 0, which avoids a division by zero.
  return sum / (tiles ? tiles : 1);
}

}  // namespace

int opt_af(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usages(env, U_AF, argv[0]);
  static constexpr const char* CAPS[] = {"None", "CAF",    "SAF",    "C&SAF",
                                         "ZT",   "ZT&CAF", "ZT&SAF", "All"};
  static constexpr const char* RANGES[] = {"Full", "STD", "INF", "Macro", "S-Macro"};
  static constexpr const char* AREAS[] = {"Normal",   "Center", "3-points",
                                          "9-points", "Area3",  "Area4"};
  af_cap_rec cap{};
  // Starting from the stored record lets "cap", "cst" and "sst" each replace their own fields and
  // send the others back unchanged.
  std::memcpy(&cap, img_st.af_cap, sizeof cap);
  const char* w = argv[2];
  // A word that was not typed counts as 0. "cst 1" therefore selects range STD, but also resets
  // the area to Normal and the parameter to 0.
  auto arg = [&](int i) { return argc > i ? val(argv[i]) : 0; };
  if (is(w, "capinfo")) {
    printk("------------------->>>>AF cap setting information<<<<---------%x", img_st.af_result);
    printk("AF enable:%s", onoff(get_ctrl().af_enable));
    printk("AF capability:  %s", name_of(CAPS, 8, cap.capability));
    printk("--------------->>>>continuous AF cap setting<<<<----------------------");
    printk("focus range: %s", name_of(RANGES, 5, cap.c_range));
    printk("focus area: %s", name_of(AREAS, 6, cap.c_area));
    printk("param: %d", cap.c_param);
    printk("-------------------->>>>still AF cap setting<<<<---------------------------");
    printk("focus range: %s", name_of(RANGES, 5, cap.s_range));
    printk("focus area: %s", name_of(AREAS, 6, cap.s_area));
    printk("param: %d", cap.s_param);
    printk("time out: %d", cap.s_timeout);
  } else if (is(w, "on") || is(w, "off")) {
    set_enable(&aaa_ctrl::af_enable, is(w, "on") ? 1 : 0);
  } else if (is(w, "show")) {
    si(SI_AAA_STAT, 1);
    // The pause lies between asking for statistics and reading them; without it the tables below
    // could show figures from before the request.
    dly_tsk(100);
    aaa_tile_cfg t{};
    img_get_af_tile(IMG_MODE_VIDEO, &t);
    printk("------------------->>>>AF tile setting information<<<<------------------");
    printk("column start : %d (set: %d)", t.col_start, t.col_start);
    printk("row start : %d (set: %d)", t.row_start, t.row_start);
    printk("tile width : %d (set: %d)", t.width, t.width);
    printk("tile height : %d (set: %d)", t.height, t.height);
    printk("columns : %d", t.cols);
    printk("rows : %d", t.rows);
    printk("active tile width : %d (set: %d)", t.w6, t.w6);
    printk("active tile height: %d (set: %d)", t.w7, t.w7);
    printk("fv shift: %d", t.b16);
    printk("fy shift: %d", t.y_shift);
    printk("strength: %d", t.b18);
    const aaa_stat_block& s = img_aaa_stat_area();
    const uint32_t cols = t.cols, rows = t.rows, tiles = cols * rows;
    // Three passes over the same tiles, one per measure, so that each gets its own grid and
    // average: 0 picks fv1, 1 picks fv2 and 2 picks luma.
    for (int which = 0; which < 3; ++which) {
      static constexpr const char* NAMES[3] = {"FV1", "FV2", "Luma"};
      printk("%s", NAMES[which]);
      uint32_t sum = 0;
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
          const uint32_t i = r * cols + c;
          // Leaves only the column loop. As i keeps growing from row to row, any later row stops
          // at its first column and prints just an empty line.
          if (i >= AAA_AF_TILES) break;
          const uint32_t v = which == 0 ? s.af[i].fv1 : which == 1 ? s.af[i].fv2 : s.af[i].luma;
          sum += v;
          printk_raw("%8d", static_cast<int>(v));
        }
        printk_raw("\n");
      }
      printk("%s_average: %8d", NAMES[which], static_cast<int>(sum / (tiles ? tiles : 1)));
    }
  } else if (is(w, "cap")) {
    cap.capability = static_cast<uint8_t>(arg(3));
    si(SI_SET_AF_CAP, ptr(&cap));
  } else if (is(w, "cst")) {
    cap.c_range = static_cast<uint8_t>(arg(3));
    cap.c_area = static_cast<uint8_t>(arg(4));
    cap.c_param = static_cast<uint16_t>(arg(5));
    // The calibration value comes from argv[7] by way of cat_param(), so it needs at least eight
    // words in all; with fewer it is set to 0.
    cap.c_cal = argc > 7 ? cat_param(static_cast<uint32_t>(arg(7))) : 0;
    si(SI_SET_AF_CAP, ptr(&cap));
  } else if (is(w, "sst")) {
    cap.s_range = static_cast<uint8_t>(arg(3));
    cap.s_area = static_cast<uint8_t>(arg(4));
    cap.s_param = static_cast<uint16_t>(arg(5));
    cap.s_timeout = static_cast<uint16_t>(arg(6));
    si(SI_SET_AF_CAP, ptr(&cap));
  } else if (is(w, "ifc")) {
    // Replaces the whole control record instead of editing the current one, and it stays in force
    // after the command ends; "on" and "off" or the -3a option change the enables again.
    set_ctrl(aaa_ctrl{1, 1, 0, 1, 0, 0, 0, 0});
    si(SI_AAA_STAT, 1);
    uint16_t focus[8] = {};
    // Read once, ahead of the loop, so each round sends the focus back to the same two values
    // however far it has moved in between.
    si(SI_FOCUS_INFO, ptr(focus));
    for (int n = 0; n < arg(3); ++n) {
      uint8_t zs[16] = {}, fs[8] = {};
      si(SI_ZOOM_STATUS, ptr(zs));
      si(SI_FOCUS_STATUS, ptr(fs));
      const uint32_t fv = af_fv1_average();
      // Both positions are little-endian 16-bit values inside byte records: zoom at offset 4 of
      // its record, focus at offset 0.
      const uint32_t zp = get_le16(zs + 4), fp = get_le16(fs);
      printk("CNT:%d, Zp: %d, Fp: %d, FV: %d", n, static_cast<int>(zp), static_cast<int>(fp),
             static_cast<int>(fv));
      // The figures are printed before this call and before the move, so the first line describes
      // the focus as it was found. The long wait lets the requested change finish before the focus
      // is moved, and the short one follows the move before the next reading.
      config(4, 0x20000);
      dly_tsk(6000);
      // The move record holds focus[0] at offset 2 and focus[1] at offset 4, low byte first:
      // 0x0123 is stored as 0x23, 0x01.
      const uint8_t move[8] = {2,
                               0,
                               static_cast<uint8_t>(focus[0]),
                               static_cast<uint8_t>(focus[0] >> 8),
                               static_cast<uint8_t>(focus[1]),
                               static_cast<uint8_t>(focus[1] >> 8),
                               0,
                               0};
      si(SI_FOCUS_MOVE, ptr(move));
      dly_tsk(600);
    }
  } else if (is(w, "par")) {
    // Serves as input and output: the hook receives the typed value, or 0 without one, and may
    // change it. The value printed is the one left after the call. No hook and a negative result
    // are reported alike.
    int32_t v = arg(4);
    if (!img_test_af_param || img_test_af_param(static_cast<uint32_t>(arg(3)), &v) < 0) {
      printk("af_param: no AF library");
      return -1;
    }
    printk("par = %d", static_cast<int>(v));
  } else if (is(w, "snap")) {
    set_ctrl(aaa_ctrl{1, 1, 1, 1, 0, 0, 0, 0});
    si(SI_AAA_STAT, 1);
    for (int n = 0; n < arg(3); ++n) {
      printk("Still CNT:%d", n);
      dly_tsk(6000);
    }
  } else {
    return usages(env, U_AF, argv[0]);
  }
  return 0;
}

int opt_adj(qovsh_env* env, int argc, char** argv) {
  if (help(argc, argv) || argc < 3) return usages(env, U_ADJ, argv[0]);
  const char* w = argv[2];
  // Filled in by mode_word() inside the conditions below. A word it rejects makes its branch fail,
  // and the command ends in the usage text.
  uint8_t mode = 0;
  if (is(w, "info")) {
    printk("ADJ :%s", onoff(get_ctrl().adj_enable));
  } else if (is(w, "on") || is(w, "off")) {
    set_enable(&aaa_ctrl::adj_enable, is(w, "on") ? 1 : 0);
  } else if (is(w, "show")) {
  } else if (is(w, "load") && argc >= 5 && mode_word(argv[3], &mode)) {
    // Any nonzero result counts as a refusal; the path is echoed to the shell and the command
    // fails.
    if (img_adj_load_file(argv[4], mode) != 0) {
      qovsh_printf(env, "%s: '%s' refused\n", argv[1], argv[4]);
      return -1;
    }
  } else if (is(w, "status") && argc >= 4 && mode_word(argv[3], &mode)) {
    img_adj_print_noise_tables(mode);
  } else {
    return usages(env, U_ADJ, argv[0]);
  }
  return 0;
}

int opt_blc(qovsh_env* env, int argc, char** argv) {
  if (help(argc, argv)) return usages(env, U_BLC, argv[0]);
  int16_t bl[4] = {};
  img_get_black_level(bl);
  if (argc < 3) {
    // The four levels are shown from index 3 down to 0, the reverse of the order in the array.
    qovsh_printf(env, "current black level: %d %d %d %d\n", bl[3], bl[2], bl[1], bl[0]);
  } else if (num_word(argv[2])) {
    // The level is typed as a positive number and stored negated: "64" sends -64 in all four
    // entries.
    const auto v = static_cast<int16_t>(-val(argv[2]));
    const int16_t set[4] = {v, v, v, v};
    si(SI_SET_BLACK_LEVEL, ptr(set));
  } else if (is(argv[2], "cal_rd")) {
    const std::span<uint8_t> area = cal_area_of(CAL_BLC);
    int16_t v[20] = {};
    // Both bytes of a value must lie inside the area, hence the test on 2 * i + 1. An area of 10
    // bytes fills v[0] to v[4], and the remaining values stay 0.
    for (size_t i = 0; i < 20 && 2 * i + 1 < area.size(); ++i)
      v[i] = static_cast<int16_t>(get_le16(area.data() + 2 * i));
    printk("============= bl info stored in NAND============");
    for (int s = 0; s < 2; ++s) {
      // The block holds ten values for video followed by ten for still, so the still line starts
      // at v[10].
      const int16_t* p = v + 10 * s;
      printk("%s: %d   %d   %d   %d   %d   %d   %d   %d   %d   %d", s ? "still" : "video", p[0],
             p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]);
    }
  } else if (is(argv[2], "cal_rst")) {
    // The rebuild has to come before the save; in the other order the block would be stored as it
    // was before the reset.
    cal_rebuild(CAL_BLC);
    cal_save_all(CAL_BLC);
  } else {
    return usages(env, U_BLC, argv[0]);
  }
  return 0;
}

namespace {

// The mask of a mode's binning type: its bytes (pitch x height) and geometry.
struct Mask {
  // Null means that there is no usable mask. Test this and not type, because type is already set
  // when the address lookup fails.
  uint8_t* bits = nullptr;
  uint32_t pitch = 0, height = 0, width = 0;
  int type = -1;
};
Mask mask_of(uint8_t mode) {
  Mask m;
  m.type = img_get_bad_pixel_map_type(mode);
  // Returns with bits null and a zero geometry, which callers have to check before they touch the
  // mask.
  if (m.type < 0 || m.type >= BPC_MODES) return m;
  // The map's first copy is made on its first use.
  uintptr_t addr = 0;
  if (img_get_bad_pixel_map_addr(static_cast<uint8_t>(m.type), &addr) != 0 || !addr) return m;
  const bpc_map_desc& d = img_bpc_map(m.type);
  m.bits = reinterpret_cast<uint8_t*>(addr);
  // The mask holds one bit per pixel, so a width of 2048 pixels takes 256 bytes per row.
  m.pitch = d.width / 8;
  m.height = d.height;
  m.width = img_bpc_readout_width(m.type);
  return m;
}

void send_correction(uint8_t mode) {
  uint8_t rec[9] = {};
  // The settings are taken from img_st, so a caller must store its changes there before calling;
  // the local copy is what the command gets to see.
  std::memcpy(rec, img_st.bad_pixel, sizeof rec);
  si(SI_BAD_CORRECTION, mode, ptr(rec));
}

int bpc_file(qovsh_env* env, const Mask& m, const char* path, bool write) {
  // The mask is written and read as one raw block without a header, so its size is the only thing
  // that ties a file to a map.
  const uint32_t size = m.pitch * m.height;
  if (!m.bits || size == 0) {
    qovsh_printf(env, "no bad pixel map for this mode\n");
    return -1;
  }
  if (write) {
    FF_FILE* f = ff_fopen(path, "w");
    if (!f) {
      printk("Can't create the file %s \n", path);
      return -1;
    }
    const bool ok = ff_fwrite(m.bits, 1, size, f) == size;
    // Closed before the result is examined, so a short write does not leave the file open.
    ff_fclose(f);
    if (!ok) return -1;
    printk("Wrote Done");
    return 0;
  }
  // The size is checked before anything is read because the data goes straight into the mask
  // itself, not through a spare buffer.
  FF_STAT st{};
  // The map takes exactly its own size: a shorter or longer file is another map.
  if (ff_fstat(path, &st) != 0 || st.size != size) {
    printk("Can't read the file %s \n", path);
    return -1;
  }
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("Can't read the file %s \n", path);
    return -1;
  }
  const bool ok = ff_fread(m.bits, 1, size, f) == size;
  ff_fclose(f);
  if (!ok) return -1;
  printk("Read Done");
  return 0;
}

}  // namespace

// Each branch lists the words it needs in its own condition, so a missing or malformed word falls
// through to the usage text at the end. The mode word is parsed once up front because most
// subcommands share it.
int opt_bpc(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usages(env, U_BPC, argv[0]);
  const char* w = argv[2];
  uint8_t mode = 0;
  const bool has_mode = argc >= 4 && mode_word(argv[3], &mode);
  if (is(w, "set") && has_mode && argc >= 5 && num_word(argv[4]) && val(argv[4]) >= 0 &&
      val(argv[4]) <= 5) {
    const int level = val(argv[4]);
    printk("Set bad pixel correction level:%d\n", level);
    const Mask m = mask_of(mode);
    if (argc >= 6 && m.bits) {
      const auto v = static_cast<uint8_t>(val(argv[5]));
      // The value fills whole bytes, and each byte covers eight pixels: 255 sets all bits of the
      // mask, 0 clears them, and 1 sets one pixel in eight. Without a value word the mask is left
      // alone.
      std::memset(m.bits, v, m.pitch * m.height);
      printk("Set static bad pixel mask as:0x%x\n", v);
    }
    // Stored in img_st first because send_correction() reads the level from there.
    img_st.bad_pixel[0] = static_cast<uint8_t>(level);
    send_correction(mode);
    // Comes last, so the maps are rebuilt from the mask as it stands after an optional fill.
    if (m.type >= 0) img_build_bad_pixel_maps(img_bpc_map(m.type));
  } else if (is(w, "init")) {
    img_bpc_detect_on();
  } else if (is(w, "exit")) {
    img_bpc_detect_off();
  } else if (is(w, "run") && has_mode && argc >= 9) {
    // The position of a time in this list is also its index into the sensor's default parameters:
    // 30 is entry 2 and takes its shutter from defaults[2]. The two orders must stay the same.
    static constexpr int TIMES[] = {15, 25, 30, 50, 60, 100, 120};
    const int type = val(argv[4]), n = val(argv[5]), thd = val(argv[6]), db = val(argv[7]),
              time = val(argv[8]);
    int t = -1;
    for (int i = 0; i < 7; ++i)
      if (TIMES[i] == time) t = i;
    // The gain has to be a multiple of 3 from 0 to 21, the picture count lies between 1 and 30,
    // and a time that is not in the list leaves t at -1 and is refused.
    bool ok = t >= 0 && (type == 0 || type == 1) && n >= 1 && n <= 30 && db >= 0 && db <= 21 &&
              db % 3 == 0;
    // Checks that the words really are numbers before any of the values are used to start a
    // detection.
    for (int i = 4; i <= 8; ++i) ok = ok && num_word(argv[i]);
    if (!ok) return usages(env, U_BPC, argv[0]);
    uint16_t defaults[OV2710_DEFAULT_PARAMS] = {};
    ov2710_get_default_params(defaults);
    uint8_t p[bpc_det::SIZE] = {};
    p[bpc_det::FRAMES] = static_cast<uint8_t>(n);
    p[bpc_det::TYPE] = static_cast<uint8_t>(type);
    p[bpc_det::GAIN] = static_cast<uint8_t>(db);
    put_le16(p + bpc_det::SHUTTER, defaults[t]);
    // The one threshold typed serves as both the upper and the lower limit.
    put_le16(p + bpc_det::UPPER, static_cast<uint16_t>(thd));
    put_le16(p + bpc_det::LOWER, static_cast<uint16_t>(thd));
    // The detector's first argument is 0 for still and 1 for video.
    img_detect_bad_pixel(mode == IMG_MODE_STILL ? 0 : 1, p);
  } else if ((is(w, "pack") || is(w, "unpack")) && has_mode) {
    si(is(w, "pack") ? SI_SAVE_BAD_PIXEL : SI_LOAD_BAD_PIXEL, mode);
  } else if (is(w, "load")) {
    cal_block_info info{};
    if (cal_load_block(3, &info) >= 0) printk("Done");
  } else if (is(w, "save")) {
    if (cal_save_all(7) >= 0) printk("Done");
  } else if (is(w, "info")) {
    uint8_t h[BPC_HEADER_SIZE] = {};
    img_get_bad_pixel_header(h);
    static constexpr const char* LINES[] = {
        "1XBIN: mask_size:%7d byte  page_size:%7d byte  pack_size:%7d",
        "2XBIN : mask_size:%7d byte  page_size:%7d byte  pack_size:%7d",
        "4XBIN: mask_size:%7d byte  page_size:%7d byte  pack_size:%7d",
        "Others : mask_size:%7d byte  page_size:%7d byte  pack_size:%7d"};
    for (int i = 0; i < BPC_PAGES; ++i) {
      const uint8_t* pg = h + bpc_hdr::page(i);
      // The header counts the mask in bits while the line reports bytes: 65536 bits print as 8192.
      // LINES needs an entry for each of the BPC_PAGES pages.
      printk(LINES[i], static_cast<int>(get_le32(pg + bpc_hdr::MASK_BITS) / 8),
             static_cast<int>(get_le32(pg + bpc_hdr::CAPACITY)),
             static_cast<int>(get_le32(pg + bpc_hdr::PACKED)));
    }
  } else if (is(w, "test") && has_mode) {
    const Mask m = mask_of(mode);
    printk("binning_modebinning_modebinning_modebinning_modebinning_modebinning_mode =%d", m.type);
    if (!m.bits || m.height == 0 || m.pitch == 0) return -1;
    const uint32_t rows = m.height, bytes = m.pitch;
    // Sets full rows a quarter of the height apart: with 1080 rows these are 0, 270, 540 and 810.
    // Below four rows the quarter is 0, so the step becomes 1; a step of 0 would never end the
    // loop.
    for (uint32_t r = 0; r < rows; r += rows / 4 ? rows / 4 : 1)
      std::memset(m.bits + r * m.pitch, 0xFF, bytes);
    // The quarter steps do not land on the last row when the height divides by four, so the bottom
    // edge of the grid is drawn separately.
    std::memset(m.bits + (rows - 1) * m.pitch, 0xFF, bytes);
    const uint32_t step = bytes / 4 ? bytes / 4 : 1;
    for (uint32_t r = 0; r < rows; ++r) {
      // The vertical lines are one byte, or eight pixels, wide. With 240 bytes per row they stand
      // at bytes 0, 60, 120 and 180, and the next line adds the right edge at 239.
      for (uint32_t c = 0; c < bytes; c += step) m.bits[r * m.pitch + c] = 0xFF;
      m.bits[r * m.pitch + bytes - 1] = 0xFF;
    }
  } else if ((is(w, "wr") || is(w, "rd")) && has_mode && argc >= 5) {
    const int rc = bpc_file(env, mask_of(mode), argv[4], is(w, "wr"));
    // Sent only after a complete read, so a file that was refused does not trigger a new
    // correction.
    if (rc == 0 && is(w, "rd")) send_correction(mode);
    return rc;
  } else if (is(w, "verify") && has_mode) {
    printk("img_verify_bad_pixel_map: not supported");
    return -1;
  } else if (is(w, "set2") && argc >= 5 && num_word(argv[3]) && num_word(argv[4])) {
    const auto level = static_cast<uint8_t>(val(argv[3])),
               cmode = static_cast<uint8_t>(val(argv[4]));
    printk("Set bad pixel correction level:%d correction mode:%d\n", level, cmode);
    img_st.bad_pixel[0] = level;
    img_st.bad_pixel[1] = cmode;
    // This command takes no mode word, so the correction goes to the mode that is currently
    // active.
    send_correction(img_st.mode);
  } else {
    return usages(env, U_BPC, argv[0]);
  }
  return 0;
}

namespace {
// The four gain tables the vignette record points at, kept for the DSP while it uses them.
constexpr uint32_t VNC_TABLE = 2048;
uint8_t* vnc_tables;
}  // namespace

int opt_vnc(qovsh_env* env, int argc, char** argv) {
  if (argc < 4 || help(argc, argv)) return usages(env, U_VNC, argv[0]);
  uint8_t mode = 0;
  if (!mode_word(argv[2], &mode)) return usages(env, U_VNC, argv[0]);
  img_vin_info vin{};
  img_get_vin_info(&vin);
  uint8_t rec[24] = {};
  // The current record is read first, so the short form with only an enable word can change byte 0
  // and leave the tile size, grid and table addresses as they are.
  si(SI_VIGNETTE_INFO, mode, ptr(rec));
  if (argc == 4) {
    if (!num_word(argv[3])) return usages(env, U_VNC, argv[0]);
    const auto en = static_cast<uint8_t>(val(argv[3]));
    rec[0] = en;
    si(SI_SET_VIGNETTE, mode, ptr(rec));
    si(SI_VIGNETTE_ENABLE, en);
    return 0;
  }
  // Taken on first use and then reused by later calls. It is not given back here, because the
  // record sent below keeps pointing at it.
  if (!vnc_tables) vnc_tables = static_cast<uint8_t*>(take(4 * VNC_TABLE));
  if (!vnc_tables) return -1;
  const int en = val(argv[3]);
  int tile = 0, pattern = 0;
  uint32_t cols = 0, rows = 0;
  if (en != 1) {
    std::memset(vnc_tables, 64, VNC_TABLE);
  } else {
    if (argc < 6 || !num_word(argv[4]) || !num_word(argv[5]) || val(argv[4]) < 0 ||
        val(argv[4]) > 3 || val(argv[5]) < 0 || val(argv[5]) > 3) {
      qovsh_printf(env, "invalid input value\n");
      return -1;
    }
    tile = val(argv[4]);
    pattern = val(argv[5]);
    // Resetting all four tables to 64 removes the marks of an earlier pattern before the new ones
    // are set to 1.
    std::memset(vnc_tables, 64, 4 * VNC_TABLE);
    // Bit 1 of the tile word doubles the width and bit 0 doubles the height, so 2 means 128 by 64
    // and 1 means 64 by 128.
    const uint32_t tw = tile & 2 ? 128 : 64, th = tile & 1 ? 128 : 64;
    // Counts grid points, not tiles: the number of tiles rounded up, plus one for the closing
    // edge. A width of 1920 with 64-pixel tiles gives 31 columns, and a height of 1080 gives 16 +
    // 1 + 1 = 18 rows.
    cols = vin.width / tw + 1 + (vin.width % tw ? 1 : 0);
    rows = vin.height / th + 1 + (vin.height % th ? 1 : 0);
    // Still tables are packed with no gap between rows, while video tables have a fixed step of 20
    // entries: row 2, column 3 is entry 43 in video.
    const uint32_t pitch = mode == IMG_MODE_STILL ? cols : 20;
    for (int t = 0; t < 4; ++t) {
      uint8_t* g = vnc_tables + t * VNC_TABLE;
      for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) {
          // Each pattern marks one edge of the grid: 0 the top row, 1 the bottom row, 2 the left
          // column and 3 the right column.
          const bool mark = (pattern == 0 && r == 0) || (pattern == 1 && r == rows - 1) ||
                            (pattern == 2 && c == 0) || (pattern == 3 && c == cols - 1);
          const uint32_t at = r * pitch + c;
          // A grid with more points than a table holds loses the marks beyond its end instead of
          // running into the next table.
          if (mark && at < VNC_TABLE) g[at] = 1;
        }
    }
  }
  rec[0] = static_cast<uint8_t>(en == 1 ? 1 : 0);
  rec[1] = static_cast<uint8_t>(tile);
  rec[2] = static_cast<uint8_t>(cols);
  rec[3] = static_cast<uint8_t>(rows);
  rec[4] = 0;
  // The addresses fill bytes 8 to 23, one 32-bit word per table. They go through dram_phys()
  // because the record carries physical addresses, not the pointers used on this side.
  for (int t = 0; t < 4; ++t) put_le32(rec + 8 + 4 * t, dram_phys(vnc_tables + t * VNC_TABLE));
  si(SI_SET_VIGNETTE, mode, ptr(rec));
  return 0;
}

namespace {
uint8_t flicker_selector;
}

int opt_flicker(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || help(argc, argv)) return usages(env, U_FLICKER, argv[0]);
  if (!num_word(argv[2])) {
    qovsh_printf(env, "invalid input value\n");
    return usages(env, U_FLICKER, argv[0]);
  }
  const int m = val(argv[2]);
  // Both values record the selector and print the flicker rate detected at that moment; neither
  // changes the detection itself here.
  if (m == 0 || m == 1) {
    flicker_selector = static_cast<uint8_t>(m);
    flicker_status st{};
    aaa_get_flicker_status(&st);
    printk("img_flicker_status = %d", st.rate);
  } else if (m == 2) {
    flicker_selector = 2;
    printk("Wilson algo");
  }
  return 0;
}

namespace {

// The white point the AWB statistics give: the mean R, G and B of the valid tiles.
wb_gain white_point_avg() {
  // Has to run first, since it fills the tile means in img_st that the loop below adds up.
  img_parse_aeawb_stat();
  const aaa_tile_means& m = img_st.means;
  uint64_t r = 0, g = 0, b = 0, n = 0;
  for (uint32_t i = 0; i < AAA_AEAWB_TILES; ++i) {
    // Invalid tiles are left out of both the sums and the count, so they do not pull the average
    // down.
    if (!m.valid[i]) continue;
    r += m.r[i];
    g += m.g[i];
    b += m.b[i];
    ++n;
  }
  // With no valid tile the result is all zeros instead of a division by zero, and the caller must
  // be ready for a zero average.
  if (!n) return {0, 0, 0};
  return {static_cast<uint16_t>(r / n), static_cast<uint16_t>(g / n), static_cast<uint16_t>(b / n)};
}

// The table holds four triples: low target at 0, high target at 3, low reference at 6 and high
// reference at 9. It is passed as a reference to an array so that sizeof copy means all 24 bytes
// and not the size of a pointer.
int wb_cal_run(qovsh_env* env, int argc, char** argv, uint16_t (&copy)[12]) {
  const int v1 = val(argv[2]);
  if ((argc != 3 && argc != 6) || !num_word(argv[2]) || v1 < 0 || v1 > 5)
    return usages(env, U_WB_CAL, argv[0]);
  if (v1 <= 2) {
    uint8_t* def = img_default_rw();
    const uint8_t method = def ? def[img_default_at::AWB_BLOCK] : 0;
    // The AWB method is switched to 4 only for the measurement. The wait gives the change time to
    // show in the statistics, and the old method must be put back before any return.
    if (def) def[img_default_at::AWB_BLOCK] = 4;
    dly_tsk(2000);
    const wb_gain avg = white_point_avg();
    if (def) def[img_default_at::AWB_BLOCK] = method;
    // Only red and blue are taken from the measurement; green is written as 1024 in the printouts
    // and in the table.
    const uint16_t tr = avg.r, tb = avg.b;
    if (v1 == 0) {
      printk("\n");
      printk("\tTarget Ravg : %d", tr);
      printk("\tTarget Gavg : 1024");
      printk("\tTarget Bavg : %d", tb);
      // 0x100200 is 1024 * 1024 + 512, so the quotient is the gain, with 1024 as unity, that
      // brings the average to 1024. An average of 800 gives 1311 and one of 2048 gives 512; a zero
      // average prints 0 instead of dividing.
      printk("\tTarget Rgain : %d", tr ? 0x100200 / tr : 0);
      printk("\tTarget Ggain : 1024");
      printk("\tTarget Bgain : %d", tb ? 0x100200 / tb : 0);
      printk("\n");
      return 0;
    }
    // Without the reference words the reference is {0, 1024, 0}.
    const uint16_t rr = static_cast<uint16_t>(argc == 6 ? val(argv[3]) : 0),
                   rb = static_cast<uint16_t>(argc == 6 ? val(argv[5]) : 0);
    // Selects the triple: 0 for the low colour temperature, 3 for the high one. The reference goes
    // six entries further on, so v1 = 2 fills entries 3 to 5 and 9 to 11.
    const int at = v1 == 1 ? 0 : 3;
    copy[at] = tr;
    copy[at + 1] = 1024;
    copy[at + 2] = tb;
    copy[6 + at] = rr;
    copy[6 + at + 1] = 1024;
    copy[6 + at + 2] = rb;
    printk("Tgt Ravg : %d", tr);
    printk("Tgt Gavg : 1024");
    printk("Tgt Bavg : %d", tb);
    printk("Ref Ravg : %d", rr);
    printk("Ref Gavg : 1024");
    printk("Ref Bavg : %d", rb);
    // The whole table is sent; the half that was not measured still holds what opt_wb_cal() copied
    // from img_st.
    si(SI_WB_CAL_TABLE, ptr(copy));
    return 0;
  }
  if (v1 == 3) {
    // With every entry at 1024 the targets and references are equal, which leaves no adjustment.
    for (uint16_t& v : copy) v = 1024;
    si(SI_WB_CAL_TABLE, ptr(copy));
    return 0;
  }
  // Both 4 and 5 list the values from img_st; only 4 goes on to save.
  const uint16_t* s = img_st.awb_params;
  printk("Low Color-Temperature Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", s[0], s[1], s[2]);
  printk("High Color-Temperature Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", s[3], s[4], s[5]);
  printk("Low Color-Temperature Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", s[6], s[7], s[8]);
  printk("High Color-Temperature Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", s[9], s[10], s[11]);
  if (v1 == 4) {
    si(SI_WB_CAL_RESULT, ptr(copy));
    const std::span<uint8_t> area = cal_area_of(CAL_WB);
    // Copied only if the area can hold the full table, and before the save call, so that the new
    // values are the ones stored.
    if (area.size() >= sizeof copy) std::memcpy(area.data(), copy, sizeof copy);
    cal_save_all(8);
  }
  return 0;
}

}  // namespace

int opt_wb_cal(qovsh_env* env, int argc, char** argv) {
  if (argc < 3) return usages(env, U_WB_CAL, argv[0]);
  uint16_t copy[12];
  std::memcpy(copy, img_st.awb_params, sizeof copy);
  // The run needs AE and AWB working, so both are switched on around it. Keeping the work in
  // wb_cal_run() lets each of its early returns, the usage error included, pass through the
  // restore below.
  const aaa_ctrl saved = get_ctrl();
  aaa_ctrl on = saved;
  on.ae_enable = on.awb_enable = 1;
  set_ctrl(on);
  const int rc = wb_cal_run(env, argc, argv, copy);
  set_ctrl(saved);
  return rc;
}

int opt_aeb(qovsh_env* env, int argc, char** argv) {
  if (argc < 4 || help(argc, argv)) return usages(env, U_AEB, argv[0]);
  // All words are checked before anything is sent, so a bad bias value cannot leave a half-applied
  // bracket.
  for (int i = 2; i < argc; ++i)
    if (!num_word(argv[i])) return usages(env, U_AEB, argv[0]);
  aeb_cfg c{};
  // Narrowing to a byte turns a count of -1 into 255, which the limit of five then refuses.
  const int n = static_cast<uint8_t>(val(argv[2]));
  // The record holds five steps; a count above them, or above the steps given, is refused.
  if (n > 5 || n > argc - 3) return usages(env, U_AEB, argv[0]);
  c.count = static_cast<uint8_t>(n);
  // A bias is a signed byte with 32 to one EV. "3 -32 0 32" sets count 3 and steps of -1, 0 and +1
  // EV; steps beyond the count stay 0 from the initialisation above.
  for (int i = 0; i < n; ++i) c.step[i] = static_cast<int8_t>(val(argv[3 + i]));
  si(SI_SET_AEB, ptr(&c));
  // The bracket record is sent before the application is reconfigured, so the steps are already
  // set when these two calls take effect. Without a config hook they do nothing.
  config(2, 0x30000008);
  config(2, 0x30020008);
  return 0;
}

}  // namespace imgtest
