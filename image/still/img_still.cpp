// Still capture sequencing. A photo spans several VDSP frames: the sensor goes to its still
// exposure mode, each shot's settings and exposure are written while the sensor takes the frame
// before the still one (they are latched at the next frame start), the recorder is asked for the
// capture once the still read-out is set, and the capture closes on the DSP's count of coded
// pictures. Sensors with a mechanical shutter time their exposure against the vertical sync in the
// "Snapshot" task instead.
#include "image/img_still.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "arch/cpu.h"
#include "dsp/iav_msg.h"
#include "gpio.h"
#include "hmi.h"
#include "hwtimer.h"
#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_bpc.h"
#include "image/img_capture.h"
#include "image/img_color.h"
#include "image/img_exif.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_state.h"
#include "image/lens.h"
#include "intc.h"
#include "irq.h"
#include "kernel.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"
#include "vin.h"

namespace {

constexpr uint32_t REC_STILL_READY = 0xBA00123F;
constexpr uint32_t HMI_PHOTO_EXPOSURE = 0x40080009;
constexpr uint8_t SENSOR_MODE_STILL_READOUT = 13, SENSOR_MODE_STILL_EXPOSE = 14;
constexpr uint8_t FLASH_STRENGTH_MAX = 50;  // above: no pulse of the main sequence
constexpr uint16_t BURST_FLAG = 0x100;      // the capture flags' burst bit
constexpr uint32_t BURST_MAX = 5;           // capture exposures the 3A hands over
constexpr PRI SNAPSHOT_PRI = 14;
constexpr uint32_t SNAPSHOT_STACK = 0x2000;
constexpr uint32_t PREFLASH_TIMER_SPLIT = 180000000;
constexpr uint32_t BUSY_PASSES = 100;
constexpr uint16_t PREFLASH_PULSE = 10;
constexpr uint32_t SYSTEM_STATE_VIDEO = 0x303;
constexpr uint32_t SYS_GET_STATE = 0xB0000002;
// The units of a shutter's time: 512 to the microsecond.
constexpr uint32_t LINE_UNITS = 512;

// Sensor ids of the dispatch.
enum : uint8_t {
  SENSOR_MT9P001 = 4,
  SENSOR_6 = 6,
  SENSOR_MT9P401 = 7,
  SENSOR_SSG = 0x0D,
  SENSOR_OV2710 = 0x1B,
  SENSOR_1C = 0x1C,
};
constexpr uint8_t BASIC_IDS[] = {0x10, 0x11, 0x12, 0x17, 0x1B, 0x1F, 0x20, 0x21, 0x22};

struct still_rec {
  img_still_snap snap;
  uint32_t coded_seen;  // the DSP's count of coded pictures and thumbnails when last read
  uint32_t taken;       // pictures of this capture the DSP coded
  aaa_stat_block preflash_stat;
  uint32_t last_vdsp_ms;
};
still_rec sr;
FW_BSS(sr);
alignas(8) uint8_t snapshot_stack[SNAPSHOT_STACK];
FW_BSS(snapshot_stack);

img_still_snap& snap() { return sr.snap; }

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

// A shutter index's exposure in the units the still timing counts in (1/512 us, so that a
// millisecond is 0x7D000): the table's time in whole lines of the read-out `mode`, as the sensor
// exposes it (one line at least).
uint32_t shutter_units(uint32_t index, uint32_t mode) {
  if (index >= OV2710_SHUTTER_ROWS) index = OV2710_SHUTTER_ROWS - 1;
  const uint32_t t = ov2710_exposure_table[index];
  uint32_t line_ns = 0;
  if (ov2710_get_line_time(mode, &line_ns) != 0 || line_ns == 0) return t;
  const uint64_t line = uint64_t{line_ns} * LINE_UNITS / 1000;
  const uint64_t lines = std::max<uint64_t>((t + line / 2) / line, 1);
  return static_cast<uint32_t>(std::min<uint64_t>(lines * line, UINT32_MAX));
}

bool is_basic(uint8_t id) {
  for (uint8_t b : BASIC_IDS)
    if (b == id) return true;
  return false;
}

// The strobe trigger of the video input's master sync, on or off.
void strobe_trigger(uint8_t enable) {
  img_still_snap& s = snap();
  s.strobe_enable = enable;
  s.strobe_one = 1;
  const ov2710_flash rec{s.flash_pin, enable, 1, s.strobe_start, s.strobe_width};
  ov2710_flash_trigger(&rec);
}

// Frame 1: the shot count, the strobe trigger, the flash decision and the still exposure mode.
void begin_capture(img_state& st, const aaa_result& res) {
  img_still_snap& s = snap();
  const bool burst = (st.capture_flags & BURST_FLAG) && st.frame_word > 1;
  s.count = burst ? static_cast<uint8_t>(st.frame_word > BURST_MAX ? BURST_MAX : st.frame_word) : 1;
  s.remaining = s.count;
  img_exif_set_capture(burst ? s.count : 0, 0);
  strobe_trigger(0);
  std::memset(s.status, 0, sizeof s.status);
  const uint16_t strength = res.capture_ae[0].flash;
  s.flash_arm = strength > FLASH_STRENGTH_MAX ? 1 : 0;
  s.start_ms = now_ms();
  img_set_vignette(IMG_MODE_STILL, st.vignette[IMG_COPY_STILL]);
  set_sensor_mode(SENSOR_MODE_STILL_EXPOSE);
}

// Frame 2: the settings of the shot the sensor takes next.
void shot_settings(img_state& st, const aaa_result& res) {
  img_still_snap& s = snap();
  const uint32_t shot = s.count - s.remaining;
  img_exif_set_capture(s.count > 1 ? s.count : 0, static_cast<uint8_t>(shot));
  img_load_bad_pixel_map(IMG_MODE_STILL);
  img_set_ae_info(IMG_MODE_STILL, &res.capture_ae[shot % BURST_MAX]);
  uint16_t agc = 0;
  ov2710_get_agc_index(&agc);
  adj_still_set_filters(agc);
  if (st.digital_effect) img_set_digital_effect(st.digital_effect);
  else adj_still_set_color(res.capture_wb.r, res.capture_wb.b);
  img_set_gamma(IMG_MODE_STILL, &st.gamma[IMG_COPY_STILL]);
  img_set_wb_gain(IMG_MODE_STILL, &res.capture_wb);
  if (st.aaa_ops.exif_fill) st.aaa_ops.exif_fill();
}

// Frame 4: the recorder's go-ahead, the still read-out and its window. The recorder grants the
// capture once for all its shots (it codes a burst as one run and refuses while it codes), so the
// later shots of a burst neither ask again nor send a second capture request. False: refused,
// the frame is repeated.
bool readout(img_state& st) {
  img_still_snap& s = snap();
  const bool first = s.remaining == s.count;
  if (first && AMP_recorder_cmd(REC_STILL_READY, 0, 0) != 0) {
    st.frame_counters[0] = 3;
    return false;
  }
  ov2710_select_readout(1);
  if (first) {
    sr.coded_seen = 0;
    sr.taken = 0;
    img_capture_param(1);
  }
  ov2710_info info{};
  ov2710_get_info(&info);
  const ov2710_window_slot& w = info.slot[16 + 1];
  vin_set_window(w.crop_x, w.crop_y, w.crop_x + w.crop_w - 1, w.crop_y + w.crop_h - 1);
  return true;
}

void flash_pulse() {
  ov2710_flash_pin_config(1);
  dly_tsk(2);
  ov2710_flash_enable(1);
  dly_tsk(2);
  ov2710_flash_enable(0);
}

// The DSP's coded pictures of this capture: a frame on which its count of coded pictures and
// thumbnails moved has one more (the DSP codes at most one picture a frame, with its smaller
// pictures). A still run of its own counts from 0, so the count is taken as 0 at the request.
void count_pictures() {
  const uint32_t n = iav_get_total_jpeg_pics();
  if (n != sr.coded_seen && n) ++sr.taken;
  sr.coded_seen = n;
}

// Frame 7 on: 1 once the capture is closed.
uint8_t close_step(img_state& st, const aaa_result&) {
  img_still_snap& s = snap();
  const uint32_t shot = s.count - s.remaining;
  const uint32_t taken = sr.taken;
  if (taken < shot + 1) return 0;
  if (s.remaining > 1 && taken < s.count) {
    --s.remaining;
    st.frame_counters[0] = 1;
    return 0;
  }
  printk("Consumption time is %d", static_cast<int>(now_ms() - s.start_ms));
  // The still exposure stays in the sensor until told otherwise: live view takes its own back.
  const ae_info& v = st.ae[IMG_COPY_VIDEO];
  ov2710_set_shutter(0, v.shutter_index);
  ov2710_set_agc_index(static_cast<int16_t>(v.agc_index));
  st.ae[IMG_COPY_CURRENT] = v;
  std::memset(s.status, 1, sizeof s.status);
  strobe_trigger(0);
  s.flash_arm = 0;
  s.remaining = 0;
  return 1;
}

uint8_t seq_basic(img_state& st, const aaa_result& res) {
  img_still_snap& s = snap();
  if (st.frame_counters[0] >= 5) count_pictures();
  switch (st.frame_counters[0]) {
    case 1: begin_capture(st, res); return 0;
    case 2: shot_settings(st, res); return 0;
    case 3: return 0;
    case 4: readout(st); return 0;
    case 5:
      if (s.flash_arm) flash_pulse();
      return 0;
    case 6: hmi_snd_msg(HMI_PHOTO_EXPOSURE); return 0;
    default: return close_step(st, res);
  }
}

// The shutter time of the AE's shutter index in line-time units, against the lens's shortest
// mechanical shutter: long exposures close the lens's shutter themselves.
bool wants_mshutter(const img_state& st, const aaa_result& res) {
  lens_info li{};
  lens_get_info(&li);
  if (!(li.capability & 0x20)) return false;
  const uint32_t line = shutter_units(res.capture_ae[0].shutter_index, SENSOR_MODE_STILL_READOUT);
  const bool want = line / LINE_UNITS >= li.shutter_delay;
  (void)st;
  return want;
}

// The mechanical-shutter sensors: the same frame steps, the choice of shutter on the first frame
// and the lens's shutter closing the exposure.
uint8_t seq_mshutter(img_state& st, const aaa_result& res, bool flash_ok, const char* refusal) {
  img_still_snap& s = snap();
  if (s.mshutter && st.frame_counters[0] == 5) {
    img_mshutter_timing();
    return 0;
  }
  const uint8_t r = seq_basic(st, res);
  if (st.frame_counters[0] == 1) {
    s.mshutter = wants_mshutter(st, res) ? 1 : 0;
    st.capture_flags = static_cast<uint16_t>(st.capture_flags & ~0x10);
    // Without the mechanical shutter this sensor cannot time a flash: the picture goes without.
    if (!s.mshutter && s.flash_arm && !flash_ok) {
      printk("%s", refusal);
      s.flash_arm = 0;
    }
  }
  return r;
}

void snapshot_task(VP_INT) {
  img_still_snap& s = snap();
  s.running = 1;
  while (s.running == 1) {
    FLGPTN p = 0;
    if (wai_flg(s.flag, 1, TWF_ORW, &p) != E_OK) {
      dly_tsk(10);
      continue;
    }
    ++s.events;
    const uint32_t t = now_ms();
    if (s.events == 1) {
      s.vsync_diff = t - sr.last_vdsp_ms;
      printk("vdsp_vsync_diff_time = %d", static_cast<int>(s.vsync_diff));
      uint16_t shutter = 0;
      ov2710_get_shutter(&shutter);
      ov2710_status now{};
      ov2710_get_status(&now);
      const uint32_t line = shutter_units(shutter, now.mode);
      const int32_t d = 27 - static_cast<int32_t>(s.vsync_diff);
      s.start_flag = s.vsync_diff < 27 ? 2 : 3;
      s.exposure_start =
          line + static_cast<uint32_t>(d * 0x7D000) + (s.start_flag == 3 ? 0x1000000 + 0x1D000 : 0);
    } else if (s.events == 3) {
      img_mshutter_timing();
    }
  }
}

}  // namespace

const img_still_snap& img_still_state() { return sr.snap; }

int img_snapshot_init() {
  img_still_snap& s = snap();
  const T_CFLG f{TA_WMUL | TA_CLR, 0};
  const ER_ID flag = acre_flg(&f);
  s.flag = flag > 0 ? flag : 0;
  std::memset(snapshot_stack, 0, sizeof snapshot_stack);
  const T_CTSK t{TA_HLNG | TA_ACT, 0, snapshot_task, SNAPSHOT_PRI, SNAPSHOT_STACK, snapshot_stack};
  const ER_ID task = acre_tsk(&t);
  s.task = task > 0 ? task : 0;
  if (task > 0) set_tsk_name(task, "Snapshot");
  // The sensor's still configuration: flash present and its pin; no mechanical shutter here.
  uint8_t cfg[15] = {};
  ov2710_get_board_cfg(cfg);
  s.flash_present = cfg[0] == 1;
  s.flash_pin = cfg[1];
  s.flash_trigger = cfg[2];
  s.shutter_present = cfg[4] == 1;
  s.shutter_pin = cfg[5];
  s.shutter_trigger = cfg[6];
  s.pulse_length = PREFLASH_PULSE;
  img_still_gpio_config(s.flag, s.flash_pin, s.shutter_pin);
  constexpr uint8_t NO_TRIGGER = 0xFF;
  if (s.flash_present) {
    gpio_config(s.flash_pin, GPIO_FUNC_IN);
    if (s.flash_trigger != NO_TRIGGER)
      intc_set_trigger(GPIO_IRQ_BASE + s.flash_pin, s.flash_trigger);
    request_irq(GPIO_IRQ_BASE + s.flash_pin, IRQF_SHARED, img_still_flash_isr, 0);
  }
  if (s.shutter_present) {
    gpio_config(s.shutter_pin, GPIO_FUNC_IN);
    if (s.shutter_trigger != NO_TRIGGER)
      intc_set_trigger(GPIO_IRQ_BASE + s.shutter_pin, s.shutter_trigger);
    request_irq(GPIO_IRQ_BASE + s.shutter_pin, IRQF_SHARED, img_still_shutter_isr, 0);
  }
  return 0;
}

uint8_t img_still_capture_step(img_state* st, aaa_result* res) {
  if (!st || !res) return 1;
  sr.last_vdsp_ms = now_ms();
  const uint8_t id = st->sensor_kind;
  if (is_basic(id)) return seq_basic(*st, *res);
  switch (id) {
    case SENSOR_MT9P001:
      return seq_mshutter(*st, *res, false, "mt9p001_e_shutter_with_flash is INVALID!!!!");
    case SENSOR_MT9P401:
      return seq_mshutter(*st, *res, false, "mt9p401_e_shutter_with_flash is INVALID!!!!");
    case SENSOR_SSG:
      if (st->frame_counters[0] == 5 && snap().mshutter) {
        printk("---- Trigger SSG ----");
        printk("shutter_index = %d, delay_us = %d", res->capture_ae[0].shutter_index, 0);
      }
      return seq_mshutter(*st, *res, true, "");
    case SENSOR_1C:
      if (st->frame_counters[0] == 1 && (st->capture_flags & 0x10) && !wants_mshutter(*st, *res))
        printk("FUNCTION NOT SUPPORTED!!!!!");
      return seq_mshutter(*st, *res, true, "");
    case SENSOR_6: return seq_basic(*st, *res);
    default: return 0;
  }
}

void img_mshutter_timing() {
  img_still_snap& s = snap();
  set_sensor_mode(SENSOR_MODE_STILL_READOUT);
  const uint32_t line =
      shutter_units(img_aaa_result().capture_ae[0].shutter_index, SENSOR_MODE_STILL_READOUT);
  if (line < LINE_UNITS) {
    lens_shutter(1);
    return;
  }
  hwtimer_enable(1);
  s.exposure_start = now_ms();
  printk("start exposure @ = %d", static_cast<int>(s.exposure_start));
  // The end of the exposure: its milliseconds, and the tick it began in.
  dly_tsk(line / LINE_UNITS / 1000 + 1);
  hwtimer_disable(1);
  s.exposure_end = now_ms();
  printk("End exposure @ = %d", static_cast<int>(s.exposure_end));
  lens_shutter(1);
  printk("ME shutter time is %d", static_cast<int>(s.exposure_end - s.exposure_start));
}

namespace {

uint32_t free_running() {
  uint32_t v = 0;
  hwtimer_get(1, &v);
  return v;
}

// The pulse: a busy loop of 100 x the configured length with the strobe high.
void preflash_pulse() {
  ov2710_flash_enable(1);
  arch_spin(BUSY_PASSES * snap().pulse_length);
  ov2710_flash_enable(0);
}

}  // namespace

void img_preflash_step() {
  if (img_st.mode != IMG_MODE_PREFLASH) return;
  img_still_snap& s = snap();
  switch (s.preflash_state) {
    case 1:
      ov2710_flash_pin_config(1);
      ov2710_flash_enable(0);
      s.preflash_state = 2;
      break;
    case 2: s.preflash_state = 3; break;
    case 3:
      if (free_running() > PREFLASH_TIMER_SPLIT) {
        uint32_t state = 0;
        AMP_system_cmd(SYS_GET_STATE, reinterpret_cast<uintptr_t>(&state), 0);
        ov2710_status st{};
        ov2710_get_status(&st);
        uint32_t wait = 31;
        if (state == SYSTEM_STATE_VIDEO) wait = st.cur_fps >= 60 ? 30 : 35;
        dly_tsk(wait);
        preflash_pulse();
      }
      s.preflash_state = 4;
      printk("1 Y value before preflash %d", ae_luma_stat());
      break;
    case 4:
      if (free_running() <= PREFLASH_TIMER_SPLIT) {
        // The CPU locked so that nothing stretches the pulse.
        loc_cpu();
        preflash_pulse();
        unl_cpu();
      }
      s.preflash_state = 5;
      printk("2 Y value before preflash %d", ae_luma_stat());
      break;
    case 5:
      ov2710_flash_pin_config(1);
      ov2710_flash_enable(0);
      dly_tsk(5);
      std::memcpy(sr.preflash_stat.aeawb, img_aaa_stat_area().aeawb, sizeof sr.preflash_stat.aeawb);
      printk("3 Y value of preflash %d", ae_luma_stat());
      s.preflash_state = 6;
      break;
    default: break;
  }
}

uint8_t& img_preflash_state() { return sr.snap.preflash_state; }
const aaa_stat_block& img_preflash_stat() { return sr.preflash_stat; }
