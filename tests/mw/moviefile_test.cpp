// The movie files of a recording on the full image: the DSP model encodes a main and a second
// stream, the movie contexts write them into MP4 files in the DCF folder of the card image, split
// by time, and the files are judged on the image by ffprobe, ffmpeg, fsck.fat and mdir. Also the
// division of an index back-end's capacity among the streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "avboard.h"
#include "drv_time.h"
#include "dsp/iav_msg.h"
#include "ff.h"
#include "host.h"
#include "judge.h"
#include "kernel.h"
#include "moviejudge.h"
#include "mw/dmf.h"
#include "mw/ext.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isomux.h"
#include "mw/recorder.h"
#include "mw/stream.h"
#include "mwboard.h"
#include "mwrig.h"
#include "powercut.h"
#include "riffwalk.h"
#include "vireo/app_md.h"

using mwboard::count_of;
using namespace avboard;
using namespace moviejudge;

// Their checks read the files, their tables, tracks and sound, not the pictures.
class MovieFiles : public mwrig::ReplayedPictures {};
class MovieTracks : public mwrig::ReplayedPictures {};
class MovieSound : public mwrig::ReplayedPictures {};

namespace {

// ---- the planning arithmetic ----

struct PlanCase {
  const char* name;
  std::vector<mmgr_idx_entry> in;
  int64_t capacity;
  uint32_t per_stream;
  int32_t rc;
  std::vector<uint32_t> frames;  // the planned maximum frames (rc 0)
};

mmgr_idx_entry entry(uint32_t role, uint32_t overhead, uint32_t bytes, uint32_t duration,
                     uint32_t scale, uint32_t multiplier = 1) {
  return {0x80000000u + role, role, overhead, bytes, duration, scale, 0, multiplier};
}

TEST(IndexPlan, CapacityIsSharedSoThatStreamsEndTogether) {
  // 30000/1001 video with 16 bytes a frame and 48 kHz audio of 1024 samples with 8: in units of
  // 1/240000 s a video frame lasts 8008 and an audio frame 5120, their common multiple 5125120
  // holds 640 video and 1001 audio frames, so C = 1 000 000 - 1000 - 500 - 4096 = 994 404 is
  // divided 10240 : 8008.
  const std::vector<PlanCase> cases = {
      {"video and audio",
       {entry(0, 1000, 16, 1001, 30000), entry(0, 500, 8, 1024, 48000)},
       1000000,
       4096,
       0,
       {34876, 54548}},
      {"secondary two more",
       {entry(1, 0, 100, 3003, 90000), entry(2, 0, 100, 3003, 90000)},
       1000000,
       0,
       0,
       {4999, 5001}},
      {"groups of 15 counted as frames",
       {entry(0, 0, 1000, 45045, 90000, 15)},
       100000,
       0,
       0,
       {1500}},
      {"overheads take it all",
       {entry(0, 600000, 16, 1001, 30000), entry(0, 500000, 8, 1024, 48000)},
       1000000,
       0,
       -1,
       {}},
      {"spares take it all",
       {entry(1, 0, 100, 3003, 90000), entry(2, 999800, 100, 3003, 90000)},
       1000000,
       0,
       -1,
       {}},
      {"per-stream costs take it all",
       {entry(0, 0, 16, 1001, 30000), entry(0, 0, 8, 1024, 48000)},
       4096,
       4096,
       -1,
       {}},
      {"a stream without a rate", {entry(0, 0, 16, 1001, 0)}, 1000000, 0, -1, {}},
  };
  mwrig::CardRig card(16 * mwrig::MiB);
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mmgr_idx_entry> e = c.in;
    int32_t rc = -9;
    const size_t before = card.rig->board().log_tap().size();
    ASSERT_TRUE(card.rig->on_task([&] {
      rc = mmgr_idx_divide(e.data(), static_cast<uint32_t>(e.size()), c.capacity, c.per_stream);
    }));
    const std::string tap = card.rig->board().log_tap().substr(before);
    ASSERT_EQ(rc, c.rc) << tap;
    if (rc < 0) {
      EXPECT_EQ(count_of(tap, "mw/recorder/mmgr_idx.cpp:"), 1u) << tap;
      EXPECT_EQ(count_of(tap, "max_vcfno"), 0u) << "no huge frame limits handed out";
      continue;
    }
    for (const mmgr_idx_entry& x : e) {
      char line[64];
      std::snprintf(line, sizeof line, "0x%08x : max_vcfno = %u", x.ctx_word, x.max_frames);
      EXPECT_EQ(count_of(tap, line), 1u) << tap;
    }
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].max_frames, c.frames[i]) << i;
  }
  // The video and audio of the first case run out at the same recording time, within a frame.
  EXPECT_NEAR(34876.0 * 1001 / 30000, 54548.0 * 1024 / 48000, 1024.0 / 48000);
}

// ---- recordings on the board ----

struct Recording {
  std::string tap;
  std::vector<uint32_t> events;
  uint8_t recording = 0, after = 0xFF;
};

// Records `ms` of board time in split mode `mode` with a split time (of the second stream too
// when `both`: else it splits with the main stream), then stops and unmounts.
// With `audio_mode` 0 the movie records the board's microphone beside the video.
Recording record(mwrig::CardRig& card, uint32_t mode, uint32_t split_ms, uint32_t ms,
                 bool both = false, const std::function<void(av_private_context*)>& during = {},
                 uint8_t audio_mode = 1,
                 const std::function<void(av_private_context*)>& before = {}) {
  Recording r;
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  EXPECT_TRUE(card.rig->on_task([&] {
    av_private_context* c = board_movie(nullptr);
    c->audio_mode = audio_mode;
    for (int s = 0; s < 2; ++s) {
      c->video_cfg[s].M = 3;
      c->video_cfg[s].N = 15;
      c->video_cfg[s].idr_interval = 1;
      c->video_cfg[s].vin_frame_rate = c->video_cfg[s].vout_frame_rate = 1;  // 29.97
      c->movie_cfg[s].split_type = mode;
    }
    c->movie_cfg[0].split_time = split_ms;
    if (both) c->movie_cfg[1].split_time = split_ms;
    if (before) before(c);
    mwrig::record_events();
    if (pipe_state() != REC_ST_PRERECORD) go(MW_REC_TO_PREVIEW);  // a pre-recording goes on
    go(MW_REC_TO_MRECORD);
    r.recording = pipe_state();
    if (during) during(c);
    else dly_tsk(ms);
    go(MW_REC_TO_PREVIEW);
    r.after = pipe_state();
    go(MW_REC_TO_IDLE);
    r.events = mwrig::events;
  }));
  card.rig->unmount();
  r.tap = card.rig->board().log_tap();
  if (const char* keep = getenv("KEEP_TAP"))
    hosttest::write_file(keep, {r.tap.begin(), r.tap.end()});
  return r;
}

std::vector<std::string> with(const std::vector<std::string>& v, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& s : v)
    if (s.find(part) != std::string::npos) out.push_back(s);
  return out;
}

}  // namespace

// ---- the media contexts of the files ----

namespace {

void give_back(bool movie, const std::vector<fmt_media_context_t*>& held) {
  for (fmt_media_context_t* m : held)
    EXPECT_EQ(AMP_format_cmd(movie ? FMT_GIVE_MOVIE : FMT_GIVE_IMAGE,
                             reinterpret_cast<uintptr_t>(m), 0),
              0);
}

// How many media contexts of the format's pool (movie or image) can be taken now. With `held`
// they stay taken there, else each goes back at once; names of their own, so that no take waits
// for another's.
int32_t takeable(bool movie, std::vector<fmt_media_context_t*>* held = nullptr) {
  std::vector<fmt_media_context_t*> got;
  for (int i = 0; i < 256; ++i) {
    fmt_open_param_t p{};
    const std::string n = "Z:\\HELD" + std::to_string(i);
    std::copy(n.begin(), n.end(), p.name);
    fmt_media_context_t* m = nullptr;
    if (AMP_format_cmd(movie ? FMT_TAKE_MOVIE : FMT_TAKE_IMAGE, reinterpret_cast<uintptr_t>(&m),
                       reinterpret_cast<uintptr_t>(&p)) < 0 ||
        !m)
      break;
    got.push_back(m);
  }
  const auto n = static_cast<int32_t>(got.size());
  if (held) *held = got;
  else give_back(movie, got);
  return n;
}

// What a movie context of the recording works on at one moment, by stream.
struct MediaSeen {
  bool own[2] = {};  // its current media context is not its embedded one
  std::string name[2], embedded[2];
  const STREAM_DESC* stream[2] = {};
  const fmt_media_context_t* at[2] = {};
};
MediaSeen media_seen(av_private_context* c) {
  MediaSeen m;
  const auto* pool = reinterpret_cast<const av_mux_ctx*>(c->mux.block);
  for (uint32_t i = 0; i < AV_MUX_CONTEXTS; ++i) {
    const av_mux_ctx& x = pool[i];
    if (!x.base.in_use || x.base.type != MMGR_TYPE_MOVIE || x.event_prec) continue;
    const uint32_t s = x.media().head.stream_index;
    if (s > 1) continue;
    m.own[s] = &x.media() != &x.embedded;
    m.name[s] = narrow(x.media().head.name);
    m.embedded[s] = narrow(x.embedded.head.name);
    m.stream[s] = x.media().movie.stream1;
    m.at[s] = &x.media();
  }
  return m;
}

const STREAM_DESC* stream_desc(int row) {
  const STREAM_DESC* d = nullptr;
  const auto id = static_cast<uintptr_t>(mw_impl_ids[row]);
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, id, reinterpret_cast<uintptr_t>(&d)) < 0) return nullptr;
  const STREAM_DESC* const found = d;
  AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&d), 0);
  return found;
}

}  // namespace

// Loop recording split every second (mode 3): each stream's files follow one another in the DCF
// folder, each a second long from a key frame, every frame decodes, the files join to what the
// contexts wrote, and no index file is left.
TEST_F(MovieFiles, SplitByTimeLeavesPlayableFilesInTheDcfFolder) {
  mwrig::CardRig card(64 * mwrig::MiB);
  MediaSeen seen;
  const Recording r = record(card, 3, 1000, 0, false, [&](av_private_context* c) {
    dly_tsk(1500);
    seen = media_seen(c);
    dly_tsk(1100);
  });
  // Each stream writes its second file through a media context of its own, named after it; the
  // first file's came back into the embedded one when it closed.
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(seen.own[s]);
    EXPECT_EQ(seen.name[s], s ? "D:\\DCIM\\100MEDIA\\QOVA0002_SMALL.MP4"
                              : "D:\\DCIM\\100MEDIA\\QOVA0002.MP4");
    EXPECT_EQ(seen.embedded[s], s ? "D:\\DCIM\\100MEDIA\\QOVA0001_SMALL.MP4"
                                  : "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
  }
  EXPECT_NE(seen.at[0], seen.at[1]);
  EXPECT_EQ(r.recording, REC_ST_MRECORD);
  EXPECT_EQ(r.after, REC_ST_PREVIEW);
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  EXPECT_TRUE(with(all, ".IDX").empty()) << "no index file left";
  std::vector<std::string> small = with(all, "_SMALL");
  std::vector<std::string> main;
  for (const std::string& f : with(all, ".MP4"))
    if (f.find("_SMALL") == std::string::npos) main.push_back(f);
  ASSERT_GE(main.size(), 3u) << r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
  ASSERT_EQ(small.size(), main.size()) << "both streams split together";
  EXPECT_EQ(count_of(r.tap, "Stream[0] D:\\DCIM\\100MEDIA\\QOVA0001.MP4 Opened"), 1u);
  EXPECT_EQ(count_of(r.tap, "MMGR End ["), 2u);
  EXPECT_EQ(count_of(r.tap, "MMGR Split ["), 2 * (main.size() - 1));
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), 0x40060013u),
            static_cast<long>(2 * (main.size() - 1)));
  EXPECT_EQ(mwrig::fsck(card.img), "");
  for (const std::vector<std::string>* set : {&main, &small}) {
    int total = 0;
    for (size_t k = 0; k < set->size(); ++k) {
      const std::string& name = (*set)[k];
      SCOPED_TRACE(name);
      char want[48];
      std::snprintf(want, sizeof want, "QOVA%04zu%s.MP4", k + 1, set == &small ? "_SMALL" : "");
      EXPECT_EQ(name, want) << "the DCF's numbers in order";
      const Judged j = judge(copy_out(card, "DCIM/100MEDIA", name));
      EXPECT_EQ(j.decode, "") << "every frame decodes";
      EXPECT_TRUE(j.key_first) << "starts with a key frame";
      if (k + 1 < set->size()) {
        EXPECT_EQ(j.frames, 30) << "a second of 29.97 frames, up to the key frame";
        EXPECT_NEAR(j.duration, 1.001, 0.05);
      } else {
        EXPECT_GT(j.frames, 0);
      }
      total += j.frames;
    }
    // What the contexts wrote, by their lines: every split and the end.
    int written = 0;
    const hosttest::regex line(std::string("MMGR (Split|End) \\[") + (set == &small ? "1" : "0") +
                          "\\]: vcfno=(\\d+)");
    for (hosttest::sregex_iterator it(r.tap.begin(), r.tap.end(), line), end; it != end; ++it)
      written += std::stoi((*it)[2]);
    EXPECT_EQ(total, written) << "the files join to the frames written";
  }
}

// Split mode 2: the files of one recording count their segments on (the DCF's segment names
// after the first file), every one playing from a key frame; each switch runs with the card's bus
// forced to high speed (the switch function to high speed, then back to the default speed once
// the next file is open), and the card is back at its set-up speed afterwards.
TEST_F(MovieFiles, ModeTwoCountsSegmentsWithTheBusAtHighSpeedForEachSwitch) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig->board().sd.set_trace(true);
  const Recording r = record(card, 2, 1000, 2500);
  card.rig->board().sd.set_trace(false);
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  std::vector<std::string> main;
  for (const std::string& f : with(all, ".MP4"))
    if (f.find("_SMALL") == std::string::npos) main.push_back(f);
  ASSERT_EQ(main.size(), 3u) << r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
  EXPECT_EQ(main[0], "QOVA0001.MP4");
  for (const std::string& f : with(all, ".MP4")) {
    SCOPED_TRACE(f);
    const Judged j = judge(copy_out(card, "DCIM/100MEDIA", f));
    EXPECT_EQ(j.decode, "");
    EXPECT_TRUE(j.key_first);
  }
  EXPECT_TRUE(with(all, ".IDX").empty());
  EXPECT_EQ(mwrig::fsck(card.img), "");
  // The switch commands (CMD6 with its set bit) the recording sent: high speed, then default,
  // once for every split of every stream.
  std::vector<uint32_t> switches;
  std::string seen;
  for (const auto& e : card.rig->board().sd.trace())
    if (e.index == 6 && !e.app && (e.arg >> 31)) {
      switches.push_back(e.arg & 0xF);
      seen += std::to_string(e.at / 1000000) + "ms:" + std::to_string(e.arg & 0xF) +
              (e.answered ? "" : "(no answer)") + " ";
    }
  const size_t splits = count_of(r.tap, "MMGR Split [");
  ASSERT_GE(splits, 2u);
  ASSERT_EQ(switches.size(), 2 * splits) << "every split switches up and back: " << seen;
  for (size_t i = 0; i < switches.size(); ++i) EXPECT_EQ(switches[i], i % 2 ? 0u : 1u) << i;
}

// Split modes 3 and 4 compared: mode 3's next file starts its decoding times again, mode 4's
// continues from where the file before ended (the split lines tell them); the files of both play.
TEST_F(MovieFiles, ModeFourContinuesTheDecodingTimesModeThreeRestartsThem) {
  for (const uint32_t mode : {3u, 4u}) {
    SCOPED_TRACE(mode);
    mwrig::CardRig card(64 * mwrig::MiB);
    const Recording r = record(card, mode, 1000, 2500, true);
    std::vector<unsigned long long> vdts;
    const hosttest::regex line("MMGR Split \\[0\\]: vcfno=30 [^\\n]* vdts=(\\d+),");
    for (hosttest::sregex_iterator it(r.tap.begin(), r.tap.end(), line), end; it != end; ++it)
      vdts.push_back(std::stoull((*it)[1]));
    ASSERT_EQ(vdts.size(), 2u) << r.tap.substr(r.tap.size() > 3000 ? r.tap.size() - 3000 : 0);
    // 30 frames of 6006 ticks (180 kHz) a file.
    EXPECT_EQ(vdts[0], 180180u);
    EXPECT_EQ(vdts[1], mode == 3 ? 180180u : 360360u);
    for (const char* name : {"QOVA0001.MP4", "QOVA0002.MP4", "QOVA0003.MP4"}) {
      const Judged j = judge(copy_out(card, "DCIM/100MEDIA", name));
      EXPECT_EQ(j.decode, "") << name;
      EXPECT_TRUE(j.key_first) << name;
    }
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

// The card image a power-cut sweep starts every run from, with the board off.
std::string sweep_start(mwrig::CardRig& card) {
  card.rig.reset();
  const std::string start = card.dir.path + "/start.img";
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  return start;
}

// The movie thumbnail ("MW_REC_SET_REC_THUMBNAIL"): the picture the recording started with, taken
// from the live view, coded by the DSP after the stop and written as the ".THM" companion of the
// recording's last movie file (a split in mode 3 starts a new movie), a 160 x 120 JPEG that djpeg
// and exiftool read.
void thumbnail_on(av_private_context* c) {
  static const uint16_t THM[5] = {u'T', u'H', u'M', 0, 0};
  const auto pipe = static_cast<uintptr_t>(av_pipe());
  const rec_file_format_arg f{8, static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0, THM};
  EXPECT_EQ(AMP_recorder_cmd(0xBA001215, pipe, reinterpret_cast<uintptr_t>(&f)), 0);
  const rec_stream_arg st{8, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]), 0, 0};
  EXPECT_EQ(AMP_recorder_cmd(0xBA001220, pipe, reinterpret_cast<uintptr_t>(&st)), 0);
  EXPECT_EQ(AMP_recorder_cmd(0xBA001240, pipe, 1), 0);
  EXPECT_EQ(c->thumb_on, 1);
}

TEST_F(MovieFiles, ThumbnailOfTheRecordingIsWrittenBesideItsLastMovie) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const Recording r = record(card, 3, 1000, 1500, false, {}, 1, thumbnail_on);
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  ASSERT_EQ(with(all, ".THM"), std::vector<std::string>{"QOVA0002.THM"})
      << r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
  EXPECT_EQ(count_of(r.tap, "==> REC THM on, get mpl normal recorder"), 1u);
  EXPECT_EQ(count_of(r.tap, "==> REC THM on, release mpl"), 1u);
  const std::string thm = copy_out(card, "DCIM/100MEDIA", "QOVA0002.THM");
  const hosttest::Cmd d = hosttest::run("djpeg -ppm " + thm + " > " + thm + ".ppm");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.out, "") << "djpeg decodes it without a warning";
  const std::vector<uint8_t> ppm = hosttest::read_file(thm + ".ppm");
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 10)),
            "P6\n160 120");
  const std::string e =
      hosttest::run("exiftool -s -s -s -FileType -MIMEType -ImageSize " + thm).out;
  EXPECT_EQ(e, "THM\nimage/jpeg\n160x120\n") << "a JPEG thumbnail";
  // The movies themselves are as without the thumbnail.
  for (const char* name : {"QOVA0001.MP4", "QOVA0002.MP4"})
    EXPECT_EQ(judge(copy_out(card, "DCIM/100MEDIA", name)).decode, "") << name;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A pre-recording keeps the last pictures before the trigger (here all of them: the span the video
// object allows is longer): the movie file starts at a key frame before the trigger and holds the
// pre-recorded second and a half with the second recorded after it, every frame decoding.
TEST_F(MovieFiles, PreRecordingPutsThePicturesBeforeTheTriggerIntoTheMovie) {
  mwrig::CardRig card(64 * mwrig::MiB);
  uint8_t pre_state = 0;
  const Recording r = record(
      card, 3, 0, 0, false, [&](av_private_context*) { dly_tsk(1000); }, 1,
      [&](av_private_context* c) {
        c->second_streams[0] = 0;  // the main stream alone
        go(MW_REC_TO_PREVIEW);
        go(MW_REC_TO_PRERECORD);
        pre_state = pipe_state();
        dly_tsk(1500);
      });
  EXPECT_EQ(pre_state, REC_ST_PRERECORD);
  EXPECT_EQ(r.recording, REC_ST_MRECORD);
  EXPECT_EQ(count_of(r.tap, "==> prerecording allowed vno "), 1u);
  // The span in whole frames: the object's spare bytes beyond a second of the bit rate hold a few
  // seconds of pictures (the pre-recorded second and a half fits), not thousands of frames.
  hosttest::smatch vno;
  ASSERT_TRUE(hosttest::regex_search(r.tap, vno, hosttest::regex("prerecording allowed vno (\\d+)")));
  EXPECT_GE(std::stoi(vno[1]), 45);
  EXPECT_LE(std::stoi(vno[1]), 1000);
  EXPECT_EQ(listing(card.img, "DCIM/100MEDIA"), std::vector<std::string>{"QOVA0001.MP4"});
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", "QOVA0001.MP4"));
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  EXPECT_GT(j.duration, 2.2) << "the pre-recorded pictures are in the movie";
  EXPECT_LT(j.duration, 2.9);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Sound started before the video leaves a pre-recording no pictures to keep: it is refused with
// its message, the pipe stays in live view and the card gets no movie.
TEST_F(MovieFiles, PreRecordingRefusedWhenTheSoundStartsBeforeTheVideo) {
  mwrig::CardRig card(64 * mwrig::MiB);
  uint8_t state = 0;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = board_movie(nullptr);
    c->audio_mode = 2;
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_PRERECORD);
    state = pipe_state();
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(state, REC_ST_PREVIEW);
  EXPECT_EQ(
      count_of(tap, "rec_setup_pre_recorder: no pre-recording while the sound starts before the video"),
      1u);
  const std::string files =
      hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + mwrig::volume(card.img) + " ::/").out;
  EXPECT_EQ(files.find(".MP4"), std::string::npos) << files;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A format switch asked for during a recording (with its split now) takes effect with the next
// file: the first file is an MP4 on the file stream, the one after the split a QuickTime movie on
// the asynchronous file stream, both playing, and the application hears of the switch
// (0x40060017). Each file is written through a media context of its own, named after it and
// holding the file's stream; after the stop every one is back in the format's pool.
TEST_F(MovieFiles, FormatSwitchTakesEffectAtTheSplit) {
  mwrig::CardRig card(64 * mwrig::MiB);
  int32_t asked = -1, before = -1, after = -1;
  MediaSeen first, next;
  const STREAM_DESC *file = nullptr, *async = nullptr;
  const Recording r = record(
      card, 3, 0, 0, false,
      [&](av_private_context* c) {
        file = stream_desc(MW_ROW_STREAM_FILE);
        async = stream_desc(MW_ROW_STREAM_ASYNC);
        dly_tsk(1000);
        first = media_seen(c);
        const auto* pool = reinterpret_cast<const av_mux_ctx*>(c->mux.block);
        asked = mmgr_func_impl(pool[0].base.ctx_id, 2,
                               static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_MOV]),
                               static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_ASYNC]));
        dly_tsk(1000);
        next = media_seen(c);
        go(MW_REC_TO_PREVIEW);
        after = takeable(true);
      },
      1,
      [&](av_private_context* c) {
        c->second_streams[0] = 0;
        before = takeable(true);
      });
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), 0x40060017u), 1);
  EXPECT_EQ(listing(card.img, "DCIM/100MEDIA"),
            (std::vector<std::string>{"QOVA0001.MP4", "QOVA0002.MP4"}));
  EXPECT_TRUE(first.own[0] && next.own[0]);
  EXPECT_EQ(first.name[0], "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
  EXPECT_EQ(first.embedded[0], "") << "no file closed yet";
  EXPECT_EQ(first.stream[0], file);
  EXPECT_EQ(next.name[0], "D:\\DCIM\\100MEDIA\\QOVA0002.MP4");
  EXPECT_EQ(next.embedded[0], first.name[0]) << "the closed file's came back";
  EXPECT_EQ(next.stream[0], async) << "the next file is on the stream switched to";
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, before) << "every file's media context went back to the pool";
  const char* brands[2] = {"avc1", "qt  "};
  for (int k = 0; k < 2; ++k) {
    const std::string f = copy_out(card, "DCIM/100MEDIA", k ? "QOVA0002.MP4" : "QOVA0001.MP4");
    SCOPED_TRACE(f);
    EXPECT_EQ(field(probe(f, "-show_entries format_tags=major_brand"), "TAG:major_brand"),
              brands[k]);
    const Judged j = judge(f);
    EXPECT_EQ(j.decode, "");
    EXPECT_TRUE(j.key_first);
    EXPECT_GT(j.frames, 20);
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}


// A resume whose next file can get no media context (new file on resume: the pause closed the
// file and gave its context back, then others took the whole pool): the file before stays whole
// and plays, the next name is given back (no file of it is left), and the recording ends with its
// error ("MMGR Error", 0x4006000C then 0xBA004005).
TEST_F(MovieFiles, AResumeWithoutAMediaContextForTheNextFileEndsTheRecordingKeepingTheFileBefore) {
  mwrig::CardRig card(64 * mwrig::MiB);
  std::vector<fmt_media_context_t*> held;
  int32_t paused = -1, left = -1;
  const Recording r = record(
      card, 3, 0, 0, false,
      [&](av_private_context* c) {
        dly_tsk(1000);
        paused = rec_pause_movie_recorder(c);
        takeable(true, &held);
        rec_resume_movie_recorder(c, 0);
        dly_tsk(300);
        give_back(true, held);
        left = takeable(true);
      },
      1,
      [](av_private_context* c) {
        c->second_streams[0] = 0;
        c->new_file_on_resume = 1;
      });
  EXPECT_EQ(paused, 0);
  EXPECT_GT(held.size(), 0u);
  EXPECT_EQ(left, static_cast<int32_t>(held.size())) << "nothing of the pool kept";
  EXPECT_EQ(count_of(r.tap, "every context of type 20001 is held (D:\\DCIM\\100MEDIA\\QOVA0002.MP4)"),
            1u);
  EXPECT_EQ(count_of(r.tap, "MMGR Error [0]"), 1u)
      << r.tap.substr(r.tap.size() > 3000 ? r.tap.size() - 3000 : 0);
  const auto err = std::find(r.events.begin(), r.events.end(), MMGR_EV_ERROR);
  ASSERT_NE(err, r.events.end());
  EXPECT_NE(std::find(err, r.events.end(), MMGR_EV_REC_ERROR), r.events.end());
  EXPECT_EQ(listing(card.img, "DCIM/100MEDIA"), std::vector<std::string>{"QOVA0001.MP4"});
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", "QOVA0001.MP4"));
  EXPECT_EQ(j.decode, "");
  EXPECT_TRUE(j.key_first);
  EXPECT_GT(j.frames, 20);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Power cuts across the stop of a recording with the thumbnail on (the last file closed, the
// ".THM" written): after each cut and a new boot the card holds no damage, every movie closed
// before the cut plays, and a thumbnail left on the card is a whole JPEG or an empty file.
TEST_F(MovieFiles, PowerCutsAcrossTheThumbnailLeaveTheCardClean) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const std::string start = sweep_start(card);
  bool lost = false;
  const powercut::Medium inner = mwrig::card_medium(card.rig, start, card.img, lost);
  // The cuts are counted from the stop on and fall every STRIDE-th write of its last SPAN writes,
  // where the last file's tables and the thumbnail go: one uncut run tells how many there are.
  constexpr int64_t STRIDE = 5, SPAN = 25;
  uint64_t at_stop = 0;
  const auto stop_writes = [&] { return card.rig->board().sd.card(0)->sectors_written(); };
  const auto operation = [&](const std::function<void()>& arm) {
    record(
        card, 3, 0, 0, false,
        [&](av_private_context*) {
          dly_tsk(300);
          at_stop = stop_writes();
          arm();
        },
        1,
        [](av_private_context* c) {
          thumbnail_on(c);
          c->second_streams[0] = 0;  // the main stream alone
        });
  };
  inner.restore();
  card.reboot();
  operation([] {});
  const auto phase = std::max<int64_t>(0, static_cast<int64_t>(stop_writes() - at_stop) - SPAN);
  int64_t armed = -1;
  const powercut::Medium medium{inner.restore,
                                [&](int64_t n) {
                                  armed = n;
                                  if (n < 0) inner.cut_after(-1);
                                },
                                inner.cut_fell};
  int wrong = 0, thumbs = 0;
  const powercut::Run run{[&] { card.reboot(); },
                          [&] {
                            operation([&] {
                              if (armed >= 0) inner.cut_after(phase + armed * STRIDE);
                            });
                          },
                          [&](int64_t cut) {
                            card.rig->unmount();
                            card.rig.reset();
                            const std::string fsck = mwrig::fsck(card.img);
                            bool bad = mwrig::damaged(fsck);
                            std::string why;
                            const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
                            for (const std::string& f : all) {
                              const std::string path = copy_out(card, "DCIM/100MEDIA", f);
                              if (f.size() > 4 && f.substr(f.size() - 4) == ".THM") {
                                const std::vector<uint8_t> bytes = hosttest::read_file(path);
                                if (bytes.empty()) continue;
                                const hosttest::Cmd d =
                                    hosttest::run("djpeg " + path + " > /dev/null");
                                if (d.rc != 0 || !d.out.empty()) why += f + ": " + d.out;
                                else ++thumbs;
                              } else if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") {
                                const std::string idx = f.substr(0, f.size() - 4) + ".IDX";
                                if (std::find(all.begin(), all.end(), idx) != all.end())
                                  continue;  // still open
                                const Judged j = judge(path);
                                if (j.decode != "" || j.frames == 0) why += f + " does not play; ";
                              }
                            }
                            bad |= !why.empty();
                            if (bad) {
                              ++wrong;
                              ADD_FAILURE() << "cut " << cut << ": " << why << "\n" << fsck;
                            }
                          }};
  mwrig::expect_sweep(medium, run, SPAN / STRIDE + 4, wrong, 1);
  EXPECT_GE(thumbs, 1) << "the thumbnail is whole once its file is closed";
}

namespace {

void put_file(const char16_t* path, size_t bytes) {
  FF_FILE* f = ff_fopen(mwrig::W(path), mwrig::W(u"w"));
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> data(bytes, 0x5A);
  if (bytes) ff_fwrite(data.data(), 1, static_cast<uint32_t>(bytes), f);
  ff_fclose(f);
}

}  // namespace

// The unclosed-movie check: an ".IDX" file without its movie is deleted, a movie of size 0 goes
// with its ".IDX" file, a movie with data is returned with its ".IDX" file for recovery.
TEST_F(MovieFiles, UnclosedMovieCheckKeepsOnlyMoviesWithData) {
  mwrig::CardRig card(64 * mwrig::MiB);
  struct Answer {
    int32_t rc;
    std::string out, ref;
  };
  std::vector<Answer> got;
  std::string name;
  ASSERT_TRUE(card.rig->on_task([&] {
    ff_mkdir(mwrig::W(u"D:\\DCIM"));
    for (const char16_t* d : {u"D:\\DCIM\\100MEDIA", u"D:\\DCIM\\101MEDIA", u"D:\\DCIM\\102MEDIA"})
      ff_mkdir(mwrig::W(d));
    put_file(u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", 0);
    put_file(u"D:\\DCIM\\100MEDIA\\QOVA0001.IDX", 4096);
    put_file(u"D:\\DCIM\\101MEDIA\\QOVA0002.IDX", 4096);
    put_file(u"D:\\DCIM\\102MEDIA\\QOVA0003.MP4", 100000);
    put_file(u"D:\\DCIM\\102MEDIA\\QOVA0003.IDX", 4096);
    dcf_root_on_d();
    const int32_t id = AMP_dmf_cmd(DMF_FIND, reinterpret_cast<uintptr_t>(u"D:"), DMF_VR_VIDEO);
    ASSERT_GE(id, 0);
    for (int k = 0; k < 3; ++k) {
      char16_t out[64] = {u'x'}, ref[64] = {};
      const uintptr_t block[] = {reinterpret_cast<uintptr_t>(out), 0,
                                 reinterpret_cast<uintptr_t>(ref)};
      const int32_t rc = AMP_dmf_cmd(DMF_CHECK_TMP_FILE, static_cast<uintptr_t>(id),
                                     reinterpret_cast<uintptr_t>(block));
      got.push_back({rc, narrow(out), narrow(ref)});
    }
    // The name of a movie's ".IDX" file.
    char16_t idx[64] = {};
    const uintptr_t block[] = {reinterpret_cast<uintptr_t>(idx), 64,
                               reinterpret_cast<uintptr_t>(u"D:\\DCIM\\100MEDIA\\QOVA0007.MOV")};
    AMP_dmf_cmd(DMF_GET_TMP_FILE, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(block));
    name = narrow(idx);
  }));
  card.rig->unmount();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rc, -1) << "the empty movie and its index deleted";
  EXPECT_EQ(got[0].out, "");
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(got[k].rc, 0) << k;
    EXPECT_EQ(got[k].out, "D:\\DCIM\\102MEDIA\\QOVA0003.IDX") << k;
    EXPECT_EQ(got[k].ref, "D:\\DCIM\\102MEDIA\\QOVA0003.MP4") << k;
  }
  EXPECT_EQ(name, "D:\\DCIM\\100MEDIA\\QOVA0007.IDX");
  EXPECT_TRUE(listing(card.img, "DCIM/100MEDIA").empty());
  EXPECT_TRUE(listing(card.img, "DCIM/101MEDIA").empty()) << "the lone index deleted";
  EXPECT_EQ(listing(card.img, "DCIM/102MEDIA"),
            (std::vector<std::string>{"QOVA0003.MP4", "QOVA0003.IDX"}));
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A pause closes the files at the encoder's end of stream ("MMGR Paused", 0x40060013), the resume
// opens the next ones ("MMGR Resume"): the pause is in neither file.
// A pause keeps the file open (without new-file-on-resume): the resume goes on writing it, so one
// file per stream holds the pictures before the pause and after the resume, its times running on
// without the pause; a stop while paused closes the kept file whole.
TEST_F(MovieFiles, PauseKeepsTheFileAndTheResumeContinuesIt) {
  // Every picture of the resumed file decodes: a replayed recording resumes on a picture of its
  // first period that refers to the ones before it.
  mwrig::production = sim::DspProduction::Full;
  struct Case {
    const char* name;
    bool resume;
  };
  for (const Case k : {Case{"resumed", true}, Case{"stopped while paused", false}}) {
    SCOPED_TRACE(k.name);
    mwrig::CardRig card(64 * mwrig::MiB);
    int32_t paused = -1, resumed = -1;
    uint64_t pause_time = 0;
    const Recording r = record(card, 3, 0, 0, false, [&](av_private_context* c) {
      dly_tsk(1000);
      paused = rec_pause_movie_recorder(c);
      pause_time = c->set.pause_rec[0] | uint64_t{c->set.pause_rec[1]} << 32;
      dly_tsk(1500);
      if (!k.resume) return;
      resumed = rec_resume_movie_recorder(c, 0);
      dly_tsk(1000);
    });
    const uint64_t pictures = card.rig->board().dsp.pictures_written();
    EXPECT_EQ(paused, 0);
    EXPECT_EQ(resumed, k.resume ? 0 : -1);
    EXPECT_EQ(count_of(r.tap, "MMGR Paused [0]"), 1u);
    EXPECT_EQ(count_of(r.tap, "MMGR Resume [0]"), k.resume ? 1u : 0u);
    // Resumed, the files end with the encoder's end of stream; stopped while paused, the stop
    // request ends them where the pause left them.
    EXPECT_EQ(count_of(r.tap, "MMGR End [0]"), k.resume ? 1u : 0u);
    EXPECT_EQ(count_of(r.tap, "MMGR End [1]"), k.resume ? 1u : 0u);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), 0x40060013u), 0) << "nothing closed";
    const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
    EXPECT_EQ(with(all, ".MP4"), (std::vector<std::string>{"QOVA0001.MP4", "QOVA0001_SMALL.MP4"}))
        << r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
    uint64_t frames = 0;
    for (const char* name : {"QOVA0001.MP4", "QOVA0001_SMALL.MP4"}) {
      SCOPED_TRACE(name);
      const Judged j = judge(copy_out(card, "DCIM/100MEDIA", name));
      EXPECT_EQ(j.decode, "");
      EXPECT_TRUE(j.key_first);
      // The times run on over the pause: the duration is that of the pictures written.
      EXPECT_NEAR(j.duration, j.frames * 1001.0 / 30000, 2 * 1001.0 / 30000);
      EXPECT_LT(j.duration, k.resume ? 2.5 : 1.3) << "the pause is not in the file";
      EXPECT_GT(j.duration, k.resume ? 1.7 : 0.7);
      frames += static_cast<uint64_t>(j.frames);
    }
    EXPECT_EQ(frames, pictures) << "every picture once";
    // The pause record: about a second of 29.97 frames in 90 kHz ticks.
    EXPECT_EQ(pause_time % 3003, 0u);
    EXPECT_NEAR(static_cast<double>(pause_time) / 90000, 1.0, 0.2);
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

TEST_F(MovieFiles, PauseClosesTheFilesAndResumeOpensTheNext) {
  // Every picture of the resumed file decodes: a replayed recording resumes on a picture of its
  // first period that refers to the ones before it.
  mwrig::production = sim::DspProduction::Full;
  mwrig::CardRig card(64 * mwrig::MiB);
  int32_t paused = -1, resumed = -1;
  uint64_t pause_time = 0, pictures = 0;
  const Recording r = record(
      card, 3, 0, 0, false,
      [&](av_private_context* c) {
        dly_tsk(1000);
        paused = rec_pause_movie_recorder(c);
        pause_time = c->set.pause_rec[0] | uint64_t{c->set.pause_rec[1]} << 32;
        dly_tsk(1500);
        resumed = rec_resume_movie_recorder(c, 0);
        dly_tsk(1000);
      },
      1, [](av_private_context* c) { c->new_file_on_resume = 1; });
  pictures = card.rig->board().dsp.pictures_written();
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(count_of(r.tap, "MMGR Paused [0]"), 1u);
  EXPECT_EQ(count_of(r.tap, "MMGR Paused [1]"), 1u);
  EXPECT_EQ(count_of(r.tap, "MMGR Resume [0]"), 1u);
  EXPECT_EQ(count_of(r.tap, "MMGR End [0]"), 1u);
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), 0x40060013u), 2) << "one per stream";
  uint64_t frames = 0;
  int first = 0;
  for (const char* name :
       {"QOVA0001.MP4", "QOVA0002.MP4", "QOVA0001_SMALL.MP4", "QOVA0002_SMALL.MP4"}) {
    SCOPED_TRACE(name);
    const Judged j = judge(copy_out(card, "DCIM/100MEDIA", name));
    EXPECT_EQ(j.decode, "");
    EXPECT_TRUE(j.key_first);
    EXPECT_GT(j.duration, 0.5);
    EXPECT_LT(j.duration, 1.5) << "the pause is not in the file";
    frames += static_cast<uint64_t>(j.frames);
    if (first == 0) first = j.frames;
  }
  // Every picture the encoder made before the pause and after the resume is in the files once:
  // none from before the pause again in the resumed ones, none lost.
  EXPECT_EQ(frames, pictures);
  // The pause record: the recording's time at the pause, in 90 kHz ticks of 29.97 frames.
  EXPECT_EQ(pause_time, uint64_t(first) * 3003);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// The card pulled mid-recording with sound: the contexts fail with "MMGR Error", the application
// is told (0x4006000C then 0xBA004005) and the recording stops without hanging; the file system of
// what the card kept holds no damage and every file closed before plays.
TEST_F(MovieFiles, CardPulledMidRecordingEndsWithAnError) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const Recording r = record(
      card, 3, 1000, 0, true,
      [&](av_private_context*) {
        dly_tsk(1600);
        card.rig->board().sd.eject(0);
        dly_tsk(800);
      },
      0);
  EXPECT_GE(count_of(r.tap, "MMGR Error ["), 1u)
      << r.tap.substr(r.tap.size() > 3000 ? r.tap.size() - 3000 : 0);
  const auto err = std::find(r.events.begin(), r.events.end(), MMGR_EV_ERROR);
  ASSERT_NE(err, r.events.end());
  std::ostringstream seen;
  for (uint32_t e : r.events) seen << std::hex << e << " ";
  EXPECT_NE(std::find(err, r.events.end(), MMGR_EV_REC_ERROR), r.events.end()) << seen.str();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", "QOVA0001.MP4"));
  EXPECT_EQ(j.decode, "") << "the file closed before the card went plays";
  EXPECT_EQ(j.frames, 30);
}

// Power cuts across a recording with sound that splits: after each cut and a new boot the card's
// file system holds no damage, every movie closed before the cut plays (both streams decode), and
// the unclosed-movie check
// returns a movie left open with its ".IDX" file (or has deleted an empty one).
TEST_F(MovieFiles, PowerCutsAcrossASplitLeaveClosedFilesPlayableAndTheOpenOneFound) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const std::string start = sweep_start(card);
  bool lost = false;
  // The cut after every 1500th sector write of the card, from the 300th (the recording makes a
  // few thousand).
  const powercut::Medium medium =
      mwrig::strided(mwrig::card_medium(card.rig, start, card.img, lost), 1500, 300);
  int wrong = 0;
  const powercut::Run run{[&] { card.reboot(); }, [&] { record(card, 3, 500, 1100, true, {}, 0); },
                          [&](int64_t cut) {
                            int32_t rc = -9;
                            std::string out, ref;
                            EXPECT_TRUE(card.rig->on_task([&] {
                              dcf_root_on_d();
                              const int32_t id = AMP_dmf_cmd(
                                  DMF_FIND, reinterpret_cast<uintptr_t>(u"D:"), DMF_VR_VIDEO);
                              char16_t o[64] = {}, r[64] = {};
                              const uintptr_t block[] = {reinterpret_cast<uintptr_t>(o), 0,
                                                         reinterpret_cast<uintptr_t>(r)};
                              rc = AMP_dmf_cmd(DMF_CHECK_TMP_FILE, static_cast<uintptr_t>(id),
                                               reinterpret_cast<uintptr_t>(block));
                              out = narrow(o);
                              ref = narrow(r);
                            }));
                            card.rig->unmount();
                            card.rig.reset();
                            const std::string fsck = mwrig::fsck(card.img);
                            bool bad = mwrig::damaged(fsck);
                            const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
                            auto has = [&](const std::string& n) {
                              return std::find(all.begin(), all.end(), n) != all.end();
                            };
                            if (rc == 0) {
                              const std::string idx = out.substr(out.rfind('\\') + 1),
                                                mov = ref.substr(ref.rfind('\\') + 1);
                              bad |= !has(idx) || !has(mov) || idx.substr(0, 8) != mov.substr(0, 8);
                            }
                            int closed = 0;
                            for (const std::string& f : all) {
                              if (f.size() < 4 || f.substr(f.size() - 4) != ".MP4") continue;
                              if (has(f.substr(0, f.size() - 4) + ".IDX")) continue;  // still open
                              const Judged j = judge(copy_out(card, "DCIM/100MEDIA", f));
                              bad |= j.decode != "" || j.frames == 0 || !j.key_first;
                              ++closed;
                            }
                            if (bad) {
                              ++wrong;
                              ADD_FAILURE() << "cut " << cut << ": check " << rc << " " << out
                                            << " " << ref << " " << closed << " closed\n"
                                            << fsck;
                            }
                          }};
  mwrig::expect_sweep(medium, run, 12, wrong, 1);
}

namespace {

// The main frequency of a file's sound, by sox over ffmpeg's decode of it.
double tone_of(const std::string& f, const std::string& dir) {
  const std::string raw = dir + "/tone.raw";
  hosttest::run("ffmpeg -v error -y -i " + f + " -map 0:a -f s16le -ac 2 -ar 48000 " + raw);
  const std::string st = hosttest::run("sox -t raw -r 48000 -e signed -b 16 -c 2 " + raw +
                                       " -n remix 1 trim 0.2 0.5 stat 2>&1")
                             .out;
  const size_t at = st.find("Rough   frequency");
  return at == std::string::npos ? 0 : std::atof(st.substr(st.find(':', at) + 1).c_str());
}

constexpr double AUDIO_FRAME_S = 1024.0 / 48000, VIDEO_FRAME_S = 1001.0 / 30000;

}  // namespace

// A movie with sound (audio mode 0) split every second: every file of both streams holds the
// H.264 video and the microphone's AAC at 48 kHz stereo, their durations agree within a frame,
// ffmpeg decodes both without a word, and the sound is the tone the microphone heard.
TEST_F(MovieSound, EverySplitFileCarriesVideoAndTheMicrophonesSound) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig->board().codec.set_source("tone:1000,0.5");
  const Recording r = record(card, 3, 1000, 2300, false, {}, 0);
  ASSERT_EQ(r.recording, REC_ST_MRECORD);
  EXPECT_EQ(r.after, REC_ST_PREVIEW);
  EXPECT_EQ(count_of(r.tap, "audio_enc_info->encoder_type=32"), 1u);
  EXPECT_EQ(count_of(r.tap, "audio_encode_chksta_rdy() failed"), 0u);
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  EXPECT_TRUE(with(all, ".IDX").empty()) << "no index file left";
  const std::vector<std::string> movies = with(all, ".MP4");
  ASSERT_GE(movies.size(), 6u) << r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
  EXPECT_EQ(with(movies, "_SMALL").size() * 2, movies.size()) << "both streams split together";
  for (const std::string& name : movies) {
    SCOPED_TRACE(name);
    const std::string f = copy_out(card, "DCIM/100MEDIA", name);
    const Streams s = streams_of(f);
    EXPECT_EQ(s.vcodec, "h264");
    EXPECT_EQ(s.acodec, "aac");
    EXPECT_EQ(s.rate, "48000");
    EXPECT_EQ(s.channels, "2");
    EXPECT_EQ(s.decode, "") << "both streams decode";
    EXPECT_GT(s.adur, 0.2);
    EXPECT_LE(std::fabs(s.adur - s.vdur), std::max(AUDIO_FRAME_S, VIDEO_FRAME_S))
        << "audio " << s.adur << " video " << s.vdur;
    if (name == "QOVA0002.MP4") {
      EXPECT_NEAR(tone_of(f, card.dir.path), 1000, 30);
    }
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// With new-file-on-resume, a pause ends the sound with the pictures: each stream's file before
// the pause and the one the resume opens both hold video and sound of the same length, and the
// sound starts again. The application pauses and resumes through the pipe's command words.
TEST_F(MovieSound, PauseClosesBothStreamsAndResumeRecordsThemAgain) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig->board().codec.set_source("tone:1000,0.5");
  int32_t paused = -1, resumed = -1;
  uintptr_t answer[2] = {0, 1};
  const Recording r = record(
      card, 3, 0, 0, false,
      [&](av_private_context* c) {
        dly_tsk(1000);
        paused = AMP_recorder_cmd(MW_REC_PAUSE, static_cast<uintptr_t>(av_pipe()),
                                  reinterpret_cast<uintptr_t>(answer));
        EXPECT_EQ(answer[0], reinterpret_cast<uintptr_t>(c->set.pause_rec));
        dly_tsk(1000);
        resumed = AMP_recorder_cmd(MW_REC_RESUME, static_cast<uintptr_t>(av_pipe()), 0);
        dly_tsk(1000);
      },
      0, [](av_private_context* c) { c->new_file_on_resume = 1; });
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(answer[1], 0u);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(count_of(r.tap, "Recorder has stop encode"), 0u);
  EXPECT_EQ(count_of(r.tap, "MMGR Paused [0]"), 1u);
  EXPECT_EQ(count_of(r.tap, "MMGR Paused [1]"), 1u);
  EXPECT_EQ(count_of(r.tap, "audio_enc_info->encoder_type=32"), 2u) << "set up again at the resume";
  EXPECT_EQ(count_of(r.tap, "audio_encode_chksta_rdy"), 0u);
  for (const char* name :
       {"QOVA0001.MP4", "QOVA0002.MP4", "QOVA0001_SMALL.MP4", "QOVA0002_SMALL.MP4"}) {
    SCOPED_TRACE(name);
    const Streams s = streams_of(copy_out(card, "DCIM/100MEDIA", name));
    EXPECT_EQ(s.vcodec, "h264");
    EXPECT_EQ(s.acodec, "aac");
    EXPECT_EQ(s.decode, "");
    // A second of sound each side of the pause, none of the pause in it.
    EXPECT_NEAR(s.adur, 1.0, 2 * AUDIO_FRAME_S);
    EXPECT_LT(s.vdur, 1.5) << "the pause is not in the file";
    // The encoder's first pictures after a resume lead its sound by up to three frames (as many
    // as a video-only resume records more than the time resumed).
    const bool resumed_file = std::string(name).find("0002") != std::string::npos;
    EXPECT_LE(std::fabs(s.adur - s.vdur), resumed_file ? 3 * VIDEO_FRAME_S + AUDIO_FRAME_S
                                                       : std::max(AUDIO_FRAME_S, VIDEO_FRAME_S))
        << "audio " << s.adur << " video " << s.vdur;
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

namespace {

// The container of the sound-before-video tests. The recording's sound alone goes through a
// stream of id 5 or more, and the one such stream that writes files (BUFFER IO) cannot insert the
// clusters the AVI muxer puts its header in, while the ISO muxer always writes a video track: no
// muxer of the firmware writes that file. This one, registered by the test, takes the sound
// frames through the mux manager's frame access as any muxer does and writes them as ADTS frames,
// an AAC stream outside tools read.
namespace soundfmt {

int32_t zero() { return 0; }
int32_t none(uintptr_t, uintptr_t, uintptr_t) { return -1; }
int32_t func(uintptr_t, uint32_t cmd, uintptr_t) { return cmd == FMT_FN_NEED_SPACE ? 0x400 : -1; }
int32_t open(fmt_handle_t* h) {
  if (!h || !h->ctx || !h->ctx->movie.stream1 || h->ctx->movie.video_type) return -1;
  h->instance = h->ctx;
  return 0;
}
int32_t close(fmt_handle_t* h) {
  h->instance = nullptr;
  return 0;
}
// AAC-LC at 48 kHz, two channels: the header of a frame of `n` bytes.
std::array<uint8_t, 7> adts(uint32_t n) {
  const uint32_t len = n + 7;
  return {0xFF,
          0xF1,
          0x4C,
          static_cast<uint8_t>(0x80 | len >> 11),
          static_cast<uint8_t>(len >> 3),
          static_cast<uint8_t>((len & 7) << 5 | 0x1F),
          0xFC};
}
int32_t process(fmt_handle_t* h, uint32_t, uint32_t, uint32_t) {
  fmt_movie_info_t& m = h->ctx->movie;
  const fmt_mmgr_ops_t* o = fmt_mux_mmgr();
  for (;;) {
    if (m.audio_last_pts == FMT_NO_TIME) return FMT_MUX_ENDED;
    bits_info_t* d = nullptr;
    const int32_t rc = o->peek_frame(h->ctx, 1, &d);
    if (rc == 2) return FMT_MUX_NOT_READY;
    if (rc == 0x41) {
      o->frame_consumed(h->ctx);
      m.audio_last_pts = FMT_NO_TIME;
      continue;
    }
    if (rc != 0 || !d) return -1;
    const uint32_t n = bits_pic_size(*d);
    const auto hdr = adts(n);
    auto* base = static_cast<uint8_t*>(dram_ptr(m.audio_ring_base));
    auto* limit = static_cast<uint8_t*>(dram_ptr(m.audio_ring_limit));
    if (m.stream1->write(m.stream1_ctx, 7, hdr.data()) != 7 ||
        fmt_write_stream(m.stream1, m.stream1_ctx, n,
                         static_cast<const uint8_t*>(dram_ptr(d->start_addr)), base, limit) < 0)
      return -1;
    o->frame_consumed(h->ctx);
    ++m.audio_frames;
    m.audio_last_pts =
        m.audio_start + static_cast<uint64_t>(m.audio_frames * m.audio_frame_duration);
  }
}
constexpr fmt_ops_t OPS{zero, zero, zero, none, none, func, zero, open, close, process};

// Registered with the board's format module: its id.
uint32_t install() {
  int32_t id = -1;
  AMP_format_cmd(FMT_REGISTER, reinterpret_cast<uintptr_t>(&OPS), reinterpret_cast<uintptr_t>(&id));
  return static_cast<uint32_t>(id);
}

}  // namespace soundfmt

// The main stream's movie of sound alone on the stream of the row, in the container `format`.
void sound_alone_on(av_private_context* c, int row, uint32_t format) {
  static const uint16_t AAC[5] = {u'A', u'A', u'C', 0, 0};
  std::copy(AAC, AAC + 5, c->movie_cfg[0].ext);
  c->movie_cfg[0].format = format;
  c->movie_cfg[0].stream[0] = static_cast<uint32_t>(mw_impl_ids[row]);
  const STREAM_SET_PARAM buf{nullptr, MW_STREAM_MEM_SIZE, 0x10000};
  AMP_stream_cmd(MW_STREAM_SET_PARAM, static_cast<uintptr_t>(mw_impl_ids[row]),
                 reinterpret_cast<uintptr_t>(&buf));
}

}  // namespace

// The sound started before the video (audio mode 2): a movie of the microphone's sound alone.
// On the file stream (id 0, below 5) the start is refused with its line and the pipe stays in
// live view; on the BUFFER IO stream (id 5) the movie records: no pictures are coded, the one
// context's file holds the AAC sound (ffprobe: one audio stream, its packets the recorded time;
// ffmpeg decodes it without a word; the tone is the microphone's), and a pause ends the sound,
// whose resume goes on in the same file without the pause's time.
TEST_F(MovieSound, SoundBeforeVideoRecordsTheSoundAloneAndPausesWithIt) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig->board().codec.set_source("tone:1000,0.5");
  ASSERT_GE(mw_impl_ids[MW_ROW_STREAM_BUFFILE], 5);
  uint8_t refused = 0xFF;
  size_t refused_at = 0;
  int32_t paused = -1, resumed = -1;
  uintptr_t answer[2] = {0, 1};
  uint32_t paused_at = 0;
  const Recording r = record(
      card, 3, 0, 0, false,
      [&](av_private_context* c) {
        // The context muxes every half second of sound (23 frames) rather than every frame.
        EXPECT_EQ(mmgr_func_impl(0, 3, 500, 0), 0);
        dly_tsk(1000);
        EXPECT_EQ(c->movie_cfg[0].bits_obj, -1) << "the video object given back";
        EXPECT_EQ(iav_get_encode_state(), ENC_IDLE_STATE) << "no picture coded";
        paused = AMP_recorder_cmd(MW_REC_PAUSE, static_cast<uintptr_t>(av_pipe()),
                                  reinterpret_cast<uintptr_t>(answer));
        dly_tsk(600);
        paused_at = c->set.pause_rec[0];
        resumed = AMP_recorder_cmd(MW_REC_RESUME, static_cast<uintptr_t>(av_pipe()), 0);
        dly_tsk(1000);
      },
      2,
      [&](av_private_context* c) {
        const uint32_t format = soundfmt::install();
        sound_alone_on(c, MW_ROW_STREAM_FILE, format);
        go(MW_REC_TO_PREVIEW);
        go(MW_REC_TO_MRECORD);
        refused = pipe_state();
        refused_at = card.rig->board().log_tap().size();
        sound_alone_on(c, MW_ROW_STREAM_BUFFILE, format);
      });
  const std::string last = r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
  const std::string before = r.tap.substr(0, refused_at);
  EXPECT_EQ(refused, REC_ST_PREVIEW);
  EXPECT_EQ(count_of(before, "Starting audio before video is not allowed in current format type"),
            1u);
  EXPECT_EQ(count_of(before, "audio_enc_info->encoder_type"), 0u) << "refused before any set-up";
  EXPECT_EQ(r.recording, REC_ST_MRECORD) << last;
  EXPECT_EQ(r.after, REC_ST_PREVIEW) << last;
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(count_of(r.tap, "Recorder has stop encode"), 0u);
  EXPECT_EQ(count_of(r.tap, "audio_encode_chksta_rdy"), 0u);
  // The pause record holds the recording's time at the pause: its sound's, in 90 kHz ticks.
  EXPECT_NE(answer[0], 0u);
  EXPECT_NEAR(paused_at / 90000.0, 1.0, 3 * AUDIO_FRAME_S);
  EXPECT_EQ(count_of(r.tap, "MMGR Paused [0]"), 1u) << last;
  EXPECT_EQ(count_of(r.tap, "MMGR Resume [0]"), 1u) << last;
  EXPECT_EQ(count_of(r.tap, "MMGR End [0]: vcfno=0"), 1u) << last;
  EXPECT_EQ(count_of(r.tap, "MMGR Error"), 0u) << last;
  EXPECT_EQ(count_of(r.tap, "Stream[1]"), 0u) << "no second stream without pictures";
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  ASSERT_EQ(all, std::vector<std::string>{"QOVA0001.AAC"}) << last;
  const std::string f = copy_out(card, "DCIM/100MEDIA", all[0]);
  const std::string p = probe(f,
                              "-count_packets -show_entries "
                              "stream=codec_type,codec_name,sample_rate,channels,nb_read_packets");
  EXPECT_EQ(count_of(p, "[STREAM]"), 1u) << p;
  EXPECT_EQ(field(p, "codec_type"), "audio");
  EXPECT_EQ(field(p, "codec_name"), "aac");
  EXPECT_EQ(field(p, "sample_rate"), "48000");
  EXPECT_EQ(field(p, "channels"), "2");
  // Two seconds recorded around the pause, none of the pause's 0.6 s.
  const double secs = std::atof(field(p, "nb_read_packets").c_str()) * AUDIO_FRAME_S;
  EXPECT_NEAR(secs, 2.0, 0.1) << p;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
  EXPECT_NEAR(tone_of(f, card.dir.path), 1000, 30);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

namespace {

// The main stream alone into an AVI file, with track 0 a GPS track of a frame every `period` ms
// from the generator in row `row` of the track module's generators.
void avi_with_a_gps_track(av_private_context* c, uint32_t row, uint32_t period) {
  static const uint16_t AVI[5] = {u'A', u'V', u'I', 0, 0};
  std::copy(AVI, AVI + 5, c->movie_cfg[0].ext);
  c->movie_cfg[0].format = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_AVI]);
  c->second_streams[0] = 0;  // the main stream alone
  const auto pipe = static_cast<uintptr_t>(av_pipe());
  EXPECT_EQ(AMP_recorder_cmd(0xBA001287, pipe, 1), 0) << "track 0, a GPS track";
  const rec_ext_period_arg arg{0, 1, period, row};
  EXPECT_EQ(AMP_recorder_cmd(0xBA001288, pipe, reinterpret_cast<uintptr_t>(&arg)), 0);
}

// Records three seconds with that track, its generator's row given on the board by `row_of`
// (after the board's start); the track's frame rate from its stream header and the first `bytes`
// of each of its chunks, after judging the pictures and checking that the header counts them.
struct TrackMovie {
  uint32_t frames_a_second = 0;
  std::vector<std::string> texts;
};
TrackMovie record_a_track(const std::function<uint32_t()>& row_of, uint32_t period, size_t bytes) {
  TrackMovie m;
  mwrig::CardRig card(64 * mwrig::MiB);
  const Recording r = record(card, 3, 0, 3000, false, {}, 1, [&](av_private_context* c) {
    avi_with_a_gps_track(c, row_of(), period);
  });
  const std::string last = r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
  EXPECT_EQ(r.recording, REC_ST_MRECORD);
  EXPECT_EQ(r.after, REC_ST_PREVIEW) << last;
  EXPECT_EQ(count_of(r.tap, "ext track task creat"), 0u);
  EXPECT_EQ(count_of(r.tap, "ext track generator"), 0u);
  EXPECT_EQ(count_of(r.tap, "ext_main_task:"), 0u) << "every frame found room";
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  EXPECT_EQ(with(all, ".AVI").size(), 1u) << last;
  if (with(all, ".AVI").size() != 1) return m;
  const std::string name = with(all, ".AVI")[0];
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", name));
  EXPECT_EQ(probe(card.dir.path + "/" + name, "-select_streams v -show_entries stream=codec_name"),
            "[STREAM]\ncodec_name=h264\n[/STREAM]\n");
  EXPECT_NEAR(j.duration, 3.0, 0.2);
  EXPECT_EQ(j.decode.find("h264"), std::string::npos) << j.decode;
  const riffwalk::Bytes f = mwrig::mcopy(card.img, "DCIM/100MEDIA/" + name);
  std::string err;
  const std::vector<riffwalk::Chunk> v = riffwalk::riff(f, &err);
  EXPECT_EQ(err, "");
  // The second stream header: a data stream (scale = period in ticks).
  const riffwalk::Chunk* strh = riffwalk::chunk(v, "AVI /hdrl/strl/strh", 1);
  EXPECT_NE(strh, nullptr);
  if (!strh) return m;
  EXPECT_EQ(riffwalk::cc(f, strh->at + 8), "dats");
  EXPECT_EQ(riffwalk::cc(f, strh->at + 12), "gps ");
  const uint32_t scale = riffwalk::le32_at(f, strh->at + 28), rate = riffwalk::le32_at(f, strh->at + 32);
  m.frames_a_second = scale ? rate / scale : 0;
  for (const riffwalk::Chunk& k : v)
    if (k.id == "01gp" && k.size >= bytes)
      m.texts.emplace_back(reinterpret_cast<const char*>(&f[k.at + 8]), bytes);
  EXPECT_EQ(riffwalk::le32_at(f, strh->at + 40), m.texts.size()) << "the header counts them";
  EXPECT_EQ(mwrig::fsck(card.img), "");
  return m;
}

// An extension track recorded beside the pictures into an AVI file: the track module's task
// writes a frame every half second into its own buffer object, the movie context muxes it as a
// data stream, and the stop ends the track with the pictures so that the file closes. ffprobe
// reads the H.264 pictures, ffmpeg decodes them, and a walk of the RIFF finds the track's stream
// header at its period and its chunks holding the track's frames.
TEST_F(MovieTracks, AnExtensionTrackIsMuxedBesideThePicturesAndEndsWithThem) {
  const TrackMovie m = record_a_track([] { return 0u; }, 500, 2);
  EXPECT_EQ(m.frames_a_second, 2u);
  // Three seconds at two frames a second; the last may fall after the pictures' end.
  EXPECT_GE(m.texts.size(), 5u);
  EXPECT_LE(m.texts.size(), 7u);
  for (size_t k = 0; k < m.texts.size(); ++k)
    EXPECT_EQ(m.texts[k], std::string(1, static_cast<char>('0' + (k + 1) % 10)) + ":") << k;
}

// The application's date writer, added to the track module's generators at start-up, named by
// its row in the registration: each frame is the board's date and time at its moment, one a
// second, a zero byte and spaces to 32 bytes.
TEST_F(MovieTracks, ADateTrackRegisteredByItsGeneratorsRowFollowsTheClock) {
  int32_t row = -1, again = -1;
  const TrackMovie m = record_a_track(
      [&] {
        const time_tm t{5, 4, 3, 2, 0, 2014, 0, 0, 0};
        time_set(&t);
        row = wt_register_generator();
        again = wt_register_generator();
        return static_cast<uint32_t>(row);
      },
      1000, 32);
  EXPECT_GT(row, 0);
  EXPECT_EQ(again, row) << "registered once";
  EXPECT_EQ(m.frames_a_second, 1u);
  EXPECT_GE(m.texts.size(), 3u);
  EXPECT_LE(m.texts.size(), 4u);
  int second0 = -1;
  for (size_t k = 0; k < m.texts.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string& t = m.texts[k];
    EXPECT_EQ(t.substr(0, 17), "2014/01/02 03:04:");
    EXPECT_EQ(t.substr(19), std::string(1, '\0') + std::string(12, ' '));
    const int second = std::atoi(t.substr(17, 2).c_str());
    if (k == 0) second0 = second;
    EXPECT_EQ(second, second0 + static_cast<int>(k)) << "one frame a second";
  }
  EXPECT_GE(second0, 5);
  EXPECT_LE(second0, 6);
}

}  // namespace

// ---- Motion-JPEG pictures ----

namespace {

// The raw captures' file kind (7) as EXIF JPEG files on the card's file stream.
void raw_files_as_jpeg() {
  static const uint16_t JPG[5] = {u'J', u'P', u'G', 0, 0};
  const auto pipe = static_cast<uintptr_t>(av_pipe());
  const rec_file_format_arg f{7, static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0, JPG};
  EXPECT_EQ(AMP_recorder_cmd(0xBA001215, pipe, reinterpret_cast<uintptr_t>(&f)), 0);
  const rec_stream_arg st{7, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]), 0, 0};
  EXPECT_EQ(AMP_recorder_cmd(0xBA001220, pipe, reinterpret_cast<uintptr_t>(&st)), 0);
}

// Each JPEG file of a Motion-JPEG series read whole by djpeg, ffprobe and ffmpeg.
void expect_whole_jpegs(mwrig::CardRig& card, const std::vector<std::string>& jpgs) {
  for (const std::string& name : jpgs) {
    SCOPED_TRACE(name);
    const std::string f = copy_out(card, "DCIM/100MEDIA", name);
    const hosttest::Cmd d = hosttest::run("djpeg -pnm " + f + " > " + f + ".pnm");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(probe(f, "-show_entries stream=codec_name"),
              "[STREAM]\ncodec_name=mjpeg\n[/STREAM]\n");
    EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "")
        << "the picture decodes whole";
  }
}

}  // namespace

// A raw capture from live view: its Motion-JPEG picture is written by a picture context of its
// own as a JPEG file in the DCF folder, and the context ends with the capture's end marker.
// (In this rig nothing reports the capture done, so the pipe waits out its time-out; on the full
// image the sensor image manager reports it, see the car recorder's stills.)
TEST(MotionJpeg, RawCapturePictureIsAJpegFileOfItsOwn) {
  mwrig::CardRig card(64 * mwrig::MiB);
  uint8_t during = 0xFF, back = 0xFF;
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = board_movie(nullptr);
    c->audio_mode = 1;
    raw_files_as_jpeg();
    go(MW_REC_TO_PREVIEW);
    c->encode_type = 0x10000;
    go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    during = pipe_state();
    dly_tsk(400);  // the DSP codes the picture at its next frames
    go(MW_REC_TO_PREVIEW);
    back = pipe_state();
    c->encode_type = 1;
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  const std::string last = tap.substr(tap.size() > 4000 ? tap.size() - 4000 : 0);
  EXPECT_EQ(during, REC_ST_STILL_CAPTURE);
  EXPECT_NE(back, 0xFF);
  const std::vector<std::string> jpgs = with(listing(card.img, "DCIM/100MEDIA"), ".JPG");
  ASSERT_EQ(jpgs.size(), 1u) << last;
  EXPECT_EQ(count_of(tap, "mw/recorder/mmgr_mjpeg.cpp:"), 0u) << last;
  expect_whole_jpegs(card, jpgs);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

namespace {

// A Motion-JPEG series of `pictures` from live view into an object of its own, with the pictures
// given `ms` of board time to be written; the context's open and what the object kept.
struct Series {
  int32_t opened = -9, left = -9;
};
Series mjpeg_series(av_private_context* c, uint32_t pictures, TMO ms) {
  Series r;
  raw_files_as_jpeg();
  go(MW_REC_TO_PREVIEW);
  const uint32_t obj = iavobj_create(12u << 20, 8192);
  EXPECT_NE(obj, 0u);
  EXPECT_NE(obj, IAVOBJ_NO_ADDR);
  c->capture_jpeg->bits_obj = obj;
  mmgr_picture_setup_t s{};
  s.obj = obj;
  s.main_w = 1920;
  s.main_h = 1080;
  s.instance = c->number;
  s.stream = c->set.kinds[2].stream;
  s.format = c->set.kinds[2].format;
  std::memcpy(s.ext, c->set.kinds[2].ext, sizeof s.ext);
  r.opened = mmgr_av_open_mjpeg(s);
  dsp_jpeg_encode_setup(c->capture_jpeg, 0);
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), obj, 1);
  iav_mjpeg_capture_rec m{};
  m.encode_duration = pictures;
  m.framerate_control_M = m.framerate_control_N = 1;
  dsp_mjpeg_capture(&m);
  dly_tsk(ms);
  r.left = iavobj_get_avail_desc_count(obj);
  iavobj_delete(obj);
  c->capture_jpeg->bits_obj = 0;
  return r;
}

}  // namespace

// A Motion-JPEG series of three pictures: three JPEG files, one per picture, in the DCF's order,
// each read whole; the end marker ends the context and nothing is left in the object. Each
// picture's file is written through an image media context of its own, back in the format's pool
// afterwards.
// (The JPEG muxer once took the next picture of the series into the file as well: one file held
// the second picture and the third was lost.)
TEST(MotionJpeg, EveryPictureOfASeriesIsAFile) {
  mwrig::CardRig card(64 * mwrig::MiB);
  Series series;
  int32_t before = -1, after = -1;
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = board_movie(nullptr);
    c->audio_mode = 1;
    before = takeable(false);
    series = mjpeg_series(c, 3, 1000);
    after = takeable(false);
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  const std::string last = tap.substr(tap.size() > 4000 ? tap.size() - 4000 : 0);
  EXPECT_EQ(series.opened, 0);
  std::vector<std::string> jpgs = with(listing(card.img, "DCIM/100MEDIA"), ".JPG");
  std::sort(jpgs.begin(), jpgs.end());
  ASSERT_EQ(jpgs.size(), 3u) << last;
  for (size_t k = 0; k < jpgs.size(); ++k) {
    char want[32];
    std::snprintf(want, sizeof want, "QOVA%04zu.JPG", k + 1);
    EXPECT_EQ(jpgs[k], want);
  }
  EXPECT_EQ(series.left, 0) << "every picture and the end marker given back";
  EXPECT_EQ(count_of(tap, "mw/recorder/mmgr_mjpeg.cpp:"), 0u) << last;
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, before) << "every picture's media context went back to the pool";
  expect_whole_jpegs(card, jpgs);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A Motion-JPEG picture that can get no media context (the format's image pool held by others):
// its name is given back, no file of it is left, and the context ends with the mux error
// (0x4006000C then 0xBA004005); the pool is whole again afterwards.
TEST(MotionJpeg, APictureWithoutAMediaContextLeavesNoFile) {
  mwrig::CardRig card(64 * mwrig::MiB);
  Series series;
  std::vector<fmt_media_context_t*> held;
  int32_t left = -1;
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = board_movie(nullptr);
    c->audio_mode = 1;
    takeable(false, &held);
    mwrig::record_events();
    series = mjpeg_series(c, 1, 400);
    give_back(false, held);
    left = takeable(false);
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(series.opened, 0);
  EXPECT_GT(held.size(), 0u);
  EXPECT_EQ(left, static_cast<int32_t>(held.size()));
  EXPECT_EQ(count_of(tap, "every context of type 20003 is held (D:\\DCIM\\100MEDIA\\QOVA0001.JPG)"),
            1u);
  EXPECT_EQ(count_of(tap, "!!! MMGR TASK: Error 82"), 1u)
      << tap.substr(tap.size() > 3000 ? tap.size() - 3000 : 0);
  const auto err = std::find(mwrig::events.begin(), mwrig::events.end(), MMGR_EV_ERROR);
  ASSERT_NE(err, mwrig::events.end());
  EXPECT_NE(std::find(err, mwrig::events.end(), MMGR_EV_REC_ERROR), mwrig::events.end());
  EXPECT_TRUE(with(listing(card.img, "DCIM/100MEDIA"), ".JPG").empty());
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A movie with a GPS track paused and resumed: the track's task writes nothing while the
// recording is paused (each frame carries the board time it was taken at), its frames go on in
// the same file after the resume, and neither the file's nor the track's duration holds the pause.
namespace {
char stamp_text[16];
int32_t stamp_gen(uint32_t* size, const uint8_t** data) {
  SYSTIM t{};
  get_tim(&t);
  const int n = std::snprintf(stamp_text, sizeof stamp_text, "%08u", static_cast<unsigned>(t.ltime));
  *size = static_cast<uint32_t>(n);
  *data = reinterpret_cast<const uint8_t*>(stamp_text);
  return 0;
}
}  // namespace

TEST_F(MovieTracks, AnExtensionTrackGoesOnAcrossAPauseInTheSameFile) {
  mwrig::CardRig card(64 * mwrig::MiB);
  int32_t paused = -1, resumed = -1, task = -1;
  uint32_t pause_ms = 0, resume_ms = 0;
  const auto during = [&](av_private_context* c) {
    mmgr_context* list[MMGR_MARKS] = {};
    const int32_t n = mmgr_run_list(list, MMGR_MARKS);
    for (int32_t i = 0; i < n; ++i)
      if (list[i] && list[i]->type == MMGR_TYPE_MOVIE)
        task = std::max(task, reinterpret_cast<av_mux_ctx*>(list[i])->track_task[0]);
    AMP_ext_cmd(EXT_SET_GEN, reinterpret_cast<uintptr_t>(stamp_gen), static_cast<uintptr_t>(task));
    SYSTIM t{};
    dly_tsk(1500);
    paused = rec_pause_movie_recorder(c);
    get_tim(&t);
    pause_ms = static_cast<uint32_t>(t.ltime);
    dly_tsk(2000);
    get_tim(&t);
    resume_ms = static_cast<uint32_t>(t.ltime);
    resumed = rec_resume_movie_recorder(c, 0);
    dly_tsk(1500);
  };
  const Recording r = record(card, 3, 0, 0, false, during, 1,
                             [](av_private_context* c) { avi_with_a_gps_track(c, 0, 500); });
  const std::string last = r.tap.substr(r.tap.size() > 4000 ? r.tap.size() - 4000 : 0);
  ASSERT_GE(task, 0) << "the movie context knows its track's task";
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(count_of(r.tap, "MMGR Paused [0]"), 1u);
  EXPECT_EQ(count_of(r.tap, "MMGR Resume [0]"), 1u);
  EXPECT_EQ(count_of(r.tap, "ext_main_task:"), 0u) << "every frame found room";
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  ASSERT_EQ(with(all, ".AVI").size(), 1u) << "one file across the pause: " << last;
  const std::string name = with(all, ".AVI")[0];
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", name));
  EXPECT_EQ(j.decode.find("h264"), std::string::npos) << j.decode;
  // The pictures' time: three recorded seconds and the encoder's restart, without the pause.
  const double pictures = j.frames * 1001.0 / 30000;
  EXPECT_GT(pictures, 2.7);
  EXPECT_LT(pictures, 4.0);
  // The file lasts as long as its longest stream: the track ends within a frame of the pictures.
  EXPECT_LT(j.duration, pictures + 0.6) << "the pause is not in the file";
  const riffwalk::Bytes f = mwrig::mcopy(card.img, "DCIM/100MEDIA/" + name);
  std::string err;
  const std::vector<riffwalk::Chunk> v = riffwalk::riff(f, &err);
  ASSERT_EQ(err, "");
  const riffwalk::Chunk* strh = riffwalk::chunk(v, "AVI /hdrl/strl/strh", 1);
  ASSERT_NE(strh, nullptr);
  EXPECT_EQ(riffwalk::cc(f, strh->at + 12), "gps ");
  std::vector<uint32_t> taken;
  for (const riffwalk::Chunk& k : v)
    if (k.id == "01gp")
      taken.push_back(static_cast<uint32_t>(
          std::stoul(std::string(reinterpret_cast<const char*>(&f[k.at + 8]), 8))));
  ASSERT_GE(taken.size(), 4u) << last;
  size_t before = 0, after = 0;
  for (size_t k = 0; k < taken.size(); ++k) {
    if (k) {
      EXPECT_GT(taken[k], taken[k - 1]) << "in the order they were taken";
    }
    EXPECT_FALSE(taken[k] > pause_ms + 100 && taken[k] + 100 < resume_ms)
        << "frame " << k << " taken at " << taken[k] << " ms, paused from " << pause_ms
        << " to " << resume_ms;
    (taken[k] <= pause_ms + 100 ? before : after) += 1;
  }
  EXPECT_GE(before, 2u);
  EXPECT_GE(after, 2u) << "the frames go on in the same file";
  EXPECT_EQ(riffwalk::le32_at(f, strh->at + 40), taken.size()) << "the header counts them";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}
