// The movie recorder's mux contexts on the full image: a main and a second stream sharing one
// video object, run by the mux manager's task from its frame notices, named through the DCF on
// the card; and the handler's answers by request word and context state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "avboard.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "ff.h"
#include "kernel.h"
#include "mqueue.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mw/resource.h"
#include "mwboard.h"
#include "mwrig.h"
#include "ucode/ucode_gen.h"

using mwboard::count_of;
using namespace avboard;

namespace {

constexpr uint32_t RING = 64;

iavobj_t* obj(uint32_t id) { return const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[id - 1]); }

// A video object of the encoder's role; the second stream's frames carry the top bit.
struct Video {
  uint32_t id = 0, seq = 0;
  int32_t most = 0;  // the most descriptors it ever held
  Video() {
    id = iavobj_create(0x10000, RING * 16);
    iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, id);
  }
  ~Video() { iavobj_delete(id); }
  // A picture of `type` (1 IDR, 3 P) at 3000 ticks of 90 kHz after the one before.
  void add(uint32_t stream, bool eos = false, uint32_t type = 3) {
    bits_info_t d{};
    d.frame_num = eos ? 0xFFFFFFFFu : (++seq) | (stream == 1 ? 0x80000000u : 0);
    d.aux = seq * 3000;
    d.start_addr = iavobj_get_bits_base(id) + (seq % RING) * 64;
    d.size_flags = bits_size_flags(eos ? BITS_PIC_EOS : 32, type);
    iavobj_add_desc(id, &d);
    most = std::max(most, iavobj_get_avail_desc_count(id));
  }
  int32_t avail() const { return iavobj_get_avail_desc_count(id); }
};

// The test's movie step: the firmware's naming, and every frame taken noted per stream.
struct Taken {
  std::vector<uint32_t> frames[2];
  std::string names[2];
  std::vector<std::string> all_names[2];
} taken;

int32_t test_step(av_mux_ctx* x, uint32_t) {
  const uint32_t s = x->media().head.stream_index;
  if (x->base.state == 1 || x->base.state == 3) {
    if (av_mux_name_file(x, x->media().head.name) < 0) return 0x82;
    taken.names[s] = narrow(x->media().head.name);
    taken.all_names[s].push_back(taken.names[s]);
    x->base.state = 5;
  }
  for (;;) {
    // Through the table the muxers are given, as a muxer takes its frames.
    const fmt_mmgr_ops_t* mux = fmt_mux_mmgr();
    bits_info_t* d = nullptr;
    const int32_t rc = mux->copy_index_desc(&x->media(), 1, &d);
    if (rc == MMGR_FRAME_NONE) return 0;
    if (rc != MMGR_FRAME_OK && rc != MMGR_FRAME_EOS) return rc;
    mux->inc_index_count(&x->media());
    if (rc == MMGR_FRAME_EOS) {
      x->base.state = x->base.state == 4 ? 2 : MMGR_CTX_ENDED;
      return 0;
    }
    taken.frames[s].push_back(d->frame_num);
  }
}
constexpr av_movie_file_ops TEST_OPS{nullptr, test_step, nullptr};

void notice() { snd_mqueue(mmgr_queue(), 0x50000000, 0, 0); }

// Waits (in the board's time) until the manager's task emptied the object.
void settle(const Video& v) {
  for (int n = 0; n < 1000 && v.avail() > 0; ++n) dly_tsk(1);
}

struct Pair {
  av_mux_ctx* main = nullptr;
  av_mux_ctx* second = nullptr;
};
Pair open_pair(Video& v) {
  av_private_context* c = mw_av_rec_instance(0);
  static const uint16_t MP4[5] = {u'M', u'P', u'4', 0, 0};
  std::copy(MP4, MP4 + 5, c->movie_cfg[0].ext);
  std::copy(MP4, MP4 + 5, c->movie_cfg[1].ext);
  Pair p{av_mux_open_movie(c->movie_cfg[0], 0, 0), av_mux_open_movie(c->movie_cfg[1], 0, 1)};
  for (av_mux_ctx* x : {p.main, p.second})
    if (x) x->media().movie.video_obj = obj(v.id);
  if (p.main) p.main->base.role = 1;
  if (p.second) p.second->base.role = 2;
  return p;
}

}  // namespace

// Main and second stream on one video object: each context gets exactly its stream's frames in
// order, the ring is given back as it goes, and the names come from the DCF.
TEST(AvMux, TwoStreamsShareTheVideoObject) {
  mwrig::CardRig card(64 * mwrig::MiB);
  std::vector<uint32_t> want[2];
  int32_t most = 0, left = -1;
  std::vector<uint32_t> ev;
  taken = Taken{};
  ASSERT_TRUE(card.rig->on_task([&] {
    dcf_root_on_d();
    av_mux_set_file_ops(&TEST_OPS);
    mwrig::record_events();
    Video v;
    const Pair p = open_pair(v);
    ASSERT_NE(p.main, nullptr);
    ASSERT_NE(p.second, nullptr);
    mmgr_post(MMGR_MSG_MOVIE_START);
    uint32_t rnd = 12345;
    for (int k = 0; k < 5 * static_cast<int>(RING); ++k) {
      rnd = rnd * 1103515245 + 12345;
      const uint32_t s = (rnd >> 16) % 3 == 0 ? 1 : 0;
      v.add(s);
      want[s].push_back(v.seq | (s ? 0x80000000u : 0));
      if (k % 5 == 4) {
        notice();
        settle(v);
      }
    }
    v.add(0, true);
    notice();
    settle(v);
    for (int n = 0; n < 100 && mmgr_run_list(nullptr, 0) > 0; ++n) dly_tsk(1);
    most = v.most;
    left = v.avail();
    ev = mwrig::events;
    av_mux_set_file_ops(nullptr);
  }));
  EXPECT_EQ(taken.frames[0], want[0]);
  EXPECT_EQ(taken.frames[1], want[1]);
  EXPECT_LT(most, static_cast<int32_t>(RING));
  EXPECT_EQ(left, 0);
  EXPECT_EQ(taken.names[0], "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
  EXPECT_EQ(taken.names[1], "D:\\DCIM\\100MEDIA\\QOVA0001_SMALL.MP4");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), MMGR_EV_CTX_DONE), 2) << "both contexts ended";
}

// The handler's answers: a start while running is only logged; a second switch before the first
// was used gives 0x85 and frees its request slot; a paused context resumes, a running one pauses.
TEST(AvMux, HandlerByWordAndState) {
  mwrig::CardRig card(64 * mwrig::MiB);
  struct {
    uint8_t after_start = 0, after_pause = 0, after_resume = 0;
    int32_t first = -1, second = -1;
    uint8_t slot_used = 1;
    uint32_t pending = 0;
    int32_t eleventh = 0;
  } seen;
  ASSERT_TRUE(card.rig->on_task([&] {
    Video v;
    const Pair p = open_pair(v);
    ASSERT_NE(p.main, nullptr);
    av_mux_ctx* x = p.main;
    const int32_t slot = x->base.mark_slot;
    x->base.state = 5;
    av_rec_mux_handler(MMGR_MSG_MOVIE_START, 0, slot, 0);
    seen.after_start = x->base.state;
    av_rec_mux_handler(MMGR_MSG_MOVIE_PAUSE, 0, slot, 0);
    seen.after_pause = x->base.state;
    x->base.state = 2;
    av_rec_mux_handler(MMGR_MSG_MOVIE_RESUME, 0, slot, 0);
    seen.after_resume = x->base.state;
    mmgr_request* r0 = mmgr_request_slot(0);
    mmgr_request* r1 = mmgr_request_slot(1);
    *r0 = mmgr_request{21, 10, 1, 1};
    *r1 = mmgr_request{27, 10, 0, 1};
    seen.first = av_rec_mux_handler(MMGR_MSG_SWITCH_FORMAT, x->base.ctx_id, slot, 0);
    seen.pending = x->pending.a;
    seen.second = av_rec_mux_handler(MMGR_MSG_SWITCH_FORMAT, x->base.ctx_id, slot, 1);
    seen.slot_used = static_cast<uint8_t>(r0->in_use | r1->in_use);
    // Two contexts hold marks; the manager marks eight at most.
    std::vector<av_mux_ctx*> more;
    for (int k = 0; k < 10; ++k)
      more.push_back(av_mux_open_movie(mw_av_rec_instance(0)->movie_cfg[0], 0, 0));
    seen.eleventh = static_cast<int32_t>(std::count(more.begin(), more.end(), nullptr));
    for (av_mux_ctx* m : more)
      if (m) av_mux_close(&m->base);
    av_mux_close(&p.main->base);
    av_mux_close(&p.second->base);
  }));
  EXPECT_EQ(seen.after_start, 5) << "a start while running is ignored";
  EXPECT_EQ(seen.after_pause, 4);
  EXPECT_EQ(seen.after_resume, 3);
  EXPECT_EQ(seen.first, 0);
  EXPECT_EQ(seen.pending, 21u);
  EXPECT_EQ(seen.second, 0x85);
  EXPECT_EQ(seen.slot_used, 0) << "both request slots are free again";
  EXPECT_EQ(seen.eleventh, 4) << "two held, six more marks, then none";
  const std::string tap = card.rig->board().log_tap();
  EXPECT_GE(count_of(tap, "mw/recorder/avrecorder/av_mux.cpp:"), 2u) << tap;
}

namespace {

// The frame numbers of one stream (in coding order, the stream's bit taken off) are every number
// of a run once: none lost, none twice.
bool whole_run(std::vector<uint32_t> v) {
  for (uint32_t& f : v) f &= 0x7FFFFFFF;
  std::sort(v.begin(), v.end());
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] != v[i - 1] + 1) return false;
  return true;
}

}  // namespace

// The pipe asked for the record state through AMP_recorder_cmd: the DSP model encodes the main
// and the second stream into one video object, each mux context gets its own stream's frames in
// order, the ring never runs out, and the files are named by the DCF.
TEST(AvMux, RecordingOnTheBoardWithTwoStreams) {
  mwrig::CardRig card(64 * mwrig::MiB);
  // Booted for video-only recording: the movie's audio mode 0 becomes 1.
  card.rig.reset();
  CardSpec spec;
  spec.image = card.img;
  spec.speed = "instant";
  card.rig =
      std::make_unique<mwrig::Rig>(spec, std::string(sim::DEFAULT_CMDLINE) + " mwaudio=disable");
  uint8_t audio_mode = 0xFF;
  int32_t record_owner = -1;
  uint8_t recording = 0, after = 0xFF;
  taken = Taken{};
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = board_movie(&TEST_OPS);
    c->audio_mode = 0;
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    recording = pipe_state();
    audio_mode = c->audio_mode;
    dly_tsk(3000);
    go(MW_REC_TO_PREVIEW);
    after = pipe_state();
    uint32_t res = 6;  // one of the recording's resources, taken for a movie with sound
    record_owner = mw_res_get_owner(&res);
    go(MW_REC_TO_IDLE);
    av_mux_set_file_ops(nullptr);
  }));
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(recording, REC_ST_MRECORD);
  EXPECT_EQ(audio_mode, 1);
  EXPECT_EQ(record_owner, 0) << "no recording resource taken for a video-only movie";
  EXPECT_EQ(count_of(tap, " --> force video only record"), 1u);
  EXPECT_EQ(after, REC_ST_PREVIEW);
  EXPECT_GT(taken.frames[0].size(), 60u) << tap.substr(tap.size() > 3000 ? tap.size() - 3000 : 0);
  EXPECT_GT(taken.frames[1].size(), 60u);
  EXPECT_TRUE(whole_run(taken.frames[0]));
  EXPECT_TRUE(whole_run(taken.frames[1]));
  for (uint32_t f : taken.frames[0]) EXPECT_EQ(f >> 31, 0u);
  for (uint32_t f : taken.frames[1]) EXPECT_EQ(f >> 31, 1u);
  EXPECT_EQ(taken.names[0], "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
  EXPECT_EQ(taken.names[1], "D:\\DCIM\\100MEDIA\\QOVA0001_SMALL.MP4");
  EXPECT_EQ(count_of(tap, "overlap"), 0u);
  EXPECT_EQ(count_of(tap, "UNSAVED_OVER_THRESHOLD"), 0u);
}

// A movie context pre-records through the pre-record muxer, which keeps a second of frames from
// a key frame on; at the trigger those frames and every later one reach the context, none lost,
// none twice.
TEST(AvMux, PrerecordSpanReachesTheMovieAtTheTrigger) {
  mwrig::CardRig card(64 * mwrig::MiB);
  constexpr uint32_t GOP = 15, TRIGGER = 100, AFTER = 30;
  std::vector<uint32_t> got;
  uint32_t first = 0;
  uint8_t state_before = 0xFF;
  taken = Taken{};
  ASSERT_TRUE(card.rig->on_task([&] {
    dcf_root_on_d();
    av_movie_file_ops ops = TEST_OPS;
    ops.prerecord = av_mux_prerecord_feed;
    static av_movie_file_ops installed;
    installed = ops;
    av_mux_set_file_ops(&installed);
    Video v;
    av_private_context* c = mw_av_rec_instance(0);
    static const uint16_t MP4[5] = {u'M', u'P', u'4', 0, 0};
    std::copy(MP4, MP4 + 5, c->movie_cfg[0].ext);
    av_mux_ctx* x = av_mux_open_movie(c->movie_cfg[0], 0, 0);
    ASSERT_NE(x, nullptr);
    fmt_movie_info_t& m = x->media().movie;
    m.video_obj = obj(v.id);
    m.video_type = 1;
    m.time_scale = m.pts_clock = 90000;
    m.frame_tick = 3000;
    m.video_tick = 3000.0;
    m.rate_divisor = 1;
    m.rate_factor = 1.0;
    m.m = 1;
    m.n = GOP;
    m.idr_interval = 1;
    x->prerecording = 1;
    x->prerecord_frames = 30;  // one second
    for (uint32_t k = 0; k < TRIGGER; ++k) {
      v.add(0, false, k % GOP == 0 ? 1 : 3);
      notice();
      dly_tsk(2);
    }
    state_before = x->base.state;
    mmgr_post(MMGR_MSG_MOVIE_START);
    for (uint32_t k = TRIGGER; k < TRIGGER + AFTER; ++k) {
      v.add(0, false, k % GOP == 0 ? 1 : 3);
      notice();
      dly_tsk(2);
    }
    v.add(0, true);
    notice();
    settle(v);
    for (int n = 0; n < 100 && mmgr_run_list(nullptr, 0) > 0; ++n) dly_tsk(1);
    got = taken.frames[0];
    av_mux_set_file_ops(nullptr);
  }));
  EXPECT_EQ(state_before, 0) << "pre-recording until the trigger";
  ASSERT_FALSE(got.empty());
  first = got.front();
  EXPECT_EQ((first - 1) % GOP, 0u) << "the hand-over starts at a key frame: " << first;
  // The span kept: the key frame within the last second before the trigger.
  const uint32_t kept = TRIGGER - first + 1;
  EXPECT_GT(kept, 30 - GOP);
  EXPECT_LE(kept, 30u);
  std::vector<uint32_t> want;
  for (uint32_t f = first; f <= TRIGGER + AFTER; ++f) want.push_back(f);
  EXPECT_EQ(got, want) << "every frame from the key frame on, once";
  EXPECT_EQ(taken.names[0], "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
}

// A pause ends the files at the encoder's end of stream and keeps the contexts; a resume starts
// the encoder again and each context opens its next file.
TEST(AvMux, PauseAndResumeOnTheBoard) {
  mwrig::CardRig card(64 * mwrig::MiB);
  size_t at_pause[2] = {}, still[2] = {}, at_end[2] = {};
  int32_t pause_rc = -1, resume_rc = -1;
  uint8_t state = 0xFF;
  taken = Taken{};
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = board_movie(&TEST_OPS);
    c->audio_mode = 1;
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    dly_tsk(2000);
    pause_rc = rec_pause_movie_recorder(c);
    dly_tsk(200);
    for (int s = 0; s < 2; ++s) at_pause[s] = taken.frames[s].size();
    dly_tsk(1000);
    for (int s = 0; s < 2; ++s) still[s] = taken.frames[s].size();
    resume_rc = rec_resume_movie_recorder(c, 0);
    dly_tsk(2000);
    state = pipe_state();
    go(MW_REC_TO_PREVIEW);
    for (int s = 0; s < 2; ++s) at_end[s] = taken.frames[s].size();
    go(MW_REC_TO_IDLE);
    av_mux_set_file_ops(nullptr);
  }));
  EXPECT_EQ(pause_rc, 0);
  EXPECT_EQ(resume_rc, 0);
  EXPECT_EQ(state, REC_ST_MRECORD);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_GT(at_pause[s], 30u);
    EXPECT_EQ(still[s], at_pause[s]) << "nothing while paused";
    EXPECT_GT(at_end[s], at_pause[s] + 30) << "frames again after the resume";
    ASSERT_EQ(taken.all_names[s].size(), 2u) << "a file before the pause, another after";
    EXPECT_NE(taken.all_names[s][0], taken.all_names[s][1]);
  }
  EXPECT_EQ(taken.all_names[0][0], "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
  EXPECT_EQ(taken.all_names[0][1], "D:\\DCIM\\100MEDIA\\QOVA0002.MP4");
  EXPECT_EQ(taken.all_names[1][1], "D:\\DCIM\\100MEDIA\\QOVA0002_SMALL.MP4");
}
