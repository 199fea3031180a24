// The application's configuration on the full image with a FAT card: the car recorder's
// date-prefix naming after the boot's DCF configuration, and the codec volume as the codec's DAC
// registers hold it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dcf_root.h"
#include "drv_time.h"
#include "kernel.h"
#include "ff.h"
#include "ffuc.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "sim/board.h"
#include "sim/nand.h"
#include "vireo/app_boot.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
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

// The image settings reach the sensor image manager of the running firmware: the AE scene with
// the night scene's slow shutter and the user's flicker, metering and lock; bracketing; manual
// white balance with the gains the preferences keep.
TEST(Service, ImageSettingsReachTheImageManager) {
  mwrig::CardRig c(64 * MiB);
  uint8_t ae[24] = {}, aeb[6] = {};
  int32_t scene_rc = 9, aeb_rc = 9, wb_rc = 9, again_rc = 9;
  uint16_t gains[3] = {}, kept[3] = {};
  ASSERT_TRUE(c.rig->on_task([&] {
    prefs();
    sys_status.vin_mode = 1;
    user_pref.set8(PREF_SCENE, 1);
    user_pref.set8(PREF_ANTI_FLICKER, 2);
    user_pref.set8(PREF_METERING, 1);
    sys_status.ae_param_flag = 0;
    scene_rc = app_set_ae_scene();
    user_pref.set8(PREF_BRACKETING, 1);
    aeb_rc = app_set_aeb();
    dly_tsk(100);  // the manager takes posted settings in its own task
    AMP_sensor_img_cmd(0xB6000859, reinterpret_cast<uintptr_t>(ae), 0);
    AMP_sensor_img_cmd(0xB6000848, reinterpret_cast<uintptr_t>(aeb), 0);
    // Manual white balance with gains kept from an earlier use: they are set as they are.
    user_pref.set8(PREF_WHITE_BALANCE, WB_MANUAL);
    const uint16_t mine[3] = {1500, 1024, 1800};
    for (int i = 0; i < 3; ++i) user_pref.set16(static_cast<uint16_t>(PREF_WB_GAINS + 2 * i), mine[i]);
    wb_rc = app_set_white_balance();
    dly_tsk(100);
    AMP_sensor_img_cmd(0xB6000867, 0, reinterpret_cast<uintptr_t>(gains));
    // None kept and no picture to take them from (no live view here): the manager's refusal, and
    // nothing is stored.
    for (int i = 0; i < 3; ++i) user_pref.set16(static_cast<uint16_t>(PREF_WB_GAINS + 2 * i), 0);
    again_rc = app_set_white_balance();
    for (int i = 0; i < 3; ++i) kept[i] = user_pref.u16(static_cast<uint16_t>(PREF_WB_GAINS + 2 * i));
  }));
  EXPECT_EQ(scene_rc, 0);
  EXPECT_EQ(ae[0], 2) << "anti-flicker";
  EXPECT_EQ(ae[1], AE_NIGHT) << "the night scene";
  EXPECT_EQ(ae[2], 1) << "metering";
  EXPECT_EQ(ae[20], 30) << "slow shutter at 30 frames per second";
  EXPECT_EQ(ae[21], 1) << "the lock";
  EXPECT_EQ(aeb_rc, 0);
  EXPECT_EQ(aeb[0], 3);
  EXPECT_EQ(static_cast<int8_t>(aeb[1]), 32);
  EXPECT_EQ(static_cast<int8_t>(aeb[3]), -32);
  EXPECT_EQ(wb_rc, 0);
  EXPECT_EQ(gains[0], 1500);
  EXPECT_EQ(gains[1], 1024);
  EXPECT_EQ(gains[2], 1800);
  EXPECT_EQ(again_rc, -1);
  EXPECT_EQ(kept[0] | kept[1] | kept[2], 0);
}

// The current file copied between the internal memory (A:) and the card (D:) on the running
// firmware: a date-named movie reaches the other drive in a folder made for it; a file already
// there, or its picture twin, is refused with -1 and nothing changes. The card is judged by mdir.
TEST(Service, CopyBetweenInternalMemoryAndCard) {
  // A factory-fresh NAND: the internal memory's drive is formatted by the application's check.
  std::string err;
  std::shared_ptr<sim::NandChip> chip = sim::NandChip::open(sim::NandGeometry{}, "", &err);
  ASSERT_TRUE(chip && sim::nand_factory(*chip, {}, &err)) << err;
  mwrig::nand = chip;
  mwrig::CardRig c(64 * MiB);
  int first = 9, again = 9, twin = 9, back = 9;
  FF_STAT on_a{};
  int a_stat = 9;
  const std::vector<uint8_t> body = mwrig::random_bytes(100 * 1024, 87);
  ASSERT_TRUE(c.rig->on_task([&] {
    prefs();
    ffuc_set(FFUC_NONE);  // as the application's task: names in 8-bit characters
    int nand = -1;
    for (int i = 0; i < 50 && nand != 0; ++i) {
      nand = app_card_check_nand_storage();
      if (nand != 0) dly_tsk(100);
    }
    ASSERT_EQ(nand, 0) << "drive A: on the NAND";
    ff_mkdir("D:\\DCIM");
    ff_mkdir("D:\\DCIM\\100MEDIA");
    auto put = [&](const char* path) {
      FF_FILE* f = ff_fopen(path, "w");
      ASSERT_NE(f, nullptr) << path;
      ff_fwrite(body.data(), 1, body.size(), f);
      ff_fclose(f);
    };
    put("D:\\DCIM\\100MEDIA\\12251830_0001.MOV");
    put("D:\\DCIM\\100MEDIA\\12251830_0001.JPG");
    first = app_copy_file_other_drive("D:\\DCIM\\100MEDIA\\12251830_0001.MOV");
    a_stat = ff_fstat("A:\\DCIM\\100MEDIA\\12251830_0001.MOV", &on_a);
    again = app_copy_file_other_drive("D:\\DCIM\\100MEDIA\\12251830_0001.MOV");
    twin = app_copy_file_other_drive("D:\\DCIM\\100MEDIA\\12251830_0001.JPG");
    // Back from the internal memory to the card under another name's folder.
    ff_mkdir("A:\\DCIM\\101MEDIA");
    put("A:\\DCIM\\101MEDIA\\12251831_0002.MOV");
    back = app_copy_file_other_drive("A:\\DCIM\\101MEDIA\\12251831_0002.MOV");
  }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(a_stat, 0);
  EXPECT_EQ(on_a.size, body.size());
  EXPECT_EQ(again, -1) << "already on the other drive";
  EXPECT_EQ(twin, -1) << "its movie twin is on the other drive";
  EXPECT_EQ(back, 0);
  c.rig->unmount();
  const std::string listing =
      hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(c.img) + " ::DCIM/101MEDIA")
          .out;
  EXPECT_NE(listing.find("12251831_0002.MOV"), std::string::npos) << listing;
  EXPECT_EQ(mwrig::fsck(c.img), "");
  mwrig::nand.reset();
}

}  // namespace

// The clock of this board keeps no retained word: the application reads the preset, all ones.
TEST(Service, RtcWordWithoutAStoreReadsAllOnes) { EXPECT_EQ(app_rtc_read_word(), 0xFFFF); }

namespace {

// The rectangles a detector was handed, in order.
std::vector<std::vector<uint32_t>> face_rects_seen;
uint32_t face_rect_detect(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  face_rects_seen.push_back({a, b, c, d, e});
  return 1;
}

}  // namespace

// Two face rectangles reach the image manager's face detection one call each: refused while no
// detector is installed, taken once one is.
TEST(Service, FaceRectanglesReachTheDetector) {
  mwrig::CardRig c(64 * MiB);
  face_rects_seen.clear();
  int32_t before = 9, installed = 9, after = 9;
  ASSERT_TRUE(c.rig->on_task([&] {
    const app_face_rects rects{{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}};
    before = app_face_detect_rects(&rects);
    // The detector's table: its third slot detects.
    using hook = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    static const hook table[3] = {nullptr, nullptr, face_rect_detect};
    installed = AMP_sensor_img_cmd(0xB60008C5, reinterpret_cast<uintptr_t>(table), 0);
    after = app_face_detect_rects(&rects);
  }));
  EXPECT_EQ(before, -1);
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(face_rects_seen,
            (std::vector<std::vector<uint32_t>>{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}));
}
