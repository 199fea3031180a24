// The still camera's and the camcorder's recorders (and the car recorder's high-resolution keys)
// by message sequences in virtual time, without the middleware: what a run cannot reach, judged
// by the flags, the recorder state and the status message the sequence leaves.
#include <gtest/gtest.h>

#include <string>

#include "apps/rec_video.h"
#include "ktest.h"
#include "rec_car_rig.h"
#include "vireo/app_widgets.h"

namespace rec_video_seq {

constexpr uint32_t REC = 0xFFFE000C, KEY_R = 0xFFFE0003, SNAP1 = 0xFFFE000D, SNAP2 = 0xFFFE000E,
                   SET = 0xFFFE0011, ZOOM_IN = 0xFFFE0008;

enum Setup : uint8_t { IDLE, MOVIE, PRERECORD, PHOTO_BUSY, ST_PHOTO, ST_MOVIE, BURST, CHILD, ARMED_Q3, NOT_STARTED };

struct Row {
  const char* name;
  int app;  // 20, 21 or 22
  Setup setup;
  uint32_t res;
  uint8_t lapse;
  uint8_t face;
  std::array<uint32_t, 3> msgs;
  int result;            // of the last message
  uint32_t gflags_mask;  // bits of gflags checked
  uint32_t gflags;
  uint32_t flags_mask;
  uint32_t flags;
  uint8_t rec_state;
  int status;  // status message shown last (0: not checked)
  const char* log;
  uint32_t pending_plug;
  int switched_to;  // the application asked to switch back (-1 none)
};

int switched = -1;
int fake_switch(int id) {
  switched = id;
  return 0;
}

class Sequences : public testing::TestWithParam<Row> {};

TEST_P(Sequences, LeaveTheirFlagsAndState) {
  const Row& c = GetParam();
  int result = 99;
  uint32_t gflags = 0, flags = 0, pending = 0;
  uint8_t state = 0;
  int status = 0;
  switched = -1;
  const ktest::Result r = ktest::run([&] {
    rec_car_rig::up();
    rec_dsc_video_install();
    rec_dv_video_install();
    rec_video_car_seams();
    APP_DESC& a = c.app == 20 ? *rec_car_record() : *app_table[c.app];
    app_cur_id = c.app;
    if (c.setup != NOT_STARTED) a.gflags |= APP_STARTED | APP_READY;
    a.switch_op = fake_switch;
    user_pref.set32(PREF_VIDEO_RES, c.res);
    user_pref.set8(0x11, c.lapse);
    user_pref.set8(0x4A, c.face);
    app_rec_status.rec_state = REC_STATE_LIVE;
    switch (c.setup) {
      case MOVIE:
        a.gflags |= APP_BUSY | APP_BUSY_CARD;
        a.app_flags |= RV_MOVIE;
        app_rec_status.rec_state = REC_STATE_RECORD;
        rec_hires_state.pause_state = 1;
        rec_dsc_video.st.pause_state = rec_dv_video.st.pause_state = 1;
        break;
      case PRERECORD:
        user_pref.set8(PREF_PRE_RECORD, 1);
        a.gflags |= APP_BUSY;
        a.app_flags |= RV_MOVIE;
        app_rec_status.rec_state = REC_STATE_PRERECORD;
        break;
      case PHOTO_BUSY:
        a.gflags |= APP_BUSY | APP_BUSY_CARD;
        a.app_flags |= RV_PHOTO;
        break;
      case ST_PHOTO: a.app_flags |= RV_ST_ARMED | RV_ST_RUNNING | RV_PHOTO; break;
      case ST_MOVIE:
        a.app_flags |= RV_ST_ARMED | RV_ST_RUNNING | RV_MOVIE;
        rec_hires_state.selftimer_count = 5;
        break;
      case ARMED_Q3:
        // The photo armed, adaptive quality, a burst of three and no picture left.
        sys_status.vin_mode = 1;
        a.gflags |= APP_BUSY;
        a.app_flags |= RV_PHOTO | RV_ARMED;
        user_pref.set8(PREF_PHOTO_QUALITY, 3);
        user_pref.set8(PREF_BRACKETING, 1);
        user_pref.set32(PREF_PICS_LEFT, 2);
        break;
      case BURST:
        a.gflags |= APP_BUSY | APP_BUSY_CARD;
        a.app_flags |= RV_PHOTO | RV_MULTI;
        break;
      default: break;
    }
    if (c.setup == CHILD) a.child = 4;
    for (uint32_t m : c.msgs)
      if (m) result = a.on_message(m, 0, 0);
    gflags = a.gflags;
    flags = a.app_flags;
    state = app_rec_status.rec_state;
    status = gui_status_state().id;
    pending = rec_video_sys.pending_plug_msg;
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(gflags & c.gflags_mask, c.gflags) << std::hex << gflags;
  EXPECT_EQ(flags & c.flags_mask, c.flags) << std::hex << flags;
  EXPECT_EQ(state, c.rec_state);
  if (c.status) {
    EXPECT_EQ(status, c.status);
  }
  if (c.log) {
    EXPECT_NE((r.console + r.tap).find(c.log), std::string::npos) << r.tap;
  }
  EXPECT_EQ(pending, c.pending_plug);
  EXPECT_EQ(switched, c.switched_to);
}

constexpr uint32_t B = APP_BUSY | APP_BUSY_CARD;

// name, app, setup, res, lapse, face, messages, result, gflags mask/value, flags mask/value,
// rec_state, status, log, pending plug, switch.
INSTANTIATE_TEST_SUITE_P(
    Recorders, Sequences,
    testing::Values(
        Row{"MessageBeforeStart", 21, NOT_STARTED, 5, 0, 0, {1, 0, 0}, -1, 0, 0, 0, 0, 1, 0,
            "Recorder handles message for other application!", 0, -1},
        Row{"PlugKeptDuringACapture", 21, PHOTO_BUSY, 5, 0, 0, {0x00120000, 0, 0}, 0, B, B,
            RV_PHOTO, RV_PHOTO, 1, 0, nullptr, 0x00120000, -1},
        Row{"RRefusedInTimeLapse", 21, MOVIE, 5, 1, 0, {KEY_R, 0, 0}, 0, B, B, RV_MOVIE, RV_MOVIE,
            3, 0, "Time lapse doesn't support pause/resume.", 0, -1},
        Row{"SetLeavesPrerecording", 21, PRERECORD, 5, 0, 0, {SET, 0, 0}, 0, APP_BUSY, 0,
            RV_MOVIE, 0, 1, 0, nullptr, 0, -1},
        Row{"RecDuringASelfTimerPhotoIgnored", 21, ST_PHOTO, 5, 0, 0, {REC, 0, 0}, 0, B, 0,
            0x203, 0x202, 1, 0, nullptr, 0, -1},
        Row{"DcfCreateFailIsMaxFilesize", 21, MOVIE, 5, 0, 0, {0x40060009, 0, 0}, 0, 0, 0, 0, 0, 1,
            3, "REC: DCF CREATE FAIL", 0, -1},
        Row{"DcfCreateFailIsStorageIo", 22, MOVIE, 5, 0, 0, {0x40060009, 0, 0}, 0, 0, 0, 0, 0, 1,
            6, "REC: DCF CREATE FAIL", 0, -1},
        Row{"BurstLargerThanThePicturesLeftRefused", 21, ARMED_Q3, 5, 0, 0, {SNAP2, 0, 0}, 0,
            APP_BUSY_CARD, 0, RV_MULTI, 0, 1, 9, nullptr, 0, -1},
        Row{"BurstEndedByACardFull", 22, BURST, 5, 0, 0, {0x40060003, 0, 0}, 0, B, 0, RV_MULTI, 0,
            1, 8, nullptr, 0, -1},
        Row{"HiresSwallowsPhotoAndZoom", 21, IDLE, 26, 0, 0, {SNAP1, SNAP2, ZOOM_IN}, 0, B, 0,
            RV_PHOTO | RV_ARMED, 0, 1, 0, nullptr, 0, -1},
        Row{"HiresPausesEvenInTimeLapse", 22, MOVIE, 26, 1, 0, {KEY_R, 0, 0}, 0, B, B, RV_MOVIE,
            RV_MOVIE, 3, 0, nullptr, 0, -1},
        Row{"HiresRecCancelsTheSelfTimer", 20, ST_MOVIE, 26, 0, 0, {REC, 0, 0}, 0, B, 0,
            0x701, 0, 1, 0, nullptr, 0, -1},
        Row{"RecClosesAChildFirst", 21, CHILD, 5, 0, 0, {REC, 0, 0}, 0, B, 0, 0, 0, 1, 0, nullptr,
            0, 21},
        Row{"HiresRecClosesAChildFirst", 22, CHILD, 26, 0, 0, {REC, 0, 0}, 0, B, 0, 0, 0, 1, 0,
            nullptr, 0, 22}),
    [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The face-detection shot alternates on SNAP2 and REC does nothing while it is armed.
TEST(Camcorder, FaceShotAlternates) {
  uint8_t after_first = 9, after_rec = 9, after_second = 9;
  ktest::run([&] {
    rec_car_rig::up();
    rec_dv_video_install();
    APP_DESC& a = *app_table[APP_DV_RECORDER];
    app_cur_id = APP_DV_RECORDER;
    a.gflags |= APP_STARTED | APP_READY;
    user_pref.set8(0x4A, 2);
    app_rec_status.rec_state = REC_STATE_LIVE;
    a.on_message(SNAP2, 0, 0);
    after_first = rec_video_sys.fd_shot_mode;
    a.on_message(REC, 0, 0);
    after_rec = app_rec_status.rec_state;
    a.on_message(SNAP2, 0, 0);
    after_second = rec_video_sys.fd_shot_mode;
  });
  EXPECT_EQ(after_first, 1);
  EXPECT_EQ(after_rec, REC_STATE_LIVE);
  EXPECT_EQ(after_second, 0);
}

// The recorded time of the high-resolution handler: a tick adds one second, drawn as
// hours:minutes:seconds while a movie records.
TEST(HiresKeys, TickDrawsTheRecordedTime) {
  std::string text;
  ktest::run([&] {
    rec_car_rig::up();
    rec_dsc_video_install();
    APP_DESC& a = *app_table[APP_DSC_RECORDER];
    app_cur_id = APP_DSC_RECORDER;
    a.gflags |= APP_STARTED | APP_READY | APP_BUSY | APP_BUSY_CARD;
    a.app_flags |= RV_MOVIE;
    rec_hires_state.rec_seconds = 3599;
    rec_hires_tick(APP_TIMER_TICK);
    rec_hires_tick(APP_TIMER_REMOVED);
    text = rec_video_time_text();
  });
  EXPECT_EQ(text, "01:00:00");
}

// The car recorder's photo mode: the half press takes one picture at once through the still
// camera's capture, the photo's stamp prepared; while it runs a second press does nothing.
TEST(CarPhotoMode, ShutterTakesOnePicture) {
  uint32_t gflags = 0, flags = 0;
  const ktest::Result r = ktest::run([&] {
    APP_DESC& a = rec_car_rig::up();
    app_cur_id = APP_CAR_RECORDER;
    app_rec_status.photo_mode = 1;
    app_rec_status.rec_state = REC_STATE_LIVE;
    sys_status.vin_mode = 1;
    a.on_message(SNAP1, 0, 0);
    a.on_message(SNAP1, 0, 0);
    gflags = a.gflags;
    flags = a.app_flags;
  });
  EXPECT_EQ(gflags & B, B);
  EXPECT_EQ(flags & (RV_PHOTO | RV_ARMED), RV_PHOTO);
  const std::string log = r.console + r.tap;
  size_t n = 0;
  for (size_t at = log.find("rec_car: capture"); at != std::string::npos;
       at = log.find("rec_car: capture", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << log;
}

}  // namespace rec_video_seq
