// The recording set-up on the full image: the car recorder's naming set from the boot line gives
// date-named movies, the automatic GOP structure (1, 3, 15, 60) gives an I picture every 15
// pictures, and a manual bit rate of 0 still records; every movie judged by ffprobe and ffmpeg,
// the card by fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/apps.h"
#include "apps/rec_car.h"
#include "avboard.h"
#include "drv_time.h"
#include "kernel.h"
#include "moviejudge.h"
#include "mw/async.h"
#include "mwrig.h"
#include "powercut.h"
#include "vireo/amp.h"
#include "vireo/app_boot.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

using namespace moviejudge;

namespace {

struct Recorded {
  std::vector<std::string> movies;
  std::string prefix;  // MMDDHHMM_ of the clock at the start
  uint32_t kbps = 99;
  std::string tap;
};

// Boots the board, configures naming and recording as the car recorder's start does and records
// `ms` of video; `during` runs while the recording goes on.
Recorded record(mwrig::CardRig& card, uint8_t manual_rate, uint16_t rate_100k, uint32_t ms,
                const std::function<void()>& during = {}) {
  Recorded r;
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  EXPECT_TRUE(card.rig->on_task([&] {
    av_private_context* c = avboard::board_movie(nullptr);
    c->audio_mode = 1;  // video only
    for (int s = 0; s < 2; ++s) {
      c->video_cfg[s].N = 30;  // what the set-up must replace
      c->video_cfg[s].vin_frame_rate = c->video_cfg[s].vout_frame_rate = 1;  // 29.97
    }
    apps_link();
    user_pref.b = USER_PREF_DEFAULT;
    user_pref.set8(PREF_PROJECT, 2);
    user_pref.set8(PREF_RECYCLE, 1);
    user_pref.set8(0x13, manual_rate);
    user_pref.set16(0x16, rate_100k);
    sys_status.vin_mode = 1;
    app_rec_status = {};
    app_rec_status.rec_state = REC_STATE_LIVE;
    app_dcf_type_config();  // the boot line names the car recorder's set
    time_tm t{};
    time_get(&t);
    char p[48];
    std::snprintf(p, sizeof p, "%02d%02d%02d%02d_", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    r.prefix = p;
    app_set_gop_structure();
    app_rc_qmode_selector();
    app_set_split_mode();
    r.kbps = app_rec_status.rec_kbps;
    avboard::go(MW_REC_TO_PREVIEW);
    avboard::go(MW_REC_TO_MRECORD);
    dly_tsk(ms);
    if (during) during();
    avboard::go(MW_REC_TO_PREVIEW);
    avboard::go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  r.tap = card.rig->board().log_tap();
  for (const std::string& f : listing(card.img, "DCIM/100MEDIA"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4" && f.find("_SMALL") == std::string::npos)
      r.movies.push_back(f);
  return r;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The picture types of the video stream, in order.
std::string picture_types(const std::string& f) {
  const std::string out = probe(f, "-select_streams v -show_entries frame=pict_type -of csv=p=0");
  std::string types;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) types.push_back(l[0]);
  return types;
}

// The car recorder current on the card in slot D:, busy with a recording or idle.
void car_recorder_on_card(bool recording) {
  app_table_init();
  rec_car_install();
  app_table[0]->child = APP_CAR_RECORDER;
  APP_DESC& car = *rec_car_record();
  car.parent = 0;
  if (recording) car.gflags |= APP_BUSY | APP_BUSY_CARD;
  else car.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
  sys_status.card_act = ACT_CARD_SD;
  sys_status.card_format = 0x0C;
}

// The format job's end as the application hears it: 1 done, 0 failed, -1 nothing within `ms`.
int format_end(int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (mwrig::count_event(MW_ASYNC_EV_DONE)) return 1;
    if (mwrig::count_event(MW_ASYNC_EV_FAIL)) return 0;
    dly_tsk(50);
  }
  return -1;
}

}  // namespace

TEST(RecordSetup, DateNamedMovieWithAnIPictureEvery15) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const Recorded r = record(card, 0, 0, 2100);
  ASSERT_EQ(r.movies.size(), 1u) << tail(r.tap);
  EXPECT_EQ(r.movies[0], r.prefix + "0001.MP4");
  EXPECT_TRUE(hosttest::regex_match(r.movies[0], hosttest::regex("[0-9]{8}_0001\\.MP4")));
  EXPECT_EQ(r.kbps, 4000u) << "resolution 0 at quality 0";
  EXPECT_EQ(mwrig::fsck(card.img), "");
  const std::string f = copy_out(card, "DCIM/100MEDIA", r.movies[0]);
  const Judged j = judge(f);
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  const std::string types = picture_types(f);
  ASSERT_GE(types.size(), 46u) << "about two seconds at 29.97";
  for (size_t i = 0; i < types.size(); ++i)
    EXPECT_EQ(types[i] == 'I', i % 15 == 0) << "picture " << i << " of " << types;
}

// A manual rate of 0 goes to the recorder as it is; the recording goes on at the rate it had.
TEST(RecordSetup, ManualRateZeroRecords) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const Recorded r = record(card, 1, 0, 1100);
  EXPECT_EQ(r.kbps, 0u);
  ASSERT_EQ(r.movies.size(), 1u) << tail(r.tap);
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", r.movies[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_GT(j.frames, 20);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Power cuts across a short date-named recording (the long names take their own directory
// entries): after every cut the file system holds no damage and every movie that was closed
// plays from a key frame.
TEST(RecordSetup, PowerCutsLeaveDateNamedMoviesPlayable) {
  mwrig::CardRig card(64 * mwrig::MiB);
  // A cut after every 700th card write from the 150th.
  const mwrig::CardSweep sweep(card, 700, 150);
  int wrong = 0;
  const powercut::Run run{[&] { card.reboot(); }, [&] { record(card, 0, 0, 1000); },
                          [&](int64_t cut) {
                            card.rig.reset();
                            const std::string fsck = mwrig::fsck(card.img);
                            bool bad = mwrig::damaged(fsck);
                            const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
                            std::string names;
                            for (const std::string& f : all) {
                              names += f + " ";
                              if (f.size() < 4 || f.substr(f.size() - 4) != ".MP4") continue;
                              const std::string base = f.substr(0, f.size() - 4);
                              if (std::find(all.begin(), all.end(), base + ".IDX") != all.end())
                                continue;  // open
                              if (base.find("_SMALL") != std::string::npos) continue;
                              const Judged j = judge(copy_out(card, "DCIM/100MEDIA", f));
                              bad |= j.decode != "" || j.frames == 0 || !j.key_first;
                              bad |= !hosttest::regex_match(f, hosttest::regex("[0-9]{8}_[0-9]{4}\\.MP4"));
                            }
                            if (bad) {
                              ++wrong;
                              ADD_FAILURE() << "cut " << cut << ": " << names << "\n" << fsck;
                            }
                          }};
  mwrig::expect_sweep(sweep.medium, run, 10, wrong, 2);
}

// The camera's own format of its card: refused while a recording runs, which goes on to a
// playable movie on a card fsck.fat finds clean; once the recorder is idle the job empties the
// card, and the next recording, in the same boot, lands on the new volume.
TEST(RecordSetup, FormatRefusedWhileRecordingThenEmptiesTheCard) {
  mwrig::CardRig card(64 * mwrig::MiB);
  int refused = 0, end_while_recording = 0;
  const Recorded first = record(card, 0, 0, 1100, [&] {
    car_recorder_on_card(true);
    mwrig::record_events();
    refused = app_card_format_job();
    end_while_recording = format_end(500);
  });
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(end_while_recording, -1) << "no job ran";
  ASSERT_EQ(first.movies.size(), 1u) << tail(first.tap);
  EXPECT_EQ(mwrig::fsck(card.img), "");
  const Judged kept = judge(copy_out(card, "DCIM/100MEDIA", first.movies[0]));
  EXPECT_EQ(kept.decode, "");
  EXPECT_GT(kept.frames, 20);

  card.reboot();
  int posted = -1, end = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    car_recorder_on_card(false);
    mwrig::record_events();
    posted = app_card_format_job();
    end = format_end(10000);
    // What the format pop-up does at the job's end: the media-file layer takes the new volume.
    AMP_set_root_drive(-1);
    AMP_set_root(u"D:");
    app_card_check_status();
  }));
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(end, 1);
  const Recorded second = record(card, 0, 0, 1100);
  EXPECT_EQ(mwrig::fsck(card.img), "");
  ASSERT_EQ(second.movies.size(), 1u) << "the first movie went with the format" << tail(second.tap);
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", second.movies[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_GT(j.frames, 20);
}
