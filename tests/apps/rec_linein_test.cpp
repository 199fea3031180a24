// The line-in recorder and the sound recorder by message sequences in virtual time, without the
// middleware: the recorder's answers come from a stand-in entry that keeps what it was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/rec_linein.h"
#include "apps/rec_video.h"
#include "ktest.h"
#include "rec_car_rig.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"

namespace rec_linein_seq {

constexpr uint32_t REC = 0xFFFE000C, KEY_R = 0xFFFE0003, ZOOM_IN = 0xFFFE0008,
                   ZOOM_OUT = 0xFFFE0009, DOWN = 0xFFFE0001;

// What the stand-in recorder was sent: zoom factors, and the pause's answer.
std::vector<uint32_t> zooms;
uint32_t recorded_ms = 0;
uint32_t pause_record[2];
int32_t recorder(uint32_t cmd, uintptr_t, uintptr_t arg) {
  if (cmd == 0xBA001292) zooms.push_back(reinterpret_cast<const uint32_t*>(arg)[2]);
  if (cmd == 0xBA00121B && arg) {
    pause_record[0] = recorded_ms * 90;
    pause_record[1] = 0;
    reinterpret_cast<uintptr_t*>(arg)[0] = reinterpret_cast<uintptr_t>(pause_record);
  }
  return 0;
}

// The board's decoder as the signal poll reads it: a bad reading at poll `bad_at` (-1 none).
int polls = 0, bad_at = -1, bad_state = 0;
bool mode_moves = false;
int input_state() { return polls++ == bad_at ? bad_state : 0x1E; }
uint8_t input_mode() { return mode_moves && polls == 5 ? 102 : 100; }
uint32_t clock_ms = 0;
uint32_t now() { return clock_ms; }

APP_DESC& line_up() {
  rec_car_rig::up();
  rec_linein_install();
  rec_sound_install();
  amp_rec_entries.recorder = recorder;
  rec_linein_hooks = {input_state, input_mode, now, 0};
  zooms.clear();
  APP_DESC& a = rec_linein.desc;
  app_cur_id = APP_LINEIN_RECORDER;
  a.gflags |= APP_STARTED | APP_READY;
  sys_status.vin_mode = 100;
  app_rec_status.rec_state = REC_STATE_LIVE;
  return a;
}

// Zoom keys from 1x: each step 0.5x, and past either end the factor is held there with its line.
TEST(LineIn, ZoomMovesInHalfStepsBetweenOneAndThree) {
  std::vector<uint32_t> sent;
  uint32_t after = 0;
  const ktest::Result r = ktest::run([&] {
    line_up();
    for (int i = 0; i < 5; ++i) rec_linein.desc.on_message(ZOOM_IN, 0, 0);
    for (int i = 0; i < 5; ++i) rec_linein.desc.on_message(ZOOM_OUT, 0, 0);
    sent = zooms;
    after = rec_linein.zoom.zx;
  });
  EXPECT_EQ(sent, (std::vector<uint32_t>{0x18000, 0x20000, 0x28000, 0x30000, 0x28000, 0x20000,
                                         0x18000, 0x10000}));
  EXPECT_EQ(after, 0x10000u);
  const std::string log = r.console + r.tap;
  EXPECT_NE(log.find("The max yuv zoom factor is 3x now."), std::string::npos);
  EXPECT_NE(log.find("The min yuv zoom factor is 1x."), std::string::npos);
}

// The signal comes back only after ten steady polls: a bad reading or a moved input mode at any
// of them ends the poll, and the next tick polls again.
TEST(LineIn, SignalPollNeedsTenSteadyReadings) {
  struct Case {
    int bad_at, state;
    bool moves, back;
  };
  for (const Case& c :
       {Case{-1, 0, false, true}, Case{0, 0, false, false}, Case{9, 0x80, false, false},
        Case{4, -1, false, false}, Case{-1, 0, true, false}}) {
    SCOPED_TRACE(c.bad_at);
    bool back = false, kept = true;
    ktest::run([&] {
      APP_DESC& a = line_up();
      polls = 0;
      bad_at = c.bad_at;
      bad_state = c.state;
      mode_moves = c.moves;
      a.on_message(0x0000000A, 0, 0);  // the middleware: the signal is lost
      rec_linein_signal_tick(APP_TIMER_TICK);
      back = a.app_flags & RL_SIGNAL;
      kept = rec_car_rig::registered(TIMER_2HZ, rec_linein_signal_tick);
    });
    EXPECT_EQ(back, c.back);
    EXPECT_EQ(kept, !c.back);
  }
}

// Without the input's signal REC does nothing; with it a movie starts.
TEST(LineIn, RecNeedsTheSignal) {
  uint8_t without = 9;
  uint32_t busy_without = 1;
  ktest::run([&] {
    APP_DESC& a = line_up();
    a.app_flags &= ~RL_SIGNAL;
    a.on_message(REC, 0, 0);
    without = app_rec_status.rec_state;
    busy_without = a.gflags & APP_BUSY;
  });
  EXPECT_EQ(without, REC_STATE_LIVE);
  EXPECT_EQ(busy_without, 0u);
}

// The shown time after pauses keeps the stretches' parts below a second: stretches (ms) to the
// seconds shown on the first tick after the last resume (the recorded seconds when no remainder
// is left).
TEST(LineIn, PausesKeepTheMillisecondRemainders) {
  struct Case {
    std::vector<uint32_t> stretches;
    int32_t remainder, shown;
  };
  const Case cases[] = {
      {{1500, 1700}, 1200, 3},
      {{2900, 2900, 2900}, 2700, 9},
      {{1000}, 0, 2},
      {{400, 400, 400}, 1200, 1},
  };
  for (const Case& c : cases) {
    int32_t remainder = -1, shown = -1;
    ktest::run([&] {
      APP_DESC& a = line_up();
      a.gflags |= APP_BUSY | APP_BUSY_CARD;
      a.app_flags |= RV_MOVIE;
      app_rec_status.rec_state = REC_STATE_RECORD;
      rec_linein.st.pause_state = 1;
      clock_ms = 0;
      rec_linein.st.run_start_ms = 0;
      app_timer_register(TIMER_1HZ, rec_linein_tick);
      uint32_t total = 0;
      for (uint32_t ms : c.stretches) {
        clock_ms += ms;
        total += ms;
        recorded_ms = total;
        a.on_message(KEY_R, 0, 0);  // pause
        clock_ms += 5000;
        a.on_message(KEY_R, 0, 0);  // resume
      }
      rec_linein_tick(APP_TIMER_TICK);
      remainder = rec_linein.st.remainder_ms;
      shown = rec_linein.st.remainder_ms > 0 ? rec_linein.st.shown_seconds
                                             : static_cast<int32_t>(rec_linein.st.rec_seconds);
    });
    EXPECT_EQ(remainder, c.remainder);
    EXPECT_EQ(shown, c.shown);
  }
}

// The line-in jack pulled: back to the camcorder's or the still camera's recorder by the project
// type; the car recorder's project stays.
TEST(LineIn, JackOutReturnsByProjectType) {
  for (const auto& [project, to] : {std::pair{0, 22}, std::pair{1, 21}, std::pair{2, 23}}) {
    int cur = -1;
    ktest::run([&] {
      APP_DESC& a = line_up();
      user_pref.set8(PREF_PROJECT, static_cast<uint8_t>(project));
      a.on_message(0x00120001, 0, 0);
      cur = app_cur_id;
    });
    EXPECT_EQ(cur, to) << project;
  }
}

// The sound recorder: a card without room refuses REC with "Card Full" blinking on the status
// object; the card scan's "Refresh...." blinks until the scan ends, which removes it; an error
// row blinks its text; DOWN after a recording opens the sound player.
TEST(SoundRecorder, MessagesBlinkAndAFullCardRecordsNothing) {
  uint32_t flags = 1;
  int after_rec = 0, after_scan = -1, error_blinks = 0, cur = 0;
  std::vector<int> blinks;
  const ktest::Result r = ktest::run([&] {
    rec_car_rig::up();
    rec_sound_install();
    APP_DESC& a = rec_sound.desc;
    app_cur_id = APP_SOUND_RECORDER;
    a.gflags |= APP_STARTED | APP_READY;
    sys_status.card_act = 1;
    sys_status.card_format = 1;
    a.on_message(REC, 0, 0);
    flags = a.app_flags;
    after_rec = rec_sound.st.msg_blinks;
    a.on_message(0x4006000D, 0, 0);
    for (int i = 0; i < 4; ++i) {
      blinks.push_back(rec_sound.st.msg_blinks);
      rec_sound_refresh_blink(APP_TIMER_TICK);
    }
    a.on_message(0x4006000E, 0, 0);
    after_scan = rec_sound.st.msg_blinks;
    // An error row while recording: its text blinks from the start.
    a.app_flags |= RS_RECORDING;
    a.on_message(0x40060004, 0, 0);
    error_blinks = rec_sound.st.msg_blinks;
    // DOWN after a recording opens the sound player (the card still full; the scan's end found
    // no card state in the rig and cleared its format).
    sys_status.card_format = 1;
    a.app_flags &= ~RS_RECORDING;
    rec_sound.st.has_recording = 4;
    a.on_message(DOWN, 0, 0);
    cur = app_cur_id;
  });
  EXPECT_EQ(flags & RS_RECORDING, 0u);
  EXPECT_EQ(after_rec, 1);
  EXPECT_EQ(blinks, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(after_scan, 0);
  EXPECT_EQ(error_blinks, 1);
  EXPECT_EQ(cur, 29);
  EXPECT_NE((r.console + r.tap).find("REC: RUNOUT MEMORY"), std::string::npos);
}

}  // namespace rec_linein_seq
