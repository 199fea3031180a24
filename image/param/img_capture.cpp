// Image buffers, raw encode, raw-capture poll, read-out window and the AE statistics dump.
#include "image/img_capture.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "gpio.h"
#include "image/img_bpc.h"
#include "image/img_dsp.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "irq.h"
#include "kernel.h"
#include "mw/mw.h"
#include "mw/recorder.h"
#include "ov2710.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "vin.h"

namespace {

constexpr uint8_t UNITY_GAIN = 0x80;
constexpr uint32_t DSP_TABLE = 0x800;
constexpr int LEVELS = 3, CHANNELS = 4;
// The calibration record's level addresses, channel order 0, 2, 1, 3.
constexpr uint32_t CAL_ADDR_AT = 0x1C;
// Calibration record: calibrated flag, flags, lookup shift, levels available, the 17-byte capture
// descriptor, then the level addresses.
enum : uint32_t { CAL_FLAG = 0, CAL_FLAGS = 1, CAL_SHIFT = 2, CAL_LEVELS = 3, CAL_DESC = 4 };
constexpr uint32_t DESC_SIZE = 17;
static_assert(CAL_DESC + DESC_SIZE <= CAL_ADDR_AT && CAL_ADDR_AT + 4 * 12 == 0x4C);
constexpr uint32_t ROW20 = 20;
constexpr int CAL_SLOT_OF[CHANNELS] = {0, 2, 1, 3};
constexpr uint32_t RAW_ENCODE_DONE_FRAME = 5;
constexpr uint32_t DSP_RAW_JPEG_MODE = 5;

// The tables live in DRAM (the DSP reads them): the eight DSP tables (video, still) and the
// calibration levels, taken from the heap pool once per power cycle.
struct buffers {
  uint8_t* dsp;
  uint8_t* level[LEVELS][CHANNELS];
  img_vignette_grid grid[LEVELS];
  img_vignette_grid cal[LEVELS];  // pitch and rows of the calibrated tables of each level
};
buffers buf;
FW_BSS(buf);

struct poll_state {
  uint8_t pending, ready, enc_state, capture_started;
  uint32_t last_jpeg, last_frame;
};
poll_state poll;
FW_BSS(poll);

// What the still sequences give the GPIO callbacks: the "Snapshot" task's event flag and the
// flash and mechanical-shutter pins; whether the strobe is on.
struct still_gpio_state {
  ID snapshot_flag;
  uint32_t flash_pin, shutter_pin;
  uint8_t flash_on;
};
still_gpio_state still_gpio;
FW_BSS(still_gpio);

// The bad-pixel detection captures: the detection they serve, the pictures asked for and the
// capture counter.
struct bpd_state {
  img_bpd_detect detect;
  uint32_t pictures, counter, jpeg;
};
bpd_state bpd;
FW_BSS(bpd);

constexpr uint32_t DSP_ENC_OP_TIMER = 6;
constexpr uint8_t SENSOR_MODE_STILL_EXPOSE = 0x0E;
constexpr uint32_t REC_RAW_CAPTURE_DONE = 0xBA00122D;

// The still-capture request with {a, b}, to every pipe in use (pipe 0): the pipe in still
// capture takes it. The record is the request's argument, never its pipe id.
int capture_param(uint32_t a, uint32_t b) {
  const uint32_t rec[2] = {a, b};
  return AMP_recorder_cmd(MW_REC_STILL_CAPTURE, 0, reinterpret_cast<uintptr_t>(rec));
}

// The detection's own exposure: its gain in dB and its shutter index (shutter mode 0 video, 1
// still).
void detection_exposure(uint32_t shutter_mode) {
  ov2710_set_gain_db(bpd.detect.gain_db);
  ov2710_set_shutter(shutter_mode, bpd.detect.shutter_index);
  printk("bad pixel detection agc:%ddb shutter idx:%d", bpd.detect.gain_db,
         bpd.detect.shutter_index);
}

// A pin's interrupt in the common numbering (32 + pin), acknowledged where it is pending: the
// interrupt controller below 32, a GPIO bank above; numbers beyond the banks are left alone.
void ack_pin(uint32_t pin) { clear_irq(pin + GPIO_IRQ_BASE, 1); }

// Each output tile the mean of an n x n block of the source (n = 2 or 4); at the last column or
// row the block steps back so that it stays inside.
void average_level(int from, int to, int n) {
  const img_vignette_grid src = buf.cal[from], dst = buf.cal[to];
  const img_vignette_grid room = buf.grid[to];
  if (uint32_t{dst.cols} * dst.rows > uint32_t{room.cols} * room.rows) return;
  for (int c = 0; c < CHANNELS; ++c) {
    const uint8_t* in = buf.level[from][c];
    uint8_t* out = buf.level[to][c];
    if (!in || !out) continue;
    for (int r = 0; r < dst.rows; ++r)
      for (int q = 0; q < dst.cols; ++q) {
        const int y0 = std::max(0, std::min(r * n, src.rows - n));
        const int x0 = std::max(0, std::min(q * n, src.cols - n));
        uint32_t sum = 0;
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) sum += in[(y0 + j) * src.cols + x0 + i];
        out[r * dst.cols + q] = static_cast<uint8_t>(sum >> (n == 2 ? 2 : 4));
      }
  }
}

uint8_t* take(uint32_t size) {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, size, &blk) != E_OK) return nullptr;
  return static_cast<uint8_t*>(blk);
}

void print_row(const char* one, const uint32_t* v, uint32_t n) {
  // Full rows of eight in one line, the rest one value after another.
  if (n == 8) {
    if (one[2] == '4')
      printk("%4x %4x %4x %4x %4x %4x %4x %4x", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    else printk("%8x %8x %8x %8x %8x %8x %8x %8x", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) printk_raw("%4x ", v[i]);
  printk_raw("\n");
}

}  // namespace

img_vignette_grid img_vignette_grid_of(uint32_t w, uint32_t h, int level) {
  img_vignette_grid g{static_cast<uint16_t>(w / 64 + 1 + (w % 64 ? 1 : 0)),
                      static_cast<uint16_t>(h / 64 + 1 + (h % 64 ? 1 : 0))};
  for (int l = 0; l < level; ++l)
    g = {static_cast<uint16_t>((g.cols + 1) / 2 + 1), static_cast<uint16_t>((g.rows + 1) / 2 + 1)};
  return g;
}

void img_alloc_aaa_stat_buf() {
  img_state& s = img_st;
  // 1
  s.digital_effect = 0;
  // 2
  if (!buf.dsp) buf.dsp = take(2 * CHANNELS * DSP_TABLE);
  if (buf.dsp) std::memset(buf.dsp, UNITY_GAIN, 2 * CHANNELS * DSP_TABLE);
  // 3: a level without pool memory stays null.
  ov2710_info info{};
  ov2710_get_info(&info);
  for (int l = 0; l < LEVELS; ++l) {
    buf.grid[l] = img_vignette_grid_of(info.max_w, info.max_h, l);
    const uint32_t size = uint32_t{buf.grid[l].cols} * buf.grid[l].rows;
    for (int c = 0; c < CHANNELS; ++c) {
      if (!buf.level[l][c]) buf.level[l][c] = take(size);
      if (buf.level[l][c]) std::memset(buf.level[l][c], UNITY_GAIN, size);
    }
  }
  // 4
  s.vignette_active = 0;
  std::memset(s.vignette, 0, sizeof s.vignette);
  std::memset(s.vignette_cal, 0, 0x4C);
  for (int m = 0; m < 2; ++m) {
    s.vignette[m][0] = 1;
    for (int c = 0; c < CHANNELS; ++c)
      put_le32(&s.vignette[m][8 + 4 * c],
               buf.dsp ? dram_phys(buf.dsp + (CHANNELS * m + c) * DSP_TABLE) : 0);
  }
  for (int l = 0; l < LEVELS; ++l)
    for (int c = 0; c < CHANNELS; ++c)
      put_le32(s.vignette_cal + CAL_ADDR_AT + 4 * (CHANNELS * l + CAL_SLOT_OF[c]),
               buf.level[l][c] ? dram_phys(buf.level[l][c]) : 0);
  // 5: bayer pattern and binning of the sensor description.
  std::memcpy(s.sensor_bytes, info.head, 4);
  std::memset(s.sensor_bytes + 4, 0, 8);
  // 6: idle, video and still. Movie recording keeps the video read-out and has no window of its
  // own in the record.
  uint8_t w[IMG_MODE_WINDOW_SIZE] = {};
  put_le16(w + 4, info.max_w);
  put_le16(w + 6, info.max_h);
  w[8] = static_cast<uint8_t>(info.binning);
  for (uint8_t mode : {IMG_MODE_IDLE, IMG_MODE_VIDEO, IMG_MODE_STILL}) img_set_mode_window(mode, w);
  // 7
  s.stat_active = s.ctrl.ae_enable || s.ctrl.awb_enable || s.ctrl.af_enable;
}

uint8_t* img_vignette_level(int level, int channel) { return buf.level[level][channel]; }

img_vignette_grid img_vignette_level_grid(int level) { return buf.grid[level]; }

uint32_t img_vignette_cal_addr(int level, int slot) {
  return get_le32(img_st.vignette_cal + CAL_ADDR_AT + 4 * (CHANNELS * level + slot));
}

uint8_t img_raw_encode_step(uint32_t k) {
  // Done: the still frames after the encode wait for the next mode without a word.
  if (k > RAW_ENCODE_DONE_FRAME) return 1;
  img_state& s = img_st;
  if (k == 1) {
    printk("=== raw encode 1st vsync ===");
    iav_sensor_input_rec in{};
    in.sensor_id = 4;
    in.field_format = 1;
    in.sensor_resolution = s.raw_encode_opts[2];
    in.sensor_pattern = s.raw_encode_opts[1];
    img_dsp_sensor_input(&in);
    img_dsp_rgb2rgb(s.rgb2rgb[IMG_COPY_VIDEO]);
    img_dsp_rgb2yuv(s.default_rgb2yuv);
    img_dsp_dgain_sat(s.dgain_sat);
    img_dsp_luma_sharpness(s.luma_sharpness);
    img_dsp_luma_dir(s.luma_dir);
    img_dsp_chroma_median(s.chroma_median);
    img_dsp_cfa_noise(s.cfa_noise);
    img_dsp_gamma(s.gamma[IMG_COPY_CURRENT]);
  }
  if (k == 3) {
    img_tell_recorder(0xBA001232);
    img_tell_recorder(0xBA001045);
  }
  uint32_t yuv[3] = {};
  iav_get_encode_yuv_info(yuv);
  printk("VD: %d RAW addr: 0x%08x", static_cast<int>(k),
         static_cast<unsigned>(iav_get_raw_pic_addr()));
  printk("DSP_ENC_OP_Mode is %d, DSP_ENC_STATE is %d", iav_get_encode_op_mode(),
         iav_get_encode_state());
  printk("Y addr: 0x%08x", static_cast<unsigned>(yuv[0]));
  printk("UV addr: 0x%08x", static_cast<unsigned>(yuv[1]));
  printk("YUV pitch: 0x%08x", static_cast<unsigned>(yuv[2]));
  return k >= RAW_ENCODE_DONE_FRAME ? 1 : 0;
}

int img_raw_capture_poll(img_raw_poll* out) {
  SYSTIM now{};
  get_tim(&now);
  const uint8_t op = iav_get_encode_op_mode();
  const uint8_t state = iav_get_encode_state();
  const uint32_t n = iav_get_total_jpeg_pics();
  const uint32_t frame = img_st.frame_counters[1];
  if (n == 0 && poll.pending) {
    poll.ready = 1;
    poll.pending = 0;
  } else {
    poll.ready = n > poll.last_jpeg;
    if (n) poll.pending = 1;
  }
  if (frame > poll.last_frame && poll.ready) {
    poll.ready = 0;
    printk("@@@@@One more raw captured, time:%d @@@@@", static_cast<int>(now.ltime));
  }
  poll.last_jpeg = n;
  poll.last_frame = frame;
  out->pictures = n / 2;
  out->ready = op == DSP_RAW_JPEG_MODE && state == 0 && n && poll.enc_state;
  out->capture_started = poll.capture_started;
  poll.enc_state = state;
  return 0;
}

void img_still_gpio_config(ID snapshot_flag, uint32_t flash_pin, uint32_t shutter_pin) {
  still_gpio = still_gpio_state{snapshot_flag, flash_pin, shutter_pin, 0};
}

void img_still_sync_isr(VP_INT) {
  iset_flg(still_gpio.snapshot_flag, 1);
  // The sync input: bank 1, bit 1.
  ack_pin(32 + 1);
}

void img_still_shutter_isr(VP_INT) {
  lens_shutter(1);
  ack_pin(still_gpio.shutter_pin);
}

void img_still_flash_isr(VP_INT) {
  still_gpio.flash_on = !still_gpio.flash_on;
  ov2710_flash_enable(still_gpio.flash_on);
  ack_pin(still_gpio.flash_pin);
}

int img_capture_param(uint32_t value) { return capture_param(value, 0); }

img_bpd_detect& img_bpd_detection() { return bpd.detect; }

uint8_t img_bpd_video_step(uint32_t k, uint8_t picture_limit) {
  img_state& s = img_st;
  if (k == 1) bpd.pictures = 1;
  if (k == 2) {
    if (bpd.detect.on) detection_exposure(0);
    // The tables are kept in the DSP's 20-byte rows: they go as they stand.
    img_send_vignette(s.vignette[IMG_COPY_VIDEO]);
  }
  if (k == 3) {
    capture_param(0, 1);
    bpd.counter = 0;
  }
  if (k == 5) img_tell_recorder(REC_STILL_REACHED);
  if (k < 6 || iav_get_encode_op_mode() != DSP_RAW_JPEG_MODE || iav_get_encode_state() != 0)
    return 0;
  bpd.jpeg = iav_get_total_jpeg_pics();
  if (bpd.jpeg / 2 != bpd.pictures && picture_limit != 1) return 0;
  bpd.pictures = 0;
  return 1;
}

uint8_t img_bpd_still_step(uint32_t k) {
  img_state& s = img_st;
  if (k == 1) {
    img_set_vignette(IMG_MODE_STILL, s.vignette[IMG_COPY_STILL]);
    ov2710_hook_nop1();
    const iav_video_encode_info_t timer{0, 1};
    set_video_encode_info(&timer);
  }
  if (k == 3) {
    // The still bad-pixel map is the bad-pixel layer's to load.
    img_set_vignette(IMG_MODE_STILL, s.vignette[IMG_COPY_STILL]);
    set_sensor_mode(SENSOR_MODE_STILL_EXPOSE);
    if (bpd.detect.on) detection_exposure(1);
    else img_set_ae_info(IMG_MODE_STILL, &s.ae[IMG_COPY_STILL]);
  }
  if (k == 5) {
    img_tell_recorder(REC_STILL_REACHED);
    const uint8_t kind = s.sensor_kind;
    capture_param(kind == 0x0D || kind == 0x1C || kind == 0x12 ? 1 : 0, 0);
    img_set_readout_window();
  }
  if (k < 8) return 0;
  img_raw_poll p{};
  img_raw_capture_poll(&p);
  if (!p.ready) return 0;
  bpd.pictures = 0;
  img_set_readout_window();
  img_tell_recorder(REC_RAW_CAPTURE_DONE);
  ov2710_hook_nop2();
  return 1;
}

int img_load_vignette_cal(const uint8_t cfg[24], const uint8_t desc[17]) {
  uint8_t* cal = img_st.vignette_cal;
  std::memcpy(cal + CAL_DESC, desc, DESC_SIZE);
  cal[CAL_FLAG] = cfg[0];
  cal[CAL_FLAGS] = cfg[1];
  cal[CAL_SHIFT] = cfg[4];
  const uint8_t mode = desc[0] == 2 ? 3 : desc[0];
  int level = mode == 0 ? 0 : mode == 1 ? 1 : mode == 3 ? 2 : -1;
  if (level >= 0 && cfg[1] == 3) ++level;
  cal[CAL_LEVELS] = 0;
  if (level < 0 || level >= LEVELS) return -1;
  const uint32_t w = (mode + 1u) * get_le16(desc + 13), h = (mode + 1u) * get_le16(desc + 15);
  const img_vignette_grid given{cfg[2], cfg[3]};
  if (uint32_t{given.cols} * given.rows > uint32_t{buf.grid[level].cols} * buf.grid[level].rows)
    return -1;
  buf.cal[level] = given;
  for (int c = 0; c < CHANNELS; ++c)
    if (buf.level[level][c])
      std::memcpy(buf.level[level][c], dram_ptr(get_le32(cfg + 8 + 4 * c)),
                  uint32_t{given.cols} * given.rows);
  if (level == 0) {
    buf.cal[1] = {static_cast<uint16_t>((w + 127) / 128 + 1),
                  static_cast<uint16_t>((h + 127) / 128 + 1)};
    buf.cal[2] = {static_cast<uint16_t>((w + 255) / 256 + 1),
                  static_cast<uint16_t>((h + 255) / 256 + 1)};
    average_level(0, 1, 2);
    average_level(0, 2, 4);
    cal[CAL_LEVELS] = 3;
  } else if (level == 1) {
    buf.cal[2] = {static_cast<uint16_t>((w + 255) / 256 + 1),
                  static_cast<uint16_t>((h + 255) / 256 + 1)};
    average_level(1, 2, 2);
    cal[CAL_LEVELS] = 2;
  } else {
    cal[CAL_LEVELS] = 2;
  }
  return 0;
}

img_vignette_grid img_vignette_cal_grid(int level) { return buf.cal[level]; }

namespace {

// The vignette window of a mode in the calibration descriptor's layout: read-out mode, offset x,
// offset y, two words, start x, start y, width, height. Video (mode 1) is the capture window of
// the current read-out with the sensor's binning; still (mode 4) the sensor's full read-out.
enum : uint32_t { W_MODE = 0, W_OFF_X = 1, W_OFF_Y = 3, W_START_X = 9, W_START_Y = 11, W_W = 13, W_H = 15 };

void vignette_window(uint8_t mode, uint8_t out[DESC_SIZE]) {
  std::memset(out, 0, DESC_SIZE);
  ov2710_info info{};
  ov2710_get_info(&info);
  // The window of the mode the sensor runs in: a source's number is not its mode's.
  const int slot = ov2710_current_slot();
  if (mode == IMG_MODE_STILL || !img_is_sensor_source(img_ct.source) || slot < 0) {
    put_le16(out + W_W, info.max_w);
    put_le16(out + W_H, info.max_h);
    return;
  }
  ov2710_status st{};
  ov2710_get_status(&st);
  const ov2710_window_slot& w = info.slot[slot];
  out[W_MODE] = st.binning;
  put_le16(out + W_START_X, w.crop_x);
  put_le16(out + W_START_Y, w.crop_y);
  put_le16(out + W_W, w.crop_w);
  put_le16(out + W_H, w.crop_h);
}

// A read-out mode's binning: 2 counts as 3 (binned by 4).
uint32_t binning_of(uint8_t m) { return (m == 2 ? 3u : m) + 1u; }

struct cut {
  int lv;      // calibration level: 0 full, 1 half, 2 quarter
  uint32_t d;  // DSP tile size: 64 or 128
};

// Cuts level `c.lv` of the calibrated tables for the window `win` into the record `cfg` and its
// four DSP tables (20-byte rows), flipped by the sensor's flip word.
void cut_tables(const uint8_t* cal, const uint8_t win[DESC_SIZE], cut c, uint8_t* cfg,
                uint8_t* tables) {
  const uint8_t* desc = cal + CAL_DESC;
  const uint32_t t = 64u << c.lv;
  // 3: both origins in sensor pixels; a window just before the calibration's starts on it.
  uint32_t x = binning_of(win[W_MODE]) * get_le16(win + W_START_X) + get_le16(win + W_OFF_X);
  uint32_t y = binning_of(win[W_MODE]) * get_le16(win + W_START_Y) + get_le16(win + W_OFF_Y);
  const uint32_t cx = binning_of(desc[W_MODE]) * get_le16(desc + W_START_X) + get_le16(desc + W_OFF_X);
  const uint32_t cy = binning_of(desc[W_MODE]) * get_le16(desc + W_START_Y) + get_le16(desc + W_OFF_Y);
  if (x < cx && cx - x < 33) x = cx;
  if (y < cy && cy - y < 33) y = cy;
  const uint32_t col0 = x >= cx ? (x - cx + t / 2) / t : 0;
  const uint32_t row0 = y >= cy ? (y - cy + t / 2) / t : 0;
  // 4
  const uint32_t w = get_le16(win + W_W), h = get_le16(win + W_H);
  const uint32_t cols = std::min<uint32_t>(w / c.d + 1 + (w % c.d ? 1 : 0), ROW20);
  const uint32_t rows = std::min<uint32_t>(h / c.d + 1 + (h % c.d ? 1 : 0), DSP_TABLE / ROW20);
  cfg[0] = cal[CAL_FLAG];
  cfg[1] = c.d == 128 ? 3 : 0;
  cfg[2] = static_cast<uint8_t>(cols);
  cfg[3] = static_cast<uint8_t>(rows);
  cfg[4] = cal[CAL_SHIFT];
  std::memset(tables, 0, CHANNELS * DSP_TABLE);
  // 5: rows of the level's pitch; a window reaching past the calibrated grid takes its last
  // row or column.
  const img_vignette_grid g = buf.cal[c.lv];
  if (!g.cols || !g.rows) return;
  for (int ch = 0; ch < CHANNELS; ++ch) {
    const uint8_t* in = buf.level[c.lv][ch];
    if (!in) continue;
    uint8_t* out = tables + ch * DSP_TABLE;
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t q = 0; q < cols; ++q) {
        const uint32_t sr = std::min<uint32_t>(row0 + r, g.rows - 1u);
        const uint32_t sq = std::min<uint32_t>(col0 + q, g.cols - 1u);
        out[r * ROW20 + q] = in[sr * g.cols + sq];
      }
  }
  // 6: bit 0 reverses the rows and exchanges the greens, bit 1 reverses each row.
  const uint32_t flip = img_ct.flip;
  uint8_t row[ROW20];
  for (int ch = 0; ch < CHANNELS; ++ch) {
    uint8_t* tb = tables + ch * DSP_TABLE;
    if (flip & 1)
      for (uint32_t r = 0; r < rows / 2; ++r) {
        std::memcpy(row, tb + r * ROW20, ROW20);
        std::memcpy(tb + r * ROW20, tb + (rows - 1 - r) * ROW20, ROW20);
        std::memcpy(tb + (rows - 1 - r) * ROW20, row, ROW20);
      }
    if (flip & 2)
      for (uint32_t r = 0; r < rows; ++r) std::reverse(tb + r * ROW20, tb + r * ROW20 + cols);
  }
  if (flip & 1)
    for (uint32_t i = 0; i < DSP_TABLE; ++i) std::swap(tables[DSP_TABLE + i], tables[2 * DSP_TABLE + i]);
}

}  // namespace

void img_vignette_window(uint8_t mode, uint8_t out[DESC_SIZE]) { vignette_window(mode, out); }

int img_extract_vignette() {
  if (!buf.dsp) return -1;
  const uint8_t* cal = img_st.vignette_cal;
  // 1
  uint8_t win[DESC_SIZE];
  vignette_window(IMG_MODE_VIDEO, win);
  const uint8_t* desc = cal + CAL_DESC;
  if (desc[W_MODE])
    printk("Warning: Vignette calibration data are extracted from downsample mode: %d", desc[W_MODE]);
  // The OV2710's read-outs bin but never downscale: the downscale choices do not arise.
  // 2
  const uint32_t n = cal[CAL_LEVELS], w = get_le16(win + W_W);
  const uint8_t mode = win[W_MODE] == 2 ? 3 : win[W_MODE];
  cut video{0, 64};
  if (mode == 0) {
    if (w <= 1216 ? n == 2 : n >= 2) video = {1, 128};
  } else if (mode == 1) {
    if (w <= 1216) {
      if (n == 1) video = {2, 128};
      else if (n >= 2) video = {1, 64};
    } else if (n >= 1) {
      video = {2, 128};
    }
  } else if (mode == 3 && n >= 1) {
    video = {2, 64};
  }
  cut_tables(cal, win, video, img_st.vignette[IMG_COPY_VIDEO], buf.dsp);
  // 7
  vignette_window(IMG_MODE_STILL, win);
  if (win[W_MODE]) {
    printk("Error: Not support binning still capture vignette");
    return 0;
  }
  cut still = video;
  const uint32_t h = get_le16(win + W_H);
  if (h <= 1984) {
    if (n == 3) still = {0, 64};
    else if (n == 2) still = {1, 128};
  } else if (n >= 2) {
    still = {1, 128};
  }
  cut_tables(cal, win, still, img_st.vignette[IMG_COPY_STILL], buf.dsp + CHANNELS * DSP_TABLE);
  return 0;
}

int img_set_sensor_readout(const uint8_t* rec) {
  // The read-out is the column of the sensor's read-out table the record's byte 4 names.
  if (ov2710_write_readout(rec[4]) < 0) return -1;
  if (img_is_sensor_source(img_ct.source) && img_st.vignette_cal[CAL_FLAG] && img_st.vignette_active)
    img_extract_vignette();
  return 0;
}

int img_vignette_repack(uint32_t direction, const uint8_t src[24], const uint8_t dst[24]) {
  if (direction > 1) return -1;
  const uint32_t cols = src[2], rows = src[3];
  if (direction == 0 && cols > ROW20) return -1;
  std::memcpy(const_cast<uint8_t*>(dst), src, 8);
  for (int c = 0; c < CHANNELS; ++c) {
    const uint8_t* in = static_cast<const uint8_t*>(dram_ptr(get_le32(src + 8 + 4 * c)));
    uint8_t* out = static_cast<uint8_t*>(dram_ptr(get_le32(dst + 8 + 4 * c)));
    const uint32_t in_pitch = direction == 0 ? cols : ROW20;
    const uint32_t out_pitch = direction == 0 ? ROW20 : cols;
    for (uint32_t r = 0; r < rows; ++r) {
      if (direction == 0) std::memset(out + r * out_pitch, 0, out_pitch);
      std::memcpy(out + r * out_pitch, in + r * in_pitch, cols);
    }
  }
  return 0;
}

void img_dump_ae_stat(const aaa_stat_block& blk) {
  const aaa_tile_cfg& t = img_st.mode == IMG_MODE_STILL ? img_st.tile_copies[1] : img_st.aeawb_tile;
  printk("width = %d, height = %d, rows = %d, columns = %d y-shift=%d", t.width, t.height, t.rows,
         t.cols, t.y_shift);
  printk("y sum");
  const uint32_t tiles = std::min<uint32_t>(uint32_t{t.cols} * t.rows, AAA_AEAWB_TILES);
  uint32_t v[8];
  for (uint32_t i = 0; i < tiles; i += 8) {
    const uint32_t n = std::min<uint32_t>(8, tiles - i);
    for (uint32_t j = 0; j < n; ++j) v[j] = blk.aeawb[i + j].y;
    print_row("%4x", v, n);
  }
  const char* names[4] = {"y_histogram ", "r_histogram ", "g_histogram ", "b_histogram "};
  for (int h = 0; h < 4; ++h) {
    printk("%s", names[h]);
    for (uint32_t i = 0; i < AAA_HIST_BINS; i += 8) print_row("%8x", &blk.hist[h][i], 8);
  }
}

namespace {

// The raw frames of the calibrations: the DSP's still capture of the raw picture alone, written
// into its buffer as 16-bit words (12-bit samples) in rows of twice the width rounded up to 32
// bytes. A new frame shows at an address other than the last one's.
constexpr uint8_t OUTPUT_RAW_ONLY = 1;
constexpr int RAW_WAIT_STEPS = 100;
constexpr RELTIM RAW_WAIT_MS = 10;

}  // namespace

int img_raw_capture_dsp(uint8_t mode, const uint16_t** frame, uint32_t* width, uint32_t* height,
                        uint8_t* bayer) {
  // The read-out of the map the frames are measured for: still frames the full read-out.
  const int type = mode == 0 ? 0 : img_get_bad_pixel_map_type(1);
  const bpc_map_desc& d = img_bpc_map(type < 0 ? 0 : type);
  const uint32_t w = img_bpc_readout_width(type < 0 ? 0 : type), h = d.height;
  if (w == 0 || h == 0) return -1;
  uint32_t before[4] = {};
  iav_get_raw_pic_info(before);
  iav_still_capture_rec r{};
  r.output_select = OUTPUT_RAW_ONLY;
  r.number_frames_to_capture = 1;
  r.vidcap_w = r.main_w = r.encode_w = static_cast<uint16_t>(w);
  r.vidcap_h = r.main_h = r.encode_h = static_cast<uint16_t>(h);
  r.zoom_factor_x = r.zoom_factor_y = 0x10000;
  r.sensor_pattern = static_cast<uint8_t>(img_st.sensor_bytes[3]);
  // The DSP takes the capture once the run before it has ended.
  int tries = 0;
  while (dsp_still_capture(&r, 1) < 0) {
    if (++tries >= RAW_WAIT_STEPS) {
      printk("raw picture, refused");
      return -1;
    }
    dly_tsk(RAW_WAIT_MS);
  }
  for (int i = 0; i < RAW_WAIT_STEPS; ++i) {
    dly_tsk(RAW_WAIT_MS);
    uint32_t now[4] = {};
    if (iav_get_raw_pic_info(now) < 0) return -1;
    if (now[0] == DSP_ADDR_NONE || now[0] == 0 || now[0] == before[0]) continue;
    // Rows must lie back to back as the callers read them.
    if (now[2] != w || now[3] != h || now[1] != 2 * w) return -1;
    *frame = static_cast<const uint16_t*>(dram_ptr(now[0]));
    *width = w;
    *height = h;
    *bayer = static_cast<uint8_t>(img_st.sensor_bytes[3]);
    return 0;
  }
  printk("raw picture, no data");
  return -1;
}
