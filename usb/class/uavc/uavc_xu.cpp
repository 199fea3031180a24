// The two extension units of the video class: the maker's unit (entity 0xF0), through which the
// PC tools read and change nearly every camera setting, and the UVC extension unit (entities 10
// to 12) that a standard UVC host driver enumerates. Handlers only store into the control state
// and post the application's message; the application applies the settings.
#include <algorithm>
#include <cstring>
#include <utility>

#include "arch/dram.h"
#include "drv_time.h"
#include "kernel.h"
#include "printk.h"
#include "system.h"
#include "uavc_priv.h"
#include "uavc_state.h"
#include "usb/uavc.h"

namespace {

using uavc::Request;
using uavc::uavc_ctrl_state;

// maker_has turns down selectors of 90 and up before it searches its list, so a case added to
// maker() beyond 89 needs this raised. UVC_SELECTORS both sizes the UVC handler table and bounds
// the index into it.
constexpr uint32_t MAKER_SELECTORS = 90, UVC_SELECTORS = 32;
// Has to stay equal to the size of gamma_curve in the control state, because both copies of the
// curve use it, and must not exceed REQ_DATA, the size of the answer buffer.
constexpr uint32_t GAMMA_SIZE = 1540;

// Scratch memory of both units. The maker unit's handlers take no arguments and find their request
// here, so the helpers that go through cur work only while xu_control is running. The UVC unit's
// handlers get the request as an argument and use only uvc_ans.
struct XuContext {
  // The request in progress, as its handler sees it.
  const Request* cur;
  // Points at the caller's buffer and is not a copy, unlike setup.
  const uint8_t* data;
  uint8_t setup[8];
  // Outlives the request: a SET of selector 56 leaves its word here for a later GET to fetch.
  uint32_t xu56_value;
  // Big enough for the gamma curve and for any wLength the request buffer lets through.
  alignas(4) uint8_t ans[uavc::REQ_DATA];
  // The longest answer built here is the firmware one, ten words or 40 bytes.
  alignas(4) uint8_t uvc_ans[64];
};
XuContext xc;
FW_BSS(xc);

uavc_ctrl_state& st() { return uavc::state(); }

// ---- the maker unit's helpers ----

uint8_t breq() { return xc.cur->request(); }
uint16_t wlen() { return xc.cur->length(); }
// Word n of the host's data, little-endian: w(2) is bytes 8 to 11. wLength is not looked at here,
// so a handler that depends on it tests wlen() itself.
uint32_t w(unsigned n) { return get_le32(xc.data + 4 * n); }
// The maker's selectors share one answer buffer. Without this, the gaps of a short or sparse
// answer would carry bytes of an earlier one.
void clear64() { std::memset(xc.ans, 0, 64); }
// n is the length the device means to answer; xu_send holds it against wLength and the buffer's
// size.
void send(uint32_t n) { uavc::xu_send(*xc.cur, xc.ans, n, sizeof xc.ans); }
void status() { uavc::ack(); }
void post(uint32_t code) { uavc::post(code); }

void answer_word(uint32_t v) {
  clear64();
  put_le32(xc.ans, v);
  send(4);
}

// The longest record passed here is 11 words, 44 bytes, which stays within the 64 bytes cleared.
void answer_words(const uint32_t* v, unsigned n) {
  clear64();
  for (unsigned i = 0; i < n; ++i) put_le32(xc.ans + 4 * i, v[i]);
  send(4 * n);
}

// The common shape: GET_CUR answers `get`, SET_CUR runs `set` (which answers whether to post),
// a status, then the message; other requests go unanswered.
template <class Get, class Set>
void value_ctl(Get get, Set set, uint32_t msg) {
  if (breq() == uavc::GET_CUR) return answer_word(get());
  if (breq() != uavc::SET_CUR) return;
  // Runs before the message is posted, so the application finds the new value in the state when it
  // handles the message.
  const bool accepted = set();
  status();
  // A msg of 0 means that the control has no message. Code 0x00 is also a real message, posted for
  // selector 5, so it cannot be sent through this path.
  if (accepted && msg) post(msg);
}

// A field taken from w0 whatever wLength is.
void plain_word(uint32_t& field, uint32_t msg) {
  // The comma stores the word and then yields true, so the message goes out even when the word is
  // 0.
  value_ctl([&] { return field; }, [&] { return field = w(0), true; }, msg);
}

// A field that wLength 4 sets from w0 and any other wLength sets to 0.
void word_or_zero(uint32_t& field, uint32_t msg) {
  value_ctl([&] { return field; }, [&] { return field = wlen() == 4 ? w(0) : 0, true; }, msg);
}

// A field that only wLength 4 sets; other lengths store nothing and post nothing.
void word_if4(uint32_t& field, uint32_t msg, uint32_t max = UINT32_MAX) {
  value_ctl([&] { return field; },
            [&] {
              if (wlen() != 4) return false;
              // Larger values are cut to max without a log line: selector 72 passes 1, so a host's
              // 5 is stored as 1.
              field = std::min(w(0), max);
              return true;
            },
            msg);
}

// The comparison is unsigned, so a host that sends -1 (0xFFFFFFFF) also ends at 64.
uint32_t clamp_volume(uint32_t v, const char* what) {
  if (v > 64) {
    printk("[Warning] audio %s volume(%d) > 64, set to 64.", what, v);
    return 64;
  }
  return v;
}

// ---- picture controls ----

int32_t limit(int32_t v, int32_t lo, int32_t hi) { return std::clamp(v, lo, hi); }
// The host sees 0 to 255 with 128 as the middle, while the state counts in steps of two around 0.
// A host's 200 is stored as (200 - 128) * 2 = 144 and read back as 128 + 144 / 2 = 200.
uint32_t brightness_wire() { return static_cast<uint32_t>(limit(128 + st().brightness / 2, 0, 255)); }
// The cast turns a negative contrast into a huge number, so it is reported as 255 and not as 0.
uint32_t contrast_wire() {
  return static_cast<uint32_t>(st().contrast) > 255 ? 255 : static_cast<uint32_t>(st().contrast);
}
// The state holds -128 to 127 when set through hue_from; the host sees it moved up by 128.
uint32_t hue_wire() { return static_cast<uint32_t>(limit(st().hue + 128, 0, 255)); }
uint32_t saturation_wire() {
  return static_cast<uint32_t>(st().saturation) > 256 ? 255
                                                      : static_cast<uint32_t>(st().saturation);
}
// The word is taken as signed, so one with its top bit set is limited to 0 and stored as -256.
void brightness_from(uint32_t v) {
  st().brightness = (limit(static_cast<int32_t>(v), 0, 255) - 128) * 2;
}
// Compared unsigned, unlike brightness and hue: a word with its top bit set ends at 255 and not at
// 0.
void contrast_from(uint32_t v) { st().contrast = static_cast<int32_t>(std::min<uint32_t>(v, 255)); }
void hue_from(uint32_t v) { st().hue = limit(static_cast<int32_t>(v), 0, 255) - 128; }
void saturation_from(uint32_t v) {
  st().saturation = static_cast<int32_t>(std::min<uint32_t>(v, 255));
}

// One picture control with a host-side scale of its own: wire turns the state into the host's
// number, from stores the host's number, and picture() runs the request around them.
struct Picture {
  uint32_t (*wire)();
  void (*from)(uint32_t);
  const char* name;
  // In the state's scale and not the host's: the brightness default 0 reads back as 128.
  int32_t def;
  int32_t uavc_ctrl_state::*field;
  uint32_t msg;
};
// maker() picks rows by position, 0 to 3 for selectors 41 to 44, so the order must be kept.
constexpr Picture PICTURE[] = {
    {brightness_wire, brightness_from, "brightness", 0, &uavc_ctrl_state::brightness, 0x0E},
    {contrast_wire, contrast_from, "contrast", 64, &uavc_ctrl_state::contrast, 0x10},
    {hue_wire, hue_from, "hue", 0, &uavc_ctrl_state::hue, 0x11},
    {saturation_wire, saturation_from, "saturation", 64, &uavc_ctrl_state::saturation, 0x0D},
};

// A SET of the wrong length is not refused: it puts the default in place, and the status and the
// message follow as for a good one.
void picture(const Picture& p) {
  if (breq() == uavc::GET_CUR) return answer_word(p.wire());
  if (breq() != uavc::SET_CUR) return;
  if (wlen() == 4) {
    p.from(w(0));
  } else {
    printk("[UAVC] Incorrect setting - default %s", p.name);
    // Written straight to the field, because from() would take the default for a number on the
    // host's scale and convert it again.
    st().*p.field = p.def;
  }
  status();
  post(p.msg);
}

// The host's 0 to 32 stands for -16 to 16 in the state, so 16 means no shift and 20 is stored as
// 4.
void wb_shift() {
  if (breq() == uavc::GET_CUR) return answer_word(static_cast<uint32_t>(limit(st().wb_shift + 16, 0, 32)));
  if (breq() != uavc::SET_CUR) return;
  uint32_t x = wlen() == 4 ? w(0) : 0;
  if (x > 32) {
    printk("[UAVC] white balance shift(%d) > 32, set to 32.", x);
    x = 32;
  }
  st().wb_shift = limit(static_cast<int32_t>(x) - 16, -16, 16);
  status();
  post(0x12);
}

void all_pictures() {
  if (breq() == uavc::GET_CUR) {
    // GET and SET share this order, with sharpness fourth and saturation last. Sharpness has no
    // host-side scale and travels as it is stored.
    const uint32_t v[5] = {brightness_wire(), contrast_wire(), hue_wire(),
                           static_cast<uint32_t>(st().sharpness), saturation_wire()};
    return answer_words(v, 5);
  }
  if (breq() != uavc::SET_CUR) return;
  brightness_from(w(0));
  post(0x0E);
  contrast_from(w(1));
  post(0x10);
  hue_from(w(2));
  post(0x11);
  // Sharpness is the one control here whose message is held back when the value has not changed;
  // the other four are posted each time.
  if (static_cast<int32_t>(w(3)) != st().sharpness) {
    st().sharpness = static_cast<int32_t>(w(3));
    post(0x0C);
  }
  saturation_from(w(4));
  post(0x0D);
  status();
}

// ---- record controls ----

void sensor_identity() {
  if (breq() == uavc::GET_CUR) return answer_words(st().sensor_serial, 11);
  if (breq() != uavc::SET_CUR) return;
  const bool take = wlen() >= 20;
  if (take) {
    uint32_t* s = st().sensor_serial;
    for (unsigned i = 0; i < 11; ++i) s[i] = w(i);
    // Words 0 to 2 are stored but not printed; each line prints its four words from the highest
    // index down.
    printk("sensor_sn = %X-%X-%X-%X", s[6], s[5], s[4], s[3]);
    printk("sensor_sn = %X-%X-%X-%X", s[10], s[9], s[8], s[7]);
  }
  status();
  if (take) post(0x25);
}

// Place in the answer to version index: places 4, 5 and 6 carry versions 5, 7 and 4, and the rest
// keep their own index. Both units use it, so their answers agree on the order.
constexpr uint8_t FW_ORDER[9] = {0, 1, 2, 3, 5, 7, 4, 6, 8};

void firmware_info() {
  uavc_read_fw_versions();
  clear64();
  for (unsigned i = 0; i < 9; ++i) put_le32(xc.ans + 4 * i, uavc_get_fw_version(FW_ORDER[i]));
  // The nine versions fill bytes 0 to 35 and this tenth word follows them, which makes the 40
  // bytes sent.
  put_le32(xc.ans + 36, st().booted_pri);
  send(40);
}

void bit_rate() {
  uint32_t* b = st().bitrate_rec;
  if (breq() == uavc::GET_CUR) return answer_words(b, 2);
  if (breq() != uavc::SET_CUR) return;
  // An empty SET means the defaults, 8000 and 0.
  if (wlen() == 0) {
    b[0] = 8000;
    b[1] = 0;
  } else {
    b[0] = w(0);
    // A SET of 4 bytes brings only the first word and clears the second, so an earlier value does
    // not linger.
    b[1] = wlen() >= 5 ? w(1) : 0;
  }
  status();
  post(0x03);
  printk("set bit rate = %d, quality to %d", b[0], b[1]);
}

// The third word of the record can be set but is not part of the GET answer, which holds the first
// two.
void two_values() {
  uint32_t* r = st().xu19_rec;
  if (breq() == uavc::GET_CUR) return answer_words(r, 2);
  if (breq() != uavc::SET_CUR) return;
  switch (wlen()) {
    case 4: r[0] = w(0), r[1] = 0, r[2] = 0; break;
    // With two words from the host the third becomes 1, with one word it becomes 0; only a 12-byte
    // SET chooses it freely.
    case 8: r[0] = w(0), r[1] = w(1), r[2] = 1; break;
    case 12: r[0] = w(0), r[1] = w(1), r[2] = w(2); break;
    // An empty SET or one of another length clears the record, and the message is still posted.
    default: r[0] = r[1] = r[2] = 0; break;
  }
  status();
  post(0x03);
}

void encode_size() {
  uavc_ctrl_state& s = st();
  if (breq() == uavc::GET_CUR) {
    const uint32_t v[2] = {s.h264_size, s.enc_size};
    return answer_words(v, 2);
  }
  if (breq() != uavc::SET_CUR) return;
  // The sizes change only while vin_device is 0. Otherwise they keep their values, yet the status
  // and the message still go out.
  if (s.vin_device != 0) {
    printk("[UAVC] xu_encode_size(): unsupported vin device %d.", s.vin_device);
  } else {
    // Each size is the low byte of a word. An empty SET gives 2 and 0, a 4-byte one sets the first
    // size and clears the second, and an 8-byte one sets both.
    s.h264_size = wlen() == 0 ? 2 : xc.data[0];
    s.enc_size = wlen() == 8 ? xc.data[4] : 0;
  }
  status();
  post(0x04);
  printk("set h264 size to %d, mjpeg size to %d.", s.h264_size, s.enc_size);
}

void osd() {
  if (breq() == uavc::GET_CUR) return answer_word(st().osd_value);
  if (breq() != uavc::SET_CUR) return;
  // Stays 0 when the length is wrong, and then nothing is posted.
  uint32_t msg = 0;
  if (wlen() != 4) {
    printk("[UAVC] xu_osd(): length(%d) must be 4.", wlen());
  } else {
    // Only the lowest byte decides: a word of 0x100 counts as off. On and off have separate
    // messages, 0x20 and 0x21.
    st().osd_value = xc.data[0] ? 1 : 0;
    msg = xc.data[0] ? 0x20 : 0x21;
  }
  status();
  if (msg) post(msg);
}

// GET packs the low byte of each of the four words into 4 bytes. SET ignores the host's data and
// stores a fixed record, so a GET after it answers 1, 2, 1, 2.
void four_words_fixed() {
  uint32_t* x = st().xu25_words;
  if (breq() == uavc::GET_CUR) {
    clear64();
    for (unsigned i = 0; i < 4; ++i) xc.ans[i] = static_cast<uint8_t>(x[i]);
    return send(4);
  }
  if (breq() != uavc::SET_CUR) return;
  const uint32_t v[4] = {1, 2, 1, 2};
  std::memcpy(x, v, sizeof v);
  status();
  post(0x05);
}

// Stores nothing but still completes a GET with 0 and a SET with its status, so the host is not
// left waiting.
void unsupported(const char* line) {
  printk("%s", line);
  if (breq() == uavc::GET_CUR) return answer_word(0);
  if (breq() == uavc::SET_CUR) status();
}

void gamma_curve() {
  if (breq() == uavc::GET_CUR) {
    // No clearing is needed first, since the curve fills the whole answer.
    std::memcpy(xc.ans, st().gamma_curve, GAMMA_SIZE);
    return send(GAMMA_SIZE);
  }
  if (breq() != uavc::SET_CUR) return;
  // The curve is replaced whole or not at all; any other length leaves the stored one in place and
  // posts nothing.
  const bool take = wlen() == GAMMA_SIZE;
  if (take) {
    std::memcpy(st().gamma_curve, xc.data, GAMMA_SIZE);
  } else {
    printk("xu_gamma_curve(): length should be %d, not %d.", GAMMA_SIZE, wlen());
  }
  status();
  if (take) post(0x31);
}

void audio_input() {
  uavc_ctrl_state& s = st();
  if (breq() == uavc::GET_CUR) {
    clear64();
    // The answer is three bytes and a fourth that clear64 left at 0, the same layout a SET uses.
    xc.ans[0] = s.ain_device;
    xc.ans[1] = s.ain_channel;
    xc.ans[2] = s.ain_gain;
    return send(4);
  }
  if (breq() != uavc::SET_CUR) return;
  const bool take = wlen() == 4;
  if (take) {
    s.ain_device = xc.data[0];
    // A device or channel out of range falls back to 0 and is not cut to the limit as the volumes
    // are: channel 5 becomes 0, not 2.
    if (s.ain_device > 1) {
      printk("ain_device(%d) can not > 1.", s.ain_device);
      s.ain_device = 0;
    }
    s.ain_channel = xc.data[1];
    if (s.ain_channel > 2) {
      printk("ain_channel(%d) can not > 2.", s.ain_channel);
      s.ain_channel = 0;
    }
    s.ain_gain = xc.data[2];
    printk("ain_device = %d, ain_channel = %d, ain_gain = 0x%X", s.ain_device, s.ain_channel,
           s.ain_gain);
  } else {
    printk("No data, set to default ain device");
    // Reached for any length but 4, not just an empty SET. The gain keeps its value and no message
    // is posted.
    s.ain_device = s.ain_channel = 0;
  }
  status();
  if (take) post(0x3D);
}

void three_values() {
  auto& r = st().xu37_rec;
  if (breq() == uavc::GET_CUR) {
    const uint32_t v[3] = {r.first, r.second, r.third};
    return answer_words(v, 3);
  }
  if (breq() != uavc::SET_CUR) return;
  const bool take = wlen() == 12;
  if (take) {
    r.first = w(0);
    r.second = w(1);
    // The third word is kept as a byte, so 0x101 is stored, and read back, as 1.
    r.third = static_cast<uint8_t>(w(2));
  }
  status();
  if (take) post(0x03);
}

void aaa_enables() {
  uint32_t* e = st().aaa_enable;
  if (breq() == uavc::GET_CUR) return answer_words(e, 3);
  if (breq() != uavc::SET_CUR) return;
  // Any length but 12 switches all three on. The fourth entry of the array is left alone here;
  // uvc_aaa sets it along with the others.
  for (unsigned i = 0; i < 3; ++i) e[i] = wlen() == 12 ? (w(i) != 0) : 1;
  status();
  post(0x14);
}

// A record of n words that sits behind `skip` leading words on the wire; those answer 0 and are
// ignored in a SET. A `need` of 0 accepts any length. Selector 51 passes n 3 and skip 1, so wire
// words 1 to 3 are r[0] to r[2] and the answer is 16 bytes.
void words_record(uint32_t* r, unsigned n, unsigned skip, uint32_t need, uint32_t msg) {
  if (breq() == uavc::GET_CUR) {
    clear64();
    for (unsigned i = 0; i < n; ++i) put_le32(xc.ans + 4 * (skip + i), r[i]);
    return send(4 * (skip + n));
  }
  if (breq() != uavc::SET_CUR) return;
  const bool take = need == 0 || wlen() == need;
  if (take)
    for (unsigned i = 0; i < n; ++i) r[i] = w(skip + i);
  status();
  if (take) post(msg);
}

// Selector 56: a word of the device's memory, read or written by the host. Only DRAM is
// reachable: any other address is refused (the request still ends with its status).
void memory_access() {
  // The low byte of wValue, whose high byte is the selector: 1 reads and 2 writes.
  const uint8_t sub = xc.cur->setup[2];
  if (breq() == uavc::GET_CUR && sub == 1) {
    // A read takes two requests: a SET with the width and address fetches the word, and this GET
    // then collects it.
    put_le32(xc.ans, xc.xu56_value);
    return send(4);
  }
  if (breq() != uavc::SET_CUR) return;
  // The width is in bits. A write carries its value in the third word.
  const uint32_t width = w(0), addr = w(1);
  if ((sub == 1 || sub == 2) && (width == 8 || width == 16 || width == 32)) {
    const uint32_t bytes = width / 8;
    // The first test keeps the subtraction from wrapping below zero. Comparing the offset with
    // DRAM_SIZE - bytes avoids addr + bytes, which could overflow, and counts the width: a 32-bit
    // access may start at offset DRAM_SIZE - 4 at the latest.
    if (addr < DRAM_PHYS_BASE || addr - DRAM_PHYS_BASE > DRAM_SIZE - bytes) {
      printk("[UAVC] xu_memory(): address 0x%X is outside DRAM.", addr);
    } else if (sub == 1) {
      // Starts at 0 because an 8- or 16-bit read fills only part of it.
      uint32_t v = 0;
      std::memcpy(&v, dram_ptr(addr), bytes);
      xc.xu56_value = v;
    } else {
      // Keeps the host's whole word, even when fewer bytes are written to memory.
      xc.xu56_value = w(2);
      const uint32_t v = w(2);
      std::memcpy(dram_ptr(addr), &v, bytes);
    }
  }
  status();
}

void date_time() {
  if (breq() == uavc::GET_CUR) {
    time_tm tm{};
    time_get(&tm);
    SYSTIM now{};
    get_tim(&now);
    clear64();
    xc.ans[0] = static_cast<uint8_t>(tm.tm_mday);
    xc.ans[1] = static_cast<uint8_t>(tm.tm_mon);
    // time_get gives the full year, and the wire carries it as a byte counted from 1900: 2024
    // travels as 124, and the SET path adds the 1900 back.
    xc.ans[2] = static_cast<uint8_t>(tm.tm_year - 1900);
    xc.ans[4] = static_cast<uint8_t>(tm.tm_sec);
    xc.ans[5] = static_cast<uint8_t>(tm.tm_min);
    xc.ans[6] = static_cast<uint8_t>(tm.tm_hour);
    put_le32(xc.ans + 8, now.ltime);
    return send(8);
  }
  if (breq() != uavc::SET_CUR) return;
  const uint8_t* d = xc.data;
  // Four zero bytes where the date belongs are a request of their own: time_rec stays as it is and
  // 0x1B is posted instead of 0x1A.
  if (!d[0] && !d[1] && !d[2] && !d[3]) {
    post(0x1B);
    return status();
  }
  uint32_t* t = st().time_rec;
  // The wire runs day, month, year, a spare byte, second, minute, hour; the record runs from year
  // down to second.
  t[0] = d[2] + 1900u;
  t[1] = d[1];
  t[2] = d[0];
  t[3] = d[6];
  t[4] = d[5];
  t[5] = d[4];
  post(0x1A);
  status();
}

void command_61() {
  auto& r = st().xu61_rec;
  if (breq() == uavc::GET_CUR) {
    clear64();
    put_le32(xc.ans, r.value);
    put_le32(xc.ans + 4, static_cast<uint32_t>(r.status));
    xc.ans[8] = r.byte;
    put_le16(xc.ans + 10, static_cast<uint16_t>(r.s16));
    // Bytes 12 to 19 are always 0: the record's two words w are not sent.
    return send(20);
  }
  if (breq() != uavc::SET_CUR) return;
  // Drops the previous command's results, so a GET after this SET cannot report them as the new
  // ones.
  r = {};
  const bool take = wlen() == 20;
  r.value = take ? w(0) : 0;
  // -1 marks a command that was accepted and posted, -2 one of the wrong length; either stays
  // until something else writes the status.
  r.status = take ? -1 : -2;
  status();
  if (take) post(0x39);
}

void command_75() {
  auto& a = st().xu75_area;
  if (breq() == uavc::GET_CUR) {
    // Reading a status of 0 also posts 0x36, so this GET has a side effect and repeating it posts
    // again.
    if (a.status == 0) post(0x36);
    clear64();
    put_le32(xc.ans, static_cast<uint32_t>(a.status));
    put_le16(xc.ans + 4, a.v16[0]);
    put_le16(xc.ans + 6, a.v16[1]);
    for (unsigned i = 0; i < 3; ++i) put_le32(xc.ans + 8 + 4 * i, a.v32[i]);
    xc.ans[20] = a.byte;
    put_le16(xc.ans + 22, static_cast<uint16_t>(a.s16));
    return send(24);
  }
  if (breq() != uavc::SET_CUR) return;
  bool posted = false;
  if (wlen() != 8) {
    a.status = -2;
  } else if (a.ready == 0) {
    a.status = -3;
  } else {
    a.command = w(0);
    a.arg = xc.data[4];
    if (a.command >= 7) {
      // A command of 7 or more is refused with `ready` still set, so the host can send another at
      // once, but command and arg already hold the refused values.
      a.status = -21;
    } else {
      a.ready = 0;
      posted = true;
      // Set before the message is posted, so it cannot overwrite a result the application writes
      // on handling that message.
      a.status = -1;
    }
  }
  if (posted) post(0x35);
  status();
}

// v[0] holds the command and v[1] its status, which is what GET answers: -1 after an accepted
// command, -2 after one above 3. A SET of the wrong length leaves both as they were.
void command_81() {
  uint32_t* v = st().xu81_values;
  if (breq() == uavc::GET_CUR) return answer_word(v[1]);
  if (breq() != uavc::SET_CUR) return;
  bool take = false;
  if (wlen() == 4) {
    if (w(0) <= 3) {
      v[0] = w(0);
      v[1] = static_cast<uint32_t>(-1);
      take = true;
    } else {
      v[1] = static_cast<uint32_t>(-2);
    }
  }
  status();
  if (take) post(0x27);
}

void record_65() {
  auto& r = st().xu65_rec;
  if (breq() == uavc::GET_CUR) {
    clear64();
    put_le32(xc.ans, r.first);
    // The two bytes sit at 4 and 5, bytes 6 and 7 stay 0, and the words resume at 8. Bytes 16 to
    // 19 are always 0, and a SET ignores them.
    xc.ans[4] = r.b[0];
    xc.ans[5] = r.b[1];
    put_le32(xc.ans + 8, r.w[0]);
    put_le32(xc.ans + 12, r.w[1]);
    return send(20);
  }
  if (breq() != uavc::SET_CUR) return;
  const bool take = wlen() == 20;
  if (take) {
    r.first = w(0);
    r.b[0] = xc.data[4];
    r.b[1] = xc.data[5];
    r.w[0] = w(2);
    r.w[1] = w(3);
  }
  status();
  if (take) post(0x24);
}

void record_66() {
  auto& r = st().xu66_rec;
  if (breq() == uavc::GET_CUR) {
    clear64();
    put_le32(xc.ans, r.a);
    // Six bytes at 4 to 9; bytes 10 and 11 stay 0 so that the next word starts at 12.
    std::memcpy(xc.ans + 4, r.b, 6);
    put_le32(xc.ans + 12, r.c);
    put_le32(xc.ans + 16, r.d);
    return send(20);
  }
  // The record is read-only to the host: a SET gets its status and its data is dropped.
  if (breq() == uavc::SET_CUR) status();
}

void diagnostics() {
  uint32_t* d = st().diag_rec;
  if (breq() == uavc::GET_CUR) return answer_words(d, 8);
  if (breq() != uavc::SET_CUR) return;
  bool take = false;
  if (wlen() == 32) {
    // Word 0 must name a device. A record with 0 there is dropped whole and the stored one stays.
    if (w(0) == 0) {
      printk("[UAVC] system diagnostics.diag_device(%d) should not be 0.", w(0));
    } else {
      for (unsigned i = 0; i < 8; ++i) d[i] = w(i);
      take = true;
    }
  }
  status();
  if (take) post(0x23);
}

void noise_filter() {
  auto& f = st().cfa_filter;
  if (breq() == uavc::GET_CUR) {
    clear64();
    // Byte 0 is left at 0 in the answer although a SET stores it.
    std::memcpy(xc.ans + 1, f.b + 1, 3);
    for (unsigned i = 0; i < 3; ++i) put_le16(xc.ans + 4 + 2 * i, f.w[i]);
    return send(10);
  }
  if (breq() != uavc::SET_CUR) return;
  const bool take = wlen() == 10;
  if (take) {
    printk("[UAVC] Set CFA Noise Filter.");
    std::memcpy(f.b, xc.data, 4);
    // Three halfwords at bytes 4, 6 and 8 complete the 10 bytes; the fourth element of f.w is not
    // touched here.
    for (unsigned i = 0; i < 3; ++i) f.w[i] = get_le16(xc.data + 4 + 2 * i);
  }
  status();
  if (take) post(0x2B);
}

// Posts no message, unlike most of the setters here: the new value is just left in the state.
void video_control() {
  if (breq() == uavc::GET_CUR) return answer_word(st().video_off);
  if (breq() != uavc::SET_CUR) return;
  if (wlen() != 4) {
    printk("[UAVC] [Error] xu_video_control(): length %d != 4.", wlen());
  } else if (w(0) == st().video_off) {
    printk("xu_video_control(): video control (%d) is the same.", w(0));
  } else {
    st().video_off = w(0);
  }
  status();
}

void maker(uint8_t sel) {
  uavc_ctrl_state& s = st();
  const uint8_t rq = breq();
  // The selectors missing from this switch are the ones listed in NO_HANDLER. A case added here
  // must be taken off that list, or maker_has turns the selector away before it gets here.
  switch (sel) {
    case 3: return sensor_identity();
    case 4: return firmware_info();
    case 5:
      dly_tsk(100);
      if (rq == uavc::SET_CUR) post(0x00);
      return status();
    case 6:
      status();
      post(0x01);
      printk("[UAVC] boot dsp - enable preview");
      return;
    case 7: return status(), post(0x06);
    case 8: return status(), post(0x07);
    case 9: return plain_word(s.xu9_value, 0x03);
    case 10: return plain_word(s.xu10_value, 0x03);
    case 11:
      if (rq == uavc::GET_CUR) return answer_word(s.enc_format);
      if (rq == uavc::SET_CUR) s.enc_format = xc.data[0];
      status();
      if (rq == uavc::SET_CUR) post(0x03);
      return;
    case 12:
      return value_ctl([&] { return s.frame_rate; },
                       [&] { return s.frame_rate = wlen() == 0 ? 30 : w(0), true; }, 0x04);
    case 13:
      return value_ctl([&] { return s.mjpeg_quality; },
                       [&] {
                         // An empty SET means 50. The limits apply to what the host sends, so an
                         // explicit 0 becomes 10.
                         uint32_t q = wlen() == 0 ? 50 : w(0);
                         if (q < 10) {
                           printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) < 10, set to 10.", q);
                           q = 10;
                         } else if (q > 100) {
                           printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) > 100, set to 100.",
                                  q);
                           q = 100;
                         }
                         s.mjpeg_quality = q;
                         return true;
                       },
                       0x1F);
    case 16: return bit_rate();
    case 19: return two_values();
    // Read-only: the setter stores nothing, and its false holds back the message, but the SET
    // still gets its status.
    case 20: return value_ctl([&] { return s.dev_status; }, [] { return false; }, 0);
    case 21: return encode_size();
    case 22: return plain_word(s.vin_device, 0x04);
    case 24: return osd();
    case 25: return four_words_fixed();
    case 26:
      // Works on the first word of selector 25's record. A SET clears it whatever data the host
      // sends.
      return value_ctl([&] { return s.xu25_words[0]; }, [&] { return s.xu25_words[0] = 0, true; },
                       0x05);
    case 27: return unsupported("[Error] xu_nand_prog(): unsupported.");
    case 28:
      return value_ctl([&] { return s.xu28_value; },
                       [&] { return s.xu28_value = wlen() == 0 ? 0 : w(0), true; }, 0);
    case 29:
      if (rq == uavc::GET_CUR) return answer_word(s.xu29_flag);
      if (rq != uavc::SET_CUR) return;
      s.xu29_flag = xc.data[0] ? 1 : 0;
      status();
      return post(xc.data[0] ? 0x0A : 0x09);
    case 31: return unsupported("[UAVC] xu_cc_matrix(): not supported.");
    case 32: return gamma_curve();
    case 33:
      return value_ctl([&] { return s.xu33_value; },
                       [&] { return s.xu33_value = xc.data[0] ? 1 : 0, true; }, 0x38);
    case 34:
      return value_ctl([&] { return uint32_t{s.ain_volume}; },
                       [&] {
                         // A wrong length keeps the old volume, but the setter still answers true,
                         // so the message is posted anyway. Selectors 38 and 39 behave the same
                         // way.
                         if (wlen() == 4)
                           s.ain_volume = static_cast<uint8_t>(clamp_volume(w(0), "input"));
                         return true;
                       },
                       0x2F);
    case 35: return audio_input();
    case 36: return word_or_zero(s.xu36_value, 0);
    case 37: return three_values();
    case 38:
      return value_ctl([&] { return s.aout_volume; },
                       [&] {
                         if (wlen() == 4) s.aout_volume = clamp_volume(w(0), "out");
                         return true;
                       },
                       0x03);
    case 39:
      // The same field as the third byte of selector 35, so the later of the two writes counts.
      return value_ctl([&] { return uint32_t{s.ain_gain}; },
                       [&] {
                         if (wlen() == 4) s.ain_gain = static_cast<uint8_t>(w(0));
                         return true;
                       },
                       0x03);
    case 40: return aaa_enables();
    case 41: return picture(PICTURE[0]);
    case 42: return picture(PICTURE[1]);
    case 43: return picture(PICTURE[2]);
    case 44: return picture(PICTURE[3]);
    case 45:
      return value_ctl([&] { return static_cast<uint32_t>(s.sharpness); },
                       [&] {
                         s.sharpness = wlen() == 4 ? static_cast<int32_t>(w(0)) : 0;
                         return true;
                       },
                       0x0C);
    case 46: return status();
    case 47: return words_record(s.xu47_rec, 4, 0, 0, 0x17);
    case 48: return wb_shift();
    case 49: return all_pictures();
    case 50: return plain_word(s.xu50_value, 0x34);
    case 51: return words_record(s.xu51_rec, 3, 1, 0, 0x18);
    case 52:
      return value_ctl([&] { return s.agc; },
                       [&] {
                         uint32_t v = wlen() == 4 ? w(0) : 0;
                         if (v > 127) {
                           printk("[UAVC] agc value(%d) > 127, set to 127.", v);
                           v = 127;
                         }
                         s.agc = v;
                         return true;
                       },
                       0x13);
    case 56: return memory_access();
    case 57:
      return value_ctl([&] { return uint32_t{s.stream_mode}; },
                       [&] {
                         s.stream_mode = wlen() == 4 ? static_cast<uint8_t>(w(0)) : 0;
                         return true;
                       },
                       0);
    case 59: return date_time();
    case 61: return command_61();
    case 62:
      // Reading takes the value: the first GET answers it and leaves 0 behind, so a second GET
      // answers 0 until a new value is stored.
      return value_ctl([&] { return std::exchange(s.pending_value, 0u); }, [] { return false; },
                       0);
    case 63:
      return value_ctl([&] { return s.audio_off; },
                       [&] {
                         // The value is stored for others to read from the state; the false below
                         // means that no message announces it.
                         if (wlen() == 4) s.audio_off = w(0);
                         return false;
                       },
                       0);
    case 64: printk("[Error] xu_calibrate_device(): unsupported."); return;
    case 65: return record_65();
    case 66: return record_66();
    case 67: return diagnostics();
    case 68:
      return value_ctl([&] { return uint32_t{s.video_system}; },
                       [&] {
                         uint32_t v = wlen() == 4 ? w(0) : 0;
                         if (v > 1) {
                           printk("[Warning] video system(%d) > 1, set to 1.", v);
                           v = 1;
                         }
                         s.video_system = static_cast<uint8_t>(v);
                         return true;
                       },
                       0x04);
    case 69: return word_if4(s.xu69_value, 0x28);
    case 70:
      return value_ctl([&] { return uint32_t{s.xu70_value}; },
                       [&] {
                         if (wlen() != 4) return false;
                         s.xu70_value = static_cast<uint8_t>(w(0));
                         return true;
                       },
                       0x29);
    case 71: return noise_filter();
    case 72: return word_if4(s.xu72_value, 0x2C, 1);
    case 73: return word_if4(s.xu73_value, 0x2D);
    case 74: return words_record(s.xu74_rec, 4, 0, 16, 0x2E);
    case 75: return command_75();
    case 81: return command_81();
    case 82:
      if (rq == uavc::GET_CUR) xc.ans[0] = 0, send(1);
      return;
    case 83:
    case 87:
      if (rq == uavc::GET_CUR) return send(sel == 83 ? 3 : 4);
      if (rq == uavc::SET_CUR) status();
      return;
    case 85:
      if (rq == uavc::GET_CUR) return xc.ans[0] = 0, send(1);
      if (rq == uavc::SET_CUR) status();
      return;
    case 84:
    case 86:
    case 88:
      if (rq == uavc::SET_CUR) status();
      return;
    case 89: return video_control();
    default: break;
  }
  // No handler.
  if (rq == uavc::GET_CUR) return answer_word(0);
  if (rq == uavc::SET_CUR) status();
}

// ---- the UVC unit ----

uint8_t* ub() { return xc.uvc_ans; }
// At most wLength bytes of the answer buffer: a host that asked for more gets the whole buffer,
// and an empty packet ends its data stage when the buffer ended on a packet boundary.
void uvc_answer(const Request& r) {
  uavc::answer(r, std::span(xc.uvc_ans, sizeof xc.uvc_ans));
  // At exactly 64 bytes the host has all it asked for and no empty packet follows; from 65 up it
  // needs one to know the data has ended.
  if (r.length() > sizeof xc.uvc_ans) uavc_ctrl_send(nullptr, 0, nullptr);
}
void uvc_word(uint32_t v) { put_le32(xc.uvc_ans, v); }

// The constant answers of one UVC control, with the name its log lines use. In `info`, bit 0 says
// that GET is supported and bit 1 that SET is, so 3 means both and 2 means SET alone.
struct UvcControl {
  const char* fn;
  // Values of GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO, GET_DEF; -1: the buffer unchanged.
  int32_t min, max, res, len, info, def;
};

// Answers the fixed requests of a control; false for GET_CUR and SET_CUR, which the control
// answers itself.
bool uvc_fixed(const UvcControl& c, const Request& r) {
  // Stays -1 for an unknown request too, which is logged and then answered with the buffer as it
  // stands.
  int32_t v = -1;
  switch (r.request()) {
    case uavc::GET_CUR:
    case uavc::SET_CUR: return false;
    case uavc::GET_MIN: v = c.min; break;
    case uavc::GET_MAX: v = c.max; break;
    case uavc::GET_RES: v = c.res; break;
    case uavc::GET_LEN: v = c.len; break;
    case uavc::GET_INFO: v = c.info; break;
    case uavc::GET_DEF: v = c.def; break;
    default: printk("%s() : Unknown bRequest = 0x%X", c.fn, r.request()); break;
  }
  // 0 is a real answer, the minimum of several controls, so only a negative value means leave the
  // buffer alone.
  if (v >= 0) uvc_word(static_cast<uint32_t>(v));
  uvc_answer(r);
  return true;
}

void uvc_length_warning(const UvcControl& c, uint32_t want, const Request& r) {
  printk("%s(): wLength should be %d, not %d.", c.fn, want, r.length());
}

void uvc_aaa(const Request& r) {
  static constexpr UvcControl C{"uvc_xu_AE_AWB_AF_func", 0, 0x0F, 1, 4, 3, 0x0F};
  if (uvc_fixed(C, r)) return;
  uint32_t* e = st().aaa_enable;
  if (r.request() == uavc::GET_CUR) {
    uint32_t bits = 0;
    // Entry n becomes bit n: entries 1, 0, 1, 0 answer 5, and a SET of 5 restores them as flags of
    // 0 and 1.
    for (unsigned n = 0; n < 4; ++n) bits |= (e[n] != 0 ? 1u : 0u) << n;
    uvc_word(bits);
    return uvc_answer(r);
  }
  const bool take = r.length() == 4;
  if (take) {
    const uint32_t v = get_le32(r.data);
    for (unsigned n = 0; n < 4; ++n) e[n] = (v >> n) & 1;
    post(0x14);
  } else {
    uvc_length_warning(C, 4, r);
  }
  status();
}

// The same field, limit and message as the maker's selector 68, but a wrong length leaves the
// value alone here, where selector 68 stores 0.
void uvc_video_system(const Request& r) {
  static constexpr UvcControl C{"uvc_xu_video_system", 0, 1, 1, 4, 3, 0};
  if (uvc_fixed(C, r)) return;
  if (r.request() == uavc::GET_CUR) {
    uvc_word(st().video_system);
    return uvc_answer(r);
  }
  if (r.length() == 4) {
    uint32_t v = get_le32(r.data);
    if (v > 1) {
      printk("[Warning] video system(%d) > 1, set to 1.", v);
      v = 1;
    }
    st().video_system = static_cast<uint8_t>(v);
    post(0x04);
  } else {
    uvc_length_warning(C, 4, r);
  }
  status();
}

void uvc_firmware(const Request& r) {
  uint8_t* b = ub();
  switch (r.request()) {
    case uavc::GET_CUR:
      uavc_read_fw_versions();
      for (unsigned i = 0; i < 9; ++i) put_le32(b + 4 * i, uavc_get_fw_version(FW_ORDER[i]));
      // The maker unit puts booted_pri in this tenth word; this unit answers 0 there.
      put_le32(b + 36, 0);
      return uvc_answer(r);
    case uavc::GET_MIN:
    case uavc::GET_DEF: std::memset(b, 0, 36); return uvc_answer(r);
    case uavc::GET_MAX: std::memset(b, 0xFF, 36); return uvc_answer(r);
    case uavc::GET_RES: uvc_word(1); return uvc_answer(r);
    case uavc::GET_LEN: uvc_word(10); return uvc_answer(r);
    case uavc::GET_INFO: b[0] = 1; return uvc_answer(r);
    case uavc::SET_CUR: return status();
    default:
      printk("uvc_xu_firmware_version() : Unknown bRequest = 0x%X", r.request());
      return uvc_answer(r);
  }
}

void uvc_app(const Request& r) {
  static constexpr UvcControl C{"uvc_xu_uavc_app", 0, 4, 1, 1, 3, -1};
  uavc_ctrl_state& s = st();
  // A host driver that enumerates the unit asks for the maximum: the camera starts for it.
  if (r.request() == uavc::GET_MAX && !(s.dev_status & 0x01)) {
    s.h264_size = 2;
    s.enc_size = 7;
    s.enc_format = 1;
    post(0x03);
    post(0x01);
  }
  if (uvc_fixed(C, r)) return;
  if (r.request() == uavc::GET_CUR) {
    ub()[0] = s.app_command;
    return uvc_answer(r);
  }
  if (r.length() == 1) {
    s.app_command = r.data[0];
    post(0x40);
  } else {
    uvc_length_warning(C, 1, r);
  }
  status();
}

void uvc_reboot(const Request& r) {
  static constexpr UvcControl C{"uvc_xu_reboot", 0, 4, 1, 1, 2, -1};
  if (uvc_fixed(C, r)) return;
  if (r.request() == uavc::GET_CUR) {
    ub()[0] = 0;
    return uvc_answer(r);
  }
  // The host's byte is not looked at, not even its length: any SET_CUR posts 0x00, the message of
  // the maker's selector 5.
  post(0x00);
  status();
}

// Serves the selectors without an entry in UVC_HANDLERS: 0, those from 6 to 31, and those beyond
// the table.
void uvc_default(const Request& r) {
  uint8_t* b = ub();
  switch (r.request()) {
    case uavc::GET_CUR:
    case uavc::GET_MIN:
    case uavc::GET_MAX:
    case uavc::GET_DEF: std::memset(b, 0, sizeof xc.uvc_ans); break;
    case uavc::GET_RES: break;
    case uavc::GET_LEN: uvc_word(10); break;
    case uavc::GET_INFO: uvc_word(3); break;
    case uavc::SET_CUR: return status();
    default: printk("UVC Default() : Unknown bRequest = 0x%X", r.request()); break;
  }
  uvc_answer(r);
}

using UvcHandler = void (*)(const Request&);
// Indexed by selector. The entries not listed are null, which uvc_xu_control takes as a call for
// uvc_default.
constexpr UvcHandler UVC_HANDLERS[UVC_SELECTORS] = {
    nullptr, uvc_aaa, uvc_video_system, uvc_firmware, uvc_app, uvc_reboot};

// Selectors below 90 without a case in maker(). For these xu_control answers a GET with 0 and
// gives a SET its status.
constexpr uint32_t NO_HANDLER[] = {0, 1, 2, 14, 15, 17, 18, 23, 30, 53, 54, 55, 58, 60,
                                   76, 77, 78, 79, 80};

bool maker_has(uint8_t sel) {
  if (sel >= MAKER_SELECTORS) return false;
  return std::find(std::begin(NO_HANDLER), std::end(NO_HANDLER), sel) == std::end(NO_HANDLER);
}

}  // namespace

namespace uavc {

int32_t xu_send(const Request& r, const uint8_t* buf, uint32_t len, uint32_t cap) {
  const uint32_t host = r.length();
  // With a wLength of 0 there is no data to send, so an empty transfer ends the request.
  if (host == 0) {
    printk("USB host expects no data in.");
    return uavc_ctrl_send(nullptr, 0, nullptr);
  }
  if (host < len) printk("[Warning] USB host expects data(%d) less than device(%d).", host, len);
  if (host > len) printk("[Warning] USB host expects data(%d) more than device(%d).", host, len);
  // If the host asks for 8 bytes of a 4-byte answer, the span is 8 and the last four come from buf
  // as they are. If it asks for 2, the span stays 4 and answer() cuts it to 2. cap keeps the span
  // inside the buffer.
  return answer(r, std::span(buf, std::min(std::max(host, len), cap)));
}

void xu_control(const Request& r) {
  xc.data = r.data;
  // The handlers work from this copy, so their view of the request no longer depends on the
  // caller's set-up bytes.
  std::memcpy(xc.setup, r.setup, sizeof xc.setup);
  const Request copy{xc.setup, xc.data};
  // Points at a local of this function, which is why it is reset before returning; handlers must
  // not keep it.
  xc.cur = &copy;
  const uint8_t sel = copy.selector();
  if (maker_has(sel)) {
    maker(sel);
  } else if (copy.request() == GET_CUR) {
    answer_word(0);
  } else if (copy.request() == SET_CUR) {
    ack();
  }
  xc.cur = nullptr;
}

void uvc_xu_control(const Request& r) {
  const uint8_t sel = r.selector();
  // The bound is tested before the table is read, as the selector is a full byte and the table has
  // 32 entries.
  const UvcHandler h = sel < UVC_SELECTORS ? UVC_HANDLERS[sel] : nullptr;
  if (h) return h(r);
  uvc_default(r);
}

}  // namespace uavc
