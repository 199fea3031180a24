// The movie encoder's configuration: the frame-rate table every timing computation reads, GOP and
// rate control with the VBR calibration table, aspect ratio and sequence-header geometry, and the
// encode and live-view windows derived from the input and the output.
#include <array>
#include <cstddef>
#include <cstring>

#include "../rec_priv.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "mw/monitor.h"
#include "mw/rec_av.h"
#include "printk.h"

namespace {

// Slows a whole rate to its NTSC counterpart: 120 becomes about 119.88.
constexpr double NTSC = 1000.0 / 1001.0;

// Size, frame-rate code, M, N and idr form the lookup key and must match exactly; a, b, c and
// offset are the fit. frame_rate holds the codes of rec_frame_rate_lut, so 0 and 1 are separate
// keys although both mean 29.97.
struct VbrRow {
  uint16_t width, height;
  uint32_t frame_rate;
  float a, b, c;
  uint32_t offset;
  uint16_t M, N;
  uint32_t idr;
};

// Measured rate-control fits: calibration = (a + b x bits per pixel) x c x pixels per second
// x 1e-8, less the offset.
constexpr std::array<VbrRow, 25> VBR_TABLE{{
    {1280, 720, 3, 133.33f, 101.55f, 1.0f, 0, 3, 15, 4},
    {1920, 1088, 1, 290.42f, 500.0f, 1.0f, 0, 1, 8, 4},
    {320, 240, 0x78, 47.02f, 200.0f, 1.0f, 0, 7, 49, 4},
    {1280, 720, 0x32, 217.69f, -1.09f, 0.88f, 0, 3, 15, 4},
    {848, 480, 0, 71.40f, 120.0f, 1.0f, 0, 3, 15, 4},
    {848, 480, 3, 68.25f, 118.0f, 1.0f, 0, 3, 15, 4},
    {848, 480, 0x32, 70.10f, 110.0f, 0.9f, 0, 3, 15, 4},
    {1440, 1088, 0, 250.10f, 420.0f, 1.0f, 0, 3, 15, 4},
    {1440, 1088, 1, 252.30f, 430.0f, 1.0f, 0, 1, 8, 4},
    {1440, 1088, 3, 240.80f, 400.0f, 1.0f, 0, 3, 15, 4},
    {640, 480, 0, 61.20f, 150.0f, 1.0f, 0, 3, 15, 4},
    {640, 480, 1, 62.00f, 152.0f, 1.0f, 0, 1, 8, 4},
    {640, 480, 3, 58.40f, 140.0f, 1.0f, 0, 3, 15, 4},
    {640, 480, 0xF, 66.10f, 160.0f, 1.0f, 0, 3, 15, 4},
    {640, 480, 0x32, 60.30f, 145.0f, 0.9f, 0, 3, 15, 4},
    {720, 480, 0, 64.70f, 155.0f, 1.0f, 0, 3, 15, 4},
    {720, 480, 1, 65.20f, 158.0f, 1.0f, 0, 1, 8, 4},
    {720, 480, 3, 61.90f, 146.0f, 1.0f, 0, 3, 15, 4},
    {720, 576, 0x19, 70.40f, 160.0f, 1.0f, 0, 3, 12, 4},
    {720, 576, 0x32, 67.80f, 150.0f, 0.9f, 0, 3, 12, 4},
    {320, 240, 0, 40.20f, 190.0f, 1.0f, 0, 3, 15, 4},
    {320, 240, 3, 38.90f, 185.0f, 1.0f, 0, 3, 15, 4},
    {320, 240, 0xF, 42.50f, 195.0f, 1.0f, 0, 3, 15, 4},
    {320, 240, 0x19, 41.70f, 192.0f, 1.0f, 0, 3, 12, 4},
    {320, 240, 0x32, 39.60f, 180.0f, 0.9f, 0, 3, 12, 4},
}};

// The position matters, not just the value: rec_set_gop stores index + 1 in the top three bits of
// a byte, so reordering the entries changes what the encoder is given.
constexpr std::array<uint8_t, 5> GOP_M{1, 2, 4, 8, 16};

// Rounds up to whole 16-pixel macroblocks: 1080 becomes 1088, and 1088 stays.
uint16_t up16(uint32_t v) { return static_cast<uint16_t>((v + 15) & ~15u); }

// The thumbnail's height for its width at the aspect code; a configured height that already
// fits the picture is kept.
uint16_t thumb_height(uint16_t w, uint16_t configured, uint8_t aspect) {
  // The comparison uses the height rounded up to 16, so a padded setting survives. For width 160
  // at code 2, h is 90 and heights up to 96 are kept, while 120 is replaced by 90.
  const uint32_t h = aspect == 3 ? w * 2u / 3 : aspect == 2 ? w * 9u / 16 : w * 3u / 4;
  return configured <= up16(h) ? configured : static_cast<uint16_t>(h);
}

}  // namespace

// Codes 0 to 3 are names for NTSC rates; other codes below 128 are the rate itself, so 25 gives
// 25.0. An unlisted code from 128 up is logged and read as 59.94. The result is never zero, so
// callers may divide by it.
double rec_frame_rate_lut(uint32_t code) {
  switch (code) {
    case 0:
    case 1: return 30000.0 / 1001.0;
    case 2:
    case 3: return 60000.0 / 1001.0;
    case 120:
    case 180:
    case 240:
    case 300: return code * NTSC;
    default: break;
  }
  if (code < 128) return code;
  printk("rec_frame_rate_lut: Unsupported frame rate");
  return 60000.0 / 1001.0;
}

// Rounds the GOP to whole multiples of M and the IDR distance to whole GOPs. With M 4, N 15 and
// idr 30, N becomes 12 and idr_interval 2. The record is left untouched when the GOP is refused.
int32_t rec_set_gop(const rec_gop_t& gop, iav_encode_setup_rec& v) {
  // A GOP of no pictures, or one shorter than its reference distance, would divide by zero below.
  if (gop.M == 0 || gop.N < gop.M) {
    printk("rec_set_gop: bad GOP M %u N %u", gop.M, gop.N);
    return -1;
  }
  uint8_t kind_byte = 0;
  if (gop.kind != 1) {
    kind_byte = 4;
    // An M found in the table goes into the top three bits: M 4 is index 2, giving 3 << 5 | 4 =
    // 100. Any other M, such as 3, leaves the plain 4.
    for (size_t i = 0; i < GOP_M.size(); ++i)
      if (GOP_M[i] == gop.M) kind_byte = static_cast<uint8_t>((i + 1) << 5 | 4);
  }
  const uint32_t n = gop.N / gop.M * gop.M;
  const uint32_t idr = gop.idr / n * n;
  v.M = gop.M;
  v.N = static_cast<uint8_t>(n);
  // Counted in GOPs, not pictures; an idr shorter than one GOP gives 0.
  v.idr_interval = idr / n;
  v.quality = kind_byte;
  v.reserved[0] = 1;
  // Both branches replace just the top byte of rc_bits, keeping the rate-control mode in the low
  // byte. They also overwrite cpb_user_size, which rec_av_set_bitrate sets as well, so the later
  // of the two calls decides it.
  if (gop.kind >= 2 && gop.M == 1) {
    v.rc_bits = (v.rc_bits & 0x00FFFFFFu) | 0x25u << 24;
    v.cpb_user_size = 15000000;
    v.quality = 0;
  } else {
    v.rc_bits &= 0x00FFFFFFu;
    v.cpb_user_size = 0;
  }
  return 0;
}

// Starts with maximum and minimum equal to the average and a ceiling of 0; modes 2 and 3 then take
// the caller's limits. Limits on the wrong side of the average are logged and pulled to it instead
// of failing the call. A rate that is too low leaves out unchanged.
int32_t rec_calc_rate_ctl(const rec_bitrate_t& in, rec_rate_ctl_t& out) {
  if (in.average < REC_MIN_BITRATE) {
    printk("rec_set_video_bitrate: bit rate %u too low", static_cast<unsigned>(in.average));
    return -1;
  }
  out = rec_rate_ctl_t{in.mode, in.average, in.average, in.average, 0};
  if (in.mode == 3) {
    out.maximum = in.maximum;
    out.minimum = in.minimum;
    out.ceiling = in.maximum / 1000 * 9 / 8;
    printk("VBR min=%d avg=%d max=%d", static_cast<int>(in.minimum), static_cast<int>(in.average),
           static_cast<int>(in.maximum));
  } else if (in.mode == 2) {
    out.maximum = in.maximum;
    out.minimum = in.minimum;
    // Mode 2 derives the ceiling from the average, mode 3 from the maximum: an average of 8000000
    // gives 8000 * 9 / 8 = 9000.
    out.ceiling = in.average / 1000 * 9 / 8;
  }
  if (out.maximum < out.average) {
    printk("max_brate %d < average_bitrate %d. be set equal", static_cast<int>(out.maximum),
           static_cast<int>(out.average));
    out.maximum = out.average;
  } else if (out.minimum > out.average) {
    printk("min_brate %d > average_bitrate %d. be set equal", static_cast<int>(out.minimum),
           static_cast<int>(out.average));
    out.minimum = out.average;
  }
  return 0;
}

int32_t rec_vbr_rows() { return static_cast<int32_t>(VBR_TABLE.size()); }

// A missing row is not an error: it is logged and REC_VBR_DEFAULT is returned; -1 is for a bit
// rate below the minimum. For 1280x720 at code 3, GOP 3/15/4 and 8000000 bits, p is 55296000 and
// bpp about 0.145, so (133.33 + 14.69) * 0.55296 = 81.85, cut to 81.
int32_t rec_calc_vbr_calibration(const rec_vbr_key_t& k) {
  if (k.bitrate < REC_MIN_BITRATE) {
    printk("rec_calc_vbr_calibration: bit rate %u too low", static_cast<unsigned>(k.bitrate));
    return -1;
  }
  for (const VbrRow& r : VBR_TABLE) {
    if (r.width != k.width || r.height != k.height || r.frame_rate != k.frame_rate || r.M != k.M ||
        r.N != k.N || r.idr != k.idr)
      continue;
    // The fit is evaluated with whole rates, 30 and 60, not the 29.97 and 59.94 of
    // rec_frame_rate_lut; using that table here would shift the results.
    const uint32_t fps = k.frame_rate <= 1 ? 30 : k.frame_rate == 3 ? 60 : k.frame_rate;
    const float p = static_cast<float>(fps) * k.width * k.height;
    const float bpp = static_cast<float>(k.bitrate) / p;
    return static_cast<int32_t>((r.a + r.b * bpp) * r.c * p * 1e-8f) -
           static_cast<int32_t>(r.offset);
  }
  printk(
      "!!!@@@rec_calc_vbr_calibration: Cannot find fitting data; width: %u, height: %u, frate: "
      "0x%x, GOP(M,N,Idr_interval) %u %u %u",
      k.width, k.height, static_cast<unsigned>(k.frame_rate), k.M, k.N,
      static_cast<unsigned>(k.idr));
  printk("rec_calc_vbr_calibration: using default %d", static_cast<int>(REC_VBR_DEFAULT));
  return REC_VBR_DEFAULT;
}

namespace {

// A framework lock bit held for one configuration record; a time-out goes on with a line.
struct CfgLock : rec::FlagLock {
  explicit CfgLock(uint32_t b) : FlagLock(b, REC_WAIT_MS) {}
};

// The common gate of the two setters below: null for an unknown instance, an instance without
// encoder records, or a stream number above 2.
iav_encode_setup_rec* video_cfg(int32_t instance, uint32_t stream) {
  av_private_context* c = mw_av_rec_instance(instance);
  return c && c->video_cfg && stream < 3 ? &c->video_cfg[stream] : nullptr;
}

}  // namespace

int32_t rec_av_set_gop(int32_t instance, uint32_t stream, const rec_gop_t& gop) {
  iav_encode_setup_rec* v = video_cfg(instance, stream);
  if (!v) return -1;
  // Held across the whole of rec_set_gop, because it reads rc_bits, changes part of it and writes
  // it back.
  const CfgLock lock(REC_LOCK_VIDEO_CFG);
  return rec_set_gop(gop, *v);
}

int32_t rec_av_set_bitrate(int32_t instance, uint32_t stream, const rec_bitrate_t& rate,
                           uint32_t reserve) {
  iav_encode_setup_rec* v = video_cfg(instance, stream);
  rec_rate_ctl_t r{};
  // The rate is worked out before the lock is taken, so a refused one never touches the record.
  if (!v || rec_calc_rate_ctl(rate, r) < 0) return -1;
  {
    const CfgLock lock(REC_LOCK_VIDEO_CFG | REC_LOCK_ENC_PARAM);
    // Replaces the low byte and leaves the top byte as rec_set_gop set it.
    v->rc_bits = (v->rc_bits & ~0xFFu) | r.mode;
    v->vbr_cntl = reserve;
    v->average_bitrate = r.average;
    v->cpb_user_size = r.ceiling;
    v->vbr_cbp_rate = r.maximum;
  }
  // Sent after the block above has released its locks. The command gets the address of a local,
  // which is valid no longer than this block.
  if (r.mode == 2) {
    const MW_MON_SET set{MW_MON_PARAM_BITRATE, r.average};
    AMP_monitor_cmd(MW_MON_SET_PARAM, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_PCBR]),
                    reinterpret_cast<uintptr_t>(&set));
  }
  return 0;
}

// The same DSP command the bit-rate monitor steers with: a factor in 1/256 of the configured
// average, so that the two never disagree on what the value means.
int32_t rec_set_video_brate_realtime(uint32_t factor) {
  // The factor acts on a running encode, so it is refused in any other state. A factor of 192 on
  // an average of 8 Mbit/s asks for 6 Mbit/s.
  if (iav_encode_msg_get()->state != ENC_BUSY_STATE) {
    printk("rec_set_video_brate_realtime: VIDEO is not encoding!");
    return -1;
  }
  if (factor == 0) return -1;
  return dsp_set_rate_control(factor) < 0 ? -1 : 0;
}

// Starts from square samples, with 1088 coded lines shown as 1080, and changes only the known
// anamorphic sizes. The display width is the coded width times the sample ratio: 1440 * 4 / 3 =
// 1920, and 720 * 32 / 27 = 853.3, entered as 854.
rec_aspect_t rec_set_aspect(uint16_t w, uint16_t h, uint32_t display_aspect) {
  rec_aspect_t a{w, static_cast<uint16_t>(h == 1088 ? 1080 : h), 1, 0, 0};
  auto explicit_sar = [&](uint16_t disp_w, uint16_t sw, uint16_t sh) {
    a.disp_w = disp_w;
    a.sar_w = sw;
    a.sar_h = sh;
    a.indicator = 0xFF;
  };
  if (display_aspect == 2) {
    if (w == 720 && h == 480) explicit_sar(854, 32, 27);
    else if (w == 720 && h == 576) explicit_sar(1024, 64, 45);
    else if (w == 1440) explicit_sar(1920, 4, 3);
  } else if (display_aspect == 1) {
    if (w == 720 && h == 480) explicit_sar(640, 8, 9);
    else if (w == 720 && h == 576) explicit_sar(768, 16, 15);
    else if (w == 352 && h == 240) {
      // Indicators 3 and 2 are H.264's predefined 10:11 and 12:11 ratios, giving 352 * 10 / 11 =
      // 320 and 352 * 12 / 11 = 384, so no explicit ratio is filled in.
      a.disp_w = 320;
      a.indicator = 3;
    } else if (w == 352 && h == 288) {
      a.disp_w = 384;
      a.indicator = 2;
    }
  }
  return a;
}

rec_geometry_t rec_calc_encode_geometry(uint16_t w, uint16_t h, bool interlaced) {
  rec_geometry_t g{2, {1, static_cast<uint8_t>(interlaced ? 3 : 4)}, {1, 1, 1}, 0, 0};
  // These assignments replace the whole structure, so the colour and cropping adjustments must
  // stay below them.
  if (h == 1088) g = {0, {1, 4}, {1, 1, 1}, 0, 0};
  else if (h == 720) g = {0, {1, 6}, {1, 1, 1}, 0, 0};
  else if (w == 848 && h == 480)
    g = {0, {1, static_cast<uint8_t>(interlaced ? 6 : 4)}, {1, 1, 1}, 0, 0};
  // H.264 colour codes: 5 for 625-line and 6 for 525-line standard definition, in place of the
  // BT.709 value 1.
  if (interlaced && h == 576) g.colour[0] = g.colour[1] = g.colour[2] = 5;
  if (interlaced && h == 480) g.colour[0] = g.colour[1] = g.colour[2] = 6;
  if (h == 1088 || h == 368) {
    g.crop = 1;
    // Removes the 8 padding lines, 1088 to 1080 or 368 to 360. For 4:2:0 a crop unit is 2 lines in
    // progressive streams and 4 in interlaced ones, hence 4 units or 2.
    g.crop_bottom = interlaced ? 2 : 4;
  }
  return g;
}

void rec_set_encode_geometry(uint16_t w, uint16_t h, bool interlaced, uint32_t display_aspect,
                             iav_encode_start_rec& s) {
  const rec_geometry_t g = rec_calc_encode_geometry(w, h, interlaced);
  const rec_aspect_t a = rec_set_aspect(w, h, display_aspect);
  s.frame_cropping_flag = g.crop;
  s.frame_crop_left_offset = s.frame_crop_right_offset = s.frame_crop_top_offset = 0;
  s.frame_crop_bottom_offset = g.crop_bottom;
  // Bits are added to the flags already in the record; none is cleared.
  s.vui_flags = static_cast<uint16_t>(s.vui_flags | VUI_ENABLE | VUI_VIDEO_SIGNAL_TYPE_PRESENT |
                                      VUI_COLOUR_DESCRIPTION_PRESENT);
  s.video_format = 5;  // unspecified
  s.colour_primaries = g.colour[0];
  s.transfer_characteristics = g.colour[1];
  s.matrix_coefficients = g.colour[2];
  // Indicator 1 is square samples; above it the indicator's table entry, 0xFF explicit.
  s.vui_flags = static_cast<uint16_t>(s.vui_flags | VUI_ASPECT_RATIO_INFO_PRESENT);
  s.aspect_ratio_idc = a.indicator;
  s.SAR_width = a.indicator > 1 ? a.sar_w : 0;
  s.SAR_height = a.indicator > 1 ? a.sar_h : 0;
}

// Most input modes name a fixed size. Modes 11 and 12 go by the sensor mode instead, and whatever
// is not listed encodes at the input's own size.
rec_size_t rec_default_encode_window(const rec_input_t& in) {
  switch (in.input_mode) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 15: return in.vin_kind == 6 || in.sd ? rec_size_t{1440, 1080} : rec_size_t{1920, 1080};
    case 3:
    case 4:
    case 8:
    case 9: return {1280, 720};
    case 5:
    case 10: return {640, 480};
    case 13:
    case 14: return {848, 480};
    case 16: return {1920, 1080};
    case 17:
    case 18:
    case 19: return {320, 240};
    case 11:
    case 12:
      switch (in.sensor_mode) {
        case 4:
        case 11:
        case 13:
        case 16:
        case 18:
        case 23:
        case 27:
        case 28:
        case 31:
        case 32:
        case 33:
        // These sensor modes get the larger picture only above the clock threshold; exactly 135
        // still means 640x480.
        case 34: return in.core_mhz > 135 ? rec_size_t{1280, 720} : rec_size_t{640, 480};
        case 6: return in.core_mhz > 180 ? rec_size_t{1440, 1088} : rec_size_t{640, 480};
        case 7:
        case 12:
        case 15: return {1280, 720};
        case 10: return {1920, 1088};
        case 17: return {848, 480};
        default: return {in.vin_w, in.vin_h};
      }
    default: return {in.vin_w, in.vin_h};
  }
}

// Sorts by height as a percentage of width: 1920x1080 gives 56, code 2; 720x480 gives 66, code 3;
// 640x480 gives 75, code 1. The bands absorb padding, so 1920x1088 is still code 2. A zero width
// counts as code 1.
uint8_t rec_aspect_code(uint32_t w, uint32_t h) {
  if (w == 0) return 1;
  const uint32_t r = 100 * h / w;
  return r < 61 ? 2 : r <= 70 ? 3 : 1;
}

// The values match the heights of a 160-wide picture at each aspect: 90, 106 and 120.
uint16_t rec_scrnail_code(uint32_t w, uint32_t h) {
  switch (rec_aspect_code(w, h)) {
    case 2: return 90;
    case 3: return 106;
    default: return 120;
  }
}

// Offsets are given only when input and window differ in aspect code, and along one axis: vertical
// for kind 2, horizontal otherwise. A 1600x1200 input with a 1600x900 window and kind 2 gives y =
// 600 - 450 = 150. A window larger than the input gets offset 0, where the subtraction would wrap.
rec_window_t rec_place_window(bool sensor, uint16_t in_w, uint16_t in_h, uint16_t w, uint16_t h,
                              uint32_t kind) {
  rec_window_t win{w, h, 0, 0, 0x10000, 0x10000};
  if (sensor) {
    win.w = up16(w);
    win.h = up16(h);
  }
  if (rec_aspect_code(in_w, in_h) == rec_aspect_code(win.w, win.h)) return win;
  if (kind == 2) win.y = static_cast<uint16_t>(in_h > win.h ? in_h / 2 - win.h / 2 : 0);
  else win.x = static_cast<uint16_t>(in_w > win.w ? in_w / 2 - win.w / 2 : 0);
  return win;
}

// Fits the video into the display: full size when the aspects agree, otherwise widened for pan and
// scan, shortened with bars above and below, or narrowed with bars at the sides. A video aspect of
// 0 takes the output's. Without an output height a 720x480 default is returned, the one result
// whose last field is 1.
rec_preview_t rec_calc_preview_window(uint16_t w, uint16_t h, uint8_t video_aspect,
                                      const rec_vout_view_t& out, bool pan_scan,
                                      uint32_t input_mode, int32_t pan_scan_id) {
  if (out.out_h == 0) return {720, 480, 0, 0, 720, 1};
  const uint8_t va = video_aspect ? video_aspect : out.out_aspect;
  rec_preview_t p{w, h, 0, 0, w, 0};
  if (va == out.out_aspect) return p;
  const bool ps = pan_scan && out.out_type == 0;
  if (out.out_aspect == 1 || out.out_aspect == 4) {
    if (ps) {
      // The window grows past the display width so that the height stays filled. From 640 wide
      // with aspect 2, pw is 853 and p.w 864, but 848 is what gets reported.
      uint32_t pw = 0;
      if (out.out_aspect == 1) pw = va == 3 ? w * 9 / 8 : w * 4 / 3;
      else pw = va == 1 ? w * 4 / 3 : va == 3 ? w * 3 / 2 : w * 16 / 9;
      p.w = up16(pw);
      p.reported_w = p.w == 864 ? 848 : p.w;
      printk("Pan & Scan Mode. preview_w %d, preview_h %d", p.reported_w, p.h);
      return p;
    }
    if (input_mode == 101) return p;
    uint32_t ph = 0;
    // At 480 lines, aspect 2 gives 360 lines from y 60; aspect 3 gives 426, cut to 424 as a
    // multiple of 4, from y 28. The ratios for output aspect 4 are those of a square display.
    if (out.out_aspect == 1) ph = va == 3 ? (h * 8 / 9) & ~3u : h * 3 / 4;
    else ph = va == 1 ? h * 3 / 4 : va == 3 ? h * 2 / 3 : h * 9 / 16;
    p.h = static_cast<uint16_t>(ph);
    p.y = static_cast<uint16_t>((h - ph) / 2);
    printk("vout device_h=%d display_h=%d video_h =%d", out.out_h, h, p.h);
    return p;
  }
  if (pan_scan_id == -1 && out.out_type == 0) return p;
  // 27/32 is 3:2 divided by 16:9. At 720 wide, aspect 3 gives 607, cut to 604, from x 58; the
  // others give 540 from x 90.
  const uint32_t pw = (va == 3 ? w * 27 / 32 : w * 3 / 4) & ~3u;
  p.w = p.reported_w = static_cast<uint16_t>(pw);
  p.x = static_cast<uint16_t>((w - pw) / 2);
  return p;
}

// Moves the first argument to the end. The arrays must not overlap, since arg[0] is read after
// out[0] is written.
void rec_set_loop_filter(const uint8_t arg[3], uint8_t out[3]) {
  out[0] = arg[1];
  out[1] = arg[2];
  out[2] = arg[0];
}

// Rounds down: 1000 ms at code 0 is 29.97, so 29 frames.
uint32_t rec_fade_frames(uint32_t frame_rate_code, uint32_t length_ms) {
  return static_cast<uint32_t>(length_ms / 1000.0 * rec_frame_rate_lut(frame_rate_code));
}

// A period of 0 gives the interval -1. The divisor relates the rate to 30 and is at least 1: 15
// frames per second gives 2, while 60 gives 0 and is raised to 1.
rec_interval_t rec_capture_interval(uint32_t period_ms, uint32_t frame_rate_code) {
  if (period_ms == 0) return {-1, 0, 1};
  const uint32_t fps = frame_rate_code <= 1 ? 30 : frame_rate_code <= 3 ? 60 : frame_rate_code;
  const uint32_t div = fps ? 30 / fps : 1;
  return {static_cast<int32_t>(period_ms), div ? div : 1, 1};
}

// A raw aspect of 0 follows the output and fills it. Any mismatch shrinks one side to three
// quarters and centres it: 480 lines become 360 from y 60, 720 columns become 540 from x 90. win
// is not written when the output is not ready.
bool rec_rawmem_window(uint16_t out_w, uint16_t out_h, uint8_t out_aspect, uint8_t raw_aspect,
                       rec_window_t& win) {
  if (out_h == 0) {
    printk(" rec_rawmem_vout_changed: VOUT not ready");
    return false;
  }
  if (raw_aspect == 0) raw_aspect = out_aspect;
  win = {out_w, out_h, 0, 0, 0x10000, 0x10000};
  if (raw_aspect == out_aspect) return true;
  if (out_aspect == 1) {
    win.h = static_cast<uint16_t>(out_h * 3 / 4);
    win.y = static_cast<uint16_t>(out_h / 8);
  } else {
    win.w = static_cast<uint16_t>((out_w * 3 / 4) & ~3u);
    win.x = static_cast<uint16_t>((out_w - win.w) / 2);
  }
  return true;
}

// Derives the sizes in order, since the later ones need the aspect code of the main picture.
// Besides returning them it publishes that code in the shared framework state.
rec_still_geom_t rec_still_geometry(uint32_t which, const rec_still_src_t& src,
                                    const rec_vout_view_t& out, uint16_t out_w,
                                    const uint8_t multipliers[2], uint16_t thumb_w,
                                    uint16_t thumb_h) {
  rec_still_geom_t g{};
  g.main_w = which == 0 ? src.still_w : src.live_w;
  g.main_h = which == 0 ? src.still_h : src.live_h;
  g.aspect = rec_aspect_code(g.main_w, g.main_h);
  g.scrnail_code = rec_scrnail_code(g.main_w, g.main_h);
  rec::fw_mut().still_aspect = g.aspect;
  // The doubled height of an interlaced source serves the input window alone; main_h and the
  // aspect code keep the undoubled one.
  const uint16_t h = src.interlaced ? static_cast<uint16_t>(g.main_h * 2) : g.main_h;
  g.window = rec_place_window(src.sensor, src.in_w, src.in_h, g.main_w, h, 2);
  g.screen = rec_calc_preview_window(out_w, out.out_h, g.aspect, out, false, src.input_mode);
  // Strides follow the fitted screen width, so side bars make them smaller.
  g.strides[0] = uint32_t{multipliers[0]} * g.screen.w;
  g.strides[1] = uint32_t{multipliers[1]} * g.screen.w;
  g.thumb_w = thumb_w;
  g.thumb_h = thumb_height(thumb_w, thumb_h, g.aspect);
  return g;
}

// The stored strengths are updated before the DSP is asked, so they stay changed even when it
// refuses and -1 is returned.
int32_t rec_set_mctf_strength(av_private_context& c, const iav_mctf_rec& in) {
  static_assert(sizeof(av_mctf_t) == sizeof(iav_mctf_rec), "the pipe keeps the DSP's record");
  // The motion-coherence byte stays the pipe's own: callers tune the filter strengths only.
  constexpr size_t KEEP = offsetof(iav_mctf_rec, mv_coh);
  auto* to = reinterpret_cast<uint8_t*>(c.mctf_strength);
  const auto* from = reinterpret_cast<const uint8_t*>(&in);
  for (size_t i = 0; i < sizeof in; ++i)
    if (i != KEEP) to[i] = from[i];
  iav_mctf_rec r{};
  // The merged record is sent, not the caller's, so the DSP receives the pipe's own mv_coh.
  std::memcpy(&r, c.mctf_strength, sizeof r);
  return dsp_mctf_strength_parameters_setup(&r) < 0 ? -1 : 0;
}

rec_size_t rec_zoom_input(uint32_t input_mode, uint8_t vin_kind, uint16_t w, uint16_t h,
                          bool interlaced) {
  rec_size_t in{w, h};
  if ((input_mode == 11 || input_mode == 12) && vin_kind == 17) in = {848, 480};
  // Comes after the size substitution, so that 848x480 is doubled too when the input is
  // interlaced.
  if (interlaced) in.h = static_cast<uint16_t>(in.h * 2);
  return in;
}

void rec_set_mctf(const rec_mctf_arg_t& arg, av_enc_param_t& e) {
  const rec::FlagLock lock(REC_LOCK_ENC_PARAM, REC_WAIT_MS);
  e.mctf_on = arg.on ? 1 : 0;
  // Turning the filter off zeroes the strengths as well, so no old values stay behind. The bound
  // is a byte count, right only while the elements are one byte wide.
  for (size_t i = 0; i < sizeof e.mctf; ++i) e.mctf[i] = arg.on ? arg.v[i] : 0;
}
