// Recordings, still captures and playback through the operation API and the message flows on the
// DSP model: a reader task drains the buffer objects on their notifications, as the recorder and
// the players will; the saved stream is judged by ffprobe. Also the model's failures: an end of
// stream that never comes and a DSP that stops answering end every wait within its time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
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
#include "dspboot.h"
#include "h264check.h"
#include "host.h"
#include "irq.h"
#include "ktest.h"
#include "mqueue.h"
#include "systest.h"

namespace {

sim::Board& board() { return ktest::board(); }

// What the reader task took out of an object.
struct Taken {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> pics;  // each descriptor's bytes
  std::vector<uint32_t> types, nums;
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
    std::vector<uint8_t> pic;
    for (uint32_t i = 0, p = d.start_addr; i < size; ++i, p = p == lim ? base : p + 1)
      pic.push_back(*dram_at<uint8_t>(p));
    t->bytes.insert(t->bytes.end(), pic.begin(), pic.end());
    t->pics.push_back(std::move(pic));
    t->types.push_back(bits_flags(d) & 7);
    t->nums.push_back(d.frame_num);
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

using dspboot::preproc;

struct RecPlan {
  int frames = 45;
  bool lose_signal = false;
  bool omit_eos = false;
  bool hang = false;  // the DSP stops answering before the stop
};

struct RecResult {
  Taken t;
  int start = 1, stop = 1;
  int timer = 1, enter_timer = 1, stop2 = 1;
  uint32_t stop_ms = 0, timer_ms = 0, enter_ms = 0, stop2_ms = 0;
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
        dspboot::start(0x2000000);
        const uint32_t video = iavobj_create(4u << 20, 0x1000);
        ASSERT_NE(video, 0u);
        const int fq = acre_mqueue(16);
        const int vsig = acre_mqueue(4);
        iav_set_illegal_vsig_id(vsig);
        iav_encode_setup_rec enc = dspboot::encode_setup(1, 15, 600000, video);
        enc.channel = 3;  // sent as 0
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
        iav_encode_start_rec st = dspboot::encode_start(1);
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
          // Two streams are stopped under the hold, which waits for a frame first.
          const iav_encode_stop_rec two[2] = {{0, 0, 0}, {0, 1, 0}};
          t0 = ktest::now_ms();
          res.stop2 = dsp_stop_video_encode(two, 2);
          res.stop2_ms = static_cast<uint32_t>(ktest::now_ms() - t0);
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
  EXPECT_EQ(r.stop2, -1);
  for (uint32_t ms : {r.stop_ms, r.timer_ms, r.enter_ms, r.stop2_ms}) {
    EXPECT_GE(ms, 2900u);
    EXPECT_LE(ms, 3200u);
  }
  EXPECT_NE(r.console.find("ERR: wait for end of stream timed out"), std::string::npos);
  EXPECT_NE(r.console.find("ERR: wait for timer mode timed out"), std::string::npos);
  EXPECT_NE(r.console.find("ERR: timer mode: the DSP did not report in 3000 ms"), std::string::npos);
  EXPECT_NE(r.console.find("ERR: command hold: no DSP frame in 3000 ms"), std::string::npos);
}


// ---- still capture and playback through the API ----

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// djpeg's reading of a JPEG: the picture's width and height, or -1 when it cannot decode it.
std::pair<int, int> djpeg_size(const std::vector<uint8_t>& jpg) {
  hosttest::TempDir dir;
  if (!hosttest::write_file(dir / "p.jpg", jpg)) return {-1, -1};
  if (sh("djpeg -ppm -outfile '" + (dir / "p.ppm") + "' '" + (dir / "p.jpg") + "'") != 0) return {-1, -1};
  const std::vector<uint8_t> ppm = hosttest::read_file(dir / "p.ppm");
  int w = -1, h = -1;
  std::sscanf(std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 32)).c_str(), "P6 %d %d", &w, &h);
  return {w, h};
}

// Pictures split as the reader took them: each descriptor's bytes.
struct Pictures {
  std::vector<std::vector<uint8_t>> pics;
  std::vector<uint32_t> types, nums;
  std::vector<uint32_t> notes, runout;
  bool eos = false;
};

void take_all(uint32_t obj, Pictures* p) {
  while (iavobj_get_avail_desc_count(obj) > 0) {
    const bits_info_t d = *dram_at<bits_info_t>(iavobj_peek_next_frame(obj, 1));
    const uint32_t size = bits_pic_size(d);
    if (size == BITS_PIC_EOS) {
      p->eos = true;
    } else {
      std::vector<uint8_t> b;
      const uint32_t base = iavobj_get_bits_base(obj), lim = iavobj_get_bits_limit(obj);
      for (uint32_t i = 0, a = d.start_addr; i < size; ++i, a = a == lim ? base : a + 1)
        b.push_back(*dram_at<uint8_t>(a));
      p->pics.push_back(std::move(b));
      p->types.push_back(bits_flags(d) & 7);
      p->nums.push_back(d.frame_num);
    }
    iavobj_remove_next_frame(obj);
  }
}

void drain_queue(int q, std::vector<uint32_t>* out) {
  uint32_t a = 0, b = 0, c = 0;
  while (prcv_mqueue(q, &a, &b, &c) == 0) {
    out->push_back(a);
    out->push_back(b);
  }
}

iav_jpeg_encode_setup_rec jpeg_setup(uint32_t obj) {
  iav_jpeg_encode_setup_rec js{};
  js.chroma_format = 1;
  for (int i = 0; i < 128; ++i) js.quant_matrix[i] = static_cast<uint8_t>(4 + i % 20);
  js.frame_rate = 30;
  js.bits_obj = obj;
  return js;
}

// A short recording through the recorder's calls, with a JPEG photo beside the H.264 stream;
// what it published is taken out after the stop.
void short_recording(Pictures* got) {
  const uint32_t video = iavobj_create(2u << 20, 0x1000);
  ASSERT_NE(video, 0u);
  iav_encode_setup_rec enc = dspboot::encode_setup(1, 15, 600000, video);
  ASSERT_EQ(iav_setup_video_encode(&enc, 1), 0);
  iav_encode_start_rec st = dspboot::encode_start(1);
  ASSERT_EQ(dsp_start_video_encode(&st, 1), 0);
  dly_tsk(300);
  const uint32_t on[1] = {1};
  ASSERT_EQ(dsp_jpeg_with_h264_capture(on), 0);
  dly_tsk(300);
  const iav_encode_stop_rec stop{0, 0, 1};
  ASSERT_EQ(dsp_stop_video_encode(&stop, 1), 0);
  dly_tsk(100);
  take_all(video, got);
}

struct StillPlan {
  int runs = 1;
  bool record_first = false;
};

// Still capture runs of two photos each in one boot, after a recording when asked: for each
// run what the readers took, what was left to take after the run had ended and the model's
// counts of the run.
struct StillRun {
  Pictures got;
  std::vector<uint32_t> late;  // frame numbers published after the end of the run
  uint32_t model_jpegs = 0, model_thumbs = 0;
};

std::vector<StillRun> still_runs(const StillPlan& plan_in) {
  static std::vector<StillRun> runs;
  static StillPlan plan;
  static Pictures movie;
  runs.assign(static_cast<size_t>(plan_in.runs), StillRun{});
  plan = plan_in;
  movie = Pictures{};
  ktest::run(
      [] {
        dspboot::start(0x2000000);
        const uint32_t jpeg = iavobj_create(2u << 20, 0x1000);
        ASSERT_NE(jpeg, 0u);
        const int fq = acre_mqueue(16), oq = acre_mqueue(16);
        ASSERT_EQ(iav_default_cmd_config(1), 0);
        const iav_jpeg_encode_setup_rec js = jpeg_setup(jpeg);
        ASSERT_EQ(dsp_jpeg_encode_setup(&js, 0), 0);
        ASSERT_EQ(iav_default_cmd_config(0), 0);
        ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(fq), jpeg, 1), 0);
        ASSERT_EQ(iavobj_set_mem_runout(static_cast<int16_t>(oq), jpeg, 1, 0x7fffffff), 0);
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        dly_tsk(100);
        if (plan.record_first) {
          short_recording(&movie);
          ASSERT_TRUE(movie.eos);
          ASSERT_GE(std::count(movie.types.begin(), movie.types.end(), 5u), 1);
        }
        for (StillRun& run : runs) {
          iav_still_capture_rec rec = dspboot::still_capture(2, 640, 480, 320, 240, jpeg);
          ASSERT_EQ(dsp_still_capture(&rec, 0), 0);
          Pictures& got = run.got;
          for (int i = 0; i < 60; ++i) {
            dly_tsk(33);
            drain_queue(fq, &got.notes);
            take_all(jpeg, &got);
            drain_queue(oq, &got.runout);
            if (std::find(got.runout.begin(), got.runout.end(), 0x50000011u) != got.runout.end()) break;
          }
          run.model_jpegs = board().dsp.jpeg_total();
          run.model_thumbs = board().dsp.thumb_total();
          // Messages after the end publish nothing more.
          dly_tsk(200);
          Pictures late;
          take_all(jpeg, &late);
          run.late = late.nums;
          drain_queue(fq, &got.notes);
        }
        EXPECT_EQ(board().dsp.guard_errors(), 0u);
      },
      120 * sim::NS_PER_S);
  return runs;
}

// One run's checks: IMAGE_DATA_READY, the end of stream, RJPEG_SESSION_COMPLETE; each photo
// published once as main picture, screen-nail and thumbnail that djpeg reads at their sizes,
// as many descriptors as the model counted.
void expect_still_run(const StillRun& run) {
  const Pictures& got = run.got;
  ASSERT_GE(got.notes.size(), 4u);
  EXPECT_EQ(got.notes[0], 0x50000001u);
  EXPECT_EQ(got.notes[got.notes.size() - 2], 0x50000001u);
  EXPECT_EQ(got.notes.back(), 0xffffu);
  EXPECT_EQ(std::count(got.notes.begin(), got.notes.end(), 0xffffu), 1);
  ASSERT_GE(got.runout.size(), 2u);
  EXPECT_EQ(got.runout[got.runout.size() - 2], 0x50000011u);
  EXPECT_TRUE(got.eos);
  EXPECT_TRUE(run.late.empty());
  EXPECT_EQ(run.model_jpegs, 2u);
  EXPECT_EQ(run.model_thumbs, 4u);
  ASSERT_EQ(got.pics.size(), 6u);
  const std::pair<int, int> sizes[3] = {{640, 480}, {320, 240}, {160, 120}};
  for (size_t i = 0; i < got.pics.size(); ++i) {
    EXPECT_EQ(got.types[i], i % 3 == 0 ? 5u : 6u) << i;
    EXPECT_EQ(got.nums[i], got.nums[i - i % 3]) << i;
    EXPECT_EQ(djpeg_size(got.pics[i]), sizes[i % 3]) << i;
  }
  EXPECT_NE(got.nums[0], got.nums[3]);
}

// A still capture run of two photos.
TEST(IavRecord, StillCaptureRun) {
  const std::vector<StillRun> runs = still_runs(StillPlan{});
  ASSERT_EQ(runs.size(), 1u);
  expect_still_run(runs[0]);
}

// Runs back to back in one boot, and a run after a recording that took a JPEG beside its
// H.264: each run is counted from its own start, so no run publishes more than it wrote.
TEST(IavRecord, StillCaptureRunsInOneBoot) {
  for (const StillPlan& p : {StillPlan{2, false}, StillPlan{2, true}}) {
    SCOPED_TRACE(p.record_first ? "after a recording" : "back to back");
    const std::vector<StillRun> runs = still_runs(p);
    ASSERT_EQ(runs.size(), 2u);
    for (const StillRun& r : runs) expect_still_run(r);
    EXPECT_NE(runs[0].got.nums[0], runs[1].got.nums[0]);
  }
}

struct MjpegPlan {
  uint32_t duration = 0xffffffff;  // pictures, or until stopped
  int stop_after = 0;              // frames before the stop, when stopped
  uint8_t M = 0, N = 0;
  bool still_before = false;  // a still run in the same boot first
  uint32_t desc_bytes = 0x1000;  // the object's descriptor ring
  bool omit_eos = false;
};

struct MjpegResult {
  Taken t;
  int start = 1, stop = 1, eos_wait = 1;
  uint32_t model = 0;  // JPEG pictures the model counted for the run
  int left = -1;       // descriptors still published after the end
};

// A Motion JPEG capture through the API with a reader task draining the JPEG object on its
// notifications: to the duration's end or to the stop.
MjpegResult mjpeg_run(const MjpegPlan& plan_in) {
  static MjpegResult res;
  static MjpegPlan plan;
  res = MjpegResult{};
  plan = plan_in;
  ktest::run(
      [] {
        board().dsp.fail_omit_eos(plan.omit_eos);
        dspboot::start(0x2000000);
        const uint32_t jpeg = iavobj_create(2u << 20, plan.desc_bytes);
        ASSERT_NE(jpeg, 0u);
        const int fq = acre_mqueue(16);
        ASSERT_EQ(iav_default_cmd_config(1), 0);
        const iav_jpeg_encode_setup_rec js = jpeg_setup(jpeg);
        ASSERT_EQ(dsp_jpeg_encode_setup(&js, 0), 0);
        ASSERT_EQ(iav_default_cmd_config(0), 0);
        ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(fq), jpeg, 4), 0);
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        static iav_video_preproc_rec pre = preproc(320, 240);
        ASSERT_EQ(set_video_preproc(&pre), 0);
        dly_tsk(100);
        if (plan.still_before) {
          iav_still_capture_rec rec{};
          rec.number_frames_to_capture = 1;
          rec.main_w = rec.encode_w = 320;
          rec.main_h = rec.encode_h = 240;
          rec.jpeg_obj = jpeg;
          ASSERT_EQ(dsp_still_capture(&rec, 0), 0);
          dly_tsk(300);
          ASSERT_EQ(iav_get_encode_state(), ENC_IDLE_STATE);
          std::vector<uint32_t> notes;
          drain_queue(fq, &notes);  // the still run's, not the reader's
          EXPECT_EQ(notes.back(), 0xffffu);
        }
        start_reader(jpeg, fq, &res.t);
        const uint32_t j0 = board().dsp.jpeg_total();
        const iav_mjpeg_capture_rec rec{0, plan.duration, plan.M, plan.N, {0, 0}};
        res.start = dsp_mjpeg_capture(&rec);
        if (plan.stop_after) {
          for (int k = 0; k < plan.stop_after; ++k) {
            const uint64_t f0 = board().dsp.frames();
            while (board().dsp.frames() == f0) dly_tsk(5);
          }
          res.stop = dsp_jpeg_stop();
        }
        for (int i = 0; i < 300 && !res.t.done; ++i) dly_tsk(10);
        EXPECT_TRUE(res.t.done);
        res.eos_wait = iav_eos_flag_wait(IAV_EOS_FLG);
        res.model = board().dsp.jpeg_total() - j0;
        dly_tsk(200);
        res.left = iavobj_get_avail_desc_count(jpeg);
        EXPECT_EQ(board().dsp.guard_errors(), 0u);
      },
      120 * sim::NS_PER_S);
  return res;
}

// Motion JPEG to its end: frames-ready notifications by the threshold, the end of stream with
// 0xffff and the end-of-stream flag; every picture published once, decoding at the set size,
// as many as the model wrote.
TEST(IavRecord, MotionJpegCaptureToItsEnd) {
  struct Case {
    const char* name;
    MjpegPlan plan;
    uint32_t pictures;  // 0: as many as were taken before the stop
  };
  const Case cases[] = {
      {"duration", {10, 0, 0, 0, false}, 10},
      {"stopped", {0xffffffff, 12, 0, 0, false}, 0},
      {"two of every three frames", {9, 0, 2, 3, false}, 9},
      {"after a still run", {8, 0, 0, 0, true}, 8},
      // The ring of 64 descriptors goes round: without the end of stream the drain stops at the
      // slot the reader emptied and never takes the older lap's descriptors for new pictures.
      {"no end of stream, ring gone round", {90, 0, 0, 0, false, 0x400, true}, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MjpegResult r = mjpeg_run(c.plan);
    EXPECT_EQ(r.start, 0);
    if (c.plan.stop_after) {
      EXPECT_EQ(r.stop, 0);
    }
    EXPECT_EQ(r.eos_wait, 0);
    EXPECT_EQ(r.t.eos, !c.plan.omit_eos);
    EXPECT_EQ(r.left, 0);
    ASSERT_GE(r.t.notes.size(), 4u);
    for (size_t i = 0; i < r.t.notes.size(); i += 2) {
      EXPECT_EQ(r.t.notes[i], 0x50000005u) << i;
      if (i + 2 < r.t.notes.size()) {
        EXPECT_GE(r.t.notes[i + 1], 4u) << i;
      }
    }
    EXPECT_EQ(r.t.notes.back(), 0xffffu);
    if (c.pictures) {
      EXPECT_EQ(static_cast<uint32_t>(r.t.frames), c.pictures);
    } else {
      EXPECT_GE(r.t.frames, 8);
    }
    EXPECT_EQ(static_cast<uint32_t>(r.t.frames), r.model);
    for (size_t i = 0; i < r.t.pics.size(); ++i) {
      EXPECT_EQ(r.t.types[i], 5u) << i;
      if (i) {
        EXPECT_GT(r.t.nums[i], r.t.nums[i - 1]) << i;  // no picture twice
      }
      EXPECT_EQ(djpeg_size(r.t.pics[i]), (std::pair<int, int>{320, 240})) << i;
    }
  }
}

// The clip the player plays: 320x240, 24 pictures of libx264, an end-of-stream unit at the end.
const std::vector<uint8_t>& clip() {
  static const std::vector<uint8_t> c = [] {
    hosttest::TempDir dir;
    const std::string es = dir / "clip.264";
    EXPECT_EQ(sh("ffmpeg -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 24 -c:v libx264 "
                 "-preset fast -profile:v main -x264-params keyint=12 -f h264 '" + es + "'"),
              0);
    std::vector<uint8_t> s = hosttest::read_file(es);
    for (uint8_t b : {0, 0, 0, 1, 0x0b}) s.push_back(b);
    return s;
  }();
  return c;
}

// Playback through the player's calls: set-up, decode, trick play, a capture while paused, stop.
TEST(IavRecord, PlaybackThroughTheApi) {
  static Pictures cap;
  static std::vector<int> results;
  static std::vector<uint32_t> frames;
  cap = Pictures{};
  results.clear();
  frames.clear();
  const std::vector<uint8_t>& stream = clip();
  static const std::vector<uint8_t>* s;
  s = &stream;
  const ktest::Result r = ktest::run(
      [] {
        dspboot::start(0x400000);
        ASSERT_EQ(iav_boot_dsp(DECODE_MODE), 0);
        const uint32_t obj = iavobj_create(0x100000, 0x1000), jobj = iavobj_create(0x100000, 0x400);
        ASSERT_NE(obj * jobj, 0u);
        const int fq = acre_mqueue(32), jq = acre_mqueue(8);
        iav_h264_decode_setup_rec su{};
        su.bits_obj_a = obj;
        su.selector = 1;
        results.push_back(dsp_h264_decode_setup(&su));
        ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(fq), obj, 6), 0);
        const uint32_t base = iavobj_get_bits_base(obj);
        std::memcpy(dram_ptr(base), s->data(), s->size());
        iav_h264_decode_rec d{base, base + static_cast<uint32_t>(s->size()) - 1, 1, 0, 1, 0, 0};
        results.push_back(dsp_h264_decode(&d));
        dly_tsk(150);
        results.push_back(set_video_trick_play(PLAYBACK_PAUSE));
        results.push_back(set_video_trick_play(PLAYBACK_PAUSE));  // already paused
        results.push_back(set_video_trick_play(PLAYBACK_STEP));
        results.push_back(iav_api_state_get()->play_state);
        results.push_back(set_video_trick_play(5));
        static iav_capture_video_picture_rec cr{};
        for (int i = 0; i < 128; ++i) cr.quant_matrix[i] = 8;
        cr.thumbnail_width = 160;
        cr.thumbnail_height = 120;
        cr.jpeg_obj = jobj;
        results.push_back(dsp_capture_video_picture_setup(&cr));
        ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(jq), jobj, 1), 0);
        results.push_back(dsp_capture_video_picture());
        dly_tsk(100);
        drain_queue(jq, &cap.notes);
        take_all(jobj, &cap);
        results.push_back(set_video_trick_play(PLAYBACK_RESUME));
        results.push_back(dsp_capture_video_picture());  // while playing
        dly_tsk(1000);
        drain_queue(fq, &frames);
        results.push_back(iav_h264_decode_stop(0));
        dly_tsk(200);
        results.push_back(iav_get_decode_state());
        results.push_back(iav_h264_decode_stop(0));  // decoder idle
        results.push_back(iav_h264_decode_stop(1));
      },
      120 * sim::NS_PER_S);
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1, 0, 2, -1, 0, 0, 0, -1, 0, DEC_IDLE_STATE, -1, -1}));
  EXPECT_NE(r.tap.find("ERR : PLAYBACK_PAUSE command unsuitable"), std::string::npos);
  EXPECT_NE(r.tap.find("ERR : set_video_trick_play by wrong mode parameter"), std::string::npos);
  // The capture: one notification with 2, the picture (type 5) and its thumbnail (type 6).
  EXPECT_EQ(cap.notes, (std::vector<uint32_t>{0x50000001, 2}));
  ASSERT_EQ(cap.pics.size(), 2u);
  EXPECT_EQ(cap.types, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(djpeg_size(cap.pics[0]).first, 320);
  EXPECT_EQ(djpeg_size(cap.pics[1]), (std::pair<int, int>{160, 120}));
  // Decoded pictures told by six.
  ASSERT_FALSE(frames.empty());
  for (size_t i = 0; i < frames.size(); i += 2) {
    EXPECT_EQ(frames[i], 0x50000000u);
    EXPECT_EQ(frames[i + 1], 6u);
  }
}

}  // namespace
