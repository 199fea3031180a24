// The DSP's video-output settings: setters of the current records, the copy into the DSP's area
// at every VOUT interrupt, and the reset and restart handshake.
#include "dsp/iav_vout.h"

#include <cstring>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "dsp/dsp_cmd_sys.h"
#include "printk.h"
#include "system.h"
#include "vout.h"

namespace {

// Setters write ctrl.data, the record on the CPU's side. iav_vout_update copies that record over
// the DSP's area, so a value written to the area alone lasts only until the next copy.
struct VoutState {
  iav_vout_ctrl_t ctrl;
  uint32_t boot_y, boot_uv;  // the boot's default image, DSP addresses
};
VoutState vs;
FW_BSS(vs);

constexpr uint16_t BOOT_IMAGE_PITCH = 1920;
constexpr uint16_t BOOT_IMAGE_HEIGHT = 6;

// Output 1 is folded into output 0; 2 and above are refused (-1).
int vout_id(int id) {
  if (id < 0 || id >= IAV_VOUT_NUM) return -1;
  return 0;
}

// An area address of 0 means none has been registered, and callers get null for it. The id must
// already have passed through vout_id.
dsp_vout_data_t* area_of(int id) {
  return vs.ctrl.area[id] ? dram_at<dsp_vout_data_t>(vs.ctrl.area[id]) : nullptr;
}

// The divider becomes a shift of divider / 2, which matches a true division for 1, 2 and 4: a
// width of 1920 gives 1920, 960 and 480.
uint16_t scaled_width(uint32_t width, uint32_t divider) {
  return static_cast<uint16_t>(width >> (divider / 2));
}
// Rounds up to a multiple of 32, so 720 becomes 736 and 1920 stays as it is.
uint16_t pitch_of(uint32_t width) { return static_cast<uint16_t>((width + 31) & ~31u); }

void set_flag(int id, FLGPTN bits) {
  // The kernel wants the i-form of the call from interrupt context, and an id of 0 means the flag
  // was not created.
  const ID f = vs.ctrl.flg_id[id];
  if (f > 0) sns_ctx() ? iset_flg(f, bits) : set_flg(f, bits);
}

// The CPU lock in the form of the calling context.
struct CpuLock {
  // The context is sampled once and kept, so the unlock has the same form as the lock. Kernel
  // locks of this kind do not count nesting, so do not create a second one while one is held.
  CpuLock() : isr_(sns_ctx() != 0) { isr_ ? iloc_cpu() : loc_cpu(); }
  ~CpuLock() { isr_ ? iunl_cpu() : unl_cpu(); }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool isr_;
};

// Writes the reset byte and sleeps until iav_vout_update reports that the state has moved on,
// which takes two VOUT interrupts. Call it from a task only, and after the output has become
// enabled, or it returns -1 at once. Without a registered area the state never moves and the wait
// times out.
int handshake(int id, uint8_t reset, FLGPTN bit, const char* what) {
  const int v = vout_id(id);
  if (v < 0 || !vs.ctrl.enabled[v]) return -1;
  {
    CpuLock lock;
    vs.ctrl.data[v].reset = reset;
    if (!reset) {
      // A restart also clears the byte in the area directly, so the DSP can see it before the next
      // interrupt's copy.
      if (dsp_vout_data_t* a = area_of(v)) a->reset = 0;
    }
  }
  printk("wait for VOUT %s", what);
  FLGPTN p = 0;
  // The lock has to be released by now: a task may not wait with the CPU locked, and the interrupt
  // that sets the bit must be able to run.
  const ER r = twai_flg(vs.ctrl.flg_id[v], bit, TWF_ORW, &p, VOUT_HANDSHAKE_TMO);
  printk("VOUT%d %s, %d", v, what, static_cast<int>(r));
  return r == E_OK ? 0 : -1;
}

}  // namespace

const iav_vout_ctrl_t* iav_vout_ctrl_get() { return &vs.ctrl; }

int iav_vout_init() {
  // This clears the boot image addresses too, so iav_vout_set_boot_image has to come after it.
  vs = VoutState{};
  for (int i = 0; i < IAV_VOUT_NUM; ++i) {
    // TA_CLR empties the flag when a wait is satisfied, so the next handshake does not see the old
    // bit.
    const T_CFLG f{TA_WMUL | TA_CLR, 0};
    const ER_ID id = acre_flg(&f);
    if (id <= 0) {
      printk("iav_vout_init: no event flag for VOUT%d", i);
      return -1;
    }
    vs.ctrl.flg_id[i] = static_cast<int16_t>(id);
  }
  return 0;
}

int iav_set_vout_disp_cfg(const iav_vout_disp_cfg_t* cfg) {
  if (!cfg) return -1;
  const int v = vout_id(cfg->id);
  if (v < 0) return -1;
  dsp_vout_data_t& d = vs.ctrl.data[v];
  d.format = cfg->format;
  d.frame_rate = cfg->frame_rate;
  d.width = cfg->width;
  d.height = cfg->height;
  return 0;
}

int iav_set_vout_format(uint8_t format, uint8_t frame_rate, int id) {
  const int v = vout_id(id);
  if (v < 0) return -1;
  vs.ctrl.data[v].format = format;
  vs.ctrl.data[v].frame_rate = frame_rate;
  return 0;
}

// Derives the scaled size and the default image's shape together. With width 1440, height 240,
// shift 1 and divider 2, the record gets 720 by 480, a pitch of 736 and a default image height of
// 6.
int iav_set_vout_size(uint32_t width, uint32_t height, uint32_t shift, uint32_t divider, int id,
                      uint16_t buf_word) {
  const int v = vout_id(id);
  if (v < 0) return -1;
  dsp_vout_data_t& d = vs.ctrl.data[v];
  d.width = scaled_width(width, divider);
  d.height = static_cast<uint16_t>(height << shift);
  d.default_image_pitch = pitch_of(d.width);
  d.default_image_height = shift ? 6 : 3;
  d.osd_buf = buf_word;
  return 0;
}

// There is no id here; the clocks go to record 0, onto which both outputs are folded.
int iav_set_vout_audio_clk(uint8_t sampling, uint8_t output) {
  vs.ctrl.data[0].Audio_Sampling_Clock_Freq = sampling;
  vs.ctrl.data[0].Audio_Output_Clock_Freq = output;
  return 0;
}

int iav_set_vout_osd(int which, const iav_vout_osd_cfg_t* cfg) {
  if (!cfg || which < 0 || which > 1) return -1;
  const int v = vout_id(cfg->id);
  if (v < 0) return -1;
  dsp_vout_data_t& d = vs.ctrl.data[v];
  if (which == 0) {
    d.OSD1_addr = cfg->addr, d.OSD1_width = cfg->width, d.OSD1_height = cfg->height;
    d.OSD1_pitch = cfg->pitch;
  } else {
    d.OSD2_addr = cfg->addr, d.OSD2_width = cfg->width, d.OSD2_height = cfg->height;
    d.OSD2_pitch = cfg->pitch;
  }
  // One field serves both OSD layers, so the layer configured last decides it.
  d.OSD_progressive = cfg->progressive;
  return 0;
}

// Changes the address alone and keeps size and pitch, so the new buffer must have the same
// geometry as the old one.
int iav_set_vout_osd_addr(int which, uint32_t addr, int id) {
  const int v = vout_id(id);
  if (v < 0 || which < 0 || which > 1) return -1;
  (which == 0 ? vs.ctrl.data[v].OSD1_addr : vs.ctrl.data[v].OSD2_addr) = addr;
  return 0;
}

int iav_set_vout_osd_geometry(int which, uint32_t width, uint32_t height, uint32_t shift,
                              uint32_t divider, int id) {
  const int v = vout_id(id);
  if (v < 0 || which < 0 || which > 1) return -1;
  dsp_vout_data_t& d = vs.ctrl.data[v];
  const uint16_t w = scaled_width(width, divider);
  const auto h = static_cast<uint16_t>(height << shift);
  if (which == 0) d.OSD1_width = w, d.OSD1_height = h, d.OSD1_pitch = pitch_of(w);
  else d.OSD2_width = w, d.OSD2_height = h, d.OSD2_pitch = pitch_of(w);
  return 0;
}

int iav_set_vout_default_image(const iav_vout_image_cfg_t* cfg) {
  if (!cfg) return -1;
  const int v = vout_id(cfg->id);
  if (v < 0) return -1;
  dsp_vout_data_t& d = vs.ctrl.data[v];
  d.default_image_y_addr = cfg->y_addr;
  d.default_image_u_addr = cfg->uv_addr;
  d.default_image_pitch = cfg->pitch;
  d.default_image_height = cfg->height;
  return 0;
}

int iav_set_vout_flip(uint8_t value, int id) {
  const int v = vout_id(id);
  if (v < 0) return -1;
  vs.ctrl.data[v].flip_control = value;
  return 0;
}

void iav_vout_set_boot_image(uint32_t y_dsp, uint32_t uv_dsp) {
  vs.boot_y = y_dsp;
  vs.boot_uv = uv_dsp;
}

// Writes the default image into the DSP's area first and then brings the record into line. With
// use_given set, buf is required and its height is ignored: the area gets 0.
int iav_set_vout0_buf_cfg(const iav_vout_image_cfg_t* buf, int use_given) {
  dsp_vout_data_t* a = area_of(0);
  if (!a || (use_given && !buf)) return -1;
  if (use_given) {
    a->default_image_y_addr = buf->y_addr;
    a->default_image_u_addr = buf->uv_addr;
    a->default_image_pitch = buf->pitch;
    a->default_image_height = 0;
  } else {
    a->default_image_y_addr = vs.boot_y;
    a->default_image_u_addr = vs.boot_uv;
    a->default_image_pitch = BOOT_IMAGE_PITCH;
    a->default_image_height = BOOT_IMAGE_HEIGHT;
  }
  // Registering the same area again reads these four fields back into the record. Without that,
  // the next iav_vout_update would copy the previous image over them.
  return iav_register_vout_area(vs.ctrl.area[0], 0);
}

int iav_register_vout_area(uint32_t area, int id) {
  const int v = vout_id(id);
  if (v < 0) return -1;
  vs.ctrl.area[v] = area;
  // The area may already describe a default image, so its four image fields are taken into the
  // record before the first copy overwrites the area. The other fields go the other way, from
  // record to area.
  if (const dsp_vout_data_t* a = area_of(v)) {
    dsp_vout_data_t& d = vs.ctrl.data[v];
    d.default_image_y_addr = a->default_image_y_addr;
    d.default_image_u_addr = a->default_image_u_addr;
    d.default_image_pitch = a->default_image_pitch;
    d.default_image_height = a->default_image_height;
  }
  return 0;
}

int iav_restore_vout_settings(int id) {
  const int v = vout_id(id);
  dsp_vout_data_t* a = v < 0 ? nullptr : area_of(v);
  if (!a) return -1;
  // Copies at once instead of waiting for an interrupt. The polarity byte holds the record's value
  // until iav_vout_update works it out again.
  std::memcpy(a, &vs.ctrl.data[v], sizeof *a);
  return 0;
}

int iav_vout_has_area(int id) {
  const int v = vout_id(id);
  return v >= 0 && vs.ctrl.area[v] ? 1 : 0;
}

int iav_vout_update(int id) {
  const int v = vout_id(id);
  if (v < 0) return -1;
  vout_flush_deferred_regs();
  FLGPTN wake = 0;
  {
    // The rest as one step against the setters of the reset byte; the waiter is woken after.
    CpuLock lock;
    iav_vout_ctrl_t& c = vs.ctrl;
    dsp_vout_data_t* a = area_of(v);
    if (a) {
      std::memcpy(a, &c.data[v], sizeof *a);
      // This must follow the copy, which has just overwritten the polarity byte. A set status bit
      // gives 0, a clear one 1.
      a->polarity = (readl(VOUT_BASE + VO_STATUS) & VOUT_POLARITY_BIT) ? 0 : 1;
    }
    // An output counts as enabled from its second interrupt on.
    if (c.start_count[v] < 1) {
      ++c.start_count[v];
    } else if (c.start_count[v] == 1) {
      c.enabled[v] = 1;
      c.start_count[v] = 2;
    }
    // Pending requests are advanced before the reset byte is looked at, so a request noted in this
    // interrupt is acknowledged in the next one. A reset goes idle, RESET_REQ, RESET_ACK; a
    // restart goes RESET_ACK, RESTART_REQ, idle.
    if (c.state[v] == VOUT_HS_RESET_REQ) {
      c.state[v] = VOUT_HS_RESET_ACK;
      wake = VOUT_FLG_RESET;
    } else if (c.state[v] == VOUT_HS_RESTART_REQ) {
      c.state[v] = VOUT_HS_IDLE;
      wake = VOUT_FLG_RESTART;
    }
    if (a && a->reset == 1) {
      if (c.state[v] == VOUT_HS_IDLE) c.state[v] = VOUT_HS_RESET_REQ;
    } else if (a && a->reset == 0 && c.state[v] == VOUT_HS_RESET_ACK) {
      c.state[v] = VOUT_HS_RESTART_REQ;
    }
  }
  // The flag is set after the lock is gone, because the kernel refuses this call while the CPU is
  // locked.
  if (wake) set_flag(v, wake);
  return 0;
}

int iav_vout_reset(int id) { return handshake(id, 1, VOUT_FLG_RESET, "reset"); }
int iav_vout_restart(int id) { return handshake(id, 0, VOUT_FLG_RESTART, "restart"); }

// Tests the format in the DSP's area, not in the record. With no area or another format nothing is
// sent and the result is 0.
int iav_restart_vout_if_format6(uint8_t new_format, uint32_t) {
  dsp_vout_data_t* a = area_of(0);
  if (!a || a->format != 6) return 0;
  a->format = new_format;
  return dsp_video_output_restart_cmd();
}
