// The still camera's photo application by message sequences in virtual time, without the
// middleware: the flags, the status message, the flash preference and the presses the
// application posts to itself.
#include <gtest/gtest.h>

#include <string>

#include "apps/photo_capturer.h"
#include "apps/rec_video.h"
#include "ktest.h"
#include "rec_car_rig.h"
#include "vireo/app_widgets.h"

namespace photo_seq {

constexpr uint32_t REC = 0xFFFE000C, SNAP1 = 0xFFFE000D, SNAP2 = 0xFFFE000E, DOWN = 0xFFFE0001,
                   KEY_L = 0xFFFE0002, RETURN = 0xFFFE001C;

enum Setup : uint8_t { IDLE, NOT_STARTED, FULL_CARD, PROTECTED, BURST, CAPTURING, ST_ARMED, ARMED_Q3, FACE_SHOT };

struct Row {
  const char* name;
  Setup setup;
  std::array<uint32_t, 4> msgs;
  int result;  // of the last message
  uint32_t gflags_mask, gflags;
  uint32_t flags_mask, flags;
  int status;       // status message shown last (0: not checked)
  int snap_posts;   // SNAP1 and SNAP2 pairs the application posted to itself
  uint8_t flash;    // the flash preference left
  const char* log;  // a line the sequence logs
  uint32_t pending_plug;
  int switched_to;
};

int switched = -1;
int fake_switch(int id) {
  switched = id;
  return 0;
}

class PhotoSequences : public testing::TestWithParam<Row> {};

TEST_P(PhotoSequences, LeaveTheirFlagsAndState) {
  const Row& c = GetParam();
  int result = 99, status = 0, snap1 = 0, snap2 = 0;
  uint32_t gflags = 0, flags = 0, pending = 0;
  uint8_t flash = 0;
  switched = -1;
  const ktest::Result r = ktest::run([&] {
    rec_car_rig::up();
    photo_capturer_install();
    rec_video_sys = {};
    APP_DESC& a = photo_capturer.desc;
    app_cur_id = APP_PHOTO;
    if (c.setup != NOT_STARTED) a.gflags |= APP_STARTED | APP_READY;
    a.switch_op = fake_switch;
    sys_status.vin_mode = 1;
    sys_status.browse_app = 32;
    user_pref.set8(PREF_LIGHT, 0);
    switch (c.setup) {
      case FULL_CARD:
        // A card the media layer reports no room on.
        sys_status.card_act = ACT_CARD_SD;
        sys_status.card_format = 1;
        break;
      case PROTECTED: sys_status.card_wp = 1; break;
      case BURST:
        a.gflags |= APP_BUSY | APP_BUSY_CARD;
        a.app_flags |= RV_PHOTO | RV_MULTI;
        break;
      case CAPTURING:
        a.gflags |= APP_BUSY | APP_BUSY_CARD;
        a.app_flags |= RV_PHOTO;
        break;
      case ST_ARMED: a.app_flags |= RV_ST_ARMED; break;
      case FACE_SHOT: user_pref.set8(0x4A, 2); break;
      case ARMED_Q3:
        // The photo armed, adaptive quality, a burst of three and two pictures left.
        a.gflags |= APP_BUSY;
        a.app_flags |= RV_PHOTO | RV_ARMED;
        user_pref.set8(PREF_PHOTO_QUALITY, 3);
        user_pref.set8(PREF_BRACKETING, 1);
        user_pref.set32(PREF_PICS_FIT, 2);
        break;
      default: break;
    }
    for (uint32_t m : c.msgs)
      if (m) result = a.on_message(m, 0, 0);
    // A running self-timer counts its ten seconds down, then fires the full press.
    if (c.setup == ST_ARMED)
      for (int i = 0; i < 10; ++i) photo_capturer_selftimer_tick(APP_TIMER_TICK);
    gflags = a.gflags;
    flags = a.app_flags;
    status = gui_status_state().id;
    pending = rec_video_sys.pending_plug_msg;
    flash = user_pref.u8(PREF_LIGHT);
    HMI_MSG m = 0;
    while (hmi_trcv_msg(&m, TMO_POL) == E_OK) {
      snap1 += m == SNAP1;
      snap2 += m == SNAP2;
    }
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(gflags & c.gflags_mask, c.gflags) << std::hex << gflags;
  EXPECT_EQ(flags & c.flags_mask, c.flags) << std::hex << flags;
  if (c.status) {
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(snap1, c.snap_posts);
  EXPECT_EQ(snap2, c.snap_posts);
  EXPECT_EQ(flash, c.flash);
  if (c.log) {
    EXPECT_NE((r.console + r.tap).find(c.log), std::string::npos) << r.tap;
  }
  EXPECT_EQ(pending, c.pending_plug);
  EXPECT_EQ(switched, c.switched_to);
}

constexpr uint32_t B = APP_BUSY | APP_BUSY_CARD;

// name, setup, messages, result, gflags mask/value, flags mask/value, status, SNAP posts,
// flash, log, pending plug, switch.
INSTANTIATE_TEST_SUITE_P(
    Photo, PhotoSequences,
    testing::Values(
        Row{"MessageBeforeStart", NOT_STARTED, {SNAP2, 0, 0, 0}, -1, 0, 0, 0, 0, 0, 0, 0,
            "Photo capturer handles message for other application!", 0, -1},
        // Unarmed, both keys post the half and the full press: REC takes the same picture.
        Row{"RecPostsTheShutter", IDLE, {REC, 0, 0, 0}, 0, B, 0, RV_PHOTO, 0, 0, 1, 0, nullptr,
            0, -1},
        Row{"Snap2PostsTheShutter", IDLE, {SNAP2, 0, 0, 0}, 0, B, 0, RV_PHOTO, 0, 0, 1, 0,
            nullptr, 0, -1},
        // No room on the card: a beep and "Card Full", nothing posted, nothing armed.
        Row{"FullCardRec", FULL_CARD, {REC, 0, 0, 0}, 0, B, 0, RV_PHOTO | RV_ARMED, 0, 8, 0, 0,
            nullptr, 0, -1},
        Row{"FullCardSnap2", FULL_CARD, {SNAP2, 0, 0, 0}, 0, B, 0, RV_PHOTO | RV_ARMED, 0, 8, 0,
            0, nullptr, 0, -1},
        Row{"ProtectedCard", PROTECTED, {REC, 0, 0, 0}, 0, B, 0, RV_PHOTO, 0, 7, 0, 0, nullptr, 0,
            -1},
        // DOWN steps the flash mode 0, 1, 2 and round to 0.
        Row{"DownOnce", IDLE, {DOWN, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 1, "Flashlight mode is AUTO",
            0, -1},
        Row{"DownTwice", IDLE, {DOWN, DOWN, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 2,
            "Flashlight mode is ON", 0, -1},
        Row{"DownThrice", IDLE, {DOWN, DOWN, DOWN, 0}, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, -1},
        // A full card during a burst ends it; the pipe's live view ends the capture.
        Row{"CardFullEndsABurst", BURST, {0x40060003, 0, 0, 0}, 0, B, B, RV_MULTI, 0, 8, 0, 0,
            nullptr, 0, -1},
        Row{"StorageErrorEndsABurst", BURST, {0x4006000C, 1, 0, 0}, 0, B, 0, RV_MULTI | RV_PHOTO,
            0, 0, 0, 0, "REC: STORAGE IO ERROR", 0, -1},
        Row{"CardPulledEndsABurst", BURST, {0xF0010001, 1, 0, 0}, 0, B, 0, RV_MULTI | RV_PHOTO, 0,
            0, 0, 0, "write time elapsed : ", 0, -1},
        // The burst's pictures are written: busy until the live view returns.
        Row{"PicturesWritten", BURST, {0x40030003, 0, 0, 0}, 0, B, B, RV_MULTI, 0, 0, 0, 0,
            "show start", 0, -1},
        Row{"PlugKeptDuringACapture", CAPTURING, {0x00120000, 0, 0, 0}, 0, B, B, RV_PHOTO,
            RV_PHOTO, 0, 0, 0, nullptr, 0x00120000, -1},
        Row{"ReturnKey", IDLE, {RETURN, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 32},
        Row{"LZoomWithoutTheZoom", IDLE, {KEY_L, 0xFFFEA002, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0,
            "end appfx_dzoom", 0, -1},
        // More pictures than remain with adaptive quality: "Card Volume Limit", nothing taken,
        // the armed photo dropped.
        Row{"BurstOverTheRemainingPictures", ARMED_Q3, {SNAP2, 0, 0, 0}, 0, B, 0,
            RV_PHOTO | RV_ARMED | RV_MULTI, 0, 9, 0, 0, nullptr, 0, -1},
        // With the face-detection shot preference the full press arms the shot, and disarms it.
        Row{"FaceShotArmed", FACE_SHOT, {SNAP2, 0, 0, 0}, 0, B, 0, RV_PHOTO, 0, 0, 0, 0,
            "face shot on", 0, -1},
        Row{"FaceShotDisarmed", FACE_SHOT, {SNAP2, SNAP2, 0, 0}, 0, B, 0, RV_PHOTO, 0, 0, 0, 0,
            "face shot off", 0, -1},
        // The self-timer: the full press starts it, its tenth tick presses again.
        Row{"SelfTimerFires", ST_ARMED, {SNAP2, 0, 0, 0}, 0, 0, 0,
            RV_ST_ARMED | RV_ST_RUNNING | RV_ST_FIRED, 0, 0, 1, 0, nullptr, 0, -1}),
    [](const testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace photo_seq
