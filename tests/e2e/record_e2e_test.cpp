// The recorder end to end on the card: a stand-in car recorder (application 20) sets the recorder
// up through the application's wrappers (container, split time, live view) and its REC key starts
// and stops the loop recording; the drive scenario's key presses are played (its minutes scaled
// down), and every file on the card image is judged by mdir, ffprobe, ffmpeg and fsck.fat.
// Event clips are made of closed segments in the card's EVENT folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "apps/app_status.h"
#include "apps/rec_car.h"
#include "apps/rec_car_event.h"
#include "avboard.h"
#include "ff.h"
#include "hmi.h"
#include "judge.h"
#include "kernel.h"
#include "moviejudge.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mwboard.h"
#include "mwrig.h"
#include "powercut.h"
#include "sim/scenario.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "wstr.h"

using namespace moviejudge;

namespace {

// ---- the stand-in car recorder ----

namespace car {

struct State {
  uint32_t container = 1;  // MP4
  uint32_t split_s = 60;
  uint8_t rec_state = 0;  // 1 live view, 3 recording
  int32_t set_up = 0;     // the first failing wrapper's result, else 0
  bool hook = false;      // the emergency types' naming hook installed
  uint32_t prerecord = 0;  // 1: the pre-record muxer pair beside the loop
} st;

void keep(int32_t rc) {
  if (rc < 0 && st.set_up == 0) st.set_up = rc;
}

// Start: the container and the split time of loop recording, then live view.
int start() {
  st.set_up = 0;
  app_set_event_hook(st.hook ? app_event_hook : nullptr);
  keep(AMP_rec_set_mux_format(st.prerecord, st.container));
  // The movie pipe current, as AMP_config's movie mode leaves it; then the recording's
  // thumbnail beside its last movie.
  amp_set_cur_pipe(mw_impl_ids[MW_ROW_REC_AV_PIPE]);
  keep(app_rec_thumb_config(1));
  keep(AMP_rec_set_gop_mode(3));
  keep(AMP_rec_set_time_ms(st.split_s));
  avboard::go(MW_REC_TO_PREVIEW);
  st.rec_state = 1;
  return 0;
}

int stop() {
  avboard::go(MW_REC_TO_IDLE);
  st.rec_state = 0;
  return 0;
}

// The REC key starts the recording from live view and stops it back to live view.
int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (msg != 0xFFFE000C) return 0;
  if (st.rec_state == 3) {
    avboard::go(MW_REC_TO_PREVIEW);
    st.rec_state = 1;
  } else if (st.rec_state == 1) {
    avboard::go(MW_REC_TO_MRECORD);
    st.rec_state = 3;
  }
  return 0;
}

APP_DESC record{20, 0, 0, 0, 0, 0, 0, on_message, nullptr, start, stop};

}  // namespace car

constexpr uint32_t REC_KEY = 0xFFFE000C;
// The power cut of the recovery case: past the index block the muxer spilled first.
constexpr int64_t CUT_AT = 12000;
// The scenarios' minutes are played as seconds.
constexpr sim::ns_t SCALE = 60;

// The times of the scenario's REC presses.
std::vector<sim::ns_t> rec_presses(const std::string& file) {
  sim::Scenario s;
  EXPECT_EQ(s.load_file(file), "");
  std::vector<sim::ns_t> at;
  for (const sim::Scenario::Entry& e : s.entries())
    if (e.event == "key" && e.args.rfind("REC", 0) == 0) at.push_back(e.when);
  return at;
}

// Drives record the main stream only (no second stream's file beside each movie).
bool one_stream = false;

struct Drive {
  std::string tap;
  std::vector<uint32_t> events;
  int32_t set_up = -9;
};

// Boots the board with the stand-in in the application table, starts it and plays the REC
// presses (`during` runs after the first, instead of the wait to the next), then stops it.
Drive drive(mwrig::CardRig& card, uint32_t container, const std::vector<sim::ns_t>& presses,
            const std::function<void()>& during = {}, bool sound = false, uint32_t split_s = 1,
            uint32_t index_entries = 0) {
  Drive r;
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  if (sound) card.rig->board().codec.set_source("tone:1000,0.5");
  EXPECT_TRUE(card.rig->on_task([&] {
    av_private_context* c = avboard::board_movie(nullptr);
    c->audio_mode = sound ? 0 : 1;  // 1: video only, as with "mwaudio=disable"
    for (int s = 0; s < 2; ++s) {
      c->video_cfg[s].M = 3;
      c->video_cfg[s].N = 15;
      c->video_cfg[s].idr_interval = 1;
      c->video_cfg[s].vin_frame_rate = c->video_cfg[s].vout_frame_rate = 1;  // 29.97
    }
    if (one_stream) c->second_streams[0] = 0;  // the main stream's file alone
    car::st.container = container;
    car::st.split_s = split_s;  // 1: a minute of the scenario
    // A small production: the index spilled to the card every `index_entries` pictures.
    if (index_entries) AMP_format_cmd(FMT_INDEX_ENTRIES, index_entries, 0);
    app_table[20] = &car::record;
    mwrig::record_events();
    app_table[20]->start();
    r.set_up = car::st.set_up;
    sim::ns_t now = presses.empty() ? 0 : presses[0];
    for (size_t i = 0; i < presses.size(); ++i) {
      if (i > 0) dly_tsk(static_cast<RELTIM>((presses[i] - now) / SCALE / 1000000));
      now = presses[i];
      app_table[20]->on_message(REC_KEY, 0, 0);
      if (i == 0 && during) {
        during();
        break;
      }
    }
    if (car::st.rec_state == 3) app_table[20]->on_message(REC_KEY, 0, 0);
    app_table[20]->stop();
    r.events = mwrig::events;
  }));
  card.rig->unmount();
  r.tap = card.rig->board().log_tap();
  return r;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

std::vector<std::string> movies(const std::vector<std::string>& all, const std::string& ext) {
  std::vector<std::string> out;
  for (const std::string& f : all)
    if (f.size() > 4 && f.substr(f.size() - 4) == ext && f.find("_SMALL") == std::string::npos)
      out.push_back(f);
  return out;
}

// The recording's thumbnail: one .THM, a JPEG that djpeg reads at its 160 x 120.
void expect_thumbnail(const mwrig::CardRig& card, const std::vector<std::string>& all) {
  const std::vector<std::string> thm = movies(all, ".THM");
  ASSERT_EQ(thm.size(), 1u);
  const std::string t = copy_out(card, "DCIM/100MEDIA", thm[0]);
  const hosttest::Cmd d = hosttest::run("djpeg -ppm " + t + " > " + t + ".ppm");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.out, "") << "djpeg reads it without a warning";
  const std::vector<uint8_t> ppm = hosttest::read_file(t + ".ppm");
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 10)),
            "P6\n160 120");
}

const std::string DRIVE = std::string(CARDV_SCENARIOS) + "/drive.scn";

}  // namespace

struct Container {
  uint32_t code;
  const char* ext;
  const char* format;  // ffprobe's format name holds this
  sim::ns_t minutes;   // of the drive played: its first two (a whole segment and the last), for time
};
class Drive5 : public testing::TestWithParam<Container> {};

// The drive: segments of a minute (scaled) in DCIM\100MEDIA in the chosen container, H.264 from
// a key frame with the microphone's AAC beside it, every frame of both decoding, the sound as
// long as the pictures, no temporary index left, the file system clean.
TEST_P(Drive5, LeavesPlayableSegments) {
  const Container& k = GetParam();
  std::vector<sim::ns_t> presses = rec_presses(DRIVE);
  ASSERT_EQ(presses.size(), 2u) << "REC, then REC five minutes later";
  EXPECT_EQ(presses[1] - presses[0], 300 * sim::ns_t{1000000000});
  presses[1] = presses[0] + k.minutes * 60 * sim::ns_t{1000000000};
  {
    mwrig::CardRig card(64 * mwrig::MiB);
    const Drive r = drive(card, k.code, presses, {}, true);
    EXPECT_EQ(r.set_up, 0);
    const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
    for (const std::string& f : all) EXPECT_EQ(f.find(".IDX"), std::string::npos) << f;
    // The recording with sound has its thumbnail beside its last movie as well.
    expect_thumbnail(card, all);
    const std::vector<std::string> segs = movies(all, k.ext);
    ASSERT_GE(segs.size(), static_cast<size_t>(k.minutes)) << tail(r.tap);
    EXPECT_EQ(mwrig::fsck(card.img), "");
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(segs[i]);
      const std::string f = copy_out(card, "DCIM/100MEDIA", segs[i]);
      const Judged j = judge(f);
      EXPECT_EQ(j.decode, "") << "every frame of both streams decodes";
      EXPECT_TRUE(j.key_first);
      const Streams s = streams_of(f);
      EXPECT_EQ(s.vcodec, "h264");
      EXPECT_EQ(s.acodec, "aac");
      EXPECT_EQ(s.rate, "48000");
      EXPECT_LE(std::fabs(s.adur - s.vdur), 1024.0 / 48000 + 1001.0 / 30000)
          << "audio " << s.adur << " video " << s.vdur;
      const std::string info = probe(f, "-show_entries format=format_name");
      EXPECT_NE(field(info, "format_name").find(k.format), std::string::npos) << info;
      if (i + 1 < segs.size()) {
        EXPECT_NEAR(j.duration, 1.0, 0.05) << "a (scaled) minute";
      }
    }
  }
}
INSTANTIATE_TEST_SUITE_P(RecordEndToEnd, Drive5,
                         testing::Values(Container{1, ".MP4", "mp4", 2},
                                         Container{2, ".MOV", "mov", 2}),
                         [](const testing::TestParamInfo<Container>& i) {
                           return std::string(i.param.ext + 1);
                         });

// Event clips: the closed segment moves to D:\EVENT\<name>_E0001.MP4 and plays there, an empty
// file keeps its place; a name already taken in the folder is passed over; a failed move leaves
// the recording whole where it was and lays no placeholder over it.
TEST(RecordEndToEnd, EventClipsInTheEventFolder) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const Drive r = drive(card, 1, {0, 2500 * sim::ns_t{1000000} * SCALE});
  ASSERT_GE(movies(listing(card.img, "DCIM/100MEDIA"), ".MP4").size(), 3u) << tail(r.tap);
  const std::string before = copy_out(card, "DCIM/100MEDIA", "QOVA0002.MP4");
  hosttest::run("cp " + before + " " + before + ".keep");
  card.reboot();
  int32_t first = -9, again = -9, failed = -9;
  int32_t mode_after_fail = -9;
  ASSERT_TRUE(card.rig->on_task([&] {
    avboard::dcf_root_on_d();
    amp_mux_state.event_counter = 0;  // a new boot
    auto closed = [](const char16_t* name) {
      static char16_t buf[3][64];
      static int n = 0;
      char16_t* b = buf[n++ % 3];
      wstrcpy(b, name);
      mmgr_name_args a{};
      a.flags = 0x8801;
      a.out = b;
      a.value = 1;
      return a;
    };
    app_set_event_mode(2);
    mmgr_name_args a = closed(u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
    first = app_event_hook(0x10, 0, 0, nullptr, &a);
    // The same name again after a new boot: E0001 is taken, E0002 follows.
    amp_mux_state.event_counter = 0;
    app_set_event_mode(2);
    mmgr_name_args b = closed(u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
    again = app_event_hook(0x10, 0, 0, nullptr, &b);
    // A move that fails.
    const amp_event_fs_t saved = amp_event_fs;
    amp_event_fs.move = [](const char16_t*, const char16_t*) { return -1; };
    app_set_event_mode(2);
    mmgr_name_args c = closed(u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4");
    failed = app_event_hook(0x10, 0, 0, nullptr, &c);
    mode_after_fail = app_get_event_mode();
    amp_event_fs = saved;
  }));
  card.rig->unmount();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(mode_after_fail, 2) << "the event is not taken as done";
  const std::vector<std::string> clips = listing(card.img, "EVENT");
  EXPECT_EQ(clips, (std::vector<std::string>{"QOVA0001_E0001.MP4", "QOVA0001_E0002.MP4"}));
  const Judged j = judge(copy_out(card, "EVENT", "QOVA0001_E0001.MP4"));
  EXPECT_EQ(j.decode, "");
  EXPECT_GT(j.frames, 0);
  EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/100MEDIA/QOVA0001.MP4").empty()) << "a placeholder";
  const std::string after = copy_out(card, "DCIM/100MEDIA", "QOVA0002.MP4");
  EXPECT_EQ(hosttest::run("cmp " + before + ".keep " + after).rc, 0) << "kept whole";
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_NE(r.tap.find("Opened"), std::string::npos);
}

// The recorder asks the application's naming hook for every file and tells it of every closed
// one: with event mode 2 set while the first segment records, the hook moves that segment into
// the EVENT folder when the recorder closes it, where it plays whole; an empty file keeps its
// place, the later segments and the second stream's files stay where they were made.
TEST(RecordEndToEnd, NamingHookMakesTheClosedSegmentAnEventClip) {
  mwrig::CardRig card(64 * mwrig::MiB);
  car::st.hook = true;
  const Drive r = drive(card, 1, {0, 2500 * sim::ns_t{1000000} * SCALE}, [] {
    amp_mux_state.event_counter = 0;
    app_set_event_mode(2);
    dly_tsk(2500);
  });
  car::st.hook = false;
  EXPECT_EQ(r.set_up, 0);
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  EXPECT_EQ(listing(card.img, "EVENT"), (std::vector<std::string>{"QOVA0001_E0001.MP4"}))
      << tail(r.tap);
  const Judged j = judge(copy_out(card, "EVENT", "QOVA0001_E0001.MP4"));
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  EXPECT_NEAR(j.duration, 1.0, 0.05) << "the whole first (scaled) minute";
  EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/100MEDIA/QOVA0001.MP4").empty()) << "a placeholder";
  const std::vector<std::string> segs = movies(all, ".MP4");
  ASSERT_GE(segs.size(), 3u) << tail(r.tap);
  for (size_t i = 1; i < segs.size(); ++i) {
    SCOPED_TRACE(segs[i]);
    EXPECT_EQ(judge(copy_out(card, "DCIM/100MEDIA", segs[i])).decode, "");
  }
  EXPECT_NE(std::find(all.begin(), all.end(), "QOVA0001_SMALL.MP4"), all.end())
      << "the second stream's file is not an event";
  EXPECT_NE(r.tap.find("The clip filename is"), std::string::npos) << "named by the hook";
  EXPECT_NE(r.tap.find("The event clip filename is"), std::string::npos);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Power cuts across a short two-segment recording (REC, 1.1 scaled minutes, REC), cut after
// every 2000th card write: after each cut and a new boot the file system holds no damage, every
// closed movie plays, and `movie_recover` takes up what was left open: a movie of which nothing
// reached the card goes with its index, one with data goes to the editor, and one the editor
// cannot take up is removed with its index and reported (negative result, and a line in the
// log), never left to stand before the others at every boot.
TEST(RecordEndToEnd, PowerCutsLeaveClosedMoviesPlayableAndTheOpenOneTakenUp) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig.reset();
  const std::string start = card.dir.path + "/start.img";
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  bool lost = false;
  const powercut::Medium medium =
      mwrig::strided(mwrig::card_medium(card.rig, start, card.img, lost), 2000, 300);
  int wrong = 0;
  const powercut::Run run{[&] { card.reboot(); },
                          [&] {
                            drive(card, 1, {0, 66 * sim::ns_t{1000000000}});
                          },
                          [&](int64_t cut) {
                            int32_t rc = -9;
                            EXPECT_TRUE(card.rig->on_task([&] {
                              avboard::dcf_root_on_d();
                              int32_t index_id = -1;
                              AMP_index_cmd(IDX_CMD_REGISTER,
                                            reinterpret_cast<uintptr_t>(&idx_temp_desc),
                                            reinterpret_cast<uintptr_t>(&index_id));
                              rc = movie_recover();
                            }));
                            card.rig->unmount();
                            const std::string tap = card.rig->board().log_tap();
                            card.rig.reset();
                            const std::string fsck = mwrig::fsck(card.img);
                            bool bad = mwrig::damaged(fsck);
                            const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
                            auto has = [&](const std::string& n) {
                              return std::find(all.begin(), all.end(), n) != all.end();
                            };
                            int played = 0, open = 0;
                            for (const std::string& f : all) {
                              if (f.size() < 4 || f.substr(f.size() - 4) != ".MP4") continue;
                              if (has(f.substr(0, f.size() - 4) + ".IDX")) {
                                ++open;  // left for a later recovery: the recovery said so
                                continue;
                              }
                              const Judged j = judge(copy_out(card, "DCIM/100MEDIA", f));
                              bad |= j.decode != "" || j.frames == 0 || !j.key_first;
                              ++played;
                            }
                            // Nothing is left open: the check removed it, the editor took it up,
                            // or the recovery gave it up, removed it and said so.
                            const bool gave_up =
                                tap.find("cannot be recovered, removed with its index") !=
                                std::string::npos;
                            bad |= open > 0 || gave_up != (rc < 0);
                            if (bad) {
                              ++wrong;
                              std::string names;
                              for (const std::string& f : all) names += f + " ";
                              ADD_FAILURE() << "cut " << cut << ": recover " << rc << ", " << played
                                            << " played: " << names << "\n"
                                            << fsck << tail(tap);
                            }
                          }};
  mwrig::expect_sweep(medium, run, 12, wrong, 1);
}

// A recording cut by a power failure well into its segment (the index spilled every 128
// pictures): after the new boot `movie_recover` has the editor repair both streams' movies, which
// then play up to their last whole group of pictures (15), with no temporary index left and the
// file system without damage.
TEST(RecordEndToEnd, PowerCutMidSegmentIsRecoveredByTheEditor) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig.reset();
  const std::string start = card.dir.path + "/start.img";
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  bool lost = false;
  const powercut::Medium medium =
      mwrig::strided(mwrig::card_medium(card.rig, start, card.img, lost), 1000000, CUT_AT);
  int wrong = 0, recovered = 0;
  const powercut::Run run{
      [&] { card.reboot(); },
      [&] {
        drive(card, 1, {0, 8 * SCALE * sim::ns_t{1000000000}}, {}, false, 20, 128);
      },
      [&](int64_t cut) {
        int32_t rc = -9;
        EXPECT_TRUE(card.rig->on_task([&] {
          avboard::dcf_root_on_d();
          int32_t index_id = -1;
          AMP_index_cmd(IDX_CMD_REGISTER, reinterpret_cast<uintptr_t>(&idx_temp_desc),
                        reinterpret_cast<uintptr_t>(&index_id));
          rc = movie_recover();
        }));
        card.rig->unmount();
        const std::string tap = card.rig->board().log_tap();
        card.rig.reset();
        const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
        std::string names;
        for (const std::string& f : all) names += f + " ";
        // 0: the cut movie repaired; 1 (the run no cut reached): nothing left open.
        EXPECT_TRUE(rc == 0 || rc == 1) << "cut " << cut << ": " << rc << " " << names << tail(tap);
        recovered += rc == 0;
        EXPECT_EQ(names.find(".IDX"), std::string::npos) << names;
        EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
        ASSERT_EQ(movies(all, ".MP4"), (std::vector<std::string>{"QOVA0001.MP4"}));
        for (const std::string f : {"QOVA0001.MP4", "QOVA0001_SMALL.MP4"}) {
          SCOPED_TRACE(f);
          const Judged j = judge(copy_out(card, "DCIM/100MEDIA", f));
          EXPECT_EQ(j.decode, "");
          EXPECT_TRUE(j.key_first);
          EXPECT_GE(j.frames, 120) << "the whole groups of a spilled index block at least";
          if (rc == 0) {
            EXPECT_EQ(j.frames % 15, 0) << "whole groups of pictures";
          }
        }
        if (::testing::Test::HasFailure()) ++wrong;
      }};
  mwrig::expect_sweep(medium, run, 2, wrong, 0);
  EXPECT_EQ(recovered, 1) << "the cut movie repaired";
}

// The application's muxer requests reach the mux manager through the movie pipe as (target,
// request, p1, p2): a request the manager does not know is named by it with its words, and the
// pipe answers 0 either way.
TEST(RecordEndToEnd, MuxRequestReachesTheMuxManager) {
  mwrig::CardRig card(64 * mwrig::MiB);
  int32_t rc = -9;
  ASSERT_TRUE(card.rig->on_task([&] {
    avboard::board_movie(nullptr);
    rec_mux_request_arg r{9, 1, 2, 3};
    rc = AMP_recorder_cmd(0xBA001293, static_cast<uintptr_t>(avboard::av_pipe()),
                          reinterpret_cast<uintptr_t>(&r));
  }));
  card.rig->unmount();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(card.rig->board().log_tap().find("mmgr_func_impl(1, 9, 2, 3) not supported!!"),
            std::string::npos);
}

// The card pulled while recording: the error words reach the application (the contexts' error,
// then the recorder's), the REC key still brings the recorder back to live view, and the card put
// back holds no damage and its closed segment plays.
TEST(RecordEndToEnd, CardPulledWhileRecording) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const Drive r = drive(card, 1, {0, 0}, [&] {
    dly_tsk(1600);
    card.rig->board().sd.eject(0);
    dly_tsk(800);
  });
  const auto err = std::find(r.events.begin(), r.events.end(), MMGR_EV_ERROR);
  ASSERT_NE(err, r.events.end()) << tail(r.tap);
  EXPECT_NE(std::find(err, r.events.end(), MMGR_EV_REC_ERROR), r.events.end());
  EXPECT_EQ(car::st.rec_state, 0) << "stopped";
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", "QOVA0001.MP4"));
  EXPECT_EQ(j.decode, "");
  EXPECT_EQ(j.frames, 30) << "the closed (scaled) minute";
}

namespace {

// The card-full rule as the stand-in applies it before a new recording: the oldest movie whose
// protect bit is clear goes (with its companions); a protected one is passed over. The deleted
// name, or "" when every movie is protected.
std::string make_room() {
  char16_t name[128] = {}, first[128] = {};
  if (AMP_dmf_get_first_file(DMF_VR_VIDEO, name, 128) < 0) return "";
  wstrcpy(first, name);
  do {
    uint32_t mode = 0;
    if (AMP_dmf_get_file_mode(DMF_VR_VIDEO, name, &mode) >= 0 && !(mode & 1)) {
      if (AMP_dmf_del_file(DMF_VR_VIDEO, name) < 0) return "";
      return avboard::narrow(name);
    }
  } while (AMP_dmf_get_next_file(DMF_VR_VIDEO, name, 128) >= 0 && wstrcmp(name, first) != 0);
  return "";
}

}  // namespace

// Loop recording on a 64 MiB card: the first segment is protected; before the next recording the
// oldest unprotected segment makes room and the protected one is kept; the new recording's
// segments follow the numbers, and every movie left plays.
TEST(RecordEndToEnd, LoopRecordingPassesOverAProtectedClip) {
  mwrig::CardRig card(64 * mwrig::MiB);
  drive(card, 1, {0, 150 * sim::ns_t{1000000000}});
  ASSERT_EQ(movies(listing(card.img, "DCIM/100MEDIA"), ".MP4"),
            (std::vector<std::string>{"QOVA0001.MP4", "QOVA0002.MP4", "QOVA0003.MP4"}));
  expect_thumbnail(card, listing(card.img, "DCIM/100MEDIA"));
  card.reboot();
  int32_t prot = -1;
  std::string gone;
  ASSERT_TRUE(card.rig->on_task([&] {
    AMP_set_root_drive(3);
    static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
    AMP_config_dmf(DMF_ID_DCF, DMF_VR_ALL, &cfg);
    AMP_dmf_cmd(DMF_RESCAN_WAIT, 0, reinterpret_cast<uintptr_t>(u"D:"));
    prot = AMP_dmf_set_file_mode(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", 1);
    gone = make_room();
  }));
  card.rig->unmount();
  EXPECT_EQ(prot, 0);
  EXPECT_EQ(gone, "D:\\DCIM\\100MEDIA\\QOVA0002.MP4") << "the oldest unprotected";
  card.reboot();
  drive(card, 1, {0, 90 * sim::ns_t{1000000000}});
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  const std::vector<std::string> segs = movies(all, ".MP4");
  ASSERT_GE(segs.size(), 3u);
  EXPECT_EQ(segs[0], "QOVA0001.MP4") << "the protected clip kept";
  EXPECT_EQ(std::count(all.begin(), all.end(), "QOVA0002.MP4"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "QOVA0002_SMALL.MP4"), 0) << "with its companion";
  EXPECT_EQ(mwrig::fsck(card.img), "");
  for (const std::string& f : segs) {
    SCOPED_TRACE(f);
    const Judged j = judge(copy_out(card, "DCIM/100MEDIA", f));
    EXPECT_EQ(j.decode, "");
    EXPECT_GT(j.frames, 0);
  }
}

// ---- event clips through the car recorder's event key ----

namespace {

// The car recorder of the clip kind `kind` recording, as its record start leaves its flags and
// the clip folders.
APP_DESC& as_car_recorder(uint8_t kind) {
  rec_car_event_install();
  sys_status.emergency_type = kind;
  sys_status.boot_stage = 2;
  APP_DESC& a = *rec_car_record();
  a.gflags |= APP_STARTED | APP_READY | APP_BUSY | APP_BUSY_CARD;
  a.app_flags |= CAR_VIDEO;
  app_rec_status.rec_state = REC_STATE_RECORD;
  rec_car_event_record_start();
  return a;
}

struct EventDrive {
  Drive drive;
  std::vector<std::string> event;  // the EVENT folder's files
  std::vector<std::string> segs;
  int32_t mode_after = -9;
};

// The pre-record contexts keep this much before the key (the length the application hands the
// pre-record format), well inside what the video buffer holds.
constexpr uint32_t PREC_S = 1;
constexpr double GOP_S = 15 * 1001 / 30000.0;

// The non-overlapped kind (or `kind`), the car recorder's record flags as its record start leaves
// them, the pre-record muxer pair set up beside the loop as the event kinds' record start does
// and the event folder made by its record start; the event key `gap` seconds after the last
// event ended, `key_ms` into the recording, which goes on for `after_ms` more.
EventDrive event_drive(mwrig::CardRig& card, int32_t gap, uint8_t kind = 3, uint32_t key_ms = 500,
                       uint32_t after_ms = 3500, bool parking = false) {
  EventDrive e;
  car::st.hook = true;
  car::st.prerecord = 1;
  app_set_premux_type(kind == 2 ? 1 : 2);
  app_set_mux_delay({0, 0, PREC_S});
  e.drive = drive(card, 1, {0, 4000 * sim::ns_t{1000000} * SCALE},
                  [&e, gap, kind, key_ms, after_ms, parking] {
                    amp_mux_state.event_counter = 0;
                    rec_car_state.premux_kind = 0;  // as the application's start leaves it
                    APP_DESC& a = as_car_recorder(kind);
                    dly_tsk(key_ms);
                    rec_car_state.rec_seconds = 30;
                    rec_car_event.end_mark = 30 - gap;
                    rec_car_event.parking = parking ? 1 : 0;
                    rec_car_video_on_message(0xFFFE000E, 0, 0);
                    dly_tsk(after_ms);
                    rec_car_event.parking = 0;
                    e.mode_after = app_get_event_mode();
                    a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
                    a.app_flags &= ~CAR_VIDEO;
                    app_rec_status.rec_state = REC_STATE_LIVE;
                  });
  car::st.hook = false;
  car::st.prerecord = 0;
  app_set_premux_type(0);
  app_set_mux_delay({0, 0, 0});
  e.event = listing(card.img, "EVENT");
  e.segs = movies(listing(card.img, "DCIM/100MEDIA"), ".MP4");
  return e;
}

// The loop's files one after the other, numbered without a gap, each a whole (scaled) minute but
// the last, every one decoded whole.
void expect_loop_whole(const mwrig::CardRig& card, const std::vector<std::string>& segs) {
  for (size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(segs[i]);
    char want[32];
    std::snprintf(want, sizeof want, "QOVA%04u.MP4", static_cast<unsigned>(i + 1));
    EXPECT_EQ(segs[i], want);
    const Judged j = judge(copy_out(card, "DCIM/100MEDIA", segs[i]));
    EXPECT_EQ(j.decode, "");
    EXPECT_TRUE(j.key_first);
    if (i + 1 < segs.size()) {
      EXPECT_NEAR(j.duration, 1.0, 0.05);
    }
  }
}

}  // namespace

// A key 10 s or more after the last event (and any key of the overlapped kind): the pre-record
// muxer pair's clip, named from the movie being recorded with "_E0001" in the EVENT folder,
// holds the second kept before the key (from the key frame the hand-over starts at) and what was
// recorded after it; the loop recording goes on beside it, its files whole and one after the
// other.
class EventNextFile : public testing::TestWithParam<uint8_t> {};
TEST_P(EventNextFile, KeyMakesTheNextFileAnEventClip) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const uint32_t key_ms = 2000, after_ms = 1500;
  const EventDrive e = event_drive(card, 15, GetParam(), key_ms, after_ms);
  ASSERT_EQ(e.event.size(), 1u) << tail(e.drive.tap);
  EXPECT_NE(e.event[0].find("_E0001.MP4"), std::string::npos) << e.event[0];
  EXPECT_EQ(e.event[0].substr(0, 4), "QOVA");
  const Judged j = judge(copy_out(card, "EVENT", e.event[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  // Before the key: the kept second less what lies before its first key frame; after it: the
  // recording up to the stop.
  const double after = after_ms / 1000.0;
  EXPECT_GE(j.duration, PREC_S - GOP_S + after - 0.1) << tail(e.drive.tap);
  EXPECT_LE(j.duration, PREC_S + after + 0.2) << tail(e.drive.tap);
  EXPECT_EQ(e.mode_after, 0) << "the mark taken by the clip";
  EXPECT_NE(e.drive.tap.find(GetParam() == 2 ? "Overlapped case. Event recording starts."
                                              : "Non-overlapped case. Event recording starts."),
            std::string::npos);
  EXPECT_NE(e.drive.tap.find("The event clip filename is"), std::string::npos);
  ASSERT_GE(e.segs.size(), 3u) << tail(e.drive.tap);
  expect_loop_whole(card, e.segs);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

INSTANTIATE_TEST_SUITE_P(EventEndToEnd, EventNextFile, testing::Values(2, 3),
                         [](const testing::TestParamInfo<uint8_t>& i) {
                           return i.param == 2 ? "Overlapped" : "NonOverlapped";
                         });

// A parking event marks no clip, yet the pre-record contexts' file is one: the parked car's
// seconds before the shock and after it in the EVENT folder, the loop going on.
TEST(EventEndToEnd, ParkingEventWritesItsClip) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const uint32_t key_ms = 2000, after_ms = 1500;
  const EventDrive e = event_drive(card, 15, 3, key_ms, after_ms, true);
  ASSERT_EQ(e.event.size(), 1u) << tail(e.drive.tap);
  EXPECT_NE(e.event[0].find("_E0001.MP4"), std::string::npos) << e.event[0];
  EXPECT_NE(e.drive.tap.find("Parking mode. Event recording starts."), std::string::npos);
  const Judged j = judge(copy_out(card, "EVENT", e.event[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  EXPECT_GE(j.duration, PREC_S - GOP_S + after_ms / 1000.0 - 0.1);
  EXPECT_LE(j.duration, PREC_S + after_ms / 1000.0 + 0.2);
  ASSERT_GE(e.segs.size(), 3u) << tail(e.drive.tap);
  expect_loop_whole(card, e.segs);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A key 5 s after the last event: the file being written becomes the clip when the recorder
// closes it; the split length asked for is 25 s.
TEST(EventEndToEnd, KeyCloseToTheLastMakesTheRunningFileTheClip) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const EventDrive e = event_drive(card, 5);
  ASSERT_EQ(e.event, (std::vector<std::string>{"QOVA0001_E0001.MP4"})) << tail(e.drive.tap);
  const Judged j = judge(copy_out(card, "EVENT", e.event[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  EXPECT_GT(j.duration, 0.4);
  EXPECT_EQ(e.mode_after, 0);
  ASSERT_GE(e.segs.size(), 2u) << tail(e.drive.tap);
  for (const std::string& f : e.segs) {
    SCOPED_TRACE(f);
    const Judged s = judge(copy_out(card, "DCIM/100MEDIA", f));
    if (f == "QOVA0001.MP4") continue;  // the placeholder the move left
    EXPECT_EQ(s.decode, "");
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A power cut while an event clip is written beside the loop (after the 4200th card write: past
// the key, in the clip's seconds; the drive writes about 12000, so the next run is not cut): after
// each cut the file system holds no damage, every movie closed before it plays whole (the loop's
// and the clip's), and a new boot records again.
TEST(EventEndToEnd, PowerCutsWhileTheClipIsWritten) {
  mwrig::CardRig card(64 * mwrig::MiB);
  mwrig::CardSweep sweep(card, 13000, 4200);
  int wrong = 0;
  const powercut::Run run{
      [&] { card.reboot(); }, [&] { event_drive(card, 15, 3, 2000, 1500); },
      [&](int64_t cut) {
        card.rig.reset();
        const std::string fsck = mwrig::fsck(card.img);
        bool bad = mwrig::damaged(fsck);
        std::string names;
        for (const char* dir : {"DCIM/100MEDIA", "EVENT"}) {
          const std::vector<std::string> all = listing(card.img, dir);
          auto has = [&](const std::string& n) {
            return std::find(all.begin(), all.end(), n) != all.end();
          };
          for (const std::string& f : all) {
            names += f + " ";
            if (f.size() < 4 || f.substr(f.size() - 4) != ".MP4") continue;
            if (has(f.substr(0, f.size() - 4) + ".IDX")) continue;  // open
            const Judged j = judge(copy_out(card, dir, f));
            bad |= j.decode != "" || !j.key_first;
          }
        }
        card.reboot();
        const Drive again = drive(card, 1, {0, 2 * SCALE * sim::ns_t{1000000000}});
        card.rig.reset();
        bad |= mwrig::damaged(mwrig::fsck(card.img));
        bad |= again.tap.find("Opened") == std::string::npos;
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut " << cut << ": " << names << "\n" << fsck;
        }
      }};
  mwrig::expect_sweep(sweep.medium, run, 2, wrong, 0);
}

// The emergency clip on the card: the key 30 s into the first segment splits the recording, the
// pre-event file is cut by the movie editor to its end (less 100 ms), the 90 s countdown's split
// closes the post-event file, the editor joins the two and the copy task moves the clip into
// "EMERGENCY", where it plays whole from a key frame; its source goes. The recorder's events
// reach the clip's handlers as the application's message loop would hand them on.
TEST(EventEndToEnd, EmergencyClipCutJoinedAndCopied) {
  mwrig::CardRig card(64 * mwrig::MiB);
  std::vector<uint8_t> jobs;
  uint32_t report = 0;
  std::string a_name, c_name;
  // The join takes a temporary index of its own beside the recording's.
  one_stream = true;
  const Drive d = drive(card, 1, {0, 9000 * sim::ns_t{1000000} * SCALE}, [&] {
    APP_DESC& a = as_car_recorder(1);
    size_t seen = mwrig::events.size();
    const auto pump = [&](int ms) {
      for (int t = 0; t < ms; t += 50) {
        dly_tsk(50);
        for (; seen < mwrig::events.size(); ++seen) {
          const uint32_t ev = mwrig::events[seen];
          if (ev == 0x40060014) rec_car_hooks.segment_opened();
          if (ev == 0x40090000 || ev == 0x40090005) rec_car_emergency_start();
          if (ev == 0x40090001) rec_car_emergency_edit_failed();
          if (jobs.empty() || jobs.back() != rec_car_event.emg.job)
            jobs.push_back(rec_car_event.emg.job);
        }
        HMI_MSG m = 0;
        while (hmi_trcv_msg(&m, TMO_POL) == E_OK)
          if (m == EMG_COPY_DONE || m == EMG_COPY_FAILED) {
            report = m;
            rec_car_emergency_copy_end(m);
            jobs.push_back(rec_car_event.emg.job);
          }
      }
    };
    dly_tsk(500);
    rec_car_state.rec_seconds = 30;
    rec_car_event_key(0xFFFE000E);
    jobs.push_back(rec_car_event.emg.job);
    pump(1500);
    a_name = [] {
      char b[128];
      wstrtostr(rec_car_event.emg.file_a, b);
      return std::string(b);
    }();
    for (int s = 0; s < 90; ++s) rec_car_hooks.event_tick();
    pump(6000);
    char b[128];
    wstrtostr(rec_car_event.emg.file_c, b);
    c_name = b;
    a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
    a.app_flags &= ~CAR_VIDEO;
    app_rec_status.rec_state = REC_STATE_LIVE;
  });
  one_stream = false;
  EXPECT_EQ(a_name, "D:\\DCIM\\100MEDIA\\QOVA0001.MP4") << tail(d.tap);
  EXPECT_EQ(report, EMG_COPY_DONE) << tail(d.tap);
  EXPECT_EQ(jobs, (std::vector<uint8_t>{EMG_WAIT_PRE, EMG_CUT, EMG_WAIT_POST, EMG_JOINED,
                                        EMG_COPY, EMG_IDLE}))
      << tail(d.tap);
  const std::vector<std::string> clip = listing(card.img, "EMERGENCY");
  ASSERT_EQ(clip, (std::vector<std::string>{"QOVA0001.MP4"})) << tail(d.tap);
  const Judged j = judge(copy_out(card, "EMERGENCY", clip[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  EXPECT_GT(j.duration, 1.0) << "the pre-event part and the post-event file";
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  EXPECT_EQ(std::count(all.begin(), all.end(), "QOVA0001.MP4"), 0) << "the source went";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}
