// The DSP operation API on the command bench: every operation across the operating modes and the
// encode, decode and capture states, read back by the DSP model's reader of the command area.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dsp/dsp_cmd.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsptest.h"

namespace {

struct Bench : dsptest::CmdBench {
  void start() {
    CmdBench::start();
    iav_set_dsp_cmd_log(0);
    iav_set_idsp_cmd_log(0);
  }
};

TEST(IavApi, RateControlOnlyWhileEncodingOrBuilding) {
  dsptest::run([] {
    Bench b;
    b.start();
    struct Row { uint32_t mode; int building; int result; };
    for (const Row& r : {Row{ENCODE_MODE, 0, 0}, Row{5, 0, -1}, Row{DECODE_MODE, 0, -1},
                         Row{UNKNOWN_MODE, 0, -1}, Row{6, 0, -1}, Row{UNKNOWN_MODE, 1, 0}}) {
      iav_set_dsp_op_mode(r.mode);
      iav_default_cmd_building_set(r.building);
      EXPECT_EQ(dsp_set_rate_control(300), r.result) << r.mode;
      iav_default_cmd_building_set(0);
      const auto got = b.deliver();
      if (r.result == 0 && !r.building) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(sim::dsp::cmd_code(got[0]), 0xff0au);
        EXPECT_EQ(got[0][4] | got[0][5] << 8, 300);
      } else {
        EXPECT_TRUE(got.empty()) << r.mode;
      }
    }
    b.stop();
  });
}

}  // namespace
