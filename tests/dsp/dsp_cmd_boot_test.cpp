// The system commands against a booted DSP model: the boot configuration read from the default
// queue in the order it was built, what the model keeps of it, and no-delay parameters seen at
// the next frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "sim/dsp_cmd_state.h"
#include "systest.h"

namespace {

sim::Board& board() { return ktest::board(); }

// Keeps only the entries whose source is the default queue, in the order the model traced them, so
// a command that arrived by another path cannot disturb the order comparison.
std::vector<std::string> default_trace() {
  std::vector<std::string> v;
  for (const auto& e : board().dsp.trace())
    if (e.source == sim::dsp::Source::Default) v.push_back(e.name);
  return v;
}

TEST(DspCmdBoot, DefaultQueueReadInOrderAndKept) {
  // Declared outside the lambda because the comparison runs after ktest::run returns. A failed
  // ASSERT leaves the lambda early, and the list then stays empty and fails that comparison too.
  std::vector<std::string> order;
  auto r = ktest::run([&] {
    dspboot::start(0x800000);
    const uint32_t video = iavobj_create(0x100000, 0x1000);
    const uint32_t jpeg = iavobj_create(0x80000, 0x400);
    ASSERT_NE(video * jpeg, 0u);
    // Logging has to be on before the first builder runs, since the header checks at the end
    // search the console text in r.tap.
    iav_set_dsp_cmd_log(1);
    ASSERT_EQ(iav_default_cmd_config(1), 0);  // queues the chip select first
    iav_encode_setup_rec enc{};
    enc.mode = 1;
    enc.M = 1;
    enc.N = 30;
    enc.average_bitrate = 12000000;
    enc.idr_interval = 1;
    enc.qp_min_on_I = 14;
    enc.qp_max_on_I = 51;
    enc.bits_obj = video;
    ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
    static iav_jpeg_encode_setup_rec jrec{};
    // The values 1 to 128 are distinct and non-zero, so a shifted, shortened or unsent matrix
    // fails the memcmp below.
    for (uint32_t i = 0; i < 128; ++i) jrec.quant_matrix[i] = static_cast<uint8_t>(i + 1);
    jrec.bits_obj = jpeg;
    ASSERT_EQ(dsp_jpeg_encode_setup_cmd(&jrec, 0), 0);
    const iav_system_info_rec info{1, 0, 0, 0};
    ASSERT_EQ(dsp_system_info_setup_cmd(&info), 0);
    ASSERT_EQ(dsp_enable_no_delay_cmd(DSP_NO_DELAY_WB_GAIN), 0);
    ASSERT_EQ(dsp_rate_control_cmd(2), 0);
    ASSERT_EQ(dsp_rate_control_value_cmd(8000000), 0);
    ASSERT_EQ(iav_default_cmd_config(0), 0);
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    // The model reads the queue while this task sleeps. The trace and the configuration mean
    // nothing for this test until the delay is over.
    dly_tsk(100);
    order = default_trace();

    const sim::dsp::CmdConfig& m = board().dsp.config();
    EXPECT_EQ(m.chip_type(), 1);
    const sim::dsp::EncodeStreamConfig* s = m.encode_stream(0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->N, 30);
    EXPECT_EQ(s->average_bitrate, 12000000u);
    EXPECT_EQ(s->qp_max_on_I, 51);
    // The setup record carried only the object handle. The builder has to look up the object's
    // addresses itself and send them as the DSP sees them, which is why both sides go through
    // dsp_addr_of.
    EXPECT_EQ(s->bits_fifo_base, dsp_addr_of(iavobj_get_bits_base(video)));
    EXPECT_EQ(s->info_fifo_limit, dsp_addr_of(iavobj_get_desc_limit(video)));
    EXPECT_EQ(m.jpeg_encode().bits_fifo_base, dsp_addr_of(iavobj_get_bits_base(jpeg)));
    EXPECT_EQ(std::memcmp(m.jpeg_encode().quant_matrix.data(), jrec.quant_matrix, 128), 0);
    EXPECT_EQ(m.no_delay_area(), dsp_addr_of(iav_get_no_delay_area()));
    EXPECT_EQ(m.no_delay_mask(), DSP_NO_DELAY_WB_GAIN);
    EXPECT_EQ(m.rate_control_sel(), 2);
    EXPECT_EQ(m.rate_control_value(), 8000000u);
    EXPECT_EQ(board().dsp.guard_errors(), 0u);
  });
  // Seven names for six builder calls: chip_select comes from iav_default_cmd_config(1), the rest
  // follow in call order.
  EXPECT_EQ(order, (std::vector<std::string>{"chip_select", "h264_encode_setup", "jpeg_encode_setup",
                                             "system_info_setup", "no_delay", "rate_control",
                                             "rate_control_value"}));
  EXPECT_NE(r.tap.find("[default_cmd]: h264 encode setup command\r\nDSP_LOG: cmd_code = 0x1002\r\n"),
            std::string::npos);
  EXPECT_NE(r.tap.find("[default_cmd]: system info setup command\r\n"), std::string::npos);
}

// Gains written into the white-balance slot reach the model at its next frame, without a
// command.
TEST(DspCmdBoot, NoDelayGainsSeenAtTheNextFrame) {
  ktest::run([] {
    dspboot::start(0x800000);
    ASSERT_EQ(iav_default_cmd_config(1), 0);
    ASSERT_EQ(iav_default_cmd_config(0), 0);
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    // Here the enable is issued after the boot, with default-queue building already switched off,
    // unlike the first test, where it was part of the boot configuration.
    ASSERT_EQ(dsp_enable_no_delay_cmd(DSP_NO_DELAY_WB_GAIN), 0);
    dly_tsk(100);  // the enable is delivered
    // A reference to the model's live configuration, so the later reads through m show new values
    // without fetching it again.
    const sim::dsp::CmdConfig& m = board().dsp.config();
    ASSERT_EQ(m.no_delay_mask(), DSP_NO_DELAY_WB_GAIN);
    const uint32_t gains[4] = {0x1a00, 0x1000, 0x1001, 0x2200};  // r, g even, g odd, b
    // The frame count is taken before the gains are written. The loop below therefore ends only
    // once a frame has passed since this point, and the zero check in between relies on no frame
    // having come yet.
    const uint64_t f0 = board().dsp.frames();
    ASSERT_EQ(dsp_no_delay_wb_gain_setup(gains), 0);
    EXPECT_EQ(m.no_delay().r_gain, 0u) << "not before the next frame";
    while (board().dsp.frames() == f0) dly_tsk(1);
    EXPECT_EQ(m.no_delay().r_gain, 0x1a00u);
    EXPECT_EQ(m.no_delay().g_odd_row_gain, 0x1001u);
    EXPECT_EQ(m.no_delay().g_even_row_gain, 0x1000u);
    EXPECT_EQ(m.no_delay().b_gain, 0x2200u);
    const uint64_t reads = m.no_delay().reads;
    dly_tsk(100);
    EXPECT_GT(m.no_delay().reads, reads) << "read again at every frame";
  });
}

}  // namespace
