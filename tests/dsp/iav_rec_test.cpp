// Recordings, still captures and playback through the operation API and the message flows on the
// DSP model: a reader task drains the buffer objects on their notifications, as the recorder and
// the players will; the saved stream is judged by ffprobe. Also the model's failures: an end of
// stream that never comes and a DSP that stops answering end every wait within its time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dsp/ucld.h"
#include "h264check.h"
#include "host.h"
#include "irq.h"
#include "ktest.h"
#include "mqueue.h"
#include "systest.h"
#include "ucode/ucode_gen.h"

namespace {

sim::Board& board() { return ktest::board(); }

void start_interface() {
  systest::system_start();
  irq_table_init();
  for (int i = 0; i < ucode::IMAGES; ++i) {
    const auto img = ucode::make_image(static_cast<ucode::Image>(i));
    std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
  }
  ucld_mark_done(UCLD_ST_UCODE);
  iav_init(0xc3500000, 0x4b00000, 0x2000000);
}

// What the reader task took out of an object.
struct Taken {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> types;
  std::vector<uint32_t> notes;  // the codes and counts it was told, in order
  int frames = 0;
  bool eos = false;
  bool done = false;
};

struct Reader {
  uint32_t obj = 0;
  int q = 0;
  Taken* out = nullptr;
};
Reader reader;

// Takes one published frame out of the object; false when none is left.
bool take_one(uint32_t obj, Taken* t) {
  if (iavobj_get_avail_desc_count(obj) <= 0) return false;
  const uint32_t a = iavobj_peek_next_frame(obj, 1);
  const bits_info_t d = *dram_at<bits_info_t>(a);
  const uint32_t size = bits_pic_size(d);
  if (size == BITS_PIC_EOS) {
    t->eos = true;
  } else {
    const uint32_t base = iavobj_get_bits_base(obj), lim = iavobj_get_bits_limit(obj);
    for (uint32_t i = 0, p = d.start_addr; i < size; ++i, p = p == lim ? base : p + 1)
      t->bytes.push_back(*dram_at<uint8_t>(p));
    t->types.push_back(bits_flags(d) & 7);
    ++t->frames;
  }
  iavobj_remove_next_frame(obj);
  return true;
}

void reader_task(VP_INT) {
  Taken* t = reader.out;
  for (;;) {
    uint32_t code = 0, n = 0, p2 = 0;
    if (rcv_mqueue(reader.q, &code, &n, &p2) != 0) break;
    t->notes.push_back(code);
    t->notes.push_back(n);
    if (n == 0xffff) {
      while (take_one(reader.obj, t)) {
      }
      break;
    }
    for (uint32_t i = 0; i < n && take_one(reader.obj, t); ++i) {
    }
  }
  t->done = true;
  ext_tsk();
}

void start_reader(uint32_t obj, int q, Taken* out) {
  reader = Reader{obj, q, out};
  const T_CTSK c = ktest::task(reader_task, 40);
  const ER_ID id = acre_tsk(&c);
  ASSERT_GT(id, 0);
  ASSERT_EQ(act_tsk(id), E_OK);
}

iav_video_preproc_rec preproc(int w, int h) {
  iav_video_preproc_rec pre{};
  pre.vin_frame_rate = 0;
  const uint16_t sizes[11] = {static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(w),
                              static_cast<uint16_t>(h), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, 0,
                              static_cast<uint16_t>(w / 2), static_cast<uint16_t>(h / 2), 0};
  std::memcpy(pre.sizes, sizes, sizeof sizes);
  return pre;
}

struct RecPlan {
  int frames = 45;
  bool lose_signal = false;
  bool omit_eos = false;
  bool hang = false;  // the DSP stops answering before the stop
};

struct RecResult {
  Taken t;
  int start = 1, stop = 1;
  int timer = 1, enter_timer = 1;
  uint32_t stop_ms = 0, timer_ms = 0, enter_ms = 0;
  std::string console;
};

// Records through the recorder's calls: set-ups, start, frames, stop.
RecResult record(const RecPlan& plan_in) {
  static RecResult res;
  res = RecResult{};
  static RecPlan plan;
  plan = plan_in;
  const ktest::Result r = ktest::run(
      [] {
        board().dsp.fail_omit_eos(plan.omit_eos);
        start_interface();
        const uint32_t video = iavobj_create(4u << 20, 0x1000);
        ASSERT_NE(video, 0u);
        const int fq = acre_mqueue(16);
        const int vsig = acre_mqueue(4);
        iav_set_illegal_vsig_id(vsig);
        iav_encode_setup_rec enc{};
        enc.channel = 3;  // sent as 0
        enc.mode = 1;
        enc.M = 1;
        enc.N = 15;
        enc.average_bitrate = 600000;
        enc.idr_interval = 1;
        enc.bits_obj = video;
        ASSERT_EQ(iav_default_cmd_config(1), 0);
        ASSERT_EQ(iav_setup_video_encode(&enc, 1), 0);
        ASSERT_EQ(iav_default_cmd_config(0), 0);
        // The notifications belong to the object in its role.
        ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(fq), video, 15), 0);
        ASSERT_EQ(iavobj_sync_of(video)->frame_thres_frames, 15u);
        if (plan.lose_signal) {
          // The video input runs, so that its loss can be seen.
          board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
          writel(VIN_BASE, 1u << 7);
        }
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        static iav_video_preproc_rec pre = preproc(320, 240);
        ASSERT_EQ(set_video_preproc(&pre), 0);
        iav_jpeg_encode_setup_rec jpeg{};
        ASSERT_EQ(dsp_jpeg_encode_setup_nofifo(&jpeg), 0);
        ASSERT_EQ(dsp_rate_control_setup(2), 0);
        const iav_fin_fout_rec fade{};
        ASSERT_EQ(dsp_video_fin_fout_setup(&fade), 0);
        start_reader(video, fq, &res.t);
        iav_encode_start_rec st{};
        st.en_loop_filter = 1;
        st.num_ref_frame = 1;
        st.encode_duration = 0xffffffff;
        res.start = dsp_start_video_encode(&st, 1);
        EXPECT_EQ(iav_aud_flush_ain_event2(), 0);
        for (int k = 0; k < plan.frames; ++k) {
          const uint64_t f0 = board().dsp.frames();
          while (board().dsp.frames() == f0) dly_tsk(5);
          if (k == plan.frames / 2) {
            EXPECT_EQ(dsp_set_rate_control(300), 0);
          }
        }
        if (plan.hang) {
          board().dsp.fail_hang(true);
          dly_tsk(100);
          const iav_encode_stop_rec stop{0, 0, 1};
          uint64_t t0 = ktest::now_ms();
          res.stop = dsp_stop_video_encode(&stop, 1);
          res.stop_ms = static_cast<uint32_t>(ktest::now_ms() - t0);
          const iav_video_encode_info_t info{0, 0};
          t0 = ktest::now_ms();
          res.timer = set_video_encode_info(&info);
          res.timer_ms = static_cast<uint32_t>(ktest::now_ms() - t0);
          t0 = ktest::now_ms();
          res.enter_timer = iav_enter_vin_timer_mode(&info);
          res.enter_ms = static_cast<uint32_t>(ktest::now_ms() - t0);
          return;
        }
        if (plan.lose_signal) {
          board().vin.set_signal(false);
          uint32_t a = 0, b = 0, c = 0;
          for (int i = 0; i < 200 && prcv_mqueue(vsig, &a, &b, &c) != 0; ++i) dly_tsk(10);
          EXPECT_EQ(a, 0x50000041u);
          EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
        } else {
          EXPECT_EQ(dsp_video_fin_fout_setup(&fade), 0);
          const iav_encode_stop_rec stop{0, 0, 1};
          res.stop = dsp_stop_video_encode(&stop, 1);
        }
        for (int i = 0; i < 100 && !res.t.done; ++i) dly_tsk(10);
        EXPECT_TRUE(res.t.done);
        EXPECT_EQ(board().dsp.guard_errors(), 0u);
      },
      300 * sim::NS_PER_S);
  res.console = r.tap;
  return res;
}

}  // namespace

namespace {

TEST(IavRecord, StartedAndStoppedThroughTheApi) {
  const RecResult r = record(RecPlan{});
  EXPECT_EQ(r.start, 0);
  EXPECT_EQ(r.stop, 0);
  EXPECT_TRUE(r.t.eos);
  // The first frames at once, then by 15, and the end.
  ASSERT_GE(r.t.notes.size(), 4u);
  EXPECT_EQ(r.t.notes[0], 0x50000000u);
  EXPECT_LT(r.t.notes[1], 15u);
  for (size_t i = 2; i + 2 < r.t.notes.size(); i += 2) EXPECT_GE(r.t.notes[i + 1], 15u);
  EXPECT_EQ(r.t.notes[r.t.notes.size() - 1], 0xffffu);
  EXPECT_NE(r.console.find("dsp encoded frame reset"), std::string::npos);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.t.bytes));
  const auto probed = h264check::probe_frames(dir / "rec.h264");
  ASSERT_EQ(probed.size(), static_cast<size_t>(r.t.frames));
  ASSERT_GE(probed.size(), 45u);
  for (size_t i = 0; i < probed.size(); ++i) EXPECT_EQ(probed[i].type == 'I', i % 15 == 0) << i;
}

TEST(IavRecord, LostInputSignalEndsTheStreamCleanly) {
  const RecResult r = record(RecPlan{30, true, false});
  EXPECT_TRUE(r.t.eos);
  EXPECT_NE(r.console.find("Illegal signal detected by DSP. Enter TIMER_MODE automatically."),
            std::string::npos);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.t.bytes));
  EXPECT_EQ(h264check::probe_frames(dir / "rec.h264").size(), static_cast<size_t>(r.t.frames));
  EXPECT_GE(r.t.frames, 25);
}

// The DSP never writes its end of stream: the drain ends at the last descriptor it wrote, the
// readers are still told the end and the stop returns.
TEST(IavRecord, MissingEndOfStreamStillEndsTheDrain) {
  const RecResult r = record(RecPlan{20, false, true});
  EXPECT_EQ(r.stop, 0);
  EXPECT_FALSE(r.t.eos);
  ASSERT_FALSE(r.t.notes.empty());
  EXPECT_EQ(r.t.notes.back(), 0xffffu);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.t.bytes));
  EXPECT_EQ(h264check::probe_frames(dir / "rec.h264").size(), static_cast<size_t>(r.t.frames));
}

// A DSP that stops answering: the end-of-stream wait, the timer-mode wait and the timer-mode
// polls each give up after their time-out with a line and -1.
TEST(IavRecord, DspThatStopsAnsweringEndsEveryWait) {
  RecPlan p;
  p.frames = 10;
  p.hang = true;
  const RecResult r = record(p);
  EXPECT_EQ(r.stop, -1);
  EXPECT_EQ(r.timer, -1);
  EXPECT_EQ(r.enter_timer, -1);
  for (uint32_t ms : {r.stop_ms, r.timer_ms, r.enter_ms}) {
    EXPECT_GE(ms, 2900u);
    EXPECT_LE(ms, 3200u);
  }
  EXPECT_NE(r.console.find("ERR: wait for end of stream timed out"), std::string::npos);
  EXPECT_NE(r.console.find("ERR: wait for timer mode timed out"), std::string::npos);
  EXPECT_NE(r.console.find("ERR: timer mode: the DSP did not report in 3000 ms"), std::string::npos);
}

}  // namespace
