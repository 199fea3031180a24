/*
 * Holds the registered video devices and forwards each public call to the matching driver
 * function. A driver fills in a structure of function pointers and registers it; the structure is
 * copied into reg, and later calls go through that copy. LCD, TV encoder, external output and HDMI
 * devices are kept per channel, while the YUV decoder and the two application sources have one
 * slot each. For the devices, a channel out of range or a null pointer gives a fixed answer,
 * usually -1, whereas the application sources must be registered before use.
 */
#include <cstring>

#include "hdmi.h"
#include "vdev.h"

namespace {

struct Registries {
  yuvdec_dev yuvdec;
  lcd_dev lcd[VDEV_CHANNELS];
  tve_dev tve[VDEV_CHANNELS];
  extvout_dev extvout[VDEV_CHANNELS];
  hdmi_dev hdmi[VDEV_CHANNELS];
  vinsrc_sensor_desc sensor;
  vinsrc_yuvdec_desc yuvsrc;
};
// Starts zeroed, so every operation is null and reads as absent until a driver registers.
Registries reg{};

// The slot is cleared before the copy, so a second registration replaces the first whole.
template <typename T>
int put(T& slot, const T* d) {
  // A null descriptor is refused before the clear, so the registration already there survives. The
  // copy is shallow: whatever a device's pointers refer to must outlive the registration.
  if (!d) return -1;
  std::memset(&slot, 0, sizeof slot);
  std::memcpy(&slot, d, sizeof slot);
  return 0;
}
template <typename T>
int clear(T& slot) {
  std::memset(&slot, 0, sizeof slot);
  return 0;
}

template <typename T>
T* slot(T (&arr)[VDEV_CHANNELS], uint32_t ch) {
  // Checks only the channel. The entry is returned even when no device is registered, so callers
  // must also test the pointer they are about to use.
  return ch < VDEV_CHANNELS ? &arr[ch] : nullptr;
}

// Calls an operation of a channel's device: the operation's own answer, -1 when not there.
template <typename T, typename Op, typename... A>
int own(T (&arr)[VDEV_CHANNELS], uint32_t ch, Op T::*op, A... a) {
  // The driver receives the registry's copy of its structure as first argument, not the one it
  // passed in. A driver that itself answers -1 can't be told apart from a missing one.
  T* d = slot(arr, ch);
  if (!d || !(d->*op)) return -1;
  return (d->*op)(d, a...);
}
// The same where the dispatch answers 0 after the call.
template <typename T, typename Op, typename... A>
int zero(T (&arr)[VDEV_CHANNELS], uint32_t ch, Op T::*op, A... a) {
  // The driver's own answer is dropped, so 0 means only that the operation was called, not that it
  // succeeded.
  T* d = slot(arr, ch);
  if (!d || !(d->*op)) return -1;
  (d->*op)(d, a...);
  return 0;
}

}  // namespace

int yuvdec_register(const yuvdec_dev* d) { return put(reg.yuvdec, d); }
int yuvdec_unregister() { return clear(reg.yuvdec); }
int lcd_register(uint32_t ch, const lcd_dev* d) {
  return ch < VDEV_CHANNELS ? put(reg.lcd[ch], d) : -1;
}
int lcd_unregister(uint32_t ch) { return ch < VDEV_CHANNELS ? clear(reg.lcd[ch]) : -1; }
int tve_register(uint32_t ch, const tve_dev* d) {
  return ch < VDEV_CHANNELS ? put(reg.tve[ch], d) : -1;
}
int tve_unregister(uint32_t ch) { return ch < VDEV_CHANNELS ? clear(reg.tve[ch]) : -1; }
int extvout_register(uint32_t ch, const extvout_dev* d) {
  return ch < VDEV_CHANNELS ? put(reg.extvout[ch], d) : -1;
}
int extvout_unregister(uint32_t ch) { return ch < VDEV_CHANNELS ? clear(reg.extvout[ch]) : -1; }
// Replaces the whole entry, its listener list included, so listeners have to be added after the
// device is registered.
int hdmi_register(uint32_t ch, const hdmi_dev* d) {
  return ch < VDEV_CHANNELS ? put(reg.hdmi[ch], d) : -1;
}
int hdmi_unregister(uint32_t ch) { return ch < VDEV_CHANNELS ? clear(reg.hdmi[ch]) : -1; }
// Points into the registry, so the pointer stays usable over a new registration while its contents
// change. It is null only for a channel out of range.
hdmi_dev* hdmi_get_dev(uint32_t ch) { return slot(reg.hdmi, ch); }
int vinsrc_sensor_register(const vinsrc_sensor_desc* d) { return put(reg.sensor, d); }
int vinsrc_sensor_unregister() { return clear(reg.sensor); }
int vinsrc_yuvdec_register(const vinsrc_yuvdec_desc* d) { return put(reg.yuvsrc, d); }
int vinsrc_yuvdec_unregister() { return clear(reg.yuvsrc); }

// ---- YUV decoder ----
int yuvdec_init_dev() { return reg.yuvdec.init_dev ? reg.yuvdec.init_dev() : -1; }
int yuvdec_set_format(uint32_t a, uint32_t b) {
  return reg.yuvdec.set_format ? reg.yuvdec.set_format(a, b) : -1;
}
int yuvdec_get_info(void* out) {
  if (!reg.yuvdec.get_info) return -1;
  // The driver's answer is ignored here, unlike in yuvdec_detect_std, which passes it on.
  reg.yuvdec.get_info(out);
  return 0;
}
int yuvdec_detect_std(uint8_t* out) { return reg.yuvdec.detect_std ? reg.yuvdec.detect_std(out) : -1; }
int yuvdec_op4() { return reg.yuvdec.op4 ? reg.yuvdec.op4() : -1; }
// With no decoder the answer is 0x80, the same as adv7403_get_lock gives before its setup, so a
// caller needs one test for both.
int yuvdec_get_lock() { return reg.yuvdec.get_lock ? reg.yuvdec.get_lock() : 0x80; }

// ---- LCD ----
int lcd_config(uint32_t ch, uint32_t mode, uint32_t flag) { return own(reg.lcd, ch, &lcd_dev::config, mode, flag); }
int lcd_set_brightness(uint32_t ch, uint32_t v) { return zero(reg.lcd, ch, &lcd_dev::set_brightness, v); }
int lcd_set_contrast(uint32_t ch, uint32_t v) { return zero(reg.lcd, ch, &lcd_dev::set_contrast, v); }
int lcd_set_color_balance(uint32_t ch, uint32_t v) {
  return zero(reg.lcd, ch, &lcd_dev::set_color_balance, v);
}
int lcd_op4(uint32_t ch) { return zero(reg.lcd, ch, &lcd_dev::off); }
int lcd_set_flip(uint32_t ch, uint32_t on) { return zero(reg.lcd, ch, &lcd_dev::set_flip, on); }
int lcd_op6(uint32_t ch, uint32_t v) { return zero(reg.lcd, ch, &lcd_dev::op6, v); }
int lcd_set_mode_flag(uint32_t ch, uint32_t flag) { return zero(reg.lcd, ch, &lcd_dev::set_mode_flag, flag); }
int lcd_op8(uint32_t ch, uint32_t* w) { return zero(reg.lcd, ch, &lcd_dev::op8, w); }
int lcd_op9(uint32_t ch, uint32_t* w) {
  lcd_dev* d = slot(reg.lcd, ch);
  // 0xFF stands for a missing operation here, where the other LCD calls use -1.
  return d && d->op9 ? d->op9(d, w) : 0xFF;
}

// ---- TV encoder ----
int tve_op0(uint32_t ch, uint32_t mode, uint32_t flag, uint32_t extra) {
  return own(reg.tve, ch, &tve_dev::config, mode, flag, extra);
}
int tve_op1(uint32_t ch) { return zero(reg.tve, ch, &tve_dev::off); }
int tve_set_output_bit(uint32_t ch, uint32_t on) { return zero(reg.tve, ch, &tve_dev::set_output_bit, on); }
int tve_op3(uint32_t ch, uint32_t flag) { return zero(reg.tve, ch, &tve_dev::set_mode_flag, flag); }
int tve_ntsc_setup(uint32_t ch, uint32_t a, uint32_t b) { return zero(reg.tve, ch, &tve_dev::ntsc_setup, a, b); }
int tve_pal_setup(uint32_t ch, uint32_t a, uint32_t b) { return zero(reg.tve, ch, &tve_dev::pal_setup, a, b); }

// ---- external video output ----
namespace {
// The op index isn't range-checked, so it must be a constant within the device's op array; the
// callers below pass 1, 4 and 6. Arguments an operation doesn't take are passed as 0.
int ext(uint32_t ch, unsigned op, uint32_t a, uint32_t b, uint32_t c) {
  extvout_dev* d = slot(reg.extvout, ch);
  if (!d || !d->op[op]) return -1;
  d->op[op](d, a, b, c);
  return 0;
}
}  // namespace
int extvout_op1(uint32_t ch, uint32_t a, uint32_t b, uint32_t c) { return ext(ch, 1, a, b, c); }
int extvout_op4(uint32_t ch) { return ext(ch, 4, 0, 0, 0); }
int extvout_op6(uint32_t ch, uint32_t flag) { return ext(ch, 6, flag, 0, 0); }

// ---- HDMI ----
int hdmi_dev_init(uint32_t ch, uint32_t a, uint32_t b, uint32_t c, uint32_t e) {
  return own(reg.hdmi, ch, &hdmi_dev::init, a, b, c, e);
}
int hdmi_dev_config_video(uint32_t ch, uint32_t mode, uint32_t flag) {
  return own(reg.hdmi, ch, &hdmi_dev::config_video, mode, flag);
}
int hdmi_dev_set_audio(uint32_t ch, uint32_t ca, uint32_t rate) {
  return zero(reg.hdmi, ch, &hdmi_dev::set_audio, ca, rate);
}
int hdmi_dev_shutdown(uint32_t ch) { return zero(reg.hdmi, ch, &hdmi_dev::shutdown); }
int hdmi_test_pattern(uint32_t ch, uint32_t p) { return zero(reg.hdmi, ch, &hdmi_dev::test_pattern, p); }
int hdmi_set_mode_flag(uint32_t ch, uint32_t f) { return zero(reg.hdmi, ch, &hdmi_dev::set_mode_flag, f); }
int hdmi_cable_check(uint32_t ch) { return own(reg.hdmi, ch, &hdmi_dev::cable_check); }
int hdmi_dev_read_edid(uint32_t ch, uint32_t segment, uint32_t offset, uint8_t* buf) {
  return own(reg.hdmi, ch, &hdmi_dev::read_edid, segment, offset, buf);
}
int hdmi_set_csc(uint32_t ch, uint32_t kind) {
  hdmi_dev* d = slot(reg.hdmi, ch);
  // 0xFFFF means there is no such operation; any other answer is the driver's.
  return d && d->set_csc ? d->set_csc(d, kind) : 0xFFFF;
}
int hdmi_op10(uint32_t ch, uint32_t word, uint16_t value, void* ptr) {
  // The record lives on this stack frame, so the driver must copy what it needs before returning.
  // The same holds in hdmi_op11, whose record ends in a word instead of a pointer.
  hdmi_rec_p r{word, value, ptr};
  return zero(reg.hdmi, ch, &hdmi_dev::op10, &r);
}
int hdmi_op11(uint32_t ch, uint32_t word, uint16_t value, uint32_t word2) {
  hdmi_rec_w r{word, value, word2};
  return zero(reg.hdmi, ch, &hdmi_dev::op11, &r);
}
int hdmi_hotplug_query(uint32_t ch) { return own(reg.hdmi, ch, &hdmi_dev::hotplug_query); }
int hdmi_get_3d_struct(uint32_t ch, uint32_t mode, uint32_t aspect) {
  hdmi_dev* d = slot(reg.hdmi, ch);
  // A missing operation reads as 0, so it can't be told apart from a driver answering 0.
  return d && d->get_3d_struct ? d->get_3d_struct(d, mode, aspect) : 0;
}
int hdmi_get_state(uint32_t ch, uint8_t* out) {
  hdmi_dev* d = slot(reg.hdmi, ch);
  if (!d || !d->state || !out) return -1;
  // Copies a fixed HDMI_STATE_SIZE bytes, so both the driver's state and the caller's buffer must
  // be at least that long.
  std::memcpy(out, d->state, HDMI_STATE_SIZE);
  return 0;
}
uint32_t hdmi_get_cec_phys_addr(uint32_t ch) {
  hdmi_dev* d = slot(reg.hdmi, ch);
  // With no sink data the answer is 0xFFFF, the CEC value for an invalid physical address.
  if (!d || !d->sink) return 0xFFFF;
  const hdmi_sink_caps* c = static_cast<const hdmi_sink_caps*>(d->sink);
  // High byte first: bytes 0x10 and 0x00 give 0x1000, the address 1.0.0.0.
  return uint32_t{c->phys[0]} << 8 | c->phys[1];
}
uint32_t hdmi_get_reserved(uint32_t ch, unsigned which) {
  hdmi_dev* d = slot(reg.hdmi, ch);
  return d && which < 2 ? d->reserved[which] : 0;
}
int hdmi_add_listener(uint32_t ch, hdmi_listener fn) {
  hdmi_dev* d = slot(reg.hdmi, ch);
  // Null marks a free slot, so it can't be added as a listener. The same function added twice
  // takes two slots.
  if (!d || !fn) return -1;
  for (hdmi_listener& l : d->listener) {
    if (!l) {
      l = fn;
      return 0;
    }
  }
  // Four slots: a fifth listener is refused rather than overwriting one.
  return -1;
}
int hdmi_remove_listener(uint32_t ch, hdmi_listener fn) {
  hdmi_dev* d = slot(reg.hdmi, ch);
  if (!d) return -1;
  // Clears every slot holding the function and returns 0 even when there was none. Slots aren't
  // compacted; hdmi_add_listener fills the first gap.
  for (hdmi_listener& l : d->listener)
    if (l == fn) l = nullptr;
  return 0;
}

// ---- application sources: registered before the application uses them ----
int vinsrc_sensor_setup() { return reg.sensor.setup(); }
// These calls don't test the pointer first, so the registered descriptor has to supply every
// operation the application uses.
int vinsrc_sensor_check_sel(uint32_t sel, uint32_t mask) { return reg.sensor.check_sel(sel, mask); }
int vinsrc_sensor_mode_param(uint32_t mode, void* out) { return reg.sensor.mode_param(mode, out); }
void* vinsrc_sensor_get_size_table() { return reg.sensor.get_size_table(); }
int vinsrc_sensor_res_text() { return reg.sensor.res_text(); }
int vinsrc_sensor_stamp_size(uint32_t mode) { return reg.sensor.stamp_size(mode); }
int vinsrc_yuvdec_setup() { return reg.yuvsrc.setup(); }
// The numbered names stand for operations in order: op1 is default_input, op2 is check_sel and op3
// is signal_check.
int vinsrc_yuvdec_op1(uint8_t* m, uint8_t* k) { return reg.yuvsrc.default_input(m, k); }
int vinsrc_yuvdec_op2(uint32_t sel, uint32_t mask) { return reg.yuvsrc.check_sel(sel, mask); }
int vinsrc_yuvdec_op3(uint8_t* m, uint8_t* k) { return reg.yuvsrc.signal_check(m, k); }

int extvout_class_init() { return 0; }
