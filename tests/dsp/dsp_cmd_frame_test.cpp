// The frame every DSP command builder shares: the table, the two paths by the default
// configuration switch, last_result, the trace header and field lines, refusal during a mode
// switch, and the builders the boot needs (chip select, reset operation, VIN timer mode).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iavobj.h"
#include "dsptest.h"
#include "sim/dsp_cmd_decode.h"

namespace {

struct Areas {
  uint32_t ring;  // the DSP command area behind ring 0
  uint32_t dflt;  // the default configuration area
};

Areas start() {
  systest::system_start();
  EXPECT_EQ(iav_msg_mem_init(), 0);
  Areas a{dsptest::new_area(), dsptest::new_area()};
  EXPECT_EQ(iav_cmd_ring_init(a.ring), 0);
  EXPECT_EQ(iav_alloc_cmd_bufs(), 0);
  EXPECT_EQ(iav_default_cmd_init(a.dflt, 32), 0);
  iav_default_cmd_building_set(0);
  iav_set_dsp_cmd_log(0);
  iav_set_idsp_cmd_log(0);
  return a;
}

dsp_cmd_area* area(uint32_t a) { return dram_at<dsp_cmd_area>(a); }

// Slot i of an area as the DSP model decodes it: "name field=value ...".
std::string decoded(uint32_t a, uint32_t i) {
  sim::dsp::Cmd c;
  std::memcpy(c.data(), &area(a)->cmd[i], c.size());
  sim::dsp::CmdDecoding d;
  sim::dsp::decode_command(c, &d);
  std::string s = d.name;
  for (const auto& f : d.fields) s += " " + f.name + "=" + std::to_string(f.value);
  return s;
}

// The text after the first occurrence of `from`.
std::string after(const std::string& s, const std::string& from) {
  const size_t at = s.find(from);
  return at == std::string::npos ? std::string{} : s.substr(at);
}

TEST(DspCmdTable, RowsAreWhole) {
  std::set<std::pair<uint32_t, std::string>> seen;
  for (const dsp_cmd_info_t& r : dsp_cmd_table) {
    EXPECT_TRUE(seen.emplace(r.code, r.builder).second) << r.builder;
    EXPECT_GE(r.size, 4u) << r.builder;
    EXPECT_LE(r.size, 128u) << r.builder;
    EXPECT_EQ(r.size % 4, 0u) << r.builder;
    EXPECT_EQ(std::string(r.builder).rfind("dsp_", 0), 0u) << r.builder;
    // Only the commands that can go to the default queue say where they went.
    if (r.header && std::string(r.header).find("%s") != std::string::npos) {
      EXPECT_EQ(r.path, dsp_cmd_path::D) << r.builder;
    }
    if (!r.header) {
      EXPECT_EQ(r.trace, dsp_cmd_trace::NONE) << r.builder;
    }
  }
  EXPECT_EQ(dsp_cmd_table.size(), 84u);
  constexpr const dsp_cmd_info_t& enc = dsp_cmd_row("dsp_h264_encode_setup_cmd", 0x1002);
  static_assert(enc.size == 76 && enc.path == dsp_cmd_path::D && enc.trace == dsp_cmd_trace::DSP);
  static_assert(dsp_cmd_row("dsp_aaa_statistics_debug1_cmd", 0xff05).size == 104);
  static_assert(dsp_cmd_row("dsp_reset_operation_cmd", 0x1006).path == dsp_cmd_path::RESET);
  static_assert(dsp_cmd_row("dsp_vin_timer_mode_cmd", 0x1008).path == dsp_cmd_path::DIRECT);
}

// While the boot configuration is built, a "D" builder appends to the default queue and says so;
// a ring-only builder still queues on ring 0.
TEST(DspCmdFrame, DefaultQueueWhileBuilding) {
  auto res = dsptest::run([] {
    const Areas a = start();
    iav_set_dsp_cmd_log(1);
    iav_default_cmd_building_set(1);
    EXPECT_EQ(dsp_chip_select_cmd(1), 0);
    EXPECT_EQ(dsp_hd_echo_setup_cmd(1), 0);
    EXPECT_EQ(dsp_video_output_restart_cmd(), 0);
    iav_h264_decode_setup_rec dec{};
    EXPECT_EQ(dsp_h264_decode_setup_cmd(&dec), 0) << "ring only";
    EXPECT_EQ(area(a.dflt)->num_cmds, 3u);
    EXPECT_EQ(decoded(a.dflt, 0), "chip_select chip_type=1");
    EXPECT_EQ(decoded(a.dflt, 1), "hd_echo_setup enable=1");
    EXPECT_EQ(decoded(a.dflt, 2), "video_output_restart");
    EXPECT_EQ(iav_cmd_ctrl_get()->ring->pending, 1u);
    // Off again: the same builder goes to ring 0.
    iav_default_cmd_building_set(0);
    EXPECT_EQ(dsp_chip_select_cmd(1), 0);
    EXPECT_EQ(area(a.dflt)->num_cmds, 3u);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring->pending, 2u);
  });
  EXPECT_NE(res.tap.find("[default_cmd]: chip select command\r\n"
                         "DSP_LOG: cmd_code = 0x1009\r\n"
                         "DSP_LOG: chip_type = 0x1\r\n"),
            std::string::npos);
  EXPECT_NE(res.tap.find("[default_cmd]: video output restart command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("h264 decode setup command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("# chip select command\r\n"), std::string::npos);
}

// A refused command prints its header but no field lines, and last_result follows each builder.
TEST(DspCmdFrame, RefusedDuringModeSwitch) {
  auto res = dsptest::run([] {
    start();
    iav_set_dsp_cmd_log(1);
    EXPECT_EQ(dsp_hd_echo_setup_cmd(0), 0);
    EXPECT_EQ(dsp_cmd_state_get()->last_result, 0);
    EXPECT_EQ(dsp_reset_operation_cmd(), 0);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring->pending, 1u) << "the ring was emptied for the reset";
    dsp_cmd_t slot;
    std::memcpy(&slot, iav_cmd_ctrl_get()->ring->data, sizeof slot);
    EXPECT_EQ(slot.cmd_code, 0x1006u);
    EXPECT_EQ(slot.param[0], 0u);
    EXPECT_EQ(dsp_hd_echo_setup_cmd(1), -1);
    EXPECT_EQ(dsp_cmd_state_get()->last_result, -1);
    EXPECT_EQ(dsp_chip_select_cmd(-1), -1);
    EXPECT_EQ(dsp_cmd_state_get()->last_result, -1);
  });
  const std::string t = after(res.tap, "reset operation command\r\n");
  // The ring's own line (the builders' switch is on) comes between header and fields.
  EXPECT_EQ(t.rfind("reset operation command\r\nCMD: vdsp_isr_count = 0\r\n"
                    "DSP_LOG: cmd_code = 0x1006\r\n",
                    0),
            0u)
      << t;
  EXPECT_NE(t.find("# hd echo setup command\r\nReject dsp command 0x100a during switch mode\r\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("DSP_LOG: enable = 0x1"), std::string::npos) << "no fields for a refused command";
  EXPECT_EQ(t.find("chip select"), std::string::npos) << "a negative chip type prints nothing";
}

TEST(DspCmdFrame, NegativeChipTypeQueuesNothing) {
  dsptest::run([] {
    const Areas a = start();
    iav_default_cmd_building_set(1);
    EXPECT_EQ(dsp_chip_select_cmd(-1), -1);
    EXPECT_EQ(area(a.dflt)->num_cmds, 0u);
    iav_default_cmd_building_set(0);
    EXPECT_EQ(dsp_chip_select_cmd(-5), -1);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring->pending, 0u);
    EXPECT_EQ(dsp_chip_select_cmd(3), 0);
    EXPECT_EQ(dsp_cmd_state_get()->last_result, 0);
  });
}

// With 31 commands already in the area, the timer-mode command waits for the next delivery.
TEST(DspCmdFrame, TimerModeDelayedByOneSync) {
  auto res = dsptest::run([] {
    const Areas a = start();
    dsptest::Pacer p(a.ring);
    const uint8_t rec[2] = {3, 0};
    EXPECT_EQ(dsp_vin_timer_mode_cmd(rec), 0) << "written straight into the area";
    EXPECT_EQ(area(a.ring)->num_cmds, 1u);
    EXPECT_EQ(decoded(a.ring, 0), "vin_timer_mode timer_scaler=3");
    area(a.ring)->num_cmds = 31;
    EXPECT_EQ(dsp_vin_timer_mode_cmd(rec), 1);
    EXPECT_EQ(dsp_cmd_state_get()->last_result, 1);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring->pending, 1u);
    dsptest::tick_now(&p);
    ASSERT_EQ(p.batches.size(), 1u);
    EXPECT_EQ(p.batches[0], std::vector<uint32_t>{0x1008});
  });
  EXPECT_NE(res.tap.find("timer mode cmd is delayed by one sync\r\n"), std::string::npos);
}

}  // namespace
