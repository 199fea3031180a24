// The standard entities' controls: the camera terminal (none offered), the processing unit's five
// picture controls, the video-control interface's power mode and request error code, and the
// microphone's feature unit (mute and volume in 1/256 dB).
#include <algorithm>
#include <array>

#include "printk.h"
#include "system.h"
#include "uavc_priv.h"
#include "usb/uavc.h"

namespace {

using uavc::Request;

// Joins the bytes low first, so data 34 12 gives 0x1234; the shift binds tighter than the OR. Both
// callers run set_size_ok(r, 2) before this, so they only reach the two-byte case.
uint16_t value16(const Request& r) {
  return static_cast<uint16_t>(r.length() >= 2 ? r.data[0] | r.data[1] << 8
                                               : (r.length() ? r.data[0] : 0));
}

// A SET_CUR whose data stage is not the control's size is refused.
bool set_size_ok(const Request& r, uint16_t size) {
  if (r.length() == size) return true;
  // The refusal is sent here, so a caller that gets false must return without acking or stalling
  // again.
  uavc::stall(uavc::ERR_INVALID_VALUE);
  return false;
}

// Signed values arrive already cast to their 16-bit pattern: a minimum of -256 is 0xFF00 and
// leaves as 00 FF. The buffer is overwritten by each answer that shares it.
void answer16(const Request& r, std::array<uint8_t, 64>& buf, uint16_t v) {
  put_le16(buf.data(), v);
  uavc::answer(r, std::span(buf.data(), 2));
}

void answer8(const Request& r, std::array<uint8_t, 64>& buf, uint8_t v) {
  buf[0] = v;
  uavc::answer(r, std::span(buf.data(), 1));
}

// ---- processing unit ----

struct PuControl {
  // Matched against the request's selector by pu_control, so it must be unique in the table.
  uint8_t selector;
  const char* name;
  const char* fn;
  // A negative min also makes pu_request read the host's value as signed.
  int16_t min, max, def;
  int32_t (*get)();
  void (*set)(int32_t);
  // Posted after each accepted SET_CUR.
  uint32_t msg;
};
constexpr PuControl PU[] = {
    {0x02, "brightness", "uvc_pu_process_brightness_control", -256, 256, 0, uavc_get_brightness,
     uavc_set_brightness, 0x0E},
    {0x03, "contrast", "uvc_pu_process_contrast_control", 0, 256, 64, uavc_get_contrast,
     uavc_set_contrast, 0x10},
    {0x06, "hue", "uvc_pu_process_hue_control", -128, 128, 0, uavc_get_hue, uavc_set_hue, 0x11},
    {0x07, "saturation", "uvc_pu_process_saturation_control", 0, 256, 64, uavc_get_saturation,
     uavc_set_saturation, 0x0D},
    {0x08, "sharpness", "uvc_pu_process_sharpness_control", 0, 5, 0, uavc_get_sharpness,
     uavc_set_sharpness, 0x0C},
};

// One answer buffer per group: the processing unit, the video-control interface and the feature
// unit.
std::array<uint8_t, 64> pu_ans, oc_ans, fu_ans;
FW_BSS(pu_ans);
FW_BSS(oc_ans);
FW_BSS(fu_ans);

// A value outside the announced range is brought inside it: the application indexes tables
// with some of them.
int32_t clamp(const PuControl& c, int32_t v) {
  if (v > c.max) {
    printk("[Warning] %s(%d) > %d, set to %d.", c.name, v, c.max, c.max);
    return c.max;
  }
  if (v < c.min) {
    printk("[Warning] %s(%d) < %d, set to %d.", c.name, v, c.min, c.min);
    return c.min;
  }
  return v;
}

void pu_request(const PuControl& c, const Request& r) {
  switch (r.request()) {
    // The cast keeps the low 16 bits, so -10 goes out as 0xFFF6 whether the getter returns it
    // sign-extended or as the zero-extended pattern SET_CUR stored.
    case uavc::GET_CUR: return answer16(r, pu_ans, static_cast<uint16_t>(c.get()));
    case uavc::GET_MIN: return answer16(r, pu_ans, static_cast<uint16_t>(c.min));
    case uavc::GET_MAX: return answer16(r, pu_ans, static_cast<uint16_t>(c.max));
    case uavc::GET_RES: return answer16(r, pu_ans, 1);
    case uavc::GET_DEF:
      if (c.selector == 0x03) printk("Contrast Control : GET_DEF.");
      return answer16(r, pu_ans, static_cast<uint16_t>(c.def));
    // Bit 0 announces GET and bit 1 SET; 3 matches the two directions handled here.
    case uavc::GET_INFO: return answer8(r, pu_ans, 3);
    case uavc::SET_CUR: {
      // Must come before value16, which would turn a short data stage into a value instead of
      // refusing it.
      if (!set_size_ok(r, 2)) return;
      const uint16_t raw = value16(r);
      // The signed controls take the pattern as a signed value, the others as unsigned.
      const int32_t v = c.min < 0 ? static_cast<int16_t>(raw) : raw;
      // For hue, 0xFF00 reads as -256 and is kept as -128. For contrast, 0xFFFF reads as 65535 and
      // is kept as 256; read as signed it would be -1 and end up as 0.
      const int32_t kept = clamp(c, v);
      // Stored as the host's 16-bit pattern, zero-extended.
      c.set(static_cast<uint16_t>(kept));
      // Posted once the setter has run, so the new value is in place before the message goes out.
      uavc::post(c.msg);
      uavc::ack();
      return;
    }
    default:
      printk("%s() : Unknown bRequest = 0x%X", c.fn, r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

// ---- feature unit ----

struct FeatureUnit {
  // mute is held to 0 or 1 by fu_mute. mid keeps the host's byte unchanged and is only read back
  // by GET_CUR.
  uint8_t mute, mid;
  uint16_t volume;  // 0 to 64
  int16_t db256;    // what the host set, in 1/256 dB
};
// The starting pair agrees: volume_of(INT16_MIN) is 0.
FeatureUnit fu{0, 0, 0, INT16_MIN};

// Whole decibels (the high byte) to the input's 0 to 64.
uint16_t volume_of(int16_t db256) {
  // The signed high byte rounds down to whole decibels: -6.5 dB is 0xF980, whose high byte is -7.
  const int v = static_cast<int8_t>(static_cast<uint16_t>(db256) >> 8);
  // Maps -128..127 onto 0..64, with 0 dB at 32. It relies on division truncating toward zero: -128
  // * 32 / 127 gives -32 and so 0, where rounding down would give -1 and wrap to 65535.
  return static_cast<uint16_t>(32 + v * 32 / 127);
}

void fu_mute(const Request& r) {
  switch (r.request()) {
    case uavc::GET_CUR: return answer8(r, fu_ans, fu.mute);
    case uavc::SET_CUR: {
      if (!set_size_ok(r, 1)) return;
      uint8_t m = r.data[0];
      if (m > 1) {
        printk("[Warning] mute(%d) > 1, set to 1.", m);
        m = 1;
      }
      fu.mute = m;
      // Muting sends 0 to the input but leaves fu.volume alone, so unmuting can bring the earlier
      // level back.
      uavc_set_ain_volume(m == 1 ? 0 : static_cast<uint8_t>(fu.volume));
      uavc::post(0x2F);
      uavc::ack();
      return;
    }
    default:
      printk("uac_fu_process_mute_control() : Unknown bRequest = 0x%X", r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

void fu_volume(const Request& r) {
  switch (r.request()) {
    // Answers what the host set, not the 0 to 64 level, because the conversion drops the low byte
    // and could not be reversed.
    case uavc::GET_CUR: return answer16(r, fu_ans, static_cast<uint16_t>(fu.db256));
    // As signed 1/256 dB steps, 0x8000 is -128 dB and 0x7FFF just under +128 dB. This is the whole
    // int16_t range, so SET_CUR has nothing to clamp.
    case uavc::GET_MIN: return answer16(r, fu_ans, 0x8000);
    case uavc::GET_MAX: return answer16(r, fu_ans, 0x7FFF);
    case uavc::GET_RES: return answer16(r, fu_ans, 1);
    case uavc::SET_CUR: {
      if (!set_size_ok(r, 2)) return;
      fu.db256 = static_cast<int16_t>(value16(r));
      // Derived from db256, so the two fields must be updated together.
      fu.volume = volume_of(fu.db256);
      uavc_set_ain_volume(static_cast<uint8_t>(fu.volume));
      uavc::post(0x2F);
      uavc::ack();
      return;
    }
    default:
      printk("uac_fu_process_volume_control() : Unknown bRequest = 0x%X", r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

void fu_mid(const Request& r) {
  switch (r.request()) {
    case uavc::GET_CUR: return answer8(r, fu_ans, fu.mid);
    // Read as signed bytes, 0x80 and 0x7F are -128 and 127. Every byte is in range, so SET_CUR
    // checks only the size.
    case uavc::GET_MIN: return answer8(r, fu_ans, 0x80);
    case uavc::GET_MAX: return answer8(r, fu_ans, 0x7F);
    case uavc::GET_RES: return answer8(r, fu_ans, 1);
    case uavc::SET_CUR:
      if (!set_size_ok(r, 1)) return;
      fu.mid = r.data[0];
      printk("                mid = 0x%X.", fu.mid);
      uavc::ack();
      return;
    default:
      printk("uac_fu_process_volume_control() : Unknown bRequest = 0x%X", r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

// ---- the video-control interface ----

void power_mode_control(const Request& r) {
  switch (r.request()) {
    case uavc::SET_CUR:
      printk("Power Mode Control : UVC_SET_CUR.");
      uavc::ack();
      return;
    case uavc::GET_CUR:
      printk("Power Mode Control : UVC_GET_CUR.");
      return answer8(r, oc_ans, uavc::power_mode());
    case uavc::GET_INFO: printk("Power Mode Control : GET_INFO."); return answer8(r, oc_ans, 3);
    default:
      printk("process_power_mode_control() : Unknown VC request (0x%X)", r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

void error_code_control(const Request& r) {
  switch (r.request()) {
    case uavc::GET_CUR:
      printk("Request Error Code Control : UVC_GET_CUR.");
      return answer8(r, oc_ans, uavc::error_code());
    case uavc::GET_INFO:
      printk("Request Error Code Control : GET_INFO.");
      // Only the GET bit is set: there is no SET_CUR case, so a write ends in the default stall.
      return answer8(r, oc_ans, 1);
    default:
      printk("process_request_error_code_control() : Unknown VC request (0x%X)", r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

}  // namespace

namespace uavc {

void it_control(const Request& r) {
  const uint8_t s = r.selector();
  // Decides only whether the selector is logged; the request is stalled either way.
  if (s == 0x00 || s == 0x0C || s > 0x11) printk("Unknown Control Selector(0x%X)", s);
  stall(ERR_INVALID_CONTROL);
}

void pu_control(const Request& r) {
  const uint8_t s = r.selector();
  // The handler has answered, acked or stalled by the time it returns, so the loop must not go on
  // to the stall below.
  for (const PuControl& c : PU)
    if (c.selector == s) return pu_request(c, r);
  // Selectors from 0x01 to 0x12 that are absent from PU are stalled without a log line.
  if (s == 0x00 || s > 0x12) printk("Unknown PU Control Selector(0x%X)", s);
  stall(ERR_INVALID_CONTROL);
}

void oc_control(const Request& r) {
  // The low byte of the index is the interface number. Interface 1 is video streaming, whose
  // requests go to the probe and commit code.
  const uint8_t intf = static_cast<uint8_t>(r.index() & 0xFF);
  if (intf == 1) return vs_control(r);
  if (intf != 0) {
    printk("Unknown interface ID 0x%X.", intf);
    stall(ERR_INVALID_UNIT);
    return;
  }
  switch (r.selector()) {
    case 0x01: return power_mode_control(r);
    case 0x02: return error_code_control(r);
    default:
      printk("process_video_control_request() : Unknown VS Control Selector(0x%X)", r.selector());
      stall(ERR_INVALID_CONTROL);
      return;
  }
}

void fu_control(const Request& r) {
  switch (r.selector()) {
    case 0x01: return fu_mute(r);
    case 0x02: return fu_volume(r);
    case 0x04: return fu_mid(r);
    default:
      printk("Unknown Control Selector(0x%X)", r.selector());
      stall(ERR_INVALID_CONTROL);
      return;
  }
}

}  // namespace uavc

uint8_t uac_get_mute() { return fu.mute; }
// Gives the host's setting in 1/256 dB, not the 0 to 64 level sent to the input.
int16_t uac_get_volume_db256() { return fu.db256; }
