// The video device registries: dispatch with and without devices, replacement, null descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hdmi.h"
#include "vdev.h"

namespace {

// What the test devices saw.
struct Seen {
  // Each recorded call is appended with a closing semicolon, so one string comparison checks the
  // arguments, the number and the order of calls together.
  std::string calls;
  const void* desc = nullptr;
};
Seen seen;

// Keeps the descriptor of the latest call only; a stub that passes none resets it to null.
void note(const std::string& s, const void* d = nullptr) {
  seen.calls += s + ";";
  seen.desc = d;
}

// The stubs return distinct numbers so that a test can tell a result passed through, like this 5,
// from one the dispatcher replaces, like the 77 of y_info, which callers see as 0.
int y_init() { note("init"); return 5; }
int y_fmt(uint32_t a, uint32_t b) { note("fmt " + std::to_string(a) + " " + std::to_string(b)); return 6; }
int y_info(void*) { note("info"); return 77; }
int y_std(uint8_t* o) { *o = 3; note("std"); return 7; }
int y_lock() { return 0x13; }

int l_cfg(lcd_dev* d, uint32_t m, uint32_t f) { note("cfg " + std::to_string(m) + " " + std::to_string(f), d); return 9; }
// Stands in for brightness, contrast and flip alike. Its 42 must not reach a caller, since those
// three dispatchers answer 0 once the operation exists.
int l_val(lcd_dev* d, uint32_t v) { note("val " + std::to_string(v), d); return 42; }
int l_off(lcd_dev* d) { note("off", d); return 42; }
int l_op9(lcd_dev*, uint32_t* w) { return static_cast<int>(*w + 1); }

// Returns a negative value other than -1, so a result passed through differs from the answer of an
// empty slot.
int t_cfg(tve_dev* d, uint32_t m, uint32_t f, uint32_t e) {
  note("tcfg " + std::to_string(m) + " " + std::to_string(f) + " " + std::to_string(e), d);
  return -3;
}
int t_ab(tve_dev* d, uint32_t a, uint32_t b) { note("tab " + std::to_string(a) + " " + std::to_string(b), d); return 8; }

int h_csc(hdmi_dev*, uint32_t k) { return static_cast<int>(k * 2); }
int h_3d(hdmi_dev*, uint32_t m, uint32_t a) { return static_cast<int>(m + a); }
int h_rec(hdmi_dev*, hdmi_rec_p* r) { note("rec " + std::to_string(r->word) + " " + std::to_string(r->value)); return 55; }
void listener_a(uint32_t) {}
void listener_b(uint32_t) {}

// The registries outlive a single test, so every slot is emptied first. The calls themselves run
// while the rows are being initialised, from top to bottom; the loop afterwards only compares the
// stored results. Most calls answer -1 on an empty slot, but some have their own value, such as
// 0x80 for the lock or 0xFFFF for the colour conversion.
TEST(Registry, EmptySlotsAnswerTheirFailureValues) {
  yuvdec_unregister();
  for (uint32_t ch = 0; ch < VDEV_CHANNELS; ++ch) {
    lcd_unregister(ch);
    tve_unregister(ch);
    hdmi_unregister(ch);
    extvout_unregister(ch);
  }
  uint8_t b = 0;
  uint32_t w = 0;
  struct Row { const char* call; int got, want; };
  const Row rows[] = {
      {"yuvdec_init_dev", yuvdec_init_dev(), -1},
      {"yuvdec_set_format", yuvdec_set_format(1, 2), -1},
      {"yuvdec_get_info", yuvdec_get_info(&w), -1},
      {"yuvdec_detect_std", yuvdec_detect_std(&b), -1},
      {"yuvdec_op4", yuvdec_op4(), -1},
      {"yuvdec_get_lock", yuvdec_get_lock(), 0x80},
      {"lcd_config", lcd_config(0, 0x24, 0), -1},
      {"lcd_set_brightness", lcd_set_brightness(0, 1), -1},
      {"lcd_op4", lcd_op4(0), -1},
      {"lcd_set_flip", lcd_set_flip(0, 1), -1},
      {"lcd_op9", lcd_op9(0, &w), 0xFF},
      {"tve_op0", tve_op0(0, 5, 0, 0), -1},
      {"tve_ntsc_setup", tve_ntsc_setup(0, 1, 2), -1},
      {"extvout_op1", extvout_op1(0, 1, 2, 3), -1},
      {"extvout_op4", extvout_op4(1), -1},
      {"extvout_op6", extvout_op6(0, 1), -1},
      {"hdmi_dev_config_video", hdmi_dev_config_video(0, 1, 0), -1},
      {"hdmi_cable_check", hdmi_cable_check(0), -1},
      {"hdmi_set_csc", hdmi_set_csc(0, 1), 0xFFFF},
      {"hdmi_get_3d_struct", hdmi_get_3d_struct(0, 1, 0), 0},
      {"hdmi_get_state", hdmi_get_state(0, &b), -1},
      {"hdmi_get_cec_phys_addr", static_cast<int>(hdmi_get_cec_phys_addr(0)), 0xFFFF},
      {"hdmi_op10", hdmi_op10(0, 1, 2, nullptr), -1},
      {"lcd_config channel 2", lcd_config(2, 0x24, 0), -1},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
  EXPECT_EQ(seen.calls, "");
}

TEST(Registry, DispatchReachesTheRegisteredCopy) {
  yuvdec_dev y{};
  std::strcpy(y.name, "ADV7403");
  y.init_dev = y_init;
  y.set_format = y_fmt;
  y.get_info = y_info;
  y.detect_std = y_std;
  y.get_lock = y_lock;
  ASSERT_EQ(yuvdec_register(&y), 0);
  std::memset(&y, 0, sizeof y);  // registration copied it
  uint8_t b = 0;
  EXPECT_EQ(yuvdec_init_dev(), 5);
  EXPECT_EQ(yuvdec_set_format(1, 2), 6);
  EXPECT_EQ(yuvdec_get_info(nullptr), 0);
  EXPECT_EQ(yuvdec_detect_std(&b), 7);
  EXPECT_EQ(b, 3);
  // y was zero-initialised and op4 never set, so a missing operation answers just like an empty
  // slot.
  EXPECT_EQ(yuvdec_op4(), -1);
  EXPECT_EQ(yuvdec_get_lock(), 0x13);

  // Drops the decoder's calls, so the string compared below holds panel calls only.
  seen = {};
  lcd_dev l{};
  std::strcpy(l.name, "T20P43");
  l.config = l_cfg;
  l.set_brightness = l_val;
  l.set_flip = l_val;
  l.off = l_off;
  l.op9 = l_op9;
  ASSERT_EQ(lcd_register(1, &l), 0);
  EXPECT_EQ(lcd_config(1, 0x24, 1), 9);
  // The stub received a descriptor at another address, yet with the same name: the operations run
  // on the registry's copy, not on the caller's variable.
  EXPECT_NE(seen.desc, &l);
  EXPECT_STREQ(static_cast<const lcd_dev*>(seen.desc)->name, "T20P43");
  EXPECT_EQ(lcd_set_brightness(1, 7), 0);  // answers 0 whatever the operation said
  EXPECT_EQ(lcd_set_flip(1, 1), 0);
  EXPECT_EQ(lcd_op4(1), 0);
  EXPECT_EQ(lcd_set_contrast(1, 1), -1);  // not provided
  // The stub adds one, giving 0x10000, which shows that the answer is not cut to 16 bits.
  uint32_t w = 0xFFFF;
  EXPECT_EQ(lcd_op9(1, &w), 0x10000);
  EXPECT_EQ(lcd_config(0, 0x24, 1), -1);  // the other channel is empty
  // Mode 0x24 prints as 36, and lcd_op4 shows up as "off". The contrast call and the call on
  // channel 0 left no entry, because neither found an operation to run; l_op9 records nothing by
  // itself.
  EXPECT_EQ(seen.calls, "cfg 36 1;val 7;val 1;off;");

  // Re-registration replaces the whole slot: operations the new descriptor lacks are gone.
  lcd_dev l2{};
  std::strcpy(l2.name, "X");
  l2.set_contrast = l_val;
  ASSERT_EQ(lcd_register(1, &l2), 0);
  EXPECT_EQ(lcd_config(1, 0x24, 1), -1);
  EXPECT_EQ(lcd_set_contrast(1, 3), 0);
  EXPECT_EQ(lcd_op9(1, &w), 0xFF);
  // A null descriptor is refused and leaves the slot alone.
  EXPECT_EQ(lcd_register(1, nullptr), -1);
  EXPECT_EQ(yuvdec_register(nullptr), -1);
  EXPECT_EQ(tve_register(0, nullptr), -1);
  EXPECT_EQ(hdmi_register(0, nullptr), -1);
  EXPECT_EQ(extvout_register(0, nullptr), -1);
  EXPECT_EQ(vinsrc_sensor_register(nullptr), -1);
  EXPECT_EQ(vinsrc_yuvdec_register(nullptr), -1);
  // Contrast still works after the refused null on the same channel, so the check comes before any
  // change to the slot.
  EXPECT_EQ(lcd_set_contrast(1, 3), 0);
  EXPECT_EQ(lcd_unregister(1), 0);
  EXPECT_EQ(lcd_set_contrast(1, 3), -1);
  EXPECT_EQ(yuvdec_unregister(), 0);
  EXPECT_EQ(yuvdec_get_lock(), 0x80);
}

TEST(Registry, TvAndHdmi) {
  seen = {};
  tve_dev t{};
  std::strcpy(t.name, "ZARVENIC ON-CHIP DVE");
  t.config = t_cfg;
  t.ntsc_setup = t_ab;
  ASSERT_EQ(tve_register(0, &t), 0);
  // The result of the configuration is passed through, while the 8 of the setup stub below turns
  // into 0.
  EXPECT_EQ(tve_op0(0, 5, 1, 2), -3);
  EXPECT_EQ(tve_ntsc_setup(0, 4, 5), 0);
  EXPECT_EQ(tve_pal_setup(0, 4, 5), -1);
  EXPECT_EQ(seen.calls, "tcfg 5 1 2;tab 4 5;");

  seen = {};
  uint8_t state[HDMI_STATE_SIZE];
  // Counting from 1 makes the bytes differ from the zeroed output buffer, so a state that was not
  // copied would fail the comparison.
  for (unsigned i = 0; i < HDMI_STATE_SIZE; ++i) state[i] = static_cast<uint8_t>(i + 1);
  hdmi_dev h{};
  std::strcpy(h.name, "QOVA");
  h.set_csc = h_csc;
  h.get_3d_struct = h_3d;
  h.op10 = h_rec;
  // The descriptor refers to this local array, so the device has to be unregistered before the
  // test returns.
  h.state = state;
  ASSERT_EQ(hdmi_register(0, &h), 0);
  EXPECT_STREQ(hdmi_get_dev(0)->name, "QOVA");
  EXPECT_EQ(hdmi_set_csc(0, 3), 6);
  EXPECT_EQ(hdmi_get_3d_struct(0, 4, 2), 6);
  EXPECT_EQ(hdmi_op10(0, 9, 4, nullptr), 0);
  EXPECT_EQ(hdmi_op11(0, 9, 4, 1), -1);
  // The dispatcher packs the arguments 9 and 4 into the record's word and value. The call of op11,
  // which is not provided, adds nothing.
  EXPECT_EQ(seen.calls, "rec 9 4;");
  uint8_t out[HDMI_STATE_SIZE] = {};
  EXPECT_EQ(hdmi_get_state(0, out), 0);
  EXPECT_EQ(std::memcmp(out, state, sizeof out), 0);
  // The CEC physical address A.B.C.D from the vendor block's two bytes; none without a record.
  EXPECT_EQ(hdmi_get_cec_phys_addr(0), 0xFFFFu);
  hdmi_sink_caps caps{};
  caps.phys[0] = 0x21;
  caps.phys[1] = 0x30;
  // The sink is set on the registered device, which is what the dispatcher reads. Bytes 0x21 and
  // 0x30 join, high byte first, to 0x2130, the address 2.1.3.0.
  hdmi_get_dev(0)->sink = &caps;
  EXPECT_EQ(hdmi_get_cec_phys_addr(0), 0x2130u);
  // caps is a local variable, so the pointer is cleared while it is still valid.
  hdmi_get_dev(0)->sink = nullptr;
  // Four listener slots; removing frees the slot for the next one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hdmi_add_listener(0, i % 2 ? listener_a : listener_b), 0);
  EXPECT_EQ(hdmi_add_listener(0, listener_a), -1);
  EXPECT_EQ(hdmi_remove_listener(0, listener_a), 0);
  EXPECT_EQ(hdmi_get_dev(0)->listener[1], nullptr);
  EXPECT_EQ(hdmi_add_listener(0, listener_a), 0);
  EXPECT_EQ(hdmi_get_dev(0)->listener[1], listener_a);
  EXPECT_EQ(hdmi_unregister(0), 0);
  EXPECT_EQ(hdmi_set_csc(0, 3), 0xFFFF);
}

}  // namespace
