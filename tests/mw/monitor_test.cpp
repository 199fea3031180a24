// The monitor framework on a kernel-test board: the counted registry and its refusals, the
// dispatch of every command, the task skeleton's pacing in virtual time, and the bit-rate
// monitor's steering from the bytes a stand-in stream reports against the set bit rate, read
// back from the DSP model's command trace.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "mw/monitor.h"
#include "mw/stream.h"
#include "mwboard.h"
#include "printk.h"
#include "systest.h"

namespace {

using mwboard::count_of;

std::string run_board(std::function<void()> body, sim::ns_t limit = 120 * sim::NS_PER_S) {
  return mwboard::run_board(std::move(body), limit);
}

// ---- a stand-in monitor that counts what reaches it ----

struct Reached {
  int init = 0, set = 0, get = 0, enable = 0, disable = 0, func = 0;
  uint32_t last_id = 0, last_value = 0, last_cmd = 0;
  int32_t init_rc = 0;
} reached;

constexpr MW_MONITOR_DESC COUNTING{
    [] {
      ++reached.init;
      return reached.init_rc;
    },
    [](uint32_t id, uint32_t v) {
      ++reached.set;
      reached.last_id = id;
      reached.last_value = v;
      return 0;
    },
    [](uint32_t id, uint32_t* v) {
      ++reached.get;
      reached.last_id = id;
      *v = 77;
      return 0;
    },
    [] {
      ++reached.enable;
      return 0;
    },
    [] {
      ++reached.disable;
      return 0;
    },
    [](uint32_t cmd, uintptr_t arg) {
      ++reached.func;
      reached.last_cmd = cmd;
      return static_cast<int32_t>(arg);
    },
};

TEST(MonitorRegistry, CountedTableAndDispatch) {
  std::vector<int32_t> ids;
  int32_t failed_id = 0, twelfth = 0, twelfth_id = 12345, count = 0;
  int32_t set = 9, get = 9, en = 9, dis = 9, fn = 9;
  uint32_t got = 0;
  Reached before_bad{}, after_bad{};
  const std::string tap = run_board([&] {
    reached = Reached{};
    // An init that fails gives the id -1 and takes no place.
    reached.init_rc = -3;
    EXPECT_EQ(AMP_monitor_cmd(MW_MON_REGISTER, reinterpret_cast<uintptr_t>(&COUNTING),
                              reinterpret_cast<uintptr_t>(&failed_id)),
              -3);
    reached.init_rc = 0;
    for (int i = 0; i < MW_MONITOR_MAX; ++i) {
      int32_t id = -9;
      EXPECT_EQ(AMP_monitor_cmd(MW_MON_REGISTER, reinterpret_cast<uintptr_t>(&COUNTING),
                                reinterpret_cast<uintptr_t>(&id)),
                0);
      ids.push_back(id);
    }
    twelfth = AMP_monitor_cmd(MW_MON_REGISTER, reinterpret_cast<uintptr_t>(&COUNTING),
                              reinterpret_cast<uintptr_t>(&twelfth_id));
    count = mw_ctx.monitor_count;
    const MW_MON_SET s{0xB1008006, 250};
    set = AMP_monitor_cmd(MW_MON_SET_PARAM, 3, reinterpret_cast<uintptr_t>(&s));
    const MW_MON_GET g{0xB1008006, &got};
    get = AMP_monitor_cmd(MW_MON_GET_PARAM, 4, reinterpret_cast<uintptr_t>(&g));
    en = AMP_monitor_cmd(MW_MON_ENABLE, 5, 0);
    dis = AMP_monitor_cmd(MW_MON_DISABLE, 5, 0);
    fn = AMP_monitor_cmd(MW_MON_VALIDATE, 6, 42);
    before_bad = reached;
    // Ids equal to the count, beyond it and -1 reach no monitor.
    for (int32_t bad : {MW_MONITOR_MAX, MW_MONITOR_MAX + 1, -1}) {
      const auto b = static_cast<uintptr_t>(bad);
      EXPECT_EQ(AMP_monitor_cmd(MW_MON_SET_PARAM, b, reinterpret_cast<uintptr_t>(&s)), -1);
      EXPECT_EQ(AMP_monitor_cmd(MW_MON_GET_PARAM, b, reinterpret_cast<uintptr_t>(&g)), -1);
      EXPECT_EQ(AMP_monitor_cmd(MW_MON_ENABLE, b, 0), -1);
      EXPECT_EQ(AMP_monitor_cmd(MW_MON_DISABLE, b, 0), -1);
      EXPECT_EQ(AMP_monitor_cmd(MW_MON_VALIDATE, b, 1), -1);
      EXPECT_EQ(mw_monitor_set_param(bad, 0xB1008006, 1), -1);
    }
    after_bad = reached;
  });
  EXPECT_EQ(failed_id, -1);
  ASSERT_EQ(ids.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i);
  EXPECT_EQ(twelfth, -1);
  EXPECT_EQ(twelfth_id, 12345) << "the id word is left alone";
  EXPECT_EQ(count, 11);
  EXPECT_EQ(count_of(tap, "Too many MW monitor implementation were registered."), 1u) << tap;
  EXPECT_EQ(set, 0);
  EXPECT_EQ(before_bad.last_value, 250u);
  EXPECT_EQ(get, 0);
  EXPECT_EQ(got, 77u);
  EXPECT_EQ(en, 0);
  EXPECT_EQ(dis, 0);
  EXPECT_EQ(fn, 42) << "the pass-through hands argument 2 on";
  EXPECT_EQ(before_bad.last_cmd, MW_MON_VALIDATE);
  EXPECT_EQ(after_bad.set, before_bad.set);
  EXPECT_EQ(after_bad.get, before_bad.get);
  EXPECT_EQ(after_bad.enable, before_bad.enable);
  EXPECT_EQ(after_bad.disable, before_bad.disable);
  EXPECT_EQ(after_bad.func, before_bad.func);
}

// ---- the bit-rate monitor against a stand-in stream ----

struct Script {
  std::vector<int64_t> positions;  // what tell answers at each pass, the last one repeated
  uint32_t pass_ms = 0;            // how long each pass's tell takes
  std::vector<uint64_t> pass_at;
  std::vector<uint32_t> factors;
} script;

int64_t stand_in_tell(STREAM_CONTEXT*) {
  script.pass_at.push_back(ktest::now_ms());
  if (script.pass_ms) dly_tsk(script.pass_ms);
  const size_t n = script.pass_at.size() - 1;
  if (script.positions.empty()) return 0;
  return script.positions[std::min(n, script.positions.size() - 1)];
}

const STREAM_DESC STAND_IN_STREAM = [] {
  STREAM_DESC d{};
  d.tell = stand_in_tell;
  return d;
}();
STREAM_CONTEXT stand_in_ctx{};

// The factors the DSP model received in rate-control commands.
std::vector<uint32_t> factors_sent() {
  std::vector<uint32_t> v;
  for (const auto& e : ktest::board().dsp.trace())
    if (e.code == 0xff0a)
      for (const auto& f : e.fields)
        if (f.name == "value") v.push_back(f.value);
  return v;
}

// The DSP booted into ENCODE_MODE, where it takes rate-control commands.
void dsp_encoding() {
  dspboot::init(0x100000);
  iav_default_cmd_config(1);
  iav_default_cmd_config(0);
  ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
}

int32_t start_pcbr(uint32_t period, uint32_t bitrate) {
  int32_t id = -1;
  EXPECT_EQ(AMP_monitor_cmd(MW_MON_REGISTER, reinterpret_cast<uintptr_t>(&mw_pcbr_monitor),
                            reinterpret_cast<uintptr_t>(&id)),
            0);
  EXPECT_EQ(AMP_monitor_cmd(MW_MON_ENABLE, static_cast<uintptr_t>(id), 0), 0);
  EXPECT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_PERIOD, period), 0);
  EXPECT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_BITRATE, bitrate), 0);
  return id;
}

int32_t validate_pcbr(int32_t id) {
  const pcbrmon_valid_t v{&STAND_IN_STREAM, &stand_in_ctx};
  return AMP_monitor_cmd(MW_MON_VALIDATE, static_cast<uintptr_t>(id),
                         reinterpret_cast<uintptr_t>(&v));
}

TEST(MonitorSkeleton, NoPassUntilValidThenAtThePeriod) {
  script = Script{};
  script.pass_ms = 30;
  size_t passes_unvalidated = 0;
  uint64_t valid_at = 0;
  int32_t dis1 = 9, dis2 = 9;
  std::vector<uint64_t> after_disable;
  size_t passes_at_disable = 0;
  const std::string tap = run_board([&] {
    const int32_t id = start_pcbr(1000, 0);
    dly_tsk(10000);
    passes_unvalidated = script.pass_at.size();
    valid_at = ktest::now_ms();
    EXPECT_EQ(validate_pcbr(id), 0);
    dly_tsk(4500);
    // Disabled twice: the second changes nothing; no pass after the one under way.
    dis1 = mw_monitor_disable(id);
    dis2 = mw_monitor_disable(id);
    passes_at_disable = script.pass_at.size();
    dly_tsk(5000);
  });
  EXPECT_EQ(passes_unvalidated, 0u) << "enabled but not valid";
  ASSERT_GE(script.pass_at.size(), 4u);
  EXPECT_EQ(script.pass_at[0], valid_at) << "the first pass as soon as it is valid";
  for (size_t i = 1; i < script.pass_at.size(); ++i)
    EXPECT_EQ(script.pass_at[i] - script.pass_at[i - 1], 1001u)
        << "the period (and the tick every kernel delay adds), the pass's own 31 ms inside it";
  EXPECT_EQ(dis1, 0);
  EXPECT_EQ(dis2, 0);
  EXPECT_EQ(script.pass_at.size(), passes_at_disable);
}

TEST(MonitorSkeleton, APassLongerThanThePeriodIsFollowedAtOnce) {
  script = Script{};
  script.pass_ms = 1300;
  run_board([&] {
    const int32_t id = start_pcbr(1000, 0);
    EXPECT_EQ(validate_pcbr(id), 0);
    dly_tsk(5000);
  });
  ASSERT_GE(script.pass_at.size(), 3u);
  for (size_t i = 1; i < script.pass_at.size(); ++i)
    EXPECT_EQ(script.pass_at[i] - script.pass_at[i - 1], 1301u) << "the pass's own time, no sleep";
}

// 8192 bits per second give a divisor of 64; in 7 s the rate and the audio's 192000 bits per
// second make 171 KiB. The error after each pass makes the factor 256 - 4 x error.
TEST(PcbrMonitor, FactorsFromTheBytesWritten) {
  script = Script{};
  constexpr int64_t K = 1024;
  // Pass 0 and 1: any size, no steering. 2: on the rate. 3: 54 KiB over (factor 40). 4: back
  // on the rate. 5: 161 KiB under (factor 900).
  int64_t pos = 0;
  for (int64_t kb : {0, 500, 171, 225, 117, 10}) {
    pos += kb * K;
    script.positions.push_back(pos);
  }
  std::string tap;
  tap = run_board([&] {
    dsp_encoding();
    const int32_t id = start_pcbr(7000, 8192);
    EXPECT_EQ(validate_pcbr(id), 0);
    dly_tsk(6 * 7000 - 1000);
    script.factors = factors_sent();
  });
  EXPECT_EQ(script.pass_at.size(), 6u);
  EXPECT_EQ(script.factors, (std::vector<uint32_t>{100, 512}));
}

// Below 8192 bits per second the divisor is 0: a pass that measures an error steers nothing.
TEST(PcbrMonitor, BitRateBelow8192DoesNotSteer) {
  script = Script{};
  for (int64_t kb : {0, 100, 900, 1800, 1900}) script.positions.push_back(kb * 1024);
  int32_t valid = 9;
  run_board([&] {
    dsp_encoding();
    const int32_t id = start_pcbr(1000, 8191);
    valid = validate_pcbr(id);
    dly_tsk(4500);
    script.factors = factors_sent();
  });
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(script.pass_at.size(), 5u);
  EXPECT_TRUE(script.factors.empty());
}

TEST(PcbrMonitor, ParametersAndCommands) {
  uint32_t period = 0, rate = 0;
  int32_t bad_set = 0, bad_get = 0, bad_cmd = 0, zero = 0, null_valid = 0;
  const std::string tap = run_board([&] {
    const int32_t id = start_pcbr(2000, 4000000);
    mw_monitor_get_param(id, MW_MON_PARAM_PERIOD, &period);
    mw_monitor_get_param(id, MW_MON_PARAM_BITRATE, &rate);
    bad_set = mw_monitor_set_param(id, 0xB1008001, 1);
    bad_get = mw_monitor_get_param(id, 0xB100800E, &period);
    bad_cmd = mw_monitor_func(id, 0xB1000008, 0);
    zero = mw_monitor_set_param(id, MW_MON_PARAM_PERIOD, 0);
    null_valid = mw_monitor_func(id, MW_MON_VALIDATE, 0);
  });
  EXPECT_EQ(period, 2000u);
  EXPECT_EQ(rate, 4000000u);
  EXPECT_EQ(bad_set, -1);
  EXPECT_EQ(bad_get, -1);
  EXPECT_EQ(count_of(tap, "QOVA_PCBRMON didn't have parameter"), 2u) << tap;
  EXPECT_EQ(bad_cmd, -1);
  EXPECT_EQ(count_of(tap, "QOVA_PCBRMON: unknown monitor command B1000008"), 1u);
  EXPECT_EQ(zero, -1) << "a period of 0 would run the check back to back";
  EXPECT_EQ(null_valid, -1);
}

}  // namespace
