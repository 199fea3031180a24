// The display manager's channel half: the module's operations and command table, the output
// configuration sequence (resource held, DSP VOUT reset, device set up with a fallback to the
// previous one, clock mode, windows, DSP display configuration, VOUT restart) with its listener
// events, layer switching, sub-modes, clock modes and the restart of channel 0, the HDMI check,
// mirror, LCD rotation and 3D side by side.
//
// This board has no HDMI transmitter driver: an HDMI request fails at the device step and takes
// the fallback, and the HDMI check finds no device.
#include <cstring>

#include "arch/io.h"
#include "arch/memmap.h"
#include "d1_priv.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "hdmi.h"
#include "mw/resource.h"
#include "printk.h"
#include "rct.h"
#include "system.h"
#include "vdev.h"
#include "vout.h"

namespace d1 {

// Keeps the record of both the display channels and the OSD, and drives the hardware to match it.
// Commands enter through d1_func, which checks the channel and hands over to one function per
// command. Those that change an output follow one pattern: tell the listeners, reset the VOUT, set
// up device, format, polarity and windows, restart the VOUT, tell the listeners again. The record
// is written under the module's lock, which is held only briefly and not across the long
// sequences. The lock needs the mutex, so d1_init must run before anything else.
state st;
FW_BSS(st);

// The sequences below ignore the result, so a wait that times out delays them but does not stop
// them.
int32_t wait_vout(int32_t n, int32_t tmo) {
  return AMP_system_cmd(0xB0000022, static_cast<uintptr_t>(n), static_cast<uintptr_t>(tmo));
}
int32_t wait_frames(int32_t n, int32_t tmo) {
  return AMP_system_cmd(0xB0000025, static_cast<uintptr_t>(n), static_cast<uintptr_t>(tmo));
}

// Even events come before a change and odd ones after it: 2 and 3 for the device, 4 and 5 for the
// clock mode, 6 and 7 for enabling, 8 and 9 for disabling layers. The phase matters only for 3 and
// 5, where a listener chooses to be called before the VOUT restart (0) or after it (1). No lock is
// taken around the callbacks.
int32_t notify(uint32_t ch, uint32_t event, uint32_t phase) {
  int32_t rc = 0;
  for (const d1_listener_t* l : st.listeners) {
    if (!l) continue;
    d1_listener_fn fn = nullptr;
    switch (event) {
      case 2: fn = l->device_change ? l->before_change : nullptr; break;
      case 3: fn = l->after_device && l->after_phase == phase ? l->after_change : nullptr; break;
      case 4: fn = l->clock_change ? l->before_change : nullptr; break;
      case 5: fn = l->after_clock && l->after_phase == phase ? l->after_change : nullptr; break;
      case 6: fn = l->enable ? l->before_layer : nullptr; break;
      case 7: fn = l->after_enable ? l->after_layer : nullptr; break;
      case 8: fn = l->disable ? l->before_layer : nullptr; break;
      case 9: fn = l->after_disable ? l->after_layer : nullptr; break;
      default: rc = -1; break;
    }
    if (fn) fn(ch);
  }
  return rc;
}

void set_video_format(uint32_t ch, bool hide) {
  // Does nothing while the channel has no layers, so callers that enable a layer must store it in
  // the record first.
  d1_vout_t& c = st.ch[ch];
  if (!c.layers) return;
  // Hiding the video adds 2 to the interlaced or progressive format value.
  const auto fmt =
      static_cast<uint8_t>((interlaced(c) ? D1_FMT_INTL : D1_FMT_PROG) + (hide ? 2 : 0));
  iav_set_vout_format(fmt, c.frame_rate, static_cast<int>(ch));
  lock l;
  c.format = fmt;
}

}  // namespace d1

namespace {

using d1::st;

constexpr uint32_t VOUT_RESTART_WORD = 0x101;

// ---- the device drivers ----

// HDMI services over the transmitter's registry; -1 while none is registered. A mode change
// sets up both the transmitter and channel 0's timing from the sink's list: the transmitter
// alone would leave the channel at the previous device's timing.
int hdmi_config(uint32_t ch, uint32_t mode, uint32_t scan) {
  return hdmi_get_dev(ch) ? hdmi_config_vout(ch, mode, scan) : -1;
}
int hdmi_submode(uint32_t ch, uint32_t sub) {
  return hdmi_get_dev(ch) ? hdmi_set_mode_flag(ch, sub) : -1;
}
// Hands out the first four bytes of the transmitter's state. On failure the output is untouched,
// so the caller must preset it.
int hdmi_state(uint32_t ch, int32_t* out) {
  uint8_t s[HDMI_STATE_SIZE] = {};
  if (hdmi_get_state(ch, s) < 0) return -1;
  std::memcpy(out, s, sizeof *out);
  return 0;
}

// Switching off D1_DEV_NONE does nothing, so this can be called on a channel that has no device.
void device_shutdown(uint32_t ch, uint32_t device) {
  switch (device) {
    case D1_DEV_LCD:
      lcd_op4(ch);
      vout_enable(ch, 0);
      break;
    case D1_DEV_TV: tve_op1(ch); break;
    case D1_DEV_HDMI: hdmi_dev_shutdown(ch); break;
    case D1_DEV_EXT: extvout_op4(ch); break;
    default: break;
  }
}

int device_config(uint32_t ch, const d1_vout_key_t& k) {
  uint32_t sub = k.submode;
  // A submode other than 1 or 2 is derived from the mode without its top bit: modes up to 4 get 2,
  // the rest get 1. Mode 0x8003 counts as 3 and gets 2. The LCD driver is not given a submode.
  if (sub != 1 && sub != 2) sub = (k.mode & 0x7FFF) <= 4 ? 2 : 1;
  switch (k.device) {
    case D1_DEV_LCD: return lcd_config(ch, k.mode, k.flag);
    case D1_DEV_TV: return tve_op0(ch, k.mode, sub, k.flag);
    case D1_DEV_HDMI: return hdmi_config(ch, k.mode, sub);
    case D1_DEV_EXT: return extvout_op1(ch, k.mode, sub, k.flag);
    default: printk("Unsupported VOUT device"); return -1;
  }
}

// Brings the recorded level into 0 to 15 and writes it to the hardware after the lock is released.
// A VOUT reset is followed by this call to put the level back.
void level_write(uint32_t ch) {
  uint32_t level;
  {
    d1::lock l;
    d1_osd_t& o = st.osd[ch];
    if (o.level > 15) o.level = 15;
    level = o.level;
  }
  vout_set_sync_nibble(ch, 2, level);
}

void hd_echo(uint32_t on) {
  const uint8_t rec[4] = {static_cast<uint8_t>(on)};
  dsp_hd_echo_setup(rec);
}

int32_t resource_request() {
  return AMP_resource_cmd(MWRES_REQUEST, D1_RESOURCE, static_cast<uintptr_t>(-1));
}
// Pairs with resource_request. A sequence that returned early between the two would keep the
// resource, so there is no return between them in config_vout or set_clock_mode.
void resource_liberate() { AMP_resource_cmd(MWRES_LIBERATE, D1_RESOURCE, 0); }

bool osd_on_with_buffer(uint32_t ch) {
  return (st.ch[ch].layers & D1_LAYER_OSD) && st.osd[ch].buf1;
}

int32_t vout_is_valid(uint32_t ch) {
  const d1_vout_t& c = st.ch[ch];
  return c.vw_width && c.vw_height && c.device != D1_DEV_NONE ? 1 : 0;
}

// The first configuration of a channel brings channel 0's format back when it was switched off.
void restore_ch0_format() {
  d1_vout_t& c0 = st.ch[0];
  // Acts only if channel 0 has a device, a window size and layers, but its format is off and it is
  // not yet active, with the DSP in operation mode 0.
  if (!vout_is_valid(0) || c0.format != D1_FMT_OFF || iav_get_dsp_op_mode() != 0 || c0.active ||
      !c0.layers)
    return;
  // With only the OSD enabled, the format is the one that hides the video.
  if (c0.layers & D1_LAYER_VIDEO) d1::set_video_format(0, false);
  else if (c0.layers & D1_LAYER_OSD) d1::set_video_format(0, true);
  iav_restart_vout_if_format6(c0.format, 0);
}

int32_t submode_change(uint32_t ch, uint32_t sub) {
  d1_vout_t& c = st.ch[ch];
  if (c.submode == sub) return 0;
  // The submode cannot change in clock mode 2; the record is left as it was.
  if (c.clock_mode == 2) return -1;
  {
    d1::lock l;
    c.submode = sub;
  }
  // Such a value is still recorded and the windows are programmed again, but no driver is called
  // and the caller gets -1.
  if (sub != 1 && sub != 2) {
    d1::reprogram_with_notify(ch, true);
    return -1;
  }
  int rc;
  switch (c.device) {
    case D1_DEV_LCD: rc = lcd_op6(ch, sub); break;
    case D1_DEV_TV: rc = tve_op3(ch, sub); break;
    case D1_DEV_HDMI: rc = hdmi_submode(ch, sub); break;
    case D1_DEV_EXT: rc = extvout_op6(ch, sub); break;
    default: printk("Unsupported VOUT device"); return -1;
  }
  (void)rc;
  d1::refresh(ch);
  d1::reprogram_with_notify(ch, true);
  return 0;
}

// Returns 0 when the new device runs, 1 when device, mode and flag already match, and -1 when the
// request failed, even if the previous device was brought back.
int32_t config_vout(uint32_t ch, const d1_vout_key_t* req) {
  if (!req) return -1;
  d1_vout_t& c = st.ch[ch];
  d1_vout_key_t k = *req;
  uint32_t bits_3d = 0;
  // The 3D flag in the mode follows the channel's 3D setting and not the caller: with 3D off, the
  // top bit is removed from the request.
  if (c.mode_3d == 0) {
    k.mode &= 0x7FFF;
  } else if (k.device == D1_DEV_HDMI && c.mode_3d == 1) {
    if (hdmi_get_3d_struct(ch, k.mode & 0xFF, k.submode & 0xFFFF) & 0x100) {
      bits_3d = D1_MODE_3D;
      k.mode |= D1_MODE_3D;
    } else {
      printk("WARN: HDMI doesn't support 3D side by side mode. Force to use 2D mode.");
    }
  } else if (k.device == D1_DEV_HDMI) {
    printk("WARN: Currently, HDMI support 3D side by side mode only. Force to use 2D mode.");
  } else {
    printk("WARN: Device id %d doesn't support 3D mode. Force to use 2D mode.",
           static_cast<int>(k.device));
  }
  // The 3D bit is part of this comparison, so switching 3D on or off for the same HDMI mode still
  // leads to a full configuration. A different submode alone takes the much shorter path.
  if (k.device == c.device && k.mode == c.mode && k.flag == c.flag) {
    if (k.submode != c.submode) submode_change(ch, k.submode);
    return 1;
  }
  if (k.device == D1_DEV_NONE) {
    d1::lock l;
    c.device = D1_DEV_NONE;
    return 0;
  }
  // Taken before anything changes, as the fallback needs the full key of the previous device.
  const d1_vout_key_t old = d1::key_of(c);
  // A mode change on the same device does not switch that device off first.
  if (k.device != c.device) device_shutdown(ch, c.device);
  // The resource is held from here until the VOUT runs again.
  resource_request();
  d1::notify(ch, 2, 0);
  iav_vout_reset(static_cast<int>(ch));
  d1::wait_vout(2, 100);
  vout_reset(ch);
  {
    d1::lock l;
    // A new configuration starts in clock mode 1, whatever the channel used before. The three
    // calls below set the hardware up for that mode, just as set_clock_mode does.
    c.clock_mode = 1;
  }
  hd_echo(0);
  rct_set_vout_clk_src(0);
  vout_set_ctrl_bit20(ch, 0);
  int rc = device_config(ch, k);
  d1_vout_key_t running = k;
  if (rc == -1) {
    printk("Config new VOUT device fail.");
    running = old;
    if (device_config(ch, old) == -1) printk("Fatal error: Config device fail");
    // The request failed even when the previous device came back: the caller is told so.
  }
  {
    // The record names the device that is actually running: the fallback's after a failure.
    d1::lock l;
    c.device = running.device;
    c.submode = running.submode;
  }
  d1::refresh(ch);
  vout_set_bg_color(ch, 16, 128, 128);
  if (osd_on_with_buffer(ch)) d1::program_osd_window(ch);
  if (c.active) {
    d1::set_video_format(ch, !(c.layers & D1_LAYER_VIDEO));
  } else {
    // Must run before active is set: for channel 0 itself the function does nothing once the
    // channel is active.
    restore_ch0_format();
    d1::lock l;
    c.active = 1;
  }
  vout_set_polarity(ch, c.layers | D1_LAYER_VIDEO);
  level_write(ch);
  d1::program_full_video_window(ch);
  iav_restore_vout_settings(static_cast<int>(ch));
  iav_vout_disp_cfg_t cfg{};
  cfg.format = c.format;
  cfg.frame_rate = c.frame_rate;
  cfg.width = c.width;
  cfg.height = c.height;
  std::memcpy(cfg.pad, &c.width, 2);
  std::memcpy(cfg.pad + 2, &c.height, 2);
  cfg.id = static_cast<uint8_t>(ch);
  iav_set_vout_disp_cfg(&cfg);
  d1::wait_vout(1, 50);
  // Phase 0 listeners run while the VOUT is still stopped; phase 1 listeners run after its restart
  // below.
  d1::notify(ch, 3, 0);
  d1::wait_vout(1, 50);
  vout_disable(ch, c.clock_mode == 2 ? 1 : 0);
  iav_vout_restart(static_cast<int>(ch));
  d1::notify(ch, 3, 1);
  d1::wait_vout(2, 100);
  resource_liberate();
  {
    d1::lock l;
    // Recorded so that the same request made again compares equal above. After a fallback the old
    // device is running, so the bit is left out.
    if (running.device == k.device) c.mode |= bits_3d;
  }
  return rc;
}

int32_t enable_layers(uint32_t ch, uint32_t mask) {
  d1_vout_t& c = st.ch[ch];
  // Bits 0 to 3 are accepted, but only bits 0 and 1 reach the record. A mask of 4 changes no
  // layer, though it can still mark the channel active if it has layers.
  if (mask & ~0xFu) {
    printk("Enable display layer : does not support layer %d", static_cast<int>(mask & ~0xFu));
    return -1;
  }
  if (!mask) {
    printk("Enable display layer : no parameter");
    return -1;
  }
  if (c.active && (c.layers & 0xF) == 2 && mask == 2) {
    printk("Enable display layer : no corresponding layer needs to be enable");
    return 1;
  }
  if (mask & D1_LAYER_VIDEO) d1::notify(ch, 6, 0);
  const uint32_t old = c.layers;
  const auto now = static_cast<uint16_t>(old | (mask & 3));
  {
    d1::lock l;
    // Stored before the format is set, because set_video_format ignores a channel without layers.
    c.layers = now;
    if (now) c.active = 1;
  }
  // Only layers that were off are programmed: with 1 enabled and a mask of 3, the record becomes 3
  // and the new bit is 2.
  if ((now & ~old & D1_LAYER_OSD) && st.osd[ch].buf1 && c.vw_width && c.vw_height &&
      c.device != D1_DEV_NONE)
    d1::program_osd_window(ch);
  if (now & ~old & D1_LAYER_VIDEO) {
    d1::set_video_format(ch, false);
    d1::wait_vout(1, 50);
  }
  vout_set_polarity(ch, now);
  if (mask & D1_LAYER_VIDEO) d1::notify(ch, 7, 0);
  return 0;
}

// Returns 1 when there is nothing to switch off. D1_LAYER_OUTPUT stops the entire channel,
// including its device, and counts as a video event for the listeners.
int32_t disable_layers(uint32_t ch, uint32_t mask) {
  d1_vout_t& c = st.ch[ch];
  if (mask & ~0x1Fu) {
    printk("Disable display layer : does not support layer %d", static_cast<int>(mask & ~0x1Fu));
    return -1;
  }
  if (!mask) {
    printk("Disable display layer : no parameter");
    return -1;
  }
  if (c.device == D1_DEV_NONE) return 1;
  const bool whole = mask & D1_LAYER_OUTPUT;
  if (!whole && !(mask & c.layers)) {
    printk("Disable display layer : no corresponding layer to be disable");
    return 1;
  }
  if (whole && !c.active) {
    printk("Disable display layer : vout had been disabled");
    return 1;
  }
  const bool video_event = mask & (D1_LAYER_VIDEO | D1_LAYER_OUTPUT);
  if (video_event) d1::notify(ch, 8, 0);
  const uint32_t old = c.layers;
  // Worked out now but stored only near the end, since set_video_format and the check for the off
  // format still need the old layers. With 3 enabled, a mask of 1 leaves 2.
  const auto now = static_cast<uint16_t>(old & ~mask & 0xFF);
  if (!(now & D1_LAYER_VIDEO)) {
    d1::set_video_format(ch, true);
    d1::wait_vout(1, 50);
    vout_set_polarity(ch, now ? now : 1);
  } else {
    vout_set_polarity(ch, now);
  }
  if (whole) {
    if (old & D1_LAYER_VIDEO) {
      // Channel 0 and channel 1 have separate wait commands.
      const uint32_t w = ch == 0 ? 0xB0000022 : 0xB0000027;
      AMP_system_cmd(w, 1, static_cast<uintptr_t>(-1));
      if (c.layers & D1_LAYER_VIDEO) {
        // The format is switched off between two waits, so that the DSP has taken it before the
        // VOUT is reset.
        iav_set_vout_format(D1_FMT_OFF, c.frame_rate, static_cast<int>(ch));
        d1::lock l;
        c.format = D1_FMT_OFF;
      }
      AMP_system_cmd(w, 1, static_cast<uintptr_t>(-1));
      AMP_system_cmd(w, 2, 50);
    }
    iav_vout_reset(static_cast<int>(ch));
    vout_reset(ch);
    // Uses the recorded device, so it has to come before the record is set to D1_DEV_NONE.
    device_shutdown(ch, c.device);
    d1::lock l;
    c.device = D1_DEV_NONE;
    c.active = 0;
  }
  {
    d1::lock l;
    c.layers = now;
  }
  if (video_event) d1::notify(ch, 9, 0);
  return 0;
}

// Channel 0 brought back in clock mode 1 when its VOUT does not come back by itself.
int32_t vout0_restart() {
  d1_vout_t& c = st.ch[0];
  hd_echo(0);
  iav_vout_reset(0);
  dly_tsk(33);
  vout_set_ctrl_bit20(0, 0);
  rct_set_vout_clk_src(0);
  {
    d1::lock l;
    c.clock_mode = 1;
  }
  int32_t rc = iav_vout_restart(0);
  // The VOUT is back when its interrupt count advances by exactly 2 within 67 polls.
  const auto watch = [] {
    const uint32_t start = iav_state_get()->vout_count;
    // One tick between polls. The unsigned difference stays right when the counter wraps.
    for (int i = 0; i < 67; ++i) {
      dly_tsk(1);
      if (iav_state_get()->vout_count - start == 2) return true;
    }
    return false;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first attempt gives the plain restart a chance before the restart word is written. The
    // second skips this, because it follows a wait that has already failed.
    if (attempt == 0 && watch()) return rc;
    writel(DSP_RESET_BASE, VOUT_RESTART_WORD);
    if (watch()) return rc;
    iav_vout_reset(0);
    vout_reset(0);
    // The VOUT reset above is followed by the full set-up from the record: device, background,
    // format, polarity, OSD window and level.
    device_config(0, d1::key_of(c));
    vout_set_bg_color(0, 16, 128, 128);
    if (!(c.layers & D1_LAYER_VIDEO)) d1::set_video_format(0, true);
    vout_set_polarity(0, c.layers | D1_LAYER_VIDEO);
    if (osd_on_with_buffer(0)) d1::program_osd_window(0);
    level_write(0);
    vout_disable(0, 0);
    iav_restore_vout_settings(0);
    rc = iav_vout_restart(0);
    // Any result but -1 ends the function; a second round is made only after -1 and a failed wait.
    if (rc != -1) return rc;
    writel(DSP_RESET_BASE, VOUT_RESTART_WORD);
    if (watch()) return rc;
  }
  return rc;
}

int32_t set_clock_mode(uint32_t ch, const d1_clock_mode_t* req) {
  if (!req) return -1;
  d1_vout_t& c = st.ch[ch];
  // A force of 1 repeats the set-up even if the mode is already active.
  if (req->mode == c.clock_mode && req->force != 1) return 0;
  d1::notify(ch, 4, 0);
  resource_request();
  iav_vout_reset(static_cast<int>(ch));
  vout_reset(ch);
  {
    d1::lock l;
    // Modes other than 1 and 2 are recorded too, but the clock source and the echo setting then
    // stay as they are.
    c.clock_mode = req->mode;
  }
  if (req->mode == 1) {
    vout_set_ctrl_bit20(ch, 0);
    rct_set_vout_clk_src(0);
  } else if (req->mode == 2) {
    vout_set_ctrl_bit20(ch, 1);
    rct_set_vout_clk_src(1);
  }
  // The channel was just reset, so the device is set up again from the record with its mode
  // unchanged.
  device_config(ch, d1::key_of(c));
  vout_set_bg_color(ch, 16, 128, 128);
  if (!(c.layers & D1_LAYER_VIDEO)) d1::set_video_format(ch, true);
  vout_set_polarity(ch, c.layers | D1_LAYER_VIDEO);
  if (osd_on_with_buffer(ch)) d1::program_osd_window(ch);
  level_write(ch);
  if (req->mode == 1) hd_echo(0);
  else if (req->mode == 2) hd_echo(1);
  iav_restore_vout_settings(static_cast<int>(ch));
  d1::notify(ch, 5, 0);
  vout_disable(ch, req->mode == 2 ? 1 : 0);
  // Only an unforced change to mode 2 has this way back: vout0_restart returns channel 0 to clock
  // mode 1. The result is still 0, so the recorded clock mode shows what happened.
  if (iav_vout_restart(static_cast<int>(ch)) == -1 && req->force == 0 && req->mode == 2)
    vout0_restart();
  resource_liberate();
  d1::notify(ch, 5, 1);
  d1::wait_vout(2, 100);
  return 0;
}

// Returns 0 when the cable check passes, 1 when it fails but the transmitter state is not zero,
// and -1 when neither shows a device. With a check count of 0 it returns -1 at once.
int32_t hdmi_check(int32_t* state_out) {
  int32_t r = -1;
  for (uint32_t i = 0; i < st.hdmi_checks; ++i) {
    printk("HDMI check %d times", static_cast<int>(i + 1));
    r = hdmi_cable_check(0);
    // Preset to 0, so a state that cannot be read counts as no device.
    int32_t s = 0;
    hdmi_state(0, &s);
    if (state_out) *state_out = s;
    bool done = false;
    {
      d1::lock l;
      if (r == 0 && s) done = true;
      if (r == -1 && s) {
        done = true;
        r = 1;
      }
    }
    if (done) break;
    // The transmitter is shut down before the next try starts.
    if (r == -1 && !s) hdmi_dev_shutdown(0);
  }
  return r;
}

int32_t set_mirror(uint32_t mode) {
  for (uint32_t ch = 0; ch < D1_CHANNELS; ++ch) {
    d1_vout_t& c = st.ch[ch];
    if (!c.active) continue;
    {
      d1::lock l;
      c.mirror = mode & 7;
    }
    // The flip value holds the mirror mode with the rotation above it as 8: mode 3 on a rotated
    // LCD gives 11. Inactive channels are skipped and keep their recorded mirror mode.
    iav_set_vout_flip(static_cast<uint8_t>(mode + 8 * c.lcd_rotate), static_cast<int>(ch));
    vout_set_ctrl_bit11(ch, mode);
  }
  return 0;
}

int32_t set_lcd_rotate(uint32_t on) {
  on &= 1;
  for (uint32_t ch = 0; ch < D1_CHANNELS; ++ch) {
    d1_vout_t& c = st.ch[ch];
    // Only an active LCD whose rotation really changes is touched, so a repeated call does not
    // disturb the recorder.
    if (!c.active || c.device != D1_DEV_LCD || c.lcd_rotate == on) continue;
    {
      d1::lock l;
      c.lcd_rotate = on;
    }
    AMP_recorder_cmd(0xBA00124E, 0, 0);
    iav_set_vout_flip(static_cast<uint8_t>(c.mirror + 8 * on), static_cast<int>(ch));
  }
  return 0;
}

int32_t set_3d_mode(uint32_t ch, const d1_3d_mode_t* req) {
  if (!req) return -1;
  if (req->input > 1) printk("d1_set_3d_mode: illegal input mode %d", static_cast<int>(req->input));
  if (req->output > 1)
    printk("d1_set_3d_mode: illegal output mode %d", static_cast<int>(req->output));
  constexpr uint32_t TABLE[2][2] = {{0, 1}, {0, 1}};
  // For legal values the result equals the output mode, whatever the input. An illegal value gives
  // 0, that is 2D, but is still recorded as it was passed.
  const uint32_t mode = req->input > 1 || req->output > 1 ? 0 : TABLE[req->input][req->output];
  d1_vout_t& c = st.ch[ch];
  bool changed;
  {
    d1::lock l;
    changed = c.mode_3d != mode;
    c.mode_3d = mode;
    c.in_3d = req->input;
    c.out_3d = req->output;
  }
  if (changed && vout_is_valid(ch)) {
    // The channel's own key is requested again; config_vout adds or removes the 3D bit according
    // to the mode just stored.
    const d1_vout_key_t k = d1::key_of(c);
    config_vout(ch, &k);
  }
  // Reports the chosen mode, not whether the configuration worked.
  return static_cast<int32_t>(mode);
}

// Keeps the pointer, so the listener must stay alive until it is removed. Adding one that is
// already listed succeeds without using a second slot.
int32_t add_listener(const d1_listener_t* l) {
  d1::lock g;
  for (const d1_listener_t* p : st.listeners)
    if (p == l) return 0;
  for (const d1_listener_t*& p : st.listeners) {
    if (!p) {
      p = l;
      return 0;
    }
  }
  // All ten taken: the caller must know its listener is not listed.
  return -1;
}

int32_t remove_listener(const d1_listener_t* l) {
  d1::lock g;
  for (const d1_listener_t*& p : st.listeners) {
    if (p == l) {
      p = nullptr;
      return 0;
    }
  }
  return -1;
}

int32_t get_vout_config(uint32_t ch, d1_vout_t* out) {
  if (!out) return -1;
  d1::lock l;
  *out = st.ch[ch];
  // A rotated LCD reports its first window as the viewer sees it: 320 by 240 at (0, 10) becomes
  // 240 by 320 at (10, 0). Only the caller's copy is swapped.
  if (out->device == D1_DEV_LCD && out->lcd_rotate == 1) {
    d1_rect_t& w = out->layer_win[0];
    std::swap(w.width, w.height);
    std::swap(w.x, w.y);
  }
  return 0;
}

int32_t check_vout_state(uint32_t ch, uint32_t kind) {
  const d1_vout_t& c = st.ch[ch];
  switch (kind) {
    case 1: return c.active && (c.layers & D1_LAYER_VIDEO) ? 1 : 0;
    case 2: return c.active && (c.layers & D1_LAYER_OSD) ? 2 : 0;
    case 0x10: return c.active;
    default: printk("d1_check_vout_state: unsupport layer"); return -1;
  }
}

int32_t set_osd_level(uint32_t ch, uint32_t level) {
  {
    d1::lock l;
    // Levels above 15 are stored as 15.
    st.osd[ch].level = level > 15 ? 15 : level;
  }
  level_write(ch);
  return 0;
}

// Works out the format again from the channel's scan type, which undoes an earlier set_format.
// Does nothing without the video layer.
int32_t restore_format(uint32_t ch) {
  d1_vout_t& c = st.ch[ch];
  if (!(c.layers & D1_LAYER_VIDEO)) return 0;
  const uint8_t fmt = d1::interlaced(c) ? D1_FMT_INTL : D1_FMT_PROG;
  iav_set_vout_format(fmt, c.frame_rate, static_cast<int>(ch));
  d1::lock l;
  c.format = fmt;  // the format sent, as the DSP has it
  return 0;
}

int32_t set_format(uint32_t ch, uint32_t fmt) {
  d1_vout_t& c = st.ch[ch];
  if (!(c.layers & D1_LAYER_VIDEO) || c.format == D1_FMT_BG_PROG || c.format == D1_FMT_BG_INTL)
    return 0;
  iav_set_vout_format(static_cast<uint8_t>(fmt), c.frame_rate, static_cast<int>(ch));
  d1::lock l;
  c.format = static_cast<uint8_t>(fmt);
  return 0;
}

// ---- the module's operations ----

int32_t d1_init() {
  // Clears the listeners as well, so they must be added after this.
  std::memset(&st, 0, sizeof st);
  const T_CMTX cmtx{0, 0};
  const ER_ID id = acre_mtx(&cmtx);
  if (id <= 0) {
    printk("Display d1_init: cannot create mutex");
    return -1;
  }
  // Must be stored before the first lock below, which uses this mutex.
  st.mtx = static_cast<int16_t>(id);
  int32_t rc;
  {
    d1::lock l;
    st.osd[0].level = st.osd[1].level = 15;
    rc = d1::take_colour_table();
    if (rc < 0) {
      printk("Display d1_init: allocate yuv table fail");
      return -1;
    }
    d1_vout_t& c0 = st.ch[0];
    c0.device = D1_DEV_NONE;
    c0.layers = 0;
    c0.clock_mode = 1;
    // Sent to the DSP as well as recorded, so both start with channel 0 off.
    iav_set_vout_format(D1_FMT_OFF, 0, 0);
    c0.format = D1_FMT_OFF;
    st.hdmi_checks = 5;
  }
  return rc;
}

int32_t d1_create(uintptr_t, uintptr_t) {
  st.created = 1;
  return 0;
}
int32_t d1_release(uintptr_t, uintptr_t) {
  st.created = 0;
  return 0;
}

// The parameters differ from those of d1_get: the number of HDMI checks can only be set here,
// while the dual output and the shown buffer can only be read there.
int32_t d1_set(uintptr_t id, uintptr_t value) {
  d1::lock l;
  switch (id) {
    case D1_PARAM_DOUBLE_BUFFER: st.double_buffer = static_cast<uint32_t>(value); return 0;
    case D1_PARAM_HDMI_CHECKS: st.hdmi_checks = static_cast<uint32_t>(value); return 0;
    default: return -1;
  }
}

int32_t d1_get(uintptr_t id, uintptr_t out) {
  auto* o = reinterpret_cast<uint32_t*>(out);
  if (!o) return -1;
  switch (id) {
    case D1_PARAM_DOUBLE_BUFFER: *o = st.double_buffer; return 0;
    case D1_PARAM_DUAL_OUTPUT: *o = st.dual_output; return 0;
    case D1_PARAM_SHOWN_BUFFER: *o = st.osd[0].shown; return 0;
    default: return -1;
  }
}

template <class T>
T* arg(uintptr_t a) {
  return reinterpret_cast<T*>(a);
}

int32_t d1_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  // Commands that name a channel refuse any other.
  const auto ch = static_cast<uint32_t>(a1);
  // The first switch only checks the channel. A new command that uses a1 as a channel must be
  // listed here too, or an out-of-range value would index past the state arrays. Commands that
  // pass a pointer in a1 must stay out.
  switch (cmd) {
    case D1_CHECK_VOUT_STATE:
    case D1_CONFIG_VOUT:
    case D1_ENABLE_LAYERS:
    case D1_DISABLE_LAYERS:
    case D1_CLEAR_OSD:
    case D1_SWAP_OSD:
    case D1_SET_OSD_SIZE:
    case D1_SET_SUBMODE:
    case D1_VOUT_SHUTDOWN:
    case D1_SET_OSD_LEVEL:
    case D1_GET_VOUT_CONFIG:
    case D1_RESTORE_FORMAT:
    case D1_SET_FORMAT:
    case D1_RESET_VIDEO_WINDOW:
    case D1_SET_VIDEO_WINDOW:
    case D1_SET_CLOCK_MODE:
    case D1_SET_OSD_SIZE_ENTRY:
    case D1_REMOVE_OSD_SIZE_ENTRY:
    case D1_GET_OSD_SIZE:
    case D1_VOUT_IS_VALID:
    case D1_GET_OSD_CONFIG:
    case D1_GET_OSD_BUFFER:
    case D1_SET_VOUT_CSC:
    case D1_SET_3D_MODE:
      if (ch >= D1_CHANNELS) return -1;
      break;
    default: break;
  }
  switch (cmd) {
    case D1_CHECK_VOUT_STATE: return check_vout_state(ch, static_cast<uint32_t>(a2));
    case D1_IGNORED: return 0;
    case D1_CONFIG_VOUT: return config_vout(ch, arg<const d1_vout_key_t>(a2));
    case D1_ENABLE_LAYERS: return enable_layers(ch, static_cast<uint32_t>(a2));
    case D1_DISABLE_LAYERS: return disable_layers(ch, static_cast<uint32_t>(a2));
    case D1_SET_PALETTE: return d1::set_palette(arg<const vout_rgb>(a1), arg<const uint8_t>(a2));
    case D1_CLEAR_OSD: return d1::clear_osd(ch, static_cast<uint32_t>(a2));
    case D1_SWAP_OSD: return d1::swap_osd(ch);
    case D1_SET_OSD_SIZE: return d1::set_osd_size(ch, arg<const d1_size_t>(a2));
    case D1_SET_WINDOW: return d1::set_window(arg<d1_set_window_t>(a1));
    case D1_REMOVE_WINDOW: return d1::remove_window(arg<const d1_remove_window_t>(a1));
    case D1_SET_MULTI_WINDOW: return d1::set_multi_window(arg<d1_multi_window_t>(a1));
    case D1_REMOVE_MULTI_WINDOW: return d1::remove_multi_window(arg<const d1_vout_key_t>(a1));
    case D1_SET_SUBMODE: return submode_change(ch, static_cast<uint32_t>(a2));
    case D1_VOUT_SHUTDOWN: {
      // Only the device is switched off; the layers and the active flag stay in the record, unlike
      // with disable_layers.
      device_shutdown(ch, st.ch[ch].device);
      d1::lock l;
      st.ch[ch].device = D1_DEV_NONE;
      return 0;
    }
    case D1_HDMI_CHECK: return hdmi_check(arg<int32_t>(a1));
    case D1_SET_OSD_LEVEL: return set_osd_level(ch, static_cast<uint32_t>(a2));
    case D1_SET_MIRROR: return set_mirror(static_cast<uint32_t>(a1));
    case D1_SET_LCD_ROTATE: return set_lcd_rotate(static_cast<uint32_t>(a1));
    case D1_ADD_LISTENER: return add_listener(arg<const d1_listener_t>(a1));
    case D1_REMOVE_LISTENER: return remove_listener(arg<const d1_listener_t>(a1));
    case D1_GET_VOUT_CONFIG: return get_vout_config(ch, arg<d1_vout_t>(a2));
    case D1_RESTORE_FORMAT: return restore_format(ch);
    case D1_SET_FORMAT: return set_format(ch, static_cast<uint32_t>(a2));
    case D1_RESET_VIDEO_WINDOW: return d1::reset_video_window(ch);
    case D1_SET_VIDEO_WINDOW: return d1::set_video_window(ch, arg<const d1_video_window_t>(a2));
    case D1_SET_CLOCK_MODE: return set_clock_mode(ch, arg<const d1_clock_mode_t>(a2));
    case D1_NOP: return 0;
    case D1_SET_OSD_SIZE_ENTRY: return d1::set_osd_size_entry(ch, arg<const d1_osd_size_req_t>(a2));
    case D1_REMOVE_OSD_SIZE_ENTRY:
      return d1::remove_osd_size_entry(ch, arg<const d1_vout_key_t>(a2));
    case D1_GET_OSD_SIZE: return d1::get_osd_size(ch, arg<d1_size_t>(a2));
    case D1_VOUT_IS_VALID: return vout_is_valid(ch);
    case D1_VOUT0_RESTART: return vout0_restart();
    case D1_GET_OSD_CONFIG: {
      auto* out = arg<d1_osd_t>(a2);
      if (!out) return -1;
      d1::lock l;
      *out = st.osd[ch];
      return 0;
    }
    case D1_GET_OSD_BUFFER: {
      auto* out = arg<uintptr_t>(a2);
      if (!out) return -1;
      *out = reinterpret_cast<uintptr_t>(st.osd[ch].buf1);
      return 0;
    }
    case D1_SET_VOUT0_CSC:
      vout_set_csc(0, 0, arg<const uint32_t>(a1), arg<const uint32_t>(a2));
      return 0;
    case D1_SET_VOUT_CSC: return 0;
    case D1_SET_3D_MODE: return set_3d_mode(ch, arg<const d1_3d_mode_t>(a2));
    default: return -1;
  }
}

int32_t d1_op7(uintptr_t, uintptr_t) { return 0; }

}  // namespace

const MW_MODULE_DESC d1_display_desc{d1_init, d1_create, d1_release, d1_set,
                                     d1_get,  d1_func,   d1_op7};

// Compares two keys in which some fields may be left open: submode 0, and D1_DEV_ANY as device or
// flag, fit everything. D1_DEV_NONE fits nothing, not even itself. The top mode bit is ignored, so
// 0x8005 matches 5.
bool d1_key_match(const d1_vout_key_t& k, const d1_vout_key_t& s) {
  if (k.device == D1_DEV_NONE || s.device == D1_DEV_NONE) return false;
  if ((k.mode & 0x7FFF) != (s.mode & 0x7FFF)) return false;
  if (k.device != s.device && k.device != D1_DEV_ANY && s.device != D1_DEV_ANY) return false;
  if (k.submode && s.submode && k.submode != s.submode) return false;
  if (k.flag != D1_DEV_ANY && s.flag != D1_DEV_ANY && k.flag != s.flag) return false;
  return true;
}
