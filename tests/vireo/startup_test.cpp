// The application's start-up on the full image: after a boot the video input sources are
// registered, the zoom record is reset to the image pipeline's zoom range, the AE reset flag
// follows the anti-flicker preference, the audio converter sends sound to the speaker only, and the
// shutter-profiling stamps are clear.
#include <gtest/gtest.h>

#include "apps/app_vinsrc.h"
#include "image/img_exposure.h"
#include "sim/board.h"
#include "vdev.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"

namespace {

TEST(StartUp, BootMakesTheImageAudioAndSourceSteps) {
  app_zoom_rec = {3, 77, 12};  // what a previous run would have left
  sim::BoardConfig cfg;
  sim::Board board(cfg);
  board.power_on();
  // No DSP microcode on this board: the start-up waits out the DSP's boot before its picture.
  ASSERT_EQ(board.run_until(8 * sim::NS_PER_S), sim::Stop::TimeReached);
  ASSERT_NE(board.log_tap().find("Vireo start to handle messages"), std::string::npos)
      << board.log_tap();

  // The sources: the sensor's photo sizes reach the services.
  const auto* sizes = static_cast<const app_vin_size*>(vinsrc_sensor_get_size_table());
  ASSERT_NE(sizes, nullptr);
  EXPECT_EQ(sizes[1].width, 1920u);
  EXPECT_EQ(sizes[3].height, 1440u);
  // The preference holds the photo-size menu's value, 1 for the first size; the reset value 0
  // is no size the sensor allows, so the start-up stored the first one in its place.
  EXPECT_EQ(user_pref.u32(PREF_PHOTO_SIZE), 1u);
  uint32_t w = 0, h = 0;
  user_pref.set32(PREF_PHOTO_SIZE, 2);
  EXPECT_EQ(app_photo_size(&w, &h), 0);
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
  user_pref.set32(PREF_PHOTO_SIZE, 4);
  EXPECT_EQ(app_photo_size(&w, &h), 0);
  EXPECT_EQ(w, 2560u);
  EXPECT_EQ(h, 1440u);

  // The zoom record at its widest, its maximum the last step of the sensor's zoom table.
  EXPECT_EQ(app_zoom_rec.state, 0);
  EXPECT_EQ(app_zoom_rec.position, 0);
  EXPECT_EQ(app_zoom_rec.max_step, 40);
  EXPECT_EQ(sys_status.dz_total_steps, 40);

  uint8_t reset = 0xFF;
  img_get_ae_reset_flag(&reset);
  EXPECT_EQ(reset, user_pref.u8(PREF_ANTI_FLICKER) == 0 ? 1 : 0);

  // The bring-up turned every output on; the start-up leaves the speaker driver alone on.
  EXPECT_EQ(board.codec.reg(65) & 0x09, 0x09);
  EXPECT_EQ(board.codec.reg(86) & 0x09, 0);
  EXPECT_EQ(board.codec.reg(93) & 0x09, 0);

  const app_shutter_stamps& p = app_loop_profile();
  EXPECT_EQ(p.snap1 | p.lock | p.flush | p.mode_change, 0u);
}

}  // namespace
