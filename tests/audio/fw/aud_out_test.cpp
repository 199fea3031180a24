// The output task on the board: decoded frames handed to it as the decode task hands them (frame
// records on the shared frame queue, 0x1400 each), played through its ring to the codec chip's
// speaker; what it tells the decoder is read from the decoder's command queue, which a test queue
// stands in for.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "aud_test.h"
#include "audio/aud_play.h"
#include "audio/aud_settings.h"
#include "audio/postprocess.h"

namespace {

using namespace audtest;

constexpr uint32_t SPF = 1024;
constexpr uint32_t FRAME_BYTES = 4 * SPF;  // a slot of the decode ring with 16-bit slots
constexpr int16_t LEFT = 8000, RIGHT = -8000;

struct Rig {
  int16_t real_dec_q = -1;
  uint32_t posted = 0;
  std::vector<uint16_t> to_dec;  // the codes the decoder was sent, in order

  void up(uint16_t step_in = 0x4000) {
    input::system_up();
    aud_init();
    aud_set_i2s_slot_mode(0);  // 16-bit slots: one word a stereo frame, 500 ms steps unhalved
    tlv320aic31_set_dac_volume(0);
    static VP_INT qarea[AUD_CMDQ_ENTRIES];
    const T_CDTQ cq{0, AUD_CMDQ_ENTRIES, qarea};
    aud_task_ids_t& dec = *aud_task_ids(0);
    real_dec_q = dec.cmd_q;
    dec.cmd_q = static_cast<int16_t>(acre_dtq(&cq));
    aout_state_t& o = *aud_aout();
    o.samples_per_frame = SPF;
    o.sound_only = 1;
    o.frame_ticks = 1920;
    aud_adec()->samples_per_frame = SPF;
    aud_adec()->out_channels = 2;
    o.step_in = step_in;
    o.step_out = 0x2000;
    ASSERT_EQ(aud_alloc_dec_flow_mem(), 0);
    send(0x400);
    dly_tsk(5);
    ASSERT_EQ(aud_get_aout_state(), 1);
  }
  static void send(uint16_t code) {
    const aud_task_ids_t& o = *aud_task_ids(3);
    ASSERT_EQ(aud_send_msg(o.cmd_q, o.msg_pool, code, 0, 0), 0);
  }
  // n constant frames into the decode ring, the last one marked the stream's end when asked.
  void feed(uint32_t n, bool last = false) {
    for (uint32_t k = 0; k < n; ++k, ++posted) {
      auto* pcm = reinterpret_cast<uint32_t*>(aud_ctx()->dec_ring + (posted % 16) * FRAME_BYTES);
      for (uint32_t i = 0; i < SPF; ++i)
        pcm[i] = static_cast<uint16_t>(LEFT) | uint32_t{static_cast<uint16_t>(RIGHT)} << 16;
      const aud_frame_info_t f{
          posted, posted * 1920, 0, dram_phys(pcm), 0, 0, last && k + 1 == n ? 1u : 0u};
      uint32_t st = 0;
      ASSERT_EQ(aud_frame_post(0, f, &st, 1), 0);
      send(0x1400);
    }
  }
  // The codes sent to the decoder since the last look.
  void collect() {
    const aud_task_ids_t& dec = *aud_task_ids(0);
    VP_INT w = 0;
    while (prcv_dtq(dec.cmd_q, &w) == E_OK) {
      auto* m = reinterpret_cast<audio_msg_t*>(w);
      to_dec.push_back(m->code);
      rel_mpl(dec.msg_pool, m);
    }
  }
  size_t count(uint16_t code) const { return std::count(to_dec.begin(), to_dec.end(), code); }
  // Waits in 5 ms steps, collecting, until the output is in `state` (at most `ms`).
  bool wait_state(uint8_t state, uint32_t ms = 2000) {
    for (uint32_t t = 0; t < ms; t += 5) {
      collect();
      if (aud_get_aout_state() == state) return true;
      dly_tsk(5);
    }
    return false;
  }
  void down() {
    collect();
    aud_task_ids(0)->cmd_q = real_dec_q;
  }
};

std::vector<int16_t> left_of(const std::vector<int16_t>& p) {
  std::vector<int16_t> l;
  for (size_t i = 0; i < p.size(); i += 2) l.push_back(p[i]);
  return l;
}

// What each way through the states leaves: its end state, the underrun bit, and what the decoder
// was told.
struct Case {
  const char* name;
  uint32_t frames;  // queued before the start
  bool last;        // the last of them ends the stream
  uint32_t more;    // fed after the start, one a block
  uint16_t action;  // sent after 6 blocks (0: none)
  uint8_t end_state;
  bool underrun;
  size_t stops_min;  // 0x4100 at least
  size_t stopped;    // 0x4102 exactly
  size_t paused;     // 0x4106 exactly
};

TEST(AudioOutput, EachWayThroughTheStatesEndsWhereItShould) {
  const Case cases[] = {
      // No frame at the start: one silent block with the stop bit; drained back to ready.
      {"empty start", 0, false, 0, 0, 1, true, 1, 1, 0},
      // A short stream played to its last frame, then drained.
      {"to the end", 8, true, 0, 0, 1, true, 1, 1, 0},
      // Frames run out: silence blocks while playing, the decoder asked for more.
      {"underrun", 4, false, 0, 0, 2, true, 0, 0, 0},
      // Stop with frames still coming: a fade-out, then the ring ends.
      {"stop", 4, false, 30, 0x403, 1, false, 1, 1, 0},
      // Stop with nothing queued: the de-click ramp ends the ring.
      {"stop dry", 4, false, 0, 0x403, 1, true, 1, 1, 0},
      // Pause: the ring ends, the decoder hears it paused.
      {"pause", 4, false, 30, 0x40A, 12, false, 1, 0, 1},
      // Mute keeps playing (silently).
      {"mute", 4, false, 30, 0x407, 10, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Rig r;
    uint32_t status = 0;
    uint8_t state = 0xFF;
    drv::run([&] {
      r.up();
      r.feed(c.frames, c.last);
      dly_tsk(5);
      Rig::send(0x1401);
      for (uint32_t b = 0; b < 12; ++b) {
        if (2 * b < c.more && aud_aout()->queued < 8) r.feed(2);
        if (b == 6 && c.action) Rig::send(c.action);
        dly_tsk(21);
        r.collect();
      }
      if (c.end_state != 2 && c.end_state != 10) r.wait_state(c.end_state);
      dly_tsk(30);
      state = aud_get_aout_state();
      status = aud_ctx()->aout_status;
      r.down();
    });
    EXPECT_EQ(state, c.end_state) << c.name;
    EXPECT_EQ((status & 0x08000000) != 0, c.underrun) << c.name << std::hex << " " << status;
    EXPECT_EQ(status & AUD_ST_REFUSED, 0u) << c.name;
    EXPECT_GE(r.count(0x4100), c.stops_min) << c.name;
    EXPECT_EQ(r.count(0x4102), c.stopped) << c.name;
    EXPECT_EQ(r.count(0x4106), c.paused) << c.name;
    // Every frame played was reported consumed, and each report asked for more.
    EXPECT_EQ(r.count(0x4101) > 0, c.frames > 0) << c.name;
    if (std::string(c.name) != "underrun" && std::string(c.name) != "mute") {
      EXPECT_LE(r.count(0x4101), size_t{c.frames + c.more}) << c.name;
    }
  }
}

// The speaker hears the fade-in in the step's increments, then the frames at full gain; the played
// time advances in 500 ms steps; a stop during the fade-in fades out from where the fade had got.
TEST(AudioOutput, FadeInTimeStepsAndAStopFromTheGainReached) {
  std::vector<int16_t> played;
  std::vector<uint32_t> times;
  drv::run([&] {
    Rig r;
    r.up();
    r.feed(4);
    Rig::send(0x1401);
    for (uint32_t b = 0; b < 60; ++b) {
      if (aud_aout()->queued < 8) r.feed(2);
      dly_tsk(21);
      uint32_t ms = 0;
      aud_get_play_time_ms(&ms);
      times.push_back(ms);
      r.collect();
    }
    Rig::send(0x403);
    ASSERT_TRUE(r.wait_state(1));
    codec().flush();
    played = codec().played();
    r.down();
  });
  // 0x4000 a frame: half gain on the first frame, full from the second.
  const std::vector<int16_t> l = left_of(played);
  size_t at = 0;
  while (at < l.size() && l[at] == 0) ++at;
  ASSERT_LT(at + 3 * SPF, l.size());
  EXPECT_EQ(l[at], (LEFT * 0x4000) >> 15);
  EXPECT_EQ(l[at + SPF - 1], (LEFT * 0x4000) >> 15);
  EXPECT_EQ(l[at + SPF], (LEFT * 0x7FFF) >> 15);
  // Whole blocks, no gap: every sample between the fade-in and the fade-out is at full gain.
  size_t full = at + SPF;
  while (full < l.size() && l[full] == (LEFT * 0x7FFF) >> 15) ++full;
  EXPECT_GE(full - at, 55 * SPF);
  // 1024 words a frame, 24000 a step.
  uint32_t prev = 0;
  for (uint32_t ms : times) {
    EXPECT_EQ(ms % 500, 0u);
    EXPECT_LE(ms - prev, 500u);
    prev = ms;
  }
  EXPECT_GE(prev, 1000u);

  // Fade-in at 0x0800 a frame, stopped after a few frames: the fade-out never rises above the
  // gain the fade-in had reached.
  drv::run([&] {
    Rig r;
    r.up(0x0800);
    r.feed(8);
    Rig::send(0x1401);
    dly_tsk(60);
    const int16_t reached = postproc_config.gain;
    Rig::send(0x403);
    r.feed(8);
    ASSERT_TRUE(r.wait_state(1));
    codec().flush();
    const std::vector<int16_t> s = left_of(codec().played());
    const auto peak = *std::max_element(s.begin(), s.end());
    EXPECT_LT(reached, 0x4000);
    EXPECT_LE(peak, (LEFT * (reached + 2 * 0x800)) >> 15);
    r.down();
  });
}

// A stop with nothing queued ramps from the last sample to silence, 16 a frame.
TEST(AudioOutput, DeclickRampsFromTheLastSample) {
  std::vector<int16_t> l;
  drv::run([&] {
    Rig r;
    r.up(0x7FFF);
    r.feed(3);
    Rig::send(0x1401);
    dly_tsk(21 * 2);
    Rig::send(0x403);
    ASSERT_TRUE(r.wait_state(1));
    codec().flush();
    l = left_of(codec().played());
    r.down();
  });
  // The ramp starts one step below the last sample played (silence may have been played since,
  // while no frame came).
  const int16_t full = (LEFT * 0x7FFF) >> 15;
  size_t at = std::find(l.begin(), l.end(), full) - l.begin();
  while (at < l.size() && l[at] != full - 16) ++at;
  ASSERT_LT(at + 500, l.size());
  for (size_t k = 0; k < 499; ++k) ASSERT_EQ(l[at + k], full - 16 * int(k + 1)) << k;
  EXPECT_EQ(l[at + 499], 0);
}

// Pause and resume, mute and unmute move through their states; the resumed playback goes on
// with the frames still queued.
TEST(AudioOutput, PauseResumeMuteUnmute) {
  drv::run([&] {
    Rig r;
    r.up();
    r.feed(6);
    Rig::send(0x1401);
    dly_tsk(30);
    Rig::send(0x407);
    dly_tsk(100);
    r.collect();
    EXPECT_EQ(aud_get_aout_state(), 10);
    EXPECT_EQ(r.count(0x4103), 1u);
    r.feed(8);
    Rig::send(0x408);
    dly_tsk(10);
    EXPECT_EQ(aud_get_aout_state(), 2);
    r.collect();
    EXPECT_EQ(r.count(0x4104), 1u);
    Rig::send(0x40A);
    ASSERT_TRUE(r.wait_state(12));
    EXPECT_EQ(r.count(0x4106), 1u);
    EXPECT_EQ(aud_get_aout_tx_on(), 0);
    r.feed(6);
    aud_aout_enable();
    Rig::send(0x1404);
    dly_tsk(50);
    EXPECT_EQ(aud_get_aout_state(), 2);
    EXPECT_EQ(aud_get_aout_tx_on(), 1);
    EXPECT_EQ(aud_aout()->started, 1);
    EXPECT_EQ(aud_ctx()->aout_status & AUD_ST_REFUSED, 0u);
    r.down();
  });
}

// The A/V verdict on a finished block: sound behind the video by more than the window asks for one
// skip, ahead of it for one repeat (until the repeated frame comes back), and neither is asked for
// again before the frames already on their way have played; without a video time stamp nothing.
TEST(AudioOutput, AvVerdictAsksForOneSkipOrRepeatAtATime) {
  constexpr uint32_t A = 19200, W = 1920 + 960, NONE = 0xFFFFFFFF;
  struct Verdict {
    const char* name;
    uint32_t offset, vpts;
    uint8_t once, settle, skip_before;
    uint8_t skip, repeat, once_after, settle_after;
    uint32_t late, early;
  };
  const Verdict cases[] = {
      {"in step", 0, A, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"in step clears a request", 0, A + W, 0, 0, 1, 0, 0, 0, 0, 0, 0},
      {"in step with the sync offset", 1000, A - 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"behind", 0, A + W + 1, 0, 0, 0, 1, 0, 0, 7, 1, 0},
      {"behind while settling", 0, A + W + 1, 0, 3, 0, 0, 0, 0, 2, 1, 0},
      {"ahead", 0, A - W - 1, 0, 0, 0, 0, 1, 1, 7, 0, 1},
      {"ahead, a repeat on its way", 0, A - W - 1, 1, 0, 0, 0, 0, 1, 0, 0, 0},
      {"no video", 0, NONE, 0, 3, 0, 0, 0, 0, 3, 0, 0},
  };
  for (const Verdict& c : cases) {
    aout_state_t& o = *aud_aout();
    o.frame_ticks = 1920;
    o.queued = 2;
    o.once = c.once;
    o.settle = c.settle;
    o.skip_req = c.skip_before;
    o.repeat_req = 0;
    o.late_count = o.early_count = 0;
    aud_ctx()->sync_offset = c.offset;
    aout_av_decide(A, c.vpts);
    EXPECT_EQ(o.skip_req, c.skip) << c.name;
    EXPECT_EQ(o.repeat_req, c.repeat) << c.name;
    EXPECT_EQ(o.once, c.once_after) << c.name;
    EXPECT_EQ(o.settle, c.settle_after) << c.name;
    EXPECT_EQ(o.late_count, c.late) << c.name;
    EXPECT_EQ(o.early_count, c.early) << c.name;
  }
}

}  // namespace
