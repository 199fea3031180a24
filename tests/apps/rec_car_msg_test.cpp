// The car recorder's messages in virtual time, without the middleware: every recorder error and
// framework code as a table of cases (the recorder's state, the status message, the beep, the log
// line, live view asked or not), the slow card's restart and the I/O error's abnormal-termination
// check on the application timers, the lock requests, and the movie-recovery application's
// question (the timed confirm recovers; "No" deletes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app_firmfl.h"
#include "apps/rec_car_lock.h"
#include "ktest.h"
#include "mw/dmf.h"
#include "rec_car_rig.h"
#include "vireo/amp_rec.h"
#include "wstr.h"

using namespace rec_car_rig;

namespace {

std::vector<int> beeps;
int count_beep(int n) {
  beeps.push_back(n);
  return 0;
}
int beeps_of(int n) {
  int c = 0;
  for (int b : beeps) c += b == n;
  return c;
}

enum Setup : uint8_t { RECORDING, LIVE, PHOTO_BUSY };

struct Row {
  const char* name;
  Setup setup;
  uint8_t loop;
  uint32_t msg;
  uint8_t rec_state;
  uint8_t status;  // status message shown afterwards (1 none)
  int beep4;
  int liveview;  // live-view requests
  const char* log;
  int rec_keys;  // REC keys posted
};

class Messages : public testing::TestWithParam<Row> {};

TEST_P(Messages, StateStatusBeepAndLog) {
  const Row& c = GetParam();
  const ktest::Result r = ktest::run([&c] {
    APP_DESC& a = up();
    beeps.clear();
    app_hooks.beep = count_beep;
    user_pref.set8(PREF_RECYCLE, c.loop);
    if (c.setup == RECORDING) recording(a);
    else app_rec_status.rec_state = REC_STATE_LIVE;
    if (c.setup == PHOTO_BUSY) {
      a.gflags |= APP_BUSY_CARD;
      a.app_flags |= CAR_PHOTO;
    }
    gui_status_msg_hide();
    posted(REC_KEY);
    const uint32_t before = rec_car_sys.liveview_requests;
    EXPECT_EQ(a.on_message(c.msg, 0, 0), 0);
    EXPECT_EQ(app_rec_status.rec_state, c.rec_state);
    EXPECT_EQ(gui_status_state().id, c.status);
    EXPECT_EQ(beeps_of(4), c.beep4);
    EXPECT_EQ(rec_car_sys.liveview_requests - before, static_cast<uint32_t>(c.liveview));
    EXPECT_EQ(posted(REC_KEY), c.rec_keys);
    if (c.setup == PHOTO_BUSY) {
      EXPECT_EQ(rec_car_sys.pending_plug_msg, c.msg) << "kept for later";
    }
    app_hooks.beep = nullptr;
  });
  if (c.log[0]) {
    EXPECT_NE(r.tap.find(c.log), std::string::npos) << r.tap;
  }
}

// Without a card the media-file layer lists no movie: the full card's handling deletes nothing,
// puts the storage monitor back to reporting once and lets the recording go on.
INSTANTIATE_TEST_SUITE_P(
    RecCar, Messages,
    testing::Values(
        Row{"RunOutLoopOn", RECORDING, 1, 0x40060003, 3, 1, 0, 0, "HMSG_STORAGE_RUNOUT", 0},
        Row{"RunOutLoopOff", RECORDING, 0, 0x40060003, 1, 8, 0, 1, "--card full--", 0},
        Row{"RunOutInLiveView", LIVE, 1, 0x40060003, 1, 1, 0, 0, "HMSG_STORAGE_RUNOUT", 0},
        Row{"LowSpeed", RECORDING, 1, 0x40060004, 1, 5, 1, 1, "REC: RUNOUT MEMORY", 0},
        Row{"DcfCreateFail", RECORDING, 1, 0x40060009, 1, 3, 1, 1, "REC: DCF CREATE FAIL", 0},
        Row{"FileLimit", RECORDING, 1, 0x4006000A, 1, 3, 1, 1, "REC: REACH FILE_LIMIT", 0},
        Row{"IndexLimit", RECORDING, 1, 0x40060011, 1, 4, 1, 1, "REC: REACH FILE_LIMIT", 0},
        Row{"ErrorInLiveViewOnlyLogs", LIVE, 1, 0x40060009, 1, 1, 0, 0, "REC: DCF CREATE FAIL", 0},
        Row{"IoErrorNoCard", RECORDING, 1, 0x4006000C, 1, 1, 1, 1, "REC: STORAGE IO ERROR", 0},
        Row{"ScanStarted", LIVE, 1, 0x4006000D, 1, 1, 0, 0, "", 0},
        Row{"ScanDone", LIVE, 1, 0x4006000E, 1, 1, 0, 0, "Vireo boot to record", 0},
        Row{"CardRemoved", RECORDING, 1, 0xF0010001, 1, 1, 0, 1, "", 0},
        Row{"NoCard", RECORDING, 1, 0xF0020004, 1, 1, 0, 1, "", 0},
        Row{"DeferredSwitch", RECORDING, 1, 0xF0020001, 1, 1, 0, 1, "", 0},
        Row{"DeferredSwitchIdle", LIVE, 1, 0xF0020001, 1, 1, 0, 0, "", 0},
        Row{"PlugDuringPhoto", PHOTO_BUSY, 1, 0x0012000A, 1, 1, 0, 0, "", 0},
        Row{"JackDuringPhoto", PHOTO_BUSY, 1, 0x00120013, 1, 1, 0, 0, "", 0}),
    [](const testing::TestParamInfo<Row>& i) { return i.param.name; });

// A slow card stops the recording; 30 s later the REC key starts it again, each time.
TEST(RecCarMsg, SlowCardRestartsThirtySecondsLater) {
  const ktest::Result r = ktest::run([] {
    APP_DESC& a = up();
    for (int round = 0; round < 2; ++round) {
      recording(a);
      EXPECT_EQ(a.on_message(0x40060004, 0, 0), 0);
      EXPECT_TRUE(registered(TIMER_1HZ, low_speed_card_record_func));
      EXPECT_TRUE(a.app_flags & CAR_IO_ERROR);
      posted(REC_KEY);
      for (int i = 0; i < 29; ++i) low_speed_card_record_func(APP_TIMER_TICK);
      EXPECT_EQ(posted(REC_KEY), 0) << "not before 30 s";
      low_speed_card_record_func(APP_TIMER_TICK);
      EXPECT_EQ(posted(REC_KEY), 1);
      EXPECT_FALSE(registered(TIMER_1HZ, low_speed_card_record_func));
    }
  });
  EXPECT_NE(r.tap.find("low_speed_card_record_func  !!!!!!!!! send record button!"),
            std::string::npos);
}

int last_movie_left() { return 0; }

// An I/O error arms the check: after four ticks a movie the editor can take up asks for the
// recovery (0x4006000B); without one the index is repaired and nothing is asked.
TEST(RecCarMsg, IoErrorPostsTheRecoveryAfterFourTicks) {
  for (bool left : {true, false}) {
    ktest::run([left] {
      APP_DESC& a = up();
      if (left) rec_car_hooks.editor_check_last = last_movie_left;
      recording(a);
      EXPECT_EQ(a.on_message(0x4006000C, 0, 0), 0);
      EXPECT_TRUE(a.gflags & CAR_G_ERROR);
      EXPECT_TRUE(registered(TIMER_1HZ, rec_car_io_error_tick));
      for (int i = 0; i < 3; ++i) rec_car_io_error_tick(APP_TIMER_TICK);
      EXPECT_EQ(posted(0x4006000B), 0);
      rec_car_io_error_tick(APP_TIMER_TICK);
      EXPECT_EQ(posted(0x4006000B), left ? 1 : 0);
      EXPECT_FALSE(a.app_flags & CAR_IO_ERROR);
      EXPECT_FALSE(registered(TIMER_1HZ, rec_car_io_error_tick));
      rec_car_msg_install();
    });
  }
}

// Two shocks in one segment leave the request at 2; SET toggles it while recording; a new
// segment takes one pass and arms the timer-5 protect.
TEST(RecCarMsg, LockRequests) {
  ktest::run([] {
    APP_DESC& a = up();
    recording(a);
    a.on_message(0xFFFE0067, 0, 0);
    a.on_message(0xFFFE0067, 0, 0);
    EXPECT_EQ(rec_car_state.lock_request, 2);
    sys_status.card_act = ACT_CARD_SD;
    sys_status.card_format = 0x0B;
    a.on_message(0x40060013, 0, 0);
    EXPECT_EQ(rec_car_state.lock_request, 1);
    EXPECT_TRUE(registered(TIMER_5S, rec_car_lock_tick));
    rec_car_lock_tick(APP_TIMER_TICK);
    EXPECT_FALSE(registered(TIMER_5S, rec_car_lock_tick)) << "once";
    rec_car_state.lock_request = 0;
    a.on_message(0xFFFE0011, 0, 0);
    EXPECT_EQ(rec_car_state.lock_request, 1);
    a.on_message(0xFFFE0011, 0, 0);
    EXPECT_EQ(rec_car_state.lock_request, 0);
    app_rec_status.rec_state = REC_STATE_LIVE;
    a.on_message(0xFFFE0011, 0, 0);
    EXPECT_EQ(rec_car_state.lock_request, 0) << "only while recording";
  });
}

// The event key of the kind that locks files: a split asked for, the state by the segment the
// key came in; a second key before the boundary changes nothing.
TEST(RecCarMsg, EventKeyMovesTheLockState) {
  ktest::run([] {
    APP_DESC& a = up();
    sys_status.emergency_type = 0;
    recording(a);
    rec_car_lock.state = LOCK_STARTED;
    a.on_message(0xFFFE000E, 0, 0);
    EXPECT_EQ(rec_car_lock.state, LOCK_EVENT_FIRST);
    a.on_message(0xFFFE000E, 0, 0);
    EXPECT_EQ(rec_car_lock.state, LOCK_EVENT_FIRST);
    rec_car_lock.state = LOCK_ARMED;
    a.on_message(0xFFFE000E, 0, 0);
    EXPECT_EQ(rec_car_lock.state, LOCK_EVENT_LATER);
    sys_status.boot_stage = 1;
    rec_car_lock.state = LOCK_ARMED;
    a.on_message(0xFFFE000E, 0, 0);
    EXPECT_EQ(rec_car_lock.state, LOCK_ARMED) << "not before the card's scan ended";
  });
}

// ---- the movie-recovery application over a stand-in media-file layer ----

struct Calls {
  int recover = 0, remove = 0, check = 0;
} calls;
const char16_t* const UNFINISHED = u"D:\\DCIM\\100MEDIA\\12140930_0003.MP4";

int32_t dmf_stand_in(uint32_t cmd, uintptr_t, uintptr_t a2) {
  if (cmd == DMF_FIND) return 1;
  if (cmd == DMF_CHECK_TMP_FILE) {
    auto* block = reinterpret_cast<uintptr_t*>(a2);
    // One unfinished movie until it was recovered or deleted.
    if (calls.recover || calls.remove || ++calls.check > 1) return -1;
    wstrcpy(reinterpret_cast<char16_t*>(block[0]), u"D:\\DCIM\\100MEDIA\\12140930_0003.IDX");
    wstrcpy(reinterpret_cast<char16_t*>(block[2]), UNFINISHED);
    return 0;
  }
  if (cmd == 0xBC00001C) {
    const auto* del = reinterpret_cast<const uintptr_t*>(a2);
    EXPECT_EQ(wstrcmp(reinterpret_cast<const char16_t*>(del[1]), UNFINISHED), 0);
    ++calls.remove;
    return 0;
  }
  return 0;
}
int32_t recover_stand_in(const char16_t* movie, uint32_t type) {
  EXPECT_EQ(wstrcmp(movie, UNFINISHED), 0);
  EXPECT_EQ(type, 3u);
  ++calls.recover;
  return 0;
}

// Application 19 started over the stand-ins with a usable card.
APP_DESC& recovery_up() {
  up();
  calls = {};
  amp_rec_entries.dmf = dmf_stand_in;
  amp_rec_entries.recover = recover_stand_in;
  amp_rec_entries.index = [](uint32_t, uintptr_t, uintptr_t) -> int32_t { return 0; };
  sys_status.card_act = ACT_CARD_SD;
  sys_status.card_format = 0x0B;
  APP_DESC& m = *app_table[APP_MVRECOVER];
  m.start();
  return m;
}

struct EntriesGuard {
  amp_rec_entries_t kept = amp_rec_entries;
  ~EntriesGuard() { amp_rec_entries = kept; }
};

// Left alone, the question confirms itself after three 100 ms ticks and recovers: the
// unfinished movie (the incident's footage, often) is never deleted unattended.
TEST(MovieRecovery, TimedConfirmRecoversAndDeletesNothing) {
  const ktest::Result r = ktest::run([] {
    EntriesGuard g;
    APP_DESC& m = recovery_up();
    EXPECT_EQ(mvrecover_question.sel, 2u) << "\"No\" highlighted";
    EXPECT_TRUE(registered(TIMER_10HZ, mvrecover_popup_tick));
    mvrecover_popup_tick(APP_TIMER_TICK);
    mvrecover_popup_tick(APP_TIMER_TICK);
    EXPECT_EQ(calls.recover, 0);
    mvrecover_popup_tick(APP_TIMER_TICK);
    EXPECT_EQ(calls.recover, 1);
    EXPECT_EQ(calls.remove, 0);
    EXPECT_TRUE(m.app_flags & MVRECOVER_RUNNING);
    EXPECT_EQ(gui_busy_box().shown, 1);
    // The editor's report ends the job with the result dialog.
    m.on_message(0x40090000, 0, 0);
    EXPECT_FALSE(m.app_flags & MVRECOVER_RUNNING);
    EXPECT_TRUE(m.app_flags & MVRECOVER_RESULT);
    EXPECT_EQ(gui_dialog_shown(), &mvrecover_result);
    EXPECT_EQ(app_firmfl_state.unsaved_movie, 0);
    m.stop();
    EXPECT_EQ(calls.remove, 0) << "nothing left to delete at the stop";
  });
  EXPECT_NE(r.tap.find("dialog: Proceed with movie recovery? [No]"), std::string::npos) << r.tap;
}

// In the car nobody may be there to press OK: the result is read for three seconds, then closed
// as OK closes it, so that the recorder records again. OK pressed before ends the wait.
TEST(MovieRecovery, AnUnattendedResultClosesAfterThreeSeconds) {
  for (const bool pressed : {false, true}) {
    SCOPED_TRACE(pressed ? "OK pressed" : "unattended");
    ktest::run([pressed] {
      EntriesGuard g;
      APP_DESC& m = recovery_up();
      for (int i = 0; i < 3; ++i) mvrecover_popup_tick(APP_TIMER_TICK);
      m.on_message(0x40090000, 0, 0);
      ASSERT_EQ(gui_dialog_shown(), &mvrecover_result);
      EXPECT_TRUE(registered(TIMER_10HZ, mvrecover_popup_tick));
      if (pressed) {
        m.on_message(0xFFFE0011, 0, 0);
      } else {
        for (int i = 0; i < 29; ++i) mvrecover_popup_tick(APP_TIMER_TICK);
        EXPECT_EQ(gui_dialog_shown(), &mvrecover_result) << "still read at 2.9 s";
        mvrecover_popup_tick(APP_TIMER_TICK);
      }
      EXPECT_NE(gui_dialog_shown(), &mvrecover_result);
      EXPECT_FALSE(m.app_flags & MVRECOVER_RESULT);
      EXPECT_FALSE(registered(TIMER_10HZ, mvrecover_popup_tick));
      EXPECT_EQ(calls.remove, 0) << "the recovered movie stays";
    });
  }
}

// "No" chosen by the user (SET on the highlighted "No", or the menu key) deletes the unfinished
// movie; "Yes" recovers it; a deferred switch while the question is shown deletes it.
TEST(MovieRecovery, AnswersDecide) {
  struct Case {
    const char* name;
    std::vector<uint32_t> keys;
    int recover, remove;
  };
  const Case CASES[] = {{"SetOnNo", {0xFFFE0011}, 0, 1},
                        {"MenuKey", {0xFFFE0010}, 0, 1},
                        {"UpThenSet", {0xFFFE0000, 0xFFFE0011}, 1, 0},
                        {"DeferredSwitch", {0xF0020001}, 0, 1}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    ktest::run([&c] {
      EntriesGuard g;
      APP_DESC& m = recovery_up();
      mvrecover_question.sel = 2;
      for (uint32_t k : c.keys) m.on_message(k, 0, 0);
      EXPECT_EQ(calls.recover, c.recover);
      EXPECT_EQ(calls.remove, c.remove);
      EXPECT_FALSE(registered(TIMER_10HZ, mvrecover_popup_tick));
    });
  }
}

// Without a usable card "Yes" ends in "Card absent. Operation failed." and recovers nothing.
TEST(MovieRecovery, YesWithoutACard) {
  const ktest::Result r = ktest::run([] {
    EntriesGuard g;
    APP_DESC& m = recovery_up();
    sys_status.card_act = 0;
    mvrecover_question.sel = 0;
    m.on_message(0xFFFE0011, 0, 0);
    EXPECT_EQ(calls.recover, 0);
    EXPECT_EQ(gui_dialog_shown(), &mvrecover_result);
  });
  EXPECT_NE(r.tap.find("Card absent. Operation failed."), std::string::npos);
}

}  // namespace
