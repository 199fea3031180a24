// The video output, the T20P43 panel, the TV encoder, the screen captures and the video decoder
// behind the AV-in jack.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adv7403.h"
#include "arch/io.h"
#include "drv_test.h"
#include "gpio.h"
#include "lcd.h"
#include "ov2710.h"
#include "peripheral.h"
#include "rct.h"
#include "sim/capture.h"
#include "spi.h"
#include "vdev.h"
#include "vin.h"
#include "vout.h"

namespace {

using drv::B;
using drv::count;
using drv::run;

// Reads the simulated output block itself, so a check shows what reached the registers and not
// what the driver keeps in its shadow.
uint32_t reg(uint32_t off) { return B().vout.reg(off); }

// CEA-861 timings of the digital output modes: totals per frame, active size, scan, pixel clock.
struct Cea { uint32_t mode, h_total, v_total, width, height; bool interlaced; uint32_t clock; };
// The vertical total covers a whole frame, also for the interlaced modes. The clock 74175824 is
// 74250000 / 1.001, and the frame rate follows from clock / (h_total * v_total): mode 1 gives
// 74175824 / (1650 * 750), about 59.94.
const Cea CEA[] = {
    {1, 1650, 750, 1280, 720, false, 74175824},   {2, 858, 525, 720, 480, false, 27000000},
    {3, 2200, 1125, 1920, 1080, true, 74175824},  {4, 864, 625, 720, 576, false, 27000000},
    {5, 858, 525, 720, 480, true, 27000000},      {6, 864, 625, 720, 576, true, 27000000},
    {7, 1980, 750, 1280, 720, false, 74250000},   {8, 2640, 1125, 1920, 1080, true, 74250000},
    {11, 2640, 1125, 1920, 1080, false, 74250000}, {12, 2200, 1125, 1920, 1080, false, 74175824},
};

TEST(Vout, DigitalModesAgainstCea861) {
  for (const Cea& c : CEA) {
    run([&] {
      peripheral_init();
      ASSERT_EQ(vout_reset(0), 0);
      ASSERT_EQ(vout_setup_digital_mode(0, c.mode, 2, 0, 0), 0) << c.mode;
      // An interlaced mode programs one field, with an odd total rounded up: 1125 lines become
      // 563, and the register then holds 562.
      uint32_t field = c.interlaced ? (c.v_total + 1) / 2 : c.v_total;
      EXPECT_EQ(reg(VO_FRAME), (c.h_total - 1) << 16 | (field - 1)) << c.mode;
      EXPECT_EQ(reg(VO_VTOTAL1), field - 1) << c.mode;
      // Start and end carry the horizontal position in the upper half and the vertical one in the
      // lower half. Both ends belong to the window, hence the + 1 in each size.
      uint32_t s = reg(VO_ACT_START), e = reg(VO_ACT_END);
      EXPECT_EQ((e >> 16) - (s >> 16) + 1, c.width) << c.mode;
      uint32_t lines = (e & 0xFFFF) - (s & 0xFFFF) + 1;
      // The 480p window spans three lines more than CEA's 480 (36 to 518).
      EXPECT_EQ(lines, c.mode == 2 ? 483 : c.interlaced ? c.height / 2 : c.height) << c.mode;
      EXPECT_EQ(rct_get_vout_freq(), c.clock) << c.mode;
      const vout_info* i = vout_get_info(0);
      EXPECT_EQ(i->width, c.width);
      EXPECT_EQ(i->height, c.height);
      // The status keeps the nominal line count: 480 for mode 2, although its window spans 483
      // lines.
      EXPECT_EQ(i->lines, c.interlaced ? c.height / 2 : c.height);
      EXPECT_EQ(i->last, 1);
      // Only modes 2 and 4 record the scan value passed in. The others choose their own: 1 for the
      // interlaced modes 5 and 6, and 2 for the rest, including the interlaced 1080-line modes 3
      // and 8.
      if (c.mode == 2 || c.mode == 4) EXPECT_EQ(i->scan, 2);  // the caller's value
      else EXPECT_EQ(i->scan, c.interlaced && c.mode != 3 && c.mode != 8 ? 1 : 2) << c.mode;
      // 1080p25 and 1080p30 change only the shadow.
      uint32_t ctrl = vout_get_shadow_regs(0)[0];
      // For these two modes the low four bits of the hardware control word must differ from the
      // shadow. Elsewhere the two agree in all but the top three bits, which are masked off.
      if (c.mode == 11 || c.mode == 12) EXPECT_NE(B().vout.control() & 0xF, ctrl & 0xF);
      else EXPECT_EQ(B().vout.control() & 0x1FFFFFFF, ctrl & 0x1FFFFFFF) << c.mode;
    });
  }
}

// Modes 18, 20 and 21 repeat 2, 4 and 5 in name and rate and differ by bit 25 of the shadow
// control word. Mode 22 repeats mode 6 without setting that bit.
TEST(Vout, StatusNamesRatesAndControlBits) {
  struct Row { uint32_t mode; const char* name; uint8_t rate; bool bit25; };
  const Row rows[] = {
      {1, "Digital HDTV 720P", 1, false},   {2, "Digital TV 480P", 1, false},
      {18, "Digital TV 480P", 1, true},     {3, "Digital HDTV 1080I", 0, false},
      {4, "Digital TV 576P", 50, false},    {20, "Digital TV 576P", 50, true},
      {5, "Digital TV 525I", 0, false},     {21, "Digital TV 525I", 0, true},
      {6, "Digital TV 625I", 25, false},    {22, "Digital TV 625I", 25, false},
      {7, "Digital HDTV 720P", 50, false},  {8, "Digital HDTV 1080I", 25, false},
      {11, "Digital HDTV 1080P25", 25, false}, {12, "Digital HDTV 1080P30", 30, false},
  };
  run([&] {
    peripheral_init();
    for (const Row& r : rows) {
      ASSERT_EQ(vout_reset(0), 0);
      ASSERT_EQ(vout_setup_digital_mode(0, r.mode, 2, 0, 0), 0);
      const vout_info* i = vout_get_info(0);
      EXPECT_STREQ(i->name, r.name) << r.mode;
      EXPECT_EQ(i->rate, r.rate) << r.mode;
      EXPECT_EQ((vout_get_shadow_regs(0)[0] >> 25) & 1, r.bit25 ? 1u : 0u) << r.mode;
    }
    // The mark limits the count to messages logged from here on: six refused modes, one message
    // each.
    size_t m = drv::log_mark();
    for (uint32_t mode : {15u, 16u, 17u, 19u, 23u, 40u}) EXPECT_EQ(vout_setup_digital_mode(0, mode, 0, 0, 0), -1);
    EXPECT_EQ(count(drv::log_since(m), "is not supported"), 6u);
    // These modes have no row above, yet they are accepted with 0 and not refused.
    for (uint32_t mode : {0u, 9u, 10u, 13u, 14u}) EXPECT_EQ(vout_setup_digital_mode(0, mode, 0, 0, 0), 0);
    // Skip: nothing changes.
    uint32_t before = reg(VO_FRAME);
    // Without the skip argument, mode 1 would write 1649 and 749 to the frame register, as the
    // timing test checks.
    EXPECT_EQ(vout_setup_digital_mode(0, 1, 0, 1, 0), 0);
    EXPECT_EQ(reg(VO_FRAME), before);
    m = drv::log_mark();
    EXPECT_EQ(vout_set_ctrl_bit11(0, 3), -1);
    EXPECT_EQ(count(drv::log_since(m), "unsupport mode!"), 1u);
    EXPECT_EQ(vout_set_sync(0, 3, 0, 1), -1);
    EXPECT_EQ(count(drv::log_since(m), "Unknown mode: 3"), 1u);
    EXPECT_EQ(vout_reset(1), -1);
  });
}

TEST(Vout, BackgroundAndReset) {
  run([] {
    peripheral_init();
    ASSERT_EQ(vout_reset(0), 0);
    EXPECT_EQ(reg(VO_BG), 0x00108080u);
    vout_set_bg_color(0, 0, 128, 128);
    // A luma of 0 is raised to 10, while 11 below goes through unchanged. The two chroma bytes are
    // written as given.
    EXPECT_EQ(reg(VO_BG), 0x000A8080u);
    vout_set_bg_color(0, 11, 1, 2);
    EXPECT_EQ(reg(VO_BG), 0x000B0102u);
    // Enough failing status reads for vout_reset to exhaust its wait and report the failure.
    B().vout.fail_status_reads(3000);
    size_t m = drv::log_mark();
    EXPECT_EQ(vout_reset(0), -1);
    EXPECT_EQ(count(drv::log_since(m), "VOUT0 init failed"), 1u);
  });
}

TEST(Vout, LayerWindowsKeepTheirOtherFields) {
  run([] {
    peripheral_init();
    ASSERT_EQ(vout_reset(0), 0);
    // The polarity and the two nibbles are set before any window, so the checks below can show
    // that window writes leave them alone.
    vout_set_polarity(0, 0xF);
    vout_set_sync_nibble(0, 2, 5);
    vout_set_sync_nibble(0, 4, 6);
    ASSERT_EQ(vout_set_window_regs(0, 0, 1919, 4, 1083), 0);
    EXPECT_EQ(reg(VO_WIN0), 1u << 15 | 1919u << 16);
    EXPECT_EQ(reg(VO_WIN1), 1083u << 16 | 4u);
    // Wider than the fields: cut to them, nothing spills into the neighbours.
    ASSERT_EQ(vout_set_window_regs(0, 0x801, 0xFFFF, 0x1001, 0xFFFF), 0);
    EXPECT_EQ(reg(VO_WIN0), 1u << 15 | 0x7FFu << 16 | 1u);
    EXPECT_EQ(reg(VO_WIN1), 0xFFFu << 16 | 1u);
    struct Case {
      uint32_t kind, base, ctrl;
    };
    // The control word combines bit 12 with the nibble set earlier for the same layer, 5 for layer
    // 2 and 6 for layer 4, in bits 8 to 11.
    for (const Case& c : {Case{2, VO_L2, 1u << 12 | 5u << 8}, Case{4, VO_L4, 1u << 12 | 6u << 8}}) {
      ASSERT_EQ(vout_config_layer_window(0, c.kind, 10, 369, 20, 259), 0);
      EXPECT_EQ(reg(c.base), c.ctrl) << c.kind;
      EXPECT_EQ(reg(c.base + 4), 369u << 16 | 10u) << c.kind;
      EXPECT_EQ(reg(c.base + 8), 259u << 16 | 20u) << c.kind;
    }
    uint32_t l2 = reg(VO_L2 + 4);
    // Layer 3 and output 1 do not exist for this call; both are refused, and the registers of
    // layer 2 stay as they were.
    EXPECT_EQ(vout_config_layer_window(0, 3, 1, 2, 3, 4), -1);
    EXPECT_EQ(vout_config_layer_window(1, 2, 1, 2, 3, 4), -1);
    EXPECT_EQ(reg(VO_L2 + 4), l2);
    // By corner and size; a window that is empty or ends beyond the fields is refused whole.
    struct SizeCase {
      uint32_t kind, x, y, w, h;
      int rc;
    };
    // The last column is x + w - 1 and must fit in 12 bits: 0 + 4096 - 1 = 4095 passes, 1 + 4096 -
    // 1 = 4096 does not. In the final row 0xFFFFFFFF + 2 wraps round to 1 in 32 bits, so a check
    // on the plain sum alone would let it through.
    const SizeCase sized[] = {{2, 10, 20, 360, 240, 0}, {4, 0, 0, 4096, 4096, 0},
                              {2, 4095, 4095, 1, 1, 0}, {4, 1, 0, 4096, 1, -1},
                              {2, 0, 1, 1, 4096, -1},   {4, 5, 5, 0, 10, -1},
                              {2, 5, 5, 10, 0, -1},     {3, 0, 0, 10, 10, -1},
                              {2, 0xFFFFFFFF, 0, 2, 2, -1}};
    for (const SizeCase& c : sized) {
      const uint32_t base = c.kind == 4 ? VO_L4 : VO_L2;
      // Saved before the call because a refused window must leave both extent registers unchanged,
      // not just the one whose value was out of range.
      const uint32_t before[2] = {reg(base + 4), reg(base + 8)};
      ASSERT_EQ(vout_set_layer_window2(0, c.kind, c.x, c.y, c.w, c.h), c.rc) << c.x << " " << c.w;
      if (c.rc == 0) {
        EXPECT_EQ(reg(base + 4), (c.x + c.w - 1) << 16 | c.x);
        EXPECT_EQ(reg(base + 8), (c.y + c.h - 1) << 16 | c.y);
      } else {
        EXPECT_EQ(reg(base + 4), before[0]);
        EXPECT_EQ(reg(base + 8), before[1]);
      }
    }
    EXPECT_EQ(reg(VO_L2), 1u << 12 | 5u << 8) << "the layer's control word is kept";
    ASSERT_EQ(vout_set_reg474_window(0, 100, 2000), 0);
    // This register shares its word between the window, in bits 0 to 10 and from bit 16 up, and
    // two fields at bits 11 and 28. Each setter has to keep the other's part, which the second
    // window call below confirms: 7 and 8 replace 100 and 2000 while 0xA and 0x5 remain.
    ASSERT_EQ(vout_set_reg474_fields(0, 0xA, 0x5), 0);
    EXPECT_EQ(reg(VO_474), 0xAu << 28 | 2000u << 16 | 1u << 15 | 0x5u << 11 | 100u);
    ASSERT_EQ(vout_set_reg474_window(0, 7, 8), 0);
    EXPECT_EQ(reg(VO_474), 0xAu << 28 | 8u << 16 | 1u << 15 | 0x5u << 11 | 7u);
  });
}

TEST(Vout, OperationsLeftOutAnswerAndTouchNothing) {
  run([] {
    peripheral_init();
    ASSERT_EQ(vout_reset(0), 0);
    // Takes a snapshot of all 1024 words of the block, so a write to any of them by the calls
    // below would show up in the comparison.
    auto block = [] {
      std::vector<uint32_t> v;
      for (uint32_t off = 0; off < 0x1000; off += 4) v.push_back(reg(off));
      return v;
    };
    const auto before = block();
    vout_op_none(0);
    EXPECT_EQ(vout_op_ok(0), 0);
    EXPECT_EQ(vout_op_unsupported(0), -1);
    vout_op_keep_word(0x1234);
    EXPECT_EQ(block(), before);
  });
}

TEST(Vout, RgbToYcbcrAgainstBt601) {
  struct Row { uint8_t r, g, b; int y, cb, cr; };
  // Python: Y = 0.299 R + 0.587 G + 0.114 B, Cb = 128 + 0.565 (B - Y), Cr = 128 + 0.713 (R - Y),
  // rounded, Y clamped to 16..235 and Cb, Cr to 16..240.
  const Row rows[] = {
      {0, 0, 0, 16, 128, 128},
      {255, 255, 255, 235, 128, 128},
      {255, 0, 0, 76, 85, 240},
      {0, 255, 0, 150, 43, 21},
      {0, 0, 255, 29, 240, 107},
      {255, 255, 0, 226, 16, 149},
      {0, 255, 255, 179, 171, 16},
      {255, 0, 255, 105, 213, 235},
      {128, 128, 128, 128, 128, 128},
      {64, 64, 64, 64, 128, 128},
      {192, 192, 192, 192, 128, 128},
      {16, 16, 16, 16, 128, 128},
      {235, 235, 235, 235, 128, 128},
      {165, 77, 202, 118, 176, 162},
      {24, 37, 48, 34, 136, 121},
      {187, 29, 109, 85, 141, 200},
      {19, 44, 222, 57, 221, 101},
      {214, 35, 123, 99, 142, 210},
      {46, 217, 30, 145, 63, 58},
      {63, 114, 31, 89, 95, 109},
      {203, 25, 113, 88, 142, 210},
      {23, 68, 148, 64, 176, 99},
      {214, 73, 60, 114, 98, 200},
      {157, 92, 52, 107, 97, 164},
      {96, 190, 49, 146, 73, 92}
  };
  for (const Row& r : rows) {
    // The second argument goes into the top nibble, and the last argument selects the conversion:
    // 0 converts, 1 packs the three input bytes unchanged.
    uint32_t w = vout_rgb_to_ycbcr({r.r, r.g, r.b}, 0xA, 0);
    EXPECT_EQ(w >> 28, 0xAu);
    // One unit of tolerance absorbs the difference between the driver's rounding and the table's.
    // For pure red, Y is 0.299 * 255 = 76.2, and Cr would be 128 + 0.713 * 178.8 = 255.5, which
    // the clamp brings down to 240.
    EXPECT_NEAR(int((w >> 16) & 0xFF), r.y, 1) << int(r.r) << " " << int(r.g) << " " << int(r.b);
    EXPECT_NEAR(int((w >> 8) & 0xFF), r.cb, 1) << int(r.r) << " " << int(r.g) << " " << int(r.b);
    EXPECT_NEAR(int(w & 0xFF), r.cr, 1) << int(r.r) << " " << int(r.g) << " " << int(r.b);
  }
  EXPECT_EQ(vout_rgb_to_ycbcr({1, 2, 3}, 1, 1), 0x10010203u);
}

TEST(Vout, DeferredWritesFlushInOrder) {
  run([] {
    peripheral_init();
    ASSERT_EQ(vout_reset(0), 0);
    // After this call register writes are queued instead of reaching the hardware.
    ASSERT_EQ(vout_disable(0, 0), 0);
    // The writes cycle through four registers, so each is queued many times with rising values.
    // The order of the flush then decides which value remains.
    for (uint32_t i = 0; i < VOUT_DEFERRED_MAX; ++i) EXPECT_EQ(vout_write_reg(0, 0xC80 + 4 * (i % 4), i), 0);
    EXPECT_EQ(vout_deferred_count(), VOUT_DEFERRED_MAX);
    size_t m = drv::log_mark();
    // A full list refuses the write and reports it; the entries already queued are kept and
    // flushed below.
    EXPECT_EQ(vout_write_reg(0, 0xC80, 0xDEAD), -1);
    EXPECT_EQ(count(drv::log_since(m), "deferred list full"), 1u);
    EXPECT_EQ(reg(0xC80), 0u);
    vout_flush_deferred_regs();
    EXPECT_EQ(vout_deferred_count(), 0u);
    // The last write to each register wins: they went in order.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(reg(0xC80 + 4 * k), 96u + k);
    // Still deferred until the next reset.
    EXPECT_EQ(vout_write_reg(0, 0xC80, 7), 0);
    // The flush emptied the list but did not end the deferral, so the 7 is queued and the register
    // still shows 96.
    EXPECT_EQ(reg(0xC80), 96u);
    vout_reset(0);
    EXPECT_EQ(vout_write_reg(0, 0xC80, 7), 0);
    EXPECT_EQ(reg(0xC80), 7u);
    vout_flush_deferred_regs();
  });
}

TEST(Vout, FieldSynchronousStopAtTheFifthField) {
  run([] {
    peripheral_init();
    ASSERT_EQ(vout_reset(0), 0);
    // With this control bit set, vout_disable called with 1 waits for fields before it stops the
    // output.
    uint32_t w = VO_CTRL_FSYNC;
    vout_set_control(0, &w);
    ASSERT_EQ(sensor_init(1), 0);  // the video input's frame interrupt at 60 fps
    sim::ns_t t0 = B().now();
    size_t m = drv::log_mark();
    ASSERT_EQ(vout_disable(0, 1), 0);
    double ms = double(B().now() - t0) / sim::NS_PER_MS;
    double frame_ms = 1000.0 / B().ov2710.fps();
    // Five frames at 60 fps take about 83 ms. The call can begin anywhere within a frame, so the
    // time may be off by one frame, plus 1 ms for the scheduling.
    EXPECT_NEAR(ms, 5 * frame_ms, frame_ms + 1);
    EXPECT_EQ(B().vout.control() & VO_CTRL_RUN, 0u);
    EXPECT_EQ(count(drv::log_since(m), "fid 5, vout 0x"), 1u);
  });
}

TEST(Vout, FieldSynchronousStopGivesUpAfterOneSecond) {
  run([] {
    peripheral_init();
    // The sensor is not started here, unlike in the test above, so no frame interrupt arrives and
    // the wait runs into its limit.
    ASSERT_EQ(vout_reset(0), 0);
    uint32_t w = VO_CTRL_FSYNC;
    vout_set_control(0, &w);
    sim::ns_t t0 = B().now();
    ASSERT_EQ(vout_disable(0, 1), 0);
    double ms = double(B().now() - t0) / sim::NS_PER_MS;
    EXPECT_GE(ms, 1000.0);
    EXPECT_LE(ms, 1002.0);
    // vout_disable answered 0 even after giving up, but the run bit is still set in the shadow;
    // the return value alone does not tell whether the output stopped.
    EXPECT_NE(vout_get_shadow_regs(0)[0] & VO_CTRL_RUN, 0u);
  });
}

// ---- panel ----
struct Want { uint16_t word; uint32_t gap_ms; };  // gap before the word
// A gap is the wait before its own word, so the first one is never compared. The waits add up to
// 220 ms.
const std::vector<Want> SEQ_360 = {{0x000F, 0}, {0x0005, 0}, {0x000F, 50}, {0x0005, 0}, {0x000F, 50},
                                   {0x5000, 100}, {0x6001, 10}, {0x6002, 10}, {0x4000, 0}, {0x300A, 0},
                                   {0x7035, 0}, {0xC005, 0}, {0xE013, 0}};

TEST(Panel, SequencesWithTheirWaits) {
  for (uint32_t mode : {LCD_MODE_360, LCD_MODE_320}) {
    run([&] {
      peripheral_init();
      size_t m = drv::log_mark();
      ASSERT_EQ(lcd_config(0, mode, 1), 0);
      std::vector<Want> want = SEQ_360;
      // The 320-pixel mode sends the same sequence with two words changed: 0x6002 becomes 0x6001,
      // and 0x7035 becomes 0x703A.
      if (mode == LCD_MODE_320) {
        want[7].word = 0x6001;
        want[10].word = 0x703A;
      }
      const auto& log = B().panel.log();
      // Must stop the test on a mismatch, because the loop below indexes the log by the length of
      // the expected list.
      ASSERT_EQ(log.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(log[i].word, want[i].word) << i;
        if (i) {
          // The wait is a lower bound, and up to 2 ms more is accepted for the transfer and the
          // tick. A gap of 0 must therefore stay below 2 ms.
          double gap = double(log[i].when - log[i - 1].when) / sim::NS_PER_MS;
          EXPECT_GE(gap, want[i].gap_ms) << i;
          EXPECT_LT(gap, want[i].gap_ms + 2.0) << i;
        }
      }
      EXPECT_TRUE(B().panel.on());
      EXPECT_EQ(B().panel.width(), mode == LCD_MODE_360 ? 360u : 320u);
      // Slave 1, Motorola mode 0, 16-bit words at 500 kHz.
      spi_slave_cfg s{};
      spi_get_slave_cfg(0, 1, &s);
      // The field holds the word length less one, so 0xF stands for 16 bits.
      EXPECT_EQ(s.dfs, 0xF);
      EXPECT_EQ(s.mode, 0);
      const vout_info* i = vout_get_info(0);
      EXPECT_EQ(i->mode, mode);
      EXPECT_EQ(i->width, mode == LCD_MODE_360 ? 360 : 320);
      EXPECT_EQ(i->height, 240);
      EXPECT_EQ(i->scan, 1);
      EXPECT_EQ(i->last, 4);
      EXPECT_STREQ(i->name, "T20P43");
      EXPECT_EQ(rct_get_vout_pll_adjust(), T20P43_PLL_ADJUST);
      // Both totals are stored less one: 1716 clocks by 262 lines. The window below spans 1692 -
      // 253 + 1 = 1440 clocks and 252 - 13 + 1 = 240 lines, and it is the same for both panel
      // widths.
      EXPECT_EQ(reg(VO_FRAME), 1715u << 16 | 261u);
      EXPECT_EQ(reg(VO_ACT_START), 253u << 16 | 13u);
      EXPECT_EQ(reg(VO_ACT_END), 1692u << 16 | 252u);
      EXPECT_EQ(reg(VO_BG), 0x108080u);
      EXPECT_EQ(count(drv::log_since(m), mode == LCD_MODE_360 ? "Initing T20P43_OTA5182A 360x240"
                                                             : "Initing t20p43_OTA5182A 320x240"),
                1u);
    });
  }
}

TEST(Panel, OtherModesAndFlip) {
  run([] {
    peripheral_init();
    // An unknown mode has to be refused before anything is sent: no word reaches the panel, and
    // the window register keeps its zero.
    EXPECT_EQ(lcd_config(0, 0x25, 0), -1);
    EXPECT_TRUE(B().panel.log().empty());
    EXPECT_EQ(reg(VO_ACT_END), 0u);
    ASSERT_EQ(lcd_config(0, LCD_MODE_360, 0), 0);
    // Drops the start-up sequence, so the two flip words sit at index 0 and 1.
    B().panel.clear_log();
    EXPECT_EQ(lcd_set_flip(0, 1), 0);
    EXPECT_EQ(vout_get_info(0)->word2, 1);
    EXPECT_TRUE(B().panel.flipped());
    EXPECT_EQ(lcd_set_flip(0, 0), 0);
    EXPECT_FALSE(B().panel.flipped());
    ASSERT_EQ(B().panel.log().size(), 2u);
    // Flipping sends the start-up word 0x4000 with its two low bits set, and turning it off
    // restores the original word.
    EXPECT_EQ(B().panel.log()[0].word, 0x4003);
    EXPECT_EQ(B().panel.log()[1].word, 0x4000);
  });
}

// The background word is matched against known values and not simply unpacked: 0x5159F0 holds
// 0x59, which is 89, yet 90 is written. A word that matches none, such as 0x123456, falls back to
// black, 16, 128, 128.
TEST(Panel, BackgroundsOfTheFormatRecord) {
  struct Row { uint32_t word, y, cb, cr; };
  const Row rows[] = {
      {0x29F06E, 41, 240, 110}, {0x5159F0, 81, 90, 240}, {0x6ACADE, 106, 202, 222},
      {0x913622, 145, 54, 34}, {0xAAA610, 170, 166, 16}, {0xD21092, 210, 16, 146},
      {0xEB8080, 235, 128, 128}, {0x108080, 16, 128, 128}, {0x123456, 16, 128, 128},
  };
  run([&] {
    peripheral_init();
    for (const Row& r : rows) {
      lcd_panel_format f{};
      f.h_total = 100;
      f.v_total0 = f.v_total1 = 50;
      f.format = 2;
      f.bg = r.word;
      ASSERT_EQ(lcd_config_vout(0, &f), 0);
      EXPECT_EQ(reg(VO_BG), r.y << 16 | r.cb << 8 | r.cr) << std::hex << r.word;
    }
    lcd_panel_format f{};
    // Format 2 was accepted in the loop above with this field at 0; for a digital panel the same
    // format is refused.
    f.digital = 1;
    f.format = 2;
    size_t m = drv::log_mark();
    EXPECT_EQ(lcd_config_vout(0, &f), -1);
    EXPECT_EQ(count(drv::log_since(m), "The format 2 is not supported"), 1u);
  });
}

// ---- TV encoder ----
TEST(Tv, SubcarrierWords) {
  // The encoder steps a 32-bit phase at 27 MHz, so each word is the subcarrier frequency / 27 MHz
  // * 2^32, rounded. The NTSC subcarrier is exactly 315/88 MHz, about 3.579545 MHz.
  const double ntsc = 315e6 / 88, pal = 4433618.75;
  EXPECT_EQ(uint32_t(std::llround(ntsc / 27e6 * 4294967296.0)), TVE_FSC_NTSC);
  EXPECT_EQ(uint32_t(std::llround(pal / 27e6 * 4294967296.0)), TVE_FSC_PAL);
  EXPECT_EQ(TVE_FSC_NTSC, 0x21F07C1Fu);
  EXPECT_EQ(TVE_FSC_PAL, 0x2A098ACBu);
  run([] {
    peripheral_init();
    ASSERT_EQ(tve_op0(0, 5, 0, 0), 0);
    EXPECT_EQ(B().vout.subcarrier(), TVE_FSC_NTSC);
    // The subcarrier word is spread over byte registers with the lowest byte first: 0x080 holds
    // 0x1F and 0x08C holds 0x21 of 0x21F07C1F.
    EXPECT_EQ(reg(0x080), 0x1Fu);
    EXPECT_EQ(reg(0x08C), 0x21u);
    EXPECT_EQ(reg(0x0A8), 0x8Cu);
    EXPECT_EQ(reg(0x0C8), 0xC4u);
    ASSERT_EQ(tve_op0(0, 6, 0, 0), 0);
    EXPECT_EQ(B().vout.subcarrier(), TVE_FSC_PAL);
    EXPECT_EQ(reg(0x0C8), 0xD3u);
    EXPECT_EQ(reg(0x0CC), 0x2Du);
    // With the first option set: the other levels and the 0x660 group.
    ASSERT_EQ(tve_ntsc_setup(0, 1, 0), 0);
    EXPECT_EQ(reg(0x0A8), 0x7Eu);
    EXPECT_EQ(reg(0x660), 0x80000000u | 184u);
    EXPECT_EQ(reg(0x664), 1248u);
    EXPECT_EQ(reg(0x668), 1080u);
    tve_set_output_bit(0, 1);
    EXPECT_EQ(reg(0x0B8) & 0x20, 0x20u);
    tve_set_output_bit(0, 0);
    EXPECT_EQ(reg(0x0B8) & 0x20, 0u);
  });
}

// Vertical totals here are already those of one field for the interlaced modes, such as 563 for
// 1080I and 263 for NTSC, so the frame register is compared without halving them.
TEST(Tv, ModeTable) {
  struct Row { uint32_t mode; const char* name; uint32_t clock, ctrl, h_total, v_total; uint16_t w, h, lines; uint8_t rate, last; };
  const Row rows[] = {
      {1, "Analog TV 720@60P", 74175824, 0x0C4E0004, 1650, 750, 1280, 720, 720, 1, 1},
      {2, "Analog TV 480P", 27000000, 0x0C4E0001, 858, 525, 720, 480, 480, 1, 1},
      {3, "Analog TV 1080I", 74175824, 0x0C6E0006, 2200, 563, 1920, 1080, 540, 0, 1},
      {4, "Analog TV 576P", 27000000, 0x0C4E0003, 864, 625, 720, 576, 576, 50, 1},
      {5, "NTSC TV", 27000000, 0x0C218000, 1716, 263, 720, 480, 240, 0, 2},
      {6, "PAL TV", 27000000, 0x0C218002, 1728, 313, 720, 576, 288, 25, 2},
      {7, "K1 Analog TV 720@50P", 74250000, 0x0C4E0005, 1980, 750, 1280, 720, 720, 50, 1},
      {8, "Analog TV 1080I", 74250000, 0x0C6E0007, 2640, 563, 1920, 1080, 540, 25, 1},
  };
  run([&] {
    peripheral_init();
    for (const Row& r : rows) {
      // The 3 and the 7 are markers: they must come back as scan and word1 in the status record,
      // whatever the mode.
      ASSERT_EQ(tve_op0(0, r.mode, 3, 7), 0) << r.mode;
      EXPECT_EQ(rct_get_vout_freq(), r.clock) << r.mode;
      // The top two bits of the control word are left out of the comparison.
      EXPECT_EQ(B().vout.control() & 0x3FFFFFFF, r.ctrl & 0x3FFFFFFF) << r.mode;
      EXPECT_EQ(reg(VO_FRAME), (r.h_total - 1) << 16 | (r.v_total - 1)) << r.mode;
      const vout_info* i = vout_get_info(0);
      EXPECT_STREQ(i->name, r.name);
      EXPECT_EQ(i->mode, r.mode);
      EXPECT_EQ(i->word1, 7);
      EXPECT_EQ(i->scan, 3);
      EXPECT_EQ(i->width, r.w);
      EXPECT_EQ(i->height, r.h);
      EXPECT_EQ(i->lines, r.lines);
      EXPECT_EQ(i->rate, r.rate);
      EXPECT_EQ(i->last, r.last);
    }
    for (uint32_t mode : {0u, 9u, 100u}) {
      // Marked afresh in each round, so each refused mode has to log exactly one message.
      size_t m = drv::log_mark();
      EXPECT_EQ(tve_op0(0, mode, 0, 0), -1);
      EXPECT_EQ(count(drv::log_since(m), "Unsupported TVE mode"), 1u);
    }
  });
}

// ---- pictures ----
const uint32_t BARS[4] = {0x00EB8080, 0x00515AF0, 0x00913622, 0x0029F06E};  // white, red, green, blue

// Checks one column through the middle of each bar, at the top, middle and bottom rows. At a width
// of 360 the bars are 90 wide and the columns are 45, 135, 225 and 315. A turned picture is
// mirrored left to right, so column 45 is looked up at 314. The bars are vertical, so turning the
// picture upside down as well would go unnoticed here.
void expect_bars(const sim::Picture& p, bool turned) {
  for (unsigned bar = 0; bar < 4; ++bar) {
    uint8_t want[3];
    sim::Vout::ycbcr_to_rgb(BARS[bar], want);
    unsigned x = p.width * bar / 4 + p.width / 8;
    if (turned) x = p.width - 1 - x;
    for (unsigned y : {0u, p.height / 2, p.height - 1}) {
      const uint8_t* px = &p.rgb[(size_t(y) * p.width + x) * 3];
      // Up to 2 units of difference per channel are allowed for rounding in the colour conversion.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], want[k], 2) << "bar " << bar << " y " << y;
    }
  }
}

// The callers configure the screen first and then switch the pattern on. A failing ASSERT leaves
// only this helper, so the calling test would carry on and fail at its picture checks.
void pattern_on() {
  vout_pattern p{4, 1, 0, {BARS[0], BARS[1], BARS[2], BARS[3]}};
  ASSERT_EQ(vout_set_test_pattern(0, &p), 0);
}

std::string out_dir() {
  const char* d = std::getenv("CARDV_CAPTURE_DIR");
  // Without the variable the pictures go to the current directory.
  return d ? d : ".";
}

TEST(Capture, PanelPicture) {
  run([] {
    peripheral_init();
    // Off and unconfigured: black.
    sim::Picture p = sim::capture(B(), sim::Screen::Panel);
    EXPECT_EQ(p.width, 360u);
    for (uint8_t v : p.rgb) ASSERT_EQ(v, 0);
    ASSERT_EQ(lcd_config(0, LCD_MODE_360, 0), 0);
    pattern_on();
    // The panel's registration makes its supply pin an output, low: dark until switched on.
    for (uint8_t v : sim::capture(B(), sim::Screen::Panel).rgb) ASSERT_EQ(v, 0);
    // Drives the panel's supply pin high; the same configuration and pattern gave a black picture
    // just before.
    gpio_set(49);
    std::string file = out_dir() + "/panel_360x240.png";
    ASSERT_TRUE(sim::capture_png(B(), sim::Screen::Panel, file));
    sim::Picture r;
    // The picture is read back from the file, so the bars are checked through writing and reading
    // the PNG too.
    ASSERT_TRUE(sim::read_png(file, r));
    EXPECT_EQ(r.width, 360u);
    EXPECT_EQ(r.height, 240u);
    expect_bars(r, false);
    // Only the panel is told to flip; the pattern in the output block stays the same and still has
    // to appear mirrored.
    lcd_set_flip(0, 1);
    file = out_dir() + "/panel_360x240_flipped.png";
    ASSERT_TRUE(sim::capture_png(B(), sim::Screen::Panel, file));
    ASSERT_TRUE(sim::read_png(file, r));
    expect_bars(r, true);
    ASSERT_EQ(lcd_config(0, LCD_MODE_320, 0), 0);
    pattern_on();
    EXPECT_EQ(sim::capture(B(), sim::Screen::Panel).width, 320u);
  });
}

TEST(Capture, TvPictures) {
  // NTSC and PAL at 720 pixels; the analog HD formats at their own active size.
  struct Row { uint32_t mode; unsigned w, h; const char* file; };
  const Row rows[] = {{5, 720, 480, "tv_480i.png"},
                      {6, 720, 576, "tv_576i.png"},
                      {1, 1280, 720, "tv_720p.png"},
                      {3, 1920, 1080, "tv_1080i.png"}};
  for (const Row& r : rows) {
    run([&] {
      peripheral_init();
      sim::Picture p = sim::capture(B(), sim::Screen::Tv);
      // Before the encoder is configured the TV picture has to be black in every byte.
      for (uint8_t v : p.rgb) ASSERT_EQ(v, 0);
      ASSERT_EQ(tve_op0(0, r.mode, 0, 0), 0);
      pattern_on();
      std::string file = out_dir() + "/" + r.file;
      ASSERT_TRUE(sim::capture_png(B(), sim::Screen::Tv, file));
      sim::Picture back;
      ASSERT_TRUE(sim::read_png(file, back));
      EXPECT_EQ(back.width, r.w);
      // For interlaced modes the picture has the height of the full frame: 480 for mode 5,
      // although a field has only 240 lines.
      EXPECT_EQ(back.height, r.h);
      expect_bars(back, false);
    });
  }
}

}  // namespace

namespace {

// The decoder's source with measurements given in 27 MHz clocks and lines.
void source(uint16_t bl, uint16_t lpf, uint16_t vs, uint16_t count = 2237, int autodetect = -1) {
  sim::Adv7403::Source s;
  s.block_length = bl;
  s.lines_per_field = lpf;
  s.vsync_lines = vs;
  s.frame_count = count;
  s.autodetect = autodetect;
  // A negative autodetect value marks a component signal, for which no analog standard is
  // reported.
  s.component = autodetect < 0;
  s.present = true;
  B().decoder.set_source(s);
}
void source(const char* standard) {
  sim::Adv7403::Source s;
  // For an unknown name the ASSERT leaves this helper early, so the decoder keeps its previous
  // source.
  ASSERT_TRUE(sim::Adv7403::standard(standard, &s)) << standard;
  B().decoder.set_source(s);
}
// A default-constructed source stands for no signal at all.
void no_source() { B().decoder.set_source({}); }

// Every row of the identification table, each measured in the middle of its three ranges: the
// code the row names (the analog forms 15 and 31 reported as their component forms 4 and 20).
TEST(Adv7403, IdentifiesEveryRowOfTheTable) {
  // The ranges of different codes overlap in block length and lines per field, so all three
  // measurements are needed. Codes 15 and 4 share 13640 to 13800 clocks, and 294 lines would suit
  // both; only the vertical sync, 4 to 8 lines against 2 to 3, separates them.
  struct Row { uint16_t code, bl_min, bl_max, lpf_min, lpf_max, vs_min, vs_max; };
  // The decoder's ranges: block length in 27 MHz clocks, lines per field, lines of vertical sync.
  const Row rows[] = {
      {0, 3183, 3223, 1080, 1180, 8, 12},  {0, 3180, 3220, 1075, 1175, 4, 8},
      {1, 6360, 6440, 553, 605, 18, 22},   {1, 6360, 6440, 536, 588, 2, 8},
      {2, 4760, 4840, 729, 781, 7, 11},    {2, 4760, 4840, 724, 776, 3, 7},
      {16, 3428, 3468, 1080, 1180, 7, 11}, {16, 3428, 3468, 1075, 1175, 4, 8},
      {17, 7632, 7712, 553, 605, 18, 22},  {17, 7632, 7712, 536, 588, 3, 7},
      {18, 5710, 5790, 729, 781, 7, 11},   {18, 5710, 5790, 724, 776, 3, 7},
      {3, 6800, 6880, 524, 580, 4, 8},     {19, 6872, 6952, 624, 690, 3, 7},
      {15, 13640, 13800, 269, 319, 4, 8},  {4, 13640, 13800, 261, 311, 2, 3},
      {31, 13744, 13904, 318, 392, 3, 7},  {20, 13744, 13904, 310, 317, 2, 2},
  };
  // The pure arithmetic for each row, then a few rows through the bus end to end.
  for (const Row& r : rows) {
    const uint16_t bl = static_cast<uint16_t>((r.bl_min + r.bl_max) / 2);
    const uint16_t lpf = static_cast<uint16_t>((r.lpf_min + r.lpf_max) / 2);
    // The division rounds down: the range 2 to 3 gives 2, which still lies inside it.
    const uint16_t vs = static_cast<uint16_t>((r.vs_min + r.vs_max) / 2);
    EXPECT_EQ(adv7403_identify(bl, lpf, vs), r.code) << bl << " " << lpf << " " << vs;
    // The decoder measures in clocks of 28.63636 MHz, so the table value is scaled up to what the
    // chip would report: 6840 becomes 7255. Converting back may be off by one because of the
    // rounding.
    const auto raw = static_cast<uint16_t>(std::lround(bl * 28636.36 / 27000));
    EXPECT_NEAR(adv7403_block_length_27mhz(raw), bl, 1);
  }
  // No row matches these measurements, and 0xFF is the answer for that.
  EXPECT_EQ(adv7403_identify(100, 100, 1), 0xFF);
  run([&] {
    peripheral_init();
    uint8_t code = 0x55;
    EXPECT_EQ(yuvdec_detect_std(&code), 0x80) << "no format set up yet";
    // Before a format is set up the detection returns early, leaving the caller's byte untouched.
    EXPECT_EQ(code, 0x55);
    EXPECT_EQ(yuvdec_get_lock(), 0x80);
    EXPECT_EQ(yuvdec_set_format(3, 1), 0);
    for (const Row& r : rows) {
      source(static_cast<uint16_t>((r.bl_min + r.bl_max) / 2),
             static_cast<uint16_t>((r.lpf_min + r.lpf_max) / 2),
             static_cast<uint16_t>((r.vs_min + r.vs_max) / 2));
      code = 0;
      ASSERT_EQ(yuvdec_detect_std(&code), 0) << r.code;
      EXPECT_EQ(code, r.code == 15 ? 4 : r.code == 31 ? 20 : r.code);
      EXPECT_EQ(yuvdec_get_lock() & 1, 1);
    }
  });
}

// The frame-rate count corrects the rate byte of the 60 Hz family: 59.94 and 60 Hz apart.
TEST(Adv7403, FrameRateCorrection) {
  // The raw counts fit 28.63636 MHz / 256 / frame rate: about 1864 at 60 Hz, 1866 at 59.94 Hz and
  // 2237 at 50 Hz. The two 60 Hz variants stay just two apart after the conversion, so a coarser
  // rounding would merge them.
  EXPECT_EQ(adv7403_frame_count(1866), 1756u);
  EXPECT_EQ(adv7403_frame_count(1864), 1754u);
  EXPECT_EQ(adv7403_frame_count(2237), 2105u);
  struct Case { uint16_t code, bl, lpf, vs, count; uint8_t rate; };
  // All cases run in one session, so the rate byte has to be corrected in both directions: code 1
  // goes from 0 to 30, and code 3 from 60 to 1. The 50 Hz codes 17 and 19 report 25 and 50.
  const Case cases[] = {
      {1, 6400, 579, 20, 1866, 0}, {1, 6400, 579, 20, 1864, 30}, {2, 4800, 755, 9, 1866, 1},
      {2, 4800, 755, 9, 1864, 60}, {3, 6840, 552, 6, 1864, 60}, {3, 6840, 552, 6, 1866, 1},
      {17, 7672, 579, 20, 2237, 25}, {19, 6912, 657, 5, 2237, 50},
  };
  run([&] {
    peripheral_init();
    yuvdec_set_format(1, 1);
    for (const Case& c : cases) {
      source(c.bl, c.lpf, c.vs, c.count);
      uint8_t code = 0;
      ASSERT_EQ(yuvdec_detect_std(&code), 0);
      EXPECT_EQ(code, c.code);
      // The driver fills a whole table indexed by the detected code, so the array needs the full
      // number of entries.
      adv7403_info t[ADV7403_INFO_ENTRIES];
      EXPECT_EQ(yuvdec_get_info(t), 0);
      EXPECT_EQ(t[c.code].rate, c.rate) << c.code << " " << c.count;
    }
  });
}

// The analog inputs: the autodetect names NTSC and PAL; with input 2 the analog code answers, and
// without an analog lock nothing does, whatever the component identification found.
TEST(Adv7403, AnalogAutodetectAndInputs) {
  // The format code and the input are what the test sets up, and out is the code expected back.
  // The same NTSC signal answers 15 on input 2 but 4 on input 1, while the autodetect message
  // appears in both cases.
  struct Case { const char* standard; uint32_t code, input; int answer; uint8_t out; const char* line; };
  const Case cases[] = {
      {"ntsc", 15, 2, 0, 15, "NTSC signal detected!"},
      {"pal", 31, 2, 0, 31, "PAL signal detected!"},
      {"pal", 31, 3, 0, 31, "PAL signal detected!"},
      {"ntsc", 4, 1, 0, 4, "NTSC signal detected!"},
      {"576i", 20, 1, 0, 20, nullptr},
      {"480p", 15, 2, -2, 0xFF, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    run([&] {
      peripheral_init();
      source(c.standard);
      EXPECT_EQ(yuvdec_set_format(c.code, c.input), 0);
      const size_t mark = drv::log_mark();
      uint8_t code = 0xAA;
      EXPECT_EQ(yuvdec_detect_std(&code), c.answer);
      // With the answer -2, for a component signal on the analog input, the returned code is not
      // compared.
      if (c.answer == 0) {
        EXPECT_EQ(code, c.out);
      }
      if (c.line) {
        EXPECT_EQ(count(drv::log_since(mark), c.line), 1u);
      }
      // Bit 1 of the lock byte reports the analog lock. It is set exactly in the cases that name
      // an analog standard, even on the component input.
      EXPECT_EQ((yuvdec_get_lock() & 2) != 0, c.line != nullptr);
    });
  }
}

// Format 15 on input 1 has no register table; on input 2 and 3 the analog tables are written.
TEST(Adv7403, AnalogFormatOnTheComponentInputWritesNoTable) {
  run([] {
    peripheral_init();
    yuvdec_set_format(3, 1);
    const unsigned before = B().decoder.writes();
    yuvdec_set_format(15, 1);
    // The write counter only grows, so the differences isolate each call: plain is the cost of
    // setting a format without a table, and the next difference adds the table's 35 writes.
    const unsigned plain = B().decoder.writes() - before;
    yuvdec_set_format(15, 2);
    const unsigned with_d = B().decoder.writes() - before - plain;
    EXPECT_EQ(with_d, plain + 35);
    EXPECT_EQ(B().decoder.reg(0x3A), 0x13);
    // Input 3 (S-video) has its own selection and one row more.
    yuvdec_set_format(31, 3);
    EXPECT_EQ(B().decoder.reg(0x3A), 0x17);
    EXPECT_EQ(B().decoder.reg(0x17), 0x41);
    EXPECT_EQ(B().decoder.reg(0x31), 0x12);
  });
}

// A source taken away is reported unlocked; brought back, it is detected again.
TEST(Adv7403, LossAndReturnOfTheSource) {
  run([] {
    peripheral_init();
    source("ntsc");
    yuvdec_set_format(15, 2);
    uint8_t code = 0;
    ASSERT_EQ(yuvdec_detect_std(&code), 0);
    // Bit 0 is the lock of the input and bit 1 that of the analog signal; both must be set for a
    // composite source.
    EXPECT_EQ(yuvdec_get_lock() & 3, 3);
    no_source();
    size_t mark = drv::log_mark();
    EXPECT_EQ(yuvdec_get_lock() & 1, 0);
    EXPECT_EQ(count(drv::log_since(mark), "Composite Input is unlocked"), 1u);
    // The shorter text is also contained in the composite message, so two matches mean one message
    // of each kind.
    EXPECT_EQ(count(drv::log_since(mark), "Input is unlocked"), 2u) << "the input and the composite";
    source("ntsc");
    mark = drv::log_mark();
    EXPECT_EQ(yuvdec_detect_std(&code), 0);
    EXPECT_EQ(code, 15);
    EXPECT_EQ(count(drv::log_since(mark), "NTSC signal detected!"), 1u);
  });
}

// Measurements the decoder never validates, or a decoder gone from the bus, fail the detection:
// unlocked, answered as no decoder, with no code.
TEST(Adv7403, UnmeasurableSourceFailsTheDetection) {
  for (const bool on_bus : {true, false}) {
    SCOPED_TRACE(on_bus);
    run([&] {
      peripheral_init();
      source("480p");
      yuvdec_set_format(3, 1);
      uint8_t code = 0;
      ASSERT_EQ(yuvdec_detect_std(&code), 0);
      yuvdec_get_lock();
      // The first round keeps the decoder answering without a signal; the second keeps the signal
      // and takes the decoder off the bus.
      if (on_bus) no_source();
      else B().decoder.set_present(false);
      code = 0x55;
      EXPECT_EQ(yuvdec_detect_std(&code), 0x80);
      // Once a format is set up, a failed detection overwrites the caller's byte with 0xFF, unlike
      // a call made before any set-up.
      EXPECT_EQ(code, 0xFF);
      // The decoder answers again, and in the second round its 480p source is still there. The
      // lock bit stays clear all the same, as no detection has succeeded since the failure.
      B().decoder.set_present(true);
      EXPECT_EQ(yuvdec_get_lock() & 1, 0);
    });
  }
}

}  // namespace
