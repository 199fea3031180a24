// The encode and decode message flows on messages the test writes into the result queue as the
// DSP would: frame notifications by threshold, counter resets, lost sends kept for later, run-out,
// PTS jumps, pause, end of stream and its drain on a lost or full ring, still and Motion JPEG
// sessions, decode errors, PTS windows, captures during playback, and the audio starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_api.h"
#include "dsp/iav_intr.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dsptest.h"
#include "irq.h"
#include "mqueue.h"

namespace {

using Note = std::vector<uint32_t>;  // code, p1, p2

struct Flow {
  uint32_t rq = 0;  // ARM address of the result queue
  uint32_t slot = 0;
  uint32_t video = 0, jpeg = 0, dec = 0;
  int fq = 0, oq = 0;  // frame and run-out queues

  void start() {
    systest::system_start();
    irq_table_init();
    ASSERT_EQ(iavobj_init(16u << 20), 0);
    ASSERT_EQ(iav_intr_init(), 0);
    void* raw = nullptr;
    void* a = nullptr;
    ASSERT_EQ(get_align_buf(&a, &raw, IAV_RQ_SIZE, 32, 0), 0);
    std::memset(a, 0, IAV_RQ_SIZE);
    rq = dram_phys(a);
    iav_set_result_queue(rq, IAV_RQ_SIZE, IAV_MSG_SLOT);
    video = iavobj_create(0x100000, 256 * 16);
    jpeg = iavobj_create(0x100000, 64 * 16);
    dec = iavobj_create(0x100000, 64 * 16);
    ASSERT_NE(video * jpeg * dec, 0u);
    fq = acre_mqueue(4);
    oq = acre_mqueue(8);
    ASSERT_GT(fq, 0);
    ASSERT_GT(oq, 0);
    iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, video);
    iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, jpeg);
    iav_set_dsp_op_mode(ENCODE_MODE);
  }
  uint8_t* msg() { return static_cast<uint8_t*>(dram_ptr(rq + slot * IAV_MSG_SLOT)); }
  void next() { slot = (slot + 1) % (IAV_RQ_SIZE / IAV_MSG_SLOT); }

  // One encode message; every field not given says "nothing new".
  struct Enc {
    uint8_t op = VIDEO_MODE, state = ENC_BUSY_STATE, cap = 0;
    uint32_t total = 0, jpeg = 0, thumb = 0, pts = 0, error = 0;
    uint32_t raw = DSP_ADDR_NONE, enc_y = DSP_ADDR_NONE, stat = DSP_ADDR_NONE;
  };
  uint32_t enc(const Enc& e) {
    using namespace iav_enc_msg;
    uint8_t* m = msg();
    std::memset(m, 0, IAV_MSG_SLOT);
    for (uint32_t off : {AAA_FIFO, RAW_ADDR, THUMB_Y, THUMB_UV, ENC_Y, ENC_UV, PREV_Y, PREV_UV})
      put_le32(m + off, DSP_ADDR_NONE);
    put_le32(m + AAA_FIFO, e.stat);
    put_le32(m + RAW_ADDR, e.raw);
    put_le32(m + ENC_Y, e.enc_y);
    put_le32(m + TOTAL_H264, e.total);
    put_le32(m + TOTAL_JPEG, e.jpeg);
    put_le32(m + TOTAL_THUMB, e.thumb);
    m[OP_MODE] = e.op;
    m[STATE] = e.state;
    m[CAP_STATE] = e.cap;
    put_le32(m + PTS, e.pts);
    put_le32(m + ERROR, e.error);
    const uint32_t n = iav_encode_msg_flow(video, jpeg);
    next();
    return n;
  }

  struct Dec {
    uint8_t state = DEC_H264DEC_STATE;
    uint32_t error = 0, errors = 0, pts = 0, decoded = 0, jpeg_frames = 0, captures = 0;
    uint32_t rp = 0;  // DSP read address; 0: the object's base
  };
  void dec_msg(const Dec& d) {
    using namespace iav_dec_msg;
    uint8_t* m = msg();
    std::memset(m, 0, IAV_MSG_SLOT);
    m[STATE] = d.state;
    put_le32(m + ERROR, d.error);
    put_le32(m + ERRORS, d.errors);
    put_le32(m + PTS, d.pts);
    put_le32(m + DECODED, d.decoded);
    put_le32(m + JPEG_FRAMES, d.jpeg_frames);
    put_le32(m + JPEG_CAPTURES, d.captures);
    put_le32(m + JPEG_SIZE, 5000);
    put_le32(m + THUMB_SIZE, 700);
    put_le32(m + H264_RP, dsp_addr_of(d.rp ? d.rp : iavobj_get_bits_base(this->dec)));
    iav_decode_msg_flow();
    next();
  }

  // The DSP's descriptor in the object's next unwritten slot after `ahead` written ones.
  uint32_t written[16] = {};
  void write_desc(uint32_t obj, uint32_t frame_num, uint32_t size, uint8_t type = 3) {
    const uint32_t base = iavobj_get_desc_base(obj), len = static_cast<uint32_t>(iavobj_get_desc_len(obj));
    uint32_t& w = written[obj];
    auto* d = dram_at<bits_info_t>(base + (w % (len / 16)) * 16);
    d->frame_num = frame_num;
    d->aux = 0;
    d->start_addr = dsp_addr_of(iavobj_get_bits_base(obj) + (w * 0x100) % 0x80000);
    d->size_flags = bits_size_flags(size, type);
    ++w;
  }
  void write_eos(uint32_t obj) { write_desc(obj, 0xffffffffu, 0xffffff, 0); }

  std::vector<Note> drain(int q) {
    std::vector<Note> out;
    uint32_t a = 0, b = 0, c = 0;
    while (prcv_mqueue(q, &a, &b, &c) == 0) out.push_back({a, b, c});
    return out;
  }
};

TEST(IavFlow, VideoFramesByThresholdAndSessionEnd) {
  dsptest::run([] {
    Flow f;
    f.start();
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(f.fq), f.video, 15), 0);
    ASSERT_EQ(iavobj_set_mem_runout(static_cast<int16_t>(f.oq), f.video, 2, 50), 0);
    uint32_t total = 0;
    auto frames = [&](uint32_t n, uint32_t pts = 0) {
      for (uint32_t i = 0; i < n; ++i) f.write_desc(f.video, total + i + 1, 1000);
      total += n;
      Flow::Enc e;
      e.total = total;
      e.pts = pts;
      return f.enc(e);
    };
    // The first picture of a recording is told at once, then every 15.
    EXPECT_EQ(frames(1), 1u);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000000, 1, 0}}));
    for (int i = 0; i < 14; ++i) frames(1);
    EXPECT_TRUE(f.drain(f.fq).empty());
    frames(1);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000000, 15, 0}}));
    // The queue holds 4: the fifth report is lost and its count told with the next one.
    for (int k = 0; k < 5; ++k) frames(15);
    for (int k = 0; k < 3; ++k) frames(1);
    const auto full = f.drain(f.fq);
    ASSERT_EQ(full.size(), 4u);
    frames(12);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000000, 30, 0}}));
    // Nothing read: 50 descriptors unread sends the run-out once, not again while it stays.
    const auto runout = f.drain(f.oq);
    ASSERT_EQ(runout.size(), 1u);
    EXPECT_EQ(runout[0][0], 0x50000009u);
    EXPECT_GE(runout[0][1], 50u);
    frames(1);
    EXPECT_TRUE(f.drain(f.oq).empty());
    // Read below 50, then back to 50: told again.
    while (iavobj_get_avail_desc_count(f.video) >= 50) iavobj_remove_next_frame(f.video);
    frames(0);
    EXPECT_TRUE(f.drain(f.oq).empty());
    frames(1);
    EXPECT_EQ(f.drain(f.oq), (std::vector<Note>{{0x50000009, 50, 0}}));
    f.drain(f.fq);
    // The DSP's total falling to 0 starts the count again instead of going negative.
    total = 0;
    EXPECT_EQ(frames(0), 0u);
    EXPECT_EQ(iav_encode_msg_get()->h264_pic_counter, 0u);
    EXPECT_EQ(frames(2), 2u);
    // A PTS step above 300000 counts one jump, a step back counts too.
    const uint32_t jumps = iav_state_get()->large_pts_jumps;
    frames(0, iav_encode_msg_get()->pts_value + 300001);
    frames(0, iav_encode_msg_get()->pts_value + 300000);
    EXPECT_EQ(iav_state_get()->large_pts_jumps, jumps + 1);
    frames(0, iav_encode_msg_get()->pts_value - 3);
    EXPECT_EQ(iav_state_get()->large_pts_jumps, jumps + 2);
    // The end: every written descriptor up to the DSP's end of stream, 0xffff, the flag.
    f.drain(f.fq);
    const int32_t before = iavobj_get_avail_desc_count(f.video);
    f.write_desc(f.video, 999, 500);
    f.write_eos(f.video);
    Flow::Enc idle;
    idle.state = ENC_IDLE_STATE;
    idle.total = total;
    iav_eos_flag_clear(IAV_EOS_FLG);
    f.enc(idle);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000000, 0xffff, 0}}));
    EXPECT_EQ(iav_eos_flag_wait(IAV_EOS_FLG), 0);
    EXPECT_EQ(iavobj_get_avail_desc_count(f.video), before + 2);
    EXPECT_EQ(iav_state_get()->enc_session, 0u);
  });
}

TEST(IavFlow, PauseIsToldOnce) {
  dsptest::run([] {
    Flow f;
    f.start();
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(f.fq), f.video, 15), 0);
    Flow::Enc e;
    e.state = ENC_IDLE_STATE;
    f.enc(e);
    e.state = ENC_PAUSE_STATE;
    e.pts = 4500;
    f.enc(e);
    f.enc(e);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000040, 0, 0}}));
    EXPECT_EQ(iav_get_pause_pts(), 4500);
  });
}

// The end-of-stream drain stops where the DSP wrote nothing: a lost end of stream, or a ring
// whose every slot is written and unread, never holds the VDSP task.
TEST(IavFlow, DrainsEndWithoutEndOfStream) {
  dsptest::run([] {
    Flow f;
    f.start();
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(f.fq), f.video, 1), 0);
    Flow::Enc e;
    f.write_desc(f.video, 1, 100);
    e.total = 1;
    f.enc(e);
    f.write_desc(f.video, 2, 100);  // written, not yet counted, and no end of stream
    e.state = ENC_IDLE_STATE;
    f.enc(e);
    EXPECT_EQ(iavobj_get_avail_desc_count(f.video), 2);
    EXPECT_EQ(f.drain(f.fq).back(), (Note{0x50000000, 0xffff, 0}));
    // Every slot written: the drain takes at most one ring.
    e.state = ENC_BUSY_STATE;
    e.total = 0;
    f.enc(e);
    for (int i = 0; i < 256; ++i) f.write_desc(f.video, 10 + i, 100);
    e.total = 1;
    f.enc(e);
    e.state = ENC_IDLE_STATE;
    const uint32_t t0 = static_cast<uint32_t>(ktest::now_ms());
    f.enc(e);
    EXPECT_LE(static_cast<uint32_t>(ktest::now_ms()) - t0, 5u);
    EXPECT_LE(iavobj_get_avail_desc_count(f.video), 256);
  });
}

TEST(IavFlow, LostInputSignalClosesTheStream) {
  dsptest::run([] {
    Flow f;
    f.start();
    const int vq = acre_mqueue(4);
    iav_set_illegal_vsig_id(vq);
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(f.fq), f.video, 15), 0);
    Flow::Enc e;
    f.write_desc(f.video, 1, 100);
    e.total = 1;
    f.enc(e);
    f.write_desc(f.video, 2, 100);
    e.op = TIMER_MODE;
    f.enc(e);
    const auto n = f.drain(f.fq);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back(), (Note{0x50000000, 0xffff, 0}));
    EXPECT_EQ(f.drain(vq), (std::vector<Note>{{0x50000041, 0, 0}}));
    // The firmware's own end-of-stream descriptor follows the DSP's last picture.
    EXPECT_EQ(iavobj_get_avail_desc_count(f.video), 3);
    const auto* d = dram_at<bits_info_t>(iavobj_get_desc_base(f.video) + 2 * 16);
    EXPECT_EQ(d->frame_num, 0xffffffffu);
    EXPECT_EQ(bits_pic_size(*d), 0xffffffu);
    EXPECT_EQ(iav_state_get()->timer_request, 2u);
  });
}

TEST(IavFlow, StillSession) {
  dsptest::run([] {
    Flow f;
    f.start();
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(f.fq), f.jpeg, 2), 0);
    ASSERT_EQ(iavobj_set_mem_runout(static_cast<int16_t>(f.oq), f.jpeg, 1, 0x7fffffff), 0);
    Flow::Enc e;
    e.state = ENC_IDLE_STATE;
    f.enc(e);
    // The DSP turns to RJPEG_MODE while busy: one picture and its thumbnail.
    e.op = RJPEG_MODE;
    e.state = ENC_BUSY_STATE;
    e.jpeg = 1;
    e.thumb = 1;
    e.raw = 0x3000000;
    e.enc_y = 0x3100000;
    f.write_desc(f.jpeg, 1, 4000, 5);
    f.write_desc(f.jpeg, 1, 400, 6);
    f.enc(e);
    EXPECT_EQ(iav_state_get()->enc_session, 1u);
    EXPECT_EQ(iavobj_get_avail_desc_count(f.jpeg), 2);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000001, 2, 0}}));
    EXPECT_EQ(f.drain(f.oq), (std::vector<Note>{{0x50000002, 0, 0}, {0x50000003, 0, 0}, {0x50000004, 2, 0}}));
    // The same raw picture is not told again.
    f.enc(e);
    EXPECT_TRUE(f.drain(f.oq).empty());
    // Idle with the end of stream: IMAGE_DATA_READY at the end and the session complete.
    f.write_eos(f.jpeg);
    e.state = ENC_IDLE_STATE;
    f.enc(e);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000001, 0xffff, 0}}));
    EXPECT_EQ(f.drain(f.oq), (std::vector<Note>{{0x50000011, 0, 0}}));
    EXPECT_EQ(iavobj_get_avail_desc_count(f.jpeg), 3);
    EXPECT_EQ(iav_state_get()->enc_session, 0u);
  });
}

TEST(IavFlow, MotionJpegSession) {
  dsptest::run([] {
    Flow f;
    f.start();
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(f.fq), f.jpeg, 3), 0);
    Flow::Enc e;
    e.op = MJPEG_MODE;
    for (uint32_t i = 1; i <= 4; ++i) {
      f.write_desc(f.jpeg, i, 3000, 5);
      e.jpeg = i;
      f.enc(e);
    }
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000005, 3, 0}}));
    iav_eos_flag_clear(IAV_EOS_FLG);
    f.write_desc(f.jpeg, 5, 3000, 5);
    f.write_eos(f.jpeg);
    e.state = ENC_IDLE_STATE;
    e.jpeg = 5;
    f.enc(e);
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000005, 0xffff, 0}}));
    EXPECT_EQ(iavobj_get_avail_desc_count(f.jpeg), 6);
    EXPECT_EQ(iav_eos_flag_wait(IAV_EOS_FLG), 0);
  });
}

TEST(IavFlow, StatisticsAndAudioStart) {
  static std::vector<std::string> calls;
  calls.clear();
  dsptest::run([] {
    Flow f;
    f.start();
    static const iav_audio_ops_t ops = [] {
      iav_audio_ops_t o{};
      o.ain_start = [] { calls.push_back("ain_start"); };
      o.aout_start = [] { calls.push_back("aout_start"); };
      return o;
    }();
    iav_set_audio_ops(&ops);
    void* raw = nullptr;
    void* a = nullptr;
    ASSERT_EQ(get_align_buf(&a, &raw, 0xa00 * 2, 32, 0), 0);
    const uint32_t blk = dram_phys(a);
    Flow::Enc e;
    e.state = ENC_IDLE_STATE;
    e.stat = dsp_addr_of(blk);
    iav_arm_audio_in_start();
    f.enc(e);
    EXPECT_TRUE(calls.empty());
    e.stat = dsp_addr_of(blk + 0xa00);
    f.enc(e);
    EXPECT_EQ(calls, std::vector<std::string>{"ain_start"});
    EXPECT_EQ(iav_get_latest_stat_buf(), blk);
    // The history keeps the latest block's parts in four slots.
    std::memset(a, 0x5a, 0xa00);
    ASSERT_EQ(iav_save_stat_history(), 0);
    ASSERT_NE(iav_get_stat_history(), nullptr);
    EXPECT_EQ(iav_get_stat_history()[0], 0x5a);
    EXPECT_EQ(iav_get_stat_history()[1152], 0);
    EXPECT_EQ(iav_get_stat_history()[4608], 0x5a);
    EXPECT_EQ(iav_get_stat_history()[8960 + 255], 0x5a);
    EXPECT_EQ(iav_get_stat_history()[8960 + 256], 0);
    EXPECT_EQ(iav_api_state_get()->stat_index, 1u);
    // Playback: the audio output starts when the PTS enters its window. The time stamp the
    // audio output's ring latches is the shown picture's only while H.264 plays.
    EXPECT_EQ(iav_get_latest_pts_nolock(), 0xFFFFFFFFu) << "encoding";
    iav_set_dsp_op_mode(DECODE_MODE);
    iav_arm_audio_start2(9000, 3000);
    Flow::Dec d;
    d.pts = 8000;
    f.dec_msg(d);
    EXPECT_EQ(iav_get_latest_pts_nolock(), 8000u);
    d.state = DEC_JPEGSTILL_STATE;
    f.dec_msg(d);
    EXPECT_EQ(iav_get_latest_pts_nolock(), 0xFFFFFFFFu) << "a still";
    // A run that has shown no picture yet does not start the sound, whatever stamp it carries.
    d.state = DEC_H264DEC_STATE;
    d.pts = 10000;
    f.dec_msg(d);
    EXPECT_EQ(calls, (std::vector<std::string>{"ain_start"}));
    d.decoded = 1;
    f.dec_msg(d);
    f.dec_msg(d);
    EXPECT_EQ(calls, (std::vector<std::string>{"ain_start", "aout_start"}));
    iav_set_audio_ops(nullptr);
  });
}

TEST(IavFlow, DecodeErrorsWindowsAndCaptures) {
  dsptest::run([] {
    Flow f;
    f.start();
    iav_set_dsp_op_mode(DECODE_MODE);
    iav_set_decode_selector(1);
    iavobj_set_obj_mode(IAV_OBJ_H264_DEC, f.dec);
    const int jq = acre_mqueue(4);
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(f.fq), f.dec, 30), 0);
    ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(jq), f.jpeg, 1), 0);
    Flow::Dec d;
    for (uint32_t errs : {3u, 12u, 13u, 14u}) {
      d.error = 1;
      d.errors = errs;
      f.dec_msg(d);
    }
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000050, 1, 3}, {0x50000050, 1, 13}}));
    d.error = d.errors = 0;
    iav_set_pts_window_a(5000, 100, 1);
    iav_set_dec_thresholds(8000, 300, 1);
    for (uint32_t pts : {4000u, 4950u, 5000u, 7950u, 8100u, 8150u}) {
      d.pts = pts;
      f.dec_msg(d);
    }
    EXPECT_EQ(f.drain(f.fq), (std::vector<Note>{{0x50000022, 0, 0}, {0x50000023, 0, 0}}));
    // One capture: the picture and its thumbnail; two in one message: nothing.
    d.jpeg_frames = 1;
    f.dec_msg(d);
    EXPECT_EQ(f.drain(jq), (std::vector<Note>{{0x50000001, 2, 0}}));
    EXPECT_EQ(iavobj_get_avail_desc_count(f.jpeg), 2);
    const auto* pic = dram_at<bits_info_t>(iavobj_get_desc_base(f.jpeg));
    EXPECT_EQ(bits_flags(pic[0]) & 7, 5u);
    EXPECT_EQ(bits_pic_size(pic[0]), 5000u);
    EXPECT_EQ(bits_flags(pic[1]) & 7, 6u);
    EXPECT_EQ(pic[1].start_addr, iavobj_get_bits_limit(f.jpeg) - 0xc7ff);
    d.jpeg_frames = 3;
    f.dec_msg(d);
    EXPECT_TRUE(f.drain(jq).empty());
  });
}

}  // namespace
