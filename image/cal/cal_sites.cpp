// The procedure of every calibration site: what a run measures through the image pipeline, what
// it leaves in the site's area, its status bits, result code and values, and its console line.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/le.h"
#include "image/aaa_algo.h"
#include "image/cal.h"
#include "image/gyro_cal.h"
#include "image/img_api_cal.h"
#include "image/img_bpc.h"
#include "image/img_dzoom.h"
#include "image/img_eis.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/img_vigcal.h"
#include "image/lens.h"
#include "image/sensor_img.h"
#include "kernel.h"
#include "key_input.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"

namespace {

// Result codes of the procedures.
enum : uint8_t {
  // The read-out mode is added to these two, so dark results take 5 to 7 and bright ones 8 to 10.
  // A new code must stay out of both ranges: dark in mode 2 gives 7, bright in mode 1 gives 9.
  CODE_DARK = 5,         // + read-out mode 0, 1, 2
  CODE_BRIGHT = 8,       // + read-out mode
  CODE_MAP_SAVE = 11,
  CODE_ZOOM_ORDER = 12,
  CODE_LIGHTING = 13,
  CODE_VIGNETTE = 14,
  CODE_WB = 15,
  CODE_BLC = 16,
  CODE_GRAY = 17,
  CODE_MSHUTTER_DELAY = 18,
  CODE_MSHUTTER_LIGHT = 19,
  CODE_GYRO_ORDER = 20,
};

constexpr uint32_t REC_PAIR = 0xBA00123B;
// Bounds both the step count taken from the parameters and the number of tables the site's area
// must hold, so raising it also raises the area size cal_vignette demands.
constexpr int VIG_MAX_STEPS = 5;
constexpr int BLC_ENTRIES = 10;
// An adjustment row is 16 bytes with the black level as a 16-bit little-endian value from byte 13.
// Entry 2 therefore sits at 16 * 2 + 13 = 45, an odd offset, which is why it goes through the
// byte-wise helpers.
constexpr uint32_t ADJ_ROW = 16, ADJ_BLACK_AT = 13;

// Commands take their first argument as an integer. Most callers hand in the address of a
// structure, but some put a small number such as a read-out mode in the pointer itself, which must
// then never be dereferenced.
int32_t img(uint32_t cmd, const void* a = nullptr, uintptr_t b = 0) {
  return AMP_sensor_img_cmd(cmd, reinterpret_cast<uintptr_t>(a), b);
}

// Parameters arrive as 16-bit words; a byte-sized one keeps its low half, so 0x0102 is taken as 2
// and range checks made afterwards do not see the upper byte.
uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Returned by value, so a formatted line belongs to the caller and needs no shared buffer. Text
// past 159 characters is cut and the terminator kept.
struct text_line {
  char s[160];
};
[[gnu::format(printf, 1, 2)]] text_line text(const char* fmt, ...) {
  text_line t{};
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t.s, sizeof t.s, fmt, ap);
  va_end(ap);
  return t;
}

// Stores the code and values and hands back -1, so a procedure can end with one return statement.
// The status bits are left as they were: a failed run does not by itself undo an earlier success.
int fail(cal_result* r, uint8_t code, std::span<const int32_t> values = {}) {
  cal_result_set(r, code, values);
  return -1;
}

// Status bits that add up to "calibrated": `all` becomes 1.
void add_status(cal_result* r, uint8_t bit, uint8_t all) {
  // A status of 1 is final here and takes no more bits. For white balance, 0x04 followed by 0x02
  // gives 0x06, which equals `all` and collapses to 1; later runs leave it at 1.
  if (r->status != 1) r->status |= bit;
  if ((r->status & all) == all) r->status = 1;
}

// The sensor's default shutter index, and the limit above which a scene is too bright for a
// calibration (the sensor's defaults for the frame-rate setting; setting 2 has its own).
uint16_t default_param(int at) {
  // Starts as zeros, so an entry the sensor does not fill reads as 0. The index must be below
  // OV2710_DEFAULT_PARAMS, as it is not checked.
  uint16_t p[OV2710_DEFAULT_PARAMS] = {};
  ov2710_get_default_params(p);
  return p[at];
}
uint16_t default_shutter() { return default_param(SENSOR_P_T30); }
uint16_t shutter_limit() {
  ae_param ap{};
  // The frame-rate setting is read at each call, so the limit follows the setting in force when
  // the exposure has settled.
  img(0xB6000859, &ap);
  return default_param(ap.slow_shutter == 2 ? SENSOR_P_T15 : SENSOR_P_T30);
}

// AE settles on the target for five seconds; false when the scene needs a shutter above the
// limit (the 3A control put back as `saved`, after the operator's pause).
bool settle_exposure(uint16_t target, const aaa_ctrl& saved, ae_info* settled, cal_result* r) {
  // The test mode stays on when the scene is accepted, because the caller still needs the settled
  // exposure; it is switched off here just on the failing path.
  ae_set_test_mode(1, target);
  ae_info e{};
  for (int i = 0; i < 5; ++i) {
    dly_tsk(1000);
    img(0xB600086E, &e);
    printk("AE shutter index:%d agc index:%d", e.shutter_index, e.agc_index);
  }
  *settled = e;
  // The comparison is strict: a shutter index equal to the limit is still accepted.
  if (e.shutter_index > shutter_limit()) {
    cal_result_set(r, CODE_LIGHTING, {});
    printk("NG: Lighting too strong. Please adjust the lighting or use ND.");
    ae_set_test_mode(0, 0);
    img(0xB6000857, &saved);
    dly_tsk(4000);
    return false;
  }
  return true;
}

// The lens's own calibration of a mode over the site's area, through the sensor image object's
// lens seam (the fixed lens answers -1 with 2 in the first byte).
int lens_run(uint8_t mode, std::span<uint8_t> area) {
  // The length is capped before it is narrowed to 16 bits. Without the cap an area of 0x10000
  // bytes would be announced as 0.
  return img_lens_cal.calibrate(mode, area.empty() ? nullptr : area.data(),
                                static_cast<uint16_t>(std::min<size_t>(area.size(), 0xFFFF)));
}

// The focus and iris sites: the two parameters first in the area, then the lens's run.
int lens_site(int site, uint8_t mode, const cal_args* a, cal_result* r) {
  const std::span<uint8_t> area = cal_area_of(site);
  if (area.size() < 4) return fail(r, CAL_ERR_UNSUPPORTED);
  put_le16(&area[0], a->v[0]);
  put_le16(&area[2], a->v[1]);
  if (lens_run(mode, area) == 0) {
    r->status = 1;
    cal_result_set(r, CAL_OK, {});
    return 0;
  }
  return -1;
}

// Drives the lens by the difference between the target and the present position, then polls until
// the motor reports idle. The wait ends after 1000 polls of 10 ms, about ten seconds, and nothing
// is reported back if the lens is still moving.
void zoom_to(uint32_t target) {
  lens_zoom_status z{};
  lens_get_zoom_status(&z);
  // The positions are unsigned, so the direction is chosen first and the smaller is subtracted
  // from the larger; equal positions need no move.
  if (target == z.position) return;
  const int rc = target > z.position ? lens_zoom_in(1, target - z.position)
                                     : lens_zoom_out(1, z.position - target);
  if (rc != 0) return;  // a lens without a zoom motor stays where it is
  for (int i = 0; i < 1000; ++i) {
    lens_get_zoom_status(&z);
    if (!z.status) break;
    dly_tsk(10);
  }
}

// The fixed-focus monitor ends on a key: the scanner's count of key events moves.
uint32_t key_events() { return hmi_key_event_count(); }

}  // namespace

int cal_af(const cal_args* a, cal_result* r) {
  // The lens answers in the area it was given, so the first byte is looked at after the run: 2
  // there means the lens has no such calibration, while anything else is an ordinary failure.
  if (lens_site(CAL_AF, 1, a, r) == 0) return 0;
  const std::span<uint8_t> area = cal_area_of(CAL_AF);
  return fail(r, !area.empty() && area[0] == 2 ? CAL_ERR_UNSUPPORTED : CAL_ERR_NORMAL);
}

int cal_iris(const cal_args* a, cal_result* r) {
  if (lens_site(CAL_IRIS, 2, a, r) == 0) return 0;
  // Unlike the focus site, every failure of the lens run is reported as unsupported, whatever the
  // area holds.
  return fail(r, CAL_ERR_UNSUPPORTED);
}

int cal_mshutter(const cal_args* a, cal_result* r) {
  const std::span<uint8_t> area = cal_area_of(CAL_MSHUTTER);
  // Twelve bytes cover the inputs in bytes 0 to 4 and the two 32-bit results read back from bytes
  // 4 and 8.
  if (area.size() < 12) return fail(r, CAL_ERR_UNSUPPORTED);
  put_le16(&area[0], a->v[0]);
  put_le16(&area[2], a->v[1]);
  // This input shares its place with the first result word, so the lens run replaces it and it
  // must be written again before each run.
  area[4] = lo(a->v[2]);
  const int rc = lens_run(3, area);
  // Read after the lens run, since the run leaves its measurements here. Both delay and light
  // failures report the pair, while success reports just the low 16 bits of the first word.
  const int32_t two[2] = {static_cast<int32_t>(get_le32(&area[4])),
                          static_cast<int32_t>(get_le32(&area[8]))};
  switch (rc) {
    case 0: {
      r->status = 1;
      const int32_t v = get_le16(&area[4]);
      cal_result_set(r, CAL_OK, {&v, 1});
      return 0;
    }
    case -1: return fail(r, CAL_ERR_UNSUPPORTED);
    case -2: return fail(r, CODE_MSHUTTER_DELAY, two);
    case -3: return fail(r, CODE_MSHUTTER_LIGHT, two);
    default: return rc;
  }
}

int cal_lsc(const cal_args*, cal_result* r) { return fail(r, CAL_ERR_UNSUPPORTED); }
int cal_iso(const cal_args*, cal_result* r) { return fail(r, CAL_ERR_UNSUPPORTED); }

int cal_gyro(const cal_args* a, cal_result* r) {
  const std::span<uint8_t> area = cal_area_of(CAL_GYRO);
  if (area.size() < GYRO_CAL_SIZE) return fail(r, CAL_ERR_UNSUPPORTED);
  const uint16_t kind = a->v[0];
  put_le32(&area[52], lo(a->v[1]));
  put_le32(&area[56], lo(a->v[2]));
  put_le32(&area[60], lo(a->v[3]));
  eis_status es{};
  img(0xB60008D2, &es);
  if (!es.gyro) return fail(r, CAL_ERR_NO_GYRO);
  // The run at rest is refused until a sensitivity run has set 0x02, either in one go or through
  // both single-axis runs. The check comes before the measurement, so a refused run samples
  // nothing.
  if (kind == 1 && !(r->status & 0x02)) {
    cal_result_set(r, CODE_GYRO_ORDER, {});
    const text_line t = text("Gyro shake calibration isn't done!!!");
    cal_show_result(-1, t.s);
    return -1;
  }
  // The request points at the site's area itself, so the results land where they are kept and are
  // read back from there through `w`.
  const gyro_cal_req req{static_cast<uint16_t>(GYRO_CAL_SIZE), area.data()};
  const bool ok = img(0xB60008D3, reinterpret_cast<const void*>(uintptr_t{lo(kind)}),
                      reinterpret_cast<uintptr_t>(&req)) == 0;
  const auto w = [&](uint32_t at) { return static_cast<int32_t>(get_le32(&area[at])); };
  const char* tag = ok ? "[OK]" : "[NG]";
  text_line t{};
  if (kind == 0) {
    const int32_t sx = w(gyro_cal_at::SENSE_X), sy = w(gyro_cal_at::SENSE_Y);
    // With this parameter zero, one run yields both sensitivities and sets 0x02 at once. Otherwise
    // a run covers a single axis, and the axis word in the area tells which one to report.
    if (a->v[2] == 0) {
      const int32_t v[2] = {sx, sy};
      cal_result_set(r, ok ? CAL_OK : CAL_ERR_NORMAL, v);
      t = text("%sGyro Calibration: Sense_X:%d, Sense_Y:%d", tag, sx, sy);
      if (ok) r->status |= 0x02;
    } else if (w(gyro_cal_at::AXIS) == 0) {
      cal_result_set(r, ok ? CAL_OK : CAL_ERR_NORMAL, {&sx, 1});
      t = text("%sGyro Calibration: Sense_X:%d", tag, sx);
      if (ok) r->status |= 0x08;
    } else {
      cal_result_set(r, ok ? CAL_OK : CAL_ERR_NORMAL, {&sy, 1});
      t = text("%sGyro Calibration: Sense_Y:%d", tag, sy);
      if (ok) r->status |= 0x10;
    }
    // 0x08 for X and 0x10 for Y may come from separate runs in either order; once both are present
    // they count as the full sensitivity bit 0x02.
    if ((r->status & 0x18) == 0x18) r->status |= 0x02;
  } else if (kind == 1) {
    const int32_t v[4] = {w(gyro_cal_at::MEAN_X), w(gyro_cal_at::MEAN_Y), w(gyro_cal_at::STD_X),
                          w(gyro_cal_at::STD_Y)};
    cal_result_set(r, ok ? CAL_OK : CAL_ERR_NORMAL, v);
    t = text("%sGyro Calibration: Mean_X:%d, Mean_Y:%d, Std_X:%d, Std_Y:%d", tag, v[0], v[1], v[2],
             v[3]);
    if (ok) r->status |= 0x04;
  } else {
    cal_result_set(r, ok ? CAL_OK : CAL_ERR_NORMAL, {});
    t = text("%sGyro Calibration", tag);
  }
  // The bits are kept here rather than collapsed to 1: 0x02 and 0x04 give 0x06, then 0x07. Keeping
  // 0x02 lets a later run at rest pass the order check above.
  if (ok && (r->status & 0x06) == 0x06) r->status |= 0x01;
  cal_show_result(ok ? 0 : -1, t.s);
  return ok ? 0 : -1;
}

int cal_fixed_focus(const cal_args*, cal_result* r) {
  const aaa_ctrl off{};
  img(0xB6000857, &off);
  img(0xB6000852, reinterpret_cast<const void*>(uintptr_t{1}));
  // The operator turns the lens while watching the value; a key ends the monitor.
  const uint32_t keys = key_events();
  int32_t value = 0;
  while (key_events() == keys) {
    dly_tsk(1000);
    // Ten header bytes are followed by room for six bytes per tile. The tile count is at byte 8
    // and the averaged values are the first 16-bit array, starting at byte 10.
    uint8_t st[10 + 6 * AAA_AF_TILES] = {};
    img(0xB600087D, st);
    // The reported count is capped to the buffer's tiles so that the sum stays inside it. Three
    // tiles of 100, 200 and 330 give 630 / 3 = 210; no tiles give 0 rather than a division by
    // zero.
    const uint32_t n = std::min<uint32_t>(get_le16(&st[8]), AAA_AF_TILES);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += get_le16(&st[10 + 2 * i]);
    value = n ? static_cast<int32_t>(sum / n) : 0;
    const text_line t = text("Fixed lens value: %d", value);
    cal_show_result(0, t.s);
  }
  r->status = 1;
  cal_result_set(r, CAL_OK, {&value, 1});
  return 0;
}

int cal_vignette(const cal_args* a, cal_result* r) {
  const uint16_t ae_target = a->v[0];
  uint16_t threshold = a->v[1];
  uint8_t lookup_shift = lo(a->v[2]);
  const uint8_t save = lo(a->v[3]);
  const uint16_t compensate = a->v[4];
  const uint8_t steps = lo(a->v[5]);
  // This must come before the zoom steps are read, as the count decides how far into the
  // parameters the loops below go.
  if (steps > VIG_MAX_STEPS) {
    const int32_t v[2] = {steps, VIG_MAX_STEPS};
    printk("NG: NUM_CAL_STEPS(%d) exceed limit(%d)!!!", steps, VIG_MAX_STEPS);
    return fail(r, CAL_ERR_PARAM, v);
  }
  // Equal neighbours pass; a step is refused when it lies below the one before it. Steps 0, 100,
  // 100 are accepted and 0, 100, 90 end with the order code.
  for (int i = 1; i < steps; ++i)
    if (a->v[6 + i] < a->v[5 + i]) {
      printk("NG: VIGNETTE CAL STEP MUST BE INCREASING");
      return fail(r, CODE_ZOOM_ORDER);
    }
  printk("[VIG_CAL PARAM] ae_target: %d", ae_target);
  printk("[VIG_CAL PARAM] threshold: %d", threshold);
  printk("[VIG_CAL PARAM] lookup_shift: %d", lookup_shift);
  printk("[VIG_CAL PARAM] save_file_flag: %d", save);
  printk("[VIG_CAL PARAM] compensate_ratio: %d", compensate);
  printk("[VIG_CAL PARAM] num_cal_steps: %d", steps);
  for (int i = 1; i < steps; ++i) printk("[VIG_CAL PARAM] ozoom_step[%d]: %d", i, a->v[6 + i]);
  const std::span<uint8_t> area = cal_area_of(CAL_VIGNETTE);
  // Room for all five tables behind the 0x202-byte header is required even when fewer steps are
  // asked for, so the table offsets below cannot leave the area.
  if (area.size() < 0x202 + VIG_MAX_STEPS * VIG_TABLE_SIZE) return fail(r, CAL_ERR_UNSUPPORTED);

  uint16_t zoom_info[8] = {};
  img(0xB6000895, zoom_info);
  aaa_ctrl saved{};
  // Taken before the control is changed, so that both the failed exposure and the normal end can
  // put it back.
  img(0xB6000885, &saved);
  const aaa_ctrl ae_awb{1, 1, 0, 0, 0, 0, 0, 0};
  img(0xB6000857, &ae_awb);
  ae_info settled{};
  // Nothing needs undoing on this return: settle_exposure has already set the result, ended the
  // test mode and restored the 3A control.
  if (!settle_exposure(ae_target, saved, &settled, r)) return -1;
  ae_set_test_mode(0, 0);
  dly_tsk(100);
  area[0] = 1;
  area[1] = steps;
  ae_info still{};
  img(0xB600086F, &still);
  // The still exposure keeps its other fields but takes the settled shutter and gain indexes, and
  // the same record serves each zoom step, so the tables are measured at one exposure.
  still.shutter_index = settled.shutter_index;
  still.agc_index = settled.agc_index;
  const img_dzoom_request move{1, 0, 1, 30};
  img(0xB60008A3, &move);
  dly_tsk(1000);

  // The shift is reduced to 0 or 1 and picks the ceiling for the threshold. A threshold of 5000
  // becomes 4608 with shift 0, and 2560 with shift 3, which is first turned into 1.
  if (lookup_shift == 0) {
    threshold = std::min<uint16_t>(threshold, 0x1200);
  } else {
    lookup_shift = 1;
    threshold = std::min<uint16_t>(threshold, 0xA00);
  }
  int32_t largest = 0;
  int rc = 0;
  for (int i = 0; i < steps; ++i) {
    zoom_to(a->v[6 + i]);
    const aaa_ctrl off{};
    img(0xB6000857, &off);
    img_vignette_cal_req req{};
    req.mode = 0;
    req.threshold = threshold;
    req.ae = &still;
    req.grid = 0;
    req.save = save;
    req.lookup_shift = lookup_shift;
    req.compensate_ratio = compensate;
    // Table i follows the header and the i tables before it, so each step writes its own slot.
    req.output = area.data() + 0x202 + VIG_TABLE_SIZE * static_cast<uint32_t>(i);
    if (img(0xB60008B4, &req) != 0) {
      cal_result_set(r, CODE_VIGNETTE, {});
      dly_tsk(4000);
      rc = -1;
      // Leaves the loop instead of returning, so the 3A control and the digital zoom are still
      // restored below.
      break;
    }
    // The request carries a result back: its ratio is folded into the largest one so far, and that
    // maximum over the finished steps is the value reported.
    largest = std::max<int32_t>(largest, req.max_ratio);
    r->status = 1;
    cal_result_set(r, CAL_OK, {&largest, 1});
  }
  img(0xB6000857, &saved);
  img(0xB60008A6);  // the digital zoom back where live view had it
  return rc;
}

int cal_badpixel(const cal_args* a, cal_result* r) {
  const uint8_t t = lo(a->v[0]);
  const uint16_t upper = a->v[1], lower = a->v[2];
  const uint8_t percent = lo(a->v[3]), clear = lo(a->v[4]), frames = lo(a->v[5]);
  const uint8_t save = lo(a->v[6]) > 1 ? 1 : lo(a->v[6]);
  // The meaning of the later parameters depends on the type. Type 9 has its exposure target in
  // v[7] and block size in v[8], type 2 has the block size in v[7], and the others use 160. The
  // size is then held between 24 and 160.
  const uint16_t ae_target = t == 9 ? a->v[7] : 0;
  uint16_t block = t == 9 ? a->v[8] : t == 2 ? a->v[7] : 160;
  block = std::clamp<uint16_t>(block, 24, 160);
  const bool type_ok = t == 0 || t == 1 || t == 2 || t == 8 || t == 9;
  // Type 8 has a much tighter upper threshold, 50 instead of 1000; the lower one has the same
  // range for every type.
  const bool limits_ok = t == 8 ? upper <= 50 && lower <= 1000 : upper <= 1000 && lower <= 1000;
  if (!type_ok || !limits_ok || percent > 100 || clear > 1 || frames == 0 || frames > 30) {
    printk("[NG]Invalid Parameter");
    return fail(r, CAL_ERR_PARAM);
  }
  dly_tsk(100);
  aaa_ctrl saved{};
  if (t == 9) {
    img(0xB6000885, &saved);
    const aaa_ctrl ae_awb{1, 1, 0, 0, 0, 0, 0, 0};
    img(0xB6000857, &ae_awb);
  }
  // Types 0 and 8 count bright pixels, 1 and 9 dark ones and 2 gray ones; this number also selects
  // the result code and wording further down.
  const uint8_t kind = t == 0 || t == 8 ? 0 : t == 2 ? 2 : 1;  // bright, both, dark
  int32_t found[3] = {}, gray = 0;
  int modes_run = 0;
  text_line msg{};
  uint8_t code = CAL_OK;
  int32_t fail_v[2] = {};
  for (const int mode : {1, 0, 2}) {
    const uint32_t width = img_bpc_readout_width(mode);
    const bpc_map_desc& map = img_bpc_map(mode);
    // A read-out mode without a width or a map height does not exist on the sensor and is passed
    // over. If that holds for all three, modes_run stays 0 and the run ends as unsupported.
    if (!width || !map.height) continue;
    if (kind == 2 && mode != 0) {
      code = CAL_ERR_PARAM;
      msg = text("[NG]Invalid Parameter");
      break;
    }
    ++modes_run;
    // A map not yet in memory starts clear.
    if (clear) {
      // The map has one bit per pixel: a map 1920 wide and 1080 high takes 240 * 1080 = 259200
      // bytes.
      if (map.copy[0]) std::memset(map.copy[0], 0, size_t{map.width} / 8 * map.height);
    }
    else img(0xB6000840, reinterpret_cast<const void*>(uintptr_t(mode)));
    // From here to the end of the pass detection is on, so each way out of the loop body has to
    // switch it off first.
    img_bpc_detect_on();
    uint8_t det[bpc_det::SIZE] = {};
    det[bpc_det::FRAMES] = frames;
    det[bpc_det::TYPE] = kind;
    det[bpc_det::METHOD] = mode == 0 ? 1 : 0;
    det[bpc_det::GAIN] = kind == 0 ? 12 : 0;
    put_le16(&det[bpc_det::SHUTTER], default_shutter());
    put_le16(&det[bpc_det::UPPER], upper);
    put_le16(&det[bpc_det::LOWER], lower);
    det[bpc_det::SAVE] = save;
    put_le16(&det[bpc_det::BLOCK_W], block);
    put_le16(&det[bpc_det::BLOCK_H], block);
    det[bpc_det::BRIGHT] = t == 8 ? 1 : 0;
    // The share is worked out in 64 bits so the product cannot overflow before the division. One
    // percent of 1920 by 1080 gives 20736 pixels, and a count equal to the limit passes.
    const int32_t limit =
        static_cast<int32_t>(uint64_t{percent} * width * map.height / 100);
    if (t == 9) {
      ae_info e{};
      // The failed exposure has already restored the 3A control and stored its result, so
      // detection is all that remains to be undone before returning.
      if (!settle_exposure(ae_target, saved, &e, r)) {
        img_bpc_detect_off();
        return -1;
      }
      ov2710_agc_info agc{};
      ov2710_get_agc_info(&agc);
      const int32_t per = agc.per_octave ? agc.per_octave : 16;
      // The settled exposure replaces the default gain and shutter. Whole octaves below the
      // highest index count 6 each: a highest index of 96, a settled one of 50 and 16 per octave
      // give 46 / 16 = 2, so 12. The fallback of 16 avoids dividing by zero.
      det[bpc_det::GAIN] = static_cast<uint8_t>(6 * ((agc.highest_index - e.agc_index) / per));
      put_le16(&det[bpc_det::SHUTTER], e.shutter_index);
    }
    const int count = img_detect_bad_pixel(static_cast<uint8_t>(mode), det);
    if (count < 0) {
      img_bpc_detect_off();
      code = CAL_ERR_NORMAL;
      msg = text("[NG]Unknown Error");
      break;
    }
    if (count > limit) {
      img_bpc_detect_off();
      fail_v[0] = count;
      fail_v[1] = limit;
      static constexpr const char* BIN[3] = {"(1xbin)", "(2xbin)", "(4xbin)"};
      if (kind == 2) {
        code = CODE_GRAY;
        msg = text("[NG]Bad Pixel Calibration: (still)# of gray pixel/Thd: %d/%d", count, limit);
      } else {
        code = static_cast<uint8_t>((kind == 1 ? CODE_DARK : CODE_BRIGHT) + mode);
        msg = text("[NG]Bad Pixel Calibration: %s# of %s pixel/Thd: %d/%d", BIN[mode],
                   kind == 1 ? "dark" : "bright", count, limit);
      }
      break;
    }
    // The map is saved after the count has passed the limit, so a mode with too many bad pixels
    // does not reach this command.
    if (img(0xB6000841, reinterpret_cast<const void*>(uintptr_t(mode))) < 0) {
      img_bpc_detect_off();
      code = CODE_MAP_SAVE;
      msg = text("[NG]Bad Pixel Map Compression Failure");
      break;
    }
    img_bpc_detect_off();
    if (kind == 2) gray = count;
    else found[mode] = count;
  }
  // Reached after a break as well as after a full loop, so type 9 gets its 3A control back on
  // failures too.
  if (t == 9) img(0xB6000857, &saved);
  if (code == CAL_OK && modes_run == 0) {
    code = CAL_ERR_UNSUPPORTED;
    msg = text("[NG]Unsupported Sensor");
  }
  if (code != CAL_OK) {
    printk("%s", msg.s);
    // The count and limit go with the codes that come from a count. A failed save lies inside the
    // same number range but has neither, so it is excluded.
    const bool counted = code >= CODE_DARK && code <= CODE_GRAY && code != CODE_MAP_SAVE;
    return fail(r, code, counted ? std::span<const int32_t>(fail_v) : std::span<const int32_t>{});
  }
  // A run that cleared the maps also discards what earlier runs had earned, so the bits are
  // collected afresh from this one.
  if (clear) r->status = 0;
  // Dark gives 0x02, bright 0x04 and gray 0x08. The site becomes calibrated once all three have
  // passed, as they add up to 0x0E.
  const uint8_t bit = t == 0 || t == 8 ? 0x04 : t == 2 ? 0x08 : 0x02;
  if (!(r->status == 1 && clear == 0)) add_status(r, bit, 0x0E);
  const int32_t v[4] = {found[0], found[1], found[2], gray};
  cal_result_set(r, CAL_OK, v);
  msg = text("[OK]Bad Pixel Calibration (1xbin)# of bad pixels:%d (2xbin)# of bad pixels:%d "
             "(4xbin)# of bad pixels:%d (still)# of bad gray pixels:%d",
             v[0], v[1], v[2], v[3]);
  printk("%s", msg.s);
  return 0;
}

int cal_wb(const cal_args* a, cal_result* r) {
  const uint8_t k = lo(a->v[0]);
  // Anything other than 1 or 2 becomes a test run, which measures and prints the gains without
  // judging them or touching the status.
  const uint8_t kind = k == 1 || k == 2 ? k : 0;
  const uint16_t ref_r = a->v[1], ref_b = a->v[2], tol_r = a->v[3], tol_b = a->v[4];
  const uint8_t flicker = lo(a->v[5]);
  ae_param saved{};
  img(0xB6000859, &saved);
  ae_param ap = saved;
  ap.option0 = flicker == 50 ? 2 : 1;
  img(0xB6000858, &ap);

  uint8_t backup[2 * IMG_WB_CAL_VALUES] = {};
  // The calibration values in use are saved before the measurement, so that a result outside the
  // tolerance can be rolled back.
  img(0xB600086A, backup);
  dly_tsk(1000);
  uint8_t req[img_wb_cal_at::SIZE] = {kind};
  // The reference is a red, green, blue triple with green fixed at 1024. The measured triple has
  // the same layout, hence offsets 0 and 4 for red and blue.
  put_le16(&req[img_wb_cal_at::REFERENCE], ref_r);
  put_le16(&req[img_wb_cal_at::REFERENCE + 2], 1024);
  put_le16(&req[img_wb_cal_at::REFERENCE + 4], ref_b);
  img(0xB6000828, req);
  dly_tsk(1000);
  const int32_t gr = get_le16(&req[img_wb_cal_at::MEASURED]);
  const int32_t gb = get_le16(&req[img_wb_cal_at::MEASURED + 4]);
  const char* ct = kind == 1 ? "(LCT)" : "(HCT)";
  text_line t{};
  int rc = 0;
  if (kind == 0) {
    t = text("[OK]WB Calibration: (Test)RGain/BGain:%d/%d", gr, gb);
    cal_result_set(r, CAL_OK, {});
  } else {
    const int32_t v[3] = {kind, gr, gb};
    // The tolerance is inclusive and each gain is judged alone: with a reference of 500 and a
    // tolerance of 20, 520 passes and 521 fails.
    if (std::abs(gr - ref_r) > tol_r || std::abs(gb - ref_b) > tol_b) {
      t = text("[NG]WB Calibration: %sRGain/BGain:%d/%d", ct, gr, gb);
      img(0xB6000869, backup);
      rc = fail(r, CODE_WB, v);
    } else {
      uint8_t rec[2 * IMG_WB_CAL_VALUES] = {};
      // Read again after the measurement, so the area receives the complete set of values now in
      // force and not just the pair measured here.
      img(0xB600086A, rec);
      const std::span<uint8_t> area = cal_area_of(CAL_WB);
      if (area.size() >= sizeof rec) std::memcpy(area.data(), rec, sizeof rec);
      add_status(r, kind == 1 ? 0x04 : 0x02, 0x06);
      t = text("[OK]WB Calibration: %sRGain/BGain:%d/%d", ct, gr, gb);
      cal_result_set(r, CAL_OK, v);
    }
  }
  // All three outcomes come through here, so the flicker choice made for the measurement does not
  // outlast it.
  img(0xB6000858, &saved);
  printk("%s", t.s);
  return rc;
}

int cal_blc(const cal_args* a, cal_result* r) {
  // Taken as signed: a parameter of 0x8000 or more turns negative, and then no difference can
  // pass.
  const int16_t limit = static_cast<int16_t>(a->v[0]);
  const uint16_t pair[2] = {4, 0};
  AMP_recorder_cmd(REC_PAIR, 0, reinterpret_cast<uintptr_t>(pair));
  dly_tsk(3000);
  aaa_ctrl saved{};
  img(0xB6000885, &saved);
  dly_tsk(300);
  const aaa_ctrl off{};
  img(0xB6000857, &off);
  dly_tsk(300);

  const uint8_t* fv = cal_factory_video_adj();
  const uint8_t* fs = cal_factory_still_adj();
  int16_t ref[2 * BLC_ENTRIES], m[2 * BLC_ENTRIES];
  for (uint32_t i = 0; i < BLC_ENTRIES; ++i) {
    // Entries 0 to 9 hold the video black levels and 10 to 19 the still ones, in `ref` and `m`
    // alike.
    ref[i] = static_cast<int16_t>(get_le16(fv + ADJ_ROW * i + ADJ_BLACK_AT));
    ref[BLC_ENTRIES + i] = static_cast<int16_t>(get_le16(fs + ADJ_ROW * i + ADJ_BLACK_AT));
  }
  // The measurement buffer starts as a copy of the factory values, so an entry the command leaves
  // alone shows a difference of 0.
  std::memcpy(m, ref, sizeof m);
  img(0xB60008B6, m);

  text_line t{};
  int rc = 0;
  for (int half = 0; half < 2 && rc == 0; ++half)
    for (int i = 0; i < 5; ++i) {
      const int32_t diff = std::abs(ref[half * BLC_ENTRIES + i] - m[half * BLC_ENTRIES + i]);
      if (diff > limit) {
        const int32_t v[2] = {diff, limit};
        t = text("[NG]BLC Calibration: %s[%d] BLC-Diff - %d", half ? "Still" : "Video", i, diff);
        rc = fail(r, CODE_BLC, v);
        break;
      }
    }
  if (rc == 0) {
    int16_t* v = m;
    int16_t* s = m + BLC_ENTRIES;
    // The upper entries are copies: video 5 to 8 take entry 4 and 9 takes entry 0, while still 5
    // to 7 take entry 4, 8 takes entry 1 and 9 takes entry 0. This must precede the writes to the
    // tables and the area.
    v[5] = v[6] = v[7] = v[8] = v[4];
    v[9] = v[0];
    s[5] = s[6] = s[7] = s[4];
    s[8] = s[1];
    s[9] = s[0];
    uint8_t* video = img_adj_rw(0);
    uint8_t* still = img_adj_rw(1);
    for (uint32_t i = 0; i < BLC_ENTRIES; ++i) {
      // The video levels go into three consecutive tables, the still levels into one; other bytes
      // of the rows are left untouched.
      for (uint32_t k = 0; k < 3; ++k)
        put_le16(video + k * IMG_ADJ_TABLE_SIZE + ADJ_ROW * i + ADJ_BLACK_AT,
                 static_cast<uint16_t>(v[i]));
      put_le16(still + ADJ_ROW * i + ADJ_BLACK_AT, static_cast<uint16_t>(s[i]));
    }
    const std::span<uint8_t> area = cal_area_of(CAL_BLC);
    for (int i = 0; i < 2 * BLC_ENTRIES && area.size() >= 40; ++i)
      put_le16(&area[2 * i], static_cast<uint16_t>(m[i]));
    img(0xB600084F, area.data());
    t = text("[OK]BLC Calibration");
    r->status = 1;
    cal_result_set(r, CAL_OK, {});
  }
  img(0xB6000857, &saved);
  // Printed on failure too, so the operator sees the levels; the upper five of each half are then
  // still as the command left them, without the copies made on success.
  const int16_t* v = m;
  printk("video: %d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
         v[7], v[8], v[9]);
  v += BLC_ENTRIES;
  printk("still: %d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
         v[7], v[8], v[9]);
  printk("%s", t.s);
  return rc;
}
