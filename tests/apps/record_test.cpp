// The recording set-up on the full image: the car recorder's naming set from the boot line gives
// date-named movies, the automatic GOP structure (1, 3, 15, 60) gives an I picture every 15
// pictures, and a manual bit rate of 0 still records; every movie judged by ffprobe and ffmpeg,
// the card by fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/apps.h"
#include "avboard.h"
#include "drv_time.h"
#include "kernel.h"
#include "moviejudge.h"
#include "mwrig.h"
#include "powercut.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"

using namespace moviejudge;

namespace {

struct Recorded {
  std::vector<std::string> movies;
  std::string prefix;  // MMDDHHMM_ of the clock at the start
  uint32_t kbps = 99;
  std::string tap;
};

// Boots the board, configures naming and recording as the car recorder's start does and records
// `ms` of video.
Recorded record(mwrig::CardRig& card, uint8_t manual_rate, uint16_t rate_100k, uint32_t ms) {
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
