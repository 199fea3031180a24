// The application's configuration on the full image with a FAT card: the car recorder's
// date-prefix naming after the boot's DCF configuration, and the codec volume as the codec's DAC
// registers hold it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "dcf_root.h"
#include "drv_time.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "sim/board.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"

namespace {

using mwrig::MiB;

void prefs() {
  sys_status = SYS_STATUS{};
  sys_status.pref = &user_pref;
  user_pref.b = USER_PREF_DEFAULT;
}

// The car recorder's naming set stands in for its owner: one root on D: for every class.
int cardv_root(int) { return vireo_dcf_roots_on_d(); }

TEST(Service, CarRecorderTakesDatePrefixedNames) {
  mwrig::CardRig c(256 * MiB);
  DCF_CONFIG cfg{};
  ASSERT_TRUE(c.rig->on_task([&] {
    prefs();
    user_pref.set8(PREF_PROJECT, 2);
    const app_boot_hooks_t saved = app_boot_hooks;
    app_boot_hooks.install_dcf_set = cardv_root;
    time_tm t{0, 30, 18, 25, 11, 2026, 0, 0, 0};
    time_set(&t);
    app_dcf_type_config();
    app_boot_hooks = saved;
    AMP_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  }));
  EXPECT_EQ(app_boot.dcf_set, DCF_SET_CARDV);
  EXPECT_NE(cfg.flags & DCF_FL_DATE_PREFIX, 0u);
  EXPECT_EQ(cfg.file_pfix_mode, 3);
}

TEST(Service, VolumeReachesTheCodecsDacRegisters) {
  mwrig::CardRig c(64 * MiB);
  std::vector<std::pair<int, int>> got;
  ASSERT_TRUE(c.rig->on_task([&] {
    for (const int level : {64, 56, 8, 0}) {
      app_set_volume(level);
      got.emplace_back(c.rig->board().codec.reg(43), c.rig->board().codec.reg(44));
    }
  }));
  const std::vector<std::pair<int, int>> want = {{4, 4}, {11, 11}, {56, 56}, {0xFF, 0xFF}};
  EXPECT_EQ(got, want);
}

}  // namespace
