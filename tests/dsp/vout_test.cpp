// The DSP's video-output settings against the DSP model's output side: the setters and the
// output-id rule, the copy at every VOUT interrupt, the reset and restart handshake, polarity,
// the output's frame clock; and the model's microcode check at release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "arch/dram.h"
#include "arch/io.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_vout.h"
#include "intc.h"
#include "irq.h"
#include "ktest.h"
#include "rct.h"
#include "sysmem.h"
#include "systest.h"
#include "ucode/ucode_gen.h"

namespace {

sim::Board& board() { return ktest::board(); }

void vout_isr(VP_INT) {
  iav_vout_update(0);
  clear_irq(DSP_VOUT_IRQ, 1);
}

// The interface's start as the DSP boot does it for VOUT 0: flags, a cleared settings area
// registered, the per-interrupt step on line 1 and the model's output clock over the area.
uint32_t start(bool clock = true) {
  systest::system_start();
  irq_table_init();
  EXPECT_EQ(iav_vout_init(), 0);
  void* area = nullptr;
  void* raw = nullptr;
  EXPECT_EQ(get_align_buf(&area, &raw, 48, 32, 0), 0);
  std::memset(area, 0, 48);
  const uint32_t phys = dram_phys(area);
  EXPECT_EQ(iav_register_vout_area(phys, 0), 0);
  intc_set_trigger(DSP_VOUT_IRQ, 0);
  EXPECT_EQ(request_irq(DSP_VOUT_IRQ, 3, vout_isr, 0), 0);
  enable_irq(DSP_VOUT_IRQ, vout_isr);
  if (clock) board().dsp.start_vout_clock(dsp_addr_of(phys));
  return phys;
}

const dsp_vout_data_t& cur() { return iav_vout_ctrl_get()->data[0]; }

TEST(DspVout, SettersAndTheOutputIdRule) {
  ktest::run([] {
    start(false);
    ASSERT_EQ(iav_set_vout_size(720, 240, 1, 0, 0, 0x55), 0);
    EXPECT_EQ(cur().width, 720);
    EXPECT_EQ(cur().height, 480);
    EXPECT_EQ(cur().default_image_pitch, 736);
    EXPECT_EQ(cur().default_image_height, 6);
    EXPECT_EQ(cur().osd_buf, 0x55);
    ASSERT_EQ(iav_set_vout_size(1920, 1080, 0, 2, 0, 0), 0);
    EXPECT_EQ(cur().width, 960) << "the divider halves";
    EXPECT_EQ(cur().height, 1080);
    EXPECT_EQ(cur().default_image_height, 3);

    // Each setter with id 2 changes nothing and answers -1; with id 1 it changes output 0.
    struct Case {
      const char* name;
      int (*set)(int id);
      bool (*took)();
    } cases[] = {
        {"format", [](int id) { return iav_set_vout_format(7, 30, id); },
         [] { return cur().format == 7 && cur().frame_rate == 30; }},
        {"size", [](int id) { return iav_set_vout_size(320, 240, 0, 0, id, 1); },
         [] { return cur().width == 320 && cur().default_image_pitch == 320; }},
        {"flip", [](int id) { return iav_set_vout_flip(3, id); }, [] { return cur().flip_control == 3; }},
        {"osd addr", [](int id) { return iav_set_vout_osd_addr(1, 0x1234560, id); },
         [] { return cur().OSD2_addr == 0x1234560u; }},
        {"osd geometry", [](int id) { return iav_set_vout_osd_geometry(0, 100, 50, 1, 0, id); },
         [] { return cur().OSD1_width == 100 && cur().OSD1_height == 100 && cur().OSD1_pitch == 128; }},
        {"disp cfg",
         [](int id) {
           iav_vout_disp_cfg_t c{9, 2, 640, 360, {}, static_cast<uint8_t>(id)};
           return iav_set_vout_disp_cfg(&c);
         },
         [] { return cur().format == 9 && cur().width == 640 && cur().height == 360; }},
        {"osd",
         [](int id) {
           iav_vout_osd_cfg_t c{0x2000000, 480, 272, 512, 1, static_cast<uint8_t>(id)};
           return iav_set_vout_osd(0, &c);
         },
         [] { return cur().OSD1_addr == 0x2000000u && cur().OSD1_pitch == 512 && cur().OSD_progressive == 1; }},
        {"default image",
         [](int id) {
           iav_vout_image_cfg_t c{0x100000, 0x180000, 1024, 8, static_cast<uint8_t>(id)};
           return iav_set_vout_default_image(&c);
         },
         [] { return cur().default_image_u_addr == 0x180000u && cur().default_image_height == 8; }},
    };
    for (const Case& c : cases) {
      const dsp_vout_data_t before = cur();
      EXPECT_EQ(c.set(2), -1) << c.name;
      EXPECT_EQ(std::memcmp(&before, &cur(), sizeof before), 0) << c.name << ": id 2 changed something";
      EXPECT_EQ(c.set(1), 0) << c.name;
      EXPECT_TRUE(c.took()) << c.name << ": id 1 is output 0";
      const dsp_vout_data_t& other = iav_vout_ctrl_get()->data[1];
      EXPECT_EQ(other.width, 0) << c.name;
      EXPECT_EQ(other.format, 0) << c.name;
    }
    // The display manager's format change restarts the output only from format 6.
    ASSERT_EQ(iav_msg_mem_init(), 0);
    void* cmd_area = nullptr;
    void* cmd_raw = nullptr;
    ASSERT_EQ(get_align_buf(&cmd_area, &cmd_raw, DSP_CMD_AREA_SIZE, 32, 1), 0);
    ASSERT_EQ(iav_cmd_ring_init(dram_phys(cmd_area)), 0);
    auto* area = dram_at<dsp_vout_data_t>(iav_vout_ctrl_get()->area[0]);
    area->format = 5;
    EXPECT_EQ(iav_restart_vout_if_format6(3, 0), 0);
    EXPECT_EQ(area->format, 5);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring[0].pending, 0u);
    area->format = 6;
    EXPECT_EQ(iav_restart_vout_if_format6(3, 0), 0);
    EXPECT_EQ(area->format, 3);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring[0].pending, 1u);
    uint32_t code = 0;
    std::memcpy(&code, iav_cmd_ctrl_get()->ring[0].data, 4);
    EXPECT_EQ(code, 0x1007u);
    EXPECT_EQ(iav_vout_has_area(1), 1);
    EXPECT_EQ(iav_vout_has_area(2), 0);
    EXPECT_EQ(iav_vout_reset(2), -1);
  });
}

TEST(DspVout, EverySettingReachesTheOutputAtTheNextFrame) {
  ktest::run([] {
    start();
    iav_set_vout_size(720, 240, 1, 0, 0, 0x21);
    iav_set_vout_format(4, 30, 0);
    iav_vout_osd_cfg_t o1{0x3000000, 720, 480, 736, 1, 0}, o2{0x3100000, 360, 240, 384, 1, 0};
    iav_set_vout_osd(0, &o1);
    iav_set_vout_osd(1, &o2);
    iav_set_vout_flip(2, 0);
    iav_vout_image_cfg_t img{0x7efa000, 0x7efd000, 1920, 6, 0};
    iav_set_vout_default_image(&img);
    // The next interrupt copies; the frame after reads.
    const uint64_t f = board().dsp.vout().frames;
    while (board().dsp.vout().frames < f + 2) dly_tsk(5);
    const sim::DspVoutState& v = board().dsp.vout();
    EXPECT_EQ(v.format, 4);
    EXPECT_EQ(v.frame_rate, 30);
    EXPECT_EQ(v.width, 720);
    EXPECT_EQ(v.height, 480);
    EXPECT_EQ(v.osd_addr[0], 0x3000000u);
    EXPECT_EQ(v.osd_addr[1], 0x3100000u);
    EXPECT_EQ(v.osd_width[1], 360);
    EXPECT_EQ(v.osd_height[0], 480);
    EXPECT_EQ(v.osd_pitch[1], 384);
    EXPECT_EQ(v.osd_progressive, 1);
    EXPECT_EQ(v.default_y, 0x7efa000u);
    EXPECT_EQ(v.default_uv, 0x7efd000u);
    EXPECT_EQ(v.default_pitch, 1920);
    EXPECT_EQ(v.default_height, 6);
    EXPECT_EQ(v.flip, 2);
    EXPECT_EQ(v.osd_buf, 0x21);
    EXPECT_TRUE(v.showing);
    // The frame-rate code sets the output's clock: 30 frames a second now.
    const uint64_t a = board().dsp.vout().frames;
    dly_tsk(1000);
    EXPECT_NEAR(static_cast<double>(board().dsp.vout().frames - a), 30.0, 1.0);
  });
}

// What the output shows: the default image (three white lines repeated down the screen) under
// the OSD plane, whose indices are looked up in the colour table: index 1 opaque red, index 2
// half-transparent black, index 0 see-through.
TEST(DspVout, OsdPlaneOverTheDefaultImage) {
  ktest::run([] {
    start();
    constexpr unsigned W = 64, H = 32;
    ASSERT_EQ(iav_set_vout_size(W, H, 0, 0, 0, 0), 0);
    void* buf = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(get_align_buf(&buf, &raw, 0x2000, 32, 0), 0);
    auto* mem = static_cast<uint8_t*>(buf);
    const uint32_t phys = dram_phys(buf);
    // The OSD: the left half index 1, the bottom right quarter index 2, the rest 0.
    for (unsigned y = 0; y < H; ++y)
      for (unsigned x = 0; x < W; ++x) mem[y * W + x] = x < W / 2 ? 1 : y >= H / 2 ? 2 : 0;
    // The default image: three lines of white.
    std::memset(mem + 0x1000, 235, W * 3);
    std::memset(mem + 0x1800, 128, W * 2);
    const iav_vout_osd_cfg_t osd{dsp_addr_of(phys), W, H, W, 1, 0};
    ASSERT_EQ(iav_set_vout_osd(0, &osd), 0);
    const iav_vout_image_cfg_t img{dsp_addr_of(phys + 0x1000), dsp_addr_of(phys + 0x1800), W, 3, 0};
    ASSERT_EQ(iav_set_vout_default_image(&img), 0);
    sim::Vout& vout = board().vout;
    vout.write(sim::Vout::ACT_END, 1, 4);
    vout.write(sim::Vout::AUX + 4, 15u << 28 | 81u << 16 | 90u << 8 | 240u, 4);
    vout.write(sim::Vout::AUX + 8, 8u << 28 | 16u << 16 | 128u << 8 | 128u, 4);
    const uint64_t f = board().dsp.vout().frames;
    while (board().dsp.vout().frames < f + 2) dly_tsk(5);
    const sim::Picture p = vout.draw(W * 2, H * 2);
    const auto at = [&p](unsigned x, unsigned y) {
      const uint8_t* c = &p.rgb[(size_t(y) * p.width + x) * 3];
      return std::vector<int>{c[0], c[1], c[2]};
    };
    EXPECT_EQ(at(10, 10), (std::vector<int>{254, 0, 0}));
    EXPECT_EQ(at(100, 10), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(at(100, 50), (std::vector<int>{119, 119, 119}));  // (255 x 7 + 0 x 8) / 15
  });
}

TEST(DspVout, DefaultClockAndPolarity) {
  ktest::run([] {
    start();
    const uint64_t a = board().dsp.vout().frames;
    dly_tsk(1001);
    EXPECT_NEAR(static_cast<double>(board().dsp.vout().frames - a), 60.0, 1.0) << "60000/1001 Hz";
    for (bool bit : {true, false, true}) {
      board().vout.set_polarity_input(bit);
      dly_tsk(40);
      EXPECT_EQ(board().dsp.vout().polarity, bit ? 0 : 1) << bit;
    }
  });
}

// The output's frame clock runs on its PLL: a fine adjustment of the PLL speeds the interrupts up
// or slows them down by as much, as the video-output monitor expects when it steers the clock.
TEST(DspVout, FrameClockFollowsThePllAdjustment) {
  ktest::run([] {
    rct_set_vout_clk_src(0);
    rct_set_vout_freq(0, 27000000);
    start();
    auto& b = board();
    const double hz0 = b.rct.vout_hz();
    ASSERT_GT(hz0, 0);
    auto frames_in = [&](uint32_t ms) {
      const uint64_t a = b.dsp.vout().frames;
      dly_tsk(ms);
      return static_cast<double>(b.dsp.vout().frames - a);
    };
    frames_in(50);
    EXPECT_NEAR(frames_in(100100), 6000.0, 1.0);
    for (const uint32_t delta : {0x01000000u, 0x81000000u}) {
      rct_set_vout_pll_adjust(delta);
      const double ratio = b.rct.vout_hz() / hz0;
      EXPECT_GT(std::abs(ratio - 1.0), 0.001) << std::hex << delta << " moves the clock by 0.1 % or more";
      frames_in(50);
      EXPECT_NEAR(frames_in(100100), 6000.0 * ratio, 1.0) << std::hex << delta << " ratio " << ratio;
    }
  });
}

TEST(DspVout, ResetAndRestartHandshake) {
  auto r = ktest::run([] {
    start(false);
    auto& dsp = board().dsp;
    const uint32_t area = iav_vout_ctrl_get()->area[0];
    EXPECT_EQ(iav_vout_reset(0), -1) << "before any interrupt";
    dsp.start_vout_clock(dsp_addr_of(area));
    while (dsp.vout_raised() < 1) dly_tsk(1);
    EXPECT_EQ(iav_vout_reset(0), -1) << "after only the first interrupt";
    while (dsp.vout_raised() < 2) dly_tsk(1);
    EXPECT_EQ(iav_vout_ctrl_get()->enabled[0], 1);

    uint64_t before = dsp.vout_raised();
    ASSERT_EQ(iav_vout_reset(0), 0);
    EXPECT_EQ(dsp.vout_raised() - before, 2u) << "released at the second interrupt";
    dly_tsk(40);
    EXPECT_FALSE(dsp.vout().showing) << "held in reset";
    EXPECT_EQ(dsp.vout().reset, 1);
    const uint64_t f = dsp.vout_raised();
    dly_tsk(100);
    EXPECT_GT(dsp.vout_raised(), f + 4) << "and still interrupting";

    before = dsp.vout_raised();
    ASSERT_EQ(iav_vout_restart(0), 0);
    EXPECT_EQ(dsp.vout_raised() - before, 2u);
    dly_tsk(40);
    EXPECT_TRUE(dsp.vout().showing);

    // With the clock stopped nothing answers: -1 after 1000 ms, the time-out in the line.
    dsp.fail_vout_clock(true);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(iav_vout_reset(0), -1);
    EXPECT_NEAR(static_cast<double>(ktest::now_ms() - t0), 1000.0, 2.0);
    EXPECT_EQ(cur().reset, 1) << "the request stays";
    dsp.fail_vout_clock(false);
  });
  for (const char* line : {"wait for VOUT reset", "VOUT0 reset, 0", "wait for VOUT restart",
                           "VOUT0 restart, 0", "VOUT0 reset, -50"})
    EXPECT_NE(r.tap.find(line), std::string::npos) << line << "\n" << r.tap;
}

// ---- the model's microcode check at release ----

struct Release {
  bool running;
  std::string refusal;
};

// The generator's images at their load addresses (one byte flipped in image `flip` when it is
// 0 to 2), the DRAM_DSP_BASE value, the init data, then the release.
Release release_with(int flip) {
  Release out{};
  ktest::run([&] {
    for (int i = 0; i < ucode::IMAGES; ++i) {
      auto img = ucode::make_image(static_cast<ucode::Image>(i));
      if (i == flip) img[img.size() / 3] ^= 1;
      std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
    }
    writel(DRAMC_BASE + 0x2c, 0x7e007f);
    auto* init = dram_at<uint32_t>(0xc00f0000);
    std::memset(init, 0, 13 * 4);
    init[0] = dsp_addr_of(ucode::SLOTS[ucode::DBIN].load);
    writel(DSP_CTRL0_BASE, 0xf);
    writel(DSP_CTRL1_BASE, 0xf);
    dly_tsk(10);
    out.running = board().dsp.running();
    out.refusal = board().dsp.refusal();
  });
  return out;
}

TEST(DspModel, RefusesCorruptMicrocode) {
  const Release good = release_with(-1);
  EXPECT_TRUE(good.running) << good.refusal;
  const char* names[] = {"code image", "data image", "default binary"};
  for (int i = 0; i < 3; ++i) {
    const Release bad = release_with(i);
    EXPECT_FALSE(bad.running) << i;
    EXPECT_NE(bad.refusal.find(names[i]), std::string::npos) << bad.refusal;
    EXPECT_NE(bad.refusal.find("bad CRC"), std::string::npos) << bad.refusal;
  }
}

}  // namespace
